#pragma once
// The "ISrtpStream" component: SRTP and SRTCP (RFC 3711) for one direction of
// one media, suites AES_CM_128_HMAC_SHA1_80 (encType 1) and _32 (encType 2),
// keyed by an SrtpKeyConfig.
//
// Wire rules kept here:
// - The packet index comes from the RFC 3711 section 3.3.1 estimate on both
//   sides; on receive the highest index, the ROC and the replay window move
//   only after the tag has verified, so a forged or stray packet changes
//   nothing. On send the ROC follows the estimated index.
// - SRTCP takes its IV from the packet's own sender SSRC and has a replay
//   window over the SRTCP index.
// - The key-validity data goes out as the MKI of every packet, outside the
//   authenticated part; a received MKI must be ours.
//
// Threads: a stream has no lock; calls on one stream must not overlap (the
// session serialises a media's pair of streams). Different streams share
// nothing.
#include <cstdint>
#include <memory>

#include "Corvalent/Export.h"
#include "Corvalent/Security/SrtpDefs.h"
#include "Ostrel/Version.h"

extern "C" CORVALENT_API void initCorvalentSrtpComponent();

namespace Norvi {
namespace Corvalent {

class CAesIcm;
class CHmac;

// Key-derivation labels (RFC 3711 section 4.3.1).
enum SrtpProfileLabel {
    srtpEncryptionLabel = 0,
    srtpAuthenticationLabel = 1,
    srtpSaltLabel = 2,
    srtcpEncryptionLabel = 3,
    srtcpAuthenticationLabel = 4,
    srtcpSaltLabel = 5,
};

// Bit k set: the packet whose index is the highest accepted index minus k has
// been accepted.
struct SrtpReplayWindow {
    uint64_t low = 0;   // bits 0..63
    uint64_t high = 0;  // bits 64..127
};

class CORVALENT_API CSrtpStream : public ISrtpStream {
public:
    // A new, unkeyed stream (null when memory runs out).
    static ISrtpStream* create();

    // Copies settings, keys, counters and replay state; the copy builds cipher
    // and MAC contexts of its own when it first needs them.
    CSrtpStream(const CSrtpStream& other);
    CSrtpStream& operator=(const CSrtpStream& other);
    ~CSrtpStream() override;

    void destroy() override;
    Ostrel::CVersion getVersion() override;
    // Selects the suite and derives the six session keys from the 16-byte
    // master key and 14-byte master salt (keyLen must be 30). Replaces every
    // earlier key and context; a refusal changes nothing. 0 or -1.
    int set_crypto(const SrtpEncryptConfig& config) override;
    // Protects an RTP or RTCP packet (RTCP: second byte 192..195 or
    // 200..210) into out. outLen: in the capacity, out the protected length.
    int srtp_encrypt(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen) override;
    // Verifies and decrypts into out (may be in). outLen: in the capacity (at
    // least inLen), out the plain length. Nothing changes on a refusal.
    int srtp_decrypt(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen) override;
    // Keys the stream and takes SSRC, ROC, payload type and key-validity data.
    int setSrtpKeyConfig(const SrtpKeyConfig& config) override;
    int getSrtpKeyConfig(SrtpKeyConfig& config) override;

private:
    struct CryptoContext {
        CryptoContext();
        ~CryptoContext();
        unsigned char sessionKey[30];  // encryption key (16) then salt (14)
        unsigned char authKey[20];
        unsigned int tagLen = 10;
        unsigned int masterLen = 30;
        unsigned int authKeyLen = 20;
        std::unique_ptr<CAesIcm> aes;
        std::unique_ptr<CHmac> hmac;
    };

    CSrtpStream();

    void copyFrom(const CSrtpStream& other);
    int init_key(const unsigned char* key, unsigned int len, CryptoContext& rtp, CryptoContext& rtcp);
    bool srtp_kdf_init(const unsigned char* key, unsigned int len);
    bool srtp_kdf_generate(SrtpProfileLabel label, unsigned char* out, unsigned int len);
    bool readyContexts(CryptoContext& ctx);

    int protectRtp(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen);
    int protectRtcp(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen);
    int unprotectRtp(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen);
    int unprotectRtcp(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen);
    bool ourMki(const unsigned char* at) const;

    CryptoContext m_rtp;
    CryptoContext m_rtcp;
    std::unique_ptr<CAesIcm> m_kdf;
    SrtpEncryptConfig m_config;
    bool m_keyed = false;

    uint32_t m_roc = 0;
    uint32_t m_ssrc = 0;
    unsigned char m_kv[32] = {};
    int m_kvLen = 0;
    int m_payloadType = -1;

    // Send side.
    bool m_sendStarted = false;
    uint16_t m_sendSeq = 0;  // highest sequence number protected
    uint32_t m_srtcpIndex = 0;

    // Receive side.
    bool m_firstPacket = false;  // a packet has been accepted
    uint16_t m_highestSeq = 0;   // s_l
    SrtpReplayWindow m_window;
    bool m_rtcpFirst = false;
    uint32_t m_rtcpHighest = 0;
    SrtpReplayWindow m_rtcpWindow;

    // Per-packet failure logs are throttled.
    int m_protectErrLog = 0;
    int m_unprotectErrLog = 0;
};

} // namespace Corvalent
} // namespace Norvi
