#pragma once
// The frame-state component "Corvalent::FrameState": frame-timing records of the
// send road come back here after their frame has left.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Corvalent/Export.h"
#include "Corvalent/Media/FrameState.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/Version.h"

namespace Norvi {
namespace Corvalent {

class CORVALENT_API CFrameState : public IFrameState {
public:
    // Statistics settings of the whole process, shared by every instance.
    // Read and changed only under fstatConfigLock().
    struct fstatConfig {
        uint8_t fstatFlag = 0;  // delay statistics on
        uint8_t warnFlag = 0;   // warning thresholds in force
        uint8_t fileFlag = 0;   // write the dump file
        std::string directory;  // directory of the dump file
        // Milliseconds: pre, enc, lib, app, cap, net, total, frame interval.
        float thresholds[8] = {};
    };
    static fstatConfig m_fstatconfig;

    enum { trackCount = 8 };

    // A new object bound to the observer (may be null; not owned).
    static CFrameState* create(IMediaEventObserver* observer);

    CFrameState(const CFrameState&) = delete;
    CFrameState& operator=(const CFrameState&) = delete;

    void destroy() override;
    Ostrel::CVersion getVersion() override;

    bool SetFrameStatParm(fstatParamConfig key, void* value) override;
    bool GetFrametimestateEnable() override;
    bool setConfig(const FrameStateConfig& config) override;
    bool getSendProcFlag() override;
    bool onSendProc(Quorvane::CMediaPacket* packet, int recordLength, int bytesSent) override;
    bool GetFrameInfo(CFrameInfo* info, int channel, int kind, void* frame, unsigned long long time) override;
    bool IsNeedCalcBitrate() override;
    bool getOnSendProc(SendProc& proc) override;
    bool setId(const char* id) override;
    bool onSendPartProc(CFrameInfo* info, int bytesSent, int frameLength) override;
    bool onInputFrame(int channel, int frameType, unsigned long long timeMs, unsigned long long pts,
                      int size) override;
    // Delay statistics of sent video frames over windows of 250 frames; at each
    // window end the tables go to the log (level 0, reachable whenever the
    // statistics switch is on) and, when set, to the dump file.
    bool FrameStat(CFrameInfo* info) override;

    IMediaEventObserver* observer() const { return m_observer; }
    std::string id() const;
    FrameStateConfig config() const;

private:
    explicit CFrameState(IMediaEventObserver* observer);
    ~CFrameState() override;

    static Ostrel::CMutex& fstatConfigLock();

    // What onSendProc and the callable of getOnSendProc run for each returned record.
    void sendProc(Quorvane::CMediaPacket* packet, int recordLength, int bytesSent);

    IMediaEventObserver* const m_observer;

    // Guards the per-track arrays, the report settings and the id.
    mutable Ostrel::CMutex m_lock;
    uint32_t m_lastSequence[trackCount] OSTREL_GUARDED_BY(m_lock) = {};  // last sequence sent per track, 0 = none yet
    std::atomic<uint32_t> m_eventmask{0};
    uint32_t m_lossReportPeriod OSTREL_GUARDED_BY(m_lock) = 60000;   // milliseconds
    uint32_t m_delayReportPeriod OSTREL_GUARDED_BY(m_lock) = 60000;  // milliseconds
    uint32_t m_videoDelayThreshold OSTREL_GUARDED_BY(m_lock) = 1000; // milliseconds
    uint32_t m_audioDelayThreshold OSTREL_GUARDED_BY(m_lock) = 200;  // milliseconds
    std::string m_id OSTREL_GUARDED_BY(m_lock);

    // Bit rates per track: windows of about 2 s (1 s when a key frame comes).
    uint64_t m_rateWindowStart[trackCount] OSTREL_GUARDED_BY(m_lock) = {};  // ms, 0 = none
    uint32_t m_inputBytes[trackCount] OSTREL_GUARDED_BY(m_lock) = {};
    uint32_t m_sentBytes[trackCount] OSTREL_GUARDED_BY(m_lock) = {};
    uint32_t m_inputRate[trackCount] OSTREL_GUARDED_BY(m_lock) = {};   // bit/s of the last closed window
    uint32_t m_outputRate[trackCount] OSTREL_GUARDED_BY(m_lock) = {};

    // Loss period per track, open from its first loss until its report.
    char m_lossStartText[trackCount][128] OSTREL_GUARDED_BY(m_lock) = {};
    uint32_t m_lostFrames[trackCount] OSTREL_GUARDED_BY(m_lock) = {};
    uint64_t m_lossStart[trackCount] OSTREL_GUARDED_BY(m_lock) = {};  // record time, 0 = closed
    uint32_t m_lossGapIn[trackCount] OSTREL_GUARDED_BY(m_lock) = {};
    uint32_t m_lossGapOut[trackCount] OSTREL_GUARDED_BY(m_lock) = {};
    uint32_t m_lossEvents[trackCount] OSTREL_GUARDED_BY(m_lock) = {};

    // Delay period per track, open from the lag first passing its threshold.
    char m_delayStartText[trackCount][128] OSTREL_GUARDED_BY(m_lock) = {};
    uint32_t m_maxLag[trackCount] OSTREL_GUARDED_BY(m_lock) = {};
    uint64_t m_lastSentStamp[trackCount] OSTREL_GUARDED_BY(m_lock) = {};  // pts of the last frame sent, 0 = none
    uint64_t m_delayStart[trackCount] OSTREL_GUARDED_BY(m_lock) = {};     // ms, 0 = closed
    uint32_t m_delayGapIn[trackCount] OSTREL_GUARDED_BY(m_lock) = {};
    uint32_t m_delayGapOut[trackCount] OSTREL_GUARDED_BY(m_lock) = {};

    // Video frames that left only in part: last such sequence per track.
    int32_t m_lastPartSequence[trackCount] OSTREL_GUARDED_BY(m_lock) = {};

    // Delay statistics of the current window, shared by all tracks.
    struct DelayStats;
    std::unique_ptr<DelayStats> m_stats OSTREL_GUARDED_BY(m_lock);
    void writeTables(const DelayStats& s, const float (&thresholds)[8], bool warn) const;
    void writeDump(const DelayStats& s, const std::string& directory) const;
};

} // namespace Corvalent
} // namespace Norvi

// Registers the "Corvalent::FrameState" factory; call once before sessions are made.
CORVALENT_EXTERN_C void initCorvalentFrameStateComponent();
