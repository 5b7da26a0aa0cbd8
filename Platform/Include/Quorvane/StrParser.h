#pragma once
// A read cursor over a text owned by the caller (SDP bodies, RTSP heads).
//
// Rules shared by every operation:
// - Nothing is read at or past the attached length; a NUL inside a text that
//   was attached with a length is an ordinary character (never a delimiter).
// - No operation allocates.
// - A copy into a caller buffer of `capacity` bytes writes at most `capacity`
//   bytes and always ends with a NUL when capacity > 0. A token that does not
//   fit together with its NUL is refused, never cut: the read fails.
// - A failed read returns a negative value, leaves the cursor where it was,
//   empties the caller buffer (when one with capacity > 0 was given) and sets
//   the status; the status keeps its first failure until ResetAll or Attach.
//   Probes (Expect, Locate*, LocateOffset, CompareCase) only report by their
//   result and leave the status alone.
// - Lines end at LF; a CR before the LF belongs to the line end, a lone CR is
//   an ordinary character.
#include <cstdint>

namespace Norvi {
namespace Quorvane {

class CStrParser {
public:
    enum Status {
        StatusOk = 0,
        StatusNotFound = 1, // nothing to read, or the wanted character is not ahead
        StatusTooLong = 2,  // the token does not fit the caller's buffer
        StatusRange = 3,    // a number out of range for its type
        StatusBadArg = 4,   // negative length, buffer without room, ...
    };

    CStrParser() = default;

    // Attach a NUL-terminated text or a text of `len` bytes; offset 0, status
    // cleared. 0 on success; -1 (and no text attached) for a null text or a
    // negative length.
    int Attach(const char* text);
    int Attach(const char* text, int len);
    // Offset 0, status cleared; the text stays attached.
    void ResetAll();

    const char* GetString() const { return m_text; }
    int GetStringLen() const { return m_len; }
    // LF count, plus one for a last line without LF; 0 for an empty text.
    int GetLineNum() const;
    int GetCurOffset() const { return m_pos; }
    // Moves the cursor to `offset` (0..length); returns it, or -1 (unchanged).
    int LocateOffset(int offset);
    // The character at the cursor; 0 at the end.
    char GetCurChar() const { return m_pos < m_len ? m_text[m_pos] : '\0'; }
    // True when the character just before the cursor is `c`.
    bool CheckPrevChar(char c) const { return m_pos > 0 && m_text[m_pos - 1] == c; }
    int GetStatus() const { return m_status; }

    // Onto the first character after the next LF; returns the characters
    // passed (LF included), -1 when no LF is ahead.
    int ConsumeUntilNextLine();
    // Over blanks and tabs (never a line end); returns how many. Never fails.
    int ConsumeWhitespaceInLine();
    // Onto the next `c` (the cursor's own character counts); returns the
    // characters passed, -1 when there is none.
    int ConsumeUntil(char c);
    // Onto the next decimal digit; as ConsumeUntil.
    int ConsumeUntilDigit();
    // Steps over `n` characters, copying them when `buffer` is given (then
    // `capacity` must hold n + 1). Returns n; -1 when fewer than n remain,
    // n < 0, or the copy does not fit.
    int ConsumeLength(int n, char* buffer = nullptr, int capacity = 0);
    // Takes the characters up to the first one in `delimiters` (or up to the
    // end of the text) and steps over that delimiter; CheckPrevChar then tells
    // which one ended it. Returns the count taken (0 when the cursor stood on
    // a delimiter); -1 at the end of the text or when the text does not fit.
    // A null `buffer` just steps.
    int ConsumeSentence(const char* delimiters, char* buffer, int capacity);
    // Takes the run of characters up to a blank, a control character (CR, LF,
    // tab, NUL), DEL or ':' -- a dotted address, a number, a format name -- and
    // stays before the character that ended it. Returns the count; an empty
    // word gives 0 and is not a failure; -1 when it does not fit.
    int ConsumeWord(char* buffer, int capacity);
    // Takes the run of address characters (letters, digits, '.', ':', '-'):
    // IPv4, IPv6 or a host name; the form is not checked. -1 when the run is
    // empty or does not fit.
    int ConsumeIpAddr(char* buffer, int capacity);

    // Decimal numbers at the cursor, no blanks skipped. ConsumeInt32 takes an
    // optional '+' or '-'; the unsigned forms take digits only. 0 and `value`
    // set on success; -1 (value untouched) without a digit or when the number
    // is out of range for the type.
    int ConsumeInt32(int32_t& value);
    int ConsumeUint16(uint16_t& value);
    int ConsumeUint32(uint32_t& value);
    int ConsumeUint64(uint64_t& value);

    // Steps over `c` when it is at the cursor: 0, else -1.
    int Expect(char c);
    // Cursor onto the next match of `pattern` (case-sensitive, ASCII-blind, or
    // within the current line only, i.e. before its LF); returns the match's
    // offset in the text. -1 (cursor unchanged) when there is none or the
    // pattern is null or empty.
    int LocateString(const char* pattern);
    int LocateStringCase(const char* pattern);
    int LocateStringInLine(const char* pattern);
    // 0 when the text at the cursor begins with `prefix`, ASCII case ignored
    // (only the prefix's length is compared); else the sign of the first
    // difference (the end of the text compares as 0). A null prefix gives -1.
    int CompareCase(const char* prefix) const;

    // First occurrence of `pattern` in `data`, exact or ASCII case ignored;
    // null when absent, for an empty pattern or for a negative length.
    static const char* MemMem(const char* data, int dataLen, const char* pattern, int patternLen);
    static const char* MemMemCase(const char* data, int dataLen, const char* pattern, int patternLen);

private:
    int fail(int status, char* buffer, int capacity);
    int copyToken(int count, int next, char* buffer, int capacity);
    template <typename T>
    int consumeUnsigned(T& value, uint64_t max);

    const char* m_text = nullptr;
    int m_len = 0;
    int m_pos = 0;
    int m_status = StatusOk;
};

} // namespace Quorvane
} // namespace Norvi
