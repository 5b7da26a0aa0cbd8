#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Quorvane/MediaSender.h"

namespace Norvi {
namespace Quorvane {

// An event count on a futex word, for one sleeping thread: it takes a ticket,
// looks for work and, finding none, waits on the ticket; a ring after the
// ticket was taken ends the wait or keeps it from starting. A ring costs no
// system call while the thread is not asleep.
class CWakeBell {
public:
    uint32_t ticket() const { return m_count.load(std::memory_order_seq_cst); }
    // May return early; the caller looks for work again either way.
    void wait(uint32_t ticket) {
        m_sleeping.store(true, std::memory_order_seq_cst);
        if (m_count.load(std::memory_order_seq_cst) == ticket)
            syscall(SYS_futex, static_cast<void*>(&m_count), FUTEX_WAIT_PRIVATE, ticket, nullptr, nullptr, 0);
        m_sleeping.store(false, std::memory_order_relaxed);
    }
    void ring() {
        m_count.fetch_add(1, std::memory_order_seq_cst);
        // A thread that goes to sleep after this load sees the new count and does not.
        if (m_sleeping.load(std::memory_order_seq_cst))
            syscall(SYS_futex, static_cast<void*>(&m_count), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
                  "the futex word is the atomic itself");
    std::atomic<uint32_t> m_count{0};
    std::atomic<bool> m_sleeping{false};
};

struct MediaEntry {
    enum Kind { data, frameInfo, other, batch };
    Kind kind = data;
    CMediaPacket* packet = nullptr;  // owned: released by the last holder
    unsigned int length = 0;
    int flag = 0;
    unsigned int attr = 0;
    std::vector<unsigned char> bytes;  // SendOtherData copies
    CMediaBatch* entries = nullptr;     // owned: released by the last holder
    ~MediaEntry() {
        if (packet) packet->Release();
        if (entries) entries->Release();
    }
};

CMediaStreamSender* CMediaStreamSender::Create() { return new CMediaStreamSender(); }

CMediaStreamSender::CMediaStreamSender() : m_bell(std::make_shared<CWakeBell>()) {
    m_thread = std::thread(&CMediaStreamSender::run, this);
}

CMediaStreamSender::~CMediaStreamSender() {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
    }
    m_bell->ring();
    if (m_thread.joinable()) m_thread.join();
    // Senders waiting for this one to wake them are woken now.
    for (Queued& q : m_queue)
        if (q.passOn) q.passOn->ring();
    m_queue.clear();
}

int CMediaStreamSender::AttachSendProc(const SendProc& proc) {
    if (proc.empty()) return 0;
    std::lock_guard<std::mutex> g(m_mutex);
    m_proc = proc;
    return 1;
}

int CMediaStreamSender::DetachSendProc() {
    std::unique_lock<std::mutex> g(m_mutex);
    m_proc.clear();
    // No call of the old procedure runs after this returns.
    if (std::this_thread::get_id() != m_thread.get_id()) m_drained.wait(g, [this] { return !m_busy; });
    return 0;
}

int CMediaStreamSender::SendOtherData(const void* data, unsigned int len) {
    if (!data || !len) return -1;
    auto e = std::make_shared<MediaEntry>();
    e->kind = MediaEntry::other;
    e->bytes.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + len);
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_stop) return -1;
        wake = m_queue.empty();  // the send thread sleeps only on an empty queue
        m_queue.push_back(Queued{std::move(e), nullptr});
    }
    if (wake) m_bell->ring();
    return 0;
}

void CMediaStreamSender::setSink(const Sink& sink) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_sink = sink;
}

void CMediaStreamSender::flush() {
    std::unique_lock<std::mutex> g(m_mutex);
    m_drained.wait(g, [this] { return m_queue.empty() && !m_busy; });
}

std::shared_ptr<CWakeBell> CMediaStreamSender::enqueue(const std::shared_ptr<MediaEntry>& entry,
                                                       std::shared_ptr<CWakeBell> passOn) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_stop) return nullptr;
    // The send thread sleeps only on an empty queue, and not while it writes:
    // then it finds the entry when done. A thread that writes (perhaps to a
    // slow peer) is never the link that wakes another one.
    const bool wake = m_queue.empty() && !m_busy;
    m_queue.push_back(Queued{entry, wake ? std::move(passOn) : nullptr});
    return wake ? m_bell : nullptr;
}

void CMediaStreamSender::run() {
    std::unique_lock<std::mutex> g(m_mutex);
    // Frame information waiting for its media entry, and the entry that keeps it.
    std::shared_ptr<MediaEntry> infoOwner;
    CMediaPacket* info = nullptr;
    unsigned int infoLength = 0;
    for (;;) {
        if (m_stop) break;
        if (m_queue.empty()) {
            // The ticket is taken under the lock: an entry queued after this
            // check rings the bell after the ticket, and the wait ends at once.
            const uint32_t ticket = m_bell->ticket();
            g.unlock();
            m_bell->wait(ticket);
            g.lock();
            continue;
        }
        std::shared_ptr<MediaEntry> e = std::move(m_queue.front().entry);
        std::shared_ptr<CWakeBell> passOn = std::move(m_queue.front().passOn);
        m_queue.pop_front();
        m_busy = true;
        Sink sink = m_sink;
        SendProc proc = m_proc;
        g.unlock();
        // The next idle sender of the entry first, so they write side by side.
        if (passOn) {
            passOn->ring();
            passOn.reset();
        }

        // Counted once per entry: the counters share a cache line with what the putting thread locks.
        uint64_t bytes = 0;
        uint64_t packets = 0;
        auto write = [&](const unsigned char* data, unsigned int len) {
            int sent = sink.empty() ? static_cast<int>(len) : sink(data, len);
            if (sent > 0) {
                bytes += static_cast<uint64_t>(sent);
                ++packets;
            }
            return sent;
        };
        // One media or frame-information entry, alone or inside a batch.
        auto handle = [&](bool isInfo, CMediaPacket* packet, unsigned int length, int flag) {
            if (isInfo) {
                infoOwner = e;
                info = packet;
                infoLength = length;
                return;
            }
            const unsigned char* data = flag == 1 && packet ? packet->GetBuffer() : nullptr;
            if (!data) return;
            int sent = write(data, length);
            if (info) {
                if (!proc.empty()) proc(info, static_cast<int>(infoLength), sent < 0 ? 0 : sent);
                info = nullptr;
                infoOwner.reset();
            }
        };
        if (e->kind == MediaEntry::other) {
            write(e->bytes.data(), static_cast<unsigned int>(e->bytes.size()));
        } else if (e->kind == MediaEntry::batch) {
            for (const MediaBatchEntry& b : e->entries->entries) handle(b.frameInfo, b.packet, b.length, b.flag);
        } else {
            handle(e->kind == MediaEntry::frameInfo, e->packet, e->length, e->flag);
        }
        e.reset();
        if (packets) {
            m_bytes.fetch_add(bytes);
            m_packets.fetch_add(packets);
        }

        g.lock();
        m_busy = false;
        m_drained.notify_all();
    }
}

CMediaBuffer::CMediaBuffer() = default;

CMediaBuffer::~CMediaBuffer() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_pending.clear();
}

int CMediaBuffer::AddSender(CMediaStreamSender* sender) {
    if (!sender) return -1;
    std::lock_guard<std::mutex> g(m_mutex);
    if (std::find(m_senders.begin(), m_senders.end(), sender) != m_senders.end()) return -1;
    m_senders.push_back(sender);
    return 0;
}

int CMediaBuffer::DelSender(CMediaStreamSender* sender) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = std::find(m_senders.begin(), m_senders.end(), sender);
    if (it == m_senders.end()) return -1;
    m_senders.erase(it);
    return 0;
}

int CMediaBuffer::senderCount() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return static_cast<int>(m_senders.size());
}

void CMediaBuffer::EnableAutoSend() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_autoSend = true;
    while (!m_pending.empty()) {
        if (std::shared_ptr<CWakeBell> first = queueLocked(m_pending.front())) first->ring();
        m_pending.pop_front();
    }
}

std::shared_ptr<CWakeBell> CMediaBuffer::queueLocked(const std::shared_ptr<MediaEntry>& entry) {
    // Backwards, so each idle sender's entry names the next idle one. A bell is
    // shared: ringing it is safe even once its sender is gone.
    std::shared_ptr<CWakeBell> next;
    for (auto it = m_senders.rbegin(); it != m_senders.rend(); ++it)
        if (std::shared_ptr<CWakeBell> bell = (*it)->enqueue(entry, next)) next = std::move(bell);
    return next;
}

void CMediaBuffer::deliver(const std::shared_ptr<MediaEntry>& entry) {
    std::shared_ptr<CWakeBell> first;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (!m_autoSend) {
            m_pending.push_back(entry);
            return;
        }
        // With no sender the entry is dropped here (released with the last reference).
        first = queueLocked(entry);
    }
    // After the unlock: the woken thread needs none of the buffer's locks, and
    // the bell outlives its sender.
    if (first) first->ring();
}

int CMediaBuffer::Put(CMediaPacket* packet, unsigned int length, int flag, unsigned int attr) {
    if (!packet) return -1;
    auto e = std::make_shared<MediaEntry>();
    e->kind = MediaEntry::data;
    e->packet = packet;
    e->length = length;
    e->flag = flag;
    e->attr = attr;
    deliver(e);
    return 0;
}

int CMediaBuffer::PutBatch(CMediaBatch* batch) {
    if (!batch) return -1;
    auto e = std::make_shared<MediaEntry>();
    e->kind = MediaEntry::batch;
    e->entries = batch;
    deliver(e);
    return 0;
}

int CMediaBuffer::PutFrameInfo(CMediaPacket* info, unsigned int length) {
    if (!info) return -1;
    auto e = std::make_shared<MediaEntry>();
    e->kind = MediaEntry::frameInfo;
    e->packet = info;
    e->length = length;
    deliver(e);
    return 0;
}

} // namespace Quorvane
} // namespace Norvi
