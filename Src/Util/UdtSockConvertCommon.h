#pragma once
// Pieces both socket converters share: the socket class check and the buffer
// size calls with their failure messages.
#include "Corvalent/Util/PrintLog.h"
#include "Quorvane/Sock.h"

namespace Norvi {
namespace Corvalent {
namespace sockconvert {

// The socket as class T, or null after logging it as invalid.
template <class T>
T* as(const void* self, Quorvane::CSock* sock) {
    T* s = dynamic_cast<T*>(sock);
    if (!s) CV_LOG(LOG_ERR, "[%p], sock invalid\n", self);
    return s;
}

// Setter result: 0, or -1 after logging failMsg when the socket's setter failed.
inline int setResult(const void* self, int r, const char* failMsg) {
    if (r < 0) {
        CV_LOG(LOG_ERR, failMsg, self);
        return -1;
    }
    return 0;
}

// Getter result: the size, or -1 after logging failMsg when it is negative.
inline int getResult(const void* self, int r, const char* failMsg) {
    if (r < 0) {
        CV_LOG(LOG_ERR, failMsg, self);
        return -1;
    }
    return r;
}

} // namespace sockconvert
} // namespace Corvalent
} // namespace Norvi
