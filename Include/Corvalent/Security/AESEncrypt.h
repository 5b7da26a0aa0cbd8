#pragma once
// Encryption and decryption of private frames for the host (the library
// itself never calls it). Three schemes, each an aesEncodeQVFrame /
// aesDecodeQVFrame pair from an input frame into an output frame:
//
// - raw key: AES-128-ECB over everything after the header (body and
//   trailer), the last block filled up with zeros;
// - configured (TrovEncryptConfigExt): AES-128-ECB over a range of the body,
//   described by an item 0x95 in the extension area and, when asked, a
//   password-check item 0xB3;
// - 0xB5 (CAESEncrypt::B5EncryptConfig): AES-256-OFB or the security
//   module's external cipher over a range of the body, described by a 0xB5
//   item; decoding also takes SM4-OFB and SM4-ECB.
//
// What the format gives and does not: ECB in the first two schemes leaks
// equal blocks of plain text as equal blocks; no scheme carries integrity,
// so a changed cipher text decodes to changed plain text without notice.
// The password check (0xB3) and the key check (0xB5) only tell a wrong key
// from a right one, and a CRC-32 / CRC-16 of a key digest lets a short
// password be guessed offline. Use them only where that is acceptable.
//
// Results: 0 on success, -1 on failure (logged; the output frame is then left
// as it was). The input frame is never changed. A frame that the settings
// leave plain (raw-key workMode 0 on a frame of another type, a configured
// mode that does not select the frame, a frame without an encryption item on
// decoding) is no failure: 0, and the output frame is assigned the input
// (sharing its bytes); an extension area holding an item of size 0 or one
// that does not end within the area is a malformed frame and refused.
// Otherwise the output is a new frame carrying the input's
// type, level, sequence, slice, six time stamps, UTC, channel, new-format
// flag, data type, operation id and frame flags. A request that cannot be
// carried out as asked (an unknown mode, a range outside the frame, a frame
// whose extension area cannot take the item, a frame already carrying the
// item) is refused with -1: plain text is never returned as encrypted.
//
// Keys: the library copies none beyond the call and wipes its key schedules;
// it never logs a key. The records below belong to the host, who wipes them.
//
// Thread contract: every function is static; any number of calls may run at
// once, each on its own frames. The only state kept is each calling thread's
// own cipher contexts (reused, so steady calls allocate nothing for the
// cipher), which hold no key between calls and are freed at thread exit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Corvalent/Export.h"
#include "Corvalent/Util/MediaFrame.h"

namespace Norvi {
namespace Corvalent {

// Settings of the configured scheme.
struct TrovEncryptConfigExt {
    uint8_t encryptType = 0;  // copied into byte 1 of the 0x95 item
    // Frames encrypted, by the frame's type attribute: 0 none; 1 'I', 'J', 1
    // and 4; 2 as 1 and 'A'; 3 'P', 'I', 'B', 'J', 1, 2, 4 and 'A'; 4 every
    // type but 'P', 'B' and 2. Any other value is refused.
    uint32_t mode = 0;
    uint16_t offset = 0;   // start of the range within the body
    uint32_t length = 0;   // length of the range, rounded down to 16
    // The AES-128 key is bytes 0..15; the password text is the bytes before
    // the first zero byte (at most 256).
    uint8_t key[256] = {};
    uint8_t reserved[4] = {};  // not read
    uint8_t pwdCheck = 0;      // non-zero: add the password-check item (decoding
                               // checks any such item against the password text)
};
static_assert(sizeof(TrovEncryptConfigExt) == 280 && offsetof(TrovEncryptConfigExt, offset) == 8 &&
                  offsetof(TrovEncryptConfigExt, key) == 16 && offsetof(TrovEncryptConfigExt, pwdCheck) == 276,
              "TrovEncryptConfigExt layout");

class CORVALENT_API CAESEncrypt {
public:
    // Settings of the 0xB5 scheme.
    struct B5EncryptConfig {
        // Cipher type written into the item: 1 with B5len 44 (AES-256-OFB),
        // 6 with B5len 76 (external cipher); any other pair is refused.
        uint8_t type = 1;
        uint32_t offset = 0;  // start of the range within the body
        uint32_t length = 0;  // length of the range; at or past the end: to the end
        uint8_t reserved1[16] = {};  // not read
        uint16_t keyCrc16 = 0;       // key check value written into the item (generateCRC16)
        // Not read: every frame gets a fresh random IV, written into the item,
        // so no two frames share an OFB key stream.
        uint8_t iv[16] = {};
        uint8_t key[64] = {};        // AES-256 uses bytes 0..31, SM4 bytes 0..15
        uint8_t reserved2[32] = {};  // not read
        uint32_t B5len = 44;         // size of the item: 44 or 76
    };

    CAESEncrypt& operator=(const CAESEncrypt&) { return *this; }

    // Raw-key scheme; key: 16 bytes. workMode 0: only frames whose header
    // type byte is 0xFD (I frame) or 0xFB (JPEG picture); any other value:
    // every frame.
    static int aesEncodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const unsigned char* key, int workMode);
    static int aesDecodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const unsigned char* key, int workMode);

    // Configured scheme. encrypted: true when the frame carried a 0x95 item.
    static int aesEncodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const TrovEncryptConfigExt& config);
    static int aesDecodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const TrovEncryptConfigExt& config,
                                bool& encrypted);

    // 0xB5 scheme; error: a short reason on failure. Decoding reads only the
    // record's key; the rest comes from the item. encrypted: true when the
    // frame carried a 0xB5 item.
    static int aesEncodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const B5EncryptConfig& config,
                                std::string& error);
    static int aesDecodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const B5EncryptConfig& config,
                                std::string& error, bool& encrypted);

    // 1 for any extension type but 0xB5 (181); for 0xB5 checkB5Key.
    static int checkKey(const CMediaFrame& frame, const unsigned char* key, uint64_t keyLen, int extType);
    // 0 when the key matches the frame's 0xB5 item, 1 when the frame has
    // none, -1 on a mismatch, a bad frame or bad arguments.
    static int checkB5Key(const CMediaFrame& frame, const unsigned char* key, uint64_t keyLen);
    // CRC-16 (Ostrel crc16, seed 0) of the SHA-256 of the text type ':'
    // keyVersion ':' key. keyVersionLen must be 16, keyLen 1..256. 0xFFFF
    // for bad arguments, which is also a possible check value: checkB5Key
    // never takes it as a match for bad arguments.
    static uint16_t generateCRC16(uint8_t type, const unsigned char* keyVersion, uint64_t keyVersionLen,
                                  const unsigned char* key, uint64_t keyLen);
};

} // namespace Corvalent
} // namespace Norvi

extern "C" {
// Offset within the extension area ext (len bytes) of the first item of the
// type, or -1. The walk stops with -1 at a type it does not know (logged),
// at an item of size 0 and at an item that does not end within the area.
CORVALENT_API int FindExtFlagLocate(const unsigned char* ext, int len, unsigned char type);
}
