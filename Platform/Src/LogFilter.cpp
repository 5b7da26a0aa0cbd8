/*
 * Formats log messages and gives them to an installed sink or, without one, prints those within
 * the threshold to stderr. Ostrel_logFilter wraps its arguments in a va_list for logFilterEx,
 * which does the work. The sink and its context change together under a mutex, while the threshold
 * is a separate atomic.
 */
#include "Ostrel/LogFilter.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace Norvi {
namespace Ostrel {

namespace {
// Larger numbers are less urgent: at 3, WARN (3) is printed and INFO (4) is dropped. An installed
// sink receives every level.
std::atomic<int> g_threshold{3};
std::mutex& sinkMutex() {
    static std::mutex* m = new std::mutex;  // outlives every static that logs at exit
    return *m;
}
LogFilterSink g_sink = nullptr;
void* g_sinkCtx = nullptr;
} // namespace

void setLogFilterLevel(int threshold) { g_threshold.store(threshold); }
int getLogFilterLevel() { return g_threshold.load(); }

void setLogFilterSink(LogFilterSink sink, void* ctx) {
    std::lock_guard<std::mutex> g(sinkMutex());
    g_sink = sink;
    g_sinkCtx = ctx;
}

void logFilterEx(int level, const char* module, const char* file, const char* function, int line,
                 const char* buildId, const char* format, va_list args) {
    bool sink;
    {
        std::lock_guard<std::mutex> g(sinkMutex());
        sink = g_sink != nullptr;
    }
    // The level decides first: a dropped message is never formatted.
    if (!sink && level > g_threshold.load()) return;
    char text[4096];
    text[0] = 0;
    if (format) std::vsnprintf(text, sizeof(text), format, args);
    if (sink) {
        std::lock_guard<std::mutex> g(sinkMutex());
        // Checked again because the lock was free during formatting. The sink runs under this
        // non-recursive mutex, so it must not log or change the sink itself.
        if (g_sink) {
            LogFilterRecord r{level, module ? module : "", file ? file : "", function ? function : "", line,
                              buildId ? buildId : "", text};
            g_sink(g_sinkCtx, r);
            return;
        }
        if (level > g_threshold.load()) return;  // the sink went away meanwhile
    }
    const char* base = file ? file : "";
    // Moves past each separator, so "src/net/a.cpp" is printed as "a.cpp".
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    static const char* names[] = {"", "", "ERR", "WARN", "INFO", "", "DEBUG"};
    const char* name = (level >= 0 && level <= 6) ? names[level] : "";
    std::fprintf(stderr, "[%s][%s:%d] %s", name, base, line, text);
}

void Ostrel_logFilter(int level, const char* module, const char* file, const char* function, int line,
                      const char* buildId, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    logFilterEx(level, module, file, function, line, buildId, format, ap);
    va_end(ap);
}

} // namespace Ostrel
} // namespace Norvi
