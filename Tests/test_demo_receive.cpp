// The demo's receive road: ffmpeg-made streams (B-frames, H.264 and H.265,
// AAC) sent with --to rtp and taken back with --from rtp --to es give the
// input's NAL units byte for byte and its AAC frames byte for byte; on to TS
// they decode as the source; audio alone goes both ways; refusals are clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DemoConvert.h"
#include "support/EncodedSource.h"
#include "support/Tools.h"

using Bytes = std::vector<uint8_t>;
using corvalent_test::annexBUnits;
using corvalent_test::readFile;

namespace {

// Each test makes its input with ffmpeg under dir, runs the demo through convert() and compares
// the result with the input as file bytes, NAL unit lists or decoded frame hashes. On the RTP road
// the sender writes its description to BASE.sdp and the receiver is pointed at that file, so a
// send must finish before the receive that reads it. Refusal tests pass convert() an expected exit
// code as well and search the returned text for a phrase.
class DemoReceive : public corvalent_test::DemoConvertTest {
protected:
    DemoReceive() : DemoConvertTest("demo_receive") {}
};

TEST_F(DemoReceive, OwnRtpBackToTheElementaryStreams) {
    const std::string aac = dir + "/in.aac";
    ffmpeg("-f lavfi -i sine=frequency=330:sample_rate=44100:duration=2 -ac 2 -c:a aac -f adts '" + aac + "'");
    const struct {
        const char* name;
        const char* file;
        const char* args;
        bool h265;
    } cases[] = {
        {"H.264 with B-frames", "in.h264", "-c:v libx264 -g 25 -bf 3 -f h264", false},
        {"H.265 with B-frames", "in.h265", "-c:v libx265 -x265-params log-level=none:keyint=25:bframes=3 -f hevc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string video = dir + "/" + c.file;
        ffmpeg("-f lavfi -i testsrc=size=352x288:rate=25 -frames:v 60 -pix_fmt yuv420p " + std::string(c.args) + " '" +
               video + "'");
        const std::string sent = dir + "/sent-" + c.file;
        // The output base carries c.file, so the H.264 and H.265 rounds don't read each other's
        // packets.
        convert("--video '" + video + "' --audio '" + aac + "' --to rtp --out '" + sent + "' --quiet");
        const std::string back = dir + "/back-" + c.file;
        // Runs without --quiet because the next check reads the loss count from the report.
        const std::string said = convert("--from rtp --sdp '" + sent + ".sdp' --to es --out '" + back + "'");
        EXPECT_NE(said.find("0 lost"), std::string::npos) << said;

        // Comparing unit by unit leaves the start codes out; h265 must match the codec both here
        // and in the suffix of the received file.
        const auto want = annexBUnits(readFile(video), c.h265);
        const auto got = annexBUnits(readFile(back + (c.h265 ? ".h265" : ".h264")), c.h265);
        // Two empty lists would compare equal, so an input that gave no units has to stop the test
        // here.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "NAL units differ";
        // The whole file is compared, so the ADTS headers have to come back identical too, not
        // just the AAC payload.
        EXPECT_EQ(readFile(back + ".aac"), readFile(aac)) << "AAC frames differ";

        // On to TS: the video decodes as the source.
        const std::string ts = dir + "/fwd-" + std::string(c.file) + ".ts";
        convert("--from rtp --sdp '" + sent + ".sdp' --to ts --out '" + ts + "' --quiet");
        const std::string fmt = c.h265 ? "hevc" : "h264";
        // A raw elementary stream has no container, so its format is named with -f.
        const auto src = hashes("-f " + fmt + " -i '" + video + "'");
        ASSERT_FALSE(src.empty());
        EXPECT_EQ(hashes("-i '" + ts + "' -map 0:v"), src);
        // Audio is held only to the same number of decoded frames here, not to the same hashes.
        EXPECT_EQ(hashes("-i '" + ts + "' -map 0:a").size(), hashes("-f aac -i '" + aac + "'").size());
    }
}

TEST_F(DemoReceive, AudioAloneBothWays) {
    const std::string aac = dir + "/in.aac";
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 1 -c:a aac -f adts '" + aac + "'");
    const size_t frames = hashes("-f aac -i '" + aac + "'").size();
    // Without this, a failed encode giving 0 frames would match an equally empty output.
    ASSERT_GT(frames, 0u);
    for (const char* kind : {"ts", "ps"}) {
        SCOPED_TRACE(kind);
        const std::string out = dir + "/a." + kind;
        convert("--audio '" + aac + "' --to " + kind + " --out '" + out + "' --quiet");
        EXPECT_EQ(hashes("-i '" + out + "' -map 0:a").size(), frames);
    }
    convert("--audio '" + aac + "' --to rtp --out '" + dir + "/a' --quiet");
    const Bytes sdp = readFile(dir + "/a.sdp");
    // With no --video given, the description must not announce a video stream for the receiver to
    // look for.
    EXPECT_EQ(std::string(sdp.begin(), sdp.end()).find("m=video"), std::string::npos);
    // Leaves out --to on purpose: the elementary stream output must be what --from rtp gives by
    // default.
    convert("--from rtp --sdp '" + dir + "/a.sdp' --out '" + dir + "/a-back' --quiet");
    EXPECT_EQ(readFile(dir + "/a-back.aac"), readFile(aac));
}

TEST_F(DemoReceive, RefusalsAreClear) {
    const struct {
        std::string args;
        const char* says;
        // The expected exit code: 2 where the arguments themselves are refused, 1 where they are
        // accepted but a file can't be read.
        int rc;
    } cases[] = {
        {"--from ts x.ts", "--from ts FILE needs --out BASE", 2},
        {"--from rtp --out x", "--from rtp needs --sdp FILE.sdp and --out BASE", 2},
        {"--from rtp --sdp '" + dir + "/none.sdp' --out x", "cannot read", 1},
        {"--from udp --sdp a.sdp --out x", "--from is rtp, ts, jt1078 or es", 2},
        {"--video a.h264 --to es --out x", "--to es goes with --from rtp", 2},
    };
    for (const auto& c : cases) {
        const std::string out = convert(c.args, c.rc);
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    }
    // A description whose files are missing names the file.
    const std::string sdp = dir + "/lone.sdp";
    // The doubled backslashes leave \r\n for the shell's printf to expand, which gives the CRLF
    // line ends SDP uses.
    corvalent_test::run("printf 'v=0\\r\\no=- 0 0 IN IP4 127.0.0.1\\r\\ns=x\\r\\nt=0 0\\r\\nm=video 5004 RTP/AVP 96\\r\\n"
                        "a=rtpmap:96 H264/90000\\r\\n' > '" + sdp + "'");
    const std::string out = convert("--from rtp --sdp '" + sdp + "' --out '" + dir + "/lone-back'", 1);
    // The expected name is the description's path with .sdp replaced by .video.rtp, so lone.sdp
    // leads to lone.video.rtp.
    EXPECT_NE(out.find("lone.video.rtp"), std::string::npos) << out;
}

} // namespace
