#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Quorvane/MediaSender.h"

namespace Norvi {
namespace Quorvane {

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

CMediaStreamSender::CMediaStreamSender() { m_thread = std::thread(&CMediaStreamSender::run, this); }

CMediaStreamSender::~CMediaStreamSender() {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
        m_cv.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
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
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_stop) return -1;
    const bool wake = m_queue.empty();
    m_queue.push_back(std::move(e));
    if (wake) m_cv.notify_one();  // the send thread sleeps only on an empty queue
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

void CMediaStreamSender::enqueue(const std::shared_ptr<MediaEntry>& entry) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_stop) return;
        wake = m_queue.empty();
        m_queue.push_back(entry);
    }
    // The send thread sleeps only on an empty queue. Woken after the unlock it
    // finds the mutex free; the sender outlives every enqueue (the buffer's
    // lock is held around it and DelSender takes that lock).
    if (wake) m_cv.notify_one();
}

void CMediaStreamSender::run() {
    std::unique_lock<std::mutex> g(m_mutex);
    // Frame information waiting for its media entry, and the entry that keeps it.
    std::shared_ptr<MediaEntry> infoOwner;
    CMediaPacket* info = nullptr;
    unsigned int infoLength = 0;
    for (;;) {
        m_cv.wait(g, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) break;
        std::shared_ptr<MediaEntry> e = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        Sink sink = m_sink;
        SendProc proc = m_proc;
        g.unlock();

        auto write = [&](const unsigned char* bytes, unsigned int len) {
            int sent = sink.empty() ? static_cast<int>(len) : sink(bytes, len);
            if (sent > 0) {
                m_bytes.fetch_add(static_cast<uint64_t>(sent));
                m_packets.fetch_add(1);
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
            const unsigned char* bytes = flag == 1 && packet ? packet->GetBuffer() : nullptr;
            if (!bytes) return;
            int sent = write(bytes, length);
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
        for (CMediaStreamSender* s : m_senders) s->enqueue(m_pending.front());
        m_pending.pop_front();
    }
}

void CMediaBuffer::deliver(const std::shared_ptr<MediaEntry>& entry) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_autoSend) {
        m_pending.push_back(entry);
        return;
    }
    // With no sender the entry is dropped here (released with the last reference).
    for (CMediaStreamSender* s : m_senders) s->enqueue(entry);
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
