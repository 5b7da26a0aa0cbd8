#pragma once
// Component "ISrtpStream": SRTP/SRTCP protection of one direction of one
// media, and the key records it is configured with.
#include <cstddef>
#include <cstdint>

#include "Corvalent/Export.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Component.h"

namespace Norvi {
namespace Corvalent {

// Suite and master key material.
struct CORVALENT_API SrtpEncryptConfig {
    static constexpr unsigned int kKeyCapacity = 128;

    SrtpEncryptConfig();
    SrtpEncryptConfig(const SrtpEncryptConfig&) = default;
    // Copies encType, keyLen clamped to the key capacity, that many key bytes
    // (the rest keep their values) and the reserved bytes.
    SrtpEncryptConfig& operator=(const SrtpEncryptConfig& other);

    int encType;                          // 1 AES_CM_128_HMAC_SHA1_80, 2 AES_CM_128_HMAC_SHA1_32, 0 unset
    unsigned char key[kKeyCapacity];      // master key (16) then master salt (14)
    uint32_t keyLen;                      // valid bytes of key
    unsigned char reserved[40];
};
static_assert(offsetof(SrtpEncryptConfig, key) == 4 && offsetof(SrtpEncryptConfig, keyLen) == 132 &&
                  offsetof(SrtpEncryptConfig, reserved) == 136 && sizeof(SrtpEncryptConfig) == 176,
              "SrtpEncryptConfig layout");

// Everything one stream needs.
struct CORVALENT_API SrtpKeyConfig {
    SrtpKeyConfig();

    uint32_t trackId;                     // media index; filled by the session, not read by the stream
    SrtpEncryptConfig encryptConfig;
    unsigned char kv[32];                 // key-validity data, sent as the MKI of every protected packet
    int kvLen;                            // valid bytes of kv, 0..32
    uint32_t ssrc;                        // host byte order
    uint32_t roc;                         // roll-over counter to start from
    int payloadType;                      // written into protected RTP packets; -1 keeps the packet's own
    unsigned char reserved1[36];
    unsigned char reserved2[32];
    unsigned char reserved3[40];
    unsigned char reserved4[32];
};
static_assert(offsetof(SrtpKeyConfig, encryptConfig) == 4 && offsetof(SrtpKeyConfig, kv) == 180 &&
                  offsetof(SrtpKeyConfig, kvLen) == 212 && offsetof(SrtpKeyConfig, ssrc) == 216 &&
                  offsetof(SrtpKeyConfig, payloadType) == 224 && offsetof(SrtpKeyConfig, reserved3) == 296 &&
                  sizeof(SrtpKeyConfig) == 368,
              "SrtpKeyConfig layout");

class CORVALENT_API ISrtpStream : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual ISrtpStream* create() = 0;
    };
    static const char* interfaceName();

    ~ISrtpStream() override;
    virtual int set_crypto(const SrtpEncryptConfig& config);
    // outLen: in the capacity of out, out the protected length.
    virtual int srtp_encrypt(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen);
    // outLen: in the capacity of out, out the plain length.
    virtual int srtp_decrypt(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int& outLen);
    virtual int setSrtpKeyConfig(const SrtpKeyConfig& config);
    virtual int getSrtpKeyConfig(SrtpKeyConfig& config);
    CORVALENT_REV_SLOTS_13(CORVALENT_REV_DECLARE, ISrtpStream)
};

} // namespace Corvalent
} // namespace Norvi
