// RTCP packets and CRtcpParser against byte arrays laid out by hand from the
// RFC 3550 (6.4-6.6), RFC 4585 (6.2.1, 6.3.1) and RFC 3611 (4.4, 4.5)
// diagrams: what the writers put out, what the readers and the parser take
// from good, truncated and malformed packets.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/RtcpParser.h"
#include "Protocol/Rtcp/RtcpPackets.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using namespace Norvi::Corvalent::rtcp;
using Bytes = std::vector<uint8_t>;

namespace {

// Joins byte strings in order. Braced lists are accepted next to the helpers below, so a packet
// can be written out field by field as in the protocol diagrams.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Most significant byte first, by shifts and not by copying memory, so the expected bytes do not
// depend on the byte order of the machine.
Bytes w32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes w16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// Common header: V=2, P=0, count, PT, length in words minus one.
Bytes head(uint8_t count, uint8_t pt, uint16_t words) { return cat({{uint8_t(0x80 | count), pt}, w16(words)}); }

constexpr uint32_t kLocal = 0x11223344;
constexpr uint32_t kPeer = 0xA1B2C3D4;

// 2023-11-14 22:13:20.250000 UTC.
constexpr int64_t kUnixMicros = 1700000000LL * 1000000 + 250000;
// NTP counts from 1900 and Unix time from 1970, 2208988800 s later. The sum, 3908988800, still
// fits 32 bits.
constexpr uint32_t kNtpSec = uint32_t(1700000000ULL + 2208988800ULL);

// Builds an SDES packet with one chunk: SSRC, CNAME item, end byte, then zeros up to a full word.
// For "peer" that is 4 + 2 + 4 + 1 = 11 bytes, padded to 12. The length field counts words without
// the header, so it is the body size divided by 4, here 3. The name must stay below 256 bytes,
// since its length goes into one byte.
Bytes sdesCname(uint32_t ssrc, const std::string& cname) {
    Bytes body = cat({w32(ssrc), {kSdesCname, uint8_t(cname.size())}});
    body.insert(body.end(), cname.begin(), cname.end());
    body.push_back(0);
    while (body.size() % 4) body.push_back(0);
    return cat({head(1, 202, uint16_t(body.size() / 4)), body});
}

// ---- writers: inputs to exact bytes ----

TEST(RtcpWriters, ExactBytes) {
    uint8_t buf[256];
    // The member named want holds the bytes the writer produced. The expected bytes stand in the
    // separate vector of the same name further down and are matched by index.
    struct Case {
        const char* name;
        size_t n;
        Bytes want;
    };
    SenderInfo si;
    si.ssrc = kLocal;
    si.ntp = ntpFromUnixMicros(kUnixMicros);
    si.rtpTimestamp = 0x01020304;
    si.packetCount = 100;
    si.octetCount = 5000;
    ReportBlock rb;
    rb.ssrc = kPeer;
    rb.fractionLost = 64;
    // A negative count, as duplicates can cause, goes out as 24-bit two's complement: -3 becomes
    // FF FF FD.
    rb.cumulativeLost = -3;
    rb.extendedMax = 0x00010005;
    rb.jitter = 77;
    rb.lsr = 0xAABBCCDD;
    rb.dlsr = 0x00010000;
    const Bytes block = cat({w32(kPeer), {64, 0xFF, 0xFF, 0xFD}, w32(0x00010005), w32(77), w32(0xAABBCCDD),
                             w32(0x00010000)});
    const uint32_t byeSsrcs[2] = {kLocal, kPeer};
    const std::string reason = "End of Stream";
    // The first entry asks for 10 and, through bit 0, for 11. The second asks for 30 alone.
    const NackEntry nacks[2] = {{10, 0x0001}, {30, 0}};
    const DlrrSubBlock dlrr{kLocal, 0x12345678, 0x00020000};
    SdesItem items[2];
    items[0].type = kSdesCname;
    items[0].text = reinterpret_cast<const uint8_t*>("host");
    items[0].length = 4;
    items[1].type = 6;  // TOOL
    items[1].text = reinterpret_cast<const uint8_t*>("cv");
    items[1].length = 2;

    std::vector<Case> cases;
    // The writer has already run when this is called, so the first n bytes of buf are its result.
    // They are copied because the next writer uses the same buffer.
    auto add = [&](const char* name, size_t n) {
        cases.push_back({name, n, Bytes(buf, buf + n)});
    };
    add("sr", writeSenderReport(buf, sizeof buf, si, nullptr, 0));
    add("sr+block", writeSenderReport(buf, sizeof buf, si, &rb, 1));
    add("rr", writeReceiverReport(buf, sizeof buf, kLocal, &rb, 1));
    add("rr empty", writeReceiverReport(buf, sizeof buf, kLocal, nullptr, 0));
    add("sdes", writeSdes(buf, sizeof buf, kLocal, items, 2));
    add("sdes no items", writeSdes(buf, sizeof buf, kLocal, nullptr, 0));
    add("bye", writeBye(buf, sizeof buf, byeSsrcs, 2, reinterpret_cast<const uint8_t*>(reason.data()),
                        uint8_t(reason.size())));
    add("bye plain", writeBye(buf, sizeof buf, byeSsrcs, 1, nullptr, 0));
    add("nack", writeNack(buf, sizeof buf, kLocal, kPeer, nacks, 2));
    add("pli", writePli(buf, sizeof buf, kLocal, kPeer));
    add("rrtr", writeXrRrtr(buf, sizeof buf, kLocal, ntpFromUnixMicros(kUnixMicros)));
    add("dlrr", writeXrDlrr(buf, sizeof buf, kLocal, &dlrr, 1));

    // A quarter second is 2^32 / 4 in the NTP fraction, so the expected value is exact and needs
    // no tolerance.
    const Bytes ntp = cat({w32(kNtpSec), w32(0x40000000)});  // .25 s
    // Same order as the add() calls above. The length field is the packet's words minus one: an SR
    // of 28 bytes has 6, and a report block of 24 bytes brings it to 12. The BYE reason takes 1 +
    // 13 bytes and two of padding, so that packet has 1 + 2 + 4 words and length 6.
    const std::vector<Bytes> want = {
        cat({head(0, 200, 6), w32(kLocal), ntp, w32(0x01020304), w32(100), w32(5000)}),
        cat({head(1, 200, 12), w32(kLocal), ntp, w32(0x01020304), w32(100), w32(5000), block}),
        cat({head(1, 201, 7), w32(kLocal), block}),
        cat({head(0, 201, 1), w32(kLocal)}),
        // chunk: SSRC, CNAME "host", TOOL "cv", end, pad to a word: 4+2+4+2+2+1 -> 16
        cat({head(1, 202, 4), w32(kLocal), {1, 4, 'h', 'o', 's', 't', 6, 2, 'c', 'v', 0, 0}}),
        cat({head(1, 202, 2), w32(kLocal), {0, 0, 0, 0}}),
        cat({head(2, 203, 6), w32(kLocal), w32(kPeer),
             {13, 'E', 'n', 'd', ' ', 'o', 'f', ' ', 'S', 't', 'r', 'e', 'a', 'm', 0, 0}}),
        cat({head(1, 203, 1), w32(kLocal)}),
        cat({head(1, 205, 4), w32(kLocal), w32(kPeer), w16(10), w16(1), w16(30), w16(0)}),
        cat({head(1, 206, 2), w32(kLocal), w32(kPeer)}),
        cat({head(0, 207, 4), w32(kLocal), {4, 0, 0, 2}, ntp}),
        cat({head(0, 207, 5), w32(kLocal), {5, 0, 0, 3}, w32(kLocal), w32(0x12345678), w32(0x00020000)}),
    };
    // Results and expectations are paired by index, so a case added on one side alone has to stop
    // the test before the loop.
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].want.size(), cases[i].n) << cases[i].name;
        EXPECT_EQ(want[i], cases[i].want) << cases[i].name;
    }
}

TEST(RtcpWriters, NeverPastTheRoom) {
    uint8_t buf[64];
    SenderInfo si;
    ReportBlock rb;
    const std::string reason = "bye now";
    const NackEntry e{1, 0};
    // Tries every capacity below the buffer size. The buffer is filled with a marker byte first,
    // so a write beyond cap shows up as a changed byte in the last loop, even where the returned
    // size looks right.
    for (size_t cap = 0; cap < sizeof buf; ++cap) {
        std::memset(buf, 0xEE, sizeof buf);
        const size_t sizes[] = {
            writeSenderReport(buf, cap, si, nullptr, 0),
            writeReceiverReport(buf, cap, 1, &rb, 1),
            writeNack(buf, cap, 1, 2, &e, 1),
            writePli(buf, cap, 1, 2),
            writeXrRrtr(buf, cap, 1, 0),
        };
        // Smallest size of each packet in the order above: an RR with one block is 8 + 24 = 32, a
        // NACK with one entry 12 + 4 = 16. One byte less must give 0, not a shortened packet.
        const size_t need[] = {28, 32, 16, 12, 20};
        for (size_t k = 0; k < 5; ++k) EXPECT_EQ(cap >= need[k] ? need[k] : 0, sizes[k]) << k << " cap " << cap;
        // A reason that does not fit is left out, not cut.
        const size_t bye = writeBye(buf, cap, &si.ssrc, 1, reinterpret_cast<const uint8_t*>(reason.data()), 7);
        // The 7-byte reason and its length byte fill 8 bytes, so the full BYE takes 16. From 8 to
        // 15 bytes of room the plain BYE goes out, and below 8 nothing does.
        EXPECT_EQ(cap >= 16 ? 16u : cap >= 8 ? 8u : 0u, bye) << cap;
        for (size_t k = cap; k < sizeof buf; ++k) ASSERT_EQ(0xEE, buf[k]) << "wrote past " << cap;
    }
    // SDES: an item goes in only with its end byte and padding.
    SdesItem it;
    it.type = kSdesCname;
    it.text = reinterpret_cast<const uint8_t*>("abcdef");
    it.length = 6;
    // Even without items an SDES takes 12 bytes: header, SSRC and one word that holds the end
    // byte. 11 is therefore too small for anything.
    EXPECT_EQ(0u, writeSdes(buf, 11, 1, &it, 1));
    EXPECT_EQ(12u, writeSdes(buf, 19, 1, &it, 1));  // the item needs 20
    // The byte after the SSRC is the end mark, which proves that no part of the dropped item was
    // left in the chunk.
    EXPECT_EQ(0, buf[8]);
    EXPECT_EQ(20u, writeSdes(buf, 20, 1, &it, 1));
    // No NACK without an entry.
    EXPECT_EQ(0u, writeNack(buf, sizeof buf, 1, 2, nullptr, 0));
}

TEST(RtcpWriters, ReportFieldRules) {
    // Fraction lost: RFC 3550 A.3, all lost is 255, not 256 mod 256.
    struct F {
        // The fraction is lost * 256 / expected, rounded down: 1 of 3 gives 85 and 1 of 1000 gives
        // 0. Nothing expected gives 0 without a division, a negative loss gives 0, and more lost
        // than expected is held at 255.
        int64_t lost;
        uint64_t expected;
        uint8_t want;
    } fr[] = {{0, 10, 0}, {5, 0, 0}, {-3, 10, 0}, {10, 10, 255}, {12, 10, 255}, {1, 4, 64}, {1, 3, 85}, {1, 1000, 0}};
    for (const F& f : fr) EXPECT_EQ(f.want, rtcpFractionLost(f.lost, f.expected)) << f.lost << "/" << f.expected;
    // The field has 24 signed bits, so larger values stop at its limits. Cutting off the upper
    // bits instead would turn 0xFFFFFF into -1.
    EXPECT_EQ(0x7FFFFF, rtcpCumulativeLost(0xFFFFFF));
    EXPECT_EQ(-0x800000, rtcpCumulativeLost(-0x1000000));
    EXPECT_EQ(-1, rtcpCumulativeLost(-1));
    // NTP: UTC seconds from 1900 and the real fraction.
    EXPECT_EQ((uint64_t(kNtpSec) << 32) | 0x40000000u, ntpFromUnixMicros(kUnixMicros));
    EXPECT_EQ((uint64_t(kNtpSec) << 32) | 0x80000000u, ntpFromUnixSeconds(1700000000.5));
    // Low 16 bits of the seconds followed by the high 16 bits of the fraction, where .25 is
    // 0x4000.
    EXPECT_EQ(uint32_t((kNtpSec << 16) | 0x4000), ntpMiddle32(ntpFromUnixMicros(kUnixMicros)));
    // RTT from DLRR: now - LRR - DLRR in 1/65536 s; 98304 units are 1.5 s.
    EXPECT_EQ(1500u, rttMsFromDlrr(0x00100000 + 98304 + 0x8000, 0x00100000, 0x8000));
    EXPECT_EQ(0u, rttMsFromDlrr(0x00100000, 0x00100000, 0x10000));  // reply "from the future"
    // The difference is 0x7FFE0000 units, or 32766 s, which is held at the upper limit.
    EXPECT_EQ(kMaxRttMs, rttMsFromDlrr(0x7FFF0000, 0x00010000, 0));
    EXPECT_EQ(0u, rttMsFromDlrr(0x00100000, 0, 0));  // no RRTR seen by the peer
}

TEST(RtcpWriters, NackEntriesFromSequenceNumbers) {
    // The input is in ascending order. A number 1 to 16 above an entry's PID sets bit difference -
    // 1: 21 after 5 gives bit 15, 0x8000. 22 is 17 away and opens a new entry. A repeated number
    // adds nothing. 65535 after 0 is simply far away, since the numbers are not joined across the
    // wrap.
    struct C {
        std::vector<uint16_t> seqs;
        std::vector<std::pair<uint16_t, uint16_t>> want;
    } cases[] = {
        {{10, 11, 30}, {{10, 0x0001}, {30, 0}}},
        {{0, 65535}, {{0, 0}, {65535, 0}}},
        {{100, 101, 103}, {{100, 0x0005}}},
        {{5, 21}, {{5, 0x8000}}},
        {{5, 22}, {{5, 0}, {22, 0}}},
        {{7, 7, 8}, {{7, 0x0001}}},
    };
    for (const C& c : cases) {
        std::vector<NackEntry> out;
        nackEntriesFromSeqs(c.seqs.data(), c.seqs.size(), out);
        std::vector<std::pair<uint16_t, uint16_t>> got;
        for (const NackEntry& e : out) got.emplace_back(e.pid, e.blp);
        EXPECT_EQ(c.want, got) << c.seqs.size();
    }
}

// Random reports with up to 31 blocks and random feedback: what is written
// reads back field for field.
TEST(RtcpWriters, RandomReportsReadBack) {
    // A fixed seed gives the same packets on each run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    auto u32 = [&] { return uint32_t(rng()); };
    std::vector<uint8_t> buf(2048);
    for (int round = 0; round < 300; ++round) {
        // 0 to 31 blocks, the full range of the 5-bit count in the header.
        const unsigned n = rng() % 32;
        ReportBlock blocks[kMaxCount];
        for (unsigned i = 0; i < n; ++i) {
            blocks[i].ssrc = u32();
            blocks[i].fractionLost = uint8_t(rng());
            // Spreads the value over the whole signed 24-bit range, -0x800000 to 0x7FFFFF.
            // Anything outside it could not be carried by the field and so could not read back
            // equal.
            blocks[i].cumulativeLost = int32_t(u32() % 0x1000000) - 0x800000;
            blocks[i].extendedMax = u32();
            blocks[i].jitter = u32();
            blocks[i].lsr = u32();
            blocks[i].dlsr = u32();
        }
        SenderInfo si;
        si.ssrc = u32();
        si.ntp = (uint64_t(u32()) << 32) | u32();
        si.rtpTimestamp = u32();
        si.packetCount = u32();
        si.octetCount = u32();
        const size_t srLen = writeSenderReport(buf.data(), buf.size(), si, blocks, n);
        ASSERT_EQ(sizeOfSenderReport(n), srLen);
        SenderReport sr;
        ASSERT_EQ(RtcpStatus::ok, readSenderReport(buf.data(), srLen, sr));
        EXPECT_EQ(si.ssrc, sr.ssrc);
        EXPECT_EQ(si.ntp, sr.ntp);
        EXPECT_EQ(si.rtpTimestamp, sr.rtpTimestamp);
        EXPECT_EQ(si.packetCount, sr.packetCount);
        EXPECT_EQ(si.octetCount, sr.octetCount);
        const size_t rrLen = writeReceiverReport(buf.data(), buf.size(), si.ssrc, blocks, n);
        ReceiverReport rr;
        ASSERT_EQ(RtcpStatus::ok, readReceiverReport(buf.data(), rrLen, rr));
        ASSERT_EQ(n, rr.blockCount);
        ASSERT_EQ(n, sr.blockCount);
        for (unsigned i = 0; i < n; ++i) {
            // The same blocks were written into an SR and an RR, so both readers are held to one
            // expectation.
            for (const ReportBlock* got : {&sr.blocks[i], &rr.blocks[i]}) {
                EXPECT_EQ(blocks[i].ssrc, got->ssrc);
                EXPECT_EQ(blocks[i].fractionLost, got->fractionLost);
                EXPECT_EQ(blocks[i].cumulativeLost, got->cumulativeLost);
                EXPECT_EQ(blocks[i].extendedMax, got->extendedMax);
                EXPECT_EQ(blocks[i].jitter, got->jitter);
                EXPECT_EQ(blocks[i].lsr, got->lsr);
                EXPECT_EQ(blocks[i].dlsr, got->dlsr);
            }
        }
        // NACK: the numbers asked for come back from the entries.
        std::set<uint16_t> want;
        // The base can lie near 65535, so base plus offset may wrap to small numbers. The set then
        // puts those first, and they reach the entry builder in plain numeric order.
        const uint16_t base = uint16_t(rng());
        for (unsigned i = 0, k = 1 + rng() % 60; i < k; ++i) want.insert(uint16_t(base + rng() % 200));
        std::vector<uint16_t> sorted(want.begin(), want.end());
        std::vector<NackEntry> entries;
        nackEntriesFromSeqs(sorted.data(), sorted.size(), entries);
        const size_t nackLen = writeNack(buf.data(), buf.size(), 1, 2, entries.data(), entries.size());
        ASSERT_EQ(sizeOfNack(entries.size()), nackLen);
        Feedback fb;
        ASSERT_EQ(RtcpStatus::ok, readNack(buf.data(), nackLen, fb));
        std::set<uint16_t> got;
        // The reader gives the length of the entry area in bytes, so the number of entries comes
        // from a division.
        for (size_t i = 0; i < fb.fciLen / kNackEntryLen; ++i) {
            // An entry names at most 17 numbers: its PID and one for each of the 16 bits. The call
            // returns how many it filled in.
            uint16_t seqs[17];
            const unsigned m = nackEntrySeqs(nackEntryAt(fb, i), seqs);
            got.insert(seqs, seqs + m);
        }
        // Equality in both directions: no number was lost, and none was asked for that was not
        // wanted.
        EXPECT_EQ(want, got);
    }
}

// ---- readers: bytes to records ----

TEST(RtcpReaders, GoodPackets) {
    // 70000 is one full cycle of 65536 plus sequence number 4464, so the reader has to keep all 32
    // bits.
    const Bytes block = cat({w32(kPeer), {128, 0x00, 0x00, 0x07}, w32(70000), w32(12), w32(0x01020304), w32(65536)});
    const Bytes sr = cat({head(1, 200, 12), w32(kLocal), w32(kNtpSec), w32(0x80000000), w32(9000), w32(3), w32(300),
                          block});
    SenderReport s;
    ASSERT_EQ(RtcpStatus::ok, readSenderReport(sr.data(), sr.size(), s));
    EXPECT_EQ(kLocal, s.ssrc);
    EXPECT_EQ((uint64_t(kNtpSec) << 32) | 0x80000000u, s.ntp);
    EXPECT_EQ(9000u, s.rtpTimestamp);
    EXPECT_EQ(3u, s.packetCount);
    EXPECT_EQ(300u, s.octetCount);
    ASSERT_EQ(1u, s.blockCount);
    EXPECT_EQ(kPeer, s.blocks[0].ssrc);
    EXPECT_EQ(128, s.blocks[0].fractionLost);
    EXPECT_EQ(7, s.blocks[0].cumulativeLost);
    EXPECT_EQ(70000u, s.blocks[0].extendedMax);
    EXPECT_EQ(65536u, s.blocks[0].dlsr);

    const Bytes rr = cat({head(1, 201, 7), w32(kLocal), cat({w32(1), {0, 0xFF, 0xFF, 0xFE}, w32(1), w32(2), w32(3),
                                                            w32(4)})});
    ReceiverReport r;
    ASSERT_EQ(RtcpStatus::ok, readReceiverReport(rr.data(), rr.size(), r));
    // FF FF FE must be sign-extended from 24 bits. Read as unsigned it would be 16777214.
    EXPECT_EQ(-2, r.blocks[0].cumulativeLost);

    // Each chunk is padded to a word on its own. The first takes 4 + 5 bytes and three zeros, so
    // the second SSRC starts at the next word. A reader that skipped just the end byte would read
    // that SSRC from the wrong place.
    const Bytes sdes = cat({head(2, 202, 6), w32(1), {1, 3, 'a', 'b', 'c', 0}, {0, 0}, w32(2),
                            {1, 1, 'x', 2, 1, 'y', 0, 0}});
    std::vector<SdesChunk> chunks;
    ASSERT_EQ(RtcpStatus::ok, readSdes(sdes.data(), sdes.size(), chunks));
    ASSERT_EQ(2u, chunks.size());
    EXPECT_EQ(2u, chunks[1].ssrc);
    ASSERT_EQ(2u, chunks[1].items.size());
    EXPECT_EQ('y', chunks[1].items[1].text[0]);
    EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(chunks[0].items[0].text), 3));

    const Bytes bye = cat({head(1, 203, 3), w32(kPeer), {5, 'c', 'l', 'o', 's', 'e', 0, 0}});
    Bye b;
    ASSERT_EQ(RtcpStatus::ok, readBye(bye.data(), bye.size(), b));
    EXPECT_EQ(1u, b.ssrcCount);
    EXPECT_EQ("close", std::string(reinterpret_cast<const char*>(b.reason), b.reasonLength));

    const Bytes xr = cat({head(0, 207, 8), w32(kPeer), {4, 0, 0, 2}, w32(kNtpSec), w32(1), {5, 0, 0, 3}, w32(kLocal),
                          w32(0x11112222), w32(0x3333)});
    // Blocks are taken one at a time. next() returns false both at the end and on an error, so
    // status() has to be asked afterwards to tell which it was.
    XrBlockReader x(xr.data(), xr.size());
    XrBlock blk;
    ASSERT_TRUE(x.next(blk));
    uint64_t ntp = 0;
    ASSERT_EQ(RtcpStatus::ok, readRrtr(blk, ntp));
    EXPECT_EQ((uint64_t(kNtpSec) << 32) | 1, ntp);
    ASSERT_TRUE(x.next(blk));
    size_t count = 0;
    // The count of sub-blocks has to be known before dlrrAt is used with an index.
    ASSERT_EQ(RtcpStatus::ok, dlrrCount(blk, count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(0x11112222u, dlrrAt(blk, 0).lrr);
    EXPECT_FALSE(x.next(blk));
    EXPECT_EQ(RtcpStatus::ok, x.status());
}

TEST(RtcpReaders, TruncatedAndMalformed) {
    struct C {
        const char* name;
        Bytes bytes;
        RtcpStatus want;
    };
    // Truncated covers a packet that is too short for its fixed part, for the blocks its count
    // promises, or for its own length field. "sr 24 bytes" is one word short of the 28 an SR
    // needs. A wrong packet type is badHeader even where the length would do.
    const std::vector<C> sr = {
        {"sr length 0", cat({head(0, 200, 0)}), RtcpStatus::truncated},
        {"sr length 1", cat({head(0, 200, 1), w32(kLocal)}), RtcpStatus::truncated},
        {"sr 24 bytes", cat({head(0, 200, 5), w32(1), w32(2), w32(3), w32(4), w32(5)}), RtcpStatus::truncated},
        {"sr block missing", cat({head(1, 200, 6), w32(1), w32(2), w32(3), w32(4), w32(5), w32(6)}),
         RtcpStatus::truncated},
        {"sr cut", cat({head(0, 200, 6), w32(1)}), RtcpStatus::truncated},
        {"sr as rr", cat({head(0, 201, 1), w32(1)}), RtcpStatus::badHeader},
    };
    for (const C& c : sr) {
        SenderReport s;
        EXPECT_EQ(c.want, readSenderReport(c.bytes.data(), c.bytes.size(), s)) << c.name;
    }
    const std::vector<C> rr = {
        {"rr length 0", cat({head(0, 201, 0)}), RtcpStatus::truncated},
        {"rr block cut", cat({head(1, 201, 3), w32(1), w32(2), w32(3)}), RtcpStatus::truncated},
    };
    for (const C& c : rr) {
        ReceiverReport r;
        EXPECT_EQ(c.want, readReceiverReport(c.bytes.data(), c.bytes.size(), r)) << c.name;
    }
    // The first two cannot hold both SSRCs and are truncated. With both SSRCs there but no entry,
    // the packet has its size and makes no sense as a NACK, so it is malformed. Format 3 is
    // another kind of feedback.
    const std::vector<C> fb = {
        {"nack length 0", cat({head(1, 205, 0)}), RtcpStatus::truncated},
        {"nack length 1", cat({head(1, 205, 1), w32(1)}), RtcpStatus::truncated},
        {"nack no fci", cat({head(1, 205, 2), w32(1), w32(2)}), RtcpStatus::malformed},
        {"nack fmt 3", cat({head(3, 205, 3), w32(1), w32(2), w32(3)}), RtcpStatus::badHeader},
    };
    for (const C& c : fb) {
        Feedback f;
        EXPECT_EQ(c.want, readNack(c.bytes.data(), c.bytes.size(), f)) << c.name;
    }
    Feedback f;
    const Bytes pli1 = cat({head(1, 206, 1), w32(1)});
    EXPECT_EQ(RtcpStatus::truncated, readPli(pli1.data(), pli1.size(), f));
    // The second case has an item that fills its chunk exactly. It still fails, because a chunk
    // must end with a zero byte. The third announces two chunks and brings one.
    const std::vector<C> sdes = {
        {"sdes item past end", cat({head(1, 202, 2), w32(1), {1, 9, 'a', 'b'}}), RtcpStatus::truncated},
        {"sdes no end byte", cat({head(1, 202, 2), w32(1), {1, 2, 'a', 'b'}}), RtcpStatus::truncated},
        {"sdes chunk missing", cat({head(2, 202, 2), w32(1), {0, 0, 0, 0}}), RtcpStatus::truncated},
    };
    for (const C& c : sdes) {
        std::vector<SdesChunk> chunks;
        EXPECT_EQ(c.want, readSdes(c.bytes.data(), c.bytes.size(), chunks)) << c.name;
    }
    // A missing SSRC is truncated, while a reason longer than the packet is malformed, unlike the
    // SDES item that runs past its end.
    const std::vector<C> bye = {
        {"bye ssrc missing", cat({head(2, 203, 1), w32(1)}), RtcpStatus::truncated},
        {"bye reason past end", cat({head(1, 203, 2), w32(1), {9, 'a', 'b', 'c'}}), RtcpStatus::malformed},
    };
    for (const C& c : bye) {
        Bye b;
        EXPECT_EQ(c.want, readBye(c.bytes.data(), c.bytes.size(), b)) << c.name;
    }
    // The first block claims three words where two are left. The second case, despite its name,
    // holds a complete block head with length 0. Its last four bytes lie beyond the length in the
    // packet header and are not read, so the result is ok.
    const std::vector<C> xr = {
        {"xr block longer than packet", cat({head(0, 207, 4), w32(1), {4, 0, 0, 3}, w32(1), w32(2)}),
         RtcpStatus::malformed},
        {"xr block head cut", cat({head(0, 207, 2), w32(1), {5, 0}, {0, 0}, w32(0)}), RtcpStatus::ok},
        {"xr length 0", cat({head(0, 207, 0)}), RtcpStatus::truncated},
    };
    for (const C& c : xr) {
        XrBlockReader x(c.bytes.data(), c.bytes.size());
        XrBlock b;
        // The loop body is empty because the final status is what counts here, and it is known
        // once next() has returned false.
        while (x.next(b)) {
        }
        EXPECT_EQ(c.want, x.status()) << c.name;
    }
    // A DLRR block whose length is no whole number of sub-blocks.
    const Bytes badDlrr = cat({head(0, 207, 4), w32(1), {5, 0, 0, 2}, w32(1), w32(2)});
    XrBlockReader x(badDlrr.data(), badDlrr.size());
    XrBlock b;
    // The block fits into the packet, so the walk accepts it. The error shows when the sub-blocks
    // are counted: two words are no multiple of three.
    ASSERT_TRUE(x.next(b));
    size_t n = 0;
    EXPECT_EQ(RtcpStatus::malformed, dlrrCount(b, n));
}

// Every prefix of good packets reads as truncated or ok, never past the end
// (the sanitizer build checks the reads).
TEST(RtcpReaders, EveryPrefix) {
    const Bytes sr = cat({head(1, 200, 12), Bytes(48, 0x5A)});
    const Bytes xr = cat({head(0, 207, 8), w32(kPeer), {4, 0, 0, 2}, w32(kNtpSec), w32(1), {5, 0, 0, 3}, Bytes(12, 1)});
    for (size_t n = 0; n < sr.size(); ++n) {
        // Each prefix is copied into a vector of its own size, so a read past the cut leaves the
        // allocation and the sanitizer reports it. A shorter length over the full array would hide
        // it.
        Bytes cut(sr.begin(), sr.begin() + n);
        SenderReport s;
        EXPECT_NE(RtcpStatus::ok, readSenderReport(cut.data(), cut.size(), s)) << n;
    }
    for (size_t n = 0; n < xr.size(); ++n) {
        Bytes cut(xr.begin(), xr.begin() + n);
        XrBlockReader x(cut.data(), cut.size());
        XrBlock b;
        while (x.next(b)) {
        }
        // This holds even where the cut falls exactly between two blocks, because the length in
        // the packet header still promises more.
        EXPECT_NE(RtcpStatus::ok, x.status()) << n;
    }
}

// ---- CRtcpParser ----

class RtcpParserTest : public ::testing::Test {
protected:
    // Members are built in order, so the clock is in place before the parser exists and goes away
    // after it. Keep this order.
    corvalent_test::FakeClock clock{kUnixMicros};
    CRtcpParser parser{kLocal};
    void SetUp() override { parser.setPeerSSRC(kPeer); }
    // Hands out the records gathered since the last call and leaves the parser with none, so a
    // second call returns an empty list until something new is parsed.
    std::vector<CRtcpParser::RtcpInfo> types() {
        std::vector<CRtcpParser::RtcpInfo> t;
        parser.getRtcpType(t);
        return t;
    }
    int parse(const Bytes& b, bool strict = true) { return parser.parseData(b.data(), unsigned(b.size()), strict); }
};

TEST_F(RtcpParserTest, CompoundsAndRecords) {
    const Bytes sr = cat({head(0, 200, 6), w32(kPeer), w32(kNtpSec), w32(0x80000000), w32(1), w32(2), w32(3)});
    const Bytes sdes = sdesCname(kPeer, "peer");
    // packets is the number parseData returns and lists, records are the types queued for the
    // caller, and status tells why parsing ended. The three are separate: an SDES is listed but
    // gives no record.
    struct C {
        const char* name;
        Bytes bytes;
        bool strict;
        int packets;
        std::vector<uint32_t> records;
        CRtcpParser::ParseStatus status;
    };
    const Bytes nack = cat({head(1, 205, 3), w32(kPeer), w32(kLocal), w16(100), w16(0x0005)});
    const Bytes pli = cat({head(1, 206, 2), w32(kPeer), w32(kLocal)});
    const Bytes bye = cat({head(1, 203, 1), w32(kPeer)});
    // Packets before a fault stay listed and their records stay queued, while nothing behind it is
    // read. Strict mode refuses a compound that opens with SDES but takes a lone NACK or PLI. A
    // BYE ends the walk without an error, so the PLI behind it is not counted. Padding is accepted
    // on the last packet of a compound and refused on an earlier one.
    const std::vector<C> cases = {
        {"sr+sdes", cat({sr, sdes}), true, 2, {CRtcpParser::RTCP_SR}, CRtcpParser::PARSE_OK},
        {"sdes first strict", cat({sdes, sr}), true, 0, {}, CRtcpParser::PARSE_COMPOUND_RULE},
        {"sdes first loose", cat({sdes, sr}), false, 2, {CRtcpParser::RTCP_SR}, CRtcpParser::PARSE_OK},
        {"bye stops", cat({sr, bye, pli}), true, 2, {CRtcpParser::RTCP_SR, CRtcpParser::RTCP_BYE},
         CRtcpParser::PARSE_OK},
        {"nack", nack, true, 1, {CRtcpParser::RTCP_NACK}, CRtcpParser::PARSE_OK},
        {"pli", pli, true, 1, {CRtcpParser::RTCP_PLI}, CRtcpParser::PARSE_OK},
        {"version 1", cat({{0x40, 200, 0, 6}, Bytes(24, 0)}), true, 0, {}, CRtcpParser::PARSE_BAD_HEADER},
        {"pt 199", cat({head(0, 199, 1), w32(1)}), false, 0, {}, CRtcpParser::PARSE_BAD_HEADER},
        {"length past data", cat({sr, head(0, 201, 9), w32(1)}), true, 1, {CRtcpParser::RTCP_SR},
         CRtcpParser::PARSE_LENGTH},
        {"3 bytes left", cat({sr, {0x80, 201, 0}}), true, 1, {CRtcpParser::RTCP_SR}, CRtcpParser::PARSE_LENGTH},
        {"sr length 0", cat({head(0, 200, 0)}), true, 0, {}, CRtcpParser::PARSE_MALFORMED},
        {"sr length 1", cat({head(0, 200, 1), w32(kPeer)}), true, 0, {}, CRtcpParser::PARSE_MALFORMED},
        {"rr then nack length 1", cat({head(0, 201, 1), w32(kPeer), head(1, 205, 1), w32(kPeer)}), true, 1, {},
         CRtcpParser::PARSE_MALFORMED},
        {"nack without fci", cat({head(1, 205, 2), w32(kPeer), w32(kLocal), sdes}), true, 0, {},
         CRtcpParser::PARSE_MALFORMED},
        {"xr block longer than packet",
         cat({head(0, 201, 1), w32(kPeer), head(0, 207, 4), w32(kPeer), {5, 0, 0, 6}, w32(kLocal), w32(1)}), true, 1,
         {}, CRtcpParser::PARSE_MALFORMED},
        {"padding mid compound", cat({{0xA0, 201, 0, 1}, w32(kPeer), sdes}), true, 0, {},
         CRtcpParser::PARSE_BAD_HEADER},
        {"padding at the end", cat({head(0, 201, 1), w32(kPeer), {0xA0, 202, 0, 3}, w32(kPeer), {0, 0, 0, 0},
                                    {0, 0, 0, 4}}),
         true, 2, {}, CRtcpParser::PARSE_OK},
        // Feedback for another media or from another sender is listed, not acted on.
        {"nack other media", cat({head(1, 205, 3), w32(kPeer), w32(0x999), w16(1), w16(0)}), true, 1, {},
         CRtcpParser::PARSE_OK},
        {"pli other sender", cat({head(1, 206, 2), w32(0x999), w32(kLocal)}), true, 1, {}, CRtcpParser::PARSE_OK},
        {"bye other source", cat({head(0, 201, 1), w32(kPeer), head(1, 203, 1), w32(0x999)}), true, 2, {},
         CRtcpParser::PARSE_OK},
    };
    for (const C& c : cases) {
        // Throws away records of the case before, in case an assertion below failed to take them,
        // so a case is judged by its own records.
        types();
        EXPECT_EQ(c.packets, parse(c.bytes, c.strict)) << c.name;
        EXPECT_EQ(c.status, parser.lastParseStatus()) << c.name;
        EXPECT_EQ(size_t(c.packets), parser.getPacketList()->size()) << c.name;
        std::vector<uint32_t> got;
        for (const auto& t : types()) got.push_back(t.type);
        EXPECT_EQ(c.records, got) << c.name;
        // The NACK case leaves numbers in the lost set. They are taken out so that the next case
        // starts with an empty one.
        std::vector<unsigned short> drain;
        parser.getLostSeqs(drain);
    }
    // The packet list: first two bytes, total length, body in the caller's buffer.
    const Bytes both = cat({sr, sdes});
    ASSERT_EQ(2, parse(both));
    const auto& list = *parser.getPacketList();
    EXPECT_EQ(0x80, list[0].head[0]);
    EXPECT_EQ(200, list[0].head[1]);
    EXPECT_EQ(28, list[0].length);
    EXPECT_EQ(both.data() + 4, list[0].body);
    // The SR fills the first 28 bytes, and the SDES body starts 4 bytes further on, after its own
    // header.
    EXPECT_EQ(both.data() + 32, list[1].body);
    parser.clearPackList();
    EXPECT_TRUE(parser.getPacketList()->empty());
    // A null buffer is turned down whatever length comes with it.
    EXPECT_EQ(0, parser.parseData(nullptr, 10, true));
    // A short input leaves no list pointing into an earlier buffer.
    ASSERT_EQ(2, parse(both));
    EXPECT_EQ(0, parser.parseData(both.data(), 3, true));
    EXPECT_TRUE(parser.getPacketList()->empty());
    EXPECT_EQ(CRtcpParser::PARSE_LENGTH, parser.lastParseStatus());
}

TEST_F(RtcpParserTest, NackFillsTheLostSetAndPliEmptiesIt) {
    // 0x0005 has bits 0 and 2 set, which stand for PID + 1 and PID + 3: 101 and 103 beside 100.
    const Bytes nack = cat({head(1, 205, 3), w32(kPeer), w32(kLocal), w16(100), w16(0x0005)});
    ASSERT_EQ(1, parse(nack));
    std::vector<unsigned short> lost;
    parser.getLostSeqs(lost);
    EXPECT_EQ((std::vector<unsigned short>{100, 101, 103}), lost);
    // The call appends to the vector and does not clear it. That is why the size stays 3 here and
    // why the vector is cleared by hand before it is used again.
    parser.getLostSeqs(lost);
    EXPECT_EQ(3u, lost.size());  // emptied by the first call

    // Past 20 numbers nothing is thrown away: 40 entries of 17 numbers each.
    Bytes many = cat({head(1, 205, 42), w32(kPeer), w32(kLocal)});
    for (int i = 0; i < 40; ++i) many = cat({many, w16(uint16_t(1000 + 17 * i)), w16(0xFFFF)});
    ASSERT_EQ(1, parse(many));
    lost.clear();
    parser.getLostSeqs(lost);
    ASSERT_EQ(680u, lost.size());
    for (size_t i = 0; i < lost.size(); ++i) ASSERT_EQ(1000 + i, lost[i]);

    // Wrap inside an entry: PID 65535 with bit 0 asks for 0.
    ASSERT_EQ(1, parse(cat({head(1, 205, 3), w32(kPeer), w32(kLocal), w16(65535), w16(1)})));
    const Bytes pli = cat({head(1, 206, 2), w32(kPeer), w32(kLocal)});
    lost.clear();
    // A PLI asks for a new picture, so numbers still waiting to be resent are dropped. 65535 and 0
    // from the NACK before it must both be gone.
    ASSERT_EQ(1, parse(pli));
    parser.getLostSeqs(lost);
    EXPECT_TRUE(lost.empty());
    ASSERT_EQ(1, parse(cat({head(1, 205, 3), w32(kPeer), w32(kLocal), w16(65535), w16(1)})));
    parser.getLostSeqs(lost);
    // The set is handed out in numeric order, so 0 comes before 65535 although it follows it in
    // the stream.
    EXPECT_EQ((std::vector<unsigned short>{0, 65535}), lost);

    // A hostile compound asking for everything stops at the bound, with a log line.
    corvalent_test::LogCapture logs;
    // 4000 entries of 17 numbers are 68000, more than the 65536 there are, so each sequence number
    // is asked for at least once and the bound has to take effect. The length field is 4002 words.
    Bytes all = cat({head(1, 205, uint16_t(2 + 4000)), w32(kPeer), w32(kLocal)});
    for (int i = 0; i < 4000; ++i) all = cat({all, w16(uint16_t(17 * i)), w16(0xFFFF)});
    ASSERT_EQ(1, parse(all));
    lost.clear();
    parser.getLostSeqs(lost);
    EXPECT_EQ(CRtcpParser::kMaxLostSeqs, lost.size());
    EXPECT_EQ(1u, logs.countContaining("further numbers dropped"));
    // Its 4000 entries log a bounded number of lines.
    EXPECT_EQ(16u, logs.countContaining("RTCP-NACK, lost rtp seq:"));
    // 16 entries are logged one by one and the other 4000 - 16 = 3984 in a single line, so the
    // size of a packet does not decide the size of the log.
    EXPECT_EQ(1u, logs.countContaining("RTCP-NACK, 3984 more entries."));
}

TEST_F(RtcpParserTest, XrRoundTripRecordIsACopy) {
    // Our RRTR went out at NTP middle M; the peer held it 0.5 s; now is M + 2 s.
    const uint32_t now = ntpMiddle32(ntpFromUnixMicros(kUnixMicros));
    const uint32_t lrr = now - 2 * 65536;
    // Two sub-blocks of three words each. The first answers another SSRC and has to be passed
    // over. The second is ours: 2 s since our report minus the 0.5 s (32768 / 65536) the peer held
    // it leaves 1.5 s, or 1500 ms.
    const Bytes xr = cat({head(0, 207, 8), w32(kPeer), {5, 0, 0, 6}, w32(0x999), w32(1), w32(1), w32(kLocal),
                          w32(lrr), w32(32768)});
    ASSERT_EQ(1, parse(xr));
    const Bytes rrtr = cat({head(0, 207, 4), w32(kPeer), {4, 0, 0, 2}, w32(1), w32(2)});
    ASSERT_EQ(1, parse(rrtr));
    std::vector<CRtcpParser::RtcpInfo> t = types();
    // Records pile up over several parses and come out in the order they arrived: the DLRR answer
    // first, then the RRTR.
    ASSERT_EQ(2u, t.size());
    // The copy is taken and the original list is then freed. If data still pointed into the old
    // record, the reads below would touch freed memory.
    std::vector<CRtcpParser::RtcpInfo> kept = t;
    t.clear();
    t.shrink_to_fit();
    ASSERT_EQ(CRtcpParser::RTCP_XR, kept[0].type);
    ASSERT_EQ(4u, kept[0].length);
    uint32_t rtt;
    std::memcpy(&rtt, kept[0].data, 4);
    EXPECT_EQ(1500u, rtt);
    // After the copy, data must point at the value inside this very record, so whoever copies
    // records has to keep the pointer tied to its own object.
    EXPECT_EQ(&kept[0].value, kept[0].data);
    std::memcpy(&rtt, kept[1].data, 4);
    EXPECT_EQ(0u, rtt);  // no DLRR for us
    // A later parse does not change a record already handed out.
    ASSERT_EQ(1, parse(xr));
    std::memcpy(&rtt, kept[0].data, 4);
    EXPECT_EQ(1500u, rtt);
}

TEST_F(RtcpParserTest, BuiltReports) {
    uint8_t buf[1500];
    // On too little room the SR builder returns null and leaves room as it was, while the PLI and
    // XR builders set it to 0. Callers should test the pointer and not rely on room after a
    // failure.
    unsigned room = 31;
    EXPECT_EQ(nullptr, parser.getSRPacket(buf, room));
    EXPECT_EQ(31u, room);
    room = 11;
    EXPECT_EQ(nullptr, parser.getPLIPacket(buf, room));
    EXPECT_EQ(0u, room);
    room = 19;
    EXPECT_EQ(nullptr, parser.getXRSenderPacket(buf, room));
    EXPECT_EQ(0u, room);

    parser.reset();
    CRtcpParser::rr_statistic_t rr;
    rr.ssrc = kPeer;
    rr.lost_interval = 10;
    rr.expected_interval = 10;
    // Ten of ten lost gives fraction 255. The total is above what 24 signed bits hold and goes out
    // as 7F FF FF.
    rr.lost = 0x00FFFFFF;
    rr.extended_max = 65537;
    rr.jitter = 9;
    parser.updateInfo(&rr);
    room = sizeof buf;
    const std::string reason = "End of Stream";
    ASSERT_EQ(buf, parser.getBYEPacket(buf, room, reason.c_str(), uint8_t(reason.size())));
    // 32 bytes of RR with one block and 24 of BYE: header, SSRC and the reason padded to 16. LSR
    // and DLSR are zero because no SR has come from the peer yet.
    ASSERT_EQ(56u, room);
    const Bytes want = cat({head(1, 201, 7), w32(kLocal), w32(kPeer), {255, 0x7F, 0xFF, 0xFF}, w32(65537), w32(9),
                            w32(0), w32(0), head(1, 203, 5), w32(kLocal),
                            {13, 'E', 'n', 'd', ' ', 'o', 'f', ' ', 'S', 't', 'r', 'e', 'a', 'm', 0, 0}});
    EXPECT_EQ(want, Bytes(buf, buf + room));

    // An SR from the peer gives LSR; DLSR is the time since, in 1/65536 s.
    const Bytes sr = cat({head(0, 200, 6), w32(kPeer), w32(0x00ABCDEF), w32(0x12345678), w32(1), w32(2), w32(3)});
    ASSERT_EQ(1, parse(sr));
    // 1.5 s on the fake clock is 1.5 * 65536 = 98304 units, and no real time passes.
    clock.advanceMs(1500);
    room = sizeof buf;
    ASSERT_EQ(buf, parser.getRRPacket(buf, room));
    ReceiverReport r;
    // The RR with its one block is exactly 32 bytes, so the SDES that completes the compound
    // starts there.
    ASSERT_EQ(RtcpStatus::ok, readReceiverReport(buf, 32, r));
    EXPECT_EQ(0xCDEF1234u, r.blocks[0].lsr);
    EXPECT_EQ(98304u, r.blocks[0].dlsr);
    std::vector<SdesChunk> chunks;
    ASSERT_EQ(RtcpStatus::ok, readSdes(buf + 32, room - 32, chunks));
    ASSERT_EQ(1u, chunks.size());
    EXPECT_EQ(kLocal, chunks[0].ssrc);
    ASSERT_FALSE(chunks[0].items.empty());
    EXPECT_EQ(kSdesCname, chunks[0].items[0].type);
    // The text is the machine's host name by default and differs from one machine to the next, so
    // its length is checked and not its content.
    EXPECT_GT(chunks[0].items[0].length, 0);

    // SR from the record's wall-clock time, UTC with its fraction; then SDES items.
    ASSERT_EQ(0, parser.addSDESItem(6, 2, "cv"));
    // An empty or null text is refused and leaves no item behind: further down the chunk has two
    // items, CNAME and the one TOOL added above.
    EXPECT_EQ(-1, parser.addSDESItem(6, 0, "cv"));
    EXPECT_EQ(-1, parser.addSDESItem(6, 2, nullptr));
    CRtcpParser::sr_statistic_t s;
    s.packet_count = 7;
    s.octet_count = 700;
    s.rtp_timestamp = 90000;
    // .25 is exact in binary, so the conversion from a double can be compared bit for bit.
    s.ntp_time = 1700000000.25;
    parser.updateInfo(&s);
    room = sizeof buf;
    ASSERT_EQ(buf, parser.getSRPacket(buf, room));
    SenderReport got;
    ASSERT_EQ(RtcpStatus::ok, readSenderReport(buf, 28, got));
    EXPECT_EQ((uint64_t(kNtpSec) << 32) | 0x40000000u, got.ntp);
    EXPECT_EQ(7u, got.packetCount);
    EXPECT_EQ(700u, got.octetCount);
    ASSERT_EQ(RtcpStatus::ok, readSdes(buf + 28, room - 28, chunks));
    ASSERT_EQ(2u, chunks[0].items.size());
    EXPECT_EQ(6, chunks[0].items[1].type);
    // A record without wall-clock time takes the clock's UTC time; the zone does not move it.
    s.ntp_time = 0;
    parser.updateInfo(&s);
    // 20 is accepted, while 40 and -1 are turned down. The SR below still carries plain UTC, 1.5 s
    // after the start because the clock was moved earlier.
    EXPECT_EQ(0, parser.setTimeZone(20));
    EXPECT_EQ(-1, parser.setTimeZone(40));
    EXPECT_EQ(-1, parser.setTimeZone(-1));
    room = sizeof buf;
    ASSERT_EQ(buf, parser.getSRPacket(buf, room));
    ASSERT_EQ(RtcpStatus::ok, readSenderReport(buf, 28, got));
    EXPECT_EQ(ntpFromUnixMicros(kUnixMicros + 1500000), got.ntp);
    // BYE after an SR record: SR first.
    room = sizeof buf;
    ASSERT_EQ(buf, parser.getBYEPacket(buf, room, nullptr, 0));
    // 28 bytes of SR and 8 of BYE without a reason. The second byte of a packet is its type, so
    // the types stand at offsets 1 and 29.
    EXPECT_EQ(36u, room);
    EXPECT_EQ(200, buf[1]);
    EXPECT_EQ(203, buf[29]);

    // NACK and PLI name the peer's media; XR carries our clock.
    room = 12 + 4 * 2;
    ASSERT_EQ(buf, parser.getNACKPacket({10, 11}, buf, room));
    EXPECT_EQ(cat({head(1, 205, 3), w32(kLocal), w32(kPeer), w16(10), w16(1)}), Bytes(buf, buf + room));
    // Room is asked for as if each number needed its own entry: 12 + 4 * 2 = 20. The finished
    // packet has one entry and 16 bytes, yet 19 is refused.
    room = 12 + 4 * 2 - 1;
    EXPECT_EQ(nullptr, parser.getNACKPacket({10, 11}, buf, room));
    room = 12;
    ASSERT_EQ(buf, parser.getPLIPacket(buf, room));
    EXPECT_EQ(cat({head(1, 206, 2), w32(kLocal), w32(kPeer)}), Bytes(buf, buf + 12));
    room = 20;
    ASSERT_EQ(buf, parser.getXRSenderPacket(buf, room));
    // The XR time follows the fake clock, which stands 1.5 s past its start.
    const uint64_t ntp = ntpFromUnixMicros(kUnixMicros + 1500000);
    EXPECT_EQ(cat({head(0, 207, 4), w32(kLocal), {4, 0, 0, 2}, w32(uint32_t(ntp >> 32)), w32(uint32_t(ntp))}),
              Bytes(buf, buf + 20));
    unsigned peer = 0;
    parser.getPeerSSRC(peer);
    EXPECT_EQ(kPeer, peer);
}

// The receive thread parses NACKs while the NACK sender drains the set and
// the timer builds reports: one mutex over everything (run under TSan too).
TEST(RtcpParserThreads, ParseDrainAndBuild) {
    CRtcpParser parser(kLocal);
    parser.setPeerSSRC(kPeer);
    // The full bit mask makes each NACK ask for 17 numbers, 100 to 116. The final check depends on
    // this.
    const Bytes nack = cat({head(1, 205, 3), w32(kPeer), w32(kLocal), w16(100), w16(0xFFFF)});
    std::thread rx([&] {
        for (int i = 0; i < 2000; ++i) parser.parseData(nack.data(), unsigned(nack.size()), true);
    });
    std::thread timer([&] {
        uint8_t buf[1500];
        for (int i = 0; i < 2000; ++i) {
            unsigned room = sizeof buf;
            parser.reset();
            parser.getRRPacket(buf, room);
        }
    });
    size_t drained = 0;
    // Numbers parsed twice before a drain merge in the set, so how many come out in total varies
    // from run to run. Just the remainder is predictable.
    for (int i = 0; i < 2000; ++i) {
        std::vector<unsigned short> lost;
        parser.getLostSeqs(lost);
        drained += lost.size();
        // The records are taken in the same loop, so this path also runs against the parsing
        // thread.
        std::vector<CRtcpParser::RtcpInfo> t;
        parser.getRtcpType(t);
    }
    rx.join();
    timer.join();
    std::vector<unsigned short> lost;
    // After both joins nothing changes the set any more, so this call takes whatever the last
    // NACKs left.
    parser.getLostSeqs(lost);
    // A NACK must enter the set as a whole and a drain must take the set as a whole, so each drain
    // gives 0 or 17 numbers. Another remainder would mean that a drain saw a half-stored NACK.
    EXPECT_EQ(0u, (drained + lost.size()) % 17);
}

} // namespace
