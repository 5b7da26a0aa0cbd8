// Private interleaved separator under hostile bytes. The first byte picks the
// chunking, a hand-over to a second separator (or from an RTSP separator) and a
// small maximum frame length; the rest is the received stream. Every frame
// handed out and the memory held are checked after each call.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Corvalent/Protocol/PVSeparator.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/LogFilter.h"
#include "FuzzSupport.h"

using namespace Norvi::Corvalent;

namespace {

using corvalent_fuzz::check;
using corvalent_fuzz::quiet;

std::unique_ptr<CQVSeparator> make(bool smallMax) {
    std::unique_ptr<CQVSeparator> s(new CQVSeparator);
    if (smallMax) s->setMaxFrameLength(70000);
    return s;
}

void checkFrames(IStreamSeparator& s, int n, unsigned int maxLen) {
    int count = -1;
    IStreamSeparator::SeparatorFrame* frames = s.getFrames(count);
    check(count == n && frames && n <= CQVSeparator::kMaxFramesPerCall);
    for (int i = 0; i < count; ++i) {
        IStreamSeparator::SeparatorFrame& f = frames[i];
        const unsigned char* p = f.frame.getBuffer();
        check(p && f.length > 0 && f.frame.size() == static_cast<unsigned>(f.length));
        // A payload within the maximum, a text message within the window, or a
        // '$' frame the RTSP separator began (at most 65539 bytes).
        check(static_cast<unsigned>(f.length) <= std::max(maxLen, 65539u));
        check(f.channel >= -128 && f.channel <= 255);
        const int type = f.frame.getDataType();
        check(type >= 0 && type <= CQVSeparator::kMaxPeerDataType && type != CQVSeparator::kRtpExtHeadDataType);
        f.frame = CMediaFrame();
    }
}

// The frame array never grows here (an RTSP separator before may have grown it).
void checkStatus(IStreamSeparator& s, unsigned int maxLen, int capacity) {
    const auto st = s.getStatus();
    check(st->m_frame_capacity == capacity);
    check(st->m_recv_len <= CQVSeparator::kWindowSize);
    if (st->m_pending.frame.valid()) check(st->m_pending.frame.capacity() <= std::max(maxLen, 65540u));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = quiet();
    (void)init;
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    ++data;
    --size;
    const bool smallMax = ctl & 0x80;
    const unsigned int maxLen = smallMax ? 70000u : CQVSeparator::kDefaultMaxFrameLength;
    std::unique_ptr<IStreamSeparator> sep;
    if (ctl & 0x40) {
        sep.reset(new CRtspSeparator);  // begins the stream, handed over below
    } else {
        sep = make(smallMax);
    }
    const size_t handOverAt = (ctl & 0x42) ? size / 2 : size + 1;
    bool handedOver = false;
    size_t off = 0;
    unsigned step = 0;
    int capacity = sep->getStatus()->m_frame_capacity;
    while (off < size) {
        if (!handedOver && off >= handOverAt) {
            std::unique_ptr<IStreamSeparator> next = make(smallMax);
            check(next->copyStatus(sep->getStatus()) == 0);
            sep = std::move(next);
            handedOver = true;
            capacity = sep->getStatus()->m_frame_capacity;
        }
        int freeLen = 0;
        unsigned char* buf = sep->getBuffer(freeLen);
        if (!buf) return 0;  // the transport stops reading
        check(freeLen > 0);
        static const size_t kChunks[] = {1, 3, 1400, 7, 65536, 2, 14, 512};
        size_t k = kChunks[(step++ + (ctl >> 2)) % 8];
        k = std::min({k, size - off, static_cast<size_t>(freeLen)});
        std::memcpy(buf, data + off, k);
        off += k;
        const int n = sep->separate(static_cast<unsigned>(k));
        if (n < 0) return 0;
        if (!handedOver && (ctl & 0x40)) {
            int count = 0;
            IStreamSeparator::SeparatorFrame* frames = sep->getFrames(count);
            for (int i = 0; i < count; ++i) frames[i].frame = CMediaFrame();
            continue;
        }
        checkFrames(*sep, n, maxLen);
        checkStatus(*sep, maxLen, capacity);
        // Frames left over come out without new bytes.
        for (int guard = 0; !sep->isBufferEmpty() && guard < 200; ++guard) {
            const int more = sep->separate(0);
            if (more < 0) return 0;
            checkFrames(*sep, more, maxLen);
            if (more == 0) break;
        }
    }
    return 0;
}
