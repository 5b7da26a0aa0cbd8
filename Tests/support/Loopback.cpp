/*
 * Sets up loopback TCP connections, moves bytes over them within a time limit, and runs outside
 * programs through a pair of pipes. The socket helpers return plain descriptors that the caller
 * must close. A child's output collects in a pipe, which wait(), stop() and output() empty into
 * one string. Once the child is reaped its pid is not signalled or waited for again, because the
 * system may give that number to another process.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace corvalent_test {

namespace {

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

using clock = std::chrono::steady_clock;

// The result stops at 0 because poll() takes a negative time-out as "wait for ever".
int leftMs(clock::time_point deadline) {
    const auto l = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return l < 0 ? 0 : static_cast<int>(l);
}

} // namespace

int listenLoopback(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port is still 0 here, so bind() lets the system choose a free one, and getsockname()
    // then writes the chosen port back into the address.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0 || listen(fd, 8) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
        ::close(fd);
        return -1;
    }
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

LoopbackPair makeLoopbackPair(int sndbuf) {
    LoopbackPair p;
    int port = 0;
    const int l = listenLoopback(&port);
    if (l < 0) return p;
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sndbuf > 0) setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        ::close(c);
        ::close(l);
        return p;
    }
    // One thread can do both ends: the kernel completes the handshake from the listen queue, so
    // connect() returns before accept4() is called.
    const int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    if (s < 0) {
        ::close(c);
        return p;
    }
    // Both ends turn non-blocking only now, since a non-blocking connect() could return before the
    // connection stood.
    setNonBlocking(c);
    setNonBlocking(s);
    p.client = c;
    p.server = s;
    return p;
}

void closePair(LoopbackPair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.server >= 0) ::close(p.server);
    p.client = p.server = -1;
}

std::string readFor(int fd, size_t count, int timeoutMs) {
    std::string got;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (got.size() < count) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, leftMs(deadline)) <= 0) break;
        // The read is capped at what is still missing, so bytes beyond count stay in the socket
        // for the next call.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), count - got.size()), 0);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return got;
}

// Sending is tried first and poll() is used only when no room is left. On false, part of the data
// may already have gone out. Empty data succeeds at once.
bool writeAll(int fd, const std::string& data, int timeoutMs) {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd pf{fd, POLLOUT, 0};
        if (poll(&pf, 1, leftMs(deadline)) <= 0) return false;
    }
    return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int limitSeconds, const std::string& stdinText,
                           bool keepStdinOpen) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) < 0) return;
    if (pipe2(in, O_CLOEXEC) < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    std::vector<std::string> full = {"timeout", "-s", "KILL", std::to_string(limitSeconds)};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever of them runs first, and a
        // kill of the group from stop() finds it.
        setpgid(0, 0);
        dup2(in[0], 0);
        // The copies made by dup2() do not carry the close-on-exec flag, so the program keeps
        // descriptors 0 to 2 while the original pipe ends close at exec.
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(args[0], args.data());
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent.
        _exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(in[1]);
        return;
    }
    setpgid(pid, pid);
    m_pid = pid;
    m_out = out[0];
    // Lets drain() return when the pipe is empty instead of waiting for the child to write more.
    fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    m_in = in[1];
    if (!stdinText.empty()) writeStdin(stdinText);
    if (!keepStdinOpen) closeStdin();
}

ChildProcess::~ChildProcess() {
    // This comes before closing the output pipe because stop() still reads the last output from
    // it.
    stop();
    if (m_out >= 0) ::close(m_out);
    closeStdin();
}

bool ChildProcess::writeStdin(const std::string& text) {
    if (m_in < 0) return false;
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(m_in, text.data() + off, text.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeStdin() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
}

void ChildProcess::drain() {
    if (m_out < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(m_out, buf, sizeof(buf))) > 0) m_output.append(buf, static_cast<size_t>(n));
}

// Looks for the exit about every 10 ms and empties the pipe each time, since a child that filled
// it would block in its write and not exit. After the child is reaped, further calls return the
// stored code.
int ChildProcess::wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_reaped) {
        drain();
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (leftMs(deadline) == 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Picks up what the child wrote between the last read and its exit.
    drain();
    return m_exit;
}

void ChildProcess::stop() {
    if (m_pid <= 0 || m_reaped) return;
    // The negative pid addresses the whole group, so children the program started in that group
    // end with it.
    kill(-m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_reaped = true;
    drain();
}

std::string ChildProcess::output() {
    drain();
    return m_output;
}

} // namespace corvalent_test
