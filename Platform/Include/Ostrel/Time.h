#pragma once
// Calendar time and the process clocks of the base library.
//
// All clocks read through one clock source, which tests may replace.
#include <cstdint>

namespace Norvi {
namespace Ostrel {

// Source of the wall clock (microseconds since 1970, UTC) and of a steady clock.
class IClockSource {
public:
    virtual ~IClockSource() = default;
    virtual int64_t realtimeMicros() = 0;
    virtual int64_t steadyMicros() = 0;
};

class CTime {
public:
    // Test hook: null restores the system clock. Not owned.
    static void setClockSource(IClockSource* source);
    static int64_t realtimeMicros();
    static int64_t steadyMicros();

    CTime();  // 1970-01-01 00:00:00 local
    CTime(int year, int month, int day, int hour, int minute, int second);
    // Local time of a count of seconds since 1970; utc true reads it as UTC fields.
    explicit CTime(uint64_t seconds, bool utc = false);

    static CTime getCurrentTime();
    // Milliseconds and microseconds of the wall clock since 1970.
    static uint64_t getCurrentMilliSecond();
    static uint64_t getCurrentMicroSecond();
    // Seconds since 1970 (UTC).
    static uint64_t getCurrentUTCtime();
    // 1 while local time is daylight-saving time.
    static int getDst();
    // Seconds east of UTC of the built-in zone table (0..39); 0 outside it.
    static int getTimeZonefromTable(int index);
    static uint64_t timeToSeconds(int year, int month, int day, int hour, int minute, int second);

    // Seconds since 1970 of these local fields.
    uint64_t makeTime() const;
    // Pattern letters: yyyy MM dd HH mm ss SSS; other characters are copied.
    // Returns the length written (the text is always NUL-terminated when size > 0).
    int format(char* buffer, int size, const char* pattern = "yyyy-MM-dd HH:mm:ss", int flag = 0) const;

    int getYear() const { return m_year; }
    int getMonth() const { return m_month; }
    int getDay() const { return m_day; }
    int getHour() const { return m_hour; }
    int getMinute() const { return m_minute; }
    int getSecond() const { return m_second; }
    int getWeekDay() const { return m_wday; }
    int getMilliSecond() const { return m_ms; }
    void setMilliSecond(int ms) { m_ms = ms; }

    CTime operator+(int64_t seconds) const;
    CTime operator-(int64_t seconds) const;
    int64_t operator-(const CTime& other) const;  // seconds
    bool operator==(const CTime& o) const { return makeTime() == o.makeTime() && m_ms == o.m_ms; }
    bool operator!=(const CTime& o) const { return !(*this == o); }
    bool operator<(const CTime& o) const;
    bool operator>(const CTime& o) const { return o < *this; }
    bool operator<=(const CTime& o) const { return !(o < *this); }
    bool operator>=(const CTime& o) const { return !(*this < o); }

private:
    void fromSeconds(int64_t seconds, bool utc);

    int m_year = 1970, m_month = 1, m_day = 1, m_hour = 0, m_minute = 0, m_second = 0;
    int m_wday = 4, m_ms = 0;
};

} // namespace Ostrel
} // namespace Norvi
