/*
 * Formats log lines and hands them to stdout, stderr, a dated file and an attached callable,
 * whichever are switched on. logV is the centre: log and corvalent_log end there, and it either
 * passes the line to Ostrel's filter or checks the levels, formats once and writes to the outputs.
 * The plain switches are atomics, while the file state, the module table and the callable each
 * have their own lock, which logV takes one after another and never nested. setFile only stores
 * the path; the file is opened by the next line that gets past routing and levels.
 */
#include "Corvalent/Util/PrintLog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Ostrel/CallGate.h"
#include "Ostrel/LogFilter.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/Thread.h"
#include "Ostrel/Time.h"

// Both strings start empty, which streamDebugPointMatches takes as no filter set, so nothing
// matches until one is filled in.
Norvi::Corvalent::STREAM_DBG_POINT gStreamDebugPoint = {{0}, {0}};

namespace Norvi {
namespace Corvalent {

namespace {
// Indexed by level. Levels 1 and 7 have no name and print as [], the same text levelName gives for
// a level out of range.
const char* const kLevelNames[8] = {"CIRCUIT", "[]", "DEBUG", "NOTE", "INFO", "WARN", "ERR", "[]"};
// Longest text logV puts into its 4096-byte buffer, not counting the terminating zero.
constexpr int kLineMax = 4093;
constexpr size_t kPathBaseMax = 999;
constexpr int kModules = 64;

struct ModuleEntry {
    char name[32];
    int level;
};

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// "ret Ns::Class::method(args) const" -> "Ns::Class::method"
std::string qualifiedName(const char* pretty) {
    // The first parenthesis outside template brackets opens the argument list. In
    // "std::function<void(int)> f()" the one after void is at depth 1 and is passed over.
    if (!pretty) return std::string();
    const char* paren = nullptr;
    int depth = 0;
    for (const char* p = pretty; *p; ++p) {
        if (*p == '<') ++depth;
        else if (*p == '>') --depth;
        else if (*p == '(' && depth == 0) {
            paren = p;
            break;
        }
    }
    if (!paren) return pretty;
    // Walk back to the space, * or & that ends the return type, again outside template brackets.
    // "std::map<int, int> A::f(int)" gives "A::f": the space after the comma is never reached,
    // because the one after the closing bracket stops the walk.
    const char* start = pretty;
    depth = 0;
    for (const char* p = paren; p > pretty; --p) {
        char c = p[-1];
        if (c == '>') ++depth;
        else if (c == '<') --depth;
        else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
            start = p;
            break;
        }
    }
    return std::string(start, paren);
}

// Creates each directory above the last separator; the rest is the start of the file name.
// "/a/b/app" makes "/a" and "/a/b". Starting at index 1 keeps a leading slash from giving an empty
// prefix.
bool makeLogDirectories(const char* pathBase) {
    std::string path(pathBase);
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/' && path[i] != '\\') continue;
        std::string prefix = path.substr(0, i);
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) continue;
        // Another process may create the directory between stat and mkdir, so EEXIST counts as
        // success.
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::string dayName(const char* base, int y, int m, int d, bool bak) {
    char tail[32];
    std::snprintf(tail, sizeof(tail), "-%04d-%02d-%02d%s.log", y, m, d, bak ? "_bak" : "");
    return std::string(base) + tail;
}
} // namespace

struct CPrintLog::Impl {
    std::atomic<bool> console{true};
    std::atomic<bool> debugger{false};
    // In bytes: 512000 is 500 KB. With 0 there is no rotation by size, and logV changes files when
    // the date changes instead.
    std::atomic<int> sizeLimit{512000};
    Ostrel::CMutex fileMutex;
    // Date in the name of the file last opened. closeFile leaves it alone, because rotate closes
    // first and then builds the old name from it.
    int year OSTREL_GUARDED_BY(fileMutex) = 0;
    int month OSTREL_GUARDED_BY(fileMutex) = 0;
    int day OSTREL_GUARDED_BY(fileMutex) = 0;
    char pathBase[kPathBaseMax + 1] OSTREL_GUARDED_BY(fileMutex) = {0};
    int fd OSTREL_GUARDED_BY(fileMutex) = -1;
    long long fileSize OSTREL_GUARDED_BY(fileMutex) = 0;
    std::atomic<int> globalLevel{4};
    mutable Ostrel::CMutex moduleMutex;
    ModuleEntry modules[kModules] OSTREL_GUARDED_BY(moduleMutex) = {};
    std::atomic<bool> callbackOn{false};
    // A call of the callable runs through the gate, so detach can wait for it.
    Ostrel::TCallGate<LineProc> callbackGate;
    LineProc callback OSTREL_GUARDED_BY(callbackGate.lock());
    std::atomic<bool> routing{true};

    // A module's own entry decides alone, whether it is stricter or looser than the global level.
    // Without an entry, level 0 always passes and others need at least globalLevel. The scan may
    // stop at the first empty name because setModuleLevel keeps the used entries packed at the
    // front.
    bool levelPasses(const char* module, int level) const {
        {
            Ostrel::CGuard g(moduleMutex);
            for (int i = 0; i < kModules && modules[i].name[0]; ++i) {
                if (std::strcmp(modules[i].name, module) == 0) return level >= modules[i].level;
            }
        }
        return level == 0 || level >= globalLevel.load();
    }

    void closeFile() OSTREL_REQUIRES(fileMutex) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        fileSize = 0;
    }

    // Does nothing when the file for that date is already open. If the open fails, the old file is
    // closed all the same and fd stays -1, so the next line tries again.
    void openForDate(int y, int m, int d) OSTREL_REQUIRES(fileMutex) {
        if (fd >= 0 && y == year && m == month && d == day) return;
        std::string name = dayName(pathBase, y, m, d, false);
        int nfd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        closeFile();
        if (nfd < 0) return;
        fd = nfd;
        struct stat st {};
        // Appending to an existing file must count what is already in it, or the size limit would
        // be applied late.
        fileSize = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
        year = y, month = m, day = d;
    }

    // Moves the current log to a backup name; the caller then opens a fresh file. On the same day
    // it becomes that day's _bak file. A log opened on day 4 and rotated on day 5 becomes the _bak
    // file of day 5, and the _bak file of day 4 is deleted, so backups do not pile up.
    void rotate(int y, int m, int d) OSTREL_REQUIRES(fileMutex) {
        if (fd < 0 && year == 0 && month == 0 && day == 0) return;
        closeFile();
        std::string current = dayName(pathBase, year, month, day, false);
        const bool sameDay = (y == year && m == month && d == day);
        if (!sameDay) ::unlink(dayName(pathBase, year, month, day, true).c_str());
        // rename replaces the old backup in one step; when it fails the log stays where it is.
        std::string bak = sameDay ? dayName(pathBase, year, month, day, true) : dayName(pathBase, y, m, d, true);
        (void)::rename(current.c_str(), bak.c_str());
    }

    // Needs an open fd. A write may take only part of the data, so the loop goes on with the rest,
    // and fileSize grows by what was really written.
    void writeAll(const char* data, size_t len) OSTREL_REQUIRES(fileMutex) {
        while (len > 0) {
            ssize_t n = ::write(fd, data, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // write errors are ignored
            }
            data += n, len -= static_cast<size_t>(n), fileSize += n;
        }
    }
};

CPrintLog* CPrintLog::instance() {
    // Never destroyed: static objects of the library log while the process exits.
    static CPrintLog* log = new CPrintLog;
    return log;
}

CPrintLog::CPrintLog() : m_impl(std::make_unique<Impl>()) {}

CPrintLog::~CPrintLog() {
    Ostrel::CGuard g(m_impl->fileMutex);
    m_impl->closeFile();
}

const char* CPrintLog::levelName(int level) { return (level >= 0 && level < 8) ? kLevelNames[level] : "[]"; }

int CPrintLog::log(const char* file, int line, const char* function, const char* module, const char* buildId,
                   bool mark, int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    logV(file, line, function, module, buildId, mark, level, format, ap);
    va_end(ap);
    return 0;
}

// Returns 0 also when the line is dropped. args is consumed at most once, either by logFilterEx or
// by the vsnprintf below; a second use would need va_copy.
int CPrintLog::logV(const char* file, int line, const char* function, const char* module, const char* buildId,
                    bool mark, int level, const char* format, va_list args) {
    Impl& d = *m_impl;
    if (!module) module = "";
    if (!buildId) buildId = "";
    if (!file) file = "";
    if (!format) format = "";

    if (d.routing.load() && level != 0) {
        // The two scales run in opposite directions: INFO 4 stays 4, WARN 5 becomes 3, ERR 6
        // becomes 2, and the rest become 6. Routed lines skip the levels and outputs of this
        // class; level 0 is never routed.
        int mapped = level == 4 ? 4 : level == 5 ? 3 : level == 6 ? 2 : 6;
        Ostrel::logFilterEx(mapped, module, file, function, line, buildId, format, args);
        return 0;
    }
    if (!d.levelPasses(module, level)) return 0;

    Ostrel::CTime now = Ostrel::CTime::getCurrentTime();
    bool fileOpen;
    {
        Ostrel::CGuard g(d.fileMutex);
        if (d.pathBase[0]) {
            // With a size limit set, a new day alone does not change the file: it keeps its old
            // date until rotation.
            const bool dateChanged =
                now.getYear() != d.year || now.getMonth() != d.month || now.getDay() != d.day;
            if (d.fd < 0 || (d.sizeLimit.load() == 0 && dateChanged))
                d.openForDate(now.getYear(), now.getMonth(), now.getDay());
        }
        fileOpen = d.fd >= 0;
    }
    // Without an output to write to, the cost of formatting is saved.
    if (!d.console.load() && !d.debugger.load() && !fileOpen && !d.callbackOn.load()) return 0;

    char buf[4096];
    // Gives for example "|09:05:07|[net#b1][a.cpp:42]|INFO ", with @ in place of # for a marked
    // line.
    int n = std::snprintf(buf, sizeof(buf), "|%02d:%02d:%02d|[%s%s%s][%s:%d]|%s ", now.getHour(), now.getMinute(),
                          now.getSecond(), module, mark ? "@" : "#", buildId, baseName(file), line,
                          levelName(level));
    if (n < 0) n = 0;
    // snprintf returns the length the full text would have had, so n is cut back to what the
    // buffer holds. The later pieces do the same: at n = 4000 they may add at most 93 characters.
    if (n > kLineMax) n = kLineMax;
    int tid = Ostrel::CThread::getCurrentThreadID();
    if (tid > 0 && n < kLineMax) {
        int m = std::snprintf(buf + n, static_cast<size_t>(kLineMax - n) + 1, "tid:%d, ", tid);
        if (m > 0) n += m > kLineMax - n ? kLineMax - n : m;
    }
    if (n < kLineMax) {
        int m = std::vsnprintf(buf + n, static_cast<size_t>(kLineMax - n) + 1, format, args);
        if (m > 0) n += m > kLineMax - n ? kLineMax - n : m;
    }
    buf[n] = 0;

    if (d.console.load()) {
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
        std::fflush(stdout);
    }
    if (d.debugger.load()) std::fwrite(buf, 1, static_cast<size_t>(n), stderr);

    bool wrote = false;
    {
        // The lock was released while formatting, so setFile may have closed the file since; fd is
        // checked again.
        Ostrel::CGuard g(d.fileMutex);
        if (d.fd >= 0) {
            int limit = d.sizeLimit.load();
            // The size is checked before the write, so a file can pass the limit by the line that
            // crosses it.
            if (limit != 0 && d.fileSize > limit) {
                d.rotate(now.getYear(), now.getMonth(), now.getDay());
                d.openForDate(now.getYear(), now.getMonth(), now.getDay());
            }
            if (d.fd >= 0) {
                d.writeAll(buf, static_cast<size_t>(n));
                wrote = true;
            }
        }
    }
    (void)wrote;
    // The first check avoids the lock when nothing is attached; the second, under the lock,
    // catches a detach in between. The call uses a local copy, so clearing d.callback does not
    // touch the callable in use.
    if (d.callbackOn.load()) {
        Ostrel::CGuard g(d.callbackGate.lock());
        const LineProc proc = d.callback;
        if (d.callbackOn.load() && !proc.empty()) d.callbackGate.callUnlocked(proc, [&] { proc(buf); });
    }
    return 0;
}

// A null or empty base turns file logging off. The old path is dropped before the new one is
// checked, so after -1 there is no log file either. A negative sizeKB keeps the present limit.
int CPrintLog::setFile(const char* pathBase, int sizeKB) {
    Impl& d = *m_impl;
    Ostrel::CGuard g(d.fileMutex);
    d.closeFile();
    d.pathBase[0] = 0;
    if (!pathBase || !*pathBase) return 0;
    // A base that does not fit is refused rather than opened at a cut-down path.
    if (std::strlen(pathBase) > kPathBaseMax) return -1;
    if (!makeLogDirectories(pathBase)) return -1;
    std::memcpy(d.pathBase, pathBase, std::strlen(pathBase) + 1);
    // 0x1FFFFF KB is 2147482624 bytes, the largest whole number of KB an int holds; one more would
    // overflow, so larger values get that limit.
    if (sizeKB >= 0) d.sizeLimit.store(sizeKB > 0x1FFFFF ? 0x7FFFFC00 : sizeKB * 1024);
    return 0;
}

int CPrintLog::setLogSize(int sizeKB) {
    if (sizeKB < 0) return -1;
    m_impl->sizeLimit.store(sizeKB > 0x1FFFFF ? 0x7FFFFC00 : sizeKB * 1024);
    return 0;
}

int CPrintLog::setConsoleLog(bool on) {
    m_impl->console.store(on);
    return 0;
}
// Switches the copy of each line that logV writes to stderr.
int CPrintLog::setSyslog(bool on) {
    m_impl->debugger.store(on);
    return 0;
}
int CPrintLog::setLevel(int level) {
    m_impl->globalLevel.store(level);
    return 0;
}
int CPrintLog::enableOstrelPrint(bool on) {
    m_impl->routing.store(on);
    return 0;
}

// A null module clears the table and an empty name is ignored. A negative level removes the entry,
// after which the module follows the global level again.
int CPrintLog::setModuleLevel(const char* module, int level) {
    Impl& d = *m_impl;
    Ostrel::CGuard g(d.moduleMutex);
    if (!module) {
        std::memset(d.modules, 0, sizeof(d.modules));
        return 0;
    }
    if (!*module) return 0;
    int used = 0;
    while (used < kModules && d.modules[used].name[0]) ++used;
    for (int i = 0; i < used; ++i) {
        if (std::strncmp(d.modules[i].name, module, sizeof(d.modules[i].name)) != 0 ||
            std::strlen(module) >= sizeof(d.modules[i].name))
            continue;
        if (level < 0) {
            // Keep used entries packed at the front.
            if (used - 1 > i) d.modules[i] = d.modules[used - 1];
            std::memset(&d.modules[used - 1], 0, sizeof(ModuleEntry));
        } else {
            d.modules[i].level = level;
        }
        return 0;
    }
    // A new name is added only while one of the 64 entries is free; the return value is 0 either
    // way.
    if (level >= 0 && used < kModules) {
        std::strncpy(d.modules[used].name, module, sizeof(d.modules[used].name) - 1);
        d.modules[used].name[sizeof(d.modules[used].name) - 1] = 0;
        d.modules[used].level = level;
    }
    return 0;
}

int CPrintLog::attachLogproc(const LineProc& proc) {
    Impl& d = *m_impl;
    Ostrel::CGuard g(d.callbackGate.lock());
    d.callback = proc;
    d.callbackOn.store(true);
    return 0;
}

// Delivery stops whichever callable is passed, but the stored one is cleared only if it equals
// proc.
int CPrintLog::detachLogproc(const LineProc& proc) {
    Impl& d = *m_impl;
    Ostrel::CGuard g(d.callbackGate.lock());
    d.callbackOn.store(false);
    if (proc == d.callback) d.callback.clear();
    // A line being handed to the callable on another thread finishes first.
    if (!proc.empty()) d.callbackGate.waitIdle(proc);
    return 0;
}

// Writes straight to stdout, whatever the console switch or routing says; only the level check
// applies. Lengths outside 1 to 1024 print nothing.
void CPrintLog::dump_hex(const char* module, int level, const void* data, int len) {
    if (len < 1 || len > 1024 || !data) return;
    if (!m_impl->levelPasses(module ? module : "", level)) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string out;
    char cell[32];
    for (int row = 0; row < len; row += 16) {
        std::snprintf(cell, sizeof(cell), "%p | ", static_cast<const void*>(p + row));
        out += cell;
        for (int c = 0; c < 16; ++c) {
            if (row + c < len) {
                std::snprintf(cell, sizeof(cell), "%02x ", p[row + c]);
                out += cell;
            } else {
                // Blank cells keep the text column aligned: 20 bytes give a second row with 4
                // values and 12 blanks.
                out += "   ";
            }
            if (c == 15) out += "|";
        }
        out += " ";
        for (int c = 0; c < 16 && row + c < len; ++c) {
            if (c) out += ' ';
            unsigned char ch = p[row + c];
            out += (ch >= 0x20 && ch <= 0x7E) ? static_cast<char>(ch) : '.';
        }
        out += "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// The file filter matches as a substring, the function filter only as the whole qualified name.
// When both are set, both must match.
bool streamDebugPointMatches(const char* file, const char* function) {
    const STREAM_DBG_POINT& pt = gStreamDebugPoint;
    char fileFilter[sizeof(pt.file)];
    char funcFilter[sizeof(pt.function)];
    std::memcpy(fileFilter, pt.file, sizeof(fileFilter));
    std::memcpy(funcFilter, pt.function, sizeof(funcFilter));
    // The filters may fill their arrays to the last byte, so the copies are terminated before use
    // as strings.
    fileFilter[sizeof(fileFilter) - 1] = 0;
    funcFilter[sizeof(funcFilter) - 1] = 0;
    if (!fileFilter[0] && !funcFilter[0]) return false;
    const char* path = file ? file : "";
    // An empty file filter is found in any path, which leaves the decision to the function filter.
    const bool fileOk = std::strstr(path, fileFilter) != nullptr;
    if (!funcFilter[0]) return fileOk;
    return fileOk && qualifiedName(function) == funcFilter;
}

} // namespace Corvalent
} // namespace Norvi

// Entry point for C callers: module and build id are empty, so the prefix shows [#].
extern "C" int corvalent_log(const char* file, int line, const char* function, int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Norvi::Corvalent::CPrintLog::instance()->logV(file, line, function, "", "", false, level, format, ap);
    va_end(ap);
    return 0;
}
