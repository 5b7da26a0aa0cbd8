#pragma once
// Loopback TCP connections for the socket and transport tests, and outside
// programs started in a process group of their own with a time limit.
#include <string>
#include <vector>

namespace corvalent_test {

struct LoopbackPair {
    int client = -1;  // non-blocking, connected to server
    int server = -1;  // non-blocking, accepted
};

// A connected pair over 127.0.0.1 through a listener on port 0; both -1 on failure.
// sndbuf > 0 sets the client's SO_SNDBUF before connecting.
LoopbackPair makeLoopbackPair(int sndbuf = 0);
void closePair(LoopbackPair& p);

// A listener on 127.0.0.1 port 0 (blocking); its port in *port.
int listenLoopback(int* port);

// Reads until count bytes arrived or timeoutMs passed; what arrived.
std::string readFor(int fd, size_t count, int timeoutMs = 5000);
// Writes all of data (poll for room); false on failure or time-out.
bool writeAll(int fd, const std::string& data, int timeoutMs = 5000);

// An outside program in a process group of its own; ended (SIGKILL to the
// group) by stop() or the destructor, and by the kernel after limitSeconds
// at the latest (a `timeout` wrapper).
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, int limitSeconds, const std::string& stdinText = "",
                 bool keepStdinOpen = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    // Waits for the exit at most timeoutMs; the exit code, -1 when still running or killed.
    int wait(int timeoutMs);
    void stop();
    // Everything the program wrote to stdout and stderr so far (read at stop/wait).
    std::string output();
    // Writes to its stdin (when kept open).
    bool writeStdin(const std::string& text);
    void closeStdin();

private:
    void drain();

    int m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    int m_exit = -1;
    bool m_reaped = false;
    std::string m_output;
};

} // namespace corvalent_test
