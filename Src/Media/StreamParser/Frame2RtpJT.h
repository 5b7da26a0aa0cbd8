#pragma once
// Packer for RTP per JT/T 1078 (vehicle video): frame header mark "01cd", the
// terminal's SIM number and logical channel in place of timestamp and SSRC,
// then the timing fields and the data body length; bodies of at most 950 bytes.
#include <cstdint>

#include "Frame2Packet.h"
#include "RtpPackList.h"
#include "RtpPacketLimits.h"
#include "RtpSendParam.h"

namespace Norvi {
namespace Corvalent {

class CFrame2RtpJT : public IFrame2Packet {
public:
    CFrame2RtpJT() = default;
    ~CFrame2RtpJT() override;
    CFrame2RtpJT(const CFrame2RtpJT&) = delete;
    CFrame2RtpJT& operator=(const CFrame2RtpJT&) = delete;

    int PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                 unsigned int frameType) override;
    int GetPackCount() override;
    unsigned int GetCurPackLen() override;
    int GetPack(unsigned char* buffer, unsigned int bufferLen) override;
    int MoveToNextPack() override;
    unsigned int GetAllPackLen() override;

    // Refused (-1) for a negative channel or a SIM number of 0.
    int SetRtpJTParams(int channel, uint64_t simNum);
    // Any record with the fields channel and simNum (the stream encoder's RtpJTParam).
    template <class Record>
    int SetRtpJTParams(const Record& r) {
        return SetRtpJTParams(static_cast<int>(r.channel), static_cast<uint64_t>(r.simNum));
    }
    // len: the data body limit, 500..950.
    int SetMaxRtpJTPackLen(int len);
    // len: the largest packet, head included (500..2000); the body limit
    // becomes what is left behind the longest head, at most 950.
    int SetMaxPackLen(int len);
    unsigned int maxBody() const { return m_maxPayload; }
    // JT/T 1078 payload type of a private-frame encode code; 0 when unknown.
    uint8_t getPt(unsigned int encType, bool isAudio);

private:
    int headerLen() const;

    uint8_t m_pt = 0;
    uint16_t m_seq = 0;
    uint64_t m_videoPts = 0;
    uint64_t m_lastKeyPts = 0;
    uint64_t m_lastVideoPts = 0;
    uint16_t m_lastIInterval = 0;
    uint16_t m_lastFrameInterval = 0;
    uint64_t m_audioPts = 0;
    // The packet GetPack writes next; null when none is left. The nodes stay
    // where they are until the next PutFrame cuts.
    const RtpPackNode* current() const { return m_pack.current(); }

    RtpPackCursor m_pack;
    unsigned int m_frameType = 0;
    unsigned int m_maxPayload = kJtBodyCap;
    unsigned int m_encType = 0;
    uint64_t m_simNum = 0;
    int m_channel = -1;
    // A pts of 0 is a pts: these say whether a key frame / a video frame was seen.
    bool m_haveKey = false;
    bool m_haveVideo = false;
};

} // namespace Corvalent
} // namespace Norvi
