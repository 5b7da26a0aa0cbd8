#pragma once
// Request and response records the host passes to a media session.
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
