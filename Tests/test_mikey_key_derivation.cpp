// MIKEY key derivation and payloads.
//  - prf and key_deriv agree with a reference written here in Python from the
//    RFC 3830 text (4.1.2 P/PRF, 4.1.3 label), sharing none of our code, for
//    in-keys of 16, 30, 32, 33, 64 and 192 bytes;
//  - the AES-CM keystream agrees with `openssl enc -aes-128-ctr`;
//  - payload sizes and wire bytes of the edge cases, and every parse refusing
//    input that is shorter than what it declares.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Protocol/Mikey/MikeyKeyAgreement.h"
#include "Protocol/Mikey/MikeyMessage.h"
#include "Protocol/Mikey/MikeyPayloads.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;

namespace {

// Two lower-case digits per byte, high nibble first, the form that Python's hex() and `od -tx1`
// print, so results can be compared as strings: {0x0A, 0xF1} gives "0af1".
std::string toHex(const std::vector<uint8_t>& v) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Reads two digits at a time; a trailing odd digit is ignored because the loop needs i + 1 inside
// the string. std::stoi throws on a pair that holds no hex digit.
std::vector<uint8_t> fromHex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

// The same n and seed give the same bytes, so runs are repeatable. With seed 9 the first byte is 9
// * 31 = 279, cut to 0x17 by the cast, and byte 8 is 279 + 56 + 1 = 336, cut to 0x50.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 3));
    return v;
}

// RFC 3830 4.1.2/4.1.3 as written there: inkey cut into 256-bit pieces
// s_1..s_n (the last holding the rest), PRF = P(s_1) XOR ... XOR P(s_n),
// P(s, label, m) = HMAC(s, A_1 || label) || ... with A_0 = label.
const char* referenceScript = R"PY(
import hmac, hashlib, sys
def P(s, label, m):
    a = label
    out = b''
    for _ in range(m):
        a = hmac.new(s, a, hashlib.sha1).digest()
        out += hmac.new(s, a + label, hashlib.sha1).digest()
    return out
def PRF(inkey, label, outlen):
    n = (len(inkey) * 8 + 255) // 256
    m = (outlen * 8 + 159) // 160
    res = bytes(outlen)
    for i in range(n):
        piece = inkey[i * 32:(i + 1) * 32]
        res = bytes(x ^ y for x, y in zip(res, P(piece, label, m)[:outlen]))
    return res
for line in sys.stdin:
    f = line.split()
    if not f: continue
    if f[0] == 'prf':
        print(PRF(bytes.fromhex(f[1]), bytes.fromhex(f[2]), int(f[3])).hex())
    else:  # kd constant csid csbid rand inkey outlen
        label = bytes.fromhex(f[1]) + bytes([int(f[2])]) + int(f[3]).to_bytes(4, 'big') + bytes.fromhex(f[4])
        print(PRF(bytes.fromhex(f[5]), label, int(f[6])).hex())
)PY";

// Runs the reference over the request lines; one answer line each.
std::vector<std::string> reference(const std::vector<std::string>& requests) {
    const std::string dir = corvalent_test::testWorkDir("mikey_kd");
    const std::string script = dir + "/prf_ref.py";
    const std::string input = dir + "/requests.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before python3 opens it. The inner scope below does the same for the requests.
    std::ofstream(script) << referenceScript;
    {
        std::ofstream in(input);
        for (const auto& r : requests) in << r << "\n";
    }
    int code = -1;
    // A hung interpreter is stopped after 60 seconds, and killed 5 seconds later if it still runs.
    const std::string out = corvalent_test::runExit("timeout -k 5 60 python3 '" + script + "' < '" + input + "'", &code);
    EXPECT_EQ(code, 0);
    std::vector<std::string> lines;
    size_t start = 0;
    // Drops empty lines and keeps a last line without a newline. A lost answer is not noticed
    // here, so callers compare the two counts before they index.
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The using line brings in the (key, length) constructor. The no-argument form used by the policy
// tests is the implicit default constructor, which inheriting neither supplies nor suppresses.
class KeyAgreementProbe : public CKeyAgreementPSK {
public:
    using CKeyAgreementPSK::CKeyAgreementPSK;
};

} // namespace

TEST(MikeyPrf, MatchesReferenceForEveryKeyLength) {
    if (!corvalent_test::haveTool("python3")) GTEST_SKIP() << "python3 missing";
    // Lengths around the 32-byte piece: 16 and 30 make one short piece, 32 one whole piece, 33
    // adds a second piece of a single byte, and 64 and 192 make exactly two and six.
    const size_t keyLengths[] = {16, 30, 32, 33, 64, 192};
    // Lengths around the 20-byte SHA-1 block: 14 and 16 cut the first block, 20 takes it whole, 30
    // needs two and 41 needs three, as (41 * 8 + 159) / 160 = 3.
    const size_t outLengths[] = {14, 16, 20, 30, 41};
    std::vector<std::string> requests;
    std::vector<std::vector<uint8_t>> ours;
    const std::vector<uint8_t> label = pattern(25, 9);
    for (size_t k : keyLengths) {
        const std::vector<uint8_t> key = pattern(k, static_cast<unsigned>(k));
        for (size_t o : outLengths) {
            std::vector<uint8_t> out(o);
            ASSERT_TRUE(prf(key.data(), key.size(), label.data(), label.size(), out.data(), out.size()));
            // Results and requests are appended in step, so index i names the same case in both
            // and in the answers, 30 in total.
            ours.push_back(out);
            requests.push_back("prf " + toHex(key) + " " + toHex(label) + " " + std::to_string(o));
        }
    }
    const auto answers = reference(requests);
    ASSERT_EQ(answers.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(toHex(ours[i]), answers[i]) << requests[i];
}

TEST(MikeyPrf, EveryByteOfALongKeyTakesPart) {
    // 64 and 192 bytes are whole 32-byte pieces: the last piece counts too.
    for (size_t k : {32u, 33u, 64u, 192u}) {
        const std::vector<uint8_t> key = pattern(k, 3);
        const std::vector<uint8_t> label = pattern(25, 4);
        std::vector<uint8_t> base(16), changed(16);
        ASSERT_TRUE(prf(key.data(), key.size(), label.data(), label.size(), base.data(), 16));
        std::vector<uint8_t> key2 = key;
        // One flipped bit in the last byte must change the output. For 33 bytes that byte is the
        // whole second piece, so a piece count rounded down would leave base and changed equal.
        key2.back() ^= 1;
        ASSERT_TRUE(prf(key2.data(), key2.size(), label.data(), label.size(), changed.data(), 16));
        EXPECT_NE(base, changed) << k;
    }
}

TEST(MikeyPrf, KeyDerivationMatchesReference) {
    if (!corvalent_test::haveTool("python3")) GTEST_SKIP() << "python3 missing";
    // type selects the derivation in our code, while constant is the same choice for the
    // reference: the four bytes that open its label. The two columns must be kept paired by hand.
    struct Row {
        int type;
        const char* constant;
        uint8_t csId;
        size_t keyLength;
        size_t outLength;
    };
    // The rows also vary key length, so derivation is checked over short, exact and multi-piece
    // keys. The label is 4 + 1 + 4 + 16 = 25 bytes: constant, cs id, csb id and RAND.
    const Row rows[] = {
        {mikeyDerivTek, "2ad01c64", 1, 192, 16},  {mikeyDerivTek, "2ad01c64", 3, 32, 16},
        {mikeyDerivTekSalt, "39a2c14b", 2, 30, 14}, {mikeyDerivEncr, "150533e1", 0xFF, 16, 16},
        {mikeyDerivSalt, "29b88916", 0xFF, 33, 14}, {mikeyDerivAuth, "2d22ac75", 0xFF, 64, 20},
    };
    const std::vector<uint8_t> rand = pattern(16, 77);
    // Four different bytes, so a csb id put into the label in the wrong byte order would not match
    // the reference's big-endian one.
    const uint32_t csbId = 0xDEADBEEF;
    std::vector<std::string> requests;
    std::vector<std::vector<uint8_t>> ours;
    for (const Row& r : rows) {
        const std::vector<uint8_t> key = pattern(r.keyLength, r.csId);
        KeyAgreementProbe ka(key.data(), key.size());
        // RAND has to be set before deriving; NoRandNoKey below shows genAuth refusing without it.
        ka.setRand(rand.data(), rand.size());
        ka.setCsbId(csbId);
        std::vector<uint8_t> out(r.outLength);
        ASSERT_TRUE(ka.key_deriv(r.csId, csbId, key.data(), key.size(), out.data(), out.size(), r.type));
        ours.push_back(out);
        // std::to_string promotes the uint8_t to int, so 0xFF is sent as "255", which Python's
        // int() can read. Appending the byte itself would add a raw character.
        requests.push_back(std::string("kd ") + r.constant + " " + std::to_string(r.csId) + " " +
                           std::to_string(csbId) + " " + toHex(rand) + " " + toHex(key) + " " +
                           std::to_string(r.outLength));
    }
    // The pre-shared-key derivations use cs id 0xFF and the stored key.
    {
        const std::vector<uint8_t> psk = pattern(16, 0xFF);
        KeyAgreementProbe ka(psk.data(), psk.size());
        ka.setRand(rand.data(), rand.size());
        ka.setCsbId(csbId);
        std::vector<uint8_t> auth(20);
        ASSERT_TRUE(ka.genAuth(auth.data(), auth.size()));
        ours.push_back(auth);
        requests.push_back("kd 2d22ac75 255 " + std::to_string(csbId) + " " + toHex(rand) + " " + toHex(psk) + " 20");
    }
    const auto answers = reference(requests);
    ASSERT_EQ(answers.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(toHex(ours[i]), answers[i]) << requests[i];
}

TEST(MikeyPrf, NoRandNoKey) {
    const std::vector<uint8_t> key = pattern(16, 1);
    KeyAgreementProbe ka(key.data(), key.size());
    // The 0xAA fill makes a write visible: a refused derivation must leave the caller's buffer as
    // it was, besides returning false.
    std::vector<uint8_t> out(16, 0xAA);
    EXPECT_FALSE(ka.genAuth(out.data(), out.size()));
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xAA));
}

TEST(MikeyAes, CounterModeMatchesOpenssl) {
    if (!corvalent_test::haveTool("openssl")) GTEST_SKIP() << "openssl missing";
    const std::vector<uint8_t> key = pattern(16, 5);
    std::vector<uint8_t> iv = pattern(16, 6);
    // The counter starts at zero in the low two bytes and the text needs only four blocks, so no
    // carry leaves those bytes. The comparison therefore does not depend on how wide a counter
    // either side increments.
    iv[14] = iv[15] = 0;
    // 53 bytes are three whole 16-byte blocks and five bytes more, so the cut-off last keystream
    // block is tested too.
    const std::vector<uint8_t> plain = pattern(53, 7);
    std::vector<uint8_t> ours(plain.size());
    CAES aes(key.data(), key.size());
    ASSERT_TRUE(aes.ctr_encrypt(plain.data(), plain.size(), ours.data(), iv.data()));
    const std::string dir = corvalent_test::testWorkDir("mikey_aes");
    std::ofstream(dir + "/plain.bin", std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), plain.size());
    int code = -1;
    // -K and -iv pass raw hex, and counter mode adds no padding, so 53 bytes come back as 106
    // digits. od needs -v, or repeated lines would be folded into an asterisk. The iv is read here
    // after our own call, so that call must have left it unchanged.
    const std::string out = corvalent_test::runExit("timeout -k 5 30 openssl enc -aes-128-ctr -K " + toHex(key) +
                                                        " -iv " + toHex(iv) + " -in '" + dir +
                                                        "/plain.bin' | od -An -v -tx1 | tr -d ' \\n'",
                                                    &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(toHex(ours), out);
    // Decryption is the same operation.
    std::vector<uint8_t> back(plain.size());
    ASSERT_TRUE(aes.ctr_encrypt(ours.data(), ours.size(), back.data(), iv.data()));
    EXPECT_EQ(back, plain);
}

TEST(MikeyKeyAgreement, PoliciesAndMap) {
    KeyAgreementProbe ka;
    // Returned values are the new policy numbers. The two calls with 0 store 13 parameters each,
    // hence 26; the call with 1 still takes number 2 but stores none.
    EXPECT_EQ(ka.SetDefaultPolicy(0), 0);
    EXPECT_EQ(ka.SetDefaultPolicy(0), 1);
    EXPECT_EQ(ka.policies().size(), 26u);
    EXPECT_EQ(ka.SetDefaultPolicy(1), 2);
    EXPECT_EQ(ka.policies().size(), 26u);
    // Policy 7 was never created, so 10 is a built-in default for parameter 11. Where there is no
    // default, as for parameter 13 or protocol 1, the answer is 255.
    EXPECT_EQ(ka.GetPolicyParamTypeValue(7, 0, 11), 10);
    EXPECT_EQ(ka.GetPolicyParamTypeValue(7, 0, 13), 255);
    EXPECT_EQ(ka.GetPolicyParamTypeValue(7, 1, 0), 255);

    // Two different misses: 255 while no stream map exists, and 0 once there is a map that lacks
    // the SSRC, as for 99 below. Real ids start at 1.
    EXPECT_EQ(ka.GetSrtpCsId(1), 255);  // no map yet
    ka.addSrtpStream(10, 0, 0, 0);
    ka.addSrtpStream(20, 5, 0, 0);
    // A repeated SSRC still gets its own crypto session, so the count becomes 3, but lookups stop
    // at the first match: id 2 and roll count 5, not 6.
    ka.addSrtpStream(20, 6, 1, 0);
    EXPECT_EQ(ka.numberOfCs(), 3);
    EXPECT_EQ(ka.GetSrtpCsId(20), 2);
    EXPECT_EQ(ka.GetSrtpRollCount(20), 5u);
    EXPECT_EQ(ka.GetSrtpCsId(99), 0);
    ka.SetSrtpStreamSsrc(77, 0);
    // Ids 0 and 4 lie outside 1..3 and are ignored, so 77 stays unknown until it is written to
    // session 3.
    ka.SetSrtpStreamSsrc(77, 4);
    EXPECT_EQ(ka.GetSrtpCsId(77), 0);
    ka.SetSrtpStreamSsrc(77, 3);
    EXPECT_EQ(ka.GetSrtpCsId(77), 3);
}

TEST(MikeyPayloads, WireSizesAndBytes) {
    CMikeyCsIdMapSRTP map;
    map.addStream(0x11223344, 7, 0, 0);
    map.addStream(0x55667788, 9, 1, 0);
    CMikeyPayloadHDR hdr(0, 1, 0, 0xA1B2C3D4, 2, 0, &map);
    // 10 fixed bytes plus 9 for each stream (policy, SSRC, ROC): 10 + 2 * 9 = 28. Without a map
    // only the 10 remain, as checked below.
    ASSERT_EQ(hdr.length(), 28);
    std::vector<uint8_t> b(28);
    hdr.WriteData(b.data(), 28);
    EXPECT_EQ(b[0], 1);
    // The top bit is the V flag, given as the second argument; the other seven bits hold the PRF
    // number, here 0.
    EXPECT_EQ(b[3], 0x80);
    EXPECT_EQ(b[8], 2);
    CMikeyPayloadHDR back(b.data(), 28);
    EXPECT_TRUE(back.valid());
    EXPECT_EQ(back.csbId(), 0xA1B2C3D4u);
    EXPECT_EQ(back.csIdMap().entries()[1].roc, 9u);
    EXPECT_EQ(CMikeyPayloadHDR(0, 0, 0, 1, 0, 0, nullptr).length(), 10);

    // Type 2 is a 4-byte counter, so the 64-bit value is cut to its low half 0x55667788 and
    // follows the next-payload and type bytes.
    CMikeyPayloadT counter(2, 0x1122334455667788ULL);
    ASSERT_EQ(counter.length(), 6);
    std::vector<uint8_t> t(6);
    counter.WriteData(t.data(), 6);
    EXPECT_EQ(toHex(t), "000255667788");

    KeyAgreementProbe ka;
    ka.SetDefaultPolicy(0);
    CMikeyPayloads chain;
    chain.addPolicyPayloads(&ka);
    auto* sp = static_cast<CMikeyPayloadSP*>(chain.extractPayload(mikeyPayloadSp));
    ASSERT_NE(sp, nullptr);
    // 13 parameters of 3 bytes (type, length, one value byte) give 39, and the 5-byte payload
    // header makes 44.
    EXPECT_EQ(sp->paramLength(), 39);
    EXPECT_EQ(sp->length(), 44);
    const uint8_t four = 4;
    // Parameter 11 is already in the default policy, so adding it again replaces the value; a
    // second entry would give 42 and 14.
    sp->addMikeyPolicyParam(11, 1, &four);
    EXPECT_EQ(sp->paramLength(), 39);
    EXPECT_EQ(sp->noOfPolicyParam(), 13);

    std::vector<uint8_t> data(44, 0x5A);
    // 4 header bytes, 44 of data and the MAC algorithm byte give 49; algorithm 1 adds a 20-byte
    // MAC, which is counted even though no MAC pointer is given.
    EXPECT_EQ(CMikeyPayloadKEMAC(1, 44, data.data(), 1, nullptr).length(), 69);
    EXPECT_EQ(CMikeyPayloadKEMAC(1, 44, data.data(), 0, nullptr).length(), 49);

    const std::vector<uint8_t> tek = pattern(30, 2);
    CMikeyPayloadKeyData kd(mikeyKeyTek, mikeyKvSpi, tek.data(), 30);
    // 4 header bytes, the 30-byte key, one SPI length byte and a 4-byte SPI. In byte 1 the key
    // type 2 sits in the high nibble and the validity type 1 in the low one.
    ASSERT_EQ(kd.length(), 39);
    std::vector<uint8_t> kdb(39);
    kd.WriteData(kdb.data(), 39);
    EXPECT_EQ(kdb[1], 0x21);
    EXPECT_EQ(CMikeyPayloadV(0, nullptr).length(), 2);
}

TEST(MikeyPayloads, KeyDataWithSaltRoundTrips) {
    // TEK+SALT carries its salt after the key (RFC 3830 section 6.13).
    const uint8_t bytes[] = {0x00, 0x31, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x03, 0x01, 0x02, 0x03, 0x02, 0xC0, 0xC1};
    // 0x31 means type 3 with SPI validity. Then come length 2 and the key, length 3 and the salt,
    // and length 2 and the SPI: 2 + 4 + 5 + 3 = 14 bytes.
    CMikeyPayloadKeyData kd(bytes, sizeof(bytes));
    ASSERT_TRUE(kd.valid());
    EXPECT_EQ(kd.keyType(), unsigned(mikeyKeyTekSalt));
    EXPECT_EQ(kd.keyData().size(), 2u);
    EXPECT_EQ(kd.saltData().size(), 3u);
    EXPECT_EQ(kd.kvData().size(), 2u);
    EXPECT_EQ(kd.length(), int(sizeof(bytes)));
    std::vector<uint8_t> out(sizeof(bytes));
    kd.WriteData(out.data(), kd.length());
    EXPECT_EQ(out, std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
}

// Every payload kind, from a well-formed example, cut short by every amount:
// the parse refuses and reads nothing past the bytes it was given.
TEST(MikeyPayloads, ShortInputRefused) {
    struct Case {
        int type;
        std::string hex;
    };
    // Kinds with optional or variable parts appear twice: T with an 8-byte and a 4-byte value,
    // KEMAC without and with a MAC.
    const Case cases[] = {
        {mikeyPayloadHdr, "0100050011223344010000aabbccdd00000001"},
        {mikeyPayloadT, "0b00e1c2d3a412345678"},
        {mikeyPayloadT, "0b0212345678"},
        {mikeyPayloadRand, "0a04deadbeef"},
        {mikeyPayloadSp, "0b0000000601011002010a"},
        {mikeyPayloadKemac, "000000040011223300"},
        {mikeyPayloadKemac, "0000000400112233010102030405060708090a0b0c0d0e0f1011121314"},
        {mikeyPayloadKeyData, "00210002aabb0401020304"},
        {mikeyPayloadV, "000101020304050607080910111213141516171819ff"},
        {mikeyPayloadId, "01010003616263"},
        {mikeyPayloadErr, "000c0000"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> whole = fromHex(c.hex);
        auto full = parsePayload(c.type, whole.data(), static_cast<int>(whole.size()));
        ASSERT_TRUE(full && full->valid()) << c.hex;
        // An example must end exactly where its declared lengths end. With spare bytes at the end,
        // a cut that removed only those would still parse and the loop below would fail.
        EXPECT_EQ(full->parsedSize(), static_cast<int>(whole.size())) << c.hex;
        EXPECT_EQ(full->length(), static_cast<int>(whole.size())) << c.hex;
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            // A heap copy of exactly cut bytes: ASan sees any read beyond.
            std::unique_ptr<uint8_t[]> part(new uint8_t[cut ? cut : 1]);
            std::memcpy(part.get(), whole.data(), cut);
            // parsePayload returns an object even for refused input, so refusal is read from
            // valid(), not from a null result. Cut 0 also covers a null pointer with size 0.
            auto p = parsePayload(c.type, cut ? part.get() : nullptr, static_cast<int>(cut));
            ASSERT_TRUE(p) << c.hex;
            EXPECT_FALSE(p->valid()) << c.hex << " cut " << cut;
        }
    }
}

TEST(MikeyPayloads, ChainStopsAtBadLength) {
    // HDR -> RAND whose length byte runs past the end.
    const std::vector<uint8_t> bytes = fromHex("01000b00000000010000" "0020aabb");
    // The header's third byte, 0x0b, announces a RAND. That RAND declares 0x20 = 32 bytes, but
    // only aa bb follow.
    CMikeyPayloads chain;
    EXPECT_FALSE(chain.parseChain(mikeyPayloadHdr, bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_FALSE(chain.complete());
    // The refused payload stays in the list as its last element, so a caller must check valid()
    // and not just the count.
    ASSERT_EQ(chain.payloads().size(), 2u);
    EXPECT_FALSE(chain.payloads()[1]->valid());
    // A header claiming more crypto sessions than there are bytes.
    const std::vector<uint8_t> hdr = fromHex("0100000000000001030000");
    // Three sessions need 10 + 3 * 9 = 37 bytes, and only 11 are given.
    CMikeyPayloadHDR h(hdr.data(), static_cast<int>(hdr.size()));
    EXPECT_FALSE(h.valid());
}
