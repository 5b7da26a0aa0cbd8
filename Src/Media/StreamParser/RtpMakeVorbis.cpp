// Vorbis payload maker (RFC 5215): one Vorbis packet (or fragment) per RTP
// packet; each packet goes out behind its 16-bit length, low byte first.
#include "Corvalent/Util/PrintLog.h"
#include "RtpMaker.h"

namespace Norvi {
namespace Corvalent {
namespace {
constexpr int kVorbisHeadLen = 6;  // ident (24 bits), F/VDT/packet count, 16-bit packet length
} // namespace
} // namespace Corvalent
} // namespace Norvi

using namespace Norvi::Corvalent;

extern "C" int corvalent_stmp_RtpMakeVorbis(RtpPackNode* node, int count, VorbisHeaderRecord* rec) {
    // Each Vorbis packet goes out behind its own length: a whole packet
    // (F 0) alone, a fragmented one (F 1, 2, 3) joined from its first
    // fragment on. Senders may give several whole packets one timestamp.
    RtpPackNode* start = nullptr;
    int run = 0;
    auto close = [&]() {
        if (start) {
            start->head[0] = static_cast<unsigned char>(run);
            start->head[1] = static_cast<unsigned char>(run >> 8);
            start->head_len = 2;
        }
        start = nullptr;
        run = 0;
    };
    RtpPackNode* n = node;
    for (int i = 0; i < count; ++i, n = i < count ? peekPackNode(n) : n) {
        if (!n || !n->rtp) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_WARN, "warn node:%p or rtp is null \n",
                          static_cast<void*>(n));
            break;
        }
        const unsigned char* p = n->rtp;
        if (n->rtp_len < kVorbisHeadLen) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "rtp_len:%d is too small \n", n->rtp_len);
            return -1;
        }
        const uint32_t ident = static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
        const int fragment = p[3] >> 6;
        const int dataType = p[3] >> 4 & 3;
        const int packets = p[3] & 15;
        if (dataType == 3) return -1;
        if (dataType == 0 && rec && ident != rec->ident) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "identify not match \n");
            return -1;
        }
        if (dataType == 1 && rec) rec->ident = ident;
        if (packets > 1) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "not support this vorbis packed type,pkts:%d \n",
                          packets);
            return -1;
        }
        if (fragment == 0 || fragment == 1) close();
        n->head_len = 0;
        n->payload = p + kVorbisHeadLen;
        n->payload_len = n->rtp_len - kVorbisHeadLen;
        if (!start) start = n;
        run += n->payload_len;
        if (fragment == 0 || fragment == 3) close();
    }
    close();
    return 1;
}
