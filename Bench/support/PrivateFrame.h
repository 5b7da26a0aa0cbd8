#pragma once
// Private frames as a host source hands them in, for the encoder and
// session benchmarks.
#include <cstring>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"

namespace corvalent_bench {

// es behind the frame head q makes (q has its frame type, codec and picture
// set already). The frame's own type and order are the caller's to set.
inline Norvi::Corvalent::CMediaFrame privateFrame(Norvi::Corvalent::CQVFrame& q, const std::vector<unsigned char>& es) {
    int head = 0;
    const int total = q.SetLength(static_cast<int>(es.size()), head);
    Norvi::Corvalent::CMediaFrame f(static_cast<unsigned int>(total), Norvi::Corvalent::CMediaFrame::packetMemory);
    f.resize(static_cast<unsigned int>(total));
    std::memcpy(f.getBuffer() + head, es.data(), es.size());
    q.Make(f.getBuffer(), total);
    return f;
}

} // namespace corvalent_bench
