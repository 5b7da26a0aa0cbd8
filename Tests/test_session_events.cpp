// What the session's host hears through its observer: the data source's events
// routed by code, and every numbered notice with the exact record it carries
// (type, media index, data, length), the condition that raises it and the one
// that must not. The observer is never called with a lock of the session held,
// accepts calls from the send, receive and event threads at once, and a
// receiving session on a real interleaved connection reports the first key
// frame's picture size (as ffprobe reads the source), the frames it lost, the
// peer's sender report and its BYE. Of two sessions on one live source, only
// the one an answer names hears it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/RtcpParser.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Corvalent/Util/FrameState.h"
#include "Media/MediaSessionImpl.h"
#include "support/EncodedSource.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/GstH264Rtp.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/PrivateFrames.h"
#include "support/SessionFakes.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Media i of the fixture takes kOurSsrc + i as its own SSRC, while the test packets carry
// kPeerSsrc unless told otherwise. Keeping the two apart lets a test tell the learned peer from a
// stranger.
constexpr uint32_t kOurSsrc = 0x0E0E0E01;
constexpr uint32_t kPeerSsrc = 0xA1B2C3D4;

// One call of the observer, copied during the call (its data lives only for it).
struct Notice {
    int event = 0;
    bool sdp = false;  // onSdpEvent, else onOtherEvent
    bool hasParam = false;
    // Kept only to compare addresses with the record the test passed in. It is not to be followed
    // after the call.
    const void* record = nullptr;  // the onSdpEvent record as given
    std::string sdpText;
    int type = 0, media = 0, length = 0;
    Bytes data;
    std::string text;      // of a loss report
    size_t sentAtCall = 0; // what the channel had sent when the host heard it
    bool sessionLockHeld = false;
};

// Turns each observer call into a Notice and stores it under its own mutex, so calls may come from
// several threads. With channel and probed set, a notice also tells what had been sent and whether
// a session lock was held at that moment. Tests read copies and never the live list.
class ExactObserver : public IMediaEventObserver {
public:
    int onSdpEvent(int event, const TransformatParameterEx* p) override {
        Notice n;
        n.event = event;
        n.sdp = true;
        n.hasParam = p != nullptr;
        n.record = p;
        if (p) n.sdpText = p->sdp;
        record(n);
        return 0;
    }
    int onOtherEvent(int event, const EventParameter* p) override {
        Notice n;
        n.event = event;
        n.hasParam = p != nullptr;
        if (p) {
            n.type = p->type;
            n.media = p->mediaIndex;
            n.length = p->length;
            // A null pointer or a length of 0 leaves the copied data empty, while the length is
            // recorded as given, so a test can check the two apart.
            if (p->data && p->length > 0) {
                const uint8_t* d = static_cast<const uint8_t*>(p->data);
                n.data.assign(d, d + p->length);
            }
            // A loss report holds its start text by pointer, and the byte copy above takes only
            // that pointer. The text itself has to be copied here, while the call still runs.
            if (p->type == 6 && p->data) {
                const FrameLostReport* r = static_cast<const FrameLostReport*>(p->data);
                if (r->startText) n.text = r->startText;
            }
        }
        record(n);
        return -1;  // what the host answers is not looked at
    }
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // adding notices.
    std::vector<Notice> all() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_notices;
    }
    // The two callbacks are kept apart: without sdp = true this finds only onOtherEvent calls.
    // Event 4 can come through either one, as a source event with its record or as the notice of a
    // reset.
    std::vector<Notice> of(int event, bool sdp = false) const {
        std::vector<Notice> out;
        for (const Notice& n : all())
            if (n.event == event && n.sdp == sdp) out.push_back(n);
        return out;
    }
    // Counts onOtherEvent calls only, by the default of the filter above.
    size_t count(int event) const { return of(event).size(); }
    void clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_notices.clear();
    }

    // Set before the flow: what the channel sent, and the session whose locks are probed.
    const FakeTransportChannel* channel = nullptr;
    CMediaSessionImpl* probed = nullptr;

private:
    // From another thread: a lock the calling thread holds cannot be taken there.
    bool anySessionLockHeld() {
        std::vector<Norvi::Ostrel::CMutex*> locks = {&probed->m_mutex, &probed->m_recvMutex,
                                                     &probed->m_senderClockMutex, &probed->m_mediaflowMutex,
                                                     &probed->m_frameCalcMutex};
        // Each SRTP pair has a mutex of its own, so these are added to the session's named ones.
        for (SrtpPair& p : probed->m_srtp) locks.push_back(&p.mutex);
        bool held = false;
        std::thread t([&] {
            for (Norvi::Ostrel::CMutex* m : locks) {
                if (m->tryEnter())
                    m->leave();
                else
                    held = true;
            }
        });
        // The flag is a plain bool written by the helper thread; joining first is what makes it
        // right to read it here.
        t.join();
        return held;
    }
    // Both probes run inside the callback and before the observer takes its own mutex, so the send
    // count and the lock state are those of the moment the host was called.
    void record(Notice& n) {
        if (channel) n.sentAtCall = channel->sentCount();
        if (probed) n.sessionLockHeld = anySessionLockHeld();
        std::lock_guard<std::mutex> g(m_mutex);
        m_notices.push_back(std::move(n));
    }
    mutable std::mutex m_mutex;
    std::vector<Notice> m_notices;
};

// A 40-byte RTP packet: version 2, payload type 96, no marker, a zero timestamp, and the sequence
// and SSRC with the high byte first. Sequence 1 gives bytes 2 and 3 as 00 01. The 28 bytes after
// the 12-byte header are filler.
Bytes rtp(uint16_t seq, uint32_t ssrc = kPeerSsrc) {
    Bytes p = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0,
               static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
               static_cast<uint8_t>(ssrc)};
    p.resize(40, 0x5A);
    return p;
}

// Puts the RTSP interleaved header in front: '$', the channel and the length in two bytes, high
// byte first. The 40-byte packet above gets 00 28 (hex). The length has to fit 16 bits, as
// anything above is cut off by the casts.
Bytes interleaved(int channel, const Bytes& p) {
    Bytes out = {'$', static_cast<uint8_t>(channel), static_cast<uint8_t>(p.size() >> 8),
                 static_cast<uint8_t>(p.size())};
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

CMediaFrame frameOf(const Bytes& b, int type = 0) {
    CMediaFrame f(static_cast<unsigned>(b.size()), 0);
    f.putBuffer(b.data(), static_cast<unsigned>(b.size()));
    if (type) f.setType(type);
    return f;
}

// A compound from the peer as its own parser builds it: SR (+ SDES), or RR + BYE.
Bytes peerCompound(bool bye, uint32_t from = kPeerSsrc) {
    CRtcpParser peer(from);
    peer.setPeerSSRC(kOurSsrc);
    CRtcpParser::sr_statistic_t sr;
    sr.packet_count = 12;
    sr.octet_count = 3400;
    sr.rtp_timestamp = 90000;
    peer.updateInfo(&sr);
    unsigned char buf[1500];
    // Goes in as the room in the buffer and comes back as the length of the compound, which bounds
    // the copy returned below.
    unsigned int len = sizeof(buf);
    const unsigned char* p = bye ? peer.getBYEPacket(buf, len, "bye", 3) : peer.getSRPacket(buf, len);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_NE(p, nullptr);
    return Bytes(buf, buf + len);
}

// A rebuilt private frame as the data sink hands it on: type, encode code, sequence, pts.
CMediaFrame rebuilt(int type, int seq, uint64_t pts = 0) {
    // Audio carries encode code 26 and video code 2, the values the first-frame notices are later
    // checked against. Only type 'I' gets a key-frame access unit; 'P' has the same kind of
    // payload without it.
    const int enc = type == 'A' ? 26 : 2;
    CMediaFrame f = makePrivateFrame(type, enc, type == 'A' ? adtsFrame(20) : h264AccessUnit(40, type == 'I'), pts);
    // The sequence and pts are set on the frame directly, so a test can make gaps, duplicates and
    // steps in time without a stream behind them.
    f.setSequence(seq);
    f.setPts(pts, 0);
    return f;
}

// A session record on a recording channel: media 0 and 1 receive, media 2 sends.
class SessionEvents : public ::testing::Test {
protected:
    SessionEvents() : s(nullptr, &obs) {
        {
            // The fake channel is put straight into the session's field, under the lock that
            // guards it, so no transport callbacks are set up; tests call onRecv, frameproc and
            // doSend themselves.
            Norvi::Ostrel::CGuard g(s.m_mutex);
            s.m_transport = &channel;
        }
        // Media i uses channel 2i for RTP and 2i + 1 for RTCP: media 0 has 0 and 1, media 1 has 2
        // and 3, media 2 has 4 and 5. The channel numbers in the tests below rest on this.
        const uint32_t dirs[3] = {kDirectionReceive, kDirectionReceive, kDirectionSend};
        for (int i = 0; i < 3; ++i) {
            MediaInfo& m = s.m_data_info.media_info[i];
            m.enable = 1;
            m.data_direction = dirs[i];
            m.rtp_channel = static_cast<uint32_t>(2 * i);
            m.rtcp_channel = static_cast<uint32_t>(2 * i + 1);
            s.m_rtcpParser[i].reset(new CRtcpParser(kOurSsrc + static_cast<uint32_t>(i)));
        }
        // Receivers report (and say BYE) from the sink's figures.
        s.m_dataSink = CDataSink::create();
        EXPECT_EQ(s.m_dataSink->init(2, TransformatParameterEx(), TransformatCreateProc(), true, false), 0);
        obs.channel = &channel;
        // Can be set only now that the session is built; from here on a notice also records the
        // lock state.
        obs.probed = &s;
    }
    // The fake is no property of the session, so it is taken out under the lock first and the
    // session is destroyed with no transport to send through.
    ~SessionEvents() override {
        Norvi::Ostrel::CGuard g(s.m_mutex);
        s.m_transport = nullptr;
    }

    // The order of these members matters: the session is declared last and so destroyed first,
    // while the observer and the channel it points to still exist.
    ExactObserver obs;
    FakeTransportChannel channel;
    CMediaSessionImpl s;
};

// Every data-source event code and what the host gets for it.
TEST_F(SessionEvents, SourceEventsRouteByCode) {
    // Events 4 and 11 would send BYEs with RTCP on. Off, the channel must stay empty to the end of
    // the loop.
    s.m_data_info.need_rtcp = 0;
    // The codes whose record is passed on. Of the rest, 16 goes to the other callback, 30 and 31
    // do not reach the host here, and what remains is announced with a null record. The loop runs
    // from -1 to 45 to take in codes beyond both ends of this set.
    const std::set<int> withRecord = {0, 1, 2, 3, 4, 8, 11, 26, 27, 28, 29, 32, 35, 37, 38};
    for (int code = -1; code <= 45; ++code) {
        SCOPED_TRACE(code);
        // Each code must account for its own notices, so the list is emptied before the event and
        // the size check below means exactly one call.
        obs.clear();
        TransformatParameterEx param("v=0\r\ns=routed\r\n");
        param.sessionId = 77;  // addressed to no session
        s.onEvent(code, param);
        const std::vector<Notice> got = obs.all();
        if (code == 30 || code == 31) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const Notice& n = got[0];
        EXPECT_EQ(n.event, code);
        EXPECT_FALSE(n.sessionLockHeld);
        if (code == 16) {
            EXPECT_FALSE(n.sdp);
            EXPECT_FALSE(n.hasParam);
        } else if (withRecord.count(code)) {
            EXPECT_TRUE(n.sdp);
            // Comparing addresses shows that the very same object is handed on and not a copy of
            // it.
            EXPECT_EQ(n.record, &param) << "the source's record, unchanged";
            EXPECT_EQ(n.sdpText, "v=0\r\ns=routed\r\n");
        } else {
            EXPECT_TRUE(n.sdp);
            EXPECT_FALSE(n.hasParam);
        }
    }
    EXPECT_TRUE(channel.sent().empty()) << "RTCP off: no BYE";
    // Without an observer nothing is called and nothing breaks.
    CMediaSessionImpl quiet(nullptr, nullptr);
    TransformatParameterEx param;
    for (int code : {0, 4, 16, 30, 31, 40}) quiet.onEvent(code, param);
}

// An inquiry's answer reaches only the session it names, or any playback session.
TEST_F(SessionEvents, AnswerGoesOnlyToTheSessionItNames) {
    ExactObserver otherObs;
    CMediaSessionImpl other(nullptr, &otherObs);
    // With source type 0 only the session's own identity is accepted; all ones is not taken as an
    // address for everyone. With type 1 the address is not looked at, so even an answer naming the
    // other session is heard.
    const struct {
        uint32_t srcType;
        int addressed;  // 0 this session, 1 the other, 2 every session (all ones), 3 none
        bool heard;
    } cases[] = {{0, 0, true}, {0, 1, false}, {0, 2, false}, {0, 3, false}, {1, 1, true}, {1, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcType << " " << c.addressed);
        LogCapture logs;
        obs.clear();
        s.m_data_info.data_src_type = c.srcType;
        TransformatParameterEx param("answer");
        // Indexed by the addressed column: this session, the other one, all ones, zero.
        const uint64_t ids[4] = {s.identity(), other.identity(), ~0ULL, 0};
        param.sessionId = ids[c.addressed];
        s.onEvent(30, param);
        const std::vector<Notice> got = obs.of(30, true);
        ASSERT_EQ(got.size(), c.heard ? 1u : 0u);
        // The session logs this condition when it lets an answer through, so the log count has to
        // follow the notice count.
        EXPECT_EQ(logs.countContaining("sessionId == (uint64_t)this"), c.heard ? 1u : 0u);
        if (c.heard) {
            EXPECT_EQ(got[0].record, &param);
        }
    }
    // Naming the other session does not forward the answer to it. The event was given to this
    // session alone, and a session only decides whether its own host hears it.
    EXPECT_TRUE(otherObs.all().empty());
}

// The end of the stream: BYE on every media first, then the host hears of it;
// a key-frame request becomes a PLI and never reaches the host.
TEST_F(SessionEvents, EndOfStreamByeGoesBeforeTheNoticeAndKeyFrameRequestsStayInside) {
    FakeTransportChannel none;
    // With RTCP on and packet type 2 both receiving medias say BYE, which makes 2. Switching RTCP
    // off, or packet type 5, brings that to 0, yet the host is told of the end in all four rows.
    const struct {
        int event;
        uint8_t needRtcp;
        int packetType;
        size_t byes;
    } cases[] = {{4, 1, 2, 2}, {11, 1, 2, 2}, {4, 0, 2, 0}, {11, 1, 5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.event << " rtcp " << int(c.needRtcp) << " type " << c.packetType);
        obs.clear();
        channel.clearSent();
        s.m_data_info.need_rtcp = c.needRtcp;
        s.m_data_info.packet_type = c.packetType;
        TransformatParameterEx param("end");
        // Media 2 sends without a source: its BYE has no figures and is not built.
        s.onEvent(c.event, param);
        const std::vector<Notice> got = obs.of(c.event, true);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].record, &param);
        // The count was taken inside the callback. A notice sent out first, or between the two
        // BYEs, would show 0 or 1 here, while the total checked below would still be 2.
        EXPECT_EQ(got[0].sentAtCall, c.byes) << "the BYEs left before the host heard";
        const std::vector<SentFrame> sent = channel.sent();
        ASSERT_EQ(sent.size(), c.byes);
        for (const SentFrame& f : sent)
            EXPECT_NE(std::string(f.bytes.begin(), f.bytes.end()).find("End of Stream"), std::string::npos);
    }

    // Only the first row sends: the request must be enabled and media 0 must be receiving. A
    // disabled request ends without a word, while a sending media 0 leaves the log line checked
    // below.
    const struct {
        uint8_t enabled;
        uint32_t media0Direction;
        size_t plis;
        size_t directionLogs;
    } requests[] = {{1, kDirectionReceive, 1, 0}, {0, kDirectionReceive, 0, 0}, {1, kDirectionSend, 0, 1}};
    for (const auto& r : requests) {
        SCOPED_TRACE(testing::Message() << "request " << int(r.enabled) << " direction " << r.media0Direction);
        LogCapture logs;
        obs.clear();
        channel.clearSent();
        s.m_requestIFrameEnable = r.enabled;
        s.m_data_info.media_info[0].data_direction = r.media0Direction;
        TransformatParameterEx param;
        s.onEvent(31, param);
        const std::vector<SentFrame> sent = channel.sent();
        ASSERT_EQ(sent.size(), r.plis);
        if (r.plis) {
            // Channel 1 is the RTCP channel of media 0. The sent bytes start with the 4-byte '$'
            // header, so byte 4 is the first RTCP byte and byte 5 its packet type: 206 is
            // payload-specific feedback, and format 1 in the low five bits is a PLI.
            EXPECT_EQ(sent[0].channel, 1);
            EXPECT_EQ(sent[0].bytes[5], 206);
            EXPECT_EQ(sent[0].bytes[4] & 0x1F, 1);
        }
        EXPECT_EQ(logs.countContaining("invalid m_data_info.media_info[0].data_direction: 2"), r.directionLogs);
        // Holds in the rows that send nothing too: the host is not told of a key-frame request
        // even when the session cannot pass it on.
        EXPECT_TRUE(obs.all().empty());
    }
}

// Received RTCP: a peer's SR handed over whole, its BYE as a text notice.
TEST_F(SessionEvents, PeerRtcpReachesTheHostWithItsBytes) {
    // A BYE counts only when it comes from the SSRC the media has learned, and RTP is what teaches
    // it here. This has to run before the cases, or the peer's own BYE would look no different
    // from the stranger's.
    s.onRecv(0, frameOf(rtp(1)), nullptr);  // media 0 learns its peer
    s.onRecv(4, frameOf(rtp(1)), nullptr);  // media 2 too
    const Bytes sr = peerCompound(false), bye = peerCompound(true);
    Bytes big = sr;
    // An SR followed by APP packets past 1024 bytes.
    while (big.size() <= 1024) {
        // A 12-byte APP packet; its length field of 2 counts 32-bit words less one. Adding 12 at a
        // time stops just past the limit, between 1025 and 1036 bytes, and the compound stays well
        // formed, so only its size can be the reason for the refusal.
        const Bytes app = {0x80, 204, 0, 2, 0, 0, 0, 0, 'n', 'a', 'm', 'e'};
        big.insert(big.end(), app.begin(), app.end());
    }
    const struct {
        const char* what;
        int channel;
        Bytes bytes;
        // The same SR raises event 7 with type 1 on a receiving media and event 6 with type 2 on a
        // sending one. In rows with 0 notices this is the event that must not come.
        int watch;        // the notice this packet could raise
        size_t notices;
        int type, media;
        bool tooLong;
    } cases[] = {
        {"SR on a receiving media", 1, sr, 7, 1, 1, 0, false},
        {"SR on a sending media", 5, sr, 6, 1, 2, 2, false},
        {"SR of more than 1024 bytes", 1, big, 7, 0, 0, 0, true},
        {"BYE on media 0", 1, bye, 5, 1, 0, 0, false},
        {"BYE from a stranger", 1, peerCompound(true, 0xBADBAD00), 5, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        obs.clear();
        // The session gets the frame with its 4-byte '$' header. The host's data and the length in
        // the log are compared with the compound alone, so the header must be gone by then.
        s.onRecv(c.channel, frameOf(interleaved(c.channel, c.bytes)), nullptr);
        // Arrival is announced before the content is judged worth a notice: the oversized compound
        // and the stranger's BYE raise this event too.
        EXPECT_EQ(obs.count(10), 1u) << "one arrival notice per packet";
        EXPECT_EQ(logs.countContaining("datalen:" + std::to_string(c.bytes.size()) + " is too long"),
                  c.tooLong ? 1u : 0u);
        const std::vector<Notice> got = obs.of(c.watch);
        ASSERT_EQ(got.size(), c.notices);
        if (!c.notices) continue;
        const Notice& n = got[0];
        EXPECT_EQ(n.type, c.type);
        EXPECT_EQ(n.media, c.media);
        EXPECT_FALSE(n.sessionLockHeld);
        if (c.watch == 5) {
            EXPECT_EQ(std::string(n.data.begin(), n.data.end()), "receive rtcp bye packet");
            // The number of characters in the text, with no terminating zero counted.
            EXPECT_EQ(n.length, 23);
        } else {
            EXPECT_EQ(n.data, c.bytes) << "the received compound, whole";
            EXPECT_EQ(n.length, static_cast<int>(c.bytes.size()));
        }
    }
    // Without an observer an SR only logs.
    LogCapture logs;
    CMediaSessionImpl quiet(nullptr, nullptr);
    quiet.m_data_info.media_info[0].enable = 1;
    quiet.m_data_info.media_info[0].data_direction = kDirectionReceive;
    // Called directly, as the session built here has no transport or parser of its own and only
    // the branch without an observer matters. The "(nil)" in the log is how glibc prints a null
    // pointer.
    quiet.notifySenderReport(0, sr.data(), static_cast<unsigned>(sr.size()));
    EXPECT_EQ(logs.countContaining("m_observer:(nil) is null"), 1u);
}

// First frames received: which media answers, with which record, once per arming.
TEST_F(SessionEvents, FirstReceivedFramesOncePerArming) {
    // Time stands still from here, so the receive time a frame leaves behind can be compared
    // exactly. The clock has to exist before nowMs is read.
    FakeClock clock;
    const uint64_t nowMs = Norvi::Ostrel::CTime::getCurrentMilliSecond();
    const struct {
        const char* what;
        // Bit i of the mask belongs to media i, and a notice needs both the bit and the arming.
        // 0x22 has bits 1 and 5: audio on media 5, itself unarmed, then answers for media 1. Audio
        // on media 6 without its own bit does not fall back that way and leaves both armed.
        uint32_t mask;
        std::vector<int> armed;
        int media, type;
        int event, noticeMedia;  // event 0: none
        bool stamps;             // moves the last receive time
        std::vector<int> armedAfter;
    } cases[] = {
        {"key frame on media 0", 0x03, {0, 1}, 0, 'I', 19, 0, true, {1}},
        {"P frame on media 0 keeps it armed", 0x03, {0, 1}, 0, 'P', 0, 0, true, {0, 1}},
        {"audio on media 1", 0x03, {0, 1}, 1, 'A', 24, 1, true, {0}},
        {"audio on media 2 answers for media 1", 0x03, {0, 1}, 2, 'A', 24, 1, true, {0}},
        {"audio on media 0 answers for media 1", 0x02, {1}, 0, 'A', 24, 1, true, {}},
        {"audio on media 6", 0x40, {6}, 6, 'A', 24, 6, true, {}},
        {"audio on media 6 without its mask bit", 0x02, {1, 6}, 6, 'A', 0, 0, true, {1, 6}},
        {"key frame on media 7", 0x80, {7}, 7, 'I', 19, 7, false, {}},
        {"key frame on media 7 unarmed", 0x81, {0}, 7, 'I', 0, 0, false, {0}},
        {"audio on media 5", 0x20, {5}, 5, 'A', 24, 5, false, {}},
        {"audio on media 5 unarmed answers for media 1", 0x22, {1}, 5, 'A', 24, 1, true, {}},
        {"video on media 1", 0x03, {0, 1}, 1, 'I', 0, 0, false, {0, 1}},
        {"armed without its mask bit", 0x00, {0, 1}, 0, 'I', 0, 0, true, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        obs.clear();
        s.m_recvTrackEventMask = c.mask;
        // Arms exactly the listed medias and disarms the others, so nothing is left over from the
        // row before.
        for (int i = 0; i < kMaxMediaCount; ++i)
            s.m_recvTrackEvent[i] = std::find(c.armed.begin(), c.armed.end(), i) != c.armed.end() ? 1 : 0;
        // Zero, so that a frame that stamps the time can be told from one that does not.
        s.m_lastRecvTime = 0;
        CMediaFrame f = rebuilt(c.type, 1);
        s.frameproc(c.media, f);
        EXPECT_EQ(s.m_lastRecvTime.load(), c.stamps ? nowMs : 0u);
        // The same frame again must add nothing: either the first one has disarmed the media or it
        // did not qualify, and then neither does this one.
        s.frameproc(c.media, f);  // once per arming
        const std::vector<Notice> got = obs.all();
        if (!c.event) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            const Notice& n = got[0];
            EXPECT_EQ(n.event, c.event);
            EXPECT_EQ(n.media, c.noticeMedia);
            EXPECT_FALSE(n.sessionLockHeld);
            // A key frame is announced with type 8 and a 28-byte picture record, audio with type 9
            // and its encode code as a 4-byte integer. Both are copied out with memcpy, since the
            // byte vector promises no alignment for them.
            if (c.event == 19) {
                EXPECT_EQ(n.type, 8);
                ASSERT_EQ(n.length, 28);
                CQVFrame::PVVideoInfo info;
                std::memcpy(&info, n.data.data(), sizeof(info));
                EXPECT_EQ(info.width, 320);
                EXPECT_EQ(info.height, 240);
                EXPECT_EQ(info.encType, 2);
                // The whole private frame is meant, its own header included, not just the
                // picture's bytes.
                EXPECT_EQ(info.frameLen, f.size());
            } else {
                EXPECT_EQ(n.type, 9);
                ASSERT_EQ(n.length, 4);
                int enc = 0;
                std::memcpy(&enc, n.data.data(), 4);
                EXPECT_EQ(enc, 26);
            }
        }
        for (int i = 0; i < kMaxMediaCount; ++i)
            EXPECT_EQ(s.m_recvTrackEvent[i].load(),
                      std::find(c.armedAfter.begin(), c.armedAfter.end(), i) != c.armedAfter.end() ? 1 : 0)
                << "media " << i;
    }
    // No observer: the media is disarmed all the same.
    CMediaSessionImpl quiet(nullptr, nullptr);
    // An arming must be used up even with nobody to tell.
    quiet.m_recvTrackEventMask = 1;
    quiet.m_recvTrackEvent[0] = 1;
    CMediaFrame key = rebuilt('I', 1);
    quiet.frameproc(0, key);
    EXPECT_EQ(quiet.m_recvTrackEvent[0].load(), 0);
}

// The flow notice: bytes per direction, key frames counted once for both.
TEST_F(SessionEvents, FlowNoticeByBytesOrKeyFrames) {
    // Puts the session past its first key frame, so that the rows differ only in their flow
    // settings and frames.
    s.m_firstIFrameSent = 1;
    // The thresholds are multiples of one rebuilt P frame, so they stay right if the private
    // header changes its size.
    const unsigned frameBytes = rebuilt('P', 1).size();
    const struct {
        const char* what;
        uint8_t enable;
        uint32_t strategy;
        uint64_t calcunit;
        const char* sent;      // frame types sent on media 2
        const char* received;  // frame types received on media 0
        size_t notices;
        // Bytes are counted per direction: with a unit of 3 frames, 6 sent give 2 notices and 4
        // received give 1. With a unit of 5, 4 each way give none, though 8 together would.
        size_t strategyLogs;
    } cases[] = {
        {"off", 0, 0, 1, "IPPP", "IPPP", 0, 0},
        {"bytes: each direction its own count", 1, 0, 3ull * frameBytes, "IPPPPP", "IPPP", 2 + 1, 0},
        {"bytes below the threshold", 1, 0, 5ull * frameBytes, "IPPP", "IPPP", 0, 0},
        {"key frames of both directions together", 1, 1, 3, "IPIP", "IPIP", 1, 0},
        {"key frames: P frames do not count", 1, 1, 1, "PPPP", "PPPP", 0, 0},
        {"unknown strategy", 1, 2, 1, "IP", "IP", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        obs.clear();
        // A fresh record also clears the counts, so no bytes or key frames carry over from the row
        // before.
        s.m_mediaflow = MediaFlowInfo();
        s.m_mediaflow.enable = c.enable;
        // Under strategy 1 the two directions share one count: 2 key frames sent and 2 received
        // pass the unit of 3 once. Counted apart, neither side would reach it.
        s.m_mediaflow.strategy = c.strategy;
        s.m_mediaflow.calcunit = c.calcunit;
        int seq = 1;
        for (const char* t = c.sent; *t; ++t) {
            CMediaFrame f = rebuilt(*t, seq++);
            s.doSend(2, f);
        }
        for (const char* t = c.received; *t; ++t) {
            CMediaFrame f = rebuilt(*t, seq++);
            s.frameproc(0, f);
        }
        const std::vector<Notice> got = obs.of(25);
        EXPECT_EQ(got.size(), c.notices);
        for (const Notice& n : got) {
            // The host learns only that the unit was reached; no figures come with the notice.
            EXPECT_FALSE(n.hasParam);
            EXPECT_FALSE(n.sessionLockHeld);
        }
        EXPECT_EQ(logs.countContaining("unsuppoted mediaflow notify strategy 2 !"), c.strategyLogs);
    }
}

// Frame arrival statistics announce each new report; reading it restarts the counters.
TEST_F(SessionEvents, ArrivalStatisticsAnnounceEachReport) {
    FakeClock clock;
    CMediaFrame f = rebuilt('P', 1);
    s.frameproc(0, f);
    EXPECT_EQ(obs.count(34), 0u) << "no statistics before they are asked for";
    FrameCalcReportEx report;
    // Before the statistics are enabled there is no report, and the call says so with -1.
    EXPECT_EQ(s.getFrameCalcReport(report), -1);
    ASSERT_EQ(s.enableFrameCalc(1000), 0);
    // Succeeds without changing anything. With a window of 5000 the second report below could not
    // come at 11000 ms.
    ASSERT_EQ(s.enableFrameCalc(5000), 0);  // made once: the window stays
    // (ms after the first frame, sequence): the first report after 10 s, then one a window.
    const struct {
        // Each advance is added to the one before, so the frames arrive at 0, 40, 10000, 10040,
        // 10540, 11000 and 11010 ms. Reports fall due at 10000 and 11000; the frame at 10540 is
        // inside the window and brings none.
        int64_t advance;
        int seq;
        size_t reports;
    } steps[] = {{0, 1, 0}, {40, 2, 0}, {9960, 3, 1}, {40, 5, 1}, {500, 6, 1}, {460, 7, 2}, {10, 8, 2}};
    for (const auto& st : steps) {
        SCOPED_TRACE(st.seq);
        clock.advanceMs(st.advance);
        CMediaFrame v = rebuilt('P', st.seq);
        s.frameproc(0, v);
        const std::vector<Notice> got = obs.of(34);
        ASSERT_EQ(got.size(), st.reports);
        for (const Notice& n : got) {
            EXPECT_TRUE(n.hasParam);
            EXPECT_EQ(n.type, 0);
            EXPECT_EQ(n.media, 0);
            EXPECT_EQ(n.length, 0);
            EXPECT_TRUE(n.data.empty());
            EXPECT_FALSE(n.sessionLockHeld);
        }
    }
    ASSERT_EQ(s.getFrameCalcReport(report), 0);
    // Both announcements have gone by and the figures are still there, so making a report does not
    // restart them. Only the read above does, which the second read shows.
    EXPECT_EQ(report.video.lostCount, 1u) << "sequence 4 never came";
    // From sequence 2 at 40 ms to sequence 3 at 10000 ms.
    EXPECT_EQ(report.video.maxInterval, 9960u);
    ASSERT_EQ(s.getFrameCalcReport(report), 0);
    EXPECT_EQ(report.video.lostCount, 0u);
    // Frames that are neither video nor audio are not counted.
    CMediaFrame other(8, 0);
    other.resize(8);
    other.setType('M');
    s.frameproc(0, other);
    EXPECT_EQ(obs.count(34), 2u);
}

// The frame-loss watch of received frames: its record field by field.
TEST_F(SessionEvents, ReceivedFrameLossReportRecord) {
    // Bit 2 of this mask switches the loss watch on; without it the gaps below would pass
    // unreported.
    s.m_recvInfoMask = 2;
    const struct {
        const char* what;
        int media, type;
        uint32_t threshold;
        // First row: going from 1 to 4 loses 2 frames in one event. The frame at 1140 is exactly
        // 1000 after that gap and the one at 1141 is just past it, and one report covers both. On
        // media 6, 1 to 3 loses 1 and 3 to 6 loses 2, so 3 frames in 2 events.
        std::vector<std::pair<int, uint64_t>> frames;  // (sequence, pts)
        size_t reports;
        uint32_t lost, events;
    } cases[] = {
        {"gap of 3 reported past the threshold", 0, 'P', 1000, {{1, 100}, {4, 140}, {5, 1140}, {6, 1141}}, 1, 2, 1},
        {"no gap, no report", 0, 'P', 1000, {{1, 100}, {2, 5000}}, 0, 0, 0},
        {"duplicate and step back are no loss", 0, 'P', 10, {{5, 100}, {5, 140}, {3, 180}, {6, 500}}, 0, 0, 0},
        {"audio on media 6", 6, 'A', 100, {{1, 0}, {3, 20}, {6, 40}, {7, 200}}, 1, 3, 2},
        {"video on media 1 is not watched", 1, 'P', 10, {{1, 0}, {9, 20}, {10, 400}}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        obs.clear();
        // The watches remember the last sequence and pts, and a later row starts again at low
        // numbers, so each media begins from a new record.
        for (auto& w : s.m_frameLost) w = CMediaSessionImpl::FrameLostWatch();
        s.m_lossThreshold = c.threshold;
        for (const auto& fr : c.frames) {
            CMediaFrame f = rebuilt(c.type, fr.first, fr.second);
            s.frameproc(c.media, f);
        }
        const std::vector<Notice> got = obs.of(21);
        ASSERT_EQ(got.size(), c.reports);
        // Row fields beyond the count mean something only when a report came, and got[0] would not
        // exist.
        if (!c.reports) continue;
        const Notice& n = got[0];
        EXPECT_EQ(n.type, 6);
        EXPECT_EQ(n.media, c.media);
        ASSERT_EQ(n.length, 48);
        FrameLostReport r;
        // The copied record still holds the text pointer from the call, which must not be followed
        // any more; the text check below uses the copy taken by the observer.
        std::memcpy(&r, n.data.data(), sizeof(r));
        EXPECT_EQ(r.track, static_cast<uint32_t>(c.media));
        // The period is the threshold that was set and not the time that really went by between
        // the reports.
        EXPECT_EQ(r.period, c.threshold);
        EXPECT_EQ(r.lostFrames, c.lost);
        EXPECT_EQ(r.lossEvents, c.events);
        EXPECT_EQ(r.inputRate, 0u);
        EXPECT_EQ(r.outputRate, 0u);
        EXPECT_EQ(n.text.size(), 19u);
        EXPECT_FALSE(n.sessionLockHeld);
    }
}

// The send step's notices carry their records without a session lock held.
TEST_F(SessionEvents, SendNoticesCarryTheirRecords) {
    s.m_firstIFrameSent = 1;
    // An empty frame is how the send step is told of a lost connection. The session turns it into
    // event 4 with a text of 17 characters and sends nothing.
    CMediaFrame none;
    s.doSend(2, none);
    // Bit 0 and the arming of track 0 together ask for event 18 when that media next sends a key
    // frame.
    s.m_sendTrackEvent.mask = 0x01;
    s.m_sendTrackEventArmed[0] = 1;
    CMediaFrame key = rebuilt('I', 1);
    s.doSend(0, key);
    const std::vector<Notice> got = obs.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event, 4);
    EXPECT_EQ(got[0].type, 3);
    EXPECT_EQ(got[0].media, 2);
    EXPECT_EQ(got[0].length, 17);
    EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "connect was reset");
    EXPECT_EQ(got[0].sentAtCall, 0u) << "nothing is sent for a reset";
    EXPECT_EQ(got[1].event, 18);
    EXPECT_EQ(got[1].type, 0);
    EXPECT_EQ(got[1].media, 0);
    EXPECT_EQ(got[1].length, 0);
    EXPECT_EQ(got[1].sentAtCall, 0u) << "the notice comes before the frame leaves";
    for (const Notice& n : got) EXPECT_FALSE(n.sessionLockHeld);
    // Only the key frame went out, after its notice; the empty frame added nothing to the count.
    EXPECT_EQ(channel.sentCount(), 1u);
}

// The frame-state component made by the session reports to the session's host.
TEST(SessionEventsFrameState, ComponentNoticesReachTheSessionsObserver) {
    // Has to come before the session is built, as the session makes its frame-state part while
    // being constructed and the check below needs it.
    initCorvalentFrameStateComponent();
    ExactObserver obs;
    CMediaSessionImpl s(nullptr, &obs);
    ASSERT_TRUE(s.m_frameState);
    IFrameState::FrameStateConfig config;
    // Asks for two kinds of notice, one per frame sent (event 15) and one per gap in the sequence
    // (event 9).
    config.eventmask = 1 | 2;
    ASSERT_TRUE(s.m_frameState->setConfig(config));
    // Three frames are sent and the only jump is from 2 to 5, so three notices of the first kind
    // and one of the second are due.
    for (int seq : {1, 2, 5}) {
        CFrameInfo* info = new CFrameInfo;
        info->record().channel = 2;  // media 1
        info->record().sequence = seq;
        info->record().frameType = 'A';
        s.m_frameState->onSendProc(info, 0, 300);
        // The record is reference counted. The loop gives up its own reference and does not delete
        // it, so the component may keep one if it needs to.
        info->Release();
    }
    const std::vector<Notice> sent = obs.of(15), gaps = obs.of(9);
    ASSERT_EQ(sent.size(), 3u);
    for (const Notice& n : sent) {
        EXPECT_EQ(n.type, 4);
        EXPECT_EQ(n.media, 1);
        EXPECT_EQ(n.length, 48);
    }
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].type, 5);
    EXPECT_EQ(gaps[0].length, 28);
    FrameLostInfo lost;
    std::memcpy(&lost, gaps[0].data.data(), sizeof(lost));
    EXPECT_EQ(lost.lastSequence, 2u);
    EXPECT_EQ(lost.newSequence, 5u);
}

// The send road, the receive road, the source's events and the host reading
// the arrival statistics at once, then stop and destroy: every notice counted
// exactly, none after the session is gone.
// Run under ThreadSanitizer.
TEST(SessionEventsThreads, SendReceiveAndEventThreadsTogether) {
    // Counts with atomics and takes no lock, so the observer puts no order between the session's
    // threads that could hide a race from the sanitizer. Calls that come after the session is
    // destroyed are counted apart in late.
    struct CountingObserver : IMediaEventObserver {
        std::atomic<int> counts[64] = {};
        std::atomic<int> sdp{0};
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
        int onSdpEvent(int, const TransformatParameterEx*) override {
            if (gone) ++late;
            ++sdp;
            return 0;
        }
        int onOtherEvent(int event, const EventParameter*) override {
            if (gone) ++late;
            if (event >= 0 && event < 64) ++counts[event];
            return 0;
        }
    } obs;
    FakeTransportChannel channel;
    channel.keepBytes = false;
    // The checks at the end follow from these: 400 + 400 key frames in units of 7 give 114 flow
    // notices with 2 frames left over, and 300 events split evenly give 150 of each kind.
    constexpr int kFrames = 400, kPackets = 400, kEvents = 300;
    {
        auto s = std::make_unique<CMediaSessionImpl>(nullptr, &obs);
        {
            Norvi::Ostrel::CGuard g(s->m_mutex);
            s->m_transport = &channel;
        }
        for (int i = 0; i < 2; ++i) {
            MediaInfo& m = s->m_data_info.media_info[i];
            m.enable = 1;
            m.data_direction = i == 0 ? kDirectionReceive : kDirectionSend;
            m.rtp_channel = static_cast<uint32_t>(2 * i);
            m.rtcp_channel = static_cast<uint32_t>(2 * i + 1);
        }
        // With RTCP off the channel carries only the frames sent, which lets the send count at the
        // end be compared exactly.
        s->m_data_info.need_rtcp = 0;
        s->m_firstIFrameSent = 1;
        s->m_mediaflow.enable = 1;
        s->m_mediaflow.strategy = 1;  // one key-frame count shared by both roads
        s->m_mediaflow.calcunit = 7;
        s->m_recvInfoMask = 1;
        s->m_recvTrackEventMask = 1;
        s->m_recvTrackEvent[0] = 1;
        s->m_sendTrackEvent.mask = 1;
        s->m_sendTrackEventArmed[0] = 1;
        ASSERT_EQ(s->enableFrameCalc(1000), 0);
        // A common start, so the threads really overlap; without it the first could be done before
        // the last one is created.
        std::atomic<bool> go{false};
        std::thread sender([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kFrames; ++i) {
                CMediaFrame f = rebuilt('I', i + 1);
                // Alternates between the two medias. Each frame is a key frame and so adds one to
                // the shared flow count, whichever media takes it.
                s->doSend(i % 2, f);
            }
        });
        std::thread receiver([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kPackets; ++i) {
                // The packet gives the arrival notice and the rebuilt frame below gives the flow
                // count. The test calls both steps itself, as this session has no data sink to
                // turn the one into the other.
                s->onRecv(0, frameOf(rtp(static_cast<uint16_t>(i))), nullptr);
                CMediaFrame f = rebuilt('I', i + 1);
                s->frameproc(0, f);
            }
        });
        std::thread events([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kEvents; ++i) {
                TransformatParameterEx p("v=0");
                // Even steps go through onOtherEvent and odd ones through onSdpEvent, so both
                // callbacks are busy during the run.
                s->onEvent(i % 2 ? 2 : 16, p);
            }
        });
        std::thread reader([&] {  // the host reads the arrival statistics meanwhile
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                FrameCalcReportEx report;
                EXPECT_EQ(s->getFrameCalcReport(report), 0);
            }
        });
        go = true;
        sender.join();
        receiver.join();
        events.join();
        reader.join();
        // The order matters: the threads have ended, then the channel is let go, then the session
        // is destroyed. The flag is raised only after that, so a notice given during the teardown
        // is not counted as late.
        s->detachTransport();
        s.reset();
        obs.gone = true;
    }
    EXPECT_EQ(obs.counts[10].load(), kPackets);
    // An exact number, since a count lost or taken twice between the sending and receiving roads
    // would shift the notices.
    EXPECT_EQ(obs.counts[25].load(), (kFrames + kPackets) / 7) << "no key frame lost between the two roads";
    // Media 0 was armed once, so only the first of the 400 received key frames is announced.
    EXPECT_EQ(obs.counts[19].load(), 1);
    EXPECT_EQ(obs.counts[16].load(), kEvents / 2);
    EXPECT_EQ(obs.sdp.load(), kEvents / 2);
    EXPECT_EQ(obs.counts[18].load(), 1) << "once per arming";
    EXPECT_EQ(obs.late.load(), 0);
    EXPECT_EQ(channel.sentCount(), static_cast<size_t>(kFrames));
}

// Two live sessions on one source: the source's answer addressed to one of
// them reaches that host only; the description and the source's own notices
// reach both.
TEST(SessionEventsSharedSource, AnswerAddressedToOneOfTwoSessions) {
    initCorvalentParseCreaterComponent();
    SourceFactory factory;
    ExactObserver obsA, obsB;
    FakeTransportChannel chA, chB;
    // The session's identity is its implementation's address, which it logs when made.
    auto make = [&](ExactObserver* o, FakeTransportChannel* ch, uint64_t& identity) {
        LogCapture logs;
        SessionPtr s(CMediaSession::create(o));
        for (const CapturedLog& e : logs.entries()) {
            const size_t at = e.text.find("create MediaSession, impl:");
            // The text searched for is 26 characters long, so parsing starts right after it. Base
            // 16 accepts the address with or without a leading 0x.
            if (at != std::string::npos) identity = std::strtoull(e.text.c_str() + at + 26, nullptr, 16);
        }
        EXPECT_EQ(s->setTransport(ch, nullptr), 0);
        MediaCreateInfoRequest r;
        r.flags = kDataOut;
        r.dataSourceType = 0;
        // The second session gives the same id and joins the source the first one made. That is
        // why one emit on factory.last reaches both hosts below.
        r.dataSourceId = "events-shared";
        r.liveStreamCreateProc = factory.proc();
        EXPECT_EQ(s->createMedia(r), 0);
        return s;
    };
    uint64_t idA = 0, idB = 0;
    SessionPtr a = make(&obsA, &chA, idA);
    ASSERT_NE(factory.last, nullptr);
    // Sent before the second session exists, so that session can only know the description from
    // the source's replay.
    factory.last->emit(0, avSdp("shared"));
    SessionPtr b = make(&obsB, &chB, idB);
    ASSERT_NE(idA, 0u);
    ASSERT_NE(idB, 0u);
    ASSERT_NE(idA, idB);
    EXPECT_EQ(obsB.of(0, true).size(), 1u) << "the description is replayed to the joiner";
    obsA.clear();
    obsB.clear();
    // The address decides for event 30 only: an answer to 12345 is heard by nobody, while event 2
    // reaches both hosts although it carries one session's identity.
    const struct {
        int event;
        uint64_t to;
        size_t heardA, heardB;
    } cases[] = {{30, idA, 1, 0}, {30, idB, 0, 1}, {30, 12345, 0, 0}, {2, idA, 1, 1}, {16, 0, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.event << " to " << c.to);
        factory.last->emit(c.event, "v=0\r\n", c.to);
        // Event 16 arrives through onOtherEvent and has no record, so it is looked up on the other
        // side and its text is not checked.
        const bool sdp = c.event != 16;
        EXPECT_EQ(obsA.of(c.event, sdp).size(), c.heardA);
        EXPECT_EQ(obsB.of(c.event, sdp).size(), c.heardB);
        for (ExactObserver* o : {&obsA, &obsB}) {
            if (!sdp) continue;
            for (const Notice& n : o->of(c.event, true)) {
                EXPECT_EQ(n.sdpText, "v=0\r\n");
            }
        }
        obsA.clear();
        obsB.clear();
    }
    MediaStopInfoRequest stop;
    // Both sessions leave the source while the factory, the observers and the channels are still
    // in place.
    EXPECT_EQ(a->stopMedia(stop), 0);
    EXPECT_EQ(b->stopMedia(stop), 0);
}

struct ChannelDeleter {
    // The channel comes from its own create call and is given back through destroy, so a plain
    // delete by the unique_ptr would be wrong.
    void operator()(CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};

// Reads four bytes, high byte first. There is no bounds check, so at + 3 must lie inside the
// packet. It is used on RTP headers, at 4 for the timestamp and at 8 for the SSRC.
uint32_t be32(const Bytes& p, size_t at) {
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

// Stands for the host's own consumer of frames. What it counts is what really came out of the
// sink, and the loss report is measured against that.
struct FrameCounter {
    std::atomic<int> frames{0};
    void frame(int, CMediaFrame&) { ++frames; }
};

// A receiving session on a real interleaved connection: the client writes
// GStreamer's RTP of an ffmpeg-made clip as '$' frames with one whole frame
// left out, then the peer's SR and its BYE. The host hears every packet, the
// first key frame with the picture size ffprobe reads from the source, one
// loss report counting exactly the frames it did not get, the SR as sent and
// the BYE.
TEST(SessionEventsLoopback, ReceivedStreamNoticesOverTheConnection) {
    if (!haveGstH264Rtp()) GTEST_SKIP() << "ffmpeg, tshark or GStreamer missing";
    initCorvalentParseCreaterComponent();
    initCorvalentRtpReceptionStatsComponent();
    const std::string dir = testWorkDir("session_events");
    GstH264Rtp made;
    // A key frame every 10 frames and no B frames: the pictures leave in display order and the one
    // dropped below, index 5, lies between two key frames.
    ASSERT_NO_FATAL_FAILURE(makeGstH264Rtp(dir, "-g 10 -bf 0", 1200, made));
    int rc = -1;
    const std::string size = runExit("timeout -k 5 60 ffprobe -v error -select_streams v:0 -show_entries "
                                     "stream=width,height -of csv=p=0 '" + made.src + "'",
                                     &rc);
    ASSERT_EQ(rc, 0);
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%d,%d", &width, &height), 2) << size;

    LoopbackPair pair = makeLoopbackPair();
    ASSERT_GE(pair.client, 0);
    std::unique_ptr<CTransportChannelInterleave, ChannelDeleter> channel(CTransportChannelInterleave::create());
    ASSERT_TRUE(channel);
    ASSERT_EQ(channel->setInterleaveChannelSock(pair.server, true), 0);
    // The channel has taken this socket over, so it is cleared here to keep closePair from closing
    // it a second time.
    pair.server = -1;
    // The host's RTSP side takes the commands (none come here).
    struct Commands {
        void onCommand(const CMediaFrame&) {}
    } commands;
    ASSERT_EQ(channel->setCommandCallback(CTransportChannel::CommandCallback(&commands, &Commands::onCommand)), 0);
    ASSERT_EQ(channel->setStreamSeparator(new CRtspSeparator, true), 0);
    // Channel 0 carries the RTP and channel 1 the RTCP of the one media, matching the numbers
    // given to the session below.
    channel->addInterleaveChannel(0);
    channel->addInterleaveChannel(1);

    ExactObserver obs;
    FrameCounter host;
    {
        CMediaSessionImpl s(nullptr, &obs);
        MediaInfo& m = s.m_data_info.media_info[0];
        m.enable = 1;
        m.data_direction = kDirectionReceive;
        m.rtp_channel = 0;
        m.rtcp_channel = 1;
        s.m_rtcpParser[0].reset(new CRtcpParser(kOurSsrc));
        s.m_recvInfoMask = 3;
        s.m_recvTrackEventMask = 1;
        s.m_recvTrackEvent[0] = 1;
        s.m_lossThreshold = 200;
        s.m_dataSink = CDataSink::create();
        const uint8_t one = 1;
        s.m_dataSink->setConfig(CDataSink::config_FrameHook, &one, 1);
        TransformatParameterEx p(made.sdp.c_str(), 0);
        p.kind = 3;
        // Two consumers on the same rebuilt frames: the host's counter, and the session's
        // frameproc, which raises the key-frame and loss notices. They are attached before init,
        // so no frame can pass ahead of them.
        ASSERT_EQ(s.m_dataSink->attach(TRANSFORMAT_PRIVATE, CDataSink::FrameProc(&host, &FrameCounter::frame),
                                       CDataSink::FrameProc(&s, &CMediaSessionImpl::frameproc)),
                  0);
        ASSERT_EQ(s.m_dataSink->init(TRANSFORMAT_RTP, p, TransformatCreateProc(), true, true), 0);
        {
            Norvi::Ostrel::CGuard g(s.m_mutex);
            s.m_transport = channel.get();
        }
        // Set last, when the sink, the parser and the transport are ready, as from here received
        // packets go into the session.
        ASSERT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&s, &CMediaSessionImpl::onRecv)), 0);

        // The packets of a frame end at the marker bit; each frame gets its
        // 25 fps timestamp, and every packet of the sixth (a P frame) stays out.
        std::vector<Bytes> packets = made.packets;
        uint32_t frame = 0;
        for (Bytes& pk : packets) {
            // 90000 ticks a second at 25 frames is 3600 a frame, so the frame left out has
            // timestamp 18000. The shifts 24, 16, 8 and 0 write it into bytes 4 to 7, and the
            // marker bit in byte 1 moves on to the next frame.
            const uint32_t ts = frame * 3600;
            for (int k = 0; k < 4; ++k) pk[4 + k] = static_cast<uint8_t>(ts >> (24 - 8 * k));
            if (pk[1] & 0x80) ++frame;
        }
        ASSERT_EQ(frame, 40u);
        std::string wire;
        size_t written = 0;
        for (const Bytes& pk : packets) {
            // Every packet of the frame is skipped but the RTP sequence numbers of the others stay
            // as they were, so the receiver sees a hole and not a shorter stream.
            if (be32(pk, 4) == 5 * 3600) continue;
            const Bytes b = interleaved(0, pk);
            wire.append(b.begin(), b.end());
            ++written;
        }
        const Bytes sr = [&] {
            // The SSRC comes from the media packets, so the SR and the BYE belong to the sender
            // the session has learned from the RTP.
            CRtcpParser peer(be32(made.packets[0], 8));
            CRtcpParser::sr_statistic_t st;
            // At this point only RTP packets have been counted; the two RTCP frames are added in
            // the loop below.
            st.packet_count = static_cast<uint32_t>(written);
            st.octet_count = 5000;
            peer.updateInfo(&st);
            unsigned char buf[1500];
            unsigned int len = sizeof(buf);
            EXPECT_NE(peer.getSRPacket(buf, len), nullptr);
            return Bytes(buf, buf + len);
        }();
        const Bytes bye = peerCompound(true, be32(made.packets[0], 8));
        // The BYE is written last. The connection keeps the order, so once it is heard what was
        // written before it has been delivered too.
        for (const Bytes* r : {&sr, &bye}) {
            const Bytes b = interleaved(1, *r);
            wire.append(b.begin(), b.end());
            ++written;
        }
        ASSERT_TRUE(writeAll(pair.client, wire, 10000));
        EXPECT_TRUE(eventually([&] { return obs.count(5) == 1; })) << "the BYE arrived";
        // After the detach and the stop no more notices come in, and the counts below can be read
        // as final.
        s.detachTransport();
        channel->stop();

        EXPECT_EQ(obs.count(10), written) << "one arrival notice per '$' frame";
        const std::vector<Notice> key = obs.of(19);
        ASSERT_EQ(key.size(), 1u);
        EXPECT_EQ(key[0].type, 8);
        EXPECT_EQ(key[0].media, 0);
        ASSERT_EQ(key[0].length, 28);
        CQVFrame::PVVideoInfo info;
        std::memcpy(&info, key[0].data.data(), sizeof(info));
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);

        const std::vector<Notice> loss = obs.of(21);
        ASSERT_EQ(loss.size(), 1u);
        FrameLostReport r;
        ASSERT_EQ(loss[0].length, 48);
        std::memcpy(&r, loss[0].data.data(), sizeof(r));
        EXPECT_EQ(r.lossEvents, 1u);
        EXPECT_LT(host.frames.load(), 40);
        // Compared with what the host received and not with a fixed 1, because the sink may hold
        // back further frames after the one left out. Those count as lost to the host as well.
        EXPECT_EQ(r.lostFrames, static_cast<uint32_t>(40 - host.frames.load())) << "the frames the host never got";
        EXPECT_EQ(r.period, 200u);

        // The BYE compound leads with an SR of its own.
        const std::vector<Notice> reports = obs.of(7);
        // The BYE compound therefore raises event 7 in addition to event 5, and it is handed over
        // whole, BYE included.
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].type, 1);
        EXPECT_EQ(reports[0].data, sr);
        EXPECT_EQ(reports[1].data, bye);
        const std::vector<Notice> byes = obs.of(5);
        ASSERT_EQ(byes.size(), 1u);
        EXPECT_EQ(byes[0].media, 0);
        EXPECT_EQ(std::string(byes[0].data.begin(), byes[0].data.end()), "receive rtcp bye packet");
    }
    // The session ended with the block above, so the channel goes only after the last user of its
    // pointer, and the client's end of the connection after that.
    channel.reset();
    closePair(pair);
    // After a failure the folder is kept, so the clip and its packets can be looked at.
    if (!::testing::Test::HasFailure()) runExit("rm -rf '" + dir + "'");
}

}  // namespace
