#pragma once
// Per-handler state the reactor keeps apart from the handler, so that a
// handler may delete itself in handle_close while the reactor still holds it.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Quorvane/NetHandler.h"

namespace Norvi {
namespace Quorvane {

struct NetRegistration {
    Memory::TSharedPtr<CSock> sock;  // kept open while watched
    int mask = 0;
    uint64_t timeoutMicros = 0;
    int64_t lastInputMicros = 0;
    uint32_t generation = 0;
    bool inEpoll = false;
};

struct NetHandlerCore {
    std::mutex mutex;
    std::condition_variable idle;
    CNetHandler* handler = nullptr;  // null once the close notification went out or the handler died
    bool busy = false;               // a callback is in flight
    std::thread::id busyThread;
    bool closing = false;
    bool closeDone = false;
    std::map<int, NetRegistration> regs;
    // Watched descriptors to arm when the callback in flight returns; a vector
    // (a handful at most) so that a dispatch allocates nothing once it has grown.
    std::vector<int> rearm;
    // Stream pulls (CMediaStreamReceiver).
    bool pulling = false;
    int64_t nextPullNanos = 0;
    int64_t pullPeriodNanos = 0;
    // Network timer ticks (CNTimerEvent).
    bool timerStarted = false;

    // Starts a callback: the handler to call, null when closing, closed or busy.
    CNetHandler* begin();
    // Ends it: arms what waits and delivers a close asked for meanwhile.
    void end();
    void armLocked(int fd, NetRegistration& reg, bool armed);
    void removeLocked(int fd);
    void addRearmLocked(int fd);
};

// Runs fn on a reactor thread.
void postToReactor(void (*fn)(void*), void* arg);

} // namespace Quorvane
} // namespace Norvi
