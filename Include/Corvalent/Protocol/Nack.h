#pragma once
// Retransmission components: "INackReciver", the sending side's store of
// sent frames, and "INackSender", the receiving side's loss tracker and
// re-orderer that raises NACK and picture-loss events.
#include <list>
#include <set>
#include <vector>

#include "Corvalent/Export.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Component.h"
#include "Ostrel/Function.h"

namespace Norvi {
namespace Corvalent {

// Data of NACK event 1; its length as passed with the event is sizeof(NackEventInfo).
struct NackEventInfo {
    unsigned int ssrc = 0;
    std::set<unsigned short> seqs;
};

class CORVALENT_API INackReciver : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual INackReciver* create() = 0;
    };
    static const char* interfaceName();

    ~INackReciver() override;
    // True once the store could start with this key frame.
    virtual bool init(const CMediaFrame& keyFrame);
    virtual int putFrame(int channel, CMediaFrame& frame);
    // Gathers the stored packets of the requested sequence numbers into frame.
    virtual int getFrame(const std::vector<unsigned short>& seqs, int& channel, CMediaFrame& frame);
    CORVALENT_REV_SLOTS_29(CORVALENT_REV_DECLARE, INackReciver)
};

class CORVALENT_API INackSender : public Component::IUnknown {
public:
    // Event procedure: (event, data, length); 0 key-frame request with the u32 SSRC,
    // 1 missing packets with a NackEventInfo.
    using EventProc = Ostrel::TFunction3<void, int, void*, int>;

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual INackSender* create(int nackPeriodMs, unsigned int ssrc, int maxListSize, bool startTimer) = 0;
    };
    static const char* interfaceName();

    ~INackSender() override;
    // Packets ready in order (1 or more), or below 1 when held back or dropped.
    virtual int putPacket(const CMediaFrame& packet);
    virtual int getPacket(std::list<CMediaFrame>& packets);
    virtual int updateRtt(int rttMs);
    virtual bool registerEventProc(EventProc proc);
    virtual bool unRegisterEventProc(EventProc proc);
    CORVALENT_REV_SLOTS_27(CORVALENT_REV_DECLARE, INackSender)
};

} // namespace Corvalent
} // namespace Norvi
