#pragma once
// Component "IRtpReceptionStats": receive-side statistics of one RTP stream.
#include <cstddef>
#include <cstdint>

#include "Corvalent/Export.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Component.h"

namespace Norvi {
namespace Corvalent {

// One received packet; header fields in host byte order.
struct RtpReceptionArg {
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    uint32_t timestamp = 0;
    uint32_t length = 0;  // whole packet, RTP header included; 0 adds nothing to the byte counts
    uint8_t reserved[20] = {};
};
static_assert(offsetof(RtpReceptionArg, ssrc) == 4 && offsetof(RtpReceptionArg, timestamp) == 8 &&
                  offsetof(RtpReceptionArg, length) == 12 && offsetof(RtpReceptionArg, reserved) == 16 &&
                  sizeof(RtpReceptionArg) == 36,
              "RtpReceptionArg layout");

struct RtpSummary {
    uint32_t ssrc = 0;               // of the latest accepted packet
    uint32_t lost = 0;               // cumulative, limited to 0xFFFFFF
    uint32_t expected = 0;           // cumulative since the sequence base
    uint32_t lost_interval = 0;      // since the previous stats call
    uint32_t expected_interval = 0;  // since the previous stats call
    uint32_t jitter = 0;             // RTP timestamp units
    uint32_t extended_max = 0;       // cycles plus highest sequence number
    uint32_t interval_bytes = 0;     // since the previous stats call
    uint64_t total_bytes = 0;
    uint8_t reserved[20] = {};
};
static_assert(offsetof(RtpSummary, interval_bytes) == 28 && offsetof(RtpSummary, total_bytes) == 32 &&
                  offsetof(RtpSummary, reserved) == 40 && sizeof(RtpSummary) == 64,
              "RtpSummary layout");

class CORVALENT_API IRtpReceptionStats : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IRtpReceptionStats* create() = 0;
    };
    static const char* interfaceName();

    ~IRtpReceptionStats() override;
    virtual int init(unsigned int clockRate);
    virtual int update(const RtpReceptionArg* arg);
    // Fills the summary and closes the statistics interval.
    virtual int stats(RtpSummary& summary);
    CORVALENT_REV_SLOTS_29(CORVALENT_REV_DECLARE, IRtpReceptionStats)
};

} // namespace Corvalent
} // namespace Norvi

// Registers the component's factory under "IRtpReceptionStats"; call once
// (later calls only log) before looking the component up.
extern "C" CORVALENT_API void initCorvalentRtpReceptionStatsComponent();
