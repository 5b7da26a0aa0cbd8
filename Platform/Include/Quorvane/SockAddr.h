#pragma once
// Socket address of the network library: IPv4 or IPv6 in the space of a
// sockaddr_in6, so records that embed it keep a fixed size of 28 bytes.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace Norvi {
namespace Quorvane {

class CSockAddrStorage {
public:
    CSockAddrStorage();  // empty (family AF_UNSPEC)
    // A numeric IPv4 or IPv6 address; an unreadable text leaves the address empty.
    CSockAddrStorage(const char* ip, unsigned short port);
    // Copies an IPv4 or IPv6 socket address; anything else leaves it empty.
    CSockAddrStorage(const sockaddr* addr, socklen_t length);

    bool isEmpty() const { return family() == AF_UNSPEC; }
    int family() const { return m_addr.sin6_family; }
    unsigned short port() const;  // host order
    std::string ip() const;       // numeric text, empty when empty
    void setPort(unsigned short port);

    const sockaddr* sockAddr() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
    // The length the socket calls take for this family (0 when empty).
    socklen_t length() const;

    bool operator==(const CSockAddrStorage& o) const;
    bool operator!=(const CSockAddrStorage& o) const { return !(*this == o); }

private:
    sockaddr_in6 m_addr;  // an IPv4 address is a sockaddr_in at its start
};
static_assert(sizeof(CSockAddrStorage) == 28, "CSockAddrStorage keeps the size of a sockaddr_in6");

} // namespace Quorvane
} // namespace Norvi

namespace Norvi {
namespace Quorvane {

// The address type the QVTS and QUIC stream calls take; same layout and rules
// as CSockAddrStorage.
class CSockAddr : public CSockAddrStorage {
public:
    using CSockAddrStorage::CSockAddrStorage;
    CSockAddr() = default;
    CSockAddr(const CSockAddrStorage& a) : CSockAddrStorage(a) {}
};

// Connection options of a QVTS connect.
struct sockOpt {
    int connectTimeoutMs = 10000;  // at most this long; 0 or below: the default
};

} // namespace Quorvane
} // namespace Norvi
