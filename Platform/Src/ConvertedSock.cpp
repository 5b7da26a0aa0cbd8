/*
 * Runs the Qvts and Quic stream and acceptor classes over plain TCP sockets. Streams get their
 * descriptor from connectTcp and acceptors hand theirs over through acceptInto; both helpers
 * return -1 on failure. Recv, Send and Open forward to the CSock base classes, and the flag, reuse
 * and configuration arguments have no effect.
 */
#include "Quorvane/ConvertedSock.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Norvi {
namespace Quorvane {

namespace {

constexpr int kDefaultConnectMs = 10000;

// A connected non-blocking TCP descriptor, bound first to local when it is
// given and not empty; -1 (errno kept) on failure.
int connectTcp(const CSockAddrStorage& addr, const CSockAddrStorage* local, int timeoutMs) {
    if (addr.isEmpty()) {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The error code is passed by value and stored after the close, which could itself change
    // errno.
    auto fail = [fd](int e) {
        ::close(fd);
        errno = e;
        return -1;
    };
    if (local && !local->isEmpty() && bind(fd, local->sockAddr(), local->length()) < 0) return fail(errno);
    if (connect(fd, addr.sockAddr(), addr.length()) < 0) {
        // On a non-blocking socket EINPROGRESS means the attempt has only begun; poll then waits
        // until its outcome is known.
        if (errno != EINPROGRESS) return fail(errno);
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return fail(ETIMEDOUT);
        if (r < 0) return fail(errno);
        int err = 0;
        socklen_t len = sizeof(err);
        // A socket also becomes writable when the connection failed, so the real result has to be
        // read from SO_ERROR.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail(err);
    }
    return fd;
}

// Moves a pending connection of acceptor into stream without waiting.
int acceptInto(CSockAcceptor& acceptor, CSockStream* stream, CSockAddr* peer) {
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    CSockAddrStorage remote;
    const int fd = acceptor.Accept(0, &remote);
    if (fd < 0) return -1;
    if (stream->Attach(fd) != 0) {
        // A descriptor that was not attached still belongs to this function and is closed here,
        // with the error saved across the close.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (peer) *peer = CSockAddr(remote);
    return 0;
}

} // namespace

int CQvtsStream::OpenEx(CSockAddr* local) {
    if (!local || local->isEmpty()) {
        errno = EINVAL;
        return -1;
    }
    // Opens nothing yet: the address is only kept for a later Connect that brings no local address
    // of its own.
    m_local = *local;
    return 0;
}

int CQvtsStream::connectBound(const CSockAddrStorage& addr, const CSockAddrStorage* local, int timeoutMs) {
    const int fd = connectTcp(addr, local ? local : &m_local, timeoutMs);
    if (fd < 0) return -1;
    // Reached only once the new connection stands, so a failed attempt leaves the stream's current
    // descriptor in place.
    Close();
    m_fd = fd;
    return 0;
}

int CQvtsStream::Connect(const CSockAddrStorage& addr, const CSockAddrStorage* local) {
    return connectBound(addr, local, kDefaultConnectMs);
}

int CQvtsStream::Connect(const CSockAddrStorage& addr, const sockOpt* opt) {
    // A null opt, or a timeout of 0 or less, falls back to 10000 ms.
    const int ms = (opt && opt->connectTimeoutMs > 0) ? opt->connectTimeoutMs : kDefaultConnectMs;
    return connectBound(addr, nullptr, ms);
}

int CQvtsStream::Recv(void* buf, unsigned int len, int /*flag*/) { return CSockStream::Recv(buf, len); }
int CQvtsStream::Send(const void* data, unsigned int len, int /*flag*/) { return CSockStream::Send(data, len); }

int CQvtsAcceptor::Open(const CSockAddr& addr, bool /*reuse*/) { return CSockAcceptor::Open(addr); }
int CQvtsAcceptor::Accept(CQvtsStream* stream, CSockAddr* peer) { return acceptInto(*this, stream, peer); }

int CQuicStream::Connect(const CSockAddrStorage& addr, const CSockAddrStorage* local,
                         const CQuicClientConfig* /*config*/) {
    // Here a null local address means no bind at all; this class does not fall back to a stored
    // address as connectBound does.
    const int fd = connectTcp(addr, local, kDefaultConnectMs);
    if (fd < 0) return -1;
    Close();
    m_fd = fd;
    return 0;
}

int CQuicStream::Recv(void* buf, unsigned int len, int /*flag*/) { return CSockStream::Recv(buf, len); }
int CQuicStream::Send(const void* data, unsigned int len, int /*flag*/) { return CSockStream::Send(data, len); }

int CQuicAcceptor::Open(const CSockAddrStorage& addr, const CQuicServerConfig* /*config*/) {
    return CSockAcceptor::Open(addr);
}
int CQuicAcceptor::Accept(CQuicStream* stream, CSockAddr* peer) { return acceptInto(*this, stream, peer); }

} // namespace Quorvane
} // namespace Norvi
