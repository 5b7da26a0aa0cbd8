#pragma once
// The key-frame arrival estimator of the RTP decoder, and the rounding the
// frame statistics share with it. Internal; CFrameStatis is the exported face.
#include <cstdint>

namespace Norvi {
namespace Corvalent {

// Half away from zero.
double roundAwayFromZero(double x);

// Frame rate from the arrival times of key frames (the base library's clock).
class FrameRateEstimator {
public:
    void update(int frameType, uint32_t sequence);
    void reset();
    int getFrameRate(float& rate) const;

private:
    float m_rate = 0;
    uint64_t m_start = 0;  // ms; 0 = not started
    uint32_t m_count = 0;
    uint32_t m_lastSeq = 0;
};

} // namespace Corvalent
} // namespace Norvi
