#pragma once
// The frames the RTP benchmarks feed, and our packer's packets of them, so
// every benchmark measures the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "Media/StreamParser/Frame2Rtp.h"

namespace corvalent_bench {

// A 176x144 stream's parameter sets, as libx264 wrote them, and an IDR slice
// filled to `bytes` (the filler holds no start code).
inline std::vector<unsigned char> h264KeyFrame(size_t bytes) {
    std::vector<unsigned char> f = {0,    0,    0,    1,    0x67, 0x64, 0x00, 0x0b, 0xac, 0xd9, 0x42, 0xc4,
                                    0xec, 0x04, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83,
                                    0xc5, 0x0a, 0x65, 0x80, 0,    0,    0,    1,    0x68, 0xeb, 0xe3, 0xcb,
                                    0x22, 0xc0, 0,    0,    0,    1,    0x65, 0x88};
    while (f.size() < bytes) f.push_back(static_cast<unsigned char>(1 + (f.size() * 131) % 255));
    return f;
}

// One ADTS frame of `bytes` bytes (AAC LC, 44.1 kHz, stereo, no CRC).
inline std::vector<unsigned char> aacFrame(unsigned bytes) {
    const unsigned fl = bytes;
    std::vector<unsigned char> f = {0xFF, 0xF1, 0x50, static_cast<unsigned char>(0x80 | (fl >> 11)),
                                    static_cast<unsigned char>(fl >> 3),
                                    static_cast<unsigned char>(((fl & 7) << 5) | 0x1F), 0xFC};
    while (f.size() < fl) f.push_back(static_cast<unsigned char>(f.size() * 7));
    return f;
}

// Runs one frame through our packer (ssrc 0x1234, sequence and timestamp from
// 0) and hands each packet to emit(packer, length), which takes it out with
// GetPack. Nothing is emitted when the packer refuses the frame.
template <class Emit>
void packRtp(const std::vector<unsigned char>& frame, unsigned encType, uint8_t pt, uint32_t hz, unsigned frameType,
             int maxPackLen, Emit emit) {
    Norvi::Corvalent::CFrame2Rtp tx;
    tx.SetRtpParams(0x1234, pt, 0, 0, hz, 0, 0);
    tx.SetMaxRtpPackLen(maxPackLen);
    if (tx.PutFrame(frame.data(), static_cast<unsigned>(frame.size()), encType, 0, frameType) != 0) return;
    for (;;) {
        const unsigned len = tx.GetCurPackLen();
        if (!len) break;
        emit(tx, len);
        if (tx.MoveToNextPack() != 0) break;
    }
}

// The packets of one frame, each in a buffer of its own.
inline std::vector<std::vector<unsigned char>> rtpPackets(const std::vector<unsigned char>& frame, unsigned encType,
                                                          uint8_t pt, uint32_t hz, unsigned frameType,
                                                          int maxPackLen) {
    std::vector<std::vector<unsigned char>> out;
    packRtp(frame, encType, pt, hz, frameType, maxPackLen, [&](Norvi::Corvalent::CFrame2Rtp& tx, unsigned len) {
        std::vector<unsigned char> b(len);
        tx.GetPack(b.data(), len);
        out.push_back(std::move(b));
    });
    return out;
}

// The packets of one frame, each in a frame of its own.
inline std::vector<Norvi::Corvalent::CMediaFrame> rtpPacketFrames(const std::vector<unsigned char>& frame,
                                                                  unsigned encType, uint8_t pt, uint32_t hz,
                                                                  unsigned frameType, int maxPackLen) {
    std::vector<Norvi::Corvalent::CMediaFrame> out;
    packRtp(frame, encType, pt, hz, frameType, maxPackLen, [&](Norvi::Corvalent::CFrame2Rtp& tx, unsigned len) {
        Norvi::Corvalent::CMediaFrame b(len, 0);
        b.resize(len);
        tx.GetPack(b.getBuffer(), len);
        out.push_back(b);
    });
    return out;
}

// The figures the packet benchmarks report: frame bytes per second, packets
// per round and allocations per packet (allocs counted over all iterations).
inline void reportPackets(benchmark::State& state, size_t frameBytes, double packets, uint64_t allocs) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frameBytes));
    state.counters["packets_per_frame"] = benchmark::Counter(packets);
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(allocs) / (static_cast<double>(state.iterations()) * packets));
}

} // namespace corvalent_bench
