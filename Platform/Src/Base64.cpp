/*
 * Converts bytes to padded Base64 text and back, with length helpers that callers use to size
 * buffers before converting. The pointer forms write into caller memory, and the string form sizes
 * its own. Decoding returns 0 for rejected text as well as for empty input, so the result alone
 * cannot tell them apart.
 */
#include "Ostrel/Base64.h"

#include <cstring>

namespace Norvi {
namespace Utils {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

// Lengths whose text would not fit an int give 0.
int base64EncodeLen(int len) { return (len <= 0 || len > 1610612733) ? 0 : ((len + 2) / 3) * 4; }

// Needs room for base64EncodeLen(len) characters plus the NUL. A null input gives an empty string.
// The single byte 0x4D becomes 0x4D0000, whose top sextets 19 and 16 give "TQ==".
int base64Encode(char* out, const unsigned char* in, int len) {
    if (!out) return 0;
    if (base64EncodeLen(len) == 0) {
        out[0] = 0;
        return 0;
    }
    int n = 0;
    for (int i = 0; in && i < len; i += 3) {
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        if (i + 1 < len) v |= static_cast<unsigned>(in[i + 1]) << 8;
        if (i + 2 < len) v |= in[i + 2];
        out[n++] = kAlphabet[(v >> 18) & 63];
        out[n++] = kAlphabet[(v >> 12) & 63];
        out[n++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        out[n++] = i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    out[n] = 0;
    return n;
}

std::string base64Encode(const unsigned char* in, int len) {
    // The extra character holds the NUL written by the pointer form; the resize drops it.
    std::string s(static_cast<size_t>(base64EncodeLen(len)) + 1, '\0');
    int n = base64Encode(&s[0], in, len);
    s.resize(static_cast<size_t>(n));
    return s;
}

// An upper bound, not the exact size: "TQ==" gives 4 though it decodes to one byte.
int base64DecodeLenEx2(const char* in, int inLen) {
    if (!in || inLen <= 0) return 1;
    return (inLen + 3) / 4 * 3 + 1;
}

int base64DecodeLen(const char* in) { return in ? base64DecodeLenEx2(in, static_cast<int>(std::strlen(in))) : 1; }

// Bytes already written to out stay there when a later character makes it return 0.
int base64DecodeEx2(unsigned char* out, int outCap, const char* in, int inLen) {
    if (!out || !in || inLen <= 0 || outCap <= 0) return 0;
    // Padding may be left out; whatever is given must be whole groups of valid characters.
    int end = inLen;
    int pad = 0;
    while (end > 0 && in[end - 1] == '=' && pad < 2) --end, ++pad;
    if (pad && (end + pad) % 4 != 0) return 0;
    // One leftover character carries 6 bits, too few for a byte.
    if (end % 4 == 1) return 0;
    int n = 0;
    // Old bits shift out of the top harmlessly, since at most 10 are pending.
    unsigned acc = 0;
    int bits = 0;
    for (int i = 0; i < end; ++i) {
        int v = value(static_cast<unsigned char>(in[i]));
        if (v < 0) return 0;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n >= outCap) return 0;
            out[n++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero in canonical text.
    if (bits && (acc & ((1u << bits) - 1))) return 0;
    return n;
}

int base64Decode(unsigned char* out, const char* in) {
    if (!in) return 0;
    int len = static_cast<int>(std::strlen(in));
    // The capacity comes from the text, so out must hold at least base64DecodeLen(in) bytes.
    return base64DecodeEx2(out, base64DecodeLenEx2(in, len), in, len);
}

} // namespace Utils
} // namespace Norvi
