// The session's receive road and its RTCP and NACK road: packets from the
// transport channel into the data sink and the RTCP parsers, reports on the
// session timer, feedback asked and answered.
#include <cstring>
#include <list>
#include <set>

#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/MediaSessionImpl.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

#define ILOG(level, fmt, ...) CV_SESSION_LOG(level, "[%p], " fmt, m_session, ##__VA_ARGS__)

namespace {

// The bytes of the first packet of a delivered buffer: behind its '$' head
// when it has one (bounded by the head's length and the bytes present).
void firstPacket(const CMediaFrame& f, const unsigned char*& p, unsigned int& n) {
    p = f.getBuffer();
    n = p ? f.size() : 0;
    if (n > 4 && p[0] == '$') {
        const unsigned int len = (static_cast<unsigned int>(p[2]) << 8) | p[3];
        p += 4;
        n -= 4;
        if (len < n) n = len;
    }
}

// An RTP packet is usable when it holds the 12-byte fixed header and says version 2.
bool rtpUsable(const unsigned char* p, unsigned int n) { return p && n >= 12 && (p[0] >> 6) == 2; }

uint32_t loadBe32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr unsigned int kRtcpRoom = 1500 - 4;

// Moves the report block of an RR (its first) into the SR that opens the
// compound, for a media that sends and receives (RFC 3550 section 6.4.1).
// False, leaving the compound as it was, when either is not as built.
bool addReportBlock(unsigned char* compound, unsigned int& len, unsigned int room, const unsigned char* rr,
                    unsigned int rrLen) {
    constexpr unsigned int kSrBody = 28, kBlock = 24;
    if (len < kSrBody || compound[1] != 200 || (compound[0] & 0x1F) != 0 || room - len < kBlock) return false;
    if (rrLen < 8 + kBlock || rr[1] != 201 || (rr[0] & 0x1F) < 1) return false;
    const unsigned int srWords = ((static_cast<unsigned int>(compound[2]) << 8) | compound[3]) + 1;
    if (srWords * 4 != kSrBody) return false;
    std::memmove(compound + kSrBody + kBlock, compound + kSrBody, len - kSrBody);
    std::memcpy(compound + kSrBody, rr + 8, kBlock);
    compound[0] = static_cast<unsigned char>(compound[0] | 1);
    const unsigned int words = (kSrBody + kBlock) / 4 - 1;
    compound[2] = static_cast<unsigned char>(words >> 8);
    compound[3] = static_cast<unsigned char>(words);
    len += kBlock;
    return true;
}
const char kEndOfStream[] = "End of Stream";

}  // namespace

void CMediaSessionImpl::onRecv(int channel, const CMediaFrame& frame, TransportInfo*) {
    notifyOther(10, nullptr);
    Ostrel::TFunction2<int, int&, const CMediaFrame&> app;
    {
        Ostrel::CGuard g(m_recvMutex);
        app = m_appDataProc;
    }
    // The callback may veto the packet or move it to another channel.
    if (!app.empty() && app(channel, frame) < 1) return;
    for (int i = 0; i < kMaxMediaCount; ++i) {
        const MediaInfo& m = m_data_info.media_info[i];
        if (!m.enable) continue;
        if (m.rtp_channel == static_cast<uint32_t>(channel)) {
            recvRtp(i, frame);
            return;
        }
        if (m.rtcp_channel == static_cast<uint32_t>(channel)) {
            recvRtcp(i, frame);
            return;
        }
    }
    const uint32_t n = m_unknownChannelCount.fetch_add(1, std::memory_order_relaxed);
    if (n % 255 == 0) ILOG(LOG_DEBUG, "recv Channel:%d, frame leak!\n", channel);
}

bool CMediaSessionImpl::unprotect(int mediaIndex, const CMediaFrame& packet, CMediaFrame& out, bool rtcp) {
    SrtpPair& pair = m_srtp[mediaIndex];
    Ostrel::CGuard g(pair.mutex);
    if (!pair.unprotect) {
        out = packet;
        return true;
    }
    if (!packet.valid() || !packet.getBuffer()) {
        ILOG(LOG_ERR, "malloc frame failed \n");
        return false;
    }
    const unsigned char* in = packet.getBuffer();
    unsigned int count = packet.size();
    if (count > 4 && in[0] == '$') {
        in += 4;
        count -= 4;
    }
    CMediaFrame plain(count, 0);
    if (!plain.valid() || !plain.getBuffer()) {
        ILOG(LOG_ERR, "malloc frame failed \n");
        return false;
    }
    plain.resize(0);
    unsigned int len = count;
    if (pair.unprotect->srtp_decrypt(in, count, plain.getBuffer(), len) < 0 || len > count) {
        if (rtcp)
            ILOG(LOG_ERR, "srtp decrypt failed !\n");
        else
            ILOG(LOG_ERR, "srtp decrypt failed \n");
        return false;
    }
    plain.resize(len);
    out = plain;
    return true;
}

void CMediaSessionImpl::recvRtp(int i, const CMediaFrame& delivered) {
    // Without SRTP the delivered packet goes on as it is: no frame is made for it.
    if (hasUnprotect(i)) {
        CMediaFrame plain;
        if (!unprotect(i, delivered, plain, false)) return;
        acceptRtp(i, plain);
        return;
    }
    // The sink takes the packet writable: it gets the session's spare handle
    // (one receiving thread at a time; another makes its own), let go after.
    bool idle = false;
    if (m_rxSpareBusy.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
        m_rxSpare = delivered;
        acceptRtp(i, m_rxSpare);
        m_rxSpare.clear();
        m_rxSpareBusy.store(false, std::memory_order_release);
        return;
    }
    CMediaFrame copy(delivered);
    acceptRtp(i, copy);
}

void CMediaSessionImpl::acceptRtp(int i, CMediaFrame& packet) {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    firstPacket(packet, p, n);
    if (!rtpUsable(p, n)) {
        ILOG(LOG_ERR, "drop rtp packet, media index=%d, length=%u: not an RTP v2 packet \n", i, n);
        return;
    }
    // The peer's SSRC is learnt from its RTP: feedback then has to come from it.
    if (CRtcpParser* parser = m_rtcpParser[i].get()) {
        unsigned int peer = 0;
        parser->getPeerSSRC(peer);
        if (peer == 0) parser->setPeerSSRC(loadBe32(p + 8));
    }
    if (i == 0 && m_nackSender) {
        if (m_nackSender->putPacket(packet) < 1) return;
        // The list's nodes and frames come back from the previous packet, so
        // the re-order step allocates none; a second receiving thread makes its own.
        std::list<CMediaFrame> ready;
        {
            Ostrel::CGuard g(m_nackReadyMutex);
            ready.swap(m_nackReady);
        }
        m_nackSender->getPacket(ready);
        if (m_dataSink) {
            for (CMediaFrame& f : ready) {
                if (m_dataSink->putPacket(0, f) < 0) {
                    ILOG(LOG_ERR, "put packet failed, media index: %d \n", 0);
                    break;
                }
            }
        }
        // Kept nodes hold no packet: the sink's buffers stay free for reuse.
        for (CMediaFrame& f : ready) f.clear();
        Ostrel::CGuard g(m_nackReadyMutex);
        if (m_nackReady.empty()) ready.swap(m_nackReady);
        return;
    }
    if (m_dataSink && m_dataSink->putPacket(i, packet) < 0) ILOG(LOG_ERR, "put packet failed, media index=%d \n", i);
}

void CMediaSessionImpl::recvRtcp(int i, const CMediaFrame& delivered) {
    if (hasUnprotect(i)) {
        CMediaFrame plain;
        if (!unprotect(i, delivered, plain, true)) return;
        acceptRtcp(i, plain);
        return;
    }
    acceptRtcp(i, delivered);
}

void CMediaSessionImpl::acceptRtcp(int i, const CMediaFrame& packet) {
    CRtcpParser* parser = m_rtcpParser[i].get();
    if (!parser) return;
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    firstPacket(packet, p, n);
    if (!p || n == 0) return;
    parser->parseData(p, n, true);
    doRtcpPkt(i, p, n, parser);
}

void CMediaSessionImpl::frameproc(int mediaIndex, CMediaFrame& frame) {
    sizeRecvMemory(mediaIndex, frame);
    analyseFrame(mediaIndex, frame);
    if (m_mediaflow.enable) countMediaFlow(frame.size(), isKeyFrameType(frame.getType()), false);
}

void CMediaSessionImpl::frameLostMonitor(int mediaIndex, const CMediaFrame& frame) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) {
        ILOG(LOG_ERR, "trackid invalid: %d \n", mediaIndex);
        return;
    }
    FrameLostWatch& w = m_frameLost[mediaIndex];
    const uint32_t seq = static_cast<uint32_t>(frame.getSequence());
    const uint64_t pts = frame.getPts(0);
    if (w.lastSeq != 0) {
        // Only a forward step counts: a duplicate or a step back is not a loss
        // (taken unsigned it would add ~2^32 lost frames).
        const int32_t gap = static_cast<int32_t>(seq - w.lastSeq);
        if (gap > 1) {
            w.lostFrames += static_cast<uint32_t>(gap - 1);
            ++w.lossEvents;
            if (w.firstLossPts == 0) {
                w.firstLossPts = pts;
                Ostrel::CTime::getCurrentTime().format(w.timeText, sizeof(w.timeText), "yyyy-MM-ddTHH:mm:ss");
            }
        }
        if (gap < 1) return;  // the last sequence stays the highest seen
    }
    w.lastSeq = seq;
    if (w.firstLossPts != 0 && static_cast<uint32_t>(pts - w.firstLossPts) > m_lossThreshold) {
        FrameLostReport r;
        std::memset(&r, 0, sizeof(r));
        r.track = static_cast<uint32_t>(mediaIndex);
        r.startText = w.timeText;
        r.period = m_lossThreshold;
        r.lostFrames = w.lostFrames;
        r.lossEvents = w.lossEvents;
        const EventParameter param(6, mediaIndex, &r, static_cast<int>(sizeof(r)));
        notifyOther(21, &param);
        w = FrameLostWatch();
    }
}

// ---- RTCP and NACK ----

void CMediaSessionImpl::noteSenderClock(int mediaIndex, const CMediaFrame& frame) {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    firstPacket(frame, p, n);
    if (!rtpUsable(p, n)) return;
    const int64_t now = Ostrel::CTime::realtimeMicros();
    Ostrel::CGuard g(m_senderClockMutex);
    SenderClock& c = m_senderClock[mediaIndex];
    c.known = true;
    c.rtpTs = loadBe32(p + 4);
    c.wallUs = now;
}

void CMediaSessionImpl::onRtcpTimer() {
    for (int i = 0; i < kMaxMediaCount; ++i) {
        // While frames flow a report leaves with the media's next frame. A
        // receive-only media sends none, so its reports go from here always.
        const MediaInfo& m = m_data_info.media_info[i];
        const bool sendsFrames = (m.data_direction & kDirectionSend) && !(m.data_direction & kDirectionReceive);
        if ((m_streaming || m_data_info.static_frame_utc) && sendsFrames)
            m_rtcpDue[i].store(1);
        else
            send_rtcp(i, false);
    }
}

int CMediaSessionImpl::sendRtcpCompound(int mediaIndex, CMediaFrame& msg, unsigned int len) {
    const MediaInfo& m = m_data_info.media_info[mediaIndex];
    unsigned char* head = msg.getBuffer();
    head[0] = '$';
    head[1] = static_cast<unsigned char>(m.rtcp_channel);
    head[2] = static_cast<unsigned char>(len >> 8);
    head[3] = static_cast<unsigned char>(len);
    msg.resize(len + 4);
    msg.setLevel(-11);
    CMediaFrame protectedMsg;
    const CMediaFrame* out = &msg;
    if (hasProtect(mediaIndex)) {
        if (srtpEncrypt(mediaIndex, msg, protectedMsg) < 0) {
            ILOG(LOG_ERR, "rtcp srtp encrypt failed\n");
            return -1;
        }
        out = &protectedMsg;
    }
    if (m_streamSender) {
        m_streamSender->SendOtherData(out->getBuffer(), out->size());
        return 0;
    }
    Ostrel::CGuard g(m_mutex);
    if (!m_transport) return 0;
    return m_transport->sendMedia(*out, static_cast<int>(m.rtcp_channel), 1) < 0 ? -1 : 0;
}

void CMediaSessionImpl::send_rtcp(int mediaIndex, bool bye) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) return;
    CMediaFrame msg(1500, 0);
    if (!msg.valid() || !msg.getBuffer()) {
        ILOG(LOG_ERR, "msg is invalid, insufficient memory frame \n");
        return;
    }
    MediaInfo& m = m_data_info.media_info[mediaIndex];
    CRtcpParser* parser = m_rtcpParser[mediaIndex].get();
    if (!m.enable || !parser) return;
    msg.resize(0);
    unsigned char* room = msg.getBuffer() + 4;
    unsigned int len = kRtcpRoom;
    const unsigned char* built = nullptr;
    const bool receives = (m.data_direction & kDirectionReceive) != 0;
    const bool sends = (m.data_direction & kDirectionSend) != 0;
    if (!receives && !sends) {
        ILOG(LOG_ERR, "invalid m_data_info.media_info[%d].data_direction: %d\n", mediaIndex,
             static_cast<int>(m.data_direction));
        return;
    }
    parser->reset();
    unsigned char block[256];
    unsigned int blockLen = 0;
    if (receives) {
        TrackInfo track;
        uint32_t extendedMax = 0;
        if (!m_dataSink || m_dataSink->getTrackInfo(mediaIndex, track, &extendedMax) < 0) {
            // A media that also sends still reports as a sender, without a block.
            if (!sends) return;
        } else {
            CRtcpParser::rr_statistic_t rr;
            rr.ssrc = track.ssrc;
            rr.lost_interval = static_cast<int32_t>(track.lost_interval);
            rr.expected_interval = track.expected_interval;
            rr.lost = track.lost;
            // With its cycle count, as the report block carries it.
            rr.extended_max = extendedMax;
            rr.jitter = track.jitter;
            parser->updateInfo(&rr);
            // A sender that has heard nobody yet reports on nobody.
            if (sends && rr.ssrc != 0) {
                blockLen = sizeof(block);
                if (!parser->getRRPacket(block, blockLen)) blockLen = 0;
            }
        }
    }
    if (sends) {
        // SR, with the report block of what it receives when it does.
        TrackInfo track;
        if (!m_data_info.data_src ||
            m_data_info.data_src->getTrackInfo(track, mediaIndex, m_data_info.packet_type) < 0)
            return;
        CRtcpParser::sr_statistic_t sr;
        sr.packet_count = track.packetCount;
        sr.octet_count = track.octetCount;
        sr.rtp_timestamp = track.rtpTime;
        sr.ntp_time = m_data_info.static_frame_utc == 1 ? track.frameUtc : 0.0;
        {
            // Once frames flow, the latest one's timestamp with the time it left;
            // before that the initial timestamp, now.
            Ostrel::CGuard g(m_senderClockMutex);
            const SenderClock& c = m_senderClock[mediaIndex];
            if (c.known) {
                sr.rtp_timestamp = c.rtpTs;
                sr.ntp_time = static_cast<double>(c.wallUs) / 1e6;
            }
        }
        parser->updateInfo(&sr);
        built = bye ? parser->getBYEPacket(room, len, kEndOfStream, sizeof(kEndOfStream) - 1)
                    : parser->getSRPacket(room, len);
        if (built && blockLen && !addReportBlock(room, len, kRtcpRoom, block, blockLen))
            ILOG(LOG_WARN, "sender report without its report block, media index=%d\n", mediaIndex);
    } else if (bye) {
        built = parser->getBYEPacket(room, len, kEndOfStream, sizeof(kEndOfStream) - 1);
    } else {
        built = parser->getRRPacket(room, len);
        if (built && m_nackSender && len < kRtcpRoom) {
            unsigned int xr = kRtcpRoom - len;
            if (parser->getXRSenderPacket(room + len, xr) && xr <= kRtcpRoom - len) len += xr;
        }
    }
    if (!built || len == 0 || len > kRtcpRoom) return;
    sendRtcpCompound(mediaIndex, msg, len);
}

int CMediaSessionImpl::doRtcpPkt(int mediaIndex, const unsigned char* data, unsigned int length,
                                 CRtcpParser* parser) {
    if (!parser) {
        ILOG(LOG_ERR, "rtcp parser invalid.\n");
        return -1;
    }
    // The session's lists serve one compound at a time; a second one at once
    // (another thread) gets its own.
    bool idle = false;
    const bool own = m_rtcpScratchBusy.compare_exchange_strong(idle, true, std::memory_order_acquire);
    std::unique_ptr<RtcpScratch> mine;
    if (!own) mine.reset(new RtcpScratch);
    RtcpScratch& sc = own ? m_rtcpScratch : *mine;
    parser->getRtcpType(sc.infos);
    for (const CRtcpParser::RtcpInfo& info : sc.infos) {
        switch (info.type) {
            case CRtcpParser::RTCP_BYE:
                notifyRtcpBye(mediaIndex);
                break;
            case CRtcpParser::RTCP_PLI: {
                Ostrel::CGuard g(m_dataSrcMutex);
                if (m_data_info.data_src) m_data_info.data_src->setIFrame();
                break;
            }
            case CRtcpParser::RTCP_NACK:
                if (m_nackEnable) {
                    sc.lost.clear();
                    parser->getLostSeqs(sc.lost);
                    doNackPkt(mediaIndex, sc.lost, sc.answer);
                }
                break;
            case CRtcpParser::RTCP_SR:
                notifySenderReport(mediaIndex, data, length);
                break;
            case CRtcpParser::RTCP_XR:
                if (info.data && info.length >= 4) {
                    const int rtt = static_cast<int>(info.value);
                    if (mediaIndex == 0 && m_nackSender && m_nackSender->updateRtt(rtt) != 0)
                        ILOG(LOG_ERR, "video nack sender update rtt[%d] failed \n", rtt);
                }
                break;
            default:
                break;
        }
    }
    sc.infos.clear();
    if (own) m_rtcpScratchBusy.store(false, std::memory_order_release);
    return 0;
}

int CMediaSessionImpl::doNackPkt(int mediaIndex, const std::vector<unsigned short>& lost) {
    CMediaFrame answer;
    return doNackPkt(mediaIndex, lost, answer);
}

int CMediaSessionImpl::doNackPkt(int mediaIndex, const std::vector<unsigned short>& lost, CMediaFrame& frame) {
    if (lost.empty() || mediaIndex < 0 || mediaIndex >= kMaxMediaCount) return -1;
    frame.clear();
    int ret = 0;
    if (m_nackReciver) {
        int channel = 0;
        m_nackReciver->getFrame(lost, channel, frame);
        // The store is keyed by RTP channel: only this media's packets go back.
        if (channel != static_cast<int>(m_data_info.media_info[mediaIndex].rtp_channel)) ret = -1;
    }
    if (ret == 0 && frame.valid() && frame.size() != 0)
        ret = sendOnTransport(mediaIndex, static_cast<int>(m_data_info.media_info[mediaIndex].rtp_channel), frame);
    // Let go of the answer, so the store can fill its block again.
    frame.clear();
    return ret;
}

void CMediaSessionImpl::sendRtcpFeedback(int mediaIndex, int kind, const void* param, int length) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) return;
    CMediaFrame msg(1500, 0);
    if (!msg.valid() || !msg.getBuffer()) {
        ILOG(LOG_ERR, "msg is invalid, insufficient memory frame \n");
        return;
    }
    const MediaInfo& m = m_data_info.media_info[mediaIndex];
    CRtcpParser* parser = m_rtcpParser[mediaIndex].get();
    if (!m.enable || !parser) return;
    msg.resize(0);
    if (!(m.data_direction & kDirectionReceive)) {
        ILOG(LOG_ERR, "invalid m_data_info.media_info[%d].data_direction: %d\n", mediaIndex,
             static_cast<int>(m.data_direction));
        return;
    }
    unsigned char* room = msg.getBuffer() + 4;
    unsigned int len = kRtcpRoom;
    if (kind == 2) {
        if (!param || length < static_cast<int>(sizeof(std::set<unsigned short>))) {
            ILOG(LOG_ERR, "param param_len invalid.\n");
            return;
        }
        if (!parser->getNACKPacket(*static_cast<const std::set<unsigned short>*>(param), room, len)) {
            ILOG(LOG_ERR, "get rtcp nack packet failed.\n");
            return;
        }
    } else if (kind == 1) {
        if (!parser->getPLIPacket(room, len)) {
            ILOG(LOG_ERR, "get rtcp pli packet failed.\n");
            return;
        }
    } else {
        return;
    }
    if (len == 0 || len > kRtcpRoom) return;
    if (sendRtcpCompound(mediaIndex, msg, len) < 0)
        ILOG(LOG_WARN, "send media data failed, media index=%d \n", mediaIndex);
}

int CMediaSessionImpl::findMediaByPeerSsrc(unsigned int ssrc) {
    for (int i = 0; i < kMaxMediaCount; ++i) {
        CRtcpParser* parser = m_rtcpParser[i].get();
        if (!parser) continue;
        unsigned int peer = 0;
        parser->getPeerSSRC(peer);
        if (peer == ssrc) return i;
    }
    return -1;
}

void CMediaSessionImpl::onNackSenderEvent(int event, void* data, int length) {
    if (event == 0) {
        if (!data || length < 4) {
            ILOG(LOG_ERR, "param len invalid.\n");
            return;
        }
        unsigned int ssrc = 0;
        std::memcpy(&ssrc, data, sizeof(ssrc));
        sendRtcpFeedback(findMediaByPeerSsrc(ssrc), 1, nullptr, 0);
    } else if (event == 1) {
        if (!data || length < static_cast<int>(sizeof(NackEventInfo))) {
            ILOG(LOG_ERR, "param len invalid.\n");
            return;
        }
        const NackEventInfo* info = static_cast<const NackEventInfo*>(data);
        sendRtcpFeedback(findMediaByPeerSsrc(info->ssrc), 2, &info->seqs,
                         static_cast<int>(sizeof(info->seqs)));
    }
}

} // namespace Corvalent
} // namespace Norvi
