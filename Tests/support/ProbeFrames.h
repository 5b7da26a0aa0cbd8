#pragma once
// Frames of an elementary stream as ffprobe's parser cuts them: the bytes of
// each packet ffprobe lists, and its key flag. Empty when ffprobe gives
// nothing usable.
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/EncodedSource.h"
#include "support/Tools.h"

namespace corvalent_test {

struct ProbedFrame {
    Bytes data;
    bool key = false;
};

inline std::vector<ProbedFrame> probeFrames(const std::string& path, const std::string& inputArgs = "") {
    std::vector<ProbedFrame> frames;
    const Bytes all = readFile(path);
    std::istringstream in(run("timeout -k 5 60 ffprobe -v error " + inputArgs +
                              " -show_entries packet=pos,size,flags -of compact=p=0 '" + path + "' 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("size=") == std::string::npos) continue;  // side-data lines
        std::map<std::string, std::string> kv;
        std::istringstream fields(line);
        std::string f;
        while (std::getline(fields, f, '|')) {
            const size_t eq = f.find('=');
            if (eq != std::string::npos) kv[f.substr(0, eq)] = f.substr(eq + 1);
        }
        const size_t pos = std::strtoull(kv["pos"].c_str(), nullptr, 10);
        const size_t size = std::strtoull(kv["size"].c_str(), nullptr, 10);
        if (size == 0 || pos + size > all.size()) return {};
        ProbedFrame fr;
        fr.data.assign(all.begin() + static_cast<long>(pos), all.begin() + static_cast<long>(pos + size));
        fr.key = kv["flags"].find('K') != std::string::npos;
        frames.push_back(fr);
    }
    return frames;
}

} // namespace corvalent_test
