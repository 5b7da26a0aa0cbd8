// The receive road unprotecting what Debian's libsrtp2 protected: every RTP
// packet reaches the data sink as the sender's plaintext, an SRTCP sender
// report reaches the host, and a packet with a broken tag is dropped.
#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "Corvalent/Security/SrtpStream.h"
#include "Media/MediaSessionImpl.h"
#include "support/LibSrtpPeer.h"
#include "support/LogCapture.h"
#include "support/SessionFakes.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;
using Bytes = std::vector<unsigned char>;

namespace {

// Both ends and the packet bytes share this SSRC. The sender report in the test spells it out
// again as 0x5E, 0xC0, 0xA0, 0x01, so a change here must be repeated there.
constexpr uint32_t kPeerSsrc = 0x5EC0A001;

// 30 bytes are a 16-byte AES-128 key followed by a 14-byte salt. Sender and receiver both call
// this, so they hold the same secret.
Bytes masterKey() {
    Bytes k(30);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0xA7 ^ (i * 17));
    return k;
}

// Suite 1 asks for the 80-bit RTP tag and any other value leaves that flag false. The fixture
// passes the same number as encType, which keeps the two ends in step.
corvalent_test::LibSrtpPolicy senderPolicy(int suite) {
    corvalent_test::LibSrtpPolicy p;
    p.rtpTag80 = suite == 1;
    p.ssrc = kPeerSsrc;
    p.key = masterKey();
    p.window = 1024;
    return p;
}

class LibSrtpSender {
public:
    explicit LibSrtpSender(int suite) : m_peer(senderPolicy(suite)) {}
    // The packet is taken by value, so the caller's plaintext survives for the later comparison.
    Bytes protect(Bytes packet, bool rtcp) {
        EXPECT_TRUE(m_peer.protect(packet, rtcp));
        return packet;
    }

private:
    corvalent_test::LibSrtpPeer m_peer;
};

// A 12-byte version 2 header with payload type 96 and a big-endian sequence number. The payload
// depends on seq, so a mixed-up packet shows: seq 200 starts with 1400 mod 256 = 120.
Bytes rtp(uint16_t seq, size_t payload) {
    Bytes p = {0x80, 96, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq), 0, 1, 2, 3,
               static_cast<unsigned char>(kPeerSsrc >> 24), static_cast<unsigned char>(kPeerSsrc >> 16),
               static_cast<unsigned char>(kPeerSsrc >> 8), static_cast<unsigned char>(kPeerSsrc)};
    for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<unsigned char>(seq * 7 + i));
    return p;
}

// The length field is 16 bits, high byte first: 300 bytes give 0x01, 0x2C. A packet over 65535
// bytes would not fit.
Bytes interleaved(int channel, const Bytes& p) {
    Bytes out(4 + p.size());
    out[0] = '$';
    out[1] = static_cast<unsigned char>(channel);
    out[2] = static_cast<unsigned char>(p.size() >> 8);
    out[3] = static_cast<unsigned char>(p.size());
    std::memcpy(out.data() + 4, p.data(), p.size());
    return out;
}

CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(static_cast<unsigned int>(b.size()), 0);
    f.putBuffer(b.data(), static_cast<unsigned int>(b.size()));
    return f;
}

class SrtpReceive : public ::testing::TestWithParam<int> {
protected:
    // Sets up the session's members directly: track 0 receives RTP on channel 0 and RTCP on
    // channel 1, the sink reports to delivered, and the unprotect stream is keyed like the sender.
    SrtpReceive() : s(nullptr, &obs) {
        MediaInfo& m = s.m_data_info.media_info[0];
        m.enable = 1;
        m.data_direction = kDirectionReceive;
        m.rtp_channel = 0;
        m.rtcp_channel = 1;
        s.m_rtcpParser[0].reset(new CRtcpParser(0x0D0D0D0D));
        s.m_dataSink = CDataSink::create();
        s.m_dataSink->attach(2, CDataSink::FrameProc(this, &SrtpReceive::delivered), CDataSink::FrameProc());
        EXPECT_EQ(s.m_dataSink->init(2, TransformatParameterEx(), TransformatCreateProc(), true, false), 0);
        Norvi::Component::TComPtr<ISrtpStream> stream(CSrtpStream::create());
        SrtpKeyConfig cfg;
        cfg.encryptConfig.encType = GetParam();
        const Bytes key = masterKey();
        std::memcpy(cfg.encryptConfig.key, key.data(), key.size());
        cfg.encryptConfig.keyLen = static_cast<uint32_t>(key.size());
        cfg.ssrc = kPeerSsrc;
        EXPECT_EQ(stream->setSrtpKeyConfig(cfg), 0);
        // The slot's mutex is held while the stream is put in place, and released when the
        // constructor ends.
        Norvi::Ostrel::CGuard g(s.m_srtp[0].mutex);
        s.m_srtp[0].unprotect = stream;
    }
    // Copies the bytes out, so the comparison does not depend on the frame outliving the callback.
    void delivered(int, CMediaFrame& f) { got.emplace_back(f.getBuffer(), f.getBuffer() + f.size()); }

    // Declared before the session, which is given its address, so it is also destroyed after it.
    RecordingObserver obs;
    CMediaSessionImpl s;
    std::vector<Bytes> got;
};

TEST_P(SrtpReceive, EveryPacketArrivesAsTheSendersPlaintext) {
    LibSrtpSender peer(GetParam());
    LogCapture logs;
    std::vector<Bytes> sent;
    for (int i = 0; i < 300; ++i) {
        // Sequence 0 comes at i = 136 and the last packet is 163, so the later 200 and 201 are
        // still ahead of the stream.
        const uint16_t seq = static_cast<uint16_t>(65400 + i);  // across the wrap: the roll-over counter moves
        sent.push_back(rtp(seq, 40 + (i * 37) % 1200));
        const Bytes wire = peer.protect(sent.back(), false);
        // Bare and behind a '$' head, as the channels hand them over.
        if (i % 2)
            s.onRecv(0, frameOf(interleaved(0, wire)), nullptr);
        else
            s.onRecv(0, frameOf(wire), nullptr);
    }
    // Must be an ASSERT: the loop below indexes got by sent's size.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << i;

    // A broken tag is dropped with its line; the stream goes on.
    Bytes bad = peer.protect(rtp(200, 64), false);
    // The authentication tag ends the packet, so flipping one bit of the last byte breaks the tag
    // and leaves the ciphertext intact.
    bad.back() ^= 1;
    s.onRecv(0, frameOf(bad), nullptr);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_EQ(logs.countContaining("srtp decrypt failed"), 1u);
    s.onRecv(0, frameOf(peer.protect(rtp(201, 64), false)), nullptr);
    EXPECT_EQ(got.size(), sent.size() + 1);

    // An SRTCP sender report reaches the host.
    const Bytes sr = {0x80, 200, 0, 6, 0x5E, 0xC0, 0xA0, 0x01, 0xE9, 0, 0, 0, 0, 0, 0, 0,
                      0, 1, 2, 3,   0,   0,   1,    44,   0,    0, 0x30, 0x39};
    // Channel 1 is the track's rtcp_channel, and the true flag makes the peer protect it as SRTCP.
    s.onRecv(1, frameOf(interleaved(1, peer.protect(sr, true))), nullptr);
    size_t reports = 0;
    for (const ObservedEvent& e : obs.events())
        if (!e.sdpEvent && e.event == 7) ++reports;
    EXPECT_EQ(reports, 1u);
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpReceive, ::testing::Values(1, 2));

}  // namespace
