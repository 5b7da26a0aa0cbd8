// RTCP against independent peers:
//  - every compound CRtcpParser builds, wrapped in UDP by text2pcap, is
//    dissected by tshark with no malformed packet or expert error, and the
//    fields tshark reads equal what went in;
//  - RTCP sent by GStreamer's rtpbin to a loopback socket is parsed, and
//    the SR and SDES records equal what tshark reads from the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/RtcpParser.h"
#include "Protocol/Rtcp/RtcpPackets.h"
#include "Protocol/Rtp/RtpHeader.h"
#include "support/FakeClock.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace Norvi::Corvalent::rtcp;
using corvalent_test::run;
using Bytes = std::vector<uint8_t>;

namespace {

// The two SSRCs differ in every byte, so swapped sender and media fields or a wrong byte order
// cannot pass the comparisons below unnoticed.
constexpr uint32_t kLocal = 0x11223344;
constexpr uint32_t kPeer = 0xA1B2C3D4;
constexpr int64_t kUnixMicros = 1700000000LL * 1000000 + 250000;  // 2023-11-14 22:13:20.25 UTC

// getline treats the separator as an end mark and drops an empty last field, so a trailing
// separator adds one by hand: "a||" gives "a", "", "". Without it, a row whose last column is
// empty would come out one short and fail the column count checks. An empty string gives no field
// at all.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

// tshark prints SSRC fields as 0x and eight lower-case digits, so leading zeros must be kept. The
// text takes 10 characters and its end byte, which fits the 16-byte buffer.
std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Dissects the packets (one UDP datagram each); returns one line of the
// fields per packet, and fails on any malformed packet or expert error.
std::vector<std::vector<std::string>> dissect(const std::string& dir, const std::string& name,
                                              const std::vector<Bytes>& packets,
                                              const std::vector<std::string>& fields) {
    // The file name comes from the caller, and the tests here share one work directory, so each
    // call needs its own name or it overwrites the capture of another.
    const std::string hex = dir + "/" + name + ".txt", pcap = dir + "/" + name + ".pcap";
    EXPECT_TRUE(corvalent_test::writeText2pcapDump(hex, packets));
    int rc = 0;
    // The destination port 5005 must match the one in the tshark option below, which is what makes
    // tshark read the payload as RTCP. timeout ends a stuck tool after 60 s and kills it 5 s
    // later, so the test run cannot hang here.
    std::string log = run("timeout -k 5 60 text2pcap -q -u 40000,5005 '" + hex + "' '" + pcap + "' 2>&1", &rc);
    EXPECT_EQ(0, rc) << log;
    const std::string base = "timeout -k 5 60 tshark -n -r '" + pcap + "' -d udp.port==5005,rtcp";
    // First pass: the full text tree, searched for trouble. stderr is dropped so that start-up
    // notices do not mix with the text.
    const std::string full = run(base + " -V 2>/dev/null", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(std::string::npos, full.find("Malformed")) << full.substr(0, 4000);
    std::istringstream lines(full);
    std::string line;
    // An expert error fails the test at once. A warning does too, unless it belongs to the
    // Undecoded group, which speaks of what tshark does not decode and not of a bad packet.
    while (std::getline(lines, line))
        if (line.find("Expert Info (Error") != std::string::npos ||
            (line.find("Expert Info (Warning") != std::string::npos &&
             line.find("Warning/Undecoded") == std::string::npos))
            ADD_FAILURE() << name << ": " << line;
    // Second pass: one line per packet with '|' between fields. A field that occurs more than once
    // in a packet keeps its values in one column, joined by commas, which is why the separator
    // must not be a comma and why callers expect texts such as "200,202".
    std::string cmd = base + " -T fields -E separator='|'";
    for (const std::string& f : fields) cmd += " -e " + f;
    const std::string out = run(cmd + " 2>/dev/null", &rc);
    EXPECT_EQ(0, rc) << out;
    std::vector<std::vector<std::string>> rows;
    std::istringstream rl(out);
    while (std::getline(rl, line)) rows.push_back(split(line, '|'));
    // The checks in this helper are EXPECTs, so it returns whatever rows it got even after a
    // failure. Callers must assert the row count before they index.
    EXPECT_EQ(packets.size(), rows.size()) << out;
    return rows;
}

TEST(RtcpInterop, BuiltCompoundsDissectCleanly) {
    if (!corvalent_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing";
    const std::string dir = corvalent_test::testWorkDir("rtcp_interop");
    // The parser is never handed this clock, yet the timestamps below are expected to follow
    // kUnixMicros, so it must exist before the first packet is built and stay until the last.
    corvalent_test::FakeClock clock(kUnixMicros);
    CRtcpParser parser(kLocal);
    parser.setPeerSSRC(kPeer);
    uint8_t buf[1500];
    std::vector<Bytes> packets;
    // Copies the packet out, because buf is used again for the next one. A null result fails the
    // check and is stored as an empty packet, so the indexes of later packets do not shift.
    auto take = [&](unsigned char* got, unsigned room) {
        EXPECT_EQ(buf, got);
        packets.emplace_back(buf, buf + (got ? room : 0));
    };
    unsigned room;

    // 0: SR + SDES (host name CNAME plus a TOOL item).
    parser.addSDESItem(6, 9, "corvalent");
    // ntp_time is left unset here. The SR is then expected to carry the clock's time, which the
    // NTP checks of row 0 rely on.
    CRtcpParser::sr_statistic_t sr;
    sr.packet_count = 4321;
    sr.octet_count = 987654;
    sr.rtp_timestamp = 0xCAFEBABE;
    parser.updateInfo(&sr);
    room = sizeof buf;
    take(parser.getSRPacket(buf, room), room);
    // 1: RR + SDES after a received SR, with loss.
    const uint8_t peerSr[] = {0x80, 200, 0, 6, 0xA1, 0xB2, 0xC3, 0xD4, 0xE8, 0xFB, 0x1C, 0x20,
                              0x40, 0, 0, 0,   0,    0,    0,    1,    0,    0,    0,    1, 0, 0, 0, 1};
    // The SR is parsed before the clock moves, so 250 ms pass between receiving it and building
    // the RR. That gives DLSR 65536 / 4 = 16384.
    ASSERT_EQ(1, parser.parseData(peerSr, sizeof peerSr, true));
    clock.advanceMs(250);
    // Drops the SR record given earlier, so the next reports start with an RR (201) and not an SR
    // (200). The times of the received SR must survive it, since row 1 still expects LSR and DLSR.
    parser.reset();
    CRtcpParser::rr_statistic_t rr;
    rr.ssrc = kPeer;
    rr.lost_interval = 5;
    rr.expected_interval = 20;
    rr.lost = 17;
    // Two sequence number cycles in the upper half and number 16 in the lower, so a reader that
    // keeps just 16 bits would be found out.
    rr.extended_max = 0x00020010;
    rr.jitter = 33;
    parser.updateInfo(&rr);
    room = sizeof buf;
    take(parser.getRRPacket(buf, room), room);
    // 2: RR + BYE with the end-of-stream reason.
    room = sizeof buf;
    const std::string reason = "End of Stream";
    take(parser.getBYEPacket(buf, room, reason.c_str(), uint8_t(reason.size())), room);
    // 3: NACK, 4: PLI, 5: XR RRTR.
    room = sizeof buf;
    // Numbers 11 and 13 lie within 16 of 10 and become bits of its entry. 30 is 20 away and 65535
    // far beyond, so both need entries of their own.
    take(parser.getNACKPacket({10, 11, 13, 30, 65535}, buf, room), room);
    room = sizeof buf;
    take(parser.getPLIPacket(buf, room), room);
    room = sizeof buf;
    take(parser.getXRSenderPacket(buf, room), room);
    // 6: XR DLRR as a peer answers it.
    const DlrrSubBlock d{kPeer, 0x12345678, 0x00020000};
    // The free writer is used here, not the parser. It returns the bytes written, or 0 if the
    // packet does not fit, hence the check before the copy.
    const size_t n = writeXrDlrr(buf, sizeof buf, kLocal, &d, 1);
    ASSERT_GT(n, 0u);
    packets.emplace_back(buf, buf + n);

    const std::vector<std::string> fields = {
        "rtcp.pt",               "rtcp.senderssrc",       "rtcp.mediassrc",         "rtcp.timestamp.ntp.msw",
        "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp",   "rtcp.sender.packetcount", "rtcp.sender.octetcount",
        "rtcp.ssrc.identifier",  "rtcp.ssrc.fraction",    "rtcp.ssrc.cum_nr",       "rtcp.ssrc.ext_high",
        "rtcp.ssrc.jitter",      "rtcp.ssrc.lsr",         "rtcp.ssrc.dlsr",         "rtcp.sdes.text",
        "rtcp.rtpfb.nack_pid",   "rtcp.xr.bt",            "rtcp.xr.timestamp",      "rtcp.xr.lrr",
        "rtcp.xr.dlrr",          "rtcp.sdes.type"};
    const auto rows = dissect(dir, "built", packets, fields);
    // The lookup below indexes rows without a check of its own, so a missing row has to stop the
    // test here.
    ASSERT_EQ(7u, rows.size());
    // Looks a column up by field name, so fields can be added or moved in the list without
    // touching the checks. An unknown name or a missing column gives an empty string.
    auto f = [&](size_t row, const char* name) {
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i] == name) return i < rows[row].size() ? rows[row][i] : std::string();
        return std::string();
    };
    const uint64_t ntp0 = ntpFromUnixMicros(kUnixMicros);
    EXPECT_EQ("200,202", f(0, "rtcp.pt"));
    EXPECT_EQ(hex32(kLocal), f(0, "rtcp.senderssrc"));
    EXPECT_EQ(std::to_string(uint32_t(ntp0 >> 32)), f(0, "rtcp.timestamp.ntp.msw"));
    EXPECT_EQ(std::to_string(uint32_t(ntp0)), f(0, "rtcp.timestamp.ntp.lsw"));
    EXPECT_EQ(std::to_string(0xCAFEBABEu), f(0, "rtcp.timestamp.rtp"));
    EXPECT_EQ("4321", f(0, "rtcp.sender.packetcount"));
    EXPECT_EQ("987654", f(0, "rtcp.sender.octetcount"));
    // The last byte is kept out of the call and stays zero, so the name is terminated even if it
    // fills the buffer. CNAME comes first in the expected text and the added TOOL item second.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(std::string(host[0] ? host : "ZIDorivi") + ",corvalent", f(0, "rtcp.sdes.text"));

    EXPECT_EQ("201,202", f(1, "rtcp.pt"));
    EXPECT_EQ(hex32(kLocal), f(1, "rtcp.senderssrc"));
    // The identifier column gathers SSRCs in packet order: first the source of the report block,
    // then the owner of the SDES chunk.
    EXPECT_EQ(hex32(kPeer) + "," + hex32(kLocal), f(1, "rtcp.ssrc.identifier"));
    EXPECT_EQ("64", f(1, "rtcp.ssrc.fraction"));  // 5 of 20
    EXPECT_EQ("17", f(1, "rtcp.ssrc.cum_nr"));
    EXPECT_EQ(std::to_string(0x00020010), f(1, "rtcp.ssrc.ext_high"));
    EXPECT_EQ("33", f(1, "rtcp.ssrc.jitter"));
    // LSR is the middle of the peer's NTP time E8FB1C20.40000000: the low half of the seconds,
    // 1C20, and the high half of the fraction, 4000.
    EXPECT_EQ(std::to_string(0x1C204000u), f(1, "rtcp.ssrc.lsr"));
    EXPECT_EQ(std::to_string(65536 / 4), f(1, "rtcp.ssrc.dlsr"));  // 250 ms

    EXPECT_EQ("201,203", f(2, "rtcp.pt"));
    EXPECT_EQ("205", f(3, "rtcp.pt"));
    EXPECT_EQ(hex32(kLocal), f(3, "rtcp.senderssrc"));
    EXPECT_EQ(hex32(kPeer), f(3, "rtcp.mediassrc"));
    // A set makes the check independent of the order in which tshark lists the numbers and of any
    // repeats.
    std::set<std::string> nacked;
    for (const std::string& s : split(f(3, "rtcp.rtpfb.nack_pid"), ',')) nacked.insert(s);
    EXPECT_EQ((std::set<std::string>{"10", "11", "13", "30", "65535"}), nacked);
    EXPECT_EQ("206", f(4, "rtcp.pt"));
    EXPECT_EQ(hex32(kPeer), f(4, "rtcp.mediassrc"));
    EXPECT_EQ("207", f(5, "rtcp.pt"));
    EXPECT_EQ("4", f(5, "rtcp.xr.bt"));
    // The XR clock is UTC with its real fraction: 22:13:20.25 plus the 250 ms waited.
    EXPECT_NE(std::string::npos, f(5, "rtcp.xr.timestamp").find("Nov 14, 2023 22:13:20.5000")) << f(5, "rtcp.xr.timestamp");
    EXPECT_EQ("5", f(6, "rtcp.xr.bt"));
    EXPECT_EQ(std::to_string(0x12345678), f(6, "rtcp.xr.lrr"));
    EXPECT_EQ(std::to_string(0x00020000), f(6, "rtcp.xr.dlrr"));

    // BYE: tshark shows the reason text among the SDES/BYE texts.
    const auto bye = dissect(dir, "bye", {packets[2]}, {"rtcp.ssrc.identifier", "rtcp.sdes.text"});
    ASSERT_EQ(1u, bye.size());
    ASSERT_EQ(2u, bye[0].size());
    EXPECT_EQ(hex32(kPeer) + "," + hex32(kLocal), bye[0][0]);
    EXPECT_EQ(reason, bye[0][1]);
}

// Opens a UDP socket on loopback. Port 0 lets the kernel pick a free one, and getsockname reads
// back which, so tests running side by side do not collide. The caller closes the descriptor. On
// failure the result is -1 and port is left unchanged.
int udpSocket(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

TEST(RtcpInterop, ParsesGstreamerRtpbin) {
    if (!corvalent_test::haveTshark() ||
        !corvalent_test::haveGstreamer({"rtpbin", "audiotestsrc", "alawenc", "rtppcmapay", "udpsink"}))
        GTEST_SKIP() << "GStreamer or tshark missing";
    uint16_t rtpPort = 0, rtcpPort = 0;
    // Both sockets are bound before GStreamer starts, so reports wait in the kernel's queue while
    // run() blocks. The RTP socket is never read; it just gives the media stream a port to go to.
    const int rtpFd = udpSocket(rtpPort), rtcpFd = udpSocket(rtcpPort);
    ASSERT_GE(rtpFd, 0);
    ASSERT_GE(rtcpFd, 0);
    // About 5 s of live audio: rtpbin sends its first SR + SDES within it
    // and a last report with BYE at the end. timeout ends it by pid if stuck:
    // on a loaded machine gst-launch now and then never leaves after its
    // end of stream, with every report already sent, so that case is read too.
    int rc = 0;
    const std::string log = run(
        "timeout -k 5 20 gst-launch-1.0 -q rtpbin name=rb audiotestsrc is-live=true num-buffers=250 "
        "samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay ! rb.send_rtp_sink_0 "
        "rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" + std::to_string(rtpPort) +
            " rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=" + std::to_string(rtcpPort) +
            " sync=false async=false 2>&1",
        &rc);
    // 124 is how timeout reports that it ended the command at its limit. A pipeline that had to be
    // killed afterwards gives another status and fails the test.
    const bool timedOut = WIFEXITED(rc) && WEXITSTATUS(rc) == 124;
    ASSERT_TRUE(rc == 0 || timedOut) << log;
    std::vector<Bytes> compounds;
    // One recv takes one datagram, which is one compound. MSG_DONTWAIT makes the call return -1
    // once the queue is empty, which ends the loop.
    for (;;) {
        uint8_t b[2048];
        const ssize_t n = recv(rtcpFd, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) break;
        compounds.emplace_back(b, b + n);
    }
    close(rtpFd);
    close(rtcpFd);
    ASSERT_FALSE(compounds.empty()) << "no RTCP from rtpbin";

    const std::vector<std::string> fields = {"rtcp.pt",           "rtcp.senderssrc",         "rtcp.timestamp.ntp.msw",
                                             "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp", "rtcp.sender.packetcount",
                                             "rtcp.sender.octetcount", "rtcp.sdes.text"};
    const std::string dir = corvalent_test::testWorkDir("rtcp_interop");
    const auto rows = dissect(dir, "rtpbin", compounds, fields);
    ASSERT_EQ(compounds.size(), rows.size());
    // This SSRC is just the parser's own identity and no peer is set, so the records expected
    // below must come without setPeerSSRC.
    CRtcpParser parser(0x5555);
    size_t srSeen = 0;
    for (size_t i = 0; i < compounds.size(); ++i) {
        const Bytes& c = compounds[i];
        const int count = parser.parseData(c.data(), unsigned(c.size()), true);
        EXPECT_EQ(CRtcpParser::PARSE_OK, parser.lastParseStatus()) << i;
        const auto& list = *parser.getPacketList();
        ASSERT_EQ(size_t(count), list.size());
        std::string pts, sdesText;
        SenderReport sr;
        bool haveSr = false;
        // Running offset of the next packet. Comparing it with each packet's start proves that the
        // list has no gap or overlap and that its pointers lead into the caller's bytes, not into
        // a copy.
        size_t off = 0;
        for (const auto& p : list) {
            pts += (pts.empty() ? "" : ",") + std::to_string(p.head[1]);
            const uint8_t* pkt = p.body - 4;
            ASSERT_EQ(c.data() + off, pkt);
            if (p.head[1] == kPtSr) {
                ASSERT_EQ(RtcpStatus::ok, readSenderReport(pkt, p.length, sr));
                haveSr = true;
            } else if (p.head[1] == kPtSdes) {
                // The list gives packet boundaries and no field values, so the records are read
                // from the raw bytes again. Item texts are joined by commas to match tshark's
                // column.
                std::vector<SdesChunk> chunks;
                ASSERT_EQ(RtcpStatus::ok, readSdes(pkt, p.length, chunks));
                for (const auto& ch : chunks)
                    for (const auto& it : ch.items)
                        sdesText += (sdesText.empty() ? "" : ",") +
                                    std::string(reinterpret_cast<const char*>(it.text), it.length);
            }
            off += p.length;
        }
        const auto& r = rows[i];
        ASSERT_EQ(r.size(), fields.size()) << i;
        EXPECT_EQ(r[0], pts) << i;
        if (haveSr) {
            ++srSeen;
            EXPECT_EQ(r[1], hex32(sr.ssrc));
            EXPECT_EQ(r[2], std::to_string(uint32_t(sr.ntp >> 32)));
            EXPECT_EQ(r[3], std::to_string(uint32_t(sr.ntp)));
            EXPECT_EQ(r[4], std::to_string(sr.rtpTimestamp));
            EXPECT_EQ(r[5], std::to_string(sr.packetCount));
            EXPECT_EQ(r[6], std::to_string(sr.octetCount));
        }
        EXPECT_EQ(r[7], sdesText) << i;
        // Taking the records in each round leaves none behind, so types[0] belongs to this
        // compound. One without an SR is expected to be the closing report, whose first record is
        // the BYE.
        std::vector<CRtcpParser::RtcpInfo> types;
        parser.getRtcpType(types);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(haveSr ? uint32_t(CRtcpParser::RTCP_SR) : uint32_t(CRtcpParser::RTCP_BYE), types[0].type);
    }
    // Guards against an empty success: without an SR the field comparisons above would never have
    // run.
    EXPECT_GT(srSeen, 0u);
}

// A receiving rtpbin: the test sends it PCMA over loopback and takes the
// receiver reports it sends back; the RR and SDES records equal tshark's
// reading, and the report block describes the stream we sent.
TEST(RtcpInterop, ParsesGstreamerReceiverReports) {
    if (!corvalent_test::haveTshark() ||
        !corvalent_test::haveGstreamer({"rtpbin", "udpsrc", "rtppcmadepay", "fakesink", "udpsink"}))
        GTEST_SKIP() << "GStreamer or tshark missing";
    uint16_t rtcpPort = 0, gstPort = 0, senderPort = 0;
    const int rtcpFd = udpSocket(rtcpPort);
    const int sendFd = udpSocket(senderPort);
    // A free port for rtpbin's RTP input: the kernel picks it, we let it go.
    const int probe = udpSocket(gstPort);
    ASSERT_GE(rtcpFd, 0);
    ASSERT_GE(sendFd, 0);
    ASSERT_GE(probe, 0);
    close(probe);
    // udpsrc has no end of its own, so the 6 s limit is what normally stops this pipeline. For
    // that reason the exit status is not looked at.
    const std::string cmd =
        "timeout -k 3 6 gst-launch-1.0 -q rtpbin name=rb udpsrc address=127.0.0.1 port=" + std::to_string(gstPort) +
        " caps='application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMA,payload=8' ! rb.recv_rtp_sink_0 "
        "rb. ! rtppcmadepay ! fakesink rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=" +
        std::to_string(rtcpPort) + " sync=false async=false 2>&1";
    std::atomic<bool> done{false};
    std::string log;
    // From here to join() no ASSERT may be used: an early return would destroy a running thread
    // object, which ends the whole program. log is written by this thread and may be read after
    // the join.
    std::thread gst([&] {
        log = run(cmd);
        done = true;
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(gstPort);
    constexpr uint32_t kOurSsrc = 0x0BADCAFE;
    // Starts 36 numbers before the wrap (65500 to 65535). At 20 ms a packet the sequence passes
    // zero after about 0.7 s, and a run of some 6 s is far too short for a second wrap.
    uint16_t seq = 65500;
    uint32_t ts = 1000;
    uint16_t lastSent = seq;
    std::vector<Bytes> compounds;
    auto drain = [&] {
        uint8_t b[2048];
        ssize_t n;
        while ((n = recv(rtcpFd, b, sizeof b, MSG_DONTWAIT)) > 0) compounds.emplace_back(b, b + n);
    };
    while (!done) {
        // 12 bytes of header and 160 of payload. At 8000 one-byte samples a second that is 20 ms,
        // which sets both the timestamp step and the sleep below.
        uint8_t pkt[12 + 160];
        RtpHeaderWriter w(pkt, sizeof pkt);
        w.fixed(rtpFixedFields(false, 8, seq, ts, kOurSsrc));
        std::memset(pkt + 12, 0xD5, 160);
        sendto(sendFd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Kept apart from seq, which is already one past the last packet when the loop ends.
        lastSent = seq;
        ++seq;
        ts += 160;
        // Reports are collected on this same thread, so compounds needs no lock, and the kernel
        // queue stays short during the run.
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    gst.join();
    // A last look for reports that arrived between the final round and the end of the pipeline.
    drain();
    close(rtcpFd);
    close(sendFd);
    if (compounds.empty()) GTEST_SKIP() << "rtpbin sent no report within its run: " << log;

    const std::vector<std::string> fields = {"rtcp.pt", "rtcp.senderssrc", "rtcp.ssrc.identifier",
                                             "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr", "rtcp.ssrc.ext_high",
                                             "rtcp.ssrc.jitter", "rtcp.sdes.text"};
    const std::string dir = corvalent_test::testWorkDir("rtcp_interop");
    const auto rows = dissect(dir, "rtpbin_rr", compounds, fields);
    ASSERT_EQ(compounds.size(), rows.size());
    // The parser takes the role of the sender, so the report blocks it reads are about its own
    // SSRC.
    CRtcpParser parser(kOurSsrc);
    size_t blocksSeen = 0;
    for (size_t i = 0; i < compounds.size(); ++i) {
        const Bytes& c = compounds[i];
        parser.parseData(c.data(), unsigned(c.size()), true);
        EXPECT_EQ(CRtcpParser::PARSE_OK, parser.lastParseStatus()) << i;
        // One string for each tshark column, filled in packet order. ids is shared by RR blocks,
        // SDES chunks and BYE, as in tshark's identifier column.
        std::string pts, senders, ids, fraction, cum, ext, jitter, texts;
        auto add = [](std::string& to, const std::string& v) { to += (to.empty() ? "" : ",") + v; };
        for (const auto& p : *parser.getPacketList()) {
            add(pts, std::to_string(p.head[1]));
            const uint8_t* pkt = p.body - 4;
            if (p.head[1] == kPtRr) {
                ReceiverReport rr;
                ASSERT_EQ(RtcpStatus::ok, readReceiverReport(pkt, p.length, rr));
                add(senders, hex32(rr.ssrc));
                for (unsigned k = 0; k < rr.blockCount; ++k) {
                    const ReportBlock& b = rr.blocks[k];
                    add(ids, hex32(b.ssrc));
                    add(fraction, std::to_string(b.fractionLost));
                    add(cum, std::to_string(b.cumulativeLost));
                    add(ext, std::to_string(b.extendedMax));
                    add(jitter, std::to_string(b.jitter));
                    if (b.ssrc == kOurSsrc) {
                        ++blocksSeen;
                        // The stream wrapped once; the highest number is one we sent.
                        EXPECT_EQ(1u, b.extendedMax >> 16);
                        // Comparing the lower halves works because both numbers lie after the
                        // single wrap.
                        EXPECT_LE(b.extendedMax & 0xFFFF, lastSent);
                        EXPECT_EQ(0, b.fractionLost);
                    }
                }
            } else if (p.head[1] == kPtSdes) {
                std::vector<SdesChunk> chunks;
                ASSERT_EQ(RtcpStatus::ok, readSdes(pkt, p.length, chunks));
                for (const auto& ch : chunks) {
                    add(ids, hex32(ch.ssrc));
                    for (const auto& it : ch.items)
                        add(texts, std::string(reinterpret_cast<const char*>(it.text), it.length));
                }
            } else if (p.head[1] == kPtBye) {
                Bye bye;
                ASSERT_EQ(RtcpStatus::ok, readBye(pkt, p.length, bye));
                for (unsigned k = 0; k < bye.ssrcCount; ++k) add(ids, hex32(bye.ssrcs[k]));
            }
        }
        const auto& r = rows[i];
        ASSERT_EQ(fields.size(), r.size()) << i;
        EXPECT_EQ(r[0], pts) << i;
        EXPECT_EQ(r[1], senders) << i;
        EXPECT_EQ(r[2], ids) << i;
        EXPECT_EQ(r[3], fraction) << i;
        EXPECT_EQ(r[4], cum) << i;
        EXPECT_EQ(r[5], ext) << i;
        EXPECT_EQ(r[6], jitter) << i;
        EXPECT_EQ(r[7], texts) << i;
        std::vector<CRtcpParser::RtcpInfo> types;
        parser.getRtcpType(types);
    }
    // At least one block must have described our stream, or the checks on wrap and loss would have
    // been skipped.
    EXPECT_GT(blocksSeen, 0u);
}

} // namespace
