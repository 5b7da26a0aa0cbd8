// The frame-state component, its factory and its registration.
#include "Corvalent/Util/FrameState.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Transport/PLVMediaFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Ostrel/File.h"
#include "Ostrel/Time.h"
#include "Util/NumberStat.h"

namespace Norvi {
namespace Corvalent {

// Watches media frames on their way from input to sending and tells an observer about losses, lag
// and finished sends. Input calls add up bytes and compare time stamps with the last sent one,
// while send calls check sequence numbers and, when statistics are on, feed a delay window that
// ends in log tables and a dump file. Per-track counters and the window belong to one instance and
// are guarded by m_lock; the statistics settings are static, shared by all instances, and have
// their own lock. Events are raised after m_lock is released, so an observer may call back into
// the object.
CFrameState::fstatConfig CFrameState::m_fstatconfig;

namespace {
// Delays in statistic order.
enum { dPre, dEnc, dLib, dApp, dCap, dRtp, dSend, dNet, dTotal, dInterval, delayCount };
// The eight thresholds and warning counts, as statistic indices.
const int kThresholdDelay[8] = {dPre, dEnc, dLib, dApp, dCap, dNet, dTotal, dInterval};
// A window closes by frame count and not by time, so a slow stream gets its tables less often.
const uint32_t kWindowFrames = 250;
} // namespace

// One window of delay figures, changed under m_lock. FrameStat copies it whole when the window is
// full, so that printing and file writing need no lock.
struct CFrameState::DelayStats {
    uint32_t frames = 0;
    uint32_t partSends = 0;
    Utils::CNumberStat delays[delayCount];
    // Indexed like kThresholdDelay and the thresholds, not like delays: entry 5 belongs to dNet.
    uint32_t warnings[8] = {};
    uint64_t previousSample = 0;  // ms, 0 = none in this window
};

Ostrel::CMutex& CFrameState::fstatConfigLock() {
    // Never destroyed: senders may still ask for the settings while the process exits.
    static Ostrel::CMutex* lock = new Ostrel::CMutex;
    return *lock;
}

CFrameState* CFrameState::create(IMediaEventObserver* observer) { return new CFrameState(observer); }

CFrameState::CFrameState(IMediaEventObserver* observer) : m_observer(observer), m_stats(new DelayStats) {}

CFrameState::~CFrameState() = default;

// Counterpart of create: the object must come from new, and neither it nor a SendProc bound to it
// may be used afterwards.
void CFrameState::destroy() { delete this; }

Ostrel::CVersion CFrameState::getVersion() {
    return Ostrel::CVersion("Corvalent.FrameState", 1, 0, 0, "$Rev: 0 $", "Mar 10 2026");
}

// Changes settings shared by all instances. Values are copied under the lock and traced after it,
// which keeps logging out of the locked part.
bool CFrameState::SetFrameStatParm(fstatParamConfig key, void* value) {
    fstatConfig& c = m_fstatconfig;
    switch (key) {
    case FSTAT_PARAM_STAT_SWITCH: {
        int fstat, file, warn;
        std::string directory;
        {
            Ostrel::CGuard g(fstatConfigLock());
            // The pointer itself is the switch: null turns statistics off, anything else turns
            // them on, and what it points to is not read.
            c.fstatFlag = value != nullptr;
            fstat = c.fstatFlag, file = c.fileFlag, warn = c.warnFlag;
            directory = c.directory;
        }
        CV_TRACE("fstatFlag:%d, fileFlag:%d(%s), warnFlag:%d\n", fstat, file, directory.c_str(), warn);
        break;
    }
    case FSTAT_PARAM_DIRECTORY: {
        // A null directory is ignored, and the caller still gets true.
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
                // An empty text also sets fileFlag, but FrameStat writes no dump while the
                // directory is empty.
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
            // Only this exact text turns warnings off as a whole. The scan below stops at the
            // first field that does not parse, so "5|10" sets two thresholds, keeps the other six
            // and turns warnings on.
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
    // Reached for unknown keys and null values too, so the result does not show whether a setting
    // changed.
    return true;
}

bool CFrameState::GetFrametimestateEnable() {
    Ostrel::CGuard g(fstatConfigLock());
    return m_fstatconfig.fstatFlag != 0;
}

bool CFrameState::setConfig(const FrameStateConfig& config) {
    {
        Ostrel::CGuard g(m_lock);
        // A stored 0 means no frame seen yet, so the first frame after a new configuration is not
        // taken for a loss. Loss and delay periods already running are kept.
        for (uint32_t& seq : m_lastSequence) seq = 0;
        // Stored atomically because getSendProcFlag, IsNeedCalcBitrate and sendProc read the mask
        // without m_lock.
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

// Statistics need the send callback as well, so an empty event mask alone does not switch it off.
bool CFrameState::getSendProcFlag() { return m_eventmask.load() != 0 || GetFrametimestateEnable(); }

// Bits 4 and 8 select the loss and the delay report, the two events that carry bit rates.
bool CFrameState::IsNeedCalcBitrate() { return (m_eventmask.load() & (4u | 8u)) != 0; }

namespace {

bool isMediaType(int t) { return isVideoFrameType(t) || t == 'A'; }

// Milliseconds from `from` to `to`; a step back gives 0, never a ~2^32 span.
uint64_t forwardSpan(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

// Holds a value that does not fit at the maximum, where a plain cast would turn a huge span or
// rate into a small one.
uint32_t clampU32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Track of an RTP channel: channel / 2 for an even channel of tracks 0..7, else -1.
int trackOf(int64_t channel) {
    if (channel < 0 || channel % 2 != 0 || channel / 2 >= CFrameState::trackCount) return -1;
    return static_cast<int>(channel / 2);
}

void localTimeText(char (&text)[128]) {
    Ostrel::CTime::getCurrentTime().format(text, sizeof(text), "yyyy-MM-ddTHH:mm:ss", 0);
}

// The widest-gap rule: keep the new pair when input still leads output by at
// least as much as the stored pair did.
bool widerGap(uint32_t storedIn, uint32_t storedOut, uint32_t in, uint32_t out) {
    // The first two tests keep the unsigned subtractions from wrapping. A stored 900/700 is
    // replaced by 1000/750 because 250 is at least 200, but 600/700 is not taken. A stored 0/0
    // accepts any pair where input is not below output.
    return storedIn >= storedOut && in >= out && uint64_t(in - out) >= uint64_t(storedIn - storedOut);
}

} // namespace

void CFrameState::sendProc(Quorvane::CMediaPacket* packet, int, int bytesSent) {
    // The cast also gives null for a null packet, so both cases end in the same message.
    CFrameInfo* info = dynamic_cast<CFrameInfo*>(packet);
    if (!info) {
        CV_LOG(LOG_ERR, "[%p], frameInfo error, packet:%p \n", static_cast<void*>(this), static_cast<void*>(packet));
        return;
    }
    const CFrameInfo::Record& r = info->record();
    const int track = trackOf(r.channel);
    // Odd channels and other frame types leave silently, before the sequence check, the sent event
    // and the statistics.
    if (track < 0 || !isMediaType(r.frameType)) return;
    // Read once, so all decisions for this frame follow the same mask even if setConfig runs
    // meanwhile.
    const uint32_t mask = m_eventmask.load();
    const bool rates = IsNeedCalcBitrate();

    // Events are built under the lock from copies and raised after it is left.
    bool lost = false, report = false;
    FrameLostInfo lostInfo{};
    FrameLostReport lossReport{};
    char startText[128] = {};
    std::string id;
    {
        Ostrel::CGuard g(m_lock);
        if (rates) m_sentBytes[track] += static_cast<uint32_t>(bytesSent > 0 ? bytesSent : 0);
        // onInputFrame subtracts this stamp from the newest input stamp to get the lag.
        if (mask & 8u) m_lastSentStamp[track] = r.pts[0];
        const uint32_t last = m_lastSequence[track];
        const uint32_t seq = static_cast<uint32_t>(r.sequence);
        // The unsigned difference lets the number wrap: 0xFFFFFFFF followed by 0 gives 1 and is no
        // loss. From 10 to 14 it gives 4, which is a loss, and the signed step below counts 3
        // missing frames.
        if (last != 0 && seq - last != 1) {
            lost = true;
            // Copied here because setId may change the text once the lock is released.
            id = m_id;
            lostInfo.track = static_cast<uint32_t>(track);
            lostInfo.lastSequence = last;
            lostInfo.newSequence = seq;
            if (mask & 4u) {
                // The first loss opens a report period and later ones add to it. The start time
                // doubles as the flag that a period is open.
                if (m_lossStart[track] == 0) {
                    localTimeText(m_lossStartText[track]);
                    m_lossStart[track] = r.time;
                }
                // A repeat or a step back (a resent or restarted stream) is a
                // loss event but misses no frames.
                const int32_t step = static_cast<int32_t>(seq - last);
                if (step > 1) m_lostFrames[track] += static_cast<uint32_t>(step - 1);
                ++m_lossEvents[track];
            }
        }
        // Tested for each media frame and not just on a loss, so the report comes with the first
        // frame sent after the period has passed.
        if (m_lossStart[track] != 0 && forwardSpan(m_lossStart[track], r.time) > m_lossReportPeriod) {
            // Without an observer the counters below are still cleared, so an old period does not
            // stay open.
            report = m_observer != nullptr;
            std::memcpy(startText, m_lossStartText[track], sizeof(startText));
            startText[sizeof(startText) - 1] = '\0';
            lossReport.track = static_cast<uint32_t>(track);
            // Points into this call's stack, so an observer that needs the text later must copy
            // it.
            lossReport.startText = startText;
            lossReport.period = m_lossReportPeriod;
            lossReport.lostFrames = m_lostFrames[track];
            lossReport.inputRate = m_lossGapIn[track];
            lossReport.outputRate = m_lossGapOut[track];
            lossReport.lossEvents = m_lossEvents[track];
            // Clears the whole period, gap rates included, so the next loss starts a fresh one.
            m_lossStartText[track][0] = '\0';
            m_lossStart[track] = 0;
            m_lostFrames[track] = 0;
            m_lossEvents[track] = 0;
            m_lossGapIn[track] = 0;
            m_lossGapOut[track] = 0;
        }
        // Taken over even after a step back, so a restarted stream is followed from its new number
        // and causes one loss event.
        m_lastSequence[track] = seq;
    }

    if (m_observer && (mask & 2u)) {
        FrameSendInfo sent{};
        // The observer borrows the packet's frame info and this structure for the length of the
        // call.
        sent.info = info;
        sent.bytesSent = static_cast<uint32_t>(bytesSent);
        EventParameter p(4, track, &sent, sizeof(sent));
        m_observer->onOtherEvent(15, &p);
    }
    // A loss is traced whether or not anyone listens; the event itself needs an observer and bit
    // 1.
    if (lost) {
        CV_TRACE("[%p], The Event:Lost Packet Happened! Statis: last[%d] -> new[%d], trackid=%d, frametype=%c.delay=%" PRIu64
                 "(ms), id:%s \n",
                 static_cast<void*>(this), static_cast<int>(lostInfo.lastSequence),
                 static_cast<int>(lostInfo.newSequence), track, static_cast<char>(r.frameType),
                 forwardSpan(r.time, Ostrel::CTime::getCurrentMilliSecond()), id.c_str());
        if (m_observer && (mask & 1u)) {
            EventParameter p(5, track, &lostInfo, sizeof(lostInfo));
            m_observer->onOtherEvent(9, &p);
        }
    }
    // Needs no observer test, as report is set only when there is one.
    if (report) {
        EventParameter p(6, track, &lossReport, sizeof(lossReport));
        m_observer->onOtherEvent(20, &p);
    }
    // Runs outside the guarded block because FrameStat takes m_lock itself, and comes after the
    // events, so time spent in observers counts as send delay.
    if (GetFrametimestateEnable()) FrameStat(info);
}

namespace {

// The tables are the statistics' own output, asked for by switching the
// statistics on: they go straight to the logger at level 0 with empty names,
// past the trace-point filter (no call site could match it).
void tableLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tableLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    CPrintLog::instance()->logV("", 0, "", "", "", false, 0, format, args);
    va_end(args);
}

// Ten-value rows list net before rtp and send.
const int kColumns[10] = {dPre, dEnc, dLib, dApp, dCap, dNet, dRtp, dSend, dTotal, dInterval};

template <class F>
void columns(const Utils::CNumberStat (&s)[delayCount], F value, double (&out)[10]) {
    // Fills the values in printing order through kColumns, so the row formats need not know the
    // order of the statistics.
    for (int i = 0; i < 10; ++i) out[i] = value(s[kColumns[i]]);
}

} // namespace

bool CFrameState::FrameStat(CFrameInfo* info) {
    if (!info) {
        CV_LOG(LOG_ERR, "[%p], frameInfo null point \n", static_cast<void*>(this));
        return false;
    }
    // Taken before either lock, so waiting for them does not count as delay.
    const uint64_t now = Ostrel::CTime::getCurrentMilliSecond();
    const CFrameInfo::Record& r = info->record();
    if (!isVideoFrameType(r.frameType)) return false;
    bool warn;
    float thresholds[8];
    {
        // The settings are copied and their lock is released before m_lock is taken, so the two
        // are not held together here.
        Ostrel::CGuard g(fstatConfigLock());
        warn = m_fstatconfig.warnFlag != 0;
        std::memcpy(thresholds, m_fstatconfig.thresholds, sizeof(thresholds));
    }
    // Stamps may be out of order; reading the unsigned difference as signed turns 100 minus 105
    // into -5 and not a huge number.
    auto diff = [](uint64_t a, uint64_t b) { return static_cast<double>(static_cast<int64_t>(a - b)); };
    DelayStats done;
    {
        Ostrel::CGuard g(m_lock);
        DelayStats& s = *m_stats;
        // The reset is left to the first frame of the next window.
        if (s.frames == 0) {
            for (auto& d : s.delays) d.reset();
            s.previousSample = 0;
            std::memset(s.warnings, 0, sizeof(s.warnings));
        }
        double d[delayCount];
        // Neighbouring stamps give the stage delays. With stamps 1000, 1005, 1020, 1022, 1030,
        // 1031, a time of 1040 and now at 1060, the stages are 5, 15, 2, 8 and 1, rtp is 9, send
        // 20, net 29 and total 60. Net is the sum of rtp and send, so total equals the five stages
        // plus net.
        d[dPre] = diff(r.pts[1], r.pts[0]);
        d[dEnc] = diff(r.pts[2], r.pts[1]);
        d[dLib] = diff(r.pts[3], r.pts[2]);
        d[dApp] = diff(r.pts[4], r.pts[3]);
        d[dCap] = diff(r.pts[5], r.pts[4]);
        d[dRtp] = diff(r.time, r.pts[5]);
        d[dSend] = diff(now, r.time);
        d[dNet] = diff(now, r.pts[5]);
        d[dTotal] = diff(now, r.pts[0]);
        d[dInterval] = s.previousSample ? diff(now, s.previousSample) : 0.0;
        // Relies on dInterval being the last delay in the enum; a delay added behind it would get
        // no samples here.
        for (int k = 0; k < dInterval; ++k) s.delays[k].add(d[k]);
        // The first frame of a window has no predecessor and adds no sample, as a 0 would distort
        // minimum and average. A full window of 250 frames so holds 249 intervals.
        if (s.previousSample) s.delays[dInterval].add(d[dInterval]);
        s.previousSample = now;
        // A threshold of 0 or below switches off its own warning while the others go on counting.
        if (warn)
            for (int w = 0; w < 8; ++w)
                if (thresholds[w] > 0 && d[kThresholdDelay[w]] > thresholds[w]) ++s.warnings[w];
        // Until the 250th frame, true just means that the sample was taken.
        if (++s.frames < kWindowFrames) return true;
        done = s;
        s.frames = 0;
        // Cleared here and not with the other figures at the next first frame, because
        // onSendPartProc can count partial sends before that frame arrives.
        s.partSends = 0;
    }
    writeTables(done, thresholds, warn);
    std::string directory;
    bool file;
    {
        // Read again and not kept from the start, so a directory set in the meantime already
        // applies to this dump.
        Ostrel::CGuard g(fstatConfigLock());
        file = m_fstatconfig.fileFlag != 0;
        directory = m_fstatconfig.directory;
    }
    if (file && !directory.empty()) writeDump(done, directory);
    return true;
}

// Works on the copied window and takes no lock. The thresholds are those read for the window's
// last frame, while its warnings were counted with the values valid at each frame.
void CFrameState::writeTables(const DelayStats& s, const float (&t)[8], bool warn) const {
    const void* self = this;
    static const char dash[] = "[%p], ----------------------------------------------------------------------------------\n";
    double v[10];
    tableLine("[%p], Delay      pre      enc       lib        app        cap     net(rtp/send)          total      FrameInterval\n", self);
    tableLine("[%p], Thld.   %6.2f    %6.2f    %6.2f    %6.2f    %6.2f   %6.2f                 %6.2f           %6.2f\n", self,
              t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
    tableLine(dash, self);
    // Takes the ten values in kColumns order: net stands before the brackets, rtp and send within
    // them.
    const char* row = "[%p], %s   %6.2f    %6.2f    %6.2f    %6.2f    %6.2f   %6.2f(%6.2f/%6.2f)     %6.2f         %6.2f\n";
    columns(s.delays, [](const Utils::CNumberStat& n) { return n.minimum(); }, v);
    tableLine(row, self, "Min.", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    columns(s.delays, [](const Utils::CNumberStat& n) { return n.maximum(); }, v);
    tableLine(row, self, "Max.", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    columns(s.delays, [](const Utils::CNumberStat& n) { return n.average(); }, v);
    tableLine(row, self, "Avg.", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    columns(s.delays, [](const Utils::CNumberStat& n) { return n.deviation(); }, v);
    tableLine(row, self, "Dev.", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    columns(s.delays, [](const Utils::CNumberStat& n) { return n.spread(); }, v);
    tableLine("[%p], %%      %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%  %6.2f%%(%6.2f%%/%6.2f%%)  %6.2f%%  %6.2f%%\n", self,
              v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    tableLine("[%p], Send repeatedly:%d, all framecout: %d \n, ", self, static_cast<int>(s.partSends),
              static_cast<int>(s.frames));
    tableLine(dash, self);
    tableLine("[%p], \n", self);
    // The second table compares against thresholds, so it is left out while warnings are off.
    if (!warn) return;
    tableLine("[%p], %-10s %6s %6s %6s %6s %6s %6s %6s %6s\n", self, "Warn", "pre", "enc", "lib", "app", "cap", "net",
              "total", "FrameInterval");
    tableLine(dash, self);
    tableLine("[%p], %-10s %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f \n", self, "Thld.", t[0], t[1], t[2], t[3],
              t[4], t[5], t[6], t[7]);
    const int n = static_cast<int>(s.frames);
    const uint32_t* w = s.warnings;
    tableLine("[%p], warn/total %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d \n", self, int(w[0]), n, int(w[1]), n,
              int(w[2]), n, int(w[3]), n, int(w[4]), n, int(w[5]), n, int(w[6]), n, int(w[7]), n);
    double p[8];
    // Share of frames over the threshold: 25 warnings in 250 frames give 10 percent. The test for
    // 0 keeps an empty window from dividing by zero.
    for (int i = 0; i < 8; ++i) p[i] = n ? 100.0 * w[i] / n : 0.0;
    tableLine("[%p], %-10s %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% \n", self, "%", p[0], p[1],
              p[2], p[3], p[4], p[5], p[6], p[7]);
    tableLine(dash, self);
    tableLine("[%p], \n", self);
}

void CFrameState::writeDump(const DelayStats& s, const std::string& directory) const {
    // The name comes from the host's directory and this instance's observer
    // only; a path that does not fit is refused rather than cut short.
    char path[128];
    const int len = std::snprintf(path, sizeof(path), "%s/netStatDump_%p.txt", directory.c_str(),
                                  static_cast<void*>(m_observer));
    // snprintf returns the length the full text would need, so 128 or more means it was cut; 127
    // characters still fit with the terminator.
    if (len < 0 || len >= static_cast<int>(sizeof(path))) {
        CV_LOG(LOG_ERR, "[%p], dump path too long: %d \n", static_cast<const void*>(this), len);
        return;
    }
    // Each window replaces the previous block: the file stays one block long.
    Ostrel::CFile file;
    if (!file.open(path, "w")) {
        CV_LOG(LOG_ERR, "[%p], %s:%d, open file fail!\n", static_cast<const void*>(this), __FILE__, __LINE__);
        return;
    }
    char line[1024];
    double v[10];
    file.write("Delay    pre     enc       lib      app         cap         net(rtp/send)       total        FrameInterval\n");
    file.write("----------------------------------------------------------------------------\r\n");
    const char* row = "%s      %6.2f     %6.2f     %6.2f     %6.2f     %6.2f     %6.2f(%6.2f/%6.2f)     %6.2f     %6.2f \r\n";
    static const char* const names[4] = {"Min.", "Max.", "Avg.", "Dev."};
    for (int n = 0; n < 4; ++n) {
        for (int i = 0; i < 10; ++i) {
            const Utils::CNumberStat& d = s.delays[kColumns[i]];
            // The outer loop index selects the figure and must stay in step with names.
            v[i] = n == 0 ? d.minimum() : n == 1 ? d.maximum() : n == 2 ? d.average() : d.deviation();
        }
        std::snprintf(line, sizeof(line), row, names[n], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
        file.write(line);
    }
    // Written apart from the loop because its row puts a percent sign behind each number.
    for (int i = 0; i < 10; ++i) v[i] = s.delays[kColumns[i]].spread();
    std::snprintf(line, sizeof(line),
                  "%%.        %6.2f%%     %6.2f%%     %6.2f%%     %6.2f%%     %6.2f%%     %6.2f%%(%6.2f%%/%6.2f%%)  "
                  "%6.2f%%   %6.2f%% \r\n",
                  v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    file.write(line);
    file.close();
}

bool CFrameState::onSendPartProc(CFrameInfo* info, int bytesSent, int frameLength) {
    // With statistics off, nothing below runs, and that includes the sent stamp used for lag.
    if (!GetFrametimestateEnable()) return false;
    if (!info) {
        CV_LOG(LOG_ERR, "[%p], frameInfo null point \n", static_cast<void*>(this));
        return false;
    }
    const CFrameInfo::Record& r = info->record();
    const int track = trackOf(r.channel);
    if (track < 0) {
        CV_LOG(LOG_ERR, "[%p], trackid invalid = %d \n", static_cast<void*>(this), static_cast<int>(r.channel));
        return false;
    }
    // Placed before the guard because id() takes m_lock itself.
    CV_TRACE("[%p], The Event:Send Frame not complete Happened! Seq=%d, trackid=%d, frametype=%c, sendbyte=%d, "
             "length=%d, id:%s \n",
             static_cast<void*>(this), r.sequence, track, static_cast<char>(r.frameType), bytesSent, frameLength,
             id().c_str());
    Ostrel::CGuard g(m_lock);
    // A frame sent in several parts reports here repeatedly with the same sequence number, and it
    // counts once.
    if (isVideoFrameType(r.frameType) && r.sequence != m_lastPartSequence[track]) {
        m_lastPartSequence[track] = r.sequence;
        ++m_stats->partSends;
    }
    // A partly sent frame counts as sent for the lag, just as in sendProc.
    if ((m_eventmask.load() & 8u) && isMediaType(r.frameType)) m_lastSentStamp[track] = r.pts[0];
    return true;
}

bool CFrameState::onInputFrame(int channel, int frameType, unsigned long long timeMs, unsigned long long pts,
                               int size) {
    const int track = trackOf(channel);
    if (track < 0) {
        CV_LOG(LOG_ERR, "[%p], trackid invalid: %d \n", static_cast<void*>(this), channel / 2);
        return false;
    }
    if (!isMediaType(frameType)) return false;
    // Used for the delay report; the rate part asks IsNeedCalcBitrate, as bit 4 needs rates even
    // without bit 8.
    const uint32_t mask = m_eventmask.load();
    FrameDelayReport delay{};
    char startText[128] = {};
    {
        Ostrel::CGuard g(m_lock);
        if (IsNeedCalcBitrate()) {
            uint64_t& start = m_rateWindowStart[track];
            if (start == 0 || timeMs < start) {
                start = timeMs;  // first window, or the clock stepped back
            } else {
                const uint64_t elapsed = timeMs - start;
                // A window closes after more than 2 seconds, or after more than 1 second when a
                // key frame arrives, so that it tends to end where a new picture group starts.
                // Either limit keeps elapsed above 0 for the divisions.
                if (elapsed > 2000 || (elapsed > 1000 && isKeyFrameType(frameType))) {
                    start = timeMs;
                    // Bytes times 8 bits times 1000 ms over the elapsed ms gives bits per second:
                    // 500000 bytes in 2500 ms are 1600000. The product is taken in 64 bits because
                    // it passes 32 bits from about 537000 bytes on.
                    const uint32_t in = clampU32(uint64_t(m_inputBytes[track]) * 8000 / elapsed);
                    const uint32_t out = clampU32(uint64_t(m_sentBytes[track]) * 8000 / elapsed);
                    m_inputRate[track] = in;
                    m_outputRate[track] = out;
                    m_inputBytes[track] = 0;
                    m_sentBytes[track] = 0;
                    // Rates go into the loss report only while a loss period is open, and the
                    // widest gap within it is kept.
                    if (m_lossStart[track] != 0 && widerGap(m_lossGapIn[track], m_lossGapOut[track], in, out)) {
                        m_lossGapIn[track] = in;
                        m_lossGapOut[track] = out;
                    }
                    // The first rates after a delay period opens are taken as they are, since an
                    // input rate of 0 marks the pair as empty; later ones must widen the gap.
                    if (m_delayStart[track] != 0 &&
                        (m_delayGapIn[track] == 0 || widerGap(m_delayGapIn[track], m_delayGapOut[track], in, out))) {
                        m_delayGapIn[track] = in;
                        m_delayGapOut[track] = out;
                    }
                }
            }
            // Added after the window check, so the frame that closes a window counts towards the
            // next one.
            m_inputBytes[track] += static_cast<uint32_t>(size > 0 ? size : 0);
        }
        // The lag needs a frame already sent on this track as its reference. Returning here also
        // ensures that the event at the end has an observer.
        if (!m_observer || !(mask & 8u) || m_lastSentStamp[track] == 0) return true;
        // Input behind what was already sent is no lag.
        const uint32_t lag = clampU32(forwardSpan(m_lastSentStamp[track], pts));
        const uint32_t threshold = isVideoFrameType(frameType) ? m_videoDelayThreshold : m_audioDelayThreshold;
        if (lag > threshold) {
            // A lag above an unsigned threshold is at least 1, so a maximum other than 0 can serve
            // as the sign that a delay period is open.
            if (m_maxLag[track] != 0) {
                if (lag > m_maxLag[track]) m_maxLag[track] = lag;
            } else {
                localTimeText(m_delayStartText[track]);
                m_delayStart[track] = timeMs;
                m_maxLag[track] = lag;
            }
        }
        // The report depends on the time since the period opened, not on this frame's lag. With
        // threshold 500 and period 10000, lags of 700 at 20000 and 900 at 25000 are reported with
        // the first frame after 30000, with 900 as maximum unless that frame lags more.
        if (m_delayStart[track] == 0 || forwardSpan(m_delayStart[track], timeMs) <= m_delayReportPeriod) return true;
        std::memcpy(startText, m_delayStartText[track], sizeof(startText));
        startText[sizeof(startText) - 1] = '\0';
        delay.track = static_cast<uint32_t>(track);
        delay.startText = startText;
        delay.threshold = threshold;
        delay.period = m_delayReportPeriod;
        delay.maxLag = m_maxLag[track];
        delay.inputRate = m_delayGapIn[track];
        delay.outputRate = m_delayGapOut[track];
        // Closes the period, so the next lag over the threshold opens a new one with its own start
        // text.
        m_delayStartText[track][0] = '\0';
        m_delayStart[track] = 0;
        m_maxLag[track] = 0;
        m_delayGapIn[track] = 0;
        m_delayGapOut[track] = 0;
    }
    // Raised after the guard has ended; delay and the text it points to live until the observer
    // returns.
    EventParameter p(7, track, &delay, sizeof(delay));
    m_observer->onOtherEvent(22, &p);
    return true;
}

bool CFrameState::onSendProc(Quorvane::CMediaPacket* packet, int recordLength, int bytesSent) {
    sendProc(packet, recordLength, bytesSent);
    // Reports true even when sendProc ignored the packet.
    return true;
}

bool CFrameState::getOnSendProc(SendProc& proc) {
    // Binds this object by pointer, so the callback must be dropped before destroy.
    proc = SendProc(this, &CFrameState::sendProc);
    return true;
}

bool CFrameState::GetFrameInfo(CFrameInfo* info, int channel, int kind, void* frame, unsigned long long time) {
    // The kind decides which type the untyped frame pointer is cast to, so other values are
    // refused before it is used.
    if (!info || !frame || (kind != 0 && kind != 1)) {
        CV_LOG(LOG_ERR, "null point, frameinfo=%p, plvMediaFrame=%p, frametype=%d  \n", static_cast<void*>(info),
               frame, kind);
        return false;
    }
    // Odd channels carry no media track, in line with trackOf. For kind 0 they are skipped without
    // a message.
    if (channel % 2 != 0) {
        if (kind == 1) CV_LOG(LOG_ERR, "invaild channelid:%d \n", channel);
        return false;
    }
    // kind 0: the adaptation's wrapper around the frame.
    const CMediaFrame& media = kind == 0 ? static_cast<CPLVMediaFrameImpl*>(frame)->getMediaFrame()
                                         : *static_cast<const CMediaFrame*>(frame);
    // Fills the record that sendProc, FrameStat and onSendPartProc read later. A refused call
    // leaves it as it was.
    CFrameInfo::Record& r = info->record();
    r.channel = static_cast<uint32_t>(channel);
    r.sequence = media.getSequence();
    r.frameType = media.getType();
    // The caller's time stands between the frame's last stamp and the moment of sending, and
    // FrameStat uses it to split net into rtp and send.
    r.time = time;
    for (int k = 0; k < 6; ++k) r.pts[k] = media.getPts(k);
    return true;
}

bool CFrameState::setId(const char* id) {
    Ostrel::CGuard g(m_lock);
    // A null id becomes an empty text, as building a string from null is undefined.
    m_id = id ? id : "";
    return true;
}

std::string CFrameState::id() const {
    Ostrel::CGuard g(m_lock);
    // Returns a copy made under the lock, so a later setId on another thread does not affect the
    // caller.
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
    // The caller owns the new object and gives it back through destroy.
    IFrameState* create(IMediaEventObserver* observer) override { return CFrameState::create(observer); }
};

} // namespace Corvalent
} // namespace Norvi

extern "C" void initCorvalentFrameStateComponent() {
    // Logged on each call, although the factory below is registered just once.
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentFrameStateComponent \n");
    // Built on the first call; destroyed, and so unregistered, at process exit.
    static Norvi::Corvalent::CFrameStateFactory factory;
    (void)factory;
}
