// Two of our sessions end to end over interleaved connections on loopback,
// with a shim between them that drops video packets by a table of patterns
// (a single packet, bursts, across a frame boundary, the head of a key
// frame, 5 % spread with neighbours swapped). The sending session packs an
// ffmpeg-made H.264 + AAC clip; the receiving one gives its host private
// frames. Without loss every frame arrives as sent; with NACK on both
// sides the receiver asks for every dropped packet, the sender resends it
// from its own store and every frame arrives as sent (decoding to the
// source's framemd5); with loss and no NACK
// the receiver's RR (read from the wire by hand, RFC 3550 section 6.4.2)
// counts exactly the packets the shim dropped, for the sender's SSRC, and
// the frames that lost nothing still arrive whole.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Quorvane/NTimer.h"
#include "support/LiveAvClip.h"
#include "support/RtpPeers.h"
#include "support/SessionPair.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

// NAL units of an Annex B access unit, start codes left out: the receiver
// may write 3- or 4-byte start codes.
std::vector<Bytes> nalUnits(const Bytes& au) {
    std::vector<Bytes> nals;
    size_t i = 0, start = std::string::npos;
    while (i + 2 < au.size()) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && au[end - 1] == 0) --end;
                nals.emplace_back(au.begin() + long(start), au.begin() + long(end));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos && start < au.size()) nals.emplace_back(au.begin() + long(start), au.end());
    return nals;
}

// One RR report block as the wire carries it.
struct ReportBlock {
    bool found = false;
    uint32_t reporter = 0, source = 0;
    uint8_t fraction = 0;
    int32_t cumulativeLost = 0;
    uint32_t extendedMax = 0, jitter = 0;
};

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// The first report block of the last RR in the compounds sent back on the channel.
ReportBlock lastReceiverReport(const std::vector<ShimUnit>& units, int channel) {
    ReportBlock last;
    for (const ShimUnit& u : units) {
        if (u.forward || u.channel != channel) continue;
        const Bytes& c = u.payload;
        size_t at = 0;
        while (at + 8 <= c.size()) {
            const size_t len = 4 * (size_t((c[at + 2] << 8) | c[at + 3]) + 1);
            if (at + len > c.size()) break;
            const int count = c[at] & 0x1F;
            if (c[at + 1] == 201 && count >= 1 && len >= 32) {
                const uint8_t* b = &c[at + 8];
                last.found = true;
                last.reporter = be32(&c[at + 4]);
                last.source = be32(b);
                last.fraction = b[4];
                const uint32_t lost = (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
                last.cumulativeLost = static_cast<int32_t>(lost << 8) >> 8;
                last.extendedMax = be32(b + 8);
                last.jitter = be32(b + 12);
            }
            at += len;
        }
    }
    return last;
}

struct LossPattern {
    const char* name;
    LossyShim::Rule drop;
    LossyShim::Rule hold;
};

std::vector<LossPattern> lossPatterns() {
    return {
        {"a single packet", [](const ShimPacket& p) { return p.frame == 7 && p.inFrame == 0; }, {}},
        {"a burst of five", [](const ShimPacket& p) { return p.ordinal >= 20 && p.ordinal < 25; }, {}},
        {"two bursts",
         [](const ShimPacket& p) { return (p.ordinal >= 12 && p.ordinal < 15) || (p.ordinal >= 40 && p.ordinal < 44); },
         {}},
        {"across a frame boundary",
         [](const ShimPacket& p) { return (p.frame == 10 && p.marker) || (p.frame == 11 && p.inFrame == 0); }, {}},
        // Its parameter sets, then the start of its slice.
        {"the head of a key frame", [](const ShimPacket& p) { return p.frame == 25 && p.inFrame >= 1 && p.inFrame < 4; },
         {}},
        // Not the stream's last packet: no later one would show it missing.
        {"5 % spread, neighbours swapped", [](const ShimPacket& p) { return p.ordinal % 20 == 7 && p.ordinal < 60; },
         [](const ShimPacket& p) { return p.ordinal % 13 == 3; }},
    };
}

class LossE2e : public LiveAvClipTest {
protected:
    LossE2e() : LiveAvClipTest("session_loss_e2e") {}
    static void SetUpTestSuite() { Norvi::Quorvane::CNTimer::setManualForTest(true); }

    static void fiveSeconds() {
        for (int i = 0; i < 5; ++i) Norvi::Quorvane::CNTimer::tickForTest();
    }

    // The frames the receiver gave equal the source's (NAL by NAL), apart from the left-out ones.
    void expectFrames(SessionPair& p, const std::set<size_t>& leftOut) {
        std::vector<std::vector<Bytes>> want;
        for (size_t i = 0; i < video.size(); ++i)
            if (!leftOut.count(i)) want.push_back(nalUnits(video[i].data));
        std::vector<std::vector<Bytes>> got;
        for (const Bytes& f : p.received.take(0)) got.push_back(nalUnits(f));
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "video frames differ from the source";
        std::vector<Bytes> wantAudio;
        for (const Au& a : audio) wantAudio.push_back(a.data);
        EXPECT_TRUE(p.received.take(1) == wantAudio) << "audio frames differ from the source";
    }

    // The decoder agrees: the received stream decodes as the source.
    void expectDecodesAsSource(SessionPair& p) {
        Bytes es;
        for (const Bytes& f : p.received.take(0)) es.insert(es.end(), f.begin(), f.end());
        writeFile(path("made.h264"), es);
        const auto want = frameHashes(decodeFramemd5(path("src.h264"), "-f h264"));
        ASSERT_EQ(want.size(), video.size());
        EXPECT_EQ(frameHashes(decodeFramemd5(path("made.h264"), "-f h264")), want);
    }
};

TEST_F(LossE2e, WithoutLossEveryFrameArrivesAsSentAndTheReportCountsNone) {
    SessionPair p;
    ASSERT_TRUE(p.open(avSdp("e2e"), 500));
    p.play(video, audio);
    EXPECT_TRUE(p.waitFor(video.size(), audio.size()));
    fiveSeconds();
    p.settle();
    ASSERT_NO_FATAL_FAILURE(expectFrames(p, {}));
    ASSERT_GT(p.shim->forwardVideo(), video.size()) << "frames of several packets";

    for (int m = 0; m < 2; ++m) {
        SCOPED_TRACE(m == 0 ? "video" : "audio");
        const ReportBlock rr = lastReceiverReport(p.shim->units(), 2 * m + 1);
        ASSERT_TRUE(rr.found);
        EXPECT_EQ(rr.source, p.senderSsrc[m]) << "the block names the sender's SSRC";
        EXPECT_EQ(rr.reporter, p.receiverPlay.trackInfo[m].ssrc) << "from the SSRC of the play answer";
        EXPECT_EQ(rr.cumulativeLost, 0);
        EXPECT_EQ(rr.fraction, 0);
    }

    expectDecodesAsSource(p);
}

TEST_F(LossE2e, WithoutNackTheReportCountsEveryDroppedPacketAndWholeFramesStillArrive) {
    for (const LossPattern& c : lossPatterns()) {
        SCOPED_TRACE(c.name);
        SessionPair p;
        p.drop = c.drop;
        p.hold = c.hold;
        ASSERT_TRUE(p.open(avSdp("e2e"), 500));
        p.play(video, audio);
        p.settle();
        fiveSeconds();
        p.settle();
        const std::set<uint16_t> dropped = p.shim->droppedSeqs();
        ASSERT_FALSE(dropped.empty()) << p.shim->forwardVideo() << " video packets";
        EXPECT_TRUE(p.shim->retransmittedSeqs().empty()) << "nobody asked";

        const ReportBlock rr = lastReceiverReport(p.shim->units(), 1);
        ASSERT_TRUE(rr.found);
        EXPECT_EQ(rr.source, p.senderSsrc[0]);
        EXPECT_EQ(rr.cumulativeLost, static_cast<int32_t>(dropped.size())) << "re-ordered packets are not lost";
        EXPECT_GT(rr.fraction, 0);
        const ReportBlock audioRr = lastReceiverReport(p.shim->units(), 3);
        ASSERT_TRUE(audioRr.found);
        EXPECT_EQ(audioRr.cumulativeLost, 0);
        // The frames that lost a packet are left out, every other one arrives
        // whole (re-ordering is undone only on the NACK road).
        if (!c.hold) expectFrames(p, p.shim->droppedFrames());
    }
}

TEST_F(LossE2e, WithNackEveryDroppedPacketIsAskedForResentAndEveryFrameArrives) {
    const SessionSetup nackOn = [](CMediaSession& s) {
        uint8_t on = 1;
        ASSERT_EQ(s.setOption(MEDIA_SESSION_NACK_ENABLE, &on, 1), 0);
    };
    // The sender's store keeps frames by the packet numbers the packer notes
    // in each frame's extension head, which it writes with frame type 1.
    const SessionSetup nackOnSending = [&](CMediaSession& s) {
        nackOn(s);
        uint32_t withHead = 1;
        ASSERT_EQ(s.setOption(MEDIA_SESSION_TRANSFORMAT_EXTFRAME_TYPE, &withHead, 4), 0);
    };
    for (const LossPattern& c : lossPatterns()) {
        SCOPED_TRACE(c.name);
        SessionPair p;
        p.drop = c.drop;
        p.hold = c.hold;
        ASSERT_TRUE(p.open(avSdp("e2e"), 500, nackOnSending, nackOn));
        p.play(video, audio);
        EXPECT_TRUE(p.waitFor(video.size(), audio.size()));
        p.settle();
        const std::set<uint16_t> dropped = p.shim->droppedSeqs();
        ASSERT_FALSE(dropped.empty());
        const std::set<uint16_t> resent = p.shim->retransmittedSeqs();
        for (uint16_t s : dropped) EXPECT_TRUE(resent.count(s)) << "never resent: " << s;
        // NACKs went back on the video's RTCP channel, naming the sender's SSRC.
        size_t nacks = 0;
        for (const ShimUnit& u : p.shim->units()) {
            if (u.forward || u.channel != 1) continue;
            for (size_t at = 0; at + 12 <= u.payload.size();) {
                const uint8_t* q = &u.payload[at];
                if (q[1] == 205 && (q[0] & 0x1F) == 1) {
                    ++nacks;
                    EXPECT_EQ(be32(q + 8), p.senderSsrc[0]) << "media source of the NACK";
                }
                at += 4 * (size_t((q[2] << 8) | q[3]) + 1);
            }
        }
        EXPECT_GT(nacks, 0u);
        expectFrames(p, {});
        if (c.hold) expectDecodesAsSource(p);
    }
}

}  // namespace
