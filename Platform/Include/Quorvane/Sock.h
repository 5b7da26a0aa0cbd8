#pragma once
// Sockets of the network library over non-blocking POSIX descriptors.
//
// Results of the stream calls: a count above 0 is bytes moved; 0 is "nothing
// now" (EAGAIN); kPeerClosed is the orderly end of the peer's stream (errno is
// set to 0); any other negative value is a failure with errno kept as the
// system left it. Sends never raise SIGPIPE.
//
// Thread contract: one socket may be read on one thread while it is written on
// another; two readers or two writers at once are the caller's to serialise.
// Attach, Detach and Close are set-up and tear-down calls, not concurrent ones.
#include <cstddef>

#include "SockAddr.h"

namespace Norvi {
namespace Quorvane {

class CSock {
public:
    // Kinds reported by GetType.
    enum Type {
        TypeStream = 1,
        TypeDgram = 2,
        TypeSsl = 3,
        TypeQvts = 5,
        TypeUnknown = 7,
        TypeSslAsync = 8,
        TypeQuic = 9,
        TypeUlvo = 10,
    };
    static constexpr int kPeerClosed = -2;

    CSock() = default;
    virtual ~CSock();  // closes an owned descriptor
    CSock(const CSock&) = delete;
    CSock& operator=(const CSock&) = delete;

    virtual int GetType() const = 0;

    // Takes over a descriptor and makes it non-blocking: 0, or -1 (errno kept)
    // for a descriptor that is not open or cannot be made non-blocking.
    virtual int Attach(int fd);
    // Gives the descriptor up without closing it; its value, -1 when none.
    virtual int Detach();
    virtual void Close();
    int GetHandle() const { return m_fd; }

    // Buffer sizes as set: Linux reports twice the value set (its bookkeeping
    // share), so the getters report half of it and Set(Get()) changes nothing.
    // -1 on failure (errno kept).
    int GetSockSendBuf() const;
    int SetSockSendBuf(unsigned int size);
    // Virtual so that tests can stand in a socket with other buffer rules.
    virtual int GetSockRecvBuf() const;
    virtual int SetSockRecvBuf(unsigned int size);

    CSockAddrStorage GetLocalAddr() const;
    CSockAddrStorage GetRemoteAddr() const;

protected:
    int m_fd = -1;
};

// A connected stream socket (TCP).
class CSockStream : public CSock {
public:
    int GetType() const override { return TypeStream; }

    // Connects, waiting at most timeoutMs: 0, or -1 (errno kept).
    int Connect(const CSockAddrStorage& addr, int timeoutMs = 10000);
    int Recv(void* buf, size_t len);
    int Send(const void* data, size_t len);
    // Sends first, then second, in one call; like Send, the count written
    // (a prefix of the two together), 0 when there is no room, -1 on failure.
    int Send2(const void* first, size_t firstLen, const void* second, size_t secondLen);
};

// A listening TCP socket.
class CSockAcceptor : public CSock {
public:
    int GetType() const override { return TypeStream; }

    // Binds (port 0: the kernel chooses) and listens: 0, or -1 (errno kept).
    int Open(const CSockAddrStorage& addr, int backlog = 16);
    // A connected, non-blocking descriptor, waiting at most timeoutMs; -1 when none.
    int Accept(int timeoutMs = 10000, CSockAddrStorage* remote = nullptr);
};


// A datagram socket (UDP). Results: a count is one whole datagram; 0 is
// "nothing now" (EAGAIN, or a transient ICMP error such as ECONNREFUSED on a
// connected socket, which the read clears); kTruncated is a datagram larger
// than the buffer, consumed and never handed on cut short (its real size goes
// to *fullLength); any other negative value is a failure with errno kept.
class CSockDgram : public CSock {
public:
    static constexpr int kTruncated = -3;

    int GetType() const override { return TypeDgram; }

    // Opens a socket of the address's family and binds it (port 0: the kernel
    // chooses; reuse: SO_REUSEADDR, for group members sharing a port): 0 or -1.
    int Open(const CSockAddrStorage& local, bool reuse = false);
    // One datagram; its sender goes to *from when given.
    int Recv(void* buf, size_t len, CSockAddrStorage* from = nullptr, int* fullLength = nullptr);
    // One datagram to `to`, or to the connected peer when `to` is null or
    // empty: the count sent, or -1 (errno kept; EAGAIN is a failure too, as
    // nothing was sent).
    int Send(const void* data, size_t len, const CSockAddrStorage* to = nullptr);
    // Connects to the peer: later sends without an address go there and only
    // its datagrams are received. 0 or -1.
    int SetRemote(const CSockAddrStorage& remote);
    // The pending socket error (SO_ERROR), cleared by reading it; 0 when none.
    int TakeError();

    // Multicast (IPv4): the outgoing interface by its numeric address, the TTL,
    // joining a group and source-specific membership. Joins use the interface
    // given, else the one SetMulticastIF set, else any. 0 or -1 (errno kept).
    int SetMulticastIF(const char* ifAddr);
    int SetMulticastTTL(unsigned char ttl);
    int SetMulticastLoop(bool on);
    int JoinGroup(const char* group, const char* ifAddr = nullptr);
    int LeaveGroup(const char* group, const char* ifAddr = nullptr);
    // Mode 1 (include): joins `group` for each of `count` sources of
    // `sources`; the group is the socket's bound address.
    int SetMulticastFilter(const char* const* sources, int count, int mode, const char* group = nullptr,
                           const char* ifAddr = nullptr);

private:
    const char* joinIf(const char* ifAddr) const { return ifAddr ? ifAddr : m_mcastIf; }
    char m_mcastIf[16] = {};
};

} // namespace Quorvane
} // namespace Norvi
