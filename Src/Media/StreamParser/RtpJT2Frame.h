#pragma once
// Depacketiser for RTP per JT/T 1078 (vehicle video): one packet stream
// carries video, audio and transparent data, told apart by the header's data
// type; each kind collects its own frame, keeps its own frame sequence, pts
// and UTC, and a frame is the packets' bodies joined as they are, up to the
// marker.
//
// Header (bytes): 0-3 mark 30 31 63 64, 4 V/P/X/CC, 5 M/PT, 6-7 sequence,
// 8-13 SIM number (48-bit big-endian), 14 logical channel, 15 data type (high
// nibble: 0 I, 1 P, 2 B, 3 audio, 4 transparent) and sub-package flag (low
// nibble: 0 whole, 1 first, 2 last, 3 middle); then for video and audio the
// 8-byte timestamp in ms, for video the last-I-frame and last-frame
// intervals, and for all the 2-byte data body length. Heads are 30, 26 and 18
// bytes.
//
// The stream is the SIM number and channel of the first packet taken; packets
// of any other are dropped and never join its frames. An audio packet that
// arrives between the packets of a video frame makes its own frame and leaves
// the video frame collecting.
//
// PutPacket results (as CRtp2Frame): 0 taken or dropped, 1 a frame is ready
// (GetFrame with GetFrameType(), then Reset), 4 a sequence gap dropped the
// frames under way, -1 refused (the frame under way of that kind is lost).
// Packets are not copied while collected: the caller keeps every packet
// alive and unchanged until the frame that holds it was written and Reset.
//
// Thread contract: none inside; the owning decoder's thread makes every call.
#include <cstdint>
#include <vector>

#include "Media/StreamParser/Rtp2Frame.h"

namespace Norvi {
namespace Corvalent {

class CRtpJT2Frame : public CRtp2Frame {
public:
    static constexpr int kFixedHeadLen = 16;
    // Data types of header byte 15.
    enum : uint32_t { kVideoI = 0, kVideoP = 1, kVideoB = 2, kAudio = 3, kTransparent = 4 };
    // A frame longer than this is dropped while collected, never handed out.
    static constexpr int kMaxFrameBytes = 4 * 1024 * 1024;
    // Timestamps at or above this are local wall-clock times at UTC+8 in ms;
    // below it a terminal counts relative time, which gives no UTC.
    static constexpr uint64_t kUtcOffsetMs = 28800000;

    CRtpJT2Frame();
    ~CRtpJT2Frame() override;

    int PutPacket(const uint8_t* packet, int length) override;
    int GetFrame(uint8_t* buffer, int capacity, bool* lost, int frameType) override;
    uint64_t GetFramePts(int frameType = 0) override;
    int GetFrameType() override;
    int GetEncType() override;
    int GetEncodeFrameRate() override;
    uint32_t GetFrameSeq(int frameType = 0) override;
    uint64_t GetFrameUtc(int frameType = 0) override;

    uint64_t GetSimNumber() const { return m_simNum; }
    int GetLogicChannel() const { return static_cast<int>(m_channel); }
    // Whether any kind has bodies of an unfinished frame (pointing into the
    // caller's packets).
    bool collecting() const;
    // Drops the unfinished frames of every kind.
    void dropCollected() { dropAllPending(); }

    // Head length of a data type (30, 26, 18), 0 for an unknown one.
    static int headLength(uint32_t dataType);
    // Private-frame encode code of a JT/T 1078 payload type, 0 when unknown.
    static uint32_t encodeTypeOfPt(uint8_t pt);
    // UTC seconds of a header timestamp (ms at UTC+8); 0 for a relative time.
    static uint64_t utcOfTimestamp(uint64_t tsMs);

private:
    enum Kind { kKindVideo = 0, kKindAudio = 1, kKindData = 2, kKindCount = 3 };
    // The bodies of one kind's frame under way, in the caller's packets.
    struct Pending {
        std::vector<PackIov> pieces;
        int bytes = 0;
    };

    static Kind kindOfDataType(uint32_t dataType);
    // -1 for a frame type of no kind.
    static int kindOfFrameType(int frameType);
    RtpFrameInfo* info(int frameType);
    void dropPending(int kind);
    void dropAllPending();
    void seq_disorder(uint16_t last, uint16_t now, uint32_t dataType);
    // Moves the kind's bodies onto the pack list as the ready frame; 1 or -1.
    int make_frame(int kind, uint8_t pt);
    void SetEncodeType(uint8_t pt);
    int parse_frame_info(const uint8_t* data, int length);

    uint32_t m_dataType = 0;
    uint32_t m_encType = 0;
    uint64_t m_simNum = 0;
    uint64_t m_channel = 0;
    RtpFrameInfo m_info[kKindCount] = {};  // reserved holds the frame UTC in seconds
    Pending m_pending[kKindCount];
    bool m_haveSource = false;
};

} // namespace Corvalent
} // namespace Norvi
