/*
 * Fills buffers and makes integers from the system random source, logging the failed step and its
 * error code.
 */
#include "Corvalent/Util/Defs.h"
#include "Ostrel/LogFilter.h"
#include "Ostrel/SysRandom.h"

extern "C" int Calvess_Rand(void* buffer, unsigned int length) {
    Norvi::Ostrel::RandomStep step = Norvi::Ostrel::RandomStep::none;
    unsigned int err = 0;
    if (Norvi::Ostrel::systemRandom(buffer, length, &step, &err)) return 0;
    // The line tells which step failed: 19 acquiring the source, 24 generating.
    const int line = step == Norvi::Ostrel::RandomStep::acquire ? 19 : 24;
    Norvi::Ostrel::Ostrel_logFilter(2, "Calvessa", "Src/Random/Random", "Calvess_Rand", line, "2376111",
                                    "rand failed, error:%u!\n", err);
    return -1;
}

// Returns 0 when the source fails, which a caller cannot tell from a drawn 0; where that matters,
// call Calvess_Rand and check its result.
extern "C" unsigned int random_uint32() {
    unsigned int v = 0;
    if (Calvess_Rand(&v, sizeof(v)) != 0) return 0;
    return v;
}

extern "C" unsigned short random_uint16() {
    unsigned short v = 0;
    if (Calvess_Rand(&v, sizeof(v)) != 0) return 0;
    return v;
}
