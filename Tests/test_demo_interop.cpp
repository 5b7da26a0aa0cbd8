// The demo program corvalent-convert against tools we did not write: its TS
// and PS output read by ffprobe (both streams, the source's frame counts and
// durations, the source's decoded pictures), its RTP files depayloaded by
// GStreamer with the payload types and clock rates of its SDP and decoded to
// the source's pictures and samples. Clips come with the program (the bundled
// sample) or are made here by ffmpeg. Skipped when the tools are missing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "../Examples/demo/AnnexBInput.h"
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

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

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
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.erase(dir.rfind('/'));
        return dir + "/corvalent-convert";
    }
    const char* bin = std::getenv("CORVALENT_BINARY_DIR");
    return std::string(bin ? bin : "build") + "/bin/corvalent-convert";
}

struct StreamFacts {
    long frames = -1;
    double duration = -1;
    int sampleRate = 0;
};

// ffprobe's view of a file: codec type -> frame count and duration.
std::map<std::string, StreamFacts> probe(const std::string& file) {
    int rc = 0;
    const std::string out = runExit("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames,duration,sample_rate "
                                    "-of compact=p=0:nk=0 '" + file + "' 2>&1",
                                    &rc);
    std::map<std::string, StreamFacts> facts;
    EXPECT_EQ(rc, 0) << out;
    for (const std::string& l : lines(out)) {
        std::map<std::string, std::string> kv;
        std::istringstream in(l);
        std::string field;
        while (std::getline(in, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos) kv[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (!kv.count("codec_type")) continue;
        StreamFacts f;
        if (kv["nb_read_frames"] != "N/A" && !kv["nb_read_frames"].empty()) f.frames = std::stol(kv["nb_read_frames"]);
        if (kv["duration"] != "N/A" && !kv["duration"].empty()) f.duration = std::stod(kv["duration"]);
        if (kv.count("sample_rate") && kv["sample_rate"] != "N/A" && !kv["sample_rate"].empty())
            f.sampleRate = std::stoi(kv["sample_rate"]);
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
        if (l.rfind("m=", 0) == 0) {
            current = l.substr(2, l.find(' ') - 2);
            media[current].pt = std::stoi(l.substr(l.rfind(' ') + 1));
        } else if (l.rfind("a=rtpmap:", 0) == 0 && !current.empty()) {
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
        const size_t len = (size_t(file[off]) << 8) | file[off + 1];
        EXPECT_LE(off + 2 + len, file.size());
        if (off + 2 + len > file.size()) break;
        const corvalent_test::RtpWire w = corvalent_test::readRtpWire(&file[off + 2], len);
        EXPECT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.pt, wantPt);
        out.insert(out.end(), w.payload.begin(), w.payload.end());
        off += 2 + len;
    }
    EXPECT_EQ(off, file.size());
    return out;
}

// The bundled clip: from the source tree this file is in.
std::string sampleDir() {
    if (const char* src = std::getenv("CORVALENT_SOURCE_DIR")) return std::string(src) + "/Examples/sample";
    std::string self = __FILE__;
    self.erase(self.rfind('/'));
    return self + "/../Examples/sample";
}

// Annex-B NAL units: start code at code, header at begin, up to end.
struct Nal {
    size_t code, begin, end;
};
std::vector<Nal> nalUnits(const Bytes& b) {
    std::vector<Nal> v;
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        if (!v.empty()) v.back().end = i;
        v.push_back({i, i + 3, b.size()});
        i += 2;
    }
    return v;
}

class DemoInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("ffmpeg") || !haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        ASSERT_EQ(access(demoPath().c_str(), X_OK), 0) << demoPath() << " not built";
        m_dir = makeTempDir("corvalent_demo_");
        ASSERT_FALSE(m_dir.empty()) << "mkdtemp";
    }
    void TearDown() override {
        if (!m_dir.empty() && !getenv("CORVALENT_KEEP_INTEROP")) runExit("rm -rf '" + m_dir + "'");
    }
    std::string path(const std::string& n) const { return m_dir + "/" + n; }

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
        EXPECT_NEAR(got.at("video").duration, static_cast<double>(v.at("video").frames) / fps, 0.002) << file;
        if (!audio.empty()) {
            const auto a = probe(audio);
            ASSERT_TRUE(got.count("audio")) << file;
            ASSERT_GT(a.at("audio").sampleRate, 0);
            EXPECT_EQ(got.at("audio").frames, a.at("audio").frames) << file;
            EXPECT_NEAR(got.at("audio").duration,
                        static_cast<double>(a.at("audio").frames) * 1024.0 / a.at("audio").sampleRate, 0.002)
                << file;
        }
        EXPECT_EQ(frameHashes(runExit("ffmpeg -v error -i '" + file + "' -map 0:v:0 -fps_mode passthrough -f framemd5 -")),
                  frameHashes(runExit("ffmpeg -v error -i '" + video + "' -fps_mode passthrough -f framemd5 -")))
            << file;
    }

    void checkRtpVideo(const std::string& base, const std::string& video, bool h265) {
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
        const std::string log = runExit("gst-launch-1.0 -q filesrc location='" + base + ".video.rtp' ! "
                                        "'application/x-rtp-stream,media=video,clock-rate=" + std::to_string(m.clock) +
                                        ",encoding-name=" + m.name + ",payload=" + std::to_string(m.pt) +
                                        "' ! rtpstreamdepay ! " + depay + " ! " + parse + " ! " + dec +
                                        " ! videoconvert ! video/x-raw,format=I420 ! filesink location='" + yuv + "' 2>&1",
                                        &rc);
        ASSERT_EQ(rc, 0) << log;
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
        const std::string config = sdp.substr(c + 7, sdp.find(';', c) - c - 7);
        int rc = 0;
        const std::string log = runExit(
            "gst-launch-1.0 -q filesrc location='" + base + ".audio.rtp' ! 'application/x-rtp-stream,media=audio,"
            "clock-rate=" + std::to_string(m.clock) + ",encoding-name=MPEG4-GENERIC,payload=" + std::to_string(m.pt) +
                ",mode=(string)AAC-hbr,config=(string)" + config +
                ",sizelength=(string)13,indexlength=(string)3,indexdeltalength=(string)3,streamtype=(string)5' ! "
                "rtpstreamdepay ! rtpmp4gdepay ! aacparse ! avdec_aac ! audioconvert ! "
                "audio/x-raw,format=F32LE,layout=interleaved ! filesink location='" + base + ".f32' 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << log;
        runExit("ffmpeg -v error -y -i '" + audio + "' -f f32le '" + base + ".ref.f32'");
        const Bytes ref = readFile(base + ".ref.f32");
        ASSERT_FALSE(ref.empty());
        EXPECT_EQ(readFile(base + ".f32"), ref) << "decoded samples";
    }

    std::string m_dir;
};

TEST_F(DemoInterop, BundledSampleIntoEveryKind) {
    std::string out;
    ASSERT_EQ(demo("", &out), 0) << out;
    const size_t at = out.find("/tmp/corvalent-convert-");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string dir = out.substr(at, out.find_first_of(" \n", at) - at);
    // "the bundled sample (DIR) into every kind"
    const size_t open = out.find("bundled sample (");
    ASSERT_NE(open, std::string::npos) << out;
    const std::string sample = out.substr(open + 16, out.find(')', open) - open - 16);
    for (const char* f : {"sample.ts", "sample.ps", "sample-rtp.video.rtp", "sample-rtp.audio.rtp", "sample-rtp.sdp",
                          "sample-ps-rtp.video.rtp", "sample-ts-rtp.video.rtp", "sample.jt1078",
                          "sample-private.video.rtp", "sample-private.audio.rtp"})
        EXPECT_TRUE(exists(dir + "/" + f)) << f << "\n" << out;
    for (const char* kind : {"ts ", "ps ", "rtp ", "ps-rtp ", "ts-rtp ", "jt1078 ", "private "})
        EXPECT_NE(out.find(std::string("\n") + kind), std::string::npos) << kind << out;
    checkMuxed(dir + "/sample.ts", sample + "/sample.h264", sample + "/sample.aac", 25);
    checkMuxed(dir + "/sample.ps", sample + "/sample.h264", sample + "/sample.aac", 25);
    checkRtpVideo(dir + "/sample-rtp", sample + "/sample.h264", false);
    checkRtpAudio(dir + "/sample-rtp", sample + "/sample.aac");
    runExit("rm -rf '" + dir + "'");
}

struct Clip {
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
        if (IsSkipped() || HasFatalFailure()) return;
        const Clip& c = GetParam();
        const std::string encoders = runExit("ffmpeg -hide_banner -encoders 2>/dev/null");
        if (encoders.find(c.h265 ? " libx265 " : " libx264 ") == std::string::npos ||
            encoders.find(" aac ") == std::string::npos)
            GTEST_SKIP() << "ffmpeg without the encoders";
        m_video = path(c.h265 ? "src.h265" : "src.h264");
        m_audio = path("src.aac");
        int rc = 0;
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
    const std::string dbg = runExit("ffmpeg -v debug -i '" + path("out.ts") + "' -f null - 2>&1");
    EXPECT_EQ(dbg.find("Continuity check failed"), std::string::npos);
}

TEST_P(DemoGenerated, RtpDecodedByGStreamer) {
    std::string log;
    ASSERT_EQ(demo(m_args + " --to rtp --mtu 1200 --out " + path("rtp"), &log), 0) << log;
    const auto sdp = readSdp(path("rtp.sdp"));
    EXPECT_EQ(sdp.at("video").clock, 90000);
    EXPECT_EQ(sdp.at("audio").clock, GetParam().rate);
    // Every packet within the MTU.
    const Bytes file = readFile(path("rtp.video.rtp"));
    for (size_t off = 0; off + 2 <= file.size();) {
        const size_t len = (size_t(file[off]) << 8) | file[off + 1];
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
    EXPECT_EQ(m.pt, 33);
    EXPECT_EQ(m.name, "MP2T");
    int rc = 0;
    log = runExit("gst-launch-1.0 -q filesrc location='" + path("tsrtp.video.rtp") +
                  "' ! 'application/x-rtp-stream,media=video,clock-rate=" + std::to_string(m.clock) +
                  ",encoding-name=MP2T,payload=" + std::to_string(m.pt) + "' ! rtpstreamdepay ! rtpmp2tdepay ! "
                  "filesink location='" + path("depay.ts") + "' 2>&1",
                  &rc);
    ASSERT_EQ(rc, 0) << log;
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
    writeFile(path("inner.ps"), rtpPayloads(readFile(path("psrtp.video.rtp")), m.pt));
    checkMuxed(path("inner.ps"), m_video, m_audio, GetParam().fps);
}

TEST_P(DemoGenerated, PrivateKindCarriesWholeFrames) {
    std::string log;
    ASSERT_EQ(demo(m_args + " --to private --out " + path("pv"), &log), 0) << log;
    // The payloads, cut at the markers, are private frames whose bodies are the source's ADTS frames.
    const Bytes file = readFile(path("pv.audio.rtp"));
    std::vector<Bytes> frames(1);
    for (size_t off = 0; off + 2 <= file.size();) {
        const size_t len = (size_t(file[off]) << 8) | file[off + 1];
        ASSERT_LE(off + 2 + len, file.size());
        const uint8_t* p = &file[off + 2];
        frames.back().insert(frames.back().end(), p + 12, p + len);
        if (p[1] & 0x80) frames.emplace_back();
        off += 2 + len;
    }
    frames.pop_back();
    Bytes bodies;
    for (Bytes& f : frames) {
        int body = 0;
        const int head = Norvi::Corvalent::CQVFrame::GetHeaderLength(f.data(), static_cast<int>(f.size()), body);
        ASSERT_GT(head, 0);
        bodies.insert(bodies.end(), f.begin() + head, f.begin() + head + body);
    }
    EXPECT_EQ(bodies, readFile(m_audio));
}

const Clip kClips[] = {
    {"h264_30fps_aac44k_stereo", false, 30, 44100, 2},
    {"h265_25fps_aac48k_mono", true, 25, 48000, 1},
};
INSTANTIATE_TEST_SUITE_P(Clips, DemoGenerated, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<Clip>& i) { return std::string(i.param.name); });

TEST_F(DemoInterop, BadInputIsRefusedWithAMessage) {
    writeFile(path("noise.h264"), Bytes(5000, 0x55));
    writeFile(path("noise.aac"), Bytes(100, 0x12));
    runExit("ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=25 -t 1 -c:v libx264 -f h264 " + path("ok.h264"));
    runExit("ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=25 -t 1 -c:v libx265 -x265-params log-level=error "
            "-f hevc " + path("hevc.h264"));
    // The parameter sets of a real stream and nothing else.
    const Bytes ok = readFile(path("ok.h264"));
    Bytes params;
    for (const Nal& n : nalUnits(ok))
        if ((ok[n.begin] & 0x1F) == 7 || (ok[n.begin] & 0x1F) == 8) params.insert(params.end(), ok.begin() + static_cast<long>(n.code), ok.begin() + static_cast<long>(n.end));
    ASSERT_FALSE(params.empty());
    writeFile(path("params.h264"), params);
    mkdir(path("folder.h264").c_str(), 0755);
    mkdir(path("folder.aac").c_str(), 0755);
    struct Case {
        std::string args;
        const char* says;
        int exitCode;  // 0: any failure
    };
    const Case cases[] = {
        {"--video " + path("missing.h264") + " --to ts --out " + path("x.ts"), "cannot open", 2},
        {"--video " + path("noise.h264") + " --to ts --out " + path("x.ts"), "no Annex-B stream", 2},
        {"--video " + path("ok.h264") + " --audio " + path("noise.aac") + " --to ts --out " + path("x.ts"),
         "no AAC ADTS stream", 2},
        {"--video " + path("ok.h264") + " --to mp4 --out " + path("x.mp4"), "unknown kind", 2},
        {"--video " + path("ok.h264") + " --to rtp --mtu 90 --out " + path("x"), "--mtu", 2},
        {"--video " + path("ok.h264") + " --to rtp --port 5005 --out " + path("x"), "--port", 2},
        {"--video " + path("ok.h264") + " --to ts --out /nonexistent-dir/x.ts", "cannot write", 0},
        {"--to ts", "--video and --out are needed", 2},
        {"--video " + path("folder.h264") + " --to ts --out " + path("x.ts"), "is a folder", 2},
        {"--video " + path("ok.h264") + " --audio " + path("folder.aac") + " --to ts --out " + path("x.ts"),
         "is a folder", 2},
        // One rule for every kind: parameter sets without a picture are no stream.
        {"--video " + path("params.h264") + " --to ts --out " + path("x.ts"), "no picture", 2},
        {"--video " + path("params.h264") + " --to rtp --out " + path("x"), "no picture", 2},
        {"--video " + path("hevc.h264") + " --to ts --out " + path("x.ts"), "holds an H.265 stream, not H.264", 2},
    };
    for (const Case& c : cases) {
        std::string out;
        const int rc = demo(c.args, &out);
        EXPECT_NE(rc, 0) << c.args;
        EXPECT_LT(rc, 128) << "ended by a signal: " << c.args << "\n" << out;
        if (c.exitCode) {
            EXPECT_EQ(rc, c.exitCode) << c.args << "\n" << out;
        }
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    }
}

TEST_F(DemoInterop, ProgressOnLongInputs) {
    int rc = 0;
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

// Frame times ffprobe reads from a muxed file, in presentation order as the
// decoder gives them.
std::vector<double> frameTimes(const std::string& file) {
    std::vector<double> v;
    for (const std::string& l :
         lines(runExit("timeout -k 5 60 ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time "
                       "-of csv=p=0 '" + file + "'")))
        if (l != "N/A" && !l.empty()) v.push_back(std::stod(l));
    return v;
}

struct BClip {
    const char* name;
    bool h265;
};

class DemoBFrames : public DemoInterop, public ::testing::WithParamInterface<BClip> {};

// x264's and x265's defaults: B-frames, pyramids; pictures go out in decoding
// order and are shown in another.
TEST_P(DemoBFrames, PresentationOrderKept) {
    const BClip& c = GetParam();
    const std::string video = path(c.h265 ? "b.h265" : "b.h264");
    int rc = 0;
    const std::string log = runExit("timeout -k 5 120 ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 "
                                    "-pix_fmt yuv420p " +
                                        std::string(c.h265 ? "-c:v libx265 -x265-params bframes=4:keyint=50:log-level=error -f hevc "
                                                           : "-c:v libx264 -bf 3 -g 50 -f h264 ") +
                                        video + " 2>&1",
                                    &rc);
    if (rc != 0) GTEST_SKIP() << "ffmpeg without the encoder: " << log;
    for (const char* kind : {"ts", "ps"}) {
        const std::string out = path(std::string("b.") + kind);
        std::string demoLog;
        ASSERT_EQ(demo("--video " + video + " --to " + kind + " --quiet --out " + out, &demoLog), 0) << demoLog;
        checkMuxed(out, video, "", 25);
        // Shown one frame time apart, in order.
        const std::vector<double> t = frameTimes(out);
        ASSERT_EQ(t.size(), 50u) << out;
        for (size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[i - 1], 0.04, 0.0015) << out << " frame " << i;
    }
}

const BClip kBClips[] = {{"h264", false}, {"h265", true}};
INSTANTIATE_TEST_SUITE_P(Codecs, DemoBFrames, ::testing::ValuesIn(kBClips),
                         [](const ::testing::TestParamInfo<BClip>& i) { return std::string(i.param.name); });

// JT/T 1078 header: "01cd", V/P/X/CC, M/PT, sequence (2), SIM card number as
// 6 bytes of BCD.
TEST_F(DemoInterop, Jt1078SimNumberIsBcd) {
    const std::string sample = sampleDir();
    std::string log;
    ASSERT_EQ(demo("--video " + sample + "/sample.h264 --to jt1078 --quiet --out " + path("x.jt1078"), &log), 0) << log;
    const Bytes b = readFile(path("x.jt1078"));
    ASSERT_GE(b.size(), 30u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x30, 0x31, 0x63, 0x64}));
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 14), (Bytes{0x01, 0x38, 0x00, 0x13, 0x80, 0x00}));  // 013800138000
}

TEST_F(DemoInterop, FrameRatePrintedAsGiven) {
    const std::string sample = sampleDir();
    std::string out;
    ASSERT_EQ(demo("--video " + sample + "/sample.h264 --fps 29.97 --to ts --out " + path("x.ts"), &out), 0) << out;
    EXPECT_NE(out.find("29.97 fps"), std::string::npos) << out;
}

// MPEG-2 ADTS (FF F9): a stream the PS road may refuse. Either it is in the
// output whole, or the run fails and says so; never a silent success without
// it. Only errors reach stderr, one line, not one per frame.
TEST_F(DemoInterop, RefusedStreamFailsTheRun) {
    const std::string sample = sampleDir();
    Bytes aac = readFile(sample + "/sample.aac");
    ASSERT_FALSE(aac.empty());
    for (size_t i = 0; i + 7 <= aac.size();) {
        aac[i + 1] |= 0x08;
        i += (size_t(aac[i + 3] & 3) << 11) | (size_t(aac[i + 4]) << 3) | (aac[i + 5] >> 5);
    }
    writeFile(path("mpeg2.aac"), aac);
    for (const char* kind : {"ps", "ts"}) {
        const std::string out = path(std::string("x.") + kind);
        std::string log;
        const int rc = demo("--video " + sample + "/sample.h264 --audio " + path("mpeg2.aac") + " --to " + kind +
                                " --quiet --out " + out,
                            &log);
        EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log.substr(0, 2000);
        if (rc == 0) {
            const auto got = probe(out);
            ASSERT_TRUE(got.count("audio")) << kind;
            EXPECT_EQ(got.at("audio").frames, probe(sample + "/sample.aac").at("audio").frames) << kind;
        } else {
            EXPECT_EQ(rc, 1) << log;
            EXPECT_NE(log.find("refused every audio frame"), std::string::npos) << log;
            EXPECT_LE(lines(log).size(), 2u) << log;
        }
    }
}

// ID3v2 in front (and ID3v1 at the end), as audio tools write them.
TEST_F(DemoInterop, Id3TaggedAacIsRead) {
    const std::string sample = sampleDir();
    const Bytes aac = readFile(sample + "/sample.aac");
    // 10-byte tag header (26 bytes of frames follow), one text frame.
    const std::string id3 = std::string("ID3\x04\0\0\0\0\0\x1A", 10) + std::string("TIT2\0\0\0\x10\0\0", 10) +
                            std::string("\x03" "corvalent-test", 15) + std::string(1, '\0');
    Bytes tagged(id3.begin(), id3.end());
    tagged.insert(tagged.end(), aac.begin(), aac.end());
    Bytes v1(128, 0);
    std::memcpy(v1.data(), "TAGcorvalent", 12);
    tagged.insert(tagged.end(), v1.begin(), v1.end());
    writeFile(path("tagged.aac"), tagged);
    std::string log;
    ASSERT_EQ(demo("--video " + sample + "/sample.h264 --audio " + path("tagged.aac") + " --to ts --quiet --out " +
                       path("x.ts"),
                   &log),
              0)
        << log;
    checkMuxed(path("x.ts"), sample + "/sample.h264", sample + "/sample.aac", 25);
}

// Drops before the first key frame, said once.
TEST_F(DemoInterop, PicturesBeforeTheFirstKeyFrameAreSkipped) {
    int rc = 0;
    runExit("timeout -k 5 60 ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -pix_fmt yuv420p -c:v libx264 "
            "-bf 0 -g 25 -x264-params scenecut=0 -f h264 " + path("whole.h264"),
            &rc);
    ASSERT_EQ(rc, 0);
    const Bytes whole = readFile(path("whole.h264"));
    Bytes cut;  // without the first IDR picture: 24 P pictures, then the second group
    bool dropped = false;
    for (const Nal& n : nalUnits(whole)) {
        if (!dropped && (whole[n.begin] & 0x1F) == 5) {
            dropped = true;
            continue;
        }
        cut.insert(cut.end(), whole.begin() + static_cast<long>(n.code), whole.begin() + static_cast<long>(n.end));
    }
    writeFile(path("pfirst.h264"), cut);
    std::string log;
    ASSERT_EQ(demo("--video " + path("pfirst.h264") + " --to ts --quiet --out " + path("x.ts"), &log), 0) << log;
    EXPECT_EQ(lines(log).size(), 1u) << log;
    EXPECT_NE(log.find("24 pictures before the first key frame skipped"), std::string::npos) << log;
    const auto got = probe(path("x.ts"));
    ASSERT_TRUE(got.count("video"));
    EXPECT_EQ(got.at("video").frames, 25);
    std::vector<std::string> want =
        frameHashes(runExit("ffmpeg -v error -i '" + path("whole.h264") + "' -fps_mode passthrough -f framemd5 -"));
    ASSERT_EQ(want.size(), 50u);
    want.erase(want.begin(), want.begin() + 25);
    EXPECT_EQ(frameHashes(runExit("ffmpeg -v error -i '" + path("x.ts") + "' -fps_mode passthrough -f framemd5 -")), want);
}

// A UDP port on loopback that is free now, with the next one free too.
int freePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(s);
            return -1;
        }
        close(s);
        const int port = ntohs(a.sin_port) & ~1;
        if (port < 1024 || port > 65528) continue;
        bool free = true;
        for (int p = port; p < port + 4 && free; ++p) {
            int t = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in b = a;
            b.sin_port = htons(static_cast<uint16_t>(p));
            free = bind(t, reinterpret_cast<sockaddr*>(&b), sizeof(b)) == 0;
            close(t);
        }
        if (free) return port;
    }
    return -1;
}

// Some socket is bound to the UDP port (/proc/net/udp, ports in hex).
bool udpPortBound(int port) {
    char hex[8];
    std::snprintf(hex, sizeof(hex), ":%04X ", port);
    const Bytes t = readFile("/proc/net/udp");
    return std::string(t.begin(), t.end()).find(hex) != std::string::npos;
}

// Sends the packets of an RFC 4571 file to a loopback port.
void replay(const std::string& file, int port) {
    const Bytes b = readFile(file);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (size_t off = 0; off + 2 <= b.size();) {
        const size_t len = (size_t(b[off]) << 8) | b[off + 1];
        if (off + 2 + len > b.size()) break;
        sendto(s, &b[off + 2], len, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        off += 2 + len;
        usleep(200);  // pacing, so the receiver's socket buffer keeps up
    }
    close(s);
}

// The SDP as written lets ffmpeg receive a replay of the RTP files.
TEST_F(DemoInterop, SdpReceivesAReplay) {
    const std::string sample = sampleDir();
    std::string log;
    ASSERT_EQ(demo("--video " + sample + "/sample.h264 --audio " + sample + "/sample.aac --to rtp --quiet --out " +
                       path("d"),
                   &log),
              0)
        << log;
    const Bytes d = readFile(path("d.sdp"));
    const std::string defaults(d.begin(), d.end());
    EXPECT_NE(defaults.find("m=video 5004 RTP/AVP 96\r\n"), std::string::npos) << defaults;
    EXPECT_NE(defaults.find("m=audio 5006 RTP/AVP 97\r\n"), std::string::npos) << defaults;

    const int port = freePortPair();
    ASSERT_GT(port, 0);
    ASSERT_EQ(demo("--video " + sample + "/sample.h264 --audio " + sample + "/sample.aac --to rtp --quiet --port " +
                       std::to_string(port) + " --out " + path("r"),
                   &log),
              0)
        << log;
    const std::string md5 = path("received.md5");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        const int fd = ::open(path("ffmpeg.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-threads", "1",
               "-i", path("r.sdp").c_str(), "-map", "0:v", "-f", "framemd5", md5.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    // Every wait below is bounded; ffmpeg and its children end by its process group.
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 600 && !(udpPortBound(port) && udpPortBound(port + 2)); ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        usleep(50000);
    }
    if (!exited) {
        replay(path("r.video.rtp"), port);
        replay(path("r.audio.rtp"), port + 2);
        usleep(500000);  // let it drain its socket before it is asked to stop
        kill(pid, SIGINT);
        for (int i = 0; i < 600 && !exited; ++i) {
            exited = waitpid(pid, &status, WNOHANG) == pid;
            if (!exited) usleep(50000);
        }
        if (!exited) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    const Bytes ff = readFile(path("ffmpeg.log"));
    const Bytes got = readFile(md5);
    EXPECT_EQ(frameHashes(std::string(got.begin(), got.end())),
              frameHashes(runExit("ffmpeg -v error -i '" + sample + "/sample.h264' -fps_mode passthrough -f framemd5 -")))
        << std::string(ff.begin(), ff.end());
}

// Damaged inputs (flipped bytes, cut streams, broken parameter sets and slice
// headers) end with an exit code, never a crash or a sanitizer report.
TEST_F(DemoInterop, DamagedInputEndsCleanly) {
    int rc = 0;
    runExit("timeout -k 5 60 ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 "
            "-bf 3 -g 12 -f h264 " + path("b.h264"),
            &rc);
    ASSERT_EQ(rc, 0);
    runExit("timeout -k 5 60 ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -t 1 -pix_fmt yuv420p -c:v libx265 "
            "-x265-params bframes=3:keyint=12:log-level=error -f hevc " + path("b.h265"),
            &rc);
    ASSERT_EQ(rc, 0);
    const Bytes aac = readFile(sampleDir() + "/sample.aac");
    uint32_t seed = 12345;
    auto rnd = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };

    for (const char* name : {"b.h264", "b.h265"}) {
        const Bytes clean = readFile(path(name));
        ASSERT_GT(clean.size(), 1000u);
        const std::vector<Nal> nals = nalUnits(clean);
        for (int variant = 0; variant < 12; ++variant) {
            Bytes v = clean, a = aac;
            if (variant < 4) {
                for (int k = 0; k < 40; ++k) v[rnd() % v.size()] ^= static_cast<uint8_t>(1 + rnd() % 255);
            } else if (variant < 8) {
                // The heads of the NAL units: parameter sets and slice headers.
                for (const Nal& n : nals)
                    for (size_t i = n.begin; i < std::min(n.end, n.begin + 12); ++i)
                        if (rnd() % 4 == 0) v[i] = static_cast<uint8_t>(rnd());
            } else {
                v.resize(rnd() % v.size());
                a.resize(rnd() % a.size());
                for (int k = 0; k < 10; ++k) a[rnd() % a.size()] ^= static_cast<uint8_t>(1 + rnd() % 255);
            }
            const std::string vp = path(std::string("damaged-") + name), ap = path("damaged.aac");
            writeFile(vp, v);
            writeFile(ap, a);
            for (const char* kind : {"ts", "rtp"}) {
                std::string out;
                const int code = demo("--video " + vp + " --audio " + ap + " --to " + kind + " --quiet --out " +
                                          path("damaged-out"),
                                      &out);

                EXPECT_TRUE(code == 0 || code == 1 || code == 2) << name << " variant " << variant << " " << kind
                                                                 << " exit " << code << "\n" << out.substr(0, 3000);
                EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out.substr(0, 3000);
                EXPECT_EQ(out.find("runtime error"), std::string::npos) << out.substr(0, 3000);
            }
        }
    }
}

// A pipe gives the same output as the file it carries.
TEST_F(DemoInterop, InputFromAPipe) {
    const std::string sample = sampleDir();
    std::string log;
    ASSERT_EQ(demo("--video " + sample + "/sample.h264 --audio " + sample + "/sample.aac --to ts --quiet --out " +
                       path("file.ts"),
                   &log),
              0)
        << log;
    int rc = 0;
    log = runExit("cat '" + sample + "/sample.h264' | timeout -k 5 60 " + demoPath() + " --video /dev/stdin --audio " +
                      sample + "/sample.aac --to ts --quiet --out " + path("pipe.ts") + " 2>&1",
                  &rc);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_EQ(readFile(path("pipe.ts")), readFile(path("file.ts")));
}

// The demo's start-code scan over a window read in blocks of every size, down
// to one byte: the same NAL units as a whole-buffer scan, start codes of 3 and
// 4 bytes split anywhere, trailing zeros off, and a window that holds no more
// than the units in use.
TEST(DemoAnnexBInput, NalUnitsAcrossBlockBoundaries) {
    const std::string dir = makeTempDir("corvalent_demo_scan_");
    ASSERT_FALSE(dir.empty());
    uint32_t seed = 99;
    auto rnd = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    Bytes stream = {0x17, 0x00, 0x42};  // bytes before the first start code are no unit
    std::vector<Bytes> want;
    size_t largest = 0;
    for (int k = 0; k < 400; ++k) {
        if (rnd() % 2) stream.push_back(0);
        stream.insert(stream.end(), {0, 0, 1});
        Bytes nal = {static_cast<uint8_t>(0x01 + rnd() % 0x7F)};
        const size_t len = k % 50 == 0 ? 3000 : rnd() % 300;
        int zeros = 0;
        for (size_t i = 0; i < len; ++i) {
            uint8_t b = rnd() % 3 == 0 ? 0 : static_cast<uint8_t>(rnd());
            if (zeros >= 2 && b <= 3) {
                nal.push_back(3);  // emulation prevention, as an encoder writes it
                zeros = 0;
            }
            nal.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        while (nal.size() > 1 && nal.back() == 0) nal.pop_back();
        if (nal.back() == 0) nal.back() = 0x80;
        stream.insert(stream.end(), nal.begin(), nal.end());
        for (uint32_t z = rnd() % 4; z > 0; --z) stream.push_back(0);  // trailing zero bytes
        largest = std::max(largest, nal.size());
        want.push_back(nal);
    }
    writeFile(dir + "/s.h264", stream);
    for (size_t block : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(7), size_t(64), size_t(4096), size_t(1) << 20}) {
        corvalent_demo::InputFile f(block);
        std::string err;
        ASSERT_TRUE(f.open(dir + "/s.h264", err)) << err;
        corvalent_demo::NalScanner scan(f);
        std::vector<Bytes> got;
        uint64_t b = 0, e = 0, held = 0;
        while (scan.next(b, e, err)) {
            got.emplace_back(f.at(b), f.at(b) + (e - b));
            held = std::max(held, f.end() - f.begin());
            scan.keepFrom(e);
        }
        EXPECT_TRUE(err.empty()) << err;
        EXPECT_TRUE(scan.foundStartCode());
        ASSERT_EQ(got.size(), want.size()) << "block " << block;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "block " << block << " unit " << i;
        EXPECT_LE(held, 2 * largest + 4 * block + 64) << "block " << block;
    }
    runExit("rm -rf '" + dir + "'");
}

} // namespace
