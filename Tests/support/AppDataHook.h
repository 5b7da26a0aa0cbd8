#pragma once
// The host's data callback installed straight on a session's inner state:
// counts its calls, may move the frame to another index, and answers result
// (0 drops the frame, -1 refuses it, others let it through).
#include "Corvalent/Util/MediaFrame.h"
#include "Media/MediaSessionImpl.h"
#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"

namespace corvalent_test {

struct AppDataHook {
    int result = 1;
    int redirect = -1;  // >= 0: the index the frame moves to
    int calls = 0;

    int onData(int& index, const Norvi::Corvalent::CMediaFrame&) {
        ++calls;
        if (redirect >= 0) index = redirect;
        return result;
    }
    void install(Norvi::Corvalent::CMediaSessionImpl& s) {
        Norvi::Ostrel::CGuard g(s.m_recvMutex);
        s.m_appDataProc =
            Norvi::Ostrel::TFunction2<int, int&, const Norvi::Corvalent::CMediaFrame&>(this, &AppDataHook::onData);
    }
};

} // namespace corvalent_test
