#pragma once
// ffmpeg-made streams as the JT/T 1078 packer is fed them, and the packer's
// packets of one frame; for the tests that take our packets back.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Media/StreamParser/Frame2RtpJT.h"
#include "codec/FfmpegProbe.h"

namespace codec_test {

struct FrameSource {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> types;
    std::vector<uint64_t> pts;
};

// Decode-order frames of an ffmpeg-encoded elementary stream; B frames step
// back in pts as a decoder would present them.
inline FrameSource videoSource(const std::string& path) {
    FrameSource s;
    if (path.empty()) return s;
    std::vector<uint8_t> raw = readFile(path);
    uint64_t t = 1000;
    for (const Packet& p : probePackets(path)) {
        if (p.pos + p.size > raw.size()) return FrameSource();
        s.frames.emplace_back(raw.begin() + long(p.pos), raw.begin() + long(p.pos + p.size));
        const int type = p.keyFrame ? 'I' : p.pictType == 'B' ? 'B' : 'P';
        s.types.push_back(type);
        t += 40;
        s.pts.push_back(type == 'B' ? t - 80 : t);
    }
    return s;
}

// The ADTS frames of a 48 kHz AAC file, 1024 samples apart.
inline FrameSource aacSource(const std::string& path) {
    FrameSource s;
    if (path.empty()) return s;
    std::vector<uint8_t> raw = readFile(path);
    Json::Value root = probeJson(path, "-show_entries packet=size");
    size_t off = 0;
    for (const Json::Value& p : root["packets"]) {
        size_t size = std::strtoull(p.get("size", "0").asString().c_str(), nullptr, 10);
        if (off + size > raw.size()) return FrameSource();
        s.frames.emplace_back(raw.begin() + long(off), raw.begin() + long(off + size));
        s.types.push_back('A');
        s.pts.push_back(500 + s.frames.size() * 1024 * 1000 / 48000);
        off += size;
    }
    return s;
}

// Every packet the packer makes of one frame.
inline std::vector<std::vector<uint8_t>> packJt(Norvi::Corvalent::CFrame2RtpJT& p, const std::vector<uint8_t>& f,
                                                unsigned int enc, uint64_t pts, int type) {
    std::vector<std::vector<uint8_t>> out;
    EXPECT_EQ(0, p.PutFrame(f.data(), unsigned(f.size()), enc, pts, unsigned(type)));
    for (;;) {
        const unsigned int len = p.GetCurPackLen();
        if (!len) break;
        std::vector<uint8_t> b(len);
        EXPECT_EQ(int(len), p.GetPack(b.data(), len));
        out.push_back(b);
        if (p.MoveToNextPack() != 0) break;
    }
    return out;
}

} // namespace codec_test
