// Run-time controls of a media session: the SRTP keys of each media.
#include <utility>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/MediaSessionImpl.h"

namespace Norvi {
namespace Corvalent {

#define SLOG(level, fmt, ...) CV_SESSION_LOG(level, "[%p], " fmt, static_cast<void*>(this), ##__VA_ARGS__)

int CMediaSession::setSrtpKeyConfig(int mediaIndex, const SrtpKeyConfig& send, const SrtpKeyConfig& recv) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) {
        SLOG(LOG_ERR, "createSrtpEncrypt failed, mediaIndex[%d] is out of range!\n", mediaIndex);
        return -1;
    }
    SrtpPair& pair = m_impl->m_srtp[mediaIndex];
    {
        Ostrel::CGuard g(pair.mutex);
        if (pair.protect || pair.unprotect) return 0;  // keys are set once per media
    }
    // Both streams are configured before either is installed: a half-set pair
    // would block a retry and send with a stream that has no keys.
    Component::TComPtr<ISrtpStream> streams[2];
    const SrtpKeyConfig* configs[2] = {&send, &recv};
    for (int k = 0; k < 2; ++k) {
        streams[k] = Component::createComponentObject<ISrtpStream>(ISrtpStream::interfaceName(), m_impl.get());
        if (!streams[k]) {
            SLOG(LOG_ERR, "ISrtpStreamPtr invalid, mediaIndex:%d \n", mediaIndex);
            return -1;
        }
        if (streams[k]->setSrtpKeyConfig(*configs[k]) < 0) {
            SLOG(LOG_ERR, "srtp init failed! mediaIndex:%d\n", mediaIndex);
            return -1;
        }
    }
    Ostrel::CGuard g(pair.mutex);
    if (pair.protect || pair.unprotect) return 0;
    pair.protect = std::move(streams[0]);
    pair.unprotect = std::move(streams[1]);
    return 0;
}

int CMediaSession::getSrtpKeyConfig(int mediaIndex, SrtpKeyConfig& send, SrtpKeyConfig& recv) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) {
        SLOG(LOG_ERR, "trackid invalid: %d \n", mediaIndex);
        return -1;
    }
    SrtpPair& pair = m_impl->m_srtp[mediaIndex];
    Ostrel::CGuard g(pair.mutex);
    const std::pair<const Component::TComPtr<ISrtpStream>*, SrtpKeyConfig*> records[2] = {{&pair.protect, &send},
                                                                                          {&pair.unprotect, &recv}};
    for (const auto& r : records) {
        const Component::TComPtr<ISrtpStream>& stream = *r.first;
        if (!stream || stream->getSrtpKeyConfig(*r.second) != 0) r.second->ssrc = random_uint32();
        r.second->trackId = static_cast<uint32_t>(mediaIndex);
    }
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
