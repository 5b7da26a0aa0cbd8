#pragma once
// Separator of an RTSP connection that carries interleaved data: RTSP text
// messages (with their Content-Length bodies) and '$' frames
// {'$', u8 channel, u16 big-endian length L, L bytes}.
//
// Text messages are always copied into frames of their own, NUL-terminated,
// channel -1. '$' frames keep their 4-byte head, channel 0..255. Under
// MinMemPolicy every '$' frame is a copy; under IFrameSizePolicy it is a window
// into the receive buffer, which is never rewritten under a frame handed out.
// Memory that no frame handed out holds any more (copies' blocks, receive
// buffers) is reused for later frames, so a steady stream allocates nothing.
#include <memory>

#include "Corvalent/Export.h"
#include "Corvalent/Protocol/StreamSeparator.h"

namespace Norvi {
namespace Corvalent {

class CORVALENT_API CRtspSeparator : public IStreamSeparator {
public:
    // Largest Content-Length accepted for a text message.
    static constexpr int kMaxContentLength = 7168;
    // Largest memory size setMemSize accepts.
    static constexpr unsigned int kMaxMemSize = 5u * 1048576u;

    CRtspSeparator();
    ~CRtspSeparator() override;
    CRtspSeparator(const CRtspSeparator&) = delete;
    CRtspSeparator& operator=(const CRtspSeparator&) = delete;

    int separate(unsigned int len) override;
    bool isBufferEmpty() override;
    void setDynMem(DynMemPolicy policy) override;
    // Grows the target buffer size of IFrameSizePolicy (1..kMaxMemSize; it never shrinks).
    void setMemSize(unsigned int size) override;
    // Maps "\/" to "/" in text messages that write RTSP URLs with escaped slashes.
    void setCharMap(bool on);

    struct Impl;

private:
    std::unique_ptr<Impl> m_internalmpl;
};

} // namespace Corvalent
} // namespace Norvi
