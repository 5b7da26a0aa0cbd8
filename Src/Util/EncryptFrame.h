#pragma once
// What the three private-frame schemes share: the checked view of an input
// frame, the header fields they rewrite, output frames and attribute copies,
// and the edit of the extension area. Every offset here is checked against
// the frame's bytes before use; lengths are computed in 64 bits.
#include <cstddef>
#include <cstdint>

#include "Corvalent/Util/MediaFrame.h"

namespace Norvi {
namespace Corvalent {

constexpr uint32_t kFrameHeaderLen = 24;
constexpr uint32_t kFrameTrailerLen = 8;
// Byte 22 holds the extension-area length: at most this many item bytes.
constexpr uint32_t kMaxExtLen = 255;

// An input frame whose magic is accepted and whose bytes hold at least the
// header and the extension area. frameLen is the header's length field
// (bytes 12..15) as it stands: callers check it against size.
struct FrameView {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    uint32_t extLen = 0;
    uint32_t headLen = 0;  // 24 + extLen
    uint32_t frameLen = 0;

    const uint8_t* ext() const { return bytes + kFrameHeaderLen; }
    // Body length by the length field: frameLen - headLen - 8, or -1 when
    // the length field leaves no room for header and trailer.
    int64_t rawLen() const {
        return static_cast<int64_t>(frameLen) - static_cast<int64_t>(headLen) - int64_t(kFrameTrailerLen);
    }
};

// Fills view from frame: false when the magic is not accepted (logged by the
// magic check) or the frame is shorter than its header and extension area.
bool viewFrame(const CMediaFrame& frame, FrameView& view);

// Writes the extension length (byte 22) and frame length (12..15) of the
// header at head and recomputes its check byte (23).
void setFrameHead(uint8_t* head, uint32_t extLen, uint32_t frameLen);

// Whether a newly made frame got its buffer of at least len bytes.
bool usableFrame(CMediaFrame& frame, uint32_t len);

// The attributes an output frame takes over from its input.
void copyFrameAttributes(const CMediaFrame& in, CMediaFrame& out);

// Copies the extension area ext (len bytes) to out, leaving out the items
// at [cutA, cutA + lenA) and [cutB, cutB + lenB) (lenB 0: only the first).
// The cuts lie within the area and do not overlap. Returns the bytes
// written.
uint32_t copyExtWithout(const uint8_t* ext, uint32_t len, uint32_t cutA, uint32_t lenA, uint32_t cutB,
                        uint32_t lenB, uint8_t* out);

// Item 0x88 of the extension area ext (len bytes), or null.
uint8_t* findDataCheckItem(uint8_t* ext, uint32_t len);

inline uint32_t loadLe24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
inline void storeLe24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}

} // namespace Corvalent
} // namespace Norvi
