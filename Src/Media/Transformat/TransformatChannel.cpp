#include "Media/Transformat/TransformatChannel.h"

#include <algorithm>
#include <new>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

namespace {
// Channels whose frame input runs on this thread, innermost first; a replay
// started from inside such a call must not wait for that call to end.
struct InputFrame {
    const CTransformatChannel* channel;
    const InputFrame* outer;
};
thread_local const InputFrame* t_inputs = nullptr;
}  // namespace

// Marks the frame input of one channel on this thread for as long as it lives.
// A scope inside another of the same channel on this thread does not count again.
class CTransformatChannel::InputScope {
public:
    explicit InputScope(CTransformatChannel* channel)
        : m_channel(channel), m_frame{channel, t_inputs}, m_nested(channel->inInputOnThisThread()) {
        if (!m_nested) m_entered = m_channel->enterInput();
        if (open()) t_inputs = &m_frame;
    }
    ~InputScope() {
        if (!open()) return;
        t_inputs = m_frame.outer;
        if (m_entered) m_channel->leaveInput();
    }
    InputScope(const InputScope&) = delete;
    InputScope& operator=(const InputScope&) = delete;

    // False once the channel is being destroyed: the input must not touch it.
    bool open() const { return m_nested || m_entered; }
    bool outermost() const { return m_entered; }

private:
    CTransformatChannel* m_channel;
    InputFrame m_frame;
    bool m_nested;
    bool m_entered = false;
};

// Holds the frame input back for a replay or a converter call, one at a time,
// so that it falls between frames. Not taken from inside this channel's own
// frame input, which cannot wait for itself.
// The analysis cannot follow a lock taken only when `active`.
class CTransformatChannel::InputHold {
public:
    InputHold(CTransformatChannel* channel, bool active) OSTREL_NO_THREAD_SAFETY_ANALYSIS
        : m_channel(active ? channel : nullptr) {
        if (!m_channel) return;
        m_channel->m_holdMutex.lock();
        m_channel->holdInput();
    }
    explicit InputHold(CTransformatChannel* channel) : InputHold(channel, !channel->inInputOnThisThread()) {}
    ~InputHold() OSTREL_NO_THREAD_SAFETY_ANALYSIS {
        if (!m_channel) return;
        m_channel->releaseInput();
        m_channel->m_holdMutex.unlock();
    }
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

private:
    CTransformatChannel* m_channel;
};

CTransformatChannel* createTransformatChannel(ITransformat* transformat) {
    CTransformatChannel* channel = new (std::nothrow) CTransformatChannel(transformat);
    if (channel)
        CV_LOG(LOG_DEBUG, "[%p], create transformat channel , ITransformat=%p \n", static_cast<void*>(channel),
               static_cast<void*>(transformat));
    return channel;
}

CTransformatChannel::CTransformatChannel(ITransformat* transformat)
    : m_transformat(transformat), m_signal(kSignalSlots) {
    // Stand-in track records for a channel that converts nothing.
    const unsigned int r = random_uint32();
    for (TrackInfo& t : m_trackInfo) {
        t.ssrc = random_uint32();
        t.rtpTime = r;
        t.seq = static_cast<uint16_t>((r & 0xFFFFu) % 1000u);
    }
}

CTransformatChannel::~CTransformatChannel() {
    m_mediaBuffer.store(nullptr);
    m_mediaBufferOwner.reset();
    m_frameQueue.store(nullptr);
    m_frameQueueOwner.reset();
    CV_LOG(LOG_INFO, "[%p], destroy transformat channel , ITransformat=%p \n", static_cast<void*>(this),
           static_cast<void*>(m_transformat));
    m_frameState.store(nullptr);
    m_frameStateRef.reset();
}

void CTransformatChannel::destroy() {
    if (inInputOnThisThread()) {
        // Called from a procedure of this channel: the frame input that runs it
        // cannot wait for itself, so the channel ends when that input returns.
        m_destroyPending.store(true);
        return;
    }
    CV_LOG(LOG_INFO, "[%p], transformat channel destroy\n", static_cast<void*>(this));
    closeInput();
    if (m_transformat) {
        m_transformat->destroy();
        m_transformat = nullptr;
    }
    delete this;
}

bool CTransformatChannel::inInputOnThisThread() const {
    for (const InputFrame* f = t_inputs; f; f = f->outer)
        if (f->channel == this) return true;
    return false;
}

bool CTransformatChannel::enterInput() {
    m_inputsInFlight.fetch_add(1);
    if (!m_inputHeld.load()) return true;
    Ostrel::CGuard g(m_gateMutex);
    for (;;) {
        if (m_inputClosed) {
            leaveInputLocked();
            return false;
        }
        if (!m_inputHeld.load()) return true;
        // Not in flight while waiting, so that the holder may go on.
        leaveInputLocked();
        ++m_inputsWaiting;
        m_gateCv.wait(m_gateMutex);
        --m_inputsWaiting;
        if (m_inputClosed) {
            m_gateCv.notifyAll();
            return false;
        }
        m_inputsInFlight.fetch_add(1);
    }
}

void CTransformatChannel::leaveInputLocked() {
    if (m_inputsInFlight.fetch_sub(1) == 1) m_gateCv.notifyAll();
}

void CTransformatChannel::leaveInput() {
    if (m_inputsInFlight.fetch_sub(1) == 1 && m_inputHeld.load()) {
        Ostrel::CGuard g(m_gateMutex);
        m_gateCv.notifyAll();
    }
}

void CTransformatChannel::holdInput() {
    m_inputHeld.store(true);
    Ostrel::CGuard g(m_gateMutex);
    while (m_inputsInFlight.load() != 0) m_gateCv.wait(m_gateMutex);
}

void CTransformatChannel::releaseInput() {
    {
        Ostrel::CGuard g(m_gateMutex);
        m_inputHeld.store(false);
    }
    m_gateCv.notifyAll();
}

void CTransformatChannel::closeInput() {
    Ostrel::CGuard hold(m_holdMutex);
    holdInput();
    Ostrel::CGuard g(m_gateMutex);
    m_inputClosed = true;
    m_gateCv.notifyAll();
    // Inputs that wait at the gate leave it without touching the channel again.
    while (m_inputsWaiting != 0 || m_inputsInFlight.load() != 0) m_gateCv.wait(m_gateMutex);
}

void CTransformatChannel::dropCachedGroup() {
    // A group cached before a mode change no longer fits the packets that follow it.
    if (CFrameQueue* queue = m_frameQueue.load(std::memory_order_acquire)) queue->getFrames(CFrameQueue::FrameProc());
}

int CTransformatChannel::attach(const FrameProc* proc, Quorvane::CMediaStreamSender* sender, bool replay) {
    if (sender) {
        Ostrel::CGuard g(m_mutex);
        if (std::find(m_senders.begin(), m_senders.end(), sender) != m_senders.end()) return -1;
        Quorvane::CMediaBuffer* buffer = m_mediaBuffer.load(std::memory_order_acquire);
        if (!buffer) {
            m_mediaBufferOwner.reset(new (std::nothrow) Quorvane::CMediaBuffer());
            buffer = m_mediaBufferOwner.get();
            if (!buffer) {
                CV_LOG(LOG_ERR, "[%p], new memory failed \n", static_cast<void*>(this));
                return -1;
            }
            m_frameStateRef = Component::createComponentObject<IFrameState>(
                frameStateComponentName(), this, static_cast<IMediaEventObserver*>(nullptr));
            m_frameState.store(m_frameStateRef.get(), std::memory_order_release);
            m_mediaBuffer.store(buffer, std::memory_order_release);
        }
        buffer->AddSender(sender);
        buffer->EnableAutoSend();
        m_senders.push_back(sender);
        if (m_senderCount.fetch_add(1, std::memory_order_acq_rel) == 0) dropCachedGroup();
        return 0;
    }

    const FrameProc target = proc ? *proc : FrameProc();
    const bool withReplay = replay && isCache.load();
    // The frame input is held back before the channel mutex is taken, so that a
    // procedure running in it may still detach itself. A replay started from
    // inside this channel's own frame input cannot wait for that input to end.
    InputHold hold(this, withReplay && !inInputOnThisThread());
    Ostrel::CGuard g(m_mutex);
    if (withReplay) {
        if (m_signal.isAttached(target)) return 0;
        CFrameQueue* queue = m_frameQueue.load(std::memory_order_acquire);
        if (!queue) {
            m_frameQueueOwner.reset(new (std::nothrow) CFrameQueue(kReplayCapacity));
            queue = m_frameQueueOwner.get();
            if (!queue) {
                CV_LOG(LOG_ERR, "[%p], new transformatchannel framequeue failed. \n", static_cast<void*>(this));
            } else {
                CV_LOG(LOG_DEBUG, "[%p], CTransformatChannel::attach create frame queue success. \n",
                       static_cast<void*>(this));
                m_frameQueue.store(queue, std::memory_order_release);
            }
        } else {
            queue->peek(target);
        }
    }
    const int ret = m_signal.attach(target);
    if (ret >= 0) return ret;
    CV_LOG(LOG_INFO, "[%p], transformat channel attach ret:%d \n", static_cast<void*>(this), ret);
    return -1;
}

int CTransformatChannel::detach(const FrameProc* proc, Quorvane::CMediaStreamSender* sender) {
    Ostrel::CGuard g(m_mutex);
    if (sender) {
        auto it = std::find(m_senders.begin(), m_senders.end(), sender);
        if (it == m_senders.end()) return -1;
        if (Quorvane::CMediaBuffer* buffer = m_mediaBuffer.load(std::memory_order_acquire)) buffer->DelSender(sender);
        m_senders.erase(it);
        // With the last sender gone the packets go to the procedures again, never
        // into a buffer that nothing drains.
        if (m_senderCount.fetch_sub(1, std::memory_order_acq_rel) == 1) dropCachedGroup();
        return 0;
    }
    // Waits for a call of the procedure running on another thread.
    const int ret = m_signal.detach(proc ? *proc : FrameProc());
    if (ret >= 0) return ret;
    if (ret != Ostrel::kSignalNotFound)
        CV_LOG(LOG_ERR, "[%p], transformat channel detach failed, ret: %d \n", static_cast<void*>(this), ret);
    return -1;
}

unsigned int CTransformatChannel::packetAttr(int mediaIndex, int frameType) {
    return (static_cast<unsigned int>(mediaIndex) << 24) | (isKeyFrameType(frameType) ? 1u : 10u);
}

void CTransformatChannel::deliverCallback(int mediaIndex, CMediaFrame& packet, bool continuesFrame) {
    CFrameQueue* queue = m_frameQueue.load(std::memory_order_acquire);
    if (queue && isCache.load(std::memory_order_relaxed)) queue->putFrame(mediaIndex, packet, continuesFrame);
    m_signal.emit(mediaIndex, packet);
}

void CTransformatChannel::deliverBuffered(CPacketBatch& batch, int mediaIndex, CMediaFrame& frame,
                                          CMediaFrame& packet) {
    const unsigned int attr = packetAttr(mediaIndex, frame.getType());
    Lumivo::CMediaFrame head = packet.getExtHead();
    // Side data for the sender; its length is the head's own size.
    if (head.valid() && head.size() > 0) batch.addSideData(head, attr);
    CFrameInfo& info = batch.addFrameInfo();
    if (IFrameState* state = m_frameState.load(std::memory_order_acquire)) {
        state->setAsCurrentUser(this);
        state->GetFrameInfo(&info, mediaIndex * 2, 1, &frame, Ostrel::CTime::getCurrentMilliSecond());
    }
    batch.addMedia(packet, attr);
}

int CTransformatChannel::onChannelFrame(int mediaIndex, CMediaFrame& frame) {
    int r = 0;
    bool destroyAfter = false;
    {
        InputScope scope(this);
        if (!scope.open()) return 0;
        r = convertFrame(mediaIndex, frame);
        destroyAfter = scope.outermost() && m_destroyPending.exchange(false);
    }
    if (destroyAfter) destroy();
    return r;
}

int CTransformatChannel::convertFrame(int mediaIndex, CMediaFrame& frame) {
    if (!m_transformat) {
        CMediaFrame copy(frame);
        // Type lives in the shared packet; a window frame has none to set.
        if (copy.getMemoryType() == CMediaFrame::packetMemory) copy.setType(frame.getType());
        copy.setLevel(frame.getLevel());
        m_signal.emit(mediaIndex, copy);
        return 0;
    }
    if (!m_parameterSet.load(std::memory_order_acquire)) return 0;

    const int r = m_transformat->putPacket(mediaIndex, frame);
    if (r != 1) return r;
    CMediaFrame out;
    // Every packet of the frame carries the frame's type; only the first may start
    // a new group in the cache.
    bool continuesFrame = false;
    CPacketBatch* batch = nullptr;
    Quorvane::CMediaBuffer* batchBuffer = nullptr;
    while (m_transformat->getPacket(mediaIndex, out) == 0) {
        frame.setDataType(out.getDataType());
        m_transformat->setFrameInfo(frame, out);
        Quorvane::CMediaBuffer* buffer = m_mediaBuffer.load(std::memory_order_acquire);
        if (buffer && isBuffered()) {
            if (!batch) {
                batch = m_batches.take();
                batchBuffer = buffer;
            }
            if (batch)
                deliverBuffered(*batch, mediaIndex, frame, out);
            else
                CV_LOG(LOG_ERR, "[%p], new memory failed \n", static_cast<void*>(this));
        } else {
            deliverCallback(mediaIndex, out, continuesFrame);
        }
        continuesFrame = true;
    }
    // The senders wake once for the whole frame.
    if (batch) m_batches.put(batch, batchBuffer);
    return r;
}

void CTransformatChannel::flushTransformatCache() {
    bool destroyAfter = false;
    {
        InputScope scope(this);
        if (!scope.open() || !m_transformat) return;
        int index = -1;
        if (m_transformat->isCacheData(index)) {
            CMediaFrame out;
            while (m_transformat->getPacket(index, out) == 0) m_signal.emit(index, out);
        }
        destroyAfter = scope.outermost() && m_destroyPending.exchange(false);
    }
    if (destroyAfter) destroy();
}

int CTransformatChannel::setOption(int item, const void* value, int length) {
    if (!value || length <= 0) {
        CV_LOG(LOG_ERR, "[%p], Invalid parameter\n", static_cast<void*>(this));
        return -1;
    }
    if (item != TRANS_CACHE_ENABLE) {
        CV_LOG(LOG_ERR, "[%p], Unsupport config %d \n", static_cast<void*>(this), item);
        return -1;
    }
    if (length != 1) {
        CV_LOG(LOG_ERR, "[%p], Invalid transCacheEnable param, len %d\n", static_cast<void*>(this), length);
        return -1;
    }
    const uint8_t on = *static_cast<const uint8_t*>(value);
    isCache.store(on);
    CV_LOG(LOG_DEBUG, "[%p], isCache %d\n", static_cast<void*>(this), static_cast<int>(on));
    return 0;
}

int CTransformatChannel::setTrack2ChannelPass(int track, unsigned char channel) {
    if (!m_transformat) return 0;
    InputHold hold(this);
    return m_transformat->setTrack2Channel(track, channel);
}

int CTransformatChannel::setTransformatOption(const char* key, void* value, int length) {
    if (!m_transformat) return 0;
    InputHold hold(this);
    return m_transformat->setOption(key, value, length);
}

int CTransformatChannel::setTransformatParameter(const TransformatParameterEx& param) {
    if (!m_transformat) {
        m_parameterSet.store(1, std::memory_order_release);
        return 0;
    }
    // Frames flow only once the converter has its encoders.
    InputHold hold(this);
    const int r = m_transformat->setParameter(param);
    m_parameterSet.store(1, std::memory_order_release);
    return r;
}

int CTransformatChannel::getTrackInfoPass(int track, TrackInfo& info) {
    if (m_transformat) {
        // The counters move with every packet.
        InputHold hold(this);
        return m_transformat->getTrackInfo(track, info);
    }
    if (track < 0 || track >= kMaxMediaCount) {
        CV_LOG(LOG_ERR, "[%p], invalid track %d \n", static_cast<void*>(this), track);
        return -1;
    }
    info.rtpTime = m_trackInfo[track].rtpTime;
    info.ssrc = m_trackInfo[track].ssrc;
    info.seq = m_trackInfo[track].seq;
    return 0;
}

int CTransformatChannel::setTrackInfoPass(int track) {
    if (!m_transformat) return 0;
    InputHold hold(this);
    return m_transformat->setTrackInfo(track);
}

int CTransformatChannel::setMediaAdapterPass(Memory::TSharedPtr<IMediaAdapter> adapter) {
    if (m_transformat) {
        InputHold hold(this);
        m_transformat->setMediaAdapter(adapter);
    }
    return 0;
}

}  // namespace Corvalent
}  // namespace Norvi
