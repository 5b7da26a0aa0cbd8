// The extension-area walk and the frame plumbing of the private-frame
// schemes, the raw-key scheme and the configured (0x95 / 0xB3) scheme.
#include "Util/EncryptFrame.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "Corvalent/Security/AESEncrypt.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Md5.h"
#include "Util/ByteIO.h"
#include "Util/EncryptCipher.h"
#include "Util/EncryptWalk.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Encrypts and decrypts media frames made of a 24-byte header, an area of typed items, a body and
// a trailer, using AES-128 in ECB mode. A call first gets a checked FrameView of the input,
// decides whether the frame is selected, builds the result in a new frame and assigns it to the
// output last, so a refused call leaves the output as it was. The raw-key pair encrypts everything
// behind the head and leaves no mark in the frame; the configured pair encrypts a range of the
// body and records it in items that decoding finds and removes. The item walk is the base of the
// second pair, and no state is kept between calls.
enum class ItemSize { known, unknown, truncated };

// Size of the item at item[0] with left (>= 1) bytes of the area from there.
ItemSize extItemSize(const uint8_t* item, int left, int64_t& size) {
    // The first byte selects how the size is found: fixed, held in byte 1, or computed from counts
    // further in. The size covers the whole item, its type byte included.
    const uint8_t t = item[0];
    // Size bytes are read only after this test, since the item may start at the last byte of the
    // area.
    auto need = [left](int n) { return left >= n; };
    switch (t) {
        case 0x80: case 0x81: case 0x83: case 0x85: case 0x89: case 0x8B: case 0x94: case 0x96: case 0x98:
            size = 4;
            return ItemSize::known;
        case 0x82: case 0x84: case 0x88: case 0x8A: case 0x90: case 0x91: case 0x92: case 0x93: case 0x95:
        case 0x9A: case 0x9B:
            size = 8;
            return ItemSize::known;
        case 0x8C:
            if (!need(2)) return ItemSize::truncated;
            // A stored 0 is passed on as a known size; walkExtArea turns it into kExtBroken.
            size = item[1];
            return ItemSize::known;
        case 0x97:
            if (!need(2)) return ItemSize::truncated;
            // Byte 1 counts 16-byte entries behind an 8-byte start: a count of 2 gives 8 + 32 =
            // 40.
            size = 8 + 16 * int64_t(item[1]);
            return ItemSize::known;
        case 0x99:
            if (!need(3)) return ItemSize::truncated;
            // Two counts multiply here. At 255 by 255 the size is 1040408, far above the longest
            // area, so the caller's fit test refuses it.
            size = 8 + 16 * int64_t(item[1]) * item[2];
            return ItemSize::known;
        case 0x9C:
            if (!need(6)) return ItemSize::truncated;
            // Bytes 4 and 5 are a little-endian length that leaves out the first 8 bytes: 0x10 and
            // 0x01 give 8 + 256 + 16 = 280.
            size = 8 + int64_t(item[5]) * 256 + item[4];
            return ItemSize::known;
        default: break;
    }
    if (t >= 0xA0 && t <= 0xAF) {
        size = 4;
        return ItemSize::known;
    }
    // The range stops at 0xFE, so 0xFF ends up as unknown, like the gaps between the listed types.
    // A new type must be added to this function before a walk can get past it.
    if (t >= 0xB0 && t <= 0xFE) {
        if (!need(2)) return ItemSize::truncated;
        size = item[1];
        return ItemSize::known;
    }
    return ItemSize::unknown;
}

} // namespace

int walkExtArea(const uint8_t* ext, int len, uint8_t type, bool logUnknown) {
    // A null or empty area counts as a clean walk without the item, so the configured encoder may
    // still add one to such a frame.
    if (!ext || len <= 0) return kExtAbsent;
    for (int off = 0; off < len;) {
        int64_t size = 0;
        // The size is needed even for an item of the wanted type, so searching for a type unknown
        // to extItemSize gives kExtUnknown and not its offset.
        const ItemSize kind = extItemSize(ext + off, len - off, size);
        if (kind == ItemSize::unknown) {
            if (logUnknown)
                CV_LOG(LOG_ERR, "we do not recognize extend flag, may be need update, offset = %d,Flag=%2x\n", off,
                       ext[off]);
            return kExtUnknown;
        }
        // A size of 0 would keep off in place forever. The sum is taken in 64 bits, so a large
        // computed size cannot wrap past the test.
        if (kind == ItemSize::truncated || size == 0 || off + size > len) {
            CV_LOG(LOG_ERR, "extend item does not fit the extend area, offset = %d,Flag=%2x, size = %lld, len = %d\n",
                   off, ext[off], static_cast<long long>(size), len);
            return kExtBroken;
        }
        // Compared after the fit test, which lets callers read the found item up to its size
        // without checking again.
        if (ext[off] == type) return off;
        off += static_cast<int>(size);
    }
    return kExtAbsent;
}

bool viewFrame(const CMediaFrame& frame, FrameView& view) {
    const uint8_t* p = frame.getBuffer();
    const uint32_t size = p ? frame.size() : 0;
    // Sizes are handed on as int below and in the walk, so a frame above 2^31 - 1 bytes is refused
    // first. A null buffer goes on with size 0 and fails by the length test at the latest.
    if (size > 0x7FFFFFFFu) return false;
    if (CQVFrame::CheckFrameHeadFlag(p, static_cast<int>(size), true) != 0) return false;
    // The left test must come first: byte 22 can be read only once 24 bytes are known to be there.
    // The view is written after this point, so it stays unchanged on failure.
    if (size < kFrameHeaderLen || size < kFrameHeaderLen + uint32_t(p[22])) return false;
    view.bytes = p;
    view.size = size;
    view.extLen = p[22];
    view.headLen = kFrameHeaderLen + view.extLen;
    view.frameLen = loadLe32(p + 12);
    return true;
}

void setFrameHead(uint8_t* head, uint32_t extLen, uint32_t frameLen) {
    // The narrowing loses nothing as long as callers keep extLen within 255, as the encoder does
    // with kMaxExtLen.
    head[22] = static_cast<uint8_t>(extLen);
    storeLe32(head + 12, frameLen);
    // Must come last: the sum runs over bytes 0 to 22, which include both fields just written.
    head[23] = bytesum8(head, 23);
}

bool usableFrame(CMediaFrame& frame, uint32_t len) {
    if (frame.valid() && frame.capacity() >= len && frame.getBuffer()) return true;
    CV_LOG(LOG_ERR, "Get packet fail.\n");
    return false;
}

void copyFrameAttributes(const CMediaFrame& in, CMediaFrame& out) {
    out.setType(in.getType());
    out.setLevel(in.getLevel());
    out.setSequence(in.getSequence());
    out.setSlice(in.getSlice());
    // Six time stamps are carried over, the same six that CFrameState::GetFrameInfo reads.
    for (int kind = 0; kind < 6; ++kind) out.setPts(in.getPts(kind), kind);
    out.setUtc(in.getUtc());
    out.setChannel(in.getChannel());
    out.setNewFormat(in.getNewFormat());
    out.setDataType(in.getDataType());
    out.setOperId(in.getOperId());
    out.setFrameFlag(in.getFrameFlag());
}

uint32_t copyExtWithout(const uint8_t* ext, uint32_t len, uint32_t cutA, uint32_t lenA, uint32_t cutB,
                        uint32_t lenB, uint8_t* out) {
    // Puts the cuts in ascending order, as the password item may precede the encryption item. With
    // len 24 and 8-byte cuts at 12 and 4, the pieces kept are bytes 0 to 3, nothing between the
    // cuts, and bytes 20 to 23, so 8 bytes are written.
    if (lenB && cutB < cutA) {
        std::swap(cutA, cutB);
        std::swap(lenA, lenB);
    }
    uint32_t n = 0;
    std::memcpy(out, ext, cutA);
    n += cutA;
    const uint32_t afterA = cutA + lenA;
    // With a single cut, the middle piece runs to the end of the area and the last copy is
    // skipped.
    const uint32_t midEnd = lenB ? cutB : len;
    std::memcpy(out + n, ext + afterA, midEnd - afterA);
    n += midEnd - afterA;
    if (lenB) {
        std::memcpy(out + n, ext + cutB + lenB, len - cutB - lenB);
        n += len - cutB - lenB;
    }
    return n;
}

uint8_t* findDataCheckItem(uint8_t* ext, uint32_t len) {
    // Unknown types are not logged, since having no such item is an ordinary result here.
    const int at = walkExtArea(ext, static_cast<int>(len), 0x88, false);
    return at >= 0 ? ext + at : nullptr;
}

namespace {

// These two are compared with byte 4 of the header, unlike modeSelects, which goes by the type
// attribute of the frame object.
constexpr uint8_t kTypeIFrame = 0xFD;
constexpr uint8_t kTypeJpeg = 0xFB;
constexpr uint8_t kItemEncrypt = 0x95;
constexpr uint8_t kItemPassword = 0xB3;
constexpr uint32_t kItemEncryptLen = 8;
constexpr uint32_t kItemPasswordLen = 8;
// Fixed part of the password-check text, the same for every frame.
constexpr char kPasswordTag[] = "TOLM";

bool rawSelected(const FrameView& v, int workMode) {
    // Any workMode other than 0 takes all frames. The raw-key encoder leaves byte 4 in clear, so a
    // decoder given the same workMode picks the same frames; nothing in the frame tells it
    // otherwise.
    return workMode != 0 || v.bytes[4] == kTypeIFrame || v.bytes[4] == kTypeJpeg;
}

// Frame selection of the configured scheme by the frame's type attribute.
bool modeSelects(uint32_t mode, int type) {
    // Modes 1 to 3 widen step by step from key frames to all video and 'A' frames, while mode 4
    // excludes a few types and takes the rest. Mode 0 lands in the default, so its frames pass
    // through unencrypted.
    switch (mode) {
        case 1: return isKeyFrameType(type);
        case 2: return isKeyFrameType(type) || type == 'A';
        case 3: return isVideoFrameType(type) || type == 'A';
        case 4: return type != 'P' && type != 'B' && type != 2;
        default: return false;
    }
}

// CRC-32 of: MD5 of the password text as upper-case hex, the tag, the nonce
// in decimal. The password text is key up to its first zero byte.
uint32_t passwordCheckValue(const uint8_t* key, unsigned nonce) {
    // Stops at 256 bytes when no zero byte comes earlier, so the key field needs no terminator.
    size_t n = 0;
    while (n < 256 && key[n]) ++n;
    unsigned char digest[16];
    Ostrel::CMd5::digest(key, static_cast<unsigned>(n), digest);
    // Room for 32 hex digits, the tag with its terminator and 8 more characters. Nonces come from
    // one byte or a 16-bit field, so they take at most 5 digits and are not cut short.
    char text[32 + sizeof(kPasswordTag) + 8];
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    const int tail = std::snprintf(text + 32, sizeof(text) - 32, "%s%u", kPasswordTag, nonce);
    // The terminator is not summed: for nonce 37 the tail is 6 characters and the CRC covers 38.
    const uint32_t value = crc32(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(32 + tail));
    // The digest and the text derive from the password, so both are wiped before the stack is
    // reused; a plain memset could be dropped by the compiler.
    OPENSSL_cleanse(digest, sizeof(digest));
    OPENSSL_cleanse(text, sizeof(text));
    return value;
}

// True when the cipher ran through; logs the step that failed otherwise.
bool cipherDone(CipherStep step, bool encrypt) {
    if (step == CipherStep::ok) return true;
    // A failed init gets its own message because that is the step where the key is set.
    if (step == CipherStep::init)
        CV_LOG(LOG_ERR, encrypt ? "set encrypt key failed!\n" : "set decrypt key failed!\n");
    else
        CV_LOG(LOG_ERR, "aes %s failed, step:%d\n", encrypt ? "encrypt" : "decrypt", static_cast<int>(step));
    return false;
}

// Hands the finished frame out with the input's attributes.
int handOut(const CMediaFrame& in, CMediaFrame& made, uint32_t len, CMediaFrame& out) {
    // Sets the final length, which for the raw-key decoder is shorter than the buffer because the
    // padding is dropped here.
    made.resize(len);
    copyFrameAttributes(in, made);
    out = made;
    return 0;
}

// The checks both raw-area calls open with: -1 refused, 0 passed through
// untouched (out = in), 1 go on with v.
int openRawFrame(const CMediaFrame& in, CMediaFrame& out, const unsigned char* key, int workMode, FrameView& v) {
    if (!viewFrame(in, v)) {
        CV_LOG(LOG_ERR, "invalid private frame header.\n");
        return -1;
    }
    // Comes before the key test, so a frame that is not selected passes through even with a null
    // key.
    if (!rawSelected(v, workMode)) {
        out = in;
        return 0;
    }
    if (!key) {
        CV_LOG(LOG_ERR, "invalid key.\n");
        return -1;
    }
    return 1;
}

// A frame header that reads and a frame length inside the bytes held.
bool viewWholeFrame(const CMediaFrame& in, FrameView& v) {
    if (!viewFrame(in, v)) {
        CV_LOG(LOG_ERR, "invalid private frame header.\n");
        return false;
    }
    // The configured scheme copies frameLen bytes and finds the trailer by it, so the field may
    // not reach past the buffer. Extra bytes behind the frame are accepted but not copied to a
    // rebuilt frame.
    if (v.frameLen > v.size) {
        CV_LOG(LOG_ERR, "frame length over frame size, frame len:%u, size:%u\n", v.frameLen, v.size);
        return false;
    }
    return true;
}

// The frame length leaves room for the trailer behind the head.
bool trailerFits(const FrameView& v) {
    // Once this holds, rawLen() is 0 or more, which makes the callers' conversion to unsigned
    // valid.
    if (uint64_t(v.frameLen) >= uint64_t(v.headLen) + kFrameTrailerLen) return true;
    CV_LOG(LOG_ERR, "Frame Length err, frame len :%d!\n", static_cast<int>(v.frameLen));
    return false;
}

// A data-check item, if the frame has one, must sum the raw area as it now is.
void refreshDataCheck(uint8_t* frame, uint32_t extLen, uint32_t head, uint64_t raw) {
    if (uint8_t* check = findDataCheckItem(frame + kFrameHeaderLen, extLen)) {
        // The sum is stored in bytes 1 to 4 of the item and covers the body without the trailer.
        // It has to run after the cipher, because it reads the output bytes.
        storeLe32(check + 1, wordsum32(frame + head, static_cast<unsigned>(raw)));
        check[7] = 0;
    }
}

} // namespace

int CAESEncrypt::aesEncodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const unsigned char* key, int workMode) {
    FrameView v;
    const int open = openRawFrame(in, out, key, workMode, v);
    // Both 0 and -1 end the call here; for 0, out already holds the input frame.
    if (open <= 0) return open;
    const uint64_t data = v.size - v.headLen;
    // ECB needs whole blocks, so the data is rounded up: 100 bytes become 112, while 112 stay 112.
    const uint64_t padded = (data + 15) / 16 * 16;
    const uint64_t outLen = v.headLen + padded;
    if (outLen > 0x7FFFFFFFu) {
        CV_LOG(LOG_ERR, "frame too long to encrypt, size:%u\n", v.size);
        return -1;
    }
    CMediaFrame enc(static_cast<uint32_t>(outLen), CMediaFrame::packetMemory);
    if (!usableFrame(enc, static_cast<uint32_t>(outLen))) return -1;
    uint8_t* o = enc.getBuffer();
    std::memcpy(o, v.bytes, v.size);
    // Fills the last block with zeros. The length field in the header is left alone, and the
    // decoder uses it to find where the real data ended.
    std::memset(o + v.size, 0, static_cast<size_t>(outLen - v.size));
    // Works in place on the copy, which frameCipherRun allows when both ranges start at the same
    // byte. The trailer lies in this range too, so it is encrypted along with the body.
    const CipherStep step = frameCipherRun(FrameCipher::aes128Ecb, true, key, nullptr, o + v.headLen,
                                           o + v.headLen, static_cast<size_t>(padded));
    if (!cipherDone(step, true)) return -1;
    return handOut(in, enc, static_cast<uint32_t>(outLen), out);
}

int CAESEncrypt::aesDecodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const unsigned char* key, int workMode) {
    FrameView v;
    const int open = openRawFrame(in, out, key, workMode, v);
    if (open <= 0) return open;
    const uint32_t data = v.size - v.headLen;
    if (data % 16) {
        CV_LOG(LOG_ERR, "failed to decode with AES raw_size is %d \n", static_cast<int>(data));
        return -1;
    }
    // Keeps the final resize to frameLen from cutting into the head.
    if (v.frameLen < v.headLen) {
        CV_LOG(LOG_ERR, "invalid private frame length parameter: head->frame_len=%u, head_len=%u.\n", v.frameLen,
               v.headLen);
        return -1;
    }
    // The surplus over frameLen must be 0 to 15 bytes, the padding the encoder can add. With a
    // 24-byte head and frameLen 124, the encrypted frame has 24 + 112 = 136 bytes, which is within
    // the limit of 139.
    if (v.size < v.frameLen || uint64_t(v.size) >= uint64_t(v.frameLen) + 16) {
        CV_LOG(LOG_ERR,
               "the private frame length parameter is not equal ro the real frame size, head->frame_len = %d, "
               "inFrame.size = %d.\n",
               static_cast<int>(v.frameLen), static_cast<int>(v.size));
        return -1;
    }
    // The buffer takes the padding as well, since the last block decrypts as a whole; handOut then
    // cuts the frame to frameLen.
    CMediaFrame dec(v.size, CMediaFrame::packetMemory);
    if (!usableFrame(dec, v.size)) return -1;
    uint8_t* o = dec.getBuffer();
    std::memcpy(o, v.bytes, v.headLen);
    const CipherStep step =
        frameCipherRun(FrameCipher::aes128Ecb, false, key, nullptr, v.bytes + v.headLen, o + v.headLen, data);
    if (!cipherDone(step, false)) return -1;
    return handOut(in, dec, v.frameLen, out);
}

int CAESEncrypt::aesEncodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const TrovEncryptConfigExt& config) {
    FrameView v;
    if (!viewWholeFrame(in, v)) return -1;
    // Tested apart from modeSelects, which would return false for such a mode and let the frame
    // out in clear as a success.
    if (config.mode > 4) {
        CV_LOG(LOG_ERR, "User Config Error, please check!\n");
        return -1;
    }
    if (!modeSelects(config.mode, in.getType())) {
        out = in;
        return 0;
    }
    if (!trailerFits(v)) return -1;
    const uint64_t raw = static_cast<uint64_t>(v.rawLen());
    uint64_t length;
    // Whole blocks are encrypted and the rest stays in clear. With 100 body bytes, offset 10 and
    // length 50 give 48; offset 40 and length 100 run past the end, so 60 remain and 48 are used.
    // A result of 0 still adds the items.
    if (uint64_t(config.offset) + config.length <= raw) {
        length = config.length & ~15u;
    } else if (config.offset < raw) {
        length = (raw - config.offset) & ~uint64_t(15);
    } else {
        CV_LOG(LOG_ERR, "encrypt.offset[%d] is over raw_len[%d]!\n", static_cast<int>(config.offset),
               static_cast<int>(raw));
        return -1;
    }
    // Decoders find the item by walking the area: it must walk cleanly and
    // carry no encryption item yet, and byte 22 must take the new items.
    const int found = walkExtArea(v.ext(), static_cast<int>(v.extLen), kItemEncrypt, true);
    if (found != kExtAbsent) {
        CV_LOG(LOG_ERR, found >= 0 ? "frame already carries an encrypt item\n"
                                   : "frame extend area cannot be walked, no encrypt item added\n");
        return -1;
    }
    const uint32_t add = kItemEncryptLen + (config.pwdCheck ? kItemPasswordLen : 0);
    // With a password item 16 bytes are added, so an area of 239 bytes is the longest that fits;
    // without one it is 247.
    if (v.extLen + add > kMaxExtLen) {
        CV_LOG(LOG_ERR, "extend area cannot take the encrypt item, expand_len:%u, add:%u\n", v.extLen, add);
        return -1;
    }
    // Cannot wrap: frameLen is within size, which viewFrame limits to 2^31 - 1.
    const uint32_t outLen = v.frameLen + add;
    CMediaFrame enc(outLen, CMediaFrame::packetMemory);
    if (!usableFrame(enc, outLen)) return -1;
    uint8_t* o = enc.getBuffer();
    std::memcpy(o, v.bytes, v.headLen);
    // The new items go behind the existing ones, directly in front of the body, so older offsets
    // in the area stay valid.
    uint8_t* item = o + v.headLen;
    std::memset(item, 0, add);
    item[0] = kItemEncrypt;
    item[1] = config.encryptType;
    storeLe16(item + 2, config.offset);
    // Stores the rounded length, so the decoder handles exactly the bytes that were encrypted.
    storeLe32(item + 4, static_cast<uint32_t>(length));
    if (config.pwdCheck) {
        // The low byte of the input's frame length, 44 for a length of 300. It is stored in the
        // item because the output header holds the new length and no longer gives this value.
        const unsigned nonce = v.bytes[12];
        const uint32_t check = passwordCheckValue(config.key, nonce);
        uint8_t* pwd = item + kItemEncryptLen;
        pwd[0] = kItemPassword;
        pwd[1] = static_cast<uint8_t>(kItemPasswordLen);
        // The check value is split around the nonce: low half at byte 2, high half at byte 6.
        storeLe16(pwd + 2, check & 0xFFFF);
        storeLe16(pwd + 4, nonce);
        storeLe16(pwd + 6, check >> 16);
    }
    const uint32_t head = v.headLen + add;
    // Body and trailer are first copied in clear; the cipher then overwrites its range, so the
    // bytes around that range are already right.
    std::memcpy(o + head, v.bytes + v.headLen, v.frameLen - v.headLen);
    setFrameHead(o, v.extLen + add, outLen);
    // The last four bytes of the trailer hold a length that must grow by the same amount as the
    // header field.
    storeLe32(o + outLen - 4, loadLe32(o + outLen - 4) + add);
    const CipherStep step = frameCipherRun(FrameCipher::aes128Ecb, true, config.key, nullptr,
                                           v.bytes + v.headLen + config.offset, o + head + config.offset, length);
    if (!cipherDone(step, true)) return -1;
    refreshDataCheck(o, v.extLen + add, head, raw);
    return handOut(in, enc, outLen, out);
}

int CAESEncrypt::aesDecodeQVFrame(const CMediaFrame& in, CMediaFrame& out, const TrovEncryptConfigExt& config,
                                  bool& encrypted) {
    if (!in.getBuffer() || in.size() == 0) {
        CV_LOG(LOG_ERR, "invalid private frame.\n");
        return -1;
    }
    FrameView v;
    if (!viewWholeFrame(in, v)) return -1;
    // Set before the walk, so a frame refused from here on reports true; failures above leave the
    // caller's value alone.
    encrypted = true;
    const int at = walkExtArea(v.ext(), static_cast<int>(v.extLen), kItemEncrypt, true);
    if (at == kExtBroken) {
        CV_LOG(LOG_ERR, "invalid private frame extend area.\n");
        return -1;
    }
    // An unknown type in front of the item ends the walk as well, and the frame is then passed on
    // as not encrypted.
    if (at < 0) {
        encrypted = false;
        out = in;
        return 0;
    }
    if (!trailerFits(v)) return -1;
    const uint64_t raw = static_cast<uint64_t>(v.rawLen());
    const uint8_t* item = v.ext() + at;
    const uint32_t offset = loadLe16(item + 2);
    const uint32_t length = loadLe32(item + 4);
    // Offset and length come from the frame, so they are added in 64 bits and held against the
    // body before the cipher uses them.
    if (uint64_t(offset) + length > raw) {
        CV_LOG(LOG_ERR, "Encrypt length is bigger than raw size, enc len :%d, offset :%d, raw size :%u\n",
               static_cast<int>(length), static_cast<int>(offset), static_cast<unsigned>(raw));
        return -1;
    }
    uint32_t pwdLen = 0;
    // The walk reached the encryption item; it may still stop at an unknown
    // type before a password item further on, which then counts as absent.
    const int pwdAt = walkExtArea(v.ext(), static_cast<int>(v.extLen), kItemPassword, false);
    if (pwdAt == kExtBroken) {
        CV_LOG(LOG_ERR, "invalid private frame extend area.\n");
        return -1;
    }
    if (pwdAt >= 0) {
        const uint8_t* pwd = v.ext() + pwdAt;
        pwdLen = pwd[1];
        // The item states its own size, and the fields read below reach up to byte 7.
        if (pwdLen < kItemPasswordLen) {
            CV_LOG(LOG_ERR, "Encrypt 0xB3 expend_head too short, 0xB3_len :%d\n", static_cast<int>(pwdLen));
            return -1;
        }
        const uint32_t stored = loadLe16(pwd + 2) | (uint32_t(loadLe16(pwd + 6)) << 16);
        // Compared before any output is made, so a wrong password gives an error and not a garbled
        // frame. Without a password item, nothing here detects a wrong key.
        if (passwordCheckValue(config.key, loadLe16(pwd + 4)) != stored) {
            CV_LOG(LOG_ERR, "password check failed, frame refused\n");
            return -1;
        }
    }
    // Both items were reached by the same walk, so they do not overlap and their sum stays within
    // extLen.
    const uint32_t cut = kItemEncryptLen + pwdLen;
    const uint32_t outLen = v.frameLen - cut;
    CMediaFrame dec(outLen, CMediaFrame::packetMemory);
    if (!usableFrame(dec, outLen)) return -1;
    uint8_t* o = dec.getBuffer();
    std::memcpy(o, v.bytes, kFrameHeaderLen);
    copyExtWithout(v.ext(), v.extLen, static_cast<uint32_t>(at), kItemEncryptLen,
                   pwdAt >= 0 ? static_cast<uint32_t>(pwdAt) : 0, pwdLen, o + kFrameHeaderLen);
    const uint32_t head = v.headLen - cut;
    std::memcpy(o + head, v.bytes + v.headLen, v.frameLen - v.headLen);
    setFrameHead(o, v.extLen - cut, outLen);
    storeLe32(o + outLen - 4, loadLe32(o + outLen - 4) - cut);
    // A length that is not a multiple of 16 leaves its tail as copied: of 50 bytes, 48 are
    // decrypted.
    const CipherStep step = frameCipherRun(FrameCipher::aes128Ecb, false, config.key, nullptr,
                                           v.bytes + v.headLen + offset, o + head + offset, length / 16 * 16);
    if (!cipherDone(step, false)) return -1;
    refreshDataCheck(o, v.extLen - cut, head, raw);
    return handOut(in, dec, outLen, out);
}

} // namespace Corvalent
} // namespace Norvi

extern "C" int FindExtFlagLocate(const unsigned char* ext, int len, unsigned char type) {
    const int at = Norvi::Corvalent::walkExtArea(ext, len, type, true);
    // The walk's three negative results become one, so callers of this function cannot tell a
    // missing item from a malformed area.
    return at >= 0 ? at : -1;
}
