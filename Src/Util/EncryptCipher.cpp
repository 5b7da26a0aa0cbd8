#include "Util/EncryptCipher.h"

#include <openssl/evp.h>

#include <climits>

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

constexpr int kCipherCount = 4;

// The contexts of one thread, one per cipher, made on first use and kept:
// a context made per call costs several heap allocations (context, provider
// data, key schedule). Between calls each holds the all-zero key, so no key
// schedule outlives the call that set it; freeing at thread exit cleanses.
class ThreadContexts {
public:
    ThreadContexts() = default;
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;
    ~ThreadContexts() {
        for (EVP_CIPHER_CTX*& c : m_ctx) drop(c);
    }

    // A context keyed for this call, or null (CipherStep in step).
    EVP_CIPHER_CTX* begin(FrameCipher cipher, bool encrypt, const uint8_t* key, const uint8_t* iv, CipherStep& step) {
        EVP_CIPHER_CTX*& c = m_ctx[static_cast<int>(cipher)];
        const EVP_CIPHER* type = nullptr;
        if (!c) {
            type = evpCipher(cipher);
            if (!type) {
                step = CipherStep::unsupported;
                return nullptr;
            }
            c = EVP_CIPHER_CTX_new();
            if (!c) {
                step = CipherStep::context;
                return nullptr;
            }
        }
        // A null type re-keys the cipher already set, keeping its allocations.
        if (EVP_CipherInit_ex(c, type, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
            drop(c);
            step = CipherStep::init;
            return nullptr;
        }
        EVP_CIPHER_CTX_set_padding(c, 0);
        return c;
    }

    // Overwrites the call's key schedule and stream state; a context that
    // cannot be re-keyed is freed (which cleanses it).
    void end(FrameCipher cipher) {
        static const uint8_t kZero[32] = {};
        EVP_CIPHER_CTX*& c = m_ctx[static_cast<int>(cipher)];
        if (c && EVP_CipherInit_ex(c, nullptr, nullptr, kZero, kZero, -1) != 1) drop(c);
    }

private:
    static void drop(EVP_CIPHER_CTX*& c) {
        EVP_CIPHER_CTX_free(c);
        c = nullptr;
    }

    EVP_CIPHER_CTX* m_ctx[kCipherCount] = {};
};

ThreadContexts& threadContexts() {
    static thread_local ThreadContexts contexts;
    return contexts;
}

// Runs the keyed context over the range.
CipherStep runKeyed(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t len) {
    // EVP counts in int: long ranges go in slices, which keeps ECB blocks and
    // the OFB stream position whole (slices are multiples of 16).
    constexpr size_t kSlice = size_t(1) << 30;
    size_t done = 0;
    while (done < len) {
        const size_t n = len - done < kSlice ? len - done : kSlice;
        int wrote = 0;
        if (EVP_CipherUpdate(ctx, out + done, &wrote, in + done, static_cast<int>(n)) != 1) return CipherStep::update;
        if (wrote < 0) return CipherStep::length;
        done += static_cast<size_t>(wrote);
        if (static_cast<size_t>(wrote) != n) break;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx, out + done, &tail) != 1) return CipherStep::final;
    if (tail < 0 || done + static_cast<size_t>(tail) != len) return CipherStep::length;
    return CipherStep::ok;
}

} // namespace

size_t frameCipherKeyLen(FrameCipher cipher) { return cipher == FrameCipher::aes256Ofb ? 32 : 16; }

CipherStep frameCipherRun(FrameCipher cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
                          const uint8_t* in, uint8_t* out, size_t len) {
    if (static_cast<unsigned>(cipher) >= static_cast<unsigned>(kCipherCount)) return CipherStep::unsupported;
    ThreadContexts& contexts = threadContexts();
    CipherStep step = CipherStep::ok;
    EVP_CIPHER_CTX* ctx = contexts.begin(cipher, encrypt, key, iv, step);
    if (!ctx) return step;
    step = runKeyed(ctx, in, out, len);
    contexts.end(cipher);
    return step;
}

} // namespace Corvalent
} // namespace Norvi
