/*
 * Maps command names to handlers and routes their printed output. R3Execute splits a line into
 * words and calls the handler named by the first, while R3Printf writes to stdout or, when one is
 * set, to a capture string. The table and the capture pointer share one mutex, which is released
 * before a handler runs, so handlers may print, register or execute commands themselves.
 */
#include "Quorvane/Console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace Norvi {
namespace Quorvane {

namespace {
struct Command {
    R3Handler handler;
    std::string help;
};
struct Console {
    std::mutex mutex;
    std::map<std::string, Command> commands;
    std::string* capture = nullptr;
};
// Never destroyed: commands are registered by static objects of the library.
Console& console() {
    static Console* c = new Console;
    return *c;
}
} // namespace

int R3Register(R3Handler handler, const char* name, const char* help) {
    if (!handler || !name || !*name) return -1;
    Console& c = console();
    std::lock_guard<std::mutex> g(c.mutex);
    // A name registered before gets the new handler and help text.
    c.commands[name] = Command{handler, help ? help : ""};
    return 0;
}

bool R3IsRegistered(const char* name) {
    Console& c = console();
    std::lock_guard<std::mutex> g(c.mutex);
    return name && c.commands.count(name) != 0;
}

int R3Printf(const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    // vsnprintf returns the length of the uncut text: 5000 characters are stored, and reported, as
    // 4095.
    if (n >= static_cast<int>(sizeof(buf))) n = static_cast<int>(sizeof(buf)) - 1;
    Console& c = console();
    {
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.capture) {
            // Appending under the lock means the old string is no longer touched once R3SetCapture
            // has returned.
            c.capture->append(buf);
            return n;
        }
    }
    std::fputs(buf, stdout);
    return n;
}

void R3SetCapture(std::string* capture) {
    Console& c = console();
    std::lock_guard<std::mutex> g(c.mutex);
    c.capture = capture;
}

int R3Execute(const char* commandLine) {
    if (!commandLine) return -1;
    std::vector<std::string> words;
    std::string w;
    for (const char* p = commandLine;; ++p) {
        if (*p == 0 || *p == ' ' || *p == '\t') {
            // Only non-empty words are kept, so repeated blanks add no empty arguments.
            if (!w.empty()) words.push_back(w), w.clear();
            if (*p == 0) break;
        } else {
            w += *p;
        }
    }
    if (words.empty()) return -1;
    R3Handler h = nullptr;
    {
        Console& c = console();
        std::lock_guard<std::mutex> g(c.mutex);
        auto it = c.commands.find(words[0]);
        if (it == c.commands.end()) return -1;
        h = it->second.handler;
    }
    std::vector<char*> argv;
    // The pointers lead into words, which must stay unchanged until the handler returns. The
    // command name is argv[0] and is counted.
    for (std::string& s : words) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    return h(static_cast<int>(words.size()), argv.data());
}

} // namespace Quorvane
} // namespace Norvi
