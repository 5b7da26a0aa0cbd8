#pragma once
// The interleaved transport channel: one RTSP client's connection carries the
// RTSP text both ways and the session's media between the messages, each media
// packet behind its 4-byte '$' head (the frames arrive with the heads written).
//
// Thread contract:
// - Set-up calls (sockets, separators, callbacks, options, channels) come from
//   the host's control thread before traffic flows.
// - sendMedia comes from any number of delivery threads and never blocks: the
//   frame joins the connection's bounded backlog and whoever
//   finds the writer free writes what the socket takes now; the rest leaves
//   when the socket has room again (a reactor thread). Beyond the bound the
//   connection drops to its next key frame, logs it and reports a stall to the
//   exception callback. No lock is held across a socket write.
// - sendCommand queues the text in the same backlog: a command leaves whole,
//   in order, between media units (never inside a partly written one), ahead
//   of the units not yet started; it returns its length once taken.
// - Received frames, commands and exceptions arrive on reactor threads; every
//   callback runs with no channel lock held.
// - stop may come from any thread; destroy comes last, once no other thread
//   calls in (it waits for a write in flight).
// Lock order: channel mutex, then the backlog's mutex; the writer lock is
// never held together with the channel mutex.
#include <cstdint>

#include "Corvalent/Export.h"
#include "Corvalent/Protocol/StreamSeparator.h"
#include "Corvalent/Transport/TransportChannel.h"
#include "Ostrel/SharedPtr.h"
#include "Quorvane/Sock.h"

namespace Norvi {
namespace Corvalent {

// What an extension connection is used for; this channel reads only the receive bit.
enum SendRecvAttr { SendRecvAttrSend = 1, SendRecvAttrRecv = 2, SendRecvAttrBoth = 3 };

// The connection's backlog figures.
struct TransportBacklogStats {
    uint64_t queuedBytes = 0;   // media bytes not yet written
    uint64_t queuedUnits = 0;
    uint64_t droppedFrames = 0;
    uint64_t dropRuns = 0;      // times the connection started dropping
    bool dropping = false;
};

class CTransportChannelIntImpl;

class CORVALENT_API CTransportChannelInterleave : public CTransportChannel {
public:
    // Reported to the exception callback when a connection's backlog overflows
    // and it starts dropping to its next key frame: (send stalled << 16) | EAGAIN.
    static int stallCode();

    // Null when memory runs out.
    static CTransportChannelInterleave* create();
    // Ends the strategy, the transports and the media adapter, then deletes the channel.
    void destroy();

    int setInterleaveChannelSock(int fd, bool closeFd);
    int setInterleaveChannelSock(Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd);
    int addInterleaveChannelSock(Memory::TSharedPtr<Quorvane::CSock>& sock, SendRecvAttr attr, bool closeFd);
    int setStreamSeparator(IStreamSeparator* separator, bool flag);
    int setStreamSeparatorByFd(IStreamSeparator* separator, int fd, bool flag);
    int getSeparatorStatisticalInfo(IStreamSeparator::StatisticalInfo& info);
    int addInterleaveChannel(int channel);
    int removeInterleaveChannel(int channel);

    int setTransStrategyProcessor(CTransportStrategy* strategy) override;
    int setMediaAdapter(IMediaAdapter* adapter) override;
    int setMediaCallback(MediaCallback callback) override;
    int setCommandCallback(CommandCallback callback);
    int setExceptionCallback(ExceptionCallback callback);
    int setSendCallback(SendCallback callback) override;
    void setFrameState(Component::TComPtr<IFrameState> frameState) override;

    // 0 when the frame was queued (or dropped by the backlog's key-frame rule), -1 on failure.
    int sendMedia(const CMediaFrame& frame, int channel, int flag) override;
    // A window of a frame's bytes as one whole message; the transport's result.
    int sendMedia(const CMediaFrame& frame, int channel, unsigned length, unsigned offset);
    // The text's length once taken (it leaves whole), -1 when refused.
    int sendCommand(const CMediaFrame& frame);
    int sendCommand(const CMediaFrame& frame, unsigned length, unsigned offset);

    int setStrategy(int kind, void* value) override;
    int getStrategy(int kind, void* value) override;
    // The transport's answer: -1 when it (or the channel) refuses the value.
    int setOption(const char* key, void* value, int length);
    int getOption(int option, void* value, int length);
    void UpDateRecvbuf(const CMediaFrame& frame, bool& done, int channel) override;
    void stop() override;

    // The connection's backlog figures (tests and the host's diagnostics).
    TransportBacklogStats backlogStats();

protected:
    ~CTransportChannelInterleave() override;

private:
    CTransportChannelInterleave();

    CTransportChannelIntImpl* m_impl;
};

} // namespace Corvalent
} // namespace Norvi
