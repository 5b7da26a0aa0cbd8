#pragma once
// Component "IRtpResort": puts the RTP packets of one UDP channel back into
// sequence order. Packets that arrive exactly in order pass straight through;
// others wait in a window of N packets and leave in order once more than N/2
// wait, a missing number being given up only then.
//
// Sequence rule: numbers are 16-bit and compared by their signed distance
// from the next expected number, so the wrap 65535 -> 0 is an ordinary step
// for every window size.
//
// Thread contract: one component belongs to one receive path; it has no lock.
#include <cstdint>

#include "Corvalent/Export.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Component.h"

namespace Norvi {
namespace Corvalent {

// One held packet, and the record exchanged with the caller.
struct ResortPacket {
    CMediaFrame packet;  // one RTP packet, its buffer starting at the RTP header
    uint32_t size = 0;   // 0: an empty record (a number given up)
    uint16_t seq = 0;
};

// Value of transportOptResortRtp (88 bytes); type 0 is a window of `value` packets.
struct ResortRtpParam {
    struct DisorderWindow {
        int type = 0;
        int value = 0;
    } disorder_window;
    unsigned char reserved[80] = {};
};
static_assert(sizeof(ResortRtpParam) == 88, "ResortRtpParam size");

class CORVALENT_API IRtpResort : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // packetCount points to the int window size N.
        virtual IRtpResort* create(const void* packetCount) = 0;
    };
    static const char* interfaceName();

    ~IRtpResort() override;
    // Takes a packet that did not pass; the caller sets state to 1 first.
    // Afterwards: 1 nothing to take out, 0 take out in order, 2 flush.
    virtual bool putPacket(const ResortPacket& packet, int& state);
    // True while it hands a packet, or an empty record for a number given up.
    virtual bool getPacket(ResortPacket& out, bool flush);
    // True when the packet is exactly the expected one and may be delivered now.
    virtual bool checkPacket(const ResortPacket& packet);
    CORVALENT_REV_SLOTS_29(CORVALENT_REV_DECLARE, IRtpResort)
};

} // namespace Corvalent
} // namespace Norvi

extern "C" CORVALENT_API void initCorvalentRtpResortComponent();
