#pragma once
// The one last-error code the library sets: an operation that an
// implementation does not support, and every reserved interface slot.

namespace Norvi {
namespace Corvalent {

inline constexpr int kErrNotSupported = 0x10030010;

} // namespace Corvalent
} // namespace Norvi
