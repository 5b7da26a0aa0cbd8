#pragma once
// Socket converters: components through which the library reaches the QVTS,
// QUIC and Ulvo stream sockets of the network library. The TCP transport
// finds them by name ("Corvalent.QvtsSockConvert", "Corvalent.QuicSockConvert",
// "Corvalent.UlvoSockConvert") and reads and writes sockets of those kinds only
// through them. The library implements the QVTS and QUIC converters; a Ulvo
// converter must be registered by another module.
//
// Default bodies (what a partial implementation inherits) set the last error
// kErrNotSupported and return -1, null or false.
//
// Threads: the converters keep no state and take no lock; calls on one socket
// are as safe as the socket class makes them. The init functions are for
// start-up (their once-only flag is not locked against a racing first call).
#include "Corvalent/Export.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Component.h"
#include "Quorvane/Sock.h"
#include "Quorvane/SockAddr.h"

namespace Norvi {
namespace Quorvane {
struct CQuicClientConfig;
struct CQuicServerConfig;
} // namespace Quorvane
} // namespace Norvi

extern "C" CORVALENT_API void initCorvalentQvtsSockComponent();
extern "C" CORVALENT_API void initCorvalentQuicSockComponent();

namespace Norvi {
namespace Corvalent {

class CORVALENT_API IQvtsSockConvert : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IQvtsSockConvert* create() = 0;
    };
    static const char* interfaceName();  // "Corvalent.QvtsSockConvert"

    IQvtsSockConvert();
    IQvtsSockConvert(const IQvtsSockConvert&);
    IQvtsSockConvert& operator=(const IQvtsSockConvert&);
    ~IQvtsSockConvert() override;

    virtual Quorvane::CSock* createQvtsSock();
    virtual int connect(Quorvane::CSock* sock, Quorvane::CSockAddrStorage addr);
    virtual int getConnectStatus(Quorvane::CSock* sock);
    virtual int Recv(Quorvane::CSock* sock, void* buf, unsigned int len, int flag);
    virtual int Send(Quorvane::CSock* sock, const void* data, unsigned int len, int flag);
    virtual int mpconnect(Quorvane::CSock* sock, Quorvane::CSockAddrStorage addr, Quorvane::sockOpt* opt);
    virtual int SetSockSendBuf(Quorvane::CSock* sock, unsigned int size);
    virtual int GetSockSendBuf(Quorvane::CSock* sock);
    virtual int SetSockRecvBuf(Quorvane::CSock* sock, unsigned int size);
    virtual int GetSockRecvBuf(Quorvane::CSock* sock);
    virtual int OpenEx(Quorvane::CSock* sock, Quorvane::CSockAddr* local);
    virtual int ConnectEx(Quorvane::CSock* sock, const Quorvane::CSockAddr& addr, Quorvane::sockOpt* opt);
    virtual Quorvane::CSock* createUdtAcceptor();
    virtual int Open(Quorvane::CSock* acceptor, const Quorvane::CSockAddr& addr, bool reuse);
    virtual Quorvane::CSock* Accept(Quorvane::CSock* acceptor, Quorvane::CSockAddr* peer);
    CORVALENT_REV_SLOTS_16(CORVALENT_REV_DECLARE, IQvtsSockConvert)
};

class CORVALENT_API IQuicSockConvert : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IQuicSockConvert* create() = 0;
    };
    static const char* interfaceName();  // "Corvalent.QuicSockConvert"

    IQuicSockConvert();
    IQuicSockConvert(const IQuicSockConvert&);
    IQuicSockConvert& operator=(const IQuicSockConvert&);
    ~IQuicSockConvert() override;

    virtual Quorvane::CSock* createQuicStream();
    virtual int connect(Quorvane::CSock* sock, Quorvane::CSockAddrStorage addr,
                        Quorvane::CQuicClientConfig* config);
    virtual int Recv(Quorvane::CSock* sock, void* buf, unsigned int len, int flag);
    virtual int Send(Quorvane::CSock* sock, const void* data, unsigned int len, int flag);
    virtual int SetSockSendBuf(Quorvane::CSock* sock, unsigned int size);
    virtual int GetSockSendBuf(Quorvane::CSock* sock);
    virtual int SetSockRecvBuf(Quorvane::CSock* sock, unsigned int size);
    virtual int GetSockRecvBuf(Quorvane::CSock* sock);
    virtual Quorvane::CSock* createQuicAcceptor();
    virtual int open(Quorvane::CSock* acceptor, Quorvane::CSockAddrStorage addr,
                     Quorvane::CQuicServerConfig* config);
    virtual Quorvane::CSock* accept(Quorvane::CSock* acceptor, Quorvane::CSockAddr* peer);
    CORVALENT_REV_SLOTS_26(CORVALENT_REV_DECLARE, IQuicSockConvert)
};

// Declared only: the library has no Ulvo stream and no implementation.
class CORVALENT_API IUlvoSockConvert : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IUlvoSockConvert* create() = 0;
    };
    static const char* interfaceName();  // "Corvalent.UlvoSockConvert"

    IUlvoSockConvert();
    IUlvoSockConvert(const IUlvoSockConvert&);
    IUlvoSockConvert& operator=(const IUlvoSockConvert&);
    ~IUlvoSockConvert() override;

    virtual Quorvane::CSock* createUlvoStream();
    virtual int connect(Quorvane::CSock* sock, const char* peer);
    virtual int Recv(Quorvane::CSock* sock, void* buf, unsigned int len, int flag);
    virtual int Send(Quorvane::CSock* sock, const void* data, unsigned int len, int flag);
    // Length of the next received message's payload, 0 when none is waiting.
    virtual int GetPayloadLen(Quorvane::CSock* sock, unsigned int& len);
    CORVALENT_REV_SLOTS_27(CORVALENT_REV_DECLARE, IUlvoSockConvert)
};

} // namespace Corvalent
} // namespace Norvi
