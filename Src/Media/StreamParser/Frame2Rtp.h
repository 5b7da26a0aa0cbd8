#pragma once
// Frame-to-RTP packer: one elementary-stream frame at a time becomes a run of
// RTP packets (continuous sequence numbers, the frame's timestamp, the marker
// on its last packet and the configured header extensions). The packets point
// into the caller's frame until they are written: keep the frame alive until
// the last GetPack.
#include <cstdint>
#include <vector>

#include "Corvalent/Util/MediaFrame.h"
#include "Frame2Packet.h"
#include "RtpPackList.h"
#include "RtpPacketLimits.h"
#include "RtpSendParam.h"
#include "Util/CodecTable.h"

namespace Norvi {
namespace Corvalent {

class CFrame2Rtp : public IFrame2Packet {
public:
    CFrame2Rtp();
    ~CFrame2Rtp() override;
    CFrame2Rtp(const CFrame2Rtp&) = delete;
    CFrame2Rtp& operator=(const CFrame2Rtp&) = delete;

    int PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                 unsigned int frameType) override;
    // The whole current output of another packer (TS or PS, encType saying
    // which) as this frame: it is cut without being read, and GetPack has the
    // stream write each packet's payload straight into the packet. The stream
    // must keep its current output until the last GetPack. Same packets as
    // PutFrame over the stream's bytes.
    int PutStream(IPackStream& stream, unsigned int encType, uint64_t ptsMs, unsigned int frameType);
    int GetPackCount() override;
    unsigned int GetCurPackLen() override;
    int GetPack(unsigned char* buffer, unsigned int bufferLen) override;
    int MoveToNextPack() override;
    unsigned int GetAllPackLen() override;

    // init_relative_pts is the pts that maps to init_ts. It is taken from the
    // first frame when it is 0 and initRelativePtsValid is not set; with the
    // flag set, 0 is a pts like any other.
    int SetRtpParams(uint32_t ssrc, uint8_t pt, uint16_t init_seq, uint32_t init_ts, uint32_t hz,
                     uint64_t init_relative_pts, uint8_t firstFrameMark, bool initRelativePtsValid = false);
    // seq: the next sequence number; ts: the current frame's timestamp and
    // init_relative_pts that frame's pts, a pair SetRtpParams takes back as it is.
    int GetRtpParams(uint32_t& ssrc, uint8_t& pt, uint16_t& seq, uint32_t& ts, uint32_t& hz,
                     uint64_t& init_relative_pts, uint8_t& firstFrameMark) const;
    // flags: the whole current set of extension flags (a flag left out stops
    // being written). data: one element, kept by the flag its profile names
    // (0xABAC 0x1, 0xABAD 0x4, 0xBEDE 0x10, 0xABAE 0x20), else by the first of
    // 0x1, 0x4, 0x10, 0x20 in flags. len: bytes at data, -1 when unknown.
    int SetExtHeader(uint32_t flags, const unsigned char* data, int len = -1);
    int SetInitRelativePts(uint64_t pts);
    // Sample layout of sample-based audio: channels interleaved, sampleBytes
    // per sample (0: from the encode type, see TRtpSendParam). Refused (-1)
    // outside 1..255 channels and 0..4 bytes.
    int SetSampleLayout(int channels, int sampleBytes);
    // len: the largest packet, fixed header, extension elements and payload
    // headers included. Refused (-1, nothing changed) outside 500..2000, and
    // over the UDP MTU packet while extension elements are in use.
    int SetMaxRtpPackLen(int len);

    uint32_t GetExtFlags() const { return m_extFlags; }
    // The cut room of a frame that carries only the elements the flags ask
    // for (frame types 1 and 2 add their 16-byte element on top).
    unsigned int GetMaxPayload() const { return static_cast<unsigned int>(m_limits.cutRoom(flagExtensionLen())); }
    const RtpPacketLimits& limits() const { return m_limits; }

private:
    // The packer's own extension element for packet idx of the current frame:
    // its bytes (length field already final without any nested element) or 0.
    int ownExtension(int idx, unsigned char* out) const;
    unsigned int packLen(const RtpPackNode* node, int idx) const;
    // The node's payload bytes into buf: from the node, or written by the stream.
    int writePayload(const RtpPackNode* node, unsigned char* buf, int buflen);
    // Extension bytes a packet carries because of the flags alone.
    int flagExtensionLen() const;
    int cut(RtpPackNode* start, const unsigned char* data, unsigned int len, unsigned int encType,
            unsigned int frameType);
    // Each ADTS frame of data as its own access unit; fills m_timing.
    int cutAdtsFrames(int firstIdx, const unsigned char* data, int len, int max);
    // Bytes of one sample of every channel, 0 when the encode type has no sample layout.
    int sampleFrameBytes(unsigned int encType) const;
    // m_timing from the payload offsets of count packets from node firstIdx on.
    void timeBySamples(int firstIdx, int count, int frameBytes);

    unsigned int m_lastEncType = 0;
    uint32_t m_ssrc = 0;
    uint8_t m_pt = 0;
    uint16_t m_seq = 0;
    uint32_t m_initTs = 0;
    uint32_t m_hz = 90000;
    int64_t m_relativePts = 0;
    uint64_t m_initRelativePts = 0;
    bool m_initPtsSet = false;
    // The packet GetPack writes next; null when none is left. The nodes stay
    // where they are until the next PutFrame cuts.
    const RtpPackNode* current() const { return m_pack.current(); }

    RtpPackCursor m_pack;
    // Set by PutStream: the nodes point into the stream's span.
    IPackStream* m_stream = nullptr;
    const unsigned char* m_streamSpan = nullptr;
    uint32_t m_extFlags = 0;
    // One store per element; each flag writes only from its own.
    unsigned char m_onvifExt[16] = {};
    unsigned char m_ntpExt[16] = {};
    unsigned char m_keyFrameExt[8] = {};
    unsigned char m_operIdExt[8] = {};
    bool m_haveOnvif = false;
    bool m_haveNtp = false;
    bool m_haveKeyFrame = false;
    bool m_haveOperId = false;
    bool m_keyHeadPacket = false;  // packet 0 of the current frame is the key-frame head
    unsigned char m_assistHead[8] = {};
    uint8_t m_invalidTypeCount = 0;
    CMediaFrame m_l16Copy;
    unsigned int m_curFrameType = 0;
    RtpPacketLimits m_limits = rtpPacketLimits(kRtpDefaultPacketLen);
    uint8_t m_firstFrameMark = 0;
    uint8_t m_firstFrameMarked = 0;
    // Audio other than AAC marks the first packet of a talkspurt only (RFC 3551).
    bool m_spurtStarted = false;
    int m_channels = 1;
    int m_sampleBytes = 0;
    // Per payload packet of the current frame, when its packets do not all
    // share the frame's timestamp and end marker: the timestamp's distance
    // from the frame's and whether the packet ends an access unit.
    struct PacketTiming {
        uint32_t tsOffset;
        bool auEnd;
    };
    std::vector<PacketTiming> m_timing;
    bool m_perPacketTiming = false;
};

} // namespace Corvalent
} // namespace Norvi
