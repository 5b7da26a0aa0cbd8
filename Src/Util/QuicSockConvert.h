/*
 * Declares the converter that serves the socket interface with QUIC streams and acceptors, and the
 * factory that makes it available by interface name. A caller gets a CSock from createQuicStream,
 * createQuicAcceptor or accept and passes it back in with each later call, so the state of a
 * connection is in that object and not here.
 */
#pragma once
// The QUIC socket converter: one process-wide instance over CQuicStream and
// CQuicAcceptor. Stateless and lock-free; see the interface header.
#include "Corvalent/Transport/SockConvert.h"

namespace Norvi {
namespace Corvalent {

class CQuicSockConvert : public IQuicSockConvert {
public:
    class CQuicSockConvertFactory : public IQuicSockConvert::IFactory {
    public:
        CQuicSockConvertFactory();
        ~CQuicSockConvertFactory() override;
        // A copy would unregister the interface name in its destructor while the first factory is
        // still in use.
        CQuicSockConvertFactory(const CQuicSockConvertFactory&) = delete;
        CQuicSockConvertFactory& operator=(const CQuicSockConvertFactory&) = delete;
        const char* serverKind() override;
        IQuicSockConvert* create() override;  // the process-wide instance
    };

    static CQuicSockConvert* instance();

    void destroy() override {}  // the instance lives until process exit
    Ostrel::CVersion getVersion() override;

    Quorvane::CSock* createQuicStream() override;
    int connect(Quorvane::CSock* sock, Quorvane::CSockAddrStorage addr, Quorvane::CQuicClientConfig* config) override;
    int Recv(Quorvane::CSock* sock, void* buf, unsigned int len, int flag) override;
    int Send(Quorvane::CSock* sock, const void* data, unsigned int len, int flag) override;
    int SetSockSendBuf(Quorvane::CSock* sock, unsigned int size) override;
    int GetSockSendBuf(Quorvane::CSock* sock) override;
    int SetSockRecvBuf(Quorvane::CSock* sock, unsigned int size) override;
    int GetSockRecvBuf(Quorvane::CSock* sock) override;
    Quorvane::CSock* createQuicAcceptor() override;
    int open(Quorvane::CSock* acceptor, Quorvane::CSockAddrStorage addr, Quorvane::CQuicServerConfig* config) override;
    // Returns a new stream for the accepted connection, or null on failure.
    Quorvane::CSock* accept(Quorvane::CSock* acceptor, Quorvane::CSockAddr* peer) override;
};

} // namespace Corvalent
} // namespace Norvi
