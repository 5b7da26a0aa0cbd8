// Frames to MPEG program stream units.
#include "Media/StreamParser/Frame2Ps.h"

#include <cstring>
#include <new>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {
constexpr unsigned int kEncTypeAac = RTP_ENC_AAC;

bool isPsVideoCode(unsigned int c) { return c == MUX_CODEC_MPEG4 || c == MUX_CODEC_H264 || c == MUX_CODEC_H265; }
bool isPsAudioCode(unsigned int c) { return c == MUX_CODEC_G711A || c == MUX_CODEC_AAC || c == MUX_CODEC_MPEG_AUDIO; }
} // namespace

CFrame2Ps::CFrame2Ps()
    : m_buffer(new (std::nothrow) uint8_t[kDefaultBufferSize]),
      m_bufferSize(m_buffer ? kDefaultBufferSize : 0),
      m_pesLimit(kDefaultPesLimit),
      m_outLen(0),
      m_chunkCount(0),
      m_chunkLens(),
      m_curChunk(0),
      m_curOffset(0) {
    psMuxInitState(&m_state);
    muxDtsInit(&m_dts[0]);
    muxDtsInit(&m_dts[1]);
    m_timeSet = false;
    m_timeOffset = 0;
}

CFrame2Ps::~CFrame2Ps() = default;

// The old buffer is freed before the new one is requested, so its content is lost, and a failure
// leaves no buffer and a size of 0. PutFrame then fails until a later allocation succeeds.
int CFrame2Ps::alloc_ps_buffer(unsigned int size) {
    if (m_buffer) {
        CV_LOG(LOG_DEBUG, "[%p], CFrame2Ps::alloc_ps_buffer:%d \n", static_cast<void*>(this), int(size));
        m_buffer.reset();
        m_bufferSize = 0;
    }
    m_buffer.reset(new (std::nothrow) uint8_t[size]);
    if (!m_buffer) {
        CV_LOG(LOG_ERR, "[%p], CFrame2Ps::alloc_ps_buffer fail!!!\n", static_cast<void*>(this));
        return -1;
    }
    m_bufferSize = size;
    return 0;
}

int CFrame2Ps::SetPackParams(unsigned int videoCodec, unsigned int audioCodec, int pesLen, int bitRate) {
    // The program stream states its rate in units of 50 bytes per second, and the added 1 keeps it
    // above zero and not below the real rate: 4000000 bits/s is 500000 bytes/s and gives 10001.
    if (bitRate > 0) m_state.muxRate = uint32_t(bitRate) / 8 / 50 + 1;
    if (pesLen > 0) m_pesLimit = pesLen;
    auto refuse = [&]() {
        CV_LOG(LOG_WARN, "[%p], psstream set parames error, stream:%d, type[%d-%d] \n", static_cast<void*>(this),
               m_state.streamCount, int(videoCodec), int(audioCodec));
        return -1;
    };
    if (isPsVideoCode(videoCodec)) {
        if (m_state.streamCount >= 2) return refuse();
        // Stream indexes are given out in order of first use and then kept; while the other stream
        // is not set, a later call with another video codec changes only the code.
        if (m_state.videoStream < 0) m_state.videoStream = m_state.streamCount++;
        m_state.streamCodec[m_state.videoStream] = videoCodec;
    }
    if (isPsAudioCode(audioCodec)) {
        if (m_state.streamCount >= 2) return refuse();
        if (m_state.audioStream < 0) m_state.audioStream = m_state.streamCount++;
        m_state.streamCodec[m_state.audioStream] = audioCodec;
    }
    CV_LOG(LOG_INFO,
           "[%p], psstream set parames type[%d-%d], pes len:%d, bitrate:%d, video_stream:%d, audio_stream:%d\n",
           static_cast<void*>(this), int(videoCodec), int(audioCodec), m_pesLimit, bitRate, m_state.videoStream,
           m_state.audioStream);
    return 0;
}

void CFrame2Ps::onChunk(const uint8_t*, uint32_t len, void* ctx) {
    auto* self = static_cast<CFrame2Ps*>(ctx);
    // PutFrame has checked the chunk count against the list before writing.
    if (self->m_chunkCount < kMaxChunks) self->m_chunkLens[self->m_chunkCount++] = int(len);
}

int CFrame2Ps::PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                        unsigned int frameType) {
    // PES packets left from the last frame would read bytes that may be gone now.
    if (m_writeOnTake && !m_written) {
        m_outLen = 0;
        m_chunkCount = 0;
    }
    if (!data || len == 0) return -1;
    m_outLen = 0;
    m_chunkCount = 0;
    m_curChunk = 0;
    m_curOffset = 0;
    m_streamChunk = 0;
    m_streamChunkAt = 0;
    // Any ADTS header: MPEG-4 or MPEG-2, with or without CRC (layer is always 0).
    if (encType == kEncTypeAac && (len < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0)) {
        CV_LOG(LOG_WARN, "[%p], no adts header found,when AAC, require adts header\n", static_cast<void*>(this));
        return -1;
    }
    PsMuxFrame f;
    // The index is -1 when SetPackParams has set no such stream; the frame then gets no decode
    // clock of its own and its DTS equals its PTS.
    f.streamIndex = encType > 50 ? m_state.audioStream : m_state.videoStream;
    f.data = data;
    f.len = len;
    // Milliseconds times 90 give the 90 kHz clock, so 1000 ms is 90000. The first frame computes
    // the offset, and later frames reuse it so that their distances stay as they came in.
    uint64_t offset = m_timeSet ? m_timeOffset : muxTimeOffset(ptsMs * 90);
    f.pts = ptsMs * 90 + offset;
    f.pesPayloadLimit = m_pesLimit;
    f.chunkProc = &CFrame2Ps::onChunk;
    f.chunkCtx = this;
    // The stream's decode clock moves on only when the frame is written.
    MuxDtsTrack track{};
    bool known = f.streamIndex >= 0 && f.streamIndex < 2;
    if (known) {
        track = m_dts[f.streamIndex];
        f.dts = muxNextDts(&track, f.pts);
    } else {
        f.dts = f.pts;
    }
    f.hasDts = 1;

    // The chunk list bounds the PES packets of one frame.
    uint32_t pieces = psMuxPesCount(len, m_pesLimit);
    // This leaves 525 PES packets, about 4.2 million payload bytes when the limit of 8000 applies.
    // The check is needed because onChunk drops chunks past the end of the list without an error.
    if (pieces > uint32_t(kMaxChunks - 3)) {
        CV_LOG(LOG_ERR, "[%p], frame len:%u needs %u pes packets, more than %d\n", static_cast<void*>(this), len,
               pieces, kMaxChunks - 3);
        return -1;
    }
    // Only key frames enlarge the buffer; any other frame has to fit the size already there.
    if (isKeyFrameType(int(frameType))) {
        uint64_t bound = psMuxBound(&f, &m_state);
        if (bound > m_bufferSize) {
            CV_LOG(LOG_DEBUG, "[%p], ps buffer:%d is not enough than frame len:%d  \n", static_cast<void*>(this),
                   int(m_bufferSize), int(bound));
            // The size goes to the next multiple of 65536 above the bound: 600000 becomes 10 *
            // 65536 = 655360. An exact multiple gets one more step.
            uint64_t size = (bound / 65536 + 1) * 65536;
            if (size > 0xFFFFFFFFu || alloc_ps_buffer(uint32_t(size)) != 0) {
                CV_LOG(LOG_ERR, "[%p], CFrame2Ps::PutFrame PsStream fail\n", static_cast<void*>(this));
                return -1;
            }
        }
    }
    m_written = false;
    int r = -1;
    if (!m_writeOnTake) {
        r = m_buffer ? psMuxPutFrame(&f, m_buffer.get(), m_bufferSize, &m_state) : -1;
        m_written = true;
    } else if (m_buffer && psMuxBound(&f, &m_state) <= m_bufferSize) {
        // The same refusals as above: the frame's PS has to fit the buffer.
        PsMuxState at = m_state;
        r = psMuxPutFrameHeads(&f, m_buffer.get(), m_bufferSize, &m_state);
        if (r > 0) {
            uint32_t limit = uint32_t(psMuxClampPesLimit(f.pesPayloadLimit));
            // The PES lengths are entered ahead of their bytes, so counts and sizes are right
            // before anything is taken. A frame of 20000 bytes with a limit of 8000 gives pieces
            // of 8000, 8000 and 4000, each with kPsPesHeaderLen added.
            for (uint32_t done = 0; done < len; done += limit) {
                uint32_t piece = len - done < limit ? len - done : limit;
                if (m_chunkCount < kMaxChunks) m_chunkLens[m_chunkCount++] = int(kPsPesHeaderLen + piece);
                r += int(kPsPesHeaderLen + piece);
            }
            m_frame = f;
            m_frameState = at;
        }
    }
    if (r <= 0) {
        m_chunkCount = 0;
        CV_LOG(LOG_ERR, "[%p], CFrame2Ps::PutFrame PsStream fail\n", static_cast<void*>(this));
        return -1;
    }
    // Length, time offset and decode clock are stored only here, after every refusal, so a failed
    // first frame does not fix the offset for the stream.
    m_outLen = r;
    m_timeSet = true;
    m_timeOffset = offset;
    if (known) m_dts[f.streamIndex] = track;
    return 0;
}

int CFrame2Ps::GetPackCount() { return m_chunkCount; }

unsigned int CFrame2Ps::GetCurPackLen() {
    if (m_curChunk < 0 || m_curChunk >= m_chunkCount) return 0;
    return unsigned(m_chunkLens[m_curChunk]);
}

int CFrame2Ps::GetPack(unsigned char* buffer, unsigned int bufferLen) {
    unsigned int len = GetCurPackLen();
    if (len == 0) return 0;
    if (!buffer || len > bufferLen) {
        CV_LOG(LOG_ERR, "[%p], invalid datalen:%d, buflen:%d \n", static_cast<void*>(this), int(len), int(bufferLen));
        return -1;
    }
    // Chunks 0 to 2 are the pack headers, which are in the buffer in both modes. From chunk 3 on
    // the PES piece number is the chunk number less 3.
    if (m_written || m_curChunk < 3) {
        std::memcpy(buffer, m_buffer.get() + m_curOffset, len);
        return int(len);
    }
    int r = psMuxWritePesPiece(&m_frame, uint32_t(m_curChunk - 3), buffer, len, &m_frameState);
    return r == int(len) ? r : -1;
}

bool CFrame2Ps::writeStream(unsigned int offset, unsigned int len, unsigned char* out) {
    const unsigned int all = streamLen();
    // Comparing len with the bytes left after offset avoids the sum offset + len, which could
    // wrap.
    if (!out || offset > all || len > all - offset) return false;
    if (len == 0) return true;
    if (m_written) {
        std::memcpy(out, m_buffer.get() + offset, len);
        return true;
    }
    // The chunk holding offset, from where the last run ended when that is not past it.
    if (m_streamChunk >= m_chunkCount || m_streamChunkAt > offset) {
        m_streamChunk = 0;
        m_streamChunkAt = 0;
    }
    int c = m_streamChunk;
    uint32_t at = m_streamChunkAt;
    while (c < m_chunkCount && offset >= at + uint32_t(m_chunkLens[c])) at += uint32_t(m_chunkLens[c++]);
    unsigned int done = 0;
    while (done < len && c < m_chunkCount) {
        const uint32_t clen = uint32_t(m_chunkLens[c]);
        // The position inside chunk c, which begins at output offset at: with at 90 and a run
        // starting at 100, the first copy skips 10 bytes. Later rounds begin a chunk, so this is 0
        // again.
        const uint32_t from = offset + done - at;
        const uint32_t n = clen - from < len - done ? clen - from : len - done;
        if (c < 3) {
            // The pack headers are in the buffer already.
            std::memcpy(out + done, m_buffer.get() + at + from, n);
        } else if (psMuxWritePesRange(&m_frame, uint32_t(c - 3), from, n, out + done, &m_frameState) != int(n)) {
            return false;
        }
        done += n;
        // A chunk is left only when its last byte was written. A run ending inside it keeps it as
        // the resume point, so the next run in order finds its place without walking the list from
        // the start.
        if (from + n == clen) {
            at += clen;
            ++c;
        }
    }
    m_streamChunk = c;
    m_streamChunkAt = at;
    return done == len;
}

// With write on take, the PES packets still missing are written here once, behind the heads;
// PutFrame has checked that they fit. Setting m_written then sends GetPack and writeStream to the
// buffer, and the frame's own bytes are no longer read.
unsigned char* CFrame2Ps::GetPsBuffer() {
    if (!m_written && m_outLen > 0 && m_buffer) {
        uint32_t pos = 0;
        for (int c = 0; c < m_chunkCount; ++c) {
            if (c >= 3)
                psMuxWritePesPiece(&m_frame, uint32_t(c - 3), m_buffer.get() + pos, m_bufferSize - pos, &m_frameState);
            pos += uint32_t(m_chunkLens[c]);
        }
        m_written = true;
    }
    return m_buffer.get();
}

int CFrame2Ps::MoveToNextPack() {
    if (m_curChunk < m_chunkCount) {
        // The offset moves by the length of the chunk being left, so it has to be updated before
        // the index.
        m_curOffset += uint32_t(m_chunkLens[m_curChunk]);
        ++m_curChunk;
    }
    return 0;
}

// The sum starts at the current chunk, so it covers the whole frame only before the first move and
// shrinks with each one.
unsigned int CFrame2Ps::GetAllPackLen() {
    unsigned int sum = 0;
    for (int i = m_curChunk; i < m_chunkCount; ++i) sum += unsigned(m_chunkLens[i]);
    return sum;
}

} // namespace Corvalent
} // namespace Norvi
