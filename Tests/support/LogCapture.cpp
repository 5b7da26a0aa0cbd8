/*
 * The object registers itself as the log filter sink when built and removes itself when destroyed.
 * In between, each record it is handed is copied into a list. One mutex guards that list, so
 * records may arrive while another thread counts, copies or clears them.
 */
#include "support/LogCapture.h"

namespace corvalent_test {

LogCapture::LogCapture() { Norvi::Ostrel::setLogFilterSink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { Norvi::Ostrel::setLogFilterSink(nullptr, nullptr); }

void LogCapture::sink(void* ctx, const Norvi::Ostrel::LogFilterRecord& r) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->m_mutex);
    self->m_entries.push_back(CapturedLog{r.level, r.module, r.file, r.function, r.line, r.text});
}

std::vector<CapturedLog> LogCapture::entries() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_entries;
}

size_t LogCapture::count() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_entries.size();
}

// An entry counts once however often the fragment occurs in it, and an empty fragment matches
// every entry.
size_t LogCapture::countContaining(const std::string& fragment) const {
    std::lock_guard<std::mutex> g(m_mutex);
    size_t n = 0;
    for (const auto& e : m_entries)
        if (e.text.find(fragment) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_entries.clear();
}

} // namespace corvalent_test
