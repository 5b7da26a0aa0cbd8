#pragma once
// A session's periodic callback every N seconds, without a thread of its own:
// every session timer of the process hangs on one shared one-second network
// timer, whose timer thread delivers the ticks.
//
// Thread contract: create, startTimer, stopTimer and destroy run on a control
// thread; ticks (and so the callback) run on the network timer thread with
// the timer's mutex held. Once stopTimer or destroy has returned no callback
// is running and none will run, so the callback's owner may go away. The
// callback must not call startTimer, stopTimer or destroy of its own timer.
#include <cstdint>

#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"
#include "Quorvane/NTimer.h"

namespace Norvi {
namespace Corvalent {

class CSessionTimer : public Quorvane::CNTimerEvent {
public:
    using Callback = Ostrel::TFunction0<void>;

    // Null when allocation fails. The shared network timer is made by the first call.
    static CSessionTimer* create();

    // Calls callback every `seconds` ticks (0 counts as 1). The tick count is
    // not reset: a restart goes on counting from where the timer stood.
    int startTimer(unsigned int seconds, const Callback& callback);
    // Forgets the callback; ticks still count. 0.
    int stopTimer();
    // Stops and closes the timer; the close notification deletes it.
    void destroy();

    int handle_close() override;
    int onTimer() override;

    // The shared network timer (null before the first create); for tests.
    static Quorvane::CNTimer* sharedTimer();

private:
    CSessionTimer();
    ~CSessionTimer() override;

    Ostrel::CMutex m_mutex;
    uint32_t m_count OSTREL_GUARDED_BY(m_mutex) = 0;    // ticks since the last callback
    uint32_t m_seconds OSTREL_GUARDED_BY(m_mutex) = 1;  // the period in ticks
    Callback m_callback OSTREL_GUARDED_BY(m_mutex);
};

} // namespace Corvalent
} // namespace Norvi
