// The RTP receive converter against peers we did not write: the stream
// description comes from ffmpeg's RTP muxer (-sdp_file), the packets from
// GStreamer's payloaders framed per RFC 4571 by rtpstreampay; the frames
// we give back are decoded by ffmpeg and must match the source frame for
// frame (framemd5).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/Transformat/TransformatRtpRaw.h"
#include "support/EncodedSource.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

// Releases the converter through its own destroy() rather than delete, so the ASSERT exits in the
// test body, which return early, do not leak it.
struct TfDeleter {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};
using TfPtr = std::unique_ptr<ITransformat, TfDeleter>;

// RFC 4571: a 16-bit big-endian length before every packet.
std::vector<Bytes> rfc4571Packets(const Bytes& file) {
    // Walks the file record by record. The bytes 00 03 a b c 00 05 x give one packet, a b c: the
    // second record claims five bytes but has one, so the walk stops and the cut tail is dropped
    // without an error.
    std::vector<Bytes> out;
    size_t off = 0;
    while (off + 2 <= file.size()) {
        const size_t len = (static_cast<size_t>(file[off]) << 8) | file[off + 1];
        if (off + 2 + len > file.size()) break;
        out.emplace_back(file.begin() + static_cast<long>(off + 2), file.begin() + static_cast<long>(off + 2 + len));
        off += 2 + len;
    }
    return out;
}

class ReceiveInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, leaving dir empty. TearDown still runs after a skip
        // and relies on that to know there is nothing to remove.
        if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
        dir = corvalent_test::testWorkDir("rtp_receive_interop");
    }
    void TearDown() override {
        // After a failure the directory is kept, so the streams, descriptions and packets can be
        // examined.
        if (!dir.empty() && !HasFailure()) corvalent_test::run("rm -rf '" + dir + "'");
    }
    // Folds stderr into the returned text, so a failed ASSERT on rc can print what the tool
    // complained about.
    std::string sh(const std::string& cmd, int* rc) { return corvalent_test::runExit(cmd + " 2>&1", rc); }
    // The demuxer is named explicitly because the input is a bare elementary stream. Here stderr
    // is discarded, unlike in sh(), and no exit code is returned, so a failed decode shows up only
    // as missing hashes.
    std::string framemd5(const std::string& path, const std::string& fmt) {
        return corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -f " + fmt + " -i '" + path +
                                   "' -f framemd5 - 2>/dev/null");
    }
    std::string dir;
};

TEST_F(ReceiveInterop, GstreamerPayloadersWithAnFfmpegDescription) {
    const struct {
        const char* name;
        const char* source;  // ffmpeg arguments after the lavfi input
        const char* lavfi;
        const char* file;
        const char* fmt;     // ffmpeg demuxer of the elementary stream
        const char* gst;     // parser and payloader
        std::vector<std::string> elements;
    } cases[] = {
        {"H.264", "-frames:v 30 -pix_fmt yuv420p -c:v libx264 -g 12 -bf 2 -f h264", "testsrc=size=320x240:rate=25",
         "src.h264", "h264", "h264parse ! rtph264pay config-interval=-1 mtu=1200",
         {"h264parse", "rtph264pay", "rtpstreampay"}},
        {"H.265", "-frames:v 20 -pix_fmt yuv420p -c:v libx265 -x265-params log-level=none:keyint=10:bframes=2 -f hevc",
         "testsrc=size=320x240:rate=25", "src.hevc", "hevc", "h265parse ! rtph265pay config-interval=-1 mtu=1200",
         {"h265parse", "rtph265pay", "rtpstreampay"}},
        {"AAC", "-ac 1 -c:a aac -b:a 64k -f adts", "sine=frequency=440:sample_rate=44100:duration=1", "src.aac", "aac",
         "aacparse ! rtpmp4gpay", {"aacparse", "rtpmp4gpay", "rtpstreampay"}},
    };
    // Missing GStreamer elements skip just the one codec, but a failed ASSERT leaves the whole
    // test, so the codecs after it do not run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!corvalent_test::haveGstreamer(c.elements)) {
            std::printf("skipped %s: GStreamer elements missing\n", c.name);
            continue;
        }
        const std::string src = dir + "/" + c.file;
        int rc = -1;
        std::string log = sh("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i '" +
                                 std::string(c.lavfi) + "' " + c.source + " '" + src + "'",
                             &rc);
        ASSERT_EQ(rc, 0) << log;
        // ffmpeg's RTP muxer writes the description; its packets go to a
        // loopback port nobody reads.
        const std::string sdpPath = dir + "/" + c.file + ".sdp";
        std::string sdpSource = "-f " + std::string(c.fmt) + " -i '" + src + "'";
        if (std::string(c.fmt) == "aac") {
            // The RTP muxer wants the AAC configuration out of band: an MP4 copy carries it.
            log = sh("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f aac -i '" + src + "' -c copy '" + src +
                         ".m4a'",
                     &rc);
            ASSERT_EQ(rc, 0) << log;
            sdpSource = "-i '" + src + ".m4a'";
        }
        // Stream copy keeps the coded data unchanged, so the description is made from the same
        // encoded stream that the GStreamer payloader reads below.
        log = sh("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y " + sdpSource +
                     " -c copy -f rtp -sdp_file '" + sdpPath + "' 'rtp://127.0.0.1:9?pkt_size=1200'",
                 &rc);
        ASSERT_EQ(rc, 0) << log;
        const Bytes sdpBytes = corvalent_test::readFile(sdpPath);
        const std::string sdp(sdpBytes.begin(), sdpBytes.end());
        ASSERT_NE(sdp.find("m="), std::string::npos) << sdp;

        // The payloader takes the payload type the description gives.
        const size_t avp = sdp.find("RTP/AVP ");
        ASSERT_NE(avp, std::string::npos);
        // The offset 8 is the length of "RTP/AVP ". For "m=video 0 RTP/AVP 96", atoi starts at 96
        // and stops at the line end.
        const int pt = std::atoi(sdp.c_str() + avp + 8);
        const std::string rtpPath = dir + "/" + c.file + ".rtp";
        log = sh("timeout -k 5 60 gst-launch-1.0 -q filesrc location='" + src + "' ! " + c.gst + " pt=" + std::to_string(pt) +
                     " ! rtpstreampay ! filesink location='" + rtpPath + "'",
                 &rc);
        ASSERT_EQ(rc, 0) << log;
        const std::vector<Bytes> packets = rfc4571Packets(corvalent_test::readFile(rtpPath));
        // This also guarantees the first packet that the SSRC check below indexes.
        ASSERT_GT(packets.size(), 10u);

        TfPtr rx(CTransformat::create(TRANSFORMAT_RTP, TRANSFORMAT_PRIVATE));
        ASSERT_NE(rx, nullptr);
        TransformatParameterEx p(sdp.c_str(), 0);
        p.kind = 3;
        ASSERT_EQ(rx->setParameter(p), 0) << sdp;
        Bytes es;
        size_t frames = 0;
        for (const Bytes& b : packets) {
            // The decoder shares the packet until its frame is out.
            CMediaFrame f(static_cast<unsigned>(b.size()), 0);
            f.resize(static_cast<unsigned>(b.size()));
            std::memcpy(f.getBuffer(), b.data(), b.size());
            // Output is drained only when putPacket returns 1. Any other result, errors included,
            // moves on to the next packet, so a refused packet is noticed only through the checks
            // after the loop.
            if (rx->putPacket(0, f) != 1) continue;
            CMediaFrame out;
            // Drained until getPacket returns nonzero, since one packet can yield several frames,
            // as when an AAC packet carries more than one access unit.
            while (rx->getPacket(0, out) == 0) {
                int dataLen = 0;
                const int head = CQVFrame::GetHeaderLength(out.getBuffer(), static_cast<int>(out.size()), dataLen);
                ASSERT_GT(head, 0);
                // Only the dataLen bytes behind the frame header are kept. Joined together they
                // must form a plain elementary stream that ffmpeg can read with the same demuxer
                // as the source.
                es.insert(es.end(), out.getBuffer() + head, out.getBuffer() + head + dataLen);
                ++frames;
            }
        }
        ASSERT_GT(frames, 0u);
        TrackInfo info;
        ASSERT_EQ(rx->getTrackInfo(0, info), 0);
        // The packets come from a file in order and none is left out, so any loss counted here is
        // a miscount by the receiver.
        EXPECT_EQ(info.lost, 0u);
        // The SSRC is bytes 8 to 11 of the RTP header, big-endian: 12 34 56 78 reads as
        // 0x12345678. Widening to uint32_t before the shift keeps a high first byte from
        // overflowing a signed int.
        EXPECT_EQ(info.ssrc, (uint32_t(packets[0][8]) << 24 | uint32_t(packets[0][9]) << 16 | uint32_t(packets[0][10]) << 8 | packets[0][11]));
        const std::string made = dir + "/made-" + c.file;
        corvalent_test::writeFile(made, es);
        const auto want = corvalent_test::frameHashes(framemd5(src, c.fmt));
        const auto got = corvalent_test::frameHashes(framemd5(made, c.fmt));
        // Without this, two failed decodes would both give empty lists and compare as equal.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want) << got.size() << " decoded frames vs " << want.size();
    }
}

} // namespace
