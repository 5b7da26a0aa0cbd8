#pragma once
// RTP payload makers: the receive side's twins of the payload cutters. Each
// takes the nodes of one frame, whose received payloads (rtp, rtp_len) the
// depacketiser filled in arrival order, and tells every node what to emit:
// extension-head bytes (a header rebuilt in front of the frame), head bytes
// (start code and rebuilt NAL header), gather entries (aggregated units) and
// the payload run. No payload byte is copied: runs and entries point into the
// received payloads, rebuilt headers live in the node or in the records given.
// makebuf of every node in order then writes the frame. A rebuilt header
// that belongs to the stream (stored parameter sets, the JPEG header) is
// pointed at in the HdVideoInfo given: it must outlive the writing.
//
// A maker walks at most count nodes and stops early at a missing one. Every
// read is bounded by the received payload. Results: 1 a frame was made; 0
// nothing to show; 2 only SEI; 3 only parameter sets; negative failure.
// Plain functions over the nodes and records given; no state of their own.
#include <cstdint>

#include "RtpPackList.h"

namespace Norvi {
namespace Corvalent {

constexpr int kHdVideoDataCap = 1024;

// Codec configuration the video makers keep from frame to frame.
struct HdVideoInfo {
    uint8_t data[kHdVideoDataCap];  // parameter sets behind 00 00 00 01, MPEG-4 configuration, JPEG header
    int32_t length;
    uint32_t frameType;   // 1 I, 2 P, 3 B, 4 J, 0 none
    uint16_t width;
    uint16_t height;
    uint32_t framePic;    // 1 frame picture, 0 field picture
    uint32_t frameRate;
};

struct RtpAudioInfo {
    uint8_t layer;       // MPEG audio layer 1..3, else 0
    uint8_t sampleCode;  // sample-rate code of the private frame format
    uint16_t channels;
};

// Vorbis configuration as the stream announced it.
struct VorbisHeaderRecord {
    uint32_t ident;
    uint16_t length;
    uint8_t* buffer;
    uint32_t capacity;
};

// RFC 6184 single NAL units, STAP-A and FU-A.
int rtpMakeH264(RtpPackNode* node, int count, HdVideoInfo* hd, int svc, int discardIfLost);
// RFC 7798 single NAL units, aggregation packets and FUs.
int rtpMakeH265(RtpPackNode* node, int count, HdVideoInfo* hd, int discardIfLost);
// RFC 2435 JPEG: the JPEG header rebuilt into hd's buffer and put in front
// of the frame; the scan data follows.
int rtpMakeJpeg(RtpPackNode* node, int count, HdVideoInfo* hd);
// RFC 3016 MPEG-4 video: the payloads are the bitstream; an I-VOP that came
// without configuration gets the stored one (hd) in front.
int rtpMakeMpeg4(RtpPackNode* node, int count, HdVideoInfo* hd);
// RFC 3640 AAC-hbr: a 16-bit AU-headers length in bits, 16-bit AU headers
// (13-bit size, 3-bit AU index for the first AU, index delta for the others),
// then the AUs. A raw AU gets an ADTS header (MPEG-4, AAC LC, no CRC) in
// front; an AU that already is ADTS, and a payload that is ADTS without AU
// headers, pass unchanged. Every AU is a frame of its own.
//
constexpr int kAacMaxAusPerPacket = 256;
// AUs of the frame's first packet that can be made: those of a packet of
// several AUs that lie whole in it, kAacMaxAusPerPacket at most (the rest
// logged and left); 1 for a packet of one AU (the packets
// after it may carry the rest of that AU) or of bare ADTS; 0 without a
// readable AU-headers section.
int rtpAacAuCount(const RtpPackNode* node);
// The frame of AU au of the first packet (au below rtpAacAuCount); the nodes
// after the first carry the rest of a fragmented AU, or nothing when the
// first packet holds several AUs. *auIndex gets the AU's distance from the
// packet's first AU in AUs (the sum of index delta + 1), for
// rtpAacAuTimestamp. 1, or -1 for an AU the packet does not hold.
int rtpMakeAacAu(RtpPackNode* node, int count, int au, uint32_t rate, uint32_t channels, RtpAudioInfo* info,
                 uint32_t* newRate, uint32_t* auIndex);
// The frame of the first AU (rtpMakeAacAu with au 0); always 1: a packet
// without one gives an empty frame.
int rtpMakeAac(RtpPackNode* node, int count, uint32_t rate, uint32_t channels, RtpAudioInfo* info,
               uint32_t* newRate);
// Samples of one AAC access unit: the RTP timestamp's step per AU.
constexpr int kAacAuSamples = 1024;
// RTP timestamp of the AU auIndex AUs after the packet's first: the packet's
// timestamp is that of its first AU and each AU lasts kAacAuSamples (modulo
// 2^32, as RTP timestamps run).
uint32_t rtpAacAuTimestamp(uint32_t packetTs, uint32_t auIndex);
// RFC 2250 MPEG audio.
int rtpMakeMpa(RtpPackNode* node, int count, RtpAudioInfo* info);
// Assist frames: with headFlag >= 1 the first packet carries an 8-byte head
// whose first byte is the sub-type.
int rtpMakeAssist(RtpPackNode* node, int count, uint8_t* subType, uint32_t headFlag);
// Payloads joined as they are.
int rtpMakeCopy(RtpPackNode* node, int count, const void* config);

// Sample-rate code of a rate, in the private frame numbering; -1 for a rate
// without one.
int rtpSampleRateCode(uint32_t rate);

} // namespace Corvalent
} // namespace Norvi

// RFC 2250 MPEG-1/2 video.
extern "C" int corvalent_stmp_RtpMakeMpeg2(Norvi::Corvalent::RtpPackNode* node, int count,
                                           Norvi::Corvalent::HdVideoInfo* hd);
// RFC 5215 Vorbis, one packet (or fragment) per RTP packet; every Vorbis
// packet of the frame behind its own 16-bit length, low byte first (a
// fragmented one joined). Raw data must carry the record's ident.
extern "C" int corvalent_stmp_RtpMakeVorbis(Norvi::Corvalent::RtpPackNode* node, int count,
                                            Norvi::Corvalent::VorbisHeaderRecord* rec);
