/*
 * Wraps POSIX sockets for IPv4 and IPv6: an address value type, plus stream, acceptor and datagram
 * sockets that share one descriptor, m_fd, owned by the base class. The descriptors opened here
 * are non-blocking, and Attach makes an adopted one non-blocking too, so waiting happens in poll
 * and not in the I/O calls. Connect and both Open methods build the new socket in a local variable
 * and replace m_fd only once it works, so a failed attempt leaves the old socket in place.
 * Failures return -1 with errno set, except in TakeError, which returns the error itself. Stream
 * reads and writes return 0 when the call would block.
 */
#include "Quorvane/Sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Norvi {
namespace Quorvane {

// ---------------------------------------------------------------- addresses

CSockAddrStorage::CSockAddrStorage() {
    // Zeroing the whole structure matters because operator== compares raw bytes, padding included.
    std::memset(&m_addr, 0, sizeof(m_addr));
    // AF_UNSPEC marks an address that has not been filled in. The other constructors delegate here
    // first, so input they reject leaves this state behind.
    m_addr.sin6_family = AF_UNSPEC;
}

// Accepts numeric addresses only, since inet_pton does no name lookup. IPv4 is tried first, then
// IPv6; null or unparsable text leaves the address empty, which the caller must check for.
CSockAddrStorage::CSockAddrStorage(const char* ip, unsigned short port) : CSockAddrStorage() {
    if (!ip) return;
    sockaddr_in v4{};
    if (inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        // The smaller IPv4 structure is laid over the start of the IPv6 one. Both keep the family
        // in the same place, so the family can be read before the real layout is known.
        std::memcpy(&m_addr, &v4, sizeof(v4));
        return;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, ip, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        m_addr = v6;
    }
}

// Copies an address from the system only when its length covers the full structure for its family.
// A short buffer or another family, such as a Unix socket, gives an empty address.
CSockAddrStorage::CSockAddrStorage(const sockaddr* addr, socklen_t length) : CSockAddrStorage() {
    if (!addr) return;
    if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&m_addr, addr, sizeof(sockaddr_in));
    } else if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&m_addr, addr, sizeof(sockaddr_in6));
    }
}

unsigned short CSockAddrStorage::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_port);
    if (family() == AF_INET6) return ntohs(m_addr.sin6_port);
    return 0;
}

// Does nothing on an empty address, because there is no family to say where the port lives.
void CSockAddrStorage::setPort(unsigned short port) {
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&m_addr)->sin_port = htons(port);
    if (family() == AF_INET6) m_addr.sin6_port = htons(port);
}

// Gives an empty string for an address with no family, since text starts zeroed and neither branch
// writes to it.
std::string CSockAddrStorage::ip() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_addr, text, sizeof(text));
    } else if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &m_addr.sin6_addr, text, sizeof(text));
    }
    return text;
}

// The exact size per family matters: bind, connect and sendto receive it as the address length. An
// empty address reports 0.
socklen_t CSockAddrStorage::length() const {
    if (family() == AF_INET) return sizeof(sockaddr_in);
    if (family() == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

// Only the bytes in use for the family are compared, so port and address must both match, and for
// IPv6 the flow label and scope id too. Two empty addresses are equal because zero bytes are
// compared.
bool CSockAddrStorage::operator==(const CSockAddrStorage& o) const {
    return family() == o.family() && std::memcmp(&m_addr, &o.m_addr, length()) == 0;
}

// ---------------------------------------------------------------- base socket

CSock::~CSock() {
    if (m_fd >= 0) ::close(m_fd);
}

// Takes ownership of fd on success only. If the descriptor is bad or cannot be made non-blocking,
// the caller still owns it and the current socket stays attached.
int CSock::Attach(int fd) {
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0) {
        if (fd < 0) errno = EBADF;
        return -1;
    }
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    // Attaching the descriptor already held must not close it, hence the second test.
    if (m_fd >= 0 && m_fd != fd) ::close(m_fd);
    m_fd = fd;
    return 0;
}

// Hands the descriptor to the caller, who must now close it. Setting -1 stops the destructor from
// closing it as well.
int CSock::Detach() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void CSock::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

namespace {

int getBuf(int fd, int opt) {
    int v = 0;
    socklen_t len = sizeof(v);
    if (getsockopt(fd, SOL_SOCKET, opt, &v, &len) < 0) return -1;
    // Linux doubles the requested size for its own bookkeeping and reports the doubled value.
    // Halving gives back what was asked for: a request of 65536 is stored as 131072 and returned
    // here as 65536, provided the system limit allowed it.
    return v / 2;
}

int setBuf(int fd, int opt, unsigned int size) {
    // The option takes a signed int, so a size above 0x7FFFFFFF would turn negative without this
    // cap.
    const int v = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size);
    return setsockopt(fd, SOL_SOCKET, opt, &v, sizeof(v)) < 0 ? -1 : 0;
}

// Asks for the peer's name or our own. An IPv6 structure is large enough for either family, and a
// failure, such as an unconnected socket, gives an empty address.
CSockAddrStorage nameOf(int fd, bool peer) {
    sockaddr_in6 a{};
    socklen_t len = sizeof(a);
    sockaddr* p = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? getpeername(fd, p, &len) : getsockname(fd, p, &len)) < 0) return CSockAddrStorage();
    return CSockAddrStorage(p, len);
}

// Polls one descriptor and sets ETIMEDOUT when nothing happened in time. A negative timeout waits
// without limit, and a signal restarts the wait with the full timeout. True can also mean an error
// or hang-up, so callers must still check the outcome of their operation.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) errno = ETIMEDOUT;
    return r > 0;
}

} // namespace

int CSock::GetSockSendBuf() const { return getBuf(m_fd, SO_SNDBUF); }
int CSock::SetSockSendBuf(unsigned int size) { return setBuf(m_fd, SO_SNDBUF, size); }
int CSock::GetSockRecvBuf() const { return getBuf(m_fd, SO_RCVBUF); }
int CSock::SetSockRecvBuf(unsigned int size) { return setBuf(m_fd, SO_RCVBUF, size); }
CSockAddrStorage CSock::GetLocalAddr() const { return nameOf(m_fd, false); }
CSockAddrStorage CSock::GetRemoteAddr() const { return nameOf(m_fd, true); }

// ---------------------------------------------------------------- stream socket

int CSockStream::Connect(const CSockAddrStorage& addr, int timeoutMs) {
    if (addr.isEmpty()) {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, addr.sockAddr(), addr.length()) < 0) {
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, timeoutMs)) {
            // close may change errno, so the real cause is kept across it.
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        // Writability only says that the attempt ended. SO_ERROR tells whether it succeeded or,
        // for example, was refused.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    Close();
    m_fd = fd;
    return 0;
}

// Returns the bytes read, 0 when no data is waiting, kPeerClosed when the peer ended the stream,
// or -1 on error. The separate code is needed because the system's own 0 for end of stream would
// look like "nothing yet".
int CSockStream::Recv(void* buf, size_t len) {
    if (m_fd < 0 || !buf) {
        errno = m_fd < 0 ? EBADF : EINVAL;
        return -1;
    }
    if (len == 0) return 0;
    // Capped so that the byte count fits the int result.
    if (len > 0x7FFFFFFF) len = 0x7FFFFFFF;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buf, len, 0);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            errno = 0;
            return kPeerClosed;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Sends two buffers in order with one system call, without joining them in memory first. The
// result may be less than the total and may end inside either buffer, so the caller must work out
// where to resume. A null buffer is allowed when its length is 0.
int CSockStream::Send2(const void* first, size_t firstLen, const void* second, size_t secondLen) {
    if (m_fd < 0 || (firstLen && !first) || (secondLen && !second)) {
        errno = m_fd < 0 ? EBADF : EINVAL;
        return -1;
    }
    if (firstLen > 0x7FFFFFFF) firstLen = 0x7FFFFFFF;
    // The two lengths together must fit an int. With firstLen at 0x7FFFFFF0, at most 15 bytes of
    // the second buffer are offered.
    if (secondLen > 0x7FFFFFFF - firstLen) secondLen = 0x7FFFFFFF - firstLen;
    if (firstLen + secondLen == 0) return 0;
    iovec v[2];
    v[0].iov_base = const_cast<void*>(first);
    v[0].iov_len = firstLen;
    v[1].iov_base = const_cast<void*>(second);
    v[1].iov_len = secondLen;
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = 2;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the process.
        const ssize_t n = ::sendmsg(m_fd, &m, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Makes one send and may take only part of the data. A result of 0 for a non-empty buffer means
// the socket has no room now.
int CSockStream::Send(const void* data, size_t len) {
    if (m_fd < 0 || !data) {
        errno = m_fd < 0 ? EBADF : EINVAL;
        return -1;
    }
    if (len == 0) return 0;
    if (len > 0x7FFFFFFF) len = 0x7FFFFFFF;
    for (;;) {
        const ssize_t n = ::send(m_fd, data, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// ---------------------------------------------------------------- acceptor

int CSockAcceptor::Open(const CSockAddrStorage& addr, int backlog) {
    if (addr.isEmpty()) {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT. The
    // result is not checked, because bind reports the failure that matters.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, addr.sockAddr(), addr.length()) < 0 || listen(fd, backlog) < 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    Close();
    m_fd = fd;
    return 0;
}

// Tries accept first and polls only when no connection is queued. The caller owns the returned
// descriptor.
int CSockAcceptor::Accept(int timeoutMs, CSockAddrStorage* remote) {
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        sockaddr_in6 a{};
        socklen_t len = sizeof(a);
        // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
        // requested here.
        const int fd = accept4(m_fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (remote) *remote = CSockAddrStorage(reinterpret_cast<sockaddr*>(&a), len);
            return fd;
        }
        if (errno == EINTR) continue;
        // After a successful wait the loop tries again, since the connection may have gone or been
        // taken by another thread. Each new wait starts with the full timeout.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(m_fd, POLLIN, timeoutMs)) return -1;
    }
}


// ---------------------------------------------------------------- datagram socket

namespace {

// Null or empty text means INADDR_ANY, which leaves the choice of interface to the system.
bool v4Addr(const char* text, in_addr& out) {
    if (!text || !*text) {
        out.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, text, &out) == 1;
}

int failWith(int err) {
    errno = err;
    return -1;
}

} // namespace

int CSockDgram::Open(const CSockAddrStorage& local, bool reuse) {
    if (local.isEmpty()) return failWith(EINVAL);
    const int fd = socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (reuse) {
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    if (bind(fd, local.sockAddr(), local.length()) < 0) {
        const int e = errno;
        ::close(fd);
        return failWith(e);
    }
    Close();
    m_fd = fd;
    return 0;
}

// Reads one datagram. One longer than len returns kTruncated: the first len bytes are in buf, the
// rest is lost and from is not set. An empty datagram returns 0 just as "nothing waiting" does,
// but fullLength is written only when a datagram was taken.
int CSockDgram::Recv(void* buf, size_t len, CSockAddrStorage* from, int* fullLength) {
    if (m_fd < 0 || !buf) return failWith(m_fd < 0 ? EBADF : EINVAL);
    if (len > 0x7FFFFFFF) len = 0x7FFFFFFF;
    for (;;) {
        sockaddr_in6 a{};
        socklen_t alen = sizeof(a);
        // MSG_TRUNC: the result is the datagram's real size, so a cut one is seen.
        const ssize_t n = ::recvfrom(m_fd, buf, len, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &alen);
        if (n >= 0) {
            if (fullLength) *fullLength = static_cast<int>(n);
            if (static_cast<size_t>(n) > len) return kTruncated;
            if (from) *from = CSockAddrStorage(reinterpret_cast<sockaddr*>(&a), alen);
            return static_cast<int>(n);
        }
        if (errno == EINTR) continue;
        // An ICMP error a connected socket saw for an earlier send; the read cleared it.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == EHOSTUNREACH ||
            errno == ENETUNREACH)
            return 0;
        return -1;
    }
}

// A null or empty destination uses the peer set by SetRemote. Unlike the stream Send, a full
// socket buffer gives -1 with EAGAIN.
int CSockDgram::Send(const void* data, size_t len, const CSockAddrStorage* to) {
    if (m_fd < 0 || !data) return failWith(m_fd < 0 ? EBADF : EINVAL);
    // A datagram cannot be sent in parts, so an oversized length is refused instead of shortened.
    if (len > 0x7FFFFFFF) return failWith(EMSGSIZE);
    for (;;) {
        const ssize_t n = (to && !to->isEmpty()) ? ::sendto(m_fd, data, len, MSG_NOSIGNAL, to->sockAddr(), to->length())
                                                 : ::send(m_fd, data, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        return -1;
    }
}

// connect on a datagram socket sends nothing. It fixes the default destination and makes the
// kernel drop datagrams from other senders.
int CSockDgram::SetRemote(const CSockAddrStorage& remote) {
    if (m_fd < 0) return failWith(EBADF);
    if (remote.isEmpty()) return failWith(EINVAL);
    return ::connect(m_fd, remote.sockAddr(), remote.length()) < 0 ? -1 : 0;
}

// Returns the pending socket error as an errno value, or 0 for none. Reading SO_ERROR clears it,
// so the same error is not reported twice.
int CSockDgram::TakeError() {
    int err = 0;
    socklen_t len = sizeof(err);
    if (m_fd < 0 || getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return m_fd < 0 ? EBADF : errno;
    return err;
}

int CSockDgram::SetMulticastIF(const char* ifAddr) {
    in_addr a{};
    if (m_fd < 0) return failWith(EBADF);
    if (!v4Addr(ifAddr, a)) return failWith(EINVAL);
    if (setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) < 0) return -1;
    // The interface is remembered in normalized text only after the kernel accepted it, so a
    // failed call keeps the earlier value. Null input is stored as 0.0.0.0.
    inet_ntop(AF_INET, &a, m_mcastIf, sizeof(m_mcastIf));
    return 0;
}

int CSockDgram::SetMulticastTTL(unsigned char ttl) {
    if (m_fd < 0) return failWith(EBADF);
    const int v = ttl;
    return setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof(v)) < 0 ? -1 : 0;
}

int CSockDgram::SetMulticastLoop(bool on) {
    if (m_fd < 0) return failWith(EBADF);
    const int v = on ? 1 : 0;
    return setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof(v)) < 0 ? -1 : 0;
}

namespace {

// Linux hands a socket bound to a group every datagram for it once any
// socket of the host joined; a member gets only what it asked for itself.
void ownMembershipsOnly(int fd) {
    const int off = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
}

// Shared by join and leave, which differ only in the option passed. Groups are IPv4 only; a
// missing or malformed group gives EINVAL.
int membership(int fd, int opt, const char* group, const char* ifAddr) {
    if (fd < 0) return failWith(EBADF);
    ownMembershipsOnly(fd);
    ip_mreq m{};
    if (!group || inet_pton(AF_INET, group, &m.imr_multiaddr) != 1 || !v4Addr(ifAddr, m.imr_interface))
        return failWith(EINVAL);
    return setsockopt(fd, IPPROTO_IP, opt, &m, sizeof(m)) < 0 ? -1 : 0;
}

} // namespace

int CSockDgram::JoinGroup(const char* group, const char* ifAddr) {
    return membership(m_fd, IP_ADD_MEMBERSHIP, group, joinIf(ifAddr));
}

int CSockDgram::LeaveGroup(const char* group, const char* ifAddr) {
    return membership(m_fd, IP_DROP_MEMBERSHIP, group, joinIf(ifAddr));
}

// Joins the group once per listed source, so that only datagrams from those senders arrive. Any
// mode other than 1 is refused. If an entry fails, the memberships added before it stay in force:
// with a bad third source, the first two remain joined.
int CSockDgram::SetMulticastFilter(const char* const* sources, int count, int mode, const char* group,
                                   const char* ifAddr) {
    if (m_fd < 0) return failWith(EBADF);
    if (!sources || count < 1 || mode != 1) return failWith(EINVAL);
    ip_mreq_source m{};
    if (group) {
        if (inet_pton(AF_INET, group, &m.imr_multiaddr) != 1) return failWith(EINVAL);
    } else {
        // Without a group, the address the socket is bound to is taken as the group, so it must be
        // an IPv4 multicast address.
        const CSockAddrStorage local = GetLocalAddr();
        if (local.family() != AF_INET) return failWith(EINVAL);
        m.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(local.sockAddr())->sin_addr;
    }
    if (!IN_MULTICAST(ntohl(m.imr_multiaddr.s_addr)) || !v4Addr(joinIf(ifAddr), m.imr_interface))
        return failWith(EINVAL);
    ownMembershipsOnly(m_fd);
    for (int i = 0; i < count; ++i) {
        if (!sources[i] || inet_pton(AF_INET, sources[i], &m.imr_sourceaddr) != 1) return failWith(EINVAL);
        if (setsockopt(m_fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof(m)) < 0) return -1;
    }
    return 0;
}

} // namespace Quorvane
} // namespace Norvi
