// Our MIKEY messages as a standard dissector reads them: the I_MESSAGE and
// R_MESSAGE of a protected and of an unprotected exchange, each wrapped in a
// UDP datagram by text2pcap, dissected by tshark's MIKEY dissector with no
// malformed field or expert error, and its fields equal to what we sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalent/Security/Mikey.h"
#include "Ostrel/Base64.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using corvalent_test::run;

namespace {

using Bytes = std::vector<uint8_t>;

// The first call only gives a size estimate for the buffer, and the extra byte keeps it non-empty
// even at zero. The second returns the number of bytes really written, to which the vector is then
// trimmed.
Bytes decode(const std::string& text) {
    Bytes out(size_t(Norvi::Utils::base64DecodeLenEx2(text.data(), static_cast<int>(text.size()))) + 1);
    out.resize(size_t(Norvi::Utils::base64DecodeEx2(out.data(), static_cast<int>(out.size()), text.data(),
                                                    static_cast<int>(text.size()))));
    return out;
}

// b holds two digits and the terminating zero that snprintf writes. The digits are lower-case
// because tshark prints key bytes that way and the text is matched exactly.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// tshark -V of one datagram; fails on a malformed packet or expert error.
std::string dissect(const std::string& dir, const std::string& name, const Bytes& message) {
    const std::string dump = dir + "/" + name + ".txt", pcap = dir + "/" + name + ".pcap";
    EXPECT_TRUE(corvalent_test::writeText2pcapDump(dump, {message}));
    int rc = 0;
    // text2pcap wraps the bare message in dummy headers with UDP port 2269 on both sides. The -d
    // rule below binds the MIKEY dissector to that same port, so the two numbers must change
    // together.
    const std::string log = run("timeout -k 5 60 text2pcap -q -u 2269,2269 '" + dump + "' '" + pcap + "' 2>&1", &rc);
    EXPECT_EQ(0, rc) << log;
    const std::string base = "timeout -k 5 60 tshark -n -r '" + pcap + "' -d udp.port==2269,mikey";
    const std::string full = run(base + " -V 2>/dev/null", &rc);
    EXPECT_EQ(0, rc);
    // Proves that the dissector really ran. Without it, the checks for absent text below would
    // pass on empty output.
    EXPECT_NE(std::string::npos, full.find("Multimedia Internet KEYing")) << full;
    EXPECT_EQ(std::string::npos, full.find("Malformed")) << full;
    std::istringstream lines(full);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("Expert Info") != std::string::npos) ADD_FAILURE() << name << ": " << line;
    // A second pass over the same capture prints the expert summary, where Error and Warning are
    // severity headings. The loop above is stricter and reports an expert line of any severity.
    const std::string expert = run(base + " -q -z expert 2>/dev/null", &rc);
    EXPECT_EQ(std::string::npos, expert.find("Error")) << expert;
    EXPECT_EQ(std::string::npos, expert.find("Warning")) << expert;
    return full;
}

// Matches text anywhere in the dump, even inside a longer line, and prints the whole dump on
// failure so the differing field can be found.
void expectLine(const std::string& dump, const std::string& text) {
    EXPECT_NE(std::string::npos, dump.find(text)) << "missing \"" << text << "\" in\n" << dump;
}

size_t countOf(const std::string& dump, const std::string& text) {
    size_t n = 0;
    for (size_t pos = dump.find(text); pos != std::string::npos; pos = dump.find(text, pos + 1)) ++n;
    return n;
}

// offer and answer are the binary messages after base64 decoding. tgk and kv are read from the
// initiator and stay empty if it refuses to give them, so tests check their sizes before use.
struct Messages {
    Bytes offer, answer;
    Bytes tgk, kv;
};

// Runs a whole exchange in its required order: both ends configured, senders added, offer created
// and authenticated, then answer created and authenticated. Failures are recorded with EXPECT, so
// the messages are still returned.
Messages exchange(bool unprotected) {
    CMikey ini, res;
    if (unprotected) {
        ini.setUnprotectedMode(true);
        res.setUnprotectedMode(true);
    } else {
        ini.setMikeyConfig(0, "wire test key", 13);
        res.setMikeyConfig(0, "wire test key", 13);
    }
    ini.addSender(0x11223344, 5);
    ini.addSender(0x55667788, 0);
    // A roll count above 16 bits shows that the field is carried at full width.
    ini.addSender(0x0A0B0C0D, 0x10000);
    res.addSender(0x99AA, 0);
    std::vector<char> text(8192);
    Messages m;
    int len = static_cast<int>(text.size());
    EXPECT_EQ(0, ini.initiatorCreateMessage(text.data(), len));
    const std::string offer(text.data(), size_t(len));
    EXPECT_TRUE(res.responderAuthenticate(offer.data(), len));
    // len is the buffer's capacity on the way in and the text length on the way out. It now holds
    // the offer's length, so it must be reset or the answer would be offered too little room; n
    // below is reset for the same reason.
    len = static_cast<int>(text.size());
    EXPECT_EQ(0, res.responderCreateMessage(text.data(), len));
    const std::string answer(text.data(), size_t(len));
    EXPECT_TRUE(ini.initiatorAuthenticate(answer.data(), len));
    m.offer = decode(offer);
    m.answer = decode(answer);
    uint8_t buf[256];
    int n = sizeof(buf);
    if (ini.getSrtpInputKey(buf, n) == 0) m.tgk.assign(buf, buf + n);
    n = sizeof(buf);
    if (ini.getKvDataInfo(buf, n) == 0) m.kv.assign(buf, buf + n);
    return m;
}

} // namespace

TEST(MikeyWire, ProtectedExchangeDissectsCleanly) {
    if (!corvalent_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing";
    const std::string dir = corvalent_test::testWorkDir("mikey_wire");
    const Messages m = exchange(false);
    // Guards the indexing of bytes 4 to 7 just below. The test does not choose the CSB ID, so it
    // is taken from the offer, and the answer must then show the same one.
    ASSERT_GT(m.offer.size(), 10u);
    char csb[32];
    std::snprintf(csb, sizeof(csb), "CSB ID: 0x%02x%02x%02x%02x", m.offer[4], m.offer[5], m.offer[6], m.offer[7]);

    const std::string i = dissect(dir, "protected_offer", m.offer);
    expectLine(i, "Data Type: Pre-shared (0)");
    expectLine(i, "1... .... = V: Set");
    expectLine(i, "PRF func: MIKEY-1 (0)");
    expectLine(i, csb);
    expectLine(i, "#CS: 3");
    expectLine(i, "CS ID map type: SRTP-ID (0)");
    expectLine(i, "SRTP ID: Policy: 0, SSRC: 0x11223344, ROC: 0x5");
    // tshark drops leading zeros, so SSRC 0x0A0B0C0D is expected as 0xa0b0c0d.
    expectLine(i, "SRTP ID: Policy: 2, SSRC: 0xa0b0c0d, ROC: 0x10000");
    expectLine(i, "TS type: NTP-UTC (0)");
    // One policy per sender, each with 13 parameters of 3 bytes: 13 * 3 = 39.
    EXPECT_EQ(countOf(i, "Policy param length: 39"), 3u);
    expectLine(i, "Authentication tag length: 10");
    expectLine(i, "RAND len: 16");
    expectLine(i, "Encr alg: AES-CM-128 (1)");
    expectLine(i, "Key data len: 196");  // key data sub-payload of a 192-byte TGK
    expectLine(i, "Mac alg: HMAC-SHA-1-160 (1)");

    const std::string r = dissect(dir, "protected_answer", m.answer);
    expectLine(r, "Data Type: PSK ver msg (1)");
    expectLine(r, "0... .... = V: Not set");
    expectLine(r, csb);
    expectLine(r, "#CS: 3");
    // The responder's SSRC appears in an existing session, the one with policy 1, and the count
    // stays at the offer's three instead of growing to four.
    expectLine(r, "SRTP ID: Policy: 1, SSRC: 0x99aa, ROC: 0x0");
    expectLine(r, "Auth alg: HMAC-SHA-1-160 (1)");
}

TEST(MikeyWire, UnprotectedExchangeDissectsCleanly) {
    if (!corvalent_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing";
    const std::string dir = corvalent_test::testWorkDir("mikey_wire");
    const Messages m = exchange(true);
    // 30 bytes are a 16-byte key and a 14-byte salt. These sizes also ensure that the hex strings
    // compared below are not empty, since an empty one would match too easily.
    ASSERT_EQ(m.tgk.size(), 30u);
    ASSERT_EQ(m.kv.size(), 4u);
    const std::string i = dissect(dir, "null_offer", m.offer);
    expectLine(i, "Encr alg: NULL (0)");
    expectLine(i, "Mac alg: NULL (0)");
    // 4 header bytes, 30 of key, one SPI length byte and 4 of SPI make 39.
    expectLine(i, "Key data len: 39");
    expectLine(i, "Type: TEK (2)");
    expectLine(i, "KV: SPI/MKI (1)");
    expectLine(i, "Key len: 30");
    // With NULL encryption the key travels readable, so the dissected bytes can be compared with
    // those the initiator reports.
    expectLine(i, "Key: " + hex(m.tgk.data(), m.tgk.size()));
    expectLine(i, "Valid SPI: " + hex(m.kv.data(), m.kv.size()));
    const std::string r = dissect(dir, "null_answer", m.answer);
    expectLine(r, "Data Type: PSK ver msg (1)");
    expectLine(r, "Auth alg: NULL (0)");
}
