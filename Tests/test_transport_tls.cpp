// TLS streams and the TCP transport over them, with a certificate made at test
// time by `openssl req`: our server against `openssl s_client`, our client
// against `openssl s_server`, the client's default refusal of a wrong host
// name or an untrusted certificate, and a bulk transfer through a small send
// buffer between our own two ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/RtspSeparator.h"
#include "Quorvane/Ssl.h"
#include "Transport/TransportTcp.h"
#include "support/Eventually.h"
#include "support/Loopback.h"
#include "support/SeparatorDriver.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace Norvi::Quorvane;
using Norvi::Memory::TSharedPtr;
using corvalent_test::ChildProcess;

namespace {

using corvalent_test::eventually;

// Paths of the test certificate and its key. They may be filled in although openssl failed, so ok
// is what tells whether they can be used; it turns true only on exit code 0.
struct Cert {
    std::string dir, cert, key;
    bool ok = false;
};

// One self-signed certificate for localhost and 127.0.0.1, made once per run.
const Cert& testCert() {
    // The static initialiser runs once and its result is kept, a failure included: if openssl
    // cannot make the certificate the first time, later callers get the same ok == false without a
    // retry.
    static Cert c = [] {
        Cert r;
        if (!corvalent_test::haveTool("openssl")) return r;
        r.dir = corvalent_test::makeTempDir("corvalent-tls-");
        if (r.dir.empty()) return r;
        r.cert = r.dir + "/cert.pem";
        r.key = r.dir + "/key.pem";
        int code = -1;
        // -nodes leaves the key without a passphrase, so both servers can load it unattended. The
        // alternative names carry the host name and the address because the tests verify against
        // each of them.
        corvalent_test::runExit("timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout " + r.key + " -out " +
                                    r.cert +
                                    " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                                    " 2>/dev/null",
                                &code);
        r.ok = code == 0;
        return r;
    }();
    return c;
}

// Records what a transport delivers. The mutex is needed because the callback can run while the
// test thread is polling; the getters hand out copies, so a test can walk the result while more
// frames arrive.
class Collector {
public:
    void onData(int channel, const CMediaFrame& frame, TransportInfo*) {
        std::lock_guard<std::mutex> g(m_mutex);
        // A frame that is not valid carries no data; it is counted as an exception, which is how
        // the tests see the peer's end.
        if (frame.valid()) {
            m_frames.push_back({channel, corvalent_test::bytesOf(frame)});
        } else {
            ++m_exceptions;
        }
    }
    CTransport::DataProc proc() { return CTransport::DataProc(this, &Collector::onData); }
    std::vector<std::pair<int, std::string>> frames() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_frames;
    }
    int exceptions() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_exceptions;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_frames;
    int m_exceptions = 0;
};

// Builds an interleaved frame: '$', one channel byte, a two-byte length with the high byte first,
// then the payload. For 300 bytes the length is 0x01 0x2C and the whole string is 304 bytes long.
// Channel must fit in 8 bits and payload in 16, as higher bits are cut off.
std::string dollar(unsigned channel, size_t payload, char fill) {
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>(payload >> 8);
    f += static_cast<char>(payload & 0xFF);
    f += std::string(payload, fill);
    return f;
}

// Wraps a stream whose handshake is already done. Callback and separator are set here, before the
// caller starts receiving, so no data can come in without them. The callback keeps a plain pointer
// to the Collector, which must therefore outlive the transport.
CTransport* tlsTransport(TSharedPtr<CSock>& sock, Collector& c) {
    CTransport* t = CTransport::create(0, sock, true);
    if (!t) return nullptr;
    t->setDataCallback(c.proc());
    t->setStreamSeparator(new CRtspSeparator, true);
    unsigned char on = 1;
    t->setOption(transportOptRealTimeRecv, &on, 1);
    return t;
}

// The second argument is the number of transports expected to remain afterwards. The count is
// polled, not read once, since a transport may go away some time after close() returns.
void endTransport(CTransport* t, int live) {
    t->stopReceive();
    t->close();
    EXPECT_TRUE(eventually([&] { return CTransport::liveCount() == live; }));
}

// Starts `openssl s_server` on a port the kernel picks; its port, 0 on failure.
int startServer(std::unique_ptr<ChildProcess>& server, int accepts) {
    const Cert& c = testCert();
    server.reset(new ChildProcess({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", std::to_string(accepts),
                                   "-cert", c.cert, "-key", c.key},
                                  60, "", true));
    int port = 0;
    eventually(
        [&] {
            const std::string out = server->output();
            const size_t at = out.find("ACCEPT 127.0.0.1:");
            if (at == std::string::npos) return false;
            port = std::atoi(out.c_str() + at + 17);
            return true;
        },
        10000);
    // Still 0 if the line did not show up in time; callers assert a port above 0 before
    // connecting.
    return port;
}

// A TCP connection to the port, as a TLS stream not yet shaken hands.
TSharedPtr<CSock> connectTls(int port) {
    CSockStream tcp;
    if (tcp.Connect(CSockAddrStorage("127.0.0.1", static_cast<unsigned short>(port))) != 0) return TSharedPtr<CSock>();
    TSharedPtr<CSock> s(new CSslStream);
    // The descriptor moves from the plain stream to the TLS one, so that tcp going out of scope
    // does not close the connection. The handshake is left to the caller, who picks the
    // configuration.
    s->Attach(tcp.Detach());
    return s;
}

// A macro, not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test would go on.
#define NEED_OPENSSL()                                                          \
    do {                                                                        \
        if (!testCert().ok) GTEST_SKIP() << "openssl cannot make a certificate"; \
    } while (0)

} // namespace

TEST(TransportTls, OurServerTalksToOpensslClient) {
    NEED_OPENSSL();
    const int live = CTransport::liveCount();
    CSockAcceptor acceptor;
    ASSERT_EQ(acceptor.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    const int port = acceptor.GetLocalAddr().port();
    const std::string request = "OPTIONS rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const std::string media = dollar(1, 300, 'm');
    // The acceptor is already listening, so the client can connect before Accept is called.
    // -verify_return_error makes it abort the handshake on a bad certificate, and -quiet keeps
    // session details out of the output searched below.
    ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                         testCert().cert, "-verify_hostname", "localhost", "-verify_return_error", "-quiet"},
                        60, "", true);
    ASSERT_TRUE(client.started());
    const int fd = acceptor.Accept(10000);
    ASSERT_GE(fd, 0);
    TSharedPtr<CSock> sock(new CSslStream);
    ASSERT_EQ(sock->Attach(fd), 0);
    auto* ssl = static_cast<CSslStream*>(sock.get());
    CSslServerConfig config{testCert().cert, testCert().key};
    ASSERT_EQ(ssl->Accept(config), 0) << ssl->LastErrorText();
    EXPECT_EQ(sock->GetType(), CSock::TypeSsl);

    Collector c;
    CTransport* t = tlsTransport(sock, c);
    ASSERT_NE(t, nullptr);
    t->startReceive();
    // Both units go out in one write, so the separator has to find the border itself: the blank
    // line ends the request, and the length field ends the 304-byte frame.
    ASSERT_TRUE(client.writeStdin(request + media));
    ASSERT_TRUE(eventually([&] { return c.frames().size() == 2; })) << client.output();
    // Text messages are reported on channel -1, interleaved frames on their own channel and with
    // their four header bytes still in front.
    EXPECT_EQ(c.frames()[0].first, -1);
    EXPECT_EQ(c.frames()[0].second, request);
    EXPECT_EQ(c.frames()[1].first, 1);
    EXPECT_EQ(c.frames()[1].second, media);

    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(t->send(reply.data(), static_cast<int>(reply.size()), 2, 0), static_cast<int>(reply.size()));
    EXPECT_TRUE(eventually([&] { return client.output().find("RTSP/1.0 200 OK") != std::string::npos; }))
        << client.output();
    client.stop();
    ASSERT_TRUE(eventually([&] { return c.exceptions() == 1; })) << "the peer's end is reported";
    endTransport(t, live);
}

TEST(TransportTls, OurClientTalksToOpensslServer) {
    NEED_OPENSSL();
    const int live = CTransport::liveCount();
    std::unique_ptr<ChildProcess> server;
    const int port = startServer(server, 1);
    ASSERT_GT(port, 0) << server->output();
    TSharedPtr<CSock> sock = connectTls(port);
    ASSERT_TRUE(sock);
    auto* ssl = static_cast<CSslStream*>(sock.get());
    CSslClientConfig config;
    config.hostName = "localhost";
    config.caFile = testCert().cert;
    ASSERT_EQ(ssl->Connect(config), 0) << ssl->LastErrorText();

    Collector c;
    CTransport* t = tlsTransport(sock, c);
    ASSERT_NE(t, nullptr);
    t->startReceive();
    const std::string unit = dollar(0, 1400, 'u');
    // 20 frames of 1404 bytes, 28080 in all, go ahead of the text message. The stream keeps its
    // order, so once the server prints the text, the frames before it have been decrypted too.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(t->send(unit.data(), static_cast<int>(unit.size()), 0, 'P'), 1404);
    const std::string hello = "ANNOUNCE-ME rtsp://x RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    EXPECT_EQ(t->send(hello.data(), static_cast<int>(hello.size()), 2, 0), static_cast<int>(hello.size()));
    EXPECT_TRUE(eventually([&] { return server->output().find("ANNOUNCE-ME rtsp://x") != std::string::npos; }))
        << server->output();
    const std::string fromServer = "GET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    // s_server forwards its standard input to the client, but reads some single letters at the
    // start of the input as commands. A text beginning with Q would end the server; G is not such
    // a letter.
    ASSERT_TRUE(server->writeStdin(fromServer));
    ASSERT_TRUE(eventually([&] { return !c.frames().empty(); }));
    EXPECT_EQ(c.frames()[0].second, fromServer);
    endTransport(t, live);
    server->stop();
}

TEST(TransportTls, ClientRefusesWrongHostAndUntrustedCertificateByDefault) {
    NEED_OPENSSL();
    std::unique_ptr<ChildProcess> server;
    // One accept for each of the five cases, since a refused handshake uses up a connection as
    // well.
    const int port = startServer(server, 5);
    ASSERT_GT(port, 0) << server->output();
    struct Case {
        const char* what;
        std::string host;
        std::string ca;
        bool verify;
        bool accepted;
    } cases[] = {
        {"wrong host name", "example.com", testCert().cert, true, false},
        {"untrusted certificate (system trust only)", "localhost", "", true, false},
        {"no host name to check", "", testCert().cert, true, false},
        {"verification explicitly off", "example.com", "", false, true},
        {"trusted and matching address", "127.0.0.1", testCert().cert, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TSharedPtr<CSock> sock = connectTls(port);
        ASSERT_TRUE(sock);
        auto* ssl = static_cast<CSslStream*>(sock.get());
        CSslClientConfig config;
        config.hostName = k.host;
        config.caFile = k.ca;
        config.verifyPeer = k.verify;
        const int r = ssl->Connect(config, 5000);
        EXPECT_EQ(r == 0, k.accepted) << ssl->LastErrorText();
        // The missing host name must be refused too, but the wording of its error is left open;
        // only the other refusals have to name the verification.
        if (!k.accepted && !k.host.empty()) {
            EXPECT_NE(ssl->LastErrorText().find("verification failed"), std::string::npos) << ssl->LastErrorText();
        }
        // s_server serves one connection at a time, so this one has to end before the next case
        // can shake hands.
        ssl->Close();
    }
    server->stop();
}

TEST(TransportTls, BulkThroughASmallSendBufferArrivesWhole) {
    NEED_OPENSSL();
    const int live = CTransport::liveCount();
    corvalent_test::LoopbackPair p = corvalent_test::makeLoopbackPair(4096);
    ASSERT_GE(p.client, 0);
    TSharedPtr<CSock> serverSock(new CSslStream), clientSock(new CSslStream);
    ASSERT_EQ(serverSock->Attach(p.server), 0);
    ASSERT_EQ(clientSock->Attach(p.client), 0);
    // The two streams hold the descriptors now; clearing the pair keeps it from referring to them
    // as well.
    p.server = p.client = -1;
    int accepted = -1;
    // Each side of the handshake waits for the other, so Accept needs its own thread while Connect
    // runs on this one. The result is read only after join().
    std::thread acceptor([&] {
        accepted = static_cast<CSslStream*>(serverSock.get())->Accept({testCert().cert, testCert().key});
    });
    CSslClientConfig config;
    config.hostName = "localhost";
    config.caFile = testCert().cert;
    ASSERT_EQ(static_cast<CSslStream*>(clientSock.get())->Connect(config), 0);
    acceptor.join();
    ASSERT_EQ(accepted, 0);

    Collector c;
    CTransport* receiver = tlsTransport(serverSock, c);
    Collector unused;
    CTransport* sender = tlsTransport(clientSock, unused);
    ASSERT_TRUE(receiver && sender);
    receiver->startReceive();
    const int kUnits = 3000;
    std::string expectBytes;
    for (int i = 0; i < kUnits; ++i) {
        // Channel and fill letter change from unit to unit, so lost, doubled or swapped neighbours
        // show up in the comparison. Unit 27, for example, goes to channel 1 filled with 'b'.
        const std::string unit = dollar(static_cast<unsigned>(i % 2), 1400, static_cast<char>('a' + i % 26));
        size_t off = 0;
        // send() may take only part of a unit. If it takes 1000 of 1404 bytes, the next call
        // offers the remaining 404; 0 means nothing was taken, so the loop pauses a millisecond
        // and tries again.
        while (off < unit.size()) {
            const int r = sender->send(unit.data() + off, static_cast<int>(unit.size() - off), 0, 'P');
            ASSERT_GE(r, 0);
            off += static_cast<size_t>(r);
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        expectBytes += unit;
    }
    ASSERT_TRUE(eventually([&] { return c.frames().size() == static_cast<size_t>(kUnits); }, 30000))
        << c.frames().size();
    std::string got;
    for (auto& f : c.frames()) got += f.second;
    // Compared as a bool so that a failure does not print two strings of 4212000 bytes each.
    EXPECT_TRUE(got == expectBytes);
    // The receiver is still alive at this point, hence one more than at the start; the second call
    // expects the starting count.
    endTransport(sender, live + 1);
    endTransport(receiver, live);
}
