#pragma once
// The security module's external cipher component, "Calvessa::VxCipher". The
// module registers it; the library only looks it up and calls the two
// operations below. Its algorithm and key management are the module's: what
// the library relies on is that smDecrypt undoes smEncrypt for the same IV,
// key version and key id, and that both keep the data length.
//
// Thread contract: each caller creates its own instance through the factory;
// whether one instance may be shared between threads is the module's matter.
// On failure an operation returns false and leaves a code in the Ostrel
// last-error slot (Ostrel/Error.h).
#include <cstdint>

#include "Ostrel/Component.h"

namespace Norvi {
namespace Calvessa {

class IVxCipher : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IVxCipher* create() = 0;
    };
    static const char* componentName() { return "Calvessa::VxCipher"; }

    // Encrypts inLen bytes into out. outLen: in the capacity of out, out the
    // bytes written. keyVersion / keyId: buffers of *Len bytes (16 and 32);
    // out the bytes the cipher used, which the caller stores beside the data.
    virtual bool smEncrypt(const uint8_t* iv, uint64_t ivLen, const uint8_t* in, uint64_t inLen, uint8_t* out,
                           uint64_t& outLen, uint8_t* keyVersion, uint64_t& keyVersionLen, uint8_t* keyId,
                           uint64_t& keyIdLen) = 0;
    // Decrypts what smEncrypt made with the same IV, key version and key id.
    virtual bool smDecrypt(const uint8_t* iv, uint64_t ivLen, const uint8_t* keyVersion, uint64_t keyVersionLen,
                           const uint8_t* keyId, uint64_t keyIdLen, const uint8_t* in, uint64_t inLen, uint8_t* out,
                           uint64_t& outLen) = 0;
};

} // namespace Calvessa
} // namespace Norvi
