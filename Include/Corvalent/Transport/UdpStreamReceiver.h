#pragma once
// Plain UDP stream reception (unicast or multicast) without a media session:
// MPEG-TS in datagrams of whole 188-byte packets, or RTP, turned into private
// frames per media and handed to one host callback.
//
// Thread contract:
// - createUdpStreamReceiver, setStreamProc, setConfig, start, stop and destroy
//   come from the host's control thread; set the callback and items 1-3
//   before the first start.
// - Datagrams arrive on the network reactor's threads. The handler holds the
//   media-table mutex while it parses and while the stream callback runs, so
//   the callback must not call start or stop on the same receiver. start and
//   stop take that mutex only to insert or erase an entry.
// - getRtpStatistic may come from any thread; the statistics guard themselves.
// - destroy comes last, once no other thread calls in.
#include <cstdint>
#include <list>

#include "Corvalent/Export.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Function.h"
#include "Ostrel/SharedPtr.h"
#include "Quorvane/Sock.h"

namespace Norvi {
namespace Corvalent {
class CSdpParser;
}

namespace Fendolite {

class CORVALENT_API IUdpStreamReceiver {
public:
    enum StreamType { streamTypeRtp = 1, streamTypeTs = 2 };  // any value but 1 is TS

    struct EncodeConfig {
        int encode = -1;          // 1 H.264, 2 MPEG-4 video, 3 MJPEG, 51 audio; start takes 1..62
        int sampleRate = 90000;   // video clock or audio sample rate, Hz
        int payloadType = 0;      // RTP payload type (low byte used)
        int mediaKind = 8;        // 0 video, 1 audio
    };
    struct StreamInfo {
        int type = 0;             // 1 (RTP) when filled from an SDP
        EncodeConfig config;
    };
    // The first five members of the reception summary, in its order.
    struct RtpStatistic {
        uint32_t ssrc = 0;
        uint32_t lost = 0;
        uint32_t expected = 0;
        uint32_t lostInterval = 0;
        uint32_t expectedInterval = 0;
    };

    // (media index, finished private frame).
    using StreamProc = Ostrel::TFunction2<void, int, const Corvalent::CMediaFrame&>;

    IUdpStreamReceiver() = default;
    IUdpStreamReceiver(const IUdpStreamReceiver&) = delete;
    IUdpStreamReceiver& operator=(const IUdpStreamReceiver&) = delete;

    virtual void destroy() = 0;
    virtual int setStreamProc(const StreamProc& proc) = 0;
    // ip and port name the sender (null or 0: any). 0, or -1.
    virtual int start(Memory::TSharedPtr<Quorvane::CSock>& sock, int mediaIndex, const EncodeConfig* config,
                      const char* ip, int port, bool closeFd);
    virtual int start(int fd, int mediaIndex, const EncodeConfig* config, const char* ip, int port, bool closeFd);
    // Opens a socket bound to localIp:localPort (a multicast group is joined).
    virtual int start(const char* localIp, int localPort, int mediaIndex, const EncodeConfig* config,
                      const char* ip, int port);
    virtual int stop(int mediaIndex) = 0;
    // 1 receive-buffer size (int), 2 multicast source filter (text),
    // 3 re-sort record (88 bytes), 4 UDP-connect flag (1 byte).
    virtual int setConfig(int item, const void* value, int length) = 0;

protected:
    virtual ~IUdpStreamReceiver();

public:
    virtual int getRtpStatistic(int mediaIndex, RtpStatistic* out);
    CORVALENT_REV_SLOTS_24(CORVALENT_REV_DECLARE, IUdpStreamReceiver)

    // One record per SDP media appended to out; true when every media was understood.
    static bool extraStreamInfoFromSdp(const char* sdp, std::list<StreamInfo>* out);
    // The "telephone-event" payload type of the first media listing exactly two types.
    static bool isDtmfMediaAttribute(Corvalent::CSdpParser& parser, int& payloadType);
};

// A new receiver of the stream type (1 RTP, else TS); null when memory runs out.
CORVALENT_API IUdpStreamReceiver* createUdpStreamReceiver(int streamType);

} // namespace Fendolite
} // namespace Norvi
