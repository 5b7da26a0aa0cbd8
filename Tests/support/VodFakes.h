/*
 * Stands in for a host's recorded-file source, so a test can steer what the library gets back and
 * check what it asked for. Library calls come in through the overridden methods; most of them add
 * a line of text to a shared log and return a result the test has set. In the other direction,
 * init and start store the library's two callbacks, and emit and deliver call them from whichever
 * thread the test uses. Nothing reaches the library before init for events, or before a successful
 * start for frames.
 */
#pragma once
// A scripted host playback source: it records each call the library makes (as
// text, in order, kept in a log that outlives the source) and answers from its
// settings. emit() and deliver() stand in for the host's event and frame threads.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalent/Media/StreamSource.h"
#include "Ostrel/Time.h"
#include "support/SessionFakes.h"

namespace corvalent_test {

// The text is 19 characters, such as "2026-01-02 10:00:20", so it fits the buffer; log entries are
// compared in this form.
inline std::string timeText(const Norvi::Ostrel::CTime& t) {
    char buf[32];
    t.format(buf, sizeof(buf), "yyyy-MM-dd HH:mm:ss");
    return buf;
}

// Create it with new: destroy() deletes the object, so one on the stack or held by a smart pointer
// would be freed twice. To check calls after that, keep the shared log passed to the constructor,
// since calls() needs the live object.
class ScriptedVodSource : public Norvi::Corvalent::IVodStreamSource {
public:
    using CTime = Norvi::Ostrel::CTime;
    using RangeInfo = Norvi::Corvalent::RangeInfo;
    using StreamEventProc = Norvi::Corvalent::StreamEventProc;
    using StreamFrameProc = Norvi::Corvalent::StreamFrameProc;

    // With the default argument the log belongs to this source alone and goes away with it.
    explicit ScriptedVodSource(std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>()) : m_log(std::move(log)) {}

    int init(StreamEventProc proc) override {
        m_log->add("init");
        std::lock_guard<std::mutex> g(m_mutex);
        // The callback is kept even when initResult reports a failure, so emit works in that case
        // too.
        m_events = proc;
        return initResult;
    }
    int start(StreamFrameProc proc) override {
        m_log->add("start");
        // A negative setting refuses the start and stores no callback, so deliver keeps returning
        // false. Zero and positive settings both return 0.
        if (startResult < 0) return startResult;
        std::lock_guard<std::mutex> g(m_mutex);
        m_frames = proc;
        return 0;
    }
    int stop() override {
        m_log->add("stop");
        std::lock_guard<std::mutex> g(m_mutex);
        // Dropping the callback is what makes later deliver calls return false; the event callback
        // stays, so emit still works after stop.
        m_frames.clear();
        return 0;
    }
    int enableMedia(int i) override {
        m_log->add("enable " + std::to_string(i));
        return 0;
    }
    int disableMedia(int i) override {
        m_log->add("disable " + std::to_string(i));
        return 0;
    }
    int destroy() override {
        m_log->add("destroy");
        // Has to come after the log entry, as no member may be touched once the object is gone.
        delete this;
        return 0;
    }
    void getSSRC(unsigned int* ssrcs, int& count) override {
        int n = 0;
        // count is the array's capacity on entry and the number written on return: with three
        // entries in ssrcList and a count of 2, two are written and count stays 2.
        for (; n < count && n < static_cast<int>(ssrcList.size()); ++n) ssrcs[n] = ssrcList[static_cast<size_t>(n)];
        count = n;
    }
    int pause() override { return rec("pause", pauseResult); }
    int resume() override { return rec("resume", resumeResult); }
    // num() prints the shortest form, so 2.0f is logged as "setSpeed 2" and 0.5f as "setSpeed
    // 0.5".
    int setSpeed(float s) override { return rec("setSpeed " + num(s), setSpeedResult); }
    int setScale(float s) override { return rec("setScale " + num(s), setScaleResult); }
    int seekByTime(const CTime& t) override { return rec("seekByTime " + timeText(t), seekResult); }
    int getTime(CTime& t) override {
        // The time is written whatever getTimeResult says, and the call leaves no log entry.
        t = currentTime;
        return getTimeResult;
    }
    int getFileRange(long long& b, long long& e) override {
        // With a negative result both outputs stay as the caller had them. This byte form is not
        // logged, while the time form below is; both share fileRangeResult.
        if (fileRangeResult >= 0) {
            b = fileBeginPos;
            e = fileEndPos;
        }
        return fileRangeResult;
    }
    int getFileRange(CTime& b, CTime& e) override {
        m_log->add("getFileRange times");
        if (fileRangeResult >= 0) {
            b = fileBegin;
            e = fileEnd;
        }
        return fileRangeResult;
    }
    int getFileRange(unsigned long long& seconds) override {
        // Does not look at fileRangeResult: this form succeeds even when the other two are set to
        // fail.
        seconds = fileSeconds;
        return 0;
    }
    int limit(const long long& b, const long long& e) override {
        // Byte and time limits share limitResult and the word "limit"; only the arguments tell
        // them apart in the log.
        return rec("limit " + std::to_string(b) + " " + std::to_string(e), limitResult);
    }
    int limit(const CTime& b, const CTime& e) override {
        return rec("limit " + timeText(b) + " " + timeText(e), limitResult);
    }
    int getPacketType() override { return packetType; }
    bool newPlay() override {
        m_log->add("newPlay");
        return newPlayResult;
    }
    int getCurPos(long long& pos) override {
        pos = currentPos;
        return getCurPosResult;
    }
    int seekByByte(long long pos) override { return rec("seekByByte " + std::to_string(pos), seekResult); }
    int setOption(opiontype option, void* value) override {
        std::string v;
        // What value points to depends on the option: one byte for these, a C string for the
        // source text. For other options the pointer is not read, and the entry ends in a space
        // after the option number.
        if (option == VOD_OPT_IFRAME_ONLY || option == VOD_OPT_CHECK_FLAG || option == VOD_OPT_UTC_SUPPORT ||
            option == VOD_OPT_SUP_RAW_TRANS || option == VOD_OPT_REVERSE)
            v = std::to_string(*static_cast<uint8_t*>(value));
        else if (option == VOD_OPT_SOURCE_TEXT)
            v = static_cast<const char*>(value);
        m_log->add("setOption " + std::to_string(option) + " " + v);
        return 0;
    }
    int seekByIndex(int i) override { return rec("seekByIndex " + std::to_string(i), seekResult); }
    bool checkSrcLimit() override { return srcLimits; }
    int srcLimit(const CTime& b, const CTime& e, float s) override {
        return rec("srcLimit " + timeText(b) + " " + timeText(e) + " " + num(s), 0);
    }
    int getPlayRange(CTime& b, CTime& e) override {
        b = srcPlayBegin;
        e = srcPlayEnd;
        return 0;
    }
    int getErrinfo(std::string& text, void*) override {
        text = errText;
        return 0;
    }
    int getOption(opiontype option, void* value, int length) override {
        auto it = options.find(option);
        // An option the test has not listed, or a buffer length other than 1, gets -1 and leaves
        // value untouched.
        if (it == options.end() || length != 1) return -1;
        *static_cast<uint8_t*>(value) = it->second;
        return 0;
    }
    int setPlayInfo(RangeInfo range, float speed, bool iFrameOnly, void* playInfo) override {
        // The entry is built up in pieces. Kind 0 from 10 to 20 at speed 2, without I-frame mode
        // or play info, reads "setPlayInfo kind 0 10 20 speed 2 iframe 0 noinfo".
        std::string r = "setPlayInfo kind " + std::to_string(range.type);
        // Only the member of value that belongs to the kind is read. A kind without a case here
        // logs its number and no bounds.
        switch (range.type) {
            case 0: r += " " + num(range.value.npt.start) + " " + num(range.value.npt.end); break;
            // The number after the dash is the start hour, not a month: a range from 10 h in 2026
            // to some time in 2026 reads "2026-10 2026".
            case 1: r += " " + std::to_string(range.value.clock.start.year) + "-" +
                         std::to_string(range.value.clock.start.hour) + " " +
                         std::to_string(range.value.clock.end.year); break;
            case 2: r += " " + std::to_string(range.value.byte.start) + " " + std::to_string(range.value.byte.end); break;
            case 4: r += " " + std::to_string(range.value.index.start) + " " + std::to_string(range.value.index.end); break;
            default: break;
        }
        r += " speed " + num(speed) + " iframe " + std::to_string(iFrameOnly ? 1 : 0) +
             (playInfo ? " info" : " noinfo");
        return rec(r, setPlayInfoResult);
    }
    int getPlayInfo(RangeInfo& range, float& speed, void*) override {
        // The range and a speed of 1 are filled in even when getPlayInfoResult is a failure.
        range = playInfoAnswer;
        speed = 1.0f;
        return getPlayInfoResult;
    }
    // toStyledString() breaks its text into lines, so one log entry can span several. The result
    // is fixed at 7, which a test can look for.
    int streamControl(const Json::Value& v) override { return rec("streamControl " + v.toStyledString(), 7); }
    int update(const std::string& text) override { return rec("update " + text, updateResult); }
    bool getFrameByTime(const std::string& text, unsigned long long seconds, unsigned int operId, bool flag,
                        void*) override {
        // The last pointer argument is not logged, and the request is accepted without any frame
        // being produced.
        m_log->add("getFrameByTime " + text + " " + std::to_string(seconds) + " " + std::to_string(operId) + " " +
                   std::to_string(flag ? 1 : 0));
        return true;
    }
    int clearFrameState() override { return rec("clearFrameState", 0); }
    int setOperId(unsigned int id) override { return rec("setOperId " + std::to_string(id), 0); }

    // The host's event thread: hands (event, record with this text) to the library.
    // Record kind 3: the description's media in order are the media indexes.
    void emit(int event, const std::string& sdp = std::string(), int kind = 3) {
        // The callback is copied under the lock and called outside it. The library may call stop()
        // or start() from inside the callback, and those take the same non-recursive mutex.
        StreamEventProc p;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            p = m_events;
        }
        // The record lives only until emit returns, so a callback that needs it later has to copy
        // it.
        auto info = std::make_unique<Norvi::Corvalent::StreamEventInfo>();
        info->kind = kind;
        // Text that does not fit is cut, leaving the field's last byte unwritten.
        std::strncpy(info->sdp, sdp.c_str(), sizeof(info->sdp) - 1);
        if (!p.empty()) p(event, info.get());
    }
    // The host's frame thread: false before start or after stop.
    bool deliver(int mediaIndex, CMediaFrame& frame) {
        StreamFrameProc p;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            p = m_frames;
        }
        // A false return tells the test that the library was not listening; emit gives no such
        // sign and just drops the event.
        if (p.empty()) return false;
        p(mediaIndex, frame);
        return true;
    }
    // Follows the stored frame callback, so it is true from a successful start until stop.
    bool started() {
        std::lock_guard<std::mutex> g(m_mutex);
        return !m_frames.empty();
    }

    std::vector<std::string> calls() { return m_log->get(); }
    void clearCalls() {
        // Clears the log for everyone who shares it, not just for this source.
        std::lock_guard<std::mutex> g(m_log->mutex);
        m_log->calls.clear();
    }

    // Settings (set before use).
    std::map<int, uint8_t> options;  // getOption answers; absent: unanswered
    int initResult = 0, startResult = 0, pauseResult = 0, resumeResult = 0, setSpeedResult = 0, setScaleResult = 0;
    int seekResult = 0, getTimeResult = 0, fileRangeResult = 0, limitResult = 0, getCurPosResult = 0;
    // update answers -1 unless a test changes it; the other result settings start at 0.
    int setPlayInfoResult = 0, getPlayInfoResult = 0, updateResult = -1;
    bool newPlayResult = true, srcLimits = false;
    int packetType = 1;
    CTime fileBegin{2026, 1, 2, 10, 0, 0}, fileEnd{2026, 1, 2, 10, 1, 0};  // a one-minute file
    // 20 seconds into the default file, which begins at 10:00:00.
    CTime currentTime{2026, 1, 2, 10, 0, 20};
    CTime srcPlayBegin, srcPlayEnd;
    long long fileBeginPos = 0, fileEndPos = 1000000, currentPos = 0;
    // Matches the one minute between fileBegin and fileEnd, but nothing ties them together: a test
    // that changes one has to change the other.
    unsigned long long fileSeconds = 60;
    RangeInfo playInfoAnswer;
    std::vector<unsigned int> ssrcList;
    std::string errText;

private:
    // %g keeps six significant digits, so 1234567 would be logged as 1.23457e+06.
    static std::string num(double v) {
        char b[32];
        std::snprintf(b, sizeof(b), "%g", v);
        return b;
    }
    int rec(const std::string& c, int result) {
        m_log->add(c);
        return result;
    }

    std::shared_ptr<SourceLog> m_log;
    // Guards the two callbacks only. The settings are read without it, which is why they are set
    // before the source is in use.
    std::mutex m_mutex;
    StreamEventProc m_events;
    StreamFrameProc m_frames;
};

// One H.264 video, as a recorded file describes it.
inline const std::string kVodVideoSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=vod\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";

// Host order for a VoD sender of that video: setTransport, createMedia of id
// made by proc (reverse mode 0), the source's description, configMedia of
// media 0 on channels 0/1. False, with a test failure, at the first failing step.
bool openVodVideoSender(Norvi::Corvalent::CMediaSession& s, Norvi::Corvalent::CTransportChannel* channel,
                        const char* id, Norvi::Corvalent::VodStreamCreateProc proc, ScriptedVodSource& source);

}  // namespace corvalent_test
