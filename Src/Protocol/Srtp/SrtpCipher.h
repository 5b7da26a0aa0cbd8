#pragma once
// The ciphers under the SRTP stream: AES-128 on one block, AES counter mode as
// SRTP uses it, SHA-1 and HMAC-SHA1. OpenSSL's libcrypto does the arithmetic
// (AES-NI and the SHA extensions where the CPU has them), so nothing here
// keeps key-dependent tables whose timing would leak the key.
//
// Threads: none of these classes locks; a context belongs to one SRTP stream
// and is used under that stream's caller's serialisation. No call after the
// keying one allocates.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace Norvi {
namespace Corvalent {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// An expanded AES-128 encryption key. The round keys live inside OpenSSL's
// ECB context, which is the only thing that reads them.
struct AesRoundKeys {
    CipherCtxPtr ctx;
};

// Expands a 16-byte key; false when OpenSSL cannot make the context.
bool aesExpandKey(const unsigned char key[16], AesRoundKeys& roundKeys);
// Encrypts one block in place; false when the key was never expanded.
bool aesEncryptBlock(unsigned char block[16], const AesRoundKeys& roundKeys);

// AES counter mode of SRTP: counter = offset XOR IV, where the offset is the
// salt in bytes 0..13 and a 16-bit block counter (bytes 14..15) that starts
// at zero. A request is refused when its length plus the blocks already used
// under the IV exceeds 65535, so the block counter never wraps into the salt.
class CAesIcm {
public:
    CAesIcm();
    CAesIcm(const CAesIcm&) = delete;
    CAesIcm& operator=(const CAesIcm&) = delete;

    // Key (first 16 bytes, zero-filled when shorter), then up to 16 bytes of
    // offset whose last two bytes are forced to zero. A length of 16 or less
    // leaves the offset as it was. 0, or -1 when OpenSSL cannot be keyed.
    int Init(const unsigned char* key, int len);
    // counter = offset XOR iv; the key stream restarts at the new counter.
    void setIv(const unsigned char iv[16]);
    // XORs buf with the next len bytes of key stream; bytes left over from the
    // last block are used by the next call. -1 (buffer untouched) for a null
    // buffer, a length of 0, an unkeyed context, or when len plus the blocks
    // already used under this IV exceeds 65535.
    int encrypt(unsigned char* buf, unsigned int len);
    int decrypt(unsigned char* buf, unsigned int len) { return encrypt(buf, len); }

private:
    CipherCtxPtr m_ctx;
    unsigned char m_offset[16];
    unsigned char m_counter[16];
    uint32_t m_used = 0;  // key-stream bytes produced since setIv
    bool m_keyed = false;
};

// SHA-1 (FIPS 180).
class CSha1 {
public:
    CSha1();

    void Init();
    // -1 for a null buffer or a length of 0.
    int Update(const unsigned char* data, size_t len);
    // Writes the 20-byte digest; the context is then empty until Init.
    void Final(unsigned char digest[20]);
    // Compresses one 64-byte block into the state (the length count is not
    // advanced: this is the bare compression function).
    void Transform(const unsigned char block[64]);

private:
    SHA_CTX m_ctx;  // plain data: copying a context is copying the struct
};

// HMAC-SHA1 (RFC 2104). Init hashes the two pads once and keeps the inner and
// outer states, so each message costs no more than its own bytes plus the two
// finishing blocks; Compute rewinds to the kept inner state, ready for the
// next message under the same key.
class CHmac {
public:
    CHmac();

    // Keys of up to 64 bytes (an empty key too); longer ones and a null key
    // are refused with -1.
    int Init(const unsigned char* key, int len);
    // Feeds the current message; a null buffer or length 0 adds nothing.
    void Update(const unsigned char* data, size_t len);
    // Writes the first len (at most 20) bytes of the MAC; -1 for a null
    // output, a longer length or an unkeyed context.
    int Compute(unsigned char* out, int len);

private:
    CSha1 m_inner;  // state after the inner pad
    CSha1 m_outer;  // state after the outer pad
    CSha1 m_work;   // the message under way
    bool m_keyed = false;
};

} // namespace Corvalent
} // namespace Norvi
