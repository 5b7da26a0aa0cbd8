#pragma once
// Streams made at test time with Debian's ffmpeg, and what ffprobe and the
// trace_headers bitstream filter say about them. The expected values of the
// analyser tests come from here, never from the code under test.
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/Tools.h"

namespace codec_test {

// Standard output; the wait status in *status.
inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
    return corvalent_test::run(cmd, status);
}

using corvalent_test::haveFfmpeg;

// Under the build tree when ctest runs us; a temporary directory otherwise.
inline std::string fixtureDir() {
    return corvalent_test::buildTreeDir("codec_fixtures", "/tmp/corvalent-codec-fixtures");
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Encodes a lavfi source with the given output options into the build tree;
// a file made by an earlier run with the same command is reused. Written under
// a temporary name and renamed, so tests running side by side never read half
// a file. Empty string on failure.
inline std::string makeStream(const std::string& name, const std::string& input, const std::string& outputArgs) {
    std::string cmd = "ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i '" + input + "' " + outputArgs;
    std::string path = fixtureDir() + "/" + name + "-" + std::to_string(std::hash<std::string>()(cmd) % 1000003);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int rc = 0;
    runCommand(cmd + " '" + tmp + "' 2>&1", &rc);
    if (rc != 0 || stat(tmp.c_str(), &st) != 0 || st.st_size == 0) {
        unlink(tmp.c_str());
        return std::string();
    }
    rename(tmp.c_str(), path.c_str());
    return path;
}

inline Json::Value probeJson(const std::string& path, const std::string& args) {
    std::string out = runCommand("ffprobe -v error " + args + " -of json '" + path + "' 2>/dev/null");
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(out);
    Json::parseFromStream(b, in, &root, &errs);
    return root;
}

// raw cut into ffprobe's packets of probePath (select e.g. "-select_streams
// v:0 "); empty unless the sizes cover raw exactly.
inline std::vector<std::vector<uint8_t>> sizedFrames(const std::vector<uint8_t>& raw, const std::string& probePath,
                                                     const std::string& select) {
    std::vector<std::vector<uint8_t>> frames;
    Json::Value root = probeJson(probePath, select + "-show_entries packet=size");
    size_t off = 0;
    for (const Json::Value& p : root["packets"]) {
        size_t size = std::strtoull(p.get("size", "0").asString().c_str(), nullptr, 10);
        if (off + size > raw.size()) break;
        frames.emplace_back(raw.begin() + long(off), raw.begin() + long(off + size));
        off += size;
    }
    if (off != raw.size()) frames.clear();
    return frames;
}

struct StreamInfo {
    int width = 0;
    int height = 0;
    std::string profile;
    int level = 0;
    int rateNum = 0;
    int rateDen = 1;
    std::string fieldOrder;
    int sampleRate = 0;
    int channels = 0;
};

inline StreamInfo probeStream(const std::string& path, const char* select = "v:0") {
    Json::Value root = probeJson(path, std::string("-select_streams ") + select +
                                           " -show_entries stream=width,height,profile,level,r_frame_rate,"
                                           "field_order,sample_rate,channels");
    StreamInfo s;
    const Json::Value& st = root["streams"][0];
    s.width = st.get("width", 0).asInt();
    s.height = st.get("height", 0).asInt();
    s.profile = st.get("profile", "").asString();
    s.level = st.get("level", 0).asInt();
    s.fieldOrder = st.get("field_order", "").asString();
    s.sampleRate = std::atoi(st.get("sample_rate", "0").asString().c_str());
    s.channels = st.get("channels", 0).asInt();
    std::string rate = st.get("r_frame_rate", "0/1").asString();
    std::sscanf(rate.c_str(), "%d/%d", &s.rateNum, &s.rateDen);
    if (s.rateDen == 0) s.rateDen = 1;
    return s;
}

struct Packet {
    size_t pos = 0;
    size_t size = 0;
    char pictType = '?';  // of the frame decoded from this packet
    bool keyFrame = false;
};

// Packets in decode order with the picture type of the frame each gives.
inline std::vector<Packet> probePackets(const std::string& path) {
    std::vector<Packet> packets;
    Json::Value pk = probeJson(path, "-select_streams v:0 -show_entries packet=pos,size");
    for (const Json::Value& p : pk["packets"]) {
        Packet x;
        x.pos = std::strtoull(p.get("pos", "0").asString().c_str(), nullptr, 10);
        x.size = std::strtoull(p.get("size", "0").asString().c_str(), nullptr, 10);
        packets.push_back(x);
    }
    Json::Value fr = probeJson(path, "-select_streams v:0 -show_entries frame=pkt_pos,pict_type,key_frame");
    std::map<size_t, std::pair<char, bool>> byPos;
    for (const Json::Value& f : fr["frames"]) {
        size_t pos = std::strtoull(f.get("pkt_pos", "0").asString().c_str(), nullptr, 10);
        std::string t = f.get("pict_type", "?").asString();
        byPos[pos] = {t.empty() ? '?' : t[0], f.get("key_frame", 0).asInt() != 0};
    }
    for (Packet& p : packets) {
        auto it = byPos.find(p.pos);
        if (it != byPos.end()) {
            p.pictType = it->second.first;
            p.keyFrame = it->second.second;
        }
    }
    return packets;
}

// One syntax structure as trace_headers prints it.
struct TraceUnit {
    std::string title;
    std::vector<std::pair<std::string, long long>> fields;
    bool has(const std::string& name) const {
        for (const auto& f : fields)
            if (f.first == name) return true;
        return false;
    }
    long long get(const std::string& name, long long def = -1) const {
        for (const auto& f : fields)
            if (f.first == name) return f.second;
        return def;
    }
};

// Units of each packet in decode order; a leading "Extradata" group, when
// ffmpeg prints one, is dropped unless asked for (then it comes first).
inline std::vector<std::vector<TraceUnit>> traceHeaders(const std::string& path, const std::string& inputFormat = "",
                                                        bool withExtradata = false) {
    std::string fmt = inputFormat.empty() ? std::string() : "-f " + inputFormat + " ";
    std::string out = runCommand("ffmpeg -hide_banner -nostdin -nostats -loglevel info " + fmt + "-i '" + path +
                                 "' -map 0:v:0 -c copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<std::vector<TraceUnit>> packets;
    std::vector<TraceUnit>* current = nullptr;
    std::vector<TraceUnit> extradata;
    static const std::regex line(R"(^\[trace_headers @ [^\]]*\] (.*)$)");
    static const std::regex field(R"(^\d+\s+(\S+)\s+[01]+ = (-?\d+)\s*$)");
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        std::string body = m[1];
        std::smatch f;
        if (body.rfind("Extradata", 0) == 0) {
            current = &extradata;
        } else if (body.rfind("Packet:", 0) == 0) {
            packets.emplace_back();
            current = &packets.back();
        } else if (std::regex_match(body, f, field)) {
            if (current && !current->empty()) current->back().fields.emplace_back(f[1], std::stoll(f[2]));
        } else if (current) {
            current->push_back(TraceUnit{body, {}});
        }
    }
    if (withExtradata && !extradata.empty()) packets.insert(packets.begin(), extradata);
    return packets;
}

// The first unit with this title in the stream.
inline const TraceUnit* findUnit(const std::vector<std::vector<TraceUnit>>& trace, const std::string& title) {
    for (const auto& p : trace)
        for (const auto& u : p)
            if (u.title == title) return &u;
    return nullptr;
}

// NAL units of Annex-B data: offset of the NAL header and length (trailing
// zeros of a following four-byte start code left out).
struct NalSpan {
    size_t offset;
    size_t length;
};

inline std::vector<NalSpan> splitAnnexB(const uint8_t* data, size_t len) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= len; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i + 3);
    std::vector<NalSpan> spans;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : len;
        while (end > starts[k] && data[end - 1] == 0) --end;
        spans.push_back({starts[k], end - starts[k]});
    }
    return spans;
}

} // namespace codec_test
