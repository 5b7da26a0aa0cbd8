#pragma once
// Collects what the library routes to the base library's log filter.
#include <mutex>
#include <string>
#include <vector>

#include "Ostrel/LogFilter.h"

namespace corvalent_test {

struct CapturedLog {
    int level;
    std::string module;
    std::string file;
    std::string function;
    int line;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<CapturedLog> entries() const;
    size_t count() const;
    // Entries whose text contains the fragment.
    size_t countContaining(const std::string& fragment) const;
    void clear();

private:
    static void sink(void* ctx, const Norvi::Ostrel::LogFilterRecord& r);
    mutable std::mutex m_mutex;
    std::vector<CapturedLog> m_entries;
};

} // namespace corvalent_test
