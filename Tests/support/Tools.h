#pragma once
// Running the external tools the interop tests compare against (ffmpeg,
// ffprobe, GStreamer, tshark) and the directories their files go to.
#include <cstdint>
#include <string>
#include <vector>

namespace corvalent_test {

// Runs a shell command; its standard output. *status gets pclose's wait
// status as it stands, -1 when the command could not be started.
std::string run(const std::string& cmd, int* status = nullptr);

// Same, but *code gets the exit code; -1 when the command could not be
// started or did not exit normally.
std::string runExit(const std::string& cmd, int* code = nullptr);

// The program is on PATH (`command -v`).
bool haveTool(const std::string& name);

// The check command exits with 0; its output is thrown away.
bool haveCommand(const std::string& check);

// gst-inspect-1.0 knows the element.
bool haveGstElement(const std::string& name);

// gst-inspect-1.0 knows every element, asked one by one through haveCommand.
bool haveGstElements(const std::vector<std::string>& elements);

// gst-launch-1.0 runs and every element is there.
bool haveGstreamer(const std::vector<std::string>& elements);

// ffmpeg and ffprobe both run; asked once per process.
bool haveFfmpeg();

// tshark and text2pcap both run.
bool haveTshark();

// A new directory /tmp/<prefix>XXXXXX (mkdtemp); empty on failure.
std::string makeTempDir(const std::string& prefix);

// <CORVALENT_BINARY_DIR>/<sub> when ctest runs us, the fallback otherwise,
// so a test started by hand never leaves files in the source tree. Created
// when missing.
std::string buildTreeDir(const std::string& sub, const std::string& fallback);

// A directory of its own for the running test: <name>-<pid> under
// buildTreeDir(sub, "/tmp/" + sub). Created when missing.
std::string testWorkDir(const std::string& sub);

// Writes the packets as a hex dump text2pcap reads: offsets, 16 bytes a
// line, one block per packet. False when the file cannot be written.
bool writeText2pcapDump(const std::string& path, const std::vector<std::vector<uint8_t>>& packets);

} // namespace corvalent_test
