/*
 * Walks one packet from front to back with a single offset, checking each length against n before
 * reading what it covers. The first check that fails returns with ok false, error set and the
 * fields read so far still filled in.
 */
#include "support/RtpWire.h"

namespace corvalent_test {

namespace {
unsigned word16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }
uint32_t word32(const uint8_t* p) { return (uint32_t(word16(p)) << 16) | word16(p + 2); }
} // namespace

RtpWire readRtpWire(const uint8_t* p, size_t n) {
    RtpWire r;
    if (n < 12) {
        r.error = "shorter than the fixed header";
        return r;
    }
    r.version = p[0] >> 6;
    r.padding = (p[0] >> 5) & 1;
    r.x = (p[0] >> 4) & 1;
    const size_t cc = p[0] & 15;
    r.marker = p[1] >> 7;
    r.pt = p[1] & 127;
    r.seq = static_cast<uint16_t>(word16(p + 2));
    r.ts = word32(p + 4);
    r.ssrc = word32(p + 8);
    if (r.version != 2) {
        r.error = "version " + std::to_string(r.version);
        return r;
    }
    size_t off = 12;
    if (n < off + 4 * cc) {
        r.error = "CSRC list past the end";
        return r;
    }
    for (size_t i = 0; i < cc; ++i, off += 4) r.csrc.push_back(word32(p + off));
    if (r.x) {
        if (n < off + 4) {
            r.error = "extension head past the end";
            return r;
        }
        r.profile = word16(p + off);
        r.extWords = word16(p + off + 2);
        // extWords counts 32-bit words behind the 4-byte head: at off 12 with 2 words, end is 12 +
        // 4 + 8 = 24. Zero words leave extData empty.
        const size_t end = off + 4 + 4 * r.extWords;
        if (n < end) {
            r.error = "extension past the end";
            return r;
        }
        r.extension.assign(p + off, p + end);
        r.extData.assign(p + off + 4, p + end);
        off = end;
    }
    if (r.padding) {
        // The last byte counts itself, so 0 is an error, also when nothing follows the header. A
        // count equal to n - off gives an empty payload.
        r.padLen = off < n ? p[n - 1] : 0;
        if (r.padLen == 0 || r.padLen > n - off) {
            r.error = "padding count " + std::to_string(r.padLen) + " with " + std::to_string(n - off) + " bytes";
            return r;
        }
    }
    r.payloadOffset = off;
    r.payload.assign(p + off, p + n - r.padLen);
    r.ok = true;
    return r;
}

} // namespace corvalent_test
