// The text cursor: numbers, tokens, searches, lines, and the bounds it keeps
// on hostile input (never past the attached length, never past a buffer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Quorvane/StrParser.h"

using Norvi::Quorvane::CStrParser;

namespace {

// The text in a heap block of exactly its length (no NUL behind it), so that a
// read past the length is a read past the block under ASan.
struct ExactText {
    // The copy takes the string's characters and leaves out its terminator. An embedded NUL
    // survives only when the caller passes a std::string built with a length, since conversion
    // from a plain literal stops at the first NUL.
    explicit ExactText(const std::string& s) : bytes(s.begin(), s.end()) {}
    // An empty vector may give a null data pointer, and Attach refuses null. The empty literal
    // keeps an empty text attachable, with size() still 0.
    const char* data() const { return bytes.empty() ? "" : bytes.data(); }
    int size() const { return static_cast<int>(bytes.size()); }
    // The parser keeps the pointer it is given (GetString returns that same pointer), so this
    // block has to outlive every use of the parser attached to it.
    std::vector<char> bytes;
};

} // namespace

// ---------------------------------------------------------------- numbers

TEST(StrParser, NumbersTable) {
    // Each limit is tested on both sides, such as 65535 read and 65536 refused for U16. A row
    // fills only what its outcome needs: good rows use a value and end, failed rows use status. A
    // failed read is always expected at offset 0, whatever end says.
    enum Kind { I32, U16, U32, U64 };
    struct Case {
        Kind kind;
        const char* text;
        bool ok;
        long long sValue;          // I32
        unsigned long long uValue; // unsigned kinds
        int end;                   // offset after a good read
        int status;                // after a failed read
    } cases[] = {
        {I32, "0", true, 0, 0, 1, 0},
        {I32, "-0", true, 0, 0, 2, 0},
        {I32, "2147483647", true, 2147483647LL, 0, 10, 0},
        {I32, "2147483648", false, 0, 0, 0, CStrParser::StatusRange},
        {I32, "-2147483648", true, -2147483648LL, 0, 11, 0},
        {I32, "-2147483649", false, 0, 0, 0, CStrParser::StatusRange},
        {I32, "99999999999999999999999", false, 0, 0, 0, CStrParser::StatusRange},
        {I32, "+17x", true, 17, 0, 3, 0},
        {I32, "007/", true, 7, 0, 3, 0},
        {I32, "12 34", true, 12, 0, 2, 0},
        {I32, "-", false, 0, 0, 0, CStrParser::StatusNotFound},
        {I32, "--1", false, 0, 0, 0, CStrParser::StatusNotFound},
        {I32, " 5", false, 0, 0, 0, CStrParser::StatusNotFound},
        {I32, "abc", false, 0, 0, 0, CStrParser::StatusNotFound},
        {I32, "", false, 0, 0, 0, CStrParser::StatusNotFound},
        {U16, "65535", true, 0, 65535, 5, 0},
        {U16, "65536", false, 0, 0, 0, CStrParser::StatusRange},
        {U16, "127/3", true, 0, 127, 3, 0},
        {U16, "-1", false, 0, 0, 0, CStrParser::StatusNotFound},
        {U16, "+1", false, 0, 0, 0, CStrParser::StatusNotFound},
        {U32, "4294967295", true, 0, 4294967295ULL, 10, 0},
        {U32, "4294967296", false, 0, 0, 0, CStrParser::StatusRange},
        {U32, "5000/2", true, 0, 5000, 4, 0},
        {U64, "18446744073709551615", true, 0, 18446744073709551615ULL, 20, 0},
        {U64, "18446744073709551616", false, 0, 0, 0, CStrParser::StatusRange},
        {U64, "184467440737095516150", false, 0, 0, 0, CStrParser::StatusRange},
        {U64, "3908110011 x", true, 0, 3908110011ULL, 10, 0},
        {U64, ":1", false, 0, 0, 0, CStrParser::StatusNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExactText text(c.text);
        CStrParser p;
        ASSERT_EQ(p.Attach(text.data(), text.size()), 0);
        // Starts as neither success nor the usual -1, so a good row cannot pass unless a read
        // really set it to 0.
        int rc = -2;
        long long s = 0;
        unsigned long long u = 0;
        switch (c.kind) {
        case I32: {
            // No row has 4242 as its value, so the sentinel shows whether a refused read wrote a
            // partial or clamped result to the output.
            int32_t v = 4242;
            rc = p.ConsumeInt32(v);
            s = v;
            if (rc != 0) { EXPECT_EQ(v, 4242); } // untouched
            break;
        }
        case U16: {
            uint16_t v = 4242;
            rc = p.ConsumeUint16(v);
            u = v;
            if (rc != 0) { EXPECT_EQ(v, 4242); }
            break;
        }
        case U32: {
            uint32_t v = 4242;
            rc = p.ConsumeUint32(v);
            u = v;
            if (rc != 0) { EXPECT_EQ(v, 4242u); }
            break;
        }
        case U64: {
            uint64_t v = 4242;
            rc = p.ConsumeUint64(v);
            u = v;
            if (rc != 0) { EXPECT_EQ(v, 4242u); }
            break;
        }
        }
        if (c.ok) {
            EXPECT_EQ(rc, 0);
            if (c.kind == I32)
                EXPECT_EQ(s, c.sValue);
            else
                EXPECT_EQ(u, c.uValue);
            // The sign and leading zeros count as consumed text: "+17x" ends at 3, on the 'x', and
            // "007/" ends at 3, on the slash.
            EXPECT_EQ(p.GetCurOffset(), c.end);
            EXPECT_EQ(p.GetStatus(), 0);
        } else {
            EXPECT_LT(rc, 0);
            // A range failure gives back the digits it had already looked at. After "65536" the
            // cursor is at 0 again, so the caller can try another read from the same place.
            EXPECT_EQ(p.GetCurOffset(), 0);
            EXPECT_EQ(p.GetStatus(), c.status);
        }
    }
}

TEST(StrParser, NumberStopsAtAttachedLength) {
    // "12345" but only three characters belong to the text.
    CStrParser p;
    ASSERT_EQ(p.Attach("12345", 3), 0);
    uint32_t v = 0;
    ASSERT_EQ(p.ConsumeUint32(v), 0);
    EXPECT_EQ(v, 123u);
    EXPECT_EQ(p.GetCurOffset(), 3);
    // A number that only fits when the bytes behind the length are ignored.
    ASSERT_EQ(p.Attach("655359", 5), 0);
    // The second Attach also put the cursor back to 0. Had it stayed at 3, this read would have
    // returned 35. With the sixth digit included the number would be 655359, which is out of range
    // for 16 bits.
    uint16_t w = 0;
    ASSERT_EQ(p.ConsumeUint16(w), 0);
    EXPECT_EQ(w, 65535);
}

TEST(StrParser, StatusStaysUntilResetAll) {
    CStrParser p;
    ASSERT_EQ(p.Attach("x 12"), 0);
    int32_t v = 0;
    // The 'x' at offset 0 is neither sign nor digit, so this records StatusNotFound, the cause
    // that has to survive the rest of the test.
    EXPECT_LT(p.ConsumeInt32(v), 0);
    EXPECT_NE(p.GetStatus(), 0);
    // Later good reads do not clear it, and the first cause is kept.
    EXPECT_EQ(p.ConsumeLength(2), 2);
    EXPECT_EQ(p.ConsumeInt32(v), 0);
    EXPECT_EQ(v, 12);
    char small[1];
    // LocateOffset moves backwards as well, here from 4 to the '1' at 2. The word "12" then needs
    // three bytes with its NUL and the buffer has one.
    p.LocateOffset(2);
    EXPECT_LT(p.ConsumeWord(small, sizeof small), 0); // a second, different failure
    EXPECT_EQ(p.GetStatus(), CStrParser::StatusNotFound);
    // The refused word left the cursor at 2, so it is put back behind the number before the offset
    // is remembered.
    p.LocateOffset(4);
    // The SDP recovery: remember the offset, clear, step back there.
    const int at = p.GetCurOffset();
    // ResetAll rewinds to offset 0 as well as clearing the status, so the offset must be saved
    // first. Because counting then starts at 0, ConsumeLength(at) lands on the same absolute
    // offset, here 4. The text stays attached throughout.
    p.ResetAll();
    EXPECT_EQ(p.GetStatus(), 0);
    EXPECT_EQ(p.GetCurOffset(), 0);
    EXPECT_EQ(p.ConsumeLength(at), at);
    EXPECT_EQ(p.GetCurOffset(), 4);
    EXPECT_EQ(p.GetStatus(), 0);
}

// Against the C library on random digit strings: the same range decisions.
TEST(StrParser, NumbersAgreeWithStrtol) {
    // A fixed seed gives the same strings on every run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    for (int iter = 0; iter < 4000; ++iter) {
        std::string s;
        const int sign = static_cast<int>(rng() % 3);
        if (sign == 1) s += '-';
        if (sign == 2) s += '+';
        // One to 22 digits covers every width on both sides of its limit: the largest 64-bit
        // unsigned value has 20 digits, so the longest strings overflow even that.
        const int digits = 1 + static_cast<int>(rng() % 22);
        for (int i = 0; i < digits; ++i) s += static_cast<char>('0' + rng() % 10);
        SCOPED_TRACE(s);
        ExactText text(s);
        CStrParser p;
        p.Attach(text.data(), text.size());

        // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE
        // from an earlier round would make a good number look bad.
        errno = 0;
        const long long ref = std::strtoll(s.c_str(), nullptr, 10);
        // A value may fit long long and still be too wide for the parser's 32 bits, for example
        // 3000000000, so the reference needs the extra bounds besides errno.
        const bool refOk = errno == 0 && ref >= INT32_MIN && ref <= INT32_MAX;
        int32_t v = 0;
        const int rc = p.ConsumeInt32(v);
        EXPECT_EQ(rc == 0, refOk);
        if (refOk) { EXPECT_EQ(v, ref); }

        // strtoull accepts a sign and wraps negative input, so it is no reference for signed
        // strings, which the unsigned reads refuse.
        if (sign != 0) continue; // the unsigned reads take digits only
        errno = 0;
        const unsigned long long uref = std::strtoull(s.c_str(), nullptr, 10);
        const bool u64Ok = errno == 0;
        // Each width must read the same digits from the start with a clear status, hence a reset
        // before every read. The reads for 32 and 16 bits reuse the one 64-bit reference with a
        // lower limit.
        p.ResetAll();
        uint64_t u64 = 0;
        EXPECT_EQ(p.ConsumeUint64(u64) == 0, u64Ok);
        if (u64Ok) { EXPECT_EQ(u64, uref); }
        p.ResetAll();
        uint32_t u32 = 0;
        EXPECT_EQ(p.ConsumeUint32(u32) == 0, u64Ok && uref <= 0xFFFFFFFFull);
        p.ResetAll();
        uint16_t u16 = 0;
        EXPECT_EQ(p.ConsumeUint16(u16) == 0, u64Ok && uref <= 0xFFFFull);
    }
}

// ---------------------------------------------------------------- tokens

TEST(StrParser, SentenceTable) {
    // The return value is the token's length, while the cursor also steps over the one delimiter
    // that ended it: "abc def" returns 3 and ends at 4. Only one is eaten, so after "recvonly\r\n"
    // the cursor is at 9, on the LF, and CheckPrevChar tells which delimiter stopped the read.
    struct Case {
        const char* text;
        const char* delimiters;
        int capacity;
        int rc;
        const char* token;
        int end;
        char prev; // character before the cursor afterwards, 0 for "don't check"
    } cases[] = {
        {"abc def", " ", 16, 3, "abc", 4, ' '},
        {"name:value\r\n", ": \r\n", 32, 4, "name", 5, ':'},
        {"recvonly\r\n", ": \r\n", 32, 8, "recvonly", 9, '\r'},
        {"x y\r\n", ": \r\n", 32, 1, "x", 2, ' '},
        {"rest of line\r\n", "\r\n", 6144, 12, "rest of line", 13, '\r'},
        {":x", ":", 8, 0, "", 1, ':'},
        {"tail", " ", 8, 4, "tail", 4, 'l'},          // the end of the text ends it too
        {"a b", nullptr, 8, 3, "a b", 3, 'b'},        // no delimiters: to the end
        {"", " ", 8, -1, "", 0, 0},                  // nothing left
        {"abcdef ", " ", 6, -1, "", 0, 0},           // needs 7 bytes: refused, not cut
        {"abcde ", " ", 6, 5, "abcde", 6, ' '},      // fits exactly with its NUL
        {"H264/90000", "/ \r\n", 64, 4, "H264", 5, '/'},
        {"mode IN IP4", " ", 1, -1, "", 0, 0},       // capacity 1 holds only an empty token
        {" lead", " ", 1, 0, "", 1, ' '},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExactText text(c.text);
        CStrParser p;
        p.Attach(text.data(), text.size());
        // Must stay larger than the largest capacity in the table, 6144, because the parser is
        // told the row's capacity and not the array's size.
        char buf[6200];
        // With no NUL in the buffer beforehand, an empty string after a refused read proves that
        // the parser itself wrote the terminator at buf[0].
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(p.ConsumeSentence(c.delimiters, buf, c.capacity), c.rc);
        EXPECT_STREQ(buf, c.token);
        EXPECT_EQ(p.GetCurOffset(), c.end);
        if (c.prev) { EXPECT_TRUE(p.CheckPrevChar(c.prev)); }
        EXPECT_EQ(p.GetStatus() != 0, c.rc < 0);
    }
}

TEST(StrParser, SentenceArguments) {
    CStrParser p;
    p.Attach("abc def");
    // No buffer: steps over the sentence.
    EXPECT_EQ(p.ConsumeSentence(" ", nullptr, 0), 3);
    EXPECT_EQ(p.GetCurOffset(), 4);
    // A buffer without room is refused and nothing is written.
    char b = 'Z';
    // Other failures leave an empty string, but here there is no room even for the NUL, so the
    // byte must keep its 'Z' and the caller must not read the buffer as a string.
    EXPECT_LT(p.ConsumeSentence(" ", &b, 0), 0);
    EXPECT_EQ(b, 'Z');
    EXPECT_EQ(p.GetCurOffset(), 4);
    EXPECT_EQ(p.GetStatus(), CStrParser::StatusBadArg);
}

TEST(StrParser, SentenceNulIsNotADelimiter) {
    // The array has no terminator, so the length has to be passed: the one-argument Attach
    // measures with the NUL and would end the text after 'a'.
    const char raw[] = {'a', '\0', 'b', ' ', 'c'};
    CStrParser p;
    p.Attach(raw, sizeof raw);
    char buf[8];
    EXPECT_EQ(p.ConsumeSentence(" ", buf, sizeof buf), 3);
    // A string comparison would stop at the NUL inside the token and never see the 'b', so the
    // three bytes are compared as memory. The terminator behind them is checked separately.
    EXPECT_EQ(std::memcmp(buf, raw, 3), 0);
    EXPECT_EQ(buf[3], '\0');
    EXPECT_EQ(p.GetCurOffset(), 4);
}

TEST(StrParser, WordTable) {
    // Unlike a sentence, a word stops in front of the character that ends it, so end equals rc in
    // the good rows. Dots and hyphens belong to a word, while a colon, blank, tab or CR ends it. A
    // result of 0 does not advance the cursor, so a loop over words has to step over the separator
    // itself.
    struct Case {
        const char* text;
        int capacity;
        int rc;
        const char* token;
        int end;
    } cases[] = {
        {"10.0.0.1 x", 64, 8, "10.0.0.1", 8},
        {"96 97", 6144, 2, "96", 2},
        {"clear:abc", 32, 5, "clear", 5},
        {"224.2.1.1\r\n", 64, 9, "224.2.1.1", 9},
        {"a\tb", 8, 1, "a", 1},
        {"webrtc-datachannel\r\n", 32, 18, "webrtc-datachannel", 18},
        {" x", 8, 0, "", 0},      // empty word: not a failure, cursor stays
        {"", 8, 0, "", 0},
        {"toolong", 4, -1, "", 0}, // refused, not cut
        {"four", 5, 4, "four", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExactText text(c.text);
        CStrParser p;
        p.Attach(text.data(), text.size());
        char buf[6200];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(p.ConsumeWord(buf, c.capacity), c.rc);
        EXPECT_STREQ(buf, c.token);
        EXPECT_EQ(p.GetCurOffset(), c.end);
        EXPECT_EQ(p.GetStatus() != 0, c.rc < 0);
    }
}

TEST(StrParser, IpAddrTable) {
    struct Case {
        const char* text;
        int capacity;
        int rc;
        const char* token;
        int end;
    } cases[] = {
        {"10.0.0.1\r\n", 64, 8, "10.0.0.1", 8},
        {"FF15::101/3", 64, 9, "FF15::101", 9},
        {"::1 x", 64, 3, "::1", 3},
        {"host-1.example.com x", 64, 18, "host-1.example.com", 18},
        {" 1.2.3.4", 64, -1, "", 0},
        {"/x", 64, -1, "", 0},
        {"", 64, -1, "", 0},
        {"192.168.100.200", 15, -1, "", 0},
        {"192.168.100.200", 16, 15, "192.168.100.200", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExactText text(c.text);
        CStrParser p;
        p.Attach(text.data(), text.size());
        char buf[80];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(p.ConsumeIpAddr(buf, c.capacity), c.rc);
        EXPECT_STREQ(buf, c.token);
        EXPECT_EQ(p.GetCurOffset(), c.end);
        EXPECT_EQ(p.GetStatus() != 0, c.rc < 0);
    }
}

TEST(StrParser, LengthTable) {
    // The three failure causes are kept apart: a copy that does not fit its buffer, a count larger
    // than the rest of the text, and a negative count. Copying 3 characters needs capacity 4, but
    // stepping over them needs none.
    struct Case {
        int start;
        int n;
        bool withBuffer;
        int capacity;
        int rc;
        const char* token;
        int end;
        int status;
    } cases[] = {
        {0, 3, true, 4, 3, "abc", 3, 0},
        {0, 3, true, 3, -1, "", 0, CStrParser::StatusTooLong},
        {2, 4, true, 8, 4, "cdef", 6, 0},
        {2, 5, true, 8, -1, "", 2, CStrParser::StatusNotFound}, // only 4 remain
        {6, 0, true, 1, 0, "", 6, 0},
        {0, -1, true, 8, -1, "", 0, CStrParser::StatusBadArg},
        {1, 5, false, 0, 5, nullptr, 6, 0},
        {1, 6, false, 0, -1, nullptr, 1, CStrParser::StatusNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.n);
        ExactText text("abcdef");
        CStrParser p;
        p.Attach(text.data(), text.size());
        ASSERT_EQ(p.LocateOffset(c.start), c.start);
        char buf[16];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(p.ConsumeLength(c.n, c.withBuffer ? buf : nullptr, c.capacity), c.rc);
        // Rows without a buffer leave buf full of 'Z' with no NUL, so comparing it as a string
        // would run past the array. Their null token skips the check.
        if (c.token) { EXPECT_STREQ(buf, c.token); }
        EXPECT_EQ(p.GetCurOffset(), c.end);
        EXPECT_EQ(p.GetStatus(), c.status);
    }
}

// ---------------------------------------------------------------- cursor moves

TEST(StrParser, StepsAndProbes) {
    CStrParser p;
    // A refused Attach on a new parser leaves it without text: the probes answer null or NUL, and
    // a move fails without touching memory.
    EXPECT_EQ(p.Attach(nullptr), -1);
    EXPECT_EQ(p.Attach(nullptr, 3), -1);
    EXPECT_EQ(p.Attach("abc", -1), -1);
    EXPECT_EQ(p.GetString(), nullptr);
    EXPECT_EQ(p.GetCurChar(), '\0');
    EXPECT_LT(p.ConsumeUntilNextLine(), 0);

    const char* text = "o= \t-  1\r\nContent-Length: -5\r\n";
    ASSERT_EQ(p.Attach(text), 0);
    EXPECT_EQ(p.GetString(), text);
    EXPECT_EQ(p.GetStringLen(), static_cast<int>(std::strlen(text)));
    EXPECT_FALSE(p.CheckPrevChar('\0')); // nothing before offset 0
    // A mismatch leaves the cursor where it was, which is why the 'o' can still be matched on the
    // next line.
    EXPECT_EQ(p.Expect('='), -1);
    EXPECT_EQ(p.Expect('o'), 0);
    EXPECT_EQ(p.Expect('='), 0);
    EXPECT_TRUE(p.CheckPrevChar('='));
    EXPECT_EQ(p.ConsumeWhitespaceInLine(), 2);
    EXPECT_EQ(p.GetCurChar(), '-');
    // Returns the distance moved, from offset 4 to 7, and stops on the character without consuming
    // it. That is why a repeat gives 0 and Expect is needed to pass it.
    EXPECT_EQ(p.ConsumeUntil('1'), 3);
    EXPECT_EQ(p.ConsumeUntil('1'), 0); // already on it
    EXPECT_EQ(p.Expect('1'), 0);
    EXPECT_EQ(p.ConsumeWhitespaceInLine(), 0); // CR is not a blank
    // A missing character leaves the cursor at 8 but does set the status, unlike the Locate
    // searches, which leave the status alone when they find nothing.
    EXPECT_LT(p.ConsumeUntil('#'), 0);
    EXPECT_EQ(p.GetCurOffset(), 8);
    EXPECT_NE(p.GetStatus(), 0);
    p.ResetAll();
    // Offset 10 is the first character after the CRLF. The reset had moved the cursor back to 0.
    ASSERT_EQ(p.LocateOffset(10), 10);
    // The RTSP Content-Length reading: skip to the digit, refuse a sign before it.
    EXPECT_EQ(p.ConsumeUntilDigit(), 17);
    // The skip goes from 10 to 27 and passes over the minus at 26, so the read below yields a
    // plain 5. Only this look backwards tells the caller that the text said -5.
    EXPECT_TRUE(p.CheckPrevChar('-'));
    int32_t v = 0;
    EXPECT_EQ(p.ConsumeInt32(v), 0);
    EXPECT_EQ(v, 5);
    EXPECT_LT(p.ConsumeUntilDigit(), 0);
    EXPECT_EQ(p.GetCurOffset(), 28);

    // The offset equal to the length is a valid position, meaning nothing is left. One more is
    // refused, as is a negative offset, and the cursor does not move.
    EXPECT_EQ(p.LocateOffset(p.GetStringLen()), p.GetStringLen());
    // GetCurChar gives the same answer at the end as for a NUL inside the text, so it cannot tell
    // the two apart. Expect can, since it refuses at the end.
    EXPECT_EQ(p.GetCurChar(), '\0');
    EXPECT_EQ(p.Expect('\0'), -1); // the end is not a character
    EXPECT_EQ(p.LocateOffset(p.GetStringLen() + 1), -1);
    EXPECT_EQ(p.LocateOffset(-1), -1);
    EXPECT_EQ(p.GetCurOffset(), p.GetStringLen());
}

TEST(StrParser, CompareCaseTable) {
    struct Case {
        const char* text;
        const char* prefix;
        bool match;
    } cases[] = {
        {"MPEG4-GENERIC", "mpeg4-generic", true},
        {"mpeg4-generic/44100", "MPEG4-GENERIC", true},
        {"PCMU", "PCM", true}, // only the prefix's length counts
        {"PCM", "PCMU", false},
        {"L16", "l16", true},
        {"OPUS", "", true},
        {"", "a", false},
        {"G726-32", "G726-40", false},
        {"\xC9T\xC9", "\xE9t\xE9", false}, // no locale folding beyond ASCII
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CStrParser p;
        p.Attach(c.text);
        EXPECT_EQ(p.CompareCase(c.prefix) == 0, c.match);
        // The comparison only looks ahead from the cursor, so several prefixes can be tried in
        // turn at one position.
        EXPECT_EQ(p.GetCurOffset(), 0);
    }
    CStrParser p;
    p.Attach("abcdef", 3);
    EXPECT_NE(p.CompareCase("abcd"), 0); // the 'd' lies behind the length
    EXPECT_EQ(p.CompareCase("ABC"), 0);
    // A null prefix never matches, although an empty one does.
    EXPECT_NE(p.CompareCase(nullptr), 0);
}

// ---------------------------------------------------------------- searches

TEST(StrParser, LocateTable) {
    // The result is an absolute offset, not a distance: from start 2 in "a/b/c" the slash is
    // reported at 3. An empty pattern finds nothing, and an in-line search ends at the LF, so a
    // pattern containing one cannot match.
    enum Op { Exact, Case, InLine };
    struct Row {
        const char* text;
        int len; // -1: the whole text
        int start;
        Op op;
        const char* pattern;
        int rc;
    } rows[] = {
        {"a/b/c", -1, 0, Exact, "/", 1},
        {"a/b/c", -1, 2, Exact, "/", 3},
        {"a/b/c", -1, 1, Exact, "/", 1}, // a match at the cursor counts
        {"a/b/c", -1, 4, Exact, "/", -1},
        {"a/b/c", -1, 0, Exact, "", -1},
        {"a/b/c", -1, 0, Exact, nullptr, -1},
        {"a/b/c", -1, 5, Exact, "c", -1},
        {"abc/def", 3, 0, Exact, "/", -1},    // behind the length
        {"abcd", 3, 0, Exact, "cd", -1},      // straddles the length
        {"rtsp://h/p/TRACKID=5", -1, 0, Exact, "trackID=", -1},
        {"rtsp://h/p/TRACKID=5", -1, 0, Case, "trackID=", 11},
        {"rtsp://h/p/TRACKID=5", -1, 12, Case, "trackID=", -1},
        {"Content-length: 12", -1, 0, Case, "CONTENT-LENGTH", 0},
        {"IN IP4 1.2.3.4\r\na=x/y", -1, 0, InLine, "/", -1}, // only on the next line
        {"IN IP4 1.2.3.4\r\na=x/y", -1, 0, Exact, "/", 19},
        {"IN IP4 224.2.1.1/127\r\n", -1, 3, InLine, "/", 16},
        {"x/y\r\nz", -1, 5, InLine, "z", 5}, // a last line without LF
        {"ab\ncd", -1, 0, InLine, "b\nc", -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.text << " @" << r.start << " " << (r.pattern ? r.pattern : "(null)"));
        // The text is cut before it is copied, so the heap block ends exactly where the attached
        // length does and looking at the 'd' of "abcd" would already be an overread.
        const std::string s = r.len < 0 ? std::string(r.text) : std::string(r.text, static_cast<size_t>(r.len));
        ExactText text(s);
        CStrParser p;
        p.Attach(text.data(), text.size());
        ASSERT_EQ(p.LocateOffset(r.start), r.start);
        int rc = 0;
        switch (r.op) {
        case Exact: rc = p.LocateString(r.pattern); break;
        case Case: rc = p.LocateStringCase(r.pattern); break;
        case InLine: rc = p.LocateStringInLine(r.pattern); break;
        }
        EXPECT_EQ(rc, r.rc);
        // A hit puts the cursor on the first character of the match, not behind it. A miss leaves
        // it at the start.
        EXPECT_EQ(p.GetCurOffset(), r.rc >= 0 ? r.rc : r.start);
        EXPECT_EQ(p.GetStatus(), 0); // a search that finds nothing is not a failed read
    }
}

TEST(StrParser, MemMemTable) {
    // Data and pattern are std::string so that NUL bytes can be part of both. The whole length is
    // marked -2 because -1 is itself a tested input.
    struct Row {
        std::string data;
        int dataLen; // -2: the whole data
        std::string pattern;
        bool caseless;
        int at; // -1: null
    } rows[] = {
        {"abc", -2, "", false, -1},
        {"", -2, "a", false, -1},
        {"ab", -2, "abc", false, -1},
        {"abc", -2, "abc", false, 0},
        {"xxabc", -2, "abc", false, 2},
        {"xxab", -2, "abc", false, -1},
        {"xxabc", 4, "abc", false, -1},   // the match ends behind the length
        {"aaab", -2, "aab", false, 1},
        {std::string("a\0b\0c", 5), -2, std::string("\0c", 2), false, 3},
        {"head\r\n\r\nbody", -2, "\r\n\r\n", false, 4},
        {"abc", -1, "a", false, -1},      // negative length
        {"CONTENT-length: 3", -2, "Content-Length", true, 0},
        {"x-Content-Length", -2, "content-length", false, -1},
        {"x-Content-Length", -2, "content-length", true, 2},
        {"\xC9T\xC9", -2, "\xE9t\xE9", true, -1},
        {"[@`{", -2, "{`@[", true, -1}, // neighbours of the letters do not fold
        {"AbAbAc", -2, "abac", true, 2},
    };
    // The bracket row catches folding by setting bit 0x20 on every byte: that turns both "[@`{"
    // and "{`@[" into "{``{", a false match. The "aaab" row needs the search to restart one
    // character on after a partial match, giving 1.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.data + " / " + r.pattern);
        ExactText data(r.data);
        ExactText pat(r.pattern);
        const int len = r.dataLen == -2 ? data.size() : r.dataLen;
        const char* hit = r.caseless ? CStrParser::MemMemCase(data.data(), len, pat.data(), pat.size())
                                     : CStrParser::MemMem(data.data(), len, pat.data(), pat.size());
        if (r.at < 0)
            EXPECT_EQ(hit, nullptr);
        else
            EXPECT_EQ(hit, data.data() + r.at);
    }
    EXPECT_EQ(CStrParser::MemMem(nullptr, 0, "a", 1), nullptr);
    EXPECT_EQ(CStrParser::MemMem("a", 1, nullptr, 1), nullptr);
    EXPECT_EQ(CStrParser::MemMemCase("a", 1, "a", -1), nullptr);
}

// Against std::search on random texts over a small alphabet (many near misses).
TEST(StrParser, MemMemAgreesWithStdSearch) {
    std::mt19937 rng(7);
    // An array of single characters has no hidden terminator, so sizeof is the number of choices
    // and NUL is drawn only because it is listed.
    const char alphabet[] = {'a', 'A', 'b', 'B', '\0', '\r', '\n'};
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    for (int iter = 0; iter < 3000; ++iter) {
        std::string d, pat;
        // The pattern has at least one character because the two disagree on an empty one:
        // std::search reports the beginning, MemMem reports null. The text may be empty or shorter
        // than the pattern.
        const int dn = static_cast<int>(rng() % 40), pn = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < dn; ++i) d += alphabet[rng() % sizeof alphabet];
        for (int i = 0; i < pn; ++i) pat += alphabet[rng() % sizeof alphabet];
        ExactText data(d);
        ExactText p(pat);
        auto it = std::search(d.begin(), d.end(), pat.begin(), pat.end());
        const char* hit = CStrParser::MemMem(data.data(), data.size(), p.data(), p.size());
        // The pointer refers to the heap copy and the iterator to the string, so both are turned
        // into offsets, with -1 for no match, before they are compared.
        EXPECT_EQ(hit ? hit - data.data() : -1, it == d.end() ? -1 : it - d.begin());
        auto ic = std::search(d.begin(), d.end(), pat.begin(), pat.end(),
                              [&](char x, char y) { return fold(x) == fold(y); });
        hit = CStrParser::MemMemCase(data.data(), data.size(), p.data(), p.size());
        EXPECT_EQ(hit ? hit - data.data() : -1, ic == d.end() ? -1 : ic - d.begin());
    }
}

// ---------------------------------------------------------------- lines

TEST(StrParser, LineCountTable) {
    // The count is the number of LFs, plus one when characters follow the last LF. So "a\n" and
    // "a" are both one line, and an empty text has none.
    struct Case {
        std::string text;
        int lines;
    } cases[] = {
        {"", 0},
        {"a", 1},
        {"a\n", 1},
        {"\n", 1},
        {"\n\n", 2},
        {"a\r\nb\r\n", 2},
        {"a\r\nb", 2},         // last line without its end
        {"a\nb\r\nc", 3},      // LF and CRLF mixed
        {"a\rb", 1},           // a lone CR does not end a line
        {"a\r", 1},
        {std::string("a\0\nb", 4), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        ExactText text(c.text);
        CStrParser p;
        p.Attach(text.data(), text.size());
        EXPECT_EQ(p.GetLineNum(), c.lines);
    }
    CStrParser p;
    // The length cuts off the second LF, so the 'b' counts as an unfinished last line. The full
    // literal would give 3.
    p.Attach("a\nb\nc", 3); // "a\nb"
    EXPECT_EQ(p.GetLineNum(), 2);
}

TEST(StrParser, WalkLines) {
    ExactText text("v=0\r\n\ns=x\nt=0 0");
    CStrParser p;
    p.Attach(text.data(), text.size());
    // The blank line is a line of its own: the walk goes from 0 to 5, then only one character on
    // to 6, then to the 't' at 10.
    const int starts[] = {5, 6, 10};
    for (int expected : starts) {
        ASSERT_GT(p.ConsumeUntilNextLine(), 0);
        EXPECT_EQ(p.GetCurOffset(), expected);
        EXPECT_TRUE(p.CheckPrevChar('\n'));
    }
    // The last line has no LF: no next line, the cursor stays.
    EXPECT_LT(p.ConsumeUntilNextLine(), 0);
    EXPECT_EQ(p.GetCurOffset(), 10);
    EXPECT_EQ(p.GetCurChar(), 't');
}

// An origin line read the way the SDP rules read it.
TEST(StrParser, OriginLine) {
    const std::string sdp = "o=- 3908110011 2 IN IP4 10.0.0.1\r\nm=video 0 RTP/AVP 96\r\n";
    CStrParser p;
    p.Attach(sdp.c_str(), static_cast<int>(sdp.size()));
    ASSERT_EQ(p.GetLineNum(), 2);
    ASSERT_EQ(p.ConsumeLength(2), 2);
    char user[32], net[16], type[16], addr[64];
    uint64_t id = 0, version = 0;
    ASSERT_EQ(p.ConsumeSentence(" \r\n", user, sizeof user), 1);
    // The sentence above already took one space. This allows for more of them and returns 0 when
    // there are none, as here.
    p.ConsumeWhitespaceInLine();
    ASSERT_EQ(p.ConsumeUint64(id), 0);
    // A number read stops in front of the space, so it must be matched explicitly. ConsumeSentence
    // steps over its own delimiter, so no Expect follows the fields read that way.
    ASSERT_EQ(p.Expect(' '), 0);
    ASSERT_EQ(p.ConsumeUint64(version), 0);
    ASSERT_EQ(p.Expect(' '), 0);
    ASSERT_EQ(p.ConsumeSentence(" \r\n", net, sizeof net), 2);
    ASSERT_EQ(p.ConsumeSentence(" \r\n", type, sizeof type), 3);
    ASSERT_EQ(p.ConsumeIpAddr(addr, sizeof addr), 8);
    EXPECT_STREQ(user, "-");
    EXPECT_EQ(id, 3908110011ULL);
    EXPECT_EQ(version, 2u);
    EXPECT_STREQ(net, "IN");
    EXPECT_STREQ(type, "IP4");
    EXPECT_STREQ(addr, "10.0.0.1");
    // The address read stopped at the CR, so the cursor is still on the origin line. If a read had
    // already taken the LF, moving to the next line here would skip the media line.
    EXPECT_FALSE(p.CheckPrevChar('\n'));
    ASSERT_GT(p.ConsumeUntilNextLine(), 0);
    EXPECT_EQ(p.CompareCase("M=VIDEO"), 0);
    // The status is sticky, so one check at the end covers every read above.
    EXPECT_EQ(p.GetStatus(), 0);
}

// ---------------------------------------------------------------- bounds

// Random texts, random capacities: a copy stays inside its capacity, ends with
// a NUL, and matches the text it came from; a refused copy leaves an empty text.
TEST(StrParser, CopiesNeverPassCapacity) {
    std::mt19937 rng(99);
    // The NUL in the middle is one of the choices. The minus one drops only the terminator that
    // the literal adds.
    const char alphabet[] = "ab1.:/ \t\r\n\0-";
    const int kGuard = 16;
    for (int iter = 0; iter < 20000; ++iter) {
        std::string s;
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
        ExactText text(s);
        CStrParser p;
        p.Attach(text.data(), text.size());
        // The extra one lets the cursor start at the very end, where nothing is left to read.
        p.LocateOffset(static_cast<int>(rng() % (s.size() + 1)));
        const int before = p.GetCurOffset();
        const int capacity = static_cast<int>(rng() % 10);
        // The buffer sits between two guard zones of 16 bytes, all filled with 0xAB, so a write
        // just outside the capacity changes a guard byte.
        std::vector<unsigned char> block(static_cast<size_t>(capacity + 2 * kGuard), 0xAB);
        char* buf = reinterpret_cast<char*>(block.data() + kGuard);
        int rc = 0;
        switch (rng() % 4) {
        case 0: rc = p.ConsumeSentence(" :\r\n", buf, capacity); break;
        case 1: rc = p.ConsumeWord(buf, capacity); break;
        case 2: rc = p.ConsumeIpAddr(buf, capacity); break;
        // Counts from 0 to 11 can exceed the capacity, the remaining text, or both.
        case 3: rc = p.ConsumeLength(static_cast<int>(rng() % 12), buf, capacity); break;
        }
        for (int i = 0; i < kGuard; ++i) {
            ASSERT_EQ(block[static_cast<size_t>(i)], 0xAB) << "guard before, iteration " << iter;
            // With capacity 0 this guard begins at buf itself, so even a lone terminator written
            // there is caught.
            ASSERT_EQ(block[static_cast<size_t>(kGuard + capacity + i)], 0xAB) << "guard after, iteration " << iter;
        }
        if (rc >= 0) {
            // Strictly less, because the NUL takes one byte of the capacity: with capacity 5 at
            // most 4 characters are copied.
            ASSERT_LT(rc, capacity);
            ASSERT_EQ(buf[rc], '\0');
            ASSERT_EQ(std::memcmp(buf, s.data() + before, static_cast<size_t>(rc)), 0);
            ASSERT_LE(p.GetCurOffset(), text.size());
            // Not an equality, because a sentence also steps over its delimiter and may end one
            // past the copied characters.
            ASSERT_GE(p.GetCurOffset(), before + rc);
        } else {
            ASSERT_EQ(p.GetCurOffset(), before);
            ASSERT_NE(p.GetStatus(), 0);
            if (capacity > 0) { ASSERT_EQ(buf[0], '\0'); }
        }
    }
}
