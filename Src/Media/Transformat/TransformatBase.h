#pragma once
// The common converter: one stream parser per media index, eight track
// records, the option table and the optional media adapter, with the input
// and output steps every converter shares. Subclasses decide which parsers
// exist and how they are configured.
//
// Options (setOption) take effect at three moments:
// - at once: "PKTSIZE" reaches every live stream encoder (a size an encoder
//   refuses is refused, -1, and changes nothing); "InitFrameUtc",
//   "remoteTimeInfo" and "rtp_pts_ratio" reach every live stream parser;
// - with the next frame: "SyncPts", "timeZome", "rtpExtraNtp", "onvifPlayBack",
//   "utcSupport", "StaticFrameUtc", "rtpExtraOperId";
// - only at the next setParameter: "tcpHeadParam", "extHeader",
//   "KeyFrameExtra", "firstAudioMark", the start values of "rtpptsInitProc"
//   and the receive converters' decoder settings.
#include <cstdint>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Media/Transformat.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Media/StreamParser/StreamParser.h"
#include "Ostrel/SharedPtr.h"

namespace Norvi {
namespace Corvalent {

class CTransformat : public ITransformat {
public:
    // A converter for the source kind, handed the destination kind; null for
    // a source kind without a converter. The caller ends it with destroy().
    static ITransformat* create(int srcPacketType, int dstPacketType);

    ~CTransformat() override;
    CTransformat(const CTransformat&) = delete;
    CTransformat& operator=(const CTransformat&) = delete;

    int putPacket(int mediaIndex, CMediaFrame& frame) override;
    int getPacket(int mediaIndex, CMediaFrame& frame) override;
    int getTrackInfo(int track, TrackInfo& info) override;
    int setTrack2Channel(int track, unsigned char channel) override;
    void destroy() override;
    int setOption(const char* name, void* value, int length) override;
    int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter) override;
    int getFrameInfo(CMediaFrame& frame, void* info, unsigned int length) override;

    // Inspection.
    uint32_t dstPacketType() const { return m_dst_packet_type; }
    uint32_t srcPacketType() const { return m_src_packet_type; }
    CStreamParser* streamParser(int mediaIndex) const {
        return mediaIndex >= 0 && mediaIndex < kMaxMediaCount ? m_stream_parser[mediaIndex].get() : nullptr;
    }
    const TrackInfo& trackRecord(int track) const { return m_trackInfo[track]; }
    int packetSize() const { return m_pktSize; }
    int tcpHeadType() const { return m_tcpHeadParam; }
    uint8_t extHeaderFlag() const { return m_extHeader; }
    uint8_t keyFrameExtra() const { return m_KeyFrameExtra; }
    int timeZone() const { return m_timeZome; }
    uint64_t initRelativePts() const { return m_initRelativePts; }
    const RemoteTimeInfo& remoteTimeInfo() const { return m_remoteTimeInfo; }

protected:
    CTransformat();

    // The parser of the media index, made from srcType to dstType
    // (StreamPacketType) unless one exists. 0, or -1 when none can be made.
    int create_stream_parser(int mediaIndex, int srcType, int dstType);
    // rtpTime of all eight records becomes value, seq its low 16 bits.
    void setTrackStartValues(unsigned int value);
    void fillTcpHeadParam(int track, TcpHeadParam& param, int headType);
    // Hands the framing record (with the packet size) to the parser of the
    // media index; a packet size its packer refuses is logged, and that
    // packer keeps the size it had. The parser's result.
    int handTcpHead(int mediaIndex, const TcpHeadParam& head);

    uint32_t m_dst_packet_type = 99;
    uint32_t m_src_packet_type = 99;
    Memory::TSharedPtr<CStreamParser> m_stream_parser[kMaxMediaCount];
    TrackInfo m_trackInfo[kMaxMediaCount];
    uint8_t m_inputFailCount = 0;
    Memory::TSharedPtr<IMediaAdapter> m_mediaAdapter;
    CMediaFrame m_adapterFrame;

    // Options (names as their keys, where not said otherwise).
    int32_t m_pktSize = 1460;  // "PKTSIZE"
    uint32_t m_setOptimizingForSumVerify = 0;
    uint8_t m_SetRtpNonstandard = 0;
    uint8_t m_SyncPts = 0;
    int32_t m_timeZome = 0;
    uint8_t m_rtpExtraNtp = 0;
    uint64_t m_InitFrameUtc = 0;
    uint8_t m_onvifPlayBack = 0;
    int32_t m_tcpHeadParam = 1;
    uint8_t m_recvFrameRateStat = 1;
    uint8_t m_KeyFrameExtra = 0;
    RemoteTimeInfo m_remoteTimeInfo;
    uint8_t m_checkPt = 1;
    uint8_t m_firstAudioMark = 0;
    uint8_t m_utcSupport = 0;
    uint8_t m_extHeader = 0;
    uint8_t m_setUtcByPts = 0;
    uint32_t m_AssistFrameExtFlag = 1;
    uint8_t m_IgnoreMark = 0;
    uint8_t m_DiscardFrameIfLostPack = 1;
    uint8_t m_StaticFrameUtc = 0;
    uint8_t m_src_mediapacktype = 0;
    uint8_t m_rtpExtraOperId = 0;
    uint8_t m_CheckAudioTrackNum = 1;
    uint64_t m_initRelativePts = 0;  // filled by "rtpptsInitProc"

private:
    struct OptionRow {
        const char* key;
        int width;           // bytes of the value read
        bool exact;          // the length must equal the width (else: at least the width)
        const char* badLen;  // refusal text of the length check
        int (*apply)(CTransformat& t, const void* value);
    };
    static const OptionRow kOptionRows[];
    static const OptionRow* findOption(const char* key);
    // Hands a new packet size to the live encoders; -1 when one refuses it.
    int applyPacketSize(int32_t size);
};

} // namespace Corvalent
} // namespace Norvi
