/*
 * Makes Quorvane media stream senders available through a registered component. The init function
 * builds a static factory, the factory registers the interface name and creates a
 * CStreamSenderCreater on request, and that object's CreateSender returns the sender.
 */
#include "Util/StreamSenderCreater.h"

#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Quorvane/MediaSender.h"

namespace Norvi {
namespace Corvalent {

const char* CStreamSenderCreater::interfaceName() { return "ISenderCreateFactory"; }

// Returns null when memory runs out, so the caller must check before use.
CStreamSenderCreater* CStreamSenderCreater::create() { return new (std::nothrow) CStreamSenderCreater; }

CStreamSenderCreater::CStreamSenderCreater() = default;
CStreamSenderCreater::~CStreamSenderCreater() = default;
CStreamSenderCreater::CStreamSenderCreater(const CStreamSenderCreater& o) : Component::IUnknown(o) {}
CStreamSenderCreater& CStreamSenderCreater::operator=(const CStreamSenderCreater& o) {
    Component::IUnknown::operator=(o);
    return *this;
}

// Only for objects from create, since it frees the object itself; the pointer is invalid
// afterwards.
void CStreamSenderCreater::destroy() { delete this; }

Ostrel::CVersion CStreamSenderCreater::getVersion() {
    return Ostrel::CVersion("CStreamSenderCreater", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

Quorvane::CMediaStreamSender* CStreamSenderCreater::CreateSender() { return Quorvane::CMediaStreamSender::Create(); }

CStreamSenderCreaterFactory::CStreamSenderCreaterFactory() { registerFactory(CStreamSenderCreater::interfaceName()); }
CStreamSenderCreaterFactory::~CStreamSenderCreaterFactory() {
    unregisterFactory(CStreamSenderCreater::interfaceName());
}
const char* CStreamSenderCreaterFactory::serverKind() { return "Local"; }
// Each call gives a new object, which its user ends with destroy.
CStreamSenderCreater* CStreamSenderCreaterFactory::create() { return CStreamSenderCreater::create(); }

} // namespace Corvalent
} // namespace Norvi

// Further calls log again but register nothing new.
extern "C" void initStreamSenderCreaterComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentSenderCreaterComponent \n");
    // Built on the first call; destroyed, and so unregistered, at process exit.
    static Norvi::Corvalent::CStreamSenderCreaterFactory factory;
    (void)factory;
}
