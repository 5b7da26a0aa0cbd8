#pragma once
// The receive converter for standard RTP: the RTP packets of up to eight
// tracks in, whole frames out (private frames for destination kind 0, raw
// frames for 8 and 20). setParameter reads the stream description, decides
// which SDP media feeds which track and sets up one RTP stream decoder per
// track; a media that offers several payload types gets one prepared decoder
// per type, and the track's first packet picks the one of its type.
//
// Thread contract: none inside; the caller serialises every call.
#include <cstdint>
#include <map>

#include "Corvalent/Media/SdpHelper.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Media/StreamParser/StreamDecRtp.h"
#include "Media/Transformat/TransformatBase.h"

namespace Norvi {
namespace Corvalent {

class CTransformatRtpRaw : public CTransformat {
public:
    // Room for the codec configuration decoded from the SDP of one payload.
    static constexpr uint32_t kWorkBufferLen = 6144;

    // The track handed to initParserParam.
    struct TrackContext {
        uint32_t mediaIndex;
        uint32_t payloadIndex;
        uint32_t track;
        uint32_t kind;             // the description's first int
        uint32_t audioMediaCount;  // audio media in the SDP
        CSdpParser* parser;
    };

    // A prepared decoder for one payload type; copies share parser and buffer.
    struct PayloadChoice {
        Memory::TSharedPtr<CStreamParser> parser;
        StreamDecParam param;
        CMediaFrame work;  // holds the configuration bytes param points to
    };

    CTransformatRtpRaw(int dstPacketType, int srcPacketType);
    ~CTransformatRtpRaw() override;

    int setParameter(const TransformatParameterEx& param) override;
    int putPacket(int track, CMediaFrame& packet) override;
    // Receive side: SSRC, highest sequence number and loss counters of the
    // track's decoder; the record's reserved field carries the clock rate.
    int getTrackInfo(int track, TrackInfo& info) override;

    int initParserParam(StreamDecParam* out, int* audioTrackNo, uint8_t* buffer, uint32_t bufferLen,
                        uint32_t* sampleRate, const TrackContext& ctx);

    // Inspection.
    bool payloadResolved(int track) const { return m_payload[track].resolved != 0; }
    size_t payloadChoices(int track) const { return m_payload[track].choices.size(); }
    uint32_t trackEncType(int track) const { return m_format[track].encType; }
    uint32_t trackSampleRate(int track) const { return m_format[track].sampleRate; }
    bool parameterApplied() const { return m_applied != 0; }

private:
    struct PayloadSelection {
        uint8_t resolved = 1;
        std::map<uint8_t, PayloadChoice> choices;
    };
    struct TrackFormat {
        uint32_t sampleRate = 0;
        uint32_t encType = 0;
        uint8_t realType = 0;
        uint32_t mediaKind = 5;
    };

    // One SDP media into its track; 0 or -1.
    int setupMedia(int m, int track, const TransformatParameterEx& p, CSdpParser& sdp, CSdpHelper& helper,
                   int& audioTrackNo, int audioMedia);
    int updateMedia(int m, int track, const TransformatParameterEx& p, CSdpParser& sdp, int& audioTrackNo,
                    int audioMedia);
    // Drops the decoders and payload choices of the tracks in the mask.
    void undoTracks(uint32_t mask);

    PayloadSelection m_payload[kMaxMediaCount];
    uint8_t m_applied = 0;
    uint8_t m_src17 = 0;
    TrackFormat m_format[kMaxMediaCount];
    uint32_t m_madeMask = 0;  // tracks set up by the setParameter under way
};

} // namespace Corvalent
} // namespace Norvi
