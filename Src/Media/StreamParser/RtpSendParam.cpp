/*
 * Holds the parameters of one RTP send stream, together with an optional extra-data buffer, and
 * writes the fixed header and timestamps of its packets. The buffer is either owned, then freed
 * here and duplicated on copy, or borrowed, then merely pointed at. extraDataOwned decides which,
 * and construction, copying, setExtraData and release all have to keep it in step with the
 * pointer.
 */
#include "RtpSendParam.h"

#include <cstdlib>
#include <cstring>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

// Sequence number, timestamp and SSRC start at random values, as RTP recommends; a caller that
// needs fixed ones uses the other constructor.
TRtpSendParam::TRtpSendParam()
    : encType(0),
      pt(0),
      init_seq(random_uint16()),
      init_ts(random_uint32()),
      ssrc(random_uint32()),
      hz(90000),
      extFlags(0),
      init_relative_pts(0),
      initRelativePtsValid(0),
      firstFrameMark(0),
      realType(0),
      extraData(nullptr),
      extraDataLen(0),
      extraDataOwned(0) {}

TRtpSendParam::TRtpSendParam(uint32_t encType_, uint8_t pt_, uint16_t initSeq, uint32_t initTs, uint32_t ssrc_,
                             uint32_t hz_, uint32_t extFlags_, int32_t extraDataLen_, const unsigned char* extraData_,
                             uint64_t initRelativePts, uint8_t initRelativePtsValid_, uint8_t firstFrameMark_,
                             uint8_t realType_)
    : encType(encType_),
      pt(pt_),
      init_seq(initSeq),
      init_ts(initTs),
      ssrc(ssrc_),
      hz(hz_),
      extFlags(extFlags_),
      init_relative_pts(initRelativePts),
      initRelativePtsValid(initRelativePtsValid_),
      firstFrameMark(firstFrameMark_),
      realType(realType_),
      extraData(nullptr),
      extraDataLen(0),
      extraDataOwned(0) {
    // The caller's bytes are duplicated, so its buffer may go away afterwards. If malloc fails,
    // the object simply has no extra data, which shows only as a null extraData.
    if (extraData_ && extraDataLen_ >= 1) {
        extraData = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(extraDataLen_)));
        if (extraData) {
            std::memcpy(extraData, extraData_, static_cast<size_t>(extraDataLen_));
            extraDataLen = extraDataLen_;
            extraDataOwned = 1;
        }
    }
}

TRtpSendParam::~TRtpSendParam() { releaseExtra(); }

TRtpSendParam::TRtpSendParam(const TRtpSendParam& other) : extraData(nullptr), extraDataLen(0), extraDataOwned(0) {
    copyFrom(other);
}

TRtpSendParam& TRtpSendParam::operator=(const TRtpSendParam& other) {
    if (this != &other) {
        // The old buffer must go first, because copyFrom overwrites the pointer without freeing
        // it. The self-assignment test keeps this from destroying the source.
        releaseExtra();
        copyFrom(other);
    }
    return *this;
}

void TRtpSendParam::releaseExtra() {
    // Owned buffers are released with free, so one handed to setExtraData as owned must come from
    // malloc.
    if (extraData && extraDataOwned) std::free(extraData);
    extraData = nullptr;
    extraDataLen = 0;
    extraDataOwned = 0;
}

void TRtpSendParam::copyFrom(const TRtpSendParam& o) {
    encType = o.encType;
    pt = o.pt;
    init_seq = o.init_seq;
    init_ts = o.init_ts;
    ssrc = o.ssrc;
    hz = o.hz;
    extFlags = o.extFlags;
    init_relative_pts = o.init_relative_pts;
    initRelativePtsValid = o.initRelativePtsValid;
    firstFrameMark = o.firstFrameMark;
    realType = o.realType;
    extraData = nullptr;
    extraDataLen = 0;
    extraDataOwned = 0;
    // An owned buffer gets its own copy, otherwise both destructors would free the same memory.
    if (o.extraData && o.extraDataOwned) {
        if (o.extraDataLen >= 1) {
            extraData = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(o.extraDataLen)));
            if (extraData) {
                std::memcpy(extraData, o.extraData, static_cast<size_t>(o.extraDataLen));
                extraDataLen = o.extraDataLen;
                extraDataOwned = 1;
            }
        }
    } else {
        // A borrowed buffer is shared and extraDataOwned stays 0, so it must outlive this copy as
        // well as the source.
        extraData = o.extraData;
        extraDataLen = o.extraDataLen;
    }
}

int TRtpSendParam::setExtraData(unsigned char* data, int len, uint8_t owned) {
    // An owned buffer is never replaced; a borrowed one may be. On -1 nothing was taken over, so
    // data still belongs to the caller.
    if (extraData && extraDataOwned) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    extraData = data;
    extraDataLen = len;
    extraDataOwned = owned;
    return 0;
}

// ---- packet writer ----

void writeRtpFixedHeader(unsigned char* p, bool marker, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    // Version 2 with no padding, extension or CSRC entries; a packet with a header extension needs
    // bit 0x10 set in this byte afterwards.
    p[0] = 0x80;
    // The marker shares the byte with the 7-bit payload type: type 96 with the marker gives 0xE0.
    p[1] = static_cast<unsigned char>((marker ? 0x80 : 0x00) | (pt & 0x7F));
    rtpPutBe16(p + 2, seq);
    rtpPutBe32(p + 4, ts);
    rtpPutBe32(p + 8, ssrc);
}

uint32_t rtpTimestampAt(uint32_t initTs, int64_t relMs, uint32_t hz) {
    // Floor division keeps whole seconds and the millisecond remainder apart,
    // so relMs * hz never overflows; the sum is taken modulo 2^64, which is
    // all the low 32 bits need.
    int64_t q = relMs / 1000;
    int64_t r = relMs % 1000;
    // C++ division rounds toward zero, so a negative time needs the correction: -1 ms becomes q -1
    // and r 999, and at 90000 Hz the ticks are -90000 + 89910 = -90.
    if (r < 0) {
        r += 1000;
        q -= 1;
    }
    // Fractions of a tick are dropped, but each call counts from the start, so the loss does not
    // add up: at 44100 Hz, 1 ms gives 44 and 1000 ms exactly 44100.
    const uint64_t ticks = static_cast<uint64_t>(q) * hz + static_cast<uint64_t>(r) * hz / 1000;
    return initTs + static_cast<uint32_t>(ticks);
}

} // namespace Corvalent
} // namespace Norvi
