// TS receive converter: transport streams made by ffmpeg and by GStreamer's
// mpegtsmux, fed in 188- and 1316-byte pieces, give back private frames whose
// payloads are the source frames; sizes refused, queue order and its bound.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/StreamParser/StreamDecTs.h"
#include "Media/Transformat/TransformatTs.h"
#include "codec/FfmpegProbe.h"
#include "support/LogCapture.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;
using corvalent_test::LogCapture;
using corvalent_test::run;

namespace {

// Put in front of the media tool commands so that a hung tool ends as a failed test: timeout stops
// the command after 120 seconds and kills it 5 seconds later if it is still there.
const char* kLimit = "timeout -k 5 120 ";

// Releases the converter through its own destroy() and not through delete, so that TfPtr can hold
// what CTransformat::create returns.
struct TfDeleter {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};
using TfPtr = std::unique_ptr<ITransformat, TfDeleter>;

// Builds a frame that holds its own copy of n bytes. With n equal to 0 the memcpy is skipped,
// because p may then be null.
CMediaFrame frameOf(const uint8_t* p, size_t n) {
    CMediaFrame f(unsigned(n), 0);
    f.resize(unsigned(n));
    if (n) std::memcpy(f.getBuffer(), p, n);
    return f;
}

// Cuts the private header off a frame. The result is empty when no header is found or when header
// and payload together run past the frame: a header of 20 bytes announcing 100 in a frame of 110
// gives nothing. drain takes an empty result as a failure.
Bytes payloadOf(const CMediaFrame& f) {
    int dataLen = 0;
    const int head = CQVFrame::GetHeaderLength(f.getBuffer(), int(f.size()), dataLen);
    if (head <= 0 || size_t(head) + size_t(dataLen) > f.size()) return Bytes();
    return Bytes(f.getBuffer() + head, f.getBuffer() + head + dataLen);
}

// Makes a converter that is ready for putPacket; without the setParameter call putPacket answers
// -1. The EXPECT checks don't stop the test, so the result can still be null and callers assert on
// it first.
TfPtr tsConverter() {
    TfPtr tf(CTransformat::create(TRANSFORMAT_TS, TRANSFORMAT_PRIVATE));
    EXPECT_NE(nullptr, dynamic_cast<CTransformatTs*>(tf.get()));
    if (tf) {
        EXPECT_EQ(0, tf->setParameter(TransformatParameterEx("", 0)));
    }
    return tf;
}

// Gives access to flush, dropped and queued, which the tests call on the concrete class. Use it
// only on a converter that tsConverter has checked, since a failed cast would dereference null.
CTransformatTs& ts(const TfPtr& tf) { return *dynamic_cast<CTransformatTs*>(tf.get()); }

using codec_test::sizedFrames;

const std::string kVideoSrc = "testsrc=size=320x240:rate=25";
// Two seconds at 25 pictures per second give 50 pictures. B-frames make decoding order differ from
// display order, and aud=1 puts an access unit delimiter in front of each picture.
std::string h264Mkv() {
    return codec_test::makeStream("tstf-h264", kVideoSrc,
                                  "-t 2 -c:v libx264 -g 12 -bf 2 -x264-params aud=1 -pix_fmt yuv420p -f matroska");
}
std::string aacPath() {
    return codec_test::makeStream("tstf-aac", "sine=frequency=440:sample_rate=48000", "-t 2 -c:a aac -b:a 64k -f adts");
}
// The process id keeps test processes that run at the same time from overwriting each other's
// files.
std::string tempPath(const std::string& name) {
    return codec_test::fixtureDir() + "/" + name + "-" + std::to_string(getpid());
}

// The H.264 frames as ffmpeg reads them from the transport stream.
std::vector<Bytes> tsVideoFrames(const std::string& tsPath) {
    const std::string es = tsPath + ".h264";
    int rc = 0;
    run(std::string(kLimit) + "ffmpeg -hide_banner -nostdin -v error -y -i '" + tsPath + "' -map 0:v -c copy -f h264 '" +
            es + "' 2>&1",
        &rc);
    // An empty list stands for a failed command; checkStream asserts that the list is not empty.
    if (rc != 0) return {};
    const Bytes raw = codec_test::readFile(es);
    unlink(es.c_str());
    return sizedFrames(raw, tsPath, "-select_streams v:0 ");
}

// NAL units without start codes: GStreamer's parser rewrites start codes.
std::vector<Bytes> units(const std::vector<Bytes>& frames) {
    // The units of all frames go into one flat list, so picture boundaries are lost. That is why
    // checkStream also compares the number of pictures.
    std::vector<Bytes> out;
    for (const Bytes& f : frames)
        for (const codec_test::NalSpan& n : codec_test::splitAnnexB(f.data(), f.size()))
            out.emplace_back(f.begin() + long(n.offset), f.begin() + long(n.offset + n.length));
    return out;
}

// Audio and video are kept apart because each kind has its own sequence numbers. Entry i of a
// frame list belongs to entry i of its sequence list.
struct Out {
    std::vector<Bytes> video, audio;
    std::vector<int> videoSeq, audioSeq;
};

// Empties the queue until getPacket stops answering 0. A failed ASSERT leaves only this function,
// so the caller goes on and then fails on its frame counts.
void drain(ITransformat& tf, Out& o) {
    CMediaFrame f;
    while (tf.getPacket(0, f) == 0) {
        const Bytes p = payloadOf(f);
        ASSERT_FALSE(p.empty());
        if (f.getType() == 'A') {
            o.audio.push_back(p);
            o.audioSeq.push_back(f.getSequence());
        } else {
            o.video.push_back(p);
            o.videoSeq.push_back(f.getSequence());
        }
    }
}

// Feeds the whole stream once per piece size and compares what comes out with the source frames.
// With video false, pictures stays empty, so the count check also proves that no video frame
// appears. sameStartCodes selects comparison byte by byte or by NAL unit.
void checkStream(const std::string& tsPath, bool video, bool sameStartCodes) {
    const std::vector<Bytes> audio = sizedFrames(codec_test::readFile(aacPath()), aacPath(), "");
    ASSERT_FALSE(audio.empty());
    const std::vector<Bytes> pictures = video ? tsVideoFrames(tsPath) : std::vector<Bytes>();
    if (video) {
        ASSERT_FALSE(pictures.empty());
    }
    const Bytes stream = codec_test::readFile(tsPath);
    // A partial packet at the end would make the last putPacket fail for its size alone.
    ASSERT_EQ(0u, stream.size() % 188);
    for (size_t piece : {size_t(188), size_t(1316)}) {
        SCOPED_TRACE(piece);
        TfPtr tf = tsConverter();
        ASSERT_TRUE(tf);
        Out o;
        for (size_t off = 0; off < stream.size(); off += piece) {
            // The last piece may be shorter but still holds whole packets: 1880 bytes are fed as
            // 1316 and 564, which is 7 and 3 packets.
            CMediaFrame in = frameOf(stream.data() + off, std::min(piece, stream.size() - off));
            const int r = tf->putPacket(3, in);  // any track feeds track 0
            ASSERT_TRUE(r == 0 || r == 1) << r;
            drain(*tf, o);
        }
        // A picture whose PES packet gives no length is known to be complete only when the next
        // one begins, so the last one needs flush before the final drain.
        ts(tf).flush();
        drain(*tf, o);
        // The queue is emptied after each piece, so it must never reach its bound here.
        EXPECT_EQ(0u, ts(tf).dropped());
        ASSERT_EQ(audio.size(), o.audio.size());
        for (size_t i = 0; i < audio.size(); ++i) ASSERT_TRUE(audio[i] == o.audio[i]) << "audio " << i;
        if (sameStartCodes) {
            ASSERT_EQ(pictures.size(), o.video.size());
            for (size_t i = 0; i < pictures.size(); ++i) ASSERT_TRUE(pictures[i] == o.video[i]) << "video " << i;
        } else {
            ASSERT_EQ(pictures.size(), o.video.size());
            EXPECT_TRUE(units(pictures) == units(o.video));
        }
        // Sequences start at 0 and have no gaps, separately for audio and video.
        for (size_t i = 0; i < o.audioSeq.size(); ++i) ASSERT_EQ(int(i), o.audioSeq[i]);
        for (size_t i = 0; i < o.videoSeq.size(); ++i) ASSERT_EQ(int(i), o.videoSeq[i]);
    }
}

std::string ffmpegTs(bool video) {
    const std::string path = tempPath(std::string("tstf-ffmpeg-") + (video ? "av" : "a") + ".ts");
    std::string cmd = std::string(kLimit) + "ffmpeg -hide_banner -nostdin -v error -y ";
    if (video) cmd += "-i '" + h264Mkv() + "' ";
    // A PES payload size of 0 keeps the muxer from gathering several audio frames into one PES
    // packet.
    cmd += "-i '" + aacPath() + "' -c copy -pes_payload_size 0 -f mpegts '" + path + "' 2>&1";
    int rc = 0;
    run(cmd, &rc);
    return rc == 0 ? path : std::string();
}

Bytes nullPackets(size_t n) {
    Bytes b(188 * n, 0xFF);
    for (size_t i = 0; i < b.size(); i += 188) {
        // Header of a null packet: sync byte 0x47, then PID 0x1FFF from the low five bits of 0x1F
        // and the byte 0xFF, then 0x10 for payload only with counter 0.
        b[i] = 0x47;
        b[i + 1] = 0x1F;
        b[i + 2] = 0xFF;
        b[i + 3] = 0x10;
    }
    return b;
}

}  // namespace

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test body itself.
#define REQUIRE_FFMPEG() \
    if (!codec_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

TEST(TsTransformat, SizesAndEmptyQueue) {
    TfPtr tf = tsConverter();
    ASSERT_TRUE(tf);
    const Bytes nul = nullPackets(8);
    struct Row {
        size_t size;
        int want;
        const char* line;
    };
    // Only whole multiples of 188 pass, and eight packets show that seven is not an upper limit.
    // The source buffer holds 8 packets, so the largest row stays inside it.
    for (const Row& r : {Row{200, -1, "invalid frame size: 200"}, Row{187, -1, "invalid frame size: 187"},
                         Row{188 * 7 + 1, -1, "invalid frame size: 1317"}, Row{376, 0, nullptr},
                         Row{188 * 8, 0, nullptr}}) {
        SCOPED_TRACE(r.size);
        LogCapture logs;
        CMediaFrame in = frameOf(nul.data(), r.size);
        EXPECT_EQ(r.want, tf->putPacket(0, in));
        if (r.line) {
            EXPECT_EQ(1u, logs.countContaining(r.line));
        }
    }
    LogCapture logs;
    CMediaFrame empty;
    EXPECT_EQ(-1, tf->putPacket(0, empty));
    EXPECT_EQ(1u, logs.countContaining("invalid frame"));
    CMediaFrame out;
    EXPECT_EQ(1, tf->getPacket(0, out));
    EXPECT_FALSE(out.valid() && out.size() > 0);
    // Without setParameter there is no decoder.
    TfPtr bare(CTransformat::create(TRANSFORMAT_TS, TRANSFORMAT_PRIVATE));
    CMediaFrame in = frameOf(nul.data(), 188);
    EXPECT_EQ(-1, bare->putPacket(0, in));
}

TEST(TsTransformat, QueueKeepsFramesAcrossCallsAndIsBounded) {
    REQUIRE_FFMPEG();
    const std::string path = ffmpegTs(true);
    ASSERT_FALSE(path.empty());
    const Bytes stream = codec_test::readFile(path);
    TfPtr tf = tsConverter();
    ASSERT_TRUE(tf);
    // Fed whole without draining: every call after the first frame says 1,
    // and the queue stops at its bound, the oldest frames going first.
    bool sawOne = false;
    LogCapture logs;
    for (size_t off = 0; off < stream.size(); off += 1316) {
        CMediaFrame in = frameOf(stream.data() + off, std::min<size_t>(1316, stream.size() - off));
        const int r = tf->putPacket(0, in);
        if (sawOne) {
            ASSERT_EQ(1, r);
        }
        sawOne = sawOne || r == 1;
    }
    EXPECT_TRUE(sawOne);
    EXPECT_EQ(CStreamDecTs::kQueueCap, ts(tf).queued());
    EXPECT_GT(ts(tf).dropped(), 0u);
    // Each dropped frame is logged, without throttling.
    EXPECT_EQ(ts(tf).dropped(), logs.countContaining("frame queue full, oldest frame dropped"));
    // What is left comes out oldest first: sequences rise per kind.
    int lastVideo = -1, lastAudio = -1;
    CMediaFrame f;
    size_t n = 0;
    while (tf->getPacket(0, f) == 0) {
        // Dropped frames leave gaps, so the numbers are only required to rise and not to follow
        // one another.
        int& last = f.getType() == 'A' ? lastAudio : lastVideo;
        EXPECT_GT(f.getSequence(), last);
        last = f.getSequence();
        ++n;
    }
    EXPECT_EQ(CStreamDecTs::kQueueCap, n);
    EXPECT_EQ(1, tf->getPacket(0, f));
    unlink(path.c_str());
}

TEST(TsTransformat, FfmpegStreamsGiveBackTheSourceFrames) {
    REQUIRE_FFMPEG();
    for (bool video : {true, false}) {
        SCOPED_TRACE(video);
        const std::string path = ffmpegTs(video);
        ASSERT_FALSE(path.empty());
        checkStream(path, video, true);
        // Reached even when an ASSERT inside checkStream fails, since that leaves only
        // checkStream.
        unlink(path.c_str());
    }
}

TEST(TsTransformat, GStreamerStreamsGiveBackTheSourceFrames) {
    REQUIRE_FFMPEG();
    if (!corvalent_test::haveGstElements({"mpegtsmux", "matroskademux", "h264parse", "aacparse"}))
        GTEST_SKIP() << "GStreamer mpegtsmux not installed";
    const std::string path = tempPath("tstf-gst.ts");
    // Both branches end in "m.", which links them to the one muxer named m. With -q the captured
    // output is mostly error text, which the assertion below prints.
    const std::string cmd = std::string(kLimit) + "gst-launch-1.0 -q mpegtsmux name=m ! filesink location='" + path +
                            "' filesrc location='" + h264Mkv() + "' ! matroskademux ! h264parse ! m. filesrc location='" +
                            aacPath() + "' ! aacparse ! m. 2>&1";
    int rc = 0;
    const std::string out = run(cmd, &rc);
    ASSERT_EQ(0, rc) << out;
    checkStream(path, true, false);
    unlink(path.c_str());
}
