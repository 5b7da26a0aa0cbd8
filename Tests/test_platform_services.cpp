// Base-library services (Base64, MD5, components, time, errors, log filter,
// versions, files, random source) and the network library's media sender and
// debug console.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <printf.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Util/Defs.h"
#include "Ostrel/Base64.h"
#include "Ostrel/Component.h"
#include "Ostrel/Error.h"
#include "Ostrel/File.h"
#include "Ostrel/LogFilter.h"
#include "Ostrel/Md5.h"
#include "Ostrel/SysRandom.h"
#include "Ostrel/Thread.h"
#include "Ostrel/Time.h"
#include "Ostrel/Version.h"
#include "Quorvane/Console.h"
#include "Quorvane/MediaSender.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace std::chrono_literals;
using corvalent_test::FakeClock;
using corvalent_test::LogCapture;

// ---------------------------------------------------------------- Base64

namespace {

// Lengths are taken with strlen, so neither text may contain a zero byte.
struct B64Vector {
    const char* plain;
    const char* coded;
};
// RFC 4648 section 10.
const B64Vector kRfc4648[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},    {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};

const unsigned char* u8(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Decodes text of exactly len bytes on the heap (no NUL behind it), so a read past the bound shows under ASan.
int decodeBounded(const std::string& text, unsigned char* out, int outCap) {
    std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    // The length is passed on explicitly, as the copy has no terminator that could stop the
    // decoder.
    return Utils::base64DecodeEx2(out, outCap, exact.get(), static_cast<int>(text.size()));
}

} // namespace

TEST(PlatformBase64, Rfc4648VectorsEncode) {
    for (const B64Vector& v : kRfc4648) {
        const int len = static_cast<int>(std::strlen(v.plain));
        // The length from base64EncodeLen leaves out the terminator: 1 byte gives 4 characters and
        // 4 bytes give 8, as padding always completes the group.
        EXPECT_EQ(Utils::base64EncodeLen(len), static_cast<int>(std::strlen(v.coded))) << v.plain;
        EXPECT_EQ(Utils::base64Encode(u8(v.plain), len), v.coded);
        // The longest coded text is 8 characters, so 16 leaves room for the terminator. The fill
        // with 'X' exposes a missing one, because the string comparison would then run on into the
        // fill.
        char out[16];
        std::memset(out, 'X', sizeof(out));
        EXPECT_EQ(Utils::base64Encode(out, u8(v.plain), len), static_cast<int>(std::strlen(v.coded)));
        EXPECT_STREQ(out, v.coded);
    }
}

TEST(PlatformBase64, Rfc4648VectorsDecode) {
    for (const B64Vector& v : kRfc4648) {
        const int plainLen = static_cast<int>(std::strlen(v.plain));
        if (plainLen == 0) continue;  // nothing decodes to nothing: reported as 0 either way
        // base64DecodeLen gives a buffer size, not the decoded length, so it may be larger than
        // the result. The bytes written are known from what base64Decode returns.
        std::vector<unsigned char> out(static_cast<size_t>(Utils::base64DecodeLen(v.coded)));
        ASSERT_GT(static_cast<int>(out.size()), plainLen) << "room for the bytes, plus one";
        EXPECT_EQ(Utils::base64Decode(out.data(), v.coded), plainLen) << v.coded;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(plainLen)), v.plain);

        const int codedLen = static_cast<int>(std::strlen(v.coded));
        EXPECT_GT(Utils::base64DecodeLenEx2(v.coded, codedLen), plainLen);
        // The capacity passed to the decoder is plainLen, not the 8 bytes of this array, so the
        // bounded decoder must succeed without a spare byte.
        unsigned char exact[8];
        EXPECT_EQ(decodeBounded(v.coded, exact, plainLen), plainLen) << v.coded << ": an exact-size output suffices";
        EXPECT_EQ(std::memcmp(exact, v.plain, static_cast<size_t>(plainLen)), 0);
    }
    unsigned char out[4];
    EXPECT_EQ(Utils::base64Decode(out, ""), 0);
}

TEST(PlatformBase64, AgreesWithOpenSslOnRandomBytes) {
    // The fixed seed gives the same byte sequences on every run, so a failure can be repeated.
    std::mt19937 rng(4648);
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> plain(rng() % 200 + 1);
        for (auto& b : plain) b = static_cast<unsigned char>(rng());
        const int n = static_cast<int>(plain.size());
        // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a
        // terminator. For 200 bytes that is 4 * 67 + 1 = 269.
        std::vector<unsigned char> ref(static_cast<size_t>(4 * ((n + 2) / 3) + 1));
        const int refLen = EVP_EncodeBlock(ref.data(), plain.data(), n);
        const std::string ours = Utils::base64Encode(plain.data(), n);
        ASSERT_EQ(ours, std::string(reinterpret_cast<char*>(ref.data()), static_cast<size_t>(refLen)));
        // Decoding our own output must return the input, which checks the decoder on all three
        // padding cases, as the lengths run from 1 to 200.
        std::vector<unsigned char> back(static_cast<size_t>(Utils::base64DecodeLen(ours.c_str())));
        ASSERT_EQ(Utils::base64Decode(back.data(), ours.c_str()), n);
        ASSERT_EQ(std::memcmp(back.data(), plain.data(), plain.size()), 0);
    }
}

TEST(PlatformBase64, BadInputIsRefusedWithZero) {
    const char* bad[] = {
        "Zm9v!A==",  // character outside the alphabet
        "Zm 9v",     // space
        "Zm9v\n",    // line end
        "Zm-_",      // URL-safe alphabet is not this one
        "Zg=",       // padding short of the group
        "Zg===",     // too much padding
        "=Zg=",      // padding first
        "Zg==Zg==",  // padding inside the text
        "====",      // padding only
        "Z",         // a lone character cannot hold a byte
        "Zm9vY",     // five characters: the last one dangles
        "Zh==",      // leftover bits not zero
        "Zm9=",      // leftover bits not zero
    };
    // Each text goes through the entry that stops at the terminator and through the one bounded by
    // a length, so the two cannot differ in what they refuse.
    for (const char* text : bad) {
        unsigned char out[32];
        std::memset(out, 0, sizeof(out));
        EXPECT_EQ(Utils::base64Decode(out, text), 0) << text;
        EXPECT_EQ(decodeBounded(text, out, sizeof(out)), 0) << text;
    }
    unsigned char out[8];
    // Null input, null output and a negative length are answered with 0, the same result as for
    // malformed text.
    EXPECT_EQ(Utils::base64DecodeEx2(out, 8, nullptr, 4), 0);
    EXPECT_EQ(Utils::base64DecodeEx2(nullptr, 8, "Zm9v", 4), 0);
    EXPECT_EQ(Utils::base64DecodeEx2(out, 8, "Zm9v", -4), 0);
    EXPECT_EQ(Utils::base64Decode(out, nullptr), 0);
}

TEST(PlatformBase64, OutputBoundIsKept) {
    // "foobar" needs 6 bytes: any smaller output is refused, and nothing is written past it.
    for (int cap = 0; cap <= 7; ++cap) {
        unsigned char out[16];
        std::memset(out, 0xCC, sizeof(out));
        const int n = decodeBounded("Zm9vYmFy", out, cap);
        EXPECT_EQ(n, cap >= 6 ? 6 : 0) << cap;
        // Checks start at cap, so bytes inside the allowed area may hold anything after a refusal.
        // With cap 7 the six bytes are decoded and the seventh is left open, since it too lies
        // inside the bound.
        for (int i = cap; i < 16; ++i) ASSERT_EQ(out[i], 0xCC) << "cap " << cap << " byte " << i;
    }
    // The length bounds the input: only the first group is read.
    unsigned char out[8];
    // Four characters are one full group and decode to three bytes, although valid text follows.
    EXPECT_EQ(Utils::base64DecodeEx2(out, 8, "Zm9vYmFy", 4), 3);
    EXPECT_EQ(std::memcmp(out, "foo", 3), 0);
}

// ---------------------------------------------------------------- MD5

TEST(PlatformMd5, Rfc1321TestSuite) {
    struct Case {
        const char* text;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // One object serves the whole suite, so final() must also return it to its starting state, or
    // the next text would be hashed on top of the previous one.
    Ostrel::CMd5 stream;
    for (const Case& c : suite) {
        const unsigned int len = static_cast<unsigned int>(std::strlen(c.text));
        EXPECT_EQ(Ostrel::CMd5::hex(c.text, len), c.digest) << '"' << c.text << '"';

        unsigned char one[16];
        // The digest made in one call is the reference for the piecewise runs below.
        Ostrel::CMd5::digest(c.text, len, one);
        // Fed in uneven pieces through one reused object, the digest is the same.
        for (unsigned int piece : {1u, 7u, 64u}) {
            // The last piece is cut to what is left: the 80-byte text goes in as 64 + 16, or as
            // eleven pieces of 7 and one of 3. 64 is the block size of MD5, so that run also feeds
            // a whole block at once. For the empty text the loop makes no call and final() works
            // on no input.
            for (unsigned int off = 0; off < len; off += piece) stream.update(c.text + off, std::min(piece, len - off));
            unsigned char d[16];
            stream.final(d);
            EXPECT_EQ(std::memcmp(d, one, 16), 0) << c.text << " in pieces of " << piece;
        }
    }
}

// ---------------------------------------------------------------- components

namespace {

// The interface carries its own factory type. createComponentObject finds the factory by name and
// passes the arguments that follow the client pointer on to create(), so the parameters here must
// match those calls.
class ITestWidget : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual ITestWidget* create(int value) = 0;
    };
    virtual int value() = 0;
};

// Widgets delete themselves, so their end can be seen only from outside. The counter is never set
// back; tests compare it with the value noted at their start.
std::atomic<int> g_widgetsDestroyed{0};

class CTestWidget : public ITestWidget {
public:
    explicit CTestWidget(int v) : m_value(v) {}
    // Called when the last reference is released. As it deletes the object, a widget must come
    // from new, as create() does it.
    void destroy() override {
        ++g_widgetsDestroyed;
        delete this;
    }
    Ostrel::CVersion getVersion() override { return Ostrel::CVersion("TestWidget", 1, 2, 3, "r", "today"); }
    int value() override { return m_value; }

private:
    int m_value;
};

// Can be told to create nothing, which exercises the path where a factory exists but gives no
// object. Tests keep factories on the stack while the registry hands out their addresses, so each
// must be unregistered before it goes out of scope.
class CTestWidgetFactory : public ITestWidget::IFactory {
public:
    explicit CTestWidgetFactory(bool makesNothing = false) : m_nothing(makesNothing) {}
    const char* serverKind() override { return "Local"; }
    ITestWidget* create(int value) override { return m_nothing ? nullptr : new CTestWidget(value); }

private:
    bool m_nothing;
};

} // namespace

TEST(PlatformComponent, RegisterLookUpUnregister) {
    const char* name = "PlatformTest.Widget";
    CTestWidgetFactory first, second;
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory(name), nullptr);
    ASSERT_TRUE(first.registerFactory(name));
    // The longer form of the lookup, with its further arguments spelled out, must find the same
    // factory as the short one.
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory(name, Component::ClassID::local,
                                                                Component::ServerInfo::none, &second),
              &first);
    EXPECT_TRUE(Component::CComponentHelper::isRegistered(name));
    // A repeated registration is not counted: the single unregisterFactory() below frees the name
    // although it was registered twice.
    EXPECT_TRUE(first.registerFactory(name)) << "registering again under its own name is harmless";

    EXPECT_FALSE(second.registerFactory(name)) << "a second factory under a taken name";
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory(name), &first) << "the first one stays";
    // Removal checks who owns the name, not just that it exists, so one factory cannot take away
    // the entry of another.
    EXPECT_FALSE(second.unregisterFactory(name)) << "cannot unregister another's name";
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory(name), &first);

    EXPECT_TRUE(first.unregisterFactory(name));
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory(name), nullptr);
    EXPECT_FALSE(first.unregisterFactory(name)) << "not registered any more";
    EXPECT_TRUE(second.registerFactory(name)) << "the name is free again";
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory(name), &second);
    EXPECT_TRUE(second.unregisterFactory(name));

    // Null and empty names are refused on registration, and looking up null finds nothing.
    EXPECT_FALSE(first.registerFactory(nullptr));
    EXPECT_FALSE(first.registerFactory(""));
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory(nullptr), nullptr);
}

TEST(PlatformComponent, NamesAreIndependent) {
    CTestWidgetFactory a, b;
    ASSERT_TRUE(a.registerFactory("PlatformTest.A"));
    ASSERT_TRUE(b.registerFactory("PlatformTest.B"));
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory("PlatformTest.A"), &a);
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory("PlatformTest.B"), &b);
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory("PlatformTest.a"), nullptr) << "names match exactly";
    // Removing one name must leave the other entry in place.
    EXPECT_TRUE(a.unregisterFactory("PlatformTest.A"));
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory("PlatformTest.B"), &b);
    EXPECT_TRUE(b.unregisterFactory("PlatformTest.B"));
}

TEST(PlatformComponent, ComPtrCountsReferencesAndDestroysOnLastRelease) {
    CTestWidgetFactory factory;
    ASSERT_TRUE(factory.registerFactory("PlatformTest.Counted"));
    // Other tests in the same process may have destroyed widgets already, so the checks below are
    // relative to this value.
    const int before = g_widgetsDestroyed;
    int client = 0;
    {
        auto p = Component::createComponentObject<ITestWidget>("PlatformTest.Counted", &client, 42);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->value(), 42);
        EXPECT_EQ(p.get()->currentUser(), &client) << "the client is set as user before a call";
        EXPECT_EQ(p->getVersion().toString(), "TestWidget 1.2.3, r, today");
        ITestWidget* raw = p.get();
        // addRef returns the count after the change. An addRef followed by a release therefore
        // reads the count without altering it: 2 means that p alone held the widget before.
        EXPECT_EQ(Component::CComponentHelper::addRef(raw), 2) << "the pointer holds the first reference";
        EXPECT_EQ(Component::CComponentHelper::release(raw), 1);
        {
            Component::TComPtr<ITestWidget> copy(p);
            Component::TComPtr<ITestWidget> assigned;
            // Copy construction and copy assignment add one reference each, so p, copy and
            // assigned hold 3 and the probing addRef reports 4.
            assigned = copy;
            EXPECT_EQ(Component::CComponentHelper::addRef(raw), 4);
            EXPECT_EQ(Component::CComponentHelper::release(raw), 3);
            Component::TComPtr<ITestWidget> moved(std::move(assigned));
            EXPECT_TRUE(assigned == nullptr);  // NOLINT: moved-from is empty
            EXPECT_EQ(Component::CComponentHelper::addRef(raw), 4) << "a move takes no reference";
            // Takes back the probing reference of the line before. Left out, the count would never
            // reach zero and the widget would not be destroyed.
            Component::CComponentHelper::release(raw);
        }
        EXPECT_EQ(g_widgetsDestroyed, before) << "p still holds it";
        // The move leaves p empty and last as the one holder, so nothing is destroyed until last
        // is reset.
        Component::TComPtr<ITestWidget> last(std::move(p));
        EXPECT_EQ(g_widgetsDestroyed, before);
        // The count reaches zero here and destroy() runs within the call, so the counter can be
        // checked at once.
        last.reset();
        EXPECT_EQ(g_widgetsDestroyed, before + 1);
        EXPECT_TRUE(last == nullptr);
        last.reset();
        EXPECT_EQ(g_widgetsDestroyed, before + 1) << "reset of an empty pointer releases nothing";
    }
    // The pointers in the block were all empty when it ended, so leaving it destroys nothing more.
    EXPECT_EQ(g_widgetsDestroyed, before + 1);

    EXPECT_FALSE(Component::createComponentObject<ITestWidget>("PlatformTest.Nobody", &client, 1))
        << "no factory under that name";
    // When create() returns null the caller gets an empty pointer, just as for an unknown name.
    CTestWidgetFactory barren(true);
    ASSERT_TRUE(barren.registerFactory("PlatformTest.Barren"));
    EXPECT_FALSE(Component::createComponentObject<ITestWidget>("PlatformTest.Barren", &client, 1));
    EXPECT_TRUE(barren.unregisterFactory("PlatformTest.Barren"));
    EXPECT_TRUE(factory.unregisterFactory("PlatformTest.Counted"));
    EXPECT_EQ(Component::CComponentHelper::addRef(nullptr), 0);
}

// ---------------------------------------------------------------- time

namespace {

// Runs a test in a given zone and puts the old one back.
class ZoneTest : public ::testing::Test {
protected:
    // Whether TZ was set is kept apart from its value, because an empty TZ means UTC while an
    // unset one means the system's default zone. The value is copied, as the pointer from getenv
    // may not survive the setenv that follows.
    void SetUp() override {
        const char* old = getenv("TZ");
        m_hadTz = old != nullptr;
        if (old) m_oldTz = old;
        useZone("UTC");
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it has read, so restoring the variable takes effect for
        // sure only once tzset reads it again.
        tzset();
    }
    // Changes the zone for the whole process, so it must be followed by the restoring in TearDown.
    // The order matters too: tzset reads the variable that setenv has just written.
    static void useZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // Returns the text as a string to make comparisons short. The buffer of 64 is ample for the
    // patterns used here, the longest of which gives 23 characters.
    static std::string fmt(const Ostrel::CTime& t, const char* pattern = "yyyy-MM-dd HH:mm:ss") {
        char buf[64];
        t.format(buf, sizeof(buf), pattern, 0);
        return buf;
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

// A POSIX zone rule, so no zone files are needed: CET, with summer time from the last Sunday of March.
const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

} // namespace

using PlatformTime = ZoneTest;

TEST_F(PlatformTime, ClocksReadTheInjectedSource) {
    // The fake clock is set in microseconds: 1700000000 seconds plus 987654. Coarser readings cut
    // off and do not round, so the milliseconds end in 987 and the seconds stay at 1700000000.
    FakeClock clock(1700000000LL * 1000000 + 987654);
    EXPECT_EQ(Ostrel::CTime::getCurrentMicroSecond(), 1700000000987654ull);
    EXPECT_EQ(Ostrel::CTime::getCurrentMilliSecond(), 1700000000987ull);
    EXPECT_EQ(Ostrel::CTime::getCurrentUTCtime(), 1700000000ull);
    Ostrel::CTime now = Ostrel::CTime::getCurrentTime();
    EXPECT_EQ(fmt(now, "yyyy-MM-dd HH:mm:ss.SSS"), "2023-11-14 22:13:20.987") << "the sub-second of the same reading";
    EXPECT_EQ(now.getWeekDay(), 2) << "a Tuesday";
    // 987 + 1013 = 2000 milliseconds, which carries exactly into the next whole second. The
    // remaining 654 microseconds vanish in the millisecond reading.
    clock.advanceMs(1013);
    EXPECT_EQ(Ostrel::CTime::getCurrentMilliSecond(), 1700000002000ull);
    EXPECT_EQ(fmt(Ostrel::CTime::getCurrentTime(), "HH:mm:ss.SSS"), "22:13:22.000");
    // The fake steady clock starts at 1000000 microseconds and moves along with advanceMs, here by
    // 1013 ms.
    EXPECT_EQ(Ostrel::CTime::steadyMicros(), 1000000 + 1013000);
}

TEST_F(PlatformTime, SystemClockWhenNoSourceIsSet) {
    // A null source brings back the system clock for the rest of the test.
    Ostrel::CTime::setClockSource(nullptr);
    const int64_t sys = static_cast<int64_t>(::time(nullptr));
    const int64_t ours = static_cast<int64_t>(Ostrel::CTime::getCurrentUTCtime());
    // The two clocks are read at slightly different moments, so a second may tick over between
    // them; a small difference is allowed.
    EXPECT_LE(std::abs(ours - sys), 2);
    const int64_t a = Ostrel::CTime::steadyMicros();
    const int64_t b = Ostrel::CTime::steadyMicros();
    // Equal readings are fine, since both calls can fall into the same microsecond. A steady clock
    // must just not run backwards.
    EXPECT_LE(a, b);
}

TEST_F(PlatformTime, DaylightSavingFollowsTheClock) {
    useZone(kCentralEurope);
    FakeClock clock(1689422400LL * 1000000);  // 2023-07-15 12:00 UTC
    EXPECT_EQ(Ostrel::CTime::getDst(), 1);
    // getDst() takes no date, so its answer depends on the current time and the zone. Moving the
    // fake clock from July to January must change it from 1 to 0.
    clock.setRealtimeMicros(1673784000LL * 1000000);  // 2023-01-15 12:00 UTC
    EXPECT_EQ(Ostrel::CTime::getDst(), 0);
    // UTC has no summer time, whatever the date.
    useZone("UTC");
    EXPECT_EQ(Ostrel::CTime::getDst(), 0);
}

TEST_F(PlatformTime, MakeTimeRoundTrip) {
    struct Case {
        int y, mo, d, h, mi, s;
        uint64_t epoch;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0ull},
        {2000, 2, 29, 12, 0, 0, 951825600ull},
        {2023, 11, 14, 22, 13, 20, 1700000000ull},
        {2038, 1, 19, 3, 14, 8, 2147483648ull},  // past 32-bit seconds
        {2100, 3, 1, 0, 0, 0, 4107542400ull},
    };
    for (const Case& c : cases) {
        // SetUp has selected UTC, so the fields and the epoch value describe the same instant
        // without an offset.
        Ostrel::CTime t(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(t.makeTime(), c.epoch) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(Ostrel::CTime::timeToSeconds(c.y, c.mo, c.d, c.h, c.mi, c.s), c.epoch);
        // The way back builds the fields from the seconds. Comparing them one by one shows which
        // field is wrong; the final equality checks the object as a whole.
        Ostrel::CTime back(c.epoch);
        EXPECT_EQ(back.getYear(), c.y);
        EXPECT_EQ(back.getMonth(), c.mo);
        EXPECT_EQ(back.getDay(), c.d);
        EXPECT_EQ(back.getHour(), c.h);
        EXPECT_EQ(back.getMinute(), c.mi);
        EXPECT_EQ(back.getSecond(), c.s);
        EXPECT_TRUE(back == t);
    }
    // A default time is the epoch, not the current moment.
    EXPECT_EQ(fmt(Ostrel::CTime()), "1970-01-01 00:00:00");
    // Fields out of range are carried over, as a calendar does.
    EXPECT_EQ(fmt(Ostrel::CTime(2023, 2, 29, 0, 0, 0)), "2023-03-01 00:00:00");
    // A second of 60 carries through minute, hour, day, month and year, from the last minute of
    // 2023 into 2024.
    EXPECT_EQ(fmt(Ostrel::CTime(2023, 12, 31, 23, 59, 60)), "2024-01-01 00:00:00");
}

TEST_F(PlatformTime, LocalAndUtcFieldsInAnotherZone) {
    // In a POSIX zone string the sign is reversed: CET-1 lies one hour ahead of UTC. Summer time
    // runs from the last Sunday of March to the last Sunday of October.
    useZone(kCentralEurope);
    Ostrel::CTime local(1700000000ull);
    // The second argument selects UTC fields. Without it the same instant is broken down in the
    // current zone.
    Ostrel::CTime utc(1700000000ull, true);
    EXPECT_EQ(fmt(local), "2023-11-14 23:13:20") << "winter: UTC+1";
    EXPECT_EQ(fmt(utc), "2023-11-14 22:13:20");
    // makeTime reads the fields as local time, so 23:13:20 at UTC+1 goes back to 22:13:20 UTC,
    // which is 1700000000.
    EXPECT_EQ(local.makeTime(), 1700000000ull) << "local fields back to the same instant";
    Ostrel::CTime summer(1689422400ull);
    EXPECT_EQ(fmt(summer), "2023-07-15 14:00:00") << "summer: UTC+2";
    EXPECT_EQ(summer.makeTime(), 1689422400ull);
}

TEST_F(PlatformTime, FormatPatterns) {
    // Month, day, hour, minute and second all have one digit, so a missing leading zero would
    // show. The milliseconds, 42, must come out as 042.
    Ostrel::CTime t(2024, 3, 5, 7, 8, 9);
    t.setMilliSecond(42);
    // Characters that form no pattern are copied as they stand, such as the brackets and the T. A
    // pattern needs its full width: the lone s at the end of "no letters" is left alone.
    struct Case {
        const char* pattern;
        const char* text;
    } cases[] = {
        {"yyyy-MM-dd HH:mm:ss", "2024-03-05 07:08:09"},
        {"yyyyMMddHHmmss", "20240305070809"},
        {"dd/MM/yyyy", "05/03/2024"},
        {"HH:mm:ss.SSS", "07:08:09.042"},
        {"[yyyy] T HH", "[2024] T 07"},
        {"no letters", "no letters"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt(t, c.pattern), c.text) << c.pattern;
    char buf[32];
    EXPECT_EQ(t.format(buf, sizeof(buf)), 19) << "default pattern";
    EXPECT_STREQ(buf, "2024-03-05 07:08:09");
    // A null pattern means the default one, exactly as leaving the argument out. 19 is the length
    // of the text without its terminator.
    EXPECT_EQ(t.format(buf, sizeof(buf), nullptr), 19);
    EXPECT_STREQ(buf, "2024-03-05 07:08:09");
}

TEST_F(PlatformTime, FormatNeverOverrunsTheBuffer) {
    Ostrel::CTime t(2024, 3, 5, 7, 8, 9);
    // The sizes run across 20, the smallest buffer that holds the 19 characters and the
    // terminator.
    for (int size = 1; size <= 21; ++size) {
        // Eight guard bytes follow the area that format() is told about, so a write past the given
        // size would change a '#'.
        std::vector<char> buf(static_cast<size_t>(size) + 8, '#');
        const int n = t.format(buf.data(), size, "yyyy-MM-dd HH:mm:ss", 0);
        // One byte is kept for the terminator and the rest is filled as far as it goes: size 5
        // gives the 4 characters "2024", while sizes 20 and 21 both give 19.
        const int expect = std::min(size - 1, 19);
        EXPECT_EQ(n, expect) << size;
        EXPECT_EQ(buf[static_cast<size_t>(n)], '\0') << size;
        EXPECT_EQ(std::string(buf.data()), std::string("2024-03-05 07:08:09").substr(0, static_cast<size_t>(expect)));
        for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << size;
    }
    // With size 0 there is not even room for the terminator, so nothing may be written. A null
    // buffer also returns 0.
    char untouched = '#';
    EXPECT_EQ(t.format(&untouched, 0), 0);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(t.format(nullptr, 10), 0);
}

TEST_F(PlatformTime, ArithmeticAndComparison) {
    Ostrel::CTime t(2023, 12, 31, 23, 59, 59);
    t.setMilliSecond(500);
    // Adding and subtracting works in seconds and carries across day, month and year.
    EXPECT_EQ(fmt(t + 1), "2024-01-01 00:00:00");
    EXPECT_EQ((t + 1).getMilliSecond(), 500) << "the milliseconds go along";
    EXPECT_EQ(fmt(t - 86400), "2023-12-30 23:59:59");
    EXPECT_EQ(fmt(Ostrel::CTime(2024, 2, 28, 12, 0, 0) + 86400), "2024-02-29 12:00:00") << "leap day";
    EXPECT_EQ(fmt(Ostrel::CTime(2024, 2, 28, 12, 0, 0) + 2 * 86400), "2024-03-01 12:00:00");
    EXPECT_EQ(fmt(t + (-1)), "2023-12-31 23:59:58");
    Ostrel::CTime later(2024, 1, 1, 1, 0, 1);
    // The difference counts whole seconds: from 23:59:59 to 01:00:01 is one hour and two seconds,
    // 3602. The 500 milliseconds of t do not enter into it.
    EXPECT_EQ(later - t, 3602);
    EXPECT_EQ(t - later, -3602);

    Ostrel::CTime same(2023, 12, 31, 23, 59, 59);
    same.setMilliSecond(500);
    // Differs from t by a single millisecond, so the checks below fail if a comparison looks at
    // the seconds alone.
    Ostrel::CTime earlierMs(2023, 12, 31, 23, 59, 59);
    earlierMs.setMilliSecond(499);
    EXPECT_TRUE(t == same);
    EXPECT_FALSE(t != same);
    EXPECT_TRUE(t <= same && t >= same);
    EXPECT_FALSE(t < same || t > same);
    EXPECT_TRUE(earlierMs < t) << "milliseconds break a tie of seconds";
    EXPECT_TRUE(t != earlierMs);
    EXPECT_TRUE(t < later && later > t && t <= later && later >= t);
    EXPECT_FALSE(later < t);
    EXPECT_TRUE(Ostrel::CTime(2023, 12, 31, 23, 59, 58) < earlierMs) << "seconds before milliseconds";
}

TEST(PlatformTimeTable, OutsideTheTableIsZero) {
    // An index below zero or as high as 40 has no entry and is answered with 0.
    EXPECT_EQ(Ostrel::CTime::getTimeZonefromTable(-1), 0);
    EXPECT_EQ(Ostrel::CTime::getTimeZonefromTable(40), 0);
}

TEST(PlatformThread, ThreadIdsDifferPerThread) {
    const int mine = Ostrel::CThread::getCurrentThreadID();
    int other = 0;
    // The thread is joined in the same statement, so other has its value before it is read and the
    // two ids belong to separate threads.
    std::thread([&] { other = Ostrel::CThread::getCurrentThreadID(); }).join();
    EXPECT_GT(mine, 0);
    EXPECT_GT(other, 0);
    EXPECT_NE(mine, other);
    // The id is the kernel's thread id, as gettid gives it, and not the handle of the thread
    // library.
    EXPECT_EQ(mine, static_cast<int>(::gettid()));
}

// ---------------------------------------------------------------- last error, log filter, version

TEST(PlatformError, LastErrorIsPerThread) {
    Ostrel::setLastError(42);
    // Both start at -1, a value the checks do not accept, so a thread that did nothing would be
    // noticed.
    int seen = -1, afterSet = -1;
    std::thread([&] {
        seen = Ostrel::getLastError();
        Ostrel::setLastError(7);
        afterSet = Ostrel::getLastError();
    }).join();
    EXPECT_EQ(seen, 0) << "a new thread starts clear";
    EXPECT_EQ(afterSet, 7);
    EXPECT_EQ(Ostrel::getLastError(), 42) << "another thread's set does not reach here";
    // The error code lasts as long as the thread, so it is cleared for the tests that follow on
    // this one.
    Ostrel::setLastError(0);
    // Zero has a text of its own, and an unknown code gets a fixed text and not a null pointer.
    EXPECT_STREQ(Ostrel::getErrMsg(0), "no error");
    EXPECT_STREQ(Ostrel::getErrMsg(123456), "unknown error");
}

namespace {
// Holds its own copies of the texts, so a record can be checked after the logging call that
// produced it has returned.
struct FullRecord {
    int level = 0, line = 0;
    std::string module, file, function, buildId, text;
};
// ctx is the pointer given to setLogFilterSink, here a vector. That vector must stay alive until
// the sink is removed.
void fullSink(void* ctx, const Ostrel::LogFilterRecord& r) {
    static_cast<std::vector<FullRecord>*>(ctx)->push_back(
        FullRecord{r.level, r.line, r.module, r.file, r.function, r.buildId, r.text});
}
} // namespace

TEST(PlatformLogFilter, SinkReceivesEveryFieldFormatted) {
    std::vector<FullRecord> got;
    Ostrel::setLogFilterSink(&fullSink, &got);
    // The format covers a number, a string and a padded fraction: %05.1f prints 3.14159 as 3.1 and
    // fills with zeros to a width of five, giving 003.1.
    Ostrel::Ostrel_logFilter(6, "Mod", "/src/dir/file.cpp", "fn", 77, "b123", "x=%d %s|%05.1f", 5, "yz", 3.14159);
    // Null for module, file, function and build id is allowed; the sink gets empty strings that
    // can be read without a check.
    Ostrel::Ostrel_logFilter(2, nullptr, nullptr, nullptr, 0, nullptr, "plain");
    std::string huge(10000, 'q');
    Ostrel::Ostrel_logFilter(3, "M", "f", "g", 1, "b", "%s", huge.c_str());
    // The sink is removed before the checks, because a failed ASSERT leaves the test at once and
    // the sink would then point to a vector that is gone.
    Ostrel::setLogFilterSink(nullptr, nullptr);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].level, 6) << "the sink sees levels beyond the threshold too";
    EXPECT_EQ(got[0].module, "Mod");
    EXPECT_EQ(got[0].file, "/src/dir/file.cpp");
    EXPECT_EQ(got[0].function, "fn");
    EXPECT_EQ(got[0].line, 77);
    EXPECT_EQ(got[0].buildId, "b123");
    EXPECT_EQ(got[0].text, "x=5 yz|003.1");
    EXPECT_EQ(got[1].module, "") << "missing texts arrive empty";
    EXPECT_EQ(got[1].file, "");
    EXPECT_EQ(got[1].text, "plain");
    // The 10000 characters are cut to the first 4095.
    EXPECT_EQ(got[2].text, huge.substr(0, 4095)) << "an over-long message is cut, not overrun";

    LogCapture capture;  // the shared test helper sees the same route
    Ostrel::Ostrel_logFilter(4, "Cap", "a.cpp", "h", 9, "", "hello %d", 1);
    auto e = capture.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].text, "hello 1");
    EXPECT_EQ(e[0].module, "Cap");
}

TEST(PlatformLogFilter, WithoutSinkTheThresholdDecidesWhatReachesStderr) {
    // The threshold is global, so it is saved here and restored before the comparison at the end.
    const int saved = Ostrel::getLogFilterLevel();
    Ostrel::setLogFilterLevel(3);
    testing::internal::CaptureStderr();
    Ostrel::Ostrel_logFilter(2, "M", "/deep/path/err.cpp", "f", 12, "", "bad %s\n", "thing");
    // A backslash counts as a path separator as well, so just the last part of the file name is
    // printed for both path styles.
    Ostrel::Ostrel_logFilter(3, "M", "C:\\win\\warn.cpp", "f", 13, "", "careful\n");
    Ostrel::Ostrel_logFilter(4, "M", "info.cpp", "f", 14, "", "chatter\n");
    Ostrel::Ostrel_logFilter(6, "M", "debug.cpp", "f", 15, "", "noise\n");
    const std::string err = testing::internal::GetCapturedStderr();
    Ostrel::setLogFilterLevel(saved);
    // A lower number is more severe. With threshold 3, levels 2 and 3 are printed, while 4 and 6
    // are dropped. The line ends come from the messages; the filter adds none of its own.
    EXPECT_EQ(err, "[ERR][err.cpp:12] bad thing\n[WARN][warn.cpp:13] careful\n");
}

namespace {

// A conversion of our own ('%Y') that counts how often the filter formats.
std::atomic<int> g_formatted{0};
// Returns the number of characters written, which printf needs in order to report its own total.
int countingPrint(FILE* out, const struct printf_info*, const void* const*) {
    ++g_formatted;
    return std::fprintf(out, "Y");
}
// Tells printf that %Y takes one int from the argument list. Without this, the arguments after it
// could not be found. The type is stored only when there is room for it.
int countingArgs(const struct printf_info*, size_t n, int* types, int*) {
    if (n > 0) types[0] = PA_INT;
    return 1;
}
// Through the va_list entry, so the compiler's format check does not see '%Y'.
void filterEx(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Ostrel::logFilterEx(level, "M", "f.cpp", "fn", 1, "", format, ap);
    va_end(ap);
}

} // namespace

// Messages above the threshold cost no formatting when no sink wants them all.
TEST(PlatformLogFilter, LevelIsTestedBeforeFormatting) {
    // The new conversion applies to the whole process, so it is removed again at the end by
    // registering null functions for the same letter.
    ASSERT_EQ(register_printf_specifier('Y', countingPrint, countingArgs), 0);
    const int saved = Ostrel::getLogFilterLevel();
    // Without a sink a message is formatted when its level is not above the threshold: 3 with 3
    // formats, 4 with 3 does not, and a threshold of -1 drops even level 2. With a sink it is
    // formatted whatever the threshold.
    struct Case {
        int threshold;
        int level;
        int formats;
        bool sink;
    } cases[] = {{3, 6, 0, false}, {3, 4, 0, false}, {-1, 2, 0, false}, {3, 3, 1, false},
                 {3, 2, 1, false}, {6, 6, 1, false}, {-1, 6, 1, true},  {3, 4, 1, true}};
    std::vector<FullRecord> got;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threshold) + "/" + std::to_string(c.level) + (c.sink ? " sink" : ""));
        Ostrel::setLogFilterLevel(c.threshold);
        if (c.sink) Ostrel::setLogFilterSink(&fullSink, &got);
        // Set back for each row, so the count belongs to a single message.
        g_formatted = 0;
        testing::internal::CaptureStderr();
        filterEx(c.level, "value %Y\n", 1);
        const std::string err = testing::internal::GetCapturedStderr();
        Ostrel::setLogFilterSink(nullptr, nullptr);
        EXPECT_EQ(g_formatted.load(), c.formats);
        // Standard error stays empty in two cases: the message was filtered out, or a sink took
        // it. A message goes to one or the other, not to both.
        EXPECT_EQ(err.empty(), c.sink || c.formats == 0) << err;
    }
    Ostrel::setLogFilterLevel(saved);
    // Two rows install the sink, so two records are expected from the eight messages.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "value Y\n");
    ASSERT_EQ(register_printf_specifier('Y', nullptr, nullptr), 0);
}

TEST(PlatformVersion, ToStringAndPrint) {
    Ostrel::CVersion v("Corvalent", 3, 8, 2, "2413007", "Mar 10 2026");
    EXPECT_EQ(v.toString(), "Corvalent 3.8.2, 2413007, Mar 10 2026");
    EXPECT_EQ(v.major(), 3);
    EXPECT_EQ(v.minor(), 8);
    EXPECT_EQ(v.revision(), 2);
    testing::internal::CaptureStdout();
    // print() writes the same text as toString() and adds a line end.
    v.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Corvalent 3.8.2, 2413007, Mar 10 2026\n");
    // Null texts are treated as empty, but the separators stay, which leaves the leading blank and
    // the two commas.
    Ostrel::CVersion bare(nullptr, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(bare.toString(), " 0.0.0, , ");
    // A negative number and the largest int must come out whole, without being cut to a fixed
    // width.
    Ostrel::CVersion big("X", -1, 2147483647, 10000, "r", "d");
    EXPECT_EQ(big.toString(), "X -1.2147483647.10000, r, d");
}

// ---------------------------------------------------------------- file

namespace {
// Creates a directory of its own and removes it at the end. file() merely builds a path and
// remembers it for removal; it creates nothing. A file made without going through file() would
// keep the directory from being removed.
class TempDir {
public:
    TempDir() {
        std::string tmpl = testing::TempDir() + "platform_file_XXXXXX";
        // mkdtemp replaces the six X in place, so it needs a writable copy with a terminator.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        const char* made = mkdtemp(buf.data());
        // On failure the path stays empty. ok() then reports false and the destructor leaves the
        // directory alone.
        if (made) m_path = made;
    }
    ~TempDir() {
        // The files go first, because rmdir removes an empty directory only. Unlinking a name that
        // was never created fails without harm.
        for (const std::string& f : m_files) ::unlink(f.c_str());
        if (!m_path.empty()) ::rmdir(m_path.c_str());
    }
    std::string file(const char* name) {
        m_files.push_back(m_path + "/" + name);
        return m_files.back();
    }
    bool ok() const { return !m_path.empty(); }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// Reads in binary mode so that the bytes come back unchanged. A file that cannot be opened gives
// an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

TEST(PlatformFile, WriteAppendReadBack) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("out.txt");
    {
        Ostrel::CFile f;
        EXPECT_FALSE(f.isOpen());
        ASSERT_TRUE(f.open(path.c_str(), "w"));
        EXPECT_TRUE(f.isOpen());
        // The text form returns the number of bytes written: ten characters and the line end.
        EXPECT_EQ(f.write("first line\n"), 11);
        // The zero at the front shows that the form with a length does not stop at a terminator.
        const unsigned char bin[] = {0, 1, 2, 0xFF};
        EXPECT_EQ(f.write(bin, 4), 4);
        EXPECT_EQ(f.write(""), 0);
        // The file is read back through a second stream while f is still open, so without the
        // flush the bytes could still sit in f's buffer.
        EXPECT_EQ(f.flush(), 0);
        // The length is given because the literal contains a zero byte: 11 bytes of text plus 4
        // binary ones make 15.
        EXPECT_EQ(slurp(path), std::string("first line\n\0\1\2\xFF", 15)) << "flushed bytes are on disk";
        f.close();
        EXPECT_FALSE(f.isOpen());
    }
    {
        Ostrel::CFile f;
        // Append mode keeps what is there, so the 15 bytes grow to 19.
        ASSERT_TRUE(f.open(path.c_str(), "a"));
        EXPECT_EQ(f.write("tail"), 4);
    }  // the destructor closes and flushes
    EXPECT_EQ(slurp(path), std::string("first line\n\0\1\2\xFFtail", 19));
    {
        Ostrel::CFile f;
        ASSERT_TRUE(f.open(path.c_str(), "w"));
        // The first open has already emptied the file, so appending one character leaves "x" and
        // nothing else.
        ASSERT_TRUE(f.open(path.c_str(), "a")) << "reopening closes the first";
        EXPECT_EQ(f.write("x"), 1);
    }
    EXPECT_EQ(slurp(path), "x") << "\"w\" truncated it";
}

TEST(PlatformFile, FailuresAreReported) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Ostrel::CFile f;
    // The path runs through a directory that does not exist. Mode "w" creates files but not
    // directories, so the open fails.
    EXPECT_FALSE(f.open((dir.file("missing") + "/sub/file.txt").c_str(), "w"));
    EXPECT_FALSE(f.isOpen());
    // Writing or flushing without an open file gives -1, which differs from the 0 that an empty
    // text returns on an open one.
    EXPECT_EQ(f.write("text"), -1);
    EXPECT_EQ(f.write("abc", 3), -1);
    EXPECT_EQ(f.flush(), -1);
    EXPECT_FALSE(f.open(nullptr, "w"));
    EXPECT_FALSE(f.open(dir.file("n").c_str(), nullptr));
    // Opened successfully on purpose: the -1 results below are then due to the null source and not
    // to a closed file.
    ASSERT_TRUE(f.open(dir.file("ok").c_str(), "w"));
    // The cast selects the form that takes a text, since a bare nullptr does not say which one is
    // meant.
    EXPECT_EQ(f.write(static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(f.write(nullptr, 3), -1);
    f.close();
    f.close();  // twice is harmless
}

// ---------------------------------------------------------------- random source

TEST(PlatformRandom, FaultSwitchReportsTheFailingStep) {
    struct Case {
        Ostrel::RandomStep fault;
        bool ok;
    } cases[] = {{Ostrel::RandomStep::acquire, false},
                 {Ostrel::RandomStep::generate, false},
                 {Ostrel::RandomStep::none, true}};
    for (const Case& c : cases) {
        Ostrel::setRandomFault(c.fault);
        unsigned char buf[32];
        // A known pattern makes any write visible. On failure the buffer must still hold it, so a
        // caller never sees half-made random bytes.
        std::memset(buf, 0x5A, sizeof(buf));
        // step and err start with values that do not mean success, so a successful call has to set
        // them to none and 0 itself.
        Ostrel::RandomStep step = Ostrel::RandomStep::generate;
        unsigned int err = 12345;
        const bool ok = Ostrel::systemRandom(buf, sizeof(buf), &step, &err);
        // A second request without the out-parameters must meet the same fault and end the same
        // way.
        unsigned char small[4] = {1, 2, 3, 4};
        EXPECT_EQ(Ostrel::systemRandom(small, 4), c.ok) << "the out-parameters are optional";
        // The switch is global, so it is turned off before the checks; a failed ASSERT would
        // otherwise leave the fault on for later tests.
        Ostrel::setRandomFault(Ostrel::RandomStep::none);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(step, c.fault) << "the step that failed, none on success";
        if (c.ok) {
            EXPECT_EQ(err, 0u);
            bool changed = false;
            // The chance that 32 random bytes all equal the pattern is 1 in 2 to the power of 256,
            // so one changed byte is enough to show that the buffer was filled.
            for (unsigned char b : buf) changed |= b != 0x5A;
            EXPECT_TRUE(changed);
        } else {
            EXPECT_NE(err, 0u) << "an error code with the failure";
            for (unsigned char b : buf) ASSERT_EQ(b, 0x5A) << "the buffer is left as it was";
        }
    }
}

// A source that fails part way through a long request: nothing of what was
// made before the failure reaches the caller.
TEST(PlatformRandom, FailureAfterTheFirstChunkLeavesTheBufferAsItWas) {
    // Each failure point lies before the end of its request: 257 with 256 fails with one byte to
    // go, and 256 with 0 fails at the very start.
    struct Case {
        unsigned int len;
        long long failAfter;
    } cases[] = {{300, 256}, {1000, 512}, {1000, 768}, {257, 256}, {100000, 65536}, {256, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + " failing after " + std::to_string(c.failAfter));
        std::vector<unsigned char> buf(c.len, 0xA5);
        Ostrel::setRandomFaultAfter(c.failAfter);
        Ostrel::RandomStep step = Ostrel::RandomStep::none;
        unsigned int err = 0;
        const bool ok = Ostrel::systemRandom(buf.data(), c.len, &step, &err);
        std::vector<unsigned char> viaRand(c.len, 0xA5);
        // Calvess_Rand meets the same fault. It must answer -1 and likewise leave its buffer
        // alone.
        const int rc = Calvess_Rand(viaRand.data(), c.len);
        // A negative value switches the fault off. That happens before the checks, so no later
        // test runs into it.
        Ostrel::setRandomFaultAfter(-1);
        EXPECT_FALSE(ok);
        EXPECT_EQ(step, Ostrel::RandomStep::generate);
        EXPECT_NE(err, 0u);
        // A full count of the pattern means that not one byte was replaced, the part made before
        // the failure included.
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xA5), static_cast<long>(c.len));
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(std::count(viaRand.begin(), viaRand.end(), 0xA5), static_cast<long>(c.len));
    }
    // Past the point of failure the request succeeds and fills everything.
    std::vector<unsigned char> buf(1000, 0);
    // The limit equals the request, so the thousand bytes are made before the fault could strike.
    Ostrel::setRandomFaultAfter(1000);
    EXPECT_TRUE(Ostrel::systemRandom(buf.data(), 1000));
    Ostrel::setRandomFaultAfter(-1);
    // About 1000 / 256, or 4, zero bytes are expected by chance. The limit of 100 lies far above
    // that and far below what an unfilled stretch of a few hundred bytes would give.
    EXPECT_LT(std::count(buf.begin(), buf.end(), 0), 100);
}

TEST(PlatformRandom, FillsLongBuffersWholly) {
    // Longer than the source's inner chunk: every part of the buffer is filled.
    std::vector<unsigned char> buf(1000, 0);
    ASSERT_TRUE(Ostrel::systemRandom(buf.data(), static_cast<unsigned int>(buf.size())));
    // Checking in blocks of 100 finds a gap anywhere in the buffer, where a total count might hide
    // it. By chance a block holds less than one zero byte on average.
    for (size_t start = 0; start < buf.size(); start += 100) {
        int nonZero = 0;
        for (size_t i = start; i < start + 100; ++i) nonZero += buf[i] != 0;
        EXPECT_GT(nonZero, 50) << "block at " << start;
    }
    Ostrel::RandomStep step = Ostrel::RandomStep::none;
    // A null buffer with a length is an error and names a step, while null with length 0 is a
    // request for nothing and succeeds.
    EXPECT_FALSE(Ostrel::systemRandom(nullptr, 4, &step));
    EXPECT_NE(step, Ostrel::RandomStep::none);
    EXPECT_TRUE(Ostrel::systemRandom(nullptr, 0));
}

// ---------------------------------------------------------------- media sender and buffer

namespace {

// A packet that counts its release and frees itself.
class CountedPacket : public Quorvane::CMediaPacket {
public:
    // Must be created with new, since Release() deletes it. The counter belongs to the test and
    // has to outlive the packet.
    CountedPacket(std::string bytes, std::atomic<int>* released) : m_bytes(std::move(bytes)), m_released(released) {}
    void Release() override {
        // Counted before the delete, because the pointer to the counter is itself a member.
        ++*m_released;
        delete this;
    }
    unsigned char* GetBuffer() override { return reinterpret_cast<unsigned char*>(&m_bytes[0]); }
    unsigned int length() const { return static_cast<unsigned int>(m_bytes.size()); }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    std::atomic<int>* m_released;
};

// What a sender wrote and handed over, in order, and on which threads.
class Wire {
public:
    // Takes the place of the network and runs on the sender's thread. It records the full bytes
    // even when shortBy() makes it report fewer, so a test can check the content and the reported
    // length separately.
    int write(const unsigned char* data, unsigned int len) {
        // Waits before taking the lock, so a test can still read events() while a write is held
        // up, and a held-up write has left no event yet.
        if (m_block) m_gate.wait();
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.push_back("w:" + std::string(reinterpret_cast<const char*>(data), len));
        m_threads.insert(std::this_thread::get_id());
        return m_shortBy ? static_cast<int>(len) - m_shortBy : static_cast<int>(len);
    }
    // Receives a packet of frame information with its length and the result of the write it
    // belongs to. The cast holds because the tests put in CountedPackets alone. The bytes are
    // copied now, since the packet is released after the call.
    void sent(Quorvane::CMediaPacket* info, int infoLen, int written) {
        std::lock_guard<std::mutex> g(m_mutex);
        auto* p = static_cast<CountedPacket*>(info);
        m_events.push_back("i:" + p->bytes() + "," + std::to_string(infoLen) + "," + std::to_string(written));
        m_threads.insert(std::this_thread::get_id());
    }
    Quorvane::CMediaStreamSender::Sink sink() { return Quorvane::CMediaStreamSender::Sink(this, &Wire::write); }
    Quorvane::CMediaStreamSender::SendProc proc() {
        return Quorvane::CMediaStreamSender::SendProc(this, &Wire::sent);
    }
    // Returns a copy made under the lock, as a sender's thread may be adding events at the same
    // time.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_threads;
    }
    void shortBy(int n) { m_shortBy = n; }
    void blockUntilOpened() { m_block = true; }
    // Opens the gate for good: the flag stays set, so writes that come later pass without waiting.
    void open() {
        std::lock_guard<std::mutex> g(m_gateMutex);
        m_open = true;
        m_gateCv.notify_all();
    }

private:
    // Waits for the flag and not just for the signal, so an open() that comes first is not missed.
    // The five-second limit keeps a test that never opens the gate from hanging; the write then
    // simply goes on.
    struct GateWait {
        Wire* w;
        void wait() {
            std::unique_lock<std::mutex> g(w->m_gateMutex);
            w->m_gateCv.wait_for(g, 5s, [this] { return w->m_open; });
        }
    };
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::set<std::thread::id> m_threads;
    std::atomic<int> m_shortBy{0};
    std::atomic<bool> m_block{false};
    std::mutex m_gateMutex;
    std::condition_variable m_gateCv;
    bool m_open = false;
    GateWait m_gate{this};
};

// Senders come from Create() and must go back through Destroy(), so the smart pointer cannot use a
// plain delete.
struct SenderDeleter {
    void operator()(Quorvane::CMediaStreamSender* s) const { Quorvane::CMediaStreamSender::Destroy(s); }
};
using SenderPtr = std::unique_ptr<Quorvane::CMediaStreamSender, SenderDeleter>;

// The sink refers to wire by address, so the wire has to outlive the sender. In the tests it is
// therefore declared first.
SenderPtr makeSender(Wire& wire) {
    SenderPtr s(Quorvane::CMediaStreamSender::Create());
    s->setSink(wire.sink());
    return s;
}

// Hands the new packet over to the buffer, which sees to its release. The length is read before
// Put() starts, as the packet may be gone by the time the call returns.
int put(Quorvane::CMediaBuffer& buf, const std::string& bytes, int flag, std::atomic<int>& released) {
    auto* p = new CountedPacket(bytes, &released);
    return buf.Put(p, p->length(), flag);
}

// Builds the expected event list: written entries are recorded with the prefix "w:", hand-overs of
// information with "i:".
std::vector<std::string> writes(std::initializer_list<const char*> texts) {
    std::vector<std::string> v;
    for (const char* t : texts) v.push_back(std::string("w:") + t);
    return v;
}

} // namespace

TEST(PlatformMediaSender, MediaEntriesReachTheSinkInOrderOnTheSendersThread) {
    std::atomic<int> released{0};
    Wire wire;
    {
        Quorvane::CMediaBuffer buffer;
        SenderPtr sender = makeSender(wire);
        ASSERT_EQ(buffer.AddSender(sender.get()), 0);
        buffer.EnableAutoSend();
        std::vector<std::string> expect;
        uint64_t bytes = 0;
        for (int i = 0; i < 40; ++i) {
            std::string b = "pkt" + std::to_string(i);
            ASSERT_EQ(put(buffer, b, 1, released), 0);
            expect.push_back("w:" + b);
            bytes += b.size();
            // Other data sent directly to the sender joins the same queue, so it must come out
            // between pkt20 and pkt21.
            if (i == 20) {
                ASSERT_EQ(sender->SendOtherData("side", 4), 0);
                expect.push_back("w:side");
                bytes += 4;
            }
        }
        // Waits until the queued entries have been dealt with. Without it the checks below would
        // race with the sender's thread.
        sender->flush();
        EXPECT_EQ(wire.events(), expect);
        EXPECT_EQ(sender->bytesSent(), bytes);
        // 40 packets and the piece of side data. That piece counts as sent but is not a packet
        // object, so 40 releases are expected and not 41.
        EXPECT_EQ(sender->packetsSent(), 41u);
        EXPECT_EQ(released, 40) << "each packet released once it was written";
        auto threads = wire.threads();
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "written on the sender's thread";
        // The sender is declared after the buffer and so destroyed before it. Taking it out first
        // keeps the buffer from referring to a sender that is gone.
        EXPECT_EQ(buffer.DelSender(sender.get()), 0);
    }
    EXPECT_EQ(released, 40);
}

TEST(PlatformMediaSender, OnlyTheWrittenLengthGoesOut) {
    std::atomic<int> released{0};
    Wire wire;
    Quorvane::CMediaBuffer buffer;
    SenderPtr sender = makeSender(wire);
    buffer.AddSender(sender.get());
    buffer.EnableAutoSend();
    auto* p = new CountedPacket("abcdefgh", &released);
    // The packet holds eight bytes, but the length given to Put() decides what is written, so
    // "abc" goes out.
    ASSERT_EQ(buffer.Put(p, 3, 1), 0);
    sender->flush();
    EXPECT_EQ(wire.events(), writes({"abc"}));
    buffer.DelSender(sender.get());
}

TEST(PlatformMediaSender, SideEntriesAreNotWrittenButReleased) {
    std::atomic<int> released{0};
    Wire wire;
    Quorvane::CMediaBuffer buffer;
    SenderPtr sender = makeSender(wire);
    buffer.AddSender(sender.get());
    buffer.EnableAutoSend();
    // Flag 1 marks a media entry. Entries with 0 or 2 pass through the queue without being written
    // or counted as sent, yet they are released like the others.
    put(buffer, "a", 1, released);
    put(buffer, "side0", 0, released);
    put(buffer, "b", 1, released);
    put(buffer, "side2", 2, released);
    sender->flush();
    EXPECT_EQ(wire.events(), writes({"a", "b"}));
    EXPECT_EQ(released, 4);
    EXPECT_EQ(sender->packetsSent(), 2u);
    buffer.DelSender(sender.get());
}

TEST(PlatformMediaSender, FrameInfoGoesToTheSendProcAfterItsMediaEntry) {
    std::atomic<int> released{0};
    Wire wire;
    wire.shortBy(2);  // the sink writes all but two bytes
    Quorvane::CMediaBuffer buffer;
    SenderPtr sender = makeSender(wire);
    // The return value tells whether a procedure is attached: 0 for an empty one, 1 for a usable
    // one.
    EXPECT_EQ(sender->AttachSendProc(Quorvane::CMediaStreamSender::SendProc()), 0) << "empty procedure";
    EXPECT_EQ(sender->AttachSendProc(wire.proc()), 1);
    buffer.AddSender(sender.get());
    buffer.EnableAutoSend();

    auto* info = new CountedPacket("INFO", &released);
    // The information waits for the next media entry. The side entry in between neither triggers
    // nor consumes it.
    ASSERT_EQ(buffer.PutFrameInfo(info, 12), 0);
    put(buffer, "side", 0, released);  // side data is not the media entry
    put(buffer, "media-1", 1, released);
    put(buffer, "media-2", 1, released);
    auto* info2 = new CountedPacket("NEXT", &released);
    ASSERT_EQ(buffer.PutFrameInfo(info2, 4), 0);
    put(buffer, "media-3", 1, released);
    sender->flush();
    // "media-1" has 7 bytes and the sink reports 2 fewer, so the procedure gets 5, next to the
    // length 12 given with the information. media-2 has no information of its own and causes no
    // call.
    EXPECT_EQ(wire.events(), (std::vector<std::string>{"w:media-1", "i:INFO,12,5", "w:media-2", "w:media-3",
                                                       "i:NEXT,4,5"}));
    EXPECT_EQ(released, 6) << "info packets released after their hand-over";

    // Detached: media still goes out, info is released without a call.
    EXPECT_EQ(sender->DetachSendProc(), 0);
    buffer.PutFrameInfo(new CountedPacket("GONE", &released), 4);
    put(buffer, "media-4", 1, released);
    sender->flush();
    EXPECT_EQ(wire.events().back(), "w:media-4");
    EXPECT_EQ(released, 8);
    buffer.DelSender(sender.get());
}

TEST(PlatformMediaSender, TwoSendersEachGetEveryPacket) {
    std::atomic<int> released{0};
    Wire w1, w2;
    {
        Quorvane::CMediaBuffer buffer;
        SenderPtr s1 = makeSender(w1), s2 = makeSender(w2);
        ASSERT_EQ(buffer.AddSender(s1.get()), 0);
        ASSERT_EQ(buffer.AddSender(s2.get()), 0);
        // A refused second add leaves the list as it was, so the count stays 2 and s1 does not get
        // the packets twice.
        EXPECT_EQ(buffer.AddSender(s1.get()), -1) << "already added";
        EXPECT_EQ(buffer.AddSender(nullptr), -1);
        EXPECT_EQ(buffer.senderCount(), 2);
        buffer.EnableAutoSend();
        for (const char* b : {"one", "two", "three"}) put(buffer, b, 1, released);
        // Both senders share the packets, so both must be done before the release count is final.
        s1->flush();
        s2->flush();
        EXPECT_EQ(w1.events(), writes({"one", "two", "three"}));
        EXPECT_EQ(w2.events(), writes({"one", "two", "three"}));
        EXPECT_EQ(released, 3) << "released once, by the last sender done with it";
        EXPECT_NE(*w1.threads().begin(), *w2.threads().begin()) << "each sender writes on its own thread";
        buffer.DelSender(s1.get());
        buffer.DelSender(s2.get());
    }
    EXPECT_EQ(released, 3);
}

TEST(PlatformMediaSender, DelSenderStopsDelivery) {
    std::atomic<int> released{0};
    Wire w1, w2;
    Quorvane::CMediaBuffer buffer;
    SenderPtr s1 = makeSender(w1), s2 = makeSender(w2);
    buffer.AddSender(s1.get());
    buffer.AddSender(s2.get());
    buffer.EnableAutoSend();
    put(buffer, "before", 1, released);
    // Makes sure that "before" has been written before s1 is taken out, since removal could
    // otherwise come first.
    s1->flush();
    ASSERT_EQ(buffer.DelSender(s1.get()), 0);
    EXPECT_EQ(buffer.DelSender(s1.get()), -1) << "not added any more";
    EXPECT_EQ(buffer.senderCount(), 1);
    put(buffer, "after", 1, released);
    // A removed sender can still be flushed, and its record must not have grown.
    s1->flush();
    s2->flush();
    EXPECT_EQ(w1.events(), writes({"before"}));
    EXPECT_EQ(w2.events(), writes({"before", "after"}));
    EXPECT_EQ(released, 2);
    buffer.DelSender(s2.get());
}

TEST(PlatformMediaSender, WithoutSenderAPacketIsReleasedAtOnce) {
    std::atomic<int> released{0};
    Quorvane::CMediaBuffer buffer;
    buffer.EnableAutoSend();
    // With nobody to send to, Put() still succeeds and releases the packet before it returns, so
    // no flush is needed for the check.
    EXPECT_EQ(put(buffer, "lost", 1, released), 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(buffer.PutFrameInfo(new CountedPacket("info", &released), 4), 0);
    EXPECT_EQ(released, 2);
    // A null packet is refused with -1, for media as well as for frame information.
    EXPECT_EQ(buffer.Put(nullptr, 4, 1), -1);
    EXPECT_EQ(buffer.PutFrameInfo(nullptr, 4), -1);
}

TEST(PlatformMediaSender, PacketsPutBeforeAutoSendWaitForIt) {
    std::atomic<int> released{0};
    Wire wire;
    Quorvane::CMediaBuffer buffer;
    SenderPtr sender = makeSender(wire);
    buffer.AddSender(sender.get());
    for (const char* b : {"p1", "p2", "p3"}) put(buffer, b, 1, released);
    sender->flush();
    // Gives an entry sent too early some time to appear, as the flush alone would not wait for
    // something that was never queued.
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(wire.events().empty()) << "nothing goes out before auto-send";
    EXPECT_EQ(released, 0) << "held by the buffer";
    buffer.EnableAutoSend();
    // The packets held back go out ahead of this one, so the order of the Put() calls is kept
    // across the switch.
    put(buffer, "p4", 1, released);
    sender->flush();
    EXPECT_EQ(wire.events(), writes({"p1", "p2", "p3", "p4"}));
    EXPECT_EQ(released, 4);
    buffer.DelSender(sender.get());
}

TEST(PlatformMediaSender, BufferDestroyedBeforeAutoSendReleasesWhatItHeld) {
    std::atomic<int> released{0};
    {
        Quorvane::CMediaBuffer buffer;
        for (const char* b : {"x", "y"}) put(buffer, b, 1, released);
        EXPECT_EQ(released, 0);
    }
    // The buffer's destructor lets go of the two packets that it never passed on.
    EXPECT_EQ(released, 2);
}

TEST(PlatformMediaSender, DestroyingASenderWithAQueueReleasesEverything) {
    std::atomic<int> released{0};
    Wire wire;
    wire.blockUntilOpened();  // the first write holds the thread, so the rest queue up
    {
        Quorvane::CMediaBuffer buffer;
        SenderPtr sender = makeSender(wire);
        // With a procedure attached, J is kept for a media entry to follow. That is the state in
        // which destruction must still release it.
        sender->AttachSendProc(wire.proc());
        buffer.AddSender(sender.get());
        buffer.EnableAutoSend();
        buffer.PutFrameInfo(new CountedPacket("I", &released), 1);
        for (int i = 0; i < 20; ++i) put(buffer, "q" + std::to_string(i), 1, released);
        buffer.PutFrameInfo(new CountedPacket("J", &released), 1);  // waits for a media entry that never comes
        // Taking the sender out of the buffer does not wait for its queue; the entries are left
        // for the sender's own destruction to release.
        ASSERT_EQ(buffer.DelSender(sender.get()), 0);
        // Destroying may have to wait for the write that is stuck at the gate, so it runs on
        // another thread while this one opens the gate. The pause makes it likely that the
        // destruction has begun by then.
        std::thread destroyer([&] { sender.reset(); });
        std::this_thread::sleep_for(20ms);
        wire.open();
        destroyer.join();
    }
    EXPECT_EQ(released, 22) << "queued, in-flight and waiting entries all released";
}

// Idle senders are woken one after another, each by the one before it: every
// sender still gets every entry, in order, whether it sleeps, writes or lags.
TEST(PlatformMediaSender, ManySendersGetEveryEntryInBurstsAndTrickles) {
    std::atomic<int> released{0};
    constexpr int kSenders = 8;
    // Held by pointer because a Wire contains mutexes and a pointer to itself and cannot be moved,
    // and because the sinks keep its address while the vector grows.
    std::vector<std::unique_ptr<Wire>> wires;
    // Declared after the wires, so the senders are destroyed first and cannot write to a wire that
    // is gone.
    std::vector<SenderPtr> senders;
    {
        Quorvane::CMediaBuffer buffer;
        for (int i = 0; i < kSenders; ++i) {
            wires.push_back(std::make_unique<Wire>());
            senders.push_back(makeSender(*wires.back()));
            ASSERT_EQ(buffer.AddSender(senders.back().get()), 0);
        }
        buffer.EnableAutoSend();
        std::vector<std::string> expect;
        int n = 0;
        for (int round = 0; round < 30; ++round) {
            // A burst (senders busy or behind), then single entries with pauses (senders asleep).
            for (int i = 0; i < 10; ++i, ++n) {
                expect.push_back("w:e" + std::to_string(n));
                ASSERT_EQ(put(buffer, "e" + std::to_string(n), 1, released), 0);
            }
            if (round % 3 == 0) {
                // The pause lets the senders fall asleep, so the next entry has to wake them.
                // Without it the test would cover busy senders alone.
                std::this_thread::sleep_for(1ms);
                expect.push_back("w:e" + std::to_string(n));
                ASSERT_EQ(put(buffer, "e" + std::to_string(n++), 1, released), 0);
            }
        }
        for (auto& s : senders) s->flush();
        for (int i = 0; i < kSenders; ++i) EXPECT_EQ(wires[static_cast<size_t>(i)]->events(), expect) << "sender " << i;
        // 30 bursts of 10 and a single entry in every third round make 310. Each packet is
        // released once, although eight senders wrote it.
        EXPECT_EQ(released, n);
        for (auto& s : senders) buffer.DelSender(s.get());
    }
}

// Stalled senders at the places that would pass wake-ups on (the first, one
// further on, several) hold back none of the others.
TEST(PlatformMediaSender, StalledSendersDoNotHoldBackTheOthers) {
    // Each set lists the positions, in the order of adding, of the senders whose first write
    // blocks.
    const std::vector<std::vector<size_t>> stalledSets = {{0}, {1}, {2}, {0, 1, 2}, {1, 3, 4}};
    constexpr size_t kSenders = 7;
    for (const auto& stalled : stalledSets) {
        std::atomic<int> released{0};
        std::vector<std::unique_ptr<Wire>> wires;
        std::vector<SenderPtr> senders;
        Quorvane::CMediaBuffer buffer;
        for (size_t i = 0; i < kSenders; ++i) {
            wires.push_back(std::make_unique<Wire>());
            // The gate is closed before the sender exists, so its very first write is held up.
            if (std::find(stalled.begin(), stalled.end(), i) != stalled.end()) wires.back()->blockUntilOpened();
            senders.push_back(makeSender(*wires.back()));
            buffer.AddSender(senders.back().get());
        }
        buffer.EnableAutoSend();
        auto isStalled = [&](size_t i) { return std::find(stalled.begin(), stalled.end(), i) != stalled.end(); };
        // Skips the stalled senders, since flushing one would wait until its gate opens.
        auto flushMoving = [&] {
            for (size_t i = 0; i < kSenders; ++i)
                if (!isStalled(i)) senders[i]->flush();
        };
        put(buffer, "a", 1, released);
        flushMoving();
        std::this_thread::sleep_for(5ms);  // the others asleep again, the stalled ones still in their writes
        put(buffer, "b", 1, released);
        flushMoving();
        put(buffer, "c", 1, released);
        flushMoving();
        for (size_t i = 0; i < kSenders; ++i) {
            if (isStalled(i)) {
                // Wire records a write after passing the gate, so a stalled sender shows nothing
                // yet, not even the entry it has taken.
                EXPECT_TRUE(wires[i]->events().empty()) << i;
            } else {
                EXPECT_EQ(wires[i]->events(), writes({"a", "b", "c"})) << "sender " << i << " with " << stalled.size()
                                                                       << " stalled from " << stalled[0];
            }
        }
        for (size_t i : stalled) {
            // Once its gate is open, the sender must work off what has gathered, in order and
            // without a gap.
            wires[i]->open();
            senders[i]->flush();
            EXPECT_EQ(wires[i]->events(), writes({"a", "b", "c"})) << i;
        }
        // A packet lives until the last sender is done with it, so the full count is reached only
        // now that the stalled ones have caught up.
        EXPECT_EQ(released, 3);
        for (auto& s : senders) buffer.DelSender(s.get());
    }
}

TEST(PlatformMediaSender, ASenderGoneBeforeItsEntryStillLetsTheNextOneWake) {
    std::atomic<int> released{0};
    Wire w2;
    Quorvane::CMediaBuffer buffer;
    SenderPtr s2 = makeSender(w2);
    std::vector<std::string> expect;
    for (int i = 0; i < 50; ++i) {
        Wire w1;
        SenderPtr s1 = makeSender(w1);
        // s1 first: the wake-up for s2 goes through it.
        buffer.DelSender(s2.get());
        buffer.AddSender(s1.get());
        buffer.AddSender(s2.get());
        if (i == 0) buffer.EnableAutoSend();
        // Every second pass lets both threads go idle first; the others put the entry while s1 may
        // still be starting up. The wake-up has to work in both states.
        if (i % 2) std::this_thread::sleep_for(1ms);  // both asleep
        const std::string b = "x" + std::to_string(i);
        expect.push_back("w:" + b);
        put(buffer, b, 1, released);
        // s1 may disappear with the entry unread. The chain to s2 must not break, and s1's share
        // in the packet must be given back, or the 50 releases at the end would not add up.
        buffer.DelSender(s1.get());
        s1.reset();  // perhaps before its thread took the entry
        s2->flush();
        ASSERT_EQ(w2.events(), expect);
    }
    EXPECT_EQ(released, 50);
    buffer.DelSender(s2.get());
}

// ---------------------------------------------------------------- console

namespace {
// Keeps the arguments of the last echoCommand call as strings, so they can be checked after the
// command has returned.
std::vector<std::string> g_lastArgs;
// Returns the argument count, which lets a test check that R3Execute passes a handler's result on.
// Output goes through R3Printf and can therefore be captured.
int echoCommand(int argc, char** argv) {
    g_lastArgs.assign(argv, argv + argc);
    if (argv[argc] != nullptr) return -100;  // argv ends with a null, as main's does
    // Starts at 1 to leave out the command's name, and puts the blank before each argument but the
    // first, so the line has none at its end.
    for (int i = 1; i < argc; ++i) Quorvane::R3Printf("%s%s", i > 1 ? " " : "", argv[i]);
    Quorvane::R3Printf("\n");
    return argc;
}
int otherCommand(int, char**) { return 77; }
} // namespace

TEST(PlatformConsole, RegisterExecuteAndCaptureOutput) {
    EXPECT_FALSE(Quorvane::R3IsRegistered("plat_echo"));
    ASSERT_EQ(Quorvane::R3Register(&echoCommand, "plat_echo", "prints its arguments"), 0);
    EXPECT_TRUE(Quorvane::R3IsRegistered("plat_echo"));
    std::string out;
    // From here on output is added to the string and not printed. The console keeps the pointer,
    // so the capture must be ended before the string goes out of scope.
    Quorvane::R3SetCapture(&out);
    // Blanks and tabs both separate, several in a row count as one, and the blank at the end makes
    // no empty argument. The name itself is counted, which gives 4.
    EXPECT_EQ(Quorvane::R3Execute("plat_echo  alpha\tbeta   7 "), 4) << "the handler's result";
    EXPECT_EQ(g_lastArgs, (std::vector<std::string>{"plat_echo", "alpha", "beta", "7"}));
    // Like printf, it returns the number of characters, here the five of "n=5 x". The capture goes
    // on adding to the string after the echoed line.
    EXPECT_EQ(Quorvane::R3Printf("n=%d %s", 5, "x"), 5);
    Quorvane::R3SetCapture(nullptr);
    EXPECT_EQ(out, "alpha beta 7\nn=5 x");

    testing::internal::CaptureStdout();
    Quorvane::R3Printf("to stdout %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout 1\n") << "no capture: standard output";

    ASSERT_EQ(Quorvane::R3Register(&otherCommand, "plat_other", ""), 0);
    // The result comes straight from the handler, so 77 also proves that the right one of the two
    // commands was chosen.
    EXPECT_EQ(Quorvane::R3Execute("plat_other"), 77);
    // An unknown name, an empty line, a line of blanks and null give -1, and no handler is run.
    EXPECT_EQ(Quorvane::R3Execute("plat_missing arg"), -1);
    EXPECT_EQ(Quorvane::R3Execute(""), -1);
    EXPECT_EQ(Quorvane::R3Execute("   "), -1);
    EXPECT_EQ(Quorvane::R3Execute(nullptr), -1);
    // A missing handler and a null or empty name are refused, and nothing is left registered under
    // the name.
    EXPECT_EQ(Quorvane::R3Register(nullptr, "plat_null", "h"), -1);
    EXPECT_EQ(Quorvane::R3Register(&otherCommand, nullptr, "h"), -1);
    EXPECT_EQ(Quorvane::R3Register(&otherCommand, "", "h"), -1);
    EXPECT_FALSE(Quorvane::R3IsRegistered("plat_null"));
    EXPECT_FALSE(Quorvane::R3IsRegistered(nullptr));
}

TEST(PlatformConsole, LongOutputIsCutNotOverrun) {
    std::string out;
    Quorvane::R3SetCapture(&out);
    std::string big(6000, 'k');
    // Of the 6000 characters the first 4095 arrive; the rest is dropped without an error.
    Quorvane::R3Printf("%s", big.c_str());
    Quorvane::R3SetCapture(nullptr);
    EXPECT_EQ(out, big.substr(0, 4095));
}
