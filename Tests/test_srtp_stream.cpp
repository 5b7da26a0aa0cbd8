// The SRTP stream's own rules: packet sizes, the fields it rewrites, the ROC
// on both sides of a wrap, the replay windows, key records, re-keying, and a
// table of refusals, each of which must leave the stream as it was. The peer
// for byte-level checks is libsrtp2 (test_srtp_interop); here a second stream
// of ours receives.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Corvalent/Security/SrtpStream.h"
#include "Ostrel/Component.h"
#include "Protocol/Srtp/SrtpCipher.h"
#include "Protocol/Srtp/SrtpIndex.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using Bytes = std::vector<unsigned char>;

namespace {

// The same four bytes are written out by hand in rtp() and rtcp(), so a keyed stream that puts its
// configured SSRC into the header leaves these packets comparable byte for byte with the
// plaintext. Change all three together.
constexpr uint32_t kSsrc = 0x01020304;

// Streams are released through their own destroy(), never by delete on the interface pointer.
struct StreamDeleter {
    void operator()(ISrtpStream* s) const { s->destroy(); }
};
using StreamPtr = std::unique_ptr<ISrtpStream, StreamDeleter>;

// 30 bytes are the 16-byte AES-128 master key followed by the 14-byte master salt. Two different
// seeds give keys that differ in every byte; seed 1 starts 01 0e 1b 28.
Bytes masterKey(unsigned char seed) {
    Bytes k(30);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(seed + i * 13);
    return k;
}

// The key and kv lengths are copied unchecked, so callers must stay within the record's arrays.
// payloadType is left at its default, which keeps each packet's own type. A test that needs a bad
// length overwrites the field afterwards.
SrtpKeyConfig keyConfig(int suite, const Bytes& key, uint32_t roc = 0, const Bytes& kv = {}) {
    SrtpKeyConfig cfg;
    cfg.encryptConfig.encType = suite;
    std::memcpy(cfg.encryptConfig.key, key.data(), key.size());
    cfg.encryptConfig.keyLen = static_cast<uint32_t>(key.size());
    cfg.ssrc = kSsrc;
    cfg.roc = roc;
    if (!kv.empty()) std::memcpy(cfg.kv, kv.data(), kv.size());
    cfg.kvLen = static_cast<int>(kv.size());
    return cfg;
}

// A refused record is only an EXPECT failure here, because ASSERT cannot be used in a function
// that returns a value. The stream is handed back either way.
StreamPtr keyed(const SrtpKeyConfig& cfg) {
    StreamPtr s(CSrtpStream::create());
    EXPECT_EQ(s->setSrtpKeyConfig(cfg), 0);
    return s;
}

// 0x80 is RTP version 2 with no padding, extension or CSRCs; byte1 holds the marker bit and the
// payload type. The payload counts up from the low byte of the sequence number, so packets with
// neighbouring numbers differ in content too: 500 (0x01F4) has the payload F4 F5 F6 and so on.
Bytes rtp(uint16_t seq, size_t payload = 40, unsigned char byte1 = 96) {
    Bytes p = {0x80, byte1, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq), 0, 0, 0x10, 0,
               0x01, 0x02, 0x03, 0x04};
    for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<unsigned char>(seq + i));
    return p;
}

// A sender report, type 200. The length field counts 32-bit words minus one, so a body of 20 gives
// (20 + 8) / 4 - 1 = 6. Keep body a multiple of 4 or the field no longer matches the packet.
Bytes rtcp(size_t body = 20) {
    Bytes p = {0x80, 200, 0, static_cast<unsigned char>((body + 8) / 4 - 1), 0x01, 0x02, 0x03, 0x04};
    for (size_t i = 0; i < body; ++i) p.push_back(static_cast<unsigned char>(0x40 + i));
    return p;
}

// room is the spare space behind the packet for whatever the stream appends. len goes in as the
// capacity and comes back as the bytes written; on a refusal out is emptied, so no test can read
// stale bytes.
int protect(ISrtpStream& s, const Bytes& in, Bytes& out, unsigned int room = 100) {
    out.assign(in.size() + room, 0);
    unsigned int len = static_cast<unsigned int>(out.size());
    const int rc = s.srtp_encrypt(in.data(), static_cast<unsigned int>(in.size()), out.data(), len);
    out.resize(rc == 0 ? len : 0);
    return rc;
}

// The output gets exactly the input's size: the plain packet is shorter, but the stream asks for
// that much room (see OutputCapacity). A refusal leaves out empty.
int unprotect(ISrtpStream& s, const Bytes& in, Bytes& out) {
    out.assign(in.size(), 0);
    unsigned int len = static_cast<unsigned int>(out.size());
    const int rc = s.srtp_decrypt(in.data(), static_cast<unsigned int>(in.size()), out.data(), len);
    out.resize(rc == 0 ? len : 0);
    return rc;
}

// Protect with tx, unprotect with rx; the plain bytes rx gives back.
Bytes through(ISrtpStream& tx, ISrtpStream& rx, const Bytes& in, int* rc = nullptr) {
    // Only the protecting side must succeed. A refusal by rx is reported through rc and by an
    // empty result, which lets callers test for it.
    Bytes wire, back;
    EXPECT_EQ(protect(tx, in, wire), 0);
    const int r = unprotect(rx, wire, back);
    if (rc) *rc = r;
    return back;
}

// A pair of streams keyed alike, one per side.
class SrtpPair : public ::testing::Test {
protected:
    // Calling this again replaces both streams, so ROC, replay windows and SRTCP index start over.
    // Tests that loop over suites rely on that.
    void key(int suite, uint32_t roc = 0, const Bytes& kv = {}) {
        tx = keyed(keyConfig(suite, masterKey(1), roc, kv));
        rx = keyed(keyConfig(suite, masterKey(1), roc, kv));
    }
    // Each call moves tx forward (its ROC and its SRTCP index), so packets must be built in the
    // order they are meant to have on the line, even when they are delivered in another.
    Bytes send(const Bytes& p) {
        Bytes wire;
        EXPECT_EQ(protect(*tx, p, wire), 0);
        return wire;
    }
    int recv(const Bytes& wire, Bytes* plain = nullptr) {
        Bytes out;
        const int rc = unprotect(*rx, wire, out);
        if (plain) *plain = out;
        return rc;
    }
    // The record read back carries the running ROC, not the one that was configured. The wrap
    // tests below depend on this.
    uint32_t roc(ISrtpStream& s) {
        SrtpKeyConfig c;
        s.getSrtpKeyConfig(c);
        return c.roc;
    }
    // Tests may replace one side alone to give the two different settings.
    StreamPtr tx, rx;
    corvalent_test::LogCapture logs;
};

// The growth is the tag plus the kv bytes, and for RTCP a 4-byte index word as well. Suite 2
// shortens only the RTP tag to 4 bytes; the RTCP tag stays at 10. With 3 kv bytes suite 1 adds 10
// + 3 = 13 to RTP and 4 + 3 + 10 = 17 to RTCP.
TEST_F(SrtpPair, ProtectedSizesPerSuite) {
    const struct {
        int suite;
        Bytes kv;
        size_t rtpGrowth, rtcpGrowth;
    } rows[] = {{1, {}, 10, 14}, {2, {}, 4, 14}, {1, {9, 8, 7}, 13, 17}, {2, Bytes(32, 5), 36, 46}};
    for (const auto& row : rows) {
        key(row.suite, 0, row.kv);
        // Empty, one byte, just under and exactly one AES block, and a 1200-byte packet. The size
        // is added to the sequence number, so no two packets of a row share one and the replay
        // check stays out of the way.
        for (size_t payload : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(1188)}) {
            const Bytes p = rtp(static_cast<uint16_t>(100 + payload), payload);
            const Bytes wire = send(p);
            EXPECT_EQ(wire.size(), p.size() + row.rtpGrowth) << row.suite << " payload " << payload;
            EXPECT_TRUE(std::equal(row.kv.begin(), row.kv.end(), wire.begin() + p.size())) << "MKI after the payload";
            Bytes back;
            EXPECT_EQ(recv(wire, &back), 0);
            EXPECT_EQ(back, p);
        }
        const Bytes c = rtcp();
        const Bytes wire = send(c);
        EXPECT_EQ(wire.size(), c.size() + row.rtcpGrowth);
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), Bytes(c.begin(), c.begin() + 8)) << "first 8 bytes in clear";
        // The index word follows the encrypted body directly, ahead of the kv bytes and the tag.
        // Its top bit says that the body is encrypted.
        EXPECT_EQ(wire[c.size()] & 0x80, 0x80) << "E flag";
        Bytes back;
        EXPECT_EQ(recv(wire, &back), 0);
        EXPECT_EQ(back, c);
    }
}

// Only the sender is given a payload type. The low seven bits are replaced and the marker bit is
// kept: 0x88 (marker, type 8) becomes 0x80 | 96 = 0xE0, and 0x08 becomes 0x60.
TEST_F(SrtpPair, RewritesSsrcAndPayloadType) {
    SrtpKeyConfig cfg = keyConfig(1, masterKey(1));
    cfg.payloadType = 96;
    tx = keyed(cfg);
    rx = keyed(keyConfig(1, masterKey(1)));
    const struct {
        unsigned char in, out;
    } rows[] = {{0x88, 0xE0}, {0x08, 0x60}};
    uint16_t seq = 1;
    for (const auto& row : rows) {
        const Bytes wire = send(rtp(seq++, 20, row.in));
        EXPECT_EQ(wire[1], row.out);
        EXPECT_EQ(Bytes(wire.begin() + 8, wire.begin() + 12), (Bytes{0x01, 0x02, 0x03, 0x04}));
        Bytes back;
        ASSERT_EQ(recv(wire, &back), 0);
        // The receiver does not restore the type. The rewrite happens before protection and is
        // covered by the tag, so the new value is what comes out.
        EXPECT_EQ(back[1], row.out);
    }
    // -1 keeps the packet's own type.
    tx = keyed(keyConfig(1, masterKey(1)));
    EXPECT_EQ(send(rtp(seq++, 20, 0x88))[1], 0x88);
}

TEST_F(SrtpPair, SendRocFollowsTheSequence) {
    key(1, 5);
    // 65535 uses ROC 5; the next packet, however far the sequence jumped, 6.
    for (uint16_t seq : {65533, 65535, 0, 1}) ASSERT_EQ(recv(send(rtp(seq))), 0) << seq;
    EXPECT_EQ(roc(*tx), 6u);
    EXPECT_EQ(roc(*rx), 6u);
    // Each step is less than half the sequence space, so the receiver can tell forward from
    // backward. 65000 to 4 is 540 steps forward across the wrap, which raises the ROC without
    // 65535 ever being sent.
    for (uint16_t seq : {20000, 45000, 65000, 4}) ASSERT_EQ(recv(send(rtp(seq))), 0) << seq;
    EXPECT_EQ(roc(*tx), 7u) << "wrap seen from 65000 to 4, no 65535 sent";
    EXPECT_EQ(roc(*rx), 7u);
    // The ROC is in the tag: a receiver one roll behind cannot read it.
    StreamPtr behind = keyed(keyConfig(1, masterKey(1), 6));
    Bytes out;
    EXPECT_EQ(unprotect(*behind, send(rtp(5)), out), -1);
}

// 65530 is built in order under ROC 3 but delivered after 2 and 3 have moved the receiver to ROC
// 4. By then it is 65536 + 3 - 65530 = 9 packets behind, well inside the window.
TEST_F(SrtpPair, LatePacketFromBeforeTheWrap) {
    key(2, 3);
    std::vector<Bytes> wire;
    for (uint16_t seq : {65529, 65530, 65531, 2, 3}) wire.push_back(send(rtp(seq)));
    for (size_t i : {0, 2, 3, 4}) ASSERT_EQ(recv(wire[i]), 0) << i;
    EXPECT_EQ(roc(*rx), 4u);
    Bytes back;
    ASSERT_EQ(recv(wire[1], &back), 0) << "65530 authenticates with ROC - 1";
    EXPECT_EQ(back, rtp(65530));
    EXPECT_EQ(recv(wire[1]), -1) << "once";
    // A late packet is read with the older ROC but must not pull the receiver's ROC back, or the
    // packets that follow would fail authentication.
    EXPECT_EQ(roc(*rx), 4u);
    ASSERT_EQ(recv(send(rtp(4))), 0) << "the next in-order packet still uses the current ROC";
}

// Element i of wire has sequence number 1000 + i. Once element 199 is in, the 128-packet window
// covers elements 72 to 199.
TEST_F(SrtpPair, ReplayWindow) {
    key(1);
    std::vector<Bytes> wire;
    for (uint16_t seq = 1000; seq < 1200; ++seq) wire.push_back(send(rtp(seq)));
    ASSERT_EQ(recv(wire[0]), 0);
    EXPECT_EQ(recv(wire[0]), -1);
    EXPECT_EQ(logs.countContaining("check replay failed, seq: 1000"), 1u);
    ASSERT_EQ(recv(wire[199]), 0);
    // 199 - 71 = 128 behind: too old even though never seen; 72 is 127 behind.
    EXPECT_EQ(recv(wire[71]), -1);
    EXPECT_EQ(recv(wire[72]), 0);
    EXPECT_EQ(recv(wire[72]), -1);
    // Filling the rest newest first takes each remaining place in the window once, without ever
    // moving its front.
    for (size_t i = 198; i > 72; --i) ASSERT_EQ(recv(wire[i]), 0) << i;
    // With every place taken, each packet in the window is refused the second time, the newest
    // included.
    for (size_t i = 72; i < 200; ++i) EXPECT_EQ(recv(wire[i]), -1) << i;
}

// The 128-bit window against a plain set of accepted indexes, over jumps
// ahead of every size around the word and window edges and random late ones.
TEST(SrtpReplayWindowModel, AgreesWithTheAcceptedSet) {
    SrtpReplayWindow w;
    // The lowest bit stands for the highest index itself. Setting it makes the window agree with
    // the model, where index 1000 has already been accepted.
    w.low = 1;
    int64_t highest = 1000;
    std::set<int64_t> seen{highest};
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    const int64_t jumps[] = {1, 2, 63, 64, 65, 66, 127, 128, 129, 200, 3, 1, 1, 31, 97};
    for (int round = 0; round < 400; ++round) {
        int64_t index;
        // Every third round moves ahead by the next entry of the table; a jump of 128 or more
        // leaves nothing of the old window. The other rounds go back by 0 to 139, so some land
        // beyond the window's end.
        if (round % 3 == 0) {
            index = highest + jumps[(round / 3) % (sizeof(jumps) / sizeof(jumps[0]))];
        } else {
            index = highest - static_cast<int64_t>(rng() % 140);
        }
        const int64_t delta = index - highest;
        // Anything ahead is fresh. Anything else must be less than 128 behind and not yet taken:
        // an unseen index 127 behind passes, one 128 behind does not.
        const bool expect = delta > 0 || (-delta < kReplayWindowSize && !seen.count(index));
        ASSERT_EQ(check_replay(w, delta), expect) << "round " << round << " delta " << delta;
        // update() is called only for an index the check has let through, the same order a
        // receiver needs. A refused index changes neither the window nor the model.
        if (!expect) continue;
        update(w, delta);
        seen.insert(index);
        if (delta > 0) highest = index;
        // After each accepted index the whole window is compared, plus four places past its end,
        // so a bit lost or misplaced by the shift shows up in the round that caused it.
        for (int64_t back = 0; back < kReplayWindowSize + 4; ++back) {
            const bool fresh = back < kReplayWindowSize && !seen.count(highest - back);
            ASSERT_EQ(check_replay(w, -back), fresh) << "round " << round << " back " << back;
        }
    }
}

// All 200 reports have the same plaintext. Only the index that the sender advances for each one
// tells them apart, so this checks the window on SRTCP indexes, which is separate from the RTP
// sequence.
TEST_F(SrtpPair, SrtcpReplayWindow) {
    key(2);
    std::vector<Bytes> wire;
    for (int i = 0; i < 200; ++i) wire.push_back(send(rtcp()));
    ASSERT_EQ(recv(wire[5]), 0);
    EXPECT_EQ(recv(wire[5]), -1);
    ASSERT_EQ(recv(wire[199]), 0);
    EXPECT_EQ(recv(wire[71]), -1) << "128 behind";
    EXPECT_EQ(recv(wire[72]), 0);
    EXPECT_EQ(recv(wire[72]), -1);
    EXPECT_EQ(recv(wire[4]), -1);
}

TEST_F(SrtpPair, StrayFirstPacketLeavesNoState) {
    key(1, 9);
    Bytes stray = send(rtp(40000));
    stray.back() ^= 0xFF;
    StreamPtr fresh = keyed(keyConfig(1, masterKey(1), 9));
    Bytes out;
    // Had the forged 40000 been remembered, packet 7 would look like 25543 steps forward across a
    // wrap. The receiver would then try ROC 10 and refuse the real stream. State may therefore
    // change only after authentication.
    EXPECT_EQ(unprotect(*fresh, stray, out), -1);
    // The real stream starts far away at 7 and is taken with the configured ROC.
    StreamPtr sender = keyed(keyConfig(1, masterKey(1), 9));
    for (uint16_t seq = 7; seq < 20; ++seq) {
        Bytes wire;
        ASSERT_EQ(protect(*sender, rtp(seq), wire), 0);
        ASSERT_EQ(unprotect(*fresh, wire, out), 0) << seq;
    }
    EXPECT_EQ(roc(*fresh), 9u);
}

TEST_F(SrtpPair, SrtcpWithTheEFlagClear) {
    // Built by hand from the derived SRTCP authentication key (label 4).
    key(1);
    Bytes master = masterKey(1);
    Bytes buf(master);
    // The counter-mode cipher takes 32 bytes: the 16-byte key, the 14-byte salt and two zero bytes
    // where the block counter runs.
    buf.resize(32, 0);
    CAesIcm kdf;
    ASSERT_EQ(kdf.Init(buf.data(), 32), 0);
    unsigned char iv[16] = {};
    // The label sits at byte 7 of the salt-sized block; the six bytes after it are the key
    // derivation index, zero here.
    iv[7] = 4;
    kdf.setIv(iv);
    Bytes authKey(20, 0);
    // Encrypting zeros yields the bare keystream, and its first 20 bytes are the HMAC-SHA1 key.
    ASSERT_EQ(kdf.encrypt(authKey.data(), 20), 0);
    const Bytes plain = rtcp(12);
    Bytes wire = plain;
    const unsigned char word[] = {0x00, 0x00, 0x00, 0x2A};  // E clear, index 42
    wire.insert(wire.end(), word, word + 4);
    CHmac mac;
    ASSERT_EQ(mac.Init(authKey.data(), 20), 0);
    // The tag covers the packet and the index word, so the word has to be appended before the MAC
    // is computed.
    mac.Update(wire.data(), wire.size());
    unsigned char tag[10];
    ASSERT_EQ(mac.Compute(tag, 10), 0);
    wire.insert(wire.end(), tag, tag + 10);
    Bytes back;
    // With the flag clear the receiver still checks the tag and the replay window but must not
    // decrypt the body.
    ASSERT_EQ(recv(wire, &back), 0);
    EXPECT_EQ(back, plain) << "only index word and tag removed";
    EXPECT_EQ(recv(wire), -1) << "index 42 is in the window now";
}

// There is nothing to encrypt, yet the packet still gets its 2 kv bytes and 4-byte tag. The length
// check must accept a packet made of header and trailer only.
TEST_F(SrtpPair, TwelveByteRtpPacket) {
    key(2, 0, {1, 2});
    const Bytes p = rtp(77, 0);
    const Bytes wire = send(p);
    ASSERT_EQ(wire.size(), 12u + 2 + 4);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), p);
    Bytes back;
    ASSERT_EQ(recv(wire, &back), 0);
    EXPECT_EQ(back, p);
}

// Input and output are the same buffer. len starts at 12 + 100 + 10 = 122 as the capacity and ends
// at 112, the plain length.
TEST_F(SrtpPair, UnprotectsInPlace) {
    key(1);
    Bytes wire = send(rtp(3, 100));
    unsigned int len = static_cast<unsigned int>(wire.size());
    ASSERT_EQ(rx->srtp_decrypt(wire.data(), len, wire.data(), len), 0);
    wire.resize(len);
    EXPECT_EQ(wire, rtp(3, 100));
}

// Each refusal returns -1 with its log line and leaves the receiver (a copy
// of the primed one per row, so the log throttle starts afresh) able to take
// the real packets afterwards.
TEST_F(SrtpPair, RefusalTable) {
    key(1, 0, {0xAB, 0xCD});
    const Bytes good = send(rtp(500, 64));
    ASSERT_EQ(recv(good), 0);
    const Bytes next = send(rtp(501, 64));
    const Bytes nextRtcp = send(rtcp());
    // Returns a changed copy, so the packets stay intact for the later rows. An offset past the
    // end changes nothing.
    auto with = [](Bytes b, size_t at, unsigned char x) {
        if (at < b.size()) b[at] ^= x;
        return b;
    };
    // The trailer of next is 2 kv bytes and a 10-byte tag, so the byte at size - 11 is the last kv
    // byte. In the SRTCP packet size - 13 is the last byte of the index word. Turning 0x80 into
    // 0x8F claims 15 CSRCs, a header of 72 bytes in a packet of 30. The 20-byte RTP packet is
    // below the 12 + 12 needed for header and trailer.
    const struct {
        const char* what;
        Bytes wire;
        const char* log;
    } rows[] = {
        {"forged tag", with(next, next.size() - 1, 0x01), "rtp: 501 authentication failed"},
        {"forged payload", with(next, 30, 0x80), "authentication failed"},
        {"forged header", with(next, 5, 0x01), "authentication failed"},
        {"other MKI", with(next, next.size() - 11, 0x01), "key-validity"},
        {"replay", good, "check replay failed"},
        {"short RTP", Bytes(next.begin(), next.begin() + 20), "len is too small"},
        {"header only", Bytes(next.begin(), next.begin() + 12), "len is too small"},
        {"7 bytes", Bytes(next.begin(), next.begin() + 7), "args invalid"},
        {"CSRCs past the end", with(Bytes(next.begin(), next.begin() + 30), 0, 0x0F), "len is too small"},
        {"forged SRTCP tag", with(nextRtcp, nextRtcp.size() - 1, 0x01), "srtcp authentication failed"},
        {"forged SRTCP index", with(nextRtcp, nextRtcp.size() - 13, 0x01), "srtcp authentication failed"},
        {"short SRTCP", Bytes(nextRtcp.begin(), nextRtcp.begin() + 8), "len is small"},
        {"SRTCP without room for a header", Bytes(nextRtcp.begin(), nextRtcp.begin() + 19), "len is too small"},
    };
    // Copying needs the concrete class. The cast holds because keyed() builds its streams with
    // CSrtpStream::create().
    const auto* primed = static_cast<const CSrtpStream*>(rx.get());
    for (const auto& row : rows) {
        CSrtpStream copy(*primed);
        logs.clear();
        Bytes back;
        EXPECT_EQ(unprotect(copy, row.wire, back), -1) << row.what;
        EXPECT_EQ(logs.countContaining(row.log), 1u) << row.what;
        // The real packet has the same sequence number as most of the forged ones. It would be
        // refused as a replay had the failed attempt already marked 501 in the window.
        EXPECT_EQ(unprotect(copy, next, back), 0) << row.what;
        EXPECT_EQ(back, rtp(501, 64));
        EXPECT_EQ(unprotect(copy, nextRtcp, back), 0) << row.what;
        EXPECT_EQ(back, rtcp());
    }
}

TEST_F(SrtpPair, FailureLogsAreThrottledAndCarryNoSecrets) {
    key(1);
    Bytes wire = send(rtp(9, 50));
    wire.back() ^= 1;
    // A packet that fails authentication never enters the replay window, so all 1000 attempts take
    // the same failure path and meet the same log throttle.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(recv(wire), -1);
    const size_t lines = logs.countContaining("authentication failed");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u);
    // Neither master key, tag nor MAC bytes appear in any line.
    auto hexOf = [](const unsigned char* p, size_t n) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof(b), "%02x", p[i]);
            s += b;
        }
        return s;
    };
    // The search covers lower-case hex of the first four key bytes and the last four tag bytes. A
    // log line in another notation would not be found by it.
    const Bytes key = masterKey(1);
    for (const auto& e : logs.entries()) {
        EXPECT_EQ(e.text.find("tag["), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("mac["), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find(hexOf(key.data(), 4)), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find(hexOf(wire.data() + wire.size() - 4, 4)), std::string::npos) << e.text;
    }
}

TEST(SrtpKeying, RefusedConfigsChangeNothing) {
    corvalent_test::LogCapture logs;
    StreamPtr s(CSrtpStream::create());
    Bytes out;
    // Without a key both directions refuse; a packet is never passed through in clear.
    EXPECT_EQ(protect(*s, rtp(1), out), -1) << "never keyed";
    EXPECT_EQ(unprotect(*s, rtp(1), out), -1);

    const Bytes key = masterKey(3);
    ASSERT_EQ(s->setSrtpKeyConfig(keyConfig(1, key)), 0);
    Bytes before;
    ASSERT_EQ(protect(*s, rtp(1), before), 0);

    // Only suites 1 and 2 are accepted, and only with a key of exactly 30 bytes. The key material
    // in each row is usable, so the type or the length alone causes the refusal.
    const struct {
        int encType;
        uint32_t keyLen;
        const char* log;
    } rows[] = {{0, 30, "set_crypto fail enctype:0"},        {1, 0, "set_crypto fail enctype:1, keylen:0"},
                {3, 30, "unknown enctype:3"},                {1, 29, "keylen:29"},
                {2, 31, "keylen:31"},                        {1, 16, "keylen:16"},
                {2, 128, "keylen:128"}};
    for (const auto& row : rows) {
        SrtpEncryptConfig cfg;
        cfg.encType = row.encType;
        std::memcpy(cfg.key, masterKey(9).data(), 30);
        cfg.keyLen = row.keyLen;
        logs.clear();
        EXPECT_EQ(s->set_crypto(cfg), -1) << row.log;
        EXPECT_EQ(logs.countContaining(row.log), 1u) << row.log;
        SrtpKeyConfig rec = keyConfig(row.encType, masterKey(9));
        rec.encryptConfig.keyLen = row.keyLen;
        // The same bad values are also sent through the full record, which must refuse them just
        // as set_crypto() does.
        EXPECT_EQ(s->setSrtpKeyConfig(rec), -1);
    }
    // Still keyed with the first key: a receiver with it reads what comes out.
    StreamPtr rx = keyed(keyConfig(1, key));
    Bytes wire, back;
    ASSERT_EQ(protect(*s, rtp(2), wire), 0);
    // Had any refused row put part of the other key in place, the tag would not match here.
    EXPECT_EQ(unprotect(*rx, wire, back), 0);
}

// Lengths of 0 to 32 are valid. A length outside that range makes the call return -1, yet the
// SSRC, ROC and payload type of the record are in force afterwards; only the kv bytes and their
// length keep their earlier values.
TEST(SrtpKeying, KeyValidityLengthOutOfRange) {
    corvalent_test::LogCapture logs;
    StreamPtr s = keyed(keyConfig(1, masterKey(1), 0, {7, 7, 7}));
    for (int bad : {33, -1}) {
        SrtpKeyConfig rec = keyConfig(1, masterKey(1), 42);
        rec.ssrc = 0x0A0B0C0D;
        rec.payloadType = 100;
        rec.kvLen = bad;
        logs.clear();
        EXPECT_EQ(s->setSrtpKeyConfig(rec), -1);
        EXPECT_EQ(logs.countContaining("invalid kvlen: " + std::to_string(bad)), 1u);
        SrtpKeyConfig now;
        ASSERT_EQ(s->getSrtpKeyConfig(now), 0);
        EXPECT_EQ(now.ssrc, 0x0A0B0C0Du);
        EXPECT_EQ(now.roc, 42u);
        EXPECT_EQ(now.payloadType, 100);
        EXPECT_EQ(now.kvLen, 3);
        EXPECT_EQ(Bytes(now.kv, now.kv + 3), (Bytes{7, 7, 7}));
    }
}

TEST(SrtpKeying, RekeyingUsesOnlyTheNewKeys) {
    StreamPtr tx = keyed(keyConfig(1, masterKey(1)));
    StreamPtr oldRx = keyed(keyConfig(1, masterKey(1)));
    StreamPtr newRx = keyed(keyConfig(1, masterKey(2)));
    int rc = 0;
    EXPECT_EQ(through(*tx, *oldRx, rtp(1), &rc), rtp(1));
    SrtpEncryptConfig second;
    second.encType = 1;
    std::memcpy(second.key, masterKey(2).data(), 30);
    second.keyLen = 30;
    ASSERT_EQ(tx->set_crypto(second), 0);
    for (uint16_t seq = 2; seq < 5; ++seq) {
        EXPECT_EQ(through(*tx, *newRx, rtp(seq), &rc), rtp(seq));
        EXPECT_EQ(rc, 0);
        // through() protects the packet a second time. The sender does not refuse a repeated
        // sequence number, so the old receiver gets its own copy under the new key and fails on
        // the tag.
        through(*tx, *oldRx, rtp(seq), &rc);
        EXPECT_EQ(rc, -1);
    }
    SrtpKeyConfig now;
    ASSERT_EQ(tx->getSrtpKeyConfig(now), 0);
    EXPECT_EQ(Bytes(now.encryptConfig.key, now.encryptConfig.key + 30), masterKey(2));
}

TEST(SrtpKeying, OutputCapacity) {
    corvalent_test::LogCapture logs;
    StreamPtr s = keyed(keyConfig(1, masterKey(1), 0, {1, 2, 3}));
    Bytes out;
    const Bytes p = rtp(1, 20);
    // The trailer is 3 kv bytes and a 10-byte tag. 12 spare bytes are refused before any work is
    // done, 13 are just enough.
    EXPECT_EQ(protect(*s, p, out, 13 - 1), -1);
    EXPECT_EQ(logs.countContaining("args invalid"), 1u);
    EXPECT_EQ(protect(*s, p, out, 13), 0);
    // RTCP: room for the RTP trailer is not room for index word and tag.
    const Bytes c = rtcp();
    logs.clear();
    // 13 spare bytes pass the first size check, which counts no index word, and are refused later
    // in the RTCP path. That is why a different log line is expected; 4 + 3 + 10 = 17 bytes
    // suffice.
    EXPECT_EQ(protect(*s, c, out, 13), -1);
    EXPECT_EQ(logs.countContaining("srtp encrypt fail! rtcp:1"), 1u);
    EXPECT_EQ(protect(*s, c, out, 17), 0);
    // Unprotect needs inLen of room.
    Bytes small(out.size() - 1);
    unsigned int len = static_cast<unsigned int>(small.size());
    // The plain report is only 28 bytes, but 44 bytes of room are still refused for the 45-byte
    // input.
    EXPECT_EQ(s->srtp_decrypt(out.data(), static_cast<unsigned int>(out.size()), small.data(), len), -1);
}

// The packet index is the ROC and the sequence number together, 48 bits. Rolling over to zero
// would repeat keystream under the same key, so the sender must stop until it is keyed again.
TEST(SrtpKeying, IndexSpaceEnd) {
    StreamPtr s = keyed(keyConfig(1, masterKey(1), 0xFFFFFFFFu));
    Bytes out;
    EXPECT_EQ(protect(*s, rtp(65535), out), 0);
    EXPECT_EQ(protect(*s, rtp(0), out), -1) << "the ROC cannot roll past its last value";
}

TEST(SrtpKeying, CopyCarriesStateNotContexts) {
    StreamPtr tx = keyed(keyConfig(2, masterKey(4), 0, {5}));
    StreamPtr rx = keyed(keyConfig(2, masterKey(4), 0, {5}));
    Bytes wire, back;
    ASSERT_EQ(protect(*tx, rtp(65535), wire), 0);
    ASSERT_EQ(unprotect(*rx, wire, back), 0);
    auto* txImpl = static_cast<CSrtpStream*>(tx.get());
    auto* rxImpl = static_cast<CSrtpStream*>(rx.get());
    // These copies come from new, not from create(), so a plain unique_ptr deletes them.
    std::unique_ptr<CSrtpStream> txCopy(new CSrtpStream(*txImpl));
    std::unique_ptr<CSrtpStream> rxCopy(new CSrtpStream(*rxImpl));
    // Both copies carry the ROC roll to come and the window; each works on its own.
    Bytes a, b;
    ASSERT_EQ(protect(*txCopy, rtp(0), a), 0);
    ASSERT_EQ(protect(*tx, rtp(0), b), 0);
    // Equal output shows that both senders hold the same keys and have both moved on to ROC 1 for
    // sequence number 0.
    EXPECT_EQ(a, b);
    EXPECT_EQ(unprotect(*rxCopy, a, back), 0);
    EXPECT_EQ(unprotect(*rxCopy, wire, back), -1) << "the copied window knows 65535";
    // The copy has already taken this very packet. The original still accepts it, so the two
    // windows are not shared.
    EXPECT_EQ(unprotect(*rx, b, back), 0);
    *rxCopy = *rxImpl;
    EXPECT_EQ(unprotect(*rxCopy, b, back), -1) << "assignment took the window with 0 in it";
}

TEST(SrtpComponent, FoundThroughTheRegistry) {
    corvalent_test::LogCapture logs;
    // The second call must be harmless: it logs again, and the factory can still be found
    // afterwards.
    initCorvalentSrtpComponent();
    initCorvalentSrtpComponent();
    EXPECT_EQ(2u, logs.countContaining("[CorvalentComponent] initCorvalentSrtpComponent"));
    // The registry hands out a general factory pointer, so the cast yields null both for an
    // unknown name and for a factory of another kind.
    auto* factory =
        dynamic_cast<ISrtpStream::IFactory*>(Component::CComponentHelper::getComponentFactory("ISrtpStream"));
    ASSERT_NE(nullptr, factory);
    EXPECT_STREQ("Local", factory->serverKind());
    StreamPtr s(factory->create());
    ASSERT_TRUE(s);
    EXPECT_EQ("SrtpStream", s->getVersion().name());
    EXPECT_EQ(1, s->getVersion().major());
    EXPECT_EQ("$Rev: 0 $", s->getVersion().revisionText());
}

} // namespace
