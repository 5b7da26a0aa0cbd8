// The retransmission store: ring sizing from real parameter sets (made by
// ffmpeg's libx264/libx265), storage and eviction, requests across the
// sequence wrap, misses, malformed frames and the component registration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/NackReciver.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Component.h"
#include "Protocol/Nack/NackStore.h"
#include "Util/ByteIO.h"
#include "codec/BitWriter.h"
#include "codec/FfmpegProbe.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

// The store is released through its own destroy(), so a plain unique_ptr, which would call delete,
// does not fit. unique_ptr skips the deleter for a null pointer, so destroy() is not called on
// one.
struct ReciverDeleter {
    void operator()(CNackReciver* r) const { r->destroy(); }
};
using ReciverPtr = std::unique_ptr<CNackReciver, ReciverDeleter>;
ReciverPtr makeReciver() { return ReciverPtr(CNackReciver::create()); }

// One RTP packet: fixed header (optionally CSRCs and an extension of the given
// words), then the payload.
Bytes rtpPacket(uint16_t seq, const Bytes& payload, unsigned csrcs = 0, int extWords = -1) {
    Bytes p(12, 0);
    // The top bits give RTP version 2, 0x10 is the extension bit, and the low four bits count the
    // CSRCs, so csrcs must stay at 15 or below. With 15 CSRCs and an extension the byte is 0x9F.
    p[0] = static_cast<uint8_t>(0x80 | csrcs | (extWords >= 0 ? 0x10 : 0));
    p[1] = 96;
    storeBe16(p.data() + 2, seq);
    storeBe32(p.data() + 4, 90000u + seq);
    storeBe32(p.data() + 8, 0x11223344);
    p.resize(12 + 4 * csrcs, 0xCC);
    // Zero words still writes a 4-byte extension head with a length of 0; only a negative extWords
    // leaves the extension out.
    if (extWords >= 0) {
        const size_t at = p.size();
        p.resize(at + 4 + 4 * size_t(extWords), 0xEE);
        storeBe16(p.data() + at, 0xBEDE);
        // The length field counts 32-bit words after the 4-byte extension head. A two-word
        // extension stores 2 here and takes 12 bytes in all.
        storeBe16(p.data() + at + 2, static_cast<unsigned>(extWords));
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

void appendInterleaved(Bytes& out, uint8_t channel, const Bytes& rtp) {
    out.push_back('$');
    out.push_back(channel);
    // The big-endian length covers the RTP packet alone, not the four bytes of head in front of
    // it. It has 16 bits, so a packet must stay within 65535 bytes.
    out.push_back(static_cast<uint8_t>(rtp.size() >> 8));
    out.push_back(static_cast<uint8_t>(rtp.size()));
    out.insert(out.end(), rtp.begin(), rtp.end());
}

CMediaFrame frameOf(const Bytes& bytes, int type) {
    // At least one byte is asked for even when there is no input. The frame then has a block but
    // nothing is put into it.
    CMediaFrame f(static_cast<unsigned>(bytes.size() ? bytes.size() : 1), CMediaFrame::packetMemory);
    if (!bytes.empty()) f.putBuffer(bytes.data(), static_cast<unsigned>(bytes.size()));
    f.setType(type);
    return f;
}

// The extension head the stream encoder writes: {u16 count; u16 first}, host order.
void setSeqHead(CMediaFrame& f, uint16_t count, uint16_t first, size_t size = 4) {
    Lumivo::CMediaFrame ext(static_cast<unsigned>(size ? size : 1));
    uint16_t head[2] = {count, first};
    Bytes bytes(size, 0);
    // The copy stops at the smaller of the two sizes, so a size of 2 yields a head with the count
    // but no first number, and a size of 12 yields the full head followed by eight zero bytes.
    std::memcpy(bytes.data(), head, std::min(size, sizeof(head)));
    if (size) ext.putBuffer(bytes.data(), static_cast<unsigned>(size));
    f.setExtHead(ext);
}

// Payload whose bytes say which packet it is, so a wrong packet shows.
Bytes payloadFor(uint16_t seq, size_t len = 40) {
    Bytes p(len);
    // The pattern depends on the number modulo 256: packet 10 carries 71, 72, 73 from its second
    // byte on, packet 11 carries 78, 79, 80. Neighbouring packets therefore never compare equal.
    for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(seq * 7 + i);
    p[0] = 0x5C;  // FU-A indicator: never a parameter set
    return p;
}

// A stored frame of count packets from first (modulo 65536), and the
// interleaved bytes of each of its packets.
struct SentFrame {
    CMediaFrame frame;
    std::vector<Bytes> packets;  // '$' head included
};

SentFrame sentFrame(uint16_t first, uint16_t count, uint8_t channel = 0, int type = 'P') {
    SentFrame s;
    Bytes all;
    for (uint16_t i = 0; i < count; ++i) {
        // The cast does the wrap: with first 65530, the seventh packet (i = 6) gets number 0.
        const uint16_t seq = static_cast<uint16_t>(first + i);
        Bytes one;
        // Payload lengths run from 30 to 79 bytes, so neighbouring packets differ in size as well,
        // and an answer assembled from wrong offsets cannot match. Packet 65535 has 65 bytes of
        // payload, 81 with both heads.
        appendInterleaved(one, channel, rtpPacket(seq, payloadFor(seq, 30 + (seq % 50))));
        // Each packet is kept on its own as well as in the joined frame, so packets[k] is the
        // exact expected answer for number first + k.
        s.packets.push_back(one);
        all.insert(all.end(), one.begin(), one.end());
    }
    s.frame = frameOf(all, type);
    setSeqHead(s.frame, count, first);
    return s;
}

// Baseline-profile H.264 SPS without VUI: no frame rate in it.
Bytes h264SpsNoVui(unsigned width, unsigned height) {
    codec_test::BitWriter bw;
    bw.u(0x67, 8).u(66, 8).u(0xC0, 8).u(30, 8).ue(0).ue(0).ue(2).ue(1).flag(false);
    // Sizes are coded as 16-pixel macroblocks minus one: 1280 x 720 becomes 79 and 44. A height of
    // 1080 is rounded down to 67 rows, so the set describes 1072 lines. The last flag before the
    // trailing bits says that no VUI follows.
    bw.ue(width / 16 - 1).ue(height / 16 - 1).flag(true).flag(true).flag(false).flag(false).trailing();
    return bw.data();
}

// First NAL unit of the given type in an Annex-B stream.
Bytes firstNal(const Bytes& annexB, bool hevc, int type) {
    // Holds the offset just behind each 00 00 01. A 4-byte start code matches on its last three
    // bytes, which leaves its leading zero at the end of the NAL unit before it.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= annexB.size(); ++i)
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t at = starts[k];
        if (at >= annexB.size()) break;
        // H.265 keeps the type in the six bits below the top bit, H.264 in the low five. 0x42
        // gives 33 for H.265, 0x67 gives 7 for H.264, the parameter set numbers used below.
        const int t = hevc ? (annexB[at] >> 1) & 0x3F : annexB[at] & 0x1F;
        if (t != type) continue;
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexB.size();
        while (end > at && annexB[end - 1] == 0) --end;  // zero byte of a 4-byte start code
        return Bytes(annexB.begin() + long(at), annexB.begin() + long(end));
    }
    // An empty result means that no unit of this type was found; the caller asserts on it before
    // building a frame.
    return Bytes();
}

// A key frame as the session sends it: SPS in one packet, then a slice.
CMediaFrame keyFrameWith(const Bytes& sps, int type = 'I', uint16_t first = 100) {
    // The delimiter goes first so that the parameter set is not in the first packet, and init has
    // to walk on to find it. No sequence head is attached, so these frames suit init but not
    // putFrame.
    Bytes all;
    appendInterleaved(all, 0, rtpPacket(first, Bytes{0x09, 0xF0}));  // access unit delimiter
    appendInterleaved(all, 0, rtpPacket(static_cast<uint16_t>(first + 1), sps));
    appendInterleaved(all, 0, rtpPacket(static_cast<uint16_t>(first + 2), payloadFor(first)));
    return frameOf(all, type);
}

Bytes bytesOf(const CMediaFrame& f) {
    return f.size() ? Bytes(f.getBuffer(), f.getBuffer() + f.size()) : Bytes();
}

Bytes concat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// A store initialised with a 1280 x 720 parameter set without a frame rate:
// 25 frames per second, 50 frames.
ReciverPtr readyStore() {
    ReciverPtr r = makeReciver();
    // A failed init yields an empty pointer, which is why each test asserts on the result before
    // it uses the store.
    if (!r->init(keyFrameWith(h264SpsNoVui(1280, 720)))) return ReciverPtr();
    return r;
}

} // namespace

// ============================================================================
// Ring sizes

TEST(NackRingFrames, ByPictureSizeAndFrameRate) {
    // The rows sit on both sides of each step. Up to 1920 x 1080 the ring holds two seconds, up to
    // 2688 x 1520 one and a half, above that one. Fractions are dropped: 25 frames per second at
    // 2560 x 1440 give 37, not 37.5. A rate of zero or less counts as 25, a rate above 60 as 60,
    // and an empty picture gives 0 frames. 65535 x 65535 does not fit a signed 32-bit product.
    struct Case {
        int64_t w, h, fps;
        int frames;
        int64_t fpsAfter;
    } cases[] = {
        {1280, 720, 30, 60, 30},   {1920, 1080, 25, 50, 25},  {1920, 1082, 25, 37, 25},
        {2560, 1440, 25, 37, 25},  {2688, 1520, 30, 45, 30},  {2688, 1521, 30, 30, 30},
        {3840, 2160, 30, 30, 30},  {1280, 720, 0, 50, 25},    {1280, 720, -3, 50, 25},
        {1280, 720, 120, 120, 60}, {1280, 720, 1, 2, 1},      {2560, 1440, 1, 1, 1},
        {0, 720, 30, 0, 30},       {1280, 0, 30, 0, 30},      {65535, 65535, 30, 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.fps));
        // nackRingFrames corrects the rate through its reference argument, so it gets a copy and
        // the table row keeps the original.
        int64_t fps = c.fps;
        EXPECT_EQ(nackRingFrames(c.w, c.h, fps), c.frames);
        // When no ring can be sized, the rate left behind is not checked.
        if (c.frames) {
            EXPECT_EQ(fps, c.fpsAfter);
        }
    }
}

struct EncodedCase {
    const char* name;
    bool hevc;
    int width, height, rate;
    int frames;
    bool fixedRate = true;  // H.264: VUI says the rate is fixed (else none is read)
};
// googletest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const EncodedCase& c, std::ostream* os) { *os << c.name; }

class NackInitFromEncoder : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(NackInitFromEncoder, RingSizedFromTheKeyFramesParameterSet) {
    if (!codec_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const EncodedCase& c = GetParam();
    const std::string input =
        "testsrc=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ":rate=" + std::to_string(c.rate);
    // One frame is enough, since only its parameter set is used. force-cfr makes x264 mark the
    // rate as fixed in the VUI; without it the H.264 case falls back to 25 frames per second.
    const std::string args = c.hevc ? "-frames:v 1 -c:v libx265 -preset ultrafast -x265-params log-level=0 -f hevc"
                                    : std::string("-frames:v 1 -c:v libx264 -preset ultrafast ") +
                                          (c.fixedRate ? "-x264-params force-cfr=1 " : "") + "-f h264";
    const std::string path = codec_test::makeStream(std::string("nack-") + c.name, input, args);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not encode " << c.name;
    const Bytes sps = firstNal(codec_test::readFile(path), c.hevc, c.hevc ? 33 : 7);
    ASSERT_FALSE(sps.empty());

    for (int type : {int('I'), int('J'), 1, 4}) {
        SCOPED_TRACE(type);
        ReciverPtr r = makeReciver();
        LogCapture logs;
        ASSERT_TRUE(r->init(keyFrameWith(sps, type)));
        EXPECT_EQ(r->capacity(), c.frames);
        EXPECT_EQ(logs.countContaining("INackReciver init success, circular queue[capacity: " +
                                       std::to_string(c.frames) + "]"),
                  1u);
        // A later key frame keeps the ring as it is.
        EXPECT_TRUE(r->init(keyFrameWith(h264SpsNoVui(3840, 2160))));
        // The second parameter set would size a ring of 25 frames, a number none of the cases
        // expects, so a ring that had been rebuilt would show here.
        EXPECT_EQ(r->capacity(), c.frames);
    }
}

// The unfixed 720p30 case expects 50 frames where its fixed twin expects 60, because its rate is
// not read and counts as 25. The 120 case is held to 60 frames per second, which gives 120 frames
// for two seconds.
INSTANTIATE_TEST_SUITE_P(Sizes, NackInitFromEncoder,
                         ::testing::Values(EncodedCase{"h264_720p30", false, 1280, 720, 30, 60},
                                           EncodedCase{"h264_1080p25", false, 1920, 1080, 25, 50},
                                           EncodedCase{"h264_1440p25", false, 2560, 1440, 25, 37},
                                           EncodedCase{"h264_2160p30", false, 3840, 2160, 30, 30},
                                           EncodedCase{"h264_720p120", false, 1280, 720, 120, 120},
                                           EncodedCase{"h264_720p30_unfixed", false, 1280, 720, 30, 50, false},
                                           EncodedCase{"h265_720p30", true, 1280, 720, 30, 60},
                                           EncodedCase{"h265_1440p25", true, 2560, 1440, 25, 37},
                                           EncodedCase{"h265_2160p30", true, 3840, 2160, 30, 30}),
                         [](const ::testing::TestParamInfo<EncodedCase>& i) { return std::string(i.param.name); });

TEST(NackInit, FrameRateMissingCountsAs25) {
    ReciverPtr r = makeReciver();
    LogCapture logs;
    ASSERT_TRUE(r->init(keyFrameWith(h264SpsNoVui(1280, 720))));
    EXPECT_EQ(r->capacity(), 50);
    EXPECT_EQ(logs.countContaining("get resolution[1280 * 720], framerate: 25."), 1u);
}

TEST(NackInit, RefusedFramesLeaveNoRing) {
    const Bytes sps = h264SpsNoVui(1280, 720);
    Bytes dollar5{'$', 0, 0x00, 0x40, 0x80};  // head promises 64 bytes, 1 is there
    Bytes cutPacket;
    appendInterleaved(cutPacket, 0, rtpPacket(1, sps));
    // The length in the head still names the whole packet, so the walk finds three bytes too few
    // behind it.
    cutPacket.resize(cutPacket.size() - 3);
    Bytes junkFirst{0x47, 0x00, 0x00, 0x10};
    Bytes headOnly{'$', 0, 0x00};
    Bytes slicesOnly;
    appendInterleaved(slicesOnly, 0, rtpPacket(1, Bytes{0x65, 0x88, 0x84}));
    // Read as an H.265 header, 0x41 would give type 32, a video parameter set. The frame must be
    // refused all the same.
    appendInterleaved(slicesOnly, 0, rtpPacket(2, Bytes{0x41, 0x9A, 0x02}));  // H.264 P slice
    Bytes extCut;  // extension bit set, 14 bytes of packet
    // The fixed header and the 4-byte extension head need 16 bytes and only 14 are there, so the
    // length of the extension cannot be read. The expected log line below names both numbers.
    appendInterleaved(extCut, 0, Bytes{0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE});
    // The parameter set in FU-A fragments, and in an aggregation packet: only a
    // packet carrying it whole is recognised.
    Bytes fragmented;
    // 0x7C marks an FU-A packet. The second byte holds the start bit (0x80) or the end bit (0x40)
    // along with the original type 7.
    Bytes fuStart{0x7C, 0x87}, fuEnd{0x7C, 0x47};
    // The first byte of the parameter set is left out because the two FU bytes already carry its
    // type and importance bits.
    fuStart.insert(fuStart.end(), sps.begin() + 1, sps.begin() + 5);
    fuEnd.insert(fuEnd.end(), sps.begin() + 5, sps.end());
    appendInterleaved(fragmented, 0, rtpPacket(1, fuStart));
    appendInterleaved(fragmented, 0, rtpPacket(2, fuEnd));
    appendInterleaved(fragmented, 0, rtpPacket(3, Bytes{0x7C, 0x85, 0x88, 0x84}));  // FU-A IDR start
    Bytes aggregated;
    // 0x78 marks an aggregation packet (STAP-A), followed by a 16-bit size for each unit. The high
    // byte can be 0 because this parameter set is far shorter than 256 bytes.
    Bytes stap{0x78, 0x00, static_cast<uint8_t>(sps.size())};
    stap.insert(stap.end(), sps.begin(), sps.end());
    appendInterleaved(aggregated, 0, rtpPacket(1, stap));
    Bytes badSps;
    appendInterleaved(badSps, 0, rtpPacket(1, Bytes{0x67, 0xFF}));
    struct Case {
        const char* name;
        CMediaFrame frame;
        const char* log;
    } cases[] = {
        {"P frame with a parameter set", keyFrameWith(sps, 'P'), nullptr},
        {"B frame", keyFrameWith(sps, 'B'), nullptr},
        {"invalid frame", CMediaFrame(), nullptr},
        {"no parameter set", frameOf(slicesOnly, 'I'), nullptr},
        {"parameter set in fragments", frameOf(fragmented, 'I'), nullptr},
        {"parameter set in an aggregation packet", frameOf(aggregated, 'I'), nullptr},
        {"5-byte datagram", frameOf(dollar5, 'I'), "find '$' failed, drop frame."},
        {"packet cut short", frameOf(cutPacket, 'I'), "find '$' failed, drop frame."},
        {"head cut short", frameOf(headOnly, 'I'), "find '$' failed, drop frame."},
        {"not interleaved", frameOf(junkFirst, 'I'), "find '$' failed, drop frame."},
        {"extension cut off", frameOf(extCut, 'I'), "NACK: get_rtp_header_size failed len: 14, hdr_size: 16"},
        {"parameter set that does not parse", frameOf(badSps, 'I'), "parse H264 sps failed, drop frame."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReciverPtr r = makeReciver();
        LogCapture logs;
        EXPECT_FALSE(r->init(c.frame));
        EXPECT_EQ(r->capacity(), 0);
        // Rows with a null log check only the refusal, not whether something was logged.
        if (c.log) {
            EXPECT_EQ(logs.countContaining(c.log), 1u);
        }
        // A refused init must leave the store as it was before. Even a well-formed frame cannot be
        // stored, and a request fails without touching the caller's channel.
        SentFrame s = sentFrame(1, 2);
        EXPECT_EQ(r->putFrame(0, s.frame), -1);
        int channel = 9;
        CMediaFrame out;
        EXPECT_EQ(r->getFrame({1}, channel, out), -1);
        EXPECT_EQ(channel, 9);
    }
}

TEST(NackInit, ParameterSetBehindCsrcsAndHeaderExtension) {
    const Bytes sps = h264SpsNoVui(1920, 1080);
    struct Case {
        const char* name;
        unsigned csrcs;
        int extWords;
    } cases[] = {{"plain", 0, -1}, {"two-word extension", 0, 2}, {"empty extension", 0, 0}, {"CSRCs", 3, -1},
                 {"CSRCs and extension", 15, 5}};
    // The parameter set moves with the header: 15 CSRCs and a five-word extension put it at byte
    // 12 + 60 + 4 + 20 = 96 of the packet.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes all;
        appendInterleaved(all, 0, rtpPacket(7, sps, c.csrcs, c.extWords));
        ReciverPtr r = makeReciver();
        ASSERT_TRUE(r->init(frameOf(all, 'I')));
        EXPECT_EQ(r->capacity(), 50);
    }
}

// ============================================================================
// Storing and serving

TEST(NackStore, ServesRequestsAcrossTheWrapByteIdentical) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    SentFrame before = sentFrame(65520, 10, 2);
    SentFrame wrap = sentFrame(65530, 10, 2);  // 65530..65535, 0..3
    SentFrame after = sentFrame(4, 10, 2);
    ASSERT_EQ(r->putFrame(2, before.frame), 0);
    ASSERT_EQ(r->putFrame(2, wrap.frame), 0);
    ASSERT_EQ(r->putFrame(2, after.frame), 0);
    // A packet's place in its frame is its distance from the first number, modulo 65536. In the
    // frame from 65530, number 65535 is packet 5 and number 2 is packet 8. The last row asks out
    // of order to show that the answer follows the request, not the sequence.
    struct Case {
        std::vector<unsigned short> seqs;
        Bytes expected;
    } cases[] = {
        {{65535, 2}, concat({&wrap.packets[5], &wrap.packets[8]})},
        {{65530}, wrap.packets[0]},
        {{3, 4}, concat({&wrap.packets[9], &after.packets[0]})},
        {{65529, 65530}, concat({&before.packets[9], &wrap.packets[0]})},
        {{0, 65535, 1}, concat({&wrap.packets[6], &wrap.packets[5], &wrap.packets[7]})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.seqs));
        int channel = -7;
        CMediaFrame out;
        ASSERT_EQ(r->getFrame(c.seqs, channel, out), 0);
        EXPECT_EQ(channel, 2);
        EXPECT_EQ(out.getLevel(), -11);
        EXPECT_EQ(bytesOf(out), c.expected);
    }
}

TEST(NackStore, RepeatedNumbersComeAgainAndMissesAreSkipped) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    SentFrame a = sentFrame(1, 5);
    ASSERT_EQ(r->putFrame(0, a.frame), 0);
    int channel = -1;
    CMediaFrame out;
    ASSERT_EQ(r->getFrame({3, 3, 4}, channel, out), 0);
    EXPECT_EQ(bytesOf(out), concat({&a.packets[2], &a.packets[2], &a.packets[3]}));

    LogCapture logs;
    ASSERT_EQ(r->getFrame({900, 3, 901}, channel, out), 0);
    EXPECT_EQ(bytesOf(out), a.packets[2]);
    // The -1 is the index of a number that was not found. The range is the ring's oldest and end
    // index, with the end not included, so one stored frame reads as 0-1.
    EXPECT_EQ(logs.countContaining("find seq: 900 in sn: -1 out of range[0-1], rtp seq range[1, 5]."), 1u);
    EXPECT_EQ(logs.countContaining("find seq: 901"), 1u);

    channel = 5;
    // A request that finds nothing still succeeds, with a valid but empty frame. Only the empty
    // list further down is an error, so callers have to look at the size as well as the result.
    ASSERT_EQ(r->getFrame({800, 801}, channel, out), 0);
    EXPECT_TRUE(out.valid());
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(channel, 5) << "nothing found names no channel";

    EXPECT_EQ(r->getFrame({}, channel, out), -1);
}

// The answer block is used again only when the caller let go of the last
// answer: one still held keeps its bytes, and a reused block holds only the
// new answer.
TEST(NackStore, HeldAnswerKeepsItsBytesAndAReusedOneReadsAsNew) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    SentFrame a = sentFrame(1, 6);
    ASSERT_EQ(r->putFrame(0, a.frame), 0);
    int channel = -1;
    CMediaFrame held;
    ASSERT_EQ(r->getFrame({2, 3}, channel, held), 0);
    const Bytes heldBytes = bytesOf(held);
    ASSERT_EQ(heldBytes, concat({&a.packets[1], &a.packets[2]}));

    CMediaFrame second;
    ASSERT_EQ(r->getFrame({5}, channel, second), 0);
    // The first answer is still referenced here, so the store has to take a new block rather than
    // write over bytes the caller may still be sending.
    EXPECT_NE(second.getBuffer(), held.getBuffer());
    EXPECT_EQ(bytesOf(held), heldBytes);
    EXPECT_EQ(bytesOf(second), a.packets[4]);

    const unsigned char* block = second.getBuffer();
    second.clear();
    // Both answers are let go, yet the block expected back is the one of the second answer, the
    // last the store handed out.
    held.clear();
    CMediaFrame third;
    third.setType('I');
    ASSERT_EQ(r->getFrame({6}, channel, third), 0);
    EXPECT_EQ(third.getBuffer(), block) << "the released block serves again";
    EXPECT_EQ(bytesOf(third), a.packets[5]);
    EXPECT_EQ(third.getLevel(), -11);
    EXPECT_NE(third.getType(), 'I') << "the caller's old attributes are gone";
    EXPECT_EQ(channel, 0);
}

TEST(NackStore, FullRingDropsTheOldestFrame) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->capacity(), 50);
    std::vector<SentFrame> sent;
    for (int i = 0; i < 51; ++i) {
        // First numbers are 20 apart and each frame has three packets, so ranges never overlap and
        // each number belongs to one frame. The wrap falls at i = 27, where 65540 becomes 4.
        sent.push_back(sentFrame(static_cast<uint16_t>(65000 + 20 * i), 3));  // wraps on the way
        ASSERT_EQ(r->putFrame(0, sent.back().frame), 0);
    }
    int channel = -1;
    CMediaFrame out;
    LogCapture logs;
    ASSERT_EQ(r->getFrame({65000, 65001, 65002}, channel, out), 0);
    EXPECT_EQ(out.size(), 0u) << "the first frame was evicted";
    // After 51 frames in a ring of 50, index 0 is gone and the valid indexes run from 1 up to, but
    // not including, 51. Each of the three missing numbers logs its own line.
    EXPECT_EQ(logs.countContaining("out of range[1-51]"), 3u);
    const uint16_t second = 65020, last = static_cast<uint16_t>(65000 + 20 * 50 + 2);
    ASSERT_EQ(r->getFrame({second, last}, channel, out), 0);
    EXPECT_EQ(bytesOf(out), concat({&sent[1].packets[0], &sent[50].packets[2]}));
}

TEST(NackStore, FramesSharedNotCopiedAndReleasedOnEviction) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    SentFrame a = sentFrame(10, 2);
    ASSERT_EQ(r->putFrame(0, a.frame), 0);
    // Shares the block: a byte changed afterwards is what a retransmission sends.
    a.frame.getBuffer()[4 + 12 + 5] ^= 0xFF;
    int channel = -1;
    CMediaFrame out;
    ASSERT_EQ(r->getFrame({10}, channel, out), 0);
    ASSERT_EQ(out.size(), a.packets[0].size());
    // Offset 21 is payload byte 5 behind the 4-byte interleaved head and the 12-byte RTP header.
    // Since the block is shared, a sender must not reuse a frame's memory once it has stored it.
    EXPECT_EQ(out.getBuffer()[4 + 12 + 5], a.frame.getBuffer()[4 + 12 + 5]);
}

TEST(NackStore, OneChannelPerAnswer) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    SentFrame video0 = sentFrame(500, 4, 0);
    SentFrame video2 = sentFrame(502, 4, 2);  // numbers 502, 503 on both channels
    SentFrame only2 = sentFrame(900, 2, 2);
    ASSERT_EQ(r->putFrame(0, video0.frame), 0);
    ASSERT_EQ(r->putFrame(2, video2.frame), 0);
    ASSERT_EQ(r->putFrame(2, only2.frame), 0);
    // The first number found fixes the channel, and later numbers are served from that channel
    // alone. 504 exists only on channel 2, so a 502 asked for after it comes from there too, while
    // 502 asked for first comes from channel 0, whose frame was stored earlier. 501 is dropped in
    // the last row because it is only on channel 0.
    struct Case {
        std::vector<unsigned short> seqs;
        int channel;
        Bytes expected;
    } cases[] = {
        {{502, 503}, 0, concat({&video0.packets[2], &video0.packets[3]})},
        {{500, 504}, 0, video0.packets[0]},  // 504 lives on channel 2 only
        {{504, 502}, 2, concat({&video2.packets[2], &video2.packets[0]})},
        {{900, 501}, 2, only2.packets[0]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.seqs));
        int channel = -1;
        CMediaFrame out;
        ASSERT_EQ(r->getFrame(c.seqs, channel, out), 0);
        EXPECT_EQ(channel, c.channel);
        EXPECT_EQ(bytesOf(out), c.expected);
    }
}

TEST(NackStore, BadExtensionHeadsAndFramesRefused) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    SentFrame ok = sentFrame(40, 3);
    ASSERT_EQ(r->putFrame(0, ok.frame), 0);

    struct PutCase {
        const char* name;
        size_t extSize;  // 0: no extension head
        const char* log;
    } puts[] = {{"no head", 0, "ext frame invalid, pkt(size: 0)."}, {"2-byte head", 2, "ext frame invalid, pkt(size: 2)."}};
    for (const PutCase& c : puts) {
        SCOPED_TRACE(c.name);
        SentFrame s = sentFrame(60, 2);
        if (c.extSize)
            setSeqHead(s.frame, 2, 60, c.extSize);
        else
            s.frame.setExtHead(Lumivo::CMediaFrame());
        LogCapture logs;
        EXPECT_EQ(r->putFrame(0, s.frame), -1);
        EXPECT_EQ(logs.countContaining(c.log), 1u);
    }
    CMediaFrame invalid;
    EXPECT_EQ(r->putFrame(0, invalid), -1);
    // A longer head carries the same two words first.
    SentFrame longHead = sentFrame(70, 2);
    setSeqHead(longHead.frame, 2, 70, 12);
    EXPECT_EQ(r->putFrame(0, longHead.frame), 0);

    // Stored frames that are no whole run of interleaved packets end the answer.
    Bytes cut = ok.packets[0];
    cut.resize(cut.size() - 1);
    Bytes dollar5{'$', 0, 0x00, 0x40, 0x80};
    Bytes notMagic = ok.packets[0];
    notMagic[0] = '#';
    Bytes shortRtp{'$', 0, 0, 2, 0x80, 0x60};  // 2-byte packet: no sequence number, skipped
    struct GetCase {
        const char* name;
        Bytes bytes;
        int result;
    } gets[] = {{"cut packet", cut, -1}, {"5-byte datagram", dollar5, -1}, {"junk magic", notMagic, -1},
                {"2-byte packet", shortRtp, 0}};
    for (const GetCase& c : gets) {
        SCOPED_TRACE(c.name);
        ReciverPtr store = readyStore();
        ASSERT_TRUE(store);
        CMediaFrame f = frameOf(c.bytes, 'P');
        setSeqHead(f, 1, 40);
        // putFrame looks at the extension head but not at the packets, so a damaged frame is
        // accepted here and the fault shows only when a request walks through it.
        ASSERT_EQ(store->putFrame(0, f), 0);
        // The output starts with known bytes so that a failed request can be told from one that
        // cleared or partly filled it.
        CMediaFrame out = frameOf(Bytes{1, 2, 3}, 'P');
        int channel = -1;
        LogCapture logs;
        EXPECT_EQ(store->getFrame({40}, channel, out), c.result);
        if (c.result < 0) {
            EXPECT_EQ(bytesOf(out), (Bytes{1, 2, 3})) << "a failed answer leaves the output alone";
            EXPECT_EQ(logs.countContaining("find '$' failed, drop frame."), 1u);
        } else {
            EXPECT_EQ(out.size(), 0u);
        }
    }
}

TEST(NackStore, HeadClaimingMoreThanTheFrameHoldsAddsNothing) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    SentFrame s = sentFrame(300, 3);
    // 305 lies inside the claimed range, so the frame is chosen, but its walk meets only 300 to
    // 302 and nothing is copied. 301 is still served in the same answer.
    setSeqHead(s.frame, 10, 300);  // claims 300..309
    ASSERT_EQ(r->putFrame(0, s.frame), 0);
    int channel = -1;
    CMediaFrame out;
    ASSERT_EQ(r->getFrame({305, 301}, channel, out), 0);
    EXPECT_EQ(bytesOf(out), s.packets[1]);
}

TEST(NackStore, LongRequestListsAreBounded) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    SentFrame s = sentFrame(1, 1);
    ASSERT_EQ(r->putFrame(0, s.frame), 0);
    // All entries ask for the one stored packet, so the answer size shows how many were honoured.
    // The limit is 4096 numbers: at 47 bytes each that makes 192512 bytes instead of 4.7 million.
    std::vector<unsigned short> many(100000, 1);
    int channel = -1;
    CMediaFrame out;
    LogCapture logs;
    ASSERT_EQ(r->getFrame(many, channel, out), 0);
    EXPECT_EQ(out.size(), 4096u * s.packets[0].size());
    EXPECT_EQ(logs.countContaining("nack list of 100000 numbers"), 1u);
}

// ============================================================================
// The ring itself

TEST(CircularQueue, AbsoluteIndexesFollowPushPopAndClear) {
    CircularQueue q(3);
    auto slot = [](int first) {
        NackFrameSlot s;
        s.firstSeq = first;
        s.packetCount = 1;
        return s;
    };
    // Pushing into a full ring drops the oldest slot without a separate pop. Five pushes into
    // three places lose indexes 0 and 1, leaving 2, 3 and 4.
    for (int i = 0; i < 5; ++i) q.push(slot(i));
    EXPECT_TRUE(q.full());
    EXPECT_EQ(q.oldestIndex(), 2);
    EXPECT_EQ(q.endIndex(), 5);
    EXPECT_EQ(q.front().firstSeq, 2);
    EXPECT_EQ(q.back().firstSeq, 4);
    for (int64_t i = q.oldestIndex(); i < q.endIndex(); ++i) EXPECT_EQ(q.at(i).firstSeq, i);
    q.pop();
    EXPECT_EQ(q.size(), 2);
    EXPECT_EQ(q.at(3).firstSeq, 3);
    q.clear();
    EXPECT_TRUE(q.empty());
    // Clearing moves the oldest index up to the end index instead of starting again at 0, so an
    // index taken before the clear can never name a slot pushed after it.
    EXPECT_EQ(q.oldestIndex(), 5);
    EXPECT_EQ(q.endIndex(), 5);
    q.push(slot(9));
    EXPECT_EQ(q.at(5).firstSeq, 9);
    EXPECT_EQ(q.back().firstSeq, 9);
}

TEST(NackSlotHolds, ModuloTheSequenceSpace) {
    // The test is whether (seq - first) modulo 65536 is below count. For 65530 and 10, number 3 is
    // at distance 9 and inside, number 4 at distance 10 and outside, and 65529 at distance 65535.
    // A negative first or a count of zero holds nothing.
    struct Case {
        int32_t first, count;
        uint16_t seq;
        bool holds;
    } cases[] = {
        {65530, 10, 65535, true}, {65530, 10, 2, true},  {65530, 10, 3, true},  {65530, 10, 4, false},
        {65530, 10, 65529, false}, {0, 1, 0, true},      {0, 1, 1, false},      {100, 0, 100, false},
        {-1, 5, 65535, false},     {65535, 1, 65535, true}, {65535, 2, 0, true}, {1, 65535, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count) + " ? " + std::to_string(c.seq));
        EXPECT_EQ(nackSlotHolds(c.first, c.count, c.seq), c.holds);
    }
}

// ============================================================================
// Threads: the send path stores while the receive path serves

TEST(NackStoreThreads, PutAndGetAtOnce) {
    ReciverPtr r = readyStore();
    ASSERT_TRUE(r);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < 3000; ++i) {
            // The numbers run up to 11999 without a wrap, and the ring keeps the last 50 frames,
            // or 200 numbers. The numbers requested below are thus present only for part of the
            // run.
            SentFrame s = sentFrame(static_cast<uint16_t>(i * 4), 4);
            r->putFrame(0, s.frame);
        }
        done = true;
    });
    // The count is not asserted, because how many requests hit depends on how the two threads
    // interleave.
    size_t served = 0;
    while (!done) {
        int channel = -1;
        CMediaFrame out;
        // The ring exists from the start, so a request returns 0 even before the first frame is
        // stored or after its numbers were evicted.
        ASSERT_EQ(r->getFrame({1, 2, 3, 4000, 8001}, channel, out), 0);
        // Every packet that came back is whole.
        InterleavedWalk walk(out.getBuffer(), out.size());
        InterleavedWalk::Step step;
        while ((step = walk.next()) == InterleavedWalk::packet) ++served;
        // A packet cut off in the answer would stop the walk with another step than end.
        EXPECT_EQ(step, InterleavedWalk::end);
    }
    sender.join();
    (void)served;
}

TEST(NackStoreThreads, InitRacesRequests) {
    ReciverPtr r = makeReciver();
    const CMediaFrame key = keyFrameWith(h264SpsNoVui(1280, 720));
    std::atomic<bool> go{false};
    std::thread reader([&] {
        // The reader spins until the flag is set, so that its requests overlap with init instead
        // of finishing before it.
        while (!go) {
        }
        for (int i = 0; i < 2000; ++i) {
            int channel = -1;
            CMediaFrame out;
            const int rc = r->getFrame({1}, channel, out);
            // Both results are right: -1 while there is no ring yet, 0 once init has made it,
            // whether or not packet 1 is stored by then.
            EXPECT_TRUE(rc == -1 || rc == 0);
        }
    });
    go = true;
    EXPECT_TRUE(r->init(key));
    SentFrame s = sentFrame(1, 1);
    EXPECT_EQ(r->putFrame(0, s.frame), 0);
    reader.join();
}

// ============================================================================
// The component

TEST(NackReciverComponent, RegisteredOnceAndCreatesThroughTheRegistry) {
    LogCapture logs;
    initCorvalentNackReciverComponent();
    Component::IFactoryUnknown* first = Component::CComponentHelper::getComponentFactory("INackReciver");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->serverKind(), "Local");
    // A second registration logs again but must keep the first factory, so pointers handed out
    // earlier stay the registered ones.
    initCorvalentNackReciverComponent();
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory("INackReciver"), first);
    EXPECT_EQ(logs.countContaining("[CorvalentComponent] initCorvalentNackReciverComponent \n"), 2u);

    // From here on the store is used only through the interface the registry returns, which shows
    // that a created object goes through the same steps: refused before init, then storing and
    // serving.
    Component::TComPtr<INackReciver> store = Component::createComponentObject<INackReciver>("INackReciver", nullptr);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->getVersion().name(), "INackReciver");
    SentFrame s = sentFrame(1, 1);
    EXPECT_EQ(store->putFrame(0, s.frame), -1) << "no ring before init";
    ASSERT_TRUE(store->init(keyFrameWith(h264SpsNoVui(640, 480))));
    EXPECT_EQ(store->putFrame(0, s.frame), 0);
    int channel = -1;
    CMediaFrame out;
    EXPECT_EQ(store->getFrame({1}, channel, out), 0);
    EXPECT_EQ(bytesOf(out), s.packets[0]);
}
