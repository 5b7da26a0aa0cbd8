// RTSP separator under hostile bytes. The first byte picks the memory policy,
// the chunking, a hand-over to a second separator, the character map and the
// memory size; the rest is the received stream. Every frame handed out is
// checked against the framing rules.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/LogFilter.h"
#include "FuzzSupport.h"

using namespace Norvi::Corvalent;

namespace {

using corvalent_fuzz::check;
using corvalent_fuzz::quiet;

std::unique_ptr<CRtspSeparator> make(bool windows, bool charMap, bool bigMemory) {
    std::unique_ptr<CRtspSeparator> s(new CRtspSeparator);
    s->setDynMem(windows ? IStreamSeparator::IFrameSizePolicy : IStreamSeparator::MinMemPolicy);
    s->setCharMap(charMap);
    if (bigMemory) s->setMemSize(100000);
    return s;
}

void checkFrames(CRtspSeparator& s, int n) {
    int count = -1;
    IStreamSeparator::SeparatorFrame* frames = s.getFrames(count);
    check(count == n && frames);
    for (int i = 0; i < count; ++i) {
        IStreamSeparator::SeparatorFrame& f = frames[i];
        const unsigned char* p = f.frame.getBuffer();
        check(p && f.length > 0 && f.frame.size() == static_cast<unsigned>(f.length));
        if (f.channel == -1) {
            check(p[f.length] == 0);
        } else {
            check(f.channel >= 0 && f.channel <= 255);
            check(p[0] == '$' && p[1] == f.channel);
            check(((p[2] << 8) | p[3]) + 4 == f.length);
        }
        f.frame = CMediaFrame();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = quiet();
    (void)init;
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    ++data;
    --size;
    const bool windows = ctl & 1;
    std::unique_ptr<CRtspSeparator> sep = make(windows, ctl & 0x40, ctl & 0x80);
    const size_t handOverAt = (ctl & 2) ? size / 2 : size + 1;
    bool handedOver = false;
    size_t off = 0;
    unsigned step = 0;
    while (off < size) {
        if (!handedOver && off >= handOverAt) {
            std::unique_ptr<CRtspSeparator> next = make(!windows, ctl & 0x40, ctl & 0x80);
            check(next->copyStatus(sep->getStatus()) == 0);
            sep = std::move(next);
            handedOver = true;
        }
        int freeLen = 0;
        unsigned char* buf = sep->getBuffer(freeLen);
        if (!buf) return 0;  // a head longer than the buffer: the transport stops reading
        check(freeLen > 0);
        // Chunk sizes cycle through small and large receives.
        static const size_t kChunks[] = {1, 3, 1400, 7, 65536, 2, 14, 512};
        size_t k = kChunks[(step++ + (ctl >> 2)) % 8];
        k = std::min({k, size - off, static_cast<size_t>(freeLen)});
        std::memcpy(buf, data + off, k);
        off += k;
        const int n = sep->separate(static_cast<unsigned>(k));
        if (n < 0) return 0;
        checkFrames(*sep, n);
        const auto st = sep->getStatus();
        check(st->m_recv_len <= st->m_buf_size && st->m_buf_size <= 131072);
    }
    if (!sep->isBufferEmpty()) {
        const int n = sep->separate(0);
        if (n >= 0) checkFrames(*sep, n);
    }
    return 0;
}
