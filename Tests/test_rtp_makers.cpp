// RTP payload makers: frames cut by our cutters, carried in real RTP packets
// (with and without CSRCs and a header extension), read back with the RTP
// header reader and put together by the makers must give the source bytes
// again; hand-made packets probe the error edges; packets of GStreamer
// payloaders come through the depacketiser that calls the makers.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/RtpCutter.h"
#include "Media/StreamParser/RtpMaker.h"
#include "Protocol/Rtp/RtpHeader.h"
#include "Util/CodecTable.h"
#include "support/EncodedSource.h"
#include "support/RtpPeers.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

// A 176x144 4:2:0 stream's parameter sets, as libx264 wrote them.
const Bytes kSps = {0x67, 0x64, 0x00, 0x0b, 0xac, 0xd9, 0x42, 0xc4, 0xec, 0x04, 0x40, 0x00,
                    0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x65, 0x80};
// The low five bits of the first byte are the NAL unit type: 0x67 gives 7 (SPS), 0x68 gives 8
// (PPS).
const Bytes kPps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

// Bytes 1..255 only: no start code, no emulation prevention needed.
Bytes body(size_t n, uint8_t seed) {
    // A xorshift generator: the same seed gives the same bytes every time, and a shorter body is a
    // prefix of a longer one. Its state must not start at 0 or it would stay 0; the constant plus
    // a one-byte seed cannot reach that. The remainder 0..254 plus 1 gives 1..255.
    Bytes b(n);
    uint32_t x = 2463534242u + seed;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<uint8_t>(x % 255 + 1);
    }
    return b;
}

// Uses the 4-byte start code form because the tests compare byte for byte with what the makers
// write. A 3-byte code would be valid Annex B too but would not compare equal.
void appendNal(Bytes& frame, const Bytes& nal) {
    static const uint8_t sc[4] = {0, 0, 0, 1};
    frame.insert(frame.end(), sc, sc + 4);
    frame.insert(frame.end(), nal.begin(), nal.end());
}

// A slice NAL unit of the given header byte and size; the first slice-header
// byte 0x88 reads first_mb 0, slice_type 7 (I), 0xE0... reads slice_type 0 (P).
Bytes slice(uint8_t nalHeader, size_t size, uint8_t firstByte, uint8_t seed) {
    // Size must be at least 1, since the header byte is written without a check.
    Bytes s = body(size, seed);
    s[0] = nalHeader;
    // Exp-Golomb codes, read from the top bit: 0x88 is 1000 1000, where 1 codes 0 and 0001000
    // codes 8 - 1 = 7. 0xE0 is 1110 0000, where the first 1 codes 0 and the second 1 codes 0
    // again.
    if (size > 1) s[1] = firstByte;
    return s;
}

// What surrounds the payload in each packet. None of it may show up in the rebuilt frame, so a
// round trip under any combination must give the same bytes.
struct WireOptions {
    bool extension = false;
    // At most 3, the length of the csrc array in carry().
    unsigned csrcs = 0;
    bool padding = false;
};

// Receives the cutter's packets: each written as a full RTP packet, read back
// with the header reader, its payload handed to a receive node.
class MakerTest : public ::testing::Test {
protected:
    // Takes the packets a cutter left in send through real packet bytes into recv. The receive
    // nodes point into wire and copy nothing, so they are good only until the next carry(), which
    // replaces those buffers.
    int carry(int packets, const WireOptions& o) {
        // All packet buffers are created before the loop, so no growth of the outer vector can
        // disturb a node that already points into one.
        wire.assign(static_cast<size_t>(packets), Bytes());
        RtpPackNode* rn = recv.head();
        for (int i = 0; i < packets; ++i) {
            const RtpPackNode* sn = send.at(i);
            EXPECT_NE(sn, nullptr);
            Bytes& pkt = wire[static_cast<size_t>(i)];
            // The 2048 bytes on top of the payload leave room for the fixed header, CSRCs,
            // extension and padding. The buffer is cut to its true length further down.
            pkt.resize(2048 + static_cast<size_t>(getPackLen(sn)));
            RtpHeaderWriter w(pkt.data(), pkt.size());
            uint32_t csrc[3] = {1, 2, 3};
            // The first argument is true for the last packet of the frame only, and the sequence
            // number is the packet's index.
            RtpFixedFields f = rtpFixedFields(i + 1 == packets, 96, static_cast<uint16_t>(i), 9000, 0x1234);
            f.csrc = csrc;
            f.csrcCount = o.csrcs;
            w.fixed(f);
            if (sn->ext_head_len >= 4) {
                // The cutter's own extension (JPEG SOF) stands in for the test's.
                w.beginExtension(static_cast<uint16_t>(sn->ext_head[0] << 8 | sn->ext_head[1]));
                // The first two bytes of the stored head went into beginExtension() as the
                // identifier. The next two are its length field, which the writer produces itself,
                // so the content starts at byte 4.
                w.extensionBytes(sn->ext_head + 4, static_cast<size_t>(sn->ext_head_len - 4));
                w.endExtension();
            } else if (o.extension) {
                // Eight bytes are two whole 32-bit words, the unit in which an RTP extension
                // states its length.
                const uint8_t ext[8] = {0, 2, 0, 7, 0xAA, 0xBB, 0xCC, 0xDD};
                w.beginExtension(0xABAC);
                w.extensionBytes(ext, sizeof ext);
                w.endExtension();
            }
            EXPECT_FALSE(w.failed());
            // The payload goes directly behind the header just written; the return value is the
            // number of payload bytes, which with w.size() gives the packet length.
            const int n = makePayload(sn, pkt.data() + w.size(), static_cast<int>(pkt.size() - w.size()), 1);
            EXPECT_GT(n, 0);
            size_t len = w.size() + static_cast<size_t>(n);
            // The reader has to take the padding off again through payloadLen. If it did not, the
            // rebuilt frame would be longer than the source and the comparison would fail.
            if (o.padding) len = appendRtpPadding(pkt.data(), len, pkt.size(), 3);
            // Shrinking to the exact length comes before the header is read: the reader must see
            // the packet's real end, and the payload pointer stored below must stay good.
            pkt.resize(len);
            RtpHeader h;
            EXPECT_EQ(readRtpHeader(pkt.data(), pkt.size(), h), RtpHeaderStatus::ok);
            // The receive nodes are used again for frame after frame, so each is reset before it
            // gets its new payload.
            resetPackNode(rn);
            if (sn->ext_head_len > 0 && h.extension) {
                // The depacketiser hands a JPEG maker the whole extension.
                rn->ext_head = h.extensionData - kRtpExtensionHeadLen;
                rn->ext_head_len = static_cast<int>(h.extensionLen + kRtpExtensionHeadLen);
            }
            // Only the payload reaches the maker; header, CSRCs and padding are already off.
            rn->rtp = h.payload;
            rn->rtp_len = static_cast<int>(h.payloadLen);
            // The step is left out after the last packet, so no node beyond those in use is asked
            // for.
            if (i + 1 < packets) rn = nextPackNode(rn);
        }
        return packets;
    }

    // Joins what the nodes hold after a maker has run. Each buffer has exactly the size
    // getPackLen() announces, and makebuf() must fill it completely, so the two have to agree on
    // everything a maker puts in front of a payload, such as start codes or an ADTS header. Call
    // it before the nodes get other payloads.
    Bytes frame(int count) {
        Bytes out;
        for (int i = 0; i < count; ++i) {
            const RtpPackNode* n = recv.at(i);
            Bytes b(static_cast<size_t>(getPackLen(n)));
            int ext = 0;
            const int w = makebuf(n, b.data(), static_cast<int>(b.size()), &ext, 1);
            EXPECT_EQ(w, static_cast<int>(b.size()));
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }

    // A receive node holding a copy of a hand-made payload, in a buffer of
    // its exact size.
    RtpPackNode* hand(int i, const Bytes& payload) {
        // Walks from the head to node i and replaces only that node. The others keep their earlier
        // payloads, so a test passes the maker a count that covers just the nodes it has set.
        RtpPackNode* n = recv.head();
        for (int k = 0; k < i; ++k) n = nextPackNode(n);
        resetPackNode(n);
        // The copy lets callers pass temporaries, as many tests do: the node points at the held
        // bytes and not at the argument.
        held.emplace_back(payload);
        n->rtp = held.back().data();
        n->rtp_len = static_cast<int>(payload.size());
        return n;
    }

    RtpPackList send;
    RtpPackList recv;
    std::vector<Bytes> wire;
    // Adding at the end of a deque leaves its elements where they are, so nodes filled earlier
    // stay valid while more payloads are added.
    std::deque<Bytes> held;
    // Carries state from one maker call to the next: the stored parameter sets in data and length,
    // the picture size and the last frame type. Assigning HdVideoInfo{} forgets the stored sets,
    // so a test resets it only where a frame must stand on its own.
    HdVideoInfo hd{};
};

// Fields in order: extension, CSRC count, padding. The CSRC counts 0, 2 and 3 move the payload
// start by 0, 8 and 12 bytes.
const WireOptions kWires[] = {{false, 0, false}, {true, 0, false}, {true, 2, true}, {false, 3, true}};
// Bytes behind the slice's header byte, chosen around the edges of one and two packets. FU-A
// spends two bytes on its headers, so 1400 bytes of payload carry 1398 of the unit and two
// fragments carry 2796. 70000 is more than 16 bits can count and needs many fragments.
const int kSizes[] = {1, 2, 3, 1397, 1398, 1399, 1400, 1401, 2795, 2796, 2797, 2798, 5000, 70000};
constexpr int kMax = 1400;

TEST_F(MakerTest, H264RoundTripEveryPacketForm) {
    for (const WireOptions& o : kWires) {
        for (int size : kSizes) {
            SCOPED_TRACE(::testing::Message() << "slice " << size << " ext " << o.extension << " csrc " << o.csrcs);
            // IDR frame with its parameter sets, then a P frame.
            Bytes idr;
            appendNal(idr, kSps);
            appendNal(idr, kPps);
            // One more than the listed size, for the NAL header byte. Size 1 thus gives a two-byte
            // slice, just enough to hold the slice type.
            appendNal(idr, slice(0x65, static_cast<size_t>(size) + 1, 0x88, 1));
            int n = rtpCutH264(send.head(), idr.data(), static_cast<int>(idr.size()), 'I', 0, kMax);
            // More than two packets, because SPS, PPS and slice each travel in at least one of
            // their own.
            ASSERT_GT(n, 2);
            carry(n, o);
            // Without the reset, width, height and the stored sets could come from an earlier
            // round and hide a frame whose SPS was not read.
            hd = HdVideoInfo{};
            ASSERT_EQ(rtpMakeH264(recv.head(), n, &hd, 0, 1), 1);
            EXPECT_EQ(frame(n), idr);
            EXPECT_EQ(hd.frameType, 1u);
            EXPECT_EQ(hd.width, 176);
            EXPECT_EQ(hd.height, 144);
            EXPECT_EQ(hd.framePic, 1u);
            // The sets are stored with their start codes, SPS first, ready to be put in front of a
            // later frame.
            Bytes stored;
            appendNal(stored, kSps);
            appendNal(stored, kPps);
            ASSERT_EQ(hd.length, static_cast<int>(stored.size()));
            EXPECT_EQ(Bytes(hd.data, hd.data + hd.length), stored);

            // hd is deliberately kept from the IDR frame: only with sets in store can the P frame
            // show that it does not get them.
            Bytes p;
            // 0x41 is NAL type 1, a non-IDR slice.
            appendNal(p, slice(0x41, static_cast<size_t>(size) + 1, 0xE0, 2));
            n = rtpCutH264(send.head(), p.data(), static_cast<int>(p.size()), 'P', 0, kMax);
            ASSERT_GT(n, 0);
            carry(n, o);
            ASSERT_EQ(rtpMakeH264(recv.head(), n, &hd, 0, 1), 1);
            EXPECT_EQ(frame(n), p) << "a P frame never gets the stored sets";
            EXPECT_EQ(hd.frameType, 2u);
        }
    }
}

TEST_F(MakerTest, H264IdrWithoutSetsGetsTheStoredOnes) {
    Bytes idr;
    appendNal(idr, kSps);
    appendNal(idr, kPps);
    appendNal(idr, slice(0x65, 3000, 0x88, 3));
    int n = rtpCutH264(send.head(), idr.data(), static_cast<int>(idr.size()), 'I', 0, kMax);
    // This first frame exists to fill the store in hd; the bare IDR frame below depends on it.
    carry(n, {});
    ASSERT_EQ(rtpMakeH264(recv.head(), n, &hd, 0, 1), 1);

    Bytes bare;
    appendNal(bare, slice(0x65, 3000, 0x88, 4));
    n = rtpCutH264(send.head(), bare.data(), static_cast<int>(bare.size()), 'I', 0, kMax);
    carry(n, {true, 1, false});
    ASSERT_EQ(rtpMakeH264(recv.head(), n, &hd, 0, 1), 1);
    Bytes want;
    appendNal(want, kSps);
    appendNal(want, kPps);
    // The stored sets come first and the frame follows unchanged. frame() sizes its buffers from
    // getPackLen(), so the added bytes have to be counted there as well.
    want.insert(want.end(), bare.begin(), bare.end());
    EXPECT_EQ(frame(n), want);
    EXPECT_EQ(hd.frameType, 1u);
}

// The result tells the caller what the packets held: 1 a picture, 2 only SEI, 3 only parameter
// sets, -1 nothing usable, -2 a packet form the maker does not take. The low five bits of the
// first byte choose the form: 0x19 is 25 (STAP-B), 0x1D is 29 (FU-B).
TEST_F(MakerTest, H264ResultsWithoutPicture) {
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        int result;
    } cases[] = {
        {"sps and pps only", {kSps, kPps}, 3},
        {"sei only", {{0x06, 0x05, 0x01, 0x80}}, 2},
        {"access unit delimiter", {{0x09, 0xF0}}, -1},
        {"one byte", {{0x65}}, -1},
        {"stap-b", {{0x19, 0, 1, 0x65}}, -2},
        {"fu-b", {{0x1D, 0x85, 1}}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // hd is not reset between the cases, so those after the first run with stored sets
        // present, and their results must not change through that.
        for (size_t i = 0; i < c.packets.size(); ++i) hand(static_cast<int>(i), c.packets[i]);
        EXPECT_EQ(rtpMakeH264(recv.head(), static_cast<int>(c.packets.size()), &hd, 0, 1), c.result);
    }
}

TEST_F(MakerTest, H264DiscardIfLostOffMakesEverySliceP) {
    // NAL type 1 with first byte 0x88: the unit type alone does not say I, only the slice header
    // does.
    const Bytes iSlice = slice(0x41, 40, 0x88, 5);  // non-IDR slice of slice type I
    hand(0, iSlice);
    ASSERT_EQ(rtpMakeH264(recv.head(), 1, &hd, 0, 1), 1);
    EXPECT_EQ(hd.frameType, 1u);
    ASSERT_EQ(rtpMakeH264(recv.head(), 1, &hd, 0, 0), 1);
    EXPECT_EQ(hd.frameType, 2u);
}

// STAP-A with SPS, PPS and an IDR slice, then the same with a unit whose
// length runs past the payload: the walk stops there, nothing is read past.
TEST_F(MakerTest, H264StapA) {
    const Bytes idr = slice(0x65, 30, 0x88, 6);
    // 0x78 has type 24, STAP-A. Each unit follows behind a 16-bit big-endian size.
    Bytes stap = {0x78};
    for (const Bytes* u : {&kSps, &kPps, &idr}) {
        stap.push_back(static_cast<uint8_t>(u->size() >> 8));
        stap.push_back(static_cast<uint8_t>(u->size()));
        stap.insert(stap.end(), u->begin(), u->end());
    }
    hand(0, stap);
    ASSERT_EQ(rtpMakeH264(recv.head(), 1, &hd, 0, 1), 1);
    // Each 2-byte size is replaced by a 4-byte start code, so the rebuilt frame is longer than the
    // payload.
    Bytes want;
    appendNal(want, kSps);
    appendNal(want, kPps);
    appendNal(want, idr);
    EXPECT_EQ(frame(1), want);
    EXPECT_EQ(hd.frameType, 1u);
    EXPECT_EQ(hd.width, 176);

    // The IDR unit still announces 30 bytes but only 25 are left. The SPS and PPS before it are
    // whole and must survive.
    Bytes cut(stap.begin(), stap.end() - 5);  // last unit's length now past the end
    hand(0, cut);
    // Reset so that sets stored by the intact packet cannot take the place of those read from the
    // cut one.
    hd = HdVideoInfo{};
    rtpMakeH264(recv.head(), 1, &hd, 0, 1);
    Bytes sets;
    appendNal(sets, kSps);
    appendNal(sets, kPps);
    EXPECT_EQ(frame(1), sets);
}

// A truncated FU-A (a fragment of only its two header bytes, or one byte) is
// bounded: no byte past the payload.
TEST_F(MakerTest, H264TruncatedFragments) {
    // 0x7C is type 28, FU-A. In the second byte 0x80 marks the start, 0x40 the end, and the low
    // five bits hold the real type, 5 in both packets.
    const Bytes start = {0x7C, 0x85};
    const Bytes tail = {0x7C, 0x45, 0x11, 0x22};
    hand(0, start);
    hand(1, tail);
    ASSERT_EQ(rtpMakeH264(recv.head(), 2, &hd, 0, 1), 1);
    // The unit's header byte is not sent as such but built from both FU bytes: the top three bits
    // of 0x7C give 0x60, type 5 makes it 0x65. The start fragment adds this byte and the start
    // code although it carries no data.
    EXPECT_EQ(frame(2), (Bytes{0, 0, 0, 1, 0x65, 0x11, 0x22}));
    const Bytes one = {0x7C};
    hand(0, one);
    EXPECT_EQ(rtpMakeH264(recv.head(), 1, &hd, 0, 1), -1);
}

// ADTS frame of the given AU size (MPEG-4 AAC LC, no CRC, fullness 0x7FF).
Bytes adts(int auSize, unsigned index, unsigned channels, uint8_t seed) {
    // The header is 7 bytes and its 13-bit length field counts them too, so the largest AU that
    // fits is 8191 - 7 = 8184 bytes. For an AU of 1397 bytes the total is 1404: byte 3 gets 1404
    // >> 11 = 0, byte 4 gets 175, and byte 5 gets the remainder 4 in its top three bits, 0x9F in
    // all.
    const int total = auSize + 7;
    Bytes f = {0xFF, 0xF1, static_cast<uint8_t>(0x40 | index << 2 | channels >> 2),
               static_cast<uint8_t>((channels & 3) << 6 | total >> 11), static_cast<uint8_t>(total >> 3),
               static_cast<uint8_t>((total & 7) << 5 | 0x1F), 0xFC};
    // A size of 0 is allowed and gives a bare header.
    Bytes b = body(static_cast<size_t>(auSize), seed);
    f.insert(f.end(), b.begin(), b.end());
    return f;
}

TEST_F(MakerTest, AacRoundTrip) {
    // The AU header section takes 4 bytes, so 1396 fills one packet and 2792 fills two. 8184 is
    // the largest AU an ADTS header can describe.
    const int sizes[] = {1, 2, 1395, 1396, 1397, 2792, 2793, 6000, 8184};
    for (const WireOptions& o : kWires) {
        for (int size : sizes) {
            SCOPED_TRACE(::testing::Message() << "au " << size << " ext " << o.extension);
            const Bytes f = adts(size, 4, 2, 7);
            const int n = rtpCutAac(send.head(), f.data(), static_cast<int>(f.size()), kMax);
            ASSERT_GT(n, 0);
            carry(n, o);
            RtpAudioInfo info{};
            uint32_t rate = 0;
            // The ADTS header does not travel in the packets; the maker builds it again from the
            // configured rate and channel count. Equal bytes below mean that the new header
            // matches the old one bit for bit.
            ASSERT_EQ(rtpMakeAac(recv.head(), n, 44100, 2, &info, &rate), 1);
            EXPECT_EQ(frame(n), f);
            EXPECT_EQ(rate, 44100u);
            EXPECT_EQ(info.channels, 2);
            EXPECT_EQ(info.sampleCode, 8);
        }
    }
}

TEST_F(MakerTest, AacHeaderFromConfiguredRate) {
    struct Case {
        uint32_t rate;
        unsigned index;
    } cases[] = {{96000, 0}, {88200, 1}, {64000, 2}, {48000, 3}, {44100, 4}, {32000, 5}, {24000, 6},
                 {22050, 7}, {16000, 8}, {12000, 9}, {11025, 10}, {8000, 11}, {7350, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // The position in this list is the ADTS sampling frequency index, which goes into the
        // header byte for byte comparison below.
        EXPECT_EQ(getAAcSampleType(c.rate), c.index);
        const Bytes f = adts(100, c.index, 1, 8);
        const int n = rtpCutAac(send.head(), f.data(), static_cast<int>(f.size()), kMax);
        carry(n, {});
        uint32_t rate = 0;
        RtpAudioInfo info{};
        ASSERT_EQ(rtpMakeAac(recv.head(), n, c.rate, 1, &info, &rate), 1);
        EXPECT_EQ(frame(n), f);
        EXPECT_EQ(rate, c.rate);
    }
    // A rate outside the list gives index 11, the one for 8000.
    EXPECT_EQ(getAAcSampleType(44101), 11u);
}

// An ADTS payload passes unchanged; AU headers shorter than 4 bytes give no
// run past the payload.
TEST_F(MakerTest, AacEdges) {
    const Bytes f = adts(50, 3, 2, 9);
    hand(0, f);
    uint32_t rate = 0;
    RtpAudioInfo info{};
    // The configured 8000 Hz mono must lose against the payload's own header: index 3 means 48000.
    ASSERT_EQ(rtpMakeAac(recv.head(), 1, 8000, 1, &info, &rate), 1);
    EXPECT_EQ(frame(1), f);
    EXPECT_EQ(rate, 48000u);
    // The section length announces 16 bits, one AU header, but only one byte of it is there. The
    // maker reports success with an empty frame.
    const Bytes shortAu = {0x00, 0x10, 0xFF};
    hand(0, shortAu);
    ASSERT_EQ(rtpMakeAac(recv.head(), 1, 8000, 1, &info, &rate), 1);
    EXPECT_EQ(frame(1), Bytes());
    // An AU of 8190 bytes: the 13-bit ADTS length cannot hold it plus the
    // header, so no header is made (it would announce a wrapped length).
    Bytes bigAu = {0x00, 0x10, static_cast<uint8_t>(8190 >> 5), static_cast<uint8_t>((8190 & 31) << 3)};
    // Only the first 100 bytes of the AU are present. With the header the length would be 8197,
    // which in 13 bits wraps to 5.
    bigAu.resize(4 + 100, 0x11);
    hand(0, bigAu);
    ASSERT_EQ(rtpMakeAac(recv.head(), 1, 8000, 1, &info, &rate), 1);
    // The four bytes of AU headers still come off; the data follows with nothing in front.
    EXPECT_EQ(frame(1), Bytes(bigAu.begin() + 4, bigAu.end()));
}

// An AAC-hbr payload of the given AUs: each (size announced, index field,
// body); the body may be shorter or longer than the size announced.
struct HbrAu {
    int size;
    // Three bits: for the first AU its index, for each later one the delta to the AU before it.
    unsigned index;
    Bytes body;
};
Bytes hbrPayload(const std::vector<HbrAu>& aus, int sectionBits = -1) {
    // Each AU header has 16 bits, 13 for the size and 3 for the index. A sectionBits of 0 or more
    // overrides the true count, which lets a test announce a wrong section length.
    const int bits = sectionBits >= 0 ? sectionBits : static_cast<int>(aus.size()) * 16;
    Bytes p = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    for (const HbrAu& a : aus) {
        // The 13-bit size is split 8 and 5. For 300 the first byte is 300 >> 5 = 9; the remaining
        // 12 shifted by 3 gives 0x60, and with a delta of 2 the byte is 0x62.
        p.push_back(static_cast<uint8_t>(a.size >> 5));
        p.push_back(static_cast<uint8_t>((a.size & 31) << 3 | (a.index & 7)));
    }
    // All headers come first, then all bodies without gaps. The start of an AU therefore depends
    // on the sizes of all AUs before it, and one wrong size shifts the rest.
    for (const HbrAu& a : aus) p.insert(p.end(), a.body.begin(), a.body.end());
    return p;
}

// Several AUs in one packet: each its own frame behind its own ADTS header,
// with its distance from the first AU; AUs past the packet are not made.
TEST_F(MakerTest, AacSeveralAusPerPacket) {
    const Bytes a = body(300, 21), b = body(5, 22), c = body(700, 23);
    const Bytes inner = adts(40, 3, 1, 24);  // an AU that already is ADTS (48 kHz, mono)
    struct Want {
        Bytes frame;
        uint32_t index;
    };
    // The ADTS header this maker builds at 44.1 kHz stereo for an AU.
    auto framed = [](const Bytes& au) {
        // Only the header bytes of this frame count: its body is overwritten, and the size matches
        // because both come from au.size().
        Bytes f = adts(static_cast<int>(au.size()), 4, 2, 0);
        std::copy(au.begin(), au.end(), f.begin() + 7);
        return f;
    };
    // A later AU lies delta + 1 steps after the one before it, so deltas of 2 give the distances
    // 0, 3, 6, while the first AU's own index 5 is not counted. An AU that runs past the packet
    // ends the list, so a bad first one leaves none. The section length must be above 0, a
    // multiple of 16 bits and within the payload: 16 * 40 bits would be 80 bytes.
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<Want> want;
    } cases[] = {
        {"three in decode order", hbrPayload({{300, 0, a}, {5, 0, b}, {700, 0, c}}),
         {{framed(a), 0}, {framed(b), 1}, {framed(c), 2}}},
        {"interleaved, index deltas 2", hbrPayload({{300, 5, a}, {5, 2, b}, {700, 2, c}}),
         {{framed(a), 0}, {framed(b), 3}, {framed(c), 6}}},
        {"the last one runs past the packet", hbrPayload({{300, 0, a}, {5, 0, b}, {701, 0, c}}),
         {{framed(a), 0}, {framed(b), 1}}},
        {"the first one runs past the packet", hbrPayload({{400, 0, a}, {5, 0, b}}), {}},
        {"an empty AU between two", hbrPayload({{300, 0, a}, {0, 0, {}}, {5, 0, b}}),
         {{framed(a), 0}, {framed({}), 1}, {framed(b), 2}}},
        {"an AU that is ADTS already", hbrPayload({{5, 0, b}, {static_cast<int>(inner.size()), 0, inner}}),
         {{framed(b), 0}, {inner, 1}}},
        {"section length not whole headers", hbrPayload({{5, 0, b}}, 24), {}},
        {"section past the payload", hbrPayload({{5, 0, b}}, 16 * 40), {}},
        {"section length 0", hbrPayload({{5, 0, b}}, 0), {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        hand(0, k.payload);
        hand(1, hbrPayload({{5, 0, b}}));  // a stray packet behind a packet of several AUs adds nothing
        // Counted from the first packet alone, before any AU is made; valid AU numbers are 0 up to
        // this count less one.
        const int count = rtpAacAuCount(recv.head());
        ASSERT_EQ(count, static_cast<int>(k.want.size()));
        for (int i = 0; i < count; ++i) {
            RtpAudioInfo info{};
            // 99 is no expected distance, so a call that leaves index unset is noticed.
            uint32_t rate = 0, index = 99;
            ASSERT_EQ(rtpMakeAacAu(recv.head(), 2, i, 44100, 2, &info, &rate, &index), 1);
            // The same nodes serve every AU in turn, so each call must fully replace what the one
            // before it set up, and the stray second node must give no bytes.
            EXPECT_EQ(frame(2), k.want[static_cast<size_t>(i)].frame) << "au " << i;
            EXPECT_EQ(index, k.want[static_cast<size_t>(i)].index) << "au " << i;
            // The AU with its own ADTS header reports the rate and channels from that header,
            // 48000 and mono, not the configured ones.
            const bool isInner = k.want[static_cast<size_t>(i)].frame == inner;
            EXPECT_EQ(rate, isInner ? 48000u : 44100u);
            EXPECT_EQ(info.channels, isInner ? 1 : 2);
        }
        RtpAudioInfo info{};
        uint32_t rate = 0, index = 0;
        // The first number past the end and a negative one are both refused.
        EXPECT_EQ(rtpMakeAacAu(recv.head(), 2, count, 44100, 2, &info, &rate, &index), -1);
        EXPECT_EQ(rtpMakeAacAu(recv.head(), 2, -1, 44100, 2, &info, &rate, &index), -1);
        // The one-frame form gives the first AU, or an empty frame.
        EXPECT_EQ(rtpMakeAac(recv.head(), 2, 44100, 2, &info, &rate), 1);
        EXPECT_EQ(frame(2), count > 0 ? k.want[0].frame : Bytes());
        // Frees the payload copies of this case. Both nodes get new payloads at the start of the
        // next round before they are read again.
        held.clear();
    }
}

// A packet of more AUs than the bound: the first ones are made, each still
// at its own distance.
TEST_F(MakerTest, AacAusPerPacketBounded) {
    std::vector<HbrAu> aus;
    // Each AU is one byte holding its own number, so the frame shows which AU was picked.
    for (int i = 0; i < kAacMaxAusPerPacket + 44; ++i) aus.push_back({1, 0, {static_cast<uint8_t>(i)}});
    hand(0, hbrPayload(aus));
    ASSERT_EQ(rtpAacAuCount(recv.head()), kAacMaxAusPerPacket);
    RtpAudioInfo info{};
    uint32_t rate = 0, index = 0;
    const int last = kAacMaxAusPerPacket - 1;
    ASSERT_EQ(rtpMakeAacAu(recv.head(), 1, last, 44100, 2, &info, &rate, &index), 1);
    EXPECT_EQ(index, static_cast<uint32_t>(last));
    Bytes want = adts(1, 4, 2, 0);
    // Byte 7 is the first one behind the ADTS header, the AU's only byte.
    want[7] = static_cast<uint8_t>(last);
    EXPECT_EQ(frame(1), want);
    EXPECT_EQ(rtpMakeAacAu(recv.head(), 1, last + 1, 44100, 2, &info, &rate, &index), -1);
}

// A fragmented AU is one AU: the packets after the first carry its rest.
TEST_F(MakerTest, AacFragmentedAuIsOneFrame) {
    const Bytes au = body(3000, 30);
    // Every fragment repeats the AU header with the full size 3000, though it carries 1200, 1200
    // and 600 bytes.
    hand(0, hbrPayload({{3000, 0, Bytes(au.begin(), au.begin() + 1200)}}));
    hand(1, hbrPayload({{3000, 0, Bytes(au.begin() + 1200, au.begin() + 2400)}}));
    hand(2, hbrPayload({{3000, 0, Bytes(au.begin() + 2400, au.end())}}));
    // A lone AU may be longer than its packet, which marks it as fragmented. Among several AUs in
    // one packet the same excess means that the AU is not made.
    ASSERT_EQ(rtpAacAuCount(recv.head()), 1);
    RtpAudioInfo info{};
    uint32_t rate = 0, index = 99;
    ASSERT_EQ(rtpMakeAacAu(recv.head(), 3, 0, 44100, 2, &info, &rate, &index), 1);
    Bytes want = adts(3000, 4, 2, 0);
    std::copy(au.begin(), au.end(), want.begin() + 7);
    EXPECT_EQ(frame(3), want);
    EXPECT_EQ(index, 0u);

    // Bytes past the announced size are no part of the AU: the ADTS length
    // stays true.
    hand(0, hbrPayload({{3000, 0, Bytes(au.begin(), au.begin() + 1200)}}));
    // The fragments add up to 3000 within the third packet, so its three extra bytes and the whole
    // fourth packet lie past the end and must be dropped.
    hand(1, hbrPayload({{3000, 0, Bytes(au.begin() + 1200, au.begin() + 2400)}}));
    Bytes tail(au.begin() + 2400, au.end());
    tail.insert(tail.end(), {0xEE, 0xEE, 0xEE});
    hand(2, hbrPayload({{3000, 0, tail}}));
    hand(3, hbrPayload({{3000, 0, {0xEE}}}));
    ASSERT_EQ(rtpMakeAacAu(recv.head(), 4, 0, 44100, 2, &info, &rate, &index), 1);
    EXPECT_EQ(frame(4), want);
    Bytes whole = au;
    // The same limit within a single packet: 60 bytes are announced and 62 are there.
    whole.resize(60);
    whole.insert(whole.end(), {0xEE, 0xEE});
    hand(0, hbrPayload({{60, 0, whole}}));
    ASSERT_EQ(rtpMakeAacAu(recv.head(), 1, 0, 44100, 2, &info, &rate, &index), 1);
    Bytes want60 = adts(60, 4, 2, 0);
    std::copy(au.begin(), au.begin() + 60, want60.begin() + 7);
    EXPECT_EQ(frame(1), want60);
}

// An AU lasts 1024 samples and the clock runs at the sample rate. The sum is taken modulo 2^32:
// 0xFFFFFC00 + 1024 is exactly 0, and 0xFFFFFFFF + 2048 is 2047.
TEST(AacTimestamp, StepsOneAuAndWraps) {
    EXPECT_EQ(rtpAacAuTimestamp(1000, 0), 1000u);
    EXPECT_EQ(rtpAacAuTimestamp(1000, 3), 1000u + 3 * 1024);
    EXPECT_EQ(rtpAacAuTimestamp(0xFFFFFC00u, 1), 0u);
    EXPECT_EQ(rtpAacAuTimestamp(0xFFFFFFFFu, 2), 2047u);
}

TEST_F(MakerTest, MpaRoundTrip) {
    for (const WireOptions& o : kWires) {
        // The MPEG audio payload header takes 4 bytes, so 1396 bytes of frame fill one packet. 4
        // is a frame of nothing but its own header.
        for (int size : {4, 1395, 1396, 1397, 4000}) {
            Bytes f = body(static_cast<size_t>(size), 10);
            f[0] = 0xFF;
            f[1] = 0xFB;  // MPEG-1 layer III
            if (size > 3) {
                f[2] = 0x90;  // 44100
                f[3] = 0xC4;  // mono
            }
            const int n = rtpCutMpa(send.head(), f.data(), static_cast<int>(f.size()), kMax);
            ASSERT_GT(n, 0);
            carry(n, o);
            RtpAudioInfo info{};
            ASSERT_EQ(rtpMakeMpa(recv.head(), n, &info), 1);
            EXPECT_EQ(frame(n), f);
            EXPECT_EQ(info.layer, 3);
            // The same code for 44100 that the AAC maker reports.
            EXPECT_EQ(info.sampleCode, 8);
            EXPECT_EQ(info.channels, 1);
        }
    }
}

TEST_F(MakerTest, CopyAndAssist) {
    const Bytes f = body(5000, 11);
    const int n = rtpCutEqual(send.head(), f.data(), static_cast<int>(f.size()), kMax);
    carry(n, {true, 1, true});
    ASSERT_EQ(rtpMakeCopy(recv.head(), n, nullptr), 1);
    EXPECT_EQ(frame(n), f);
    uint8_t sub = 0;
    // Works on the same nodes after the copy maker: the first byte of the frame comes back as sub,
    // and the first 8 bytes in all are left out of the frame.
    ASSERT_EQ(rtpMakeAssist(recv.head(), n, &sub, 1), 1);
    EXPECT_EQ(sub, f[0]);
    EXPECT_EQ(frame(n), Bytes(f.begin() + 8, f.end()));
}

// ---- JPEG ----

Bytes jpegMain(uint8_t type, uint8_t q, uint8_t w8, uint8_t h8, uint32_t offset = 0) {
    // The RTP JPEG main header: a type-specific byte, a 24-bit fragment offset, type, Q, then
    // width and height in units of 8 pixels. A w8 of 2 means 16 pixels.
    return {0, static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
            type, q, w8, h8};
}

// Segment marker m's first occurrence in the rebuilt header; -1 when absent.
int findMarker(const HdVideoInfo& hd, uint8_t m, int from = 0) {
    // A plain search for the byte pair, without stepping over segments. To find a second marker of
    // the same kind, start 2 bytes behind the first.
    for (int i = from; i + 1 < hd.length; ++i)
        if (hd.data[i] == 0xFF && hd.data[i + 1] == m) return i;
    return -1;
}

// Pictures made by ffmpeg, cut by our cutter, carried and rebuilt: ffmpeg
// decodes the rebuilt JPEG to the same pixels as the source.
TEST_F(MakerTest, JpegRoundTripDecodesAsTheSource) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
    const std::string dir = corvalent_test::testWorkDir("rtp_makers");
    struct Case {
        const char* pixFmt;
        const char* size;
        uint8_t type;
    } cases[] = {{"yuvj420p", "176x144", 1}, {"yuvj420p", "320x240", 1}, {"yuvj420p", "2048x64", 1}};
    // One byte of width in 8-pixel units reaches 255 * 8 = 2040, so 2048x64 is a picture whose
    // size does not fit the main header.
    for (const Case& c : cases) {
        for (const WireOptions& o : kWires) {
            SCOPED_TRACE(::testing::Message() << c.pixFmt << " " << c.size << " csrc " << o.csrcs);
            const std::string src = dir + "/src.jpg", out = dir + "/out.jpg";
            int rc = -1;
            // The payload format carries no Huffman tables and the receiver writes the standard
            // ones. The picture must be coded with those, or the rebuilt file would decode to
            // something else.
            corvalent_test::run(std::string("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "
                                            "testsrc=size=") +
                                    c.size + ":rate=1 -frames:v 1 -pix_fmt " + c.pixFmt +
                                    " -c:v mjpeg -huffman default -q:v 5 '" + src + "' 2>&1",
                                &rc);
            ASSERT_EQ(rc, 0);
            const Bytes jpg = corvalent_test::readFile(src);
            const int n = corvalent_stmp_RtpCutJpeg(send.head(), jpg.data(), static_cast<int>(jpg.size()), kMax);
            // More than one packet, so that joining fragments is part of the round trip.
            ASSERT_GT(n, 1);
            carry(n, o);
            hd = HdVideoInfo{};
            ASSERT_EQ(rtpMakeJpeg(recv.head(), n, &hd), 1);
            EXPECT_EQ(hd.frameType, 4u);
            corvalent_test::writeFile(out, frame(n));
            // Decoded pixels are compared, not files, since the rebuilt JPEG header need not equal
            // the source's. The lines starting with # are comments of the framemd5 format and are
            // dropped.
            auto md5 = [](const std::string& f) {
                return corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -i '" + f +
                                           "' -f framemd5 - 2>/dev/null | grep -v '^#'");
            };
            const std::string want = md5(src);
            // If decoding failed for both files, two empty strings would compare equal.
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(md5(out), want);
        }
    }
    // Reached only when no ASSERT has ended the test, so the pictures of such a run stay on disk.
    corvalent_test::run("rm -rf '" + dir + "'");
}

TEST_F(MakerTest, JpegTablesFromQuality) {
    const Bytes scan = {0x11, 0x22, 0x33};
    // Q 50 is below 128, so the packet carries no tables and the maker computes them from Q.
    Bytes p = jpegMain(1, 50, 2, 2);
    p.insert(p.end(), scan.begin(), scan.end());
    hand(0, p);
    ASSERT_EQ(rtpMakeJpeg(recv.head(), 1, &hd), 1);
    // Quality 50: the base tables themselves (zig-zag order).
    const int dqt = findMarker(hd, 0xDB);
    ASSERT_GE(dqt, 0);
    const uint8_t lumaZig[8] = {16, 11, 12, 14, 12, 10, 16, 14};
    // In a DQT segment the marker takes 2 bytes, the length 2 and the table number 1, so the 64
    // entries start at offset 5 and the last one is at 68.
    EXPECT_EQ(Bytes(hd.data + dqt + 5, hd.data + dqt + 13), Bytes(lumaZig, lumaZig + 8));
    EXPECT_EQ(hd.data[dqt + 4 + 64], 99) << "last luma entry";
    EXPECT_GE(findMarker(hd, 0xDB, dqt + 2), 0) << "chroma table too";
    EXPECT_EQ(hd.width, 16);
    EXPECT_EQ(hd.height, 16);
    EXPECT_EQ(findMarker(hd, 0xDD), -1) << "no restart header, no DRI";
    // hd.data holds everything up to the scan, and the frame is that header followed by the
    // payload's scan bytes.
    Bytes whole(hd.data, hd.data + hd.length);
    whole.insert(whole.end(), scan.begin(), scan.end());
    EXPECT_EQ(frame(1), whole);

    // Quality 0 is treated as 1: factor 5000, every entry clamped to 255.
    p[5] = 0;
    hand(0, p);
    ASSERT_EQ(rtpMakeJpeg(recv.head(), 1, &hd), 1);
    // 16 * 5000 / 100 = 800, far above what an 8-bit entry can hold.
    EXPECT_EQ(hd.data[findMarker(hd, 0xDB) + 5], 255);
}

TEST_F(MakerTest, JpegOneTableRestartAndBadHeaders) {
    // Type 65 (restart markers, 2x2), one 64-byte table in the header.
    Bytes p = jpegMain(65, 255, 4, 4);
    const Bytes restart = {0x00, 0x0A, 0xFF, 0xFF};
    p.insert(p.end(), restart.begin(), restart.end());
    // The last two bytes are the length of the table data: 64 is one 8-bit table, 128 would be
    // two.
    const Bytes qh = {0, 0, 0, 64};
    p.insert(p.end(), qh.begin(), qh.end());
    for (int i = 0; i < 64; ++i) p.push_back(static_cast<uint8_t>(i + 1));
    p.push_back(0x77);
    hand(0, p);
    ASSERT_EQ(rtpMakeJpeg(recv.head(), 1, &hd), 1);
    const int dqt = findMarker(hd, 0xDB);
    ASSERT_GE(dqt, 0);
    // The entries are sent as 1 to 64, so a first entry of 1 shows that the carried table was
    // used.
    EXPECT_EQ(hd.data[dqt + 5], 1);
    EXPECT_EQ(findMarker(hd, 0xDB, dqt + 2), -1) << "only the table carried";
    const int sof = findMarker(hd, 0xC0);
    ASSERT_GE(sof, 0);
    // In the SOF segment the components start at offset 10 with 3 bytes each: id, sampling, table
    // number. That puts the luma sampling at 11 and the chroma table numbers at 15 and 18.
    EXPECT_EQ(hd.data[sof + 11], 0x22);
    EXPECT_EQ(hd.data[sof + 15], 0) << "the chroma components use the one table";
    EXPECT_EQ(hd.data[sof + 18], 0);
    const int dri = findMarker(hd, 0xDD);
    ASSERT_GE(dri, 0);
    // Offsets 4 and 5 hold the restart interval, taken from the first two bytes of the restart
    // header.
    EXPECT_EQ(hd.data[dri + 5], 0x0A);
    EXPECT_EQ(frame(1).back(), 0x77);

    // Each payload ends too early or names a type the maker does not take. The main header needs 8
    // bytes, the restart header 4, and the announced 128 bytes of tables must be present.
    struct Bad {
        const char* name;
        Bytes payload;
    } bad[] = {
        {"short main header", {0, 0, 0, 0, 1, 50, 2}},
        {"type 2", [] { Bytes b = jpegMain(2, 50, 2, 2); b.push_back(1); return b; }()},
        {"nothing behind the header", jpegMain(1, 50, 2, 2)},
        {"table length past the end", [] { Bytes b = jpegMain(1, 255, 2, 2); b.insert(b.end(), {0, 0, 0, 128}); b.push_back(1); return b; }()},
        {"restart header cut", [] { Bytes b = jpegMain(64, 50, 2, 2); b.insert(b.end(), {0, 1}); return b; }()},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        hand(0, b.payload);
        EXPECT_EQ(rtpMakeJpeg(recv.head(), 1, &hd), -1);
    }
    // MBZ not 0: tables from Q (255 clamped to 99), both of them.
    Bytes mbz = jpegMain(1, 255, 2, 2);
    mbz.insert(mbz.end(), {1, 0, 0, 64});
    // The carried table is all 9, so any 9 as first entry would show that it was used after all.
    for (int i = 0; i < 64; ++i) mbz.push_back(9);
    mbz.push_back(0x55);
    hand(0, mbz);
    ASSERT_EQ(rtpMakeJpeg(recv.head(), 1, &hd), 1);
    const int q99 = findMarker(hd, 0xDB);
    // Quality 99 gives the factor 200 - 2 * 99 = 2. The entry 16 becomes (16 * 2 + 50) / 100 = 0
    // and is raised to 1, since a quantiser of 0 is not allowed.
    EXPECT_EQ(hd.data[q99 + 5], 1);
    EXPECT_GE(findMarker(hd, 0xDB, q99 + 2), 0);
}

// ---- MPEG video ----

// An elementary stream split into frames: a frame begins at the first header
// code after the previous frame's picture.
std::vector<Bytes> splitFrames(const Bytes& es, bool (*starts)(uint8_t), uint8_t picture) {
    // Headers ahead of a picture belong to that picture's frame: a start code cuts only once the
    // current frame has its picture. Starts tells which codes may begin a frame, picture is the
    // code of the picture itself.
    std::vector<Bytes> frames;
    size_t begin = 0;
    bool sawPicture = false;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        const uint8_t code = es[i + 3];
        if (starts(code) && sawPicture) {
            frames.emplace_back(es.begin() + static_cast<long>(begin), es.begin() + static_cast<long>(i));
            begin = i;
            sawPicture = false;
        }
        // Must follow the cut above. A picture code can itself begin a frame, and if the flag were
        // set first, the frame would be cut in front of its own picture.
        if (code == picture) sawPicture = true;
    }
    // What follows the last cut is a frame only if it holds a picture; otherwise it is dropped.
    if (sawPicture) frames.emplace_back(es.begin() + static_cast<long>(begin), es.end());
    return frames;
}

// Gives an empty result when ffmpeg fails, for example without the encoder, and leaves it to the
// caller to fail or to skip.
Bytes encodeEs(const std::string& dir, const std::string& args, const std::string& file) {
    int rc = -1;
    corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "
                        "testsrc=size=352x288:rate=25 -frames:v 12 " +
                            args + " '" + dir + "/" + file + "' 2>&1",
                        &rc);
    return rc == 0 ? corvalent_test::readFile(dir + "/" + file) : Bytes();
}

TEST_F(MakerTest, Mpeg2RoundTripFromFfmpeg) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
    const std::string dir = corvalent_test::testWorkDir("rtp_makers");
    const Bytes es = encodeEs(dir, "-c:v mpeg2video -bf 2 -g 6 -f mpeg2video", "v.m2v");
    ASSERT_FALSE(es.empty());
    // 0xB3 is a sequence header, 0xB8 a group of pictures, 0x00 a picture.
    const auto frames = splitFrames(es, [](uint8_t c) { return c == 0xB3 || c == 0xB8 || c == 0x00; }, 0x00);
    ASSERT_GE(frames.size(), 12u);
    // Indexed by frame type: 1 is I, 2 is P, 3 is B. The encoder is told to use B frames so that
    // all three occur.
    int kinds[4] = {0, 0, 0, 0};
    for (const WireOptions& o : kWires) {
        for (const Bytes& f : frames) {
            const int n = rtpCutMpv(send.head(), f.data(), static_cast<int>(f.size()), kMax);
            ASSERT_GT(n, 0);
            carry(n, o);
            hd = HdVideoInfo{};
            ASSERT_EQ(corvalent_stmp_RtpMakeMpeg2(recv.head(), n, &hd), 1);
            EXPECT_EQ(frame(n), f);
            // An ASSERT and not an EXPECT, because the value indexes kinds on the next line.
            ASSERT_LE(hd.frameType, 3u);
            ++kinds[hd.frameType];
        }
    }
    EXPECT_GT(kinds[1], 0);
    EXPECT_GT(kinds[2], 0);
    EXPECT_GT(kinds[3], 0);
    // Four bytes are the MPEG video payload header and nothing else.
    hand(0, Bytes{0, 0, 0x18, 0});
    EXPECT_EQ(corvalent_stmp_RtpMakeMpeg2(recv.head(), 1, &hd), -1) << "no data after the header";
    corvalent_test::run("rm -rf '" + dir + "'");
}

TEST_F(MakerTest, Mpeg4RoundTripFromFfmpeg) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
    const std::string dir = corvalent_test::testWorkDir("rtp_makers");
    const Bytes es = encodeEs(dir, "-c:v mpeg4 -g 6 -f m4v", "v.m4v");
    ASSERT_FALSE(es.empty());
    // 0xB0 begins a visual object sequence, 0xB3 a group of VOPs, 0xB6 a VOP, and codes up to 0x2F
    // a video object or its layer.
    auto frames = splitFrames(es, [](uint8_t c) { return c == 0xB0 || c == 0xB3 || c == 0xB6 || c <= 0x2F; }, 0xB6);
    ASSERT_GE(frames.size(), 12u);
    for (const WireOptions& o : kWires) {
        // Reset once per wire form and not per frame: the frames without configuration must still
        // report the width and height read from the first one.
        hd = HdVideoInfo{};
        for (size_t i = 0; i < frames.size(); ++i) {
            const Bytes& f = frames[i];
            const int n = rtpCutMpeg4(send.head(), f.data(), static_cast<int>(f.size()), kMax);
            ASSERT_GT(n, 0);
            carry(n, o);
            ASSERT_EQ(rtpMakeMpeg4(recv.head(), n, &hd), 1);
            EXPECT_EQ(frame(n), f) << i;
            // A group is 6 frames long, so frames 0 and 6 of the 12 are I-VOPs.
            EXPECT_EQ(hd.frameType, i % 6 == 0 ? 1u : 2u) << i;
            EXPECT_EQ(hd.width, 352);
            EXPECT_EQ(hd.height, 288);
        }
    }
    // An I-VOP without configuration gets the stored one in front.
    const Bytes& first = frames[0];
    ASSERT_GT(hd.length, 0);
    // The first frame begins with the configuration that is now stored, so cutting off hd.length
    // bytes must leave the VOP start code in front. The check below confirms it.
    Bytes bare(first.begin() + hd.length, first.end());
    ASSERT_EQ(bare[3], 0xB6);
    const int n = rtpCutMpeg4(send.head(), bare.data(), static_cast<int>(bare.size()), kMax);
    carry(n, {});
    ASSERT_EQ(rtpMakeMpeg4(recv.head(), n, &hd), 1);
    // Putting the stored bytes back gives the original frame again.
    EXPECT_EQ(frame(n), first);
    corvalent_test::run("rm -rf '" + dir + "'");
}

// ---- H.265 ----

// Access units of an Annex-B stream that has access unit delimiters, each NAL
// unit behind a 4-byte start code (what the maker writes).
std::vector<Bytes> hevcAccessUnits(const Bytes& es) {
    std::vector<Bytes> aus;
    std::vector<std::pair<size_t, size_t>> nals;  // begin, end (start codes and trailing zeros out)
    size_t i = 0, begin = 0;
    bool in = false;
    for (; i + 2 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (in) {
                // Zeros before a start code are its own leading zero or filling between units. A
                // NAL unit never ends in a zero byte, so taking them all off loses nothing.
                size_t e = i;
                while (e > begin && es[e - 1] == 0) --e;
                nals.emplace_back(begin, e);
            }
            begin = i + 3;
            in = true;
            // With the loop's own step this continues at the first byte of the unit.
            i += 2;
        }
    }
    if (in) nals.emplace_back(begin, es.size());
    for (const auto& nr : nals) {
        // The HEVC unit type is in bits 1 to 6 of the first header byte.
        const int type = es[nr.first] >> 1 & 63;
        // Type 35 is the access unit delimiter. The second condition gives the first unit a place
        // even if no delimiter precedes it.
        if (type == 35 || aus.empty()) aus.emplace_back();
        appendNal(aus.back(), Bytes(es.begin() + static_cast<long>(nr.first), es.begin() + static_cast<long>(nr.second)));
    }
    return aus;
}

TEST_F(MakerTest, H265RoundTripFromLibx265) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
    const std::string dir = corvalent_test::testWorkDir("rtp_makers");
    const Bytes es = encodeEs(dir, "-pix_fmt yuv420p -c:v libx265 -x265-params aud=1:keyint=4:bframes=0:log-level=0 -f hevc",
                              "v.hevc");
    if (es.empty()) GTEST_SKIP() << "no libx265";
    const auto aus = hevcAccessUnits(es);
    ASSERT_GE(aus.size(), 12u);
    for (const WireOptions& o : kWires) {
        // Kept over all access units of a round, so that P frames report the size read earlier.
        hd = HdVideoInfo{};
        int kinds[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < aus.size(); ++k) {
            const Bytes& au = aus[k];
            const int n = corvalent_stmp_RtpCutH265(send.head(), au.data(), static_cast<int>(au.size()), kMax);
            ASSERT_GT(n, 0);
            carry(n, o);
            ASSERT_EQ(rtpMakeH265(recv.head(), n, &hd, 1), 1) << k;
            EXPECT_EQ(frame(n), au) << k;
            ASSERT_LE(hd.frameType, 3u);
            ++kinds[hd.frameType];
            EXPECT_EQ(hd.width, 352);
            EXPECT_EQ(hd.height, 288);
        }
        // Frames 0, 4 and 8 are I; the other 9 are P.
        EXPECT_EQ(kinds[1], 3) << "keyint 4 over 12 frames";
        EXPECT_EQ(kinds[2], 9);
    }
    // Stored in the order SPS, PPS, VPS.
    ASSERT_GT(hd.length, 12);
    // Byte 4 is the first behind the start code, and type 33 is the SPS.
    EXPECT_EQ(hd.data[4] >> 1 & 63, 33);
    // An IRAP frame without its parameter sets gets the stored ones in front.
    Bytes bare;
    // Walks the access unit from start code to start code. Position i is always on one, which
    // holds because hevcAccessUnits() put the 4-byte form in front of every unit.
    for (size_t i = 0; i + 4 < aus[0].size();) {
        size_t next = i + 4;
        while (next + 3 < aus[0].size() && !(aus[0][next] == 0 && aus[0][next + 1] == 0 && aus[0][next + 2] == 0 && aus[0][next + 3] == 1)) ++next;
        // No further start code was found, so the unit runs to the end of the access unit.
        if (next + 3 >= aus[0].size()) next = aus[0].size();
        const int type = aus[0][i + 4] >> 1 & 63;
        // Types 32 to 34 are VPS, SPS and PPS. The delimiter is kept, so it is part of bare.
        if (type < 32 || type > 34) bare.insert(bare.end(), aus[0].begin() + static_cast<long>(i), aus[0].begin() + static_cast<long>(next));
        i = next;
    }
    // Shows that sets were really taken out; otherwise the frame would not need the stored ones.
    ASSERT_LT(bare.size(), aus[0].size());
    const int n = corvalent_stmp_RtpCutH265(send.head(), bare.data(), static_cast<int>(bare.size()), kMax);
    carry(n, {});
    ASSERT_EQ(rtpMakeH265(recv.head(), n, &hd, 1), 1);
    const Bytes made = frame(n);
    // Compared with the store and not with the source, because the sets are stored in another
    // order than the encoder wrote them. They stand ahead of the whole frame, the delimiter
    // included.
    EXPECT_EQ(Bytes(made.begin(), made.begin() + hd.length), Bytes(hd.data, hd.data + hd.length));
    EXPECT_EQ(Bytes(made.begin() + hd.length, made.end()), bare);
    corvalent_test::run("rm -rf '" + dir + "'");
}

// Aggregation packet with VPS, SPS, PPS; a unit past the end; the types the
// format reserves.
TEST_F(MakerTest, H265HandMadeEdges) {
    // 0x60 >> 1 is 48, an aggregation packet. The first unit has 3 bytes and is whole; the second
    // announces 9 and has 2, so it is left out. Result 0 comes with a frame that has a unit but no
    // picture.
    hand(0, Bytes{0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0c, 0x00, 0x09, 0x42, 0x01});  // second unit past the end
    ASSERT_EQ(rtpMakeH265(recv.head(), 1, &hd, 1), 0);
    EXPECT_EQ(frame(1), (Bytes{0, 0, 0, 1, 0x40, 0x01, 0x0c}));
    hand(0, Bytes{0x52, 0x01, 0x00});  // type 41
    EXPECT_EQ(rtpMakeH265(recv.head(), 1, &hd, 1), -2);
    // 0x62 >> 1 is 49, a fragment, which needs a third byte for its own header.
    hand(0, Bytes{0x62, 0x01});  // a fragment of its headers only
    EXPECT_EQ(rtpMakeH265(recv.head(), 1, &hd, 1), -1);
    // 0x93 is the start bit 0x80 plus type 19, an IDR slice. The rebuilt unit header is 19 << 1 =
    // 0x26, with the second byte 0x01 taken over.
    hand(0, Bytes{0x62, 0x01, 0x93});  // IDR start fragment, no data
    ASSERT_EQ(rtpMakeH265(recv.head(), 1, &hd, 1), 1);
    EXPECT_EQ(frame(1), (Bytes{0, 0, 0, 1, 0x26, 0x01}));
    EXPECT_EQ(hd.frameType, 1u);
}

TEST_F(MakerTest, VorbisPackets) {
    // The first field is the ident that the packets must carry in their first three bytes.
    VorbisHeaderRecord rec{0x0A0B0C, 0, nullptr, 0};
    // A raw packet in three fragments (F 1, 2, 3).
    hand(0, Bytes{0x0A, 0x0B, 0x0C, 0x40, 0, 2, 1, 2});
    hand(1, Bytes{0x0A, 0x0B, 0x0C, 0x80, 0, 3, 3, 4, 5});
    hand(2, Bytes{0x0A, 0x0B, 0x0C, 0xC0, 0, 1, 6});
    ASSERT_EQ(corvalent_stmp_RtpMakeVorbis(recv.head(), 3, &rec), 1);
    // The fragment lengths 2 + 3 + 1 are joined to a single 6, written as two bytes with the low
    // one first, unlike on the wire.
    EXPECT_EQ(frame(3), (Bytes{6, 0, 1, 2, 3, 4, 5, 6}));
    // Whole packets that share a timestamp, and a fragmented one after them:
    // each Vorbis packet behind its own length.
    hand(0, Bytes{0x0A, 0x0B, 0x0C, 0x01, 0, 2, 7, 8});
    hand(1, Bytes{0x0A, 0x0B, 0x0C, 0x01, 0, 1, 9});
    hand(2, Bytes{0x0A, 0x0B, 0x0C, 0x40, 0, 2, 1, 2});
    hand(3, Bytes{0x0A, 0x0B, 0x0C, 0xC0, 0, 1, 3});
    ASSERT_EQ(corvalent_stmp_RtpMakeVorbis(recv.head(), 4, &rec), 1);
    EXPECT_EQ(frame(4), (Bytes{2, 0, 7, 8, 1, 0, 9, 3, 0, 1, 2, 3}));

    // A refused packet must leave the record's ident as it was. The configuration case stands last
    // because it changes the ident, and the cases before it need the old one.
    struct Case {
        const char* name;
        Bytes payload;
        int result;
        uint32_t ident;
    } cases[] = {
        {"too short", {0x0A, 0x0B, 0x0C, 0x01, 0}, -1, 0x0A0B0C},
        {"other ident", {0x01, 0x02, 0x03, 0x01, 0, 1, 9}, -1, 0x0A0B0C},
        {"two packets", {0x0A, 0x0B, 0x0C, 0x02, 0, 1, 9, 0, 1, 8}, -1, 0x0A0B0C},
        {"reserved type", {0x0A, 0x0B, 0x0C, 0x31, 0, 1, 9}, -1, 0x0A0B0C},
        {"packed configuration takes its ident", {0x01, 0x02, 0x03, 0x11, 0, 1, 9}, 1, 0x010203},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hand(0, c.payload);
        EXPECT_EQ(corvalent_stmp_RtpMakeVorbis(recv.head(), 1, &rec), c.result);
        EXPECT_EQ(rec.ident, c.ident);
    }
}

// ---- packets from GStreamer payloaders ----

// Payloaders we did not write, through the depacketiser (which calls these
// makers): the frames must decode as the source does.
class GstMakerTest : public MakerTest {
protected:
    // A skip leaves dir empty, and TearDown() still runs then, so it tests for that before
    // removing anything. After a failure the files are kept.
    void SetUp() override {
        if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
        dir = corvalent_test::testWorkDir("rtp_makers_gst");
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure()) corvalent_test::run("rm -rf '" + dir + "'");
    }
    // Source file through a GStreamer pipeline into RTP packets, and those
    // through the depacketiser.
    std::vector<corvalent_test::RtpFrame> received(const std::string& src, const std::string& elements,
                                                   const corvalent_test::RtpStream& stream,
                                                   corvalent_test::RtpStreamFacts* facts = nullptr) {
        bool ok = false;
        const auto packets = corvalent_test::gstRtpPackets(src, elements, dir, &ok);
        EXPECT_TRUE(ok);
        // Facts may be null when the caller needs only the frames.
        return corvalent_test::depacketise(packets, stream, facts);
    }
    std::string md5(const std::string& f, const std::string& format) {
        return corvalent_test::decodeFramemd5(f, format);
    }
    // The frames as one file.
    std::string written(const std::vector<corvalent_test::RtpFrame>& frames) {
        // Plain joining gives a playable file, because every frame carries its own start codes,
        // JPEG markers or ADTS header. The file is overwritten by each call.
        Bytes all;
        for (const auto& f : frames) all.insert(all.end(), f.data.begin(), f.data.end());
        const std::string out = dir + "/made.bin";
        corvalent_test::writeFile(out, all);
        return out;
    }
    std::string dir;
};

TEST_F(GstMakerTest, H264FromRtph264pay) {
    if (!corvalent_test::haveGstreamer({"rtph264pay", "h264parse", "rtpstreampay"})) GTEST_SKIP() << "no gstreamer";
    const std::string src = dir + "/src.h264";
    int rc = -1;
    corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                        "-frames:v 20 -pix_fmt yuv420p -c:v libx264 -g 10 -bf 2 -f h264 '" + src + "' 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    const std::string want = md5(src, "-f h264");
    // An empty reference would let a failed decode of the result pass as equal.
    ASSERT_FALSE(want.empty());
    // Without aggregation each NAL unit travels by itself or in fragments; the zero-latency mode
    // also makes aggregation packets, so both paths of the maker are used.
    for (const char* mode : {"aggregate-mode=none", "aggregate-mode=zero-latency"}) {
        SCOPED_TRACE(mode);
        corvalent_test::RtpStreamFacts facts;
        // A config-interval of -1 sends SPS and PPS with every IDR frame.
        const auto frames = received(src, std::string("h264parse ! rtph264pay mtu=1400 config-interval=-1 ") + mode,
                                     {RTP_ENC_H264, 96, 90000, 1, {}}, &facts);
        EXPECT_EQ(frames.size(), 20u);
        EXPECT_EQ(md5(written(frames), "-f h264"), want);
        EXPECT_EQ(facts.width, 320);
        EXPECT_EQ(facts.height, 240);
    }
}

TEST_F(GstMakerTest, JpegFromRtpjpegpay) {
    if (!corvalent_test::haveGstreamer({"rtpjpegpay", "jpegparse", "rtpstreampay"})) GTEST_SKIP() << "no gstreamer";
    const std::string src = dir + "/src.mjpeg";
    int rc = -1;
    // The standard Huffman tables are needed for the same reason as in the round trip with our own
    // cutter.
    corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                        "-frames:v 5 -pix_fmt yuvj420p -c:v mjpeg -huffman default -q:v 4 -f mjpeg '" + src + "' 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    const std::string want = md5(src, "-f mjpeg");
    ASSERT_FALSE(want.empty());
    // 26 is the static RTP payload type of JPEG, with a 90 kHz clock.
    const auto frames = received(src, "jpegparse ! rtpjpegpay mtu=1400", {RTP_ENC_JPEG, 26, 90000, 1, {}});
    ASSERT_EQ(frames.size(), 5u);
    for (const auto& f : frames) EXPECT_EQ(f.type, 'J');
    EXPECT_EQ(md5(written(frames), "-f mjpeg"), want);
}

TEST_F(GstMakerTest, AacFromRtpmp4gpay) {
    if (!corvalent_test::haveGstreamer({"rtpmp4gpay", "aacparse", "rtpstreampay"})) GTEST_SKIP() << "no gstreamer";
    const std::string src = dir + "/src.aac";
    int rc = -1;
    corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                        "-ac 2 -c:a aac -f adts '" + src + "' 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    const std::string want = md5(src, "-f aac");
    ASSERT_FALSE(want.empty());
    // Rate and channel count must match the source, since the ADTS headers are built from them.
    const auto frames = received(src, "aacparse ! rtpmp4gpay", {RTP_ENC_AAC, 96, 44100, 2, {}});
    // One second is 44100 / 1024, about 43 AUs.
    ASSERT_GE(frames.size(), 40u);
    EXPECT_EQ(frames.size(), corvalent_test::lines(want).size());
    // GStreamer's timestamps come from nanosecond times, a tick early at times.
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_NEAR(static_cast<double>(frames[i].pts), static_cast<double>(i * 1024 * 1000 / 44100), 1.0) << "au " << i;
    EXPECT_EQ(md5(written(frames), "-f aac"), want);
}

} // namespace
