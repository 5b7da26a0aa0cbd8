// The JT/T 1078 receive converter over arbitrary packets. Input: byte 0 the
// modes (bit 0 audio in the description), then packets as a 16-bit
// big-endian length and the bytes. Each packet lives in a buffer of its own
// exact size that the caller lets go of as soon as putPacket returns: the
// converter must keep what its unfinished frames point into.
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "Media/StreamParser/StreamDecRtpJT.h"
#include "Media/Transformat/TransformatRtpJT.h"

using namespace Norvi::Corvalent;
using corvalent_fuzz::check;

namespace {
const bool kQuiet = corvalent_fuzz::quiet();
const char* kVideo = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP 98\r\n"
                     "a=rtpmap:98 H264/90000\r\n";
const char* kAudio = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 8\r\n"
                     "a=rtpmap:8 PCMA/8000\r\n";
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    if (size < 1) return 0;
    CTransformatRtpJT tf(TRANSFORMAT_PRIVATE, TRANSFORMAT_RTP_JT1078);
    check(tf.setParameter(TransformatParameterEx(data[0] & 1 ? kAudio : kVideo, 0)) == 0);
    size_t pos = 1;
    int n = 0;
    uint8_t record[sizeof(JtFrameInfoRecord)];
    while (pos + 2 <= size && n < 4096) {
        size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos) len = size - pos;
        int r;
        {
            CMediaFrame in(static_cast<unsigned int>(len ? len : 1), 0);
            in.resize(static_cast<unsigned int>(len));
            if (len) std::memcpy(in.getBuffer(), data + pos, len);
            r = tf.putPacket(n & 7, in);
        }
        pos += len;
        ++n;
        check(r == -1 || r == 0 || r == 1);
        if (r != 1) continue;
        CMediaFrame f;
        while (tf.getPacket(0, f) == 0 && f.size() > 0) {
            check(tf.getFrameInfo(f, record, sizeof record) == 0);
            uint32_t kind = 0, length = 0;
            std::memcpy(&kind, record, 4);
            std::memcpy(&length, record + 16, 4);
            check(kind == CStreamDecRtpJT::kJtExtHeadKind && length == CStreamDecRtpJT::kJtExtHeadLen - 4);
            f = CMediaFrame();
        }
    }
    return 0;
}
