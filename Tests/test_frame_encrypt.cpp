// Private-frame encryption: the extension-area walk, the raw-key, configured
// and 0xB5 schemes, the key check, and the ciphers underneath checked against
// published vectors and against `openssl enc` over the same bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Calvessa/VxCipher.h"
#include "Corvalent/Security/AESEncrypt.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Crc16.h"
#include "Ostrel/Error.h"
#include "Ostrel/SysRandom.h"
#include "support/LogCapture.h"
#include "support/PrivateFrames.h"
#include "support/Tools.h"
#include "Util/EncryptCipher.h"
#include "Util/Sha256.h"

using namespace Norvi::Corvalent;
using corvalent_test::Bytes;

namespace {

using B5 = CAESEncrypt::B5EncryptConfig;

// Reads two digits per byte. An odd digit at the end is dropped, and a pair that is no number
// makes std::stoul throw, which fails the test.
Bytes hex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Lower-case digits without separators, the form that openssl takes for -K and -iv and that the
// expected digests are written in.
std::string toHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Each byte is widened to uint32_t before the shift, so a top byte of 0x80 or more does not reach
// the sign bit of an int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// The 0xB5 item stores its offset and length in three bytes each, which limits both to 0xFFFFFF.
uint32_t le24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// The i >> 8 term keeps the bytes from repeating every 256: with seed 1, byte 0 is 7 and byte 256
// is 8. Data moved by a whole 256 bytes therefore still compares as different.
Bytes pattern(size_t n, unsigned seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed * 7 + (i >> 8));
    return b;
}

// A private frame built byte by byte: header type byte, extension items, body.
Bytes rawFrame(uint8_t headerType, const Bytes& ext, const Bytes& body) {
    // The frame length covers the 24-byte header, the extension area, the body and the 8-byte
    // trailer. A body of 1000 with 12 bytes of items gives 1044, stored little-endian at bytes 12
    // to 15 and again at the end of the trailer.
    const uint32_t total = static_cast<uint32_t>(24 + ext.size() + body.size() + 8);
    Bytes f(24, 0);
    f[0] = 'T', f[1] = 'O', f[2] = 'L', f[3] = 'M';
    f[4] = headerType;
    for (int i = 0; i < 4; ++i) f[12 + i] = static_cast<uint8_t>(total >> (8 * i));
    // One byte holds the size of the area, so a caller must keep the items to 255 bytes or fewer;
    // a larger area would be described by its low byte only.
    f[22] = static_cast<uint8_t>(ext.size());
    // The check byte sums bytes 0 to 22, so it has to come after the length and the area size.
    // Tests that patch the header later recompute it where another check is meant to fail.
    f[23] = bytesum8(f.data(), 23);
    f.insert(f.end(), ext.begin(), ext.end());
    f.insert(f.end(), body.begin(), body.end());
    const uint8_t trailer[8] = {'t', 'o', 'l', 'm', uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16),
                                uint8_t(total >> 24)};
    f.insert(f.end(), trailer, trailer + 8);
    return f;
}

// The type attribute is set apart from the header type byte at offset 4, so a test can make the
// two disagree and see which one a scheme goes by.
CMediaFrame toFrame(const Bytes& b, int type = 'I') {
    CMediaFrame f(static_cast<unsigned>(b.size()), 0);
    f.putBuffer(b.data(), static_cast<unsigned>(b.size()));
    f.setType(type);
    return f;
}

// A frame without a buffer compares as an empty vector instead of reading through a null pointer.
Bytes bytesOf(const CMediaFrame& f) { return f.getBuffer() ? Bytes(f.getBuffer(), f.getBuffer() + f.size()) : Bytes(); }

// A data-check item over body, as the frame builder writes it.
Bytes dataCheckItem(const Bytes& body) {
    // The item is 8 bytes: type, the sum in little-endian at bytes 1 to 4, then zeros. Byte 6
    // matters later: the 0xB5 scheme sets it to 1 when the sum still describes the plain body.
    const uint32_t s = wordsum32(body.data(), static_cast<unsigned>(body.size()));
    return {0x88, uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24), 0, 0, 0};
}

// Header checks every output must pass: check byte, lengths in header and trailer.
void expectConsistent(const Bytes& f) {
    // Header and trailer alone take 32 bytes, and the reads below index both ends. The assertion
    // leaves only this helper; the calling test goes on.
    ASSERT_GE(f.size(), 32u);
    EXPECT_EQ(f[23], bytesum8(f.data(), 23));
    EXPECT_EQ(le32(&f[12]), f.size());
    EXPECT_EQ(le32(&f[f.size() - 4]), f.size());
}

// openssl enc over data with the cipher, key and IV; empty when the tool failed.
Bytes opensslEnc(const std::string& cipher, const Bytes& key, const Bytes* iv, const Bytes& data) {
    const std::string dir = corvalent_test::makeTempDir("frame_encrypt_");
    if (dir.empty()) return {};
    const std::string in = dir + "/in.bin", out = dir + "/out.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl opens the file.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // With -nopad the output is as long as the input, so the ECB callers must pass whole 16-byte
    // blocks. The timeout ends a hanging tool after 30 seconds and kills it 5 seconds later.
    std::string cmd = "timeout -k 5 30 openssl enc -" + cipher + " -nopad -K " + toHex(key.data(), key.size());
    if (iv) cmd += " -iv " + toHex(iv->data(), iv->size());
    cmd += " -in " + in + " -out " + out + " 2>/dev/null";
    // The value stays -1 if the command never yields an exit code, which leads to the same empty
    // result as a failed run.
    int code = -1;
    corvalent_test::runExit(cmd, &code);
    Bytes r;
    if (code == 0) {
        std::ifstream f(out, std::ios::binary);
        r.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Both files go before the directory, because std::remove deletes a directory only when it is
    // empty.
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(dir.c_str());
    return r;
}

// Both tools are needed, since opensslEnc starts openssl through timeout.
bool haveOpenssl() { return corvalent_test::haveTool("openssl") && corvalent_test::haveTool("timeout"); }

// The raw-key tests cipher with this key directly; extConfig uses it to fill the key bytes that a
// short password leaves over.
const Bytes kKey128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
// The AES-256 key of the 0xB5 tests. Its first 16 bytes also serve as the SM4 key when such a
// frame is decoded.
const Bytes kKey256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

} // namespace

// ---------------------------------------------------------------- ciphers

// NIST SP 800-38A F.1.1 (ECB-AES128), F.4.5 (OFB-AES256) and the SM4 example
// of GB/T 32907-2016 Annex A, through the one cipher call every scheme uses.
TEST(FrameCipher, PublishedVectors) {
    // A null iv marks an ECB row. runAll then passes 16 zero bytes, which must have no influence
    // on the result.
    struct Case {
        FrameCipher cipher;
        const char* key;
        const char* iv;
        const char* plain;
        const char* crypt;
    } cases[] = {
        {FrameCipher::aes128Ecb, "2b7e151628aed2a6abf7158809cf4f3c", nullptr,
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {FrameCipher::aes256Ofb, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
        {FrameCipher::sm4Ecb, "0123456789abcdeffedcba9876543210", nullptr, "0123456789abcdeffedcba9876543210",
         "681edf34d206965e86b3e94f536e4246"},
    };
    // Contexts are kept per thread: every case again, in turn, with other
    // keys and directions between, and after a failed call, must still give
    // the published bytes (no key, stream position or failure carried over).
    auto runAll = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.crypt);
            const Bytes key = hex(c.key), plain = hex(c.plain), crypt = hex(c.crypt);
            const Bytes iv = c.iv ? hex(c.iv) : Bytes(16, 0);
            Bytes out(plain.size());
            ASSERT_EQ(frameCipherRun(c.cipher, true, key.data(), iv.data(), plain.data(), out.data(), plain.size()),
                      CipherStep::ok);
            EXPECT_EQ(out, crypt);
            // Input and output are the same buffer here, so a cipher step that wrote ahead of its
            // reading would spoil the blocks still to come.
            Bytes back = crypt;  // in place
            ASSERT_EQ(frameCipherRun(c.cipher, false, key.data(), iv.data(), back.data(), back.data(), back.size()),
                      CipherStep::ok);
            EXPECT_EQ(back, plain);
        }
    };
    for (int round = 0; round < 3; ++round) runAll();
    // ECB takes whole blocks only.
    Bytes odd(20, 1);
    // 20 bytes are one block and 4 more. With no padding, the part block is reported by the final
    // step, and the same holds for encryption below.
    EXPECT_EQ(frameCipherRun(FrameCipher::sm4Ecb, false, kKey128.data(), nullptr, odd.data(), odd.data(), 20),
              CipherStep::final);
    EXPECT_EQ(frameCipherRun(FrameCipher::aes128Ecb, true, kKey128.data(), nullptr, odd.data(), odd.data(), 20),
              CipherStep::final);
    // Runs directly after the two refused calls, so a context left half-finished by them would
    // show as wrong bytes or a failed step.
    runAll();
    // A new thread starts from fresh contexts and gives the same bytes.
    std::thread t(runAll);
    // The thread works on its own copy of the lambda, but that copy refers to the local table, so
    // it must end before the test returns.
    t.join();
}

TEST(FrameCipher, Sha256AndCrc16KnownAnswers) {
    CSha256 sha;
    unsigned char d[32];
    uint32_t n = 0;
    // Feeding "ab" and then "c" must give the digest of "abc". The && chain keeps the order and
    // stops at the first failing step.
    ASSERT_TRUE(sha.update("ab", 2) && sha.update("c", 1) && sha.final(d, n));
    ASSERT_EQ(n, 32u);
    EXPECT_EQ(toHex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // FIPS 180-2
    // CRC-16 catalogue check value of the XMODEM form.
    EXPECT_EQ(Norvi::Ostrel::crc16(0, "123456789", 9), 0x31C3);
    // The first argument is the running value: passing the CRC of "1234" as the start for "56789"
    // gives the same result as one call over all nine digits.
    EXPECT_EQ(Norvi::Ostrel::crc16(Norvi::Ostrel::crc16(0, "1234", 4), "56789", 5), 0x31C3);
}

// ---------------------------------------------------------------- walk

namespace {
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}
// size is how many bytes really exist, b1 what byte 1 claims. Keeping them apart lets a row build
// an item that lies: item(0xB3, 8, 20) claims 20 bytes but holds 8.
Bytes item(uint8_t type, size_t size, uint8_t b1 = 0) {
    Bytes b(size, 0);
    if (size) b[0] = type;
    if (size > 1 && b1) b[1] = b1;
    return b;
}
// The usual target of the walk, an item with a fixed size of 8. Placed behind the item under test,
// its offset equals the size the walk gave to that item.
const Bytes k95 = item(0x95, 8);
} // namespace

TEST(FindExtFlagLocate, Table) {
    // Types 0x97, 0x99 and 0x9C have computed sizes. If one formula were wrong, the walk would
    // land inside the item or beyond it and not find the 0x95 that follows.
    Bytes i97 = item(0x97, 8 + 32, 2);              // 8 + 16 x 2
    Bytes i99 = item(0x99, 8 + 16 * 2 * 3, 2);      // 8 + 16 x 2 x 3
    i99[2] = 3;
    Bytes i9c = item(0x9C, 8 + 0x102);              // 8 + (1 x 256 + 2)
    i9c[4] = 2, i9c[5] = 1;
    // expected is the sum of the sizes in front of the wanted item, for example 4 + 6 = 10 behind
    // 0xA5 and 0xBF. An unrecognised type has no known size, so the walk ends there even when that
    // type is the wanted one; logsUnknown tells this ending apart from a bad size.
    struct Case {
        const char* name;
        Bytes area;
        uint8_t type;
        int expected;
        bool logsUnknown;
    } cases[] = {
        {"second item", cat({item(0x88, 8), k95}), 0x95, 8, false},
        {"first item", cat({item(0x88, 8), k95}), 0x88, 0, false},
        {"absent, end of area", cat({item(0x88, 8), item(0x80, 4)}), 0x95, -1, false},
        {"unknown type first", cat({item(0x86, 4), k95}), 0x95, -1, true},
        {"unknown type is the wanted one", item(0x00, 4), 0x00, -1, true},
        {"0xFF ends the walk", cat({item(0x80, 4), item(0xFF, 4), k95}), 0x95, -1, true},
        {"size 0", item(0xB3, 8, 0), 0xB3, -1, false},
        {"size past the area", item(0xB3, 8, 20), 0xB3, -1, false},
        {"item before past the area", cat({item(0xB3, 8, 20), k95}), 0x95, -1, false},
        {"size byte past the area", cat({item(0x80, 4), Bytes{0xB5}}), 0xB5, -1, false},
        {"fixed size past the area", cat({item(0x80, 4), Bytes{0x95, 0, 0}}), 0x95, -1, false},
        {"0x8C by byte 1", cat({item(0x8C, 6, 6), k95}), 0x95, 6, false},
        {"0x97 by 8 + 16 x byte 1", cat({i97, k95}), 0x95, 40, false},
        {"0x99 by 8 + 16 x byte 1 x byte 2", cat({i99, k95}), 0x95, 104, false},
        {"0x9C by bytes 4, 5", cat({i9c, k95}), 0x95, 8 + 0x102, false},
        {"0xA5 4, 0xBF by byte 1", cat({item(0xA5, 4), item(0xBF, 6, 6), k95}), 0x95, 10, false},
        {"0xB5 by byte 1", cat({item(0x81, 4), item(0xB5, 44, 44), item(0x88, 8)}), 0x88, 48, false},
        {"empty area", {}, 0x95, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        corvalent_test::LogCapture log;
        EXPECT_EQ(FindExtFlagLocate(c.area.empty() ? nullptr : c.area.data(), static_cast<int>(c.area.size()), c.type),
                  c.expected);
        // The comparison works both ways: rows with a bad size or a plain end of the area must not
        // log an unknown type.
        EXPECT_EQ(log.countContaining("we do not recognize extend flag") > 0, c.logsUnknown);
    }
    // A null area with a positive length and a valid area with a negative length are both answered
    // with -1.
    EXPECT_EQ(FindExtFlagLocate(nullptr, 8, 0x95), -1);
    EXPECT_EQ(FindExtFlagLocate(k95.data(), -3, 0x95), -1);
}

// ---------------------------------------------------------------- raw key

namespace {
// A frame of the builder: 'I' (header type 0xFD) with resolution items and a
// data-check item, or 'P' (0xFC); payload bytes from pattern().
CMediaFrame builtFrame(int type, size_t payload, unsigned seed = 1) {
    CMediaFrame f = corvalent_test::makePrivateFrame(type, type == 'A' ? 26 : 2, pattern(payload, seed), 1234);
    f.setLevel(3);
    f.setSequence(77);
    f.setSlice(5);
    f.setPts(99, 3);
    f.setChannel(2);
    f.setOperId(11);
    f.setFrameFlag(0x40);
    return f;
}

// These values travel beside the buffer, so comparing bytes alone would not notice an encoder or
// decoder that failed to carry them over.
void expectAttributesCopied(const CMediaFrame& in, const CMediaFrame& out) {
    EXPECT_EQ(out.getType(), in.getType());
    EXPECT_EQ(out.getLevel(), in.getLevel());
    EXPECT_EQ(out.getSequence(), in.getSequence());
    EXPECT_EQ(out.getSlice(), in.getSlice());
    for (int k = 0; k < 6; ++k) EXPECT_EQ(out.getPts(k), in.getPts(k));
    EXPECT_EQ(out.getUtc(), in.getUtc());
    EXPECT_EQ(out.getChannel(), in.getChannel());
    EXPECT_EQ(out.getOperId(), in.getOperId());
    EXPECT_EQ(out.getFrameFlag(), in.getFrameFlag());
}

// The raw-key scheme leaves these bytes readable and ciphers from here to the end of the frame.
int headLen(const Bytes& f) { return 24 + f[22]; }
} // namespace

// Work mode 0 hands a 'P' frame through in both directions. Comparing buffer pointers proves that
// the bytes were not even copied.
TEST(RawKeyScheme, WorkModeZeroPassesOtherTypesUnchanged) {
    const CMediaFrame p = builtFrame('P', 300);
    CMediaFrame out;
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(p, out, kKey128.data(), 0), 0);
    EXPECT_EQ(out.getBuffer(), p.getBuffer());  // the same frame, shared
    ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(p, out, kKey128.data(), 0), 0);
    EXPECT_EQ(out.getBuffer(), p.getBuffer());
    // Any other work mode takes every frame.
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(p, out, kKey128.data(), 1), 0);
    EXPECT_NE(bytesOf(out), bytesOf(p));
}

TEST(RawKeyScheme, RoundTripsAndMatchesOpensslEcb) {
    const bool tool = haveOpenssl();
    // The sizes fall on both sides of a block edge once the rest of the frame is added, so both
    // padded and exactly fitting data are covered.
    for (size_t payload : {1u, 7u, 8u, 60u, 100u, 4000u}) {
        for (int type : {'I', 'J'}) {
            SCOPED_TRACE(testing::Message() << "payload " << payload << " type " << char(type));
            // 'J' frames go through workMode 1; a JPEG header byte (0xFB) through mode 0.
            Bytes plainBytes = bytesOf(builtFrame('I', payload));
            if (type == 'J') plainBytes[4] = 0xFB, plainBytes[23] = bytesum8(plainBytes.data(), 23);
            const CMediaFrame plain = toFrame(plainBytes, type);
            CMediaFrame enc, dec;
            ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(plain, enc, kKey128.data(), 0), 0);
            const int head = headLen(plainBytes);
            const size_t data = plainBytes.size() - head;
            // Data is rounded up to whole blocks: 108 bytes become 112, while 112 would stay 112.
            // The division must come first for the integer rounding to work.
            ASSERT_EQ(enc.size(), head + (data + 15) / 16 * 16);
            const Bytes e = bytesOf(enc);
            // The unchanged head includes the length field, so an encrypted frame can be up to 15
            // bytes longer than its header says. The decoder uses that field to cut the padding
            // off again.
            EXPECT_TRUE(std::equal(e.begin(), e.begin() + head, plainBytes.begin()));  // head unchanged
            expectAttributesCopied(plain, enc);
            if (tool) {
                Bytes padded(plainBytes.begin() + head, plainBytes.end());
                // The padding is zero bytes. The comparison data needs the same fill, as openssl
                // runs here without padding of its own.
                padded.resize((data + 15) / 16 * 16, 0);
                EXPECT_EQ(Bytes(e.begin() + head, e.end()), opensslEnc("aes-128-ecb", kKey128, nullptr, padded));
            }
            ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(enc, dec, kKey128.data(), 0), 0);
            EXPECT_EQ(bytesOf(dec), plainBytes);
            expectAttributesCopied(plain, dec);
        }
    }
    if (!tool) GTEST_SKIP() << "openssl not installed: round trips checked, openssl comparison skipped";
}

// Encoding leaves the size 4 bytes above the length field here, 112 against 108 data bytes. A
// difference of 0 to 15 is ordinary padding, so the cases push it to 20 and to -1, or break the
// block count or the head.
TEST(RawKeyScheme, DecodingRefusesSizesThatDoNotFit) {
    const Bytes plain = bytesOf(builtFrame('I', 100));  // 100 data bytes -> 112
    CMediaFrame enc;
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), enc, kKey128.data(), 0), 0);
    const Bytes e = bytesOf(enc);
    struct Case {
        const char* name;
        Bytes frame;
        const char* log;
    };
    Bytes extra16 = e;  // size 16 or more above the frame length
    extra16.insert(extra16.end(), 16, 0);
    Bytes shortLen = e;  // frame length field above the size
    shortLen[12] = static_cast<uint8_t>(e.size() + 1), shortLen[13] = static_cast<uint8_t>((e.size() + 1) >> 8);
    // With a fresh check byte the header stays valid, so it is the length comparison that refuses
    // the frame.
    shortLen[23] = bytesum8(shortLen.data(), 23);
    Bytes notBlocks(e.begin(), e.end() - 1);
    Bytes belowHead = e;
    belowHead[12] = 10, belowHead[13] = 0, belowHead[23] = bytesum8(belowHead.data(), 23);
    Bytes badMagic = e;
    badMagic[0] = 'X';
    // 27 bytes remain while byte 22 claims an area of 40, so header and area would need 64.
    Bytes shortExt(e.begin(), e.begin() + 24 + 3);  // shorter than header + area
    shortExt[22] = 40;
    std::vector<Case> cases = {
        {"size 16 above the frame length", extra16, "not equal ro the real frame size"},
        {"size below the frame length", shortLen, "not equal ro the real frame size"},
        {"data not whole blocks", notBlocks, "failed to decode with AES raw_size"},
        {"frame length below the head", belowHead, "invalid private frame length parameter"},
        {"not a private frame", badMagic, "invalid private frame header."},
        {"shorter than its area", shortExt, "invalid private frame header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        corvalent_test::LogCapture log;
        // The output starts with known bytes, which shows that a refused frame leaves the caller's
        // frame alone.
        CMediaFrame out = toFrame({1, 2, 3});
        EXPECT_EQ(CAESEncrypt::aesDecodeQVFrame(toFrame(c.frame), out, kKey128.data(), 1), -1);
        EXPECT_EQ(bytesOf(out), (Bytes{1, 2, 3}));  // left as it was
        EXPECT_GE(log.countContaining(c.log), 1u);
    }
}

// ---------------------------------------------------------------- configured

namespace {
TrovEncryptConfigExt extConfig(uint32_t mode, uint16_t offset, uint32_t length, bool pwd,
                               const char* password = "secret-pass") {
    TrovEncryptConfigExt c;
    c.encryptType = 7;
    c.mode = mode;
    c.offset = offset;
    c.length = length;
    // All 16 bytes are filled before the text overwrites the front. With "secret-pass", bytes 0 to
    // 11 hold the text and its zero, bytes 12 to 15 keep the values from here. The cipher takes
    // all 16 bytes, so two configurations must agree behind the zero as well.
    std::memcpy(c.key, kKey128.data(), 16);
    // The password text is the key up to its first zero byte.
    if (password) std::snprintf(reinterpret_cast<char*>(c.key), sizeof(c.key), "%s", password);
    c.pwdCheck = pwd ? 1 : 0;
    return c;
}
} // namespace

TEST(ConfiguredScheme, RangeItemsAndRoundTrip) {
    // The range is cut to what the body holds after the offset, then rounded down to 16. For body
    // 50, offset 10 and length 100, 40 bytes are left and 32 are encrypted; for 999 and offset 3,
    // 996 become 992. A rest below one block gives length 0, which still succeeds and adds the
    // item.
    struct Case {
        const char* name;
        size_t body;
        uint16_t offset;
        uint32_t length;
        bool pwd;
        bool dataCheck;
        uint32_t wantOffset, wantLength;
    } cases[] = {
        {"range clipped to the body", 50, 10, 100, false, false, 10, 32},
        {"range inside, rounded down", 1000, 16, 70, false, true, 16, 64},
        {"whole body", 256, 0, 256, true, false, 0, 256},
        {"with password check and data check", 999, 3, 5000, true, true, 3, 992},
        {"range shorter than a block", 100, 90, 10, false, true, 90, 0},
    };
    const bool tool = haveOpenssl();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes body = pattern(c.body, 3);
        const Bytes ext = c.dataCheck ? cat({item(0x80, 4), dataCheckItem(body)}) : item(0x80, 4);
        const Bytes plain = rawFrame(0xFD, ext, body);
        const TrovEncryptConfigExt cfg = extConfig(1, c.offset, c.length, c.pwd);
        CMediaFrame enc, dec;
        ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain, 'I'), enc, cfg), 0);
        const Bytes e = bytesOf(enc);
        // The 0x95 item takes 8 bytes and the password item 0xB3 another 8.
        const size_t add = c.pwd ? 16 : 8;
        ASSERT_EQ(e.size(), plain.size() + add);
        // Unlike the raw-key scheme, this one grows the area, so byte 22, both length fields and
        // the check byte all have to be rewritten.
        expectConsistent(e);
        EXPECT_EQ(e[22], ext.size() + add);
        // The new items end the area: 0x95, then 0xB3.
        const uint8_t* it = &e[24 + ext.size()];
        EXPECT_EQ(it[0], 0x95);
        EXPECT_EQ(it[1], 7);
        EXPECT_EQ(it[2] | it[3] << 8, c.wantOffset);
        EXPECT_EQ(le32(it + 4), c.wantLength);
        if (c.pwd) {
            EXPECT_EQ(it[8], 0xB3);
            EXPECT_EQ(it[9], 8);
            // Only the low byte of the plain frame's length is used: the 999-byte body makes a
            // frame of 1043, or 0x413, and the nonce is 0x13.
            EXPECT_EQ(it[12] | it[13] << 8, plain[12]);  // nonce: low byte of the length field
        }
        const size_t head = 24 + ext.size() + add;
        const Bytes encBody(e.begin() + head, e.end() - 8);
        // Only the range changed.
        for (size_t i = 0; i < body.size(); ++i)
            if (i < c.wantOffset || i >= c.wantOffset + c.wantLength) {
                ASSERT_EQ(encBody[i], body[i]) << i;
            }
        // A length of 0 leaves nothing to compare, so openssl is not started for it.
        if (tool && c.wantLength) {
            const Bytes range(body.begin() + c.wantOffset, body.begin() + c.wantOffset + c.wantLength);
            EXPECT_EQ(Bytes(encBody.begin() + c.wantOffset, encBody.begin() + c.wantOffset + c.wantLength),
                      opensslEnc("aes-128-ecb", Bytes(cfg.key, cfg.key + 16), nullptr, range));
        }
        if (c.dataCheck) {
            const uint8_t* dc = &e[24 + 4];
            // Here the sum is recomputed over the encrypted body and byte 7 stays 0. Decoding has
            // to compute it once more, or the restored frame would differ in this item.
            EXPECT_EQ(le32(dc + 1), wordsum32(encBody.data(), static_cast<unsigned>(encBody.size())));
            EXPECT_EQ(dc[7], 0);
        }
        bool encrypted = false;
        ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(enc, dec, cfg, encrypted), 0);
        EXPECT_TRUE(encrypted);
        EXPECT_EQ(bytesOf(dec), plain);  // the data-check item describes the plain body again
        expectAttributesCopied(toFrame(plain, 'I'), dec);
    }
}

TEST(ConfiguredScheme, ModeSelectsByTypeAttribute) {
    const Bytes plain = rawFrame(0xFC, item(0x80, 4), pattern(64));
    // The header byte is 0xFC in every row, so only the type attribute can make the difference.
    // Mode 1 takes 'I', 'J' and 4; mode 2 takes 'A' but not 'B'; mode 3 takes 'P', 2 and 'A' but
    // not 'W'; mode 4 takes 'A', 'I' and 'W' but not 'P', 'B' and 2.
    struct Case {
        uint32_t mode;
        int type;
        bool encrypted;
    } cases[] = {
        {0, 'I', false}, {1, 'I', true}, {1, 'J', true},  {1, 4, true},    {1, 'P', false}, {1, 'A', false},
        {2, 'A', true},  {2, 'B', false}, {3, 'P', true}, {3, 2, true},    {3, 'A', true},  {3, 'W', false},
        {4, 'P', false}, {4, 'B', false}, {4, 2, false},  {4, 'A', true},  {4, 'I', true},  {4, 'W', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " type " << c.type);
        const CMediaFrame in = toFrame(plain, c.type);
        CMediaFrame out;
        ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(in, out, extConfig(c.mode, 0, 64, false)), 0);
        // A frame that is not selected comes back with the same buffer, so a different pointer is
        // the sign of encryption; the size then confirms the added 8-byte item.
        EXPECT_EQ(out.getBuffer() != in.getBuffer(), c.encrypted);
        EXPECT_EQ(out.size(), plain.size() + (c.encrypted ? 8 : 0));
    }
    // An unknown mode is refused, not passed through as if encrypted.
    corvalent_test::LogCapture log;
    CMediaFrame out;
    EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain, 'I'), out, extConfig(7, 0, 64, false)), -1);
    EXPECT_EQ(log.countContaining("User Config Error, please check!"), 1u);
    EXPECT_FALSE(out.valid());
}

TEST(ConfiguredScheme, RefusesWhatItCannotDo) {
    const Bytes body = pattern(50);
    CMediaFrame out, enc;
    // Offset past the body.
    {
        corvalent_test::LogCapture log;
        EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(rawFrame(0xFD, {}, body)), out, extConfig(1, 60, 16, false)), -1);
        EXPECT_EQ(log.countContaining("encrypt.offset[60] is over raw_len[50]!"), 1u);
    }
    // Byte 22 would wrap: an area of 244 bytes takes 8 more but not 16.
    Bytes big;
    // 61 items of 4 bytes make 244. Adding 8 gives 252, which fits in byte 22; adding 16 would
    // give 260, which the byte would store as 4.
    for (int i = 0; i < 61; ++i) big = cat({big, item(0x80, 4)});
    ASSERT_EQ(big.size(), 244u);
    EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(rawFrame(0xFD, big, body)), out, extConfig(1, 0, 16, true)), -1);
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(rawFrame(0xFD, big, body)), enc, extConfig(1, 0, 16, false)), 0);
    EXPECT_EQ(bytesOf(enc)[22], 252);
    // A frame that already carries the item is not encrypted a second time.
    EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(enc, out, extConfig(1, 0, 16, false)), -1);
    // An area the decoder could not walk to the new item.
    EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(rawFrame(0xFD, item(0x86, 4), body)), out,
                                            extConfig(1, 0, 16, false)),
              -1);
    // A frame length above the size.
    Bytes cut = rawFrame(0xFD, {}, body);
    // The header still states the full length, now one more than the bytes present.
    cut.pop_back();
    EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(cut), out, extConfig(1, 0, 16, false)), -1);
}

TEST(ConfiguredScheme, DecodingChecksWhatTheFrameCarries) {
    const Bytes plain = rawFrame(0xFD, item(0x80, 4), pattern(200));
    CMediaFrame enc, out;
    // Starts as true so that the check below proves the decoder clears the flag and does not just
    // leave it.
    bool encrypted = true;
    // No item: the frame itself, flag false.
    ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(toFrame(plain), out, extConfig(1, 0, 0, false), encrypted), 0);
    EXPECT_FALSE(encrypted);
    EXPECT_EQ(bytesOf(out), plain);

    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), enc, extConfig(1, 16, 128, true, "right")), 0);
    {
        corvalent_test::LogCapture log;
        out = CMediaFrame();
        // The decoding configuration has pwdCheck off, yet the password is tested, because the
        // 0xB3 item in the frame asks for it. Without that check the wrong key would produce
        // garbage with a success code.
        EXPECT_EQ(CAESEncrypt::aesDecodeQVFrame(enc, out, extConfig(1, 0, 0, false, "wrong"), encrypted), -1);
        EXPECT_FALSE(out.valid());
        EXPECT_EQ(log.countContaining("password check failed"), 1u);
        EXPECT_EQ(log.countContaining("wrong"), 0u);  // never the key
    }
    // Offset and length are 0 in this configuration; the decoder takes the range from the 0x95
    // item instead.
    ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(enc, out, extConfig(1, 0, 0, false, "right"), encrypted), 0);
    EXPECT_EQ(bytesOf(out), plain);

    // Malformed items in received frames.
    const Bytes e = bytesOf(enc);
    const size_t at = 24 + 4;  // the 0x95 item
    // The check byte covers bytes 0 to 22, so patches inside the extension area leave it right and
    // reach the item checks.
    auto patched = [&](size_t pos, std::initializer_list<uint8_t> bytes) {
        Bytes f = e;
        size_t i = pos;
        for (uint8_t b : bytes) f[i++] = b;
        return f;
    };
    // The valid item has offset 16 over a body of 200. Length 0xF0 would end at 256. Length
    // 0xFFFFFFF8 plus 16 wraps to 8 in 32 bits, so a plain sum would look valid. The password item
    // starts at byte 36 and the area ends at 44, so a size of 9 runs one byte over.
    struct Case {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"range past the body", patched(at + 4, {0xF0, 0, 0, 0})},
        {"offset past the body", patched(at + 2, {0xFF, 0xFF})},
        {"length near 2^32", patched(at + 2, {0x10, 0, 0xF8, 0xFF, 0xFF, 0xFF})},
        {"password item of size 4", patched(at + 9, {4})},
        {"password item past the area", patched(at + 9, {9})},
        {"resolution item of size 0", patched(24, {0xB0, 0})},
        {"frame length above the size", patched(12, {uint8_t(e.size() + 1)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty frame before each case, so a valid one afterwards could only come from the
        // failed call.
        out = CMediaFrame();
        EXPECT_EQ(CAESEncrypt::aesDecodeQVFrame(toFrame(c.frame), out, extConfig(1, 0, 0, false, "right"), encrypted),
                  -1);
        EXPECT_FALSE(out.valid());
    }
}

// ---------------------------------------------------------------- 0xB5

namespace {

// A 44-byte item goes with type 1, the built-in AES-256-OFB, and a 76-byte item with type 6, the
// external component. Decoding calls pass 0 for offset and length, since the range then comes from
// the frame.
B5 b5Config(uint32_t offset, uint32_t length, uint32_t b5len = 44) {
    B5 c;
    c.type = b5len == 76 ? 6 : 1;
    c.offset = offset;
    c.length = length;
    c.B5len = b5len;
    std::memcpy(c.key, kKey256.data(), 32);
    c.keyCrc16 = 0x1234;
    return c;
}

// The stand-in of the security module's cipher: a keyed xor stream, with
// switches for the ways a component can misbehave.
struct FakeVxCipher : Norvi::Calvessa::IVxCipher {
    enum Mode { normal, fails, badLengths, overflows, shortOutput };
    // Static, because the instances are created through the factory and the tests never hold one
    // they could configure.
    static Mode mode;
    // Atomic because the threads of ConcurrentCallsOnOwnFrames create instances at the same time.
    static std::atomic<int> created;

    void destroy() override { delete this; }
    Norvi::Ostrel::CVersion getVersion() override { return Norvi::Ostrel::CVersion("FakeVxCipher", 1, 0, 0, "", ""); }

    // Depends on the IV, the key id and the position, so a wrong value in any of them changes the
    // bytes. Being a plain xor it is its own inverse, and a test can call it to predict the
    // output.
    static uint8_t stream(const uint8_t* iv, const uint8_t* keyId, uint64_t i) {
        return static_cast<uint8_t>(iv[i % 16] ^ keyId[i % 8] ^ (i * 13));
    }
    bool run(const uint8_t* iv, const uint8_t* keyId, const uint8_t* in, uint64_t inLen, uint8_t* out,
             uint64_t& outLen) {
        if (mode == fails) {
            Norvi::Ostrel::setLastError(0x10030010);
            return false;
        }
        // outLen carries the room in the output on entry and the number of bytes written on
        // return.
        if (outLen < inLen) return false;
        for (uint64_t i = 0; i < inLen; ++i) out[i] = in[i] ^ stream(iv, keyId, i);
        outLen = mode == shortOutput ? inLen - 1 : inLen;
        // Changes one byte behind the data, for which the caller must have spare room. The xor
        // alters that byte whatever it held, so a guard value there cannot survive by chance.
        if (mode == overflows) out[inLen] ^= 0x5A;
        return true;
    }
    bool smEncrypt(const uint8_t* iv, uint64_t ivLen, const uint8_t* in, uint64_t inLen, uint8_t* out,
                   uint64_t& outLen, uint8_t* keyVersion, uint64_t& keyVersionLen, uint8_t* keyId,
                   uint64_t& keyIdLen) override {
        // The capacities match the fields of the 76-byte item: 16 bytes for the key version at 9
        // and 32 for the key id at 43. Only 4 and 8 of them are filled, so the item must show
        // zeros in the rest.
        if (ivLen != 16 || keyVersionLen != 16 || keyIdLen != 32) return false;
        for (int i = 0; i < 4; ++i) keyVersion[i] = static_cast<uint8_t>(i + 1);
        for (int i = 0; i < 8; ++i) keyId[i] = static_cast<uint8_t>(0xA0 + i);
        // 17 is more than the 16 bytes offered, so a caller that trusted it would copy past its
        // buffer.
        keyVersionLen = mode == badLengths ? 17 : 4;
        keyIdLen = 8;
        return run(iv, keyId, in, inLen, out, outLen);
    }
    // The key version is ignored, and the key id has to come from the received item, since a fresh
    // instance has no memory of the encryption.
    bool smDecrypt(const uint8_t* iv, uint64_t ivLen, const uint8_t*, uint64_t, const uint8_t* keyId, uint64_t,
                   const uint8_t* in, uint64_t inLen, uint8_t* out, uint64_t& outLen) override {
        if (ivLen != 16) return false;
        return run(iv, keyId, in, inLen, out, outLen);
    }
};
FakeVxCipher::Mode FakeVxCipher::mode = FakeVxCipher::normal;
std::atomic<int> FakeVxCipher::created{0};

struct FakeVxFactory : Norvi::Calvessa::IVxCipher::IFactory {
    const char* serverKind() override { return "Local"; }
    Norvi::Calvessa::IVxCipher* create() override {
        ++FakeVxCipher::created;
        return new FakeVxCipher;
    }
};

class B5Scheme : public testing::Test {
protected:
    // The registration, the mode and the random fault are global and would leak into the next
    // test. The registered factory is a member of this fixture, so it must leave the registry
    // before the fixture is destroyed.
    void TearDown() override {
        factory.unregisterFactory("Calvessa::VxCipher");
        FakeVxCipher::mode = FakeVxCipher::normal;
        Norvi::Ostrel::setRandomFault(Norvi::Ostrel::RandomStep::none);
    }
    void registerCipher() { ASSERT_TRUE(factory.registerFactory("Calvessa::VxCipher")); }

    // A 'I' frame with a resolution item and a data-check item over its body.
    static Bytes plainFrame(size_t body, uint8_t headerType = 0xFD) {
        const Bytes b = pattern(body, 5);
        return rawFrame(headerType, cat({item(0x80, 4), dataCheckItem(b)}), b);
    }
    static constexpr size_t kExt = 12;  // of plainFrame
    FakeVxFactory factory;
};

} // namespace

TEST_F(B5Scheme, Aes256OfbItemRangeAndRoundTrip) {
    const Bytes plain = plainFrame(1000);
    const B5 cfg = b5Config(16, 64);
    CMediaFrame enc, dec;
    std::string error;
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), enc, cfg, error), 0) << error;
    const Bytes e = bytesOf(enc);
    ASSERT_EQ(e.size(), plain.size() + 44);
    expectConsistent(e);
    // The new item follows the 12 bytes that were there. Its layout is type, size, cipher type,
    // offset at 3, length at 6, key version at 9, key CRC at 25 and IV at 27 to 42.
    const uint8_t* it = &e[24 + kExt];
    EXPECT_EQ(it[0], 0xB5);
    EXPECT_EQ(it[1], 44);
    EXPECT_EQ(it[2], 1);
    EXPECT_EQ(le24(it + 3), 16u);
    EXPECT_EQ(le24(it + 6), 64u);
    EXPECT_EQ(Bytes(it + 9, it + 25), Bytes(16, 0));
    EXPECT_EQ(it[25] | it[26] << 8, 0x1234);
    EXPECT_EQ(it[43], 0);
    const Bytes iv(it + 27, it + 43);
    EXPECT_NE(iv, Bytes(16, 0));  // the frame's own random IV, not the record's
    const Bytes body(plain.begin() + 24 + kExt, plain.end() - 8);
    const Bytes encBody(e.begin() + 24 + kExt + 44, e.end() - 8);
    for (size_t i = 0; i < body.size(); ++i) {
        if (i < 16 || i >= 80) {
            ASSERT_EQ(encBody[i], body[i]) << i;
        }
    }
    EXPECT_NE(Bytes(encBody.begin() + 16, encBody.begin() + 80), Bytes(body.begin() + 16, body.begin() + 80));
    // The data-check item keeps the plain sum, marked by byte 6.
    EXPECT_EQ(e[24 + 4 + 6], 1);
    // In contrast to the configured scheme, the sum is kept as it was and only marked, so decoding
    // has to clear the mark to give the original frame back.
    EXPECT_EQ(le32(&e[24 + 4 + 1]), le32(&plain[24 + 4 + 1]));
    if (haveOpenssl()) {
        EXPECT_EQ(Bytes(encBody.begin() + 16, encBody.begin() + 80),
                  opensslEnc("aes-256-ofb", kKey256, &iv, Bytes(body.begin() + 16, body.begin() + 80)));
    }
    bool encrypted = false;
    // Item length and type are set to 0, values no encoder call would take, to show that decoding
    // goes by the item in the frame.
    B5 keyOnly;
    std::memcpy(keyOnly.key, kKey256.data(), 32);  // decoding reads only the key
    keyOnly.B5len = 0;
    keyOnly.type = 0;
    ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(enc, dec, keyOnly, error, encrypted), 0) << error;
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(bytesOf(dec), plain);
    expectAttributesCopied(toFrame(plain), dec);

    // Two encodings with one record: two IVs, two key streams.
    CMediaFrame enc2;
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), enc2, cfg, error), 0);
    const Bytes e2 = bytesOf(enc2);
    // OFB repeats its key stream when key and IV repeat, and two frames under one stream would
    // differ exactly as their plain bodies do. Each call therefore needs a new IV.
    EXPECT_NE(Bytes(e2.begin() + 24 + kExt + 27, e2.begin() + 24 + kExt + 43), iv);
    EXPECT_NE(e2, e);
    ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(enc2, dec, keyOnly, error, encrypted), 0);
    EXPECT_EQ(bytesOf(dec), plain);
}

TEST_F(B5Scheme, RangeChoice) {
    // The end is cut to the body: offset 250 with length 100 over 300 bytes leaves 50. There is no
    // rounding to blocks, because OFB works on single bytes, so 17 stays 17. Audio ignores the
    // configured range and becomes 0 to 300.
    struct Case {
        const char* name;
        int type;
        uint32_t offset, length;
        uint32_t wantOffset, wantLength;
    } cases[] = {
        {"length at the raw length", 'I', 100, 300, 100, 200},
        {"length past the end", 'P', 250, 100, 250, 50},
        {"length 0 encrypts nothing", 'I', 10, 0, 10, 0},
        {"inside", 'B', 1, 17, 1, 17},
        {"audio is always whole", 'A', 100, 16, 0, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = plainFrame(300);
        CMediaFrame enc, dec;
        std::string error;
        ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain, c.type), enc, b5Config(c.offset, c.length), error), 0);
        const Bytes e = bytesOf(enc);
        const uint8_t* it = &e[24 + kExt];
        EXPECT_EQ(le24(it + 3), c.wantOffset);
        EXPECT_EQ(le24(it + 6), c.wantLength);
        const Bytes body(plain.begin() + 24 + kExt, plain.end() - 8);
        const Bytes encBody(e.begin() + 24 + kExt + 44, e.end() - 8);
        size_t changed = 0;
        for (size_t i = 0; i < body.size(); ++i) {
            if (encBody[i] != body[i]) {
                ++changed;
                EXPECT_TRUE(i >= c.wantOffset && i < c.wantOffset + c.wantLength) << i;
            }
        }
        // Not an equality: where a key stream byte is 0 the encrypted byte equals the plain one,
        // so fewer bytes than the range may change.
        EXPECT_LE(changed, c.wantLength);
        bool encrypted = false;
        ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(enc, dec, b5Config(0, 0), error, encrypted), 0);
        EXPECT_EQ(bytesOf(dec), plain);
    }
}

TEST_F(B5Scheme, EncoderRefusals) {
    const Bytes plain = plainFrame(200);
    Bytes bigArea;  // 216 bytes of items: 44 more would pass 255
    for (int i = 0; i < 54; ++i) bigArea = cat({bigArea, item(0x80, 4)});
    CMediaFrame encrypted;
    std::string error;
    // Made while random numbers still work, and used below as the input that already carries a
    // 0xB5 item.
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), encrypted, b5Config(0, 16), error), 0);
    Bytes offByOne = plain;
    offByOne.push_back(0);
    // Takes the configuration by value, so the type can be set against the item length without
    // touching other rows.
    auto withType = [](B5 c, uint8_t t) {
        c.type = t;
        return c;
    };
    // error is the text handed back to the caller, log a part of what is written to the log. A
    // null log means that only the returned text is compared.
    struct Case {
        const char* name;
        CMediaFrame frame;
        B5 config;
        const char* error;
        const char* log;
    } cases[] = {
        {"B5len 60", toFrame(plain), b5Config(0, 16, 60), "invalid B5len", "invalid B5len: 60"},
        {"type 2 in a 44-byte item", toFrame(plain), withType(b5Config(0, 16), 2), "invalid encrypt type", nullptr},
        {"type 1 in a 76-byte item", toFrame(plain), withType(b5Config(0, 16, 76), 1), "invalid encrypt type", nullptr},
        {"offset past the body", toFrame(plain), b5Config(200, 16), "encrypt offset over frame",
         "encrypt offset:200 is over inFrame raw_len:200"},
        {"size one above the frame length", toFrame(offByOne), b5Config(0, 16), "input frame invalid",
         "frame size invalid, size:"},
        {"not a private frame", toFrame(pattern(100)), b5Config(0, 16), "input frame invalid",
         "invalid private frame header"},
        {"frame already encrypted", encrypted, b5Config(0, 16), "input frame already encrypted", nullptr},
        {"area would pass 255", toFrame(rawFrame(0xFD, bigArea, pattern(100))), b5Config(0, 16), "extend area full",
         nullptr},
        {"area that cannot be walked", toFrame(rawFrame(0xFD, item(0x86, 4), pattern(100))), b5Config(0, 16),
         "input frame extend area invalid", nullptr},
        {"no body", toFrame(rawFrame(0xFD, {}, {})), b5Config(0, 16), "input frame invalid",
         "frame head length invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        corvalent_test::LogCapture log;
        CMediaFrame out;
        error.clear();
        EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(c.frame, out, c.config, error), -1);
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(out.valid());
        if (c.log) {
            EXPECT_GE(log.countContaining(c.log), 1u);
        }
    }
    // No random IV, no encryption.
    Norvi::Ostrel::setRandomFault(Norvi::Ostrel::RandomStep::generate);
    // The fault is switched on after the table, because earlier encodings need a random IV. It
    // stays on until TearDown clears it.
    CMediaFrame out;
    EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), out, b5Config(0, 16), error), -1);
    EXPECT_EQ(error, "get random iv fail");
}

TEST_F(B5Scheme, DecodesSm4OfbAndEcbAsOpensslWritesThem) {
    if (!haveOpenssl()) GTEST_SKIP() << "openssl not installed";
    const Bytes plain = plainFrame(500);
    const Bytes body(plain.begin() + 24 + kExt, plain.end() - 8);
    CMediaFrame enc;
    std::string error;
    // 160 bytes are ten whole blocks, which the ECB variant needs. The encoder refuses type 2 in a
    // 44-byte item, so an AES frame is made first and then rewritten.
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), enc, b5Config(32, 160), error), 0);
    const Bytes sm4Key(kKey256.begin(), kKey256.begin() + 16);
    for (uint8_t type : {uint8_t(2), uint8_t(3)}) {
        SCOPED_TRACE(int(type));
        // The same frame as a peer writes it with SM4: the item's type and IV,
        // the range from openssl.
        Bytes e = bytesOf(enc);
        uint8_t* it = &e[24 + kExt];
        it[2] = type;
        const Bytes iv(it + 27, it + 43);
        const Bytes range(body.begin() + 32, body.begin() + 192);
        // Type 2 is SM4-OFB and uses the IV of the item; type 3 is SM4-ECB, for which openssl gets
        // none although the item still holds one.
        const Bytes crypt = opensslEnc(type == 2 ? "sm4-ofb" : "sm4-ecb", sm4Key, type == 2 ? &iv : nullptr, range);
        // Stops before the copy when openssl gave nothing, for example because it lacks SM4.
        ASSERT_EQ(crypt.size(), range.size());
        std::copy(crypt.begin(), crypt.end(), e.begin() + 24 + kExt + 44 + 32);
        CMediaFrame dec;
        bool encrypted = false;
        ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(toFrame(e), dec, b5Config(0, 0), error, encrypted), 0) << error;
        EXPECT_EQ(bytesOf(dec), plain);
    }
}

TEST_F(B5Scheme, MalformedItemsInReceivedFrames) {
    const Bytes body = pattern(100);
    // The size is both the real length and the claim in byte 1. The guards drop fields that do not
    // fit, so items of 3 or 43 bytes can be built without writing past them.
    auto b5item = [](uint8_t size, uint8_t type, uint32_t offset, uint32_t length) {
        Bytes b(size, 0);
        b[0] = 0xB5;
        if (size > 1) b[1] = size;
        if (size > 2) b[2] = type;
        for (int i = 0; i < 3 && 3 + i < size; ++i) b[3 + i] = static_cast<uint8_t>(offset >> (8 * i));
        for (int i = 0; i < 3 && 6 + i < size; ++i) b[6 + i] = static_cast<uint8_t>(length >> (8 * i));
        return b;
    };
    // Claims 60 bytes in an area that holds 44.
    Bytes pastArea = b5item(44, 1, 0, 16);
    pastArea[1] = 60;
    Bytes sizeZero = b5item(44, 1, 0, 16);
    sizeZero[1] = 0;
    // The area says 44 bytes, so header and area need 68, but only 54 are left.
    Bytes truncated = rawFrame(0xFD, b5item(44, 1, 0, 16), {1});  // a short frame cut inside the item
    truncated.resize(24 + 30);
    Bytes nearFull;
    // 52 items take 208 bytes, and 44 more make 252, just within what byte 22 can say. The walk
    // must still find the item and then reject its length of 200 over a body of 100.
    for (int i = 0; i < 52; ++i) nearFull = cat({nearFull, item(0x80, 4)});
    // The range check must hold at the exact edge: 90 + 11 is one past a body of 100. The cipher
    // type is checked even when the range is empty, so an unknown type does not slip through as a
    // success.
    struct Case {
        const char* name;
        Bytes frame;
        const char* error;
    } cases[] = {
        {"item past the area", rawFrame(0xFD, pastArea, body), "input frame extend area invalid"},
        {"size 0", rawFrame(0xFD, sizeZero, body), "input frame extend area invalid"},
        {"size byte past the area", rawFrame(0xFD, cat({item(0x80, 4), Bytes{0xB5}}), body),
         "input frame extend area invalid"},
        {"an item before it past the area", rawFrame(0xFD, cat({item(0xB1, 4, 200), b5item(44, 1, 0, 16)}), body),
         "input frame extend area invalid"},
        {"behind an unknown type: not found", rawFrame(0xFD, cat({item(0x86, 4), b5item(44, 1, 0, 16)}), body),
         "input frame no encrypt flag"},
        {"item of 43 bytes", rawFrame(0xFD, b5item(43, 1, 0, 16), body), "invalid encrypt item"},
        {"item of 3 bytes", rawFrame(0xFD, b5item(3, 1, 0, 16), body), "invalid encrypt item"},
        {"external type in a 44-byte item", rawFrame(0xFD, b5item(44, 6, 0, 16), body), "invalid encrypt item"},
        {"unknown cipher type", rawFrame(0xFD, b5item(44, 9, 0, 16), body), "not support encrypt type"},
        {"unknown type, empty range", rawFrame(0xFD, b5item(44, 9, 0, 0), body), "not support encrypt type"},
        {"range past the body", rawFrame(0xFD, b5item(44, 1, 90, 11), body), "decrypt offset or length out of size"},
        {"offset near 2^24", rawFrame(0xFD, b5item(44, 1, 0xFFFFFF, 0xFFFFFF), body),
         "decrypt offset or length out of size"},
        {"SM4-ECB range of part blocks", rawFrame(0xFD, b5item(44, 3, 0, 20), body), "decrypt fail"},
        {"0xB5 near the end of a short frame", truncated, "input frame invalid"},
        {"byte 22 near 255", rawFrame(0xFD, cat({nearFull, b5item(44, 1, 0, 200)}), body),
         "decrypt offset or length out of size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMediaFrame out;
        std::string error;
        bool encrypted = false;
        const int r = CAESEncrypt::aesDecodeQVFrame(toFrame(c.frame), out, b5Config(0, 0), error, encrypted);
        EXPECT_EQ(error, c.error);
        // An unrecognised item in front hides the 0xB5 item, so this frame counts as not encrypted
        // and the call succeeds.
        if (std::string(c.error) == "input frame no encrypt flag") {
            EXPECT_EQ(r, 0);
            EXPECT_FALSE(encrypted);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_FALSE(out.valid());
        }
        // The key check walks the same items.
        CAESEncrypt::checkB5Key(toFrame(c.frame), kKey256.data(), 32);
    }
}

TEST_F(B5Scheme, NoItemDecodesToItself) {
    const CMediaFrame in = toFrame(plainFrame(64));
    CMediaFrame out;
    std::string error;
    bool encrypted = true;
    ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(in, out, b5Config(0, 0), error, encrypted), 0);
    EXPECT_FALSE(encrypted);
    // The text is filled although the call returned 0, so callers must judge by the return value
    // and not by an empty error string.
    EXPECT_EQ(error, "input frame no encrypt flag");
    EXPECT_EQ(out.getBuffer(), in.getBuffer());
    // The key checks answer 1 when the frame has no such item, 0 when the key matches and -1 when
    // it does not or the input is bad.
    EXPECT_EQ(CAESEncrypt::checkKey(in, kKey256.data(), 32, 0xB5), 1);
    EXPECT_EQ(CAESEncrypt::checkKey(in, kKey256.data(), 32, 0x95), 1);
}

TEST_F(B5Scheme, KeyCheck) {
    const Bytes zero(16, 0);
    // Type 1 and a zero key version are what the 44-byte item will carry, so the check can compute
    // the same value from the frame and the key.
    const uint16_t crc = CAESEncrypt::generateCRC16(1, zero.data(), 16, kKey256.data(), 32);
    // Against python's hashlib and binascii: CRC-16 (XMODEM) of SHA-256 of type ':' version ':' key.
    if (corvalent_test::haveTool("python3")) {
        const std::string py = "timeout -k 5 30 python3 -c \"import hashlib,binascii;print(binascii.crc_hqx("
                               "hashlib.sha256(bytes([1])+b':'+bytes(16)+b':'+bytes.fromhex('" +
                               toHex(kKey256.data(), 32) + "')).digest(),0))\"";
        // Without any output std::stoi throws, so a failed python run fails the test and is not
        // taken for a match.
        EXPECT_EQ(std::stoi(corvalent_test::runExit(py)), crc);
    }
    B5 cfg = b5Config(0, 100);
    cfg.keyCrc16 = crc;
    CMediaFrame enc;
    std::string error;
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plainFrame(300)), enc, cfg, error), 0);
    EXPECT_EQ(CAESEncrypt::checkB5Key(enc, kKey256.data(), 32), 0);
    EXPECT_EQ(CAESEncrypt::checkKey(enc, kKey256.data(), 32, 0xB5), 0);
    EXPECT_EQ(CAESEncrypt::checkKey(enc, kKey256.data(), 32, 0x95), 1);
    Bytes wrong = kKey256;
    // One flipped bit in the last byte is enough to change the hash and with it the stored CRC.
    wrong[31] ^= 1;
    {
        corvalent_test::LogCapture log;
        EXPECT_EQ(CAESEncrypt::checkB5Key(enc, wrong.data(), 32), -1);
        EXPECT_EQ(log.countContaining("key crc check faild"), 1u);
    }
    EXPECT_EQ(CAESEncrypt::checkB5Key(enc, kKey256.data(), 31), -1);
    EXPECT_EQ(CAESEncrypt::checkB5Key(toFrame(pattern(50)), kKey256.data(), 32), -1);

    // Bad arguments give the failure value, which never counts as a match.
    const Bytes longKey(257, 1);
    // The longest key accepted is 256 bytes, as the call further down with exactly that length
    // shows.
    EXPECT_EQ(CAESEncrypt::generateCRC16(1, zero.data(), 16, longKey.data(), 257), 0xFFFF);
    EXPECT_EQ(CAESEncrypt::generateCRC16(1, zero.data(), 16, nullptr, 32), 0xFFFF);
    EXPECT_EQ(CAESEncrypt::generateCRC16(1, zero.data(), 15, kKey256.data(), 32), 0xFFFF);
    EXPECT_EQ(CAESEncrypt::generateCRC16(1, nullptr, 16, kKey256.data(), 32), 0xFFFF);
    EXPECT_EQ(CAESEncrypt::generateCRC16(1, zero.data(), 16, kKey256.data(), 0), 0xFFFF);
    EXPECT_NE(CAESEncrypt::generateCRC16(1, zero.data(), 16, longKey.data(), 256), 0xFFFF);
    // Writes the failure value into the frame as its CRC. A check that only compared numbers would
    // now accept a null, empty or overlong key, because generateCRC16 returns 0xFFFF for each of
    // them.
    cfg.keyCrc16 = 0xFFFF;
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plainFrame(300)), enc, cfg, error), 0);
    EXPECT_EQ(CAESEncrypt::checkB5Key(enc, nullptr, 32), -1);
    EXPECT_EQ(CAESEncrypt::checkB5Key(enc, kKey256.data(), 0), -1);
    EXPECT_EQ(CAESEncrypt::checkB5Key(enc, longKey.data(), 257), -1);
}

TEST_F(B5Scheme, ExternalCipherRoundTrip) {
    registerCipher();
    const Bytes plain = plainFrame(400);
    CMediaFrame enc, dec;
    std::string error;
    // The counter is shared by all tests of the process, so only the difference counts.
    const int before = FakeVxCipher::created;
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), enc, b5Config(8, 300, 76), error), 0) << error;
    const Bytes e = bytesOf(enc);
    ASSERT_EQ(e.size(), plain.size() + 76);
    expectConsistent(e);
    const uint8_t* it = &e[24 + kExt];
    EXPECT_EQ(it[1], 76);
    EXPECT_EQ(it[2], 6);
    // The component wrote 4 bytes of key version; the rest of the 16-byte field must be zeros and
    // not leftovers.
    EXPECT_EQ(Bytes(it + 9, it + 25), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(it + 43, it + 51), (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
    EXPECT_EQ(it[75], 0);
    // The body holds what the component wrote.
    const uint8_t* iv = it + 27;
    // Both sides skip 24 + 12 bytes and the offset of 8; the encrypted frame also has the 76-byte
    // item in between. The stream is rebuilt from the IV and key id in the item, so this also
    // proves that both were stored correctly.
    for (size_t i = 0; i < 300; ++i)
        ASSERT_EQ(e[24 + kExt + 76 + 8 + i], plain[24 + kExt + 8 + i] ^ FakeVxCipher::stream(iv, it + 43, i)) << i;
    bool encrypted = false;
    ASSERT_EQ(CAESEncrypt::aesDecodeQVFrame(enc, dec, b5Config(0, 0), error, encrypted), 0) << error;
    EXPECT_EQ(bytesOf(dec), plain);
    EXPECT_EQ(FakeVxCipher::created - before, 2);  // one instance per call
}

TEST_F(B5Scheme, ExternalCipherFailures) {
    const Bytes plain = plainFrame(200);
    CMediaFrame out;
    std::string error;
    // No component registered.
    EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), out, b5Config(0, 100, 76), error), -1);
    EXPECT_EQ(error, "get vxCipher fail");

    registerCipher();
    CMediaFrame enc;
    // Encrypted while the component works, so that the decoding half of each case gets a valid
    // frame.
    ASSERT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), enc, b5Config(0, 100, 76), error), 0);
    // decodeError is null for badLengths, because decryption hands back no key lengths that could
    // be wrong.
    struct Case {
        FakeVxCipher::Mode mode;
        const char* encodeError;
        const char* decodeError;
    } cases[] = {
        {FakeVxCipher::fails, "smEncrypt fail,operation not supported", "smDecrypt fail,operation not supported"},
        {FakeVxCipher::badLengths, "smEncrypt out paraLen err", nullptr},
        {FakeVxCipher::overflows, "smEncrypt out of range", "smDecrypt out of range"},
        {FakeVxCipher::shortOutput, "smEncrypt out paraLen err", "smDecrypt fail,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encodeError);
        FakeVxCipher::mode = c.mode;
        // Clears an error code left by an earlier case, so that only the failing mode can supply
        // the text after the comma.
        Norvi::Ostrel::setLastError(0);
        out = CMediaFrame();
        EXPECT_EQ(CAESEncrypt::aesEncodeQVFrame(toFrame(plain), out, b5Config(0, 100, 76), error), -1);
        EXPECT_EQ(error, c.encodeError);
        EXPECT_FALSE(out.valid());
        if (c.decodeError) {
            bool encrypted = false;
            EXPECT_EQ(CAESEncrypt::aesDecodeQVFrame(enc, out, b5Config(0, 0), error, encrypted), -1);
            // Searching from position 0 only makes this a prefix test: for short output, the text
            // after the comma is left open.
            EXPECT_EQ(error.rfind(c.decodeError, 0), 0u) << error;
            EXPECT_FALSE(out.valid());
        }
    }
    FakeVxCipher::mode = FakeVxCipher::normal;
    factory.unregisterFactory("Calvessa::VxCipher");
    bool encrypted = false;
    EXPECT_EQ(CAESEncrypt::aesDecodeQVFrame(enc, out, b5Config(0, 0), error, encrypted), -1);
    EXPECT_EQ(error, "get vxCipher fail");
}

// The schemes keep no state: threads encoding and decoding their own frames
// at once, through the shared component registry, each get their own frames back.
TEST_F(B5Scheme, ConcurrentCallsOnOwnFrames) {
    registerCipher();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            // Sizes run from 700 to 748 and each thread has its own seed, so a frame that ended up
            // in the wrong thread would not compare equal.
            const Bytes body = pattern(700 + t * 16, t);
            const Bytes plain = rawFrame(0xFD, cat({item(0x80, 4), dataCheckItem(body)}), body);
            for (int i = 0; i < 50; ++i) {
                CMediaFrame enc, dec;
                std::string error;
                bool encrypted = false;
                // Both item lengths alternate and neighbouring threads start on different ones, so
                // built-in and external ciphers run side by side. The largest range ends at 49 +
                // 400 = 449, inside the smallest body.
                const uint32_t b5len = (i + t) % 2 ? 76 : 44;
                const TrovEncryptConfigExt ext = extConfig(1, 16, 512, true);
                bool ok = CAESEncrypt::aesEncodeQVFrame(toFrame(plain), enc, b5Config(i, 400, b5len), error) == 0 &&
                          CAESEncrypt::aesDecodeQVFrame(enc, dec, b5Config(0, 0), error, encrypted) == 0 &&
                          bytesOf(dec) == plain;
                ok = ok && CAESEncrypt::aesEncodeQVFrame(toFrame(plain), enc, ext) == 0 &&
                     CAESEncrypt::aesDecodeQVFrame(enc, dec, ext, encrypted) == 0 && bytesOf(dec) == plain;
                // Failures are only counted here and judged once, after the threads have ended.
                if (!ok) ++failures;
            }
        });
    }
    // The threads refer to the local counter, so they must finish before it is read and before the
    // test returns.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
