/*
 * Sizes a socket's receive buffer from how video frames arrive, and reports when reception should
 * move from timer to epoll. CalcData adds up received bytes, and DoPolicy, called per frame after
 * its bytes are counted, turns them into a decision. A round first measures the stream between key
 * frames, then watches how key frames arrive and enlarges in steps of 32768, and ends finished or
 * in epoll mode; startUpdateBuf begins a new round. The largest size the system grants is probed
 * on demand and shared by all instances through s_bufferMax, while the rest of the state belongs
 * to one object and has no lock.
 */
#include "Transport/RecvPolicy.h"

#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Error.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

namespace {
constexpr int kNotSupported = 0x10030010;
// Gives the interface defaults one way to fail: the code goes into the last error and the caller
// gets -1.
int notSupported() {
    Ostrel::setLastError(kNotSupported);
    return -1;
}
} // namespace

// ---------------------------------------------------------------- interface defaults

const char* IRecvPolicy::interfaceName() { return "IRecvPolicy"; }
IRecvPolicy::IRecvPolicy() = default;
IRecvPolicy::IRecvPolicy(const IRecvPolicy& other) : Component::IUnknown(other) {}
IRecvPolicy& IRecvPolicy::operator=(const IRecvPolicy& other) {
    Component::IUnknown::operator=(other);
    return *this;
}
IRecvPolicy::~IRecvPolicy() = default;
int IRecvPolicy::startUpdateBuf(int) { return notSupported(); }
int IRecvPolicy::CalcData(unsigned int) { return notSupported(); }
int IRecvPolicy::DoPolicy(int, unsigned long long, int, unsigned int, Memory::TSharedPtr<Quorvane::CSock>&) {
    return notSupported();
}
int IRecvPolicy::GetRecvStatus(bool&, bool&) { return notSupported(); }

// ---------------------------------------------------------------- policy

std::atomic<int> CRecvPolicy::s_bufferMax{0};

// The interval is a multiple of the frame interval, not a time: 2.5 with 40 ms frames grants a key
// frame 100 ms to arrive.
CRecvPolicy::CRecvPolicy(float keyTransInterval) : m_keyTransInterval(keyTransInterval) {
    CV_LOG(LOG_DEBUG, "[%p], create CRecvPolicy, keytransinterval:%f \n", static_cast<void*>(this),
           static_cast<double>(keyTransInterval));
}

CRecvPolicy::~CRecvPolicy() { CV_LOG(LOG_INFO, "[%p], destroy CRecvPolicy \n", static_cast<void*>(this)); }

Ostrel::CVersion CRecvPolicy::getVersion() { return Ostrel::CVersion("CRecvPolicy", 1, 0, 0, "$Rev: 0 $", __DATE__); }

// Milliseconds, so that differences compare directly with m_waitTimeout and m_frameInterval.
uint64_t CRecvPolicy::nowMs() { return static_cast<uint64_t>(Ostrel::CTime::steadyMicros() / 1000); }

// Puts the policy back to measuring, also from the two end states that DoPolicy does not leave by
// itself. The wait for a first key frame, m_largestKey and m_bufUntouched are not reset and carry
// over into the new round.
int CRecvPolicy::startUpdateBuf(int sysbuf) {
    CV_LOG(LOG_INFO, "[%p], startUpdateBuf, sysbuf:%d \n", static_cast<void*>(this), sysbuf);
    m_windowBytes = 0;
    m_windowStart = 0;
    m_prevFrameTime = 0;
    m_frameInterval = 0;
    m_frameBytes = 0;
    m_windowFrames = 0;
    m_lastLongTransfer = 0;
    m_lastSeq = 0;
    m_keyRun = 0;
    m_firstSeq = true;
    // This becomes the baseline that CheckSysModerateBuf compares with the socket's real size; a
    // negative value counts as 0.
    m_sysBuffer = sysbuf < 0 ? 0 : sysbuf;
    m_policyStatus = kMeasuring;
    return 0;
}

// Feeds two sums with different lifetimes: m_windowBytes runs over a whole measuring window,
// m_frameBytes until the next DoPolicy call.
int CRecvPolicy::CalcData(unsigned int length) {
    m_windowBytes += length;
    m_frameBytes += length;
    return 0;
}

// Epoll mode also counts as finished, so a caller that sees finished must still look at epollRecv
// to choose how to receive.
int CRecvPolicy::GetRecvStatus(bool& epollRecv, bool& finished) {
    epollRecv = m_policyStatus == kRealTime;
    finished = m_policyStatus == kFinished || m_policyStatus == kRealTime;
    return 0;
}

// Returns 0 for a decision made or still pending, and -1 for a null socket or when the system has
// resized the buffer by itself. Once the status is kFinished or kRealTime, calls change nothing
// but the byte sum and m_largestKey.
int CRecvPolicy::DoPolicy(int frameType, unsigned long long pts, int seq, unsigned int frameSize,
                          Memory::TSharedPtr<Quorvane::CSock>& sock) {
    // Leaving before m_frameBytes is cleared means the bytes of this frame are added to the next
    // one.
    if (!sock) {
        CV_LOG(LOG_ERR, "[%p], sock invalid \n", static_cast<void*>(this));
        return -1;
    }
    int frameInterval = 0;
    float bitRate = 0.0f;
    int keyLen = 0;
    int dataResult = 0;
    int buffer = 0;
    // Kept in every status, because the lost-frame check compares the largest key frame with the
    // buffer.
    if (isKeyFrame(frameType) && frameSize > m_largestKey) m_largestKey = frameSize;
    keyLen = static_cast<int>(m_frameBytes);
    // Cleared before the switch, whose early returns would otherwise let bytes of several frames
    // run together.
    m_frameBytes = 0;
    switch (m_policyStatus) {
        case kMeasuring:
            dataResult = CheckDataInfo(frameType, pts, frameInterval, bitRate, keyLen);
            // Result 2, the time-out, goes on as well: a stream without a full measurement still
            // gets a larger buffer.
            if (dataResult != 0 && dataResult != 2) return 0;
            break;
        case kCheckingKeyFrames: {
            const int r = CheckKeyFrameTransfer(frameType, seq, frameSize);
            if (r == 0) {
                m_policyStatus = kFinished;
                return 0;
            }
            if (r == 1) return 0;
            break;
        }
        default:
            return 0;
    }
    int sysbuffer = 0;
    // A system that tunes the size itself gets its way for this call: the new size is adopted, and
    // the status stays as it is for a later frame.
    if (CheckSysModerateBuf(sock, sysbuffer)) return -1;
    if (m_policyStatus == kMeasuring && ((keyLen > 0 && frameInterval > 0) || bitRate > 0.0f))
        buffer = CalcBuffer(keyLen, frameInterval, bitRate);
    if (buffer <= 0) {
        // Reached without a calculated size. While checking, the buffer grows by one step if the
        // maximum is known and leaves room: 65536 becomes 98304. Otherwise it equals sysbuffer and
        // the next test treats it as no growth.
        const int max = s_bufferMax.load();
        if (m_policyStatus == kCheckingKeyFrames) {
            buffer = (max != 0 && sysbuffer + 32768 < max) ? sysbuffer + 32768 : sysbuffer;
        } else if (m_policyStatus == kMeasuring && dataResult == 2) {
            buffer = sysbuffer + 65536;
        }
    }
    // The buffer is not shrunk here: a wanted size at or below the present one leaves the socket
    // alone.
    if (buffer <= sysbuffer || buffer <= 0) {
        CV_LOG(LOG_INFO,
               "[%p], remain timer recv, calc_buffer:%d, sysbuffer:%d, bitrate:%f, frameinterval:%d, keyfamelen:%d, "
               "policystatus:%d, checkdataret:%d \n",
               static_cast<void*>(this), buffer, sysbuffer, static_cast<double>(bitRate) / 1024, frameInterval, keyLen,
               m_policyStatus, dataResult);
        // A completed measurement moves on to checking even without growth, but a time-out stays
        // in measuring so that a real measurement can follow.
        if (m_policyStatus == kMeasuring && dataResult == 0) {
            m_policyStatus = kCheckingKeyFrames;
            m_lastLongTransfer = 0;
        }
        return 0;
    }
    // Failure, such as a size above the maximum, means the buffer alone cannot absorb the stream.
    // The socket is then set to the maximum and the policy switches to epoll. s_bufferMax is read
    // after the first call because that call may be the one that probes it.
    if (ExternRecvBuf(buffer, sock) != 0) {
        ExternRecvBuf(s_bufferMax.load(), sock);
        m_policyStatus = kRealTime;
        CV_LOG(LOG_WARN,
               "[%p], change to epoll recv, recvbuf:%d, current recvsysbuf:%d, bitrate:%f, frameinterval:%d, "
               "keyfamelen:%d \n",
               static_cast<void*>(this), s_bufferMax.load(), m_sysBuffer, static_cast<double>(bitRate) / 1024,
               frameInterval, keyLen);
        return 0;
    }
    // Clearing m_lastLongTransfer lets the first slow key frame of the checking phase ask for
    // growth.
    if (m_policyStatus == kMeasuring && dataResult == 0) {
        m_policyStatus = kCheckingKeyFrames;
        m_lastLongTransfer = 0;
    }
    CV_LOG(LOG_WARN,
           "[%p], extern recvbuf:%d, recvsysbuf:%d, lastsysbuffer:%d, bitrate:%f, frameinterval:%d, keyfamelen:%d, "
           "policy:%d \n",
           static_cast<void*>(this), buffer, m_sysBuffer, sysbuffer, static_cast<double>(bitRate) / 1024, frameInterval,
           keyLen, m_policyStatus);
    return 0;
}

// Measures from one key frame to a later one. On entry keyLen holds the bytes of this frame; it is
// returned as 0 unless there is a measurement or a time-out to report.
int CRecvPolicy::CheckDataInfo(int frameType, unsigned long long pts, int& frameInterval, float& bitRate,
                               int& keyLen) {
    const int saved = keyLen;
    keyLen = 0;
    const uint64_t now = nowMs();
    // A zero m_windowStart means no window is open. The first key frame opens one and is itself
    // left out of the sums, so that bytes and frames cover the same span: everything after it up
    // to and including the closing key frame.
    if (m_windowStart == 0) {
        if (m_firstKeyWaiting && m_waitStart == 0) m_waitStart = now;
        if (isKeyFrame(frameType)) {
            m_waitStart = now;
            m_firstKeyLen = static_cast<uint32_t>(saved);
            m_windowFrames = 0;
            m_frameInterval = 0;
            m_windowBytes = 0;
            m_windowStart = pts;
            return 1;
        }
    }
    if (isVideoFrame(frameType)) ++m_windowFrames;
    // Frames of type 2 lengthen the wait from 3000 to 20000 ms, and it stays so for this object.
    if (frameType == 2 && m_waitTimeout != 20000) m_waitTimeout = 20000;
    if (!isKeyFrame(frameType)) {
        // Only frames that are not key frames can time out. The result then assumes 40 ms per
        // frame and uses the first key frame's length. With no such length the wait restarts, so
        // DoPolicy adds 65536 again after each further time-out.
        if (m_firstKeyWaiting && now > m_waitStart + m_waitTimeout) {
            frameInterval = 40;
            keyLen = static_cast<int>(m_firstKeyLen);
            bitRate = 0.0f;
            m_waitStart = now;
            if (m_firstKeyLen > 0) m_firstKeyWaiting = false;
            CV_LOG(LOG_WARN, "[%p], CheckDataInfo timeout, firstkeylen:%u \n", static_cast<void*>(this), m_firstKeyLen);
            return 2;
        }
        return 1;
    }
    // A second key frame ends the wait even if the window is too short. With key frames 1000 ms
    // apart, the one at 1000 returns 1 and keeps the window open, and the one at 2000 measures
    // over the whole 2000.
    m_firstKeyWaiting = false;
    // A pts behind the window start is no measurement (unsigned wrap would make it huge).
    if (pts < m_windowStart || pts - m_windowStart < 1500 || m_windowFrames == 0) return 1;
    // Example: 50 frames and 500000 bytes in 2000 ms give an interval of 40 ms and 2000000 bits
    // per second.
    const uint32_t d = static_cast<uint32_t>(pts - m_windowStart);
    frameInterval = static_cast<int>(d / m_windowFrames);
    bitRate = static_cast<float>(m_windowBytes) * 8.0f * 1000.0f / static_cast<float>(d);
    // Kept because CheckKeyFrameTransfer derives its limits from it.
    m_frameInterval = static_cast<uint32_t>(frameInterval);
    keyLen = saved;
    // The closing key frame opens the next window, so windows join without a gap.
    m_windowStart = pts;
    m_windowBytes = 0;
    m_windowFrames = 0;
    return 0;
}

// Returns the bytes expected in 20 ms at the faster of two rates, plus half as reserve, or 0 for
// arguments that give no rate.
int CRecvPolicy::CalcBuffer(int keyLen, int frameInterval, float bitRate) {
    if (keyLen < 0 || frameInterval <= 0 || !(m_keyTransInterval > 0.0f)) {
        CV_LOG(LOG_ERR, "[%p], args invalid, keylen:%d, frameinterval:%d, transkeyframe_interval:%f \n",
               static_cast<void*>(this), keyLen, frameInterval, static_cast<double>(m_keyTransInterval));
        return 0;
    }
    // The key frame's rate: 200000 bytes at 40 ms and 2.5 arrive within 100 ms, which makes 40000
    // bytes in 20 ms.
    const float fa = static_cast<float>(keyLen) * 20.0f / (static_cast<float>(frameInterval) * m_keyTransInterval);
    // The range is tested before the conversion, since converting a float too large for the
    // integer type is undefined.
    const double a = fa < 2147483647.0f ? static_cast<double>(static_cast<int64_t>(fa)) : 2147483647.0;
    double b = 0.0;
    if (bitRate > 0.0f) {
        // The average rate: 2000000 bits per second make 5000 bytes in 20 ms. The 40000 above
        // wins, and the result is 60000.
        const float fb = bitRate * 20.0f / 8000.0f;
        b = fb < 2147483647.0f ? static_cast<double>(static_cast<int64_t>(fb)) : 2147483647.0;
    }
    const double r = (a > b ? a : b) * 1.5;
    return r >= 2147483647.0 ? 2147483647 : static_cast<int>(r);
}

// Judges a key frame by the time since the previous frame's call. Success needs 30 key frames
// since the last sequence gap, so one good arrival does not end the check.
int CRecvPolicy::CheckKeyFrameTransfer(int frameType, int seq, unsigned int) {
    if (!(m_keyTransInterval > 0.0f)) {
        CV_LOG(LOG_ERR, "[%p], transkeyframecfg:%f invalid \n", static_cast<void*>(this),
               static_cast<double>(m_keyTransInterval));
        return 2;
    }
    const uint64_t now = nowMs();
    const uint64_t prev = m_prevFrameTime;
    m_prevFrameTime = now;
    bool gap = false;
    if (m_firstSeq) {
        m_lastSeq = seq;
        m_firstSeq = false;
        m_keyRun = 0;
    } else {
        // Adding in unsigned makes the number after the largest int wrap instead of overflowing.
        if (seq != static_cast<int>(static_cast<unsigned>(m_lastSeq) + 1u)) {
            gap = true;
            m_keyRun = 0;
        } else if (isKeyFrame(frameType)) {
            ++m_keyRun;
        }
        m_lastSeq = seq;
    }
    const int max = s_bufferMax.load();
    // A gap asks for growth only if the largest key frame plus a fifth exceeds the buffer: 100000
    // counts as 120000, more than a buffer of 65536. A step must also fit below the maximum, which
    // is 0 before the probe.
    if (gap && static_cast<double>(m_largestKey) * 1.2 > m_sysBuffer && m_sysBuffer + 32768 < max) {
        CV_LOG(LOG_WARN, "[%p], extern buf for check lost frame, sysbuffer:%d, framesize:%u, bufmax:%d \n",
               static_cast<void*>(this), m_sysBuffer, m_largestKey, max);
        m_lastLongTransfer = 0;
        return 2;
    }
    // Without an earlier frame in this round there is no time to judge.
    if (!isKeyFrame(frameType) || prev == 0) return 1;
    const uint32_t t = static_cast<uint32_t>(now - prev);
    const uint32_t half = m_frameInterval / 2;
    // The sum is cut to a whole number: 2.5 gives 3, so at 40 ms per frame the accepted range is
    // 20 to 120 ms.
    const uint32_t limit = m_frameInterval * static_cast<uint32_t>(m_keyTransInterval + 1.0f);
    const int cfg = static_cast<int>(m_keyTransInterval);
    if (t >= half && t <= limit) {
        if (m_keyRun >= 30) {
            CV_LOG(LOG_INFO,
                   "[%p], check extern buf success, interval:%u, frameinterval:%u, transkeyframecfg:%d, sysbuf:%d \n",
                   static_cast<void*>(this), t, m_frameInterval, cfg, m_sysBuffer);
            return 0;
        }
        return 1;
    }
    // Frames arriving in a burst say nothing about the key frame's transfer time.
    if (t < half) return 1;
    // Growth goes on while it helps: after 200 ms a key frame at 150 enlarges again, but one at
    // 160 does not, since it is no better than the 150 recorded.
    if (m_lastLongTransfer == 0 || t < m_lastLongTransfer) {
        CV_LOG(LOG_WARN,
               "[%p], extern buf for check trans keyframe, interval:%u, last interval:%u, frameinterval:%u, "
               "transkeyframecfg:%d,  \n",
               static_cast<void*>(this), t, m_lastLongTransfer, m_frameInterval, cfg);
        m_lastLongTransfer = t;
        return 2;
    }
    // Still slow, but more buffer brought no gain, so the check ends after a run of 30 key frames.
    if (m_keyRun >= 30) {
        CV_LOG(LOG_INFO,
               "[%p], check trans keyframe extern buf end, interval:%u, last interval:%u, frameinterval:%u, "
               "transkeyframecfg:%d, sysbuf:%d \n",
               static_cast<void*>(this), t, m_lastLongTransfer, m_frameInterval, cfg, m_sysBuffer);
        return 0;
    }
    return 1;
}

// Reads the present size into sysbuffer and returns true if it changed although this policy has
// not set it yet. An unusable socket gives false and 0, so the caller carries on and ExternRecvBuf
// does the refusing.
bool CRecvPolicy::CheckSysModerateBuf(Memory::TSharedPtr<Quorvane::CSock>& sock, int& sysbuffer) {
    if (!sock) {
        CV_LOG(LOG_ERR, "[%p], sock invalid \n", static_cast<void*>(this));
        sysbuffer = 0;
        return false;
    }
    if (!kindKnown(sock->GetType())) {
        CV_LOG(LOG_ERR, "[%p], sock type:%d invalid \n", static_cast<void*>(this), sock->GetType());
        sysbuffer = 0;
        return false;
    }
    sysbuffer = sock->GetSockRecvBuf();
    if (m_bufUntouched && sysbuffer != m_sysBuffer) {
        CV_LOG(LOG_INFO, "[%p], sysmoderatebuf buf %d increase to %d \n", static_cast<void*>(this), m_sysBuffer,
               sysbuffer);
        m_sysBuffer = sysbuffer;
        return true;
    }
    m_sysBuffer = sysbuffer;
    return false;
}

// Sets the size and records what the socket then reports, which may differ from the request. A
// length above the maximum is refused, not clipped; DoPolicy relies on this to switch to epoll.
int CRecvPolicy::ExternRecvBuf(int length, Memory::TSharedPtr<Quorvane::CSock>& sock) {
    if (length < 1 || !sock) {
        CV_LOG(LOG_ERR, "[%p], args invalid, externlen:%d, sock:%p \n", static_cast<void*>(this), length,
               static_cast<void*>(sock.get()));
        return -1;
    }
    // The probe leaves the socket at its last tried size; the set call further down replaces that
    // with the wanted length.
    if (s_bufferMax.load() == 0) initBufferMax(sock);
    if (length > s_bufferMax.load()) {
        CV_LOG(LOG_WARN, "[%p], extern recvbuf:%d overflow bufmax:%d \n", static_cast<void*>(this), length,
               s_bufferMax.load());
        return -1;
    }
    if (!kindKnown(sock->GetType())) {
        CV_LOG(LOG_ERR, "[%p], socktype invalid \n", static_cast<void*>(this));
        return -1;
    }
    sock->SetSockRecvBuf(static_cast<unsigned int>(length));
    m_bufUntouched = false;
    m_sysBuffer = sock->GetSockRecvBuf();
    return 0;
}

void CRecvPolicy::initBufferMax(Memory::TSharedPtr<Quorvane::CSock>& sock) {
    if (!sock) {
        CV_LOG(LOG_ERR, "[%p], sock invalid \n", static_cast<void*>(this));
        return;
    }
    if (!kindKnown(sock->GetType())) {
        CV_LOG(LOG_ERR, "[%p], socktype invalid \n", static_cast<void*>(this));
        return;
    }
    // Each step asks for more; the largest size really obtained is the maximum.
    // A size that no longer grows (the system cap) or the step bound ends it.
    int cur = sock->GetSockRecvBuf();
    m_sysBuffer = cur;
    int best = cur;
    // 64 bits keep the sum from overflowing when the reported size is near the int limit.
    int64_t want = static_cast<int64_t>(cur > 0 ? cur : 0) + kProbeStep;
    for (int step = 0; step < kProbeMaxSteps; ++step) {
        sock->SetSockRecvBuf(static_cast<unsigned int>(want));
        const int got = sock->GetSockRecvBuf();
        // From here on size changes are the policy's own, so CheckSysModerateBuf must not take
        // them for the system's.
        m_bufUntouched = false;
        m_sysBuffer = got;
        // On the first step, less than before means that setting a size lowers it, and the smaller
        // value is the reachable one. On later steps the best earlier size stands.
        if (got < cur) {
            if (step == 0) {
                best = got;
                CV_LOG(LOG_WARN, "[%p], cursysbuf:%d less than oldsysbuf:%d\n", static_cast<void*>(this), got, cur);
            }
            break;
        }
        if (got == cur) break;
        cur = got;
        best = got;
        // Less than asked is the system's limit: from 65536 the first request is 327680, and an
        // answer of 212992 becomes the maximum.
        if (got < want || best > kBufferCap) break;
        want += kProbeStep;
    }
    if (best <= 0) {
        CV_LOG(LOG_ERR, "[%p], bufmax invalid \n", static_cast<void*>(this));
        best = 131072;
    }
    const int max = best < kBufferCap ? best : kBufferCap;
    int expected = 0;
    // If another instance has stored a maximum meanwhile, that one stays and this result is
    // dropped.
    s_bufferMax.compare_exchange_strong(expected, max);
    CV_LOG(LOG_INFO, "[%p], bufmax:%d \n", static_cast<void*>(this), s_bufferMax.load());
}

// ---------------------------------------------------------------- component

namespace {

// Registered for exactly the lifetime of the object, which is why copying is disabled: a copy's
// destructor would unregister the name as well.
class CRecvPoliccyFactory final : public IRecvPolicy::IFactory {
public:
    CRecvPoliccyFactory() { registerFactory(IRecvPolicy::interfaceName()); }
    ~CRecvPoliccyFactory() override { unregisterFactory(IRecvPolicy::interfaceName()); }
    CRecvPoliccyFactory(const CRecvPoliccyFactory&) = delete;
    CRecvPoliccyFactory& operator=(const CRecvPoliccyFactory&) = delete;

    const char* serverKind() override { return "Local"; }
    // Gives null when memory runs out instead of throwing.
    IRecvPolicy* create(float keyTransInterval) override { return new (std::nothrow) CRecvPolicy(keyTransInterval); }
};

} // namespace

} // namespace Corvalent
} // namespace Norvi

extern "C" void initCorvalentRecvPolicyComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentRecvPolicyComponent \n");
    // A function-local static, so repeated calls register one factory, and it lives until the
    // program ends.
    static Norvi::Corvalent::CRecvPoliccyFactory factory;
    (void)factory;
}
