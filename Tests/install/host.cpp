// A host program built against an installed tree: exported headers only.
#include <cstdio>
#include <cstring>

#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Util/MediaFrame.h"

using namespace Norvi::Corvalent;

// Exits with 1 if the parser refuses the SDP and 0 otherwise. The printed values are not compared
// with anything here.
int main() {
    // Two media sections, so video and audio are both parsed; 44100 is also the rate given to
    // freq2freqcode below.
    static const char sdp[] =
        "v=0\r\n"
        "o=- 1 1 IN IP4 127.0.0.1\r\n"
        "s=host\r\n"
        "t=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "m=audio 0 RTP/AVP 97\r\n"
        "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n";
    CSdpParser parser;
    if (parser.attach(sdp) != 0) {
        std::puts("sdp refused");
        return 1;
    }
    CMediaFrame frame(64, 0);
    frame.setType('I');
    std::printf("media=%d name=%s frame=%c rate-code=%u\n", parser.getMediaTotal(), parser.getName(), frame.getType(),
                static_cast<unsigned>(freq2freqcode(44100)));
    return 0;
}
