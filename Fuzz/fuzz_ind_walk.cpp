// The independent channel's walk over an outgoing frame, '$'-headed or raw.
// The first byte picks the mode and the channel id, the second the chunk
// size; the rest is the frame. Checks: every datagram lies inside the frame,
// in header mode right behind a head naming the channel with its length, the
// walk never moves backward, and a clean walk consumes the frame exactly.
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "Transport/TransportChannelInd.h"

using namespace Norvi::Corvalent;
using corvalent_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool headed = (data[0] & 0x80) != 0;
    const int channel = data[0] & 0x7f;
    const unsigned int chunk = 1u + data[1] * 7u;
    const size_t n = size - 2;
    // A copy of exactly the frame's size: reading past it is a finding.
    std::unique_ptr<unsigned char[]> frame(new unsigned char[n ? n : 1]);
    if (n) std::memcpy(frame.get(), data + 2, n);
    const unsigned char* begin = frame.get();
    const unsigned char* end = begin + n;
    const unsigned char* last = begin;
    const IndWalkResult r =
        walkIndFrame(begin, static_cast<unsigned int>(n), headed, channel, chunk, [&](const unsigned char* p, int len) {
            check(len > 0 && p >= last && p + len <= end);
            if (headed) {
                check(p - begin >= 4 && p[-4] == '$' && p[-3] == static_cast<unsigned char>(channel));
                check(((p[-2] << 8) | p[-1]) == len);
            } else {
                check(static_cast<unsigned int>(len) <= chunk);
            }
            last = p + len;
            return len;
        });
    check(r.consumed >= 0 && static_cast<size_t>(r.consumed) <= n);
    if (r.error == IndWalkError::kNone) check(static_cast<size_t>(r.consumed) == n);
    return 0;
}
