#pragma once
// Frame-state diagnostics of the send road: the frame-timing record that
// travels with a frame's packets, and the component interface that takes it back.
#include <cstddef>
#include <cstdint>

#include "Corvalent/Export.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Component.h"
#include "Ostrel/Function.h"
#include "Quorvane/MediaPacket.h"

namespace Norvi {
namespace Corvalent {

class IMediaEventObserver;

// A media packet whose buffer is its own frame-timing record; Release deletes it.
class CORVALENT_API CFrameInfo : public Quorvane::CMediaPacket {
public:
    struct Record {
        uint32_t channel = 0;    // RTP channel of the media (even)
        int32_t sequence = 0;    // the frame's sequence number
        int32_t frameType = 0;   // the frame's type code
        uint64_t time = 0;       // milliseconds when the record was made
        uint64_t pts[6] = {};    // the frame's time stamps, kinds 0 to 5
    };

    CFrameInfo();
    ~CFrameInfo() override;
    CFrameInfo(const CFrameInfo&) = delete;
    CFrameInfo& operator=(const CFrameInfo&) = delete;

    void Release() override;
    unsigned char* GetBuffer() override;

    Record& record() { return m_record; }
    const Record& record() const { return m_record; }

private:
    Record m_record;
};
static_assert(sizeof(CFrameInfo::Record) == 72 && offsetof(CFrameInfo::Record, time) == 16 &&
                  offsetof(CFrameInfo::Record, pts) == 24,
              "CFrameInfo record layout");

// Event records handed to IMediaEventObserver::onOtherEvent; they, and the
// texts they point to, live for the call only.
struct FrameSendInfo {  // event 15, parameter type 4
    const CFrameInfo* info;
    uint32_t bytesSent;
    uint8_t reserved[36];
};
struct FrameLostInfo {  // event 9, parameter type 5
    uint32_t track;
    uint32_t lastSequence;
    uint32_t newSequence;
    uint8_t reserved[16];
};
struct FrameLostReport {  // event 20, parameter type 6
    uint32_t track;
    const char* startText;  // local time of the period's first loss
    uint32_t period;        // ms
    uint32_t lostFrames;
    uint32_t inputRate;     // bit/s when input exceeded output most
    uint32_t outputRate;
    uint32_t lossEvents;
    uint8_t reserved[12];
};
struct FrameDelayReport {  // event 22, parameter type 7
    uint32_t track;
    const char* startText;  // local time the lag first exceeded its threshold
    uint32_t threshold;     // ms, of the reporting frame's kind
    uint32_t period;        // ms
    uint32_t maxLag;        // ms
    uint32_t inputRate;
    uint32_t outputRate;
    uint8_t reserved[16];
};
static_assert(sizeof(FrameSendInfo) == 48 && sizeof(FrameLostInfo) == 28 && sizeof(FrameLostReport) == 48 &&
                  sizeof(FrameDelayReport) == 56 && offsetof(FrameLostReport, period) == 16 &&
                  offsetof(FrameDelayReport, threshold) == 16,
              "event record layout");

// Component "Corvalent::FrameState".
class CORVALENT_API IFrameState : public Component::IUnknown {
public:
    // Keys of SetFrameStatParm.
    enum fstatParamConfig {
        FSTAT_PARAM_STAT_SWITCH = 0,  // value non-null: statistics on
        FSTAT_PARAM_DIRECTORY = 1,    // value: dump directory text ("//": dump file off)
        FSTAT_PARAM_WARNING = 2,      // value: "%f|%f|%f|%f|%f|%f|%f|%f" thresholds
    };

    struct FrameStateConfig {
        uint32_t eventmask = 0;
        uint32_t lossReportPeriod = 60000;   // milliseconds
        uint32_t delayReportPeriod = 60000;  // milliseconds
        uint32_t videoDelayThreshold = 1000; // milliseconds
        uint32_t audioDelayThreshold = 200;  // milliseconds
    };

    using SendProc = Ostrel::TFunction3<void, Quorvane::CMediaPacket*, int, int>;

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IFrameState* create(IMediaEventObserver* observer) = 0;
    };
    static const char* interfaceName();

    ~IFrameState() override;
    virtual bool SetFrameStatParm(fstatParamConfig key, void* value);
    virtual bool GetFrametimestateEnable();
    virtual bool setConfig(const FrameStateConfig& config);
    virtual bool getSendProcFlag();
    virtual bool onSendProc(Quorvane::CMediaPacket* packet, int recordLength, int bytesSent);
    virtual bool FrameStat(CFrameInfo* info);
    // kind 1: frame is a CMediaFrame; kind 0: the auto-adaptation frame wrapping one.
    virtual bool GetFrameInfo(CFrameInfo* info, int channel, int kind, void* frame, unsigned long long time);
    virtual bool onSendPartProc(CFrameInfo* info, int bytesSent, int frameLength);
    virtual bool onInputFrame(int channel, int frameType, unsigned long long timeMs, unsigned long long pts,
                              int size);
    virtual bool IsNeedCalcBitrate();
    virtual bool getOnSendProc(SendProc& proc);
    virtual bool setId(const char* id);
    CORVALENT_REV_SLOTS_20(CORVALENT_REV_DECLARE, IFrameState)
};
static_assert(sizeof(IFrameState::FrameStateConfig) == 20, "FrameStateConfig is five 32-bit words");

} // namespace Corvalent
} // namespace Norvi
