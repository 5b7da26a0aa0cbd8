// The demo's file receive roads: an ffmpeg-made TS read with --from ts gives
// back the elementary streams ffmpeg copies out of it; what --to jt1078
// wrote, read with --from jt1078, gives back the input's NAL units and AAC
// frames; refusals are clear.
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

// The tests feed a single container file to the demo and check the elementary streams it writes as
// BASE.h264 or BASE.h265 and BASE.aac. For TS the reference is what ffmpeg extracts from the same
// file; for JT/T 1078, which the demo first writes itself, it is the original input. The refusal
// test reuses one short junk file to tell errors in the content from errors in the arguments.
class DemoReceiveFile : public corvalent_test::DemoConvertTest {
protected:
    DemoReceiveFile() : DemoConvertTest("demo_receive_file") {}
};

TEST_F(DemoReceiveFile, FfmpegTsBackToTheElementaryStreams) {
    const struct {
        const char* name;
        const char* venc;
        const char* fmt;
        bool h265;
    } cases[] = {
        {"H.264 with B-frames", "-c:v libx264 -g 25 -bf 3", "h264", false},
        {"H.265 with B-frames", "-c:v libx265 -x265-params log-level=none:keyint=25:bframes=3", "hevc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ts = dir + "/in-" + c.fmt + ".ts";
        // Both lavfi sources are endless, so -t 2 is what ends the encode; at 25 fps it gives 50
        // pictures.
        ffmpeg("-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=frequency=330:sample_rate=44100 -t 2 "
               "-pix_fmt yuv420p " + std::string(c.venc) + " -c:a aac -f mpegts '" + ts + "'");
        // What ffmpeg itself copies out of its TS.
        const std::string refV = dir + "/ref." + c.fmt, refA = dir + "/ref.aac";
        // The reference is copied out of the TS rather than taken from the encoder, so anything
        // the muxer put into the stream stands on both sides and the files can be compared whole.
        ffmpeg("-i '" + ts + "' -map 0:v -c copy -f " + c.fmt + " '" + refV + "'");
        ffmpeg("-i '" + ts + "' -map 0:a -c copy -f adts '" + refA + "'");
        const std::string back = dir + "/back-" + c.fmt;
        const std::string said = convert("--from ts '" + ts + "' --to es --out '" + back + "'");
        // This text is part of the report, which --quiet would suppress.
        EXPECT_NE(said.find("TS packets"), std::string::npos) << said;
        EXPECT_EQ(readFile(back + (c.h265 ? ".h265" : ".h264")), readFile(refV)) << "video differs";
        EXPECT_EQ(readFile(back + ".aac"), readFile(refA)) << "audio differs";
        const auto src = hashes("-i '" + ts + "' -map 0:v");
        ASSERT_FALSE(src.empty());
        // Goes beyond the byte check: the extracted stream, read without the container, must
        // decode to the same pictures as the TS.
        EXPECT_EQ(hashes("-f " + std::string(c.fmt) + " -i '" + back + (c.h265 ? ".h265" : ".h264") + "'"), src);
    }
}

TEST_F(DemoReceiveFile, OwnJt1078BackToTheElementaryStreams) {
    const std::string aac = dir + "/in.aac";
    // One AAC file serves both codec rounds, since only the video differs between them.
    ffmpeg("-f lavfi -i sine=frequency=330:sample_rate=48000:duration=2 -c:a aac -f adts '" + aac + "'");
    const struct {
        const char* file;
        const char* args;
        bool h265;
    } cases[] = {
        {"in.h264", "-c:v libx264 -g 25 -bf 3 -f h264", false},
        {"in.h265", "-c:v libx265 -x265-params log-level=none:keyint=25:bframes=3 -f hevc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string video = dir + "/" + c.file;
        ffmpeg("-f lavfi -i testsrc=size=352x288:rate=25 -frames:v 60 -pix_fmt yuv420p " + std::string(c.args) + " '" +
               video + "'");
        const std::string sent = dir + "/sent-" + c.file + ".jt1078";
        convert("--video '" + video + "' --audio '" + aac + "' --to jt1078 --out '" + sent + "' --quiet");
        const std::string back = dir + "/back-" + c.file;
        const std::string said = convert("--from jt1078 '" + sent + "' --to es --out '" + back + "'");
        // Matches -frames:v 60 in the encode: the report must count each picture once, however
        // many packets carried it.
        EXPECT_NE(said.find("60 video"), std::string::npos) << said;
        // Unlike the TS test, this compares with the encoder's own file, and by NAL unit, so the
        // start codes don't take part.
        const auto want = annexBUnits(readFile(video), c.h265);
        const auto got = annexBUnits(readFile(back + (c.h265 ? ".h265" : ".h264")), c.h265);
        // Guards the comparison below, which two empty lists would pass.
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(got == want) << "NAL units differ";
        EXPECT_EQ(readFile(back + ".aac"), readFile(aac)) << "AAC frames differ";
    }
}

TEST_F(DemoReceiveFile, RefusalsAreClear) {
    const std::string bad = dir + "/bad.ts";
    // 7 bytes long, so it can't be whole 188-byte TS packets, and it isn't a JT/T 1078 file
    // either; both readers must refuse it with exit code 1.
    corvalent_test::run("printf 'GARBAGE' > '" + bad + "'");
    EXPECT_NE(convert("--from ts '" + bad + "' --to es --out '" + dir + "/x'", 1).find("multiple of 188"),
              std::string::npos);
    EXPECT_NE(convert("--from jt1078 '" + bad + "' --to es --out '" + dir + "/x'", 1).find("no JT/T 1078 file"),
              std::string::npos);
    // The input file is left out, so --to follows --from ts directly; this is an argument error
    // with code 2.
    EXPECT_NE(convert("--from ts --to es --out '" + dir + "/x'", 2).find("needs --out BASE"), std::string::npos);
    // The file is the same junk as above, yet code 2 and the --to message are expected: the
    // unsupported target must be refused ahead of the bad content.
    EXPECT_NE(convert("--from ts '" + bad + "' --to ps --out '" + dir + "/x'", 2).find("--to es only"),
              std::string::npos);
}
}  // namespace
