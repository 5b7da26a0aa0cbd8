// Every static reader of private frames over arbitrary bytes. The input is
// read as it is, and once more with its total-length field made to agree
// with its size, so that mutations reach the item walk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/PVFrameInternal.h"
#include "Ostrel/LogFilter.h"

using Norvi::Corvalent::CQVFrame;
using Norvi::Corvalent::CRR_Info;

namespace {

void readAll(uint8_t* buf, int len, unsigned char extraTag) {
    int dataLen = 0;
    const int head = CQVFrame::GetHeaderLength(buf, len, dataLen);
    // A head that is accepted must leave a body that fits.
    if (head != 0 && (head < 24 || dataLen < 0 || head + dataLen + 8 != len)) std::abort();
    if (head == 0 && dataLen != 0 && dataLen != len) std::abort();
    CQVFrame::CheckFrameHeadFlag(buf, len, true);
    CQVFrame::GetAssistFrameSubType(buf, len);
    CQVFrame::GetFrameEnc(buf, len);
    unsigned short ms = 0;
    CQVFrame::get_frame_ms(buf, len, ms);
    CRR_Info crr;
    CQVFrame::get_frame_crr_info(buf, len, crr);
    CQVFrame::PVVideoInfo info;
    CQVFrame::get_frame_video_info(buf, len, info);
    CQVFrame::get_frame_type(buf, len);
    // Large enough for any record a wanted tag fills.
    alignas(8) uint8_t out[64];
    Norvi::Corvalent::get_ext_head_value(buf, len, extraTag, out);
    Norvi::Corvalent::get_ext_head_value(buf, len, extraTag, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Norvi::Corvalent::CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int len = static_cast<int>(size);
    // The last byte picks one more wanted tag; the readers see the whole input.
    const unsigned char tag = size ? data[size - 1] : 0;
    // Exact-size copies, so any read past the end lands in a redzone.
    std::vector<uint8_t> copy(data, data + size);
    readAll(copy.data(), len, tag);
    if (size >= 16) {
        copy.assign(data, data + size);
        const uint32_t total = static_cast<uint32_t>(size);
        for (int i = 0; i < 4; ++i) copy[12 + i] = static_cast<uint8_t>(total >> (8 * i));
        readAll(copy.data(), len, tag);
    }
    return 0;
}
