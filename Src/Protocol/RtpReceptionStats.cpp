// The "IRtpReceptionStats" component, its factory and its registration.
#include "Protocol/RtpReceptionStats.h"

#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

void RtpSourceStats::initSeq(uint16_t seq) {
    maxSeq = seq;
    cycles = 0;
    baseSeq = uint32_t(seq) - 1;
    badSeq = kSeqMod + 1;
    received = 0;
    report.expectedPrior = report.receivedPrior = 0;
    host.expectedPrior = host.receivedPrior = 0;
    jitter16 = 0;
}

bool RtpSourceStats::updateSeq(uint16_t seq) {
    const uint16_t delta = static_cast<uint16_t>(seq - maxSeq);
    if (probation) {
        if (seq == static_cast<uint16_t>(maxSeq + 1) && probationSeen > 0) {
            ++probationSeen;
            if (--probation == 0) {
                // The run that validated the source is part of the stream.
                const uint32_t run = probationSeen;
                initSeq(seq);
                baseSeq = uint32_t(seq) - run;
                received = run - 1;
                probationSeen = 0;
            } else {
                maxSeq = seq;
            }
        } else if (probationSeen == 0 && seq == 1 && maxSeq == 0) {
            // A fresh source starting at 1 follows the initial 0 at once.
            probation = 0;
            initSeq(seq);
        } else {
            probation = kMinSequential - 1;
            probationSeen = 1;
            maxSeq = seq;
        }
        ++received;
        return true;
    }
    if (delta < kMaxDropout) {
        if (seq < maxSeq) cycles += kSeqMod;
        maxSeq = seq;
    } else if (delta <= kSeqMod - kMaxMisorder) {
        if (seq != badSeq) {
            badSeq = (uint32_t(seq) + 1) & (kSeqMod - 1);
            return false;
        }
        // Two in a row after a jump: the sender restarted; start over here.
        initSeq(seq);
    }
    // else: a duplicate or a late packet, counted as received.
    ++received;
    return true;
}

bool RtpSourceStats::update(const RtpReceptionArg& arg, bool withArrival, uint32_t arrival) {
    // Every packet's bytes are counted, whether or not it opens a timestamp.
    totalBytes += arg.length;
    report.bytes += arg.length;
    host.bytes += arg.length;
    if (!updateSeq(arg.seq)) return false;
    ssrc = arg.ssrc;
    if (!withArrival || (haveTimestamp && arg.timestamp == lastTimestamp)) return true;
    haveTimestamp = true;
    lastTimestamp = arg.timestamp;
    // RFC 3550 A.8: D from the change in transit time, J += (|D| - J) / 16.
    const uint32_t transit = arrival - arg.timestamp;
    if (haveTransit) {
        int32_t d = static_cast<int32_t>(transit - lastTransit);
        const uint32_t absD = d < 0 ? uint32_t(0) - uint32_t(d) : uint32_t(d);
        jitter16 += absD - ((jitter16 + 8) >> 4);
    }
    haveTransit = true;
    lastTransit = transit;
    return true;
}

void RtpSourceStats::summary(RtpSummary& out, Interval& interval) {
    const uint32_t exp = expected();
    // More received than expected (duplicates) is no loss, not 2^32 - n.
    const uint32_t lost = received >= exp ? 0 : exp - received;
    const uint32_t expInterval = exp - interval.expectedPrior;
    const uint32_t recvInterval = received - interval.receivedPrior;
    interval.expectedPrior = exp;
    interval.receivedPrior = received;
    out.ssrc = ssrc;
    out.lost = lost > 0xFFFFFF ? 0xFFFFFF : lost;
    out.expected = exp;
    out.expected_interval = expInterval;
    out.lost_interval = recvInterval >= expInterval ? 0 : expInterval - recvInterval;
    out.jitter = jitter16 >> 4;
    out.extended_max = extendedMax();
    out.interval_bytes = interval.bytes;
    out.total_bytes = totalBytes;
    interval.bytes = 0;
}

Ostrel::CVersion CRtpReceptionStat::getVersion() {
    return Ostrel::CVersion("IRtpReceptionStat", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

int CRtpReceptionStat::init(unsigned int clockRate) {
    CV_LOG(LOG_INFO, "[%p], init freq:%u \n", static_cast<void*>(this), clockRate);
    if (clockRate == 0) return -1;
    m_clockRate.store(clockRate);
    return 0;
}

int CRtpReceptionStat::update(const RtpReceptionArg* arg) {
    if (!arg) return -1;
    const uint32_t rate = m_clockRate.load();
    // Arrival in RTP timestamp units from the steady clock: wall-clock steps
    // would read as jitter, and whole-millisecond ticks run slow at 44.1 kHz.
    const uint32_t arrival =
        rate ? static_cast<uint32_t>(uint64_t(Ostrel::CTime::steadyMicros()) * rate / 1000000) : 0;
    uint32_t oldSsrc = 0;
    bool changed = false;
    {
        Ostrel::CGuard g(m_lock);
        oldSsrc = m_stats.ssrc;
        if (!m_stats.update(*arg, rate != 0, arrival)) return -1;
        changed = oldSsrc != arg->ssrc;
    }
    if (changed) CV_LOG(LOG_INFO, "[%p], update:ssrc[%u]->[%u]\n", static_cast<void*>(this), oldSsrc, arg->ssrc);
    return 0;
}

int CRtpReceptionStat::stats(RtpSummary& summary) {
    {
        Ostrel::CGuard g(m_lock);
        m_stats.summary(summary, m_stats.report);
    }
    CV_TRACE("[%p], ssrc:0x%x summary:lost:%u, expected:%u, lost_interval:%u, expected_interval:%u jitter:%u\n",
             static_cast<void*>(this), summary.ssrc, summary.lost, summary.expected, summary.lost_interval,
             summary.expected_interval, summary.jitter);
    return 0;
}

int CRtpReceptionStat::hostStats(RtpSummary& summary) {
    Ostrel::CGuard g(m_lock);
    m_stats.summary(summary, m_stats.host);
    return 0;
}

namespace {

class CRtpReceptionStatFactory final : public IRtpReceptionStats::IFactory {
public:
    CRtpReceptionStatFactory() { registerFactory(IRtpReceptionStats::interfaceName()); }
    ~CRtpReceptionStatFactory() override { unregisterFactory(IRtpReceptionStats::interfaceName()); }
    CRtpReceptionStatFactory(const CRtpReceptionStatFactory&) = delete;
    CRtpReceptionStatFactory& operator=(const CRtpReceptionStatFactory&) = delete;

    const char* serverKind() override { return "Local"; }
    IRtpReceptionStats* create() override { return new (std::nothrow) CRtpReceptionStat; }
};

} // namespace

} // namespace Corvalent
} // namespace Norvi

extern "C" void initCorvalentRtpReceptionStatsComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentRtpReceptionStatsComponent \n");
    // Built once, also when two threads make the first call; destroyed, and so
    // unregistered, at process exit.
    static Norvi::Corvalent::CRtpReceptionStatFactory factory;
    (void)factory;
}
