// Text cursor under hostile text. The first byte gives the program length
// (pairs of opcode and argument) and the attach mode; the program runs against
// the rest of the input as text. Every copy is checked against guard bytes and
// every result against the cursor's own rules.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Quorvane/StrParser.h"

using Norvi::Quorvane::CStrParser;

namespace {

const int kGuard = 8;
const unsigned char kGuardByte = 0xA5;

const char* const kPatterns[] = {"\r\n", "\r\n\r\n", "/", "trackID=", "Content-Length", ":", " ", "a=", "\n", "$"};
const char* const kDelimiters[] = {" \r\n", "\r\n", ": \r\n", "/", ":", "/ \r\n", "\",; \r\n", ""};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Lends out a buffer with guard bytes on both sides. The largest capacity used here is 71, well
// inside the 128 bytes between the guards.
struct GuardedBuffer {
    unsigned char block[128 + 2 * kGuard];
    int capacity = 0;
    // Call before each copy: it refills the whole block, wiping what the previous copy left, and
    // records the capacity that verify and checkCopy rely on.
    char* arm(int cap) {
        capacity = cap;
        std::memset(block, kGuardByte, sizeof block);
        return reinterpret_cast<char*>(block + kGuard);
    }
    void verify() const {
        for (int i = 0; i < kGuard; ++i) check(block[i] == kGuardByte);
        // The rear guard starts at the armed capacity, not at byte 128: with capacity 10, bytes 18
        // to 143 must be untouched.
        for (size_t i = static_cast<size_t>(kGuard + capacity); i < sizeof block; ++i) check(block[i] == kGuardByte);
    }
};

// A copy that succeeded holds the rc characters that stood at `from`, then a NUL.
void checkCopy(const CStrParser& p, const GuardedBuffer& g, int rc, int from) {
    g.verify();
    const char* buf = reinterpret_cast<const char*>(g.block + kGuard);
    if (rc >= 0) {
        // Strictly less, because the NUL needs a place too.
        check(rc < g.capacity);
        check(buf[rc] == '\0');
        check(std::memcmp(buf, p.GetString() + from, static_cast<size_t>(rc)) == 0);
        // The cursor may end beyond the copied characters but never short of them.
        check(p.GetCurOffset() >= from + rc);
    } else {
        // A failed copy must leave the cursor where it was, set the status and, if there is room
        // for even one byte, leave an empty string.
        check(p.GetCurOffset() == from);
        check(p.GetStatus() != 0);
        if (g.capacity > 0) check(buf[0] == '\0');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The low five bits count pairs, so the program is at most 62 bytes. It is clamped to what is
    // left and can then be odd: a first byte of 0x05 asks for 10 bytes, but an 8-byte input has
    // only 7, and the fourth opcode gets argument 0.
    const size_t progLen = std::min<size_t>(2u * (data[0] & 0x1F), size - 1);
    const uint8_t* prog = data + 1;
    const uint8_t* textBytes = prog + progLen;
    const size_t textLen = size - 1 - progLen;

    // Exactly the text's bytes on the heap, so a read past the length is caught.
    std::vector<char> exact(textBytes, textBytes + textLen);
    // This copy serves the attach mode that takes no length, where an earlier NUL in the input
    // ends the text; len may therefore be smaller than textLen.
    std::vector<char> terminated(textBytes, textBytes + textLen);
    terminated.push_back('\0');

    CStrParser p;
    if (data[0] & 0x80)
        check(p.Attach(terminated.data()) == 0);
    else
        check(p.Attach(exact.empty() ? "" : exact.data(), static_cast<int>(exact.size())) == 0);
    const int len = p.GetStringLen();
    check(len >= 0 && static_cast<size_t>(len) <= textLen);
    check(p.GetLineNum() >= 0 && p.GetLineNum() <= len);

    GuardedBuffer g;
    for (size_t pc = 0; pc < progLen; pc += 2) {
        const uint8_t op = prog[pc];
        const uint8_t arg = pc + 1 < progLen ? prog[pc + 1] : 0;
        // The cursor before the step, against which the checks below measure movement.
        const int from = p.GetCurOffset();
        const int cap = arg % 72;
        int rc = 0;
        switch (op % 24) {
        case 0: rc = p.ConsumeUntilNextLine(); check(rc < 0 || p.CheckPrevChar('\n')); break;
        case 1: rc = p.ConsumeWhitespaceInLine(); check(rc >= 0); break;
        case 2: rc = p.ConsumeUntil(static_cast<char>(arg)); check(rc < 0 || p.GetCurChar() == static_cast<char>(arg)); break;
        case 3: rc = p.ConsumeUntilDigit(); check(rc < 0 || (p.GetCurChar() >= '0' && p.GetCurChar() <= '9')); break;
        // One argument sets both length and capacity, so they often disagree: 75 asks for 35
        // characters with a capacity of 3, and checkCopy then accepts no success of 3 or more.
        case 4: rc = p.ConsumeLength(arg % 40, g.arm(cap), cap); checkCopy(p, g, rc, from); break;
        case 5: rc = p.ConsumeLength(arg % 40); break;
        case 6:
            // Capacity runs from 1 to 36 here, never zero.
            rc = p.ConsumeSentence(kDelimiters[arg % (sizeof kDelimiters / sizeof kDelimiters[0])], g.arm(cap / 2 + 1),
                                   cap / 2 + 1);
            checkCopy(p, g, rc, from);
            break;
        case 7: rc = p.ConsumeSentence(kDelimiters[arg % (sizeof kDelimiters / sizeof kDelimiters[0])], nullptr, 0); break;
        case 8: rc = p.ConsumeWord(g.arm(cap), cap); checkCopy(p, g, rc, from); break;
        case 9: rc = p.ConsumeIpAddr(g.arm(cap), cap); checkCopy(p, g, rc, from); break;
        case 10: { int32_t v; rc = p.ConsumeInt32(v); break; }
        case 11: { uint16_t v; rc = p.ConsumeUint16(v); break; }
        case 12: { uint32_t v; rc = p.ConsumeUint32(v); break; }
        case 13: { uint64_t v; rc = p.ConsumeUint64(v); break; }
        case 14: rc = p.Expect(static_cast<char>(arg)); check(rc < 0 || p.CheckPrevChar(static_cast<char>(arg))); break;
        case 15:
        case 16:
        case 17: {
            const char* pat = kPatterns[arg % (sizeof kPatterns / sizeof kPatterns[0])];
            rc = op % 24 == 15 ? p.LocateString(pat) : op % 24 == 16 ? p.LocateStringCase(pat) : p.LocateStringInLine(pat);
            if (rc >= 0) {
                // A hit puts the cursor on the first character of the match, not after it, so the
                // whole pattern must still fit in the rest of the text.
                check(rc == p.GetCurOffset() && rc >= from);
                check(static_cast<size_t>(len - rc) >= std::strlen(pat));
            } else {
                check(p.GetCurOffset() == from);
            }
            break;
        }
        // Even arguments count from the start, odd ones back from the end. The target can be out
        // of range: len 5 with argument 21 gives -5, and the check after the switch requires the
        // cursor to stay within the text.
        case 18: rc = p.LocateOffset(arg % 2 ? len - arg / 2 : arg / 2); break;
        case 19: rc = p.CompareCase(kPatterns[arg % (sizeof kPatterns / sizeof kPatterns[0])]); check(p.GetCurOffset() == from); break;
        case 20: p.ResetAll(); check(p.GetCurOffset() == 0 && p.GetStatus() == 0); break;
        case 21: rc = p.GetCurChar(); (void)p.CheckPrevChar(static_cast<char>(arg)); break;
        case 22:
        case 23: {
            // A pattern cut from the text itself, from the cursor on.
            const int patLen = arg % 16;
            const int avail = len - from;
            // Leaves the switch only; the checks after it still run.
            if (patLen > avail) break;
            const char* text = p.GetString();
            const char* hit = op % 24 == 22 ? CStrParser::MemMem(text, len, text + from, patLen)
                                            : CStrParser::MemMemCase(text, len, text + from, patLen);
            if (patLen == 0) {
                check(hit == nullptr);
            } else {
                // The search covers the text from its start, so it may find an earlier copy: in
                // "abab" with the cursor at 2 and length 2, the hit is at 0.
                check(hit != nullptr && hit >= text && hit <= text + from);
                // Only the exact search is compared byte by byte, since the other may match
                // letters of different case.
                if (op % 24 == 22) check(std::memcmp(hit, text + from, static_cast<size_t>(patLen)) == 0);
            }
            break;
        }
        }
        (void)rc;
        // Holds after every step, failed ones included. At the end of the text the current
        // character must read as NUL, and the test avoids indexing there because the exact buffer
        // has no byte at len.
        check(p.GetCurOffset() >= 0 && p.GetCurOffset() <= len);
        check(p.GetCurChar() == (p.GetCurOffset() < len ? p.GetString()[p.GetCurOffset()] : '\0'));
    }
    return 0;
}
