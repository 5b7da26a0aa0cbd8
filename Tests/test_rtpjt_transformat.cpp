// JT/T 1078 receive road: the stream decoder and the receive converter over
// our packer's output of ffmpeg-encoded H.264 and H.265 (with B frames) and
// AAC, given back as private frames (bytes, types, pts, per-kind sequence,
// SIM number and channel); the extension head and the information record.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/StreamParser/Frame2RtpJT.h"
#include "Media/StreamParser/StreamDecRtpJT.h"
#include "Media/Transformat/TransformatRtpJT.h"
#include "Util/CodecTable.h"
#include "codec/FfmpegProbe.h"
#include "codec/JtSource.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;
using corvalent_test::LogCapture;

namespace {

// A converter is released through its own destroy(), not through delete, so the smart pointer
// needs this deleter. Every early return out of an ASSERT then still frees the converter.
struct TfDeleter {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};
using TfPtr = std::unique_ptr<ITransformat, TfDeleter>;

// The session lines that each description here starts with; a test appends its own m= section
// behind them.
const char* kHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n";
const std::string kVideoOnly = std::string(kHead) + "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n";

// Copies the bytes into a frame of its own. The vector may change or go away afterwards, which
// lets feed() take temporaries.
CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(unsigned(b.size()), 0);
    f.resize(unsigned(b.size()));
    std::memcpy(f.getBuffer(), b.data(), b.size());
    return f;
}

// A hand-made JT/T 1078 packet.
Bytes jt(uint32_t dataType, uint8_t sub, bool marker, uint8_t pt, uint16_t seq, uint64_t sim, int channel,
         uint64_t ts, const Bytes& body) {
    // Bytes 6 and 7 hold the sequence number, high byte first; roundTrip() rewrites exactly these
    // two. The marker shares byte 5 with the payload type: marker set and type 98 give 0x80 | 0x62
    // = 0xE2.
    Bytes b = {0x30, 0x31, 0x63, 0x64, 0x81, uint8_t((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq)};
    // Six bytes, highest first: 0x102 goes out as 00 00 00 00 01 02, and bits above the 48th are
    // lost.
    for (int i = 5; i >= 0; --i) b.push_back(uint8_t(sim >> (8 * i)));
    b.push_back(uint8_t(channel));
    // Data type in the upper half, fragment position in the lower: type 3 with position 0 gives
    // 0x30, type 0 with position 1 gives 0x01.
    b.push_back(uint8_t(dataType << 4 | sub));
    if (dataType <= 3)
        for (int i = 7; i >= 0; --i) b.push_back(uint8_t(ts >> (8 * i)));
    // Only the video types 0 to 2 carry these two 16-bit intervals. The head is thus 30 bytes long
    // for video and 26 for audio (type 3), which has the timestamp but no intervals.
    if (dataType <= 2) b.insert(b.end(), {0, 40, 0, 40});
    b.push_back(uint8_t(body.size() >> 8));
    b.push_back(uint8_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Cuts the private header off. A frame whose header is not recognised, or whose announced data
// would run past its end, gives an empty result, so a comparison with a filled body fails instead
// of reading beyond the buffer.
Bytes payloadOf(const CMediaFrame& f) {
    int dataLen = 0;
    const int head = CQVFrame::GetHeaderLength(f.getBuffer(), int(f.size()), dataLen);
    if (head <= 0 || size_t(head) + size_t(dataLen) > f.size()) return Bytes();
    return Bytes(f.getBuffer() + head, f.getBuffer() + head + dataLen);
}

// The defaults are also what extOf() returns for a frame without a proper extension head; restZero
// starts as false so that such a frame cannot pass the check.
struct ExtHead {
    uint32_t kind = 0;
    uint64_t sim = 0;
    uint32_t channel = 0;
    bool restZero = false;
};

ExtHead extOf(const CMediaFrame& f) {
    ExtHead h;
    const Norvi::Lumivo::CMediaFrame ext = f.getExtHead();
    if (!ext.valid() || ext.size() != CStreamDecRtpJT::kJtExtHeadLen) return h;
    const uint8_t* b = ext.getBuffer();
    // The fields are packed without padding: kind at 0, SIM at 4, channel at 12, zeros from 16 up
    // to 84. The 8-byte SIM therefore sits at an offset that is no multiple of 8, and memcpy reads
    // it without needing alignment.
    std::memcpy(&h.kind, b, 4);
    std::memcpy(&h.sim, b + 4, 8);
    std::memcpy(&h.channel, b + 12, 4);
    h.restZero = std::all_of(b + 16, b + 84, [](uint8_t c) { return c == 0; });
    return h;
}

// May return an empty pointer: a function with a return value can only use EXPECT, so callers must
// follow up with ASSERT_TRUE(tf) before they use the result.
TfPtr jtConverter(const std::string& sdp = kVideoOnly) {
    TfPtr tf(CTransformat::create(TRANSFORMAT_RTP_JT1078, TRANSFORMAT_PRIVATE));
    EXPECT_NE(nullptr, dynamic_cast<CTransformatRtpJT*>(tf.get()));
    if (tf) {
        EXPECT_EQ(0, tf->setParameter(TransformatParameterEx(sdp.c_str(), 0)));
    }
    return tf;
}

// Puts a copy of the packet, which the caller drops at once, and takes every
// frame that is ready.
void feed(ITransformat& tf, const Bytes& pk, std::vector<CMediaFrame>& out, int track = 0) {
    CMediaFrame in = frameOf(pk);
    // A negative result fails the test, but ASSERT leaves only this helper. The tests therefore
    // also compare the number of frames collected once feeding is over.
    const int r = tf.putPacket(track, in);
    ASSERT_GE(r, 0);
    in = CMediaFrame();
    // 1 means that a frame is ready and getPacket() has to deliver it. Any other result from 0 up
    // means the packet was taken in or dropped without completing a frame, and out stays as it
    // was.
    if (r != 1) return;
    CMediaFrame f;
    ASSERT_EQ(0, tf.getPacket(track, f));
    out.push_back(f);
}

}  // namespace

TEST(RtpJTDecoder, FactoryAndConverterExist) {
    std::unique_ptr<CStreamParser> p(CStreamParser::New(STREAM_TYPE_RTPJT, STREAM_TYPE_PRIVATE_FRAME));
    auto* d = dynamic_cast<CStreamDecRtpJT*>(p.get());
    ASSERT_NE(nullptr, d);
    EXPECT_NE(nullptr, d->jtDepacketiser());
    for (int src : {TRANSFORMAT_RTP_JT1078, TRANSFORMAT_TS}) {
        // Capturing starts before create(), since the message looked for would be logged while the
        // converter is being made.
        LogCapture logs;
        TfPtr tf(CTransformat::create(src, TRANSFORMAT_PRIVATE));
        EXPECT_NE(nullptr, tf) << src;
        EXPECT_EQ(0u, logs.countContaining("not available"));
    }
}

TEST(RtpJTDecoder, ExtensionHeadCarriesSimAndChannel) {
    TfPtr tf = jtConverter();
    ASSERT_TRUE(tf);
    std::vector<CMediaFrame> got;
    // 0x102 is 258 and fills two different bytes, so a swapped byte order would show up as another
    // number.
    const uint64_t sim = 0x000000000102ull;
    const Bytes body = {0, 0, 0, 1, 0x41, 1, 2, 3};
    // Track 3 feeds track 0 as well.
    feed(*tf, jt(1, 0, true, 98, 7, sim, 3, 1000, body), got, 3);
    feed(*tf, jt(3, 0, true, 19, 8, sim, 3, 1000, {0xFF, 0xF1, 9}), got, 0);
    ASSERT_EQ(2u, got.size());
    for (const CMediaFrame& f : got) {
        const ExtHead h = extOf(f);
        EXPECT_EQ(1u, h.kind);
        EXPECT_EQ(258u, h.sim);
        EXPECT_EQ(3u, h.channel);
        EXPECT_TRUE(h.restZero);
    }
    EXPECT_EQ(body, payloadOf(got[0]));
    EXPECT_EQ('P', got[0].getType());
    EXPECT_EQ('A', got[1].getType());

    // The information record: kind, then the 80 bytes behind it.
    uint8_t record[sizeof(JtFrameInfoRecord) + 1] = {};
    ASSERT_EQ(0, tf->getFrameInfo(got[0], record + 1, sizeof(JtFrameInfoRecord)));  // unaligned on purpose
    uint32_t kind = 0, len = 0;
    const uint8_t* data = nullptr;
    // record + 1 is not aligned for the structure, so its fields are copied out by offset rather
    // than read through a JtFrameInfoRecord pointer.
    std::memcpy(&kind, record + 1 + offsetof(JtFrameInfoRecord, kind), 4);
    std::memcpy(&data, record + 1 + offsetof(JtFrameInfoRecord, data), sizeof data);
    std::memcpy(&len, record + 1 + offsetof(JtFrameInfoRecord, length), 4);
    EXPECT_EQ(1u, kind);
    // 80 is the 84-byte extension head less its 4-byte kind. The data thus begins with the 8-byte
    // SIM, and the channel follows at data[8].
    EXPECT_EQ(80u, len);
    ASSERT_NE(nullptr, data);
    uint64_t s = 0;
    std::memcpy(&s, data, 8);
    EXPECT_EQ(258u, s);
    EXPECT_EQ(3u, data[8]);

    struct Row {
        unsigned length;
        bool withHead;
        unsigned headLen;
        const char* line;
    };
    // The first two rows have a good 84-byte head and fail on the record length alone. The other
    // three pass a length that is accepted and fail on the head: none at all, 4 bytes, and 83, one
    // byte short.
    for (const Row& r : {Row{100, true, 84, "invalid param, infolen: 100"}, Row{0, true, 84, "invalid param, infolen: 0"},
                         Row{152, false, 0, "extframe is null"}, Row{152, true, 4, "extframe is null"},
                         Row{152, true, 83, "extframe is null"}}) {
        SCOPED_TRACE(r.line);
        CMediaFrame f = frameOf({1, 2, 3});
        if (r.withHead) {
            Norvi::Lumivo::CMediaFrame h(r.headLen);
            Bytes zeros(r.headLen, 0);
            h.putBuffer(zeros.data(), r.headLen);
            f.setExtHead(h);
        }
        // Larger than the longest length passed below (152), so the buffer has room whichever row
        // is run.
        uint8_t rec[160] = {};
        LogCapture logs;
        EXPECT_EQ(-1, tf->getFrameInfo(f, rec, r.length));
        EXPECT_EQ(1u, logs.countContaining(r.line));
    }
}

TEST(RtpJTDecoder, AudioParametersComeFromTheDescription) {
    struct Row {
        std::string sdp;
        unsigned channels, rateCode, count;
    };
    // A description without audio must leave the track count and the channels at 0; each of the
    // others gives one mono track with the rate from its rtpmap line.
    const Row rows[] = {
        {kVideoOnly, 0, 0, 0},
        {std::string(kHead) + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", 1, freq2freqcode(8000), 1},
        {std::string(kHead) + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", 1, freq2freqcode(8000), 1},
        {std::string(kHead) + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n", 1, freq2freqcode(16000), 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sdp);
        TfPtr tf = jtConverter(r.sdp);
        ASSERT_TRUE(tf);
        // The cast down to CTransformat gives access to the decoder that the converter made for
        // track 0, whose parameters are then checked directly.
        auto* d = dynamic_cast<CStreamDecRtpJT*>(static_cast<CTransformat*>(tf.get())->streamParser(0));
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(12u, d->param().enc_type);
        EXPECT_EQ(r.count, d->param().audio.audio_total_num);
        EXPECT_EQ(r.channels, d->param().audio.track[0].channels);
        if (r.count) {
            EXPECT_EQ(r.rateCode, d->param().audio.track[0].rateCode);
        }
        // Audio is decoded by its payload type whatever the description says.
        std::vector<CMediaFrame> got;
        // Payload type 6 appears in none of the descriptions above, and the packet must still come
        // out as an audio frame with its bytes unchanged.
        feed(*tf, jt(3, 0, true, 6, 1, 5, 1, 2000, {1, 2, 3, 4}), got);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ('A', got[0].getType());
        EXPECT_EQ(Bytes({1, 2, 3, 4}), payloadOf(got[0]));
    }
}

TEST(RtpJTDecoder, AudioTrackIndexStillReadsTrackZero) {
    CStreamDecRtpJT d(STREAM_TYPE_RTPJT, STREAM_TYPE_PRIVATE_FRAME);
    StreamDecParam p;
    p.enc_type = 12;
    p.audio.audio_total_num = 2;
    // Index 1 is selected while the two tracks differ in channels and rate. The checks below
    // expect the index to be reported as 1 but the values to be those of track 0: 2 channels and
    // 16000 Hz.
    p.audio.audio_channel = 1;
    p.audio.track[0].channels = 2;
    p.audio.track[0].rateCode = freq2freqcode(16000);
    p.audio.track[1].channels = 1;
    p.audio.track[1].rateCode = freq2freqcode(8000);
    ASSERT_EQ(0, d.SetParam(p));
    Bytes pk = jt(3, 0, true, 6, 1, 5, 1, 40000000, {1, 2, 3});
    CMediaFrame in = frameOf(pk);
    // Fed directly, the decoder answers 1000 for a completed frame, where the converter's
    // putPacket() answers 1.
    ASSERT_EQ(1000, d.Input(in));
    frameinfo info;
    ASSERT_EQ(0, d.getFrameInfo(info));
    EXPECT_EQ(uint32_t('A'), info.type);
    EXPECT_EQ(2u, info.channels);
    EXPECT_EQ(freq2freqcode(16000), info.rateCode);
    EXPECT_EQ(1u, info.audioTrackIndex);
    // The depacketiser's seconds, not taken down by the NTP epoch.
    EXPECT_EQ(CRtpJT2Frame::utcOfTimestamp(40000000), info.utc);
    EXPECT_GT(info.utc, 0u);
}

TEST(RtpJTDecoder, FramesOfOneKindOutliveThePacketsOfAnother) {
    // Video fragments around audio frames and a refused packet: the video
    // frame still comes out whole although the caller dropped every packet.
    TfPtr tf = jtConverter();
    ASSERT_TRUE(tf);
    std::vector<CMediaFrame> got;
    Bytes a(300), b(300), c(300);
    // Three different patterns, so a fragment that is missing, repeated or put in the wrong place
    // changes the joined frame.
    for (size_t i = 0; i < 300; ++i) a[i] = uint8_t(i), b[i] = uint8_t(i * 3), c[i] = uint8_t(i * 7);
    uint16_t seq = 0;
    // Positions 1, 3 and 2 are the first, middle and last fragment, and only the last has the
    // marker. The packets in between use up sequence numbers too, so the video fragments carry 0,
    // 3 and 5.
    feed(*tf, jt(0, 1, false, 98, seq++, 9, 2, 1000, a), got);
    feed(*tf, jt(3, 0, true, 19, seq++, 9, 2, 1000, {5, 5, 5}), got);
    feed(*tf, jt(1, 0, true, 98, seq++, 7, 2, 1000, {1, 1}), got);  // another SIM: dropped
    feed(*tf, jt(0, 3, false, 98, seq++, 9, 2, 1000, b), got);
    feed(*tf, jt(3, 0, true, 19, seq++, 9, 2, 1020, {6, 6, 6}), got);
    feed(*tf, jt(0, 2, true, 98, seq++, 9, 2, 1000, c), got);
    // Each audio packet is a complete frame, so both audio frames come out before the video frame
    // that was begun first.
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ('A', got[0].getType());
    EXPECT_EQ('A', got[1].getType());
    EXPECT_EQ('I', got[2].getType());
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    whole.insert(whole.end(), c.begin(), c.end());
    EXPECT_EQ(whole, payloadOf(got[2]));
    // Each kind counts for itself: the video frame is number 0 although two audio frames came out
    // before it.
    EXPECT_EQ(0, got[0].getSequence());
    EXPECT_EQ(1, got[1].getSequence());
    EXPECT_EQ(0, got[2].getSequence());
    auto* d = dynamic_cast<CStreamDecRtpJT*>(static_cast<CTransformat*>(tf.get())->streamParser(0));
    ASSERT_NE(nullptr, d);
    // Nothing collecting: the next packet lets go of the held ones.
    feed(*tf, jt(3, 0, true, 19, seq++, 9, 2, 1040, {7}), got);
    EXPECT_EQ(0u, d->heldPackets());
}

// ---- our packer's output back through the converter ----

namespace {

using Source = codec_test::FrameSource;
using codec_test::aacSource;
using codec_test::videoSource;

std::vector<Bytes> pack(CFrame2RtpJT& p, const Bytes& f, unsigned int enc, uint64_t pts, int type) {
    return codec_test::packJt(p, f, enc, pts, type);
}

// Twelve hex digits fill the six SIM bytes exactly, and the top byte is not zero, so a SIM cut
// short would be noticed.
constexpr uint64_t kSim = 0x013912345678ull;
constexpr int kChannel = 5;

// audioInside: each audio frame's packets go between the first and the
// second packet of the video frame before it.
void roundTrip(const Source& video, unsigned int videoEnc, const Source& audio, bool audioInside) {
    CFrame2RtpJT packer;
    ASSERT_EQ(0, packer.SetRtpJTParams(kChannel, kSim));
    // Only audio is described, yet the video frames must come through as well.
    TfPtr tf = jtConverter(std::string(kHead) + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n");
    ASSERT_TRUE(tf);
    // One expected frame, as a source and an index into it. The list is kept in the order in which
    // the frames are completed, which need not be the order in which they were packed.
    struct Item {
        const Source* s;
        size_t i;
    };
    std::vector<Item> items;
    std::vector<Bytes> packets;
    for (size_t i = 0; i < std::max(video.frames.size(), audio.frames.size()); ++i) {
        std::vector<Bytes> v, a;
        if (i < video.frames.size()) v = pack(packer, video.frames[i], videoEnc, video.pts[i], video.types[i]);
        if (i < audio.frames.size()) a = pack(packer, audio.frames[i], 26, audio.pts[i], 'A');
        // Audio can only go inside a video frame of two or more packets. It is then completed
        // before that video frame, hence the audio item first; a video frame of one packet falls
        // back to plain order.
        if (audioInside && v.size() > 1 && !a.empty()) {
            packets.push_back(v[0]);
            packets.insert(packets.end(), a.begin(), a.end());
            packets.insert(packets.end(), v.begin() + 1, v.end());
            items.push_back({&audio, i});
            items.push_back({&video, i});
        } else {
            packets.insert(packets.end(), v.begin(), v.end());
            packets.insert(packets.end(), a.begin(), a.end());
            if (!v.empty()) items.push_back({&video, i});
            if (!a.empty()) items.push_back({&audio, i});
        }
    }
    std::vector<CMediaFrame> got;
    uint16_t seq = 0;
    // Moving audio packets forward has put the packer's sequence numbers out of order, so the
    // stream is numbered afresh in sending order: packet 258 gets the bytes 1 and 2.
    for (Bytes& pk : packets) {
        pk[6] = uint8_t(seq >> 8);
        pk[7] = uint8_t(seq);
        ++seq;
        feed(*tf, pk, got);
    }
    ASSERT_EQ(items.size(), got.size());
    std::map<int, int> nextSeq;
    std::map<const Source*, uint64_t> firstPts;
    for (size_t k = 0; k < items.size(); ++k) {
        SCOPED_TRACE(k);
        const Item& it = items[k];
        const CMediaFrame& f = got[k];
        const int type = it.s->types[it.i];
        ASSERT_EQ(type, f.getType());
        ASSERT_TRUE(it.s->frames[it.i] == payloadOf(f));
        // Times are compared relative to the first frame of the same source: source times of 80
        // and 120 must come out as 0 and 40.
        if (!firstPts.count(it.s)) firstPts[it.s] = it.s->pts[it.i];
        EXPECT_EQ(it.s->pts[it.i] - firstPts[it.s], f.getPts());
        // I, P and B frames share one count and audio has its own; both begin at 0, the value a
        // new map entry starts with.
        EXPECT_EQ(nextSeq[type == 'A' ? 'A' : 'V']++, f.getSequence());
        const ExtHead h = extOf(f);
        EXPECT_EQ(kSim, h.sim);
        EXPECT_EQ(uint32_t(kChannel), h.channel);
        // The private header names the codec.
        const uint8_t* b = f.getBuffer();
        // The expected byte depends on the frame type alone and is the same for H.264 and H.265.
        const int want = type == 'B' ? 0xFE : type == 'I' ? 0xFD : type == 'A' ? 0xF0 : 0xFC;
        EXPECT_EQ(want, b[4]);
    }
}

const std::string kVideoSrc = "testsrc=size=352x288:rate=25";

}  // namespace

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// therefore expand inside the test body.
#define REQUIRE_FFMPEG() \
    if (!codec_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

TEST(RtpJTConverterRoundTrip, H264AndH265WithBFramesAndAac) {
    REQUIRE_FFMPEG();
    const Source a = aacSource(codec_test::makeStream("jt-aac", "sine=frequency=440:sample_rate=48000",
                                                      "-t 2 -c:a aac -b:a 64k -f adts"));
    ASSERT_FALSE(a.frames.empty());
    struct Row {
        const char* name;
        const char* args;
        unsigned enc;
    };
    for (const Row& r : {Row{"jt-h264-bf", "-t 2 -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p -f h264", 2},
                         Row{"jt-h265-bf",
                             "-t 2 -c:v libx265 -x265-params keyint=12:bframes=2:log-level=error -pix_fmt yuv420p -f hevc",
                             12}}) {
        SCOPED_TRACE(r.name);
        const Source v = videoSource(codec_test::makeStream(r.name, kVideoSrc, r.args));
        ASSERT_FALSE(v.frames.empty());
        // Without B frames the source would never have frames whose pts run against the sending
        // order, and the test would prove less than it claims.
        ASSERT_NE(v.types.end(), std::find(v.types.begin(), v.types.end(), 'B'));
        // Each run makes its own packer and converter, so no sequence count or half-collected
        // frame is carried into the second.
        roundTrip(v, r.enc, a, false);
        roundTrip(v, r.enc, a, true);
    }
}
