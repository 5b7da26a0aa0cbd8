// The session's receive road and RTCP road against fakes: packets from the
// channel sorted by media (with the host's veto and redirect), malformed RTP
// dropped, the frame-loss watch, the report schedule, and feedback (NACK,
// PLI, BYE) acting only for the media's own SSRC from its peer.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Protocol/RtcpParser.h"
#include "Media/MediaSessionImpl.h"
#include "support/AppDataHook.h"
#include "support/LogCapture.h"
#include "support/SessionFakes.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr uint32_t kPeerSsrc = 0xA1B2C3D4;
// One SSRC for each enabled media of the fixture, by index, so a test can tell from a packet's
// SSRC which media sent it.
constexpr uint32_t kOurSsrc[3] = {0x11111111, 0x22222222, 0x33333333};

// A 12-byte RTP header with type 96 and timestamp 0, then filler. The first byte 0x80 means
// version 2 without padding, extension or CSRC list; passing 0x40 makes it version 1, which the
// session must refuse.
Bytes rtp(uint16_t seq, uint32_t ssrc = kPeerSsrc, unsigned char first = 0x80, size_t payload = 20) {
    Bytes p = {first, 96, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq), 0, 0, 0, 0,
               static_cast<unsigned char>(ssrc >> 24), static_cast<unsigned char>(ssrc >> 16),
               static_cast<unsigned char>(ssrc >> 8), static_cast<unsigned char>(ssrc)};
    p.resize(12 + payload, 0x5A);
    return p;
}

Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

Bytes interleaved(int channel, const Bytes& p) {
    // The length field leaves out the 4 head bytes: a default packet of 32 bytes gets 0x00 0x20
    // and makes a unit of 36.
    Bytes out = {'$', static_cast<unsigned char>(channel), static_cast<unsigned char>(p.size() >> 8),
                 static_cast<unsigned char>(p.size())};
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(static_cast<unsigned int>(b.size()), 0);
    f.putBuffer(b.data(), static_cast<unsigned int>(b.size()));
    return f;
}

uint16_t seqOf(const CMediaFrame& f) {
    const unsigned char* p = f.getBuffer();
    unsigned n = f.size();
    // A '$' (0x24) can't be the start of an RTP version 2 packet, whose top two bits are 10, so
    // the first byte alone tells whether there is a head to skip.
    if (n > 4 && p[0] == '$') p += 4;
    return static_cast<uint16_t>((p[2] << 8) | p[3]);
}

class FakeDataSource : public CDataSource {
public:
    FakeDataSource() : CDataSource("fake") {}
    int start(int, FrameProc, Norvi::Quorvane::CMediaStreamSender*, bool) override { return 0; }
    int stop(int, FrameProc, Norvi::Quorvane::CMediaStreamSender*, int*) override { return 0; }
    // The session takes the figures of its sender reports from here: packets, octets, RTP time and
    // SSRC. Tests set track before they ask for a report.
    int getTrackInfo(TrackInfo& info, int, int) override {
        info = track;
        return 0;
    }
    int enableMedia(int) override { return 0; }
    int disableMedia(int) override { return 0; }
    int destroy() override { return 0; }
    int setIFrame() override {
        ++keyFrameRequests;
        return 0;
    }
    TrackInfo track;
    int keyFrameRequests = 0;
};

// The retransmission store: answers any request with one stored packet per number.
class FakeStore : public INackReciver {
public:
    // Does nothing, as the store is a local object of the test and is not to be freed by whoever
    // holds the pointer.
    void destroy() override {}
    Norvi::Ostrel::CVersion getVersion() override { return Norvi::Ostrel::CVersion(); }
    int getFrame(const std::vector<unsigned short>& seqs, int& channel, CMediaFrame& frame) override {
        asked.push_back(seqs);
        channel = storeChannel;
        Bytes all;
        // Each packet gets its own '$' head and all go into one frame. A request for 7 and 9 gives
        // two units of 36 bytes, 72 in all, which the session sends on in a single call.
        for (unsigned short s : seqs) {
            const Bytes b = interleaved(storeChannel, rtp(s, kOurSsrc[0]));
            all.insert(all.end(), b.begin(), b.end());
        }
        frame = frameOf(all);
        return 0;
    }
    // The channel the stored packets claim to belong to. A test sets it to another media's channel
    // to see the session refuse them.
    int storeChannel = 0;
    std::vector<std::vector<unsigned short>> asked;
};

// Keeps the frame-loss reports' records too.
class LossObserver : public RecordingObserver {
public:
    int onOtherEvent(int event, const EventParameter* p) override {
        // The record is copied byte by byte and its text into a string of its own, so the checks
        // made after the call do not depend on the pointer inside the record.
        if (event == 21 && p && p->data) {
            FrameLostReport r;
            std::memcpy(&r, p->data, sizeof(r));
            reports.push_back(r);
            texts.push_back(r.startText ? r.startText : "");
            lengths.push_back(p->length);
        }
        return RecordingObserver::onOtherEvent(event, p);
    }
    std::vector<FrameLostReport> reports;
    std::vector<std::string> texts;
    std::vector<int> lengths;
};

class ReceiveRoad : public ::testing::Test {
protected:
    // Sets the session's members directly instead of going through create, config and play, so
    // each test starts from a known state without timers or a connection. Media i has RTP channel
    // 2i and RTCP channel 2i + 1.
    ReceiveRoad() : s(nullptr, &obs) {
        {
            Norvi::Ostrel::CGuard g(s.m_mutex);
            s.m_transport = &channel;
        }
        // Media 0 and 1 receive, media 2 sends, media 3 is configured but off.
        const uint32_t dirs[4] = {kDirectionReceive, kDirectionReceive, kDirectionSend, kDirectionReceive};
        for (int i = 0; i < 4; ++i) {
            MediaInfo& m = s.m_data_info.media_info[i];
            m.enable = i < 3 ? 1 : 0;
            m.data_direction = dirs[i];
            m.rtp_channel = static_cast<uint32_t>(2 * i);
            m.rtcp_channel = static_cast<uint32_t>(2 * i + 1);
            // There are only three SSRCs, so the disabled media 3 borrows the first one rather
            // than reading past the array.
            s.m_rtcpParser[i].reset(new CRtcpParser(kOurSsrc[i < 3 ? i : 0]));
        }
        s.m_dataSink = CDataSink::create();
        // The sink is attached and initialised with the same type, 2, so what comes out is still
        // RTP, and delivered can read a sequence number from it.
        s.m_dataSink->attach(2, CDataSink::FrameProc(this, &ReceiveRoad::delivered), CDataSink::FrameProc());
        EXPECT_EQ(s.m_dataSink->init(2, TransformatParameterEx(), TransformatCreateProc(), true, false), 0);
        s.m_data_info.data_src = &source;
    }
    ~ReceiveRoad() override {
        // The transport and the source are taken away before the session is destroyed, so that its
        // teardown does not reach the fakes. Both are changed under the session's mutex.
        Norvi::Ostrel::CGuard g(s.m_mutex);
        s.m_transport = nullptr;
        s.m_data_info.data_src = nullptr;
    }
    void delivered(int media, CMediaFrame& f) { got.push_back({media, seqOf(f)}); }
    void recv(int channelId, const Bytes& b) { s.onRecv(channelId, frameOf(b), nullptr); }
    // Counts host events by code and leaves out SDP events, which have codes of their own.
    size_t otherEvents(int event) {
        size_t n = 0;
        for (const ObservedEvent& e : obs.events())
            if (!e.sdpEvent && e.event == event) ++n;
        return n;
    }
    // An RTCP compound from the peer, as the peer's own parser builds it.
    Bytes peerFeedback(uint32_t mediaSsrc, uint32_t from, int kind, std::set<unsigned short> seqs = {}) {
        CRtcpParser peer(from);
        // The SSRC set as the peer here is the one the feedback names as its media, and from is
        // the one it comes from. Tests vary the two separately to play a stranger or a wrong
        // target.
        peer.setPeerSSRC(mediaSsrc);
        unsigned char buf[1500];
        unsigned int len = sizeof(buf);
        const unsigned char* p = nullptr;
        // Kind 2 is a NACK, 1 a PLI and 0 a BYE. Any other value leaves p null and fails the check
        // below.
        if (kind == 2) p = peer.getNACKPacket(seqs, buf, len);
        if (kind == 1) p = peer.getPLIPacket(buf, len);
        if (kind == 0) p = peer.getBYEPacket(buf, len, "bye", 3);
        EXPECT_NE(p, nullptr);
        return Bytes(buf, buf + len);
    }

    LossObserver obs;
    FakeTransportChannel channel;
    FakeDataSource source;
    // Declared after obs, channel and source, to which it holds pointers, so it is destroyed
    // before them.
    CMediaSessionImpl s;
    std::vector<std::pair<int, int>> got;
};

TEST_F(ReceiveRoad, PacketsAreSortedByMediaAndCheckedBeforeUse) {
    LogCapture logs;
    // The table goes from good packets to ones that must not reach the sink. The unit around 8
    // bytes is 12 bytes long with its head, so it shows that the length is checked after the head
    // is removed.
    const struct {
        const char* what;
        int channel;
        Bytes bytes;
        int media;  // -1: dropped
        const char* log;
    } cases[] = {
        {"bare RTP on media 0", 0, rtp(100), 0, nullptr},
        {"'$'-headed RTP on media 1", 2, interleaved(2, rtp(200)), 1, nullptr},
        {"media 2 sends: its RTP channel still routes", 4, rtp(300), 2, nullptr},
        {"media 3 is not enabled", 6, rtp(400), -1, "frame leak"},
        {"channel of no media (only the 1st is logged)", 9, rtp(500), -1, nullptr},
        {"11 bytes", 0, cut(rtp(600), 11), -1, "not an RTP v2 packet"},
        {"version 1", 0, rtp(601, kPeerSsrc, 0x40), -1, "not an RTP v2 packet"},
        {"'$' head around 8 bytes", 0, interleaved(0, Bytes(8, 0x80)), -1, "not an RTP v2 packet"},
        {"header only is enough", 2, rtp(201, kPeerSsrc, 0x80, 0), 1, nullptr},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        got.clear();
        // Several cases expect the same log text, so only the growth by one is checked. The
        // channel 9 case names no log because the channel 6 case before it was already counted as
        // the first leak, and the next is only logged 255 packets later.
        const size_t before = c.log ? logs.countContaining(c.log) : 0;
        recv(c.channel, c.bytes);
        ++n;
        if (c.media < 0) {
            EXPECT_TRUE(got.empty());
            if (c.log) {
                EXPECT_EQ(logs.countContaining(c.log), before + 1);
            }
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].first, c.media);
        }
        // Every packet is announced before any check.
        EXPECT_EQ(otherEvents(10), n);
    }
}

TEST_F(ReceiveRoad, UnknownChannelLogsTheFirstAndEvery255th) {
    LogCapture logs;
    // The log comes when the count leaves a remainder of 1 on division by 255. 511 is 2 * 255 + 1,
    // so the last packet of the loop causes the third line.
    for (int i = 0; i < 511; ++i) recv(40, rtp(static_cast<uint16_t>(i)));
    EXPECT_EQ(logs.countContaining("recv Channel:40, frame leak!"), 3u);  // 1st, 256th, 511th
    EXPECT_EQ(s.m_unknownChannelCount.load(), 511u);
}

TEST_F(ReceiveRoad, HostCallbackVetoesAndRedirects) {
    corvalent_test::AppDataHook host;
    host.install(s);
    // A result of 0 or below drops the packet and any positive one lets it pass. A redirect of -1
    // keeps the channel; otherwise it is a channel number, not a media: 2 leads to media 1, and 7
    // to no enabled media, so that packet is dropped.
    const struct {
        int result, redirect, channel, media;
    } cases[] = {{0, -1, 0, -1}, {-1, -1, 2, -1}, {1, -1, 0, 0}, {1, 2, 0, 1}, {5, 0, 2, 0}, {1, 7, 0, -1}};
    uint16_t seq = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.result << " " << c.redirect << " " << c.channel);
        got.clear();
        host.result = c.result;
        host.redirect = c.redirect;
        recv(c.channel, rtp(seq++));
        if (c.media < 0) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].first, c.media);
        }
    }
    // Once for each packet, the vetoed ones included.
    EXPECT_EQ(host.calls, 6);
}

TEST_F(ReceiveRoad, PeerSsrcIsLearntFromTheFirstRtp) {
    // Starts as 1, so the zero checked below must have been written by the getter: no peer is
    // known before the first packet.
    unsigned int peer = 1;
    s.m_rtcpParser[1]->getPeerSSRC(peer);
    EXPECT_EQ(peer, 0u);
    recv(2, rtp(1, 0xCAFE0001));
    recv(2, rtp(2, 0xCAFE0002));  // a second source does not take over
    s.m_rtcpParser[1]->getPeerSSRC(peer);
    EXPECT_EQ(peer, 0xCAFE0001u);
    EXPECT_EQ(s.findMediaByPeerSsrc(0xCAFE0001), 1);
    EXPECT_EQ(s.findMediaByPeerSsrc(0xCAFE0002), -1);
}

TEST_F(ReceiveRoad, FrameLossWatchCountsOnlyForwardGaps) {
    // Turns the frame-loss watch on; the threshold below is the span of timestamps after which it
    // reports.
    s.m_recvInfoMask = 2;
    s.m_lossThreshold = 1000;
    // (sequence, pts): duplicates and backward steps add nothing; gaps add their missing count.
    const struct {
        int seq;
        uint64_t pts;
    } steps[] = {{1, 100}, {2, 140}, {2, 180}, {1, 220}, {5, 260}, {4, 300}, {6, 340}, {9, 380}, {10, 1261}};
    // The highest number seen must not go back on a late frame. If the 1 after 2 counted as the
    // last, the 5 would add three missing frames, not two. The timestamps start at 100, so 380 is
    // still inside the span of 1000 and 1261 is the first beyond it, which brings exactly one
    // report.
    for (const auto& st : steps) {
        CMediaFrame f(8, 0);
        f.resize(8);
        f.setType('P');
        f.setSequence(st.seq);
        f.setPts(st.pts, 0);
        s.frameproc(0, f);
    }
    ASSERT_EQ(obs.reports.size(), 1u);
    const FrameLostReport& r = obs.reports[0];
    EXPECT_EQ(r.track, 0u);
    EXPECT_EQ(r.lostFrames, 4u);  // 3, 4 (late, never counted back) and 7, 8
    // Two gaps, from 2 to 5 and from 6 to 9, however many frames each one lacks.
    EXPECT_EQ(r.lossEvents, 2u);
    EXPECT_EQ(r.period, 1000u);
    EXPECT_EQ(obs.lengths[0], 48);
    EXPECT_EQ(obs.texts[0].size(), 19u);  // yyyy-MM-ddTHH:mm:ss
    EXPECT_EQ(obs.texts[0][10], 'T');
    // After a report the watch starts again without a gap.
    CMediaFrame f(8, 0);
    f.resize(8);
    f.setType('P');
    f.setSequence(40);
    f.setPts(5000, 0);
    // The last number before the report was 10, so without a fresh start the 40 would count 29
    // lost frames.
    s.frameproc(0, f);
    EXPECT_EQ(s.m_frameLost[0].lostFrames, 0u);
    EXPECT_EQ(s.m_frameLost[0].lastSeq, 40u);
    // Audio on media 0 and video on media 1 are not watched.
    f.setType('A');
    f.setSequence(90);
    s.frameproc(0, f);
    EXPECT_EQ(s.m_frameLost[0].lastSeq, 40u);
    // No expectation follows: a call for a media index the session does not have only has to
    // return.
    s.frameLostMonitor(9, f);
}

// Both clocks give the time the test sets, so the wall time in a report can be computed exactly.
class FixedClock : public Norvi::Ostrel::IClockSource {
public:
    int64_t realtimeMicros() override { return now; }
    int64_t steadyMicros() override { return now; }
    int64_t now = 0;
};

uint32_t be32(const Bytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

TEST_F(ReceiveRoad, ReportsBeforeAndAfterStreaming) {
    // Media 0 and 1 receive (RR from the sink's figures), media 2 sends (SR).
    for (uint16_t q : {10, 11, 12, 14, 15}) recv(0, rtp(q));
    // The packets above skip 13, which makes one loss for media 0. The figures set here belong to
    // media 2, the only one that sends.
    source.track.packetCount = 7;
    source.track.octetCount = 700;
    source.track.rtpTime = 90000;
    source.track.ssrc = kOurSsrc[2];
    s.onRtcpTimer();
    std::vector<SentFrame> sent = channel.sent();
    ASSERT_EQ(sent.size(), 3u);
    const int wantChannel[3] = {1, 3, 5};
    const int wantType[3] = {201, 201, 200};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Bytes& b = sent[i].bytes;
        ASSERT_GT(b.size(), 12u);
        EXPECT_EQ(sent[i].channel, wantChannel[i]);
        EXPECT_EQ(b[0], '$');
        EXPECT_EQ(b[1], wantChannel[i]);
        // The length in the head plus the 4 bytes of the head must be the whole frame, so nothing
        // trails the RTCP compound.
        EXPECT_EQ(((b[2] << 8) | b[3]) + 4u, b.size());
        // Offsets count from the '$' head: the RTCP header starts at 4, its type is byte 5 (201
        // for a receiver report, 200 for a sender report) and the sender's SSRC starts at 8.
        EXPECT_EQ(b[5], wantType[i]);
        const uint32_t sender = (uint32_t(b[8]) << 24) | (b[9] << 16) | (b[10] << 8) | b[11];
        EXPECT_EQ(sender, kOurSsrc[i]);
    }
    // Media 0's report block names the real source and counts the one lost packet.
    const Bytes& rr = sent[0].bytes;
    ASSERT_GE(rr.size(), 4u + 8 + 24);
    EXPECT_EQ((uint32_t(rr[12]) << 24) | (rr[13] << 16) | (rr[14] << 8) | rr[15], kPeerSsrc);
    // Byte 16 is the fraction lost in the last interval; the three bytes after it are the total.
    EXPECT_EQ((rr[17] << 16) | (rr[18] << 8) | rr[19], 1);
    EXPECT_EQ(be32(rr, 20), 15u) << "extended highest sequence number";

    // Across the wrap the extended highest sequence number counts the cycle.
    channel.clearSent();
    // Climbs in steps of 2000 up to 64016, because a jump from 15 straight to 65535 would look
    // like a step of 16 backwards. The packets 65535, 0 and 1 then cross the wrap: one cycle in
    // the upper half and 1 in the lower give 0x10001.
    for (uint32_t q = 16; q < 65535; q += 2000) recv(0, rtp(static_cast<uint16_t>(q)));
    for (uint16_t q : {65535, 0, 1}) recv(0, rtp(q));
    s.send_rtcp(0, false);
    sent = channel.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(be32(sent[0].bytes, 20), 0x10001u);

    // Streaming: the sending media's report waits for its next frame; receivers report on.
    channel.clearSent();
    s.m_streaming = 1;
    s.onRtcpTimer();
    sent = channel.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, 1);
    EXPECT_EQ(sent[1].channel, 3);
    // While streaming, the timer only marks the sending media as due, and doSend sends the report
    // with the next frame. Media 0 reported at once, so its mark stays clear.
    EXPECT_EQ(s.m_rtcpDue[2].load(), 1);
    EXPECT_EQ(s.m_rtcpDue[0].load(), 0);
}

TEST_F(ReceiveRoad, SenderReportPairsTheFramesTimestampWithItsWallTime) {
    FixedClock clock;
    // The clock source is global and clock is a local object, so it has to be taken out again
    // before the test ends.
    Norvi::Ostrel::CTime::setClockSource(&clock);
    source.track.rtpTime = 1000;  // the initial timestamp: what a report before any frame carries
    source.track.ssrc = kOurSsrc[2];
    s.m_firstIFrameSent = 1;
    // 2026-12-26 21:00:00.250 UTC
    const int64_t t0 = 1798318800LL * 1000000 + 250000;
    // The timestamps fit the wall time at 90 kHz: 40 ms are 3600 ticks (0xE10), and 2 s are 180000
    // (0x2BF20).
    const struct {
        int64_t at;
        uint32_t ts;
    } frames[] = {{t0, 0x10000000}, {t0 + 40000, 0x10000E10}, {t0 + 2000000, 0x1002BF20}};
    for (const auto& f : frames) {
        clock.now = f.at;
        Bytes pkt = rtp(1, kOurSsrc[2]);
        // Overwrites the zero timestamp at bytes 4 to 7 of the RTP header, before the '$' head is
        // put in front.
        pkt[4] = static_cast<unsigned char>(f.ts >> 24);
        pkt[5] = static_cast<unsigned char>(f.ts >> 16);
        pkt[6] = static_cast<unsigned char>(f.ts >> 8);
        pkt[7] = static_cast<unsigned char>(f.ts);
        CMediaFrame frame = frameOf(interleaved(4, pkt));
        frame.setType('P');
        channel.clearSent();
        // Marks a report as due, as the timer does while streaming, so that doSend puts it in
        // front of this frame.
        s.m_rtcpDue[2] = 1;
        s.doSend(2, frame);
        const std::vector<SentFrame> sent = channel.sent();
        ASSERT_EQ(sent.size(), 2u);  // the report, then the frame
        const Bytes& sr = sent[0].bytes;
        ASSERT_EQ(sr[5], 200);
        EXPECT_EQ(be32(sr, 8), kOurSsrc[2]);
        // NTP seconds since 1900 and the fraction of the frame's wall time.
        EXPECT_EQ(be32(sr, 12), static_cast<uint32_t>(f.at / 1000000 + 2208988800LL));
        // The low word counts in units of 1/2^32 of a second, so 250000 microseconds are 0.25 or
        // 0x40000000. The tolerance of one microsecond is the resolution of the clock.
        EXPECT_NEAR(be32(sr, 16) / 4294967296.0, (f.at % 1000000) / 1e6, 1e-6);
        // Must be the timestamp of the frame being sent. The 1000 in the source's track would pair
        // the wall time with the wrong moment of the stream.
        EXPECT_EQ(be32(sr, 20), f.ts);
    }
    Norvi::Ostrel::CTime::setClockSource(nullptr);
}

TEST_F(ReceiveRoad, ByeEndsEveryMediasReports) {
    // Media 0 and 1 receive and media 2 sends, so the BYE is seen behind both kinds of report,
    // each time with its reason text.
    for (int i = 0; i < 3; ++i) s.send_rtcp(i, true);
    const std::vector<SentFrame> sent = channel.sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const SentFrame& f : sent) {
        const std::string text(f.bytes.begin(), f.bytes.end());
        EXPECT_NE(text.find("End of Stream"), std::string::npos);
    }
}

TEST_F(ReceiveRoad, SourceEventsEndWithByeAndAskForKeyFrames) {
    // Events 4 and 11 end the stream, and the BYE goes out only with RTCP on and a packet type
    // other than 5. Event 31 asks for a key frame and needs the request switch as well.
    const struct {
        int event, packetType;
        uint8_t needRtcp, requestIFrame;
        size_t sent;
        int firstType;
    } cases[] = {
        {4, 2, 1, 0, 3, 203},   // BYE on every enabled media (after its report)
        {11, 2, 1, 0, 3, 203},
        {4, 5, 1, 0, 0, 0},     // packet type 5: none
        {4, 2, 0, 0, 0, 0},     // RTCP off: none
        {31, 2, 1, 1, 1, 206},  // a PLI on media 0
        {31, 2, 1, 0, 0, 0},
    };
    source.track.ssrc = kOurSsrc[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "event " << c.event << " type " << c.packetType);
        channel.clearSent();
        s.m_data_info.packet_type = c.packetType;
        s.m_data_info.need_rtcp = c.needRtcp;
        s.m_requestIFrameEnable = c.requestIFrame;
        TransformatParameterEx p;
        s.onEvent(c.event, p);
        const std::vector<SentFrame> sent = channel.sent();
        ASSERT_EQ(sent.size(), c.sent);
        for (const SentFrame& f : sent) {
            const Bytes& b = f.bytes;
            ASSERT_GT(b.size(), 8u);
            // The compound's last packet (BYE) or its only one (PLI).
            size_t off = 4, last = 4;
            while (off + 4 <= b.size()) {
                last = off;
                off += 4 * (((b[off + 2] << 8) | b[off + 3]) + 1);
            }
            EXPECT_EQ(off, b.size());
            EXPECT_EQ(b[last + 1], c.firstType);
        }
    }
}

TEST_F(ReceiveRoad, FeedbackActsOnlyForOurSsrcFromOurPeer) {
    FakeStore store;
    s.m_nackReciver = Norvi::Component::TComPtr<INackReciver>(&store);
    // Media 0 has to do both here: it receives, to learn its peer from RTP, and sends, so that
    // there is something to retransmit and a source to ask for key frames.
    s.m_data_info.media_info[0].data_direction = kDirectionReceive | kDirectionSend;
    recv(0, rtp(1));  // media 0 learns its peer
    // Each kind of feedback comes once as it should and then with one thing changed, so a refusal
    // can be put down to that one thing: the switch, the media named or the sender.
    const struct {
        const char* what;
        int kind;
        uint32_t media, from;
        int rtcpChannel;
        bool nackOn;
        size_t resent;
        int keyFrames;
        size_t byes;
    } cases[] = {
        {"NACK for media 0 from its peer", 2, kOurSsrc[0], kPeerSsrc, 1, true, 1, 0, 0},
        {"NACK with NACK off", 2, kOurSsrc[0], kPeerSsrc, 1, false, 0, 0, 0},
        {"NACK naming another media", 2, kOurSsrc[1], kPeerSsrc, 1, true, 0, 0, 0},
        {"NACK from a stranger", 2, kOurSsrc[0], 0xBADBAD00, 1, true, 0, 0, 0},
        {"PLI from the peer", 1, kOurSsrc[0], kPeerSsrc, 1, true, 0, 1, 0},
        {"PLI from a stranger", 1, kOurSsrc[0], 0xBADBAD00, 1, true, 0, 0, 0},
        {"BYE from the peer", 0, 0, kPeerSsrc, 1, true, 0, 0, 1},
        {"BYE from a stranger", 0, 0, 0xBADBAD00, 1, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Everything counted is cleared for each case, so the numbers in the table stand for that
        // case alone.
        channel.clearSent();
        obs.clear();
        source.keyFrameRequests = 0;
        store.asked.clear();
        s.m_nackEnable = c.nackOn ? 1 : 0;
        // The numbers 7 and 9 are passed for each kind but used only by the NACK. They go out as
        // one request and come back as one frame, hence one frame resent and not two.
        recv(c.rtcpChannel, interleaved(c.rtcpChannel, peerFeedback(c.media, c.from, c.kind, {7, 9})));
        const std::vector<SentFrame> sent = channel.sent();
        EXPECT_EQ(sent.size(), c.resent);
        if (c.resent) {
            EXPECT_EQ(sent[0].channel, 0);
            ASSERT_EQ(store.asked.size(), 1u);
            EXPECT_EQ(store.asked[0], (std::vector<unsigned short>{7, 9}));
        }
        EXPECT_EQ(source.keyFrameRequests, c.keyFrames);
        EXPECT_EQ(otherEvents(5), c.byes);
    }
    // A retransmission comes only from the asking media's own store.
    channel.clearSent();
    s.m_nackEnable = 1;
    // Media 0 asks, but the store answers with channel 4, which belongs to media 2, so nothing may
    // be sent.
    store.storeChannel = 4;
    recv(1, interleaved(1, peerFeedback(kOurSsrc[0], kPeerSsrc, 2, {7})));
    EXPECT_TRUE(channel.sent().empty());
    // store is local to this test while the session belongs to the fixture and lives longer, so
    // the pointer has to be released here.
    s.m_nackReciver.reset();
}

TEST_F(ReceiveRoad, ReceivedSenderReportReachesTheHost) {
    CRtcpParser peer(kPeerSsrc);
    unsigned char buf[1500];
    unsigned int len = sizeof(buf);
    CRtcpParser::sr_statistic_t sr;
    sr.packet_count = 3;
    peer.updateInfo(&sr);
    ASSERT_NE(peer.getSRPacket(buf, len), nullptr);
    // No RTP came before, so the media has not learnt this SSRC, and the report must still be
    // passed on. Channel 1 is the RTCP channel of media 0, which is the index the host is told.
    recv(1, interleaved(1, Bytes(buf, buf + len)));
    bool seen = false;
    for (const ObservedEvent& e : obs.events())
        if (!e.sdpEvent && e.event == 7) {
            seen = true;
            EXPECT_EQ(e.type, 1);
            EXPECT_EQ(e.mediaIndex, 0);
        }
    EXPECT_TRUE(seen);
}

TEST_F(ReceiveRoad, NackSenderEventsAskTheMediaOfThatPeer) {
    LogCapture logs;
    recv(2, rtp(1, 0xFEED0001));  // media 1's peer
    NackEventInfo info;
    info.ssrc = 0xFEED0001;
    info.seqs = {3, 4, 5};
    // Event 1 carries a NackEventInfo and leads to a NACK; event 0 carries a bare 4-byte SSRC and
    // leads to a PLI.
    s.onNackSenderEvent(1, &info, static_cast<int>(sizeof(info)));
    unsigned int ssrc = 0xFEED0001;
    s.onNackSenderEvent(0, &ssrc, 4);
    info.ssrc = 0x0BADF00D;  // no media has that peer
    s.onNackSenderEvent(1, &info, static_cast<int>(sizeof(info)));
    // A length that does not fit the event and a null pointer are both refused with a log line,
    // which makes the two lines counted below. The unknown SSRC before them sends nothing and is
    // not a length error.
    s.onNackSenderEvent(1, &info, 4);
    s.onNackSenderEvent(0, nullptr, 4);
    const std::vector<SentFrame> sent = channel.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, 3);
    EXPECT_EQ(sent[0].bytes[5], 205);  // transport feedback
    // The low five bits hold the feedback format; with type 205, format 1 is the generic NACK.
    EXPECT_EQ(sent[0].bytes[4] & 0x1F, 1);
    EXPECT_EQ(sent[1].bytes[5], 206);  // picture loss
    EXPECT_EQ(logs.countContaining("param len invalid."), 2u);
    // What we asked names the peer's SSRC and comes from ours.
    const Bytes& b = sent[0].bytes;
    EXPECT_EQ((uint32_t(b[8]) << 24) | (b[9] << 16) | (b[10] << 8) | b[11], kOurSsrc[1]);
    EXPECT_EQ((uint32_t(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15], 0xFEED0001u);
}

}  // namespace

#include <atomic>
#include <thread>

#include "Corvalent/Protocol/NackSender.h"
#include "Media/SessionTimer.h"
#include "Quorvane/NTimer.h"

namespace {

// The report timer, the receiving thread and the NACK sender's own timers run
// together; the timer is stopped while packets still come, and the session is
// destroyed with the NACK timers running. Run under ThreadSanitizer.
TEST(ReceiveRoadThreads, TimerReceiveAndNackThreadsWithStopAndDestroy) {
    Norvi::Quorvane::CNTimer::setManualForTest(true);
    std::atomic<bool> done{false};
    // Ticks without a pause through all the rounds, so timer callbacks overlap with each step of
    // the session's life, its destruction included.
    std::thread ticker([&] {
        while (!done.load()) Norvi::Quorvane::CNTimer::tickForTest();
    });
    for (int round = 0; round < 20; ++round) {
        FakeTransportChannel channel;
        channel.keepBytes = false;
        auto s = std::make_unique<CMediaSessionImpl>(nullptr, nullptr);
        {
            Norvi::Ostrel::CGuard g(s->m_mutex);
            s->m_transport = &channel;
        }
        MediaInfo& m = s->m_data_info.media_info[0];
        m.enable = 1;
        m.data_direction = kDirectionReceive;
        m.rtp_channel = 0;
        m.rtcp_channel = 1;
        s->m_rtcpParser[0].reset(new CRtcpParser(kOurSsrc[0]));
        s->m_dataSink = CDataSink::create();
        s->m_dataSink->attach(2, CDataSink::FrameProc(), CDataSink::FrameProc());
        ASSERT_EQ(s->m_dataSink->init(2, TransformatParameterEx(), TransformatCreateProc(), true, false), 0);
        s->m_nackSender = Norvi::Component::TComPtr<INackSender>(CNackSender::create(20, 0, 100, true));
        ASSERT_TRUE(s->m_nackSender);
        ASSERT_TRUE(s->m_nackSender->registerEventProc(
            INackSender::EventProc(s.get(), &CMediaSessionImpl::onNackSenderEvent)));
        s->m_rtcpTimer = CSessionTimer::create();
        ASSERT_EQ(s->m_rtcpTimer->startTimer(1, CSessionTimer::Callback(s.get(), &CMediaSessionImpl::onRtcpTimer)),
                  0);
        std::atomic<bool> stopped{false};
        std::thread receiver([&] {
            // Key-frame packets with gaps, so the NACK sender asks for the missing ones.
            for (uint16_t q = 0; q < 400; ++q) {
                // Leaves out 3, 10, 17 and so on, each a gap of one packet. 200 is not among them
                // (200 % 7 is 4), so the wait below is always reached.
                if (q % 7 == 3) continue;
                Bytes p = rtp(q);
                // The first payload byte: an H.264 NAL unit of type 5, a slice of a key frame.
                p[12] = 0x65;
                s->onRecv(0, frameOf(p), nullptr);
                // Halts until the timer is stopped, so that the packets from 201 on surely arrive
                // with the report timer gone and the NACK timers still running.
                if (q == 200) {
                    while (!stopped.load()) std::this_thread::yield();
                }
            }
        });
        std::thread control([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            s->m_rtcpTimer->stopTimer();
            stopped.store(true);
        });
        control.join();
        receiver.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // NACK timers keep ticking
        {
            // Clears the transport under the mutex, since a NACK timer may be about to send at
            // this moment. The session is then destroyed with the ticker still running and before
            // the channel, which is local to the round.
            Norvi::Ostrel::CGuard g(s->m_mutex);
            s->m_transport = nullptr;
        }
        s.reset();
    }
    // The ticker has to be joined before manual mode ends, as it calls tickForTest until it sees
    // the flag.
    done.store(true);
    ticker.join();
    Norvi::Quorvane::CNTimer::setManualForTest(false);
}

}  // namespace

#include "Corvalent/Media/MediaSession.h"

namespace {

// Through the exported face: the play response's SSRC is the one our receiver
// reports carry, every 5 ticks, naming the peer learnt from its RTP that came
// through the channel's callback.
TEST(ReceiveRoadSession, PlayedSsrcIsTheReportsSsrcEveryFiveTicks) {
    // Must come before the session starts its timer, so that the reports depend on the test's
    // ticks and not on real time.
    Norvi::Quorvane::CNTimer::setManualForTest(true);
    FakeTransportChannel channel;
    RecordingObserver obs;
    std::unique_ptr<CMediaSession, SessionDeleter> s(CMediaSession::create(&obs));
    ASSERT_EQ(s->setTransport(&channel, nullptr), 0);
    MediaCreateInfoRequest create;
    create.flags = kDataIn;
    ASSERT_EQ(s->createMedia(create), 0);
    ASSERT_EQ(s->attach(2, CMediaSession::FrameProc()), 0);
    MediaConfigInfoRequest c;
    c.mediaIndex = 0;
    c.dataDirection = kDirectionReceive;
    c.pkttype = 2;
    c.rtpChannel = 0;
    c.rtcpChannel = 1;
    c.need_rtcp = 1;
    MediaConfigInfoResponse r;
    ASSERT_EQ(s->configMedia(c, r), 0);
    MediaPlayInfoRequest play;
    play.mediaIndex = -1;
    MediaPlayInfoResponse pr;
    ASSERT_EQ(s->playMedia(play, pr), 0);
    const uint32_t played = pr.trackInfo[0].ssrc;
    ASSERT_NE(played, 0u);
    // The session has to register its receive callback with the channel on its own; the packets
    // below go through it and not through onRecv.
    ASSERT_FALSE(channel.mediaCallback.empty());
    for (uint16_t q = 100; q < 110; ++q) {
        if (q == 104) continue;  // one lost
        channel.mediaCallback(0, frameOf(interleaved(0, rtp(q))), nullptr);
    }
    for (int tick = 1; tick <= 10; ++tick) {
        Norvi::Quorvane::CNTimer::tickForTest();
        // Integer division gives 0 up to tick 4, 1 from tick 5 to 9 and 2 at tick 10, so a report
        // that comes too early fails just like a late one.
        EXPECT_EQ(channel.sentCount(), static_cast<size_t>(tick / 5)) << "tick " << tick;
    }
    const std::vector<SentFrame> sent = channel.sent();
    ASSERT_EQ(sent.size(), 2u);
    const Bytes& rr = sent[0].bytes;
    EXPECT_EQ(sent[0].channel, 1);
    ASSERT_GE(rr.size(), 4u + 32);
    EXPECT_EQ(rr[5], 201);
    EXPECT_EQ(be32(rr, 8), played);
    EXPECT_EQ(be32(rr, 12), kPeerSsrc);
    // The mask removes the top byte, the fraction lost, and leaves the 24-bit total, which is 1
    // for the missing 104.
    EXPECT_EQ(be32(rr, 16) & 0xFFFFFF, 1u);
    EXPECT_EQ(be32(rr, 20), 109u);
    MediaStopInfoRequest stop;
    EXPECT_EQ(s->stopMedia(stop), 0);
    // The session goes before manual mode is switched off, so none of its timers can fire on real
    // time.
    s.reset();
    Norvi::Quorvane::CNTimer::setManualForTest(false);
}

}  // namespace

namespace {

// A media that sends and receives reports as a sender: SR with the report
// block of the stream it receives (RFC 3550 section 6.4.1), also in its BYE.
TEST_F(ReceiveRoad, BidirectionalMediaSendsSrWithItsReportBlock) {
    MediaInfo& m = s.m_data_info.media_info[0];
    m.data_direction = kDirectionReceive | kDirectionSend;
    // Nothing heard yet: an SR without a block.
    s.send_rtcp(0, false);
    // Without RTP there is no source to report on, so the count in the low five bits is 0, and the
    // media still reports as a sender.
    ASSERT_EQ(channel.sent().size(), 1u);
    EXPECT_EQ(channel.sent()[0].bytes[5], 200);
    EXPECT_EQ(channel.sent()[0].bytes[4] & 0x1F, 0);
    // 100 to 107 are 8 expected packets and 5 arrive, so the block must count 3 lost.
    for (uint16_t q : {100, 101, 103, 104, 107}) recv(0, rtp(q));
    source.track.packetCount = 42;
    source.track.octetCount = 4200;
    source.track.rtpTime = 1234;
    // The report is followed by a source description (202), the goodbye by a BYE (203); the sender
    // report in front must have the same form in both.
    const struct {
        const char* what;
        bool bye;
        uint8_t secondType;
    } cases[] = {{"report", false, 202}, {"goodbye", true, 203}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        channel.clearSent();
        s.send_rtcp(0, c.bye);
        const std::vector<SentFrame> sent = channel.sent();
        ASSERT_EQ(sent.size(), 1u);
        const Bytes& b = sent[0].bytes;
        ASSERT_GE(b.size(), 4u + 28 + 24 + 4);
        EXPECT_EQ(b[5], 200) << "SR";
        EXPECT_EQ(b[4] & 0x1F, 1) << "one report block";
        // 28 bytes of sender report and 24 of block are 13 words, and the field holds 12. A length
        // without the block would make a reader take the block for the next packet.
        EXPECT_EQ(((b[6] << 8) | b[7]) + 1u, (28u + 24u) / 4) << "SR length with its block";
        EXPECT_EQ(be32(b, 8), kOurSsrc[0]);
        EXPECT_EQ(be32(b, 24), 42u) << "packets sent";
        EXPECT_EQ(be32(b, 28), 4200u) << "octets sent";
        // The block starts at 32, behind the 4-byte head and the 28 bytes of sender report: source
        // at 32, fraction lost at 36, total lost at 37, highest sequence number at 40.
        EXPECT_EQ(be32(b, 32), kPeerSsrc) << "the block names the source received";
        EXPECT_EQ((b[37] << 16) | (b[38] << 8) | b[39], 3) << "102, 105 and 106 lost";
        EXPECT_EQ(be32(b, 40), 107u) << "extended highest sequence number";
        EXPECT_EQ(b[4 + 52 + 1], c.secondType);
        // An independent dissector reads the block where it belongs.
        if (!corvalent_test::haveTshark()) continue;
        const std::string dir = corvalent_test::testWorkDir("session_receive_road");
        // The '$' head is cut off, because text2pcap puts the RTCP straight into UDP.
        ASSERT_TRUE(corvalent_test::writeText2pcapDump(dir + "/sr.txt", {Bytes(b.begin() + 4, b.end())}));
        int rc = -1;
        corvalent_test::runExit("timeout -k 5 60 text2pcap -q -u 40001,5005 '" + dir + "/sr.txt' '" + dir +
                                    "/sr.pcap' 2>&1",
                                &rc);
        ASSERT_EQ(rc, 0);
        const std::string out = corvalent_test::runExit(
            "timeout -k 5 60 tshark -n -r '" + dir + "/sr.pcap' -d udp.port==5005,rtcp -T fields -e rtcp.pt "
            "-e rtcp.ssrc.identifier -e rtcp.ssrc.cum_nr -e _ws.malformed 2>/dev/null");
        EXPECT_EQ(out.find("200,"), 0u) << out;
        // The fields are separated by tabs and repeated values by commas. Finding the peer's SSRC
        // at the position of the first tab means that it opens the second field, ahead of any SSRC
        // from the packet that follows.
        EXPECT_EQ(out.find("\t0xa1b2c3d4,"), out.find('\t')) << "the block's source first: " << out;
        EXPECT_NE(out.find("\t3\t"), std::string::npos) << out;
        // The last field is filled only for a malformed packet, so the line must end right behind
        // its last tab.
        EXPECT_EQ(out.substr(out.rfind('\t')), "\t\n") << "nothing malformed: " << out;
        corvalent_test::run("rm -rf '" + dir + "'");
    }
    // Without receiver figures (no sink) it still reports as a sender.
    CDataSink* sink = s.m_dataSink;
    s.m_dataSink = nullptr;
    channel.clearSent();
    s.send_rtcp(0, false);
    const std::vector<SentFrame> sent = channel.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[5], 200);
    EXPECT_EQ(sent[0].bytes[4] & 0x1F, 0) << "no block";
    s.m_dataSink = sink;
}

}  // namespace
