// Frames to MPEG transport stream packets.
#include "Media/StreamParser/Frame2Ts.h"

#include <cstring>
#include <new>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {
constexpr unsigned int kEncTypeH264 = RTP_ENC_H264;
constexpr unsigned int kEncTypeAac = RTP_ENC_AAC;
} // namespace

// The buffer is allocated without throwing, so construction succeeds even when memory is short.
// m_bufferSize is then 0, frames that are not key frames are refused, and the next key frame makes
// PutFrame try the allocation again.
CFrame2Ts::CFrame2Ts()
    : m_buffer(new (std::nothrow) uint8_t[kDefaultBufferSize]),
      m_bufferSize(m_buffer ? kDefaultBufferSize : 0),
      m_packetsPerChunk(kDefaultPacketsPerChunk),
      m_frameCounter(0),
      m_outLen(0),
      m_curOffset(0),
      m_audioOnly(0),
      m_tablesSent(false),
      m_tablesClock(0) {
    tsMuxInitState(&m_state);
    muxDtsInit(&m_dts[0]);
    muxDtsInit(&m_dts[1]);
    m_timeSet = false;
    m_timeOffset = 0;
}

CFrame2Ts::~CFrame2Ts() = default;

// Frees the old block before asking for the new one, so both never exist at once and nothing is
// copied over. When the allocation fails the object is left with no buffer and a size of 0, a
// state PutFrame checks for.
int CFrame2Ts::alloc_ts_buffer(unsigned int size) {
    if (m_buffer) {
        CV_LOG(LOG_DEBUG, "[%p], CFrame2Ts::alloc_ts_buffer:%u \n", static_cast<void*>(this), size);
        m_buffer.reset();
        m_bufferSize = 0;
    }
    m_buffer.reset(new (std::nothrow) uint8_t[size]);
    if (!m_buffer) {
        CV_LOG(LOG_ERR, "[%p], CFrame2Ts::alloc_ts_buffer fail!!!\n", static_cast<void*>(this));
        return -1;
    }
    m_bufferSize = size;
    return 0;
}

int CFrame2Ts::SetPackParams(unsigned int videoCodec, unsigned int audioCodec, unsigned int packetsPerChunk) {
    CV_LOG(LOG_DEBUG, "[%p], v_enc_type:%d, a_enc_type:%d\n", static_cast<void*>(this), int(videoCodec),
           int(audioCodec));
    // The two stream records keep their continuity counters across calls.
    m_state.streamCount = 0;
    m_audioOnly = 0;
    if (videoCodec != kNoVideo) m_state.streams[m_state.streamCount++].codec = videoCodec;
    if (audioCodec == MUX_CODEC_AAC || audioCodec == MUX_CODEC_MPEG_AUDIO) {
        // Without video the audio record takes slot 0, and PutFrame needs this flag to send audio
        // frames there instead of to index 1. Other audio codes add no stream and still return 0.
        if (videoCodec == kNoVideo) m_audioOnly = 1;
        m_state.streams[m_state.streamCount++].codec = audioCodec;
    }
    if (packetsPerChunk > 0) m_packetsPerChunk = packetsPerChunk;
    return 0;
}

// Works out the frame's timing on local copies, plans its packets and stores the new time offset,
// decode clock and tables clock only once the plan has succeeded. A refused frame thus leaves
// those three as they were, and m_outLen at 0 once the input checks are passed.
int CFrame2Ts::PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                        unsigned int frameType) {
    // A plan left from the last frame would read bytes that may be gone now.
    if (m_writeOnTake && !m_written) m_outLen = 0;
    if (!data || len == 0) return -1;
    // An ADTS header starts with twelve set bits, so FF F1 passes and FF E1 does not.
    if (encType == kEncTypeAac && (len < 2 || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0)) {
        CV_LOG(LOG_WARN, "[%p], no adts header found,when AAC, require adts header\n", static_cast<void*>(this));
        return -1;
    }
    TsMuxFrame f;
    f.programIndex = 0;
    f.streamIndex = m_audioOnly ? 0 : (encType < 51 ? 0 : 1);
    f.data = data;
    f.len = len;
    // Until a frame has succeeded the offset is derived from the current one; after that it stays
    // fixed, so the distances between timestamps are kept. The factor 90 turns milliseconds into
    // 90 kHz ticks.
    uint64_t offset = m_timeSet ? m_timeOffset : muxTimeOffset(ptsMs * 90);
    f.pts = ptsMs * 90 + offset;
    // The stream's decode clock moves on only when the frame is written.
    MuxDtsTrack track = m_dts[f.streamIndex];
    f.dts = muxNextDts(&track, f.pts);
    f.hasDts = 1;
    bool key = isKeyFrameType(int(frameType));
    // Counts refused frames too, once they are past the input checks. Tables are due on counts 0,
    // 10, 20 and so on.
    int counter = m_frameCounter++;
    uint64_t now = tsMuxClockFor(&f, &m_state);
    // The subtraction is unsigned, so a clock that falls behind m_tablesClock wraps to a huge
    // value and also makes the tables due. With the last tables at 90000, they are due again from
    // 117000.
    bool tablesDue = !m_tablesSent || now - m_tablesClock >= kTablesInterval;
    f.tables = (counter % 10 == 0) || (key && encType == kEncTypeH264) || tablesDue;
    // The first frame that belongs to a configured stream decides which stream carries the PCR;
    // later frames find it already set.
    if (m_state.pcrStream == -1 && f.streamIndex < m_state.streamCount) m_state.pcrStream = f.streamIndex;

    m_outLen = 0;
    m_curOffset = 0;
    // Only a key frame may enlarge the buffer. Any other frame that does not fit is refused
    // further down.
    if (key) {
        uint64_t bound = tsMuxBound(&f, &m_state);
        if (bound > m_bufferSize) {
            CV_LOG(LOG_DEBUG, "[%p], ts buffer:%d is not enough than frame len:%d  \n", static_cast<void*>(this),
                   int(m_bufferSize), int(bound));
            // Rounds up to blocks of 65536 and adds a whole block when the bound is already a
            // multiple: 600000 gives 655360, and 655360 gives 720896. The sum is done in 64 bits
            // so that the check below can catch a size beyond 32 bits.
            uint64_t size = (bound / 65536 + 1) * 65536;
            if (size > 0xFFFFFFFFu || alloc_ts_buffer(uint32_t(size)) != 0) {
                CV_LOG(LOG_ERR, "[%p], CFrame2Ts::PutFrame TsStream fail\n", static_cast<void*>(this));
                return -1;
            }
        }
    }
    // The same refusals in both modes: the frame's TS has to fit the buffer.
    m_written = false;
    uint64_t need = tsMuxBound(&f, &m_state);
    int r = m_buffer && need <= m_bufferSize ? tsMuxPlanFrame(&f, &m_plan, &m_state) : -1;
    if (r == 0) r = int(m_plan.packetCount * kTsPacketSize);
    if (r <= 0) {
        CV_LOG(LOG_ERR, "[%p], CFrame2Ts::PutFrame TsStream fail\n", static_cast<void*>(this));
        return -1;
    }
    // With write on take, m_plan is all that is kept here, and the packets are produced later from
    // the caller's frame bytes.
    if (!m_writeOnTake) {
        tsMuxWritePlanPackets(&m_plan, 0, m_plan.packetCount, m_buffer.get());
        m_written = true;
    }
    m_outLen = r;
    m_timeSet = true;
    m_timeOffset = offset;
    m_curOffset = 0;
    m_dts[f.streamIndex] = track;
    if (f.tables) {
        m_tablesSent = true;
        m_tablesClock = now;
    }
    return 0;
}

// Rounds up, and counts the whole frame however far reading has come. With 7 packets a chunk, 20
// packets are 3760 bytes in chunks of 1316, so the count is 3 and the last chunk holds 6 packets.
// The divisor cannot be 0, since SetPackParams ignores 0.
int CFrame2Ts::GetPackCount() {
    uint64_t chunk = chunkBytes();
    return int((uint64_t(m_outLen) + chunk - 1) / chunk);
}

unsigned int CFrame2Ts::GetCurPackLen() {
    if (m_curOffset >= uint32_t(m_outLen)) return 0;
    uint64_t left = uint32_t(m_outLen) - m_curOffset;
    uint64_t chunk = chunkBytes();
    return unsigned(left < chunk ? left : chunk);
}

// Does not advance: repeated calls give the same chunk until MoveToNextPack is called. A return of
// 0 means the frame is used up, while -1 leaves the position unchanged so the call can be repeated
// with a larger buffer.
int CFrame2Ts::GetPack(unsigned char* buffer, unsigned int bufferLen) {
    unsigned int len = GetCurPackLen();
    if (len == 0) return 0;
    if (!buffer || len > bufferLen) {
        CV_LOG(LOG_ERR, "[%p], invalid datalen:%d, buflen:%d \n", static_cast<void*>(this), int(len), int(bufferLen));
        return -1;
    }
    if (m_written) {
        std::memcpy(buffer, m_buffer.get() + m_curOffset, len);
    } else if (!tsMuxWritePlanPackets(&m_plan, m_curOffset / kTsPacketSize, len / kTsPacketSize, buffer)) {
        return -1;
    }
    return int(len);
}

// Serves any byte range, independent of the chunk position used by GetPack. Comparing len with all
// - offset avoids the overflow that offset + len could have.
bool CFrame2Ts::writeStream(unsigned int offset, unsigned int len, unsigned char* out) {
    const unsigned int all = streamLen();
    if (!out || offset > all || len > all - offset) return false;
    if (len == 0) return true;
    if (m_written) {
        std::memcpy(out, m_buffer.get() + offset, len);
        return true;
    }
    // Whole packets go straight to out; a packet cut by the range goes through one packet of room.
    unsigned int done = 0;
    while (done < len) {
        const unsigned int at = offset + done;
        const unsigned int in = at % kTsPacketSize;
        if (in == 0 && len - done >= kTsPacketSize) {
            const unsigned int whole = (len - done) / kTsPacketSize;
            if (!tsMuxWritePlanPackets(&m_plan, at / kTsPacketSize, whole, out + done)) return false;
            done += whole * kTsPacketSize;
            continue;
        }
        // Range offset 100, length 300 takes three rounds: 88 bytes from the end of packet 0,
        // packet 1 whole, then 24 bytes from the start of packet 2.
        uint8_t pkt[kTsPacketSize];
        if (!tsMuxWritePlanPackets(&m_plan, at / kTsPacketSize, 1, pkt)) return false;
        const unsigned int n = kTsPacketSize - in < len - done ? kTsPacketSize - in : len - done;
        std::memcpy(out + done, pkt + in, n);
        done += n;
    }
    return true;
}

// A frame that is only planned is written out here first, so its source bytes must still be valid.
// Setting m_written makes later reads copy from the buffer instead of building the packets again.
unsigned char* CFrame2Ts::GetTsBuffer() {
    if (!m_written && m_outLen > 0 && m_buffer) {
        tsMuxWritePlanPackets(&m_plan, 0, m_plan.packetCount, m_buffer.get());
        m_written = true;
    }
    return m_buffer.get();
}

// At the end of the frame the current length is 0, so further calls leave the position where it
// is.
int CFrame2Ts::MoveToNextPack() {
    m_curOffset += GetCurPackLen();
    return 0;
}

unsigned int CFrame2Ts::GetAllPackLen() {
    return m_curOffset < uint32_t(m_outLen) ? uint32_t(m_outLen) - m_curOffset : 0;
}

} // namespace Corvalent
} // namespace Norvi
