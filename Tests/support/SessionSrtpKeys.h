#pragma once
// SRTP key records for session tests, and keying one media of a session.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Security/SrtpDefs.h"
#include "Corvalent/Security/SrtpStream.h"

namespace corvalent_test {

// suite 1 AES_CM_128_HMAC_SHA1_80, 2 _32; key: 16 bytes of master key, 14 of salt.
inline Norvi::Corvalent::SrtpKeyConfig srtpKeys(int suite, const std::vector<uint8_t>& key, uint32_t ssrc,
                                                 const std::vector<uint8_t>& mki = {}, uint32_t roc = 0) {
    Norvi::Corvalent::SrtpKeyConfig c;
    c.encryptConfig.encType = suite;
    std::memcpy(c.encryptConfig.key, key.data(), key.size());
    c.encryptConfig.keyLen = static_cast<uint32_t>(key.size());
    if (!mki.empty()) std::memcpy(c.kv, mki.data(), mki.size());
    c.kvLen = static_cast<int>(mki.size());
    c.ssrc = ssrc;
    c.roc = roc;
    return c;
}

// A 30-byte master key and salt drawn from a seed.
inline std::vector<uint8_t> srtpMasterKey(uint8_t seed) {
    std::vector<uint8_t> k(30);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed ^ (i * 29 + 7));
    return k;
}

// Keys one media of the session through its exported face: send protects
// what it sends, recv unprotects what it receives.
inline bool keySessionMedia(Norvi::Corvalent::CMediaSession& s, int media, const Norvi::Corvalent::SrtpKeyConfig& send,
                            const Norvi::Corvalent::SrtpKeyConfig& recv) {
    initCorvalentSrtpComponent();
    return s.setSrtpKeyConfig(media, send, recv) == 0;
}

}  // namespace corvalent_test
