// The 0xB5 scheme: AES-256-OFB or the security module's external cipher over
// a range of the body, described by a 0xB5 item of 44 or 76 bytes; decoding
// also takes SM4-OFB and SM4-ECB. And the key check the item carries.
#include <openssl/crypto.h>

#include <cstring>

#include "Calvessa/VxCipher.h"
#include "Corvalent/Security/AESEncrypt.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Crc16.h"
#include "Ostrel/Error.h"
#include "Util/ByteIO.h"
#include "Util/EncryptCipher.h"
#include "Util/EncryptFrame.h"
#include "Util/EncryptWalk.h"
#include "Util/Sha256.h"

namespace Norvi {
namespace Corvalent {

namespace {

constexpr uint8_t kItemB5 = 0xB5;
constexpr uint32_t kB5Short = 44;  // AES-256-OFB
constexpr uint32_t kB5Long = 76;   // external cipher
constexpr uint8_t kTypeAes256Ofb = 1;
constexpr uint8_t kTypeSm4Ofb = 2;
constexpr uint8_t kTypeSm4Ecb = 3;
constexpr uint8_t kTypeExternal = 6;
constexpr uint32_t kMaxRange = 0xFFFFFF;  // offset and length are 24-bit fields

// Item layout.
constexpr int kAtType = 2, kAtOffset = 3, kAtLength = 6, kAtKeyVersion = 9, kAtKeyCrc = 25, kAtIv = 27,
              kAtKeyId = 43;
// With these lengths the key version fills bytes 9 to 24, the key CRC 25 and 26, the IV 27 to 42
// and the key id 43 to 74. The short item ends at byte 43, so it has no room for a key id, and
// code must check for the long form before touching that field.
constexpr uint32_t kKeyVersionLen = 16, kKeyIdLen = 32, kIvLen = 16;
// Bounds the stack buffer in which keyCheckValue joins its input.
constexpr uint64_t kMaxCheckKey = 256;

// The external cipher, looked up per call and released at its end.
Component::TComPtr<Calvessa::IVxCipher> vxCipher(const void* client) {
    return Component::createComponentObject<Calvessa::IVxCipher>(Calvessa::IVxCipher::componentName(), client);
}

std::string lastErrorText() {
    const char* t = Ostrel::getErrMsg(Ostrel::getLastError());
    // A null text becomes an empty string, because building a std::string from a null pointer is
    // undefined.
    return t ? t : "";
}

// The checks encoder and decoder share (size equal to the length field, room
// for a body): false with error and the log line set.
bool viewWholeFrame(const CMediaFrame& in, FrameView& v, std::string& error) {
    if (!viewFrame(in, v)) {
        error = "input frame invalid";
        CV_LOG(LOG_ERR, "invalid private frame header\n");
        return false;
    }
    // Later code finds the trailer and the tail from frameLen, so the buffer must hold exactly
    // that many bytes.
    if (v.size != v.frameLen) {
        error = "input frame invalid";
        CV_LOG(LOG_ERR, "frame size invalid, size:%u, frame len:%u \n", v.size, v.frameLen);
        return false;
    }
    // Equality is refused too: a frame of just header, extension area and trailer has no body to
    // work on. The sum is made in 64 bits so that it cannot wrap.
    if (uint64_t(v.frameLen) <= uint64_t(v.headLen) + kFrameTrailerLen) {
        error = "input frame invalid";
        CV_LOG(LOG_ERR, "frame head length invalid, frame len:%u \n", v.frameLen);
        return false;
    }
    return true;
}

// Bytes [from, from + len) of out equal those of ref: a cipher that wrote
// past its output would have changed them.
bool untouched(const uint8_t* out, const uint8_t* ref, size_t len) { return std::memcmp(out, ref, len) == 0; }

// Writes the item's fixed fields from the record and the range (the IV is
// the frame's own, drawn by the caller).
void addB5Head(uint8_t* item, const CAESEncrypt::B5EncryptConfig& config, uint32_t offset, uint32_t length,
               const uint8_t* iv) {
    // Clears the fields not written here. The key version and key id stay zero until the external
    // cipher supplies them; in the short item the version remains zero, and checkB5Key hashes
    // those sixteen zero bytes, so a matching keyCrc16 must be computed over them as well.
    std::memset(item, 0, config.B5len);
    item[0] = kItemB5;
    // The length byte counts the whole item, including the tag and itself; the decoder subtracts
    // it as it stands from the frame and area lengths.
    item[1] = static_cast<uint8_t>(config.B5len);
    item[kAtType] = config.type;
    storeLe24(item + kAtOffset, offset);
    storeLe24(item + kAtLength, length);
    storeLe16(item + kAtKeyCrc, config.keyCrc16);
    std::memcpy(item + kAtIv, iv, kIvLen);
}

// Encrypts length bytes from in to out by the item's form. tail: the bytes
// that follow the range in the output, already in place, and their length.
int B5Encrypt(uint8_t* item, const CAESEncrypt::B5EncryptConfig& config, const uint8_t* in, uint8_t* out,
              uint32_t length, const uint8_t* tailRef, size_t tailLen, std::string& error) {
    const uint8_t* iv = item + kAtIv;
    // The caller has already limited B5len to the two known forms and matched it with the type, so
    // whatever is not short here is the external form.
    if (config.B5len == kB5Short) {
        const CipherStep step = frameCipherRun(FrameCipher::aes256Ofb, true, config.key, iv, in, out, length);
        if (step != CipherStep::ok) {
            error = "aes encrypt fail";
            CV_LOG(LOG_ERR, step == CipherStep::init ? "set encrypt key failed \n" : "aes encrypt failed \n");
            return -1;
        }
        return 0;
    }
    auto cipher = vxCipher(item);
    if (!cipher) {
        error = "get vxCipher fail";
        CV_LOG(LOG_ERR, "vxCipher invalid \n");
        return -1;
    }
    uint8_t keyVersion[kKeyVersionLen] = {};
    uint8_t keyId[kKeyIdLen] = {};
    // These go in as the room available and are checked after the call as the sizes the cipher
    // reports.
    uint64_t outLen = length, keyVersionLen = kKeyVersionLen, keyIdLen = kKeyIdLen;
    const bool ok = cipher->smEncrypt(iv, kIvLen, in, length, out, outLen, keyVersion, keyVersionLen, keyId, keyIdLen);
    // Tested before the call's own result, so that an overrun is reported as such even when the
    // cipher also fails. The tail holds the trailer even if the range runs to the end of the body,
    // so there are bytes to compare.
    if (!untouched(out + length, tailRef, tailLen)) {
        error = "smEncrypt out of range";
        CV_LOG(LOG_ERR, "data over flow \n");
        return -1;
    }
    if (!ok) {
        const int code = Ostrel::getLastError();
        error = "smEncrypt fail," + lastErrorText();
        CV_LOG(LOG_ERR, "vxCipher smEncrypt failed, error:%s, code:0x%x \n", lastErrorText().c_str(),
               static_cast<unsigned>(code));
        return -1;
    }
    // The sizes must be checked before the copies below, which would otherwise run over
    // neighbouring item fields or the body. The output must keep its length, since the range sits
    // between bytes already in place.
    if (keyVersionLen < 1 || keyVersionLen > kKeyVersionLen || keyIdLen < 1 || keyIdLen > kKeyIdLen ||
        outLen != length) {
        error = "smEncrypt out paraLen err";
        CV_LOG(LOG_ERR, "keyVersionLen:%u or randomLen:%u or inDataLen:%u, outDataLen:%u \n",
               static_cast<unsigned>(keyVersionLen), static_cast<unsigned>(keyIdLen), length,
               static_cast<unsigned>(outLen));
        return -1;
    }
    // A shorter key id or version keeps the zero padding from addB5Head. The lengths themselves
    // are not stored, so decryption hands over the full 32 and 16 bytes, padding included.
    std::memcpy(item + kAtKeyId, keyId, keyIdLen);
    std::memcpy(item + kAtKeyVersion, keyVersion, keyVersionLen);
    return 0;
}

// Decrypts length bytes from in to out by the item's cipher type.
int B5Decrypt(const uint8_t* item, const CAESEncrypt::B5EncryptConfig& config, const uint8_t* in, uint8_t* out,
              uint32_t length, const uint8_t* tailRef, size_t tailLen, std::string& error) {
    // The cipher is chosen by the item alone; config supplies just the key, and the external
    // cipher does not use even that, working from the key version and key id in the item.
    const uint8_t type = item[kAtType];
    const uint8_t* iv = item + kAtIv;
    if (type == kTypeAes256Ofb || type == kTypeSm4Ofb || type == kTypeSm4Ecb) {
        const FrameCipher c = type == kTypeAes256Ofb ? FrameCipher::aes256Ofb
                              : type == kTypeSm4Ofb  ? FrameCipher::sm4Ofb
                                                     : FrameCipher::sm4Ecb;
        const CipherStep step = frameCipherRun(c, false, config.key, iv, in, out, length);
        switch (step) {
            case CipherStep::ok: return 0;
            case CipherStep::context: CV_LOG(LOG_ERR, "EVP_CIPHER_CTX_new failed \n"); break;
            case CipherStep::unsupported: CV_LOG(LOG_ERR, "not support encrypt type:%u \n", type); break;
            case CipherStep::init:
                CV_LOG(LOG_ERR, type == kTypeAes256Ofb ? "set decrypt key failed \n" : "EVP_DecryptInit_ex failed \n");
                break;
            case CipherStep::update: CV_LOG(LOG_ERR, "EVP_DecryptUpdate failed \n"); break;
            case CipherStep::final: CV_LOG(LOG_ERR, "EVP_DecryptFinal_ex failed \n"); break;
            case CipherStep::length:
                CV_LOG(LOG_ERR, "check dec len failed, decrypt_length:%u \n", length);
                break;
        }
        // Callers get one text for every failed step; the log line above tells the steps apart.
        error = "decrypt fail";
        return -1;
    }
    if (type != kTypeExternal) {
        error = "not support encrypt type";
        CV_LOG(LOG_ERR, "not support encrypt type:%u \n", type);
        return -1;
    }
    auto cipher = vxCipher(item);
    if (!cipher) {
        error = "get vxCipher fail";
        CV_LOG(LOG_ERR, "getComponentInstance<Calvessa::IVxCipher> failed \n");
        return -1;
    }
    uint64_t outLen = length;
    const bool ok = cipher->smDecrypt(iv, kIvLen, item + kAtKeyVersion, kKeyVersionLen, item + kAtKeyId, kKeyIdLen,
                                      in, length, out, outLen);
    if (!untouched(out + length, tailRef, tailLen)) {
        error = "smDecrypt out of range";
        CV_LOG(LOG_ERR, "data over flow \n");
        return -1;
    }
    // A successful call with another output length is refused as well, because the plaintext must
    // fill the gap before the tail exactly.
    if (!ok || outLen != length) {
        const int code = Ostrel::getLastError();
        error = "smDecrypt fail," + lastErrorText();
        CV_LOG(LOG_ERR, "vxCipher smDecrypt failed, error:%s, code:0x%x, inDataLen:%u, outDataLen:%u\n",
               lastErrorText().c_str(), static_cast<unsigned>(code), length, static_cast<unsigned>(outLen));
        return -1;
    }
    return 0;
}

// The key check value, false for bad arguments (so that no failure value
// can pass for a match).
bool keyCheckValue(uint8_t type, const unsigned char* keyVersion, uint64_t keyVersionLen, const unsigned char* key,
                   uint64_t keyLen, uint16_t& value) {
    // The version must be exactly 16 bytes and the key 1 to 256, which keeps the joined text
    // within its buffer. A 32-byte key, for example, makes 1 + 1 + 16 + 1 + 32 = 51 bytes.
    if (!keyVersion || keyVersionLen != kKeyVersionLen || !key || keyLen == 0 || keyLen > kMaxCheckKey) {
        CV_LOG(LOG_ERR, "invalid param \n");
        return false;
    }
    // type ':' key version ':' key
    unsigned char text[1 + 1 + kKeyVersionLen + 1 + kMaxCheckKey + 1];
    size_t n = 0;
    text[n++] = type;
    text[n++] = ':';
    std::memcpy(text + n, keyVersion, kKeyVersionLen);
    n += kKeyVersionLen;
    text[n++] = ':';
    std::memcpy(text + n, key, static_cast<size_t>(keyLen));
    n += static_cast<size_t>(keyLen);
    unsigned char digest[CSha256::kDigestLen];
    uint32_t digestLen = 0;
    bool ok;
    {
        // The inner scope destroys the hash object before the buffers are wiped.
        CSha256 sha;
        ok = sha.update(text, static_cast<uint32_t>(n)) && sha.final(digest, digestLen);
    }
    // The text contains the key. A plain memset on a buffer about to go out of scope may be
    // optimised away; this call is not.
    OPENSSL_cleanse(text, sizeof(text));
    if (ok && digestLen != CSha256::kDigestLen) {
        CV_LOG(LOG_ERR, "len:%d invalid \n", static_cast<int>(digestLen));
        ok = false;
    }
    // The check value is a CRC-16 over the SHA-256 digest, not over the key text. The output is
    // written on success alone, so callers must look at the returned bool first.
    if (ok) value = Ostrel::crc16(0, digest, digestLen);
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

} // namespace

// Validates the frame and the range, then builds a new frame with a 0xB5 item behind the existing
// extension items and the range encrypted in the body. Out is assigned as the last step, so a
// failure leaves it as it was.
int CAESEncrypt::aesEncodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const B5EncryptConfig& config,
                                  std::string& error) {
    FrameView v;
    if (!viewWholeFrame(in, v, error)) return -1;
    const uint32_t raw = static_cast<uint32_t>(v.rawLen());
    uint32_t offset = config.offset, length = config.length;
    if (in.getType() == 'A') {
        // Audio frames are short: always whole.
        offset = 0;
        length = raw;
    } else {
        // An offset outside the body is an error, while a length that is too long is merely cut.
        // With a body of 1000, offset 100 and length 950, the end would be 1050, so the length
        // becomes 900. A length of 0 is not widened.
        if (offset >= raw) {
            error = "encrypt offset over frame";
            CV_LOG(LOG_ERR, "encrypt offset:%u is over inFrame raw_len:%u \n", offset, raw);
            return -1;
        }
        if (length >= raw || uint64_t(offset) + length > raw) length = raw - offset;
    }
    // Together with the type test below this allows two pairs: 44 bytes with type 1 and 76 bytes
    // with type 6. The SM4 types are therefore decoded but not produced.
    if (config.B5len != kB5Short && config.B5len != kB5Long) {
        error = "invalid B5len";
        CV_LOG(LOG_ERR, "invalid B5len: %d \n", static_cast<int>(config.B5len));
        return -1;
    }
    // The type tells decoders which cipher to run: it must name the one used.
    if ((config.B5len == kB5Short) != (config.type == kTypeAes256Ofb) ||
        (config.B5len == kB5Long) != (config.type == kTypeExternal)) {
        error = "invalid encrypt type";
        CV_LOG(LOG_ERR, "invalid encrypt type:%u for B5len:%u \n", config.type, config.B5len);
        return -1;
    }
    // Checked after the range is settled, so it covers whole audio bodies and cut lengths too; a
    // value above 24 bits would lose its top bits in the item.
    if (offset > kMaxRange || length > kMaxRange) {
        error = "encrypt range out of item";
        CV_LOG(LOG_ERR, "encrypt range does not fit the item, offset:%u, length:%u \n", offset, length);
        return -1;
    }
    const int found = walkExtArea(v.ext(), static_cast<int>(v.extLen), kItemB5, true);
    // Encoding goes on solely when the walk proves that no item is there. A position of 0 or more
    // is an existing item, and any other result means the area could not be read to its end.
    if (found != kExtAbsent) {
        error = found >= 0 ? "input frame already encrypted" : "input frame extend area invalid";
        CV_LOG(LOG_ERR, found >= 0 ? "frame already carries a 0xB5 item \n"
                                   : "frame extend area cannot be walked, no 0xB5 item added \n");
        return -1;
    }
    if (v.extLen + config.B5len > kMaxExtLen) {
        error = "extend area full";
        CV_LOG(LOG_ERR, "extend area cannot take the 0xB5 item, expand_len:%u, B5len:%u \n", v.extLen,
               config.B5len);
        return -1;
    }
    // A fresh IV per frame: OFB with a reused IV would reuse its key stream.
    uint8_t iv[kIvLen];
    if (Calvess_Rand(iv, kIvLen) != 0) {
        error = "get random iv fail";
        CV_LOG(LOG_ERR, "random iv failed \n");
        return -1;
    }
    // The frame grows by the item alone; the encrypted range keeps its length.
    const uint32_t outLen = v.frameLen + config.B5len;
    CMediaFrame enc(outLen, CMediaFrame::packetMemory);
    if (!usableFrame(enc, outLen)) {
        error = "get packet fail";
        CV_LOG(LOG_ERR, "Get packet fail.\n");
        return -1;
    }
    uint8_t* o = enc.getBuffer();
    // Brings over the fixed header together with the old extension area. The header still holds
    // the old lengths, so setFrameHead has to come after this copy.
    std::memcpy(o, v.bytes, v.headLen);
    uint8_t* item = o + v.headLen;
    // Must run before B5Encrypt, which reads the IV back out of the item.
    addB5Head(item, config, offset, length, iv);
    setFrameHead(o, v.extLen + config.B5len, outLen);
    const uint32_t head = v.headLen + config.B5len;
    const uint8_t* body = v.bytes + v.headLen;
    std::memcpy(o + head, body, offset);
    // What follows the range goes in first, so a cipher writing past the
    // range is caught.
    const uint32_t after = offset + length;
    // The rest of the body plus the trailer. With offset 100 and length 200 in a body of 1000, it
    // is 700 body bytes and the trailer.
    const size_t tailLen = v.frameLen - v.headLen - after;
    std::memcpy(o + head + after, body + after, tailLen);
    if (B5Encrypt(item, config, body + offset, o + head + offset, length, body + after, tailLen, error) != 0) {
        CV_LOG(LOG_ERR, "B5Encrypt fail.\n");
        return -1;
    }
    // The last four bytes of the trailer hold a length that must grow with the frame. This has to
    // wait until after B5Encrypt, whose overrun check compares the tail with the input and would
    // take the changed value for an overrun.
    storeLe32(o + outLen - 4, loadLe32(o + outLen - 4) + config.B5len);
    // The stored sum is not recomputed and still describes the clear body. The mark tells the
    // decoder to keep that sum.
    if (uint8_t* check = findDataCheckItem(o + kFrameHeaderLen, v.extLen + config.B5len)) check[6] = 1;
    enc.resize(outLen);
    // Attributes are read from in before out is assigned, so the two may be the same frame.
    copyFrameAttributes(in, enc);
    out = enc;
    return 0;
}

// Reverses aesEncodeQVFrame and removes the item. A frame without one is copied through with
// result 0, encrypted false and a text in error, so callers should go by the result and the flag,
// not by whether error is empty.
int CAESEncrypt::aesDecodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const B5EncryptConfig& config,
                                  std::string& error, bool& encrypted) {
    FrameView v;
    if (!viewWholeFrame(in, v, error)) return -1;
    encrypted = true;
    const int at = walkExtArea(v.ext(), static_cast<int>(v.extLen), kItemB5, true);
    // Has to come before the test for a negative position, which would pass a malformed frame on
    // as an unencrypted one.
    if (at == kExtBroken) {
        error = "input frame extend area invalid";
        CV_LOG(LOG_ERR, "invalid private frame extend area \n");
        return -1;
    }
    if (at < 0) {
        encrypted = false;
        error = "input frame no encrypt flag";
        out = in;
        return 0;
    }
    const uint32_t raw = static_cast<uint32_t>(v.rawLen());
    const uint8_t* item = v.ext() + at;
    // Taken from the item rather than from the two known sizes, so a longer item is still removed
    // whole.
    const uint32_t itemLen = item[1];
    // The item lies within the area (walk); its fields lie within the item.
    if (itemLen < kB5Short || (item[kAtType] == kTypeExternal && itemLen < kB5Long)) {
        error = "invalid encrypt item";
        CV_LOG(LOG_ERR, "invalid 0xB5 item length:%u \n", itemLen);
        return -1;
    }
    const uint32_t offset = loadLe24(item + kAtOffset);
    const uint32_t length = loadLe24(item + kAtLength);
    // Unlike the encoder, which cuts an overlong range, the decoder refuses it: a cut range would
    // not match what was encrypted.
    if (uint64_t(offset) + length > raw) {
        error = "decrypt offset or length out of size";
        CV_LOG(LOG_ERR, "decrypt length or offset invalid, decrypt length:%u, decrypt offset:%u, inFrameRawLen:%u \n",
               length, offset, raw);
        return -1;
    }
    const uint32_t outLen = v.frameLen - itemLen;
    CMediaFrame dec(outLen, CMediaFrame::packetMemory);
    if (!usableFrame(dec, outLen)) {
        error = "get packet fail";
        CV_LOG(LOG_ERR, "get packet fail \n");
        return -1;
    }
    uint8_t* o = dec.getBuffer();
    std::memcpy(o, v.bytes, kFrameHeaderLen);
    // The item need not be the last one in the area, so what stands before and after it is joined
    // up.
    copyExtWithout(v.ext(), v.extLen, static_cast<uint32_t>(at), itemLen, 0, 0, o + kFrameHeaderLen);
    setFrameHead(o, v.extLen - itemLen, outLen);
    const uint32_t head = v.headLen - itemLen;
    const uint8_t* body = v.bytes + v.headLen;
    std::memcpy(o + head, body, offset);
    const uint32_t after = offset + length;
    const size_t tailLen = v.frameLen - v.headLen - after;
    std::memcpy(o + head + after, body + after, tailLen);
    if (B5Decrypt(item, config, body + offset, o + head + offset, length, body + after, tailLen, error) != 0)
        return -1;
    // Undoes the encoder's addition, and likewise waits until the overrun check has compared the
    // tail.
    storeLe32(o + outLen - 4, loadLe32(o + outLen - 4) - itemLen);
    if (uint8_t* check = findDataCheckItem(o + kFrameHeaderLen, v.extLen - itemLen)) {
        // Without the mark, the stored sum cannot be taken as that of the clear body, so it is
        // recomputed over the decrypted bytes and stored little-endian in bytes 1 to 4 of the
        // check item.
        if (check[6] != 1) {
            storeLe32(check + 1, wordsum32(o + head, raw));
            check[7] = 0;
        }
        // The body is clear again, so the mark goes in both cases.
        check[6] = 0;
    }
    dec.resize(outLen);
    copyFrameAttributes(in, dec);
    out = dec;
    return 0;
}

// Returns 1 for any other item type, the same result checkB5Key gives for a frame without a 0xB5
// item.
int CAESEncrypt::checkKey(const CMediaFrame& frame, const unsigned char* key, uint64_t keyLen, int extType) {
    if (extType != kItemB5) return 1;
    return checkB5Key(frame, key, keyLen);
}

// Returns 0 when the key fits, 1 when there is no item to check against and -1 for a bad frame,
// bad arguments or a wrong key. Nothing is decrypted.
int CAESEncrypt::checkB5Key(const CMediaFrame& frame, const unsigned char* key, uint64_t keyLen) {
    FrameView v;
    if (!viewFrame(frame, v)) {
        CV_LOG(LOG_ERR, "invalid private frame header\n");
        return -1;
    }
    const int at = walkExtArea(v.ext(), static_cast<int>(v.extLen), kItemB5, true);
    if (at == kExtBroken) {
        CV_LOG(LOG_ERR, "invalid private frame\n");
        return -1;
    }
    if (at < 0) return 1;
    const uint8_t* item = v.ext() + at;
    // The short length is enough even for an external item, because the fields read here end at
    // byte 26.
    if (item[1] < kB5Short) {
        CV_LOG(LOG_ERR, "invalid private frame\n");
        return -1;
    }
    uint16_t computed = 0;
    // The type and key version come from the item, so the same key gives another value under a
    // different type or version.
    if (!keyCheckValue(item[kAtType], item + kAtKeyVersion, kKeyVersionLen, key, keyLen, computed)) return -1;
    const uint16_t stored = loadLe16(item + kAtKeyCrc);
    if (computed != stored) {
        CV_LOG(LOG_ERR, "key crc check faild, crc16 result:0x%2x, encrypt crc16:0x%2x\n", computed, stored);
        return -1;
    }
    return 0;
}

uint16_t CAESEncrypt::generateCRC16(uint8_t type, const unsigned char* keyVersion, uint64_t keyVersionLen,
                                    const unsigned char* key, uint64_t keyLen) {
    uint16_t value = 0;
    // 0xFFFF stands for bad arguments or a failed hash but can also be a real CRC. That is why
    // checkB5Key calls keyCheckValue directly and tests its bool.
    return keyCheckValue(type, keyVersion, keyVersionLen, key, keyLen, value) ? value : 0xFFFF;
}

} // namespace Corvalent
} // namespace Norvi
