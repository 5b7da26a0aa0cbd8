/*
 * Measures frame rate and bit rate in two independent ways. CFrameStatis::DoStatis collects frames
 * in a window over their timestamps, publishes both rates when the window closes, and lets the
 * closing frame open the next one. FrameRateEstimator instead uses the clock at arrival and closes
 * its span at key frames, or after a second for type 'J'. Both watch sequence numbers, so that a
 * gap does not distort a rate, and both keep the last result until a new one replaces it.
 */
#include "Corvalent/StreamParser/FrameStatis.h"

#include <cmath>
#include <new>

#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/FrameRateEstimator.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

struct CFrameStatis::Window {
    uint64_t start = 0;     // pts opening the window; 0 = no window yet
    int32_t count = 0;      // frames after the opening one
    uint32_t bytes = 0;     // their bytes
    uint32_t lastSeq = 0;
    uint64_t lastPts = 0;
    int32_t rateInt = 0;    // last rate, split
    float rateFrac = 0;

    void open(uint64_t pts) {
        start = pts;
        count = 0;
        bytes = 0;
    }
};

CFrameStatis::CFrameStatis() : frame_rate(0), bit_rate(0), statis_error(false), m_impl(new (std::nothrow) Window) {}

CFrameStatis::~CFrameStatis() = default;

// The copy gets a Window of its own, so the two objects go on measuring separately from the same
// point.
CFrameStatis::CFrameStatis(const CFrameStatis& other)
    : frame_rate(other.frame_rate),
      bit_rate(other.bit_rate),
      statis_error(other.statis_error),
      m_impl(new (std::nothrow) Window) {
    if (m_impl && other.m_impl) *m_impl = *other.m_impl;
}

CFrameStatis& CFrameStatis::operator=(const CFrameStatis& other) {
    if (this == &other) return *this;
    frame_rate = other.frame_rate;
    bit_rate = other.bit_rate;
    statis_error = other.statis_error;
    if (m_impl && other.m_impl) *m_impl = *other.m_impl;
    return *this;
}

// Frames must come in sequence order, since a repeated number counts as a gap just as a skipped
// one does. A positive size takes the place of the frame's own size.
void CFrameStatis::DoStatis(CMediaFrame& frame, int size) {
    if (!m_impl) {
        CV_LOG(LOG_ERR, "[%p], m_impl is NULL\n", static_cast<void*>(this));
        return;
    }
    Window& w = *m_impl;
    const uint64_t pts = frame.getPts(0);
    const uint32_t bytes = size > 0 ? static_cast<uint32_t>(size) : frame.size();
    const uint32_t seq = static_cast<uint32_t>(frame.getSequence());

    // A pts of 0 leaves the window unopened, so measuring starts at the first frame with a nonzero
    // pts.
    if (w.start == 0) {
        // The opening frame marks the start only: neither it nor its bytes
        // belong to the window, so frames and bytes cover the same span.
        w.open(pts);
    } else if (pts < w.start) {
        w.open(pts);
        statis_error = true;
    } else {
        ++w.count;
        w.bytes += bytes;
        uint32_t elapsed = static_cast<uint32_t>(pts - w.start);
        bool closed = false;
        // A last number of 0 counts as unknown and skips the check. The addition wraps, so 0 after
        // 0xFFFFFFFF is no gap.
        if (w.lastSeq != 0 && seq != w.lastSeq + 1) {
            // More than 500 ms before the gap is enough for a result: 15 frames over 600 ms give
            // 25 frames per second. A shorter span is dropped and the old rates stand.
            if (w.lastPts > w.start + 500) {
                // Close at the frame before the gap; this one is not part of it.
                --w.count;
                w.bytes -= bytes;
                elapsed = static_cast<uint32_t>(w.lastPts - w.start);
                closed = true;
            } else {
                w.open(pts);
            }
        } else if (elapsed >= 1000) {
            closed = true;
        }
        if (closed) {
            if (elapsed > 0 && w.count > 0) {
                frame_rate = static_cast<float>(w.count) * 1000.0f / static_cast<float>(elapsed);
                bit_rate = static_cast<float>(w.bytes) * 8000.0f / static_cast<float>(elapsed);
                // A rate below 1 is reported as 0 with the error flag set: one frame in 2000 ms
                // gives 0.5, which truncates to 0. The bit rate is kept.
                if (static_cast<int32_t>(frame_rate) == 0) {
                    frame_rate = 0;
                    statis_error = true;
                } else {
                    w.rateInt = static_cast<int32_t>(frame_rate);
                    w.rateFrac = frame_rate - static_cast<float>(w.rateInt);
                    statis_error = false;
                }
            }
            w.open(pts);
        }
    }
    w.lastSeq = seq;
    w.lastPts = pts;
}

// 2.5 becomes 3 and -2.5 becomes -3.
double roundAwayFromZero(double x) { return x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5); }

namespace {
bool isVideoType(int t) { return t == 'P' || t == 'I' || t == 'B' || t == 'J' || t == 1 || t == 2 || t == 4; }
} // namespace

// Other frame types return before m_lastSeq is touched, so their sequence numbers are not seen
// here.
void FrameRateEstimator::update(int frameType, uint32_t sequence) {
    if (!isVideoType(frameType)) return;
    const uint64_t now = Ostrel::CTime::getCurrentMilliSecond();
    if (m_start == 0) {
        m_start = now;
        m_count = 0;
        m_lastSeq = sequence;
        return;
    }
    // A gap discards the span and the published rate. This frame does not open a new span; the
    // next video frame does. The unsigned difference stays 1 across a wrap.
    if (m_lastSeq != 0 && sequence - m_lastSeq != 1) {
        m_start = 0;
        m_count = 0;
        m_rate = 0;
        m_lastSeq = sequence;
        return;
    }
    ++m_count;
    // A clock set back gives 0, so nothing is due and counting goes on.
    const uint64_t elapsed = now >= m_start ? now - m_start : 0;
    bool due = false;
    if (frameType == 'J') {
        due = elapsed >= 1000;
    } else if (frameType == 'I' || frameType == 1) {
        due = true;
    }
    if (due && elapsed >= 1) {
        m_rate = static_cast<float>(m_count * 1000.0 / static_cast<double>(elapsed));
        // Rates under 0.5 become 0, while 0.6 is kept as it is.
        if (roundAwayFromZero(m_rate) == 0) m_rate = 0;
        m_count = 0;
        m_start = now;
    }
    m_lastSeq = sequence;
}

void FrameRateEstimator::reset() {
    m_rate = 0;
    m_start = 0;
    m_count = 0;
    m_lastSeq = 0;
}

int FrameRateEstimator::getFrameRate(float& rate) const {
    rate = m_rate;
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
