#pragma once
// The extension-area walk under FindExtFlagLocate, with its two ways of not
// finding an item told apart: the encoders add an item only to an area that
// walks cleanly to its end, or decoders could not find it.
#include <cstdint>

namespace Norvi {
namespace Corvalent {

constexpr int kExtAbsent = -1;   // walked to the end, no such item
constexpr int kExtBroken = -2;   // an item of size 0 or not within the area: a malformed frame
constexpr int kExtUnknown = -3;  // stopped at a type the walk does not know (a newer format)

// Offset of the first item of the type within ext (len bytes), every item
// before it and the item itself lying within the area; else kExtAbsent,
// kExtBroken or kExtUnknown. An unknown type is logged when logUnknown is set.
int walkExtArea(const uint8_t* ext, int len, uint8_t type, bool logUnknown);

} // namespace Corvalent
} // namespace Norvi
