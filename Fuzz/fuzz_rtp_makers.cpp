// The payload makers over arbitrary received payloads. Input: byte 0 picks
// the maker (and its flags), then packets as a 16-bit big-endian length and
// the bytes. Each payload lives in a buffer of its own exact size, so a read
// past it is caught; every node must write exactly getPackLen bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Media/StreamParser/RtpMaker.h"

using namespace Norvi::Corvalent;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

// Every node writes exactly its getPackLen bytes.
void writeAll(RtpPackList& list, int count) {
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
        const RtpPackNode* node = list.at(i);
        check(node != nullptr);
        const int len = getPackLen(node);
        check(len >= 0 && len < (1 << 24));
        out.assign(static_cast<size_t>(len) + 1, 0);
        check(makebuf(node, out.data(), len, nullptr, 1) == len);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    std::vector<std::vector<uint8_t>> packets;
    size_t pos = 1;
    while (pos + 2 <= size && packets.size() < 64) {
        size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos) len = size - pos;
        packets.emplace_back(data + pos, data + pos + len);
        pos += len;
    }
    if (packets.empty()) return 0;

    static HdVideoInfo hd{};  // kept across inputs, as across frames
    RtpPackList list;
    RtpPackNode* n = list.head();
    for (size_t i = 0; i < packets.size(); ++i) {
        n->rtp = packets[i].empty() ? nullptr : packets[i].data();
        n->rtp_len = static_cast<int>(packets[i].size());
        if (i + 1 < packets.size()) n = nextPackNode(n);
        check(n != nullptr);
    }
    const int count = static_cast<int>(packets.size());
    RtpAudioInfo audio{};
    uint32_t rate = 0;
    uint8_t sub = 0;
    static VorbisHeaderRecord vorbis{};
    switch (pick % 10) {
    case 0: rtpMakeH264(list.head(), count, &hd, pick >> 3 & 1, pick >> 4 & 1); break;
    case 1: rtpMakeJpeg(list.head(), count, &hd); break;
    case 2: {
        rtpMakeAac(list.head(), count, 44100, pick >> 3 & 7, &audio, &rate);
        const int aus = rtpAacAuCount(list.head());
        check(aus >= 0);
        for (int au = 0; au < aus; ++au) {
            uint32_t index = 0;
            check(rtpMakeAacAu(list.head(), count, au, 44100, pick >> 3 & 7, &audio, &rate, &index) == 1);
            writeAll(list, count);
        }
        check(rtpMakeAacAu(list.head(), count, aus, 44100, 2, &audio, &rate, nullptr) == -1);
        break;
    }
    case 3: rtpMakeMpa(list.head(), count, &audio); break;
    case 4: rtpMakeAssist(list.head(), count, &sub, pick >> 3 & 1); break;
    case 5: rtpMakeH265(list.head(), count, &hd, pick >> 4 & 1); break;
    case 6: rtpMakeMpeg4(list.head(), count, &hd); break;
    case 7: corvalent_stmp_RtpMakeMpeg2(list.head(), count, &hd); break;
    case 8: corvalent_stmp_RtpMakeVorbis(list.head(), count, &vorbis); break;
    default: rtpMakeCopy(list.head(), count, nullptr); break;
    }
    check(hd.length >= 0 && hd.length <= kHdVideoDataCap);
    writeAll(list, count);
    return 0;
}
