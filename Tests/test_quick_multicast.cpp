// The plain-UDP receiver against senders we did not write: ffmpeg sends TS
// (whole 188-byte packets per datagram) and RTP, unicast and multicast on
// lo; the private frames we hand out, their bodies written out as an
// elementary stream, must decode to the source's framemd5. Then the refusals
// on hostile input, and the SDP helpers on a table of texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Transport/RtpResort.h"
#include "Corvalent/Transport/UdpStreamReceiver.h"
#include "Quorvane/Sock.h"
#include "Transport/UdpStreamReceiver.h"
#include "Transport/UdpStreamSender.h"
#include "support/PrivateFrames.h"
#include "support/EncodedSource.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/Tools.h"

using namespace Norvi;
using namespace Norvi::Fendolite;
using Norvi::Corvalent::CMediaFrame;
using Norvi::Corvalent::CQVFrame;
using corvalent_test::Bytes;

namespace {

// Collects what a receiver hands out. Every access goes through the mutex, since a running
// receiver may deliver frames while a test polls the counts.
struct Sink {
    std::mutex mutex;
    std::vector<Bytes> video;  // bodies of the video frames, in order
    // Counts every frame handed out, also those that never reach video: audio frames, and picture
    // frames whose header gives no usable lengths.
    size_t frames = 0;
    // One entry per counted frame, so tests can check that the media index given to start() comes
    // back with each of them.
    std::vector<int> channels;

    void onFrame(int channel, const CMediaFrame& f) {
        std::lock_guard<std::mutex> g(mutex);
        ++frames;
        channels.push_back(channel);
        const int type = f.getType();
        // Other frame types stay out of video because its bodies are later joined into one H.264
        // elementary stream, which foreign bytes would spoil.
        if (type != 'I' && type != 'P' && type != 'B') return;
        int body = 0;
        const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), body);
        // Without a positive header and body length there is no range to copy; the frame stays
        // counted but leaves no body.
        if (head <= 0 || body <= 0) return;
        video.emplace_back(f.getBuffer() + head, f.getBuffer() + head + body);
    }
    // The callback holds a bare pointer to this Sink, so the Sink must outlive the receiver. The
    // tests declare the Sink before the ReceiverPtr, which makes the receiver go first.
    IUdpStreamReceiver::StreamProc proc() { return IUdpStreamReceiver::StreamProc(this, &Sink::onFrame); }
    size_t count() {
        std::lock_guard<std::mutex> g(mutex);
        return frames;
    }
    size_t videoCount() {
        std::lock_guard<std::mutex> g(mutex);
        return video.size();
    }
};

struct ReceiverDeleter {
    // Receivers are ended through destroy(), not delete, so a plain unique_ptr would not do.
    void operator()(IUdpStreamReceiver* r) const {
        if (r) r->destroy();
    }
};
using ReceiverPtr = std::unique_ptr<IUdpStreamReceiver, ReceiverDeleter>;

ReceiverPtr makeReceiver(int type) {
    // Set up before each receiver is created, because the RTP tests read reception statistics. It
    // runs once per receiver, so repeated calls in one process have to work.
    initCorvalentRtpReceptionStatsComponent();
    return ReceiverPtr(createUdpStreamReceiver(type));
}

// A datagram socket bound to ip:port (0: the kernel chooses).
Memory::TSharedPtr<Quorvane::CSock> bound(const char* ip, unsigned short port = 0) {
    // The shared pointer takes the socket before Open() is tried, so the failure path needs no
    // clean-up of its own. Callers see a failed bind as an empty pointer.
    auto* s = new Quorvane::CSockDgram;
    Memory::TSharedPtr<Quorvane::CSock> p(s);
    if (s->Open(Quorvane::CSockAddrStorage(ip, port), true) != 0) return Memory::TSharedPtr<Quorvane::CSock>();
    return p;
}

// Keeps only what follows the last comma of each framemd5 line, the hash, and drops the timestamps
// and sizes before it. That lets a bare elementary stream, which has lost the source's timestamps,
// compare equal. A space before the hash is kept, on both sides alike.
std::vector<std::string> md5Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline ends at the text's end; pos then becomes size + 1 and the
        // loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // framemd5 output starts with header lines marked '#', which describe the stream and not a
        // frame.
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos) out.push_back(line.substr(comma + 1));
    }
    return out;
}

// SetUp encodes a short clip and hashes its decoded frames into want. Each test then starts a
// receiver on its own kind of socket or address and leaves the sending and comparing to
// sendAndCompare().
class QuickReceiveInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before dir is set, and the empty dir keeps TearDown from
        // removing anything.
        if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
        dir = corvalent_test::testWorkDir("quick_multicast");
        src = dir + "/src.ts";
        int rc = -1;
        // Odd size, B-frames, a closed GOP every 10 frames.
        corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi "
                            "-i testsrc=size=176x144:rate=25 -t 1.2 -pix_fmt yuv420p -c:v libx264 -g 10 -bf 2 "
                            "-f mpegts '" + src + "' 2>&1",
                            &rc);
        // The encoder's exit status is checked first, so a broken encode is not mistaken for a
        // receiver fault.
        ASSERT_EQ(rc, 0);
        want = md5Lines(md5("-i '" + src + "'"));
        // 1.2 seconds at 25 frames a second give 30 frames.
        ASSERT_EQ(want.size(), 30u);
    }
    void TearDown() override {
        // After a failure the directory stays, with src.ts and got.h264 in it for a look by hand.
        if (!dir.empty() && !HasFailure()) corvalent_test::run("rm -rf '" + dir + "'");
    }
    std::string md5(const std::string& input) {
        // With passthrough ffmpeg neither repeats nor drops frames to even out timing, so there is
        // one hash per decoded frame.
        return corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error " + input +
                                   " -fps_mode passthrough -f framemd5 - 2>/dev/null");
    }
    // ffmpeg sends the source to url in real time; then the frames we handed
    // out decode to the source's frames (all but a last one a demuxer may
    // still hold).
    void sendAndCompare(const std::vector<std::string>& format, const std::string& url, Sink& sink) {
        // -re paces the sending at the clip's own rate, so the datagrams do not come in one burst.
        // -c copy leaves the encoded pictures untouched, which is what makes the hashes
        // comparable.
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-i", src,
                                         "-map", "0:v", "-c", "copy"};
        argv.insert(argv.end(), format.begin(), format.end());
        argv.push_back(url);
        corvalent_test::ChildProcess ff(argv, 60);
        // A failed ASSERT leaves only this helper; the calling test goes on with its own checks
        // after it.
        ASSERT_TRUE(ff.started());
        EXPECT_EQ(ff.wait(50000), 0) << ff.output();
        // The result is ignored on purpose: a missing last frame is allowed, and the size check
        // below decides how many are too few.
        corvalent_test::eventually([&] { return sink.videoCount() >= want.size(); }, 2000);
        Bytes es;
        {
            // The receiver is still running here, so the bodies are copied under the lock and
            // decoded after it is released.
            std::lock_guard<std::mutex> g(sink.mutex);
            for (const Bytes& b : sink.video) es.insert(es.end(), b.begin(), b.end());
        }
        corvalent_test::writeFile(dir + "/got.h264", es);
        const std::vector<std::string> got = md5Lines(md5("-f h264 -i '" + dir + "/got.h264'"));
        // One frame may be missing: with 30 wanted, 29 decoded frames pass and 28 fail.
        ASSERT_GE(got.size() + 1, want.size());
        // Compared with the first got.size() source hashes, so a missing frame is accepted at the
        // end only; a gap in the middle shifts the hashes and fails.
        EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + static_cast<long>(got.size())));
    }
    std::string dir, src;
    std::vector<std::string> want;
};

TEST_F(QuickReceiveInterop, TsUnicastFramesDecodeAsTheSource) {
    Sink sink;
    ReceiverPtr r = makeReceiver(IUdpStreamReceiver::streamTypeTs);
    ASSERT_TRUE(r);
    r->setStreamProc(sink.proc());
    Memory::TSharedPtr<Quorvane::CSock> sock = bound("127.0.0.1");
    ASSERT_TRUE(sock);
    // The kernel chose the port at bind time, so it has to be read back before the sender can be
    // told where to send.
    const unsigned short port = sock->GetLocalAddr().port();
    // TS needs no EncodeConfig, hence the null. The 0 is the media index that the channel check at
    // the end expects on every frame.
    ASSERT_EQ(r->start(sock, 0, nullptr, nullptr, 0, true), 0);
    // 1316 is 7 * 188, so each datagram holds whole TS packets; the receiver drops datagrams that
    // do not.
    sendAndCompare({"-f", "mpegts"}, "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316", sink);
    // The guard is declared last and so is released before the receiver is destroyed, letting a
    // callback still in progress finish.
    std::lock_guard<std::mutex> g(sink.mutex);
    for (int c : sink.channels) EXPECT_EQ(c, 0);
}

TEST_F(QuickReceiveInterop, RtpUnicastFramesDecodeAsTheSourceAndCountNoLoss) {
    Sink sink;
    ReceiverPtr r = makeReceiver(IUdpStreamReceiver::streamTypeRtp);
    ASSERT_TRUE(r);
    r->setStreamProc(sink.proc());
    Memory::TSharedPtr<Quorvane::CSock> sock = bound("127.0.0.1");
    ASSERT_TRUE(sock);
    const unsigned short port = sock->GetLocalAddr().port();
    // RTP carries no codec name, so the receiver must be told. Encode 1 at 90000 is what the SDP
    // table below yields for H264/90000, and payload type 96 must match the sender's
    // -payload_type.
    IUdpStreamReceiver::EncodeConfig c;
    c.encode = 1;
    c.sampleRate = 90000;
    c.payloadType = 96;
    c.mediaKind = 0;
    ASSERT_EQ(r->start(sock, 2, &c, nullptr, 0, true), 0);
    sendAndCompare({"-payload_type", "96", "-ssrc", "4660", "-f", "rtp"}, "rtp://127.0.0.1:" + std::to_string(port),
                   sink);
    IUdpStreamReceiver::RtpStatistic st;
    ASSERT_EQ(r->getRtpStatistic(2, &st), 0);
    // 4660 is the -ssrc value given to ffmpeg, which shows that the statistics belong to this
    // sender.
    EXPECT_EQ(st.ssrc, 4660u);
    EXPECT_EQ(st.lost, 0u);
    // Each of the 30 pictures takes at least one packet, and the larger ones are split over
    // several, so the count must pass 30.
    EXPECT_GT(st.expected, 30u);
    std::lock_guard<std::mutex> g(sink.mutex);
    for (int ch : sink.channels) EXPECT_EQ(ch, 2);
}

// A socket that joined the group on lo, given to the socket form; skipped
// where lo refuses groups.
TEST_F(QuickReceiveInterop, TsMulticastOnLoopback) {
    const char* group = "239.255.71.23";
    int port = 0;
    {
        // This socket only finds a free port number. It is let go at the end of the block so that
        // the same number can be bound on the group address.
        Memory::TSharedPtr<Quorvane::CSock> pick = bound("127.0.0.1");
        ASSERT_TRUE(pick);
        port = pick->GetLocalAddr().port();
    }
    Memory::TSharedPtr<Quorvane::CSock> sock = bound(group, static_cast<unsigned short>(port));
    // The empty-pointer test comes first so that JoinGroup is not called without a socket. The
    // cast holds because bound() makes nothing but CSockDgram.
    if (!sock || static_cast<Quorvane::CSockDgram*>(sock.get())->JoinGroup(group, "127.0.0.1") != 0)
        GTEST_SKIP() << "no multicast group on lo here: " << std::strerror(errno);
    Sink sink;
    ReceiverPtr r = makeReceiver(IUdpStreamReceiver::streamTypeTs);
    r->setStreamProc(sink.proc());
    ASSERT_EQ(r->start(sock, 1, nullptr, nullptr, 0, true), 0);
    // localaddr sends the group's datagrams out through loopback, where the socket joined; ttl=1
    // keeps them from being routed further.
    sendAndCompare({"-f", "mpegts"},
                   std::string("udp://") + group + ":" + std::to_string(port) +
                       "?pkt_size=1316&ttl=1&localaddr=127.0.0.1",
                   sink);
}

// The address form opens its own socket on the port.
TEST_F(QuickReceiveInterop, TsUnicastOnTheAddressForm) {
    int port = 0;
    {
        // The probe socket must be closed before start(), which binds this port itself in the
        // address form.
        Memory::TSharedPtr<Quorvane::CSock> pick = bound("127.0.0.1");
        ASSERT_TRUE(pick);
        port = pick->GetLocalAddr().port();
    }
    Sink sink;
    ReceiverPtr r = makeReceiver(IUdpStreamReceiver::streamTypeTs);
    r->setStreamProc(sink.proc());
    ASSERT_EQ(r->start("127.0.0.1", port, 4, nullptr, nullptr, 0), 0);
    sendAndCompare({"-f", "mpegts"}, "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316", sink);
}

// ---------------------------------------------------------------- hostile datagrams and refusals

// The receiver's handler driven directly with datagrams of our making.
class ReceiverEdges : public ::testing::Test {
protected:
    // Makes the fixture's receiver and returns it as the concrete class for direct onData() calls.
    // A second call destroys the receiver made before, so pointers from earlier calls must not be
    // used again.
    CUdpStreamReceiver* make(int type) {
        initCorvalentRtpReceptionStatsComponent();
        r.reset(static_cast<CUdpStreamReceiver*>(createUdpStreamReceiver(type)));
        r->setStreamProc(sink.proc());
        return static_cast<CUdpStreamReceiver*>(r.get());
    }
    static CMediaFrame frameOf(const Bytes& b) {
        CMediaFrame f(static_cast<unsigned>(b.size()), 0);
        f.resize(static_cast<unsigned>(b.size()));
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!b.empty()) std::memcpy(f.getBuffer(), b.data(), b.size());
        return f;
    }
    // Declared before r so that it is destroyed after it; the receiver's callback points into it.
    Sink sink;
    ReceiverPtr r;
    corvalent_test::LogCapture logs;
};

TEST_F(ReceiverEdges, TsDatagramsOfPartialPacketsAndUnknownChannelsAreDropped) {
    CUdpStreamReceiver* rx = make(IUdpStreamReceiver::streamTypeTs);
    Memory::TSharedPtr<Quorvane::CSock> sock = bound("127.0.0.1");
    ASSERT_EQ(rx->start(sock, 0, nullptr, nullptr, 0, true), 0);
    // 1317 bytes are seven packets and one byte over. The loop puts the sync byte 0x47 at 0, 188
    // and so on up to 1128, so only the length is wrong.
    Bytes ts(1317, 0xFF);
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) ts[i] = 0x47;
    rx->onData(0, frameOf(ts), nullptr);
    EXPECT_EQ(logs.countContaining("ts packet size error!"), 1u);
    // One whole packet passes the size rule, so the refusal can only come from media 5, which was
    // never started.
    rx->onData(5, frameOf(Bytes(188, 0x47)), nullptr);
    EXPECT_EQ(logs.countContaining("chn is invalid! [5]"), 1u);
    // An empty frame is reported with this text too, although make() has set a stream proc.
    rx->onData(0, CMediaFrame(), nullptr);
    EXPECT_EQ(logs.countContaining("m_streamProc is empty!"), 1u);
    // stop() takes the media out of the table, so the same good packet that media 0 would accept
    // is now refused as an unknown channel.
    EXPECT_EQ(rx->stop(0), 0);
    rx->onData(0, frameOf(Bytes(188, 0x47)), nullptr);
    EXPECT_EQ(logs.countContaining("chn is invalid! [0]"), 1u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(ReceiverEdges, RtpStatisticsOnlyForMediaZeroToSeven) {
    CUdpStreamReceiver* rx = make(IUdpStreamReceiver::streamTypeRtp);
    // Encode 51 stands for audio here, whatever the codec; payload type 8 is PCMA in the RTP audio
    // profile, at 8000 Hz.
    IUdpStreamReceiver::EncodeConfig c;
    c.encode = 51;
    c.sampleRate = 8000;
    c.payloadType = 8;
    Memory::TSharedPtr<Quorvane::CSock> a = bound("127.0.0.1"), b = bound("127.0.0.1");
    ASSERT_EQ(rx->start(a, 1, &c, nullptr, 0, true), 0);
    // Starting media 9 succeeds, and it receives packets below. Only its statistics are out of
    // reach, as the last checks show.
    ASSERT_EQ(rx->start(b, 9, &c, nullptr, 0, true), 0);
    // Three PCMA packets, one number missing; a 5-byte runt.
    for (uint16_t seq : {100, 101, 103}) {
        // 160 samples at 8000 Hz are 20 ms, so the timestamp moves by 160 per sequence number, and
        // the gap at 102 is a gap in time as well.
        const uint32_t ts = 160u * seq;
        // The fixed 12-byte RTP header in network byte order: 0x80 is version 2 with no padding,
        // extension or CSRC, then payload type 8, sequence number, timestamp and SSRC.
        Bytes p = {0x80, 8, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24),
                   static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                   0xCA, 0xFE, 0xBA, 0xBE};
        // Growing the vector keeps the 12 header bytes and fills 160 payload bytes behind them,
        // 172 in all.
        p.resize(12 + 160, 0xD5);
        rx->onData(1, frameOf(p), nullptr);
        rx->onData(9, frameOf(p), nullptr);
    }
    // Shorter than an RTP header, so it must leave the statistics alone: the counts below come
    // from the three real packets.
    rx->onData(1, frameOf(Bytes(5, 0x80)), nullptr);
    IUdpStreamReceiver::RtpStatistic st;
    ASSERT_EQ(rx->getRtpStatistic(1, &st), 0);
    EXPECT_EQ(st.ssrc, 0xCAFEBABEu);
    // Sequence numbers 100 to 103 span 103 - 100 + 1 = 4 packets; three came, so one is lost.
    EXPECT_EQ(st.expected, 4u);
    EXPECT_EQ(st.lost, 1u);
    EXPECT_EQ(rx->getRtpStatistic(9, &st), -1);
    EXPECT_EQ(logs.countContaining("getRtpStatistic fail, mediaIndex = 9"), 1u);
    // st still holds media 1's numbers, so the zero read below shows that the call overwrote them.
    EXPECT_EQ(rx->getRtpStatistic(0, &st), 0) << "a media never started reads empty statistics";
    EXPECT_EQ(st.expected, 0u);
    EXPECT_GE(sink.count(), 2u) << "audio packets become frames on both media";
}

TEST_F(ReceiverEdges, StartRefusals) {
    // For RTP the rows sit on both sides of each limit: 0 and 63 are refused, 1 and 62 accepted.
    // TS takes the same out-of-range values, since its start does not depend on encode.
    struct Case {
        int type;
        int encode;
        int result;
    } cases[] = {
        {IUdpStreamReceiver::streamTypeRtp, 0, -1}, {IUdpStreamReceiver::streamTypeRtp, 63, -1},
        {IUdpStreamReceiver::streamTypeRtp, 1, 0},  {IUdpStreamReceiver::streamTypeRtp, 62, 0},
        {IUdpStreamReceiver::streamTypeTs, 0, 0},   {IUdpStreamReceiver::streamTypeTs, 63, 0},
    };
    for (const Case& k : cases) {
        // A fresh receiver for each row, so that media 0 is free again and a refusal can only come
        // from the encode value.
        CUdpStreamReceiver* rx = make(k.type);
        IUdpStreamReceiver::EncodeConfig c;
        c.encode = k.encode;
        Memory::TSharedPtr<Quorvane::CSock> s = bound("127.0.0.1");
        EXPECT_EQ(rx->start(s, 0, &c, nullptr, 0, true), k.result) << k.type << " " << k.encode;
    }
    CUdpStreamReceiver* rx = make(IUdpStreamReceiver::streamTypeTs);
    Memory::TSharedPtr<Quorvane::CSock> none;
    EXPECT_EQ(rx->start(none, 0, nullptr, nullptr, 0, true), -1);
    EXPECT_EQ(rx->start(static_cast<const char*>(nullptr), 5000, 0, nullptr, nullptr, 0), -1);
    // Ports 0 and 65536 lie just outside the valid range of 1 to 65535.
    EXPECT_EQ(rx->start("127.0.0.1", 0, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(rx->start("127.0.0.1", 65536, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(rx->start("not-an-address", 5000, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(rx->start(-1, 0, nullptr, nullptr, 0, false), -1);
    // The log is not cleared in this test, so a count of one also shows that none of the refusals
    // above got as far as attaching a descriptor.
    EXPECT_EQ(logs.countContaining("Attach fd failded!"), 1u);
    // A second start of a running media fails; the first entry keeps receiving.
    Memory::TSharedPtr<Quorvane::CSock> first = bound("127.0.0.1"), second = bound("127.0.0.1");
    ASSERT_EQ(rx->start(first, 3, nullptr, nullptr, 0, true), 0);
    EXPECT_EQ(rx->start(second, 3, nullptr, nullptr, 0, true), -1);
    EXPECT_EQ(logs.countContaining("addDataChannel error! mediaIndex:3"), 1u);
    // The refused second start must not remove the first entry. Had it done so, this packet would
    // log media 3 as an invalid channel.
    rx->onData(3, frameOf(Bytes(188, 0x47)), nullptr);
    EXPECT_EQ(logs.countContaining("chn is invalid! [3]"), 0u);
}

TEST_F(ReceiverEdges, SetConfigItems) {
    CUdpStreamReceiver* rx = make(IUdpStreamReceiver::streamTypeRtp);
    const int size = 1 << 20;
    Corvalent::ResortRtpParam resort;
    resort.disorder_window.value = 16;
    const unsigned char on = 1;
    // sizeof counts the terminator, so the row for item 2 passes 10 bytes for 9 characters.
    const char filter[] = "127.0.0.1";
    // Items 1, 3 and 4 take exactly 4, 88 and 1 bytes, while item 2 takes text of a given length.
    // A null value or a negative length is refused whatever the item. The 88 must follow
    // ResortRtpParam if that type ever changes size.
    struct Case {
        int item;
        const void* value;
        int length;
        int result;
        const char* log;
    } cases[] = {
        {1, &size, 4, 0, nullptr},
        {1, &size, 2, -1, "invalid len:2, need 4 bytes!"},
        {2, filter, static_cast<int>(sizeof(filter)), 0, nullptr},
        {3, &resort, 88, 0, nullptr},
        {3, &resort, 80, -1, "invalid len:80, need 88 bytes!"},
        {4, &on, 1, 0, nullptr},
        {4, &on, 4, -1, "invalid len:4, need 1 bytes!"},
        {7, &size, 4, -1, "unsupport config: 7"},
        {1, nullptr, 4, -1, "args invalid"},
        {2, filter, -1, -1, "args invalid"},
    };
    for (const Case& k : cases) {
        // Cleared for each row, so that the count of one belongs to this row's message and not to
        // an earlier one.
        logs.clear();
        EXPECT_EQ(rx->setConfig(k.item, k.value, k.length), k.result) << k.item << "/" << k.length;
        if (k.log) {
            EXPECT_EQ(logs.countContaining(k.log), 1u) << k.log;
        }
    }
    // An unterminated filter is read only within its length.
    const char unterminated[4] = {'1', '2', '7', '.'};
    EXPECT_EQ(rx->setConfig(2, unterminated, 4), 0);
    // Later starts take the items.
    Memory::TSharedPtr<Quorvane::CSock> s = bound("127.0.0.1");
    // An RTP start with no EncodeConfig at all succeeds, unlike one whose config carries encode 0.
    EXPECT_EQ(rx->start(s, 0, nullptr, nullptr, 0, true), 0);
    // At least, not equal: Linux reports twice the SO_RCVBUF value that was set.
    EXPECT_GE(s->GetSockRecvBuf(), size);
}

TEST(QuickMulticastAdapter, NoMediaAdapterForAnyName) {
    // The capture must exist before the calls. Each of the four names logs one failure, which
    // gives the count of 4 at the end.
    corvalent_test::LogCapture logs;
    for (const char* name : {"", "aes", "IMediaAdapter", "sm4"})
        EXPECT_EQ(Corvalent::create_mediaAdapter(name), nullptr) << name;
    EXPECT_EQ(logs.countContaining("create mediaAdapter failed"), 4u);
}

TEST(QuickMulticastRates, SampleRateCodes) {
    // Code 14 is both the code of 12000 and the answer for rates outside the table, such as -1 and
    // 90000, while 0 has a code of its own. The codes do not follow the order of the rates: 64000
    // has 13, after 192000 with 12.
    const std::pair<int, int> table[] = {{0, 0},      {4000, 1},   {8000, 2},    {11025, 3},  {16000, 4},
                                         {20000, 5},  {22050, 6},  {32000, 7},   {44100, 8},  {48000, 9},
                                         {96000, 10}, {128000, 11}, {192000, 12}, {64000, 13}, {12000, 14},
                                         {-1, 14},    {90000, 14}};
    for (const auto& t : table) EXPECT_EQ(udpReceiverRateCode(t.first), t.second) << t.first;
}

// ---------------------------------------------------------------- SDP helpers

struct SdpCase {
    const char* name;
    std::string sdp;
    // The expected return value. False can go together with records, because those appended before
    // the refused media stay in the list.
    bool ok;
    std::vector<IUdpStreamReceiver::EncodeConfig> want;  // records appended, in order
};

// The session part alone, without any m= line. The rows append their media to it, and by itself it
// serves as the text with no media.
std::string sdpHead() { return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"; }

// Builds an expected record. Kind 0 is video and 1 is audio; -1 as encode or rate stands for a
// value the text did not give, as with the video row that has no rtpmap.
IUdpStreamReceiver::EncodeConfig cfg(int encode, int rate, int pt, int kind) {
    IUdpStreamReceiver::EncodeConfig c;
    c.encode = encode;
    c.sampleRate = rate;
    c.payloadType = pt;
    c.mediaKind = kind;
    return c;
}

TEST(QuickMulticastSdp, StreamInfoTable) {
    const std::string h = sdpHead();
    // In an audio line with two formats, telephone-event gives way to the other one whatever their
    // order: "101 8" records payload type 8. If the other format is no number, as in "101 abc",
    // 101 itself is recorded. AAC, PCMA and PCMU all come out as encode 51, while the video codecs
    // get 1, 2 and 3.
    const std::vector<SdpCase> cases = {
        {"h264 and aac",
         h + "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 5002 RTP/AVP 97\r\n"
             "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n",
         true, {cfg(1, 90000, 96, 0), cfg(51, 44100, 97, 1)}},
        {"dtmf first, pcma second",
         h + "m=audio 5000 RTP/AVP 101 8\r\na=rtpmap:101 telephone-event/8000\r\na=rtpmap:8 PCMA/8000\r\n",
         true, {cfg(51, 8000, 8, 1)}},
        {"pcmu then dtmf at 16 kHz",
         h + "m=audio 5000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/16000\r\n",
         true, {cfg(51, 8000, 0, 1)}},
        {"mpeg4 and mjpeg video",
         h + "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 MPEG4/90000\r\nm=video 5002 RTP/AVP 26\r\n"
             "a=rtpmap:26 MJPEG/90000\r\n",
         true, {cfg(2, 90000, 96, 0), cfg(3, 90000, 26, 0)}},
        {"video without rtpmap keeps encode -1", h + "m=video 5000 RTP/AVP 26\r\n", true, {cfg(-1, -1, 26, 0)}},
        {"unsupported video stops after the records before it",
         h + "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=video 5002 RTP/AVP 98\r\n"
             "a=rtpmap:98 H265/90000\r\n",
         false, {cfg(1, 90000, 96, 0)}},
        {"application media is refused", h + "m=application 5000 RTP/AVP 107\r\na=rtpmap:107 x/1000\r\n", false, {}},
        // Text with no media describes nothing to refuse.
        {"not sdp", "hello world", true, {}},
        {"empty", "", true, {}},
        {"dtmf pair with a non-number other format",
         h + "m=audio 5000 RTP/AVP 101 abc\r\na=rtpmap:101 telephone-event/8000\r\n", true,
         {cfg(51, 8000, 101, 1)}},
        {"huge numbers",
         h + "m=audio 99999999999999999999 RTP/AVP 4294967297\r\na=rtpmap:4294967297 PCMA/99999999999999999999\r\n",
         true, {}},
        {"overlong payload name is no name",
         h + "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 " + std::string(300, 'H') + "/90000\r\n", true,
         {cfg(-1, 90000, 96, 0)}},
    };
    for (const SdpCase& k : cases) {
        // A new list for each row, because the helper appends to what it is given.
        std::list<IUdpStreamReceiver::StreamInfo> out;
        const bool ok = IUdpStreamReceiver::extraStreamInfoFromSdp(k.sdp.c_str(), &out);
        // 4294967297 is 2^32 + 1 and does not fit in 32 bits, so neither the return value nor the
        // number of records is pinned for this row.
        if (std::string(k.name) == "huge numbers") {
            // Only: no crash, and any record is a plain audio one.
            for (const auto& i : out) EXPECT_EQ(i.config.mediaKind, 1);
            continue;
        }
        EXPECT_EQ(ok, k.ok) << k.name;
        // Must stop the test on a mismatch, since the loop below moves the iterator once per
        // expected record without checking for the end.
        ASSERT_EQ(out.size(), k.want.size()) << k.name;
        auto it = out.begin();
        for (const auto& w : k.want) {
            EXPECT_EQ(it->type, 1) << k.name;
            EXPECT_EQ(it->config.encode, w.encode) << k.name;
            EXPECT_EQ(it->config.sampleRate, w.sampleRate) << k.name;
            EXPECT_EQ(it->config.payloadType, w.payloadType) << k.name;
            EXPECT_EQ(it->config.mediaKind, w.mediaKind) << k.name;
            ++it;
        }
    }
    // Null text is refused, whereas empty text in the table succeeds with no records.
    EXPECT_FALSE(IUdpStreamReceiver::extraStreamInfoFromSdp(nullptr, nullptr));
}

TEST(QuickMulticastSdp, DtmfDetectionTable) {
    const std::string h = sdpHead();
    // An event counts only in a media with exactly two formats, in either order, and later media
    // are searched as well. Payload type 202 does not fit the 7 bits RTP has for it, so it is not
    // reported.
    struct Case {
        const char* name;
        std::string sdp;
        bool found;
        int pt;
    } cases[] = {
        {"pair", h + "m=audio 5000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n",
         true, 101},
        {"three formats do not count",
         h + "m=audio 5000 RTP/AVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n", false, -7},
        {"second media",
         h + "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 5002 RTP/AVP 100 0\r\n"
             "a=rtpmap:100 telephone-event/8000\r\n",
         true, 100},
        {"no event", h + "m=audio 5000 RTP/AVP 8 0\r\n", false, -7},
        {"event type beyond 7 bits", h + "m=audio 5000 RTP/AVP 202 8\r\na=rtpmap:202 telephone-event/8000\r\n", false,
         -7},
        {"no media", h, false, -7},
    };
    for (const Case& k : cases) {
        Corvalent::CSdpParser p;
        ASSERT_EQ(p.attach(k.sdp.c_str()), 0) << k.name;
        // -7 is no possible payload type; the rows without an event expect it back, which shows
        // that the output is written only when something is found.
        int pt = -7;
        EXPECT_EQ(IUdpStreamReceiver::isDtmfMediaAttribute(p, pt), k.found) << k.name;
        EXPECT_EQ(pt, k.pt) << k.name;
    }
}

} // namespace

// ---------------------------------------------------------------- sender

namespace {

using Norvi::Corvalent::CUdpStreamSender;
using Norvi::Corvalent::UdpSenderEncodeRecord;

// A UDP port nobody holds now (bound and let go; the kernel does not hand it
// out again at once).
int freePortPair() {
    // Looks for an even port whose successor is free too, because an RTP receiver such as ffmpeg
    // also opens the next port for RTCP: 40000 would need 40001. The first socket is still held
    // while the second is tried. After 50 tries it returns 0, which the caller must check.
    for (int tries = 0; tries < 50; ++tries) {
        Memory::TSharedPtr<Quorvane::CSock> a = bound("127.0.0.1");
        if (!a) continue;
        const int port = a->GetLocalAddr().port();
        // The upper limit also keeps port + 1 within the valid range.
        if (port % 2 != 0 || port > 65000) continue;
        Memory::TSharedPtr<Quorvane::CSock> b = bound("127.0.0.1", static_cast<unsigned short>(port + 1));
        if (b) return port;
    }
    return 0;
}

bool portTaken(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without address reuse, a bind to a UDP port that another socket holds on this address fails,
    // and that failure is the answer. The probe is closed at once so that it does not keep the
    // port from the process being waited for.
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
    close(fd);
    return taken;
}

// With sin_port left at zero the kernel picks the port. The descriptor is not closed here; every
// caller passes it straight to attach().
int udpSocketFd() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

// Heap-made senders end through destroy(), like the receivers above.
struct SenderDeleter {
    void operator()(CUdpStreamSender* s) const {
        if (s) s->destroy();
    }
};
using SenderPtr = std::unique_ptr<CUdpStreamSender, SenderDeleter>;

// Returns a sender with media 0 set up for H.264, or an empty pointer if the set-up did not go as
// expected, so callers must test the result before use.
SenderPtr h264Sender(bool keyOnly) {
    SenderPtr s(new CUdpStreamSender(Norvi::Corvalent::TRANSFORMAT_RTP));
    UdpSenderEncodeRecord rec[8];
    rec[0].mediaIndex = 0;
    std::strcpy(rec[0].name, "H.264");
    rec[0].keyFramesOnly = keyOnly ? 1 : 0;
    // -9 marks untouched entries: after the call kinds[0] must be 0 for video and kinds[1] still
    // -9, since only one record was filled in.
    int kinds[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
    if (s->setEncodeConfigToPackpacket(rec, kinds) != 1 || kinds[0] != 0 || kinds[1] != -9) return SenderPtr();
    return s;
}

// SetUp makes a raw H.264 clip, splits it into access units and hashes its decoded frames. The
// tests send the units as private frames through a CUdpStreamSender and check what ffmpeg or our
// own receiver gets.
class QuickSendInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
        dir = corvalent_test::testWorkDir("quick_multicast_send");
        int rc = -1;
        // -bf 0 makes coding order the display order, so the units can be sent with rising
        // timestamps. aud=1 puts a delimiter before each picture, and -g 10 guarantees several key
        // frames among the 30.
        corvalent_test::run("timeout -k 5 60 ffmpeg -v error -y -f lavfi -i testsrc=size=208x120:rate=25 -frames:v 30 "
                            "-c:v libx264 -bf 0 -g 10 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" + dir +
                                "/src.h264' 2>&1",
                            &rc);
        ASSERT_EQ(rc, 0);
        aus = corvalent_test::splitH264(corvalent_test::readFile(dir + "/src.h264"));
        // One unit per frame is needed: the tests compare counts and positions of received frames
        // directly with aus.
        ASSERT_EQ(aus.size(), 30u);
        want = md5Lines(corvalent_test::run("timeout -k 5 60 ffmpeg -v error -i '" + dir +
                                            "/src.h264' -f framemd5 - 2>/dev/null"));
        ASSERT_EQ(want.size(), 30u);
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure()) corvalent_test::run("rm -rf '" + dir + "'");
    }
    void sendAll(CUdpStreamSender& s, bool paced) {
        for (size_t i = 0; i < aus.size(); ++i) {
            // 40 * i is the time in milliseconds at 25 frames a second, so the last unit, i = 29,
            // carries 1160.
            CMediaFrame f = corvalent_test::makePrivateFrame(aus[i].key ? 'I' : 'P', 2, aus[i].data, 40 * i);
            EXPECT_TRUE(s.put(0, f)) << i;
            // 20 ms a frame is twice the clip's own speed: the 30 frames take about 0.6 seconds.
            if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string dir;
    std::vector<corvalent_test::Au> aus;
    std::vector<std::string> want;
};

// ffmpeg reads our RTP by an SDP and writes the stream out as it came;
// that decodes to the source's frames.
TEST_F(QuickSendInterop, FfmpegDecodesOurRtpAsTheSource) {
    const int port = freePortPair();
    ASSERT_GT(port, 0);
    // This text is all ffmpeg knows of the stream, so payload type 97 has to be the one the sender
    // puts on its packets; the receivers in the tests below are set to 97 as well.
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=q\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                            std::to_string(port) + " RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\n";
    corvalent_test::writeFile(dir + "/in.sdp", Bytes(sdp.begin(), sdp.end()));
    // An SDP file makes ffmpeg open further protocols, which the whitelist must name. -frames:v 30
    // lets it end by itself, and -flush_packets 1 puts each frame in the file at once, so that
    // stopping it early loses none already written.
    corvalent_test::ChildProcess ff({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-protocol_whitelist",
                                     "file,udp,rtp", "-analyzeduration", "1000000", "-i", dir + "/in.sdp", "-frames:v", "30", "-c", "copy", "-flush_packets", "1",
                                     "-f", "h264", dir + "/got.h264"},
                                    60);
    ASSERT_TRUE(ff.started());
    // UDP does not hold packets for a later listener. Sending before ffmpeg has its port open
    // would lose the first key frame, and with it the frames that depend on it.
    ASSERT_TRUE(corvalent_test::eventually([&] { return portTaken(port); }, 20000)) << ff.output();
    SenderPtr s = h264Sender(false);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->attach(udpSocketFd(), 0, "127.0.0.1", port, true));
    sendAll(*s, true);
    // The RTP demuxer may hold the last frame until more input comes: then
    // ffmpeg is ended here, its frames written so far counted.
    if (ff.wait(15000) < 0) ff.stop();
    const std::vector<std::string> got = md5Lines(corvalent_test::run("timeout -k 5 60 ffmpeg -v error -i '" + dir +
                                                                      "/got.h264' -f framemd5 - 2>/dev/null"));
    ASSERT_GE(got.size() + 1, want.size()) << ff.output();
    EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + static_cast<long>(got.size())));
    EXPECT_TRUE(s->detach(0));
}

// With the key-frame flag only key frames of media 0 leave; our receiver
// counts them.
TEST_F(QuickSendInterop, KeyFramesOnly) {
    // The first pass, without the flag, shows that all 30 frames get through, so the smaller
    // number in the second pass is due to the flag.
    for (bool keyOnly : {false, true}) {
        Sink sink;
        ReceiverPtr r = makeReceiver(IUdpStreamReceiver::streamTypeRtp);
        r->setStreamProc(sink.proc());
        Memory::TSharedPtr<Quorvane::CSock> sock = bound("127.0.0.1");
        const int port = sock->GetLocalAddr().port();
        IUdpStreamReceiver::EncodeConfig c;
        // The receiver must expect what h264Sender() sets up: H.264 on payload type 97.
        c.encode = 1;
        c.payloadType = 97;
        ASSERT_EQ(r->start(sock, 0, &c, nullptr, 0, true), 0);
        SenderPtr s = h264Sender(keyOnly);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->attach(udpSocketFd(), 0, "127.0.0.1", port, true));
        sendAll(*s, false);
        size_t keys = 0;
        // Key frames are counted in the encoded source and not assumed to be 3, since the encoder
        // may add some beyond the -g 10 interval.
        for (const auto& a : aus) keys += a.key ? 1 : 0;
        const size_t expect = keyOnly ? keys : aus.size();
        // The last frame waits for the next one's first packet only if the marker is missing.
        EXPECT_TRUE(corvalent_test::eventually([&] { return sink.videoCount() >= expect; }, 5000)) << keyOnly;
        // Taken only after the wait: videoCount() locks the same mutex, which is not recursive, so
        // holding it during the wait would deadlock.
        std::lock_guard<std::mutex> g(sink.mutex);
        EXPECT_EQ(sink.video.size(), expect) << keyOnly;
    }
}

// Through the send-rate adaptation every frame still arrives, in order.
TEST_F(QuickSendInterop, ThroughSendRateAdaptation) {
    Sink sink;
    ReceiverPtr r = makeReceiver(IUdpStreamReceiver::streamTypeRtp);
    r->setStreamProc(sink.proc());
    Memory::TSharedPtr<Quorvane::CSock> sock = bound("127.0.0.1");
    const int port = sock->GetLocalAddr().port();
    IUdpStreamReceiver::EncodeConfig c;
    c.encode = 1;
    c.payloadType = 97;
    ASSERT_EQ(r->start(sock, 0, &c, nullptr, 0, true), 0);
    SenderPtr s = h264Sender(false);
    ASSERT_TRUE(s);
    Norvi::Corvalent::UdpSenderSendConfig config;
    config.mode = 1;
    config.packetSize = 700;
    s->setSendConfig(config);
    // The packet size reaches parsers made after it.
    UdpSenderEncodeRecord rec[8];
    // h264Sender() has already made a parser for media 0 with the packet size in force then, so
    // the same set-up is repeated to get one with 700.
    rec[0].mediaIndex = 0;
    std::strcpy(rec[0].name, "H.264");
    int kinds[8] = {};
    ASSERT_EQ(s->setEncodeConfigToPackpacket(rec, kinds), 1);
    // Must be in place before attach(), as a strategy that could not be set shows only in the log
    // while attach() may still succeed.
    corvalent_test::LogCapture logs;
    ASSERT_TRUE(s->attach(udpSocketFd(), 0, "127.0.0.1", port, true));
    EXPECT_EQ(logs.countContaining("setTransStrategyProcessor failed"), 0u) << "the channel took the strategy";
    sendAll(*s, false);
    EXPECT_TRUE(corvalent_test::eventually([&] { return sink.videoCount() >= aus.size(); }, 10000));
    std::lock_guard<std::mutex> g(sink.mutex);
    // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(sink.video.size(), aus.size());
    for (size_t i = 0; i < aus.size(); ++i) {
        // The last NAL unit (the picture's slice) comes back byte for byte;
        // parameter sets before it may be rewritten by the depacketiser.
        const Bytes& got = sink.video[i];
        const Bytes& src = aus[i].data;
        // Ends as the offset just behind the last start code. For 00 00 01 67 00 00 01 65 AA the
        // matches at 0 and 4 set it to 3 and then 7, leaving a tail of two bytes, 65 AA. A
        // four-byte start code is found too, through its last three bytes.
        size_t last = 0;
        for (size_t k = 0; k + 3 <= src.size(); ++k)
            if (src[k] == 0 && src[k + 1] == 0 && src[k + 2] == 1) last = k + 3;
        const long tail = static_cast<long>(src.size() - last);
        // Keeps got.end() - tail inside the received body.
        ASSERT_GE(static_cast<long>(got.size()), tail) << i;
        EXPECT_TRUE(std::equal(src.begin() + static_cast<long>(last), src.end(), got.end() - tail)) << i;
    }
}

} // namespace

TEST(QuickSender, AudioTables) {
    // The rate goes in and comes back changed where the payload format wants another: ADPCM at
    // 16000 keeps it and gets type 6, while at 11025 it gets type 5 and 8000. An unknown name
    // falls back to code 7, which is PCMA.
    struct Case {
        const char* name;
        int rate;
        int code;
        int pt;
        const char* payloadName;
        int rateOut;
    } cases[] = {
        {"G.711Mu", 8000, 10, 0, "PCMU", 8000}, {"AAC", 44100, 26, 97, "MPEG4-GENERIC", 8000},
        {"nothing-known", 8000, 7, 8, "PCMA", 8000}, {"ADPCM", 16000, 9, 6, "DVI4", 16000},
        {"ADPCM", 11025, 9, 5, "DVI4", 8000}, {"MP2L2", 48000, 31, 14, "MPA", 16000},
        {"PCM", 16000, 16, 97, "L16", 16000}, {"G.726-16", 8000, 30, 97, "G726-16", 8000},
    };
    for (const Case& k : cases) {
        const int code = Norvi::Corvalent::udpSenderAudioCode(k.name);
        EXPECT_EQ(code, k.code) << k.name;
        // Started with values no row expects, so a call that left them alone would be noticed.
        int rate = k.rate, pt = -1;
        const char* name = nullptr;
        ASSERT_TRUE(Norvi::Corvalent::udpSenderAudioPayload(code, &rate, &pt, &name)) << k.name;
        EXPECT_EQ(pt, k.pt) << k.name;
        EXPECT_STREQ(name, k.payloadName) << k.name;
        EXPECT_EQ(rate, k.rateOut) << k.name;
    }
    int rate = 8000, pt = 0;
    const char* name = nullptr;
    // Code 31 is accepted in the table above; 32 is refused.
    EXPECT_FALSE(Norvi::Corvalent::udpSenderAudioPayload(32, &rate, &pt, &name));
}

TEST(QuickSender, SetUpRefusals) {
    corvalent_test::LogCapture logs;
    CUdpStreamSender s(Norvi::Corvalent::TRANSFORMAT_RTP);
    // Each refused call spoils one argument of the accepted call that ends the group: media index
    // 8, encode 63, payload type -1, rate 0, and 7 as second argument.
    EXPECT_EQ(s.setQVtoDstPackTypeParam(8, 2, 1, 96, 90000), -1);
    EXPECT_EQ(s.setQVtoDstPackTypeParam(0, 2, 63, 96, 90000), -1);
    EXPECT_EQ(s.setQVtoDstPackTypeParam(0, 2, 1, -1, 90000), -1);
    EXPECT_EQ(s.setQVtoDstPackTypeParam(0, 2, 1, 96, 0), -1);
    EXPECT_EQ(s.setQVtoDstPackTypeParam(0, 7, 1, 96, 90000), -1);
    EXPECT_EQ(s.setQVtoDstPackTypeParam(0, 2, 1, 96, 90000), 0);
    // No parser for media 1: put refuses.
    EXPECT_FALSE(s.put(1, corvalent_test::makePrivateFrame('A', 26, corvalent_test::adtsFrame(20), 0)));
    EXPECT_FALSE(s.put(9, corvalent_test::makePrivateFrame('A', 26, corvalent_test::adtsFrame(20), 0)));
    EXPECT_FALSE(s.attach(-1, 0, "127.0.0.1", 5000, true));
    // Descriptor 0 is only a number that passes as valid here; the refusals come from media index
    // 9 and, in the next call, from the null address.
    EXPECT_FALSE(s.attach(0, 9, "127.0.0.1", 5000, true));
    EXPECT_FALSE(s.attach(0, 0, nullptr, 5000, true));
    const int four = 4;
    // Item 2 takes exactly 4 bytes; a length of 3, another item or a null value is refused.
    EXPECT_EQ(s.setConfig(2, &four, 4), 0);
    EXPECT_EQ(s.setConfig(2, &four, 3), -1);
    EXPECT_EQ(s.setConfig(1, &four, 4), -1);
    EXPECT_EQ(s.setConfig(2, nullptr, 4), -1);
    // A pack type other than RTP makes every media set-up fail.
    CUdpStreamSender ts(Norvi::Corvalent::TRANSFORMAT_TS);
    UdpSenderEncodeRecord rec[8];
    // Record 0 is left at its defaults and is passed over, so media 1 can be set up alone.
    rec[1].mediaIndex = 1;
    std::strcpy(rec[1].name, "G.711Mu");
    rec[1].sampleRate = 8000;
    int kinds[8] = {};
    EXPECT_EQ(ts.setEncodeConfigToPackpacket(rec, kinds), -1);
    // The same records that failed on the TS sender succeed here, so the pack type alone made the
    // difference; the result is the number of media set up.
    EXPECT_EQ(s.setEncodeConfigToPackpacket(rec, kinds), 1);
    rec[0].mediaIndex = 0;
    // Exactly 24 characters are copied, without the terminator, so the name must be read within
    // its field. Record 1 is still good, yet the whole call fails because of record 0.
    std::memcpy(rec[0].name, "VP8-unterminated-name-xx", 24);
    EXPECT_EQ(s.setEncodeConfigToPackpacket(rec, kinds), -1);
    Norvi::Corvalent::UdpSenderMediaMap map;
    const std::string sdp = sdpHead() + "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 5002 RTP/AVP 0\r\n"
                                        "a=rtpmap:0 PCMU/8000\r\n";
    EXPECT_EQ(s.getMediaNumFromSdp(sdp.c_str(), map), 2);
    // The map's entries follow the order of the m= lines: video first, audio second.
    EXPECT_EQ(map.enableinfo[0].mediaIndex, 0);
    EXPECT_EQ(map.enableinfo[1].mediaIndex, 1);
    EXPECT_EQ(s.getMediaNumFromSdp((sdpHead()).c_str(), map), -1);
    // The same text that gives 2 on the RTP sender gives 0 on a TS sender, while a text without
    // media is an error, -1.
    EXPECT_EQ(ts.getMediaNumFromSdp(sdp.c_str(), map), 0);
}
