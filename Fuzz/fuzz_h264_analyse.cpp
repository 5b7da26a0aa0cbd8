// H.264 analysers on arbitrary bytes: no read outside the input, and every
// result within its documented range.
#include <cstdint>
#include <cstdlib>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/CodecAnalyseInternal.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/LogFilter.h"

using namespace Norvi::Corvalent;

namespace {

// One input goes through the SPS, frame type and slice header readers in turn, and the first value
// out of range aborts the process, which the fuzzer records as a crash. The checks see only
// returned values and pointers, so a stray read inside an analyser needs a memory sanitizer to
// show up. Logging is switched off once, before the first analysis.
bool quietLogs() {
    CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
    return true;
}

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(const uint8_t* p, uint32_t n, const uint8_t* data, size_t size) {
    return p >= data && n >= 1 && p + n <= data + size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = quietLogs();
    (void)quiet;
    // At least one byte is needed because data[0] is read below. The upper limit keeps size * 8 at
    // or below 524288, well within unsigned.
    if (size == 0 || size > 65536) return 0;
    int len = int(size);

    unsigned w = 0, h = 0, fr = 0, mbsOnly = 0;
    int r = corvalent_stmp_H264Analyse(data, len, &w, &h, &fr, &mbsOnly);
    check(r == -1 || (r >= 4 && r <= 16));
    if (r > 0) check(mbsOnly <= 1);
    // Without a frame rate the VUI is not read, so only a success carries over.
    int r2 = corvalent_stmp_H264Analyse(data, len, &w, &h, nullptr, nullptr);
    if (r >= 0) check(r2 == r);

    H264KeyInfo ki{};
    unsigned svc = 0;
    int off = getH264Specific(data, len, &ki, &svc);
    if (off >= 0) {
        check(off <= len);
        check(inside(ki.sps, ki.spsLen, data, size) && inside(ki.pps, ki.ppsLen, data, size));
        check(svc <= 1);
        corvalent_stmp_H264Analyse(ki.sps, int(ki.spsLen), &w, &h, &fr, &mbsOnly);
    }

    int type = h264FrameTypeByNal(data, unsigned(size));
    check(type == 'I' || type == 'P');
    r = h264FindSpsAnalyse(data, len, &w, &h, &mbsOnly);
    check(r == -1 || (r >= 4 && r <= 16));

    int sliceType = h264ReadSliceType(data, unsigned(size * 8));
    check(sliceType >= -1 && sliceType <= 9);
    int field = h264ReadFieldPicFlag(data, unsigned(size * 8), data[0] % 20);
    check(field == 0 || field == 1);
    // Cuts 0 to 7 bits off the end, so the limit can fall inside a byte. With data[0] = 13, five
    // bits go and the last argument is 4 + 0 = 4.
    field = h264ReadFieldPicFlag(data, unsigned(size * 8 - data[0] % 8), 4 + data[0] % 13);
    check(field == 0 || field == 1);
    return 0;
}
