// RTP payload cutters: what each puts into the pack list, checked against the
// payload formats (RFC 6184, 7798, 3640, 2435, 2250, 3551) by reassembling the
// packets the way a receiver of those formats does.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Corvalent/StreamParser/RtpCut.h"
#include "Media/StreamParser/RtpCutter.h"
#include "Media/StreamParser/RtpSendParam.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;
using corvalent_test::LogCapture;

namespace {

// One packet as the node describes it, pieces kept apart.
struct Piece {
    // Copied from ext_head when the node's ext_head_len is above 0, otherwise left empty. In these
    // tests the large JPEG picture is the one that fills it.
    Bytes ext;
    Bytes head;
    Bytes gathered;  // gather entries, in order
    Bytes payload;
    // Joins the pieces in wire order: extension, head, gather entries, payload. The fixture holds
    // makebuf to this same order, and the H.264 and H.265 receivers below read packets through it,
    // so changing the order here breaks both.
    Bytes all() const {
        Bytes b = ext;
        b.insert(b.end(), head.begin(), head.end());
        b.insert(b.end(), gathered.begin(), gathered.end());
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
};

// Holds the pack list the cutters write into and turns it back into packets. GoogleTest builds a
// new fixture for each test, so a list starts fresh per test, but several cuts inside one test
// share it and overwrite the nodes of the cut before.
class CutterTest : public ::testing::Test {
protected:
    // Copies the first n nodes into owned buffers, where n is what the cutter returned; the list
    // itself does not say how many packets the last frame had. Call it before the next cut on the
    // same list. While copying it also checks getPackLen and makebuf on every node, so tests that
    // use it cover the writer too.
    std::vector<Piece> pieces(int n) {
        std::vector<Piece> out;
        for (int i = 0; i < n; ++i) {
            const RtpPackNode* node = list.at(i);
            EXPECT_NE(node, nullptr);
            // EXPECT_NE records the failure but carries on, and ASSERT cannot be used in a
            // function that returns a value, so this break is what prevents a null dereference.
            if (!node) break;
            Piece p;
            if (node->ext_head_len > 0) p.ext.assign(node->ext_head, node->ext_head + node->ext_head_len);
            p.head.assign(node->head, node->head + node->head_len);
            // Gather entries end at iov_count or at the first entry of length 0, whichever comes
            // first.
            for (int k = 0; k < node->iov_count && node->iov[k].len > 0; ++k)
                p.gathered.insert(p.gathered.end(), node->iov[k].base, node->iov[k].base + node->iov[k].len);
            if (node->payload_len > 0) p.payload.assign(node->payload, node->payload + node->payload_len);
            // makebuf writes exactly these pieces in this order.
            Bytes written(static_cast<size_t>(getPackLen(node)) + 1);
            int ext = 0;
            // The buffer is one byte larger than getPackLen says, so a matching w comes from the
            // pieces written and not from the size limit passed in.
            int w = makebuf(node, written.data(), static_cast<int>(written.size()), &ext, 1);
            EXPECT_EQ(w, getPackLen(node));
            // A negative w would turn into a huge size_t, so it becomes an empty buffer and the
            // comparison with all() reports the problem.
            written.resize(w > 0 ? static_cast<size_t>(w) : 0);
            EXPECT_EQ(written, p.all());
            // makebuf reports through ext whether the packet has extension bytes: 1 with them, 0
            // without.
            EXPECT_EQ(ext, p.ext.empty() ? 0 : 1);
            out.push_back(p);
        }
        // The node after the last packet always exists.
        EXPECT_NE(list.at(n), nullptr);
        return out;
    }

    // Shared by all cuts of one test. Each call takes list.head() again, so a cut begins at the
    // first node whatever the last one left there.
    RtpPackList list;
};

// Bytes 1..255 only: no start code, no emulation prevention needed.
Bytes body(size_t n, uint8_t seed) {
    // The sum is reduced modulo 255 before 1 is added, which gives 1 to 255. With seed 3 the bytes
    // start 4, 11, 18. As 7 and 255 have no common factor, the values repeat only after 255 bytes,
    // so a fragment that is shifted, lost or doubled shows up when the payloads are joined.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(1 + (i * 7 + seed) % 255);
    return b;
}

// The two vectors must be different objects: inserting a vector's own range into itself is
// undefined.
void append(Bytes& to, const Bytes& b) {
    to.insert(to.end(), b.begin(), b.end());
}
// Takes literal bytes. Braces reject narrowing of values that are not constants, which is why
// callers cast computed bytes to uint8_t.
void append(Bytes& to, std::initializer_list<uint8_t> b) {
    to.insert(to.end(), b.begin(), b.end());
}

// len counts the header byte, so it must be at least 1; with 0 the subtraction would wrap to a
// huge size.
Bytes nal(uint8_t header, size_t len, uint8_t seed) {
    Bytes n{header};
    append(n, body(len - 1, seed));
    return n;
}

// len counts both header bytes and must be at least 2. The type sits in bits 1 to 6 of the first
// byte, hence the shift: type 19 gives 0x26. The second byte 0x01 is the lowest temporal id, which
// H.265 stores plus one.
Bytes nal265(uint8_t type, size_t len, uint8_t seed) {
    Bytes n{static_cast<uint8_t>(type << 1), 0x01};
    append(n, body(len - 2, seed));
    return n;
}

// NAL units of Annex-B data found the plain way, trailing zero bytes dropped.
std::vector<Bytes> splitNals(const Bytes& d) {
    // Holds the index just behind each 00 00 01, that is, the first byte of the unit. Bytes in
    // front of the first start code belong to no unit and drop out.
    std::vector<size_t> starts;
    // Written as i + 3 <= size because size - 3 would wrap for data shorter than three bytes.
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3);
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next 00 00 01 begins. If that start code has four bytes, its
        // leading zero still lies inside the range, and the loop below strips it along with other
        // trailing zeros.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        while (end > starts[k] && d[end - 1] == 0) --end;
        // Nothing is left when a start code stands at the very end of the data or directly before
        // another one; such an empty unit is not reported.
        if (end > starts[k])
            out.emplace_back(d.begin() + static_cast<long>(starts[k]), d.begin() + static_cast<long>(end));
    }
    return out;
}

// RFC 6184 receiver: single NAL unit packets and FU-A.
std::vector<Bytes> depayH264(const std::vector<Piece>& packets) {
    // Relies on packets being in list order. A start fragment replaces whatever fu holds, middle
    // fragments add to it, and the end bit delivers it, so a missing start or end bit surfaces as
    // a wrong list of units.
    std::vector<Bytes> nals;
    Bytes fu;
    for (const Piece& pc : packets) {
        Bytes p = pc.all();
        if ((p[0] & 0x1F) == 28) {
            // The original NAL header is not sent in FU-A and is rebuilt from two bytes: the top
            // three bits of the indicator and the type in the FU header. 0x7C and 0x85 give 0x60 |
            // 0x05 = 0x65.
            if (p[1] & 0x80) fu = {static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
            fu.insert(fu.end(), p.begin() + 2, p.end());
            if (p[1] & 0x40) nals.push_back(fu);
        } else {
            nals.push_back(p);
        }
    }
    return nals;
}

// RFC 7798 receiver: single NAL unit packets and FU.
std::vector<Bytes> depayH265(const std::vector<Piece>& packets) {
    std::vector<Bytes> nals;
    Bytes fu;
    for (const Piece& pc : packets) {
        Bytes p = pc.all();
        if (((p[0] >> 1) & 0x3F) == 49) {
            // The type moves from the low six bits of the FU header back into bits 1 to 6, while
            // mask 0x81 keeps the two bits around it. For 0x62 0x01 0x93 the type is 19, so the
            // rebuilt header is 0x26 0x01.
            if (p[2] & 0x80) fu = {static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
            // Three bytes are skipped, the two payload header bytes and the FU header, against two
            // for H.264.
            fu.insert(fu.end(), p.begin() + 3, p.end());
            if (p[2] & 0x40) nals.push_back(fu);
        } else {
            nals.push_back(p);
        }
    }
    return nals;
}

}  // namespace

// ---- equal runs ----

TEST_F(CutterTest, EqualRuns) {
    // runs lists the expected payload sizes: full runs of max and then the remainder. 2256 bytes
    // with a maximum of 1316 leave 940 for the second packet, and an exact fit of 1440 must not
    // add an empty one.
    struct Case {
        int len, max;
        std::vector<int> runs;
    } cases[] = {
        {1, 1440, {1}}, {1440, 1440, {1440}}, {1441, 1440, {1440, 1}}, {2256, 1316, {1316, 940}}, {5, 2, {2, 2, 1}}};
    for (const Case& c : cases) {
        Bytes d = body(static_cast<size_t>(c.len), 3);
        int n = rtpCutEqual(list.head(), d.data(), c.len, c.max);
        // Has to be an ASSERT: the loop below indexes c.runs by packet number, which would run
        // past the end if the cutter returned more packets.
        ASSERT_EQ(n, static_cast<int>(c.runs.size())) << c.len << "/" << c.max;
        auto p = pieces(n);
        Bytes joined;
        for (size_t i = 0; i < p.size(); ++i) {
            EXPECT_TRUE(p[i].head.empty());
            EXPECT_EQ(static_cast<int>(p[i].payload.size()), c.runs[i]);
            append(joined, p[i].payload);
        }
        EXPECT_EQ(joined, d);
    }
    Bytes d(4, 1);
    // A null list, null data, zero length and zero maximum each give -1, so callers can tell a bad
    // argument from a packet count.
    EXPECT_EQ(rtpCutEqual(nullptr, d.data(), 4, 10), -1);
    EXPECT_EQ(rtpCutEqual(list.head(), nullptr, 4, 10), -1);
    EXPECT_EQ(rtpCutEqual(list.head(), d.data(), 0, 10), -1);
    EXPECT_EQ(rtpCutEqual(list.head(), d.data(), 4, 0), -1) << "no division by a zero maximum";
}

TEST_F(CutterTest, NodesAreReservedAndReused) {
    // Taken before any cut, so the later comparison shows whether the first frame made the list
    // allocate.
    const size_t reserved = list.capacity();
    EXPECT_GE(reserved, RtpPackList::kReserve);
    Bytes d = body(17 * 100, 1);
    ASSERT_EQ(rtpCutEqual(list.head(), d.data(), static_cast<int>(d.size()), 100), 17);
    EXPECT_EQ(list.size(), 18) << "the node behind the last packet exists";
    EXPECT_EQ(list.capacity(), reserved) << "within the reserve: no allocation";
    // Reused, not grown, for a frame that fits.
    ASSERT_EQ(rtpCutEqual(list.head(), d.data(), 300, 100), 3);
    // size() counts the nodes made so far, not the packets of the last frame: it stays at 18
    // although this cut produced three. The cutter's return value is the one to use as the packet
    // count.
    EXPECT_EQ(list.size(), 18);
    // A frame with more packets than the reserve grows the list once; the next such frame reuses it.
    Bytes big = body(RtpPackList::kReserve * 3 * 10, 2);
    // Three times kReserve packets of 10 bytes each, which cannot fit in the reserved nodes if the
    // capacity is kReserve.
    const int n = static_cast<int>(big.size() / 10);
    ASSERT_EQ(rtpCutEqual(list.head(), big.data(), static_cast<int>(big.size()), 10), n);
    auto p = pieces(n);
    Bytes joined;
    for (const Piece& pc : p) append(joined, pc.payload);
    EXPECT_EQ(joined, big) << "the moved nodes still describe the frame";
    // Read after the list has grown; cutting the same frame again must leave it unchanged.
    const size_t grown = list.capacity();
    ASSERT_EQ(rtpCutEqual(list.head(), big.data(), static_cast<int>(big.size()), 10), n);
    EXPECT_EQ(list.capacity(), grown);
}

// ---- H.264 ----

TEST_F(CutterTest, H264SpsPpsIdrIntoSingleAndFuA) {
    // The sizes choose the path: 20 and 6 bytes fit into 1440 and travel whole, 3000 does not and
    // is fragmented. The start codes mix the four-byte and three-byte forms.
    Bytes sps = nal(0x67, 20, 1), pps = nal(0x68, 6, 2), idr = nal(0x65, 3000, 3);
    Bytes frame{0, 0, 0, 1};
    append(frame, sps);
    append(frame, {0, 0, 0, 1});
    append(frame, pps);
    append(frame, {0, 0, 1});
    append(frame, idr);
    int n = rtpCutH264(list.head(), frame.data(), static_cast<int>(frame.size()), 'I', 0, 1440);
    ASSERT_EQ(n, 5);
    auto p = pieces(n);
    EXPECT_EQ(p[0].payload, sps) << "single NAL unit, no trailing zero of the next start code";
    EXPECT_EQ(p[1].payload, pps);
    // Two of the 1440 bytes go to the FU indicator and header, leaving 1438. The NAL header byte
    // is not repeated in the payload, so 2999 bytes remain to be sent: 1438 + 1438 + 123.
    const int frag[] = {1438, 1438, 123};
    // Type 5 in the low bits, with 0x80 on the first fragment and 0x40 on the last; the middle one
    // has neither bit.
    const uint8_t fuHeader[] = {0x85, 0x05, 0x45};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(p[2 + i].head.size(), 2u);
        EXPECT_EQ(p[2 + i].head[0], 0x7C) << "FU indicator: NRI of 0x65 and type 28";
        EXPECT_EQ(p[2 + i].head[1], fuHeader[i]);
        EXPECT_EQ(static_cast<int>(p[2 + i].payload.size()), frag[i]);
    }
    EXPECT_EQ(depayH264(p), (std::vector<Bytes>{sps, pps, idr}));
}

TEST_F(CutterTest, H264NalBoundariesCases) {
    // No packet counts are listed here. The expected units come from splitNals on the same bytes,
    // so a new case needs just a name and a frame.
    struct Case {
        const char* name;
        Bytes frame;
    };
    std::vector<Case> cases;
    {
        Bytes f{0, 0, 0, 1};
        append(f, nal(0x67, 12, 1));
        append(f, {0, 0, 0, 1});
        append(f, nal(0x68, 4, 2));
        cases.push_back({"SPS and PPS only: the last runs to the end", f});
    }
    {
        Bytes f{0, 0, 0, 1};
        append(f, nal(0x41, 900, 1));
        append(f, {0, 0, 1});
        append(f, nal(0x41, 2000, 2));
        append(f, {0, 0, 0, 1});
        append(f, nal(0x41, 50, 3));
        cases.push_back({"several slices: each its own NAL unit", f});
    }
    {
        // The two bytes in front of the start code must not reach a packet, and neither may the
        // four zeros added behind the slice.
        Bytes f{0x11, 0x22, 0, 0, 1};
        append(f, nal(0x65, 100, 1));
        append(f, {0, 0, 0, 0});
        cases.push_back({"bytes before the first start code and trailing zeros", f});
    }
    {
        Bytes f{0, 0, 1};
        append(f, nal(0x06, 30, 1));
        // Three zeros stand in front of 00 00 01. They must not go out as the tail of the
        // preceding unit.
        append(f, {0, 0, 0, 0, 0, 1});
        append(f, nal(0x65, 1439, 2));
        // This start code has nothing behind it, so it must produce no packet instead of an empty
        // one.
        append(f, {0, 0, 1});
        cases.push_back({"extra zeros before a start code, a start code at the very end", f});
    }
    {
        Bytes f{0, 0, 1};
        append(f, nal(0x65, 1440, 1));
        append(f, {0, 0, 1});
        // 1441 bytes leave 1440 after the NAL header, two more than the 1438 a fragment can hold,
        // so a second fragment is needed.
        append(f, nal(0x65, 1441, 2));
        cases.push_back({"exactly max is single, one more is FU-A", f});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame type is 'P' for all cases, even those with parameter sets or type 5 slices;
        // the units must come out the same regardless.
        int n = rtpCutH264(list.head(), c.frame.data(), static_cast<int>(c.frame.size()), 'P', 0, 1440);
        ASSERT_GT(n, 0);
        auto p = pieces(n);
        for (const Piece& pc : p) {
            Bytes all = pc.all();
            // The limit applies to the packet with its FU bytes, not just to the payload.
            EXPECT_LE(all.size(), 1440u);
            // ASSERT_GT above ensures a packet, but back() also needs it to hold at least one
            // byte.
            EXPECT_NE(all.back(), 0) << "no trailing zero byte goes out";
            for (size_t i = 0; i + 2 < all.size(); ++i)
                EXPECT_FALSE(all[i] == 0 && all[i + 1] == 0 && all[i + 2] <= 1) << "start code inside a payload";
        }
        // Compares both the number of units and their bytes, so a merged, split or dropped unit
        // fails here.
        EXPECT_EQ(depayH264(p), splitNals(c.frame));
    }
}

// Two outcomes are kept apart: 0 means the data was usable as an argument but held no unit to
// send, -1 means a null pointer or zero length.
TEST_F(CutterTest, H264Refusals) {
    Bytes tiny{0, 0, 1};
    EXPECT_EQ(rtpCutH264(list.head(), tiny.data(), 3, 'P', 0, 1440), 0) << "shorter than 4 bytes: no packet";
    // body never produces a zero byte, so these 100 bytes cannot contain a start code.
    Bytes noStart = body(100, 1);
    EXPECT_EQ(rtpCutH264(list.head(), noStart.data(), 100, 'P', 0, 1440), 0);
    EXPECT_EQ(rtpCutH264(nullptr, noStart.data(), 100, 'P', 0, 1440), -1);
    EXPECT_EQ(rtpCutH264(list.head(), nullptr, 100, 'P', 0, 1440), -1);
    EXPECT_EQ(rtpCutH264(list.head(), noStart.data(), 0, 'P', 0, 1440), -1);
    LogCapture logs;
    RtpPackNode* out = nullptr;
    // A maximum of 2 is used up by the two FU bytes, leaving no room for payload. The result is 0
    // packets and one log line.
    EXPECT_EQ(cut_slice_fua(list.head(), noStart.data(), 100, &out, 2), 0);
    EXPECT_EQ(logs.countContaining("cut_slice_fua: list_head = "), 1u);
}

// ---- H.265 ----

TEST_F(CutterTest, H265ParameterSetsAndFu) {
    // Types 32, 33 and 34 are the parameter sets and 19 is an IDR slice. Only the slice is longer
    // than 1440.
    Bytes vps = nal265(32, 24, 1), sps = nal265(33, 40, 2), pps = nal265(34, 8, 3), idr = nal265(19, 3000, 4);
    Bytes frame;
    for (const Bytes* b : {&vps, &sps, &pps, &idr}) {
        append(frame, {0, 0, 0, 1});
        append(frame, *b);
    }
    int n = corvalent_stmp_RtpCutH265(list.head(), frame.data(), static_cast<int>(frame.size()), 1440);
    // Three single packets plus three fragments of the slice.
    ASSERT_EQ(n, 6);
    auto p = pieces(n);
    EXPECT_EQ(p[0].payload, vps);
    EXPECT_EQ(p[2].payload, pps);
    // Three header bytes leave 1437 of 1440. Without its two-byte NAL header the slice has 2998
    // bytes: 1437 + 1437 + 124.
    const int frag[] = {1437, 1437, 124};
    for (int i = 0; i < 3; ++i) {
        const Piece& f = p[3 + i];
        ASSERT_EQ(f.head.size(), 3u);
        EXPECT_EQ(f.head[0], 49 << 1);
        EXPECT_EQ(f.head[1], 0x01);
        // Start bit 0x80, end bit 0x40 and the type in the low six bits, so the three fragments
        // carry 0x93, 0x13 and 0x53.
        EXPECT_EQ(f.head[2], (i == 0 ? 0x80 : i == 2 ? 0x40 : 0) | 19);
        EXPECT_EQ(static_cast<int>(f.payload.size()), frag[i]);
    }
    EXPECT_EQ(depayH265(p), (std::vector<Bytes>{vps, sps, pps, idr}));
}

TEST_F(CutterTest, H265MultipleSlicesAndRefusal) {
    Bytes frame;
    std::vector<Bytes> want;
    for (int i = 0; i < 3; ++i) {
        // The lengths are 1000, 1700 and 2400, so one slice fits a single packet and the other two
        // need fragments.
        want.push_back(nal265(1, 1000 + 700 * static_cast<size_t>(i), static_cast<uint8_t>(i)));
        append(frame, {0, 0, 1});
        append(frame, want.back());
        // This zero turns the next start code into the four-byte form, and after the last slice it
        // is a trailing zero. It is not part of want, so the cutter must drop it in both places.
        append(frame, {0});
    }
    int n = corvalent_stmp_RtpCutH265(list.head(), frame.data(), static_cast<int>(frame.size()), 1440);
    ASSERT_GT(n, 0);
    EXPECT_EQ(depayH265(pieces(n)), want);

    LogCapture logs;
    Bytes three{0, 0, 1};
    // Unlike rtpCutH264, which returns 0 for the same three bytes, this cutter treats input this
    // short as an error and logs it.
    EXPECT_EQ(corvalent_stmp_RtpCutH265(list.head(), three.data(), 3, 1440), -1);
    EXPECT_EQ(logs.countContaining("[RtpCutH265] corvalent_stmp_RtpCutH265: list_head = "), 1u);
}

// ---- AAC ----

namespace {
// Builds an ADTS frame whose length field covers the header as well as the access unit, so auLen
// plus 7 or 9 must stay below 8192 to fit its 13 bits. For 100 bytes without CRC the length is
// 107, spread over bytes 3 to 5 as 0x80, 0x0D, 0x7F. The low two bits of the last header byte are
// 0, which means one raw data block.
Bytes adts(size_t auLen, bool crc) {
    const size_t hl = crc ? 9 : 7;
    const size_t fl = hl + auLen;
    Bytes b{0xFF,
            static_cast<uint8_t>(crc ? 0xF0 : 0xF1),
            0x50,
            static_cast<uint8_t>(0x80 | ((fl >> 11) & 3)),
            static_cast<uint8_t>(fl >> 3),
            static_cast<uint8_t>(((fl & 7) << 5) | 0x1F),
            0xFC};
    // Fixed bytes, not a checksum computed from the data. They are here to make the header nine
    // bytes long.
    if (crc) append(b, {0xAB, 0xCD});
    append(b, body(auLen, 9));
    return b;
}
}  // namespace

TEST_F(CutterTest, AacHeaderAndFragments) {
    // With 4 of 1440 bytes taken by the AU header, 1436 is the largest unit that fits one packet.
    // 3000 bytes need three: 1436 + 1436 + 128.
    struct Case {
        size_t au;
        bool crc;
        int max;
        int packets;
    } cases[] = {{100, false, 1440, 1}, {100, true, 1440, 1}, {3000, false, 1440, 3},
                 // The 4-byte AU header counts against max.
                 {1436, false, 1440, 1}, {1437, false, 1440, 2}, {1440, false, 1440, 2}};
    for (const Case& c : cases) {
        Bytes f = adts(c.au, c.crc);
        int n = rtpCutAac(list.head(), f.data(), static_cast<int>(f.size()), c.max);
        ASSERT_EQ(n, c.packets) << c.au;
        auto p = pieces(n);
        Bytes au;
        for (const Piece& pc : p) {
            ASSERT_EQ(pc.head.size(), 4u);
            // AU-headers-length 16, AU-size 13 bits, AU-index 0: the whole AU in every fragment.
            EXPECT_EQ(pc.head[0], 0);
            EXPECT_EQ(pc.head[1], 16);
            // The 13-bit size sits above three index bits, hence the shift. It is the size of the
            // whole unit even when the packet holds just a part, so a receiver can tell when the
            // unit is complete.
            EXPECT_EQ(((pc.head[2] << 8) | pc.head[3]) >> 3, static_cast<int>(c.au));
            EXPECT_EQ(pc.head[3] & 7, 0);
            append(au, pc.payload);
        }
        EXPECT_EQ(au, Bytes(f.begin() + (c.crc ? 9 : 7), f.end())) << "the header is dropped by its own length";
    }
    Bytes f = adts(100, false);
    int n = rtpCutAac(list.head(), f.data(), static_cast<int>(f.size()), 1440);
    ASSERT_EQ(n, 1);
    // 0x0010 is a header length of 16 bits, and 100 shifted left by 3 is 800, or 0x0320.
    EXPECT_EQ(pieces(1)[0].head, (Bytes{0x00, 0x10, 0x03, 0x20}));
}

// The cutter relies on the ADTS header to know what to strip, so input whose header is absent or
// disagrees with the buffer gives -1 and must not be cut on a guess.
TEST_F(CutterTest, AacWithoutAdtsIsRefused) {
    LogCapture logs;
    Bytes raw = body(120, 5);  // a raw access unit: no sync word
    EXPECT_EQ(rtpCutAac(list.head(), raw.data(), 120, 1440), -1);
    Bytes f = adts(100, false);
    Bytes longer = f;
    // 108 bytes now, while the header still says 107. The shorter copy below has 106, so both
    // directions of a mismatch are covered.
    longer.push_back(1);
    EXPECT_EQ(rtpCutAac(list.head(), longer.data(), static_cast<int>(longer.size()), 1440), -1)
        << "the ADTS frame length must be the frame's";
    Bytes shorter(f.begin(), f.end() - 1);
    EXPECT_EQ(rtpCutAac(list.head(), shorter.data(), static_cast<int>(shorter.size()), 1440), -1);
    // Just the seven header bytes, with a length field that still announces 107.
    Bytes headOnly(f.begin(), f.begin() + 7);
    EXPECT_EQ(rtpCutAac(list.head(), headOnly.data(), 7, 1440), -1);
    // Two raw data blocks cannot travel as one access unit.
    for (bool crc : {false, true}) {
        Bytes twoBlocks = adts(200, crc);
        // The low two bits of this byte hold the number of raw data blocks minus one, so setting
        // the lowest one announces two blocks.
        twoBlocks[6] |= 0x01;
        EXPECT_EQ(rtpCutAac(list.head(), twoBlocks.data(), static_cast<int>(twoBlocks.size()), 1440), -1) << crc;
    }
    // Six inputs were refused: the raw unit, the longer, shorter and header-only frames, and two
    // blocks with and without CRC.
    EXPECT_GE(logs.count(), 6u);
}

// ---- MPEG audio ----

TEST_F(CutterTest, MpaFragmentOffsets) {
    Bytes f = body(3000, 2);
    int n = rtpCutMpa(list.head(), f.data(), 3000, 1440);
    ASSERT_EQ(n, 3);
    auto p = pieces(n);
    // Four header bytes leave 1436 per packet, so the fragments are 1436, 1436 and 128 bytes and
    // start at these offsets.
    const unsigned offsets[] = {0, 1436, 2872};
    Bytes joined;
    for (int i = 0; i < 3; ++i) {
        // Two zero bytes, then the fragment's offset in the frame with the high byte first; 1436
        // goes out as 0x05 0x9C.
        EXPECT_EQ(p[i].head, (Bytes{0, 0, static_cast<uint8_t>(offsets[i] >> 8), static_cast<uint8_t>(offsets[i])}));
        append(joined, p[i].payload);
    }
    EXPECT_EQ(joined, f);
    // The header alone uses up a maximum of 4.
    EXPECT_EQ(rtpCutMpa(list.head(), f.data(), 3000, 4), -1) << "no room for a fragment";
}

// ---- MPEG video ----

namespace {
// Writes fields of any bit length, most significant bit first, as MPEG headers need. used counts
// the bits written so far and picks the position within the last byte of out.
struct Bits {
    Bytes out;
    int used = 0;
    void put(unsigned v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            // A new byte is opened just before its first bit, so out never ends with a byte
            // nothing was written to.
            if (used % 8 == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= static_cast<uint8_t>(0x80 >> (used % 8));
            ++used;
        }
    }
};

// Builds a picture start code and header. The forward vector fields are written for types 2 and 3
// (P and B) and the backward fields for type 3 alone, so arguments a type does not use have no
// effect on the bytes.
Bytes pictureHeader(unsigned tr, unsigned type, unsigned ffv, unsigned ffc, unsigned fbv, unsigned bfc) {
    Bits b;
    b.put(tr, 10);
    b.put(type, 3);
    b.put(0xFFFF, 16);
    if (type == 2 || type == 3) {
        b.put(ffv, 1);
        b.put(ffc, 3);
    }
    if (type == 3) {
        b.put(fbv, 1);
        b.put(bfc, 3);
    }
    // Pads to a byte boundary with zeros. P pictures have 33 bits and get 7 more. An already
    // aligned header would get a full zero byte, but the field sizes here give 29, 33 or 37 bits,
    // so that does not occur.
    b.put(0, 8 - b.used % 8);
    Bytes h{0, 0, 1, 0};
    append(h, b.out);
    return h;
}

// len includes the four bytes of the start code, so it must be at least 4.
Bytes slice(uint8_t code, size_t len, uint8_t seed) {
    Bytes s{0, 0, 1, code};
    append(s, body(len - 4, seed));
    return s;
}
}  // namespace

TEST_F(CutterTest, MpegVideoHeaderAndSliceAlignment) {
    // Sequence header (12 bytes), group header (8) and picture header (9) make 29 bytes in front
    // of the first slice. They have to travel with it, not in a packet of their own.
    Bytes headers{0, 0, 1, 0xB3, 0x28, 0x01, 0xE0, 0x34, 0xFF, 0xFF, 0xE0, 0x18};
    append(headers, {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40});
    append(headers, pictureHeader(5, 2, 1, 3, 0, 0));
    Bytes frame = headers;
    // Chosen around the 1436 bytes left beside the four-byte header. Headers and two slices make
    // 1229, and a third would exceed the limit. The 3000-byte slice has to be split. The last
    // slice would fit behind the 128-byte tail of the split one but must still start its own
    // packet.
    const size_t sizes[] = {600, 600, 600, 3000, 100};
    std::vector<size_t> sliceAt;
    for (int i = 0; i < 5; ++i) {
        sliceAt.push_back(frame.size());
        append(frame, slice(static_cast<uint8_t>(1 + i), sizes[i], static_cast<uint8_t>(i)));
    }
    const int n = rtpCutMpv(list.head(), frame.data(), static_cast<int>(frame.size()), 1440);
    // [headers, s1, s2] [s3] [s4 in three pieces] [s5]
    ASSERT_EQ(n, 6);
    auto p = pieces(n);
    // from and len locate the payload in the frame. s marks the packet with the sequence header, b
    // a packet that begins at a slice start (headers before it allowed), and e one that ends with
    // the end of a slice.
    struct Want {
        size_t from, len;
        bool s, b, e;
    } want[] = {{0, sliceAt[2], true, true, true},
                {sliceAt[2], 600, false, true, true},
                {sliceAt[3], 1436, false, true, false},
                {sliceAt[3] + 1436, 1436, false, false, false},
                {sliceAt[3] + 2872, 128, false, false, true},
                {sliceAt[4], 100, false, true, true}};
    Bytes joined;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(p[i].head.size(), 4u);
        const Bytes& h = p[i].head;
        EXPECT_EQ(h[0] >> 3, 0) << "MBZ";
        EXPECT_EQ(h[0] & 0x04, 0) << "T: no MPEG-2 extension header";
        // The ten bits are divided between the low two bits of byte 0 and all of byte 1.
        EXPECT_EQ(((h[0] & 3) << 8) | h[1], 5) << "temporal reference";
        EXPECT_EQ((h[2] >> 5) & 1, want[i].s ? 1 : 0) << "S";
        EXPECT_EQ((h[2] >> 4) & 1, want[i].b ? 1 : 0) << "B";
        EXPECT_EQ((h[2] >> 3) & 1, want[i].e ? 1 : 0) << "E";
        EXPECT_EQ(h[2] & 7, 2) << "P picture";
        // This byte holds FBV in bit 7, BFC in bits 6 to 4, FFV in bit 3 and FFC in the low three.
        // For this P picture it is 0x0B.
        EXPECT_EQ(h[3], (1 << 3) | 3) << "FFV 1, FFC 3, backward fields 0";
        EXPECT_EQ(p[i].payload, Bytes(frame.begin() + static_cast<long>(want[i].from),
                                      frame.begin() + static_cast<long>(want[i].from + want[i].len)));
        append(joined, p[i].payload);
    }
    EXPECT_EQ(joined, frame);
}

TEST_F(CutterTest, MpegVideoPictureTypes) {
    struct Case {
        unsigned type, ffv, ffc, fbv, bfc;
        uint8_t byte3;
    } cases[] = {{1, 0, 0, 0, 0, 0x00}, {2, 0, 7, 0, 0, 0x07}, {3, 0, 7, 0, 7, 0x77}, {3, 1, 2, 1, 5, 0xDA}};
    for (const Case& c : cases) {
        // 1023 sets all ten bits of the temporal reference, so a bit lost between the two header
        // bytes is noticed.
        Bytes f = pictureHeader(1023, c.type, c.ffv, c.ffc, c.fbv, c.bfc);
        append(f, slice(1, 50, 1));
        ASSERT_EQ(rtpCutMpv(list.head(), f.data(), static_cast<int>(f.size()), 1440), 1);
        Bytes h = pieces(1)[0].head;
        EXPECT_EQ(((h[0] & 3) << 8) | h[1], 1023);
        EXPECT_EQ(h[2], 0x18 | c.type) << "B and E set, no sequence header";
        EXPECT_EQ(h[3], c.byte3) << c.type;
    }
}

// ---- MPEG-4 video ----

TEST_F(CutterTest, Mpeg4ConfigAloneThenVop) {
    // Twenty bytes of configuration in front of the VOP start code 0xB6. They would fit into the
    // first packet together with VOP data, but are expected in a packet by themselves.
    Bytes config{0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0x08, 0xC8};
    Bytes vop{0, 0, 1, 0xB6};
    append(vop, body(2000, 1));
    Bytes f = config;
    append(f, vop);
    int n = rtpCutMpeg4(list.head(), f.data(), static_cast<int>(f.size()), 1440);
    // One packet for the configuration and two for the 2004 bytes of the VOP. No payload header is
    // added, so the split is 1440 + 564.
    ASSERT_EQ(n, 3);
    auto p = pieces(n);
    EXPECT_EQ(p[0].payload, config);
    EXPECT_EQ(p[1].payload.size(), 1440u);
    EXPECT_EQ(p[2].payload.size(), vop.size() - 1440);
    n = rtpCutMpeg4(list.head(), vop.data(), static_cast<int>(vop.size()), 1440);
    EXPECT_EQ(n, 2) << "a VOP alone";
}

// ---- L16 ----

TEST_F(CutterTest, L16SwapsToNetworkOrderInWholeSamples) {
    // 701 samples are 1402 bytes. The maximum of 485 is odd, so a packet may take just 484, which
    // gives 484 + 484 + 434.
    std::vector<uint16_t> samples(701);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(0x1234 + i * 0x0101);
    Bytes d(samples.size() * 2);
    // Copied in the byte order of the host, which is how the cutter receives samples.
    std::memcpy(d.data(), samples.data(), d.size());
    int n = rtpCutL16(list.head(), d.data(), static_cast<int>(d.size()), 'A', 485);
    ASSERT_EQ(n, 3);
    auto p = pieces(n);
    Bytes joined;
    for (const Piece& pc : p) {
        EXPECT_EQ(pc.payload.size() % 2, 0u) << "no sample is split across packets";
        append(joined, pc.payload);
    }
    ASSERT_EQ(joined.size(), d.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // Compared with the sample values and not with d, so the check does not depend on what d
        // holds after the cut. The high byte must come first.
        EXPECT_EQ(joined[2 * i], samples[i] >> 8);
        EXPECT_EQ(joined[2 * i + 1], samples[i] & 0xFF);
    }
    Bytes odd(5, 1);
    // Five bytes leave half a sample, and below, a whole number of samples is refused because the
    // type is not 'A'. Both give -1.
    EXPECT_EQ(rtpCutL16(list.head(), odd.data(), 5, 'A', 1440), -1);
    Bytes even(4, 1);
    EXPECT_EQ(rtpCutL16(list.head(), even.data(), 4, 'P', 1440), -1);
}

// ---- assist frames ----

TEST_F(CutterTest, AssistFrames) {
    // The eight-byte head that goes in front of the first packet's payload when withHead is set.
    const uint8_t ass[8] = {'M', 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        int len, max, withHead;
        // 1432 bytes plus the head fill 1440 exactly, and one byte more needs a second packet. In
        // the last case no head is written, yet the first packet still stops at 1432, so the
        // fragment boundaries are the same with and without it.
        std::vector<int> sizes;  // bytes per packet, head included
    } cases[] = {{10, 1440, 1, {18}},
                 {1432, 1440, 1, {1440}},
                 {1433, 1440, 1, {1440, 1}},
                 {3000, 1440, 1, {1440, 1440, 128}},
                 {3000, 1440, 0, {1432, 1440, 128}}};
    for (const Case& c : cases) {
        Bytes f = body(static_cast<size_t>(c.len), 4);
        int n = corvalent_stmp_RtpCutAssistFrame(list.head(), f.data(), c.len, ass, c.max, c.withHead);
        ASSERT_EQ(n, static_cast<int>(c.sizes.size())) << c.len;
        auto p = pieces(n);
        Bytes joined;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(static_cast<int>(p[i].all().size()), c.sizes[i]) << c.len << " #" << i;
            if (i == 0 && c.withHead) {
                // The head is carried as a gather entry and not in the node's own head bytes.
                EXPECT_EQ(p[i].gathered, Bytes(ass, ass + 8));
            } else {
                EXPECT_TRUE(p[i].gathered.empty());
            }
            append(joined, p[i].payload);
        }
        EXPECT_EQ(joined, f);
    }
    LogCapture logs;
    EXPECT_EQ(corvalent_stmp_RtpCutAssistFrame(list.head(), nullptr, 10, ass, 1440, 1), -1);
    EXPECT_EQ(logs.countContaining("[RtpCutAssistFrame] corvalent_stmp_RtpCutAssistFrame: list_head = "), 1u);
}

// ---- JPEG ----

namespace {
// Describes a test picture for makeJpeg. The defaults give a picture the cutter accepts, 4:2:0
// with two quantisation tables, so a case changes just the fields it is about.
struct JpegShape {
    int width = 640, height = 480;
    // Horizontal factor in the high four bits and vertical in the low four, for the first
    // component: 0x22 is 4:2:0 and 0x21 is 4:2:2. makeJpeg gives the other components 0x11.
    uint8_t sampling = 0x22;
    int tables = 2;
    bool tablesApart = false;  // one DQT segment per table
    // Restart interval; 0 leaves the DRI segment out altogether.
    int restart = 0;
    // Length of the data behind the SOS segment, including the two bytes of the end marker, so it
    // must be at least 2.
    size_t scan = 3000;
    int components = 3;
    int chromaTable = 1;  // Tq of the chroma components
    // Huffman tables: 0 the standard luminance DC table in a DHT segment (the
    // others implied), 1 a luminance DC table of other codes, 2 no DHT.
    int huffman = 0;
    int chromaHuffman = 0x11;  // Td/Ta of the chroma components in the SOS
};

// ITU-T T.81 K.3: the luminance DC table.
const Bytes kStdDcLuma = {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Twelve codes as an encoder that tunes its tables might give them.
const Bytes kOtherDcLuma = {0x00, 0, 2, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 4, 5, 3, 2, 6, 1, 0, 7, 8, 9, 10, 11};

// Table values run from base to base + 63. The bases in use, 1 and 65, give ranges that do not
// overlap, so a swapped or repeated table is recognised by its contents.
Bytes qtable(uint8_t base) {
    Bytes t(64);
    for (int i = 0; i < 64; ++i) t[static_cast<size_t>(i)] = static_cast<uint8_t>(base + i);
    return t;
}

// Writes the segments in the order DQT, SOF0, DRI, DHT, SOS, then the scan data. scanOut receives
// what follows the SOS segment, end marker included, which is what the packets' payloads must add
// up to.
Bytes makeJpeg(const JpegShape& s, Bytes* scanOut = nullptr) {
    Bytes j{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
    if (s.tables) {
        if (s.tablesApart || s.tables == 1) {
            for (int t = 0; t < s.tables; ++t) {
                // Segment length 67 is two length bytes, one id byte and 64 values. Two tables
                // sharing one segment make 2 + 2 * 65 = 132.
                append(j, {0xFF, 0xDB, 0x00, 67, static_cast<uint8_t>(t)});
                append(j, qtable(static_cast<uint8_t>(1 + 64 * t)));
            }
        } else {
            append(j, {0xFF, 0xDB, 0x00, 132, 0x00});
            append(j, qtable(1));
            append(j, {0x01});
            append(j, qtable(65));
        }
    }
    // Eight fixed bytes, counting the length field itself, and three per component: 17 for three
    // components.
    const int sofLen = 8 + 3 * s.components;
    append(j, {0xFF, 0xC0, 0x00, static_cast<uint8_t>(sofLen), 8, static_cast<uint8_t>(s.height >> 8),
               static_cast<uint8_t>(s.height), static_cast<uint8_t>(s.width >> 8), static_cast<uint8_t>(s.width),
               static_cast<uint8_t>(s.components)});
    for (int c = 0; c < s.components; ++c)
        append(j, {static_cast<uint8_t>(c + 1), static_cast<uint8_t>(c == 0 ? s.sampling : 0x11),
                   static_cast<uint8_t>(c == 0 ? 0 : s.chromaTable)});
    if (s.restart)
        append(j, {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(s.restart >> 8), static_cast<uint8_t>(s.restart)});
    if (s.huffman != 2) {
        const Bytes& t = s.huffman == 0 ? kStdDcLuma : kOtherDcLuma;
        append(j, {0xFF, 0xC4, 0x00, static_cast<uint8_t>(2 + t.size())});
        append(j, t);
    }
    const uint8_t ch = static_cast<uint8_t>(s.chromaHuffman);
    append(j, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, ch, 0x03, ch, 0x00, 0x3F, 0x00});
    Bytes scan = body(s.scan - 2, 6);
    append(scan, {0xFF, 0xD9});
    if (scanOut) *scanOut = scan;
    append(j, scan);
    return j;
}

// RFC 2435 receiver side: the scan data placed by fragment offset.
Bytes jpegScan(const std::vector<Piece>& p, bool restart) {
    // Checks as it collects: each fragment offset must equal the bytes gathered so far, so a gap,
    // an overlap or packets out of order fail at the packet concerned.
    Bytes scan;
    for (const Piece& pc : p) {
        size_t off = (static_cast<size_t>(pc.head[1]) << 16) | (pc.head[2] << 8) | pc.head[3];
        EXPECT_EQ(off, scan.size());
        // Eight bytes of main header, four for a restart interval, and four of quantisation header
        // on the packet with offset 0 alone. The tables themselves are gather entries and do not
        // count here.
        size_t hl = 8 + (restart ? 4 : 0) + (off == 0 ? 4 : 0);
        EXPECT_EQ(pc.head.size(), hl);
        append(scan, pc.payload);
    }
    return scan;
}
}  // namespace

TEST_F(CutterTest, JpegMainHeaderAndTables) {
    struct Case {
        const char* name;
        JpegShape shape;
        uint8_t type;
        int qtLen;
    };
    // Each case starts again from base, so a setting does not leak into the next one.
    JpegShape base;
    std::vector<Case> cases;
    cases.push_back({"4:2:0, two tables in one segment", base, 1, 128});
    JpegShape s = base;
    s.sampling = 0x21;
    cases.push_back({"4:2:2", s, 0, 128});
    s = base;
    s.tablesApart = true;
    cases.push_back({"two tables in two segments", s, 1, 128});
    s = base;
    s.tables = 1;
    cases.push_back({"chroma table missing: the header announces 64 bytes", s, 1, 64});
    s = base;
    s.tables = 1;
    s.chromaTable = 0;
    cases.push_back({"one table for all components: carried as table 0 and 1", s, 1, 128});
    s = base;
    s.tables = 0;
    cases.push_back({"no table: the header announces none", s, 1, 0});
    s = base;
    s.restart = 8;
    // A restart interval adds 0x40 to the type, turning 1 into 0x41.
    cases.push_back({"restart interval", s, 1 | 0x40, 128});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes scan;
        Bytes j = makeJpeg(c.shape, &scan);
        const int max = 1424;
        int n = corvalent_stmp_RtpCutJpeg(list.head(), j.data(), static_cast<int>(j.size()), max);
        ASSERT_GT(n, 1);
        auto p = pieces(n);
        for (int i = 0; i < n; ++i) {
            const Bytes& h = p[i].head;
            EXPECT_EQ(h[0], 0) << "type-specific";
            EXPECT_EQ(h[4], c.type);
            EXPECT_EQ(h[5], 255) << "Q: tables in band";
            EXPECT_EQ(h[6], 640 / 8);
            EXPECT_EQ(h[7], 480 / 8);
            EXPECT_TRUE(p[i].ext.empty());
            if (c.shape.restart) {
                // The interval of 8 in two bytes, then a field with all bits set, which tells the
                // receiver to reassemble the whole frame before decoding.
                EXPECT_EQ(Bytes(h.begin() + 8, h.begin() + 12), (Bytes{0x00, 0x08, 0xFF, 0xFF}));
            }
            // Every header the cutter adds counts against max: main, restart, quantisation and tables.
            const size_t budget = 8 + (c.shape.restart ? 4 : 0) + (i == 0 ? 4 + static_cast<size_t>(c.qtLen) : 0);
            // The last packet takes whatever is left, so its size is not checked. For two tables
            // and no restart interval the first packet has 1424 - 140 = 1284 payload bytes and
            // later ones 1416.
            if (i + 1 < n) {
                EXPECT_EQ(p[i].payload.size(), max - budget);
            }
        }
        const Bytes& first = p[0].head;
        const size_t q = c.shape.restart ? 12 : 8;
        // One zero byte, a precision of 0 for 8-bit table values, and the length of the tables
        // that follow.
        EXPECT_EQ(Bytes(first.begin() + static_cast<long>(q), first.end()),
                  (Bytes{0, 0, static_cast<uint8_t>(c.qtLen >> 8), static_cast<uint8_t>(c.qtLen)}));
        Bytes tables;
        // Table 0 starts at 1. The second starts at 65 when chroma uses table 1, and at 1 again
        // when all components share table 0, because the shared table is then sent twice.
        for (int t = 0; t < c.qtLen / 64; ++t)
            append(tables, qtable(static_cast<uint8_t>(1 + 64 * (t == 0 ? 0 : c.shape.chromaTable))));
        EXPECT_EQ(p[0].gathered, tables) << "only the tables carried follow";
        for (int i = 1; i < n; ++i) EXPECT_TRUE(p[i].gathered.empty());
        EXPECT_EQ(jpegScan(p, c.shape.restart != 0), scan);
    }
}

// The main header counts 8-pixel blocks; a receiver lays the scan out by
// them, so a size between multiples of 8 rounds up (1366 is 171 blocks).
TEST_F(CutterTest, JpegSizeInBlocksRoundsUp) {
    // 2033x2040 gives 255 in both directions, the largest value a header byte can hold, and must
    // still go without an extension.
    const struct {
        int width, height;
        uint8_t blocksWide, blocksHigh;
    } cases[] = {{1366, 768, 171, 96}, {641, 481, 81, 61}, {640, 480, 80, 60}, {2033, 2040, 255, 255}, {17, 9, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        JpegShape s;
        s.width = c.width;
        s.height = c.height;
        Bytes j = makeJpeg(s);
        const int n = corvalent_stmp_RtpCutJpeg(list.head(), j.data(), static_cast<int>(j.size()), 1424);
        ASSERT_GT(n, 1);
        for (const Piece& pc : pieces(n)) {
            EXPECT_EQ(pc.head[6], c.blocksWide);
            EXPECT_EQ(pc.head[7], c.blocksHigh);
            EXPECT_TRUE(pc.ext.empty());
        }
    }
}

// RFC 2435 carries no Huffman tables: the receiver decodes with the standard
// ones, luminance for the first component and chrominance for the others. A
// picture coded otherwise is refused with a clear line, not sent to decode
// as garbage.
TEST_F(CutterTest, JpegHuffmanTablesMustBeTheStandardOnes) {
    const struct {
        const char* name;
        int huffman;
        int chromaHuffman;
        bool accepted;
    } cases[] = {{"standard table given", 0, 0x11, true},
                 {"no table given: the standard ones are implied", 2, 0x11, true},
                 {"a table of other codes", 1, 0x11, false},
                 {"chroma decoded with the luminance tables", 0, 0x00, false},
                 {"chroma with an undefined table id", 2, 0x22, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JpegShape s;
        s.huffman = c.huffman;
        s.chromaHuffman = c.chromaHuffman;
        Bytes j = makeJpeg(s);
        LogCapture logs;
        const int n = corvalent_stmp_RtpCutJpeg(list.head(), j.data(), static_cast<int>(j.size()), 1424);
        if (c.accepted) {
            EXPECT_GT(n, 1);
            EXPECT_EQ(logs.countContaining("Huffman"), 0u);
        } else {
            EXPECT_EQ(n, -1);
            // A refusal must leave exactly one line, naming both the standard and the Huffman
            // table, so the reason can be found in the log.
            EXPECT_EQ(logs.countContaining("standard"), 1u);
            EXPECT_EQ(logs.countContaining("Huffman table"), 1u);
        }
    }
    // A DHT segment whose counts run past it is malformed.
    JpegShape s;
    Bytes j = makeJpeg(s);
    // Looks for the DHT marker. The tables and headers before it contain no FF C4 pair, so the
    // first match is the segment itself.
    for (size_t i = 0; i + 4 < j.size(); ++i) {
        if (j[i] == 0xFF && j[i + 1] == 0xC4) {
            j[i + 20] = 200;  // the last code count
            break;
        }
    }
    LogCapture logs;
    EXPECT_EQ(corvalent_stmp_RtpCutJpeg(list.head(), j.data(), static_cast<int>(j.size()), 1424), -1);
    EXPECT_GE(logs.countContaining("seg_len:"), 1u);
}

TEST_F(CutterTest, JpegLargePictureCarriesSofExtension) {
    JpegShape s;
    // 4000 pixels are 500 blocks, too many for a byte of the main header. Both size bytes are then
    // 0 and the real size travels in the extension.
    s.width = 4000;
    s.height = 3000;
    s.scan = 5000;
    Bytes scan;
    Bytes j = makeJpeg(s, &scan);
    int n = corvalent_stmp_RtpCutJpeg(list.head(), j.data(), static_cast<int>(j.size()), 1424);
    ASSERT_GT(n, 1);
    auto p = pieces(n);
    // SOF0 of 17 bytes: (17 + 5) / 4 = 5 words, marker and segment padded with 0xFF.
    Bytes sof{0xFF, 0xC0, 0x00, 17, 8, 0x0B, 0xB8, 0x0F, 0xA0, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF};
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(p[i].head[6], 0);
        EXPECT_EQ(p[i].head[7], 0);
        // The extension starts with FF D8 on the first packet and FF FF on the others, followed by
        // its length of 5 in 32-bit words. With this four-byte header it is 24 bytes long.
        Bytes want{0xFF, static_cast<uint8_t>(i == 0 ? 0xD8 : 0xFF), 0x00, 0x05};
        append(want, sof);
        EXPECT_EQ(p[i].ext, want) << i;
        if (i + 1 < n) {
            // Later packets keep 1424 - 24 - 8 = 1392 bytes. The first also gives up 132 for the
            // quantisation header and two tables, leaving 1260.
            EXPECT_EQ(p[i].payload.size(), 1424 - 24 - 8 - (i == 0 ? 132u : 0u)) << "the extension and headers count";
        }
    }
    EXPECT_EQ(jpegScan(p, false), scan);
}

TEST_F(CutterTest, JpegMalformedInput) {
    struct Case {
        const char* name;
        // Edits a fresh copy of the good picture in place, so the cases are independent of each
        // other.
        std::function<void(Bytes&)> damage;
        int result;
        const char* message;
    };
    JpegShape s;
    s.scan = 200;
    const Bytes good = makeJpeg(s);
    // Returns the position of the 0xFF before the marker, or the size if there is none. The damage
    // functions index from the result without checking, so the marker must be present in the
    // picture they get.
    auto find = [](const Bytes& j, uint8_t marker) {
        for (size_t i = 0; i + 1 < j.size(); ++i)
            if (j[i] == 0xFF && j[i + 1] == marker) return i;
        return j.size();
    };
    std::vector<Case> cases = {
        {"no marker at the start", [](Bytes& j) { j[0] = 0x00; }, -1, "jpeg[0] != 0xFF."},
        {"segment longer than the data", [&](Bytes& j) { j.resize(find(j, 0xC0) + 6); }, -1, "seg_len:"},
        {"segment length 0",
         [&](Bytes& j) {
             size_t at = find(j, 0xC4);
             j[at + 2] = 0;
             j[at + 3] = 0;
         },
         -1, "seg_len:"},
        {"table cut short inside its segment",
         [&](Bytes& j) {
             // The length shrinks from 132 to 20 and the 112 bytes beyond it are removed. The next
             // marker therefore still follows directly, and the one thing wrong is that 20 bytes
             // cannot hold a table.
             size_t at = find(j, 0xDB);
             j[at + 3] = 20;
             j.erase(j.begin() + static_cast<long>(at) + 22, j.begin() + static_cast<long>(at) + 134);
         },
         -1, "seg_len:"},
        {"only 0xFF bytes at the end",
         [](Bytes& j) {
             // Keeps the start marker and the first segment, which are eight bytes together, so
             // parsing gets as far as the two fill bytes.
             j.resize(8);
             j.push_back(0xFF);
             j.push_back(0xFF);
         },
         -1, "too big"},
        {"no SOS: nothing to send", [&](Bytes& j) { j.resize(find(j, 0xDA)); }, 0, nullptr},
        {"progressive (no baseline SOF)", [&](Bytes& j) { j[find(j, 0xC0) + 1] = 0xC2; }, -1, "parse jpeg failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes j = good;
        c.damage(j);
        LogCapture logs;
        EXPECT_EQ(corvalent_stmp_RtpCutJpeg(list.head(), j.data(), static_cast<int>(j.size()), 1424), c.result);
        // Null for the picture without SOS, which gives 0 packets and is not treated as an error.
        if (c.message) {
            EXPECT_GE(logs.countContaining(c.message), 1u);
        }
    }
    LogCapture logs;
    EXPECT_EQ(corvalent_stmp_RtpCutJpeg(list.head(), nullptr, 10, 1424), -1);
    EXPECT_EQ(logs.countContaining("INVALID PARAMETER, list_head: "), 1u);
    // Layouts RFC 2435 cannot describe are refused rather than sent as type 1.
    struct Layout {
        // Sampling byte of the first component, used together with the component count. The rows
        // are a 4x1 luma, a chroma of 1x2, a single component, and three components without
        // subsampling.
        uint8_t y;
        int components;
        int chroma;  // sampling byte of the chroma components
    } layouts[] = {{0x41, 3, 0x11}, {0x22, 3, 0x12}, {0x11, 1, 0x11}, {0x11, 3, 0x11}};
    for (const Layout& l : layouts) {
        JpegShape odd = s;
        odd.sampling = l.y;
        odd.components = l.components;
        Bytes j = makeJpeg(odd);
        if (l.chroma != 0x11) {
            // chroma sampling bytes of components 2 and 3 inside SOF0
            size_t at = find(j, 0xC0);
            // Ten bytes from the marker to the first component and three per component put the
            // second one at 13 and the third at 16; the sampling byte is the one after the id.
            j[at + 14] = static_cast<uint8_t>(l.chroma);
            j[at + 17] = static_cast<uint8_t>(l.chroma);
        }
        LogCapture one;
        EXPECT_EQ(corvalent_stmp_RtpCutJpeg(list.head(), j.data(), static_cast<int>(j.size()), 1424), -1) << int(l.y);
        EXPECT_EQ(one.countContaining("invalid sampling factor:0x"), 1u);
    }
}
