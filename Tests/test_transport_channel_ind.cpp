// The independent channel on real loopback datagrams: MTU cutting and the
// '$' head walk (bad heads end the frame, nothing past the frame is sent),
// sends to plain UDP sockets arriving as the expected datagrams, failed writes
// reported, receiving in each work mode, shared transports surviving the
// removal of one id, exceptions and restarts, and callbacks that call back
// into the channel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Quorvane/Sock.h"
#include "Transport/TransportChannelInd.h"
#include "support/LogCapture.h"

namespace Norvi {
namespace Corvalent {
// Feeds a frame straight into the channel's receive path, as if a transport had delivered it, with
// a null third argument. The tests pass an empty CMediaFrame to raise the exception path on
// demand, without having to break a real socket.
struct IndChannelProbe {
    static void onData(CTransportChannelIndepent& c, int id, const CMediaFrame& f) {
        IndChannelAccess::impl(c).onData(id, f, nullptr);
    }
};
} // namespace Corvalent
} // namespace Norvi

using namespace Norvi::Corvalent;
using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;
using Norvi::Quorvane::CSockAddrStorage;
using Norvi::Quorvane::CSockDgram;

namespace {

using Bytes = std::vector<unsigned char>;

// Port 0 makes the kernel choose a free port, so tests can run side by side. The real port has to
// be read back with GetLocalAddr after Open.
CSockAddrStorage loopback0() { return CSockAddrStorage("127.0.0.1", 0); }

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. A failed Open is therefore recorded, and the unopened socket is still returned.
TSharedPtr<CSock> boundSocket() {
    auto* s = new CSockDgram;
    EXPECT_EQ(s->Open(loopback0()), 0);
    return TSharedPtr<CSock>(s);
}

// The frame is created with b.size() + 1, so even an empty b asks for a size above zero. The
// length that counts is the one given to putBuffer.
CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(static_cast<unsigned int>(b.size() + 1), 0);
    f.putBuffer(b.data(), static_cast<unsigned int>(b.size()));
    return f;
}

// Byte i is seed + 7 * i modulo 256, so payload(3, 1) is 1, 8, 15. The result depends on n and
// seed alone, which lets a test rebuild the expected bytes instead of keeping them. Different
// seeds differ from the first byte on.
Bytes payload(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

// Writes a four-byte head, '$', channel, then the body length with the high byte first, followed
// by the body. A 300-byte body gives the length bytes 0x01 0x2C. The casts keep 16 bits of the
// length, so bodies must stay at or below 65535 bytes.
void appendPacket(Bytes& out, int channel, const Bytes& body) {
    out.push_back('$');
    out.push_back(static_cast<unsigned char>(channel));
    out.push_back(static_cast<unsigned char>(body.size() >> 8));
    out.push_back(static_cast<unsigned char>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// A plain UDP socket the test owns.
struct Peer {
    Peer() { EXPECT_EQ(sock.Open(loopback0()), 0); }
    CSockAddrStorage addr() { return sock.GetLocalAddr(); }
    // The ASSERT leaves only this helper; the calling test goes on after a failed send and is
    // marked as failed.
    void sendTo(const Bytes& b, const CSockAddrStorage& to) {
        ASSERT_EQ(sock.Send(b.data(), b.size(), &to), static_cast<int>(b.size()));
    }
    // One datagram within ms, or empty.
    Bytes recvOne(int ms = 3000) {
        // Larger than the biggest UDP payload, so no datagram is cut short on reading.
        Bytes buf(65536);
        // Polls every 2 ms, so ms is an approximate limit: 3000 gives 1500 tries. The loop relies
        // on Recv coming back at once when nothing is waiting. A zero-length datagram counts as
        // nothing received.
        for (int i = 0; i < ms / 2; ++i) {
            const int n = sock.Recv(buf.data(), buf.size());
            if (n > 0) return Bytes(buf.begin(), buf.begin() + n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return Bytes();
    }
    // Collects datagrams until none has come for about quietMs; each arrival starts the wait
    // afresh. Tests use it where a surplus datagram must be noticed, at the price of at least one
    // full quiet period per call.
    std::vector<Bytes> recvAll(int quietMs = 150) {
        std::vector<Bytes> out;
        for (;;) {
            Bytes b = recvOne(quietMs);
            if (b.empty()) return out;
            out.push_back(b);
        }
    }
    CSockDgram sock;
};

// Records what the channel delivers. The callbacks may run on a receiving thread, so the vectors
// are filled under the mutex. frames[i] and channels[i] are pushed together and describe the same
// delivery.
struct Collector {
    // Copies the bytes out instead of keeping the frame, so the record does not depend on the
    // frame's buffer after the callback returns.
    void onMedia(int channel, const CMediaFrame& frame, TransportInfo*) {
        std::lock_guard<std::mutex> g(mutex);
        frames.emplace_back(frame.getBuffer(), frame.getBuffer() + frame.size());
        channels.push_back(channel);
        cv.notify_all();
    }
    // Does not signal cv, so waitFrames cannot be used to wait for an exception. The tests that
    // check exceptions raise them synchronously.
    void onException(int channel) {
        std::lock_guard<std::mutex> g(mutex);
        exceptions.push_back(channel);
    }
    CTransportChannel::MediaCallback media() { return CTransportChannel::MediaCallback(this, &Collector::onMedia); }
    CTransportChannel::ExceptionCallback exception() {
        return CTransportChannel::ExceptionCallback(this, &Collector::onException);
    }
    // n is the total since the collector was made, not the number of new frames: after two
    // deliveries, waitFrames(3) waits for one more. Frames that came before the call count at
    // once. It returns false on timeout, which the tests use with a short ms to show that nothing
    // arrived.
    bool waitFrames(size_t n, int ms = 3000) {
        std::unique_lock<std::mutex> g(mutex);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mutex);
        return frames.size();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Bytes> frames;
    std::vector<int> channels;
    std::vector<int> exceptions;
};

// Channels are released through their own destroy() instead of delete, so unique_ptr needs this
// deleter.
struct ChannelDeleter {
    void operator()(CTransportChannelIndepent* c) const { c->destroy(); }
};
using ChannelPtr = std::unique_ptr<CTransportChannelIndepent, ChannelDeleter>;

ChannelPtr makeChannel(int mode) { return ChannelPtr(CTransportChannelIndepent::create(mode)); }

// A channel with one data channel per id (own socket each) sending to peer.
struct IndFixture : ::testing::Test {
    void SetUp() override { channel = makeChannel(0); }
    // Gives the id a fresh socket of its own. A null "to" leaves the data channel without a remote
    // address, and c selects a channel other than the fixture's. The returned socket lets the test
    // read the local address to send to, or share the socket with a second id.
    TSharedPtr<CSock> add(int id, Peer* to, CTransportChannelIndepent* c = nullptr) {
        TSharedPtr<CSock> s = boundSocket();
        const std::string ip = to ? to->addr().ip() : std::string();
        const int port = to ? to->addr().port() : 0;
        EXPECT_EQ((c ? c : channel.get())->addDataChannel(s, id, to ? ip.c_str() : nullptr, port, true), 0);
        return s;
    }
    // The fixed length of 4 matches sizeof(int); the option table test shows that a shorter value
    // is refused.
    int setInt(const char* key, int v) { return channel->setOption(key, &v, 4); }
    // Ends the channel before the test's own callback targets go.
    struct EndFirst {
        // Must be declared after the callback targets. Locals are destroyed in reverse order, so
        // the channel ends first and the Collector or Echo after it. Without this guard the
        // fixture's channel would outlive the test body and could call into an object that is
        // gone.
        ChannelPtr& c;
        ~EndFirst() { c.reset(); }
    };
    ChannelPtr channel;
    Peer peer;
};

// ---------------------------------------------------------------- pure rules

TEST(IndChunk, LargestMultipleOfThePacketSizeWithinTheMtu) {
    // The chunk is the packet size times the whole number of packets that fit: 1500 / 188 is 7,
    // and 7 * 188 = 1316. When not even one packet fits, as with 2000 in 1460, the chunk is one
    // whole packet and a fragmentation warning is logged.
    struct Case {
        int mtu, packet, chunk;
        bool warns;
    } cases[] = {{1460, 1460, 1460, false}, {1500, 188, 1316, false}, {1460, 2000, 2000, true},
                 {1460, 188, 1316, false},  {1400, 1, 1400, false},   {188, 188, 188, false}};
    for (const Case& c : cases) {
        // A fresh capture for each case, opened before the options are set, so a warning from
        // either setOption call is counted and none carries over from the case before.
        corvalent_test::LogCapture log;
        ChannelPtr ch = makeChannel(0);
        int v = c.packet;
        ASSERT_EQ(ch->setOption("PKTSIZE", &v, 4), 0);
        v = c.mtu;
        ASSERT_EQ(ch->setOption("MTU", &v, 4), 0);
        EXPECT_EQ(ch->chunkSize(), c.chunk) << c.mtu << "/" << c.packet;
        EXPECT_EQ(log.countContaining("will cause IP Fragments") > 0, c.warns) << c.mtu << "/" << c.packet;
    }
}

TEST(IndWalk, HeadsAndLengthsAreCheckedAgainstTheBytesLeft) {
    const Bytes a = payload(100, 1), b = payload(200, 2), c = payload(50, 3);
    Bytes good;
    // The offsets patched below follow from these sizes: heads start at 0, 4 + 100 = 104 and 104 +
    // 4 + 200 = 308, and the frame ends at 308 + 4 + 50 = 362.
    appendPacket(good, 2, a);
    appendPacket(good, 2, b);
    appendPacket(good, 2, c);

    // An error does not undo earlier work: "sent" lists the datagrams that leave before the walk
    // stops, and "error" says why it stopped.
    struct Case {
        const char* name;
        Bytes frame;
        std::vector<size_t> sent;  // datagram lengths that leave
        IndWalkError error;
    };
    std::vector<Case> cases;
    cases.push_back({"three packets", good, {100, 200, 50}, IndWalkError::kNone});
    {
        Bytes f = good;
        f[104] = '#';  // second head
        cases.push_back({"bad dollar", f, {100}, IndWalkError::kBadHead});
    }
    {
        Bytes f = good;
        f[105] = 3;  // second head names another channel
        cases.push_back({"other channel", f, {100}, IndWalkError::kBadHead});
    }
    {
        Bytes f = good;
        // Bytes 106 and 107 are the length field of the second head, which starts at 104. A zero
        // length gets an error of its own rather than being skipped, since the third packet does
        // not leave either.
        f[106] = 0, f[107] = 0;
        cases.push_back({"zero length", f, {100}, IndWalkError::kZeroLength});
    }
    {
        Bytes f = good;
        // Start of the third head, 308. Its length becomes 51 while 50 bytes are left, the
        // smallest possible overrun.
        const size_t last = 4 + 100 + 4 + 200;
        f[last + 2] = 0, f[last + 3] = 51;  // one byte past the frame
        cases.push_back({"length past the end", f, {100, 200}, IndWalkError::kOverrun});
    }
    {
        Bytes f = good;
        f[2] = 0xff, f[3] = 0xff;  // 65535 announced, 350 present
        cases.push_back({"huge first length", f, {}, IndWalkError::kOverrun});
    }
    {
        Bytes f = good;
        // The '$' and the channel are both right, yet two bytes cannot hold a four-byte head, so
        // this is a bad head and not an overrun. The three complete packets have already gone out
        // by then.
        f.push_back('$'), f.push_back(2);  // half a head at the end
        cases.push_back({"truncated head", f, {100, 200, 50}, IndWalkError::kBadHead});
    }
    for (const Case& k : cases) {
        // Exactly sized copy: reading past it trips the sanitizer build.
        std::unique_ptr<unsigned char[]> data(new unsigned char[k.frame.size()]);
        std::memcpy(data.get(), k.frame.data(), k.frame.size());
        std::vector<size_t> sent;
        const unsigned char* end = data.get() + k.frame.size();
        // Walks with heads expected and channel 2 required. The callback stands in for the socket:
        // returning n reports the datagram as sent in full.
        const IndWalkResult r = walkIndFrame(data.get(), static_cast<unsigned int>(k.frame.size()), true, 2, 1460,
                                             [&](const unsigned char* p, int n) {
                                                 // Checks that the range handed to the sender ends
                                                 // inside the frame, whatever length the head
                                                 // announced.
                                                 EXPECT_LE(p + n, end) << k.name;
                                                 sent.push_back(static_cast<size_t>(n));
                                                 return n;
                                             });
        EXPECT_EQ(sent, k.sent) << k.name;
        EXPECT_EQ(r.error, k.error) << k.name;
        // The consumed count is compared only for the clean walk, where it must cover the heads as
        // well: 362 bytes, not the 350 of payload.
        if (k.error == IndWalkError::kNone) {
            EXPECT_EQ(r.consumed, static_cast<int>(k.frame.size()));
        }
    }
}

TEST(IndWalk, RawBytesAreCutIntoChunks) {
    // Without heads the frame is cut at fixed steps and the remainder goes last: 3000 is 1460 +
    // 1460 + 80. An exact multiple such as 2632 = 2 * 1316 must not produce an empty datagram at
    // the end, and 1461 leaves one of a single byte.
    struct Case {
        size_t size;
        unsigned int chunk;
        std::vector<size_t> sent;
    } cases[] = {{3000, 1460, {1460, 1460, 80}},
                 {2632, 1316, {1316, 1316}},
                 {1316, 1316, {1316}},
                 {1, 1460, {1}},
                 {1461, 1460, {1460, 1}}};
    for (const Case& c : cases) {
        const Bytes f = payload(c.size, 9);
        std::vector<size_t> sent;
        size_t offset = 0;
        const IndWalkResult r =
            walkIndFrame(f.data(), static_cast<unsigned int>(f.size()), false, 0, c.chunk,
                         [&](const unsigned char* p, int n) {
                             // Each piece must begin where the one before ended, inside the
                             // caller's own buffer, so nothing is skipped, repeated or copied
                             // aside.
                             EXPECT_EQ(p, f.data() + offset);
                             offset += static_cast<size_t>(n);
                             sent.push_back(static_cast<size_t>(n));
                             return n;
                         });
        EXPECT_EQ(sent, c.sent) << c.size << "/" << c.chunk;
        EXPECT_EQ(r.consumed, static_cast<int>(c.size));
    }
    // A failed datagram ends the frame.
    const Bytes f = payload(3000, 1);
    int calls = 0;
    // The second of three datagrams fails. The third is not tried, so calls stays at 2, and "at"
    // gives the offset of the failed piece, 1460.
    const IndWalkResult r = walkIndFrame(f.data(), 3000, false, 0, 1460, [&](const unsigned char*, int n) {
        return ++calls == 2 ? -1 : n;
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.error, IndWalkError::kSendFailed);
    EXPECT_EQ(r.at, 1460);
}

// ---------------------------------------------------------------- sending on loopback

TEST_F(IndFixture, DollarPacketsLeaveAsDatagramsWithoutTheirHeads) {
    add(2, &peer);
    const Bytes a = payload(100, 1), b = payload(200, 2), c = payload(50, 3);
    Bytes f;
    appendPacket(f, 2, a);
    appendPacket(f, 2, b);
    appendPacket(f, 2, c);
    EXPECT_EQ(channel->sendMedia(frameOf(f), 2, 1), 0);
    // recvAll rather than three single reads, so that an unexpected fourth datagram would show up
    // in the size check.
    const std::vector<Bytes> got = peer.recvAll();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_EQ(got[2], c);
}

TEST_F(IndFixture, BadHeadEndsTheFrameWithALogLine) {
    add(2, &peer);
    const Bytes a = payload(100, 1);
    Bytes f;
    appendPacket(f, 2, a);
    appendPacket(f, 2, payload(40, 5));
    // The frame is 104 + 44 = 148 bytes, so the index is 148 - 40 + 2 - 4 = 106, the high length
    // byte of the head at 104. The low byte stays 40, which makes 256 + 40 = 296.
    f[f.size() - 40 + 2 - 4 + 0] = 0x01;  // second length high byte: 296 announced, 40 present
    corvalent_test::LogCapture log;
    // The call reports failure although the first packet has already left; -1 does not mean that
    // nothing was sent.
    EXPECT_EQ(channel->sendMedia(frameOf(f), 2, 1), -1);
    EXPECT_GE(log.countContaining("invalid packetLen"), 1u);
    const std::vector<Bytes> got = peer.recvAll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], a);

    Bytes wrong;
    appendPacket(wrong, 4, a);  // head of another channel
    // Cleared so that the next count can only come from the second frame.
    log.clear();
    EXPECT_EQ(channel->sendMedia(frameOf(wrong), 2, 1), -1);
    EXPECT_GE(log.countContaining("invalid header, dollar=0x24, hdr channel=4, channelId=2"), 1u);
    EXPECT_TRUE(peer.recvAll().empty());
}

TEST_F(IndFixture, RawFramesAreCutByTheChunkSize) {
    add(0, &peer);
    // With PKTHDR off the frame is not searched for '$' heads and its bytes are cut by chunk size
    // alone.
    ASSERT_EQ(setInt("PKTHDR", 0), 0);
    const Bytes f = payload(3000, 4);
    EXPECT_EQ(channel->sendMedia(frameOf(f), 0, 1), 0);
    std::vector<Bytes> got = peer.recvAll();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 1460u);
    EXPECT_EQ(got[1].size(), 1460u);
    EXPECT_EQ(got[2].size(), 80u);
    // Joining the pieces in arrival order and comparing with the source shows that no byte was
    // lost, doubled or moved at the cuts.
    Bytes joined;
    for (auto& g : got) joined.insert(joined.end(), g.begin(), g.end());
    EXPECT_EQ(joined, f);

    // TS packets: 7 × 188 per datagram.
    ASSERT_EQ(setInt("MTU", 1500), 0);
    ASSERT_EQ(setInt("PKTSIZE", 188), 0);
    // Ten packets make 1880 bytes: one datagram of 7 * 188 = 1316 and one with the remaining 3 *
    // 188 = 564. No packet is split between datagrams.
    EXPECT_EQ(channel->sendMedia(frameOf(payload(188 * 10, 1)), 0, 1), 0);
    got = peer.recvAll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 1316u);
    EXPECT_EQ(got[1].size(), 188u * 3);
}

TEST_F(IndFixture, FailuresAreReported) {
    // No remote address: the datagram cannot go, and the call says so.
    add(2, nullptr);
    Bytes f;
    appendPacket(f, 2, payload(10, 1));
    corvalent_test::LogCapture log;
    EXPECT_EQ(channel->sendMedia(frameOf(f), 2, 1), -1);
    EXPECT_GE(log.countContaining("send failed"), 1u);
    // An explicit remote address reaches the peer all the same.
    TSharedPtr<CSockAddrStorage> to(new CSockAddrStorage(peer.addr()));
    // This overload takes the destination with the call, so the data channel added without a
    // remote address can still send. The same frame bytes that failed above now pass.
    EXPECT_EQ(channel->sendMedia(frameOf(f), 2, to, 1), 0);
    EXPECT_EQ(peer.recvOne(), payload(10, 1));

    EXPECT_EQ(channel->sendMedia(frameOf(f), 4, 1), -1);   // no such id
    EXPECT_EQ(channel->sendMedia(frameOf(f), -1, 1), -1);
    EXPECT_EQ(channel->sendMedia(CMediaFrame(), 2, 1), -1);  // invalid frame
}

// ---------------------------------------------------------------- options and set-up

TEST_F(IndFixture, OptionTable) {
    corvalent_test::LogCapture log;
    int v = 7;
    // An unknown option name is accepted with 0 and only logged, while a null name or a null value
    // is an error. Callers cannot tell from the result that a name was misspelt.
    EXPECT_EQ(channel->setOption("Nonsense", &v, 4), 0);
    EXPECT_GE(log.countContaining("Unrecongized opt (Nonsense)"), 1u);
    EXPECT_EQ(channel->setOption(nullptr, &v, 4), -1);
    EXPECT_EQ(channel->setOption("MTU", nullptr, 4), -1);
    unsigned char shortValue = 1;
    EXPECT_EQ(channel->setOption("MTU", &shortValue, 1), -1);  // shorter than an int
    // Still the default chunk, which shows that the refused MTU settings above changed nothing.
    EXPECT_EQ(channel->chunkSize(), 1460);
    EXPECT_EQ(setInt("PKTSIZE", 0), -1);  // a positive byte count
    EXPECT_EQ(setInt("WorkMode", 3), 0);
    EXPECT_EQ(channel->workMode(), 3);
    // An unsupported mode also returns 0; the log line and the unchanged mode 3 are the only signs
    // that it was ignored.
    EXPECT_EQ(setInt("WorkMode", 9), 0);
    EXPECT_EQ(channel->workMode(), 3);
    EXPECT_GE(log.countContaining("not support workMode[9]"), 1u);
    unsigned char record[44] = {};
    // The record is accepted at its full 44 bytes and refused when the stated length is shorter.
    EXPECT_EQ(channel->setOption("TransportOptStreamDiagnose", record, 44), 0);
    EXPECT_EQ(channel->setOption("TransportOptStreamDiagnose", record, 10), -1);

    add(2, &peer);
    log.clear();
    EXPECT_EQ(channel->setDataChannelOption(2, 7, 1), 0);  // unsupported: logged only
    EXPECT_GE(log.countContaining("Now do not support optionName(7)"), 1u);
    EXPECT_EQ(channel->setDataChannelOption(2, 21, 1), 0);
    EXPECT_EQ(channel->setDataChannelOption(2, -3, 1), 0);
    EXPECT_EQ(channel->setDataChannelOption(2, transportOptEnableRecv, 2), -1);
    // Buffer options act on an existing data channel's transport, so an unknown id is an error
    // here, unlike the two options for id 9 below.
    EXPECT_EQ(channel->setDataChannelOption(5, transportOptSndBuffer, 65536), -1);  // no such id
    EXPECT_EQ(channel->setDataChannelOption(2, transportOptSndBuffer, nullptr, 4), -1);
    EXPECT_EQ(channel->setDataChannelOption(2, transportOptSndBuffer, 65536), 0);
    EXPECT_GE(log.countContaining("udp send buf is 65536"), 1u);
    EXPECT_EQ(channel->setDataChannelOption(9, transportOptUdpConnect, 0), 0);  // no data channel needed
    EXPECT_EQ(channel->setDataChannelOption(9, transportOptTOS, 0x10), 0);
    int out = 0;
    EXPECT_EQ(channel->getDataChannelOption(5, transportOptSndBuffer, &out, 4), -1);

    // Strategy: without one, settings are refused; the bypass query answers 0.
    unsigned char bypass = 9;
    EXPECT_EQ(channel->getStrategy(1, &bypass), 0);
    EXPECT_EQ(bypass, 0);
    EXPECT_EQ(channel->getStrategy(2, &bypass), -1);
    EXPECT_EQ(channel->setStrategy(0, &v), -1);
    EXPECT_EQ(channel->setTransStrategyProcessor(nullptr), -1);
}

TEST_F(IndFixture, AddDataChannelRefusals) {
    TSharedPtr<CSock> none;
    EXPECT_EQ(channel->addDataChannel(none, 2, nullptr, 0, true), -1);
    TSharedPtr<CSock> s = boundSocket();
    EXPECT_EQ(channel->addDataChannel(s, -2, nullptr, 0, true), -1);
    add(2, &peer);
    TSharedPtr<CSock> other = boundSocket();
    // Id 2 is taken, and a different socket does not replace the one already there. The host has
    // to remove the id first.
    EXPECT_EQ(channel->addDataChannel(other, 2, nullptr, 0, true), -1);
    EXPECT_EQ(channel->removeDataChannel(4), -1);
    EXPECT_EQ(channel->removeDataChannel(2), 0);
    // Removing an id twice is an error the second time, just like removing one that was not added.
    EXPECT_EQ(channel->removeDataChannel(2), -1);
}

// ---------------------------------------------------------------- receiving

TEST_F(IndFixture, WorkModesAndTheEnableOption) {
    // Modes 0 and 2 deliver as soon as the data channel is added, mode 3 waits for the enable
    // option, and mode 1 delivers nothing in this test.
    struct Case {
        int mode;
        bool deliversAtOnce;
    } cases[] = {{0, true}, {2, true}, {3, false}, {1, false}};
    for (const Case& c : cases) {
        ChannelPtr ch = makeChannel(c.mode);
        Collector col;
        EXPECT_EQ(ch->setMediaCallback(col.media()), 0);
        TSharedPtr<CSock> s = add(4, &peer, ch.get());
        const CSockAddrStorage at = s->GetLocalAddr();
        peer.sendTo(payload(30, 1), at);
        // A delivery is given up to 3000 ms but normally returns early. Silence has to be waited
        // out in full, hence the shorter 300 ms for the other modes.
        EXPECT_EQ(col.waitFrames(1, c.deliversAtOnce ? 3000 : 300), c.deliversAtOnce) << c.mode;
        if (c.mode == 3) {
            EXPECT_EQ(ch->setDataChannelOption(4, transportOptEnableRecv, 1), 0);
            peer.sendTo(payload(31, 2), at);
            // The datagram that waited in the socket comes first.
            ASSERT_TRUE(col.waitFrames(2)) << c.mode;
            EXPECT_EQ(col.frames[0], payload(30, 1));
            EXPECT_EQ(col.frames[1], payload(31, 2));
            EXPECT_EQ(col.channels.back(), 4);
            EXPECT_EQ(ch->setDataChannelOption(4, transportOptEnableRecv, 0), 0);
            peer.sendTo(payload(32, 3), at);
            // Two frames have arrived so far, so reaching a third would mean that the id still
            // received after being switched off.
            EXPECT_FALSE(col.waitFrames(3, 300));
        }
        if (c.mode == 1) {
            EXPECT_EQ(col.count(), 0u);
        }
    }
}

TEST_F(IndFixture, SharedTransportOutlivesTheRemovalOfOneId) {
    Collector col;
    EndFirst endFirst{channel};
    ASSERT_EQ(channel->setMediaCallback(col.media()), 0);
    TSharedPtr<CSock> s = add(2, &peer);
    const CSockAddrStorage at = s->GetLocalAddr();
    corvalent_test::LogCapture log;
    const std::string ip = peer.addr().ip();
    // Adds id 3 with the socket id 2 already uses. The channel recognises it and shares the
    // existing transport, which the log line confirms.
    ASSERT_EQ(channel->addDataChannel(s, 3, ip.c_str(), peer.addr().port(), true), 0);
    EXPECT_GE(log.countContaining("reuse channel[3]"), 1u);

    // Removes the id that created the transport first, the order in which closing it too early
    // would cut off id 3.
    ASSERT_EQ(channel->removeDataChannel(2), 0);
    // Id 3 still sends and receives on the shared transport.
    Bytes f;
    appendPacket(f, 3, payload(64, 7));
    EXPECT_EQ(channel->sendMedia(frameOf(f), 3, 1), 0);
    EXPECT_EQ(peer.recvOne(), payload(64, 7));
    peer.sendTo(payload(20, 8), at);
    ASSERT_TRUE(col.waitFrames(1));
    EXPECT_EQ(col.frames.back(), payload(20, 8));

    ASSERT_EQ(channel->removeDataChannel(3), 0);
    // The last id closed it: nothing more arrives.
    peer.sendTo(payload(20, 9), at);
    // One frame was collected before the removal, so a count of two would mean that the transport
    // was still receiving.
    EXPECT_FALSE(col.waitFrames(2, 300));
}

TEST_F(IndFixture, ExceptionStopsTheIdUntilTheHostRestartsIt) {
    Collector col;
    EndFirst endFirst{channel};
    ASSERT_EQ(channel->setMediaCallback(col.media()), 0);
    ASSERT_EQ(channel->setExceptionCallback(col.exception()), 0);
    // The exception callback can be set once; a second attempt is refused even with the same
    // target.
    EXPECT_EQ(channel->setExceptionCallback(col.exception()), -1);
    unsigned char on = 1;
    // Exceptions are reported to the callback once this flag is on. Unlike the int options it is a
    // single byte, passed with length 1.
    ASSERT_EQ(channel->setOption("DOEXCEPTIONCB", &on, 1), 0);
    TSharedPtr<CSock> s = add(2, &peer);
    const CSockAddrStorage at = s->GetLocalAddr();

    // The empty frame is taken as a receive failure on id 2. The callback has run by the time this
    // returns, so the check below needs no wait.
    IndChannelProbe::onData(*channel, 2, CMediaFrame());
    {
        std::lock_guard<std::mutex> g(col.mutex);
        EXPECT_EQ(col.exceptions, std::vector<int>{2});
    }
    peer.sendTo(payload(20, 1), at);
    EXPECT_FALSE(col.waitFrames(1, 300));
    // Restarted with its option, it receives again (the waiting datagram included).
    ASSERT_EQ(channel->setDataChannelOption(2, transportOptEnableRecv, 1), 0);
    peer.sendTo(payload(20, 2), at);
    // Two frames in all: the one sent while the id was stopped waited in the socket, then the one
    // sent after the restart.
    ASSERT_TRUE(col.waitFrames(2));
    EXPECT_EQ(col.frames[0], payload(20, 1));
    EXPECT_EQ(col.frames[1], payload(20, 2));

    // A report for an id no longer in the table touches nothing.
    IndChannelProbe::onData(*channel, 6, CMediaFrame());
}

// A host that answers from inside the channel's callbacks: no deadlock.
struct Echo {
    // Answers from inside the delivery itself. The received bytes have no head, so one is put back
    // before sending; the channel would otherwise refuse the frame.
    void onMedia(int channel, const CMediaFrame& frame, TransportInfo*) {
        Bytes f;
        appendPacket(f, channel, Bytes(frame.getBuffer(), frame.getBuffer() + frame.size()));
        results.push_back(ch->sendMedia(frameOf(f), channel, 1));
    }
    // Removes the very id whose exception is being reported, while the channel is still in the
    // middle of reporting it.
    void onException(int channel) { removed = ch->removeDataChannel(channel); }
    CTransportChannelIndepent* ch = nullptr;
    std::vector<int> results;
    // Starts at 1 so that a 0 proves both that the exception callback ran and that the removal
    // succeeded.
    int removed = 1;
};

TEST_F(IndFixture, CallbacksMayCallBackIntoTheChannel) {
    Echo echo;
    echo.ch = channel.get();
    EndFirst endFirst{channel};
    ASSERT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&echo, &Echo::onMedia)), 0);
    ASSERT_EQ(channel->setExceptionCallback(CTransportChannel::ExceptionCallback(&echo, &Echo::onException)), 0);
    unsigned char on = 1;
    ASSERT_EQ(channel->setOption("DOEXCEPTIONCB", &on, 1), 0);
    TSharedPtr<CSock> s = add(2, &peer);
    peer.sendTo(payload(33, 4), s->GetLocalAddr());
    // The reply equals what the peer sent, because the head that Echo adds is stripped again on
    // the way out.
    EXPECT_EQ(peer.recvOne(), payload(33, 4));
    IndChannelProbe::onData(*channel, 2, CMediaFrame());
    EXPECT_EQ(echo.removed, 0);
}

// Receiving threads run while the control thread adds and removes ids.
TEST_F(IndFixture, AddAndRemoveWhileReceiving) {
    Collector col;
    EndFirst endFirst{channel};
    ASSERT_EQ(channel->setMediaCallback(col.media()), 0);
    // Id 0 stays for the whole test and gets a steady flow of datagrams, so deliveries go on while
    // ids 2 and 3 come and go.
    TSharedPtr<CSock> keep = add(0, &peer);
    const CSockAddrStorage keepAt = keep->GetLocalAddr();
    std::atomic<bool> done{false};
    std::vector<CSockAddrStorage> targets;
    std::mutex targetsMutex;
    // Connected data channels hear only their remote: the fixture's peer sends.
    std::thread sender([&] {
        Peer& p = peer;
        int i = 0;
        while (!done) {
            p.sendTo(payload(40, static_cast<unsigned char>(i++)), keepAt);
            std::vector<CSockAddrStorage> t;
            {
                // Copies the list under the lock and sends without it, so the control thread waits
                // only for the copy and not for socket calls.
                std::lock_guard<std::mutex> g(targetsMutex);
                t = targets;
            }
            for (auto& a : t) p.sendTo(payload(40, 1), a);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 40; ++round) {
        TSharedPtr<CSock> s = add(2, &peer);
        const std::string ip = peer.addr().ip();
        // Ids 2 and 3 share one socket, so each round also goes through the reuse and the last-id
        // close of a shared transport.
        ASSERT_EQ(channel->addDataChannel(s, 3, ip.c_str(), peer.addr().port(), true), 0);
        {
            std::lock_guard<std::mutex> g(targetsMutex);
            // The address stays in the list until the next round replaces it, so datagrams keep
            // being sent to it during and after the removals.
            targets = {s->GetLocalAddr()};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Bytes f;
        appendPacket(f, 3, payload(16, 1));
        channel->sendMedia(frameOf(f), 3, 1);
        // Even rounds remove id 3 first and odd rounds id 2, so both the first and the second user
        // of the shared transport get to be the survivor.
        ASSERT_EQ(channel->removeDataChannel(round % 2 ? 2 : 3), 0);
        channel->stop();
        ASSERT_EQ(channel->removeDataChannel(round % 2 ? 3 : 2), 0);
        // stop() halts receiving for the whole channel, id 0 included, so the round has to switch
        // id 0 on again before the next one relies on it.
        ASSERT_EQ(channel->setDataChannelOption(0, transportOptEnableRecv, 1), 0);
    }
    // Asks for one frame beyond the current count, so earlier deliveries cannot satisfy the wait.
    const size_t before = col.count();
    EXPECT_TRUE(col.waitFrames(before + 1));  // id 0 still receives
    done = true;
    sender.join();
}

// A host adapter between the session and the wire: each frame in becomes its
// bytes twice (sending) or once more with a marker (receiving); ended once.
struct DoublingAdapter : IMediaAdapter {
    // Stores two copies of the frame, which the channel then fetches through getFrame. The index
    // is noted before the refusal check, so a refused frame is recorded too.
    int putFrame(int mediaIndex, const CMediaFrame& frame) override {
        lastIndex = mediaIndex;
        if (refuse) return -1;
        pending.assign(2, frame);
        return 1;
    }
    // Hands out the stored frames from the back until none is left, then answers -1. Both copies
    // are equal, so the reversed order makes no difference.
    int getFrame(int, CMediaFrame& frame) override {
        if (pending.empty()) return -1;
        frame = pending.back();
        pending.pop_back();
        return 0;
    }
    // Only counts. The adapter lives on the test's stack, so it must not delete itself here.
    void destroy() override { ++destroyed; }
    std::vector<CMediaFrame> pending;  // under the channel's mutex
    std::atomic<int> lastIndex{-1};     // the test reads these while the reactor delivers
    std::atomic<bool> refuse{false};
    int destroyed = 0;
};

TEST(IndAdapter, FramesPassThroughTheAdapterBothWays) {
    DoublingAdapter adapter;
    Peer peer;
    Collector col;
    {
        // The inner scope ends the channel while adapter, peer and collector are still alive,
        // which makes it possible to read the destroy count afterwards.
        ChannelPtr ch = makeChannel(0);
        ASSERT_EQ(ch->setMediaAdapter(&adapter), 0);
        DoublingAdapter other;
        // A channel takes one adapter. The refused one stays with its owner, which the check of
        // other.destroyed at the end of the scope confirms.
        EXPECT_EQ(ch->setMediaAdapter(&other), -1);
        EXPECT_EQ(ch->setMediaAdapter(nullptr), -1);
        ASSERT_EQ(ch->setMediaCallback(col.media()), 0);
        TSharedPtr<CSock> s = boundSocket();
        const std::string ip = peer.addr().ip();
        ASSERT_EQ(ch->addDataChannel(s, 5, ip.c_str(), peer.addr().port(), true), 0);
        Bytes f;
        appendPacket(f, 5, payload(30, 1));
        EXPECT_EQ(ch->sendMedia(frameOf(f), 5, 1), 0);
        EXPECT_EQ(adapter.lastIndex, 2);  // media index of channel 5
        // One frame sent gives two datagrams, because each copy from the adapter goes through the
        // head walk on its own.
        EXPECT_EQ(peer.recvOne(), payload(30, 1));
        EXPECT_EQ(peer.recvOne(), payload(30, 1));
        adapter.refuse = true;
        // A refusal by the adapter makes the whole send fail; the frame does not go out unadapted.
        EXPECT_EQ(ch->sendMedia(frameOf(f), 5, 1), -1);
        adapter.refuse = false;

        peer.sendTo(payload(12, 3), s->GetLocalAddr());
        // One datagram in gives two callbacks, as the adapter sits on the receiving side as well.
        ASSERT_TRUE(col.waitFrames(2));
        EXPECT_EQ(col.frames[0], payload(12, 3));
        EXPECT_EQ(col.frames[1], payload(12, 3));
        EXPECT_EQ(other.destroyed, 0);
    }
    EXPECT_EQ(adapter.destroyed, 1);
}

// Multicast through the channel on loopback: a send-only channel whose host
// socket names the interface sends '$' frames to a group; a receiving channel
// holds a plain member, a member for our source (the channel's source filter
// option) and one for another source, which hears nothing. Skipped where the
// host refuses a group on lo.
TEST(IndMulticast, GroupMembersGetTheDatagramsAndTheFilterHolds) {
    const char* group = "239.255.77.29";
    auto member = [&](unsigned short port, bool join, TSharedPtr<CSock>& out) {
        auto* s = new CSockDgram;
        out = TSharedPtr<CSock>(s);
        if (s->Open(CSockAddrStorage(group, port), true) != 0) return false;
        if (s->SetMulticastIF("127.0.0.1") != 0) return false;
        return !join || s->JoinGroup(group, "127.0.0.1") == 0;
    };
    TSharedPtr<CSock> any, fromUs, fromOther;
    if (!member(0, true, any)) GTEST_SKIP() << "no multicast group on lo here: " << std::strerror(errno);
    // The first member was opened with port 0; the port it was given is reused so that all three
    // sockets listen on the same group address and port.
    const unsigned short port = any->GetLocalAddr().port();
    // These two do not join the group here. Their membership is left to the source filter option
    // set on the channel below.
    ASSERT_TRUE(member(port, false, fromUs));
    ASSERT_TRUE(member(port, false, fromOther));

    Collector col;
    // Starts paused so that the filters are in place before any datagram is delivered; the ids are
    // switched on after that.
    ChannelPtr rx = makeChannel(CTransportChannelIndepent::workModeRecvPaused);
    unsigned char on = 1;
    ASSERT_EQ(rx->setOption("TransportOptRealTimeRecv", &on, 1), 0);
    ASSERT_EQ(rx->setMediaCallback(col.media()), 0);
    ASSERT_EQ(rx->addDataChannel(any, 0, nullptr, 0, true), 0);
    ASSERT_EQ(rx->addDataChannel(fromUs, 2, nullptr, 0, true), 0);
    ASSERT_EQ(rx->addDataChannel(fromOther, 4, nullptr, 0, true), 0);
    char us[] = "127.0.0.1", other[] = "127.0.0.9";
    // The length passed includes the terminating null, 10 bytes for this address.
    ASSERT_EQ(rx->setDataChannelOption(2, transportOptMulticastFilter, us, static_cast<int>(sizeof(us))), 0);
    ASSERT_EQ(rx->setDataChannelOption(4, transportOptMulticastFilter, other, static_cast<int>(sizeof(other))), 0);
    for (int id : {0, 2, 4}) ASSERT_EQ(rx->setDataChannelOption(id, transportOptEnableRecv, 1), 0);

    ChannelPtr tx = makeChannel(CTransportChannelIndepent::workModeSendOnly);
    // The raw pointer is kept for reading the socket handle later and stays valid because "out"
    // owns the socket.
    auto* raw = new CSockDgram;
    TSharedPtr<CSock> out(raw);
    ASSERT_EQ(raw->Open(loopback0()), 0);
    ASSERT_EQ(raw->SetMulticastIF("127.0.0.1"), 0);
    ASSERT_EQ(tx->addDataChannel(out, 0, group, port, true), 0);
    ASSERT_EQ(tx->setDataChannelOption(0, transportOptMulticastTTL, 3), 0);
    int ttl = 0;
    socklen_t len = sizeof(ttl);
    // Reads the value back from the kernel, so the check covers the real socket and not just the
    // option call's result.
    ASSERT_EQ(getsockopt(raw->GetHandle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 3) << "the TTL option reaches the socket";
    ttl = 1;
    ASSERT_EQ(setsockopt(raw->GetHandle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)), 0);  // stay on this host

    std::vector<Bytes> sent;
    for (int f = 0; f < 8; ++f) {
        Bytes frame;
        for (int k = 0; k < 5; ++k) {
            // Byte 3 is the running packet number, 0 to 39, so each of the 8 * 5 = 40 packets is
            // distinct and a lost, doubled or swapped one would show in the comparison. Bodies
            // grow from 40 to 400 bytes, well within one datagram.
            Bytes rtp = {0x80, 96, 0, static_cast<unsigned char>(sent.size()), 0, 0, 0, 0, 0x00, 0x00, 0x60, 0x0D};
            const Bytes body = payload(40 + 90 * k, static_cast<unsigned char>(sent.size()));
            rtp.insert(rtp.end(), body.begin(), body.end());
            appendPacket(frame, 0, rtp);
            sent.push_back(rtp);
        }
        ASSERT_EQ(tx->sendMedia(frameOf(frame), 0, 1), 0);
    }
    // Two members should hear all 40 packets, 80 frames in all. Frames leaking to id 4 would count
    // here too, so the tally by id below is what proves the split.
    ASSERT_TRUE(col.waitFrames(2 * sent.size(), 5000)) << col.count();
    // What the member for the other source would have got had the filter let
    // it through is given every chance to arrive before the tally.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Called before the collector's mutex is taken, so a delivery still under way can get the lock
    // and finish.
    rx->stop();
    std::lock_guard<std::mutex> g(col.mutex);
    std::map<int, std::vector<Bytes>> byId;
    // Sorts the frames by id and keeps their arrival order, so comparing with "sent" checks order
    // and number as well as content.
    for (size_t i = 0; i < col.frames.size(); ++i) byId[col.channels[i]].push_back(col.frames[i]);
    EXPECT_EQ(byId[0], sent) << "the plain member";
    EXPECT_EQ(byId[2], sent) << "the member for our source";
    EXPECT_TRUE(byId[4].empty()) << "a member for another source hears nothing";
}

} // namespace
