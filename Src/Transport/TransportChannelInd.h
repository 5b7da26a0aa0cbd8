#pragma once
// Internal side of the independent channel: the exported face's implementation
// record, and the '$' walk its send side and its tests share. The thread
// contract is the exported header's.
#include <map>
#include <memory>

#include "Corvalent/Transport/TransportChannelIndepent.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/SharedPtr.h"
#include "Ostrel/ThreadSafety.h"
#include "Pelvanor/Adaptation.h"
#include "Quorvane/Sock.h"
#include "Quorvane/SockAddr.h"
#include "Transport/Transport.h"
#include "Transport/TransportChannelBase.h"

namespace Norvi {
namespace Corvalent {

// The datagrams of one frame to send: '$'-headed packets (head '$', the
// channel id's low byte, 16-bit big-endian length) or raw chunks. Each head
// and its length are checked against the bytes left; a bad head ends the
// frame. Calls emit(data, length) per datagram; a negative emit ends the
// frame. Returns the bytes consumed, or -1 (bad head, zero or overlong
// length, failed emit): nothing past the frame's end is ever read.
enum class IndWalkError { kNone, kBadHead, kZeroLength, kOverrun, kSendFailed };
struct IndWalkResult {
    int consumed = 0;
    IndWalkError error = IndWalkError::kNone;
    int at = 0;           // offset of the datagram that failed
    int length = 0;       // its length (the length field for a bad head)
};
template <class Emit>
IndWalkResult walkIndFrame(const unsigned char* data, unsigned int size, bool packetHeader, int channelId,
                           unsigned int chunk, Emit&& emit) {
    IndWalkResult r;
    unsigned int offset = 0;
    if (chunk == 0) chunk = 1;
    while (offset < size) {
        const unsigned int left = size - offset;
        const unsigned char* p = data + offset;
        unsigned int payload = 0;
        unsigned int step = 0;
        if (packetHeader) {
            r.at = static_cast<int>(offset);
            if (left < 4 || p[0] != '$' || p[1] != static_cast<unsigned char>(channelId)) {
                r.error = IndWalkError::kBadHead;
                r.length = left >= 4 ? (p[2] << 8 | p[3]) : 0;
                return r;
            }
            const unsigned int length = static_cast<unsigned int>(p[2] << 8 | p[3]);
            r.length = static_cast<int>(length);
            if (length == 0) {
                r.error = IndWalkError::kZeroLength;
                return r;
            }
            if (length > left - 4) {
                r.error = IndWalkError::kOverrun;
                return r;
            }
            p += 4;
            payload = length;
            step = length + 4;
        } else {
            payload = left < chunk ? left : chunk;
            step = payload;
        }
        if (emit(p, static_cast<int>(payload)) < 0) {
            r.error = IndWalkError::kSendFailed;
            r.at = static_cast<int>(offset);
            r.length = static_cast<int>(payload);
            return r;
        }
        offset += step;
        r.consumed = static_cast<int>(offset);
    }
    return r;
}

// Largest multiple of the packet size that fits in the MTU; the packet size
// itself when it is above the MTU (the datagrams then fragment).
int indChunkSize(int mtu, int packetSize);

// Everything the exported channel holds; its calls forward here.
class CTransportChannelIndImpl {
public:
    explicit CTransportChannelIndImpl(int workMode);
    ~CTransportChannelIndImpl();
    CTransportChannelIndImpl(const CTransportChannelIndImpl&) = delete;
    CTransportChannelIndImpl& operator=(const CTransportChannelIndImpl&) = delete;

    // Stops and closes the transports, clears the callbacks, ends the adapter.
    void shutdown();

    int addDataChannel(Memory::TSharedPtr<Quorvane::CSock>& sock, int channelId, const char* ip, int port,
                       bool closeFd);
    int removeDataChannel(int channelId);
    int setDataChannelOption(int channelId, int option, void* value, int length);
    int getDataChannelOption(int channelId, int option, void* value, int length);
    int setOption(const char* key, void* value, int length);
    int setExceptionCallback(const CTransportChannel::ExceptionCallback& callback);
    int setTransStrategyProcessor(CTransportStrategy* strategy);
    int setMediaAdapter(IMediaAdapter* adapter);
    int setMediaCallback(const CTransportChannel::MediaCallback& callback);
    int sendMedia(const CMediaFrame& frame, int channelId, Memory::TSharedPtr<Quorvane::CSockAddrStorage>& remote);
    void stop();
    int setStrategy(int kind, void* value);
    void setFrameState(Component::TComPtr<IFrameState> frameState);
    int getStrategy(int kind, void* value);
    int setSendCallback(const CTransportChannel::SendCallback& callback);
    void UpDateRecvbuf(const CMediaFrame& frame, bool& done, int channel);
    int chunkSize() const;
    int workMode() const;

    // A transport's delivery: a received frame, or an exception report (empty frame).
    void onData(int channelId, const CMediaFrame& frame, TransportInfo* info);
    // The strategy's frame callback: sends whole datagrams of a byte grant (worker thread).
    int onStrategySend(Memory::TSharedPtr<Pelvanor::IMediaFrame>& frame, int grant, bool, const Pelvanor::UserInfo&);

private:
    // One transport and the ids that use it; stopped and closed when the last
    // holder lets go.
    struct TransportHold {
        explicit TransportHold(CTransport* t) : transport(t) {}
        ~TransportHold();
        CTransport* transport;
    };
    using Hold = std::shared_ptr<TransportHold>;
    using Table = std::map<int, Hold>;

    Hold find(int channelId);
    Table tableCopy();
    // The direct write of one frame; the channel mutex is held.
    int writeFrame(CTransport& transport, const CMediaFrame& frame, int channelId,
                   Quorvane::CSockAddrStorage* remote) OSTREL_REQUIRES(m_mutex);
    int handOver(const CMediaFrame& frame, int channelId, Quorvane::CSockAddrStorage* remote)
        OSTREL_REQUIRES(m_mutex);
    void updateChunk() OSTREL_REQUIRES(m_mutex);

    mutable Ostrel::CMutex m_mutex;
    Table m_transports OSTREL_GUARDED_BY(m_mutex);
    CTransportStrategy* m_strategy OSTREL_GUARDED_BY(m_mutex) = nullptr;  // owned once accepted
    ChannelCallbacks m_callbacks;
    ChannelAdapter m_adapter OSTREL_GUARDED_BY(m_mutex);
    StreamDiagnoseRecord m_diagnose OSTREL_GUARDED_BY(m_mutex);
    Component::TComPtr<IFrameState> m_frameState OSTREL_GUARDED_BY(m_mutex);
    bool m_exceptionSet OSTREL_GUARDED_BY(m_mutex) = false;
    int m_workMode OSTREL_GUARDED_BY(m_mutex) = CTransportChannelIndepent::workModeDefault;
    int m_mtu OSTREL_GUARDED_BY(m_mutex) = 1460;
    int m_packetHeader OSTREL_GUARDED_BY(m_mutex) = 1;
    int m_packetSize OSTREL_GUARDED_BY(m_mutex) = 1460;
    int m_chunk OSTREL_GUARDED_BY(m_mutex) = 1460;
    bool m_udpConnect OSTREL_GUARDED_BY(m_mutex) = true;
    int m_tos OSTREL_GUARDED_BY(m_mutex) = -1;
    bool m_ignoreException OSTREL_GUARDED_BY(m_mutex) = false;
    bool m_doExceptionCb OSTREL_GUARDED_BY(m_mutex) = false;
    bool m_realTimeRecv OSTREL_GUARDED_BY(m_mutex) = false;
};

// The implementation record behind an exported channel.
struct IndChannelAccess {
    static CTransportChannelIndImpl& impl(CTransportChannelIndepent& channel) { return *channel.m_impl; }
};

} // namespace Corvalent
} // namespace Norvi
