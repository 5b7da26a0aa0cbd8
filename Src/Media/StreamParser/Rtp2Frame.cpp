// RTP depacketiser.
#include "Media/StreamParser/Rtp2Frame.h"

#include <cinttypes>
#include <cstring>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/CodecAnalyseInternal.h"
#include "Util/ByteIO.h"
#include "Util/CodecTable.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Rebuilds media frames from RTP packets. PutPacket parses the header, filters by payload type,
// checks the sequence numbers and appends the payload to a node list; a marker bit or a new
// timestamp closes the frame, and makeMaker picks the code that reshapes the list for the
// encoding. Transport and program streams pass through their own demultiplexer, set up by
// SetRtpParams. After a frame is reported, the caller reads it with GetFrame or TakeFrameBlock and
// then calls Reset, which may find another frame ready and set m_pending. The nodes point into the
// packets, so packet memory must outlive the list.
constexpr int kTsUnit = 188;
// First byte of RTSP interleaved framing. As 0x24 it cannot be mistaken for RTP version 2, whose
// first byte lies in 0x80..0xBF.
constexpr uint8_t kInterleaveMagic = '$';
constexpr int kInterleaveHead = 4;
constexpr uint16_t kExtReplay = 0xABAC;
constexpr uint16_t kExtOperId = 0xABAE;
constexpr uint8_t kReplayFinalBit = 0x10;
// Sequence steps backward by at most this much are late packets, not a restart.
constexpr uint16_t kMaxMisorder = 100;
// Forward steps up to this much are counted as missing packets; a longer
// jump is a restart of the numbering, whose size says nothing about loss.
constexpr uint16_t kMaxDropout = 3000;

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// The %p format wants a plain void pointer; the const is cast away for logging alone.
void* self(const void* p) { return const_cast<void*>(p); }

// L16 samples arrive in network byte order: -1 without data, -2 for an odd length.
int swapL16(uint8_t* p, int len) {
    if (!p || len <= 0) return -1;
    if (len & 1) return -2;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (int i = 0; i + 1 < len; i += 2) {
        const uint8_t t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
#endif
    return 0;
}

// Types come as letters or as small numbers, and both forms count as video. 'A' is tested by the
// callers, so any other type moves neither program stream counter.
bool psVideoType(int t) { return t == 'P' || t == 'I' || t == 'B' || t == 'J' || t == 1 || t == 2 || t == 4; }

} // namespace

CRtp2Frame::CRtp2Frame() { CV_LOG(LOG_INFO, "[%p], create Rtp2Frame\n", self(this)); }

CRtp2Frame::~CRtp2Frame() = default;

// May be called again in mid-stream: rates and channels below 1 and a video clock of 0 keep the
// earlier value. A payload type of 255 turns the filter in PutPacket off. The object holds one
// demultiplexer of a kind, and asking for a second returns -1.
int CRtp2Frame::SetRtpParams(int encType, uint8_t pt, int audioRate, int channels, uint32_t videoClock) {
    CV_LOG(LOG_INFO,
           "[%p], SetRtpParams, enc_type:%d, pt:%u, audio_sample_rate:%d, tone_num:%d, video_sample_rate:%u \n",
           self(this), encType, pt, audioRate, channels, videoClock);
    // Has to come before the type and rates change: the ticks gathered so far were counted with
    // the old clock and would be converted wrongly with the new one.
    rebasePts();
    m_enc_type = static_cast<uint32_t>(encType);
    m_pt = pt;
    if (audioRate >= 1) m_audioRate = static_cast<uint32_t>(audioRate);
    if (channels >= 1) m_channels = static_cast<uint32_t>(channels);
    if (videoClock != 0) m_videoClock = videoClock;
    if (encType == RTP_ENC_TS) {
        if (m_ts_parser) {
            CV_LOG(LOG_ERR, "[%p], ts_parser valid\n", self(this));
            return -1;
        }
        m_ts_parser.reset(new CTs2Frame());
        // Passes on a source given before the demultiplexer existed; SetBlockSource covers the
        // other order.
        m_ts_parser->SetBlockSource(m_blockSource);
    } else if (encType == RTP_ENC_PS) {
        if (m_ps_parser) {
            CV_LOG(LOG_ERR, "[%p], ps_parser valid\n", self(this));
            return -1;
        }
        m_ps_parser.reset(new CPs2Frame());
        m_ps_parser->SetBlockSource(m_blockSource);
    }
    return 0;
}

// ---- pts ----

void CRtp2Frame::rebasePts() {
    // Turns the time reached so far into the new base and starts counting ticks from zero, so a
    // change of clock or ratio bends the time line without a jump.
    m_ptsBase = static_cast<int64_t>(runningPts());
    m_ptsTicks = 0;
}

uint64_t CRtp2Frame::runningPts() const { return ptsAt(m_ptsTicks); }

// Milliseconds from the base plus all ticks since it. Converting the sum avoids piling up
// rounding: three steps of 3000 at 90000 Hz give 100 ms, while rounding each one would give 99. A
// clock of 0 holds the time at the base.
uint64_t CRtp2Frame::ptsAt(int64_t ticks) const {
    const uint32_t clock = isAudio() ? m_audioRate : m_videoClock;
    if (clock == 0) return static_cast<uint64_t>(m_ptsBase);
    return static_cast<uint64_t>(m_ptsBase + ticks * 1000 / static_cast<int64_t>(clock));
}

int CRtp2Frame::SetFramePts(uint64_t pts) {
    m_ptsBase = static_cast<int64_t>(pts);
    m_ptsTicks = 0;
    // Set here as well, so that GetFramePts gives the new time before another packet arrives.
    m_frameinfo.pts = pts;
    return 0;
}

int CRtp2Frame::SetPtsRatio(double ratio) {
    if (ratio > 0.0) {
        rebasePts();
        // The fraction is cut off: 2.5 works as 2. PutPacket applies the ratio to video steps, not
        // to audio. A ratio of 0 or less is ignored, still with result 0.
        m_ptsRatio = static_cast<uint32_t>(ratio);
    }
    return 0;
}

// ---- packets in ----

int CRtp2Frame::PutPacket(const uint8_t* packet, int length) {
    if (!packet) {
        CV_LOG(LOG_ERR, "[%p], CRtp2Frame::PutPacket buf:%p or frameinfo:%p is null\n", self(this), self(packet),
               self(&m_frameinfo));
        return -1;
    }
    // Nothing has been read from the packet yet, so the caller can offer the same one again after
    // Reset.
    if (m_pending) return 2;  // the caller takes the ready frame first
    if (packet[0] == kInterleaveMagic && length > kInterleaveHead) {
        packet += kInterleaveHead;
        length -= kInterleaveHead;
    }
    if (length < static_cast<int>(kRtpFixedHeaderLen)) {
        CV_LOG(LOG_ERR, "[%p], CRtp2Frame::PutPacket input invalid. len[%d]\n", self(this), length);
        return -1;
    }
    RtpHeader h;
    const RtpHeaderStatus st = readRtpHeader(packet, static_cast<size_t>(length), h);
    if (st != RtpHeaderStatus::ok) {
        CV_LOG(LOG_WARN, "[%p], malformed rtp packet dropped, status:%d, len:%d\n", self(this), static_cast<int>(st),
               length);
        return -1;
    }
    const uint16_t seq = h.sequence;
    const uint32_t ts = h.timestamp;
    RtpFrameInfo& fi = m_frameinfo;

    // Payload-type filter.
    if (m_pt != 255 && h.payloadType != m_pt && m_enc_type != RTP_ENC_PRIVATE_VIDEO &&
        m_enc_type != RTP_ENC_PRIVATE_AUDIO) {
        // Foreign packets in a shared numbering must move m_last_seq on, or our next packet would
        // look like a gap. With last 100, a foreign 103 counts two missing packets and marks the
        // frame as damaged.
        if (fi.m_rtp_count != 0 && m_foreignShares) {
            const uint16_t ahead = static_cast<uint16_t>(seq - m_last_seq);
            if (ahead == 0 || static_cast<uint16_t>(m_last_seq - seq) <= kMaxMisorder) return 0;
            if (ahead != 1) {
                countMissing(ahead);
                m_lost = 1;
            }
            m_last_seq = seq;
        } else if (!m_foreignDecided) {
            // Until the question is settled, the latest foreign number is kept to compare with our
            // next packet.
            m_foreignSeq = seq;
            m_foreignSeen = 1;
        }
        return 0;
    }

    // Do packets of other types share our numbering? Learnt from the first
    // one: ours goes on right behind it. Decided before the continuity check,
    // so the foreign packet that taught it is no gap.
    if (!m_foreignDecided && m_foreignSeen) {
        // Settled once and not asked again. Foreign 41 followed by our 42 means a shared
        // numbering; m_last_seq then becomes 41, so that 42 follows on directly.
        m_foreignDecided = 1;
        m_foreignShares = seq == static_cast<uint16_t>(m_foreignSeq + 1);
        if (m_foreignShares && fi.m_rtp_count != 0) m_last_seq = static_cast<uint16_t>(m_foreignSeq);
    }
    m_foreignSeen = 0;

    const bool newTs = fi.m_rtp_count != 0 && ts != static_cast<uint32_t>(fi.m_last_ts);
    // The first packet counts as a change too: there is no earlier number to compare with, so
    // neither a gap nor a time step comes from it.
    const bool ssrcChanged = fi.m_rtp_count == 0 || h.ssrc != m_ssrc;
    const bool gap = !ssrcChanged && seq != static_cast<uint16_t>(m_last_seq + 1);
    // Unsigned 16-bit distance, right across the wrap: from 65535 to 1 it is 2, one packet
    // missing.
    const uint16_t ahead = static_cast<uint16_t>(seq - m_last_seq);
    // With last 500, number 450 is 50 back and dropped. Number 300 is 200 back, too far to be
    // late, and goes on as a gap; its forward distance of 65336 is then too long for countMissing
    // to count.
    if (gap && (ahead == 0 || static_cast<uint16_t>(m_last_seq - seq) <= kMaxMisorder)) {
        // A duplicate or a late packet: its frame is gone already.
        CV_LOG(LOG_DEBUG, "[%p], late or duplicate rtp seq:%u, last:%u dropped\n", self(this), seq, m_last_seq);
        return 0;
    }
    // A gap between frames drops the unfinished one below; TS frames do not
    // follow the packets, their demultiplexer sees the loss itself.
    const bool dropUnfinished = gap && newTs && !m_reportLossOnly && !m_ts_parser;

    // Frame end by timestamp, before this packet changes any state: after a
    // result of 2 the same packet comes again.
    if (m_count > 0 && newTs && !m_ts_parser && !dropUnfinished) {
        // Closes a frame whose marker was lost or not sent. The result 2 leaves this packet
        // unused; once the caller has taken the frame and called Reset, the list is empty and the
        // same packet passes this step.
        const int r = make_frame();
        if (r < 0) {
            if (!m_badTypeCount) CV_LOG(LOG_WARN, "[%p], make frame failed, ret = %d\n", self(this), r);
            return -1;
        }
        if (m_ps_parser) {
            // A program stream unit can hold no frame at all. make_mpeg2ps_frame has emptied the
            // list by then, so the packet can open the next unit.
            if (r == 1) return 2;
            // The unit was consumed without a frame: this packet starts afresh.
        } else if (r != 2 && r != 3) {
            return 2;
        }
    }

    // Within a frame the mark is sticky, so one gap taints all its later packets. In report-only
    // mode it waits for GetFrame or TakeFrameBlock to read it.
    if (newTs && !m_reportLossOnly) m_lost = 0;  // a new frame starts clean
    // A new source brings its own numbering, so the jump is not counted as loss.
    if (ssrcChanged) {
        CV_LOG(LOG_DEBUG, "[%p], RTP SSRC CHANGES from [%08x] to [%08x]\n", self(this), m_ssrc, h.ssrc);
    } else if (gap) {
        countMissing(ahead);
        bool clean = false;
        if (dropUnfinished) {
            // The lost packets may include the end of the old frame, so what was gathered cannot
            // be completed. If this packet opens a frame, the new one is whole from its first byte
            // and stays unmarked; otherwise its start may be missing and it is marked.
            dropFrame();
            clean = isFrameStart(h.payload, static_cast<int>(h.payloadLen)) == 0;
        }
        if (!m_reportLossOnly) seq_disorder(m_last_seq, seq);
        if (!clean) m_lost = 1;
    }

    if (fi.m_rtp_count == 0) {
        // Makes the first time step 0, so the stream starts at the base.
        fi.m_last_ts = ts;
        m_lost = 0;
    }
    // The result is not used: a packet without usable payload adds no node, yet its number,
    // timestamp and SSRC still count below. Otherwise the next packet would look like a gap.
    insert_packet(packet, length, h);

    // Signed steps: a backward step (B-frames) stays one; the sum is never truncated.
    const int32_t step = ssrcChanged ? 0 : static_cast<int32_t>(ts - static_cast<uint32_t>(fi.m_last_ts));
    // Read as signed 32 bits, the step is right across the timestamp wrap: from 0xFFFFFF00 to
    // 0x00000100 it is +512.
    if (isAudio())
        m_ptsTicks += step;
    else
        m_ptsTicks += static_cast<int64_t>(step) * m_ptsRatio;
    fi.pts = runningPts();

    if (m_lost)
        CV_TRACE("[%p], lost pack happen!! seq:%u,m_last_seq:%u,m_rtp_count:%" PRIu64 ",now_ts:%u,m_last_ts:%" PRIu64
                 ",m_pt:%u,rtp_hd->pt:%u \n",
                 self(this), seq, m_last_seq, fi.m_rtp_count, ts, fi.m_last_ts, m_pt, h.payloadType);

    // Updated after the checks and the time step have used the old values; an early return with 2
    // above leaves them as they were.
    fi.m_last_ts = ts;
    m_ssrc = h.ssrc;
    m_last_seq = seq;
    ++fi.m_rtp_count;

    // The marker bit is not looked at for a transport stream. Units left behind a finished frame
    // stay in the list for Reset.
    if (m_ts_parser) return feedTs() == 1 ? 1 : 0;

    // m_lost stays set until the marker or a new timestamp, so the packets that follow in the same
    // frame end here as well.
    if (m_lost && m_discardIfLost && !m_reportLossOnly) {
        // Discard mode: the rest of a damaged frame goes too.
        dropFrame();
        if (h.marker) m_lost = 0;
        return 4;
    }
    if (h.marker) {
        const int r = make_frame();
        if (r < 0) {
            if (!m_badTypeCount) CV_LOG(LOG_WARN, "[%p], make frame err for ret(%d)\n", self(this), r);
            return -1;
        }
        if (r == 1) return 1;
        if (m_ps_parser) {
            // Empties the list so the next packet starts a unit instead of joining this one.
            clearList();  // the unit held no frame
            return 0;
        }
        return r == 2 || r == 3 ? 3 : 0;
    }
    // In this mode a packet is a frame of its own, so neither marker nor timestamp is waited for.
    if (m_enc_type == RTP_ENC_ASSIST && m_assistPerPacket) {
        const int r = make_frame();
        if (r < 0) return -1;
        return r == 1 ? 1 : 0;
    }
    return 0;
}

// ahead is at least 1, since both callers sort out duplicates first. From 101 to 105 it is 5, so 4
// are missing; 3000 still counts 2999, and 3001 counts none.
void CRtp2Frame::countMissing(uint16_t ahead) {
    // Each missing number counts once; a jump too long to be loss is a
    // restart of the numbering.
    const uint32_t missing = ahead <= kMaxDropout ? static_cast<uint32_t>(ahead - 1) : 0;
    m_lossRecent += missing;
    m_lossTotal += missing;
}

// Stores pointers, not bytes: node and extension head refer to the caller's packet until the frame
// is taken or the list cleared.
int CRtp2Frame::insert_packet(const uint8_t* packet, int length, const RtpHeader& h) {
    (void)packet;
    (void)length;
    const int payloadLen = static_cast<int>(h.payloadLen);
    // The H.264 makers look at the NAL header and, for fragments, the byte behind it, so a single
    // byte is not enough.
    if ((m_enc_type == RTP_ENC_H264 || m_enc_type == RTP_ENC_H264_SVC) && payloadLen < 2) {
        CV_LOG(LOG_WARN, "[%p], rtp_len[%d] is abnormal, need to larger than 2\n", self(this), payloadLen);
        return -1;
    }
    if (payloadLen <= 0) {
        CV_LOG(LOG_WARN, "[%p], len: %d, rtp_header_size: %d, padding: %d\n", self(this), payloadLen,
               static_cast<int>(h.headerLen), static_cast<int>(h.paddingLen));
        return -1;
    }
    if (h.extension) {
        const uint8_t* ext = h.extensionData;
        const size_t extLen = h.extensionLen;
        if (h.extensionProfile == kExtReplay) {
            // A zero leaves the earlier value standing. Byte 8 is read only when the extension is
            // long enough, and its mark is held until GetFrame or Reset clears it.
            if (extLen >= 4 && loadBe32(ext) != 0) m_frameUtc = loadBe32(ext);
            if (extLen >= 9 && (ext[8] & kReplayFinalBit)) m_finalMark = 1;
        } else if (h.extensionProfile == kExtOperId) {
            if (extLen >= 4 && loadBe32(ext) != 0) m_frameinfo.operId = loadBe32(ext);
        }
    }
    // clearList resets the count but keeps the nodes, so they are used again from the head, and
    // resetPackNode wipes what the last frame left. A new node is needed when a frame is longer
    // than those before.
    RtpPackNode* n = m_count == 0 ? m_list.head() : nextPackNode(node(m_count - 1));
    if (!n) {
        CV_LOG(LOG_ERR, "[%p], expand pack list failed\n", self(this));
        return -1;
    }
    resetPackNode(n);
    // The maker gets the extension with its head, so the pointer steps back over the head and the
    // length includes it. One longer than kJpegExtMax is left out, while the payload is kept.
    if (m_enc_type == RTP_ENC_JPEG && h.extension) {
        const int whole = static_cast<int>(h.extensionLen + kRtpExtensionHeadLen);
        if (whole <= kJpegExtMax) {
            n->ext_head = h.extensionData - kRtpExtensionHeadLen;
            n->ext_head_len = whole;
        } else {
            CV_LOG(LOG_ERR, "[%p], stream code error for ext_len: %d \n", self(this), whole);
        }
    }
    n->rtp = h.payload;
    n->rtp_len = payloadLen;
    ++m_count;
    return 0;
}

// Gives 0 when the payload opens a frame, -1 when it does not or when this cannot be told for the
// encoding. PutPacket uses it to decide whether a frame that follows a gap is whole.
int CRtp2Frame::isFrameStart(const uint8_t* p, int len) const {
    if (!p) return -1;
    switch (m_enc_type) {
    case RTP_ENC_H264:
    case RTP_ENC_H264_SVC: {
        if (len < 2) return -1;
        const int t = p[0] & 31;
        // Single NAL units: slices, SEI, parameter sets and access unit delimiters. A first byte
        // of 0x67 gives type 7, an SPS, and so a start.
        if (t == 1 || t == 5 || t == 6 || t == 7 || t == 8 || t == 9 || t == 15) return 0;
        // A fragment (FU-A) starts a NAL unit when the top bit of its second byte is set: 0x7C
        // 0x85 does.
        if (t == 28) return p[1] & 0x80 ? 0 : -1;
        // In an aggregate (STAP-A) byte 0 is its own header and bytes 1 and 2 a size, so the first
        // NAL header is byte 3.
        if (t == 24 && len >= 4) {
            const int u = p[3] & 31;
            return u == 7 || u == 8 ? 0 : -1;
        }
        return -1;
    }
    case RTP_ENC_H265: {
        if (len < 3) return -1;
        const int t = (p[0] & 0x7E) >> 1;
        // VPS, SPS, PPS or prefix SEI. The type sits in bits 1 to 6 of the first byte: 0x42 gives
        // 33, an SPS.
        if (t == 32 || t == 33 || t == 34 || t == 39) return 0;
        // H.265 fragments have a two-byte NAL header, which puts the start bit in byte 2.
        if (t == 49) return p[2] & 0x80 ? 0 : -1;
        return -1;
    }
    case RTP_ENC_JPEG:
        // Bytes 1 to 3 hold the fragment offset, which is 0 in the first packet of a picture.
        return len >= 4 && p[1] == 0 && p[2] == 0 && p[3] == 0 ? 0 : -1;
    case RTP_ENC_PRIVATE_VIDEO:
    case RTP_ENC_PRIVATE_AUDIO:
        return len > 4 && CQVFrame::CheckFrameHeadFlag(p, 4, false) == 0 ? 0 : -1;
    default:
        return -1;
    }
}

// Skips one frame number per gap, however many packets are gone, so the reader sees a break. For a
// program stream the video counter takes it.
void CRtp2Frame::seq_disorder(uint16_t last, uint16_t now) {
    uint32_t& seq = m_ps_parser ? m_psVideoSeq : m_frameinfo.frameSeq;
    CV_LOG(LOG_WARN, "[%p], enctype[%d] discover lost frame seq %d, last rtp seq %u, now rtp seq %u\n", self(this),
           m_enc_type, seq, last, now);
    ++seq;
}

// Makes a frame from each packet by itself, with no payload type filter, sequence check or time
// line. Reset has to come between two packets, or the second joins the list of the first.
int CRtp2Frame::PutPacketToRaw(const uint8_t* packet, int length) {
    if (!packet) {
        CV_LOG(LOG_ERR, "[%p], CRtp2Frame::PutPacket buf is null \n", self(this));
        return -1;
    }
    if (m_pending) return 2;  // the caller takes the ready frame first
    if (packet[0] == kInterleaveMagic && length >= kInterleaveHead + 1) {
        packet += kInterleaveHead;
        length -= kInterleaveHead;
    }
    if (length <= static_cast<int>(kRtpFixedHeaderLen)) {
        CV_LOG(LOG_ERR, "[%p], CRtp2Frame::PutPacket input invalid. len[%d]\n", self(this), length);
        return -1;
    }
    RtpHeader h;
    if (readRtpHeader(packet, static_cast<size_t>(length), h) != RtpHeaderStatus::ok) {
        CV_LOG(LOG_WARN, "[%p], malformed rtp packet dropped, len:%d\n", self(this), length);
        return -1;
    }
    if (insert_packet(packet, length, h) < 0) return -1;
    const int r = make_frame();
    if (r < 0) return -1;
    return r == 1 ? 1 : 0;
}

// ---- frames ----

int CRtp2Frame::makeMaker() {
    RtpPackNode* first = m_list.head();
    switch (m_enc_type) {
    case RTP_ENC_H264:
    case RTP_ENC_H264_SVC:
        return rtpMakeH264(first, m_count, &m_hdvideo, m_enc_type == RTP_ENC_H264_SVC, m_discardIfLost);
    case RTP_ENC_MPEG4:
        return rtpMakeMpeg4(first, m_count, &m_hdvideo);
    case RTP_ENC_JPEG:
        return rtpMakeJpeg(first, m_count, &m_hdvideo);
    case RTP_ENC_TS:
        return feedTs();
    case RTP_ENC_ASSIST:
        return rtpMakeAssist(first, m_count, &m_assistType, m_assistHeadFlag);
    case RTP_ENC_DATA: {
        const int r = rtpMakeCopy(first, m_count, &m_hdvideo);
        m_assistType = 13;
        return r;
    }
    case RTP_ENC_H265:
        return rtpMakeH265(first, m_count, &m_hdvideo, m_discardIfLost);
    case RTP_ENC_PRIVATE_VIDEO:
    case RTP_ENC_AUDIO:
    case RTP_ENC_PRIVATE_AUDIO:
    case RTP_ENC_L16:
    case RTP_ENC_RECV_ONLY:
    case RTP_ENC_OPUS:
    case RTP_ENC_PCMA:
    case RTP_ENC_PCM:
        return rtpMakeCopy(first, m_count, &m_hdvideo);
    case RTP_ENC_MPV:
        return corvalent_stmp_RtpMakeMpeg2(first, m_count, &m_hdvideo);
    case RTP_ENC_PS:
        return make_mpeg2ps_frame();
    case RTP_ENC_MPA:
        return rtpMakeMpa(first, m_count, &m_audioInfo);
    case RTP_ENC_AAC: {
        // A packet can carry several AUs, but a frame holds one. The first is made here and Reset
        // makes the others one by one, with m_aacAu as the position.
        m_aacAus = rtpAacAuCount(first);
        m_aacAu = 0;
        const int r = makeAacAu(0);
        // Without this, Reset would go on to the next AU of a packet that could not be read.
        if (r < 0) m_aacAus = 0;
        return r;
    }
    case RTP_ENC_VORBIS:
        return corvalent_stmp_RtpMakeVorbis(first, m_count, &m_vorbis);
    default:
        // Counted so that the warning appears once; other messages about failed frames also stay
        // silent while the count is not zero.
        ++m_badTypeCount;
        if (m_badTypeCount <= 1)
            CV_LOG(LOG_WARN, "[%p], CRtp2Frame enc_type[%d] not right, num = %d!\n", self(this), m_enc_type,
                   m_badTypeCount);
        return -1;
    }
}

int CRtp2Frame::makeAacAu(int au) {
    RtpPackNode* first = m_list.head();
    uint32_t newRate = 0;
    uint32_t index = 0;
    // AU 0 also covers a packet without AUs to make (an empty frame).
    const int r = au == 0 ? rtpMakeAac(first, m_count, m_audioRate, m_channels, &m_audioInfo, &newRate)
                          : rtpMakeAacAu(first, m_count, au, m_audioRate, m_channels, &m_audioInfo, &newRate, &index);
    if (r < 0) return r;
    // What the stream itself says wins over the values from SetRtpParams, and later AUs are read
    // with it.
    if ((newRate > 0 && newRate != m_audioRate) || (m_audioInfo.channels > 0 && m_audioInfo.channels != m_channels)) {
        CV_LOG(LOG_WARN,
               "[%p], sample_rate or tone change, old sample_rate:%d, new sample_rate:%d, old tone:%d, new "
               "tone:%d \n",
               self(this), static_cast<int>(m_audioRate), static_cast<int>(newRate), static_cast<int>(m_channels),
               static_cast<int>(m_audioInfo.channels));
        if (newRate > 0 && newRate != m_audioRate) {
            // The ticks so far belong to the old rate, so the time is fixed before the rate is
            // replaced.
            rebasePts();
            m_audioRate = newRate;
        }
        if (m_audioInfo.channels > 0) m_channels = m_audioInfo.channels;
    }
    // The running ticks stand at the packet's timestamp: the AU lies
    // rtpAacAuTimestamp's step after it.
    const uint32_t ts = static_cast<uint32_t>(m_frameinfo.m_last_ts);
    const int32_t step = static_cast<int32_t>(rtpAacAuTimestamp(ts, index) - ts);
    // Worked out beside the running ticks without moving them: the next packet's step is measured
    // from this packet's timestamp, not from its last AU.
    m_frameinfo.pts = ptsAt(m_ptsTicks + step);
    return r;
}

int CRtp2Frame::make_frame() {
    // A transport stream is let through with an empty list, as feedTs copes with that itself.
    if (m_count <= 0 && m_enc_type != RTP_ENC_TS) return 0;
    const int r = makeMaker();
    if (r < 0) {
        if (!m_badTypeCount)
            CV_LOG(LOG_WARN, "[%p], CRtp2Frame::PutPacket make_frame[enc_type=%d] fail, ret = %d.\n", self(this),
                   m_enc_type, r);
        return -1;
    }
    return r;
}

// Feeds 188-byte units from the position m_tsNode and m_tsOffset and gives 1 as soon as a frame is
// complete. The position stays, so the next call goes on exactly there. A payload of 1316 bytes
// gives 7 units.
int CRtp2Frame::feedTs() {
    if (!m_ts_parser) return -1;
    // The demultiplexer finds frame ends itself (the next PES start): the
    // units of a packet need not end a frame, so none is flagged last.
    while (m_tsNode < m_count) {
        const RtpPackNode* n = node(m_tsNode);
        if (m_tsOffset + kTsUnit <= n->rtp_len) {
            const int r = m_ts_parser->PutPacket(n->rtp + m_tsOffset, kTsUnit, 0);
            // The offset stays put, so the unit that showed the end of this frame is fed again as
            // the start of the next.
            if (r == 2) return 1;  // frame complete, this unit not consumed
            m_tsOffset += kTsUnit;
            if (r == 1) return 1;
            continue;
        }
        ++m_tsNode;  // a shorter remainder is no unit
        m_tsOffset = 0;
    }
    // Everything fed: the packets are no longer needed.
    clearList();
    return 0;
}

int CRtp2Frame::make_mpeg2ps_frame() {
    if (!m_ps_parser) {
        CV_LOG(LOG_ERR, "[%p], invalid m_ps_parser\n", self(this));
        return -1;
    }
    size_t total = 0;
    for (int i = 0; i < m_count; ++i) total += static_cast<size_t>(node(i)->rtp_len);
    // Added up as size_t and checked before anything reaches the demultiplexer, so an endless unit
    // without a marker is thrown away whole.
    if (total > static_cast<size_t>(CPs2Frame::kMaxFrameBytes) * 2) {
        CV_LOG(LOG_ERR, "[%p], frame alloc failed, frame_len:%d\n", self(this), static_cast<int>(total));
        clearList();
        return -1;
    }
    if (total == 0) {
        clearList();
        return 0;
    }
    // The payloads are the unit's pieces, read where they lie: each payload
    // byte is copied once, into its frame.
    m_ps_parser->BeginUnit();
    for (int i = 0; i < m_count; ++i) m_ps_parser->PutUnitPiece(node(i)->rtp, node(i)->rtp_len);
    // The frames are gathered now; the packets are no longer needed.
    clearList();
    return m_ps_parser->EndUnit();
}

void CRtp2Frame::clearList() {
    m_count = 0;
    m_tsNode = 0;
    m_tsOffset = 0;
}

// Clears m_aacAus first; otherwise Reset would take the next AU of the very packet that is being
// dropped.
void CRtp2Frame::dropFrame() {
    m_aacAus = 0;
    Reset();
}

// Called after each frame taken. It looks for a frame already at hand: another AU of the packet,
// units behind a transport stream frame, or a further frame of a program stream unit. If there is
// one, m_pending makes PutPacket give 2 until it has been taken; if not, the list is emptied.
void CRtp2Frame::Reset() {
    m_pending = false;
    if (m_aacAus > 0 && m_count > 0 && m_aacAu + 1 < m_aacAus) {
        // The next AU of the same packet: its extensions (operation id, final
        // mark) hold for it too.
        if (makeAacAu(m_aacAu + 1) == 1) {
            ++m_aacAu;
            m_pending = true;
            return;
        }
    }
    m_aacAus = 0;
    m_aacAu = 0;
    m_frameinfo.operId = 0;
    m_finalMark = 0;
    if (m_ts_parser) {
        // The finished frame has to go before more units are fed, because its next one builds up
        // in the same demultiplexer.
        m_ts_parser->ClearFrame();
        // Go on with the units behind the frame just taken.
        if (m_count > 0 && feedTs() == 1) {
            // Returns before clearList: the list still holds units that have not been fed.
            m_pending = true;
            return;
        }
    } else if (m_ps_parser) {
        m_ps_parser->ClearFrame();
        // The list can be cleared here even with a frame pending, as the demultiplexer has
        // gathered the payloads already.
        if (m_ps_parser->NextFrame() == 1) m_pending = true;
    }
    clearList();
}

// For the end of a stream, where no marker or later timestamp will close the last frame.
int CRtp2Frame::FlushFrame() {
    if (m_pending) return 1;
    if (m_ts_parser) return m_ts_parser->FlushFrame() == 1 ? 1 : 0;
    if (m_count <= 0) return 0;
    const int r = make_frame();
    if (r < 0) return -1;
    return r == 1 ? 1 : 0;
}

int CRtp2Frame::GetFrameLen() {
    if (m_ts_parser) return m_ts_parser->GetFrameLen();
    if (m_ps_parser) return m_ps_parser->GetFrameLen();
    int len = 0;
    for (int i = 0; i < m_count; ++i) len += getPackLen(node(i));
    // Has to match GetFrame, which puts the waiting Vorbis headers in front of the packets.
    if (m_vorbisPending && m_enc_type == RTP_ENC_VORBIS && m_vorbisBuf) len += m_vorbis.length;
    return len;
}

// *lost is written in report-only mode or when the transport stream reports a loss, and is left
// alone otherwise, so the caller sets it beforehand. A frame that does not fit gives -1.
int CRtp2Frame::GetFrame(uint8_t* buffer, int capacity, bool* lost, int frameType) {
    if (!buffer || capacity < 0) {
        CV_LOG(LOG_ERR, "[%p], GetFrame invalid buffer:%p, len:%d\n", self(this), static_cast<void*>(buffer),
               capacity);
        return -1;
    }
    if (m_reportLossOnly && lost) {
        *lost = m_lost != 0;
        m_lost = 0;
    }
    if (m_ts_parser) {
        const int len = m_ts_parser->GetFrameLen();
        if (len < 0 || len > capacity) {
            CV_LOG(LOG_ERR, "[%p], makebuf failed, packlen:%d, len:%d \n", self(this), len, capacity);
            return -1;
        }
        uint8_t tsLoss = 0;
        const int r = m_ts_parser->GetFrame(buffer, &tsLoss);
        // Only raises the flag, so a loss already reported above is not wiped out.
        if (tsLoss && lost) *lost = true;
        return r;
    }
    if (m_ps_parser) {
        const int len = m_ps_parser->GetFrameLen();
        if (len < 0 || len > capacity) {
            CV_LOG(LOG_ERR, "[%p], makebuf failed, packlen:%d, len:%d \n", self(this), len, capacity);
            return -1;
        }
        // The frame's type has to be passed in, since audio and video of a program stream are
        // numbered apart.
        if (psVideoType(frameType))
            ++m_psVideoSeq;
        else if (frameType == 'A')
            ++m_psAudioSeq;
        return m_ps_parser->GetFrame(buffer);
    }
    int off = 0;
    if (m_vorbisPending && m_enc_type == RTP_ENC_VORBIS && m_vorbisBuf) {
        if (m_vorbis.length > capacity) {
            CV_LOG(LOG_ERR, "[%p], makebuf failed, packlen:%d, len:%d \n", self(this), m_vorbis.length, capacity);
            return -1;
        }
        std::memcpy(buffer, m_vorbis.buffer, m_vorbis.length);
        off = m_vorbis.length;
        // The headers go out once, ahead of the first frame after SetVorbisHeaders.
        m_vorbisPending = 0;
    }
    for (int i = 0; i < m_count; ++i) {
        const RtpPackNode* n = node(i);
        int ext = 0;
        const int w = makebuf(n, buffer + off, capacity - off, &ext, 1);
        if (w < 0 || w > capacity - off) {
            CV_LOG(LOG_ERR, "[%p], makebuf failed, packlen:%d, len:%d \n", self(this), w, capacity - off);
            return -1;
        }
        off += w;
    }
    if (m_aacAus > 0 && m_aacAu + 1 < m_aacAus) {
        // A final mark applies to the whole packet. With 3 AUs the first two report 0, and
        // m_finalMark is kept for the third.
        m_frameinfo.finalFrame = 0;  // the packet's last AU carries the mark
    } else {
        m_frameinfo.finalFrame = m_finalMark;
        m_finalMark = 0;
    }
    if (m_enc_type == RTP_ENC_L16) {
        // Done on the joined frame, so a sample split between two packets is swapped correctly. An
        // odd length is logged and handed out unswapped.
        const int r = swapL16(buffer, off);
        if (r < 0) CV_LOG(LOG_WARN, "[%p], make frame L16 error, ret: %d, frame_len: %d\n", self(this), r, off);
    }
    // Moves on after the copy: GetFrameSeq gives this frame's number before GetFrame and the next
    // one after it.
    ++m_frameinfo.frameSeq;
    return off;
}

// Kept as well as passed on, because SetRtpParams may create the demultiplexer later.
void CRtp2Frame::SetBlockSource(DemuxBlockSource* source) {
    m_blockSource = source;
    if (m_ts_parser) m_ts_parser->SetBlockSource(source);
    if (m_ps_parser) m_ps_parser->SetBlockSource(source);
}

// Hands over the demultiplexer's block and the frame's offset in it instead of copying. It works
// where HandsOutBlocks holds and gives -1 elsewhere. Loss flag and counters behave as in GetFrame.
int CRtp2Frame::TakeFrameBlock(Lumivo::CMediaFrame& block, unsigned int& offset, bool* lost, int frameType) {
    if (!HandsOutBlocks()) {
        CV_LOG(LOG_ERR, "[%p], no frame blocks to hand out\n", self(this));
        return -1;
    }
    if (m_reportLossOnly && lost) {
        *lost = m_lost != 0;
        m_lost = 0;
    }
    if (m_ps_parser) {
        const int r = m_ps_parser->TakeFrame(block, offset);
        // Checked before the counters, so a failed take uses up no frame number.
        if (r < 0) return r;
        if (psVideoType(frameType))
            ++m_psVideoSeq;
        else if (frameType == 'A')
            ++m_psAudioSeq;
        return r;
    }
    uint8_t tsLoss = 0;
    const int r = m_ts_parser->TakeFrame(block, offset, &tsLoss);
    if (tsLoss && lost) *lost = true;
    return r;
}

// ---- queries ----

uint64_t CRtp2Frame::GetFramePts(int) {
    if (m_ps_parser) return m_ps_parser->GetFramePts();
    // A TS frame ends where the stream says, not at a packet: its own PES time.
    if (m_ts_parser) return m_ts_parser->GetFramePts();
    return m_frameinfo.pts;
}

int CRtp2Frame::GetFrameType() {
    if (m_ts_parser) return static_cast<int>(m_ts_parser->GetFrameType());
    if (m_ps_parser) return static_cast<int>(m_ps_parser->GetFrameType());
    if (m_enc_type == RTP_ENC_RECV_ONLY) return 'I';
    if (m_enc_type == RTP_ENC_ASSIST || m_enc_type == RTP_ENC_DATA) return 'W';
    // Encoding codes up to 50 are taken for video, whose type the maker left in m_hdvideo; those
    // above count as audio.
    if (m_enc_type <= 50) return convertFrameType(static_cast<int>(m_hdvideo.frameType));
    return 'A';
}

// Translates the demultiplexer's own codec numbers, for example 3 to 9 and 7 to 10. Without a
// demultiplexer, or for a number not listed such as 5, the result is -1.
int CRtp2Frame::GetEncType() {
    unsigned kind;
    if (m_ts_parser)
        kind = m_ts_parser->GetEncType();
    else if (m_ps_parser)
        kind = m_ps_parser->GetEncType();
    else {
        CV_LOG(LOG_ERR, "[%p], m_enc_type:%d unsupport\n", self(this), m_enc_type);
        return -1;
    }
    switch (kind) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 9;
    case 4: return 12;
    case 6: return 14;
    case 7: return 10;
    case 8: return 26;
    case 9: return 33;
    default:
        CV_LOG(LOG_ERR, "[%p], m_enc_type:%d, do not support type: %d\n", self(this), m_enc_type, kind);
        return -1;
    }
}

// A program stream answers 0 for a type that is neither audio nor video.
uint32_t CRtp2Frame::GetFrameSeq(int frameType) {
    if (m_ps_parser) {
        if (psVideoType(frameType)) return m_psVideoSeq;
        if (frameType == 'A') return m_psAudioSeq;
        return 0;
    }
    return m_frameinfo.frameSeq;
}

uint64_t CRtp2Frame::GetFrameUtc(int) { return m_frameUtc; }

int CRtp2Frame::getPackettype() {
    if (m_ps_parser) return m_ps_parser->GetPacketType();
    CV_LOG(LOG_ERR, "[%p], m_ps_parser not create\n", self(this));
    return 99;
}

uint32_t CRtp2Frame::GetOperId() { return m_frameinfo.operId; }

int16_t CRtp2Frame::GetWidth() {
    if (m_ts_parser) return static_cast<int16_t>(m_ts_parser->GetWidth());
    if (m_ps_parser) return static_cast<int16_t>(m_ps_parser->GetWidth());
    return static_cast<int16_t>(m_hdvideo.width);
}

int16_t CRtp2Frame::GetHeight() {
    if (m_ts_parser) return static_cast<int16_t>(m_ts_parser->GetHeight());
    if (m_ps_parser) return static_cast<int16_t>(m_ps_parser->GetHeight());
    return static_cast<int16_t>(m_hdvideo.height);
}

// True when the demultiplexer reports 0, meaning the video is not limited to frame macroblocks.
// The flag is also stored in m_hdvideo; without a demultiplexer nothing changes and the result is
// false.
bool CRtp2Frame::RefreshFrameFlag() {
    int flag;
    if (m_ts_parser)
        flag = m_ts_parser->GetFrameMbsOnly();
    else if (m_ps_parser)
        flag = m_ps_parser->GetFrameMbsOnly();
    else
        return false;
    m_hdvideo.framePic = static_cast<uint32_t>(flag);
    return flag == 0;
}

uint8_t CRtp2Frame::GetAudioRateCode() {
    if (m_ts_parser) return m_ts_parser->GetSampleRateCode();
    if (m_ps_parser) return m_ps_parser->GetSampleRateCode();
    return m_audioInfo.sampleCode;
}

uint16_t CRtp2Frame::GetAudioChannels() {
    if (m_ts_parser) return static_cast<uint16_t>(m_ts_parser->GetChannels());
    if (m_ps_parser) return static_cast<uint16_t>(m_ps_parser->GetChannels());
    return m_audioInfo.channels;
}

// Each call starts the recent count afresh, even when the caller passes null for it. The total
// goes on growing.
void CRtp2Frame::GetLossCounts(uint32_t* total, uint32_t* recent) {
    if (total) *total = m_lossTotal;
    if (recent) *recent = m_lossRecent;
    m_lossRecent = 0;
}

// ---- configuration ----

int CRtp2Frame::SetMpeg4Config(const uint8_t* config, int length) {
    if (!config || length < 1 || length >= kHdVideoDataCap) return -1;
    std::memcpy(m_hdvideo.data, config, static_cast<size_t>(length));
    m_hdvideo.length = length;
    return 0;
}

// Stores both sets with 4-byte start codes, the layout GetEncodeFrameRate takes apart. An SPS of
// 20 bytes and a PPS of 4 give 32, with the second start code at 24 and the PPS at 28.
int CRtp2Frame::SetSpsPps(const uint8_t* sps, int spsLength, const uint8_t* pps, int ppsLength) {
    if (!sps || !pps || spsLength <= 0 || ppsLength <= 0 || spsLength + ppsLength + 8 >= kHdVideoDataCap) return -1;
    uint8_t* d = m_hdvideo.data;
    std::memcpy(d, kStartCode, 4);
    std::memcpy(d + 4, sps, static_cast<size_t>(spsLength));
    std::memcpy(d + 4 + spsLength, kStartCode, 4);
    std::memcpy(d + 8 + spsLength, pps, static_cast<size_t>(ppsLength));
    m_hdvideo.length = spsLength + ppsLength + 8;
    return 0;
}

int CRtp2Frame::SetH265KeyInfo(const H265KeyInfo& k) {
    if (!k.sps || !k.pps || !k.vps || k.spsLen == 0 || k.ppsLen == 0 || k.vpsLen == 0) {
        CV_LOG(LOG_ERR, "[%p], invalid h265 key info\n", self(this));
        return -1;
    }
    // Summed in 64 bits, so three large lengths cannot wrap and pass the limit. The 12 are three
    // start codes.
    const uint64_t total = uint64_t(k.spsLen) + k.ppsLen + k.vpsLen + 12;
    if (total >= static_cast<uint64_t>(kHdVideoDataCap)) {
        CV_LOG(LOG_ERR, "[%p], h265 key info is too long:%d\n", self(this), static_cast<int>(total));
        return -1;
    }
    uint8_t* d = m_hdvideo.data;
    size_t off = 0;
    // The order is VPS, SPS, PPS, since each set refers to the one before it.
    const std::pair<const uint8_t*, uint32_t> parts[3] = {{k.vps, k.vpsLen}, {k.sps, k.spsLen}, {k.pps, k.ppsLen}};
    for (const auto& p : parts) {
        std::memcpy(d + off, kStartCode, 4);
        std::memcpy(d + off + 4, p.first, p.second);
        off += 4 + p.second;
    }
    m_hdvideo.length = static_cast<int32_t>(off);
    return 0;
}

int CRtp2Frame::SetVorbisHeaders(const uint8_t* buffer, uint16_t length) {
    if (!buffer || length == 0) {
        CV_LOG(LOG_ERR, "[%p], invalid args, buf:%p, len:%u \n", self(this), self(buffer), length);
        return -1;
    }
    if (!m_vorbisBuf) {
        // Allocated on the first call and used again later; m_vorbis points into it, so the object
        // has to keep it.
        m_vorbisBuf.reset(new (std::nothrow) uint8_t[kVorbisHeaderCap]);
        if (!m_vorbisBuf) {
            CV_LOG(LOG_ERR, "[%p], invalid headbuf:%p \n", self(this), static_cast<void*>(m_vorbisBuf.get()));
            return -1;
        }
    }
    VorbisHeaderInfo info{};
    info.buf = m_vorbisBuf.get();
    info.capacity = kVorbisHeaderCap;
    if (corvalent_stmp_VorbisAnalyse(buffer, length, &info) != 0 || info.length > kVorbisHeaderCap) {
        CV_LOG(LOG_ERR, "[%p], vorbis_head_analyze fail,buf_len:%u \n", self(this), length);
        return -1;
    }
    // Taken over after the analysis succeeded, so a failed call leaves the earlier lengths and
    // identifier in place.
    m_vorbis.ident = info.ident;
    m_vorbis.length = info.length;
    m_vorbis.buffer = m_vorbisBuf.get();
    m_vorbis.capacity = kVorbisHeaderCap;
    m_vorbisPending = 1;
    CV_LOG(LOG_DEBUG, "[%p], SetVorbisHeaders success \n", self(this));
    return 0;
}

int CRtp2Frame::GetEncodeFrameRate() {
    const int len = m_hdvideo.length;
    if (len <= 8 || len > kHdVideoDataCap) {
        CV_LOG(LOG_ERR, "[%p], GetEncodeFrameRate failed, invalid m_hdvideo len:%d \n", self(this), len);
        return -1;
    }
    const uint8_t* d = m_hdvideo.data;
    unsigned width = 0, height = 0, rate = 0, mbs = 0;
    if (m_enc_type == RTP_ENC_H264 || m_enc_type == RTP_ENC_H264_SVC) {
        if (std::memcmp(d, kStartCode, 4) != 0) {
            CV_LOG(LOG_ERR, "[%p], GetEncodeFrameRate failed, no Nal unit 0x0000000001 \n", self(this));
            return -1;
        }
        // Looks for the start code that ends the SPS. With an SPS of 20 and a PPS of 4, len is 32
        // and spsEnd 24, giving 20 and 4. Without a second start code ppsLen is -4 and the call
        // fails.
        int spsEnd = len;
        for (int i = 4; i + 4 <= len; ++i)
            if (std::memcmp(d + i, kStartCode, 4) == 0) {
                spsEnd = i;
                break;
            }
        const int spsLen = spsEnd - 4;
        const int ppsLen = len - spsEnd - 4;
        if (spsLen < 4 || ppsLen < 0) {
            CV_LOG(LOG_ERR, "[%p], sps_len: %d, pps_len: %d invalid. \n", self(this), spsLen, ppsLen);
            return -1;
        }
        if (corvalent_stmp_H264Analyse(d + 4, spsLen, &width, &height, &rate, &mbs) < 0) {
            CV_LOG(LOG_ERR, "[%p], h264analyse failed\n", self(this));
            return -1;
        }
    } else if (m_enc_type == RTP_ENC_H265) {
        int at = -1;
        // Looks for 00 00 01 and an SPS header (type 33) right behind it. A 4-byte start code is
        // found from its second byte, and at points to the NAL header.
        for (int i = 0; i + 4 <= len; ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && ((d[i + 3] & 0x7E) >> 1) == 33) {
                at = i + 3;
                break;
            }
        if (at < 0) {
            CV_LOG(LOG_ERR, "[%p], h265 key info error\n", self(this));
            return -1;
        }
        uint8_t rbsp[512];
        RbspBuffer out{rbsp, 0, sizeof rbsp};
        // The bytes inserted to avoid false start codes have to come out first, or the bit fields
        // behind them would be read from the wrong place.
        if (emulated_prevention(d + at, len - at, &out) != 0) {
            CV_LOG(LOG_ERR, "[%p], emulated_prevention failed\n", self(this));
            return -1;
        }
        if (corvalent_stmp_H265Analyse(rbsp, static_cast<int>(out.len), &width, &height, nullptr, &rate) != 0) {
            CV_LOG(LOG_ERR, "[%p], h265analyse failed\n", self(this));
            return -1;
        }
    } else {
        // Other encodings have no parameter set to read here: the rate is stored and returned as
        // 0, not as an error.
        rate = 0;
    }
    m_hdvideo.frameRate = rate;
    return static_cast<int>(rate);
}

} // namespace Corvalent
} // namespace Norvi
