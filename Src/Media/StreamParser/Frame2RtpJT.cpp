#include "Frame2RtpJT.h"

#include <cinttypes>
#include <climits>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "RtpCutter.h"

namespace Norvi {
namespace Corvalent {

namespace {
constexpr int kJtFixedLen = 16;
static_assert(kJtHeadLen == kJtFixedLen + 14, "the longest head: timing fields and body length");

// Data type of the header's byte 15 (high nibble).
unsigned int jtDataType(unsigned int frameType) {
    if (isKeyFrameType(static_cast<int>(frameType))) return 0;
    if (frameType == 'P' || frameType == 2) return 1;
    if (frameType == 'B') return 2;
    if (frameType == 'A') return 3;
    return 4;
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
    m_maxPayload = static_cast<unsigned int>(jtPacketLimits(len).cutRoom(0));
    CV_LOG(LOG_INFO, "[%p], m_maxPayloadLen = %d\n", static_cast<void*>(this), static_cast<int>(m_maxPayload));
    return 0;
}

uint8_t CFrame2RtpJT::getPt(unsigned int encType, bool isAudio) {
    if (isAudio) {
        switch (encType) {
        case 14: return 6;   // G.711A
        case 26: return 19;  // AAC
        case 33: return 25;
        default: break;
        }
    } else {
        switch (encType) {
        case 2: return 98;   // H.264
        case 12: return 99;  // H.265
        default: break;
        }
    }
    CV_LOG(LOG_ERR, "[%p], unsupport encodetype: %d\n", static_cast<void*>(this), static_cast<int>(encType));
    return 0;
}

int CFrame2RtpJT::PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                           unsigned int frameType) {
    m_active = false;
    m_cur = nullptr;
    m_count = 0;
    m_index = 0;
    m_frameType = frameType;
    if (frameType == 'A') {
        m_audioPts = ptsMs;
    } else if (isVideoFrameType(static_cast<int>(frameType))) {
        m_videoPts = ptsMs;
        m_lastIInterval = m_haveKey ? static_cast<uint16_t>(ptsMs - m_lastKeyPts) : 0;
        m_lastFrameInterval = m_haveVideo ? static_cast<uint16_t>(ptsMs - m_lastVideoPts) : 0;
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
    const int n = len > static_cast<unsigned int>(INT_MAX)
                      ? -1
                      : rtpCutEqual(m_list.head(), data, static_cast<int>(len), static_cast<int>(m_maxPayload));
    if (n > 0) {
        m_count += n;
        m_active = true;
        m_cur = m_list.at(0);
        return 0;
    }
    CV_LOG(LOG_WARN, "[%p], PutFrame fail, ret: %d\n", static_cast<void*>(this), n);
    return -1;
}

int CFrame2RtpJT::GetPackCount() { return m_count; }

int CFrame2RtpJT::headerLen() const {
    const unsigned int dt = jtDataType(m_frameType);
    return kJtFixedLen + (dt <= 2 ? 14 : dt == 3 ? 10 : 2);
}

unsigned int CFrame2RtpJT::GetCurPackLen() {
    const RtpPackNode* cur = current();
    return cur ? static_cast<unsigned int>(headerLen() + getPackLen(cur)) : 0;
}

unsigned int CFrame2RtpJT::GetAllPackLen() {
    if (!m_active) return 0;
    unsigned int total = 0;
    const RtpPackNode* n = m_list.at(0);
    for (int i = 0; i < m_count && i < m_list.size(); ++i)
        total += static_cast<unsigned int>(headerLen() + getPackLen(n + i));
    return total;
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
    const bool last = m_index >= m_count - 1;
    unsigned int sub = 0;
    if (m_count > 1) sub = m_index == 0 ? 1 : last ? 2 : 3;
    unsigned char* p = buffer;
    p[0] = 0x30;
    p[1] = 0x31;
    p[2] = 0x63;
    p[3] = 0x64;
    p[4] = 0x81;  // V 2, P 0, X 0, CC 1
    p[5] = static_cast<unsigned char>((last ? 0x80 : 0) | (m_pt & 0x7F));
    rtpPutBe16(p + 6, m_seq);
    for (int i = 0; i < 6; ++i) p[8 + i] = static_cast<unsigned char>(m_simNum >> (8 * (5 - i)));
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
        for (int i = 0; i < 8; ++i) p[off + i] = static_cast<unsigned char>(ts >> (8 * (7 - i)));
        off += 8;
    }
    if (dt <= 2) {
        rtpPutBe16(p + off, m_lastIInterval);
        rtpPutBe16(p + off + 2, m_lastFrameInterval);
        off += 4;
    }
    rtpPutBe16(p + off, static_cast<unsigned int>(getPackLen(cur)));
    off += 2;
    const int r = makebuf(cur, p + off, len - off, nullptr, 1);
    if (r < 0 || off + r != len || len != static_cast<int>(bufferLen)) {
        CV_LOG(LOG_ERR, "[%p], Getpack fail, bufferlen: %d, len: %d \n", static_cast<void*>(this), len - off, r);
        return -1;
    }
    // Only a packet that was written takes a sequence number.
    ++m_seq;
    return len;
}

int CFrame2RtpJT::MoveToNextPack() {
    if (!m_active) return -1;
    if (m_index < m_count - 1) {
        m_cur = m_list.at(++m_index);
        return 0;
    }
    m_active = false;
    m_cur = nullptr;
    return -1;
}

} // namespace Corvalent
} // namespace Norvi
