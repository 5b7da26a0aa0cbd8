#include "Media/Transformat/TransformatBase.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/Transformat/TransformatPV.h"

namespace Norvi {
namespace Corvalent {

namespace {

bool validIndex(int i) { return i >= 0 && i < kMaxMediaCount; }

// How an option's value is read and how long it must be.
enum OptionWidth { W_BYTE, W_U32, W_I32, W_U64, W_DOUBLE, W_REMOTE_TIME, W_CALLABLE };

struct OptionRow {
    const char* key;
    OptionWidth width;
    bool exact;          // the length must equal the width (else: at least the width)
    const char* badLen;  // the refusal text of the length check
};

// In the order keys are matched; the first equal key decides.
const OptionRow kOptions[] = {
    {"PKTSIZE", W_I32, false, "[%p], invalid PKTSIZE len:%d \n"},
    {"setOptimizingForSumVerify", W_U32, false, "[%p], invalid setOptimizingForSumVerify len:%d \n"},
    {"SetRtpNonstandard", W_BYTE, true, "[%p], invalid SetRtpNonstandard len:%d \n"},
    {"SyncPts", W_BYTE, false, "[%p], invalid SyncPts len:%d \n"},
    {"timeZome", W_I32, false, "[%p], invalid timeZome len:%d \n"},
    {"rtpExtraNtp", W_BYTE, false, "[%p], invalid rtpExtraNtp len:%d \n"},
    {"InitFrameUtc", W_U64, false, "[%p], invalid InitFrameUtc len:%d \n"},
    {"onvifPlayBack", W_BYTE, false, "[%p], invalid onvifPlayBack len:%d \n"},
    {"tcpHeadParam", W_I32, false, "[%p], invalid tcpHeadParam len:%d \n"},
    {"recvFrameRateStat", W_BYTE, true, "[%p], invalid recvFrameRateStat len:%d \n"},
    {"rtpptsInitProc", W_CALLABLE, true, "[%p], invalid rtpptsInitProc len:%d \n"},
    {"KeyFrameExtra", W_BYTE, true, "[%p], invalid SrtpEnable len:%d \n"},
    {"remoteTimeInfo", W_REMOTE_TIME, true, "[%p], invalid RemoteTimeInfo len:%d \n"},
    {"checkPt", W_BYTE, false, "[%p], invalid checkPt len:%d \n"},
    {"firstAudioMark", W_BYTE, false, "[%p], invalid firstAudioMark len:%d \n"},
    {"utcSupport", W_BYTE, true, "[%p], invalid utcSupport len:%d \n"},
    {"extHeader", W_I32, true, "[%p], invalid extHeader len:%d \n"},
    {"setUtcByPts", W_BYTE, false, "[%p], invalid setUtcByPts len:%d \n"},
    {"AssistFrameExtFlag", W_U32, false, "[%p], invalid AssistFrameExtFlag len:%d \n"},
    {"IgnoreMark", W_BYTE, false, "[%p], invalid IgnoreMark len:%d \n"},
    {"DiscardFrameIfLostPack", W_BYTE, false, "[%p], invalid DiscardFrameIfLostPack len:%d \n"},
    {"StaticFrameUtc", W_BYTE, false, "[%p], invalid StaticFrameUtc len:%d \n"},
    {"SrcMediaPacktype", W_BYTE, false, "[%p], invalid SrcMediaPacktype len:%d \n"},
    {"rtpExtraOperId", W_BYTE, false, "[%p], invalid rtpExtraOperId len:%d \n"},
    {"CheckAudioTrackNum", W_BYTE, false, "[%p], invalid CheckAudioTrackNum len:%d \n"},
    {"rtp_pts_ratio", W_DOUBLE, true, "[%p], invalid rtp_pts_ratio len:%d \n"},
};
constexpr int kOptionCount = static_cast<int>(sizeof(kOptions) / sizeof(kOptions[0]));
static_assert(kOptionCount == 26, "26 converter options");

int widthBytes(OptionWidth w) {
    switch (w) {
        case W_BYTE: return 1;
        case W_U32:
        case W_I32: return 4;
        case W_U64:
        case W_DOUBLE: return 8;
        case W_REMOTE_TIME: return static_cast<int>(sizeof(RemoteTimeInfo));
        case W_CALLABLE: return static_cast<int>(sizeof(RtpPtsInitProc));
    }
    return 0;
}

uint8_t readU8(const void* v) { return *static_cast<const uint8_t*>(v); }
template <class T>
T readAs(const void* v) {
    T out;
    std::memcpy(&out, v, sizeof(T));
    return out;
}

} // namespace

ITransformat* CTransformat::create(int srcPacketType, int dstPacketType) {
    switch (srcPacketType) {
        case TRANSFORMAT_PRIVATE: return new (std::nothrow) CTransformatQV(dstPacketType);
        case TRANSFORMAT_PRIVATE_INTERLEAVE: return new (std::nothrow) CTransformatQVInterleave(dstPacketType);
        case TRANSFORMAT_RTP:
        case TRANSFORMAT_PS_OVER_RTP:
        case TRANSFORMAT_RTP_ADAPTER:
        case TRANSFORMAT_RTP_ADAPTER_SINGLE:
        case TRANSFORMAT_PS_OVER_RTP_LEN:
        case TRANSFORMAT_TS:
        case TRANSFORMAT_RTP_JT1078:
            // The receive-side converters (RTP, TS, JT/T 1078 in) are not part of this build.
            CV_LOG(LOG_ERR, "receive transformat not available, src type: %d, dst type: %d\n", srcPacketType,
                   dstPacketType);
            return nullptr;
        default:
            CV_LOG(LOG_ERR, "undefined src type: %d\n", srcPacketType);
            return nullptr;
    }
}

CTransformat::CTransformat() {
    for (TrackInfo& t : m_trackInfo) {
        t.trackId = -1;
        t.ssrc = random_uint32();
    }
}

CTransformat::~CTransformat() {
    m_adapterFrame = CMediaFrame();
    m_mediaAdapter.reset();
    for (auto& p : m_stream_parser) p.reset();
}

void CTransformat::destroy() { delete this; }

int CTransformat::putPacket(int mediaIndex, CMediaFrame& frame) {
    if (!frame.valid()) {
        CV_LOG(LOG_ERR, "[%p], Mediaframe is NULL, igored\n", static_cast<void*>(this));
        return -1;
    }
    if (!validIndex(mediaIndex)) {
        CV_LOG(LOG_ERR, "[%p], media index [%d] out of range\n", static_cast<void*>(this), mediaIndex);
        return -1;
    }
    CMediaFrame* input = &frame;
    if (m_mediaAdapter && m_dst_packet_type == TRANSFORMAT_RTP_ADAPTER) {
        const int trackId = static_cast<int>(m_trackInfo[mediaIndex].channel / 2);
        const int r = m_mediaAdapter->putFrame(trackId, frame);
        if (r == 1) {
            if (m_mediaAdapter->getFrame(trackId, m_adapterFrame) == -1) {
                CV_LOG(LOG_ERR, "[%p], get encrypted data failed for trackId[%d]\n", static_cast<void*>(this),
                       trackId);
                return -1;
            }
            input = &m_adapterFrame;
        } else if (r != -1 && r != 0) {
            CV_LOG(LOG_ERR, "[%p], decode ret = %d for index = %d\n", static_cast<void*>(this), r, mediaIndex);
        }
    }
    CStreamParser* parser = m_stream_parser[mediaIndex].get();
    if (!parser) {
        CV_LOG(LOG_ERR, "[%p], media index %d no stream parser create. \n", static_cast<void*>(this), mediaIndex);
        return 0;
    }
    const int r = parser->Input(*input);
    if (r == 1000) return 1;
    if (r == 0) return 0;
    parser->Clean();
    ++m_inputFailCount;
    if (m_inputFailCount == 0)
        CV_LOG(LOG_WARN, "[%p], MediaFrame Input fail, ret:%d, frame_type = %c .\n", static_cast<void*>(this), r,
               static_cast<char>(input->getType()));
    return -1;
}

int CTransformat::getPacket(int mediaIndex, CMediaFrame& frame) {
    switch (m_dst_packet_type) {
        case TRANSFORMAT_TS_OVER_RTP:
        case TRANSFORMAT_PS_OVER_RTP:
        case TRANSFORMAT_PS:
        case TRANSFORMAT_TS: mediaIndex = 0; break;
        default: break;
    }
    CStreamParser* parser = validIndex(mediaIndex) ? m_stream_parser[mediaIndex].get() : nullptr;
    if (!parser) {
        CV_LOG(LOG_ERR, "[%p], m_stream_parser for index = %d invalid\n", static_cast<void*>(this), mediaIndex);
        return -1;
    }
    frame = parser->Output();
    if (!frame.valid()) return -1;
    if (m_mediaAdapter && m_dst_packet_type == TRANSFORMAT_PRIVATE) {
        const int trackId = static_cast<int>(m_trackInfo[mediaIndex].channel / 2);
        const CMediaFrame copy(frame);
        const int r = m_mediaAdapter->putFrame(trackId, copy);
        if (r == 1) {
            if (m_mediaAdapter->getFrame(trackId, frame) == -1) {
                CV_LOG(LOG_ERR, "[%p], get unencrpt data failed for mediaIndex[%d]\n", static_cast<void*>(this),
                       mediaIndex);
                frame = CMediaFrame();
                return -1;
            }
        } else if (r != -1 && r != 0) {
            CV_LOG(LOG_ERR, "[%p], decode ret = %d for index = %d\n", static_cast<void*>(this), r, mediaIndex);
            frame = copy;
        }
    }
    return 0;
}

int CTransformat::getTrackInfo(int track, TrackInfo& info) {
    if (!validIndex(track)) {
        CV_LOG(LOG_ERR, "[%p], invalid trackId:%d\n", static_cast<void*>(this), track);
        return -1;
    }
    info = m_trackInfo[track];
    return 0;
}

int CTransformat::setTrack2Channel(int track, unsigned char channel) {
    if (!validIndex(track)) {
        CV_LOG(LOG_ERR, "[%p], invalid trackId:%d\n", static_cast<void*>(this), track);
        return -1;
    }
    TrackInfo& t = m_trackInfo[track];
    if (t.trackId != -1) return 0;
    t.trackId = track;
    t.channel = channel;
    return 0;
}

int CTransformat::setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter) {
    if (m_mediaAdapter) CV_LOG(LOG_ERR, "[%p], media adapter existed \n", static_cast<void*>(this));
    m_mediaAdapter = adapter;
    return 0;
}

int CTransformat::getFrameInfo(CMediaFrame&, void*, unsigned int) { return -1; }

int CTransformat::create_stream_parser(int mediaIndex, int srcType, int dstType) {
    if (!validIndex(mediaIndex)) return -1;
    if (m_stream_parser[mediaIndex]) {
        CV_LOG(LOG_ERR, "[%p], stream parser for mediaIndex %d not null \n", static_cast<void*>(this), mediaIndex);
        return 0;
    }
    m_stream_parser[mediaIndex] = CStreamParser::createShared(srcType, dstType);
    if (!m_stream_parser[mediaIndex]) {
        CV_LOG(LOG_ERR, "[%p], transformat private frame create streamparser failed!\n", static_cast<void*>(this));
        return -1;
    }
    return 0;
}

void CTransformat::setTrackStartValues(unsigned int value) {
    for (TrackInfo& t : m_trackInfo) {
        t.rtpTime = value;
        t.seq = static_cast<uint16_t>(value & 0xFFFF);
    }
}

void CTransformat::fillTcpHeadParam(int track, TcpHeadParam& param, int headType) {
    param.headType = headType;
    param.magic = '$';
    param.channel = validIndex(track) ? static_cast<uint8_t>(m_trackInfo[track].channel & 0xFF) : 0;
    param.packAll = 1;
    param.pktSize = m_pktSize;
    param.extHeader = m_extHeader;
}

int CTransformat::setOption(const char* name, void* value, int length) {
    if (!name || !value) {
        CV_LOG(LOG_ERR, "[%p], invalid parameter\n", static_cast<void*>(this));
        return -1;
    }
    for (int row = 0; row < kOptionCount; ++row) {
        if (std::strcmp(name, kOptions[row].key) != 0) continue;
        const OptionRow& o = kOptions[row];
        const int need = widthBytes(o.width);
        // A value shorter than its field would be read past its end; a callable
        // is known only by its exact size.
        if (o.exact ? length != need : length < need) {
            CV_LOG(LOG_ERR, o.badLen, static_cast<void*>(this), length);
            return -1;
        }
        return applyOption(row, value, length);
    }
    return 0;
}

int CTransformat::applyOption(int row, const void* value, int) {
    void* self = static_cast<void*>(this);
    const char* key = kOptions[row].key;
    auto is = [key](const char* k) { return std::strcmp(key, k) == 0; };

    if (is("PKTSIZE")) {
        const int32_t v = readAs<int32_t>(value);
        if (v > 0) m_pktSize = v;
    } else if (is("setOptimizingForSumVerify")) {
        m_setOptimizingForSumVerify = readAs<uint32_t>(value);
    } else if (is("SetRtpNonstandard")) {
        m_SetRtpNonstandard = readU8(value);
    } else if (is("SyncPts")) {
        m_SyncPts = readU8(value);
    } else if (is("timeZome")) {
        const int32_t v = readAs<int32_t>(value);
        if (v < 0 || v > 39) {
            CV_LOG(LOG_ERR, "[%p], Set Time Zone Error: timeZoneSeq=%d!\n", self, v);
            return -1;
        }
        m_timeZome = v;
    } else if (is("rtpExtraNtp")) {
        m_rtpExtraNtp = readU8(value);
    } else if (is("InitFrameUtc")) {
        m_InitFrameUtc = readAs<uint64_t>(value);
        for (auto& p : m_stream_parser)
            if (p) p->SetInitFrameUtc(m_InitFrameUtc);
        CV_LOG(LOG_INFO, "[%p], InitFrameUtc %" PRIu64 " \n", self, m_InitFrameUtc);
    } else if (is("onvifPlayBack")) {
        m_onvifPlayBack = readU8(value);
    } else if (is("tcpHeadParam")) {
        m_tcpHeadParam = readAs<int32_t>(value);
    } else if (is("recvFrameRateStat")) {
        m_recvFrameRateStat = readU8(value);
    } else if (is("rtpptsInitProc")) {
        const RtpPtsInitProc* proc = static_cast<const RtpPtsInitProc*>(value);
        if (!proc->empty()) {
            unsigned int start = 0;
            unsigned long long rel = m_initRelativePts;
            (*proc)(start, rel, 0);
            m_initRelativePts = rel;
            setTrackStartValues(start);
        }
    } else if (is("KeyFrameExtra")) {
        if (m_dst_packet_type != TRANSFORMAT_RTP_ADAPTER) m_KeyFrameExtra = readU8(value);
    } else if (is("remoteTimeInfo")) {
        std::memcpy(&m_remoteTimeInfo, value, sizeof(m_remoteTimeInfo));
        for (auto& p : m_stream_parser)
            if (p) p->SetRemoteTimeInfo(m_remoteTimeInfo);
    } else if (is("checkPt")) {
        m_checkPt = readU8(value);
    } else if (is("firstAudioMark")) {
        m_firstAudioMark = readU8(value);
    } else if (is("utcSupport")) {
        m_utcSupport = readU8(value);
    } else if (is("extHeader")) {
        m_extHeader = readAs<int32_t>(value) == 1 ? 1 : 0;
    } else if (is("setUtcByPts")) {
        m_setUtcByPts = readU8(value);
    } else if (is("AssistFrameExtFlag")) {
        m_AssistFrameExtFlag = readAs<uint32_t>(value);
    } else if (is("IgnoreMark")) {
        m_IgnoreMark = readU8(value);
    } else if (is("DiscardFrameIfLostPack")) {
        m_DiscardFrameIfLostPack = readU8(value);
        CV_LOG(LOG_INFO, "[%p], DiscardFrameIfLostPack %d \n", self, m_DiscardFrameIfLostPack);
    } else if (is("StaticFrameUtc")) {
        m_StaticFrameUtc = readU8(value);
        CV_LOG(LOG_INFO, "[%p], StaticFrameUtc %d \n", self, m_StaticFrameUtc);
    } else if (is("SrcMediaPacktype")) {
        m_src_mediapacktype = readU8(value);
        CV_LOG(LOG_INFO, "[%p], m_src_mediapacktype %d \n", self, m_src_mediapacktype);
    } else if (is("rtpExtraOperId")) {
        m_rtpExtraOperId = readU8(value);
        CV_LOG(LOG_INFO, "[%p], m_rtpExtraOperId %d \n", self, m_rtpExtraOperId);
    } else if (is("CheckAudioTrackNum")) {
        m_CheckAudioTrackNum = readU8(value);
        CV_LOG(LOG_INFO, "[%p], set audio track check: %d \n", self, m_CheckAudioTrackNum);
    } else if (is("rtp_pts_ratio")) {
        const double ratio = readAs<double>(value);
        for (auto& p : m_stream_parser)
            if (p) p->SetRtpPtsRatio(ratio);
    }
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
