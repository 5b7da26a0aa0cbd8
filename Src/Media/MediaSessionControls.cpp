// Run-time controls of a media session: pause, enabling and disabling of
// sending media, the switch to another live source, the SRTP keys of each
// media, and the small inquiries and hand-overs of a running session.
#include <cstring>
#include <string>
#include <utility>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/Data/DataSourceManager.h"
#include "Media/MediaSessionImpl.h"

namespace Norvi {
namespace Corvalent {

// The format is pasted after "[%p], ", so it has to be a string literal. SLOG prints the address
// of the object it is used in and serves the CMediaSession methods; ILOG prints m_session and
// serves the CMediaSessionImpl methods.
#define SLOG(level, fmt, ...) CV_SESSION_LOG(level, "[%p], " fmt, static_cast<void*>(this), ##__VA_ARGS__)
#define ILOG(level, fmt, ...) CV_SESSION_LOG(level, "[%p], " fmt, m_session, ##__VA_ARGS__)

namespace {
// Lies one below the first valid index, so the range check in checkMediaSwitch can accept it as
// its lower bound.
constexpr int kAllMedia = -1;
constexpr unsigned int kRtcpPeriodSeconds = 5;

// A media that configMedia set up for sending (an unconfigured one has no direction).
bool configuredSending(const MediaInfo& m) { return m.data_direction != ~0u && (m.data_direction & kDirectionSend); }
}  // namespace

// ---- pause, enable, disable ----

int CMediaSession::pauseMedia() {
    CMediaSessionImpl& s = *m_impl;
    MediaDataInfo& d = s.m_data_info;
    SLOG(LOG_INFO, "pauseMedia \n");
    if (d.flags & kDataOut) {
        // A source of type 1 (vod) has to be paused itself, and if that fails the method returns
        // before m_paused is set. A live source is left running and the session is merely marked.
        if (d.data_src_type == 1) {
            if (!d.data_src || d.data_src->pause() < 0) {
                SLOG(LOG_ERR, "data src pause failed.\n");
                return -1;
            }
            SLOG(LOG_DEBUG, "vod stream recv pause msg.\n");
        } else {
            SLOG(LOG_DEBUG, "live stream recv pause msg.\n");
        }
    }
    s.m_paused = 1;
    return 0;
}

namespace {
// The checks enableMedia and disableMedia share; 0 when the call may go on.
int checkMediaSwitch(void* session, const char* op, int mediaIndex, int direction, CMediaSessionImpl* impl) {
    // Valid values run from -1 (all media) to kMaxMediaCount - 1. The callers compare the index
    // with each slot number, so a value outside this range would match no slot and still report
    // success.
    if (mediaIndex < kAllMedia || mediaIndex >= kMaxMediaCount) {
        CV_SESSION_LOG(LOG_ERR, "[%p], %s mediaIndex:%d invalid.\n", session, op, mediaIndex);
        return -1;
    }
    if (direction < 1 || direction > 3) {
        CV_SESSION_LOG(LOG_ERR, "[%p], %s dataDirection:%d invalid.\n", session, op, direction);
        return -1;
    }
    // The callers dereference m_impl right after this check, so the null test must stay here.
    if (!impl || !impl->m_data_info.data_src) {
        CV_SESSION_LOG(LOG_ERR, "[%p], m_impl:%p, data_src is invalid.\n", session, static_cast<void*>(impl));
        return -1;
    }
    return 0;
}
}  // namespace

// Sets the enable flag of the chosen media: with -1 the loop visits each slot, with 2 it touches
// slot 2 alone. Media that are not configured for sending are passed over and the call still
// returns 0. The playing flag is not set here.
int CMediaSession::enableMedia(int mediaIndex, int direction) {
    if (checkMediaSwitch(this, "enableMedia", mediaIndex, direction, m_impl.get()) < 0) return -1;
    MediaDataInfo& d = m_impl->m_data_info;
    for (int i = 0; i < kMaxMediaCount; ++i) {
        if (mediaIndex != kAllMedia && i != mediaIndex) continue;
        MediaInfo& m = d.media_info[i];
        if (configuredSending(m) && !m.enable) m.enable = 1;
    }
    return 0;
}

int CMediaSession::disableMedia(int mediaIndex, int direction) {
    if (checkMediaSwitch(this, "disableMedia", mediaIndex, direction, m_impl.get()) < 0) return -1;
    MediaDataInfo& d = m_impl->m_data_info;
    for (int i = 0; i < kMaxMediaCount; ++i) {
        if (mediaIndex != kAllMedia && i != mediaIndex) continue;
        MediaInfo& m = d.media_info[i];
        if (configuredSending(m) && m.enable) {
            // Both flags are cleared. Since enableMedia sets just the first one again, a media
            // that was disabled and enabled does not count as switched in initSwitchSource until
            // its playing flag is set elsewhere.
            m.enable = 0;
            m.playing = 0;
        }
    }
    return 0;
}

// ---- switch of the live source ----

PacketAttr CMediaSessionImpl::packetAttr(int mediaIndex) const {
    // Gathers the settings a source needs to packetize one media. The packet size comes from the
    // media's own slot, the rest is shared by the whole session. The index is not checked here, so
    // the caller must pass one below kMaxMediaCount.
    PacketAttr attr;
    attr.packetSize = m_data_info.media_info[mediaIndex].packet_size;
    attr.syncPts = m_syncPts ? 1 : 0;
    attr.cacheEnable = m_cacheEnable;
    attr.timeZone = m_timeZone;
    attr.rtpExtraNtp = m_rtpExtraNtp;
    attr.rtpPtsInitProc = m_rtpPtsInitProc;
    attr.absoluteTs = m_absoluteTime;
    attr.keyFrameExtra = m_srtpEnable;
    attr.extHeader = m_extFrameType;
    attr.staticFrameUtc = m_data_info.static_frame_utc;
    attr.rtpExtraOperId = m_rtpExtraOperId;
    attr.useERtmp = m_useEnhancedRtmp;
    return attr;
}

// Prepares a new source without starting it and records progress in state.steps: 1 after init, 2
// after the first packet attribute, 4 after the event callback. On failure it returns at once and
// undoes nothing; the caller passes the same state to tearDownSource. If init and the attributes
// succeed but enabling a media fails, steps is 3, so the callback is not unregistered.
int CMediaSessionImpl::initSwitchSource(CDataSource* source, const MediaSwitchInfoRequest& req,
                                        DataSourceInitState& state, int& attachState) {
    MediaDataInfo& d = m_data_info;
    if (source->init(req.liveStreamCreateProc, &d.source_param, CDataSource::EventProc()) < 0) {
        ILOG(LOG_WARN, "init live data source failed\n");
        return -1;
    }
    state.steps |= 1;
    // A media takes part in the switch when it is enabled, playing and has the send direction. The
    // mask test needs no check for the unconfigured value ~0u as long as such a slot is not both
    // enabled and playing.
    auto switched = [&](int i) {
        const MediaInfo& m = d.media_info[i];
        return m.enable && m.playing && (m.data_direction & kDirectionSend);
    };
    for (int i = 0; i < kMaxMediaCount; ++i) {
        if (!switched(i)) continue;
        PacketAttr attr = packetAttr(i);
        // These two session values are overridden for a source that is switched in; the other
        // attributes stay as packetAttr filled them.
        attr.staticFrameUtc = 0;
        attr.useERtmp = 0;
        // The media's own channel, as configMedia gave it to the old source.
        if (source->setPacketAttr(d.packet_type, i, static_cast<int>(d.media_info[i].rtp_channel), req.transformatProc,
                                  &attr, &attachState) < 0) {
            ILOG(LOG_ERR, "set packet attr failed. packet_type:%d, data source: %p \n", d.packet_type,
                 static_cast<void*>(source));
            return -1;
        }
        // Set after each success, so when media 0 succeeds and media 1 fails, the bit is already
        // there. No media is marked as enabled at that point, so the teardown disables none.
        state.steps |= 2;
    }
    for (int i = 0; i < kMaxMediaCount; ++i) {
        if (!switched(i)) continue;
        // Marked before the call, so a media whose enabling fails halfway is also disabled by
        // tearDownSource.
        state.mediaEnabled[i] = 1;
        if (source->enableMedia(i) < 0) {
            ILOG(LOG_ERR, "media session enable mediaindex: %d failed!\n", i);
            return -1;
        }
    }
    // The source was initialised with an empty event callback; the session's own one is registered
    // last, once the media are set up.
    if (source->registerEventProc(eventProc()) < 0) {
        ILOG(LOG_ERR, "media session register event proc failed!\n");
        return -1;
    }
    state.steps |= 4;
    return 0;
}

// Undoes what state says was done, for a half-prepared new source as well as for the old one in a
// switch. The order matters: media are disabled, the event callback is removed, the source is
// released and stopped, and it is destroyed last, because each earlier step still uses the
// pointer. Failures are logged and do not end the teardown.
void CMediaSessionImpl::tearDownSource(CDataSource* source, const DataSourceInitState& state, int& attachState) {
    MediaDataInfo& d = m_data_info;
    if (state.steps & 2) {
        for (int i = 0; i < kMaxMediaCount; ++i) {
            const MediaInfo& m = d.media_info[i];
            // The current flags are tested along with the recorded mark, so a media that
            // disableMedia has turned off in the meantime is left out.
            if (state.mediaEnabled[i] && m.enable && m.playing && (m.data_direction & kDirectionSend))
                source->disableMedia(i);
        }
    }
    CDataSourceManager* manager = CDataSourceManager::instance();
    if (d.flags & kDataOut) {
        if ((state.steps & 4) && source->unRegisterEventProc(eventProc()) < 0)
            ILOG(LOG_INFO, "media session unRegisterEventProc failed!\n");
        manager->releaseDataSource(0, source, identity());
        // Every live source the manager handed out is stopped once before it can
        // be destroyed, even one whose init failed.
        if (source->stop(d.packet_type, frameProc(), m_streamSender, &attachState) < 0)
            ILOG(LOG_INFO, "data src stop when don't start.\n");
    }
    manager->destroyDataSource(0, source, identity());
}

// Replaces the live source of a running session. The new source is fully prepared while the old
// one stays in place, then the pointer is swapped, the old source is torn down and the new one is
// started. A return of -1 from the checks or the preparation leaves the session on its old source.
// The final result is that of start, which comes after the swap, so even then the session holds
// the new source.
int CMediaSession::switchMedia(const MediaSwitchInfoRequest& req) {
    if (req.dataSourceType != 0 || !req.dataSourceId) {
        SLOG(LOG_ERR, "switchMedia failed, dataSourceType:%d, dataSourceId:%p \n", static_cast<int>(req.dataSourceType),
             static_cast<const void*>(req.dataSourceId));
        return -1;
    }
    CMediaSessionImpl* impl = m_impl.get();
    // A session whose flow has ended no longer holds its source.
    if (!impl || !impl->m_data_info.data_src || impl->m_data_info.data_src_type != 0 ||
        !(impl->m_data_info.flags & kDataOut) || impl->m_sourceEnded) {
        SLOG(LOG_ERR, "switchMedia failed, m_impl is NULL or m_impl->m_data_info.data_src is NULL \n");
        return -1;
    }
    CMediaSessionImpl& s = *impl;
    MediaDataInfo& d = s.m_data_info;
    // The log lines below print this form of the id instead of the one from the request.
    const std::string shown = loggableSourceId(req.dataSourceId);
    // Asking for the source already in use counts as success, and nothing is created or restarted.
    if (std::strcmp(req.dataSourceId, d.data_src->getId()) == 0) {
        SLOG(LOG_INFO, "switchMedia failed, dataSourceId:[%s] is same\n", shown.c_str());
        return 0;
    }
    CDataSource* next = CDataSourceManager::instance()->createDataSource(0, req.dataSourceId);
    if (!next) {
        SLOG(LOG_ERR, "data src is null, switchInfo dataSourceId:%s \n", shown.c_str());
        return -1;
    }
    CMediaSessionImpl::DataSourceInitState state;
    int attachState = kAttachNone;
    if (s.initSwitchSource(next, req, state, attachState) < 0) {
        SLOG(LOG_ERR, "initDataSource failed, datasrc_new:%p \n", static_cast<void*>(next));
        // The old source has not been touched yet, so discarding the new one is all the clean-up
        // needed.
        s.tearDownSource(next, state, attachState);
        return -1;
    }
    // The RTCP tick reads the source on its own thread: none runs across the swap.
    // (It runs from playMedia until the flow ends, which has not happened here.)
    const bool timerRunning = s.m_rtcpTimer != nullptr;
    if (timerRunning) s.m_rtcpTimer->stopTimer();
    CDataSource* old = d.data_src;
    // Saved before m_attachState is overwritten below, because stopping the old source needs the
    // state that belongs to it.
    int oldAttachState = s.m_attachState;
    {
        // The lock covers the pointer exchange alone. Code that takes this mutex sees either the
        // old or the new source, and the slower teardown runs outside it.
        Ostrel::CGuard g(s.m_dataSrcMutex);
        d.data_src = next;
    }
    s.m_attachState = attachState;
    CMediaSessionImpl::DataSourceInitState oldState;
    // 7 is 1 + 2 + 4: the old source is treated as having passed all the setup steps. With each
    // media marked as well, the live enable, playing and direction flags decide which ones
    // tearDownSource disables.
    oldState.steps = 7;
    for (uint8_t& e : oldState.mediaEnabled) e = 1;
    s.tearDownSource(old, oldState, oldAttachState);
    // The timer is started again only if there was one before. A failure here is logged and the
    // switch goes on without it.
    if (timerRunning &&
        s.m_rtcpTimer->startTimer(kRtcpPeriodSeconds, CSessionTimer::Callback(&s, &CMediaSessionImpl::onRtcpTimer)) < 0)
        SLOG(LOG_ERR, "start rtcp timer failed\n");
    // Started after the old source has been stopped, so the two are not both started by this
    // method on the same m_streamSender.
    const int ret = next->start(d.packet_type, s.frameProc(), s.m_streamSender, s.m_cacheEnable != 0);
    SLOG(LOG_INFO, "switchMedia finish, datasrc_old:%p, datasrc_new:%p, ret:%d \n", static_cast<void*>(old),
         static_cast<void*>(next), ret);
    return ret;
}

// ---- SRTP keys ----

int CMediaSession::setSrtpKeyConfig(int mediaIndex, const SrtpKeyConfig& send, const SrtpKeyConfig& recv) {
    // The index is checked first because it selects the slot in m_srtp, whose mutex is taken next.
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) {
        SLOG(LOG_ERR, "createSrtpEncrypt failed, mediaIndex[%d] is out of range!\n", mediaIndex);
        return -1;
    }
    SrtpPair& pair = m_impl->m_srtp[mediaIndex];
    {
        Ostrel::CGuard g(pair.mutex);
        if (pair.protect || pair.unprotect) return 0;  // keys are set once per media
    }
    // Both streams are configured before either is installed: a half-set pair
    // would block a retry and send with a stream that has no keys.
    Component::TComPtr<ISrtpStream> streams[2];
    const SrtpKeyConfig* configs[2] = {&send, &recv};
    // Slot 0 is built from the send keys and becomes protect, slot 1 from the receive keys and
    // becomes unprotect. An early return drops the local pointers and leaves the pair empty, so
    // the caller may try again.
    for (int k = 0; k < 2; ++k) {
        streams[k] = Component::createComponentObject<ISrtpStream>(ISrtpStream::interfaceName(), m_impl.get());
        if (!streams[k]) {
            SLOG(LOG_ERR, "ISrtpStreamPtr invalid, mediaIndex:%d \n", mediaIndex);
            return -1;
        }
        if (streams[k]->setSrtpKeyConfig(*configs[k]) < 0) {
            SLOG(LOG_ERR, "srtp init failed! mediaIndex:%d\n", mediaIndex);
            return -1;
        }
    }
    // The lock was not held while the streams were created, so another call may have installed its
    // pair meanwhile. The second test lets the first one win; the later call returns 0 and its
    // streams are dropped.
    Ostrel::CGuard g(pair.mutex);
    if (pair.protect || pair.unprotect) return 0;
    pair.protect = std::move(streams[0]);
    pair.unprotect = std::move(streams[1]);
    return 0;
}

// Reports the keys of both directions under the pair's lock. Apart from a bad index it returns 0,
// even when no keys have been set, so the return value does not tell whether keys exist.
int CMediaSession::getSrtpKeyConfig(int mediaIndex, SrtpKeyConfig& send, SrtpKeyConfig& recv) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) {
        SLOG(LOG_ERR, "trackid invalid: %d \n", mediaIndex);
        return -1;
    }
    SrtpPair& pair = m_impl->m_srtp[mediaIndex];
    Ostrel::CGuard g(pair.mutex);
    const std::pair<const Component::TComPtr<ISrtpStream>*, SrtpKeyConfig*> records[2] = {{&pair.protect, &send},
                                                                                          {&pair.unprotect, &recv}};
    for (const auto& r : records) {
        const Component::TComPtr<ISrtpStream>& stream = *r.first;
        // Without a stream, or when the stream cannot give its keys, the record gets a random
        // ssrc. The track id is set in either case.
        if (!stream || stream->getSrtpKeyConfig(*r.second) != 0) r.second->ssrc = random_uint32();
        r.second->trackId = static_cast<uint32_t>(mediaIndex);
    }
    return 0;
}

// ---- inquiries and hand-overs ----

void CMediaSession::GetStatisticInfo(int& kind, unsigned long long* sent, unsigned long long* received) {
    CMediaSessionImpl& s = *m_impl;
    kind = static_cast<int>(s.m_data_info.data_src_type);
    // Both counters are read under one lock, so they belong to the same moment. Either pointer may
    // be null when that value is not wanted.
    Ostrel::CGuard g(s.m_mediaflowMutex);
    if (sent) *sent = s.m_mediaflow.bytesSent;
    if (received) *received = s.m_mediaflow.bytesRecv;
}

// Hands the adapter to the sink and the source, whichever of them exist, and returns 0 even if
// there is neither. A null adapter gives -1, a session without an implementation -2.
int CMediaSession::setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter) {
    if (!adapter) {
        SLOG(LOG_ERR, "media adapter NULL\n");
        return -1;
    }
    CMediaSessionImpl* impl = m_impl.get();
    if (!impl) {
        SLOG(LOG_ERR, "invalid key pointer impl(%p)", static_cast<void*>(impl));
        return -2;
    }
    if (impl->m_dataSink) impl->m_dataSink->setMediaAdapter(adapter);
    if (impl->m_data_info.data_src) impl->m_data_info.data_src->setMediaAdapter(adapter);
    return 0;
}

int CMediaSession::GetStreamSourceInfo(StreamSourceInfo& info) {
    CMediaSessionImpl* impl = m_impl.get();
    if (!impl || !impl->m_data_info.data_src) {
        SLOG(LOG_ERR, "null pointer %p \n", static_cast<void*>(impl));
        return -1;
    }
    // Any nonzero result counts as failure here and is reported to the caller as -1.
    if (impl->m_data_info.data_src->getDataSourceInfo(impl->m_data_info.packet_type, info) != 0) {
        SLOG(LOG_INFO, "get info failed\n");
        return -1;
    }
    return 0;
}

int CMediaSession::updateMedia(const TransformatParameterEx& param) {
    CMediaSessionImpl* impl = m_impl.get();
    if (!impl) {
        SLOG(LOG_ERR, "updateMedia failed! m_impl is NULL\n");
        return -1;
    }
    // The source takes precedence: when there is one, its result is returned and the sink is not
    // updated. With neither source nor sink the call fails.
    if (impl->m_data_info.data_src) return impl->m_data_info.data_src->setTransformtParameter(param);
    if (impl->m_dataSink) return impl->m_dataSink->update(param);
    return -1;
}

// Receive statistics come from the sink, so the media must be enabled, have the receive direction
// and a sink must exist. On each failure path stats is left unchanged.
int CMediaSessionImpl::getRtpStatInfo(int mediaIndex, RtpStatistics& stats) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) {
        ILOG(LOG_ERR, "getRtpStat fail, invalid mediaIndex = %d \n", mediaIndex);
        return -1;
    }
    const MediaInfo& m = m_data_info.media_info[mediaIndex];
    if (!m.enable) {
        ILOG(LOG_WARN, "the current media(trackId=%d) is disable\n", mediaIndex);
        return -1;
    }
    // An unconfigured media holds ~0u, which has all bits set and would pass the mask test, so it
    // must be ruled out first.
    if (m.data_direction == ~0u || !(m.data_direction & kDirectionReceive)) {
        ILOG(LOG_WARN, "the data of current media(trackId=%d) is out\n", mediaIndex);
        return -1;
    }
    if (!m_dataSink) {
        ILOG(LOG_ERR, "NULL pointer data_sink=%p\n", static_cast<void*>(m_dataSink));
        return -1;
    }
    RtpSummary summary;
    if (m_dataSink->getRtpStatInfo(mediaIndex, summary) < 0) {
        ILOG(LOG_ERR, "getRtpStatInfo fail\n");
        return -1;
    }
    stats.ssrc = summary.ssrc;
    stats.lost = summary.lost;
    stats.expected = summary.expected;
    stats.lost_interval = summary.lost_interval;
    stats.expected_interval = summary.expected_interval;
    stats.jitter = summary.jitter;
    stats.total_bytes = summary.total_bytes;
    stats.interval_bytes = summary.interval_bytes;
    return 0;
}

int CMediaSession::getRtpStatInfo(int mediaIndex, RtpStatistics& stats) {
    CMediaSessionImpl* impl = m_impl.get();
    if (!impl) {
        SLOG(LOG_ERR, "null pointer %p \n", static_cast<void*>(impl));
        return -1;
    }
    return impl->getRtpStatInfo(mediaIndex, stats);
}

// Passes a text inquiry to the source and returns the source's result. Both in and out must point
// to std::string objects, since the void pointers are cast without a further check.
int CMediaSessionImpl::getMediaExt(int option, const void* in, void* out, int& outLength) {
    CDataSource* src = m_data_info.data_src;
    if (!src || !in || !out) {
        ILOG(LOG_WARN, "inquiryInfo failed, datasrc=%p, input=%p, output=%p\n", static_cast<void*>(src), in, out);
        return -1;
    }
    if (option != MEDIA_EXT_INQUIRY) {
        ILOG(LOG_WARN, "Unsupported option: opt=%d\n", option);
        return -1;
    }
    MediaExtInquiry inquiry;
    inquiry.sessionId = identity();
    inquiry.text = *static_cast<const std::string*>(in);
    MediaExtInquiry answer;
    int length = static_cast<int>(sizeof(MediaExtInquiry));
    const int ret = src->getExt(2, &inquiry, &answer, length);
    if (ret < 0) {
        ILOG(LOG_WARN, "getExt failed: ret=%d\n", ret);
        return ret;
    }
    // An empty answer leaves out and outLength as the caller set them, so the caller should
    // initialise both. Otherwise outLength is the size of the std::string object, not the length
    // of its text.
    if (!answer.text.empty()) {
        *static_cast<std::string*>(out) = answer.text;
        outLength = static_cast<int>(sizeof(std::string));
    }
    return ret;
}

int CMediaSession::getMediaExt(MediaExtOpt option, const void* in, void* out, int& outLength) {
    CMediaSessionImpl* impl = m_impl.get();
    return impl ? impl->getMediaExt(static_cast<int>(option), in, out, outLength) : -1;
}

int CMediaSession::setAppDataCallback(Ostrel::TFunction2<int, int&, const CMediaFrame&> proc) {
    CMediaSessionImpl* impl = m_impl.get();
    if (!impl) return 0;
    // The callback is replaced under m_recvMutex, so code holding that mutex does not see it
    // change midway.
    Ostrel::CGuard g(impl->m_recvMutex);
    impl->m_appDataProc = proc;
    return 0;
}

// Gives the sink two callbacks, uniformPutFrame and frameproc. The flag is set only after the
// attach succeeds, and putSinkPacket passes nothing on until it is set.
int CMediaSessionImpl::attachInternalPutFrame() {
    if (!m_dataSink) return -1;
    const CDataSink::FrameProc proc(this, &CMediaSessionImpl::uniformPutFrame);
    if (m_dataSink->attach(0, proc, CDataSink::FrameProc(this, &CMediaSessionImpl::frameproc)) < 0) {
        ILOG(LOG_INFO, "attach Internal putframe failed.\n");
        return -1;
    }
    m_internalPutFrameAttached = 1;
    ILOG(LOG_INFO, "attach Internal putframe.\n");
    return 0;
}

void CMediaSessionImpl::uniformPutFrame(int mediaIndex, CMediaFrame& frame) {
    // Forwards a frame to the session's source; with no source the frame is dropped silently.
    if (m_data_info.data_src) m_data_info.data_src->putFrame(mediaIndex, frame);
}

int CMediaSession::putSinkPacket(int mediaIndex, CMediaFrame& frame) {
    CMediaSessionImpl* impl = m_impl.get();
    // Unless the session is in uniform mode, has a sink and attachInternalPutFrame has succeeded,
    // the packet is ignored and 0 is returned. A caller can therefore offer each packet without
    // asking first, but 0 does not prove that the sink took it.
    if (!impl || !impl->m_dataUniform || !impl->m_internalPutFrameAttached || !impl->m_dataSink) return 0;
    if (impl->m_dataSink->putPacket(mediaIndex, frame) < 0) {
        SLOG(LOG_ERR, "put sink packet failed, media index=%d \n", mediaIndex);
        return -1;
    }
    return 0;
}

int CMediaSession::streamControl(const Json::Value& control) {
    CMediaSessionImpl* impl = m_impl.get();
    if (!impl || !impl->m_data_info.data_src) {
        SLOG(LOG_ERR, "invalid data src\n");
        return -1;
    }
    // The control value is not examined here; the source interprets it and its result is returned
    // unchanged.
    return impl->m_data_info.data_src->streamControl(control);
}

} // namespace Corvalent
} // namespace Norvi
