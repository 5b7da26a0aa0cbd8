#pragma once
// The numeric transport options shared by the TCP and UDP transports and the
// independent channel's data-channel options, with the records they take.
#include <cstddef>
#include <cstdint>

#include "Quorvane/SockAddr.h"

namespace Norvi {
namespace Corvalent {

enum TransportOptName {
    transportOptSndBuffer = 0,          // int
    transportOptRecvBuffer = 1,         // int
    transportOptRemoteAddr = 2,         // TransportRemoteAddr
    transportOptMulticastIF = 3,        // text
    transportOptMulticastTTL = 4,       // byte
    transportOptLowSpeedRecv = 5,       // int milliseconds, -1 none
    transportOptSsrc = 6,               // u32
    transportRtpPacketOptimizing = 7,   // int 0 or 1
    transportOptResortRtp = 8,          // 88-byte re-sort record
    transportOptRealTimeRecv = 9,       // byte
    transportOptMulticastFilter = 10,   // text
    transportOptDynMemSize = 11,        // int
    transportOptUdpConnect = 12,        // byte
    transportOptSsrcFilter = 13,        // byte
    transportOptTOS = 14,               // int, length 4
    transportOptChannelInfo = 15,       // SsrcChannelInfo, length 16
    transportOptRecordRemote = 16,      // byte
    transportOptRecvPolicy = 17,        // 56-byte receive-policy record
    transportOptRecvMode = 18,          // int
    transportOptUlvoSendBinary = 19,    // byte, length 1
    transportOptEnableRecv = 20,        // int (independent channel only)
};

// Value of transportOptRemoteAddr; copied whole.
struct TransportRemoteAddr {
    Quorvane::CSockAddrStorage address;
    bool connect = false;
};
static_assert(sizeof(TransportRemoteAddr) == 32, "TransportRemoteAddr size");

// Value of transportOptChannelInfo: frames whose RTP SSRC is ssrc go to channel.
struct SsrcChannelInfo {
    uint32_t ssrc = 0;  // host byte order
    int channel = 0;
    unsigned char reserved[8] = {};
};
static_assert(sizeof(SsrcChannelInfo) == 16 && offsetof(SsrcChannelInfo, channel) == 4, "SsrcChannelInfo layout");

// Value of transportOptRecvPolicy (56 bytes); only the first two members are read.
struct TransportRecvPolicyParam {
    bool enable = false;
    float keyTransInterval = 2.5f;
    unsigned char reserved[48] = {};
};
static_assert(sizeof(TransportRecvPolicyParam) == 56 && offsetof(TransportRecvPolicyParam, keyTransInterval) == 4,
              "TransportRecvPolicyParam layout");

} // namespace Corvalent
} // namespace Norvi
