/*
 * Declares the QVTS converter and the factory that hands it out; instance() and the factory's
 * create() give the same object. For an outgoing connection, a stream from createQvtsSock goes to
 * connect, mpconnect or ConnectEx, then to Send and Recv. For incoming ones, an acceptor from
 * createUdtAcceptor is opened with Open, and Accept then returns a new stream for a connection.
 */
#pragma once
// The QVTS socket converter: one process-wide instance over CQvtsStream and
// CQvtsAcceptor. Stateless and lock-free; see the interface header.
#include "Corvalent/Transport/SockConvert.h"

namespace Norvi {
namespace Corvalent {

class CQvtsSockConvert : public IQvtsSockConvert {
public:
    class CQvtsSockConvertFactory : public IQvtsSockConvert::IFactory {
    public:
        CQvtsSockConvertFactory();
        ~CQvtsSockConvertFactory() override;
        // Copying is barred because the destructor unregisters the interface name: a copy going
        // away would remove the name while the original still lives.
        CQvtsSockConvertFactory(const CQvtsSockConvertFactory&) = delete;
        CQvtsSockConvertFactory& operator=(const CQvtsSockConvertFactory&) = delete;
        const char* serverKind() override;
        IQvtsSockConvert* create() override;  // the process-wide instance
    };

    static CQvtsSockConvert* instance();

    // Callers share one object, so a release by one of them must not free it for the rest.
    void destroy() override {}  // the instance lives until process exit
    Ostrel::CVersion getVersion() override;

    Quorvane::CSock* createQvtsSock() override;
    int connect(Quorvane::CSock* sock, Quorvane::CSockAddrStorage addr) override;
    int getConnectStatus(Quorvane::CSock* sock) override;
    int Recv(Quorvane::CSock* sock, void* buf, unsigned int len, int flag) override;
    int Send(Quorvane::CSock* sock, const void* data, unsigned int len, int flag) override;
    int mpconnect(Quorvane::CSock* sock, Quorvane::CSockAddrStorage addr, Quorvane::sockOpt* opt) override;
    int SetSockSendBuf(Quorvane::CSock* sock, unsigned int size) override;
    int GetSockSendBuf(Quorvane::CSock* sock) override;
    int SetSockRecvBuf(Quorvane::CSock* sock, unsigned int size) override;
    int GetSockRecvBuf(Quorvane::CSock* sock) override;
    int OpenEx(Quorvane::CSock* sock, Quorvane::CSockAddr* local) override;
    int ConnectEx(Quorvane::CSock* sock, const Quorvane::CSockAddr& addr, Quorvane::sockOpt* opt) override;
    Quorvane::CSock* createUdtAcceptor() override;
    int Open(Quorvane::CSock* acceptor, const Quorvane::CSockAddr& addr, bool reuse) override;
    Quorvane::CSock* Accept(Quorvane::CSock* acceptor, Quorvane::CSockAddr* peer) override;
};

} // namespace Corvalent
} // namespace Norvi
