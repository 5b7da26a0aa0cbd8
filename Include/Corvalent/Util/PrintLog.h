#pragma once
// The process-wide logger.
#include <cstdarg>
#include <memory>

#include "Corvalent/Export.h"
#include "Ostrel/Function.h"

namespace Norvi {
namespace Corvalent {

// Level numbers.
enum LogLevel {
    LOG_CIRCUIT = 0,  // per-packet traces
    LOG_DEBUG = 2,
    LOG_NOTE = 3,
    LOG_INFO = 4,
    LOG_WARN = 5,
    LOG_ERR = 6,
};

// Trace-point filter for level-0 traces, written by the host.
struct STREAM_DBG_POINT {
    char file[64];
    char function[192];
};

class CORVALENT_API CPrintLog {
public:
    using LineProc = Ostrel::TFunction1<int, const char*>;

    static CPrintLog* instance();

    CPrintLog();
    ~CPrintLog();
    CPrintLog(const CPrintLog&) = delete;
    CPrintLog& operator=(const CPrintLog&) = delete;

    int log(const char* file, int line, const char* function, const char* module, const char* buildId, bool mark,
            int level, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 9, 10)))
#endif
        ;
    int logV(const char* file, int line, const char* function, const char* module, const char* buildId, bool mark,
             int level, const char* format, va_list args);

    int setFile(const char* pathBase, int sizeKB);
    int setLogSize(int sizeKB);
    int setConsoleLog(bool on);
    int setSyslog(bool on);
    int setLevel(int level);
    int enableOstrelPrint(bool on);
    int setModuleLevel(const char* module, int level);
    // One line callable at a time; attach replaces it. Once detachLogproc has
    // returned, the detached callable is not called again: it waits for a line being
    // handed to it on another thread. The callable may detach itself from its call.
    int attachLogproc(const LineProc& proc);
    int detachLogproc(const LineProc& proc);
    void dump_hex(const char* module, int level, const void* data, int len);

    // The name of a level ("[]" outside 0..7 too).
    static const char* levelName(int level);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// True when the call site (source path, qualified function name) may write a level-0 trace.
CORVALENT_API bool streamDebugPointMatches(const char* file, const char* function);

} // namespace Corvalent
} // namespace Norvi

extern "C" {
CORVALENT_API extern Norvi::Corvalent::STREAM_DBG_POINT gStreamDebugPoint;
CORVALENT_API int corvalent_log(const char* file, int line, const char* function, int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;
}

// Logging helpers for our own code: module and build id empty.
#define CV_LOG(level, ...) \
    ::Norvi::Corvalent::CPrintLog::instance()->log(__FILE__, __LINE__, __PRETTY_FUNCTION__, "", "", false, level, __VA_ARGS__)
// The media session's messages carry its module name and build id.
#define CV_SESSION_LOG(level, ...)                                                                                 \
    ::Norvi::Corvalent::CPrintLog::instance()->log(__FILE__, __LINE__, __PRETTY_FUNCTION__, "Corvalent", "2413007", \
                                                   false, level, __VA_ARGS__)
// Level-0 trace, gated at the call site before any argument is formatted.
#define CV_TRACE(...)                                                                              \
    do {                                                                                           \
        if ((gStreamDebugPoint.file[0] || gStreamDebugPoint.function[0]) &&                        \
            ::Norvi::Corvalent::streamDebugPointMatches(__FILE__, __PRETTY_FUNCTION__))            \
            CV_LOG(0, __VA_ARGS__);                                                                \
    } while (0)
