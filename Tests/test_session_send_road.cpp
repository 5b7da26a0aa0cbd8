// The session's send step between its data source and its transport channel:
// the first-key-frame gate, pacing of a replayed cache, the paused cache,
// notices, the stream hook, send failures, the retransmission store, a due
// RTCP report, and SRTP with our CSrtpStream, whose output Debian's libsrtp2
// unprotects packet by packet back to the frame we were given.
#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/RtcpParser.h"
#include "Corvalent/Security/SrtpStream.h"
#include "Media/MediaSessionImpl.h"
#include "Ostrel/Time.h"
#include "Transport/TransportChannelBase.h"
#include "support/AppDataHook.h"
#include "support/LibSrtpPeer.h"
#include "support/LogCapture.h"
#include "support/SessionFakes.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;
using Bytes = std::vector<unsigned char>;

namespace {

// The same value goes into each packet head, the report parser, the stream's key setup and the
// libsrtp2 policy. They have to agree, because the receiving policy is set up for this one SSRC.
constexpr uint32_t kSsrc = 0x51E5D001;
// These are the channels of media 0 under the fixture's 2 * i and 2 * i + 1 numbering, so checks
// against them hold for media 0 alone.
constexpr int kRtpChannel = 0, kRtcpChannel = 1;

// For a sent frame it is the interleave head that says which channel a packet belongs to, so RTP
// and RTCP can be told apart after splitting.
struct Packet {
    int channel;
    Bytes bytes;  // without the interleave head
};

// Builds a 12-byte RTP head in network byte order (version 2, no padding, extension or CSRC,
// marker clear, payload type 96), then a payload that steps by 13 from fill, modulo 256. Shifted
// or damaged bytes therefore fail a comparison.
Bytes rtpPacket(uint16_t seq, uint32_t ts, size_t payload, unsigned char fill) {
    Bytes p = {0x80, 96, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq),
               static_cast<unsigned char>(ts >> 24), static_cast<unsigned char>(ts >> 16),
               static_cast<unsigned char>(ts >> 8), static_cast<unsigned char>(ts),
               static_cast<unsigned char>(kSsrc >> 24), static_cast<unsigned char>(kSsrc >> 16),
               static_cast<unsigned char>(kSsrc >> 8), static_cast<unsigned char>(kSsrc)};
    for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<unsigned char>(fill + i * 13));
    return p;
}

// A converted frame: packets '$'-interleaved, the extension head {count; first seq}.
struct FrameSpec {
    int type = 'P';
    // Sequence number of the first packet; the packets after it count on from here modulo 65536,
    // so a frame may straddle the wrap.
    uint16_t firstSeq = 0;
    int packets = 1;
    size_t payload = 100;
    int sequence = 0;
};

// Each packet takes 4 bytes of interleave head, 12 of RTP head and the payload, so the frame holds
// packets * (16 + payload) bytes. The bare packets are appended to plain without clearing it, so
// one vector can gather the packets of many frames in sending order.
CMediaFrame makeFrame(const FrameSpec& f, std::vector<Packet>* plain = nullptr) {
    Bytes all;
    for (int i = 0; i < f.packets; ++i) {
        // The RTP time follows from the frame's sequence: sequence 2 gives 180000, which the RTCP
        // report test looks for. The fill differs between neighbouring packets, so two swapped
        // packets would not compare equal.
        const Bytes p = rtpPacket(static_cast<uint16_t>(f.firstSeq + i), 90000u * f.sequence, f.payload,
                                  static_cast<unsigned char>(f.sequence * 7 + i));
        all.push_back('$');
        all.push_back(kRtpChannel);
        all.push_back(static_cast<unsigned char>(p.size() >> 8));
        all.push_back(static_cast<unsigned char>(p.size()));
        all.insert(all.end(), p.begin(), p.end());
        if (plain) plain->push_back(Packet{kRtpChannel, p});
    }
    CMediaFrame frame(static_cast<unsigned int>(all.size()), 0);
    frame.putBuffer(all.data(), static_cast<unsigned int>(all.size()));
    frame.setType(f.type);
    frame.setSequence(f.sequence);
    frame.setDataType(2);
    Norvi::Lumivo::CMediaFrame head(4);
    // Two 16-bit values in host byte order, unlike the packet bytes. A typed() frame of sequence 4
    // carries {1, 40}, and the retransmission test compares exactly these four bytes.
    const uint16_t h[2] = {static_cast<uint16_t>(f.packets), f.firstSeq};
    head.putBuffer(h, 4);
    frame.setExtHead(head);
    return frame;
}

// One packet of default size, 4 + 12 + 100 = 116 bytes. Sequence numbers start at sequence * 10,
// so the extension head alone tells which frame it came from.
CMediaFrame typed(int type, int sequence) {
    FrameSpec f;
    f.type = type;
    f.sequence = sequence;
    f.firstSeq = static_cast<uint16_t>(sequence * 10);
    return makeFrame(f);
}

// Splits received bytes at their interleave heads; false on a head that runs past the end.
bool splitInterleaved(const Bytes& in, std::vector<Packet>& out) {
    // Packets are appended to out, so calls can accumulate across frames. On a false return, those
    // split off before the broken head are already in out. Empty input succeeds and adds nothing.
    size_t pos = 0;
    while (pos < in.size()) {
        if (in.size() - pos < 4 || in[pos] != '$') return false;
        const size_t len = (static_cast<size_t>(in[pos + 2]) << 8) | in[pos + 3];
        // The check above guarantees at least 4 bytes from pos, so this subtraction cannot wrap
        // around. Comparing against pos + 4 + len afterwards would come too late for the iterators
        // below.
        if (len > in.size() - pos - 4) return false;
        out.push_back(Packet{in[pos + 1], Bytes(in.begin() + pos + 4, in.begin() + pos + 4 + len)});
        pos += 4 + len;
    }
    return true;
}

// Answers track lookups with whatever the test put in it and otherwise does nothing: start()
// delivers no frames, since the tests push frames into the session themselves.
class FakeDataSource : public CDataSource {
public:
    FakeDataSource() : CDataSource("fake") {}
    int start(int, FrameProc, Norvi::Quorvane::CMediaStreamSender*, bool) override { return 0; }
    int stop(int, FrameProc, Norvi::Quorvane::CMediaStreamSender*, int*) override { return 0; }
    int getTrackInfo(TrackInfo& info, int, int) override {
        // The info is filled in even when trackResult reports failure, so a caller that ignored
        // the result would send these counts and be noticed by the number of frames sent.
        info = track;
        return trackResult;
    }
    int enableMedia(int) override { return 0; }
    int disableMedia(int) override { return 0; }
    int destroy() override { return 0; }
    void sendStatusProc(const CMediaFrame&, int status, void*) override { statuses.push_back(status); }

    TrackInfo track;
    int trackResult = 0;
    std::vector<int> statuses;
};

// Records what the send road stores for retransmission.
class FakeNackStore : public INackReciver {
public:
    void destroy() override {}
    Norvi::Ostrel::CVersion getVersion() override { return Norvi::Ostrel::CVersion(); }
    bool init(const CMediaFrame& f) override {
        // Recorded before the result is known, so refused attempts count too and a test can see
        // which frames the session tried to initialise with.
        initTypes.push_back(f.getType());
        return initResult;
    }
    // Copies the bytes and the extension head at the moment of the call, so the record shows what
    // the frame looked like when stored, whatever happens to it later.
    int putFrame(int channel, CMediaFrame& f) override {
        Stored s;
        s.channel = channel;
        s.type = f.getType();
        s.bytes.assign(f.getBuffer(), f.getBuffer() + f.size());
        const Norvi::Lumivo::CMediaFrame head = f.getExtHead();
        // A frame without an extension head leaves head empty, which is how a test can tell that
        // the head was already gone when the frame was stored.
        if (head.valid()) s.head.assign(head.getBuffer(), head.getBuffer() + head.size());
        stored.push_back(s);
        return 0;
    }
    struct Stored {
        int channel;
        int type;
        Bytes bytes, head;
    };
    bool initResult = true;
    std::vector<int> initTypes;
    std::vector<Stored> stored;
};

// Fixture with one session wired to a recording channel and observer. Tests push frames in with
// deliver() and read the result from channel.sent() and obs. All media are enabled for sending
// with channels 2 * i and 2 * i + 1, so a channel number in the result names its media.
class SendRoad : public ::testing::Test {
protected:
    SendRoad() : s(nullptr, &obs) {
        {
            // m_transport is set under the session's mutex here and cleared under it in the
            // destructor; tests that change it themselves take the same lock.
            Norvi::Ostrel::CGuard g(s.m_mutex);
            s.m_transport = &channel;
        }
        s.m_data_info.data_src_type = 0;
        for (int i = 0; i < kMaxMediaCount; ++i) {
            MediaInfo& m = s.m_data_info.media_info[i];
            m.enable = 1;
            m.data_direction = kDirectionSend;
            m.rtp_channel = static_cast<uint32_t>(2 * i);
            m.rtcp_channel = static_cast<uint32_t>(2 * i + 1);
        }
    }
    // Runs after the test body, whose local data sources are gone by then. Both raw pointers are
    // cleared before the session's own destructor runs, so that it finds neither a dead source nor
    // the channel.
    ~SendRoad() override {
        Norvi::Ostrel::CGuard g(s.m_mutex);
        s.m_transport = nullptr;
        s.m_data_info.data_src = nullptr;
    }
    // Takes the frame by value because onDataSourceFrame wants a reference it may change. Tests
    // that need to look at the frame afterwards call onDataSourceFrame directly.
    void deliver(int media, CMediaFrame f) { s.onDataSourceFrame(media, f); }
    // The stream is swapped under the mutex of that media's SRTP state, not under m_mutex.
    void setProtect(int media, Norvi::Component::TComPtr<ISrtpStream> stream) {
        Norvi::Ostrel::CGuard g(s.m_srtp[media].mutex);
        s.m_srtp[media].protect = stream;
    }
    // Lists whatever reached the channel, in order. RTCP reports are recorded there as well, so
    // the tests that compare these lists have no report due.
    std::vector<int> sentSequences() {
        std::vector<int> v;
        for (const SentFrame& f : channel.sent()) v.push_back(f.sequence);
        return v;
    }
    std::vector<ObservedEvent> otherEvents(int event) {
        std::vector<ObservedEvent> v;
        for (const ObservedEvent& e : obs.events())
            if (!e.sdpEvent && e.event == event) v.push_back(e);
        return v;
    }

    // The order of declaration matters: the session holds pointers to the observer and the
    // channel, so it comes last, being built after them and destroyed before them.
    RecordingObserver obs;
    FakeTransportChannel channel;
    CMediaSessionImpl s;
};

TEST_F(SendRoad, FirstKeyFrameGate) {
    LogCapture logs;
    const struct {
        int media;
        int type;
        bool sent;
    } steps[] = {
        {0, 'P', false}, {0, 'B', false}, {1, 'A', true},  {3, 'P', true}, {4, 2, true},  {2, 'P', false},
        {0, 'I', true},  {0, 'P', true},  {2, 'B', true},  {0, 'J', true}, {5, 'P', true},
    };
    int seq = 0;
    std::vector<int> expected;
    for (const auto& st : steps) {
        deliver(st.media, typed(st.type, ++seq));
        if (st.sent) expected.push_back(seq);
    }
    EXPECT_EQ(sentSequences(), expected);
    EXPECT_EQ(logs.countContaining("send first I frame"), 1u);
    // Frames go on the media's RTP channel with flag 1.
    for (const SentFrame& f : channel.sent()) EXPECT_EQ(f.flag, 1);
    // The first frame through was the audio on media 1, whose RTP channel is 2 * 1.
    EXPECT_EQ(channel.sent()[0].channel, 2);
}

// The delay is the clock minus the time in pts slot 3, in milliseconds. Zero there means no delay
// is printed, and a time ahead of the clock is reported as 0 instead of a wrapped unsigned value.
TEST_F(SendRoad, FirstKeyFrameDelayLine) {
    const uint64_t now = Norvi::Ostrel::CTime::getCurrentMilliSecond();
    const struct {
        uint64_t pts3;
        std::string fragment;
    } cases[] = {
        {0, "send first I frame \n"},
        {now + 3600 * 1000, "send first I frame, delay time: 0 \n"},  // ahead of our clock
        {now - 86400ull * 1000, "send first I frame, delay time: 864"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // A fresh session for each case, because the line is logged once per session, when its
        // gate opens. It has neither observer nor channel, and the line is expected all the same.
        CMediaSessionImpl t(nullptr, nullptr);
        t.m_data_info.media_info[0].enable = 1;
        CMediaFrame k = typed('I', 1);
        k.setPts(c.pts3, 3);
        t.onDataSourceFrame(0, k);
        EXPECT_EQ(logs.countContaining(c.fragment), 1u) << c.fragment;
    }
}

TEST_F(SendRoad, KeyFrameKindsOpenTheGate) {
    for (int type : {int('I'), int('J'), 1, 4}) {
        CMediaSessionImpl t(nullptr, &obs);
        {
            Norvi::Ostrel::CGuard g(t.m_mutex);
            t.m_transport = &channel;
        }
        t.m_data_info.media_info[0].enable = 1;
        t.m_data_info.media_info[0].rtp_channel = 0;
        // The channel is shared by all four sessions of the loop, so what the previous one sent
        // has to go before the sequences are compared.
        channel.clearSent();
        CMediaFrame p = typed('P', 1), k = typed(type, 2), p2 = typed('P', 3);
        t.onDataSourceFrame(0, p);
        t.onDataSourceFrame(0, k);
        t.onDataSourceFrame(0, p2);
        EXPECT_EQ(sentSequences(), (std::vector<int>{2, 3})) << "type " << type;
        // The guard is declared after t, so it releases the mutex before t and the mutex in it are
        // destroyed at the end of the iteration.
        Norvi::Ostrel::CGuard g(t.m_mutex);
        t.m_transport = nullptr;
    }
}

// While m_streaming is 0, frames after the key frame are held in m_uniformQueue. Once streaming,
// each arriving P frame joins the queue and the oldest one leaves: 6 sends 2, 7 sends 3, 8 sends 4
// and 9 sends 5.
TEST_F(SendRoad, ReplayedCacheIsSpreadOverLiveFrames) {
    s.m_cacheEnable = 1;
    s.m_streaming = 0;
    // The cache replayed inside the source's start: I then four P.
    deliver(0, typed('I', 1));
    for (int i = 2; i <= 5; ++i) deliver(0, typed('P', i));
    EXPECT_EQ(sentSequences(), (std::vector<int>{1}));
    s.m_streaming = 1;
    for (int i = 6; i <= 9; ++i) deliver(0, typed('P', i));
    EXPECT_EQ(sentSequences(), (std::vector<int>{1, 2, 3, 4, 5})) << "each live frame sends one held frame";
    // A live key frame makes the backlog pointless, since decoding can restart from it. It goes
    // out at once, the queue is emptied and the pacing ends, so 11 follows directly.
    deliver(0, typed('I', 10));
    EXPECT_EQ(s.m_cacheEnable, 0);
    EXPECT_TRUE(s.m_uniformQueue.empty());
    deliver(0, typed('P', 11));
    EXPECT_EQ(sentSequences(), (std::vector<int>{1, 2, 3, 4, 5, 10, 11})) << "held 6..9 are discarded";
}

TEST_F(SendRoad, PausedLiveSessionCachesAndReplaysInOrder) {
    s.m_frameQueue.reset(new CFrameQueue(300));
    s.m_frameCacheType = 1;
    s.m_paused = 1;
    for (int i = 1; i <= 4; ++i) deliver(0, typed(i == 1 ? 'I' : 'P', i));
    EXPECT_EQ(channel.sentCount(), 0u);
    // Clearing the flag sends nothing by itself. The replay happens inside the next delivery,
    // which puts out 1 to 4 ahead of the frame that triggered it.
    s.m_paused = 0;
    deliver(0, typed('P', 5));
    EXPECT_EQ(sentSequences(), (std::vector<int>{1, 2, 3, 4, 5}));
    deliver(0, typed('P', 6));
    EXPECT_EQ(sentSequences().back(), 6) << "the cache is replayed once";
    EXPECT_EQ(channel.sentCount(), 6u);
}

TEST_F(SendRoad, PausedWithoutCacheBitDropsAndAppCallbackFilters) {
    s.m_paused = 1;
    deliver(0, typed('I', 1));
    EXPECT_EQ(channel.sentCount(), 0u);
    s.m_paused = 0;

    corvalent_test::AppDataHook app;
    app.install(s);
    // A new key frame, because the one delivered during the pause never reached the channel and
    // the P frames below need the gate open.
    deliver(0, typed('I', 2));
    EXPECT_EQ(app.calls, 0) << "only media whose stream callback byte is set";
    s.m_streamCbEnable[0] = 1;
    // A result of 0 withholds the frame: P 3 reaches the callback but not the channel. With 1 it
    // is sent, on the media left in redirect, so P 4 leaves on channel 2 * 3 = 6.
    app.result = 0;
    deliver(0, typed('P', 3));
    EXPECT_EQ(app.calls, 1);
    app.result = 1;
    app.redirect = 3;
    deliver(0, typed('P', 4));
    ASSERT_EQ(channel.sentCount(), 2u);
    EXPECT_EQ(sentSequences(), (std::vector<int>{2, 4}));
    EXPECT_EQ(channel.sent()[1].channel, 6) << "sent on the media the callback chose";
}

TEST_F(SendRoad, SendNoticesOncePerArming) {
    s.m_sendTrackEvent.mask = 0xE3;  // media 0, 1, 5, 6, 7
    for (int i : {0, 1, 5, 6, 7}) s.m_sendTrackEventArmed[i] = 1;
    deliver(0, typed('I', 1));  // opens the gate, notice 18 on media 0
    const uint64_t afterKey = s.m_lastSendTime.load();
    EXPECT_NE(afterKey, 0u);
    deliver(0, typed('P', 2));
    deliver(0, typed('I', 3));
    deliver(1, typed('A', 4));
    deliver(1, typed('A', 5));
    deliver(6, typed('A', 6));
    // A P frame does not use up the arming of media 7; the key frame after it raises the notice.
    // Media 2 is neither in the mask nor armed, so its key frame raises none.
    deliver(7, typed('P', 7));
    deliver(7, typed('I', 8));
    deliver(5, typed('A', 9));
    deliver(2, typed('I', 10));
    const auto k = otherEvents(18), a = otherEvents(23);
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].mediaIndex, 0);
    EXPECT_EQ(k[1].mediaIndex, 7);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].mediaIndex, 1);
    EXPECT_EQ(a[1].mediaIndex, 6);
    EXPECT_EQ(a[2].mediaIndex, 5);
    for (const auto& e : k) EXPECT_EQ(e.type, 0);

    // Unarmed or masked media raise nothing; no observer still disarms.
    CMediaSessionImpl quiet(nullptr, nullptr);
    quiet.m_sendTrackEvent.mask = 0x1;
    quiet.m_sendTrackEventArmed[0] = 1;
    quiet.m_sendTrackEventArmed[1] = 1;  // bit 1 not in the mask
    CMediaFrame key = typed('I', 1);
    // checkSendTrackEvent is called directly, so neither the gate nor a channel plays a part in
    // what is checked from here on.
    quiet.checkSendTrackEvent(0, key);
    EXPECT_EQ(quiet.m_sendTrackEventArmed[0], 0);
    CMediaFrame audio = typed('A', 2);
    quiet.checkSendTrackEvent(1, audio);
    EXPECT_EQ(quiet.m_sendTrackEventArmed[1], 1);
    // Media 7 and 5 do not move the last send time.
    CMediaSessionImpl t(nullptr, nullptr);
    t.checkSendTrackEvent(7, key);
    t.checkSendTrackEvent(5, audio);
    t.checkSendTrackEvent(2, key);
    EXPECT_EQ(t.m_lastSendTime.load(), 0u);
    t.checkSendTrackEvent(0, audio);
    EXPECT_EQ(t.m_lastSendTime.load(), 0u) << "audio on media 0 is not a video frame";
    CMediaFrame p = typed('P', 3);
    t.checkSendTrackEvent(0, p);
    EXPECT_NE(t.m_lastSendTime.load(), 0u);
}

TEST_F(SendRoad, ResetHookAndFailingSends) {
    LogCapture logs;
    deliver(0, typed('I', 1));
    // A frame without a buffer is how the source signals a broken connection. It becomes notice 4
    // of type 3 and nothing is sent for it.
    deliver(0, CMediaFrame());
    const auto reset = otherEvents(4);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].type, 3);
    EXPECT_EQ(reset[0].text, "connect was reset");
    EXPECT_EQ(channel.sentCount(), 1u);

    struct Hook {
        int calls = 0;
        // The first call renumbers its frame to 101, showing that the hook's changes reach the
        // channel. The second empties its frame, which is then dropped.
        void proc(int, CMediaFrame& f) {
            if (++calls == 2) f.resize(0);
            else f.setSequence(100 + calls);
        }
    } hook;
    s.m_data_info.stream_proc = Norvi::Ostrel::TFunction2<void, int, CMediaFrame&>(&hook, &Hook::proc);
    deliver(0, typed('P', 2));
    deliver(0, typed('P', 3));  // emptied by the hook
    EXPECT_EQ(sentSequences(), (std::vector<int>{1, 101}));
    // Removed before the failure checks, so the sequences below are the delivered ones again. The
    // hook is also a local object that the session outlives.
    s.m_data_info.stream_proc = Norvi::Ostrel::TFunction2<void, int, CMediaFrame&>();

    // A failed send costs just that frame: each failure is logged and the next delivery is tried
    // as usual, without closing the gate.
    channel.sendResult = -1;
    deliver(0, typed('P', 4));
    deliver(0, typed('P', 5));
    EXPECT_EQ(logs.countContaining("send media data failed, media index=0"), 2u);
    channel.sendResult = 0;
    deliver(0, typed('P', 6));
    EXPECT_EQ(sentSequences().back(), 6);
    EXPECT_EQ(s.sendOnTransport(0, 0, typed('P', 7)), 0);
    // The channel's own code does not come through: sendOnTransport turns -3 into -1.
    channel.sendResult = -3;
    EXPECT_EQ(s.sendOnTransport(0, 0, typed('P', 8)), -1);

    // Without a channel frames go nowhere, quietly.
    {
        Norvi::Ostrel::CGuard g(s.m_mutex);
        s.m_transport = nullptr;
    }
    logs.clear();
    deliver(0, typed('P', 9));
    EXPECT_EQ(logs.countContaining("send media data failed"), 0u);
}

// Strategy 0 counts bytes. A frame is 116 bytes and the unit 348, so seven frames make 812 bytes
// and cross the unit at 348 and 696, with 116 left over.
TEST_F(SendRoad, MediaFlowNotices) {
    s.m_mediaflow.enable = 1;
    s.m_mediaflow.strategy = 0;
    const unsigned frameBytes = typed('P', 0).size();
    s.m_mediaflow.calcunit = frameBytes * 3;
    for (int i = 1; i <= 7; ++i) deliver(0, typed(i == 1 ? 'I' : 'P', i));
    EXPECT_EQ(otherEvents(25).size(), 2u) << "at 3 and 6 frames' bytes";
    EXPECT_EQ(s.m_mediaflow.bytesSent, 7ull * frameBytes);

    obs.clear();
    s.m_mediaflow.strategy = 1;
    s.m_mediaflow.calcunit = 2;
    // Strategy 1 counts key frames. Frames 9, 11 and 13 are the key ones, so with a unit of 2 one
    // of the three is left over.
    for (int i = 8; i <= 13; ++i) deliver(0, typed(i % 2 ? 'I' : 'P', i));
    EXPECT_EQ(otherEvents(25).size(), 1u) << "three key frames, one notice per two";
}

// P 1 is stopped at the gate, and init is refused for I 2, so P 3 is sent but not stored. J 4
// succeeds and is itself the first frame stored, followed by 6 and 7. The channel gets 2 to 7,
// which puts J 4 at sent[2].
TEST_F(SendRoad, RetransmissionStoreGetsWhatIsSent) {
    FakeNackStore store;
    s.m_nackReciver = Norvi::Component::TComPtr<INackReciver>(&store);
    store.initResult = false;
    deliver(0, typed('P', 1));
    deliver(0, typed('I', 2));
    store.initResult = true;
    deliver(0, typed('P', 3));
    deliver(0, typed('J', 4));
    deliver(1, typed('A', 5));
    deliver(0, typed('P', 6));
    deliver(0, typed('I', 7));
    EXPECT_EQ(store.initTypes, (std::vector<int>{'I', 'J'})) << "init only with key frames, until it succeeds";
    ASSERT_EQ(store.stored.size(), 3u) << "video frames after init, not audio";
    const auto sent = channel.sent();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(store.stored[0].bytes, sent[2].bytes);
    EXPECT_EQ(store.stored[0].channel, 0);
    const uint16_t head[2] = {1, 40};
    EXPECT_EQ(store.stored[0].head, Bytes(reinterpret_cast<const unsigned char*>(head),
                                          reinterpret_cast<const unsigned char*>(head) + 4));
    // The store is a local of the test and the session outlives it, so the session's pointer has
    // to let go before the body returns.
    s.m_nackReciver.reset();
}

TEST_F(SendRoad, ExtraFrameTypeClearsTheExtensionHeadOfDataType4) {
    FakeNackStore store;
    store.initResult = true;
    s.m_nackReciver = Norvi::Component::TComPtr<INackReciver>(&store);
    s.m_extFrameType = 1;
    CMediaFrame f = typed('I', 1);
    f.setDataType(4);
    // Called directly and not through deliver(), which would hand over a copy: the last check
    // needs the very frame object that the session was given.
    s.onDataSourceFrame(0, f);
    ASSERT_EQ(store.stored.size(), 1u);
    EXPECT_FALSE(store.stored[0].head.empty()) << "stored before the head is cleared";
    EXPECT_TRUE(f.getExtHead().valid()) << "the shared frame keeps its head";
    s.m_nackReciver.reset();
}

TEST_F(SendRoad, DueRtcpReportGoesBeforeTheMediasNextFrame) {
    FakeDataSource src;
    src.track.packetCount = 321;
    src.track.octetCount = 45678;
    // Deliberately unlike any frame's time. The report is expected to carry the time of the frame
    // it precedes, 180000, and not this value.
    src.track.rtpTime = 0x01020304;
    s.m_data_info.data_src = &src;
    s.m_rtcpParser[0].reset(new CRtcpParser(kSsrc));
    deliver(0, typed('I', 1));
    s.m_rtcpDue[0] = 1;
    s.m_rtcpDue[2] = 1;
    deliver(0, typed('P', 2));
    deliver(0, typed('P', 3));
    const auto sent = channel.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].channel, 1) << "the report goes on the RTCP channel, before the frame";
    EXPECT_EQ(sent[2].sequence, 2);
    EXPECT_EQ(s.m_rtcpDue[0].load(), 0);
    EXPECT_EQ(s.m_rtcpDue[2].load(), 1) << "another media's report waits for that media";
    std::vector<Packet> pk;
    ASSERT_TRUE(splitInterleaved(sent[1].bytes, pk));
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0].channel, 1);
    const Bytes& sr = pk[0].bytes;
    // An SR without report blocks: 8 bytes up to the SSRC, 8 of NTP time, then RTP time at 16,
    // packet count at 20 and octet count at 24.
    ASSERT_GE(sr.size(), 28u);
    EXPECT_EQ(sr[1], 200);
    auto be32 = [&](size_t at) {
        return (uint32_t(sr[at]) << 24) | (uint32_t(sr[at + 1]) << 16) | (uint32_t(sr[at + 2]) << 8) | sr[at + 3];
    };
    EXPECT_EQ(be32(4), kSsrc);
    // The RTP time of the frame that follows, which leaves at the report's NTP time.
    EXPECT_EQ(be32(16), 90000u * 2);
    EXPECT_EQ(be32(20), 321u);
    EXPECT_EQ(be32(24), 45678u);

    // No report without a parser or with a failing track lookup; nothing false is sent.
    s.m_rtcpDue[0] = 1;
    src.trackResult = -1;
    deliver(0, typed('P', 4));
    s.m_rtcpDue[3] = 1;
    deliver(3, typed('P', 5));
    // Four sent before plus the two frames. Neither the failed lookup on media 0 nor the absent
    // parser on media 3 holds up the frame or adds a report.
    EXPECT_EQ(channel.sentCount(), 6u);
    s.m_rtcpParser[0].reset();
}

// A channel whose sendMedia only queues into the connection's backlog; the
// test plays the writer.
class BacklogChannel : public CTransportChannel {
public:
    explicit BacklogChannel(const SendBacklog::Limits& l) : backlog(l) {}
    ~BacklogChannel() override = default;
    int setTransStrategyProcessor(CTransportStrategy*) override { return -1; }
    int setMediaAdapter(IMediaAdapter*) override { return -1; }
    int setMediaCallback(MediaCallback) override { return 0; }
    // Returns 0 even when the backlog drops the frame, so the session sees no send failure.
    // Dropping shows in dropNotices and the log instead.
    int sendMedia(const CMediaFrame& f, int, int) override {
        const SendBacklog::PushResult r = backlog.pushMedia(f);
        if (r == SendBacklog::kDropStarted || r == SendBacklog::kFlushed) ++dropNotices;
        return 0;
    }
    void stop() override {}
    int setStrategy(int, void*) override { return -1; }
    // Writes everything waiting; the sequence numbers of the frames that left whole.
    void drain() {
        SendBacklog::Chunk c;
        while (backlog.next(c)) {
            // Consuming the full length each time treats a chunk as one whole frame. If a frame
            // came in several chunks its sequence would be listed repeatedly, and the comparison
            // for the draining channels would fail.
            backlog.consumed(c.length);
            sequences.push_back(c.frame.getSequence());
            types.push_back(c.frame.getType());
        }
    }
    SendBacklog backlog;
    int dropNotices = 0;
    std::vector<int> sequences, types;
};

TEST(SendRoadFanOut, OneStalledConnectionDoesNotHoldBackTheOthers) {
    LogCapture logs;
    SendBacklog::Limits lim;
    lim.maxBytes = 20 * 1024;
    RecordingObserver obs;
    // Declared before the sessions, so the sessions, which point at the channels, are destroyed
    // first.
    std::vector<std::unique_ptr<BacklogChannel>> channels;
    std::vector<std::unique_ptr<CMediaSessionImpl>> sessions;
    for (int i = 0; i < 3; ++i) {
        channels.emplace_back(new BacklogChannel(lim));
        sessions.emplace_back(new CMediaSessionImpl(nullptr, &obs));
        CMediaSessionImpl& s = *sessions.back();
        Norvi::Ostrel::CGuard g(s.m_mutex);
        s.m_transport = channels.back().get();
        s.m_data_info.media_info[0].enable = 1;
        s.m_data_info.media_info[0].rtp_channel = 0;
    }
    constexpr int kFrames = 200;
    bool stalled = true;
    for (int i = 1; i <= kFrames; ++i) {
        FrameSpec f;
        f.type = i % 30 == 1 ? 'I' : 'P';
        // Two packets of 1016 bytes make a frame of 2032. Ten frames take 20320 bytes, within the
        // limit of 20480, and eleven do not, so a group of 30 cannot wait in full on the stalled
        // channel.
        f.packets = 2;
        f.payload = 1000;
        f.sequence = i;
        const CMediaFrame frame = makeFrame(f);
        // One delivery thread fans the frame out to every session in turn.
        for (auto& s : sessions) {
            CMediaFrame handle(frame);
            s->onDataSourceFrame(0, handle);
        }
        channels[0]->drain();
        channels[1]->drain();
        // Key frames are 1, 31, 61, 91, 121 and 151, so the stall covers five complete groups,
        // hence the five drop runs. Draining resumes in this same pass, just before key frame 151.
        if (i == 150) stalled = false;  // the stalled viewer reads again
        if (!stalled) channels[2]->drain();
    }
    std::vector<int> all;
    for (int i = 1; i <= kFrames; ++i) all.push_back(i);
    EXPECT_EQ(channels[0]->sequences, all);
    EXPECT_EQ(channels[1]->sequences, all);
    const BacklogChannel& slow = *channels[2];
    // While stalled, each key frame clears what waits and the next frame overflows again:
    // one drop run, line and notice per group of pictures.
    EXPECT_EQ(slow.dropNotices, 5);
    EXPECT_EQ(logs.countContaining("dropping to the next key frame"), 5u);
    // What the slow viewer got is decodable: in order, and after a gap a key frame.
    ASSERT_FALSE(slow.sequences.empty());
    for (size_t k = 1; k < slow.sequences.size(); ++k) {
        EXPECT_GT(slow.sequences[k], slow.sequences[k - 1]);
        if (slow.sequences[k] != slow.sequences[k - 1] + 1) {
            EXPECT_EQ(slow.types[k], 'I') << slow.sequences[k];
        }
    }
    EXPECT_EQ(slow.sequences.back(), kFrames) << "it is live again";
    for (auto& s : sessions) {
        Norvi::Ostrel::CGuard g(s->m_mutex);
        s->m_transport = nullptr;
    }
}

// ---- SRTP ----

struct SrtpCase {
    int suite;  // 1 _80, 2 _32
    bool mki;
};

// 30 bytes are the 16-byte AES key followed by the 14-byte salt. Both ends call this function, so
// they start from identical material.
Bytes masterKey() {
    Bytes k(30);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0x3C ^ (i * 31));
    return k;
}
const Bytes kMki = {0xBE, 0xEF, 0x01, 0x02};

// libsrtp2 receiving one SSRC.
corvalent_test::LibSrtpPolicy receiverPolicy(const SrtpCase& c) {
    corvalent_test::LibSrtpPolicy p;
    // This picks the RTP tag alone, 10 bytes for suite 1 and 4 for suite 2; SRTCP keeps its
    // 10-byte tag in both cases.
    p.rtpTag80 = c.suite == 1;
    p.ssrc = kSsrc;
    p.key = masterKey();
    if (c.mki) p.mki = kMki;
    p.window = 1024;
    return p;
}

class LibSrtpReceiver : public corvalent_test::LibSrtpPeer {
public:
    explicit LibSrtpReceiver(const SrtpCase& c) : LibSrtpPeer(receiverPolicy(c)) {}
};

// Builds the sending end with the key, SSRC and optional MKI that receiverPolicy() gives libsrtp2.
// The two must be changed together, or no packet will verify.
Norvi::Component::TComPtr<ISrtpStream> protectStream(const SrtpCase& c) {
    Norvi::Component::TComPtr<ISrtpStream> s(CSrtpStream::create());
    SrtpKeyConfig cfg;
    cfg.encryptConfig.encType = c.suite;
    const Bytes key = masterKey();
    std::memcpy(cfg.encryptConfig.key, key.data(), key.size());
    cfg.encryptConfig.keyLen = static_cast<uint32_t>(key.size());
    cfg.ssrc = kSsrc;
    if (c.mki) {
        std::memcpy(cfg.kv, kMki.data(), kMki.size());
        cfg.kvLen = static_cast<int>(kMki.size());
    }
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns the stream.
    EXPECT_EQ(s->setSrtpKeyConfig(cfg), 0);
    return s;
}

class SrtpSendRoad : public SendRoad, public ::testing::WithParamInterface<SrtpCase> {};

TEST_P(SrtpSendRoad, LibSrtpUnprotectsEveryPacketWeSent) {
    const SrtpCase c = GetParam();
    setProtect(0, protectStream(c));
    LibSrtpReceiver peer(c);
    FakeNackStore store;
    store.initResult = true;
    s.m_nackReciver = Norvi::Component::TComPtr<INackReciver>(&store);

    // Small frames, then a large key frame whose growth is far above 4096 bytes,
    // then a frame with a packet of the largest size the head can carry after protection.
    std::vector<FrameSpec> specs;
    // The six small frames take 33 packets, 65000 to 65032. The big frame starts at 65033 and
    // wraps after 503 of its packets, so the rollover counter has to advance within one frame.
    uint16_t seq = 65000;  // across the sequence-number wrap
    for (int i = 0; i < 6; ++i) {
        FrameSpec f;
        f.type = i == 0 ? 'I' : 'P';
        f.firstSeq = seq;
        f.packets = 3 + i;
        f.payload = 200 + 97 * i;
        f.sequence = i + 1;
        seq = static_cast<uint16_t>(seq + f.packets);
        specs.push_back(f);
    }
    FrameSpec big;
    big.type = 'I';
    big.firstSeq = seq;
    // Even the smallest growth, 4 bytes per packet, gives 4400 bytes; a 10-byte tag with the MKI
    // gives 15400.
    big.packets = 1100;  // growth above 4096 bytes with every suite
    big.payload = 1388;
    big.sequence = 7;
    seq = static_cast<uint16_t>(seq + big.packets);
    specs.push_back(big);
    FrameSpec edge;
    edge.type = 'P';
    edge.firstSeq = seq;
    edge.packets = 1;
    // The packet lands on exactly 65535 bytes once protected. For suite 1 with MKI the payload is
    // 65509, and 12 + 65509 + 10 + 4 = 65535.
    edge.payload = 65535 - 12 - (c.suite == 1 ? 10 : 4) - (c.mki ? 4 : 0);
    edge.sequence = 8;
    specs.push_back(edge);

    std::vector<Packet> plain;
    for (const FrameSpec& f : specs) {
        CMediaFrame frame = makeFrame(f, &plain);
        frame.setPts(1234 + f.sequence, 2);
        frame.setLevel(3);
        deliver(0, frame);
        EXPECT_EQ(frame.size(), 0u + static_cast<unsigned>(f.packets) * (16 + f.payload)) << "source untouched";
    }
    const auto sent = channel.sent();
    ASSERT_EQ(sent.size(), specs.size()) << "no frame dropped for room";
    std::vector<Packet> got;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].sequence, specs[i].sequence);
        EXPECT_EQ(sent[i].type, specs[i].type);
        ASSERT_TRUE(splitInterleaved(sent[i].bytes, got));
    }
    ASSERT_EQ(got.size(), plain.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].channel, kRtpChannel);
        EXPECT_EQ(got[i].bytes.size(), plain[i].bytes.size() + (c.suite == 1 ? 10 : 4) + (c.mki ? 4 : 0));
        // unprotect works in place and shortens the packet, hence the copy. Packets go in sending
        // order, which lets libsrtp2 follow the sequence wrap.
        Bytes p = got[i].bytes;
        ASSERT_TRUE(peer.unprotect(p, false)) << "packet " << i;
        EXPECT_EQ(p, plain[i].bytes) << "packet " << i;
    }
    // The store keeps the protected packets: a resend goes out unchanged.
    ASSERT_EQ(store.stored.size(), specs.size());
    for (size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(store.stored[i].bytes, sent[i].bytes);
    s.m_nackReciver.reset();
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpSendRoad,
                         ::testing::Values(SrtpCase{1, false}, SrtpCase{1, true}, SrtpCase{2, false},
                                           SrtpCase{2, true}),
                         [](const ::testing::TestParamInfo<SrtpCase>& i) {
                             // gtest needs unique names made of letters, digits and underscores,
                             // so the two parameters are spelled out as Sha1_32_Mki and the like.
                             return std::string(i.param.suite == 1 ? "Sha1_80" : "Sha1_32") +
                                    (i.param.mki ? "_Mki" : "");
                         });

// SRTCP takes the 80-bit tag with either suite: the report is sized for it.
TEST_P(SrtpSendRoad, ReportIsSrtcpThePeerTakes) {
    const SrtpCase c = GetParam();
    setProtect(0, protectStream(c));
    // libsrtp2 2.5 finds the MKI of SRTCP by the SRTP tag length: the reading
    // session takes the _80 RTP policy, which changes nothing of SRTCP.
    corvalent_test::LibSrtpPolicy policy = receiverPolicy(c);
    policy.rtpTag80 = true;
    corvalent_test::LibSrtpPeer peer(policy);
    FakeDataSource src;
    s.m_data_info.data_src = &src;
    s.m_rtcpParser[0].reset(new CRtcpParser(kSsrc));
    // send_rtcp puts the report out at once, with no frame delivered and the gate still closed.
    // The second argument asks for a BYE, which follows a report in the same packet, so both begin
    // with type 200 or 201.
    s.send_rtcp(0, false);
    s.send_rtcp(0, true);
    const auto sent = channel.sent();
    ASSERT_EQ(sent.size(), 2u) << "a report and a BYE";
    for (const SentFrame& f : sent) {
        std::vector<Packet> pk;
        ASSERT_TRUE(splitInterleaved(f.bytes, pk));
        ASSERT_EQ(pk.size(), 1u);
        EXPECT_EQ(pk[0].channel, kRtcpChannel);
        Bytes p = pk[0].bytes;
        ASSERT_TRUE(peer.unprotect(p, true));
        EXPECT_TRUE(p[1] == 200 || p[1] == 201) << int(p[1]);
    }
    s.m_rtcpParser[0].reset();
}

// The same protection on the other way out: a report made due by the flag and sent by the
// delivering thread just ahead of P 2, which makes it sent[1].
TEST_F(SendRoad, ProtectedRtcpReportIsSrtcp) {
    const SrtpCase c{1, true};
    setProtect(0, protectStream(c));
    LibSrtpReceiver peer(c);
    FakeDataSource src;
    src.track.packetCount = 9;
    s.m_data_info.data_src = &src;
    s.m_rtcpParser[0].reset(new CRtcpParser(kSsrc));
    deliver(0, typed('I', 1));
    s.m_rtcpDue[0] = 1;
    deliver(0, typed('P', 2));
    const auto sent = channel.sent();
    ASSERT_EQ(sent.size(), 3u);
    std::vector<Packet> pk;
    ASSERT_TRUE(splitInterleaved(sent[1].bytes, pk));
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0].channel, kRtcpChannel);
    Bytes p = pk[0].bytes;
    ASSERT_TRUE(peer.unprotect(p, true));
    EXPECT_EQ(p[1], 200);
    s.m_rtcpParser[0].reset();
}

// The RTCP timer thread protects reports with the media's stream while the
// delivery thread protects frames with it: every packet of both still verifies.
TEST_F(SendRoad, TimerReportsAndFramesShareTheProtectStream) {
    const SrtpCase c{1, false};
    setProtect(0, protectStream(c));
    LibSrtpReceiver peer(c);
    FakeDataSource src;
    s.m_data_info.data_src = &src;
    s.m_rtcpParser[0].reset(new CRtcpParser(kSsrc));
    constexpr int kFrames = 400, kReports = 200;
    // Nothing between here and join() may leave the test early: destroying a thread that is still
    // joinable terminates the program. That is why the ASSERTs come after the join.
    std::thread timer([&] {
        for (int i = 0; i < kReports; ++i) {
            // Setting the flag repeatedly before a frame arrives yields one report, so these 100
            // rounds give no fixed number. The 100 direct calls are certain, which is the lower
            // bound checked at the end.
            if (i % 2) s.m_rtcpDue[0] = 1;  // consumed by the delivery thread
            else s.send_rtcp(0, false);       // sent on this thread
            std::this_thread::yield();
        }
    });
    std::vector<Packet> plain;
    uint16_t seq = 1;
    for (int i = 0; i < kFrames; ++i) {
        FrameSpec f;
        // The very first frame is a key frame, so the gate drops nothing and every packet in plain
        // must appear on the channel, in order.
        f.type = i % 50 == 0 ? 'I' : 'P';
        f.firstSeq = seq;
        f.packets = 4;
        f.payload = 300;
        f.sequence = i + 1;
        seq = static_cast<uint16_t>(seq + f.packets);
        deliver(0, makeFrame(f, &plain));
    }
    timer.join();
    size_t rtp = 0, rtcp = 0;
    for (const SentFrame& sf : channel.sent()) {
        std::vector<Packet> pk;
        ASSERT_TRUE(splitInterleaved(sf.bytes, pk));
        for (Packet& p : pk) {
            const bool isRtcp = p.channel == kRtcpChannel;
            ASSERT_TRUE(peer.unprotect(p.bytes, isRtcp)) << (isRtcp ? "rtcp " : "rtp ") << (isRtcp ? rtcp : rtp);
            if (isRtcp) {
                ++rtcp;
            } else {
                EXPECT_EQ(p.bytes, plain[rtp].bytes);
                ++rtp;
            }
        }
    }
    EXPECT_EQ(rtp, plain.size());
    EXPECT_GE(rtcp, static_cast<size_t>(kReports / 2));
    s.m_rtcpParser[0].reset();
}

TEST_F(SendRoad, SrtpBoundaries) {
    LogCapture logs;
    const SrtpCase c{1, true};
    setProtect(0, protectStream(c));
    CMediaFrame out;
    EXPECT_EQ(s.srtpEncrypt(0, CMediaFrame(), out), -1);
    EXPECT_EQ(logs.countContaining("args invalid, mediaIndex:0, frame valid: 0"), 1u);
    EXPECT_EQ(s.srtpEncrypt(8, typed('P', 1), out), -1);
    EXPECT_EQ(s.srtpEncrypt(-1, typed('P', 1), out), -1);
    // Has room for 16 bytes but nothing put in it, which is a different case from the frame
    // without a buffer above.
    CMediaFrame empty(16, 0);
    EXPECT_EQ(s.srtpEncrypt(0, empty, out), -1);
    EXPECT_EQ(s.srtpEncrypt(1, typed('P', 1), out), -1) << "no stream on media 1";

    // A head whose length runs past the frame, and a frame cut inside a head.
    const struct {
        Bytes bytes;
    } bad[] = {
        {Bytes{'$', 0, 0, 20, 0x80, 96, 0, 1}},
        {Bytes{'$', 0, 0, 0, '$', 0}},
    };
    // The first entry claims 20 bytes where 4 follow. The second has a zero-length packet and then
    // 2 of the 4 bytes of the next head.
    for (const auto& b : bad) {
        CMediaFrame f(64, 0);
        f.putBuffer(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
        EXPECT_EQ(s.srtpEncrypt(0, f, out), -1);
    }
    // A packet that no longer fits the 16-bit head once protected is refused, not cut.
    FrameSpec huge;
    huge.type = 'I';
    // Unprotected, the packet is exactly 65535 bytes and still fits its head; the 14 bytes of tag
    // and MKI would make it 65549.
    huge.payload = 65535 - 12;
    CMediaFrame h = makeFrame(huge);
    EXPECT_EQ(s.srtpEncrypt(0, h, out), -1);

    // On the road a refused frame is logged and dropped; the next goes on.
    logs.clear();
    s.onDataSourceFrame(0, h);
    EXPECT_EQ(logs.countContaining("media index[0] rtp srtp encrypt failed!"), 1u);
    EXPECT_EQ(channel.sentCount(), 0u);
    deliver(0, typed('I', 2));
    EXPECT_EQ(channel.sentCount(), 1u);

    // Attributes move onto the protected frame.
    CMediaFrame a = typed('J', 3);
    a.setLevel(5);
    a.setSlice(7);
    a.setUtc(12.5);
    a.setOperId(99);
    a.setFrameFlag(4);
    a.setDataType(3);
    a.setNewFormat(1);
    a.setChannel(2);
    // All six pts slots get their own value, so a slot left out or copied from its neighbour
    // shows.
    for (int k = 0; k < 6; ++k) a.setPts(1000 + k, k);
    ASSERT_EQ(s.srtpEncrypt(0, a, out), 0);
    EXPECT_EQ(out.getType(), 'J');
    EXPECT_EQ(out.getSequence(), 3);
    EXPECT_EQ(out.getLevel(), 5);
    EXPECT_EQ(out.getSlice(), 7);
    EXPECT_EQ(out.getUtc(), 12.5);
    EXPECT_EQ(out.getOperId(), 99u);
    EXPECT_EQ(out.getFrameFlag(), 4u);
    EXPECT_EQ(out.getDataType(), 3);
    EXPECT_EQ(out.getNewFormat(), 1);
    EXPECT_EQ(out.getChannel(), 2);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(out.getPts(k), 1000u + k);
    // One packet, so the growth is one 10-byte tag and one 4-byte MKI: 116 bytes become 130.
    EXPECT_EQ(out.size(), a.size() + 14u);
}

}  // namespace
