#pragma once
// MD5 (RFC 1321) digests.
#include <string>

namespace Norvi {
namespace Ostrel {

class CMd5 {
public:
    CMd5();
    ~CMd5();
    CMd5(const CMd5&) = delete;
    CMd5& operator=(const CMd5&) = delete;

    void init();
    void update(const void* data, unsigned int len);
    // Writes the 16-byte digest; the object is then ready for a new init.
    void final(unsigned char digest[16]);

    static void digest(const void* data, unsigned int len, unsigned char out[16]);
    // Lower-case hex text of the digest.
    static std::string hex(const void* data, unsigned int len);

private:
    void* m_ctx;
};

} // namespace Ostrel
} // namespace Norvi
