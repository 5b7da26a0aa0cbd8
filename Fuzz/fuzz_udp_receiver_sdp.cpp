// The plain-UDP receiver's and sender's SDP readers under hostile text: every
// record they hand out is an RTP record of a kind and codec the receiver
// knows, the DTMF finder names a payload type of 0..127 when it finds one,
// and the sender maps each media to video 0, audio 1 or application 4.
#include <cstdint>
#include <list>
#include <string>

#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Transport/UdpStreamReceiver.h"
#include "FuzzSupport.h"
#include "Transport/UdpStreamSender.h"

using Norvi::Fendolite::IUdpStreamReceiver;
using corvalent_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = corvalent_fuzz::quiet();
    (void)init;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::list<IUdpStreamReceiver::StreamInfo> out;
    IUdpStreamReceiver::extraStreamInfoFromSdp(text.c_str(), &out);
    for (const IUdpStreamReceiver::StreamInfo& i : out) {
        check(i.type == 1);
        const int e = i.config.encode;
        if (i.config.mediaKind == 1) {
            check(e == 51);
        } else {
            check(i.config.mediaKind == 0);
            check(e == -1 || e == 1 || e == 2 || e == 3);
        }
    }
    Norvi::Corvalent::CSdpParser p;
    if (p.attach(text.c_str()) == 0) {
        int pt = -1;
        if (IUdpStreamReceiver::isDtmfMediaAttribute(p, pt)) check(pt >= 0 && pt <= 127);
    }
    static Norvi::Corvalent::CUdpStreamSender* sender =
        new Norvi::Corvalent::CUdpStreamSender(Norvi::Corvalent::TRANSFORMAT_RTP);
    Norvi::Corvalent::UdpSenderMediaMap map;
    if (sender->getMediaNumFromSdp(text.c_str(), map) > 0)
        for (const auto& e : map.enableinfo) check(e.mediaIndex == -1 || e.mediaIndex == 0 || e.mediaIndex == 1 || e.mediaIndex == 4);
    return 0;
}
