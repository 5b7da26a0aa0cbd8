/*
 * Builds, parses and authenticates MIKEY messages as an owned list of payloads plus a cached byte
 * image of that list. An initiator goes through build(), which fills the key agreement and the
 * payloads in step, and later authenticates the answer with the timestamp it stored. A responder
 * goes through parse(), Authenticate(), setOffer() and BuildResponse() in that order, because
 * setOffer() takes the payloads out of the message as it reads them. State that outlives a message
 * (CSB ID, RAND, timestamps, keys, policies) lives in the key agreement. The byte image is rebuilt
 * on demand after a change, except that a received message keeps the bytes it arrived in, so its
 * MAC is computed over those.
 */
#include "Protocol/Mikey/MikeyMessage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "Corvalent/Util/PrintLog.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// True only when OpenSSL produced a MAC of exactly mikeyMacLength bytes; on false the contents of
// out must not be used.
bool hmacSha1(const SecretBytes& key, const uint8_t* data, size_t length, uint8_t out[mikeyMacLength]) {
    static const uint8_t none[1] = {0};
    unsigned outLen = 0;
    // OpenSSL can read a null key as "no key given", so an empty key is passed as a real pointer
    // with length 0.
    const uint8_t* k = key.empty() ? none : key.data();
    return HMAC(EVP_sha1(), k, static_cast<int>(key.size()), data, length, out, &outLen) && outLen == mikeyMacLength;
}

// The static_cast relies on type() being 1 for a pre-shared-key agreement. Null and other types
// both give null, so callers need one test.
CKeyAgreementPSK* asPsk(CKeyAgreement* ka) { return ka && ka->type() == 1 ? static_cast<CKeyAgreementPSK*>(ka) : nullptr; }

} // namespace

// A vector frees its memory with the contents still in place, so the bytes are wiped first, as
// compile() and takeBytes() do before they replace them.
CMikeyPayloads::~CMikeyPayloads() {
    // The bytes of a received I_MESSAGE hold the (encrypted) key data.
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

// Takes ownership, so a caller that still needs the payload must keep a raw pointer or read its
// values beforehand. A null payload is ignored.
void CMikeyPayloads::addPayload(std::unique_ptr<CMikeyPayload> payload) {
    if (!payload) return;
    m_compiled = false;
    // Each payload names the type of its successor, so appending one changes the one before it.
    // The link has to be set before a MAC is computed, since the MAC covers it. A header starts a
    // chain and is not linked from anything.
    if (payload->payloadType() != mikeyPayloadHdr && !m_payloads.empty())
        m_payloads.back()->setNextType(static_cast<uint32_t>(payload->payloadType()));
    m_payloads.push_back(std::move(payload));
}

// compile() sizes its buffer from this sum, so length() of a payload must agree with what its
// WriteData() writes.
int CMikeyPayloads::rawMessageLength() const {
    int n = 0;
    for (const auto& p : m_payloads) n += p->length();
    return n;
}

// Writes the payloads back to back: with lengths 10, 9 and 18 they start at offsets 0, 10 and 19
// in a 37-byte buffer. The new image is finished before the old one is wiped and swapped out.
void CMikeyPayloads::compile() {
    std::vector<uint8_t> bytes(static_cast<size_t>(rawMessageLength()));
    size_t pos = 0;
    for (const auto& p : m_payloads) {
        const int n = p->length();
        if (n > 0) p->WriteData(bytes.data() + pos, n);
        pos += size_t(n);
    }
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.swap(bytes);
    m_compiled = true;
}

// Compiles only when the image is stale. The reference points at the member, so its contents
// change with the next compile() or takeBytes(); code that edits the bytes works on a copy.
const std::vector<uint8_t>& CMikeyPayloads::rawMessageData() {
    if (!m_compiled) compile();
    return m_bytes;
}

// Marking the image as compiled keeps rawMessageData() from writing the payloads out again, which
// could differ from what the sender put its MAC over.
void CMikeyPayloads::takeBytes(std::vector<uint8_t> bytes) {
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes = std::move(bytes);
    m_compiled = true;
}

// Finds the first payload of the type and leaves it in the list, which still owns it. The pointer
// is good until removePayload() is called on it. Null when there is none.
CMikeyPayload* CMikeyPayloads::extractPayload(int type) const {
    for (const auto& p : m_payloads)
        if (p->payloadType() == type) return p.get();
    return nullptr;
}

// Destroys the payload, found by address; an unknown pointer changes nothing. Neither the
// neighbours' next types nor the byte image are touched, so a received message still yields its
// original bytes afterwards.
void CMikeyPayloads::removePayload(CMikeyPayload* payload) {
    for (auto it = m_payloads.begin(); it != m_payloads.end(); ++it) {
        if (it->get() == payload) {
            m_payloads.erase(it);
            return;
        }
    }
}

// Payloads go straight into the list rather than through addPayload(), which would overwrite the
// next types just read. They are stored before they are checked, so after a failure the list holds
// what was read so far and parse() can still look at the header.
bool CMikeyPayloads::parseChain(int firstType, const uint8_t* bytes, int length) {
    m_complete = false;
    auto first = parsePayload(firstType, bytes, length);
    if (!first) {
        CV_LOG(LOG_ERR, "hdr is NULL \n");
        return false;
    }
    const bool firstOk = first->valid();
    int pos = first->parsedSize();
    int next = static_cast<int>(first->NextType());
    m_payloads.push_back(std::move(first));
    if (!firstOk) return false;
    // Example with 30 bytes: a first payload of 20 names a second of 10, which names "last"; pos
    // reaches 30 and the chain is complete. With 31 bytes the loop breaks at 30 and the stray byte
    // fails the check below. If the second names a further payload, the loop ends at 30 with next
    // not "last", which fails too.
    while (pos < length) {
        if (next == mikeyPayloadLast) break;
        auto payload = parsePayload(next, bytes + pos, length - pos);
        if (!payload) {
            CV_LOG(LOG_ERR, "payload is NULL \n");
            return false;
        }
        const bool ok = payload->valid();
        const int size = payload->parsedSize();
        next = static_cast<int>(payload->NextType());
        const int declared = payload->length();
        m_payloads.push_back(std::move(payload));
        if (!ok) return false;
        // The bytes consumed must equal the length the payload would have when written. Requiring
        // a positive size also guarantees that pos advances and the loop ends.
        if (size != declared || size <= 0) {
            CV_LOG(LOG_ERR, "check fail, %d != %u\n", declared, unsigned(size));
            return false;
        }
        pos += size;
    }
    if (pos != length || next != mikeyPayloadLast) {
        CV_LOG(LOG_ERR, "check failed nextPayloadType:%d\n", next);
        return false;
    }
    m_complete = true;
    return true;
}

// The KEMAC is appended first with an empty MAC and filled in afterwards, because the MAC covers
// the KEMAC's own fields and the link from the payload before it. For a MAC over the whole message
// this must therefore be the last payload added.
bool CMikeyPayloads::AddKemacPayload(const uint8_t* keyData, int keyDataLength, const uint8_t* encrKey,
                                     const uint8_t* iv, const SecretBytes& authKey, unsigned encrAlg,
                                     unsigned macAlg, bool kemacOnly) {
    std::vector<uint8_t> encrypted(static_cast<size_t>(keyDataLength));
    if (encrAlg == 0) {
        if (keyDataLength > 0) std::memcpy(encrypted.data(), keyData, size_t(keyDataLength));
    } else if (encrAlg == 1) {
        CAES aes(encrKey, 16);
        // Counter mode keeps the length, so the output buffer has the size of the input and no
        // padding is added.
        if (!aes.ctr_encrypt(keyData, size_t(keyDataLength), encrypted.data(), iv)) return false;
    } else {
        CV_LOG(LOG_WARN, "[%p], Not Supported \n", static_cast<void*>(this));
        return false;
    }
    if (macAlg > 1) {
        CV_LOG(LOG_WARN, "[%p], Not Supported \n", static_cast<void*>(this));
        OPENSSL_cleanse(encrypted.data(), encrypted.size());
        return false;
    }
    auto kemac = std::make_unique<CMikeyPayloadKEMAC>(encrAlg, keyDataLength, encrypted.data(), macAlg, nullptr);
    OPENSSL_cleanse(encrypted.data(), encrypted.size());
    CMikeyPayloadKEMAC* k = kemac.get();
    addPayload(std::move(kemac));
    if (macAlg == 1) {
        std::vector<uint8_t> input;
        if (kemacOnly) {
            input.resize(size_t(k->length()));
            k->WriteData(input.data(), k->length());
            // The first byte is the next payload type. VerifyKemac() clears it as well, so both
            // sides compute over the same bytes whatever follows the KEMAC.
            input[0] = 0;
        } else {
            input = rawMessageData();
        }
        uint8_t mac[mikeyMacLength];
        // The MAC field is the tail of the input, so leaving off the last mikeyMacLength bytes
        // leaves what is to be covered.
        const bool ok = hmacSha1(authKey, input.data(), input.size() - mikeyMacLength, mac);
        OPENSSL_cleanse(input.data(), input.size());
        if (!ok) return false;
        k->SetMac(1, mac);
    }
    // SetMac() came after the image was compiled, so without this the message would go out with
    // the empty MAC field.
    m_compiled = false;
    return true;
}

// Appends the verification payload of a response. The t passed in is the timestamp of the message
// being answered, not the one in this message's own T payload; that ties the response to its
// request.
bool CMikeyPayloads::AddVPayload(unsigned macAlg, uint64_t t, const SecretBytes& authKey) {
    if (macAlg == 0) {
        addPayload(std::make_unique<CMikeyPayloadV>(0, nullptr));
    } else if (macAlg == 1) {
        auto v = std::make_unique<CMikeyPayloadV>(1, nullptr);
        CMikeyPayloadV* vp = v.get();
        addPayload(std::move(v));
        std::vector<uint8_t> input = rawMessageData();
        // The MAC field is dropped and 8 bytes are added for t. With a 20-byte MAC, a 60-byte
        // message gives 60 - 20 + 8 = 48 bytes, with t at offsets 40 to 47.
        input.resize(input.size() - mikeyMacLength + 8);
        storeBeN(input.data() + input.size() - 8, t, 8);
        uint8_t mac[mikeyMacLength];
        if (!hmacSha1(authKey, input.data(), input.size(), mac)) return false;
        vp->SetMac(mac);
    } else {
        CV_LOG(LOG_ERR, "not support %d \n", int(macAlg));
        return false;
    }
    m_compiled = false;
    return true;
}

// Reads the CSB ID and the RAND-based derivation from ka, so both must be set there first; build()
// and setOffer() keep to that order. For encrAlg 0 the caller gets an empty key and an all-zero
// IV.
bool CMikeyPayloads::derive_trans_keys(CKeyAgreementPSK* ka, SecretBytes& encrKey, uint8_t iv[16], unsigned encrAlg,
                                       unsigned macAlg, uint64_t t) {
    encrKey.wipe();
    std::memset(iv, 0, 16);
    if (encrAlg == 1) {
        encrKey.resize(16);
        SecretBytes salt;
        salt.resize(14);
        if (!ka->genEncr(encrKey.data(), 16) || !ka->genSalt(salt.data(), 14)) return false;
        // IV = (salt XOR (0x0000 || CSB ID || T)) || 0x0000.
        uint8_t mix[14] = {0};
        // Bytes 0 and 1 of mix stay zero, the CSB ID fills 2 to 5 and t fills 6 to 13. With CSB ID
        // 0x01020304, iv[2] is salt[2] XOR 0x01. Bytes 14 and 15 of the IV keep the zero from the
        // memset and serve as the block counter.
        storeBe32(mix + 2, ka->csbId());
        storeBeN(mix + 6, t, 8);
        for (int i = 0; i < 14; ++i) iv[i] = salt.data()[i] ^ mix[i];
    } else if (encrAlg != 0) {
        CV_LOG(LOG_ERR, "[%p], not support %d \n", static_cast<void*>(ka), int(encrAlg));
        return false;
    }
    SecretBytes auth;
    if (macAlg == 1) {
        auth.resize(mikeyMacLength);
        if (!ka->genAuth(auth.data(), mikeyMacLength)) return false;
    } else if (macAlg != 0) {
        CV_LOG(LOG_ERR, "[%p], not support %d \n", static_cast<void*>(ka), int(macAlg));
        return false;
    }
    // Reached only when all derivations succeeded, so a failure leaves the stored MAC algorithm
    // and key as they were. With macAlg 0 the stored key becomes empty.
    ka->setMacAlg(macAlg);
    ka->authKey() = std::move(auth);
    return true;
}

// The caller passes data already cut to the covered range. The authentication key is derived
// afresh instead of read from ka, because a responder authenticates before setOffer() has stored
// one.
bool CMikeyPayloads::verify_mac(CKeyAgreementPSK* ka, unsigned macAlg, const uint8_t* mac, const uint8_t* data,
                                size_t length) {
    if (macAlg == 0) {
        // The unprotected form is only for an endpoint without a key.
        if (ka->psk().empty()) return true;
        ka->setAuthError("MAC mismatch.");
        CV_LOG(LOG_ERR, "[%p], CMikeyPayloads::verify_mac error \n", static_cast<void*>(ka));
        return false;
    }
    if (macAlg != 1) {
        CV_LOG(LOG_ERR, "[%p], not support %d \n", static_cast<void*>(ka), int(macAlg));
        return false;
    }
    // A MAC can't be checked without a pre-shared key, so this is a failure and not a reason to
    // skip the check.
    if (ka->psk().empty() || !mac) {
        ka->setAuthError("MAC mismatch.");
        CV_LOG(LOG_ERR, "[%p], CMikeyPayloads::verify_mac error \n", static_cast<void*>(ka));
        return false;
    }
    SecretBytes auth;
    auth.resize(mikeyMacLength);
    uint8_t expected[mikeyMacLength];
    const bool ok = ka->genAuth(auth.data(), mikeyMacLength) && hmacSha1(auth, data, length, expected) &&
                    CRYPTO_memcmp(expected, mac, mikeyMacLength) == 0;
    OPENSSL_cleanse(expected, sizeof(expected));
    if (!ok) {
        ka->setAuthError("MAC mismatch.");
        CV_LOG(LOG_ERR, "[%p], CMikeyPayloads::verify_mac error \n", static_cast<void*>(ka));
    }
    return ok;
}

// Checks the MAC over the same input AddKemacPayload() built. For a received message that is the
// image from takeBytes(), not a new serialization.
bool CMikeyPayloads::VerifyKemac(CKeyAgreementPSK* ka, bool kemacOnly) {
    auto* kemac = static_cast<CMikeyPayloadKEMAC*>(extractPayload(mikeyPayloadKemac));
    if (!kemac) {
        CV_LOG(LOG_ERR, "[%p], payload is NULL\n", static_cast<void*>(this));
        return false;
    }
    std::vector<uint8_t> input;
    if (kemacOnly) {
        input.resize(size_t(kemac->length()));
        kemac->WriteData(input.data(), kemac->length());
        input[0] = 0;
    } else {
        // The MAC field ends the message: the KEMAC stands last.
        if (m_payloads.back().get() != kemac) return false;
        input = rawMessageData();
        if (input.empty()) {
            CV_LOG(LOG_ERR, "[%p], rawMessageData is null !\n", static_cast<void*>(this));
            return false;
        }
    }
    const size_t covered = kemac->macAlg() == 1 ? mikeyMacLength : 0;
    // The sizes are unsigned, so an input shorter than the MAC would wrap around in the
    // subtraction below.
    if (input.size() < covered) return false;
    const bool ok = verify_mac(ka, kemac->macAlg(), kemac->macData(), input.data(), input.size() - covered);
    OPENSSL_cleanse(input.data(), input.size());
    return ok;
}

// Initiator side of AddVPayload(): the timestamp appended is the one build() stored with
// setTsSent(), which the responder holds as tsReceived(). V must be last because the MAC is cut
// from the end of the bytes.
bool CMikeyPayloads::VerifyV(CKeyAgreementPSK* ka) {
    auto* v = static_cast<CMikeyPayloadV*>(extractPayload(mikeyPayloadV));
    if (!v) {
        CV_LOG(LOG_ERR, "[%p], payload is NULL\n", static_cast<void*>(this));
        return false;
    }
    if (m_payloads.back().get() != v) return false;
    std::vector<uint8_t> input = rawMessageData();
    if (input.empty()) {
        CV_LOG(LOG_ERR, "[%p], rawMessageData is null !\n", static_cast<void*>(this));
        return false;
    }
    const size_t covered = v->macAlg() == 1 ? mikeyMacLength : 0;
    if (input.size() < covered) return false;
    // With macAlg 0 nothing is cut and the 8 bytes are only appended; verify_mac() does not read
    // the data in that case.
    input.resize(input.size() - covered + 8);
    storeBeN(input.data() + input.size() - 8, ka->tsSent(), 8);
    return verify_mac(ka, v->macAlg(), v->verData(), input.data(), input.size());
}

// Makes one SP payload per pair of policy number and protocol type. Parameters (0,0,a), (0,0,b),
// (1,0,c) give two payloads, the first with a and b, the second with c.
void CMikeyPayloads::addPolicyPayloads(CKeyAgreement* ka) {
    // Borrowed pointers into m_payloads. They stay good while that vector grows, since it moves
    // the owning pointers and not the payloads.
    std::vector<CMikeyPayloadSP*> made;
    for (const auto& param : ka->policies()) {
        CMikeyPayloadSP* sp = nullptr;
        for (auto* s : made)
            if (s->policyNo() == param.policyNo && s->protType() == param.protType) sp = s;
        if (!sp) {
            auto fresh = std::make_unique<CMikeyPayloadSP>(param.policyNo, param.protType);
            sp = fresh.get();
            made.push_back(sp);
            addPayload(std::move(fresh));
        }
        sp->addMikeyPolicyParam(param.type, static_cast<uint8_t>(param.value.size()), param.value.data());
    }
    // Parameters are added after addPayload(), so the payload lengths have changed since it last
    // marked the image stale.
    m_compiled = false;
}

// Copies the parameters of each SP into ka and consumes the payload. Removing it is what ends the
// loop, as extractPayload() would otherwise find the same one again.
void CMikeyPayloads::add_policyTo_ka(CKeyAgreement* ka) {
    while (auto* sp = static_cast<CMikeyPayloadSP*>(extractPayload(mikeyPayloadSp))) {
        for (const auto& param : sp->params())
            ka->setPolicyParamType(sp->policyNo(), sp->protType(), param.type,
                                   static_cast<uint8_t>(param.value.size()), param.value.data());
        removePayload(sp);
    }
}

// ---- CMikeyMessage ----

std::unique_ptr<CMikeyMessage> CMikeyMessage::parse(const uint8_t* bytes, int length) {
    // The class to create depends on the header, so the chain is parsed into a temporary first and
    // its payloads are then moved over.
    CMikeyMessage probe;
    const bool complete = probe.parseChain(mikeyPayloadHdr, bytes, length);
    if (probe.m_payloads.empty()) {
        CV_LOG(LOG_ERR, "No payloads\n");
        return nullptr;
    }
    CMikeyPayloadHDR* hdr = probe.header();
    if (!hdr || !hdr->valid()) {
        CV_LOG(LOG_ERR, "No header in the payload\n");
        return nullptr;
    }
    std::unique_ptr<CMikeyMessage> msg;
    if (hdr->dataType() == mikeyDataPsk || hdr->dataType() == mikeyDataPskVerify) {
        msg = std::make_unique<CMikeyMessagePSK>();
    } else if (hdr->dataType() == mikeyDataError) {
        msg = std::make_unique<CMikeyMessage>();
    } else {
        CV_LOG(LOG_ERR, "Unimplemented type of message in INVITE\n");
        return nullptr;
    }
    msg->m_payloads.swap(probe.m_payloads);
    // A message with a good header but a broken chain is still returned. The flag carries the
    // failure along, and CMikeyMessagePSK::Authenticate() rejects the message because of it.
    msg->m_complete = complete;
    msg->takeBytes(std::vector<uint8_t>(bytes, bytes + length));
    return msg;
}

// This and the following base methods serve kinds without key handling, such as the error message.
// They log and report failure or "no"; for Authenticate() the failing value is true.
void CMikeyMessage::ParseResponse(CKeyAgreement*) {
    CV_LOG(LOG_ERR, "[%p], param is unsupport!\n", static_cast<void*>(this));
}

bool CMikeyMessage::setOffer(CKeyAgreement*) {
    CV_LOG(LOG_ERR, "[%p], setOffer unsupport!\n", static_cast<void*>(this));
    return false;
}

std::unique_ptr<CMikeyMessage> CMikeyMessage::BuildResponse(CKeyAgreement*) {
    CV_LOG(LOG_ERR, "[%p], param is unsupport!\n", static_cast<void*>(this));
    return nullptr;
}

bool CMikeyMessage::Authenticate(CKeyAgreement*) {
    CV_LOG(LOG_ERR, "[%p], param is unsupport!\n", static_cast<void*>(this));
    return true;
}

bool CMikeyMessage::IsInitiatorMessage() const {
    CV_LOG(LOG_ERR, "[%p], param is unsupport!\n", static_cast<const void*>(this));
    return false;
}

bool CMikeyMessage::IsResponderMessage() const {
    CV_LOG(LOG_ERR, "[%p], param is unsupport!\n", static_cast<const void*>(this));
    return false;
}

int CMikeyMessage::KeyAgreementType() const {
    CV_LOG(LOG_ERR, "[%p], param is unsupport!\n", static_cast<const void*>(this));
    return -1;
}

// Looks only at the front of the list. Once setOffer() or ParseResponse() has removed the header
// this gives null, GetCSBId() gives 0 and GetType() gives -1.
CMikeyPayloadHDR* CMikeyMessage::header() const {
    if (m_payloads.empty() || m_payloads.front()->payloadType() != mikeyPayloadHdr) return nullptr;
    return static_cast<CMikeyPayloadHDR*>(m_payloads.front().get());
}

uint32_t CMikeyMessage::GetCSBId() const {
    CMikeyPayloadHDR* hdr = header();
    if (!hdr) {
        CV_LOG(LOG_ERR, "hdr:%p \n", static_cast<void*>(hdr));
        return 0;
    }
    return hdr->csbId();
}

int CMikeyMessage::GetType() const {
    auto* hdr = static_cast<CMikeyPayloadHDR*>(extractPayload(mikeyPayloadHdr));
    if (!hdr) {
        CV_LOG(LOG_ERR, "hdr is NULL \n");
        return -1;
    }
    return static_cast<int>(hdr->dataType());
}

// ---- CMikeyMessagePSK ----

std::unique_ptr<CMikeyMessage> CMikeyMessagePSK::buildInitiatorMessage(CKeyAgreementPSK* ka, unsigned encrAlg,
                                                                       unsigned macAlg) {
    auto msg = std::make_unique<CMikeyMessagePSK>();
    if (!msg->build(ka, encrAlg, macAlg)) return nullptr;
    return msg;
}

// The order of steps matters: CSB ID, timestamp and RAND must be in ka before the keys are
// derived, and the KEMAC goes last so that its MAC covers the rest.
bool CMikeyMessagePSK::build(CKeyAgreementPSK* ka, unsigned encrAlg, unsigned macAlg) {
    // A CSB ID already set in the key agreement is kept.
    if (ka->csbId() == 0) {
        uint8_t id[4];
        // A CSB ID of 0 reads as "not chosen": draw again.
        do {
            if (!mikeyRandom(id, 4)) {
                CV_LOG(LOG_ERR, "[%p], RAND_bytes failed \n", static_cast<void*>(this));
                return false;
            }
        } while (loadBe32(id) == 0);
        ka->setCsbId(loadBe32(id));
    }
    addPayload(std::make_unique<CMikeyPayloadHDR>(mikeyDataPsk, 1, 0, ka->csbId(), ka->numberOfCs(),
                                                  ka->csIdMapType(), ka->csIdMap()));
    auto t = std::make_unique<CMikeyPayloadT>();
    // Read before the payload is handed over. The same value goes into the IV and into tsSent(),
    // so the receiver can rebuild the IV from the T payload and VerifyV() can check the answer.
    const uint64_t ts = t->ts();
    addPayload(std::move(t));
    addPolicyPayloads(ka);
    ka->setTsSent(ts);
    auto rand = std::make_unique<CMikeyPayloadRAND>();
    if (!rand->randomOk()) return false;
    ka->setRand(rand->randData().data(), rand->randData().size());
    addPayload(std::move(rand));

    SecretBytes encrKey;
    uint8_t iv[16] = {0};
    std::unique_ptr<CMikeyPayloadKeyData> keyData;
    if (encrAlg != 0) {
        if (!derive_trans_keys(ka, encrKey, iv, encrAlg, macAlg, ts)) return false;
        keyData = std::make_unique<CMikeyPayloadKeyData>(mikeyKeyTgk, mikeyKvNull, ka->tgk().data(),
                                                         static_cast<int>(ka->tgk().size()));
    } else {
        if (!derive_trans_keys(ka, encrKey, iv, 0, macAlg, ts)) return false;
        // The unprotected form carries the SRTP master key and salt as a TEK.
        if (ka->tgk().size() != 30 && !ka->SetTgk(nullptr, 30)) return false;
        ka->setTekCarried(true);
        keyData = std::make_unique<CMikeyPayloadKeyData>(mikeyKeyTek, mikeyKvSpi, ka->tgk().data(),
                                                         static_cast<int>(ka->tgk().size()));
        if (!keyData->randomOk()) return false;
    }
    if (keyData->keyData().empty()) return false;
    // Keeps the key validity data on this side too; setOffer() stores the SPI it receives in the
    // same place.
    ka->setKvData(keyData->kvData().data(), static_cast<int>(keyData->kvData().size()));
    SecretBytes plain;
    // The complete key data payload, with its own header fields, is what gets encrypted. The
    // receiver parses the decrypted bytes as a payload chain of their own.
    plain.resize(size_t(keyData->length()));
    keyData->WriteData(plain.data(), keyData->length());
    const bool ok = AddKemacPayload(plain.data(), static_cast<int>(plain.size()), encrKey.data(), iv, ka->authKey(),
                                    encrAlg, macAlg, false);
    OPENSSL_cleanse(iv, sizeof(iv));
    return ok;
}

// Must run before setOffer() or ParseResponse(), since both remove the header this reads. A chain
// that did not parse to its end fails before any MAC is computed.
bool CMikeyMessagePSK::Authenticate(CKeyAgreement* kaBase) {
    CKeyAgreementPSK* ka = asPsk(kaBase);
    if (!ka) {
        CV_LOG(LOG_ERR, "[%p], ka is NULL\n", static_cast<void*>(this));
        return true;
    }
    if (!m_complete) return true;
    // A responder has no RAND yet and takes it from the offer, as the authentication key is
    // derived with it. An initiator already has its own from build(), and the response carries
    // none.
    if (ka->rand().empty()) {
        auto* rand = static_cast<CMikeyPayloadRAND*>(extractPayload(mikeyPayloadRand));
        if (!rand) {
            CV_LOG(LOG_ERR, "[%p], mikey message no find rand payload!\n", static_cast<void*>(this));
            return true;
        }
        ka->setRand(rand->randData().data(), rand->randData().size());
    }
    const int type = GetType();
    if (type == mikeyDataPsk) {
        // The responder adopts the sender's CSB ID before the check because key derivation uses
        // it. The initiator chose the ID itself, so a response has to match it.
        ka->setCsbId(GetCSBId());
        if (!VerifyKemac(ka, false)) {
            CV_LOG(LOG_ERR, "[%p], VerifyKemac error !\n", static_cast<void*>(this));
            return true;
        }
        return false;
    }
    if (type == mikeyDataPskVerify) {
        if (GetCSBId() != ka->csbId()) {
            CV_LOG(LOG_ERR, "[%p], CSB ID is not macth!\n", static_cast<void*>(this));
            return true;
        }
        if (!VerifyV(ka)) {
            CV_LOG(LOG_ERR, "[%p], VerifyV error !\n", static_cast<void*>(this));
            return true;
        }
        return false;
    }
    CV_LOG(LOG_ERR, "[%p], exception!\n", static_cast<void*>(this));
    return true;
}

// Does not check the MAC itself; the caller must have had Authenticate() return false. Each
// payload is removed once read, so this works once per message, and a false return can leave ka
// with part of the offer.
bool CMikeyMessagePSK::setOffer(CKeyAgreement* kaBase) {
    CKeyAgreementPSK* ka = asPsk(kaBase);
    if (!ka) {
        CV_LOG(LOG_ERR, "[%p],  error ka == NULL \n", static_cast<void*>(this));
        return false;
    }
    CMikeyPayloadHDR* hdr = header();
    if (!hdr) {
        CV_LOG(LOG_ERR, "[%p], error\n", static_cast<void*>(this));
        return false;
    }
    if (hdr->dataType() != mikeyDataPsk) {
        CV_LOG(LOG_ERR, "[%p],  error\n", static_cast<void*>(this));
        return false;
    }
    ka->setNumberOfCs(static_cast<uint8_t>(hdr->nCs()));
    ka->setCsbId(hdr->csbId());
    ka->setVRequested(static_cast<int>(hdr->vFlag()));
    if (hdr->csIdMapType() != 0 && hdr->csIdMapType() != 7) {
        CV_LOG(LOG_ERR, "[%p],  error\n", static_cast<void*>(this));
        return false;
    }
    ka->setCsIdMap(hdr->csIdMap());
    ka->setCsIdMapType(static_cast<uint8_t>(hdr->csIdMapType()));
    removePayload(hdr);

    auto* t = static_cast<CMikeyPayloadT*>(extractPayload(mikeyPayloadT));
    if (!t) {
        CV_LOG(LOG_ERR, "[%p],  error\n", static_cast<void*>(this));
        return false;
    }
    // Set before derive_trans_keys() below, which mixes this timestamp into the IV just as the
    // sender did.
    ka->setTsReceived(t->ts());
    removePayload(t);
    add_policyTo_ka(ka);

    auto* rand = static_cast<CMikeyPayloadRAND*>(extractPayload(mikeyPayloadRand));
    if (!rand) {
        CV_LOG(LOG_ERR, "[%p], plRand is null \n", static_cast<void*>(this));
        return false;
    }
    ka->setRand(rand->randData().data(), rand->randData().size());
    removePayload(rand);
    while (CMikeyPayload* id = extractPayload(mikeyPayloadId)) removePayload(id);

    auto* kemac = static_cast<CMikeyPayloadKEMAC*>(extractPayload(mikeyPayloadKemac));
    if (!kemac) {
        CV_LOG(LOG_ERR, "[%p], kemac is null \n", static_cast<void*>(this));
        return false;
    }
    ka->setMacAlg(kemac->macAlg());
    SecretBytes encrKey;
    uint8_t iv[16] = {0};
    if (!derive_trans_keys(ka, encrKey, iv, kemac->encrAlg(), kemac->macAlg(), ka->tsReceived())) return false;
    // With encrAlg 0 the key is empty and its length 0. The result is a payload chain of its own
    // and must also have parsed to its last byte.
    auto sub = kemac->decodePayloads(mikeyPayloadKeyData, encrKey.data(), static_cast<int>(encrKey.size()), iv);
    OPENSSL_cleanse(iv, sizeof(iv));
    if (!sub || !sub->complete()) {
        CV_LOG(LOG_ERR, "[%p], subPayloads is null \n", static_cast<void*>(this));
        return false;
    }
    auto* keyData = static_cast<CMikeyPayloadKeyData*>(sub->extractPayload(mikeyPayloadKeyData));
    if (!keyData || keyData->keyData().empty()) {
        CV_LOG(LOG_ERR, "[%p], keyData is null \n", static_cast<void*>(this));
        return false;
    }
    const uint32_t keyType = keyData->keyType();
    if (!ka->SetTgk(keyData->keyData().data(), keyData->keyData().size())) return false;
    // A traffic key is used as it was sent; a TGK is derived from.
    ka->setTekCarried(keyType == mikeyKeyTek || keyType == mikeyKeyTekSalt);
    // A separate salt is optional. build() does not send one: its traffic key has the salt inside
    // the same 30 bytes.
    if (!keyData->saltData().empty()) ka->setCarriedSalt(keyData->saltData().data(), keyData->saltData().size());
    if (keyData->kvType() == mikeyKvSpi && !keyData->kvData().empty())
        ka->setKvData(keyData->kvData().data(), static_cast<int>(keyData->kvData().size()));
    return true;
}

// Works from ka alone, so it can run after setOffer() has emptied this message. Null also means
// that the offer asked for no response, which is no error.
std::unique_ptr<CMikeyMessage> CMikeyMessagePSK::BuildResponse(CKeyAgreement* kaBase) {
    CKeyAgreementPSK* ka = asPsk(kaBase);
    if (!ka) {
        CV_LOG(LOG_ERR, "[%p], ka is NULL\n", static_cast<void*>(this));
        return nullptr;
    }
    // With macAlg 1 the key has to be there already; setOffer() stores it through
    // derive_trans_keys().
    if (!ka->vRequested() || (ka->macAlg() == 1 && ka->authKey().empty())) return nullptr;
    auto resp = std::make_unique<CMikeyMessagePSK>();
    resp->addPayload(std::make_unique<CMikeyPayloadHDR>(mikeyDataPskVerify, 0, 0, ka->csbId(), ka->numberOfCs(),
                                                        ka->csIdMapType(), ka->csIdMap()));
    resp->addPayload(std::make_unique<CMikeyPayloadT>());
    // The T payload above holds the response's own time, while the MAC takes the offer's
    // timestamp, which the initiator compares with the one it sent.
    if (!resp->AddVPayload(ka->macAlg(), ka->tsReceived(), ka->authKey())) return nullptr;
    return resp;
}

// Takes over the CS ID map and the policies of a response. The MAC is not checked here, so
// Authenticate() has to come first, while the header is still in place.
void CMikeyMessagePSK::ParseResponse(CKeyAgreement* ka) {
    if (!ka) {
        CV_LOG(LOG_ERR, "[%p], ka is NULL\n", static_cast<void*>(this));
        return;
    }
    CMikeyPayloadHDR* hdr = header();
    if (!hdr) {
        CV_LOG(LOG_ERR, "[%p], parse response no find hdr!\n", static_cast<void*>(this));
        return;
    }
    // A response must be of the verification type and must not itself ask for a response;
    // otherwise ka is left unchanged.
    if (hdr->dataType() != mikeyDataPskVerify || hdr->vFlag() != 0) {
        CV_LOG(LOG_ERR, "[%p], check failed \n", static_cast<void*>(this));
        return;
    }
    CV_LOG(LOG_DEBUG, "[%p],  SetCsIdMap\n", static_cast<void*>(this));
    ka->setCsIdMap(hdr->csIdMap());
    removePayload(hdr);
    add_policyTo_ka(ka);
}

} // namespace Corvalent
} // namespace Norvi
