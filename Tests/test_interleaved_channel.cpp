// The interleaved channel on real loopback connections: a test client speaks
// RTSP to the channel's host and reads the '$' frames while commands are
// written between them; option, callback, strategy and refusal tables; fault
// cases (a client that stops reading among healthy ones, a reset, a stop while
// sending).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/RtspSeparator.h"
#include "Transport/TransportChannelInt.h"
#include "Transport/TransportTcp.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"

using namespace Norvi::Corvalent;
using corvalent_test::LoopbackPair;

namespace {

using corvalent_test::eventually;

// Drives one channel from the test thread and a client socket from the other end, then compares
// what arrived with what was sent. Payload bytes are computed from frame and packet number, so the
// reading side can rebuild each packet and notice a lost, mixed or reordered byte. Served wires a
// loopback connection, a channel and a Recorder for its callbacks; ClientReader collects the
// client's bytes and ClientStream splits them into packets and messages. Callbacks arrive while
// the test runs, so shared lists are read under the Recorder's mutex, and results are awaited by
// polling. Absence of an event is checked after a fixed pause instead.
CMediaFrame frameOf(const std::string& bytes, int type = 'P') {
    CMediaFrame f(static_cast<unsigned>(bytes.size() + 1), 0);
    f.putBuffer(bytes.data(), static_cast<unsigned>(bytes.size()));
    f.setType(type);
    return f;
}

// One '$' packet: channel, 16-bit length, an RTP-like body whose bytes say
// which frame and packet they belong to.
std::string dollarPacket(int channel, uint32_t frameNo, uint16_t packetNo, size_t len) {
    std::string s;
    s.push_back('$');
    s.push_back(static_cast<char>(channel));
    // High byte first: a length of 1400 is 0x0578 and gives the bytes 05 78. The field has 16
    // bits, so len must not exceed 65535.
    s.push_back(static_cast<char>(len >> 8));
    s.push_back(static_cast<char>(len & 0xFF));
    // Frame, packet and position all enter the pattern, so neighbouring packets differ. Frame 1,
    // packet 0, position 6 gives 31 + 0 + 6 = 37.
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>((frameNo * 31 + packetNo * 7 + i) & 0xFF));
    // The numbers overwrite body bytes 0 to 3 and 4 to 5, in host byte order, because the same
    // process reads them back. A body under 8 bytes keeps the bare pattern and cannot be
    // identified by number.
    if (len >= 8) {
        std::memcpy(&s[4], &frameNo, 4);
        std::memcpy(&s[8], &packetNo, 2);
    }
    return s;
}

// A media unit of several '$' packets.
std::string mediaUnit(int channel, uint32_t frameNo, int packets, size_t len) {
    std::string u;
    // Packets are numbered from 0 within each unit, so a reader can check the order inside a unit
    // as well as between units.
    for (int p = 0; p < packets; ++p) u += dollarPacket(channel, frameNo, static_cast<uint16_t>(p), len);
    return u;
}

// What a client read: '$' packets and RTSP messages in order; false on a torn stream.
struct ClientStream {
    struct Packet {
        int channel;
        uint32_t frameNo;
        uint16_t packetNo;
        std::string bytes;
    };
    std::vector<Packet> packets;
    std::vector<std::string> messages;

    // Walks the stream item by item, each one starting exactly where the previous one ended. One
    // byte too many or too few therefore makes a later item fail. Items read before the failure
    // stay in the lists, and empty input is a valid stream with no items.
    bool parse(const std::string& in) {
        size_t i = 0;
        while (i < in.size()) {
            if (in[i] == '$') {
                if (i + 4 > in.size()) return false;
                // The casts to uint8_t come before the widening because char may be signed: the
                // low byte 0xB0 of length 1200 would otherwise turn negative and spoil the sum.
                const size_t len = (size_t(uint8_t(in[i + 2])) << 8) | uint8_t(in[i + 3]);
                if (i + 4 + len > in.size()) return false;
                Packet p;
                p.channel = uint8_t(in[i + 1]);
                std::memcpy(&p.frameNo, &in[i + 4], 4);
                std::memcpy(&p.packetNo, &in[i + 8], 2);
                p.bytes = in.substr(i, 4 + len);
                // Rebuilding the packet from its own header and numbers and comparing it whole
                // catches a reply written into the middle of a body, which the length check alone
                // would miss.
                if (p.bytes != dollarPacket(p.channel, p.frameNo, p.packetNo, len)) return false;
                packets.push_back(p);
                i += 4 + len;
            } else {
                // A message ends at its blank line. Bodies are not handled: the bytes after the
                // blank line are read as the next item, which suits the headers-only messages used
                // here.
                const size_t end = in.find("\r\n\r\n", i);
                if (end == std::string::npos) return false;
                const std::string m = in.substr(i, end + 4 - i);
                // Accepts a reply by its start and a request by the end of its request line.
                // Leftover packet bytes that happen to run up to a blank line are thus reported as
                // torn instead of being counted as a message.
                if (m.compare(0, 5, "RTSP/") != 0 && m.find(" RTSP/1.0\r\n") == std::string::npos) return false;
                messages.push_back(m);
                i = end + 4;
            }
        }
        return true;
    }
};

std::string rtspReply(int cseq) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: 12345678\r\n\r\n";
}

// Target of the channel's callbacks. The bytes are copied out of the frame, since the tests look
// at them after the callback has returned, and the mutex covers the lists because the tests poll
// them while callbacks may still add to them.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> commands;
    std::vector<int> exceptions;
    std::vector<std::pair<int, std::string>> media;

    void onCommand(const CMediaFrame& f) {
        std::lock_guard<std::mutex> g(mutex);
        commands.emplace_back(reinterpret_cast<const char*>(f.getBuffer()), f.size());
    }
    void onException(int code) {
        std::lock_guard<std::mutex> g(mutex);
        exceptions.push_back(code);
    }
    // Stores the frame bytes as delivered, next to the channel number, so tests can check routing
    // and content separately.
    void onMedia(int channel, const CMediaFrame& f, TransportInfo*) {
        std::lock_guard<std::mutex> g(mutex);
        media.emplace_back(channel, std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size()));
    }
    size_t exceptionCount() {
        std::lock_guard<std::mutex> g(mutex);
        return exceptions.size();
    }
    bool hasException(int code) {
        std::lock_guard<std::mutex> g(mutex);
        for (int e : exceptions)
            if (e == code) return true;
        return false;
    }
};

// Ends a channel through destroy() instead of delete; the adapter test relies on that call to end
// the adapter too.
struct ChannelDeleter {
    void operator()(CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};
using ChannelPtr = std::unique_ptr<CTransportChannelInterleave, ChannelDeleter>;

// One client connection served by one channel, with channels 0..3 enabled.
struct Served {
    LoopbackPair pair;
    ChannelPtr channel;
    Recorder rec;

    // (A client receive buffer shrunk after connecting can leave the window
    // shut for a minute: the tests shrink the channel's send buffer instead.)
    // The usual host order sets the callbacks before the separator;
    // `separatorFirst` reverses it, `withCommands` leaves the command callback out.
    explicit Served(bool separatorFirst = false, bool withCommands = true) {
        pair = corvalent_test::makeLoopbackPair();
        if (pair.client < 0) return;
        channel.reset(CTransportChannelInterleave::create());
        if (!channel) return;
        // The descriptor is given up only after this call succeeds; on failure the pair still
        // holds it and the destructor closes it with the client end.
        if (channel->setInterleaveChannelSock(pair.server, true) != 0) return;
        pair.server = -1;  // the transport closes it
        if (separatorFirst && channel->setStreamSeparator(new CRtspSeparator, true) != 0) return;
        if (withCommands) channel->setCommandCallback(CTransportChannel::CommandCallback(&rec, &Recorder::onCommand));
        channel->setExceptionCallback(CTransportChannel::ExceptionCallback(&rec, &Recorder::onException));
        channel->setMediaCallback(CTransportChannel::MediaCallback(&rec, &Recorder::onMedia));
        if (!separatorFirst && channel->setStreamSeparator(new CRtspSeparator, true) != 0) return;
        // Channels 0 to 3 are enabled here, so a test that needs a refused channel has to use a
        // higher number, such as 6.
        for (int c = 0; c < 4; ++c) channel->addInterleaveChannel(c);
        ready = true;
    }
    ~Served() {
        // The channel must go first, while `rec` still exists. Members are destroyed in reverse
        // order of declaration, so without this line `rec` would die before the channel that calls
        // into it.
        channel.reset();
        corvalent_test::closePair(pair);
    }
    bool ready = false;
};

// Reads everything the client gets until `stop` is set and the socket is quiet.
struct ClientReader {
    int fd;
    std::string got;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit ClientReader(int f) : fd(f) {
        thread = std::thread([this] {
            char buf[65536];
            auto quietSince = std::chrono::steady_clock::now();
            for (;;) {
                // Non-blocking, so the loop comes round to look at `stop` even when no data
                // arrives; a blocking recv could hold up finish() for good.
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    got.append(buf, static_cast<size_t>(n));
                    quietSince = std::chrono::steady_clock::now();
                    continue;
                }
                // Zero means the other end closed the connection. A negative result, whether no
                // data or an error, falls through to the quiet check and is tried again after 1
                // ms.
                if (n == 0) break;
                // Stop alone does not end the loop: 300 ms without data must also have passed, so
                // bytes still on their way when finish() is called are collected. Each successful
                // read restarts that time.
                if (stop && std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(300)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // May be called more than once: the second call finds the thread joined and returns the same
    // bytes. The destructor depends on this.
    std::string finish() {
        stop = true;
        if (thread.joinable()) thread.join();
        return got;
    }
    // Joins the thread before the object goes. Tests declare the reader after its Served, so
    // reading ends before the client descriptor is closed.
    ~ClientReader() { finish(); }
};

} // namespace

TEST(InterleavedChannelTables, RefusalsBeforeAndAfterTheConnection) {
    ChannelPtr ch(CTransportChannelInterleave::create());
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->getTransMode(), CTransportChannel::TransModeInterleave);
    int tos = 0x10;
    // Nothing works before the connection.
    EXPECT_EQ(ch->setOption("TransportOptTOS", &tos, 4), -1);
    EXPECT_EQ(ch->sendMedia(frameOf(mediaUnit(0, 1, 1, 20)), 0, 1), -1);
    EXPECT_EQ(ch->sendCommand(frameOf(rtspReply(1))), -1);
    EXPECT_EQ(ch->getOption(transportOptSndBuffer, &tos, 4), -1);
    EXPECT_EQ(ch->setStreamSeparator(nullptr, true), -1);
    EXPECT_EQ(ch->addInterleaveChannel(-1), -1);
    EXPECT_EQ(ch->removeInterleaveChannel(-2), -1);
    EXPECT_EQ(ch->setTransStrategyProcessor(nullptr), -1);
    EXPECT_EQ(ch->setMediaAdapter(nullptr), -1);

    // Strategy kinds: only the bypass flag works without a strategy.
    unsigned char one = 1, got = 0;
    int algo = 1;
    EXPECT_EQ(ch->setStrategy(1, nullptr), -1);
    // Kind 1 is accepted with no strategy and no connection, and reads back as written; a null
    // value or another kind is refused.
    EXPECT_EQ(ch->setStrategy(1, &one), 0);
    EXPECT_EQ(ch->getStrategy(1, &got), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(ch->getStrategy(0, &got), -1);
    EXPECT_EQ(ch->getStrategy(1, nullptr), -1);
    for (int kind : {0, 2, 3, 4, -1}) EXPECT_EQ(ch->setStrategy(kind, &algo), -1) << kind;
}

TEST(InterleavedChannelTables, CallbacksAreTakenOnceAndEmptyExceptionClears) {
    Served s;
    ASSERT_TRUE(s.ready);
    Recorder other;
    // Capturing starts after Served has made the first registrations, so the counts below cover
    // just the refused second ones.
    corvalent_test::LogCapture log;
    EXPECT_EQ(s.channel->setCommandCallback(CTransportChannel::CommandCallback(&other, &Recorder::onCommand)), -1);
    EXPECT_EQ(s.channel->setMediaCallback(CTransportChannel::MediaCallback(&other, &Recorder::onMedia)), -1);
    EXPECT_EQ(s.channel->setExceptionCallback(CTransportChannel::ExceptionCallback(&other, &Recorder::onException)), -1);
    EXPECT_EQ(log.countContaining("cmd call back has been set already"), 1u);
    EXPECT_EQ(log.countContaining("media call back has been set already"), 1u);
    EXPECT_EQ(log.countContaining("exception call back has been set already"), 1u);
    // The first command callback stays: a request reaches it.
    ASSERT_TRUE(corvalent_test::writeAll(s.pair.client, "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(s.rec.mutex);
        return s.rec.commands.size() == 1;
    }));
    EXPECT_TRUE(other.commands.empty());

    // An empty exception callback: a reset is no longer reported.
    EXPECT_EQ(s.channel->setExceptionCallback(CTransportChannel::ExceptionCallback()), 0);
    // Linger on with a time of zero makes close() send a reset instead of an orderly end, which is
    // the error the channel would report.
    linger lg{1, 0};
    setsockopt(s.pair.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(s.pair.client);
    // The descriptor is already closed; clearing it keeps the fixture from closing that number
    // again after it may have been reused.
    s.pair.client = -1;
    // Nothing can be polled for when the expected result is that no report comes, so the test
    // gives the reset 200 ms to be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s.rec.exceptionCount(), 0u);
}

TEST(InterleavedChannelTables, OptionsPassedOnAndRefusedWhereTheValueIsShort) {
    Served s;
    ASSERT_TRUE(s.ready);
    int four = 0x10;
    unsigned char byte = 1;
    unsigned char diag[44] = {1, 2, 3};
    SsrcChannelInfo info;
    info.ssrc = 0x1234;
    info.channel = 2;
    TransportRecvPolicyParam policy;
    struct Case {
        const char* key;
        void* value;
        int length;
        int expected;
    };
    // Rows for the same key mostly keep the value and change just the length, so the length is
    // what decides the result.
    const Case cases[] = {
        {"TransportOptTOS", &four, 4, 0},
        {"TransportOptTOS", &four, 2, -1},            // shorter than its int
        {"TransportOptSndBuffer", &four, 4, 0},
        {"TransportOptSndBuffer", &four, 3, -1},
        {"TransportOptRecvBuffer", &four, 4, 0},
        {"TransportOptStreamDiagnose", diag, 44, 0},
        {"TransportOptStreamDiagnose", diag, 43, -1},  // the record is 44 bytes
        {"TransportOptStreamDiagnose", nullptr, 44, -1},
        {"transportOptChannelInfo", &info, 16, 0},
        {"transportOptChannelInfo", &info, 8, -1},
        {"TransportOptUlvoSendBinary", &byte, 1, 0},
        {"transportoptTOS", &four, 4, -1},            // keys are case-sensitive
        {"NoSuchOption", &four, 4, -1},
        {nullptr, &four, 4, -1},
    };
    for (const Case& c : cases) {
        // A null key is printed as text because a null char pointer must not be streamed.
        EXPECT_EQ(s.channel->setOption(c.key, c.value, c.length), c.expected) << (c.key ? c.key : "(null)") << " "
                                                                              << c.length;
    }
    (void)policy;
    int snd = 0;
    EXPECT_EQ(s.channel->getOption(transportOptSndBuffer, &snd, 4), 0);
    // Only a positive size is required: the kernel adjusts the requested buffer size, so the
    // number read back need not match the one set.
    EXPECT_GT(snd, 0);
}

TEST(InterleavedChannelTables, SendRefusalsAndChannelTable) {
    Served s;
    ASSERT_TRUE(s.ready);
    corvalent_test::LogCapture log;
    // One packet of 4 + 40 = 44 bytes, with channel 6 in its header, a channel that Served does
    // not enable.
    const CMediaFrame unit = frameOf(mediaUnit(6, 1, 1, 40));
    EXPECT_EQ(s.channel->sendMedia(CMediaFrame(), 0, 1), -1);
    EXPECT_EQ(s.channel->sendMedia(unit, -1, 1), -1);
    EXPECT_EQ(s.channel->sendMedia(unit, 6, 1), -1);
    EXPECT_EQ(log.countContaining("channel 6 is not enabled"), 1u);
    EXPECT_EQ(s.channel->addInterleaveChannel(6), 0);
    EXPECT_EQ(s.channel->sendMedia(unit, 6, 1), 0);
    EXPECT_EQ(s.channel->removeInterleaveChannel(6), 0);
    EXPECT_EQ(s.channel->sendMedia(unit, 6, 1), -1);
    EXPECT_EQ(log.countContaining("channel 6 is not enabled"), 2u);
    // A window outside the frame is refused before anything is written.
    EXPECT_EQ(s.channel->sendMedia(unit, 0, unit.size(), 1), -1);
    EXPECT_EQ(s.channel->sendMedia(unit, 0, 10, unit.size()), -1);
    EXPECT_EQ(s.channel->sendCommand(unit, 5, unit.size()), -1);
    // Only the one enabled send reached the client, whole.
    ClientReader r(s.pair.client);
    ClientStream cs;
    ASSERT_TRUE(cs.parse(r.finish()));
    ASSERT_EQ(cs.packets.size(), 1u);
    EXPECT_EQ(cs.packets[0].channel, 6);
}

// A client speaks RTSP; the channel's host answers each request while a
// delivery thread sends media units of many packets through a small socket
// buffer: every packet arrives whole and in order, every reply whole.
TEST(InterleavedChannelLoopback, CommandsBetweenMediaUnitsKeepEveryFrameIntact) {
    Served s;
    ASSERT_TRUE(s.ready);
    // Some units are larger than this buffer request, so they may leave in pieces, which is when a
    // reply could land inside one. Unit 27 has 7 packets of 4 + 1199 bytes, 8421 in all.
    int small = 8192;
    ASSERT_EQ(s.channel->setOption("TransportOptSndBuffer", &small, 4), 0);
    ClientReader reader(s.pair.client);
    constexpr int kRequests = 40, kUnits = 400;
    std::thread host([&] {
        // The host replies to each request the command callback brought.
        size_t answered = 0;
        while (answered < kRequests) {
            std::vector<std::string> cmds;
            {
                std::lock_guard<std::mutex> g(s.rec.mutex);
                // The list is copied so that sendCommand runs without the lock; otherwise
                // onCommand would have to wait for it and receiving would stall behind sending.
                cmds = s.rec.commands;
            }
            // `answered` survives the outer loop, so each request gets one reply. The reply to
            // index 0 carries CSeq 1, matching the client's count from 1.
            for (; answered < cmds.size(); ++answered) {
                // A command send returns the number of bytes, where a media send returns 0.
                EXPECT_EQ(s.channel->sendCommand(frameOf(rtspReply(static_cast<int>(answered + 1)))),
                          static_cast<int>(rtspReply(static_cast<int>(answered + 1)).size()));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread client([&] {
        for (int i = 1; i <= kRequests; ++i) {
            const std::string req = "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(i) +
                                    "\r\nSession: 12345678\r\n\r\n";
            corvalent_test::writeAll(s.pair.client, req);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int u = 0; u < kUnits; ++u) {
        // Sizes and channels vary by unit: unit 8 has 1 + 1 = 2 packets of 200 + 296 = 496 bytes
        // on channel 0, and odd units use channel 2.
        const int packets = 1 + u % 7;
        EXPECT_EQ(s.channel->sendMedia(frameOf(mediaUnit((u % 2) * 2, u, packets, 200 + (u * 37) % 1200),
                                               u % 25 == 0 ? 'I' : 'P'),
                                       (u % 2) * 2, 1),
                  0);
        if (u % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client.join();
    host.join();
    // An empty queue means everything has been handed to the socket; only then may the reader be
    // told to finish.
    ASSERT_TRUE(eventually([&] { return s.channel->backlogStats().queuedUnits == 0; }));
    ClientStream cs;
    ASSERT_TRUE(cs.parse(reader.finish())) << "torn stream";
    EXPECT_EQ(cs.messages.size(), static_cast<size_t>(kRequests));
    for (size_t i = 0; i < cs.messages.size(); ++i) EXPECT_EQ(cs.messages[i], rtspReply(static_cast<int>(i + 1)));
    // Every unit, in order, nothing dropped: the client read all the time.
    EXPECT_EQ(s.channel->backlogStats().droppedFrames, 0u);
    // `k` runs through all received packets across the units. The final comparison with the packet
    // count catches extra ones, which the loop itself would not see; 400 units make 1597 packets.
    size_t k = 0;
    for (int u = 0; u < kUnits; ++u) {
        for (int p = 0; p < 1 + u % 7; ++p, ++k) {
            ASSERT_LT(k, cs.packets.size());
            EXPECT_EQ(cs.packets[k].frameNo, static_cast<uint32_t>(u));
            EXPECT_EQ(cs.packets[k].packetNo, p);
            EXPECT_EQ(cs.packets[k].channel, (u % 2) * 2);
        }
    }
    EXPECT_EQ(k, cs.packets.size());
    // The requests reached the host whole.
    std::lock_guard<std::mutex> g(s.rec.mutex);
    ASSERT_EQ(s.rec.commands.size(), static_cast<size_t>(kRequests));
    EXPECT_NE(s.rec.commands[0].find("CSeq: 1\r\n"), std::string::npos);
}

TEST(InterleavedChannelLoopback, ReceivedFramesGoToTheMediaCallbackByChannel) {
    Served s;
    ASSERT_TRUE(s.ready);
    const std::string rtcp = dollarPacket(1, 7, 0, 28), rtp = dollarPacket(2, 8, 0, 100);
    // Packet, request and packet go out in a single write, so the separator has to find the
    // borders itself instead of relying on how the data arrives.
    ASSERT_TRUE(corvalent_test::writeAll(s.pair.client, rtcp + "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n" + rtp));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(s.rec.mutex);
        return s.rec.media.size() == 2 && s.rec.commands.size() == 1;
    }));
    std::lock_guard<std::mutex> g(s.rec.mutex);
    EXPECT_EQ(s.rec.media[0].first, 1);
    EXPECT_EQ(s.rec.media[1].first, 2);
    // Searches for the first 20 body bytes instead of comparing the whole, so the check holds
    // whether or not the delivered frame includes the 4-byte '$' header.
    EXPECT_NE(s.rec.media[1].second.find(rtp.substr(4, 20)), std::string::npos);
}

// Whatever the order of the set-up calls, a channel with a separator and a
// callback receives: a session that sets its media callback after the host
// set the separator must not be left deaf.
TEST(InterleavedChannelLoopback, ReceivesWhateverTheSetUpOrder) {
    const struct {
        const char* name;
        bool separatorFirst, withCommands;
    } cases[] = {
        {"callbacks, then separator", false, true},
        {"separator, then callbacks", true, true},
        {"separator, then the media callback alone", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh connection and channel, since callbacks cannot be set a second
        // time.
        Served s(c.separatorFirst, c.withCommands);
        ASSERT_TRUE(s.ready);
        const std::string rtp = dollarPacket(2, 8, 0, 100);
        ASSERT_TRUE(corvalent_test::writeAll(s.pair.client, rtp));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(s.rec.mutex);
            return s.rec.media.size() == 1;
        }));
    }
}

// Three viewers of one live stream; one stops reading. Its backlog fills and it
// drops to key frames and is reported; the other two get every frame, and no
// send waits for the stalled one.
TEST(InterleavedChannelFaults, StalledViewerDropsToKeyFramesOthersGetEverything) {
    Served healthy1, healthy2, stalled;
    ASSERT_TRUE(healthy1.ready && healthy2.ready && stalled.ready);
    int small = 4096;
    stalled.channel->setOption("TransportOptSndBuffer", &small, 4);
    corvalent_test::LogCapture log;
    // `stalled` gets no reader, so its socket fills and its backlog has to grow.
    ClientReader r1(healthy1.pair.client), r2(healthy2.pair.client);
    constexpr int kFrames = 600;
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f) {
        // Each unit is 8 * 1404 = 11232 bytes, about 6.7 MB over 600 frames, with a key frame at
        // every 30th.
        const CMediaFrame unit = frameOf(mediaUnit(0, f, 8, 1400), f % 30 == 0 ? 'I' : 'P');
        // The stalled channel must return 0 as well: a frame dropped from a backlog is not a send
        // error for the caller.
        for (Served* s : {&healthy1, &healthy2, &stalled}) EXPECT_EQ(s->channel->sendMedia(unit, 0, 1), 0) << f;
        // The short pauses help the two readers keep up; a single frame dropped for either of them
        // would fail the packet count below.
        if (f % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    (void)spent;  // no timing assertion: the sends returning at all shows they did not wait
    // Only the healthy queues are awaited, because the stalled one cannot be expected to empty
    // while nobody reads.
    ASSERT_TRUE(eventually([&] {
        return healthy1.channel->backlogStats().queuedUnits == 0 && healthy2.channel->backlogStats().queuedUnits == 0;
    }));
    for (ClientReader* r : {&r1, &r2}) {
        ClientStream cs;
        ASSERT_TRUE(cs.parse(r->finish()));
        ASSERT_EQ(cs.packets.size(), static_cast<size_t>(kFrames * 8));
        // With 8 packets to a unit, packet i belongs to frame i / 8: packets 0 to 7 to frame 0,
        // packet 8 to frame 1.
        for (size_t i = 0; i < cs.packets.size(); ++i) ASSERT_EQ(cs.packets[i].frameNo, i / 8);
    }
    const SendBacklog::Stats st = stalled.channel->backlogStats();
    EXPECT_GT(st.droppedFrames, 0u);
    EXPECT_GE(st.dropRuns, 1u);
    EXPECT_TRUE(stalled.rec.hasException(CTransportChannelInterleave::stallCode()));
    EXPECT_FALSE(healthy1.rec.hasException(CTransportChannelInterleave::stallCode()));
    EXPECT_GE(log.countContaining("dropping to the next key frame"), 1u);

}

TEST(InterleavedChannelFaults, ClientResetIsReportedAndLaterSendsFail) {
    Served s;
    ASSERT_TRUE(s.ready);
    linger lg{1, 0};
    setsockopt(s.pair.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(s.pair.client);
    s.pair.client = -1;
    ASSERT_TRUE(eventually([&] { return s.rec.exceptionCount() > 0; }));
    {
        std::lock_guard<std::mutex> g(s.rec.mutex);
        const int code = s.rec.exceptions[0];
        // The code carries the reason in its upper 16 bits and the errno value in the lower 16, so
        // both parts are checked separately.
        EXPECT_EQ(code >> 16, CTransportTcp::kReasonRead) << code;
        EXPECT_EQ(code & 0xFFFF, ECONNRESET) << code;
    }
    // Sending into the dead connection ends in -1, never a hang.
    bool failed = false;
    // The failure need not show on the first send, so up to 200 tries are allowed and the loop
    // ends at the first -1.
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = s.channel->sendMedia(frameOf(mediaUnit(0, i, 4, 1000), 'I'), 0, 1) == -1;
    }
    EXPECT_TRUE(failed);
}

TEST(InterleavedChannelFaults, StopWhileSendingNeverBlocksTheSender) {
    Served s;
    ASSERT_TRUE(s.ready);
    std::atomic<bool> run{true};
    std::atomic<int> sends{0};
    std::thread sender([&] {
        for (int f = 0; run; ++f) {
            s.channel->sendMedia(frameOf(mediaUnit(0, f, 4, 1400), f % 10 == 0 ? 'I' : 'P'), 0, 1);
            ++sends;
        }
    });
    // Nobody reads the client end. Waiting for a dropped frame makes sure that stop() meets a full
    // backlog and a busy sender, not an idle channel.
    ASSERT_TRUE(eventually([&] { return s.channel->backlogStats().droppedFrames > 0; }));
    s.channel->stop();
    const int before = sends.load();
    // Results of the sends are ignored; what counts is that calls keep returning. More than 100
    // further sends show that the sender is not held inside one that was under way during the
    // stop.
    ASSERT_TRUE(eventually([&] { return sends.load() > before + 100; })) << "the sender is stuck";
    run = false;
    sender.join();
    // Receiving has ended: a request is not delivered any more.
    corvalent_test::writeAll(s.pair.client, "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n", 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(s.rec.mutex);
    EXPECT_TRUE(s.rec.commands.empty());
}

// A viewer that stops reading and then reads again: its backlog drains by
// itself (no further send needed), and after each gap the stream restarts at a
// key frame, every unit whole.
TEST(InterleavedChannelFaults, StalledViewerCatchesUpWhenReadingAgain) {
    Served stalled;
    ASSERT_TRUE(stalled.ready);
    int small = 4096;
    stalled.channel->setOption("TransportOptSndBuffer", &small, 4);
    constexpr int kFrames = 600;
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_EQ(stalled.channel->sendMedia(frameOf(mediaUnit(0, f, 8, 1400), f % 30 == 0 ? 'I' : 'P'), 0, 1), 0);
    }
    // Without a dropped frame there would be no gap, and the key frame check below would test
    // nothing.
    EXPECT_GT(stalled.channel->backlogStats().droppedFrames, 0u);
    // Reading begins only now, after the last send, so the queue can empty only by the channel's
    // own work.
    ClientReader r3(stalled.pair.client);
    ASSERT_TRUE(eventually([&] { return stalled.channel->backlogStats().queuedUnits == 0; }))
        << stalled.channel->backlogStats().queuedUnits << " units, " << stalled.channel->backlogStats().queuedBytes
        << " bytes";
    ClientStream cs;
    ASSERT_TRUE(cs.parse(r3.finish()));
    ASSERT_FALSE(cs.packets.empty());
    EXPECT_EQ(cs.packets[0].frameNo, 0u);
    uint32_t prev = cs.packets[0].frameNo;
    // Steps one unit of 8 packets at a time; the size check first makes sure that the last unit is
    // complete.
    for (size_t i = 0; i < cs.packets.size(); i += 8) {
        ASSERT_LE(i + 8, cs.packets.size());
        const uint32_t f = cs.packets[i].frameNo;
        for (size_t p = 0; p < 8; ++p) ASSERT_EQ(cs.packets[i + p].frameNo, f);
        // A following number is no gap. After frame 41, frame 42 passes as it is, while a jump to
        // 60 is allowed because 60 % 30 is 0 and a jump to 50 is not.
        if (i > 0 && f != prev + 1) {
            EXPECT_EQ(f % 30, 0u) << "after a gap the stream restarts at a key frame";
        }
        prev = f;
    }
    // Frame 599 is no key frame, and the last key frame is 570. Since a gap may end only at a key
    // frame, reaching 599 means that frames 570 to 599 all arrived.
    EXPECT_EQ(prev, static_cast<uint32_t>(kFrames - 1)) << "the last frames arrive too";
}

namespace {

// An adapter that answers from a script: putFrame's result and the frames it then yields.
class ScriptedAdapter : public IMediaAdapter {
public:
    int putResult = 1;
    std::vector<std::string> outputs;
    std::vector<int> putIndexes;
    int destroyed = 0;

    int putFrame(int mediaIndex, const CMediaFrame&) override {
        putIndexes.push_back(mediaIndex);
        // Rewinds the script, so each putFrame makes the same outputs available from the start
        // again.
        m_next = 0;
        return putResult;
    }
    int getFrame(int, CMediaFrame& frame) override {
        if (m_next >= outputs.size()) return -1;
        frame = frameOf(outputs[m_next++]);
        return 0;
    }
    // Only counts, because the test owns the adapter as a local variable and reads the count
    // afterwards.
    void destroy() override { ++destroyed; }

private:
    size_t m_next = 0;
};

} // namespace

TEST(InterleavedChannelAdapter, AdapterResultsTable) {
    // Declared outside the inner block so that it outlives the channel, whose destroy() still
    // calls it.
    ScriptedAdapter adapter;
    {
        Served s;
        ASSERT_TRUE(s.ready);
        ASSERT_EQ(s.channel->setMediaAdapter(&adapter), 0);
        ScriptedAdapter second;
        EXPECT_EQ(s.channel->setMediaAdapter(&second), -1) << "the first adapter stays";
        // Frame number 99 appears in none of the outputs, so finding it at the client would show
        // that the input was sent in place of the adapter's result.
        const CMediaFrame in = frameOf(mediaUnit(2, 99, 1, 50));
        // The outputs are set before all three calls, so the calls with results 0 and -1 would add
        // packets if the channel fetched frames regardless. The expected 3 packets are 2 + 1 from
        // the last call alone.
        adapter.outputs = {mediaUnit(2, 1, 2, 60), mediaUnit(2, 2, 1, 70)};
        // 0: nothing to send yet; -1: failure; 1: every output leaves, in order.
        adapter.putResult = 0;
        EXPECT_EQ(s.channel->sendMedia(in, 2, 1), 0);
        adapter.putResult = -1;
        EXPECT_EQ(s.channel->sendMedia(in, 2, 1), -1);
        adapter.putResult = 1;
        EXPECT_EQ(s.channel->sendMedia(in, 2, 1), 0);
        // Channel 2 gives 2 / 2 = 1, and the adapter is asked in all three calls, including the
        // one that fails.
        EXPECT_EQ(adapter.putIndexes, (std::vector<int>{1, 1, 1})) << "media index = channel / 2";
        ClientReader r(s.pair.client);
        ASSERT_TRUE(eventually([&] { return s.channel->backlogStats().queuedUnits == 0; }));
        ClientStream cs;
        ASSERT_TRUE(cs.parse(r.finish()));
        ASSERT_EQ(cs.packets.size(), 3u);
        EXPECT_EQ(cs.packets[0].frameNo, 1u);
        EXPECT_EQ(cs.packets[1].frameNo, 1u);
        EXPECT_EQ(cs.packets[2].frameNo, 2u);
        EXPECT_EQ(adapter.destroyed, 0);
    }
    EXPECT_EQ(adapter.destroyed, 1) << "the channel's destroy ends the adapter once";
}

TEST(InterleavedChannelAdapter, ExtensionHeadLeavesFirstInTheSameUnitAndWindowsRefuseIt) {
    Served s;
    ASSERT_TRUE(s.ready);
    CMediaFrame unit = frameOf(mediaUnit(0, 5, 1, 40));
    const std::string headBytes = "OPTIONS * RTSP/1.0\r\nCSeq: 77\r\n\r\n";  // any bytes: the channel writes them as they are
    Norvi::Lumivo::CMediaFrame head(static_cast<unsigned>(headBytes.size()));
    head.putBuffer(headBytes.data(), static_cast<unsigned>(headBytes.size()));
    unit.setExtHead(head);
    corvalent_test::LogCapture log;
    // The numbers 10 and 0 stay within the 44-byte unit, so it is the attached head that makes the
    // windowed send fail.
    EXPECT_EQ(s.channel->sendMedia(unit, 0, 10, 0), -1);
    EXPECT_EQ(log.countContaining("media data is invalid"), 1u);
    EXPECT_EQ(s.channel->sendMedia(unit, 0, 1), 0);
    ClientReader r(s.pair.client);
    ASSERT_TRUE(eventually([&] { return s.channel->backlogStats().queuedUnits == 0; }));
    // Compares the raw bytes, which proves that the head comes directly before the packet, once,
    // with nothing added between them.
    EXPECT_EQ(r.finish(), headBytes + mediaUnit(0, 5, 1, 40));
}

// The extension connection only receives, and only with its receive bit; nothing is written to it.
TEST(InterleavedChannelLoopback, ExtensionConnectionReceivesOnly) {
    Served s;
    ASSERT_TRUE(s.ready);
    // The order matters: the first pass sets the extension connection on a fresh channel, and the
    // second sets another on the same channel, which is accepted but logged.
    for (int attr : {SendRecvAttrRecv, SendRecvAttrSend}) {
        LoopbackPair ext = corvalent_test::makeLoopbackPair();
        ASSERT_GE(ext.client, 0);
        Norvi::Memory::TSharedPtr<Norvi::Quorvane::CSock> sock(new Norvi::Quorvane::CSockStream);
        ASSERT_EQ(sock->Attach(ext.server), 0);
        const int fd = ext.server;
        // The socket object now holds the descriptor, so the pair must no longer close it; `fd`
        // keeps the number for naming the connection below.
        ext.server = -1;
        if (attr == SendRecvAttrRecv) {
            // A refused separator stays with the caller, so the smart pointer keeps it and frees
            // it.
            std::unique_ptr<CRtspSeparator> refused(new CRtspSeparator);
            EXPECT_EQ(s.channel->setStreamSeparatorByFd(refused.get(), fd, true), -1) << "before its connection";
        }
        if (attr == SendRecvAttrRecv) {
            ASSERT_EQ(s.channel->addInterleaveChannelSock(sock, static_cast<SendRecvAttr>(attr), true), 0);
        } else {
            corvalent_test::LogCapture log;
            ASSERT_EQ(s.channel->addInterleaveChannelSock(sock, static_cast<SendRecvAttr>(attr), true), 0);
            EXPECT_EQ(log.countContaining("interleave extension channel sock has been set already"), 1u);
        }
        std::unique_ptr<CRtspSeparator> sep(new CRtspSeparator);
        EXPECT_EQ(s.channel->setStreamSeparatorByFd(sep.get(), 0, true), -1) << "fd must be positive";
        // Ownership is released only for the call expected to succeed; the refused call above was
        // given just the raw pointer.
        ASSERT_EQ(s.channel->setStreamSeparatorByFd(sep.release(), fd, true), 0);
        // The count is taken in a small function so that the lock is free again before the packet
        // is written; onMedia needs the same lock. The second pass starts with the packet of the
        // first already recorded.
        const size_t before = [&] {
            std::lock_guard<std::mutex> g(s.rec.mutex);
            return s.rec.media.size();
        }();
        ASSERT_TRUE(corvalent_test::writeAll(ext.client, dollarPacket(3, 1, 0, 30)));
        if (attr == SendRecvAttrRecv) {
            EXPECT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> g(s.rec.mutex);
                return s.rec.media.size() == before + 1 && s.rec.media.back().first == 3;
            }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            std::lock_guard<std::mutex> g(s.rec.mutex);
            EXPECT_EQ(s.rec.media.size(), before) << "no receive bit: not read";
        }
        // Media goes to the main connection only.
        EXPECT_EQ(s.channel->sendMedia(frameOf(mediaUnit(0, 1, 1, 20)), 0, 1), 0);
        // An empty result after waiting 100 ms shows that the unit just sent did not reach the
        // extension client.
        EXPECT_EQ(corvalent_test::readFor(ext.client, 1, 100), "");
        corvalent_test::closePair(ext);
    }
}
