#pragma once
// An ffmpeg-made H.264 elementary stream as the send road sees it: split into
// access units and wrapped as private frames; and the helpers that compare
// decoded output by ffmpeg's framemd5.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"

namespace corvalent_test {

using Bytes = std::vector<uint8_t>;
using Norvi::Corvalent::CMediaFrame;
using Norvi::Corvalent::CQVFrame;

inline Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) v.push_back(l);
    return v;
}

// The hash column of ffmpeg's framemd5 output, one per frame.
inline std::vector<std::string> frameHashes(const std::string& framemd5) {
    std::vector<std::string> v;
    for (const std::string& l : lines(framemd5)) {
        if (l[0] == '#') continue;
        const size_t comma = l.rfind(',');
        if (comma == std::string::npos) continue;
        std::string h = l.substr(comma + 1);
        while (!h.empty() && h[0] == ' ') h.erase(0, 1);
        v.push_back(h);
    }
    return v;
}

struct Au {
    Bytes data;
    bool key = false;
    uint64_t ptsMs = 0;
};

// Access units of an Annex B stream made with access-unit delimiters; the
// delimiters are left out (the TS packer puts its own).
inline std::vector<Au> splitH264(const Bytes& es) {
    std::vector<size_t> starts;  // offsets of NAL headers
    std::vector<size_t> scStarts;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            scStarts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Au> aus;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t begin = scStarts[k];
        const size_t end = k + 1 < starts.size() ? scStarts[k + 1] : es.size();
        const int type = es[starts[k]] & 0x1F;
        if (type == 9) {
            aus.emplace_back();
            continue;
        }
        if (aus.empty()) aus.emplace_back();
        if (type == 5) aus.back().key = true;
        Bytes& d = aus.back().data;
        if (d.empty() && es[begin + 2] == 1) d.push_back(0);  // four-byte start code first
        d.insert(d.end(), es.begin() + static_cast<long>(begin), es.begin() + static_cast<long>(end));
    }
    return aus;
}

// Frames of an ADTS stream, headers kept; stops at the first bad header.
// The last header's sampling index and channel count go to the pointers given.
inline std::vector<Au> splitAdts(const Bytes& es, int* sampleRateIndex = nullptr, int* channels = nullptr) {
    std::vector<Au> v;
    size_t i = 0;
    while (i + 7 <= es.size()) {
        if (es[i] != 0xFF || (es[i + 1] & 0xF0) != 0xF0) break;
        const size_t len = (size_t(es[i + 3] & 3) << 11) | (size_t(es[i + 4]) << 3) | (es[i + 5] >> 5);
        if (len < 7 || i + len > es.size()) break;
        if (sampleRateIndex) *sampleRateIndex = (es[i + 2] >> 2) & 0xF;
        if (channels) *channels = ((es[i + 2] & 1) << 2) | (es[i + 3] >> 6);
        Au a;
        a.data.assign(es.begin() + static_cast<long>(i), es.begin() + static_cast<long>(i + len));
        v.push_back(a);
        i += len;
    }
    return v;
}

inline CMediaFrame privateFrame(int type, int encCode, const Bytes& payload, uint64_t pts, int seq) {
    CQVFrame q;
    q.SetFrameType(static_cast<unsigned char>(type));
    q.SetFrameSeq(static_cast<unsigned int>(seq));
    if (type == 'A') {
        q.SetAudioParams(1, 3);
    } else if (type == 'I') {
        q.SetFrameRes(320, 240);
        q.SetFrameRate(25);
    }
    q.SetQVType(encCode);
    int head = 0;
    const int total = q.SetLength(static_cast<int>(payload.size()), head);
    CMediaFrame f(static_cast<unsigned int>(total), 0);
    f.resize(static_cast<unsigned int>(total));
    std::memcpy(f.getBuffer() + head, payload.data(), payload.size());
    q.Make(f.getBuffer(), total);
    f.setType(type);
    f.setPts(pts);
    f.setSequence(seq);
    return f;
}

} // namespace corvalent_test
