// Frame arrival statistics.
#include "Corvalent/Media/FrameCalc.h"

#include <cstring>

#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Inclusive upper bounds in milliseconds, in ascending order because the search stops at the first
// bound that is not below the interval. An interval of exactly 100 lands in bucket 1, 101 in
// bucket 2.
const uint16_t kBounds[FRAME_CALC_BUCKETS] = {50, 100, 200, 300, 500, 750, 1000, 1500, 2000, 3000, 60000};
// The first report comes after 10 seconds, whatever the window; later ones follow the window.
const uint32_t kFirstReportMs = 10000;

struct KindState {
    uint32_t lastSeq = 0;
    uint64_t lastTime = 0;  // 0: no frame of this kind since the last reset
    FrameCalcReport part;
};

bool isVideo(int type) {
    return type == 'P' || type == 'I' || type == 'B' || type == 'J' || type == 1 || type == 2 || type == 4;
}

// Adds in 64 bits and holds the result at the 32-bit maximum, so a long run without a report
// cannot wrap a counter back to a small value.
uint32_t addSaturated(uint32_t a, uint64_t b) {
    uint64_t s = a + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

} // namespace

struct CFrameCalc::Impl {
    bool reported = false;
    uint32_t window = 60000;
    uint64_t lastReport = 0;
    KindState video;
    KindState audio;
};

CFrameCalc::CFrameCalc(unsigned int reportWindowMs) : m_impl(new Impl) {
    m_impl->window = reportWindowMs ? reportWindowMs : 60000;
    for (KindState* k : {&m_impl->video, &m_impl->audio}) {
        std::memset(&k->part, 0, sizeof(k->part));
        std::memcpy(k->part.bounds, kBounds, sizeof(kBounds));
    }
    reset();
}

CFrameCalc::~CFrameCalc() { delete m_impl; }

// Returns 1 when a report is due, 0 when the frame was only recorded, and -1 when its type is
// neither video nor audio. The counters stay until getReport takes them.
int CFrameCalc::DoStatistics(CMediaFrame& frame) {
    if (!m_impl) {
        CV_LOG(6, "[%p], m_impl is NULL \n", static_cast<void*>(this));
        return -1;
    }
    const int type = frame.getType();
    KindState* k = isVideo(type) ? &m_impl->video : type == 'A' ? &m_impl->audio : nullptr;
    if (!k)
        return -1;
    const uint32_t seq = static_cast<uint32_t>(frame.getSequence());
    const uint64_t now = Ostrel::CTime::getCurrentMilliSecond();
    // The first frame of a kind has no predecessor, so it only sets the baseline. It also restarts
    // the shared report timer: audio starting 4 seconds after video moves the first report from 10
    // to 14 seconds.
    if (k->lastTime == 0) {
        k->lastSeq = seq;
        k->lastTime = now;
        m_impl->lastReport = now;
        return 0;
    }
    // A clock that stepped back gives a zero interval, not a ~49-day one.
    const uint64_t gap = now > k->lastTime ? now - k->lastTime : 0;
    const uint32_t interval = gap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(gap);
    if (interval > k->part.maxInterval)
        k->part.maxInterval = interval;
    // The unsigned addition wraps, so 0 after 4294967295 counts as consecutive. Going from 5 to 9
    // adds 1 to lostCount and the distance 4 to lostSeqSum; a repeated 5 adds 1 and 0.
    if (seq != k->lastSeq + 1) {
        k->part.lostCount = addSaturated(k->part.lostCount, 1);
        const uint64_t diff = seq > k->lastSeq ? uint64_t(seq) - k->lastSeq : uint64_t(k->lastSeq) - seq;
        k->part.lostSeqSum = addSaturated(k->part.lostSeqSum, diff);
    }
    k->lastSeq = seq;
    unsigned bucket = 0;
    while (bucket < FRAME_CALC_BUCKETS && kBounds[bucket] < interval)
        ++bucket;
    // An interval above 60000 has no bucket and shows only in maxInterval. A full counter stays at
    // 65535 instead of wrapping.
    if (bucket < FRAME_CALC_BUCKETS && k->part.counts[bucket] < UINT16_MAX)
        ++k->part.counts[bucket];
    const uint64_t period = m_impl->reported ? m_impl->window : kFirstReportMs;
    int result = 0;
    if (now >= m_impl->lastReport + period) {
        result = 1;
        m_impl->lastReport = now;
        m_impl->reported = true;
    }
    k->lastTime = now;
    return result;
}

void CFrameCalc::reset() {
    if (!m_impl) {
        CV_LOG(6, "[%p], m_impl invalid \n", static_cast<void*>(this));
        return;
    }
    m_impl->lastReport = 0;
    for (KindState* k : {&m_impl->video, &m_impl->audio}) {
        k->lastSeq = 0;
        k->lastTime = 0;
        k->part.lostCount = 0;
        k->part.lostSeqSum = 0;
        k->part.maxInterval = 0;
    }
}

// Copies both kinds, then clears their counters for the next period. The bounds stay, and so do
// lastSeq and lastTime, so the gap across the report is still measured by the next frame.
int CFrameCalc::getReport(FrameCalcReportEx& report) {
    if (!m_impl) {
        CV_LOG(6, "[%p], m_impl invalid \n", static_cast<void*>(this));
        return -1;
    }
    report.audio = m_impl->audio.part;
    report.video = m_impl->video.part;
    for (KindState* k : {&m_impl->video, &m_impl->audio}) {
        k->part.lostCount = 0;
        k->part.lostSeqSum = 0;
        k->part.maxInterval = 0;
        std::memset(k->part.counts, 0, sizeof(k->part.counts));
    }
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
