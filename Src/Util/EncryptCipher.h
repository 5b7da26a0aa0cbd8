#pragma once
// The block ciphers the private-frame schemes use, through OpenSSL's EVP
// interface with padding off. One call runs one cipher over one range.
#include <cstddef>
#include <cstdint>

namespace Norvi {
namespace Corvalent {

enum class FrameCipher { aes128Ecb, aes256Ofb, sm4Ecb, sm4Ofb };

// Where a cipher call stopped; ok when the whole range was done.
enum class CipherStep { ok, context, unsupported, init, update, final, length };

// Key length in bytes: 16 for AES-128 and SM4, 32 for AES-256.
size_t frameCipherKeyLen(FrameCipher cipher);

// Runs the cipher over len bytes from in to out (in == out allowed; no other
// overlap). iv: 16 bytes for the OFB ciphers, unused for ECB. ECB needs len
// a multiple of 16 (else CipherStep::final). Each thread keeps one context
// per cipher (no heap allocation after its first call); before the call
// returns the context is re-keyed with zeros, so the key schedule does not
// outlive it. Contexts are freed, and cleansed, at thread exit.
CipherStep frameCipherRun(FrameCipher cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
                          const uint8_t* in, uint8_t* out, size_t len);

} // namespace Corvalent
} // namespace Norvi
