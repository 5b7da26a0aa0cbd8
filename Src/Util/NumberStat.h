#pragma once
// Running minimum, maximum, average and population deviation of samples.
// Sums are kept in double: float sums of a few hundred samples cancel to a
// negative variance, and deviation must never come out NaN.
#include <cmath>
#include <cstdint>

namespace Norvi {
namespace Utils {

class CNumberStat {
public:
    void add(double x) {
        // The first sample sets both ends, so an all-negative series keeps its real maximum.
        if (m_count == 0 || x > m_max) m_max = x;
        if (m_count == 0 || x < m_min) m_min = x;
        m_sum += x;
        m_sumSq += x * x;
        ++m_count;
    }
    void reset() { *this = CNumberStat(); }
    uint32_t count() const { return m_count; }
    double minimum() const { return m_count ? m_min : 0.0; }
    double maximum() const { return m_count ? m_max : 0.0; }
    double average() const { return m_count ? m_sum / m_count : 0.0; }
    double deviation() const {
        if (!m_count) return 0.0;
        const double avg = average();
        const double var = m_sumSq / m_count - avg * avg;
        return var > 0.0 ? std::sqrt(var) : 0.0;
    }
    // Deviation in percent of the average; 0 (never -0 or inf) when either is 0.
    double spread() const {
        const double avg = average(), dev = deviation();
        return avg != 0.0 && dev != 0.0 ? dev * 100.0 / avg : 0.0;
    }

private:
    double m_max = 0.0;
    double m_min = 0.0;
    double m_sum = 0.0;
    double m_sumSq = 0.0;
    uint32_t m_count = 0;
};

} // namespace Utils
} // namespace Norvi
