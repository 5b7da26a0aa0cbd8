#pragma once
// The RTP stream decoder: received RTP packets of one track into frames of
// the destination kind (the frame's own RTP packets stamped, raw frames, or
// private frames). The depacketiser does the RTP work; this class keeps the
// packets of the frame under way, stamps what comes out and decides the
// frame rate written into private key frames.
//
// Packets handed to Input are kept by reference, not copied, until their
// frame is output: the caller must not change their bytes before then.
//
// Caller protocol: Input returns 1000 when a frame is ready; then call
// Output (destination RTP: repeatedly, until it gives an empty frame). A
// packet of the next frame put before the ready frame was taken drops it.
//
// Frames handed out are written in blocks this decoder keeps and reuses for
// a later frame only once it holds their last reference, so a frame the
// consumer still holds is never rewritten. TS and PS over RTP frames are
// gathered by the demultiplexer straight into such a block, room left in
// front for the private header. The consumer may let its frames
// go on any thread.
//
// Thread contract: none inside. One owner thread makes every call.
#include <cstdint>
#include <memory>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/StreamParser/FrameStatis.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Media/StreamParser/DemuxFrameStore.h"
#include "Media/StreamParser/FrameBlockPool.h"
#include "Media/StreamParser/FrameRateEstimator.h"
#include "Media/StreamParser/Rtp2Frame.h"
#include "Media/StreamParser/StreamParser.h"

namespace Norvi {
namespace Corvalent {

// Set-up of one decoder, built by its owner; the constructor gives the defaults.
struct StreamDecParam {
    struct ConfigRef {
        const uint8_t* data = nullptr;
        int32_t length = 0;
    };
    struct AudioTrack {
        uint8_t channels = 0;
        uint8_t rateCode = 0;  // freq2freqcode numbering
    };
    struct Video {
        uint8_t frame_rate = 0;
        uint32_t clock_rate = 0;
        // By enc_type: H.264 SPS, PPS; H.265 SPS, PPS, VPS; MPEG-4 video its
        // configuration (16-bit length). Needed only until SetParam returns.
        ConfigRef config[3];
    };
    struct Audio {
        uint8_t audio_total_num = 0;
        uint8_t audio_channel = 0;  // index of this track, 0..3
        AudioTrack track[4];
    };

    uint32_t enc_type = 0;
    uint32_t encMainType = 0;  // 1 video, 0 audio, 3 application
    uint8_t pt = 0;            // 255 takes every payload type
    uint8_t rtpNonstandard = 0;
    uint8_t recv_framestat = 1;
    uint8_t channel = 0;
    uint8_t qvType = 0;
    Video video;
    Audio audio;
    const uint8_t* vorbisHeaders = nullptr;  // needed only until SetParam returns
    uint16_t vorbisLength = 0;
    uint8_t discardIfLost = 0;
    uint32_t optimizingFlag = 0;
    uint64_t initFrameUtc = 0;
    uint8_t utcByPts = 0;
    uint32_t assistExtFlag = 1;
    uint8_t ignoreMark = 0;
    RemoteTimeInfo remoteTime;
    uint8_t ptsPerKind = 0;
    uint8_t srcMediaPacktype = 0;
};

// What a completed frame is stamped with.
struct frameinfo {
    uint32_t type = 0;
    uint64_t pts = 0;
    uint32_t sequence = 0;
    uint64_t utc = 0;
    uint32_t encCode = 0;
    uint32_t codecFlag = 0;
    uint16_t width = 0, height = 0;
    uint32_t audioTrackCount = 0;
    uint32_t audioTrackIndex = 0;
    uint32_t channels = 0;
    uint32_t rateCode = 0;
    uint32_t assistType = 0;
    uint32_t operId = 0;
    uint8_t flag = 0;
};

class CStreamDecRtp : public CStreamDec, private DemuxBlockSource {
public:
    // Packets a frame may hold before it is dropped.
    static constexpr int kMaxFramePackets = 4096;
    static constexpr int kGrowStep = 256;

    CStreamDecRtp(uint32_t srcType, uint32_t dstType);
    ~CStreamDecRtp() override;

    int Input(CMediaFrame& frame) override;
    CMediaFrame Output() override;
    int outputInto(CMediaFrame& out) override;
    void Clean() override;
    using CStreamParser::SetParam;
    int SetParam(StreamDecParam& param) override;
    int GetStatis(ParserStatis& statis) override;
    void PrintInfo() override;
    int SetInitFrameUtc(uint64_t utcSeconds) override;
    int SetRemoteTimeInfo(const RemoteTimeInfo& info) override;
    int SetRtpPtsRatio(double ratio) override;
    virtual void set_frame_info(CMediaFrame& frame, const frameinfo& info);
    virtual int getFrameInfo(frameinfo& info);

    // Inspection.
    int packetCount() const { return m_pktCount; }
    int packetCapacity() const { return m_pktCap; }
    const StreamDecParam& param() const { return m_param; }
    CRtp2Frame* depacketiser() const { return m_rtp.get(); }
    uint8_t lastFrameRate() const { return m_lastRate; }

    // Daylight saving of the remote time at utc (remote local seconds
    // localSeconds): whether it is in effect. Exposed for tests.
    bool checkDst(uint64_t utc, uint64_t localSeconds);
    // The frame rate for a private key frame of sequence seq.
    uint8_t get_framerate(uint32_t seq);

protected:
    // A derived decoder may set its own depacketiser.
    std::unique_ptr<CRtp2Frame> m_rtp;

private:
    int put_packet(const uint8_t* buffer, int length);
    int putOne(const uint8_t* packet, int length);
    void output_rtp(CMediaFrame& out);
    // Releases the packets of the frame just output; state 2 feeds the last
    // one again, as the first packet of the next frame.
    void releaseFrame();
    bool make_private_frame(CMediaFrame& out, int esLength, const frameinfo& info);
    // Points out at a block of total bytes holding the frame's esLength
    // bytes at headLen: the block the demultiplexer gathered them into where
    // it hands its blocks out, else one of ours they are copied into.
    bool fillFrameBlock(CMediaFrame& out, int esLength, unsigned int headLen, unsigned int total, bool* lost,
                        int frameType);
    // Destination raw: the frame is handed out as it is.
    bool rawDestination() const;
    // The demultiplexer's blocks (TS and PS over RTP).
    bool takeBlock(Lumivo::CMediaFrame& block, unsigned int len) override;
    unsigned int headRoom(uint32_t codec, bool key) override;
    unsigned int tailRoom() override;
    // Points out at a block of at least len bytes, of size len, with no
    // attributes: a kept one that nobody else holds, else a new one.
    bool takeFrameBlock(CMediaFrame& out, unsigned int len);
    // Stamps a raw frame from the private-frame header at its start.
    void stampFromPrivateHeader(CMediaFrame& frame);
    void adjustAudioQvType(frameinfo& info);
    uint64_t localUtc(uint64_t utc);
    void resetEstimator(int frameType, uint32_t seq);

    StreamDecParam m_param;
    int m_pktCap = 0;
    std::unique_ptr<CMediaFrame[]> m_pktarr;
    const CMediaFrame m_empty;  // assigned to release a held packet without a new record
    CMediaFrame m_again;        // the packet fed again as the next frame's first
    // For the frames handed out, and the frames of TS or PS over RTP being
    // gathered (a video and an audio one).
    TFrameBlockPool<4> m_frameBlocks;
    int m_pktCount = 0;
    int m_state = 0;
    int m_outIndex = 0;
    CQVFrame m_qvframe;
    CFrameStatis m_statis;
    FrameRateEstimator m_recvEstimator;
    uint64_t m_ptsAccum[4] = {};
    uint16_t m_ptsLast[4] = {};
    bool m_ptsStarted[4] = {};
    uint8_t m_initRate = 0;
    uint8_t m_lastRate = 0;
    uint8_t m_lastRecvRate = 0;
    uint8_t m_lastStatRate = 0;
    uint8_t m_rateCounter = 0;
    uint8_t m_encoderRateOn = 1;
    uint8_t m_estimatorOn = 1;
    uint32_t m_ms = 0;
    uint32_t m_audioDecision = 0;  // 0 none, 1 pending, 2 decided
    bool m_msSwitchLogged = false;
    int32_t m_dstYear = 0;
    uint64_t m_dstStart = 0;
    uint64_t m_dstEnd = 0;
    int32_t m_dstZone = 0;
};

} // namespace Corvalent
} // namespace Norvi
