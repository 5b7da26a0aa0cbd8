// Receive-side RTP statistics: the sequence rules of RFC 3550 A.1 and A.3 by
// table, the A.8 jitter estimate, the component as a host finds it, and the
// loss and expected counts of a GStreamer stream with packets dropped by the
// test, against tshark's RTP stream analysis of the same packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Ostrel/Component.h"
#include "Protocol/RtpReceptionStats.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/Tools.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using corvalent_test::run;

namespace {

RtpReceptionArg arg(uint16_t seq, uint32_t ts = 0, uint32_t length = 0, uint32_t ssrc = 7) {
    RtpReceptionArg a;
    a.seq = seq;
    a.ssrc = ssrc;
    a.timestamp = ts;
    a.length = length;
    return a;
}

struct SeqCase {
    const char* name;
    std::vector<uint16_t> seqs;
    std::vector<int> rejected;  // indexes of packets refused
    uint32_t expected;
    uint32_t lost;
    uint32_t extendedMax;
};

TEST(RtpReceptionSequence, Table) {
    const std::vector<SeqCase> cases = {
        {"in order", {10, 11, 12, 13}, {}, 4, 0, 13},
        {"first is 1", {1}, {}, 1, 0, 1},
        {"wrap 65535 to 0", {65533, 65534, 65535, 0, 1}, {}, 5, 0, 65537},
        {"wrap inside probation", {65535, 0, 1}, {}, 3, 0, 1},
        {"gap of 3", {100, 101, 105, 106}, {}, 7, 3, 106},
        {"gap across the wrap", {65530, 65531, 2, 3}, {}, 10, 6, 65539},
        {"duplicates are not loss", {20, 21, 22, 22, 22, 23}, {}, 4, 0, 23},
        {"late packet fills a gap", {30, 31, 33, 34, 32}, {}, 5, 0, 34},
        {"late packet past the wrap", {65534, 65535, 1, 0}, {}, 4, 0, 65537},
        {"very late stays received", {40, 41, 42, 43, 1}, {}, 4, 0, 43},
        // A jump of 5000: refused once, confirmed by the next, counts start again.
        {"jump of 5000", {200, 201, 202, 5202, 5203, 5204}, {3}, 2, 0, 5204},
        {"jump not confirmed", {200, 201, 202, 5202, 203, 204}, {3}, 5, 0, 204},
        // Probation: a first packet out of step restarts it.
        {"probation restarts", {50, 60, 61, 62}, {}, 3, 0, 62},
        {"misorder of 99 is late", {500, 501, 502, 403}, {}, 3, 0, 502},
        {"misorder of 100 is a jump", {500, 501, 502, 402}, {3}, 3, 0, 502},
        {"dropout of 2999", {1000, 1001, 4000}, {}, 3001, 2998, 4000},
        {"dropout of 3000 is a jump", {1000, 1001, 4001}, {2}, 2, 0, 1001},
    };
    for (const SeqCase& c : cases) {
        RtpSourceStats s;
        std::vector<int> rejected;
        for (size_t i = 0; i < c.seqs.size(); ++i)
            if (!s.update(arg(c.seqs[i]), false, 0)) rejected.push_back(int(i));
        RtpSummary sum;
        s.summary(sum, s.report);
        EXPECT_EQ(c.rejected, rejected) << c.name;
        EXPECT_EQ(c.expected, sum.expected) << c.name;
        EXPECT_EQ(c.lost, sum.lost) << c.name;
        EXPECT_EQ(c.extendedMax, sum.extended_max) << c.name;
        EXPECT_LT(sum.lost, 0x10000u) << c.name;
        EXPECT_LT(sum.lost_interval, 0x10000u) << c.name;
    }
}

TEST(RtpReceptionSequence, IntervalsAndBytes) {
    RtpSourceStats s;
    uint16_t seq = 100;
    auto feed = [&](int n, int skipEvery) {
        for (int i = 0; i < n; ++i, ++seq)
            if (!skipEvery || i % skipEvery) s.update(arg(seq, 3000u * (seq / 2), 1000), false, 0);
    };
    feed(10, 0);
    RtpSummary a, b, host;
    s.summary(a, s.report);
    EXPECT_EQ(10u, a.expected_interval);
    EXPECT_EQ(0u, a.lost_interval);
    // Two packets per timestamp: each packet's bytes count.
    EXPECT_EQ(10000u, a.interval_bytes);
    feed(20, 4);  // 5 of 20 dropped
    // A host query in between has an interval of its own.
    s.summary(host, s.host);
    EXPECT_EQ(30u, host.expected_interval);
    EXPECT_EQ(5u, host.lost_interval);
    s.summary(b, s.report);
    EXPECT_EQ(20u, b.expected_interval);
    EXPECT_EQ(5u, b.lost_interval);
    EXPECT_EQ(15000u, b.interval_bytes);
    EXPECT_EQ(25000u, b.total_bytes);
    EXPECT_EQ(5u, b.lost);
    s.summary(b, s.report);
    EXPECT_EQ(0u, b.expected_interval);
    EXPECT_EQ(0u, b.lost_interval);
    EXPECT_EQ(0u, b.interval_bytes);
    // Duplicates within an interval do not read as 4 billion lost; as in
    // RFC 3550 A.3 they count as received, so the cumulative loss shrinks.
    s.update(arg(uint16_t(seq - 1)), false, 0);
    s.update(arg(uint16_t(seq - 1)), false, 0);
    s.summary(b, s.report);
    EXPECT_EQ(0u, b.lost_interval);
    EXPECT_EQ(3u, b.lost);
    for (int i = 0; i < 10; ++i) s.update(arg(uint16_t(seq - 1)), false, 0);
    s.summary(b, s.report);
    EXPECT_EQ(0u, b.lost);
}

// A report taken while the source is still on probation expects nothing; the
// probation run is counted once the source is valid, so the intervals the
// reports saw add up to the whole stream.
TEST(RtpReceptionSequence, ReportDuringProbationExpectsNothing) {
    RtpSourceStats s;
    RtpSummary r;
    s.update(arg(100), false, 0);
    s.summary(r, s.report);
    EXPECT_EQ(0u, r.expected);
    EXPECT_EQ(0u, r.expected_interval);
    EXPECT_EQ(0u, r.lost_interval);
    uint64_t expected = r.expected_interval, lost = r.lost_interval;
    for (uint16_t seq = 101; seq < 120; ++seq)
        if (seq != 110) s.update(arg(seq), false, 0);
    s.summary(r, s.report);
    expected += r.expected_interval;
    lost += r.lost_interval;
    EXPECT_EQ(20u, r.expected);
    EXPECT_EQ(1u, r.lost);
    EXPECT_EQ(r.expected, expected);
    EXPECT_EQ(r.lost, lost);
}

TEST(RtpReceptionJitter, Rfc3550Estimate) {
    // 8 kHz, 160 units a packet; the transit changes by |D| every packet.
    struct C {
        uint32_t d;
        int packets;
        uint32_t want;
    } cases[] = {{0, 50, 0}, {160, 2, 10}, {15, 200, 15}, {32, 400, 32}};
    for (const C& c : cases) {
        RtpSourceStats s;
        uint32_t arrival = 1000;
        for (int i = 0; i < c.packets; ++i) {
            const uint32_t ts = 160u * i;
            // Alternate early and late so |D| is d every time after the first two.
            arrival = 1000 + 160u * i + ((i % 2) ? c.d : 0);
            s.update(arg(uint16_t(10 + i), ts), true, arrival);
        }
        RtpSummary sum;
        s.summary(sum, s.report);
        if (c.d == 160 && c.packets == 2) {
            EXPECT_EQ(10u, sum.jitter);  // 160 / 16 on the first sample
        } else {
            EXPECT_NEAR(double(c.want), double(sum.jitter), 1.0) << c.d;
        }
    }
    // Packets of one timestamp give no jitter sample.
    RtpSourceStats s;
    s.update(arg(1, 100), true, 0);
    s.update(arg(2, 100), true, 5000);
    s.update(arg(3, 100), true, 9000);
    RtpSummary sum;
    s.summary(sum, s.report);
    EXPECT_EQ(0u, sum.jitter);
}

TEST(RtpReceptionComponent, FoundThroughTheRegistry) {
    corvalent_test::LogCapture logs;
    initCorvalentRtpReceptionStatsComponent();
    initCorvalentRtpReceptionStatsComponent();
    EXPECT_EQ(2u, logs.countContaining("initCorvalentRtpReceptionStatsComponent"));
    auto* factory = dynamic_cast<IRtpReceptionStats::IFactory*>(
        Component::CComponentHelper::getComponentFactory("IRtpReceptionStats"));
    ASSERT_NE(nullptr, factory);
    EXPECT_STREQ("Local", factory->serverKind());
    Component::TComPtr<IRtpReceptionStats> stats(factory->create());
    ASSERT_TRUE(stats.get());
    EXPECT_EQ("IRtpReceptionStat", stats->getVersion().name());

    corvalent_test::FakeClock clock;
    EXPECT_EQ(-1, stats->update(nullptr));
    EXPECT_EQ(-1, stats->init(0));
    // Without a clock rate sequence numbers still count; no jitter.
    const RtpReceptionArg a5 = arg(5, 100, 200), a6 = arg(6, 100, 200);
    EXPECT_EQ(0, stats->update(&a5));
    EXPECT_EQ(0, stats->update(&a6));
    EXPECT_EQ(0, stats->init(90000));
    for (uint16_t q = 7; q < 20; ++q) {
        clock.advanceMs(q % 3 ? 40 : 10);
        const RtpReceptionArg a = arg(q, 3600u * q, 300, 0xBEEF);
        EXPECT_EQ(0, stats->update(&a));
    }
    EXPECT_EQ(1u, logs.countContaining("update:ssrc[7]->[48879]"));
    RtpSummary s;
    EXPECT_EQ(0, stats->stats(s));
    EXPECT_EQ(0xBEEFu, s.ssrc);
    EXPECT_EQ(15u, s.expected);
    EXPECT_EQ(0u, s.lost);
    EXPECT_EQ(400u + 13 * 300, s.total_bytes);
    EXPECT_GT(s.jitter, 0u);  // arrivals 10/40 ms apart against 40 ms of timestamps
}

// The receive thread updates while the report timer and a host query read:
// the intervals the reports saw add up to the whole stream, whatever the
// host asked in between (run under TSan too).
TEST(RtpReceptionComponent, ConcurrentUpdateAndReports) {
    CRtpReceptionStat stats;
    stats.init(8000);
    constexpr int kPackets = 20000;
    std::thread rx([&] {
        for (int i = 0; i < kPackets; ++i) {
            if (i % 10 == 3) continue;  // every tenth lost
            const RtpReceptionArg a = arg(uint16_t(100 + i), 160u * i, 172);
            stats.update(&a);
        }
    });
    std::thread host([&] {
        RtpSummary h;
        for (int i = 0; i < 500; ++i) stats.hostStats(h);
    });
    uint64_t expected = 0, lost = 0;
    RtpSummary s;
    for (int i = 0; i < 500; ++i) {
        stats.stats(s);
        expected += s.expected_interval;
        lost += s.lost_interval;
    }
    rx.join();
    host.join();
    stats.stats(s);
    expected += s.expected_interval;
    lost += s.lost_interval;
    EXPECT_EQ(s.expected, expected);
    EXPECT_EQ(s.lost, lost);
    EXPECT_EQ(uint32_t(kPackets), s.expected);
    EXPECT_EQ(uint32_t(kPackets / 10), s.lost);
}

// ---- against tshark ----

std::vector<std::vector<uint8_t>> readRfc4571(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    while (i + 2 <= d.size()) {
        const size_t n = (size_t(d[i]) << 8) | d[i + 1];
        if (i + 2 + n > d.size()) break;
        out.emplace_back(d.begin() + i + 2, d.begin() + i + 2 + n);
        i += 2 + n;
    }
    return out;
}

TEST(RtpReceptionInterop, LossMatchesTsharkStreamAnalysis) {
    if (!corvalent_test::haveTshark() ||
        !corvalent_test::haveGstreamer({"audiotestsrc", "alawenc", "rtppcmapay", "rtpstreampay"}))
        GTEST_SKIP() << "GStreamer or tshark missing";
    const std::string dir = corvalent_test::testWorkDir("rtp_reception");
    const std::string rtp = dir + "/pcma.rtp";
    int rc = 0;
    // The sequence numbers start near the top so the stream wraps.
    std::string log = run("timeout -k 5 60 gst-launch-1.0 -q audiotestsrc num-buffers=600 samplesperbuffer=160 ! "
                          "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay seqnum-offset=65300 ! "
                          "rtpstreampay ! filesink location='" + rtp + "' 2>&1",
                          &rc);
    ASSERT_EQ(0, rc) << log;
    const auto packets = readRfc4571(rtp);
    ASSERT_GT(packets.size(), 500u);

    struct Drop {
        const char* name;
        std::set<size_t> drop;
    };
    std::set<size_t> bursts;
    for (size_t i = 300; i < 340; ++i) bursts.insert(i);
    for (size_t i = 236; i < 240; ++i) bursts.insert(i);  // across the wrap
    const std::vector<Drop> drops = {{"none", {}}, {"single", {5, 77, 400}}, {"bursts", bursts}};
    for (const Drop& d : drops) {
        std::vector<std::vector<uint8_t>> kept;
        RtpSourceStats s;
        for (size_t i = 0; i < packets.size(); ++i) {
            if (d.drop.count(i)) continue;
            const auto& p = packets[i];
            ASSERT_GE(p.size(), 12u);
            RtpReceptionArg a = arg(uint16_t((p[2] << 8) | p[3]), 0, uint32_t(p.size()),
                                    (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11]);
            ASSERT_TRUE(s.update(a, false, 0)) << i;
            kept.push_back(p);
        }
        RtpSummary sum;
        s.summary(sum, s.report);

        const std::string hex = dir + "/" + d.name + ".txt", pcap = dir + "/" + d.name + ".pcap";
        ASSERT_TRUE(corvalent_test::writeText2pcapDump(hex, kept));
        log = run("timeout -k 5 60 text2pcap -q -u 40000,5004 '" + hex + "' '" + pcap + "' 2>&1", &rc);
        ASSERT_EQ(0, rc) << log;
        const std::string out =
            run("timeout -k 5 60 tshark -n -r '" + pcap + "' -d udp.port==5004,rtp -q -z rtp,streams 2>/dev/null", &rc);
        ASSERT_EQ(0, rc) << out;
        // ... 0x<SSRC>  g711A  <packets>  <lost> (<percent>) ...
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("0x[0-9A-Fa-f]+\\s+\\S+\\s+(\\d+)\\s+(-?\\d+) \\(")))
            << out;
        const uint32_t tsharkPackets = uint32_t(std::stoul(m[1]));
        const long tsharkLost = std::stol(m[2]);
        EXPECT_EQ(kept.size(), tsharkPackets) << d.name;
        EXPECT_EQ(tsharkLost, long(sum.lost)) << d.name << "\n" << out;
        EXPECT_EQ(tsharkPackets + tsharkLost, long(sum.expected)) << d.name;
        EXPECT_EQ(uint32_t(kept.size()), sum.expected - sum.lost) << d.name;
    }
}

} // namespace
