// A receiving session recovering loss by NACK: ffmpeg's libx264 stream packed
// by GStreamer's rtph264pay goes through a shim that drops 5 % of the packets
// and swaps some neighbours into our receive road; the session's NACK sender
// asks for the missing packets in generic NACKs, the test's sender answers
// from its store, and the frames the host gets decode to the source's
// framemd5. Every RTCP packet the session sent (RR, SDES, XR, NACK, BYE) and a
// sender report dissect with tshark without a malformed packet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/NackSender.h"
#include "Corvalent/Protocol/RtcpParser.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/MediaSessionImpl.h"
#include "support/EncodedSource.h"
#include "support/GstH264Rtp.h"
#include "support/RtpPeers.h"
#include "support/SessionFakes.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

// Both ends must agree on this value: the test builds the session's RTCP parser with it, and
// PeerChannel sets it as the peer of the parser that reads the session's feedback.
constexpr uint32_t kReceiverSsrc = 0x0EC0EC01;

// Reads bytes 2 and 3 of a bare RTP packet, high byte first, so 0x01 0x2C gives 300. A packet
// still behind its '$' head would give a wrong number.
uint16_t seqOf(const Bytes& p) { return static_cast<uint16_t>((p[2] << 8) | p[3]); }
uint32_t ssrcOf(const Bytes& p) {
    return (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
}

struct Host {
    Bytes es;
    size_t frames = 0;
    // GetHeaderLength returns the private header's length and puts the payload's length in
    // dataLen. Only the payload is appended, so es grows into a plain H.264 stream that ffmpeg can
    // decode; a frame without a usable header is neither stored nor counted.
    void frame(int, CMediaFrame& f) {
        int dataLen = 0;
        const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
        if (head <= 0) return;
        es.insert(es.end(), f.getBuffer() + head, f.getBuffer() + head + dataLen);
        ++frames;
    }
};

// The receiving session's channel: keeps every RTCP packet it sends and plays
// the sender's side of NACK, answering from the packets sent so far.
class PeerChannel : public corvalent_test::FakeTransportChannel {
public:
    // The session calls this for each packet it sends. The 4-byte '$' head is cut off before the
    // RTCP is kept and parsed, and the lock is held to the end because the test thread reads the
    // same containers.
    int sendMedia(const CMediaFrame& frame, int channel, int flag) override {
        const Bytes b(frame.getBuffer(), frame.getBuffer() + frame.size());
        std::lock_guard<std::mutex> g(mutex);
        if (b.size() > 4 && b[0] == '$') {
            const Bytes rtcp(b.begin() + 4, b.end());
            rtcpSent.push_back(rtcp);
            // A new parser for each packet, so the lost list read below holds this packet's
            // numbers and none from an earlier NACK. It plays the stream's sender: its own SSRC is
            // the stream's, its peer is the session.
            CRtcpParser sender(peerSsrc);
            sender.setPeerSSRC(kReceiverSsrc);
            sender.parseData(rtcp.data(), static_cast<unsigned>(rtcp.size()), true);
            std::vector<CRtcpParser::RtcpInfo> kinds;
            sender.getRtcpType(kinds);
            for (const auto& k : kinds) {
                if (k.type != CRtcpParser::RTCP_NACK) continue;
                std::vector<unsigned short> lost;
                sender.getLostSeqs(lost);
                ++nacks;
                for (unsigned short s : lost) {
                    auto it = store.find(s);
                    // The answer is queued, not delivered here, because this call comes from
                    // inside the session; the test thread feeds the queue back through
                    // drainResends. A number that is not in the store is still noted in asked.
                    if (it != store.end()) resend.push_back(it->second);
                    asked.insert(s);
                }
            }
        }
        return FakeTransportChannel::sendMedia(frame, channel, flag);
    }
    std::mutex mutex;
    uint32_t peerSsrc = 0;
    // Filled with the whole stream, dropped packets included, before the first packet is fed in,
    // so a request for a dropped packet finds its answer here.
    std::map<uint16_t, Bytes> store;
    std::deque<Bytes> resend;
    std::vector<Bytes> rtcpSent;
    // A set, because the session may ask for the same number more than once and the test only
    // wants to know whether it asked at all.
    std::set<uint16_t> asked;
    int nacks = 0;
};

class NackInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once with dir still empty, which is why TearDown checks dir
        // before it removes anything.
        if (!corvalent_test::haveGstH264Rtp()) GTEST_SKIP() << "ffmpeg, tshark or GStreamer missing";
        initCorvalentParseCreaterComponent();
        initCorvalentRtpReceptionStatsComponent();
        dir = corvalent_test::testWorkDir("session_nack_interop");
        corvalent_test::GstH264Rtp made;
        // An ASSERT that fails inside the helper only leaves the helper. Without this wrapper
        // SetUp would go on, and the test would index packets[0] in an empty vector.
        ASSERT_NO_FATAL_FAILURE(corvalent_test::makeGstH264Rtp(dir, "-g 20 -bf 0", 300, made));
        src = made.src;
        sdp = made.sdp;
        packets = std::move(made.packets);
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure()) corvalent_test::run("rm -rf '" + dir + "'");
    }
    std::string dir, src, sdp;
    std::vector<Bytes> packets;
};

CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(static_cast<unsigned>(b.size()), 0);
    f.putBuffer(b.data(), static_cast<unsigned>(b.size()));
    return f;
}

// Runs in three stages: the lossy stream goes through the session while NACKs are answered, the
// collected frames are decoded and compared with the source, and the RTCP kept by the channel is
// dissected. The session lives only in the inner block, so it is gone before the comparison, while
// channel, host and obs outlive it.
TEST_F(NackInterop, LossRecoveredByNackDecodesAsTheSource) {
    PeerChannel channel;
    channel.peerSsrc = ssrcOf(packets[0]);
    Host host;
    corvalent_test::RecordingObserver obs;
    {
        CMediaSessionImpl s(nullptr, &obs);
        {
            Norvi::Ostrel::CGuard g(s.m_mutex);
            s.m_transport = &channel;
        }
        MediaInfo& m = s.m_data_info.media_info[0];
        m.enable = 1;
        m.data_direction = kDirectionReceive;
        m.rtp_channel = 0;
        m.rtcp_channel = 1;
        s.m_rtcpParser[0].reset(new CRtcpParser(kReceiverSsrc));
        s.m_dataSink = CDataSink::create();
        TransformatParameterEx p(sdp.c_str(), 0);
        p.kind = 3;
        ASSERT_EQ(s.m_dataSink->attach(TRANSFORMAT_PRIVATE, CDataSink::FrameProc(&host, &Host::frame),
                                       CDataSink::FrameProc()),
                  0);
        ASSERT_EQ(s.m_dataSink->init(TRANSFORMAT_RTP, p, TransformatCreateProc(), true, true), 0);
        // SSRC 0: learnt from the first packet.
        s.m_nackSender = Norvi::Component::TComPtr<INackSender>(CNackSender::create(20, 0, 100, true));
        ASSERT_TRUE(s.m_nackSender);
        // The NACK sender only raises events; this handler of the session turns them into RTCP
        // packets. Without the registration no NACK would reach PeerChannel.
        ASSERT_TRUE(
            s.m_nackSender->registerEventProc(INackSender::EventProc(&s, &CMediaSessionImpl::onNackSenderEvent)));

        // The shim: 5 % dropped (never the first or the last packet), some neighbours swapped.
        std::vector<Bytes> wire;
        std::set<uint16_t> dropped;
        for (size_t i = 0; i < packets.size(); ++i) {
            channel.store[seqOf(packets[i])] = packets[i];
            // Drops indexes 7, 27, 47 and so on, one in twenty. Index 0 never matches, and the
            // bound spares the last packet, since a loss at the very end has no later packet to
            // reveal the gap.
            if (i % 20 == 7 && i + 1 < packets.size()) {
                dropped.insert(seqOf(packets[i]));
                continue;
            }
            wire.push_back(packets[i]);
        }
        // Swaps wire[3] with wire[4], wire[16] with wire[17] and so on, so the session meets
        // reordering as well as loss. The bound keeps the last packet in its place.
        for (size_t i = 3; i + 2 < wire.size(); i += 13) std::swap(wire[i], wire[i + 1]);
        ASSERT_GT(dropped.size(), 2u);

        // Takes the queue out under the lock and feeds it without the lock: onRecv can make the
        // session send RTCP, which enters sendMedia and locks the same non-recursive mutex, so
        // holding it here could deadlock.
        auto drainResends = [&] {
            std::deque<Bytes> again;
            {
                std::lock_guard<std::mutex> g(channel.mutex);
                again.swap(channel.resend);
            }
            for (const Bytes& b : again) s.onRecv(0, frameOf(b), nullptr);
        };
        // The short sleep gives the NACK sender's timers time to run between packets, so requests
        // and answers mix with the live stream instead of all coming after it.
        for (const Bytes& b : wire) {
            s.onRecv(0, frameOf(b), nullptr);
            drainResends();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Until every frame is out, the tail's losses are asked for too (bounded).
        for (int i = 0; i < 1500 && host.frames < 40; ++i) {
            drainResends();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        s.onRtcpTimer();    // RR + SDES + XR
        s.send_rtcp(0, true);  // RR + BYE
        {
            Norvi::Ostrel::CGuard g(s.m_mutex);
            s.m_transport = nullptr;
        }
        {
            std::lock_guard<std::mutex> g(channel.mutex);
            EXPECT_GT(channel.nacks, 0);
            // Checked in one direction only: each dropped number must have been asked for, but a
            // swapped neighbour may have been asked for too.
            for (uint16_t d : dropped) EXPECT_TRUE(channel.asked.count(d)) << "never asked for " << d;
        }
    }
    EXPECT_EQ(host.frames, 40u);
    const std::string made = dir + "/made.h264";
    corvalent_test::writeFile(made, host.es);
    // Decoded pictures are compared, not bytes, so the rebuilt stream may differ from the source
    // file in its H.264 packaging. The size check below keeps two empty lists from passing as
    // equal.
    const auto want = corvalent_test::frameHashes(corvalent_test::decodeFramemd5(src, "-f h264"));
    const auto got = corvalent_test::frameHashes(corvalent_test::decodeFramemd5(made, "-f h264"));
    ASSERT_EQ(want.size(), 40u);
    EXPECT_EQ(got, want);

    // What went on the wire, with the sender's report beside it, through tshark.
    std::vector<Bytes> rtcp;
    {
        std::lock_guard<std::mutex> g(channel.mutex);
        rtcp = channel.rtcpSent;
    }
    // Builds the stream's own sender report, which the receiving session cannot supply. The octet
    // count is arbitrary, as only the dissection of the packet is checked.
    CRtcpParser sender(channel.peerSsrc);
    CRtcpParser::sr_statistic_t sr;
    sr.packet_count = static_cast<uint32_t>(packets.size());
    sr.octet_count = 12345;
    sender.updateInfo(&sr);
    unsigned char buf[1500];
    // Goes in as the buffer's capacity and comes back as the packet's length.
    unsigned int len = sizeof(buf);
    ASSERT_NE(sender.getSRPacket(buf, len), nullptr);
    rtcp.emplace_back(buf, buf + len);
    const std::string hex = dir + "/rtcp.txt", pcap = dir + "/rtcp.pcap";
    ASSERT_TRUE(corvalent_test::writeText2pcapDump(hex, rtcp));
    int rc = -1;
    // text2pcap wraps each packet in made-up UDP headers with port 5005, and the tshark call below
    // is told to read that port as RTCP; the two port numbers must stay the same.
    std::string log =
        corvalent_test::runExit("timeout -k 5 60 text2pcap -q -u 40001,5005 '" + hex + "' '" + pcap + "' 2>&1", &rc);
    ASSERT_EQ(rc, 0) << log;
    const std::string out = corvalent_test::run(
        "timeout -k 5 60 tshark -n -r '" + pcap + "' -d udp.port==5005,rtcp -V 2>/dev/null", &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("[Expert Info (Error"), std::string::npos) << out;
    // The absence of errors alone would also hold for packets that were not dissected at all, so
    // each packet kind must appear by name.
    for (const char* want : {"Receiver Report", "Source description", "Extended report", "Generic negative",
                             "Goodbye", "Sender Report"})
        EXPECT_NE(out.find(want), std::string::npos) << want;
}

}  // namespace
