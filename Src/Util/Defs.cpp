/*
 * Small helpers shared by the frame code: clock and time-zone arithmetic, frame-type letters, log
 * throttling and checksums. A zone index is range-checked and turned into a table row, whose
 * offset then shifts the wall clock. The checksums can be called directly or chosen by kind
 * through one selector; the 0xB5 decoder, for instance, takes the word sum directly to renew a
 * frame's data check. Nothing here keeps mutable state: the throttle counter belongs to the
 * caller.
 */
#include "Corvalent/Util/Defs.h"

#include <zlib.h>

#include <cstring>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {
// The row position is the lookup key and equals the first field, so a new zone goes at the end;
// sorting by offset would change what existing indexes mean. Offsets are seconds east of GMT, as
// in row 8: 5.5 * 3600 = 19800.
const TimeZone kZones[40] = {
    {0, 0, "GMT+00:00"},       {1, 3600, "GMT+01:00"},    {2, 7200, "GMT+02:00"},    {3, 10800, "GMT+03:00"},
    {4, 12600, "GMT+03:30"},   {5, 14400, "GMT+04:00"},   {6, 16200, "GMT+04:30"},   {7, 18000, "GMT+05:00"},
    {8, 19800, "GMT+05:30"},   {9, 20700, "GMT+05:45"},   {10, 21600, "GMT+06:00"},  {11, 23400, "GMT+06:30"},
    {12, 25200, "GMT+07:00"},  {13, 28800, "GMT+08:00"},  {14, 32400, "GMT+09:00"},  {15, 34200, "GMT+09:30"},
    {16, 36000, "GMT+10:00"},  {17, 39600, "GMT+11:00"},  {18, 43200, "GMT+12:00"},  {19, 46800, "GMT+13:00"},
    {20, -3600, "GMT-01:00"},  {21, -7200, "GMT-02:00"},  {22, -10800, "GMT-03:00"}, {23, -12600, "GMT-03:30"},
    {24, -14400, "GMT-04:00"}, {25, -18000, "GMT-05:00"}, {26, -21600, "GMT-06:00"}, {27, -25200, "GMT-07:00"},
    {28, -28800, "GMT-08:00"}, {29, -32400, "GMT-09:00"}, {30, -36000, "GMT-10:00"}, {31, -39600, "GMT-11:00"},
    {32, -43200, "GMT-12:00"}, {33, -16200, "GMT-4:30"},  {34, 37800, "GMT+10:30"},  {35, 50400, "GMT+14:00"},
    {36, -34200, "GMT-09:30"}, {37, 30600, "GMT+08:30"},  {38, 31500, "GMT+08:45"},  {39, 45900, "GMT+12:45"},
};
} // namespace

// Returns the fraction of the second in units of 1/2^32. For 1.5 the whole part is 1 and 0.5 *
// 4294967296 gives 0x80000000.
unsigned int getLower32BitsNtpTime(const double& seconds) {
    if (seconds < 0) {
        CV_LOG(LOG_ERR, "The time less than 0\n");
        return 0;
    }
    double whole = static_cast<double>(static_cast<unsigned long long>(seconds));
    return static_cast<unsigned int>((seconds - whole) * 4294967296.0);
}

uint64_t getCurrentMilliSecondByZone(int zoneIndex) {
    // Seconds and milliseconds come from one reading of the wall clock.
    const int64_t nowMs = Ostrel::CTime::realtimeMicros() / 1000;
    TimeZone zone{0, 0, {0}};
    // The result is not checked: a bad index leaves the zeroed zone, so the time comes back
    // unshifted.
    get_timeZone(zoneIndex, zone);
    return static_cast<uint64_t>(nowMs - static_cast<int64_t>(zone.offset) * 1000);
}

int get_timeZone(int zoneIndex, TimeZone& zone) {
    if (zoneIndex < 0 || zoneIndex >= 40) {
        CV_LOG(LOG_ERR, "Time Zone Error: timeZoneSeq=%d!\n", zoneIndex);
        return -1;
    }
    zone = kZones[zoneIndex];
    return 0;
}

int convertFrameType(int kind) {
    switch (kind) {
        case 1: return 'I';
        case 2: return 'P';
        case 3: return 'B';
        case 4: return 'J';
        default: return 'P';
    }
}

bool can_log_error(int& counter) {
    // Wrap before the signed limit, so the counter never overflows into "log every call".
    if (counter < 0 || counter >= 2000000000) counter = 5;
    ++counter;
    // Starting from 0, the first five calls pass, then every 250th. A wrapped counter restarts at
    // 5, past that opening burst, and next passes at 250.
    return counter < 6 || counter % 250 == 0;
}

unsigned int crc32(const unsigned char* buf, unsigned int len) {
    if (!buf || !len) return 0;
    // The leading :: selects zlib's function; the plain name would find this two-argument one.
    return static_cast<unsigned int>(::crc32(0L, buf, len));
}

unsigned char bytesum8(const unsigned char* buf, unsigned int len) {
    if (!buf) return 0;
    // Eight bytes at a time in 16-bit lanes; a lane takes at most 256 bytes
    // before it is folded, so no carry crosses into its neighbour.
    constexpr uint64_t kLow = 0x00FF00FF00FF00FFull;
    uint32_t sum = 0;
    unsigned int i = 0;
    while (i + 8 <= len) {
        uint64_t lanes = 0;
        // Each round adds two bytes to a lane, so 128 rounds reach at most 256 * 255 = 65280,
        // which still fits 16 bits.
        for (int n = 0; n < 128 && i + 8 <= len; ++n, i += 8) {
            uint64_t w;
            std::memcpy(&w, buf + i, 8);
            lanes += (w & kLow) + ((w >> 8) & kLow);
        }
        for (int k = 0; k < 4; ++k) sum += static_cast<uint32_t>((lanes >> (16 * k)) & 0xFFFF);
    }
    for (; i < len; ++i) sum += buf[i];
    return static_cast<unsigned char>(sum);
}

unsigned int wordsum32(const unsigned char* buf, unsigned int len) {
    if (!buf) return 0;
    // Little-endian words, in independent lanes so the loop vectorises.
    uint32_t lanes[4] = {0};
    unsigned int i = 0;
    for (; i + 16 <= len; i += 16)
        for (int k = 0; k < 4; ++k) {
            const unsigned char* p = buf + i + 4 * k;
            lanes[k] += loadLe32(p);
        }
    uint32_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i + 4 <= len; i += 4)
        sum += loadLe32(buf + i);
    // A tail of 1 to 3 bytes counts as if completed with zeros; nothing past len is read.
    uint32_t tail = 0;
    // A tail of 01 02 03 becomes 0x00030201.
    for (unsigned int k = 0; i + k < len; ++k) tail |= static_cast<uint32_t>(buf[i + k]) << (8 * k);
    return sum + tail;
}

unsigned int frameCheck(int kind, const unsigned char* buf, unsigned int len) {
    switch (kind) {
        case FRAME_CHECK_CRC32: return crc32(buf, len);
        case FRAME_CHECK_BYTESUM8: return bytesum8(buf, len);
        case FRAME_CHECK_WORDSUM32: return wordsum32(buf, len);
        // An unknown kind gives 0, the same value a null buffer gives.
        default: return 0;
    }
}

const char* frameStateComponentName() { return "Corvalent::FrameState"; }

} // namespace Corvalent
} // namespace Norvi
