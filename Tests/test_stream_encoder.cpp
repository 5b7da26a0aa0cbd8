// The stream encoder: private frames to framed packets of each destination
// kind, with the real packers (and a scripted one for packer failures).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Media/StreamParser/Frame2Packet.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Media/StreamParser/StreamParser.h"
#include "support/LogCapture.h"
#include "support/RtpWire.h"

using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Filled by position in the tests, so {'A', 14} sets type and enc and {'W', -1, 'M'} sets the
// subtype. A field added in the middle would shift those values without a compile error.
struct FrameSpec {
    int type = 'P';       // media frame type code
    // With -1 no encode item is written at all, which is how the tests get a P frame that does not
    // say its codec.
    int enc = -1;         // private-frame encode code (written for I, J and audio frames)
    int subType = -1;     // header subtype, when set
    uint64_t pts = 40;
    int seq = 1;
};

// Builds the private frame in two steps. The attributes are set first, then SetLength tells the
// total size and where the payload starts, and Make fills in the head. The attributes must come
// before SetLength, because the items carried decide how long the head is.
Bytes privateBytes(const FrameSpec& s, const Bytes& payload) {
    CQVFrame q;
    q.SetFrameType(static_cast<unsigned char>(s.type));
    q.SetFrameSeq(static_cast<unsigned int>(s.seq));
    if (s.type == 'A') q.SetAudioParams(1, 3);
    // Resolution and frame rate go only into types I, J and 1; a P frame is built without them.
    if (s.type == 'I' || s.type == 'J' || s.type == 1) {
        q.SetFrameRes(320, 240);
        q.SetFrameRate(25);
    }
    if (s.enc >= 0) q.SetQVType(s.enc);
    if (s.subType >= 0) q.SetSubType(s.subType);
    int head = 0;
    const int total = q.SetLength(static_cast<int>(payload.size()), head);
    EXPECT_GT(total, 0);
    Bytes b(static_cast<size_t>(total), 0);
    std::memcpy(&b[static_cast<size_t>(head)], payload.data(), payload.size());
    // Make has to return the head length SetLength announced, or the payload copied above would
    // not sit right behind the head.
    EXPECT_EQ(q.Make(b.data(), total), head);
    return b;
}

// Type, pts and sequence are set on the frame object, apart from whatever the bytes say. Tests use
// this to pass bytes built as a P frame under type 'A', or bytes that are no private frame at all.
CMediaFrame mediaFrame(const Bytes& bytes, int type, uint64_t pts, int seq) {
    CMediaFrame f(static_cast<unsigned int>(bytes.size()), 0);
    // An empty vector may have a null data pointer, so nothing is put in then and the frame stays
    // without bytes.
    if (!bytes.empty()) f.putBuffer(bytes.data(), static_cast<unsigned int>(bytes.size()));
    f.setType(type);
    f.setPts(pts);
    f.setSequence(seq);
    return f;
}

CMediaFrame privateFrame(const FrameSpec& s, const Bytes& payload) {
    return mediaFrame(privateBytes(s, payload), s.type, s.pts, s.seq);
}

// i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block by one, so a lost or
// swapped block shows. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 2.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// An H.264 access unit: SPS, PPS and an IDR slice (or a non-IDR slice).
Bytes h264Frame(size_t sliceLen, bool idr) {
    Bytes b;
    const Bytes sc = {0, 0, 0, 1};
    if (idr) {
        b.insert(b.end(), sc.begin(), sc.end());
        b.insert(b.end(), {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0, 0x50, 0x7E});
        b.insert(b.end(), sc.begin(), sc.end());
        b.insert(b.end(), {0x68, 0xCE, 0x3C, 0x80});
    }
    b.insert(b.end(), sc.begin(), sc.end());
    // The low five bits are the NAL type: 0x65 gives 5, an IDR slice, and 0x41 gives 1, a non-IDR
    // slice.
    b.push_back(idr ? 0x65 : 0x41);
    // sliceLen counts only these bytes. The whole unit is 5 bytes longer without parameter sets
    // and 25 longer with them, so a key frame of 4000 comes to 4025.
    Bytes body = pattern(sliceLen, 3);
    for (auto& c : body)
        if (c == 0) c = 0x55;  // no start code inside the slice
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The 13-bit length field counts the 7 header bytes too and is spread over three bytes. For 300
// raw bytes the length is 307: b[3] stays 0x40, b[4] is 307 >> 3 = 0x26, and b[5] is 3 << 5 with
// the low bits set, 0x7F. The whole frame must stay below 8192 bytes.
Bytes adtsFrame(size_t rawLen) {
    const size_t len = rawLen + 7;
    Bytes b = {0xFF, 0xF1, 0x4C, 0x40, 0, 0, 0xFC};  // AAC LC, 48 kHz, mono
    b[3] = static_cast<uint8_t>(0x40 | ((len >> 11) & 3));
    b[4] = static_cast<uint8_t>(len >> 3);
    b[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
    Bytes raw = pattern(rawLen, 9);
    b.insert(b.end(), raw.begin(), raw.end());
    return b;
}

Bytes bytesOf(CMediaFrame& f) { return Bytes(f.getBuffer(), f.getBuffer() + f.size()); }

// An output of size 0 ends the drain, both after the last packet and after a packer failure;
// GetOutputResult tells the two apart. Pass frames to keep the frame objects as well, since the
// extension head is not part of the bytes.
std::vector<Bytes> drain(CStreamParser& p, std::vector<CMediaFrame>* frames = nullptr) {
    std::vector<Bytes> out;
    // The bound turns an encoder that never runs empty into a test failure instead of an endless
    // loop.
    for (int i = 0; i < 100000; ++i) {
        CMediaFrame f = p.Output();
        if (f.size() == 0) return out;
        out.push_back(bytesOf(f));
        if (frames) frames->push_back(f);
    }
    ADD_FAILURE() << "the drain does not end";
    return out;
}

// The tests use the destination numbers directly: 1 is RTP, 2 TS, 3 PS, 8 TS over RTP, 9 PS over
// RTP and 10 JT/T 1078. The caller owns the encoder.
std::unique_ptr<CStreamEnc> makeEnc(int dst) {
    CStreamParser* p = CStreamParser::New(STREAM_TYPE_FRAME_AUTO, dst);
    EXPECT_NE(p, nullptr);
    return std::unique_ptr<CStreamEnc>(dynamic_cast<CStreamEnc*>(p));
}

// After the encode type come payload type 96, the first sequence number, first timestamp 5000, the
// SSRC and a 90 kHz clock. Tests that care about the sequence, such as those across the wrap, pass
// their own.
TRtpSendParam rtpParam(uint32_t encType, uint16_t seq = 1000) {
    return TRtpSendParam(encType, 96, seq, 5000, 0x11223344, 90000, 0, 0, nullptr, 0, 0, 0, 0);
}

// Head type 0 adds nothing, 1 puts '$', the channel and a 16-bit length before a packet, 2 only
// the length, and 3 makes an HTTP chunk. packAll joins all packets of a frame into one output, and
// pktSize limits an RTP packet including its header.
TcpHeadParam headParam(int type, int packAll, int pktSize = 0, int extHeader = 0, uint8_t channel = 3) {
    TcpHeadParam h;
    h.headType = type;
    h.channel = channel;
    h.packAll = static_cast<uint8_t>(packAll);
    h.pktSize = pktSize;
    h.extHeader = static_cast<uint8_t>(extHeader);
    return h;
}

unsigned be16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

// The start values are ones no test expects, so a head that is absent or of the wrong size also
// fails the comparison in the caller. The four bytes are copied as they lie in memory, without a
// byte order change.
RtpSeqExtHead extHeadOf(CMediaFrame& f) {
    RtpSeqExtHead h{0xDEAD, 0xBEEF};
    Norvi::Lumivo::CMediaFrame e = f.getExtHead();
    EXPECT_TRUE(e.valid());
    if (e.valid() && e.size() == 4) std::memcpy(&h, e.getBuffer(), 4);
    EXPECT_EQ(e.size(), 4u);
    return h;
}

// RTP payload of a packet (fixed header and any extension skipped).
Bytes rtpPayload(const Bytes& pkt) {
    const corvalent_test::RtpWire w = corvalent_test::readRtpWire(pkt);
    EXPECT_TRUE(w.ok) << w.error;
    return w.payload;
}

// A packer that hands out scripted packets and can fail on request.
struct ScriptPacker : IFrame2Packet {
    std::vector<Bytes> packets;
    // Index of the packet to hand out next; it equals packets.size() once all are gone.
    size_t cur = 0;
    int putResult = 0;
    int failAt = -1;        // GetPack of this packet returns -1
    int shortAt = -1;       // GetPack of this packet reports one byte less
    int extraCount = 0;     // GetPackCount says this many more
    int extraAllLen = 0;    // GetAllPackLen says this many bytes more
    int getPackCalls = 0;

    int PutFrame(const unsigned char*, unsigned int, unsigned int, uint64_t, unsigned int) override {
        // Rewinds even when putResult refuses the frame, so the old packets stay on offer. The
        // refusal test depends on this to see whether the encoder itself stops handing them out.
        cur = 0;
        return putResult;
    }
    // Counts all packets of the frame wherever cur stands, unlike GetAllPackLen, which adds up
    // only what is left.
    int GetPackCount() override { return static_cast<int>(packets.size()) + extraCount; }
    unsigned int GetCurPackLen() override {
        return cur < packets.size() ? static_cast<unsigned int>(packets[cur].size()) : 0u;
    }
    int GetPack(unsigned char* buf, unsigned int len) override {
        // Counted before any of the early returns, so failed calls show up in the number too.
        ++getPackCalls;
        if (cur >= packets.size()) return 0;
        if (static_cast<int>(cur) == failAt) return -1;
        const unsigned int n = static_cast<unsigned int>(packets[cur].size());
        if (len < n) return -1;
        // A short write is reported honestly as n - 1 bytes, which the encoder can notice only by
        // comparing it with the length announced before.
        const unsigned int w = static_cast<int>(cur) == shortAt ? n - 1 : n;
        std::memcpy(buf, packets[cur].data(), w);
        return static_cast<int>(w);
    }
    int MoveToNextPack() override {
        // Stepping past the last packet gives -1, and cur stops at the end however often this is
        // called.
        if (cur < packets.size()) ++cur;
        return cur < packets.size() ? 0 : -1;
    }
    unsigned int GetAllPackLen() override {
        unsigned int n = 0;
        for (size_t i = cur; i < packets.size(); ++i) n += static_cast<unsigned int>(packets[i].size());
        return n + static_cast<unsigned int>(extraAllLen);
    }
};

// Only the first four bytes look like RTP: version 2, payload type 96 and the sequence number,
// high byte first. The rest is pattern data seeded by the sequence, so packets differ from each
// other. len must be at least 4.
Bytes rtpLike(uint16_t seq, size_t len) {
    Bytes b = pattern(len, static_cast<uint8_t>(seq));
    b[0] = 0x80;
    b[1] = 96;
    b[2] = static_cast<uint8_t>(seq >> 8);
    b[3] = static_cast<uint8_t>(seq);
    return b;
}

} // namespace

// ---- Framing heads ----

// A 1476-byte PCMA frame under a 1000-byte packet limit: RTP packets of 1000
// and 500 bytes, framed by each head type in both output modes.
TEST(StreamEncHeads, EveryHeadTypeAndMode) {
    // A run without heads gives the bare packets from which the expected outputs are put together.
    // A 1000-byte packet holds 988 body bytes after the 12-byte RTP header, which leaves 488 for
    // the second one, 500 bytes in all.
    auto ref = makeEnc(1);
    ref->SetRtpSendParam(rtpParam(RTP_ENC_PCMA));
    ref->SetTcpHeadParam(headParam(0, 0, 1000));
    const Bytes body = pattern(1476);
    CMediaFrame in = privateFrame({'A', 14}, body);
    ASSERT_EQ(ref->Input(in), 1000);
    const std::vector<Bytes> rtp = drain(*ref);
    ASSERT_EQ(rtp.size(), 2u);
    ASSERT_EQ(rtp[0].size(), 1000u);
    ASSERT_EQ(rtp[1].size(), 500u);

    const auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // Lengths are big-endian: 0x03E8 is 1000 and 0x01F4 is 500. The 3 is the default channel of
    // headParam.
    const Bytes h1a = {'$', 3, 0x03, 0xE8}, h1b = {'$', 3, 0x01, 0xF4};
    const Bytes h2a = {0x03, 0xE8}, h2b = {0x01, 0xF4};
    // The chunk line gives the size in hex without leading zeros: 0x5dc is 1500, both packets
    // together, and neither the line nor the closing CR LF is counted in it.
    const Bytes line = {'5', 'd', 'c', '\r', '\n'}, crlf = {'\r', '\n'};
    const struct {
        int headType, packAll;
        std::vector<Bytes> expect;
    } cases[] = {
        {0, 0, {rtp[0], rtp[1]}},
        {1, 0, {cat({h1a, rtp[0]}), cat({h1b, rtp[1]})}},
        {2, 0, {cat({h2a, rtp[0]}), cat({h2b, rtp[1]})}},
        {3, 0, {rtp[0], rtp[1]}},  // chunks only around a whole frame
        {0, 1, {cat({rtp[0], rtp[1]})}},
        {1, 1, {cat({h1a, rtp[0], h1b, rtp[1]})}},
        {2, 1, {cat({h2a, rtp[0], h2b, rtp[1]})}},
        {3, 1, {cat({line, rtp[0], rtp[1], crlf})}},
    };
    for (const auto& c : cases) {
        // A new encoder for each row starts again at sequence 1000; one that was used before would
        // go on counting, and its packets would differ from the reference.
        auto enc = makeEnc(1);
        enc->SetRtpSendParam(rtpParam(RTP_ENC_PCMA));
        enc->SetTcpHeadParam(headParam(c.headType, c.packAll, 1000));
        CMediaFrame f = privateFrame({'A', 14}, body);
        ASSERT_EQ(enc->Input(f), 1000);
        const std::vector<Bytes> out = drain(*enc);
        EXPECT_EQ(out, c.expect) << "head " << c.headType << " packAll " << c.packAll;
        if (c.headType == 3 && c.packAll) {
            // 5 bytes of chunk line, 1500 of packets and 2 of closing CR LF.
            EXPECT_EQ(out[0].size(), 1507u);
        }
        EXPECT_EQ(enc->GetOutputResult(), 0);
    }
}

TEST(StreamEncHeads, InterleaveHeadOf1400BytePacket) {
    auto enc = makeEnc(1);
    enc->SetRtpSendParam(rtpParam(RTP_ENC_PCMA));
    enc->SetTcpHeadParam(headParam(1, 0, 0, 0, 7));
    CMediaFrame f = privateFrame({'A', 14}, pattern(1388));
    ASSERT_EQ(enc->Input(f), 1000);
    const std::vector<Bytes> out = drain(*enc);
    ASSERT_EQ(out.size(), 1u);
    // 1388 body bytes and the 12-byte RTP header make a 1400-byte packet, and the head adds 4. Its
    // length field, 0x0578, is 1400: the head does not count itself.
    ASSERT_EQ(out[0].size(), 1404u);
    EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 4), (Bytes{'$', 7, 0x05, 0x78}));
}

// ---- RTP sequence extension head ----

TEST(StreamEncExtHead, AcrossSequenceWrap) {
    // Each frame makes two packets, so the two frames use sequences 65535, 0, 1 and 2. One by one
    // that is four outputs of one packet each. All at once it is two outputs of two packets,
    // starting at 65535 and at 1; the wrap inside the first does not change its start.
    const struct {
        int headType, packAll;
        std::vector<std::pair<uint16_t, uint16_t>> heads;  // {pkt_num, seq_start} per output, two frames
    } cases[] = {
        {0, 0, {{1, 65535}, {1, 0}, {1, 1}, {1, 2}}},
        {1, 0, {{1, 65535}, {1, 0}, {1, 1}, {1, 2}}},
        {2, 0, {{1, 65535}, {1, 0}, {1, 1}, {1, 2}}},
        {0, 1, {{2, 65535}, {2, 1}}},
        {1, 1, {{2, 65535}, {2, 1}}},
        {3, 1, {{2, 65535}, {2, 1}}},
    };
    for (const auto& c : cases) {
        auto enc = makeEnc(1);
        enc->SetRtpSendParam(rtpParam(RTP_ENC_PCMA, 65535));
        enc->SetTcpHeadParam(headParam(c.headType, c.packAll, 1000, 1));
        std::vector<CMediaFrame> outs;
        for (int k = 0; k < 2; ++k) {
            CMediaFrame f = privateFrame({'A', 14, -1, 40u + 40u * k, 1 + k}, pattern(1476));
            ASSERT_EQ(enc->Input(f), 1000);
            drain(*enc, &outs);
        }
        ASSERT_EQ(outs.size(), c.heads.size()) << c.headType << "/" << c.packAll;
        for (size_t i = 0; i < outs.size(); ++i) {
            // Data type 4 marks an output that has a sequence head; without the option it must be
            // something else.
            EXPECT_EQ(outs[i].getDataType(), 4);
            const RtpSeqExtHead h = extHeadOf(outs[i]);
            EXPECT_EQ(h.pkt_num, c.heads[i].first) << c.headType << "/" << c.packAll << " #" << i;
            EXPECT_EQ(h.seq_start, c.heads[i].second) << c.headType << "/" << c.packAll << " #" << i;
        }
    }
}

TEST(StreamEncExtHead, OffWithoutTheOption) {
    auto enc = makeEnc(1);
    enc->SetRtpSendParam(rtpParam(RTP_ENC_PCMA));
    enc->SetTcpHeadParam(headParam(0, 0, 1000, 0));
    CMediaFrame f = privateFrame({'A', 14}, pattern(1476));
    ASSERT_EQ(enc->Input(f), 1000);
    std::vector<CMediaFrame> outs;
    drain(*enc, &outs);
    ASSERT_EQ(outs.size(), 2u);
    for (auto& o : outs) {
        EXPECT_NE(o.getDataType(), 4);
        EXPECT_FALSE(o.getExtHead().valid());
    }
}

// JT/T 1078 packets carry their sequence number behind the 4-byte frame mark;
// the muxed kinds carry no RTP sequence at all and get no head.
TEST(StreamEncExtHead, JT1078AndMuxedKinds) {
    {
        auto enc = makeEnc(10);
        RtpJTParam jt;
        jt.videoEncType = RTP_ENC_H264;
        jt.audioEncType = RTP_ENC_AAC;
        jt.channel = 2;
        jt.simNum = 13912345678ULL;
        enc->SetParam(jt);
        enc->SetTcpHeadParam(headParam(0, 0, 0, 1));
        std::vector<CMediaFrame> outs;
        for (int k = 0; k < 2; ++k) {
            CMediaFrame f = privateFrame({k == 0 ? 'I' : 'P', 2, -1, 40u + 40u * k, 1 + k}, pattern(2000));
            ASSERT_EQ(enc->Input(f), 1000);
            drain(*enc, &outs);
        }
        ASSERT_EQ(outs.size(), 6u);  // 950 + 950 + 100 body bytes per frame
        for (size_t i = 0; i < outs.size(); ++i) {
            const RtpSeqExtHead h = extHeadOf(outs[i]);
            EXPECT_EQ(h.pkt_num, 1);
            // Numbering starts at 0 and runs on from the first frame into the second, 0 to 2 and
            // then 3 to 5.
            EXPECT_EQ(h.seq_start, i);
            // The sequence number follows the 4-byte mark and two more header bytes, so it is at
            // offset 6 and not at 2 as in plain RTP. The head must repeat what the packet says.
            EXPECT_EQ(be16(outs[i].getBuffer() + 6), i);
        }
    }
    for (int dst : {2, 3}) {
        auto enc = makeEnc(dst);
        TsPackParam ts;
        ts.videoEncType = RTP_ENC_H264;
        PsPackParam ps;
        ps.videoEncType = RTP_ENC_H264;
        enc->SetTsParam(ts);
        enc->SetPsParam(ps);
        // The option is on here as well, so a head that stays away does so because of the
        // destination kind.
        enc->SetTcpHeadParam(headParam(0, 0, 0, 1));
        CMediaFrame f = privateFrame({'I', 2}, h264Frame(3000, true));
        ASSERT_EQ(enc->Input(f), 1000);
        std::vector<CMediaFrame> outs;
        drain(*enc, &outs);
        ASSERT_FALSE(outs.empty());
        for (auto& o : outs) {
            EXPECT_NE(o.getDataType(), 4) << dst;
            EXPECT_FALSE(o.getExtHead().valid()) << dst;
        }
    }
}

// ---- Input results ----

TEST(StreamEncInput, Results) {
    const Bytes body = pattern(300);
    Bytes badTotal = privateBytes({'P'}, body);
    badTotal[12] ^= 1;  // total length field no longer matches
    Bytes longExt = privateBytes({'P'}, pattern(10));
    longExt[22] = 255;  // head and trailer past the end
    longExt[23] = 0;
    // Byte 23 is the sum of the 23 bytes before it, modulo 256. It is worked out again after byte
    // 22 was changed, so that the frame is refused for its lengths and not for its checksum.
    for (int i = 0; i < 23; ++i) longExt[23] = static_cast<uint8_t>(longExt[23] + longExt[i]);
    // Begins like a private header and stops after six bytes. It must be refused, whereas the last
    // row, which does not begin like one, is packed as a bare body.
    Bytes tiny = {'T', 'O', 'L', 'M', 0xFC, 0};

    // The results used here are 1000 for packets ready, 3 for a frame without data, 1 for a frame
    // kind the destination skips, 4 for a frame that was refused and -1 for one JT/T 1078 cannot
    // carry.
    const struct {
        const char* name;
        int dst;
        uint32_t rtpEnc;  // for destination 1
        int jtVideo;      // RtpEncType given to SetParam for destination 10 (0: none)
        uint32_t extFlags;
        CMediaFrame frame;
        int result;
        const char* log;  // "" = not checked
    } cases[] = {
        {"empty frame", 1, RTP_ENC_PCMA, 0, 0, CMediaFrame(), 3, ""},
        {"no bytes", 2, 0, 0, 0, mediaFrame({}, 'P', 40, 1), 3, ""},
        {"assist frame to PS", 3, 0, 0, 0, privateFrame({'W'}, body), 1, ""},
        {"P frame without encode item to PS", 3, 0, 0, 0, privateFrame({'P'}, body), 4,
         "get enc failed, drop frame"},
        {"total length wrong", 1, RTP_ENC_PCMA, 0, 0, mediaFrame(badTotal, 'A', 40, 1), 4, "private frame refused"},
        {"total length wrong, whole-frame mode", 1, RTP_ENC_PCMA, 0, RTP_EXT_WHOLE_FRAME,
         mediaFrame(badTotal, 'A', 40, 1), 4, "private frame refused"},
        {"negative body length", 2, 0, 0, 0, mediaFrame(longExt, 'P', 40, 1), 4, "private frame refused"},
        {"shorter than a header", 1, RTP_ENC_PCMA, 0, 0, mediaFrame(tiny, 'P', 40, 1), 4, "private frame refused"},
        {"assist frame to JT/T 1078", 10, 0, RTP_ENC_H264, 0, privateFrame({'W'}, body), -1,
         "Unsupported frame type"},
        {"JT/T 1078 code from a P frame without one", 10, 0, 3, 0, privateFrame({'P'}, body), -1,
         "enc_type invalid"},
        {"JT/T 1078 code from the frame", 10, 0, 3, 0, privateFrame({'I', 2}, body), 1000, ""},
        {"packer refuses Vorbis", 1, RTP_ENC_VORBIS, 0, 0, privateFrame({'A', 32}, body), 4, ""},
        {"RTP", 1, RTP_ENC_PCMA, 0, 0, privateFrame({'A', 14}, body), 1000, ""},
        {"TS", 2, 0, 0, 0, privateFrame({'P'}, body), 1000, ""},
        {"not a private frame: the whole buffer is the body", 2, 0, 0, 0, mediaFrame(body, 'P', 40, 1), 1000, ""},
    };
    for (const auto& c : cases) {
        auto enc = makeEnc(c.dst);
        TRtpSendParam rp = rtpParam(c.rtpEnc);
        rp.extFlags = c.extFlags;
        enc->SetRtpSendParam(rp);
        enc->SetRtpExtParam(rp);
        if (c.jtVideo) {
            RtpJTParam jt;
            jt.videoEncType = static_cast<uint32_t>(c.jtVideo);
            jt.audioEncType = RTP_ENC_AAC;
            jt.channel = 1;
            jt.simNum = 1;
            enc->SetParam(jt);
        }
        TsPackParam ts;
        ts.videoEncType = RTP_ENC_H264;
        ts.audioEncType = RTP_ENC_AAC;
        enc->SetTsParam(ts);
        LogCapture logs;
        CMediaFrame f = c.frame;
        EXPECT_EQ(enc->Input(f), c.result) << c.name;
        if (*c.log) {
            EXPECT_EQ(logs.countContaining(c.log), 1u) << c.name;
        }
        const std::vector<Bytes> out = drain(*enc);
        // Every result but 1000 has to leave the encoder with nothing to hand out.
        EXPECT_EQ(out.empty(), c.result != 1000) << c.name;
        ParserStatis st{};
        EXPECT_EQ(enc->GetStatis(st), 0);
    }
}

TEST(StreamEncInput, EmptyFrameLeavesThePreviousPackets) {
    auto enc = makeEnc(1);
    enc->SetRtpSendParam(rtpParam(RTP_ENC_PCMA));
    enc->SetTcpHeadParam(headParam(0, 0, 1000));
    CMediaFrame f = privateFrame({'A', 14}, pattern(1476));
    ASSERT_EQ(enc->Input(f), 1000);
    CMediaFrame first = enc->Output();
    EXPECT_EQ(first.size(), 1000u);
    CMediaFrame empty;
    // Result 3 comes before the packer is touched, so the half-drained frame stays where it was
    // and its second packet, sequence 1001, is still delivered below.
    EXPECT_EQ(enc->Input(empty), 3);
    CMediaFrame second = enc->Output();
    EXPECT_EQ(second.size(), 500u);
    EXPECT_EQ(be16(second.getBuffer() + 2), 1001u);
    EXPECT_EQ(enc->Output().size(), 0u);
}

// A frame the packer refuses leaves nothing to hand out: the old packets are
// gone with the packer's state, and the statistics do not count it.
TEST(StreamEncInput, RefusedFrameDropsStalePackets) {
    for (int dst : {1, 8}) {
        auto enc = makeEnc(dst);
        enc->SetRtpSendParam(rtpParam(RTP_ENC_PCMA));
        TsPackParam ts;
        ts.audioEncType = RTP_ENC_AAC;
        enc->SetTsParam(ts);
        // 3000 bytes need several packets, so after the one Output below some are still waiting
        // when the refused frame arrives.
        CMediaFrame good = privateFrame({'A', dst == 1 ? 14 : 26}, dst == 1 ? pattern(3000) : adtsFrame(3000));
        ASSERT_EQ(enc->Input(good), 1000);
        ASSERT_GT(enc->Output().size(), 0u);
        // PCMA to the RTP packer is fine but 57 is not; the TS packer wants ADTS.
        if (dst == 1) enc->SetRtpSendParam(rtpParam(RTP_ENC_VORBIS));
        // The pattern starts with byte 1 and not with an ADTS sync word, which is why the TS
        // packer of destination 8 refuses it.
        CMediaFrame bad = privateFrame({'A', 26, -1, 80, 2}, pattern(500));
        EXPECT_EQ(enc->Input(bad), 4) << dst;
        EXPECT_EQ(enc->Output().size(), 0u) << dst;
    }
    // A packer that keeps its old packets when it refuses a frame.
    auto enc = makeEnc(1);
    auto* script = new ScriptPacker;
    script->packets = {rtpLike(1, 100), rtpLike(2, 100), rtpLike(3, 100)};
    // The encoder takes ownership. The plain pointer kept in script stays valid as long as enc
    // lives and no other packer replaces this one.
    enc->replacePacker(std::unique_ptr<ScriptPacker>(script));
    CMediaFrame f = privateFrame({'P'}, pattern(100));
    ASSERT_EQ(enc->Input(f), 1000);
    ASSERT_EQ(enc->Output().size(), 100u);
    // The scripted packer still rewinds to its three old packets when it refuses, so only the
    // encoder can keep them from coming out.
    script->putResult = -1;
    EXPECT_EQ(enc->Input(f), 4);
    EXPECT_EQ(enc->Output().size(), 0u) << "a packet of the frame before the refused one";
    EXPECT_EQ(enc->GetOutputResult(), 0) << "Input reported the refusal";
}

// ---- Packer failures (scripted packer) ----

TEST(StreamEncDrain, PackerFailureEndsTheDrain) {
    // Packet numbers in failAt and shortAt count from 0. One by one, a fault in packet 1 still
    // lets packet 0 out; all at once, any fault costs the whole output. A count one too high
    // announces 4 packets where 3 exist, and a total 100 too high announces 900 bytes where 800
    // exist, plus heads in both cases.
    const struct {
        const char* name;
        int packAll;
        int failAt, shortAt, extraCount, extraAllLen;
        size_t goodBefore;  // packets handed out before the drain ends
    } cases[] = {
        {"GetPack fails, one by one", 0, 1, -1, 0, 0, 1},
        {"GetPack writes short, one by one", 0, -1, 1, 0, 0, 1},
        {"GetPack fails, all at once", 1, 1, -1, 0, 0, 0},
        {"GetPack writes short, all at once", 1, -1, 2, 0, 0, 0},
        {"count above the packets, all at once", 1, -1, -1, 1, 0, 0},
        {"total above the packets, all at once", 1, -1, -1, 0, 100, 0},
    };
    for (const auto& c : cases) {
        auto enc = makeEnc(1);
        auto* script = new ScriptPacker;
        script->packets = {rtpLike(10, 300), rtpLike(11, 300), rtpLike(12, 200)};
        script->failAt = c.failAt;
        script->shortAt = c.shortAt;
        script->extraCount = c.extraCount;
        script->extraAllLen = c.extraAllLen;
        enc->replacePacker(std::unique_ptr<ScriptPacker>(script));
        enc->SetTcpHeadParam(headParam(1, c.packAll));
        CMediaFrame f = privateFrame({'P'}, pattern(100));
        ASSERT_EQ(enc->Input(f), 1000) << c.name;
        // The result speaks of the draining, not of Input: it is 0 until a packet fails, then -1
        // until the next frame is taken.
        EXPECT_EQ(enc->GetOutputResult(), 0);
        size_t good = 0;
        // Written out instead of using drain, so that handing out more packets than exist stops at
        // once.
        for (;;) {
            CMediaFrame o = enc->Output();
            if (o.size() == 0) break;
            ++good;
            ASSERT_LE(good, 3u) << c.name;
        }
        EXPECT_EQ(good, c.goodBefore) << c.name;
        EXPECT_EQ(enc->GetOutputResult(), -1) << c.name;
        const int calls = script->getPackCalls;
        for (int i = 0; i < 20; ++i) EXPECT_EQ(enc->Output().size(), 0u) << c.name;
        // The failure has to stick. Without that a caller that polls Output would ask the packer
        // for the same bad packet over and over.
        EXPECT_EQ(script->getPackCalls, calls) << c.name << ": the failing packet was asked for again";
        // The next frame drains normally again.
        script->failAt = script->shortAt = -1;
        script->extraCount = script->extraAllLen = 0;
        // Taking a frame clears the failed state, and PutFrame rewinds the script, so all three
        // packets come out, joined or one by one.
        ASSERT_EQ(enc->Input(f), 1000);
        EXPECT_EQ(enc->GetOutputResult(), 0);
        EXPECT_EQ(drain(*enc).size(), c.packAll ? 1u : 3u) << c.name;
        EXPECT_EQ(enc->GetOutputResult(), 0);
    }
}

TEST(StreamEncDrain, ScriptedPacketsWithExtHead) {
    auto enc = makeEnc(1);
    auto* script = new ScriptPacker;
    script->packets = {rtpLike(65534, 100), rtpLike(65535, 100), rtpLike(0, 60)};
    enc->replacePacker(std::unique_ptr<ScriptPacker>(script));
    enc->SetTcpHeadParam(headParam(2, 1, 0, 1));
    CMediaFrame f = privateFrame({'P'}, pattern(100));
    ASSERT_EQ(enc->Input(f), 1000);
    std::vector<CMediaFrame> outs;
    drain(*enc, &outs);
    ASSERT_EQ(outs.size(), 1u);
    // 100, 100 and 60 bytes, each with a 2-byte length before it: 260 + 6.
    EXPECT_EQ(outs[0].size(), 266u);
    const RtpSeqExtHead h = extHeadOf(outs[0]);
    EXPECT_EQ(h.pkt_num, 3);
    // The script states its sequence numbers only in bytes 2 and 3 of the packets, so the start
    // must be read from the first packet itself, behind no framing head.
    EXPECT_EQ(h.seq_start, 65534);
}

// ---- Encode types ----

TEST(StreamEncTypes, PsLearnsFromFirstFrames) {
    auto enc = makeEnc(3);
    PsPackParam ps;
    // The PS settings name no codec here, so the encoder has to take the types from the frames.
    enc->SetPsParam(ps);
    LogCapture logs;
    CMediaFrame p0 = privateFrame({'P', -1, -1, 20, 1}, h264Frame(500, false));
    EXPECT_EQ(enc->Input(p0), 4) << "a P frame carries no encode code";
    EXPECT_EQ(logs.countContaining("not support vidoe type:-1"), 1u);
    uint32_t seq = 2;
    for (int k = 0; k < 3; ++k) {
        CMediaFrame i = privateFrame({k == 0 ? 'I' : 'P', 2, -1, 40u + 40u * k, static_cast<int>(seq++)},
                                     h264Frame(2000, k == 0));
        EXPECT_EQ(enc->Input(i), 1000);
        drain(*enc);
        CMediaFrame a = privateFrame({'A', 26, -1, 41u + 40u * k, static_cast<int>(seq++)}, adtsFrame(300));
        EXPECT_EQ(enc->Input(a), 1000);
        const std::vector<Bytes> out = drain(*enc);
        // By the third round both types are known, so the map must list both, even though this
        // frame is audio.
        if (k == 2) {
            // The map of the last frame lists both streams: H.264 0x1B on 0xE0, AAC 0x0F on 0xC1.
            Bytes all;
            // Joined first, so that the search also finds a map that lies across two outputs.
            for (const Bytes& b : out) all.insert(all.end(), b.begin(), b.end());
            const Bytes psmStart = {0, 0, 1, 0xBC};
            auto it = std::search(all.begin(), all.end(), psmStart.begin(), psmStart.end());
            ASSERT_NE(it, all.end());
            const size_t at = static_cast<size_t>(it - all.begin());
            ASSERT_GE(all.size(), at + 20);
            // Offset 10 from the start code holds the length of the stream list when the program
            // info before it is empty. An entry is 4 bytes, stream type, stream id and a 16-bit
            // info length, so two entries make 8.
            EXPECT_EQ(be16(&all[at + 10]), 8u) << "two entries";
            EXPECT_EQ((Bytes(all.begin() + static_cast<long>(at) + 12, all.begin() + static_cast<long>(at) + 20)),
                      (Bytes{0x1B, 0xE0, 0, 0, 0x0F, 0xC1, 0, 0}));
        }
    }
    // Logged once over three rounds: the type is learned from the first frame that names it and
    // then kept. 73 is 'I' and, in the next line, 65 is 'A'.
    EXPECT_EQ(logs.countContaining("set ps enc type:1 frame type:73"), 1u);
    EXPECT_EQ(logs.countContaining("set ps enc type:54 frame type:65"), 1u);
    EXPECT_EQ(enc->psPackParam().videoEncType, 1u);
    EXPECT_EQ(enc->psPackParam().audioEncType, 54u);
}

TEST(StreamEncTypes, WholeFrameAndPayloadOnlyFlags) {
    const Bytes h264 = h264Frame(4000, true);
    const Bytes aac = adtsFrame(2500);
    const struct {
        uint32_t flags;
        int type;
        int enc;
        const Bytes* body;
        bool whole;  // payloads join to the whole private frame (else to the body)
    } cases[] = {
        {RTP_EXT_WHOLE_FRAME, 'I', 2, &h264, true},
        {RTP_EXT_WHOLE_FRAME, 'A', 26, &aac, true},
        {RTP_EXT_PAYLOAD_ONLY, 'I', 2, &h264, false},
        {RTP_EXT_PAYLOAD_ONLY, 'A', 26, &aac, false},
        {RTP_EXT_WHOLE_FRAME | RTP_EXT_PAYLOAD_ONLY, 'P', -1, &h264, true},
    };
    for (const auto& c : cases) {
        auto enc = makeEnc(1);
        TRtpSendParam rp = rtpParam(RTP_ENC_H264);
        rp.extFlags = c.flags;
        enc->SetRtpSendParam(rp);
        // The flags are given through both calls, as the send record and the extension record are
        // set separately.
        enc->SetRtpExtParam(rp);
        const Bytes whole = privateBytes({c.type, c.enc}, *c.body);
        CMediaFrame f = mediaFrame(whole, c.type, 40, 1);
        ASSERT_EQ(enc->Input(f), 1000) << c.flags;
        const std::vector<Bytes> out = drain(*enc);
        Bytes joined;
        for (const Bytes& p : out) {
            const Bytes pl = rtpPayload(p);
            joined.insert(joined.end(), pl.begin(), pl.end());
        }
        // Joining the payloads gives back the input unchanged. With payload only, the 4025-byte
        // H.264 body travels as 1440, 1440 and 1145 bytes, and the 2507 bytes of AAC as 1440 and
        // 1067. When both flags are set, the whole frame wins.
        EXPECT_EQ(joined, c.whole ? whole : *c.body) << c.flags << " " << c.type;
        // Equal runs of the maximum payload: no codec cutting.
        EXPECT_EQ(rtpPayload(out[0]).size(), 1440u) << c.flags << " " << c.type;
    }
}

TEST(StreamEncTypes, AssistFramesOverRtp) {
    const Bytes body = pattern(10);
    {
        auto enc = makeEnc(1);
        enc->SetRtpSendParam(rtpParam(RTP_ENC_ASSIST));
        CMediaFrame g = privateFrame({'G'}, body);  // subtype 10
        ASSERT_EQ(enc->Input(g), 1000);
        const std::vector<Bytes> out = drain(*enc);
        ASSERT_EQ(out.size(), 1u);
        const Bytes pl = rtpPayload(out[0]);
        // An 8-byte assist head and the 10 body bytes.
        ASSERT_EQ(pl.size(), 18u);
        EXPECT_EQ(pl[0], 10) << "the assist head carries the subtype";
        EXPECT_EQ(Bytes(pl.begin() + 8, pl.end()), body);
    }
    {
        // Subtype 'M' goes out as other data: the bare body.
        auto enc = makeEnc(1);
        enc->SetRtpSendParam(rtpParam(RTP_ENC_ASSIST));
        // The -1 leaves out the encode item; it has to be there because the subtype is the third
        // field.
        CMediaFrame m = privateFrame({'W', -1, 'M'}, body);
        ASSERT_EQ(enc->Input(m), 1000);
        const std::vector<Bytes> out = drain(*enc);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(rtpPayload(out[0]), body);
    }
}

TEST(StreamEncTypes, EncTypeTables) {
    // Pairs of encode type and private-frame code. A type without a code gives -1 and one log line
    // that names it.
    const int qv[][2] = {{1, 2}, {7, 12}, {53, 33}, {54, 26}, {61, 14}, {0, -1}, {2, -1}, {52, -1}, {62, -1}};
    for (const auto& c : qv) {
        LogCapture logs;
        EXPECT_EQ(EncType2QVheadType(c[0]), c[1]) << c[0];
        EXPECT_EQ(logs.countContaining("unsupported EncType: " + std::to_string(c[0])), c[1] < 0 ? 1u : 0u);
    }
    // Types the muxers have a number for are translated; others come back unchanged and without an
    // error value, as 3, 62 and 0xFFFFFFFF show.
    const unsigned mux[][2] = {{1, 2}, {2, 1}, {7, 4}, {51, 5}, {52, 10}, {53, 9}, {54, 8}, {61, 6},
                               {0, 0}, {3, 3}, {62, 62}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const auto& c : mux) EXPECT_EQ(EncType2MuxType(c[0]), c[1]) << c[0];
}

// The way back from the code in a private frame to the encode type. Frame type and code count
// together: codes 2 and 8 both mean 1 in a video frame, and code 2 in a 'W' frame means nothing,
// which gives -1 without a log line.
TEST(StreamEncTypes, GetEncType) {
    const struct {
        int type, code, result;
        const char* log;
    } cases[] = {
        {'I', 2, 1, ""},   {'I', 8, 1, ""},    {'J', 1, 2, ""},    {1, 12, 7, ""},
        {'I', 5, -1, "not support vidoe type:5"},
        {'A', 31, 52, ""}, {'A', 33, 53, ""},  {'A', 26, 54, ""},  {'A', 14, 61, ""},
        {'A', 10, -1, "not support audio type:10"},
        {'W', 2, -1, ""},
    };
    auto enc = makeEnc(3);
    for (const auto& c : cases) {
        CMediaFrame f = privateFrame({c.type, c.code}, pattern(50));
        // Capturing starts after the frame is built, so only messages of the call itself are
        // counted.
        LogCapture logs;
        EXPECT_EQ(enc->get_enc_type(f), c.result) << c.type << "/" << c.code;
        if (*c.log) {
            EXPECT_EQ(logs.countContaining(c.log), 1u) << c.log;
        } else {
            EXPECT_EQ(logs.count(), 0u) << c.type << "/" << c.code;
        }
    }
    CMediaFrame empty;
    EXPECT_EQ(enc->get_enc_type(empty), -1);
}

TEST(StreamEncParams, JT1078ParamConversion) {
    // The first two columns go in as encode types, the last two are the private codes expected
    // back, by the same table as EncType2QVheadType. A type without a code becomes -1, and
    // SetParam still accepts the record.
    const struct {
        uint32_t video, audio;
        int32_t privVideo, privAudio;
    } cases[] = {{1, 54, 2, 26}, {7, 61, 12, 14}, {0, 53, -1, 33}, {2, 52, -1, -1}};
    for (const auto& c : cases) {
        auto enc = makeEnc(10);
        RtpJTParam jt;
        jt.videoEncType = c.video;
        jt.audioEncType = c.audio;
        jt.channel = 1;
        jt.simNum = 5;
        EXPECT_EQ(enc->SetParam(jt), 0);
        // SetParam changes the caller's record in place, so a record must be filled again before
        // it is used for a second call. The field is unsigned, hence the cast to compare with -1.
        EXPECT_EQ(static_cast<int32_t>(jt.videoEncType), c.privVideo);
        EXPECT_EQ(static_cast<int32_t>(jt.audioEncType), c.privAudio);
        EXPECT_EQ(static_cast<int32_t>(enc->rtpJTParam().videoEncType), c.privVideo);
        EXPECT_EQ(enc->tcpHeadParam().packAll, 1);
    }
    // A record without SIM number or channel is refused, not kept.
    for (const auto& bad : {std::make_pair(1, uint64_t{0}), std::make_pair(-1, uint64_t{5})}) {
        auto enc = makeEnc(10);
        RtpJTParam jt;
        jt.videoEncType = 1;
        jt.channel = bad.first;
        jt.simNum = bad.second;
        EXPECT_EQ(enc->SetParam(jt), -1) << bad.first << " " << bad.second;
    }
    // Other destinations take only the packAll switch.
    auto rtp = makeEnc(1);
    RtpJTParam jt;
    jt.videoEncType = 1;
    EXPECT_EQ(rtp->SetParam(jt), 0);
    // Not converted: only the JT/T 1078 destination rewrites the types, so the caller still has
    // its encode type.
    EXPECT_EQ(jt.videoEncType, 1u);
    EXPECT_EQ(rtp->tcpHeadParam().packAll, 1);
}

TEST(StreamEncParams, RtpSendParamRoundTrip) {
    auto enc = makeEnc(1);
    TRtpSendParam p(RTP_ENC_PCMA, 8, 100, 1000, 0xCAFEBABE, 8000, 0, 0, nullptr, 0, 1, 0, 0);
    enc->SetRtpSendParam(p);
    enc->SetTcpHeadParam(headParam(0, 0, 1000));
    CMediaFrame f = privateFrame({'A', 14, -1, 40, 1}, pattern(2000));
    ASSERT_EQ(enc->Input(f), 1000);
    const std::vector<Bytes> out = drain(*enc);
    // 988 body bytes fit in a packet, so 2000 are cut into 988, 988 and 24.
    ASSERT_EQ(out.size(), 3u);
    // pts 0 marked valid maps to init_ts: the frame at 40 ms is 320 ticks of 8 kHz later.
    EXPECT_EQ(be16(&out[0][2]), 100u);
    EXPECT_EQ((uint32_t(out[0][4]) << 24 | uint32_t(out[0][5]) << 16 | uint32_t(out[0][6]) << 8 | out[0][7]),
              1000u + 320u);
    TRtpSendParam back;
    EXPECT_EQ(enc->GetRtpSendParam(back), 0);
    EXPECT_EQ(back.encType, static_cast<uint32_t>(RTP_ENC_PCMA));
    EXPECT_EQ(back.pt, 8);
    // The record read back is where a following sender would go on: three packets were sent from
    // 100, so the next number is 103.
    EXPECT_EQ(back.init_seq, 103);
    EXPECT_EQ(back.ssrc, 0xCAFEBABEu);
    EXPECT_EQ(back.hz, 8000u);
    // The timestamp of the frame just sent, 1000 + 320, and not the start value that was set.
    EXPECT_EQ(back.init_ts, 1320u);

    // No RTP packer: the record is left alone.
    auto ts = makeEnc(2);
    TRtpSendParam untouched(RTP_ENC_H264, 33, 7, 8, 9, 90000, 0, 0, nullptr, 0, 0, 0, 0);
    // An encoder without an RTP packer accepts the record and reports success, so the result does
    // not show whether it was used.
    EXPECT_EQ(ts->SetRtpSendParam(p), 0);
    EXPECT_EQ(ts->GetRtpSendParam(untouched), 0);
    EXPECT_EQ(untouched.pt, 33);
    EXPECT_EQ(untouched.init_seq, 7);
    EXPECT_EQ(untouched.ssrc, 9u);
}

// The record's sample layout reaches the packer: stereo A-law packets are
// timed by their first sample pair. A layout the packer refuses applies nothing.
TEST(StreamEncParams, SampleLayoutReachesThePacker) {
    auto enc = makeEnc(1);
    TRtpSendParam p(RTP_ENC_PCMA, 8, 100, 1000, 0xCAFEBABE, 8000, 0, 0, nullptr, 0, 1, 0, 0);
    // Two channels of one byte each make one clock tick cost two payload bytes.
    p.channels = 2;
    ASSERT_EQ(enc->SetRtpSendParam(p), 0);
    enc->SetTcpHeadParam(headParam(0, 0, 1000));
    CMediaFrame f = privateFrame({'A', 14, -1, 0, 1}, pattern(2000));
    ASSERT_EQ(enc->Input(f), 1000);
    const std::vector<Bytes> out = drain(*enc);
    ASSERT_EQ(out.size(), 3u);
    uint32_t first = 0;
    size_t before = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint32_t ts = uint32_t(out[i][4]) << 24 | uint32_t(out[i][5]) << 16 | uint32_t(out[i][6]) << 8 | out[i][7];
        if (i == 0) first = ts;
        // before counts the payload bytes of the earlier packets. With 988, 988 and 24 bytes the
        // packets start at ticks 0, 494 and 988 after the first.
        EXPECT_EQ(ts - first, before / 2) << i;
        // 12 is the fixed RTP header, which carries no samples.
        before += out[i].size() - 12;
    }
    TRtpSendParam bad(RTP_ENC_PCMA, 9, 500, 7, 1, 8000, 0, 0, nullptr, 0, 1, 0, 0);
    // A sample size of 9 bytes is the one setting the packer refuses here; the other new values,
    // such as payload type 9, must then not be applied either.
    bad.sampleBytes = 9;
    EXPECT_EQ(enc->SetRtpSendParam(bad), -1);
    TRtpSendParam back;
    EXPECT_EQ(enc->GetRtpSendParam(back), 0);
    EXPECT_EQ(back.pt, 8) << "the refused record is not applied";
    EXPECT_EQ(back.channels, 2);
}

TEST(StreamEncParams, Statistics) {
    auto enc = makeEnc(1);
    enc->SetRtpSendParam(rtpParam(RTP_ENC_PCMA));
    size_t frameLen = 0;
    // 51 frames 40 ms apart span 50 intervals, exactly 2 seconds, which gives the 25 frames per
    // second expected below.
    for (int k = 0; k <= 50; ++k) {
        CMediaFrame f = privateFrame({'A', 14, -1, 40u + 40u * k, 1 + k}, pattern(400));
        frameLen = f.size();
        ASSERT_EQ(enc->Input(f), 1000);
        drain(*enc);
    }
    ParserStatis st{};
    EXPECT_EQ(enc->GetStatis(st), 0);
    EXPECT_FLOAT_EQ(st.frame_rate, 25.0f);
    // The rate counts the private frame as it came in, head included, and not the 400 body bytes
    // or the RTP packets made from it.
    EXPECT_FLOAT_EQ(st.bit_rate, 25.0f * frameLen * 8);
    // The statistics leave the SSRC at 0 although the packets carry 0x11223344.
    EXPECT_EQ(st.ssrc, 0u);
}

// ---- Multiplexed kinds ----

// TS (or PS) over RTP carries, in its payloads, exactly the stream the plain
// TS (or PS) encoder makes from the same frames.
TEST(StreamEncMux, OverRtpCarriesThePlainStream) {
    for (int pair = 0; pair < 2; ++pair) {
        const int plainDst = pair == 0 ? 2 : 3;
        const int rtpDst = pair == 0 ? 8 : 9;
        auto plain = makeEnc(plainDst);
        auto over = makeEnc(rtpDst);
        TsPackParam ts;
        ts.videoEncType = RTP_ENC_H264;
        ts.audioEncType = RTP_ENC_AAC;
        PsPackParam ps;
        ps.videoEncType = RTP_ENC_H264;
        ps.audioEncType = RTP_ENC_AAC;
        // Both encoders get identical settings; the plain one has no RTP packer and takes the send
        // record without effect.
        for (auto* e : {plain.get(), over.get()}) {
            e->SetTsParam(ts);
            e->SetPsParam(ps);
            e->SetRtpSendParam(rtpParam(pair == 0 ? RTP_ENC_TS : RTP_ENC_PS));
        }
        Bytes plainBytes, overBytes;
        for (int k = 0; k < 12; ++k) {
            // Frames 2, 5, 8 and 11 are audio, so both kinds pass through the muxer in turn.
            const bool audio = k % 3 == 2;
            CMediaFrame f = audio ? privateFrame({'A', 26, -1, 40u * k, k + 1}, adtsFrame(200 + 10 * k))
                                  : privateFrame({k == 0 ? 'I' : 'P', 2, -1, 40u * k, k + 1},
                                                 h264Frame(1500 + 300 * k, k == 0));
            CMediaFrame g = f;
            ASSERT_EQ(plain->Input(f), 1000);
            ASSERT_EQ(over->Input(g), 1000);
            for (const Bytes& b : drain(*plain)) plainBytes.insert(plainBytes.end(), b.begin(), b.end());
            for (const Bytes& b : drain(*over)) {
                const Bytes pl = rtpPayload(b);
                if (pair == 0) {
                    // A payload must end on a TS packet boundary. PS has no fixed packet size, so
                    // nothing of the kind is asked there.
                    EXPECT_EQ(pl.size() % 188, 0u);
                }
                overBytes.insert(overBytes.end(), pl.begin(), pl.end());
            }
        }
        EXPECT_EQ(overBytes, plainBytes) << rtpDst;
        if (pair == 0) {
            EXPECT_EQ(plainBytes.size() % 188, 0u);
        }
    }
}

// TS and PS over RTP on a fixed input: every output byte (packets, framing
// heads, sequence extension heads) is pinned by a digest taken from the
// encoder that muxed into its own buffer and cut RTP from there. Frames from
// 5 bytes to 200 KB, key frames growing the mux buffer, audio between video,
// each head type, one by one and all at once, two packet sizes and PES limits.
namespace {
// The hash so far goes in and the new one comes out, so calls can be chained. Order counts, but
// the cuts between calls do not: the same bytes in two calls give the value of one call.
uint64_t fnv1a(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

uint64_t overRtpDigest(int dst, int headType, int packAll, int pktSize, uint32_t pesLen) {
    auto enc = makeEnc(dst);
    TsPackParam ts;
    ts.videoEncType = RTP_ENC_H264;
    ts.audioEncType = RTP_ENC_AAC;
    enc->SetTsParam(ts);
    PsPackParam ps;
    ps.videoEncType = RTP_ENC_H264;
    ps.audioEncType = RTP_ENC_AAC;
    // Only the PS settings have this limit, so the value passed with a TS row changes nothing.
    ps.pesLen = pesLen;
    enc->SetPsParam(ps);
    // Sequences start 536 before the wrap, so a run of more packets than that also covers the step
    // from 65535 to 0.
    enc->SetRtpSendParam(rtpParam(dst == STREAM_TYPE_TS_OVER_RTP ? RTP_ENC_TS : RTP_ENC_PS, 65000));
    // The sequence extension heads are switched on in every row, as they are part of what is
    // hashed.
    EXPECT_EQ(enc->SetTcpHeadParam(headParam(headType, packAll, pktSize, 1)), 0);
    const size_t sizes[] = {5, 180, 1500, 7999, 8000, 8001, 64000, 200000, 333, 12000};
    uint64_t h = 0xCBF29CE484222325ull;
    for (int k = 0; k < 30; ++k) {
        const bool audio = k % 4 == 3;
        // Key frames are 0, 10 and 20. None of them leaves a remainder of 3 when divided by 4, so
        // no audio frame is ever asked to be a key frame.
        const bool key = k % 10 == 0;
        // Frame 10 is a key frame larger than the mux buffer starts with.
        const size_t n = k == 10 ? 560000 : sizes[static_cast<size_t>(k) % (sizeof sizes / sizeof sizes[0])];
        // A jump in time now and then: PCR-only packets in the TS.
        const uint64_t pts = 40u * static_cast<uint64_t>(k) + (k > 20 ? 900 : 0);
        // The remainder keeps audio between 1 and 2000 raw bytes, well within the ADTS length
        // field: 7999 becomes 2000 and 200000 becomes 1.
        CMediaFrame f = audio ? privateFrame({'A', 26, -1, pts, k + 1}, adtsFrame(n % 2000 + 1))
                              : privateFrame({key ? 'I' : 'P', 2, -1, pts, k + 1}, h264Frame(n, key));
        EXPECT_EQ(enc->Input(f), 1000) << k;
        std::vector<CMediaFrame> frames;
        // For each frame all packet bytes are hashed first and the extension heads after them. The
        // order is part of the digests, so changing it would change the expected values without
        // any change in the encoder.
        for (const Bytes& b : drain(*enc, &frames)) h = fnv1a(h, b.data(), b.size());
        for (CMediaFrame& o : frames) {
            Norvi::Lumivo::CMediaFrame e = o.getExtHead();
            if (e.valid()) h = fnv1a(h, e.getBuffer(), e.size());
        }
    }
    return h;
}
} // namespace

TEST(StreamEncMux, OverRtpBytesStayTheSame) {
    struct Case {
        int dst, headType, packAll, pktSize;
        uint32_t pesLen;
        uint64_t digest;
    };
    // Each row fixes one set of options, and the last column is the hash over all 30 frames. A
    // changed digest tells that some byte differs, not which one.
    const Case cases[] = {
        {STREAM_TYPE_TS_OVER_RTP, 0, 0, 0, 8000, 0x70b0719962a4106cull},
        {STREAM_TYPE_TS_OVER_RTP, 1, 0, 1400, 8000, 0x41f3c81fb01b99f5ull},
        {STREAM_TYPE_TS_OVER_RTP, 2, 1, 600, 8000, 0x49e46713ec5a7215ull},
        {STREAM_TYPE_TS_OVER_RTP, 3, 1, 2000, 8000, 0x1ac880755f4fcfaaull},
        {STREAM_TYPE_PS_OVER_RTP, 0, 0, 0, 8000, 0xd40839c11a4b608dull},
        {STREAM_TYPE_PS_OVER_RTP, 1, 0, 1400, 2000, 0xeb70fa6f885c095dull},
        {STREAM_TYPE_PS_OVER_RTP, 2, 1, 600, 65000, 0xb219d9602b06f6dull},
        {STREAM_TYPE_PS_OVER_RTP, 3, 1, 1999, 5000, 0x81385054e2550e15ull},
    };
    for (const Case& c : cases) {
        const uint64_t d = overRtpDigest(c.dst, c.headType, c.packAll, c.pktSize, c.pesLen);
        // On a mismatch the message gives the new digest in hex, in the form the table uses.
        EXPECT_EQ(d, c.digest) << "dst " << c.dst << " head " << c.headType << " packAll " << c.packAll << " pkt "
                               << c.pktSize << " pes " << c.pesLen << ": 0x" << std::hex << d;
    }
}
