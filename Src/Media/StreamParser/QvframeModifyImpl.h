#pragma once
// The "IQvframeModify" component: one process-wide instance holding the
// on-screen-display reserve length and the millisecond and frame-error flags
// that every CQVFrame copies when it is made.
#include <atomic>

#include "Corvalent/Export.h"
#include "Corvalent/StreamParser/QvframeModify.h"
#include "Ostrel/Version.h"

namespace Norvi {
namespace Corvalent {

class CQvframeModify : public IQvframeModify {
public:
    CQvframeModify() = default;
    ~CQvframeModify() override = default;

    // The instance lives until the process ends.
    void destroy() override {}
    Ostrel::CVersion getVersion() override;

    // Accepted once per instance, for value < 201: the length becomes
    // (value + 6) rounded down to a multiple of 4 (4..204).
    bool setOsdConfig(unsigned char value) override;
    bool getOsdConfig(unsigned char& length) override;
    bool SetMsFlag(bool on) override;
    bool GetMsFlag() override;
    bool SetFrameErrorFlag(bool on) override;
    bool GetFrameErrorFlag() override;

private:
    // Written by the host's control thread, read by stream threads.
    std::atomic<unsigned char> m_osdlen{0};
    std::atomic<bool> m_msFlag{false};
    std::atomic<bool> m_frameErrorFlag{false};
};

class CQvframeModifyFactory : public IQvframeModify::IFactory {
public:
    // Registers under "IQvframeModify"; the destructor unregisters.
    CQvframeModifyFactory();
    ~CQvframeModifyFactory() override;
    const char* serverKind() override;
    // The one process-wide instance, made on the first call.
    IQvframeModify* create() override;
};

} // namespace Corvalent
} // namespace Norvi

// Registers the component on the first call; later calls only log.
