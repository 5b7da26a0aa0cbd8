#pragma once
// RTP send parameters, the pack list the payload cutters and depacketisers
// share, and the pieces of the RTP packet writer.
//
// The pack list describes packets without copying: each node points into the
// caller's frame (or a received packet) and carries only the short headers a
// payload format adds; makebuf writes a node's bytes once, into the packet.
#include <cstdint>

#include "Corvalent/Export.h"
#include "Protocol/Rtp/RtpHeader.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

// Header-extension flag bits of TRtpSendParam::extFlags.
enum RtpExtFlag : uint32_t {
    RTP_EXT_ONVIF = 0x1,        // 16 bytes, profile 0xABAC, every packet
    RTP_EXT_WHOLE_FRAME = 0x2,  // encoder sends the whole private frame; the packer ignores it
    RTP_EXT_NTP = 0x4,          // 16 bytes, profile 0xABAD, every packet
    RTP_EXT_PAYLOAD_ONLY = 0x8, // encoder sends the frame payload as type 13/60; the packer ignores it
    RTP_EXT_KEYFRAME = 0x10,    // 8 bytes in an empty packet before every key frame
    RTP_EXT_OPERID = 0x20,      // 8 bytes, profile 0xABAE, first packet of every frame
};

class CORVALENT_API TRtpSendParam {
public:
    uint32_t encType;
    uint8_t pt;
    uint16_t init_seq;
    uint32_t init_ts;
    uint32_t ssrc;
    uint32_t hz;
    uint32_t extFlags;
    uint64_t init_relative_pts;
    uint8_t initRelativePtsValid;
    uint8_t firstFrameMark;
    uint8_t realType;
    unsigned char* extraData;
    int32_t extraDataLen;
    uint8_t extraDataOwned;

    // Random sequence, timestamp and SSRC (drawn in that order), 90000 Hz.
    TRtpSendParam();
    // Copies the extension bytes when given (the record then owns them).
    TRtpSendParam(uint32_t encType, uint8_t pt, uint16_t init_seq, uint32_t init_ts, uint32_t ssrc, uint32_t hz,
                  uint32_t extFlags, int32_t extraDataLen, const unsigned char* extraData,
                  uint64_t init_relative_pts, uint8_t initRelativePtsValid, uint8_t firstFrameMark,
                  uint8_t realType);
    ~TRtpSendParam();
    // Owned extension bytes are duplicated; borrowed ones stay shared and borrowed.
    TRtpSendParam(const TRtpSendParam& other);
    TRtpSendParam& operator=(const TRtpSendParam& other);

    unsigned char* getExtraData() const { return extraData; }
    // Stores the pointer as given (no copy); refused (-1) while the record owns its bytes.
    // An owned pointer must come from malloc.
    int setExtraData(unsigned char* data, int len, uint8_t owned);

private:
    void copyFrom(const TRtpSendParam& other);
    void releaseExtra();
};

struct PackIov {
    const unsigned char* base;
    int len;
};

struct RtpPackNode {
    uint32_t flags;                   // receive side: bit 0 final-frame mark
    unsigned char ext_head[1024];     // RTP header-extension bytes from a cutter (JPEG)
    int ext_head_len;
    unsigned char head[16];           // payload-format header bytes
    int head_len;
    PackIov* iov;                     // payload pieces after the head bytes
    int iov_cap;
    int iov_count;
    const unsigned char* payload;     // the payload run, inside the caller's frame
    int payload_len;
    const unsigned char* recv_payload;  // receive side: payload of the received packet
    int recv_payload_len;
    RtpPackNode* next;
    void* block;                      // on the last node of a block of sixteen: the block
};

constexpr int kPackNodesPerBlock = 16;

// Chains a zeroed block of sixteen nodes behind the node. 0, or -1 without memory.
int expand_list(RtpPackNode* node);
// Frees the gather arrays and the blocks behind the node (the node itself stays).
void freePackList(RtpPackNode* node);
void resetPackList(RtpPackNode* head);
void resetPackNode(RtpPackNode* node);
int getPackLen(const RtpPackNode* node);
// Writes extension head, head, gather entries and payload; *extFlag becomes 1
// when extension bytes were written. The number of bytes, or -1 when check is
// set and a piece does not fit.
int makebuf(const RtpPackNode* node, unsigned char* buf, int buflen, int* extFlag, int check);
// The same without the extension head: head, gather entries and payload.
int makePayload(const RtpPackNode* node, unsigned char* buf, int buflen, int check);
// Makes room for n gather entries. 0, or -1 without memory.
int growPackIov(RtpPackNode* node, int n);

// The node after this one, chained first when missing; null without memory.
RtpPackNode* nextPackNode(RtpPackNode* node);

// Packet writer pieces.
constexpr int kRtpHeaderLen = static_cast<int>(kRtpFixedHeaderLen);

// RTP timestamp of a pts: initTs + floor(relMs * hz / 1000), modulo 2^32,
// exact for every clock rate (44.1 kHz does not run slow) and for negative
// relative times (B-frames before the first frame).
uint32_t rtpTimestampAt(uint32_t initTs, int64_t relMs, uint32_t hz);

} // namespace Corvalent
} // namespace Norvi
