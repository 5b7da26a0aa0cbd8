/*
 * Sorts the media of an SDP onto tracks, sets up RTP decoders for them and routes packets there.
 * setParameter walks the media, and setupMedia or updateMedia has initParserParam translate a
 * payload type into decoder parameters. A track with one payload type is ready at once; with
 * several, m_payload keeps the prepared decoders until putPacket sees a packet of a listed type
 * and installs the matching one. m_format remembers what a directly configured track was given,
 * for updateMedia to compare and getTrackInfo to report. A failed setParameter takes back the
 * tracks it created.
 */
#include "Media/Transformat/TransformatRtpRaw.h"

#include <cstring>

#include "Corvalent/Util/PrintLog.h"
#include "Util/CodecTable.h"

namespace Norvi {
namespace Corvalent {

namespace {

const void* self(const void* p) { return p; }
bool validTrack(int t) { return t >= 0 && t < kMaxMediaCount; }

constexpr int kRtpHeaderLen = 12;
constexpr int kMaxAudioTracks = 4;

// Payload type of an RTP packet (behind a 4-byte '$' head when present);
// -1 when the bytes cannot hold an RTP header.
int payloadTypeOf(const uint8_t* b, uint32_t len) {
    // An RTP version 2 header starts with a byte from 0x80 to 0xBF, so '$' (0x24) cannot be
    // mistaken for one. With the 4-byte head at least 16 bytes are needed.
    uint32_t off = 0;
    if (len > 0 && b[0] == '$') off = 4;
    if (len < off + kRtpHeaderLen) return -1;
    if ((b[off] >> 6) != 2) return -1;
    return b[off + 1] & 0x7F;
}

} // namespace

CTransformatRtpRaw::CTransformatRtpRaw(int dstPacketType, int srcPacketType) {
    m_dst_packet_type = static_cast<uint32_t>(dstPacketType);
    // The single form runs as the plain adapter; only m_src17, passed on as ptsPerKind, keeps the
    // two apart.
    if (srcPacketType == TRANSFORMAT_RTP_ADAPTER_SINGLE) {
        m_src_packet_type = TRANSFORMAT_RTP_ADAPTER;
        m_src17 = 1;
    } else {
        m_src_packet_type = static_cast<uint32_t>(srcPacketType);
    }
    CV_LOG(LOG_DEBUG, "[%p], create CTransformatRtpRaw, dstPktType:%d\n", self(this), dstPacketType);
}

CTransformatRtpRaw::~CTransformatRtpRaw() {
    CV_LOG(LOG_INFO, "[%p], destroy CTransformatRtpRaw, dstPktType=%d\n", self(this),
           static_cast<int>(m_dst_packet_type));
    for (PayloadSelection& s : m_payload) s.choices.clear();
}

// Returns each masked track to its state after construction. The fresh PayloadSelection counts as
// resolved, so putPacket does not search an empty map.
void CTransformatRtpRaw::undoTracks(uint32_t mask) {
    for (int t = 0; t < kMaxMediaCount; ++t) {
        if (!(mask & (1u << t))) continue;
        m_stream_parser[t].reset();
        m_payload[t] = PayloadSelection();
        m_format[t] = TrackFormat();
    }
}

int CTransformatRtpRaw::setParameter(const TransformatParameterEx& p) {
    // Repeating the call without update succeeds and leaves the running decoders alone.
    if (m_applied && p.update == 0) return 0;
    if (m_dst_packet_type != 0 && m_dst_packet_type != 8 && m_dst_packet_type != 20) {
        CV_LOG(LOG_ERR, "[%p], RtpRaw transformat do not support type: %d\n", self(this),
               static_cast<int>(m_dst_packet_type));
        return -1;
    }
    CSdpParser sdp;
    if (sdp.attach(p.sdp.c_str()) != 0) {
        CV_LOG(LOG_ERR, "[%p], attach sdp failed, sdp len=%u\n", self(this), static_cast<unsigned>(p.sdp.size()));
        return -1;
    }
    CSdpHelper helper(&sdp);
    int audioTrackNo = 0;
    const int audioMedia = helper.getTotalNumByMediaType(0);
    const int k = p.kind;
    const uint8_t wasApplied = m_applied;
    m_applied = 1;
    m_madeMask = 0;
    const int total = helper.getMediaTotal();
    for (int m = 0; m < total; ++m) {
        int track = -1;
        // p.kind picks how a media finds its track: 1 and 3 use its position in the SDP, 0 and 2
        // the track id in its URL, 7 its media type. With any other kind each media is skipped and
        // the call still succeeds.
        if (k == 1 || k == 3) {
            track = m;
        } else if (k == 0) {
            const int dir = helper.getSendRecvAttr(m);
            if (dir != 1 && dir != 2) continue;
            track = sdp.getTrackIdByURL(sdp.getMediaURLByIndex(m));
        } else if (k == 2) {
            track = sdp.getTrackIdByURL(sdp.getMediaURLByIndex(m));
        } else if (k == 7) {
            int kind = -1;
            helper.getEncSubType(m, kind, nullptr);
            // Video goes to track 0, audio to 1 and kind 3 to track 3. Any other media yields -1,
            // which fails the whole call below rather than being skipped.
            track = kind == 1 ? 0 : kind == 0 ? 1 : kind == 3 ? 3 : -1;
        } else {
            continue;
        }
        int r;
        if (!validTrack(track)) {
            CV_LOG(LOG_ERR, "[%p], track id error! trackid=%d \n", self(this), track);
            r = -1;
        } else if (p.update && k == 1 && wasApplied) {
            r = updateMedia(m, track, p, sdp, audioTrackNo, audioMedia);
        } else {
            r = setupMedia(m, track, p, sdp, helper, audioTrackNo, audioMedia);
        }
        if (r != 0) {
            // Nothing half set up stays behind: a later call starts again.
            undoTracks(m_madeMask);
            m_madeMask = 0;
            m_applied = wasApplied;
            return -1;
        }
    }
    m_madeMask = 0;
    return 0;
}

// Applies a changed SDP media to a decoder that is already running. It searches by media type, not
// by track: the first audio or video track of the same type whose format differs takes the new
// parameters, and the search ends there. When none differs, the result is still 0.
int CTransformatRtpRaw::updateMedia(int m, int track, const TransformatParameterEx& p, CSdpParser& sdp,
                                    int& audioTrackNo, int audioMedia) {
    StreamDecParam param;
    // param may point into work, so work has to live until SetParam has run.
    CMediaFrame work(kWorkBufferLen, 0);
    uint32_t rate = 0;
    const TrackContext ctx{static_cast<uint32_t>(m), 0, static_cast<uint32_t>(track), static_cast<uint32_t>(p.kind),
                           static_cast<uint32_t>(audioMedia > 0 ? audioMedia : 0), &sdp};
    if (!work.getBuffer() || initParserParam(&param, &audioTrackNo, work.getBuffer(), kWorkBufferLen, &rate, ctx) != 0) {
        CV_LOG(LOG_ERR, "[%p], initParserParam failed \n", self(this));
        return -1;
    }
    for (int j = 0; j < kMaxMediaCount; ++j) {
        CStreamParser* parser = m_stream_parser[j].get();
        TrackFormat& f = m_format[j];
        if (!parser || f.mediaKind != param.encMainType || (f.mediaKind != 0 && f.mediaKind != 1)) continue;
        // Code 255 means the SDP gave none, which does not count as a change. initParserParam may
        // have replaced enc_type with one value for every codec of a kind, as with destination 20;
        // a new codec then shows only in the rate or in qvType.
        if (f.encType == param.enc_type && f.sampleRate == rate && (param.qvType == 255 || param.qvType == f.realType)) {
            CV_LOG(LOG_WARN, "[%p], not update sdp, mediaIndex:%d, encType:%d, sample:%d, realType:%u \n", self(this), m,
                   static_cast<int>(f.encType), static_cast<int>(f.sampleRate), f.realType);
            continue;
        }
        CV_LOG(LOG_INFO,
               "[%p], update sdp index:%d, parser index:%d, old encType:%d, sample:%d, realType:%u, new encType:%d, "
               "sample:%d, pt:%d, realType:%u\n",
               self(this), m, j, static_cast<int>(f.encType), static_cast<int>(f.sampleRate), f.realType,
               static_cast<int>(param.enc_type), static_cast<int>(rate), param.pt, param.qvType);
        // initParserParam filled in the channel of track m; another track keeps its own.
        if (j != m) param.channel = static_cast<uint8_t>(m_trackInfo[j].channel);
        f.sampleRate = rate;
        f.encType = param.enc_type;
        f.realType = param.qvType;
        f.mediaKind = param.encMainType;
        parser->SetParam(param);
        break;
    }
    return 0;
}

int CTransformatRtpRaw::setupMedia(int m, int track, const TransformatParameterEx& p, CSdpParser& sdp,
                                   CSdpHelper& helper, int& audioTrackNo, int audioMedia) {
    const int parserKind = m_dst_packet_type == 0 ? STREAM_TYPE_PRIVATE_FRAME : STREAM_TYPE_RAW_FRAME;
    // Noted before create_stream_parser fills the slot, so that undoTracks removes only decoders
    // made in this call.
    const bool fresh = !m_stream_parser[track];
    if (create_stream_parser(track, STREAM_TYPE_RTP, parserKind) != 0) {
        CV_LOG(LOG_ERR, "[%p], create_stream_parser failed, srcType %d dstType %d \n", self(this), STREAM_TYPE_RTP,
               parserKind);
        return -1;
    }
    if (fresh) m_madeMask |= 1u << track;
    TrackContext ctx{static_cast<uint32_t>(m), 0, static_cast<uint32_t>(track), static_cast<uint32_t>(p.kind),
                     static_cast<uint32_t>(audioMedia > 0 ? audioMedia : 0), &sdp};
    const unsigned payloads = helper.getPayloadNum(m);
    if (payloads <= 1) {
        StreamDecParam param;
        CMediaFrame work(kWorkBufferLen, 0);
        uint32_t rate = 0;
        if (!work.getBuffer() ||
            initParserParam(&param, &audioTrackNo, work.getBuffer(), kWorkBufferLen, &rate, ctx) != 0) {
            CV_LOG(LOG_ERR, "[%p], initParserParam failed \n", self(this));
            return -1;
        }
        TrackFormat& f = m_format[track];
        f.sampleRate = rate;
        f.encType = param.enc_type;
        f.realType = param.qvType;
        f.mediaKind = param.encMainType;
        m_stream_parser[track]->SetParam(param);
        return 0;
    }
    // The payload types of one media are alternatives, so each is numbered from the same
    // firstAudio and together they use up one audio index. With firstAudio 1 and three types, all
    // three get index 1 and audioTrackNo moves on to 2, if numbering is on in initParserParam.
    const int firstAudio = audioTrackNo;
    int reached = audioTrackNo;
    PayloadSelection& sel = m_payload[track];
    for (unsigned i = 0; i < payloads; ++i) {
        PayloadChoice choice;
        const int parserSrc = STREAM_TYPE_RTP;
        choice.parser = CStreamParser::createShared(parserSrc, parserKind);
        if (!choice.parser) {
            CV_LOG(LOG_ERR, "[%p], create_stream_parser failed, srcType %d dstType %d \n", self(this), parserSrc,
                   parserKind);
            return -1;
        }
        choice.work = CMediaFrame(kWorkBufferLen, 0);
        if (!choice.work.valid() || !choice.work.getBuffer()) {
            CV_LOG(LOG_ERR, "[%p], mediaframe invalid \n", self(this));
            return -1;
        }
        int no = firstAudio;
        uint32_t rate = 0;
        ctx.payloadIndex = i;
        if (initParserParam(&choice.param, &no, choice.work.getBuffer(), kWorkBufferLen, &rate, ctx) != 0) {
            CV_LOG(LOG_ERR, "[%p], initParserParam failed \n", self(this));
            return -1;
        }
        if (no > reached) reached = no;
        // Keyed by the SDP's payload type, also when the decoders take every type.
        const int pt = helper.getPayloadType(m, i);
        // Types outside 0 to 127 cannot occur in the 7-bit field payloadTypeOf reads, so they are
        // not kept.
        if (pt >= 0 && pt <= 127) sel.choices.emplace(static_cast<uint8_t>(pt), choice);  // the first one stays
    }
    audioTrackNo = reached;
    sel.resolved = 0;
    return 0;
}

// Builds the decoder parameters for one payload type of one media. The order matters: codec
// details are read while enc_type still holds the SDP's codec, and only then do the source and
// destination types replace it. Configuration pointers in out lead into buffer, which must
// therefore outlive their use. Where numbering applies, audioTrackNo advances by one; sampleRate
// may be null.
int CTransformatRtpRaw::initParserParam(StreamDecParam* out, int* audioTrackNo, uint8_t* buffer, uint32_t bufferLen,
                                        uint32_t* sampleRate, const TrackContext& ctx) {
    const int track = static_cast<int>(ctx.track);
    if (!out || !audioTrackNo || !buffer || bufferLen < kWorkBufferLen || !ctx.parser || !validTrack(track) ||
        *audioTrackNo < 0) {
        CV_LOG(LOG_ERR, "[%p], args invalid, qvparambuf:%p, buflen:%u, sdpParser:%p, trackid:%d, audioTrackNo:%d \n",
               self(this), self(buffer), bufferLen, self(ctx.parser), track, audioTrackNo ? *audioTrackNo : -1);
        return -1;
    }
    CSdpParser& sdp = *ctx.parser;
    CSdpHelper helper(&sdp);
    const int m = static_cast<int>(ctx.mediaIndex);
    const int i = static_cast<int>(ctx.payloadIndex);
    StreamDecParam& p = *out;
    // An unknown codec ends up as 0 and an unknown media type as 5; code stays 255 when
    // getEncSubType sets none.
    int kind = -1;
    unsigned char code = 255;
    const int enc = helper.getEncSubType(m, i, kind, &code);
    p.enc_type = enc > 0 ? static_cast<uint32_t>(enc) : 0;
    p.encMainType = kind < 0 ? 5 : static_cast<uint32_t>(kind);
    p.qvType = code;
    uint32_t rate = 0;
    if (kind == 1) {
        float fps = 0;
        // The rate is cut to whole frames, 29.97 to 29, and what does not fit the byte becomes 0.
        p.video.frame_rate =
            helper.getFps(fps) == 0 && fps > 0 && fps < 256 ? static_cast<uint8_t>(static_cast<int>(fps)) : 0;
        const int clock = helper.getSample(m, i);
        p.video.clock_rate = clock > 0 ? static_cast<uint32_t>(clock) : 0;
        rate = p.video.clock_rate;
        const int size = static_cast<int>(bufferLen);
        if (p.enc_type == RTP_ENC_H264 || p.enc_type == RTP_ENC_H264_SVC) {
            H264KeyInfo info{};
            if (helper.parseH264Sdp(buffer, size, info) > 0 && info.sps && info.pps) {
                p.video.config[0] = {info.sps, static_cast<int32_t>(info.spsLen)};
                p.video.config[1] = {info.pps, static_cast<int32_t>(info.ppsLen)};
            }
        } else if (p.enc_type == RTP_ENC_MPEG4) {
            TMpeg4VosInfo info{};
            if (helper.parseMpeg4Sdp(buffer, size, info) > 0 && info.config)
                p.video.config[0] = {info.config, static_cast<int32_t>(info.length)};
        } else if (p.enc_type == RTP_ENC_H265) {
            H265KeyInfo info{};
            if (helper.parseH265Sdp(buffer, size, info) > 0 && info.sps) {
                p.video.config[0] = {info.sps, static_cast<int32_t>(info.spsLen)};
                p.video.config[1] = {info.pps, static_cast<int32_t>(info.ppsLen)};
                p.video.config[2] = {info.vps, static_cast<int32_t>(info.vpsLen)};
            }
        }
    } else if (kind != 0) {
        CV_LOG(LOG_DEBUG, "[%p], enc type:%d\n", self(this), enc);
    } else {
        const int sample = helper.getSample(m, i);
        const int tones = helper.getAudioToneNum(m, i);
        rate = sample > 0 ? static_cast<uint32_t>(sample) : 0;
        const char* url = sdp.getMediaURLByIndex(m);
        const int trackId = url ? sdp.getTrackIdByURL(url) : -1;
        int index;
        // A lone audio media with track id 2 is described as the second of two channels, so its
        // data goes to track[1]; no running number is used up.
        if (ctx.kind == 1 && ctx.audioMediaCount == 1 && sdp.getPacketType() == 0 && trackId == 2) {
            p.audio.audio_total_num = 2;
            index = 1;
            CV_LOG(LOG_DEBUG, "[%p], set audio.audio_total_num: 2, audio.audio_channel: 1\n", self(this));
        } else if (ctx.kind == 0 && trackId == 5 && helper.getSendRecvAttr(m) == 1) {
            p.audio.audio_total_num = 1;
            index = 0;
            CV_LOG(LOG_INFO, "[%p], set server talk channel 0\n", self(this));
        } else if (m_CheckAudioTrackNum) {
            // Indexes 0 to 3 are handed out in SDP order; a fifth numbered media fails, and with
            // it the whole setParameter call.
            if (*audioTrackNo >= kMaxAudioTracks) {
                CV_LOG(LOG_ERR, "[%p], invalid audioTrackNo:%d, limit Num:%d\n", self(this), *audioTrackNo,
                       kMaxAudioTracks);
                return -1;
            }
            if (ctx.audioMediaCount > 0) p.audio.audio_total_num = static_cast<uint8_t>(ctx.audioMediaCount);
            index = *audioTrackNo;
            ++*audioTrackNo;
        } else {
            p.audio.audio_total_num = 1;
            index = 0;
        }
        p.audio.audio_channel = static_cast<uint8_t>(index);
        p.audio.track[index].channels = static_cast<uint8_t>(tones > 0 && tones < 256 ? tones : 1);
        p.audio.track[index].rateCode = freq2freqcode(sample);
        if (p.enc_type == RTP_ENC_VORBIS) {
            vorbis_configuration_head head{};
            if (helper.parseVorbisSdp(buffer, static_cast<int>(bufferLen), head) == 0 && head.config) {
                p.vorbisHeaders = head.config;
                p.vorbisLength = head.length;
            }
        }
    }
    if (sampleRate) *sampleRate = rate;
    const int pt = helper.getPayloadType(m, static_cast<unsigned>(i));
    // 255 lets the decoder take every payload type; it is used when checking is off or the SDP's
    // type is out of range.
    p.pt = m_checkPt ? static_cast<uint8_t>(pt >= 0 && pt <= 127 ? pt : 255) : 255;
    p.channel = static_cast<uint8_t>(m_trackInfo[track].channel);
    p.discardIfLost = m_DiscardFrameIfLostPack;
    p.recv_framestat = m_recvFrameRateStat;
    p.assistExtFlag = m_AssistFrameExtFlag;
    p.ignoreMark = m_IgnoreMark;
    p.optimizingFlag = m_setOptimizingForSumVerify;
    if (m_InitFrameUtc) p.initFrameUtc = m_InitFrameUtc;
    if (m_setUtcByPts == 1) p.utcByPts = 1;
    if (m_remoteTimeInfo.valid) p.remoteTime = m_remoteTimeInfo;
    if (m_src_mediapacktype == 1) p.srcMediaPacktype = 1;
    p.ptsPerKind = m_src17;
    // The first matching case wins. The adapter source beats all destinations; destination 8
    // replaces only an unknown codec, destination 20 every codec. So a PS source with destination
    // 8 gives RTP_ENC_PS when the SDP names a codec, but RTP_ENC_RECV_ONLY when it does not.
    if (m_src_packet_type == TRANSFORMAT_RTP_ADAPTER) {
        p.enc_type = kind == 0 ? RTP_ENC_PRIVATE_AUDIO : RTP_ENC_PRIVATE_VIDEO;
    } else if (m_dst_packet_type == 8 && p.enc_type == 0) {
        p.enc_type = RTP_ENC_RECV_ONLY;
    } else if (m_dst_packet_type == 20) {
        p.enc_type = RTP_ENC_RECV_ONLY;
    } else if (m_src_packet_type == TRANSFORMAT_PS_OVER_RTP) {
        p.enc_type = RTP_ENC_PS;
    }
    // Tested last because it overrides whatever was chosen above.
    if (m_SetRtpNonstandard == 1) {
        p.enc_type = RTP_ENC_RECV_ONLY;
        p.rtpNonstandard = 1;
    }
    return 0;
}

int CTransformatRtpRaw::putPacket(int track, CMediaFrame& packet) {
    if (!packet.valid() || !packet.getBuffer() || packet.size() == 0 || !validTrack(track)) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", self(this));
        return -1;
    }
    PayloadSelection& sel = m_payload[track];
    // resolved starts as 1, so only tracks that setupMedia gave several payload types come in
    // here. A packet of an unlisted type is refused and the choice stays open for the next one.
    if (!sel.resolved) {
        const int pt = payloadTypeOf(packet.getBuffer(), packet.size());
        if (pt < 0) {
            CV_LOG(LOG_ERR, "[%p], packet of %u bytes holds no RTP header, dropped\n", self(this), packet.size());
            return -1;
        }
        auto it = sel.choices.find(static_cast<uint8_t>(pt));
        if (it == sel.choices.end()) {
            CV_LOG(LOG_WARN, "[%p], pt:%u invalid \n", self(this), static_cast<unsigned>(pt));
            return -1;
        }
        if (!it->second.parser) {
            CV_LOG(LOG_ERR, "[%p], invalid m_stream_parser, mediaIndex:%d\n", self(this), track);
            return -1;
        }
        // Replaces the decoder setupMedia created for the slot. SetParam has to run before clear,
        // which destroys the entry that it points to along with the unused decoders and their
        // buffers. After that, a change of payload type no longer switches decoders.
        m_stream_parser[track] = it->second.parser;
        m_stream_parser[track]->SetParam(it->second.param);
        sel.resolved = 1;
        sel.choices.clear();
    }
    return CTransformat::putPacket(track, packet);
}

int CTransformatRtpRaw::getTrackInfo(int track, TrackInfo& info) {
    if (!validTrack(track)) {
        CV_LOG(LOG_ERR, "[%p], invalid trackId:%d\n", self(this), track);
        return -1;
    }
    // Only for private frames are the counters read from the decoder first; other destinations go
    // straight to the base.
    if (m_dst_packet_type == 0) {
        CStreamParser* parser = m_stream_parser[track].get();
        if (!parser) {
            CV_LOG(LOG_ERR, "[%p], invalid m_stream_parser, mediaIndex:%d\n", self(this), track);
            return -1;
        }
        ParserStatis s{};
        parser->GetStatis(s);
        TrackInfo& t = m_trackInfo[track];
        // Used while the decoder has no SSRC or sequence number: track 0 gives 4660, track 5 gives
        // 4661. Only the low two bits count, so tracks 0 and 4 share a value.
        const uint32_t fallback = 4660u + (static_cast<uint32_t>(track) & 3u);
        t.ssrc = s.ssrc ? s.ssrc : fallback;
        t.seq = static_cast<uint16_t>(s.last_seq ? s.last_seq : fallback);
        t.lost_interval = s.recent_loss;
        t.lost = s.total_loss;
    }
    if (CTransformat::getTrackInfo(track, info) != 0) return -1;
    info.reserved = m_format[track].sampleRate;
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
