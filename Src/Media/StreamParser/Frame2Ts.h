#pragma once
// Frames to MPEG transport stream: one program, PAT and PMT every tenth frame,
// before every H.264 key frame and at least every kTablesInterval of the
// program clock, the frame's PES in 188-byte packets, handed out in chunks of
// a number of packets. Frames come in decode order; each is written with
// PTS = pts + muxTimeOffset(first pts) and a rising DTS, the PCR kMuxClockDelay behind.
#include <cstdint>
#include <memory>

#include "Media/StreamParser/Frame2Packet.h"
#include "Media/StreamParser/TsMux.h"

namespace Norvi {
namespace Corvalent {

class CFrame2Ts : public IFrame2Packet, public IPackStream {
public:
    static constexpr uint32_t kDefaultBufferSize = 524288;
    static constexpr uint32_t kDefaultPacketsPerChunk = 7;
    static constexpr unsigned int kNoVideo = 0xFFFFFFFFu;
    // Tables go out again once the clock moved on this far (90 kHz).
    static constexpr uint64_t kTablesInterval = 27000;  // 0.3 s

    CFrame2Ts();
    ~CFrame2Ts() override;
    CFrame2Ts(const CFrame2Ts&) = delete;
    CFrame2Ts& operator=(const CFrame2Ts&) = delete;

    // Video codec code (kNoVideo for none) becomes stream 0; an audio code 8 or
    // 10 becomes stream 1, or stream 0 without video. Each call sets the
    // streams anew (never more than two); a packets-per-chunk of 0 keeps the
    // current value. Returns 0.
    int SetPackParams(unsigned int videoCodec, unsigned int audioCodec, unsigned int packetsPerChunk);

    int PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                 unsigned int frameType) override;
    int GetPackCount() override;
    unsigned int GetCurPackLen() override;
    int GetPack(unsigned char* buffer, unsigned int bufferLen) override;
    int MoveToNextPack() override;
    unsigned int GetAllPackLen() override;

    // Off (the default): PutFrame writes the frame's TS into the output buffer
    // and GetPack copies from there. On: PutFrame only lays the packets out and
    // GetPack writes them straight into the caller's buffer, so each payload
    // byte is copied once; the frame's bytes must then stay valid and unchanged
    // until the next PutFrame. The bytes are the same either way.
    void setWriteOnTake(bool on) { m_writeOnTake = on; }

    // The current frame's whole TS as a stream; with write on take the packets
    // are written by writeStream, into the caller's buffer (the RTP packet).
    unsigned int streamLen() const override { return m_outLen > 0 ? unsigned(m_outLen) : 0u; }
    const unsigned char* streamSpan() const override { return m_buffer.get(); }
    bool writeStream(unsigned int offset, unsigned int len, unsigned char* out) override;

    // The output buffer itself; the TS of the current frame starts at offset 0.
    unsigned char* GetTsBuffer();
    int alloc_ts_buffer(unsigned int size);

private:
    uint64_t chunkBytes() const { return uint64_t(m_packetsPerChunk) * kTsPacketSize; }

    std::unique_ptr<uint8_t[]> m_buffer;
    uint32_t m_bufferSize;
    uint32_t m_packetsPerChunk;
    int m_frameCounter;
    int m_outLen;
    uint32_t m_curOffset;
    uint8_t m_audioOnly;
    TsMuxState m_state;
    MuxDtsTrack m_dts[2];  // per stream index
    bool m_timeSet;
    uint64_t m_timeOffset;  // added to every PTS, fixed by the first frame
    bool m_tablesSent;
    uint64_t m_tablesClock;  // program clock of the last tables
    bool m_writeOnTake = false;
    bool m_written = false;  // the current frame's TS is in m_buffer
    TsMuxPlan m_plan;
};

} // namespace Corvalent
} // namespace Norvi
