/*
 * Computes a SHA-256 digest in pieces: update may be called repeatedly, then final writes the
 * result. If the constructor cannot set up the context, m_ctx stays null, and both methods log and
 * return false. final does not set the context up again, so one object serves one digest.
 */
#include "Util/Sha256.h"

#include <openssl/evp.h>

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

CSha256::CSha256() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx) {
        CV_LOG(LOG_ERR, "[%p], invalid m_ctx \n", static_cast<void*>(this));
        return;
    }
    if (EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) {
        CV_LOG(LOG_ERR, "[%p], EVP_DigestInit_ex fail \n", static_cast<void*>(this));
        EVP_MD_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

// Freeing the context cleanses it: nothing of the hashed text stays behind.
CSha256::~CSha256() { EVP_MD_CTX_free(m_ctx); }

bool CSha256::update(const void* data, uint32_t len) {
    if (!m_ctx) {
        CV_LOG(LOG_ERR, "[%p], invalid m_ctx \n", static_cast<void*>(this));
        return false;
    }
    // Zero bytes succeed without looking at data, which may then be null.
    if (len && (!data || EVP_DigestUpdate(m_ctx, data, len) != 1)) {
        CV_LOG(LOG_ERR, "[%p], EVP_DigestUpdate fail \n", static_cast<void*>(this));
        return false;
    }
    return true;
}

bool CSha256::final(unsigned char* out, uint32_t& len) {
    if (!m_ctx) {
        CV_LOG(LOG_ERR, "[%p], invalid m_ctx \n", static_cast<void*>(this));
        return false;
    }
    unsigned int n = 0;
    if (!out || EVP_DigestFinal_ex(m_ctx, out, &n) != 1) {
        CV_LOG(LOG_ERR, "[%p], EVP_DigestFinal fail \n", static_cast<void*>(this));
        return false;
    }
    // len is written only on success; after a failure it keeps the caller's value.
    len = n;
    return true;
}

} // namespace Corvalent
} // namespace Norvi
