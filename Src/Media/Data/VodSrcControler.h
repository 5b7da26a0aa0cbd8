#pragma once
// Play control of a playback data source: the data source hands every start,
// stop, range, pause and control request to one controller, chosen by the host
// source (getOption 7) and owned by the data source.
//  - CVodSrcBasecControler drives the host source through its single operations
//    and keeps the file's and the play's time and position ranges, clamping each
//    request to the file. The clamping rules are the pure functions below.
//  - CVodSrcZelControler hands each request to the host whole (setPlayInfo).
//
// Threads: control calls come from the host's control thread, onFilePlayComplete
// and onInitSdpSuccess from the host source's event thread. Only the Basec play
// state is guarded (m_playMutex, held for the whole of start); the ranges are
// written by the control thread alone.
#include <cstdint>
#include <string>

#include <json/json.h>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/MediaSessionDefs.h"
#include "Corvalent/Media/StreamSource.h"
#include "Corvalent/Protocol/RangeInfo.h"
#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/Time.h"
#include "Quorvane/MediaSender.h"

namespace Norvi {
namespace Corvalent {

class CTransformatChannel;

namespace vodplay {

// Play states of the Basec controller.
enum PlayState {
    kStateNew = 0,
    kStatePlaying = 1,
    kStatePaused = 2,
    kStateStopped = 3,
    kStateFileComplete = 4,
    kStateUpdated = 5,  // the host took new play information
};

// Play modes: forward; reverse from the start down; reverse over a range given
// in forward order.
enum PlayMode { kForward = 0, kReverseFromStart = 1, kReverseRange = 2 };

// The zero time (the time of 0 seconds) and whether a time is set (not zero).
Ostrel::CTime zeroTime();
bool isSet(const Ostrel::CTime& t);

// Mode of a request: forward unless reverse; a reverse request is mode 2 only
// when the reverse-mode flag is 0 and its start is set and earlier than its end.
int playMode(bool reverse, uint8_t reverseModeFlag, const Ostrel::CTime& start, const Ostrel::CTime& end);

struct FileTimes {
    Ostrel::CTime begin;
    Ostrel::CTime end;
};

struct PlayTimes {
    Ostrel::CTime begin;
    Ostrel::CTime end;
    bool inRange = true;  // false: outside the file for the mode
};

// The play range of a time request clamped to the file. An unset start plays
// from the file's edge in states 0 and 5, else from the current time; mode 2
// without an end plays up to the current time except in state 0.
PlayTimes playTimes(int mode, const Ostrel::CTime& start, const Ostrel::CTime& end, const Ostrel::CTime& current,
                    const FileTimes& file, int playState);

struct PlayPositions {
    int64_t begin = 0;
    int64_t end = 0;
    bool inRange = true;  // begin <= end and both within the file
};

// The byte range of a position request clamped to the file; a start below 1 or
// (reverse) an end below 1 means "from where the play is" (the file's edge in state 0).
PlayPositions playPositions(float speed, int64_t start, int64_t end, int64_t current, int64_t fileBegin,
                            int64_t fileEnd, int playState);

// Seconds between t and base in microseconds, for an NPT answer; a time before
// base counts as 0 (an unsigned answer cannot go below the file start).
uint64_t nptMicros(const Ostrel::CTime& t, const Ostrel::CTime& base);

// "yyyy-MM-dd HH:mm:ss".
std::string formatTime(const Ostrel::CTime& t);

}  // namespace vodplay

class IVodSrcControler {
public:
    using FrameProc = Ostrel::TFunction2<void, int, CMediaFrame&>;

    virtual ~IVodSrcControler() = default;
    virtual int init(IVodStreamSource** source, uint8_t reverseMode) = 0;
    virtual int start(IVodStreamSource** source, CTransformatChannel** channel, TransformatParameterEx* description,
                      int dstPacketType, FrameProc& proc, Quorvane::CMediaStreamSender* sender,
                      StreamFrameProc& sourceProc) = 0;
    virtual int stop(IVodStreamSource** source, int dstPacketType, FrameProc& proc,
                     Quorvane::CMediaStreamSender* sender, int* attachState) = 0;
    virtual int setPlayRange(IVodStreamSource** source, const uint64_t& startMs, const uint64_t& endMs,
                             float speed) = 0;
    virtual int setPlayRange(IVodStreamSource** source, const int& startIndex, const int& endIndex, float speed) = 0;
    virtual int setPlayRange(IVodStreamSource** source, const int64_t& startByte, const int64_t& endByte, float speed,
                             bool iFrameOnly, uint8_t* iFrameOnlyOut) = 0;
    virtual int setPlayRange(IVodStreamSource** source, const RangeClockTime& start, const RangeClockTime& end,
                             float speed, float scale, bool iFrameOnly, uint8_t* iFrameOnlyOut) = 0;
    // Microseconds; all ones: open.
    virtual int setPlayRange(IVodStreamSource** source, uint64_t startUs, uint64_t endUs, float speed, float scale,
                             bool iFrameOnly, uint8_t* iFrameOnlyOut, bool hasSpeed, const PlayInfo* playInfo) = 0;
    virtual int getPlayRange(int64_t& startByte, int64_t& endByte) = 0;
    virtual int getPlayRange(RangeClockTime& start, RangeClockTime& end) = 0;
    virtual int getPlayRange(IVodStreamSource** source, uint64_t& startUs, uint64_t& endUs, bool rangeOnly) = 0;
    virtual int pause(IVodStreamSource** source) = 0;
    virtual void onFilePlayComplete() = 0;
    virtual void onInitSdpSuccess(IVodStreamSource** source, int rangeType) = 0;
    virtual void getRangeText(std::string& text) = 0;
    virtual int streamControl(IVodStreamSource** source, const Json::Value& control) = 0;
};

class CVodSrcBasecControler : public IVodSrcControler {
public:
    CVodSrcBasecControler() = default;

    int init(IVodStreamSource** source, uint8_t reverseMode) override;
    int start(IVodStreamSource** source, CTransformatChannel** channel, TransformatParameterEx* description,
              int dstPacketType, FrameProc& proc, Quorvane::CMediaStreamSender* sender,
              StreamFrameProc& sourceProc) override;
    int stop(IVodStreamSource** source, int dstPacketType, FrameProc& proc, Quorvane::CMediaStreamSender* sender,
             int* attachState) override;
    int setPlayRange(IVodStreamSource** source, const uint64_t& startMs, const uint64_t& endMs, float speed) override;
    int setPlayRange(IVodStreamSource** source, const int& startIndex, const int& endIndex, float speed) override;
    int setPlayRange(IVodStreamSource** source, const int64_t& startByte, const int64_t& endByte, float speed,
                     bool iFrameOnly, uint8_t* iFrameOnlyOut) override;
    int setPlayRange(IVodStreamSource** source, const RangeClockTime& start, const RangeClockTime& end, float speed,
                     float scale, bool iFrameOnly, uint8_t* iFrameOnlyOut) override;
    int setPlayRange(IVodStreamSource** source, uint64_t startUs, uint64_t endUs, float speed, float scale,
                     bool iFrameOnly, uint8_t* iFrameOnlyOut, bool hasSpeed, const PlayInfo* playInfo) override;
    int getPlayRange(int64_t& startByte, int64_t& endByte) override;
    int getPlayRange(RangeClockTime& start, RangeClockTime& end) override;
    int getPlayRange(IVodStreamSource** source, uint64_t& startUs, uint64_t& endUs, bool rangeOnly) override;
    int pause(IVodStreamSource** source) override;
    void onFilePlayComplete() override;
    void onInitSdpSuccess(IVodStreamSource** source, int rangeType) override;
    void getRangeText(std::string& text) override;
    int streamControl(IVodStreamSource** source, const Json::Value& control) override;

    // Inspection for tests and diagnostics.
    int playState();
    Ostrel::CTime playBeginTime() const { return m_play_info.playBeginTime; }
    Ostrel::CTime playEndTime() const { return m_play_info.playEndTime; }
    Ostrel::CTime fileBeginTime() const { return m_file_info.fileBeginTime; }
    Ostrel::CTime fileEndTime() const { return m_file_info.fileEndTime; }
    uint8_t rangeCheck() const { return m_rangeCheck; }
    uint8_t byRequest() const { return m_byRequest; }

private:
    struct FileInfo {
        Ostrel::CTime fileBeginTime = vodplay::zeroTime();
        Ostrel::CTime fileEndTime = vodplay::zeroTime();
        int64_t fileBeginPos = 0;
        int64_t fileEndPos = 0x7fffffff;
        uint64_t firstAbsStart = 0;
        uint64_t firstAbsEnd = 0;
    };
    struct PlayState {
        Ostrel::CTime playBeginTime = vodplay::zeroTime();
        Ostrel::CTime playEndTime = vodplay::zeroTime();
        int64_t beginPos = 0;
        int64_t endPos = 0x7fffffff;
    };

    void setState(int state);
    int process_play_times(IVodStreamSource* src, const Ostrel::CTime& start, const Ostrel::CTime& end, float speed,
                           float scale, bool iFrameOnly, uint8_t* iFrameOnlyOut, IVodStreamSource** source);
    int process_play_request(IVodStreamSource* src, const Ostrel::CTime& start, const Ostrel::CTime& end,
                             float speed, float scale, bool iFrameOnly, uint8_t* iFrameOnlyOut, bool hasSpeed);
    int process_play_time(int mode, const Ostrel::CTime& start, const Ostrel::CTime& end,
                          const Ostrel::CTime& current);
    int limitAndSeek(IVodStreamSource* src, int mode, const Ostrel::CTime& current, int limitFailLevel);
    int currentTime(IVodStreamSource* src, Ostrel::CTime& current);

    FileInfo m_file_info;
    PlayState m_play_info;
    Ostrel::CMutex m_startMutex OSTREL_ACQUIRED_BEFORE(m_playMutex);  // one start at a time
    Ostrel::CMutex m_playMutex;
    int m_playState OSTREL_GUARDED_BY(m_playMutex) = vodplay::kStateNew;
    uint8_t m_reverseMode = 1;
    uint8_t m_rangeCheck = 1;
    uint8_t m_byRequest = 0;
};

class CVodSrcZelControler : public IVodSrcControler {
public:
    CVodSrcZelControler() = default;

    int init(IVodStreamSource** source, uint8_t reverseMode) override;
    int start(IVodStreamSource** source, CTransformatChannel** channel, TransformatParameterEx* description,
              int dstPacketType, FrameProc& proc, Quorvane::CMediaStreamSender* sender,
              StreamFrameProc& sourceProc) override;
    int stop(IVodStreamSource** source, int dstPacketType, FrameProc& proc, Quorvane::CMediaStreamSender* sender,
             int* attachState) override;
    int setPlayRange(IVodStreamSource** source, const uint64_t& startMs, const uint64_t& endMs, float speed) override;
    int setPlayRange(IVodStreamSource** source, const int& startIndex, const int& endIndex, float speed) override;
    int setPlayRange(IVodStreamSource** source, const int64_t& startByte, const int64_t& endByte, float speed,
                     bool iFrameOnly, uint8_t* iFrameOnlyOut) override;
    int setPlayRange(IVodStreamSource** source, const RangeClockTime& start, const RangeClockTime& end, float speed,
                     float scale, bool iFrameOnly, uint8_t* iFrameOnlyOut) override;
    int setPlayRange(IVodStreamSource** source, uint64_t startUs, uint64_t endUs, float speed, float scale,
                     bool iFrameOnly, uint8_t* iFrameOnlyOut, bool hasSpeed, const PlayInfo* playInfo) override;
    int getPlayRange(int64_t& startByte, int64_t& endByte) override;
    int getPlayRange(RangeClockTime& start, RangeClockTime& end) override;
    int getPlayRange(IVodStreamSource** source, uint64_t& startUs, uint64_t& endUs, bool rangeOnly) override;
    int pause(IVodStreamSource** source) override;
    void onFilePlayComplete() override;
    void onInitSdpSuccess(IVodStreamSource** source, int rangeType) override;
    void getRangeText(std::string& text) override;
    int streamControl(IVodStreamSource** source, const Json::Value& control) override;

    bool started() const { return m_started != 0; }

private:
    int sendRange(IVodStreamSource* src, const RangeInfo& range, float speed, bool iFrameOnly, void* playInfo);

    uint8_t m_started = 0;
    unsigned long long m_fileSeconds = 0;
    uint64_t m_lastStartUs = ~0ULL;
    uint64_t m_lastEndUs = ~0ULL;
};

// Attaches proc and sender to the channel after giving it the description; used
// by both controllers' first start. -1 when the attach fails.
int attachVodChannel(CTransformatChannel* channel, TransformatParameterEx* description, int dstPacketType,
                     IVodSrcControler::FrameProc& proc, Quorvane::CMediaStreamSender* sender, const void* self);

}  // namespace Corvalent
}  // namespace Norvi
