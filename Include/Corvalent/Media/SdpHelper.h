#pragma once
// Codec questions a receiving converter asks of a parsed stream description:
// encode type, codec code, clock rate, channels, frame rate, direction and the
// codec configuration carried in fmtp (H.264/H.265 parameter sets, the H.264
// profile, the MPEG-4 video, AAC and Vorbis configurations).
#include <cstdint>
#include <string>

#include "Corvalent/Export.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/StreamParser/CodecAnalyse.h"

namespace Norvi {
namespace Corvalent {

// MPEG-4 video configuration (visual object sequence) inside the caller's buffer.
struct TMpeg4VosInfo {
    const uint8_t* config;
    uint16_t length;
};

// Vorbis packed configuration inside the caller's buffer.
struct vorbis_configuration_head {
    const uint8_t* config;
    uint16_t length;
};

class CORVALENT_API CSdpHelper {
public:
    // The parser is read, not owned; it must outlive the helper and stay unchanged
    // while a result that points into it is used.
    explicit CSdpHelper(CSdpParser* parser);

    // Static payload types (RFC 3551) and the dynamic H.265 default.
    static const char* getPayloadTypeName(int pt);
    static int getFreq(int pt);
    // RtpEncType of an encoding name (any letter case) and its private-frame codec code.
    static int getVideoType(const std::string& name, unsigned char& codecCode);
    static int getAudioType(const std::string& name, unsigned char& codecCode);

    // RtpEncType of a payload; mediaKind receives 0 audio, 1 video, 3 application.
    int getEncSubType(int mediaIndex, int& mediaKind, unsigned char* codecCode);
    int getEncSubType(int mediaIndex, int n, int& mediaKind, unsigned char* codecCode);
    // Clock rate; 90000 or 8000 when the description gives none.
    int getSample(int mediaIndex);
    int getSample(int mediaIndex, int n);
    // Channel count; 1 when the description gives none.
    int getAudioToneNum(int mediaIndex);
    int getAudioToneNum(int mediaIndex, int n);
    int getPayloadType(int mediaIndex, unsigned int n = 0);
    unsigned int getPayloadNum(int mediaIndex);
    int getMediaTotal();
    int getTotalNumByMediaType(int mediaKind);
    int getFps(float& fps);
    int getSendRecvAttr(int mediaIndex);

    // Profile (1 baseline, 2 main, 3 high) and profile-level-id of an H.264 payload,
    // and the picture size when only the parameter sets tell it.
    int parserH264fmtp(int mediaIndex, int pt, int& profile, std::string& profileLevelId, int& width, int& height);
    // Parameter sets of the first video section, each behind 00 00 00 01 in buf;
    // the bytes written, 0 on failure.
    int parseH264Sdp(unsigned char* buf, int size, H264KeyInfo& info);
    int parseH265Sdp(unsigned char* buf, int size, H265KeyInfo& info);
    int parseMpeg4Sdp(unsigned char* buf, int size, TMpeg4VosInfo& info);
    // 0 with the decoded configuration in buf, else -1.
    int parseVorbisSdp(unsigned char* buf, int size, vorbis_configuration_head& head);

private:
    int getRtpmapSample(int mediaIndex, int n);
    int getRtpmapAudioToneNum(int mediaIndex, int n);
    int parseAACSdp(int mediaIndex, int n, int& rate, int& channels);
    int parseAACSdp(int& rate, int& channels);
    int parseAACfmtp(const char* fmtp, int& rate, int& channels);
    int getAACsample(int index, int& rate);

    CSdpParser* m_parser;
};

} // namespace Corvalent
} // namespace Norvi
