#pragma once
// Records that travel between sessions, data sources, converters and the host,
// and the small host-side interfaces around them (media adapter, event observer).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Corvalent/Export.h"
#include "Corvalent/Util/MediaFrame.h"

namespace Norvi {
namespace Corvalent {

// Number of media (tracks) a session, data sink or converter serves.
inline constexpr int kMaxMediaCount = 8;

// Per-track record handed out by ITransformat::getTrackInfo and listed in the
// play response; its layout is part of the exported interface.
struct TrackInfo {
    uint32_t channel = 0;          // interleave channel of the track's RTP stream
    int32_t trackId = 0;           // media index once bound, -1 while unbound
    uint32_t rtpTime = 0;          // RTP time stamp of the first packet
    double frameUtc = 0.0;         // wall-clock seconds of the last frame put in
    uint32_t octetCount = 0;       // bytes handed out so far
    uint32_t packetCount = 0;      // packets handed out so far
    uint32_t ssrc = 0;
    uint32_t lost_interval = 0;    // receive side: lost since the previous report
    uint32_t lost = 0;             // receive side: lost since the start
    uint16_t seq = 0;              // first sequence number (receive side: low 16 bits of the highest)
    uint32_t reserved = 0;
    uint32_t jitter = 0;           // receive side: interarrival jitter, RTP units
    uint32_t expected_interval = 0;  // receive side: expected since the previous report
};
static_assert(sizeof(TrackInfo) == 64, "TrackInfo is 64 bytes");
static_assert(offsetof(TrackInfo, trackId) == 4 && offsetof(TrackInfo, frameUtc) == 16 &&
                  offsetof(TrackInfo, ssrc) == 32 && offsetof(TrackInfo, seq) == 44 &&
                  offsetof(TrackInfo, reserved) == 48 && offsetof(TrackInfo, expected_interval) == 56,
              "TrackInfo layout");

// The stream description that source events carry to sessions and converters.
struct CORVALENT_API TransformatParameterEx {
    TransformatParameterEx();
    // sdpText may be null (empty SDP); every call inside the library passes (nullptr, 0).
    explicit TransformatParameterEx(const char* sdpText, int arg1 = 0);
    TransformatParameterEx(const TransformatParameterEx&) = default;
    TransformatParameterEx& operator=(const TransformatParameterEx&) = default;
    ~TransformatParameterEx() = default;

    int32_t kind = 0;               // kind of description as the source reported it
    std::string sdp;                // the SDP text
    int32_t eventArg1 = 0;
    int32_t eventArg2 = 0;
    uint64_t eventArg3 = 0;
    uint64_t sessionId = ~0ULL;     // the session an event is addressed to; all ones: every session
    uint8_t realSdp = 1;            // cleared when the SDP text contains "realsdp:false"
    uint32_t extParam[2] = {0, 0};  // the first non-zero: read by the private-frame converter
    uint8_t psOption = 0;           // PS-over-RTP set-up of the private-frame converter
    uint64_t psValue = 0;
    uint8_t update = 0;             // a converter holding a description applies a new one only when set
};

// The record a host source passes with each event; read only during the call.
struct StreamEventInfo {
    int32_t kind = 0;
    char sdp[5120] = {};            // zero-terminated within the array
    int32_t eventArg1 = 0;
    int32_t eventArg2 = 0;
    uint64_t eventArg3 = 0;
    uint64_t sessionId = 0;
};
static_assert(offsetof(StreamEventInfo, sdp) == 4 && offsetof(StreamEventInfo, eventArg1) == 5124 &&
                  offsetof(StreamEventInfo, eventArg3) == 5136 && offsetof(StreamEventInfo, sessionId) == 5144 &&
                  sizeof(StreamEventInfo) == 5152,
              "StreamEventInfo layout");

// The record given to IMediaEventObserver::onOtherEvent; it and its data live only for the call.
struct EventParameter {
    EventParameter() = default;
    EventParameter(int t, int index, const void* d, int len) : type(t), mediaIndex(index), data(d), length(len) {}

    int type = 0;
    int mediaIndex = 0;
    const void* data = nullptr;     // a text or a record, by type
    int length = 0;                 // bytes of data
};

// One daylight-saving rule of RemoteTimeInfo: twelve 32-bit words, of which
// the named ones are read.
struct RemoteTimeRule {
    int32_t word0 = 0;
    int32_t month = 0;              // 1..12
    int32_t day = 0;                // day of the month (week 0)
    int32_t weekday = 0;            // 0 Sunday .. 6
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t word6 = 0;
    int32_t word7 = 0;
    int32_t word8 = 0;
    int32_t week = 0;               // 0: fixed day; 1..: n-th weekday; below 1 otherwise: last weekday
    int32_t word10 = 0;
    int32_t word11 = 0;
};
static_assert(sizeof(RemoteTimeRule) == 48, "RemoteTimeRule is 48 bytes");

// Remote time information, set on the session and handed whole to the data
// sink and the converters (option "remoteTimeInfo").
struct RemoteTimeInfo {
    int32_t timeZoneIndex = 0;      // 0..39
    uint8_t valid = 0;              // non-zero: stamp decoded frames with the remote local time
    uint8_t dstEnable = 0;          // non-zero: add an hour while daylight-saving time is in effect
    RemoteTimeRule dstStart;
    RemoteTimeRule dstEnd;
};
static_assert(sizeof(RemoteTimeInfo) == 104, "RemoteTimeInfo is 104 bytes");
static_assert(offsetof(RemoteTimeInfo, valid) == 4 && offsetof(RemoteTimeInfo, dstEnable) == 5 &&
                  offsetof(RemoteTimeInfo, dstStart) == 8 && offsetof(RemoteTimeInfo, dstEnd) == 56,
              "RemoteTimeInfo layout");

// Parameter base of the media adapter.
class CORVALENT_API IMediaAdapterParameter {
public:
    virtual ~IMediaAdapterParameter();
};

// Optional frame adapter (encryption on the way out, decryption on the way in),
// implemented by the host.
class CORVALENT_API IMediaAdapter {
public:
    virtual ~IMediaAdapter();
    virtual int setParameter(const IMediaAdapterParameter& param);
    // 1: output frames ready; -1: failure; anything else: nothing to send now.
    virtual int putFrame(int mediaIndex, const CMediaFrame& frame) = 0;
    // Fills the next output frame; -1 when none is left.
    virtual int getFrame(int mediaIndex, CMediaFrame& frame) = 0;
    virtual void getParam(int mediaIndex, unsigned short& param16, unsigned int& param32, unsigned int arg);
    // Ends the adapter; called once by a transport channel's destroy.
    virtual void destroy() = 0;
};

// No adapter is built into the library: null for every name (logged).
CORVALENT_API IMediaAdapter* create_mediaAdapter(const std::string& name);

// Host-implemented receiver of session events: onSdpEvent carries the data
// source's events (stream descriptions above all), onOtherEvent the session's
// own numbered notices. Called from several threads at once; the records live
// only for the call; the results are not looked at.
class CORVALENT_API IMediaEventObserver {
public:
    virtual ~IMediaEventObserver();
    virtual int onSdpEvent(int event, const TransformatParameterEx* param);
    virtual int onOtherEvent(int event, const EventParameter* param);
};

} // namespace Corvalent
} // namespace Norvi
