// The session's notices to its host: the routing of the data source's events
// to onSdpEvent, and every onOtherEvent the send and receive roads raise.
//
// Each notice is built from copies and raised with no lock of the session
// held; the lock that guards its state (flow counters, frame statistics) is
// released first. A notice without an observer is skipped, but the state that
// goes with it (disarming, counters) changes all the same.
#include <new>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/MediaSessionImpl.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

// Turns what happens on the session's roads into numbered notices for the host. The data source's
// events enter at onEvent, which may first send RTCP and then picks the observer call and its
// parameter. Frames enter at checkSendTrackEvent on the way out and analyseFrame on the way in;
// both stamp the last-activity times and raise a first-frame notice once per arming.
// countMediaFlow and the frame statistics decide under their own mutexes and carry the result out
// in a local, so the observer is called after the guard has gone.
#define ILOG(level, fmt, ...) CV_SESSION_LOG(level, "[%p], " fmt, m_session, ##__VA_ARGS__)

namespace {
// A longer report is logged and dropped whole, never cut, so the host does not get half a
// compound.
constexpr unsigned int kMaxSenderReportBytes = 1024;
}  // namespace

// Two separate policies share one hold of m_mutex: the first raises a memory option of an
// interleaved channel, the second drives the channel's own buffer update.
void CMediaSessionImpl::sizeRecvMemory(int mediaIndex, const CMediaFrame& frame) {
    const int type = frame.getType();
    const bool key = isKeyFrameType(type);
    const uint32_t size = frame.size();
    Ostrel::CGuard g(m_mutex);
    // Only a new maximum passes, so the option never shrinks: key frames of 40000, 30000 and 50000
    // bytes set it to 40000 and then to 50000.
    if (m_dynMem.rtpPacketOptimizing == 1 && key && frame.valid() && size > m_dynMem.maxKeyFrameSize) {
        m_dynMem.maxKeyFrameSize = size;
        // The cast gives null for an unset channel as well as for one of another type, so both
        // skip the option.
        if (auto* interleave = dynamic_cast<CTransportChannelInterleave*>(m_transport)) {
            int memSize = static_cast<int>(size);
            interleave->setOption("TransportOptDynMemSize", &memSize, 4);
        }
    }
    if (!m_recvPolicy || !m_transport || !isVideoFrameType(type) || mediaIndex < 0 || mediaIndex >= kMaxMediaCount)
        return;
    // While an update runs, each video frame is handed over, key frame or not.
    if (m_recvBufUpdate) {
        // The channel keeps working the buffer over several frames until it says done.
        bool done = false;
        m_transport->UpDateRecvbuf(frame, done, static_cast<int>(m_data_info.media_info[mediaIndex].rtp_channel));
        if (done) m_recvBufUpdate = 0;
    } else if (key && size > m_recvBufMaxKeyFrame) {
        // The larger key frame only starts the update; the channel gets its first look at the next
        // video frame.
        ILOG(2, "update recvbuf \n");
        m_recvBufUpdate = 1;
    }
    // Must follow the comparison above: raised earlier, the maximum would equal the size and no
    // update would start. It also rises during a running update, so the same size does not start
    // another one later.
    if (key && size > m_recvBufMaxKeyFrame) m_recvBufMaxKeyFrame = size;
}

void CMediaSessionImpl::notifyOther(int event, const EventParameter* param) const {
    if (m_observer) m_observer->onOtherEvent(event, param);
}

// The RTCP steps stand before the observer check, so a session without a host still says BYE and
// still passes on key-frame requests.
void CMediaSessionImpl::onEvent(int event, TransformatParameterEx& param) {
    // The end of the stream ends RTCP with a BYE, before the host hears of it.
    if ((event == 4 || event == 11) && m_data_info.need_rtcp && m_data_info.packet_type != 5)
        for (int i = 0; i < kMaxMediaCount; ++i) send_rtcp(i, true);
    // A key-frame request goes to the peer only.
    if (event == 31) {
        // Kind 1 is a PLI, sent for media 0; it needs no parameter.
        if (m_requestIFrameEnable) sendRtcpFeedback(0, 1, nullptr, 0);
        return;
    }
    if (!m_observer) return;
    switch (event) {
        case 0: case 1: case 2: case 3: case 4: case 8: case 11: case 26: case 27: case 28: case 29: case 32:
        case 35: case 37: case 38:
            m_observer->onSdpEvent(event, &param);
            return;
        case 16:
            // This one leaves through onOtherEvent, unlike the other source events.
            m_observer->onOtherEvent(16, nullptr);
            return;
        // A playback source (type 1) skips the comparison; otherwise the event must carry this
        // record's own address as its session id.
        case 30:
            // An answer to one session's inquiry: only that session's host hears it.
            if (m_data_info.data_src_type == 1 || param.sessionId == identity()) {
                ILOG(LOG_INFO, "sessionId == (uint64_t)this\n");
                m_observer->onSdpEvent(30, &param);
            }
            return;
        default:
            // Events not listed above still reach the host, but stripped of their parameter, so a
            // new event whose data the host needs must join the list.
            m_observer->onSdpEvent(event, nullptr);
            return;
    }
}

void CMediaSessionImpl::notifyConnectionReset(int mediaIndex) {
    static const char kReset[] = "connect was reset";
    // The length leaves out the terminating zero: 17 bytes here, not 18.
    const EventParameter p(3, mediaIndex, kReset, static_cast<int>(sizeof(kReset) - 1));
    notifyOther(4, &p);
}

void CMediaSessionImpl::notifyRtcpBye(int mediaIndex) {
    ILOG(LOG_WARN, "receive rtcp BYE \n");
    static const char kText[] = "receive rtcp bye packet";
    const EventParameter p(0, mediaIndex, kText, static_cast<int>(sizeof(kText) - 1));
    notifyOther(5, &p);
}

void CMediaSessionImpl::notifySenderReport(int mediaIndex, const unsigned char* data, unsigned int length) {
    if (!m_observer || length > kMaxSenderReportBytes) {
        ILOG(LOG_ERR, "m_observer:%p is null or datalen:%u is too long \n", static_cast<void*>(m_observer), length);
        return;
    }
    // A media that both receives and sends (direction 3) counts as receiving and gives event 7;
    // only a clear bit 0, as in direction 2, gives event 6.
    const bool receiving = (m_data_info.media_info[mediaIndex].data_direction & kDirectionReceive) != 0;
    const EventParameter p(receiving ? 1 : 2, mediaIndex, data, static_cast<int>(length));
    notifyOther(receiving ? 7 : 6, &p);
}

void CMediaSessionImpl::checkSendTrackEvent(int mediaIndex, const CMediaFrame& frame) {
    const int type = frame.getType();
    const bool audio = type == 'A';
    int event = 0;
    bool stamp = false;
    if (mediaIndex == 0 && isVideoFrameType(type)) {
        stamp = true;
        if (isKeyFrameType(type)) event = 18;
    } else if ((mediaIndex == 1 || mediaIndex == 6) && audio) {
        stamp = true;
        event = 23;
    } else if (mediaIndex == 7 && isKeyFrameType(type)) {
        event = 18;
    } else if (mediaIndex == 5 && audio) {
        event = 23;
    }
    if (stamp) m_lastSendTime.store(Ostrel::CTime::getCurrentMilliSecond(), std::memory_order_relaxed);
    // With mask 0x41 only media 0 and 6 may notify; audio of media 1 has still stamped the send
    // time above. Event 0 ends the call first, so the shift and the array see only indexes 0, 1,
    // 5, 6 and 7.
    if (!event || !(m_sendTrackEvent.mask & (1u << mediaIndex))) return;
    // Reads and clears in one step; a load followed by a store could let two threads both raise
    // the notice.
    if (!m_sendTrackEventArmed[mediaIndex].exchange(0)) return;
    const EventParameter p(0, mediaIndex, nullptr, 0);
    notifyOther(event, &p);
}

void CMediaSessionImpl::countMediaFlow(uint32_t bytes, bool keyFrame, bool sending) {
    bool notice = false;
    uint32_t unknownStrategy = 0;
    {
        Ostrel::CGuard g(m_mediaflowMutex);
        MediaFlowInfo& f = m_mediaflow;
        uint64_t& total = sending ? f.bytesSent : f.bytesRecv;
        uint64_t& last = sending ? f.lastSentNotice : f.lastRecvNotice;
        total += bytes;
        if (f.strategy == 0) {
            // The mark moves to the total reached, not to the unit's multiple: with a unit of
            // 10485760, a notice at 10500000 makes the next one due at 20985760.
            if (total - last >= f.calcunit) {
                last = total;
                notice = true;
            }
        } else if (f.strategy == 1) {
            // With a unit of 3, the third key frame notifies, whichever directions the three came
            // from.
            if (keyFrame && ++f.keyFrameCount >= f.calcunit) {
                f.keyFrameCount = 0;
                notice = true;
            }
        } else if (!sending) {
            // Zero can mean "nothing to log" because strategy 0 was handled above. The bytes have
            // been added to the total all the same.
            unknownStrategy = f.strategy;
        }
    }
    if (unknownStrategy) ILOG(LOG_ERR, "unsuppoted mediaflow notify strategy %d !\n", static_cast<int>(unknownStrategy));
    if (notice) notifyOther(25, nullptr);
}

void CMediaSessionImpl::checkRecvTrackEvent(int mediaIndex, const CMediaFrame& frame) {
    const int type = frame.getType();
    const bool audio = type == 'A';
    const bool key = isKeyFrameType(type);
    // Only looks at the flag; the exchange further down takes it. Once media 5 has spent its
    // notice, its audio therefore falls through to the media 1 row.
    auto armed = [&](int i) { return (m_recvTrackEventMask & (1u << i)) && m_recvTrackEvent[i].load(); };
    // The first row that matches decides: (media whose notice it is, event, whether the last receive time is set).
    int media = -1, event = 0;
    bool stamp = false;
    if (mediaIndex == 0 && isVideoFrameType(type)) {
        stamp = true;
        if (key) media = 0, event = 19;
    } else if (mediaIndex == 6 && audio) {
        stamp = true;
        media = 6, event = 24;
    } else if (mediaIndex == 7 && key && armed(7)) {
        media = 7, event = 19;
    } else if (mediaIndex == 5 && audio && armed(5)) {
        media = 5, event = 24;
    } else if (audio) {
        // Audio of any other media answers for media 1.
        stamp = true;
        media = 1, event = 24;
    }
    if (stamp) m_lastRecvTime.store(Ostrel::CTime::getCurrentMilliSecond(), std::memory_order_relaxed);
    if (media < 0 || !(m_recvTrackEventMask & (1u << media))) return;
    if (!m_recvTrackEvent[media].exchange(0)) return;
    // An invalid frame still raises its notice, with an unfilled info for video or encode type -1
    // for audio.
    const unsigned char* buf = frame.valid() ? frame.getBuffer() : nullptr;
    const int len = buf ? static_cast<int>(frame.size()) : 0;
    if (event == 19) {
        CQVFrame::PVVideoInfo info;
        if (buf) CQVFrame::get_frame_video_info(buf, len, info);
        // The parameter points at a local, so an observer that needs the data after the call must
        // copy it.
        const EventParameter p(8, media, &info, static_cast<int>(sizeof(info)));
        notifyOther(19, &p);
    } else {
        const int encodeType = buf ? CQVFrame::GetFrameEnc(buf, len) : -1;
        const EventParameter p(9, media, &encodeType, static_cast<int>(sizeof(encodeType)));
        notifyOther(24, &p);
    }
}

void CMediaSessionImpl::analyseFrame(int mediaIndex, CMediaFrame& frame) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) return;
    checkRecvTrackEvent(mediaIndex, frame);
    const int type = frame.getType();
    if ((m_recvInfoMask & 2) && ((mediaIndex == 0 && isVideoFrameType(type)) ||
                                 ((mediaIndex == 1 || mediaIndex == 5 || mediaIndex == 6) && type == 'A')))
        frameLostMonitor(mediaIndex, frame);
    bool report = false;
    {
        Ostrel::CGuard g(m_frameCalcMutex);
        // Only the verdict leaves the guard. The host answers event 34 by way of
        // getFrameCalcReport, which takes this same mutex, so the notice has to wait for its
        // release.
        if (m_frameCalc) report = m_frameCalc->DoStatistics(frame) == 1;
    }
    if (report) {
        const EventParameter p(0, 0, nullptr, 0);
        notifyOther(34, &p);
    }
}

int CMediaSessionImpl::enableFrameCalc(uint32_t windowMs) {
    Ostrel::CGuard g(m_frameCalcMutex);
    // The first window stays: a call with 5000 after one with 1000 returns 0 and keeps 1000.
    if (!m_frameCalc) m_frameCalc.reset(new (std::nothrow) CFrameCalc(windowMs));
    return m_frameCalc ? 0 : -1;
}

int CMediaSessionImpl::getFrameCalcReport(FrameCalcReportEx& report) {
    Ostrel::CGuard g(m_frameCalcMutex);
    return m_frameCalc ? m_frameCalc->getReport(report) : -1;
}

} // namespace Corvalent
} // namespace Norvi
