// H.265 analysers on arbitrary bytes: no read outside the input, and every
// result within its documented range.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/CodecAnalyseInternal.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/LogFilter.h"

using namespace Norvi::Corvalent;

namespace {

// The SPS analyser is reached by two routes: with the output of emulated_prevention, where its
// results are checked, and with the raw input, where only its memory accesses matter. Parameter
// sets are then searched for in the whole input. Last, the SPS and PPS readers fill the state that
// both slice readers run on; if either fails, input bytes take the place of its result, so the
// slice readers still run. A failed check aborts the process.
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
    if (size == 0 || size > 65536) return 0;
    int len = int(size);

    uint8_t buf[512];
    RbspBuffer rbsp{buf, 0, sizeof(buf)};
    if (emulated_prevention(data, len, &rbsp) == 0) {
        check(rbsp.len <= size && rbsp.len <= sizeof(buf));
        unsigned w = 0, h = 0, fr = 0;
        H265SpsInfo info;
        int r = corvalent_stmp_H265Analyse(buf, int(rbsp.len), &w, &h, &info, &fr);
        check(r == 0 || r == -1);
        if (r == 0) check(info.chroma_format_idc <= 3);
        unsigned w2 = 0, h2 = 0;
        int r2 = corvalent_stmp_H265Analyse(buf, int(rbsp.len), &w2, &h2, nullptr, nullptr);
        // Passing null for the optional outputs must not change a successful result. After a
        // failure nothing is compared.
        if (r == 0) check(r2 == 0 && w2 == w && h2 == h);
    }
    // The analyser straight on the input too (callers may hand over bytes as they are).
    unsigned w = 0, h = 0, fr = 0;
    corvalent_stmp_H265Analyse(data, len, &w, &h, nullptr, &fr);

    H265KeyInfo ki{};
    int off = getH265Specific(data, len, &ki);
    if (off >= 0) {
        check(off <= len);
        check(inside(ki.vps, ki.vpsLen, data, size) && inside(ki.sps, ki.spsLen, data, size) &&
              inside(ki.pps, ki.ppsLen, data, size));
    }

    H265NalBuffer nal{data, uint32_t(size)};
    H265SpsParams params;
    // Whatever a failed SPS read leaves unwritten is then zero, not indeterminate, when the slice
    // readers get the structure.
    std::memset(&params, 0, sizeof(params));
    if (h265_decode_nal_sps(&nal, &params) == 0) {
        check(params.log2_ctb_size >= 4 && params.log2_ctb_size <= 6);
        check(params.sps_max_sub_layers >= 1 && params.sps_max_sub_layers <= 7);
    } else {
        // Geometry from the input itself, so the slice reader sees odd sizes too.
        params.pic_width_in_ctbs = size > 2 ? data[1] : 0;
        params.pic_height_in_ctbs = size > 2 ? data[2] : 0;
    }
    H265PpsInfo pps{};
    if (h265ReadPpsInfo(&nal, &pps) != 0) {
        // Bit 0 gives the flag and the top three bits a count from 0 to 7: data[0] = 0xA1 yields 1
        // and 5.
        pps.dependent_slice_segments_enabled_flag = data[0] & 1;
        pps.num_extra_slice_header_bits = data[0] >> 5;
    }
    int t = h265ReadSliceType(&nal, &pps, &params, data[0] % 24);
    check(t >= 0 && t <= 3);
    t = h265FindSliceInfo(data, unsigned(size), &pps, &params);
    check(t >= 0 && t <= 3);
    return 0;
}
