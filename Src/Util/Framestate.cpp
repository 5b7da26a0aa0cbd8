// The frame-state component, its factory and its registration.
#include "Corvalent/Util/FrameState.h"

#include <cstdio>
#include <cstring>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

CFrameState::fstatConfig CFrameState::m_fstatconfig;

Ostrel::CMutex& CFrameState::fstatConfigLock() {
    // Never destroyed: senders may still ask for the settings while the process exits.
    static Ostrel::CMutex* lock = new Ostrel::CMutex;
    return *lock;
}

CFrameState* CFrameState::create(IMediaEventObserver* observer) { return new CFrameState(observer); }

CFrameState::CFrameState(IMediaEventObserver* observer) : m_observer(observer) {}

CFrameState::~CFrameState() = default;

void CFrameState::destroy() { delete this; }

Ostrel::CVersion CFrameState::getVersion() {
    return Ostrel::CVersion("Corvalent.FrameState", 1, 0, 0, "$Rev: 0 $", "Mar 10 2026");
}

bool CFrameState::SetFrameStatParm(fstatParamConfig key, void* value) {
    fstatConfig& c = m_fstatconfig;
    switch (key) {
    case FSTAT_PARAM_STAT_SWITCH: {
        int fstat, file, warn;
        std::string directory;
        {
            Ostrel::CGuard g(fstatConfigLock());
            c.fstatFlag = value != nullptr;
            fstat = c.fstatFlag, file = c.fileFlag, warn = c.warnFlag;
            directory = c.directory;
        }
        CV_TRACE("fstatFlag:%d, fileFlag:%d(%s), warnFlag:%d\n", fstat, file, directory.c_str(), warn);
        break;
    }
    case FSTAT_PARAM_DIRECTORY: {
        if (!value) break;
        const char* text = static_cast<const char*>(value);
        int file;
        std::string directory;
        {
            Ostrel::CGuard g(fstatConfigLock());
            // "//" switches the dump file off and keeps the directory for a later switch-on.
            if (std::strcmp(text, "//") == 0) {
                c.fileFlag = 0;
            } else {
                c.fileFlag = 1;
                c.directory = text;
            }
            file = c.fileFlag;
            directory = c.directory;
        }
        CV_TRACE("fileFlag:%d, fstat directory: %s,  \n", file, directory.c_str());
        break;
    }
    case FSTAT_PARAM_WARNING: {
        if (!value) break;
        const char* text = static_cast<const char*>(value);
        float t[8];
        {
            Ostrel::CGuard g(fstatConfigLock());
            c.warnFlag = std::strcmp(text, "0|0|0|0|0|0|0|0") != 0;
            // Fields that do not parse keep their values.
            std::sscanf(text, "%f|%f|%f|%f|%f|%f|%f|%f", &c.thresholds[0], &c.thresholds[1], &c.thresholds[2],
                        &c.thresholds[3], &c.thresholds[4], &c.thresholds[5], &c.thresholds[6], &c.thresholds[7]);
            std::memcpy(t, c.thresholds, sizeof(t));
        }
        CV_TRACE("fstatWarning: %s \n", text);
        CV_TRACE("prethreshold:%6.2f\n", t[0]);
        CV_TRACE("encthreshold:%6.2f\n", t[1]);
        CV_TRACE("libthreshold:%6.2f\n", t[2]);
        CV_TRACE("appthreshold:%6.2f\n", t[3]);
        CV_TRACE("capthreshold:%6.2f\n", t[4]);
        CV_TRACE("netthreshold:%6.2f\n", t[5]);
        CV_TRACE("totalthreshold:%6.2f\n", t[6]);
        CV_TRACE("frameintervalthreshold:%6.2f\n", t[7]);
        break;
    }
    default:
        break;
    }
    return true;
}

bool CFrameState::GetFrametimestateEnable() {
    Ostrel::CGuard g(fstatConfigLock());
    return m_fstatconfig.fstatFlag != 0;
}

bool CFrameState::setConfig(const FrameStateConfig& config) {
    {
        Ostrel::CGuard g(m_lock);
        for (uint32_t& seq : m_lastSequence) seq = 0;
        m_eventmask.store(config.eventmask);
        m_lossReportPeriod = config.lossReportPeriod;
        m_delayReportPeriod = config.delayReportPeriod;
        m_videoDelayThreshold = config.videoDelayThreshold;
        m_audioDelayThreshold = config.audioDelayThreshold;
    }
    CV_LOG(LOG_DEBUG, "[%p], eventmask:%#x\n", static_cast<void*>(this), config.eventmask);
    return true;
}

IFrameState::FrameStateConfig CFrameState::config() const {
    Ostrel::CGuard g(m_lock);
    FrameStateConfig c;
    c.eventmask = m_eventmask.load();
    c.lossReportPeriod = m_lossReportPeriod;
    c.delayReportPeriod = m_delayReportPeriod;
    c.videoDelayThreshold = m_videoDelayThreshold;
    c.audioDelayThreshold = m_audioDelayThreshold;
    return c;
}

bool CFrameState::getSendProcFlag() { return m_eventmask.load() != 0 || GetFrametimestateEnable(); }

bool CFrameState::IsNeedCalcBitrate() { return (m_eventmask.load() & (4u | 8u)) != 0; }

void CFrameState::sendProc(Quorvane::CMediaPacket*, int, int) {
    // Loss detection, bit rates, send events and the hand-over to FrameStat of each
    // returned record belong to the send-event code, which is not in the library yet.
}

bool CFrameState::onSendProc(Quorvane::CMediaPacket* packet, int recordLength, int bytesSent) {
    sendProc(packet, recordLength, bytesSent);
    return true;
}

bool CFrameState::getOnSendProc(SendProc& proc) {
    proc = SendProc(this, &CFrameState::sendProc);
    return true;
}

bool CFrameState::GetFrameInfo(CFrameInfo* info, int channel, int kind, void* frame, unsigned long long time) {
    if (!info || !frame || (kind != 0 && kind != 1)) {
        CV_LOG(LOG_ERR, "null point, frameinfo=%p, plvMediaFrame=%p, frametype=%d  \n", static_cast<void*>(info),
               frame, kind);
        return false;
    }
    if (channel % 2 != 0) {
        if (kind == 1) CV_LOG(LOG_ERR, "invaild channelid:%d \n", channel);
        return false;
    }
    if (kind == 0) {
        // The auto-adaptation frame adapter (CPLVMediaFrameImpl) that wraps the
        // CMediaFrame is not in the library yet; until it is, no record is filled
        // rather than reading the wrapper as something it is not.
        return false;
    }
    const CMediaFrame& media = *static_cast<const CMediaFrame*>(frame);
    CFrameInfo::Record& r = info->record();
    r.channel = static_cast<uint32_t>(channel);
    r.sequence = media.getSequence();
    r.frameType = media.getType();
    r.time = time;
    for (int k = 0; k < 6; ++k) r.pts[k] = media.getPts(k);
    return true;
}

bool CFrameState::setId(const char* id) {
    Ostrel::CGuard g(m_lock);
    m_id = id ? id : "";
    return true;
}

std::string CFrameState::id() const {
    Ostrel::CGuard g(m_lock);
    return m_id;
}

// Registered under "Corvalent::FrameState" for as long as it lives.
class CFrameStateFactory : public IFrameState::IFactory {
public:
    CFrameStateFactory() { registerFactory(frameStateComponentName()); }
    ~CFrameStateFactory() override { unregisterFactory(frameStateComponentName()); }
    CFrameStateFactory(const CFrameStateFactory&) = delete;
    CFrameStateFactory& operator=(const CFrameStateFactory&) = delete;

    const char* serverKind() override { return "Local"; }
    IFrameState* create(IMediaEventObserver* observer) override { return CFrameState::create(observer); }
};

} // namespace Corvalent
} // namespace Norvi

extern "C" void initCorvalentFrameStateComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentFrameStateComponent \n");
    // Built on the first call; destroyed, and so unregistered, at process exit.
    static Norvi::Corvalent::CFrameStateFactory factory;
    (void)factory;
}
