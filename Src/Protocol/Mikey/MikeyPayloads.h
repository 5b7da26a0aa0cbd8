#pragma once
// MIKEY payloads (RFC 3830 section 6): built from fields, written to bytes,
// read from received bytes. Numbers on the wire are big-endian.
//
// A parse constructor reads only inside the bytes it is given: when the fixed
// part or a declared length does not fit, it logs, keeps no data and reports
// !valid(); the chain parse stops there. Key data (TGK/TEK, salts) is held in
// SecretBytes and never dumped.
//
// Threads: plain values, no locks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Protocol/Mikey/MikeyKeyAgreement.h"

namespace Norvi {
namespace Corvalent {

enum MikeyPayloadType {
    mikeyPayloadLast = 0,
    mikeyPayloadKemac = 1,
    mikeyPayloadT = 5,
    mikeyPayloadId = 6,
    mikeyPayloadV = 9,
    mikeyPayloadSp = 10,
    mikeyPayloadRand = 11,
    mikeyPayloadErr = 12,
    mikeyPayloadKeyData = 20,
    mikeyPayloadHdr = -1,
};

enum MikeyDataType { mikeyDataPsk = 0, mikeyDataPskVerify = 1, mikeyDataError = 6 };
enum MikeyTsType { mikeyTsNtpUtc = 0, mikeyTsNtp = 1, mikeyTsCounter = 2 };
enum MikeyKeyType { mikeyKeyTgk = 0, mikeyKeyTgkSalt = 1, mikeyKeyTek = 2, mikeyKeyTekSalt = 3 };
enum MikeyKvType { mikeyKvNull = 0, mikeyKvSpi = 1, mikeyKvInterval = 2 };
enum { mikeyMacLength = 20 };

class CMikeyPayload {
public:
    virtual ~CMikeyPayload() = default;
    virtual int length() const = 0;
    virtual void WriteData(uint8_t* out, int length) const = 0;
    virtual void DebugDump() const {}

    uint32_t NextType() const { return m_nextType; }
    void setNextType(uint32_t t) { m_nextType = t; }
    int payloadType() const { return m_payloadType; }
    bool parsed() const { return m_parsed; }
    // A parsed payload read all its fields from the bytes present.
    bool valid() const { return m_valid; }
    // Bytes the payload took from the received message.
    int parsedSize() const { return m_end - m_start; }

protected:
    explicit CMikeyPayload(int type) : m_payloadType(type) {}
    void markParsed(int start) {
        m_parsed = true;
        m_start = start;
        m_end = start;
    }
    void parsedTo(int size, bool ok) {
        m_end = m_start + size;
        m_valid = ok;
    }
    bool checkWriteLength(int given, const char* fmt) const;

private:
    bool m_parsed = false;
    bool m_valid = true;
    int m_start = 0;
    int m_end = 0;
    uint32_t m_nextType = 0;
    int m_payloadType;
};

class CMikeyPayloadHDR : public CMikeyPayload {
public:
    CMikeyPayloadHDR(uint32_t dataType, uint32_t vFlag, uint32_t prf, uint32_t csbId, uint32_t nCs,
                     uint32_t mapType, const CMikeyCsIdMapSRTP* map);
    CMikeyPayloadHDR(const uint8_t* start, int lengthLimit);
    int length() const override { return 10 + 9 * static_cast<int>(m_map.size()); }
    void WriteData(uint8_t* out, int length) const override;
    void DebugDump() const override;

    uint32_t version() const { return m_version; }
    uint32_t dataType() const { return m_dataType; }
    uint32_t vFlag() const { return m_v; }
    uint32_t prfFunc() const { return m_prf; }
    uint32_t csbId() const { return m_csbId; }
    uint32_t nCs() const { return m_nCs; }
    uint32_t csIdMapType() const { return m_mapType; }
    const CMikeyCsIdMapSRTP& csIdMap() const { return m_map; }

private:
    uint32_t m_version = 1, m_dataType = 0, m_v = 0, m_prf = 0, m_csbId = 0, m_nCs = 0, m_mapType = 0;
    CMikeyCsIdMapSRTP m_map;
};

class CMikeyPayloadT : public CMikeyPayload {
public:
    CMikeyPayloadT();  // NTP-UTC now
    CMikeyPayloadT(uint32_t type, uint64_t value);
    CMikeyPayloadT(const uint8_t* start, int lengthLimit);
    int length() const override { return m_type == mikeyTsCounter ? 6 : 10; }
    void WriteData(uint8_t* out, int length) const override;
    void DebugDump() const override;
    uint32_t tsType() const { return m_type; }
    uint64_t ts() const { return m_value; }

    // NTP-UTC of the wall clock: seconds since 1900 above, fraction below.
    static uint64_t ntpUtcNow();

private:
    uint32_t m_type = 0;
    uint64_t m_value = 0;
};

class CMikeyPayloadRAND : public CMikeyPayload {
public:
    CMikeyPayloadRAND();  // 16 random bytes (see randomOk)
    CMikeyPayloadRAND(int length, const uint8_t* bytes);
    CMikeyPayloadRAND(const uint8_t* start, int lengthLimit);
    int length() const override { return 2 + static_cast<int>(m_rand.size()); }
    void WriteData(uint8_t* out, int length) const override;
    void DebugDump() const override;
    const std::vector<uint8_t>& randData() const { return m_rand; }
    bool randomOk() const { return m_randomOk; }

private:
    std::vector<uint8_t> m_rand;
    bool m_randomOk = true;
};

struct MikeySpParam {
    uint8_t type = 0;
    std::vector<uint8_t> value;
};

class CMikeyPayloadSP : public CMikeyPayload {
public:
    CMikeyPayloadSP(uint8_t policyNo, uint8_t protType);
    CMikeyPayloadSP(const uint8_t* start, int lengthLimit);
    int length() const override { return 5 + m_paramLength; }
    void WriteData(uint8_t* out, int length) const override;
    void DebugDump() const override;
    void addMikeyPolicyParam(uint8_t type, uint8_t length, const uint8_t* value);
    const MikeySpParam* getParameterType(uint8_t type) const;
    int noOfPolicyParam() const { return static_cast<int>(m_params.size()); }
    uint8_t policyNo() const { return m_policyNo; }
    uint8_t protType() const { return m_protType; }
    int paramLength() const { return m_paramLength; }
    const std::vector<MikeySpParam>& params() const { return m_params; }

private:
    uint8_t m_policyNo = 0, m_protType = 0;
    int m_paramLength = 0;
    std::vector<MikeySpParam> m_params;
};

class CMikeyPayloads;

class CMikeyPayloadKEMAC : public CMikeyPayload {
public:
    CMikeyPayloadKEMAC(uint32_t encrAlg, int dataLength, const uint8_t* data, uint32_t macAlg, const uint8_t* mac);
    CMikeyPayloadKEMAC(const uint8_t* start, int lengthLimit);
    // The data is the key data, in clear with the NULL encryption.
    ~CMikeyPayloadKEMAC() override;
    int length() const override {
        return 5 + static_cast<int>(m_encrData.size()) + (m_macAlg == 1 ? mikeyMacLength : 0);
    }
    void WriteData(uint8_t* out, int length) const override;
    void DebugDump() const override;
    void SetMac(uint32_t macAlg, const uint8_t* mac);
    uint32_t encrAlg() const { return m_encrAlg; }
    uint32_t macAlg() const { return m_macAlg; }
    const std::vector<uint8_t>& encrData() const { return m_encrData; }
    const uint8_t* macData() const { return m_macAlg == 1 ? m_mac : nullptr; }
    // The key data sub-payloads, decrypted with the key and IV (encryption 1)
    // or as they stand (0); null when they cannot be read.
    std::unique_ptr<CMikeyPayloads> decodePayloads(int firstType, const uint8_t* key, int keyLength,
                                                   const uint8_t* iv) const;

private:
    uint32_t m_encrAlg = 0;
    std::vector<uint8_t> m_encrData;
    uint32_t m_macAlg = 0;
    uint8_t m_mac[mikeyMacLength] = {};
};

class CMikeyPayloadKeyData : public CMikeyPayload {
public:
    CMikeyPayloadKeyData(uint32_t keyType, uint32_t kvType, const uint8_t* key, int keyLength);
    CMikeyPayloadKeyData(const uint8_t* start, int lengthLimit);
    int length() const override;
    void WriteData(uint8_t* out, int length) const override;
    void DebugDump() const override;
    uint32_t keyType() const { return m_keyType; }
    uint32_t kvType() const { return m_kvType; }
    const SecretBytes& keyData() const { return m_key; }
    const SecretBytes& saltData() const { return m_salt; }
    const std::vector<uint8_t>& kvData() const { return m_kv; }
    // With KV type 1 the SPI could be drawn.
    bool randomOk() const { return m_randomOk; }

private:
    uint32_t m_keyType = 0, m_kvType = 0;
    SecretBytes m_key, m_salt;
    std::vector<uint8_t> m_kv;  // SPI, or the two interval fields as read
    std::vector<uint8_t> m_kvTo;
    bool m_randomOk = true;
};

class CMikeyPayloadV : public CMikeyPayload {
public:
    CMikeyPayloadV(uint32_t macAlg, const uint8_t* mac);
    CMikeyPayloadV(const uint8_t* start, int lengthLimit);
    int length() const override { return 2 + (m_macAlg == 1 ? mikeyMacLength : 0); }
    void WriteData(uint8_t* out, int length) const override;
    void DebugDump() const override;
    void SetMac(const uint8_t* mac);
    uint32_t macAlg() const { return m_macAlg; }
    const uint8_t* verData() const { return m_macAlg == 1 ? m_mac : nullptr; }

private:
    uint32_t m_macAlg = 0;
    uint8_t m_mac[mikeyMacLength] = {};
};

class CMikeyPayloadID : public CMikeyPayload {
public:
    CMikeyPayloadID(uint32_t idType, int length, const uint8_t* data);
    CMikeyPayloadID(const uint8_t* start, int lengthLimit);
    int length() const override { return 4 + static_cast<int>(m_id.size()); }
    void WriteData(uint8_t* out, int length) const override;
    uint32_t idType() const { return m_idType; }
    const std::vector<uint8_t>& idData() const { return m_id; }

private:
    uint32_t m_idType = 0;
    std::vector<uint8_t> m_id;
};

class CMikeyPayloadERR : public CMikeyPayload {
public:
    explicit CMikeyPayloadERR(uint32_t errNo);
    CMikeyPayloadERR(const uint8_t* start, int lengthLimit);
    int length() const override { return 4; }
    void WriteData(uint8_t* out, int length) const override;
    uint32_t errNo() const { return m_errNo; }

private:
    uint32_t m_errNo = 0;
};

// One payload of the given type from the bytes; null for a type not read.
std::unique_ptr<CMikeyPayload> parsePayload(int type, const uint8_t* start, int lengthLimit);

} // namespace Corvalent
} // namespace Norvi
