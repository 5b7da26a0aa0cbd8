// TS stream decoder: transport streams made by ffmpeg and by GStreamer's
// mpegtsmux, fed in 188- and 1316-byte pieces, give back the source frames
// (count and bytes; the video also decoded and compared by framemd5); the
// sizes it refuses, the private frames it makes and its bounded queue.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/StreamParser/StreamDecTs.h"
#include "codec/FfmpegProbe.h"
#include "support/LogCapture.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;
using corvalent_test::LogCapture;
using corvalent_test::run;

namespace {

// Prefix for the shell commands built below: timeout ends a tool after 120 seconds and kills it 5
// seconds later if it is still running, so a hung ffmpeg or GStreamer fails its test instead of
// blocking the run.
const char* kLimit = "timeout -k 5 120 ";

std::vector<Bytes> loadFrames(const std::string& path) {
    // An empty path gives an empty list, which the caller's check for no frames then reports.
    if (path.empty()) return std::vector<Bytes>();
    return codec_test::sizedFrames(codec_test::readFile(path), path, "");
}

const std::string kVideoSrc = "testsrc=size=320x240:rate=25";
const std::string kAudioSrc = "sine=frequency=440:sample_rate=48000";

// Video with B frames, in a container that keeps its timestamps.
std::string h264Mkv() {
    // Two seconds at 25 fps make 50 pictures with a key frame at least every 12, and the B frames
    // make decode order differ from display order.
    return codec_test::makeStream("tsdec-h264", kVideoSrc,
                                  "-t 2 -c:v libx264 -g 12 -bf 2 -x264-params aud=1 -pix_fmt yuv420p -f matroska");
}
std::string h265Mkv() {
    return codec_test::makeStream(
        "tsdec-h265", kVideoSrc,
        "-t 2 -c:v libx265 -x265-params aud=1:keyint=12:bframes=2:log-level=error -pix_fmt yuv420p -f matroska");
}
std::string aacPath() { return codec_test::makeStream("tsdec-aac", kAudioSrc, "-t 2 -c:a aac -b:a 64k -f adts"); }

std::string tempPath(const std::string& name) {
    // The process id keeps two test runs sharing the fixture directory from overwriting each
    // other's files.
    return codec_test::fixtureDir() + "/" + name + "-" + std::to_string(getpid());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The size is set before the bytes are copied in. With n of 0 the copy is skipped and the frame
// has size 0, which the size test feeds on purpose.
CMediaFrame frameOf(const uint8_t* p, size_t n) {
    CMediaFrame f(unsigned(n), 0);
    f.resize(unsigned(n));
    if (n) std::memcpy(f.getBuffer(), p, n);
    return f;
}

// Payloads and sequence numbers are split by kind and share an index, so audio[i] belongs to
// audioSeq[i]. Only types keeps the order across both kinds, and its length is the number of all
// frames drained.
struct Out {
    std::vector<Bytes> video, audio;
    std::vector<int> videoSeq, audioSeq;
    std::vector<int> types;
};

Bytes bytesOf(CMediaFrame& f) { return Bytes(f.getBuffer(), f.getBuffer() + f.size()); }

// Returns void because the ASSERT macros need that; a failed assertion leaves only this function,
// and the caller goes on with what was collected. Whatever is not type 'A' is counted as video,
// key frame or not.
void drain(CStreamDecTs& d, Out& o) {
    while (d.queued() > 0) {
        CMediaFrame f = d.Output();
        ASSERT_TRUE(f.valid());
        const int t = f.getType();
        o.types.push_back(t);
        if (t == 'A') {
            o.audio.push_back(bytesOf(f));
            o.audioSeq.push_back(f.getSequence());
        } else {
            o.video.push_back(bytesOf(f));
            o.videoSeq.push_back(f.getSequence());
        }
    }
}

// The whole stream through a raw-frame decoder in pieces of `piece` bytes.
Out decode(const Bytes& ts, size_t piece) {
    Out o;
    std::unique_ptr<CStreamParser> p(CStreamParser::New(STREAM_TYPE_TS, STREAM_TYPE_RAW_FRAME));
    auto* d = dynamic_cast<CStreamDecTs*>(p.get());
    EXPECT_NE(nullptr, d);
    if (!d) return o;
    for (size_t off = 0; off < ts.size(); off += piece) {
        // The last piece may be shorter but still holds whole packets when the stream does: 10
        // packets are 1880 bytes, fed as 1316 and then 564.
        CMediaFrame in = frameOf(ts.data() + off, std::min(piece, ts.size() - off));
        const int r = d->Input(in);
        EXPECT_TRUE(r == 0 || r == 1000) << r << " at " << off;
        drain(*d, o);
    }
    // The end of the input does not by itself close the frames still being assembled. Flush puts
    // them on the queue, so a last drain has to follow it.
    d->Flush();
    drain(*d, o);
    return o;
}

void expectSameFrames(const std::vector<Bytes>& source, const std::vector<Bytes>& got, const char* what) {
    // The count is asserted first because the loop indexes got by the size of source. Comparing
    // inside ASSERT_TRUE keeps a mismatch from printing whole frames.
    ASSERT_EQ(source.size(), got.size()) << what;
    for (size_t i = 0; i < source.size(); ++i) ASSERT_TRUE(source[i] == got[i]) << what << " frame " << i;
}

// NAL units of each frame without start codes: GStreamer's parsers rewrite
// the start codes, ffmpeg's H.265 parser moves a zero byte between frames.
std::vector<std::vector<Bytes>> nalUnits(const std::vector<Bytes>& frames) {
    std::vector<std::vector<Bytes>> out;
    for (const Bytes& f : frames) {
        std::vector<Bytes> units;
        // A span is an offset and a length inside its frame: in 00 00 00 01 65 88 the unit starts
        // at 4 and has 2 bytes.
        for (const codec_test::NalSpan& n : codec_test::splitAnnexB(f.data(), f.size()))
            units.emplace_back(f.begin() + long(n.offset), f.begin() + long(n.offset + n.length));
        out.push_back(units);
    }
    return out;
}

void expectSameNalUnits(const std::vector<Bytes>& source, const std::vector<Bytes>& got) {
    ASSERT_EQ(source.size(), got.size());
    const auto a = nalUnits(source), b = nalUnits(got);
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].size(), b[i].size()) << "frame " << i;
        // Equal unit counts make b[i][k] valid here. The message is evaluated only when the
        // comparison fails, and it reads the first byte of both units, so it relies on units not
        // being empty.
        for (size_t k = 0; k < a[i].size(); ++k)
            ASSERT_TRUE(a[i][k] == b[i][k]) << "frame " << i << " unit " << k << " sizes " << a[i][k].size() << " "
                                            << b[i][k].size() << " type " << int(a[i][k][0]) << " " << int(b[i][k][0]);
    }
}

std::vector<std::string> framemd5(const std::string& path, const char* format) {
    std::vector<std::string> v;
    // With passthrough ffmpeg writes each decoded picture once and neither repeats nor drops any
    // to keep a frame rate, which matters because a raw elementary stream has no container
    // timestamps.
    const std::string out = run(std::string(kLimit) + "ffmpeg -hide_banner -nostdin -v error -f " + format + " -i '" +
                                path + "' -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null");
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        if (l.empty() || l[0] == '#') continue;
        // A line lists stream, dts, pts, duration, size and hash. Only the text after the last
        // comma is kept, since the times differ between Matroska and a raw stream while the hash
        // of the same picture does not.
        const size_t comma = l.rfind(',');
        if (comma != std::string::npos) v.push_back(l.substr(comma + 1));
    }
    return v;
}

// Our video frames decode to the pictures of the source.
void expectSamePictures(const std::string& sourceMkv, const std::vector<Bytes>& got, const char* format) {
    Bytes joined;
    for (const Bytes& f : got) joined.insert(joined.end(), f.begin(), f.end());
    const std::string path = tempPath(std::string("tsdec-video.") + format);
    writeFile(path, joined);
    const std::vector<std::string> want = framemd5(sourceMkv, "matroska");
    // If ffmpeg failed on both inputs, two empty lists would compare equal, so the source must
    // give at least one picture.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want, framemd5(path, format));
    unlink(path.c_str());
}

struct Case {
    const char* name;
    int video;  // 0 none, 2 H.264, 4 H.265
};

std::string videoMkv(int video) { return video == 2 ? h264Mkv() : video == 4 ? h265Mkv() : std::string(); }
// Any value but 2 gives "hevc", so ask only for cases that have video.
const char* videoFormat(int video) { return video == 2 ? "h264" : "hevc"; }


// The video frames as ffmpeg reads them from the transport stream: its
// packets, cut from the elementary stream it copies out.
std::vector<Bytes> tsVideoFrames(const std::string& ts, const char* format) {
    std::vector<Bytes> frames;
    const std::string es = ts + "." + format;
    int rc = 0;
    run(std::string(kLimit) + "ffmpeg -hide_banner -nostdin -v error -y -i '" + ts + "' -map 0:v -c copy -f " + format +
            " '" + es + "' 2>&1",
        &rc);
    // A failed ffmpeg run shows up as an empty list, which checkStream asserts against.
    if (rc != 0) return frames;
    const Bytes raw = codec_test::readFile(es);
    unlink(es.c_str());
    // The packet sizes are probed in the transport stream and applied to the copied elementary
    // stream, so both must hold the same packets in the same order.
    return codec_test::sizedFrames(raw, ts, "-select_streams v:0 ");
}

// The video reference is the transport stream as ffmpeg reads it, because a muxer may have changed
// the start codes; audio is held against the ADTS source itself. sameStartCodes allows the byte
// comparison, and H.265 still goes by NAL units.
void checkStream(const Case& c, const std::string& tsPath, bool sameStartCodes) {
    const std::vector<Bytes> video = c.video ? tsVideoFrames(tsPath, videoFormat(c.video)) : std::vector<Bytes>();
    const std::vector<Bytes> audio = loadFrames(aacPath());
    ASSERT_FALSE(audio.empty());
    if (c.video) {
        ASSERT_FALSE(video.empty());
    }
    const Bytes ts = codec_test::readFile(tsPath);
    ASSERT_EQ(0u, ts.size() % 188);
    // One packet per call and seven per call: the frames must not depend on where the input is
    // cut.
    for (size_t piece : {size_t(188), size_t(1316)}) {
        SCOPED_TRACE(piece);
        Out o = decode(ts, piece);
        expectSameFrames(audio, o.audio, "audio");
        if (c.video) {
            if (sameStartCodes && c.video == 2)
                expectSameFrames(video, o.video, "video");
            else
                expectSameNalUnits(video, o.video);
            expectSamePictures(videoMkv(c.video), o.video, videoFormat(c.video));
        } else {
            EXPECT_TRUE(o.video.empty());
        }
        // Each kind numbered on its own from 0.
        for (size_t i = 0; i < o.audioSeq.size(); ++i) ASSERT_EQ(int(i), o.audioSeq[i]);
        for (size_t i = 0; i < o.videoSeq.size(); ++i) ASSERT_EQ(int(i), o.videoSeq[i]);
    }
}

// Several tests take kCases[0] and rely on it being H.264 with AAC, so new cases belong behind it.
const Case kCases[] = {{"h264-aac", 2}, {"h265-aac", 4}, {"audio-only", 0}};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself.
#define REQUIRE_FFMPEG() \
    if (!codec_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

std::string ffmpegTs(const Case& c) {
    const std::string path = tempPath(std::string("tsdec-ffmpeg-") + c.name + ".ts");
    std::string cmd = std::string(kLimit) + "ffmpeg -hide_banner -nostdin -v error -y ";
    if (c.video) cmd += "-i '" + videoMkv(c.video) + "' ";
    // One audio frame per PES, so audio frames compare one by one.
    cmd += "-i '" + aacPath() + "' -c copy -pes_payload_size 0 -f mpegts '" + path + "' 2>&1";
    int rc = 0;
    run(cmd, &rc);
    // The empty path tells the caller that muxing failed.
    return rc == 0 ? path : std::string();
}

}  // namespace

TEST(StreamDecTs, FactoryMakesTheDecoderForEachDestination) {
    for (int dst : {STREAM_TYPE_RTP, STREAM_TYPE_RAW_FRAME, STREAM_TYPE_PRIVATE_FRAME}) {
        LogCapture logs;
        std::unique_ptr<CStreamParser> p(CStreamParser::New(STREAM_TYPE_TS, dst));
        ASSERT_NE(nullptr, p);
        EXPECT_NE(nullptr, dynamic_cast<CStreamDecTs*>(p.get()));
        EXPECT_EQ(uint32_t(dst), p->dstType());
        EXPECT_EQ(1u, logs.countContaining(std::string("CStreamDec::Create [TS] -> [") + streamTypeName(dst) + "]\n"));
        ParserStatis st{};
        EXPECT_EQ(0, p->GetStatis(st));
    }
    // No decoder exists for TS to TS, and the factory answers with null instead of an object.
    EXPECT_EQ(nullptr, CStreamParser::New(STREAM_TYPE_TS, STREAM_TYPE_TS));
}

TEST(StreamDecTs, SizesNotAMultipleOf188AreRefused) {
    CStreamDecTs d(STREAM_TYPE_TS, STREAM_TYPE_RAW_FRAME);
    // Null packets: taken, nothing comes out.
    Bytes nul(188 * 8, 0xFF);
    for (size_t i = 0; i < nul.size(); i += 188) {
        // Sync byte 0x47, then PID 0x1FFF from the low five bits of 0x1F and the 0xFF after it,
        // the PID reserved for null packets. 0x10 means payload only with continuity counter 0.
        nul[i] = 0x47;
        nul[i + 1] = 0x1F;
        nul[i + 2] = 0xFF;
        nul[i + 3] = 0x10;
    }
    struct Row {
        size_t size;
        int want;
    };
    // Size 0 is refused although it is a multiple of 188; the other refused sizes lie one byte
    // beside a whole number of packets.
    for (Row r : {Row{0, -1}, Row{1, -1}, Row{187, -1}, Row{189, -1}, Row{188 * 7 + 1, -1}, Row{188 * 8 - 1, -1},
                  Row{188, 0}, Row{188 * 7, 0}, Row{188 * 8, 0}}) {
        SCOPED_TRACE(r.size);
        LogCapture logs;
        CMediaFrame in = frameOf(nul.data(), r.size);
        EXPECT_EQ(r.want, d.Input(in));
        EXPECT_EQ(r.want < 0 ? 1u : 0u, logs.countContaining("invalid frame size"));
    }
    CMediaFrame empty;
    EXPECT_EQ(-1, d.Input(empty));
    LogCapture logs;
    CMediaFrame none = d.Output();
    EXPECT_EQ(0u, none.size());
    EXPECT_EQ(1u, logs.countContaining("frame not complete."));
}

TEST(StreamDecTs, QueueKeepsOrderAndDropsTheOldestWhenFull) {
    REQUIRE_FFMPEG();
    const std::string path = ffmpegTs(kCases[0]);
    ASSERT_FALSE(path.empty());
    const Bytes ts = codec_test::readFile(path);
    // decode drains after every piece, so this run gives the full list of frames that the
    // undrained decoder is compared with.
    const Out all = decode(ts, 1316);
    const size_t total = all.types.size();
    ASSERT_GT(total, CStreamDecTs::kQueueCap + 10);

    // The host drains nothing until the end.
    CStreamDecTs d(STREAM_TYPE_TS, STREAM_TYPE_RAW_FRAME);
    LogCapture logs;
    int last = 0;
    for (size_t off = 0; off < ts.size(); off += 1316) {
        CMediaFrame in = frameOf(ts.data() + off, std::min<size_t>(1316, ts.size() - off));
        last = d.Input(in);
        ASSERT_LE(d.queued(), CStreamDecTs::kQueueCap);
    }
    EXPECT_EQ(1000, last);
    d.Flush();
    EXPECT_EQ(CStreamDecTs::kQueueCap, d.queued());
    // Each frame that arrives at a full queue pushes out one, including those Flush adds, so
    // dropped and kept frames together make the total.
    EXPECT_EQ(total - CStreamDecTs::kQueueCap, d.dropped());
    EXPECT_EQ(d.dropped(), logs.countContaining("frame queue full, oldest frame dropped"));
    // What is left is the newest frames, oldest first.
    Out kept;
    drain(d, kept);
    ASSERT_EQ(CStreamDecTs::kQueueCap, kept.types.size());
    EXPECT_TRUE(std::equal(kept.types.begin(), kept.types.end(), all.types.end() - long(CStreamDecTs::kQueueCap)));
    // How many audio and video frames survive depends on their interleaving, so each kind is
    // compared with the tail of its own list.
    EXPECT_TRUE(std::equal(kept.audio.begin(), kept.audio.end(), all.audio.end() - long(kept.audio.size())));
    EXPECT_TRUE(std::equal(kept.video.begin(), kept.video.end(), all.video.end() - long(kept.video.size())));
    // Dropped frames keep their numbers: the last video frame still carries the count of all video
    // frames less one, so a reader can see the gap.
    EXPECT_EQ(int(all.videoSeq.size()) - 1, kept.videoSeq.back());
    // Clean empties the queue and the assembly; the numbering goes on.
    CMediaFrame in = frameOf(ts.data(), 188 * 400);
    d.Input(in);
    d.Clean();
    EXPECT_EQ(0u, d.queued());
    unlink(path.c_str());
}

TEST(StreamDecTs, PrivateFramesCarryTheStreamAttributes) {
    REQUIRE_FFMPEG();
    const std::string path = ffmpegTs(kCases[0]);
    ASSERT_FALSE(path.empty());
    const Bytes ts = codec_test::readFile(path);
    const Out raw = decode(ts, 188);
    CStreamDecTs d(STREAM_TYPE_TS, STREAM_TYPE_PRIVATE_FRAME);
    std::vector<CMediaFrame> frames;
    for (size_t off = 0; off < ts.size(); off += 188) {
        CMediaFrame in = frameOf(ts.data() + off, 188);
        d.Input(in);
        while (d.queued()) frames.push_back(d.Output());
    }
    d.Flush();
    while (d.queued()) frames.push_back(d.Output());
    ASSERT_EQ(raw.types.size(), frames.size());
    size_t v = 0, a = 0;
    bool sawKey = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        CMediaFrame& f = frames[i];
        uint8_t* p = f.getBuffer();
        const int len = int(f.size());
        const bool audio = f.getType() == 'A';
        // The raw run had the same input, so its frames are the expected bodies; a and v step
        // through the two kinds separately.
        const Bytes& es = audio ? raw.audio[a++] : raw.video[v++];
        int body = 0;
        // Extension items can make the header longer than kHeaderLen, so the body is found through
        // the returned length, not at a fixed offset.
        const int head = CQVFrame::GetHeaderLength(p, len, body);
        ASSERT_GE(head, CQVFrame::kHeaderLen);
        ASSERT_EQ(int(es.size()), body);
        ASSERT_TRUE(std::equal(es.begin(), es.end(), p + head));
        EXPECT_EQ(f.getType(), CQVFrame::get_frame_type(p, len));
        // The encode type travels with key frames and audio frames.
        if (audio || f.getType() == 'I') {
            EXPECT_EQ(audio ? 26 : 2, CQVFrame::GetFrameEnc(p, len));
        }
        if (f.getType() == 'I') {
            CQVFrame::PVVideoInfo info;
            ASSERT_EQ(0, CQVFrame::get_frame_video_info(p, len, info));
            EXPECT_EQ(320, info.width);
            EXPECT_EQ(240, info.height);
            // Before a second of video was measured the rate is taken as 25;
            // after it, what the statistics measured over the decode order.
            if (!sawKey) {
                EXPECT_EQ(25, info.frameRate);
            } else {
                // The bounds include 25 as well, because a second key frame can come within the
                // first second, 12 pictures being 480 ms.
                EXPECT_GE(info.frameRate, 20);
                EXPECT_LE(info.frameRate, 30);
            }
            sawKey = true;
        }
    }
    EXPECT_TRUE(sawKey);
    unlink(path.c_str());
}

TEST(StreamDecTs, FfmpegMpegtsGivesTheSourceFrames) {
    REQUIRE_FFMPEG();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = ffmpegTs(c);
        ASSERT_FALSE(path.empty());
        checkStream(c, path, true);
        unlink(path.c_str());
    }
}

TEST(StreamDecTs, GstreamerMpegtsmuxGivesTheSourceFrames) {
    REQUIRE_FFMPEG();
    if (!corvalent_test::haveGstElements({"mpegtsmux", "matroskademux", "h264parse", "h265parse", "aacparse"}))
        GTEST_SKIP() << "GStreamer mpegtsmux not installed";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = tempPath(std::string("tsdec-gst-") + c.name + ".ts");
        // The muxer is named m and writes the file; each source branch added below ends in "m." to
        // link to it.
        std::string cmd = std::string(kLimit) + "gst-launch-1.0 -q mpegtsmux name=m ! filesink location='" + path + "' ";
        if (c.video)
            cmd += "filesrc location='" + videoMkv(c.video) + "' ! matroskademux ! " +
                   (c.video == 2 ? "h264parse" : "h265parse") + " ! m. ";
        cmd += "filesrc location='" + aacPath() + "' ! aacparse ! m.";
        int rc = 0;
        const std::string out = run(cmd + " 2>&1", &rc);
        ASSERT_EQ(0, rc) << out;
        checkStream(c, path, false);
        unlink(path.c_str());
    }
}

TEST(StreamDecTs, BrokenPacketCostsItsFrameAndTheStreamGoesOn) {
    REQUIRE_FFMPEG();
    const std::string path = ffmpegTs(kCases[0]);
    ASSERT_FALSE(path.empty());
    Bytes ts = codec_test::readFile(path);
    const Out clean = decode(ts, 188);
    // A packet in the middle loses its sync byte.
    const size_t bad = (ts.size() / 188 / 2) * 188;
    ts[bad] = 0x00;
    CStreamDecTs d(STREAM_TYPE_TS, STREAM_TYPE_RAW_FRAME);
    Out o;
    int fours = 0;
    for (size_t off = 0; off < ts.size(); off += 188) {
        CMediaFrame in = frameOf(ts.data() + off, 188);
        const int r = d.Input(in);
        // With one packet per call, result 4 counts damaged packets, and just one was damaged.
        if (r == 4) ++fours;
        EXPECT_TRUE(r == 0 || r == 4 || r == 1000) << r;
        drain(d, o);
    }
    d.Flush();
    drain(d, o);
    EXPECT_EQ(1, fours);
    const size_t total = o.types.size(), want = clean.types.size();
    EXPECT_LE(total, want);
    // The damage may cost up to two frames, no more.
    EXPECT_GE(total + 2, want);
    // The frames after the damage are the clean run's last ones.
    ASSERT_GE(o.video.size(), 10u);
    EXPECT_TRUE(std::equal(o.video.end() - 10, o.video.end(), clean.video.end() - 10));
    unlink(path.c_str());
}
