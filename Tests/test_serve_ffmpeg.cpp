// The streaming demo server played by real clients on loopback: ffmpeg and
// ffprobe over RTSP with RTP interleaved on TCP and on UDP, and GStreamer's
// rtspsrc. What each client receives must be the bundled sample, looped:
// pictures and audio frames equal to the source's by framemd5, in order, at
// least one whole loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "Ostrel/Md5.h"
#include "support/EncodedSource.h"
#include "support/ProcessGroup.h"
#include "support/ServeProcess.h"
#include "support/Tools.h"

using namespace corvalent_test;

namespace {

constexpr size_t kLoopPictures = 100;  // the bundled sample: 4 s at 25 fps
constexpr size_t kLoopAudioFrames = 189;

// MD5 of each ADTS frame's raw AAC data, its header left out.
std::vector<std::string> adtsPayloadHashes(const Bytes& es) {
    std::vector<std::string> out;
    for (const Au& a : splitAdts(es)) {
        const size_t head = (a.data[1] & 1) ? 7 : 9;
        out.push_back(Norvi::Ostrel::CMd5::hex(a.data.data() + head, static_cast<unsigned>(a.data.size() - head)));
    }
    return out;
}

class ServeClients : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        sample = sourceDir() + "/Examples/sample";
        dir = makeTempDir("serve_ffmpeg_");
        ASSERT_FALSE(dir.empty());
        refVideo = fileHashes(sample + "/sample.h264");
        refAudio = fileHashes(sample + "/sample.aac");
        refAudioPackets = fileHashes(sample + "/sample.aac", true);
        ASSERT_EQ(refVideo.size(), kLoopPictures);
        ASSERT_EQ(refAudioPackets.size(), kLoopAudioFrames);
        ASSERT_TRUE(server.start(dir, "--table 1")) << server.output();
    }
    void TearDown() override {
        if (server.url().empty()) return;
        EXPECT_TRUE(server.alive()) << "the server ended by itself";
        EXPECT_TRUE(server.stop()) << "the server did not stop cleanly";
        if (!HasFailure()) run("rm -rf '" + dir + "'");
    }
    std::string path(const std::string& n) const { return dir + "/" + n; }
    std::string transport() const { return GetParam(); }

    // Video and audio kept as they came (-c copy), ended by -t at each output.
    void receiveWithFfmpeg(const std::string& video, const std::string& audio, int seconds) {
        int rc = 0;
        const std::string log = runExit("timeout -k 5 60 ffmpeg -nostdin -v error -y -rtsp_transport " + transport() +
                                            " -i " + server.url() + " -map 0:v -c copy -t " + std::to_string(seconds) +
                                            " -f h264 '" + video + "' -map 0:a -c copy -t " + std::to_string(seconds) +
                                            " -f adts '" + audio + "' 2>&1",
                                        &rc);
        ASSERT_EQ(rc, 0) << log;
    }

    ServeProcess server;
    std::string sample, dir;
    std::vector<std::string> refVideo, refAudio, refAudioPackets;
};

TEST_P(ServeClients, FfmpegReceivesTheLoopedSampleFrameForFrame) {
    receiveWithFfmpeg(path("v.h264"), path("a.aac"), 6);
    const auto video = fileHashes(path("v.h264"));
    const auto audioPackets = fileHashes(path("a.aac"), true);
    const auto audio = fileHashes(path("a.aac"));
    EXPECT_GE(video.size(), kLoopPictures + 25) << "more than one loop of pictures";
    EXPECT_GE(audioPackets.size(), kLoopAudioFrames + 40) << "more than one loop of audio";
    size_t start = 99;
    EXPECT_EQ(firstLoopedDifference(refVideo, video, &start), -1) << "decoded pictures are the source's, in order";
    EXPECT_EQ(start, 0u) << "the first viewer starts the source at its first picture";
    EXPECT_EQ(firstLoopedDifference(refAudioPackets, audioPackets, &start), -1) << "AAC frames are the source's";
    EXPECT_EQ(start, 0u);
    // Decoded audio: the first loop exactly as the source decodes (later
    // loops follow the last frame of the previous one, so the decoder's
    // overlap differs from a cold start).
    ASSERT_GE(audio.size(), refAudio.size());
    EXPECT_EQ(std::vector<std::string>(audio.begin(), audio.begin() + long(refAudio.size())), refAudio);
}

TEST_P(ServeClients, FfprobeListsBothStreamsWithTheirCodecsAndRates) {
    int rc = 0;
    const std::string out = runExit("timeout -k 5 40 ffprobe -v error -rtsp_transport " + transport() +
                                        " -show_entries stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,"
                                        "channels -of compact=nk=0 " + server.url() + " 2>&1",
                                    &rc);
    ASSERT_EQ(rc, 0) << out;
    const auto rows = lines(out);
    ASSERT_EQ(rows.size(), 2u) << out;
    EXPECT_NE(rows[0].find("codec_name=h264"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find("codec_type=video"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find("width=320|height=240"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find("r_frame_rate=25/1"), std::string::npos) << rows[0];
    EXPECT_NE(rows[1].find("codec_name=aac"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("sample_rate=48000"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("channels=1"), std::string::npos) << rows[1];
}

// GStreamer's own RTSP client, depayloaders and decoder: decoded I420
// pictures hashed by us must be ffmpeg's decode of the source (framemd5 hashes
// the same bytes); the AAC frames it depayloads are the source's.
TEST_P(ServeClients, GstreamerRtspsrcDepaysAndDecodesTheSample) {
    if (!haveGstreamer({"rtspsrc", "rtph264depay", "h264parse", "avdec_h264", "videoconvert", "rtpmp4gdepay", "aacparse"}))
        GTEST_SKIP() << "GStreamer elements missing";
    const std::string yuv = path("gst.yuv"), aac = path("gst.aac");
    const pid_t pid = spawnGroup(
        "exec gst-launch-1.0 -q -e rtspsrc location=" + server.url() + " protocols=" + transport() +
        " latency=200 name=s s. ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! "
        "filesink location='" + yuv + "' s. ! rtpmp4gdepay ! aacparse ! audio/mpeg,stream-format=adts ! filesink "
        "location='" + aac + "' >'" + path("gst.log") + "' 2>&1");
    ASSERT_GT(pid, 0);
    // Six seconds of play, then an interrupt: -e turns it into end of stream and the files are complete.
    reapGroup(pid, 6000, SIGINT);
    const Bytes pictures = readFile(yuv);
    const size_t pictureBytes = 320 * 240 * 3 / 2;
    ASSERT_GE(pictures.size(), pictureBytes * kLoopPictures) << readFile(path("gst.log")).size();
    EXPECT_EQ(pictures.size() % pictureBytes, 0u);
    const auto refRaw = frameHashes(runExit("timeout -k 5 60 ffmpeg -nostdin -v error -i '" + sample +
                                            "/sample.h264' -pix_fmt yuv420p -f framemd5 - 2>/dev/null"));
    std::vector<std::string> got;
    for (size_t off = 0; off + pictureBytes <= pictures.size(); off += pictureBytes) {
        got.push_back(Norvi::Ostrel::CMd5::hex(pictures.data() + off, static_cast<unsigned>(pictureBytes)));
    }
    EXPECT_EQ(firstLoopedDifference(refRaw, got), -1) << "GStreamer's decoded pictures are the source's, in order";
    // aacparse writes ADTS heads of its own (other header bits): compare the raw AAC frames behind them.
    const auto audioPayloads = adtsPayloadHashes(readFile(aac));
    EXPECT_GE(audioPayloads.size(), kLoopAudioFrames);
    EXPECT_EQ(firstLoopedDifference(adtsPayloadHashes(readFile(sample + "/sample.aac")), audioPayloads), -1)
        << "AAC frames are the source's";
}

INSTANTIATE_TEST_SUITE_P(Transports, ServeClients, ::testing::Values("tcp", "udp"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace

namespace {

// An H.265 file served on its own: the stream is described as H.265 and what
// ffmpeg copies out of it decodes to the source's pictures, looped, in order.
TEST(ServeH265, FfmpegReceivesTheLoopedH265SourceFrameForFrame) {
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    if (runExit("ffmpeg -hide_banner -encoders 2>/dev/null").find(" libx265 ") == std::string::npos)
        GTEST_SKIP() << "libx265 missing";
    const std::string dir = makeTempDir("serve_h265_");
    ASSERT_FALSE(dir.empty());
    int rc = 0;
    // Two key frames a loop; no B-frames, so decode order is display order.
    std::string log = runExit("timeout -k 5 60 ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                              "-frames:v 50 -c:v libx265 -x265-params log-level=none:keyint=25:bframes=0 "
                              "-pix_fmt yuv420p -f hevc '" + dir + "/src.hevc' 2>&1",
                              &rc);
    ASSERT_EQ(rc, 0) << log;
    const auto ref = fileHashes(dir + "/src.hevc");
    ASSERT_EQ(ref.size(), 50u);
    ServeProcess server;
    ASSERT_TRUE(server.start(dir, "--table 0 --audio none --video '" + dir + "/src.hevc'")) << server.output();
    const std::string probe = runExit("timeout -k 5 40 ffprobe -v error -rtsp_transport tcp -show_entries "
                                      "stream=codec_name,width,height -of csv=p=0 " + server.url() + " 2>&1",
                                      &rc);
    EXPECT_EQ(rc, 0) << probe;
    EXPECT_EQ(lines(probe), std::vector<std::string>{"hevc,320,240"}) << probe;
    log = runExit("timeout -k 5 60 ffmpeg -nostdin -v error -y -rtsp_transport tcp -i " + server.url() +
                      " -map 0:v -c copy -t 4 -f hevc '" + dir + "/got.hevc' 2>&1",
                  &rc);
    ASSERT_EQ(rc, 0) << log;
    const auto got = fileHashes(dir + "/got.hevc");
    EXPECT_GE(got.size(), ref.size() + 25) << "more than one loop of pictures";
    EXPECT_EQ(firstLoopedDifference(ref, got), -1) << "decoded pictures are the source's, in order";
    EXPECT_TRUE(server.alive());
    EXPECT_TRUE(server.stop());
    if (!::testing::Test::HasFailure()) run("rm -rf '" + dir + "'");
}

// The AAC frames ffmpeg's RTP muxer sends for a file's audio (it keeps back
// the frames it gathers for a packet not yet full at the end): counted from
// the AU headers of what it sends to a loopback socket; -1 on failure.
long aacFramesFfmpegSends(const std::string& file) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    int rcvbuf = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int rc = -1;
    std::thread sender([&] {
        runExit("timeout -k 5 60 ffmpeg -nostdin -v error -i '" + file + "' -map 0:a -c copy -f rtp rtp://127.0.0.1:" +
                    std::to_string(ntohs(a.sin_port)) + " >/dev/null 2>&1",
                &rc);
    });
    sender.join();
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    long frames = 0;
    unsigned char buf[2048];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        const size_t head = 12 + 4 * size_t(buf[0] & 0x0f);
        if (size_t(n) < head + 2) continue;
        frames += ((buf[head] << 8) | buf[head + 1]) / 16;  // 16-bit AU headers (13+3)
    }
    ::close(fd);
    return rc == 0 ? frames : -1;
}

// A stream pushed with ANNOUNCE/RECORD (RTP over interleaved TCP, then over
// UDP): each TS file the server writes holds the source's pictures, which
// ffmpeg copies back out and decodes to the source's framemd5, and its audio
// frames in order.
TEST(ServePush, FfmpegPushOverTcpAndUdpIsWrittenAsTheSourceInTs) {
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const std::string sample = sourceDir() + "/Examples/sample";
    const std::string dir = makeTempDir("serve_push_");
    ASSERT_FALSE(dir.empty());
    int rc = 0;
    // ffmpeg pushes AAC over RTSP only with its configuration: give it a container that carries it.
    std::string log = runExit("timeout -k 5 60 ffmpeg -nostdin -v error -y -r 25 -i '" + sample + "/sample.h264' -i '" +
                                  sample + "/sample.aac' -c copy '" + dir + "/src.mkv' 2>&1",
                              &rc);
    ASSERT_EQ(rc, 0) << log;
    ASSERT_EQ(run("mkdir -p '" + dir + "/rec'").size(), 0u);
    ServeProcess server;
    ASSERT_TRUE(server.start(dir, "--table 0 --record-dir '" + dir + "/rec'")) << server.output();
    const std::string in = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/in";
    for (const char* transport : {"tcp", "udp"}) {
        log = runExit("timeout -k 5 60 ffmpeg -nostdin -v error -re -i '" + dir + "/src.mkv' -c copy -f rtsp -rtsp_transport " +
                          std::string(transport) + " " + in + " 2>&1",
                      &rc);
        ASSERT_EQ(rc, 0) << transport << ": " << log;
    }
    EXPECT_TRUE(server.alive());
    EXPECT_TRUE(server.stop());

    const auto refVideo = fileHashes(sample + "/sample.h264");
    const auto refAudio = fileHashes(sample + "/sample.aac", true);
    const long sent = aacFramesFfmpegSends(dir + "/src.mkv");
    ASSERT_GT(sent, 0);
    ASSERT_LE(size_t(sent), refAudio.size());
    for (const char* file : {"rec-0001-in.ts", "rec-0002-in.ts"}) {
        SCOPED_TRACE(file);
        const std::string ts = dir + "/rec/" + file;
        const std::string counts = runExit("timeout -k 5 60 ffprobe -v error -count_frames -show_entries "
                                           "stream=codec_name,nb_read_frames -of csv=p=0 '" + ts + "' 2>&1");
        const auto rows = lines(counts);  // the streams, listed again under their program
        ASSERT_GE(rows.size(), 2u) << counts;
        EXPECT_EQ(rows[0], "h264,100") << "every picture in the file";
        EXPECT_EQ(rows[1].compare(0, 4, "aac,"), 0) << counts;
        log = runExit("timeout -k 5 60 ffmpeg -nostdin -v error -y -i '" + ts + "' -map 0:v -c copy -f h264 '" + dir +
                          "/back.h264' -map 0:a -c copy -f adts '" + dir + "/back.aac' 2>&1",
                      &rc);
        ASSERT_EQ(rc, 0) << log;
        EXPECT_EQ(fileHashes(dir + "/back.h264"), refVideo) << "pictures copied back out";
        const auto audio = fileHashes(dir + "/back.aac", true);
        EXPECT_EQ(audio, std::vector<std::string>(refAudio.begin(), refAudio.begin() + sent))
            << "every audio frame ffmpeg sent is recorded, the source's, in order";
    }
    if (!::testing::Test::HasFailure()) run("rm -rf '" + dir + "'");
}

}  // namespace
