#pragma once
// How large the parts of one cut packet may be, derived in one place from the
// largest packet length. Everything the packer writes counts against that
// length: its fixed header, the header-extension elements of the packet and,
// inside the cut room, the payload-format headers the cutter adds (FU
// indicator, JPEG main/restart/quantisation headers, MPEG and AU headers,
// assist heads). The framing head a stream transport puts in front of each
// packet ('$' interleave head, length head) is not part of the packet.
#include <algorithm>

#include "RtpSendParam.h"

namespace Norvi {
namespace Corvalent {

struct RtpPacketLimits {
    int packetLen;     // largest packet, fixed header included
    int fixedHeadLen;  // what the packer writes in front of every packet before any extension
    int bodyCap;       // largest cut room the format allows, whatever the packet length

    // Bytes the cutter may fill (its own headers and the payload) behind the
    // fixed header and extLen bytes of header extension; 0 when none are left.
    int cutRoom(int extLen) const {
        const int room = std::min(packetLen - fixedHeadLen - extLen, bodyCap);
        return room > 0 ? room : 0;
    }
};

// Lengths the packers accept for a packet.
constexpr int kMinPacketLen = 500;
constexpr int kMaxPacketLen = 2000;
// Largest RTP packet over UDP on an Ethernet link: MTU 1500 less the IPv4
// (20) and UDP (8) headers.
constexpr int kUdpMtuPacketLen = 1500 - 20 - 8;

constexpr int kRtpFixedHeadLen = kRtpHeaderLen;
// A packer not told otherwise leaves 1440 bytes behind the fixed header.
constexpr int kRtpDefaultPacketLen = kRtpFixedHeadLen + 1440;
constexpr int kRtpNoBodyCap = kMaxPacketLen;

// JT/T 1078: 16 fixed bytes, then up to 14 of timing fields and body length;
// the standard caps the data body at 950 bytes.
constexpr int kJtHeadLen = 16 + 14;
constexpr int kJtBodyCap = 950;

inline RtpPacketLimits rtpPacketLimits(int packetLen) { return {packetLen, kRtpFixedHeadLen, kRtpNoBodyCap}; }
inline RtpPacketLimits jtPacketLimits(int packetLen) { return {packetLen, kJtHeadLen, kJtBodyCap}; }

} // namespace Corvalent
} // namespace Norvi
