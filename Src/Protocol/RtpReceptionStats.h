#pragma once
// Receive-side statistics of one RTP stream (RFC 3550 A.1 source
// validation, A.3 loss, A.8 jitter).
//
// RtpSourceStats is the pure core: no clock, no lock; arrival times come in
// as arguments, so every rule is testable by table. CRtpReceptionStat is the
// "IRtpReceptionStats" component over it: it takes its mutex in update,
// stats and hostStats and reads the steady clock for arrivals.
#include <atomic>
#include <cstdint>

#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Ostrel/Mutex.h"

namespace Norvi {
namespace Corvalent {

struct RtpSourceStats {
    static constexpr uint32_t kMaxDropout = 3000;
    static constexpr uint32_t kMaxMisorder = 100;
    static constexpr uint32_t kMinSequential = 2;
    static constexpr uint32_t kSeqMod = 1u << 16;

    // Interval bookkeeping; one for the receiver reports, one for the host's
    // queries, so a query does not shorten the report interval.
    struct Interval {
        uint32_t expectedPrior = 0;
        uint32_t receivedPrior = 0;
        uint32_t bytes = 0;
    };

    uint16_t maxSeq = 0;
    uint32_t cycles = 0;       // wraps times 65536
    uint32_t baseSeq = 0;      // first counted sequence number minus 1 (32-bit)
    uint32_t badSeq = kSeqMod + 1;
    uint32_t probation = 1;    // in-order packets still needed
    uint32_t probationSeen = 0;  // packets of the probation run, counted once valid
    uint32_t received = 0;
    uint32_t jitter16 = 0;     // jitter scaled by 16 (RFC 3550 A.8)
    bool haveTransit = false;
    uint32_t lastTransit = 0;
    bool haveTimestamp = false;
    uint32_t lastTimestamp = 0;
    uint32_t ssrc = 0;
    uint64_t totalBytes = 0;
    Interval report;
    Interval host;

    // RFC 3550 A.1 update_seq: false when the packet is rejected (the first
    // packet of a large jump), which counts nothing.
    bool updateSeq(uint16_t seq);
    // One packet: sequence rules, SSRC, bytes, and a jitter sample at
    // arrival (RTP timestamp units) when withArrival and the timestamp opens
    // a new one. False when rejected.
    bool update(const RtpReceptionArg& arg, bool withArrival, uint32_t arrival);
    // Fills the summary and closes the given interval.
    void summary(RtpSummary& out, Interval& interval);

    uint32_t extendedMax() const { return cycles + maxSeq; }
    // Nothing is expected of a source still on probation: its run is counted once it is valid.
    uint32_t expected() const { return probation ? 0 : extendedMax() - baseSeq; }

private:
    void initSeq(uint16_t seq);
};

class CRtpReceptionStat final : public IRtpReceptionStats {
public:
    CRtpReceptionStat() = default;
    ~CRtpReceptionStat() override = default;

    void destroy() override { delete this; }
    Ostrel::CVersion getVersion() override;
    int init(unsigned int clockRate) override;
    int update(const RtpReceptionArg* arg) override;
    // The receiver-report view: closes the report interval.
    int stats(RtpSummary& summary) override;
    // The host's view: same counts, its own interval, the report interval untouched.
    int hostStats(RtpSummary& summary);

private:
    std::atomic<uint32_t> m_clockRate{0};
    Ostrel::CMutex m_lock;
    RtpSourceStats m_stats;
};

} // namespace Corvalent
} // namespace Norvi
