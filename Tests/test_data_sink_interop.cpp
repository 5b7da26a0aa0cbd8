// Received RTP from peers we did not write, through the data sink: an ffmpeg
// libx264 stream, described by ffmpeg's RTP muxer and packed by GStreamer's
// rtph264pay. In order, the frames the sink hands the host decode to the
// source's framemd5; with 5 % of the packets dropped and some reordered, the
// receiver-report figures equal what tshark's RTP stream analysis finds in
// the same packets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/Data/DataSink.h"
#include "support/EncodedSource.h"
#include "support/GstH264Rtp.h"
#include "support/RtpPeers.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

struct SinkDeleter {
    void operator()(CDataSink* s) const {
        if (s) s->destroy();
    }
};

// Gathers the H.264 stream out of the frames the sink delivers, ready to be written to a file and
// decoded.
struct Host {
    Bytes es;
    size_t frames = 0;
    void frame(int, CMediaFrame& f) {
        int dataLen = 0;
        const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
        // A frame without a readable private header adds nothing and is not counted, so the loss
        // of its data shows up in the decoded result.
        if (head <= 0) return;
        // Only the dataLen bytes behind the header are taken; any bytes after them are left out.
        es.insert(es.end(), f.getBuffer() + head, f.getBuffer() + head + dataLen);
        ++frames;
    }
};

// Big-endian as in the RTP header: 0x12 0x34 gives 4660. The packet must hold at least 4 bytes,
// and 12 for ssrcOf, as neither checks.
uint16_t seqOf(const Bytes& p) { return static_cast<uint16_t>((p[2] << 8) | p[3]); }
uint32_t ssrcOf(const Bytes& p) {
    // Widened before the shift, because a byte of 128 or more moved up by 24 would not fit a
    // signed int.
    return (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
}

class SinkInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, with dir
        // empty.
        if (!corvalent_test::haveGstH264Rtp()) GTEST_SKIP() << "ffmpeg, tshark or GStreamer missing";
        initCorvalentParseCreaterComponent();
        initCorvalentRtpReceptionStatsComponent();
        dir = corvalent_test::testWorkDir("data_sink_interop");
        corvalent_test::GstH264Rtp made;
        // A fatal assertion inside the helper returns only from the helper; the wrapper stops
        // SetUp as well. The encoder options ask for B-frames, so decoding order differs from
        // display order.
        ASSERT_NO_FATAL_FAILURE(corvalent_test::makeGstH264Rtp(dir, "-g 12 -bf 2", 1200, made));
        src = made.src;
        sdp = made.sdp;
        packets = std::move(made.packets);
    }
    void TearDown() override {
        // After a failure the directory is kept, so its files can be examined.
        if (!dir.empty() && !HasFailure()) corvalent_test::run("rm -rf '" + dir + "'");
    }

    // The packets through a sink converting to private frames, with reports and host statistics on.
    std::unique_ptr<CDataSink, SinkDeleter> receive(const std::vector<Bytes>& in, Host& host) {
        std::unique_ptr<CDataSink, SinkDeleter> sink(CDataSink::create());
        TransformatParameterEx p(sdp.c_str(), 0);
        p.kind = 3;
        EXPECT_EQ(sink->attach(TRANSFORMAT_PRIVATE, CDataSink::FrameProc(&host, &Host::frame), CDataSink::FrameProc()),
                  0);
        // The empty create procedure leaves the conversion to the library's own converter.
        EXPECT_EQ(sink->init(TRANSFORMAT_RTP, p, TransformatCreateProc(), true, true), 0);
        for (const Bytes& b : in) {
            CMediaFrame f(static_cast<unsigned>(b.size()), 0);
            f.resize(static_cast<unsigned>(b.size()));
            std::memcpy(f.getBuffer(), b.data(), b.size());
            EXPECT_EQ(sink->putPacket(0, f), 0);
        }
        return sink;
    }

    std::string dir, src, sdp;
    std::vector<Bytes> packets;
};

TEST_F(SinkInterop, FramesInOrderDecodeAsTheSource) {
    Host host;
    auto sink = receive(packets, host);
    ASSERT_GT(host.frames, 0u);
    const std::string made = dir + "/made.h264";
    corvalent_test::writeFile(made, host.es);
    const auto want = corvalent_test::frameHashes(corvalent_test::decodeFramemd5(src, "-f h264"));
    const auto got = corvalent_test::frameHashes(corvalent_test::decodeFramemd5(made, "-f h264"));
    // A fixed count guards the comparison: two failed decodes giving empty lists would otherwise
    // be equal.
    ASSERT_EQ(want.size(), 40u);
    EXPECT_EQ(got, want);

    TrackInfo track;
    ASSERT_EQ(sink->getTrackInfo(0, track), 0);
    EXPECT_EQ(track.ssrc, ssrcOf(packets[0]));
    EXPECT_EQ(track.lost, 0u);
    // With nothing lost, the span from the first to the highest number equals the number of
    // packets.
    EXPECT_EQ(track.expected_interval, packets.size());
    EXPECT_EQ(track.seq, seqOf(packets.back()));
    RtpSummary sum;
    ASSERT_EQ(sink->getRtpStatInfo(0, sum), 0);
    EXPECT_EQ(sum.expected, packets.size());
    EXPECT_EQ(sum.lost, 0u);
}

TEST_F(SinkInterop, LossFiguresEqualTsharkStreamAnalysis) {
    // Every twentieth packet dropped (not the first or the last), some neighbours swapped.
    std::vector<Bytes> in;
    size_t dropped = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        // Drops the indexes 7, 27, 47 and so on. A receiver cannot see a loss before its first
        // packet or after its last, so dropping either would make its figures differ from the
        // number dropped.
        if (i % 20 == 7 && i + 1 < packets.size()) {
            ++dropped;
            continue;
        }
        in.push_back(packets[i]);
    }
    // Swaps the pairs at 3, 16, 29 and so on, which never overlap. The first packet keeps its
    // place because it sets the start of the count.
    for (size_t i = 3; i + 1 < in.size() - 1; i += 13) std::swap(in[i], in[i + 1]);
    ASSERT_GT(dropped, 2u);

    Host host;
    auto sink = receive(in, host);
    TrackInfo track;
    ASSERT_EQ(sink->getTrackInfo(0, track), 0);
    EXPECT_EQ(track.lost, dropped) << "reordering is no loss";
    EXPECT_EQ(track.lost_interval, dropped);
    // Lost packets are expected too: of 100 packets with 5 dropped, 95 arrive and 100 are
    // expected.
    EXPECT_EQ(track.expected_interval, packets.size());
    EXPECT_EQ(track.seq, seqOf(packets.back()));
    EXPECT_EQ(track.ssrc, ssrcOf(packets[0]));

    const std::string hex = dir + "/recv.txt", pcap = dir + "/recv.pcap";
    ASSERT_TRUE(corvalent_test::writeText2pcapDump(hex, in));
    int rc = -1;
    // text2pcap wraps each packet in invented headers with UDP destination port 5004, the port
    // tshark is told below to read as RTP.
    std::string log = corvalent_test::runExit("timeout -k 5 60 text2pcap -q -u 40000,5004 '" + hex + "' '" + pcap +
                                                  "' 2>&1",
                                              &rc);
    ASSERT_EQ(rc, 0) << log;
    const std::string out = corvalent_test::run(
        "timeout -k 5 60 tshark -n -r '" + pcap + "' -d udp.port==5004,rtp -q -z rtp,streams 2>/dev/null", &rc);
    ASSERT_EQ(rc, 0) << out;
    // ... 0x<SSRC>  <payload>  <packets>  <lost> (<percent>) ...
    std::smatch m;
    // Captures the packet and lost columns. The opening bracket of the percentage fixes which
    // number is the loss, and the optional minus allows for a negative figure.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("0x[0-9A-Fa-f]+\\s+\\S+\\s+(\\d+)\\s+(-?\\d+) \\("))) << out;
    EXPECT_EQ(std::stoul(m[1]), in.size());
    EXPECT_EQ(std::stol(m[2]), static_cast<long>(track.lost)) << out;
}

} // namespace
