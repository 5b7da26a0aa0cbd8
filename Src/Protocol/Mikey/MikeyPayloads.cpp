/*
 * Turns MIKEY payload objects into wire bytes and received bytes back into objects. Received data
 * enters through parsePayload, which picks a parse constructor by type; that constructor checks
 * sizes first, then stores the fields and reports the bytes it took through parsedTo. For sending,
 * a caller asks length(), provides a buffer of exactly that size and calls WriteData, which writes
 * nothing on a mismatch. The next-type byte that links payloads is kept in the base class and must
 * be set before writing. Encrypted key data makes a second pass: decodePayloads decrypts it and
 * parses the result as a chain of its own.
 */
#include "Protocol/Mikey/MikeyPayloads.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"
#include "Protocol/Mikey/MikeyMessage.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// The high half of each byte comes first, so 0x3f gives "3f"; zero bytes give an empty string.
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The table index is the data type number, so the order of the names matters. The bound of 11 must
// follow the table size, because a received type byte can be as high as 255.
const char* dataTypeName(uint32_t t) {
    static const char* names[] = {"<Pre-shared>", "<PS ver msg>", "<Public key>", "<PK ver msg>",
                                  "<D-H init>",   "<D-H resp>",   "<Error>",      "<DHMAC init>",
                                  "<DHMAC resp>", "<RSA-R I_MSG>", "<RSA-R R_MSG>"};
    return t < 11 ? names[t] : "<Unknown>";
}

const char* prfName(uint32_t p) {
    static const char* names[] = {"<MIKEY-1>", "<MIKEY-256>", "<MIKEY-384>", "<MIKEY-512>"};
    return p < 4 ? names[p] : "<Unknown>";
}

} // namespace

// The write methods do no bounds checks of their own after this test, so it asks for equality with
// length() and not just for enough room. The format must take a pointer and two ints, in that
// order.
bool CMikeyPayload::checkWriteLength(int given, const char* fmt) const {
    if (given == length()) return true;
    CV_LOG(LOG_ERR, fmt, static_cast<const void*>(this), given, length());
    return false;
}

// ---- HDR ----

CMikeyPayloadHDR::CMikeyPayloadHDR(uint32_t dataType, uint32_t vFlag, uint32_t prf, uint32_t csbId, uint32_t nCs,
                                   uint32_t mapType, const CMikeyCsIdMapSRTP* map)
    : CMikeyPayload(mikeyPayloadHdr), m_dataType(dataType), m_v(vFlag), m_prf(prf), m_csbId(csbId), m_nCs(nCs),
      m_mapType(mapType) {
    // Without a map the entry list stays empty. length() and WriteData go by the map's entries,
    // not by the nCs argument.
    if (map) m_map = *map;
}

CMikeyPayloadHDR::CMikeyPayloadHDR(const uint8_t* start, int lengthLimit) : CMikeyPayload(mikeyPayloadHdr) {
    // With the start at 0, parsedSize() equals the size later given to parsedTo. A payload counts
    // as valid until told otherwise, so each early return here must call parsedTo(0, false) first.
    markParsed(0);
    if (!start || lengthLimit < 10) {
        CV_LOG(LOG_ERR, "[%p], invalid param %d, %p \n", static_cast<void*>(this), lengthLimit,
               static_cast<const void*>(start));
        parsedTo(0, false);
        return;
    }
    const unsigned nCs = start[8];
    // The fixed part is 10 bytes and each stream entry 9, so two streams need 28 bytes. The count
    // is one byte, so the sum reaches 2305 at most and cannot overflow.
    if (lengthLimit < 10 + 9 * int(nCs)) {
        CV_LOG(LOG_ERR, "[%p], invalid param %d, %p \n", static_cast<void*>(this), lengthLimit,
               static_cast<const void*>(start));
        parsedTo(0, false);
        return;
    }
    m_version = start[0];
    m_dataType = start[1];
    setNextType(start[2]);
    // One byte carries both fields: V in the top bit, the PRF in the low seven. 0x81 gives V 1 and
    // PRF 1.
    m_v = start[3] >> 7;
    m_prf = start[3] & 0x7F;
    m_csbId = loadBe32(start + 4);
    m_nCs = nCs;
    m_mapType = start[9];
    for (unsigned i = 0; i < nCs; ++i) {
        // An entry is the policy number (1 byte), the SSRC (4) and the ROC (4); entry 1 starts at
        // offset 19. addStream takes them in another order, with the policy after the ROC.
        const uint8_t* e = start + 10 + 9 * i;
        m_map.addStream(loadBe32(e + 1), loadBe32(e + 5), e[0], 0);
    }
    parsedTo(10 + 9 * int(nCs), true);
}

void CMikeyPayloadHDR::WriteData(uint8_t* out, int len) const {
    if (!checkWriteLength(len, "[%p], check failed, %d != %d \n")) return;
    std::memset(out, 0, size_t(len));
    out[0] = static_cast<uint8_t>(m_version);
    out[1] = static_cast<uint8_t>(m_dataType);
    out[2] = static_cast<uint8_t>(NextType());
    out[3] = static_cast<uint8_t>(((m_v & 1) << 7) | (m_prf & 0x7F));
    storeBe32(out + 4, m_csbId);
    // The count byte is taken from the map, as length() does, so it agrees with the number of
    // entries written below even if m_nCs differs.
    out[8] = static_cast<uint8_t>(m_map.size());
    out[9] = static_cast<uint8_t>(m_mapType);
    uint8_t* e = out + 10;
    for (const auto& entry : m_map.entries()) {
        e[0] = entry.policyNo;
        storeBe32(e + 1, entry.ssrc);
        storeBe32(e + 5, entry.roc);
        e += 9;
    }
}

void CMikeyPayloadHDR::DebugDump() const {
    CV_LOG(LOG_DEBUG, "[%p], HDR version=%u type=%s v=%u prf=%s csb_id=%u #cs=%u map_type=%u\n",
           static_cast<const void*>(this), m_version, dataTypeName(m_dataType), m_v, prfName(m_prf), m_csbId,
           unsigned(m_map.size()), m_mapType);
    for (const auto& e : m_map.entries())
        CV_LOG(LOG_DEBUG, "[%p], cs policy=%u ssrc=%u roc=%u\n", static_cast<const void*>(this), e.policyNo, e.ssrc,
               e.roc);
}

// ---- T ----

uint64_t CMikeyPayloadT::ntpUtcNow() {
    const int64_t us = Ostrel::CTime::realtimeMicros();
    // 2208988800 is the number of seconds from 1900, where NTP counts from, to the Unix epoch of
    // 1970.
    const uint64_t seconds = uint64_t(us / 1000000) + 2208988800ULL;
    // Scales microseconds to units of 1/2^32 second: 500000 becomes 0x80000000, one half. The
    // shift comes before the division to keep the precision, and the product stays below 2^52, so
    // it fits 64 bits.
    const uint64_t fraction = (uint64_t(us % 1000000) << 32) / 1000000;
    return (seconds << 32) | (fraction & 0xFFFFFFFFu);
}

CMikeyPayloadT::CMikeyPayloadT() : CMikeyPayload(mikeyPayloadT), m_type(mikeyTsNtpUtc), m_value(ntpUtcNow()) {}

CMikeyPayloadT::CMikeyPayloadT(uint32_t type, uint64_t value)
    : CMikeyPayload(mikeyPayloadT), m_type(type), m_value(value) {}

CMikeyPayloadT::CMikeyPayloadT(const uint8_t* start, int lengthLimit) : CMikeyPayload(mikeyPayloadT) {
    markParsed(0);
    if (!start || lengthLimit < 2) {
        CV_LOG(LOG_ERR, "[%p], invalid param %p, %d\n", static_cast<void*>(this), static_cast<const void*>(start),
               lengthLimit);
        parsedTo(0, false);
        return;
    }
    const uint32_t type = start[1];
    // The type is checked before the size because it decides the size: 2 + 4 bytes for a counter,
    // 2 + 8 for the two NTP forms.
    if (type > mikeyTsCounter) {
        CV_LOG(LOG_ERR, "[%p], error type: %d\n", static_cast<void*>(this), int(type));
        parsedTo(0, false);
        return;
    }
    const int size = type == mikeyTsCounter ? 6 : 10;
    if (lengthLimit < size) {
        CV_LOG(LOG_ERR, "[%p], check failed %u != %d \n", static_cast<void*>(this), unsigned(lengthLimit), size);
        parsedTo(0, false);
        return;
    }
    setNextType(start[0]);
    m_type = type;
    m_value = type == mikeyTsCounter ? loadBe32(start + 2) : loadBeN(start + 2, 8);
    parsedTo(size, true);
}

void CMikeyPayloadT::WriteData(uint8_t* out, int len) const {
    if (!checkWriteLength(len, "[%p], check failed, %d != %d \n")) return;
    out[0] = static_cast<uint8_t>(NextType());
    out[1] = static_cast<uint8_t>(m_type);
    if (m_type == mikeyTsNtpUtc || m_type == mikeyTsNtp) {
        storeBeN(out + 2, m_value, 8);
    } else if (m_type == mikeyTsCounter) {
        // A counter has four bytes on the wire, so just the low 32 bits of the value are sent.
        storeBe32(out + 2, static_cast<uint32_t>(m_value));
    } else {
        CV_LOG(LOG_ERR, "[%p], not support %d\n", static_cast<const void*>(this), int(m_type));
    }
}

void CMikeyPayloadT::DebugDump() const {
    CV_LOG(LOG_DEBUG, "[%p], T type=%u value=%llx\n", static_cast<const void*>(this), m_type,
           static_cast<unsigned long long>(m_value));
}

// ---- RAND ----

CMikeyPayloadRAND::CMikeyPayloadRAND() : CMikeyPayload(mikeyPayloadRand), m_rand(16) {
    // On failure the object still reports valid() and a length of 18, so a caller has to ask
    // randomOk() before it uses the bytes.
    if (!mikeyRandom(m_rand.data(), m_rand.size())) {
        CV_LOG(LOG_ERR, "[%p], RAND_bytes failed \n", static_cast<void*>(this));
        m_randomOk = false;
    }
}

CMikeyPayloadRAND::CMikeyPayloadRAND(int length, const uint8_t* bytes) : CMikeyPayload(mikeyPayloadRand) {
    // The wire length is one byte, hence the limit of 255. Null, empty or longer input leaves the
    // value empty and length() at 2.
    if (bytes && length > 0 && length <= 255) m_rand.assign(bytes, bytes + length);
}

CMikeyPayloadRAND::CMikeyPayloadRAND(const uint8_t* start, int lengthLimit) : CMikeyPayload(mikeyPayloadRand) {
    markParsed(0);
    if (!start || lengthLimit < 2) {
        CV_LOG(LOG_ERR, "[%p], invalid param %d, %p \n", static_cast<void*>(this), lengthLimit,
               static_cast<const void*>(start));
        parsedTo(0, false);
        return;
    }
    const int n = start[1];
    // A declared length of 0 passes and gives an empty value; the payload then takes 2 bytes.
    if (lengthLimit < n + 2) {
        CV_LOG(LOG_ERR, "[%p], check failed, %d, %d\n", static_cast<void*>(this), lengthLimit, n + 2);
        parsedTo(0, false);
        return;
    }
    setNextType(start[0]);
    m_rand.assign(start + 2, start + 2 + n);
    parsedTo(n + 2, true);
}

void CMikeyPayloadRAND::WriteData(uint8_t* out, int len) const {
    if (!checkWriteLength(len, "[%p], check failed %d != %d \n")) return;
    out[0] = static_cast<uint8_t>(NextType());
    out[1] = static_cast<uint8_t>(m_rand.size());
    if (!m_rand.empty()) std::memcpy(out + 2, m_rand.data(), m_rand.size());
}

void CMikeyPayloadRAND::DebugDump() const {
    CV_LOG(LOG_DEBUG, "[%p], RAND %s\n", static_cast<const void*>(this), hex(m_rand.data(), m_rand.size()).c_str());
}

// ---- SP ----

CMikeyPayloadSP::CMikeyPayloadSP(uint8_t policyNo, uint8_t protType)
    : CMikeyPayload(mikeyPayloadSp), m_policyNo(policyNo), m_protType(protType) {}

CMikeyPayloadSP::CMikeyPayloadSP(const uint8_t* start, int lengthLimit) : CMikeyPayload(mikeyPayloadSp) {
    markParsed(0);
    if (!start) {
        CV_LOG(LOG_ERR, "[%p], start is null \n", static_cast<void*>(this));
        parsedTo(0, false);
        return;
    }
    if (lengthLimit < 5) {
        CV_LOG(LOG_ERR, "[%p], check failed, %u != %d \n", static_cast<void*>(this), unsigned(lengthLimit), 5);
        parsedTo(0, false);
        return;
    }
    // Length of the parameter list alone, without the 5 bytes in front of it.
    const int declared = loadBe16(start + 3);
    if (lengthLimit < 5 + declared) {
        CV_LOG(LOG_ERR, "[%p], check failed, %u != %d \n", static_cast<void*>(this), unsigned(lengthLimit),
               5 + declared);
        parsedTo(0, false);
        return;
    }
    int pos = 5;
    const int end = 5 + declared;
    while (pos < end) {
        // The first half makes sure the parameter's length byte is inside the list before the
        // second half reads it. With 4 bytes left and a length byte of 3, the parameter would need
        // 5 and the parse fails.
        if (end - pos < 2 || end - pos < 2 + start[pos + 1]) {
            CV_LOG(LOG_ERR, "[%p], check failed, %u != %d \n", static_cast<void*>(this), unsigned(end - pos), 2);
            // Parameters read before the bad one are dropped, so a payload that breaks off midway
            // holds no partial policy.
            m_params.clear();
            m_paramLength = 0;
            parsedTo(0, false);
            return;
        }
        addMikeyPolicyParam(start[pos], start[pos + 1], start + pos + 2);
        pos += 2 + start[pos + 1];
    }
    setNextType(start[0]);
    m_policyNo = start[1];
    m_protType = start[2];
    // Repeated types collapse, so the length is the one read, not recounted.
    parsedTo(end, true);
    // The two totals differ when a type was repeated. Two parameters of the same type with 1-byte
    // values declare 6 bytes, but one remains and counts 3, so the payload becomes invalid while
    // its parsed size stays at 11.
    if (m_paramLength != declared) {
        CV_LOG(LOG_ERR, "[%p], check failed, %u != %d \n", static_cast<void*>(this), unsigned(m_paramLength),
               declared);
        parsedTo(end, false);
    }
}

// Keeps one parameter per type: an older one is removed and the new one goes to the end, which
// changes the order on the wire. m_paramLength must follow each change, since length() is built on
// it. Replacing a 1-byte value by a 4-byte one takes off 3 and adds 6.
void CMikeyPayloadSP::addMikeyPolicyParam(uint8_t type, uint8_t length, const uint8_t* value) {
    for (auto it = m_params.begin(); it != m_params.end(); ++it) {
        if (it->type == type) {
            m_paramLength -= 2 + static_cast<int>(it->value.size());
            // The erase makes the iterator unusable, so the loop must end here; no second match
            // can exist.
            m_params.erase(it);
            break;
        }
    }
    MikeySpParam param;
    param.type = type;
    // A null value or zero length stores an empty value. The count below uses the stored size, not
    // the argument, so it matches what WriteData puts out.
    if (value && length) param.value.assign(value, value + length);
    m_paramLength += 2 + static_cast<int>(param.value.size());
    m_params.push_back(std::move(param));
}

// The pointer goes into m_params and is good until the next addMikeyPolicyParam, which may move or
// erase the elements.
const MikeySpParam* CMikeyPayloadSP::getParameterType(uint8_t type) const {
    for (const auto& p : m_params)
        if (p.type == type) return &p;
    return nullptr;
}

void CMikeyPayloadSP::WriteData(uint8_t* out, int len) const {
    if (!checkWriteLength(len, "[%p], check failed, %d != %d \n")) return;
    out[0] = static_cast<uint8_t>(NextType());
    out[1] = m_policyNo;
    out[2] = m_protType;
    storeBe16(out + 3, static_cast<unsigned>(m_paramLength));
    uint8_t* p = out + 5;
    for (const auto& param : m_params) {
        p[0] = param.type;
        p[1] = static_cast<uint8_t>(param.value.size());
        if (!param.value.empty()) std::memcpy(p + 2, param.value.data(), param.value.size());
        p += 2 + param.value.size();
    }
}

void CMikeyPayloadSP::DebugDump() const {
    CV_LOG(LOG_DEBUG, "[%p], SP policy=%u prot=%u params=%d\n", static_cast<const void*>(this), m_policyNo,
           m_protType, m_paramLength);
    for (const auto& p : m_params)
        CV_LOG(LOG_DEBUG, "[%p], type=%u value=%s\n", static_cast<const void*>(this), p.type,
               hex(p.value.data(), p.value.size()).c_str());
}

// ---- KEMAC ----

CMikeyPayloadKEMAC::CMikeyPayloadKEMAC(uint32_t encrAlg, int dataLength, const uint8_t* data, uint32_t macAlg,
                                       const uint8_t* mac)
    : CMikeyPayload(mikeyPayloadKemac), m_encrAlg(encrAlg) {
    CV_LOG(LOG_DEBUG, "[%p], m_encr_data_length %d\n", static_cast<void*>(this), dataLength);
    // The bytes are copied, so the caller keeps its own buffer and is responsible for wiping it.
    if (data && dataLength > 0) m_encrData.assign(data, data + dataLength);
    SetMac(macAlg, mac);
}

CMikeyPayloadKEMAC::CMikeyPayloadKEMAC(const uint8_t* start, int lengthLimit) : CMikeyPayload(mikeyPayloadKemac) {
    markParsed(0);
    if (!start || lengthLimit < 5) {
        CV_LOG(LOG_ERR, "[%p], check fail, %d, %p \n ", static_cast<void*>(this), lengthLimit,
               static_cast<const void*>(start));
        parsedTo(0, false);
        return;
    }
    const int n = loadBe16(start + 2);
    // The 5 covers the next type, the encryption, the two length bytes and the MAC algorithm,
    // which stands behind the data. It must be checked before that byte is read: with 32 data
    // bytes it is at offset 36.
    if (lengthLimit < n + 5) {
        CV_LOG(LOG_ERR, "[%p], check fail, %d, %d \n ", static_cast<void*>(this), lengthLimit, n + 5);
        parsedTo(0, false);
        return;
    }
    const uint32_t macAlg = start[4 + n];
    // The MAC length follows from the algorithm, so with an unknown one the end of the payload
    // could not be found.
    if (macAlg > 1) {
        CV_LOG(LOG_ERR, "[%p], not support %d \n", static_cast<void*>(this), int(macAlg));
        parsedTo(0, false);
        return;
    }
    // With algorithm 1 the MAC needs 20 bytes more: 32 data bytes then make a payload of 57.
    if (macAlg == 1 && lengthLimit < n + 5 + mikeyMacLength) {
        CV_LOG(LOG_ERR, "[%p], check failed (%d != %d) \n", static_cast<void*>(this), lengthLimit,
               n + 5 + mikeyMacLength);
        parsedTo(0, false);
        return;
    }
    setNextType(start[0]);
    m_encrAlg = start[1];
    m_encrData.assign(start + 4, start + 4 + n);
    m_macAlg = macAlg;
    if (macAlg == 1) std::memcpy(m_mac, start + 5 + n, mikeyMacLength);
    parsedTo(n + 5 + (macAlg == 1 ? mikeyMacLength : 0), true);
}

CMikeyPayloadKEMAC::~CMikeyPayloadKEMAC() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    if (!m_encrData.empty()) OPENSSL_cleanse(m_encrData.data(), m_encrData.size());
}

void CMikeyPayloadKEMAC::SetMac(uint32_t macAlg, const uint8_t* mac) {
    // An unsupported algorithm falls back to 0, meaning no MAC, so length() and macData() also
    // change with this call.
    if (macAlg > 1) {
        CV_LOG(LOG_ERR, "[%p], not support %d\n", static_cast<void*>(this), int(macAlg));
        m_macAlg = 0;
        return;
    }
    m_macAlg = macAlg;
    if (macAlg == 1) {
        // A null MAC with algorithm 1 leaves 20 zero bytes. length() counts them already, so a
        // later call can put in the real value without changing the size of the message.
        if (mac)
            std::memcpy(m_mac, mac, mikeyMacLength);
        else
            std::memset(m_mac, 0, mikeyMacLength);
    }
}

void CMikeyPayloadKEMAC::WriteData(uint8_t* out, int len) const {
    if (!checkWriteLength(len, "[%p], check failed, %d != %d \n")) return;
    const size_t n = m_encrData.size();
    out[0] = static_cast<uint8_t>(NextType());
    out[1] = static_cast<uint8_t>(m_encrAlg);
    storeBe16(out + 2, static_cast<unsigned>(n));
    if (n) std::memcpy(out + 4, m_encrData.data(), n);
    out[4 + n] = static_cast<uint8_t>(m_macAlg);
    if (m_macAlg == 1) std::memcpy(out + 5 + n, m_mac, mikeyMacLength);
}

void CMikeyPayloadKEMAC::DebugDump() const {
    // The data is the encrypted key data: shown only by its length.
    CV_LOG(LOG_DEBUG, "[%p], KEMAC encr=%u data_len=%u mac_alg=%u\n", static_cast<const void*>(this), m_encrAlg,
           unsigned(m_encrData.size()), m_macAlg);
}

// Null covers a missing key or IV, a failed cipher call and an unknown algorithm. Whether the
// plain bytes formed good payloads has to be read from the returned chain. The caller must supply
// firstType, as the encrypted data does not carry the type of its first payload.
std::unique_ptr<CMikeyPayloads> CMikeyPayloadKEMAC::decodePayloads(int firstType, const uint8_t* key, int keyLength,
                                                                   const uint8_t* iv) const {
    // CTR mode adds no padding, so the plain text has the size of the encrypted data.
    std::vector<uint8_t> plain(m_encrData.size());
    if (m_encrAlg == 0) {
        plain = m_encrData;
    } else if (m_encrAlg == 1) {
        if (!key || !iv) return nullptr;
        CAES aes(key, size_t(keyLength));
        // CTR combines the data with a key stream by XOR, so the encrypt call also decrypts.
        if (!aes.ctr_encrypt(m_encrData.data(), m_encrData.size(), plain.data(), iv)) {
            // A failed call may have left part of the plain text behind.
            OPENSSL_cleanse(plain.data(), plain.size());
            return nullptr;
        }
    } else {
        CV_LOG(LOG_ERR, "[%p],  Error !!Unknown encryption algorithm\n", static_cast<const void*>(this));
        return nullptr;
    }
    auto chain = std::make_unique<CMikeyPayloads>();
    chain->parseChain(firstType, plain.data(), static_cast<int>(plain.size()));
    // Wiped after parsing, since the plain keys would otherwise stay in freed memory. The parse
    // constructors copy the fields they keep, so the chain does not need this buffer.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return chain;
}

// ---- key data ----

CMikeyPayloadKeyData::CMikeyPayloadKeyData(uint32_t keyType, uint32_t kvType, const uint8_t* key, int keyLength)
    : CMikeyPayload(mikeyPayloadKeyData), m_keyType(keyType), m_kvType(kvType) {
    // The length goes into a 16-bit field, hence the upper limit. Bad arguments leave the key
    // empty but the object is still built, so a caller that needs a key should look at keyData().
    if (!key || keyLength < 1 || keyLength > 0xFFFF) {
        CV_LOG(LOG_ERR, "[%p], args invalid, key_data:%p, key_data_len::%d \n", static_cast<void*>(this),
               static_cast<const void*>(key), keyLength);
    } else {
        m_key.assign(key, size_t(keyLength));
    }
    // The SPI is drawn here and not passed in; it can be read back through kvData(). If the draw
    // fails, randomOk() turns false.
    if (kvType == mikeyKvSpi) {
        m_kv.resize(4);
        if (!mikeyRandom(m_kv.data(), 4)) {
            CV_LOG(LOG_ERR, "[%p], RAND_bytes failed \n", static_cast<void*>(this));
            m_randomOk = false;
        }
    }
}

CMikeyPayloadKeyData::CMikeyPayloadKeyData(const uint8_t* start, int lengthLimit)
    : CMikeyPayload(mikeyPayloadKeyData) {
    markParsed(0);
    if (!start || lengthLimit < 4) {
        CV_LOG(LOG_ERR, "[%p], invalid param %d, %p \n", static_cast<void*>(this), lengthLimit,
               static_cast<const void*>(start));
        parsedTo(0, false);
        return;
    }
    // The reads below are not checked one by one. They rely on the reader remembering a failure,
    // which is tested once before any member is set.
    ByteReader r(start, size_t(lengthLimit));
    const uint8_t next = r.u8();
    // The high half is the key type and the low half the KV type: 0x21 is a TEK with an SPI.
    const uint8_t types = r.u8();
    const uint32_t keyType = types >> 4;
    const uint32_t kvType = types & 15;
    const size_t keyLength = r.u16();
    const uint8_t* key = r.bytes(keyLength);
    // A pointer that stays null marks a field this payload does not have; the assignments at the
    // end go by that.
    const uint8_t* salt = nullptr;
    size_t saltLength = 0;
    // The salt fields stand only with the +SALT key types (RFC 3830 section 6.13).
    if (keyType == mikeyKeyTgkSalt || keyType == mikeyKeyTekSalt) {
        saltLength = r.u16();
        salt = r.bytes(saltLength);
    }
    const uint8_t* kv = nullptr;
    size_t kvLength = 0;
    const uint8_t* kvTo = nullptr;
    size_t kvToLength = 0;
    if (kvType == mikeyKvSpi) {
        kvLength = r.u8();
        kv = r.bytes(kvLength);
    } else if (kvType == mikeyKvInterval) {
        kvLength = r.u8();
        kv = r.bytes(kvLength);
        kvToLength = r.u8();
        kvTo = r.bytes(kvToLength);
    } else if (kvType != mikeyKvNull) {
        // Asking for one byte more than is left makes the reader fail, which sends an unknown KV
        // type down the same error path as short input.
        r.skip(r.left() + 1);  // no known layout: refuse
    }
    if (r.failed() || keyType > mikeyKeyTekSalt) {
        CV_LOG(LOG_ERR, "[%p], check failed %d < %d \n", static_cast<void*>(this), lengthLimit,
               static_cast<int>(keyLength));
        parsedTo(0, false);
        return;
    }
    setNextType(next);
    m_keyType = keyType;
    m_kvType = kvType;
    m_key.assign(key, keyLength);
    if (salt) m_salt.assign(salt, saltLength);
    if (kv) m_kv.assign(kv, kv + kvLength);
    if (kvTo) m_kvTo.assign(kvTo, kvTo + kvToLength);
    // The reader's position is the payload's real size. Bytes after it belong to whatever follows
    // in the chain.
    parsedTo(static_cast<int>(r.pos()), true);
}

// Must add up the same fields that WriteData puts out. A 16-byte TGK with a 14-byte salt and a
// 4-byte SPI gives 4 + 16 + 2 + 14 + 1 + 4 = 41. A KV type without a known layout gives 0.
int CMikeyPayloadKeyData::length() const {
    int n = 4 + static_cast<int>(m_key.size());
    if (m_keyType == mikeyKeyTgkSalt || m_keyType == mikeyKeyTekSalt) n += 2 + static_cast<int>(m_salt.size());
    if (m_kvType == mikeyKvNull) return n;
    if (m_kvType == mikeyKvSpi) return n + 1 + static_cast<int>(m_kv.size());
    if (m_kvType == mikeyKvInterval) return n + 2 + static_cast<int>(m_kv.size() + m_kvTo.size());
    return 0;
}

void CMikeyPayloadKeyData::WriteData(uint8_t* out, int len) const {
    // For an unknown KV type length() is 0, so a given length of 0 passes the check; the second
    // test stops before anything is written to a buffer with no room.
    if (!checkWriteLength(len, "[%p], check failed, %d != %d \n") || len == 0) return;
    uint8_t* p = out;
    *p++ = static_cast<uint8_t>(NextType());
    *p++ = static_cast<uint8_t>(((m_keyType & 15) << 4) | (m_kvType & 15));
    storeBe16(p, static_cast<unsigned>(m_key.size()));
    p += 2;
    if (!m_key.empty()) std::memcpy(p, m_key.data(), m_key.size());
    p += m_key.size();
    if (m_keyType == mikeyKeyTgkSalt || m_keyType == mikeyKeyTekSalt) {
        storeBe16(p, static_cast<unsigned>(m_salt.size()));
        p += 2;
        if (!m_salt.empty()) std::memcpy(p, m_salt.data(), m_salt.size());
        p += m_salt.size();
    }
    // An interval begins with the same shape as an SPI, a length byte and its bytes, so both share
    // this step; the interval then adds its second field.
    if (m_kvType == mikeyKvSpi || m_kvType == mikeyKvInterval) {
        *p++ = static_cast<uint8_t>(m_kv.size());
        if (!m_kv.empty()) std::memcpy(p, m_kv.data(), m_kv.size());
        p += m_kv.size();
    }
    if (m_kvType == mikeyKvInterval) {
        *p++ = static_cast<uint8_t>(m_kvTo.size());
        if (!m_kvTo.empty()) std::memcpy(p, m_kvTo.data(), m_kvTo.size());
    }
}

void CMikeyPayloadKeyData::DebugDump() const {
    CV_LOG(LOG_DEBUG, "[%p], KEYDATA key_type=%u kv_type=%u key_len=%u salt_len=%u kv_len=%u\n",
           static_cast<const void*>(this), m_keyType, m_kvType, unsigned(m_key.size()), unsigned(m_salt.size()),
           unsigned(m_kv.size()));
}

// ---- V ----

CMikeyPayloadV::CMikeyPayloadV(uint32_t macAlg, const uint8_t* mac) : CMikeyPayload(mikeyPayloadV) {
    // Refusing the algorithm leaves m_macAlg at 0, so the payload is 2 bytes long and verData() is
    // null.
    if (macAlg > 1) {
        CV_LOG(LOG_ERR, "[%p], not support %d \n", static_cast<void*>(this), int(macAlg));
        return;
    }
    m_macAlg = macAlg;
    // With a null MAC the array keeps its initial zeros, and SetMac can fill it in later.
    if (macAlg == 1 && mac) std::memcpy(m_mac, mac, mikeyMacLength);
}

CMikeyPayloadV::CMikeyPayloadV(const uint8_t* start, int lengthLimit) : CMikeyPayload(mikeyPayloadV) {
    markParsed(0);
    if (!start || lengthLimit < 2) {
        CV_LOG(LOG_ERR, "[%p], invalid param %p, %d \n", static_cast<void*>(this), static_cast<const void*>(start),
               lengthLimit);
        parsedTo(0, false);
        return;
    }
    const uint32_t alg = start[1];
    if (alg > 1) {
        CV_LOG(LOG_ERR, "[%p], not support %d \n", static_cast<void*>(this), int(alg));
        parsedTo(0, false);
        return;
    }
    // The two leading bytes and the 20-byte MAC make 22; algorithm 0 ends after the first two.
    if (alg == 1 && lengthLimit < 2 + mikeyMacLength) {
        CV_LOG(LOG_ERR, "[%p], check fail, %d \n", static_cast<void*>(this), lengthLimit);
        parsedTo(0, false);
        return;
    }
    setNextType(start[0]);
    m_macAlg = alg;
    if (alg == 1) std::memcpy(m_mac, start + 2, mikeyMacLength);
    parsedTo(alg == 1 ? 2 + mikeyMacLength : 2, true);
}

// Unlike the KEMAC method of the same name, this one never changes the algorithm, so length()
// stays the same. With algorithm 0 the bytes are ignored.
void CMikeyPayloadV::SetMac(const uint8_t* mac) {
    if (!mac) {
        CV_LOG(LOG_ERR, "[%p], data is null \n", static_cast<void*>(this));
        return;
    }
    if (m_macAlg == 1) std::memcpy(m_mac, mac, mikeyMacLength);
}

void CMikeyPayloadV::WriteData(uint8_t* out, int len) const {
    if (!checkWriteLength(len, "[%p], check failed, %d != %d \n")) return;
    out[0] = static_cast<uint8_t>(NextType());
    out[1] = static_cast<uint8_t>(m_macAlg);
    if (m_macAlg == 1) std::memcpy(out + 2, m_mac, mikeyMacLength);
}

void CMikeyPayloadV::DebugDump() const {
    CV_LOG(LOG_DEBUG, "[%p], V mac_alg=%u\n", static_cast<const void*>(this), m_macAlg);
}

// ---- ID ----

CMikeyPayloadID::CMikeyPayloadID(uint32_t idType, int length, const uint8_t* data)
    : CMikeyPayload(mikeyPayloadId), m_idType(idType) {
    // The ID length field has 16 bits. Null, empty or longer input leaves the ID empty, and the
    // payload is then just its 4 leading bytes.
    if (data && length > 0 && length <= 0xFFFF) m_id.assign(data, data + length);
}

CMikeyPayloadID::CMikeyPayloadID(const uint8_t* start, int lengthLimit) : CMikeyPayload(mikeyPayloadId) {
    markParsed(0);
    // The order of the tests matters: the length field at offset 2 is read once 4 bytes are known
    // to be there.
    if (!start || lengthLimit < 4 || lengthLimit < 4 + int(loadBe16(start + 2))) {
        CV_LOG(LOG_ERR, "[%p], Given data is too short to form a ID Payload\n", static_cast<void*>(this));
        parsedTo(0, false);
        return;
    }
    const int n = loadBe16(start + 2);
    setNextType(start[0]);
    m_idType = start[1];
    m_id.assign(start + 4, start + 4 + n);
    parsedTo(4 + n, true);
}

void CMikeyPayloadID::WriteData(uint8_t* out, int len) const {
    if (!checkWriteLength(len, "[%p], check failed, %d != %d \n")) return;
    out[0] = static_cast<uint8_t>(NextType());
    out[1] = static_cast<uint8_t>(m_idType);
    storeBe16(out + 2, static_cast<unsigned>(m_id.size()));
    if (!m_id.empty()) std::memcpy(out + 4, m_id.data(), m_id.size());
}

// ---- ERR ----

CMikeyPayloadERR::CMikeyPayloadERR(uint32_t errNo) : CMikeyPayload(mikeyPayloadErr), m_errNo(errNo) {}

CMikeyPayloadERR::CMikeyPayloadERR(const uint8_t* start, int lengthLimit) : CMikeyPayload(mikeyPayloadErr) {
    markParsed(0);
    if (!start || lengthLimit < 4) {
        CV_LOG(LOG_ERR, "[%p], Given data is too short to form a ERR Payload\n", static_cast<void*>(this));
        parsedTo(0, false);
        return;
    }
    // The last two of the four bytes are not looked at, whatever they hold; WriteData sends them
    // as zero.
    setNextType(start[0]);
    m_errNo = start[1];
    parsedTo(4, true);
}

void CMikeyPayloadERR::WriteData(uint8_t* out, int len) const {
    if (len != length()) {
        CV_LOG(LOG_ERR, "[%p], check failed, %d, %d \n", static_cast<const void*>(this), len, length());
        return;
    }
    out[0] = static_cast<uint8_t>(NextType());
    out[1] = static_cast<uint8_t>(m_errNo);
    out[2] = 0;
    out[3] = 0;
}

// Two kinds of failure need separate checks by the caller: null means the type has no parser,
// while bad bytes give an object whose valid() is false.
std::unique_ptr<CMikeyPayload> parsePayload(int type, const uint8_t* start, int lengthLimit) {
    switch (type) {
    // This type is -1, which the one-byte next-type field cannot hold. A header is therefore
    // parsed when a caller asks for it, not because another payload pointed to it.
    case mikeyPayloadHdr: return std::make_unique<CMikeyPayloadHDR>(start, lengthLimit);
    case mikeyPayloadKemac: return std::make_unique<CMikeyPayloadKEMAC>(start, lengthLimit);
    case mikeyPayloadT: return std::make_unique<CMikeyPayloadT>(start, lengthLimit);
    case mikeyPayloadId: return std::make_unique<CMikeyPayloadID>(start, lengthLimit);
    case mikeyPayloadV: return std::make_unique<CMikeyPayloadV>(start, lengthLimit);
    case mikeyPayloadSp: return std::make_unique<CMikeyPayloadSP>(start, lengthLimit);
    case mikeyPayloadRand: return std::make_unique<CMikeyPayloadRAND>(start, lengthLimit);
    case mikeyPayloadErr: return std::make_unique<CMikeyPayloadERR>(start, lengthLimit);
    case mikeyPayloadKeyData: return std::make_unique<CMikeyPayloadKeyData>(start, lengthLimit);
    // Type 0 marks the end of a chain and has no bytes of its own, so a caller walking the chain
    // should stop before it asks for this one.
    case mikeyPayloadLast: CV_LOG(LOG_ERR, "MIKEYPAYLOAD_LAST_PAYLOAD:!!\n"); return nullptr;
    default: CV_LOG(LOG_ERR, "PlayType not support!!!\n"); return nullptr;
    }
}

} // namespace Corvalent
} // namespace Norvi
