// End to end with tools we did not write: an ffmpeg-made H.264 + AAC stream
// becomes private frames, goes through the stream encoder, and
// - as RTP (RFC 4571 framed by the 2-byte length head) is depayloaded and
//   decoded by GStreamer back to the source pictures and samples;
// - as TS, TS over RTP and PS is read by ffprobe/ffmpeg with the expected
//   frame count, PTS and decoded frames.
// Skipped when ffmpeg, ffprobe or gst-launch-1.0 are missing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Media/StreamParser/StreamParser.h"
#include "support/EncodedSource.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

using namespace corvalent_test;
using corvalent_test::haveGstElement;
using corvalent_test::haveTool;
using corvalent_test::makeTempDir;
using corvalent_test::run;

// SetUp encodes a short H.264 and AAC source, splits both into access units, stamps them in
// milliseconds and keeps the hashes of their decoded frames as reference. The tests then configure
// an encoder for one output format, pass the units in as private frames and, after each Input(),
// collect output with drainAll() until an empty frame comes. The collected bytes go to a file in
// m_dir that ffmpeg, ffprobe or GStreamer reads back. The TS and PS tests share muxBoth() for
// feeding and checkMuxedFile() for times and decoded content.
Bytes drainAll(CStreamParser& enc) {
    Bytes out;
    // The cap keeps a test from hanging if the encoder never returns an empty frame; the output is
    // then cut off and the later comparisons fail.
    for (int guard = 0; guard < 100000; ++guard) {
        CMediaFrame o = enc.Output();
        if (o.size() == 0) break;
        out.insert(out.end(), o.getBuffer(), o.getBuffer() + o.size());
    }
    return out;
}

class EncoderInterop : public ::testing::Test {
protected:
    static constexpr int kVideoFrames = 50;  // 2 s at 25 fps

    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, with m_dir
        // empty.
        if (!haveTool("ffmpeg") || !haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        const std::string encoders = run("ffmpeg -hide_banner -encoders 2>/dev/null");
        // The spaces around the names demand a whole word, so libx264rgb alone doesn't count as
        // libx264.
        if (encoders.find(" libx264 ") == std::string::npos || encoders.find(" aac ") == std::string::npos)
            GTEST_SKIP() << "ffmpeg without libx264 or aac";
        m_dir = makeTempDir("corvalent_interop_");
        ASSERT_FALSE(m_dir.empty()) << "mkdtemp";
        int rc = 0;
        // With -bf 0 the decode order is the display order, so times can simply rise with the
        // index below. aud=1 starts every access unit with a delimiter, and -g 25 puts a key frame
        // at least once a second.
        run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " + std::to_string(kVideoFrames) +
                " -c:v libx264 -bf 0 -g 25 -x264-params aud=1 -pix_fmt yuv420p -f h264 " + path("src.h264"),
            &rc);
        ASSERT_EQ(rc, 0) << "libx264 encode";
        run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac -ac 1 -b:a 64k "
            "-f adts " + path("src.aac"),
            &rc);
        ASSERT_EQ(rc, 0) << "aac encode";
        m_video = splitH264(readFile(path("src.h264")));
        // One unit per picture is required: a wrong split would shift every timestamp and hash
        // comparison that follows.
        ASSERT_EQ(m_video.size(), static_cast<size_t>(kVideoFrames));
        // 40 ms is one picture at 25 fps, so the times run from 1000 to 2960 for 50 pictures.
        for (size_t i = 0; i < m_video.size(); ++i) m_video[i].ptsMs = 1000 + 40 * i;
        m_audio = splitAdts(readFile(path("src.aac")), &m_sfi, &m_channels);
        // A loose lower bound: 2 s at 48000 Hz is 96000 samples, or about 94 frames of 1024.
        ASSERT_GT(m_audio.size(), 80u);
        // The time is worked out from the index rather than added up, so rounding down never
        // builds up: frames 0 to 3 get 1000, 1021, 1042 and 1064.
        for (size_t i = 0; i < m_audio.size(); ++i) m_audio[i].ptsMs = 1000 + i * 1024 * 1000 / 48000;
        m_refVideo = frameHashes(run("ffmpeg -v error -i " + path("src.h264") + " -f framemd5 -"));
        ASSERT_EQ(m_refVideo.size(), static_cast<size_t>(kVideoFrames));
        m_refAudio = frameHashes(run("ffmpeg -v error -i " + path("src.aac") + " -f framemd5 -"));
        // The decoder must give one output frame per access unit, or the audio hashes couldn't
        // stand for the units sent.
        ASSERT_EQ(m_refAudio.size(), m_audio.size());
    }
    void TearDown() override {
        // Set CORVALENT_KEEP_INTEROP to any value to keep the files for a look after a failure.
        if (!m_dir.empty() && !getenv("CORVALENT_KEEP_INTEROP")) run("rm -rf '" + m_dir + "'");
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    // The last argument counts from 1, and video and audio are counted separately.
    CMediaFrame videoFrame(size_t i) const {
        return privateFrame(m_video[i].key ? 'I' : 'P', 2, m_video[i].data, m_video[i].ptsMs, static_cast<int>(i + 1));
    }
    CMediaFrame audioFrame(size_t i) const {
        return privateFrame('A', 26, m_audio[i].data, m_audio[i].ptsMs, static_cast<int>(i + 1));
    }

    // Video and audio frames in pts order through one encoder.
    Bytes muxBoth(CStreamParser& enc) const {
        Bytes out;
        size_t v = 0, a = 0;
        while (v < m_video.size() || a < m_audio.size()) {
            // The bounds are tested before the times are read, so neither list is indexed past its
            // end. Equal times go to video: the order starts video 1000, audio 1000, audio 1021,
            // video 1040, audio 1042. Once one list runs out, the rest of the other follows.
            const bool takeVideo = a >= m_audio.size() || (v < m_video.size() && m_video[v].ptsMs <= m_audio[a].ptsMs);
            CMediaFrame f = takeVideo ? videoFrame(v++) : audioFrame(a++);
            // An ASSERT can't be used in a function that returns a value, so a refused frame is
            // recorded as a failure and the merge goes on.
            EXPECT_EQ(enc.Input(f), 1000);
            const Bytes b = drainAll(enc);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }

    // ffprobe's packets of a file: codec type -> pts list.
    std::map<std::string, std::vector<long long>> probePackets(const std::string& file, const char* format) {
        int rc = 0;
        // p=0 drops the section names and nk=0 keeps the keys, so a packet prints like
        // stream_index=0|pts=90000 and a stream like index=0|codec_type=video. A null format
        // leaves ffprobe to detect the container.
        const std::string out =
            run(std::string("ffprobe -v error ") + (format ? std::string("-f ") + format + " " : "") +
                    "-show_entries packet=stream_index,pts:stream=index,codec_type -of compact=p=0:nk=0 " + file,
                &rc);
        EXPECT_EQ(rc, 0) << out;
        std::map<int, std::string> kinds;
        std::map<std::string, std::vector<long long>> pts;
        // Packets name their stream only by index and can be printed ahead of the stream lines
        // that give the type, so they are held here until everything is read.
        std::vector<std::pair<int, long long>> packets;
        for (const std::string& l : lines(out)) {
            std::map<std::string, std::string> kv;
            std::istringstream in(l);
            std::string field;
            while (std::getline(in, field, '|')) {
                const size_t eq = field.find('=');
                if (eq != std::string::npos) kv[field.substr(0, eq)] = field.substr(eq + 1);
            }
            // codec_type marks a stream line and stream_index a packet line; a line with neither
            // is passed over.
            if (kv.count("codec_type")) kinds[std::stoi(kv["index"])] = kv["codec_type"];
            else if (kv.count("stream_index")) packets.push_back({std::stoi(kv["stream_index"]), std::stoll(kv["pts"])});
        }
        for (const auto& p : packets) pts[kinds[p.first]].push_back(p.second);
        return pts;
    }

    // The ASSERTs here end only this function, not the calling test, so callers use it as their
    // last check or follow it with checks that stand on their own.
    void checkMuxedFile(const std::string& file, const char* format) {
        const auto pts = probePackets(file, format);
        // Checked first because at() throws when a stream type is absent.
        ASSERT_EQ(pts.count("video"), 1u) << file;
        ASSERT_EQ(pts.count("audio"), 1u) << file;
        const auto& vp = pts.at("video");
        const auto& ap = pts.at("audio");
        // The equal counts also keep the loops below inside m_video and m_audio.
        ASSERT_EQ(vp.size(), m_video.size()) << file;
        ASSERT_EQ(ap.size(), m_audio.size()) << file;
        // PTS in 90 kHz: pts in ms times 90.
        for (size_t i = 0; i < vp.size(); ++i)
            EXPECT_EQ(vp[i], static_cast<long long>(m_video[i].ptsMs * 90)) << file << " video " << i;
        // The expected value comes from the rounded millisecond time: audio frame 1 is 1021 * 90 =
        // 91890, not the 91920 that its exact time would give.
        for (size_t i = 0; i < ap.size(); ++i)
            EXPECT_EQ(ap[i], static_cast<long long>(m_audio[i].ptsMs * 90)) << file << " audio " << i;
        // Decoded pictures and samples are the source's.
        const std::string fmt = format ? std::string("-f ") + format + " " : "";
        // The map picks a single stream, so hashes of the other kind don't mix into the list.
        EXPECT_EQ(frameHashes(run("ffmpeg -v error " + fmt + "-i " + file + " -map 0:v:0 -f framemd5 -")), m_refVideo)
            << file;
        EXPECT_EQ(frameHashes(run("ffmpeg -v error " + fmt + "-i " + file + " -map 0:a:0 -f framemd5 -")), m_refAudio)
            << file;
    }

    // Stays empty until the directory is made, which TearDown relies on before it removes
    // anything.
    std::string m_dir;
    std::vector<Au> m_video;
    std::vector<Au> m_audio;
    // Filled by splitAdts() along with the channel count; both go into the decoder configuration
    // of the AAC over RTP test.
    int m_sfi = 0;
    int m_channels = 0;
    // Hashes of decoded frames rather than of encoded bytes, so a container may repackage the
    // stream as long as the pictures stay the same.
    std::vector<std::string> m_refVideo;
    std::vector<std::string> m_refAudio;
};

TEST_F(EncoderInterop, RtpH264DecodedByGStreamer) {
    if (!haveTool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
    // The elements come from separate plugin packages, so having gst-launch-1.0 doesn't mean they
    // are there.
    for (const char* e : {"rtpstreamdepay", "rtph264depay", "h264parse", "avdec_h264"})
        if (!haveGstElement(e)) GTEST_SKIP() << e << " missing";
    // The object New() returns is owned here and deleted at the end of the test.
    std::unique_ptr<CStreamParser> enc(CStreamParser::New(STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_RTP));
    ASSERT_NE(enc, nullptr);
    TRtpSendParam rp;
    rp.encType = RTP_ENC_H264;
    rp.pt = 96;
    enc->SetRtpSendParam(rp);
    TcpHeadParam head;
    head.headType = 2;  // RFC 4571 framing
    head.pktSize = 1200;
    enc->SetTcpHeadParam(head);
    Bytes stream;
    for (size_t i = 0; i < m_video.size(); ++i) {
        CMediaFrame f = videoFrame(i);
        ASSERT_EQ(enc->Input(f), 1000);
        // One picture may take several RTP packets, so all output is collected before the next
        // frame goes in.
        const Bytes b = drainAll(*enc);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    writeFile(path("v.rtps"), stream);
    int rc = 0;
    // A stored RTP stream doesn't describe itself, so the caps give the codec and clock, and
    // payload=96 must agree with rp.pt. The quotes keep the caps as one shell word, and 2>&1
    // brings GStreamer's errors into the log.
    const std::string log = run("gst-launch-1.0 -q filesrc location=" + path("v.rtps") +
                                    " ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,"
                                    "payload=96' ! rtpstreamdepay ! rtph264depay ! h264parse ! avdec_h264 ! "
                                    "videoconvert ! video/x-raw,format=I420 ! filesink location=" +
                                    path("v.yuv") + " 2>&1",
                                &rc);
    ASSERT_EQ(rc, 0) << log;
    // The raw file has no header, so size and format are given by hand; they must match the source
    // and the I420 output above, 320 * 240 * 3 / 2 = 115200 bytes a picture.
    const std::vector<std::string> got = frameHashes(
        run("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 320x240 -i " + path("v.yuv") + " -f framemd5 -"));
    EXPECT_EQ(got, m_refVideo);
}

TEST_F(EncoderInterop, RtpAacDepayloadedAndDecodedByGStreamer) {
    if (!haveTool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
    for (const char* e : {"rtpstreamdepay", "rtpmp4gdepay", "aacparse", "avdec_aac"})
        if (!haveGstElement(e)) GTEST_SKIP() << e << " missing";
    std::unique_ptr<CStreamParser> enc(CStreamParser::New(STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_RTP));
    ASSERT_NE(enc, nullptr);
    TRtpSendParam rp;
    rp.encType = RTP_ENC_AAC;
    rp.pt = 97;
    // Must equal the source's sample rate and the clock-rate in the caps below.
    rp.hz = 48000;
    enc->SetRtpSendParam(rp);
    TcpHeadParam head;
    head.headType = 2;
    enc->SetTcpHeadParam(head);
    Bytes stream, rawAus;
    for (size_t i = 0; i < m_audio.size(); ++i) {
        CMediaFrame f = audioFrame(i);
        ASSERT_EQ(enc->Input(f), 1000);
        const Bytes b = drainAll(*enc);
        stream.insert(stream.end(), b.begin(), b.end());
        // The lowest bit of the second ADTS byte says that no CRC is present: the header is 7
        // bytes when it is set and 9 when not. RTP carries the access unit without this header, so
        // the expected bytes leave it out.
        const size_t adtsHead = (m_audio[i].data[1] & 1) ? 7 : 9;
        rawAus.insert(rawAus.end(), m_audio[i].data.begin() + static_cast<long>(adtsHead), m_audio[i].data.end());
    }
    writeFile(path("a.rtps"), stream);
    // AudioSpecificConfig: AAC LC, the source's rate index and channels.
    char config[8];
    // The fields are packed into 16 bits: for 48000 Hz (index 3) and one channel, 4096 + 384 + 8 =
    // 4488, printed as 1188. Four digits and the end mark fit the buffer.
    std::snprintf(config, sizeof(config), "%04x", (2 << 11) | (m_sfi << 7) | (m_channels << 3));
    // In AAC-hbr mode each access unit has a 16-bit header, 13 bits of size and 3 of index; the
    // depayloader needs these widths to find where units begin.
    const std::string caps = std::string("'application/x-rtp-stream,media=audio,clock-rate=48000,") +
                             "encoding-name=MPEG4-GENERIC,payload=97,mode=(string)AAC-hbr,config=(string)" + config +
                             ",sizelength=(string)13,indexlength=(string)3,indexdeltalength=(string)3,"
                             "streamtype=(string)5'";
    int rc = 0;
    std::string log = run("gst-launch-1.0 -q filesrc location=" + path("a.rtps") + " ! " + caps +
                              " ! rtpstreamdepay ! rtpmp4gdepay ! filesink location=" + path("a.raw") + " 2>&1",
                          &rc);
    ASSERT_EQ(rc, 0) << log;
    // This first pipeline stops before any decoding, so a failure here points at the RTP packing
    // and not at the decoder.
    EXPECT_EQ(readFile(path("a.raw")), rawAus) << "the access units as the source has them";
    log = run("gst-launch-1.0 -q filesrc location=" + path("a.rtps") + " ! " + caps +
                  " ! rtpstreamdepay ! rtpmp4gdepay ! aacparse ! avdec_aac ! audioconvert ! "
                  "audio/x-raw,format=F32LE,layout=interleaved ! filesink location=" + path("a.f32") + " 2>&1",
              &rc);
    ASSERT_EQ(rc, 0) << log;
    // avdec_aac wraps ffmpeg's own decoder, and both sides write interleaved little-endian floats,
    // which is why the samples can be compared exactly.
    run("ffmpeg -v error -y -i " + path("src.aac") + " -f f32le " + path("ref.f32"));
    const Bytes ref = readFile(path("ref.f32"));
    // The exit code of the reference decode isn't looked at, so an empty file has to be caught
    // here.
    EXPECT_GT(ref.size(), 0u);
    EXPECT_EQ(readFile(path("a.f32")), ref) << "decoded samples";
}

TEST_F(EncoderInterop, TsReadByFfprobe) {
    std::unique_ptr<CStreamParser> enc(CStreamParser::New(STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_TS));
    ASSERT_NE(enc, nullptr);
    TsPackParam ts;
    ts.videoEncType = RTP_ENC_H264;
    ts.audioEncType = RTP_ENC_AAC;
    enc->SetTsParam(ts);
    const Bytes stream = muxBoth(*enc);
    // The output has to be whole 188-byte packets, with no partial one left at the end.
    ASSERT_EQ(stream.size() % 188, 0u);
    writeFile(path("out.ts"), stream);
    checkMuxedFile(path("out.ts"), "mpegts");
    // No continuity or demuxing complaints.
    const std::string dbg = run("ffmpeg -v debug -i " + path("out.ts") + " -f null - 2>&1");
    // ffmpeg prints the continuity message only at debug level, hence -v debug above; at the error
    // level this search would pass without proving anything.
    EXPECT_EQ(dbg.find("Continuity check failed"), std::string::npos);
    EXPECT_EQ(dbg.find("discontinuity"), std::string::npos);
    EXPECT_EQ(dbg.find("PES packet size mismatch"), std::string::npos);
}

TEST_F(EncoderInterop, TsOverRtpDepayloadedByGStreamer) {
    if (!haveTool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
    for (const char* e : {"rtpstreamdepay", "rtpmp2tdepay"})
        if (!haveGstElement(e)) GTEST_SKIP() << e << " missing";
    std::unique_ptr<CStreamParser> enc(CStreamParser::New(STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_TS_OVER_RTP));
    ASSERT_NE(enc, nullptr);
    TsPackParam ts;
    ts.videoEncType = RTP_ENC_H264;
    ts.audioEncType = RTP_ENC_AAC;
    enc->SetTsParam(ts);
    // Two layers are set up separately: the TS parameters name the codecs inside, the RTP
    // parameters describe the packets around them.
    TRtpSendParam rp;
    rp.encType = RTP_ENC_TS;
    // 33 is the static RTP payload type for MPEG-2 TS and must agree with payload=33 in the caps.
    rp.pt = 33;
    enc->SetRtpSendParam(rp);
    TcpHeadParam head;
    head.headType = 2;
    head.packAll = 1;  // all packets of a frame in one output, each with its length head
    enc->SetTcpHeadParam(head);
    // Outputs are simply joined: each packet brings its own length head, so the file stays one
    // readable framed stream.
    writeFile(path("ts.rtps"), muxBoth(*enc));
    int rc = 0;
    const std::string log = run("gst-launch-1.0 -q filesrc location=" + path("ts.rtps") +
                                    " ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=MP2T,"
                                    "payload=33' ! rtpstreamdepay ! rtpmp2tdepay ! filesink location=" +
                                    path("depay.ts") + " 2>&1",
                                &rc);
    ASSERT_EQ(rc, 0) << log;
    // What the depayloader wrote must pass the same checks as TS made directly, so the RTP layer
    // may not lose or reorder packets.
    checkMuxedFile(path("depay.ts"), "mpegts");
}

TEST_F(EncoderInterop, PsReadByFfprobe) {
    std::unique_ptr<CStreamParser> enc(CStreamParser::New(STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_PS));
    ASSERT_NE(enc, nullptr);
    PsPackParam ps;  // encode types learnt from the first frames
    ps.bitRate = 8388608;
    enc->SetPsParam(ps);
    writeFile(path("out.ps"), muxBoth(*enc));
    // mpeg is ffmpeg's name for the program stream demuxer; times and decoded frames are held to
    // the same values as for TS.
    checkMuxedFile(path("out.ps"), "mpeg");
}

} // namespace
