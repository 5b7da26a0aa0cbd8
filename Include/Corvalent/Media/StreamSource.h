#pragma once
// Host-implemented stream sources: live media and playback.
#include <json/json.h>

#include <string>

#include "Corvalent/Export.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Protocol/RangeInfo.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Function.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

// Procedure through which a source reports events (event, description record).
using StreamEventProc = Ostrel::TFunction2<void, int, const StreamEventInfo*>;
// Procedure through which a source delivers frames (media index, frame).
using StreamFrameProc = Ostrel::TFunction2<void, int, CMediaFrame&>;

class CORVALENT_API ILiveStreamSource {
public:
    virtual ~ILiveStreamSource();
    // Negative: failure. Afterwards events arrive through proc, from any thread.
    virtual int init(StreamEventProc proc) = 0;
    // Negative: failure. Afterwards frames arrive through proc.
    virtual int start(StreamFrameProc proc) = 0;
    virtual int stop() = 0;
    virtual int setIFrame();
    virtual int getPacketType() = 0;
    // Fills up to count SSRCs, one per media index, and sets count to the number filled.
    virtual void getSSRC(unsigned int* ssrcs, int& count);
    virtual int enableMedia(int mediaIndex) = 0;
    virtual int disableMedia(int mediaIndex) = 0;
    virtual int destroy() = 0;
    virtual int setOption(int option, const void* value, unsigned int length);
    virtual int getErrinfo(std::string& text, void* arg);
    virtual int resume();
    virtual int getExt(int kind, const void* in, void* out, int& outLength);
    virtual bool putFrame(int mediaIndex, CMediaFrame& frame, void* arg);
    virtual int streamControl(const Json::Value& control);
    CORVALENT_REV_SLOTS_6(CORVALENT_REV_DECLARE, ILiveStreamSource)
};

class CORVALENT_API IVodStreamSource {
public:
    // Option numbers of setOption / getOption that the library uses.
    enum opiontype {
        VOD_OPT_IFRAME_ONLY = 0,       // set: 8-bit I-frame-only flag
        VOD_OPT_CHECK_FLAG = 1,        // set: pointer to the source parameter's check flag
        VOD_OPT_SOURCE_FILTERS = 2,    // get: the source drops non-key frames itself
        VOD_OPT_CHECK_TIME = 3,        // get: check requested times against the file times
        VOD_OPT_PLAY_BY_REQUEST = 4,   // get: play by request
        VOD_OPT_START_RESUMES = 5,     // get: a start while playing resumes
        VOD_OPT_UTC_SUPPORT = 6,       // set: pointer to the UTC-support flag
        VOD_OPT_ZEL_CONTROLER = 7,     // get: play through setPlayInfo
        VOD_OPT_SUP_RAW_TRANS = 8,     // set: pointer to the raw-transfer flag
        VOD_OPT_REVERSE = 9,           // set: pointer to the reverse flag
        VOD_OPT_SOURCE_TEXT = 10,      // set: the source text pointer itself
    };

    virtual ~IVodStreamSource();
    virtual int init(StreamEventProc proc) = 0;
    virtual int start(StreamFrameProc proc) = 0;
    virtual int stop() = 0;
    virtual int enableMedia(int mediaIndex) = 0;
    virtual int disableMedia(int mediaIndex) = 0;
    virtual int destroy() = 0;
    virtual void getSSRC(unsigned int* ssrcs, int& count);
    virtual int pause();
    virtual int resume();
    virtual int setSpeed(float speed);
    virtual int seekByTime(const Ostrel::CTime& time);
    virtual int stepFrame(int count, bool forward);
    virtual int getTime(Ostrel::CTime& time);
    virtual int getSpeed(float& speed);
    virtual int getFileRange(long long& startPos, long long& endPos);
    virtual int getFileRange(Ostrel::CTime& startTime, Ostrel::CTime& endTime);
    virtual int getFileRange(unsigned long long& seconds);
    virtual int limit(const long long& startPos, const long long& endPos);
    virtual int limit(const Ostrel::CTime& startTime, const Ostrel::CTime& endTime);
    virtual int getPacketType() = 0;
    virtual bool newPlay();
    virtual int getCurPos(long long& pos);
    virtual int seekByByte(long long pos);
    virtual int setOption(opiontype option, void* value);
    virtual int seekByIndex(int index);
    virtual void sendProc(int channel, const CMediaFrame& frame, void* arg);
    virtual bool checkSrcLimit();
    virtual int srcLimit(const Ostrel::CTime& startTime, const Ostrel::CTime& endTime, float speed);
    virtual int getPlayRange(Ostrel::CTime& startTime, Ostrel::CTime& endTime);
    virtual int getErrinfo(std::string& text, void* arg);
    virtual int getOption(opiontype option, void* value, int length);
    virtual int getExt(int kind, const void* in, void* out, int& outLength);
    virtual int reGetFileRange(Ostrel::CTime& startTime, Ostrel::CTime& endTime);
    virtual void sendStatusProc(const CMediaFrame& frame, int status, void* arg);
    virtual int setPlayInfo(RangeInfo range, float speed, bool iFrameOnly, void* playInfo);
    virtual int getPlayInfo(RangeInfo& range, float& speed, void* playInfo);
    virtual int setScale(float scale);
    virtual int streamControl(const Json::Value& control);
    virtual int update(const std::string& playInfo);
    virtual bool getFrameByTime(const std::string& text, unsigned long long seconds, unsigned int operId, bool flag,
                                void* arg);
    virtual int clearFrameState();
    virtual int setOperId(unsigned int operId);
    CORVALENT_REV_SLOTS_19(CORVALENT_REV_DECLARE, IVodStreamSource)
};

} // namespace Corvalent
} // namespace Norvi
