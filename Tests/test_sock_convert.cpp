// Socket converters and the stream sender creator: the converters' checks and
// results, and QVTS/QUIC sockets made through them carrying interleaved RTP
// both ways through an interleave channel on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Transport/SockConvert.h"
#include "Corvalent/Transport/StreamSenderCreater.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Corvalent/Util/ErrorCode.h"
#include "Ostrel/Component.h"
#include "Ostrel/Error.h"
#include "Ostrel/SharedPtr.h"
#include "Quorvane/ConvertedSock.h"
#include "Quorvane/MediaSender.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using Quorvane::CSock;
using Quorvane::CSockAddr;
using Quorvane::CSockAddrStorage;

namespace {

// Before any init: nothing is registered under the three names.
TEST(SockConvertRegistry, NamesUnknownBeforeInit) {
    // These checks need a process in which no init has run yet, because the three init calls below
    // register names that later tests would still find.
    EXPECT_FALSE(Component::CComponentHelper::isRegistered("ISenderCreateFactory"));
    EXPECT_FALSE(Component::CComponentHelper::isRegistered("Corvalent.UlvoSockConvert"));
    initCorvalentQvtsSockComponent();
    initCorvalentQuicSockComponent();
    initStreamSenderCreaterComponent();
    EXPECT_TRUE(Component::CComponentHelper::isRegistered("Corvalent.QvtsSockConvert"));
    EXPECT_TRUE(Component::CComponentHelper::isRegistered("Corvalent.QuicSockConvert"));
    EXPECT_TRUE(Component::CComponentHelper::isRegistered("ISenderCreateFactory"));
    // No Ulvo converter comes with the library.
    EXPECT_FALSE(Component::CComponentHelper::isRegistered("Corvalent.UlvoSockConvert"));
}

// Runs the init before the lookup, so a test needs no setup of its own. Repeated calls must be
// harmless: one test below calls this twice in a single expression and expects the same pointer.
Component::TComPtr<IQvtsSockConvert> qvts() {
    initCorvalentQvtsSockComponent();
    return Component::createComponentObject<IQvtsSockConvert>("Corvalent.QvtsSockConvert", nullptr);
}
Component::TComPtr<IQuicSockConvert> quic() {
    initCorvalentQuicSockComponent();
    return Component::createComponentObject<IQuicSockConvert>("Corvalent.QuicSockConvert", nullptr);
}

// destroy() is called while a and b still point at the instance. The stream is then created
// through a, so a destroy() that really deleted the object would leave both pointers dangling. The
// shared instance has to outlive such a call.
TEST(SockConvertFront, OneInstanceWhichDestroyLeavesUsable) {
    auto a = quic(), b = quic();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    a->destroy();
    std::unique_ptr<CSock> s(a->createQuicStream());
    EXPECT_NE(s.get(), nullptr);
    EXPECT_EQ(qvts().get(), qvts().get());
    EXPECT_EQ(a->getVersion().name(), "CQuicSockConvert");
    EXPECT_EQ(qvts()->getVersion().name(), "CQvtsSockConvert");
}

// Every call given a socket of the wrong class logs and fails.
TEST(SockConvertFront, WrongSocketClassRefusedByEveryCall) {
    auto q = quic();
    auto v = qvts();
    // One stream and one acceptor of each family, so the table can offer both kinds of mismatch: a
    // socket of the other family, and the right family in the wrong role.
    std::unique_ptr<CSock> qvStream(v->createQvtsSock()), qvAcc(v->createUdtAcceptor());
    std::unique_ptr<CSock> quStream(q->createQuicStream()), quAcc(q->createQuicAcceptor());
    // A plain stream belongs to neither converter, so both must refuse it.
    std::unique_ptr<CSock> plain(new Quorvane::CSockStream);
    char buf[8] = {};
    CSockAddr addr("127.0.0.1", 1);
    struct Case {
        const char* what;
        int result;
    };
    // The capture has to exist before the table, because the converter calls run while the table's
    // initialiser is evaluated, not in the loop that checks the results.
    corvalent_test::LogCapture log;
    const std::vector<Case> cases = {
        {"quic Recv on qvts stream", q->Recv(qvStream.get(), buf, 8, 0)},
        {"quic Send on plain stream", q->Send(plain.get(), buf, 8, 0)},
        {"quic connect on acceptor", q->connect(quAcc.get(), addr, nullptr)},
        {"quic open on stream", q->open(quStream.get(), addr, nullptr)},
        {"quic GetSockSendBuf on null", q->GetSockSendBuf(nullptr)},
        {"quic SetSockRecvBuf on qvts", q->SetSockRecvBuf(qvStream.get(), 4096)},
        {"qvts Recv on quic stream", v->Recv(quStream.get(), buf, 8, 0)},
        {"qvts Send on acceptor", v->Send(qvAcc.get(), buf, 8, 0)},
        {"qvts connect on quic", v->connect(quStream.get(), addr)},
        {"qvts getConnectStatus on plain", v->getConnectStatus(plain.get())},
        {"qvts Open on stream", v->Open(qvStream.get(), addr, true)},
        {"qvts OpenEx on acceptor", v->OpenEx(qvAcc.get(), &addr)},
        {"qvts GetSockRecvBuf on quic", v->GetSockRecvBuf(quStream.get())},
    };
    // A -1 alone could also come from a failed socket call, for example a connect to port 1. The
    // log count that follows settles it: 13 cases must give 13 "sock invalid" lines, so the class
    // check is what refused them.
    for (const auto& c : cases) EXPECT_EQ(c.result, -1) << c.what;
    EXPECT_EQ(log.countContaining("sock invalid"), cases.size());
    // The accept calls return pointers and so do not fit the table of int results. They come after
    // the count, which keeps their own log lines out of it.
    EXPECT_EQ(q->accept(quStream.get(), nullptr), nullptr);
    EXPECT_EQ(v->Accept(qvStream.get(), nullptr), nullptr);
}

// With nothing pending the platform's accept fails: null, the new stream is gone.
TEST(SockConvertFront, AcceptWithNothingPendingGivesNull) {
    corvalent_test::LogCapture log;
    auto q = quic();
    auto v = qvts();
    std::unique_ptr<CSock> qa(q->createQuicAcceptor()), va(v->createUdtAcceptor());
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    ASSERT_EQ(q->open(qa.get(), CSockAddrStorage("127.0.0.1", 0), nullptr), 0);
    ASSERT_EQ(v->Open(va.get(), CSockAddr("127.0.0.1", 0), true), 0);
    CSockAddr peer;
    // The acceptors must not block here: with no client connecting, a blocking accept would hang
    // the test instead of returning null.
    EXPECT_EQ(q->accept(qa.get(), &peer), nullptr);
    EXPECT_EQ(v->Accept(va.get(), &peer), nullptr);
    EXPECT_EQ(log.countContaining("accept fail"), 2u);
}

TEST(SockConvertFront, BufferSizesPassThrough) {
    auto q = quic();
    auto v = qvts();
    struct Case {
        const char* what;
        std::function<CSock*()> make;
        std::function<int(CSock*, unsigned)> set;
        std::function<int(CSock*)> get;
    };
    // A connected pair gives a real descriptor for the buffer calls.
    std::unique_ptr<CSock> qa(q->createQuicAcceptor());
    ASSERT_EQ(q->open(qa.get(), CSockAddrStorage("127.0.0.1", 0), nullptr), 0);
    std::unique_ptr<CSock> qs(q->createQuicStream());
    ASSERT_EQ(q->connect(qs.get(), qa->GetLocalAddr(), nullptr), 0);
    std::unique_ptr<CSock> vs(v->createQvtsSock());
    EXPECT_EQ(v->getConnectStatus(vs.get()), -1);
    // The QVTS stream connects to the QUIC acceptor as well. Nothing is accepted or exchanged,
    // since the buffer calls need a connected descriptor and not a matching peer.
    ASSERT_EQ(v->connect(vs.get(), qa->GetLocalAddr()), 0);
    EXPECT_EQ(v->getConnectStatus(vs.get()), 0);

    EXPECT_EQ(q->SetSockSendBuf(qs.get(), 65536), 0);
    // The getter must return the very figure that was set. Linux doubles the value given to
    // SO_SNDBUF, so a raw getsockopt after setting 65536 would read 131072 and fail this check.
    EXPECT_EQ(q->GetSockSendBuf(qs.get()), 65536);
    EXPECT_EQ(q->SetSockRecvBuf(qs.get(), 32768), 0);
    EXPECT_EQ(q->GetSockRecvBuf(qs.get()), 32768);
    EXPECT_EQ(v->SetSockSendBuf(vs.get(), 65536), 0);
    EXPECT_EQ(v->GetSockSendBuf(vs.get()), 65536);
    EXPECT_EQ(v->SetSockRecvBuf(vs.get(), 32768), 0);
    EXPECT_EQ(v->GetSockRecvBuf(vs.get()), 32768);

    // A stream never connected has no descriptor: the getters fail with their message.
    corvalent_test::LogCapture log;
    // This stream is made but not connected. Its getter fails past the class check, with a message
    // that names the call, unlike the "sock invalid" line for a wrong class.
    std::unique_ptr<CSock> idle(v->createQvtsSock());
    EXPECT_EQ(v->GetSockSendBuf(idle.get()), -1);
    EXPECT_EQ(log.countContaining("UdtStream GetSockSendBuf failed"), 1u);
    std::unique_ptr<CSock> idleQ(q->createQuicStream());
    EXPECT_EQ(q->SetSockRecvBuf(idleQ.get(), 4096), -1);
    EXPECT_EQ(log.countContaining("QuicStream SetSockRecvBuf failed"), 1u);
}

// The bare interfaces: -1/null/false with the not-supported last error.
struct BareUlvo : IUlvoSockConvert {
    // destroy() deletes the object and so suits heap instances. The test below keeps its two
    // objects on the stack and must not call it.
    void destroy() override { delete this; }
    Ostrel::CVersion getVersion() override { return Ostrel::CVersion(); }
};
// Overrides just destroy and getVersion, so the interface itself has to supply bodies for its
// other calls. A new pure virtual there would stop this struct from being instantiated.
struct BareQvts : IQvtsSockConvert {
    void destroy() override { delete this; }
    Ostrel::CVersion getVersion() override { return Ostrel::CVersion(); }
};

TEST(SockConvertFront, BareInterfacesReportNotSupported) {
    BareUlvo u;
    BareQvts v;
    unsigned len = 7;
    char buf[4] = {};
    // The last error is cleared before each call. Without that, a call that set nothing would
    // still pass on the code left behind by the one before it.
    Ostrel::setLastError(0);
    EXPECT_EQ(u.GetPayloadLen(nullptr, len), -1);
    EXPECT_EQ(Ostrel::getLastError(), kErrNotSupported);
    Ostrel::setLastError(0);
    EXPECT_EQ(u.Recv(nullptr, buf, 4, 0), -1);
    EXPECT_EQ(Ostrel::getLastError(), kErrNotSupported);
    Ostrel::setLastError(0);
    EXPECT_EQ(u.createUlvoStream(), nullptr);
    EXPECT_EQ(Ostrel::getLastError(), kErrNotSupported);
    Ostrel::setLastError(0);
    EXPECT_FALSE(u.rev_func1());
    EXPECT_EQ(Ostrel::getLastError(), kErrNotSupported);
    Ostrel::setLastError(0);
    EXPECT_EQ(v.Accept(nullptr, nullptr), nullptr);
    EXPECT_EQ(Ostrel::getLastError(), kErrNotSupported);
}

// ---------------------------------------------------------------- channel over a converted socket

std::string dollarPacket(int channel, int seq, size_t len) {
    // Interleaved framing: '$', the channel, then the RTP length as 16 bits, high byte first. A
    // len of 400 (0x0190) gives 0x01, 0x90. The length excludes these 4 bytes, so the result is
    // len + 4 long. len must be at least 4 for the header writes below and at most 65535 to fit
    // the field.
    std::string s = {'$', static_cast<char>(channel), static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)};
    std::string rtp(len, '\0');
    // 0x80 is RTP version 2 without padding, extension or CSRCs, and 96 is a dynamic payload type
    // with the marker clear. Timestamp and SSRC, bytes 4 to 11, stay zero.
    rtp[0] = static_cast<char>(0x80);
    rtp[1] = 96;
    rtp[2] = static_cast<char>(seq >> 8);
    rtp[3] = static_cast<char>(seq & 0xFF);
    // The payload starts after the 12-byte RTP header and depends on seq, so mixed-up packets
    // show. The first payload byte is 25 for seq 1 (13 + 12) and 38 for seq 2 (26 + 12).
    for (size_t i = 12; i < len; ++i) rtp[i] = static_cast<char>((seq * 13 + i) & 0xFF);
    return s + rtp;
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> media;
    // Copies the bytes out under the mutex, because the test thread polls the same vector and the
    // recorder should not rely on the frame after the callback returns.
    void onMedia(int channel, const CMediaFrame& f, TransportInfo*) {
        std::lock_guard<std::mutex> g(mutex);
        media.emplace_back(channel, std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size()));
    }
};

// The channel is released through destroy(), not delete. unique_ptr skips its deleter for null, so
// the check matters only if this is called directly.
struct ChannelDeleter {
    void operator()(CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};

// Reads from a converted socket until `want` bytes came or the time is up.
template <class Conv>
std::string readAll(Conv& conv, CSock* s, size_t want) {
    // The inner loop drains what is there now and stops at the first result of 0 or less, whether
    // that means no data yet, an error or a closed peer; eventually() then tries again. The result
    // can be short after a timeout or longer than want, so the caller has to compare the contents.
    std::string got;
    corvalent_test::eventually([&] {
        char buf[4096];
        int n;
        while ((n = conv->Recv(s, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        return got.size() >= want;
    });
    return got;
}

template <class Conv>
void sendAll(Conv& conv, CSock* s, const std::string& bytes) {
    // off survives between attempts, so a partial send resumes at the first unsent byte and a
    // result of 0 simply means another try.
    size_t off = 0;
    ASSERT_TRUE(corvalent_test::eventually([&] {
        const int n = conv->Send(s, bytes.data() + off, static_cast<unsigned>(bytes.size() - off), 0);
        if (n > 0) off += static_cast<size_t>(n);
        // A negative result ends the wait at once instead of using up the time limit. The lambda
        // then returns true with off short, and the size check after it reports the failure.
        return n < 0 || off == bytes.size();
    }));
    ASSERT_EQ(off, bytes.size());
}

// Server side socket accepted through the converter goes to the channel; the
// client side, made through the converter too, plays the peer.
template <class Conv>
void carryBothWays(Conv conv, Memory::TSharedPtr<CSock> served, CSock* peer) {
    // served and peer must be the two ends of one connection. The channel shares ownership of
    // served, while peer stays the caller's and has to outlive this call.
    std::unique_ptr<CTransportChannelInterleave, ChannelDeleter> ch(CTransportChannelInterleave::create());
    ASSERT_TRUE(ch);
    Recorder rec;
    ASSERT_EQ(ch->setInterleaveChannelSock(served, true), 0);
    // The callback and the channel numbers are in place before the peer sends anything, so the
    // first packet already has somewhere to go.
    ch->setMediaCallback(CTransportChannel::MediaCallback(&rec, &Recorder::onMedia));
    ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);
    for (int c = 0; c < 4; ++c) ch->addInterleaveChannel(c);

    // Peer to channel.
    const std::string in = dollarPacket(0, 1, 200) + dollarPacket(2, 2, 60);
    sendAll(conv, peer, in);
    ASSERT_TRUE(corvalent_test::eventually([&] {
        std::lock_guard<std::mutex> g(rec.mutex);
        return rec.media.size() == 2;
    }));
    {
        // The polling lambda released its lock when it returned, so the vector is locked again for
        // reading.
        std::lock_guard<std::mutex> g(rec.mutex);
        EXPECT_EQ(rec.media[0].first, 0);
        EXPECT_EQ(rec.media[1].first, 2);
        // in is 268 bytes: a header at 0 to 3, RTP at 4 to 203, the second header at 204 to 207,
        // and RTP at 208 to 267. find() lets the delivered frame carry other bytes around the RTP,
        // but the packet must be in it whole.
        EXPECT_NE(rec.media[0].second.find(in.substr(4, 200)), std::string::npos);
        EXPECT_NE(rec.media[1].second.find(in.substr(208, 60)), std::string::npos);
    }

    // Channel to peer: bytes arrive as sent.
    const std::string out = dollarPacket(0, 3, 400) + dollarPacket(0, 4, 120);
    // One frame carries both packets, 404 + 124 = 528 bytes, with their '$' headers already in
    // place. The peer must read back the same 528 bytes, so the channel may not add framing of its
    // own to a type 'P' frame.
    CMediaFrame f(static_cast<unsigned>(out.size() + 1), 0);
    f.putBuffer(out.data(), static_cast<unsigned>(out.size()));
    f.setType('P');
    ASSERT_GE(ch->sendMedia(f, 0, 1), 0);
    EXPECT_EQ(readAll(conv, peer, out.size()), out);
    // Locals go in reverse order, so rec is destroyed before ch. Stopping here ends the channel's
    // work while the recorder still exists.
    ch->stop();
}

// The send-buffer option reaches a QVTS socket through its converter.
TEST(SockConvertChannel, QvtsSendBufferOptionGoesThroughTheConverter) {
    auto v = qvts();
    std::unique_ptr<CSock> acc(v->createUdtAcceptor());
    ASSERT_EQ(v->Open(acc.get(), CSockAddr("127.0.0.1", 0), true), 0);
    Memory::TSharedPtr<CSock> client(v->createQvtsSock());
    ASSERT_EQ(v->connect(client.get(), acc->GetLocalAddr()), 0);
    std::unique_ptr<CTransportChannelInterleave, ChannelDeleter> ch(CTransportChannelInterleave::create());
    ASSERT_TRUE(ch);
    ASSERT_EQ(ch->setInterleaveChannelSock(client, true), 0);
    corvalent_test::LogCapture log;
    int size = 48000;
    // The option takes the address of the value and its length in bytes, 4 being the size of the
    // int.
    ASSERT_EQ(ch->setOption("TransportOptSndBuffer", &size, 4), 0);
    // Reading the size back shows that the option took effect, and the log line shows that it went
    // the QVTS way and not through a plain socket call.
    EXPECT_EQ(v->GetSockSendBuf(client.get()), 48000);
    EXPECT_EQ(log.countContaining("set QVTS sock send buf"), 1u);
    ch->stop();
}

TEST(SockConvertChannel, QvtsStreamCarriesInterleavedRtpBothWays) {
    auto v = qvts();
    std::unique_ptr<CSock> acc(v->createUdtAcceptor());
    ASSERT_EQ(v->Open(acc.get(), CSockAddr("127.0.0.1", 0), true), 0);
    std::unique_ptr<CSock> client(v->createQvtsSock());
    Quorvane::sockOpt opt;
    opt.connectTimeoutMs = 5000;
    ASSERT_EQ(v->mpconnect(client.get(), acc->GetLocalAddr(), &opt), 0);
    CSockAddr peerAddr;
    // Accept comes after the connect has succeeded, so a connection is waiting; with none pending
    // it would return null.
    Memory::TSharedPtr<CSock> served(v->Accept(acc.get(), &peerAddr));
    ASSERT_TRUE(served.get() != nullptr);
    EXPECT_EQ(served->GetType(), CSock::TypeQvts);
    // Accept must fill in the address of this very client, which ties the served socket to the
    // other end used below.
    EXPECT_EQ(peerAddr, client->GetLocalAddr());
    carryBothWays(v, served, client.get());
}

TEST(SockConvertChannel, QuicStreamCarriesInterleavedRtpBothWays) {
    auto q = quic();
    // Both configs keep their defaults and stay on this stack frame until the exchange is over,
    // since open and connect receive their addresses.
    Quorvane::CQuicServerConfig server;
    Quorvane::CQuicClientConfig clientConfig;
    std::unique_ptr<CSock> acc(q->createQuicAcceptor());
    ASSERT_EQ(q->open(acc.get(), CSockAddrStorage("127.0.0.1", 0), &server), 0);
    std::unique_ptr<CSock> client(q->createQuicStream());
    ASSERT_EQ(q->connect(client.get(), acc->GetLocalAddr(), &clientConfig), 0);
    CSockAddr peerAddr;
    Memory::TSharedPtr<CSock> served(q->accept(acc.get(), &peerAddr));
    ASSERT_TRUE(served.get() != nullptr);
    EXPECT_EQ(served->GetType(), CSock::TypeQuic);
    EXPECT_EQ(peerAddr, client->GetLocalAddr());
    carryBothWays(q, served, client.get());
}

// A socket of a converter kind whose converter is not registered (Ulvo: the
// library has none; QVTS before its init) fails as an invalid socket kind.
struct UlvoLike : Quorvane::CSockStream {
    // Only the reported kind differs from a plain stream. The connection itself works, so a
    // failure to send comes from the kind and not from the network.
    int GetType() const override { return TypeUlvo; }
};
struct UnconvertedQvts : Quorvane::CSockStream {
    int GetType() const override { return TypeQvts; }
};

template <class SockT>
void refusedAsInvalidKind(int kind) {
    // kind must be what SockT::GetType() returns, because the expected message ends in that
    // number. The acceptor just lets the connect succeed; its side is not accepted.
    Quorvane::CSockAcceptor acc;
    ASSERT_EQ(acc.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    Memory::TSharedPtr<CSock> sock(new SockT);
    ASSERT_EQ(static_cast<SockT*>(sock.get())->Connect(acc.GetLocalAddr()), 0);
    std::unique_ptr<CTransportChannelInterleave, ChannelDeleter> ch(CTransportChannelInterleave::create());
    ASSERT_TRUE(ch);
    // Attaching the socket succeeds even for an unsupported kind. The refusal shows up later, when
    // the channel tries to use it.
    ASSERT_EQ(ch->setInterleaveChannelSock(sock, true), 0);
    ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);
    ch->addInterleaveChannel(0);
    corvalent_test::LogCapture log;
    const std::string out = dollarPacket(0, 1, 100);
    CMediaFrame f(static_cast<unsigned>(out.size() + 1), 0);
    f.putBuffer(out.data(), static_cast<unsigned>(out.size()));
    f.setType('P');
    // The result is ignored on purpose: the log line decides, and it is polled because it may be
    // written after sendMedia returns.
    ch->sendMedia(f, 0, 1);
    EXPECT_TRUE(corvalent_test::eventually(
        [&] { return log.countContaining("invalid socktype: " + std::to_string(kind)) > 0; }));
    ch->stop();
}

// None of the three init calls registers an Ulvo converter, so unlike the next test this one does
// not depend on what ran before.
TEST(SockConvertChannel, UlvoKindWithoutConverterIsRefused) { refusedAsInvalidKind<UlvoLike>(CSock::TypeUlvo); }

// Needs a process in which neither qvts() nor the QVTS init has run, for example one started with
// a filter for this test alone. Otherwise the assertion stops it before the channel is tried.
TEST(SockConvertChannel, QvtsKindBeforeInitIsRefused) {
    ASSERT_FALSE(Component::CComponentHelper::isRegistered("Corvalent.QvtsSockConvert"));
    refusedAsInvalidKind<UnconvertedQvts>(CSock::TypeQvts);
}

// ---------------------------------------------------------------- sender creator

TEST(StreamSenderCreater, FactoryMakesSeparateCreatorsWhoseSendersOutliveThem) {
    initStreamSenderCreaterComponent();
    auto a = Component::createComponentObject<CStreamSenderCreater>("ISenderCreateFactory", nullptr);
    auto b = Component::createComponentObject<CStreamSenderCreater>("ISenderCreateFactory", nullptr);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Unlike the converters, which hand out one shared instance, the factory makes a new creator
    // for each request.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->getVersion().name(), "CStreamSenderCreater");
    std::unique_ptr<Quorvane::CMediaStreamSender> sender(a->CreateSender());
    ASSERT_TRUE(sender);
    a.reset();  // the creator goes; its sender keeps working

    std::mutex m;
    std::string wire;
    // A local struct cannot use the function's local variables, so the sink gets pointers to them.
    // Returning n tells the sender that all the bytes were taken.
    struct SinkCtx {
        std::mutex* m;
        std::string* wire;
        int write(const unsigned char* d, unsigned int n) {
            std::lock_guard<std::mutex> g(*m);
            wire->append(reinterpret_cast<const char*>(d), n);
            return static_cast<int>(n);
        }
    } ctx{&m, &wire};
    sender->setSink(Quorvane::CMediaStreamSender::Sink(&ctx, &SinkCtx::write));
    const std::string bytes = dollarPacket(0, 9, 100);
    ASSERT_EQ(sender->SendOtherData(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    sender->flush();
    // Lock after flush(), not before: write() takes the same non-recursive mutex, so a flush that
    // writes on this thread would deadlock.
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(wire, bytes);
}

} // namespace
