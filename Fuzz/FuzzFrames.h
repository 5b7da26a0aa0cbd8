#pragma once
// Frames for the fuzz targets that feed packets or stream pieces: each piece
// lives in a frame of its own exact size, so reads past it are caught.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Util/MediaFrame.h"
#include "FuzzSupport.h"

namespace corvalent_fuzz {

// Quiet logs and the receive components registered; once per process.
inline bool receiveReady() {
    static const bool ready = [] {
        quiet();
        initCorvalentParseCreaterComponent();
        initCorvalentRtpReceptionStatsComponent();
        return true;
    }();
    return ready;
}

// A frame of exactly len bytes holding a copy of p (an empty one for len 0).
inline Norvi::Corvalent::CMediaFrame frameOf(const uint8_t* p, size_t len) {
    Norvi::Corvalent::CMediaFrame in(static_cast<unsigned int>(len ? len : 1), 0);
    in.resize(static_cast<unsigned int>(len));
    if (len) std::memcpy(in.getBuffer(), p, len);
    return in;
}

// The TS targets' cut of their input: byte 0 bits 1-3 the piece size in
// 188-byte packets (1 to 8), bit 4 a piece one byte short now and then; the
// rest is the stream. Calls f(bytes, len, index) for every piece of data[1..size); needs size >= 1.
template <typename F>
void forEachTsPiece(const uint8_t* data, size_t size, F&& f) {
    const uint8_t mode = data[0];
    const size_t piece = 188 * (1 + ((mode >> 1) & 7));
    size_t pos = 1;
    for (int n = 0; pos < size; ++n) {
        size_t len = size - pos < piece ? size - pos : piece;
        if ((mode & 0x10) && (n % 5) == 4 && len > 1) --len;
        f(data + pos, len, n);
        pos += len;
    }
}

} // namespace corvalent_fuzz
