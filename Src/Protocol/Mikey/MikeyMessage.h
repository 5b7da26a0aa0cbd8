#pragma once
// MIKEY messages (RFC 3830): a chain of payloads that compiles to bytes and
// parses from bytes, and the pre-shared-key protocol steps on it.
//
//   I_MESSAGE = HDR(data type 0, V) T SP... RAND KEMAC   (as we build it; a
//               standard peer's order and its IDi/IDr payloads are taken too)
//   R_MESSAGE = HDR(data type 1) T V
//
// The KEMAC MAC covers the whole I_MESSAGE before the MAC field; the V MAC
// covers the R_MESSAGE before the MAC field followed by the I_MESSAGE's
// timestamp (8 bytes). MACs are compared in constant time. A received message
// passes only when its chain parsed to the last byte.
//
// Threads: no locks (see CKeyAgreement).
#include <cstdint>
#include <memory>
#include <vector>

#include "Protocol/Mikey/MikeyKeyAgreement.h"
#include "Protocol/Mikey/MikeyPayloads.h"

namespace Norvi {
namespace Corvalent {

class CMikeyPayloads {
public:
    CMikeyPayloads() = default;
    virtual ~CMikeyPayloads();
    CMikeyPayloads(const CMikeyPayloads&) = delete;
    CMikeyPayloads& operator=(const CMikeyPayloads&) = delete;

    void addPayload(std::unique_ptr<CMikeyPayload> payload);
    void compile();
    const std::vector<uint8_t>& rawMessageData();
    int rawMessageLength() const;
    void takeBytes(std::vector<uint8_t> bytes);
    CMikeyPayload* extractPayload(int type) const;
    void removePayload(CMikeyPayload* payload);
    const std::vector<std::unique_ptr<CMikeyPayload>>& payloads() const { return m_payloads; }

    // Appends the payloads found in the bytes; true when the chain ran to its
    // last payload exactly at the end of the bytes (complete()).
    bool parseChain(int firstType, const uint8_t* bytes, int length);
    bool complete() const { return m_complete; }

    // Encrypts (E 1) or copies (E 0) the key data into a KEMAC and MACs the
    // whole message (M 1). False for an algorithm not supported.
    bool AddKemacPayload(const uint8_t* keyData, int keyDataLength, const uint8_t* encrKey, const uint8_t* iv,
                         const SecretBytes& authKey, unsigned encrAlg, unsigned macAlg, bool kemacOnly);
    bool AddVPayload(unsigned macAlg, uint64_t t, const SecretBytes& authKey);
    // KEMAC encryption key (16) and IV (16) for E 1, authentication key (20)
    // for M 1, stored in the key agreement with M.
    static bool derive_trans_keys(CKeyAgreementPSK* ka, SecretBytes& encrKey, uint8_t iv[16], unsigned encrAlg,
                                  unsigned macAlg, uint64_t t);
    bool VerifyKemac(CKeyAgreementPSK* ka, bool kemacOnly);
    bool VerifyV(CKeyAgreementPSK* ka);
    static bool verify_mac(CKeyAgreementPSK* ka, unsigned macAlg, const uint8_t* mac, const uint8_t* data,
                           size_t length);
    void addPolicyPayloads(CKeyAgreement* ka);
    void add_policyTo_ka(CKeyAgreement* ka);

protected:
    std::vector<std::unique_ptr<CMikeyPayload>> m_payloads;
    bool m_compiled = false;
    bool m_complete = false;
    std::vector<uint8_t> m_bytes;
};

class CMikeyMessage : public CMikeyPayloads {
public:
    CMikeyMessage() = default;
    ~CMikeyMessage() override = default;

    // A message of the kind its header names (data type 0, 1 or 6); null
    // when the bytes hold no header or another kind.
    static std::unique_ptr<CMikeyMessage> parse(const uint8_t* bytes, int length);

    virtual void ParseResponse(CKeyAgreement* ka);
    // Takes the offer of an authenticated I_MESSAGE into the key agreement;
    // false when a part the keys need is missing or unreadable.
    virtual bool setOffer(CKeyAgreement* ka);
    virtual std::unique_ptr<CMikeyMessage> BuildResponse(CKeyAgreement* ka);
    // True when the message FAILS authentication.
    virtual bool Authenticate(CKeyAgreement* ka);
    virtual bool IsInitiatorMessage() const;
    virtual bool IsResponderMessage() const;
    virtual int KeyAgreementType() const;

    uint32_t GetCSBId() const;
    int GetType() const;
    CMikeyPayloadHDR* header() const;
};

class CMikeyMessagePSK : public CMikeyMessage {
public:
    CMikeyMessagePSK() = default;
    ~CMikeyMessagePSK() override = default;

    // The I_MESSAGE for the key agreement (null when random bytes or a
    // derivation failed).
    static std::unique_ptr<CMikeyMessage> buildInitiatorMessage(CKeyAgreementPSK* ka, unsigned encrAlg,
                                                                unsigned macAlg);

    void ParseResponse(CKeyAgreement* ka) override;
    bool setOffer(CKeyAgreement* ka) override;
    std::unique_ptr<CMikeyMessage> BuildResponse(CKeyAgreement* ka) override;
    bool Authenticate(CKeyAgreement* ka) override;
    bool IsInitiatorMessage() const override { return GetType() == mikeyDataPsk; }
    bool IsResponderMessage() const override { return GetType() == mikeyDataPskVerify; }
    int KeyAgreementType() const override { return 1; }

private:
    bool build(CKeyAgreementPSK* ka, unsigned encrAlg, unsigned macAlg);
};

} // namespace Corvalent
} // namespace Norvi
