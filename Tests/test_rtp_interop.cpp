// Interoperation of the RTP packer with programs we did not write. Streams are
// made by ffmpeg encoders at test time, cut into frames by ffprobe, packed by
// CFrame2Rtp and written as an RFC 4571 stream file; then
//  - GStreamer (rtpstreamdepay and the codec's depayloader) takes them back to
//    an elementary stream, which ffmpeg decodes: every frame's framemd5 must
//    equal that of ffmpeg's decode of the source;
//  - text2pcap and tshark dissect the same packets: no malformed packet or
//    expert error, continuous sequence numbers, the marker on each frame's last
//    packet and the timestamps of the frames' pts.
// A test whose tools are missing is skipped; CI installs them. The work files
// stay in the build tree when a test fails or CORVALENT_KEEP_INTEROP is set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalent/Util/Defs.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

using corvalent_test::haveFfmpeg;
using corvalent_test::haveGstreamer;
using corvalent_test::haveTshark;
using corvalent_test::run;

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Frames of an elementary stream as ffprobe's parser cuts them.
struct Frame {
    Bytes data;
    bool key = false;
};

std::vector<Frame> probeFrames(const std::string& path, const std::string& inputArgs = "") {
    std::vector<Frame> frames;
    const Bytes all = readFile(path);
    std::istringstream in(run("ffprobe -v error " + inputArgs + " -show_entries packet=pos,size,flags -of compact=p=0 '" +
                              path + "' 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("size=") == std::string::npos) continue;  // side-data lines
        std::map<std::string, std::string> kv;
        std::istringstream fields(line);
        std::string f;
        while (std::getline(fields, f, '|')) {
            const size_t eq = f.find('=');
            if (eq != std::string::npos) kv[f.substr(0, eq)] = f.substr(eq + 1);
        }
        const size_t pos = std::strtoull(kv["pos"].c_str(), nullptr, 10);
        const size_t size = std::strtoull(kv["size"].c_str(), nullptr, 10);
        if (size == 0 || pos + size > all.size()) return {};
        Frame fr;
        fr.data.assign(all.begin() + static_cast<long>(pos), all.begin() + static_cast<long>(pos + size));
        fr.key = kv["flags"].find('K') != std::string::npos;
        frames.push_back(fr);
    }
    return frames;
}

// Encodes a lavfi source; empty on failure.
std::string encode(const std::string& dir, const std::string& name, const std::string& input, const std::string& args) {
    const std::string out = dir + "/" + name;
    int rc = 0;
    run("ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i '" + input + "' " + args + " '" + out + "' 2>&1", &rc);
    return rc == 0 ? out : std::string();
}

// The md5 column of ffmpeg's framemd5 of a decode.
std::vector<std::string> frameMd5(const std::string& inputArgs) {
    std::vector<std::string> sums;
    std::istringstream in(run("ffmpeg -hide_banner -nostdin -v error " + inputArgs + " -f framemd5 - 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos) sums.push_back(line.substr(comma + 1));
    }
    return sums;
}

struct PackSetup {
    unsigned int encType;
    uint8_t pt;
    uint32_t hz;
    int maxPacket = 0;       // SetMaxRtpPackLen, 0 = default
    uint64_t ptsStepMs;      // pts of frame i = 1000 + i * step (any first pts works)
    uint32_t tsStep;         // expected RTP timestamp step per frame
    unsigned int keyType;    // frame type of key frames
    unsigned int otherType;  // of the others
    uint32_t extFlags = 0;
};

constexpr uint32_t kInitTs = 0xFFFFF000u;  // wraps within the stream
constexpr uint16_t kInitSeq = 65500;       // so does the sequence
constexpr uint32_t kSsrc = 0x5EED1234;

const Bytes kOnvifExt{0xAB, 0xAC, 0x00, 0x03, 0xE9, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00};
const Bytes kKeyExt{0xBE, 0xDE, 0x00, 0x01, 0xE0, 0x05, 0x00, 0x00};

struct Packed {
    std::vector<Bytes> packets;
    std::vector<int> frameOf;  // frame index of each packet
    std::vector<bool> headPacket;  // an empty key-frame head packet
};

Packed pack(const std::vector<Frame>& frames, const PackSetup& s) {
    Packed out;
    CFrame2Rtp p;
    p.SetRtpParams(kSsrc, s.pt, kInitSeq, kInitTs, s.hz, 0, 0);
    if (s.maxPacket) {
        EXPECT_EQ(p.SetMaxRtpPackLen(s.maxPacket), 0);
    }
    if (s.extFlags & RTP_EXT_KEYFRAME) p.SetExtHeader(RTP_EXT_KEYFRAME, kKeyExt.data(), 8);
    if (s.extFlags & RTP_EXT_ONVIF) p.SetExtHeader(s.extFlags, kOnvifExt.data(), 16);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        const unsigned int type = f.key ? s.keyType : s.otherType;
        EXPECT_EQ(p.PutFrame(f.data.data(), static_cast<unsigned int>(f.data.size()), s.encType, 1000 + i * s.ptsStepMs,
                             type),
                  0)
            << "frame " << i;
        bool first = true;
        for (;;) {
            const unsigned int len = p.GetCurPackLen();
            if (!len) break;
            Bytes b(len);
            EXPECT_EQ(p.GetPack(b.data(), len), static_cast<int>(len));
            // Headers, elements and payload headers all fit in the packet limit.
            EXPECT_LE(b.size(), static_cast<size_t>(s.maxPacket ? s.maxPacket : kRtpDefaultPacketLen)) << "frame " << i;
            out.packets.push_back(b);
            out.frameOf.push_back(static_cast<int>(i));
            out.headPacket.push_back(first && (s.extFlags & RTP_EXT_KEYFRAME) && isKeyFrameType(type));
            first = false;
            if (p.MoveToNextPack() != 0) break;
        }
    }
    return out;
}

// RFC 4571: each packet behind its 16-bit big-endian length.
void writeRfc4571(const std::string& path, const Packed& pk) {
    Bytes b;
    for (const Bytes& p : pk.packets) {
        b.push_back(static_cast<uint8_t>(p.size() >> 8));
        b.push_back(static_cast<uint8_t>(p.size()));
        b.insert(b.end(), p.begin(), p.end());
    }
    writeFile(path, b);
}

// Hex dump in the form text2pcap reads: offsets, 16 bytes a line, one block per packet.
void writeHexDump(const std::string& path, const Packed& pk) {
    std::ofstream f(path);
    char buf[32];
    for (const Bytes& p : pk.packets) {
        for (size_t i = 0; i < p.size(); ++i) {
            if (i % 16 == 0) {
                std::snprintf(buf, sizeof buf, "%s%06zx", i ? "\n" : "", i);
                f << buf;
            }
            std::snprintf(buf, sizeof buf, " %02x", p[i]);
            f << buf;
        }
        f << "\n\n";
    }
}

void gstDepayloads(const std::string& dir, const Packed& pk, const std::string& caps, const std::string& chain,
                   const std::string& out) {
    const std::string in = dir + "/stream.rtp";
    writeRfc4571(in, pk);
    int rc = 0;
    const std::string log = run("gst-launch-1.0 -q filesrc location='" + in + "' ! '" + caps +
                                    "' ! rtpstreamdepay ! " + chain + " ! filesink location='" + out + "' 2>&1",
                                &rc);
    EXPECT_EQ(rc, 0) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

void tsharkChecks(const std::string& dir, const Packed& pk, const std::string& decodeAs, const PackSetup& s) {
    const std::string hex = dir + "/stream.txt", pcap = dir + "/stream.pcap";
    writeHexDump(hex, pk);
    int rc = 0;
    std::string log = run("text2pcap -q -u 40000,5004 '" + hex + "' '" + pcap + "' 2>&1", &rc);
    ASSERT_EQ(rc, 0) << log;
    const std::string base = "tshark -n -r '" + pcap + "' -d udp.port==5004,rtp " + decodeAs;

    const std::string full = run(base + " -V 2>&1", &rc);
    ASSERT_EQ(rc, 0) << full.substr(0, 2000);
    EXPECT_EQ(full.find("Malformed"), std::string::npos) << full.substr(0, 4000);
    // Any expert note of warning or error level, except "not decoded yet".
    std::istringstream notes(full);
    std::string note;
    while (std::getline(notes, note)) {
        if (note.find("Expert Info (Error") != std::string::npos ||
            (note.find("Expert Info (Warning") != std::string::npos &&
             note.find("Expert Info (Warning/Undecoded)") == std::string::npos))
            ADD_FAILURE() << note;
    }

    std::istringstream in(run(base + " -T fields -E separator=, -e rtp.seq -e rtp.marker -e rtp.timestamp -e rtp.ssrc"
                                     " -e rtp.version 2>/dev/null"));
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
        ASSERT_LT(i, pk.packets.size());
        unsigned seq = 0, marker = 0, version = 0;
        unsigned long long ts = 0, ssrc = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%u,%u,%llu,%lli,%u", &seq, &marker, &ts, &ssrc, &version), 5) << line;
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(version, 2u);
        EXPECT_EQ(ssrc, kSsrc);
        EXPECT_EQ(seq, static_cast<uint16_t>(kInitSeq + i)) << "continuous sequence numbers";
        const bool lastOfFrame = i + 1 == pk.packets.size() || pk.frameOf[i + 1] != pk.frameOf[i];
        EXPECT_EQ(marker != 0, lastOfFrame) << "marker on frame ends only";
        EXPECT_EQ(static_cast<uint32_t>(ts), static_cast<uint32_t>(kInitTs + pk.frameOf[i] * s.tsStep));
        ++i;
    }
    EXPECT_EQ(i, pk.packets.size());
}

class RtpInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        dir = corvalent_test::testWorkDir("rtp_interop");  // kept when the test fails
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure() && !std::getenv("CORVALENT_KEEP_INTEROP")) run("rm -rf '" + dir + "'");
    }
    void requireGst(const std::vector<std::string>& e) {
        if (!haveGstreamer(e)) GTEST_SKIP() << "GStreamer elements missing";
    }
    // Depayload with GStreamer and compare the decodes; then the tshark checks.
    void roundTrip(const std::vector<Frame>& frames, const PackSetup& s, const std::string& caps,
                   const std::string& chain, const std::string& outDecodeArgs, const std::string& srcDecodeArgs,
                   const std::string& decodeAs) {
        ASSERT_GT(frames.size(), 3u);
        Packed pk = pack(frames, s);
        ASSERT_FALSE(pk.packets.empty());
        ASSERT_GT(pk.packets.size(), frames.size()) << "some frames span packets";
        const std::string out = dir + "/depay.out";
        gstDepayloads(dir, pk, caps, chain, out);
        const auto want = frameMd5(srcDecodeArgs);
        const auto got = frameMd5(outDecodeArgs + " -i '" + out + "'");
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want) << "decoded frames differ";
        if (!haveTshark()) {
            std::printf("tshark/text2pcap missing: dissection checks skipped\n");
            return;
        }
        tsharkChecks(dir, pk, decodeAs, s);
    }
    std::string dir;
};

} // namespace

TEST_F(RtpInterop, H264) {
    requireGst({"rtpstreamdepay", "rtph264depay", "h264parse"});
    const std::string src = encode(dir, "src.h264", "testsrc2=size=352x288:rate=25",
                                   "-frames:v 40 -c:v libx264 -bf 0 -g 12 -x264-params slices=3 -f h264");
    ASSERT_FALSE(src.empty());
    auto frames = probeFrames(src);
    PackSetup s{RTP_ENC_H264, 96, 90000, 0, 40, 3600, 'I', 'P'};
    roundTrip(frames, s, "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96",
              "rtph264depay ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au", "-f h264",
              "-i '" + src + "'", "-d rtp.pt==96,h264");
}

TEST_F(RtpInterop, H264WithExtensionsAndSmallPackets) {
    requireGst({"rtpstreamdepay", "rtph264depay", "h264parse"});
    const std::string src =
        encode(dir, "src.h264", "testsrc2=size=320x240:rate=25", "-frames:v 30 -c:v libx264 -bf 0 -g 10 -f h264");
    ASSERT_FALSE(src.empty());
    auto frames = probeFrames(src);
    PackSetup s{RTP_ENC_H264, 96, 90000, 600, 40, 3600, 'I', 'P', RTP_EXT_ONVIF | RTP_EXT_KEYFRAME};
    roundTrip(frames, s, "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96",
              "rtph264depay ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au", "-f h264",
              "-i '" + src + "'", "");
}

TEST_F(RtpInterop, H265) {
    requireGst({"rtpstreamdepay", "rtph265depay", "h265parse"});
    const std::string src = encode(dir, "src.h265", "testsrc2=size=352x288:rate=25",
                                   "-frames:v 30 -c:v libx265 -x265-params log-level=error:bframes=0:keyint=10 -f hevc");
    ASSERT_FALSE(src.empty());
    auto frames = probeFrames(src);
    PackSetup s{RTP_ENC_H265, 97, 90000, 0, 40, 3600, 'I', 'P'};
    roundTrip(frames, s, "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H265,payload=97",
              "rtph265depay ! h265parse ! video/x-h265,stream-format=byte-stream,alignment=au", "-f hevc",
              "-i '" + src + "'", "-d rtp.pt==97,h265");
}

TEST_F(RtpInterop, Jpeg) {
    requireGst({"rtpstreamdepay", "rtpjpegdepay"});
    // ffmpeg's 4:2:2 JPEG samples Y 2x2 and chroma 1x2, a layout RFC 2435 has no
    // type for; the packer refuses it (see the cutter tests).
    for (const char* pixfmt : {"yuvj420p"}) {
        SCOPED_TRACE(pixfmt);
        const std::string pattern = dir + "/" + pixfmt + "-%03d.jpg";
        // RFC 2435 receivers rebuild the standard Huffman tables.
        const std::string made = encode(dir, std::string(pixfmt) + "-%03d.jpg", "testsrc2=size=800x608:rate=25",
                                        std::string("-frames:v 8 -c:v mjpeg -huffman default -q:v 3 -pix_fmt ") +
                                            pixfmt + " -f image2");
        ASSERT_FALSE(made.empty());
        std::vector<Frame> frames;
        for (int i = 1; i <= 8; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "/%s-%03d.jpg", pixfmt, i);
            frames.push_back(Frame{readFile(dir + name), true});
            ASSERT_FALSE(frames.back().data.empty());
        }
        PackSetup s{RTP_ENC_JPEG, 26, 90000, 0, 40, 3600, 'J', 'J'};
        roundTrip(frames, s, "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=JPEG,payload=26",
                  "rtpjpegdepay", "-f mjpeg", "-f image2 -i '" + pattern + "'", "");
    }
    const std::string y422 = encode(dir, "y422.jpg", "testsrc2=size=640x480", "-frames:v 1 -c:v mjpeg -pix_fmt yuvj422p");
    ASSERT_FALSE(y422.empty());
    const Bytes j = readFile(y422);
    CFrame2Rtp p;
    EXPECT_EQ(p.PutFrame(j.data(), static_cast<unsigned int>(j.size()), RTP_ENC_JPEG, 0, 'J'), -1)
        << "no RFC 2435 type describes ffmpeg's 4:2:2 layout";
}

// Small packets with the replay element on every one: the tables, the restart
// and main headers and the element all come out of the same 520 bytes, and a
// standard depayloader still rebuilds every picture.
TEST_F(RtpInterop, JpegSmallPacketsWithElements) {
    requireGst({"rtpstreamdepay", "rtpjpegdepay"});
    const std::string pattern = dir + "/small-%03d.jpg";
    const std::string made = encode(dir, "small-%03d.jpg", "testsrc2=size=800x608:rate=25",
                                    "-frames:v 6 -c:v mjpeg -huffman default -q:v 3 -pix_fmt yuvj420p -f image2");
    ASSERT_FALSE(made.empty());
    std::vector<Frame> frames;
    for (int i = 1; i <= 6; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/small-%03d.jpg", i);
        frames.push_back(Frame{readFile(dir + name), true});
        ASSERT_FALSE(frames.back().data.empty());
    }
    PackSetup s{RTP_ENC_JPEG, 26, 90000, 520, 40, 3600, 'J', 'J', RTP_EXT_ONVIF};
    roundTrip(frames, s, "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=JPEG,payload=26",
              "rtpjpegdepay", "-f mjpeg", "-f image2 -i '" + pattern + "'", "");
}

TEST_F(RtpInterop, Aac) {
    requireGst({"rtpstreamdepay", "rtpmp4gdepay", "aacparse"});
    // 16 kHz: 1024 samples are 64 ms, so frame pts and timestamps are exact.
    const std::string src =
        encode(dir, "src.aac", "sine=frequency=440:sample_rate=16000", "-t 2 -c:a aac -ac 1 -b:a 256k -f adts");
    ASSERT_FALSE(src.empty());
    auto frames = probeFrames(src);
    ASSERT_FALSE(frames.empty());
    // AudioSpecificConfig from the first ADTS header: object type, rate index, channels.
    const Bytes& h = frames[0].data;
    const unsigned object = ((h[2] >> 6) & 3) + 1, rate = (h[2] >> 2) & 0xF, ch = ((h[2] & 1) << 2) | (h[3] >> 6);
    char config[8];
    std::snprintf(config, sizeof config, "%02x%02x", (object << 3) | (rate >> 1), ((rate & 1) << 7) | (ch << 3));
    PackSetup s{RTP_ENC_AAC, 97, 16000, 500, 64, 1024, 'A', 'A'};
    roundTrip(frames, s,
              std::string("application/x-rtp-stream,media=audio,clock-rate=16000,encoding-name=MPEG4-GENERIC,"
                          "payload=97,mode=AAC-hbr,sizelength=13,indexlength=3,indexdeltalength=3,streamtype=5,"
                          "config=(string)") +
                  config,
              "rtpmp4gdepay ! aacparse ! audio/mpeg,stream-format=adts", "-f aac", "-i '" + src + "'", "");
}

TEST_F(RtpInterop, MpegAudio) {
    requireGst({"rtpstreamdepay", "rtpmpadepay", "mpegaudioparse"});
    struct Case {
        const char* name;
        const char* args;
    } cases[] = {{"src.mp2", "-t 2 -c:a mp2 -b:a 384k -f mp2"}, {"src.mp3", "-t 2 -c:a libmp3lame -b:a 320k -write_xing 0 -id3v2_version 0 -f mp3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 48 kHz: 1152 samples are 24 ms, 2160 ticks of the 90 kHz clock.
        const std::string src = encode(dir, c.name, "sine=frequency=440:sample_rate=48000", c.args);
        ASSERT_FALSE(src.empty());
        auto frames = probeFrames(src);
        // Packets of 500 bytes: frames are cut into fragments.
        PackSetup s{RTP_ENC_MPA, 14, 90000, 500, 24, 2160, 'A', 'A'};
        roundTrip(frames, s, "application/x-rtp-stream,media=audio,clock-rate=90000,encoding-name=MPA,payload=14",
                  "rtpmpadepay ! mpegaudioparse", "-f mp3", "-i '" + src + "'", "");
    }
}

TEST_F(RtpInterop, L16) {
    requireGst({"rtpstreamdepay", "rtpL16depay"});
    // 44.1 kHz mono in 10 ms frames: 441 samples, the timestamp steps by 441.
    const std::string src =
        encode(dir, "src.pcm", "sine=frequency=440:sample_rate=44100", "-t 1 -c:a pcm_s16be -ac 1 -f s16be");
    ASSERT_FALSE(src.empty());
    const Bytes pcm = readFile(src);
    std::vector<Frame> frames;
    for (size_t off = 0; off + 882 <= pcm.size(); off += 882) {
        Frame f;
        // The packer takes host-order samples.
        for (size_t i = off; i < off + 882; i += 2) {
            const uint16_t v = static_cast<uint16_t>((pcm[i] << 8) | pcm[i + 1]);
            f.data.push_back(static_cast<uint8_t>(v & 0xFF));
            f.data.push_back(static_cast<uint8_t>(v >> 8));
        }
        frames.push_back(f);
    }
    PackSetup s{RTP_ENC_L16, 11, 44100, 600, 10, 441, 'A', 'A'};
    const std::string fmt = "-f s16be -ar 44100 -ac 1";
    Packed pk = pack(frames, s);
    const std::string out = dir + "/depay.out";
    gstDepayloads(dir, pk, "application/x-rtp-stream,media=audio,clock-rate=44100,encoding-name=L16,payload=11,channels=1",
                  "rtpL16depay", out);
    const Bytes got = readFile(out);
    EXPECT_EQ(got, Bytes(pcm.begin(), pcm.begin() + static_cast<long>(frames.size() * 882)));
    EXPECT_EQ(frameMd5(fmt + " -i '" + out + "'").size(), frameMd5(fmt + " -i '" + src + "'").size());
    if (haveTshark()) tsharkChecks(dir, pk, "", s);
}

TEST_F(RtpInterop, Mpeg2Video) {
    requireGst({"rtpstreamdepay", "rtpmpvdepay", "mpegvideoparse"});
    const std::string src = encode(dir, "src.m2v", "testsrc2=size=352x288:rate=25",
                                   "-frames:v 30 -c:v mpeg2video -b:v 4M -g 12 -bf 2 -f mpeg2video");
    ASSERT_FALSE(src.empty());
    auto frames = probeFrames(src);
    // Frames in coded order; the timestamps here follow that order.
    PackSetup s{RTP_ENC_MPV, 32, 90000, 0, 40, 3600, 'I', 'P'};
    roundTrip(frames, s, "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=MPV,payload=32",
              "rtpmpvdepay ! mpegvideoparse", "-f mpegvideo", "-i '" + src + "'", "");
}
