#pragma once
// RTP depacketiser: received RTP packets of one media, in arrival order, back
// into whole frames. No reordering, no jitter buffer: a break in the sequence
// numbering is loss. A frame ends at the marker or where the timestamp
// changes; the per-codec payload makers (RtpMaker.h) say what each packet
// contributes, and GetFrame copies the payload once into the caller's buffer.
// TS and PS carried over RTP go to their demultiplexers instead, which read
// the payloads where they lie; with a block source set they gather each
// frame into a block of the owner's, handed out by TakeFrameBlock, so those
// payload bytes too are copied once.
//
// Packets are not copied while a frame is collected: every node of the pack
// list points into the caller's packet. The caller keeps each packet alive
// and unchanged until the frame that holds it was written by GetFrame and
// Reset has run.
//
// Caller protocol, per PutPacket result:
//   0  taken (or dropped), no frame ready
//   1  a frame is ready and holds this packet: GetFrame, then Reset
//   2  the frame of the earlier packets is ready and this packet was not
//      taken: GetFrame, Reset, then put this packet again
//   3  the packet closed a frame without a picture (parameter sets, SEI): the
//      packets stay and join the next frame
//   4  dropped with the frame under way because of loss (discard mode)
//  -1  failure (malformed packet, failed maker): Reset drops what was collected
// The same packets may hold more frames than one (TS and PS over RTP, an AAC
// packet of several access units): after Reset, FramePending() tells whether
// the next frame of the same packets is ready (take it the same way);
// PutPacket answers 2 while one is, and the packets taken so far stay in use
// until Reset leaves none pending. Each AAC access unit comes out as a frame
// of its own, with its own pts (rtpAacAuTimestamp from the packet's
// timestamp).
// At the end of the input, FlushFrame hands out the frame still under way.
//
// Thread contract: none inside. One owner thread (the stream decoder) makes
// every call; sharing the object needs the owner's lock.
#include <cstdint>
#include <memory>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/Ps2Frame.h"
#include "Media/StreamParser/RtpMaker.h"
#include "Media/StreamParser/RtpPackList.h"
#include "Media/StreamParser/Ts2Frame.h"
#include "Protocol/Rtp/RtpHeader.h"

namespace Norvi {
namespace Corvalent {

// Per-frame information the depacketiser keeps for its caller.
struct RtpFrameInfo {
    uint32_t frameSeq;
    uint64_t pts;           // ms
    uint64_t m_last_ts;     // RTP timestamp of the last packet taken
    uint64_t m_rtp_count;   // packets taken since construction
    uint64_t reserved;
    uint32_t operId;        // from a 0xABAE extension
    uint8_t finalFrame;     // final-frame mark of the last frame made
};

class CRtp2Frame {
public:
    static constexpr uint32_t kVorbisHeaderCap = 6144;
    static constexpr int kJpegExtMax = 1024;

    CRtp2Frame();
    virtual ~CRtp2Frame();
    CRtp2Frame(const CRtp2Frame&) = delete;
    CRtp2Frame& operator=(const CRtp2Frame&) = delete;

    virtual int PutPacket(const uint8_t* packet, int length);
    // Bytes written, -1 on failure (or a frame longer than capacity). lost
    // receives the loss flag in report-loss-only mode (and for TS, the
    // demultiplexer's continuity loss); it is left alone otherwise.
    virtual int GetFrame(uint8_t* buffer, int capacity, bool* lost, int frameType);
    // TS and PS over RTP: the demultiplexer gathers frames into blocks of
    // source (null: its own buffers, taken with GetFrame). Set before the
    // first packet; the source outlives this object.
    void SetBlockSource(DemuxBlockSource* source);
    bool HandsOutBlocks() const { return m_blockSource && demuxed(); }
    // In place of GetFrame when HandsOutBlocks: the frame as the block it was
    // gathered into, at offset, with the source's head and tail room around
    // it; its length, or -1. lost and frameType as for GetFrame.
    int TakeFrameBlock(Lumivo::CMediaFrame& block, unsigned int& offset, bool* lost, int frameType);
    virtual uint64_t GetFramePts(int frameType = 0);
    virtual int GetFrameType();
    virtual int GetEncType();
    virtual int GetEncodeFrameRate();
    virtual uint32_t GetFrameSeq(int frameType = 0);
    virtual uint64_t GetFrameUtc(int frameType = 0);
    virtual int SetFramePts(uint64_t pts);
    virtual int getPackettype();
    virtual uint32_t GetOperId();

    int SetRtpParams(int encType, uint8_t pt, int audioRate, int channels, uint32_t videoClock);
    void SetReportLossOnly(uint8_t on) { m_reportLossOnly = on; }
    void SetDiscardIfLost(uint8_t on) { m_discardIfLost = on; }
    void SetAssistExtFlag(uint32_t flag) { m_assistHeadFlag = flag; }
    void SetAssistPerPacket(uint8_t on) { m_assistPerPacket = on; }
    uint32_t GetSsrc() const { return m_ssrc; }
    uint16_t GetLastSeq() const { return m_last_seq; }
    // Every packet is one frame; no sequence, payload-type or pts handling.
    // 2, as from PutPacket, while a further frame of the packet before is
    // pending (an AAC packet of several AUs).
    int PutPacketToRaw(const uint8_t* packet, int length);
    int GetFrameLen();
    int16_t GetWidth();
    int16_t GetHeight();
    bool RefreshFrameFlag();
    uint8_t GetAssistType() const { return m_assistType; }
    uint8_t GetAudioLayer() const { return m_audioInfo.layer; }
    uint8_t GetAudioRateCode();
    uint16_t GetAudioChannels();
    void Reset();
    // A further frame of the packets already taken (TS, PS, AAC AUs) is ready.
    bool FramePending() const { return m_pending; }
    // End of the input, called after the last frame taken was Reset. A TS
    // frame ends only where the next begins, and a stream that never sets
    // the marker (audio peers time their packets by the timestamp alone)
    // ends its last frame only at a timestamp change: that last frame is
    // made here. 1 when a frame is ready (take it, Reset, call again), 0 when
    // nothing is left (packets of parameter sets only make no frame), -1
    // when the collected packets fail to make one (Reset drops them).
    int FlushFrame();
    int SetMpeg4Config(const uint8_t* config, int length);
    int SetSpsPps(const uint8_t* sps, int spsLength, const uint8_t* pps, int ppsLength);
    int SetH265KeyInfo(const H265KeyInfo& info);
    int SetVorbisHeaders(const uint8_t* buffer, uint16_t length);
    int SetPtsRatio(double ratio);
    bool IsFinalFrame() const { return m_frameinfo.finalFrame != 0; }
    // Missing packets: since construction, and since the last call (then cleared).
    void GetLossCounts(uint32_t* total, uint32_t* recent);

    const HdVideoInfo& hdVideo() const { return m_hdvideo; }
    int packetCount() const { return m_count; }

private:
    // Appends the payload of a packet whose headers were read; 0 or -1.
    int insert_packet(const uint8_t* packet, int length, const RtpHeader& h);
    // 0 when the payload begins a unit a decoder can start at.
    int isFrameStart(const uint8_t* payload, int length) const;
    void seq_disorder(uint16_t last, uint16_t now);
    // ahead: the step from the last sequence number, 2 or more.
    void countMissing(uint16_t ahead);
    int make_frame();
    int makeMaker();
    // AU au of the AAC packet collected as the frame, its pts stamped; the
    // maker's result.
    int makeAacAu(int au);
    // Drops the frame under way, AUs not handed out yet included.
    void dropFrame();
    // Feeds the TS units not fed yet; 1 when the demultiplexer has a frame.
    int feedTs();
    int make_mpeg2ps_frame();
    // The running pts from the accumulated timestamp steps.
    void rebasePts();
    uint64_t runningPts() const;
    uint64_t ptsAt(int64_t ticks) const;
    bool isAudio() const { return m_enc_type > 50; }
    bool demuxed() const { return m_ts_parser || m_ps_parser; }

protected:
    // Shared with depacketisers that read another RTP variant into the same
    // pack list and frame writing. Empties the pack list.
    void clearList();
    RtpPackNode* node(int i) { return m_list.head() + i; }

    uint16_t m_last_seq = 0;
    RtpPackList m_list;
    int m_count = 0;  // packets of the frame under way: nodes 0..m_count-1
    uint8_t m_reportLossOnly = 0;
    uint8_t m_lost = 0;
    HdVideoInfo m_hdvideo{};
    uint8_t m_assistType = 255;
    uint8_t m_badTypeCount = 0;

private:
    uint32_t m_enc_type = 0;
    uint8_t m_pt = 0;
    uint64_t m_frameUtc = 0;
    uint32_t m_ssrc = 0;
    uint8_t m_discardIfLost = 0;
    uint32_t m_lossTotal = 0;
    uint32_t m_lossRecent = 0;
    uint8_t m_foreignDecided = 0;
    uint8_t m_foreignShares = 0;
    uint8_t m_foreignSeen = 0;
    uint32_t m_foreignSeq = 0;
    uint32_t m_audioRate = 8000;
    uint32_t m_channels = 1;
    RtpAudioInfo m_audioInfo{};
    VorbisHeaderRecord m_vorbis{};
    std::unique_ptr<uint8_t[]> m_vorbisBuf;
    uint8_t m_vorbisPending = 0;
    uint32_t m_videoClock = 90000;
    DemuxBlockSource* m_blockSource = nullptr;
    std::unique_ptr<CTs2Frame> m_ts_parser;
    std::unique_ptr<CPs2Frame> m_ps_parser;
    uint32_t m_psVideoSeq = 0;
    uint32_t m_psAudioSeq = 0;
    RtpFrameInfo m_frameinfo{};
    uint32_t m_assistHeadFlag = 1;
    uint8_t m_assistPerPacket = 0;
    uint32_t m_ptsRatio = 1;

    // pts = base + ticks * 1000 / clock, ticks the signed sum of timestamp
    // steps since the base was set: no truncation builds up per frame.
    int64_t m_ptsBase = 0;
    int64_t m_ptsTicks = 0;
    uint8_t m_finalMark = 0;  // a packet of the frame under way carried it
    // TS over RTP: the first unit not fed yet, as node and byte offset.
    int m_tsNode = 0;
    int m_tsOffset = 0;
    bool m_pending = false;
    // AAC: AUs of the packet made as the frame (0: a frame of its own, no
    // further AUs) and the one handed out.
    int m_aacAus = 0;
    int m_aacAu = 0;
};

} // namespace Corvalent
} // namespace Norvi
