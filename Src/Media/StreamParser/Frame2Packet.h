#pragma once
// The common interface of the frame packers (RTP, RTP per JT/T 1078, PS, TS).
//
// Order for one frame: PutFrame; GetPackCount and GetAllPackLen to size the
// output; then per packet GetCurPackLen, GetPack with that length, MoveToNextPack.
#include <cstdint>

namespace Norvi {
namespace Corvalent {

class IFrame2Packet {
public:
    virtual ~IFrame2Packet() = default;
    // 0, or -1 on failure.
    virtual int PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                         unsigned int frameType) = 0;
    // Number of packets made from the current frame.
    virtual int GetPackCount() = 0;
    // Length of the current packet, 0 when there is none.
    virtual unsigned int GetCurPackLen() = 0;
    // The length written, 0 when there is no current packet, -1 on failure.
    virtual int GetPack(unsigned char* buffer, unsigned int bufferLen) = 0;
    // 0 when another packet is current, -1 at the end.
    virtual int MoveToNextPack() = 0;
    // Sum of the lengths of all packets of the current frame.
    virtual unsigned int GetAllPackLen() = 0;
};

// A packer's whole output for the current frame as one run of bytes that are
// written on request: any part of it straight into the caller's buffer. A
// packer behind it (RTP over TS or PS) then copies each payload byte once.
class IPackStream {
public:
    virtual ~IPackStream() = default;
    // Length of the current frame's output, 0 without one.
    virtual unsigned int streamLen() const = 0;
    // Addresses that stand for the output's bytes, streamLen of them, for
    // cutting it without reading it; the bytes there need not be written.
    virtual const unsigned char* streamSpan() const = 0;
    // Bytes [offset, offset + len) of the output into out; false (nothing
    // written) when the range is outside it.
    virtual bool writeStream(unsigned int offset, unsigned int len, unsigned char* out) = 0;
};

} // namespace Corvalent
} // namespace Norvi
