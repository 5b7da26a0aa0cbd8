#pragma once
// MPEG transport stream to elementary-stream frames, one 188-byte packet at a
// time, with the codec attributes of each frame. One program, at most two
// elementary streams.
//
// PutPacket results: 1 a frame is ready (last flag), 2 a frame of the current
// stream is complete and the packet was not consumed (take the frame,
// ClearFrame, put the packet again), 0 consumed or ignored, -1 error. At the
// end of the input, FlushFrame hands out what is still gathered.
#include <cstdint>
#include <memory>

#include "Corvalent/StreamParser/PsTs.h"
#include "Media/StreamParser/Ps2Frame.h"

namespace Norvi {
namespace Corvalent {

class CTs2Frame {
public:
    static constexpr int MAX_STREAM_NUM = 2;
    static constexpr int kInitialBufferSize = 524288;
    static constexpr int kBufferStep = 262144;
    // A frame larger than this is refused, never handed out cut short.
    static constexpr int kMaxFrameBytes = 2097152;

    CTs2Frame();
    ~CTs2Frame();
    CTs2Frame(const CTs2Frame&) = delete;
    CTs2Frame& operator=(const CTs2Frame&) = delete;

    int PutPacket(const unsigned char* packet, int len, int last);
    // End of the input: 1 when a stream still holds a frame (it becomes the
    // current frame; take it and ClearFrame, then call again), else 0.
    int FlushFrame();

    int GetFrameLen();
    // The byte pointer receives the loss flag of the frame (a continuity gap), which is then cleared.
    int GetFrame(unsigned char* buffer, unsigned char* lossFlag = nullptr);
    // PTS of the current frame in ms.
    uint64_t GetFramePts();
    void ClearFrame();

    unsigned int GetEncType() const { return m_attrs.codec; }
    unsigned int GetFrameType() const { return m_attrs.frameType; }
    unsigned short GetWidth() const { return m_attrs.width; }
    unsigned short GetHeight() const { return m_attrs.height; }
    unsigned char GetSampleRateCode() const { return m_attrs.sampleRateCode; }
    int GetChannels() const { return m_attrs.channels; }
    int GetFrameMbsOnly() const { return m_attrs.frameMbsOnly; }
    // Index of the current frame's stream in the PMT.
    int GetStreamIndex() const { return m_demux.curStream; }
    int GetStreamCount() const { return m_demux.program.streamCount; }

private:
    int append(int stream, const unsigned char* packet);
    int analyse(int stream);
    bool validStream(int s) const { return s >= 0 && s < MAX_STREAM_NUM; }

    TsDemuxState m_demux;
    std::unique_ptr<uint8_t[]> m_memory[MAX_STREAM_NUM];
    uint64_t m_framePts[MAX_STREAM_NUM];
    DemuxFrameAttrs m_attrs;
    int m_streamPids[MAX_STREAM_NUM];
    int m_lastCc[MAX_STREAM_NUM];
    uint8_t m_loss[MAX_STREAM_NUM];
    DemuxH265Records m_h265[MAX_STREAM_NUM];
};

} // namespace Corvalent
} // namespace Norvi
