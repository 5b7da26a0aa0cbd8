#pragma once
// Reserved virtual slots of the exported interfaces.
//
// Each interface ends with rev_funcN ... rev_func1 (highest number first) so
// that operations can be added later without moving the slots hosts already
// call. CORVALENT_REV_SLOTS_<N>(P, C) expands P(C, N) ... P(C, 1) in that order.

#define CORVALENT_REV_SLOTS_1(P, C) P(C, 1)
#define CORVALENT_REV_SLOTS_2(P, C) P(C, 2) CORVALENT_REV_SLOTS_1(P, C)
#define CORVALENT_REV_SLOTS_3(P, C) P(C, 3) CORVALENT_REV_SLOTS_2(P, C)
#define CORVALENT_REV_SLOTS_4(P, C) P(C, 4) CORVALENT_REV_SLOTS_3(P, C)
#define CORVALENT_REV_SLOTS_5(P, C) P(C, 5) CORVALENT_REV_SLOTS_4(P, C)
#define CORVALENT_REV_SLOTS_6(P, C) P(C, 6) CORVALENT_REV_SLOTS_5(P, C)
#define CORVALENT_REV_SLOTS_7(P, C) P(C, 7) CORVALENT_REV_SLOTS_6(P, C)
#define CORVALENT_REV_SLOTS_8(P, C) P(C, 8) CORVALENT_REV_SLOTS_7(P, C)
#define CORVALENT_REV_SLOTS_9(P, C) P(C, 9) CORVALENT_REV_SLOTS_8(P, C)
#define CORVALENT_REV_SLOTS_10(P, C) P(C, 10) CORVALENT_REV_SLOTS_9(P, C)
#define CORVALENT_REV_SLOTS_11(P, C) P(C, 11) CORVALENT_REV_SLOTS_10(P, C)
#define CORVALENT_REV_SLOTS_12(P, C) P(C, 12) CORVALENT_REV_SLOTS_11(P, C)
#define CORVALENT_REV_SLOTS_13(P, C) P(C, 13) CORVALENT_REV_SLOTS_12(P, C)
#define CORVALENT_REV_SLOTS_14(P, C) P(C, 14) CORVALENT_REV_SLOTS_13(P, C)
#define CORVALENT_REV_SLOTS_15(P, C) P(C, 15) CORVALENT_REV_SLOTS_14(P, C)
#define CORVALENT_REV_SLOTS_16(P, C) P(C, 16) CORVALENT_REV_SLOTS_15(P, C)
#define CORVALENT_REV_SLOTS_17(P, C) P(C, 17) CORVALENT_REV_SLOTS_16(P, C)
#define CORVALENT_REV_SLOTS_18(P, C) P(C, 18) CORVALENT_REV_SLOTS_17(P, C)
#define CORVALENT_REV_SLOTS_19(P, C) P(C, 19) CORVALENT_REV_SLOTS_18(P, C)
#define CORVALENT_REV_SLOTS_20(P, C) P(C, 20) CORVALENT_REV_SLOTS_19(P, C)
#define CORVALENT_REV_SLOTS_21(P, C) P(C, 21) CORVALENT_REV_SLOTS_20(P, C)
#define CORVALENT_REV_SLOTS_22(P, C) P(C, 22) CORVALENT_REV_SLOTS_21(P, C)
#define CORVALENT_REV_SLOTS_23(P, C) P(C, 23) CORVALENT_REV_SLOTS_22(P, C)
#define CORVALENT_REV_SLOTS_24(P, C) P(C, 24) CORVALENT_REV_SLOTS_23(P, C)
#define CORVALENT_REV_SLOTS_25(P, C) P(C, 25) CORVALENT_REV_SLOTS_24(P, C)
#define CORVALENT_REV_SLOTS_26(P, C) P(C, 26) CORVALENT_REV_SLOTS_25(P, C)
#define CORVALENT_REV_SLOTS_27(P, C) P(C, 27) CORVALENT_REV_SLOTS_26(P, C)
#define CORVALENT_REV_SLOTS_28(P, C) P(C, 28) CORVALENT_REV_SLOTS_27(P, C)
#define CORVALENT_REV_SLOTS_29(P, C) P(C, 29) CORVALENT_REV_SLOTS_28(P, C)
#define CORVALENT_REV_SLOTS_30(P, C) P(C, 30) CORVALENT_REV_SLOTS_29(P, C)

namespace Norvi {
namespace Corvalent {
// Body of every reserved slot: sets the not-supported last error, returns false.
bool reservedSlot();
} // namespace Corvalent
} // namespace Norvi

// Declares one reserved slot inside a class body.
#define CORVALENT_REV_DECLARE(C, N) virtual bool rev_func##N();
// Defines one reserved slot out of line: sets the last error and returns false.
#define CORVALENT_REV_DEFINE(C, N) \
    bool C::rev_func##N() { return ::Norvi::Corvalent::reservedSlot(); }
