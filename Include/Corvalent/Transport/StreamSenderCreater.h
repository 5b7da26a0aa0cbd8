#pragma once
// The "ISenderCreateFactory" component: hands out the network library's
// buffered network senders (CMediaStreamSender) through the component
// framework. Each creator is a separate object; the senders it makes belong
// to the caller and outlive it.
//
// Threads: no state and no lock. initStreamSenderCreaterComponent is for
// start-up (its once-only flag is not locked against a racing first call).
#include "Corvalent/Export.h"
#include "Ostrel/Component.h"
#include "Ostrel/Version.h"

namespace Norvi {
namespace Quorvane {
class CMediaStreamSender;
} // namespace Quorvane
} // namespace Norvi

extern "C" CORVALENT_API void initStreamSenderCreaterComponent();

namespace Norvi {
namespace Corvalent {

class CORVALENT_API CStreamSenderCreater : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual CStreamSenderCreater* create() = 0;
    };
    static const char* interfaceName();  // "ISenderCreateFactory"

    // A new creator, null when memory runs out.
    static CStreamSenderCreater* create();

    CStreamSenderCreater(const CStreamSenderCreater& o);
    CStreamSenderCreater& operator=(const CStreamSenderCreater& o);

    void destroy() override;  // deletes the creator
    Ostrel::CVersion getVersion() override;

    // A new sender of the network library, owned by the caller (null on failure).
    Quorvane::CMediaStreamSender* CreateSender();

private:
    CStreamSenderCreater();
    ~CStreamSenderCreater() override;
};

} // namespace Corvalent
} // namespace Norvi
