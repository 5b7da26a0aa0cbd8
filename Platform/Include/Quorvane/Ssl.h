#pragma once
// TLS streams of the network library over OpenSSL, on a non-blocking socket.
//
// The server side takes its certificate chain and key from the host's
// configuration. The client side verifies the peer's chain against the
// configured trust (the system's when no CA file is named) and the host name,
// unless the host turns verification off explicitly.
//
// Writes are encrypted into a buffer of the stream and drained to the socket
// as it takes them, so a send either takes bytes for good or takes none:
// nothing it reports as taken is ever asked for again. What the socket could
// not take yet is written by a reactor thread as soon as it can, also when no
// further send comes.
//
// Thread contract: Recv/Recv_n and Send_n may run on two threads at once (one
// lock guards the TLS state; neither waits on the socket while holding it);
// Connect/Accept and Close are set-up and tear-down calls.
#include <cstddef>
#include <memory>
#include <string>

#include "Ostrel/Mutex.h"
#include "Sock.h"

namespace Norvi {
namespace Quorvane {

class CWritableNotifier;

struct CSslServerConfig {
    std::string certificateFile;  // PEM chain, leaf first
    std::string privateKeyFile;   // PEM key of the leaf
};

struct CSslClientConfig {
    std::string hostName;  // checked against the certificate; sent as SNI
    std::string caFile;    // PEM trust anchors; empty: the system's
    bool verifyPeer = true;  // false only when the host explicitly opts out
};

class CSslStream : public CSock {
public:
    // Bytes of ciphertext held back before a send takes no more.
    static constexpr size_t kMaxPendingCipher = 256 * 1024;

    CSslStream();
    ~CSslStream() override;
    int GetType() const override { return TypeSsl; }

    // Handshake on the attached, connected descriptor, waiting at most
    // timeoutMs: 0, or -1 (the reason in LastErrorText).
    int Connect(const CSslClientConfig& config, int timeoutMs = 10000);
    int Accept(const CSslServerConfig& config, int timeoutMs = 10000);

    // What TLS has ready now, up to len; never waits for more.
    int Recv(void* buf, size_t len);
    // As Recv (a receive pass must not wait); timeoutMs is kept for callers.
    int Recv_n(void* buf, size_t len, int timeoutMs);
    // Takes what fits into the ciphertext buffer, waiting at most timeoutMs for
    // room; 0 when none was free by then.
    int Send_n(const void* data, size_t len, int timeoutMs);

    void Close() override;
    const std::string& LastErrorText() const { return m_errorText; }

    struct State;

private:
    int handshake(bool client, int timeoutMs);
    int flushLocked();  // 0, or -1 on a socket failure (errno kept)
    void onWritable();
    bool waitFd(short events, int timeoutMs);

    Ostrel::CMutex m_lock;
    std::unique_ptr<State> m_state;
    std::unique_ptr<CWritableNotifier> m_notifier;
    std::string m_errorText;
};

// The same stream, driven without blocking calls (kind 8).
class CSslAsyncStream : public CSslStream {
public:
    int GetType() const override { return TypeSslAsync; }
};

} // namespace Quorvane
} // namespace Norvi
