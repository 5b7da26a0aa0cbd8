#pragma once
// The last-error slot of the base library (one per thread).

namespace Norvi {
namespace Ostrel {

void setLastError(int code);
int getLastError();
// A short text for a code; unknown codes give "unknown error".
const char* getErrMsg(int code);

} // namespace Ostrel
} // namespace Norvi
