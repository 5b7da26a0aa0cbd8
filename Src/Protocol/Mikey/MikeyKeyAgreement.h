#pragma once
// State of one MIKEY pre-shared-key exchange and the key derivation it needs.
//
// Wire rules kept here:
// - prf/p are the PRF of RFC 3830 section 4.1.2: the in-key is cut into
//   256-bit pieces, the last one holding what is left (a whole 32 bytes when
//   the length is a multiple of 32), so every byte of a TGK takes part.
// - key_deriv is section 4.1.3/4.1.4: label = constant || cs id || CSB ID
//   (big-endian) || RAND.
// - The AES-CM keystream (section 4.2.3) is the first 14 IV bytes followed by
//   a 16-bit block counter.
//
// Every secret (TGK, pre-shared key, authentication key) lives in SecretBytes,
// which wipes it when it is released or replaced.
//
// Threads: no locks; a key agreement belongs to one CMikey, whose mutex
// serialises every call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Norvi {
namespace Corvalent {

class CMikeyMessage;

// A byte buffer wiped (OPENSSL_cleanse) whenever its contents go away.
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const uint8_t* data, size_t size) { assign(data, size); }
    SecretBytes(const SecretBytes& other) { assign(other.data(), other.size()); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    void assign(const uint8_t* data, size_t size);
    // size zero bytes, to be filled in place.
    void resize(size_t size);
    void wipe();
    uint8_t* data() { return m_bytes.data(); }
    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }

private:
    std::vector<uint8_t> m_bytes;
};

// Random bytes from the system source; false when it failed.
bool mikeyRandom(uint8_t* out, size_t size);

// Output block i of P(s, label): HMAC-SHA1(s, A(i) || label), m blocks of 20
// bytes into out (m * 20 bytes). False when an HMAC failed.
bool p(const uint8_t* s, size_t sLength, const uint8_t* label, size_t labelLength, unsigned m, uint8_t* out);
// XOR over the in-key's pieces of P(piece, label), outLength bytes. False when
// an HMAC failed (out is then not a key).
bool prf(const uint8_t* inkey, size_t inkeyLength, const uint8_t* label, size_t labelLength, uint8_t* out,
         size_t outLength);

// The derivation constants of RFC 3830 (index: the derivation type).
enum MikeyKeyDerivType {
    mikeyDerivTek = 0,       // 0x2AD01C64, from the TGK
    mikeyDerivTekSalt = 1,   // 0x39A2C14B, from the TGK
    mikeyDerivEncr = 2,      // 0x150533E1, from the pre-shared key, cs id 0xFF
    mikeyDerivSalt = 3,      // 0x29B88916, from the pre-shared key, cs id 0xFF
    mikeyDerivAuth = 4,      // 0x2D22AC75, from the pre-shared key, cs id 0xFF
    mikeyDerivTgk5 = 5,      // 0x15798CEF, from the TGK (unused)
    mikeyDerivTgk6 = 6,      // 0x1B5C7973, from the TGK (unused)
};
uint32_t mikeyDerivConstant(int type);

// AES in counter mode as MIKEY uses it (key schedule kept for the object's life).
class CAES {
public:
    CAES(const uint8_t* key, size_t keyLength);
    ~CAES();
    CAES(const CAES&) = delete;
    CAES& operator=(const CAES&) = delete;
    bool valid() const { return m_ctx != nullptr; }
    // One 16-byte block.
    bool encrypt(const uint8_t in[16], uint8_t out[16]);
    bool get_ctr_cipher_stream(uint8_t* out, size_t length, const uint8_t* iv);
    // out = in XOR keystream (encryption and decryption alike); at most 65536 blocks.
    bool ctr_encrypt(const uint8_t* in, size_t length, uint8_t* out, const uint8_t* iv);

private:
    void* m_ctx = nullptr;  // EVP_CIPHER_CTX in ECB mode
};

struct MikeySrtpCsEntry {
    uint8_t policyNo = 0;
    uint32_t ssrc = 0;
    uint32_t roc = 0;
};

// SRTP-ID crypto-session map: an entry's CS id is its 1-based position.
class CMikeyCsIdMapSRTP {
public:
    const std::vector<MikeySrtpCsEntry>& entries() const { return m_entries; }
    size_t size() const { return m_entries.size(); }
    uint8_t findCsId(uint32_t ssrc) const;
    uint32_t findRoc(uint32_t ssrc) const;
    uint8_t findPolicyNo(uint32_t ssrc) const;
    void setSsrc(uint32_t ssrc, unsigned csId);
    void setRoc(uint32_t roc, unsigned csId);
    // csId 0 appends; otherwise updates entry csId when it exists.
    void addStream(uint32_t ssrc, uint32_t roc, uint8_t policyNo, unsigned csId);

private:
    std::vector<MikeySrtpCsEntry> m_entries;
};

struct MikeyPolicyParam {
    uint8_t policyNo = 0;
    uint8_t protType = 0;
    uint8_t type = 0;
    std::vector<uint8_t> value;
};

class CKeyAgreement {
public:
    CKeyAgreement();
    virtual ~CKeyAgreement();
    CKeyAgreement(const CKeyAgreement&) = delete;
    CKeyAgreement& operator=(const CKeyAgreement&) = delete;

    virtual int type() const = 0;
    virtual void setCsbId(uint32_t csbId) { m_csbId = csbId; }
    virtual const char* name() const { return "KeyAgreement"; }
    // Builds the initiator's message (null on failure).
    virtual std::unique_ptr<CMikeyMessage> createMessage(unsigned encrAlg, unsigned macAlg) = 0;

    // outLength bytes of PRF(inkey, constant || csId || csbId || RAND); false
    // without a RAND or when the PRF failed (out then holds no key).
    bool key_deriv(uint8_t csId, uint32_t csbId, const uint8_t* inkey, size_t inkeyLength, uint8_t* out,
                   size_t outLength, int type);
    bool genTek(uint8_t csId, uint8_t* out, size_t length) { return deriveFromTgk(csId, out, length, mikeyDerivTek); }
    bool genSalt(uint8_t csId, uint8_t* out, size_t length) {
        return deriveFromTgk(csId, out, length, mikeyDerivTekSalt);
    }

    // data null: that many random bytes. False for length 0 or a random failure.
    bool SetTgk(const uint8_t* data, size_t length);
    const SecretBytes& tgk() const { return m_tgk; }
    void setRand(const uint8_t* data, size_t length) { m_rand.assign(data, data + length); }
    const std::vector<uint8_t>& rand() const { return m_rand; }
    void setKvData(const uint8_t* data, int length);
    const std::vector<uint8_t>& kvData() const { return m_kvData; }
    uint32_t csbId() const { return m_csbId; }

    void setCsIdMap(const CMikeyCsIdMapSRTP& map) { m_csIdMap = std::make_unique<CMikeyCsIdMapSRTP>(map); }
    const CMikeyCsIdMapSRTP* csIdMap() const { return m_csIdMap.get(); }
    uint8_t GetSrtpCsId(uint32_t ssrc) const;
    uint32_t GetSrtpRollCount(uint32_t ssrc) const;
    uint8_t FindPolicyNo(uint32_t ssrc) const;
    void SetSrtpStreamSsrc(uint32_t ssrc, unsigned csId);
    void SetSrtpStreamRollCount(uint32_t roc, unsigned csId);
    void addSrtpStream(uint32_t ssrc, uint32_t roc, uint8_t policyNo, unsigned csId);
    uint8_t numberOfCs() const { return m_nCs; }
    void setNumberOfCs(uint8_t n) { m_nCs = n; }
    uint8_t csIdMapType() const { return m_csIdMapType; }
    void setCsIdMapType(uint8_t t) { m_csIdMapType = t; }

    uint8_t SetDefaultPolicy(uint8_t protType);
    void setPolicyParamType(uint8_t policyNo, uint8_t protType, uint8_t type, uint8_t length, const uint8_t* value);
    uint8_t GetPolicyParamTypeValue(uint8_t policyNo, uint8_t protType, uint8_t type) const;
    const std::vector<MikeyPolicyParam>& policies() const { return m_policies; }

    CMikeyMessage* initiatorData() const { return m_initiatorData.get(); }
    void setInitiatorData(std::unique_ptr<CMikeyMessage> msg);
    CMikeyMessage* responderData() const { return m_responderData.get(); }
    void setResponderData(std::unique_ptr<CMikeyMessage> msg);
    const std::string& authError() const { return m_authError; }
    void setAuthError(const std::string& e) { m_authError = e; }

    // The key data carried was a traffic key (TEK type): it is used as it
    // stands, not as a TGK; saltData is a salt carried beside it.
    bool tekCarried() const { return m_tekCarried; }
    void setTekCarried(bool on) { m_tekCarried = on; }
    void setCarriedSalt(const uint8_t* data, size_t length) { m_carriedSalt.assign(data, length); }
    const SecretBytes& carriedSalt() const { return m_carriedSalt; }

private:
    bool deriveFromTgk(uint8_t csId, uint8_t* out, size_t length, int type);
    uint8_t newPolicyNo() const;

    std::vector<MikeyPolicyParam> m_policies;
    SecretBytes m_tgk;
    std::vector<uint8_t> m_rand;
    std::vector<uint8_t> m_kvData;
    uint32_t m_csbId = 0;
    std::unique_ptr<CMikeyCsIdMapSRTP> m_csIdMap;
    uint8_t m_nCs = 0;
    uint8_t m_csIdMapType = 0;
    std::unique_ptr<CMikeyMessage> m_initiatorData;
    std::unique_ptr<CMikeyMessage> m_responderData;
    std::string m_authError;
    bool m_tekCarried = false;
    SecretBytes m_carriedSalt;
};

class CKeyAgreementPSK : public CKeyAgreement {
public:
    CKeyAgreementPSK() = default;
    CKeyAgreementPSK(const uint8_t* key, size_t keyLength) { setPsk(key, keyLength); }
    ~CKeyAgreementPSK() override = default;

    int type() const override { return 1; }
    std::unique_ptr<CMikeyMessage> createMessage(unsigned encrAlg, unsigned macAlg) override;

    // KEMAC keys from the pre-shared key (cs id 0xFF, this CSB ID and RAND).
    bool genEncr(uint8_t* out, size_t length) { return deriveFromPsk(out, length, mikeyDerivEncr); }
    bool genSalt(uint8_t* out, size_t length) { return deriveFromPsk(out, length, mikeyDerivSalt); }
    bool genAuth(uint8_t* out, size_t length) { return deriveFromPsk(out, length, mikeyDerivAuth); }
    using CKeyAgreement::genSalt;

    uint64_t tsReceived() const { return m_tsReceived; }
    void setTsReceived(uint64_t t) { m_tsReceived = t; }
    uint64_t tsSent() const { return m_tsSent; }
    void setTsSent(uint64_t t) { m_tsSent = t; }
    SecretBytes& authKey() { return m_authKey; }
    unsigned macAlg() const { return m_macAlg; }
    void setMacAlg(unsigned m) { m_macAlg = m; }
    const SecretBytes& psk() const { return m_psk; }
    void setPsk(const uint8_t* key, size_t length) { m_psk.assign(key, length); }
    int vRequested() const { return m_v; }
    void setVRequested(int v) { m_v = v; }

private:
    bool deriveFromPsk(uint8_t* out, size_t length, int type);

    uint64_t m_tsReceived = 0;
    SecretBytes m_authKey;
    unsigned m_macAlg = 0;
    SecretBytes m_psk;
    int m_v = 0;
    uint64_t m_tsSent = 0;
};

} // namespace Corvalent
} // namespace Norvi
