#pragma once
// The library's side of one host stream source: it hands the source's frames to
// the converters and its events to every media session registered with it.
// Data sources are made and ended only by CDataSourceManager; sessions hold
// plain pointers.
//
// Threads: the control thread (through the sessions and the manager) calls the
// operations; the host source's threads deliver events (handle_event) and frames.
// handle_event emits under the emit mutex, so two events of one source never reach
// the procedures at once; the procedures run with that mutex held and must not
// emit on the same source. unRegisterEventProc returns only once a call of the
// detached procedure on another thread has returned (not from inside that call).
#include <cstdint>
#include <memory>
#include <string>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/MediaSessionDefs.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Media/StreamSource.h"
#include "Corvalent/Media/Transformat.h"
#include "Corvalent/Protocol/RangeInfo.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/SharedPtr.h"
#include "Ostrel/Signal.h"
#include "Quorvane/MediaSender.h"

namespace Norvi {
namespace Corvalent {

class CFrameCalc;

// Source settings the session takes from its create request.
struct SourceParam {
    uint8_t checkFlag = 1;
    uint8_t reverseMode = 1;   // playback only
    uint32_t sourceValue = 0;
    uint8_t utcSupport = 0;
    const char* sourceText = nullptr;
    uint8_t supRawTrans = 0;   // playback only
    uint8_t reverse = 0;       // playback only
};

// Converter settings of one sending media, built by the session's configMedia.
struct PacketAttr {
    uint32_t packetSize = 0;
    uint8_t syncPts = 0;
    uint8_t cacheEnable = 0;
    uint32_t timeZone = 0;
    uint8_t rtpExtraNtp = 0;
    RtpPtsInitProc rtpPtsInitProc;
    uint8_t absoluteTs = 0;
    uint8_t keyFrameExtra = 0;
    uint32_t extHeader = 99;
    uint8_t staticFrameUtc = 0;
    uint8_t rtpExtraOperId = 0;
    uint8_t useERtmp = 0;
};

// A session's standing on a live channel: 0 not counted, 1 counted, 2 stopped.
enum AttachState { kAttachNone = 0, kAttachCounted = 1, kAttachStopped = 2 };

class CDataSource {
public:
    using EventProc = Ostrel::TFunction2<void, int, TransformatParameterEx&>;
    using FrameProc = Ostrel::TFunction2<void, int, CMediaFrame&>;
    enum { kEventSlots = 256 };

    // Kind 0 live, 1 playback; null for any other kind.
    static CDataSource* create(int kind, const char* id);

    CDataSource(const CDataSource&) = delete;
    CDataSource& operator=(const CDataSource&) = delete;

    virtual ~CDataSource();
    virtual int registerEventProc(EventProc proc);
    virtual int unRegisterEventProc(EventProc proc);
    virtual int init(LiveStreamCreateProc proc, SourceParam* param, EventProc eventProc);
    virtual int init(VodStreamCreateProc proc, SourceParam* param);
    virtual int start(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, bool replay) = 0;
    virtual int stop(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, int* attachState) = 0;
    virtual int getTrackInfo(TrackInfo& info, int mediaIndex, int dstPacketType) = 0;
    virtual int setTrackInfo(int mediaIndex);
    virtual int setPacketAttr(int dstPacketType, int mediaIndex, int interleavedChannel,
                              const TransformatCreateProc& proc, PacketAttr* attr, int* attachState);
    virtual int enableMedia(int mediaIndex) = 0;
    virtual int disableMedia(int mediaIndex) = 0;
    virtual int setPlayRange(uint64_t& startMs, uint64_t& endMs, float speed, unsigned int frameFilter);
    virtual int setPlayRange(int& startIndex, int& endIndex, float speed);
    virtual int setPlayRange(int64_t& startByte, int64_t& endByte, float speed, bool iFrameOnly);
    virtual int setPlayRange(RangeClockTime& start, RangeClockTime& end, float speed, float scale, bool iFrameOnly);
    virtual int setPlayRange(uint64_t startUs, uint64_t endUs, float speed, float scale, bool iFrameOnly,
                             bool hasSpeed, const PlayInfo* playInfo);
    virtual int getPlayRange(int64_t& startByte, int64_t& endByte);
    virtual int getPlayRange(RangeClockTime& start, RangeClockTime& end);
    virtual int getPlayRange(uint64_t& startUs, uint64_t& endUs, bool rangeOnly);
    virtual int pause();
    virtual int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter);
    virtual void sendProc(int value, const CMediaFrame& frame, void* arg);
    virtual int getDataSourceInfo(int dstPacketType, StreamSourceInfo& info);
    virtual int setTransformtParameter(const TransformatParameterEx& param);
    virtual int getRangeType();
    virtual int getExt(int kind, const void* in, void* out, int& outLength);
    virtual void putFrame(int mediaIndex, CMediaFrame& frame);
    virtual int setIFrame();
    virtual void sendStatusProc(const CMediaFrame& frame, int status, void* arg);
    virtual void DoFrameStatistics(bool enable);
    virtual int destroy() = 0;
    virtual int setFrameLevelForPlv(CMediaFrame& frame);
    virtual long addRef();
    virtual long release();
    virtual long getRef();
    virtual int streamControl(const Json::Value& control);

    const char* getId() const { return m_id.c_str(); }
    // The id as it may be logged: any query part (tokens) cut off.
    std::string loggableId() const;

    // Hands an event to every registered procedure (unknown numbers as event 1).
    void handle_event(int event, TransformatParameterEx& param);
    // The converter for the pair, or null; the caller owns it.
    ITransformat* get_transformat(int srcPacketType, int dstPacketType);

protected:
    explicit CDataSource(const char* id);

    std::string m_id;
    Ostrel::TSignal2<int, TransformatParameterEx&> m_signal;
    TransformatCreateProc m_userTransformatProc;
    Ostrel::CMutex m_emitMutex;
    uint8_t m_statEnable = 0;
    std::unique_ptr<CFrameCalc> m_frameCalc;
};

// Events that reach the procedures with their own number; every other number is event 1.
bool isPassThroughEvent(int event);

// The conversion every data source applies to a host event record. Reads at most
// the record's array: a text without its terminating zero is cut at 5119 bytes.
TransformatParameterEx toTransformatParameter(const StreamEventInfo* info);

// A source id as it may be logged: the query part (from '?') cut off.
std::string loggableSourceId(const char* id);

} // namespace Corvalent
} // namespace Norvi
