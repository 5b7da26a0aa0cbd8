// The session's loss-recovery set-up at play and the receive road's key-frame
// request: the host-sized NACK sender (made only for a receiving session, with
// the host's capacity, never beside the NACK-enabled one), and a PLI arriving
// while switchMedia swaps the live source never reaching a source being ended.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/NackReciver.h"
#include "Corvalent/Protocol/NackSender.h"
#include "Corvalent/Protocol/RtcpParser.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Util/FrameState.h"
#include "Media/MediaSessionImpl.h"
#include "Quorvane/NTimer.h"
#include "support/LogCapture.h"
#include "support/SessionFakes.h"
#include "support/SessionSrtpKeys.h"

using namespace Norvi::Corvalent;
using corvalent_test::FakeTransportChannel;
using corvalent_test::LogCapture;
using corvalent_test::SessionPtr;
using corvalent_test::SourceFactory;
using Bytes = std::vector<unsigned char>;

namespace {

// Opens the session's implementation to the tests, which read m_nackSender and m_rtcpParser and
// call doRtcpPkt and onRecv directly.
CMediaSessionImpl& implOf(CMediaSession& s) { return CMediaSessionAccess::impl(s); }

CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(static_cast<unsigned int>(b.size()), 0);
    f.putBuffer(b.data(), static_cast<unsigned int>(b.size()));
    return f;
}

class NackConfig : public ::testing::Test {
protected:
    // Runs before each test. The timer is put in manual mode, so ticks come from tickForTest and
    // not from the clock, and elapsed time cannot add timer work to what a test counts.
    void SetUp() override {
        initCorvalentParseCreaterComponent();
        initCorvalentFrameStateComponent();
        initCorvalentRtpReceptionStatsComponent();
        initCorvalentNackReciverComponent();
        initCorvalentNackSenderComponent();
        Norvi::Quorvane::CNTimer::setManualForTest(true);
        // With the SDP handed over during the source's init, a test can call configMedia straight
        // after createMedia, with no emit(0, sdp) of its own in between.
        factory.eventInsideInit = 0;
        factory.sdpInsideInit = corvalent_test::avSdp("nack-config");
    }
    MediaCreateInfoRequest liveRequest(const char* id, uint32_t flags) {
        MediaCreateInfoRequest r;
        r.flags = flags;
        r.dataSourceType = 0;
        r.dataSourceId = id;
        r.liveStreamCreateProc = factory.proc();
        return r;
    }
    static MediaConfigInfoRequest mediaConfig(int index, uint32_t direction, int pkttype, uint8_t rtcp) {
        MediaConfigInfoRequest c;
        c.mediaIndex = index;
        c.dataDirection = direction;
        // Each media takes a channel pair, even for RTP and odd for RTCP: index 0 gets 0 and 1,
        // index 1 gets 2 and 3.
        c.rtpChannel = static_cast<uint32_t>(2 * index);
        c.rtcpChannel = static_cast<uint32_t>(2 * index + 1);
        c.pkttype = pkttype;
        c.packetSize = 1400;
        c.need_rtcp = rtcp;
        return c;
    }
    SourceFactory factory;
};

// Each row runs a fresh session through options, create, config and play, then checks both the
// m_nackSender member and the log lines. The member shows that a sender exists, the line counts
// show how many were made and which kind.
TEST_F(NackConfig, HostSizedSenderIsMadeAtPlayForReceivingSessions) {
    const struct {
        const char* what;
        uint8_t enable;
        uint32_t capability;
        bool nackEnable;
        uint32_t flags;
        bool sender;
        const char* logged;  // null: no sender line
    } cases[] = {
        {"configured, receiving", 1, 300, false, kDataIn, true, "create nack sender component:"},
        {"configured, only sending", 1, 300, false, kDataOut, false, nullptr},
        {"stored but not enabled", 0, 300, false, kDataIn, false, nullptr},
        {"NACK enabled makes its own first", 1, 300, true, kDataIn, true, "create nack sender component:"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        // The session keeps working with this channel's address, so the channel is declared first:
        // locals are destroyed in reverse order and it outlives the session.
        FakeTransportChannel ch;
        SessionPtr s(CMediaSession::create(nullptr));
        ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
        NackSenderConfig cfg;
        cfg.enable = c.enable;
        cfg.capability = c.capability;
        cfg.flag = 1;
        ASSERT_EQ(s->setOption(MEDIA_SESSION_NACKSENDER, &cfg, static_cast<int>(sizeof(cfg))), 0);
        if (c.nackEnable) {
            uint8_t on = 1;
            ASSERT_EQ(s->setOption(MEDIA_SESSION_NACK_ENABLE, &on, 1), 0);
        }
        // Live sources are shared by id, so each row takes its own, "nack-config-0" to
        // "nack-config-3", and cannot join one from an earlier row.
        const std::string id = "nack-config-" + std::to_string(n++);
        ASSERT_EQ(s->createMedia(liveRequest(id.c_str(), c.flags)), 0);
        MediaConfigInfoResponse r;
        if (c.flags & kDataOut)
            ASSERT_EQ(s->configMedia(mediaConfig(0, kDirectionSend, 0, 0), r), 0);
        else
            ASSERT_EQ(s->configMedia(mediaConfig(0, kDirectionReceive, TRANSFORMAT_RTP, 0), r), 0);
        CMediaSessionImpl& si = implOf(*s);
        EXPECT_FALSE(si.m_nackSender) << "nothing before the play";
        MediaPlayInfoResponse pr;
        ASSERT_EQ(corvalent_test::playAllMedia(*s, pr), 0);
        EXPECT_EQ(static_cast<bool>(si.m_nackSender), c.sender);
        // The last row sets both options, so a count of 2 here would mean that the host-sized
        // sender was made beside the NACK-enabled one.
        EXPECT_EQ(logs.countContaining("create nack sender component:"), c.sender ? 1u : 0u);
        // Only the host-sized one names its capacity; the NACK-enabled one keeps its own.
        const bool sized = c.sender && !c.nackEnable;
        // The first row expects one such line. The last expects none, although its config also
        // says 300, because there the NACK-enabled sender came first.
        EXPECT_EQ(logs.countContaining("success, capability[300]."), sized ? 1u : 0u);
        // A second play keeps the sender it has.
        ASSERT_EQ(corvalent_test::playAllMedia(*s, pr), 0);
        // The capture still holds the first play's lines, so an unchanged total means the second
        // play made nothing.
        EXPECT_EQ(logs.countContaining("create nack sender component:"), c.sender ? 1u : 0u);
        MediaStopInfoRequest stop;
        s->stopMedia(stop);
    }
}

// A media with receive keys knows its peer from them: feedback is taken from
// that SSRC from the start, and from no other one (not even one whose RTP
// came first); a media without keys still learns its peer from its RTP.
// The PLI names the protected SSRC the media sends with.
TEST_F(NackConfig, ReceiveKeysNameThePeerWhoseFeedbackCounts) {
    // The three values differ from each other and from 0, which is what getPeerSSRC gives while no
    // peer is known.
    constexpr uint32_t kSendSsrc = 0x0A0A0A0A, kKeyedPeer = 0x0B0B0B0B, kOther = 0x0C0C0C0C;
    const struct {
        const char* what;
        bool keyed;
        uint32_t from;
        bool served;
    } cases[] = {
        {"keyed, PLI from the keyed peer", true, kKeyedPeer, true},
        {"keyed, PLI from another SSRC", true, kOther, false},
        {"not keyed: the peer is still to be learnt", false, kOther, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionPtr s(CMediaSession::create(nullptr));
        FakeTransportChannel ch;
        ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
        const std::string id = "keyed-peer-" + std::to_string(n++);
        ASSERT_EQ(s->createMedia(liveRequest(id.c_str(), kDataOut)), 0);
        MediaConfigInfoResponse r;
        // RTCP is asked for because the test works on m_rtcpParser[0], the parser of this media.
        ASSERT_EQ(s->configMedia(mediaConfig(0, kDirectionSend, 0, 1), r), 0);
        if (c.keyed) {
            // Keys go in before the play. The first set carries the SSRC that the play answer must
            // report, the second the peer SSRC that the parser must already hold before any packet
            // arrives.
            ASSERT_TRUE(corvalent_test::keySessionMedia(
                *s, 0, corvalent_test::srtpKeys(1, corvalent_test::srtpMasterKey(1), kSendSsrc),
                corvalent_test::srtpKeys(1, corvalent_test::srtpMasterKey(2), kKeyedPeer)));
        }
        MediaPlayInfoResponse pr;
        ASSERT_EQ(corvalent_test::playAllMedia(*s, pr), 0);
        ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
        CMediaSessionImpl& si = implOf(*s);
        CRtcpParser* parser = si.m_rtcpParser[0].get();
        ASSERT_NE(parser, nullptr);
        // Starts at 1 so that the 0 expected without keys must have been written by the parser.
        unsigned int peerSsrc = 1;
        parser->getPeerSSRC(peerSsrc);
        EXPECT_EQ(peerSsrc, c.keyed ? kKeyedPeer : 0u);
        // Without keys only the unknown peer is checked. The row ends here, so its from and served
        // values are not used.
        if (!c.keyed) {
            MediaStopInfoRequest stop;
            s->stopMedia(stop);
            continue;
        }
        EXPECT_EQ(pr.trackInfo[0].ssrc, kSendSsrc);

        // Plays the remote end: its PLI comes from c.from and names the session's own SSRC as the
        // media source.
        CRtcpParser peer(c.from);
        peer.setPeerSSRC(pr.trackInfo[0].ssrc);
        unsigned char buf[256];
        // Holds the buffer's capacity going in and the packet's length coming out.
        unsigned int len = sizeof(buf);
        ASSERT_NE(peer.getPLIPacket(buf, len), nullptr);
        // The log belongs to the fixture and runs on through all rows, so only calls after this
        // point count for this PLI.
        const size_t before = factory.log->get().size();
        // Parsing must succeed for the stranger's PLI too. The refusal shows only in the missing
        // setIFrame after doRtcpPkt.
        ASSERT_GT(parser->parseData(buf, len, true), 0);
        si.doRtcpPkt(0, buf, len, parser);
        size_t requests = 0;
        const std::vector<std::string> calls = factory.log->get();
        for (size_t i = before; i < calls.size(); ++i)
            if (calls[i] == "setIFrame") ++requests;
        EXPECT_EQ(requests, c.served ? 1u : 0u);
        MediaStopInfoRequest stop;
        s->stopMedia(stop);
    }
}

// PLIs arrive on the receive thread while the control thread switches the
// live source back and forth; each old source is ended as it is swapped out.
TEST_F(NackConfig, KeyFrameRequestsRaceSwitchMedia) {
    constexpr uint32_t kPeer = 0x5EED1234;
    SessionPtr s(CMediaSession::create(nullptr));
    FakeTransportChannel ch;
    ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
    ASSERT_EQ(s->createMedia(liveRequest("pli-a", kDataOut)), 0);
    MediaConfigInfoResponse r;
    ASSERT_EQ(s->configMedia(mediaConfig(0, kDirectionSend, 0, 1), r), 0);
    MediaPlayInfoResponse pr;
    ASSERT_EQ(corvalent_test::playAllMedia(*s, pr), 0);
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
    CMediaSessionImpl& si = implOf(*s);
    ASSERT_TRUE(si.m_rtcpParser[0]);
    // This media has no receive keys and gets no RTP to learn a peer from, so the peer is set by
    // hand for its PLIs to count.
    si.m_rtcpParser[0]->setPeerSSRC(kPeer);

    CRtcpParser peer(kPeer);
    peer.setPeerSSRC(pr.trackInfo[0].ssrc);
    unsigned char buf[256];
    unsigned int len = sizeof(buf);
    ASSERT_NE(peer.getPLIPacket(buf, len), nullptr);
    const Bytes pli(buf, buf + len);

    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread receiver([&] {
        while (!done.load()) {
            // Channel 1 is the RTCP channel of media 0, so the PLI takes the whole receive path
            // here instead of entering at doRtcpPkt.
            si.onRecv(1, frameOf(pli), nullptr);
            sent.fetch_add(1);
        }
    });
    const char* ids[2] = {"pli-b", "pli-a"};
    // The session starts on "pli-a" and even rounds go to "pli-b", so every switch changes the
    // source. The last round, i = 39, ends on "pli-a".
    for (int i = 0; i < 40; ++i) {
        MediaSwitchInfoRequest sw;
        sw.dataSourceId = ids[i % 2];
        sw.liveStreamCreateProc = factory.proc();
        // EXPECT, not ASSERT: an early return would destroy a thread that is still joinable, which
        // terminates the process.
        EXPECT_EQ(s->switchMedia(sw), 0);
    }
    while (sent.load() < 10) std::this_thread::yield();
    // Set only once ten PLIs have gone through, since the 40 switches could finish before the
    // receiver thread has run at all.
    done = true;
    receiver.join();
    size_t requests = 0;
    for (const std::string& c : factory.log->get())
        if (c == "setIFrame") ++requests;
    // How many requests get through depends on thread timing, so only a lower bound can be
    // checked.
    EXPECT_GT(requests, 0u) << "the PLIs reached the sources";
    EXPECT_EQ(CMediaSession::GetDataSrcRef("pli-b"), -1) << "the last switch ended it";
    // The one reference left is this session's own, so the repeated switches back to "pli-a" have
    // not piled up references.
    EXPECT_EQ(CMediaSession::GetDataSrcRef("pli-a"), 1);
    MediaStopInfoRequest stop;
    s->stopMedia(stop);
}

}  // namespace
