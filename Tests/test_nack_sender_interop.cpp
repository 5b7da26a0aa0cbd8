// The re-orderer on a real stream: an ffmpeg-made H.264 stream goes through
// the stream encoder and the retransmission store; on the way about 5 % of the
// packets are lost and 5 % swapped with their neighbour. The NACK events of
// the re-orderer become generic NACK packets (built, dissected by tshark,
// parsed back), the store answers them, and the answers are fed in again. What
// comes out is the whole stream in order and decodes to the source pictures.
// Skipped without the tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalent/Protocol/NackReciver.h"
#include "Corvalent/Protocol/NackSender.h"
#include "Corvalent/Protocol/RtcpParser.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Media/StreamParser/StreamParser.h"
#include "Ostrel/Timer.h"
#include "Protocol/Nack/NackStore.h"
#include "Util/ByteIO.h"
#include "support/EncodedSource.h"
#include "support/InterleavedH264.h"
#include "support/FakeClock.h"
#include "support/Tools.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

constexpr int kFrames = 100;
// The start is 65495, so 41 packets use up the numbers to 65535 and the next one is 0.
constexpr uint16_t kFirstSeq = 65535 - 40;  // the stream wraps early on
constexpr uint32_t kReceiverSsrc = 0x0BADCAFE;

struct ReciverDeleter {
    void operator()(CNackReciver* r) const { r->destroy(); }
};
struct SenderDeleter {
    void operator()(CNackSender* s) const { s->destroy(); }
};

struct Rand {
    uint32_t state = 777;
    // The fixed seed gives the same losses and swaps on each run. The upper bits are used because
    // the low bits of such a generator repeat after short periods. next(20) == 0 is true about
    // once in twenty calls.
    unsigned next(unsigned mod) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % mod;
    }
};

// Needs no lock, unlike a recorder for real timers: here they are fired by hand on the test's own
// thread.
struct Requests {
    std::vector<std::set<unsigned short>> nacks;
    int plis = 0;
    void onEvent(int id, void* data, int length) {
        if (id == 1 && length == static_cast<int>(sizeof(NackEventInfo)))
            nacks.push_back(static_cast<NackEventInfo*>(data)->seqs);
        if (id == 0) ++plis;
    }
};

CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(static_cast<unsigned>(b.size()), CMediaFrame::packetMemory);
    f.putBuffer(b.data(), static_cast<unsigned>(b.size()));
    return f;
}

std::vector<std::string> splitOn(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    // Empty pieces are dropped, so "a||b" gives two parts. A caller that counts columns therefore
    // also notices an empty one.
    while (std::getline(in, cur, sep))
        if (!cur.empty()) out.push_back(cur);
    return out;
}

} // namespace

TEST(NackSenderInterop, LossAndReorderingRepairedThroughRtcpDecodeToTheSource) {
    if (!haveTool("ffmpeg") || !haveTool("gst-launch-1.0") || !haveTshark())
        GTEST_SKIP() << "ffmpeg, GStreamer or tshark not installed";
    for (const char* e : {"rtpstreamdepay", "rtph264depay", "h264parse", "avdec_h264"})
        if (!haveGstElement(e)) GTEST_SKIP() << e << " missing";
    InterleavedH264Source src = makeInterleavedH264Source("corvalent_nacksend_", kFrames, kFirstSeq);
    const std::string& dir = src.dir;
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(src.encodeStatus, 0) << "libx264 encode";
    std::vector<Au>& aus = src.aus;
    ASSERT_EQ(aus.size(), size_t(kFrames));
    const std::vector<std::string>& ref = src.ref;
    ASSERT_EQ(ref.size(), size_t(kFrames));
    std::unique_ptr<CStreamParser>& enc = src.enc;
    ASSERT_NE(enc, nullptr);
    int rc = 0;


    FakeClock clock;
    Ostrel::CTimer::setManualForTest(true);
    std::unique_ptr<CNackReciver, ReciverDeleter> store(CNackReciver::create());
    std::unique_ptr<CNackSender, SenderDeleter> sender(CNackSender::create(20, 0, 1000, true));
    ASSERT_TRUE(sender);
    Requests requests;
    sender->registerEventProc(INackSender::EventProc(&requests, &Requests::onEvent));
    // Created later, because both need the media source number and that is first seen in the first
    // packet.
    std::unique_ptr<CRtcpParser> nackBuilder, nackReader;
    bool ready = false;
    std::vector<Bytes> sent, delivered, nackPackets;
    std::set<unsigned short> asked, lostSeqs;
    Rand rnd;
    auto feed = [&](const Bytes& packet) {
        // 0 or less means that the packet was held or refused and nothing new is ready. Otherwise
        // the whole ready run is copied out, which may include packets held earlier.
        if (sender->putPacket(frameOf(packet)) < 1) return;
        std::list<CMediaFrame> out;
        sender->getPacket(out);
        for (const CMediaFrame& f : out) delivered.emplace_back(f.getBuffer(), f.getBuffer() + f.size());
    };
    // One repair round: move the clock, tick, turn each request into an RTCP packet, read it back,
    // fetch the packets from the store and feed them in. The ASSERTs inside leave only this
    // lambda, not the test.
    auto tickAndRepair = [&] {
        clock.advanceMs(40);
        Ostrel::CTimer::fireForTest("nack_timer");
        std::vector<std::set<unsigned short>> nacks;
        // Moved out before the loop, so feeding the answers can't change the list being walked.
        nacks.swap(requests.nacks);
        for (const std::set<unsigned short>& seqs : nacks) {
            uint8_t buf[1500];
            // Passed in as the space available and read afterwards as the length of the finished
            // packet.
            unsigned room = sizeof buf;
            ASSERT_EQ(nackBuilder->getNACKPacket(seqs, buf, room), buf);
            nackPackets.emplace_back(buf, buf + room);
            asked.insert(seqs.begin(), seqs.end());
            ASSERT_GE(nackReader->parseData(buf, room, true), 1);
            std::vector<unsigned short> lost;
            nackReader->getLostSeqs(lost);
            nackReader->clearPackList();
            ASSERT_EQ(std::set<unsigned short>(lost.begin(), lost.end()), seqs);
            int channel = -1;
            CMediaFrame answer;
            // The store is asked with the numbers parsed from the packet, not with the sender's
            // own set. Its answer can hold several interleaved packets, so it is walked and fed
            // one by one; channel 7 is the one the frames were stored under.
            ASSERT_EQ(store->getFrame(lost, channel, answer), 0);
            EXPECT_EQ(channel, 7);
            InterleavedWalk walk(answer.getBuffer(), answer.size());
            while (walk.next() == InterleavedWalk::packet) feed(Bytes(walk.whole(), walk.whole() + walk.wholeLen()));
        }
    };
    for (int i = 0; i < kFrames; ++i) {
        CMediaFrame in = privateFrame(aus[i].key ? 'I' : 'P', 2, aus[i].data, 1000 + 40 * i, i + 1);
        ASSERT_EQ(enc->Input(in), 1000);
        CMediaFrame out = enc->Output();
        ASSERT_GT(out.size(), 0u);
        out.setType(aus[i].key ? 'I' : 'P');
        // The store is set up once, from the first key picture. The assertion after it means that
        // the stream has to begin with one.
        if (!ready && aus[i].key) ready = store->init(out);
        ASSERT_TRUE(ready);
        // The complete picture is stored before losses are drawn, so the store can answer for any
        // number dropped below.
        ASSERT_EQ(store->putFrame(7, out), 0);
        std::vector<Bytes> wire;
        InterleavedWalk walk(out.getBuffer(), out.size());
        while (walk.next() == InterleavedWalk::packet) {
            Bytes p(walk.whole(), walk.whole() + walk.wholeLen());
            sent.push_back(p);
            if (!nackBuilder) {
                // The source number is at offset 8 of the RTP header, which is 12 behind the
                // four-byte prefix; the sequence number is likewise at 6.
                const uint32_t media = loadBe32(p.data() + 12);
                // The builder speaks as the receiver about the media source and the reader stands
                // at the media end, so their own and peer numbers are mirrored.
                nackBuilder.reset(new CRtcpParser(kReceiverSsrc));
                nackBuilder->setPeerSSRC(media);
                nackReader.reset(new CRtcpParser(media));
                nackReader->setPeerSSRC(kReceiverSsrc);
            }
            // The first packet (a key-frame head) always arrives: delivery begins there.
            if (sent.size() > 1 && rnd.next(20) == 0) {
                lostSeqs.insert(loadBe16(p.data() + 6));
                continue;
            }
            wire.push_back(p);
        }
        // Swaps stay within one picture. A packet moved back at one step can be moved again at the
        // next, so it may end up more than one place late.
        for (size_t k = 1; k < wire.size(); ++k)
            if (rnd.next(20) == 0) std::swap(wire[k - 1], wire[k]);
        for (const Bytes& p : wire) feed(p);
        tickAndRepair();
    }
    // Losses in the last pictures have no further loop passes to repair them; these five rounds
    // add 200 ms of clock for that.
    for (int k = 0; k < 5; ++k) tickAndRepair();
    sender.reset();
    Ostrel::CTimer::setManualForTest(false);

    // Guards against a run that passes because little was dropped: more than 2 % must be lost,
    // where about 5 % is expected.
    ASSERT_GT(lostSeqs.size(), sent.size() / 50) << "too little loss to show anything";
    RecordProperty("packets", int(sent.size()));
    RecordProperty("lost", int(lostSeqs.size()));
    RecordProperty("nack_packets", int(nackPackets.size()));
    EXPECT_EQ(requests.plis, 0);
    // The asked set may be larger, since a number that is only late can be requested too. It must
    // contain each dropped one.
    EXPECT_TRUE(std::includes(asked.begin(), asked.end(), lostSeqs.begin(), lostSeqs.end()))
        << "every lost number was asked for";
    ASSERT_EQ(delivered.size(), sent.size());
    EXPECT_EQ(delivered, sent) << "complete and in order";

    const std::string hex = dir + "/nack.txt", pcap = dir + "/nack.pcap";
    ASSERT_TRUE(writeText2pcapDump(hex, nackPackets));
    // text2pcap wraps the packets in UDP to port 5005, and tshark is then told to read that port
    // as RTCP. The timeout keeps a hanging tool from blocking the test.
    run("timeout -k 5 60 text2pcap -q -u 40000,5005 '" + hex + "' '" + pcap + "' 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    const std::string fields = run("timeout -k 5 60 tshark -n -r '" + pcap +
                                       "' -d udp.port==5005,rtcp -T fields -E separator='|' -e rtcp.rtpfb.nack_pid "
                                       "-e rtcp.rtpfb.nack_blp 2>/dev/null",
                                   &rc);
    ASSERT_EQ(rc, 0);
    // tshark lists under nack_pid each PID and every number its bitmask marks lost.
    std::set<unsigned short> dissected;
    for (const std::string& line : splitOn(fields, '\n')) {
        const std::vector<std::string> cols = splitOn(line, '|');
        ASSERT_EQ(cols.size(), 2u) << line;
        std::set<unsigned short> inPacket;
        for (const std::string& pid : splitOn(cols[0], ','))
            inPacket.insert(static_cast<unsigned short>(std::stoul(pid, nullptr, 0)));
        EXPECT_FALSE(inPacket.empty()) << line;
        dissected.insert(inPacket.begin(), inPacket.end());
    }
    // Equality checks both directions: an independent dissector finds each number requested and no
    // others.
    EXPECT_EQ(dissected, asked);

    Bytes stream;
    for (const Bytes& p : delivered) {
        // Replaces the interleaving prefix by the plain two-byte length that rtpstreamdepay reads:
        // '$' and the channel are left out, and the length bytes and the packet are kept.
        stream.push_back(p[2]);
        stream.push_back(p[3]);
        stream.insert(stream.end(), p.begin() + 4, p.end());
    }
    writeFile(dir + "/v.rtps", stream);
    const std::string log = run("timeout 60 gst-launch-1.0 -q filesrc location=" + dir +
                                    "/v.rtps ! 'application/x-rtp-stream,media=video,clock-rate=90000,"
                                    "encoding-name=H264,payload=96' ! rtpstreamdepay ! rtph264depay ! h264parse ! "
                                    "avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! filesink location=" +
                                    dir + "/v.yuv 2>&1",
                                &rc);
    ASSERT_EQ(rc, 0) << log;
    // The raw file has no header, so size and pixel format must be given. Comparing the hash lists
    // also catches a missing or extra picture, which would change their number.
    EXPECT_EQ(frameHashes(run("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 320x240 -i " + dir +
                              "/v.yuv -f framemd5 -")),
              ref);
    // Reached only if no ASSERT stopped the test, so those failures leave their files behind; the
    // environment variable keeps them after other runs too.
    if (!getenv("CORVALENT_KEEP_INTEROP")) run("rm -rf '" + dir + "'");
}
