// The host's options of a media session: setOption stores each value where
// the operation that uses it reads it; a few act at once on the data sink, the
// transport channel or the frame-state component. getOption reads three
// run-time values.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/MediaSessionImpl.h"

namespace Norvi {
namespace Corvalent {

// Takes option values from the host and puts them into the session's record, and reads a few
// figures back. setOption checks number and length against kRules, lets kFlagOptions serve the
// options that are one plain byte, and leaves the others to its switch. What is meant for the data
// sink is passed on at once if the sink exists; several of these values are also kept in the
// record. Both calls return 0 for an accepted request and -1 for a refused one.
#define SLOG(level, fmt, ...) CV_SESSION_LOG(level, "[%p], " fmt, static_cast<void*>(this), ##__VA_ARGS__)

namespace {

// Sizes kRules and bounds the number check in setOption. The rules are found by position, so a row
// must stand exactly at its option's number; number 29 is a hole and keeps an empty row to hold
// the later ones in place.
constexpr int kLastOption = MEDIA_SESSION_RTMP_USE_ENHANCED;
constexpr uint32_t kFrameQueueCapacity = 300;
// Zones run from 0 to 39.
constexpr int kTimeZones = 40;

// How an option's length is checked: the value type's size at least, or exactly.
enum LengthRule { kAtLeast, kExact };

// With size 4, kAtLeast accepts a length of 8 and the first 4 bytes are used, while kExact refuses
// it.
struct OptionRule {
    const char* name;   // null: not an option
    int size;           // bytes of the value type
    LengthRule rule;
    bool logRefusal;    // a refused length is logged with the name
};

// By option number. Options 0..3 and 7..10 once took any length; a value
// shorter than its type is refused like every other.
const OptionRule kRules[kLastOption + 1] = {
    {"MEDIA_SESSION_OPTIMIZING_FOR_SUM_VERIFY", 4, kAtLeast, true},
    {"MEDIA_SESSION_MEDIAFLOW_ENABLE", 1, kAtLeast, true},
    {"MEDIA_SESSION_FRAMESTATE_CONFIG", static_cast<int>(sizeof(IFrameState::FrameStateConfig)), kAtLeast, true},
    {"MEDIA_SESSION_TIMEZONE", 4, kAtLeast, true},
    {"MEDIA_SESSION_RTP_NONSTANDARD", 1, kExact, true},
    {"MEDIA_SESSION_RTP_SYNCPTS", 4, kExact, true},
    {"MEDIA_SESSION_CACHE_ENABLE", 1, kExact, true},
    {"MEDIA_SESSION_RTP_EXTRA_NTP", 1, kAtLeast, true},
    {"MEDIA_SESSION_RTP_PACKET_OPTIMIZING", 4, kAtLeast, true},
    {"MEDIA_SESSION_RECV_INFO", static_cast<int>(sizeof(MediaSessionRecvInfo)), kAtLeast, true},
    {"MEDIA_SESSION_SEND_TRACK_EVENT", 4, kAtLeast, true},
    {"MEIDA_SESSION_FRAME_INIT_UTC", 8, kExact, true},
    {"MEDIA_SESSION_RECV_FRAMERATE_STAT", 1, kExact, true},
    {"MEIDA_SESSION_RTPPTS_INIT_PROC", static_cast<int>(sizeof(RtpPtsInitProc)), kExact, true},
    {"MEIDA_SESSION_RTMP_ABSOLUTE_TIME", 1, kExact, true},
    {"MEDIA_SESSION_SRTP", 1, kExact, true},
    {"MEIDA_SESSION_TIME_INFO", static_cast<int>(sizeof(MediaSessionTimeInfo)), kExact, true},
    {"MEDIA_SESSION_RECVPOLICY", 1, kExact, true},
    {"MEDIA_SESSION_DISABLE_IFRAME_FIRST", 1, kExact, false},
    {"MEDIA_SESSION_RTP_STAT_ENABLE", 1, kExact, true},
    {"MEDIA_SESSION_DATA_UNIFORM_ENABLE", 1, kExact, true},
    {"MEDIA_SESSION_SENDER_SSRC", static_cast<int>(sizeof(int32_t) * kMaxMediaCount), kExact, true},
    {"MEDIA_SESSION_NACK_ENABLE", 1, kExact, true},
    {"MEDIA_SESSION_REQUEST_IFRAME_ENABLE", 1, kExact, true},
    {"MEDIA_SESSION_SET_UTC_BY_PTS", 1, kExact, true},
    {"MEDIA_SESSION_TRANSFORMAT_EXTFRAME_TYPE", 4, kExact, true},
    {"MEDIA_SESSION_FLOW_STRATEGY", static_cast<int>(sizeof(MediaSessionFlowStrategy)), kExact, true},
    {"MEDIA_SESSION_FRAME_CACHE_TYPE", 4, kExact, true},
    {"MEDIA_SESSION_STREAM_CB_ENABLE", kMaxMediaCount, kExact, true},
    {nullptr, 0, kExact, false},
    {"MEDIA_SESSION_RTP_STAT_EX parameter", 1, kExact, true},
    {"MEDIA_SESSION_RTP_DFILP", 1, kExact, true},
    {"MEDIA_SESSION_NACKSENDER", static_cast<int>(sizeof(NackSenderConfig)), kExact, true},
    {"MEDIA_SESSION_SUP_RAW_TRANS", 1, kExact, true},
    {"MEDIA_SESSION_SRC_PACK_TYPE", 1, kExact, true},
    {"MEDIA_SESSION_REVERSE", 1, kExact, true},
    {"MEDIA_SESSION_RTP_EXTRA_OPERID", 1, kExact, true},
    {"MEDIA_SESSION_RTP_PTS_RATIO", 8, kExact, true},
    {"MEDIA_SESSION_RTMP_USE_ENHANCED", 1, kExact, true},
};
// The length rule for this option comes from sizeof, so a type of another size would refuse hosts
// that pass 32 bytes; the build stops instead.
static_assert(sizeof(RtpPtsInitProc) == 32, "the host passes the procedure as a 32-byte object");

// Options that store one byte in one member, and the line each one logs.
struct FlagOption {
    MediaSessionConfigSet option;
    // A member pointer lets one assignment serve every row. It fits plain uint8_t members only,
    // not the atomic ones.
    uint8_t CMediaSessionImpl::*field;
    const char* log;  // printf format taking the byte; null: not logged
};

// Searched by option, so the order is free. An option listed here never reaches the switch in
// setOption, and its row in kRules must have size 1.
const FlagOption kFlagOptions[] = {
    {MEDIA_SESSION_RTP_NONSTANDARD, &CMediaSessionImpl::m_rtpNonstandard, nullptr},
    {MEDIA_SESSION_CACHE_ENABLE, &CMediaSessionImpl::m_cacheEnable, nullptr},
    {MEDIA_SESSION_RTP_EXTRA_NTP, &CMediaSessionImpl::m_rtpExtraNtp, nullptr},
    {MEIDA_SESSION_RTMP_ABSOLUTE_TIME, &CMediaSessionImpl::m_absoluteTime, nullptr},
    {MEDIA_SESSION_SRTP, &CMediaSessionImpl::m_srtpEnable, nullptr},
    {MEDIA_SESSION_DISABLE_IFRAME_FIRST, &CMediaSessionImpl::m_firstIFrameSent, "disable iframe first: %d\n"},
    {MEDIA_SESSION_DATA_UNIFORM_ENABLE, &CMediaSessionImpl::m_dataUniform, "set data src and data sink uniform[%d] \n"},
    {MEDIA_SESSION_NACK_ENABLE, &CMediaSessionImpl::m_nackEnable, "set rtcp-nack enable[%d] \n"},
    {MEDIA_SESSION_REQUEST_IFRAME_ENABLE, &CMediaSessionImpl::m_requestIFrameEnable, "set request i frame enable[%d] \n"},
    {MEDIA_SESSION_SET_UTC_BY_PTS, &CMediaSessionImpl::m_setUtcByPts, "setUtcByPts enable[%d] \n"},
    {MEDIA_SESSION_RTP_DFILP, &CMediaSessionImpl::m_dfilp, "set rtp lost packet drop frame enable[%d] \n"},
    {MEDIA_SESSION_SUP_RAW_TRANS, &CMediaSessionImpl::m_supRawTrans, "set sup MEDIA_SESSION_SUP_RAW_TRANS[%d] \n"},
    {MEDIA_SESSION_SRC_PACK_TYPE, &CMediaSessionImpl::m_srcPackType, "set MEDIA_SESSION_SRC_PACK_TYPE[%d] \n"},
    {MEDIA_SESSION_REVERSE, &CMediaSessionImpl::m_reverse, "set MEDIA_SESSION_REVERSE [%d]\n"},
    {MEDIA_SESSION_RTP_EXTRA_OPERID, &CMediaSessionImpl::m_rtpExtraOperId, "set rtp extra frame operId enable[%d] \n"},
    {MEDIA_SESSION_RTMP_USE_ENHANCED, &CMediaSessionImpl::m_useEnhancedRtmp, "set use enhanced rtmp[%d] \n"},
};

// Null means the option needs a case of its own in the switch.
const FlagOption* flagOption(MediaSessionConfigSet name) {
    for (const FlagOption& f : kFlagOptions)
        if (f.option == name) return &f;
    return nullptr;
}

// Copies instead of casting the pointer, as the host's buffer need not be aligned for T. T must be
// trivially copyable, and the length rule has to guarantee sizeof(T) readable bytes beforehand.
template <class T>
T valueOf(const void* value) {
    T v;
    std::memcpy(&v, value, sizeof(T));
    return v;
}

}  // namespace

int CMediaSession::setOption(MediaSessionConfigSet name, void* value, int length) {
    const int n = static_cast<int>(name);
    // The range is tested before kRules is indexed. There is no rule to take a name from yet, so
    // this refusal is not logged.
    if (!value || length < 1 || n < 0 || n > kLastOption || !kRules[n].name) return -1;
    const OptionRule& rule = kRules[n];
    CMediaSessionImpl* impl = m_impl.get();
    const bool lengthOk = rule.rule == kExact ? length == rule.size : length >= rule.size;
    if (!impl || !lengthOk) {
        if (rule.logRefusal)
            SLOG(LOG_ERR, "invalid %s len:%d,m_impl:%p \n", rule.name, length, static_cast<void*>(impl));
        return -1;
    }
    CMediaSessionImpl& s = *impl;
    // Null until createMedia has made a sink. Options that find none keep their value in the
    // record if it has a field for them, and otherwise have no effect.
    CDataSink* sink = s.m_dataSink;
    // Readable for every option, since the length is at least 1; the wider options ignore it.
    const uint8_t u8 = *static_cast<const uint8_t*>(value);
    const uint8_t one = 1;
    if (const FlagOption* flag = flagOption(name)) {
        // The byte is stored as given, not reduced to 0 or 1.
        s.*(flag->field) = u8;
        if (flag->log) {
            char line[128];
            // The table's text is the format here, and the finished line is then logged through
            // "%s", so it is not read as a format a second time.
            std::snprintf(line, sizeof(line), flag->log, u8);
            SLOG(LOG_INFO, "%s", line);
        }
        return 0;
    }
    switch (name) {
        case MEDIA_SESSION_OPTIMIZING_FOR_SUM_VERIFY:
            s.m_sinkConfig0 = valueOf<uint32_t>(value);
            return 0;
        case MEDIA_SESSION_MEDIAFLOW_ENABLE:
            s.m_mediaflow.enable = u8;
            return 0;
        case MEDIA_SESSION_FRAMESTATE_CONFIG:
            // Without a frame-state component the configuration is dropped and the call still
            // succeeds.
            if (s.m_frameState) s.m_frameState->setConfig(valueOf<IFrameState::FrameStateConfig>(value));
            return 0;
        case MEDIA_SESSION_TIMEZONE: {
            // Read as signed so that a negative zone is caught: -1 and 40 are refused and leave
            // the old zone, 39 is taken.
            const int32_t zone = valueOf<int32_t>(value);
            if (zone < 0 || zone >= kTimeZones) {
                SLOG(LOG_ERR, " invalid parameter timezone:%d,m_impl:%p \n", zone, static_cast<void*>(impl));
                return -1;
            }
            s.m_timeZone = static_cast<uint32_t>(zone);
            return 0;
        }
        case MEDIA_SESSION_RTP_SYNCPTS:
            s.m_syncPts = valueOf<uint32_t>(value);
            return 0;
        case MEDIA_SESSION_RTP_PACKET_OPTIMIZING: {
            uint32_t v = valueOf<uint32_t>(value);
            // sizeRecvMemory acts on the value 1 only.
            s.m_dynMem.rtpPacketOptimizing = v;
            {
                // The send road uses the channel under the same mutex.
                Ostrel::CGuard g(s.m_mutex);
                if (auto* interleave = dynamic_cast<CTransportChannelInterleave*>(s.m_transport))
                    interleave->setOption("TransportRtpPacketOptimizing", &v, 4);
            }
            // Called after the mutex is released. The hook is only ever switched on here; a later
            // 0 leaves it on.
            if (sink && v == 1) sink->setConfig(CDataSink::config_FrameHook, &one, 1);
            return 0;
        }
        case MEDIA_SESSION_RECV_INFO: {
            const MediaSessionRecvInfo info = valueOf<MediaSessionRecvInfo>(value);
            // First-frame notices and the loss watch both depend on frames the sink hands to the
            // analysis, so either bit asks for the hook.
            if (sink && (info.mask & 3)) sink->setConfig(CDataSink::config_FrameHook, &one, 1);
            if (info.mask & 1) {
                // Bits are added and not cleared: mask 1 in one call and mask 2 in the next leave
                // 3.
                s.m_recvInfoMask |= 1;
                s.m_recvTrackEventMask = info.trackEventMask;
                // A track mask of 0x21 arms media 0 and 5 and disarms the rest. Repeating the call
                // arms them again for one more notice each.
                for (int i = 0; i < kMaxMediaCount; ++i) s.m_recvTrackEvent[i] = (info.trackEventMask >> i) & 1;
            }
            if (info.mask & 2) {
                s.m_recvInfoMask |= 2;
                s.m_lossThreshold = info.lossThreshold;
            }
            // The sign is tested before the cast, which would turn a negative interval into a huge
            // window. If the statistics cannot be made, the settings above stay in force, hence
            // the 0 below.
            if (info.calcInterval > 0 && s.enableFrameCalc(static_cast<uint32_t>(info.calcInterval)) < 0) {
                SLOG(LOG_WARN, "frame calc enable, buf malloc resource failed.\n");
                return 0;
            }
            SLOG(LOG_DEBUG, "recvInfomask:%#x, trackEventmask:%#x \n", s.m_recvInfoMask, s.m_recvTrackEventMask);
            return 0;
        }
        case MEDIA_SESSION_SEND_TRACK_EVENT: {
            const uint32_t mask = valueOf<uint32_t>(value);
            s.m_sendTrackEvent.mask = mask;
            // The flags are rewritten for every media, so a mask of 0 disarms them all, and the
            // same mask sent again allows another notice.
            for (int i = 0; i < kMaxMediaCount; ++i) s.m_sendTrackEventArmed[i] = (mask >> i) & 1;
            SLOG(LOG_DEBUG, "trackEventmask:%#x \n", mask);
            return 0;
        }
        case MEIDA_SESSION_FRAME_INIT_UTC:
            s.m_frameInitUtc = valueOf<uint64_t>(value);
            // A value of 0 is kept in the record but not sent, so an existing sink goes on with
            // what it had.
            if (sink && s.m_frameInitUtc) sink->setConfig(CDataSink::config_InitFrameUtc, &s.m_frameInitUtc, 8);
            return 0;
        case MEDIA_SESSION_RECV_FRAMERATE_STAT:
            // The record keeps no copy, so this counts only when the sink already exists.
            if (sink) sink->setConfig(CDataSink::config_RecvFrameRateStat, &u8, 1);
            return 0;
        // The value must point to a live, properly aligned RtpPtsInitProc, because it is assigned
        // from and not read as raw bytes.
        case MEIDA_SESSION_RTPPTS_INIT_PROC:
            // A callable is copied as an object, never as bytes.
            s.m_rtpPtsInitProc = *static_cast<const RtpPtsInitProc*>(value);
            return 0;
        case MEIDA_SESSION_TIME_INFO: {
            const MediaSessionTimeInfo info = valueOf<MediaSessionTimeInfo>(value);
            // Another kind, or a null pointer inside the structure, is accepted and changes
            // nothing.
            if (info.kind != 1 || !info.info) return 0;
            // The length rule covers the outer structure only; the host must keep a whole
            // RemoteTimeInfo readable behind the inner pointer for the length of the call.
            std::memcpy(&s.m_remoteTimeInfo, info.info, sizeof(RemoteTimeInfo));
            if (sink && s.m_remoteTimeInfo.valid)
                sink->setConfig(CDataSink::config_RemoteTimeInfo, &s.m_remoteTimeInfo,
                                static_cast<int>(sizeof(RemoteTimeInfo)));
            return 0;
        }
        case MEDIA_SESSION_RECVPOLICY:
            s.m_recvPolicy = u8;
            // A nonzero policy also starts a buffer update at once: sizeRecvMemory then works on
            // the next video frame without waiting for a larger key frame.
            s.m_recvBufUpdate = u8;
            return 0;
        case MEDIA_SESSION_RTP_STAT_ENABLE:
            s.m_data_info.rtp_stat_enable = u8;
            return 0;
        case MEDIA_SESSION_SENDER_SSRC:
            // The exact length rule makes the copy fit; the SSRCs of all media are replaced
            // together.
            std::memcpy(s.m_senderSsrc, value, sizeof(s.m_senderSsrc));
            return 0;
        case MEDIA_SESSION_TRANSFORMAT_EXTFRAME_TYPE:
            s.m_extFrameType = valueOf<uint32_t>(value);
            SLOG(LOG_INFO, "set transformat extra frame type[%d] \n", static_cast<int>(s.m_extFrameType));
            return 0;
        case MEDIA_SESSION_FLOW_STRATEGY: {
            const MediaSessionFlowStrategy f = valueOf<MediaSessionFlowStrategy>(value);
            // The roads count under the same mutex.
            Ostrel::CGuard g(s.m_mediaflowMutex);
            // The unit arrives by pointer and is read during the call. Strategy 1 with a unit of
            // 50 asks for a notice at every 50th key frame; the same unit under strategy 0 counts
            // bytes.
            if (f.strategy <= 1 && f.calcunit) {
                s.m_mediaflow.strategy = f.strategy;
                s.m_mediaflow.calcunit = *f.calcunit;
                SLOG(LOG_INFO, "m_mediaflow.strategy %d, m_mediaflow.calcunit %" PRIu64 " \n",
                     static_cast<int>(s.m_mediaflow.strategy), s.m_mediaflow.calcunit);
            } else {
                // The caller is not told by the result: the strategy falls back to bytes, the unit
                // stays as last set, and the call returns 0.
                s.m_mediaflow.strategy = 0;
                SLOG(LOG_WARN, "invalid strategyType :%d or parameter, will use default strategy \n",
                     static_cast<int>(f.strategy));
            }
            return 0;
        }
        case MEDIA_SESSION_FRAME_CACHE_TYPE:
            s.m_frameCacheType = valueOf<uint32_t>(value);
            // The queue is made once. A later value with bit 0 clear changes the stored type but
            // leaves the queue and its frames in place.
            if ((s.m_frameCacheType & 1) && !s.m_frameQueue) {
                s.m_frameQueue.reset(new (std::nothrow) CFrameQueue(kFrameQueueCapacity));
                if (!s.m_frameQueue) SLOG(LOG_ERR, "new CFrameQueue failed \n");
            }
            return 0;
        case MEDIA_SESSION_STREAM_CB_ENABLE:
            // One byte for each media, in index order.
            std::memcpy(s.m_streamCbEnable, value, sizeof(s.m_streamCbEnable));
            return 0;
        case MEDIA_SESSION_RTP_STAT_EX:
            // Unlike the other sink options, this one fails without a sink, as the record has no
            // place to keep the value.
            if (!sink) return -1;
            SLOG(LOG_INFO, "set rtpstat to:%d \n", u8);
            // The sink refuses before its first configMedia: that is no success.
            return sink->setConfig(CDataSink::config_StatRtpEnable, &u8, 1) < 0 ? -1 : 0;
        case MEDIA_SESSION_NACKSENDER: {
            const NackSenderConfig c = valueOf<NackSenderConfig>(value);
            // Just these three members are taken over; anything else in the stored configuration
            // keeps its value.
            s.m_nackSenderConfig.enable = c.enable;
            s.m_nackSenderConfig.capability = c.capability;
            s.m_nackSenderConfig.flag = c.flag;
            SLOG(LOG_INFO, "set nacksender config enable[%d] caps[%d] \n", c.enable, static_cast<int>(c.capability));
            return 0;
        }
        case MEDIA_SESSION_RTP_PTS_RATIO: {
            const double ratio = valueOf<double>(value);
            if (sink) sink->setConfig(CDataSink::config_RtpPtsRatio, &ratio, 8);
            SLOG(LOG_INFO, "set MEDIA_SESSION_RTP_PTS_RATIO[%lf] \n", ratio);
            return 0;
        }
        default:  // the byte options above, or refused by the rules
            break;
    }
    return -1;
}

// Each value has to be asked for with its exact size, and is copied bytewise because the host's
// buffer may be unaligned.
int CMediaSession::getOption(MediaSessionGetOptionSet name, void* value, int length) {
    CMediaSessionImpl* impl = m_impl.get();
    if (!value || length < 1 || !impl) {
        SLOG(LOG_ERR, "invalid name:%d, value:%p, len:%d, m_impl:%p\n", static_cast<int>(name), value, length,
             static_cast<void*>(impl));
        return -1;
    }
    switch (name) {
        case MEDIA_SESSION_LAST_FRMEA_SEND_TIME:
        case MEDIA_SESSION_LAST_FRMEA_RECV_TIME: {
            const bool send = name == MEDIA_SESSION_LAST_FRMEA_SEND_TIME;
            if (length != 8) {
                SLOG(LOG_ERR, "invalid %s len:%d\n",
                     send ? "MEDIA_SESSION_LAST_FRMEA_SEND_TIME" : "MEDIA_SESSION_LAST_FRMEA_RECV_TIME", length);
                return -1;
            }
            // The send and receive roads store these times without a lock, so they are read as
            // atomics. The result is in milliseconds, and 0 until a first frame has been stamped.
            const uint64_t ms = send ? impl->m_lastSendTime.load() : impl->m_lastRecvTime.load();
            std::memcpy(value, &ms, 8);
            return 0;
        }
        case MEDIA_SESSION_LAST_FRMEA_CALC_INFO: {
            if (length != static_cast<int>(sizeof(FrameCalcReportEx))) {
                SLOG(LOG_ERR, "invalid MEDIA_SESSION_LAST_FRMEA_CALC_INFO len:%d\n", length);
                return -1;
            }
            // Without frame statistics nothing is written.
            FrameCalcReportEx report;
            // The call returns 0 even when nothing was written, so a host that has to tell the
            // cases apart should preset its buffer. Each successful read restarts the counters, so
            // two readers would split the figures between them.
            if (impl->getFrameCalcReport(report) == 0) std::memcpy(value, &report, sizeof(report));
            return 0;
        }
    }
    return -1;
}

} // namespace Corvalent
} // namespace Norvi
