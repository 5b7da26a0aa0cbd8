// The RTP header reader/writer and the RTCP common header, checked against
// packets laid out by hand from the RFC 3550 diagrams, against the tests' own
// reader on every prefix and on random headers, and against tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Protocol/Rtp/RtpHeader.h"
#include "Util/ByteIO.h"
#include "support/RtpWire.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;
using corvalent_test::readRtpWire;
using corvalent_test::RtpWire;

namespace {

// Joins the parts in the order given. Callers write p = cat({p, ...}), which works because the
// initializer list holds its own copy of p and the joined bytes are complete before p is assigned.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Most significant octet first, as RTP fields are sent: word(0xCAFEF00D) gives CA FE F0 0D.
Bytes word(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// V=2 P=1 X=1 CC=2 | M=1 PT=96 | seq 0x1234 | ts 0xDEADBEEF | SSRC 0x01020304,
// two CSRCs, extension 0xBEDE of one word, payload 1 2 3, three padding octets.
const Bytes kFull{0xB2, 0xE0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,  // fixed
                  0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,                          // CSRCs
                  0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0x00, 0x00,                          // extension
                  0x01, 0x02, 0x03,                                                        // payload
                  0x00, 0x00, 0x03};                                                       // padding

// The packet in a heap block of exactly its size, so that ASan sees any read past it.
struct Exact {
    // Copies the first n bytes of b, so n must not exceed b.size(). For n == 0 the block still
    // gets one byte, while size stays 0 and is what the reader is told.
    explicit Exact(const Bytes& b, size_t n) : size(n), data(new uint8_t[n ? n : 1]) {
        std::copy(b.begin(), b.begin() + long(n), data.get());
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Reads the first n bytes of b from a temporary block that is freed on return. The pointers left
// in h refer to b itself, so b must outlive h and must not be reallocated while they are used.
// Offset 28 in the block becomes b.data() + 28, which lets tests compare against positions in
// their own vector.
RtpHeaderStatus read(const Bytes& b, RtpHeader& h, size_t n) {
    Exact e(b, n);
    const RtpHeaderStatus s = readRtpHeader(e.data.get(), e.size, h);
    // Pointers into the block are turned into offsets before it goes.
    if (h.payload) h.payload = b.data() + (h.payload - e.data.get());
    // A null pointer stays null instead of being turned into some address in b; the tests that
    // expect a null payload after a failed read depend on this.
    if (h.extensionData) h.extensionData = b.data() + (h.extensionData - e.data.get());
    return s;
}
RtpHeaderStatus read(const Bytes& b, RtpHeader& h) { return read(b, h, b.size()); }

// The first two octets carry six fields: 0xB2 is 10 1 1 0010 (version 2, P, X, CC 2) and 0xE0 is 1
// 1100000 (M, PT 96). The offsets follow: 12 fixed + 8 CSRC + 4 extension head = 24 for the
// extension data, plus 4 = 28 for the payload. Of the 34 - 28 = 6 bytes left, 3 are padding, which
// leaves 3 of payload.
TEST(RtpHeaderRead, EveryFieldOfTheRfcLayout) {
    RtpHeader h;
    ASSERT_EQ(read(kFull, h), RtpHeaderStatus::ok);
    EXPECT_EQ(h.version, 2);
    EXPECT_TRUE(h.padding);
    EXPECT_TRUE(h.extension);
    EXPECT_EQ(h.csrcCount, 2);
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payloadType, 96);
    EXPECT_EQ(h.sequence, 0x1234);
    EXPECT_EQ(h.timestamp, 0xDEADBEEFu);
    EXPECT_EQ(h.ssrc, 0x01020304u);
    EXPECT_EQ(h.csrc[0], 0x11111111u);
    EXPECT_EQ(h.csrc[1], 0x22222222u);
    EXPECT_EQ(h.extensionProfile, 0xBEDE);
    EXPECT_EQ(h.extensionLen, 4u);
    EXPECT_EQ(h.extensionData, kFull.data() + 24);
    EXPECT_EQ(h.headerLen, 28u);
    EXPECT_EQ(h.paddingLen, 3u);
    EXPECT_EQ(h.payload, kFull.data() + 28);
    EXPECT_EQ(h.payloadLen, 3u);
    // Takes the raw packet instead of a parsed header, and counts neither headers nor padding. A
    // packet the reader refuses gives -1, as later tests check.
    EXPECT_EQ(rtpPayloadOctets(kFull.data(), kFull.size()), 3);

    // M=0, PT=127, no P/X/CC: the bits do not bleed into each other.
    const Bytes plain{0x80, 0x7F, 0xFF, 0xFF, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
    // h still holds the results for kFull, so these checks also show that a new read clears flags
    // and lengths left from the previous one.
    ASSERT_EQ(read(plain, h), RtpHeaderStatus::ok);
    EXPECT_FALSE(h.marker || h.padding || h.extension);
    EXPECT_EQ(h.payloadType, 127);
    EXPECT_EQ(h.sequence, 0xFFFF);
    EXPECT_EQ(h.timestamp, 1u);
    EXPECT_EQ(h.ssrc, 0xFFFFFFFFu);
    EXPECT_EQ(h.payloadLen, 0u);
    EXPECT_EQ(h.headerLen, 12u);
}

// Each CSRC moves the payload by 4 bytes, from offset 12 at CC 0 to 12 + 60 = 72 at CC 15. The
// CSRC values differ from each other, so one read from the wrong slot is noticed.
TEST(RtpHeaderRead, CsrcCountZeroToFifteen) {
    for (unsigned cc = 0; cc <= 15; ++cc) {
        SCOPED_TRACE("CC " + std::to_string(cc));
        Bytes p{uint8_t(0x80 | cc), 8, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
        for (unsigned i = 0; i < cc; ++i) p = cat({p, word(0xC0000000u + i)});
        p = cat({p, {0xAA, 0xBB}});
        RtpHeader h;
        ASSERT_EQ(read(p, h), RtpHeaderStatus::ok);
        EXPECT_EQ(h.csrcCount, cc);
        for (unsigned i = 0; i < cc; ++i) EXPECT_EQ(h.csrc[i], 0xC0000000u + i);
        EXPECT_EQ(h.headerLen, 12 + 4 * cc);
        EXPECT_EQ(h.payloadLen, 2u);
        EXPECT_EQ(h.payload[0], 0xAA);
        // One CSRC byte short: truncated, not a misread payload.
        Bytes cut(p.begin(), p.begin() + long(12 + 4 * cc) - 1);
        // The cut at CC 1 leaves 15 bytes and at CC 15 leaves 71. At CC 0 it would fall inside the
        // fixed header at 11 bytes, which is not the case meant here.
        if (cc > 0) {
            EXPECT_EQ(read(cut, h), RtpHeaderStatus::truncated);
        }
    }
}

TEST(RtpHeaderRead, ExtensionOfZeroToManyWords) {
    // 255 and 256 lie on either side of the length field's low octet: 256 is stored as 01 00, so a
    // reader that used just one of the two octets would get it wrong.
    for (unsigned words : {0u, 1u, 2u, 3u, 7u, 255u, 256u}) {
        SCOPED_TRACE(std::to_string(words) + " words");
        Bytes p{0x91, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};  // X, one CSRC
        p = cat({p, word(0xCAFEF00D), {0xAB, 0xAC, uint8_t(words >> 8), uint8_t(words)}});
        for (unsigned i = 0; i < 4 * words; ++i) p.push_back(uint8_t(i));
        p = cat({p, {0x55}});
        RtpHeader h;
        ASSERT_EQ(read(p, h), RtpHeaderStatus::ok);
        EXPECT_EQ(h.extensionProfile, 0xABAC);
        EXPECT_EQ(rtpExtensionProfile(p.data(), p.size()), 0xABAC);
        EXPECT_EQ(h.extensionLen, 4u * words);
        // 12 fixed + 4 for the one CSRC + 4 for the extension head = 20. The head's length field
        // is therefore at p[18] and p[19], which are overwritten below.
        EXPECT_EQ(h.extensionData, p.data() + 20);
        EXPECT_EQ(h.headerLen, 20 + 4u * words);
        ASSERT_EQ(h.payloadLen, 1u);
        EXPECT_EQ(h.payload[0], 0x55);
        // Length one word past what is there.
        p[18] = uint8_t((words + 1) >> 8);
        // The larger length asks for 4 more bytes where the single payload byte is all that
        // follows, so the extension runs past the end. From 255 words the field becomes 01 00,
        // hence both octets are rewritten.
        p[19] = uint8_t(words + 1);
        EXPECT_EQ(read(p, h), RtpHeaderStatus::badExtension);
        // h held a valid payload pointer from the successful read above, so a failed read has to
        // reset it and not just leave it alone.
        EXPECT_EQ(h.payload, nullptr);
    }
    // The largest length field on a short packet.
    Bytes p = cat({{0x90, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, {0xBE, 0xDE, 0xFF, 0xFF}, word(0)});
    RtpHeader h;
    // 0xFFFF words claim 262140 bytes of extension data, and 4 are present. The claimed length
    // must be compared with what remains before anything is read through it.
    EXPECT_EQ(read(p, h), RtpHeaderStatus::badExtension);
    EXPECT_EQ(rtpPayloadOctets(p.data(), p.size()), -1);
}

TEST(RtpHeaderRead, PaddingOneTo255) {
    // The last octet of the packet holds the padding count and counts itself, so the range is 1 to
    // 255. Each packet has five payload bytes, then pad - 1 zeros, then the count.
    for (unsigned pad = 1; pad <= 255; ++pad) {
        SCOPED_TRACE("padding " + std::to_string(pad));
        Bytes p{0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 8, 7, 6, 5};
        for (unsigned i = 1; i < pad; ++i) p.push_back(0);
        p.push_back(uint8_t(pad));
        RtpHeader h;
        ASSERT_EQ(read(p, h), RtpHeaderStatus::ok);
        EXPECT_EQ(h.paddingLen, pad);
        EXPECT_EQ(h.payloadLen, 5u);
        // The same count with fewer bytes after the headers than it claims.
        Bytes shortPad(p.begin(), p.begin() + 12);
        for (unsigned i = 1; i < pad; ++i) shortPad.push_back(0);
        // shortPad is now the fixed header and exactly pad bytes, the longest padding that still
        // fits. The payload is empty but the packet is valid.
        shortPad.push_back(uint8_t(pad));
        EXPECT_EQ(read(shortPad, h), RtpHeaderStatus::ok) << "padding may take every byte after the headers";
        EXPECT_EQ(h.payloadLen, 0u);
        // Drops one byte after the header, so the count left at the end is one more than the bytes
        // available: with pad 7, six bytes remain and the last says 7. With pad 1 the count octet
        // itself is gone, a case the table below covers.
        shortPad.erase(shortPad.begin() + 12);
        if (pad > 1) {
            EXPECT_EQ(read(shortPad, h), RtpHeaderStatus::badPadding) << "padding longer than the packet";
        }
    }
    // Packets whose P bit has no usable count behind it. In the third, the final 4 belongs to the
    // extension data and must not be taken for a count. In the fourth, two bytes follow an empty
    // extension and the count of 6 would also swallow the 4-byte extension head.
    struct Case {
        const char* name;
        Bytes packet;
    } bad[] = {
        {"count 0", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 2, 0}},
        {"P set, nothing after the fixed header", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
        {"P set, nothing after the extension", {0xB0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 0, 0, 0, 4}},
        {"count reaches into the extension", {0xB0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 0, 1, 6}},
    };
    for (const Case& c : bad) {
        RtpHeader h;
        EXPECT_EQ(read(c.packet, h), RtpHeaderStatus::badPadding) << c.name;
        EXPECT_EQ(h.payloadLen, 0u) << c.name;
    }
}

TEST(RtpHeaderRead, VersionOtherThanTwo) {
    for (uint8_t v : {0, 1, 3}) {
        Bytes p = kFull;
        // Just the two version bits change; P, X, CC and the rest of kFull stay valid, so the
        // version is the sole reason for refusal. Version 3, for example, gives 0xF2.
        p[0] = uint8_t((p[0] & 0x3F) | (v << 6));
        RtpHeader h;
        EXPECT_EQ(read(p, h), RtpHeaderStatus::badVersion) << "version " << int(v);
        // The version is stored even when it is the cause of the refusal, so a caller can report
        // what was found.
        EXPECT_EQ(h.version, v);
        EXPECT_EQ(rtpPayloadOctets(p.data(), p.size()), -1);
    }
}

// Every prefix of the full packet, each in a block of exactly its size: the
// headers' status by where the cut falls, and agreement with the tests' own
// reader on what is left.
TEST(RtpHeaderRead, TruncatedAtEveryByte) {
    for (size_t n = 0; n <= kFull.size(); ++n) {
        SCOPED_TRACE("first " + std::to_string(n) + " bytes");
        RtpHeader h;
        const RtpHeaderStatus s = read(kFull, h, n);
        const RtpWire w = readRtpWire(kFull.data(), n);
        // 12 fixed + 8 CSRC + 4 extension head = 24. Until the head is complete the extension
        // length is unknown, so the result is truncated; from there to 28 the length is known and
        // not met, which is a different status.
        if (n < 24) {
            EXPECT_EQ(s, RtpHeaderStatus::truncated);  // fixed, CSRCs, extension head
        } else if (n < 28) {
            EXPECT_EQ(s, RtpHeaderStatus::badExtension);  // extension data
        }
        // From 28 bytes on the status depends on the bytes themselves, because P is set and the
        // last byte of the prefix is taken as the padding count. At 29 bytes that byte is 1 and
        // the packet is valid with an empty payload; at 32 it is 0 and the packet is refused.
        // Hence the comparison with the second reader instead of a fixed expectation.
        EXPECT_EQ(s == RtpHeaderStatus::ok, w.ok) << w.error;
        if (s == RtpHeaderStatus::ok) {
            EXPECT_EQ(h.payloadLen, w.payload.size());
            EXPECT_EQ(h.paddingLen, w.padLen);
        }
    }
}

// Random headers: the library and the tests' own reader agree on validity and
// on every field.
TEST(RtpHeaderRead, AgreesWithIndependentReaderOnRandomHeaders) {
    // The seed is fixed and std::mt19937 yields the same numbers on every platform, so the case
    // number in a failure message is enough to reproduce it.
    std::mt19937 rng(12345);
    for (int k = 0; k < 4000; ++k) {
        // Sizes run from 0 to 89, which includes packets too short for the fixed header and ones
        // long enough for all 15 CSRCs (72 bytes).
        Bytes p(rng() % 90);
        for (uint8_t& b : p) b = uint8_t(rng());
        // Every fourth case keeps its random version, so refusals for the version are compared
        // too.
        if (!p.empty() && k % 4 != 0) p[0] = uint8_t((p[0] & 0x3F) | 0x80);  // mostly version 2
        // Byte 14 is the high octet of the extension length when CC is 0; clearing it limits the
        // length to 255 words. With CSRCs present the same byte is part of the first one, and the
        // change does no more than alter its value.
        if (p.size() > 15 && k % 2) p[14] = 0;                             // short extensions often
        RtpHeader h;
        const RtpHeaderStatus s = read(p, h);
        const RtpWire w = readRtpWire(p);
        ASSERT_EQ(s == RtpHeaderStatus::ok, w.ok) << "case " << k << ": " << w.error;
        EXPECT_EQ(rtpPayloadOctets(p.data(), p.size()), w.ok ? long(w.payload.size()) : -1L);
        // -1 stands both for a refused packet and for a valid one without an extension. It cannot
        // be confused with a profile, which ranges from 0 to 0xFFFF.
        EXPECT_EQ(rtpExtensionProfile(p.data(), p.size()), w.ok && w.x ? int(w.profile) : -1);
        // For a refused packet the agreement to refuse is all that is compared; the field checks
        // below apply to valid packets.
        if (!w.ok) continue;
        EXPECT_EQ(h.marker, w.marker);
        EXPECT_EQ(h.payloadType, w.pt);
        EXPECT_EQ(h.sequence, w.seq);
        EXPECT_EQ(h.timestamp, w.ts);
        EXPECT_EQ(h.ssrc, w.ssrc);
        ASSERT_EQ(h.csrcCount, w.csrc.size());
        for (size_t i = 0; i < w.csrc.size(); ++i) EXPECT_EQ(h.csrc[i], w.csrc[i]);
        EXPECT_EQ(h.extension, w.x);
        EXPECT_EQ(h.extensionLen, w.extData.size());
        if (w.x) {
            EXPECT_EQ(h.extensionProfile, w.profile);
        }
        EXPECT_EQ(size_t(h.payload - p.data()), w.payloadOffset);
        EXPECT_EQ(Bytes(h.payload, h.payload + h.payloadLen), w.payload);
    }
}

// The packets through text2pcap (UDP to port) and tshark decoding that port
// as proto: nothing malformed, no expert error; the fields asked for, one
// line a packet. Tools are ended after 60 seconds.
std::string dissect(const std::string& name, const std::vector<Bytes>& packets, const std::string& proto, int port,
                    const std::string& fieldArgs) {
    const std::string dir = corvalent_test::testWorkDir(name);
    const std::string hex = dir + "/dump.txt", pcap = dir + "/dump.pcap";
    // The checks in this function are EXPECT and not ASSERT because gtest's ASSERT macros return
    // without a value and so need a void function. After a failure here the remaining steps still
    // run.
    EXPECT_TRUE(corvalent_test::writeText2pcapDump(hex, packets));
    int rc = 0;
    // The paths are in single quotes for the shell, and stderr is merged into the log so that a
    // failure shows the tool's own message. With -k 5 a tool that ignores the first signal is
    // killed five seconds later.
    const std::string log = corvalent_test::run("timeout -k 5 60 text2pcap -q -u 40000," + std::to_string(port) +
                                                    " '" + hex + "' '" + pcap + "' 2>&1",
                                                &rc);
    EXPECT_EQ(rc, 0) << log;
    // The -d option binds the port to proto, so the decoding does not depend on tshark recognising
    // the traffic by itself; -n turns name resolution off.
    const std::string base =
        "timeout -k 5 60 tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(port) + "," + proto;
    // The verbose pass exists for the text search below: tshark can meet a malformed packet and
    // still exit with 0, so the exit code is not sufficient.
    const std::string full = corvalent_test::run(base + " -V 2>&1", &rc);
    EXPECT_EQ(rc, 0) << full.substr(0, 2000);
    EXPECT_EQ(full.find("Malformed"), std::string::npos) << full.substr(0, 4000);
    EXPECT_EQ(full.find("Expert Info (Error"), std::string::npos) << full.substr(0, 4000);
    // Here stderr is dropped, since a warning mixed into the output would look like a packet's
    // line to the callers.
    return corvalent_test::run(base + " -T fields " + fieldArgs + " 2>/dev/null");
}

// ---- writer ----

TEST(RtpHeaderWrite, WritesTheRfcLayout) {
    uint8_t buf[64];
    // A fill value that differs from the expected header bytes shows later whether the writer went
    // beyond byte 28.
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    const uint32_t csrc[2] = {0x11111111, 0x22222222};
    RtpFixedFields f;
    f.marker = true;
    f.payloadType = 96;
    f.sequence = 0x1234;
    f.timestamp = 0xDEADBEEF;
    f.ssrc = 0x01020304;
    f.csrc = csrc;
    f.csrcCount = 2;
    RtpHeaderWriter w(buf, sizeof buf);
    // The calls have to come in this order: fixed header, beginExtension, data, endExtension. A
    // failure in one step lasts through the later ones, so failed() needs checking just once at
    // the end.
    w.fixed(f);
    w.beginExtension(0xBEDE);
    const uint8_t ext[4] = {0x10, 0xAA, 0x00, 0x00};
    w.extensionBytes(ext, 4);
    w.endExtension();
    ASSERT_FALSE(w.failed());
    ASSERT_EQ(w.size(), 28u);
    // 12 + 2 * 4 + 4 for the extension head + 4 of data = 28, the same as the writer's own size.
    EXPECT_EQ(rtpHeaderSize(2, 4, true), 28u);
    // kFull without its P bit, payload and padding.
    Bytes want(kFull.begin(), kFull.begin() + 28);
    // 0xB2 less the padding bit 0x20 is 0x92: version 2, X, CC 2.
    want[0] = 0x92;
    EXPECT_EQ(Bytes(buf, buf + 28), want);
    EXPECT_EQ(buf[28], 0xEE) << "nothing past the headers";

    // Payload and padding added: the packet is kFull.
    const uint8_t payload[3] = {1, 2, 3};
    // cursor() is the first byte after the headers. The payload goes there directly without the
    // writer being told, so the caller keeps track of the total length.
    std::copy(payload, payload + 3, w.cursor());
    // 31 is the 28 header bytes plus 3 of payload; the result is the new total of 34. The call
    // also sets P in the header already written, turning 0x92 back into 0xB2.
    EXPECT_EQ(appendRtpPadding(buf, 31, sizeof buf, 3), 34u);
    EXPECT_EQ(Bytes(buf, buf + 34), kFull);

    // The payload type takes 7 bits only; no extension leaves X clear.
    RtpHeaderWriter plain(buf, 12);
    RtpFixedFields g;
    // 0xFF has its top bit where the marker lies in the second octet. Expecting 0x7F shows that
    // the excess bit is dropped and does not set M.
    g.payloadType = 0xFF;
    g.sequence = 0xFFFF;
    plain.fixed(g);
    ASSERT_FALSE(plain.failed());
    EXPECT_EQ(Bytes(buf, buf + 12), (Bytes{0x80, 0x7F, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RtpHeaderWrite, OwnsTheExtensionBitAndLength) {
    // Extension data may come through extensionBytes, be written at cursor() by the caller, or
    // both. The length field is derived from the sum: 16 given and 8 in place make 24 bytes, 6
    // words. A sum that is not a multiple of 4, such as 4 + 3, fails.
    struct Case {
        const char* name;
        size_t given;    // through extensionBytes
        size_t inPlace;  // written at cursor() by the caller
        bool ok;
    } cases[] = {
        {"no data: X set, length 0", 0, 0, true},  {"one word given", 4, 0, true},
        {"three words in place", 0, 12, true},      {"given and in place", 16, 8, true},
        {"not whole words", 6, 0, false},           {"in place, not whole words", 4, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buf[64] = {};
        const Bytes data(c.given, 0x5A);
        RtpHeaderWriter w(buf, sizeof buf);
        w.fixed(RtpFixedFields());
        w.beginExtension(0xABAD);
        w.extensionBytes(data.data(), data.size());
        std::fill(w.cursor(), w.cursor() + c.inPlace, 0xA5);
        // Bytes stored at cursor() are unknown to the writer until this call counts them; without
        // it the length field would leave them out.
        w.extensionWritten(c.inPlace);
        w.endExtension();
        EXPECT_EQ(w.failed(), !c.ok);
        if (!c.ok) {
            EXPECT_EQ(buf[0] & 0x10, 0) << "no X bit on a failed extension";
            continue;
        }
        const RtpWire r = readRtpWire(buf, w.size());
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.x);
        EXPECT_EQ(r.profile, 0xABADu);
        EXPECT_EQ(r.extWords, (c.given + c.inPlace) / 4);
        EXPECT_EQ(r.payload.size(), 0u);
    }
}

// Each misuse gets its own writer because a failed one stays failed. The buffer of 128 bytes is
// larger than any of these headers needs, even 12 + 16 * 4 = 76, so lack of room cannot be what
// fails them.
TEST(RtpHeaderWrite, MisuseFailsTheWriter) {
    uint8_t buf[128] = {};
    const uint32_t csrc[16] = {};
    RtpFixedFields many;
    many.csrc = csrc;
    many.csrcCount = 16;
    RtpHeaderWriter a(buf, sizeof buf);
    a.fixed(many);
    EXPECT_TRUE(a.failed()) << "CC has four bits";
    RtpFixedFields noList;
    noList.csrcCount = 2;
    RtpHeaderWriter b(buf, sizeof buf);
    b.fixed(noList);
    EXPECT_TRUE(b.failed()) << "a CSRC count without its list";
    RtpHeaderWriter c(buf, sizeof buf);
    c.beginExtension(1);
    EXPECT_TRUE(c.failed()) << "extension before the fixed header";
    RtpHeaderWriter d(buf, sizeof buf);
    d.fixed(RtpFixedFields());
    d.endExtension();
    EXPECT_TRUE(d.failed()) << "end without begin";
    // The stated capacity is ample, so the null buffer alone must cause the failure, before
    // anything is stored through it.
    RtpHeaderWriter e(nullptr, 100);
    e.fixed(RtpFixedFields());
    EXPECT_TRUE(e.failed());
}

// Every capacity short of the headers: the writer fails and writes nothing
// past the capacity.
TEST(RtpHeaderWrite, EveryShortCapacityFails) {
    const uint32_t csrc[3] = {1, 2, 3};
    const uint8_t ext[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 12 fixed + 3 * 4 CSRC + 4 extension head + 8 data = 36, the one capacity in the loop that
    // succeeds.
    const size_t need = rtpHeaderSize(3, 8, true);
    for (size_t cap = 0; cap <= need; ++cap) {
        SCOPED_TRACE("capacity " + std::to_string(cap));
        // The block is really need + 4 bytes while the writer is told cap. A write beyond cap thus
        // lands in memory the test owns and shows up as a changed 0xEE. Bytes below cap are not
        // checked, as a failing writer may have stored part of the header.
        Bytes buf(need + 4, 0xEE);
        RtpFixedFields f;
        f.csrc = csrc;
        f.csrcCount = 3;
        RtpHeaderWriter w(buf.data(), cap);
        w.fixed(f);
        w.beginExtension(0xBEDE);
        w.extensionBytes(ext, sizeof ext);
        w.endExtension();
        EXPECT_EQ(w.failed(), cap < need);
        for (size_t i = cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
        if (cap == need) {
            EXPECT_TRUE(readRtpWire(buf.data(), cap).ok);
        }
    }
}

TEST(RtpHeaderWrite, PaddingOneTo255ReadsBack) {
    for (unsigned pad = 1; pad <= 255; ++pad) {
        Bytes buf(12 + 5 + 255, 0xEE);
        RtpHeaderWriter w(buf.data(), buf.size());
        w.fixed(RtpFixedFields());
        std::fill(w.cursor(), w.cursor() + 5, 0x42);
        // 17 is the 12-byte header plus 5 payload bytes. Both readers then have to recover the
        // same payload from the padded packet.
        const size_t len = appendRtpPadding(buf.data(), 17, buf.size(), pad);
        ASSERT_EQ(len, 17u + pad);
        const RtpWire r = readRtpWire(buf.data(), len);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.padLen, pad);
        EXPECT_EQ(r.payload, Bytes(5, 0x42));
        RtpHeader h;
        EXPECT_EQ(readRtpHeader(buf.data(), len, h), RtpHeaderStatus::ok);
        EXPECT_EQ(h.payloadLen, 5u);
        // A result of 0 means refusal and is never a valid length, since a padded packet has at
        // least 13 bytes. Here the capacity is 17 + pad - 1, one less than the result needs.
        EXPECT_EQ(appendRtpPadding(buf.data(), 17, 17 + pad - 1, pad), 0u) << "one byte short of room";
    }
    Bytes buf(20, 0);
    EXPECT_EQ(appendRtpPadding(buf.data(), 12, 20, 0), 0u) << "a count of 0 cannot be written";
    // buf is all zeros, so its version bits are 0 and not 2.
    EXPECT_EQ(appendRtpPadding(buf.data(), 12, 20, 1), 0u) << "no RTP header there";
    EXPECT_EQ(appendRtpPadding(buf.data(), 4, 20, 1), 0u);
}

// Our headers as tshark dissects them: CSRC lists, extension lengths and
// padding counts as written, and nothing malformed.
TEST(RtpHeaderWrite, DissectedByTshark) {
    if (!corvalent_test::haveTshark()) GTEST_SKIP() << "tshark/text2pcap missing";
    struct Pkt {
        unsigned cc;
        // The marker value is needed because 0 is a real case: an extension that is present, with
        // its head but no data.
        size_t extWords;  // ~0: no extension
        unsigned pad;
    } pkts[] = {{0, ~size_t(0), 0}, {1, 0, 0}, {15, 2, 0}, {3, ~size_t(0), 7}, {2, 5, 255}, {0, 1, 1}};
    std::vector<Bytes> packets;
    uint16_t seq = 100;
    for (const Pkt& k : pkts) {
        Bytes buf(1024, 0);
        std::vector<uint32_t> csrc;
        for (unsigned i = 0; i < k.cc; ++i) csrc.push_back(0x1000 + i);
        RtpFixedFields fx;
        fx.payloadType = 96;
        fx.sequence = seq++;
        fx.timestamp = 9000;
        fx.ssrc = 0x55667788;
        fx.csrc = csrc.data();
        fx.csrcCount = k.cc;
        RtpHeaderWriter w(buf.data(), buf.size());
        w.fixed(fx);
        if (k.extWords != ~size_t(0)) {
            w.beginExtension(0xABAC);
            const Bytes data(4 * k.extWords, 0x33);
            w.extensionBytes(data.data(), data.size());
            w.endExtension();
        }
        ASSERT_FALSE(w.failed());
        // The payload is never written; these are the zeros buf was created with. The largest
        // packet, two CSRCs with 255 of padding, takes 12 + 8 + 24 + 20 + 255 = 319 of the 1024
        // bytes.
        size_t len = w.size() + 20;  // 20 payload bytes of 0
        if (k.pad) len = appendRtpPadding(buf.data(), len, buf.size(), k.pad);
        ASSERT_NE(len, 0u);
        buf.resize(len);
        packets.push_back(buf);
    }
    std::istringstream in(dissect("rtp_header", packets, "rtp", 5004,
                                  "-E separator=, -e rtp.version -e rtp.cc -e rtp.ext -e rtp.ext.len -e rtp.padding"
                                  " -e rtp.padding.count"));
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
        // Must stop the test, not merely record a failure: an unexpected extra line would
        // otherwise index past the end of pkts.
        ASSERT_LT(i, sizeof pkts / sizeof pkts[0]) << line;
        const Pkt& k = pkts[i++];
        const bool x = k.extWords != ~size_t(0);
        // tshark leaves a column empty when the packet has no such field. Three CSRCs, no
        // extension and 7 of padding give "2,3,0,,1,7"; one CSRC with an empty extension gives
        // "2,1,1,0,0,".
        const std::string want = "2," + std::to_string(k.cc) + "," + (x ? "1" : "0") + "," +
                                 (x ? std::to_string(k.extWords) : "") + "," + (k.pad ? "1" : "0") + "," +
                                 (k.pad ? std::to_string(k.pad) : "");
        EXPECT_EQ(line, want) << "packet " << i - 1;
    }
    // The loop accepts too few lines, or none at all, so the count is checked afterwards.
    EXPECT_EQ(i, sizeof pkts / sizeof pkts[0]);
}

// ---- RTCP common header ----

TEST(RtcpCommonHeader, ReadsTheRfcLayout) {
    // SR with one report block: V=2 P=0 RC=1, PT=200, length 12 (52 bytes).
    Bytes sr = cat({{0x81, 200, 0x00, 0x0C}, Bytes(48, 0)});
    RtcpCommonHeader h;
    ASSERT_EQ(readRtcpCommonHeader(sr.data(), sr.size(), h), RtpHeaderStatus::ok);
    EXPECT_EQ(h.version, 2);
    EXPECT_FALSE(h.padding);
    EXPECT_EQ(h.count, 1);
    EXPECT_EQ(h.packetType, 200);
    // The length field counts 32-bit words less one: 12 stands for 13 words, which is the
    // packetLen of 52 bytes.
    EXPECT_EQ(h.lengthWords, 12);
    EXPECT_EQ(h.packetLen, 52u);
    // RC=31 on a BYE, padded by 4 octets.
    Bytes bye = cat({{0xBF, 203, 0x00, 0x01}, {0, 0, 0, 4}});
    // 0xBF is 10 1 11111: version 2, P and a count of 31. Length 1 makes 8 bytes, and the final 4
    // covers the whole body, which is still allowed.
    ASSERT_EQ(readRtcpCommonHeader(bye.data(), bye.size(), h), RtpHeaderStatus::ok);
    EXPECT_TRUE(h.padding);
    EXPECT_EQ(h.count, 31);

    // Each packet has one defect. The second claims 52 bytes and has 48; the third claims 65536
    // words in 8 bytes; the version 1 packet is complete at one word. The last has a count of 5
    // for a body of 4 bytes, so the padding would reach into the header.
    struct Case {
        const char* name;
        Bytes packet;
        RtpHeaderStatus want;
    } cases[] = {
        {"three bytes", {0x81, 200, 0}, RtpHeaderStatus::truncated},
        {"length one word past the end", cat({{0x81, 200, 0x00, 0x0C}, Bytes(44, 0)}), RtpHeaderStatus::truncated},
        {"largest length on a short packet", {0x80, 201, 0xFF, 0xFF, 0, 0, 0, 0}, RtpHeaderStatus::truncated},
        {"version 1", {0x41, 200, 0, 0}, RtpHeaderStatus::badVersion},
        {"padding count 0", {0xA0, 201, 0, 1, 1, 2, 3, 0}, RtpHeaderStatus::badPadding},
        {"padding over the body", {0xA0, 201, 0, 1, 1, 2, 3, 5}, RtpHeaderStatus::badPadding},
    };
    for (const Case& c : cases) {
        Exact e(c.packet, c.packet.size());
        EXPECT_EQ(readRtcpCommonHeader(e.data.get(), e.size, h), c.want) << c.name;
    }
}

TEST(RtcpCommonHeader, Writes) {
    uint8_t b[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The 4 is the room for the header alone, while 52 is the length in bytes of the whole packet,
    // which need not be in the buffer. 52 / 4 - 1 = 12 is what gets stored.
    ASSERT_TRUE(writeRtcpCommonHeader(b, 4, false, 1, 200, 52));
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x81, 200, 0x00, 0x0C}));
    ASSERT_TRUE(writeRtcpCommonHeader(b, 4, true, 31, 203, 4));
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xBF, 203, 0, 0}));
    // 65536 words is the largest packet that fits, stored as 0xFFFF. One word more, tried below,
    // would need 0x10000.
    ASSERT_TRUE(writeRtcpCommonHeader(b, 4, false, 0, 201, 4 * 0x10000));
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x80, 201, 0xFF, 0xFF}));
    // Holds the last successful header, so one comparison after the five refusals is enough to
    // detect a write by any of them.
    const uint8_t before[4] = {b[0], b[1], b[2], b[3]};
    EXPECT_FALSE(writeRtcpCommonHeader(b, 4, false, 32, 200, 8)) << "count has five bits";
    EXPECT_FALSE(writeRtcpCommonHeader(b, 4, false, 0, 200, 6)) << "not whole words";
    // The field stores words less one, so a packet of no words has no encoding.
    EXPECT_FALSE(writeRtcpCommonHeader(b, 4, false, 0, 200, 0));
    EXPECT_FALSE(writeRtcpCommonHeader(b, 4, false, 0, 200, 4 * 0x10001)) << "length field has 16 bits";
    EXPECT_FALSE(writeRtcpCommonHeader(b, 3, false, 0, 200, 8)) << "no room";
    EXPECT_EQ(Bytes(b, b + 4), Bytes(before, before + 4)) << "a refusal writes nothing";
}

// A compound packet (RR, SDES, BYE) of our common headers as tshark dissects it.
TEST(RtcpCommonHeader, DissectedByTshark) {
    if (!corvalent_test::haveTshark()) GTEST_SKIP() << "tshark/text2pcap missing";
    // With the 4-byte common header the packets are 32, 16 and 8 bytes long, giving length fields
    // of 7, 3 and 1, which are the numbers expected from tshark at the end.
    struct Part {
        uint8_t pt;
        unsigned count;
        size_t bodyLen;  // after the common header
    } parts[] = {{201, 1, 28}, {202, 1, 12}, {203, 1, 4}};
    Bytes compound;
    for (const Part& k : parts) {
        Bytes pkt(4 + k.bodyLen, 0);
        ASSERT_TRUE(writeRtcpCommonHeader(pkt.data(), pkt.size(), false, k.count, k.pt, pkt.size()));
        storeBe32(pkt.data() + 4, 0x11223344);  // the sender's SSRC
        // The SDES body needs a well-formed item or tshark would call it malformed: type, text
        // length 2 and the two characters. The four zeros left after it end the item list and fill
        // up the last word.
        if (k.pt == 202) {
            pkt[8] = 1;   // CNAME
            pkt[9] = 2;
            pkt[10] = 'a';
            pkt[11] = 'b';
        }
        RtcpCommonHeader h;
        ASSERT_EQ(readRtcpCommonHeader(pkt.data(), pkt.size(), h), RtpHeaderStatus::ok);
        EXPECT_EQ(h.packetLen, pkt.size());
        compound.insert(compound.end(), pkt.begin(), pkt.end());
    }
    // The three headers travel in one UDP packet, so tshark prints one line and the aggregator
    // joins the repeated values of each field with a plus sign.
    const std::string fields = dissect("rtcp_header", {compound}, "rtcp", 5005,
                                       "-E separator=, -E aggregator=+ -e rtcp.version -e rtcp.pt -e rtcp.length");
    EXPECT_EQ(fields, "2+2+2,201+202+203,7+3+1\n");
}

} // namespace
