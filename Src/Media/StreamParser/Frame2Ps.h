#pragma once
// Frames to MPEG program stream: every frame becomes one PS unit (pack header,
// system header, program stream map, PES packets), handed out chunk by chunk.
// Frames come in decode order; each is written with PTS = pts + muxTimeOffset(first pts),
// a rising DTS and an SCR that never goes back.
#include <cstdint>
#include <memory>

#include "Media/StreamParser/Frame2Packet.h"
#include "Media/StreamParser/PsMux.h"

namespace Norvi {
namespace Corvalent {

class CFrame2Ps : public IFrame2Packet, public IPackStream {
public:
    static constexpr uint32_t kDefaultBufferSize = 524288;
    static constexpr int kDefaultPesLimit = 8000;
    // Pack header, system header and map take three entries; the rest are PES packets.
    static constexpr int kMaxChunks = 528;

    CFrame2Ps();
    ~CFrame2Ps() override;
    CFrame2Ps(const CFrame2Ps&) = delete;
    CFrame2Ps& operator=(const CFrame2Ps&) = delete;

    // Codec codes of the multiplexer (video 1, 2, 4; audio 6, 8, 10; others
    // ignored), PES payload limit and bit rate (bits/s); a value of 0 or less
    // keeps the current one. 0, or -1 when a stream would be a third one.
    int SetPackParams(unsigned int videoCodec, unsigned int audioCodec, int pesLen, int bitRate);

    int PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                 unsigned int frameType) override;
    int GetPackCount() override;
    unsigned int GetCurPackLen() override;
    int GetPack(unsigned char* buffer, unsigned int bufferLen) override;
    int MoveToNextPack() override;
    unsigned int GetAllPackLen() override;

    // Off (the default): PutFrame writes the frame's PS into the output buffer
    // and GetPack copies from there. On: PutFrame writes only the pack headers
    // and GetPack writes each PES packet straight into the caller's buffer, so
    // each payload byte is copied once; the frame's bytes must then stay valid
    // and unchanged until the next PutFrame. The bytes are the same either way.
    void setWriteOnTake(bool on) { m_writeOnTake = on; }

    // The current frame's whole PS as a stream; with write on take the PES
    // packets are written by writeStream, into the caller's buffer.
    unsigned int streamLen() const override { return m_outLen > 0 ? unsigned(m_outLen) : 0u; }
    const unsigned char* streamSpan() const override { return m_buffer.get(); }
    bool writeStream(unsigned int offset, unsigned int len, unsigned char* out) override;

    // The output buffer itself: before any chunk is taken, its first
    // GetAllPackLen bytes are the whole PS of the frame.
    unsigned char* GetPsBuffer();
    int alloc_ps_buffer(unsigned int size);

private:
    static void onChunk(const uint8_t* chunk, uint32_t len, void* ctx);

    std::unique_ptr<uint8_t[]> m_buffer;
    uint32_t m_bufferSize;
    int m_pesLimit;
    int m_outLen;
    int m_chunkCount;
    int m_chunkLens[kMaxChunks];
    int m_curChunk;
    uint32_t m_curOffset;
    PsMuxState m_state;
    MuxDtsTrack m_dts[2];  // per stream index
    bool m_timeSet;
    uint64_t m_timeOffset;  // added to every PTS, fixed by the first frame
    bool m_writeOnTake = false;
    bool m_written = false;   // the current frame's PES packets are in m_buffer
    PsMuxFrame m_frame{};     // the current frame, for its PES packets
    PsMuxState m_frameState;  // the state its PES packets are written from
    // Where the last writeStream ended: the chunk and its offset (runs come in order).
    int m_streamChunk = 0;
    uint32_t m_streamChunkAt = 0;
};

} // namespace Corvalent
} // namespace Norvi
