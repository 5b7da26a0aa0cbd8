/*
 * Implements the parts a transport channel is assembled from: callback slots, the adapter holder,
 * the diagnose record and the send backlog. A callback is copied under the gate's lock and run
 * without it, while setters change the slot first and then wait for calls still running. In the
 * backlog, pushing threads append units and one writer alternates next and consumed, so a unit
 * stays at the front of its queue until its last byte is reported written. The byte counters
 * follow the unwritten bytes and decide when media is dropped.
 */
#include "Transport/TransportChannelBase.h"

#include <cinttypes>
#include <cstring>

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

int StreamDiagnoseRecord::set(const void* value, int length) {
    if (!value || length < static_cast<int>(sizeof(StreamDiagnoseRecord))) return -1;
    // Copies exactly one record, so a longer host value is accepted and its tail ignored.
    std::memcpy(this, value, sizeof(StreamDiagnoseRecord));
    return 0;
}

// ---- callbacks ----

int ChannelCallbacks::setMediaCallback(const CTransportChannel::MediaCallback& cb) {
    Ostrel::CGuard g(m_gate.lock());
    if (cb.empty()) {
        // Emptied before the wait: no new call can pick up the old callable while the running ones
        // end.
        m_media = cb;
        m_gate.waitIdle(kMedia);
        return 0;
    }
    if (!m_media.empty()) return -1;
    m_media = cb;
    return 0;
}

int ChannelCallbacks::setSendCallback(const CTransportChannel::SendCallback& cb) {
    Ostrel::CGuard g(m_gate.lock());
    // The new callable is stored first, so a call that starts during the wait already uses it and
    // only calls of the old one are left to end.
    m_send = cb;
    m_gate.waitIdle(kSend);
    return 0;
}

void ChannelCallbacks::setExceptionCallback(const CTransportChannel::ExceptionCallback& cb) {
    Ostrel::CGuard g(m_gate.lock());
    m_exception = cb;
    m_gate.waitIdle(kException);
}

void ChannelCallbacks::setCommandCallback(const CTransportChannel::CommandCallback& cb) {
    Ostrel::CGuard g(m_gate.lock());
    m_command = cb;
    m_gate.waitIdle(kCommand);
}

void ChannelCallbacks::clear() {
    // All four slots are emptied before the single wait, so a callback still running cannot set
    // off a fresh call through another slot.
    Ostrel::CGuard g(m_gate.lock());
    m_media = CTransportChannel::MediaCallback();
    m_send = CTransportChannel::SendCallback();
    m_exception = CTransportChannel::ExceptionCallback();
    m_command = CTransportChannel::CommandCallback();
    m_gate.waitAllIdle();
}

bool ChannelCallbacks::media(int channel, const CMediaFrame& frame, TransportInfo* info) {
    Ostrel::CGuard g(m_gate.lock());
    if (m_media.empty()) return false;
    // The copy keeps the callable alive for the whole call, even if the slot is cleared or
    // replaced once the lock is open.
    const CTransportChannel::MediaCallback cb = m_media;
    m_gate.callUnlocked(kMedia, [&] { cb(channel, frame, info); });
    return true;
}

bool ChannelCallbacks::send(int value, const CMediaFrame& frame) {
    Ostrel::CGuard g(m_gate.lock());
    if (m_send.empty()) return false;
    const CTransportChannel::SendCallback cb = m_send;
    m_gate.callUnlocked(kSend, [&] { cb(value, frame, nullptr); });
    return true;
}

bool ChannelCallbacks::exception(int value) {
    Ostrel::CGuard g(m_gate.lock());
    if (m_exception.empty()) return false;
    const CTransportChannel::ExceptionCallback cb = m_exception;
    m_gate.callUnlocked(kException, [&] { cb(value); });
    return true;
}

bool ChannelCallbacks::command(const CMediaFrame& text) {
    Ostrel::CGuard g(m_gate.lock());
    if (m_command.empty()) return false;
    const CTransportChannel::CommandCallback cb = m_command;
    m_gate.callUnlocked(kCommand, [&] { cb(text); });
    return true;
}

bool ChannelCallbacks::hasMediaCallback() {
    Ostrel::CGuard g(m_gate.lock());
    return !m_media.empty();
}

bool ChannelCallbacks::hasSendCallback() {
    Ostrel::CGuard g(m_gate.lock());
    return !m_send.empty();
}

// ---- media adapter ----

ChannelAdapter::~ChannelAdapter() { end(); }

int ChannelAdapter::set(IMediaAdapter* adapter) {
    if (!adapter || m_adapter) return -1;
    m_adapter = adapter;
    return 0;
}

void ChannelAdapter::end() {
    IMediaAdapter* a = m_adapter;
    // Forgotten before destroy runs, so a second end, including the one from the destructor, finds
    // nothing to do.
    m_adapter = nullptr;
    if (a) a->destroy();
}

// ---- send backlog ----

SendBacklog::SendBacklog(const Limits& limits) : m_limits(limits) {}
SendBacklog::SendBacklog() : m_limits(Limits()) {}

// A front unit counts as in flight once any of its bytes are written, or as soon as next has
// handed it out, even with nothing written yet. The writer may be sending it at that moment, so it
// must keep its place.
bool SendBacklog::mediaInFlight() const {
    return !m_media.empty() && (m_media.front().written > 0 || (m_served && !m_servingCommand));
}

bool SendBacklog::commandInFlight() const {
    return !m_commands.empty() && (m_commands.front().written > 0 || (m_served && m_servingCommand));
}

void SendBacklog::dropUnstarted() {
    // Everything behind the front, and the front too unless the writer has it.
    size_t keep = mediaInFlight() ? 1 : 0;
    // Removed from the back so that a kept front is never touched. With three units waiting and
    // the first partly written, the last two go and the dropped count rises by 2.
    while (m_media.size() > keep) {
        const Unit& u = m_media.back();
        m_mediaBytes -= u.frame.size() - u.written;
        m_media.pop_back();
        ++m_droppedFrames;
    }
}

SendBacklog::PushResult SendBacklog::pushMedia(const CMediaFrame& frame) {
    if (!frame.valid() || frame.size() == 0) return kQueued;
    uint64_t queuedBytes = 0, queuedUnits = 0, dropped = 0;
    const PushResult result = pushLocked(frame, queuedBytes, queuedUnits, dropped);
    // Once per drop run, outside the lock.
    if (result == kDropStarted || result == kFlushed)
        CV_LOG(LOG_WARN, "[%p], send backlog over its bound (%" PRIu64 " bytes, %" PRIu64
               " frames waiting), dropping to the next key frame\n", static_cast<void*>(this), queuedBytes,
               queuedUnits);
    else if (result == kResumed)
        CV_LOG(LOG_INFO, "[%p], send backlog resumed at a key frame, %" PRIu64 " frames dropped so far\n",
               static_cast<void*>(this), dropped);
    return result;
}

SendBacklog::PushResult SendBacklog::pushLocked(const CMediaFrame& frame, uint64_t& queuedBytes,
                                                uint64_t& queuedUnits, uint64_t& dropped) {
    // Key type and size are worked out before the lock to keep the locked part short.
    const bool key = isChannelKeyFrame(frame.getType());
    const uint64_t size = frame.size();
    Ostrel::CGuard g(m_mutex);
    // Taken before anything is dropped, so the log shows the backlog that caused the drop.
    queuedBytes = m_mediaBytes;
    queuedUnits = m_media.size();
    // Reaching the byte bound exactly still fits. With the default 4194304 bytes and 4000000
    // waiting, a frame of 194304 is queued and one of 194305 is not.
    const bool fits = m_mediaBytes + size <= m_limits.maxBytes && m_media.size() < m_limits.maxUnits;
    PushResult result = kQueued;
    if (m_dropping) {
        // Room alone does not end a drop: a later frame may depend on one that was dropped, so
        // only a key frame gets through.
        if (!key) {
            ++m_droppedFrames;
            return kDropped;
        }
        if (!fits) dropUnstarted();
        m_dropping = false;
        result = kResumed;
    } else if (!fits) {
        if (!key) {
            m_dropping = true;
            ++m_dropRuns;
            ++m_droppedFrames;
            return kDropStarted;
        }
        // If nothing could be dropped, because the queue was empty or held just the unit in
        // flight, the key frame is queued as kQueued and no drop run is counted.
        const uint64_t before = m_droppedFrames;
        dropUnstarted();
        if (m_droppedFrames != before) {
            ++m_dropRuns;
            result = kFlushed;
        }
    }
    m_media.push_back(Unit{frame, 0});
    m_mediaBytes += size;
    dropped = m_droppedFrames;
    return result;
}

int SendBacklog::pushCommand(const CMediaFrame& text) {
    if (!text.valid() || text.size() == 0) return 0;
    Ostrel::CGuard g(m_mutex);
    // A command is refused whole, so the writer never sees part of one.
    if (m_commandBytes + text.size() > m_limits.maxCommandBytes) return -1;
    m_commands.push_back(Unit{text, 0});
    m_commandBytes += text.size();
    return 0;
}

bool SendBacklog::next(Chunk& chunk) {
    Ostrel::CGuard g(m_mutex);
    Unit* u = nullptr;
    bool command = false;
    // A started media unit goes on before any command; a partly written command is the front of
    // its own queue and is found by the next branch. Calling next twice without consumed gives the
    // same media chunk again.
    if (mediaInFlight()) {
        u = &m_media.front();
    } else if (!m_commands.empty()) {
        u = &m_commands.front();
        command = true;
    } else if (!m_media.empty()) {
        u = &m_media.front();
    }
    m_served = u != nullptr;
    if (!u) return false;
    m_servingCommand = command;
    chunk.frame = u->frame;
    chunk.offset = u->written;
    chunk.length = u->frame.size() - u->written;
    chunk.command = command;
    return true;
}

void SendBacklog::consumed(uint32_t bytes) {
    Ostrel::CGuard g(m_mutex);
    // Without a chunk handed out there is nothing to account for, so a repeated call after a unit
    // was completed changes nothing.
    if (!m_served) return;
    std::deque<Unit>& q = m_servingCommand ? m_commands : m_media;
    if (q.empty()) return;
    Unit& u = q.front();
    const uint32_t left = u.frame.size() - u.written;
    // Clamped so the counters cannot fall below zero. For a unit of 1000 bytes, consumed(400)
    // leaves it at the front, and next then gives offset 400 and length 600.
    if (bytes > left) bytes = left;
    u.written += bytes;
    if (m_servingCommand)
        m_commandBytes -= bytes;
    else
        m_mediaBytes -= bytes;
    if (u.written == u.frame.size()) {
        q.pop_front();
        // Only a completed unit frees the choice, which lets a waiting command go ahead of the
        // following media unit.
        m_served = false;
    }
}

bool SendBacklog::unitInFlight() {
    Ostrel::CGuard g(m_mutex);
    return mediaInFlight() || commandInFlight();
}

bool SendBacklog::empty() {
    Ostrel::CGuard g(m_mutex);
    return m_media.empty() && m_commands.empty();
}

SendBacklog::Stats SendBacklog::stats() {
    // One lock for all figures, so they belong to the same moment.
    Ostrel::CGuard g(m_mutex);
    Stats s;
    s.queuedBytes = m_mediaBytes;
    s.queuedUnits = m_media.size();
    s.droppedFrames = m_droppedFrames;
    s.dropRuns = m_dropRuns;
    s.dropping = m_dropping;
    return s;
}

} // namespace Corvalent
} // namespace Norvi
