// The RTP header reader and the RTCP common header reader over arbitrary
// bytes. Whatever they accept must lie inside the input, and writing the
// fields back must give the same header bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Protocol/Rtp/RtpHeader.h"

using namespace Norvi::Corvalent;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RtpHeader h;
    if (readRtpHeader(data, size, h) == RtpHeaderStatus::ok) {
        check(h.headerLen + h.payloadLen + h.paddingLen == size);
        check(h.payload == data + h.headerLen);
        std::vector<uint8_t> out(h.headerLen);
        RtpFixedFields f;
        f.marker = h.marker;
        f.payloadType = h.payloadType;
        f.sequence = h.sequence;
        f.timestamp = h.timestamp;
        f.ssrc = h.ssrc;
        f.csrc = h.csrc;
        f.csrcCount = h.csrcCount;
        RtpHeaderWriter w(out.data(), out.size());
        w.fixed(f);
        if (h.extension) {
            w.beginExtension(h.extensionProfile);
            w.extensionBytes(h.extensionData, h.extensionLen);
            w.endExtension();
        }
        check(!w.failed() && w.size() == h.headerLen);
        out[0] |= data[0] & kRtpPaddingBit;
        check(std::memcmp(out.data(), data, h.headerLen) == 0);
    }
    RtcpCommonHeader c;
    if (readRtcpCommonHeader(data, size, c) == RtpHeaderStatus::ok) check(c.packetLen <= size && c.packetLen >= 4);
    return 0;
}
