#pragma once
// Base of the transport channels a media session sends into and receives from.
//
// What a session relies on, whichever channel it is given:
// - setMediaCallback takes one callback; a second is refused with -1 and the
//   first stays. An empty callback clears it (the session leaving), and
//   returns once no call of the old one runs on another thread.
// - setSendCallback replaces the stored callback and returns 0 (the base: -1).
// - sendMedia(frame, channel id, 1) returns 0 when the frame was accepted
//   (sent, queued, or dropped by a rule of the channel) and -1 on failure. It
//   does not block on a slow peer: each connection has a bounded backlog and
//   beyond it drops to its next key frame, with a log line and a notice.
// - A media's channel ids are 2i (RTP) and 2i + 1 (RTCP); -1 on an interleaved
//   connection is an RTSP text message.
//
// Threads: set-up, options, stop and destroy come from the host's control
// thread, sendMedia from the session's delivery thread, received frames and
// exceptions from the network reactor. Callbacks are called with no channel
// lock held.
#include <cstddef>

#include "Corvalent/Export.h"
#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Component.h"
#include "Ostrel/Function.h"

namespace Norvi {
namespace Quorvane {
class CSockAddrStorage;
}
namespace Corvalent {

class CTransportStrategy;

// The sender of one received datagram; valid only during the callback that carries it.
struct TransportInfo {
    struct Reserved {
        char text[16] = {};
        int value = 0;
    };

    int kind = 0;                                    // 1: a sender address is present
    Quorvane::CSockAddrStorage* address = nullptr;   // owned by the transport
    int addressLength = 0;                           // 32 when set
    Reserved reserved[2];
};
static_assert(offsetof(TransportInfo, address) == 8 && offsetof(TransportInfo, addressLength) == 16 &&
                  offsetof(TransportInfo, reserved) == 20 && sizeof(TransportInfo) == 64,
              "TransportInfo layout");

class CORVALENT_API CTransportChannel {
public:
    enum TransMode { TransModeUnset = 0, TransModeInterleave = 1, TransModeIndepent = 2 };

    // (channel id, received frame, sender record or null); an empty frame reports an exception.
    using MediaCallback = Ostrel::TFunction3<void, int, const CMediaFrame&, TransportInfo*>;
    // (the adaptation's frameSize(0), the frame being written, null).
    using SendCallback = Ostrel::TFunction3<void, int, const CMediaFrame&, void*>;
    // The int the transport reported with its exception.
    using ExceptionCallback = Ostrel::TFunction1<void, int>;
    // One RTSP text message read from the connection.
    using CommandCallback = Ostrel::TFunction1<void, const CMediaFrame&>;

    CTransportChannel(const CTransportChannel&) = delete;
    CTransportChannel& operator=(const CTransportChannel&) = delete;

protected:
    // First slot. A channel is ended only by its derived class's destroy.
    virtual ~CTransportChannel();

public:
    virtual int setTransStrategyProcessor(CTransportStrategy* strategy) = 0;
    virtual int setMediaAdapter(IMediaAdapter* adapter) = 0;
    virtual int setMediaCallback(MediaCallback callback) = 0;
    // The third argument is kept for the interface; no channel reads it.
    virtual int sendMedia(const CMediaFrame& frame, int channel, int flag) = 0;
    virtual void stop() = 0;
    virtual int setStrategy(int kind, void* value) = 0;
    virtual void setFrameState(Component::TComPtr<IFrameState> frameState);
    virtual int getStrategy(int kind, void* value);
    virtual int setSendCallback(SendCallback callback);
    virtual void UpDateRecvbuf(const CMediaFrame& frame, bool& done, int channel);

    TransMode getTransMode() const { return m_transMode; }

protected:
    CTransportChannel();

    TransMode m_transMode;
};

} // namespace Corvalent
} // namespace Norvi
