// Our independent channel against an independent receiver: ffmpeg's H.264
// RTP packets, packed several to a '$'-headed frame, go through sendMedia to
// GStreamer's udpsrc ! rtpjitterbuffer ! rtph264depay on loopback, and the
// decode must equal the source's frame for frame (framemd5).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Quorvane/Sock.h"
#include "Transport/TransportChannelInd.h"
#include "support/RtpPeers.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;
using Norvi::Quorvane::CSockAddrStorage;
using Norvi::Quorvane::CSockDgram;

namespace {

using Bytes = std::vector<unsigned char>;

pid_t spawn(const std::string& cmd) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

// Waits for the group's leader; past the bound the whole group gets lateSignal, then SIGKILL.
bool reap(pid_t pid, int timeoutMs, int lateSignal = SIGKILL) {
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, lateSignal);
    for (int waited = 0; waited < 10000; waited += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return lateSignal != SIGKILL && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

TEST(TransportChannelIndInterop, GstreamerDecodesWhatTheChannelSends) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    if (!corvalent_test::haveGstreamer({"udpsrc", "rtpjitterbuffer", "rtph264depay", "filesink"}))
        GTEST_SKIP() << "GStreamer elements missing";
    const std::string dir = corvalent_test::testWorkDir("transport_channel_ind_interop");
    const std::string src = dir + "/src.h264", out = dir + "/out.h264";
    int code = -1;
    corvalent_test::runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "
                            "testsrc=size=320x240:rate=25 -frames:v 50 -c:v libx264 -threads 1 -g 25 -bf 2 "
                            "-pix_fmt yuv420p -f h264 '" + src + "'",
                            &code);
    ASSERT_EQ(code, 0);
    bool ok = false;
    const std::vector<Bytes> packets = corvalent_test::ffmpegRtpPackets("-i '" + src + "' -c copy -an", 60, &ok);
    ASSERT_TRUE(ok);
    ASSERT_GT(packets.size(), 50u);

    unsigned short port = 0;
    {
        CSockDgram probe;
        ASSERT_EQ(probe.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
        port = probe.GetLocalAddr().port();
    }
    const std::string gst = "exec gst-launch-1.0 -q -e udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                            " buffer-size=4194304 caps='application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                            "payload=96' ! rtpjitterbuffer latency=300 ! rtph264depay ! "
                            "video/x-h264,stream-format=byte-stream ! filesink location='" + out + "' >/dev/null 2>&1";
    const pid_t pid = spawn(gst);
    ASSERT_GT(pid, 0);
    struct Group {
        pid_t pid;
        bool reaped = false;
        ~Group() {
            if (!reaped) reap(pid, 0);
        }
    } group{pid};
    bool up = false;
    char hexPort[8];
    std::snprintf(hexPort, sizeof(hexPort), ":%04X", port);
    for (int i = 0; i < 500 && !up; ++i) {
        std::ifstream udp("/proc/net/udp");
        std::string line;
        while (std::getline(udp, line))
            if (line.find(std::string("0100007F") + hexPort) != std::string::npos) up = true;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << "gst-launch-1.0 did not start";

    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    ASSERT_NE(ch, nullptr);
    struct End {
        CTransportChannelIndepent* c;
        ~End() { c->destroy(); }
    } end{ch};
    auto* raw = new CSockDgram;
    ASSERT_EQ(raw->Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    TSharedPtr<CSock> sock(raw);
    ASSERT_EQ(ch->addDataChannel(sock, 0, "127.0.0.1", port, true), 0);
    // Up to five packets per frame, as a packer hands them over.
    for (size_t i = 0; i < packets.size(); i += 5) {
        Bytes frame;
        for (size_t k = i; k < packets.size() && k < i + 5; ++k) {
            const Bytes& p = packets[k];
            frame.push_back('$');
            frame.push_back(0);
            frame.push_back(static_cast<unsigned char>(p.size() >> 8));
            frame.push_back(static_cast<unsigned char>(p.size()));
            frame.insert(frame.end(), p.begin(), p.end());
        }
        CMediaFrame f(static_cast<unsigned int>(frame.size()), 0);
        f.putBuffer(frame.data(), static_cast<unsigned int>(frame.size()));
        ASSERT_EQ(ch->sendMedia(f, 0, 1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the jitter buffer's latency
    group.reaped = true;
    EXPECT_TRUE(reap(pid, 0, SIGINT)) << "gst-launch-1.0 -e ends with EOS on SIGINT";
    const std::string want = corvalent_test::decodeFramemd5(src, "-f h264");
    const std::string got = corvalent_test::decodeFramemd5(out, "-f h264");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

} // namespace
