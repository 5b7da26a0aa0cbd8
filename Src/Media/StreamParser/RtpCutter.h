#pragma once
// RTP payload cutters: each fills one pack-list node per packet, starting at
// the node given, with the payload-format header in the node's head bytes and
// a reference to the payload run in the frame (nothing is copied). After the
// last packet the node behind it always exists. Result: packets made, or -1
// on a bad argument or exhausted memory.
#include <cstdint>

#include "Corvalent/StreamParser/RtpCut.h"
#include "RtpSendParam.h"

namespace Norvi {
namespace Corvalent {

// Equal runs of max bytes, no head.
int rtpCutEqual(RtpPackNode* node, const unsigned char* data, int len, int max);
// RFC 6184 single NAL unit packets and FU-A. Every NAL unit of the frame goes
// out on its own, without start code and trailing zero bytes. frameType and
// nal20 are kept for the callers' sake: slices are never scanned as one unit.
int rtpCutH264(RtpPackNode* node, const unsigned char* data, int len, unsigned int frameType, int nal20, int max);
// RFC 3016: configuration headers alone, then the VOP in equal runs.
int rtpCutMpeg4(RtpPackNode* node, const unsigned char* data, int len, int max);
// RFC 3640 AAC-hbr, one AU per frame, the ADTS header checked and dropped.
int rtpCutAac(RtpPackNode* node, const unsigned char* data, int len, int max);
// RFC 2250 MPEG video: the video-specific header, packets aligned to slices.
int rtpCutMpv(RtpPackNode* node, const unsigned char* data, int len, int max);
// RFC 2250 MPEG audio: MBZ and the fragment offset.
int rtpCutMpa(RtpPackNode* node, const unsigned char* data, int len, int max);
// RFC 3551 L16: samples swapped in place to network order, runs of whole samples.
int rtpCutL16(RtpPackNode* node, unsigned char* data, int len, unsigned int frameType, int max);

// One H.264 NAL unit into FU-A fragments; *outNode is the node after the last used.
int cut_slice_fua(RtpPackNode* node, const unsigned char* nal, int len, RtpPackNode** outNode, int max);
// One H.265 NAL unit, single or FU.
int cut_slice(RtpPackNode* node, const unsigned char* nal, int len, RtpPackNode** outNode, int max);
int h265_cut_slice_fu(RtpPackNode* node, const unsigned char* nal, int len, RtpPackNode** outNode, int max);

// First 00 00 01 wholly inside [p, end), or end.
const unsigned char* findStartCode(const unsigned char* p, const unsigned char* end);

// Fills *node with one packet (reset first), then moves *node to its
// successor, chaining a block when needed. 0, or -1 without memory.
int emitPacket(RtpPackNode** node, const unsigned char* head, int headLen, const unsigned char* payload,
               int payloadLen);

} // namespace Corvalent
} // namespace Norvi
