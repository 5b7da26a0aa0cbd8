#pragma once
// Base64 (RFC 4648, standard alphabet with padding).
#include <string>

namespace Norvi {
namespace Utils {

// Characters needed to encode len bytes, without the NUL.
int base64EncodeLen(int len);
// Writes the text and a NUL into out (base64EncodeLen(len) + 1 bytes); returns its length.
int base64Encode(char* out, const unsigned char* in, int len);
std::string base64Encode(const unsigned char* in, int len);

// Most bytes a NUL-terminated text can decode to, plus one.
int base64DecodeLen(const char* in);
// Decodes a NUL-terminated text into out (base64DecodeLen bytes); returns the count, 0 on failure.
int base64Decode(unsigned char* out, const char* in);
// Length-bounded forms: most bytes inLen characters decode to, and the decoding
// into out of outCap bytes; the decoded count, 0 on failure (bad character, bad
// padding, or output too small).
int base64DecodeLenEx2(const char* in, int inLen);
int base64DecodeEx2(unsigned char* out, int outCap, const char* in, int inLen);

} // namespace Utils
} // namespace Norvi
