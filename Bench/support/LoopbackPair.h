#pragma once
// A connected TCP pair over 127.0.0.1 for the transport benchmarks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvalent_bench {

struct LoopbackPair {
    int client = -1, server = -1;
};

// Which end sends units as they are written: without TCP_NODELAY, Nagle holds
// a batch's last unit until the reader's delayed ACK.
enum class NoDelayEnd { client, server };

// Both ends non-blocking, through a listener on port 0 that is closed again;
// -1 for an end that could not be made.
inline LoopbackPair loopbackPair(NoDelayEnd noDelay) {
    LoopbackPair p;
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0 || listen(l, 1) < 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
        ::close(l);
        return p;
    }
    p.client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) p.server = accept(l, nullptr, nullptr);
    ::close(l);
    for (int fd : {p.client, p.server}) {
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    const int one = 1;
    const int fd = noDelay == NoDelayEnd::client ? p.client : p.server;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return p;
}

inline void closePair(LoopbackPair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.server >= 0) ::close(p.server);
    p = LoopbackPair();
}

} // namespace corvalent_bench
