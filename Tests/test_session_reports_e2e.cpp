// The reports of two of our sessions on a 12-second run (session timers on
// manual one-second ticks, the shim's clock at the frames' pts), captured
// off the interleaved connections and read by tshark: the sender's SR every
// 5 s with packet and octet counts of what went before it, the receive-only
// side's RR every 5 s naming the sender's SSRC, and tshark's own RTP stream
// analysis agreeing on packets and loss with what the shim dropped. A media
// that also sends reports in SRs whose block describes what the shim let
// through to it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Quorvane/NTimer.h"
#include "support/LiveAvClip.h"
#include "support/SessionPair.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

constexpr int kLoops = 6;         // 6 x 2 s of the clip
constexpr uint64_t kClipMs = 2000;

std::vector<Au> looped(const std::vector<Au>& clip) {
    std::vector<Au> out;
    for (int l = 0; l < kLoops; ++l)
        for (Au a : clip) {
            a.ptsMs += l * kClipMs;
            out.push_back(std::move(a));
        }
    return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> f;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, '\t')) f.push_back(cell);
    return f;
}

// RTP payload octets of one packet (RFC 3550 section 5.1).
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

size_t payloadOctets(const Bytes& p) {
    size_t off = 12 + 4 * size_t(p[0] & 0x0F);
    if (p[0] & 0x10) off += 4 + 4 * size_t((p[off + 2] << 8) | p[off + 3]);
    const size_t pad = (p[0] & 0x20) ? p.back() : 0;
    return p.size() - off - pad;
}


class ReportsE2e : public LiveAvClipTest {
protected:
    ReportsE2e() : LiveAvClipTest("session_reports_e2e") {}
    static void SetUpTestSuite() { Norvi::Quorvane::CNTimer::setManualForTest(true); }
    void SetUp() override {
        LiveAvClipTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!haveTshark()) GTEST_SKIP() << "tshark missing";
    }

    // The capture of the run: the RTSP answers that map channels 0-3 first
    // (from port 554), then every unit the shim passed with its time.
    std::string capture(const std::vector<ShimUnit>& units) {
        std::vector<ShimUnit> all;
        for (int c = 0; c < 4; c += 2) {
            const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(c + 2) +
                                      "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(c) + "-" +
                                      std::to_string(c + 1) + "\r\nSession: 12345678\r\n\r\n";
            ShimUnit u;
            u.forward = true;
            u.payload.assign(reply.begin(), reply.end());
            u.channel = -1;
            all.push_back(u);
        }
        all.insert(all.end(), units.begin(), units.end());
        const std::string dump = path("run.txt"), pcap = path("run.pcap");
        EXPECT_TRUE(writeTimedDump(dump, all));
        int rc = -1;
        const std::string log =
            runExit("timeout -k 5 60 text2pcap -q -D -t '%s.' -T 554,40000 '" + dump + "' '" + pcap + "' 2>&1", &rc);
        EXPECT_EQ(rc, 0) << log;
        return pcap;
    }
    std::string tshark(const std::string& pcap, const std::string& args) {
        return runExit("timeout -k 5 60 tshark -n -r '" + pcap + "' -d tcp.port==554,rtsp " + args + " 2>/dev/null");
    }
};

TEST_F(ReportsE2e, SenderReportsEveryFiveSecondsReceiverReportsNameTheSenderAndTsharkAgrees) {
    const std::vector<Au> v = looped(video), a = looped(audio);
    SessionPair p;
    // Two packets of the key frame at 3 s never arrive.
    p.drop = [](const ShimPacket& s) { return s.frame == 75 && (s.inFrame == 3 || s.inFrame == 4); };
    ASSERT_TRUE(p.open(avSdp("reports"), 500));
    p.play(v, a, [] { Norvi::Quorvane::CNTimer::tickForTest(); });
    p.settle();
    const std::vector<ShimUnit> units = p.shim->units();
    const std::set<uint16_t> dropped = p.shim->droppedSeqs();
    ASSERT_EQ(dropped.size(), 2u);
    const std::string pcap = capture(units);

    // Nothing malformed anywhere.
    const std::string expert = tshark(pcap, "-q -z expert,error");
    EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;

    // SR: from the sender's SSRCs, every 5 s of the media's own clock (the
    // capture's times are the shim's, which may lag a little).
    const std::string sr = tshark(pcap, "-Y rtcp.pt==200 -T fields -e rtcp.senderssrc -e rtcp.timestamp.rtp");
    std::map<uint32_t, std::vector<uint32_t>> srRtpTime;
    for (const std::string& l : lines(sr)) {
        const auto f = splitTabs(l);
        ASSERT_GE(f.size(), 2u) << l;
        srRtpTime[static_cast<uint32_t>(std::strtoul(f[0].c_str(), nullptr, 0))].push_back(
            static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 0)));
    }
    for (int m = 0; m < 2; ++m) {
        SCOPED_TRACE(m == 0 ? "video SR" : "audio SR");
        const double clock = m == 0 ? 90000.0 : 48000.0;
        const double frame = m == 0 ? 0.040 : 1024 / 48000.0;
        const auto& list = srRtpTime[p.senderSsrc[m]];
        // At start, then at 5 s and 10 s of the run.
        ASSERT_EQ(list.size(), 3u) << sr;
        for (size_t k = 1; k < list.size(); ++k)
            EXPECT_NEAR(static_cast<uint32_t>(list[k] - list[k - 1]) / clock, 5.0, frame + 1e-6) << "SR " << k;
        // Packet and octet counts: of the RTP of that SSRC before it in the
        // stream, at most with the frame it leaves with (already packed).
        size_t seen = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            const ShimUnit& u = units[i];
            if (!u.forward || u.channel != 2 * m + 1 || u.payload.size() < 8 || u.payload[1] != 200) continue;
            const uint32_t count = be32(&u.payload[20]), octetCount = be32(&u.payload[24]);
            ++seen;
            uint32_t packets = 0, octets = 0;
            for (size_t k = 0; k < i; ++k)
                if (units[k].forward && units[k].channel == 2 * m) {
                    ++packets;
                    octets += static_cast<uint32_t>(payloadOctets(units[k].payload));
                }
            uint32_t nextPackets = packets, nextOctets = octets;
            for (size_t k = i + 1; k < units.size(); ++k) {
                if (!units[k].forward || units[k].channel != 2 * m) continue;
                ++nextPackets;
                nextOctets += static_cast<uint32_t>(payloadOctets(units[k].payload));
                if (units[k].payload[1] & 0x80) break;  // the frame's last packet
            }
            // Its RTP time is that of the frame it leaves with.
            for (size_t k = i + 1; k < units.size(); ++k)
                if (units[k].forward && units[k].channel == 2 * m) {
                    EXPECT_EQ(be32(&u.payload[16]), be32(&units[k].payload[4])) << "SR " << seen;
                    break;
                }
            EXPECT_GE(count, packets) << "SR " << seen;
            EXPECT_LE(count, nextPackets) << "SR " << seen;
            EXPECT_GE(octetCount, octets) << "SR " << seen;
            EXPECT_LE(octetCount, nextOctets) << "SR " << seen;
            // Both from one moment: the frame is in both or in neither.
            EXPECT_EQ(count == packets, octetCount == octets) << "SR " << seen;
        }
        EXPECT_EQ(seen, list.size());
    }

    // RR: from the receive-only side, every 5 s, naming the sender; the
    // video's cumulative loss is what the shim dropped.
    const std::string rr =
        tshark(pcap, "-Y rtcp.pt==201 -T fields -e frame.time_relative -e rtcp.senderssrc -e rtcp.ssrc.identifier "
                     "-e rtcp.ssrc.cum_nr");
    std::map<uint32_t, std::vector<std::vector<std::string>>> rrBySource;
    for (const std::string& l : lines(rr)) {
        const auto f = splitTabs(l);
        ASSERT_GE(f.size(), 4u) << l;
        rrBySource[static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 0))].push_back(f);
    }
    for (int m = 0; m < 2; ++m) {
        SCOPED_TRACE(m == 0 ? "video RR" : "audio RR");
        const auto& list = rrBySource[p.senderSsrc[m]];
        ASSERT_EQ(list.size(), 2u) << rr;
        EXPECT_NEAR(std::atof(list[0][0].c_str()), 5.0, 0.25);
        EXPECT_NEAR(std::atof(list[1][0].c_str()), 10.0, 0.25);
        for (const auto& f : list) {
            EXPECT_EQ(std::strtoul(f[1].c_str(), nullptr, 0), p.receiverPlay.trackInfo[m].ssrc);
            EXPECT_EQ(std::atoi(f[3].c_str()), m == 0 ? 2 : 0);
        }
    }

    // tshark's stream analysis: both streams, every packet, the loss the shim made.
    const std::string streams = tshark(pcap, "-q -z rtp,streams");
    for (int m = 0; m < 2; ++m) {
        char ssrc[16];
        std::snprintf(ssrc, sizeof ssrc, "0x%08X", p.senderSsrc[m]);
        const size_t at = streams.find(ssrc);
        ASSERT_NE(at, std::string::npos) << streams;
        std::istringstream row(streams.substr(at, streams.find('\n', at) - at));
        std::string ssrcText, payload, packets, lost;
        row >> ssrcText >> payload >> packets >> lost;
        size_t sent = 0;
        for (const ShimUnit& u : units) sent += u.forward && u.channel == 2 * m && !u.dropped;
        EXPECT_EQ(std::strtoul(packets.c_str(), nullptr, 10), sent) << streams;
        EXPECT_EQ(std::atoi(lost.c_str()), m == 0 ? 2 : 0) << streams;
    }
}

// The receiving side's media 0 also sends: its reports are SRs whose report
// block describes the stream the shim passed to it.
TEST_F(ReportsE2e, BidirectionalMediaReportsAsSenderWithTheBlockOfWhatItReceives) {
    const std::vector<Au> v = looped(video), a = looped(audio);
    SessionPair p;
    p.receiverSends = true;
    p.drop = [](const ShimPacket& s) { return s.frame == 50 && s.inFrame >= 1 && s.inFrame < 4; };
    ASSERT_TRUE(p.open(avSdp("both"), 500));
    p.play(v, a, [] { Norvi::Quorvane::CNTimer::tickForTest(); });
    p.settle();
    const std::vector<ShimUnit> units = p.shim->units();
    const std::set<uint16_t> dropped = p.shim->droppedSeqs();
    ASSERT_EQ(dropped.size(), 3u);
    std::set<uint32_t> passed;
    for (const ShimUnit& u : units)
        if (u.forward && u.channel == 0 && !u.dropped) passed.insert((u.payload[2] << 8) | u.payload[3]);

    const std::string pcap = capture(units);
    const std::string expert = tshark(pcap, "-q -z expert,error");
    EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
    // From the receiving side (port 40000): SRs with one block on the video,
    // an RR on the audio that it only receives.
    const std::string back = tshark(pcap, "-Y 'tcp.srcport==40000 && (rtcp.pt==200 || rtcp.pt==201)' -T fields "
                                          "-e rtcp.pt -e rtcp.rc -e rtcp.senderssrc -e rtcp.ssrc.identifier "
                                          "-e rtcp.ssrc.cum_nr -e rtcp.ssrc.high_seq -e rtcp.ssrc.jitter");
    size_t srs = 0, rrs = 0;
    for (const std::string& l : lines(back)) {
        auto f = splitTabs(l);
        ASSERT_GE(f.size(), 3u) << l;
        f.resize(7);  // empty trailing fields of a report without a block
        const uint32_t source = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 0));
        if (f[0].rfind("200", 0) == 0) {
            ++srs;
            EXPECT_EQ(std::strtoul(f[2].c_str(), nullptr, 0), p.receiverPlay.trackInfo[0].ssrc) << l;
            if (srs == 1) {
                EXPECT_EQ(std::atoi(f[1].c_str()), 0) << "nothing heard yet, no block: " << l;
                continue;
            }
            EXPECT_EQ(std::atoi(f[1].c_str()), 1) << l;
            EXPECT_EQ(std::strtoul(f[2].c_str(), nullptr, 0), p.receiverPlay.trackInfo[0].ssrc) << l;
            EXPECT_EQ(source, p.senderSsrc[0]) << l;
            EXPECT_EQ(std::atoi(f[4].c_str()), 3) << l;
            EXPECT_TRUE(passed.count(std::strtoul(f[5].c_str(), nullptr, 0) & 0xFFFF)) << "a number it got: " << l;
            // Jitter in RTP units: the shim passes frames within a second of their time.
            EXPECT_LT(std::strtoul(f[6].c_str(), nullptr, 0), 90000u) << l;
        } else {
            ++rrs;
            // (The first, before anything arrived, names no source yet.)
            if (rrs > 1) {
                EXPECT_EQ(source, p.senderSsrc[1]) << l;
            }
            EXPECT_EQ(std::atoi(f[4].c_str()), 0) << l;
        }
    }
    // At the start, at 5 s and at 10 s.
    EXPECT_EQ(srs, 3u) << back;
    EXPECT_EQ(rrs, 3u) << back;
}

}  // namespace
