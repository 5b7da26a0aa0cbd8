/*
 * Turns media frames into RTP packets, one frame at a time. PutFrame lets a cutter chosen by
 * encoding type describe the frame as a list of packet nodes; GetPack then writes header,
 * extension and payload of the current node, and MoveToNextPack steps on. PutStream runs the same
 * path for a muxer's output whose bytes are produced only when a packet is taken. Cutting, length
 * queries and writing all ask ownExtension for the packet's extension, so their sizes agree.
 * Sequence number and marker state carry on from frame to frame, and timestamps count from a base
 * pts.
 */
#include "Frame2Rtp.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "RtpCutter.h"

namespace Norvi {
namespace Corvalent {

namespace {
constexpr int kTsPacketLen = 188;
constexpr uint32_t kDataExtFlags = RTP_EXT_ONVIF | RTP_EXT_NTP | RTP_EXT_KEYFRAME | RTP_EXT_OPERID;
constexpr int kAdtsHeadLen = 7;
constexpr int kAacFrameSamples = 1024;

// Audio whose marker bit starts a talkspurt (RFC 3551 section 4.1). AAC marks
// access-unit ends (RFC 3640); the private formats keep their frame-end marker.
bool isTalkspurtAudio(unsigned int encType) {
    switch (encType) {
    case RTP_ENC_AUDIO:
    case RTP_ENC_MPA:
    case RTP_ENC_L16:
    case RTP_ENC_OPUS:
    case RTP_ENC_PCMA:
    case RTP_ENC_PCM: return true;
    default: return false;
    }
}

// ISO/IEC 14496-3 sampling-frequency index; 0 for the reserved values.
uint32_t adtsSampleRate(unsigned int index) {
    static const uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
    return index < 13 ? rates[index] : 0;
}
} // namespace

CFrame2Rtp::CFrame2Rtp() = default;

CFrame2Rtp::~CFrame2Rtp() = default;

int CFrame2Rtp::SetRtpParams(uint32_t ssrc, uint8_t pt, uint16_t init_seq, uint32_t init_ts, uint32_t hz,
                             uint64_t init_relative_pts, uint8_t firstFrameMark, bool initRelativePtsValid) {
    CV_LOG(LOG_INFO,
           "[%p], SetRtpParams, ssrc:%u, pt:%u, init_seq:%u, init_ts:%u, hz:%u, init_relative_pts:%" PRIu64
           ", firstFrameMark:%d \n",
           static_cast<void*>(this), ssrc, static_cast<unsigned int>(pt), static_cast<unsigned int>(init_seq),
           init_ts, hz, init_relative_pts, static_cast<int>(firstFrameMark));
    m_ssrc = ssrc;
    m_pt = pt;
    m_seq = init_seq;
    m_initTs = init_ts;
    m_hz = hz;
    m_initRelativePts = init_relative_pts;
    // A base pts of 0 counts as not given unless the caller marks it valid; PutFrame then takes
    // the pts of the first frame it cuts as the base.
    m_initPtsSet = initRelativePtsValid || init_relative_pts != 0;
    m_firstFrameMark = firstFrameMark;
    // With this at 0, GetRtpParams called before the next frame returns the initial timestamp and
    // pts unchanged. The two marker states restart too, so the new stream marks its beginning
    // again.
    m_relativePts = 0;
    m_firstFrameMarked = 0;
    m_spurtStarted = false;
    return 0;
}

int CFrame2Rtp::SetSampleLayout(int channels, int sampleBytes) {
    if (channels < 1 || channels > 255 || sampleBytes < 0 || sampleBytes > 4) {
        CV_LOG(LOG_ERR, "[%p], sample layout refused, channels:%d, sample bytes:%d\n", static_cast<void*>(this),
               channels, sampleBytes);
        return -1;
    }
    m_channels = channels;
    m_sampleBytes = sampleBytes;
    return 0;
}

// Bytes of one sample across all channels, the unit that a packet must not split. Stereo L16
// without a configured size gives 2 * 2 = 4. A result of 0 means that the size is unknown or the
// type is not cut by samples.
int CFrame2Rtp::sampleFrameBytes(unsigned int encType) const {
    int bytes = m_sampleBytes;
    switch (encType) {
    case RTP_ENC_L16:
    case RTP_ENC_PCM:
        if (!bytes) bytes = 2;
        break;
    case RTP_ENC_PCMA:
        if (!bytes) bytes = 1;
        break;
    case RTP_ENC_AUDIO: break;  // PCMU and the like: only with a configured sample size
    default: return 0;
    }
    return bytes * m_channels;
}

// Gives each packet the timestamp of its first sample by counting the payload bytes before it:
// with 4 bytes per sample frame and packets of 1400 bytes, the offsets are 0, 350 and 700. If a
// node is missing, the flag stays false and all packets share the frame's timestamp.
void CFrame2Rtp::timeBySamples(int firstIdx, int count, int frameBytes) {
    m_timing.clear();
    int64_t offset = 0;
    for (int i = 0; i < count; ++i) {
        const RtpPackNode* node = m_pack.list().at(firstIdx + i);
        if (!node) return;
        m_timing.push_back({static_cast<uint32_t>(offset / frameBytes), i == count - 1});
        offset += node->payload_len;
    }
    m_perPacketTiming = true;
}

// Splits input holding one or more ADTS frames, cuts each as an access unit of its own and records
// a timestamp offset and end mark per packet. One bad header or length refuses the whole input.
// The result is the number of packets over all the frames.
int CFrame2Rtp::cutAdtsFrames(int firstIdx, const unsigned char* data, int len, int max) {
    if (!data || len < 1) return -1;
    m_timing.clear();
    int count = 0;
    int64_t samples = 0;
    uint32_t rate = 0;
    for (int off = 0; off < len;) {
        const unsigned char* h = data + off;
        const int left = len - off;
        if (left < kAdtsHeadLen || h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) {
            CV_LOG(LOG_ERR, "[%p], no adts header at %d of %d\n", static_cast<void*>(this), off, len);
            return -1;
        }
        // The 13-bit length is spread over three bytes and includes the header: low bits 0 in
        // h[3], 0x40 in h[4] and 0x60 in h[5] give 512 + 3 = 515. It must exceed the header and
        // stay within the input, so the loop moves forward and never past the end.
        const int frameLen = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
        if (frameLen <= kAdtsHeadLen || frameLen > left) {
            CV_LOG(LOG_ERR, "[%p], adts frame length %d at %d of %d\n", static_cast<void*>(this), frameLen, off, len);
            return -1;
        }
        // The rate comes from the first frame and is used for all that follow.
        if (!rate) rate = adtsSampleRate((h[2] >> 2) & 0x0F);
        const int n = rtpCutAac(m_pack.list().head() + firstIdx + count, h, frameLen, max);
        // One node has to remain behind those just filled, because a further ADTS frame would
        // start there.
        if (n < 1 || firstIdx + count + n >= m_pack.list().size()) return -1;
        // Converts the samples before this frame to the RTP clock: at 48000 samples per second and
        // a 90000 Hz clock, the second frame is 1024 * 90000 / 48000 = 1920 later. With a reserved
        // rate index all frames get offset 0.
        const uint32_t ts = rate ? static_cast<uint32_t>(static_cast<uint64_t>(samples) * m_hz / rate) : 0;
        for (int i = 0; i < n; ++i) m_timing.push_back({ts, i == n - 1});
        samples += kAacFrameSamples;  // the cutter sends only one-block frames
        count += n;
        off += frameLen;
    }
    // A single packet needs no entry of its own, since the frame's timestamp and its last-packet
    // mark give the same result.
    m_perPacketTiming = count > 1;
    return count;
}

int CFrame2Rtp::GetRtpParams(uint32_t& ssrc, uint8_t& pt, uint16_t& seq, uint32_t& ts, uint32_t& hz,
                             uint64_t& init_relative_pts, uint8_t& firstFrameMark) const {
    ssrc = m_ssrc;
    pt = m_pt;
    seq = m_seq;
    ts = rtpTimestampAt(m_initTs, m_relativePts, m_hz);
    hz = m_hz;
    // The pts that belongs to ts, so that handing the values back to
    // SetRtpParams continues the timestamps instead of moving them on again.
    init_relative_pts = m_initRelativePts + static_cast<uint64_t>(m_relativePts);
    firstFrameMark = m_firstFrameMark;
    return 0;
}

int CFrame2Rtp::SetExtHeader(uint32_t flags, const unsigned char* data, int len) {
    // Without any of the four data kinds the whole word is cleared; with at least one it is kept
    // as given, other bits included.
    m_extFlags = (flags & kDataExtFlags) ? flags : 0;
    if (data && len != 0) {
        struct Store {
            uint32_t flag;
            unsigned int profile;
            unsigned char* bytes;
            bool* have;
            int size;
        } stores[] = {{RTP_EXT_ONVIF, 0xABAC, m_onvifExt, &m_haveOnvif, 16},
                      {RTP_EXT_NTP, 0xABAD, m_ntpExt, &m_haveNtp, 16},
                      {RTP_EXT_KEYFRAME, 0xBEDE, m_keyFrameExt, &m_haveKeyFrame, 8},
                      {RTP_EXT_OPERID, 0xABAE, m_operIdExt, &m_haveOperId, 8}};
        // The element names its own kind; data of an unknown kind goes by the flags.
        const unsigned int profile = len < 0 || len >= 2 ? loadBe16(data) : 0;
        Store* to = nullptr;
        for (Store& st : stores)
            if (st.profile == profile) to = &st;
        // When the profile matches no store, the first kind in table order whose flag is set takes
        // the data, so ONVIF wins over NTP if both are set.
        for (size_t i = 0; !to && i < sizeof stores / sizeof stores[0]; ++i)
            if (flags & stores[i].flag) to = &stores[i];
        if (to) {
            if (len >= 0 && len < to->size) {
                CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
            } else {
                // Exactly the store's size is copied; anything behind it in longer data is
                // ignored.
                std::memcpy(to->bytes, data, static_cast<size_t>(to->size));
                *to->have = true;
            }
        }
    }
    return 0;
}

// The room that the flags alone take from payload packets. The key-frame element is left out
// because it travels in a head packet without payload. Elements brought by the frame type are not
// known here; cut() allows for them frame by frame.
int CFrame2Rtp::flagExtensionLen() const {
    if (((m_extFlags & RTP_EXT_ONVIF) && m_haveOnvif) || ((m_extFlags & RTP_EXT_NTP) && m_haveNtp)) return 16;
    if ((m_extFlags & RTP_EXT_OPERID) && m_haveOperId) return 8;
    return 0;
}

int CFrame2Rtp::SetInitRelativePts(uint64_t pts) {
    m_initRelativePts = pts;
    m_initPtsSet = true;
    return 0;
}

int CFrame2Rtp::SetMaxRtpPackLen(int len) {
    if (len < kMinPacketLen || len > kMaxPacketLen) {
        CV_LOG(LOG_ERR, "[%p], set MaxRtpPackLen %d is abnormal\n", static_cast<void*>(this), len);
        return -1;
    }
    const RtpPacketLimits next = rtpPacketLimits(len);
    const int ext = flagExtensionLen();
    // With an extension active, a length above the MTU value is refused unless it is the one
    // already set, so repeating the current setting succeeds.
    if (ext > 0 && len > kUdpMtuPacketLen && len != m_limits.packetLen) {
        CV_LOG(LOG_WARN, "[%p], set MaxRtpPackLen %d abnormal, the packet will exceed MTU \n",
               static_cast<void*>(this), next.cutRoom(ext));
        return -1;
    }
    m_limits = next;
    CV_LOG(LOG_DEBUG, "[%p], m_maxPayloadLen = %d\n", static_cast<void*>(this), m_limits.cutRoom(ext));
    return 0;
}

int CFrame2Rtp::cut(RtpPackNode* start, const unsigned char* data, unsigned int len, unsigned int encType,
                    unsigned int frameType) {
    const int n = static_cast<int>(len);
    // Every payload packet of the frame has room for the largest element any of them carries.
    // Without flags only frame types 1 and 2 bring an element.
    const bool plain = m_extFlags == 0 && frameType != 1 && frameType != 2;
    const int firstPayload = m_keyHeadPacket ? 1 : 0;
    // Two packets are enough to find the maximum: the operation-id element sits on the first
    // payload packet only, and the other elements are the same on every payload packet. The answer
    // depends on the frame state that PutFrame stores before it calls this method.
    const int ext = plain ? 0 : std::max(ownExtension(firstPayload, nullptr), ownExtension(firstPayload + 1, nullptr));
    const int max = m_limits.cutRoom(ext);
    switch (encType) {
    case RTP_ENC_H264: return rtpCutH264(start, data, n, frameType, 0, max);
    case RTP_ENC_H264_SVC: return rtpCutH264(start, data, n, frameType, 1, max);
    case RTP_ENC_MPEG4: return rtpCutMpeg4(start, data, n, max);
    case RTP_ENC_JPEG: return corvalent_stmp_RtpCutJpeg(start, data, n, max);
    // Packets hold whole TS packets, so a receiver can start at any of them: room for 1400 bytes
    // gives 7 * 188 = 1316.
    case RTP_ENC_TS: return rtpCutEqual(start, data, n, max / kTsPacketLen * kTsPacketLen);
    case RTP_ENC_ASSIST:
        m_assistHead[0] = static_cast<unsigned char>(frameType);
        return corvalent_stmp_RtpCutAssistFrame(start, data, n, m_assistHead, max, frameType != 15);
    case RTP_ENC_H265: return corvalent_stmp_RtpCutH265(start, data, n, max);
    case RTP_ENC_MPV: return rtpCutMpv(start, data, n, max);
    case RTP_ENC_MPA: return rtpCutMpa(start, data, n, max);
    // The ADTS cutter finds its nodes by index from the list's head, so it gets firstPayload
    // instead of start; both name the same node.
    case RTP_ENC_AAC: return cutAdtsFrames(firstPayload, data, n, max);
    case RTP_ENC_L16: {
        if (n < 1) {
            CV_LOG(LOG_ERR, "[%p], len = %d is invalid\n", static_cast<void*>(this), n);
            return -1;
        }
        // The samples are swapped in place: work on a private copy, reused while it is big enough.
        if (!m_l16Copy.valid() || m_l16Copy.capacity() < len) {
            m_l16Copy = CMediaFrame(len, CMediaFrame::packetMemory);
            if (!m_l16Copy.valid()) {
                CV_LOG(LOG_ERR, "[%p], not enough mem, len = %d\n", static_cast<void*>(this), n);
                return -1;
            }
        }
        m_l16Copy.resize(0);
        if (!data || m_l16Copy.putBuffer(data, len) != len) {
            CV_LOG(LOG_ERR, "[%p], not enough mem, len = %d\n", static_cast<void*>(this), n);
            return -1;
        }
        // Packets of whole samples of every channel; each is timed by its first sample.
        const int frameBytes = sampleFrameBytes(encType);
        // The room is rounded down to whole sample frames: 1398 bytes with 4 per frame become
        // 1396. The divisor is at least 1 because L16 falls back to 2-byte samples.
        const int count = rtpCutL16(start, m_l16Copy.getBuffer(), n, frameType, max / frameBytes * frameBytes);
        if (count > 0) timeBySamples(firstPayload, count, frameBytes);
        return count;
    }
    case RTP_ENC_AUDIO:
    case RTP_ENC_PCMA:
    case RTP_ENC_PCM: {
        const int frameBytes = sampleFrameBytes(encType);
        // Without a known sample size the bytes are cut anywhere, and all packets keep the frame's
        // timestamp.
        if (frameBytes < 1) return rtpCutEqual(start, data, n, max);
        const int count = rtpCutEqual(start, data, n, max / frameBytes * frameBytes);
        if (count > 0) timeBySamples(firstPayload, count, frameBytes);
        return count;
    }
    case RTP_ENC_DATA:
    case RTP_ENC_PRIVATE_VIDEO:
    case RTP_ENC_PS:
    case RTP_ENC_VIDEO_PAYLOAD:
    case RTP_ENC_PRIVATE_AUDIO:
    case RTP_ENC_OPUS:
    case RTP_ENC_AUDIO_PAYLOAD: return rtpCutEqual(start, data, n, max);
    default:
        // The count limits logging to the first unknown type. Once it is above 0, the general
        // failure message in PutFrame stays silent as well.
        ++m_invalidTypeCount;
        if (m_invalidTypeCount <= 1)
            CV_LOG(LOG_WARN, "[%p], encType invalid, encType:%d, num:%d\n", static_cast<void*>(this),
                   static_cast<int>(encType), static_cast<int>(m_invalidTypeCount));
        return -1;
    }
}

int CFrame2Rtp::PutFrame(const unsigned char* data, unsigned int len, unsigned int encType, uint64_t ptsMs,
                         unsigned int frameType) {
    // Nothing of an earlier frame stays current, whatever happens below.
    m_pack.clear();
    m_stream = nullptr;
    m_streamSpan = nullptr;
    m_keyHeadPacket = false;
    RtpPackNode* start = m_pack.list().head();
    const bool keyHead = (m_extFlags & RTP_EXT_KEYFRAME) && m_haveKeyFrame && isKeyFrameType(static_cast<int>(frameType));
    if (keyHead) {
        // The head node stays an empty packet that carries the key-frame head.
        resetPackNode(start);
        start = nextPackNode(start);
        if (!start) {
            CV_LOG(LOG_ERR, "[%p], expand_list failed\n", static_cast<void*>(this));
            return -1;
        }
    }
    // The elements of this frame's packets decide the room the cutter gets.
    m_lastEncType = encType;
    m_curFrameType = frameType;
    m_keyHeadPacket = keyHead;
    m_perPacketTiming = false;
    // The cutters take lengths as int, so a larger frame is refused before cut() converts it.
    const int n = len > static_cast<unsigned int>(INT_MAX) ? -1 : cut(start, data, len, encType, frameType);
    if (n > 0) {
        // The empty key-frame head packet counts as one of the frame's packets. Until this call
        // the list has no current packet, so a failed cut leaves nothing to take.
        m_pack.start(n + (keyHead ? 1 : 0));
        if (!m_initPtsSet) {
            m_initRelativePts = ptsMs;
            m_initPtsSet = true;
        }
        // The unsigned difference read as signed lets a frame lie before the base: a base of 1000
        // and a pts of 960 give -40.
        m_relativePts = static_cast<int64_t>(ptsMs - m_initRelativePts);
        return 0;
    }
    m_keyHeadPacket = false;
    m_perPacketTiming = false;
    if (m_invalidTypeCount == 0)
        CV_LOG(LOG_WARN, "[%p], CFrame2Rtp::PutFrame error for encType: %d, ret: %d\n", static_cast<void*>(this),
               static_cast<int>(encType), n);
    return -1;
}

int CFrame2Rtp::PutStream(IPackStream& stream, unsigned int encType, uint64_t ptsMs, unsigned int frameType) {
    // Only these cutters cut without reading the bytes.
    if (encType != RTP_ENC_TS && encType != RTP_ENC_PS) {
        m_pack.clear();
        m_stream = nullptr;
        m_streamSpan = nullptr;
        CV_LOG(LOG_ERR, "[%p], CFrame2Rtp::PutStream error for encType: %d\n", static_cast<void*>(this),
               static_cast<int>(encType));
        return -1;
    }
    const unsigned char* span = stream.streamSpan();
    // PutFrame clears the stream members at its start, so they can be set only after it returns.
    // The nodes then hold addresses within the span that serve as offsets, and the stream object
    // must stay alive with the same frame until its packets are taken.
    const int r = PutFrame(span, stream.streamLen(), encType, ptsMs, frameType);
    if (r == 0) {
        m_stream = &stream;
        m_streamSpan = span;
    }
    return r;
}

int CFrame2Rtp::writePayload(const RtpPackNode* node, unsigned char* buf, int buflen) {
    if (!m_stream) return makePayload(node, buf, buflen, 1);
    // The cutters of streams make plain runs.
    if (node->head_len != 0 || node->iov_count != 0 || node->payload_len < 0 || node->payload_len > buflen ||
        (node->payload_len > 0 && !node->payload)) {
        CV_LOG(LOG_ERR, "[%p], invalid packlen:%d, buflen:%d \n", static_cast<void*>(this), node->payload_len,
               buflen);
        return -1;
    }
    if (node->payload_len == 0) return 0;
    // The address less the start of the span is the position in the muxer's output. With packets
    // of 1316 bytes the second one asks for offset 1316, and the span itself is not read.
    const unsigned int offset = static_cast<unsigned int>(node->payload - m_streamSpan);
    if (!m_stream->writeStream(offset, static_cast<unsigned int>(node->payload_len), buf)) {
        CV_LOG(LOG_ERR, "[%p], stream write failed, offset:%u, len:%d \n", static_cast<void*>(this), offset,
               node->payload_len);
        return -1;
    }
    return node->payload_len;
}

int CFrame2Rtp::GetPackCount() { return m_pack.count(); }

// Returns the length of the packer's own element for packet idx and, when out is given, writes it
// there. Measuring and writing share this one function, so a change to the order or the conditions
// affects cutting, length queries and output alike. The buffer behind out must hold 16 bytes.
int CFrame2Rtp::ownExtension(int idx, unsigned char* out) const {
    // One element per packet (an RTP packet has one header extension), tried in
    // this order; each is written from its own store only.
    const unsigned int ft = m_curFrameType;
    const bool typeExt = ft == 1 || ft == 2;
    const int firstPayload = m_keyHeadPacket ? 1 : 0;
    if (m_keyHeadPacket && idx == 0) {
        if (out) {
            std::memcpy(out, m_keyFrameExt, 8);
            // The length field counts 32-bit words after the 4-byte head, so an 8-byte element has
            // 1 and a 16-byte one has 3, whatever the stored data said.
            storeBe16(out + 2, 1);
        }
        return 8;
    }
    const unsigned char* sixteen = nullptr;
    if ((m_extFlags & RTP_EXT_ONVIF) && m_haveOnvif) sixteen = m_onvifExt;
    else if ((m_extFlags & RTP_EXT_NTP) && m_haveNtp) sixteen = m_ntpExt;
    if (sixteen) {
        if (out) {
            std::memcpy(out, sixteen, 16);
            storeBe16(out + 2, 3);
            // The last two bytes of the copy carry the frame type for types 1 and 2; otherwise the
            // stored bytes stand.
            if (typeExt) storeBe16(out + 14, ft);
        }
        return 16;
    }
    // Types 1 and 2 bring an element even when no flag asks for one. Its middle 10 bytes come from
    // held ONVIF data, else from held NTP data, else they are zero. Private video is exempt.
    if (typeExt && m_lastEncType != RTP_ENC_PRIVATE_VIDEO) {
        if (out) {
            const unsigned char* held = m_haveOnvif ? m_onvifExt : m_haveNtp ? m_ntpExt : nullptr;
            out[0] = 0xAB;
            out[1] = 0xAC;
            storeBe16(out + 2, 3);
            if (held) std::memcpy(out + 4, held + 4, 10);
            else std::memset(out + 4, 0, 10);
            storeBe16(out + 14, ft);
        }
        return 16;
    }
    // This is reached only when nothing above applied, and it concerns the first payload packet
    // alone, so later packets of the frame are shorter in their headers.
    if ((m_extFlags & RTP_EXT_OPERID) && m_haveOperId && idx == firstPayload) {
        if (out) {
            std::memcpy(out, m_operIdExt, 8);
            storeBe16(out + 2, 1);
        }
        return 8;
    }
    return 0;
}

unsigned int CFrame2Rtp::packLen(const RtpPackNode* node, int idx) const {
    return static_cast<unsigned int>(kRtpHeaderLen + ownExtension(idx, nullptr) + getPackLen(node));
}

unsigned int CFrame2Rtp::GetCurPackLen() {
    const RtpPackNode* cur = current();
    return cur ? packLen(cur, m_pack.index()) : 0;
}

unsigned int CFrame2Rtp::GetAllPackLen() {
    return m_pack.total([this](const RtpPackNode* n, int i) { return packLen(n, i); });
}

// bufferLen has to be exactly what GetCurPackLen returned, since any other length fails at the
// end. The method does not move on: a second call for the same packet writes it again under the
// next sequence number.
int CFrame2Rtp::GetPack(unsigned char* buffer, unsigned int bufferLen) {
    const RtpPackNode* cur = current();
    if (!cur) return 0;
    const int len = bufferLen > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(bufferLen);
    if (!buffer || len < kRtpHeaderLen) {
        CV_LOG(LOG_ERR, "[%p], invalid rtphead len:%d, bufferlen:%d \n", static_cast<void*>(this), kRtpHeaderLen,
               len);
        return -1;
    }
    const bool last = m_pack.last();
    // The key-frame head packet gets index -1 here and so no timing entry; it uses the frame's own
    // timestamp.
    const int payloadIdx = m_pack.index() - (m_keyHeadPacket ? 1 : 0);
    const PacketTiming* timing = m_perPacketTiming && payloadIdx >= 0 && payloadIdx < static_cast<int>(m_timing.size())
                                     ? &m_timing[static_cast<size_t>(payloadIdx)]
                                     : nullptr;
    const bool spurt = isTalkspurtAudio(m_lastEncType);
    const bool auEnd = timing ? timing->auEnd : last;
    // Talkspurt audio is marked on its first packet after SetRtpParams only. With
    // m_firstFrameMark, only the last packet of the first frame is marked. Otherwise the marker
    // closes an access unit, which is the frame's last packet unless per-packet timing says more,
    // as with several AAC frames in one input.
    const bool marker = spurt ? !m_spurtStarted : m_firstFrameMark ? (last && !m_firstFrameMarked) : auEnd;
    // Unsigned addition lets the timestamp wrap at 32 bits, as RTP timestamps do.
    const uint32_t ts = rtpTimestampAt(m_initTs, m_relativePts, m_hz) + (timing ? timing->tsOffset : 0);
    RtpHeaderWriter head(buffer, static_cast<size_t>(len));
    head.fixed(rtpFixedFields(marker, m_pt, m_seq, ts, m_ssrc));
    const int off = kRtpHeaderLen;

    unsigned char ext[16];
    const int extLen = ownExtension(m_pack.index(), ext);
    if (extLen > 0 && len - off < extLen) {
        const char* what = m_keyHeadPacket && m_pack.index() == 0 ? "[%p], invalid keyFrame headlen:%d, bufferlen:%d \n"
                           : extLen == 16                   ? "[%p], invalid onvif headlen:%d, bufferlen:%d \n"
                                                            : "[%p], invalid operid headlen:%d, bufferlen:%d \n";
        CV_LOG(LOG_ERR, what, static_cast<void*>(this), extLen, len - off);
        return -1;
    }
    // An extension element from the cutter (the JPEG SOF) follows the packer's
    // own inside the one header extension, which then covers both; alone, its
    // head word is the extension's head.
    const int nodeExt = cur->ext_head_len;
    // A cutter's element must have its 4-byte head and a length in whole 32-bit words, because the
    // header extension is counted in such words.
    if (nodeExt > 0 && (nodeExt < 4 || (nodeExt & 3) || !cur->ext_head)) {
        CV_LOG(LOG_ERR, "[%p], Getpack fail, bufferlen: %d, len: %d \n", static_cast<void*>(this), len - off,
               nodeExt);
        return -1;
    }
    if (extLen > 0 || nodeExt > 0) {
        head.beginExtension(loadBe16(extLen > 0 ? ext : cur->ext_head));
        if (extLen > 0) head.extensionBytes(ext + 4, static_cast<size_t>(extLen - 4));
        // Standing alone, the cutter's element has already given its head to the extension, so 4
        // bytes are skipped. Behind the packer's own, its head is kept as data: 16 and 8 bytes
        // make 12 + 8 = 20, or 5 words.
        const int skip = extLen > 0 ? 0 : 4;
        if (nodeExt > 0) head.extensionBytes(cur->ext_head + skip, static_cast<size_t>(nodeExt - skip));
        head.endExtension();
    }
    const int r = head.failed() ? -1 : writePayload(cur, head.cursor(), static_cast<int>(head.left()));
    // The written bytes must fill the buffer exactly. This also catches a packet whose announced
    // length and real content differ, before it takes a sequence number.
    if (r < 0 || static_cast<int>(head.size()) + r != len || len != static_cast<int>(bufferLen)) {
        CV_LOG(LOG_ERR, "[%p], Getpack fail, bufferlen: %d, len: %d \n", static_cast<void*>(this),
               len - off - extLen, r);
        return -1;
    }
    // Only a packet that was written takes a sequence number.
    ++m_seq;
    // The marker states change only after a successful write, so a packet that failed can be tried
    // again with the same marker.
    if (marker && m_firstFrameMark) m_firstFrameMarked = 1;
    if (spurt) m_spurtStarted = true;
    return len;
}

int CFrame2Rtp::MoveToNextPack() { return m_pack.moveNext(); }

} // namespace Corvalent
} // namespace Norvi
