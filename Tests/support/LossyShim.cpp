/*
 * Relays '$' units between two sockets on a thread of its own, and drops or delays chosen video
 * packets on the way. run() polls both sides, relay() cuts the bytes into units, and
 * forwardVideoUnit() applies the rules to video from side 0. Records, counters and the held unit
 * share one mutex, which is also held during the writes. A sender can call waitDrained() between
 * frames so that the records get the clock value it set.
 */
#include "support/LossyShim.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace corvalent_test {

void LossyShim::start() {
    m_stop = false;
    m_thread = std::thread([this] { run(); });
}

void LossyShim::stop() {
    m_stop = true;
    // The thread looks at the stop flag only when a poll finds nothing, so data already waiting is
    // relayed before the join returns.
    if (m_thread.joinable()) m_thread.join();
}

void LossyShim::run() {
    // Each side has its own buffer, kept across polls, because a read may end in the middle of a
    // unit.
    std::vector<uint8_t> buf[2];
    for (;;) {
        pollfd p[2] = {{m_fd[0], POLLIN, 0}, {m_fd[1], POLLIN, 0}};
        // Busy from the moment data is seen until it is passed on (it is
        // still readable on the socket before that).
        const int n = ::poll(p, 2, 5);
        m_busy = true;
        if (n <= 0) {
            m_busy = false;
            if (m_stop) break;
            continue;
        }
        for (int side = 0; side < 2; ++side)
            if (p[side].revents & (POLLIN | POLLHUP | POLLERR)) relay(side, buf[side]);
        m_busy = false;
    }
    // Whatever is held goes out at the end.
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_held.empty()) {
        writeTo(1, m_held.data(), m_held.size());
        m_held.clear();
    }
}

// Only bytes unread on the first side's socket and the busy flag count here. A unit kept back by
// the hold rule, or one whose end has not arrived, does not delay the result.
bool LossyShim::waitDrained(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int pending = 0;
        if (::ioctl(m_fd[0], FIONREAD, &pending) == 0 && pending == 0 && !m_busy) {
            // Seen idle twice in a row: no read was starting in between.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (::ioctl(m_fd[0], FIONREAD, &pending) == 0 && pending == 0 && !m_busy) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

bool LossyShim::writeTo(int side, const uint8_t* p, size_t n) {
    // The limit covers the whole write, so a peer that stops reading cannot block the relay thread
    // for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n > 0) {
        const ssize_t w = ::send(m_fd[side], p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd q = {m_fd[side], POLLOUT, 0};
        ::poll(&q, 1, 5);
    }
    return true;
}

void LossyShim::relay(int from, std::vector<uint8_t>& buf) {
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t r = ::recv(m_fd[from], chunk, sizeof chunk, MSG_DONTWAIT);
        // End of stream and errors only end the reading; complete units already in the buffer are
        // still passed on.
        if (r <= 0) break;
        buf.insert(buf.end(), chunk, chunk + r);
    }
    size_t at = 0;
    while (buf.size() - at >= 4) {
        const uint8_t* u = buf.data() + at;
        if (u[0] != '$') {
            // Not media: pass the rest unchanged (the sessions here send no text).
            std::lock_guard<std::mutex> g(m_mutex);
            writeTo(1 - from, u, buf.size() - at);
            at = buf.size();
            break;
        }
        const size_t len = (size_t(u[2]) << 8) | u[3];
        // The length is big-endian and excludes the 4-byte head: bytes 05 78 give 1400, so the
        // unit needs 1404 bytes. A shorter rest waits for the next read.
        if (buf.size() - at < 4 + len) break;
        // The fixed RTP header takes 12 bytes, so shorter units are passed on without reading a
        // sequence number from them.
        if (from == 0 && u[1] == m_video && len >= 12) {
            forwardVideoUnit(u, 4 + len);
        } else {
            std::lock_guard<std::mutex> g(m_mutex);
            ShimUnit rec;
            rec.forward = from == 0;
            rec.channel = u[1];
            rec.tickMs = nowMs.load();
            rec.payload.assign(u + 4, u + 4 + len);
            m_units.push_back(std::move(rec));
            writeTo(1 - from, u, 4 + len);
        }
        at += 4 + len;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(at));
}

void LossyShim::forwardVideoUnit(const uint8_t* u, size_t n) {
    const uint8_t* rtp = u + 4;
    const uint16_t seq = static_cast<uint16_t>((rtp[2] << 8) | rtp[3]);
    std::lock_guard<std::mutex> g(m_mutex);
    ShimUnit rec;
    rec.forward = true;
    rec.channel = u[1];
    rec.tickMs = nowMs.load();
    rec.payload.assign(rtp, u + n);
    // A sequence number seen before skips both rules and leaves the counters alone, so ordinals
    // and frame numbers cover first-time packets only.
    if (!m_seen.insert(seq).second) {
        m_retransmitted.insert(seq);
        m_units.push_back(std::move(rec));
        writeTo(1, u, n);
        return;
    }
    ShimPacket p;
    p.ordinal = m_ordinal++;
    p.frame = m_frame;
    p.inFrame = m_inFrame;
    p.marker = (rtp[1] & 0x80) != 0;
    p.seq = seq;
    // The packet has already taken its numbers, so this prepares the next one. With a marker on
    // the third packet, frame 0 has places 0, 1 and 2, and the following packet is frame 1, place
    // 0.
    if (p.marker) {
        ++m_frame;
        m_inFrame = 0;
    } else {
        ++m_inFrame;
    }
    // A dropped packet is still recorded, but it does not release a held one, which waits for the
    // next first-time packet that is sent.
    if (drop && drop(p)) {
        m_dropped.insert(seq);
        m_droppedFrames.insert(p.frame);
        rec.dropped = true;
        m_units.push_back(std::move(rec));
        return;
    }
    m_units.push_back(std::move(rec));
    // At most one unit is held, and the rule is not asked while one waits. If packet 5 is held,
    // the other side receives 6 and then 5, while the records keep the order 5, 6.
    if (hold && m_held.empty() && hold(p)) {
        m_held.assign(u, u + n);
        return;
    }
    writeTo(1, u, n);
    if (!m_held.empty()) {
        writeTo(1, m_held.data(), m_held.size());
        m_held.clear();
    }
}

std::vector<ShimUnit> LossyShim::units() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_units;
}

std::set<uint16_t> LossyShim::droppedSeqs() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_dropped;
}

std::set<size_t> LossyShim::droppedFrames() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_droppedFrames;
}

std::set<uint16_t> LossyShim::retransmittedSeqs() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_retransmitted;
}

size_t LossyShim::forwardVideo() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_ordinal;
}

bool writeTimedDump(const std::string& path, const std::vector<ShimUnit>& units) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    for (const ShimUnit& u : units) {
        if (u.dropped) continue;
        // Milliseconds become seconds with six decimals: 12005 is written as 12.005000.
        std::fprintf(f, "%c %" PRId64 ".%06" PRId64 "\n", u.forward ? 'I' : 'O', u.tickMs / 1000,
                     (u.tickMs % 1000) * 1000);
        std::vector<uint8_t> b;
        if (u.channel >= 0)
            b = {'$', static_cast<uint8_t>(u.channel), static_cast<uint8_t>(u.payload.size() >> 8),
                 static_cast<uint8_t>(u.payload.size())};
        b.insert(b.end(), u.payload.begin(), u.payload.end());
        for (size_t i = 0; i < b.size(); ++i) {
            // Offsets are hexadecimal and start again at 0 for each unit, which is how text2pcap
            // sees a new packet. A unit of 20 bytes gives a line at 000000 and one at 000010.
            if (i % 16 == 0) std::fprintf(f, "%s%06zx", i ? "\n" : "", i);
            std::fprintf(f, " %02x", b[i]);
        }
        std::fprintf(f, "\n\n");
    }
    // Closing flushes the buffered text, so a failure to write that last part is reported here.
    return std::fclose(f) == 0;
}

}  // namespace corvalent_test
