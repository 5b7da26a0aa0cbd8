// The private-frame converters: construction and configuration from the
// stream description. The per-frame steps are in TransformatPVSteps.cpp.
#include "Media/Transformat/TransformatPV.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <list>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/Frame2Rtp.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Guards the track numbers that setParameter takes from a description, and those that callers pass
// in, before they index the per-track arrays. A URL lookup that yields -1 fails here, and so does
// kMaxMediaCount itself, one past the last slot.
bool validTrack(int t) { return t >= 0 && t < kMaxMediaCount; }

// Media classes of the SDP helper.
constexpr int kClassAudio = 0;
constexpr int kClassVideo = 1;
constexpr int kClassApplication = 3;

// The one-byte-header element (RFC 8285) that marks a key frame: id 14, one byte, 5.
const unsigned char kKeyFrameElement[8] = {0xBE, 0xDE, 0x00, 0x01, 0xE0, 0x05, 0x00, 0x00};

} // namespace

// Several requested types are variants of one base type. The switch stores the base type and keeps
// the difference in a side field, so later code compares against base types only.
// TRANSFORMAT_TS_HTTP, for example, becomes TRANSFORMAT_TS with m_tsOverHttp 1, which
// configureMuxer reads again when it fills the TS parameters and the TCP head.
CTransformatQV::CTransformatQV(int dstPacketType) {
    m_src_packet_type = TRANSFORMAT_PRIVATE;
    switch (dstPacketType) {
        case TRANSFORMAT_TS_HTTP:
            m_dst_packet_type = TRANSFORMAT_TS;
            m_tsOverHttp = 1;
            break;
        case TRANSFORMAT_RTP_ADAPTER_SINGLE:
            m_dst_packet_type = TRANSFORMAT_RTP_ADAPTER;
            m_singleIndex = 1;
            break;
        case TRANSFORMAT_PS_OVER_RTP_LEN:
            m_dst_packet_type = TRANSFORMAT_PS_OVER_RTP;
            // This value reaches fillTcpHeadParam in configureMuxer; the type alone no longer
            // tells this variant from plain PS over RTP.
            m_tcpHeadParam = 2;
            break;
        case TRANSFORMAT_RTP_JT1078:
            m_dst_packet_type = TRANSFORMAT_RTP_JT1078;
            m_singleIndex = 1;
            break;
        default:
            // Any other value is taken as it is. An unsupported one is refused by configureMuxer,
            // so it shows as a failed setParameter and not at construction.
            m_dst_packet_type = static_cast<uint32_t>(dstPacketType);
            break;
    }
    setTrackStartValues(random_uint32());
    CV_LOG(LOG_DEBUG, "[%p], create CTransformatPrivateFrame, dstPktType=%d\n", static_cast<void*>(this),
           static_cast<int>(m_dst_packet_type));
}

CTransformatQV::~CTransformatQV() {
    CV_LOG(LOG_INFO, "[%p], destroy CTransformatPrivateFrame, dstPktType:%d\n", static_cast<void*>(this),
           static_cast<int>(m_dst_packet_type));
    for (AudioFormat& f : m_audioFormat) f.entries.clear();
    // The encoders point at this object's extension buffers: they go first.
    for (auto& p : m_stream_parser) p.reset();
}

CTransformatQVInterleave::CTransformatQVInterleave(int dstPacketType) : CTransformatQV(dstPacketType) {
    // Must stay in the body: the base constructor has already run and set the source type to
    // TRANSFORMAT_PRIVATE.
    m_src_packet_type = TRANSFORMAT_PRIVATE_INTERLEAVE;
    CV_LOG(LOG_DEBUG, "[%p], create CTransformatPrivateFrameInterleave, dstPktType=%d\n", static_cast<void*>(this),
           static_cast<int>(m_dst_packet_type));
}

CTransformatQVInterleave::~CTransformatQVInterleave() {
    CV_LOG(LOG_INFO, "[%p], destroy CTransformatPrivateFrameInterleave, dstPktType=%d\n", static_cast<void*>(this),
           static_cast<int>(m_dst_packet_type));
}

// Tells for which outputs getTrackInfo and setTrackInfo exchange the RTP record with an encoder.
// For the others, such as plain TS, plain PS and JT/T 1078, getTrackInfo goes straight to the base
// class and setTrackInfo does nothing.
bool CTransformatQV::isRtpCounted() const {
    switch (m_dst_packet_type) {
        case TRANSFORMAT_RTP:
        case TRANSFORMAT_RTP_ADAPTER:
        case TRANSFORMAT_TS_OVER_RTP:
        case TRANSFORMAT_PS_OVER_RTP:
        case TRANSFORMAT_RTP_PAYLOAD_ONLY: return true;
        default: return false;
    }
}

// True where all media share the one encoder in slot 0, so that a track number no longer names an
// encoder. recordEncoder relies on this. JT/T 1078 also uses slot 0 but is not listed; it is not
// RTP counted either, so its encoder is not used for track records.
bool CTransformatQV::isMultiplexed() const {
    switch (m_dst_packet_type) {
        case TRANSFORMAT_TS:
        case TRANSFORMAT_PS:
        case TRANSFORMAT_TS_OVER_RTP:
        case TRANSFORMAT_PS_OVER_RTP: return true;
        default: return false;
    }
}

// Brings the stored track values up to date from the running encoder, then lets the base class
// fill info from them. An invalid track gives -1 and leaves info untouched.
int CTransformatQV::getTrackInfo(int track, TrackInfo& info) {
    if (!validTrack(track)) {
        CV_LOG(LOG_ERR, "[%p], invalid trackId:%d\n", static_cast<void*>(this), track);
        return -1;
    }
    if (isRtpCounted()) {
        TrackInfo& t = m_trackInfo[track];
        if (CStreamParser* enc = recordEncoder(track)) {
            TRtpSendParam& rec = m_rtpSendParam[track];
            // Copied before the encoder overwrites the record, because the audio payload type,
            // clock and codec may have to be put back from it below.
            const TRtpSendParam audio(rec);
            enc->GetRtpSendParam(rec);
            if (track == m_dtmf.track && m_dtmf.subType == 15) {
                // The record keeps the audio payload while the telephone event is sent.
                rec.pt = audio.pt;
                rec.hz = audio.hz;
                rec.encType = audio.encType;
            }
            t.rtpTime = m_rtpSendParam[track].init_ts;
            t.seq = m_rtpSendParam[track].init_seq;
            // The SSRC on the wire, also where the description chose it.
            t.ssrc = m_rtpSendParam[track].ssrc;
        } else {
            // Without an encoder for this track the stored start values stand, and only the track
            // number is filled in.
            t.trackId = track;
        }
    }
    return CTransformat::getTrackInfo(track, info);
}

// Finds the encoder whose RTP state belongs to a track; null means the track has none. In a
// multiplexed output a single track owns the record. For audio-only PS over RTP with m_psRtpTrack
// 1, track 1 gives the encoder in slot 0 and track 0 gives null.
CStreamParser* CTransformatQV::recordEncoder(int track) const {
    if (!validTrack(track)) return nullptr;
    if (isMultiplexed()) return track == muxRecord() ? m_stream_parser[0].get() : nullptr;
    return m_stream_parser[track].get();
}

// Only PS over RTP may keep its record on a track other than 0; configureMuxer makes that choice,
// so the answer can change with a setParameter call.
int CTransformatQV::muxRecord() const { return m_dst_packet_type == TRANSFORMAT_PS_OVER_RTP ? m_psRtpTrack : 0; }

// Pushes the stored record of a track into its encoder, the reverse of getTrackInfo. A track
// without an encoder, or an output without an RTP record, is no error and returns 0.
int CTransformatQV::setTrackInfo(int track) {
    if (!validTrack(track)) {
        CV_LOG(LOG_ERR, "[%p], invalid trackId:%d\n", static_cast<void*>(this), track);
        return -1;
    }
    CStreamParser* enc = recordEncoder(track);
    if (!isRtpCounted() || !enc) return 0;
    const TRtpSendParam copy(m_rtpSendParam[track]);
    enc->SetRtpSendParam(copy);
    return 0;
}

// Looks through the whole description, not just the media being configured, for the payload name
// held in m_dtmf.name. The first match fills m_dtmf and ends the search. When nothing matches,
// m_dtmf keeps what an earlier description left there.
bool CTransformatQV::isDtmfMediaAttribute(CSdpParser* parser) {
    const int total = parser ? parser->getMediaTotal() : 0;
    if (total < 1) {
        CV_LOG(LOG_ERR, "[%p], mediaNum invalid. \n", static_cast<void*>(this));
        return false;
    }
    const char* name = m_dtmf.name.c_str();
    const int nameLen = static_cast<int>(m_dtmf.name.size());
    for (int i = 0; i < total; ++i) {
        // Only a media that lists exactly two payload types is considered, which fits one audio
        // codec plus the event; one with a single type or with three is passed over.
        if (parser->getPayloadNum(i) != 2) continue;
        const int pt = parser->getPayloadTypeByName(i, name, nameLen);
        if (pt < 0) continue;
        m_dtmf.present = 1;
        m_dtmf.pt = pt;
        m_dtmf.sampleRate = parser->getSampleRateByName(i, name, nameLen);
        CV_LOG(LOG_DEBUG, "[%p], mediaNum:%d, mediaIndex:%d, payloadName:%s, sample:%d, pt:%d \n",
               static_cast<void*>(this), total, i, name, m_dtmf.sampleRate, m_dtmf.pt);
        return true;
    }
    return false;
}

// Reads one of several offered audio payloads into an entry for the track's format list. With a
// null parser or an invalid track it returns -1 before the entry is touched.
int CTransformatQV::initParserParam(AudioPayloadEntry& entry, const AudioPayloadRequest& request) {
    if (!request.parser || !validTrack(request.track)) {
        CV_LOG(LOG_ERR, "[%p], args invalid, sdpParser:%p, trackid:%d \n", static_cast<void*>(this),
               static_cast<void*>(request.parser), request.track);
        return -1;
    }
    CSdpHelper helper(request.parser);
    int kind = -1;
    unsigned char real = 0xFF;
    const int enc = helper.getEncSubType(request.mediaPos, request.payloadPos, kind, &real);
    entry.encType = static_cast<uint32_t>(enc);
    entry.realType = real;
    // The payload position is unsigned in this call alone, so a negative position is turned into 0
    // first; -1 would otherwise arrive as 4294967295. The neighbouring calls receive the signed
    // value.
    entry.pt = static_cast<uint8_t>(
        helper.getPayloadType(request.mediaPos, static_cast<unsigned int>(request.payloadPos < 0 ? 0 : request.payloadPos)));
    entry.sampleRate = static_cast<uint32_t>(helper.getSample(request.mediaPos, request.payloadPos));
    entry.channels = audioChannels(helper.getAudioToneNum(request.mediaPos, request.payloadPos));
    return 0;
}

// Works in two stages: the loop turns each accepted media into an RTP record, and for the plain
// RTP outputs into an encoder as well; configureMuxer then sets up the outputs that use slot 0. It
// may be called again, and encoders made by the loop are then kept. A failure inside the loop
// returns -1 with the records of earlier media already rewritten.
int CTransformatQV::setParameter(const TransformatParameterEx& param) {
    void* self = static_cast<void*>(this);
    CV_LOG(LOG_DEBUG, "[%p], CTransformatPrivateFrame::setParameter, init state is %d \n", self, m_initialised);

    CSdpParser parser;
    if (parser.attach(param.sdp.c_str()) != 0) {
        CV_LOG(LOG_ERR, "[%p], attach sdp failed, sdp len=%u\n", self, static_cast<unsigned>(param.sdp.size()));
        return -1;
    }
    CSdpHelper helper(&parser);
    const int mediaNum = helper.getMediaTotal();
    // Kind 5 may come without media. The loop skips every media for that kind anyway, so such a
    // call goes straight to configureMuxer with both codec types at -1.
    if (mediaNum <= 0 && param.kind != 5) {
        CV_LOG(LOG_ERR, "[%p], CTransformatPrivateFrame getMediaTotal is 0 \n", self);
        return -1;
    }
    CV_LOG(LOG_DEBUG, "[%p], CTransformatPrivateFrame getMediaTotal is %d \n", self, mediaNum);

    // -1 means that no media of the class was accepted. If several were, the last one decides what
    // the muxer is told.
    int videoType = -1;
    int audioType = -1;
    const uint32_t dst = m_dst_packet_type;
    for (int i = 0; i < mediaNum; ++i) {
        int mediaClass = -1;
        unsigned char realType = 0xFF;
        const int encType = helper.getEncSubType(i, mediaClass, &realType);

        int track = -1;
        // The kind decides which media take part and how they are numbered. Kinds 0 and 2 number
        // by URL, 1 and 3 by position; 0 and 1 also filter by direction. Kind 7 uses fixed slots:
        // a description with audio first and video second gives audio 0 and video 1 under kind 3,
        // but audio 1 and video 0 under kind 7.
        switch (param.kind) {
            case 0:
                if (parser.getSendRecvAttr(i) != CSdpParser::sdpRecvOnly) continue;
                track = parser.getTrackIdByURL(parser.getMediaURLByIndex(i));
                break;
            case 1:
                if (parser.getSendRecvAttr(i) != CSdpParser::sdpSendOnly) continue;
                track = i;
                break;
            case 2: track = parser.getTrackIdByURL(parser.getMediaURLByIndex(i)); break;
            case 3: track = i; break;
            case 7:
                track = mediaClass == kClassVideo ? 0 : mediaClass == kClassAudio ? 1
                        : mediaClass == kClassApplication ? 3 : -1;
                break;
            default: continue;
        }
        // One media without a usable track refuses the whole description; it is not just skipped.
        // Under kind 7 this also happens for a media that is neither video, audio nor application.
        if (!validTrack(track)) {
            CV_LOG(LOG_ERR, "[%p], track id error! trackid=%d \n", self, track);
            return -1;
        }
        if (dst == TRANSFORMAT_RTP) {
            char name[129] = {};
            parser.getPayloadName(i, 0, name, sizeof(name));
            // A disabled media is left before its codec type is noted, so it gets no record and no
            // encoder. Only plain RTP output makes this test.
            if (std::strstr(name, "disable")) {
                CV_LOG(LOG_INFO, "[%p], ignore disable media! mediaIndex=%d \n", self, track);
                continue;
            }
        }
        if (mediaClass == kClassAudio) audioType = encType;
        else if (mediaClass == kClassVideo) videoType = encType;
        int sample = helper.getSample(i);
        int pt = helper.getPayloadType(i);

        TRtpSendParam& rec = m_rtpSendParam[track];
        CStreamParser* enc = m_stream_parser[track].get();
        if (m_onvifPlayBack) {
            // Zero in the first value means that no new play position was given, and the earlier
            // pair is kept.
            if (param.extParam[0] != 0) {
                m_playInfo.playSeq = param.extParam[0];
                m_playInfo.playValue = param.extParam[1];
            }
            if (m_initialised) {
                // Once configured, a playback converter accepts only an update of kind 0 or 2.
                // Anything else ends the whole call with success at the first accepted media,
                // though the play position above has been taken over.
                if (!(param.update && (param.kind == 0 || param.kind == 2))) return 0;
                if (!enc) continue;
                // Fetches the encoder's current values first, so that the comparison is against
                // what is being sent and not against an older record.
                enc->GetRtpSendParam(rec);
                // A real type of 0xFF means unknown and counts as equal. A stream going from 8000
                // to 16000 Hz with the same codec does differ and takes the update branch.
                if (static_cast<int>(rec.encType) == encType && static_cast<int>(rec.hz) == sample &&
                    (realType == 0xFF || realType == rec.realType)) {
                    CV_LOG(LOG_WARN, "[%p], not update sdp, encType:%d, sample:%d, realType:%u \n", self, encType,
                           sample, static_cast<unsigned>(realType));
                } else {
                    CV_LOG(LOG_INFO,
                           "[%p], update sdp, old encType:%d, sample:%d, realType:%u, pt:%d, new encType:%d, "
                           "sample:%d, realType:%u, pt:%d\n",
                           self, static_cast<int>(rec.encType), static_cast<int>(rec.hz),
                           static_cast<unsigned>(rec.realType), rec.pt, encType, sample,
                           static_cast<unsigned>(realType), pt);
                    rec.encType = static_cast<uint32_t>(encType);
                    rec.hz = static_cast<uint32_t>(sample);
                    rec.pt = static_cast<uint8_t>(pt);
                    rec.realType = realType;
                    // This is where a running encoder receives the changed codec, clock and
                    // payload type. The later branch for a configured converter hands it a new TCP
                    // head only.
                    enc->SetRtpSendParam(rec);
                }
            }
        }

        if (mediaClass == kClassAudio) {
            if (isDtmfMediaAttribute(&parser)) {
                m_dtmf.track = track;
                // Needed when the first listed payload is the telephone event. With the types 101
                // and 8, and 101 as the event, pt starts as 101 and the loop changes it to 8; the
                // clock rate is then looked up again by the name of type 8.
                if (parser.getPayloadNum(i) == 2 && pt == m_dtmf.pt) {
                    // The audio payload is the listed type that is not the telephone event.
                    std::list<std::string> formats;
                    parser.getAllPayloadType(i, formats);
                    for (const std::string& f : formats) {
                        const int v = std::atoi(f.c_str());
                        if (v != m_dtmf.pt) {
                            pt = v;
                            break;
                        }
                    }
                    char name[129] = {};
                    if (parser.getPayloadNameByType(i, pt, name, sizeof(name)) > 0) {
                        const int rate = parser.getSampleRateByName(i, name, static_cast<int>(std::strlen(name)));
                        // A rate that cannot be found leaves the value read earlier in place.
                        if (rate > 0) sample = rate;
                    }
                }
            }
            const unsigned int payloads = helper.getPayloadNum(i);
            if (payloads > 1) {
                // A new description replaces what an earlier one offered.
                AudioFormat& af = m_audioFormat[track];
                af.entries.clear();
                for (unsigned int n = 0; n < payloads; ++n) {
                    AudioPayloadEntry e;
                    if (initParserParam(e, {i, static_cast<int>(n), track, &parser}) == 0) af.entries.push_back(e);
                }
                af.examined = 0;
            }
        }

        // The media codec no longer decides the payload type once it is wrapped: 33 is the static
        // type for MP2T in RFC 3551, and 96 is the first of the dynamic range.
        if (dst == TRANSFORMAT_TS_OVER_RTP) pt = 33;
        if (dst == TRANSFORMAT_PS_OVER_RTP) pt = 96;

        const TrackInfo& ti = m_trackInfo[track];
        // Builds the record from scratch, starting from the track's stored sequence number, time
        // and SSRC. Earlier flags and extension data are lost here, so every adjustment below has
        // to follow this line.
        rec = TRtpSendParam(static_cast<uint32_t>(encType), static_cast<uint8_t>(pt), ti.seq, ti.rtpTime, ti.ssrc,
                            static_cast<uint32_t>(sample), 0, 0, nullptr, m_initRelativePts,
                            m_initRelativePts != 0 ? 1 : 0, 0, realType);
        if (mediaClass == kClassAudio) {
            // Packets of sample-based audio are timed by their first sample.
            rec.channels = audioChannels(helper.getAudioToneNum(i));
            rec.sampleBytes = audioSampleBytes(realType);
        }
        if (dst == TRANSFORMAT_RTP_ADAPTER) rec.extFlags |= RTP_EXT_WHOLE_FRAME;
        if (dst == TRANSFORMAT_RTP_PAYLOAD_ONLY) rec.extFlags |= RTP_EXT_PAYLOAD_ONLY;

        CV_LOG(LOG_DEBUG,
               "[%p], CTransformatPrivateFrame m_dst_packet_type is %d, mediaNum :%d, mediaIndex:%d, encType:%d, "
               "sample:%d, pt:%d, initRelativePts:%" PRIu64 ", update:%d, realType:%u\n",
               self, static_cast<int>(dst), mediaNum, track, encType, sample, pt, m_initRelativePts, param.update,
               static_cast<unsigned>(realType));

        // Outputs that use slot 0 need only the record from this loop. Their single encoder is
        // made in configureMuxer, after all media have been seen.
        if (dst != TRANSFORMAT_RTP && dst != TRANSFORMAT_RTP_ADAPTER && dst != TRANSFORMAT_RTP_PAYLOAD_ONLY) continue;

        if (mediaClass == kClassAudio) rec.firstFrameMark = m_firstAudioMark;
        // The record is made anew: it keeps the key-frame element, which the
        // per-frame element steps hand to the encoder with their own.
        if (m_KeyFrameExtra) {
            // Copied into a member because the encoder keeps pointing at the bytes after this
            // call; a local buffer would be gone by then.
            std::memcpy(m_keyFrameHead[track], kKeyFrameElement, sizeof(kKeyFrameElement));
            rec.extFlags |= RTP_EXT_KEYFRAME;
            // The 8 bytes are a 4-byte extension header, whose length field is 1, and one 32-bit
            // word. In that word 0xE0 holds id 14 and length field 0, meaning one data byte; then
            // come the 5 and two bytes of padding.
            rec.setExtraData(m_keyFrameHead[track], 8, 0);
        }
        TcpHeadParam head;
        fillTcpHeadParam(track, head, m_tcpHeadParam);
        // On a repeated call an existing encoder goes on with its numbering and gets just the TCP
        // head. A track that has no encoder yet falls through and gets one.
        if (m_initialised) {
            if (enc) {
                handTcpHead(track, head);
                continue;
            }
            CV_LOG(LOG_ERR, "[%p], invalid stream paraser for trackid = %d\n", self, track);
        }
        CV_LOG(LOG_INFO, "[%p], create_stream_parser, mediaIndex: %d \n", self, track);
        if (create_stream_parser(track, STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_RTP) != 0) {
            CV_LOG(LOG_ERR,
                   "[%p], create_stream_parser for mediaIndex %d ,StreamType_Frame_Auto --> StreamType_RTP failed. \n",
                   self, track);
            return -1;
        }
        // Fetched again, since the pointer read at the top of the loop dates from before the
        // encoder was created.
        enc = m_stream_parser[track].get();
        enc->SetRtpSendParam(rec);
        handTcpHead(track, head);
        // The counters restart together with a new encoder; an encoder kept from an earlier call
        // skips this, and its counts run on.
        m_trackInfo[track].octetCount = 0;
        m_trackInfo[track].packetCount = 0;
        // The record keeps its other flags: 0x2 and 0x8 choose what the encoder sends.
        if (m_KeyFrameExtra) enc->SetRtpExtParam(rec);
    }

    // Has to follow the loop, because it uses the codec types and the records gathered there. The
    // converter counts as configured only once this has succeeded.
    if (configureMuxer(param, videoType, audioType) != 0) return -1;
    m_initialised = 1;
    return 0;
}

// Creates and configures the encoder in slot 0 for outputs that carry all media in one stream. It
// runs at the end of each setParameter that gets through the loop, also on a converter that is
// already configured. -1 makes setParameter fail.
int CTransformatQV::configureMuxer(const TransformatParameterEx& param, int videoType, int audioType) {
    void* self = static_cast<void*>(this);
    TcpHeadParam head;
    switch (m_dst_packet_type) {
        case TRANSFORMAT_TS: {
            TsPackParam ts;
            ts.videoEncType = static_cast<uint32_t>(videoType);
            ts.audioEncType = static_cast<uint32_t>(audioType);
            ts.tsPackNum = 7;
            ts.tsOverHttp = m_tsOverHttp;
            CV_LOG(LOG_DEBUG, "[%p], ts param (video type:%d, audio type:%d)\n", self, videoType, audioType);
            if (create_stream_parser(0, STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_TS) != 0) {
                CV_LOG(LOG_ERR, "[%p], create ts muxer failed\n", self);
                return -1;
            }
            m_stream_parser[0]->SetTsParam(ts);
            // The head mode depends only on the HTTP variant here: 3 with it, 0 without.
            // m_tcpHeadParam plays no part in plain TS.
            fillTcpHeadParam(0, head, m_tsOverHttp ? 3 : 0);
            handTcpHead(0, head);
            return 0;
        }
        case TRANSFORMAT_PS: {
            // With realSdp 0 the codec types found in the description are dropped and the muxer is
            // given 0 for both. That differs from -1, which stands for a media that was not found.
            if (param.realSdp == 0) videoType = audioType = 0;
            PsPackParam ps;
            ps.videoEncType = static_cast<uint32_t>(videoType);
            ps.audioEncType = static_cast<uint32_t>(audioType);
            ps.pesLen = 8000;
            ps.bitRate = 8388608;
            CV_LOG(LOG_INFO, "[%p], ps param, video type:%d, audio type:%d \n", self, videoType, audioType);
            if (create_stream_parser(0, STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_PS) != 0) {
                CV_LOG(LOG_ERR, "[%p], create ps muxer failed\n", self);
                return -1;
            }
            m_stream_parser[0]->SetPsParam(ps);
            fillTcpHeadParam(0, head, 0);
            handTcpHead(0, head);
            return 0;
        }
        case TRANSFORMAT_TS_OVER_RTP: {
            fillTcpHeadParam(0, head, m_tcpHeadParam);
            if (create_stream_parser(0, STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_TS_OVER_RTP) != 0) {
                CV_LOG(LOG_ERR, "[%p], create_stream_parser failed, mediaIndex: %d \n", self, 0);
                return -1;
            }
            // MP2T runs on the 90 kHz clock (RFC 3551) whatever media came first.
            m_rtpSendParam[0].hz = 90000;
            // Set here as well as in the loop, because record 0 may not have been through the
            // loop: a description whose only media is on track 1 fills record 1, while this output
            // takes its record from track 0.
            m_rtpSendParam[0].pt = 33;
            m_stream_parser[0]->SetRtpSendParam(m_rtpSendParam[0]);
            handTcpHead(0, head);
            CV_LOG(LOG_DEBUG, "[%p], config tsoverrtp, video type:%d, audio type:%d \n", self, videoType, audioType);
            TsPackParam ts;
            ts.videoEncType = static_cast<uint32_t>(videoType);
            ts.audioEncType = static_cast<uint32_t>(audioType);
            ts.tsPackNum = 7;
            ts.tsOverHttp = 0;
            m_stream_parser[0]->SetTsParam(ts);
            return 0;
        }
        case TRANSFORMAT_PS_OVER_RTP: {
            // Picks the record that describes the stream: track 1 only if track 0 has no codec and
            // track 1 has one, as with audio alone in slot 1; in all other cases track 0. The
            // encoder itself stays in slot 0, and muxRecord links the two.
            m_psRtpTrack = (m_rtpSendParam[0].encType == 0 && m_rtpSendParam[1].encType != 0) ? 1 : 0;
            TRtpSendParam& rec = m_rtpSendParam[m_psRtpTrack];
            if (param.realSdp == 0) videoType = audioType = 0;
            fillTcpHeadParam(0, head, m_tcpHeadParam);
            if (create_stream_parser(0, STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_PS_OVER_RTP) != 0) {
                CV_LOG(LOG_ERR, "[%p], create_stream_parser failed, mediaIndex %d\n", self, 0);
                return -1;
            }
            // A record filled by the loop already carries 96; this covers one that no media
            // reached, as in a call without media.
            if (rec.pt == 0) rec.pt = 96;
            // A nonzero argument overrides the SSRC of the record. It is also written back to the
            // track values, from which the next setParameter builds its record; otherwise a second
            // call would return to the old SSRC.
            if (param.eventArg1 != 0) rec.ssrc = static_cast<uint32_t>(param.eventArg1);
            m_trackInfo[m_psRtpTrack].ssrc = rec.ssrc;
            // MP2P runs on the 90 kHz clock (RFC 3551) also for audio-only streams.
            rec.hz = 90000;
            // Handed over only now, after payload type, SSRC and clock have their final values.
            m_stream_parser[0]->SetRtpSendParam(rec);
            handTcpHead(0, head);
            CV_LOG(LOG_DEBUG, "[%p], config psoverrtp, video type:%d, audio type:%d, realsdp:%d\n", self, videoType,
                   audioType, param.realSdp);
            PsPackParam ps;
            ps.videoEncType = static_cast<uint32_t>(videoType);
            ps.audioEncType = static_cast<uint32_t>(audioType);
            ps.pesLen = 8000;
            ps.bitRate = 8388608;
            m_stream_parser[0]->SetPsParam(ps);
            return 0;
        }
        case TRANSFORMAT_RTP_JT1078: {
            RtpJTParam jt;
            jt.videoEncType = static_cast<uint32_t>(videoType);
            jt.audioEncType = static_cast<uint32_t>(audioType);
            // The logical channel and the SIM number travel in the PS fields of the parameter
            // structure.
            jt.channel = param.psOption;
            jt.simNum = param.psValue;
            if (create_stream_parser(0, STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_RTPJT) != 0) {
                CV_LOG(LOG_ERR, "[%p], create_stream_parser failed\n", self);
                return -1;
            }
            // The encoder cannot work without these values, so a refusal fails the call. A refused
            // packet size below is only logged, and the call still succeeds.
            if (m_stream_parser[0]->SetParam(jt) != 0) {
                CV_LOG(LOG_ERR, "[%p], JT/T 1078 needs the SIM number and logical channel\n", self);
                return -1;
            }
            if (m_stream_parser[0]->SetPacketSize(m_pktSize) < 0)
                CV_LOG(LOG_ERR, "[%p], packet size %d refused by the encoder of media index %d\n", self, m_pktSize, 0);
            return 0;
        }
        // These outputs got one encoder per track in the loop of setParameter, so nothing is left
        // to do.
        case TRANSFORMAT_RTP:
        case TRANSFORMAT_RTP_ADAPTER:
        case TRANSFORMAT_RTP_PAYLOAD_ONLY: return 0;
        // Reached only after the loop has run, so for an unsupported output the records are
        // already filled when setParameter reports the failure.
        default:
            CV_LOG(LOG_ERR, "[%p], private frame transformat do not support type: %d\n", self,
                   static_cast<int>(m_dst_packet_type));
            return -1;
    }
}

} // namespace Corvalent
} // namespace Norvi
