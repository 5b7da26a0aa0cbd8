/*
 * Delivers socket events, time-outs, stream pulls and close notifications to handlers from two
 * threads that share one epoll instance. A handler's registrations live in its core; each
 * descriptor is armed for one event, whose key carries descriptor and generation and leads back to
 * the core. The core's busy flag lets one callback run at a time, and descriptors that fire
 * meanwhile are armed again when it ends. The first thread also scans for time-outs and pulls.
 * Close() unregisters at once, but handle_close comes from a posted task or the end of the
 * callback in flight. A core's mutex is taken before the reactor's, not after.
 */
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "NetHandlerCore.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Quorvane {

namespace {

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process-wide reactor; never destroyed, its threads run until exit.
class Reactor {
public:
    static constexpr int kThreads = 2;
    static constexpr int kScanMs = 2;

    static Reactor& instance() {
        static Reactor* r = new Reactor;
        return *r;
    }

    int epollFd() const { return m_epoll; }

    // Enters fd under a fresh generation, replacing an older entry for the same number. An event
    // queued for the earlier one then fails the comparison in find() instead of reaching the new
    // owner.
    uint32_t watch(int fd, const std::shared_ptr<NetHandlerCore>& core) {
        std::lock_guard<std::mutex> g(m_mutex);
        const uint32_t gen = ++m_generation;
        m_byFd[fd] = {gen, core};
        return gen;
    }
    void unwatch(int fd, uint32_t gen) {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_byFd.find(fd);
        // The number may already belong to a newer registration, which must stay.
        if (it != m_byFd.end() && it->second.generation == gen) m_byFd.erase(it);
    }
    void addCore(const std::shared_ptr<NetHandlerCore>& core) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_cores[core.get()] = core;
    }
    void removeCore(NetHandlerCore* core) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_cores.erase(core);
    }
    // The task is queued before the wake-up is written, so a thread that wakes for it finds it.
    void post(void (*fn)(void*), void* arg) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_tasks.emplace_back(fn, arg);
        }
        const uint64_t one = 1;
        ssize_t w = ::write(m_wake, &one, sizeof(one));
        (void)w;
    }

private:
    struct Watch {
        uint32_t generation;
        std::weak_ptr<NetHandlerCore> core;
    };

    Reactor() {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;  // level-triggered: every thread sees a pending task until it is taken
        ev.data.u64 = kWakeKey;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
        for (int i = 0; i < kThreads; ++i) std::thread(&Reactor::run, this, i).detach();
    }

    static constexpr uint64_t kWakeKey = ~0ull;

    void run(int index) {
        epoll_event events[32];
        for (;;) {
            // The short wait drives scan(); the second thread has no periodic work. On failure n
            // is -1 and the loop below is skipped.
            const int n = epoll_wait(m_epoll, events, 32, index == 0 ? kScanMs : 50);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kWakeKey) {
                    runTasks();
                    continue;
                }
                dispatch(static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu),
                         static_cast<uint32_t>(events[i].data.u64 >> 32), events[i].events);
            }
            if (index == 0) scan();
        }
    }

    void runTasks() {
        for (;;) {
            std::pair<void (*)(void*), void*> task;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_tasks.empty()) {
                    // The counter is cleared only under the lock with the queue empty. A task
                    // added later is followed by its own write, so no wake-up is lost.
                    uint64_t v;
                    ssize_t r = ::read(m_wake, &v, sizeof(v));
                    (void)r;
                    return;
                }
                task = m_tasks.front();
                m_tasks.pop_front();
            }
            task.first(task.second);
        }
    }

    std::shared_ptr<NetHandlerCore> find(int fd, uint32_t gen) {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_byFd.find(fd);
        if (it == m_byFd.end() || it->second.generation != gen) return nullptr;
        return it->second.core.lock();
    }

    // Does the work of begin() itself, because the registration check, the busy flag and the rearm
    // entry must go under one lock.
    void dispatch(int fd, uint32_t gen, uint32_t events) {
        std::shared_ptr<NetHandlerCore> core = find(fd, gen);
        if (!core) return;
        CNetHandler* h = nullptr;
        {
            std::lock_guard<std::mutex> g(core->mutex);
            auto it = core->regs.find(fd);
            if (it == core->regs.end() || it->second.generation != gen) return;
            if (!core->handler || core->closing) return;
            // One-shot arming has already silenced fd, so the event is not repeated until it is
            // armed again; epoll then reports it anew if it is still ready.
            if (core->busy) {
                core->addRearmLocked(fd);  // armed again when the callback in flight returns
                return;
            }
            core->busy = true;
            core->busyThread = std::this_thread::get_id();
            core->addRearmLocked(fd);
            // The injectable clock is read only for registrations that time out.
            if (it->second.timeoutMicros > 0) it->second.lastInputMicros = Ostrel::CTime::steadyMicros();
            h = core->handler;
        }
        // With input and output both ready, only input runs now; the rearm in end() brings the
        // output event back. Events with neither, such as a bare error, go to handle_exception.
        if (events & EPOLLIN) {
            h->handle_input(fd);
        } else if (events & EPOLLOUT) {
            h->handle_output(fd);
        } else {
            h->handle_exception(fd);
        }
        // Through core, not h: the callback may have deleted the handler.
        core->end();
    }

    // Input time-outs and stream pulls, on the first reactor thread.
    void scan() {
        const int64_t now = steadyNanos();
        if (now - m_lastScan < kScanMs * 1000000LL) return;
        m_lastScan = now;
        // Reused from scan to scan (only the first reactor thread scans).
        std::vector<std::shared_ptr<NetHandlerCore>>& cores = m_scanCores;
        cores.clear();
        {
            std::lock_guard<std::mutex> g(m_mutex);
            cores.reserve(m_cores.size());
            for (auto& c : m_cores) {
                if (auto p = c.second.lock()) cores.push_back(std::move(p));
            }
        }
        int64_t nowMicros = -1;  // read once, and only when a registration times out
        std::vector<int>& timedOut = m_scanTimedOut;
        for (auto& core : cores) {
            timedOut.clear();
            bool pull = false;
            {
                std::lock_guard<std::mutex> g(core->mutex);
                if (!core->handler || core->closing) continue;
                for (auto& r : core->regs) {
                    NetRegistration& reg = r.second;
                    if (reg.timeoutMicros == 0) continue;
                    if (nowMicros < 0) nowMicros = Ostrel::CTime::steadyMicros();
                    if (nowMicros < reg.lastInputMicros) reg.lastInputMicros = nowMicros;  // the clock was replaced
                    // The cast is why a clock that went back had to be corrected above: a negative
                    // difference would turn into a huge one and fire at once.
                    if (static_cast<uint64_t>(nowMicros - reg.lastInputMicros) >= reg.timeoutMicros) {
                        reg.lastInputMicros = nowMicros;
                        timedOut.push_back(r.first);
                    }
                }
                if (core->pulling && now >= core->nextPullNanos) {
                    // Counted from now, not from the due time, so late pulls are not made up: with
                    // a 40 ms period, a pull due at 100 ms and seen at 101 comes next at 141.
                    core->nextPullNanos = now + core->pullPeriodNanos;
                    pull = true;
                }
            }
            for (int fd : timedOut) {
                // The callbacks run without the core's lock. A handler busy on the other thread is
                // skipped, and since the time was reset above, its next time-out is a full period
                // away.
                CNetHandler* h = core->begin();
                if (!h) continue;
                h->handle_input_timeout(fd);
                core->end();
            }
            if (pull) {
                if (CNetHandler* h = core->begin()) {
                    // The cast holds because only StartReceive sets pulling.
                    static_cast<CMediaStreamReceiver*>(h)->handle_stream_input();
                    core->end();
                }
            }
        }
        cores.clear();  // holds no handler beyond the scan
    }

    std::vector<std::shared_ptr<NetHandlerCore>> m_scanCores;
    std::vector<int> m_scanTimedOut;
    int m_epoll = -1;
    int m_wake = -1;
    std::mutex m_mutex;
    uint32_t m_generation = 0;
    std::unordered_map<int, Watch> m_byFd;
    std::unordered_map<NetHandlerCore*, std::weak_ptr<NetHandlerCore>> m_cores;
    std::deque<std::pair<void (*)(void*), void*>> m_tasks;
    int64_t m_lastScan = 0;
};

// Takes over the heap-allocated reference and frees the holder first, so the early return does not
// leak it. Clearing handler before the call makes this the last callback.
void deliverClose(void* arg) {
    auto* holder = static_cast<std::shared_ptr<NetHandlerCore>*>(arg);
    std::shared_ptr<NetHandlerCore> core = std::move(*holder);
    delete holder;
    CNetHandler* h = nullptr;
    {
        std::lock_guard<std::mutex> g(core->mutex);
        if (core->closeDone || core->busy || !core->handler) return;
        core->closeDone = true;
        h = core->handler;
        core->handler = nullptr;
    }
    h->handle_close();
}

} // namespace

void postToReactor(void (*fn)(void*), void* arg) { Reactor::instance().post(fn, arg); }

// ---------------------------------------------------------------- core

CNetHandler* NetHandlerCore::begin() {
    std::lock_guard<std::mutex> g(mutex);
    // A non-null result marks the core busy and obliges the caller to call end().
    if (!handler || closing || busy) return nullptr;
    busy = true;
    busyThread = std::this_thread::get_id();
    return handler;
}

void NetHandlerCore::end() {
    CNetHandler* closeNow = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex);
        busy = false;
        busyThread = std::thread::id();
        if (closing) {
            rearm.clear();
            if (handler && !closeDone) {
                closeDone = true;
                closeNow = handler;
                handler = nullptr;
            }
        } else {
            for (int fd : rearm) {
                auto it = regs.find(fd);
                if (it != regs.end()) armLocked(fd, it->second, true);
            }
            rearm.clear();
        }
    }
    idle.notify_all();
    // Runs after the unlock, since it may delete the handler, whose destructor locks this mutex.
    // The core outlives that through the caller's shared reference.
    if (closeNow) closeNow->handle_close();
}

void NetHandlerCore::armLocked(int fd, NetRegistration& reg, bool armed) {
    epoll_event ev{};
    // One-shot: after one event epoll keeps the descriptor quiet until the next arming, so the two
    // threads do not both get it. With armed false it is known to epoll but asks for neither
    // reading nor writing; errors and hang-ups are still reported.
    ev.events = EPOLLONESHOT;
    if (armed && (reg.mask & CNetHandler::kReadMask)) ev.events |= EPOLLIN;
    if (armed && (reg.mask & CNetHandler::kWriteMask)) ev.events |= EPOLLOUT;
    // Generation 3 and descriptor 7 give 0x300000007, which run() splits again.
    ev.data.u64 = (static_cast<uint64_t>(reg.generation) << 32) | static_cast<uint32_t>(fd);
    const int ep = Reactor::instance().epollFd();
    if (reg.inEpoll) {
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    } else if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) {
        reg.inEpoll = true;
    }
}

// The registration is erased last because it may hold the last reference to the socket: epoll must
// drop the descriptor while it is still open.
void NetHandlerCore::removeLocked(int fd) {
    auto it = regs.find(fd);
    if (it == regs.end()) return;
    if (it->second.inEpoll) epoll_ctl(Reactor::instance().epollFd(), EPOLL_CTL_DEL, fd, nullptr);
    Reactor::instance().unwatch(fd, it->second.generation);
    rearm.erase(std::remove(rearm.begin(), rearm.end(), fd), rearm.end());
    regs.erase(it);
}

void NetHandlerCore::addRearmLocked(int fd) {
    if (std::find(rearm.begin(), rearm.end(), fd) == rearm.end()) rearm.push_back(fd);
}

// ---------------------------------------------------------------- handler

CNetHandler::CNetHandler() : m_core(std::make_shared<NetHandlerCore>()) {
    m_core->handler = this;
    Reactor::instance().addCore(m_core);
}

CNetHandler::~CNetHandler() {
    {
        std::unique_lock<std::mutex> g(m_core->mutex);
        m_core->handler = nullptr;
        m_core->closing = true;
        m_core->pulling = false;
        m_core->timerStarted = false;
        while (!m_core->regs.empty()) m_core->removeLocked(m_core->regs.begin()->first);
        const std::thread::id self = std::this_thread::get_id();
        // A callback on another thread must finish first; one on this thread is the caller itself,
        // deleting the handler, and waiting for it would never end.
        m_core->idle.wait(g, [&] { return !m_core->busy || m_core->busyThread == self; });
    }
    Reactor::instance().removeCore(m_core.get());
}

int CNetHandler::handle_input(int) { return 0; }
int CNetHandler::handle_output(int) { return 0; }
int CNetHandler::handle_exception(int) { return 0; }
int CNetHandler::handle_input_timeout(int) { return 0; }
int CNetHandler::handle_output_timeout(int) { return 0; }
int CNetHandler::handle_exception_timeout(int) { return 0; }
int CNetHandler::handle_timeout(unsigned long) { return 0; }
int CNetHandler::handle_close() { return 0; }
int CNetHandler::handle_message(int, void*) { return 0; }

// Repeated calls do nothing. Setting closing under the lock keeps new callbacks from starting, and
// handle_close is not called from within Close() itself.
int CNetHandler::Close() {
    std::lock_guard<std::mutex> g(m_core->mutex);
    if (m_core->closing) return 0;
    m_core->closing = true;
    m_core->pulling = false;
    m_core->timerStarted = false;
    while (!m_core->regs.empty()) m_core->removeLocked(m_core->regs.begin()->first);
    // With a callback in flight, its end delivers the notification.
    if (!m_core->busy && m_core->handler) {
        postToReactor(&deliverClose, new std::shared_ptr<NetHandlerCore>(m_core));
    }
    return 0;
}

// Registering a watched descriptor again keeps its generation and replaces mask and time-out,
// which starts afresh; a time-out of 0 means none.
int CNetHandler::RegisterSock(const Memory::TSharedPtr<CSock>& sock, int mask, uint64_t timeoutMicros) {
    if (!sock || sock->GetHandle() < 0) return -1;
    const int fd = sock->GetHandle();
    std::lock_guard<std::mutex> g(m_core->mutex);
    if (m_core->closing || !m_core->handler) return -1;
    auto it = m_core->regs.find(fd);
    if (it == m_core->regs.end()) {
        NetRegistration reg;
        reg.generation = Reactor::instance().watch(fd, m_core);
        it = m_core->regs.emplace(fd, reg).first;
    }
    NetRegistration& reg = it->second;
    reg.sock = sock;
    reg.mask = mask;
    reg.timeoutMicros = timeoutMicros;
    reg.lastInputMicros = timeoutMicros > 0 ? Ostrel::CTime::steadyMicros() : 0;
    if (m_core->busy) {
        m_core->armLocked(fd, reg, false);  // known to epoll now, armed when the callback returns
        m_core->addRearmLocked(fd);
    } else {
        m_core->armLocked(fd, reg, true);
    }
    return reg.inEpoll ? 0 : -1;
}

int CNetHandler::RemoveSock(const Memory::TSharedPtr<CSock>& sock) {
    if (!sock) return -1;
    std::lock_guard<std::mutex> g(m_core->mutex);
    // Looked up by the current handle, so remove a socket before its handle changes.
    auto it = m_core->regs.find(sock->GetHandle());
    if (it == m_core->regs.end()) return -1;
    m_core->removeLocked(it->first);
    return 0;
}

int CNetHandler::reactorThreads() { return Reactor::kThreads; }

// ---------------------------------------------------------------- writable notifier

namespace {

// A socket object over a duplicate descriptor, only for watching.
class WatchSock : public CSock {
public:
    int GetType() const override { return TypeUnknown; }
};

} // namespace

CWritableNotifier::~CWritableNotifier() { disarm(); }

// Watches a duplicate because epoll accepts a descriptor number once, and the original may be
// registered already. The duplicate is kept, so arming again for the same fd only registers it
// anew.
int CWritableNotifier::arm(int fd) {
    if (fd < 0) return -1;
    if (!m_dup || m_dupOf != fd) {
        if (m_dup) RemoveSock(m_dup);
        const int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (d < 0) return -1;
        Memory::TSharedPtr<CSock> s(new WatchSock);
        if (s->Attach(d) != 0) {
            ::close(d);
            return -1;
        }
        m_dup = s;
        m_dupOf = fd;
    }
    return RegisterSock(m_dup, kWriteMask, 0);
}

void CWritableNotifier::disarm() {
    if (m_dup) RemoveSock(m_dup);
}

int CWritableNotifier::handle_output(int) {
    // Done before m_proc, which may call arm() again; removing afterwards would undo that.
    RemoveSock(m_dup);  // once per arm
    m_proc();
    return 0;
}

int CWritableNotifier::handle_exception(int) {
    RemoveSock(m_dup);
    m_proc();  // the owner's next write sees the failure
    return 0;
}

// ---------------------------------------------------------------- stream receiver

int CMediaStreamReceiver::SetReceiveMode(int mode) {
    m_mode = mode < 0 ? 0 : mode;
    return 0;
}

int CMediaStreamReceiver::StartReceive(unsigned int delayMs, double rate) {
    // Written this way so that NaN also becomes 1.0.
    if (!(rate > 0.0)) rate = 1.0;
    const double periodMs = (m_mode > 0 ? m_mode : static_cast<int>(kDefaultPullMs)) / rate;
    std::lock_guard<std::mutex> g(m_core->mutex);
    if (m_core->closing || !m_core->handler) return -1;
    // A mode of 40 at rate 2.0 gives 20 ms, or 20000000 ns. The floor is 1 ms, though pulls come
    // no faster than the 2 ms scan.
    m_core->pullPeriodNanos = std::max<int64_t>(1000000, static_cast<int64_t>(periodMs * 1e6));
    m_core->nextPullNanos = steadyNanos() + static_cast<int64_t>(delayMs) * 1000000;
    m_core->pulling = true;
    return 0;
}

// Does not wait: a pull already begun still finishes.
int CMediaStreamReceiver::StopReceive() {
    std::lock_guard<std::mutex> g(m_core->mutex);
    m_core->pulling = false;
    return 0;
}

int CMediaStreamReceiver::handle_stream_input() { return 0; }
int CMediaStreamReceiver::handle_passive_input() { return 0; }
int CMediaStreamReceiver::handle_stream_write() { return 0; }

} // namespace Quorvane
} // namespace Norvi
