// The data sink over arbitrary received packets: plain RTP or '$'-framed
// runs of them, fed to the receive converter and the reception statistics.
// The first byte picks the media index and how the rest is cut into packets.
// Every packet is taken (0), and the report figures stay consistent.
#include <cstdint>

#include "FuzzFrames.h"
#include "Media/Data/DataSink.h"

using namespace Norvi::Corvalent;

namespace {

const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=f\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

struct Host {
    void frame(int, CMediaFrame& f) { corvalent_fuzz::check(f.size() == 0 || f.getBuffer() != nullptr); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    corvalent_fuzz::receiveReady();
    if (size < 1) return 0;
    const int media = data[0] & 7;
    // Bit 3: the rest is cut into packets at every 0xFF byte pair.
    const bool split = (data[0] & 8) != 0;
    ++data;
    --size;
    Host host;
    CDataSink* sink = CDataSink::create();
    if (!sink) return 0;
    TransformatParameterEx p(kSdp, 0);
    p.kind = 3;
    sink->attach(TRANSFORMAT_PRIVATE, CDataSink::FrameProc(&host, &Host::frame), CDataSink::FrameProc());
    sink->attach(TRANSFORMAT_RTP, CDataSink::FrameProc(&host, &Host::frame), CDataSink::FrameProc());
    corvalent_fuzz::check(sink->init(TRANSFORMAT_RTP, p, TransformatCreateProc(), true, true) == 0);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        const bool cut = i == size || (split && i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFF);
        if (!cut) continue;
        const size_t len = i - start;
        CMediaFrame f = corvalent_fuzz::frameOf(data + start, len);
        corvalent_fuzz::check(sink->putPacket(media, f) == 0);
        start = i + 2;
        ++i;
    }
    TrackInfo track;
    corvalent_fuzz::check(sink->getTrackInfo(media, track) == 0);
    corvalent_fuzz::check(track.lost <= 0xFFFFFF && track.lost_interval <= track.expected_interval);
    RtpSummary sum;
    sink->getRtpStatInfo(media, sum);
    corvalent_fuzz::check(sum.lost <= sum.expected);
    sink->destroy();
    return 0;
}
