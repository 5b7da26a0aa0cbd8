#pragma once
// QVTS and QUIC stream sockets and their acceptors.
//
// Stand-ins: each carries its byte stream over a plain TCP connection, so the
// socket converters and the transports driven through them run for real. The
// QUIC TLS configuration records are accepted and ignored (no encryption,
// no handshake); the Recv flag and the Send flag word are accepted and
// ignored. Results follow CSockStream's (count, 0 nothing now, kPeerClosed,
// other negative: failure with errno kept); calls on a socket never
// connected fail with EBADF.
//
// Thread contract: as CSockStream's.
#include "Sock.h"
#include "SockAddr.h"

namespace Norvi {
namespace Quorvane {

class CQvtsStream : public CSockStream {
public:
    int GetType() const override { return TypeQvts; }

    // Binds the next connect to a local address (port 0: the kernel chooses,
    // written back to *local): 0, or -1 for a null or empty address.
    int OpenEx(CSockAddr* local);
    // Connects (waiting at most the default 10 s, or opt's timeout): 0 or -1.
    // A local address given, or set by OpenEx, is bound first.
    int Connect(const CSockAddrStorage& addr, const CSockAddrStorage* local);
    int Connect(const CSockAddrStorage& addr, const sockOpt* opt);
    int ConnectEx(const CSockAddr& addr, const sockOpt* opt) { return Connect(addr, opt); }
    // 0 once connected, -1 before or after a failed connect.
    int GetConnectStatus() const { return m_fd >= 0 ? 0 : -1; }
    int Recv(void* buf, unsigned int len, int flag);
    int Send(const void* data, unsigned int len, int flag);

private:
    int connectBound(const CSockAddrStorage& addr, const CSockAddrStorage* local, int timeoutMs);
    CSockAddrStorage m_local;
};

class CQvtsAcceptor : public CSockAcceptor {
public:
    int GetType() const override { return TypeQvts; }
    // Binds and listens (reuse: SO_REUSEADDR, always set by this stand-in): 0 or -1.
    int Open(const CSockAddr& addr, bool reuse);
    // Hands a pending connection to stream without waiting: 0, or -1 when
    // none is pending. The peer goes to *peer when given.
    int Accept(CQvtsStream* stream, CSockAddr* peer);
};

// TLS configuration records of the QUIC calls (ignored by the stand-in).
struct CQuicClientConfig {
    const char* serverName = nullptr;
    const char* alpn = nullptr;
    bool verifyPeer = true;
};
struct CQuicServerConfig {
    const char* certFile = nullptr;
    const char* keyFile = nullptr;
    const char* alpn = nullptr;
};

class CQuicStream : public CSockStream {
public:
    int GetType() const override { return TypeQuic; }
    // Connects, waiting at most 10 s; a local address given is bound first: 0 or -1.
    int Connect(const CSockAddrStorage& addr, const CSockAddrStorage* local, const CQuicClientConfig* config);
    int Recv(void* buf, unsigned int len, int flag);
    int Send(const void* data, unsigned int len, int flag);
};

class CQuicAcceptor : public CSockAcceptor {
public:
    int GetType() const override { return TypeQuic; }
    int Open(const CSockAddrStorage& addr, const CQuicServerConfig* config);
    // As CQvtsAcceptor::Accept.
    int Accept(CQuicStream* stream, CSockAddr* peer);
};

} // namespace Quorvane
} // namespace Norvi
