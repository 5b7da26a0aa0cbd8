#pragma once
// The library's own bodies of the reserved slots of the exported interfaces.
#include "Corvalent/Util/ReservedSlots.h"

namespace Norvi {
namespace Corvalent {
// Body of every reserved slot: sets the not-supported last error, returns false.
bool reservedSlot();
} // namespace Corvalent
} // namespace Norvi

// Defines one reserved slot out of line: sets the last error and returns false.
#define CORVALENT_REV_DEFINE(C, N) \
    bool C::rev_func##N() { return ::Norvi::Corvalent::reservedSlot(); }
