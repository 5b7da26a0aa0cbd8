/*
 * Cuts one audio or video frame at a time into JT/T 1078 packets and writes them one by one into
 * the caller's buffer. PutFrame records the frame's timing, looks up its payload type and cuts the
 * body; a cursor over the resulting pieces then drives the getters. For each packet the caller
 * asks GetCurPackLen for the size, passes a buffer of that size to GetPack, and calls
 * MoveToNextPack. The sequence number runs on across frames, and so does the pts history behind
 * the interval fields.
 */
#include "Frame2RtpJT.h"

#include <cinttypes>
#include <climits>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "RtpCutter.h"
#include "Util/CodecTable.h"

namespace Norvi {
namespace Corvalent {

namespace {
constexpr int kJtFixedLen = 16;
// Video has the longest head: 16 fixed bytes, 8 of timestamp, 4 of intervals and 2 of body length
// make 30. Audio drops the intervals (26), and type 4 also drops the timestamp (18).
static_assert(kJtHeadLen == kJtFixedLen + 14, "the longest head: timing fields and body length");

// Data type of the header's byte 15 (high nibble).
unsigned int jtDataType(unsigned int frameType) {
    if (isKeyFrameType(static_cast<int>(frameType))) return 0;
    if (frameType == 'P' || frameType == 2) return 1;
    if (frameType == 'B') return 2;
    if (frameType == 'A') return 3;
    return 4;
}

// An interval field: the pts step in ms, held to 0..65535 (a B-frame steps back).
uint16_t jtInterval(uint64_t now, uint64_t before) {
    // Tested before the subtraction, which is unsigned and would wrap to a huge step. A step of 40
    // ms gives 40, one of 70000 ms gives 65535.
    if (now <= before) return 0;
    const uint64_t d = now - before;
    return d > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(d);
}
} // namespace

CFrame2RtpJT::~CFrame2RtpJT() = default;

int CFrame2RtpJT::SetRtpJTParams(int channel, uint64_t simNum) {
    if (channel < 0 || simNum == 0) {
        CV_LOG(LOG_ERR, "[%p], channel or simNum may not set  channel:%d, simNum: %" PRIu64 " \n",
               static_cast<void*>(this), channel, simNum);
        return -1;
    }
    m_channel = channel;
    m_simNum = simNum;
    return 0;
}

int CFrame2RtpJT::SetMaxRtpJTPackLen(int len) {
    if (len < kMinPacketLen || len > kJtBodyCap) {
        CV_LOG(LOG_ERR, "[%p], set MaxRtpPackLen %d is abnormal\n", static_cast<void*>(this), len);
        return -1;
    }
    m_maxPayload = static_cast<unsigned int>(len);
    CV_LOG(LOG_INFO, "[%p], m_maxPayloadLen = %d\n", static_cast<void*>(this), len);
    return 0;
}

int CFrame2RtpJT::SetMaxPackLen(int len) {
    if (len < kMinPacketLen || len > kMaxPacketLen) {
        CV_LOG(LOG_ERR, "[%p], set MaxRtpPackLen %d is abnormal\n", static_cast<void*>(this), len);
        return -1;
    }
    // The head comes out of the limit here, so 500 leaves a body of 470. This and
    // SetMaxRtpJTPackLen set the same field: the later call wins, and it takes effect at the next
    // PutFrame.
    m_maxPayload = static_cast<unsigned int>(jtPacketLimits(len).cutRoom(0));
    CV_LOG(LOG_INFO, "[%p], m_maxPayloadLen = %d\n", static_cast<void*>(this), static_cast<int>(m_maxPayload));
    return 0;
}

uint8_t CFrame2RtpJT::getPt(unsigned int encType, bool isAudio) {
    const CodecRow* r = codecByPvCode(isAudio ? CODEC_MEDIA_AUDIO : CODEC_MEDIA_VIDEO, encType);
    // A payload type of 0 in the table counts as unsupported, which lets PutFrame use 0 as its
    // failure value.
    if (r && r->jtPt != 0) return r->jtPt;
    CV_LOG(LOG_ERR, "[%p], unsupport encodetype: %d\n", static_cast<void*>(this), static_cast<int>(encType));
    return 0;
}

int CFrame2RtpJT::PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                           unsigned int frameType) {
    // Cleared before any check, so a refused frame leaves no packets of the previous one to send.
    m_pack.clear();
    m_frameType = frameType;
    if (frameType == 'A') {
        m_audioPts = ptsMs;
    } else if (isVideoFrameType(static_cast<int>(frameType))) {
        m_videoPts = ptsMs;
        // Both intervals are taken before the stored pts values move on; otherwise a key frame
        // would measure the distance to itself. The first key frame and the first video frame have
        // no predecessor and give 0.
        m_lastIInterval = m_haveKey ? jtInterval(ptsMs, m_lastKeyPts) : 0;
        m_lastFrameInterval = m_haveVideo ? jtInterval(ptsMs, m_lastVideoPts) : 0;
        if (isKeyFrameType(static_cast<int>(frameType))) {
            m_lastKeyPts = ptsMs;
            m_haveKey = true;
        }
        m_lastVideoPts = ptsMs;
        m_haveVideo = true;
    } else {
        CV_LOG(LOG_ERR, "[%p], Unsupported frame type: %d\n", static_cast<void*>(this), static_cast<int>(frameType));
        return -1;
    }
    m_encType = encType;
    m_pt = getPt(encType, frameType == 'A');
    if (m_pt == 0) return -1;
    // The cutter takes an int length, so a larger frame is turned into a failure instead of a
    // negative length.
    const int n = len > static_cast<unsigned int>(INT_MAX)
                      ? -1
                      : rtpCutEqual(m_pack.list().head(), data, static_cast<int>(len), static_cast<int>(m_maxPayload));
    if (n > 0) {
        m_pack.start(n);
        return 0;
    }
    CV_LOG(LOG_WARN, "[%p], PutFrame fail, ret: %d\n", static_cast<void*>(this), n);
    return -1;
}

int CFrame2RtpJT::GetPackCount() { return m_pack.count(); }

int CFrame2RtpJT::headerLen() const {
    const unsigned int dt = jtDataType(m_frameType);
    // Must agree with the fields GetPack writes, since callers size their buffer from it.
    return kJtFixedLen + (dt <= 2 ? 14 : dt == 3 ? 10 : 2);
}

unsigned int CFrame2RtpJT::GetCurPackLen() {
    const RtpPackNode* cur = current();
    return cur ? static_cast<unsigned int>(headerLen() + getPackLen(cur)) : 0;
}

unsigned int CFrame2RtpJT::GetAllPackLen() {
    return m_pack.total(
        [this](const RtpPackNode* n, int) { return static_cast<unsigned int>(headerLen() + getPackLen(n)); });
}

int CFrame2RtpJT::GetPack(unsigned char* buffer, unsigned int bufferLen) {
    const RtpPackNode* cur = current();
    if (!cur) return 0;
    const int len = bufferLen > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(bufferLen);
    if (!buffer || len < kJtFixedLen) {
        CV_LOG(LOG_ERR, "[%p], invalid rtpJThead len:%d, bufferlen:%d \n", static_cast<void*>(this), kJtFixedLen,
               len);
        return -1;
    }
    const unsigned int dt = jtDataType(m_frameType);
    const bool last = m_pack.last();
    unsigned int sub = 0;
    // Position of the packet in its frame: 0 alone, 1 first, 2 last, 3 between. Three packets give
    // 1, 3, 2; the middle one of a P frame has 0x13 in byte 15.
    if (m_pack.count() > 1) sub = m_pack.index() == 0 ? 1 : last ? 2 : 3;
    unsigned char* p = buffer;
    p[0] = 0x30;
    p[1] = 0x31;
    p[2] = 0x63;
    p[3] = 0x64;
    p[4] = 0x81;  // V 2, P 0, X 0, CC 1
    p[5] = static_cast<unsigned char>((last ? 0x80 : 0) | (m_pt & 0x7F));
    storeBe16(p + 6, m_seq);
    storeBeN(p + 8, m_simNum, 6);
    p[14] = static_cast<unsigned char>(m_channel);
    p[15] = static_cast<unsigned char>((dt << 4) | sub);
    int off = kJtFixedLen;

    const int need = dt <= 2 ? 14 : dt == 3 ? 10 : 2;
    if (len - off < need) {
        CV_LOG(LOG_ERR, "[%p], invalid headlen:%d, bufferlen:%d \n", static_cast<void*>(this), need, len - off);
        return -1;
    }
    if (dt <= 3) {
        const uint64_t ts = dt == 3 ? m_audioPts : m_videoPts;
        storeBeN(p + off, ts, 8);
        off += 8;
    }
    if (dt <= 2) {
        storeBe16(p + off, m_lastIInterval);
        storeBe16(p + off + 2, m_lastFrameInterval);
        off += 4;
    }
    storeBe16(p + off, static_cast<unsigned int>(getPackLen(cur)));
    off += 2;
    const int r = makebuf(cur, p + off, len - off, nullptr, 1);
    // The buffer must match the packet exactly: a longer one is refused like a shorter one,
    // although the head is already written by then. The last test catches a bufferLen that was
    // clamped to INT_MAX.
    if (r < 0 || off + r != len || len != static_cast<int>(bufferLen)) {
        CV_LOG(LOG_ERR, "[%p], Getpack fail, bufferlen: %d, len: %d \n", static_cast<void*>(this), len - off, r);
        return -1;
    }
    // Only a packet that was written takes a sequence number.
    ++m_seq;
    // The cursor stays on this packet; without MoveToNextPack the next call writes the same body
    // under a new sequence number.
    return len;
}

int CFrame2RtpJT::MoveToNextPack() { return m_pack.moveNext(); }

} // namespace Corvalent
} // namespace Norvi
