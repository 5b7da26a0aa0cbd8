#pragma once
// A fixture for the live-source session tests that check our output with
// ffmpeg and GStreamer: an ffmpeg-made clip of kLiveVideoFrames H.264 access
// units (25 fps, a key frame every 25, no B-frames, pts from 0) and 2 s of
// mono 48 kHz AAC, split as the source delivers them. Skips when the tools
// are missing; the work folder stays when a test failed or
// CORVALENT_KEEP_INTEROP is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/EncodedSource.h"
#include "support/Tools.h"

namespace corvalent_test {

constexpr int kLiveVideoFrames = 50;

class LiveAvClipTest : public ::testing::Test {
protected:
    explicit LiveAvClipTest(std::string workName) : m_workName(std::move(workName)) {}
    void SetUp() override {
        if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        if (!haveGstreamer({"rtpstreamdepay", "rtph264depay", "h264parse", "rtpmp4gdepay", "aacparse"}))
            GTEST_SKIP() << "GStreamer elements missing";
        const std::string encoders = runExit("ffmpeg -hide_banner -encoders 2>/dev/null");
        if (encoders.find(" libx264 ") == std::string::npos || encoders.find(" aac ") == std::string::npos)
            GTEST_SKIP() << "ffmpeg without libx264 or aac";
        dir = testWorkDir(m_workName);
        int rc = 0;
        run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " + std::to_string(kLiveVideoFrames) +
                " -c:v libx264 -bf 0 -g 25 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" + path("src.h264") + "'",
            &rc);
        ASSERT_EQ(rc, 0) << "libx264 encode";
        run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac -ac 1 -b:a 64k "
            "-f adts '" + path("src.aac") + "'",
            &rc);
        ASSERT_EQ(rc, 0) << "aac encode";
        video = splitH264(readFile(path("src.h264")));
        ASSERT_EQ(video.size(), static_cast<size_t>(kLiveVideoFrames));
        for (size_t i = 0; i < video.size(); ++i) video[i].ptsMs = 40 * i;  // the stream starts at pts 0
        audio = splitAdts(readFile(path("src.aac")));
        ASSERT_GT(audio.size(), 80u);
        for (size_t i = 0; i < audio.size(); ++i) audio[i].ptsMs = i * 1024 * 1000 / 48000;
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure() && !std::getenv("CORVALENT_KEEP_INTEROP")) run("rm -rf '" + dir + "'");
    }
    std::string path(const std::string& n) const { return dir + "/" + n; }

    std::string dir;
    std::vector<Au> video, audio;

private:
    std::string m_workName;
};

} // namespace corvalent_test
