// Codec header analysers against streams that Debian's ffmpeg makes at test
// time (expected values from ffprobe and the trace_headers bitstream filter),
// and against hand-built bitstreams for the edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/CodecAnalyseInternal.h"
#include "codec/BitWriter.h"
#include "codec/FfmpegProbe.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using namespace codec_test;
using corvalent_test::LogCapture;

namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body that
// returns void. In a helper it would leave only the helper, and the test would go on without the
// tools. The do/while makes the whole a single statement that needs its semicolon.
#define REQUIRE_FFMPEG()                                                   \
    do {                                                                   \
        if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"; \
    } while (0)

// Exactly sized heap copy, so a read past the end shows under ASan.
struct HeapBytes {
    // An empty input still gets one byte of storage, so data is a real pointer and the callee sees
    // a length of zero rather than a null argument. The copy is skipped for n of 0, where p may be
    // null.
    explicit HeapBytes(const uint8_t* p, size_t n) : size(n), data(new uint8_t[n ? n : 1]) {
        if (n) std::memcpy(data.get(), p, n);
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Removing escape bytes can only shorten the data, so a buffer of n + 16 bytes leaves room. The
// result ends where emulated_prevention stops, at the end of the input or at a start code behind
// the unit. A failure comes back as an empty vector, which a caller has to check before it steps
// over a NAL header.
std::vector<uint8_t> unescape(const uint8_t* p, size_t n) {
    std::vector<uint8_t> buf(n + 16);
    RbspBuffer rb{buf.data(), 0, uint32_t(buf.size())};
    if (emulated_prevention(p, int(n), &rb) != 0) return {};
    buf.resize(rb.len);
    return buf;
}

char pictLetter(char ffprobeType) { return ffprobeType == 'I' ? 'I' : ffprobeType == 'B' ? 'B' : 'P'; }

// ---------------------------------------------------------------- H.264 builders

struct H264Sps {
    // The defaults describe a baseline picture of 120 x 16 = 1920 by 68 x 16 = 1088 samples
    // without cropping or VUI. A test changes only the fields it is about, so each default is part
    // of the expected values elsewhere.
    int profile = 66;
    // Written only for the profiles listed in buildH264Sps. For others, such as 66 or 77, the
    // value is ignored and the stream is 4:2:0 by definition.
    int chromaFormat = 1;
    bool separatePlanes = false;
    bool scaling = false;
    // The analyser returns this value plus 4 on success, which is why so many tests expect 6. The
    // same sum is the width in bits of frame_num in a slice header.
    int log2MaxFrameNumMinus4 = 2;
    int pocType = 0;
    // Used only with pocType 1. Its size is written as the count and its values follow, so an
    // empty vector is a valid cycle of length 0.
    std::vector<int> pocCycle;
    int widthMbs = 120;
    // A map unit is 16 rows when frameMbsOnly is set and 32 rows otherwise. 34 units of an
    // interlaced stream thus give the same 1088 rows as 68 units of a progressive one.
    int heightMapUnits = 68;
    bool frameMbsOnly = true;
    bool crop = false;
    // These count crop units, not samples, and the size of a unit depends on the chroma format and
    // on frameMbsOnly. In 4:2:0 progressive video a bottom offset of 4 removes 8 rows. Nothing is
    // written unless crop is set.
    int crop4[4] = {0, 0, 0, 0};  // left, right, top, bottom
    bool vui = false;
    int aspectIdc = -1;  // -1: no aspect ratio info
    bool videoSignal = false;
    bool chromaLoc = false;
    bool timing = false;
    uint32_t numUnitsInTick = 1;
    // H.264 counts two ticks to a frame, so a scale of 50 over 1 unit means 25 frames a second,
    // not 50.
    uint32_t timeScale = 50;
    bool fixedFrameRate = true;
};

// One scaling_list(): a mix of plain deltas and a list that falls back to
// the default matrix (first next value 0) or repeats its last value.
void writeScalingList(BitWriter& bw, int size, int pattern) {
    // The pattern picks one of three shapes by its remainder: 0 is the default matrix, 1 is a
    // complete list of non-zero values, 2 is a list that breaks off halfway. The caller passes the
    // list index, so neighbouring lists have different lengths in bits and a wrong skip of one
    // shows in the fields behind it.
    if (pattern % 3 == 0) {
        bw.se(-8);  // nextScale 0 at j = 0: use the default matrix
        return;
    }
    // H.264 starts every list from a previous scale of 8, so the first delta is taken against 8.
    // That is also why the -8 above gives 0 at once.
    int last = 8;
    for (int j = 0; j < size; ++j) {
        // Remainder 1 yields 16 to 55 and never 0, so all deltas are written. Remainder 2 counts
        // up from 20 for half the list and then gives 0: with 16 entries the values are 20 to 27,
        // and the ninth delta is 0 - 27 = -27.
        int next = (pattern % 3 == 1) ? 16 + (j * 3 + pattern) % 40 : (j < size / 2 ? 20 + j : 0);
        int delta = next - last;
        // A delta must lie in -128 to 127, and the decoder adds it modulo 256. Going from 8 to 200
        // would be 192, which is written as -64; the decoder gets 8 - 64 = -56, and -56 + 256 =
        // 200.
        if (delta > 127) delta -= 256;
        if (delta < -128) delta += 256;
        bw.se(delta);
        // The delta that leads to 0 has to be in the stream before the return, since it is what
        // tells the decoder to stop reading. Any delta after it would be taken for the next syntax
        // element.
        if (next == 0) return;  // the rest repeats the last value
        last = next;
    }
}

// Writes the syntax elements in the order of the standard, with each optional group behind the
// flag that announces it. One bit too many or too few shifts everything after it, which is what
// makes the size and the frame rate good witnesses that the analyser skipped the earlier fields
// correctly.
std::vector<uint8_t> buildH264Sps(const H264Sps& s) {
    BitWriter bw;
    // Profile, constraint flags, level and seq_parameter_set_id 0. The first three have fixed
    // widths, so the first variable-length code begins 24 bits into the payload.
    bw.u(s.profile, 8).u(0, 8).u(40, 8).ue(0);
    // Only these profiles carry the chroma format, bit depths and scaling matrices. In the others
    // log2_max_frame_num_minus4 follows the id directly, so a parser with a different list reads
    // the wrong field next.
    if (s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 244 || s.profile == 44 ||
        s.profile == 83 || s.profile == 86 || s.profile == 118 || s.profile == 128) {
        bw.ue(s.chromaFormat);
        if (s.chromaFormat == 3) bw.flag(s.separatePlanes);
        bw.ue(0).ue(0).flag(false).flag(s.scaling);
        if (s.scaling) {
            // Six 4x4 lists come first, then two 8x8 lists, or six of them in 4:4:4. That is why
            // the size passed below changes from 16 to 64 at index 6.
            int lists = s.chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                // List 2 is announced as absent, so a flag without a list behind it is covered
                // too. The remaining lists still use all three patterns: 0, 3, 6 and 9 the
                // default, 1, 4, 7 and 10 complete, 5, 8 and 11 cut short.
                bool present = i != 2;
                bw.flag(present);
                if (present) writeScalingList(bw, i < 6 ? 16 : 64, i);
            }
        }
    }
    bw.ue(s.log2MaxFrameNumMinus4).ue(s.pocType);
    // Type 0 has one more field and type 1 a whole group. Types 2 and 3 add nothing here; 3 is not
    // a legal type and serves as a rejected value.
    if (s.pocType == 0) bw.ue(2);
    if (s.pocType == 1) {
        // The always-zero flag, the two signed offsets and the cycle length. The signed values are
        // there so that a reader that mixes up signed and unsigned codes is still judged by what
        // follows them.
        bw.flag(false).se(-3).se(2).ue(s.pocCycle.size());
        for (int v : s.pocCycle) bw.se(v);
    }
    // One reference frame, no gaps in frame_num, then width and height as value minus one: 120
    // macroblocks are coded as 119. The last flag decides whether the next one exists.
    bw.ue(1).flag(false).ue(s.widthMbs - 1).ue(s.heightMapUnits - 1).flag(s.frameMbsOnly);
    // mb_adaptive_frame_field_flag exists only when field coding is allowed.
    // direct_8x8_inference_flag comes after it in either case.
    if (!s.frameMbsOnly) bw.flag(true);
    bw.flag(true).flag(s.crop);
    if (s.crop)
        for (int c : s.crop4) bw.ue(c);
    bw.flag(s.vui);
    if (s.vui) {
        bw.flag(s.aspectIdc >= 0);
        if (s.aspectIdc >= 0) {
            bw.u(s.aspectIdc, 8);
            // Index 255 means an explicit ratio, which adds two 16-bit numbers. Other indexes end
            // after their 8 bits.
            if (s.aspectIdc == 255) bw.u(16, 16).u(11, 16);
        }
        bw.flag(true).flag(false);  // overscan
        bw.flag(s.videoSignal);
        // The colour description flag is set, so three bytes of colour data follow. Together with
        // the chroma location group this puts a variable amount of data in front of the timing.
        if (s.videoSignal) bw.u(5, 3).flag(false).flag(true).u(1, 8).u(1, 8).u(1, 8);
        bw.flag(s.chromaLoc);
        if (s.chromaLoc) bw.ue(1).ue(2);
        bw.flag(s.timing);
        // With 1 tick unit and a small time scale these 64 bits are nearly all zero. They are what
        // makes emulation prevention necessary in many of the SPSs built here.
        if (s.timing) bw.u(s.numUnitsInTick, 32).u(s.timeScale, 32).flag(s.fixedFrameRate);
        // With both HRD flags clear, low_delay_hrd_flag is absent, so four flags are the complete
        // rest of the VUI.
        bw.flag(false).flag(false).flag(false).flag(false);  // hrd, pic_struct, bitstream_restriction
    }
    bw.trailing();
    std::vector<uint8_t> nal{0x67};
    // Only the payload is escaped and the NAL header byte is put in front afterwards. The result
    // starts at the header, without a start code; callers add one with concat.
    auto esc = escapeRbsp(bw.data());
    nal.insert(nal.end(), esc.begin(), esc.end());
    return nal;
}

// Makes a slice header just long enough for the readers under test. frameNumBits has to equal the
// log2 of max_frame_num of the SPS that the slice goes with, and a negative fieldPic leaves the
// field flag out, as for a stream with frame_mbs_only_flag set. Unlike the SPS builder it does not
// pass the payload through escapeRbsp.
std::vector<uint8_t> h264Slice(int nalType, int firstMb, int sliceType, int frameNumBits, int frameNum,
                               int fieldPic) {
    BitWriter bw;
    bw.ue(firstMb).ue(sliceType).ue(0).u(frameNum, frameNumBits);
    if (fieldPic >= 0) bw.flag(fieldPic != 0).flag(false);
    bw.ue(0).u(0xA5, 8).trailing();  // idr_pic_id and some slice data
    // The low five bits hold the NAL type and 0x60 sets the reference bits, so type 5 becomes
    // 0x65.
    std::vector<uint8_t> nal{uint8_t(0x60 | nalType)};
    auto d = bw.data();
    nal.insert(nal.end(), d.begin(), d.end());
    return nal;
}

const std::vector<uint8_t> kH264Pps{0x68, 0xCE, 0x38, 0x80};

// ---------------------------------------------------------------- H.265 builders

struct H265Rps {
    // An inter set is derived from the set before it, so the first set of an SPS must leave this
    // false: no flag is written for index 0, and the reader would take the fields for an explicit
    // set. neg and pos are ignored for an inter set.
    bool inter = false;
    uint32_t deltaIdxMinus1 = 0;  // written only in a slice header
    // Needs one entry more than the set it is derived from has pictures, as the last entry stands
    // for the reference set's own offset. A set with 3 negative and 1 positive pictures calls for
    // 5 entries.
    std::vector<bool> used;       // inter: used_by_curr_pic_flag of each entry
    // Holds values only for the false entries of used, in order, not one for each entry. Missing
    // values are written as false.
    std::vector<bool> useDelta;   // inter: use_delta_flag where used is 0
    int neg = 0, pos = 0;
};

// Describes an SPS of 1920 x 1088 at 25 frames a second with one sub-layer and one reference set.
// Unlike the H.264 counterpart it has a VUI with timing by default, so a test of a missing frame
// rate has to switch that off.
struct H265Sps {
    int maxSubLayersMinus1 = 0;
    bool subProfilePresent = false;
    bool subLevelPresent = false;
    int profileIdc = 1;
    // The level is coded as 30 times its number, so 123 is level 4.1.
    int levelIdc = 123;
    // Flag j of the compatibility list sits at bit 31 - j. 0x60000000 thus sets flags 1 and 2.
    uint32_t compat = 0x60000000;
    uint64_t constraint = 0x900000000000ULL;  // progressive, frame only
    int tier = 0;
    uint32_t spsId = 0;
    int chroma = 1;
    int width = 1920, height = 1088;
    bool conf = false;
    // Left, right, top and bottom, in chroma units: with 4:2:0 each counts for two luma samples,
    // with 4:2:2 only the horizontal ones do, with 4:4:4 none.
    int conf4[4] = {0, 0, 0, 0};
    int depthLuma = 0, depthChroma = 0;
    // Besides its own field this sets the width of each long-term picture entry, which is this
    // value plus 4 bits.
    int pocLsbMinus4 = 4;
    // When set, the ordering information is written for each sub-layer; otherwise only once, for
    // the highest.
    bool orderingAll = true;
    int minCbMinus3 = 0, diffCb = 3;
    bool scalingEnabled = false, scalingData = false;
    bool pcm = false;
    std::vector<H265Rps> rps{H265Rps{false, 0, {}, {}, 2, 1}};
    bool longTerm = false;
    int numLongTerm = 0;
    bool vui = true;
    bool vuiFlagOnly = false;  // vui_parameters_present_flag set, then the SPS ends
    bool defaultDisplayWindow = false;
    bool timing = true;
    // H.265 ticks once per picture, so 25 over 1 is 25 frames a second. The same numbers in an
    // H.264 VUI would mean half of that.
    uint32_t numUnitsInTick = 1, timeScale = 25;
};

// idx is the position of the set and count the number of sets in the SPS. The flag for an inter
// set is left out at index 0, because there is no earlier set to derive from.
void writeH265Rps(BitWriter& bw, const H265Rps& r, size_t idx, size_t count) {
    if (idx != 0) bw.flag(r.inter);
    if (r.inter) {
        // An index equal to the count belongs to a set in a slice header, which may name any
        // earlier set. In the SPS the index stays below the count and the set directly before is
        // meant.
        if (idx == count) bw.ue(r.deltaIdxMinus1);
        // Sign 0 and absolute value minus one of 0 make a shift of +1, applied to every picture of
        // the reference set.
        bw.flag(false).ue(0);
        size_t d = 0;
        for (bool used : r.used) {
            bw.flag(used);
            // The second flag exists only for an entry that is not used. Writing it for a used one
            // would put the rest of the SPS out of step.
            if (!used) bw.flag(d < r.useDelta.size() ? bool(r.useDelta[d++]) : false);
        }
    } else {
        bw.ue(r.neg).ue(r.pos);
        // Distances are coded as the gap to the previous picture minus one, and the gap here grows
        // by one each time. With neg 3 and pos 1 the pictures lie at -1, -3, -6, and, as the
        // positive side starts again from 0, at +4.
        for (int i = 0; i < r.neg + r.pos; ++i) bw.ue(i).flag(true);
    }
}

// Returns the payload without emulation prevention, the form the H.265 parsers take. With the
// header it suits corvalent_stmp_H265Analyse; without it, h265_decode_nal_sps, or h265Nal, which
// puts its own header in front and escapes.
std::vector<uint8_t> buildH265SpsRbsp(const H265Sps& s, bool withHeader = true) {
    BitWriter bw;
    // The two header bytes for NAL type 33: (0x42 >> 1) & 63 = 33.
    if (withHeader) bw.u(0x4201, 16);
    bw.u(0, 4).u(s.maxSubLayersMinus1, 3).flag(true);
    // General profile, tier and level take 2 + 1 + 5 + 32 + 48 + 8 = 96 bits. With the 8 bits
    // written before, this leaves the sub-layer flags on a byte boundary.
    bw.u(0, 2).u(s.tier, 1).u(s.profileIdc, 5).u(s.compat, 32).u(s.constraint, 48).u(s.levelIdc, 8);
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) bw.flag(s.subProfilePresent).flag(s.subLevelPresent);
    // As soon as there is a sub-layer below the highest, the flag pairs are filled up to eight.
    // With two such layers that is 2 x 2 + 6 x 2 = 16 bits. With none, neither flags nor filling
    // exist.
    if (s.maxSubLayersMinus1 > 0)
        for (int i = s.maxSubLayersMinus1; i < 8; ++i) bw.u(0, 2);
    // The data of the sub-layers comes after all their flags, not interleaved with them. A profile
    // takes 8 + 32 + 48 = 88 bits and a level 8.
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) {
        if (s.subProfilePresent) bw.u(0x01, 8).u(0x60000000, 32).u(0x900000000000ULL, 48);
        if (s.subLevelPresent) bw.u(90, 8);
    }
    bw.ue(s.spsId).ue(s.chroma);
    if (s.chroma == 3) bw.flag(false);
    bw.ue(s.width).ue(s.height).flag(s.conf);
    if (s.conf)
        for (int c : s.conf4) bw.ue(c);
    bw.ue(s.depthLuma).ue(s.depthChroma).ue(s.pocLsbMinus4).flag(s.orderingAll);
    for (int i = s.orderingAll ? 0 : s.maxSubLayersMinus1; i <= s.maxSubLayersMinus1; ++i) bw.ue(4).ue(2).ue(5);
    // The first two set the coding block sizes from which the CTB size follows: 0 + 3 and 3 more
    // give log2 6, so 64 samples. The other four describe transform blocks and have to be skipped
    // by the parser.
    bw.ue(s.minCbMinus3).ue(s.diffCb).ue(0).ue(3).ue(1).ue(1);
    bw.flag(s.scalingEnabled);
    if (s.scalingEnabled) {
        bw.flag(s.scalingData);
        if (s.scalingData) {
            // There are six matrices for each of the first three sizes, but only 0 and 3 for
            // 32x32, hence the step of 3. That makes 6 + 6 + 6 + 2 = 20 lists.
            for (int sizeId = 0; sizeId < 4; ++sizeId)
                for (int m = 0; m < 6; m += sizeId == 3 ? 3 : 1) {
                    // Alternates between coded and predicted lists and shifts the pattern with the
                    // size, so both forms occur in each size. For 4x4 the matrices 0, 2 and 4 are
                    // coded; for 32x32 it is matrix 3.
                    bool explicitList = (m + sizeId) % 2 == 0;
                    bw.flag(explicitList);
                    if (!explicitList) {
                        // A distance of 0 refers to the default list, so nothing more follows for
                        // this matrix.
                        bw.ue(0);
                        continue;
                    }
                    // A list has at most 64 coefficients: 16 for 4x4 and 64 for all larger sizes,
                    // which are scaled up from an 8x8 grid. The two largest sizes send their DC
                    // value separately in front.
                    int coefs = std::min(64, 1 << (4 + (sizeId << 1)));
                    if (sizeId > 1) bw.se(8);
                    for (int i = 0; i < coefs; ++i) bw.se((i % 5) - 2);
                }
        }
    }
    bw.flag(false).flag(true).flag(s.pcm);
    // Two 4-bit sample depths, two block sizes and the loop filter flag, all present only if pcm
    // is on.
    if (s.pcm) bw.u(7, 4).u(7, 4).ue(0).ue(1).flag(false);
    bw.ue(s.rps.size());
    for (size_t i = 0; i < s.rps.size(); ++i) writeH265Rps(bw, s.rps[i], i, s.rps.size());
    bw.flag(s.longTerm);
    if (s.longTerm) {
        bw.ue(s.numLongTerm);
        // The width of a long-term entry is not fixed: it is log2_max_pic_order_cnt_lsb, 8 bits
        // with the default of 4. A parser that failed to keep that value from earlier in the SPS
        // loses its place here.
        for (int i = 0; i < s.numLongTerm; ++i) bw.u(i, s.pocLsbMinus4 + 4).flag(true);
    }
    // Two coding tool flags come between the reference pictures and the VUI flag. vuiFlagOnly
    // raises the same flag as vui but ends the SPS straight after it.
    bw.flag(true).flag(true).flag(s.vui || s.vuiFlagOnly);
    if (s.vuiFlagOnly) return bw.trailing().data();
    if (s.vui) {
        // Puts an explicit aspect ratio, colour description and chroma location in front of the
        // timing. The fields before the time scale thus have fixed, byte-sized and variable-length
        // forms.
        bw.flag(true).u(255, 8).u(4, 16).u(3, 16);  // extended SAR
        bw.flag(false);
        bw.flag(true).u(5, 3).flag(false).flag(true).u(1, 8).u(1, 8).u(1, 8);
        bw.flag(true).ue(0).ue(0);
        bw.flag(false).flag(false).flag(false);
        bw.flag(s.defaultDisplayWindow);
        if (s.defaultDisplayWindow) bw.ue(1).ue(2).ue(3).ue(4);
        bw.flag(s.timing);
        // The two flags after the numbers say that no picture count per tick and no HRD data
        // follow.
        if (s.timing) bw.u(s.numUnitsInTick, 32).u(s.timeScale, 32).flag(false).flag(false);
        bw.flag(false);
    }
    bw.flag(false);  // sps_extension_present_flag
    bw.trailing();
    return bw.data();
}

// The type goes in the upper part of the first byte, above one bit of the layer id. The 0x01
// stands for layer 0 and the lowest temporal id, which is coded plus one. Only the payload is
// escaped.
std::vector<uint8_t> h265Nal(int type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> nal{uint8_t(type << 1), 0x01};
    auto esc = escapeRbsp(payload);
    nal.insert(nal.end(), esc.begin(), esc.end());
    return nal;
}

// Builds what follows the two NAL header bytes. The flags that the parser learns from the PPS and
// the SPS are passed in separately here, so the caller must give the parser matching ones, or
// deliberately others to test a refusal.
std::vector<uint8_t> h265SliceRbsp(int nalType, bool first, bool dependentFlagPresent, bool dependent,
                                   unsigned addressBits, uint32_t address, unsigned extraBits, int sliceType) {
    BitWriter bw;
    bw.flag(first);
    // Types 16 to 23 carry no_output_of_prior_pics_flag in front of the PPS id.
    if (nalType >= 16 && nalType <= 23) bw.flag(false);
    bw.ue(0);
    if (!first) {
        // The first segment has neither flag nor address, since it starts at block 0. For later
        // ones the dependent flag exists only if the PPS enables it, and addressBits must be the
        // number of bits needed to count the CTBs of the picture.
        if (dependentFlagPresent) bw.flag(dependent);
        bw.u(address, addressBits);
    }
    if (!dependent) {
        // The reserved bits announced by the PPS precede slice_type. A dependent segment has
        // neither, as it takes over the values of the segment before it.
        bw.u(0, extraBits).ue(sliceType);
    }
    bw.u(0x5A, 8).trailing();
    return bw.data();
}

// ---------------------------------------------------------------- MPEG builders

std::vector<uint8_t> mpeg2SequenceHeader(int w, int h, int frameRateCode) {
    // Width and height have 12 bits each, so 4095 is the largest value. All fields together come
    // to 96 bits, and the next start code can follow without any filling.
    BitWriter bw;
    bw.u(0x000001B3, 32).u(w, 12).u(h, 12).u(2, 4).u(frameRateCode, 4);
    bw.u(0x3FFFF, 18).flag(true).u(112, 10).flag(false).flag(false).flag(false);
    return bw.data();
}

std::vector<uint8_t> mpeg2Gop() { return {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40}; }

// Type 1 is I, 2 is P and 3 is B. Other values are written as they are, for the test of reserved
// types.
std::vector<uint8_t> mpeg2Picture(int type) {
    BitWriter bw;
    bw.u(0x00000100, 32).u(2, 10).u(type, 3).u(0xFFFF, 16);
    // P and B pictures carry a forward motion vector range of 4 bits, B pictures a backward one
    // too. align() then fills up to a byte, because the slice's start code has to begin on one.
    if (type == 2 || type == 3) bw.u(0x7, 4);
    if (type == 3) bw.u(0x7, 4);
    bw.flag(false).align();
    auto d = bw.data();
    // a slice with some data
    std::vector<uint8_t> slice{0x00, 0x00, 0x01, 0x01, 0x13, 0xF8, 0x7D, 0x29, 0x48, 0x8B, 0x94, 0xA5};
    d.insert(d.end(), slice.begin(), slice.end());
    return d;
}

// The defaults give a rectangular layer of 352 x 288 with 30000 ticks a second and no optional
// group. Each flag adds its group ahead of the size, so reading the size correctly proves the
// group was skipped.
struct Mpeg4Vol {
    int width = 352, height = 288;
    uint32_t resolution = 30000;
    int shape = 0;
    bool objectLayerId = false;
    int verid = 1;
    int aspect = 1;
    bool volControl = false;
    bool vbv = false;
    bool fixedVopRate = false;
    uint32_t fixedIncrement = 1001;
};

std::vector<uint8_t> mpeg4Vol(const Mpeg4Vol& v) {
    BitWriter bw;
    bw.u(0x00000120, 32).flag(false).u(1, 8).flag(v.objectLayerId);
    // The version written here also matters later: the grayscale shape has an extra field only for
    // a version other than 1.
    if (v.objectLayerId) bw.u(v.verid, 4).u(1, 3);
    bw.u(v.aspect, 4);
    if (v.aspect == 15) bw.u(12, 8).u(11, 8);
    bw.flag(v.volControl);
    if (v.volControl) {
        bw.u(1, 2).flag(true).flag(v.vbv);
        // The buffer values are split into halves, each followed by a marker bit set to 1.
        if (v.vbv) bw.u(0x5555, 15).flag(true).u(0x2AAA, 15).flag(true).u(0x1234, 15).flag(true).u(5, 3);
        if (v.vbv) bw.u(0x3FF, 11).flag(true).u(0x7FFF, 15).flag(true);
    }
    bw.u(v.shape, 2);
    if (v.shape == 3 && v.verid != 1) bw.u(0, 4);
    bw.flag(true).u(v.resolution, 16).flag(true).flag(v.fixedVopRate);
    if (v.fixedVopRate) {
        // The increment has as many bits as resolution - 1 needs, at least 1 and at most 16. 25
        // gives 24 and 5 bits, 30000 gives 29999 and 15 bits, 1 gives 0 and still 1 bit.
        unsigned bits = 1;
        while (bits < 16 && ((v.resolution - 1) >> bits)) ++bits;
        bw.u(v.fixedIncrement, bits);
    }
    // Only a rectangular layer has a size in its header. With the other shapes the parser finds
    // none and the tests expect it to fail.
    if (v.shape == 0) bw.flag(true).u(v.width, 13).flag(true).u(v.height, 13).flag(true);
    bw.flag(false).flag(true).flag(false).trailing();
    return bw.data();
}

const std::vector<uint8_t> kMpeg4Vos{0x00, 0x00, 0x01, 0xB0, 0x01};
const std::vector<uint8_t> kMpeg4Vo{0x00, 0x00, 0x01, 0xB5, 0x09};  // no identifier, type 1 (video), no signal type
const std::vector<uint8_t> kMpeg4VideoObject{0x00, 0x00, 0x01, 0x00};

} // namespace

// ============================================================================
// H.264 against libx264 streams

struct H264StreamCase {
    // name serves as the stream's name in makeStream and as the test's suffix, so it has to be
    // unique and made of letters, digits and underscores. input is the lavfi source, args the
    // encoder options in front of the codec and format.
    const char* name;
    const char* input;
    const char* args;
};

// Found by googletest through argument-dependent lookup. Without it a failing case would be shown
// as raw bytes of three pointers.
void PrintTo(const H264StreamCase& c, std::ostream* os) { *os << c.name; }

class H264Streams : public ::testing::TestWithParam<H264StreamCase> {};

// Encodes a stream, takes the expected values from ffprobe and the header trace, and runs the
// readers over the very same bytes. The SPS is read three ways, alone, with the key frame behind
// it and by searching the frame, and all three must agree. Then each slice of each packet is
// compared with its traced header.
TEST_P(H264Streams, MatchesFfprobeAndTraceHeaders) {
    REQUIRE_FFMPEG();
    const H264StreamCase& c = GetParam();
    std::string path = makeStream(c.name, c.input, std::string(c.args) + " -c:v libx264 -f h264");
    ASSERT_FALSE(path.empty()) << "ffmpeg could not encode " << c.name;
    std::vector<uint8_t> file = readFile(path);
    StreamInfo si = probeStream(path);
    std::vector<Packet> packets = probePackets(path);
    auto trace = traceHeaders(path);
    const TraceUnit* spsT = findUnit(trace, "Sequence Parameter Set");
    ASSERT_NE(spsT, nullptr);
    ASSERT_FALSE(packets.empty());
    // The traces are grouped by packet. With equal counts packets[k] and trace[k] describe the
    // same access unit, which the loop further down depends on.
    ASSERT_EQ(packets.size(), trace.size());

    // Parameter sets of the first key frame.
    const uint8_t* key = file.data() + packets[0].pos;
    int keyLen = int(packets[0].size);
    H264KeyInfo ki{};
    // Starts from a value that is neither 0 nor 1, so the check below shows that the function
    // wrote it.
    unsigned svc = 7;
    int off = getH264Specific(key, keyLen, &ki, &svc);
    ASSERT_GT(off, 0);
    EXPECT_EQ(svc, 0u);
    ASSERT_NE(ki.sps, nullptr);
    ASSERT_NE(ki.pps, nullptr);
    EXPECT_EQ(ki.sps[0] & 31, 7);
    EXPECT_EQ(ki.pps[0] & 31, 8);
    EXPECT_NE(ki.sps[ki.spsLen - 1], 0) << "a NAL unit never ends in a zero byte";
    EXPECT_NE(ki.pps[ki.ppsLen - 1], 0);
    EXPECT_EQ(std::memcmp(key + off, "\0\0\1", 3), 0) << "the offset is the start code after the later unit";

    // 4242 and 9 cannot come from these streams. They tell an output that was left alone from one
    // that was set.
    unsigned w = 0, h = 0, fr = 4242, mbsOnly = 9;
    int r = corvalent_stmp_H264Analyse(ki.sps, int(ki.spsLen), &w, &h, &fr, &mbsOnly);
    // The return value is the width of frame_num in bits. It is kept in r, because
    // h264ReadFieldPicFlag needs it to step over that field.
    EXPECT_EQ(r, spsT->get("log2_max_frame_num_minus4") + 4);
    EXPECT_EQ(int(w), si.width);
    EXPECT_EQ(int(h), si.height);
    EXPECT_EQ(int(mbsOnly), spsT->get("frame_mbs_only_flag"));
    // The frame rate is a whole number rounded down: 30000/1001 gives 29. The integer division on
    // the right side rounds in the same way.
    if (spsT->get("fixed_frame_rate_flag", 0) == 1)
        EXPECT_EQ(int(fr), si.rateNum / si.rateDen);
    else
        EXPECT_EQ(fr, 4242u) << "no fixed frame rate: the caller's value stays";

    // The same SPS with the rest of the key frame behind it.
    ASSERT_GE(keyLen - int(ki.sps - key), 512);
    unsigned w2 = 0, h2 = 0, fr2 = 4242, mbsOnly2 = 9;
    // Now the length covers the PPS and the slices as well. The results must not change, so the
    // parser has to leave what lies behind the SPS out of account.
    EXPECT_EQ(corvalent_stmp_H264Analyse(ki.sps, keyLen - int(ki.sps - key), &w2, &h2, &fr2, &mbsOnly2), r);
    EXPECT_EQ(w2, w);
    EXPECT_EQ(h2, h);
    EXPECT_EQ(fr2, fr);
    EXPECT_EQ(mbsOnly2, mbsOnly);

    unsigned w3 = 0, h3 = 0, mbsOnly3 = 9;
    EXPECT_EQ(h264FindSpsAnalyse(key, keyLen, &w3, &h3, &mbsOnly3), r);
    EXPECT_EQ(int(w3), si.width);
    EXPECT_EQ(int(h3), si.height);
    EXPECT_EQ(mbsOnly3, mbsOnly);

    // Every packet: frame type, and the slice type (and field flag) of each slice.
    for (size_t k = 0; k < packets.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        const uint8_t* p = file.data() + packets[k].pos;
        HeapBytes hb(p, packets[k].size);
        // B pictures count as P here: the function tells key frames from the rest and no more.
        EXPECT_EQ(h264FrameTypeByNal(hb.data.get(), unsigned(hb.size)), packets[k].pictType == 'I' ? 'I' : 'P');
        std::vector<const TraceUnit*> slicesT;
        for (const TraceUnit& u : trace[k])
            if (u.title == "Slice Header") slicesT.push_back(&u);
        // Counts the slices found in the bytes and so pairs them with the traced ones in order.
        // The check after the loop shows that none was missed.
        size_t s = 0;
        for (const NalSpan& n : splitAnnexB(hb.data.get(), hb.size)) {
            int type = hb.data[n.offset] & 31;
            // Types 1 and 5 are the slices of ordinary and of IDR pictures. Parameter sets, SEI
            // and delimiters have no slice header and must not use up a traced one.
            if (type != 1 && type != 5) continue;
            ASSERT_LT(s, slicesT.size());
            const TraceUnit& st = *slicesT[s++];
            EXPECT_EQ(type, st.get("nal_unit_type"));
            // The readers start behind the NAL header byte and take their length in bits. A copy
            // of the single slice makes a read into the next unit visible.
            HeapBytes sl(hb.data.get() + n.offset + 1, n.length - 1);
            EXPECT_EQ(h264ReadSliceType(sl.data.get(), unsigned(sl.size * 8)), st.get("slice_type"));
            // The flag is in the stream only if the SPS allows field coding, so for progressive
            // streams there is nothing to compare.
            if (st.has("field_pic_flag")) {
                EXPECT_EQ(h264ReadFieldPicFlag(sl.data.get(), unsigned(sl.size * 8), unsigned(r)),
                          st.get("field_pic_flag"));
            }
        }
        EXPECT_EQ(s, slicesT.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Libx264, H264Streams,
    ::testing::Values(
        H264StreamCase{"baseline", "testsrc=size=320x240:rate=25",
                       "-frames:v 10 -pix_fmt yuv420p -profile:v baseline -x264-params keyint=5:scenecut=0:force-cfr=1"},
        H264StreamCase{"main_bframes", "testsrc=size=352x288:rate=30000/1001",
                       "-frames:v 12 -pix_fmt yuv420p -profile:v main -bf 2 "
                       "-x264-params keyint=6:scenecut=0:force-cfr=1"},
        // x264 sends its matrices in the PPS; SPS matrices are covered by hand-built streams.
        H264StreamCase{"high_scaling_matrices", "testsrc=size=640x360:rate=50",
                       "-frames:v 6 -pix_fmt yuv420p -profile:v high -x264-params cqm=jvt:keyint=3:scenecut=0:force-cfr=1"},
        H264StreamCase{"high_1080p_cropped", "testsrc=size=1920x1080:rate=25",
                       "-frames:v 3 -pix_fmt yuv420p -preset veryfast -profile:v high -x264-params force-cfr=1"},
        H264StreamCase{"interlaced", "testsrc=size=720x576:rate=25",
                       "-frames:v 6 -pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1:tff=1:force-cfr=1"},
        H264StreamCase{"high444_1080p_scaling_matrices", "testsrc=size=1920x1080:rate=30",
                       "-frames:v 2 -pix_fmt yuv444p -preset ultrafast -profile:v high444 "
                       "-x264-params cqm=jvt:force-cfr=1"},
        H264StreamCase{"high422_1080p_interlaced", "testsrc=size=1920x1080:rate=25",
                       "-frames:v 2 -pix_fmt yuv422p -preset ultrafast -profile:v high422 -flags +ildct+ilme "
                       "-x264-params interlaced=1:force-cfr=1"},
        // Crop offsets rewritten by h264_metadata: the crop unit follows the chroma format.
        H264StreamCase{"high444_odd_crop", "testsrc=size=640x480:rate=25",
                       "-frames:v 2 -pix_fmt yuv444p -preset ultrafast -profile:v high444 -x264-params force-cfr=1 "
                       "-bsf:v h264_metadata=crop_left=1:crop_right=2:crop_top=3:crop_bottom=5"},
        H264StreamCase{"high422_odd_crop", "testsrc=size=640x480:rate=25",
                       "-frames:v 2 -pix_fmt yuv422p -preset ultrafast -profile:v high422 -x264-params force-cfr=1 "
                       "-bsf:v h264_metadata=crop_left=2:crop_bottom=7"},
        H264StreamCase{"monochrome_odd_crop", "testsrc=size=640x480:rate=25",
                       "-frames:v 2 -pix_fmt gray -preset ultrafast -profile:v high -x264-params force-cfr=1 "
                       "-bsf:v h264_metadata=crop_left=1:crop_bottom=7"},
        H264StreamCase{"interlaced_crop", "testsrc=size=720x576:rate=25",
                       "-frames:v 2 -pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1:force-cfr=1 "
                       "-bsf:v h264_metadata=crop_top=4:crop_bottom=8:crop_right=6"},
        H264StreamCase{"variable_rate", "testsrc=size=320x240:rate=25", "-frames:v 4 -pix_fmt yuv420p"},
        // Slow sources with sizes off the macroblock grid, B-frames among them.
        H264StreamCase{"rate5_1366x766_bframes", "testsrc=size=1366x766:rate=5",
                       "-frames:v 8 -pix_fmt yuv420p -profile:v high -bf 3 -x264-params keyint=8:scenecut=0:force-cfr=1"},
        H264StreamCase{"rate7_5_426x238_bframes", "testsrc=size=426x238:rate=15/2",
                       "-frames:v 8 -pix_fmt yuv420p -profile:v main -bf 2 -x264-params keyint=4:scenecut=0:force-cfr=1"},
        H264StreamCase{"rate1_174x98", "testsrc=size=174x98:rate=1",
                       "-frames:v 3 -pix_fmt yuv420p -profile:v baseline -x264-params force-cfr=1"}),
    [](const ::testing::TestParamInfo<H264StreamCase>& i) { return std::string(i.param.name); });

// ============================================================================
// H.264 hand-built edges

namespace {

// The expected size and flag belong to the SPS beside them and are written down by hand, not
// computed from it. The table is used twice: for the analyser, and to show that ffmpeg reads the
// same crop offsets from it.
struct H264SizeCase {
    const char* name;
    H264Sps sps;
    unsigned width, height, mbsOnly;
};

std::vector<H264SizeCase> h264SizeCases() {
    std::vector<H264SizeCase> cases;
    {
        H264Sps s;  // baseline 1920 x 1088 with bottom offset 4
        s.crop = true;
        // A unit is two rows in 4:2:0 progressive video: 1088 - 4 x 2 = 1080.
        s.crop4[3] = 4;
        cases.push_back({"baseline_1080p", s, 1920, 1080, 1});
    }
    {
        H264Sps s;  // interlaced, 68 map units
        s.frameMbsOnly = false;
        // 68 units of 32 rows are 2176. A parser that ignores the field flag would report 1088.
        cases.push_back({"interlaced_68_map_units", s, 1920, 2176, 0});
    }
    {
        H264Sps s;  // interlaced 1080: bottom offset 2 crops 2 x 2 x 2 rows
        s.frameMbsOnly = false;
        s.heightMapUnits = 34;
        s.crop = true;
        // The unit is doubled once for the chroma format and once for the fields: 34 x 32 = 1088
        // and 1088 - 2 x 4 = 1080.
        s.crop4[3] = 2;
        cases.push_back({"interlaced_1080", s, 1920, 1080, 0});
    }
    {
        H264Sps s;  // 4:4:4 crops in luma samples
        s.profile = 244;
        s.chromaFormat = 3;
        s.crop = true;
        // With full chroma resolution a unit is one sample either way, so an odd width of 1920 - 3
        // = 1917 is possible.
        s.crop4[1] = 3;
        s.crop4[3] = 8;
        cases.push_back({"high444_crop", s, 1917, 1080, 1});
    }
    {
        H264Sps s;  // 4:2:2: two columns, one row per offset
        s.profile = 122;
        s.chromaFormat = 2;
        s.crop = true;
        // One unit on the left takes two columns, 1920 - 2 = 1918, while 8 units at the bottom
        // take 8 rows.
        s.crop4[0] = 1;
        s.crop4[3] = 8;
        cases.push_back({"high422_crop", s, 1918, 1080, 1});
    }
    {
        H264Sps s;  // monochrome: one sample per offset
        s.profile = 100;
        s.chromaFormat = 0;
        s.crop = true;
        // Top and bottom add up: 1088 - (3 + 5) = 1080. A parser that treated the picture as 4:2:0
        // would take off 16 rows.
        s.crop4[2] = 3;
        s.crop4[3] = 5;
        cases.push_back({"monochrome_crop", s, 1920, 1080, 1});
    }
    {
        H264Sps s;  // 4:4:4 with separate colour planes: chroma array type 0
        s.profile = 244;
        s.chromaFormat = 3;
        // With separate planes the chroma format no longer enlarges the unit. What remains is the
        // factor 2 for field coding, so 4 units take 8 rows from 34 x 32 = 1088.
        s.separatePlanes = true;
        s.frameMbsOnly = false;
        s.heightMapUnits = 34;
        s.crop = true;
        s.crop4[3] = 4;
        cases.push_back({"separate_planes_interlaced", s, 1920, 1080, 0});
    }
    {
        H264Sps s;  // CAVLC 4:4:4 Intra (44) carries chroma_format_idc too
        s.profile = 44;
        s.chromaFormat = 3;
        s.crop = true;
        s.crop4[0] = 5;
        cases.push_back({"cavlc444_crop", s, 1915, 1088, 1});
    }
    {
        H264Sps s;  // profile 77 has no chroma_format_idc: the same bits mean something else there
        // Writing no chroma format for this profile gives 45 x 16 = 720 by 36 x 16 = 576. Were one
        // read here, the fields after it would shift and the size would come out wrong.
        s.profile = 77;
        s.widthMbs = 45;
        s.heightMapUnits = 36;
        cases.push_back({"main_720x576", s, 720, 576, 1});
    }
    return cases;
}

} // namespace

// The frame rate pointer is null, which has to be accepted as not wanted. mbsOnly starts at 9, so
// both results, 0 and 1, have to be written by the analyser.
TEST(H264Analyse, PictureSizeCroppingAndFieldCoding) {
    for (const H264SizeCase& c : h264SizeCases()) {
        SCOPED_TRACE(c.name);
        auto nal = buildH264Sps(c.sps);
        HeapBytes hb(nal.data(), nal.size());
        unsigned w = 0, h = 0, mbsOnly = 9;
        EXPECT_EQ(corvalent_stmp_H264Analyse(hb.data.get(), int(hb.size), &w, &h, nullptr, &mbsOnly),
                  c.sps.log2MaxFrameNumMinus4 + 4);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(mbsOnly, c.mbsOnly);
    }
}

TEST(H264Analyse, ScalingMatricesAreSkippedExactly) {
    for (int chroma : {1, 3}) {
        for (int profile : {100, 244}) {
            // The chroma formats 1 and 3 lead to 8 and 12 lists, and 4:4:4 is built only with
            // profile 244. Three combinations remain.
            if (chroma == 3 && profile != 244) continue;
            SCOPED_TRACE("profile " + std::to_string(profile) + " chroma " + std::to_string(chroma));
            H264Sps s;
            s.profile = profile;
            s.chromaFormat = chroma;
            s.scaling = true;
            // All values differ from the defaults and stand behind the lists: 5 + 4 = 9, 80 x 16 =
            // 1280, 45 x 16 = 720 and 60 / 2 = 30. A list skipped by one bit too many or too few
            // would upset them.
            s.log2MaxFrameNumMinus4 = 5;
            s.widthMbs = 80;
            s.heightMapUnits = 45;
            s.vui = s.timing = true;
            s.timeScale = 60;
            auto nal = buildH264Sps(s);
            HeapBytes hb(nal.data(), nal.size());
            unsigned w = 0, h = 0, fr = 0;
            EXPECT_EQ(corvalent_stmp_H264Analyse(hb.data.get(), int(hb.size), &w, &h, &fr, nullptr), 9);
            EXPECT_EQ(w, 1280u);
            EXPECT_EQ(h, 720u);
            EXPECT_EQ(fr, 30u);
        }
    }
}

TEST(H264Analyse, PicOrderCountTypes) {
    struct Case {
        int pocType;
        std::vector<int> cycle;
        int result;
    } cases[] = {{0, {}, 6}, {1, {}, 6}, {1, {1, -2, 3, 40}, 6}, {2, {}, 6}, {3, {}, -1}};
    // The height stands behind the picture order fields, so 1088 shows that the group of each type
    // was skipped in full, with signed values and an empty cycle among them. Type 3 is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pocType);
        H264Sps s;
        s.pocType = c.pocType;
        s.pocCycle = c.cycle;
        auto nal = buildH264Sps(s);
        unsigned w = 0, h = 0;
        EXPECT_EQ(corvalent_stmp_H264Analyse(nal.data(), int(nal.size()), &w, &h, nullptr, nullptr), c.result);
        if (c.result > 0) {
            EXPECT_EQ(h, 1088u);
        }
    }
}

TEST(H264Analyse, FrameRateFromVuiTiming) {
    struct Case {
        const char* name;
        bool timing;
        uint32_t units, scale;
        bool fixed;
        int aspect;
        unsigned expected;
    } cases[] = {
        {"50_over_1", true, 1, 50, true, 1, 25},
        {"ntsc", true, 1001, 60000, true, 255, 29},
        {"not_fixed_keeps_value", true, 1, 50, false, -1, 777},
        {"zero_units", true, 0, 50, true, -1, 0},
        {"zero_scale", true, 1, 0, true, 13, 0},
        {"no_timing", false, 0, 0, true, 1, 777},
        {"escaped_timing", true, 1, 0x100, true, -1, 128},  // 00 00 00 01 00 00 01 00 needs emulation prevention
        {"largest_time_scale", true, 1, 0xFFFFFFFFu, true, -1, 2147483648u},
    };
    // The rate is the time scale over twice the units, rounded down: 60000 / 2002 gives 29.
    // Without timing, or with a rate that is not fixed, 777 stays; a zero in either number gives 0
    // and no division by zero. The largest scale is expected as 2147483648, which is half of what
    // 4294967295 becomes in single precision; whole-number division would give one less.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264Sps s;
        s.vui = true;
        s.timing = c.timing;
        s.numUnitsInTick = c.units;
        s.timeScale = c.scale;
        s.fixedFrameRate = c.fixed;
        s.aspectIdc = c.aspect;
        // Puts further optional groups in front of the timing in each case, so the result also
        // depends on their being skipped.
        s.videoSignal = s.chromaLoc = true;
        auto nal = buildH264Sps(s);
        HeapBytes hb(nal.data(), nal.size());
        unsigned w = 0, h = 0, fr = 777;
        EXPECT_EQ(corvalent_stmp_H264Analyse(hb.data.get(), int(hb.size), &w, &h, &fr, nullptr), 6);
        EXPECT_EQ(fr, c.expected);
    }
}

TEST(H264Analyse, SpsInsideALargeKeyFrameIsReadWithoutEmulationPrevention) {
    H264Sps s;
    s.vui = s.timing = true;
    s.numUnitsInTick = 1;
    s.timeScale = 50;
    s.crop = true;
    s.crop4[3] = 4;
    auto sps = buildH264Sps(s);
    const std::vector<uint8_t> epb{0, 0, 3};
    // Guards the test itself: if the timing values were changed so that no escape byte arose, the
    // expected 25 would no longer prove anything about escapes.
    ASSERT_NE(std::search(sps.begin(), sps.end(), epb.begin(), epb.end()), sps.end()) << "the timing needs escaping";
    std::vector<uint8_t> frame = concat({sps, startCode4(), kH264Pps, startCode4()});
    std::vector<uint8_t> slice = h264Slice(5, 0, 7, 6, 0, -1);
    frame.insert(frame.end(), slice.begin(), slice.end());
    // The filling makes the input far longer than the SPS. The result must be that of the SPS
    // alone, with its escape byte taken out before the timing is read: 50 / 2 = 25.
    frame.resize(5000, 0x5A);
    HeapBytes hb(frame.data(), frame.size());
    unsigned w = 0, h = 0, fr = 0, mbsOnly = 0;
    EXPECT_EQ(corvalent_stmp_H264Analyse(hb.data.get(), int(hb.size), &w, &h, &fr, &mbsOnly), 6);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    EXPECT_EQ(fr, 25u);
    EXPECT_EQ(mbsOnly, 1u);
}

TEST(H264Analyse, TruncatedSpsFailsAndNeverReadsPastTheEnd) {
    H264Sps s;
    s.profile = 100;
    s.scaling = true;
    s.crop = true;
    s.crop4[3] = 4;
    s.vui = s.timing = true;
    s.aspectIdc = 255;
    auto nal = buildH264Sps(s);
    unsigned fw = 0, fh = 0, ffr = 0;
    // The complete SPS gives the reference values. Each shorter prefix is then compared with them.
    int full = corvalent_stmp_H264Analyse(nal.data(), int(nal.size()), &fw, &fh, &ffr, nullptr);
    ASSERT_EQ(full, 6);
    ASSERT_EQ(ffr, 25u);
    int failures = 0;
    // Every prefix sits in a heap block of its exact length. A cut may fail or succeed, but a
    // success has to give the full size and either the true rate or none: 999 means that the end
    // came before the timing.
    for (size_t len = 1; len < nal.size(); ++len) {
        SCOPED_TRACE(len);
        HeapBytes hb(nal.data(), len);
        unsigned w = 0, h = 0, fr = 999;
        int r = corvalent_stmp_H264Analyse(hb.data.get(), int(len), &w, &h, &fr, nullptr);
        if (r < 0) {
            ++failures;
            continue;
        }
        EXPECT_EQ(r, full);
        EXPECT_EQ(w, fw);
        EXPECT_EQ(h, fh);
        EXPECT_TRUE(fr == 999u || fr == ffr);
    }
    // Cut before the picture size is complete, the SPS never passes.
    EXPECT_GE(failures, 20);
}

TEST(H264Analyse, SpsEndingAtAFieldBoundary) {
    // An SPS that stops right after direct_8x8_inference_flag, on a byte
    // boundary: the cropping flag is missing, not zero.
    std::vector<uint8_t> cut;
    // The width's code grows in length with its value, and the loop looks for one that ends on a
    // byte boundary. The other fields take 53 bits, so width 2, coded in 3 bits, makes 56 bits or
    // 7 bytes.
    for (int widthMbs = 1; widthMbs < 64 && cut.empty(); ++widthMbs) {
        BitWriter bw;
        bw.u(0x67, 8).u(66, 8).u(0, 8).u(30, 8).ue(0).ue(0).ue(0).ue(2).ue(1).flag(false);
        bw.ue(widthMbs - 1).ue(29).flag(true).flag(true);
        if (bw.bitCount() % 8 == 0) cut = bw.data();
    }
    ASSERT_FALSE(cut.empty());
    unsigned w = 0, h = 0, fr = 7;
    HeapBytes hb(cut.data(), cut.size());
    // The data ends where the cropping flag should be. Reading the missing bit as 0 would pass for
    // an SPS without cropping, so the call has to fail.
    EXPECT_EQ(corvalent_stmp_H264Analyse(hb.data.get(), int(hb.size), &w, &h, &fr, nullptr), -1);

    // One byte more: no cropping, VUI present with 6 bits left. A VUI that
    // short ends without a frame rate, as a success.
    LogCapture logs;
    auto shortVui = cut;
    shortVui.push_back(0x40);
    HeapBytes hv(shortVui.data(), shortVui.size());
    // The result is 0 + 4, as the SPS has log2_max_frame_num_minus4 of 0, and the height 30 x 16 =
    // 480. fr keeps the 7 it was given.
    EXPECT_EQ(corvalent_stmp_H264Analyse(hv.data.get(), int(hv.size), &w, &h, &fr, nullptr), 4);
    EXPECT_EQ(h, 480u);
    EXPECT_EQ(fr, 7u);
    // The shortage is logged once, although the call succeeds.
    EXPECT_EQ(logs.countContaining("get_bits_left failed "), 1u);
}

TEST(H264Analyse, BadArgumentsAndCorruptFields) {
    LogCapture logs;
    unsigned w = 0, h = 0;
    auto nal = buildH264Sps(H264Sps{});
    EXPECT_EQ(corvalent_stmp_H264Analyse(nullptr, 10, &w, &h, nullptr, nullptr), -1);
    EXPECT_EQ(corvalent_stmp_H264Analyse(nal.data(), 0, &w, &h, nullptr, nullptr), -1);
    EXPECT_EQ(corvalent_stmp_H264Analyse(nal.data(), int(nal.size()), nullptr, &h, nullptr, nullptr), -1);
    // A null buffer, a length of 0 and a missing output pointer each leave one message. The log
    // collects over the whole test, so the count is the sum of the three calls.
    EXPECT_EQ(logs.countContaining("param invalid, nSize: "), 3u);
    EXPECT_EQ(corvalent_stmp_H264Analyse(nal.data(), 4, &w, &h, nullptr, nullptr), -1);
    EXPECT_EQ(logs.countContaining("invalid pBuf data len:4"), 1u);

    // seq_parameter_set_id of 32 zero bits cannot be an Exp-Golomb code.
    std::vector<uint8_t> zeros{0x67, 0x42, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x80};
    // A run of 32 zeros has no room for a value in 32 bits. The parser has to give up, not go on
    // counting or shift by 32.
    EXPECT_EQ(corvalent_stmp_H264Analyse(zeros.data(), int(zeros.size()), &w, &h, nullptr, nullptr), -1);

    H264Sps crop;  // cropping more than the picture
    crop.crop = true;
    // 544 units of two rows are 1088, the entire height. Nothing would be left of the picture, and
    // an unsigned subtraction beyond that would wrap to a huge number.
    crop.crop4[3] = 544;
    auto c = buildH264Sps(crop);
    EXPECT_EQ(corvalent_stmp_H264Analyse(c.data(), int(c.size()), &w, &h, nullptr, nullptr), -1);

    H264Sps bigFrameNum;
    // The standard allows 0 to 12, so 13 is the first value out of range. The same holds for the
    // chroma format below, where 3 is the last legal one.
    bigFrameNum.log2MaxFrameNumMinus4 = 13;
    auto b = buildH264Sps(bigFrameNum);
    EXPECT_EQ(corvalent_stmp_H264Analyse(b.data(), int(b.size()), &w, &h, nullptr, nullptr), -1);

    H264Sps chroma;
    chroma.profile = 100;
    chroma.chromaFormat = 4;
    auto ch = buildH264Sps(chroma);
    EXPECT_EQ(corvalent_stmp_H264Analyse(ch.data(), int(ch.size()), &w, &h, nullptr, nullptr), -1);
}

TEST(H264Specific, FindsParameterSets) {
    auto sps = buildH264Sps(H264Sps{});
    auto subset = sps;
    // Only the header byte differs from an ordinary SPS: 0x6F & 31 = 15. The finder has to take it
    // as an SPS all the same and report it through svc.
    subset[0] = 0x6F;  // NAL type 15
    auto idr = h264Slice(5, 0, 7, 6, 0, -1);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int result;          // -1, or the offset
        int spsAt, spsLen;   // offsets into data
        int ppsAt, ppsLen;
        unsigned svc;
    };
    std::vector<Case> cases;
    {
        auto d = concat({startCode3(), sps, startCode3(), kH264Pps, startCode3(), idr});
        // The offset points to the start code after the parameter set that comes last, so a caller
        // can go on from there with the slice.
        int third = int(3 + sps.size() + 3 + kH264Pps.size());
        cases.push_back({"three_byte_start_codes", d, third, 3, int(sps.size()), int(6 + sps.size()),
                         int(kH264Pps.size()), 0});
    }
    {
        auto d = concat({startCode4(), sps, startCode4(), kH264Pps, startCode4(), idr});
        int third = int(4 + sps.size() + 4 + kH264Pps.size() + 1);  // at the 00 00 01 of the third start code
        cases.push_back({"four_byte_start_codes", d, third, 4, int(sps.size()), int(8 + sps.size()),
                         int(kH264Pps.size()), 0});
    }
    {
        auto d = concat({startCode4(), subset, startCode4(), kH264Pps, startCode4(), idr});
        int third = int(4 + subset.size() + 4 + kH264Pps.size() + 1);
        cases.push_back({"subset_sps", d, third, 4, int(subset.size()), int(8 + subset.size()),
                         int(kH264Pps.size()), 1});
    }
    {
        // With no unit behind the PPS there is no start code to point to, and the offset is the
        // size of the data.
        auto d = concat({startCode4(), sps, startCode4(), kH264Pps});
        cases.push_back({"pps_last", d, int(d.size()), 4, int(sps.size()), int(8 + sps.size()),
                         int(kH264Pps.size()), 0});
    }
    {
        auto d = concat({startCode4(), kH264Pps, startCode3(), idr, startCode4(), sps, startCode3(), idr});
        // The order of the two sets is free, and a slice may stand between them. The later unit is
        // the SPS here, so the offset lies behind it and not behind the PPS.
        int spsAt = int(4 + kH264Pps.size() + 3 + idr.size() + 4);
        cases.push_back({"pps_first", d, int(spsAt + sps.size()), spsAt, int(sps.size()), 4,
                         int(kH264Pps.size()), 0});
    }
    cases.push_back({"no_pps", concat({startCode4(), sps, startCode4(), idr}), -1, 0, 0, 0, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapBytes hb(c.data.data(), c.data.size());
        H264KeyInfo ki{};
        unsigned svc = 9;
        int r = getH264Specific(hb.data.get(), int(hb.size), &ki, &svc);
        EXPECT_EQ(r, c.result);
        // On failure the outputs are not compared, as the test makes no demand on them.
        if (c.result < 0) continue;
        EXPECT_EQ(ki.sps - hb.data.get(), c.spsAt);
        EXPECT_EQ(int(ki.spsLen), c.spsLen);
        EXPECT_EQ(ki.pps - hb.data.get(), c.ppsAt);
        EXPECT_EQ(int(ki.ppsLen), c.ppsLen);
        EXPECT_EQ(svc, c.svc);
    }
    LogCapture logs;
    H264KeyInfo ki{};
    unsigned svc = 0;
    // An SPS without a PPS counts as not found and logs its own message. The two calls with bad
    // arguments afterwards log another one, which is why they are counted separately.
    auto d = concat({startCode4(), sps});
    EXPECT_EQ(getH264Specific(d.data(), int(d.size()), &ki, &svc), -1);
    EXPECT_EQ(logs.countContaining("in IDR frame!"), 1u);
    EXPECT_EQ(getH264Specific(d.data(), int(d.size()), &ki, nullptr), -1);
    EXPECT_EQ(getH264Specific(d.data(), 0, &ki, &svc), -1);
    EXPECT_EQ(logs.countContaining("invalid param, data: "), 2u);
}

TEST(H264Analyse, FrameTypeAndSliceHeaders) {
    auto p = h264Slice(1, 0, 5, 6, 3, -1);
    auto idr = h264Slice(5, 0, 7, 6, 0, -1);
    auto sei = std::vector<uint8_t>{0x06, 0x05, 0x01, 0x00, 0x80};
    struct Case {
        std::vector<uint8_t> data;
        int type;
    } cases[] = {
        {concat({startCode4(), sei, startCode3(), p, startCode3(), idr}), 'P'},
        {concat({startCode4(), sei, startCode4(), idr, startCode3(), p}), 'I'},
        {concat({startCode4(), sei}), 'P'},
        {{0, 0, 1}, 'P'},
    };
    // The first slice decides, whatever comes later: P before IDR gives P and the reverse gives I.
    // SEI is passed over, and data without any slice, even a bare start code, counts as P.
    for (const Case& c : cases) {
        HeapBytes hb(c.data.data(), c.data.size());
        EXPECT_EQ(h264FrameTypeByNal(hb.data.get(), unsigned(hb.size)), c.type);
    }

    // Types 5 to 9 mean the same as 0 to 4 but promise it for the whole picture. The reader
    // returns the coded value and does not fold the two ranges together.
    for (int sliceType = 0; sliceType <= 9; ++sliceType) {
        auto s = h264Slice(1, 1234, sliceType, 4, 0, -1);
        HeapBytes hb(s.data() + 1, s.size() - 1);
        EXPECT_EQ(h264ReadSliceType(hb.data.get(), unsigned(hb.size * 8)), sliceType);
    }
    auto s = h264Slice(1, 1234, 2, 4, 0, -1);
    // first_mb_in_slice of 1234 alone takes 21 bits, so 10 bits end inside it.
    EXPECT_EQ(h264ReadSliceType(s.data() + 1, 10), -1) << "slice_type cut off";

    for (unsigned bits : {4u, 9u, 16u}) {
        for (int field : {0, 1}) {
            // frame_num is all ones, so a reader that takes too few bits for it meets a 1 where
            // the flag should be. For a field value of 0 that would show as 1.
            auto f = h264Slice(1, 77, 0, int(bits), int((1u << bits) - 1), field);
            HeapBytes hb(f.data() + 1, f.size() - 1);
            EXPECT_EQ(h264ReadFieldPicFlag(hb.data.get(), unsigned(hb.size * 8), bits), field) << bits;
        }
    }
    auto f = h264Slice(1, 0, 0, 16, 0xFFFF, 1);
    // Three codes of one bit and 16 bits of frame_num use up all 19 bits, and the flag would be
    // the twentieth. It is set in the data, yet the answer has to be 0 since the length excludes
    // it.
    EXPECT_EQ(h264ReadFieldPicFlag(f.data() + 1, 3 + 16, 16), 0) << "field flag beyond the given bits";
}

TEST(H264Analyse, FindSpsAnalyse) {
    H264Sps s;
    s.frameMbsOnly = false;
    s.heightMapUnits = 34;
    s.crop = true;
    s.crop4[3] = 2;
    auto sps = buildH264Sps(s);
    // The SPS is not the first unit: a delimiter precedes it, so the function has to search and
    // not just skip a start code.
    auto frame = concat({startCode4(), {0x09, 0xF0}, startCode4(), sps, startCode4(), kH264Pps, startCode3(),
                         h264Slice(5, 0, 7, 6, 0, 0)});
    // The function refuses fewer than 65 bytes. The filling brings the frame over that limit; the
    // same bytes cut to 64 are refused below.
    frame.resize(std::max<size_t>(frame.size(), 80), 0x11);
    HeapBytes hb(frame.data(), frame.size());
    unsigned w = 0, h = 0, mbsOnly = 9;
    EXPECT_EQ(h264FindSpsAnalyse(hb.data.get(), int(hb.size), &w, &h, &mbsOnly), 6);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    EXPECT_EQ(mbsOnly, 0u);
    EXPECT_EQ(h264FindSpsAnalyse(hb.data.get(), 64, &w, &h, &mbsOnly), -1) << "shorter than 65 bytes";
    auto noSps = concat({startCode4(), kH264Pps});
    noSps.resize(100, 0x11);
    EXPECT_EQ(h264FindSpsAnalyse(noSps.data(), int(noSps.size()), &w, &h, &mbsOnly), -1);
}

// ============================================================================
// H.265 against libx265 streams

struct H265StreamCase {
    // As for the H.264 cases, with one addition: the text @SCALING@ in args is replaced by the
    // path of a file that the test writes first.
    const char* name;
    const char* input;
    const char* args;
};

void PrintTo(const H265StreamCase& c, std::ostream* os) { *os << c.name; }

class H265Streams : public ::testing::TestWithParam<H265StreamCase> {};

namespace {

// Turns the profile name that ffprobe prints into the number in the stream. An unknown name gives
// -1, so a new case with another profile fails until it is added.
int hevcProfileIdc(const std::string& name) {
    if (name == "Main") return 1;
    if (name == "Main 10") return 2;
    if (name == "Main Still Picture") return 3;
    if (name == "Rext") return 4;
    return -1;
}

// A scaling-list file for x265 with every list coded explicitly.
std::string x265ScalingListFile() {
    std::string path = fixtureDir() + "/x265-scaling-lists.txt";
    // Written under a temporary name and renamed when complete. Test processes running side by
    // side may both write it, and x265 never opens a half-written file.
    std::ofstream f(path + ".tmp");
    const char* names[] = {"INTRA4X4_LUMA",      "INTRA4X4_CHROMAU",   "INTRA4X4_CHROMAV",   "INTER4X4_LUMA",
                           "INTER4X4_CHROMAU",   "INTER4X4_CHROMAV",   "INTRA8X8_LUMA",      "INTRA8X8_CHROMAU",
                           "INTRA8X8_CHROMAV",   "INTER8X8_LUMA",      "INTER8X8_CHROMAU",   "INTER8X8_CHROMAV",
                           "INTRA16X16_LUMA",    "INTRA16X16_CHROMAU", "INTRA16X16_CHROMAV", "INTER16X16_LUMA",
                           "INTER16X16_CHROMAU", "INTER16X16_CHROMAV", "INTRA32X32_LUMA",    "INTER32X32_LUMA"};
    for (int k = 0; k < 20; ++k) {
        // The first six names are the 4x4 lists with 16 values, the others have 64. The values run
        // from 16 to 58, so none is 0.
        int n = k < 6 ? 16 : 64;
        f << names[k] << " =\n";
        // The sums are formed before the stream operators apply. A comma separates the values, and
        // a newline ends each row of 4 or 8 and with it the list.
        for (int i = 0; i < n; ++i) f << 16 + k + (i * 5) % 24 << ((i + 1) % (n == 16 ? 4 : 8) ? "," : "\n");
        // From index 12 on come the 16x16 and 32x32 lists, which need a DC value of their own
        // under the name with _DC.
        if (k >= 12) f << names[k] << "_DC =\n" << 17 + k << "\n";
    }
    f.close();
    rename((path + ".tmp").c_str(), path.c_str());
    return path;
}

} // namespace

TEST_P(H265Streams, MatchesFfprobeAndTraceHeaders) {
    REQUIRE_FFMPEG();
    const H265StreamCase& c = GetParam();
    std::string args = c.args;
    size_t at = args.find("@SCALING@");
    // 9 is the length of the text @SCALING@. Cases without it leave at at npos and are not
    // changed.
    if (at != std::string::npos) args.replace(at, 9, x265ScalingListFile());
    std::string path = makeStream(c.name, c.input, args + " -c:v libx265 -preset ultrafast -f hevc");
    ASSERT_FALSE(path.empty()) << "ffmpeg could not encode " << c.name;
    std::vector<uint8_t> file = readFile(path);
    StreamInfo si = probeStream(path);
    std::vector<Packet> packets = probePackets(path);
    auto trace = traceHeaders(path);
    const TraceUnit* spsT = findUnit(trace, "Sequence Parameter Set");
    const TraceUnit* ppsT = findUnit(trace, "Picture Parameter Set");
    ASSERT_NE(spsT, nullptr);
    ASSERT_NE(ppsT, nullptr);
    ASSERT_FALSE(packets.empty());
    ASSERT_EQ(packets.size(), trace.size());

    const uint8_t* key = file.data() + packets[0].pos;
    HeapBytes keyHb(key, packets[0].size);
    H265KeyInfo ki{};
    int off = getH265Specific(keyHb.data.get(), int(keyHb.size), &ki);
    ASSERT_GT(off, 0);
    ASSERT_TRUE(ki.vps && ki.sps && ki.pps);
    // The NAL type sits in bits 1 to 6 of the first byte. 32, 33 and 34 are VPS, SPS and PPS.
    EXPECT_EQ((ki.vps[0] >> 1) & 63, 32);
    EXPECT_EQ((ki.sps[0] >> 1) & 63, 33);
    EXPECT_EQ((ki.pps[0] >> 1) & 63, 34);
    for (auto [p, n] : {std::pair{ki.vps, ki.vpsLen}, std::pair{ki.sps, ki.spsLen}, std::pair{ki.pps, ki.ppsLen}})
        EXPECT_NE(p[n - 1], 0) << "a NAL unit never ends in a zero byte";
    const uint8_t* at0 = keyHb.data.get() + off;
    EXPECT_TRUE(std::memcmp(at0, "\0\0\1", 3) == 0 || std::memcmp(at0, "\0\0\0\1", 4) == 0);

    // The H.265 parsers expect data that is already unescaped, unlike the H.264 analyser, which
    // gets the raw unit. The header bytes stay in, as corvalent_stmp_H265Analyse wants them.
    std::vector<uint8_t> sps = unescape(ki.sps, ki.spsLen);
    ASSERT_FALSE(sps.empty());
    HeapBytes spsHb(sps.data(), sps.size());
    unsigned w = 0, h = 0, fr = 0;
    H265SpsInfo info;
    // Fills the result with a pattern, so a field that the analyser forgets to set does not pass
    // as a correct 0.
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(corvalent_stmp_H265Analyse(spsHb.data.get(), int(spsHb.size), &w, &h, &info, &fr), 0);
    EXPECT_EQ(int(w), si.width);
    EXPECT_EQ(int(h), si.height);
    EXPECT_EQ(int(fr), si.rateNum / si.rateDen);
    EXPECT_EQ(info.general_profile_idc, hevcProfileIdc(si.profile));
    EXPECT_EQ(info.general_profile_idc, spsT->get("general_profile_idc"));
    EXPECT_EQ(info.general_level_idc, si.level);
    EXPECT_EQ(info.general_profile_space, spsT->get("general_profile_space"));
    EXPECT_EQ(info.general_tier_flag, spsT->get("general_tier_flag"));
    uint32_t compat = 0;
    // ffmpeg traces 32 separate flags. They are gathered into one word with flag 0 at the top, the
    // order in which they stand in the stream.
    for (int j = 0; j < 32; ++j)
        compat |= uint32_t(spsT->get("general_profile_compatibility_flag[" + std::to_string(j) + "]")) << (31 - j);
    EXPECT_EQ(info.general_profile_compatibility_flags, compat);
    uint64_t top4 = (spsT->get("general_progressive_source_flag") << 3) |
                    (spsT->get("general_interlaced_source_flag") << 2) |
                    (spsT->get("general_non_packed_constraint_flag") << 1) |
                    spsT->get("general_frame_only_constraint_flag");
    // The constraint field has 48 bits, and a shift by 44 leaves the first four flags. The other
    // bits are not compared.
    EXPECT_EQ(info.general_constraint_flags >> 44, top4);
    EXPECT_EQ(info.chroma_format_idc, spsT->get("chroma_format_idc"));
    EXPECT_EQ(info.bit_depth_luma_minus8, spsT->get("bit_depth_luma_minus8"));
    EXPECT_EQ(info.bit_depth_chroma_minus8, spsT->get("bit_depth_chroma_minus8"));
    EXPECT_EQ(info.sps_temporal_id_nesting_flag, spsT->get("sps_temporal_id_nesting_flag"));

    unsigned w2 = 0, h2 = 0;
    // Both the details and the frame rate may be left out. The size has to be the same as in the
    // full call.
    EXPECT_EQ(corvalent_stmp_H265Analyse(spsHb.data.get(), int(spsHb.size), &w2, &h2, nullptr, nullptr), 0);
    EXPECT_EQ(w2, w);
    EXPECT_EQ(h2, h);

    H265SpsParams params{};
    // This decoder starts behind the two header bytes, so pointer and length move by 2 together.
    H265NalBuffer spsNal{spsHb.data.get() + 2, uint32_t(spsHb.size - 2)};
    ASSERT_EQ(h265_decode_nal_sps(&spsNal, &params), 0);
    EXPECT_EQ(params.chroma_format_idc, uint32_t(spsT->get("chroma_format_idc")));
    EXPECT_EQ(params.bit_depth_luma, uint32_t(spsT->get("bit_depth_luma_minus8") + 8));
    EXPECT_EQ(params.log2_max_pic_order_cnt_lsb, uint32_t(spsT->get("log2_max_pic_order_cnt_lsb_minus4") + 4));
    EXPECT_EQ(params.sps_max_sub_layers, uint32_t(spsT->get("sps_max_sub_layers_minus1") + 1));
    EXPECT_EQ(params.log2_min_luma_coding_block_size,
              uint32_t(spsT->get("log2_min_luma_coding_block_size_minus3") + 3));
    EXPECT_EQ(params.log2_diff_max_min_luma_coding_block_size,
              uint32_t(spsT->get("log2_diff_max_min_luma_coding_block_size")));
    uint32_t ctb = params.log2_min_luma_coding_block_size + params.log2_diff_max_min_luma_coding_block_size;
    EXPECT_EQ(params.log2_ctb_size, ctb);
    EXPECT_EQ(params.pic_width_in_luma_samples, uint32_t(spsT->get("pic_width_in_luma_samples")));
    EXPECT_EQ(params.pic_height_in_luma_samples, uint32_t(spsT->get("pic_height_in_luma_samples")));
    // Rounded up, as a partly filled block at the edge still counts. 1080 rows in blocks of 64
    // give (1080 + 63) >> 6 = 17.
    EXPECT_EQ(params.pic_width_in_ctbs, (params.pic_width_in_luma_samples + (1u << ctb) - 1) >> ctb);
    EXPECT_EQ(params.pic_height_in_ctbs, (params.pic_height_in_luma_samples + (1u << ctb) - 1) >> ctb);

    std::vector<uint8_t> pps = unescape(ki.pps, ki.ppsLen);
    H265NalBuffer ppsNal{pps.data() + 2, uint32_t(pps.size() - 2)};
    H265PpsInfo ppsInfo{};
    ASSERT_EQ(h265ReadPpsInfo(&ppsNal, &ppsInfo), 0);
    EXPECT_EQ(ppsInfo.dependent_slice_segments_enabled_flag, ppsT->get("dependent_slice_segments_enabled_flag"));
    EXPECT_EQ(ppsInfo.num_extra_slice_header_bits, uint32_t(ppsT->get("num_extra_slice_header_bits")));

    // Indexed by the coded slice_type: 0 is B, 1 is P, 2 is I. The parser's own numbers run the
    // other way, and 0 is kept for a type that could not be told.
    const int kSliceCode[] = {3, 2, 1};  // slice_type B, P, I
    for (size_t k = 0; k < packets.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        HeapBytes hb(file.data() + packets[k].pos, packets[k].size);
        // A '?' marks a packet whose picture type ffprobe did not give, so the answer for the
        // frame cannot be checked. Its slices still are, through the trace.
        if (packets[k].pictType != '?') {
            int expected = packets[k].pictType == 'I' ? 1 : packets[k].pictType == 'P' ? 2 : 3;
            EXPECT_EQ(h265FindSliceInfo(hb.data.get(), unsigned(hb.size), &ppsInfo, &params), expected);
        }
        std::vector<const TraceUnit*> slicesT;
        for (const TraceUnit& u : trace[k])
            if (u.title == "Slice Segment Header") slicesT.push_back(&u);
        size_t s = 0;
        for (const NalSpan& n : splitAnnexB(hb.data.get(), hb.size)) {
            int type = (hb.data[n.offset] >> 1) & 63;
            // The slice types that exist: 0 to 9 and the random access pictures 16 to 21. The
            // numbers between and above are reserved or belong to other units.
            if (!((type >= 0 && type <= 9) || (type >= 16 && type <= 21))) continue;
            ASSERT_LT(s, slicesT.size());
            const TraceUnit& st = *slicesT[s++];
            std::vector<uint8_t> slice = unescape(hb.data.get() + n.offset + 2, n.length - 2);
            HeapBytes sl(slice.data(), slice.size());
            H265NalBuffer nal{sl.data.get(), uint32_t(sl.size)};
            // A dependent segment has no slice_type of its own, and the reader answers 0 for it.
            // The trace has no such field either, so the flag must be looked at first.
            int expected = st.get("dependent_slice_segment_flag", 0) ? 0 : kSliceCode[st.get("slice_type")];
            EXPECT_EQ(h265ReadSliceType(&nal, &ppsInfo, &params, type), expected)
                << "address " << st.get("slice_segment_address", 0);
        }
        EXPECT_EQ(s, slicesT.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Libx265, H265Streams,
    ::testing::Values(
        H265StreamCase{"main", "testsrc=size=320x240:rate=25",
                       "-frames:v 8 -pix_fmt yuv420p -x265-params log-level=error:keyint=4:bframes=2"},
        H265StreamCase{"main10_slices", "testsrc=size=1280x720:rate=30000/1001",
                       "-frames:v 5 -pix_fmt yuv420p10le -x265-params log-level=error:slices=4:keyint=3"},
        H265StreamCase{"main_1080p_conformance_window", "testsrc=size=1920x1080:rate=50",
                       "-frames:v 3 -pix_fmt yuv420p -x265-params log-level=error"},
        H265StreamCase{"rext444_1080p", "testsrc=size=1920x1080:rate=25",
                       "-frames:v 2 -pix_fmt yuv444p -x265-params log-level=error"},
        H265StreamCase{"rext422_10bit_odd_size", "testsrc=size=1278x718:rate=24",
                       "-frames:v 2 -pix_fmt yuv422p10le -x265-params log-level=error"},
        // Conformance windows rewritten by hevc_metadata, in chroma units.
        H265StreamCase{"rext444_window", "testsrc=size=640x480:rate=25",
                       "-frames:v 2 -pix_fmt yuv444p -x265-params log-level=error "
                       "-bsf:v hevc_metadata=crop_left=1:crop_right=2:crop_top=3:crop_bottom=5"},
        H265StreamCase{"rext422_window", "testsrc=size=640x480:rate=25",
                       "-frames:v 2 -pix_fmt yuv422p10le -x265-params log-level=error "
                       "-bsf:v hevc_metadata=crop_left=2:crop_top=1:crop_bottom=7"},
        H265StreamCase{"main_window", "testsrc=size=640x480:rate=25",
                       "-frames:v 2 -pix_fmt yuv420p -x265-params log-level=error "
                       "-bsf:v hevc_metadata=crop_left=4:crop_right=2:crop_top=6:crop_bottom=8"},
        H265StreamCase{"scaling_lists_sub_layers", "testsrc=size=352x288:rate=30",
                       "-frames:v 6 -pix_fmt yuv420p -x265-params "
                       "log-level=error:scaling-list=@SCALING@:b-pyramid=1:bframes=3:temporal-layers=1"},
        // Slow sources with sizes off the coding-block grid, B-frames among them.
        H265StreamCase{"rate5_1366x766_bframes", "testsrc=size=1366x766:rate=5",
                       "-frames:v 8 -pix_fmt yuv420p -x265-params log-level=error:keyint=8:bframes=3"},
        H265StreamCase{"rate7_5_426x238_bframes", "testsrc=size=426x238:rate=15/2",
                       "-frames:v 6 -pix_fmt yuv420p -x265-params log-level=error:keyint=4:bframes=2"}),
    [](const ::testing::TestParamInfo<H265StreamCase>& i) { return std::string(i.param.name); });

// ============================================================================
// H.265 hand-built edges

TEST(H265Analyse, EmulationPrevention) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        uint32_t capacity;
        int result;
        std::vector<uint8_t> out;
    } cases[] = {
        {"bare_escape_then_start_code", {0, 0, 3, 0, 0, 1}, 512, 0, {0, 0}},
        {"escape_before_03", {0x42, 0, 0, 3, 3, 0x10}, 512, 0, {0x42, 0, 0, 3, 0x10}},
        {"four_byte_start_code_ends", {0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42}, 512, 0, {0x40, 0x01, 0x0C}},
        {"two_escapes_in_a_row", {0, 0, 3, 0, 0, 3, 1}, 512, 0, {0, 0, 0, 0, 1}},
        {"escape_at_the_end", {0x11, 0, 0, 3}, 512, 0, {0x11, 0, 0}},
        {"short_input", {0x26, 0x01}, 512, 0, {0x26, 0x01}},
        {"exact_capacity", {1, 2, 3, 4}, 4, 0, {1, 2, 3, 4}},
        {"one_byte_short", {1, 2, 3, 4, 5}, 4, -1, {}},
        {"escape_without_room", {9, 9, 0, 0, 3, 1}, 3, -1, {}},
    };
    // An escape byte goes only after two zeros, and only once: 42 00 00 03 03 10 keeps its second
    // 03. A start code ends the output and takes its leading zero with it, so 40 01 0C 00 00 00 01
    // 42 leaves three bytes. Output that fills the capacity exactly is accepted; one byte more is
    // an error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapBytes in(c.in.data(), c.in.size());
        std::vector<uint8_t> buf(c.capacity, 0xCC);
        std::vector<uint8_t> guard(buf);
        // The length starts at 1234 to show that the function sets it, instead of adding to what
        // it finds.
        RbspBuffer rb{buf.data(), 1234, c.capacity};
        ASSERT_EQ(emulated_prevention(in.data.get(), int(in.size), &rb), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + rb.len), c.out);
        }
    }
    LogCapture logs;
    std::vector<uint8_t> big(600, 0x55);
    uint8_t out[512];
    RbspBuffer rb{out, 0, sizeof(out)};
    EXPECT_EQ(emulated_prevention(big.data(), int(big.size()), &rb), -1);
    // The message names the index at which the room ran out: the 600 bytes fill all 512 places,
    // and the next write would be at 512.
    EXPECT_EQ(logs.countContaining("data over flow buffer, index:512, size:512 "), 1u);
    EXPECT_EQ(emulated_prevention(nullptr, 10, &rb), -1);
    EXPECT_EQ(emulated_prevention(big.data(), 0, &rb), -1);
    RbspBuffer empty{out, 0, 0};
    EXPECT_EQ(emulated_prevention(big.data(), 10, &empty), -1);
    EXPECT_EQ(logs.countContaining("args invalid "), 3u);
}

namespace {

// The frame rate belongs to the expected values here. 777 is what the test puts in beforehand and
// so means that the SPS gives none.
struct H265SizeCase {
    const char* name;
    H265Sps sps;
    unsigned width, height, frameRate;
};

std::vector<H265SizeCase> h265SizeCases() {
    std::vector<H265SizeCase> cases;
    {
        H265Sps s;  // 1080p: the conformance window cuts 8 rows
        s.conf = true;
        s.conf4[3] = 4;
        cases.push_back({"1080p_window", s, 1920, 1080, 25});
    }
    {
        H265Sps s;  // 4:4:4 crops in luma samples
        s.chroma = 3;
        s.profileIdc = 4;
        s.conf = true;
        // One column and 8 rows go, each a single sample: 1919 x 1080. The rate is 60000 / 1001,
        // rounded down to 59.
        s.conf4[0] = 1;
        s.conf4[3] = 8;
        s.timeScale = 60000;
        s.numUnitsInTick = 1001;
        cases.push_back({"444_window", s, 1919, 1080, 59});
    }
    {
        H265Sps s;  // 4:2:2: two columns, one row
        s.chroma = 2;
        s.conf = true;
        // Two units on the right are 4 columns, 1916; three at the top are 3 rows, 1085. The case
        // tells the horizontal unit from the vertical one.
        s.conf4[1] = 2;
        s.conf4[2] = 3;
        cases.push_back({"422_window", s, 1916, 1085, 25});
    }
    {
        H265Sps s;  // sub-layers with profile and level, partial ordering info, scaling lists, pcm,
        s.maxSubLayersMinus1 = 2;  // inter-predicted and long-term reference sets, display window
        s.subProfilePresent = s.subLevelPresent = true;
        s.orderingAll = false;
        s.scalingEnabled = s.scalingData = true;
        s.pcm = true;
        // The first set has pictures at -1, -3, -6 and +4, so the second needs five entries.
        // Shifted by 1 they become 0, -2, -5, +5 and the shift itself, +1. The 0 drops out, +5 has
        // both flags clear, and -5, -2 and +1 remain. The third set therefore has 3 + 1 = 4
        // entries; a miscount leaves the parser out of step in everything behind.
        s.rps = {H265Rps{false, 0, {}, {}, 3, 1}, H265Rps{true, 0, {true, false, true, false, true}, {true, false}, 0, 0},
                 H265Rps{true, 0, {false, false, true, true}, {false, true}, 0, 0}};
        s.longTerm = true;
        s.numLongTerm = 3;
        s.defaultDisplayWindow = true;
        s.width = 1280;
        s.height = 720;
        s.timeScale = 30;
        cases.push_back({"full_syntax", s, 1280, 720, 30});
    }
    {
        H265Sps s;  // the last reference set sits right before few remaining bits
        s.rps = {H265Rps{false, 0, {}, {}, 4, 4}};
        // Without a VUI the SPS ends soon after the reference sets, and a parser that checks for
        // enough remaining bits must not refuse a set that is in fact complete.
        s.vui = false;
        s.width = 640;
        s.height = 480;
        cases.push_back({"big_rps_near_the_end", s, 640, 480, 777});
    }
    {
        H265Sps s;  // 2^32 - 1 ticks a second
        // There is no halving as in H.264, so the full 32-bit value has to come out unchanged,
        // without a turn through a signed number.
        s.timeScale = 0xFFFFFFFFu;
        cases.push_back({"largest_time_scale", s, 1920, 1088, 0xFFFFFFFFu});
    }
    return cases;
}

} // namespace

TEST(H265Analyse, PictureSizeProfileAndFrameRate) {
    for (const H265SizeCase& c : h265SizeCases()) {
        SCOPED_TRACE(c.name);
        auto rbsp = buildH265SpsRbsp(c.sps);
        HeapBytes hb(rbsp.data(), rbsp.size());
        unsigned w = 0, h = 0, fr = 777;
        H265SpsInfo info{};
        // Asserted and not only expected: after a failure the comparisons below would add nothing.
        ASSERT_EQ(corvalent_stmp_H265Analyse(hb.data.get(), int(hb.size), &w, &h, &info, &fr), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(fr, c.frameRate);
        EXPECT_EQ(info.general_profile_idc, c.sps.profileIdc);
        EXPECT_EQ(info.general_level_idc, c.sps.levelIdc);
        EXPECT_EQ(info.general_profile_compatibility_flags, c.sps.compat);
        EXPECT_EQ(info.general_constraint_flags, c.sps.constraint);
        EXPECT_EQ(info.chroma_format_idc, c.sps.chroma);
        EXPECT_EQ(info.sps_temporal_id_nesting_flag, 1);
    }
}

TEST(H265Analyse, WithoutFrameRateStopsAfterBitDepths) {
    // Cut right after bit_depth_chroma_minus8: ue(4) of log2_max_pic_order_cnt_lsb_minus4 is next.
    BitWriter head;
    head.u(0x4201, 16).u(0, 4).u(0, 3).flag(true).u(0, 2).u(0, 1).u(1, 5).u(0x60000000, 32);
    // Ends with the two bit depths, and the filling of align() is all that follows. The size is
    // known by then, so the call without a frame rate pointer succeeds, while a wanted rate makes
    // the parser read on and run out of data.
    head.u(0x900000000000ULL, 48).u(123, 8).ue(0).ue(1).ue(1920).ue(1088).flag(false).ue(0).ue(0).align();
    auto cut = head.data();
    HeapBytes hb(cut.data(), cut.size());
    unsigned w = 0, h = 0, fr = 0;
    EXPECT_EQ(corvalent_stmp_H265Analyse(hb.data.get(), int(hb.size), &w, &h, nullptr, nullptr), 0);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1088u);
    EXPECT_EQ(corvalent_stmp_H265Analyse(hb.data.get(), int(hb.size), &w, &h, nullptr, &fr), -1)
        << "the frame rate needs the rest of the SPS";
}

TEST(H265Analyse, ShortVuiEndsWithoutFrameRate) {
    H265Sps s;
    // The flag promises a VUI that is not there. That is treated as a stream without a frame rate,
    // not as an error, so fr keeps its 7.
    s.vuiFlagOnly = true;
    auto rbsp = buildH265SpsRbsp(s);
    HeapBytes hb(rbsp.data(), rbsp.size());
    unsigned w = 0, h = 0, fr = 7;
    EXPECT_EQ(corvalent_stmp_H265Analyse(hb.data.get(), int(hb.size), &w, &h, nullptr, &fr), 0);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(fr, 7u);
}

TEST(H265Analyse, RejectsBadFields) {
    LogCapture logs;
    struct Case {
        const char* name;
        H265Sps sps;
        const char* message;
    };
    std::vector<Case> cases;
    {
        H265Sps s;
        // The field has 3 bits, so 7 can be written, but at most 6 is legal. The check has to come
        // before the value is used to walk through the sub-layers.
        s.maxSubLayersMinus1 = 7;
        cases.push_back({"max_sub_layers_7", s, "sps max_sub_layers_minus1(7) out of range. "});
    }
    {
        H265Sps s;
        s.spsId = 32;
        cases.push_back({"sps_id_32", s, "invalid sps_id:32, info:"});
    }
    {
        H265Sps s;
        s.conf = true;
        // Each offset alone takes 600 rows and would fit into 1088; together they take 1200. Only
        // a check of the sum finds this.
        s.conf4[2] = 300;
        s.conf4[3] = 300;
        cases.push_back({"window_larger_than_picture", s, nullptr});
    }
    {
        H265Sps s;
        s.pocLsbMinus4 = 13;
        cases.push_back({"poc_lsb_13", s, nullptr});
    }
    {
        H265Sps s;
        // 64 sets are the most an SPS may hold. The next two cases go just past their limits as
        // well: 16 negative pictures in a set and, for long-term pictures, 32. Accepting more
        // would overrun tables of the legal size.
        s.rps.assign(65, H265Rps{false, 0, {}, {}, 1, 0});
        cases.push_back({"65_reference_sets", s, nullptr});
    }
    {
        H265Sps s;
        s.rps = {H265Rps{false, 0, {}, {}, 17, 0}};
        cases.push_back({"17_negative_pictures", s, nullptr});
    }
    {
        H265Sps s;
        s.longTerm = true;
        s.numLongTerm = 34;
        cases.push_back({"34_long_term", s, nullptr});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so a count of 1 means exactly this case. Where no message is
        // given, only the result is checked.
        logs.clear();
        auto rbsp = buildH265SpsRbsp(c.sps);
        unsigned w = 0, h = 0, fr = 0;
        H265SpsInfo info{};
        EXPECT_EQ(corvalent_stmp_H265Analyse(rbsp.data(), int(rbsp.size()), &w, &h, &info, &fr), -1);
        if (c.message) {
            EXPECT_EQ(logs.countContaining(c.message), 1u);
        }
    }
    EXPECT_EQ(corvalent_stmp_H265Analyse(nullptr, 100, nullptr, nullptr, nullptr, nullptr), -1);
    uint8_t two[2] = {0x42, 0x01};
    EXPECT_EQ(corvalent_stmp_H265Analyse(two, 2, nullptr, nullptr, nullptr, nullptr), -1);

    // 32 zero bits where sps_seq_parameter_set_id should be.
    BitWriter zeros;
    zeros.u(0x4201, 16).u(0, 4).u(0, 3).flag(true).u(0, 2).u(0, 1).u(1, 5).u(0x60000000, 32);
    zeros.u(0x900000000000ULL, 48).u(123, 8).u(0, 32).u(0xFF, 8);
    auto z = zeros.data();
    logs.clear();
    EXPECT_EQ(corvalent_stmp_H265Analyse(z.data(), int(z.size()), nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(logs.countContaining("parse error for H265_get_bits_long(0)"), 1u);

    // A sub-layer profile announced but cut off.
    H265Sps s;
    s.maxSubLayersMinus1 = 1;
    s.subProfilePresent = true;
    auto rbsp = buildH265SpsRbsp(s);
    logs.clear();
    // The cut leaves 20 bytes: 2 of header, 1 with the layer count, 12 of general profile and
    // level, 2 of sub-layer flags and 3 of the 11 bytes that the announced sub-layer profile
    // needs. Two messages are expected, from the inner parser and from its caller.
    HeapBytes hb(rbsp.data(), 2 + 12 + 1 + 5);
    EXPECT_EQ(corvalent_stmp_H265Analyse(hb.data.get(), int(hb.size), nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(logs.countContaining("PTL information for sublayer 0 too short"), 1u);
    EXPECT_EQ(logs.countContaining("parse ptl failed for max_sub_layers_minus1(1)"), 1u);
}

TEST(H265Analyse, TruncatedSpsFailsAndNeverReadsPastTheEnd) {
    H265Sps s;
    s.maxSubLayersMinus1 = 1;
    s.subLevelPresent = true;
    s.conf = true;
    s.conf4[3] = 4;
    s.scalingEnabled = s.scalingData = true;
    s.rps = {H265Rps{false, 0, {}, {}, 2, 1}, H265Rps{true, 0, {true, true, false, true}, {true}, 0, 0}};
    s.defaultDisplayWindow = true;
    auto rbsp = buildH265SpsRbsp(s);
    unsigned fw = 0, fh = 0, ffr = 0;
    // The uncut data supplies the reference values and proves that the SPS itself is good, so
    // failures in the loop come from the cuts.
    ASSERT_EQ(corvalent_stmp_H265Analyse(rbsp.data(), int(rbsp.size()), &fw, &fh, nullptr, &ffr), 0);
    ASSERT_EQ(ffr, 25u);
    H265NalBuffer fullNal{rbsp.data() + 2, uint32_t(rbsp.size() - 2)};
    H265SpsParams full{};
    ASSERT_EQ(h265_decode_nal_sps(&fullNal, &full), 0);
    int failures = 0;
    for (size_t len = 1; len < rbsp.size(); ++len) {
        SCOPED_TRACE(len);
        HeapBytes hb(rbsp.data(), len);
        unsigned w = 0, h = 0, fr = 999;
        H265SpsInfo info{};
        int r = corvalent_stmp_H265Analyse(hb.data.get(), int(len), &w, &h, &info, &fr);
        // A cut may still pass once the size is complete. The rate is then either untouched or
        // correct, never a number put together from a part of its bits.
        if (r < 0)
            ++failures;
        else
            EXPECT_TRUE(fr == 999u || fr == ffr);
        // With 2 bytes or fewer there is nothing behind the header, and the subtraction would give
        // an empty or wrapped length. From 3 on, this decoder may stop earlier than the analyser,
        // but an accepted cut must give the full geometry.
        if (len > 2) {
            H265NalBuffer nal{hb.data.get() + 2, uint32_t(len - 2)};
            H265SpsParams p{};
            if (h265_decode_nal_sps(&nal, &p) == 0) {
                EXPECT_EQ(p.pic_width_in_ctbs, full.pic_width_in_ctbs);
                EXPECT_EQ(p.pic_height_in_ctbs, full.pic_height_in_ctbs);
            }
        }
    }
    EXPECT_GE(failures, 20);
}

TEST(H265Analyse, CodingTreeGeometry) {
    struct Case {
        int width, height, minCbMinus3, diffCb;
        int result;
        uint32_t ctbW, ctbH;
        const char* message;
    } cases[] = {
        {1920, 1080, 0, 3, 0, 30, 17, nullptr},
        {1920, 1080, 1, 1, 0, 60, 34, nullptr},
        {1280, 720, 0, 1, 0, 80, 45, nullptr},
        {1278, 718, 1, 2, 0, 20, 12, nullptr},
        {1920, 1080, 0, 0, -1, 0, 0, "log2_ctb_size is out of range: 3"},
        {1920, 1080, 1, 3, -1, 0, 0, "log2_ctb_size is out of range: 7"},
        {1920, 1080, 0, 31, -1, 0, 0, "parse failed for log2_diff_max_min_coding_block_size(31)"},
        {1920, 1080, 28, 0, -1, 0, 0, "parse failed for log2_min_luma_coding_block_size(31)"},
    };
    LogCapture logs;
    // The block size is 3 plus both fields, as a power of two. 0 and 3 give 6, so 1920 x 1080 has
    // 30 by 17 blocks of 64; 1 and 1 give 5, so 60 by 34 blocks of 32. Sums of 3 and 7 are
    // refused, as the legal range is 4 to 6. A field that is absurd by itself gets its own message
    // before the sum is formed.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.minCbMinus3) + "/" + std::to_string(c.diffCb));
        H265Sps s;
        s.width = c.width;
        s.height = c.height;
        s.minCbMinus3 = c.minCbMinus3;
        s.diffCb = c.diffCb;
        s.maxSubLayersMinus1 = 3;
        // Four sub-layers with the ordering information given only once, so the parser must not
        // read it four times on its way to the block sizes.
        s.orderingAll = false;
        auto rbsp = buildH265SpsRbsp(s, false);
        HeapBytes hb(rbsp.data(), rbsp.size());
        H265NalBuffer nal{hb.data.get(), uint32_t(hb.size)};
        H265SpsParams p{};
        // The decoder must leave this field alone. The value is checked again after a success.
        p.reserved = 0xABCD;
        logs.clear();
        EXPECT_EQ(h265_decode_nal_sps(&nal, &p), c.result);
        if (c.message) {
            EXPECT_EQ(logs.countContaining(c.message), 1u);
        }
        if (c.result != 0) continue;
        EXPECT_EQ(p.reserved, 0xABCDu);
        EXPECT_EQ(p.sps_max_sub_layers, 4u);
        EXPECT_EQ(p.chroma_format_idc, 1u);
        EXPECT_EQ(p.bit_depth_luma, 8u);
        EXPECT_EQ(p.log2_max_pic_order_cnt_lsb, 8u);
        EXPECT_EQ(p.pic_width_in_luma_samples, uint32_t(c.width));
        EXPECT_EQ(p.pic_width_in_ctbs, c.ctbW);
        EXPECT_EQ(p.pic_height_in_ctbs, c.ctbH);
    }
    H265NalBuffer none{nullptr, 10};
    H265SpsParams p{};
    EXPECT_EQ(h265_decode_nal_sps(&none, &p), -1);
    EXPECT_EQ(h265_decode_nal_sps(nullptr, &p), -1);
}

TEST(H265Analyse, SliceTypes) {
    H265SpsParams sps{};
    sps.pic_width_in_ctbs = 30;
    sps.pic_height_in_ctbs = 17;  // 510 CTBs: addresses take 9 bits
    struct Case {
        const char* name;
        int nalType;
        bool first;
        bool dependentEnabled;
        bool dependent;
        unsigned addressBits;
        uint32_t address;
        unsigned extraBits;
        int sliceType;
        int expected;
    } cases[] = {
        {"idr_first_i", 19, true, false, false, 0, 0, 0, 2, 1},
        {"trail_p", 1, true, false, false, 0, 0, 0, 1, 2},
        {"trail_b", 0, true, false, false, 0, 0, 0, 0, 3},
        {"second_segment_9_bits", 1, false, false, false, 9, 509, 0, 0, 3},
        {"address_out_of_picture", 1, false, false, false, 9, 510, 0, 0, 0},
        {"dependent_segment", 1, false, true, true, 9, 30, 0, 1, 0},
        {"independent_with_dependent_enabled", 1, false, true, false, 9, 30, 0, 1, 2},
        {"extra_header_bits", 21, true, false, false, 0, 0, 5, 2, 1},
        {"slice_type_3", 1, true, false, false, 0, 0, 0, 3, 0},
        {"not_a_slice", 32, true, false, false, 0, 0, 0, 2, 0},
        {"reserved_type_14", 14, true, false, false, 0, 0, 0, 2, 0},
    };
    // The picture has 510 blocks, so 509 is the last address and 510 gives 0, the answer for
    // everything without a usable type. The dependent segment also gives 0, though the same
    // address with the flag clear gives P. Type 3 is not defined, and the NAL types 32 and 14 are
    // no slices.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rbsp = h265SliceRbsp(c.nalType, c.first, c.dependentEnabled, c.dependent, c.addressBits, c.address,
                                  c.extraBits, c.sliceType);
        HeapBytes hb(rbsp.data(), rbsp.size());
        H265NalBuffer nal{hb.data.get(), uint32_t(hb.size)};
        // The parser learns from here whether the dependent flag and the reserved bits exist. They
        // match what h265SliceRbsp wrote.
        H265PpsInfo pps{uint8_t(c.dependentEnabled), c.extraBits};
        EXPECT_EQ(h265ReadSliceType(&nal, &pps, &sps, c.nalType), c.expected);
    }
    H265PpsInfo pps{};
    auto rbsp = h265SliceRbsp(1, false, false, false, 9, 4, 0, 1);
    H265NalBuffer nal{rbsp.data(), uint32_t(rbsp.size())};
    H265SpsParams noGeometry{};
    // Without the picture's block count the width of the address is unknown, so a segment that is
    // not the first cannot be read. It answers 0, as do a missing PPS, a negative type and a
    // header cut after one byte.
    EXPECT_EQ(h265ReadSliceType(&nal, &pps, &noGeometry, 1), 0);
    EXPECT_EQ(h265ReadSliceType(&nal, nullptr, &sps, 1), 0);
    EXPECT_EQ(h265ReadSliceType(&nal, &pps, &sps, -1), 0);
    H265NalBuffer cut{rbsp.data(), 1};
    EXPECT_EQ(h265ReadSliceType(&cut, &pps, &sps, 1), 0);
}

TEST(H265Analyse, FindSliceInfoAndPps) {
    H265Sps s;
    s.height = 1080;
    auto spsNal = h265Nal(33, buildH265SpsRbsp(s, false));
    BitWriter ppsBits;
    // Two ids, the dependent slice flag, another flag and the number of reserved slice header
    // bits, here 2. The slices below are built with the same 2 bits; a reader that left them out
    // would take them for the start of slice_type.
    ppsBits.ue(0).ue(0).flag(true).flag(false).u(2, 3).u(0x1F, 5).trailing();
    auto ppsNal = h265Nal(34, ppsBits.data());
    auto vpsNal = h265Nal(32, {0x0C, 0x01, 0xFF, 0xFF});
    auto sei = h265Nal(39, {0x05, 0x02, 0xAA, 0xBB, 0x80});
    auto idr = h265Nal(19, h265SliceRbsp(19, true, true, false, 0, 0, 2, 2));
    auto trailB = h265Nal(1, h265SliceRbsp(1, true, true, false, 0, 0, 2, 0));
    auto frame = concat({startCode4(), vpsNal, startCode4(), spsNal, startCode4(), ppsNal, startCode4(), sei,
                         startCode4(), idr});

    H265PpsInfo pps{};
    std::vector<uint8_t> ppsRbsp = unescape(ppsNal.data() + 2, ppsNal.size() - 2);
    H265NalBuffer ppsBuf{ppsRbsp.data(), uint32_t(ppsRbsp.size())};
    ASSERT_EQ(h265ReadPpsInfo(&ppsBuf, &pps), 0);
    EXPECT_EQ(pps.dependent_slice_segments_enabled_flag, 1);
    EXPECT_EQ(pps.num_extra_slice_header_bits, 2u);
    // A length of 0 with a valid pointer has to fail as too short.
    H265NalBuffer ppsCut{ppsRbsp.data(), 0};
    EXPECT_EQ(h265ReadPpsInfo(&ppsCut, &pps), -1);

    H265SpsParams params{};
    std::vector<uint8_t> spsRbsp = unescape(spsNal.data() + 2, spsNal.size() - 2);
    H265NalBuffer spsBuf{spsRbsp.data(), uint32_t(spsRbsp.size())};
    ASSERT_EQ(h265_decode_nal_sps(&spsBuf, &params), 0);
    EXPECT_EQ(params.pic_width_in_ctbs, 30u);
    EXPECT_EQ(params.pic_height_in_ctbs, 17u);

    HeapBytes hb(frame.data(), frame.size());
    EXPECT_EQ(h265FindSliceInfo(hb.data.get(), unsigned(hb.size), &pps, &params), 1);
    auto pFrame = concat({startCode3(), sei, startCode3(), trailB});
    HeapBytes hp(pFrame.data(), pFrame.size());
    // The SEI in front is passed over, and the B slice behind it gives 3.
    EXPECT_EQ(h265FindSliceInfo(hp.data.get(), unsigned(hp.size), &pps, &params), 3);
    auto noSlice = concat({startCode4(), vpsNal, startCode4(), sei});
    EXPECT_EQ(h265FindSliceInfo(noSlice.data(), unsigned(noSlice.size()), &pps, &params), 0);
    // A slice header cut short.
    auto tail = concat({startCode3(), sei, startCode3(), {0x26, 0x01, 0x80}});
    HeapBytes ht(tail.data(), tail.size());
    // The slice is found but its header ends too early. The answer is the same 0 as for a frame
    // without a slice.
    EXPECT_EQ(h265FindSliceInfo(ht.data.get(), unsigned(ht.size), &pps, &params), 0);
}

TEST(H265Specific, FindsParameterSets) {
    auto vps = h265Nal(32, {0x0C, 0x01, 0xFF, 0xFF, 0x01});
    auto sps = h265Nal(33, buildH265SpsRbsp(H265Sps{}, false));
    auto pps = h265Nal(34, {0xC1, 0x72, 0xB4, 0x62, 0x40});
    auto idr = h265Nal(19, {0xAF, 0x00, 0x12});
    {
        auto d = concat({startCode4(), vps, startCode4(), sps, startCode4(), pps, startCode4(), idr});
        HeapBytes hb(d.data(), d.size());
        H265KeyInfo ki{};
        int r = getH265Specific(hb.data.get(), int(hb.size), &ki);
        // The offset counts from the first zero of the four-byte start code. The H.264 function
        // differs: it points one byte further, to the 00 00 01 within it.
        EXPECT_EQ(r, int(4 + vps.size() + 4 + sps.size() + 4 + pps.size())) << "where the slice's start code begins";
        EXPECT_EQ(ki.vps - hb.data.get(), 4);
        EXPECT_EQ(ki.vpsLen, vps.size());
        EXPECT_EQ(ki.sps - hb.data.get(), int(8 + vps.size()));
        EXPECT_EQ(ki.spsLen, sps.size());
        EXPECT_EQ(ki.ppsLen, pps.size());
    }
    {
        // All three sets in reverse order and with short start codes. Each is found by its type,
        // and the search ends at the end of the data because the last set has nothing behind it.
        auto d = concat({startCode3(), pps, startCode3(), sps, startCode3(), vps});
        HeapBytes hb(d.data(), d.size());
        H265KeyInfo ki{};
        EXPECT_EQ(getH265Specific(hb.data.get(), int(hb.size), &ki), int(d.size())) << "the end of the data ends it";
        EXPECT_EQ(ki.vpsLen, vps.size());
        EXPECT_EQ(ki.pps - hb.data.get(), 3);
    }
    LogCapture logs;
    // Everything but the PPS is there, and that is not enough: all three sets are needed.
    auto d = concat({startCode4(), vps, startCode4(), sps, startCode4(), idr});
    H265KeyInfo ki{};
    EXPECT_EQ(getH265Specific(d.data(), int(d.size()), &ki), -1);
    EXPECT_EQ(logs.countContaining("cannot find sps pps and vps in IDR frame!"), 1u);
    EXPECT_EQ(getH265Specific(nullptr, 10, &ki), -1);
    EXPECT_EQ(getH265Specific(d.data(), int(d.size()), nullptr), -1);
    EXPECT_EQ(logs.countContaining("invalid param, data:"), 2u);
}

// ============================================================================
// The hand-built parameter sets read the same in ffmpeg's parser

namespace {

// ffmpeg gets this in front of the hand-built SPS, which refers to VPS 0. The number of sub-layers
// has to match the SPS, while profile and level are fixed and no sub-layer has data of its own.
std::vector<uint8_t> h265Vps(int maxSubLayersMinus1) {
    BitWriter bw;
    bw.u(0, 4).flag(true).flag(true).u(0, 6).u(maxSubLayersMinus1, 3).flag(true).u(0xFFFF, 16);
    bw.u(0, 2).u(0, 1).u(1, 5).u(0x60000000, 32).u(0x900000000000ULL, 48).u(123, 8);
    for (int i = 0; i < maxSubLayersMinus1; ++i) bw.flag(false).flag(false);
    if (maxSubLayersMinus1 > 0)
        for (int i = maxSubLayersMinus1; i < 8; ++i) bw.u(0, 2);
    bw.flag(true);
    for (int i = 0; i <= maxSubLayersMinus1; ++i) bw.ue(4).ue(2).ue(5);
    bw.u(0, 6).ue(0).flag(false).flag(false).trailing();
    return h265Nal(32, bw.data());
}

std::vector<std::vector<TraceUnit>> traceBytes(const std::string& name, const std::vector<uint8_t>& bytes,
                                               const char* format) {
    // The process id keeps test processes running side by side from writing the same file.
    std::string path = fixtureDir() + "/" + name + "-" + std::to_string(getpid());
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    auto t = traceHeaders(path, format, true);
    // The file is removed after the trace is read. Setting KEEP in the environment leaves it there
    // for a look by hand.
    if (!getenv("KEEP")) unlink(path.c_str());
    return t;
}

} // namespace

TEST(HandBuiltStreams, FfmpegParsesTheSameSyntax) {
    REQUIRE_FFMPEG();
    // Every hand-built SPS of the size tables parses to its end in ffmpeg
    // with the crop offsets it was built with.
    for (const H264SizeCase& c : h264SizeCases()) {
        SCOPED_TRACE(c.name);
        auto trace = traceBytes("handbuilt-h264", concat({startCode4(), buildH264Sps(c.sps)}), "h264");
        const TraceUnit* t = findUnit(trace, "Sequence Parameter Set");
        ASSERT_NE(t, nullptr);
        // This flag comes directly after the cropping fields. Its presence shows that ffmpeg read
        // that far without running out of data.
        EXPECT_TRUE(t->has("vui_parameters_present_flag"));
        EXPECT_EQ(t->get("frame_crop_left_offset", 0), c.sps.crop4[0]);
        EXPECT_EQ(t->get("frame_crop_bottom_offset", 0), c.sps.crop4[3]);
        EXPECT_EQ(t->get("frame_mbs_only_flag"), c.sps.frameMbsOnly ? 1 : 0);
    }
    for (const H265SizeCase& c : h265SizeCases()) {
        SCOPED_TRACE(c.name);
        auto trace = traceBytes("handbuilt-h265",
                                concat({startCode4(), h265Vps(c.sps.maxSubLayersMinus1), startCode4(),
                                        h265Nal(33, buildH265SpsRbsp(c.sps, false))}),
                                "hevc");
        const TraceUnit* t = findUnit(trace, "Sequence Parameter Set");
        ASSERT_NE(t, nullptr);
        // The time scale must appear exactly when the builder wrote one. The extension flag
        // checked next is the last field, and it can only be read as 0 if everything before was in
        // step.
        EXPECT_EQ(t->has("vui_time_scale"), c.sps.vui && c.sps.timing);
        EXPECT_EQ(t->get("sps_extension_present_flag"), 0);
        EXPECT_EQ(t->get("conf_win_top_offset", 0), c.sps.conf4[2]);
        EXPECT_EQ(t->get("num_short_term_ref_pic_sets"), int(c.sps.rps.size()));
    }
    {
        // H.264 4:4:4 with all twelve scaling lists, cropping and VUI timing.
        H264Sps s;
        s.profile = 244;
        s.chromaFormat = 3;
        s.scaling = true;
        s.crop = true;
        s.crop4[1] = 3;
        s.crop4[3] = 8;
        s.vui = s.timing = true;
        s.aspectIdc = 255;
        s.videoSignal = s.chromaLoc = true;
        s.timeScale = 60000;
        s.numUnitsInTick = 1001;
        auto sps = buildH264Sps(s);
        auto trace = traceBytes("handbuilt-h264", concat({startCode4(), sps, startCode4(), kH264Pps}), "h264");
        const TraceUnit* t = findUnit(trace, "Sequence Parameter Set");
        ASSERT_NE(t, nullptr);
        // The twelfth list exists only in 4:4:4. Finding it announced confirms the number of lists
        // in the builder.
        EXPECT_EQ(t->get("seq_scaling_list_present_flag[11]"), 1);
        EXPECT_EQ(t->get("frame_crop_right_offset"), 3);
        EXPECT_EQ(t->get("time_scale"), 60000);
        EXPECT_EQ(t->get("fixed_frame_rate_flag"), 1);
        unsigned w = 0, h = 0, fr = 0;
        EXPECT_EQ(corvalent_stmp_H264Analyse(sps.data(), int(sps.size()), &w, &h, &fr, nullptr),
                  t->get("log2_max_frame_num_minus4") + 4);
        // The expected size is worked out from ffmpeg's values, with one sample per unit as 4:4:4
        // demands: 1920 - 3 = 1917 and 1088 - 8 = 1080.
        EXPECT_EQ(w, (t->get("pic_width_in_mbs_minus1") + 1) * 16 - t->get("frame_crop_right_offset"));
        EXPECT_EQ(h, (t->get("pic_height_in_map_units_minus1") + 1) * 16 - t->get("frame_crop_bottom_offset"));
        EXPECT_EQ(fr, 29u);
    }
    {
        // H.265 with sub-layers, scaling lists, pcm, predicted and long-term
        // reference sets and a default display window.
        H265Sps s;
        s.maxSubLayersMinus1 = 2;
        s.subProfilePresent = s.subLevelPresent = true;
        s.orderingAll = false;
        s.scalingEnabled = s.scalingData = true;
        s.pcm = true;
        s.rps = {H265Rps{false, 0, {}, {}, 3, 1},
                 H265Rps{true, 0, {true, false, true, false, true}, {true, false}, 0, 0},
                 H265Rps{true, 0, {false, false, true, true}, {false, true}, 0, 0}};
        s.longTerm = true;
        s.numLongTerm = 3;
        s.defaultDisplayWindow = true;
        s.conf = true;
        s.conf4[3] = 4;
        s.timeScale = 30;
        auto sps = h265Nal(33, buildH265SpsRbsp(s, false));
        auto trace = traceBytes("handbuilt-h265",
                                concat({startCode4(), h265Vps(2), startCode4(), sps}), "hevc");
        const TraceUnit* t = findUnit(trace, "Sequence Parameter Set");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->get("num_short_term_ref_pic_sets"), 3);
        EXPECT_EQ(t->get("num_long_term_ref_pics_sps"), 3);
        EXPECT_EQ(t->get("vui_time_scale"), 30);
        EXPECT_TRUE(t->has("sps_extension_present_flag"));
        // The unit goes in with its header, since the analyser expects the two bytes. In 4:2:0 the
        // bottom offset counts double, so the height is 1088 - 2 x 4 = 1080.
        std::vector<uint8_t> rbsp = unescape(sps.data(), sps.size());
        unsigned w = 0, h = 0, fr = 0;
        ASSERT_EQ(corvalent_stmp_H265Analyse(rbsp.data(), int(rbsp.size()), &w, &h, nullptr, &fr), 0);
        EXPECT_EQ(w, unsigned(t->get("pic_width_in_luma_samples")));
        EXPECT_EQ(h, unsigned(t->get("pic_height_in_luma_samples") - 2 * t->get("conf_win_bottom_offset")));
        EXPECT_EQ(fr, 30u);
    }
}

// ============================================================================
// MPEG-2 video against ffmpeg's mpeg2video

struct MpegStreamCase {
    // Shared by the MPEG-2 and the MPEG-4 tests, which use fixed encoder options. Only the source
    // differs.
    const char* name;
    const char* input;
};

void PrintTo(const MpegStreamCase& c, std::ostream* os) { *os << c.name; }

class Mpeg2Streams : public ::testing::TestWithParam<MpegStreamCase> {};

TEST_P(Mpeg2Streams, MatchesFfprobeAndTraceHeaders) {
    REQUIRE_FFMPEG();
    const MpegStreamCase& c = GetParam();
    std::string path =
        makeStream(c.name, c.input, "-frames:v 9 -pix_fmt yuv420p -c:v mpeg2video -bf 2 -g 6 -f mpeg2video");
    ASSERT_FALSE(path.empty());
    std::vector<uint8_t> file = readFile(path);
    StreamInfo si = probeStream(path);
    std::vector<Packet> packets = probePackets(path);
    auto trace = traceHeaders(path);
    ASSERT_EQ(packets.size(), trace.size());
    ASSERT_GT(packets.size(), 3u);
    // This analyser rounds to the nearest whole number, so 30000/1001 is 30 and 24000/1001 is 24.
    // The H.264 and H.265 tests expect the fraction to be cut off.
    unsigned expectedRate = unsigned(std::lround(double(si.rateNum) / si.rateDen));
    for (size_t k = 0; k < packets.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        HeapBytes hb(file.data() + packets[k].pos, packets[k].size);
        // Not each packet has a sequence header. Without one the size stays as the caller set it,
        // while the rate is set to 0; the two starting values of 5555 and 99 tell these cases
        // apart.
        bool sequenceHeader = false;
        for (const TraceUnit& u : trace[k]) sequenceHeader |= u.title == "Sequence Header";
        unsigned w = 5555, h = 5555, fr = 99, ft = 0;
        ASSERT_EQ(mpeg2VideoAnalyse(hb.data.get(), unsigned(hb.size), &w, &h, &fr, &ft), 0);
        EXPECT_EQ(int(ft), pictLetter(packets[k].pictType));
        if (sequenceHeader) {
            EXPECT_EQ(int(w), si.width);
            EXPECT_EQ(int(h), si.height);
            EXPECT_EQ(fr, expectedRate);
        } else {
            EXPECT_EQ(w, 5555u);
            EXPECT_EQ(h, 5555u);
            EXPECT_EQ(fr, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mpeg2video, Mpeg2Streams,
                         ::testing::Values(MpegStreamCase{"pal", "testsrc=size=720x576:rate=25"},
                                           MpegStreamCase{"ntsc", "testsrc=size=352x288:rate=30000/1001"},
                                           MpegStreamCase{"film", "testsrc=size=640x480:rate=24"},
                                           MpegStreamCase{"film_ntsc", "testsrc=size=320x240:rate=24000/1001"},
                                           MpegStreamCase{"hd60", "testsrc=size=1280x720:rate=60"},
                                           MpegStreamCase{"hd50", "testsrc=size=640x360:rate=50"},
                                           MpegStreamCase{"odd_size", "testsrc=size=350x286:rate=25"},
                                           MpegStreamCase{"odd_size_film", "testsrc=size=1366x766:rate=24"}),
                         [](const ::testing::TestParamInfo<MpegStreamCase>& i) { return std::string(i.param.name); });

TEST(Mpeg2Analyse, HandBuiltFrames) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        unsigned width, height, frameRate;
        int type;
    } cases[] = {
        {"i_frame", concat({mpeg2SequenceHeader(720, 576, 3), mpeg2Gop(), mpeg2Picture(1)}), 720, 576, 25, 'I'},
        {"p_frame", mpeg2Picture(2), 1, 1, 0, 'P'},
        {"b_frame", mpeg2Picture(3), 1, 1, 0, 'B'},
        {"code_5", concat({mpeg2SequenceHeader(640, 480, 5), mpeg2Picture(1)}), 640, 480, 30, 'I'},
        {"code_8", concat({mpeg2SequenceHeader(1280, 720, 8), mpeg2Picture(2)}), 1280, 720, 60, 'P'},
        {"code_9", concat({mpeg2SequenceHeader(352, 288, 9), mpeg2Picture(1)}), 352, 288, 25, 'I'},
        {"code_1", concat({mpeg2SequenceHeader(352, 240, 1), mpeg2Picture(1)}), 352, 240, 24, 'I'},
        {"code_6", concat({mpeg2SequenceHeader(352, 288, 6), mpeg2Picture(1)}), 352, 288, 50, 'I'},
        {"code_0", concat({mpeg2SequenceHeader(352, 288, 0), mpeg2Picture(1)}), 352, 288, 0, 'I'},
        {"sequence_header_only", mpeg2SequenceHeader(4095, 4095, 4), 4095, 4095, 30, 'I'},
        {"last_picture_decides", concat({mpeg2Picture(1), mpeg2Picture(3)}), 1, 1, 0, 'B'},
        {"picture_after_user_data",
         concat({mpeg2SequenceHeader(720, 480, 4), {0x00, 0x00, 0x01, 0xB2, 'C', 'C', 0x01, 0x02, 0x03},
                 mpeg2Picture(2)}),
         720, 480, 30, 'P'},
        {"reserved_picture_type", mpeg2Picture(4), 1, 1, 0, 'P'},
        {"no_start_code", std::vector<uint8_t>(40, 0x47), 1, 1, 0, 'P'},
        {"truncated_sequence_header", {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x02}, 1, 1, 0, 'P'},
    };
    // The rate is looked up from a code: 1 gives 24, 3 gives 25, 4 and 5 give 30, 6 gives 50, 8
    // gives 60. Code 0 gives 0, and 9, beyond the defined ones, gives 25. With several pictures
    // the last one sets the type. A sequence header alone counts as I, and a frame with neither
    // header nor picture as P.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapBytes hb(c.data.data(), c.data.size());
        unsigned w = 1, h = 1, fr = 99, ft = 0;
        ASSERT_EQ(mpeg2VideoAnalyse(hb.data.get(), unsigned(hb.size), &w, &h, &fr, &ft), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(fr, c.frameRate);
        EXPECT_EQ(int(ft), c.type);
    }
    unsigned w, h, fr, ft;
    uint8_t four[4] = {0, 0, 1, 0xB3};
    // Four bytes are a start code and nothing more, so the input is refused. The longer truncated
    // header in the table above succeeds, but leaves the size alone.
    EXPECT_EQ(mpeg2VideoAnalyse(four, 4, &w, &h, &fr, &ft), -1);
    EXPECT_EQ(mpeg2VideoAnalyse(nullptr, 100, &w, &h, &fr, &ft), -1);
}

// ============================================================================
// MPEG-4 Visual against ffmpeg's mpeg4

class Mpeg4Streams : public ::testing::TestWithParam<MpegStreamCase> {};

TEST_P(Mpeg4Streams, MatchesFfprobe) {
    REQUIRE_FFMPEG();
    const MpegStreamCase& c = GetParam();
    std::string path = makeStream(c.name, c.input, "-frames:v 9 -pix_fmt yuv420p -c:v mpeg4 -bf 2 -g 6 -f m4v");
    ASSERT_FALSE(path.empty());
    std::vector<uint8_t> file = readFile(path);
    StreamInfo si = probeStream(path);
    std::vector<Packet> packets = probePackets(path);
    ASSERT_GT(packets.size(), 3u);
    // The decoder's picture debug prints the time base that the VOL gives.
    std::string dbg = runCommand("ffmpeg -hide_banner -nostdin -nostats -debug pict -i '" + path +
                                 "' -frames:v 1 -f null - 2>&1");
    std::smatch m;
    // The second number of the printed time base is the resolution in the stream. ffprobe does not
    // show it directly, so it is taken from the decoder's debug output.
    ASSERT_TRUE(std::regex_search(dbg, m, std::regex(R"(tb (\d+)/(\d+))")));
    unsigned expectedResolution = unsigned(std::stoul(m[2]));

    HeapBytes first(file.data() + packets[0].pos, packets[0].size);
    unsigned w = 0, h = 0, res = 0;
    EXPECT_EQ(mpeg4VolAnalyse(first.data.get(), int(first.size), &w, &h), 0);
    EXPECT_EQ(int(w), si.width);
    EXPECT_EQ(int(h), si.height);
    w = h = 0;
    // The second parser also returns the resolution. The size is reset first, so it cannot be left
    // over from the call before.
    EXPECT_EQ(mpeg4ParseVol(first.data.get(), unsigned(first.size), &w, &h, &res), 0);
    EXPECT_EQ(int(w), si.width);
    EXPECT_EQ(int(h), si.height);
    EXPECT_EQ(res, expectedResolution);
    for (size_t k = 0; k < packets.size(); ++k) {
        if (packets[k].pictType == '?') continue;
        SCOPED_TRACE("packet " + std::to_string(k));
        HeapBytes hb(file.data() + packets[k].pos, packets[k].size);
        // B pictures are reported as P here, unlike in the MPEG-2 analyser, which has a letter of
        // its own for them.
        EXPECT_EQ(mpeg4VopType(hb.data.get(), unsigned(hb.size)), packets[k].pictType == 'I' ? 'I' : 'P');
    }
}

INSTANTIATE_TEST_SUITE_P(Mpeg4, Mpeg4Streams,
                         ::testing::Values(MpegStreamCase{"cif25", "testsrc=size=352x288:rate=25"},
                                           MpegStreamCase{"vga_ntsc", "testsrc=size=640x480:rate=30000/1001"},
                                           MpegStreamCase{"qcif15", "testsrc=size=176x144:rate=15"},
                                           MpegStreamCase{"rate5_odd_size", "testsrc=size=350x286:rate=5"},
                                           MpegStreamCase{"rate7_5_odd_size", "testsrc=size=174x98:rate=15/2"}),
                         [](const ::testing::TestParamInfo<MpegStreamCase>& i) { return std::string(i.param.name); });

TEST(Mpeg4Analyse, VideoObjectLayers) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int result;
        unsigned width, height, resolution;
    };
    std::vector<Case> cases;
    Mpeg4Vol plain;
    cases.push_back({"vos_vo_vol_cif", concat({kMpeg4Vos, kMpeg4Vo, kMpeg4VideoObject, mpeg4Vol(plain)}), 0, 352, 288,
                     30000});
    Mpeg4Vol rich;
    // Turns on all optional groups together. With a resolution of 25 the fixed increment takes 5
    // bits, right in front of the size, so a wrong width would spoil 720 x 576.
    rich.objectLayerId = true;
    rich.verid = 2;
    rich.aspect = 15;
    rich.volControl = rich.vbv = true;
    rich.fixedVopRate = true;
    rich.resolution = 25;
    rich.fixedIncrement = 1;
    rich.width = 720;
    rich.height = 576;
    cases.push_back({"all_optional_fields", concat({kMpeg4Vos, kMpeg4Vo, kMpeg4VideoObject, mpeg4Vol(rich)}), 0, 720,
                     576, 25});
    Mpeg4Vol one;
    // The smallest resolution: 0 needs no bits at all, but the field still has 1. A parser that
    // skips none reads the size one bit too early.
    one.resolution = 1;
    one.fixedVopRate = true;
    one.fixedIncrement = 0;
    one.width = 176;
    one.height = 144;
    cases.push_back({"resolution_1", concat({kMpeg4Vos, kMpeg4Vo, kMpeg4VideoObject, mpeg4Vol(one)}), 0, 176, 144, 1});
    std::vector<uint8_t> userData{0x00, 0x00, 0x01, 0xB2, 'L', 'a', 'v', 'c', '5', '9', '.', '3', '7'};
    cases.push_back({"user_data_before_vol",
                     concat({kMpeg4Vos, kMpeg4Vo, userData, kMpeg4VideoObject, mpeg4Vol(plain)}), 0, 352, 288, 30000});
    cases.push_back({"vol_without_vos", mpeg4Vol(plain), 0, 352, 288, 30000});
    Mpeg4Vol binary;
    // A layer that is not rectangular has no size in its header, so there is nothing to return.
    // The grayscale case adds the extra 4 bits that exist for versions other than 1.
    binary.shape = 1;
    cases.push_back({"binary_shape", concat({kMpeg4Vos, kMpeg4Vo, mpeg4Vol(binary)}), -1, 0, 0, 30000});
    Mpeg4Vol gray;
    gray.shape = 3;
    gray.objectLayerId = true;
    gray.verid = 2;
    cases.push_back({"grayscale_shape", concat({kMpeg4Vos, kMpeg4Vo, mpeg4Vol(gray)}), -1, 0, 0, 30000});
    std::vector<uint8_t> stillTexture{0x00, 0x00, 0x01, 0xB5, 0x10, 0x00};  // visual_object_type 2
    cases.push_back({"not_video_object", concat({kMpeg4Vos, stillTexture, mpeg4Vol(plain)}), -1, 0, 0, 0});
    cases.push_back({"vop_before_vol", concat({kMpeg4Vos, kMpeg4Vo, {0x00, 0x00, 0x01, 0xB6, 0x10}, mpeg4Vol(plain)}),
                     -1, 0, 0, 0});
    auto cut = concat({kMpeg4Vos, kMpeg4Vo, mpeg4Vol(plain)});
    // Four bytes less end the layer within its width field. The parser must not make a size from
    // the bits that remain.
    cut.resize(cut.size() - 4);
    cases.push_back({"vol_cut_before_height", cut, -1, 0, 0, 0});
    cases.push_back({"nothing", std::vector<uint8_t>(30, 0xFF), -1, 0, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapBytes hb(c.data.data(), c.data.size());
        unsigned w = 0, h = 0, res = 0;
        EXPECT_EQ(mpeg4ParseVol(hb.data.get(), unsigned(hb.size), &w, &h, &res), c.result);
        // Size and resolution are compared only after a success; for the failing cases the numbers
        // in the table are not checked.
        if (c.result == 0) {
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
            EXPECT_EQ(res, c.resolution);
        }
    }
    // mpeg4VolAnalyse wants a visual object sequence and at least 65 bytes.
    auto frame = concat({kMpeg4Vos, kMpeg4Vo, kMpeg4VideoObject, mpeg4Vol(plain), {0x00, 0x00, 0x01, 0xB6, 0x10}});
    // The same frame is tried with 64 and with 65 bytes, so only the length can explain the
    // different results. mpeg4ParseVol has no such limit and reads shorter data above.
    frame.resize(64, 0x33);
    unsigned w = 0, h = 0;
    EXPECT_EQ(mpeg4VolAnalyse(frame.data(), int(frame.size()), &w, &h), -1);
    frame.resize(65, 0x33);
    HeapBytes hb(frame.data(), frame.size());
    EXPECT_EQ(mpeg4VolAnalyse(hb.data.get(), int(hb.size), &w, &h), 0);
    EXPECT_EQ(w, 352u);
    auto noVos = concat({kMpeg4Vo, kMpeg4VideoObject, mpeg4Vol(plain)});
    noVos.resize(100, 0x33);
    EXPECT_EQ(mpeg4VolAnalyse(noVos.data(), int(noVos.size()), &w, &h), -1);
}

TEST(Mpeg4Analyse, VopType) {
    struct Case {
        std::vector<uint8_t> data;
        int type;
    } cases[] = {
        {{0x00, 0x00, 0x01, 0xB6, 0x36, 0x00}, 'I'},
        {{0x00, 0x00, 0x01, 0xB6, 0x56, 0x00}, 'P'},
        {{0x00, 0x00, 0x01, 0xB6, 0x96, 0x00}, 'P'},
        {concat({kMpeg4Vos, kMpeg4Vo, {0x00, 0x00, 0x01, 0xB6, 0x3F, 0x12, 0x34}}), 'I'},
        {{0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x00}, 'P'},
        {{0x00, 0x00, 0x01, 0xB6, 0x00}, 'P'},  // too short to read the type
    };
    // The type is the top two bits of the byte after the start code: 0x36 begins with 00 and is I,
    // 0x56 with 01 and is P, 0x96 with 10, a B picture, reported as P. In the last case the bits
    // would say I, but the input is too short and the fallback P applies.
    for (const Case& c : cases) {
        HeapBytes hb(c.data.data(), c.data.size());
        EXPECT_EQ(mpeg4VopType(hb.data.get(), unsigned(hb.size)), c.type);
    }
}

// ============================================================================
// Vorbis packed configuration

namespace {

// Lays out one packed configuration: the number of headers, a 24-bit ident, a 16-bit length, the
// count of lengths that follow and then the parts. The setup header's length is nowhere written,
// since it is whatever remains. The arguments are independent, so contradictory inputs can be
// made.
std::vector<uint8_t> packedVorbis(uint32_t ident, uint16_t lengthField, std::vector<uint8_t> lengthBytes,
                                  uint8_t count, size_t idLen, size_t commentLen, size_t setupLen) {
    std::vector<uint8_t> d{0, 0, 0, 1, uint8_t(ident >> 16), uint8_t(ident >> 8), uint8_t(ident),
                           uint8_t(lengthField >> 8), uint8_t(lengthField), count};
    d.insert(d.end(), lengthBytes.begin(), lengthBytes.end());
    // Each part has its own pattern of bytes, so a copy from the wrong place or of the wrong part
    // is noticed.
    for (size_t i = 0; i < idLen; ++i) d.push_back(uint8_t(0x10 + i));
    for (size_t i = 0; i < commentLen; ++i) d.push_back(uint8_t(0x80 + (i & 0x3F)));
    for (size_t i = 0; i < setupLen; ++i) d.push_back(uint8_t(i * 7));
    return d;
}

// Reads through memcpy because the position may be odd. The bytes are taken in the order of the
// machine, which is the low byte first on the little-endian platforms.
uint16_t le16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

} // namespace

TEST(VorbisAnalyse, PackedConfigurations) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t capacity;
        int result;
        size_t idLen, commentLen, setupLen;
    };
    std::vector<Case> cases;
    {
        auto d = packedVorbis(0xABCDEF, 0, {30, 60}, 2, 30, 60, 3000);
        // The length field is set afterwards to the size of the whole input: 10 fixed bytes, 2
        // lengths and 3090 of data are 3102. The analyser accepts this reading as well as the sum
        // of the parts alone; one more than the whole is neither and is refused.
        d[7] = uint8_t(d.size() >> 8);
        d[8] = uint8_t(d.size());
        cases.push_back({"length_is_the_whole_input", d, 6144, 0, 30, 60, 3000});
        auto off = d;
        off[8] = uint8_t(off[8] + 1);
        cases.push_back({"length_one_off", off, 6144, -1, 0, 0, 0});
    }
    {
        // Here the field counts only the parts, 30 + 3189. The comment is announced with a length
        // of 0 and is left out of the output altogether, without a length of its own.
        auto d = packedVorbis(0xFECDBA, 30 + 3189, {30, 0}, 2, 30, 0, 3189);
        cases.push_back({"rfc5215_length_no_comment", d, 6144, 0, 30, 0, 3189});
    }
    {
        // A length may take several bytes of 7 bits each, and the top bit says that more follow:
        // 0x81 0x48 is 1 x 128 + 72 = 200. The count of 2 is of lengths, not of bytes.
        auto d = packedVorbis(0x123456, 30 + 200 + 500, {30, 0x81, 0x48}, 2, 30, 200, 500);
        cases.push_back({"comment_length_of_two_bytes", d, 6144, 0, 30, 200, 500});
    }
    {
        auto d = packedVorbis(0x123456, 30 + 900, {30}, 1, 30, 0, 900);
        cases.push_back({"identification_length_only", d, 6144, 0, 30, 0, 900});
    }
    cases.push_back({"too_big_for_the_buffer", packedVorbis(1, 30 + 60 + 6100, {30, 60}, 2, 30, 60, 6100), 6144, -1,
                     0, 0, 0});
    // The input has 10 + 2 + 190 = 202 bytes, more than the 150 offered. The case above fails on
    // the larger limit in the same way.
    cases.push_back({"input_over_capacity", packedVorbis(1, 30 + 60 + 100, {30, 60}, 2, 30, 60, 100), 150, -1, 0, 0, 0});
    cases.push_back({"zero_packed_headers", [] {
                         auto d = packedVorbis(1, 160, {30, 30}, 2, 30, 30, 100);
                         d[3] = 0;
                         return d;
                     }(),
                     6144, -1, 0, 0, 0});
    cases.push_back({"identification_length_0", packedVorbis(1, 130, {0, 30}, 2, 0, 30, 100), 6144, -1, 0, 0, 0});
    cases.push_back({"no_setup_header", packedVorbis(1, 90, {30, 60}, 2, 30, 60, 0), 6144, -1, 0, 0, 0});
    // Five lengths are announced and none is there, so the parser has to notice the end before it
    // reads them.
    cases.push_back({"count_over_the_data", packedVorbis(1, 0, {}, 5, 0, 0, 0), 6144, -1, 0, 0, 0});
    cases.push_back({"only_the_fixed_fields", {0, 0, 0, 1, 1, 2, 3, 0}, 6144, -1, 0, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapBytes in(c.data.data(), c.data.size());
        std::vector<uint8_t> out(c.capacity);
        VorbisHeaderInfo info{0, 0, out.data(), c.capacity};
        ASSERT_EQ(corvalent_stmp_VorbisAnalyse(in.data.get(), uint16_t(in.size), &info), c.result);
        if (c.result != 0) continue;
        EXPECT_EQ(info.ident, (uint32_t(c.data[4]) << 16) | (c.data[5] << 8) | c.data[6]);
        // The output puts two bytes of length before each part: 6 for three parts, 4 when the
        // comment is missing.
        size_t expected = c.idLen + c.commentLen + c.setupLen + (c.commentLen ? 6 : 4);
        ASSERT_EQ(info.length, expected);
        // The parts stand at the end of the input, so their start is found by counting back. That
        // works whatever the number of length bytes.
        const uint8_t* body = c.data.data() + c.data.size() - c.idLen - c.commentLen - c.setupLen;
        size_t o = 0;
        EXPECT_EQ(le16(out.data()), c.idLen);
        EXPECT_EQ(std::memcmp(out.data() + 2, body, c.idLen), 0);
        o = 2 + c.idLen;
        if (c.commentLen) {
            EXPECT_EQ(le16(out.data() + o), c.commentLen);
            EXPECT_EQ(std::memcmp(out.data() + o + 2, body + c.idLen, c.commentLen), 0);
            o += 2 + c.commentLen;
        }
        EXPECT_EQ(le16(out.data() + o), c.setupLen);
        EXPECT_EQ(std::memcmp(out.data() + o + 2, body + c.idLen + c.commentLen, c.setupLen), 0);
    }
    LogCapture logs;
    auto d = packedVorbis(1, 7, {30, 60}, 2, 30, 60, 100);
    std::vector<uint8_t> out(6144);
    VorbisHeaderInfo info{0, 0, out.data(), 6144};
    EXPECT_EQ(corvalent_stmp_VorbisAnalyse(d.data(), uint16_t(d.size()), &info), -1);
    // The length of 7 fits neither reading: the parts have 190 bytes and the input 202. The
    // message gives both numbers.
    EXPECT_EQ(logs.countContaining("corvalent_stmp_VorbisAnalyse fail length:7 buf_len:202"), 1u);
    VorbisHeaderInfo noBuf{0, 0, nullptr, 6144};
    EXPECT_EQ(corvalent_stmp_VorbisAnalyse(d.data(), uint16_t(d.size()), &noBuf), -1);
}

TEST(VorbisAnalyse, FfmpegRtpConfiguration) {
    REQUIRE_FFMPEG();
    // ffmpeg's RTP muxer announces the libvorbis headers as an RFC 5215
    // packed configuration in the SDP.
    std::string sdp = fixtureDir() + "/vorbis-" + std::to_string(getpid()) + ".sdp";
    runCommand("ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.2 "
               "-ac 2 -c:a libvorbis -f rtp -sdp_file '" + sdp + "' rtp://127.0.0.1:9 >/dev/null 2>&1");
    std::ifstream f(sdp);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(sdp.c_str());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(a=rtpmap:\d+ vorbis/(\d+)/(\d+))"))) << text;
    unsigned rate = unsigned(std::stoul(m[1])), channels = unsigned(std::stoul(m[2]));
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(configuration=([A-Za-z0-9+/=]+))"))) << text;
    std::string b64 = m[1];
    // The pattern above lets through only base64 characters, none of which ends the single quotes,
    // so the text can go to the shell as it is.
    std::string decoded = runCommand("printf '%s' '" + b64 + "' | base64 -d");
    ASSERT_GT(decoded.size(), 40u);
    std::vector<uint8_t> cfg(decoded.begin(), decoded.end());

    std::vector<uint8_t> out(6144);
    VorbisHeaderInfo info{0, 0, out.data(), 6144};
    ASSERT_EQ(corvalent_stmp_VorbisAnalyse(cfg.data(), uint16_t(cfg.size()), &info), 0);
    EXPECT_EQ(info.ident, (uint32_t(cfg[4]) << 16) | (cfg[5] << 8) | cfg[6]);
    // Identification header: packet type 1, "vorbis", version, channels, rate.
    uint16_t idLen = le16(out.data());
    // A Vorbis identification header always has 30 bytes. The channel count follows 7 bytes of
    // type and name and 4 of version, at position 11, and the rate is in the next four, low byte
    // first.
    ASSERT_EQ(idLen, 30);
    const uint8_t* id = out.data() + 2;
    EXPECT_EQ(std::memcmp(id, "\x01vorbis", 7), 0);
    EXPECT_EQ(id[11], channels);
    EXPECT_EQ(uint32_t(id[12] | (id[13] << 8) | (id[14] << 16) | (uint32_t(id[15]) << 24)), rate);
    // The next header (comment, when present) and the setup header, which fills the rest.
    size_t o = 2 + idLen;
    // Type 3 marks the comment header, which the configuration may lack. If it is there, its two
    // length bytes and its data are stepped over; either way the setup header, type 5, has to be
    // next.
    if (out[o + 2] == 0x03) o += 2 + le16(out.data() + o);
    uint16_t setupLen = le16(out.data() + o);
    EXPECT_EQ(std::memcmp(out.data() + o + 2, "\x05vorbis", 7), 0);
    // The setup header has to end exactly where info.length says, with nothing after it.
    EXPECT_EQ(o + 2 + setupLen, info.length);
}

// ============================================================================
// AAC sampling-frequency index

TEST(AacSampleType, MatchesFfmpegAdtsHeaders) {
    // In the order of the index, so 96000 is 0, 44100 is 4 and 7350 is 12.
    const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (uint32_t r : rates) {
        SCOPED_TRACE(r);
        // Only this part needs ffmpeg. The test does not skip as a whole, so the neighbours and
        // the fixed values are still checked without it.
        if (haveFfmpeg()) {
            std::string path = makeStream("adts-" + std::to_string(r),
                                          "sine=sample_rate=" + std::to_string(r) + ":duration=0.1",
                                          "-c:a aac -f adts");
            ASSERT_FALSE(path.empty());
            auto adts = readFile(path);
            ASSERT_GE(adts.size(), 7u);
            ASSERT_EQ(adts[0], 0xFF);
            // In the third ADTS byte the index follows the two bits of the profile, hence the
            // shift by 2 and the mask of 4 bits.
            EXPECT_EQ(getAAcSampleType(r), uint32_t((adts[2] >> 2) & 0x0F));
        }
        // There is no rounding to the nearest rate: one hertz off gives the fallback 11. That is
        // also the index of 8000, so the result alone does not tell an unknown rate from that one.
        EXPECT_EQ(getAAcSampleType(r + 1), 11u);
        EXPECT_EQ(getAAcSampleType(r - 1), 11u);
    }
    EXPECT_EQ(getAAcSampleType(44100), 4u);
    EXPECT_EQ(getAAcSampleType(0), 11u);
}

// ------------------------------------------------------------ truncated VUI

// An SPS cut anywhere inside its VUI still gives the picture size: only the
// frame rate stays unset. Without a VUI the same SPS shows where it starts.
TEST(CodecAnalyse, TruncatedVuiKeepsThePictureSize) {
    struct Case {
        const char* name;
        H264Sps s;
    };
    std::vector<Case> h264;
    {
        H264Sps s;
        s.vui = s.timing = s.videoSignal = s.chromaLoc = true;
        s.aspectIdc = 255;
        h264.push_back({"all of it", s});
        // The cases build on one another: s keeps the VUI groups of the first, and the third keeps
        // the profile and cropping of the second.
        s.profile = 100;
        s.crop = true;
        s.crop4[3] = 4;
        h264.push_back({"high profile, cropped", s});
        s.aspectIdc = -1;
        s.videoSignal = false;
        h264.push_back({"timing only", s});
    }
    for (const Case& c : h264) {
        SCOPED_TRACE(std::string("H.264 ") + c.name);
        H264Sps bare = c.s;
        bare.vui = false;
        // Up to the VUI flag the bare SPS has the same bits, so its size is where the VUI may
        // begin. All cuts from this length on still contain the whole picture size, and each has
        // to succeed.
        const size_t vuiStart = buildH264Sps(bare).size();
        const auto nal = buildH264Sps(c.s);
        unsigned fw = 0, fh = 0, ffr = 0;
        ASSERT_GT(corvalent_stmp_H264Analyse(nal.data(), int(nal.size()), &fw, &fh, &ffr, nullptr), 0);
        ASSERT_EQ(ffr, 25u);
        for (size_t len = vuiStart; len < nal.size(); ++len) {
            SCOPED_TRACE(len);
            HeapBytes hb(nal.data(), len);
            unsigned w = 0, h = 0, fr = 999;
            EXPECT_GT(corvalent_stmp_H264Analyse(hb.data.get(), int(len), &w, &h, &fr, nullptr), 0);
            EXPECT_EQ(w, fw);
            EXPECT_EQ(h, fh);
            // The frame rate is either untouched or complete. Missing bits must not be taken as
            // zeros, which would turn a cut time scale into a wrong rate.
            EXPECT_TRUE(fr == 999u || fr == ffr) << fr;
        }
    }
    std::vector<std::pair<const char*, H265Sps>> h265;
    {
        H265Sps s;
        // The display window stands directly in front of the timing. Cuts inside it must neither
        // change the size nor lead to a rate.
        s.defaultDisplayWindow = true;
        h265.push_back({"display window", s});
        s.conf = true;
        s.conf4[3] = 4;
        s.maxSubLayersMinus1 = 1;
        s.subLevelPresent = true;
        h265.push_back({"cropped, two sub-layers", s});
    }
    for (const auto& c : h265) {
        SCOPED_TRACE(std::string("H.265 ") + c.first);
        H265Sps bare = c.second;
        // The H.265 builder adds an extension flag after the VUI. The bare SPS has it directly
        // behind the cleared VUI flag, so its size still marks a cut after the picture size and
        // the reference sets.
        bare.vui = false;
        const size_t vuiStart = buildH265SpsRbsp(bare).size();
        const auto rbsp = buildH265SpsRbsp(c.second);
        unsigned fw = 0, fh = 0, ffr = 0;
        ASSERT_EQ(corvalent_stmp_H265Analyse(rbsp.data(), int(rbsp.size()), &fw, &fh, nullptr, &ffr), 0);
        ASSERT_EQ(ffr, 25u);
        for (size_t len = vuiStart; len < rbsp.size(); ++len) {
            SCOPED_TRACE(len);
            HeapBytes hb(rbsp.data(), len);
            unsigned w = 0, h = 0, fr = 999;
            H265SpsInfo info{};
            EXPECT_EQ(corvalent_stmp_H265Analyse(hb.data.get(), int(len), &w, &h, &info, &fr), 0);
            EXPECT_EQ(w, fw);
            EXPECT_EQ(h, fh);
            EXPECT_TRUE(fr == 999u || fr == ffr) << fr;
        }
    }
}
