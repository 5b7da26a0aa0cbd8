/*
 * Replaces what surrounds a media session so that a test can drive it and look at the outcome.
 * SourceFactory::make, bound through proc(), creates a ScriptedLiveSource, which stores the
 * callbacks given to init and start; the test then pushes events and frames into them with emit
 * and deliver. FakeTransportChannel keeps copies of what sendMedia receives, and RecordingObserver
 * copies of the events. Factory and sources share one SourceLog, so the calls can still be read
 * after a source has deleted itself. The scripted results are plain fields that have to be set
 * before the calls that read them.
 */
#pragma once
// Stand-ins around a media session: a transport channel that records what it is
// given, a scripted host live source, and an observer that records its events.
// Each is safe to call from several threads.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamSource.h"
#include "Corvalent/Transport/TransportChannel.h"
#include "Corvalent/Util/MediaFrame.h"

namespace corvalent_test {

using Norvi::Corvalent::CMediaFrame;
using Norvi::Corvalent::CTransportChannel;

// Sessions made by CMediaSession::create end through destroy().
struct SessionDeleter {
    // unique_ptr skips its deleter for a null pointer; the test covers a direct call.
    void operator()(Norvi::Corvalent::CMediaSession* s) const {
        if (s) s->destroy();
    }
};
using SessionPtr = std::unique_ptr<Norvi::Corvalent::CMediaSession, SessionDeleter>;

// Asks for the play answer of every media, then plays them all; the first
// failing result, 0 when both succeed.
inline int playAllMedia(Norvi::Corvalent::CMediaSession& s, Norvi::Corvalent::MediaPlayInfoResponse& pr) {
    Norvi::Corvalent::MediaPlayInfoRequest play;
    play.mediaIndex = -1;
    // The order is fixed because pr goes from this call into playMedia. When this one fails,
    // playMedia is not called.
    const int r = s.getPlayResponseInfo(play, pr);
    return r != 0 ? r : s.playMedia(play, pr);
}

// createMedia's request for the live source id, made by proc.
inline Norvi::Corvalent::MediaCreateInfoRequest liveCreateRequest(const char* id,
                                                                  Norvi::Corvalent::LiveStreamCreateProc proc,
                                                                  uint32_t flags) {
    Norvi::Corvalent::MediaCreateInfoRequest r;
    r.flags = flags;
    r.dataSourceType = 0;
    r.dataSourceId = id;
    r.liveStreamCreateProc = proc;
    return r;
}

// configMedia's request for one media: RTP on rtpChannel, RTCP on the next,
// 1400-byte packets.
inline Norvi::Corvalent::MediaConfigInfoRequest mediaConfigRequest(int index, uint32_t direction, int pkttype,
                                                                   uint32_t rtpChannel, uint8_t rtcp = 0) {
    Norvi::Corvalent::MediaConfigInfoRequest c;
    c.mediaIndex = index;
    c.dataDirection = direction;
    c.rtpChannel = rtpChannel;
    // One media takes two channel numbers: rtpChannel 0 gives 0 and 1, so a second media should
    // start at 2. The RTCP number is set even when rtcp is 0.
    c.rtcpChannel = rtpChannel + 1;
    c.pkttype = pkttype;
    c.packetSize = 1400;
    c.need_rtcp = rtcp;
    return c;
}

// A described H.264 video and AAC audio pair, named session.
inline std::string avSdp(const std::string& session) {
    // session goes into the s= line as it is, so it must not contain a line break. The payload
    // numbers 96 and 97 tie each m= line to its rtpmap.
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=" + session +
           "\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
           "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1188;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
           "a=control:trackID=1\r\n";
}

// One sendMedia call. bytes is a copy, so later changes to the frame's memory do not show here; it
// stays empty when keepBytes is off.
struct SentFrame {
    int channel = 0;
    int flag = 0;
    int type = 0;
    int sequence = 0;
    std::vector<uint8_t> bytes;
};

// Stores callbacks without calling them; a test invokes them itself. The setters that answer -1
// ignore their argument.
class FakeTransportChannel : public CTransportChannel {
public:
    FakeTransportChannel() = default;
    ~FakeTransportChannel() override = default;

    int setTransStrategyProcessor(Norvi::Corvalent::CTransportStrategy*) override { return -1; }
    int setMediaAdapter(Norvi::Corvalent::IMediaAdapter*) override { return -1; }
    int setMediaCallback(MediaCallback cb) override {
        std::lock_guard<std::mutex> g(m_mutex);
        // Counted and stored before the scripted result is returned, so with a failing
        // mediaCallbackResult the callback is still in place.
        ++mediaCallbackCalls;
        mediaCallback = cb;
        return mediaCallbackResult;
    }
    int sendMedia(const CMediaFrame& frame, int channel, int flag) override {
        std::lock_guard<std::mutex> g(m_mutex);
        SentFrame s;
        s.channel = channel;
        s.flag = flag;
        s.type = frame.getType();
        s.sequence = frame.getSequence();
        if (keepBytes) s.bytes.assign(frame.getBuffer(), frame.getBuffer() + frame.size());
        // Recorded whatever sendResult says: a send scripted to fail still appears in sent().
        m_sent.push_back(std::move(s));
        // Raised inside the lock, after the push. So once sentCount() has given n, sent() returns
        // at least n frames unless clearSent ran in between.
        m_sentCount.fetch_add(1, std::memory_order_relaxed);
        return sendResult;
    }
    void stop() override {}
    int setStrategy(int, void*) override { return -1; }
    void setFrameState(Norvi::Component::TComPtr<Norvi::Corvalent::IFrameState>) override {
        std::lock_guard<std::mutex> g(m_mutex);
        ++frameStateCalls;
    }
    // Answers strategyValue for whichever strategy is asked, written as an int, so value must
    // point to one. A null value is skipped and still gives 0.
    int getStrategy(int, void* value) override {
        if (value) *static_cast<int*>(value) = strategyValue;
        return 0;
    }
    int setSendCallback(SendCallback cb) override {
        std::lock_guard<std::mutex> g(m_mutex);
        sendCallback = cb;
        return 0;
    }

    std::vector<SentFrame> sent() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_sent;
    }
    // Lets a test poll during the flow without the lock or a copy of the list.
    size_t sentCount() const { return m_sentCount.load(); }
    void clearSent() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_sent.clear();
        // Reset under the same lock as the list; otherwise a send in between would be in the list
        // but not in the count.
        m_sentCount = 0;
    }
    bool hasMediaCallback() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return !mediaCallback.empty();
    }

    // Settings and records (set before use; read after the flow).
    int mediaCallbackResult = 0;
    int sendResult = 0;
    int strategyValue = 1;
    bool keepBytes = true;
    int mediaCallbackCalls = 0;
    int frameStateCalls = 0;
    MediaCallback mediaCallback;
    SendCallback sendCallback;

private:
    mutable std::mutex m_mutex;
    std::vector<SentFrame> m_sent;
    std::atomic<size_t> m_sentCount{0};
};

// What a scripted source was asked, kept beyond the source's own life.
struct SourceLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& c) {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(c);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(mutex);
        return calls;
    }
    // Compares whole entries, arguments included: after "enable 0" and "enable 1", count("enable
    // 1") is 1 and count("enable") is 0.
    int count(const std::string& c) {
        std::lock_guard<std::mutex> g(mutex);
        int n = 0;
        for (const std::string& s : calls) n += s == c;
        return n;
    }
};

// Has to be created with new, since destroy() deletes it. m_mutex guards the two callbacks, while
// the log has a lock of its own.
class ScriptedLiveSource : public Norvi::Corvalent::ILiveStreamSource {
public:
    using StreamEventProc = Norvi::Corvalent::StreamEventProc;
    using StreamFrameProc = Norvi::Corvalent::StreamFrameProc;

    explicit ScriptedLiveSource(std::shared_ptr<SourceLog> log) : m_log(std::move(log)) {}

    int init(StreamEventProc proc) override {
        m_log->add("init");
        // A negative result leaves the event callback unset. Zero or a positive value counts as
        // success and is returned unchanged.
        if (initResult < 0) return initResult;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_events = proc;
        }
        // Runs after the block above has released m_mutex, because emit locks it again and
        // std::mutex is not recursive. The receiver gets this event before init has returned.
        if (eventInsideInit >= 0) emit(eventInsideInit, sdpInsideInit);
        return initResult;
    }
    int start(StreamFrameProc proc) override {
        m_log->add("start");
        // Unlike init, a positive startResult is not passed on: start then returns 0.
        if (startResult < 0) return startResult;
        std::lock_guard<std::mutex> g(m_mutex);
        m_frames = proc;
        return 0;
    }
    int stop() override {
        m_log->add("stop");
        std::lock_guard<std::mutex> g(m_mutex);
        // From here deliver returns false. A deliver that had already copied the callback can
        // still call it once.
        m_frames.clear();
        return 0;
    }
    int setIFrame() override {
        m_log->add("setIFrame");
        return 0;
    }
    int getPacketType() override { return packetType; }
    // count is the room in ssrcs on entry and the number written on return: three listed with room
    // for 2 give 2, one listed gives 1.
    void getSSRC(unsigned int* ssrcs, int& count) override {
        int n = 0;
        for (; n < count && n < static_cast<int>(ssrcList.size()); ++n) ssrcs[n] = ssrcList[static_cast<size_t>(n)];
        count = n;
    }
    int enableMedia(int i) override {
        m_log->add("enable " + std::to_string(i));
        return enableResult;
    }
    int disableMedia(int i) override {
        m_log->add("disable " + std::to_string(i));
        return 0;
    }
    int destroy() override {
        m_log->add("destroy");
        // The log entry comes first because m_log goes with the object. Nothing may use the source
        // afterwards, including a pointer kept in SourceFactory::last.
        delete this;
        return 0;
    }
    int setOption(int option, const void* value, unsigned int length) override {
        std::string v;
        // Option 3 is logged as text of length bytes, others as a number when 1 or 4 bytes long.
        // One byte of value 1 for option 5 gives "option 5=1"; other lengths leave nothing behind
        // the equals sign.
        if (option == 3)
            v.assign(static_cast<const char*>(value), length);
        else if (length == 1)
            v = std::to_string(*static_cast<const uint8_t*>(value));
        else if (length == 4)
            v = std::to_string(*static_cast<const uint32_t*>(value));
        m_log->add("option " + std::to_string(option) + "=" + v);
        return 0;
    }
    int resume() override {
        m_log->add("resume");
        return 0;
    }

    // Host side: report an event with a description text; deliver a frame.
    void emit(int event, const std::string& sdp, uint64_t sessionId = 0) {
        auto info = std::make_unique<Norvi::Corvalent::StreamEventInfo>();
        info->kind = 3;
        // Copies at most one byte less than the field holds, so a longer description is cut.
        std::strncpy(info->sdp, sdp.c_str(), sizeof(info->sdp) - 1);
        info->sessionId = sessionId;
        StreamEventProc p;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            // Copied under the lock and called outside it, so the handler may call start or stop
            // on this source without deadlock. The record ends with emit, so a handler must copy
            // what it wants to keep. Call emit after an init that succeeded.
            p = m_events;
        }
        p(event, info.get());
    }
    bool deliver(int mediaIndex, CMediaFrame& frame) {
        StreamFrameProc p;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            p = m_frames;
        }
        // False before a successful start and after stop, which tells the test that the frame went
        // nowhere.
        if (p.empty()) return false;
        p(mediaIndex, frame);
        return true;
    }

    int packetType = 0;
    int initResult = 0;
    int startResult = 0;
    int enableResult = 0;
    // Negative means no event during init.
    int eventInsideInit = -1;
    std::string sdpInsideInit;
    std::vector<unsigned int> ssrcList;

private:
    std::shared_ptr<SourceLog> m_log;
    std::mutex m_mutex;
    StreamEventProc m_events;
    StreamFrameProc m_frames;
};

// The host's creation procedure: makes scripted sources and remembers the last one.
class SourceFactory {
public:
    SourceFactory() : log(std::make_shared<SourceLog>()) {}
    Norvi::Corvalent::ILiveStreamSource* make(const char* id) {
        // Logged and counted before failCreate is looked at, so a refused creation shows too; last
        // then keeps its earlier value.
        log->add(std::string("create ") + id);
        ++created;
        if (failCreate) return nullptr;
        auto* s = new ScriptedLiveSource(log);
        // Settings are copied at creation, so later changes to the factory reach the next source
        // only. startResult and enableResult are not among them and are set through last.
        s->packetType = packetType;
        s->ssrcList = ssrcList;
        s->eventInsideInit = eventInsideInit;
        s->sdpInsideInit = sdpInsideInit;
        s->initResult = initResult;
        last = s;
        return s;
    }
    Norvi::Corvalent::LiveStreamCreateProc proc() {
        // Binds this object's address, so the factory must stay in place for as long as the
        // procedure may be called.
        return Norvi::Corvalent::LiveStreamCreateProc(this, &SourceFactory::make);
    }

    std::shared_ptr<SourceLog> log;
    ScriptedLiveSource* last = nullptr;  // valid until the data source destroys it
    int created = 0;
    bool failCreate = false;
    int packetType = 0;
    int initResult = 0;
    int eventInsideInit = -1;
    std::string sdpInsideInit;
    std::vector<unsigned int> ssrcList;
};

struct ObservedEvent {
    int event = 0;
    bool sdpEvent = false;  // onSdpEvent, else onOtherEvent
    // Tells a null parameter from a record whose fields are zero or empty.
    bool hasRecord = false;
    std::string sdp;
    int type = 0;
    int mediaIndex = 0;
    std::string text;  // of an onOtherEvent text parameter
};

class RecordingObserver : public Norvi::Corvalent::IMediaEventObserver {
public:
    int onSdpEvent(int event, const Norvi::Corvalent::TransformatParameterEx* p) override {
        std::lock_guard<std::mutex> g(m_mutex);
        ObservedEvent e;
        e.event = event;
        e.sdpEvent = true;
        e.hasRecord = p != nullptr;
        // Copies the text, so the record need not outlive the call.
        if (p) e.sdp = p->sdp;
        m_events.push_back(e);
        return 0;
    }
    int onOtherEvent(int event, const Norvi::Corvalent::EventParameter* p) override {
        std::lock_guard<std::mutex> g(m_mutex);
        ObservedEvent e;
        e.event = event;
        e.sdpEvent = false;
        e.hasRecord = p != nullptr;
        if (p) {
            e.type = p->type;
            e.mediaIndex = p->mediaIndex;
            // Taken by length, not up to a NUL. Other types, or null data, leave text empty while
            // type and mediaIndex are still recorded.
            if (p->type == 3 && p->data) e.text.assign(static_cast<const char*>(p->data), static_cast<size_t>(p->length));
        }
        m_events.push_back(e);
        return 0;
    }
    // Returns a copy, so a test can go through it while further events arrive.
    std::vector<ObservedEvent> events() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ObservedEvent> m_events;
};

} // namespace corvalent_test
