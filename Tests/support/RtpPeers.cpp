/*
 * Gets RTP packets from GStreamer or ffmpeg and turns packet lists back into frames with the
 * library's own CRtp2Frame. GStreamer's packets come through a length-prefixed file, ffmpeg's
 * through UDP sockets on loopback. Both give the same list of raw packets, which depacketise()
 * accepts. Framemd5 output from ffmpeg gives per-frame checksums of a file for comparison.
 * Problems in depacketising are reported as test failures without ending the run, so the frames
 * obtained are still returned.
 */
#include "support/RtpPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "Media/StreamParser/Rtp2Frame.h"
#include "support/EncodedSource.h"
#include "support/Tools.h"

namespace corvalent_test {

using Bytes = std::vector<uint8_t>;

std::vector<RtpFrame> depacketise(const std::vector<Bytes>& packets, const RtpStream& s, RtpStreamFacts* facts) {
    using Norvi::Corvalent::CRtp2Frame;
    std::vector<RtpFrame> frames;
    CRtp2Frame r;
    // Encode codes above 50 are treated as audio. The clock then goes into the third argument and
    // the last is 0; for the others it is the reverse.
    const bool audio = s.enc > 50;
    // A negative payload type is passed as 255, a value that the 7-bit field of an RTP packet
    // cannot hold.
    EXPECT_EQ(r.SetRtpParams(s.enc, s.pt < 0 ? 255 : static_cast<uint8_t>(s.pt), audio ? static_cast<int>(s.clock) : 0,
                             static_cast<int>(s.channels), audio ? 0 : s.clock),
              0);
    if (!s.vorbisConfig.empty()) {
        EXPECT_EQ(r.SetVorbisHeaders(s.vorbisConfig.data(), static_cast<uint16_t>(s.vorbisConfig.size())), 0);
    }
    // Collects ready frames until none is pending. The type, length and data are read before
    // Reset(), and the pending check follows it, so one packet can yield several frames.
    auto take = [&]() {
        do {
            RtpFrame f;
            f.type = r.GetFrameType();
            // A negative length becomes 0, since converting it to size_t would ask for a huge
            // buffer.
            f.data.resize(static_cast<size_t>(std::max(r.GetFrameLen(), 0)));
            const int n = r.GetFrame(f.data.data(), static_cast<int>(f.data.size()), nullptr, f.type);
            EXPECT_EQ(n, static_cast<int>(f.data.size())) << "frame " << frames.size();
            f.pts = static_cast<int64_t>(r.GetFramePts());
            frames.push_back(std::move(f));
            r.Reset();
        } while (r.FramePending());
    };
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        // A packet not taken (2) goes in again once the ready frames are out.
        for (int again = 0; again < 4; ++again) {
            const int res = r.PutPacket(p.data(), static_cast<int>(p.size()));
            if (res == 1 || res == 2) take();
            // After a refusal the state is reset and the loop goes on with the next packet, so one
            // bad packet does not hide the results of the others.
            if (res == -1) {
                ADD_FAILURE() << "packet " << i << " of " << p.size() << " bytes refused";
                r.Reset();
            }
            if (res != 2) break;
        }
    }
    // The last frame has no later packet to complete it, so it is flushed out. The bound ends the
    // loop even if flushing kept reporting frames.
    for (int guard = 0; guard < 64; ++guard) {
        const int res = r.FlushFrame();
        if (res == -1) ADD_FAILURE() << "the last frame failed";
        if (res != 1) break;
        take();
    }
    if (facts) {
        // Width and height are read after the flush, when all packets have been put in.
        facts->width = r.GetWidth();
        facts->height = r.GetHeight();
    }
    return frames;
}

// Each packet follows a two-byte big-endian length: 00 0C means that 12 bytes follow. A packet cut
// off at the end of the file is left out, and those before it are returned.
std::vector<Bytes> readRfc4571(const Bytes& file) {
    std::vector<Bytes> packets;
    size_t pos = 0;
    while (pos + 2 <= file.size()) {
        const size_t len = static_cast<size_t>(file[pos] << 8 | file[pos + 1]);
        pos += 2;
        if (len > file.size() - pos) break;
        packets.emplace_back(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    return packets;
}

std::vector<Bytes> gstRtpPackets(const std::string& src, const std::string& elements, const std::string& dir,
                                 bool* ok) {
    const std::string out = dir + "/rtp.bin";
    int rc = -1;
    // The old output is removed first, so a failed run cannot return packets of an earlier one.
    // The time limit is 60 seconds, with a kill 5 seconds later if the pipeline is still running.
    run("rm -f '" + out + "'; timeout -k 5 60 gst-launch-1.0 -q filesrc location='" + src + "' ! " + elements +
            " ! rtpstreampay ! filesink location='" + out + "' 2>&1",
        &rc);
    if (ok) *ok = rc == 0;
    return readRfc4571(readFile(out));
}

std::string decodeFramemd5(const std::string& file, const std::string& inputOptions) {
    // The grep removes the header lines, which start with '#', and leaves the lines for the
    // frames. Error text is discarded, so a failed decode shows as missing lines or an empty
    // string.
    return run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error " + inputOptions + " -i '" + file +
               "' -f framemd5 - 2>/dev/null | grep -v '^#'");
}

namespace {
// A UDP socket bound to an ephemeral port on loopback; -1 on failure.
int loopbackSocket(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int big = 4 << 20;
    // UDP does not resend what overflows the queue, so a large buffer is requested to hold bursts
    // between two reads.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Every datagram waiting on fd, without blocking.
void drain(int fd, std::vector<Bytes>& out) {
    // No UDP datagram is larger than this, so none is cut short.
    Bytes buf(65536);
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return;
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
}
} // namespace

std::vector<Bytes> ffmpegRtpPackets(const std::string& args, int timeoutSec, bool* ok) {
    if (ok) *ok = false;
    std::vector<Bytes> packets;
    uint16_t rtpPort = 0, rtcpPort = 0;
    // Both sockets are bound before the fork, so packets sent before the first poll wait in the
    // queue.
    const int fd = loopbackSocket(&rtpPort);
    const int rtcp = loopbackSocket(&rtcpPort);
    if (fd < 0 || rtcp < 0) {
        if (fd >= 0) close(fd);
        if (rtcp >= 0) close(rtcp);
        return packets;
    }
    // With exec the shell becomes ffmpeg, so the pid waited for below is ffmpeg's and so is its
    // exit status.
    const std::string cmd = "exec ffmpeg -hide_banner -nostdin -v error " + args + " -f rtp 'rtp://127.0.0.1:" +
                            std::to_string(rtpPort) + "?rtcpport=" + std::to_string(rtcpPort) +
                            "&pkt_size=1400' >/dev/null 2>&1";
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        close(fd);
        close(rtcp);
        return packets;
    }
    setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    int status = 0;
    bool exited = false;
    while (!exited) {
        pollfd p{fd, POLLIN, 0};
        // The short time-out also sets how often the exit and the deadline are checked while no
        // packets arrive.
        poll(&p, 1, 50);
        drain(fd, packets);
        std::vector<Bytes> reports;  // RTCP: not looked at
        drain(rtcp, reports);
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!exited && std::chrono::steady_clock::now() > deadline) {
            // On time-out the whole group is killed and exited stays false, so ok reports failure
            // although the packets received so far are returned.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    // Loopback delivers as it sends: all that ffmpeg sent is queued by now.
    drain(fd, packets);
    close(fd);
    close(rtcp);
    if (ok) *ok = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return packets;
}

} // namespace corvalent_test
