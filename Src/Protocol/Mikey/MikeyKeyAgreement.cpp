/*
 * Derives MIKEY keys and keeps the state of one exchange. Key requests pass through key_deriv,
 * which builds a label from the derivation constant, the stream id, the CSB ID and the RAND, then
 * runs prf over either the TGK or the pre-shared key. The RAND and CSB ID must therefore be in
 * place before a key is requested, and changing either gives different keys. CAES turns a key and
 * an IV into a counter-mode keystream. Beside the keys sit the stream map, addressed by 1-based
 * position, and a flat list of policy parameters backed by a default table.
 */
#include "Protocol/Mikey/MikeyKeyAgreement.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Protocol/Mikey/MikeyMessage.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    // Without the self-check, assign would wipe the source before copying it.
    if (this != &other) assign(other.data(), other.size());
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The old secret is wiped first, because the vector move may free its buffer as it stands.
        wipe();
        m_bytes = std::move(other.m_bytes);
    }
    return *this;
}

// The old contents are gone before the copy starts, so data must not point into this object's own
// buffer. Null data or size 0 leaves the object empty.
void SecretBytes::assign(const uint8_t* data, size_t size) {
    wipe();
    // Reserve first so that no reallocation leaves a stray copy behind.
    std::vector<uint8_t> fresh;
    fresh.reserve(size);
    if (data && size) fresh.assign(data, data + size);
    m_bytes.swap(fresh);
}

// Unlike a vector's resize, this keeps none of the old bytes.
void SecretBytes::resize(size_t size) {
    wipe();
    std::vector<uint8_t> fresh(size, 0);
    m_bytes.swap(fresh);
}

void SecretBytes::wipe() {
    // Cleansing has to come before clear(), which drops the size. OPENSSL_cleanse is used because
    // a plain memset on memory about to be released may be optimised away.
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

bool mikeyRandom(uint8_t* out, size_t size) {
    if (size == 0) return true;
    return Calvess_Rand(out, static_cast<unsigned>(size)) == 0;
}

bool p(const uint8_t* s, size_t sLength, const uint8_t* label, size_t labelLength, unsigned m, uint8_t* out) {
    // A(0) = label; A(i) = HMAC(s, A(i-1)); block i = HMAC(s, A(i) || label).
    static const uint8_t emptyKey[1] = {0};
    // An empty s still passes a non-null pointer; the length given to HMAC stays 0, so the
    // placeholder byte is not hashed.
    const uint8_t* key = sLength ? s : emptyKey;
    std::vector<uint8_t> a(label, label + labelLength);
    std::vector<uint8_t> input;
    uint8_t mac[EVP_MAX_MD_SIZE];
    bool ok = true;
    for (unsigned i = 0; i < m && ok; ++i) {
        unsigned macLen = 0;
        if (!HMAC(EVP_sha1(), key, static_cast<int>(sLength), a.data(), a.size(), mac, &macLen) || macLen != 20) {
            CV_LOG(LOG_ERR, "invalid hmac_output_length:%u  \n", macLen);
            ok = false;
            break;
        }
        // The chain advances before the output block is made, so block 0 already uses A(1). Each
        // later round feeds on the previous A, not on the previous output block.
        a.assign(mac, mac + 20);
        input.assign(a.begin(), a.end());
        input.insert(input.end(), label, label + labelLength);
        if (!HMAC(EVP_sha1(), key, static_cast<int>(sLength), input.data(), input.size(), out + 20 * i, &macLen) ||
            macLen != 20) {
            CV_LOG(LOG_ERR, "invalid hmac_output_length:%u  \n", macLen);
            ok = false;
        }
    }
    // Failures leave the loop instead of returning, so these wipes run on both outcomes.
    OPENSSL_cleanse(mac, sizeof(mac));
    if (!a.empty()) OPENSSL_cleanse(a.data(), a.size());
    if (!input.empty()) OPENSSL_cleanse(input.data(), input.size());
    return ok;
}

// Cuts the in-key into pieces and XORs their P outputs together. A 40-byte in-key gives n = 71 /
// 32 = 2, pieces of 32 and 8 bytes; 30 output bytes give m = 49 / 20 = 2 blocks. out must not
// overlap inkey, since it is cleared before the key is read.
bool prf(const uint8_t* inkey, size_t inkeyLength, const uint8_t* label, size_t labelLength, uint8_t* out,
         size_t outLength) {
    std::memset(out, 0, outLength);
    if (inkeyLength == 0 || outLength == 0) return true;
    const size_t n = (inkeyLength + 31) / 32;
    const unsigned m = static_cast<unsigned>((outLength + 19) / 20);
    SecretBytes block;
    // P writes whole 20-byte blocks, so the scratch buffer may be longer than outLength; for 30
    // bytes wanted it holds 40, and the last 10 are dropped.
    block.resize(size_t(m) * 20);
    for (size_t i = 0; i < n; ++i) {
        const size_t start = i * 32;
        const size_t pieceLength = std::min<size_t>(32, inkeyLength - start);
        if (!p(inkey + start, pieceLength, label, labelLength, m, block.data())) {
            // By now out may hold the XOR of earlier pieces, which must not be taken for a key.
            OPENSSL_cleanse(out, outLength);
            return false;
        }
        for (size_t k = 0; k < outLength; ++k) out[k] ^= block.data()[k];
    }
    return true;
}

uint32_t mikeyDerivConstant(int type) {
    // The order must match MikeyKeyDerivType, whose values index this table.
    static const uint32_t constants[] = {0x2AD01C64, 0x39A2C14B, 0x150533E1, 0x29B88916,
                                         0x2D22AC75, 0x15798CEF, 0x1B5C7973};
    return type >= 0 && type < 7 ? constants[type] : 0;
}

// keyLength is in bytes. A null key, another length or a failed setup leaves m_ctx null, so
// valid() is false and encrypt fails; m_ctx is set only once the cipher is ready.
CAES::CAES(const uint8_t* key, size_t keyLength) {
    const EVP_CIPHER* cipher = keyLength == 16   ? EVP_aes_128_ecb()
                               : keyLength == 24 ? EVP_aes_192_ecb()
                               : keyLength == 32 ? EVP_aes_256_ecb()
                                                 : nullptr;
    if (!cipher || !key) return;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return;
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    m_ctx = ctx;
}

// EVP_CIPHER_CTX_free accepts null, so an object whose setup failed needs no special case.
CAES::~CAES() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(m_ctx)); }

// ECB carries nothing from one block to the next, so one context serves any number of independent
// calls.
bool CAES::encrypt(const uint8_t in[16], uint8_t out[16]) {
    if (!m_ctx) return false;
    int outLen = 0;
    return EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(m_ctx), out, &outLen, in, 16) == 1 && outLen == 16;
}

// Reads just the first 14 bytes of iv; the last two counter bytes are overwritten with the block
// index. For 40 bytes the indexes are 0, 1 and 2, and the third block supplies only 8 bytes. The
// limit is 65536 * 16 = 1048576 bytes, beyond which the index would repeat and so would the
// keystream.
bool CAES::get_ctr_cipher_stream(uint8_t* out, size_t length, const uint8_t* iv) {
    if (!iv) {
        CV_LOG(LOG_ERR, "[%p], iv is NULL\n", static_cast<void*>(this));
        return false;
    }
    // The counter is 16 bits wide.
    if (length > size_t(65536) * 16) return false;
    uint8_t counter[16];
    uint8_t stream[16];
    std::memcpy(counter, iv, 14);
    bool ok = true;
    for (size_t pos = 0, index = 0; pos < length && ok; pos += 16, ++index) {
        storeBe16(counter + 14, static_cast<unsigned>(index));
        ok = encrypt(counter, stream);
        std::memcpy(out + pos, stream, std::min<size_t>(16, length - pos));
    }
    OPENSSL_cleanse(stream, sizeof(stream));
    return ok;
}

bool CAES::ctr_encrypt(const uint8_t* in, size_t length, uint8_t* out, const uint8_t* iv) {
    if (!in || !out) {
        CV_LOG(LOG_ERR, "[%p], input is %p, output is %p\n", static_cast<void*>(this), static_cast<const void*>(in),
               static_cast<void*>(out));
        return false;
    }
    SecretBytes stream;
    stream.resize(length);
    // The whole keystream is made before out is touched, so a failure here leaves out unchanged.
    // Working in place, with in equal to out, is fine.
    if (!get_ctr_cipher_stream(stream.data(), length, iv)) return false;
    for (size_t i = 0; i < length; ++i) out[i] = in[i] ^ stream.data()[i];
    return true;
}

// The first match wins if an SSRC occurs twice. 0 means not found, as ids start at 1.
uint8_t CMikeyCsIdMapSRTP::findCsId(uint32_t ssrc) const {
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].ssrc == ssrc) return static_cast<uint8_t>(i + 1);
    return 0;
}

// An unknown SSRC gives 0, which a stream whose counter is 0 also gives; use findCsId to tell them
// apart.
uint32_t CMikeyCsIdMapSRTP::findRoc(uint32_t ssrc) const {
    for (const auto& e : m_entries)
        if (e.ssrc == ssrc) return e.roc;
    return 0;
}

uint8_t CMikeyCsIdMapSRTP::findPolicyNo(uint32_t ssrc) const {
    for (const auto& e : m_entries)
        if (e.ssrc == ssrc) return e.policyNo;
    return 0;
}

void CMikeyCsIdMapSRTP::setSsrc(uint32_t ssrc, unsigned csId) {
    // An id of 0 or past the end is ignored without a report; setRoc does the same.
    if (csId >= 1 && csId <= m_entries.size()) m_entries[csId - 1].ssrc = ssrc;
}

void CMikeyCsIdMapSRTP::setRoc(uint32_t roc, unsigned csId) {
    if (csId >= 1 && csId <= m_entries.size()) m_entries[csId - 1].roc = roc;
}

// With two entries, csId 0 appends a stream that becomes id 3, csId 2 overwrites the second, and
// csId 4 changes nothing.
void CMikeyCsIdMapSRTP::addStream(uint32_t ssrc, uint32_t roc, uint8_t policyNo, unsigned csId) {
    if (csId == 0) {
        m_entries.push_back({policyNo, ssrc, roc});
    } else if (csId <= m_entries.size()) {
        m_entries[csId - 1] = {policyNo, ssrc, roc};
    }
}

// Defined here, where CMikeyMessage is included, because the header only forward-declares it and
// the unique_ptr members need the full type to delete it.
CKeyAgreement::CKeyAgreement() = default;
CKeyAgreement::~CKeyAgreement() = default;

bool CKeyAgreement::key_deriv(uint8_t csId, uint32_t csbId, const uint8_t* inkey, size_t inkeyLength, uint8_t* out,
                              size_t outLength, int type) {
    if (m_rand.empty()) {
        CV_LOG(LOG_ERR, "[%p], m_rand_ptr is NULL \n", static_cast<void*>(this));
        return false;
    }
    // With a 16-byte RAND the label is 25 bytes: constant at 0 to 3, csId at 4, CSB ID at 5 to 8,
    // RAND from 9.
    std::vector<uint8_t> label(9 + m_rand.size());
    storeBe32(label.data(), mikeyDerivConstant(type));
    label[4] = csId;
    storeBe32(label.data() + 5, csbId);
    std::memcpy(label.data() + 9, m_rand.data(), m_rand.size());
    return prf(inkey, inkeyLength, label.data(), label.size(), out, outLength);
}

bool CKeyAgreement::deriveFromTgk(uint8_t csId, uint8_t* out, size_t length, int type) {
    return key_deriv(csId, m_csbId, m_tgk.data(), m_tgk.size(), out, length, type);
}

bool CKeyAgreementPSK::deriveFromPsk(uint8_t* out, size_t length, int type) {
    return key_deriv(0xFF, csbId(), m_psk.data(), m_psk.size(), out, length, type);
}

bool CKeyAgreement::SetTgk(const uint8_t* data, size_t length) {
    if (length == 0) {
        CV_LOG(LOG_ERR, "[%p], args invalid, tgkLengthValue:%u  \n", static_cast<void*>(this), 0u);
        return false;
    }
    if (data) {
        m_tgk.assign(data, length);
        return true;
    }
    // The random bytes go into a separate buffer, so a failed draw leaves the previous TGK in
    // place.
    SecretBytes fresh;
    fresh.resize(length);
    if (!mikeyRandom(fresh.data(), length)) {
        CV_LOG(LOG_ERR, "[%p], RAND_bytes 0 \n", static_cast<void*>(this));
        return false;
    }
    m_tgk = std::move(fresh);
    return true;
}

// Rejected arguments keep the earlier data rather than clearing it.
void CKeyAgreement::setKvData(const uint8_t* data, int length) {
    if (!data || length <= 0) {
        CV_LOG(LOG_ERR, "[%p], args invalid, kv_data: %p, kv_length:%d  \n", static_cast<void*>(this),
               static_cast<const void*>(data), length);
        return;
    }
    m_kvData.assign(data, data + length);
}

// 255 means there is no map at all, while 0 means the map does not hold this SSRC.
uint8_t CKeyAgreement::GetSrtpCsId(uint32_t ssrc) const {
    if (!m_csIdMap) {
        CV_LOG(LOG_ERR, "[%p], m_csId_map is NULL\n", static_cast<const void*>(this));
        return 255;
    }
    return m_csIdMap->findCsId(ssrc);
}

uint32_t CKeyAgreement::GetSrtpRollCount(uint32_t ssrc) const {
    if (!m_csIdMap) {
        CV_LOG(LOG_ERR, "[%p], m_csId_map is NULL\n", static_cast<const void*>(this));
        return 0xFFFFFFFFu;
    }
    return m_csIdMap->findRoc(ssrc);
}

uint8_t CKeyAgreement::FindPolicyNo(uint32_t ssrc) const {
    if (!m_csIdMap) {
        CV_LOG(LOG_ERR, "[%p], m_csId_map is NULL\n", static_cast<const void*>(this));
        return 255;
    }
    return m_csIdMap->findPolicyNo(ssrc);
}

void CKeyAgreement::SetSrtpStreamSsrc(uint32_t ssrc, unsigned csId) {
    if (!m_csIdMap) {
        CV_LOG(LOG_ERR, "[%p], m_csId_map is NULL\n", static_cast<void*>(this));
        return;
    }
    m_csIdMap->setSsrc(ssrc, csId);
}

void CKeyAgreement::SetSrtpStreamRollCount(uint32_t roc, unsigned csId) {
    if (!m_csIdMap) {
        CV_LOG(LOG_ERR, "[%p], m_csId_map is NULL\n", static_cast<void*>(this));
        return;
    }
    m_csIdMap->setRoc(roc, csId);
}

void CKeyAgreement::addSrtpStream(uint32_t ssrc, uint32_t roc, uint8_t policyNo, unsigned csId) {
    if (!m_csIdMap) m_csIdMap = std::make_unique<CMikeyCsIdMapSRTP>();
    const size_t before = m_csIdMap->size();
    m_csIdMap->addStream(ssrc, roc, policyNo, csId);
    // Only an append raises the count; updating an entry or naming a missing id leaves the size,
    // and so m_nCs, as it was.
    if (m_csIdMap->size() > before) ++m_nCs;
}

// Picks the lowest number that no stored parameter uses: with 0, 1 and 3 taken it returns 2. The
// number is not reserved until a parameter is stored under it.
uint8_t CKeyAgreement::newPolicyNo() const {
    for (unsigned no = 0; no < 256; ++no) {
        bool used = false;
        for (const auto& pp : m_policies)
            if (pp.policyNo == no) {
                used = true;
                break;
            }
        if (!used) return static_cast<uint8_t>(no);
    }
    return 255;
}

namespace {
// Indexed by parameter type. It both fills new default policies and answers lookups that find no
// stored value, so an edit here affects both.
const uint8_t defaultSrtpPolicy[13] = {1, 16, 1, 20, 14, 0, 0, 1, 1, 0, 1, 10, 0};
}

uint8_t CKeyAgreement::SetDefaultPolicy(uint8_t protType) {
    const uint8_t no = newPolicyNo();
    if (protType != 0) {
        CV_LOG(LOG_ERR, "[%p], not support proto type : %d\n", static_cast<void*>(this), protType);
        return no;
    }
    for (uint8_t type = 0; type < 13; ++type) setPolicyParamType(no, 0, type, 1, &defaultSrtpPolicy[type]);
    return no;
}

// Removing any match before appending keeps at most one entry per policy number, protocol and
// type. A null value or zero length still stores an entry, with an empty value.
void CKeyAgreement::setPolicyParamType(uint8_t policyNo, uint8_t protType, uint8_t type, uint8_t length,
                                       const uint8_t* value) {
    m_policies.erase(std::remove_if(m_policies.begin(), m_policies.end(),
                                    [&](const MikeyPolicyParam& pp) {
                                        return pp.policyNo == policyNo && pp.protType == protType && pp.type == type;
                                    }),
                     m_policies.end());
    MikeyPolicyParam pp;
    pp.policyNo = policyNo;
    pp.protType = protType;
    pp.type = type;
    if (value && length) pp.value.assign(value, value + length);
    m_policies.push_back(std::move(pp));
}

// Only one-byte values are returned. A stored value of another length is passed over, and for
// protocol 0 the default is given instead, even when policyNo was never stored.
uint8_t CKeyAgreement::GetPolicyParamTypeValue(uint8_t policyNo, uint8_t protType, uint8_t type) const {
    for (const auto& pp : m_policies)
        if (pp.policyNo == policyNo && pp.protType == protType && pp.type == type && pp.value.size() == 1)
            return pp.value[0];
    if (protType != 0) {
        CV_LOG(LOG_ERR, "[%p], not support proto type : %u\n", static_cast<const void*>(this), unsigned(protType));
        return 255;
    }
    if (type >= 13) {
        CV_LOG(LOG_ERR, "[%p], MIKEY_PROTO_SRTP type out of range %d", static_cast<const void*>(this), type);
        return 255;
    }
    return defaultSrtpPolicy[type];
}

// Takes ownership and destroys the message held before, so pointers obtained earlier from
// initiatorData() become invalid.
void CKeyAgreement::setInitiatorData(std::unique_ptr<CMikeyMessage> msg) { m_initiatorData = std::move(msg); }
void CKeyAgreement::setResponderData(std::unique_ptr<CMikeyMessage> msg) { m_responderData = std::move(msg); }

std::unique_ptr<CMikeyMessage> CKeyAgreementPSK::createMessage(unsigned encrAlg, unsigned macAlg) {
    return CMikeyMessagePSK::buildInitiatorMessage(this, encrAlg, macAlg);
}

} // namespace Corvalent
} // namespace Norvi
