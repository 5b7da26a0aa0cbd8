// SHA-1 is driven through OpenSSL's low-level SHA1_* calls: their context is a
// plain struct, so the kept HMAC pad states are copied per message without the
// allocation an EVP digest copy costs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "Protocol/Srtp/SrtpCipher.h"

#include <cstring>

#include <openssl/crypto.h>

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Shared by the ECB and CTR users. The key is set up once, for encryption, with an all-zero IV
// only if the cipher takes one. Any failure yields null, and the smart pointer frees a half-made
// context on the way out.
CipherCtxPtr keyedContext(const EVP_CIPHER* cipher, const unsigned char* key) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    static const unsigned char zeroIv[16] = {};
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, EVP_CIPHER_iv_length(cipher) > 0 ? zeroIv : nullptr) != 1)
        return nullptr;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// Key-stream limit per IV, counted in bytes of request plus blocks used.
constexpr uint32_t kMaxKeyStream = 65535;

} // namespace

// A repeated call replaces the earlier context. On failure ctx is left null, which is what
// aesEncryptBlock tests.
bool aesExpandKey(const unsigned char key[16], AesRoundKeys& roundKeys) {
    roundKeys.ctx = keyedContext(EVP_aes_128_ecb(), key);
    return roundKeys.ctx != nullptr;
}

// ECB carries nothing from one block to the next, so one context serves any number of calls in any
// order.
bool aesEncryptBlock(unsigned char block[16], const AesRoundKeys& roundKeys) {
    if (!roundKeys.ctx) return false;
    int outLen = 0;
    return EVP_EncryptUpdate(roundKeys.ctx.get(), block, &outLen, block, 16) == 1 && outLen == 16;
}

CAesIcm::CAesIcm() {
    std::memset(m_offset, 0, sizeof(m_offset));
    std::memset(m_counter, 0, sizeof(m_counter));
}

int CAesIcm::Init(const unsigned char* key, int len) {
    unsigned char aesKey[16] = {};
    if (key && len > 0) std::memcpy(aesKey, key, len < 16 ? static_cast<size_t>(len) : 16u);
    if (len > 16) {
        // With len 30, bytes 16..29 of the input fill offset bytes 0..13. With len 40 the copy
        // stops at 16 bytes, and the last two of those are then zeroed.
        const size_t saltLen = len - 16 < 16 ? static_cast<size_t>(len - 16) : 16u;
        std::memcpy(m_offset, key + 16, saltLen);
        m_offset[14] = m_offset[15] = 0;
        std::memcpy(m_counter, m_offset, sizeof(m_counter));
    } else {
        CV_LOG(LOG_ERR, "[%p], Key length is less than 16.\n", static_cast<void*>(this));
    }
    m_ctx = keyedContext(EVP_aes_128_ctr(), aesKey);
    OPENSSL_cleanse(aesKey, sizeof(aesKey));
    m_keyed = m_ctx != nullptr;
    if (m_keyed) setIv(m_counter);  // position at the offset itself until the first setIv
    return m_keyed ? 0 : -1;
}

void CAesIcm::setIv(const unsigned char iv[16]) {
    // Offset bytes 14 and 15 are zero after Init, so the last two IV bytes pass through unchanged
    // as the starting block counter.
    for (int i = 0; i < 16; ++i) m_counter[i] = m_offset[i] ^ iv[i];
    m_used = 0;
    // Re-positioning a keyed CTR context only loads the counter.
    if (m_ctx) EVP_EncryptInit_ex(m_ctx.get(), nullptr, nullptr, nullptr, m_counter);
}

int CAesIcm::encrypt(unsigned char* buf, unsigned int len) {
    if (!buf || len == 0) {
        CV_LOG(LOG_ERR, "[%p], Buffer is NULL or Length=0.\n", static_cast<void*>(this));
        return -1;
    }
    // A partly used block counts as whole: 20 bytes used give (20 + 15) / 16 = 2 blocks, so the
    // next request may be at most 65533 bytes.
    const uint32_t blocksUsed = (m_used + 15) / 16;
    // Testing len alone first keeps the sum after it from wrapping for a huge len.
    if (!m_keyed || len > kMaxKeyStream || len + blocksUsed > kMaxKeyStream) {
        CV_LOG(LOG_ERR, "[%p], Encrypt Len is too long, len=%d.\n", static_cast<void*>(this), static_cast<int>(len));
        return -1;
    }
    int outLen = 0;
    if (EVP_EncryptUpdate(m_ctx.get(), buf, &outLen, buf, static_cast<int>(len)) != 1 ||
        outLen != static_cast<int>(len))
        return -1;
    // OpenSSL's context itself remembers the position inside a block; this count only feeds the
    // limit check above.
    m_used += len;
    return 0;
}

CSha1::CSha1() { std::memset(&m_ctx, 0, sizeof(m_ctx)); }

void CSha1::Init() { SHA1_Init(&m_ctx); }

int CSha1::Update(const unsigned char* data, size_t len) {
    if (!data || len == 0) {
        CV_LOG(LOG_ERR, "[%p], Buffer is NULL.\n", static_cast<void*>(this));
        return -1;
    }
    SHA1_Update(&m_ctx, data, len);
    return 0;
}

void CSha1::Final(unsigned char digest[20]) {
    SHA1_Final(digest, &m_ctx);
    std::memset(&m_ctx, 0, sizeof(m_ctx));
}

void CSha1::Transform(const unsigned char block[64]) { SHA1_Transform(&m_ctx, block); }

CHmac::CHmac() = default;

// A refused key returns before any state changes, so an earlier key stays in force.
int CHmac::Init(const unsigned char* key, int len) {
    if (!key || len < 0 || len > 64) {
        CV_LOG(LOG_ERR, "[%p], Key is NULL or key-length error.\n", static_cast<void*>(this));
        return -1;
    }
    unsigned char ipad[64], opad[64];
    std::memset(ipad, 0x36, sizeof(ipad));
    std::memset(opad, 0x5C, sizeof(opad));
    // Pad bytes past the key keep their fill value, which equals XOR with a zero-extended key. A
    // key byte 0x01 gives 0x37 and 0x5D.
    for (int i = 0; i < len; ++i) {
        ipad[i] ^= key[i];
        opad[i] ^= key[i];
    }
    m_inner.Init();
    m_inner.Update(ipad, sizeof(ipad));
    m_outer.Init();
    m_outer.Update(opad, sizeof(opad));
    OPENSSL_cleanse(ipad, sizeof(ipad));
    OPENSSL_cleanse(opad, sizeof(opad));
    m_work = m_inner;
    m_keyed = true;
    return 0;
}

// Pieces accumulate in m_work until Compute, so a message may be fed in several calls.
void CHmac::Update(const unsigned char* data, size_t len) {
    if (!data || len == 0) return;
    m_work.Update(data, len);
}

// Hashes the inner digest again from the kept outer state, then truncates: len 10 yields the first
// 10 of 20 bytes. A refused call leaves m_work alone, so bytes already fed still count towards the
// next Compute.
int CHmac::Compute(unsigned char* out, int len) {
    if (!out || len < 0 || len > 20 || !m_keyed) {
        CV_LOG(LOG_ERR, "[%p], Tag_len Error, expect<=20, but actual is %d.\n", static_cast<void*>(this), len);
        return -1;
    }
    unsigned char digest[20];
    m_work.Final(digest);
    m_work = m_outer;
    m_work.Update(digest, sizeof(digest));
    m_work.Final(digest);
    std::memcpy(out, digest, static_cast<size_t>(len));
    OPENSSL_cleanse(digest, sizeof(digest));
    // Final has zeroed m_work, so the next message needs the inner pad state put back first.
    m_work = m_inner;
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
