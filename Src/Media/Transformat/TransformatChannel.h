#pragma once
// Hands one converter's output to everything that wants it: to attached frame
// procedures (callback mode) or, while at least one network sender is attached,
// into a media buffer that the senders drain on their own threads (buffered mode).
// A channel without a converter hands its frames through unconverted.
// In buffered mode the packets of one frame reach the senders together, after
// the last of them is converted: one queue entry per sender, and one wake-up
// call by the frame input (idle senders wake one another in turn).
//
// Threads: attach and detach run on the control thread under the channel mutex;
// the frame input (onChannelFrame) and flushTransformatCache take no lock per frame.
// Once detach has returned, the detached procedure is not called again (detach waits
// for a call running on another thread). A procedure may detach itself from inside
// its own call, but must not call attach or detach of this channel while another
// thread may be detaching that same procedure: each would wait for the other.
// A procedure attached with replay gets the cached group inside attach, under the
// channel mutex: from those calls it must not call attach, detach, destroy or a
// pass-through of this channel.
// The pass-throughs to the converter (description, options, track records, adapter)
// hold the frame input back and wait for the frames in flight, so they fall between
// frames. Called from inside this channel's own frame input (from a procedure) they
// run at once, on that thread. A procedure must not wait for another thread that is
// in a pass-through or destroy of this channel: that call waits for the frame.
// destroy waits for the frames in flight; a frame input that reaches the gate while
// destroy waits returns 0 without touching the channel again. The host stops its
// frame input before destroy returns: no call of the channel may follow it. Called
// from a procedure of this channel, destroy ends the channel when the frame input
// that runs it returns.
// Lock order: m_holdMutex, then m_mutex; the gate and queue locks are taken last.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Media/FrameQueue.h"
#include "Media/Transformat/PacketBatch.h"
#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/Transformat.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Component.h"
#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/SharedPtr.h"
#include "Ostrel/Signal.h"
#include "Quorvane/MediaSender.h"

namespace Norvi {
namespace Corvalent {

class CTransformatChannel {
public:
    // Frame procedure: (media index, packet).
    using FrameProc = Ostrel::TFunction2<void, int, CMediaFrame&>;

    enum { kSignalSlots = 256, kReplayCapacity = 300 };
    enum ChannelOption { TRANS_CACHE_ENABLE = 0 };  // "transCacheEnable": one byte

    // The converter may be null; it is not owned until destroy().
    explicit CTransformatChannel(ITransformat* transformat);
    // Leaves a converter that is still set alive.
    ~CTransformatChannel();
    CTransformatChannel(const CTransformatChannel&) = delete;
    CTransformatChannel& operator=(const CTransformatChannel&) = delete;

    // Waits for the frames in flight, destroys the converter, then the channel.
    void destroy();

    // Sender null: attaches proc (with replay, the cached group of pictures first);
    // returns the count of attached procedures, 0 for a replay-attach of one already
    // attached, -1 on failure. Sender given: adds it to the media buffer; 0, or -1
    // when it is attached already or the buffer cannot be made.
    int attach(const FrameProc* proc, Quorvane::CMediaStreamSender* sender, bool replay);
    // Sender null: the count still attached, or -1. Sender given: 0, or -1 when not attached.
    int detach(const FrameProc* proc, Quorvane::CMediaStreamSender* sender);

    // Frame input: converts the frame and delivers the packets. The converter's
    // putPacket result (0 without a converter or before the parameter is set).
    int onChannelFrame(int mediaIndex, CMediaFrame& frame);
    // Hands on what the converter holds back, when it says it holds any.
    void flushTransformatCache();

    int setOption(int item, const void* value, int length);

    // Pass-through to the converter; 0 without one.
    int setTrack2ChannelPass(int track, unsigned char channel);
    int setTransformatOption(const char* key, void* value, int length);
    int setTransformatParameter(const TransformatParameterEx& param);
    // Without a converter: rtpTime, ssrc and seq of the channel's own record (-1 for a track outside 0..7).
    int getTrackInfoPass(int track, TrackInfo& info);
    int setTrackInfoPass(int track);
    int setMediaAdapterPass(Memory::TSharedPtr<IMediaAdapter> adapter);  // always 0

    // Attribute word of a packet in the media buffer: media index in the top byte,
    // 1 for a key frame or JPEG picture, else 10.
    static unsigned int packetAttr(int mediaIndex, int frameType);

    ITransformat* transformat() const { return m_transformat; }
    // True while a sender is attached: packets go to the media buffer.
    bool isBuffered() const { return m_senderCount.load(std::memory_order_acquire) > 0; }

private:
    int convertFrame(int mediaIndex, CMediaFrame& frame);
    void deliverCallback(int mediaIndex, CMediaFrame& packet, bool continuesFrame);
    // Buffered mode gathers a frame's packets in a batch, put into the buffer after the last.
    void deliverBuffered(CPacketBatch& batch, int mediaIndex, CMediaFrame& frame, CMediaFrame& packet);
    void dropCachedGroup();

    // The frame input enters and leaves this gate; a replay or a converter call
    // closes it and waits for the frames in flight, so a new procedure gets each
    // frame once (in the replay or live) and a converter change falls between
    // frames. destroy closes it for good. Only atomics while nothing holds it.
    class InputScope;
    class InputHold;
    bool enterInput();  // false once the gate is closed for good
    void leaveInput();
    void leaveInputLocked() OSTREL_REQUIRES(m_gateMutex);
    void holdInput();
    void releaseInput();
    void closeInput();
    bool inInputOnThisThread() const;

    ITransformat* m_transformat;
    Ostrel::TSignal2<int, CMediaFrame&> m_signal;
    Ostrel::CMutex m_mutex;  // attach and detach
    TrackInfo m_trackInfo[kMaxMediaCount];
    // Made once under m_mutex and kept to the end; the frame input reads the atomic
    // copies without a lock.
    std::unique_ptr<Quorvane::CMediaBuffer> m_mediaBufferOwner OSTREL_GUARDED_BY(m_mutex);
    std::unique_ptr<CFrameQueue> m_frameQueueOwner OSTREL_GUARDED_BY(m_mutex);
    std::atomic<Quorvane::CMediaBuffer*> m_mediaBuffer{nullptr};
    std::vector<Quorvane::CMediaStreamSender*> m_senders OSTREL_GUARDED_BY(m_mutex);
    std::atomic<int> m_senderCount{0};
    std::atomic<uint8_t> m_parameterSet{0};
    std::atomic<uint8_t> isCache{0};
    Component::TComPtr<IFrameState> m_frameStateRef OSTREL_GUARDED_BY(m_mutex);  // owns the reference
    std::atomic<IFrameState*> m_frameState{nullptr};
    std::atomic<CFrameQueue*> m_frameQueue{nullptr};
    CPacketBatchPool m_batches;  // buffered mode: one batch per frame, reused

    std::atomic<int> m_inputsInFlight{0};
    std::atomic<bool> m_inputHeld{false};
    std::atomic<bool> m_destroyPending{false};
    Ostrel::CMutex m_holdMutex OSTREL_ACQUIRED_BEFORE(m_mutex);  // one hold of the input at a time
    Ostrel::CMutex m_gateMutex;
    Ostrel::CCondition m_gateCv;
    bool m_inputClosed OSTREL_GUARDED_BY(m_gateMutex) = false;
    int m_inputsWaiting OSTREL_GUARDED_BY(m_gateMutex) = 0;
};

// The channel around a converter (may be null); null when it cannot be allocated.
CTransformatChannel* createTransformatChannel(ITransformat* transformat);

} // namespace Corvalent
} // namespace Norvi
