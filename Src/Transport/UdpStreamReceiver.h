#pragma once
// The quick-multicast receiver: one UDP data channel per media on an
// independent transport channel of its own, a stream parser per media from
// RTP or TS to private frames, and per-media RTP reception statistics.
// Thread contract: that of IUdpStreamReceiver.
#include <map>
#include <string>

#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Transport/RtpResort.h"
#include "Corvalent/Transport/TransportChannelIndepent.h"
#include "Corvalent/Transport/UdpStreamReceiver.h"
#include "Media/StreamParser/StreamParser.h"
#include "Ostrel/Component.h"
#include "Ostrel/Mutex.h"

namespace Norvi {
namespace Fendolite {

// The sample-rate code of the decoder parameters for a rate in Hz: 0 for 0,
// 14 for a rate outside the table.
int udpReceiverRateCode(int rate);

class CUdpStreamReceiver : public IUdpStreamReceiver {
public:
    static constexpr int kStatsCount = 8;

    explicit CUdpStreamReceiver(int streamType);
    CUdpStreamReceiver(int streamType, Memory::TSharedPtr<Corvalent::CTransportChannelIndepent> channel);

    void destroy() override;
    int setStreamProc(const StreamProc& proc) override;
    int start(Memory::TSharedPtr<Quorvane::CSock>& sock, int mediaIndex, const EncodeConfig* config, const char* ip,
              int port, bool closeFd) override;
    int start(int fd, int mediaIndex, const EncodeConfig* config, const char* ip, int port, bool closeFd) override;
    int start(const char* localIp, int localPort, int mediaIndex, const EncodeConfig* config, const char* ip,
              int port) override;
    int stop(int mediaIndex) override;
    int setConfig(int item, const void* value, int length) override;
    int getRtpStatistic(int mediaIndex, RtpStatistic* out) override;

    // The channel's media callback: one datagram of the data channel `channel`.
    void onData(int channel, const Corvalent::CMediaFrame& packet, Corvalent::TransportInfo* info);

    int sourceType() const { return m_srcType; }

protected:
    ~CUdpStreamReceiver() override;

private:
    struct Media {
        Memory::TSharedPtr<Quorvane::CSock> sock;
        Memory::TSharedPtr<Corvalent::CStreamParser> parser;
    };

    void init();
    // Every frame the parser has ready goes to the callback.
    void deliver(int channel, Corvalent::CStreamParser& parser);
    void feed(int channel, Corvalent::CStreamParser& parser, const uint8_t* data, unsigned int length);

    std::map<int, Media> m_media;
    Ostrel::CMutex m_mutex;  // guards m_media and the parsers it holds
    Memory::TSharedPtr<Corvalent::CTransportChannelIndepent> m_channel;
    StreamProc m_streamProc;
    int m_srcType;
    int m_recvBufSize = 0;
    std::string m_sourceFilter;
    Corvalent::ResortRtpParam m_resort{};
    Component::TComPtr<Corvalent::IRtpReceptionStats> m_stats[kStatsCount];
};

} // namespace Fendolite
} // namespace Norvi
