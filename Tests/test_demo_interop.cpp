// The demo program corvalent-convert against tools we did not write: its TS
// and PS output read by ffprobe (both streams, the source's frame counts and
// durations, the source's decoded pictures), its RTP files depayloaded by
// GStreamer with the payload types and clock rates of its SDP and decoded to
// the source's pictures and samples. Clips come with the program (the bundled
// sample) or are made here by ffmpeg. Skipped when the tools are missing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "support/RtpWire.h"
#include "support/Tools.h"

using Bytes = std::vector<uint8_t>;

namespace {

using corvalent_test::haveGstElement;
using corvalent_test::haveTool;
using corvalent_test::makeTempDir;
// Exit codes, not wait statuses: the demo's are compared as they stand.
using corvalent_test::runExit;

// A file that cannot be opened gives an empty result and no error, so a caller that needs contents
// has to check for that.
Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// An empty file counts as missing, so an output that was opened but never written does not pass.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Empty lines are dropped and a carriage return at the end is removed, so both SDP text and tool
// output can be read. Every returned line has at least one character, which lets frameHashes look
// at l[0] without a check.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) v.push_back(l);
    }
    return v;
}

// Keeps only the last field of each framemd5 line, the picture's hash. Stream index, timestamps
// and size are left out, so two files compare by their pictures even when their timing differs.
// For "0, 5, 5, 1, 152064, abc" the entry is " abc"; the leading space is the same on both sides.
std::vector<std::string> frameHashes(const std::string& framemd5) {
    std::vector<std::string> v;
    for (const std::string& l : lines(framemd5)) {
        if (l[0] == '#') continue;
        const size_t comma = l.rfind(',');
        if (comma != std::string::npos) v.push_back(l.substr(comma + 1));
    }
    return v;
}

// The demo is built next to the test programs (build/bin).
std::string demoPath() {
    char self[4096];
    // readlink writes no end mark, so the string is built from the returned length. The directory
    // of the running test program is then everything before the last slash.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.erase(dir.rfind('/'));
        return dir + "/corvalent-convert";
    }
    const char* bin = std::getenv("CORVALENT_BINARY_DIR");
    return std::string(bin ? bin : "build") + "/bin/corvalent-convert";
}

// The starting values mean that ffprobe gave no figure: -1 for frames and duration, 0 for the
// sample rate.
struct StreamFacts {
    long frames = -1;
    double duration = -1;
    int sampleRate = 0;
};

// ffprobe's view of a file: codec type -> frame count and duration.
std::map<std::string, StreamFacts> probe(const std::string& file) {
    int rc = 0;
    // With -count_frames the frames are really read and counted instead of taken from a header.
    // The compact form prints one line per stream, such as
    // codec_type=video|duration=3.000000|nb_read_frames=75, which is split below at the bars and
    // then at the first equals sign.
    const std::string out = runExit("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames,duration,sample_rate "
                                    "-of compact=p=0:nk=0 '" + file + "' 2>&1",
                                    &rc);
    std::map<std::string, StreamFacts> facts;
    // A fatal assertion needs a function returning void, so a failed ffprobe is recorded here and
    // the function goes on with whatever it can read.
    EXPECT_EQ(rc, 0) << out;
    for (const std::string& l : lines(out)) {
        std::map<std::string, std::string> kv;
        std::istringstream in(l);
        std::string field;
        while (std::getline(in, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos) kv[field.substr(0, eq)] = field.substr(eq + 1);
        }
        // Error output is mixed into the same text, so a line that does not describe a stream is
        // passed over.
        if (!kv.count("codec_type")) continue;
        StreamFacts f;
        // ffprobe prints N/A for a figure it does not have, and std::stol would throw on that.
        if (kv["nb_read_frames"] != "N/A" && !kv["nb_read_frames"].empty()) f.frames = std::stol(kv["nb_read_frames"]);
        if (kv["duration"] != "N/A" && !kv["duration"].empty()) f.duration = std::stod(kv["duration"]);
        if (kv.count("sample_rate") && kv["sample_rate"] != "N/A" && !kv["sample_rate"].empty())
            f.sampleRate = std::stoi(kv["sample_rate"]);
        // Keyed by type, so a second stream of the same type would replace the first.
        facts[kv["codec_type"]] = f;
    }
    return facts;
}

// Payload type and clock rate of a media section of an SDP file.
struct SdpMedia {
    int pt = -1;
    int clock = 0;
    std::string name;
};
std::map<std::string, SdpMedia> readSdp(const std::string& path) {
    std::map<std::string, SdpMedia> media;
    std::string current;
    const Bytes b = readFile(path);
    for (const std::string& l : lines(std::string(b.begin(), b.end()))) {
        // For "m=video 0 RTP/AVP 96" the first space is at 7, so the name is the 5 characters from
        // 2, "video", and the payload type is what follows the last space, 96. Later rtpmap lines
        // belong to this section until the next m= line.
        if (l.rfind("m=", 0) == 0) {
            current = l.substr(2, l.find(' ') - 2);
            media[current].pt = std::stoi(l.substr(l.rfind(' ') + 1));
        } else if (l.rfind("a=rtpmap:", 0) == 0 && !current.empty()) {
            // The payload type starts after the 9 characters of a=rtpmap:, and an entry for
            // another type is passed over. In "MPEG4-GENERIC/44100/2" the name ends at the first
            // slash, and std::stoi stops at the second, so the clock is 44100 and the channel
            // count is ignored.
            const size_t sp = l.find(' ');
            if (std::stoi(l.substr(9, sp - 9)) != media[current].pt) continue;
            const std::string enc = l.substr(sp + 1);
            const size_t slash = enc.find('/');
            media[current].name = enc.substr(0, slash);
            media[current].clock = std::stoi(enc.substr(slash + 1));
        }
    }
    return media;
}

// RTP payloads of an RFC 4571 file, in order (RFC 3550 headers removed).
Bytes rtpPayloads(const Bytes& file, int wantPt) {
    Bytes out;
    size_t off = 0;
    while (off + 2 <= file.size()) {
        // Each packet follows a two-byte length, high byte first, that does not count itself: 0x04
        // 0xB0 is 1200, and the next packet begins 1202 bytes further on.
        const size_t len = (size_t(file[off]) << 8) | file[off + 1];
        EXPECT_LE(off + 2 + len, file.size());
        // The expectation above only records the failure, so this break is what keeps the read
        // inside the file when the last packet is cut short.
        if (off + 2 + len > file.size()) break;
        const corvalent_test::RtpWire w = corvalent_test::readRtpWire(&file[off + 2], len);
        EXPECT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.pt, wantPt);
        out.insert(out.end(), w.payload.begin(), w.payload.end());
        off += 2 + len;
    }
    // Holds only if the last packet ends exactly at the end of the file, so a single stray byte is
    // noticed too.
    EXPECT_EQ(off, file.size());
    return out;
}

class DemoInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // Missing tools skip the test, but a missing demo program fails it in the next line, since
        // that one comes from this build. A skip here leaves m_dir empty, and TearDown, which
        // still runs, then has nothing to remove.
        if (!haveTool("ffmpeg") || !haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        ASSERT_EQ(access(demoPath().c_str(), X_OK), 0) << demoPath() << " not built";
        m_dir = makeTempDir("corvalent_demo_");
        ASSERT_FALSE(m_dir.empty()) << "mkdtemp";
    }
    void TearDown() override {
        // Setting CORVALENT_KEEP_INTEROP leaves the directory in place so that the files of a
        // failed run can be looked at.
        if (!m_dir.empty() && !getenv("CORVALENT_KEEP_INTEROP")) runExit("rm -rf '" + m_dir + "'");
    }
    std::string path(const std::string& n) const { return m_dir + "/" + n; }

    // The arguments go to a shell as one string, so a path with a space would need its own quotes.
    // Error output is joined to the normal output, which lets callers search both for a message.
    int demo(const std::string& args, std::string* out = nullptr) {
        int rc = 0;
        const std::string o = runExit(demoPath() + " " + args + " 2>&1", &rc);
        if (out) *out = o;
        return rc;
    }

    // Frame counts and durations of a muxed file against the sources (what their
    // frames last: pictures at fps, AAC frames of 1024 samples); decoded pictures too.
    void checkMuxed(const std::string& file, const std::string& video, const std::string& audio, double fps) {
        const auto got = probe(file);
        const auto v = probe(video);
        ASSERT_TRUE(got.count("video")) << file;
        EXPECT_EQ(got.at("video").frames, v.at("video").frames) << file;
        // The expected length comes from the frame count, not from the bare video file, which
        // carries no timestamps of its own. 75 pictures at 25 fps must last 3.0 s, within 2 ms.
        EXPECT_NEAR(got.at("video").duration, static_cast<double>(v.at("video").frames) / fps, 0.002) << file;
        if (!audio.empty()) {
            const auto a = probe(audio);
            ASSERT_TRUE(got.count("audio")) << file;
            ASSERT_GT(a.at("audio").sampleRate, 0);
            EXPECT_EQ(got.at("audio").frames, a.at("audio").frames) << file;
            // 130 AAC frames at 44100 Hz are 133120 samples, about 3.0186 s. Audio and video
            // lengths therefore differ a little even for clips cut at the same time, and each is
            // checked against its own source.
            EXPECT_NEAR(got.at("audio").duration,
                        static_cast<double>(a.at("audio").frames) * 1024.0 / a.at("audio").sampleRate, 0.002)
                << file;
        }
        // The passthrough mode stops ffmpeg from repeating or dropping pictures to fit the
        // timestamps, so there is one hash for each decoded picture and a lost or doubled frame
        // changes the list.
        EXPECT_EQ(frameHashes(runExit("ffmpeg -v error -i '" + file + "' -map 0:v:0 -fps_mode passthrough -f framemd5 -")),
                  frameHashes(runExit("ffmpeg -v error -i '" + video + "' -fps_mode passthrough -f framemd5 -")))
            << file;
    }

    void checkRtpVideo(const std::string& base, const std::string& video, bool h265) {
        // A skip or a fatal failure inside this helper leaves only the helper. The calling test
        // goes on with its next line, so the audio can still be checked after the video was
        // skipped.
        if (!haveTool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
        const char* depay = h265 ? "rtph265depay" : "rtph264depay";
        const char* parse = h265 ? "h265parse" : "h264parse";
        const char* dec = h265 ? "avdec_h265" : "avdec_h264";
        for (const char* e : {"rtpstreamdepay", depay, parse, dec})
            if (!haveGstElement(e)) GTEST_SKIP() << e << " missing";
        const SdpMedia m = readSdp(base + ".sdp")["video"];
        ASSERT_EQ(m.name, h265 ? "H265" : "H264");
        int rc = 0;
        const std::string yuv = base + ".yuv";
        // The file holds only lengths and packets, so codec, clock rate and payload type must be
        // told to the pipeline. They are taken from the demo's SDP, which puts the SDP itself to
        // the test along with the packets.
        const std::string log = runExit("gst-launch-1.0 -q filesrc location='" + base + ".video.rtp' ! "
                                        "'application/x-rtp-stream,media=video,clock-rate=" + std::to_string(m.clock) +
                                        ",encoding-name=" + m.name + ",payload=" + std::to_string(m.pt) +
                                        "' ! rtpstreamdepay ! " + depay + " ! " + parse + " ! " + dec +
                                        " ! videoconvert ! video/x-raw,format=I420 ! filesink location='" + yuv + "' 2>&1",
                                        &rc);
        ASSERT_EQ(rc, 0) << log;
        // Raw I420 data has no header, so ffmpeg must be told the picture size to split it into
        // frames. It is read from the source clip, for example 352x288, and cut at the line end
        // before it goes into the command.
        const std::string size = runExit("ffprobe -v error -show_entries stream=width,height -of csv=s=x:p=0 '" + video + "'");
        const std::string wxh = size.substr(0, size.find('\n'));
        EXPECT_EQ(frameHashes(runExit("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s " + wxh + " -i '" + yuv +
                                      "' -f framemd5 -")),
                  frameHashes(runExit("ffmpeg -v error -i '" + video + "' -pix_fmt yuv420p -fps_mode passthrough -f framemd5 -")));
    }

    void checkRtpAudio(const std::string& base, const std::string& audio) {
        if (!haveTool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
        for (const char* e : {"rtpstreamdepay", "rtpmp4gdepay", "aacparse", "avdec_aac"})
            if (!haveGstElement(e)) GTEST_SKIP() << e << " missing";
        const Bytes sdpText = readFile(base + ".sdp");
        const std::string sdp(sdpText.begin(), sdpText.end());
        const SdpMedia m = readSdp(base + ".sdp")["audio"];
        ASSERT_EQ(m.name, "MPEG4-GENERIC");
        const size_t c = sdp.find("config=");
        ASSERT_NE(c, std::string::npos);
        // The value starts 7 characters after the c of config= and runs to the next semicolon, so
        // "config=1210;" gives 1210. The decoder needs it because the payloads carry no ADTS
        // headers.
        const std::string config = sdp.substr(c + 7, sdp.find(';', c) - c - 7);
        int rc = 0;
        // The three lengths describe the AAC-hbr header of each access unit: 13 bits of size and 3
        // bits of index make 16 bits. With other values the depayloader would cut the frames in
        // the wrong places.
        const std::string log = runExit(
            "gst-launch-1.0 -q filesrc location='" + base + ".audio.rtp' ! 'application/x-rtp-stream,media=audio,"
            "clock-rate=" + std::to_string(m.clock) + ",encoding-name=MPEG4-GENERIC,payload=" + std::to_string(m.pt) +
                ",mode=(string)AAC-hbr,config=(string)" + config +
                ",sizelength=(string)13,indexlength=(string)3,indexdeltalength=(string)3,streamtype=(string)5' ! "
                "rtpstreamdepay ! rtpmp4gdepay ! aacparse ! avdec_aac ! audioconvert ! "
                "audio/x-raw,format=F32LE,layout=interleaved ! filesink location='" + base + ".f32' 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << log;
        // avdec_aac wraps the same FFmpeg decoder that makes this reference, so the floating-point
        // samples can be compared byte for byte with no tolerance.
        runExit("ffmpeg -v error -y -i '" + audio + "' -f f32le '" + base + ".ref.f32'");
        const Bytes ref = readFile(base + ".ref.f32");
        // Without this check two empty files would compare equal.
        ASSERT_FALSE(ref.empty());
        EXPECT_EQ(readFile(base + ".f32"), ref) << "decoded samples";
    }

    std::string m_dir;
};

TEST_F(DemoInterop, BundledSampleIntoEveryKind) {
    std::string out;
    // Run without arguments, the demo takes its own sample and picks its own output directory, so
    // both places have to be read from what it prints.
    ASSERT_EQ(demo("", &out), 0) << out;
    const size_t at = out.find("/tmp/corvalent-convert-");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string dir = out.substr(at, out.find_first_of(" \n", at) - at);
    // "the bundled sample (DIR) into every kind"
    const size_t open = out.find("bundled sample (");
    ASSERT_NE(open, std::string::npos) << out;
    // The opening text is 16 characters long, so the directory name starts right after the bracket
    // and ends before the closing one.
    const std::string sample = out.substr(open + 16, out.find(')', open) - open - 16);
    for (const char* f : {"sample.ts", "sample.ps", "sample-rtp.video.rtp", "sample-rtp.audio.rtp", "sample-rtp.sdp",
                          "sample-ps-rtp.video.rtp", "sample-ts-rtp.video.rtp", "sample.jt1078",
                          "sample-private.video.rtp", "sample-private.audio.rtp"})
        EXPECT_TRUE(exists(dir + "/" + f)) << f << "\n" << out;
    // The line break in front and the space behind make each name match a whole first word.
    // Otherwise "rtp" would be found in "ps-rtp" and a missing line would go unnoticed.
    for (const char* kind : {"ts ", "ps ", "rtp ", "ps-rtp ", "ts-rtp ", "jt1078 ", "private "})
        EXPECT_NE(out.find(std::string("\n") + kind), std::string::npos) << kind << out;
    checkMuxed(dir + "/sample.ts", sample + "/sample.h264", sample + "/sample.aac", 25);
    checkMuxed(dir + "/sample.ps", sample + "/sample.h264", sample + "/sample.aac", 25);
    checkRtpVideo(dir + "/sample-rtp", sample + "/sample.h264", false);
    checkRtpAudio(dir + "/sample-rtp", sample + "/sample.aac");
    // The demo made this directory outside m_dir, so TearDown would not remove it.
    runExit("rm -rf '" + dir + "'");
}

struct Clip {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool h265;
    int fps;
    int rate;
    int channels;
};

class DemoGenerated : public DemoInterop, public ::testing::WithParamInterface<Clip> {
protected:
    void SetUp() override {
        DemoInterop::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be looked for here before any clip is made.
        if (IsSkipped() || HasFatalFailure()) return;
        const Clip& c = GetParam();
        const std::string encoders = runExit("ffmpeg -hide_banner -encoders 2>/dev/null");
        // The spaces on both sides ask for the exact encoder name, so libx264rgb does not pass for
        // libx264.
        if (encoders.find(c.h265 ? " libx265 " : " libx264 ") == std::string::npos ||
            encoders.find(" aac ") == std::string::npos)
            GTEST_SKIP() << "ffmpeg without the encoders";
        m_video = path(c.h265 ? "src.h265" : "src.h264");
        m_audio = path("src.aac");
        int rc = 0;
        // Three seconds with a key frame every 30 pictures. B-frames are turned off, so decoding
        // order is display order and the pictures of a bare stream can be timed by counting them
        // at the given rate.
        const std::string v = runExit("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=" + std::to_string(c.fps) +
                                      " -t 3 -pix_fmt yuv420p " +
                                      (c.h265 ? "-c:v libx265 -x265-params bframes=0:keyint=30:log-level=error -f hevc "
                                              : "-c:v libx264 -bf 0 -g 30 -f h264 ") +
                                      m_video + " 2>&1",
                                      &rc);
        ASSERT_EQ(rc, 0) << v;
        const std::string a = runExit("ffmpeg -v error -y -f lavfi -i sine=frequency=330:sample_rate=" +
                                      std::to_string(c.rate) + " -t 3 -ac " + std::to_string(c.channels) +
                                      " -c:a aac -b:a 96k -f adts " + m_audio + " 2>&1",
                                      &rc);
        ASSERT_EQ(rc, 0) << a;
        m_args = "--video " + m_video + " --audio " + m_audio + " --fps " + std::to_string(c.fps) + " --quiet";
    }
    std::string m_video, m_audio, m_args;
};

TEST_P(DemoGenerated, TsAndPsReadByFfprobe) {
    for (const char* kind : {"ts", "ps"}) {
        const std::string out = path(std::string("out.") + kind);
        std::string log;
        ASSERT_EQ(demo(m_args + " --to " + kind + " --out " + out, &log), 0) << log;
        checkMuxed(out, m_video, m_audio, GetParam().fps);
    }
    // ffmpeg reports a jump in the TS continuity counters only at debug level, so the file is read
    // once more with that level and the text searched.
    const std::string dbg = runExit("ffmpeg -v debug -i '" + path("out.ts") + "' -f null - 2>&1");
    EXPECT_EQ(dbg.find("Continuity check failed"), std::string::npos);
}

TEST_P(DemoGenerated, RtpDecodedByGStreamer) {
    std::string log;
    ASSERT_EQ(demo(m_args + " --to rtp --mtu 1200 --out " + path("rtp"), &log), 0) << log;
    const auto sdp = readSdp(path("rtp.sdp"));
    EXPECT_EQ(sdp.at("video").clock, 90000);
    // AAC over RTP runs on the sampling rate, while video uses 90000 whatever the frame rate.
    EXPECT_EQ(sdp.at("audio").clock, GetParam().rate);
    // Every packet within the MTU.
    const Bytes file = readFile(path("rtp.video.rtp"));
    for (size_t off = 0; off + 2 <= file.size();) {
        const size_t len = (size_t(file[off]) << 8) | file[off + 1];
        // The limit applies to the RTP packet with its header; the two length bytes in front
        // belong to the file format and are not counted.
        EXPECT_LE(len, 1200u);
        off += 2 + len;
    }
    checkRtpVideo(path("rtp"), m_video, GetParam().h265);
    checkRtpAudio(path("rtp"), m_audio);
}

TEST_P(DemoGenerated, TsOverRtpDepayloadedByGStreamer) {
    if (!haveTool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
    for (const char* e : {"rtpstreamdepay", "rtpmp2tdepay"})
        if (!haveGstElement(e)) GTEST_SKIP() << e << " missing";
    std::string log;
    ASSERT_EQ(demo(m_args + " --to ts-rtp --out " + path("tsrtp"), &log), 0) << log;
    const SdpMedia m = readSdp(path("tsrtp.sdp"))["video"];
    // 33 is the fixed payload type that RFC 3551 gives to MPEG-2 transport streams, so it does not
    // vary as a dynamic one could.
    EXPECT_EQ(m.pt, 33);
    EXPECT_EQ(m.name, "MP2T");
    int rc = 0;
    log = runExit("gst-launch-1.0 -q filesrc location='" + path("tsrtp.video.rtp") +
                  "' ! 'application/x-rtp-stream,media=video,clock-rate=" + std::to_string(m.clock) +
                  ",encoding-name=MP2T,payload=" + std::to_string(m.pt) + "' ! rtpstreamdepay ! rtpmp2tdepay ! "
                  "filesink location='" + path("depay.ts") + "' 2>&1",
                  &rc);
    ASSERT_EQ(rc, 0) << log;
    // The transport stream carries both tracks, so the one .video.rtp file must yield the audio as
    // well.
    checkMuxed(path("depay.ts"), m_video, m_audio, GetParam().fps);
}

TEST_P(DemoGenerated, PsOverRtpCarriesTheProgramStream) {
    // GStreamer has no MP2P depayloader: the RTP headers come off here (RFC 3550),
    // the program stream inside is ffprobe's.
    std::string log;
    ASSERT_EQ(demo(m_args + " --to ps-rtp --out " + path("psrtp"), &log), 0) << log;
    const SdpMedia m = readSdp(path("psrtp.sdp"))["video"];
    EXPECT_EQ(m.name, "MP2P");
    EXPECT_EQ(m.clock, 90000);
    // rtpPayloads also checks that every packet has the payload type named in the SDP, so a
    // mismatch between the two files fails here.
    writeFile(path("inner.ps"), rtpPayloads(readFile(path("psrtp.video.rtp")), m.pt));
    checkMuxed(path("inner.ps"), m_video, m_audio, GetParam().fps);
}

TEST_P(DemoGenerated, PrivateKindCarriesWholeFrames) {
    std::string log;
    ASSERT_EQ(demo(m_args + " --to private --out " + path("pv"), &log), 0) << log;
    // The payloads, cut at the markers, are private frames whose bodies are the source's ADTS frames.
    const Bytes file = readFile(path("pv.audio.rtp"));
    // Starts with one empty frame to append to. A marker closes the current frame and opens a new
    // one, so after the last packet an empty frame is left over and is removed by the pop_back
    // below.
    std::vector<Bytes> frames(1);
    for (size_t off = 0; off + 2 <= file.size();) {
        const size_t len = (size_t(file[off]) << 8) | file[off + 1];
        ASSERT_LE(off + 2 + len, file.size());
        const uint8_t* p = &file[off + 2];
        // The demo's packets are taken to have the fixed 12-byte header, with no CSRC list and no
        // extension, so the payload begins at byte 12.
        frames.back().insert(frames.back().end(), p + 12, p + len);
        // The marker is the top bit of the second header byte; the seven bits below it are the
        // payload type.
        if (p[1] & 0x80) frames.emplace_back();
        off += 2 + len;
    }
    frames.pop_back();
    Bytes bodies;
    for (Bytes& f : frames) {
        int body = 0;
        // Returns the length of the private header and sets body to the length of what follows.
        // Only that many bytes are copied, so anything behind the body stays out of the
        // comparison.
        const int head = Norvi::Corvalent::CQVFrame::GetHeaderLength(f.data(), static_cast<int>(f.size()), body);
        ASSERT_GT(head, 0);
        bodies.insert(bodies.end(), f.begin() + head, f.begin() + head + body);
    }
    EXPECT_EQ(bodies, readFile(m_audio));
}

// The two clips differ in codec, frame rate, sampling rate and channels. At 48000 Hz an AAC frame
// is exactly 1920 ticks of a 90000 Hz clock, but at 44100 Hz it is about 2089.8, so the first clip
// also shows whether rounding adds up over time.
const Clip kClips[] = {
    {"h264_30fps_aac44k_stereo", false, 30, 44100, 2},
    {"h265_25fps_aac48k_mono", true, 25, 48000, 1},
};
INSTANTIATE_TEST_SUITE_P(Clips, DemoGenerated, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<Clip>& i) { return std::string(i.param.name); });

TEST_F(DemoInterop, BadInputIsRefusedWithAMessage) {
    // A run of 0x55 contains no 00 00 01 start code, and a run of 0x12 no ADTS sync word, so
    // neither file can be taken for a stream by chance.
    writeFile(path("noise.h264"), Bytes(5000, 0x55));
    writeFile(path("noise.aac"), Bytes(100, 0x12));
    // A good clip for the rows that are about something else, so that the refusal comes from the
    // audio, the kind, the MTU or the output path and not from the video.
    runExit("ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=25 -t 1 -c:v libx264 -f h264 " + path("ok.h264"));
    struct Case {
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        {"--video " + path("missing.h264") + " --to ts --out " + path("x.ts"), "cannot open"},
        {"--video " + path("noise.h264") + " --to ts --out " + path("x.ts"), "no Annex-B stream"},
        {"--video " + path("ok.h264") + " --audio " + path("noise.aac") + " --to ts --out " + path("x.ts"),
         "no AAC ADTS stream"},
        {"--video " + path("ok.h264") + " --to mp4 --out " + path("x.mp4"), "unknown kind"},
        {"--video " + path("ok.h264") + " --to rtp --mtu 90 --out " + path("x"), "--mtu"},
        {"--video " + path("ok.h264") + " --to ts --out /nonexistent-dir/x.ts", "cannot write"},
        {"--to ts", "--video and --out are needed"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_NE(demo(c.args, &out), 0) << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    }
}

TEST_F(DemoInterop, ProgressOnLongInputs) {
    int rc = 0;
    // 90 seconds at 25 fps make 2250 pictures, so the half-way report must name picture 1125. The
    // demo is run without --quiet, since its progress text is what is checked.
    runExit("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 90 -c:v libx264 -g 250 -f h264 " +
            path("long.h264"),
            &rc);
    ASSERT_EQ(rc, 0);
    std::string out;
    ASSERT_EQ(demo("--video " + path("long.h264") + " --to ts --out " + path("long.ts"), &out), 0) << out;
    EXPECT_NE(out.find("50% (1125 of 2250 frames)"), std::string::npos) << out;
    EXPECT_NE(out.find("frames in    2250 video"), std::string::npos) << out;
    EXPECT_NE(out.find("MB/s"), std::string::npos) << out;
}

} // namespace
