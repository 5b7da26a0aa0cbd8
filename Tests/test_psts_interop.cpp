// PS and TS against Debian's ffmpeg and GStreamer: what ffprobe and ffmpeg
// read from our multiplexers, and what our demultiplexers read from theirs.
// Elementary streams are encoded at test time; ffmpeg's parsers cut them into
// the source frames every comparison is made against.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Media/StreamParser/Ps2Frame.h"
#include "Media/StreamParser/Ts2Frame.h"
#include "codec/FfmpegProbe.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;
using corvalent_test::run;

namespace {

// Frame i in frames goes with entry i in ptsMs. An empty frames list means that the fixture could
// not be made or cut cleanly, so tests check for it before they mux anything.
struct Es {
    std::string path;
    std::vector<Bytes> frames;
    std::vector<uint64_t> ptsMs;  // what we give our multiplexers
};

// The source frames: ffmpeg's parser cuts the raw file, whose packets follow each other in the file.
Es loadEs(const std::string& path, uint64_t firstMs, double frameMs) {
    // Packet sizes from ffprobe are laid end to end over the raw bytes, so the result is only
    // usable when they add up to exactly the file size. An empty path gives an empty Es.
    Es es;
    es.path = path;
    if (path.empty()) return es;
    Bytes raw = codec_test::readFile(path);
    Json::Value root = codec_test::probeJson(path, "-show_entries packet=size");
    size_t off = 0;
    for (const Json::Value& p : root["packets"]) {
        size_t size = std::strtoull(p.get("size", "0").asString().c_str(), nullptr, 10);
        if (off + size > raw.size()) break;
        es.frames.emplace_back(raw.begin() + off, raw.begin() + off + size);
        // The time is computed from the frame index and then truncated, so rounding does not build
        // up. At 21.333 ms per AAC frame from 1000, frame 1 gets 1021 and frame 4 gets 1085, where
        // adding a truncated 21 each time would give 1084.
        es.ptsMs.push_back(firstMs + uint64_t(double(es.frames.size() - 1) * frameMs));
        off += size;
    }
    // Leftover bytes, or a size that would run past the end, mean the cut is wrong. Dropping all
    // the frames makes the caller's emptiness check fail instead of letting a partial list be
    // compared.
    if (off != raw.size()) es.frames.clear();
    return es;
}

std::string fixture(const std::string& name, const std::string& input, const std::string& args) {
    return codec_test::makeStream(name, input, args);
}

const std::string kVideoSrc = "testsrc=size=320x240:rate=25";
const std::string kAudioSrc = "sine=frequency=440:sample_rate=48000";

// Without B-frames (-bf 0) decode order equals presentation order, which is what lets loadEs
// number the times by index. The delimiters from aud=1 are what transport streams require at the
// start of an H.264 picture, so another muxer has none to insert and bytes can be compared.
Es h264Es() {
    return loadEs(fixture("psts-h264", kVideoSrc,
                          "-t 2 -c:v libx264 -g 12 -bf 0 -x264-params aud=1 -pix_fmt yuv420p -f h264"),
                  1000, 40);
}
// Same shape as the H.264 source: 25 frames a second, hence 40 ms per frame, no B-frames, and
// delimiters in the stream.
Es h265Es() {
    return loadEs(fixture("psts-h265", kVideoSrc,
                          "-t 2 -c:v libx265 -x265-params aud=1:keyint=12:bframes=0:log-level=error "
                          "-pix_fmt yuv420p -f hevc"),
                  1000, 40);
}
Es aacEs() {
    // An AAC frame holds 1024 samples, so at 48000 Hz it lasts 1024000 / 48000 = 21.333 ms. ADTS
    // output gives every frame its own header, which keeps the raw file divisible into frames.
    return loadEs(fixture("psts-aac", kAudioSrc, "-t 2 -c:a aac -b:a 64k -f adts"), 1000, 1024000.0 / 48000);
}
// An MP2 frame holds 1152 samples, which is exactly 24 ms at 48000 Hz.
Es mp2Es() { return loadEs(fixture("psts-mp2", kAudioSrc, "-t 2 -c:a mp2 -b:a 128k -f mp2"), 1000, 24); }

bool haveGstreamer() {
    // The lookup result is kept in a static, so the element check is done once per process however
    // many tests ask.
    static const bool have = corvalent_test::haveGstElements({"mpegtsmux", "h264parse"});
    return have;
}

std::string tempPath(const std::string& name) {
    // The process id keeps test processes running at the same time from writing over each other's
    // files.
    return codec_test::fixtureDir() + "/" + name + "-" + std::to_string(getpid());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Borrows the Es, which must outlive the Input. encType is handed to PutFrame for every frame,
// while muxCode goes into SetPackParams once.
struct Input {
    const Es* es;
    unsigned int encType;  // RtpEncType
    unsigned int muxCode;
    bool video;
};

// One frame to be muxed: its own presentation time, the input it came from and its index there.
// The pointer goes to an element of the caller's vector, so that vector must not grow or go away
// while items are in use.
struct Item {
    uint64_t pts;
    const Input* in;
    size_t index;
};

// Frames of all inputs in presentation order, video first on equal times.
std::vector<Item> interleave(const std::vector<Input>& inputs) {
    std::vector<Item> items;
    for (const Input& in : inputs)
        for (size_t i = 0; i < in.es->frames.size(); ++i) items.push_back({in.es->ptsMs[i], &in, i});
    // The sort has to be stable: frames of one input with equal times then stay in file order. On
    // a tie between kinds video goes first, so video and audio that both start at 1000 open with
    // the video frame.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.pts != b.pts ? a.pts < b.pts : (a.in->video && !b.in->video);
    });
    return items;
}

// The first slice NAL unit decides the type, and parameter sets, delimiters and other units before
// it are passed over. Audio is 'A' without looking at the bytes, and video with no recognised
// slice falls back to 'P'.
unsigned int frameTypeOf(const Input& in, const Bytes& f) {
    if (!in.video) return 'A';
    for (size_t i = 0; i + 4 < f.size(); ++i) {
        // Matches the three-byte start code 00 00 01. A four-byte one is found one position later,
        // when the scan has moved past its extra zero.
        if (f[i] || f[i + 1] || f[i + 2] != 1) continue;
        // The NAL type sits in different bits for the two codecs. For H.264, 0x65 & 0x1F is 5, an
        // IDR slice, and 0x67 gives 7, a parameter set that is skipped. For H.265, 0x26 >> 1 is
        // 19, which lies in the 16 to 21 range of random access pictures.
        int t = in.encType == 7 ? (f[i + 3] >> 1) & 0x3F : f[i + 3] & 0x1F;
        if (in.encType == 7 ? (t >= 16 && t <= 21) : t == 5) return 'I';
        if (in.encType == 7 ? t < 16 : t == 1) return 'P';
    }
    return 'P';
}

Bytes muxTs(const std::vector<Input>& inputs) {
    CFrame2Ts ts;
    // A kind that has no input keeps 0xFFFFFFFF, which is how SetPackParams is told that the
    // stream is absent.
    unsigned int v = 0xFFFFFFFF, a = 0xFFFFFFFF;
    // The conditional picks the variable to assign to, so with two inputs of the same kind the
    // last one's code would win.
    for (const Input& in : inputs) (in.video ? v : a) = in.muxCode;
    EXPECT_EQ(0, ts.SetPackParams(v, a, 7));
    Bytes out;
    for (const Item& it : interleave(inputs)) {
        const Bytes& f = it.in->es->frames[it.index];
        EXPECT_EQ(0, ts.PutFrame(f.data(), uint32_t(f.size()), it.in->encType, it.pts, frameTypeOf(*it.in, f)));
        // The packets made for this frame are copied out before the next PutFrame, so the result
        // is the whole stream in muxing order.
        out.insert(out.end(), ts.GetTsBuffer(), ts.GetTsBuffer() + ts.GetAllPackLen());
    }
    return out;
}

// Returns one unit per frame in interleaved order. The units stay separate because the
// demultiplexer's PutPacket is tested with one unit at a time; join turns them into a file.
std::vector<Bytes> muxPsUnits(const std::vector<Input>& inputs) {
    CFrame2Ps ps;
    unsigned int v = 0xFFFFFFFF, a = 0xFFFFFFFF;
    for (const Input& in : inputs) (in.video ? v : a) = in.muxCode;
    EXPECT_EQ(0, ps.SetPackParams(v, a, 8000, 8388608));
    std::vector<Bytes> units;
    for (const Item& it : interleave(inputs)) {
        const Bytes& f = it.in->es->frames[it.index];
        EXPECT_EQ(0, ps.PutFrame(f.data(), uint32_t(f.size()), it.in->encType, it.pts, frameTypeOf(*it.in, f)));
        Bytes unit;
        int n = ps.GetPackCount();
        // The packs are read through the multiplexer's cursor: ask for the length, fetch exactly
        // that many bytes, then move on. Without MoveToNextPack the loop would read the same pack
        // again.
        for (int i = 0; i < n; ++i) {
            Bytes c(ps.GetCurPackLen());
            EXPECT_EQ(int(c.size()), ps.GetPack(c.data(), uint32_t(c.size())));
            unit.insert(unit.end(), c.begin(), c.end());
            ps.MoveToNextPack();
        }
        units.push_back(unit);
    }
    return units;
}

Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Frames per demultiplexer codec code.
using Demuxed = std::map<uint32_t, std::vector<Bytes>>;

// Stays 0 x 0 unless a demultiplexer's result is copied in.
struct PictureSize {
    int width = 0, height = 0;
};

// Feeds a transport stream packet by packet and collects whole frames per codec. The pts and size
// outputs are optional, and pts gets one entry per frame in the same order as the frames.
Demuxed demuxTs(const Bytes& ts, std::map<uint32_t, std::vector<uint64_t>>* pts = nullptr,
                PictureSize* size = nullptr) {
    Demuxed out;
    CTs2Frame d;
    auto take = [&]() {
        // Length, data, codec and PTS are all read before ClearFrame, as they describe the frame
        // it drops.
        Bytes f(size_t(d.GetFrameLen()));
        EXPECT_EQ(int(f.size()), d.GetFrame(f.data()));
        out[d.GetEncType()].push_back(f);
        if (pts) (*pts)[d.GetEncType()].push_back(d.GetFramePts());
        d.ClearFrame();
    };
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        int r = d.PutPacket(ts.data() + off, 188, 0);
        // A result of 2 means that a finished frame is waiting and this packet has not been taken
        // in yet. The frame is collected and the same packet is offered again; skipping the second
        // call would lose its payload, and a second 2 counts as a failure.
        if (r == 2) {
            take();
            r = d.PutPacket(ts.data() + off, 188, 0);
        }
        EXPECT_GE(r, 0) << "packet " << off / 188;
        EXPECT_NE(2, r);
    }
    while (d.FlushFrame() == 1) take();
    // Read at the end, once all the video has gone through the demultiplexer.
    if (size) *size = PictureSize{d.GetWidth(), d.GetHeight()};
    return out;
}

// Feeds a program stream in pieces of chunk bytes, cut without regard to pack boundaries. chunk
// must not be zero, or the loop over a non-empty stream would not advance.
Demuxed demuxPsStream(const Bytes& ps, size_t chunk, std::map<uint32_t, std::vector<uint64_t>>* pts = nullptr) {
    Demuxed out;
    CPs2Frame d;
    auto drain = [&](bool end) {
        int r;
        // One piece can complete several frames or none, so reading goes on until ReadFrame stops
        // returning 1. The last result must be 0, meaning no further frame; any other value is
        // reported as an error.
        while ((r = d.ReadFrame(end)) == 1) {
            Bytes f(size_t(d.GetFrameLen()));
            EXPECT_EQ(int(f.size()), d.GetFrame(f.data()));
            out[d.GetEncType()].push_back(f);
            if (pts) (*pts)[d.GetEncType()].push_back(d.GetFramePts());
            d.ClearFrame();
        }
        EXPECT_EQ(0, r);
    };
    for (size_t off = 0; off < ps.size(); off += chunk) {
        // The last piece is whatever is left: 5000 bytes in chunks of 2048 are fed as 2048, 2048
        // and 904.
        size_t n = std::min(chunk, ps.size() - off);
        EXPECT_EQ(0, d.PutStream(ps.data() + off, int(n)));
        drain(false);
    }
    // With no more input to come, end is set to true so that the frames still held back at the
    // tail are given out too.
    drain(true);
    return out;
}

// Compares count, then size, then bytes, so that a failure names the first frame that differs. The
// ASSERT macros leave only this helper, and the calling test carries on.
void expectSameFrames(const std::vector<Bytes>& source, const std::vector<Bytes>& got, const char* what) {
    // Must come first, since the loop indexes both lists by the source's length.
    ASSERT_EQ(source.size(), got.size()) << what;
    for (size_t i = 0; i < source.size(); ++i) {
        ASSERT_EQ(source[i].size(), got[i].size()) << what << " frame " << i;
        // Compared as a plain bool, so a mismatch does not print two whole frames.
        ASSERT_TRUE(source[i] == got[i]) << what << " frame " << i;
    }
}

// NAL units of each frame, start codes and zero bytes around them left out.
std::vector<std::vector<Bytes>> nalUnits(const std::vector<Bytes>& frames) {
    std::vector<std::vector<Bytes>> out;
    for (const Bytes& f : frames) {
        std::vector<Bytes> units;
        // Each span gives offset and length within this frame, and only those bytes are copied.
        // Two frames that differ just in start code length therefore give equal lists.
        for (const codec_test::NalSpan& n : codec_test::splitAnnexB(f.data(), f.size()))
            units.emplace_back(f.begin() + n.offset, f.begin() + n.offset + n.length);
        out.push_back(units);
    }
    return out;
}

// Same frames, same NAL units in each, for muxers that rewrite start codes
// (GStreamer's parsers make every one four bytes) and for ffmpeg's H.265
// parser, which leaves the zero_byte of a four-byte start code at the end of
// the frame before.
void expectSameNalUnits(const std::vector<Bytes>& source, const std::vector<Bytes>& got, const char* what) {
    ASSERT_EQ(source.size(), got.size()) << what;
    std::vector<std::vector<Bytes>> a = nalUnits(source), b = nalUnits(got);
    // Both lists have one entry per input frame, so the count check above also covers this
    // indexing.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(a[i] == b[i]) << what << " frame " << i;
}

struct Probe {
    Json::Value root;
    explicit Probe(const std::string& path, const std::string& args) { root = codec_test::probeJson(path, args); }
};

// Lists times of decoded frames, which ffprobe reports in presentation order and in the stream's
// 90 kHz units. A frame without a pts becomes -1, which cannot match an expected time.
std::vector<int64_t> framePts(const std::string& path, const char* select) {
    Json::Value r = codec_test::probeJson(path, std::string("-select_streams ") + select +
                                                    " -show_frames -show_entries frame=pts");
    std::vector<int64_t> out;
    for (const Json::Value& f : r["frames"]) out.push_back(f.get("pts", -1).asInt64());
    return out;
}

std::vector<int64_t> expectedPts(const Es& es) {
    std::vector<int64_t> out;
    // Milliseconds to 90 kHz ticks, starting from the truncated value that was given to the
    // multiplexer: 1021 ms is 91890 ticks, not the 91920 of the exact 21.333 ms step.
    for (uint64_t ms : es.ptsMs) out.push_back(int64_t(ms * 90));
    return out;
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in, and
// that has to be the test body.
#define REQUIRE_FFMPEG() \
    if (!codec_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

// The video number does double duty: it selects the source in the tests and is also passed on as
// the multiplexer's stream code. The name becomes part of both the test name and the temporary
// file name.
struct MuxCase {
    const char* name;
    int video;  // 0 none, 2 H.264, 4 H.265
};

class OurMux : public ::testing::TestWithParam<MuxCase> {};

} // namespace

TEST_P(OurMux, FfprobeAndFfmpegReadOurTransportStream) {
    REQUIRE_FFMPEG();
    const MuxCase c = GetParam();
    // Both Es objects must stay alive for the whole test, as inputs keeps pointers to them. With
    // video 0 this one is empty and is not added.
    Es video = c.video == 2 ? h264Es() : c.video == 4 ? h265Es() : Es();
    Es audio = aacEs();
    ASSERT_FALSE(audio.frames.empty());
    std::vector<Input> inputs;
    if (c.video) {
        ASSERT_FALSE(video.frames.empty());
        // H.264 goes in as encoder type 1 with stream code 2, H.265 as encoder type 7 with stream
        // code 4.
        inputs.push_back({&video, c.video == 2 ? 1u : 7u, unsigned(c.video), true});
    }
    inputs.push_back({&audio, 54, 8, false});
    std::string path = tempPath(std::string("ours-") + c.name + ".ts");
    writeFile(path, muxTs(inputs));

    Probe p(path, "-show_programs -show_streams");
    ASSERT_EQ(1u, p.root["programs"].size());
    const Json::Value& prog = p.root["programs"][0];
    // The fixed numbers expected of our tables: program 1, its PMT on PID 0x1001 and the clock on
    // PID 0x100. That PID is the video stream when there is one and the audio stream otherwise.
    EXPECT_EQ(1, prog["program_id"].asInt());
    EXPECT_EQ(0x1001, prog["pmt_pid"].asInt());
    EXPECT_EQ(0x100, prog["pcr_pid"].asInt());
    const Json::Value& streams = p.root["streams"];
    ASSERT_EQ(inputs.size(), streams.size());
    // Keyed by PID, so the checks do not depend on the order in which ffprobe lists the streams.
    std::map<std::string, std::string> byId, typeById;
    for (const Json::Value& s : streams) {
        byId[s["id"].asString()] = s["codec_name"].asString();
        typeById[s["id"].asString()] = s["codec_tag"].asString();  // the PMT stream type
    }
    if (c.video) {
        // Elementary PIDs are handed out from 0x100 upwards with video first, so audio moves to
        // 0x101 when video is present. Stream types 0x1b, 0x24 and 0x0f stand for H.264, H.265 and
        // AAC in ADTS.
        EXPECT_EQ(c.video == 2 ? "h264" : "hevc", byId["0x100"]);
        EXPECT_EQ(c.video == 2 ? "0x001b" : "0x0024", typeById["0x100"]);
        EXPECT_EQ("aac", byId["0x101"]);
        EXPECT_EQ("0x000f", typeById["0x101"]);
    } else {
        EXPECT_EQ("aac", byId["0x100"]);
        EXPECT_EQ("0x000f", typeById["0x100"]);
    }

    if (c.video) {
        // These are absolute times: the first frame, put in at 1000 ms, must come out at 90000
        // without any offset from the multiplexer.
        EXPECT_EQ(expectedPts(video), framePts(path, "v:0"));
    }
    EXPECT_EQ(expectedPts(audio), framePts(path, "a:0"));

    // Debug level is needed because ffmpeg reports continuity errors there, and 2>&1 because its
    // log goes to stderr. Everything is decoded and the output thrown away.
    std::string log = run("ffmpeg -hide_banner -nostdin -v debug -i '" + path + "' -map 0 -f null - 2>&1");
    EXPECT_EQ(std::string::npos, log.find("Continuity check failed")) << log.substr(0, 4000);
    EXPECT_EQ(std::string::npos, log.find("CRC mismatch"));

    // Copying the streams out gives back the source elementary streams.
    if (c.video) {
        std::string out = path + (c.video == 2 ? ".h264" : ".hevc");
        run("ffmpeg -hide_banner -nostdin -v error -y -i '" + path + "' -map 0:v -c copy -f " +
            (c.video == 2 ? "h264" : "hevc") + " '" + out + "'");
        // Compared with the whole source file, so extra, missing or reordered bytes all show up.
        EXPECT_TRUE(codec_test::readFile(out) == codec_test::readFile(video.path));
        unlink(out.c_str());
    }
    std::string aout = path + ".aac";
    run("ffmpeg -hide_banner -nostdin -v error -y -i '" + path + "' -map 0:a -c copy -f adts '" + aout + "'");
    EXPECT_TRUE(codec_test::readFile(aout) == codec_test::readFile(audio.path));
    unlink(aout.c_str());

    // And our own demultiplexer reads it back frame by frame, PTS included.
    std::map<uint32_t, std::vector<uint64_t>> pts;
    PictureSize size;
    Demuxed d = demuxTs(codec_test::readFile(path), &pts, &size);
    if (c.video) {
        EXPECT_EQ(320, size.width);
        EXPECT_EQ(240, size.height);
        expectSameFrames(video.frames, d[c.video == 2 ? DEMUX_CODEC_H264 : DEMUX_CODEC_H265], "video");
        // The demultiplexer's times are in milliseconds and must equal the source values exactly,
        // as a whole number of ms survives the trip to 90 kHz and back.
        EXPECT_EQ(video.ptsMs, pts[c.video == 2 ? DEMUX_CODEC_H264 : DEMUX_CODEC_H265]);
    }
    expectSameFrames(audio.frames, d[DEMUX_CODEC_AAC], "audio");
    EXPECT_EQ(audio.ptsMs, pts[DEMUX_CODEC_AAC]);
    unlink(path.c_str());
}

TEST_P(OurMux, FfprobeAndFfmpegReadOurProgramStream) {
    REQUIRE_FFMPEG();
    const MuxCase c = GetParam();
    Es video = c.video == 2 ? h264Es() : c.video == 4 ? h265Es() : Es();
    Es audio = aacEs();
    ASSERT_FALSE(audio.frames.empty());
    std::vector<Input> inputs;
    if (c.video) {
        ASSERT_FALSE(video.frames.empty());
        inputs.push_back({&video, c.video == 2 ? 1u : 7u, unsigned(c.video), true});
    }
    inputs.push_back({&audio, 54, 8, false});
    std::vector<Bytes> units = muxPsUnits(inputs);
    std::string path = tempPath(std::string("ours-") + c.name + ".ps");
    writeFile(path, join(units));

    Probe p(path, "-show_streams");
    const Json::Value& streams = p.root["streams"];
    ASSERT_EQ(inputs.size(), streams.size());
    std::map<std::string, std::string> byId;
    for (const Json::Value& s : streams) byId[s["id"].asString()] = s["codec_name"].asString();
    if (c.video) {
        // Here the ids are PES start codes. Video is 0x1e0, while the audio id depends on the
        // case: 0x1c1 next to video and 0x1c0 when alone.
        EXPECT_EQ(c.video == 2 ? "h264" : "hevc", byId["0x1e0"]);
        EXPECT_EQ("aac", byId["0x1c1"]);
    } else {
        EXPECT_EQ("aac", byId["0x1c0"]);
    }
    if (c.video) {
        EXPECT_EQ(expectedPts(video), framePts(path, "v:0"));
    }
    EXPECT_EQ(expectedPts(audio), framePts(path, "a:0"));

    if (c.video) {
        std::string out = path + ".es";
        run("ffmpeg -hide_banner -nostdin -v error -y -i '" + path + "' -map 0:v -c copy -f " +
            (c.video == 2 ? "h264" : "hevc") + " '" + out + "'");
        EXPECT_TRUE(codec_test::readFile(out) == codec_test::readFile(video.path));
        unlink(out.c_str());
    }

    // Our demultiplexer: unit by unit as PS over RTP brings them, and as one byte stream.
    CPs2Frame d;
    Demuxed byUnit;
    for (const Bytes& u : units) {
        // A unit holds a complete frame, so a result of 1, a frame ready to be taken, is expected
        // at once without waiting for the next unit.
        ASSERT_EQ(1, d.PutPacket(u.data(), int(u.size()), 1));
        // The first frame is already in hand after PutPacket, so it is taken before NextFrame is
        // asked for another. Testing NextFrame first would skip it.
        do {
            Bytes f(size_t(d.GetFrameLen()));
            d.GetFrame(f.data());
            byUnit[d.GetEncType()].push_back(f);
            d.ClearFrame();
        } while (d.NextFrame() == 1);
    }
    // Only used when there is video; in the audio-only case the value has no meaning.
    uint32_t vcode = c.video == 2 ? DEMUX_CODEC_H264 : DEMUX_CODEC_H265;
    if (c.video) expectSameFrames(video.frames, byUnit[vcode], "video by unit");
    expectSameFrames(audio.frames, byUnit[DEMUX_CODEC_AAC], "audio by unit");
    std::map<uint32_t, std::vector<uint64_t>> pts;
    Demuxed stream = demuxPsStream(join(units), 1500, &pts);
    // Each frame's first PES carries its PTS; relative to the stream's first frame.
    auto relative = [](std::vector<uint64_t> v) {
        // Takes off the 1000 ms at which the sources start, so 1000, 1021 and 1042 become 0, 21
        // and 42. Video and audio share that origin, which also checks that their offset to each
        // other is kept.
        for (uint64_t& x : v) x -= v.empty() ? 0 : 1000;
        return v;
    };
    if (c.video) {
        EXPECT_EQ(relative(video.ptsMs), pts[vcode]);
    }
    EXPECT_EQ(relative(audio.ptsMs), pts[DEMUX_CODEC_AAC]);
    if (c.video) {
        // H.265 source frames can end in a zero byte that belongs to the next start code. Where
        // frames are cut from a continuous stream that byte may fall on either side, so only the
        // NAL units are compared.
        if (c.video == 2)
            expectSameFrames(video.frames, stream[vcode], "video as stream");
        else
            expectSameNalUnits(video.frames, stream[vcode], "video as stream");
    }
    expectSameFrames(audio.frames, stream[DEMUX_CODEC_AAC], "audio as stream");
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Streams, OurMux,
                         ::testing::Values(MuxCase{"h264-aac", 2}, MuxCase{"h265-aac", 4}, MuxCase{"aac", 0}),
                         [](const ::testing::TestParamInfo<MuxCase>& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // h264-aac becomes h264_aac. The file names still use the original
                             // spelling.
                             std::string n = i.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(TheirMux, OurTsDemuxReadsFfmpegMpegts) {
    REQUIRE_FFMPEG();
    struct Case {
        const char* name;
        int video;
        const char* extra;
    };
    for (Case c : {Case{"h264", 2, ""}, Case{"h265", 4, ""}, Case{"audio-only", 0, ""}}) {
        SCOPED_TRACE(c.name);
        // The fixtures are the same ones our multiplexers are tested with, but here the times are
        // left to ffmpeg and only the frame bytes are compared.
        Es video = c.video == 2 ? h264Es() : c.video == 4 ? h265Es() : Es();
        Es audio = aacEs();
        ASSERT_FALSE(audio.frames.empty());
        std::string path = tempPath(std::string("ffmpeg-") + c.name + ".ts");
        // One audio frame per PES, as the frames are compared one by one.
        std::string cmd = "ffmpeg -hide_banner -nostdin -v error -y ";
        if (c.video) cmd += "-i '" + video.path + "' ";
        cmd += "-i '" + audio.path + "' -c copy -pes_payload_size 0 -f mpegts '" + path + "'";
        int rc = 0;
        run(cmd + " 2>&1", &rc);
        // A failed ffmpeg run ends the test here, since the file read next could be absent or
        // incomplete.
        ASSERT_EQ(0, rc);
        Demuxed d = demuxTs(codec_test::readFile(path));
        if (c.video) expectSameFrames(video.frames, d[c.video == 2 ? DEMUX_CODEC_H264 : DEMUX_CODEC_H265], "video");
        expectSameFrames(audio.frames, d[DEMUX_CODEC_AAC], "audio");
        unlink(path.c_str());
    }
}

TEST(TheirMux, FfmpegDefaultPesSizeGivesAudioFramesInGroups) {
    REQUIRE_FFMPEG();
    Es video = h264Es();
    Es audio = aacEs();
    ASSERT_FALSE(video.frames.empty());
    ASSERT_FALSE(audio.frames.empty());
    std::string path = tempPath("ffmpeg-default.ts");
    int rc = 0;
    run("ffmpeg -hide_banner -nostdin -v error -y -i '" + video.path + "' -i '" + audio.path +
                   "' -c copy -f mpegts '" + path + "' 2>&1",
        &rc);
    ASSERT_EQ(0, rc);
    Demuxed d = demuxTs(codec_test::readFile(path));
    expectSameFrames(video.frames, d[DEMUX_CODEC_H264], "video");
    // ffmpeg packs several ADTS frames into one PES by default; each PES is one frame here.
    EXPECT_LT(d[DEMUX_CODEC_AAC].size(), audio.frames.size());
    // The grouping differs, but the bytes put end to end must match, so no audio frame is lost,
    // repeated or moved.
    EXPECT_TRUE(join(d[DEMUX_CODEC_AAC]) == join(audio.frames));
    unlink(path.c_str());
}

TEST(TheirMux, OurTsDemuxReadsGstreamerMpegtsmux) {
    REQUIRE_FFMPEG();
    if (!haveGstreamer()) GTEST_SKIP() << "GStreamer mpegtsmux not installed";
    struct Case {
        const char* name;
        int video;
    };
    for (Case c : {Case{"h264", 2}, Case{"h265", 4}, Case{"audio-only", 0}}) {
        SCOPED_TRACE(c.name);
        Es video = c.video == 2 ? h264Es() : c.video == 4 ? h265Es() : Es();
        Es audio = aacEs();
        ASSERT_FALSE(audio.frames.empty());
        std::string path = tempPath(std::string("gst-") + c.name + ".ts");
        // The muxer is named m and linked to the file first. Each source branch after it ends in
        // "m.", which asks that same muxer for another input.
        std::string cmd = "gst-launch-1.0 -q mpegtsmux name=m ! filesink location='" + path + "' ";
        if (c.video)
            cmd += "filesrc location='" + video.path + "' ! " + (c.video == 2 ? "h264parse" : "h265parse") + " ! m. ";
        cmd += "filesrc location='" + audio.path + "' ! aacparse ! m.";
        int rc = 0;
        std::string out = run(cmd + " 2>&1", &rc);
        ASSERT_EQ(0, rc) << out;
        Demuxed d = demuxTs(codec_test::readFile(path));
        // The video parsers rewrite start codes, so video is compared by NAL unit. The ADTS audio
        // frames must still match byte for byte.
        if (c.video) expectSameNalUnits(video.frames, d[c.video == 2 ? DEMUX_CODEC_H264 : DEMUX_CODEC_H265], "video");
        expectSameFrames(audio.frames, d[DEMUX_CODEC_AAC], "audio");
        unlink(path.c_str());
    }
}

TEST(TheirMux, OurPsDemuxReadsFfmpegVob) {
    REQUIRE_FFMPEG();
    Es video = h264Es();
    // MP2 is used here rather than AAC, so this test also covers the demultiplexer's MPEG-1 audio
    // code.
    Es audio = mp2Es();
    ASSERT_FALSE(video.frames.empty());
    ASSERT_FALSE(audio.frames.empty());
    std::string path = tempPath("ffmpeg.vob");
    int rc = 0;
    run("ffmpeg -hide_banner -nostdin -v error -y -i '" + video.path + "' -i '" + audio.path +
                   "' -c copy -f vob '" + path + "' 2>&1",
        &rc);
    ASSERT_EQ(0, rc);
    Bytes vob = codec_test::readFile(path);
    // The input cut into pieces of every size: frames do not depend on where the reads end.
    for (size_t chunk : {size_t(2048), size_t(1000), size_t(7), vob.size()}) {
        SCOPED_TRACE(chunk);
        Demuxed d = demuxPsStream(vob, chunk);
        expectSameFrames(video.frames, d[DEMUX_CODEC_H264], "video");
        expectSameFrames(audio.frames, d[DEMUX_CODEC_MPEG1_AUDIO], "audio");
    }
    unlink(path.c_str());
}

// Stream timing of our multiplexers: the system clock against the decode
// times (tsreport -b from tstools), DTS order (ffmpeg -v debug) and the PTS
// our demultiplexer reads back, for B-frames, low frame rates and audio alone.
namespace {

// Put in front of a command so that a hung tool cannot block the tests: it is told to stop after
// 120 seconds and killed 5 seconds later.
const char* kLimit = "timeout -k 5 120 ";

// Video in decode order with presentation pts in ms from 0, as ffmpeg's own
// TS of an x264 encode with B-frames has them.
Es loadReordered(const std::string& ts) {
    Es es;
    if (ts.empty()) return es;
    es.path = ts + ".h264";
    run(std::string(kLimit) + "ffmpeg -hide_banner -nostdin -v error -y -i '" + ts + "' -map 0:v -c copy -f h264 '" +
        es.path + "'");
    Bytes raw = codec_test::readFile(es.path);
    Json::Value root = codec_test::probeJson(ts, "-select_streams v:0 -show_entries packet=size,pts");
    // The smallest time is looked up over all the packets, as they are not in presentation order.
    // Subtracting it keeps every difference at zero or above before the cast to unsigned.
    int64_t first = INT64_MAX;
    for (const Json::Value& p : root["packets"]) first = std::min<int64_t>(first, p["pts"].asInt64());
    size_t off = 0;
    for (const Json::Value& p : root["packets"]) {
        size_t size = std::strtoull(p.get("size", "0").asString().c_str(), nullptr, 10);
        if (off + size > raw.size()) break;
        es.frames.emplace_back(raw.begin() + off, raw.begin() + off + size);
        // Ticks to milliseconds: at 25 frames a second neighbouring pictures are 3600 ticks apart,
        // which gives 40.
        es.ptsMs.push_back(uint64_t(p["pts"].asInt64() - first) / 90);
        off += size;
    }
    // Same rule as in loadEs: if the sizes do not cover the file exactly, no frame is returned.
    if (off != raw.size()) es.frames.clear();
    return es;
}

// Video in decode order, audio placed by decode time: the i-th video frame
// decodes at the i-th smallest presentation time.
std::vector<Item> decodeOrder(const std::vector<Input>& inputs) {
    std::vector<std::pair<uint64_t, Item>> keyed;
    for (const Input& in : inputs) {
        std::vector<uint64_t> sorted = in.es->ptsMs;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < in.es->frames.size(); ++i)
            keyed.push_back({in.video ? sorted[i] : in.es->ptsMs[i], Item{in.es->ptsMs[i], &in, i}});
    }
    // Video keys rise with the index, and a stable sort keeps equal ones in place, so the video
    // stays in decode order whatever audio is placed between.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : (a.second.in->video && !b.second.in->video);
    });
    std::vector<Item> out;
    for (auto& k : keyed) out.push_back(k.second);
    return out;
}

// What scanTs finds in a transport stream, with all times in 90 kHz ticks.
struct TsTiming {
    std::vector<uint64_t> pcrs;        // on the PMT's PCR PID, in order
    std::vector<uint64_t> tablePcrs;   // last PCR before each PAT
    struct Pes {
        int pid;
        uint64_t pts, dts, pcr;  // pcr: the last one before the PES
    };
    std::vector<Pes> pes;
};

// Puts a 33-bit time together from five bytes as 3, 8, 7, 8 and 7 bits, leaving out the prefix and
// marker bits. The bytes 21 00 05 BF 21 give 2 x 32768 + 191 x 128 + 16 = 90000.
uint64_t readTs33(const uint8_t* p) {
    return (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | uint64_t(p[4] >> 1);
}

// Reads the packets with code of its own, separate from our demultiplexer, so that a mistake
// shared by both multiplexer and demultiplexer would not hide. It expects 188-byte packets
// starting at offset 0.
TsTiming scanTs(const Bytes& ts, int pcrPid) {
    TsTiming t;
    uint64_t last = 0;
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        const uint8_t* p = ts.data() + off;
        int pid = ((p[1] & 0x1F) << 8) | p[2];
        // Bit 2 says that an adaptation field is present and bit 1 that there is payload; a packet
        // can have both.
        int afc = (p[3] >> 4) & 3;
        size_t at = 4;
        if (afc & 2) {
            // A field of length 0 has no flags byte, so the length is checked before the PCR flag.
            // Only the 33-bit base is read; the 27 MHz extension is left out, which keeps the
            // value in the same units as PTS and DTS.
            if (p[4] > 0 && (p[5] & 0x10) && pid == pcrPid) {
                const uint8_t* b = p + 6;
                last = (uint64_t(b[0]) << 25) | (uint64_t(b[1]) << 17) | (uint64_t(b[2]) << 9) | (uint64_t(b[3]) << 1) |
                       (b[4] >> 7);
                t.pcrs.push_back(last);
            }
            // Skips the length byte and the field itself: a length of 7 puts the payload at offset
            // 12.
            at = 5 + p[4];
        }
        // PID 0 carries the PAT. The value stored is the latest clock seen so far, or 0 if none
        // has come yet.
        if (pid == 0) t.tablePcrs.push_back(last);
        // Only packets that start a PES on the two elementary PIDs go further. The 19 bytes are
        // the 9-byte fixed header plus 5 each for PTS and DTS, so the reads below stay inside the
        // packet.
        if (!(afc & 1) || !(p[1] & 0x40) || pid < 0x100 || pid > 0x101 || at + 19 > 188) continue;
        const uint8_t* h = p + at;
        uint64_t pts = readTs33(h + 9);
        // When the header carries no DTS, the decode time equals the PTS.
        uint64_t dts = (h[7] & 0x40) ? readTs33(h + 14) : pts;
        t.pes.push_back({pid, pts, dts, last});
    }
    return t;
}

// bframes chooses between the two video fixtures, while video and audio say which streams go into
// the mux.
struct TimingCase {
    const char* name;
    bool bframes, lowRate, video, audio;
};

class MuxTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(MuxTiming, ClockLeadsDecodeTimesAndDtsRises) {
    if (!codec_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    if (!corvalent_test::haveTool("tsreport")) GTEST_SKIP() << "tsreport (tstools) not installed";
    const TimingCase& c = GetParam();
    // Odd picture sizes, sources starting at pts 0.
    Es video, audio;
    if (c.video && c.bframes)
        video = loadReordered(fixture("timing-h264-bf", "testsrc=size=322x182:rate=25",
                                      "-t 3 -c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p -f mpegts"));
    else if (c.video)
        video = loadEs(fixture("timing-h264-5fps", "testsrc=size=322x182:rate=5",
                               "-t 4 -c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p -f h264"),
                       0, 200);
    if (c.audio)
        audio = loadEs(fixture("timing-aac-8k", "sine=frequency=440:sample_rate=8000", "-t 3 -c:a aac -b:a 24k -f adts"),
                       0, 128);
    std::vector<Input> inputs;
    if (c.video) {
        ASSERT_GT(video.frames.size(), 10u);
        inputs.push_back({&video, 1, 2, true});
    }
    if (c.audio) {
        ASSERT_GT(audio.frames.size(), 10u);
        inputs.push_back({&audio, 54, 8, false});
    }
    if (c.bframes) {
        // The fixture really has frames out of presentation order.
        EXPECT_FALSE(std::is_sorted(video.ptsMs.begin(), video.ptsMs.end()));
    }

    // TS, in decode order.
    CFrame2Ts mux;
    ASSERT_EQ(0, mux.SetPackParams(c.video ? 2 : 0xFFFFFFFF, c.audio ? 8 : 0xFFFFFFFF, 7));
    Bytes ts;
    // The multiplexer receives only presentation times, in decode order, and must work out the
    // decode times itself.
    for (const Item& it : decodeOrder(inputs)) {
        const Bytes& f = it.in->es->frames[it.index];
        ASSERT_EQ(0, mux.PutFrame(f.data(), uint32_t(f.size()), it.in->encType, it.pts, frameTypeOf(*it.in, f)));
        ts.insert(ts.end(), mux.GetTsBuffer(), mux.GetTsBuffer() + mux.GetAllPackLen());
    }
    const std::string path = tempPath(std::string("timing-") + c.name + ".ts");
    writeFile(path, ts);

    const std::string report = run(std::string(kLimit) + "tsreport -b '" + path + "' 2>&1");
    EXPECT_NE(std::string::npos, report.find("PCRs found")) << report;
    EXPECT_EQ(std::string::npos, report.find("!!!")) << report;  // PCR gaps over 0.1 s, PCR not rising
    EXPECT_EQ(std::string::npos, report.find("< PCR")) << report;
    EXPECT_EQ(std::string::npos, report.find("< previous DTS")) << report;
    // Without look-ahead the first reordering can leave a DTS above its PTS
    // for the pictures of that one group; never later, never without B-frames.
    size_t above = 0;
    // Counts the matches by starting each search one character after the last hit.
    for (size_t at = report.find("< DTS"); at != std::string::npos; at = report.find("< DTS", at + 1)) ++above;
    EXPECT_LE(above, c.bframes ? 3u : 0u) << report;

    // Our own reading of the same: PCR rising in steps of at most 100 ms, a
    // DTS at least the mux delay ahead of the PCR, tables at least every 0.5 s.
    TsTiming t = scanTs(ts, 0x100);
    ASSERT_GT(t.pcrs.size(), 10u);
    for (size_t i = 1; i < t.pcrs.size(); ++i) {
        EXPECT_GE(t.pcrs[i], t.pcrs[i - 1]) << i;
        // 9000 ticks are 100 ms. If the clock fell, the unsigned difference would wrap to a huge
        // number and fail this check too.
        EXPECT_LE(t.pcrs[i] - t.pcrs[i - 1], 9000u) << i;
    }
    std::map<int, uint64_t> lastDts;
    for (const TsTiming::Pes& p : t.pes) {
        EXPECT_GE(p.dts, p.pcr + kMuxClockDelay) << "pid " << p.pid << " dts " << p.dts;
        // The first PES on a PID has nothing to be compared with. count is used for the test
        // because operator[] would add an entry of 0.
        if (lastDts.count(p.pid)) {
            EXPECT_GT(p.dts, lastDts[p.pid]) << "pid " << p.pid << " dts " << p.dts;
        }
        lastDts[p.pid] = p.dts;
    }
    // 45000 ticks are half a second, measured on the clock last seen before each PAT.
    for (size_t i = 1; i < t.tablePcrs.size(); ++i) EXPECT_LE(t.tablePcrs[i] - t.tablePcrs[i - 1], 45000u) << i;

    const std::string log =
        run(std::string(kLimit) + "ffmpeg -hide_banner -nostdin -v debug -i '" + path + "' -map 0 -f null - 2>&1");
    EXPECT_EQ(std::string::npos, log.find("out of order")) << log.substr(0, 4000);
    EXPECT_EQ(std::string::npos, log.find("Continuity check failed"));
    EXPECT_EQ(std::string::npos, log.find("timestamp discontinuity")) << log.substr(0, 4000);
    // ffmpeg sees every frame with the source's spacing.
    if (c.video) {
        std::vector<int64_t> got = framePts(path, "v:0");
        ASSERT_EQ(video.frames.size(), got.size());
        std::vector<uint64_t> sorted = video.ptsMs;
        std::sort(sorted.begin(), sorted.end());
        // ffprobe lists the frames in display order, so the source times are sorted first. Only
        // distances from the first frame are compared, which leaves the multiplexer free to shift
        // the whole stream.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(int64_t(sorted[i] * 90), got[i] - got[0]) << i;
    }
    unlink(path.c_str());

    // PS of the same frames: ffmpeg finds the DTS in order, the SCR never goes
    // back and leaves room for each pack at the mux rate, and our demultiplexer
    // gives back the source pts.
    std::vector<Bytes> units;
    {
        CFrame2Ps ps;
        ASSERT_EQ(0, ps.SetPackParams(c.video ? 2 : 0xFFFFFFFF, c.audio ? 8 : 0xFFFFFFFF, 8000, 8388608));
        for (const Item& it : decodeOrder(inputs)) {
            const Bytes& f = it.in->es->frames[it.index];
            ASSERT_EQ(0, ps.PutFrame(f.data(), uint32_t(f.size()), it.in->encType, it.pts, frameTypeOf(*it.in, f)));
            // Takes all the packs of a frame in one go, unlike muxPsUnits, which fetches them one
            // by one.
            units.emplace_back(ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
        }
    }
    uint64_t scrNext = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint8_t* h = units[i].data();
        // The clock in a pack header follows the four-byte start code. Its 33 bits are spread as
        // 3, 2, 8, 5, 2, 8 and 5 with marker bits between them, and the 27 MHz extension is left
        // out.
        uint64_t scr = (uint64_t((h[4] >> 3) & 7) << 30) | (uint64_t(h[4] & 3) << 28) | (uint64_t(h[5]) << 20) |
                       (uint64_t(h[6] >> 3) << 15) | (uint64_t(h[6] & 3) << 13) | (uint64_t(h[7]) << 5) | (h[8] >> 3);
        EXPECT_GE(scr, scrNext) << "unit " << i;
        // 20972 x 50 bytes/s
        scrNext = scr + units[i].size() * 90000 / (20972 * 50);
    }
    const std::string psPath = tempPath(std::string("timing-") + c.name + ".mpg");
    writeFile(psPath, join(units));
    const std::string psLog =
        run(std::string(kLimit) + "ffmpeg -hide_banner -nostdin -v debug -i '" + psPath + "' -map 0 -f null - 2>&1");
    EXPECT_EQ(std::string::npos, psLog.find("out of order")) << psLog.substr(0, 4000);
    EXPECT_EQ(std::string::npos, psLog.find("timestamp discontinuity")) << psLog.substr(0, 4000);
    unlink(psPath.c_str());

    std::map<uint32_t, std::vector<uint64_t>> got;
    CPs2Frame d;
    for (const Bytes& u : units) {
        int r = d.PutPacket(u.data(), int(u.size()), 0);
        ASSERT_EQ(1, r);
        // The frame PutPacket made ready is recorded before NextFrame is asked for more, as a unit
        // may hold several.
        got[d.GetEncType()].push_back(d.GetFramePts());
        d.ClearFrame();
        while (d.NextFrame() == 1) {
            got[d.GetEncType()].push_back(d.GetFramePts());
            d.ClearFrame();
        }
    }
    if (c.video) {
        // Compared without sorting: the frames come back in decode order, each with its own
        // presentation time, which is the order of video.ptsMs as well.
        EXPECT_EQ(video.ptsMs, got[DEMUX_CODEC_H264]);
    }
    if (c.audio) {
        EXPECT_EQ(audio.ptsMs, got[DEMUX_CODEC_AAC]);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, MuxTiming,
                         ::testing::Values(TimingCase{"h264_bframes", true, false, true, false},
                                           TimingCase{"h264_bframes_aac", true, false, true, true},
                                           TimingCase{"h264_5fps", false, true, true, false},
                                           TimingCase{"aac_8k_only", false, false, false, true}),
                         [](const ::testing::TestParamInfo<TimingCase>& i) { return std::string(i.param.name); });

} // namespace

TEST(OurPs, TakesEveryAdtsHeaderFfmpegTakes) {
    if (!codec_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    Es aac = aacEs();
    ASSERT_GT(aac.frames.size(), 10u);
    // The same frames as MPEG-2 ADTS (ID bit set: FF F9).
    Es mpeg2 = aac;
    // Turns the second header byte from F1 into F9. mpeg2 is a full copy, so the frames of aac
    // keep their original header.
    for (Bytes& f : mpeg2.frames) f[1] |= 0x08;
    for (const Es* es : {&aac, &mpeg2}) {
        Input in{es, 54, 8, false};
        std::vector<Bytes> units = muxPsUnits({in});
        // One non-empty unit per frame shows that no header was refused or silently dropped before
        // ffprobe is asked.
        ASSERT_EQ(es->frames.size(), units.size());
        for (const Bytes& u : units) ASSERT_FALSE(u.empty());
        const std::string path = tempPath(std::string("adts-") + (es == &aac ? "f1" : "f9") + ".mpg");
        writeFile(path, join(units));
        Json::Value r = codec_test::probeJson(path, "-count_frames -select_streams a:0 -show_entries stream=nb_read_frames");
        ASSERT_EQ(1u, r["streams"].size());
        // ffprobe writes this count into its JSON as a string, so the expected number is turned
        // into one as well. The count comes from frames actually decoded, not from a header field.
        EXPECT_EQ(std::to_string(es->frames.size()), r["streams"][0]["nb_read_frames"].asString());
        unlink(path.c_str());
    }
}

// A PES in this file can hold several MP2 frames but only one PTS, so the demultiplexer must work
// out the later times itself. Frames last 24 ms, so the times should run 0, 24, 48 and so on.
TEST(TheirMux, OurPsDemuxTimesEveryAudioFrameOfAVobPesAsFfmpegDoes) {
    REQUIRE_FFMPEG();
    Es audio = mp2Es();
    ASSERT_FALSE(audio.frames.empty());
    std::string path = tempPath("ffmpeg-audio.vob");
    int rc = 0;
    run("timeout -k 5 120 ffmpeg -hide_banner -nostdin -v error -y -i '" + audio.path + "' -c copy -f vob '" + path +
            "' 2>&1",
        &rc);
    ASSERT_EQ(0, rc);
    // ffmpeg's own reading: one packet per MP2 frame, timed from the PES PTS on.
    Json::Value r = codec_test::probeJson(path, "-select_streams a:0 -show_entries packet=pts");
    std::vector<uint64_t> expected;
    int64_t first = -1;
    for (const Json::Value& p : r["packets"]) {
        // -1 marks that no packet has been seen yet. The first packet's time becomes the origin,
        // matching the demultiplexer's stream reading, whose times count from the first frame.
        if (first < 0) first = p["pts"].asInt64();
        expected.push_back(uint64_t(p["pts"].asInt64() - first) / 90);
    }
    ASSERT_EQ(audio.frames.size(), expected.size());
    std::map<uint32_t, std::vector<uint64_t>> pts;
    Demuxed d = demuxPsStream(codec_test::readFile(path), 2048, &pts);
    expectSameFrames(audio.frames, d[DEMUX_CODEC_MPEG1_AUDIO], "audio");
    EXPECT_EQ(expected, pts[DEMUX_CODEC_MPEG1_AUDIO]);
    unlink(path.c_str());
}
