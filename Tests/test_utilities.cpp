// Shared utilities: NTP fraction, zone clock and table, frame kinds, random
// source, error throttle, checksums, version registration.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Corvalent/Util/Defs.h"
#include "Ostrel/SysRandom.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using corvalent_test::FakeClock;
using corvalent_test::LogCapture;

// The result is the fraction of the second times 2^32: 3.25 leaves 0.25, which is 0x40000000. The
// fractions used here are exact in binary, so the results can be compared for equality.
TEST(Utilities, NtpFraction) {
    struct Case {
        double seconds;
        unsigned int fraction;
    } cases[] = {{0.5, 0x80000000u}, {3.25, 0x40000000u}, {0.0, 0u}, {1700000000.75, 0xC0000000u}, {2.0, 0u}};
    for (const Case& c : cases) EXPECT_EQ(getLower32BitsNtpTime(c.seconds), c.fraction) << c.seconds;
    LogCapture logs;
    EXPECT_EQ(getLower32BitsNtpTime(-0.5), 0u);
    EXPECT_EQ(logs.countContaining("The time less than 0"), 1u);
    // No whole part in 64 bits: refused, never cast.
    const double refused[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 18446744073709551616.0, 1e300};
    // 2^64 is the first value that no longer fits 64 bits, and casting such a double is undefined
    // behaviour in C++. Either message will do, but there must be exactly one.
    for (double t : refused) {
        LogCapture one;
        EXPECT_EQ(getLower32BitsNtpTime(t), 0u) << t;
        EXPECT_EQ(one.countContaining("The time less than 0") + one.countContaining("out of range"), 1u) << t;
    }
    // The largest double below 2^64 has no fraction.
    EXPECT_EQ(getLower32BitsNtpTime(18446744073709549568.0), 0u);
}

// A zone number is a position in this table and does not follow the offsets: 13 is 28800 seconds,
// 20 is -3600 and 33 is -16200. Reordering rows would change the meaning of numbers already in
// use. The name of row 33 has no leading zero and is compared exactly.
TEST(Utilities, TimeZoneTable) {
    // Every row as the format defines it: index, seconds east of UTC, name.
    struct Row {
        int offset;
        const char* name;
    } rows[40] = {{0, "GMT+00:00"},       {3600, "GMT+01:00"},   {7200, "GMT+02:00"},   {10800, "GMT+03:00"},
                  {12600, "GMT+03:30"},   {14400, "GMT+04:00"},  {16200, "GMT+04:30"},  {18000, "GMT+05:00"},
                  {19800, "GMT+05:30"},   {20700, "GMT+05:45"},  {21600, "GMT+06:00"},  {23400, "GMT+06:30"},
                  {25200, "GMT+07:00"},   {28800, "GMT+08:00"},  {32400, "GMT+09:00"},  {34200, "GMT+09:30"},
                  {36000, "GMT+10:00"},   {39600, "GMT+11:00"},  {43200, "GMT+12:00"},  {46800, "GMT+13:00"},
                  {-3600, "GMT-01:00"},   {-7200, "GMT-02:00"},  {-10800, "GMT-03:00"}, {-12600, "GMT-03:30"},
                  {-14400, "GMT-04:00"},  {-18000, "GMT-05:00"}, {-21600, "GMT-06:00"}, {-25200, "GMT-07:00"},
                  {-28800, "GMT-08:00"},  {-32400, "GMT-09:00"}, {-36000, "GMT-10:00"}, {-39600, "GMT-11:00"},
                  {-43200, "GMT-12:00"},  {-16200, "GMT-4:30"},  {37800, "GMT+10:30"},  {50400, "GMT+14:00"},
                  {-34200, "GMT-09:30"},  {30600, "GMT+08:30"},  {31500, "GMT+08:45"},  {45900, "GMT+12:45"}};
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        TimeZone z{};
        ASSERT_EQ(get_timeZone(i, z), 0);
        EXPECT_EQ(z.index, i);
        EXPECT_EQ(z.offset, rows[i].offset);
        EXPECT_STREQ(z.name, rows[i].name);
        // The rest of the name array has to stay zero up to its end, not just at the terminator.
        for (size_t k = std::strlen(z.name); k < sizeof(z.name); ++k) EXPECT_EQ(z.name[k], 0);
        // CTime answers the same zone numbers, so a change to one table has to be made in the
        // other.
        EXPECT_EQ(Norvi::Ostrel::CTime::getTimeZonefromTable(i), rows[i].offset) << "platform table";
    }
    // 40 is one past the last row and -1 is just below the first.
    for (int bad : {40, -1}) {
        LogCapture logs;
        // Recognisable values show whether a refused call wrote to the output.
        TimeZone z{77, 1, "keep"};
        EXPECT_EQ(get_timeZone(bad, z), -1);
        EXPECT_EQ(z.index, 77) << "left unchanged";
        EXPECT_EQ(logs.countContaining("Time Zone Error: timeZoneSeq=" + std::to_string(bad) + "!"), 1u);
    }
}

TEST(Utilities, ZoneClockUsesOneClockReading) {
    // The fake clock counts microseconds; 987654 of them become 987 milliseconds, cut and not
    // rounded.
    FakeClock clock(1700000000LL * 1000000 + 987654);  // .987654 s
    EXPECT_EQ(getCurrentMilliSecondByZone(0), 1700000000987ull);
    // The zone's offset is subtracted: zone 13 lies 28800 seconds east and takes 28800000 ms off,
    // while zone 20 has a negative offset and so adds 3600000 ms.
    EXPECT_EQ(getCurrentMilliSecondByZone(13), 1700000000987ull - 28800000ull);
    EXPECT_EQ(getCurrentMilliSecondByZone(20), 1700000000987ull + 3600000ull);
    LogCapture logs;
    EXPECT_EQ(getCurrentMilliSecondByZone(99), 1700000000987ull) << "an unknown zone adds nothing";
    EXPECT_EQ(logs.countContaining("Time Zone Error"), 1u);
}

TEST(Utilities, ConvertFrameType) {
    // Only 1 to 4 have a letter of their own; every other input tried gives 'P'. That includes the
    // letter 'I' itself, so a value must not be converted twice.
    int expected[][2] = {{1, 'I'}, {2, 'P'}, {3, 'B'}, {4, 'J'}, {0, 'P'}, {5, 'P'}, {'I', 'P'}, {-1, 'P'}};
    for (auto& c : expected) EXPECT_EQ(convertFrameType(c[0]), c[1]) << c[0];
}

// The first five calls may log, then every 250th. The caller owns the counter, and the function
// advances it.
TEST(Utilities, CanLogErrorThrottle) {
    int counter = 0;
    std::vector<int> trueCalls;
    for (int call = 1; call <= 1000; ++call)
        if (can_log_error(counter)) trueCalls.push_back(call);
    EXPECT_EQ(trueCalls, (std::vector<int>{1, 2, 3, 4, 5, 250, 500, 750, 1000}));
    // Near the top of the range the counter must not overflow into "log every call".
    counter = 2147483000;
    // The counter starts 647 below the largest int, so 100000 calls run well past that point. At
    // one in 250 about 400 calls would log, which leaves room below 1000.
    int logged = 0;
    for (int i = 0; i < 100000; ++i) logged += can_log_error(counter) ? 1 : 0;
    EXPECT_LT(logged, 1000);
    EXPECT_GE(counter, 0);
}

TEST(Utilities, ChecksumVectors) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(crc32(abc, 3), 0x352441C2u);
    const unsigned char check[] = "123456789";
    // The array also holds the terminating zero, which the length of 9 leaves out.
    EXPECT_EQ(crc32(check, 9), 0xCBF43926u);  // the standard check value of CRC-32/ISO-HDLC
    const unsigned char two[] = {0xFF, 0x02};
    // 0xFF plus 0x02 is 0x101, and only the low byte is kept.
    EXPECT_EQ(bytesum8(two, 2), 0x01);
    const unsigned char five[] = {1, 0, 0, 0, 2};
    // The first four bytes read as the little-endian word 1 and the single tail byte counts as 2,
    // which gives 3.
    EXPECT_EQ(wordsum32(five, 5), 3u);
    EXPECT_EQ(frameCheck(FRAME_CHECK_CRC32, abc, 3), 0x352441C2u);
    EXPECT_EQ(frameCheck(FRAME_CHECK_BYTESUM8, two, 2), 1u);
    EXPECT_EQ(frameCheck(FRAME_CHECK_WORDSUM32, five, 5), 3u);
    // An unknown kind of check gives 0, which a caller can't tell from a real sum of 0.
    EXPECT_EQ(frameCheck(9, five, 5), 0u);
}

TEST(Utilities, ChecksumsAgreeWithIndependentReferences) {
    // A fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        // The length can be 0, so empty input is within reach too.
        std::vector<unsigned char> buf(rng() % 3000);
        for (auto& b : buf) b = static_cast<unsigned char>(rng());
        const unsigned int n = static_cast<unsigned int>(buf.size());
        EXPECT_EQ(crc32(buf.data(), n), static_cast<unsigned int>(::crc32(0L, buf.data(), n)));
        unsigned int bytes = 0;
        for (unsigned char b : buf) bytes += b;
        EXPECT_EQ(bytesum8(buf.data(), n), static_cast<unsigned char>(bytes & 0xFF));
        // Word sum over a zero-padded copy equals the sum with the tail read as if completed with zeros.
        std::vector<unsigned char> padded(buf);
        // Rounds the length up to whole words: 5 bytes become 8, and 0 stays 0.
        padded.resize((buf.size() + 3) / 4 * 4, 0);
        unsigned int words = 0;
        for (size_t i = 0; i < padded.size(); i += 4) {
            unsigned int w;
            std::memcpy(&w, &padded[i], 4);  // little-endian host
            words += w;
        }
        // The tail is read only within len: give it exactly len bytes on the heap (ASan checks).
        std::unique_ptr<unsigned char[]> exact(new unsigned char[n ? n : 1]);
        // An empty vector may return null from data(), which memcpy must not be given.
        if (n) std::memcpy(exact.get(), buf.data(), n);
        EXPECT_EQ(wordsum32(exact.get(), n), words);
    }
}

TEST(Utilities, RandomSourceFailureIsReported) {
    EXPECT_EQ(Calvess_Rand(nullptr, 0), 0);
    // The fault stays set until it is put back to none. Only EXPECT checks stand in between, so an
    // early return can't leave it on for later tests.
    for (auto step : {Norvi::Ostrel::RandomStep::acquire, Norvi::Ostrel::RandomStep::generate}) {
        LogCapture logs;
        Norvi::Ostrel::setRandomFault(step);
        unsigned char buf[4] = {9, 9, 9, 9};
        EXPECT_EQ(Calvess_Rand(buf, 4), -1);
        EXPECT_EQ(buf[0], 9) << "buffer left as it was";
        // 0 is also a possible random value, so only the log tells a failure apart.
        EXPECT_EQ(random_uint32(), 0u);
        EXPECT_EQ(random_uint16(), 0u);
        Norvi::Ostrel::setRandomFault(Norvi::Ostrel::RandomStep::none);
        auto e = logs.entries();
        ASSERT_EQ(e.size(), 3u);
        // These are the line numbers the log entries carry, one for each failing step. Moving the
        // log statements in the implementation means changing them here.
        const int line = step == Norvi::Ostrel::RandomStep::acquire ? 19 : 24;
        for (auto& x : e) {
            EXPECT_EQ(x.line, line);
            EXPECT_EQ(x.level, 2);
            EXPECT_EQ(x.module, "Calvessa");
            EXPECT_EQ(x.function, "Calvess_Rand");
            EXPECT_EQ(x.text.rfind("rand failed, error:", 0), 0u);
        }
    }
    // Working source: values vary.
    unsigned int a = random_uint32(), b = random_uint32(), c = random_uint32();
    // Three equal values would come up by chance once in 2^64 runs.
    EXPECT_FALSE(a == b && b == c);
}

TEST(Utilities, VersionRegistrationAndTables) {
    LogCapture logs;
    testing::internal::CaptureStdout();
    RegisterCorvalentVersion();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Corvalent 3.8.2, 2413007, Mar 10 2026"), std::string::npos) << out;
    EXPECT_EQ(logs.countContaining("RegisterCorvalentVersion, svnversion:2413007"), 1u);
    const char* names[] = {"TalkBusyLine", "TalkCheckFailed", "KmsUnavailable", "AccountBlock"};
    for (int i = 0; i < 4; ++i) {
        // The code equals the position in the table, so the order of the entries matters.
        EXPECT_EQ(rtspExtErrStr[i].code, i);
        EXPECT_EQ(rtspExtErrStr[i].name, names[i]);
    }
    EXPECT_STREQ(frameStateComponentName(), "Corvalent::FrameState");
}
