#pragma once
// The quick-multicast sender: private frames per media packed into RTP by a
// stream parser per media and sent over UDP data channels of a send-only
// independent transport channel. Not exported: a host-side build may use it.
//
// Thread contract: set-up (configuration, attach, detach) from the host's
// control thread before frames flow; put and send_frame for one media from
// one thread at a time (a parser per media, not locked).
#include <cstdint>

#include "Corvalent/Transport/TransportChannelIndepent.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Media/StreamParser/StreamParser.h"
#include "Ostrel/SharedPtr.h"

namespace Norvi {
namespace Corvalent {

// One codec record of setEncodeConfigToPackpacket.
struct UdpSenderEncodeRecord {
    int mediaIndex = -1;     // 0 video, 1 or 2 audio, other values skip the record
    char name[24] = {};
    uint8_t keyFramesOnly = 0;
    int sampleRate = 0;      // audio
};

// Media indices of the SDP media, filled by getMediaNumFromSdp.
struct UdpSenderMediaMap {
    struct Entry {
        int mediaIndex = -1;
    } enableinfo[8];
};

struct UdpSenderSendConfig {
    int mode = 0;            // 0 no adaptation, 1 through send-rate adaptation
    int packetSize = 1456;   // largest RTP packet
    uint8_t reserved[28] = {};
};
static_assert(sizeof(UdpSenderSendConfig) == 36, "UdpSenderSendConfig size");

// Audio codec name to private audio code; 7 for a name not in the table.
int udpSenderAudioCode(const char* name);
// Private audio code and rate to RTP payload type and name: the exact row,
// else the code's first row (whose rate replaces *rate); false when none.
bool udpSenderAudioPayload(int code, int* rate, int* payloadType, const char** name);

class CUdpStreamSender {
public:
    static constexpr int kMediaCount = 8;

    explicit CUdpStreamSender(int packType);
    CUdpStreamSender(int packType, Memory::TSharedPtr<CTransportChannelIndepent> channel);
    ~CUdpStreamSender();
    CUdpStreamSender(const CUdpStreamSender&) = delete;
    CUdpStreamSender& operator=(const CUdpStreamSender&) = delete;

    void destroy();

    int getMediaNumFromSdp(const char* sdp, UdpSenderMediaMap& info);
    int setEncodeConfigToPackpacket(const UdpSenderEncodeRecord records[kMediaCount], int kinds[kMediaCount]);
    int setQVtoDstPackTypeParam(int mediaIndex, int packType, int encType, int payloadType, int clockRate);
    bool attach(int fd, int mediaIndex, const char* ip, int port, bool closeFd);
    bool detach(int mediaIndex);
    bool put(int mediaIndex, const CMediaFrame& frame);
    void send_frame(int mediaIndex, const CMediaFrame& frame);
    int setConfig(int item, const void* value, int length);
    void setUserInfo(int userNumber, int streamType);
    void setSendConfig(const UdpSenderSendConfig& config);

private:
    int rtpParams(int mediaIndex, int encType, int payloadType, int clockRate);

    Memory::TSharedPtr<CStreamParser> m_parsers[kMediaCount];
    Memory::TSharedPtr<CTransportChannelIndepent> m_channel;
    int m_packType;
    bool m_keyFramesOnly = false;
    bool m_streamType = false;
    int m_userNumber = 0;
    UdpSenderSendConfig m_sendConfig;
    int m_sendBufSize = 0;
};

} // namespace Corvalent
} // namespace Norvi
