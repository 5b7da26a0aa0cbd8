#pragma once
// Frame arrival statistics: per kind (video, audio) the frames whose sequence
// number does not follow the previous one, the size of those gaps, the longest
// time between two frames and a histogram of the inter-frame intervals.
//
// Thread contract: none inside. The owner calls DoStatistics, getReport and
// reset from one thread or under its own lock.
#include <cstdint>

#include "Corvalent/Export.h"

namespace Norvi {
namespace Corvalent {

class CMediaFrame;

enum { FRAME_CALC_BUCKETS = 11 };

struct FrameCalcReport {
    uint32_t lostCount;    // frames whose sequence number was not the previous one plus 1
    uint32_t lostSeqSum;   // sum of |sequence - previous sequence| over those frames
    uint32_t maxInterval;  // ms, longest time between two frames of the kind
    uint16_t bounds[FRAME_CALC_BUCKETS];  // upper bucket bounds, ms
    uint16_t counts[FRAME_CALC_BUCKETS];
    uint32_t reserved32[4];
    uint64_t reserved64[2];
};
static_assert(sizeof(FrameCalcReport) == 88, "report part is plain data of fixed size");

// Handed to the host under a fixed length of 288 bytes; the tail is reserved.
struct FrameCalcReportEx {
    FrameCalcReport audio;
    FrameCalcReport video;
    uint64_t reserved[14];
};
static_assert(sizeof(FrameCalcReportEx) == 288, "the host reads this record under a fixed length");

class CORVALENT_API CFrameCalc {
public:
    explicit CFrameCalc(unsigned int reportWindowMs);  // 0 means 60000 ms
    ~CFrameCalc();
    CFrameCalc(const CFrameCalc&) = delete;
    CFrameCalc& operator=(const CFrameCalc&) = delete;

    // 1 when a report is due, 0 otherwise, -1 for a frame that is neither video nor audio.
    int DoStatistics(CMediaFrame& frame);
    // Restarts sequence and timing state; the histogram counts are kept.
    void reset();
    // Copies both report parts, then empties the counters; 0, or -1 without a record.
    int getReport(FrameCalcReportEx& report);

    struct Impl;

private:
    Impl* m_impl;
};

} // namespace Corvalent
} // namespace Norvi
