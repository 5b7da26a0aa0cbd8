// Our SRTP and SRTCP against Debian's libsrtp2 as the independent peer, both
// ways: every packet one side protected is unprotected by the other to the
// same bytes, across a sequence-number wrap, with packets reordered, replayed
// and forged on the way; both suites, MKI on and off, start ROC 0 and 7.
#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Corvalent/Security/SrtpStream.h"
#include "support/LibSrtpPeer.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr uint32_t kSsrc = 0x5EC0DE01;

struct Case {
    int suite;  // 1 _80, 2 _32
    bool mki;
    uint32_t roc;
    std::string name() const {
        return "suite" + std::to_string(suite) + (mki ? "_mki" : "") + "_roc" + std::to_string(roc);
    }
};

Bytes masterKey() {
    Bytes k(30);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0xA5 ^ (i * 29));
    return k;
}
const Bytes kMki = {0xC0, 0x01, 0xD0, 0x0D};

// libsrtp2 session for one SSRC, one direction.
corvalent_test::LibSrtpPolicy peerPolicy(const Case& c, const Bytes& key, bool rtcpOnly) {
    corvalent_test::LibSrtpPolicy p;
    // rtcpOnly: libsrtp2 2.5 finds the MKI of an SRTCP packet by the SRTP tag
    // length, so with the _32 suite it cannot read even its own SRTCP with an
    // MKI; a session that only unprotects SRTCP takes the _80 RTP policy,
    // which changes nothing of SRTCP's keys or tags.
    p.rtpTag80 = c.suite == 1 || rtcpOnly;
    p.ssrc = kSsrc;
    p.key = key;
    if (c.mki) p.mki = kMki;
    p.window = 128;
    p.roc = c.roc;
    return p;
}

class Peer : public corvalent_test::LibSrtpPeer {
public:
    Peer(const Case& c, const Bytes& key, bool rtcpOnly = false) : LibSrtpPeer(peerPolicy(c, key, rtcpOnly)) {}
};

struct StreamDeleter {
    void operator()(ISrtpStream* s) const { s->destroy(); }
};
using StreamPtr = std::unique_ptr<ISrtpStream, StreamDeleter>;

StreamPtr ourStream(const Case& c, const Bytes& key) {
    StreamPtr s(CSrtpStream::create());
    SrtpKeyConfig cfg;
    cfg.encryptConfig.encType = c.suite;
    std::memcpy(cfg.encryptConfig.key, key.data(), key.size());
    cfg.encryptConfig.keyLen = static_cast<uint32_t>(key.size());
    cfg.ssrc = kSsrc;
    cfg.roc = c.roc;
    if (c.mki) {
        std::memcpy(cfg.kv, kMki.data(), kMki.size());
        cfg.kvLen = static_cast<int>(kMki.size());
    }
    EXPECT_EQ(s->setSrtpKeyConfig(cfg), 0);
    return s;
}

bool ourProtect(ISrtpStream& s, Bytes& packet) {
    Bytes out(packet.size() + 64);
    unsigned int outLen = static_cast<unsigned int>(out.size());
    if (s.srtp_encrypt(packet.data(), static_cast<unsigned int>(packet.size()), out.data(), outLen) != 0) return false;
    out.resize(outLen);
    packet.swap(out);
    return true;
}

bool ourUnprotect(ISrtpStream& s, Bytes& packet) {
    Bytes out(packet.size());
    unsigned int outLen = static_cast<unsigned int>(out.size());
    if (s.srtp_decrypt(packet.data(), static_cast<unsigned int>(packet.size()), out.data(), outLen) != 0) return false;
    out.resize(outLen);
    packet.swap(out);
    return true;
}

// RTP packets of varied shape: payload sizes 0..299, some with CSRCs and a
// header extension.
Bytes rtpPacket(uint16_t seq, uint32_t n) {
    Bytes p;
    const bool ext = n % 7 == 3;
    const int csrc = n % 11 == 5 ? 2 : 0;
    p.push_back(static_cast<unsigned char>(0x80 | (ext ? 0x10 : 0) | csrc));
    p.push_back(static_cast<unsigned char>((n % 13 == 0 ? 0x80 : 0) | 96));
    p.push_back(static_cast<unsigned char>(seq >> 8));
    p.push_back(static_cast<unsigned char>(seq));
    const uint32_t ts = n * 3000;
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<unsigned char>(ts >> s));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<unsigned char>(kSsrc >> s));
    for (int i = 0; i < csrc * 4; ++i) p.push_back(static_cast<unsigned char>(0x10 + i));
    if (ext) {
        const unsigned char head[] = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAB, 0x00, 0x00};
        p.insert(p.end(), head, head + sizeof(head));
    }
    const uint32_t payload = (n * 37) % 300;
    for (uint32_t i = 0; i < payload; ++i) p.push_back(static_cast<unsigned char>(n + i * 7));
    return p;
}

// A compound RTCP packet: SR (with a report block on odd n) and an SDES CNAME.
Bytes rtcpPacket(uint32_t n) {
    Bytes p;
    auto put32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<unsigned char>(v >> s));
    };
    const bool block = n % 2 == 1;
    p.push_back(block ? 0x81 : 0x80);
    p.push_back(200);
    p.push_back(0);
    p.push_back(block ? 12 : 6);
    put32(kSsrc);
    put32(0xE5000000u + n);
    put32(n * 0x1000);
    put32(n * 90000);
    put32(n * 10);
    put32(n * 12000);
    if (block) {
        put32(0x12345678);
        put32(n);
        put32(65536 + n);
        put32(3);
        put32(0);
        put32(0);
    }
    const char cname[] = "peer@loopback";
    const size_t cnameLen = sizeof(cname) - 1;
    const size_t sdesLen = 4 + 2 + cnameLen + 1;       // SSRC, type+len, text, end
    const size_t words = (sdesLen + 3) / 4;
    p.push_back(0x81);
    p.push_back(202);
    p.push_back(0);
    p.push_back(static_cast<unsigned char>(words));
    put32(kSsrc);
    p.push_back(1);
    p.push_back(static_cast<unsigned char>(cnameLen));
    p.insert(p.end(), cname, cname + cnameLen);
    for (size_t i = 4 + 2 + cnameLen; i < words * 4; ++i) p.push_back(0);
    return p;
}

// Delivery order: neighbours swapped (so the wrap is crossed backwards too)
// and every 1000th packet held back by 100.
std::vector<size_t> deliveryOrder(size_t count) {
    std::vector<size_t> order;
    for (size_t i = 0; i + 1 < count; i += 2) {
        order.push_back(i + 1);
        order.push_back(i);
    }
    if (count % 2) order.push_back(count - 1);
    for (size_t i = 500; i + 100 < order.size(); i += 1000) {
        const size_t held = order[i];
        order.erase(order.begin() + static_cast<long>(i));
        order.insert(order.begin() + static_cast<long>(i + 100), held);
    }
    return order;
}

struct Sender {
    virtual ~Sender() = default;
    virtual bool protect(Bytes& p, bool rtcp) = 0;
};
struct Receiver {
    virtual ~Receiver() = default;
    virtual bool unprotect(Bytes& p, bool rtcp) = 0;
};
struct OurSender : Sender {
    explicit OurSender(StreamPtr s) : stream(std::move(s)) {}
    bool protect(Bytes& p, bool) override { return ourProtect(*stream, p); }
    StreamPtr stream;
};
struct OurReceiver : Receiver {
    explicit OurReceiver(StreamPtr s) : stream(std::move(s)) {}
    bool unprotect(Bytes& p, bool) override { return ourUnprotect(*stream, p); }
    StreamPtr stream;
};
struct PeerSender : Sender {
    PeerSender(const Case& c, const Bytes& k) : peer(c, k) {}
    bool protect(Bytes& p, bool rtcp) override { return peer.protect(p, rtcp); }
    Peer peer;
};
struct PeerReceiver : Receiver {
    PeerReceiver(const Case& c, const Bytes& k, bool rtcpOnly = false) : peer(c, k, rtcpOnly) {}
    bool unprotect(Bytes& p, bool rtcp) override { return peer.unprotect(p, rtcp); }
    Peer peer;
};

// Protects count packets in order, delivers them reordered; replays and a
// forged copy on the way must be refused and must not disturb the stream.
void runFlow(Sender& tx, Receiver& rx, bool rtcp, size_t count, uint16_t firstSeq) {
    std::vector<Bytes> plain(count), wire(count);
    for (size_t i = 0; i < count; ++i) {
        plain[i] = rtcp ? rtcpPacket(static_cast<uint32_t>(i))
                        : rtpPacket(static_cast<uint16_t>(firstSeq + i), static_cast<uint32_t>(i));
        wire[i] = plain[i];
        ASSERT_TRUE(tx.protect(wire[i], rtcp)) << "protect " << i;
        ASSERT_NE(wire[i], plain[i]);
    }
    const std::vector<size_t> order = deliveryOrder(count);
    size_t accepted = 0, forgedRefused = 0, replaysRefused = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = order[k];
        if (k % 777 == 11) {
            Bytes forged = wire[i];
            forged[forged.size() - 1 - (k % 4)] ^= 0x20;
            if (!rx.unprotect(forged, rtcp)) ++forgedRefused;
            Bytes body = wire[i];
            body[body.size() / 2] ^= 0x01;
            if (!rx.unprotect(body, rtcp)) ++forgedRefused;
        }
        Bytes got = wire[i];
        ASSERT_TRUE(rx.unprotect(got, rtcp)) << "packet " << i << " delivered " << k;
        ASSERT_EQ(got, plain[i]) << "packet " << i;
        ++accepted;
        if (k % 500 == 7) {
            Bytes again = wire[i];
            if (!rx.unprotect(again, rtcp)) ++replaysRefused;
            if (k >= 20) {
                Bytes older = wire[order[k - 20]];
                if (!rx.unprotect(older, rtcp)) ++replaysRefused;
            }
        }
    }
    EXPECT_EQ(accepted, count);
    EXPECT_EQ(forgedRefused, 2 * ((order.size() + 777 - 1 - 11) / 777));
    size_t replays = 0;
    for (size_t k = 0; k < order.size(); ++k)
        if (k % 500 == 7) replays += k >= 20 ? 2 : 1;
    EXPECT_EQ(replaysRefused, replays);
}

class SrtpInterop : public ::testing::TestWithParam<Case> {};

constexpr size_t kRtpRun = 70000;
constexpr uint16_t kFirstSeq = 65536 - 30000;  // the run crosses the wrap
constexpr size_t kRtcpRun = 600;

TEST_P(SrtpInterop, OursToPeerRtp) {
    OurSender tx(ourStream(GetParam(), masterKey()));
    PeerReceiver rx(GetParam(), masterKey());
    runFlow(tx, rx, false, kRtpRun, kFirstSeq);
    SrtpKeyConfig now;
    tx.stream->getSrtpKeyConfig(now);
    EXPECT_EQ(now.roc, GetParam().roc + 1) << "the send ROC followed the wrap";
}

TEST_P(SrtpInterop, PeerToOursRtp) {
    PeerSender tx(GetParam(), masterKey());
    OurReceiver rx(ourStream(GetParam(), masterKey()));
    runFlow(tx, rx, false, kRtpRun, kFirstSeq);
    SrtpKeyConfig now;
    rx.stream->getSrtpKeyConfig(now);
    EXPECT_EQ(now.roc, GetParam().roc + 1) << "the receive ROC followed the wrap";
}

TEST_P(SrtpInterop, OursToPeerRtcp) {
    OurSender tx(ourStream(GetParam(), masterKey()));
    PeerReceiver rx(GetParam(), masterKey(), true);
    runFlow(tx, rx, true, kRtcpRun, 0);
}

TEST_P(SrtpInterop, PeerToOursRtcp) {
    PeerSender tx(GetParam(), masterKey());
    OurReceiver rx(ourStream(GetParam(), masterKey()));
    runFlow(tx, rx, true, kRtcpRun, 0);
}

// A first packet with a forged tag changes nothing: the real stream that
// follows, from the peer, is taken in full.
TEST_P(SrtpInterop, StrayFirstPacketDoesNotLockOutThePeer) {
    PeerSender tx(GetParam(), masterKey()), other(GetParam(), masterKey());
    StreamPtr ours = ourStream(GetParam(), masterKey());
    Bytes stray = rtpPacket(40000, 1);
    ASSERT_TRUE(other.protect(stray, false));
    stray.back() ^= 1;
    EXPECT_FALSE(ourUnprotect(*ours, stray));
    for (uint32_t n = 0; n < 300; ++n) {
        Bytes p = rtpPacket(static_cast<uint16_t>(7 + n), n);
        const Bytes plain = p;
        ASSERT_TRUE(tx.protect(p, false));
        ASSERT_TRUE(ourUnprotect(*ours, p)) << n;
        EXPECT_EQ(p, plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpInterop,
                         ::testing::Values(Case{1, false, 0}, Case{1, true, 0}, Case{1, false, 7}, Case{1, true, 7},
                                           Case{2, false, 0}, Case{2, true, 0}, Case{2, false, 7}, Case{2, true, 7}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name(); });

} // namespace
