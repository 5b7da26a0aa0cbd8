#pragma once
// A shell command run in a process group of its own, so a test can end it and
// every child it started by the group's id.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace corvalent_test {

inline pid_t spawnGroup(const std::string& cmd) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

// Waits for the group's leader; past the bound the whole group gets lateSignal,
// then SIGKILL. True: it exited 0 (in time, or on a lateSignal other than SIGKILL).
inline bool reapGroup(pid_t pid, int timeoutMs, int lateSignal = SIGKILL) {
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

} // namespace corvalent_test
