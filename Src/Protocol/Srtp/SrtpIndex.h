#pragma once
// Packet-index rules of SRTP (RFC 3711 section 3.3 and appendix A), pure.
#include <cstdint>

#include "Corvalent/Security/SrtpStream.h"

namespace Norvi {
namespace Corvalent {

constexpr int kReplayWindowSize = 128;

// The ROC a packet with sequence number seq belongs to, given the highest
// sequence number s_l seen under roc (RFC 3711 section 3.3.1): with s_l below
// 32768, roc - 1 when seq - s_l > 32768; with s_l of 32768 or more, roc + 1
// when s_l - 32768 > seq; roc otherwise. Signed, so that roc 0 gives -1 for a
// packet from before the first roll, which no sender can have sent.
inline int64_t guessRollCount(uint16_t seq, uint16_t highestSeq, uint32_t roc) {
    if (highestSeq < 32768) {
        if (static_cast<int32_t>(seq) - static_cast<int32_t>(highestSeq) > 32768) return static_cast<int64_t>(roc) - 1;
    } else if (static_cast<int32_t>(highestSeq) - 32768 > static_cast<int32_t>(seq)) {
        return static_cast<int64_t>(roc) + 1;
    }
    return roc;
}

// Whether a packet delta indexes ahead of the highest accepted one may be
// accepted: ahead (delta > 0) always; behind only inside the window and not
// yet seen.
inline bool check_replay(const SrtpReplayWindow& w, int64_t delta) {
    if (delta > 0) return true;
    const int64_t back = -delta;
    if (back >= kReplayWindowSize) return false;
    const uint64_t word = back < 64 ? w.low : w.high;
    return ((word >> (back & 63)) & 1u) == 0;
}

// Marks an accepted packet delta indexes from the highest: ahead, the window
// slides by delta and bit 0 is the new highest; behind, its bit is set.
inline void update(SrtpReplayWindow& w, int64_t delta) {
    if (delta > 0) {
        if (delta >= kReplayWindowSize) {
            w.low = 0;
            w.high = 0;
        } else if (delta >= 64) {
            w.high = w.low << (delta - 64);
            w.low = 0;
        } else {
            w.high = (w.high << delta) | (w.low >> (64 - delta));
            w.low <<= delta;
        }
        w.low |= 1u;
        return;
    }
    const int64_t back = -delta;
    if (back >= kReplayWindowSize) return;
    if (back < 64)
        w.low |= uint64_t(1) << back;
    else
        w.high |= uint64_t(1) << (back - 64);
}

} // namespace Corvalent
} // namespace Norvi
