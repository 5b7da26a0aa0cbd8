/*
 * Runs JT/T 1078 packets through the base RTP decoder with a JT/T 1078 depacketiser in its place.
 * Input keeps packets alive while the depacketiser is still collecting, since unfinished frames
 * point into their bytes. Stamping goes through getFrameInfo, which reads the depacketiser, and
 * set_frame_info, which adds the extension head after the base's stamp. That head is cached and
 * shared between frames until the SIM number or channel changes.
 */
#include "Media/StreamParser/StreamDecRtpJT.h"

#include <cstring>
#include <new>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {

const void* self(const void* p) { return p; }

bool isVideoType(uint32_t t) { return isVideoFrameType(static_cast<int>(t)); }

} // namespace

CStreamDecRtpJT::CStreamDecRtpJT(uint32_t srcType, uint32_t dstType) : CStreamDecRtp(srcType, dstType) {
    if (m_rtp) {
        CV_LOG(LOG_ERR, "[%p], m_rtp valid\n", self(this));
    } else {
        m_rtp.reset(new (std::nothrow) CRtpJT2Frame);
    }
    // Only a head start: if it fails, the vector grows in Input, which handles its own allocation
    // failure.
    try {
        m_held.reserve(256);
    } catch (const std::bad_alloc&) {
    }
    CV_LOG(LOG_INFO, "[%p], create CStreamDecRtpJT, src_type: %d, dst_type: %d\n", self(this),
           static_cast<int>(srcType), static_cast<int>(dstType));
    publish();
}

CStreamDecRtpJT::~CStreamDecRtpJT() {
    retire();
    CV_LOG(LOG_INFO, "[%p], destroy CStreamDecRtpJT\n", self(this));
    Clean();
}

// Null both when there is no depacketiser and when it is of another kind, so callers check the
// result.
CRtpJT2Frame* CStreamDecRtpJT::jtDepacketiser() const { return dynamic_cast<CRtpJT2Frame*>(m_rtp.get()); }

void CStreamDecRtpJT::Clean() {
    // The base lets go of its packets: no unfinished frame may point into them.
    if (CRtpJT2Frame* jt = jtDepacketiser()) jt->dropCollected();
    CStreamDecRtp::Clean();
    m_held.clear();
}

int CStreamDecRtpJT::Input(CMediaFrame& frame) {
    CRtpJT2Frame* jt = jtDepacketiser();
    // Cleared at the start of the next call, not when collecting ends, so the packets stay
    // referenced through the Output in between.
    if (jt && !jt->collecting()) m_held.clear();
    if (m_held.size() >= kMaxHeldPackets) {
        CV_LOG(LOG_ERR, "[%p], %u packets held for unfinished frames, dropped\n", self(this),
               static_cast<unsigned>(m_held.size()));
        Clean();
    }
    const int r = CStreamDecRtp::Input(frame);
    // Asked again after the base call, because this packet may itself have begun or ended the
    // collecting.
    if (jt && jt->collecting()) {
        try {
            m_held.push_back(frame);
        } catch (const std::bad_alloc&) {
            CV_LOG(LOG_ERR, "[%p], hold packet failed\n", self(this));
            // Without a reference to this packet an unfinished frame could outlive its bytes, so
            // everything goes and 4 replaces the base's result, even a 1000.
            Clean();
            return 4;
        }
    }
    return r;
}

const Lumivo::CMediaFrame& CStreamDecRtpJT::extHead(const CRtpJT2Frame& jt) {
    const uint64_t sim = jt.GetSimNumber();
    const int channel = jt.GetLogicChannel();
    if (m_head.valid() && sim == m_headSim && channel == m_headChannel) return m_head;
    // Kind fills bytes 0 to 3, the SIM number 4 to 11, the channel 12 to 15; bytes 16 to 83 stay
    // zero.
    uint8_t bytes[kJtExtHeadLen] = {};
    const uint32_t kind = kJtExtHeadKind;
    const uint32_t ch = static_cast<uint32_t>(channel);
    std::memcpy(bytes, &kind, 4);
    std::memcpy(bytes + 4, &sim, 8);
    std::memcpy(bytes + 12, &ch, 4);
    // Frames already out keep the head they were given.
    Lumivo::CMediaFrame head(kJtExtHeadLen);
    if (!head.valid() || head.putBuffer(bytes, kJtExtHeadLen) != kJtExtHeadLen) {
        CV_LOG(LOG_ERR, "[%p], ext head alloc failed\n", self(this));
        // An invalid head makes the next call try again; until then frames go out without one.
        m_head = Lumivo::CMediaFrame();
        return m_head;
    }
    m_head = head;
    m_headSim = sim;
    m_headChannel = channel;
    return m_head;
}

void CStreamDecRtpJT::set_frame_info(CMediaFrame& frame, const frameinfo& info) {
    CRtpJT2Frame* jt = jtDepacketiser();
    if (!jt) {
        CV_LOG(LOG_ERR, "[%p], rtpJT2frame is null\n", self(this));
        return;
    }
    CStreamDecRtp::set_frame_info(frame, info);
    const Lumivo::CMediaFrame& head = extHead(*jt);
    if (head.valid()) frame.setExtHead(head);
}

int CStreamDecRtpJT::getFrameInfo(frameinfo& info) {
    if (!m_rtp) {
        CV_LOG(LOG_ERR, "[%p], m_rtp invalid\n", self(this));
        return -1;
    }
    info = frameinfo();
    info.type = static_cast<uint32_t>(m_rtp->GetFrameType());
    info.pts = m_rtp->GetFramePts(static_cast<int>(info.type));
    info.sequence = m_rtp->GetFrameSeq(static_cast<int>(info.type));
    const int code = m_rtp->GetEncType();
    // Zero or negative becomes 0; a plain cast would turn -1 into 4294967295.
    info.encCode = code > 0 ? static_cast<uint32_t>(code) : 0;
    // Already seconds: no NTP epoch to take off.
    info.utc = m_rtp->GetFrameUtc(static_cast<int>(info.type));
    const StreamDecParam& p = param();
    if (isVideoType(info.type)) {
        info.codecFlag = m_rtp->RefreshFrameFlag() ? 1 : 0;
        info.width = static_cast<uint16_t>(m_rtp->GetWidth());
        info.height = static_cast<uint16_t>(m_rtp->GetHeight());
    } else if (info.type == 'A') {
        info.audioTrackCount = p.audio.audio_total_num;
        info.audioTrackIndex = p.audio.audio_channel;
        info.channels = p.audio.track[0].channels;
        info.rateCode = p.audio.track[0].rateCode;
    }
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
