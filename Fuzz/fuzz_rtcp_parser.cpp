// CRtcpParser::parseData and the per-kind RTCP readers over arbitrary bytes.
// Every listed packet must lie inside the input, one after the other; the
// lost set stays within its bound; the readers never read past a packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Corvalent/Protocol/RtcpParser.h"
#include "Protocol/Rtcp/RtcpPackets.h"

using namespace Norvi::Corvalent;
using namespace Norvi::Corvalent::rtcp;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

// The SSRCs the seeds use, so feedback for "us" is reached.
CRtcpParser& parser() {
    static CRtcpParser* p = [] {
        auto* q = new CRtcpParser(0x11223344);
        q->setPeerSSRC(0xA1B2C3D4);
        return q;
    }();
    return *p;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CRtcpParser& p = parser();
    for (bool strict : {true, false}) {
        const int n = p.parseData(data, static_cast<unsigned>(size), strict);
        const auto& list = *p.getPacketList();
        check(n >= 0 && size_t(n) == list.size());
        size_t off = 0;
        for (const auto& pk : list) {
            check(pk.body == data + off + 4);
            check(pk.length >= 4 && off + pk.length <= size);
            off += pk.length;
        }
        std::vector<unsigned short> lost;
        p.getLostSeqs(lost);
        check(lost.size() <= CRtcpParser::kMaxLostSeqs);
        std::vector<CRtcpParser::RtcpInfo> types;
        p.getRtcpType(types);
        for (const auto& t : types) check(t.type <= CRtcpParser::RTCP_XR && (!t.data || t.data == &t.value));
    }
    // Each reader over the first packet, whatever its type says.
    SenderReport sr;
    readSenderReport(data, size, sr);
    ReceiverReport rr;
    readReceiverReport(data, size, rr);
    std::vector<SdesChunk> chunks;
    if (readSdes(data, size, chunks) == RtcpStatus::ok)
        for (const auto& c : chunks)
            for (const auto& it : c.items) check(it.text >= data && it.text + it.length <= data + size);
    Bye bye;
    if (readBye(data, size, bye) == RtcpStatus::ok && bye.reason)
        check(bye.reason + bye.reasonLength <= data + size);
    Feedback fb;
    if (readNack(data, size, fb) == RtcpStatus::ok) {
        check(fb.fci + fb.fciLen <= data + size);
        for (size_t i = 0; i < fb.fciLen / kNackEntryLen; ++i) (void)nackEntryAt(fb, i);
    }
    XrBlockReader xr(data, size);
    XrBlock b;
    while (xr.next(b)) {
        check(b.body >= data && b.body + b.bodyLen <= data + size);
        size_t count = 0;
        if (dlrrCount(b, count) == RtcpStatus::ok)
            for (size_t i = 0; i < count; ++i) (void)dlrrAt(b, i);
        uint64_t ntp;
        readRrtr(b, ntp);
    }
    return 0;
}
