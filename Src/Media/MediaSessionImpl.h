#pragma once
// The record behind one CMediaSession: the data-source binding, the per-media
// table and the session's settings, with the procedures the data source and the
// transport channel call back.
//
// Threads: the control thread writes every field before media flow or while the
// flow is quiet; the send road (the source's delivery thread) only reads them.
// m_mutex guards m_transport: it is set and cleared under it and every send on
// it takes it, so no send uses a channel that is being unset.
//
// Host notices: the observer is called from the source's event and delivery
// threads, the receiving thread and the frame-state component's threads, never
// with a lock of this record held (the caller's own lock may be: the source's
// event or channel lock, the data sink's attachment lock, the transport's
// delivery lock), so an observer must not call the session's control operations
// from inside a notice.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "Corvalent/Media/FrameCalc.h"
#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/MediaSessionDefs.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/Nack.h"
#include "Corvalent/Protocol/RtcpParser.h"
#include "Corvalent/Security/SrtpDefs.h"
#include "Corvalent/Transport/TransportChannel.h"
#include "Media/Data/DataSink.h"
#include "Media/Data/DataSource.h"
#include "Media/FrameQueue.h"
#include "Media/SessionTimer.h"
#include "Ostrel/Component.h"
#include "Ostrel/Mutex.h"
#include "Quorvane/MediaSender.h"

namespace Norvi {
namespace Corvalent {

struct MediaInfo {
    // Cleared by stopMedia on the control thread while the send road reads it.
    std::atomic<uint8_t> enable{0};
    uint32_t data_direction = ~0u;  // bit 0 receive, bit 1 send
    uint32_t rtp_channel = ~0u;
    uint32_t rtcp_channel = ~0u;
    uint8_t playing = 0;            // enabled in the data source
    uint32_t packet_size = 0;
};

struct MediaDataInfo {
    CDataSource* data_src = nullptr;
    uint32_t data_src_type = 2;     // 0 live, 1 playback, 2 none
    uint8_t need_rtcp = 1;
    uint8_t static_frame_utc = 0;
    uint8_t rtp_stat_enable = 0;
    int32_t packet_type = -1;
    uint32_t flags = 0;             // bit 0 data in, bit 1 data out
    Ostrel::TFunction2<void, int, CMediaFrame&> stream_proc;
    MediaInfo media_info[kMaxMediaCount];
    SourceParam source_param;
};

struct MediaFlowInfo {
    uint8_t enable = 0;
    uint64_t bytesSent = 0;
    uint64_t lastSentNotice = 0;
    uint64_t bytesRecv = 0;
    uint64_t lastRecvNotice = 0;
    uint64_t calcunit = 10485760;
    uint32_t strategy = 0;
    uint32_t keyFrameCount = 0;
};

// The SRTP streams of one media. The mutex is held around every protect and
// unprotect of the media: the send road, the RTCP timer and the feedback
// senders share the protect stream. Nothing protects from inside a protect,
// so a plain mutex does.
struct SrtpPair {
    Ostrel::CMutex mutex;
    Component::TComPtr<ISrtpStream> protect OSTREL_GUARDED_BY(mutex);
    Component::TComPtr<ISrtpStream> unprotect OSTREL_GUARDED_BY(mutex);
};

struct SendTrackEventInfo {
    uint32_t mask = 0;
    uint32_t reserved[2] = {};
};

struct UniformFrame {
    int mediaIndex;
    CMediaFrame frame;
};

enum DataDirection { kDirectionReceive = 1, kDirectionSend = 2 };
enum CreateFlags { kDataIn = 1, kDataOut = 2 };

// Microseconds of an npt time in seconds, clamped into the unsigned range
// (negative, not-a-number and huge times from a Range header cannot wrap).
uint64_t nptToMicroseconds(double seconds);

class CMediaSessionImpl {
public:
    CMediaSessionImpl(void* session, IMediaEventObserver* observer);
    ~CMediaSessionImpl();
    CMediaSessionImpl(const CMediaSessionImpl&) = delete;
    CMediaSessionImpl& operator=(const CMediaSessionImpl&) = delete;

    // The session's identity towards the manager and in addressed events.
    uint64_t identity() const { return reinterpret_cast<uintptr_t>(this); }

    // Data-source event procedure.
    void onEvent(int event, TransformatParameterEx& param);
    // Converted frames of the data source (send road).
    void onDataSourceFrame(int mediaIndex, CMediaFrame& frame);
    void sendUniform(int mediaIndex, CMediaFrame& frame);
    // The send step; also the procedure the frame cache is replayed through.
    void doSend(int mediaIndex, CMediaFrame& frame);
    void checkSendTrackEvent(int mediaIndex, const CMediaFrame& frame);

    // ---- host notices (MediaSessionEvents.cpp) ----
    // Every onOtherEvent of the session goes through here: nothing without an observer.
    void notifyOther(int event, const EventParameter* param) const;
    // A frame without packet reached the send step: event 4.
    void notifyConnectionReset(int mediaIndex);
    // A BYE from the peer arrived on the media: event 5.
    void notifyRtcpBye(int mediaIndex);
    // A received SR, handed over whole (at most 1024 bytes): event 7 on a
    // receiving media, 6 otherwise.
    void notifySenderReport(int mediaIndex, const unsigned char* data, unsigned int length);
    // Counts a frame sent or received for the flow notice (event 25): bytes
    // (strategy 0) or key frames (strategy 1, one count for both directions).
    void countMediaFlow(uint32_t bytes, bool keyFrame, bool sending);
    // The receive road's analysis of a rebuilt frame: first-frame notices (19,
    // 24), the frame-loss watch (21), the arrival statistics (34).
    void analyseFrame(int mediaIndex, CMediaFrame& frame);
    // Grows the channel's receive memory after the largest key frame so far;
    // takes m_mutex (the receiving thread, before the frame's analysis).
    void sizeRecvMemory(int mediaIndex, const CMediaFrame& frame);
    void checkRecvTrackEvent(int mediaIndex, const CMediaFrame& frame);
    // Frame arrival statistics over windows of windowMs (made once); 0, -1 when
    // the statistics cannot be made.
    int enableFrameCalc(uint32_t windowMs);
    // The statistics' report (their counters restart); 0, -1 without statistics.
    int getFrameCalcReport(FrameCalcReportEx& report);
    // Protects every interleaved packet of input into a new output frame sized
    // for the packets' growth (tag, MKI, SRTCP index), so no frame fails for
    // room. 0, or -1 for a bad index, an empty input, a head running past the
    // input or a stream failure (nothing is half sent: the output is dropped).
    int srtpEncrypt(int mediaIndex, const CMediaFrame& input, CMediaFrame& output);
    // One RTCP compound of a media (a BYE with bye set): RR (+ XR RRTR with a
    // NACK sender) from the data sink's figures for a receive-only media, SR
    // from the data source's for a sending one, with the data sink's report
    // block when it also receives.
    void send_rtcp(int mediaIndex, bool bye);
    bool hasProtect(int mediaIndex);
    bool hasUnprotect(int mediaIndex);
    // Protected RTP carries the SSRC of the media's send keys (the stream
    // writes it): ssrc becomes that one, so reports and answers name it too.
    void protectedSsrc(int mediaIndex, uint32_t& ssrc);
    // The SSRC the media's receive keys name, 0 when it has none: the peer is
    // then learnt from its first RTP (a drawn SSRC would never match it).
    uint32_t keyedPeerSsrc(int mediaIndex);
    // -1 when the channel refused the frame (logged per media index).
    int sendOnTransport(int mediaIndex, int channel, const CMediaFrame& frame);
    // Packets the transport channel received: sorted by media, checked,
    // unprotected, re-ordered (media 0 with a NACK sender) and handed to the
    // data sink; RTCP goes to the media's parser. Runs on the channel's thread.
    void onRecv(int channel, const CMediaFrame& frame, TransportInfo* info);
    // An RTP packet of media i as delivered (bare or behind a '$' head).
    void recvRtp(int mediaIndex, const CMediaFrame& packet);
    void acceptRtp(int mediaIndex, CMediaFrame& packet);
    void recvRtcp(int mediaIndex, const CMediaFrame& packet);
    // Removes SRTP/SRTCP protection into out; false when the packet is dropped.
    // Without an unprotect stream out shares the packet.
    bool unprotect(int mediaIndex, const CMediaFrame& packet, CMediaFrame& out, bool rtcp);
    // Acts on the compound the media's parser has just parsed. 0, -1 without a parser.
    int doRtcpPkt(int mediaIndex, const unsigned char* data, unsigned int length, CRtcpParser* parser);
    // Resends the stored packets a generic NACK asked for on the media's RTP channel.
    int doNackPkt(int mediaIndex, const std::vector<unsigned short>& lost);
    int doNackPkt(int mediaIndex, const std::vector<unsigned short>& lost, CMediaFrame& answer);
    void acceptRtcp(int mediaIndex, const CMediaFrame& packet);
    // Kind 1 PLI, kind 2 generic NACK (param: a std::set<unsigned short>).
    void sendRtcpFeedback(int mediaIndex, int kind, const void* param, int length);
    void onNackSenderEvent(int event, void* data, int length);
    int findMediaByPeerSsrc(unsigned int ssrc);
    // Sends one RTCP compound built into msg (room after the 4-byte head) on the media's RTCP channel.
    int sendRtcpCompound(int mediaIndex, CMediaFrame& msg, unsigned int length);
    void frameLostMonitor(int mediaIndex, const CMediaFrame& frame);
    void onTransportSend(int value, const CMediaFrame& frame, void* arg);
    // The data sink's second procedure for destination type 0: the receive
    // road's analysis of each rebuilt frame.
    void frameproc(int mediaIndex, CMediaFrame& frame);
    // The 5-second RTCP tick, on the network timer thread with the timer's lock held.
    void onRtcpTimer();

    CDataSource::EventProc eventProc() { return CDataSource::EventProc(this, &CMediaSessionImpl::onEvent); }
    CDataSource::FrameProc frameProc() { return CDataSource::FrameProc(this, &CMediaSessionImpl::onDataSourceFrame); }

    // ---- run-time controls (MediaSessionControls.cpp) ----
    // What switchMedia has done to a new source, so a failure undoes just that.
    struct DataSourceInitState {
        uint32_t steps = 0;  // bit 0 initialised, bit 1 packet attributes set, bit 2 event procedure registered
        uint8_t mediaEnabled[kMaxMediaCount] = {};
    };
    // Brings a new live source up for every playing sending media.
    int initSwitchSource(CDataSource* source, const MediaSwitchInfoRequest& req, DataSourceInitState& state,
                         int& attachState);
    // Undoes what state records, then ends the source through the manager.
    void tearDownSource(CDataSource* source, const DataSourceInitState& state, int& attachState);
    // The converter settings of a sending media, as configMedia builds them.
    PacketAttr packetAttr(int mediaIndex) const;
    // Reception statistics of a receiving media from the data sink.
    int getRtpStatInfo(int mediaIndex, RtpStatistics& stats);
    int getMediaExt(int option, const void* in, void* out, int& outLength);
    // With data uniform: frames the sink rebuilds go back to the data source.
    int attachInternalPutFrame();
    void uniformPutFrame(int mediaIndex, CMediaFrame& frame);

    // Unsets the channel and clears the session's callbacks from it.
    void detachTransport();
    // Ends the flow: transport callbacks cleared, source unregistered, released, stopped.
    void endFlow();
    void cleanup();

    void* m_session;  // for the log lines
    IMediaEventObserver* m_observer;
    Ostrel::CMutex m_mutex;
    CTransportChannel* m_transport OSTREL_GUARDED_BY(m_mutex) = nullptr;
    bool m_sendCallbackSet OSTREL_GUARDED_BY(m_mutex) = false;
    MediaDataInfo m_data_info;
    // Held where m_data_info.data_src changes once the session can receive,
    // and across the receive road's key-frame request, so a request never
    // reaches a source that switchMedia is tearing down (it tears the old one
    // down after letting go). The host's setIFrame runs under it.
    Ostrel::CMutex m_dataSrcMutex;
    uint8_t m_firstIFrameSent = 0;
    // Set by pauseMedia on the control thread while the send road reads it.
    std::atomic<uint8_t> m_paused{0};
    Component::TComPtr<IFrameState> m_frameState;
    Quorvane::CMediaStreamSender* m_streamSender = nullptr;
    MediaFlowInfo m_mediaflow;
    uint32_t m_timeZone = 13;
    uint8_t m_rtpNonstandard = 0;
    uint32_t m_syncPts = 0;
    uint8_t m_rtpExtraNtp = 0;
    uint64_t m_frameInitUtc = 0;
    RtpPtsInitProc m_rtpPtsInitProc;
    uint8_t m_absoluteTime = 0;
    uint8_t m_setUtcByPts = 0;
    uint8_t m_cacheEnable = 0;
    // Set by startStreaming; read by the RTCP tick.
    std::atomic<uint8_t> m_streaming{0};
    uint32_t m_lossThreshold = 60000;
    uint8_t m_srtpEnable = 0;
    int m_attachState = kAttachNone;
    int32_t m_senderSsrc[kMaxMediaCount];
    // SSRC of a receive-only media: drawn once, the same in every play response.
    uint32_t m_recvSsrc[kMaxMediaCount] = {};
    uint8_t m_nackEnable = 0;
    NackSenderConfig m_nackSenderConfig;
    uint32_t m_extFrameType = 99;
    uint8_t m_dfilp = 1;
    uint8_t m_rtpExtraOperId = 0;
    uint8_t m_useEnhancedRtmp = 0;
    // Receive side (data in): made by createMedia, ended with the session.
    CDataSink* m_dataSink = nullptr;
    // Made and started by playMedia when RTCP is on; stopped by cleanup, ended with the session.
    CSessionTimer* m_rtcpTimer = nullptr;
    // Data-sink settings handed over at createMedia.
    uint32_t m_sinkConfig0 = 0;
    RemoteTimeInfo m_remoteTimeInfo;
    uint8_t m_recvPolicy = 0;
    uint8_t m_supRawTrans = 0;
    uint8_t m_srcPackType = 0;
    // The source has been unregistered, released and stopped (done once).
    bool m_sourceEnded = false;

    // Host options without a place of their own above.
    struct DynMemInfo {
        uint32_t rtpPacketOptimizing = 0;
        uint32_t maxKeyFrameSize = 0;
    };
    DynMemInfo m_dynMem;
    uint8_t m_recvBufUpdate = 0;
    // Largest key frame seen by the receive-buffer policy (guarded by m_mutex).
    uint32_t m_recvBufMaxKeyFrame = 0;
    uint8_t m_reverse = 0;
    // The data sink feeds the data source's back channel (set before configMedia).
    uint8_t m_dataUniform = 0;
    uint8_t m_internalPutFrameAttached = 0;

    // Send road.
    SrtpPair m_srtp[kMaxMediaCount];
    // Set by the RTCP timer thread, consumed by the send road before the media's next frame.
    std::atomic<uint8_t> m_rtcpDue[kMaxMediaCount] = {};
    std::unique_ptr<CRtcpParser> m_rtcpParser[kMaxMediaCount];
    SendTrackEventInfo m_sendTrackEvent;
    // Armed by the host, disarmed by the notice (once per arming even when both race).
    std::atomic<uint8_t> m_sendTrackEventArmed[kMaxMediaCount] = {};
    uint8_t m_streamCbEnable[kMaxMediaCount] = {};
    // Guards the callable only; it is called with the mutex released.
    Ostrel::CMutex m_recvMutex;
    Ostrel::TFunction2<int, int&, const CMediaFrame&> m_appDataProc OSTREL_GUARDED_BY(m_recvMutex);
    std::unique_ptr<CFrameQueue> m_frameQueue;
    uint32_t m_frameCacheType = 0;
    std::deque<UniformFrame> m_uniformQueue;
    Component::TComPtr<INackReciver> m_nackReciver;
    uint8_t m_nackReciverInited = 0;
    std::atomic<uint64_t> m_lastSendTime{0};

    // Receive road.
    // Loss-tracking component of media 0; made by playMedia with NACK on.
    Component::TComPtr<INackSender> m_nackSender;
    // Emptied nodes of the re-order step's output, kept between packets.
    Ostrel::CMutex m_nackReadyMutex;
    std::list<CMediaFrame> m_nackReady OSTREL_GUARDED_BY(m_nackReadyMutex);
    // Handle over the packet being received; owned by whoever set the flag.
    std::atomic<bool> m_rxSpareBusy{false};
    CMediaFrame m_rxSpare;
    // Lists and answer handle of the RTCP road; owned by whoever set the flag.
    struct RtcpScratch {
        std::vector<CRtcpParser::RtcpInfo> infos;
        std::vector<unsigned short> lost;
        CMediaFrame answer;
    };
    std::atomic<bool> m_rtcpScratchBusy{false};
    RtcpScratch m_rtcpScratch;
    uint8_t m_requestIFrameEnable = 0;
    std::atomic<uint32_t> m_unknownChannelCount{0};
    // Frame-loss watch of one media, on the frames' own sequence numbers.
    struct FrameLostWatch {
        uint32_t lastSeq = 0;        // 0: none yet
        uint64_t firstLossPts = 0;   // 0: no loss pending
        uint32_t lostFrames = 0;
        uint32_t lossEvents = 0;
        char timeText[128] = {};
    };
    FrameLostWatch m_frameLost[kMaxMediaCount];
    // Bit 0: first-frame notices; bit 1: watch frame loss.
    uint32_t m_recvInfoMask = 0;
    // Bit i: media i may raise its first-frame notice; m_recvTrackEvent[i] arms it.
    uint32_t m_recvTrackEventMask = 0;
    std::atomic<uint8_t> m_recvTrackEvent[kMaxMediaCount] = {};
    // Frame arrival statistics: fed by the receiving thread, read by the host.
    Ostrel::CMutex m_frameCalcMutex;
    std::unique_ptr<CFrameCalc> m_frameCalc OSTREL_GUARDED_BY(m_frameCalcMutex);
    // Guards the counters of m_mediaflow: the send and receive roads share the key-frame count.
    Ostrel::CMutex m_mediaflowMutex;
    std::atomic<uint64_t> m_lastRecvTime{0};
    // RTP timestamp of a sending media's latest frame and the wall clock when it
    // left: an SR pairs these, so its RTP time is the one of its NTP time.
    struct SenderClock {
        bool known = false;
        uint32_t rtpTs = 0;
        int64_t wallUs = 0;
    };
    Ostrel::CMutex m_senderClockMutex;
    SenderClock m_senderClock[kMaxMediaCount] OSTREL_GUARDED_BY(m_senderClockMutex);
    void noteSenderClock(int mediaIndex, const CMediaFrame& frame);
};

// The record behind a session.
struct CMediaSessionAccess {
    static CMediaSessionImpl& impl(CMediaSession& session) { return *session.m_impl; }
};

} // namespace Corvalent
} // namespace Norvi
