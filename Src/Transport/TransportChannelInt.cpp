/*
 * Moves media frames and commands between a host and a main stream socket, with an optional second
 * socket beside it for receiving. Received data enters through onData, passes an optional adapter
 * and ends in the host's callbacks. Outgoing media goes either to a strategy, which later grants
 * bytes through onStrategySend, or to a backlog that drain writes out; commands use that backlog
 * too. Both paths write under one writer lock and yield to each other's half-written unit. Set-up
 * needs the main socket before a separator, receiving also needs a media or command callback, and
 * destroy comes last because it deletes the object.
 */
#include "Transport/TransportChannelInt.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Transport/PLVMediaFrame.h"
#include "Corvalent/Transport/TransportStrategy.h"
#include "Corvalent/Util/PrintLog.h"
#include "Quorvane/NetHandler.h"
#include "Transport/Transport.h"
#include "Transport/TransportTcp.h"

namespace Norvi {
namespace Corvalent {

namespace {

// One row of the table setOption searches: the text key, the numeric option handed to the
// transport, and the smallest value length accepted.
struct StringOption {
    const char* key;
    int option;     // -1: the diagnose record, kept by the channel
    int minLength;  // a shorter value is refused here, whatever the transport would read
};

// Keys are compared exactly, including case and spelling, so "RecvInteval" must stay as it is for
// callers that pass it. The struct rows take their minimum from sizeof, so it follows the struct
// when that grows.
const StringOption kStringOptions[] = {
    {"RecvInteval", transportOptLowSpeedRecv, 4},
    {"TransportOptRecvBuffer", transportOptRecvBuffer, 4},
    {"TransportOptSndBuffer", transportOptSndBuffer, 4},
    {"TransportRtpPacketOptimizing", transportRtpPacketOptimizing, 4},
    {"TransportOptRealTimeRecv", transportOptRealTimeRecv, 1},
    {"TransportOptDynMemSize", transportOptDynMemSize, 4},
    {"TransportOptTOS", transportOptTOS, 4},
    {"transportOptChannelInfo", transportOptChannelInfo, static_cast<int>(sizeof(SsrcChannelInfo))},
    {"transportOptRecvPolicy", transportOptRecvPolicy, static_cast<int>(sizeof(TransportRecvPolicyParam))},
    {"TransportOptStreamDiagnose", -1, static_cast<int>(sizeof(StreamDiagnoseRecord))},
    {"TransportOptRecvMode", transportOptRecvMode, 4},
    {"TransportOptUlvoSendBinary", transportOptUlvoSendBinary, 1},
};

} // namespace

// State and worker-side logic behind the public channel. Two locks split the work: `mutex` covers
// set-up state and the choice of path, `writer` covers bytes going to the socket. Where both are
// held, as in setMain, `mutex` is taken first; taking them the other way round could deadlock.
class CTransportChannelIntImpl {
public:
    explicit CTransportChannelIntImpl(CTransportChannelInterleave* owner) : m_owner(owner) {}
    ~CTransportChannelIntImpl() {
        CV_LOG(LOG_DEBUG, "[%p], CTransportChannelIntImpl destory. \n", static_cast<void*>(this));
    }

    void onData(int channel, const CMediaFrame& frame, TransportInfo*);
    // Returns 0 when the frame was taken, 1 when the backlog began dropping or was flushed, and -1
    // on failure. The caller turns 1 into a host exception once the mutex is released.
    int handOver(const CMediaFrame& frame, int channel) OSTREL_REQUIRES(mutex);
    // The strategy's frame callback: writes a byte grant at the wrapper's cursor (worker thread).
    int onStrategySend(Memory::TSharedPtr<Pelvanor::IMediaFrame>& frame, int grant, bool, const Pelvanor::UserInfo&);
    // Returns the bytes written or the transport's negative result. `available` reports how much
    // the frame still had to send in the segments looked at, which onStrategySend compares with
    // the grant.
    int writeGrant(CPLVMediaFrameImpl& frame, int grant, int& available) OSTREL_REQUIRES(writer);
    // The checks both media sends make before anything is written; logs the refusal.
    bool canSendMedia(const CMediaFrame& frame, int channel) const OSTREL_REQUIRES(mutex);
    // Wires a new transport's data to this channel; null (logged for `who`) if it was not made.
    CTransport* adopt(CTransport* t, const char* who);
    // The main transport is set once; make() builds it only when none is set yet.
    template <class Make>
    int setMain(Make make);
    // Writes what the socket takes now; any thread, never blocks.
    void drain();
    void writeSome() OSTREL_REQUIRES(writer);
    void onWritable() { drain(); }
    // A callback arrived after the separator: receiving starts now (idempotent).
    void startIfSeparated() {
        // Once stop has run, registering a callback no longer starts receiving from here.
        if (stopped.load()) return;
        CTransport* t = nullptr;
        CTransport* ext = nullptr;
        int attr = 0;
        {
            // Only the pointers are read under the lock. startReceive runs after it is released,
            // since received data leads to onData, which may take the same mutex.
            Ostrel::CGuard g(mutex);
            t = separatorSet.load() ? transport : nullptr;
            ext = extSeparatorSet.load() ? extTransport : nullptr;
            attr = extAttr;
        }
        if (t) t->startReceive();
        if (ext && (attr & SendRecvAttrRecv)) ext->startReceive();
    }

    // A channel that was never added and one that was removed give the same answer, false.
    bool enabled(int channel) const OSTREL_REQUIRES(mutex) {
        auto it = channels.find(channel);
        return it != channels.end() && it->second;
    }

    CTransportChannelInterleave* const m_owner;
    Ostrel::CMutex mutex;  // the channel mutex: transports' pointers, table, adapter
    CTransport* transport OSTREL_GUARDED_BY(mutex) = nullptr;
    CTransport* extTransport OSTREL_GUARDED_BY(mutex) = nullptr;
    // The writer's copy of the main transport: set at set-up, cleared in destroy
    // under the writer lock, so a write never meets a closed transport.
    CTransport* writeTransport OSTREL_GUARDED_BY(writer) = nullptr;
    // Direction of the extension socket. Its receive bit decides whether that transport is ever
    // started.
    int extAttr = SendRecvAttrBoth;
    // onData tests these instead of the callables. Each is raised only after its callable is
    // stored, so a raised flag means there is something to call.
    std::atomic<bool> commandFlag{false}, mediaFlag{false}, exceptionFlag{false};
    // Set once a separator is in place: a callback registered later starts
    // receiving then, so the order of set-up calls does not matter.
    std::atomic<bool> separatorSet{false}, extSeparatorSet{false};
    ChannelCallbacks callbacks;
    ChannelAdapter adapter OSTREL_GUARDED_BY(mutex);
    std::map<int, bool> channels OSTREL_GUARDED_BY(mutex);
    // Non-zero sends media through the backlog even when a strategy is set. It is changed by
    // setStrategy kind 1 and read for each frame.
    std::atomic<unsigned char> bypass{0};
    // Owned once accepted; set before it starts, so the worker reads it without the mutex.
    std::atomic<CTransportStrategy*> strategy{nullptr};
    std::atomic<bool> stopped{false};
    Component::TComPtr<IFrameState> frameState;
    // handOver copies its stream and frame keys onto each frame given to the strategy.
    StreamDiagnoseRecord diagnose OSTREL_GUARDED_BY(mutex);

    // Media is pushed under `mutex`, commands are pushed under neither lock, and chunks are taken
    // under `writer`, so neither lock alone covers it.
    SendBacklog backlog;
    Ostrel::CMutex writer;  // one thread writes the backlog at a time
    // Request for another write pass, left for whichever thread holds the writer lock.
    std::atomic<bool> kick{false};
    // Raised when a backlog send returns a negative value and not lowered again. From then on
    // queued media and commands are refused with -1.
    std::atomic<bool> failed{false};
    // Set by destroy under the writer lock, so a writer that gets the lock afterwards sees it and
    // leaves without writing.
    std::atomic<bool> closing{false};
    std::unique_ptr<Quorvane::CWritableNotifier> notifier OSTREL_GUARDED_BY(writer);
    // A strategy frame is partly on the wire: the backlog waits until it is whole.
    bool strategyOpen OSTREL_GUARDED_BY(writer) = false;
};

// ---- receive dispatch ----

void CTransportChannelIntImpl::onData(int channel, const CMediaFrame& frame, TransportInfo*) {
    if (!frame.valid()) {
        // The transport's exception report: the int names what failed.
        if (!exceptionFlag) return;
        // The strategy is paused and emptied before the host hears of the failure, so it is
        // already quiet if the host reacts inside the callback.
        if (CTransportStrategy* s = strategy.load()) {
            s->pause();
            s->resetbuffer();
        }
        callbacks.exception(channel);
        return;
    }
    if (channel != -1 && mediaFlag) {
        IMediaAdapter* a = nullptr;
        {
            Ostrel::CGuard g(mutex);
            a = adapter.get();
            if (a) {
                const int index = mediaIndexOfChannel(channel);
                // A result of 1 means the adapter has output ready. One input may give several
                // frames, so getFrame is repeated until it returns -1.
                if (a->putFrame(index, frame) == 1) {
                    for (;;) {
                        CMediaFrame out;
                        if (a->getFrame(index, out) == -1) break;
                        // The mutex is released around the host's callback so the host can call
                        // back into the channel. It must be taken again before the next getFrame,
                        // and also because the guard releases it at the end of the scope.
                        mutex.leave();
                        callbacks.media(channel, out, nullptr);
                        mutex.enter();
                    }
                }
            }
        }
        // Without an adapter the frame goes on unchanged. The pointer is only compared with null
        // here, as the lock is already gone.
        if (!a) callbacks.media(channel, frame, nullptr);
        return;
    }
    if (channel == -1 && commandFlag) {
        callbacks.command(frame);
        return;
    }
    // Reached when no callback is registered for this kind of data. The frame is dropped and the
    // three flags are logged to show which one was missing.
    CV_LOG(LOG_INFO, "[%p], the channel: %d don't setMediaCallback, mask[0]=%d, mask[1]=%d, mask[2]=%d\n",
           static_cast<void*>(m_owner), channel, commandFlag ? 1 : 0, mediaFlag ? 1 : 0, exceptionFlag ? 1 : 0);
}

// ---- sending ----

int CTransportChannelIntImpl::handOver(const CMediaFrame& in, int channel) {
    if (failed) return -1;
    if (CTransportStrategy* s = strategy.load(); s && !bypass) {
        CMediaFrame stamped(in);
        stamped.setTransportChannel(static_cast<unsigned int>(channel));
        CPLVMediaFrameImpl* wrapper = new (std::nothrow) CPLVMediaFrameImpl(stamped);
        if (!wrapper) return -1;
        // The shared pointer takes the wrapper over at once, so each later way out of this branch
        // releases this reference.
        Memory::TSharedPtr<Pelvanor::IMediaFrame> held(wrapper);
        Pelvanor::StreamKeyInfo streamKey;
        Pelvanor::FrameKeyInfo frameKey;
        // The copy length comes from the destination arrays, so the matching fields in the
        // diagnose record must be at least that long.
        std::memcpy(streamKey.bytes, diagnose.streamKey, sizeof(streamKey.bytes));
        std::memcpy(frameKey.bytes, diagnose.frameKey, sizeof(frameKey.bytes));
        wrapper->setUniqueKeyInfo(streamKey, frameKey);
        s->pushFrame(held);  // a frame the policy refuses is logged there and lost
        if (frameState && frameState->IsNeedCalcBitrate()) {
            frameState->onInputFrame(channel, wrapper->getType(), wrapper->getPts(), stamped.getPts(0), wrapper->length());
        }
        return 0;
    }
    CMediaFrame frame(in);
    const Lumivo::CMediaFrame head = in.getExtHead();
    if (head.valid() && head.size() > 0) {
        // The head leaves first, in the same unit: one frame holds both.
        CMediaFrame joined(head.size() + in.size(), 0);
        // The joined buffer needs room for both parts: a 12-byte head and a 1000-byte body need
        // 1012 bytes. If it cannot be had, the frame is refused before anything is queued.
        if (!joined.valid()) return -1;
        joined.putBuffer(head.getBuffer(), head.size());
        joined.putBuffer(in.getBuffer(), in.size());
        // The joined frame is a new object, so type, time stamp and sequence are carried over by
        // hand. writeSome later passes the type to the transport.
        joined.setType(in.getType());
        joined.setPts(in.getPts());
        joined.setSequence(in.getSequence());
        frame = joined;
    }
    frame.setTransportChannel(static_cast<unsigned int>(channel));
    const SendBacklog::PushResult r = backlog.pushMedia(frame);
    if (r == SendBacklog::kDropStarted || r == SendBacklog::kFlushed) {
        CV_LOG(LOG_WARN, "[%p], connection cannot keep up, dropping to the next key frame\n",
               static_cast<void*>(m_owner));
        // Reported after the channel mutex is let go (the host may call back in).
        return 1;
    }
    return 0;
}

// The order matters: the channel table is consulted only for a valid frame, an existing transport
// and a non-negative channel, so the log names the first thing that is wrong.
bool CTransportChannelIntImpl::canSendMedia(const CMediaFrame& frame, int channel) const {
    void* self = static_cast<void*>(m_owner);
    if (!frame.valid()) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::sendMedia >>> frame is not valid.\n", self);
        return false;
    }
    if (!transport) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::sendMedia >>> setInterleaveChannelSock first.\n", self);
        return false;
    }
    if (channel < 0) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::sendMedia >>> invalid parameter %d.\n", self, channel);
        return false;
    }
    if (!enabled(channel)) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::sendMedia >>> channel %d is not enabled.\n", self, channel);
        return false;
    }
    return true;
}

// Takes the result of a create call directly, so callers need a single null check. The data
// callback is bound here, before the transport is published or started, so no received data can
// arrive without a receiver.
CTransport* CTransportChannelIntImpl::adopt(CTransport* t, const char* who) {
    if (!t) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::%s >>> create transport object failed.\n",
               static_cast<void*>(m_owner), who);
        return nullptr;
    }
    t->setDataCallback(CTransport::DataProc(this, &CTransportChannelIntImpl::onData));
    return t;
}

template <class Make>
int CTransportChannelIntImpl::setMain(Make make) {
    // The mutex is held from the test to the assignment, so two callers cannot both set a main
    // transport. A second call fails before make() runs and leaves its socket untouched.
    Ostrel::CGuard g(mutex);
    if (transport) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setInterleaveChannelSock >>> interleave channel sock has been set already.\n",
               static_cast<void*>(m_owner));
        return -1;
    }
    CTransport* t = adopt(make(), "setInterleaveChannelSock");
    if (!t) return -1;
    transport = t;
    // The writer lock is nested inside the mutex here. Senders that get past canSendMedia
    // therefore find writeTransport already filled in.
    Ostrel::CGuard w(writer);
    writeTransport = t;
    return 0;
}

// Lets any number of threads ask for writing while one does it. Suppose A is writing and B queues
// a frame: B raises the kick, fails tryEnter and leaves, and A's exchange sees the kick and writes
// again. If B's kick lands after A's last exchange but before A lets go, the outer loop tests it
// once more, so the frame is not left waiting.
void CTransportChannelIntImpl::drain() {
    kick.store(true);
    while (kick.load()) {
        if (!writer.tryEnter()) return;  // the writer in flight sees the kick
        while (kick.exchange(false)) writeSome();
        writer.leave();
    }
}

void CTransportChannelIntImpl::writeSome() {
    CTransport* t = writeTransport;
    // While a strategy frame is partly written, backlog bytes would land in the middle of it.
    // onStrategySend drains again when that frame is complete.
    if (!t || closing || failed || strategyOpen) return;
    SendBacklog::Chunk c;
    while (backlog.next(c)) {
        // Marks the chunk that completes its frame. For a 3000-byte frame, offset 2000 with length
        // 1000 reaches 3000 and is sent as the unit's end; offset 1000 with the same length is
        // sent with more to follow.
        const bool last = c.offset + c.length >= c.frame.size();
        const int mode = c.command ? CTransportTcp::kSendCommand
                                   : (last ? CTransportTcp::kSendUnitEnd : CTransportTcp::kSendUnitMore);
        int r = t->send(c.frame.getBuffer() + c.offset, static_cast<int>(c.length), mode, c.command ? 0 : c.frame.getType());
        if (r < 0) {
            // Each chunk taken with next is answered by one consumed call, here with zero bytes
            // since nothing was accepted.
            backlog.consumed(0);
            CV_LOG(LOG_WARN, "[%p], send failed\n", static_cast<void*>(m_owner));
            failed = true;  // the transport reports the broken connection itself
            return;
        }
        if (c.command && r > 0) r = static_cast<int>(c.length);  // a command is taken whole
        // The count is capped at the chunk length, so the backlog is not moved past what it handed
        // out. With a 1000-byte chunk, a return of 1004 counts as 1000.
        backlog.consumed(static_cast<uint32_t>(r > static_cast<int>(c.length) ? c.length : r));
        // A short positive count does not end the loop; the next round offers what is left. Only a
        // send that takes nothing stops it.
        if (r == 0) {
            // The socket is full: go on when it has room again.
            Memory::TSharedPtr<Quorvane::CSock> s = t->getSock();
            // Arming leads to onWritable, which calls drain, so writing resumes without another
            // send from the host.
            if (notifier && s && notifier->arm(s->GetHandle()) != 0) {
                CV_LOG(LOG_WARN, "[%p], cannot watch the connection for room\n", static_cast<void*>(m_owner));
            }
            return;
        }
    }
}

// Writes up to `grant` bytes over at most two segments. With 12 bytes left in the first, 500 in
// the next and a grant of 100, it sends 12, then 88 marked as more to follow, sets `available` to
// 512 and returns 100. An empty segment or a grant below 1 writes nothing.
int CTransportChannelIntImpl::writeGrant(CPLVMediaFrameImpl& f, int grant, int& available) {
    CTransport* t = writeTransport;
    available = f.getBufferLeftlen();
    const int type = f.getType();
    if (available < 1 || grant < 1) return 0;
    if (available == grant) return t->send(f.buffer(), available, CTransportTcp::kSendUnitEnd, type);
    if (available > grant) return t->send(f.buffer(), grant, CTransportTcp::kSendUnitMore, type);
    // The grant runs past this segment (the head): finish it, then go on into the body.
    const int first = t->send(f.buffer(), available, CTransportTcp::kSendUnitMore, type);
    // A short or failed first write ends the call, because body bytes must not overtake the rest
    // of the head. The cursor has not been moved yet, so nothing needs undoing.
    if (first != available) return first;
    // Moving the cursor makes buffer() and getBufferLeftlen() refer to the next segment.
    f.seek(first);
    const int rest = grant - available;
    const int next = f.getBufferLeftlen();
    int second = 0;
    if (next > 0) {
        // If the segment outlasts the remaining grant, the unit stays open; otherwise it is sent
        // to its end. With 88 bytes of grant left and 50 in the segment, 50 go out and the total
        // falls short of the grant.
        second = next > rest ? t->send(f.buffer(), rest, CTransportTcp::kSendUnitMore, type)
                             : t->send(f.buffer(), next, CTransportTcp::kSendUnitEnd, type);
    }
    available += next;
    f.seek(-first);  // the library moves the cursor by what we report
    return second < 0 ? second : first + second;
}

// Called by the strategy with a frame and a byte allowance. Returning 0 tells it that nothing was
// taken, while -1 means the frame is not the wrapper type handOver creates.
int CTransportChannelIntImpl::onStrategySend(Memory::TSharedPtr<Pelvanor::IMediaFrame>& frame, int grant, bool,
                                             const Pelvanor::UserInfo&) {
    CPLVMediaFrameImpl* f = dynamic_cast<CPLVMediaFrameImpl*>(frame.get());
    if (!f) return -1;
    int result = 0;
    int available = 0;
    bool opened = false;
    {
        Ostrel::CGuard w(writer);
        if (!writeTransport || closing) return 0;
        // A unit of the backlog is half written: this frame waits for the next grant.
        if (!strategyOpen && backlog.unitInFlight()) return 0;
        result = writeGrant(*f, grant, available);
        if (result > 0) {
            // seek(0) gives the cursor without moving it, and the new bytes are added because the
            // library has not advanced it yet. At 600 of 1000 bytes, a write of 400 closes the
            // frame and a write of 300 leaves it open.
            const int at = f->seek(0) + result;
            strategyOpen = at < f->length();
        }
        // Copied while the lock is held, as the flag may change once it is released.
        opened = strategyOpen;
    }
    // Statistics and the send callback run after the writer lock is released, so they do not hold
    // up other writers.
    if (result >= 0 && frameState && frameState->getSendProcFlag()) {
        CFrameInfo info;
        if (frameState->GetFrameInfo(&info, f->getChannel(), 0, f, f->getPts())) {
            // The frame counts as finished only when the grant was written in full and was exactly
            // what remained. Anything else is reported as a partial send.
            if (result == grant && available == grant) {
                frameState->onSendProc(&info, 80, f->length());
            } else {
                frameState->onSendPartProc(&info, result, available);
            }
        }
    }
    if (CTransportStrategy* s = strategy.load()) {
        if (callbacks.hasSendCallback()) callbacks.send(s->frameSize(0), f->getMediaFrame());
    }
    if (!opened) drain();  // what the backlog held back may go now
    return result;
}

// ---- the channel ----

int CTransportChannelInterleave::stallCode() { return (CTransportTcp::kReasonSendStalled << 16) | EAGAIN; }

// m_impl stays null until create fills it in, and the destructor's delete accepts null.
CTransportChannelInterleave::CTransportChannelInterleave() : m_impl(nullptr) { m_transMode = TransModeInterleave; }

CTransportChannelInterleave::~CTransportChannelInterleave() { delete m_impl; }

// Builds the channel in steps that can each fail and returns null on failure. Deleting `c` also
// frees an implementation that was made before the notifier failed.
CTransportChannelInterleave* CTransportChannelInterleave::create() {
    CTransportChannelInterleave* c = new (std::nothrow) CTransportChannelInterleave();
    if (!c) return nullptr;
    c->m_impl = new (std::nothrow) CTransportChannelIntImpl(c);
    bool ok = false;
    if (CTransportChannelIntImpl* impl = c->m_impl) {
        // No other thread knows the object yet; the lock is taken because the notifier is declared
        // as guarded by it.
        Ostrel::CGuard w(impl->writer);
        impl->notifier.reset(new (std::nothrow) Quorvane::CWritableNotifier(
            Quorvane::CWritableNotifier::Proc(impl, &CTransportChannelIntImpl::onWritable)));
        ok = impl->notifier != nullptr;
    }
    if (!ok) {
        delete c;
        return nullptr;
    }
    return c;
}

// Tears down in dependency order: the strategy's calls end first, then writing, then the
// transports, and only then the adapter, callbacks and strategy they use. The object is gone on
// return, so the caller must not touch it again.
void CTransportChannelInterleave::destroy() {
    CTransportChannelIntImpl& m = *m_impl;
    // First, with no lock held: close waits for a grant in flight, which takes the writer lock.
    if (CTransportStrategy* s = m.strategy.load()) {
        s->setFrameCallback(CTransportStrategy::FrameCallback());
        s->close();
    }
    CTransport* main = nullptr;
    CTransport* ext = nullptr;
    {
        // Waits for a write in flight; the notifier's own call only tries the
        // writer lock, so ending it here cannot wait on us.
        Ostrel::CGuard w(m.writer);
        m.closing = true;
        m.writeTransport = nullptr;
        m.notifier.reset();
    }
    {
        // The pointers are taken out under the lock and closed after it. Calls that arrive in
        // between find null and fail instead of using a closing transport.
        Ostrel::CGuard g(m.mutex);
        main = m.transport;
        ext = m.extTransport;
        m.transport = nullptr;
        m.extTransport = nullptr;
    }
    for (CTransport* t : {main, ext}) {
        if (!t) continue;
        t->stopReceive();
        t->close();  // the transport ends itself
    }
    {
        // Ended after both transports have been stopped and closed, since onData works with the
        // adapter.
        Ostrel::CGuard g(m.mutex);
        m.adapter.end();
    }
    m.callbacks.clear();
    m.frameState = Component::TComPtr<IFrameState>();
    // An accepted strategy belongs to the channel and is deleted here. This follows the closing of
    // the transports because onData uses it when it reports an exception.
    delete m.strategy.exchange(nullptr);
    delete this;
}

// Capturing by reference is fine because setMain runs the lambda before it returns, if at all.
int CTransportChannelInterleave::setInterleaveChannelSock(int fd, bool closeFd) {
    return m_impl->setMain([&] { return CTransport::create(0, fd, closeFd); });
}

int CTransportChannelInterleave::setInterleaveChannelSock(Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd) {
    return m_impl->setMain([&] { return CTransport::create(0, sock, closeFd); });
}

// Unlike the main socket, the extension can be replaced: a second call closes the old transport
// and installs the new one. If creation then fails, the channel is left without an extension.
int CTransportChannelInterleave::addInterleaveChannelSock(Memory::TSharedPtr<Quorvane::CSock>& sock, SendRecvAttr attr,
                                                          bool closeFd) {
    CTransportChannelIntImpl& m = *m_impl;
    CTransport* old = nullptr;
    {
        Ostrel::CGuard g(m.mutex);
        old = m.extTransport;
        m.extTransport = nullptr;
    }
    if (old) {
        CV_LOG(LOG_INFO, "[%p], interleave extension channel sock has been set already.\n", static_cast<void*>(this));
        // Stopped and closed with the mutex free, because data still being delivered may need it
        // in onData.
        old->stopReceive();
        old->close();
    }
    CTransport* t = m.adopt(CTransport::create(0, sock, closeFd), "addInterleaveChannelSock");
    if (!t) return -1;
    Ostrel::CGuard g(m.mutex);
    m.extTransport = t;
    m.extAttr = attr;
    return 0;
}

// Needs the main socket first. It starts receiving itself when a callback is already registered;
// otherwise the later registration does so.
int CTransportChannelInterleave::setStreamSeparator(IStreamSeparator* separator, bool flag) {
    CTransportChannelIntImpl& m = *m_impl;
    if (!separator) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setStreamSeparator >>> invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    CTransport* t = nullptr;
    {
        Ostrel::CGuard g(m.mutex);
        t = m.transport;
    }
    if (!t) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setStreamSeparator >>> setInterleaveChannelSock first.\n",
               static_cast<void*>(this));
        return -1;
    }
    const int r = t->setStreamSeparator(separator, flag);
    // Raised before the callback flags are read, while registration raises its flag before reading
    // this one. Whichever comes second sees the other and starts receiving.
    if (r == 0) m.separatorSet = true;
    if (r == 0 && (m.commandFlag || m.mediaFlag)) t->startReceive();
    return r;
}

// Works on the extension transport chosen by addInterleaveChannelSock. The fd is only tested here
// for being positive, so 0 is refused.
int CTransportChannelInterleave::setStreamSeparatorByFd(IStreamSeparator* separator, int fd, bool flag) {
    CTransportChannelIntImpl& m = *m_impl;
    if (!separator || fd <= 0) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setStreamSeparator >>> invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    CTransport* t = nullptr;
    int attr = 0;
    {
        Ostrel::CGuard g(m.mutex);
        t = m.extTransport;
        attr = m.extAttr;
    }
    if (!t) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setStreamSeparatorByFd >>> addInterleaveChannelSock first.\n",
               static_cast<void*>(this));
        return -1;
    }
    const int r = t->setStreamSeparator(separator, flag);
    if (r == 0) m.extSeparatorSet = true;
    // A send-only extension accepts the separator but is not started.
    if (r == 0 && (m.commandFlag || m.mediaFlag) && (attr & SendRecvAttrRecv)) t->startReceive();
    return r;
}

int CTransportChannelInterleave::getSeparatorStatisticalInfo(IStreamSeparator::StatisticalInfo& info) {
    CTransportChannelIntImpl& m = *m_impl;
    Ostrel::CGuard g(m.mutex);
    if (!m.transport) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::getSeparatorStatisticalInfo >>> setStreamSeparator first.\n",
               static_cast<void*>(this));
        return -1;
    }
    // Called with the mutex held, so destroy cannot detach and close the transport during the
    // query.
    return m.transport->getStatisticalInfo(info);
}

int CTransportChannelInterleave::addInterleaveChannel(int channel) {
    if (channel < 0) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::addInterleaveChannel >>> invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    Ostrel::CGuard g(m_impl->mutex);
    // Adding a channel twice is harmless, and adding a removed one enables it again.
    m_impl->channels[channel] = true;
    return 0;
}

int CTransportChannelInterleave::removeInterleaveChannel(int channel) {
    if (channel < 0) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::removeInterleaveChannel >>> invalid parameter.\n",
               static_cast<void*>(this));
        return -1;
    }
    Ostrel::CGuard g(m_impl->mutex);
    // The entry stays in the table with the value false, which `enabled` treats like a missing
    // one.
    m_impl->channels[channel] = false;
    return 0;
}

// One strategy is accepted for the life of the channel. On success the channel owns it and destroy
// deletes it.
int CTransportChannelInterleave::setTransStrategyProcessor(CTransportStrategy* strategy) {
    if (!strategy) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setTransStrategyProcessor >>> invalid parameter.\n",
               static_cast<void*>(this));
        return -1;
    }
    CTransportChannelIntImpl& m = *m_impl;
    CTransportStrategy* expected = nullptr;
    // The exchange succeeds only while the slot is null, so of two callers at once exactly one
    // wins and the other's strategy is left alone.
    if (!m.strategy.compare_exchange_strong(expected, strategy)) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setTransStrategyProcessor >>> transport strategy has been set already.\n",
               static_cast<void*>(this));
        return -1;
    }
    const int r = strategy->setFrameCallback(
        CTransportStrategy::FrameCallback(&m, &CTransportChannelIntImpl::onStrategySend));
    // The pointer is withdrawn when the callback is refused, so destroy will not delete a strategy
    // the channel did not accept; it stays with the caller.
    if (r != 0) {
        m.strategy.store(nullptr);
        return r;
    }
    // Started last, when both the slot and the callback are in place, because grants may come as
    // soon as it runs.
    strategy->start();
    return 0;
}

int CTransportChannelInterleave::setMediaAdapter(IMediaAdapter* adapter) {
    if (!adapter) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setMediaAdapter >>> invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    Ostrel::CGuard g(m_impl->mutex);
    if (m_impl->adapter.set(adapter) != 0) {
        CV_LOG(LOG_INFO, "[%p], CTransportChannelInterleave::setMediaAdapter >>> media adaptor has been set already.\n",
               static_cast<void*>(this));
        return -1;
    }
    return 0;
}

int CTransportChannelInterleave::setMediaCallback(MediaCallback callback) {
    CTransportChannelIntImpl& m = *m_impl;
    if (m.callbacks.setMediaCallback(callback) != 0) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setMediaCallback >>> media call back has been set already.\n",
               static_cast<void*>(this));
        return -1;
    }
    // An empty callable is the session leaving: later frames have nobody to go to.
    m.mediaFlag = !callback.empty();
    // With an empty callable the flag is now down, and onData logs and drops media instead of
    // calling the host.
    if (m.mediaFlag) m.startIfSeparated();
    return 0;
}

int CTransportChannelInterleave::setCommandCallback(CommandCallback callback) {
    CTransportChannelIntImpl& m = *m_impl;
    if (m.commandFlag) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setCommandCallback >>> cmd call back has been set already.\n",
               static_cast<void*>(this));
        return -1;
    }
    // Stored before the flag goes up, since a transport may already be delivering and onData calls
    // the callable as soon as it sees the flag.
    m.callbacks.setCommandCallback(callback);
    m.commandFlag = true;
    m.startIfSeparated();
    return 0;
}

int CTransportChannelInterleave::setExceptionCallback(ExceptionCallback callback) {
    CTransportChannelIntImpl& m = *m_impl;
    // An empty callable only lowers the flag. That silences exceptions and makes room for a new
    // callback, which would otherwise be refused.
    if (callback.empty()) {
        m.exceptionFlag = false;
        return 0;
    }
    if (m.exceptionFlag) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setExceptionCallback >>> exception call back has been set already.\n",
               static_cast<void*>(this));
        return -1;
    }
    m.callbacks.setExceptionCallback(callback);
    m.exceptionFlag = true;
    return 0;
}

int CTransportChannelInterleave::setSendCallback(SendCallback callback) { return m_impl->callbacks.setSendCallback(callback); }

// Assigned without a lock while handOver and onStrategySend read it, so it belongs in set-up,
// before frames flow.
void CTransportChannelInterleave::setFrameState(Component::TComPtr<IFrameState> frameState) {
    m_impl->frameState = frameState;
}

// Sends one frame through the adapter, if there is one, and then through handOver. A return of 0
// means the frame was accepted, not that it has left: it may wait in the adapter, the strategy or
// the backlog.
int CTransportChannelInterleave::sendMedia(const CMediaFrame& frame, int channel, int) {
    CTransportChannelIntImpl& m = *m_impl;
    int result = 0;
    bool stalled = false;
    {
        Ostrel::CGuard g(m.mutex);
        if (!m.canSendMedia(frame, channel)) return -1;
        if (IMediaAdapter* a = m.adapter.get()) {
            // The adapter answers -1 for a refused frame and 1 when output is ready. With other
            // answers nothing is handed over by this call, which still succeeds.
            const int ready = a->putFrame(mediaIndexOfChannel(channel), frame);
            if (ready == -1) {
                CV_LOG(LOG_DEBUG, "[%p], CTransportChannelInterleave::sendMedia >>> adapt media failed.\n",
                       static_cast<void*>(this));
                return -1;
            }
            if (ready == 1) {
                for (;;) {
                    CMediaFrame out;
                    if (a->getFrame(mediaIndexOfChannel(channel), out) == -1) break;
                    if (!out.valid() || out.size() == 0) continue;
                    const int r = m.handOver(out, channel);
                    // Remembered across all frames of this input, so several drops lead to one
                    // exception call.
                    stalled = stalled || r == 1;
                    result = r < 0 ? -1 : 0;
                }
            }
        } else {
            const int r = m.handOver(frame, channel);
            stalled = r == 1;
            result = r < 0 ? -1 : 0;
        }
        if (result < 0) {
            CV_LOG(LOG_WARN, "[%p], CTransportChannelInterleave::sendMedia error. ret = %d \n", static_cast<void*>(this), result);
        }
    }
    // Called with the mutex released so the host may use the channel from inside. The code has the
    // stall reason above the low 16 bits and EAGAIN in them, which is 11 on Linux.
    if (stalled && m.exceptionFlag) m.callbacks.exception(stallCode());
    if (result < 0) return -1;
    m.drain();
    // Read after the drain, so a connection that broke while writing this very frame is reported
    // to this caller.
    return m.failed ? -1 : 0;
}

// Sends a window of the frame straight to the main transport, past adapter, strategy and backlog.
// The mutex is held throughout, which keeps the transport attached, and the transport's own result
// is returned.
int CTransportChannelInterleave::sendMedia(const CMediaFrame& frame, int channel, unsigned length, unsigned offset) {
    CTransportChannelIntImpl& m = *m_impl;
    Ostrel::CGuard g(m.mutex);
    if (!m.canSendMedia(frame, channel)) return -1;
    const Lumivo::CMediaFrame head = frame.getExtHead();
    // The window counts bytes of the frame alone, so a frame with a separate head is refused
    // rather than sent without it.
    if (head.valid() && head.size() > 0) {
        CV_LOG(LOG_ERR, "[%p], media data is invalid\n", static_cast<void*>(this));
        return -1;
    }
    // The window must lie in the frame (the caller's promise is not trusted).
    if (offset > frame.size() || length > frame.size() - offset) return -1;
    // A whole message: the transport never puts it inside a unit being written.
    return m.transport->send(frame.getBuffer() + offset, static_cast<int>(length));
}

int CTransportChannelInterleave::sendCommand(const CMediaFrame& frame) {
    // An invalid frame is passed on with length 0 so its size is not asked for; the other overload
    // then refuses it.
    return sendCommand(frame, frame.valid() ? frame.size() : 0, 0);
}

// Queues a command and tries to write it at once. The returned length means it was queued and no
// failure was seen; the bytes may still be waiting for room.
int CTransportChannelInterleave::sendCommand(const CMediaFrame& frame, unsigned length, unsigned offset) {
    CTransportChannelIntImpl& m = *m_impl;
    bool haveTransport = false;
    {
        Ostrel::CGuard g(m.mutex);
        haveTransport = m.transport != nullptr;
    }
    if (!haveTransport || !frame.valid() || !frame.getBuffer()) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::sendCommand >>> setInterleaveChannelSock first. \n",
               static_cast<void*>(this));
        return -1;
    }
    // A missing command callback is logged but does not stop the command.
    if (!m.commandFlag) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::sendCommand >>> cmd call back has not been set.\n",
               static_cast<void*>(this));
    }
    // Subtracting avoids a wrapped sum. With size 100, offset 40 and length 4294967290, a 32-bit
    // sum would be 34 and pass, whereas 100 - 40 = 60 is less than the length and the call is
    // refused.
    if (offset > frame.size() || length > frame.size() - offset || length == 0) return -1;
    if (m.failed) return -1;
    // Commands queue with the media: they leave between units, in order, and
    // whole, also while the socket is full for a moment.
    Lumivo::CMediaFrame packet = frame.getPacket();
    // Turns the frame's start into an offset within its packet. If the frame begins 40 bytes into
    // the packet and the caller's offset is 10, the new window starts at byte 50.
    const unsigned base = static_cast<unsigned>(frame.getBuffer() - packet.getBuffer());  // frame may be a window
    CMediaFrame text = (offset == 0 && length == frame.size()) ? frame : CMediaFrame(packet, base + offset, length);
    if (!text.valid() || text.size() != length) return -1;
    // The queue of waiting commands is bounded. A refusal affects this command only and does not
    // mark the connection as failed.
    if (m.backlog.pushCommand(text) != 0) {
        CV_LOG(LOG_WARN, "[%p], commands waiting over their bound, command refused\n", static_cast<void*>(this));
        return -1;
    }
    m.drain();
    return m.failed ? -1 : static_cast<int>(length);
}

// `value` is untyped, so the caller must match it to the kind: an unsigned char for 1, an int for
// 0 and 2, a ChannelPolicy for 3. A wrong type cannot be detected here.
int CTransportChannelInterleave::setStrategy(int kind, void* value) {
    if (!value) {
        CV_LOG(LOG_ERR, "[%p], set config failed, invalid parameter\n", static_cast<void*>(this));
        return -1;
    }
    CTransportStrategy* s = m_impl->strategy.load();
    switch (kind) {
    case 1:
        // Works without a strategy, so bypass can be set before one is installed.
        m_impl->bypass = *static_cast<unsigned char*>(value);
        return 0;
    case 0:
        if (!s) {
            CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setStrategy error. \n", static_cast<void*>(this));
            return -1;
        }
        s->setAlgorithm(*static_cast<int*>(value));
        return 0;
    case 2:
        if (!s) {
            CV_LOG(LOG_ERR, "[%p], invalid parameter[%p , %p]\n", static_cast<void*>(this), value, static_cast<void*>(s));
            return -1;
        }
        return s->setBufferStrategy(*static_cast<int*>(value));
    case 3:
        if (!s) {
            CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setStrategy error. \n", static_cast<void*>(this));
            return -1;
        }
        return s->setChannelStrategy(*static_cast<CTransportStrategy::ChannelPolicy*>(value));
    default:
        return -1;
    }
}

// Only the bypass value, kind 1, can be read back; other kinds are logged and refused.
int CTransportChannelInterleave::getStrategy(int kind, void* value) {
    if (!value) {
        CV_LOG(LOG_ERR, "[%p], getStrategy, invalid args \n", static_cast<void*>(this));
        return -1;
    }
    if (kind == 1) {
        *static_cast<unsigned char*>(value) = m_impl->bypass;
        return 0;
    }
    CV_LOG(LOG_ERR, "[%p], getStrategy, invalid optName:%d \n", static_cast<void*>(this), kind);
    return -1;
}

// Sets an option by its text key and needs the main transport, even for the diagnose record the
// channel keeps itself. "TransportOptTOS" with a 2-byte value is refused, since its row asks for
// 4.
int CTransportChannelInterleave::setOption(const char* key, void* value, int length) {
    CTransportChannelIntImpl& m = *m_impl;
    Ostrel::CGuard g(m.mutex);
    if (!m.transport) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setOption >>> setInterleaveChannelSock first.\n",
               static_cast<void*>(this));
        return -1;
    }
    // A null key skips the search and is reported as unsupported, like an unknown one.
    if (key) {
        for (const StringOption& o : kStringOptions) {
            if (std::strcmp(key, o.key) != 0) continue;
            if (!value || length < o.minLength) {
                CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setOption >>> %s: value of %d bytes refused.\n",
                       static_cast<void*>(this), key, length);
                return -1;
            }
            // Negative entries stay in the channel, where handOver reads them under this same
            // mutex. Other results are reduced to 0 or -1 for the caller.
            if (o.option < 0) return m.diagnose.set(value, length);
            return m.transport->setOption(o.option, value, length) < 0 ? -1 : 0;
        }
    }
    CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::setOption >>> unsupport option.\n", static_cast<void*>(this));
    return -1;
}

// Takes the transport's numeric option, not the text key setOption uses, and returns the
// transport's result unchanged.
int CTransportChannelInterleave::getOption(int option, void* value, int length) {
    if (!m_impl) {
        CV_LOG(LOG_ERR, "m_impl is null\n");
        return -1;
    }
    Ostrel::CGuard g(m_impl->mutex);
    if (!m_impl->transport) {
        CV_LOG(LOG_ERR, "m_transport is null\n");
        return -1;
    }
    return m_impl->transport->getOption(option, value, length);
}

// Passes the frame to the main transport after releasing the mutex. On the early returns `done`
// keeps the value the caller gave it.
void CTransportChannelInterleave::UpDateRecvbuf(const CMediaFrame& frame, bool& done, int) {
    if (!m_impl) {
        CV_LOG(LOG_ERR, "m_impl is null\n");
        return;
    }
    CTransport* t = nullptr;
    {
        Ostrel::CGuard g(m_impl->mutex);
        t = m_impl->transport;
    }
    if (!t) {
        CV_LOG(LOG_ERR, "m_transport is null\n");
        return;
    }
    t->UpDateRecvbuf(frame, done);
}

// Ends receiving on both sockets but leaves them attached, so sending is still possible until
// destroy.
void CTransportChannelInterleave::stop() {
    CTransportChannelIntImpl& m = *m_impl;
    // Raised before the transports are stopped, so a callback registered from now on does not
    // start them again.
    m.stopped = true;
    CTransport* main = nullptr;
    CTransport* ext = nullptr;
    {
        Ostrel::CGuard g(m.mutex);
        main = m.transport;
        ext = m.extTransport;
    }
    if (!main) {
        CV_LOG(LOG_ERR, "[%p], CTransportChannelInterleave::stop failed. \n", static_cast<void*>(this));
        return;
    }
    // Runs without the mutex because onData may need it to finish a delivery already under way.
    main->stopReceive();
    if (ext) ext->stopReceive();
}

SendBacklog::Stats CTransportChannelInterleave::backlogStats() { return m_impl->backlog.stats(); }

} // namespace Corvalent
} // namespace Norvi
