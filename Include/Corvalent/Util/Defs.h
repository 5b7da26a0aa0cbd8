#pragma once
// Small shared utilities: NTP fraction, zone clock, time-zone table, frame kinds,
// random numbers, error-log throttle, private-frame checksums, version registration.
#include <cstdint>
#include <string>

#include "Corvalent/Export.h"

namespace Norvi {
namespace Corvalent {

struct TimeZone {
    int index;
    int offset;  // seconds east of UTC
    char name[16];
};
static_assert(sizeof(TimeZone) == 24, "TimeZone layout");

struct RtspExtErr {
    int code;
    std::string name;
};

// Check kinds of the private frame format.
enum FrameCheckKind { FRAME_CHECK_CRC32 = 0, FRAME_CHECK_BYTESUM8 = 1, FRAME_CHECK_WORDSUM32 = 2 };

// Fraction of seconds times 2^32; 0 (and a log line) for a negative time, NaN,
// infinity or 2^64 and more.
CORVALENT_API unsigned int getLower32BitsNtpTime(const double& seconds);
CORVALENT_API uint64_t getCurrentMilliSecondByZone(int zoneIndex);
CORVALENT_API int get_timeZone(int zoneIndex, TimeZone& zone);
CORVALENT_API int convertFrameType(int kind);
CORVALENT_API bool can_log_error(int& counter);

CORVALENT_API unsigned int crc32(const unsigned char* buf, unsigned int len);
CORVALENT_API unsigned char bytesum8(const unsigned char* buf, unsigned int len);
CORVALENT_API unsigned int wordsum32(const unsigned char* buf, unsigned int len);
// The three checks by kind, widened to 32 bits; 0 for an unknown kind.
CORVALENT_API unsigned int frameCheck(int kind, const unsigned char* buf, unsigned int len);

// Name under which the frame-state component registers.
CORVALENT_API const char* frameStateComponentName();

// True when the frame type is a key frame ('I', 'J', 1, 4).
inline bool isKeyFrameType(int type) { return type == 'I' || type == 'J' || type == 1 || type == 4; }
// True for video frame types ('P', 'I', 'B', 'J', 1, 2, 4).
inline bool isVideoFrameType(int type) {
    return type == 'P' || type == 'I' || type == 'B' || type == 'J' || type == 1 || type == 2 || type == 4;
}

} // namespace Corvalent
} // namespace Norvi

extern "C" {
CORVALENT_API extern Norvi::Corvalent::RtspExtErr rtspExtErrStr[4];
// Random values from the system source; 0 when it fails (see random_bytes for a checked form).
CORVALENT_API unsigned int random_uint32();
CORVALENT_API unsigned short random_uint16();
// Fills len random bytes: 0, or -1 when the system source failed (logged).
CORVALENT_API int Calvess_Rand(void* buffer, unsigned int length);
CORVALENT_API void RegisterCorvalentVersion();
}
