// The per-frame steps of the private-frame converters: checks and
// adjustments before a frame goes to its encoder, the RTP header extensions,
// and the RTCP sender counters while packets are handed out.
#include <climits>
#include <cmath>
#include <cstring>

#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/PVFrameInternal.h"
#include "Media/Transformat/TransformatPV.h"
#include "Protocol/Rtp/RtpHeader.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Guards every index into the per-track arrays; the valid range is 0 to kMaxMediaCount - 1.
bool validTrack(int t) { return t >= 0 && t < kMaxMediaCount; }
bool isMediaType(int t) { return t == 'A' || isVideoFrameType(t); }
// Private-frame codes of the codecs the TS and PS multiplexers carry.
bool muxableCode(CodecMedia media, int code) {
    // The test for a positive code comes first because the callers pass -1 when a frame has no
    // buffer, and the cast would turn that into a huge code.
    return code > 0 && rowMuxCodec(codecByPvCode(media, static_cast<unsigned int>(code))) != MUX_CODEC_NONE;
}

constexpr uint32_t kNtpUnixOffset = 2208988800u;  // seconds from 1900 to 1970
// At most one of these three bits is set at a time, since they share the extension data of a
// record. RTP_EXT_KEYFRAME is left out on purpose: clearing this mask must not touch it.
constexpr uint32_t kDataExtBits = RTP_EXT_ONVIF | RTP_EXT_NTP | RTP_EXT_OPERID;

// A frame time that has whole seconds in 64 bits: not negative, not NaN, below 2^64.
bool usableSeconds(double t) { return t >= 0.0 && t < 18446744073709551616.0; }

} // namespace

// The multiplexed kinds keep record and encoder apart: the encoder sits on index 0 while the
// record is the one muxRecord names. Callers therefore index m_rtpSendParam with this result but
// m_stream_parser with the media index.
int CTransformatQV::extensionRecord(int mediaIndex) const {
    return isMultiplexed() ? muxRecord() : mediaIndex;
}

// Prepares the frame's track in a fixed order before the base class encodes it: time, multiplexer
// checks, audio payload, header extension, telephone-event switch. Each step changes encoder
// parameters that must be in place when CTransformat::putPacket runs. Returns -1 for a refused
// frame, otherwise the base class's result.
int CTransformatQV::putPacket(int mediaIndex, CMediaFrame& frame) {
    void* self = static_cast<void*>(this);
    if (!validTrack(mediaIndex)) {
        CV_LOG(LOG_ERR, "[%p], putPacket : invalid trackId:%d\n", self, mediaIndex);
        return -1;
    }
    const int type = frame.getType();
    unsigned char* buf = frame.getBuffer();
    const unsigned int usize = frame.size();
    // The frame readers take an int length, so a larger size is cut to INT_MAX rather than turning
    // negative.
    const int size = usize > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(usize);

    // Stored under the caller's media index, before the multiplexed kinds fold it to 0, so each
    // track keeps its own time. Without real UTC the zone offset is taken off: an offset of 28800
    // moves the time back eight hours. An unknown zone counts as offset 0 here and does not refuse
    // the frame.
    if (m_StaticFrameUtc) {
        double utc = 0.0;
        if (m_utcSupport) {
            utc = frame.getRealUtc();
        } else {
            TimeZone zone{};
            const int offset = get_timeZone(m_timeZome, zone) == 0 ? zone.offset : 0;
            utc = frame.getUtc() - offset;
        }
        m_trackInfo[mediaIndex].frameUtc = utc;
    }

    if (isMultiplexed()) {
        if (!isMediaType(type)) return -1;
        const int enc = buf ? CQVFrame::GetFrameEnc(buf, size) : -1;
        // The codec is checked until one video frame passes; later ones go through unexamined. A
        // refused frame leaves the flag at 0, so the next one is checked again.
        if (type != 'A' && !m_videoChecked) {
            if (muxableCode(CODEC_MEDIA_VIDEO, enc)) {
                m_videoChecked = 1;
            } else {
                if (can_log_error(m_videoErrLog))
                    CV_LOG(LOG_ERR, "[%p], unsupported video encType=%d\n", self, enc);
                return -1;
            }
        } else if (type == 'A' && !m_audioChecked) {
            // Stands before the general codec check so that G711A for a destination other than PS
            // over RTP gets its own message and its own error counter.
            if (enc == PV_AUDIO_G711A && m_dst_packet_type != TRANSFORMAT_PS_OVER_RTP) {
                if (can_log_error(m_g711aErrLog)) CV_LOG(LOG_ERR, "[%p], G711A only support rtpps\n", self);
                return -1;
            }
            if (!muxableCode(CODEC_MEDIA_AUDIO, enc)) {
                if (can_log_error(m_audioErrLog))
                    CV_LOG(LOG_ERR, "[%p], unsupported audio encType=%d\n", self, enc);
                return -1;
            }
            m_audioChecked = 1;
        }
        // From here on the index means the encoder, and the audio choice, extension and
        // telephone-event steps below all work on track 0.
        mediaIndex = 0;
    } else if (m_singleIndex) {
        mediaIndex = 0;
    }

    // Happens once, on the first frame that reaches index 0 of a plain RTP destination: its
    // timestamp becomes the common starting point of the encoders on 3 and 4. Frames of other
    // tracks that come earlier leave the request pending.
    if (m_SyncPts && m_dst_packet_type == TRANSFORMAT_RTP && mediaIndex == 0) {
        const uint64_t pts = frame.getPts(0);
        for (int i : {3, 4})
            if (m_stream_parser[i]) m_stream_parser[i]->SetInitRelativePts(pts);
        m_SyncPts = 0;
    }

    AudioFormat& af = m_audioFormat[mediaIndex];
    if (!af.examined) {
        // Set before anything can fail, so the choice is tried on the track's first frame only. A
        // first frame without a buffer is refused, and the next one skips this block.
        af.examined = 1;
        if (!buf) {
            CV_LOG(LOG_WARN, "[%p], fram is invalid \n", self);
            return -1;
        }
        chooseAudioPayload(mediaIndex, frame);
    }

    // The result is dropped deliberately: a frame whose extension cannot be built is still sent,
    // just without it.
    if (m_onvifPlayBack || m_rtpExtraNtp || m_rtpExtraOperId) {
        (void)setRtpExtraData(mediaIndex, frame);
    } else {
        dropStaleExtensions(mediaIndex);
    }

    if (m_dtmf.present && m_dst_packet_type == TRANSFORMAT_RTP && mediaIndex == m_dtmf.track) {
        // Subtype 15 selects the telephone-event payload, other assist frames keep the current
        // state, and a frame of another type goes back to -1. For the sequence X/15, X/15, A the
        // encoder is switched on the first frame, left alone on the second and switched back on
        // the third.
        int wanted = -1;
        if (type == 'X') {
            const int sub = buf ? CQVFrame::GetAssistFrameSubType(buf, size) : -1;
            wanted = sub == 15 ? 15 : m_dtmf.subType;
        }
        if (wanted != m_dtmf.subType) {
            m_dtmf.subType = wanted;
            switchDtmfPayload(mediaIndex, wanted);
        }
    }
    return CTransformat::putPacket(mediaIndex, frame);
}

// Reads the encode code and sampling rate from the audio frame's extension items and looks for the
// offered payload that has both. A match is written to the track's record and to its encoder;
// without one both stay as they were.
void CTransformatQV::chooseAudioPayload(int track, CMediaFrame& frame) {
    void* self = static_cast<void*>(this);
    unsigned char* buf = frame.getBuffer();
    const unsigned int usize = frame.size();
    // The header bytes at 4 and 22 are read below, so a frame shorter than the header must leave
    // here. This also covers a null buffer that reports size 0.
    if (usize < static_cast<unsigned int>(CQVFrame::kHeaderLen) || usize > static_cast<unsigned int>(INT_MAX)) return;
    const int size = static_cast<int>(usize);
    // Only an audio frame whose head the readers accept is looked into.
    int bodyLen = 0;
    if (buf[4] != 0xF0 || CQVFrame::GetHeaderLength(buf, size, bodyLen) < CQVFrame::kHeaderLen || bodyLen < 0) return;

    // Walk the items, so that bytes inside other items are never taken for a tag.
    const int extLen = buf[22];
    const unsigned char* ext = buf + CQVFrame::kHeaderLen;
    unsigned int realType = 0;
    unsigned int rate = 0;
    for (int p = 0; p < extLen;) {
        const unsigned char* item = ext + p;
        const int left = extLen - p;
        // This item needs four bytes, with the encode code at 2 and the rate code at 3. A
        // shortened one ends the search without a choice.
        if (item[0] == 0x83) {
            if (left < 4) {
                CV_LOG(LOG_WARN, "[%p], parseAudioInfo error len:%d\n", self, size);
                return;
            }
            realType = item[2];
            rate = freqcode2freq(item[3]);
            break;
        }
        // The longer form carries its own length in byte 1, which must be at least 5 and fit into
        // what is left; the codes sit one byte further on than in the 0x83 item.
        if (item[0] == 0x8C) {
            if (left < 5 || item[1] < 5 || item[1] > left) {
                CV_LOG(LOG_WARN, "[%p], parseAudioInfoex error len:%d\n", self, size);
                return;
            }
            realType = item[3];
            rate = freqcode2freq(item[4]);
            break;
        }
        // An item whose length cannot be told ends the walk. Code and rate are then still 0, so
        // only an entry with both at 0 could match.
        const int step = privateFrameItemLength(item, left, false);
        if (step < 0) break;
        p += step;
    }

    AudioFormat& af = m_audioFormat[track];
    for (const AudioPayloadEntry& e : af.entries) {
        // Both values must agree, because one codec may be offered at several rates. With entries
        // 14 at 8000 Hz and 14 at 16000 Hz, a frame of code 14 at 16000 Hz takes the second.
        if (e.sampleRate != rate || e.realType != realType) continue;
        TRtpSendParam& rec = m_rtpSendParam[track];
        rec.hz = e.sampleRate;
        rec.realType = e.realType;
        rec.encType = e.encType;
        rec.pt = e.pt;
        rec.channels = e.channels;
        rec.sampleBytes = audioSampleBytes(e.realType);
        if (CStreamParser* enc = m_stream_parser[track].get()) {
            // Starts from the encoder's own parameters instead of the record, so that running
            // values such as init_seq, which countPackets relies on, are not set back.
            TRtpSendParam cur;
            enc->GetRtpSendParam(cur);
            cur.hz = e.sampleRate;
            cur.realType = e.realType;
            cur.encType = e.encType;
            cur.pt = e.pt;
            cur.channels = rec.channels;
            cur.sampleBytes = rec.sampleBytes;
            enc->SetRtpSendParam(cur);
        }
        // This destroys the entry that e refers to and ends the validity of the loop's iterators,
        // so the return must follow directly.
        af.entries.clear();
        return;
    }
}

void CTransformatQV::dropStaleExtensions(int track) {
    if (!validTrack(track)) return;
    TRtpSendParam& rec = m_rtpSendParam[extensionRecord(track)];
    // Nothing to take back, which spares the encoder a parameter update on every ordinary frame.
    if (!(rec.extFlags & kDataExtBits)) return;
    rec.extFlags &= ~kDataExtBits;
    // The key-frame element uses the same extra data, so when its bit remains its eight bytes are
    // put back in place of the removed element.
    if (rec.extFlags & RTP_EXT_KEYFRAME) rec.setExtraData(m_keyFrameHead[extensionRecord(track)], 8, 0);
    else rec.setExtraData(nullptr, 0, 0);
    if (CStreamParser* enc = m_stream_parser[track].get()) enc->SetRtpExtParam(rec);
}

// Tries the options in the order replay, NTP, operation id and builds the first that applies; the
// others are not looked at for this frame. Each path ends in handOver or dropStaleExtensions, so
// no element of an earlier frame stays switched on.
int CTransformatQV::setRtpExtraData(int track, CMediaFrame& frame) {
    void* self = static_cast<void*>(this);
    if (!validTrack(track)) {
        CV_LOG(LOG_ERR, "[%p], setRtpExtraData : invalid mediaIndex:%d\n", self, track);
        return -1;
    }
    const int recIndex = extensionRecord(track);
    TRtpSendParam& rec = m_rtpSendParam[recIndex];
    CStreamParser* enc = m_stream_parser[track].get();
    // Kept between frames and shared by the replay and NTP elements. The replay branch reads byte
    // 13 as the sequence byte it last sent, so the buffer must not be cleared up front.
    unsigned char* ext = m_extData16[recIndex];
    const int type = frame.getType();

    auto handOver = [&](uint32_t flag, unsigned char* data, int len) {
        rec.extFlags = (rec.extFlags & ~kDataExtBits) | flag;
        rec.setExtraData(data, len, 0);
        if (enc) enc->SetRtpExtParam(rec);
    };
    // A failed step sends no extension of its kind rather than the previous frame's.
    auto fail = [&]() {
        handOver(0, nullptr, 0);
        return -1;
    };

    if (m_onvifPlayBack) {
        const double t = m_utcSupport ? frame.getRealUtc() : frame.getUtc();
        uint32_t seconds = 0;
        if (!usableSeconds(t)) {
            CV_LOG(LOG_ERR, "[%p], frame utc:%f is not a usable time\n", self, t);
            return fail();
        }
        if (m_utcSupport) {
            // Added in 64 bits and then cut to the 32 bits of the NTP field: 1700000000 becomes
            // 3908988800, and from 2085978496 on the value wraps to start again at 0.
            seconds = static_cast<uint32_t>(static_cast<uint64_t>(std::floor(t)) + kNtpUnixOffset);
        } else {
            TimeZone zone{};
            if (get_timeZone(m_timeZome, zone) != 0) {
                CV_LOG(LOG_ERR, "[%p], Time Zone Error: timeZoneSeq=%d!\n", self, m_timeZome);
                return fail();
            }
            // The frame time is local here. A negative offset works too, because unsigned
            // arithmetic wraps: subtracting -3600 adds an hour.
            seconds = static_cast<uint32_t>(static_cast<uint64_t>(std::floor(t)) + kNtpUnixOffset -
                                            static_cast<int64_t>(zone.offset));
        }
        const uint32_t fraction = getLower32BitsNtpTime(t);
        // Video and audio are compared with their own last time, as the two may be interleaved
        // with different times. A jump of more than one second in either direction counts, exactly
        // one second does not. The last times start at 0.0, so the first frame of present-day
        // material is a gap.
        bool gap = false;
        if (isVideoFrameType(type)) {
            gap = std::fabs(t - m_playInfo.lastVideoTime) > 1.0;
            m_playInfo.lastVideoTime = t;
        } else if (type == 'A') {
            gap = std::fabs(t - m_playInfo.lastAudioTime) > 1.0;
            m_playInfo.lastAudioTime = t;
        }
        const unsigned char seqByte = static_cast<unsigned char>(m_playInfo.playSeq & 0xFF);
        unsigned char flags = 0;
        if (isKeyFrameType(type)) flags |= 0x80;
        if (frame.getFrameFlag() & 1) flags |= 0x40 | 0x10;
        // Must run before byte 13 is overwritten below, as it compares with the previous element.
        // A key frame after a gap gets 0xA0; a new playSeq sets the bit even when the times run on
        // smoothly.
        if (gap || ext[13] != seqByte) flags |= 0x20;
        storeBe16(ext, 0xABAC);
        // The length counts 32-bit words after the four-byte head: 3 words plus the head make the
        // 16 bytes handed over.
        storeBe16(ext + 2, 3);
        storeBe32(ext + 4, seconds);
        storeBe32(ext + 8, fraction);
        ext[12] = flags;
        ext[13] = seqByte;
        ext[14] = 0;
        ext[15] = 0;
        CV_LOG(LOG_CIRCUIT,
               "[%p], [seq:%d], frameType %#x, data_utc: %lf, s_utc: %u, e_utc: %u, d:%u, playCSeq:%u, realUtc:%d\n",
               self, frame.getSequence(), static_cast<unsigned>(type), t, seconds, fraction, (flags >> 5) & 1u,
               m_playInfo.playSeq, m_utcSupport);
        handOver(RTP_EXT_ONVIF, ext, 16);
        return 0;
    }
    if (m_rtpExtraNtp && m_dst_packet_type == TRANSFORMAT_RTP) {
        const double t = frame.getUtc();
        if (!usableSeconds(t)) {
            CV_LOG(LOG_ERR, "[%p], frame utc:%f is not a usable time\n", self, t);
            return fail();
        }
        TimeZone zone{};
        if (get_timeZone(m_timeZome, zone) != 0) {
            CV_LOG(LOG_ERR, "[%p], Time Zone Error: timeZoneSeq=%d!\n", self, m_timeZome);
            return fail();
        }
        const uint32_t seconds = static_cast<uint32_t>(static_cast<uint64_t>(std::floor(t)) + kNtpUnixOffset -
                                                       static_cast<int64_t>(zone.offset));
        const uint32_t fraction = getLower32BitsNtpTime(t);
        storeBe16(ext, 0xABAD);
        storeBe16(ext + 2, 3);
        storeBe32(ext + 4, seconds);
        storeBe32(ext + 8, fraction);
        // Nothing of an earlier replay element travels in this one.
        std::memset(ext + 12, 0, 4);
        CV_LOG(LOG_CIRCUIT, "[%p], [seq:%d]frameType %c, data_utc: %lf, s_utc: %u, e_utc: %u\n", self,
               frame.getSequence(), static_cast<char>(type), t, seconds, fraction);
        handOver(RTP_EXT_NTP, ext, 16);
        return 0;
    }
    if (m_rtpExtraOperId && m_dst_packet_type == TRANSFORMAT_RTP_ADAPTER) {
        unsigned char* op = m_operIdExt[recIndex];
        storeBe16(op, 0xABAE);
        storeBe16(op + 2, 1);
        storeBe32(op + 4, frame.getOperId());
        // An id of 0 sets no flag, which also switches off the element of an earlier frame that
        // had an id.
        handOver(frame.getOperId() != 0 ? static_cast<uint32_t>(RTP_EXT_OPERID) : 0u, op, 8);
        return 0;
    }
    // The options that are on do not apply to this destination.
    dropStaleExtensions(track);
    return 0;
}

// Changes payload type, clock rate and encoder type on the encoder only. The track's record keeps
// the audio values, which is what makes the way back possible; writing the telephone-event values
// there would lose them.
int CTransformatQV::switchDtmfPayload(int track, int subType) {
    if (!validTrack(track)) return 0;
    CStreamParser* enc = m_stream_parser[track].get();
    TRtpSendParam p;
    if (enc) enc->GetRtpSendParam(p);
    p.initRelativePtsValid = 1;
    if (subType == 15) {
        p.pt = static_cast<uint8_t>(m_dtmf.pt);
        p.hz = static_cast<uint32_t>(m_dtmf.sampleRate);
        p.encType = RTP_ENC_ASSIST;
    } else {
        const TRtpSendParam& audio = m_rtpSendParam[track];
        p.pt = audio.pt;
        p.hz = audio.hz;
        p.encType = audio.encType;
    }
    if (enc) enc->SetRtpSendParam(p);
    return 0;
}

int CTransformatQV::getPacket(int mediaIndex, CMediaFrame& frame) {
    // Must fold the index as putPacket does, or the packets would be looked for on an encoder that
    // never got the frame.
    if (isMultiplexed() || m_singleIndex) mediaIndex = 0;
    const int r = CTransformat::getPacket(mediaIndex, frame);
    // Counted when handed out, so every packet counts once however the caller
    // keeps its frames.
    if (r == 0 && isRtpCounted()) countPackets(extensionRecord(mediaIndex), mediaIndex, frame);
    return r;
}

// Adds the packets and their payload octets, without RTP headers, to the track's counters. Buffers
// with TCP heads are walked packet by packet; the others are worked out from sequence numbers and
// header lengths. An encoder that is not a CStreamEnc is not counted.
void CTransformatQV::countPackets(int track, int mediaIndex, const CMediaFrame& packet) {
    if (!validTrack(track) || !validTrack(mediaIndex)) return;
    CStreamEnc* enc = dynamic_cast<CStreamEnc*>(m_stream_parser[mediaIndex].get());
    const unsigned char* p = packet.getBuffer();
    const unsigned int size = packet.size();
    if (!enc || !p || size == 0) return;
    TrackInfo& t = m_trackInfo[track];
    const int headType = enc->tcpHeadParam().headType;
    if (headType == 1 || headType == 2) {
        const unsigned int headLen = headType == 1 ? 4u : 2u;
        unsigned int off = 0;
        while (off + headLen <= size) {
            // The length is the last two bytes of either head: at offset 2 of the four-byte head,
            // at offset 0 of the two-byte one.
            const unsigned int len = loadBe16(p + off + headLen - 2);
            // A length that runs past the buffer ends the walk; what was counted before it stays
            // counted.
            if (len > size - off - headLen) break;
            const long payload = rtpPayloadOctets(p + off + headLen, len);
            if (payload >= 0) {
                ++t.packetCount;
                t.octetCount += static_cast<uint32_t>(payload);
            }
            off += headLen + len;
        }
        return;
    }
    // Without heads the packets of a frame lie back to back: their number is
    // the sequence numbers they took, their headers as long as the first
    // payload packet's. Two elements sit in one packet only: the key-frame
    // element in an empty packet of its own before the picture, and the
    // operation id in the first payload packet.
    const long firstPayload = rtpPayloadOctets(p, size);
    if (firstPayload < 0) return;
    TRtpSendParam& cur = m_countParam;
    enc->GetRtpSendParam(cur);
    const unsigned int firstSeq = loadBe16(p + 2);
    // Relies on init_seq being the number after the frame's last packet. The 16-bit cast carries
    // the count over the wrap: first 65534 and next 3 give 5 packets.
    unsigned int count = static_cast<uint16_t>(cur.init_seq - firstSeq);
    if (count == 0) count = 1;
    uint64_t headers = 0;
    unsigned int off = 0;
    unsigned int left = count;
    unsigned int headerLen = size - static_cast<unsigned int>(firstPayload);
    // Takes the empty key-frame packet off first, then measures the header of the packet behind
    // it. For 2044 bytes in three packets with headers of 20, 12 and 12, the sum reaches 44 and
    // 2000 octets are counted.
    if (left > 1 && rtpExtensionProfile(p, size) == 0xBEDE && headerLen < size) {
        headers += headerLen;
        off = headerLen;
        --left;
        const long payload = rtpPayloadOctets(p + off, size - off);
        if (payload >= 0) headerLen = size - off - static_cast<unsigned int>(payload);
    }
    headers += headerLen;
    // The first payload packet's full header is already added, so the eight bytes come off for the
    // remaining ones only. The bound of 20 is the 12-byte fixed header plus the element.
    if (rtpExtensionProfile(p + off, size - off) == 0xABAE && headerLen >= 20) headerLen -= 8;
    headers += static_cast<uint64_t>(headerLen) * (left - 1);
    t.packetCount += count;
    // If the estimated headers reach the buffer size, 0 is added instead of letting the
    // subtraction wrap.
    t.octetCount += headers < size ? static_cast<uint32_t>(size - headers) : 0u;
}

// Sorts out frames before the base converter sees them, so that a bare head cannot use up the
// track's single audio examination or switch the telephone-event payload back. A skipped head
// returns 0 like a success, although nothing was encoded.
int CTransformatQVInterleave::putPacket(int mediaIndex, CMediaFrame& frame) {
    if (!frame.valid()) return -1;
    // The 6-byte heads of an interleaved source carry no media.
    if (frame.size() == 6) return 0;
    return CTransformatQV::putPacket(mediaIndex, frame);
}

} // namespace Corvalent
} // namespace Norvi
