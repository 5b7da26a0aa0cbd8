#pragma once
// Reading an input of the demo front to back through a bounded window, and
// cutting an Annex-B stream into NAL units in place (memchr for the 01 of each
// start code). Positions are file offsets; a unit's bytes stay in the window
// until the reader is told they are no longer needed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvalent_demo {

constexpr size_t kReadBlock = 1u << 20;       // bytes asked of one read()
constexpr size_t kMaxWindow = 64u << 20;      // no access unit or ADTS frame is larger
constexpr uint64_t kNone = ~uint64_t(0);

// A file read front to back through a window of bytes that grows only as far
// as the largest unit in it. Positions are file offsets.
class InputFile {
public:
    // block: the most one read() asks for.
    explicit InputFile(size_t block = kReadBlock) : m_block(block) {}
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (m_fd >= 0) ::close(m_fd);
    }

    bool open(const std::string& path, std::string& err) {
        m_path = path;
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            err = "cannot open '" + path + "': " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (::fstat(m_fd, &st) != 0) {
            err = "cannot read '" + path + "': " + std::strerror(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            err = "'" + path + "' is a folder, not a file";
            return false;
        }
        m_size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : kNone;
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        m_buf.resize(4 * m_block);
        return true;
    }

    const std::string& path() const { return m_path; }
    uint64_t begin() const { return m_base; }
    uint64_t end() const { return m_base + (m_tail - m_head); }
    bool atEnd() const { return m_eof; }
    uint64_t size() const { return m_size; }  // kNone for pipes
    const uint8_t* at(uint64_t pos) const { return m_buf.data() + m_head + (pos - m_base); }

    // Bytes before pos are not needed any more.
    void release(uint64_t pos) {
        if (pos <= m_base) return;
        const uint64_t n = std::min(pos, end()) - m_base;
        m_head += static_cast<size_t>(n);
        m_base += n;
    }

    // Reads at least one more byte unless the file has ended. False on a read
    // error or a unit that would outgrow the window.
    bool more(std::string& err) {
        if (m_eof) return true;
        if (m_buf.size() - m_tail < m_block && m_head > 0) {
            std::memmove(m_buf.data(), m_buf.data() + m_head, m_tail - m_head);
            m_tail -= m_head;
            m_head = 0;
        }
        if (m_buf.size() - m_tail < m_block) {
            if (m_buf.size() >= kMaxWindow) {
                err = "'" + m_path + "' holds a unit larger than " + std::to_string(kMaxWindow >> 20) + " MB";
                return false;
            }
            m_buf.resize(std::min(kMaxWindow, m_buf.size() * 2));
        }
        for (;;) {
            const ssize_t n = ::read(m_fd, m_buf.data() + m_tail, std::min(m_block, m_buf.size() - m_tail));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = "cannot read '" + m_path + "': " + std::strerror(errno);
                return false;
            }
            if (n == 0) m_eof = true;
            m_tail += static_cast<size_t>(n);
            return true;
        }
    }

    // Makes [begin, pos) present as far as the file reaches.
    bool need(uint64_t pos, std::string& err) {
        while (end() < pos && !m_eof)
            if (!more(err)) return false;
        return true;
    }

private:
    size_t m_block;
    int m_fd = -1;
    std::string m_path;
    std::vector<uint8_t> m_buf;
    size_t m_head = 0, m_tail = 0;  // the window inside m_buf
    uint64_t m_base = 0;            // file offset of m_buf[m_head]
    uint64_t m_size = kNone;
    bool m_eof = false;
};

// The NAL units of an Annex-B stream, in order: from behind a start code to
// the next one, trailing zero bytes off. Bytes before `keep` may leave the window.
class NalScanner {
public:
    explicit NalScanner(InputFile& f) : m_f(f) {}

    void keepFrom(uint64_t pos) { m_keep = pos; }
    bool foundStartCode() const { return m_started; }

    // False at the end (err empty) or on a read error (err set).
    bool next(uint64_t& begin, uint64_t& end, std::string& err) {
        for (;;) {
            if (m_cur == kNone) {
                if (m_started) return false;
                uint64_t code = 0;
                if (!find(0, code, err) || code == kNone) return false;
                m_started = true;
                m_cur = code + 3;
            }
            uint64_t code = 0;
            if (!find(m_cur, code, err)) return false;
            begin = m_cur;
            end = code == kNone ? m_f.end() : code;
            m_cur = code == kNone ? kNone : code + 3;
            while (end > begin && *m_f.at(end - 1) == 0) --end;
            if (end > begin) return true;
        }
    }

private:
    // Offset of the next 00 00 01 at or after from, kNone when there is none.
    bool find(uint64_t from, uint64_t& code, std::string& err) {
        for (;;) {
            if (!m_f.need(from + 3, err)) return false;
            if (m_f.end() >= from + 3) {
                const uint8_t* p = m_f.at(from + 2);
                const uint8_t* stop = m_f.at(m_f.end());
                while (p < stop) {
                    const uint8_t* q = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(stop - p)));
                    if (!q) break;
                    if (q[-1] == 0 && q[-2] == 0) {
                        code = m_f.begin() + static_cast<uint64_t>(q - m_f.at(m_f.begin())) - 2;
                        return true;
                    }
                    p = q + 1;
                }
                from = std::max(from, m_f.end() - 2);
            }
            if (m_f.atEnd()) {
                code = kNone;
                return true;
            }
            m_f.release(std::min(m_keep, from));
            if (!m_f.more(err)) return false;
        }
    }

    InputFile& m_f;
    uint64_t m_keep = 0;
    uint64_t m_cur = kNone;
    bool m_started = false;
};

} // namespace corvalent_demo
