/*
 * Feeds a single JT/T 1078 stream decoder on track 0 and hands its frames back. setParameter must
 * come first: it creates the decoder and sets it up, taking only the audio sample rate from the
 * SDP. putPacket and getPacket then go through the base class with the track forced to 0, while
 * getFrameInfo works on the extension head of a frame already fetched and touches no decoder
 * state.
 */
#include "Media/Transformat/TransformatRtpJT.h"

#include <cstddef>
#include <cstring>

#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/StreamDecRtp.h"
#include "Media/StreamParser/StreamDecRtpJT.h"
#include "Util/CodecTable.h"

namespace Norvi {
namespace Corvalent {

namespace {

const void* self(const void* p) { return p; }

// The decoder's encode type until each packet's payload type names the real one.
constexpr uint32_t kJtEncType = 12;

} // namespace

CTransformatRtpJT::CTransformatRtpJT(int dstPacketType, int srcPacketType) {
    m_dst_packet_type = static_cast<uint32_t>(dstPacketType);
    m_src_packet_type = static_cast<uint32_t>(srcPacketType);
    CV_LOG(LOG_INFO, "[%p], create CTransformatRtpJT, srcPacketType: %d, dstPktType:%d\n", self(this),
           srcPacketType, dstPacketType);
}

CTransformatRtpJT::~CTransformatRtpJT() { CV_LOG(LOG_INFO, "[%p], destroy CTransformatRtpJT\n", self(this)); }

int CTransformatRtpJT::setParameter(const TransformatParameterEx& p) {
    if (create_stream_parser(0, STREAM_TYPE_RTPJT, STREAM_TYPE_PRIVATE_FRAME) != 0) {
        CV_LOG(LOG_ERR, "[%p], create_stream_parser failed\n", self(this));
        return -1;
    }
    StreamDecParam param;
    param.enc_type = kJtEncType;
    CSdpParser sdp;
    if (sdp.attach(p.sdp.c_str()) != 0) {
        CV_LOG(LOG_ERR, "[%p], attach sdp failed, sdp len=%u\n", self(this), static_cast<unsigned>(p.sdp.size()));
        return -1;
    }
    // Any audio codec the description names, PCMU (sub-type 0) included.
    int media = -1;
    // media stays -1 when the description names no audio; the audio fields then keep their
    // defaults, and that is no error.
    sdp.getAudioSubType(media);
    if (media >= 0) {
        param.audio.audio_total_num = 1;
        param.audio.audio_channel = 0;
        param.audio.track[0].channels = 1;
        param.audio.track[0].rateCode = freq2freqcode(sdp.getSampleRate(media));
    }
    m_stream_parser[0]->SetParam(param);
    return 0;
}

int CTransformatRtpJT::putPacket(int, CMediaFrame& packet) { return CTransformat::putPacket(0, packet); }

int CTransformatRtpJT::getPacket(int, CMediaFrame& frame) { return CTransformat::getPacket(0, frame); }

int CTransformatRtpJT::getFrameInfo(CMediaFrame& frame, void* info, unsigned int length) {
    // The exact size is required because the fields are written at the record's fixed offsets:
    // kind at 0, data at 8, length at 16.
    if (!info || length != sizeof(JtFrameInfoRecord)) {
        CV_LOG(LOG_ERR, "[%p], invalid param, infolen: %u\n", self(this), length);
        return -1;
    }
    const Lumivo::CMediaFrame ext = frame.getExtHead();
    // The head must hold every byte handed out, not just some.
    if (!ext.valid() || !ext.getBuffer() || ext.size() < CStreamDecRtpJT::kJtExtHeadLen) {
        CV_LOG(LOG_ERR, "[%p], extframe is null\n", self(this));
        return -1;
    }
    // Field by field: the caller's record need not be aligned.
    uint8_t* out = static_cast<uint8_t*>(info);
    // ext is a local handle, but data points into the block it shares with frame, so the pointer
    // outlives this call.
    const uint8_t* data = ext.getBuffer() + 4;
    const uint32_t len = CStreamDecRtpJT::kJtExtHeadLen - 4;
    std::memcpy(out + offsetof(JtFrameInfoRecord, kind), ext.getBuffer(), 4);
    std::memcpy(out + offsetof(JtFrameInfoRecord, data), &data, sizeof data);
    std::memcpy(out + offsetof(JtFrameInfoRecord, length), &len, sizeof len);
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
