#pragma once
// One socket that carries media: received bytes or datagrams become frames
// for one data callback; buffers go out through the same socket.
//
// Thread contract:
// - Reactor threads run the receive passes; each pass and each delivery holds
//   the transport mutex (recursive: the data callback may call stopReceive on
//   the same transport). The data callback gets every frame and every
//   exception report (an empty frame).
// - setDataCallback and the option setters are set-up calls, made before
//   startReceive; startReceive, stopReceive, send and close come from channel
//   threads.
// - A transport is never deleted by its users: stopReceive, then close; the
//   network library's close notification deletes it after any pass in flight.
#include <atomic>

#include "Corvalent/Protocol/StreamSeparator.h"
#include "Corvalent/Transport/TransportChannel.h"
#include "Corvalent/Transport/TransportDefs.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Component.h"
#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/SharedPtr.h"
#include "Quorvane/Sock.h"
#include "Transport/RecvPolicy.h"

namespace Norvi {
namespace Corvalent {

class CTransport {
public:
    using DataProc = Ostrel::TFunction3<void, int, const CMediaFrame&, TransportInfo*>;

    // Kinds as CSock::GetType reports them; kSockUnknown until a socket is known.
    enum SockKind {
        kSockStream = 1,
        kSockDgram = 2,
        kSockSsl = 3,
        kSockQvts = 5,
        kSockUnknown = 7,
        kSockSslAsync = 8,
        kSockQuic = 9,
        kSockUlvo = 10,
    };
    // Size of the receive-policy record of transportOptRecvPolicy.
    static constexpr int kRecvPolicyParamSize = 56;

    // sockType 0: TCP, 1: UDP; null for any other type or a failed allocation.
    static CTransport* create(int sockType, int descriptor, bool closeFd);
    static CTransport* create(int sockType, Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd);

    virtual ~CTransport();
    virtual void close();
    virtual int setOption(int name, void* value, int length);
    virtual void startReceive();
    virtual void stopReceive();
    virtual int setChannelId(int channel);
    virtual int setStreamSeparator(IStreamSeparator* separator, bool owned);
    virtual int send(const void* data, int length, Quorvane::CSockAddrStorage* destination);
    virtual int send(const void* data, int length);
    virtual int send(const void* data, int length, int sendMode, int frameType) = 0;
    virtual bool isException();
    virtual int getOption(int name, void* value, int length);
    virtual void UpDateRecvbuf(const CMediaFrame& frame, bool& done);
    virtual Memory::TSharedPtr<Quorvane::CSock> getSock();
    virtual int getStatisticalInfo(IStreamSeparator::StatisticalInfo& info);

    // Set-up only: no lock is taken.
    void setDataCallback(DataProc proc) { m_data_proc = proc; }

    // Transports alive in the process (tests watch the close notification with it).
    static int liveCount();

    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;

protected:
    CTransport();

    struct RecvPolicyHolder {
        std::atomic<bool> active{false};  // written by the frame step, read by the receive pass
        Component::TComPtr<IRecvPolicy> policy;
    };

    // Constructor steps shared by both transports. takeSock shares the host's
    // socket; attachSock wraps the host's descriptor in our own socket and
    // returns what Attach returned. With closeFd false the descriptor outlives us.
    void takeSock(Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd);
    int attachSock(Quorvane::CSock* own, int descriptor, bool closeFd);

    // The receive-policy steps, shared by both transports.
    int setRecvPolicyOption(void* value, int length);
    void startPolicyUpdate();

    DataProc m_data_proc;
    IStreamSeparator* m_stream_separator = nullptr;
    bool m_closeFd = true;
    bool m_separatorOwned = true;
    std::atomic<bool> m_receiving{false};
    int m_channelId = -1;
    std::atomic<bool> m_realTimeRecv{false};
    RecvPolicyHolder m_recvPolicy;
    Ostrel::CRecursiveMutex m_mutex;
    Memory::TSharedPtr<Quorvane::CSock> m_sock;
    Quorvane::CSock* m_pSock = nullptr;
    int m_sockType = kSockUnknown;
};

} // namespace Corvalent
} // namespace Norvi
