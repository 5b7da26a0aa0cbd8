#pragma once
// The independent transport channel: every channel id has a UDP transport of
// its own (several ids may share one transport when they share a socket).
// Outgoing frames hold either '$'-headed packets, each sent as one datagram
// without its head, or raw bytes cut into datagrams of the chunk size.
//
// Thread contract:
// - create, options, addDataChannel, removeDataChannel, stop and destroy come
//   from the host's control thread; sendMedia from the session's delivery
//   thread; received frames and exception reports arrive on reactor threads.
// - The channel mutex guards the id table, the adapter and the whole direct
//   write. It is never held while a transport is stopped or closed, nor while
//   a media or exception callback runs: so a callback may call sendMedia (or
//   any other channel call) without deadlock.
// - A transport is stopped and closed when its last id leaves the table (or
//   when a copy of the table that a control call took is released), never
//   while another id still uses it.
// - destroy comes last, once no other thread calls in.
#include "Corvalent/Export.h"
#include "Corvalent/Transport/TransportChannel.h"
#include "Ostrel/SharedPtr.h"
#include "Quorvane/Sock.h"
#include "Quorvane/SockAddr.h"

namespace Norvi {
namespace Corvalent {

class CTransportChannelIndImpl;

class CORVALENT_API CTransportChannelIndepent : public CTransportChannel {
public:
    enum WorkMode { workModeRecv = 0, workModeSendOnly = 1, workModeDefault = 2, workModeRecvPaused = 3 };

    // Null when memory runs out.
    static CTransportChannelIndepent* create(int workMode);
    // Stops and closes the transports, ends the media adapter, then deletes the channel.
    void destroy();

    // A socket (or, with a null socket, a new one) for the id; ip and port
    // name the peer (ip null or port 0: none yet). -1 when the id is taken.
    int addDataChannel(Memory::TSharedPtr<Quorvane::CSock>& sock, int channelId, const char* ip, int port,
                       bool closeFd);
    int removeDataChannel(int channelId);
    // A value shorter than the option's width is refused with -1.
    int setDataChannelOption(int channelId, int option, void* value, int length);
    int setDataChannelOption(int channelId, int option, int value);
    int getDataChannelOption(int channelId, int option, void* value, int length);
    // "MTU", "PKTSIZE", "PKTHDR", "IGNOREEXCEPTION", "DOEXCEPTIONCB",
    // "TransportOptStreamDiagnose", "TransportOptRealTimeRecv", "WorkMode".
    int setOption(const char* key, void* value, int length);
    int setExceptionCallback(ExceptionCallback callback);

    int setTransStrategyProcessor(CTransportStrategy* strategy) override;
    int setMediaAdapter(IMediaAdapter* adapter) override;
    int setMediaCallback(MediaCallback callback) override;
    // 0 when the frame was written whole, -1 on failure (a failed datagram write included).
    int sendMedia(const CMediaFrame& frame, int channel, int flag) override;
    // The same towards the given address (empty or null: the id's own peer).
    int sendMedia(const CMediaFrame& frame, int channelId, Memory::TSharedPtr<Quorvane::CSockAddrStorage>& remote,
                  int flag);
    void stop() override;
    int setStrategy(int kind, void* value) override;
    void setFrameState(Component::TComPtr<IFrameState> frameState) override;
    int getStrategy(int kind, void* value) override;
    int setSendCallback(SendCallback callback) override;
    void UpDateRecvbuf(const CMediaFrame& frame, bool& done, int channel) override;

    // The datagram size of raw frames: the largest multiple of the packet size within the MTU.
    int chunkSize() const;
    int workMode() const;

protected:
    ~CTransportChannelIndepent() override;

private:
    friend struct IndChannelAccess;  // the library's own side

    CTransportChannelIndepent();

    CTransportChannelIndImpl* m_impl;
};

} // namespace Corvalent
} // namespace Norvi
