// The TS receive converter over arbitrary input. Byte 0: bits 1-3 the piece
// size in 188-byte packets (1 to 8), bit 4 an odd piece size now and then,
// bit 5 an end-of-stream in the middle; the rest is the stream, fed in pieces
// that the caller lets go of at once, drained only every other piece.
#include <cstdint>

#include "FuzzSupport.h"
#include "FuzzFrames.h"
#include "Media/StreamParser/StreamDecTs.h"
#include "Media/Transformat/TransformatTs.h"

using namespace Norvi::Corvalent;
using corvalent_fuzz::check;

namespace {
const bool kQuiet = corvalent_fuzz::quiet();
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    CTransformatTs tf(TRANSFORMAT_PRIVATE, TRANSFORMAT_TS);
    check(tf.setParameter(TransformatParameterEx("", 0)) == 0);
    CMediaFrame out;
    corvalent_fuzz::forEachTsPiece(data, size, [&](const uint8_t* p, size_t len, int n) {
        int r;
        {
            CMediaFrame in = corvalent_fuzz::frameOf(p, len);
            r = tf.putPacket(n & 3, in);
        }
        check(r == -1 || r == 0 || r == 1);
        check(r != -1 || len % 188 != 0);
        check((r == 1) == (tf.queued() > 0) || r == -1);
        check(tf.queued() <= CStreamDecTs::kQueueCap);
        if ((mode & 0x20) && n == 3) tf.setOption("endOfStream", nullptr, 0);
        if ((n + 1) % 2 == 0)
            while (tf.getPacket(0, out) == 0) check(out.size() > 0);
    });
    tf.flush();
    while (tf.getPacket(0, out) == 0) check(out.size() > 0);
    check(tf.queued() == 0);
    return 0;
}
