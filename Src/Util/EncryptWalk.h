#pragma once
// The extension-area walk under FindExtFlagLocate, with its two ways of not
// finding an item told apart: the encoders add an item only to an area that
// walks cleanly to its end, or decoders could not find it.
#include <cstdint>

namespace Norvi {
namespace Corvalent {

constexpr int kExtAbsent = -1;  // walked to the end, no such item
constexpr int kExtBroken = -2;  // stopped at an unknown type or an item not within the area

// Offset of the first item of the type within ext (len bytes), every item
// before it and the item itself lying within the area; else kExtAbsent or
// kExtBroken. An unknown type is logged when logUnknown is set.
int walkExtArea(const uint8_t* ext, int len, uint8_t type, bool logUnknown);

} // namespace Corvalent
} // namespace Norvi
