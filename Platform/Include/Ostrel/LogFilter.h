#pragma once
// Log filter of the base library: where the library's messages go by default.
//
// Levels (after the logger's mapping): 2 error, 3 warning, 4 info, 6 debug.
// Lines at or below the threshold (default 3: errors and warnings) go to stderr.
// Tests may install a sink that receives every message instead.
#include <cstdarg>

namespace Norvi {
namespace Ostrel {

struct LogFilterRecord {
    int level;
    const char* module;
    const char* file;
    const char* function;
    int line;
    const char* buildId;
    const char* text;  // the formatted message
};

using LogFilterSink = void (*)(void* ctx, const LogFilterRecord& record);

void logFilterEx(int level, const char* module, const char* file, const char* function, int line,
                 const char* buildId, const char* format, va_list args);
void Ostrel_logFilter(int level, const char* module, const char* file, const char* function, int line,
                      const char* buildId, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 7, 8)))
#endif
    ;

void setLogFilterLevel(int threshold);
int getLogFilterLevel();
// Test hook: every message goes to the sink (and not to stderr) while one is set.
void setLogFilterSink(LogFilterSink sink, void* ctx);

} // namespace Ostrel
} // namespace Norvi
