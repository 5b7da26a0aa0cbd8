#pragma once
// A clock the tests move by hand; installed for the life of the object.
#include <atomic>
#include <cstdint>

#include "Ostrel/Time.h"

namespace corvalent_test {

class FakeClock : public Norvi::Ostrel::IClockSource {
public:
    explicit FakeClock(int64_t realtimeMicros = 1700000000LL * 1000000) : m_real(realtimeMicros), m_steady(1000000) {
        Norvi::Ostrel::CTime::setClockSource(this);
    }
    ~FakeClock() override { Norvi::Ostrel::CTime::setClockSource(nullptr); }
    int64_t realtimeMicros() override { return m_real.load(); }
    int64_t steadyMicros() override { return m_steady.load(); }
    void advanceMs(int64_t ms) {
        m_real += ms * 1000;
        m_steady += ms * 1000;
    }
    void setRealtimeMicros(int64_t us) { m_real = us; }

private:
    std::atomic<int64_t> m_real;
    std::atomic<int64_t> m_steady;
};

} // namespace corvalent_test
