// The receive road against independent senders: RTP made by GStreamer
// payloaders (written per RFC 4571 by rtpstreampay) and by ffmpeg's own RTP
// muxer (captured per packet on a loopback socket), each from an ffmpeg-made
// stream, put back together into frames by our depacketiser (CRtp2Frame,
// through depacketise in support/RtpPeers); the frames must decode with ffmpeg
// to the source's framemd5 (raw L16: the same bytes; Vorbis: the same
// packets, since our frames are not a container ffmpeg reads).
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Ostrel/Base64.h"
#include "Ostrel/Md5.h"
#include "Protocol/Rtp/RtpHeader.h"
#include "Util/CodecTable.h"
#include "support/EncodedSource.h"
#include "support/ProbeFrames.h"
#include "support/RtpPeers.h"
#include "support/RtpWire.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using corvalent_test::Bytes;

namespace {

using corvalent_test::depacketise;
using Frame = corvalent_test::RtpFrame;

Bytes joined(const std::vector<Frame>& frames) {
    Bytes all;
    for (const Frame& f : frames) all.insert(all.end(), f.data.begin(), f.data.end());
    return all;
}

// Sequence numbers of the packets run on without a gap.
void expectNoLoss(const std::vector<Bytes>& packets) {
    bool first = true;
    uint16_t last = 0;
    for (const Bytes& p : packets) {
        RtpHeader h;
        ASSERT_EQ(readRtpHeader(p.data(), p.size(), h), RtpHeaderStatus::ok);
        if (!first) {
            ASSERT_EQ(static_cast<uint16_t>(last + 1), h.sequence) << "a packet was lost";
        }
        first = false;
        last = h.sequence;
    }
}

// Frame types as ffprobe's parser sees the source: key frames are I, the
// others P (every slice that is no key frame reads P).
void expectKeyFrames(const std::vector<Frame>& frames, const std::string& source, const std::string& format) {
    const auto probed = corvalent_test::probeFrames(source, format);
    ASSERT_EQ(probed.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].type, probed[i].key ? 'I' : 'P') << "frame " << i;
}

class ReceiveInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
        dir = corvalent_test::testWorkDir("rtp_receive_interop");
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure()) corvalent_test::run("rm -rf '" + dir + "'");
    }
    // An ffmpeg-made source file; false when ffmpeg failed.
    bool make(const std::string& name, const std::string& args) {
        int rc = -1;
        corvalent_test::runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y " + args + " '" + path(name) +
                                    "' 2>&1",
                                &rc);
        return rc == 0;
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::vector<Bytes> gst(const std::string& src, const std::string& elements) {
        bool ok = false;
        auto packets = corvalent_test::gstRtpPackets(path(src), elements, dir, &ok);
        EXPECT_TRUE(ok) << elements;
        return packets;
    }
    std::vector<Bytes> ffmpegRtp(const std::string& args) {
        bool ok = false;
        auto packets = corvalent_test::ffmpegRtpPackets(args, 60, &ok);
        EXPECT_TRUE(ok) << args;
        return packets;
    }
    // The frames written as one file, decoded by ffmpeg.
    std::string decoded(const std::vector<Frame>& frames, const std::string& format) {
        const std::string out = path("made.bin");
        corvalent_test::writeFile(out, joined(frames));
        return corvalent_test::decodeFramemd5(out, format);
    }
    std::string dir;
};

// framemd5 listings equal; on a difference, the line counts and the first
// line that differs rather than both listings.
::testing::AssertionResult sameDecode(const std::string& got, const std::string& want) {
    const auto g = corvalent_test::lines(got), w = corvalent_test::lines(want);
    if (g == w && !w.empty()) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < g.size() && i < w.size() && g[i] == w[i]) ++i;
    return ::testing::AssertionFailure() << "decoded " << g.size() << " frames, source " << w.size()
                                         << "; first difference at line " << i << ": '"
                                         << (i < g.size() ? g[i] : "") << "' vs '" << (i < w.size() ? w[i] : "")
                                         << "'";
}

bool haveGst(const std::vector<std::string>& elements) {
    std::vector<std::string> all = elements;
    all.push_back("rtpstreampay");
    return corvalent_test::haveGstreamer(all);
}

const char* kVideo = "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 20 -pix_fmt yuv420p";

// ---- GStreamer payloaders ----

TEST_F(ReceiveInterop, H265FromRtph265pay) {
    if (!haveGst({"rtph265pay", "h265parse"})) GTEST_SKIP() << "no gstreamer";
    ASSERT_TRUE(make("src.h265", std::string(kVideo) + " -c:v libx265 -x265-params log-level=error -g 10 -bf 2 -f hevc"));
    const std::string want = corvalent_test::decodeFramemd5(path("src.h265"), "-f hevc");
    ASSERT_FALSE(want.empty());
    for (const char* mode : {"aggregate-mode=none", "aggregate-mode=zero-latency", "aggregate-mode=max"}) {
        SCOPED_TRACE(mode);
        const auto packets = gst("src.h265", std::string("h265parse ! rtph265pay mtu=1400 config-interval=-1 ") + mode);
        ASSERT_GT(packets.size(), 20u);
        const auto frames = depacketise(packets, {RTP_ENC_H265, 96, 90000, 1, {}});
        EXPECT_EQ(frames.size(), 20u);
        EXPECT_TRUE(sameDecode(decoded(frames, "-f hevc"), want));
    }
}

TEST_F(ReceiveInterop, MpegAudioFromRtpmpapay) {
    if (!haveGst({"rtpmpapay", "mpegaudioparse"})) GTEST_SKIP() << "no gstreamer";
    struct Case {
        const char* name;
        const char* args;
    } cases[] = {
        {"layer 2", "-c:a mp2 -b:a 128k -f mp2"},
        {"layer 3", "-c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make("src.mpa", std::string("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 ") +
                                        c.args));
        const std::string want = corvalent_test::decodeFramemd5(path("src.mpa"), "-f mp3");
        ASSERT_FALSE(want.empty());
        const auto packets = gst("src.mpa", "mpegaudioparse ! rtpmpapay mtu=1400");
        ASSERT_GT(packets.size(), 10u);
        const auto frames = depacketise(packets, {RTP_ENC_MPA, 14, 90000, 2, {}});
        EXPECT_TRUE(sameDecode(decoded(frames, "-f mp3"), want));
    }
}

TEST_F(ReceiveInterop, Mpeg4VideoFromRtpmp4vpay) {
    if (!haveGst({"rtpmp4vpay", "mpeg4videoparse"})) GTEST_SKIP() << "no gstreamer";
    ASSERT_TRUE(make("src.m4v", std::string(kVideo) + " -c:v mpeg4 -g 10 -bf 2 -q:v 4 -f m4v"));
    const std::string want = corvalent_test::decodeFramemd5(path("src.m4v"), "-f m4v");
    ASSERT_FALSE(want.empty());
    const auto packets = gst("src.m4v", "mpeg4videoparse ! rtpmp4vpay mtu=1400 config-interval=-1");
    ASSERT_GT(packets.size(), 8u);
    const auto frames = depacketise(packets, {RTP_ENC_MPEG4, 96, 90000, 1, {}});
    EXPECT_TRUE(sameDecode(decoded(frames, "-f m4v"), want));
}

TEST_F(ReceiveInterop, Mpeg2VideoFromRtpmpvpay) {
    if (!haveGst({"rtpmpvpay", "mpegvideoparse"})) GTEST_SKIP() << "no gstreamer";
    // From a TS, so that the pictures have their times.
    ASSERT_TRUE(make("src.ts", std::string(kVideo) + " -c:v mpeg2video -g 10 -bf 2 -q:v 4 -f mpegts"));
    ASSERT_TRUE(make("src.m2v", "-i '" + path("src.ts") + "' -c copy -f mpeg2video"));
    const std::string want = corvalent_test::decodeFramemd5(path("src.m2v"), "-f mpegvideo");
    ASSERT_FALSE(want.empty());
    // rtpmpvpay puts small pictures together into one packet: fewer frames
    // than pictures, every picture there.
    const auto packets = gst("src.ts", "tsdemux ! mpegvideoparse ! rtpmpvpay mtu=1400");
    ASSERT_GT(packets.size(), 8u);
    const auto frames = depacketise(packets, {RTP_ENC_MPV, 32, 90000, 1, {}});
    EXPECT_TRUE(sameDecode(decoded(frames, "-f mpegvideo"), want));
}

TEST_F(ReceiveInterop, L16FromRtpL16pay) {
    if (!haveGst({"rtpL16pay", "rawaudioparse"})) GTEST_SKIP() << "no gstreamer";
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac " +
                                 std::to_string(channels);
        ASSERT_TRUE(make("src.s16be", sine + " -f s16be"));
        ASSERT_TRUE(make("src.s16le", sine + " -f s16le"));
        const auto packets = gst("src.s16be", "rawaudioparse use-sink-caps=false format=pcm pcm-format=s16be "
                                              "sample-rate=44100 num-channels=" + std::to_string(channels) +
                                                  " ! rtpL16pay mtu=1400");
        ASSERT_GT(packets.size(), 10u);
        const auto frames = depacketise(packets, {RTP_ENC_L16, 96, 44100, static_cast<uint32_t>(channels), {}});
        EXPECT_EQ(joined(frames), corvalent_test::readFile(path("src.s16le")));
        // Each frame's pts is where its first sample lies.
        int64_t samples = 0;
        for (const Frame& f : frames) {
            EXPECT_EQ(f.pts, samples * 1000 / 44100);
            samples += static_cast<int64_t>(f.data.size()) / (2 * channels);
        }
    }
}

// Vorbis packets of a stream, as ffmpeg lists them without decoding:
// "size md5" lines.
std::vector<std::string> packetSums(const std::string& framemd5) {
    std::vector<std::string> out;
    for (const std::string& l : corvalent_test::lines(framemd5)) {
        std::vector<std::string> cols;
        std::stringstream in(l);
        for (std::string c; std::getline(in, c, ',');) cols.push_back(c.substr(c.find_first_not_of(' ')));
        if (cols.size() >= 6) out.push_back(cols[4] + " " + cols[5]);
    }
    return out;
}

TEST_F(ReceiveInterop, VorbisFromRtpvorbispay) {
    if (!haveGst({"rtpvorbispay", "vorbisparse", "oggdemux"})) GTEST_SKIP() << "no gstreamer";
    ASSERT_TRUE(make("src.ogg", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a libvorbis"));
    const std::string want = corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -i '" +
                                                 path("src.ogg") + "' -c copy -f framemd5 - 2>/dev/null | grep -v '^#'");
    ASSERT_FALSE(want.empty());
    // The configuration travels in the caps, as an SDP would carry it.
    const std::string caps = corvalent_test::run(
        "timeout -k 5 60 gst-launch-1.0 -v filesrc location='" + path("src.ogg") +
        "' ! oggdemux ! vorbisparse ! rtpvorbispay ! fakesink 2>/dev/null | grep -o 'configuration=(string)\"[^\"]*' "
        "| head -1");
    std::string b64;  // gst-launch escapes '=' in caps as "\="
    for (char c : caps.substr(caps.find('"') + 1))
        if (c != '\\' && c != '\n') b64 += c;
    Bytes config(b64.size());
    const int n = Norvi::Utils::base64DecodeEx2(config.data(), static_cast<int>(config.size()), b64.c_str(),
                                                static_cast<int>(b64.size()));
    ASSERT_GT(n, 9);
    config.resize(static_cast<size_t>(n));
    // One Vorbis packet per RTP packet: the maker takes no packed payloads.
    const auto packets = gst("src.ogg", "oggdemux ! vorbisparse ! rtpvorbispay mtu=1400 max-ptime=1");
    ASSERT_GT(packets.size(), 10u);
    const auto frames = depacketise(packets, {RTP_ENC_VORBIS, 96, 44100, 2, config});
    // Our frames: 16-bit length (low byte first) and packet; the setup
    // headers in front of the first.
    const Bytes all = joined(frames);
    std::vector<Bytes> vorbisPackets;
    for (size_t pos = 0; pos + 2 <= all.size();) {
        const size_t len = static_cast<size_t>(all[pos] | all[pos + 1] << 8);
        ASSERT_LE(len, all.size() - pos - 2);
        vorbisPackets.emplace_back(all.begin() + static_cast<long>(pos + 2),
                                   all.begin() + static_cast<long>(pos + 2 + len));
        pos += 2 + len;
    }
    ASSERT_GT(vorbisPackets.size(), 3u);
    EXPECT_EQ(vorbisPackets[0][0], 1) << "identification header";
    EXPECT_EQ(vorbisPackets[1][0], 3) << "comment header";
    EXPECT_EQ(vorbisPackets[2][0], 5) << "setup header";
    std::vector<std::string> got;
    for (size_t i = 3; i < vorbisPackets.size(); ++i)
        got.push_back(std::to_string(vorbisPackets[i].size()) + " " +
                      Norvi::Ostrel::CMd5::hex(vorbisPackets[i].data(),
                                               static_cast<unsigned>(vorbisPackets[i].size())));
    const std::vector<std::string> source = packetSums(want);
    // One Vorbis packet per RTP packet; rtpvorbispay leaves the stream's
    // last packet unsent.
    EXPECT_EQ(got.size(), packets.size());
    EXPECT_GE(got.size() + 1, source.size());
    for (size_t i = 0; i < got.size() && i < source.size(); ++i) ASSERT_EQ(got[i], source[i]) << "packet " << i;
}

// AUs longer than a packet, fragmented by rtpmp4gpay: one frame each.
TEST_F(ReceiveInterop, AacFragmentsFromRtpmp4gpay) {
    if (!haveGst({"rtpmp4gpay", "aacparse"})) GTEST_SKIP() << "no gstreamer";
    ASSERT_TRUE(make("src.aac", "-f lavfi -i anoisesrc=sample_rate=48000:amplitude=1:duration=0.5 "
                                "-af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -ac 6 -c:a aac -b:a 1000k -f adts"));
    const std::string want = corvalent_test::decodeFramemd5(path("src.aac"), "-f aac");
    ASSERT_FALSE(want.empty());
    const auto packets = gst("src.aac", "aacparse ! rtpmp4gpay mtu=1400");
    size_t unmarked = 0;
    for (const Bytes& p : packets) unmarked += corvalent_test::readRtpWire(p).marker ? 0 : 1;
    ASSERT_GT(unmarked, 0u) << "AUs in fragments";
    const auto frames = depacketise(packets, {RTP_ENC_AAC, 96, 48000, 6, {}});
    EXPECT_EQ(frames.size(), corvalent_test::lines(want).size());
    EXPECT_TRUE(sameDecode(decoded(frames, "-f aac"), want));
}

// ---- ffmpeg's RTP muxer ----

TEST_F(ReceiveInterop, H264FromFfmpegRtp) {
    ASSERT_TRUE(make("src.h264", std::string(kVideo) + " -c:v libx264 -g 10 -bf 2 -f h264"));
    const std::string want = corvalent_test::decodeFramemd5(path("src.h264"), "-f h264");
    ASSERT_FALSE(want.empty());
    const auto packets = ffmpegRtp("-i '" + path("src.h264") + "' -c copy");
    expectNoLoss(packets);
    ASSERT_GT(packets.size(), 20u);
    const auto frames = depacketise(packets, {RTP_ENC_H264, 96, 90000, 1, {}});
    EXPECT_EQ(frames.size(), 20u);
    expectKeyFrames(frames, path("src.h264"), "-f h264");
    EXPECT_TRUE(sameDecode(decoded(frames, "-f h264"), want));
}

TEST_F(ReceiveInterop, H265FromFfmpegRtp) {
    ASSERT_TRUE(make("src.h265", std::string(kVideo) + " -c:v libx265 -x265-params log-level=error -g 10 -bf 2 -f hevc"));
    const std::string want = corvalent_test::decodeFramemd5(path("src.h265"), "-f hevc");
    ASSERT_FALSE(want.empty());
    const auto packets = ffmpegRtp("-i '" + path("src.h265") + "' -c copy");
    expectNoLoss(packets);
    ASSERT_GT(packets.size(), 20u);
    const auto frames = depacketise(packets, {RTP_ENC_H265, 96, 90000, 1, {}});
    EXPECT_EQ(frames.size(), 20u);
    expectKeyFrames(frames, path("src.h265"), "-f hevc");
    EXPECT_TRUE(sameDecode(decoded(frames, "-f hevc"), want));
}

// ffmpeg sends JPEG (4:2:0, the layout it takes) with Q 255: the tables
// travel in the first packet of each frame.
TEST_F(ReceiveInterop, JpegFromFfmpegRtp) {
    ASSERT_TRUE(make("src.mjpeg", "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 5 -pix_fmt yuvj420p -c:v mjpeg "
                                  "-huffman default -q:v 4 -f mjpeg"));
    const std::string want = corvalent_test::decodeFramemd5(path("src.mjpeg"), "-f mjpeg");
    ASSERT_FALSE(want.empty());
    const auto packets = ffmpegRtp("-i '" + path("src.mjpeg") + "' -c copy");
    expectNoLoss(packets);
    ASSERT_GT(packets.size(), 5u);
    const auto frames = depacketise(packets, {RTP_ENC_JPEG, 26, 90000, 1, {}});
    EXPECT_EQ(frames.size(), 5u);
    EXPECT_TRUE(sameDecode(decoded(frames, "-f mjpeg"), want));
}

// ffmpeg puts several AUs into one packet: each comes out as a frame of its
// own, 1024 samples after the one before it. AUs longer than a packet come
// in fragments and make one frame each.
TEST_F(ReceiveInterop, AacFromFfmpegRtp) {
    struct Case {
        const char* name;
        int rate;
        int channels;
        std::string source;
        bool fragments;
    } cases[] = {
        {"44.1 kHz stereo", 44100, 2, "sine=frequency=440:sample_rate=44100:duration=2", false},
        {"48 kHz stereo", 48000, 2, "sine=frequency=440:sample_rate=48000:duration=2", false},
        {"22.05 kHz stereo", 22050, 2, "sine=frequency=440:sample_rate=22050:duration=2", false},
        {"5.1 noise at 1 Mbit/s", 48000, 6,
         "anoisesrc=sample_rate=48000:amplitude=1:duration=0.5 -af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' "
         "-b:a 1000k",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make("src.m4a", "-f lavfi -i " + c.source + " -ac " + std::to_string(c.channels) + " -c:a aac"));
        ASSERT_TRUE(make("src.aac", "-i '" + path("src.m4a") + "' -c copy -f adts"));
        const std::string want = corvalent_test::decodeFramemd5(path("src.aac"), "-f aac");
        ASSERT_FALSE(want.empty());
        const auto packets = ffmpegRtp("-i '" + path("src.m4a") + "' -c copy");
        expectNoLoss(packets);
        ASSERT_GT(packets.size(), 10u);
        // The AUs sent, counted from the AU-headers lengths of the packets
        // that end an AU (the marker; fragments before the last go without
        // it). ffmpeg leaves the last few AUs of the stream unsent.
        size_t sent = 0, unmarked = 0;
        for (const Bytes& p : packets) {
            const corvalent_test::RtpWire w = corvalent_test::readRtpWire(p);
            ASSERT_TRUE(w.ok) << w.error;
            ASSERT_GE(w.payload.size(), 2u);
            if (w.marker)
                sent += static_cast<size_t>(w.payload[0] << 8 | w.payload[1]) / 16;
            else
                ++unmarked;
        }
        if (c.fragments)
            ASSERT_GT(unmarked, 0u) << "AUs in fragments";
        else
            ASSERT_GT(sent, packets.size()) << "several AUs per packet";
        const auto frames =
            depacketise(packets, {RTP_ENC_AAC, 97, static_cast<uint32_t>(c.rate), static_cast<uint32_t>(c.channels), {}});
        EXPECT_EQ(frames.size(), sent);
        auto source = corvalent_test::lines(want);
        ASSERT_GE(source.size(), sent);
        source.resize(sent);
        std::string head;
        for (const std::string& l : source) head += l + "\n";
        EXPECT_TRUE(sameDecode(decoded(frames, "-f aac"), head));
        for (size_t k = 0; k < frames.size(); ++k)
            ASSERT_EQ(frames[k].pts, static_cast<int64_t>(k) * 1024 * 1000 / c.rate) << "au " << k;
    }
}

} // namespace
