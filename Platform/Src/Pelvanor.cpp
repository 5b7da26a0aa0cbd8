/*
 * Queues media frames per stream and hands them out at a paced rate. Frames are pushed into a
 * policy; a started channel joins a process-wide list, and one worker thread walks that list every
 * slot and calls grant on each channel. Grant computes a byte budget by token bucket, offers the
 * front frame to the channel's callback and pops it once its last byte is taken. Locks nest in the
 * order round, channel grant, channel fields, policy queue, and callbacks run without the last
 * two. Close a channel before letting go of it, since the list holds a reference too.
 */
#include "Pelvanor/Adaptation.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "Ostrel/Time.h"

namespace Norvi {
namespace Pelvanor {

using Memory::TSharedPtr;

const PLVConfig g_configDefault = {0, 0, 64 * 1024, 0, {}};
const PLVConfig g_configFluency = {0x10, 0, 256 * 1024, 0, {}};
const PLVConfig g_configRealtime = {0x20, 0, 16 * 1024, 0, {}};
const PLVConfig g_configQuality = {0x40, 0, 1024 * 1024, 0, {}};

int IEncodeConfig::getTmpConfig(EncodeParam& out) const {
    out = m_tmp;
    return 0;
}
int IEncodeConfig::setTmpConfig(const EncodeParam& in) {
    m_tmp = in;
    return 0;
}
int IEncodeConfig::getConfig(EncodeParam& out) const {
    out = m_config;
    return 0;
}
int IEncodeConfig::getBitrateRange(int& minKbps, int& maxKbps) const {
    minKbps = m_config.bitrate;
    maxKbps = m_config.bitrate;
    return 0;
}

namespace {

constexpr size_t kQueueFrames = 4096;  // frames a policy holds before it refuses more

// Default policy: a first-in first-out queue under one mutex. A frame stays at the front while it
// is sent in pieces, its own read position recording the progress, so front() only copies the
// reference and pop() is a separate step.
class CPolicy : public IPLVPolicy {
public:
    CPolicy(const UserInfo& user, TSharedPtr<IEncodeConfig> encode) : m_user(user), m_encode(std::move(encode)) {}

    void setPushFrameProc(PushFrameProc proc) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_pushProc = proc;
    }
    int pushFrame(TSharedPtr<IMediaFrame>& frame) override {
        if (!frame || !frame->valid() || frame->length() <= 0) return -1;
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_queue.size() >= kQueueFrames) return -1;
        m_queue.push_back(frame);
        return 0;
    }
    void setBandWidthProc(BandWidthProc proc) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_bandWidthProc = proc;
    }
    int config(const PLVConfig& c) override {
        // burstBytes caps the credit of a paced channel, so 0 would stop it for good.
        if (c.burstBytes < 1) return -1;
        std::lock_guard<std::mutex> g(m_mutex);
        m_config = c;
        return 0;
    }
    void setUserData(const void* data) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_userData = data;
    }
    const void* getUserData() override {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_userData;
    }
    void selectAlgorithm(int algorithm) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_algorithm = algorithm;
    }
    void selectAlgorithm(int algorithm, int, const void*, int) override { selectAlgorithm(algorithm); }
    void setFrameShieldLevel(int level) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_shieldLevel = level;
    }
    void resetBuffer() override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_queue.clear();
    }
    int setBufferStrategy(int strategy) override {
        if (strategy < 0) return -1;
        std::lock_guard<std::mutex> g(m_mutex);
        m_bufferStrategy = strategy;
        return 0;
    }
    int frameSize(int) override {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_queue.empty()) return 0;
        IMediaFrame* f = m_queue.front().get();
        // Bytes not yet sent: seek(0) moves nothing and returns the read position. A 1000-byte
        // frame at position 400 gives 600.
        return f->length() - f->seek(0);
    }
    bool front(TSharedPtr<IMediaFrame>& frame) override {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_queue.empty()) return false;
        frame = m_queue.front();
        return true;
    }
    void pop() override {
        std::lock_guard<std::mutex> g(m_mutex);
        if (!m_queue.empty()) m_queue.pop_front();
    }
    int burstBytes() override {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_config.burstBytes;
    }

private:
    std::mutex m_mutex;
    UserInfo m_user;
    TSharedPtr<IEncodeConfig> m_encode;
    PushFrameProc m_pushProc;
    BandWidthProc m_bandWidthProc;
    PLVConfig m_config = g_configDefault;
    const void* m_userData = nullptr;
    int m_algorithm = 0;
    int m_shieldLevel = 0;
    int m_bufferStrategy = 0;
    std::deque<TSharedPtr<IMediaFrame>> m_queue;
};

std::atomic<IPLVPolicy::Factory> g_policyFactory{nullptr};

struct Assistance {
    std::mutex mutex;  // channels and settings
    std::mutex tick;   // one round at a time
    std::condition_variable wake;
    std::vector<TSharedPtr<CStreamChannel>> channels;
    int slotMs = 10;
    int maxChannels = 4096;
    bool running = false;
    bool stopping = false;
    std::thread worker;
};

Assistance& assistance() {
    static Assistance* a = new Assistance();  // outlives every channel at exit
    return *a;
}

} // namespace

// An installed factory takes over entirely, even for a null encode. The built-in path returns null
// without an encode config or when memory runs out.
TSharedPtr<IPLVPolicy> IPLVPolicy::create(const UserInfo& user, TSharedPtr<IEncodeConfig> encode) {
    if (Factory f = g_policyFactory.load()) return f(user, encode);
    if (!encode) return TSharedPtr<IPLVPolicy>();
    return TSharedPtr<IPLVPolicy>(new (std::nothrow) CPolicy(user, std::move(encode)));
}

void IPLVPolicy::setFactory(Factory factory) { g_policyFactory.store(factory); }

struct CStreamChannel::State {
    TSharedPtr<IPLVPolicy> policy;
    std::mutex grantLock;  // held for a round of this channel's grants
    std::mutex mutex;      // the fields below
    ChannelInfo info{};
    FrameCallback callback;
    HandleParam pacing{0, 0, 0, 0, 0};
    bool started = false;
    // Below 0 means no round has been timed yet, so the first paced round after a start grants
    // nothing.
    int64_t lastMicros = -1;
    int64_t credit = 0;     // bytes granted ahead
    int64_t carry = 0;      // kbit*us below one byte, kept for the next round
    int fds[16] = {};
    int fdCount = 0;
};

TSharedPtr<CStreamChannel> CStreamChannel::create(TSharedPtr<IPLVPolicy> policy) {
    if (!policy) return TSharedPtr<CStreamChannel>();
    return TSharedPtr<CStreamChannel>(new (std::nothrow) CStreamChannel(std::move(policy)));
}

CStreamChannel::CStreamChannel(TSharedPtr<IPLVPolicy> policy) : m_state(new State) { m_state->policy = std::move(policy); }

CStreamChannel::~CStreamChannel() { delete m_state; }

int CStreamChannel::config(const ChannelInfo& info, FrameCallback callback) {
    std::lock_guard<std::mutex> g(m_state->mutex);
    m_state->info = info;
    m_state->callback = callback;
    return 0;
}

int CStreamChannel::setHdlItem(const HandleParam& param) {
    if (param.bitrate < 0 || param.maxDelay < 0) return -1;
    std::lock_guard<std::mutex> g(m_state->mutex);
    m_state->pacing = param;
    return 0;
}

// self must point at this object, because the list stores that shared reference. Starting twice
// changes nothing; starting after a pause begins with no credit, so idle time earns no burst.
int CStreamChannel::start(TSharedPtr<CStreamChannel>& self) {
    if (self.get() != this) return -1;
    {
        std::lock_guard<std::mutex> g(m_state->mutex);
        if (m_state->started) return 0;
        m_state->started = true;
        m_state->lastMicros = -1;
        m_state->credit = 0;
        m_state->carry = 0;
    }
    CAssistance::join(self);
    return 0;
}

// Keeps the channel in the list; grant() returns early until start() is called again. A round
// already past that check still finishes.
int CStreamChannel::pause() {
    std::lock_guard<std::mutex> g(m_state->mutex);
    m_state->started = false;
    return 0;
}

// Must not be called from the frame callback: grant() holds grantLock around it, so the wait below
// would block on itself. The caller needs its own reference, because leave() may drop the last
// other one.
int CStreamChannel::close() {
    {
        std::lock_guard<std::mutex> g(m_state->mutex);
        m_state->started = false;
        m_state->callback = FrameCallback();
    }
    CAssistance::leave(this);
    std::lock_guard<std::mutex> wait(m_state->grantLock);  // a grant in flight ends first
    return 0;
}

int CStreamChannel::attachSock(const int* fds, int count) {
    if (!fds || count < 0 || count > 16) return -1;
    std::lock_guard<std::mutex> g(m_state->mutex);
    for (int i = 0; i < 16; ++i) m_state->fds[i] = i < count ? fds[i] : 0;
    m_state->fdCount = count;
    return 0;
}

// Runs one round for this channel. Settings are copied under the field mutex, which is then
// released so that the callback may call pause(), config() or setHdlItem(); grantLock keeps rounds
// of one channel apart.
void CStreamChannel::grant(int64_t nowMicros) {
    State& s = *m_state;
    std::lock_guard<std::mutex> round(s.grantLock);
    FrameCallback callback;
    int64_t budget = 0;
    bool paced = false;
    UserInfo user{};
    {
        std::lock_guard<std::mutex> g(s.mutex);
        if (!s.started || s.callback.empty()) return;
        callback = s.callback;
        paced = s.pacing.bitrate > 0;
        if (paced) {
            // Token bucket: bitrate kbit/s is bitrate bytes per 8000 us.
            if (s.lastMicros >= 0 && nowMicros > s.lastMicros) {
                // At 500 kbit/s over 10001 us this is 5000500 units: 625 bytes of credit and 500
                // units carried, so rounding loses no rate over many rounds.
                const int64_t units = static_cast<int64_t>(s.pacing.bitrate) * (nowMicros - s.lastMicros) + s.carry;
                s.credit += units / 8000;
                s.carry = units % 8000;
            }
            s.lastMicros = nowMicros;
            const int64_t depth = s.policy->burstBytes();
            // A channel that sat idle can send at most one burst. The carry goes too, since the
            // bucket is full.
            if (s.credit > depth) {
                s.credit = depth;
                s.carry = 0;
            }
            budget = s.credit;
        }
    }
    int64_t used = 0;
    for (;;) {
        // Unpaced channels have no budget and run until the queue is empty or the callback stops
        // taking.
        if (paced && used >= budget) break;
        TSharedPtr<IMediaFrame> frame;
        if (!s.policy->front(frame)) break;
        const int left = frame->length() - frame->seek(0);
        if (left <= 0) {
            s.policy->pop();
            continue;
        }
        int64_t want = left;
        if (paced && want > budget - used) want = budget - used;
        const int n = static_cast<int>(want);
        // The third argument is true only when the offer reaches the end of the frame. With 1500
        // bytes left and 1000 of budget, the callback gets 1000 and false.
        const int r = callback(frame, n, n == left, user);
        if (r < 0) {
            s.policy->pop();  // the channel could not write it: the frame is lost
            continue;
        }
        if (r == 0) break;  // no room now; the next round tries again
        // A callback that reports more than it was offered counts as having taken the offer, so
        // used stays within budget.
        const int took = r > n ? n : r;
        used += took;
        if (frame->seek(took) >= frame->length()) s.policy->pop();
        if (took < n) break;
    }
    if (paced) {
        // Only the bytes taken are charged; unused credit stays for the next round.
        std::lock_guard<std::mutex> g(s.mutex);
        s.credit -= used;
    }
}

int CAssistance::setSlot(int ms) {
    if (ms < 1 || ms > 1000) return -1;
    Assistance& a = assistance();
    std::lock_guard<std::mutex> g(a.mutex);
    a.slotMs = ms;
    return 0;
}

int CAssistance::setThread(int count, int) { return count >= 1 && count <= 64 ? 0 : -1; }

int CAssistance::init(int maxChannels) {
    if (maxChannels < 1 || maxChannels > 4096) return -1;
    Assistance& a = assistance();
    std::lock_guard<std::mutex> g(a.mutex);
    if (a.running) return -1;
    a.maxChannels = maxChannels;
    a.stopping = false;
    try {
        a.worker = std::thread([&a] {
            std::unique_lock<std::mutex> l(a.mutex);
            while (!a.stopping) {
                // A wake-up before the slot is over only brings the round forward. The lock is
                // released for the round, so that callbacks can reach join() and leave().
                a.wake.wait_for(l, std::chrono::milliseconds(a.slotMs));
                if (a.stopping) break;
                l.unlock();
                runOnce();
                l.lock();
            }
        });
    } catch (...) {
        return -1;
    }
    a.running = true;
    return 0;
}

// The thread object is moved out under the lock and joined outside it, since the worker needs the
// mutex to see stopping. Must not be called from a callback on the worker, which would then join
// itself.
void CAssistance::destroy() {
    Assistance& a = assistance();
    std::thread worker;
    {
        std::lock_guard<std::mutex> g(a.mutex);
        if (!a.running) return;
        a.stopping = true;
        a.running = false;
        worker = std::move(a.worker);
    }
    a.wake.notify_all();
    if (worker.joinable()) worker.join();
}

// The copied references keep each channel alive through the round even if it leaves meanwhile. One
// time stamp serves all of them, read after tick is held.
void CAssistance::runOnce() {
    Assistance& a = assistance();
    std::lock_guard<std::mutex> round(a.tick);
    std::vector<TSharedPtr<CStreamChannel>> channels;
    {
        std::lock_guard<std::mutex> g(a.mutex);
        channels = a.channels;
    }
    const int64_t now = Ostrel::CTime::steadyMicros();
    for (auto& c : channels) c->grant(now);
}

void CAssistance::join(TSharedPtr<CStreamChannel> channel) {
    Assistance& a = assistance();
    std::lock_guard<std::mutex> g(a.mutex);
    for (auto& c : a.channels) {
        if (c == channel) return;
    }
    if (static_cast<int>(a.channels.size()) < a.maxChannels) a.channels.push_back(channel);
}

void CAssistance::leave(CStreamChannel* channel) {
    Assistance& a = assistance();
    // Declared before the guard, so it is destroyed after the unlock.
    TSharedPtr<CStreamChannel> last;  // released outside the lock
    std::lock_guard<std::mutex> g(a.mutex);
    for (auto it = a.channels.begin(); it != a.channels.end(); ++it) {
        if (it->get() == channel) {
            last = *it;
            a.channels.erase(it);
            break;
        }
    }
}

int CAssistance::slotMs() {
    Assistance& a = assistance();
    std::lock_guard<std::mutex> g(a.mutex);
    return a.slotMs;
}

} // namespace Pelvanor
} // namespace Norvi
