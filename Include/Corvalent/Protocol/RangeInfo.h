#pragma once
// Play range as numbers: the SDP/RTSP "range" value, the playback sources'
// play information and the play response.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Norvi {
namespace Corvalent {

// Calendar record of a clock range (plain: value-initialise it for zeros).
struct RangeClockTime {
    int32_t year;        // below 1 in an end: open end
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t hundredths;  // 0 or below: not written
};
static_assert(sizeof(RangeClockTime) == 28, "RangeClockTime is seven 32-bit words");

struct RangeInfo {
    enum RangeType {
        rangeTypeNpt = 0,
        rangeTypeClock = 1,
        rangeTypeByte = 2,
        rangeTypeIndex = 4,
        rangeTypeNone = 6,  // no usable range
    };

    struct Npt {
        double start;
        double end;  // -1.0: open end when building
    };
    struct Clock {
        RangeClockTime start;
        RangeClockTime end;
    };
    struct Byte {
        uint64_t start;
        uint64_t end;  // all ones: open end when building
    };
    struct Index {
        int32_t start;
        int32_t end;
    };
    union Value {
        Npt npt;
        Clock clock;
        Byte byte;
        Index index;
    };

    RangeInfo() { std::memset(&value, 0, sizeof(value)); }

    uint32_t type = rangeTypeNone;
    Value value;
};
static_assert(offsetof(RangeInfo, value) == 8 && sizeof(RangeInfo) == 64, "RangeInfo layout");

} // namespace Corvalent
} // namespace Norvi
