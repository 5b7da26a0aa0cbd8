#include "Util/EncryptCipher.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace Norvi {
namespace Corvalent {

namespace {

const EVP_CIPHER* evpCipher(FrameCipher cipher) {
    switch (cipher) {
        case FrameCipher::aes128Ecb: return EVP_aes_128_ecb();
        case FrameCipher::aes256Ofb: return EVP_aes_256_ofb();
        case FrameCipher::sm4Ecb: return EVP_sm4_ecb();
        case FrameCipher::sm4Ofb: return EVP_sm4_ofb();
    }
    return nullptr;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

} // namespace

size_t frameCipherKeyLen(FrameCipher cipher) { return cipher == FrameCipher::aes256Ofb ? 32 : 16; }

CipherStep frameCipherRun(FrameCipher cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
                          const uint8_t* in, uint8_t* out, size_t len) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return CipherStep::context;
    const EVP_CIPHER* c = evpCipher(cipher);
    if (!c) return CipherStep::unsupported;
    if (EVP_CipherInit_ex(ctx.get(), c, nullptr, key, iv, encrypt ? 1 : 0) != 1) return CipherStep::init;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // EVP counts in int: long ranges go in slices, which keeps ECB blocks and
    // the OFB stream position whole (slices are multiples of 16).
    constexpr size_t kSlice = size_t(1) << 30;
    size_t done = 0;
    while (done < len) {
        const size_t n = len - done < kSlice ? len - done : kSlice;
        int wrote = 0;
        if (EVP_CipherUpdate(ctx.get(), out + done, &wrote, in + done, static_cast<int>(n)) != 1)
            return CipherStep::update;
        if (wrote < 0) return CipherStep::length;
        done += static_cast<size_t>(wrote);
        if (static_cast<size_t>(wrote) != n) break;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + done, &tail) != 1) return CipherStep::final;
    if (tail < 0 || done + static_cast<size_t>(tail) != len) return CipherStep::length;
    return CipherStep::ok;
}

} // namespace Corvalent
} // namespace Norvi
