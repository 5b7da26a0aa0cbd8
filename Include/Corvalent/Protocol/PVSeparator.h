#pragma once
// Separator of a connection that carries RTSP text messages mixed with private
// interleaved frames (network order):
//   {'$', u8 channel, u32 length L, L bytes}
// where channel byte 255 puts an extension block in front of the payload:
//   {u8 channel, u8 flag, u32 E, E bytes}; with flag 0 the E bytes begin with
//   a u32 data type. L counts the block; the payload is L - (6 + E) bytes.
//
// Frames come out with their heads stripped, each a copy of its own (whose
// memory is reused once nobody holds the frame); text messages NUL-terminated
// with channel -1. Heads and text are framed in a
// 4096-byte window at the start of the receive buffer; a payload that has not
// arrived whole is received straight into its own frame (getBuffer offers
// exactly the bytes it misses). At most 32 frames come out of one separate;
// the rest stay buffered and isBufferEmpty says so. Anything that can never
// be framed (junk, a head or message larger than the window, a length beyond
// the maximum frame length) fails separate with -1.
//
// Threads: none of its own; one thread at a time, like every separator.
#include <memory>

#include "Corvalent/Export.h"
#include "Corvalent/Protocol/StreamSeparator.h"

namespace Norvi {
namespace Corvalent {

class CORVALENT_API CQVSeparator : public IStreamSeparator {
public:
    // Bytes of the receive buffer that heads and text messages are framed in.
    static constexpr unsigned int kWindowSize = 4096;
    // Frames handed out by one separate.
    static constexpr int kMaxFramesPerCall = 32;
    // Default and ceiling of the largest payload a peer may announce.
    static constexpr unsigned int kDefaultMaxFrameLength = 8u * 1048576u;
    static constexpr unsigned int kMaxFrameLengthCeiling = 256u * 1048576u;
    // Data types a peer may set on a frame: 0..kMaxPeerDataType, except the
    // library's own mark for frames that carry an RTP extension head.
    static constexpr int kMaxPeerDataType = 255;
    static constexpr int kRtpExtHeadDataType = 4;

    CQVSeparator();
    ~CQVSeparator() override;
    CQVSeparator(const CQVSeparator&) = delete;
    CQVSeparator& operator=(const CQVSeparator&) = delete;

    int separate(unsigned int len) override;
    unsigned char* getBuffer(int& freeLength) override;
    // True when no buffered byte is left to frame.
    bool isBufferEmpty() override;

    // Largest frame length L accepted (1..kMaxFrameLengthCeiling; other values
    // change nothing). A larger L fails the stream before anything is allocated.
    void setMaxFrameLength(unsigned int length);
    unsigned int maxFrameLength() const { return m_maxFrameLength; }

    struct Impl;

private:
    unsigned int m_maxFrameLength = kDefaultMaxFrameLength;
    std::unique_ptr<Impl> m_impl;  // reused memory; without it every frame is new
};

} // namespace Corvalent
} // namespace Norvi
