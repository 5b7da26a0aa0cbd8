// The TS stream decoder over arbitrary input. Byte 0: bit 0 the destination
// (raw or private frames), bits 1-3 the piece size in 188-byte packets (1 to
// 8), bit 4 an odd piece size now and then; the rest is the stream, fed in
// pieces and drained after each, with the queue left full at times.
#include <cstdint>

#include "FuzzSupport.h"
#include "FuzzFrames.h"
#include "Media/StreamParser/StreamDecTs.h"

using namespace Norvi::Corvalent;
using corvalent_fuzz::check;

namespace {
const bool kQuiet = corvalent_fuzz::quiet();
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    CStreamDecTs d(STREAM_TYPE_TS, mode & 1 ? STREAM_TYPE_PRIVATE_FRAME : STREAM_TYPE_RAW_FRAME);
    corvalent_fuzz::forEachTsPiece(data, size, [&](const uint8_t* p, size_t len, int n) {
        CMediaFrame in = corvalent_fuzz::frameOf(p, len);
        const int r = d.Input(in);
        check(r == -1 || r == 0 || r == 4 || r == 1000);
        check(r != -1 || len % 188 != 0);
        check(d.queued() <= CStreamDecTs::kQueueCap);
        // Drain only every other piece, so the queue fills up too.
        if ((n + 1) % 2 == 0)
            while (d.queued() > 0) {
                CMediaFrame f = d.Output();
                check(f.size() > 0);
            }
    });
    d.Flush();
    while (d.queued() > 0) d.Output();
    d.Clean();
    return 0;
}
