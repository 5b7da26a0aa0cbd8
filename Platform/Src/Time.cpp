/*
 * Converts between microsecond clock readings and calendar fields, formats those fields as text,
 * and does arithmetic and comparison in seconds. Queries for the present moment go through
 * realtimeMicros(), which asks an installed clock source first and the system clock otherwise, so
 * one replacement shifts them all. The constructors end in fromSeconds(), which fills the fields;
 * makeTime() goes the other way through mktime and reads the fields as local time. Addition,
 * difference and ordering all rest on makeTime().
 */
#include "Ostrel/Time.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Norvi {
namespace Ostrel {

namespace {
// Not owned here: an installed source has to outlive its use. Null selects the system clocks.
std::atomic<IClockSource*> g_clock{nullptr};

int64_t readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // The cast comes before the multiplication so that the product is 64 bits wide even where
    // time_t is narrower. Nanoseconds are cut, not rounded: 5 s and 1999 ns give 5000001.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Looked up by position and not sorted, so inserting or moving an entry changes what existing
// indexes return. The size must match the bound in getTimeZonefromTable().
const int kZoneOffsets[40] = {0,      3600,   7200,   10800,  12600,  14400,  16200,  18000,  19800,  20700,
                              21600,  23400,  25200,  28800,  32400,  34200,  36000,  39600,  43200,  46800,
                              -3600,  -7200,  -10800, -12600, -14400, -18000, -21600, -25200, -28800, -32400,
                              -36000, -39600, -43200, -16200, 37800,  50400,  -34200, 30600,  31500,  45900};
} // namespace

void CTime::setClockSource(IClockSource* source) { g_clock.store(source); }

int64_t CTime::realtimeMicros() {
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // the source in between.
    IClockSource* c = g_clock.load();
    return c ? c->realtimeMicros() : readClock(CLOCK_REALTIME);
}

int64_t CTime::steadyMicros() {
    IClockSource* c = g_clock.load();
    return c ? c->steadyMicros() : readClock(CLOCK_MONOTONIC);
}

CTime::CTime() { fromSeconds(0, false); }

CTime::CTime(int year, int month, int day, int hour, int minute, int second)
    : m_year(year), m_month(month), m_day(day), m_hour(hour), m_minute(minute), m_second(second) {
    // Normalise the fields and fill the weekday.
    fromSeconds(static_cast<int64_t>(makeTime()), false);
}

CTime::CTime(uint64_t seconds, bool utc) { fromSeconds(static_cast<int64_t>(seconds), utc); }

// Leaves m_ms alone; getCurrentTime() and operator+ set it after construction.
void CTime::fromSeconds(int64_t seconds, bool utc) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tmv {};
    if (utc)
        gmtime_r(&t, &tmv);
    else
        localtime_r(&t, &tmv);
    // struct tm counts years from 1900 and months from 0.
    m_year = tmv.tm_year + 1900;
    m_month = tmv.tm_mon + 1;
    m_day = tmv.tm_mday;
    m_hour = tmv.tm_hour;
    m_minute = tmv.tm_min;
    m_second = tmv.tm_sec;
    m_wday = tmv.tm_wday;
}

CTime CTime::getCurrentTime() {
    int64_t us = realtimeMicros();
    CTime t(static_cast<uint64_t>(us / 1000000));
    // Taken from the same reading as the seconds, so the two cannot straddle a second: 1234567890
    // us gives 1234 s and 567 ms.
    t.m_ms = static_cast<int>((us / 1000) % 1000);
    return t;
}

uint64_t CTime::getCurrentMilliSecond() { return static_cast<uint64_t>(realtimeMicros() / 1000); }
uint64_t CTime::getCurrentMicroSecond() { return static_cast<uint64_t>(realtimeMicros()); }
uint64_t CTime::getCurrentUTCtime() { return static_cast<uint64_t>(realtimeMicros() / 1000000); }

int CTime::getDst() {
    time_t t = static_cast<time_t>(realtimeMicros() / 1000000);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    return tmv.tm_isdst > 0 ? 1 : 0;
}

int CTime::getTimeZonefromTable(int index) { return (index >= 0 && index < 40) ? kZoneOffsets[index] : 0; }

uint64_t CTime::timeToSeconds(int year, int month, int day, int hour, int minute, int second) {
    struct tm tmv {};
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    tmv.tm_isdst = -1;
    time_t t = mktime(&tmv);
    // mktime reports failure as -1, so failures and times before the epoch both come out as 0.
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

uint64_t CTime::makeTime() const { return timeToSeconds(m_year, m_month, m_day, m_hour, m_minute, m_second); }

// Returns the length without the terminator. Output that does not fit is cut: with size 5 the
// default pattern yields just the four-digit year. Tokens are case-sensitive, MM being the month
// and mm the minute.
int CTime::format(char* buffer, int size, const char* pattern, int /*flag*/) const {
    if (!buffer || size <= 0) return 0;
    if (!pattern) pattern = "yyyy-MM-dd HH:mm:ss";
    int n = 0;
    auto put = [&](const char* s) {
        while (*s && n < size - 1) buffer[n++] = *s++;
    };
    char tmp[16];
    for (const char* p = pattern; *p && n < size - 1;) {
        if (std::strncmp(p, "yyyy", 4) == 0) {
            std::snprintf(tmp, sizeof(tmp), "%04d", m_year), put(tmp), p += 4;
        } else if (std::strncmp(p, "MM", 2) == 0) {
            std::snprintf(tmp, sizeof(tmp), "%02d", m_month), put(tmp), p += 2;
        } else if (std::strncmp(p, "dd", 2) == 0) {
            std::snprintf(tmp, sizeof(tmp), "%02d", m_day), put(tmp), p += 2;
        } else if (std::strncmp(p, "HH", 2) == 0) {
            std::snprintf(tmp, sizeof(tmp), "%02d", m_hour), put(tmp), p += 2;
        } else if (std::strncmp(p, "mm", 2) == 0) {
            std::snprintf(tmp, sizeof(tmp), "%02d", m_minute), put(tmp), p += 2;
        } else if (std::strncmp(p, "ss", 2) == 0) {
            std::snprintf(tmp, sizeof(tmp), "%02d", m_second), put(tmp), p += 2;
        } else if (std::strncmp(p, "SSS", 3) == 0) {
            std::snprintf(tmp, sizeof(tmp), "%03d", m_ms), put(tmp), p += 3;
        } else {
            // Whatever starts no token is copied as it stands, one character at a time.
            buffer[n++] = *p++;
        }
    }
    buffer[n] = 0;
    return n;
}

CTime CTime::operator+(int64_t seconds) const {
    // Adds elapsed seconds, not calendar days: 86400 across a daylight saving change lands on a
    // different hour of the day.
    CTime t(static_cast<uint64_t>(static_cast<int64_t>(makeTime()) + seconds));
    t.m_ms = m_ms;
    return t;
}

CTime CTime::operator-(int64_t seconds) const { return *this + (-seconds); }

int64_t CTime::operator-(const CTime& other) const {
    return static_cast<int64_t>(makeTime()) - static_cast<int64_t>(other.makeTime());
}

bool CTime::operator<(const CTime& o) const {
    uint64_t a = makeTime(), b = o.makeTime();
    return a != b ? a < b : m_ms < o.m_ms;
}

} // namespace Ostrel
} // namespace Norvi
