// RTP send parameters, the pack list and the frame-to-RTP packer: packets are
// read back with the tests' own RFC 3550 reader, so every header, extension
// and payload byte is checked as a receiver would see it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/RtpSendParam.h"
#include "support/LogCapture.h"
#include "support/RtpWire.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;
using corvalent_test::LogCapture;
using corvalent_test::readRtpWire;
using corvalent_test::RtpWire;

namespace {

// A packet as a receiver would see it, filled in by parseRtp. When x is false, profile stays 0 and
// ext stays empty, so a test can compare ext with an empty Bytes to state that a packet carries no
// extension.
struct Rtp {
    bool marker = false;
    int pt = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    bool x = false;
    unsigned profile = 0;
    Bytes ext;  // the whole extension: profile, length, data
    Bytes payload;
};

// Reads two bytes high byte first, as RTP fields are sent: 0x0B, 0xB8 gives 3000. The caller must
// make sure that two bytes are there.
unsigned be16(const uint8_t* p) {
    return (p[0] << 8) | p[1];
}

// The packer writes no padding and no CSRCs, and never a zero-length extension.
Rtp parseRtp(const Bytes& p) {
    // The checks are EXPECT rather than ASSERT because gtest's ASSERT macros need a void function.
    // An unreadable packet is reported and comes back as the default record, so the caller's loop
    // goes on.
    Rtp r;
    const RtpWire w = readRtpWire(p);
    EXPECT_TRUE(w.ok) << w.error;
    if (!w.ok) return r;
    EXPECT_FALSE(w.padding) << "padding";
    EXPECT_EQ(w.csrc.size(), 0u) << "CSRC count";
    r.x = w.x;
    r.marker = w.marker;
    r.pt = w.pt;
    r.seq = w.seq;
    r.ts = w.ts;
    r.ssrc = w.ssrc;
    if (r.x) {
        r.profile = w.profile;
        EXPECT_GT(w.extWords, 0u) << "no zero-length extension";
        r.ext = w.extension;
    }
    r.payload = w.payload;
    return r;
}

// All packets of the current frame, in the caller's order.
std::vector<Bytes> drain(IFrame2Packet& packer) {
    // Walks the current frame the way a sender does: ask for the length, copy the packet out, step
    // on. The total is taken before the walk and compared with the sum of the single lengths
    // afterwards, so the two ways of asking must agree.
    std::vector<Bytes> out;
    const unsigned int all = packer.GetAllPackLen();
    unsigned int sum = 0;
    for (;;) {
        // A length of 0 means that nothing is current. The buffer is made exactly this long
        // because GetPack also refuses one that is too long, see FailedWriteTakesNoSequenceNumber.
        const unsigned int len = packer.GetCurPackLen();
        if (len == 0) break;
        Bytes b(len);
        EXPECT_EQ(packer.GetPack(b.data(), len), static_cast<int>(len));
        sum += len;
        out.push_back(b);
        // A non-zero result means there was no further packet, which ends the walk after the last
        // one has been stored.
        if (packer.MoveToNextPack() != 0) break;
    }
    EXPECT_EQ(static_cast<int>(out.size()), packer.GetPackCount());
    EXPECT_EQ(sum, all);
    return out;
}

// Writing a packet out is what uses up a sequence number, so draining a frame also moves the
// packer's counter on by the number of packets read.
std::vector<Rtp> drainRtp(IFrame2Packet& packer) {
    std::vector<Rtp> out;
    for (const Bytes& b : drain(packer)) out.push_back(parseRtp(b));
    return out;
}

// Test bytes run from 1 to 251: body(100, 1) starts with 2, 15, 28. With no 0x00 and no 0xFF among
// them they cannot form a NAL start code or a JPEG marker by accident. The pattern repeats after
// 251 bytes, so a payload shifted by a few bytes does not compare equal.
Bytes body(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(1 + (i * 13 + seed) % 251);
    return b;
}

// Puts the payloads together in packet order. Comparing the result with the frame shows lost,
// repeated, swapped and stray bytes in one check.
Bytes joinPayloads(const std::vector<Rtp>& pk) {
    Bytes b;
    for (const Rtp& r : pk) b.insert(b.end(), r.payload.begin(), r.payload.end());
    return b;
}

// The elements start with two bytes of profile and two of length, counted in 32-bit words after
// these four bytes. Here the length is 3, so the element has 4 + 12 = 16 bytes. Its last two bytes
// are zero and are where the packer puts a frame type of 1 or 2, see ExtensionRules.
const Bytes kOnvif{0xAB, 0xAC, 0x00, 0x03, 0xE8, 0x11, 0x22, 0x33, 0x80, 0x00, 0x00, 0x00, 0xC0, 0x07, 0x00, 0x00};
const Bytes kNtp{0xAB, 0xAD, 0x00, 0x03, 0xE8, 0x44, 0x55, 0x66, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Length field 1, so 4 + 4 = 8 bytes, the size passed along with it in the steps of
// ExtensionRules.
const Bytes kKey{0xBE, 0xDE, 0x00, 0x01, 0xE0, 0x05, 0x00, 0x00};
const Bytes kOper{0xAB, 0xAE, 0x00, 0x01, 0x00, 0x00, 0x30, 0x39};

}  // namespace

// ---- TRtpSendParam ----

TEST(RtpSendParam, DefaultsAndRandomDraws) {
    TRtpSendParam a, b;
    EXPECT_EQ(a.hz, 90000u);
    EXPECT_EQ(a.extFlags, 0u);
    EXPECT_EQ(a.encType, 0u);
    EXPECT_EQ(a.getExtraData(), nullptr);
    EXPECT_EQ(a.extraDataLen, 0);
    EXPECT_EQ(a.extraDataOwned, 0);
    EXPECT_EQ(a.initRelativePtsValid, 0);
    // Three draws per record: two records agreeing on all three is out of the question.
    EXPECT_FALSE(a.init_seq == b.init_seq && a.init_ts == b.init_ts && a.ssrc == b.ssrc);
    EXPECT_NE(a.init_ts, a.ssrc);
    // Mono, sample size by encode type, until a description says otherwise; copies keep the layout.
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.sampleBytes, 0);
    a.channels = 2;
    a.sampleBytes = 2;
    // Copy construction and assignment are separate code paths, so a field added to the record has
    // to be carried by both. The target of the assignment starts with the defaults 1 and 0, which
    // makes a skipped field visible.
    const TRtpSendParam c(a);
    TRtpSendParam d;
    d = a;
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.sampleBytes, 2);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.sampleBytes, 2);
}

TEST(RtpSendParam, ExtraDataOwnership) {
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The eighth argument is the length of the bytes in the ninth. This record takes a copy of
    // them, so the caller's array may change or go away afterwards.
    TRtpSendParam owned(54, 97, 10, 20, 30, 44100, 0x20, 8, bytes, 5, 1, 1, 7);
    ASSERT_NE(owned.getExtraData(), nullptr);
    EXPECT_NE(owned.getExtraData(), bytes) << "copied";
    EXPECT_EQ(owned.extraDataOwned, 1);
    EXPECT_EQ(std::memcmp(owned.getExtraData(), bytes, 8), 0);
    EXPECT_EQ(owned.encType, 54u);
    EXPECT_EQ(owned.hz, 44100u);
    EXPECT_EQ(owned.realType, 7);

    TRtpSendParam copy(owned);
    EXPECT_NE(copy.getExtraData(), owned.getExtraData()) << "owned bytes are duplicated";
    EXPECT_EQ(copy.extraDataOwned, 1);
    EXPECT_EQ(std::memcmp(copy.getExtraData(), bytes, 8), 0);

    TRtpSendParam borrowed;
    // With 0 as the last argument the record keeps the caller's pointer. The array then has to
    // outlive this record and whatever is assigned from it, since the assignment below hands on
    // the same pointer.
    EXPECT_EQ(borrowed.setExtraData(bytes, 8, 0), 0);
    TRtpSendParam shared;
    shared = borrowed;
    EXPECT_EQ(shared.getExtraData(), bytes) << "borrowed bytes stay shared";
    EXPECT_EQ(shared.extraDataOwned, 0);
    // Here a record that borrowed its bytes takes over from one that owns them. It must end up
    // with a copy of its own and must not free the borrowed array, which lives on the stack.
    shared = owned;
    EXPECT_NE(shared.getExtraData(), owned.getExtraData());
    // Self-assignment: freeing the old bytes before copying the new ones would read released
    // memory, because both are the same buffer.
    shared = shared;
    EXPECT_EQ(std::memcmp(shared.getExtraData(), bytes, 8), 0);

    LogCapture logs;
    unsigned char other[8] = {};
    // A default record accepted a call like this one above; a record that already owns bytes
    // refuses it, keeps its old pointer and logs the refusal once.
    EXPECT_EQ(owned.setExtraData(other, 8, 0), -1);
    EXPECT_NE(owned.getExtraData(), other);
    EXPECT_EQ(logs.countContaining("args invalid"), 1u);

    TRtpSendParam none(1, 96, 0, 0, 0, 90000, 0, 0, bytes, 0, 0, 0, 0);
    EXPECT_EQ(none.getExtraData(), nullptr) << "length 0: nothing kept";
}

// ---- pack list ----

TEST(RtpPackList, NodesOfOneListInReservedStorage) {
    // The list starts with one node and grows when the successor of its last node is asked for.
    // The loop makes 39 such calls, which gives 40 nodes with indexes 0 to 39; at(40) and at(-1)
    // therefore give null instead of a node.
    RtpPackList list;
    EXPECT_EQ(list.size(), 1) << "the first node is always there";
    EXPECT_GE(list.capacity(), RtpPackList::kReserve);
    RtpPackNode* n = list.head();
    for (int i = 1; i < 40; ++i) {
        n = nextPackNode(n);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n, list.at(i));
        EXPECT_EQ(n->list, &list);
    }
    EXPECT_EQ(list.size(), 40);
    // Asking for the successor of a node in the middle must not append. A frame with fewer packets
    // than the one before can so walk the same nodes again.
    EXPECT_EQ(nextPackNode(list.head()), list.at(1)) << "an existing successor is reused";
    EXPECT_EQ(list.size(), 40);
    EXPECT_EQ(list.at(40), nullptr);
    EXPECT_EQ(list.at(-1), nullptr);
    EXPECT_EQ(nextPackNode(nullptr), nullptr);
    // Value-initialised, so its list pointer is null and there is nothing to look up a successor
    // in.
    RtpPackNode stray{};
    EXPECT_EQ(nextPackNode(&stray), nullptr) << "a node of no list has no successor";
    RtpPackList other;
    EXPECT_EQ(other.next(list.head()), nullptr) << "nor one handed to another list";
    // The JPEG extension stores are the list's, one pair for all nodes.
    EXPECT_NE(list.jpegExt(true), list.jpegExt(false));
    EXPECT_NE(list.jpegExt(true), other.jpegExt(true));
}

TEST(RtpPackList, MakebufOrderAndChecks) {
    // Builds a node by hand, with 4 bytes of extension head, 1 of head, entries of 3 and 2 bytes
    // and 5 of payload. That is 15 bytes, and makebuf writes the parts in this order.
    RtpPackNode n{};
    const unsigned char ext[4] = {0xFF, 0xFF, 0x00, 0x00};
    const unsigned char a[3] = {'a', 'a', 'a'}, b[2] = {'b', 'b'}, pay[5] = {'p', 'p', 'p', 'p', 'p'};
    n.ext_head = ext;
    n.ext_head_len = 4;
    n.head[0] = 'h';
    n.head_len = 1;
    // Room for the entries has to be made before they are written; after this call iov[0] to
    // iov[2] may be used.
    ASSERT_EQ(growPackIov(&n, 3), 0);
    n.iov[0] = {a, 3};
    n.iov[1] = {b, 2};
    n.iov_count = 3;  // the third entry is empty: writing stops there
    n.payload = pay;
    n.payload_len = 5;
    EXPECT_EQ(getPackLen(&n), 15);
    unsigned char out[32];
    int extFlag = 0;
    ASSERT_EQ(makebuf(&n, out, 32, &extFlag, 1), 15);
    EXPECT_EQ(extFlag, 1);
    // Skips the 4 bytes of extension head and compares the 11 behind them: 1 + 3 + 2 + 5.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 4, 11), "haaabbppppp");

    // The length reported is what is left when the part is due. With 7 bytes, 4 go to the
    // extension head and 1 to the head, so 2 remain for an entry of 3. With 14 bytes, 10 are used
    // before the payload, which leaves 4 for its 5.
    struct Case {
        int buflen;
        const char* message;
    } cases[] = {{3, "invalid ext_head_len:4, buflen:3"},
                 {4, "invalid head_len:1, buflen:0"},
                 {7, "invalid ext_len:3, buflen:2"},
                 {9, "invalid ext_len:2, buflen:1"},
                 {14, "invalid packlen:5, buflen:4"}};
    for (const Case& c : cases) {
        LogCapture logs;
        EXPECT_EQ(makebuf(&n, out, c.buflen, &extFlag, 1), -1) << c.buflen;
        EXPECT_EQ(logs.countContaining(c.message), 1u) << c.message;
    }
    // Entries past the node's own grow on demand and start empty; a negative count is refused.
    EXPECT_EQ(growPackIov(&n, kPackIovMax), 0);
    EXPECT_EQ(growPackIov(&n, kPackIovMax + 1), 0);
    EXPECT_EQ(packIov(&n, kPackIovMax).len, 0);
    EXPECT_EQ(growPackIov(&n, -1), -1);
    // Fills the third entry, which was empty and ended the writing, so the fourth is reached too.
    // The entries now give 3 + 2 + 3 + 2 = 10 bytes, and with 4 + 1 + 5 for the other parts the
    // packet has 20.
    n.iov[2] = {a, 3};
    n.iov[3] = {b, 2};
    n.iov_count = kPackIovMax + 7;  // a count past the entries reads no further than they go
    EXPECT_EQ(getPackLen(&n), 20);
    EXPECT_EQ(makebuf(&n, out, 32, &extFlag, 1), 20);
    // After a reset the node describes an empty packet: length 0, and makebuf returns 0 rather
    // than an error. The flag pointer may be null here.
    resetPackNode(&n);
    EXPECT_EQ(getPackLen(&n), 0);
    EXPECT_EQ(makebuf(&n, out, 32, nullptr, 1), 0);
}

// ---- packer: timestamps, sequence numbers, marker ----

TEST(Frame2Rtp, TimestampsFromPts) {
    // A timestamp is init_ts plus the time since the base pts, counted in clock ticks. It is
    // worked out from the whole distance rather than added up per frame. At 44100 Hz, 1 ms gives
    // 44 ticks with the fraction dropped, yet 10000 ms gives the full 441000; adding 44 per
    // millisecond would fall behind.
    struct Case {
        const char* name;
        uint32_t hz;
        uint64_t initPts;
        // Tells a base pts of 0 from one that was not given. With false and 0 the first frame's
        // pts becomes the base, so that frame gets init_ts itself. With true, 0 is the base: a
        // first pts of 500 at 48 kHz is already 24000 ticks on. A non-zero base counts even with
        // false.
        bool initValid;
        std::vector<uint64_t> pts;
        std::vector<int64_t> ticks;  // expected timestamp minus init_ts
    } cases[] = {
        {"a first pts of 0 is a pts", 90000, 0, false, {0, 40, 80}, {0, 3600, 7200}},
        {"8 kHz", 8000, 0, false, {1000, 1020}, {0, 160}},
        {"44.1 kHz does not run slow", 44100, 0, false, {5000, 6000, 5001, 15000}, {0, 44100, 44, 441000}},
        {"22.05 kHz", 22050, 0, false, {0, 1, 1000}, {0, 22, 22050}},
        {"backward step", 90000, 0, false, {80, 40}, {0, -3600}},
        {"given initial pts", 90000, 1000, false, {1040}, {3600}},
        {"given initial pts 0", 48000, 0, true, {500}, {24000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFrame2Rtp p;
        // Lies 256 ticks below the 32-bit wrap, so that a step of 3600 ticks passes it and ends at
        // 3344.
        const uint32_t init = 0xFFFFFF00u;
        p.SetRtpParams(0x11223344, 96, 100, init, c.hz, c.initPts, 0, c.initValid);
        Bytes f = body(100, 1);
        for (size_t i = 0; i < c.pts.size(); ++i) {
            ASSERT_EQ(p.PutFrame(f.data(), 100, RTP_ENC_DATA, c.pts[i], 'P'), 0);
            auto pk = drainRtp(p);
            ASSERT_EQ(pk.size(), 1u);
            // The sum is formed in 64 bits and then cut to 32, which gives the right value both
            // past the wrap and for the negative step.
            EXPECT_EQ(pk[0].ts, static_cast<uint32_t>(init + c.ticks[i])) << "frame " << i;
            EXPECT_EQ(pk[0].ssrc, 0x11223344u);
            EXPECT_EQ(pk[0].pt, 96);
            uint32_t ssrc, ts, hz;
            uint8_t pt, ffm;
            uint16_t seq;
            uint64_t ip;
            // The timestamp read back is that of the frame just sent, while the sequence number is
            // the next one to be used: after one packet numbered 100 it is 101.
            p.GetRtpParams(ssrc, pt, seq, ts, hz, ip, ffm);
            EXPECT_EQ(ts, pk[0].ts);
            EXPECT_EQ(seq, static_cast<uint16_t>(100 + i + 1));
        }
    }
}

TEST(Frame2Rtp, ParamsReadBackContinueTheTimestamps) {
    // What GetRtpParams gives, handed back (with a new clock, as a payload
    // switch does), continues from the current frame instead of jumping.
    CFrame2Rtp p;
    p.SetRtpParams(9, 0, 10, 1000, 8000, 0, 0);
    Bytes f = body(160, 1);
    // Three frames are put but only the last one is read. The first two still count for the time,
    // 40 ms at 8 kHz being 320 ticks, but their packets were not written and so take no sequence
    // numbers. That is why the number read back below is 11.
    for (uint64_t pts : {5000u, 5020u, 5040u}) ASSERT_EQ(p.PutFrame(f.data(), 160, RTP_ENC_PCMA, pts, 'A'), 0);
    EXPECT_EQ(drainRtp(p)[0].ts, 1000u + 320);
    uint32_t ssrc, ts, hz;
    uint8_t pt, ffm;
    uint16_t seq;
    uint64_t initPts;
    p.GetRtpParams(ssrc, pt, seq, ts, hz, initPts, ffm);
    // The base pts read back belongs to the timestamp read back with it: 5040 and 1320. Setting
    // both again makes 5060 a distance of 20 ms, which is 320 ticks at the new 16 kHz clock.
    // Changing one without the other would make the timestamps jump.
    EXPECT_EQ(initPts, 5040u);
    EXPECT_EQ(seq, 11);
    p.SetRtpParams(ssrc, 101, seq, ts, 16000, initPts, ffm, true);
    ASSERT_EQ(p.PutFrame(f.data(), 160, RTP_ENC_PCMA, 5060, 'A'), 0);
    auto pk = drainRtp(p);
    EXPECT_EQ(pk[0].ts, 1000u + 320 + 320) << "20 ms on at 16 kHz";
    EXPECT_EQ(pk[0].seq, 11);
    EXPECT_EQ(pk[0].pt, 101);
}

TEST(Frame2Rtp, SequenceRunsOnAndWraps) {
    // At the default maximum payload of 1440 bytes a frame of 3000 takes three packets, so the
    // wrap falls inside the first frame: 65534, 65535, 0. The second frame goes on with 1.
    CFrame2Rtp p;
    p.SetRtpParams(1, 96, 65534, 0, 90000, 0, 0);
    Bytes f = body(3000, 2);
    ASSERT_EQ(p.PutFrame(f.data(), 3000, RTP_ENC_DATA, 0, 'P'), 0);
    auto a = drainRtp(p);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(p.PutFrame(f.data(), 3000, RTP_ENC_DATA, 40, 'P'), 0);
    auto b = drainRtp(p);
    const uint16_t want[] = {65534, 65535, 0, 1, 2, 3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i].seq, want[i]);
        EXPECT_EQ(b[i].seq, want[3 + i]);
        EXPECT_EQ(a[i].marker, i == 2) << "marker on the frame's last packet only";
        EXPECT_EQ(b[i].marker, i == 2);
    }
    EXPECT_EQ(joinPayloads(a), f);
}

TEST(Frame2Rtp, FailedWriteTakesNoSequenceNumber) {
    CFrame2Rtp p;
    p.SetRtpParams(1, 96, 500, 0, 90000, 0, 0);
    p.SetExtHeader(RTP_EXT_ONVIF, kOnvif.data(), 16);
    Bytes f = body(200, 3);
    ASSERT_EQ(p.PutFrame(f.data(), 200, RTP_ENC_DATA, 0, 'P'), 0);
    // 12 bytes of RTP header, 16 of extension and 200 of payload make 228.
    const unsigned int len = p.GetCurPackLen();
    ASSERT_EQ(len, 12u + 16 + 200);
    // One byte longer than the packet, so the case with a buffer length of len + 1 describes
    // memory that really exists.
    Bytes buf(len + 1);
    // The first two cases miss the packet length by one byte in either direction. The others run
    // out earlier: 11 bytes cannot hold the 12 of the RTP header, and 20 leave 8 behind it for an
    // extension of 16.
    struct Case {
        unsigned int buflen;
        const char* message;
    } cases[] = {{len + 1, "Getpack fail"},
                 {len - 1, "Getpack fail"},
                 {11, "invalid rtphead len:12"},
                 {20, "invalid onvif headlen:16"}};
    for (const Case& c : cases) {
        LogCapture logs;
        EXPECT_EQ(p.GetPack(buf.data(), c.buflen), -1) << c.buflen;
        EXPECT_EQ(logs.countContaining(c.message), 1u) << c.message;
    }
    auto pk = drainRtp(p);
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0].seq, 500) << "the failed writes left the sequence alone";
}

TEST(Frame2Rtp, FirstFrameMarkAndRearm) {
    // Frames of a non-audio stream: the last packet of the first frame only.
    // Audio marks the first packet of a talkspurt, first frame mark or not.
    const struct {
        unsigned int encType;
        unsigned int frameType;
        std::vector<bool> marks;
    } cases[] = {{RTP_ENC_PS, 'P', {false, true, false, false, false, true, false, false}},
                 {RTP_ENC_PCMA, 'A', {true, false, false, false, true, false, false, false}}};
    for (const auto& c : cases) {
        CFrame2Rtp p;
        p.SetRtpParams(1, 8, 0, 0, 8000, 0, 1);
        Bytes f = body(2000, 4);
        std::vector<bool> marks;
        for (int frame = 0; frame < 4; ++frame) {
            // Setting the parameters again arms the mark a second time. With two packets per
            // frame, the PS stream is marked at packets 1 and 5, the ends of frames 0 and 2. The
            // PCMA stream is marked at packets 0 and 4, where these frames begin.
            if (frame == 2) p.SetRtpParams(1, 8, 100, 0, 8000, 0, 1);
            ASSERT_EQ(p.PutFrame(f.data(), 2000, c.encType, 20 * frame, c.frameType), 0);
            for (const Rtp& r : drainRtp(p)) marks.push_back(r.marker);
        }
        EXPECT_EQ(marks, c.marks) << c.encType;
    }
}

// ---- header extensions ----

TEST(Frame2Rtp, ExtensionRules) {
    // One call of SetExtHeader. The calls are made in order before the frame is put, so a later
    // step acts on the state the earlier ones left.
    struct Step {
        uint32_t flags;
        const Bytes* data;
        int len;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        unsigned int encType;
        unsigned int frameType;
        bool headPacket;                // an empty key-frame head packet first
        // The index leaves out a head packet: with one present, index 0 is the second packet sent.
        // An empty result stands for a packet without the X bit.
        std::function<Bytes(int)> ext;  // expected extension of packet i (after any head packet)
        Bytes headExt;
    };
    auto none = [](int) { return Bytes(); };
    // The inner lambda keeps a copy of the element. It is called long after this function has
    // returned, when a reference to the parameter would no longer be valid.
    auto all = [](const Bytes& e) { return [e](int) { return e; }; };
    auto firstOnly = [](const Bytes& e) { return [e](int i) { return i == 0 ? e : Bytes(); }; };
    // Writes the frame type into bytes 14 and 15, high byte first. The element is passed by value,
    // so the shared constants stay as they are.
    auto typed = [](Bytes e, unsigned t) {
        e[14] = static_cast<uint8_t>(t >> 8);
        e[15] = static_cast<uint8_t>(t);
        return e;
    };
    // What the packer is expected to build for a frame type when no element was supplied: profile
    // 0xABAC, 3 words of data, zeros apart from the type.
    Bytes typeOnly(16, 0);
    typeOnly[0] = 0xAB;
    typeOnly[1] = 0xAC;
    typeOnly[3] = 3;
    // Claims 7 words although 16 bytes hold 3 after the element's head. The packets must carry the
    // 3, as a receiver would otherwise take 16 bytes of payload for extension.
    Bytes badLength = kOnvif;
    badLength[3] = 7;
    // A call gives the complete set of flags and the data for a flag that is new in it. Calling
    // with 0x10 and kKey, then 0x30 and kOper, leaves both elements on with their own bytes. A
    // further call with 0x10 and kOper switches the operation id off and still leaves kKey in
    // place.
    std::vector<Case> cases = {
        {"no flags", {}, RTP_ENC_DATA, 'P', false, none, {}},
        {"replay", {{0x1, &kOnvif, 16}}, RTP_ENC_DATA, 'P', false, all(kOnvif), {}},
        {"NTP", {{0x4, &kNtp, 16}}, RTP_ENC_DATA, 'P', false, all(kNtp), {}},
        {"key-frame head on an I frame", {{0x10, &kKey, 8}}, RTP_ENC_DATA, 'I', true, none, kKey},
        {"key-frame head: not on a P frame", {{0x10, &kKey, 8}}, RTP_ENC_DATA, 'P', false, none, {}},
        {"key-frame head and replay",
         {{0x10, &kKey, 8}, {0x11, &kOnvif, 16}},
         RTP_ENC_DATA,
         'J',
         true,
         all(kOnvif),
         kKey},
        {"key-frame head and operation id: each its own",
         {{0x10, &kKey, 8}, {0x30, &kOper, 8}},
         RTP_ENC_DATA,
         'I',
         true,
         firstOnly(kOper),
         kKey},
        {"operation id cleared stops, key head untouched by its data",
         {{0x10, &kKey, 8}, {0x30, &kOper, 8}, {0x10, &kOper, 8}},
         RTP_ENC_DATA,
         'I',
         true,
         none,
         kKey},
        {"a flag without its data writes nothing", {{0x11, &kOnvif, 16}}, RTP_ENC_DATA, 'I', false, all(kOnvif), {}},
        {"operation id on the first packet", {{0x20, &kOper, 8}}, RTP_ENC_DATA, 'P', false, firstOnly(kOper), {}},
        {"no data flags clears all", {{0x1, &kOnvif, 16}, {0x2, nullptr, 0}}, RTP_ENC_DATA, 'P', false, none, {}},
        {"frame type 1 alone", {}, RTP_ENC_DATA, 1, false, all(typed(typeOnly, 1)), {}},
        {"frame type 2 in the replay element", {{0x1, &kOnvif, 16}}, RTP_ENC_DATA, 2, false, all(typed(kOnvif, 2)), {}},
        {"frame type 1 of a whole private frame", {}, RTP_ENC_PRIVATE_VIDEO, 1, false, none, {}},
        {"length field from the element's real size",
         {{0x1, &badLength, 16}},
         RTP_ENC_DATA,
         'P',
         false,
         all(kOnvif),
         {}},
        {"replay and NTP: one element, the replay one's bytes",
         {{0x1, &kOnvif, 16}, {0x5, &kNtp, 16}},
         RTP_ENC_DATA,
         'P',
         false,
         all(kOnvif),
         {}},
        {"too short for its flag: refused", {{0x1, &kOper, 8}}, RTP_ENC_DATA, 'P', false, none, {}},
    };
    // Long enough for three packets with or without an extension, so that a first, a middle and a
    // last packet are covered.
    const Bytes f = body(3500, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFrame2Rtp p;
        p.SetRtpParams(7, 96, 0, 0, 90000, 0, 0);
        for (const Step& s : c.steps) p.SetExtHeader(s.flags, s.data ? s.data->data() : nullptr, s.len);
        ASSERT_EQ(p.PutFrame(f.data(), static_cast<unsigned int>(f.size()), c.encType, 0, c.frameType), 0);
        auto pk = drainRtp(p);
        ASSERT_FALSE(pk.empty());
        size_t first = 0;
        if (c.headPacket) {
            // The head packet carries the extension and no payload. It is not the frame's last
            // packet, so the marker must be clear.
            EXPECT_EQ(pk[0].ext, c.headExt);
            EXPECT_TRUE(pk[0].payload.empty());
            EXPECT_FALSE(pk[0].marker);
            first = 1;
        } else {
            EXPECT_TRUE(c.headExt.empty());
        }
        std::vector<Rtp> rest(pk.begin() + static_cast<long>(first), pk.end());
        for (size_t i = 0; i < rest.size(); ++i) {
            Bytes want = c.ext(static_cast<int>(i));
            // The X bit is compared as well as the bytes. If it were set without an extension, a
            // receiver would read the start of the payload as one.
            EXPECT_EQ(rest[i].x, !want.empty()) << i;
            EXPECT_EQ(rest[i].ext, want) << i;
            EXPECT_LE(rest[i].payload.size(), p.GetMaxPayload());
        }
        EXPECT_EQ(joinPayloads(rest), f) << "no stray bytes in the payload";
        EXPECT_TRUE(rest.back().marker);
    }
}

namespace {
// A baseline JPEG: two tables, SOF0 with the given size, a short scan.
Bytes jpeg(int w, int h, size_t scanLen, Bytes* scan) {
    // Start of image, then one segment with both quantization tables. Its length of 132 covers the
    // length field itself and two tables of 1 + 64 bytes: 2 + 65 + 65.
    Bytes j{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 132, 0x00};
    for (int i = 0; i < 64; ++i) j.push_back(static_cast<uint8_t>(1 + i));
    j.push_back(0x01);
    for (int i = 0; i < 64; ++i) j.push_back(static_cast<uint8_t>(65 + i));
    // The segment length of 17 is 8 fixed bytes plus 3 for each of three components. With the two
    // marker bytes that makes 19, the part of the picture that JpegExtensions expects to find
    // again in the extension.
    Bytes sof{0xFF,
              0xC0,
              0x00,
              17,
              8,
              static_cast<uint8_t>(h >> 8),
              static_cast<uint8_t>(h),
              static_cast<uint8_t>(w >> 8),
              static_cast<uint8_t>(w),
              3,
              1,
              0x22,
              0,
              2,
              0x11,
              1,
              3,
              0x11,
              1};
    j.insert(j.end(), sof.begin(), sof.end());
    Bytes sos{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    j.insert(j.end(), sos.begin(), sos.end());
    *scan = body(scanLen, 9);
    j.insert(j.end(), scan->begin(), scan->end());
    return j;
}

// The JPEG payload data of the packets: main header offsets in order, headers removed.
Bytes jpegScan(const std::vector<Rtp>& pk) {
    // The three-byte fragment offset in the main header must equal the number of scan bytes
    // gathered so far. A lost, repeated or swapped fragment is noticed at the packet where it
    // happens.
    Bytes scan;
    for (const Rtp& r : pk) {
        const auto& p = r.payload;
        size_t off = (static_cast<size_t>(p[1]) << 16) | (p[2] << 8) | p[3];
        EXPECT_EQ(off, scan.size());
        // The main header has 8 bytes. The packet at offset 0 also has a quantization header of 4
        // bytes, whose last two give the length of the tables behind it. Two tables of 64 bytes
        // make 8 + 4 + 128 = 140 bytes to skip; later packets skip 8.
        size_t hl = 8 + (off == 0 ? 4 + be16(&p[10]) : 0);
        scan.insert(scan.end(), p.begin() + static_cast<long>(hl), p.end());
    }
    return scan;
}
}  // namespace

TEST(Frame2Rtp, JpegExtensions) {
    // 4000 x 3000: SOF element FFD8/FFFF, 5 words, 20 bytes of segment.
    Bytes sofElement{0x00, 0x05, 0xFF, 0xC0, 0x00, 17,   8, 0x0B, 0xB8, 0x0F, 0xA0,
                     3,    1,    0x22, 0,    2,    0x11, 1, 3,    0x11, 1,    0xFF};
    // Two bytes of profile, FFD8 in the first packet and FFFF in the others, then the 22 bytes of
    // sofElement: the length field, 19 bytes of segment and one 0xFF that fills up the fifth word.
    auto sofExt = [&](bool first) {
        Bytes e{0xFF, static_cast<uint8_t>(first ? 0xD8 : 0xFF)};
        e.insert(e.end(), sofElement.begin(), sofElement.end());
        return e;
    };
    // The packer's element first; its length then covers the SOF element behind it.
    auto nested = [&](const Bytes& own, bool first) {
        Bytes e = own;
        // The SOF element is 24 bytes with its own four-byte head, which makes 6 words. Behind the
        // replay element the outer length becomes 3 + 6 = 9, behind the operation id 1 + 6 = 7.
        // Without this a receiver would take the SOF element for payload.
        const unsigned words = be16(&own[2]) + 6;
        e[2] = static_cast<uint8_t>(words >> 8);
        e[3] = static_cast<uint8_t>(words);
        Bytes s = sofExt(first);
        e.insert(e.end(), s.begin(), s.end());
        return e;
    };
    struct Case {
        const char* name;
        // The RTP/JPEG main header gives the width in one byte, in units of 8 pixels, and so ends
        // at 2040. 640 fits as 80; 4000 does not, and the real size has to travel in the
        // extension.
        int width;
        uint32_t flags;
        const Bytes* data;
        std::function<Bytes(int)> ext;
    } cases[] = {
        {"small picture, replay: the replay element only", 640, 0x1, &kOnvif, [&](int) { return kOnvif; }},
        {"large picture: the SOF element alone", 4000, 0, nullptr, [&](int i) { return sofExt(i == 0); }},
        {"large picture, replay: both in one extension", 4000, 0x1, &kOnvif,
         [&](int i) { return nested(kOnvif, i == 0); }},
        {"large picture, operation id on the first packet", 4000, 0x20, &kOper,
         [&](int i) { return i == 0 ? nested(kOper, true) : sofExt(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFrame2Rtp p;
        p.SetRtpParams(7, 26, 0, 0, 90000, 0, 0);
        if (c.data) p.SetExtHeader(c.flags, c.data->data(), static_cast<int>(c.data->size()));
        Bytes scan;
        Bytes j = jpeg(c.width, c.width == 640 ? 480 : 3000, 4000, &scan);
        ASSERT_EQ(p.PutFrame(j.data(), static_cast<unsigned int>(j.size()), RTP_ENC_JPEG, 0, 'J'), 0);
        auto pk = drainRtp(p);
        ASSERT_GT(pk.size(), 1u);
        for (size_t i = 0; i < pk.size(); ++i) {
            // Holds for the operation id case as well: its later packets lose the id but still
            // carry the SOF element.
            EXPECT_TRUE(pk[i].x);
            EXPECT_EQ(pk[i].ext, c.ext(static_cast<int>(i))) << i;
            // Byte 5 is the Q field. 255 says that the quantization tables are sent in the stream,
            // which is why jpegScan looks for them in the first packet.
            EXPECT_EQ(pk[i].payload[5], 255) << "the payload starts with the JPEG main header";
        }
        EXPECT_EQ(jpegScan(pk), scan);
    }
}

// ---- cutter choice ----

TEST(Frame2Rtp, InvalidEncodeTypes) {
    Bytes f = body(100, 1);
    for (unsigned int t : {0u, 12u, 14u, 50u, 53u, 57u, 58u, 63u, 200u}) {
        CFrame2Rtp p;
        LogCapture logs;
        EXPECT_EQ(p.PutFrame(f.data(), 100, t, 0, 'P'), -1) << t;
        EXPECT_EQ(p.GetCurPackLen(), 0u);
        EXPECT_EQ(p.GetPackCount(), 0);
        EXPECT_EQ(logs.countContaining("encType invalid, encType:" + std::to_string(t) + ", num:1"), 1u);
    }
    CFrame2Rtp p;
    LogCapture logs;
    // The counter behind the message has 8 bits. Call 1 logs with 1, call 256 has wrapped to 0 and
    // logs, call 257 logs with 1 again, and call 258 is silent: three messages in all.
    for (int i = 0; i < 258; ++i) p.PutFrame(f.data(), 100, 57, 0, 'A');
    EXPECT_EQ(logs.countContaining("encType invalid"), 3u) << "counter 1, then 0 and 1 after wrapping";
}

TEST(Frame2Rtp, FailedFrameLeavesNothingCurrent) {
    CFrame2Rtp p;
    p.SetRtpParams(1, 96, 10, 0, 90000, 0, 0);
    Bytes f = body(3000, 1);
    // This frame is left unread on purpose. The failed one after it must drop these packets too,
    // so that a sender cannot go on with an old frame.
    ASSERT_EQ(p.PutFrame(f.data(), 3000, RTP_ENC_DATA, 0, 'P'), 0);
    LogCapture logs;
    // The bytes contain no zero, so there is no start code and the H.264 cutter finds nothing to
    // send.
    Bytes noNal = body(50, 2);
    EXPECT_EQ(p.PutFrame(noNal.data(), 50, RTP_ENC_H264, 40, 'P'), -1);
    EXPECT_EQ(logs.countContaining("CFrame2Rtp::PutFrame error for encType: 1, ret: 0"), 1u);
    EXPECT_EQ(p.GetCurPackLen(), 0u);
    unsigned char buf[64];
    // With nothing current the result is 0, not the -1 of a failed write.
    EXPECT_EQ(p.GetPack(buf, sizeof buf), 0);
    ASSERT_EQ(p.PutFrame(f.data(), 100, RTP_ENC_DATA, 80, 'P'), 0);
    auto pk = drainRtp(p);
    EXPECT_EQ(pk[0].seq, 10) << "a failed frame takes no sequence number";
    // 80 ms at 90 kHz, counted from the pts of 0 of the first frame.
    EXPECT_EQ(pk[0].ts, 7200u) << "and leaves the timestamp base alone";
}

TEST(Frame2Rtp, TsOverRtpInWholeTsPackets) {
    CFrame2Rtp p;
    // Twelve TS packets of 188 bytes. Seven of them, 1316 bytes, fit into the default payload of
    // 1440 and eight would need 1504, so the frame goes out as 7 and 5.
    Bytes ts(2256);
    for (size_t i = 0; i < ts.size(); i += 188) ts[i] = 0x47;
    ASSERT_EQ(p.PutFrame(ts.data(), 2256, RTP_ENC_TS, 0, 'P'), 0);
    auto pk = drainRtp(p);
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_EQ(pk[0].payload.size(), 1316u);
    EXPECT_EQ(pk[1].payload.size(), 940u);
    EXPECT_EQ(joinPayloads(pk), ts);
}

// A stream behind the RTP packer that writes its bytes on request: the
// packets are those of the same bytes handed over whole, for TS and PS, with
// each packet size and with extension elements (the key-frame head packet).
namespace {
// Keeps the real bytes apart from the span the packer is given. The span is filled with zeros and
// body() yields none, so a packer that copied from the span instead of calling writeStream would
// produce different packets.
struct ByteStream : IPackStream {
    Bytes bytes;
    Bytes span;  // never read: stands for the bytes
    int writes = 0;
    unsigned int streamLen() const override { return static_cast<unsigned int>(bytes.size()); }
    const unsigned char* streamSpan() const override { return span.data(); }
    bool writeStream(unsigned int offset, unsigned int len, unsigned char* out) override {
        ++writes;
        // The offset is tested first so that the subtraction cannot wrap. Comparing offset + len
        // with the size could overflow for large values.
        if (offset > bytes.size() || len > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, len);
        return true;
    }
};
} // namespace

TEST(Frame2Rtp, StreamGivesThePacketsOfItsBytes) {
    for (unsigned int enc : {RTP_ENC_TS, RTP_ENC_PS}) {
        for (int maxLen : {500, 1400, 2000}) {
            for (bool keyHead : {false, true}) {
                CFrame2Rtp whole, streamed;
                for (CFrame2Rtp* p : {&whole, &streamed}) {
                    ASSERT_EQ(p->SetMaxRtpPackLen(maxLen), 0);
                    if (keyHead) p->SetExtHeader(RTP_EXT_KEYFRAME, kKey.data(), 8);
                }
                ByteStream s;
                s.bytes = body(188 * 61, 4);
                s.span.assign(s.bytes.size(), 0);
                ASSERT_EQ(whole.PutFrame(s.bytes.data(), static_cast<unsigned int>(s.bytes.size()), enc, 40, 'I'), 0);
                ASSERT_EQ(streamed.PutStream(s, enc, 40, 'I'), 0);
                // Whole packets are compared, headers included, so sequence numbers, timestamps
                // and extensions have to match as well as the payloads.
                EXPECT_EQ(drain(streamed), drain(whole)) << enc << " " << maxLen << " " << keyHead;
                EXPECT_GT(s.writes, 1);
            }
        }
    }
    // A stream that fails a write fails the packet.
    LogCapture log;
    CFrame2Rtp p;
    ByteStream s;
    s.bytes = body(3000, 1);
    s.span.assign(6000, 0);
    ASSERT_EQ(p.PutStream(s, RTP_ENC_PS, 0, 'P'), 0);
    // The packets were already cut for 3000 bytes. Shrinking the bytes now makes writeStream
    // refuse the first one, as its payload is longer than 100. The span keeps its 6000 bytes, so
    // addresses in it stay valid.
    s.bytes.resize(100);
    Bytes b(p.GetCurPackLen());
    EXPECT_EQ(p.GetPack(b.data(), static_cast<unsigned int>(b.size())), -1);
    EXPECT_EQ(1u, log.countContaining("stream write failed"));
    // Cutters that read the bytes cannot take a stream.
    EXPECT_EQ(p.PutStream(s, RTP_ENC_H264, 0, 'P'), -1);
    EXPECT_EQ(p.GetPackCount(), 0);
    EXPECT_EQ(p.GetCurPackLen(), 0u);
}

TEST(Frame2Rtp, MaxPacketLength) {
    // The maximum payload is the packet length less 12 bytes of RTP header and the elements that
    // are on: 1460 gives 1448, 1472 with a 16-byte element gives 1444, 1216 with an 8-byte one
    // gives 1196. Lengths from 500 to 2000 are taken. A refused call keeps the old value, 1440 or,
    // with the 16-byte element, 1424. The MTU message names the payload: 1500 - 28 = 1472.
    struct Case {
        uint32_t flags;
        int len;
        int result;
        unsigned int max;
        const char* message;
    } cases[] = {{0, 1460, 0, 1448, "m_maxPayloadLen = 1448"},
                 {0, 499, -1, 1440, "set MaxRtpPackLen 499 is abnormal"},
                 {0, 2001, -1, 1440, "set MaxRtpPackLen 2001 is abnormal"},
                 {0, 500, 0, 488, nullptr},
                 {0, 2000, 0, 1988, nullptr},
                 {0, 1500, 0, 1488, nullptr},
                 // With elements on, a packet stays within the UDP MTU packet (1472 bytes).
                 {0x1, 1500, -1, 1424, "set MaxRtpPackLen 1472 abnormal, the packet will exceed MTU"},
                 {0x1, 1473, -1, 1424, "set MaxRtpPackLen 1445 abnormal, the packet will exceed MTU"},
                 {0x1, 1472, 0, 1444, nullptr},
                 {0x1, 1200, 0, 1172, nullptr},
                 {0x20, 1216, 0, 1196, nullptr}};
    for (const Case& c : cases) {
        CFrame2Rtp p;
        // Given a length of -1, the packer still counts the element at its full size, as the
        // maximum of 1440 - 16 = 1424 in the refused cases shows.
        if (c.flags) p.SetExtHeader(c.flags, c.flags == 0x1 ? kOnvif.data() : kOper.data(), -1);
        LogCapture logs;
        EXPECT_EQ(p.SetMaxRtpPackLen(c.len), c.result) << c.len;
        EXPECT_EQ(p.GetMaxPayload(), c.max) << c.len;
        if (c.message) {
            EXPECT_EQ(logs.countContaining(c.message), 1u) << c.message;
        }
    }
}

TEST(Frame2Rtp, L16FromAPrivateCopy) {
    CFrame2Rtp p;
    std::vector<uint16_t> s(1000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint16_t>(i * 77 + 1);
    Bytes f(s.size() * 2);
    // Copies the samples in the byte order of the host. The packets must hold them high byte
    // first, so on a little-endian machine the packer has to swap, and it must do so in memory of
    // its own.
    std::memcpy(f.data(), s.data(), f.size());
    const Bytes original = f;
    ASSERT_EQ(p.PutFrame(f.data(), static_cast<unsigned int>(f.size()), RTP_ENC_L16, 0, 'A'), 0);
    auto pk = drainRtp(p);
    EXPECT_EQ(f, original) << "the caller's frame is left alone";
    Bytes net = joinPayloads(pk);
    ASSERT_EQ(net.size(), f.size());
    // be16 reads network order, so it gives back the original sample values whatever the byte
    // order of the host.
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(be16(&net[2 * i]), s[i]);
    EXPECT_EQ(p.PutFrame(f.data(), 1999, RTP_ENC_L16, 20, 'A'), -1) << "odd length";
    EXPECT_EQ(p.PutFrame(f.data(), 2000, RTP_ENC_L16, 20, 'P'), -1) << "not audio";
    LogCapture logs;
    EXPECT_EQ(p.PutFrame(f.data(), 0, RTP_ENC_L16, 20, 'A'), -1);
    EXPECT_EQ(logs.countContaining("len = 0 is invalid"), 1u);
}

TEST(Frame2Rtp, AssistFrameHeadCarriesTheSubType) {
    CFrame2Rtp p;
    Bytes f = body(10, 3);
    ASSERT_EQ(p.PutFrame(f.data(), 10, RTP_ENC_ASSIST, 0, 'X'), 0);
    auto pk = drainRtp(p);
    ASSERT_EQ(pk.size(), 1u);
    // A head of 8 bytes goes before the data, with the frame type in the first byte and zeros in
    // the rest.
    Bytes want{'X', 0, 0, 0, 0, 0, 0, 0};
    want.insert(want.end(), f.begin(), f.end());
    EXPECT_EQ(pk[0].payload, want);
    ASSERT_EQ(p.PutFrame(f.data(), 10, RTP_ENC_ASSIST, 40, 15), 0);
    pk = drainRtp(p);
    EXPECT_EQ(pk[0].payload, f) << "sub-type 15 goes without the head";
}

// ---- audio timing and markers ----

namespace {

// One ADTS frame (ISO/IEC 13818-7): MPEG-4, no CRC, AAC LC, the rate index
// given, mono, one raw data block; au bytes of payload.
Bytes adtsFrame(size_t au, int rateIndex, uint8_t fill) {
    // The 13-bit frame length includes the 7 bytes of header and is spread over three bytes. For
    // au = 2500 it is 2507: the top two bits give 1, the middle eight give 57 after the cast drops
    // the upper bit of 313, and the low three give 3. Read back, 2048 + 57 * 8 + 3 is 2507.
    const size_t len = 7 + au;
    Bytes b{0xFF, 0xF1, static_cast<uint8_t>(0x40 | (rateIndex << 2)), static_cast<uint8_t>(0x40 | (len >> 11)),
            static_cast<uint8_t>(len >> 3), static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    for (size_t i = 0; i < au; ++i) b.push_back(static_cast<uint8_t>(fill + i));
    return b;
}

}  // namespace

// Sample-based audio: every packet carries whole samples of every channel and
// the timestamp of its first sample (RFC 3551 section 4.2), not the frame's.
TEST(Frame2Rtp, SampleAudioPacketsTimedByTheirFirstSample) {
    struct Case {
        unsigned int encType;
        int channels, sampleBytes;  // layout given to the packer; sampleBytes 0: by encode type
        size_t frameLen;
        // Some of these do not divide evenly. For stereo L16, 603 leaves 591 bytes of payload, of
        // which 588 hold whole samples. The packet then ends there, and the next timestamp is 147
        // higher.
        int maxPacket;
        int frameBytes;  // bytes of one sample of every channel; 0: one timestamp per frame
    } cases[] = {
        {RTP_ENC_L16, 1, 0, 2000, 600, 2},      {RTP_ENC_L16, 2, 0, 4000, 603, 4},
        {RTP_ENC_L16, 6, 0, 3600, 600, 12},     {RTP_ENC_PCMA, 1, 0, 1600, 500, 1},
        {RTP_ENC_PCMA, 2, 0, 1600, 511, 2},     {RTP_ENC_PCM, 2, 2, 4000, 600, 4},
        {RTP_ENC_AUDIO, 1, 1, 1600, 500, 1},  // PCMU, its sample size from the description
        {RTP_ENC_AUDIO, 1, 0, 1600, 500, 0},  // an audio coding of unknown layout
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.encType) + " channels " + std::to_string(c.channels));
        CFrame2Rtp p;
        p.SetRtpParams(7, 11, 0, 1000, 44100, 0, 0);
        ASSERT_EQ(p.SetSampleLayout(c.channels, c.sampleBytes), 0);
        ASSERT_EQ(p.SetMaxRtpPackLen(c.maxPacket), 0);
        const Bytes f = body(c.frameLen, 9);
        for (int frame = 0; frame < 2; ++frame) {
            ASSERT_EQ(p.PutFrame(f.data(), static_cast<unsigned int>(f.size()), c.encType, 100 + 20 * frame, 'A'), 0);
            const auto pk = drainRtp(p);
            ASSERT_GT(pk.size(), 1u);
            // The second frame starts from its own pts and not from where the samples of the first
            // ended. A mono L16 frame of 2000 bytes holds 1000 samples, but the next one still
            // begins 882 ticks later.
            const uint32_t frameTs = 1000 + 882 * frame;  // 20 ms at 44.1 kHz
            size_t before = 0;
            for (size_t i = 0; i < pk.size(); ++i) {
                if (c.frameBytes) {
                    // Bytes sent before this packet, divided by the size of one sample of every
                    // channel, give the number of sample times since the start of the frame.
                    EXPECT_EQ(pk[i].ts, frameTs + before / static_cast<size_t>(c.frameBytes)) << i;
                    if (i + 1 < pk.size()) {
                        EXPECT_EQ(pk[i].payload.size() % static_cast<size_t>(c.frameBytes), 0u) << "whole samples";
                    }
                } else {
                    // When the size of a sample is not known, an offset in bytes says nothing
                    // about time, so the packets share the timestamp of the frame.
                    EXPECT_EQ(pk[i].ts, frameTs) << i;
                }
                before += pk[i].payload.size();
            }
            EXPECT_EQ(before, f.size());
        }
    }
    CFrame2Rtp p;
    EXPECT_EQ(p.SetSampleLayout(0, 2), -1);
    EXPECT_EQ(p.SetSampleLayout(2, 5), -1);
}

// RFC 3551: audio marks the first packet of a talkspurt, not every frame's
// end. AAC (RFC 3640) marks the end of each access unit.
TEST(Frame2Rtp, AudioMarkers) {
    struct Case {
        unsigned int encType;
        bool talkspurt;
    } cases[] = {{RTP_ENC_PCMA, true}, {RTP_ENC_L16, true}, {RTP_ENC_MPA, true}, {RTP_ENC_OPUS, true},
                 {RTP_ENC_AUDIO, true}, {RTP_ENC_PCM, true}, {RTP_ENC_AAC, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encType);
        CFrame2Rtp p;
        p.SetRtpParams(7, 8, 0, 0, 16000, 0, 0);
        // AAC input has to be a valid ADTS frame, the other types take arbitrary bytes. Rate index
        // 8 is 16 kHz, where a frame of 1024 samples lasts 64 ms, the step between the pts below.
        // Both sizes need more than one packet, so a mark at the start differs from one at the
        // end.
        const Bytes f = c.encType == RTP_ENC_AAC ? adtsFrame(2500, 8, 1) : body(3000, 2);
        std::vector<bool> marks, ends;
        for (int round = 0; round < 2; ++round) {
            if (round == 1) p.SetRtpParams(7, 8, 50, 0, 16000, 0, 0);  // a new stream: a new talkspurt
            for (int frame = 0; frame < 3; ++frame) {
                ASSERT_EQ(p.PutFrame(f.data(), static_cast<unsigned int>(f.size()), c.encType, 64 * frame, 'A'), 0);
                const auto pk = drainRtp(p);
                ASSERT_GT(pk.size(), 1u);
                for (size_t i = 0; i < pk.size(); ++i) {
                    marks.push_back(pk[i].marker);
                    ends.push_back(i + 1 == pk.size());
                }
            }
        }
        if (c.talkspurt) {
            const size_t perRound = marks.size() / 2;
            // True for the first packet of either round and false for the rest. With three packets
            // per frame and three frames a round has 9, so the marks fall on 0 and 9.
            for (size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(marks[i], i % perRound == 0) << i;
        } else {
            EXPECT_EQ(marks, ends);
        }
    }
}

// A frame of several ADTS frames (as a TS carries them) goes out as one
// access unit per ADTS frame, each timed by its own first sample: the same
// packets as the ADTS frames put one by one at their own times.
TEST(Frame2Rtp, SeveralAdtsFramesInOneFrame) {
    for (uint32_t hz : {48000u, 90000u}) {
        SCOPED_TRACE(hz);
        // The middle unit does not fit into one packet, so the frame covers both a unit sent whole
        // and one sent in parts, whose packets must share a timestamp.
        std::vector<Bytes> units = {adtsFrame(300, 3, 1), adtsFrame(2000, 3, 2), adtsFrame(40, 3, 3)};
        Bytes joined;
        for (const Bytes& u : units) joined.insert(joined.end(), u.begin(), u.end());
        CFrame2Rtp together;
        together.SetRtpParams(9, 97, 10, 5000, hz, 0, 0);
        // Unit k starts 1024 k samples after the frame's first one.
        ASSERT_EQ(together.PutFrame(joined.data(), static_cast<unsigned int>(joined.size()), RTP_ENC_AAC, 1000, 'A'), 0);
        const auto pk = drainRtp(together);
        std::vector<Rtp> want;
        for (size_t k = 0; k < units.size(); ++k) {
            // A new packer for each unit starts again at sequence number 10 and at timestamp 5000.
            // The expected time is therefore shifted below, and the sequence number is checked by
            // position instead of against these packets.
            CFrame2Rtp single;
            single.SetRtpParams(9, 97, 10, 5000, hz, 0, 0);
            ASSERT_EQ(single.PutFrame(units[k].data(), static_cast<unsigned int>(units[k].size()), RTP_ENC_AAC, 1000, 'A'),
                      0);
            for (Rtp r : drainRtp(single)) {
                // Unit k is 1024 k samples at 48 kHz, converted to the RTP clock: unit 2 is 2048
                // ticks later at 48000 Hz and 3840 at 90000 Hz. Multiplying before dividing keeps
                // the fraction until the end.
                r.ts += static_cast<uint32_t>(static_cast<uint64_t>(k) * 1024 * hz / 48000);
                want.push_back(r);
            }
        }
        ASSERT_EQ(pk.size(), want.size());
        for (size_t i = 0; i < pk.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pk[i].seq, static_cast<uint16_t>(10 + i));
            EXPECT_EQ(pk[i].ts, want[i].ts);
            EXPECT_EQ(pk[i].marker, want[i].marker) << "each access unit ends with the marker";
            EXPECT_EQ(pk[i].payload, want[i].payload);
        }
        // A broken ADTS frame anywhere refuses the whole frame.
        for (size_t cut : {joined.size() - 1, size_t{300 + 7 + 3}}) {
            // The first cut takes the last byte off the third unit. The second stops after 310
            // bytes: the first unit of 307 is complete, followed by 3 bytes of the next header. In
            // neither case may the good units in front be sent.
            Bytes bad(joined.begin(), joined.begin() + static_cast<long>(cut));
            LogCapture logs;
            EXPECT_EQ(together.PutFrame(bad.data(), static_cast<unsigned int>(bad.size()), RTP_ENC_AAC, 1100, 'A'), -1);
            EXPECT_EQ(together.GetCurPackLen(), 0u);
            EXPECT_GE(logs.countContaining("adts"), 1u);
        }
    }
}
