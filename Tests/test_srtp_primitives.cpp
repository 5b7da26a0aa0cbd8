// The ciphers under the SRTP stream against published vectors: AES-128 (FIPS
// 197 appendix C.1), the SRTP counter mode and key derivation (RFC 3711
// appendices B.2 and B.3), HMAC-SHA1 (RFC 2202) and SHA-1 (FIPS 180), plus
// the limits these classes add.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Protocol/Srtp/SrtpCipher.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<unsigned char>;

namespace {

// Reads two digits per byte, so "69c4" gives 0x69, 0xC4. An odd last digit is dropped without
// notice, and a pair that does not start with a hex digit makes stoi throw.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Takes the string's own length, so no terminating zero gets into the hashed message.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

} // namespace

TEST(SrtpPrimitives, AesBlockMatchesFips197AppendixC1) {
    AesRoundKeys keys;
    ASSERT_TRUE(aesExpandKey(hex("000102030405060708090a0b0c0d0e0f").data(), keys));
    Bytes block = hex("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(aesEncryptBlock(block.data(), keys));
    EXPECT_EQ(block, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    // Round keys that were not expanded must be recognised and refused, not used as if they were a
    // key.
    AesRoundKeys none;
    EXPECT_FALSE(aesEncryptBlock(block.data(), none));
}

// RFC 3711 B.2: session key and salt, IV 0 (ROC, SEQ and SSRC all zero).
class SrtpAesCm : public ::testing::Test {
protected:
    // The 30 bytes are a 16-byte AES key followed by a 14-byte salt. With a zero IV the first
    // counter block is the salt followed by 0000, the last two bytes being the block counter.
    void SetUp() override {
        Bytes keySalt = hex("2B7E151628AED2A6ABF7158809CF4F3C" "F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
        ASSERT_EQ(icm.Init(keySalt.data(), static_cast<int>(keySalt.size())), 0);
        const unsigned char zero[16] = {};
        icm.setIv(zero);
    }
    // Counter mode XORs the key stream into the buffer, so encrypting zeros exposes the stream
    // itself. Successive calls continue where the last one stopped until setIv starts afresh.
    Bytes keyStream(unsigned int len) {
        Bytes out(len, 0);
        EXPECT_EQ(icm.encrypt(out.data(), len), 0);
        return out;
    }
    CAesIcm icm;
};

TEST_F(SrtpAesCm, KeyStreamMatchesRfc3711AppendixB2) {
    EXPECT_EQ(keyStream(48), hex("E03EAD0935C95E80E166B16DD92B4EB4"
                                 "D23513162B02D0F72A43A2FE4A5F97AB"
                                 "41E95B3BB0A2E8DD477901E4FCA894C0"));
    // The appendix's last rows, reached by starting the block counter at 0xFEFF.
    unsigned char iv[16] = {};
    // The three blocks use counters FEFF, FF00 and FF01, so the carry from byte 15 into byte 14 is
    // tested too.
    iv[14] = 0xFE;
    iv[15] = 0xFF;
    icm.setIv(iv);
    EXPECT_EQ(keyStream(48), hex("EC8CDF7398607CB0F2D21675EA9EA1E4"
                                 "362B7C3C6773516318A077D7FC5073AE"
                                 "6A2CC3787889374FBEB4C81B17BA6C44"));
}

TEST_F(SrtpAesCm, SplitCallsContinueTheKeyStream) {
    Bytes whole = keyStream(32);
    const unsigned char zero[16] = {};
    // The splits fall inside the first block (1, 10), on its edge (16) and inside the second (17,
    // 31), so unused key stream bytes must be kept for the next call.
    for (unsigned int first : {1u, 10u, 16u, 17u, 31u}) {
        icm.setIv(zero);
        // The declarators are evaluated left to right, so a receives the first part of the stream
        // and b the rest.
        Bytes a = keyStream(first), b = keyStream(32 - first);
        a.insert(a.end(), b.begin(), b.end());
        EXPECT_EQ(a, whole) << first;
    }
}

TEST_F(SrtpAesCm, RefusesWhatOneIvCannotCover) {
    Bytes buf(65536, 0x5A);
    EXPECT_EQ(icm.encrypt(buf.data(), 65536), -1);
    EXPECT_EQ(buf, Bytes(65536, 0x5A)) << "a refused request leaves the buffer";
    EXPECT_EQ(icm.encrypt(nullptr, 16), -1);
    EXPECT_EQ(icm.encrypt(buf.data(), 0), -1);
    // 65535 bytes need 4096 blocks, the last one partly used. This passes only if the refused
    // calls above used up none of the allowance.
    EXPECT_EQ(icm.encrypt(buf.data(), 65535), 0);
    // 4096 blocks are used now; a request that with them passes 65535 is refused.
    EXPECT_EQ(icm.encrypt(buf.data(), 65535 - 4096 + 1), -1);
    // The check adds blocks already used to bytes requested: 4096 + 61439 = 65535 just fits, while
    // 61440 makes 65536.
    EXPECT_EQ(icm.encrypt(buf.data(), 65535 - 4096), 0);
    CAesIcm unkeyed;
    EXPECT_EQ(unkeyed.encrypt(buf.data(), 16), -1);
}

TEST(SrtpPrimitives, KeyDerivationMatchesRfc3711AppendixB3) {
    // Master key and salt, the derivation cipher's block counter zero; the
    // label goes in IV byte 7.
    Bytes master = hex("E1F97A0D3E018BE0D64FA32C06DE4139" "0EC675AD498AFEEBB6960B3AABE6" "0000");
    // 16 key bytes, 14 salt bytes and 2 zero bytes make the 32 passed to Init, which therefore
    // accepts this length as well as the 30 used above.
    CAesIcm kdf;
    ASSERT_EQ(kdf.Init(master.data(), 32), 0);
    const struct {
        unsigned char label;
        const char* expect;
    } rows[] = {{0, "C61E7A93744F39EE10734AFE3FF7A087"},
                {2, "30CBBC08863D8C85D49DB34A9AE1"},
                {1, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"}};
    for (const auto& row : rows) {
        unsigned char iv[16] = {};
        // The label precedes a 48-bit index, and the two are right-aligned in the 14 salt bytes:
        // 14 - 6 - 1 = 7. The index is 0, so bytes 8 to 13 stay zero.
        iv[7] = row.label;
        kdf.setIv(iv);
        Bytes want = hex(row.expect);
        Bytes out(want.size(), 0);
        ASSERT_EQ(kdf.encrypt(out.data(), static_cast<unsigned int>(out.size())), 0);
        EXPECT_EQ(out, want) << "label " << int(row.label);
    }
}

TEST(SrtpPrimitives, HmacSha1MatchesRfc2202) {
    const struct {
        Bytes key;
        Bytes data;
        const char* mac;
    } rows[] = {
        {Bytes(20, 0x0b), bytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0c), bytesOf("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    };
    CHmac hmac;
    for (const auto& row : rows) {
        // The same object is keyed again for each row, so nothing of the old key may remain:
        // "Jefe" has 4 bytes and follows a key of 20.
        ASSERT_EQ(hmac.Init(row.key.data(), static_cast<int>(row.key.size())), 0);
        // Twice under one Init: Compute leaves the kept inner state for the next message.
        for (int round = 0; round < 2; ++round) {
            hmac.Update(row.data.data(), row.data.size() / 2);
            hmac.Update(row.data.data() + row.data.size() / 2, row.data.size() - row.data.size() / 2);
            Bytes mac(20);
            ASSERT_EQ(hmac.Compute(mac.data(), 20), 0);
            EXPECT_EQ(mac, hex(row.mac)) << row.mac << " round " << round;
        }
        // A third message under the same Init, now with a short tag: the result must be the first
        // 10 bytes of the full MAC.
        hmac.Update(row.data.data(), row.data.size());
        Bytes cut(10);
        ASSERT_EQ(hmac.Compute(cut.data(), 10), 0);
        const Bytes full = hex(row.mac);
        EXPECT_EQ(cut, Bytes(full.begin(), full.begin() + 10));
    }
}

TEST(SrtpPrimitives, HmacRefusals) {
    CHmac hmac;
    // 21 bytes give the oversized request below real room, so its refusal comes from the 20-byte
    // digest limit.
    Bytes out(21);
    EXPECT_EQ(hmac.Compute(out.data(), 10), -1) << "unkeyed";
    Bytes key(65, 0xaa);
    EXPECT_EQ(hmac.Init(key.data(), 65), -1) << "keys past one block are refused, not hashed";
    // Null is refused even with length 0, while a valid pointer with length 0 is accepted further
    // down.
    EXPECT_EQ(hmac.Init(nullptr, 0), -1);
    EXPECT_EQ(hmac.Init(key.data(), 64), 0);
    EXPECT_EQ(hmac.Init(key.data(), 0), 0) << "an empty key is a key";
    // These two refusals must leave the keyed state alone, as the MAC of the empty message is
    // computed right after them.
    EXPECT_EQ(hmac.Compute(out.data(), 21), -1);
    EXPECT_EQ(hmac.Compute(nullptr, 10), -1);
    // An empty key and an empty message: the RFC 2104 value.
    EXPECT_EQ(hmac.Compute(out.data(), 20), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), hex("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"));
}

TEST(SrtpPrimitives, Sha1MatchesFips180) {
    const struct {
        std::string message;
        const char* digest;
    } rows[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    CSha1 sha;
    for (const auto& row : rows) {
        sha.Init();
        Bytes m = bytesOf(row.message);
        // Fed in uneven pieces, so block boundaries fall inside calls.
        size_t at = 0, step = 1;
        // Piece sizes run 1, 4, 13, 40, 121 and so on, capped at what is left: the 56-byte message
        // goes in as 1, 4, 13 and 38. No piece is empty, which Update would refuse.
        while (at < m.size()) {
            const size_t n = std::min(step, m.size() - at);
            ASSERT_EQ(sha.Update(m.data() + at, n), 0);
            at += n;
            step = step * 3 + 1;
        }
        Bytes digest(20);
        sha.Final(digest.data());
        EXPECT_EQ(digest, hex(row.digest)) << row.message.size();
    }
    EXPECT_EQ(sha.Update(nullptr, 3), -1);
    const unsigned char one = 0;
    // An empty update is an error even with a valid pointer, so callers have to skip empty pieces.
    EXPECT_EQ(sha.Update(&one, 0), -1);
}
