/*
 * Translates play requests (ranges by time, byte, index or clock, speed, pause, resume) into calls
 * on a host stream source, in two ways. CVodSrcBasecControler keeps a play state and the file's
 * limits: it fits a requested range to the file with playTimes or playPositions, then limits and
 * seeks the source. CVodSrcZelControler passes the range on through setPlayInfo without fitting it
 * and remembers the last start and end for later queries. init and onInitSdpSuccess come before
 * the range calls, which rely on the options and file limits read there. The source comes in as an
 * argument and is not deleted here.
 */
#include "Media/Data/VodSrcControler.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "Corvalent/Util/PrintLog.h"
#include "Media/Transformat/TransformatChannel.h"

namespace Norvi {
namespace Corvalent {

using Ostrel::CTime;

namespace vodplay {

// Zero stands for "not given" throughout the time code: an open start or end is turned into this
// value and recognised again by isSet.
CTime zeroTime() { return CTime(static_cast<uint64_t>(0)); }

bool isSet(const CTime& t) { return t.makeTime() != 0; }

// Chooses which end of the range play starts from. Reverse with start 10:00, end 11:00 and flag 0
// gives kReverseRange: play runs from 11:00 back to 10:00. With start 11:00 and end 10:00, or with
// no start, it gives kReverseFromStart, where the start is already the later time.
int playMode(bool reverse, uint8_t reverseModeFlag, const CTime& start, const CTime& end) {
    if (!reverse) return kForward;
    if (reverseModeFlag == 1 || !isSet(start) || !(start < end)) return kReverseFromStart;
    return kReverseRange;
}

// Fits the requested times to the file and fills in those not given. It touches no member and no
// source, so the result depends on the arguments alone. The meaning of begin and end follows the
// mode: in kReverseFromStart begin is the later time, in the other two modes it is the earlier
// one.
PlayTimes playTimes(int mode, const CTime& start, const CTime& end, const CTime& current, const FileTimes& file,
                    int playState) {
    PlayTimes r;
    // Without a start time, a new or just updated stream begins at the edge of the file; in other
    // states it goes on from the current position.
    const bool fresh = playState == kStateNew || playState == kStateUpdated;
    if (mode == kForward) {
        // The start is corrected on one side only. For a file from 10:00 to 12:00, a start of
        // 09:00 becomes 10:00, but 12:30 stays 12:30, ends up behind the end of 12:00 and makes
        // inRange false.
        if (isSet(start))
            r.begin = start > file.begin ? start : file.begin;
        else
            r.begin = fresh ? file.begin : current;
        // An end that is missing or lies past the file becomes the end of the file. An end before
        // the file's begin is kept, and the range check then fails.
        r.end = (isSet(end) && end <= file.end) ? end : file.end;
        r.inRange = !(r.begin > r.end || r.begin < file.begin || r.end > file.end);
    } else if (mode == kReverseFromStart) {
        // Mirror image of the forward case: the start is cut down to the file's end and a missing
        // end becomes the file's begin. For a file from 10:00 to 12:00, a start of 13:00 gives
        // 12:00 down to 10:00, while 09:30 lies below the end of 10:00 and is out of range.
        if (isSet(start))
            r.begin = start < file.end ? start : file.end;
        else
            r.begin = fresh ? file.end : current;
        r.end = (isSet(end) && end >= file.begin) ? end : file.begin;
        r.inRange = !(r.begin < r.end || r.begin > file.end || r.end < file.begin);
    } else {
        // Here begin stays the lower bound although play runs backwards; limitAndSeek therefore
        // seeks to the end of this range, not to its begin.
        r.begin = (isSet(start) && start >= file.begin) ? start : file.begin;
        if (isSet(end))
            r.end = end < file.end ? end : file.end;
        else
            r.end = playState == kStateNew ? file.end : current;
        r.inRange = !(r.begin > r.end || r.begin < file.begin || r.end > file.end);
    }
    return r;
}

// The byte counterpart of playTimes. Begin is the lower offset for both directions, so with a
// negative speed the end is the place where play starts, and it is the end that falls back to the
// current position.
PlayPositions playPositions(float speed, int64_t start, int64_t end, int64_t current, int64_t fileBegin,
                            int64_t fileEnd, int playState) {
    PlayPositions r;
    const bool fresh = playState == kStateNew;
    if (speed >= 0.0f) {
        // Offsets below 1 count as not given. With a file of 40 to 1000 and the position at 500,
        // start 0 and end 5000 give 500 to 1000 on a running stream, and 40 to 1000 on a new one.
        if (start >= 1)
            r.begin = start > fileBegin ? start : fileBegin;
        else
            r.begin = fresh ? fileBegin : current;
        r.end = (end > 0 && end <= fileEnd) ? end : fileEnd;
    } else {
        if (end < 1)
            r.end = fresh ? fileEnd : current;
        else
            r.end = end <= fileEnd ? end : fileEnd;
        r.begin = (start > 0 && start >= fileBegin) ? start : fileBegin;
    }
    r.inRange = r.begin <= r.end && r.begin >= fileBegin && r.end <= fileEnd;
    return r;
}

// Offset of t from the base in microseconds, in whole seconds. A time at or before the base gives
// 0, so the unsigned result cannot wrap: 90 seconds after the base gives 90000000.
uint64_t nptMicros(const CTime& t, const CTime& base) {
    const int64_t seconds = t - base;
    return seconds > 0 ? static_cast<uint64_t>(seconds) * 1000000ULL : 0;
}

std::string formatTime(const CTime& t) {
    char buf[32];
    t.format(buf, sizeof(buf), "yyyy-MM-dd HH:mm:ss");
    return buf;
}

}  // namespace vodplay

using namespace vodplay;

namespace {
// Speed and scale within a millionth of zero count as not given, and callers then leave the
// source's setting alone.
bool nonZero(float v) { return std::fabs(v) > 0.000001f; }

CTime timeOfClock(const RangeClockTime& c) {
    // Year 0 marks an open end of a clock range and becomes the zero time that isSet rejects.
    // Hundredths are dropped, because the times here work in whole seconds.
    if (c.year == 0) return zeroTime();
    return CTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void clockOfTime(const CTime& t, RangeClockTime& c) {
    c = RangeClockTime();
    c.year = t.getYear();
    c.month = t.getMonth();
    c.day = t.getDay();
    c.hour = t.getHour();
    c.minute = t.getMinute();
    c.second = t.getSecond();
    c.hundredths = 0;
}

// Covers both a null holder and a holder whose source is null, so callers need one test only.
IVodStreamSource* sourceOf(IVodStreamSource** source) { return source ? *source : nullptr; }

// The answer code of getOption is not looked at: if the source writes nothing, the initial value
// is returned. The option is read as a single byte.
uint8_t readOption(IVodStreamSource* src, IVodStreamSource::opiontype option, uint8_t initial) {
    uint8_t value = initial;
    src->getOption(option, &value, 1);
    return value;
}
}  // namespace

// Connects the receiver to the channel before the source is started. No channel at all counts as
// success, so a stream without conversion can still start.
int attachVodChannel(CTransformatChannel* channel, TransformatParameterEx* description, int dstPacketType,
                     IVodSrcControler::FrameProc& proc, Quorvane::CMediaStreamSender* sender, const void* self) {
    if (!channel) return 0;
    // The description goes in before the attach, so the channel already has its parameters when
    // the receiver joins.
    if (description) channel->setTransformatParameter(*description);
    if (channel->attach(&proc, sender, false) < 0) {
        CV_LOG(LOG_ERR, "[%p], attach data proc failed, dstPacketType:%d.\n", self, dstPacketType);
        return -1;
    }
    return 0;
}

// ---- CVodSrcBasecControler ----

int CVodSrcBasecControler::playState() {
    Ostrel::CGuard g(m_playMutex);
    return m_playState;
}

void CVodSrcBasecControler::setState(int state) {
    Ostrel::CGuard g(m_playMutex);
    m_playState = state;
}

// Reads the source's two options once and keeps them for later range calls. The present member
// values serve as defaults when the source does not answer.
int CVodSrcBasecControler::init(IVodStreamSource** source, uint8_t reverseMode) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invlid vodstream \n", static_cast<void*>(this));
        return -1;
    }
    m_rangeCheck = readOption(src, IVodStreamSource::VOD_OPT_CHECK_TIME, m_rangeCheck);
    m_byRequest = readOption(src, IVodStreamSource::VOD_OPT_PLAY_BY_REQUEST, m_byRequest);
    m_reverseMode = reverseMode;
    return 0;
}

// Brings the stream into the playing state by the step its present state needs: attach and start
// when new, resume when paused, newPlay after the end of the file, start again after an update. A
// stopped stream is refused. On failure the state is left as it was, so the caller can try the
// same step again.
int CVodSrcBasecControler::start(IVodStreamSource** source, CTransformatChannel** channel,
                                 TransformatParameterEx* description, int dstPacketType, FrameProc& proc,
                                 Quorvane::CMediaStreamSender* sender, StreamFrameProc& sourceProc) {
    IVodStreamSource* src = sourceOf(source);
    void* self = static_cast<void*>(this);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invlid vodstream \n", self);
        return -1;
    }
    // One start at a time. The host is called without the play mutex: it may report
    // the end of the file (onFilePlayComplete) from inside start or resume.
    Ostrel::CGuard startGuard(m_startMutex);
    const int state = playState();
    switch (state) {
        case kStatePlaying: {
            // A second start is an error unless the source declares, with the value 1, that start
            // also means resume. The default of 0 makes silence a refusal.
            if (readOption(src, IVodStreamSource::VOD_OPT_START_RESUMES, 0) != 1) {
                CV_LOG(LOG_ERR, "[%p], vod stream has already been started\n", self);
                return -1;
            }
            if (src->resume() < 0) {
                CV_LOG(LOG_ERR, "[%p], vod stream resume failed!\n", self);
                return -1;
            }
            break;
        }
        case kStatePaused:
            if (src->resume() < 0) {
                CV_LOG(LOG_ERR, "[%p], vod stream resume failed!\n", self);
                return -1;
            }
            break;
        case kStateStopped:
            CV_LOG(LOG_ERR, "[%p], vod stream has already been stopped\n", self);
            return -1;
        case kStateFileComplete:
            if (!src->newPlay()) {
                CV_LOG(LOG_ERR, "[%p], vod stream Play repeat failed!\n", self);
                return -1;
            }
            break;
        case kStateUpdated:
            if (src->start(sourceProc) < 0) {
                CV_LOG(LOG_ERR, "[%p], vod restart streamsource failed.\n", self);
                return -1;
            }
            break;
        default:
            // A new stream attaches its receiver first, so frames the source delivers from inside
            // start already find it in place.
            if (attachVodChannel(channel ? *channel : nullptr, description, dstPacketType, proc, sender, self) < 0)
                return -1;
            if (src->start(sourceProc) < 0) {
                CV_LOG(LOG_ERR, "[%p], vod start streamsource failed.\n", self);
                return -1;
            }
            break;
    }
    // The state is compared with the one read at the beginning. If a paused stream resumes and
    // reports its end during that call, the state is kStateFileComplete here, not kStatePaused,
    // and stays so; the next start then takes the newPlay path.
    Ostrel::CGuard g(m_playMutex);
    // An end of the file or a stop reported meanwhile stands.
    if (m_playState == state) m_playState = kStatePlaying;
    return 0;
}

int CVodSrcBasecControler::stop(IVodStreamSource** source, int, FrameProc&, Quorvane::CMediaStreamSender*, int*) {
    // The state changes before the source is told, so a start still waiting for its source call
    // sees the difference at its end and does not set the stream back to playing. Stopping without
    // a source still succeeds.
    setState(kStateStopped);
    if (IVodStreamSource* src = sourceOf(source)) src->stop();
    return 0;
}

// Gives the source's position, or the zero time for a new stream, which is not asked because it
// has not been started. A null source fails here; process_play_times and process_play_request rely
// on this check before they use the source.
int CVodSrcBasecControler::currentTime(IVodStreamSource* src, CTime& current) {
    current = zeroTime();
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], vod stream get curTime failed!\n", static_cast<void*>(this));
        return -1;
    }
    if (playState() != kStateNew && src->getTime(current) == -1) {
        CV_LOG(LOG_ERR, "[%p], vod stream get curTime failed!\n", static_cast<void*>(this));
        return -1;
    }
    return 0;
}

// Works out the range and stores it in m_play_info, where limitAndSeek and the getPlayRange
// methods find it. It is stored before the range check, so a refused request also replaces the
// earlier range.
int CVodSrcBasecControler::process_play_time(int mode, const CTime& start, const CTime& end, const CTime& current) {
    void* self = static_cast<void*>(this);
    const PlayTimes t =
        playTimes(mode, start, end, current, FileTimes{m_file_info.fileBeginTime, m_file_info.fileEndTime}, playState());
    m_play_info.playBeginTime = t.begin;
    m_play_info.playEndTime = t.end;
    CV_LOG(LOG_INFO,
           "[%p], \nm_play_info.playBeginTime %s\nm_file_info.fileBeginTime %s\nm_play_info.playEndTime "
           "%s\nm_file_info.fileEndTime %s\n",
           self, formatTime(t.begin).c_str(), formatTime(m_file_info.fileBeginTime).c_str(),
           formatTime(t.end).c_str(), formatTime(m_file_info.fileEndTime).c_str());
    CV_LOG(LOG_INFO, "[%p], play mode: %d, curtime : %s, start_time: %s \n", self, mode, formatTime(current).c_str(),
           formatTime(start).c_str());
    // If the source has switched the check off, a range outside the file is passed on and the
    // source has to deal with it.
    if (!m_rangeCheck) return 0;
    if (!t.inRange) {
        CV_LOG(LOG_WARN, "[%p], out of file range\n", self);
        return -1;
    }
    return 0;
}

// Applies the stored range: first the limits, then the jump to the point where play starts. Needs
// process_play_time to have run for this request, with the same mode.
int CVodSrcBasecControler::limitAndSeek(IVodStreamSource* src, int mode, const CTime& current, int limitFailLevel) {
    void* self = static_cast<void*>(this);
    // A source that cannot limit is no failure: this is logged at the level the caller chose and
    // the seek still takes place.
    if (src->limit(m_play_info.playBeginTime, m_play_info.playEndTime) < 0)
        CV_LOG(limitFailLevel, "[%p], limit Fail\n", self);
    // A target equal to the current position stays null and causes no seek, so a request that only
    // changes the speed does not make the stream jump. For a new stream current is zero, so a real
    // begin time leads to a seek.
    const CTime* target = nullptr;
    if (mode == kReverseRange) {
        if (m_play_info.playEndTime != current) target = &m_play_info.playEndTime;
    } else if (m_play_info.playBeginTime != current) {
        target = &m_play_info.playBeginTime;
    }
    if (target && src->seekByTime(*target) < 0) {
        CV_LOG(LOG_ERR, "[%p], seekByTime failed!\n", self);
        return -1;
    }
    return 0;
}

// Range handling for sources that do not play by request: pause, read the position, set speed and
// scale, then fit the range, limit and seek. Each step can end the call, and the steps before it
// are not undone; a failure after the pause leaves the stream paused.
int CVodSrcBasecControler::process_play_times(IVodStreamSource* src, const CTime& start, const CTime& end,
                                              float speed, float scale, bool iFrameOnly, uint8_t* iFrameOnlyOut,
                                              IVodStreamSource** source) {
    void* self = static_cast<void*>(this);
    // The pause comes before the position is read, so the stream is not playing on while the range
    // is worked out. It also sets kStatePaused, which is why a following start resumes the source.
    if (playState() == kStatePlaying && pause(source) < 0) {
        CV_LOG(LOG_ERR, "[%p], vod stream pause failed\n", self);
        return -1;
    }
    CTime current;
    if (currentTime(src, current) < 0) return -1;
    auto speedAndScale = [&]() {
        if (nonZero(speed) && src->setSpeed(speed) < 0) {
            CV_LOG(LOG_ERR, "[%p], vod stream setSpeed failed!\n", self);
            return -1;
        }
        if (nonZero(scale) && src->setScale(scale) < 0) {
            CV_LOG(LOG_ERR, "[%p], vod stream setScale failed!\n", self);
            return -1;
        }
        return 0;
    };
    // Some sources apply the range themselves. They get the raw start and end, and the range they
    // settled on is read back for later queries. The I-frame option, the fitting and the seek are
    // skipped, and iFrameOnlyOut keeps its old value.
    if (src->checkSrcLimit()) {
        if (src->srcLimit(start, end, speed) < 0) {
            CV_LOG(LOG_ERR, "[%p], srcLimit failed!\n", self);
            return -1;
        }
        src->getPlayRange(m_play_info.playBeginTime, m_play_info.playEndTime);
        return speedAndScale();
    }
    uint8_t iframe = iFrameOnly ? 1 : 0;
    src->setOption(IVodStreamSource::VOD_OPT_IFRAME_ONLY, &iframe);
    if (speedAndScale() < 0) return -1;
    // The caller's flag changes once speed and scale are accepted. It is not taken back if the
    // range is refused below.
    if (iFrameOnlyOut) *iFrameOnlyOut = iframe;
    // A negative speed or a negative scale is enough to play backwards.
    const int mode = playMode(speed < 0.0f || scale < 0.0f, m_reverseMode, start, end);
    if (process_play_time(mode, start, end, current) < 0) {
        CV_LOG(LOG_WARN, "[%p], process play time failed!\n", self);
        return -1;
    }
    return limitAndSeek(src, mode, current, LOG_DEBUG);
}

// Variant for sources that play by request. The stream is not paused, and either the speed or the
// scale is applied, as hasSpeed says. A request without a start ends early and changes speed and
// I-frame setting only.
int CVodSrcBasecControler::process_play_request(IVodStreamSource* src, const CTime& start, const CTime& end,
                                                float speed, float scale, bool iFrameOnly, uint8_t* iFrameOnlyOut,
                                                bool hasSpeed) {
    void* self = static_cast<void*>(this);
    CTime current;
    if (currentTime(src, current) < 0) return -1;
    uint8_t iframe = iFrameOnly ? 1 : 0;
    src->setOption(IVodStreamSource::VOD_OPT_IFRAME_ONLY, &iframe);
    if (hasSpeed && nonZero(speed) && src->setSpeed(speed) < 0) {
        CV_LOG(LOG_ERR, "[%p], vod stream setSpeed failed!\n", self);
        return -1;
    }
    if (!hasSpeed && nonZero(scale) && src->setScale(scale) < 0) {
        CV_LOG(LOG_ERR, "[%p], vod stream setScale failed!\n", self);
        return -1;
    }
    if (iFrameOnlyOut) *iFrameOnlyOut = iframe;
    // Returning before process_play_time keeps the stored range, so getPlayRange goes on reporting
    // the last real one.
    if (start == zeroTime()) {
        CV_LOG(LOG_INFO, "[%p], play request has not range, process_play end \n", self);
        return 0;
    }
    const int mode = playMode(speed < 0.0f, m_reverseMode, start, end);
    if (process_play_time(mode, start, end, current) < 0) {
        CV_LOG(LOG_WARN, "[%p], process play time failed!\n", self);
        return -1;
    }
    return limitAndSeek(src, mode, current, LOG_WARN);
}

// Time ranges relative to the begin of the file, in microseconds. Play information that comes
// along is handled first, because it can replace the file and with it the base from which start
// and end are counted.
int CVodSrcBasecControler::setPlayRange(IVodStreamSource** source, uint64_t startUs, uint64_t endUs, float speed,
                                        float scale, bool iFrameOnly, uint8_t* iFrameOnlyOut, bool hasSpeed,
                                        const PlayInfo* playInfo) {
    void* self = static_cast<void*>(this);
    IVodStreamSource* src = sourceOf(source);
    if (src && playInfo && playInfo->valid) {
        // This kind asks for a frame at the given second. It is no range change, so state and
        // stored range stay untouched and the call reports success whatever the source answers.
        if (playInfo->kind != 0) {
            src->getFrameByTime(playInfo->text, startUs / 1000000, playInfo->operId, true, nullptr);
            return 0;
        }
        src->clearFrameState();
        src->setOperId(playInfo->operId);
        // After a successful update the file range must be read again before start and end are
        // computed below. kStateUpdated makes playTimes fall back to the edge of the new file and
        // makes the next start call the source's start.
        if (!playInfo->text.empty() && src->update(playInfo->text) == 0) {
            setState(kStateUpdated);
            src->getFileRange(m_file_info.fileBeginTime, m_file_info.fileEndTime);
        }
    }
    // All bits set means open and becomes the zero time. Otherwise whole seconds are added to the
    // file's begin: with a file from 10:00:00, 90500000 gives 10:01:30 and the half second is
    // lost.
    const uint64_t open = ~0ULL;
    const CTime start =
        startUs == open ? zeroTime() : m_file_info.fileBeginTime + static_cast<int64_t>(startUs / 1000000);
    const CTime end = endUs == open ? zeroTime() : m_file_info.fileBeginTime + static_cast<int64_t>(endUs / 1000000);
    if (m_byRequest) {
        if (process_play_request(src, start, end, speed, scale, iFrameOnly, iFrameOnlyOut, hasSpeed) < 0) {
            CV_LOG(LOG_ERR, "[%p], process play by request failed!\n", self);
            return -1;
        }
        return 0;
    }
    if (process_play_times(src, start, end, speed, scale, iFrameOnly, iFrameOnlyOut, source) < 0) {
        CV_LOG(LOG_ERR, "[%p], process play failed!\n", self);
        return -1;
    }
    return 0;
}

// Clock times are absolute, so they go in without the file's begin being added. Play by request is
// not considered on this path.
int CVodSrcBasecControler::setPlayRange(IVodStreamSource** source, const RangeClockTime& start,
                                        const RangeClockTime& end, float speed, float scale, bool iFrameOnly,
                                        uint8_t* iFrameOnlyOut) {
    if (process_play_times(sourceOf(source), timeOfClock(start), timeOfClock(end), speed, scale, iFrameOnly,
                           iFrameOnlyOut, source) < 0) {
        CV_LOG(LOG_ERR, "[%p], process play failed!\n", static_cast<void*>(this));
        return -1;
    }
    return 0;
}

// Byte ranges: fits the offsets to the file, sets I-frame option and speed, then limits and seeks.
// Unlike the time path it does not pause, passes a speed of zero on to the source, and refuses a
// range outside the file whatever m_rangeCheck says.
int CVodSrcBasecControler::setPlayRange(IVodStreamSource** source, const int64_t& startByte, const int64_t& endByte,
                                        float speed, bool iFrameOnly, uint8_t* iFrameOnlyOut) {
    void* self = static_cast<void*>(this);
    CV_LOG(LOG_INFO, "[%p], startByte(file offset):%" PRId64 " bytes, endByte:%" PRId64 " bytes, speed:%f, IFrameOnly:%s\n",
           self, startByte, endByte, static_cast<double>(speed), iFrameOnly ? "TRUE" : "FALSE");
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], vod stream get curTime failed!\n", self);
        return -1;
    }
    const int state = playState();
    long long current = 0;
    // A new stream is not asked for its position; current stays 0 and playPositions uses the
    // file's edges instead.
    if (state != kStateNew && src->getCurPos(current) == -1) {
        CV_LOG(LOG_ERR, "[%p], vod stream get curTime failed!\n", self);
        return -1;
    }
    const PlayPositions p = playPositions(speed, startByte, endByte, current, m_file_info.fileBeginPos,
                                          m_file_info.fileEndPos, state);
    m_play_info.beginPos = p.begin;
    m_play_info.endPos = p.end;
    uint8_t iframe = iFrameOnly ? 1 : 0;
    src->setOption(IVodStreamSource::VOD_OPT_IFRAME_ONLY, &iframe);
    if (src->setSpeed(speed) < 0) {
        CV_LOG(LOG_ERR, "[%p], vod stream setSpeed failed!\n", self);
        return -1;
    }
    if (iFrameOnlyOut) *iFrameOnlyOut = iframe;
    CV_LOG(LOG_INFO,
           "[%p], \nm_play_info.beginPos %" PRId64 "\nm_file_info.fileBeginPos %" PRId64 "\nm_play_info.endPos %" PRId64
           "\nm_file_info.fileEndPos %" PRId64 "\n",
           self, p.begin, m_file_info.fileBeginPos, p.end, m_file_info.fileEndPos);
    if (!p.inRange) {
        CV_LOG(LOG_WARN, "[%p], out of file range\n", self);
        return -1;
    }
    const long long b = p.begin, e = p.end;
    if (src->limit(b, e) < 0) CV_LOG(LOG_DEBUG, "[%p], limit Fail\n", self);
    long long target = 0;
    // Backward play starts at the upper offset, forward play at the lower one. With speed 0, or
    // when the stream is already there, no seek is made. For 100 to 1000 at position 500, speed 1
    // seeks to 100 and speed -1 to 1000.
    if (speed < 0.0f && p.end != current)
        target = p.end;
    else if (speed > 0.0f && p.begin != current)
        target = p.begin;
    else
        return 0;
    CV_LOG(LOG_INFO, "[%p], cur_pos %lld\n", self, current);
    if (src->seekByByte(target) < 0) {
        CV_LOG(LOG_ERR, "[%p], seekByByte failed!\n", self);
        return -1;
    }
    return 0;
}

// Index ranges play forward only; writing the test as a negated comparison also refuses a speed
// that is not a number. The end index is not used. A negative start index means going on from the
// present place.
int CVodSrcBasecControler::setPlayRange(IVodStreamSource** source, const int& startIndex, const int&, float speed) {
    void* self = static_cast<void*>(this);
    IVodStreamSource* src = sourceOf(source);
    if (!src || !(speed > 0.0f)) {
        CV_LOG(LOG_ERR, "[%p], vod process_play failed!, m_vod_stream:%p, speed:%f \n", self, static_cast<void*>(src),
               static_cast<double>(speed));
        return -1;
    }
    if (src->setSpeed(speed) < 0) {
        CV_LOG(LOG_ERR, "[%p], vod stream setSpeed failed!\n", self);
        return -1;
    }
    if (startIndex < 0) {
        if (src->resume() < 0) {
            CV_LOG(LOG_ERR, "[%p], resume failed!\n", self);
            return -1;
        }
    } else if (src->seekByIndex(startIndex) < 0) {
        CV_LOG(LOG_ERR, "[%p], seekByIndex: %d failed!\n", self, startIndex);
        return -1;
    }
    return 0;
}

// Absolute times in milliseconds. The first range given to a new stream is remembered as its base,
// and a later call with the same start changes the speed but does not seek.
int CVodSrcBasecControler::setPlayRange(IVodStreamSource** source, const uint64_t& startMs, const uint64_t& endMs,
                                        float speed) {
    void* self = static_cast<void*>(this);
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], vod process_play failed!, m_vod_stream:%p, speed:%f \n", self, static_cast<void*>(src),
               static_cast<double>(speed));
        return -1;
    }
    if (playState() == kStateNew && m_file_info.firstAbsStart == 0) {
        m_file_info.firstAbsStart = startMs;
        m_file_info.firstAbsEnd = endMs;
        CV_LOG(LOG_INFO, "[%p], vod stream file range [%" PRIu64 "]-[%" PRIu64 "]!\n", self, startMs, endMs);
    }
    if (src->setSpeed(speed) < 0) {
        CV_LOG(LOG_ERR, "[%p], vod stream setSpeed failed!\n", self);
        return -1;
    }
    // A zero start or end counts as no range. If the base was 1700000000000, a start of
    // 1700000060500 seeks to second 1700000060; the milliseconds are cut off. The end is not
    // passed to the source.
    if (startMs == m_file_info.firstAbsStart || startMs == 0 || endMs == 0) return 0;
    if (src->seekByTime(zeroTime() + static_cast<int64_t>(startMs / 1000)) < 0) {
        CV_LOG(LOG_ERR, "[%p], vod stream seekByTime failed!\n", self);
        return -1;
    }
    return 0;
}

// Returns the offsets stored by the last byte range call; the source is not asked.
int CVodSrcBasecControler::getPlayRange(int64_t& startByte, int64_t& endByte) {
    startByte = m_play_info.beginPos;
    endByte = m_play_info.endPos;
    CV_LOG(LOG_INFO, "[%p], startpos:%" PRId64 ", endpos:%" PRId64 "\n", static_cast<void*>(this), startByte, endByte);
    return 0;
}

int CVodSrcBasecControler::getPlayRange(RangeClockTime& start, RangeClockTime& end) {
    clockOfTime(m_play_info.playBeginTime, start);
    clockOfTime(m_play_info.playEndTime, end);
    return 0;
}

// Once the stream has left the new state, the start is the source's current position, unless
// rangeOnly asks for the stored begin. Both values are offsets from the file's begin: a position
// of 10:01:30 in a file from 10:00:00 gives 90000000.
int CVodSrcBasecControler::getPlayRange(IVodStreamSource** source, uint64_t& startUs, uint64_t& endUs,
                                        bool rangeOnly) {
    IVodStreamSource* src = sourceOf(source);
    if (playState() != kStateNew && !rangeOnly) {
        CTime current;
        if (!src || src->getTime(current) == -1) {
            CV_LOG(LOG_ERR, "[%p], vod stream get curTime failed!\n", static_cast<void*>(this));
            return -1;
        }
        startUs = nptMicros(current, m_file_info.fileBeginTime);
    } else {
        startUs = nptMicros(m_play_info.playBeginTime, m_file_info.fileBeginTime);
    }
    endUs = nptMicros(m_play_info.playEndTime, m_file_info.fileBeginTime);
    return 0;
}

// The state changes only after the source has agreed, so a refused pause leaves it as it was.
// process_play_times also pauses through this method.
int CVodSrcBasecControler::pause(IVodStreamSource** source) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invalid process for user!\n", static_cast<void*>(this));
        return -1;
    }
    if (src->pause() < 0) {
        CV_LOG(LOG_ERR, "[%p], vod stream pause failed\n", static_cast<void*>(this));
        return -1;
    }
    setState(kStatePaused);
    return 0;
}

// May arrive from inside a source call made by start. It takes just the play mutex, which start
// does not hold at that moment; waiting for the start mutex here would block that call.
void CVodSrcBasecControler::onFilePlayComplete() { setState(kStateFileComplete); }

void CVodSrcBasecControler::onInitSdpSuccess(IVodStreamSource** source, int rangeType) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invalid vodstream \n", static_cast<void*>(this));
        return;
    }
    // Range type 2 means the file is measured in bytes; the other types use times. The limits read
    // here are those that playPositions and playTimes fit requests to.
    if (rangeType == 2) {
        // int64_t and long long can be different types of the same size, so a long long reference
        // cannot bind to the members directly. The copies begin with the present values, which
        // therefore survive if the source writes nothing.
        long long b = m_file_info.fileBeginPos, e = m_file_info.fileEndPos;
        src->getFileRange(b, e);
        m_file_info.fileBeginPos = b;
        m_file_info.fileEndPos = e;
    } else {
        src->getFileRange(m_file_info.fileBeginTime, m_file_info.fileEndTime);
    }
}

void CVodSrcBasecControler::getRangeText(std::string& text) {
    char buf[256];
    // Each time has at most 31 characters and the fixed text 28, so four times need at most 152
    // and fit into the buffer. The temporary strings live until the call is over.
    std::snprintf(buf, sizeof(buf), "playtime:%s to %s, filetime:%s to %s",
                  formatTime(m_play_info.playBeginTime).c_str(), formatTime(m_play_info.playEndTime).c_str(),
                  formatTime(m_file_info.fileBeginTime).c_str(), formatTime(m_file_info.fileEndTime).c_str());
    text = buf;
}

int CVodSrcBasecControler::streamControl(IVodStreamSource** source, const Json::Value& control) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invalid process for user!\n", static_cast<void*>(this));
        return -1;
    }
    return src->streamControl(control);
}

// ---- CVodSrcZelControler ----

int CVodSrcZelControler::init(IVodStreamSource**, uint8_t) { return 0; }

// The first start attaches the receiver and starts the source; later ones resume it. m_started is
// set after both steps have succeeded, so a failed first start goes through the full path again.
int CVodSrcZelControler::start(IVodStreamSource** source, CTransformatChannel** channel,
                               TransformatParameterEx* description, int dstPacketType, FrameProc& proc,
                               Quorvane::CMediaStreamSender* sender, StreamFrameProc& sourceProc) {
    void* self = static_cast<void*>(this);
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invlid vodstream \n", self);
        return -1;
    }
    if (m_started) {
        src->resume();
        return 0;
    }
    if (attachVodChannel(channel ? *channel : nullptr, description, dstPacketType, proc, sender, self) < 0) return -1;
    if (src->start(sourceProc) < 0) {
        CV_LOG(LOG_ERR, "[%p], vod start streamsource failed.\n", self);
        return -1;
    }
    m_started = 1;
    return 0;
}

int CVodSrcZelControler::stop(IVodStreamSource** source, int, FrameProc&, Quorvane::CMediaStreamSender*, int*) {
    if (IVodStreamSource* src = sourceOf(source)) src->stop();
    return 0;
}

// Absolute millisecond ranges are accepted without effect: neither the source nor the remembered
// range changes.
int CVodSrcZelControler::setPlayRange(IVodStreamSource**, const uint64_t&, const uint64_t&, float) { return 0; }

// Common last step of the range calls in this class. The source decides whether the range is
// acceptable; a negative answer becomes -1.
int CVodSrcZelControler::sendRange(IVodStreamSource* src, const RangeInfo& range, float speed, bool iFrameOnly,
                                   void* playInfo) {
    if (src->setPlayInfo(range, speed, iFrameOnly, playInfo) < 0) {
        CV_LOG(LOG_ERR, "[%p], setPlayInfo failed \n", static_cast<void*>(this));
        return -1;
    }
    return 0;
}

// The type has to match the member of value that is filled, since it tells the source which one to
// read. Index ranges carry no I-frame request and no play information.
int CVodSrcZelControler::setPlayRange(IVodStreamSource** source, const int& startIndex, const int& endIndex,
                                      float speed) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invlid vodstream \n", static_cast<void*>(this));
        return -1;
    }
    RangeInfo r;
    r.type = RangeInfo::rangeTypeIndex;
    r.value.index.start = startIndex;
    r.value.index.end = endIndex;
    return sendRange(src, r, speed, false, nullptr);
}

int CVodSrcZelControler::setPlayRange(IVodStreamSource** source, const int64_t& startByte, const int64_t& endByte,
                                      float speed, bool iFrameOnly, uint8_t* iFrameOnlyOut) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invlid vodstream \n", static_cast<void*>(this));
        return -1;
    }
    RangeInfo r;
    r.type = RangeInfo::rangeTypeByte;
    r.value.byte.start = static_cast<uint64_t>(startByte);
    r.value.byte.end = static_cast<uint64_t>(endByte);
    if (sendRange(src, r, speed, iFrameOnly, nullptr) < 0) return -1;
    // Written after the source has accepted the range, so a refused request leaves the caller's
    // flag unchanged.
    if (iFrameOnlyOut) *iFrameOnlyOut = iFrameOnly ? 1 : 0;
    return 0;
}

// The scale is not forwarded; the source gets the clock times as they came, with the speed.
int CVodSrcZelControler::setPlayRange(IVodStreamSource** source, const RangeClockTime& start,
                                      const RangeClockTime& end, float speed, float, bool iFrameOnly,
                                      uint8_t* iFrameOnlyOut) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invlid vodstream \n", static_cast<void*>(this));
        return -1;
    }
    RangeInfo r;
    r.type = RangeInfo::rangeTypeClock;
    r.value.clock.start = start;
    r.value.clock.end = end;
    if (sendRange(src, r, speed, iFrameOnly, nullptr) < 0) return -1;
    if (iFrameOnlyOut) *iFrameOnlyOut = iFrameOnly ? 1 : 0;
    return 0;
}

// Sends the range as seconds from the file's begin and remembers the start in full microseconds
// for getPlayRange. It is remembered before the source answers, so a refused range is reported
// too.
int CVodSrcZelControler::setPlayRange(IVodStreamSource** source, uint64_t startUs, uint64_t endUs, float speed,
                                      float scale, bool iFrameOnly, uint8_t* iFrameOnlyOut, bool hasSpeed,
                                      const PlayInfo* playInfo) {
    void* self = static_cast<void*>(this);
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invlid vodstream \n", self);
        return -1;
    }
    CV_LOG(LOG_INFO,
           "[%p], setPlayRange, startTime:%" PRIu64 " , endTime:%" PRIu64
           " , hasSpeed:%d, speed:%f, scale:%f, IFrameOnly:%d \n",
           self, startUs, endUs, hasSpeed ? 1 : 0, static_cast<double>(speed), static_cast<double>(scale),
           iFrameOnly ? 1 : 0);
    const uint64_t open = ~0ULL;
    RangeInfo r;
    r.type = RangeInfo::rangeTypeNpt;
    // An open bound is sent as -1.0. The division is done on integers, so 90500000 is sent as 90.0
    // while the remembered start keeps the half second.
    r.value.npt.start = startUs == open ? -1.0 : static_cast<double>(startUs / 1000000);
    r.value.npt.end = endUs == open ? -1.0 : static_cast<double>(endUs / 1000000);
    m_lastStartUs = startUs;
    if (endUs != open) m_lastEndUs = endUs;
    // The host reads the play information; it does not keep or change it.
    if (sendRange(src, r, speed, iFrameOnly, const_cast<PlayInfo*>(playInfo)) < 0) return -1;
    if (iFrameOnlyOut) *iFrameOnlyOut = iFrameOnly ? 1 : 0;
    return 0;
}

// Byte ranges cannot be queried here; the arguments are left unchanged and the caller has to look
// at the result.
int CVodSrcZelControler::getPlayRange(int64_t&, int64_t&) {
    CV_LOG(LOG_ERR, "[%p], unsupport getPlayRange by rangeTypeByte \n", static_cast<void*>(this));
    return -1;
}

int CVodSrcZelControler::getPlayRange(RangeClockTime&, RangeClockTime&) {
    CV_LOG(LOG_ERR, "[%p], unsupport getPlayRange by rangeTypeByte \n", static_cast<void*>(this));
    return -1;
}

// Reports the remembered start if there is one and otherwise asks the source. The end is the
// remembered one, cut to the file length that onInitSdpSuccess has read.
int CVodSrcZelControler::getPlayRange(IVodStreamSource** source, uint64_t& startUs, uint64_t& endUs, bool) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invlid vodstream \n", static_cast<void*>(this));
        return -1;
    }
    const uint64_t open = ~0ULL;
    if (m_lastStartUs != open) {
        startUs = m_lastStartUs;
    } else {
        // Unanswered, or an open or negative start: from the beginning.
        RangeInfo r;
        float speed = 1.0f;
        // Set first, so the zero holds when the source fails, answers with another range type, or
        // gives a start that is not positive or not a number. The upper bound keeps the conversion
        // defined: 1.8e13 seconds are 1.8e19 microseconds, just below the 64-bit maximum of about
        // 1.84e19.
        startUs = 0;
        // A start beyond what 64 bits of microseconds hold is not a time of any file.
        if (src->getPlayInfo(r, speed, nullptr) >= 0 && r.type == RangeInfo::rangeTypeNpt && r.value.npt.start > 0.0 &&
            r.value.npt.start < 1.8e13)
            startUs = static_cast<uint64_t>(r.value.npt.start * 1000000.0);
    }
    // With 3600 seconds of file, an end of 60000000 is reported as it is, while an open end or one
    // past the file gives 3600000000.
    const uint64_t fileUs = static_cast<uint64_t>(m_fileSeconds) * 1000000ULL;
    endUs = (m_lastEndUs != open && m_lastEndUs < fileUs) ? m_lastEndUs : fileUs;
    return 0;
}

// Keeps no paused state; the next start after a first successful one resumes the source anyway.
int CVodSrcZelControler::pause(IVodStreamSource** source) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invalid process for user!\n", static_cast<void*>(this));
        return -1;
    }
    if (src->pause() < 0) {
        CV_LOG(LOG_ERR, "[%p], vod stream pause failed\n", static_cast<void*>(this));
        return -1;
    }
    return 0;
}

// Nothing to record, as start in this class does not distinguish a finished file from a paused
// one.
void CVodSrcZelControler::onFilePlayComplete() {}

// Reads the file's length in seconds, whatever the range type. getPlayRange needs it as the upper
// bound of the end it reports.
void CVodSrcZelControler::onInitSdpSuccess(IVodStreamSource** source, int) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invlid vodstream \n", static_cast<void*>(this));
        return;
    }
    src->getFileRange(m_fileSeconds);
    CV_LOG(LOG_INFO, "[%p], getFileRange %llu \n", static_cast<void*>(this), m_fileSeconds);
}

// Leaves the caller's text as it is, so the caller sees what it put in.
void CVodSrcZelControler::getRangeText(std::string&) {}

// The control goes to the source unchanged and the source's answer is the result; a missing source
// gives -1.
int CVodSrcZelControler::streamControl(IVodStreamSource** source, const Json::Value& control) {
    IVodStreamSource* src = sourceOf(source);
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invalid process for user!\n", static_cast<void*>(this));
        return -1;
    }
    CV_LOG(LOG_ERR, "[%p], CVodSrcZelControler::streamControl\n", static_cast<void*>(this));
    return src->streamControl(control);
}

}  // namespace Corvalent
}  // namespace Norvi
