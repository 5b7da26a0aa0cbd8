// The streaming demo server under load and under hostile or broken clients:
// fifty ffmpeg viewers at once (half over TCP, half over UDP) each receive the
// looped sample without a gap; a viewer killed mid-stream, one that stops
// reading, malformed and oversized requests and a SETUP of a track that does
// not exist get their answers (or their connection closed) while the other
// viewers keep receiving every frame and the server keeps running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/EncodedSource.h"
#include "support/ProcessGroup.h"
#include "support/ServeProcess.h"
#include "support/Tools.h"

using namespace corvalent_test;

namespace {

constexpr size_t kLoopPictures = 100;
constexpr size_t kLoopAudioFrames = 189;

// A plain RTSP connection of our own, for requests no real client sends.
class RawClient {
public:
    explicit RawClient(int port, int receiveBuffer = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    bool send(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(m_fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until a whole reply head is in, the peer closes or the time is up;
    // '$' frames before the reply are skipped.
    std::string reply(int timeoutMs = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (!m_in.empty() && m_in[0] == '$') {
                if (m_in.size() < 4) break;
                const size_t len = (size_t(uint8_t(m_in[2])) << 8) | uint8_t(m_in[3]);
                if (m_in.size() < 4 + len) break;
                m_in.erase(0, 4 + len);
            }
            const size_t end = m_in.find("\r\n\r\n");
            if (!m_in.empty() && m_in[0] != '$' && end != std::string::npos) {
                std::string r = m_in.substr(0, end + 4);
                m_in.erase(0, end + 4);
                return r;
            }
            if (m_closed || std::chrono::steady_clock::now() > until) return std::string();
            readSome(50);
        }
    }
    // Reads until `enough` whole '$' frames are in or the time is up; the
    // number taken off the input (a reply ahead of them stops the count).
    size_t framesWithin(int timeoutMs, size_t enough = SIZE_MAX) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t count = 0;
        for (;;) {
            while (m_in.size() >= 4 && m_in[0] == '$') {
                const size_t len = (size_t(uint8_t(m_in[2])) << 8) | uint8_t(m_in[3]);
                if (m_in.size() < 4 + len) break;
                m_in.erase(0, 4 + len);
                ++count;
            }
            if (count >= enough || m_closed || std::chrono::steady_clock::now() > until) return count;
            readSome(20);
        }
    }
    // The peer closed the connection within the time.
    bool closedWithin(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_closed && std::chrono::steady_clock::now() < until) readSome(50);
        return m_closed;
    }

private:
    void readSome(int waitMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_closed = true;
            return;
        }
        m_in.append(buf, static_cast<size_t>(n));
    }
    int m_fd = -1;
    std::string m_in;
    bool m_closed = false;
};

int statusOf(const std::string& reply) {
    if (reply.compare(0, 9, "RTSP/1.0 ") != 0 || reply.size() < 12) return -1;
    return std::atoi(reply.c_str() + 9);
}

std::string header(const std::string& reply, const std::string& name) {
    const size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    const size_t from = at + 4 + name.size();
    return reply.substr(from, reply.find("\r\n", from) - from);
}

class ServeRobust : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        sample = sourceDir() + "/Examples/sample";
        dir = makeTempDir("serve_robust_");
        ASSERT_FALSE(dir.empty());
        refVideo = fileHashes(sample + "/sample.h264");
        refAudioPackets = fileHashes(sample + "/sample.aac", true);
        ASSERT_EQ(refVideo.size(), kLoopPictures);
        ASSERT_EQ(refAudioPackets.size(), kLoopAudioFrames);
        ASSERT_TRUE(server.start(dir, "--table 2 --max-clients 200")) << server.output();
    }
    void TearDown() override {
        if (server.url().empty()) return;
        EXPECT_TRUE(server.alive()) << "the server ended by itself";
        EXPECT_TRUE(server.stop()) << "the server did not stop cleanly";
        if (!HasFailure()) run("rm -rf '" + dir + "'");
    }
    std::string path(const std::string& n) const { return dir + "/" + n; }

    struct Viewer {
        std::string name, transport;
        pid_t pid = -1;
    };
    Viewer startViewer(const std::string& name, const std::string& transport, int seconds) {
        Viewer v{name, transport, -1};
        const std::string t = std::to_string(seconds);
        v.pid = spawnGroup("exec ffmpeg -nostdin -v error -y -rtsp_transport " + transport + " -i " + server.url() +
                           " -map 0:v -c copy -t " + t + " -f h264 '" + path(name + ".h264") + "' -map 0:a -c copy -t " +
                           t + " -f adts '" + path(name + ".aac") + "' >'" + path(name + ".log") + "' 2>&1");
        return v;
    }
    // The viewer ended by itself and got the looped sample, at least minPictures of it, without a gap.
    void expectEveryFrame(const Viewer& v, size_t minPictures, size_t minAudio) {
        SCOPED_TRACE(v.name + " over " + v.transport);
        EXPECT_TRUE(reapGroup(v.pid, 60000)) << "ffmpeg failed or hung";
        const auto video = fileHashes(path(v.name + ".h264"));
        const auto audio = fileHashes(path(v.name + ".aac"), true);
        EXPECT_GE(video.size(), minPictures);
        EXPECT_GE(audio.size(), minAudio);
        EXPECT_EQ(firstLoopedDifference(refVideo, video), -1) << "pictures in order, none missing";
        EXPECT_EQ(firstLoopedDifference(refAudioPackets, audio), -1) << "audio frames in order, none missing";
    }

    ServeProcess server;
    std::string sample, dir;
    std::vector<std::string> refVideo, refAudioPackets;
};

TEST_F(ServeRobust, FiftyViewersAtOnceEachGetEveryFrame) {
    std::vector<Viewer> viewers;
    for (int i = 0; i < 50; ++i)
        viewers.push_back(startViewer("viewer" + std::to_string(i), i % 2 ? "udp" : "tcp", 5));
    // Five seconds each: at least one whole loop of pictures (a late joiner starts at a key frame).
    for (const Viewer& v : viewers) expectEveryFrame(v, kLoopPictures, kLoopAudioFrames);
}

TEST_F(ServeRobust, BrokenAndHostileClientsLeaveTheOthersStreaming) {
    const std::vector<Viewer> steady = {startViewer("steady-tcp", "tcp", 8), startViewer("steady-udp", "udp", 8)};
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // A viewer killed mid-stream, with no TEARDOWN.
    const Viewer killed = startViewer("killed", "tcp", 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(-killed.pid, SIGKILL);
    reapGroup(killed.pid, 5000);

    // A viewer that plays and then never reads (a small receive buffer fills at once).
    RawClient stuck(server.port(), 4096);
    ASSERT_TRUE(stuck.ok());
    const std::string base = server.url();
    ASSERT_TRUE(stuck.send("SETUP " + base + "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"));
    const std::string setup = stuck.reply();
    ASSERT_EQ(statusOf(setup), 200) << setup;
    const std::string session = header(setup, "Session").substr(0, header(setup, "Session").find(';'));
    ASSERT_TRUE(stuck.send("PLAY " + base + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n"));

    // Requests a server must refuse, each on a connection of its own.
    struct Case {
        const char* what;
        std::string request;
        int status;      // -1: no reply expected
        bool closes;     // the server closes the connection after it
    };
    const std::string bigHeader = "DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 7\r\nX-Filler: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    const std::vector<Case> cases = {
        {"request line without a version", "DESCRIBE " + base + "\r\nCSeq: 3\r\n\r\n", 400, true},
        {"request line with a stray field", "DESCRIBE " + base + " RTSP/1.0 extra\r\nCSeq: 3\r\n\r\n", 400, true},
        {"unreadable CSeq", "OPTIONS " + base + " RTSP/1.0\r\nCSeq: 12x\r\n\r\n", 400, true},
        {"header line without a colon", "OPTIONS " + base + " RTSP/1.0\r\nCSeq: 4\r\nNoColonHere\r\n\r\n", 400, true},
        {"one-megabyte header", bigHeader, 400, true},
        {"body beyond the bound", "ANNOUNCE rtsp://127.0.0.1/in RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 1000000\r\n\r\n", 400, true},
        {"SETUP of a track that does not exist", "SETUP " + base + "/trackID=9 RTSP/1.0\r\nCSeq: 6\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n", 404, false},
        {"DESCRIBE of an unknown stream", "DESCRIBE rtsp://127.0.0.1/../../etc/passwd RTSP/1.0\r\nCSeq: 8\r\n\r\n", 404, false},
        {"SETUP with a multicast transport", "SETUP " + base + "/trackID=0 RTSP/1.0\r\nCSeq: 9\r\nTransport: RTP/AVP;multicast\r\n\r\n", 461, false},
        {"PLAY of an unknown session", "PLAY " + base + " RTSP/1.0\r\nCSeq: 10\r\nSession: 1234\r\n\r\n", 454, false},
        {"PAUSE before any SETUP", "PAUSE " + base + " RTSP/1.0\r\nCSeq: 11\r\n\r\n", 454, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient r(server.port());
        ASSERT_TRUE(r.ok());
        r.send(c.request);
        const std::string reply = r.reply();
        EXPECT_EQ(statusOf(reply), c.status) << reply;
        if (c.closes) EXPECT_TRUE(r.closedWithin(3000)) << "the connection stays open";
        else {
            EXPECT_FALSE(r.closedWithin(300)) << "the connection was closed";
            EXPECT_NE(reply.find("CSeq: "), std::string::npos) << reply;
        }
    }
    // PAUSE in a session that has not played is not valid in its state.
    {
        RawClient r(server.port());
        r.send("SETUP " + base + "/trackID=1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
        const std::string s = r.reply();
        ASSERT_EQ(statusOf(s), 200) << s;
        const std::string id = header(s, "Session").substr(0, header(s, "Session").find(';'));
        r.send("PAUSE " + base + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n");
        EXPECT_EQ(statusOf(r.reply()), 455);
        // A second SETUP over another transport in the same session.
        r.send("SETUP " + base + "/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nSession: " + id +
               "\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
        EXPECT_EQ(statusOf(r.reply()), 461);
        r.send("GET_PARAMETER " + base + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + id + "\r\n\r\n");
        EXPECT_EQ(statusOf(r.reply()), 200) << "keep-alive";
    }

    // Eight seconds each: the steady viewers missed nothing.
    for (const Viewer& v : steady) expectEveryFrame(v, 2 * kLoopPictures - 25, 2 * kLoopAudioFrames - 40);
    EXPECT_TRUE(server.alive());
}

// PAUSE stops the media of that session only; PLAY in the same session
// resumes it on the same connection.
TEST_F(ServeRobust, PlayAfterPauseResumesTheMedia) {
    const std::string base = server.url();
    RawClient r(server.port());
    ASSERT_TRUE(r.ok());
    r.send("SETUP " + base + "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    const std::string s = r.reply();
    ASSERT_EQ(statusOf(s), 200) << s;
    const std::string id = header(s, "Session").substr(0, header(s, "Session").find(';'));
    const std::string session = "\r\nSession: " + id + "\r\n\r\n";
    r.send("PLAY " + base + " RTSP/1.0\r\nCSeq: 2" + session);
    ASSERT_EQ(statusOf(r.reply()), 200);
    EXPECT_GE(r.framesWithin(10000, 40), 40u) << "media flows after PLAY";

    r.send("PAUSE " + base + " RTSP/1.0\r\nCSeq: 3" + session);
    ASSERT_EQ(statusOf(r.reply()), 200);
    r.framesWithin(1000);  // what was on its way before the pause
    EXPECT_EQ(r.framesWithin(1500), 0u) << "nothing is sent while paused";

    r.send("PLAY " + base + " RTSP/1.0\r\nCSeq: 4" + session);
    ASSERT_EQ(statusOf(r.reply()), 200);
    EXPECT_GE(r.framesWithin(10000, 40), 40u) << "media flows again after the second PLAY";
    r.send("TEARDOWN " + base + " RTSP/1.0\r\nCSeq: 5" + session);
    EXPECT_EQ(statusOf(r.reply()), 200);
}

}  // namespace
