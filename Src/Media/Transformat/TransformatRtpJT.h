#pragma once
// The receive converter for RTP per JT/T 1078: the whole stream (video,
// audio, transparent data) is one track, decoded into private frames by one
// JT/T 1078 stream decoder; whatever track the caller names, track 0 is fed.
// getFrameInfo hands out the SIM number and logical channel the decoder
// attached to a frame.
//
// Thread contract: none inside; the caller serialises every call.
#include <cstddef>
#include <cstdint>

#include "Media/Transformat/TransformatBase.h"

namespace Norvi {
namespace Corvalent {

// The frame-information record getFrameInfo fills; the media session owns
// the rest of it. data points into the frame's extension head: it stays
// valid while the frame (or a copy of it) lives.
struct JtFrameInfoRecord {
    uint32_t kind;
    const uint8_t* data;  // the extension head behind kind
    uint32_t length;      // bytes at data
    uint8_t reserved[128];
};
static_assert(sizeof(JtFrameInfoRecord) == 152, "frame-information record is 152 bytes");
static_assert(offsetof(JtFrameInfoRecord, data) == 8 && offsetof(JtFrameInfoRecord, length) == 16,
              "frame-information record layout");

class CTransformatRtpJT final : public CTransformat {
public:
    CTransformatRtpJT(int dstPacketType, int srcPacketType);
    ~CTransformatRtpJT() override;

    int setParameter(const TransformatParameterEx& param) override;
    int putPacket(int track, CMediaFrame& packet) override;
    int getPacket(int track, CMediaFrame& frame) override;
    int getFrameInfo(CMediaFrame& frame, void* info, unsigned int length) override;
};

} // namespace Corvalent
} // namespace Norvi
