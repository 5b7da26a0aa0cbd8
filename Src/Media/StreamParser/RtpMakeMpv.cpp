// MPEG-1/2 video payload maker (RFC 2250): the video-specific header (and the
// MPEG-2 extension header when T is set) dropped, the rest joined.
#include "CodecAnalyseInternal.h"
#include "Corvalent/Util/PrintLog.h"
#include "RtpMaker.h"

namespace Norvi {
namespace Corvalent {
namespace {
constexpr int kMpvHeadLen = 4;
constexpr int kMpvExtHeadLen = 4;
constexpr unsigned char kMpvTBit = 0x04;  // first byte: an MPEG-2 extension header follows
} // namespace
} // namespace Corvalent
} // namespace Norvi

using namespace Norvi::Corvalent;

extern "C" int corvalent_stmp_RtpMakeMpeg2(RtpPackNode* node, int count, HdVideoInfo* hd) {
    RtpPackNode* n = node;
    for (int i = 0; i < count && n; ++i, n = i < count ? peekPackNode(n) : n) {
        int skip = kMpvHeadLen;
        if (n->rtp && n->rtp_len > 0 && (n->rtp[0] & kMpvTBit)) skip += kMpvExtHeadLen;
        if (!n->rtp || n->rtp_len <= skip) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "param is invalid, node->payload: %p, node->len: %d\n",
                          static_cast<const void*>(n->rtp), n->rtp_len);
            return -1;
        }
        n->payload = n->rtp + skip;
        n->payload_len = n->rtp_len - skip;
    }
    if (hd && node) {
        unsigned int w = 0, h = 0, rate = 0, type = 0;
        if (mpeg2VideoAnalyse(node->payload, static_cast<unsigned int>(node->payload_len), &w, &h, &rate, &type) == 0) {
            hd->frameRate = rate;
            hd->width = static_cast<uint16_t>(w);
            hd->height = static_cast<uint16_t>(h);
            hd->frameType = type == 'I' ? 1 : type == 'P' ? 2 : type == 'B' ? 3 : hd->frameType;
        }
        hd->framePic = 1;
    }
    return 1;
}
