// The "IQvframeModify" component and its registration.
#include "Media/StreamParser/QvframeModifyImpl.h"

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

Ostrel::CVersion CQvframeModify::getVersion() {
    return Ostrel::CVersion("IQvframeModify", 1, 0, 0, "$Rev: 0 $", "Mar 10 2026");
}

bool CQvframeModify::setOsdConfig(unsigned char value) {
    if (value < 201) {
        const auto length = static_cast<unsigned char>((value + 6) & ~3);
        unsigned char unset = 0;
        // Set once: frames already streaming must not see the reserve change.
        if (m_osdlen.compare_exchange_strong(unset, length)) {
            CV_LOG(LOG_DEBUG, "[%p], setOsdConfig, m_osdlen: %d \n", static_cast<void*>(this), length);
            return true;
        }
    }
    // The separator is a full-width comma in the GB2312 code page.
    CV_LOG(LOG_ERR, "[%p], setOsdConfig failed, len:%d\xA3\xAC" "m_osdlen:%d \n", static_cast<void*>(this), value,
           m_osdlen.load());
    return false;
}

bool CQvframeModify::getOsdConfig(unsigned char& length) {
    length = m_osdlen.load();
    return true;
}

bool CQvframeModify::SetMsFlag(bool on) {
    m_msFlag.store(on);
    return true;
}

bool CQvframeModify::GetMsFlag() { return m_msFlag.load(); }

bool CQvframeModify::SetFrameErrorFlag(bool on) {
    m_frameErrorFlag.store(on);
    return true;
}

bool CQvframeModify::GetFrameErrorFlag() { return m_frameErrorFlag.load(); }

CQvframeModifyFactory::CQvframeModifyFactory() { registerFactory(IQvframeModify::interfaceName()); }

CQvframeModifyFactory::~CQvframeModifyFactory() { unregisterFactory(IQvframeModify::interfaceName()); }

const char* CQvframeModifyFactory::serverKind() { return "Local"; }

IQvframeModify* CQvframeModifyFactory::create() {
    // Never destroyed: component pointers may be released while the process exits.
    static CQvframeModify* instance = new CQvframeModify;
    return instance;
}

} // namespace Corvalent
} // namespace Norvi

extern "C" void initQvframeModifyComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initPVframeModifyComponent \n");
    // Built on the first call; destroyed, and so unregistered, at process exit.
    static Norvi::Corvalent::CQvframeModifyFactory factory;
    (void)factory;
}
