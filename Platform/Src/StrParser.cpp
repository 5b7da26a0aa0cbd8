/*
 * Parses text in place with a cursor that moves forward as tokens are consumed. The text is
 * borrowed, not copied, so it must outlive its use here; it needs no final NUL when a length is
 * given. The Consume methods leave the cursor where it was on failure, return -1 and record a
 * status, and the first such status stays until Attach or ResetAll. The Locate methods, Expect and
 * CompareCase report a miss only through their result, so they suit optional content.
 */
#include "Quorvane/StrParser.h"

#include <climits>
#include <cstring>

namespace Norvi {
namespace Quorvane {

namespace {

// Folds ASCII letters only, independent of the locale; other bytes pass unchanged.
inline unsigned char foldCase(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline bool isWordChar(char c) {
    // The unsigned conversion makes bytes from 0x80 up count as word characters, so UTF-8 text is
    // not cut in the middle of a character.
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F && u != ':';
}

// Letters cover IPv6 hex digits and, with the hyphen, host names. Brackets and underscores end the
// token.
inline bool isAddrChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == ':' ||
           c == '-';
}

// Reads the digits at text[pos..len) into value; the index after them in *end.
// False without a digit or when the number passes `max` (then *overflow).
bool readDigits(const char* text, int pos, int len, uint64_t max, uint64_t& value, int* end, bool* overflow) {
    uint64_t v = 0;
    int i = pos;
    *overflow = false;
    while (i < len && isDigit(text[i])) {
        const unsigned d = static_cast<unsigned>(text[i] - '0');
        // Tests for overflow before multiplying, so v never wraps even when max is UINT64_MAX.
        // With max 65535 and text 65536, v is 6553 and the next digit 6: (65535 - 6) / 10 is 6552,
        // so it is refused. A final 5 gives 6553 and passes.
        if (v > (max - d) / 10) {
            *overflow = true;
            return false;
        }
        v = v * 10 + d;
        ++i;
    }
    // No digit was read. value and *end are left untouched, as they are on overflow.
    if (i == pos) return false;
    value = v;
    *end = i;
    return true;
}

} // namespace

int CStrParser::Attach(const char* text) {
    if (!text) return Attach(nullptr, -1);
    const size_t n = std::strlen(text);
    // Positions are ints, so text longer than INT_MAX is passed on as invalid.
    return Attach(text, n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(n));
}

// Starts at the beginning with a clear status. Invalid input leaves an empty parser, not the
// previous text, so later calls find nothing to read.
int CStrParser::Attach(const char* text, int len) {
    m_pos = 0;
    m_status = StatusOk;
    if (!text || len < 0) {
        m_text = nullptr;
        m_len = 0;
        return -1;
    }
    m_text = text;
    m_len = len;
    return 0;
}

void CStrParser::ResetAll() {
    m_pos = 0;
    m_status = StatusOk;
}

// Counts lines in the whole text, wherever the cursor is. A last line without a line feed counts
// too: both "a\nb" and "a\nb\n" give 2, and empty text gives 0.
int CStrParser::GetLineNum() const {
    if (m_len == 0) return 0;
    int lines = 0;
    const char* p = m_text;
    const char* end = m_text + m_len;
    while (p < end) {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (!lf) break;
        ++lines;
        p = static_cast<const char*>(lf) + 1;
    }
    if (m_text[m_len - 1] != '\n') ++lines;
    return lines;
}

int CStrParser::LocateOffset(int offset) {
    // The position just past the last character is allowed and means "at the end".
    if (offset < 0 || offset > m_len) return -1;
    m_pos = offset;
    return offset;
}

// Common exit for failed Consume calls. It empties the caller's buffer so that no old token is
// mistaken for a result, and keeps an earlier status so the first cause is not hidden.
int CStrParser::fail(int status, char* buffer, int capacity) {
    if (buffer && capacity > 0) buffer[0] = '\0';
    if (m_status == StatusOk) m_status = status;
    return -1;
}

// Copies the `count` characters at the cursor (when a buffer is given) and
// moves the cursor to `next`.
int CStrParser::copyToken(int count, int next, char* buffer, int capacity) {
    // A null buffer skips the token: the length is still returned and the cursor still moves.
    if (buffer) {
        if (capacity <= 0) return fail(StatusBadArg, buffer, capacity);
        // The terminating NUL needs a place, so a token of 4 characters requires a capacity of at
        // least 5.
        if (count >= capacity) return fail(StatusTooLong, buffer, capacity);
        std::memcpy(buffer, m_text + m_pos, static_cast<size_t>(count));
        buffer[count] = '\0';
    }
    m_pos = next;
    return count;
}

// Moves to the first character after the next line feed and returns the distance, line feed
// included: 3 for "ab\ncd" from the start. A last line without a line feed is a failure, not a
// move to the end.
int CStrParser::ConsumeUntilNextLine() {
    if (m_pos >= m_len) return fail(StatusNotFound, nullptr, 0);
    const void* lf = std::memchr(m_text + m_pos, '\n', static_cast<size_t>(m_len - m_pos));
    if (!lf) return fail(StatusNotFound, nullptr, 0);
    const int next = static_cast<int>(static_cast<const char*>(lf) - m_text) + 1;
    const int passed = next - m_pos;
    m_pos = next;
    return passed;
}

// Skips spaces and tabs but not line breaks, so it cannot leave the current line. Finding none is
// not an error; it returns 0.
int CStrParser::ConsumeWhitespaceInLine() {
    const int start = m_pos;
    while (m_pos < m_len && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t')) ++m_pos;
    return m_pos - start;
}

// Stops on the character, not after it, and returns 0 if the cursor is already there. Expect can
// then step over it.
int CStrParser::ConsumeUntil(char c) {
    if (m_pos >= m_len) return fail(StatusNotFound, nullptr, 0);
    const void* hit = std::memchr(m_text + m_pos, static_cast<unsigned char>(c), static_cast<size_t>(m_len - m_pos));
    if (!hit) return fail(StatusNotFound, nullptr, 0);
    const int at = static_cast<int>(static_cast<const char*>(hit) - m_text);
    const int passed = at - m_pos;
    m_pos = at;
    return passed;
}

// The scan uses its own index, so text without any digit leaves the cursor alone.
int CStrParser::ConsumeUntilDigit() {
    int i = m_pos;
    while (i < m_len && !isDigit(m_text[i])) ++i;
    if (i >= m_len) return fail(StatusNotFound, nullptr, 0);
    const int passed = i - m_pos;
    m_pos = i;
    return passed;
}

int CStrParser::ConsumeLength(int n, char* buffer, int capacity) {
    if (n < 0) return fail(StatusBadArg, buffer, capacity);
    // Written as a subtraction because m_pos + n could overflow for a large n.
    if (n > m_len - m_pos) return fail(StatusNotFound, buffer, capacity);
    return copyToken(n, m_pos + n, buffer, capacity);
}

// Takes the text up to the first of the delimiters and moves past that delimiter, which is neither
// copied nor counted. For "a=b" with "=", it returns 1 and the cursor is at 2. Without a delimiter
// the rest of the text is the token, and two delimiters in a row give an empty one.
int CStrParser::ConsumeSentence(const char* delimiters, char* buffer, int capacity) {
    if (m_pos >= m_len) return fail(StatusNotFound, buffer, capacity);
    // A NUL in the text is never a delimiter: the set only holds the bytes of a C string.
    uint32_t set[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (const char* d = delimiters; d && *d; ++d) {
        const unsigned char u = static_cast<unsigned char>(*d);
        // One bit per byte value makes each lookup constant time. A comma is 44, so it sets bit 12
        // of set[1].
        set[u >> 5] |= 1u << (u & 31);
    }
    int i = m_pos;
    while (i < m_len) {
        const unsigned char u = static_cast<unsigned char>(m_text[i]);
        if (set[u >> 5] & (1u << (u & 31))) break;
        ++i;
    }
    const int next = i < m_len ? i + 1 : i;
    return copyToken(i - m_pos, next, buffer, capacity);
}

// An empty word is a success with result 0, so a caller looping over words must check for it or it
// will not advance.
int CStrParser::ConsumeWord(char* buffer, int capacity) {
    int i = m_pos;
    while (i < m_len && isWordChar(m_text[i])) ++i;
    return copyToken(i - m_pos, i, buffer, capacity);
}

int CStrParser::ConsumeIpAddr(char* buffer, int capacity) {
    int i = m_pos;
    while (i < m_len && isAddrChar(m_text[i])) ++i;
    if (i == m_pos) return fail(StatusNotFound, buffer, capacity);
    return copyToken(i - m_pos, i, buffer, capacity);
}

// Shared by the unsigned readers. The caller passes the largest value of T as max, so the cast
// cannot lose bits. A sign is not accepted, and value is unchanged on failure.
template <typename T>
int CStrParser::consumeUnsigned(T& value, uint64_t max) {
    uint64_t v = 0;
    int end = 0;
    bool overflow = false;
    if (!readDigits(m_text, m_pos, m_len, max, v, &end, &overflow))
        return fail(overflow ? StatusRange : StatusNotFound, nullptr, 0);
    value = static_cast<T>(v);
    m_pos = end;
    return 0;
}

// Accepts one optional sign. A sign without digits fails, and the cursor stays on the sign because
// m_pos is set only at the end.
int CStrParser::ConsumeInt32(int32_t& value) {
    int i = m_pos;
    bool negative = false;
    if (i < m_len && (m_text[i] == '-' || m_text[i] == '+')) {
        negative = m_text[i] == '-';
        ++i;
    }
    // The negative range reaches one further, so -2147483648 is accepted while +2147483648 is out
    // of range.
    const uint64_t max = negative ? 2147483648ull : 2147483647ull;
    uint64_t v = 0;
    int end = 0;
    bool overflow = false;
    if (!readDigits(m_text, i, m_len, max, v, &end, &overflow))
        return fail(overflow ? StatusRange : StatusNotFound, nullptr, 0);
    // Negated in 64 bits, because 2147483648 does not fit an int32_t before the sign is applied.
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    m_pos = end;
    return 0;
}

int CStrParser::ConsumeUint16(uint16_t& value) { return consumeUnsigned(value, 0xFFFFull); }
int CStrParser::ConsumeUint32(uint32_t& value) { return consumeUnsigned(value, 0xFFFFFFFFull); }
int CStrParser::ConsumeUint64(uint64_t& value) { return consumeUnsigned(value, UINT64_MAX); }

// Steps over one character only if it matches; otherwise neither cursor nor status changes.
int CStrParser::Expect(char c) {
    if (m_pos >= m_len || m_text[m_pos] != c) return -1;
    ++m_pos;
    return 0;
}

// Moves to the start of the next match and returns that position. The match itself is not skipped,
// so a second call finds the same place. An empty pattern is not found.
int CStrParser::LocateString(const char* pattern) {
    if (!pattern || m_pos >= m_len) return -1;
    const size_t n = std::strlen(pattern);
    // Compared as size_t first, so the cast to int below cannot cut off a very long pattern.
    if (n > static_cast<size_t>(m_len - m_pos)) return -1;
    const char* hit = MemMem(m_text + m_pos, m_len - m_pos, pattern, static_cast<int>(n));
    if (!hit) return -1;
    m_pos = static_cast<int>(hit - m_text);
    return m_pos;
}

int CStrParser::LocateStringCase(const char* pattern) {
    if (!pattern || m_pos >= m_len) return -1;
    const size_t n = std::strlen(pattern);
    if (n > static_cast<size_t>(m_len - m_pos)) return -1;
    const char* hit = MemMemCase(m_text + m_pos, m_len - m_pos, pattern, static_cast<int>(n));
    if (!hit) return -1;
    m_pos = static_cast<int>(hit - m_text);
    return m_pos;
}

int CStrParser::LocateStringInLine(const char* pattern) {
    if (!pattern || m_pos >= m_len) return -1;
    const void* lf = std::memchr(m_text + m_pos, '\n', static_cast<size_t>(m_len - m_pos));
    // The search range ends before the line feed, or at the end of the text for the last line, so
    // a match cannot run into the next line.
    const int lineEnd = lf ? static_cast<int>(static_cast<const char*>(lf) - m_text) : m_len;
    const size_t n = std::strlen(pattern);
    if (n > static_cast<size_t>(lineEnd - m_pos)) return -1;
    const char* hit = MemMem(m_text + m_pos, lineEnd - m_pos, pattern, static_cast<int>(n));
    if (!hit) return -1;
    m_pos = static_cast<int>(hit - m_text);
    return m_pos;
}

// Compares the text at the cursor with prefix, ignoring ASCII case, and returns 0 when the text
// starts with it. The cursor stays put.
int CStrParser::CompareCase(const char* prefix) const {
    if (!prefix) return -1;
    for (int i = 0; prefix[i]; ++i) {
        // Past the end the text counts as 0, so text that is too short sorts first: "ab" against
        // "abc" gives -1.
        const unsigned char t = m_pos + i < m_len ? foldCase(static_cast<unsigned char>(m_text[m_pos + i])) : 0;
        const unsigned char p = foldCase(static_cast<unsigned char>(prefix[i]));
        if (t != p) return t < p ? -1 : 1;
    }
    return 0;
}

const char* CStrParser::MemMem(const char* data, int dataLen, const char* pattern, int patternLen) {
    // An empty pattern is refused here, whereas memmem would report a match at the start.
    if (!data || !pattern || dataLen < 0 || patternLen <= 0 || patternLen > dataLen) return nullptr;
    return static_cast<const char*>(
        ::memmem(data, static_cast<size_t>(dataLen), pattern, static_cast<size_t>(patternLen)));
}

const char* CStrParser::MemMemCase(const char* data, int dataLen, const char* pattern, int patternLen) {
    if (!data || !pattern || dataLen < 0 || patternLen <= 0 || patternLen > dataLen) return nullptr;
    const unsigned char* d = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char first = foldCase(p[0]);
    // The last start at which the pattern still fits: 10 bytes of data and a pattern of 4 allow
    // starts 0 to 6. This keeps d[i + k] within the data.
    const int last = dataLen - patternLen;
    for (int i = 0; i <= last; ++i) {
        if (foldCase(d[i]) != first) continue;
        int k = 1;
        while (k < patternLen && foldCase(d[i + k]) == foldCase(p[k])) ++k;
        if (k == patternLen) return data + i;
    }
    return nullptr;
}

} // namespace Quorvane
} // namespace Norvi
