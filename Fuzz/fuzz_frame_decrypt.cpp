// Decryption of received private frames by all three schemes, the key check
// and the extension-area walk, over arbitrary bytes. The input is read as it
// is and once more with its length fields made to agree with its size, so
// that mutations reach the items. An external cipher stand-in is registered
// so that 76-byte items reach the component path too.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Calvessa/VxCipher.h"
#include "Corvalent/Security/AESEncrypt.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/MediaFrame.h"
#include "FuzzSupport.h"

using namespace Norvi::Corvalent;
using corvalent_fuzz::check;

namespace {

struct XorCipher : Norvi::Calvessa::IVxCipher {
    void destroy() override { delete this; }
    Norvi::Ostrel::CVersion getVersion() override { return Norvi::Ostrel::CVersion("XorCipher", 1, 0, 0, "", ""); }
    bool smEncrypt(const uint8_t*, uint64_t, const uint8_t*, uint64_t, uint8_t*, uint64_t&, uint8_t*, uint64_t&,
                   uint8_t*, uint64_t&) override {
        return false;
    }
    bool smDecrypt(const uint8_t* iv, uint64_t, const uint8_t*, uint64_t, const uint8_t*, uint64_t, const uint8_t* in,
                   uint64_t inLen, uint8_t* out, uint64_t& outLen) override {
        if (outLen < inLen) return false;
        for (uint64_t i = 0; i < inLen; ++i) out[i] = in[i] ^ iv[i % 16];
        outLen = inLen;
        return true;
    }
};

struct XorFactory : Norvi::Calvessa::IVxCipher::IFactory {
    const char* serverKind() override { return "Local"; }
    Norvi::Calvessa::IVxCipher* create() override { return new XorCipher; }
};

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A decoded frame describes its own bytes: check byte, length field, trailer.
void checkOutput(const CMediaFrame& in, const CMediaFrame& out) {
    if (out.getBuffer() == in.getBuffer()) return;  // passed unchanged
    check(out.valid() && out.size() >= 32);
    const uint8_t* p = out.getBuffer();
    check(p[23] == bytesum8(p, 23));
    check(le32(p + 12) == out.size());
    check(24u + p[22] + 8u <= out.size());
}

void decodeAll(const uint8_t* data, size_t size) {
    CMediaFrame in(static_cast<unsigned>(size ? size : 1), 0);
    if (size) in.putBuffer(data, static_cast<unsigned>(size));
    in.setType('I');
    static const unsigned char key[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

    CMediaFrame out;
    if (CAESEncrypt::aesDecodeQVFrame(in, out, key, 1) == 0 && out.getBuffer() != in.getBuffer()) {
        check(out.valid() && out.size() == le32(out.getBuffer() + 12));
    }

    TrovEncryptConfigExt ext;
    std::memcpy(ext.key, key, sizeof(key));
    bool encrypted = false;
    out = CMediaFrame();
    if (CAESEncrypt::aesDecodeQVFrame(in, out, ext, encrypted) == 0 && encrypted) checkOutput(in, out);
    ext.pwdCheck = 1;
    std::memcpy(ext.key, "pass", 5);
    out = CMediaFrame();
    if (CAESEncrypt::aesDecodeQVFrame(in, out, ext, encrypted) == 0 && encrypted) checkOutput(in, out);

    CAESEncrypt::B5EncryptConfig b5;
    std::memcpy(b5.key, key, sizeof(b5.key));
    std::string error;
    out = CMediaFrame();
    if (CAESEncrypt::aesDecodeQVFrame(in, out, b5, error, encrypted) == 0 && encrypted) {
        checkOutput(in, out);
        check(out.size() < in.size());
    }
    CAESEncrypt::checkB5Key(in, key, 32);
    CAESEncrypt::checkKey(in, key, 16, 0xB5);
    if (size >= 24) {
        const int len = static_cast<int>(size - 24 < data[22] ? size - 24 : data[22]);
        // Exact-size copy of the area, so a read past it lands in a redzone.
        std::vector<uint8_t> area(data + 24, data + 24 + len);
        const int at = FindExtFlagLocate(area.data(), len, size > 24 ? data[size - 1] : 0x95);
        check(at >= -1 && at < len);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvalent_fuzz::quiet();
    static XorFactory factory;
    factory.registerFactory("Calvessa::VxCipher");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    decodeAll(data, size);
    if (size >= 32) {
        std::vector<uint8_t> copy(data, data + size);
        const uint32_t total = static_cast<uint32_t>(size);
        for (int i = 0; i < 4; ++i) copy[12 + i] = copy[size - 4 + i] = static_cast<uint8_t>(total >> (8 * i));
        std::memcpy(copy.data(), "TOLM", 4);
        copy[23] = bytesum8(copy.data(), 23);
        decodeAll(copy.data(), size);
    }
    return 0;
}
