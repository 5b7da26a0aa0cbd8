#pragma once
// SRTP key records for session tests, and keying one media of a session.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Security/SrtpDefs.h"
#include "Corvalent/Security/SrtpStream.h"
#include "Media/MediaSessionImpl.h"

namespace corvalent_test {

// suite 1 AES_CM_128_HMAC_SHA1_80, 2 _32; key: 16 bytes of master key, 14 of salt.
inline Norvi::Corvalent::SrtpKeyConfig srtpKeys(int suite, const std::vector<uint8_t>& key, uint32_t ssrc,
                                                 const std::vector<uint8_t>& mki = {}, uint32_t roc = 0) {
    Norvi::Corvalent::SrtpKeyConfig c;
    c.encryptConfig.encType = suite;
    std::memcpy(c.encryptConfig.key, key.data(), key.size());
    c.encryptConfig.keyLen = static_cast<uint32_t>(key.size());
    std::memcpy(c.kv, mki.data(), mki.size());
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

// Keys media of the session: send protects what it sends, recv unprotects
// what it receives; a record with encType 0 leaves that direction plain.
inline bool keySessionMedia(Norvi::Corvalent::CMediaSession& s, int media, const Norvi::Corvalent::SrtpKeyConfig& send,
                            const Norvi::Corvalent::SrtpKeyConfig& recv) {
    using namespace Norvi::Corvalent;
    // The session's record sits right behind its virtual table.
    CMediaSessionImpl* impl = *reinterpret_cast<CMediaSessionImpl**>(reinterpret_cast<char*>(&s) + sizeof(void*));
    auto make = [](const SrtpKeyConfig& c) {
        Norvi::Component::TComPtr<ISrtpStream> st;
        if (c.encryptConfig.encType == 0) return st;
        st = Norvi::Component::TComPtr<ISrtpStream>(CSrtpStream::create());
        if (st->setSrtpKeyConfig(c) != 0) st.reset();
        return st;
    };
    auto p = make(send), u = make(recv);
    if ((send.encryptConfig.encType && !p) || (recv.encryptConfig.encType && !u)) return false;
    // The reports name the SSRC the protected RTP carries.
    if (p) impl->m_senderSsrc[media] = static_cast<int32_t>(send.ssrc);
    Norvi::Ostrel::CGuard g(impl->m_srtp[media].mutex);
    impl->m_srtp[media].protect = p;
    impl->m_srtp[media].unprotect = u;
    return true;
}

}  // namespace corvalent_test
