#pragma once
// Frame-rate and bit-rate estimates of a stream passing through a stream
// parser.
#include <cstdint>
#include <memory>

#include "Corvalent/Export.h"

namespace Norvi {
namespace Corvalent {

class CMediaFrame;

// Measures from the frames' pts (milliseconds) in windows of about a second.
// Every window reports its own rates: a steady stream reads its true rate.
class CORVALENT_API CFrameStatis {
public:
    float frame_rate;    // frames per second of the last closed window
    float bit_rate;      // bits per second of the last closed window
    bool statis_error;   // the last event gave no usable rate

    CFrameStatis();
    ~CFrameStatis();
    CFrameStatis(const CFrameStatis& other);
    CFrameStatis& operator=(const CFrameStatis& other);

    // Accounts one frame; a size of 0 or less means the frame's own size.
    void DoStatis(CMediaFrame& frame, int size);

    struct Window;

private:
    std::unique_ptr<Window> m_impl;
};

} // namespace Corvalent
} // namespace Norvi
