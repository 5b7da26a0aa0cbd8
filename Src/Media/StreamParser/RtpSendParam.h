#pragma once
// RTP send parameters and the pieces of the RTP packet writer.
#include <cstdint>

#include "Corvalent/Export.h"
#include "RtpPackList.h"

namespace Norvi {
namespace Corvalent {

// Header-extension flag bits of TRtpSendParam::extFlags.
enum RtpExtFlag : uint32_t {
    RTP_EXT_ONVIF = 0x1,        // 16 bytes, profile 0xABAC, every packet
    RTP_EXT_WHOLE_FRAME = 0x2,  // encoder sends the whole private frame; the packer ignores it
    RTP_EXT_NTP = 0x4,          // 16 bytes, profile 0xABAD, every packet
    RTP_EXT_PAYLOAD_ONLY = 0x8, // encoder sends the frame payload as type 13/60; the packer ignores it
    RTP_EXT_KEYFRAME = 0x10,    // 8 bytes in an empty packet before every key frame
    RTP_EXT_OPERID = 0x20,      // 8 bytes, profile 0xABAE, first packet of every frame
};

class CORVALENT_API TRtpSendParam {
public:
    uint32_t encType;
    uint8_t pt;
    uint16_t init_seq;
    uint32_t init_ts;
    uint32_t ssrc;
    uint32_t hz;
    uint32_t extFlags;
    uint64_t init_relative_pts;
    uint8_t initRelativePtsValid;
    uint8_t firstFrameMark;
    uint8_t realType;
    unsigned char* extraData;
    int32_t extraDataLen;
    uint8_t extraDataOwned;

    // Random sequence, timestamp and SSRC (drawn in that order), 90000 Hz.
    TRtpSendParam();
    // Copies the extension bytes when given (the record then owns them).
    TRtpSendParam(uint32_t encType, uint8_t pt, uint16_t init_seq, uint32_t init_ts, uint32_t ssrc, uint32_t hz,
                  uint32_t extFlags, int32_t extraDataLen, const unsigned char* extraData,
                  uint64_t init_relative_pts, uint8_t initRelativePtsValid, uint8_t firstFrameMark,
                  uint8_t realType);
    ~TRtpSendParam();
    // Owned extension bytes are duplicated; borrowed ones stay shared and borrowed.
    TRtpSendParam(const TRtpSendParam& other);
    TRtpSendParam& operator=(const TRtpSendParam& other);

    unsigned char* getExtraData() const { return extraData; }
    // Stores the pointer as given (no copy); refused (-1) while the record owns its bytes.
    // An owned pointer must come from malloc.
    int setExtraData(unsigned char* data, int len, uint8_t owned);

private:
    void copyFrom(const TRtpSendParam& other);
    void releaseExtra();
};

// Packet writer pieces.
constexpr int kRtpHeaderLen = 12;

// The 12-byte fixed header: version 2, no padding, no CSRC; the extension bit
// is set later by whoever writes an extension.
void writeRtpFixedHeader(unsigned char* p, bool marker, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc);

// RTP timestamp of a pts: initTs + floor(relMs * hz / 1000), modulo 2^32,
// exact for every clock rate (44.1 kHz does not run slow) and for negative
// relative times (B-frames before the first frame).
uint32_t rtpTimestampAt(uint32_t initTs, int64_t relMs, uint32_t hz);

inline void rtpPutBe16(unsigned char* p, unsigned int v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void rtpPutBe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline unsigned int rtpGetBe16(const unsigned char* p) { return (static_cast<unsigned int>(p[0]) << 8) | p[1]; }

} // namespace Corvalent
} // namespace Norvi
