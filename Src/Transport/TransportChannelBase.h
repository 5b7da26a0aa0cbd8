#pragma once
// Pieces every transport channel shares: the callback slots towards the
// session, the media adapter it was given, the diagnose record, the channel-id
// rule and the bounded send backlog of one connection.
//
// Threads:
// - ChannelCallbacks: set and cleared from control threads, called from the
//   reactor, the send path and the adaptation worker. A callable runs with no
//   lock held; replacing or clearing one returns only after every call of the
//   old one on another thread has ended (a callable may clear itself). So a
//   caller must not clear a slot while holding a lock that the callable takes.
// - SendBacklog: any number of pushing threads and one writing thread. The
//   writer gets a handle on the bytes to write and writes them with no lock
//   held; pushing never blocks and never waits for the writer.
// - ChannelAdapter and StreamDiagnoseRecord belong to the channel's own
//   mutex (the channel locks around them).
#include <cstddef>
#include <cstdint>
#include <deque>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Transport/TransportChannel.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/CallGate.h"
#include "Ostrel/Mutex.h"

namespace Norvi {
namespace Corvalent {

// A media's RTP and RTCP channel ids are a pair (2i, 2i + 1): the media index
// of a channel id is the id divided by two. Negative ids name no media (-1 is
// an RTSP text message on the interleaved connection) and give -1.
inline int mediaIndexOfChannel(int channel) { return channel < 0 ? -1 : channel / 2; }

// Key frames restart a viewer's decoding: types 'I', 'J' and the private kinds 1 and 4.
inline bool isChannelKeyFrame(int type) { return isKeyFrameType(type); }

// The record of the string option "TransportOptStreamDiagnose": 4 bytes nobody
// reads, the stream key and the frame key of the stream diagnostics (opaque
// here; stamped on every frame handed to the send-rate adaptation).
struct StreamDiagnoseRecord {
    uint32_t unused = 0;
    unsigned char streamKey[32] = {};
    unsigned char frameKey[8] = {};

    static const char* optionName() { return "TransportOptStreamDiagnose"; }
    // Takes the record from a host value: 0, or -1 for a null value or one
    // shorter than the record (nothing is read past length; nothing changes).
    int set(const void* value, int length);
};
static_assert(sizeof(StreamDiagnoseRecord) == 44 && offsetof(StreamDiagnoseRecord, streamKey) == 4 &&
                  offsetof(StreamDiagnoseRecord, frameKey) == 36,
              "StreamDiagnoseRecord layout");

class ChannelCallbacks {
public:
    ChannelCallbacks() = default;
    ChannelCallbacks(const ChannelCallbacks&) = delete;
    ChannelCallbacks& operator=(const ChannelCallbacks&) = delete;

    // A media callback is taken once: a second one is refused with -1 and the
    // first stays. An empty callable clears the slot (the session leaving) and
    // returns 0; after that a new one may be set.
    int setMediaCallback(const CTransportChannel::MediaCallback& cb);
    // Replace (or clear with an empty callable); 0.
    int setSendCallback(const CTransportChannel::SendCallback& cb);
    void setExceptionCallback(const CTransportChannel::ExceptionCallback& cb);
    void setCommandCallback(const CTransportChannel::CommandCallback& cb);
    // Clears every slot (channel destroy).
    void clear();

    // Each calls the slot's callable when set, with no lock held; false when empty.
    bool media(int channel, const CMediaFrame& frame, TransportInfo* info);
    bool send(int value, const CMediaFrame& frame);
    bool exception(int value);
    bool command(const CMediaFrame& text);

    bool hasMediaCallback();
    bool hasSendCallback();

private:
    enum Slot { kMedia = 0, kSend = 1, kException = 2, kCommand = 3 };

    Ostrel::TCallGate<int> m_gate;
    CTransportChannel::MediaCallback m_media OSTREL_GUARDED_BY(m_gate.lock());
    CTransportChannel::SendCallback m_send OSTREL_GUARDED_BY(m_gate.lock());
    CTransportChannel::ExceptionCallback m_exception OSTREL_GUARDED_BY(m_gate.lock());
    CTransportChannel::CommandCallback m_command OSTREL_GUARDED_BY(m_gate.lock());
};

// The host's media adapter of a channel: taken once, ended once.
class ChannelAdapter {
public:
    ChannelAdapter() = default;
    ~ChannelAdapter();
    ChannelAdapter(const ChannelAdapter&) = delete;
    ChannelAdapter& operator=(const ChannelAdapter&) = delete;

    // 0; -1 for a null adapter or when one is set already (the first stays).
    int set(IMediaAdapter* adapter);
    IMediaAdapter* get() const { return m_adapter; }
    // Ends the adapter through its destroy (once); later calls do nothing.
    void end();

    // Runs one outgoing frame of a media through the adapter and hands each
    // output frame to send (callable taking const CMediaFrame&, returning int).
    // -1 when the adapter refused the frame or a send failed, else 0 (also when
    // the adapter has nothing to send yet).
    template <class Send>
    static int adapt(IMediaAdapter& adapter, int mediaIndex, const CMediaFrame& frame, Send&& send) {
        const int ready = adapter.putFrame(mediaIndex, frame);
        if (ready == -1) return -1;
        if (ready != 1) return 0;
        int result = 0;
        for (;;) {
            CMediaFrame out;
            if (adapter.getFrame(mediaIndex, out) == -1) break;
            if (!out.valid() || out.size() == 0) continue;
            if (send(static_cast<const CMediaFrame&>(out)) < 0) result = -1;
        }
        return result;
    }

private:
    IMediaAdapter* m_adapter = nullptr;
};

// What one connection still has to write: media units (a frame's bytes, which
// leave whole and in order, with nothing between their bytes) and commands
// (RTSP text). A command goes out before the media units not yet started, but
// never inside the unit being written.
//
// Bound: beyond maxBytes of media not yet written (or maxUnits units), the
// connection drops frames until its next key frame: that frame and everything
// after it flow again. A key frame that finds no room clears the units not yet
// started (they are older than it) and is taken even when it alone is over the
// bound, so a large key frame never starves a viewer. The unit in flight is
// never dropped.
class SendBacklog {
public:
    struct Limits {
        size_t maxBytes = 4u << 20;
        size_t maxUnits = 1024;
        size_t maxCommandBytes = 256u << 10;
    };
    enum PushResult {
        kQueued = 0,
        kDropStarted = 1,  // this frame is the first dropped: log and notify once
        kDropped = 2,      // still dropping until a key frame
        kResumed = 3,      // a key frame ended a drop and was queued
        kFlushed = 4,      // a key frame found no room: the units not yet started
                           // were dropped for it (log and notify as for a drop)
    };
    // The next bytes to write: a handle on the unit (shares its packet) and the
    // part of it still to go.
    struct Chunk {
        CMediaFrame frame;
        uint32_t offset = 0;
        uint32_t length = 0;
        bool command = false;
    };
    // The exported record, so the channel hands the figures out as they are.
    using Stats = TransportBacklogStats;

    explicit SendBacklog(const Limits& limits);
    SendBacklog();
    SendBacklog(const SendBacklog&) = delete;
    SendBacklog& operator=(const SendBacklog&) = delete;

    // Never blocks. An invalid or empty frame is ignored (kQueued, nothing kept).
    // The start of a drop (kDropStarted, kFlushed) and its end are logged here;
    // the channel raises its own notice for them.
    PushResult pushMedia(const CMediaFrame& frame);
    // 0, or -1 when the commands waiting are over their bound (the command is refused).
    int pushCommand(const CMediaFrame& text);

    // The writer: false when nothing is waiting. Call consumed with the bytes
    // of that chunk that were written (0..length); a partly written chunk is
    // given again from where it stopped, before anything else.
    bool next(Chunk& chunk);
    void consumed(uint32_t bytes);
    // A unit has been handed to the writer and is not yet written whole (a
    // command or a bypass must wait for it).
    bool unitInFlight();
    bool empty();
    Stats stats();

private:
    struct Unit {
        CMediaFrame frame;
        uint32_t written = 0;
    };

    // The front unit has been handed to the writer (or partly written).
    bool mediaInFlight() const OSTREL_REQUIRES(m_mutex);
    bool commandInFlight() const OSTREL_REQUIRES(m_mutex);
    void dropUnstarted() OSTREL_REQUIRES(m_mutex);
    PushResult pushLocked(const CMediaFrame& frame, uint64_t& queuedBytes, uint64_t& queuedUnits,
                          uint64_t& dropped);

    mutable Ostrel::CMutex m_mutex;
    const Limits m_limits;
    std::deque<Unit> m_media OSTREL_GUARDED_BY(m_mutex);
    std::deque<Unit> m_commands OSTREL_GUARDED_BY(m_mutex);
    uint64_t m_mediaBytes OSTREL_GUARDED_BY(m_mutex) = 0;   // unwritten bytes of m_media
    uint64_t m_commandBytes OSTREL_GUARDED_BY(m_mutex) = 0;
    // What the last next() handed out: a command or the media front.
    bool m_servingCommand OSTREL_GUARDED_BY(m_mutex) = false;
    bool m_served OSTREL_GUARDED_BY(m_mutex) = false;
    bool m_dropping OSTREL_GUARDED_BY(m_mutex) = false;
    uint64_t m_droppedFrames OSTREL_GUARDED_BY(m_mutex) = 0;
    uint64_t m_dropRuns OSTREL_GUARDED_BY(m_mutex) = 0;
};

} // namespace Corvalent
} // namespace Norvi
