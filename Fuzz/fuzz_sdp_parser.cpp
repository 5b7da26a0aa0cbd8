// SDP parser and query helper under hostile text. The text is parsed, built,
// parsed and built again: the second build must equal the first (a built
// description reads back to the same model). The getters and the helper's
// configuration readers run over whatever was parsed.
#include <cstdint>
#include <cstring>
#include <list>
#include <string>

#include "Corvalent/Media/SdpHelper.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/LogFilter.h"
#include "FuzzSupport.h"

using namespace Norvi::Corvalent;

namespace {

using corvalent_fuzz::check;
using corvalent_fuzz::quiet;

void query(CSdpParser& p) {
    CSdpHelper h(&p);
    const int total = p.getMediaTotal();
    // The cap of 8 bounds the time spent on a text with very many media sections.
    for (int i = 0; i < total && i < 8; ++i) {
        int kind = -1;
        unsigned char code = 0;
        h.getEncSubType(i, kind, &code);
        h.getSample(i);
        h.getAudioToneNum(i);
        int profile = 0, w = 0, ht = 0;
        std::string plid;
        h.parserH264fmtp(i, p.getPayloadType(i), profile, plid, w, ht);
        char name[32];
        p.getPayloadName(i, 0, name, sizeof(name));
        p.getPayloadTypeByName(i, "H264", 4);
        p.getSampleRateByName(i, "opus", 4);
        p.getMediaFmtpByPayload(i, 96);
        p.getSourceFilterUnicastAddr(i);
        p.modifyRtpMapAttribute(i, 0, 100, nullptr, -1);
    }
    unsigned char buf[2048];
    H264KeyInfo k4;
    H265KeyInfo k5;
    TMpeg4VosInfo vos;
    vorbis_configuration_head vorbis;
    // The cast keeps the comparison signed. Against a plain sizeof, a result of -1 would turn into
    // a huge unsigned number and fail the check.
    check(h.parseH264Sdp(buf, sizeof(buf), k4) <= static_cast<int>(sizeof(buf)));
    check(h.parseH265Sdp(buf, sizeof(buf), k5) <= static_cast<int>(sizeof(buf)));
    check(h.parseMpeg4Sdp(buf, sizeof(buf), vos) <= static_cast<int>(sizeof(buf)));
    h.parseVorbisSdp(buf, sizeof(buf), vorbis);
    float fps = 0;
    h.getFps(fps);
    int media = 0;
    p.getVideoSubType(media);
    p.getAudioSubType(media);
    RangeInfo range;
    p.getRange(range);
    // The size travels by variable here, unlike the calls that pass sizeof directly.
    char mikey[64];
    unsigned int len = sizeof(mikey);
    p.getMikeyMessage(mikey, len);
    char kind[4];
    p.getPacketType(kind, sizeof(kind));
    p.getRtpPayloadType();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = quiet();
    (void)init;
    // The input has no terminating zero, so the copy supplies one. attach gets no length, which
    // means bytes after an embedded zero are not parsed.
    const std::string text(reinterpret_cast<const char*>(data), size);
    CSdpParser a;
    // Any text must be accepted, even an empty one.
    check(a.attach(text.c_str()) == 0);
    // Copied into a string before query runs, because query calls modifyRtpMapAttribute on the
    // same parser.
    const std::string first = a.getStream();
    query(a);

    CSdpParser b;
    check(b.attach(first.c_str()) == 0);
    const std::string second = b.getStream();
    // The builds are compared with each other, not with the input, whose layout the builder need
    // not reproduce.
    check(second == first);

    CSdpParser c;
    // Assignment must carry the whole model over. Both objects are destroyed on return, so memory
    // owned by both would be freed twice.
    c = b;
    check(std::string(c.getStream()) == first);
    return 0;
}
