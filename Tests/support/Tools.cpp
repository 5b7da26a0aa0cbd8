/*
 * Runs shell commands and turns how they ended into answers the tests can branch on: is a tool
 * there, and what did it print. The checks that go through haveCommand end in run, which reads a
 * pipe to its end and hands back the raw wait status, while haveTool and haveGstElement call
 * std::system. The rest settles where files live, from environment variables first and from a
 * fallback path or the running executable's own location after that. Failures come back as -1,
 * false or an empty string.
 */
#include "support/Tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace corvalent_test {

std::string run(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A missing program is not caught here: the shell still starts, and its exit code 127 arrives
    // through pclose.
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // pclose waits for the child, so the pipe is read to its end first; a child blocked on a full
    // pipe would never exit.
    const int st = pclose(p);
    if (status) *status = st;
    return out;
}

std::string runExit(const std::string& cmd, int* code) {
    int st = 0;
    std::string out = run(cmd, &st);
    // -1 is no wait status, so it is ruled out before the macros look at it. A child killed by a
    // signal also gives -1.
    if (code) *code = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool haveTool(const std::string& name) {
    const std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool haveCommand(const std::string& check) {
    int rc = 0;
    // The raw status is enough: it is 0 only for a normal exit with code 0. The redirection binds
    // to the last command of check, so pass a single one.
    run(check + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

bool haveGstElement(const std::string& name) {
    const std::string cmd = "gst-inspect-1.0 " + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool haveGstElements(const std::vector<std::string>& elements) {
    for (const auto& e : elements)
        if (!haveCommand("gst-inspect-1.0 " + e)) return false;
    return true;
}

bool haveGstreamer(const std::vector<std::string>& elements) {
    return haveCommand("gst-launch-1.0 --version") && haveGstElements(elements);
}

bool haveFfmpeg() {
    static const bool have =
        haveCommand("ffmpeg -hide_banner -version") && haveCommand("ffprobe -hide_banner -version");
    return have;
}

bool haveTshark() { return haveCommand("tshark -v") && haveCommand("text2pcap -h"); }

std::string makeTempDir(const std::string& prefix) {
    // mkdtemp writes the chosen name over the six X's, so it needs this writable copy, which then
    // is the result.
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    return mkdtemp(&tmpl[0]) ? tmpl : std::string();
}

std::string buildTreeDir(const std::string& sub, const std::string& fallback) {
    const char* bin = std::getenv("CORVALENT_BINARY_DIR");
    // A variable that is set but empty counts as unset; otherwise the path would become "/" plus
    // sub.
    const std::string dir = bin && *bin ? std::string(bin) + "/" + sub : fallback;
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Must be called while a test runs, since current_test_info() is null outside one.
std::string testWorkDir(const std::string& sub) {
    // Parameterised tests have a '/' in their names: one folder each all the same.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const std::string dir = buildTreeDir(sub, "/tmp/" + sub) + "/" + name + "-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    return dir;
}

bool writeText2pcapDump(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    for (const std::vector<uint8_t>& p : packets) {
        for (size_t i = 0; i < p.size(); ++i) {
            // Byte 16 starts a new line with offset 000010. An offset back at 000000 is what tells
            // text2pcap that a new packet begins.
            if (i % 16 == 0) std::fprintf(f, "%s%06zx", i ? "\n" : "", i);
            std::fprintf(f, " %02x", p[i]);
        }
        std::fprintf(f, "\n\n");
    }
    // Buffered output is flushed here, so a full disk may only show in this result.
    return std::fclose(f) == 0;
}

namespace {
std::string binDir() {
    char self[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return std::string();
    std::string dir(self, static_cast<size_t>(n));
    return dir.erase(dir.rfind('/'));
}
} // namespace

std::string builtProgram(const std::string& name) { return binDir() + "/" + name; }

std::string sourceDir() {
    const char* src = std::getenv("CORVALENT_SOURCE_DIR");
    if (src && *src) return src;
    const std::string bin = binDir();
    if (bin.empty()) return std::string();
    // The cache is looked for one directory above the executable's: /b/tests/prog reads
    // /b/CMakeCache.txt.
    std::ifstream cache(bin.substr(0, bin.rfind('/')) + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    return std::string();
}

} // namespace corvalent_test
