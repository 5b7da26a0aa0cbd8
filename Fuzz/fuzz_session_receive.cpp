// The session's receive road over arbitrary packets from the channel: the
// first byte picks the channel id (RTP or RTCP of media 0 or 1, or none);
// the rest is one delivered packet, bare or '$'-framed. RTP reaches the data
// sink (media 0 through the NACK re-orderer), RTCP the media's parser and the
// feedback handling, whose answers go to a channel that drops them.
#include <cstdint>

#include "Corvalent/Protocol/NackSender.h"
#include "FuzzFrames.h"
#include "Media/MediaSessionImpl.h"

using namespace Norvi::Corvalent;

namespace {

class NullChannel : public CTransportChannel {
public:
    int setTransStrategyProcessor(CTransportStrategy*) override { return -1; }
    int setMediaAdapter(IMediaAdapter*) override { return -1; }
    int setMediaCallback(MediaCallback) override { return 0; }
    int sendMedia(const CMediaFrame& f, int, int) override {
        corvalent_fuzz::check(f.size() >= 4 && f.getBuffer() != nullptr);
        return 0;
    }
    void stop() override {}
    int setStrategy(int, void*) override { return -1; }
    int getStrategy(int, void*) override { return -1; }
};

struct Session {
    NullChannel channel;
    CMediaSessionImpl s{nullptr, nullptr};
    Session() {
        {
            Norvi::Ostrel::CGuard g(s.m_mutex);
            s.m_transport = &channel;
        }
        for (int i = 0; i < 2; ++i) {
            MediaInfo& m = s.m_data_info.media_info[i];
            m.enable = 1;
            m.data_direction = i == 0 ? kDirectionReceive : (kDirectionReceive | kDirectionSend);
            m.rtp_channel = static_cast<uint32_t>(2 * i);
            m.rtcp_channel = static_cast<uint32_t>(2 * i + 1);
            s.m_rtcpParser[i].reset(new CRtcpParser(0x1000u + static_cast<unsigned>(i)));
        }
        s.m_nackEnable = 1;
        s.m_dataSink = CDataSink::create();
        s.m_dataSink->attach(2, CDataSink::FrameProc(), CDataSink::FrameProc());
        corvalent_fuzz::check(s.m_dataSink->init(2, TransformatParameterEx(), TransformatCreateProc(), true, true) == 0);
        s.m_nackSender = Norvi::Component::TComPtr<INackSender>(CNackSender::create(20, 0, 100, false));
    }
    ~Session() {
        Norvi::Ostrel::CGuard g(s.m_mutex);
        s.m_transport = nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    corvalent_fuzz::receiveReady();
    if (size < 1) return 0;
    const int channel = data[0] % 5;
    ++data;
    --size;
    Session session;
    CMediaFrame f = corvalent_fuzz::frameOf(data, size);
    session.s.onRecv(channel, f, nullptr);
    session.s.onRtcpTimer();
    return 0;
}
