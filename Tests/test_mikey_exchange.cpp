// Whole MIKEY pre-shared-key exchanges between two CMikey objects in process:
// equal traffic keys and salts on both ends; every byte of either message
// flipped is refused without touching the exchange; replays and stale or
// future time stamps are refused; the calling order and failure rules; the
// keys read out key a pair of SRTP streams that talk to each other.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Security/Mikey.h"
#include "Corvalent/Security/SrtpStream.h"
#include "Ostrel/Base64.h"
#include "Ostrel/SysRandom.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using Norvi::Utils::base64DecodeEx2;
using Norvi::Utils::base64DecodeLenEx2;
using Norvi::Utils::base64Encode;

namespace {

// The key is the 28 characters without the terminating NUL, since callers pass strlen(psk) or a
// shorter prefix. SecretsNeverLogged searches the log for a word of it, so change both together.
const char psk[] = "correct horse battery staple";

// What one end derives for one SSRC. Equality needs both vectors to match, so a right key with a
// wrong salt counts as a difference.
struct Keys {
    std::vector<uint8_t> tek, salt;
    bool operator==(const Keys& o) const { return tek == o.tek && salt == o.salt; }
};

// Checks with EXPECT because ASSERT needs a function that returns void. It works on locals alone,
// which lets ConcurrentCallsOnOneObject run it from several threads at once.
Keys keysOf(CMikey& m, uint32_t ssrc) {
    Keys k;
    uint8_t buf[64];
    // In and out: capacity of buf going in, bytes written coming out.
    int len = sizeof(buf);
    EXPECT_EQ(m.generateTEK(ssrc, buf, len), 0);
    EXPECT_EQ(len, 16);
    k.tek.assign(buf, buf + 16);
    // generateTEK left 16 here, so the full capacity has to be put back before the next read-out.
    len = sizeof(buf);
    EXPECT_EQ(m.generateSalt(ssrc, buf, len), 0);
    EXPECT_EQ(len, 14);
    k.salt.assign(buf, buf + 14);
    return k;
}

// An empty string stands for failure, which lets callers test the offer with empty() and needs no
// separate status. On success len has become the length of the text, without a terminator.
std::string createOffer(CMikey& m) {
    std::vector<char> text(8192);
    int len = static_cast<int>(text.size());
    if (m.initiatorCreateMessage(text.data(), len) != 0) return "";
    return std::string(text.data(), size_t(len));
}

// Same convention as createOffer. A success uses up the answer: a second call for the same
// exchange returns an empty string, which OrderAndFailures checks.
std::string createAnswer(CMikey& m) {
    std::vector<char> text(8192);
    int len = static_cast<int>(text.size());
    if (m.responderCreateMessage(text.data(), len) != 0) return "";
    return std::string(text.data(), size_t(len));
}

bool answerOffer(CMikey& m, const std::string& text) {
    return m.responderAuthenticate(text.data(), static_cast<int>(text.size()));
}

bool takeAnswer(CMikey& m, const std::string& text) {
    return m.initiatorAuthenticate(text.data(), static_cast<int>(text.size()));
}

// Turns message text into raw bytes so that tests can edit single fields. The buffer is one byte
// larger than the announced length, so it is never empty, and is then cut to the count the decoder
// returns.
std::vector<uint8_t> decode(const std::string& text) {
    std::vector<uint8_t> out(size_t(base64DecodeLenEx2(text.data(), static_cast<int>(text.size()))) + 1);
    out.resize(size_t(base64DecodeEx2(out.data(), static_cast<int>(out.size()), text.data(), static_cast<int>(text.size()))));
    return out;
}

std::string encode(const std::vector<uint8_t>& bytes) {
    return base64Encode(bytes.data(), static_cast<int>(bytes.size()));
}

// Gives an object its protection form and its senders; an empty list leaves it without any, as the
// sender limit test wants. A failing ASSERT in here leaves this helper, not the test that called
// it.
void configure(CMikey& m, const std::vector<uint32_t>& ssrcs, bool unprotected = false) {
    if (unprotected)
        ASSERT_EQ(m.setUnprotectedMode(true), 0);
    else
        ASSERT_EQ(m.setMikeyConfig(0, psk, static_cast<int>(strlen(psk))), 0);
    // Senders get consecutive roll-over counters in list order: {0x10, 0x20} gives 100 and 101.
    // Distinct values let a mixed-up crypto session show in getSender.
    uint32_t roc = 100;
    for (uint32_t s : ssrcs) ASSERT_EQ(m.addSender(s, roc++), 0);
}

// An exchange run to its end; the objects stay for further checks.
struct Exchange {
    CMikey initiator, responder;
    std::string offer, answer;
    // Configures both ends, then passes the offer and the answer across, stopping at the first
    // step that fails. An input key must be set before this call, as InputKeyIsTheTgk does. Both
    // texts stay in the members, so tests can replay or alter them later.
    bool run(const std::vector<uint32_t>& mine, const std::vector<uint32_t>& theirs, bool unprotected = false) {
        configure(initiator, mine, unprotected);
        configure(responder, theirs, unprotected);
        offer = createOffer(initiator);
        if (offer.empty() || !answerOffer(responder, offer)) return false;
        answer = createAnswer(responder);
        return !answer.empty() && takeAnswer(initiator, answer);
    }
};

} // namespace

TEST(MikeyExchange, EqualKeysForOneAndThreeSenders) {
    struct Case {
        std::vector<uint32_t> initiator, responder;
    };
    // One, three and three senders at the initiator against one, one and three at the responder,
    // so that the maps differ in length and in which end contributes more.
    const Case cases[] = {
        {{0x1111}, {0x9999}},
        {{0x1111, 0x2222, 0x3333}, {0x9999}},
        {{0x1111, 0x2222, 0x3333}, {0x9999, 0x8888, 0x7777}},
    };
    for (const Case& c : cases) {
        Exchange x;
        ASSERT_TRUE(x.run(c.initiator, c.responder));
        EXPECT_EQ(x.initiator.getMikeyState(), mikeyStateAuthenticated);
        EXPECT_EQ(x.responder.getMikeyState(), mikeyStateAuthenticated);
        std::vector<uint32_t> all = c.initiator;
        all.insert(all.end(), c.responder.begin(), c.responder.end());
        all.push_back(0xABCDEF);  // in no map: crypto session 0 on both ends
        // Filled in the order of all: seen[0] belongs to 0x1111 and seen.back() to the unmapped
        // 0xABCDEF, the pair compared after the loop.
        std::vector<Keys> seen;
        for (uint32_t ssrc : all) {
            const Keys a = keysOf(x.initiator, ssrc);
            const Keys b = keysOf(x.responder, ssrc);
            EXPECT_TRUE(a == b) << std::hex << ssrc;
            // The two start different, so a getSender that returned 0 without writing its output
            // would fail the comparison below.
            uint32_t rocA = 1, rocB = 2;
            EXPECT_EQ(x.initiator.getSender(ssrc, rocA), 0);
            EXPECT_EQ(x.responder.getSender(ssrc, rocB), 0);
            EXPECT_EQ(rocA, rocB);
            seen.push_back(a);
        }
        // Different crypto sessions get different keys.
        EXPECT_FALSE(seen[0] == seen.back());
        // Both ends hold the same TGK.
        uint8_t tgkA[256], tgkB[256];
        int la = sizeof(tgkA), lb = sizeof(tgkB);
        ASSERT_EQ(x.initiator.getSrtpInputKey(tgkA, la), 0);
        ASSERT_EQ(x.responder.getSrtpInputKey(tgkB, lb), 0);
        // 192 bytes is the length of the TGK when setSrtpInputKey was not called; the 256-byte
        // buffers leave room to notice a longer one.
        EXPECT_EQ(la, 192);
        EXPECT_EQ(std::vector<uint8_t>(tgkA, tgkA + la), std::vector<uint8_t>(tgkB, tgkB + lb));
    }
}

TEST(MikeyExchange, InputKeyIsTheTgk) {
    Exchange x;
    std::vector<uint8_t> tgk(32);
    // Bytes 1, 6, 11 up to 156, all different, so a shifted or shortened copy cannot compare
    // equal.
    for (size_t i = 0; i < tgk.size(); ++i) tgk[i] = static_cast<uint8_t>(i * 5 + 1);
    // A refused length must leave the object usable: the 32-byte key on the next line is still
    // accepted. Both calls come before run, because the offer carries the key to the other end.
    ASSERT_EQ(x.initiator.setSrtpInputKey(tgk.data(), 33), -1);
    ASSERT_EQ(x.initiator.setSrtpInputKey(tgk.data(), 32), 0);
    ASSERT_TRUE(x.run({1}, {2}));
    uint8_t out[64];
    // One byte short of the key, which must fail and not give a truncated key.
    int len = 31;
    EXPECT_EQ(x.responder.getSrtpInputKey(out, len), -1);
    len = 32;
    // Read from the responder, which was never given the key directly, so it can have come from
    // the offer alone.
    ASSERT_EQ(x.responder.getSrtpInputKey(out, len), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), tgk);
    EXPECT_TRUE(keysOf(x.initiator, 1) == keysOf(x.responder, 1));
}

TEST(MikeyExchange, UnprotectedFormCarriesTheSrtpKey) {
    Exchange x;
    ASSERT_TRUE(x.run({0x1234}, {0x5678}, true));
    // 30 bytes are a 16-byte master key and a 14-byte master salt.
    uint8_t tek[30];
    int len = sizeof(tek);
    ASSERT_EQ(x.initiator.getSrtpInputKey(tek, len), 0);
    ASSERT_EQ(len, 30);
    // The carried key is the master key followed by the master salt.
    const Keys a = keysOf(x.initiator, 0x1234);
    EXPECT_EQ(a.tek, std::vector<uint8_t>(tek, tek + 16));
    EXPECT_EQ(a.salt, std::vector<uint8_t>(tek + 16, tek + 30));
    // Both SSRCs yield the same pair here, because the carried key is used as it stands. In the
    // protected form the keys differ between crypto sessions, as EqualKeysForOneAndThreeSenders
    // shows.
    EXPECT_TRUE(a == keysOf(x.responder, 0x1234));
    EXPECT_TRUE(a == keysOf(x.responder, 0x5678));
    uint8_t kvA[8], kvB[8];
    int la = sizeof(kvA), lb = sizeof(kvB);
    ASSERT_EQ(x.initiator.getKvDataInfo(kvA, la), 0);
    ASSERT_EQ(x.responder.getKvDataInfo(kvB, lb), 0);
    EXPECT_EQ(la, 4);
    // The second vector is built with lb, so a different length at the responder fails as well as
    // different bytes.
    EXPECT_EQ(std::vector<uint8_t>(kvA, kvA + 4), std::vector<uint8_t>(kvB, kvB + lb));
}

TEST(MikeyExchange, ProtectionFormsDoNotMix) {
    // A responder holding a key never takes the unprotected form, and one
    // without a key cannot check the protected form.
    {
        CMikey ini, res;
        configure(ini, {1}, true);
        configure(res, {2});
        const std::string offer = createOffer(ini);
        ASSERT_FALSE(offer.empty());
        EXPECT_FALSE(answerOffer(res, offer));
        // The refusal must also leave no trace: the responder is as idle as before the offer.
        EXPECT_EQ(res.getMikeyState(), mikeyStateIdle);
    }
    {
        CMikey ini, res;
        configure(ini, {1});
        configure(res, {2}, true);
        EXPECT_FALSE(answerOffer(res, createOffer(ini)));
    }
    {
        CMikey ini, res;
        configure(ini, {1});
        // 11 is the length of the text without its NUL. Both ends are in the protected form, but
        // the keys differ.
        ASSERT_EQ(res.setMikeyConfig(0, "another key", 11), 0);
        EXPECT_FALSE(answerOffer(res, createOffer(ini)));
    }
}

// Each byte of the I_MESSAGE, then of the R_MESSAGE, flipped: refused, and
// the exchange each end holds stays as it was.
TEST(MikeyExchange, TamperedBytesRefused) {
    Exchange x;
    ASSERT_TRUE(x.run({0x10, 0x20}, {0x30}));
    const Keys before = keysOf(x.responder, 0x10);

    // The flips are made on decoded bytes and encoded again. Each altered message is therefore
    // still valid Base64, and the refusal has to come from the message checks.
    const std::vector<uint8_t> offer = decode(x.offer);
    // Guards the loop below: with an empty decode it would run zero times and pass without
    // checking a byte.
    ASSERT_GT(offer.size(), 100u);
    for (size_t i = 0; i < offer.size(); ++i) {
        std::vector<uint8_t> bad = offer;
        bad[i] ^= 0x01;
        EXPECT_FALSE(answerOffer(x.responder, encode(bad))) << "I_MESSAGE byte " << i;
        EXPECT_EQ(x.responder.getMikeyState(), mikeyStateAuthenticated);
    }
    // The state alone would not reveal a replaced key, so the keys are compared with those read
    // before the tampering.
    EXPECT_TRUE(keysOf(x.responder, 0x10) == before);

    // A fresh initiator waiting for its answer.
    CMikey ini, res;
    // This initiator stays unanswered until the loop is over. The genuine answer can then still be
    // taken, which shows that the refused ones did not use up the exchange.
    configure(ini, {0x10});
    configure(res, {0x30});
    ASSERT_TRUE(answerOffer(res, createOffer(ini)));
    const std::string answer = createAnswer(res);
    const std::vector<uint8_t> bytes = decode(answer);
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::vector<uint8_t> bad = bytes;
        // The offer loop flips the lowest bit, this one the highest, which changes the byte by
        // 128.
        bad[i] ^= 0x80;
        EXPECT_FALSE(takeAnswer(ini, encode(bad))) << "R_MESSAGE byte " << i;
        EXPECT_EQ(ini.getMikeyState(), mikeyStateInitiator);
    }
    uint8_t tek[16];
    int len = sizeof(tek);
    EXPECT_EQ(ini.generateTEK(0x10, tek, len), -1);  // not authenticated yet
    // The unaltered text is accepted after all the refusals, and both ends agree on the keys.
    ASSERT_TRUE(takeAnswer(ini, answer));
    EXPECT_TRUE(keysOf(ini, 0x10) == keysOf(res, 0x10));
    // The answer of another exchange does not fit ours.
    CMikey ini2;
    // Same pre-shared key and same SSRC as ini, so what tells the two apart is the data of the
    // exchange itself.
    configure(ini2, {0x10});
    ASSERT_FALSE(createOffer(ini2).empty());
    EXPECT_FALSE(takeAnswer(ini2, answer));
}

TEST(MikeyExchange, ReplayRefused) {
    // second never sees the offer before its refusal, so the memory of taken offers has to reach
    // across objects in the process. Any test that wants an offer accepted must therefore create a
    // new one.
    CMikey ini, first, second;
    configure(ini, {5});
    configure(first, {6});
    configure(second, {6});
    const std::string offer = createOffer(ini);
    ASSERT_TRUE(answerOffer(first, offer));
    const Keys keys = keysOf(first, 5);
    // Again to the same responder and to another one.
    EXPECT_FALSE(answerOffer(first, offer));
    EXPECT_FALSE(answerOffer(second, offer));
    EXPECT_EQ(second.getMikeyState(), mikeyStateIdle);
    // The refused replay must neither clear nor derive again what the first acceptance set up.
    EXPECT_TRUE(keysOf(first, 5) == keys);
}

TEST(MikeyExchange, ClockSkewRefused) {
    corvalent_test::FakeClock clock(1800000000LL * 1000000);
    struct Case {
        int64_t responderAheadSeconds;
        bool taken;
    };
    // One second inside and one second outside the limit, in both directions, then a whole year
    // (31,536,000 seconds). A negative value puts the responder behind, so that the offer seems to
    // come from the future.
    const Case cases[] = {{0, true},
                          {mikeyClockSkewSeconds - 1, true},
                          {-(mikeyClockSkewSeconds - 1), true},
                          {mikeyClockSkewSeconds + 1, false},
                          {-(mikeyClockSkewSeconds + 1), false},
                          {86400 * 365, false}};
    for (const Case& c : cases) {
        // Each case starts from the same instant; without this the shifts of the earlier cases
        // would add up.
        clock.setRealtimeMicros(1800000000LL * 1000000);
        CMikey ini, res;
        configure(ini, {1});
        configure(res, {2});
        const std::string offer = createOffer(ini);
        // The clock moves between building and checking. The offer keeps the earlier time stamp
        // and the responder sees the shift as skew. Seconds become milliseconds, so a negative
        // case moves the clock back.
        clock.advanceMs(c.responderAheadSeconds * 1000);
        EXPECT_EQ(answerOffer(res, offer), c.taken) << c.responderAheadSeconds;
    }
}

TEST(MikeyCalls, ConfigurationRules) {
    struct Case {
        int type;
        const void* key;
        int length;
        int result;
    };
    // The two sides of the length limit: 1023 bytes are accepted, 1024 refused.
    static const std::string k1023(1023, 'k'), k1024(1024, 'k');
    // The expected results also fix that a key starting with a NUL byte is refused although its
    // length is 4, and that type 5 is refused even with a usable key.
    const Case cases[] = {
        {0, psk, 5, 0},          {0, k1023.data(), 1023, 0}, {0, k1024.data(), 1024, -1},
        {0, psk, 0, -1},         {0, "\0abc", 4, -1},        {0, nullptr, 4, -1},
        {0, psk, -1, -1},        {5, psk, 8, -1},
    };
    for (const Case& c : cases) {
        CMikey m;
        EXPECT_EQ(m.setMikeyConfig(c.type, c.key, c.length), c.result) << c.type << "/" << c.length;
        // An offer without a sender fails too, so one is added here to leave the key as the sole
        // reason for a failure below.
        m.addSender(1, 0);
        // Only a configured key (or the explicit unprotected form) builds an offer.
        EXPECT_EQ(createOffer(m).empty(), c.result != 0) << c.type << "/" << c.length;
    }
    // The type is kept even when it is refused.
    CMikey m;
    corvalent_test::LogCapture log;
    ASSERT_EQ(m.setMikeyConfig(5, psk, 8), -1);
    m.addSender(1, 0);
    EXPECT_TRUE(createOffer(m).empty());
    // One such line is expected from the two calls together. The text has to match the logged
    // wording letter for letter.
    EXPECT_EQ(log.countContaining("UNKOWN ExchageKeyType"), 1u);
}

// Walks one rule per block, mostly with lengths one below what is needed. key, len and textLen are
// shared between the blocks, and the calls may change the lengths, so they are set again before a
// call that depends on them.
TEST(MikeyCalls, OrderAndFailures) {
    uint8_t key[64];
    int len = sizeof(key);
    char text[4096];
    int textLen = sizeof(text);
    {
        CMikey m;  // nothing configured
        EXPECT_EQ(m.generateTEK(1, key, len), -1);
        EXPECT_EQ(m.getSrtpInputKey(key, len), -1);
        EXPECT_FALSE(m.initiatorAuthenticate("AAAA", 4));
        EXPECT_FALSE(m.responderAuthenticate("AAAA", 4));
        EXPECT_EQ(m.responderCreateMessage(text, textLen), -1);
        uint32_t roc = 0;
        EXPECT_EQ(m.getSender(1, roc), -1);
        // The two-argument overload, which takes no SSRC, fails in the same way on an object with
        // nothing configured.
        EXPECT_EQ(m.generateSalt(reinterpret_cast<char*>(key), len), -1);
    }
    {
        CMikey m;  // no sender
        ASSERT_EQ(m.setMikeyConfig(0, psk, 4), 0);
        EXPECT_TRUE(createOffer(m).empty());
        // A failed build does not move the object on to the waiting state.
        EXPECT_EQ(m.getMikeyState(), mikeyStateIdle);
    }
    {
        CMikey m;  // more senders than #CS can count
        configure(m, {});
        // The count travels in one byte, which ends at 255; these are 256 different SSRCs, from 0
        // to 255.
        for (uint32_t i = 0; i < 256; ++i) m.addSender(i, 0);
        EXPECT_TRUE(createOffer(m).empty());
    }
    {
        // Initiator: keys only after the answer checked; capacity rules.
        Exchange x;
        configure(x.initiator, {7});
        configure(x.responder, {8});
        x.offer = createOffer(x.initiator);
        ASSERT_FALSE(x.offer.empty());
        EXPECT_EQ(x.initiator.getMikeyState(), mikeyStateInitiator);
        len = 64;
        EXPECT_EQ(x.initiator.generateTEK(7, key, len), -1);
        uint8_t tgk[192];
        // One byte below the 192-byte TGK. With 192 the initiator can read its own TGK already,
        // although the traffic keys are still refused until the answer is checked.
        int tgkLen = 191;
        EXPECT_EQ(x.initiator.getSrtpInputKey(tgk, tgkLen), -1);
        tgkLen = 192;
        EXPECT_EQ(x.initiator.getSrtpInputKey(tgk, tgkLen), 0);
        // The responder's answer cannot be built before the offer is taken.
        textLen = sizeof(text);
        EXPECT_EQ(x.responder.responderCreateMessage(text, textLen), -1);
        // An offer is not an answer, and an answer not an offer.
        EXPECT_FALSE(takeAnswer(x.initiator, x.offer));
        ASSERT_TRUE(answerOffer(x.responder, x.offer));
        // Too small a buffer (even exactly the text's length) fails but does
        // not use up the answer.
        const std::string answer = createAnswer(x.responder);
        ASSERT_FALSE(answer.empty());
        // That answer was the one; a new exchange for the rest.
        Exchange y;
        configure(y.initiator, {7});
        configure(y.responder, {8});
        y.offer = createOffer(y.initiator);
        ASSERT_TRUE(answerOffer(y.responder, y.offer));
        // Sized from the answer of exchange x. This relies on both answers having equal length,
        // which the size comparison a few lines down confirms.
        std::vector<char> small(answer.size());
        textLen = static_cast<int>(small.size());
        EXPECT_EQ(y.responder.responderCreateMessage(small.data(), textLen), -1);
        y.answer = createAnswer(y.responder);
        ASSERT_FALSE(y.answer.empty());
        EXPECT_EQ(y.answer.size(), answer.size());
        // One exchange answers once.
        EXPECT_TRUE(createAnswer(y.responder).empty());
        EXPECT_FALSE(answerOffer(y.initiator, y.answer));
        ASSERT_TRUE(takeAnswer(y.initiator, y.answer));
        // One below the 16-byte key; the salt gets the same treatment below with 13 against 14.
        len = 15;
        EXPECT_EQ(y.initiator.generateTEK(7, key, len), -1);
        len = 64;
        EXPECT_EQ(y.initiator.generateTEK(7, key, len), 0);
        EXPECT_EQ(len, 16);
        len = 13;
        EXPECT_EQ(y.initiator.generateSalt(7, key, len), -1);
        uint32_t roc = 1;
        EXPECT_EQ(y.initiator.getSender(7, roc), 0);
        EXPECT_EQ(roc, 100u);
        // An unknown SSRC is not an error: the call returns 0 and sets the counter to 0, replacing
        // the 100 left by the previous read.
        EXPECT_EQ(y.initiator.getSender(0xBAD, roc), 0);
        EXPECT_EQ(roc, 0u);
        // A state set from outside is reported back unchanged, and the agreed keys stay readable.
        // The read after it also shows that a buffer of exactly 16 bytes is enough.
        y.initiator.setMikeyState(7);
        EXPECT_EQ(y.initiator.getMikeyState(), 7);
        len = 16;
        EXPECT_EQ(y.initiator.generateTEK(7, key, len), 0);
        // The offer's text buffer must leave one byte free too.
        CMikey z;
        configure(z, {1});
        const std::string offer = createOffer(z);
        std::vector<char> exact(offer.size());
        textLen = static_cast<int>(exact.size());
        // This is a second build on an object that has already made an offer, so its failure
        // leaves the state of the first one in place.
        EXPECT_EQ(z.initiatorCreateMessage(exact.data(), textLen), -1);
        EXPECT_EQ(z.getMikeyState(), mikeyStateInitiator);
    }
}

TEST(MikeyCalls, RandomFailureFailsTheExchange) {
    CMikey ini, res;
    configure(ini, {1});
    configure(res, {2});
    // The fault is not tied to an object, so it is switched on for one call and off again before
    // anything else draws random bytes.
    Norvi::Ostrel::setRandomFault(Norvi::Ostrel::RandomStep::generate);
    const std::string offer = createOffer(ini);
    Norvi::Ostrel::setRandomFault(Norvi::Ostrel::RandomStep::none);
    EXPECT_TRUE(offer.empty());
    EXPECT_EQ(ini.getMikeyState(), mikeyStateIdle);
    // With the TGK given, the first draw is the CSB ID, then the RAND.
    const uint8_t tgk[32] = {1, 2, 3};
    CMikey m;
    configure(m, {1});
    ASSERT_EQ(m.setSrtpInputKey(tgk, sizeof(tgk)), 0);
    Norvi::Ostrel::setRandomFault(Norvi::Ostrel::RandomStep::generate);
    EXPECT_TRUE(createOffer(m).empty());
    Norvi::Ostrel::setRandomFault(Norvi::Ostrel::RandomStep::none);
    EXPECT_EQ(m.getMikeyState(), mikeyStateIdle);
    // Both objects had a failed attempt before. Neither may keep anything from it that blocks a
    // later offer.
    EXPECT_FALSE(createOffer(m).empty());
    EXPECT_FALSE(createOffer(ini).empty());
}

TEST(MikeyCalls, OversizeAndGarbageRefused) {
    CMikey res;
    configure(res, {1});
    corvalent_test::LogCapture log;
    // 2048 decoded bytes, 2732 characters of Base64, is the first size refused for its length. One
    // byte less passes that check and is refused for its content instead, so the count in the log
    // stays at 1.
    const std::string big = encode(std::vector<uint8_t>(2048, 1));
    EXPECT_FALSE(answerOffer(res, big));
    EXPECT_EQ(log.countContaining("is too long"), 1u);
    const std::string junk = encode(std::vector<uint8_t>(2047, 1));
    EXPECT_FALSE(answerOffer(res, junk));
    EXPECT_EQ(log.countContaining("is too long"), 1u);  // 2047 bytes pass the size check
    EXPECT_FALSE(answerOffer(res, "!!!not base64!!!"));
    EXPECT_FALSE(res.responderAuthenticate(nullptr, 4));
    EXPECT_EQ(res.getMikeyState(), mikeyStateIdle);
}

TEST(MikeyCalls, SecretsNeverLogged) {
    // Installed before the exchange, so the lines logged during configuration are searched too.
    corvalent_test::LogCapture log;
    Exchange x;
    ASSERT_TRUE(x.run({1}, {2}));
    // Some failures, which log.
    EXPECT_FALSE(answerOffer(x.responder, x.offer));
    uint8_t key[16];
    // Too small for the 16-byte key, which makes generateTEK fail on an exchange that is otherwise
    // complete.
    int len = 4;
    x.initiator.generateTEK(1, key, len);
    // One word from the middle of the key is enough to catch a line that quotes just a part of it.
    for (const auto& e : log.entries()) EXPECT_EQ(e.text.find("horse"), std::string::npos) << e.text;
}

namespace {

// Offsets of the payloads of a message, walking the next-payload chain.
struct PayloadAt {
    int type;
    size_t offset, size;
};

// Collects the header and the payloads in message order. It stops at next-payload 0, at the end of
// the bytes or at a type it does not know, and returns what it has so far.
std::vector<PayloadAt> walk(const std::vector<uint8_t>& m) {
    std::vector<PayloadAt> out;
    // The header has 10 fixed bytes, followed by 9 for each crypto session: policy, SSRC and
    // roll-over counter, 1 + 4 + 4. Byte 8 is the number of sessions, so one sender gives 19.
    size_t pos = 10 + 9 * size_t(m[8]);
    out.push_back({-1, 0, pos});
    // Byte 2 of the header names the first payload; after that, the first byte of each payload
    // names the one behind it.
    int next = m[2];
    while (next != 0 && pos < m.size()) {
        size_t size = 0;
        switch (next) {
        case 5: size = 10; break;
        // The parameter length is big-endian: bytes 0x01 0x02 mean 258, which makes the payload
        // 263 bytes long.
        case 10: size = 5 + ((size_t(m[pos + 3]) << 8) | m[pos + 4]); break;
        case 11: size = 2 + size_t(m[pos + 1]); break;
        // Four bytes before the key data and one for the MAC algorithm after it. The size fits a
        // NULL MAC, where no MAC bytes follow.
        case 1: size = 5 + ((size_t(m[pos + 2]) << 8) | m[pos + 3]); break;
        // A verification payload is two bytes with the NULL algorithm and carries 20 more bytes
        // otherwise.
        case 9: size = m[pos + 1] ? 22 : 2; break;
        default: return out;
        }
        out.push_back({next, pos, size});
        next = m[pos];
        pos += size;
    }
    return out;
}

} // namespace

TEST(MikeyExchange, OfferWithIdentitiesTaken) {
    // A standard initiator may name itself and us (IDi, IDr) before the
    // KEMAC. The unprotected form has no MAC, so the bytes can be edited.
    CMikey ini;
    configure(ini, {0x42}, true);
    std::vector<uint8_t> offer = decode(createOffer(ini));
    const auto payloads = walk(offer);
    // Header, time stamp, security policy, RAND and KEMAC are the least this offer can consist of.
    // The check also makes the two accesses from the end valid.
    ASSERT_GE(payloads.size(), 5u);
    const PayloadAt& rand = payloads[payloads.size() - 2];
    const PayloadAt& kemac = payloads.back();
    ASSERT_EQ(rand.type, 11);
    ASSERT_EQ(kemac.type, 1);
    const std::string idi = "sip:alice@example.com", idr = "sip:bob@example.com";
    // Each identity starts with next payload, identity type and a two-byte length. IDi points on
    // to another identity (6), IDr to the KEMAC (1). With 21 and 19 characters the two take 48
    // bytes.
    std::vector<uint8_t> ids = {6, 1, 0, static_cast<uint8_t>(idi.size())};
    ids.insert(ids.end(), idi.begin(), idi.end());
    ids.insert(ids.end(), {1, 1, 0, static_cast<uint8_t>(idr.size())});
    ids.insert(ids.end(), idr.begin(), idr.end());
    // The RAND pointed straight to the KEMAC (1). Without this change the responder would read the
    // identity bytes as a KEMAC.
    offer[rand.offset] = 6;
    offer.insert(offer.begin() + static_cast<long>(kemac.offset), ids.begin(), ids.end());

    CMikey res;
    configure(res, {0x43}, true);
    ASSERT_TRUE(answerOffer(res, encode(offer)));
    uint8_t sent[30];
    int sentLen = sizeof(sent);
    ASSERT_EQ(ini.getSrtpInputKey(sent, sentLen), 0);
    const Keys got = keysOf(res, 0x42);
    EXPECT_EQ(got.tek, std::vector<uint8_t>(sent, sent + 16));
    EXPECT_EQ(got.salt, std::vector<uint8_t>(sent + 16, sent + 30));
    // An identity payload whose length runs past the message is refused.
    CMikey other;
    configure(other, {0x43}, true);
    std::vector<uint8_t> bad = offer;
    // The offset was taken before the insertion, so it now marks the start of IDi, and +3 is the
    // low byte of its length: 21 becomes 240.
    bad[kemac.offset + 3] = 0xF0;
    EXPECT_FALSE(answerOffer(other, encode(bad)));
}

TEST(MikeyExchange, ConcurrentCallsOnOneObject) {
    // The host may call one object from several threads.
    Exchange x;
    ASSERT_TRUE(x.run({1, 2}, {3}));
    // Read before the threads start, as the reference they compare with.
    const Keys expected = keysOf(x.initiator, 2);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals
        // end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) {
                    // Stray offers: refused, the exchange stays.
                    x.initiator.responderAuthenticate("AAAA", 4);
                } else if (!(keysOf(x.initiator, 2) == expected)) {
                    ++mismatches;
                }
                // These results are not compared; the calls add readers of other members to the
                // mix.
                uint32_t roc = 0;
                x.initiator.getSender(1, roc);
                x.initiator.getMikeyState();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

namespace {

// Streams are given back through destroy() and not with delete.
struct StreamDeleter {
    void operator()(ISrtpStream* s) const { s->destroy(); }
};
using StreamPtr = std::unique_ptr<ISrtpStream, StreamDeleter>;

// Builds one end of a stream from the read-outs. For the same SSRC both ends must arrive at the
// same key, salt and roll-over counter, or the packet will not open.
StreamPtr srtpFrom(CMikey& m, uint32_t ssrc) {
    const Keys k = keysOf(m, ssrc);
    SrtpKeyConfig cfg;
    cfg.encryptConfig.encType = 1;
    std::memcpy(cfg.encryptConfig.key, k.tek.data(), 16);
    // The salt goes directly behind the 16-byte key in the same buffer, so keyLen is 16 + 14 = 30.
    std::memcpy(cfg.encryptConfig.key + 16, k.salt.data(), 14);
    cfg.encryptConfig.keyLen = 30;
    cfg.ssrc = ssrc;
    uint32_t roc = 0;
    EXPECT_EQ(m.getSender(ssrc, roc), 0);
    cfg.roc = roc;
    StreamPtr s(CSrtpStream::create());
    EXPECT_EQ(s->setSrtpKeyConfig(cfg), 0);
    return s;
}

} // namespace

TEST(MikeyExchange, KeysDriveSrtpStreams) {
    // What the host does with the read-outs: key a sending and a receiving
    // stream; a packet protected by one end opens at the other.
    for (bool unprotected : {false, true}) {
        Exchange x;
        ASSERT_TRUE(x.run({0x01020304}, {0x0A0B0C0D}, unprotected));
        StreamPtr tx = srtpFrom(x.initiator, 0x01020304);
        // The receiver is also set up for the initiator's SSRC, because that is the one in the
        // packet it has to open.
        StreamPtr rx = srtpFrom(x.responder, 0x01020304);
        // A plain 12-byte RTP header: version 2, payload type 96, sequence number 1, and the SSRC
        // both streams were keyed with in its last four bytes. The 40 payload bytes make it 52 in
        // all.
        std::vector<uint8_t> packet = {0x80, 96, 0, 1, 0, 0, 0x10, 0, 0x01, 0x02, 0x03, 0x04};
        for (int i = 0; i < 40; ++i) packet.push_back(static_cast<uint8_t>(i));
        // The protected packet grows by its authentication tag; 64 spare bytes leave room for it.
        std::vector<uint8_t> wire(packet.size() + 64), back(packet.size() + 64);
        unsigned int wireLen = static_cast<unsigned int>(wire.size());
        ASSERT_EQ(tx->srtp_encrypt(packet.data(), static_cast<unsigned int>(packet.size()), wire.data(), wireLen), 0);
        // Just the 40 payload bytes are compared, since SRTP leaves the RTP header readable.
        EXPECT_NE(std::vector<uint8_t>(wire.begin() + 12, wire.begin() + 52),
                  std::vector<uint8_t>(packet.begin() + 12, packet.end()));
        unsigned int backLen = static_cast<unsigned int>(back.size());
        ASSERT_EQ(rx->srtp_decrypt(wire.data(), wireLen, back.data(), backLen), 0) << unprotected;
        // Cut to the length the decryption reported, so the comparison also proves that the tag is
        // gone and the size is back at 52.
        back.resize(backLen);
        EXPECT_EQ(back, packet);
    }
}
