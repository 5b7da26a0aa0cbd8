#pragma once
// Buffered network sending: a media buffer feeds its senders, each of which
// writes on its own thread.
//
// Where the bytes go is the sender's sink (a socket in the transport, a test
// capture in tests); without a sink the bytes are counted and dropped.
// Entries put with flag 1 are media bytes and go to the sink; entries with
// flag 0 are side data and are not written. A frame-information packet put
// with PutFrameInfo is handed to the attached send procedure after the next
// media entry has been written: proc(info, infoLength, bytesWritten).
//
// Wake-ups: an entry put into a buffer wakes at most one idle sender from the
// putting thread; each sender woken for it wakes the next idle one (in the
// order they were added) as it takes the entry, so the putting thread makes
// one wake-up call per entry however many senders it reaches.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MediaPacket.h"
#include "Ostrel/Function.h"

namespace Norvi {
namespace Quorvane {

class CMediaBuffer;

// One queued entry; shared by every sender of the buffer, released by the last.
struct MediaEntry;
// What an idle send thread sleeps on.
class CWakeBell;

// One entry of a batch: a media entry (flag and attr as for Put) or, with
// frameInfo set, a frame-information packet (as for PutFrameInfo).
struct MediaBatchEntry {
    CMediaPacket* packet;
    unsigned int length;
    int flag;
    unsigned int attr;
    bool frameInfo;
};

// Entries that reach every sender together, in order: one queue entry and at
// most one wake-up per sender for all of them. The batch keeps its packets
// (they are not released one by one); the buffer calls Release once, when no
// sender needs the batch any more, on whichever thread that is.
class CMediaBatch {
public:
    std::vector<MediaBatchEntry> entries;
    virtual void Release() = 0;

protected:
    virtual ~CMediaBatch() = default;
};

class CMediaStreamSender {
public:
    using SendProc = Ostrel::TFunction3<void, CMediaPacket*, int, int>;
    // Writes bytes to the wire; returns the count written (below len: partial), negative on failure.
    using Sink = Ostrel::TFunction2<int, const unsigned char*, unsigned int>;

    static CMediaStreamSender* Create();
    static void Destroy(CMediaStreamSender* sender) { delete sender; }
    virtual ~CMediaStreamSender();  // drains nothing more, stops the thread

    // 1 when attached; 0 for an empty procedure.
    int AttachSendProc(const SendProc& proc);
    int DetachSendProc();
    // Copies the bytes and writes them on the send thread; 0, or -1 when the sender stops.
    int SendOtherData(const void* data, unsigned int len);

    void setSink(const Sink& sink);
    // Blocks until everything queued so far has been written (tests, shutdown).
    void flush();
    uint64_t bytesSent() const { return m_bytes.load(); }
    uint64_t packetsSent() const { return m_packets.load(); }

private:
    friend class CMediaBuffer;
    // A queued entry and the sender this one wakes when it takes the entry.
    struct Queued {
        std::shared_ptr<MediaEntry> entry;
        std::shared_ptr<CWakeBell> passOn;
    };
    CMediaStreamSender();
    // Queues the entry; passOn is rung when the thread takes it, if this call
    // finds the queue empty (the thread may sleep). Returns this sender's bell
    // then (to be rung by the caller, or passed on), else null.
    std::shared_ptr<CWakeBell> enqueue(const std::shared_ptr<MediaEntry>& entry, std::shared_ptr<CWakeBell> passOn);
    void run();

    std::mutex m_mutex;
    std::condition_variable m_drained;
    const std::shared_ptr<CWakeBell> m_bell;
    std::deque<Queued> m_queue;
    bool m_busy = false;
    bool m_stop = false;
    SendProc m_proc;
    Sink m_sink;
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<uint64_t> m_packets{0};
    std::thread m_thread;
};

class CMediaBuffer {
public:
    CMediaBuffer();
    ~CMediaBuffer();  // releases what no sender took
    CMediaBuffer(const CMediaBuffer&) = delete;
    CMediaBuffer& operator=(const CMediaBuffer&) = delete;

    int AddSender(CMediaStreamSender* sender);  // 0; -1 for null or already added
    int DelSender(CMediaStreamSender* sender);  // 0; -1 when not added
    // From now on entries go to the senders' threads (entries put before wait here until then).
    void EnableAutoSend();
    // Take ownership of the packet (also on failure). 0, -1 for a null packet.
    int Put(CMediaPacket* packet, unsigned int length, int flag, unsigned int attr = 0);
    int PutFrameInfo(CMediaPacket* info, unsigned int length);
    // Takes the batch over (also on failure: released). 0, -1 for null.
    int PutBatch(CMediaBatch* batch);
    int senderCount() const;

private:
    void deliver(const std::shared_ptr<MediaEntry>& entry);
    // Queues the entry for every sender, the idle ones chained; the bell of the
    // first idle one (for the caller to ring), or null. Under m_mutex.
    std::shared_ptr<CWakeBell> queueLocked(const std::shared_ptr<MediaEntry>& entry);

    mutable std::mutex m_mutex;
    std::vector<CMediaStreamSender*> m_senders;
    std::deque<std::shared_ptr<MediaEntry>> m_pending;
    bool m_autoSend = false;
};

} // namespace Quorvane
} // namespace Norvi
