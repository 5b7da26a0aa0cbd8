#include "Media/SessionTimer.h"

#include <new>

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {

struct SharedTimer {
    Ostrel::CMutex mutex;
    Quorvane::CNTimer* timer OSTREL_GUARDED_BY(mutex) = nullptr;
};
// Never destroyed: timers may still be closing at process exit.
SharedTimer& shared() {
    static SharedTimer* s = new SharedTimer;
    return *s;
}

constexpr uint64_t kTickMicros = 1000000;

} // namespace

Quorvane::CNTimer* CSessionTimer::sharedTimer() {
    SharedTimer& s = shared();
    Ostrel::CGuard g(s.mutex);
    return s.timer;
}

CSessionTimer* CSessionTimer::create() {
    SharedTimer& s = shared();
    Ostrel::CGuard g(s.mutex);
    if (!s.timer) s.timer = Quorvane::CNTimer::Create(kTickMicros);
    if (!s.timer) return nullptr;
    CSessionTimer* t = new (std::nothrow) CSessionTimer;
    if (!t) return nullptr;
    s.timer->PushTimerEvent(t);
    return t;
}

CSessionTimer::CSessionTimer() = default;

CSessionTimer::~CSessionTimer() = default;

int CSessionTimer::startTimer(unsigned int seconds, const Callback& callback) {
    Ostrel::CGuard g(m_mutex);
    m_callback = callback;
    m_seconds = seconds;
    CV_LOG(LOG_INFO, "[%p], start time, second(%d)\n", static_cast<void*>(this), static_cast<int>(seconds));
    return Start() < 0 ? -1 : 0;
}

int CSessionTimer::stopTimer() {
    Ostrel::CGuard g(m_mutex);
    CV_LOG(LOG_INFO, "[%p], stop time, second(%d)\n", static_cast<void*>(this), static_cast<int>(m_seconds));
    Stop();
    m_callback = Callback();
    return 0;
}

void CSessionTimer::destroy() {
    {
        // A tick between Close and the close notification must not reach the owner.
        Ostrel::CGuard g(m_mutex);
        Stop();
        m_callback = Callback();
    }
    if (Quorvane::CNTimer* t = sharedTimer()) t->RemoveTimerEvent(this);
    Close();
}

int CSessionTimer::handle_close() {
    delete this;
    return -1;
}

int CSessionTimer::onTimer() {
    Ostrel::CGuard g(m_mutex);
    // At or past the period, so a restart with a shorter period still fires.
    if (++m_count >= m_seconds) {
        if (!m_callback.empty()) m_callback();
        m_count = 0;
    }
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
