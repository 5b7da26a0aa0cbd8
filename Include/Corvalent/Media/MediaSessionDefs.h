#pragma once
// Request and response records the host passes to a media session.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/StreamSource.h"
#include "Corvalent/Media/Transformat.h"
#include "Corvalent/Protocol/RangeInfo.h"
#include "Ostrel/Function.h"

namespace Norvi {
namespace Corvalent {

// Creates the host's live source for a source id.
using LiveStreamCreateProc = Ostrel::TFunction1<ILiveStreamSource*, const char*>;
// Creates the host's playback source for a source id.
using VodStreamCreateProc = Ostrel::TFunction1<IVodStreamSource*, const char*>;
// Creates a converter for (source packet type, destination packet type).
using TransformatCreateProc = Ostrel::TFunction2<ITransformat*, int, int>;

struct MediaCreateInfoRequest {
    uint32_t flags = 0;            // bit 0 data in, bit 1 data out
    uint32_t dataSourceType = 0;   // 0 live, 1 playback
    const char* dataSourceId = nullptr;
    LiveStreamCreateProc liveStreamCreateProc;
    VodStreamCreateProc vodStreamCreateProc;
    uint8_t checkFlag = 1;
    uint32_t sourceValue = 0;
    uint8_t reverseMode = 1;
    uint8_t utcSupport = 0;
    const char* sourceText = nullptr;
};

struct MediaConfigInfoRequest {
    int32_t mediaIndex = 0;        // 0..7
    uint32_t dataDirection = 0;    // bit 0 receive, bit 1 send
    uint32_t rtpChannel = 0;
    uint32_t rtcpChannel = 0;
    int32_t pkttype = -1;          // TransformatPacketType; -1 is refused
    uint32_t packetSize = 0;
    TransformatCreateProc transformatProc;         // the data source's packet procedure
    TransformatCreateProc dataSinkTransformatProc;  // creates a converter for the data sink
    TransformatParameterEx param;                   // stream description for the data sink
    uint8_t need_rtcp = 1;
    uint8_t staticFrameUtc = 0;
};

struct MediaConfigInfoResponse {
    int32_t mediaIndex = 0;
    uint32_t ssrc = 0;             // SSRC of the media's TrackInfo
};

// Play information of an NPT play request (its meaning is the host's).
struct PlayInfo {
    uint32_t kind = 0;
    std::string text;
    uint8_t valid = 0;
    uint32_t operId = 0;
};

struct MediaPlayInfoRequest {
    struct Npt {
        double start;
        double end;                // 0: open
    };
    struct Clock {
        RangeClockTime start;
        RangeClockTime end;
    };
    struct Byte {
        uint64_t start;
        uint64_t end;
    };
    struct Index {
        int32_t start;
        int32_t end;
    };
    struct Absolute {
        uint64_t start;            // milliseconds
        uint64_t end;
    };
    union Range {
        Npt npt;
        Clock clock;
        Byte byte;
        Index index;
        Absolute absolute;
    };

    MediaPlayInfoRequest() { std::memset(&range, 0, sizeof(range)); }

    int32_t mediaIndex = 0;        // 0..7, -1 all
    double speed = 1.0;
    uint32_t rangeType = 0;        // 0 npt, 1 clock, 2 byte, 4 index, 5 absolute milliseconds
    Range range;
    uint8_t iFrameOnly = 0;
    uint8_t hasSpeed = 0;
    double scale = 1.0;
    uint32_t frameFilter = 0;
    PlayInfo playInfo;
    uint8_t cross = 0;
    int32_t operid = 0;
};

struct MediaPlayInfoResponse {
    int32_t mediaIndex = 0;
    RangeInfo range;
    TrackInfo trackInfo[kMaxMediaCount];  // second word: the media index, -1 for a media not taking part
    uint8_t clockRangeForLive = 0;        // set by the host: a clock range on live npt plays
};

struct MediaStopInfoRequest {
    int32_t mediaIndex = -1;       // 0..7, -1 all
};

struct MediaSwitchInfoRequest {
    uint32_t dataSourceType = 0;   // only 0 (live) is accepted
    const char* dataSourceId = nullptr;
    LiveStreamCreateProc liveStreamCreateProc;
    TransformatCreateProc transformatProc;
};

// Filled by the data source: its error text and the object that serves the stream.
struct StreamSourceInfo {
    std::string text;
    void* source = nullptr;
};

// Names of CMediaSession::setOption. The value's type and length are given
// beside each; a value shorter than its type is refused.
enum MediaSessionConfigSet {
    MEDIA_SESSION_OPTIMIZING_FOR_SUM_VERIFY = 0,   // u32
    MEDIA_SESSION_MEDIAFLOW_ENABLE = 1,            // u8
    MEDIA_SESSION_FRAMESTATE_CONFIG = 2,           // IFrameState::FrameStateConfig
    MEDIA_SESSION_TIMEZONE = 3,                    // i32 index 0..39
    MEDIA_SESSION_RTP_NONSTANDARD = 4,             // u8, 1
    MEDIA_SESSION_RTP_SYNCPTS = 5,                 // u32, 4
    MEDIA_SESSION_CACHE_ENABLE = 6,                // u8, 1
    MEDIA_SESSION_RTP_EXTRA_NTP = 7,               // u8
    MEDIA_SESSION_RTP_PACKET_OPTIMIZING = 8,       // u32
    MEDIA_SESSION_RECV_INFO = 9,                   // MediaSessionRecvInfo
    MEDIA_SESSION_SEND_TRACK_EVENT = 10,           // u32 mask, bit i media i
    MEIDA_SESSION_FRAME_INIT_UTC = 11,             // u64, 8
    MEDIA_SESSION_RECV_FRAMERATE_STAT = 12,        // u8, 1
    MEIDA_SESSION_RTPPTS_INIT_PROC = 13,           // RtpPtsInitProc, sizeof(RtpPtsInitProc)
    MEIDA_SESSION_RTMP_ABSOLUTE_TIME = 14,         // u8, 1
    MEDIA_SESSION_SRTP = 15,                       // u8, 1
    MEIDA_SESSION_TIME_INFO = 16,                  // MediaSessionTimeInfo, 24
    MEDIA_SESSION_RECVPOLICY = 17,                 // u8, 1
    MEDIA_SESSION_DISABLE_IFRAME_FIRST = 18,       // u8, 1
    MEDIA_SESSION_RTP_STAT_ENABLE = 19,            // u8, 1
    MEDIA_SESSION_DATA_UNIFORM_ENABLE = 20,        // u8, 1
    MEDIA_SESSION_SENDER_SSRC = 21,                // i32[8], 32; -1 keeps the media's own
    MEDIA_SESSION_NACK_ENABLE = 22,                // u8, 1
    MEDIA_SESSION_REQUEST_IFRAME_ENABLE = 23,      // u8, 1
    MEDIA_SESSION_SET_UTC_BY_PTS = 24,             // u8, 1
    MEDIA_SESSION_TRANSFORMAT_EXTFRAME_TYPE = 25,  // u32, 4
    MEDIA_SESSION_FLOW_STRATEGY = 26,              // MediaSessionFlowStrategy, 16
    MEDIA_SESSION_FRAME_CACHE_TYPE = 27,           // u32, 4
    MEDIA_SESSION_STREAM_CB_ENABLE = 28,           // u8[8], 8
    // 29 is not a name.
    MEDIA_SESSION_RTP_STAT_EX = 30,                // u8, 1; needs the data sink
    MEDIA_SESSION_RTP_DFILP = 31,                  // u8, 1
    MEDIA_SESSION_NACKSENDER = 32,                 // NackSenderConfig, 48
    MEDIA_SESSION_SUP_RAW_TRANS = 33,              // u8, 1
    MEDIA_SESSION_SRC_PACK_TYPE = 34,              // u8, 1
    MEDIA_SESSION_REVERSE = 35,                    // u8, 1
    MEDIA_SESSION_RTP_EXTRA_OPERID = 36,           // u8, 1
    MEDIA_SESSION_RTP_PTS_RATIO = 37,              // f64, 8
    MEDIA_SESSION_RTMP_USE_ENHANCED = 38,          // u8, 1
};

// Names of CMediaSession::getOption.
enum MediaSessionGetOptionSet {
    MEDIA_SESSION_LAST_FRMEA_SEND_TIME = 0,  // u64 milliseconds, 8
    MEDIA_SESSION_LAST_FRMEA_RECV_TIME = 1,  // u64 milliseconds, 8
    MEDIA_SESSION_LAST_FRMEA_CALC_INFO = 2,  // FrameCalcReportEx, 288
};

// Value of MEDIA_SESSION_RECV_INFO. Bits once set stay set.
struct MediaSessionRecvInfo {
    uint32_t mask = 0;            // bit 0 receive first-frame notices, bit 1 frame-loss watch
    uint32_t lossThreshold = 0;   // ms, with bit 1
    uint32_t trackEventMask = 0;  // bit i: media i, with bit 0
    int32_t calcInterval = 0;     // ms window of frame arrival statistics; 0 or less: none
};
static_assert(sizeof(MediaSessionRecvInfo) == 16, "MediaSessionRecvInfo is 16 bytes");

// Value of MEIDA_SESSION_TIME_INFO; only kind 1 is read.
struct MediaSessionTimeInfo {
    uint32_t kind = 0;
    uint32_t reserved0 = 0;
    const RemoteTimeInfo* info = nullptr;  // copied whole at the call
    uint64_t reserved1 = 0;
};
static_assert(sizeof(MediaSessionTimeInfo) == 24 && offsetof(MediaSessionTimeInfo, info) == 8,
              "MediaSessionTimeInfo layout");

// Value of MEDIA_SESSION_FLOW_STRATEGY.
struct MediaSessionFlowStrategy {
    uint32_t strategy = 0;               // 0 count bytes, 1 count key frames
    uint32_t reserved = 0;
    const uint64_t* calcunit = nullptr;  // threshold: bytes or key frames; read at the call
};
static_assert(sizeof(MediaSessionFlowStrategy) == 16 && offsetof(MediaSessionFlowStrategy, calcunit) == 8,
              "MediaSessionFlowStrategy layout");

// Value of MEDIA_SESSION_NACKSENDER: only enable, capability and flag are read.
struct NackSenderConfig {
    uint8_t enable = 0;
    uint32_t capability = 100;  // packets the loss list holds
    uint8_t flag = 0;           // handed to the NACK sender's creation
    uint8_t reserved[39] = {};
};
static_assert(sizeof(NackSenderConfig) == 48 && offsetof(NackSenderConfig, capability) == 4 &&
                  offsetof(NackSenderConfig, flag) == 8,
              "NackSenderConfig layout");

// Inquiries of CMediaSession::getMediaExt.
enum MediaExtOpt {
    MEDIA_EXT_INQUIRY = 0,  // in: std::string; out: std::string
};

// The records the data source's getExt gets for an inquiry (kind 2), by
// pointer: the question, and the answer it may fill. The host answers later
// with event 30 addressed to sessionId.
struct MediaExtInquiry {
    uint64_t sessionId = 0;
    std::string text;
};

// Reception statistics of one received media.
struct RtpStatistics {
    uint32_t ssrc = 0;
    uint32_t lost = 0;
    uint32_t expected = 0;
    uint32_t lost_interval = 0;
    uint32_t expected_interval = 0;
    uint32_t jitter = 0;
    uint64_t total_bytes = 0;
    uint32_t interval_bytes = 0;
};

} // namespace Corvalent
} // namespace Norvi
