#pragma once
// MPEG program stream to elementary-stream frames, with the codec attributes
// of each frame. Two ways in:
//  - PutPacket: one PS unit holding one frame per stream (what the PS packer
//    writes and PS-over-RTP carries). After a result of 1, take the frame
//    (GetFrame, ClearFrame) and ask NextFrame for the other stream's frame of
//    the same unit, until it returns 0. The same unit may come in pieces cut
//    anywhere (the payloads of its RTP packets): BeginUnit, PutUnitPiece for
//    each, EndUnit in place of PutPacket; the frames are the same, and each
//    payload byte is copied once, from its piece into the frame.
//  - PutStream / ReadFrame: a program stream as a byte stream cut anywhere (a
//    file, a DVD-style stream without stream map); frames are cut out of the
//    elementary streams by their content. ReadFrame gives 1 per frame; take it
//    and ClearFrame, then ReadFrame again until it returns 0 (more input
//    needed). ReadFrame(true) at the end of the input hands out the rest.
// One object is used in one of the two ways. At most two elementary streams.
#include <cstdint>
#include <memory>
#include <vector>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/DemuxFrameStore.h"
#include "Media/StreamParser/TsDemuxEs.h"

namespace Norvi {
namespace Corvalent {

// Attributes of the last analysed frame.
struct DemuxFrameAttrs {
    uint32_t codec;
    uint32_t frameType;  // 'I', 'P', 'B', 'J' or 'A'
    uint16_t width;
    uint16_t height;
    uint8_t sampleRateCode;
    int32_t frameMbsOnly;
    int32_t channels;
};

// The H.265 parameter sets a stream's slice headers are read with.
struct DemuxH265Records {
    H265SpsParams sps;
    H265PpsInfo pps;
};

// Sample-rate code of the private frame format for an AAC sampling-frequency
// index (ISO/IEC 14496-3); 15 for a rate that has no code; false for the
// reserved and escape indexes 13 to 15.
bool aacSampleRateCode(uint32_t index, uint8_t* code);

// The frame analysis shared by both demultiplexers: 0, or -1 for a codec
// code without analysis. owner is the object the log lines name.
int demuxParseFrameInfo(const void* owner, uint32_t codec, const uint8_t* data, uint32_t len,
                        DemuxFrameAttrs* attrs, DemuxH265Records* h265);
// Picture size from the first H.265 SPS in the frame: 0 or -1.
int get_h265_resolution(const void* owner, const uint8_t* data, uint32_t len, unsigned int* width,
                        unsigned int* height);

class CPs2Frame {
public:
    static constexpr int MAX_STREAM_NUM = 2;
    static constexpr int kBufferStep = 262144;
    // A frame larger than this is refused, never handed out cut short.
    static constexpr int kMaxFrameBytes = 2097152;
    // Smallest block asked of a source for a stream's first frame.
    static constexpr int kFirstBlockBytes = 4096;

    CPs2Frame();
    ~CPs2Frame();
    CPs2Frame(const CPs2Frame&) = delete;
    CPs2Frame& operator=(const CPs2Frame&) = delete;

    // One PS unit: 1 a frame is ready, 0 nothing was parsed, -1 error.
    int PutPacket(const unsigned char* data, int len, unsigned char flag = 0);
    // A PS unit in pieces: the pieces need not live beyond their call.
    // EndUnit gives what PutPacket gives for the whole unit; after an error
    // the rest of the unit is passed over.
    void BeginUnit();
    void PutUnitPiece(const unsigned char* data, int len);
    int EndUnit();
    // Unit frames are gathered into blocks of source (null: our own buffers).
    // Set before the first unit; the source outlives this object.
    void SetBlockSource(DemuxBlockSource* source) { m_source = source; }
    // The current unit frame as the block it was gathered into (a source is
    // set): its length, the frame at offset in block; frameByte as GetFrame.
    // -1 without a frame block. ClearFrame follows as after GetFrame.
    int TakeFrame(Lumivo::CMediaFrame& block, unsigned int& offset, unsigned char* frameByte = nullptr);
    // After the unit's frame was taken: 1 when another stream's frame of the
    // same unit is ready (it becomes the current frame), else 0.
    int NextFrame();

    // Byte-stream input: appends to the input; 0, or -1 for bad arguments.
    int PutStream(const unsigned char* data, int len);
    // 1 a frame is ready, 0 more input needed (or, at the end, nothing left),
    // -1 a unit or frame was refused (the stream goes on with the next call).
    int ReadFrame(bool endOfStream = false);

    int GetFrameLen();
    int GetFrame(unsigned char* buffer, unsigned char* frameByte = nullptr);
    // PTS of the current frame relative to the stream's first frame, in ms.
    uint64_t GetFramePts();
    void ClearFrame();

    unsigned int GetEncType() const { return m_attrs.codec; }
    unsigned int GetFrameType() const { return m_attrs.frameType; }
    unsigned short GetWidth() const { return m_attrs.width; }
    unsigned short GetHeight() const { return m_attrs.height; }
    unsigned char GetSampleRateCode() const { return m_attrs.sampleRateCode; }
    int GetChannels() const { return m_attrs.channels; }
    int GetFrameMbsOnly() const { return m_attrs.frameMbsOnly; }
    int GetPacketType() const { return m_packetType; }
    // Index of the stream of the current frame, in map (or arrival) order.
    int GetStreamIndex() const { return m_curStream; }
    int GetStreamCount() const { return m_streamCount; }

private:
    struct StreamRecord {
        uint32_t codec;
        uint32_t streamId;
    };
    struct FrameBuffer {
        DemuxFrameStore store;
        int32_t length = 0;
        uint8_t* data() const { return store.data(); }
    };
    // Where the unit parser stands.
    enum UnitStep { kUnitScan, kUnitElement, kUnitSkip, kUnitPayload };
    struct UnitParse {
        UnitStep step = kUnitScan;
        std::vector<uint8_t> element;  // the element under way from its start code
        uint32_t need = 0;             // element bytes wanted before the next decision
        uint32_t left = 0;             // bytes still to pass over or to gather
        uint8_t tail[4] = {};          // the last bytes of a piece, a start code maybe
        int tailLen = 0;
        bool found = false;
        bool failed = false;
        // The PES under way.
        int stream = -1;
        bool hasPts = false;
        uint64_t pts = 0;
        bool tooLarge = false;
    };
    // Where a PES payload begins in a stream's gathered bytes (byte-stream input).
    struct PesMark {
        uint32_t offset;
        uint64_t pts;  // 90 kHz
        bool hasPts;
        bool used;  // an access unit beginning in this PES took its PTS
    };

    int handle_pack_header(const uint8_t* d, int len);
    int handle_system_header(const uint8_t* d, int len);
    int handle_map(const uint8_t* d, int len);
    int handle_pes(const uint8_t* d, int len);
    int parse_frame_info();
    int appendPayload(int stream, const uint8_t* p, int n);
    // Unit parsing: the bytes of a piece from pos on, until they run out.
    void unitBytes(const uint8_t* data, uint32_t n, uint32_t& pos);
    // A start code of a unit element at the front of p (at least 5 bytes):
    // the element begins; false when the code starts none.
    bool unitElementStart(const uint8_t* p);
    // The element's bytes so far answer the next question.
    void unitElementStep();
    void unitFail(uint8_t code, bool pes);
    int unitFrames();
    int streamOfId(uint8_t id, const uint8_t* payload, int n);
    void touch(int stream);
    int readyUnitFrame(int stream);
    // Byte-stream input.
    int parseOneUnit();
    int tryCut(int stream, bool endOfStream);
    void readyStreamFrame(int stream, uint32_t len);
    void removeFront(int stream, uint32_t len);
    void setRelativePts(int stream);

    int32_t m_mapSeen;
    int32_t m_streamCount;
    StreamRecord m_streams[MAX_STREAM_NUM];
    int32_t m_curStream;
    FrameBuffer m_frames[MAX_STREAM_NUM];
    DemuxBlockSource* m_source = nullptr;
    int32_t m_largest[MAX_STREAM_NUM];  // longest unit frame of the stream so far
    UnitParse m_unit;
    uint64_t m_relPts[MAX_STREAM_NUM];
    DemuxFrameAttrs m_attrs;
    int32_t m_packetType;
    uint8_t m_frameByte[MAX_STREAM_NUM];

    // 90 kHz: PTS of the stream's current frame, and the first frame's, which
    // relative PTS count from (modulo 2^33).
    uint64_t m_streamPts[MAX_STREAM_NUM];
    uint64_t m_base90[MAX_STREAM_NUM];
    bool m_baseSet[MAX_STREAM_NUM];
    // Byte-stream audio: samples since the last frame that had its own PTS,
    // so frames behind it in the same PES get that PTS plus their durations.
    uint64_t m_audioSamples[MAX_STREAM_NUM];
    uint32_t m_audioRate[MAX_STREAM_NUM];
    uint64_t m_audioAnchor[MAX_STREAM_NUM];
    DemuxH265Records m_h265[MAX_STREAM_NUM];
    // Streams of the current unit in the order their first PES came.
    int m_unitOrder[MAX_STREAM_NUM];
    int m_unitCount;
    int m_unitNext;

    bool m_streamMode;
    std::vector<uint8_t> m_input;
    size_t m_inputPos;
    int m_ready;  // stream whose frame is handed out (byte-stream input), -1 none
    uint32_t m_readyLen;
    EsFramer m_framers[MAX_STREAM_NUM];
    bool m_resync[MAX_STREAM_NUM];  // drop bytes up to the next frame start
    std::vector<PesMark> m_marks[MAX_STREAM_NUM];
};

} // namespace Corvalent
} // namespace Norvi
