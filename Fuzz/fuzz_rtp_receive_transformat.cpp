// The RTP receive converter over an arbitrary stream description and
// arbitrary packets. Input: byte 0 picks the source and destination kinds,
// byte 1 the description kind and options (checkPt, discard on loss, audio
// track check); then a 16-bit big-endian length and the SDP text; then
// packets as a track byte, a 16-bit length and the bytes. Every frame handed
// out must be whole: a private frame's readers accept it and its length
// fits the bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Corvalent/StreamParser/PVFrame.h"
#include "FuzzSupport.h"
#include "Media/Transformat/TransformatRtpRaw.h"

using namespace Norvi::Corvalent;
using corvalent_fuzz::check;

namespace {

const bool kQuiet = corvalent_fuzz::quiet();

const int kSources[] = {TRANSFORMAT_RTP, TRANSFORMAT_PS_OVER_RTP, TRANSFORMAT_RTP_ADAPTER,
                        TRANSFORMAT_RTP_ADAPTER_SINGLE, TRANSFORMAT_PS_OVER_RTP_LEN};
const int kDestinations[] = {0, 8, 20};
const int kKinds[] = {0, 1, 2, 3, 7};

struct Destroy {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    if (size < 4) return 0;
    const int src = kSources[(data[0] & 0x0F) % 5];
    const int dst = kDestinations[(data[0] >> 4) % 3];
    const int kind = kKinds[(data[1] & 7) % 5];
    std::unique_ptr<ITransformat, Destroy> tf(CTransformat::create(src, dst));
    if (!tf) return 0;
    uint8_t on = data[1] >> 3 & 1;
    tf->setOption("checkPt", &on, 1);
    on = data[1] >> 4 & 1;
    tf->setOption("DiscardFrameIfLostPack", &on, 1);
    on = data[1] >> 5 & 1;
    tf->setOption("CheckAudioTrackNum", &on, 1);
    size_t off = 2;
    const size_t sdpLen = (static_cast<size_t>(data[off]) << 8) | data[off + 1];
    off += 2;
    if (sdpLen > size - off) return 0;
    TransformatParameterEx p(std::string(reinterpret_cast<const char*>(data + off), sdpLen).c_str(), 0);
    p.kind = kind;
    off += sdpLen;
    if (tf->setParameter(p) != 0) return 0;
    // An update of the same description takes the update road.
    p.update = data[1] >> 6 & 1;
    if (p.update) tf->setParameter(p);

    while (size - off >= 3) {
        const int track = data[off] & 7;
        const size_t len = (static_cast<size_t>(data[off + 1]) << 8) | data[off + 2];
        off += 3;
        if (len > size - off) break;
        CMediaFrame pkt(static_cast<unsigned>(len ? len : 1), 0);
        if (!pkt.valid()) break;
        pkt.resize(static_cast<unsigned>(len));
        if (len) std::memcpy(pkt.getBuffer(), data + off, len);
        off += len;
        if (tf->putPacket(track, pkt) != 1) continue;
        CMediaFrame out;
        for (int guard = 0; guard < 64 && tf->getPacket(track, out) == 0; ++guard) {
            check(out.valid() && out.getBuffer() != nullptr);
            if (dst != 0 || src == TRANSFORMAT_RTP_ADAPTER || src == TRANSFORMAT_RTP_ADAPTER_SINGLE) continue;
            int dataLen = 0;
            const int head = CQVFrame::GetHeaderLength(out.getBuffer(), static_cast<int>(out.size()), dataLen);
            check(head > 0 && dataLen >= 0 && static_cast<size_t>(head) + static_cast<size_t>(dataLen) <= out.size());
        }
        TrackInfo info;
        tf->getTrackInfo(track, info);
    }
    return 0;
}
