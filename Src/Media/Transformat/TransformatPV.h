#pragma once
// The converters of the send road: the host's private frames in, RTP, TS, PS,
// TS or PS over RTP or RTP per JT/T 1078 out, as the stream description and
// the options ask. One stream encoder per track for the RTP kinds, one on
// media index 0 for the multiplexed kinds.
#include <cstdint>
#include <string>
#include <vector>

#include "Corvalent/Media/SdpHelper.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Media/StreamParser/RtpSendParam.h"
#include "Media/Transformat/TransformatBase.h"

namespace Norvi {
namespace Corvalent {

// One audio payload that the stream description offers for a track.
struct AudioPayloadEntry {
    uint32_t encType = 0;     // RtpEncType
    uint8_t pt = 0;
    uint32_t sampleRate = 0;  // Hz
    uint8_t realType = 0;     // private-frame audio encode code the payload name stands for
    uint8_t channels = 1;
};

// Bytes per sample of the sample-based audio codes (PCMU 10, PCMA 14, 16-bit
// PCM and L16 16); 0 for the others, which keep one timestamp per frame.
inline uint8_t audioSampleBytes(unsigned char realType) {
    return realType == 10 || realType == 14 ? 1 : realType == 16 ? 2 : 0;
}
inline uint8_t audioChannels(int channels) {
    return static_cast<uint8_t>(channels >= 1 && channels <= 255 ? channels : 1);
}

// The request of initParserParam.
struct AudioPayloadRequest {
    int mediaPos;
    int payloadPos;
    int track;
    CSdpParser* parser;
};

class CTransformatQV : public CTransformat {
public:
    explicit CTransformatQV(int dstPacketType);
    ~CTransformatQV() override;

    int setParameter(const TransformatParameterEx& param) override;
    int putPacket(int mediaIndex, CMediaFrame& frame) override;
    int getPacket(int mediaIndex, CMediaFrame& frame) override;
    int getTrackInfo(int track, TrackInfo& info) override;
    int setTrackInfo(int track) override;

    bool isDtmfMediaAttribute(CSdpParser* parser);
    int initParserParam(AudioPayloadEntry& entry, const AudioPayloadRequest& request);
    // Builds the frame's header extension for the track's encoder. 0, or -1
    // when the time zone is unknown or the track is outside 0..7.
    int setRtpExtraData(int track, CMediaFrame& frame);
    int switchDtmfPayload(int track, int subType);

    // Inspection.
    const TRtpSendParam& rtpSendParam(int track) const { return m_rtpSendParam[track]; }
    const std::vector<AudioPayloadEntry>& audioPayloads(int track) const { return m_audioFormat[track].entries; }
    bool audioExamined(int track) const { return m_audioFormat[track].examined != 0; }
    bool initialised() const { return m_initialised != 0; }
    bool tsOverHttp() const { return m_tsOverHttp != 0; }
    bool singleIndex() const { return m_singleIndex != 0; }
    uint32_t playSeq() const { return m_playInfo.playSeq; }
    int dtmfTrack() const { return m_dtmf.track; }
    int dtmfPayloadType() const { return m_dtmf.pt; }

protected:
    struct Dtmf {
        uint8_t present = 0;
        std::string name = "telephone-event";
        int32_t pt = -1;
        int32_t sampleRate = -1;
        int32_t subType = -1;  // current assist subtype
        int32_t track = -1;
    };
    struct PlayInfo {
        uint32_t playSeq = 0;
        uint32_t playValue = 0;
        double lastVideoTime = 0.0;
        double lastAudioTime = 0.0;
    };
    struct AudioFormat {
        uint8_t examined = 0;
        std::vector<AudioPayloadEntry> entries;
    };

    bool isRtpCounted() const;
    bool isMultiplexed() const;
    // The record whose header extension goes to the encoder of the media index.
    int extensionRecord(int mediaIndex) const;
    // The track record of the multiplexed stream (its encoder is on media index 0).
    int muxRecord() const;
    // The encoder that sends under the track's record; null when none does.
    CStreamParser* recordEncoder(int track) const;
    void chooseAudioPayload(int track, CMediaFrame& frame);
    // Clears the extension bits of options that are off and hands the change on.
    void dropStaleExtensions(int track);
    // Counts the packet under the track's record, from the encoder of the media index.
    void countPackets(int track, int mediaIndex, const CMediaFrame& packet);
    // Reused by countPackets: a fresh record would draw three random numbers per frame.
    TRtpSendParam m_countParam;
    int configureMuxer(const TransformatParameterEx& param, int videoType, int audioType);

    TRtpSendParam m_rtpSendParam[kMaxMediaCount];
    Dtmf m_dtmf;
    PlayInfo m_playInfo;
    uint8_t m_tsOverHttp = 0;
    uint8_t m_singleIndex = 0;
    AudioFormat m_audioFormat[kMaxMediaCount];
    unsigned char m_extData16[kMaxMediaCount][16] = {};
    unsigned char m_keyFrameHead[kMaxMediaCount][8] = {};
    unsigned char m_operIdExt[kMaxMediaCount][8] = {};
    uint8_t m_videoChecked = 0;
    uint8_t m_audioChecked = 0;
    int m_videoErrLog = 0;
    int m_audioErrLog = 0;
    int m_g711aErrLog = 0;
    uint8_t m_initialised = 0;
    int m_psRtpTrack = 0;  // the record PS over RTP sends with
};

class CTransformatQVInterleave : public CTransformatQV {
public:
    explicit CTransformatQVInterleave(int dstPacketType);
    ~CTransformatQVInterleave() override;

    int putPacket(int mediaIndex, CMediaFrame& frame) override;
};

} // namespace Corvalent
} // namespace Norvi
