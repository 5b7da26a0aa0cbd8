/*
 * Runs a pre-shared-key MIKEY exchange as text messages and derives SRTP keys and salts from it.
 * The host first sets a key or the unprotected mode and adds its senders. The initiator then calls
 * initiatorCreateMessage and later initiatorAuthenticate with the answer; the responder calls
 * responderAuthenticate with the offer and then responderCreateMessage. The state sits in
 * CMikeyImpl under one mutex, and a key agreement is stored there only once its message was
 * written or accepted, so a failed call leaves the earlier exchange in place. generateTEK and
 * generateSalt work only after authentication.
 */
#include "Corvalent/Security/Mikey.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Base64.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/Time.h"
#include "Protocol/Mikey/MikeyKeyAgreement.h"
#include "Protocol/Mikey/MikeyMessage.h"

namespace Norvi {
namespace Corvalent {

namespace {

const int maxDecodedMessage = 2048;
const size_t defaultTgkLength = 192;
// A full cache refuses new offers instead of dropping a live entry, which could let that offer in
// again.
const size_t replayCacheLimit = 4096;
// Seconds from 1900, where NTP counts from, to 1970: 25567 days of 86400 seconds.
const uint64_t ntpUnixOffset = 2208988800ULL;

// Offers taken within the skew window, by digest, process-wide: a host makes
// one CMikey per exchange, so a per-object cache would catch nothing.
class ReplayCache {
public:
    // False when the digest was seen and has not expired, or the cache is
    // full of live entries; otherwise records it until expiry.
    bool admit(const std::array<uint8_t, 32>& digest, int64_t now, int64_t expiry) {
        // The lock spans lookup and insertion, so of two threads with the same offer only one is
        // admitted.
        Ostrel::CGuard lock(m_mutex);
        // Expired entries go first, so they neither block their digest nor count towards the
        // limit.
        for (auto it = m_seen.begin(); it != m_seen.end();) {
            if (it->second <= now)
                it = m_seen.erase(it);
            else
                ++it;
        }
        if (m_seen.count(digest) || m_seen.size() >= replayCacheLimit) return false;
        m_seen.emplace(digest, expiry);
        return true;
    }

    static ReplayCache& instance() {
        static ReplayCache* cache = new ReplayCache;  // outlives every CMikey
        return *cache;
    }

private:
    Ostrel::CMutex m_mutex;
    std::map<std::array<uint8_t, 32>, int64_t> m_seen OSTREL_GUARDED_BY(m_mutex);
};

int64_t nowSeconds() { return Ostrel::CTime::realtimeMicros() / 1000000; }

// The offer's time stamp is NTP (UTC) within the window of our clock.
bool freshTimestamp(const CMikeyPayloadT* t) {
    if (!t || (t->tsType() != mikeyTsNtpUtc && t->tsType() != mikeyTsNtp)) return false;
    // The upper 32 bits are whole seconds since 1900, the fraction is dropped: 3908988800 becomes
    // 1700000000 in Unix time. Signed arithmetic lets diff go negative for a stamp behind our
    // clock.
    const int64_t sent = static_cast<int64_t>(t->ts() >> 32) - static_cast<int64_t>(ntpUnixOffset);
    const int64_t diff = sent - nowSeconds();
    return diff <= mikeyClockSkewSeconds && diff >= -mikeyClockSkewSeconds;
}

} // namespace

class CMikeyImpl {
public:
    // The key agreement (with its messages) goes before the rest.
    ~CMikeyImpl() {
        ka.reset();
        OPENSSL_cleanse(inputKey, sizeof(inputKey));
    }

    // Yields null unless the exchange type is 0 and there is either a key or the unprotected mode.
    // In that mode the agreement is built on a zero-length key.
    std::unique_ptr<CKeyAgreementPSK> createKeyAgreement() OSTREL_REQUIRES(mutex) {
        if (exchangeType != 0) {
            CV_LOG(LOG_ERR, "[%p], UNKOWN ExchageKeyType\n", static_cast<void*>(this));
            return nullptr;
        }
        if (psk.empty() && !unprotected) return nullptr;
        return std::make_unique<CKeyAgreementPSK>(psk.data(), psk.size());
    }

    // Enters the senders into the agreement passed in, which hides the member of that name: the
    // initiator's is not stored yet at that point. The initiator adds a new stream per sender. The
    // responder fills in streams by id instead: its first sender takes id 2, the second 4, the
    // third 6. The order of addSender calls thus decides which stream a sender gets.
    void addSenderToKa(CKeyAgreementPSK* ka, bool initiator) OSTREL_REQUIRES(mutex) {
        ka->setCsIdMapType(0);
        unsigned i = 1;
        for (const auto& s : senders) {
            if (initiator) {
                const uint8_t policy = ka->SetDefaultPolicy(0);
                ka->addSrtpStream(s.ssrc, s.roc, policy, 0);
            } else {
                // The responder's streams take the even entries of the offer's map.
                const unsigned csId = (2 * i) & 0xFF;
                ka->SetSrtpStreamSsrc(s.ssrc, csId);
                ka->SetSrtpStreamRollCount(s.roc, csId);
            }
            ++i;
        }
    }

    bool configured() const OSTREL_REQUIRES(mutex) { return exchangeType == 0 && (!psk.empty() || unprotected); }
    // Both are needed: the initiator holds an agreement from the moment its offer is written, but
    // may not key from it before the answer is verified.
    bool authenticatedKa() const OSTREL_REQUIRES(mutex) { return ka && authenticated; }

    Ostrel::CMutex mutex;
    std::unique_ptr<CKeyAgreementPSK> ka OSTREL_GUARDED_BY(mutex);
    int kaRole OSTREL_GUARDED_BY(mutex) = 0;  // 1 initiator, 2 responder
    bool authenticated OSTREL_GUARDED_BY(mutex) = false;
    int state OSTREL_GUARDED_BY(mutex) = mikeyStateIdle;
    // 3 means not configured; the exchange and key calls refuse it.
    int exchangeType OSTREL_GUARDED_BY(mutex) = 3;
    SecretBytes psk OSTREL_GUARDED_BY(mutex);
    bool unprotected OSTREL_GUARDED_BY(mutex) = false;
    std::vector<MikeySender> senders OSTREL_GUARDED_BY(mutex);
    uint8_t inputKey[32] OSTREL_GUARDED_BY(mutex) = {};
    int inputKeyLength OSTREL_GUARDED_BY(mutex) = 0;
};

namespace {

// length is the room in text on entry and the number of characters on success; on failure it is
// left alone. One byte beyond the Base64 text must be free, so 136 characters need a length of at
// least 137.
int writeText(const void* self, CMikeyMessage& msg, char* text, int& length) {
    const std::vector<uint8_t>& raw = msg.rawMessageData();
    const int rawLength = static_cast<int>(raw.size());
    const int b64 = rawLength > 0 ? Utils::base64EncodeLen(rawLength) : 0;
    if (!text || b64 < 1 || rawLength <= 0 || b64 > length - 1) {
        CV_LOG(LOG_ERR, "[%p], invalid len: %d, maxLen: %d, rawMessageLength:%d \n", self, b64, length, rawLength);
        return -1;
    }
    length = Utils::base64Encode(text, raw.data(), rawLength);
    return 0;
}

// The decoded message, or null (logged by the caller).
std::unique_ptr<CMikeyMessage> decodeMessage(const char* text, int length, int* decodedLength) {
    // The exact count, not the decoder's upper bound, so that the limit is
    // the message size itself.
    int chars = length;
    // Padding carries no data: 8 characters ending in two '=' count as 6, which gives 4 bytes.
    for (int pad = 0; pad < 2 && chars > 0 && text[chars - 1] == '='; ++pad) --chars;
    *decodedLength = static_cast<int>(static_cast<int64_t>(chars) * 3 / 4);
    // The caller gets decodedLength even with a null result and can tell a message that is too
    // long from one that does not parse. 2047 bytes is the largest accepted.
    if (*decodedLength >= maxDecodedMessage) return nullptr;
    std::vector<uint8_t> buffer(maxDecodedMessage);
    const int n = Utils::base64DecodeEx2(buffer.data(), maxDecodedMessage, text, length);
    std::unique_ptr<CMikeyMessage> msg;
    if (n > 0) msg = CMikeyMessage::parse(buffer.data(), n);
    // An unprotected message carries its key in the clear, so the decoded bytes are wiped whether
    // or not they parsed.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return msg;
}

} // namespace

CMikey::CMikey() : m_impl(new CMikeyImpl) {}

CMikey::~CMikey() { delete m_impl; }

int CMikey::setMikeyConfig(int keyExchangeType, const void* key, int keyLength) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    d.exchangeType = keyExchangeType;
    if (!key || keyLength < 0 || keyLength >= 1024) {
        CV_LOG(LOG_ERR, "[%p], SetMikeyConfig fail.\n", static_cast<void*>(this));
        return -1;
    }
    if (keyExchangeType != 0) {
        CV_LOG(LOG_ERR, "[%p], Unsupport Key Exchange Type\n", static_cast<void*>(this));
        return -1;
    }
    // The key is text: it ends at its first zero byte.
    const uint8_t* bytes = static_cast<const uint8_t*>(key);
    // A 16-byte buffer with a zero at index 5 gives a 5-byte key, and one that starts with zero is
    // refused.
    const size_t used = strnlen(static_cast<const char*>(key), size_t(keyLength));
    if (used == 0) {
        CV_LOG(LOG_ERR, "[%p], SetMikeyConfig fail.\n", static_cast<void*>(this));
        return -1;
    }
    d.psk.assign(bytes, used);
    d.unprotected = false;
    return 0;
}

// Turning it on wipes the key. Turning it off again does not bring the key back, so
// createKeyAgreement fails until setMikeyConfig supplies one.
int CMikey::setUnprotectedMode(bool on) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    d.unprotected = on;
    if (on) {
        d.exchangeType = 0;
        d.psk.wipe();
    }
    return 0;
}

int CMikey::addSender(uint32_t ssrc, uint32_t roc) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    d.senders.push_back({ssrc, roc});
    return 0;
}

int CMikey::setSrtpInputKey(const uint8_t* key, int length) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    if (!key || length < 0 || length > 32) {
        CV_LOG(LOG_ERR, "[%p], invalid param\n", static_cast<void*>(this));
        return -1;
    }
    // The whole buffer is wiped first so that a shorter key leaves no tail of the old one. A
    // length of 0 removes the key, though the pointer still must not be null.
    OPENSSL_cleanse(d.inputKey, sizeof(d.inputKey));
    if (length) std::memcpy(d.inputKey, key, size_t(length));
    d.inputKeyLength = length;
    return 0;
}

int CMikey::initiatorCreateMessage(char* text, int& length) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    std::unique_ptr<CKeyAgreementPSK> ka;
    // The crypto-session count is one byte on the wire.
    if (!d.senders.empty() && d.senders.size() <= 255 && d.exchangeType != 3) ka = d.createKeyAgreement();
    if (!ka) {
        CV_LOG(LOG_ERR, "[%p], InitiatorCreateMessage Fail.\n", static_cast<void*>(this));
        return -1;
    }
    const bool tgkOk = d.inputKeyLength ? ka->SetTgk(d.inputKey, size_t(d.inputKeyLength))
                                        : ka->SetTgk(nullptr, defaultTgkLength);
    if (!tgkOk) {
        CV_LOG(LOG_ERR, "[%p], InitiatorCreateMessage Fail.\n", static_cast<void*>(this));
        return -1;
    }
    d.addSenderToKa(ka.get(), true);
    const unsigned alg = d.psk.empty() ? 0 : 1;
    std::unique_ptr<CMikeyMessage> msg = ka->createMessage(alg, alg);
    if (!msg) {
        CV_LOG(LOG_ERR, "[%p], InitiatorCreateMessage Fail.\n", static_cast<void*>(this));
        return -1;
    }
    if (writeText(this, *msg, text, length) != 0) return -1;
    // From here an earlier exchange is replaced; clearing authenticated blocks generateTEK until
    // the new answer is verified.
    d.ka = std::move(ka);
    d.kaRole = 1;
    d.authenticated = false;
    d.state = mikeyStateInitiator;
    return 0;
}

bool CMikey::initiatorAuthenticate(const char* text, int length) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    if (!text || length < 0 || d.exchangeType == 3 || !d.ka || d.kaRole != 1) {
        CV_LOG(LOG_ERR, "[%p], InitiatorAuthenticate Responder's MikeyMessage Error!\n", static_cast<void*>(this));
        return false;
    }
    int decoded = 0;
    std::unique_ptr<CMikeyMessage> msg = decodeMessage(text, length, &decoded);
    if (decoded >= maxDecodedMessage) {
        CV_LOG(LOG_ERR, "[%p], decodelen:%lu is too long !\n", static_cast<void*>(this),
               static_cast<unsigned long>(decoded));
        return false;
    }
    if (!msg) {
        CV_LOG(LOG_ERR, "[%p], Initiator Parse Responder's MIkeyMessage Fail\n", static_cast<void*>(this));
        return false;
    }
    // Authenticate returns true on failure. A refused answer leaves authenticated and state as
    // they were.
    if (msg->GetType() != mikeyDataPskVerify || msg->Authenticate(d.ka.get())) {
        CV_LOG(LOG_ERR, "[%p], InitiatorAuthenticate fail.\n", static_cast<void*>(this));
        return false;
    }
    // The answer's map names the responder's streams; both ends key from it.
    CMikeyPayloadHDR* hdr = msg->header();
    // A map of another size does not match the offered streams and is ignored. This has to come
    // before the move of msg, which owns hdr.
    if (hdr && d.ka->csIdMap() && hdr->csIdMap().size() == d.ka->csIdMap()->size()) d.ka->setCsIdMap(hdr->csIdMap());
    d.ka->setResponderData(std::move(msg));
    d.authenticated = true;
    d.state = mikeyStateAuthenticated;
    return true;
}

// Takes an offer only after its form, MAC, time stamp, content and novelty have passed, in that
// order. The replay cache comes last, so an offer refused by another check takes no place in it.
bool CMikey::responderAuthenticate(const char* text, int length) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    std::unique_ptr<CKeyAgreementPSK> ka;
    if (text && length >= 0 && d.exchangeType != 3) ka = d.createKeyAgreement();
    if (!ka) {
        CV_LOG(LOG_ERR, "[%p], ResponderAuthenticate  MikeyMessage Error!\n", static_cast<void*>(this));
        return false;
    }
    int decoded = 0;
    std::unique_ptr<CMikeyMessage> msg = decodeMessage(text, length, &decoded);
    if (decoded >= maxDecodedMessage) {
        CV_LOG(LOG_ERR, "[%p], decodelen:%d is too long !\n", static_cast<void*>(this), decoded);
        return false;
    }
    if (!msg) {
        CV_LOG(LOG_ERR, "[%p], Responder Parse Initiator MIKEYMessage Fail.\n", static_cast<void*>(this));
        return false;
    }
    // With a key only the protected form is taken; without one only the
    // unprotected form (the host chose it).
    const auto* kemac = static_cast<const CMikeyPayloadKEMAC*>(msg->extractPayload(mikeyPayloadKemac));
    // Matches what initiatorCreateMessage sends: the pair 1 and 1 with a key, 0 and 0 without; a
    // mixed pair is refused in both modes.
    const unsigned wanted = d.psk.empty() ? 0 : 1;
    const bool formOk = kemac && kemac->encrAlg() == wanted && kemac->macAlg() == wanted;
    if (msg->GetType() != mikeyDataPsk || !formOk || msg->Authenticate(ka.get())) {
        CV_LOG(LOG_ERR, "[%p], ResponderAuthenticate fail.\n", static_cast<void*>(this));
        return false;
    }
    if (!freshTimestamp(static_cast<const CMikeyPayloadT*>(msg->extractPayload(mikeyPayloadT)))) {
        CV_LOG(LOG_ERR, "[%p], ResponderAuthenticate fail: time stamp outside the window.\n",
               static_cast<void*>(this));
        return false;
    }
    std::array<uint8_t, 32> digest{};
    const std::vector<uint8_t>& raw = msg->rawMessageData();
    SHA256(raw.data(), raw.size(), digest.data());
    if (!msg->setOffer(ka.get())) {
        CV_LOG(LOG_ERR, "[%p], ResponderAuthenticate fail.\n", static_cast<void*>(this));
        return false;
    }
    const int64_t now = nowSeconds();
    // While freshTimestamp accepts it, a stamp moves from one skew ahead of our clock to one skew
    // behind, which is why the entry is kept for two.
    if (!ReplayCache::instance().admit(digest, now, now + 2 * mikeyClockSkewSeconds)) {
        CV_LOG(LOG_ERR, "[%p], ResponderAuthenticate fail: offer replayed.\n", static_cast<void*>(this));
        return false;
    }
    ka->setInitiatorData(std::move(msg));
    d.ka = std::move(ka);
    d.kaRole = 2;
    d.authenticated = true;
    d.state = mikeyStateAuthenticated;
    return true;
}

int CMikey::responderCreateMessage(char* text, int& length) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    if (d.exchangeType == 3 || !d.ka) {
        CV_LOG(LOG_ERR, "[%p], ResponderCreateMessage Fail.\n", static_cast<void*>(this));
        return -1;
    }
    // An agreement made by initiatorCreateMessage has role 1 and is refused: there is no offer to
    // answer.
    if (!d.ka->initiatorData() || d.kaRole != 2 || !d.authenticated) {
        CV_LOG(LOG_ERR, "[%p], Build ResponderMessage Fail .No initData\n", static_cast<void*>(this));
        return -1;
    }
    d.addSenderToKa(d.ka.get(), false);
    std::unique_ptr<CMikeyMessage> resp = d.ka->initiatorData()->BuildResponse(d.ka.get());
    if (!resp) {
        CV_LOG(LOG_ERR, "[%p], Build ResponderMessage Fail\n", static_cast<void*>(this));
        return -1;
    }
    if (writeText(this, *resp, text, length) != 0) return -1;
    // One exchange answers once.
    d.ka->authKey().wipe();
    return 0;
}

int CMikey::getMikeyState() {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    return d.state;
}

// Overrides the state only. Setting 0 makes generateTEK, generateSalt and getSender refuse, but no
// value makes generateTEK work without authentication, which is checked separately.
void CMikey::setMikeyState(int state) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    d.state = state;
}

// Gives the 16-byte SRTP key for the stream of ssrc. length must be at least 16 on entry and
// becomes 16. When the message carried the key itself, the same first 16 bytes are used for every
// ssrc; otherwise genTek derives one for the stream's crypto session id.
int CMikey::generateTEK(uint32_t ssrc, uint8_t* key, int& length) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    if (d.exchangeType == 3 || !d.authenticatedKa() || d.state == 0 || length < 16 || !key) {
        CV_LOG(LOG_ERR, "[%p], GenerateTEK Error,exchange_type=%d, ka=%p, state=%d, tekLen: %d\n",
               static_cast<void*>(this), d.exchangeType, static_cast<void*>(d.ka.get()), d.state, length);
        return -1;
    }
    uint8_t tek[16];
    bool ok;
    if (d.ka->tekCarried()) {
        ok = d.ka->tgk().size() >= 16;
        if (ok) std::memcpy(tek, d.ka->tgk().data(), 16);
    } else {
        ok = d.ka->genTek(d.ka->GetSrtpCsId(ssrc), tek, 16);
    }
    // key and length change only on success, and the local copy is wiped either way.
    if (ok) {
        std::memcpy(key, tek, 16);
        length = 16;
    }
    OPENSSL_cleanse(tek, sizeof(tek));
    return ok ? 0 : -1;
}

int CMikey::generateSalt(char*, int&) {
    CV_LOG(LOG_ERR, "[%p], GenerateSalt unSup\n", static_cast<void*>(this));
    return -1;
}

int CMikey::generateSalt(uint32_t ssrc, uint8_t* salt, int& length) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    if (d.exchangeType == 3 || !d.authenticatedKa() || d.state == 0 || length < 14 || !salt) {
        CV_LOG(LOG_ERR, "[%p], GenerateSalt Error,exchange_type=%d, ka=%p, state=%d, saltLen: %d\n",
               static_cast<void*>(this), d.exchangeType, static_cast<void*>(d.ka.get()), d.state, length);
        return -1;
    }
    uint8_t out[14];
    bool ok;
    if (d.ka->tekCarried()) {
        // A salt sent beside the key, or the 14 bytes behind a 16-byte key.
        const SecretBytes& carried = d.ka->carriedSalt();
        // The salt sent separately is preferred. Otherwise the TGK must hold 16 + 14 = 30 bytes,
        // and bytes 16 to 29 are the salt.
        ok = carried.size() >= 14 || d.ka->tgk().size() >= 30;
        if (carried.size() >= 14)
            std::memcpy(out, carried.data(), 14);
        else if (ok)
            std::memcpy(out, d.ka->tgk().data() + 16, 14);
    } else {
        ok = d.ka->genSalt(d.ka->GetSrtpCsId(ssrc), out, 14);
    }
    if (ok) {
        std::memcpy(salt, out, 14);
        length = 14;
    }
    OPENSSL_cleanse(out, sizeof(out));
    return ok ? 0 : -1;
}

// Reads the TGK of the stored agreement, not inputKey, so a key given to setSrtpInputKey appears
// here only after initiatorCreateMessage has used it. length is the room on entry and the size on
// success.
int CMikey::getSrtpInputKey(uint8_t* key, int& length) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    const int tgkLength = d.ka ? static_cast<int>(d.ka->tgk().size()) : 0;
    if (length < tgkLength) {
        CV_LOG(LOG_ERR, "[%p], invalid keylen: %d\n", static_cast<void*>(this), length);
        return -1;
    }
    if (!d.ka || tgkLength == 0 || !key) {
        CV_LOG(LOG_ERR, "[%p], tgk is null\n", static_cast<void*>(this));
        return -1;
    }
    length = tgkLength;
    std::memcpy(key, d.ka->tgk().data(), size_t(tgkLength));
    return 0;
}

// Follows the pattern of getSrtpInputKey: too little room fails, and so does an agreement without
// KV data.
int CMikey::getKvDataInfo(uint8_t* data, int& length) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    const int kvLength = d.ka ? static_cast<int>(d.ka->kvData().size()) : 0;
    if (length < kvLength) {
        CV_LOG(LOG_ERR, "[%p], invalid kvlen: %d\n", static_cast<void*>(this), length);
        return -1;
    }
    if (!d.ka || kvLength == 0 || !data) {
        CV_LOG(LOG_ERR, "[%p], kv is null\n", static_cast<void*>(this));
        return -1;
    }
    length = kvLength;
    std::memcpy(data, d.ka->kvData().data(), size_t(kvLength));
    return 0;
}

// Needs an agreement and a state other than 0, but no authentication; roc is left alone on
// failure.
int CMikey::getSender(uint32_t ssrc, uint32_t& roc) {
    CMikeyImpl& d = *m_impl;
    Ostrel::CGuard lock(d.mutex);
    if (d.exchangeType == 3 || !d.ka || d.state == 0) {
        CV_LOG(LOG_ERR, "[%p], GenerateTEK Error,exchange_type=%d, ka=%p, state=%d\n", static_cast<void*>(this),
               d.exchangeType, static_cast<void*>(d.ka.get()), d.state);
        return -1;
    }
    roc = d.ka->GetSrtpRollCount(ssrc);
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
