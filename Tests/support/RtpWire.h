#pragma once
// An RTP header reader of the tests' own (RFC 3550 sections 5.1 and 5.3.1),
// written apart from the library's, so that the bytes the library writes are
// checked by code that does not share its mistakes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalent_test {

struct RtpWire {
    bool ok = false;
    std::string error;  // why ok is false
    unsigned version = 0;
    bool padding = false;
    bool x = false;
    bool marker = false;
    int pt = -1;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    std::vector<uint32_t> csrc;
    unsigned profile = 0;
    size_t extWords = 0;
    std::vector<uint8_t> extension;  // the whole extension: profile, length, data
    std::vector<uint8_t> extData;    // the data after the profile/length word
    size_t payloadOffset = 0;
    size_t padLen = 0;
    std::vector<uint8_t> payload;    // padding left out
};

RtpWire readRtpWire(const uint8_t* p, size_t n);
inline RtpWire readRtpWire(const std::vector<uint8_t>& p) { return readRtpWire(p.data(), p.size()); }

} // namespace corvalent_test
