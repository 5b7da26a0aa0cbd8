#pragma once
// Exported RTP payload cutters (JPEG per RFC 2435, H.265 per RFC 7798, assist
// frames). Each describes the packets of one frame in a pack list, starting
// at list_head, without copying the frame: the frame must stay alive until the
// packets are written. Result: the number of packets, or -1.
#include <cstdint>

#include "Corvalent/Export.h"

namespace Norvi {
namespace Corvalent {
struct RtpPackNode;
}
} // namespace Norvi

extern "C" {

// max: the room behind the RTP header and the packer's own extension elements;
// everything a cutter adds (payload headers, quantisation tables, the JPEG SOF
// extension, the FU and assist heads) counts against it.
CORVALENT_API int corvalent_stmp_RtpCutJpeg(Norvi::Corvalent::RtpPackNode* list_head, const uint8_t* frame, int size,
                                            int max);
CORVALENT_API int corvalent_stmp_RtpCutH265(Norvi::Corvalent::RtpPackNode* list_head, const uint8_t* frame, int size,
                                            int max);
// ass_head: the 8-byte assist head sent in front of the frame unless withHead is 0.
CORVALENT_API int corvalent_stmp_RtpCutAssistFrame(Norvi::Corvalent::RtpPackNode* list_head, const uint8_t* frame,
                                                   int size, const uint8_t* ass_head, int max, int withHead);
}
