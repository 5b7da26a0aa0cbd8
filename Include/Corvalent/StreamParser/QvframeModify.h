#pragma once
// Component "IQvframeModify": process-wide settings for the heads of the
// private frames the library builds.
#include "Corvalent/Export.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Component.h"

namespace Norvi {
namespace Corvalent {

class CORVALENT_API IQvframeModify : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IQvframeModify* create() = 0;
    };
    static const char* interfaceName();

    ~IQvframeModify() override;
    virtual bool setOsdConfig(unsigned char value);
    virtual bool getOsdConfig(unsigned char& length);
    virtual bool SetMsFlag(bool on);
    virtual bool GetMsFlag();
    virtual bool SetFrameErrorFlag(bool on);
    virtual bool GetFrameErrorFlag();
    CORVALENT_REV_SLOTS_2(CORVALENT_REV_DECLARE, IQvframeModify)
};

} // namespace Corvalent
} // namespace Norvi

// Registers the "IQvframeModify" factory (once; later calls do nothing more).
extern "C" CORVALENT_API void initQvframeModifyComponent();
