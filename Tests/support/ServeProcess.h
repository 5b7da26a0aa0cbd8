#pragma once
// The streaming demo server run as a process of its own for the tests that
// play it with real clients: started on a free port in its own process group,
// its announced URL read from its output, ended by its group id.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/EncodedSource.h"
#include "support/ProcessGroup.h"
#include "support/Tools.h"

namespace corvalent_test {

class ServeProcess {
public:
    // Starts the server with extra options; its output goes to dir/serve.out and dir/serve.err.
    bool start(const std::string& dir, const std::string& options = std::string()) {
        m_out = dir + "/serve.out";
        const std::string bin = builtProgram("corvalent-serve");
        m_pid = spawnGroup("exec '" + bin + "' --port 0 " + options + " >'" + m_out + "' 2>'" + dir + "/serve.err'");
        if (m_pid <= 0) return false;
        const std::regex url("serving (rtsp://127\\.0\\.0\\.1:([0-9]+)/[A-Za-z0-9_-]+)");
        for (int i = 0; i < 500; ++i) {
            std::smatch m;
            const std::string text = output();
            if (std::regex_search(text, m, url)) {
                m_url = m[1];
                m_port = std::stoi(m[2]);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // True when the server is still running (it has not exited or crashed).
    bool alive() const {
        int status = 0;
        return m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == 0;
    }
    // Ends it with SIGTERM (a clean stop), SIGKILL past the bound; true when it exited 0.
    bool stop() {
        if (m_pid <= 0) return false;
        kill(m_pid, SIGTERM);
        const bool ok = reapGroup(m_pid, 10000);
        m_pid = -1;
        return ok;
    }
    ~ServeProcess() {
        if (m_pid > 0) {
            kill(-m_pid, SIGKILL);
            reapGroup(m_pid, 2000);
        }
    }
    std::string output() const {
        std::ifstream f(m_out);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    const std::string& url() const { return m_url; }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    std::string m_out;
    std::string m_url;
    int m_port = 0;
};

// Hashes of ffmpeg's framemd5 of a file: decoded frames, or with copy the coded packets.
inline std::vector<std::string> fileHashes(const std::string& path, bool copy = false) {
    return frameHashes(runExit("timeout -k 5 60 ffmpeg -nostdin -v error -i '" + path + "' " + (copy ? "-c copy " : "") +
                               "-f framemd5 - 2>/dev/null"));
}

// Received frames are the source's looped: got[i] == ref[(start + i) % n] for
// one start. The index of the first difference, -1 when none (or got is empty).
inline long firstLoopedDifference(const std::vector<std::string>& ref, const std::vector<std::string>& got,
                                  size_t* startOut = nullptr) {
    if (got.empty() || ref.empty()) return got.empty() ? -1 : 0;
    for (size_t start = 0; start < ref.size(); ++start) {
        if (ref[start] != got[0]) continue;
        size_t i = 1;
        while (i < got.size() && got[i] == ref[(start + i) % ref.size()]) ++i;
        if (i == got.size()) {
            if (startOut) *startOut = start;
            return -1;
        }
    }
    // No start fits all: report how far the best one went.
    size_t best = 0;
    for (size_t start = 0; start < ref.size(); ++start) {
        size_t i = 0;
        while (i < got.size() && got[i] == ref[(start + i) % ref.size()]) ++i;
        best = std::max(best, i);
    }
    return static_cast<long>(best);
}

}  // namespace corvalent_test
