/*
 * Runs TLS over a non-blocking socket with OpenSSL. Incoming ciphertext is read straight from the
 * socket, while outgoing ciphertext goes to a memory BIO, then to a queue in State, and
 * flushLocked sends as much as the socket takes. What is left over is sent later by the writable
 * notifier, whose callback takes the same m_lock as the read and write calls. Connect or Accept
 * must install a State and finish the handshake before data can flow, and Close drops that State
 * before the descriptor.
 */
#include "Quorvane/Ssl.h"

#include "Quorvane/NetHandler.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

namespace Norvi {
namespace Quorvane {

// Holds all that belongs to one TLS session. A null wbio means the handshake has not set up its
// BIOs yet, and the other methods test it before they touch the session.
struct CSslStream::State {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* wbio = nullptr;           // owned by ssl; ciphertext to go out
    std::vector<unsigned char> out;  // ciphertext taken from wbio, not yet on the wire
    size_t outOffset = 0;

    ~State() {
        // SSL_free also frees both BIOs attached to the session, so wbio must not be freed here.
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
    // Ciphertext still to be sent: the unsent part of the queue plus what OpenSSL has written but
    // flushLocked has not collected. Needs a non-null wbio.
    size_t pending() const { return out.size() - outOffset + static_cast<size_t>(BIO_ctrl_pending(wbio)); }
};

namespace {

using clock = std::chrono::steady_clock;

// A passed deadline gives 0, never a negative number, because poll would take that as "wait for
// ever".
int remainingMs(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Empties this thread's OpenSSL error queue into one text, oldest entry first. Draining it also
// keeps old entries from being blamed on a later call.
std::string opensslErrors() {
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

bool isIpLiteral(const std::string& host) {
    unsigned char b[16];
    return inet_pton(AF_INET, host.c_str(), b) == 1 || inet_pton(AF_INET6, host.c_str(), b) == 1;
}

} // namespace

CSslStream::CSslStream() : m_notifier(new CWritableNotifier(CWritableNotifier::Proc(this, &CSslStream::onWritable))) {}

CSslStream::~CSslStream() {
    // Must run without m_lock held, or a callback waiting for the lock and this wait would block
    // each other.
    m_notifier.reset();  // waits for a flush in flight, which takes m_lock
    m_state.reset();
}

// Called by the notifier when the socket has room. The session may have been dropped, or not be
// set up yet, so everything is tested again under the lock.
void CSslStream::onWritable() {
    Ostrel::CGuard g(m_lock);
    if (m_state && m_state->wbio && m_fd >= 0) flushLocked();
}

bool CSslStream::waitFd(short events, int timeoutMs) {
    pollfd p{m_fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) errno = ETIMEDOUT;
    return r > 0;
}

// Collects new ciphertext and sends until the queue is empty or the socket is full. Call it with
// m_lock held and a State whose wbio is set. A return of 0 does not mean everything was sent;
// pending() tells that.
int CSslStream::flushLocked() {
    State& s = *m_state;
    char chunk[16384];
    int n;
    while ((n = BIO_read(s.wbio, chunk, sizeof(chunk))) > 0) s.out.insert(s.out.end(), chunk, chunk + n);
    while (s.outOffset < s.out.size()) {
        const ssize_t w = ::send(m_fd, s.out.data() + s.outOffset, s.out.size() - s.outOffset, MSG_NOSIGNAL);
        if (w > 0) {
            s.outOffset += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // A full socket is not a failure: the rest stays queued in order, since TLS records must
        // reach the peer complete and in sequence.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return -1;
    }
    if (s.outOffset == s.out.size()) {
        s.out.clear();
        s.outOffset = 0;
        return 0;
    }
    // Sent bytes are cut from the front only after more than 65536 have piled up, to avoid moving
    // memory on each partial send. With 100000 queued and 70000 sent, the remaining 30000 move to
    // the start; with 20000 sent, only the offset advances.
    if (s.outOffset > 65536) {
        s.out.erase(s.out.begin(), s.out.begin() + static_cast<std::ptrdiff_t>(s.outOffset));
        s.outOffset = 0;
    }
    if (m_notifier) m_notifier->arm(m_fd);  // the rest goes out when the socket has room
    return 0;
}

// Prepares a client session on the socket already held, then runs the handshake. Setup failures
// return before m_state is replaced, and the local State frees whatever was created.
int CSslStream::Connect(const CSslClientConfig& config, int timeoutMs) {
    m_errorText.clear();
    if (m_fd < 0) {
        m_errorText = "no socket";
        return -1;
    }
    std::unique_ptr<State> st(new State);
    st->ctx = SSL_CTX_new(TLS_client_method());
    if (!st->ctx) {
        m_errorText = opensslErrors();
        return -1;
    }
    SSL_CTX_set_min_proto_version(st->ctx, TLS1_2_VERSION);
    if (config.verifyPeer) {
        // A valid certificate chain alone does not show that the peer is the intended host, so
        // verification without a name is refused.
        if (config.hostName.empty()) {
            m_errorText = "peer verification needs a host name";
            return -1;
        }
        SSL_CTX_set_verify(st->ctx, SSL_VERIFY_PEER, nullptr);
        // Without a CA file, the default trust locations of the OpenSSL installation are used.
        const int loaded = config.caFile.empty()
                               ? SSL_CTX_set_default_verify_paths(st->ctx)
                               : SSL_CTX_load_verify_locations(st->ctx, config.caFile.c_str(), nullptr);
        if (loaded != 1) {
            m_errorText = "cannot load trust anchors: " + opensslErrors();
            return -1;
        }
    } else {
        SSL_CTX_set_verify(st->ctx, SSL_VERIFY_NONE, nullptr);
    }
    st->ssl = SSL_new(st->ctx);
    if (!st->ssl) {
        m_errorText = opensslErrors();
        return -1;
    }
    if (!config.hostName.empty()) {
        const bool ip = isIpLiteral(config.hostName);
        // The server name extension carries DNS names only, so it is left out for an IP literal.
        if (!ip) SSL_set_tlsext_host_name(st->ssl, config.hostName.c_str());
        if (config.verifyPeer) {
            X509_VERIFY_PARAM* param = SSL_get0_param(st->ssl);
            // IP addresses and DNS names are matched against different certificate entries, so
            // each needs its own call.
            const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, config.hostName.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, config.hostName.c_str(), 0);
            if (ok != 1) {
                m_errorText = "cannot set the host name to verify";
                return -1;
            }
        }
    }
    {
        // The swap is locked because a notifier callback may be using the old State. The new one
        // has no wbio yet, so a callback arriving before the handshake does nothing.
        Ostrel::CGuard g(m_lock);
        m_state = std::move(st);
    }
    return handshake(true, timeoutMs);
}

int CSslStream::Accept(const CSslServerConfig& config, int timeoutMs) {
    m_errorText.clear();
    if (m_fd < 0) {
        m_errorText = "no socket";
        return -1;
    }
    std::unique_ptr<State> st(new State);
    st->ctx = SSL_CTX_new(TLS_server_method());
    if (!st->ctx) {
        m_errorText = opensslErrors();
        return -1;
    }
    SSL_CTX_set_min_proto_version(st->ctx, TLS1_2_VERSION);
    // The chain and key are loaded first, then checked against each other, so a mismatched pair
    // fails here and not during a client's handshake.
    if (SSL_CTX_use_certificate_chain_file(st->ctx, config.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(st->ctx, config.privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(st->ctx) != 1) {
        m_errorText = "cannot load the server certificate or key: " + opensslErrors();
        return -1;
    }
    st->ssl = SSL_new(st->ctx);
    if (!st->ssl) {
        m_errorText = opensslErrors();
        return -1;
    }
    {
        Ostrel::CGuard g(m_lock);
        m_state = std::move(st);
    }
    return handshake(false, timeoutMs);
}

// Drives the handshake to its end within one deadline covering all rounds, holding m_lock
// throughout. Other calls that need the lock wait until it returns.
int CSslStream::handshake(bool client, int timeoutMs) {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    Ostrel::CGuard g(m_lock);
    State& s = *m_state;
    // BIO_NOCLOSE leaves the descriptor to the socket class; freeing the session must not close
    // it.
    BIO* rbio = BIO_new_socket(m_fd, BIO_NOCLOSE);
    s.wbio = BIO_new(BIO_s_mem());
    if (!rbio || !s.wbio) {
        if (rbio) BIO_free(rbio);
        if (s.wbio) BIO_free(s.wbio);
        // Cleared so that later calls do not use the freed BIO.
        s.wbio = nullptr;
        m_errorText = "out of memory";
        return -1;
    }
    // From here the session owns both BIOs.
    SSL_set_bio(s.ssl, rbio, s.wbio);
    // Partial writes let SSL_write report progress record by record. The moving-buffer mode lets a
    // caller retry with the same data at a different address.
    SSL_set_mode(s.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (client) {
        SSL_set_connect_state(s.ssl);
    } else {
        SSL_set_accept_state(s.ssl);
    }
    for (;;) {
        // SSL_get_error looks at the thread's error queue, so stale entries must go before the
        // call.
        ERR_clear_error();
        const int r = SSL_do_handshake(s.ssl);
        // The error is read before flushing, because it must be fetched before other OpenSSL calls
        // disturb it.
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
        // Flushing comes before the result is examined, so that an alert produced by a failed
        // handshake still gets a chance to reach the peer.
        if (flushLocked() < 0) {
            m_errorText = "socket failed during the handshake";
            return -1;
        }
        // Our handshake bytes go out completely before we wait for the peer.
        while (s.pending() > 0) {
            if (!waitFd(POLLOUT, remainingMs(deadline)) || flushLocked() < 0) {
                m_errorText = "handshake timed out while sending";
                return -1;
            }
        }
        if (err == SSL_ERROR_NONE) return 0;
        if (err == SSL_ERROR_WANT_READ) {
            if (!waitFd(POLLIN, remainingMs(deadline))) {
                m_errorText = "handshake timed out";
                return -1;
            }
            continue;
        }
        m_errorText = opensslErrors();
        const long verify = SSL_get_verify_result(s.ssl);
        if (verify != X509_V_OK) {
            // The right side is built before the assignment, so the earlier OpenSSL text is still
            // there to append.
            m_errorText = std::string("peer verification failed: ") + X509_verify_cert_error_string(verify) +
                          (m_errorText.empty() ? "" : "; " + m_errorText);
        }
        if (m_errorText.empty()) m_errorText = "handshake failed";
        return -1;
    }
}

// Returns decrypted bytes, 0 when no full record is available yet, kPeerClosed after the peer's
// TLS close message, or -1 on failure. It does not wait.
int CSslStream::Recv(void* buf, size_t len) {
    if (!buf) {
        errno = EINVAL;
        return -1;
    }
    Ostrel::CGuard g(m_lock);
    if (!m_state || !m_state->wbio || m_fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    if (len == 0) return 0;
    const int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(m_state->ssl, buf, want);
    const int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(m_state->ssl, r);
    // The flush below may change errno, so the value left by the read is kept.
    const int savedErrno = errno;
    flushLocked();  // post-handshake messages; a failure shows on the next send
    if (r > 0) return r;
    switch (err) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            errno = 0;
            return kPeerClosed;
        case SSL_ERROR_SYSCALL:
            // errno was zeroed before the read. If it is still 0, the system gave no reason, and
            // the loss is reported as ECONNRESET.
            errno = savedErrno ? savedErrno : ECONNRESET;
            return -1;
        default:
            m_errorText = opensslErrors();
            errno = EPROTO;
            return -1;
    }
}

// Makes a single read attempt; the timeout has no effect, so 0 means that nothing is ready yet.
int CSslStream::Recv_n(void* buf, size_t len, int /*timeoutMs*/) { return Recv(buf, len); }

// Encrypts and queues as much data as fits under kMaxPendingCipher, waiting up to timeoutMs for
// space. The result counts plaintext bytes accepted, which may not all be on the wire yet, so the
// caller must not send them again. A result of 0 for non-empty data means nothing was accepted.
int CSslStream::Send_n(const void* data, size_t len, int timeoutMs) {
    if (!data) {
        errno = EINVAL;
        return -1;
    }
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        {
            Ostrel::CGuard g(m_lock);
            if (!m_state || !m_state->wbio || m_fd < 0) {
                errno = ENOTCONN;
                return -1;
            }
            if (len == 0) return 0;
            if (flushLocked() < 0) return -1;
            const size_t pending = m_state->pending();
            if (pending < kMaxPendingCipher) {
                // Limits how far the queue can grow when the peer reads slowly. With room for 1000
                // bytes and 5000 offered, 1000 are taken. TLS overhead comes on top, so the queue
                // can end slightly above the limit.
                size_t take = kMaxPendingCipher - pending;
                if (take > len) take = len;
                if (take > INT_MAX) take = INT_MAX;
                ERR_clear_error();
                const int r = SSL_write(m_state->ssl, data, static_cast<int>(take));
                if (r <= 0) {
                    const int err = SSL_get_error(m_state->ssl, r);
                    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
                    m_errorText = opensslErrors();
                    // Keeps a real system error when there is one, and uses EPROTO for TLS-level
                    // failures.
                    if (err != SSL_ERROR_SYSCALL || errno == 0) errno = EPROTO;
                    return -1;
                }
                if (flushLocked() < 0) return -1;
                return r;
            }
        }
        // The lock is released by now, so the notifier or a reader can work while this thread
        // waits for room.
        const int left = remainingMs(deadline);
        if (left == 0 || !waitFd(POLLOUT, left)) return 0;
    }
}

// Sends a TLS close message with a single flush and does not wait for the peer's reply. Ciphertext
// the socket does not take at that moment is dropped with the State.
void CSslStream::Close() {
    if (m_notifier) m_notifier->disarm();
    {
        Ostrel::CGuard g(m_lock);
        if (m_state && m_state->wbio && m_fd >= 0) {
            SSL_shutdown(m_state->ssl);
            flushLocked();
        }
        // The session goes before the descriptor is closed, since its read BIO still refers to
        // that number.
        m_state.reset();
    }
    CSock::Close();
}

} // namespace Quorvane
} // namespace Norvi
