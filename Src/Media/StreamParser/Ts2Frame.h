#pragma once
// MPEG transport stream to elementary-stream frames, one 188-byte packet at a
// time, with the codec attributes of each frame. One program, at most two
// elementary streams.
//
// PutPacket results: 1 a frame is ready (last flag), 2 a frame of the current
// stream is complete and the packet was not consumed (take the frame,
// ClearFrame, put the packet again), 0 consumed or ignored, -1 error. At the
// end of the input, FlushFrame hands out what is still gathered.
//
// A frame is taken either by GetFrame (a copy) or, with a block source set,
// by TakeFrame: the block it was gathered into, with room for the taker's
// header in front, so its bytes are copied once, out of the packets.
#include <cstdint>

#include "Corvalent/StreamParser/PsTs.h"
#include "Media/StreamParser/DemuxFrameStore.h"
#include "Media/StreamParser/Ps2Frame.h"

namespace Norvi {
namespace Corvalent {

class CTs2Frame {
public:
    static constexpr int MAX_STREAM_NUM = 2;
    static constexpr int kInitialBufferSize = 524288;
    static constexpr int kBufferStep = 262144;
    // Smallest block asked of a source for a stream's first frame.
    static constexpr int kFirstBlockBytes = 4096;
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
    // Frames are gathered into blocks of source (null: the demultiplexer's
    // own). Set before the first packet; the source outlives this object.
    void SetBlockSource(DemuxBlockSource* source) { m_source = source; }
    // The current frame as the block it was gathered into (a source is set):
    // its length, the frame at offset in block; loss flag as GetFrame. -1
    // without a frame block. ClearFrame follows as after GetFrame.
    int TakeFrame(Lumivo::CMediaFrame& block, unsigned int& offset, unsigned char* lossFlag = nullptr);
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
    // A store for the frame the packet starts.
    bool openStore(int stream, const unsigned char* packet);
    void syncBuffer(int stream);
    int analyse(int stream);
    bool validStream(int s) const { return s >= 0 && s < MAX_STREAM_NUM; }

    TsDemuxState m_demux;
    DemuxFrameStore m_store[MAX_STREAM_NUM];
    DemuxBlockSource* m_source = nullptr;
    int m_largest[MAX_STREAM_NUM];  // longest frame of the stream so far
    uint64_t m_framePts[MAX_STREAM_NUM];
    DemuxFrameAttrs m_attrs;
    int m_streamPids[MAX_STREAM_NUM];
    int m_lastCc[MAX_STREAM_NUM];
    uint8_t m_loss[MAX_STREAM_NUM];
    DemuxH265Records m_h265[MAX_STREAM_NUM];
};

} // namespace Corvalent
} // namespace Norvi
