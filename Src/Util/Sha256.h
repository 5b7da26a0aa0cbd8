#pragma once
// SHA-256 over OpenSSL's digest context: one context per object, set up for
// SHA-256 by the constructor and freed by the destructor.
#include <cstdint>

struct evp_md_ctx_st;

namespace Norvi {
namespace Corvalent {

class CSha256 {
public:
    static constexpr uint32_t kDigestLen = 32;

    CSha256();
    ~CSha256();
    CSha256(const CSha256&) = delete;
    CSha256& operator=(const CSha256&) = delete;

    bool update(const void* data, uint32_t len);
    // Writes the 32-byte digest to out (room for 32 bytes); len receives 32.
    bool final(unsigned char* out, uint32_t& len);

private:
    evp_md_ctx_st* m_ctx;
};

} // namespace Corvalent
} // namespace Norvi
