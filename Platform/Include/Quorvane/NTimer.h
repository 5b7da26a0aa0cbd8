#pragma once
// The network timer: one ticking thread per CNTimer that calls the tick handler
// of every started event pushed to it.
//
// Thread contract: an event's ticks and its close notification are serialised
// as every handler's callbacks are (NetHandler.h): Close() leads to exactly one
// handle_close after a tick in flight. Start and Stop may be called from any
// thread, the tick handler included.
#include <cstdint>
#include <memory>

#include "NetHandler.h"

namespace Norvi {
namespace Quorvane {

class CNTimerEvent : public CNetHandler {
public:
    int Start();
    int Stop();
    bool isStarted() const;
    virtual int onTimer();

};

class CNTimer {
public:
    // A timer ticking every periodMicros (at least 1000). Never destroyed by the library.
    static CNTimer* Create(uint64_t periodMicros);
    ~CNTimer();
    int PushTimerEvent(CNTimerEvent* event);
    int RemoveTimerEvent(CNTimerEvent* event);
    uint64_t periodMicros() const;

    // Test hooks. While manual mode is on, Create starts no ticking thread;
    // tickForTest runs one tick of every timer on the caller's thread and
    // returns how many tick handlers it called.
    static void setManualForTest(bool manual);
    static int tickForTest();

    struct Impl;

private:
    CNTimer() = default;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Quorvane
} // namespace Norvi
