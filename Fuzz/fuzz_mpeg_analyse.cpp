// MPEG-2 and MPEG-4 video header analysers and the Vorbis configuration
// unpacker on arbitrary bytes: no read outside the input, results in range.
#include <cstdint>
#include <cstdlib>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/CodecAnalyseInternal.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/LogFilter.h"

using namespace Norvi::Corvalent;

namespace {

// Each parser gets the same input independently, and a failed check aborts the process. Where a
// parser can report failure, its outputs are checked only after success, since a rejected input
// promises nothing about them. The sample rate lookup takes a number instead of a buffer, so one
// is built from the leading bytes.
bool quietLogs() {
    CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
    return true;
}

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = quietLogs();
    (void)quiet;
    // 65535 is the largest size that survives the cast to uint16_t below; 65536 would arrive there
    // as 0.
    if (size == 0 || size > 65535) return 0;

    unsigned w = 0, h = 0, fr = 0, ft = 0;
    if (mpeg2VideoAnalyse(data, unsigned(size), &w, &h, &fr, &ft) == 0) {
        check(ft == 'I' || ft == 'P' || ft == 'B');
        check(fr == 0 || fr == 24 || fr == 25 || fr == 30 || fr == 50 || fr == 60);
        check(w <= 4095 && h <= 4095);
    }

    unsigned res = 0;
    int r = mpeg4ParseVol(data, unsigned(size), &w, &h, &res);
    check(r == 0 || r == -1);
    if (r == 0) check(w < 8192 && h < 8192 && res <= 0xFFFF);
    r = mpeg4VolAnalyse(data, int(size), &w, &h);
    check(r == 0 || r == -1);
    int t = mpeg4VopType(data, unsigned(size));
    check(t == 'I' || t == 'P');

    static uint8_t out[6144];
    VorbisHeaderInfo info{0, 0, out, sizeof(out)};
    if (corvalent_stmp_VorbisAnalyse(data, uint16_t(size), &info) == 0) {
        check(info.length <= sizeof(out) && info.length <= size);
        check(info.ident <= 0xFFFFFF);
    }
    // The same input again with room for only 64 bytes, so longer configurations meet the capacity
    // limit.
    VorbisHeaderInfo small{0, 0, out, 64};
    if (corvalent_stmp_VorbisAnalyse(data, uint16_t(size), &small) == 0) check(small.length <= 64);

    // Big-endian: 00 00 AC 44 gives 44100. The first byte is widened before its shift, as 0x80 <<
    // 24 does not fit a signed int.
    uint32_t rate = size >= 4 ? (uint32_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3]) : data[0];
    check(getAAcSampleType(rate) <= 12);
    return 0;
}
