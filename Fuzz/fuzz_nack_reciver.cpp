// The retransmission store over arbitrary frames and request lists: the key
// frame that sizes the ring, the stored frame and its extension head, and the
// NACK's sequence numbers all come from the input. Whatever an answer holds
// must be whole interleaved packets taken unchanged from the stored frame,
// each one a number that was asked for.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corvalent/Protocol/NackReciver.h"
#include "Protocol/Nack/NackStore.h"
#include "Util/ByteIO.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

CMediaFrame frameOf(const uint8_t* p, size_t n, int type) {
    CMediaFrame f(static_cast<unsigned>(n ? n : 1), CMediaFrame::packetMemory);
    if (n) f.putBuffer(p, static_cast<unsigned>(n));
    f.setType(type);
    return f;
}

// A parameter set of 1280 x 720 without VUI, so the store starts whatever the key frame was.
const uint8_t kFallbackKey[] = {'$', 0, 0, 21, 0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                                0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x01, 0x40, 0x16, 0xE4};
} // namespace

// Layout: u8 key-frame type, u16 key length, key bytes, u16 first, u16 count,
// u8 request count, the requests (u16 each), the stored frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader r(data, size);
    const int keyType = r.u8();
    const size_t keyLen = std::min<size_t>(r.u16(), r.left());
    const uint8_t* key = r.bytes(keyLen);
    const uint16_t first = r.u16();
    const uint16_t count = r.u16();
    std::vector<unsigned short> seqs(r.u8());
    for (auto& s : seqs) s = r.u16();
    const uint8_t* stored = r.cursor();
    const size_t storedLen = r.left();

    CNackReciver* store = CNackReciver::create();
    store->init(frameOf(key, key ? keyLen : 0, keyType));
    if (store->capacity() == 0) check(store->init(frameOf(kFallbackKey, sizeof(kFallbackKey), 'I')));

    CMediaFrame frame = frameOf(stored, storedLen, 'P');
    Lumivo::CMediaFrame ext(4);
    const uint16_t head[2] = {count, first};
    ext.putBuffer(head, sizeof(head));
    frame.setExtHead(ext);
    check(store->putFrame(3, frame) == 0);

    int channel = -1;
    CMediaFrame out;
    const int rc = store->getFrame(seqs, channel, out);
    if (seqs.empty()) check(rc == -1);
    if (rc == 0) {
        check(out.valid());
        InterleavedWalk walk(out.getBuffer(), out.size());
        InterleavedWalk::Step step;
        while ((step = walk.next()) == InterleavedWalk::packet) {
            check(channel == 3);
            check(walk.rtpLen() >= 4);
            const uint16_t seq = loadBe16(walk.rtp() + 2);
            check(std::find(seqs.begin(), seqs.end(), seq) != seqs.end());
            const uint8_t* end = stored + storedLen;
            check(std::search(stored, end, walk.whole(), walk.whole() + walk.wholeLen()) != end);
        }
        check(step == InterleavedWalk::end);
    }
    store->destroy();
    return 0;
}
