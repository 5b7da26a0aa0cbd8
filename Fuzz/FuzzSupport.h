#pragma once
// What the fuzz targets share: a property check that stops the run as a
// finding, and a logger kept silent so output does not slow the search.
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/LogFilter.h"

namespace corvalent_fuzz {

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

inline bool quiet() {
    Norvi::Corvalent::CPrintLog::instance()->setConsoleLog(false);
    Norvi::Corvalent::CPrintLog::instance()->setLevel(7);
    Norvi::Ostrel::setLogFilterLevel(-1);
    return true;
}

} // namespace corvalent_fuzz
