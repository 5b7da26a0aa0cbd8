// What every transport channel shares: the base's default answers, the
// channel-id rule, the callback slots (taken once, cleared while a call runs
// elsewhere), the media adapter, the diagnose record read within its length,
// and the bounded send backlog of one connection (units whole, commands only
// between units, drop to the next key frame beyond the bound).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Transport/TransportChannelBase.h"
#include "support/Latch.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using corvalent_test::Latch;
using corvalent_test::LogCapture;

namespace {

// Stub that leaves getStrategy, setSendCallback and UpDateRecvbuf alone, so calling those on it
// reaches the base's own answers. The methods it does override do nothing but return a fixed
// value.
class MinimalChannel : public CTransportChannel {
public:
    MinimalChannel() { m_transMode = TransModeInterleave; }
    ~MinimalChannel() override = default;
    int setTransStrategyProcessor(CTransportStrategy*) override { return -1; }
    int setMediaAdapter(IMediaAdapter*) override { return -1; }
    int setMediaCallback(MediaCallback) override { return 0; }
    int sendMedia(const CMediaFrame&, int, int) override { return 0; }
    void stop() override {}
    int setStrategy(int, void*) override { return -1; }
};

// The buffer gets one byte more than the text, so even an empty string asks for a non-zero
// allocation. The frame's size is the text length alone and putBuffer is given no terminator, so
// readers must go by size().
CMediaFrame bytesFrame(const std::string& s, int type = 'P') {
    CMediaFrame f(static_cast<unsigned int>(s.size() + 1), 0);
    f.putBuffer(s.data(), static_cast<unsigned int>(s.size()));
    f.setType(type);
    return f;
}

// Fills the frame with its own type letter, so drained output shows which units survived and in
// what order: sized(400, 'I') becomes 400 letters I.
CMediaFrame sized(size_t n, int type) { return bytesFrame(std::string(n, static_cast<char>(type)), type); }

TEST(TransportChannelBase, DefaultsAndChannelIds) {
    MinimalChannel c;
    EXPECT_EQ(c.getTransMode(), CTransportChannel::TransModeInterleave);
    // A refused getStrategy must leave the caller's value alone, which the 7 makes visible.
    int v = 7;
    EXPECT_EQ(c.getStrategy(1, &v), -1);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(c.setSendCallback(CTransportChannel::SendCallback()), -1);
    bool done = true;
    c.UpDateRecvbuf(bytesFrame("x"), done, 0);
    EXPECT_TRUE(done);

    // Channels come in pairs, so 4 and 5 both belong to media 2 and 255 to media 127. The row for
    // -1 matters because plain integer division by two would truncate it to 0, a valid media
    // index.
    const struct {
        int channel, media;
    } ids[] = {{0, 0}, {1, 0}, {4, 2}, {5, 2}, {14, 7}, {15, 7}, {-1, -1}, {255, 127}};
    for (const auto& id : ids) EXPECT_EQ(mediaIndexOfChannel(id.channel), id.media) << id.channel;
    // Key frames are marked by letter or by number, so both forms are tried; 2 and 0 must not pass
    // as key types.
    for (int t : {int('I'), int('J'), 1, 4}) EXPECT_TRUE(isChannelKeyFrame(t)) << t;
    for (int t : {int('P'), int('B'), int('A'), 2, 0}) EXPECT_FALSE(isChannelKeyFrame(t)) << t;
}

// Each call through a slot becomes one line of text carrying the recorder's name, so comparing the
// whole list checks target, arguments and order at once, and an unexpected extra call shows too.
struct Recorder {
    std::vector<std::string> calls;
    std::string name;
    void media(int channel, const CMediaFrame& f, TransportInfo* info) {
        calls.push_back(name + " media " + std::to_string(channel) + " " + std::to_string(f.size()) +
                        (info ? " info" : " null"));
    }
    // The test calls cb.send with two arguments and expects "null" here, so the slot has to supply
    // a null pointer when the caller gives none.
    void send(int value, const CMediaFrame&, void* p) {
        calls.push_back(name + " send " + std::to_string(value) + (p ? " arg" : " null"));
    }
    void exception(int value) { calls.push_back(name + " exception " + std::to_string(value)); }
    void command(const CMediaFrame& f) {
        calls.push_back(name + " command " + std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size()));
    }
};

TEST(TransportChannelBase, CallbackSlots) {
    ChannelCallbacks cb;
    Recorder a, b;
    a.name = "a";
    b.name = "b";
    const CMediaFrame f = bytesFrame("abcd");
    EXPECT_FALSE(cb.media(2, f, nullptr)) << "empty slot";
    EXPECT_FALSE(cb.send(0, f));
    EXPECT_FALSE(cb.exception(-1));
    EXPECT_FALSE(cb.command(f));

    EXPECT_EQ(cb.setMediaCallback(CTransportChannel::MediaCallback(&a, &Recorder::media)), 0);
    EXPECT_EQ(cb.setMediaCallback(CTransportChannel::MediaCallback(&b, &Recorder::media)), -1) << "taken once";
    TransportInfo info;
    info.kind = 1;
    info.addressLength = 32;
    EXPECT_TRUE(cb.media(5, f, nullptr));
    EXPECT_TRUE(cb.media(4, f, &info));
    // The session leaving clears the slot; a later session may take it.
    EXPECT_EQ(cb.setMediaCallback(CTransportChannel::MediaCallback()), 0);
    EXPECT_FALSE(cb.hasMediaCallback());
    EXPECT_FALSE(cb.media(6, f, nullptr));
    // The same target that was refused while the slot was taken is accepted now, because setting
    // an empty callback released it.
    EXPECT_EQ(cb.setMediaCallback(CTransportChannel::MediaCallback(&b, &Recorder::media)), 0);
    EXPECT_TRUE(cb.media(6, f, nullptr));

    // The send slot has a different rule from the media slot: a second set succeeds, and the later
    // target gets the calls.
    EXPECT_EQ(cb.setSendCallback(CTransportChannel::SendCallback(&a, &Recorder::send)), 0);
    EXPECT_EQ(cb.setSendCallback(CTransportChannel::SendCallback(&b, &Recorder::send)), 0) << "replaced";
    EXPECT_TRUE(cb.send(1400, f));
    cb.setExceptionCallback(CTransportChannel::ExceptionCallback(&a, &Recorder::exception));
    EXPECT_TRUE(cb.exception((3 << 16) | 11));
    cb.setCommandCallback(CTransportChannel::CommandCallback(&b, &Recorder::command));
    EXPECT_TRUE(cb.command(bytesFrame("OPTIONS * RTSP/1.0")));

    // There is no send line for a, since b had replaced it before the first send. The exception
    // value arrives whole: (3 << 16) | 11 is 196608 + 11 = 196619.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"a media 5 4 null", "a media 4 4 info", "a exception 196619"}));
    EXPECT_EQ(b.calls,
              (std::vector<std::string>{"b media 6 4 null", "b send 1400 null", "b command OPTIONS * RTSP/1.0"}));
    cb.clear();
    EXPECT_FALSE(cb.hasSendCallback());
    EXPECT_FALSE(cb.exception(0));
}

// A session leaving while the reactor is inside its callback: the clear returns
// only after that call has ended, so the session may go away right after.
TEST(TransportChannelBase, ClearingWaitsForACallInFlight) {
    ChannelCallbacks cb;
    // Holds a callback open on purpose: entered reports that the call has begun, and release keeps
    // it from ending until the test allows it.
    struct Slow {
        Latch entered, release;
        std::atomic<bool> finished{false};
        void media(int, const CMediaFrame&, TransportInfo*) {
            entered.open();
            release.wait();
            // The yields stretch the time between release and finished, so a clear that did not
            // wait would very likely return while finished is still false.
            for (int i = 0; i < 1000; ++i) std::this_thread::yield();
            finished = true;
        }
    } slow;
    ASSERT_EQ(cb.setMediaCallback(CTransportChannel::MediaCallback(&slow, &Slow::media)), 0);
    std::thread reactor([&] { cb.media(0, bytesFrame("x"), nullptr); });
    // Without this wait the clear could run before the reactor had entered the callback, and there
    // would be no call in flight to wait for.
    ASSERT_TRUE(slow.entered.wait());
    std::atomic<bool> cleared{false};
    // A plain bool is enough: the control thread writes it, and it is read here only after
    // control.join(), which orders the two.
    bool finishedAtClear = false;
    std::thread control([&] {
        // Release has to come before the clear. In the other order the clear would wait for a
        // callback that is itself waiting for release.
        slow.release.open();
        cb.setMediaCallback(CTransportChannel::MediaCallback());
        finishedAtClear = slow.finished.load();
        cleared = true;
    });
    control.join();
    reactor.join();
    EXPECT_TRUE(cleared.load());
    EXPECT_TRUE(finishedAtClear) << "the clear returned while the old callback still ran";

    // A callback may clear its own slot from inside its call.
    struct SelfClearing {
        ChannelCallbacks* cb;
        int calls = 0;
        void exception(int) {
            ++calls;
            // This clear runs inside the very call that a clear otherwise waits for, so the wait
            // must not apply to the calling thread, or it would block on itself.
            cb->setExceptionCallback(CTransportChannel::ExceptionCallback());
        }
    } self{&cb};
    cb.setExceptionCallback(CTransportChannel::ExceptionCallback(&self, &SelfClearing::exception));
    // The first call still reports true although its slot is empty by the time it returns; the
    // second finds nothing to call, so calls stays at 1.
    EXPECT_TRUE(cb.exception(-1));
    EXPECT_FALSE(cb.exception(-1));
    EXPECT_EQ(self.calls, 1);
}

// Adapter with scripted answers. A put arms pending with the chosen number of outputs whatever it
// returns, so when nothing is sent after a result of 0, 2 or -1, the reason is that result and not
// a lack of frames.
class ScriptedAdapter : public IMediaAdapter {
public:
    int putFrame(int mediaIndex, const CMediaFrame& f) override {
        puts.push_back(mediaIndex);
        pending = outputs;
        lastSize = f.size();
        return putResult;
    }
    int getFrame(int, CMediaFrame& out) override {
        if (pending == 0) return -1;
        --pending;
        // One byte longer than the input, so a 10 byte frame comes out as 11 and the test can tell
        // that the adapter's output was sent rather than the original.
        out = sized(lastSize + 1, 'P');
        return 0;
    }
    // Only counts, because the test's adapters live on the stack; the slot must end an adapter
    // through destroy() and not delete it.
    void destroy() override { ++destroyed; }

    int putResult = 1;
    int outputs = 0;
    int pending = 0;
    unsigned lastSize = 0;
    int destroyed = 0;
    std::vector<int> puts;
};

TEST(TransportChannelBase, MediaAdapterTakenOnceEndedOnce) {
    // Declared outside the block below so that both outlive the slot, whose destructor still calls
    // destroy() on the second one.
    ScriptedAdapter first, second;
    {
        ChannelAdapter slot;
        EXPECT_EQ(slot.set(nullptr), -1);
        EXPECT_EQ(slot.set(&first), 0);
        // A refused adapter stays with the caller. If the refusal ended it, second.destroyed would
        // come to 2 by the end instead of 1.
        EXPECT_EQ(slot.set(&second), -1);
        EXPECT_EQ(slot.get(), &first);
        slot.end();
        slot.end();
        EXPECT_EQ(first.destroyed, 1);
        EXPECT_EQ(slot.set(&second), 0);
    }
    EXPECT_EQ(second.destroyed, 1) << "the channel's end ends what it still holds";
    EXPECT_EQ(first.destroyed, 1);

    const struct {
        int putResult, outputs, sendResult;
        int result;
        size_t sent;
    } cases[] = {
        {1, 3, 0, 0, 3},   // three frames ready, all sent
        {0, 3, 0, 0, 0},   // nothing to send yet
        {2, 3, 0, 0, 0},   // any other value: nothing now
        {-1, 3, 0, -1, 0}, // refused
        {1, 2, -1, -1, 2}, // a send fails: the rest still go, the failure is reported
    };
    for (const auto& c : cases) {
        ScriptedAdapter a;
        a.putResult = c.putResult;
        a.outputs = c.outputs;
        std::vector<unsigned> sent;
        // Media index 3 must reach putFrame exactly once. Frames are then expected to be pulled
        // until getFrame runs out, but only when the put returned 1.
        const int r = ChannelAdapter::adapt(a, 3, sized(10, 'P'), [&](const CMediaFrame& f) {
            sent.push_back(f.size());
            return c.sendResult;
        });
        EXPECT_EQ(r, c.result) << c.putResult;
        EXPECT_EQ(sent.size(), c.sent) << c.putResult;
        EXPECT_EQ(a.puts, std::vector<int>{3});
        for (unsigned s : sent) EXPECT_EQ(s, 11u);
    }
}

TEST(TransportChannelBase, DiagnoseRecordReadsNoMoreThanGiven) {
    StreamDiagnoseRecord r;
    for (unsigned char b : r.streamKey) EXPECT_EQ(b, 0);
    EXPECT_STREQ(StreamDiagnoseRecord::optionName(), "TransportOptStreamDiagnose");
    // Exactly sized heap buffers, so a read past the length shows under ASan.
    std::unique_ptr<unsigned char[]> shortValue(new unsigned char[43]);
    std::memset(shortValue.get(), 0x5A, 43);
    EXPECT_EQ(r.set(shortValue.get(), 43), -1);
    EXPECT_EQ(r.set(nullptr, 44), -1);
    // The length is signed, so a negative one has to be refused before it can turn into a huge
    // unsigned count.
    EXPECT_EQ(r.set(shortValue.get(), -1), -1);
    EXPECT_EQ(r.streamKey[0], 0) << "a refusal changes nothing";
    std::unique_ptr<unsigned char[]> value(new unsigned char[44]);
    // Each byte holds its own offset, so the checks below read as a layout: 0 to 3 are unused, 4
    // to 35 streamKey and 36 to 43 frameKey, 44 in all. The value 0x03020100 assumes a
    // little-endian host.
    for (int i = 0; i < 44; ++i) value[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(r.set(value.get(), 44), 0);
    EXPECT_EQ(r.unused, 0x03020100u);
    EXPECT_EQ(r.streamKey[0], 4);
    EXPECT_EQ(r.streamKey[31], 35);
    EXPECT_EQ(r.frameKey[0], 36);
    EXPECT_EQ(r.frameKey[7], 43);
    // A value longer than the record is accepted, and the last byte of frameKey still comes from
    // offset 43.
    std::vector<unsigned char> longer(80, 0xEE);
    EXPECT_EQ(r.set(longer.data(), 80), 0);
    EXPECT_EQ(r.frameKey[7], 0xEE);
}

// Drains the backlog like a writer that manages at most step bytes a call.
std::string drain(SendBacklog& b, uint32_t step) {
    std::string out;
    SendBacklog::Chunk c;
    while (b.next(c)) {
        // The step must be above zero: consuming nothing makes next() offer the same bytes again,
        // and this loop would not end.
        const uint32_t n = std::min(step, c.length);
        out.append(reinterpret_cast<const char*>(c.frame.getBuffer()) + c.offset, n);
        b.consumed(n);
    }
    return out;
}

TEST(SendBacklog, UnitsLeaveWholeAndCommandsWaitForTheUnitInFlight) {
    SendBacklog b;
    EXPECT_TRUE(b.empty());
    b.pushMedia(bytesFrame("AAAAAAAAAA", 'I'));
    b.pushMedia(bytesFrame("BBBBB"));
    SendBacklog::Chunk c;
    ASSERT_TRUE(b.next(c));
    EXPECT_FALSE(c.command);
    EXPECT_EQ(c.length, 10u);
    // A unit counts as in flight from the moment next() returns it, before a single byte is
    // reported as written.
    EXPECT_TRUE(b.unitInFlight()) << "handed to the writer";
    b.consumed(3);
    ASSERT_EQ(b.pushCommand(bytesFrame("[cmd1]")), 0);
    ASSERT_TRUE(b.next(c));
    EXPECT_FALSE(c.command) << "the unit in flight goes on first";
    EXPECT_EQ(c.offset, 3u);
    EXPECT_EQ(c.length, 7u);
    b.consumed(0);
    ASSERT_TRUE(b.next(c));
    EXPECT_EQ(c.offset, 3u) << "nothing written: the same bytes again";
    b.consumed(7);
    EXPECT_FALSE(b.unitInFlight());
    // State here: the unit of A is finished, [cmd1] is waiting and BBBBB has not started. The
    // second command therefore queues behind the first but ahead of the older media unit.
    ASSERT_EQ(b.pushCommand(bytesFrame("[cmd2]")), 0);
    EXPECT_EQ(drain(b, 4), "[cmd1][cmd2]BBBBB") << "commands go before units not yet started";
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.stats().queuedBytes, 0u);
    // Empty frames are not kept.
    b.pushMedia(CMediaFrame());
    // This frame has room for 8 bytes but holds none; what counts is the size, not the capacity.
    b.pushMedia(CMediaFrame(8, 0));
    EXPECT_TRUE(b.empty());
}

TEST(SendBacklog, BeyondTheBoundDropsToTheNextKeyFrame) {
    SendBacklog::Limits lim;
    lim.maxBytes = 1000;
    lim.maxUnits = 100;
    lim.maxCommandBytes = 16;
    using R = SendBacklog::PushResult;
    // Queued bytes go 400, 800, then 1200 would pass 1000 and a drop run starts. The 10 byte
    // frames would fit, yet are dropped because the run is on. The key frame clears the 800 and
    // leaves 400; P makes 800, 300 more would be 1100, and J brings it to exactly 1000, which is
    // still allowed.
    const struct {
        int type;
        size_t size;
        R result;
    } steps[] = {
        {'I', 400, R::kQueued},  {'P', 400, R::kQueued},     {'P', 400, R::kDropStarted},
        {'P', 10, R::kDropped},  {'B', 10, R::kDropped},     {'I', 400, R::kResumed},  // clears I,P: room
        {'P', 400, R::kQueued},  {'P', 300, R::kDropStarted}, {'J', 200, R::kResumed},  // fits: nothing cleared
    };
    LogCapture logs;
    SendBacklog b(lim);
    for (const auto& s : steps) {
        EXPECT_EQ(b.pushMedia(sized(s.size, s.type)), s.result) << char(s.type) << s.size;
    }
    const SendBacklog::Stats st = b.stats();
    // Three refused in the first run, the two queued units cleared by the key frame, and the 300
    // byte frame that began the second run.
    EXPECT_EQ(st.droppedFrames, 6u);
    EXPECT_EQ(st.dropRuns, 2u);
    EXPECT_FALSE(st.dropping);
    EXPECT_EQ(logs.countContaining("dropping to the next key frame"), 2u) << "one line per drop run";
    EXPECT_EQ(logs.countContaining("send backlog resumed at a key frame"), 2u);
    EXPECT_EQ(st.queuedUnits, 3u);
    EXPECT_EQ(st.queuedBytes, 1000u);
    EXPECT_EQ(drain(b, 1 << 20), std::string(400, 'I') + std::string(400, 'P') + std::string(200, 'J'));

    // A key frame with no room clears what has not started and is taken even
    // when it alone is over the bound; the unit in flight stays.
    SendBacklog k(lim);
    EXPECT_EQ(k.pushMedia(sized(600, 'P')), R::kQueued);
    SendBacklog::Chunk c;
    ASSERT_TRUE(k.next(c));
    // Leaves 500 bytes of P in flight. The key frame may clear the unstarted B, but dropping the
    // rest of P would cut a unit in the middle of the stream.
    k.consumed(100);
    EXPECT_EQ(k.pushMedia(sized(300, 'B')), R::kQueued);
    // Flushed rather than resumed, since no drop run was under way when the key frame arrived.
    EXPECT_EQ(k.pushMedia(sized(2500, 'I')), R::kFlushed);
    EXPECT_EQ(k.stats().droppedFrames, 1u);
    EXPECT_EQ(drain(k, 64), std::string(500, 'P') + std::string(2500, 'I'));

    // The unit count bounds too; commands have their own bound and are refused beyond it.
    SendBacklog u(lim);
    lim.maxUnits = 2;
    SendBacklog two(lim);
    EXPECT_EQ(two.pushMedia(sized(1, 'I')), R::kQueued);
    EXPECT_EQ(two.pushMedia(sized(1, 'P')), R::kQueued);
    // Three bytes are far below maxBytes, so only the limit of two units can start this drop.
    EXPECT_EQ(two.pushMedia(sized(1, 'P')), R::kDropStarted);
    EXPECT_EQ(u.pushCommand(bytesFrame("0123456789")), 0);
    // 10 + 10 bytes would pass the command bound of 16. Commands are refused to the caller rather
    // than dropped silently, so the caller can try again.
    EXPECT_EQ(u.pushCommand(bytesFrame("0123456789")), -1);
    EXPECT_EQ(drain(u, 3), "0123456789");
    EXPECT_EQ(u.pushCommand(bytesFrame("0123456789")), 0) << "room again once written";
}

// Pushers on two threads, commands from a third, one writer taking random
// bites: the written stream parses back into whole units and whole commands,
// each source's units in order, and every frame is written or counted dropped.
TEST(SendBacklog, ConcurrentPushersAndAPartialWriter) {
    SendBacklog::Limits lim;
    lim.maxBytes = 8000;
    lim.maxCommandBytes = 4000;
    SendBacklog b(lim);
    constexpr int kFrames = 3000, kCommands = 300;
    // Builds a unit that describes itself: kind, one source digit, id, colon, payload length, bar,
    // payload. Source 1, id 27 and 5 bytes give "M127:5|bbbbb", as 27 % 26 is 1. The header keeps
    // even a zero payload from being an empty frame, which the backlog would discard without
    // counting.
    auto unitOf = [](char kind, int source, int id, size_t payload, int type) {
        std::string s;
        s.push_back(kind);
        s.push_back(static_cast<char>('0' + source));
        const std::string n = std::to_string(id);
        s += n;
        s.push_back(':');
        s += std::to_string(payload);
        s.push_back('|');
        s.append(payload, static_cast<char>('a' + id % 26));
        return bytesFrame(s, type);
    };
    // Must equal the number of pusher threads, two for media and one for commands; each takes one
    // off after its last push.
    std::atomic<int> running{3};
    std::vector<std::thread> pushers;
    for (int src = 0; src < 2; ++src) {
        pushers.emplace_back([&, src] {
            std::mt19937 rng(src + 1);
            for (int i = 0; i < kFrames; ++i) {
                // A key frame at every 25th id lets a drop run end, so the test goes through
                // dropping and resuming many times rather than losing all that follows the first
                // overflow.
                const int type = (i % 25 == 0 || i == kFrames - 1) ? 'I' : 'P';
                b.pushMedia(unitOf('M', src, i, rng() % 700, type));
                if (i % 64 == 0) std::this_thread::yield();
            }
            --running;
        });
    }
    pushers.emplace_back([&] {
        // A refused command is retried before i moves on, so ids enter the queue without gaps,
        // which the parser below relies on.
        for (int i = 0; i < kCommands; ++i) {
            while (b.pushCommand(unitOf('C', 9, i, 20, 0)) != 0) std::this_thread::yield();
        }
        --running;
    });
    std::string wire;
    std::mt19937 rng(7);
    SendBacklog::Chunk c;
    // The order of the two tests matters. Once running is 0 no more pushes can come, so empty()
    // read afterwards is final; read the other way round, a last push could slip in between and be
    // left behind.
    while (running.load() > 0 || !b.empty()) {
        if (!b.next(c)) {
            std::this_thread::yield();
            continue;
        }
        // May be 0, like a write that took nothing. The template argument is needed because the
        // generator's result type can be wider than uint32_t.
        const uint32_t n = std::min<uint32_t>(c.length, rng() % 1500);
        wire.append(reinterpret_cast<const char*>(c.frame.getBuffer()) + c.offset, n);
        b.consumed(n);
    }
    for (auto& t : pushers) t.join();

    size_t pos = 0;
    // Indexed by the source digit: 0 and 1 for media, 9 for commands. Starting at -1 lets id 0
    // pass the greater-than check.
    int lastId[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int commands = 0, mediaUnits = 0;
    while (pos < wire.size()) {
        // Payloads are lowercase letters, so after a cut unit the parser would land on something
        // other than M or C.
        ASSERT_TRUE(wire[pos] == 'M' || wire[pos] == 'C') << "a unit was cut at " << pos;
        const char kind = wire[pos];
        const int src = wire[pos + 1] - '0';
        const size_t colon = wire.find(':', pos), bar = wire.find('|', pos);
        ASSERT_NE(colon, std::string::npos);
        ASSERT_NE(bar, std::string::npos);
        const int id = std::stoi(wire.substr(pos + 2, colon - pos - 2));
        const size_t payload = std::stoul(wire.substr(colon + 1, bar - colon - 1));
        ASSERT_LE(bar + 1 + payload, wire.size());
        EXPECT_EQ(wire.substr(bar + 1, payload), std::string(payload, static_cast<char>('a' + id % 26)));
        // Greater is enough, because dropped media units leave gaps in the ids; commands get the
        // stricter check below.
        EXPECT_GT(id, lastId[src]) << "out of order";
        lastId[src] = id;
        if (kind == 'C') {
            EXPECT_EQ(id, commands) << "commands are never dropped";
            ++commands;
        } else {
            ++mediaUnits;
        }
        pos = bar + 1 + payload;
    }
    EXPECT_EQ(commands, kCommands);
    // The count depends on thread timing, so it is recorded and not compared with a fixed number.
    RecordProperty("droppedFrames", std::to_string(b.stats().droppedFrames));
    // Every frame was either written whole or counted as dropped.
    EXPECT_EQ(static_cast<uint64_t>(mediaUnits) + b.stats().droppedFrames, 2u * kFrames);
}

}  // namespace
