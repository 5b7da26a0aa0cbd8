// RTP made by outside peers through our receiving session: an ffmpeg-made
// H.264 clip (with B-frames) packed by GStreamer's rtph264pay and an
// ffmpeg-made AAC clip (mono 48 kHz) packed by ffmpeg's RTP muxer, carried in '$' frames on
// an interleaved connection on loopback by the test. The private frames the
// host gets decode to the sources' framemd5, and the receiver reports (RR)
// agree with tshark's RTP stream analysis of the same packets on packets
// expected and lost, also when the test leaves some packets out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Quorvane/NTimer.h"
#include "support/RtpPeers.h"
#include "support/SessionPair.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t seqOf(const Bytes& p) { return static_cast<uint16_t>((p[2] << 8) | p[3]); }

struct Block {
    bool found = false;
    // The highest sequence number with the count of 16-bit wraps in its upper half, so that it can
    // be subtracted from without care for a wrap.
    uint32_t source = 0, extendedMax = 0;
    int32_t lost = 0;
};

// The report blocks of the RRs in what the session wrote back, by channel (the last one wins).
std::map<int, Block> reportBlocks(const std::string& got) {
    std::map<int, Block> out;
    size_t i = 0;
    // Walks the '$' units by their length fields and stops at the first byte that is not '$' or at
    // a unit cut off by the end of the read.
    while (i + 4 <= got.size() && got[i] == '$') {
        const int ch = uint8_t(got[i + 1]);
        const size_t len = (size_t(uint8_t(got[i + 2])) << 8) | uint8_t(got[i + 3]);
        if (i + 4 + len > got.size()) break;
        const uint8_t* c = reinterpret_cast<const uint8_t*>(got.data() + i + 4);
        // 32 bytes are the 8-byte RR header and one 24-byte report block. Only the first RTCP
        // packet of a unit and its first block are read; units that start with another type are
        // stepped over.
        if (len >= 32 && c[1] == 201 && (c[0] & 0x1F) >= 1) {
            Block b;
            b.found = true;
            b.source = be32(c + 8);
            // The cumulative loss is a signed 24-bit field. Shifting it to the top of 32 bits and
            // back carries its sign along: 00 00 04 stays 4, while FF FF FF becomes 0xFFFFFF00 and
            // then -1, as duplicates can make the loss negative.
            b.lost = static_cast<int32_t>(((uint32_t(c[13]) << 16) | (uint32_t(c[14]) << 8) | c[15]) << 8) >> 8;
            b.extendedMax = be32(c + 16);
            out[ch] = b;
        }
        i += 4 + len;
    }
    return out;
}

class PeerReceive : public ::testing::Test {
protected:
    // With manual timers nothing fires until the test calls tickForTest, so the receiver reports
    // are sent at the moment the test chooses, after all the packets are in.
    static void SetUpTestSuite() { Norvi::Quorvane::CNTimer::setManualForTest(true); }
    void SetUp() override {
        if (!haveFfmpeg() || !haveTshark()) GTEST_SKIP() << "ffmpeg or tshark missing";
        if (!haveGstreamer({"h264parse", "rtph264pay", "rtpstreampay"})) GTEST_SKIP() << "GStreamer elements missing";
        initCorvalentParseCreaterComponent();
        initCorvalentRtpReceptionStatsComponent();
        dir = testWorkDir("session_peer_receive_e2e");
        int rc = -1;
        // 50 frames at 25 a second, two seconds like the audio. The B-frames make decoding order
        // differ from display order, so timestamps do not simply rise from frame to frame.
        std::string log = runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "
                                  "testsrc=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p -c:v libx264 -g 25 "
                                  "-bf 2 -f h264 '" + path("src.h264") + "' 2>&1",
                                  &rc);
        ASSERT_EQ(rc, 0) << log;
        log = runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "
                      "sine=frequency=440:sample_rate=48000 -t 2 -c:a aac -ac 1 -b:a 64k '" + path("src.m4a") + "' 2>&1",
                      &rc);
        ASSERT_EQ(rc, 0) << log;
        // The same frames with ADTS heads, as the receiver writes them.
        log = runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -i '" + path("src.m4a") +
                          "' -c copy -f adts '" + path("src.aac") + "' 2>&1",
                      &rc);
        ASSERT_EQ(rc, 0) << log;
        bool ok = false;
        video = gstRtpPackets(path("src.h264"), "h264parse ! rtph264pay pt=96 mtu=1200 config-interval=-1", dir, &ok);
        ASSERT_TRUE(ok);
        audio = ffmpegRtpPackets("-i '" + path("src.m4a") + "' -c copy -payload_type 97", 60, &ok);
        ASSERT_TRUE(ok);
        // Every frame takes at least one packet, so 50 frames and their parameter sets give more
        // than 50. The two size checks also guarantee that the indexes left out by the second
        // case, up to 40 for video and 8 for audio, exist.
        ASSERT_GT(video.size(), 50u);
        ASSERT_GT(audio.size(), 10u);  // several frames a packet
    }
    void TearDown() override {
        // The files stay after a failure, or when the environment variable is set, so that the
        // clips and captures can be looked at.
        if (!dir.empty() && !HasFailure() && !std::getenv("CORVALENT_KEEP_INTEROP")) run("rm -rf '" + dir + "'");
    }
    std::string path(const std::string& n) const { return dir + "/" + n; }

    // Both streams, merged by their share of the run, as '$' units on channels 0 and 2.
    std::vector<ShimUnit> wire(const std::set<size_t>& leaveOutVideo, const std::set<size_t>& leaveOutAudio) {
        std::vector<ShimUnit> units;
        size_t v = 0, a = 0;
        while (v < video.size() || a < audio.size()) {
            // Compares v / video.size() with a / audio.size() by cross-multiplication, without
            // rounding. With 100 video and 20 audio packets the order is one video, one audio,
            // then five video for each further audio. Once one stream is used up, the other fills
            // the rest.
            const bool takeVideo =
                a >= audio.size() || (v < video.size() && v * audio.size() <= a * video.size());
            ShimUnit u;
            u.forward = true;
            u.channel = takeVideo ? 0 : 2;
            u.payload = takeVideo ? video[v] : audio[a];
            // A packet left out keeps its place in the list and only carries the mark; the loop
            // that writes the connection skips it, and the order of the others does not change.
            u.dropped = takeVideo ? leaveOutVideo.count(v) > 0 : leaveOutAudio.count(a) > 0;
            takeVideo ? ++v : ++a;
            units.push_back(std::move(u));
        }
        return units;
    }

    std::string dir;
    std::vector<Bytes> video, audio;
};

TEST_F(PeerReceive, OutsideRtpBecomesFramesEqualToTheSourcesAndReportsAgreeWithTshark) {
    // The first and last packet of a stream are never left out: the expected count below starts
    // from the first sequence number and ends at the highest one received.
    const struct {
        const char* name;
        std::set<size_t> video, audio;
    } cases[] = {
        {"every packet", {}, {}},
        {"some left out", {10, 11, 12, 40}, {3, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair = makeLoopbackPair();
        ASSERT_GE(pair.client, 0);
        InterleavePtr ch = interleaveOn(pair.server);
        // The channel was made from this descriptor, so it is cleared here to keep closePair from
        // closing it as well.
        pair.server = -1;
        ASSERT_TRUE(ch);
        RecordingObserver events;
        ReceivedFrames received;
        SessionPtr s(CMediaSession::create(&events));
        // The transport is set before reading starts, so that the session is in place when the
        // first bytes arrive.
        ASSERT_EQ(s->setTransport(ch.get(), nullptr), 0);
        ASSERT_TRUE(startReading(*ch));
        MediaCreateInfoRequest in;
        in.flags = 1;  // data in
        ASSERT_EQ(s->createMedia(in), 0);
        ASSERT_EQ(s->attach(TRANSFORMAT_PRIVATE, CMediaSession::FrameProc(&received, &ReceivedFrames::frame)), 0);
        const std::string sdp = avSdp("peer");
        for (int i = 0; i < 2; ++i) {
            MediaConfigInfoRequest cfg;
            cfg.mediaIndex = i;
            cfg.dataDirection = 1;  // receive
            // Media 0 gets channels 0 and 1, media 1 gets 2 and 3. wire() puts its packets on the
            // even ones, and the reports are looked up on 2 * m + 1 below.
            cfg.rtpChannel = static_cast<uint32_t>(2 * i);
            cfg.rtcpChannel = static_cast<uint32_t>(2 * i + 1);
            cfg.pkttype = TRANSFORMAT_RTP;
            cfg.param = TransformatParameterEx(sdp.c_str(), 0);
            cfg.param.kind = 3;
            MediaConfigInfoResponse r;
            ASSERT_EQ(s->configMedia(cfg, r), 0);
        }
        MediaPlayInfoRequest play;
        play.mediaIndex = -1;
        MediaPlayInfoResponse pr;
        ASSERT_EQ(s->playMedia(play, pr), 0);

        const std::vector<ShimUnit> units = wire(c.video, c.audio);
        std::string bytes;
        for (const ShimUnit& u : units) {
            if (u.dropped) continue;
            // The interleaved head: '$', the channel and the length in two bytes, high byte first,
            // so a 1200-byte packet has 0x04 0xB0. All units go out as one run of bytes, and the
            // reader has to find their borders itself.
            bytes += '$';
            bytes += char(u.channel);
            bytes += char(u.payload.size() >> 8);
            bytes += char(u.payload.size() & 0xFF);
            bytes.append(reinterpret_cast<const char*>(u.payload.data()), u.payload.size());
        }
        ASSERT_TRUE(writeAll(pair.client, bytes, 20000));
        // Until no more frames come (bounded).
        for (size_t seen = ~size_t(0), i = 0; i < 100; ++i) {
            const size_t now = received.count(0) + received.count(1);
            if (now == seen && now > 0) break;
            seen = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // The session reports every fifth tick, so five ticks bring one round of reports, now that
        // all the packets have been counted.
        for (int i = 0; i < 5; ++i) Norvi::Quorvane::CNTimer::tickForTest();
        // Read before stopMedia, so the blocks compared below describe the running session and not
        // its end.
        const std::string back = readFor(pair.client, 1u << 20, 500);
        MediaStopInfoRequest stop;
        s->stopMedia(stop);
        // The session was given a bare pointer to the channel, so it has to go first.
        s.reset();
        ch.reset();
        closePair(pair);

        // Only the complete run is decoded; with packets left out, the frames could not match the
        // source one for one.
        if (c.video.empty() && c.audio.empty()) {
            Bytes es, adts;
            for (const Bytes& f : received.take(0)) es.insert(es.end(), f.begin(), f.end());
            for (const Bytes& f : received.take(1)) adts.insert(adts.end(), f.begin(), f.end());
            writeFile(path("made.h264"), es);
            writeFile(path("made.aac"), adts);
            // The last frame (the last packet's frames) of each stream waits for a later timestamp.
            auto want = frameHashes(decodeFramemd5(path("src.h264"), "-f h264"));
            const auto got = frameHashes(decodeFramemd5(path("made.h264"), "-f h264"));
            ASSERT_EQ(want.size(), 50u);
            ASSERT_GE(got.size(), 49u);
            // Compares as many frames as came out, from the start, so the one frame that may be
            // held back does not fail the test while a frame lost in the middle does.
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "video decodes as the source";
            const auto wantAudio = frameHashes(decodeFramemd5(path("src.aac"), "-f aac"));
            const auto gotAudio = frameHashes(decodeFramemd5(path("made.aac"), "-f aac"));
            // RFC 3640: the AU headers' length in bits, 16 bits an AU here.
            const Bytes& last = audio.back();
            // The packets have a plain 12-byte RTP header, so the two length bytes sit at 12 and
            // 13. A value of 0x0040 is 64 bits, which at 16 bits a header means 4 access units.
            const size_t lastAus = ((size_t(last[12]) << 8) | last[13]) / 16;
            size_t sentAus = 0;
            for (const Bytes& q : audio) sentAus += ((size_t(q[12]) << 8) | q[13]) / 16;
            // Allows the access units of the last packet, and no more, to be missing. The sum
            // stands on the left because subtracting from an unsigned count could wrap.
            ASSERT_GE(gotAudio.size() + lastAus, sentAus) << "sent " << sentAus << ", source " << wantAudio.size();
            ASSERT_LE(gotAudio.size(), wantAudio.size());
            EXPECT_TRUE(std::equal(gotAudio.begin(), gotAudio.end(), wantAudio.begin())) << "audio decodes as the source";
        }

        // tshark on the same packets (RTSP answers mapping the channels first).
        std::vector<ShimUnit> capture;
        // Two made-up SETUP replies, for channels 0-1 and 2-3. From their Transport lines tshark
        // learns that the '$' units that follow carry RTP and RTCP.
        for (int k = 0; k < 4; k += 2) {
            const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(k + 2) +
                                      "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(k) + "-" +
                                      std::to_string(k + 1) + "\r\nSession: 12345678\r\n\r\n";
            ShimUnit u;
            u.forward = true;
            u.channel = -1;
            u.payload.assign(reply.begin(), reply.end());
            capture.push_back(u);
        }
        for (size_t k = 0; k < units.size(); ++k) {
            ShimUnit u = units[k];
            // One millisecond a packet gives the capture rising times in the order of sending.
            u.tickMs = static_cast<int64_t>(k);
            capture.push_back(u);
        }
        ASSERT_TRUE(writeTimedDump(path("peer.txt"), capture));
        int rc = -1;
        const std::string log = runExit("timeout -k 5 60 text2pcap -q -D -t '%s.' -T 554,40000 '" + path("peer.txt") +
                                            "' '" + path("peer.pcap") + "' 2>&1",
                                        &rc);
        ASSERT_EQ(rc, 0) << log;
        const std::string streams = runExit("timeout -k 5 60 tshark -n -r '" + path("peer.pcap") +
                                            "' -d tcp.port==554,rtsp -q -z rtp,streams 2>/dev/null");
        const std::map<int, Block> rr = reportBlocks(back);
        for (int m = 0; m < 2; ++m) {
            SCOPED_TRACE(m == 0 ? "video" : "audio");
            const std::vector<Bytes>& pk = m == 0 ? video : audio;
            const uint32_t ssrc = be32(&pk[0][8]);
            // "0x", eight digits and the terminating zero need 11 bytes. The eight upper-case
            // digits are the form in which tshark prints an SSRC, so the text can be searched for
            // as it is.
            char id[16];
            std::snprintf(id, sizeof id, "0x%08X", ssrc);
            const size_t at = streams.find(id);
            ASSERT_NE(at, std::string::npos) << streams;
            // The row is cut from the SSRC to the end of its line, so the first four words are the
            // SSRC, the payload, the packet count and the loss.
            std::istringstream row(streams.substr(at, streams.find('\n', at) - at));
            std::string ssrcText, payload, packets, lost;
            row >> ssrcText >> payload >> packets >> lost;
            const auto it = rr.find(2 * m + 1);
            ASSERT_TRUE(it != rr.end()) << "an RR on the media's RTCP channel";
            const Block& b = it->second;
            EXPECT_EQ(b.source, ssrc);
            EXPECT_EQ(b.lost, std::atoi(lost.c_str())) << streams;
            // Both ends of the range count, hence the one: a first number of 1000 and a highest of
            // 1119 give 120 packets expected. tshark's received and lost packets must add up to
            // the same.
            const uint32_t expected = b.extendedMax - seqOf(pk[0]) + 1;
            EXPECT_EQ(expected, std::strtoul(packets.c_str(), nullptr, 10) + std::atoi(lost.c_str())) << streams;
            // Also compared with what the test itself left out, 4 video and 2 audio packets in the
            // second case, so the session and tshark can't pass by agreeing on a wrong figure.
            EXPECT_EQ(b.lost, static_cast<int32_t>(m == 0 ? c.video.size() : c.audio.size()));
        }
    }
}

}  // namespace
