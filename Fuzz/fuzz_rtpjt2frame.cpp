// The JT/T 1078 depacketiser over arbitrary packets. Input: byte 0 the modes
// (report-loss-only), then packets as a 16-bit big-endian length and the
// bytes. Every packet lives in a buffer of its own exact size and is kept to
// the end of the input, as the frames of several kinds may still point into
// it; a frame must be written with exactly the length announced.
#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzSupport.h"
#include "Media/StreamParser/RtpJT2Frame.h"

using namespace Norvi::Corvalent;
using corvalent_fuzz::check;

namespace {
const bool kQuiet = corvalent_fuzz::quiet();
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    if (size < 1) return 0;
    CRtpJT2Frame r;
    r.SetReportLossOnly(data[0] & 1);
    std::deque<std::vector<uint8_t>> held;
    size_t pos = 1;
    while (pos + 2 <= size && held.size() < 256) {
        size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos) len = size - pos;
        held.emplace_back(data + pos, data + pos + len);
        pos += len;
        const std::vector<uint8_t>& p = held.back();
        const int res = r.PutPacket(p.data(), static_cast<int>(p.size()));
        check(res == -1 || res == 0 || res == 1 || res == 4);
        if (res != 1) continue;
        const int type = r.GetFrameType();
        const int len2 = r.GetFrameLen();
        check(len2 >= 0 && len2 <= CRtpJT2Frame::kMaxFrameBytes);
        std::vector<uint8_t> out(static_cast<size_t>(len2) + 1);
        bool lost = false;
        check(r.GetFrame(out.data(), len2, &lost, type) == len2);
        r.GetFramePts(type);
        r.GetFrameSeq(type);
        r.GetFrameUtc(type);
        r.Reset();
    }
    r.GetEncodeFrameRate();
    return 0;
}
