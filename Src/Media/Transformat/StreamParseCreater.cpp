// The "ICorvalentStreamParseCreater" component: converters by packet kind,
// for data sources and the data sink that never name a converter class.
#include <new>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/Transformat/TransformatBase.h"

namespace Norvi {
namespace Corvalent {

class CStreamParseCreater final : public IStreamParseCreater {
public:
    void destroy() override { delete this; }
    Ostrel::CVersion getVersion() override {
        return Ostrel::CVersion(IStreamParseCreater::interfaceName(), 1, 0, 0, "$Rev: 0 $", "Mar 10 2026");
    }
    ITransformat* create(int srcPacketType, int dstPacketType) override {
        return CTransformat::create(srcPacketType, dstPacketType);
    }
};

class CStreamParseCreaterFactory final : public IStreamParseCreater::IFactory {
public:
    CStreamParseCreaterFactory() { registerFactory(IStreamParseCreater::interfaceName()); }
    ~CStreamParseCreaterFactory() override { unregisterFactory(IStreamParseCreater::interfaceName()); }
    CStreamParseCreaterFactory(const CStreamParseCreaterFactory&) = delete;
    CStreamParseCreaterFactory& operator=(const CStreamParseCreaterFactory&) = delete;

    const char* serverKind() override { return "Local"; }
    IStreamParseCreater* create() override { return new (std::nothrow) CStreamParseCreater; }
};

} // namespace Corvalent
} // namespace Norvi

extern "C" void initCorvalentParseCreaterComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[FendoliteComponent] initCorvalentParseCreaterComponent \n");
    // Built once, also when two threads make the first call; destroyed, and so
    // unregistered, at process exit.
    static Norvi::Corvalent::CStreamParseCreaterFactory factory;
    (void)factory;
}
