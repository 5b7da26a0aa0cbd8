/*
 * Collects RTP packets until they make up a frame, then hands that frame out as its stored
 * packets, as raw bytes, or wrapped in a private frame with header and trailer. SetParam has to
 * come first, since it configures the depacketiser and allocates the packet array that Input
 * fills. Input feeds a packet and keeps it; once m_state is 1 or 2, Output or outputInto builds
 * the frame, and releaseFrame then drops its packets and starts on the next. Along the way
 * getFrameInfo gathers type, time and codec facts, get_framerate chooses the rate written for key
 * frames, and localUtc with checkDst shifts times to the remote's zone.
 */
#include "Media/StreamParser/StreamDecRtp.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"
#include "Media/StreamParser/TsDemuxEs.h"
#include "Util/CodecTable.h"

namespace Norvi {
namespace Corvalent {

namespace {

const void* self(const void* p) { return p; }

bool isVideoType(uint32_t t) { return isVideoFrameType(static_cast<int>(t)); }
bool isKeyType(uint32_t t) { return isKeyFrameType(static_cast<int>(t)); }

// NTP seconds (from 1900) to Unix seconds.
constexpr uint64_t kNtpToUnix = 2208988800ull;

// Rates of the private-frame sample-rate codes 1..14.
int rateOfCode(unsigned code) {
    // Slot 0 is a filler, so a code indexes the table directly: code 2 gives 8000 and code 8 gives
    // 44100. Codes outside 1..14 give 0, which is no usable rate, so SetParam checks the range
    // before it calls.
    static const int kRates[15] = {0,     4000,  8000,   11025,  16000,  20000, 22050, 32000,
                                   44100, 48000, 96000,  128000, 192000, 64000, 25600};
    return code >= 1 && code <= 14 ? kRates[code] : 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date; the remote's calendar
// is independent of the host's time zone.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the end of the counted year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// Nothing is range-checked here: callers keep the month within 1..12 beforehand. The day count is
// 64-bit, so the product with 86400 does not overflow.
int64_t civilSeconds(int y, int mo, int d, int h, int mi, int s) {
    return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}
// The month must be 1..12, because m - 1 indexes the table.
int daysInMonth(int y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}
// 0 Sunday .. 6.
int weekdayOf(int y, int m, int d) {
    // Adding 11 after the first remainder keeps the sum positive for dates before 1970 and puts
    // day 0 on weekday 4.
    const int64_t days = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

// The transition of a daylight-saving rule in a year, as remote calendar
// seconds; false when the rule names no valid day.
bool transitionOf(const void* owner, const RemoteTimeRule& r, int year, int64_t& out) {
    if (r.month < 1 || r.month > 12 || r.hour < 0 || r.hour > 23 || r.minute < 0 || r.minute > 59) {
        CV_LOG(LOG_ERR, "[%p], mktime(%4d-%2d-%2d) failed!\n", owner, year, r.month, r.day);
        return false;
    }
    const int last = daysInMonth(year, r.month);
    int day;
    // A week of 0 means a fixed day of the month, 1 and up the n-th such weekday, and a negative
    // week the last one. For the second Sunday of March 2024 the 1st is a Friday (5), so day is 1
    // + 7 + (0 - 5) = 3, and since 0 < 5 another 7 gives the 10th.
    if (r.week == 0) {
        day = r.day;
    } else if (r.week >= 1) {
        const int first = weekdayOf(year, r.month, 1);
        day = 1 + (r.week - 1) * 7 + (r.weekday - first);
        if (r.weekday < first) day += 7;
    } else {
        day = last;
        // The walk back stops after seven steps, so a weekday outside 0..6 cannot loop on; the
        // check below then rejects it. That check also refuses a fifth weekday in a month that has
        // only four.
        for (int i = 0; i < 7 && weekdayOf(year, r.month, day) != r.weekday; ++i) --day;
    }
    if (day < 1 || day > last || r.weekday < 0 || r.weekday > 6) {
        CV_LOG(LOG_ERR, "[%p], mktime(%4d-%2d-%2d) failed\n", owner, year, r.month, day);
        return false;
    }
    out = civilSeconds(year, r.month, day, r.hour, r.minute, 0);
    return true;
}

// The current calendar time in seconds: the local fields made back into
// seconds are the clock's own seconds, so read them without the round trip
// through the zone tables on every frame.
uint64_t nowSeconds() { return Ostrel::CTime::getCurrentUTCtime(); }

} // namespace

CStreamDecRtp::CStreamDecRtp(uint32_t srcType, uint32_t dstType) : CStreamDec(srcType, dstType) {
    // The depacketiser exists only for an RTP source, and nothrow leaves the pointer null when
    // memory runs out. For this reason the methods test m_rtp before they use it.
    if (srcType == STREAM_TYPE_RTP) m_rtp.reset(new (std::nothrow) CRtp2Frame);
}

CStreamDecRtp::~CStreamDecRtp() {
    retire();
    // The count is logged before Clean sets it to zero.
    CV_LOG(LOG_INFO, "[%p], CStreamDecRtp destroy, pkt_count:%d  \n", self(this), m_pktCount);
    Clean();
}

void CStreamDecRtp::PrintInfo() {
    CV_LOG(LOG_NOTE, "[%p], CStreamDecRtp %s -> %s, enc_type:%u, pt:%u, pkt_count:%d, state:%d\n", self(this),
           streamTypeName(static_cast<int>(m_srcType)), streamTypeName(static_cast<int>(m_dstType)), m_param.enc_type,
           m_param.pt, m_pktCount, m_state);
}

// Returns 2 when there is no depacketiser, else 0, even if the packet array could not be
// allocated; Input and outputInto test for that array themselves. A later call replaces the whole
// of m_param, including a time set through SetInitFrameUtc or SetRemoteTimeInfo, but keeps an
// existing packet array.
int CStreamDecRtp::SetParam(StreamDecParam& p) {
    if (!m_rtp) return 2;
    int rate = 8000;
    StreamDecParam::AudioTrack& track = p.audio.track[p.audio.audio_channel & 3];
    if (track.rateCode >= 1 && track.rateCode <= 14)
        rate = rateOfCode(track.rateCode);
    else
        track.rateCode = 2;
    // TS and PS frames are gathered straight into the blocks they go out in.
    if (m_dstType != STREAM_TYPE_RTP) m_rtp->SetBlockSource(this);
    m_rtp->SetRtpParams(static_cast<int>(p.enc_type), p.pt, rate, track.channels, p.video.clock_rate);
    CV_LOG(LOG_DEBUG, "[%p], pt:%u, enc_type:%d, Sample:%d \n", self(this), p.pt, static_cast<int>(p.enc_type), rate);
    switch (p.enc_type) {
        case RTP_ENC_MPEG4:
            if (p.video.config[0].data)
                m_rtp->SetMpeg4Config(p.video.config[0].data, static_cast<uint16_t>(p.video.config[0].length));
            break;
        case RTP_ENC_H264:
        case RTP_ENC_H264_SVC:
            // The two parameter sets go down together or not at all. H.265 below goes by config[0]
            // alone, and there a negative length is passed as 0.
            if (p.video.config[0].data && p.video.config[1].data)
                m_rtp->SetSpsPps(p.video.config[0].data, p.video.config[0].length, p.video.config[1].data,
                                 p.video.config[1].length);
            break;
        case RTP_ENC_H265:
            if (p.video.config[0].data) {
                H265KeyInfo k{};
                k.sps = p.video.config[0].data;
                k.spsLen = static_cast<uint32_t>(p.video.config[0].length > 0 ? p.video.config[0].length : 0);
                k.pps = p.video.config[1].data;
                k.ppsLen = static_cast<uint32_t>(p.video.config[1].length > 0 ? p.video.config[1].length : 0);
                k.vps = p.video.config[2].data;
                k.vpsLen = static_cast<uint32_t>(p.video.config[2].length > 0 ? p.video.config[2].length : 0);
                m_rtp->SetH265KeyInfo(k);
            }
            break;
        case RTP_ENC_VORBIS:
            if (p.vorbisHeaders) m_rtp->SetVorbisHeaders(p.vorbisHeaders, p.vorbisLength);
            break;
        default: break;
    }
    // These sizes are only a start, chosen by payload format: Input enlarges the array by
    // kGrowStep when a frame needs more packets.
    if (!m_pktarr) {
        const uint32_t e = p.enc_type;
        int cap = 2048;
        if (e == 51 || e == 54 || e == 61 || e == 5 || e == 6)
            cap = 10;
        else if (e >= 50)
            cap = 128;
        m_pktarr.reset(new (std::nothrow) CMediaFrame[static_cast<size_t>(cap)]);
        if (!m_pktarr)
            CV_LOG(LOG_ERR, "[%p], new frame cache size:%d failed\n", self(this), cap);
        else
            m_pktCap = cap;
    }
    // Value 1 starts the bit-rate measurement from which adjustAudioQvType later picks the final
    // audio code.
    if (p.qvType == 34) m_audioDecision = 1;
    m_rtp->SetDiscardIfLost(p.discardIfLost);
    m_qvframe.setOptimizingFlag(static_cast<int>(p.optimizingFlag));
    if (p.discardIfLost == 0 || m_qvframe.GetFrameErrorFlag()) m_rtp->SetReportLossOnly(1);
    m_rtp->SetAssistExtFlag(p.assistExtFlag);
    m_rtp->SetAssistPerPacket(p.ignoreMark);
    m_param = p;
    // The configuration bytes are the caller's and live only for this call.
    for (auto& c : m_param.video.config) c = StreamDecParam::ConfigRef();
    m_param.vorbisHeaders = nullptr;
    m_param.vorbisLength = 0;
    CV_LOG(LOG_DEBUG, "[%p], enc_type:%d, recv_framestat:%d, video.frame_rate:%u \n", self(this),
           static_cast<int>(m_param.enc_type), m_param.recv_framestat, m_param.video.frame_rate);
    return 0;
}

// Drops everything gathered so far, whether or not a frame was ready. The depacketiser is reset
// before the slots are overwritten, because its nodes point into the packets those slots hold.
void CStreamDecRtp::Clean() {
    if (!m_rtp) {
        CV_LOG(LOG_ERR, "[%p], invalid args \n", self(this));
        return;
    }
    m_rtp->Reset();
    // A TS or PS frame of the same packets may still be pending: Reset again
    // until none is, so no node points into a packet released below.
    for (int guard = 0; m_rtp->FramePending() && guard < 1024; ++guard) m_rtp->Reset();
    for (int i = 0; i < m_pktCount; ++i) m_pktarr[i] = m_empty;
    m_pktCount = 0;
    m_state = 0;
    m_outIndex = 0;
}

int CStreamDecRtp::putOne(const uint8_t* packet, int length) {
    if (m_param.rtpNonstandard == 1 && m_param.enc_type == RTP_ENC_RECV_ONLY) return m_rtp->PutPacketToRaw(packet, length);
    return m_rtp->PutPacket(packet, length);
}

// Takes either one bare RTP packet or a run of interleaved ones, each behind a '$', a channel byte
// and a 16-bit big-endian length. A version 2 RTP packet starts with a byte from 0x80 to 0xBF, so
// '$' (0x24) cannot be mistaken for one. The result is that of the last packet fed.
int CStreamDecRtp::put_packet(const uint8_t* buffer, int length) {
    if (!buffer || length <= 0 || !m_rtp) return -1;
    if (buffer[0] != '$') return putOne(buffer, length);
    int r = 0;
    int off = 0;
    bool first = true;
    // With packets of 100 and 200 bytes in a 308-byte buffer, off goes 0, 104, 308. A length that
    // runs past the buffer ends the loop before anything is read beyond it.
    while (length - off >= 5) {
        const int rtpLen = (buffer[off + 2] << 8) | buffer[off + 3];
        if (rtpLen > length - off - 4) break;
        r = putOne(buffer + off + 4, rtpLen);
        off += 4 + rtpLen;
        const bool last = length - off < 5;
        if (r > 0 && !((r == 1 || r == 3) && last) && !(r == 2 && first) && r != 4)
            CV_LOG(LOG_ERR, "[%p], putpacket fail, ret:%d, len:%d, rtplen:%d, orig_len:%d \n", self(this), r,
                   length - off, rtpLen + 4, length);
        first = false;
        // One buffer has one result for Input to store in m_state, so parsing stops at the first
        // packet that gives something other than 0.
        if (r != 0) break;
    }
    return r;
}

// Returns 1000 when a frame is ready to take, 0 when more packets are needed or a loss was
// cleared, 2 when the decoder is not set up, and 4 when the packet was refused. After 1000 the
// frame has to be taken before the next Input, or it is thrown away with its packets.
int CStreamDecRtp::Input(CMediaFrame& frame) {
    if (!m_rtp || !m_pktarr) {
        CV_LOG(LOG_ERR, "[%p], invalid args, rtp:%p, pktarr:%p \n", self(this), self(m_rtp.get()),
               self(m_pktarr.get()));
        return 2;
    }
    if (m_pktCount >= kMaxFramePackets) {
        CV_LOG(LOG_ERR, "[%p], frame packet count exceed %d! clean to go ahead.\n", self(this), m_pktCount);
        Clean();
    }
    // Room is made before the packet is parsed, because afterwards the depacketiser may point into
    // its bytes and the packet must then be kept. If the array cannot grow, the packets held are
    // given up and the old array is used from its start.
    if (m_pktCount >= m_pktCap) {
        const int cap = m_pktCap + kGrowStep;
        std::unique_ptr<CMediaFrame[]> grown(new (std::nothrow) CMediaFrame[static_cast<size_t>(cap)]);
        if (grown) {
            CV_LOG(LOG_INFO, "[%p], extern rtp num:%d \n", self(this), cap);
            for (int i = 0; i < m_pktCount; ++i) grown[i] = m_pktarr[i];
            m_pktarr = std::move(grown);
            m_pktCap = cap;
        } else {
            CV_LOG(LOG_ERR, "[%p], invalid ptr, m_pktarr:%p, pktarr:%p \n", self(this), self(m_pktarr.get()),
                   self(grown.get()));
            Clean();
        }
    }
    if (m_state == 1 || m_state == 2) {
        CV_LOG(LOG_ERR, "[%p], frame not taken yet, take it first. \n", self(this));
        Clean();
    }
    m_state = put_packet(frame.getBuffer(), static_cast<int>(frame.size()));
    if (m_state < 0) {
        Clean();
        return 4;
    }
    if (m_pktCount >= m_pktCap) {
        CV_LOG(LOG_ERR, "[%p], frame packet count exceed %d, and clean to go ahead failed.\n", self(this),
               m_pktCount);
        Clean();
        return 4;
    }
    // The packet is stored even when it belongs to the next frame (state 2), since releaseFrame
    // takes it from this last slot to feed it again.
    m_pktarr[m_pktCount++] = frame;
    switch (m_state) {
        case 3: m_state = 0; return 0;
        case 4:
            CV_TRACE("[%p], lost packet to clear \n", self(this));
            Clean();
            return 0;
        case 1:
        case 2: return 1000;
        default: m_state = 0; return 0;
    }
}

// Ends the current frame and prepares the next. In state 2 with five packets held, the fifth
// opened the next frame: slots 0 to 3 are emptied and the fifth is fed again, landing in slot 0 if
// no further frame is pending. That Input can leave m_state at 1 or 2, so another frame may be
// ready without a new packet from the caller.
void CStreamDecRtp::releaseFrame() {
    const bool feedAgain = m_state == 2 && m_pktCount > 0;
    int keep = m_pktCount;
    // The packet fed again is held by a member: its array slot is reused.
    if (feedAgain) {
        m_again = m_pktarr[m_pktCount - 1];
        m_pktarr[--keep] = m_empty;
    }
    m_rtp->Reset();
    const bool pending = m_rtp->FramePending();
    if (pending) {
        // A further frame of the same packets (TS, PS, an AAC packet's next
        // AU) is ready: they stay in use; the packet that ended the frame asks
        // for it again.
        m_pktCount = keep;
    } else {
        for (int i = 0; i < keep; ++i) m_pktarr[i] = m_empty;
        m_pktCount = 0;
    }
    // With no packet to feed again the further frame is ready now: waiting
    // for the next packet would hold it back, and lose it at a stream's end.
    m_state = pending && !feedAgain ? 1 : 0;
    m_outIndex = 0;
    if (feedAgain) {
        Input(m_again);
        m_again.clear();
    }
}

// Each call hands out one stored packet, stamped with the frame's information. The call after the
// last one releases the frame and leaves out empty, so the caller sees -1 from outputInto as the
// end of the frame.
void CStreamDecRtp::output_rtp(CMediaFrame& out) {
    if (!m_pktarr) {
        CV_LOG(LOG_ERR, "[%p], invalid pktarr \n", self(this));
        return;
    }
    // In state 2 the last packet is part of the next frame and is left out here.
    const int n = m_state == 2 ? m_pktCount - 1 : m_pktCount;
    if (m_outIndex < n) {
        out = m_pktarr[m_outIndex];
        frameinfo info;
        if (getFrameInfo(info) != 0) {
            CV_LOG(LOG_ERR, "[%p], getFrameInfo failed\n", self(this));
            return;
        }
        set_frame_info(out, info);
        // Statistics count frames and not packets, so only the first packet of each is passed on.
        if (m_outIndex == 0) m_statis.DoStatis(out, 0);
        ++m_outIndex;
        return;
    }
    releaseFrame();
}

bool CStreamDecRtp::takeFrameBlock(CMediaFrame& out, unsigned int len) {
    return m_frameBlocks.take(out, len);
}

bool CStreamDecRtp::takeBlock(Lumivo::CMediaFrame& block, unsigned int len) {
    return m_frameBlocks.takeBlock(block, len);
}

// True when the payload goes out without a header being built: either raw output was asked for, or
// the payload already carries private frames. headRoom and tailRoom then leave no space around it.
bool CStreamDecRtp::rawDestination() const {
    const uint32_t enc = m_param.enc_type;
    return m_dstType == STREAM_TYPE_RAW_FRAME ||
           (m_dstType == STREAM_TYPE_PRIVATE_FRAME && (enc == RTP_ENC_PRIVATE_VIDEO || enc == RTP_ENC_PRIVATE_AUDIO));
}

// Gives the space to leave in front of the payload, found by asking for the header length of an
// empty frame. It may differ from the final header, in which case fillFrameBlock moves the
// payload; a failed length query gives 0.
unsigned int CStreamDecRtp::headRoom(uint32_t codec, bool key) {
    if (rawDestination()) return 0;
    // The private header's length for the kind of frame, with the items
    // this decoder's settings add; make_private_frame sets the type again.
    m_qvframe.SetFrameType(static_cast<unsigned char>(demuxCodecIsVideo(codec) ? (key ? 'I' : 'P') : 'A'));
    int headLen = 0;
    return m_qvframe.SetLength(0, headLen) > 0 && headLen > 0 ? static_cast<unsigned>(headLen) : 0;
}

unsigned int CStreamDecRtp::tailRoom() { return rawDestination() ? 0 : static_cast<unsigned>(CQVFrame::kTrailerLen); }

// Puts the payload at headLen in a block of total bytes, leaving the front for the header and the
// rest for the trailer. Either the depacketiser copies into a block taken here, or it hands over
// the block it gathered the frame in, which saves the copy when the room left in front is right.
bool CStreamDecRtp::fillFrameBlock(CMediaFrame& out, int esLength, unsigned int headLen, unsigned int total,
                                   bool* lost, int frameType) {
    if (!m_rtp->HandsOutBlocks()) {
        if (!takeFrameBlock(out, total)) {
            CV_LOG(LOG_ERR, "[%p], frame alloc failed, head_len: %u, total_len: %u\n", self(this), headLen, total);
            return false;
        }
        const int n = m_rtp->GetFrame(out.getBuffer() + headLen, esLength, lost, frameType);
        if (n != esLength) {
            // A frame that is not whole never goes out as one.
            CV_LOG(LOG_ERR, "[%p], GetFrame failed, ret:%d, len:%d\n", self(this), n, esLength);
            return false;
        }
        return true;
    }
    Lumivo::CMediaFrame block;
    unsigned int at = 0;
    const int n = m_rtp->TakeFrameBlock(block, at, lost, frameType);
    // The sum is made in 64 bits, so a large offset cannot wrap round and pass the capacity check.
    if (n != esLength || !block.valid() || static_cast<unsigned long long>(at) + static_cast<unsigned>(n) > block.capacity()) {
        CV_LOG(LOG_ERR, "[%p], TakeFrameBlock failed, ret:%d, len:%d\n", self(this), n, esLength);
        return false;
    }
    if (at != headLen) {
        // The header is not of the length the room was left for: the bytes
        // move within the block where they fit, else into one of ours.
        CV_LOG(LOG_DEBUG, "[%p], frame header of %u bytes, room for %u, frame type:%d\n", self(this), headLen, at,
               frameType);
        // With 1000 payload bytes at 40, a header of 48 and a total of 1056, a block of 1056 or
        // more has them moved up by 8; source and target overlap, hence memmove. A block of 1050
        // is too small, so they are copied into a new one.
        if (block.capacity() >= total) {
            std::memmove(block.getBuffer() + headLen, block.getBuffer() + at, static_cast<size_t>(n));
        } else {
            if (!takeFrameBlock(out, total)) {
                CV_LOG(LOG_ERR, "[%p], frame alloc failed, head_len: %u, total_len: %u\n", self(this), headLen,
                       total);
                return false;
            }
            std::memcpy(out.getBuffer() + headLen, block.getBuffer() + at, static_cast<size_t>(n));
            return true;
        }
    }
    if (block.capacity() < total || !block.resize(total)) {
        CV_LOG(LOG_ERR, "[%p], frame block of %u bytes too small for %u\n", self(this), block.capacity(), total);
        return false;
    }
    out.setPacket(block);
    return true;
}

CMediaFrame CStreamDecRtp::Output() {
    CMediaFrame out;
    outputInto(out);
    return out;
}

// Returns 0 with a frame in out, or -1 without one. For frame output, a frame that cannot be built
// is still released, so one failure does not hold up those behind it.
int CStreamDecRtp::outputInto(CMediaFrame& out) {
    // Let go of what the caller held first: it may be the block to reuse.
    out.clear();
    if (!m_rtp || !m_pktarr) {
        CV_LOG(LOG_ERR, "[%p], invalid args, rtp:%p, pktarr:%p \n", self(this), self(m_rtp.get()),
               self(m_pktarr.get()));
        return -1;
    }
    if (m_state < 1) return -1;
    if (m_dstType == STREAM_TYPE_RTP) {
        output_rtp(out);
        return out.valid() ? 0 : -1;
    }

    const int len = m_rtp->GetFrameLen();
    if (len > 0) {
        const uint32_t enc = m_param.enc_type;
        const bool raw = m_dstType == STREAM_TYPE_RAW_FRAME ||
                         (m_dstType == STREAM_TYPE_PRIVATE_FRAME && (enc == RTP_ENC_PRIVATE_VIDEO || enc == RTP_ENC_PRIVATE_AUDIO));
        int esLen = len;
        if (raw && m_rtp->HandsOutBlocks()) {
            bool lost = false;
            if (!fillFrameBlock(out, len, 0, static_cast<unsigned>(len), &lost, m_rtp->GetFrameType())) {
                out.clear();
            } else {
                stampFromPrivateHeader(out);
            }
        } else if (raw) {
            if (!takeFrameBlock(out, static_cast<unsigned>(len))) {
                CV_LOG(LOG_ERR, "[%p], CStreamDecRtp::Output frame alloc failed!\n", self(this));
            } else {
                bool lost = false;
                const int n = m_rtp->GetFrame(out.getBuffer(), len, &lost, m_rtp->GetFrameType());
                if (n < 0) {
                    out.clear();
                } else {
                    out.resize(static_cast<unsigned>(n));
                    esLen = n;
                    stampFromPrivateHeader(out);
                }
            }
        } else {
            frameinfo info;
            if (getFrameInfo(info) != 0) {
                CV_LOG(LOG_ERR, "[%p], getFrameInfo failed\n", self(this));
                releaseFrame();
                return -1;
            }
            // The estimator is fed before make_private_frame, because get_framerate reads it while
            // the header of this same key frame is being filled.
            if (m_param.recv_framestat && m_estimatorOn && isKeyType(info.type))
                m_recvEstimator.update(m_rtp->GetFrameType(), info.sequence);
            if (!make_private_frame(out, len, info)) {
                out.clear();
                CV_LOG(LOG_ERR, "[%p], make frame failed \n", self(this));
            } else if (m_rtp->IsFinalFrame()) {
                CV_LOG(LOG_INFO, "[%p], frame type:%c, seq:%d, size:%d is final frame\n", self(this),
                       static_cast<char>(info.type), static_cast<int>(info.sequence), static_cast<int>(out.size()));
                out.setFrameFlag(1);
            }
        }
        // For a PS source only video frames count, which keeps its audio out of the frame rate.
        // The payload length is passed only while the audio code is undecided, as that is when the
        // bit rate is needed.
        if (out.valid() && (enc != RTP_ENC_PS || isVideoType(static_cast<uint32_t>(out.getType()))))
            m_statis.DoStatis(out, m_audioDecision == 1 ? esLen : 0);
    }
    releaseFrame();
    return out.valid() ? 0 : -1;
}

int CStreamDecRtp::getFrameInfo(frameinfo& info) {
    if (!m_rtp) {
        CV_LOG(LOG_ERR, "[%p], rtp invalid\n", self(this));
        return -1;
    }
    info.type = static_cast<uint32_t>(m_rtp->GetFrameType());
    info.pts = m_rtp->GetFramePts(static_cast<int>(info.type));
    info.sequence = m_rtp->GetFrameSeq(static_cast<int>(info.type));
    if (m_qvframe.GetMsFlag()) {
        if (!m_msSwitchLogged) {
            m_msSwitchLogged = true;
            // With utcByPts on and no earlier time source in force, both the seconds and the
            // milliseconds come from the pts, so they roll over together.
            m_param.utcByPts = 1;
            CV_LOG(LOG_INFO, "[%p], Enable ms time switch, default enable set UTC by PTS!\n", self(this));
        }
        m_ms = static_cast<uint32_t>(info.pts % 1000);
    }
    const uint64_t ntp = m_rtp->GetFrameUtc(static_cast<int>(info.type));
    // The first source that applies wins: the stream's NTP time, the current time when a remote
    // zone is set, a known start time plus pts, and last the current time.
    if (ntp != 0) {
        info.utc = ntp > kNtpToUnix ? ntp - kNtpToUnix : 0;
    } else if (m_param.remoteTime.valid) {
        info.utc = Ostrel::CTime::getCurrentUTCtime();
    } else if (m_param.initFrameUtc != 0) {
        // The pts is in milliseconds. If the clock read 1700000000 at pts 90500, the start time
        // was stored as 1699999910, and a frame at pts 91500 gets 1700000001.
        info.utc = info.pts / 1000 + m_param.initFrameUtc;
    } else if (m_param.utcByPts) {
        CV_LOG(LOG_INFO, "[%p], Enable set_utc_by_pts switch\n", self(this));
        info.utc = nowSeconds();
        // Later frames follow their pts from here.
        m_param.initFrameUtc = info.utc > info.pts / 1000 ? info.utc - info.pts / 1000 : info.utc;
    } else {
        info.utc = nowSeconds();
    }
    const uint32_t enc = m_param.enc_type;
    if (enc == RTP_ENC_TS) {
        const int code = m_rtp->GetEncType();
        info.encCode = code > 0 ? static_cast<uint32_t>(code) : 0;
        if (code == 34 && m_audioDecision == 0) m_audioDecision = 1;
    } else if (enc == RTP_ENC_PS) {
        const int code = m_rtp->GetEncType();
        info.encCode = code > 0 ? static_cast<uint32_t>(code) : 0;
    } else {
        info.encCode = m_param.qvType;
    }
    const int idx = m_param.audio.audio_channel & 3;
    if (isVideoType(info.type)) {
        info.codecFlag = m_rtp->RefreshFrameFlag() ? 1 : 0;
        info.width = static_cast<uint16_t>(m_rtp->GetWidth());
        info.height = static_cast<uint16_t>(m_rtp->GetHeight());
    } else if (info.type == 'A') {
        adjustAudioQvType(info);
        info.audioTrackCount = m_param.audio.audio_total_num;
        info.audioTrackIndex = m_param.audio.audio_channel;
        // These formats take channels and rate from the stream itself. AAC falls back to the
        // configured rate code when the stream gives 0, and the remaining formats use the
        // configured track for both.
        if (enc == RTP_ENC_MPA || enc == RTP_ENC_PS) {
            info.channels = m_rtp->GetAudioChannels();
            info.rateCode = m_rtp->GetAudioRateCode();
        } else if (enc == RTP_ENC_AAC) {
            info.channels = m_rtp->GetAudioChannels();
            const uint8_t code = m_rtp->GetAudioRateCode();
            info.rateCode = code > 0 ? code : m_param.audio.track[idx].rateCode;
        } else {
            info.channels = m_param.audio.track[idx].channels;
            info.rateCode = m_param.audio.track[idx].rateCode;
        }
    } else if (info.type == 'W') {
        info.assistType = m_rtp->GetAssistType();
    }
    info.operId = m_rtp->GetOperId();
    return 0;
}

// Settles the audio code once a bit rate has been measured: under 20000 gives 41, under 28000
// gives 42, anything higher stays 34, so 24000 becomes 42. The result also goes into
// m_param.qvType, which getFrameInfo reads for sources other than TS and PS. State 2 then ends the
// measuring.
void CStreamDecRtp::adjustAudioQvType(frameinfo& info) {
    if (m_audioDecision == 1) {
        if (m_statis.bit_rate > 0) {
            uint32_t code = 34;
            if (m_statis.bit_rate < 20000)
                code = 41;
            else if (m_statis.bit_rate < 28000)
                code = 42;
            m_audioDecision = 2;
            m_param.qvType = static_cast<uint8_t>(code);
            info.encCode = code;
        }
    } else if (m_param.enc_type == RTP_ENC_MPA && m_rtp->GetAudioLayer() == 3) {
        info.encCode = 33;
    }
}

void CStreamDecRtp::set_frame_info(CMediaFrame& frame, const frameinfo& info) {
    // Type 'J' is shown to the caller as 'I', while the private header still gets the type from
    // info.
    frame.setType(info.type == 'J' ? 'I' : static_cast<int>(info.type));
    frame.setPts(info.pts, 0);
    frame.setUtc(static_cast<double>(info.utc ? info.utc : nowSeconds()));
    frame.setSequence(static_cast<int>(info.sequence));
    frame.setChannel(m_param.channel);
    if (m_param.srcMediaPacktype && m_rtp) frame.setSrcMediaType(m_rtp->getPackettype());
    frame.setOperId(info.operId);
}

// Stamps a payload that already is a private frame from its own header: kind and sub-type in bytes
// 4 and 5, a little-endian sequence in 8 to 11, the packed date-time in 16 to 19 and a 16-bit
// millisecond counter in 20 and 21. Anything shorter or without the leading mark is stamped
// through getFrameInfo.
void CStreamDecRtp::stampFromPrivateHeader(CMediaFrame& frame) {
    uint8_t* b = frame.getBuffer();
    const int len = static_cast<int>(frame.size());
    if (!b) {
        CV_LOG(LOG_ERR, "[%p], frame invalid\n", self(this));
        return;
    }
    int dataLen = 0;
    if (len < CQVFrame::kHeaderLen || CQVFrame::GetHeaderLength(b, len, dataLen) <= 0 ||
        std::memcmp(b, "TOLM", 4) != 0) {
        // Not a private frame: stamp it from what the depacketiser knows.
        frameinfo info;
        if (getFrameInfo(info) == 0) set_frame_info(frame, info);
        return;
    }
    int type = -1;
    switch (b[4]) {
        case 0xF0: type = 'A'; break;
        case 0xFC: type = b[5] == 1 ? 2 : b[5] == 2 ? 4 : 'P'; break;
        case 0xFD: type = b[5] == 1 ? 1 : 'I'; break;
        case 0xF1:
            type = b[5] == 6 ? 'W' : b[5] == 0 ? 'M' : b[5] == 5 ? 'X' : b[5] == 9 ? 'D' : -1;
            break;
        case 0xFB: type = 'I'; break;
        case 0xFE: type = 'B'; break;
        default: break;
    }
    if (type >= 0) frame.setType(type);
    int kind = 0;
    // Each kind extends its own millisecond counter, as the header counter is only 16 bits wide.
    // On a shared counter a frame at 90 following one at 100 would read as a wrap and add 65526
    // ms. Without ptsPerKind, only 0xF1 frames leave counter 0.
    if ((b[4] == 0xF1 && m_param.encMainType != 3) || m_param.ptsPerKind) {
        if (isVideoType(static_cast<uint32_t>(type)))
            kind = 0;
        else if (type == 'A')
            kind = 1;
        else
            kind = b[5] == 13 ? 3 : 2;
    }
    // From the low end the fields are seconds and minutes (6 bits each), hour and day (5 each),
    // month (4) and years since 2000 (6). 2024-03-10 12:30:45 is thus 0x60D4C7AD. A month outside
    // 1..12 or a day of 0 is read as 1 below.
    const uint32_t dt = b[16] | (b[17] << 8) | (b[18] << 16) | (static_cast<uint32_t>(b[19]) << 24);
    const int sec = dt & 0x3F, min = (dt >> 6) & 0x3F, hour = (dt >> 12) & 0x1F, day = (dt >> 17) & 0x1F,
              mon = (dt >> 22) & 0xF, year = static_cast<int>((dt >> 26) & 0x3F) + 2000;
    // The writer packs the date-time as plain calendar fields, with no zone of this host.
    const int64_t civil = civilSeconds(year, mon >= 1 && mon <= 12 ? mon : 1, day ? day : 1, hour, min, sec);
    const uint64_t seconds = civil > 0 ? static_cast<uint64_t>(civil) : 0;
    const uint16_t ms16 = static_cast<uint16_t>(b[20] | (b[21] << 8));
    if (!m_ptsStarted[kind]) {
        m_ptsStarted[kind] = true;
        // The first frame anchors the count to the header's calendar time, and later ones add only
        // the counter's advance: from 65500 to 20 is 56 ms. This holds for steps under 65536 ms.
        m_ptsAccum[kind] = seconds * 1000 + ms16;
    } else {
        // Unsigned 16-bit difference: a wrap adds 65536 by itself.
        m_ptsAccum[kind] += static_cast<uint16_t>(ms16 - m_ptsLast[kind]);
    }
    m_ptsLast[kind] = ms16;
    frame.setPts(m_ptsAccum[kind], 0);
    const uint64_t ntp = m_rtp ? m_rtp->GetFrameUtc(0) : 0;
    frame.setUtc(static_cast<double>(ntp > kNtpToUnix ? ntp - kNtpToUnix : seconds));
    frame.setSequence(static_cast<int>(b[8] | (b[9] << 8) | (b[10] << 16) | (static_cast<uint32_t>(b[11]) << 24)));
    frame.setChannel(m_param.channel);
    if (m_rtp) frame.setOperId(m_rtp->GetOperId());
}

// Adds the zone offset, and one hour more while daylight saving is in force. checkDst is given the
// standard local time, from which it takes the year whose rules apply. A result below zero becomes
// 0.
uint64_t CStreamDecRtp::localUtc(uint64_t utc) {
    const RemoteTimeInfo& rt = m_param.remoteTime;
    const int64_t zone = Ostrel::CTime::getTimeZonefromTable(rt.timeZoneIndex);
    int64_t local = static_cast<int64_t>(utc) + zone;
    if (rt.dstEnable && checkDst(utc, static_cast<uint64_t>(local))) local += 3600;
    return local > 0 ? static_cast<uint64_t>(local) : 0;
}

// Fills in the header fields, has the payload placed behind the space for the header, then writes
// header and trailer around it. The type and the optional items are set before SetLength, because
// the header length depends on them.
bool CStreamDecRtp::make_private_frame(CMediaFrame& out, int esLength, const frameinfo& info) {
    m_qvframe.SetChannelID(m_param.channel);
    m_qvframe.SetFrameType(static_cast<unsigned char>(info.type));
    m_qvframe.SetFrameSeq(info.sequence);
    // The header holds only the low 16 bits, so a pts of 70000 is written as 4464.
    m_qvframe.SetFramePts(static_cast<unsigned short>(info.pts & 0xFFFF));
    m_qvframe.SetQVType(static_cast<int>(info.encCode));
    if (m_param.remoteTime.valid)
        m_qvframe.SetFrameUtc(localUtc(info.utc), false);
    else
        m_qvframe.SetFrameUtc(info.utc);
    if (isKeyType(info.type)) {
        m_qvframe.SetFrameCodec(static_cast<int>(info.codecFlag));
        m_qvframe.SetFrameRes(info.width, info.height);
        m_qvframe.SetFrameRate(get_framerate(info.sequence));
    } else if (info.type == 'A') {
        m_qvframe.SetAudioParams(static_cast<unsigned char>(info.channels), static_cast<unsigned char>(info.rateCode));
        m_qvframe.SetAudioChannel(static_cast<unsigned char>(info.audioTrackCount),
                                  static_cast<unsigned char>(info.audioTrackIndex));
    } else if (info.type == 'W') {
        m_qvframe.SetSubType(static_cast<int>(info.assistType));
    }
    if (m_qvframe.GetMsFlag()) m_qvframe.SetFrameMs(static_cast<int>(m_ms));
    int headLen = 0;
    const int total = m_qvframe.SetLength(esLength, headLen);
    if (total <= 0) {
        CV_LOG(LOG_ERR, "[%p], SetLength failed: total_len=%d\n", self(this), total);
        return false;
    }
    if (headLen >= total) {
        CV_LOG(LOG_ERR, "[%p], frame alloc failed, head_len: %d, total_len: %d\n", self(this), headLen, total);
        return false;
    }
    bool lost = false;
    if (!fillFrameBlock(out, esLength, static_cast<unsigned>(headLen), static_cast<unsigned>(total), &lost,
                        static_cast<int>(info.type)))
        return false;
    out.setNewFormat(0);
    set_frame_info(out, info);
    uint8_t* buf = out.getBuffer();
    // Whether packets were lost is known only once the payload has been taken, so the error state
    // is set after fillFrameBlock and before Make writes the header.
    if (m_qvframe.GetFrameErrorFlag()) m_qvframe.SetFrameErrorState(lost);
    if (m_qvframe.Make(buf, total) < 0) {
        CV_LOG(LOG_ERR, "[%p], make private frame failed, total_len: %d\n", self(this), total);
        return false;
    }
    return true;
}

void CStreamDecRtp::resetEstimator(int frameType, uint32_t seq) {
    m_recvEstimator.reset();
    // The current frame is put in at once, so the measurement starts from it.
    m_recvEstimator.update(frameType, seq);
}

// Chooses the rate for a key frame's header by cross-checking several sources instead of trusting
// one. The first call just settles a start value: the configured rate, else an encoder rate within
// 1..60, else 25.
uint8_t CStreamDecRtp::get_framerate(uint32_t seq) {
    if (!m_rtp) {
        CV_LOG(LOG_ERR, "[%p], rtp invalid\n", self(this));
        return 0;
    }
    if (m_initRate == 0) {
        const int enc = m_rtp->GetEncodeFrameRate();
        m_initRate = m_param.video.frame_rate > 0 ? m_param.video.frame_rate
                     : (enc >= 1 && enc <= 60)    ? static_cast<uint8_t>(enc)
                                                  : 25;
        m_lastRate = m_initRate;
        return m_initRate;
    }
    // S is the rate from the output statistics, R the one from the receive estimator and L the
    // last rate given; 0 marks S or R as unavailable.
    const int S = m_statis.statis_error ? 0 : static_cast<int>(roundAwayFromZero(m_statis.frame_rate));
    int R = 0;
    if (m_estimatorOn) {
        float r = 0;
        if (m_recvEstimator.getFrameRate(r) == 0) R = static_cast<int>(roundAwayFromZero(r));
    }
    const int L = m_lastRate;
    int order[5] = {0, 1, 2, 3, 4};
    // Normally S is tried before R. With S 30, R 25 and L 25 the two disagree while R fits what
    // was last given, so R is tried first and the rate stays at 25 if R was also steady.
    const bool traded = S > 0 && R > 0 && std::abs(S - R) >= 2 && L > 0 && std::abs(R - L) <= 2;
    if (traded) std::swap(order[2], order[3]);
    int rate = 0;
    int source = 4;
    int encRate = 0;
    for (int s : order) {
        int v = 0;
        switch (s) {
            case 0:
            case 2: v = S; break;
            case 1:
                if (m_encoderRateOn) {
                    encRate = m_rtp->GetEncodeFrameRate();
                    v = encRate;
                    // A value outside 1..60 switches this source off for later frames too.
                    if (v <= 0 || v > 60) m_encoderRateOn = 0;
                }
                break;
            case 3: v = m_estimatorOn ? R : 0; break;
            case 4: v = L ? L : m_initRate; break;
        }
        if (v <= 0 || v > 60) continue;
        bool take = false;
        // A source must be backed up before it is taken: S by equalling L or R, the encoder's rate
        // by lying within 1 of S or R, and S or R alone by lying within 2 of its own previous
        // value. The last rate needs no support.
        switch (s) {
            case 0: take = (L > 0 && v == L) || v == R; break;
            case 1: take = (S > 0 && std::abs(v - S) <= 1) || (R > 0 && std::abs(v - R) <= 1); break;
            case 2: take = m_lastStatRate >= 1 && m_lastStatRate <= 60 && std::abs(v - m_lastStatRate) <= 2; break;
            case 3: take = m_lastRecvRate >= 1 && m_lastRecvRate <= 60 && std::abs(v - m_lastRecvRate) <= 2; break;
            case 4: take = true; break;
        }
        if (take) {
            rate = v;
            source = s;
            break;
        }
    }
    // Both values are kept even when not chosen, since the next key frame compares against them;
    // the clamp keeps them within 8 bits.
    m_lastStatRate = static_cast<uint8_t>(S > 255 ? 255 : S);
    m_lastRecvRate = static_cast<uint8_t>(R > 255 ? 255 : R);
    // Falling back on a weak source starts the estimator when recv_framestat allows it. It then
    // serves the next two calls: the counter goes to 1 on the first and to 2 on the second, which
    // turns it off.
    if ((source == 3 || source == 4 || (source == 1 && traded)) && m_param.recv_framestat && !m_estimatorOn) {
        m_estimatorOn = 1;
        resetEstimator(m_rtp->GetFrameType(), seq);
        m_rateCounter = 0;
        m_lastStatRate = 0;
        m_lastRecvRate = 0;
    } else {
        if (m_rateCounter < 255) ++m_rateCounter;
        if (m_rateCounter > 1) m_estimatorOn = 0;
    }
    if (rate != L)
        CV_LOG(LOG_DEBUG,
               "[%p], frame_rate:%u, last_framerate:%u, last_recvfrate:%u, last_rtpfrate:%u, statis.frame_rate:%f, "
               "m_statis_error:%d, policy:%u, encodeFps:%u\n",
               self(this), static_cast<unsigned>(rate), static_cast<unsigned>(L), m_lastRecvRate, m_lastStatRate,
               static_cast<double>(m_statis.frame_rate), m_statis.statis_error ? 1 : 0, static_cast<unsigned>(source),
               static_cast<unsigned>(encRate));
    // This is reached when L itself is above 60, as with a configured rate of 100: the loop skips
    // it, and it is kept here.
    if (rate == 0) {
        CV_LOG(LOG_ERR, "[%p], frame_rate invalid \n", self(this));
        rate = L ? L : 25;
    }
    m_lastRate = static_cast<uint8_t>(rate);
    return m_lastRate;
}

// Tells whether daylight saving is in force at utc. The two transitions are worked out once and
// kept until the year or the zone index changes.
bool CStreamDecRtp::checkDst(uint64_t utc, uint64_t localSeconds) {
    const RemoteTimeInfo& rt = m_param.remoteTime;
    const int year = Ostrel::CTime(localSeconds, true).getYear();
    if (year != m_dstYear || rt.timeZoneIndex != m_dstZone) {
        CV_LOG(LOG_INFO,
               "[%p], stream year:%d, dst config timeZone:%d, start:%d-%d %d:%d[week:%d-%d], end:%d-%d %d:%d[week:%d-%d]\n",
               self(this), year, rt.timeZoneIndex, rt.dstStart.month, rt.dstStart.day, rt.dstStart.hour,
               rt.dstStart.minute, rt.dstStart.week, rt.dstStart.weekday, rt.dstEnd.month, rt.dstEnd.day,
               rt.dstEnd.hour, rt.dstEnd.minute, rt.dstEnd.week, rt.dstEnd.weekday);
        int64_t start = 0, end = 0;
        if (!transitionOf(this, rt.dstStart, year, start) || !transitionOf(this, rt.dstEnd, year, end)) {
            CV_LOG(LOG_ERR, "[%p], checkDst failed\n", self(this));
            // The impossible year makes the next call try the rules again, and until they are
            // valid no hour is added.
            m_dstYear = -1;
            return false;
        }
        const int64_t zone = Ostrel::CTime::getTimeZonefromTable(rt.timeZoneIndex);
        // The start is given in standard time and the end in daylight time, so the end loses one
        // more hour. With a zone of -18000 seconds, a start at 02:00 is 07:00 UTC and an end at
        // 02:00 is 06:00 UTC.
        m_dstStart = static_cast<uint64_t>(start - zone);
        m_dstEnd = static_cast<uint64_t>(end - 3600 - zone);
        m_dstYear = year;
        m_dstZone = rt.timeZoneIndex;
        char s[32], e[32];
        Ostrel::CTime(static_cast<uint64_t>(start), true).format(s, sizeof(s));
        Ostrel::CTime(static_cast<uint64_t>(end), true).format(e, sizeof(e));
        CV_LOG(LOG_INFO,
               "[%p], dst startSys:%s, endSys:%s, startUtcSec:%" PRIu64 ", endUtcSec:%" PRIu64 ", utc:%" PRIu64
               ", sysTimeSec:%" PRIu64 "\n",
               self(this), s, e, m_dstStart, m_dstEnd, utc, localSeconds);
    }
    // The start is included and the end is not. Where the start falls later in the year than the
    // end, as from October to April, the period spans the new year: January lies before the end
    // and counts, June lies between the two and does not.
    if (m_dstStart <= m_dstEnd) return m_dstStart <= utc && utc < m_dstEnd;
    return utc < m_dstEnd || utc >= m_dstStart;
}

// The rates are measured on the frames handed out, while SSRC, losses and last sequence come from
// the depacketiser. Returns 2, with s untouched, when there is none.
int CStreamDecRtp::GetStatis(ParserStatis& s) {
    if (!m_rtp) return 2;
    s.bit_rate = m_statis.bit_rate;
    s.frame_rate = m_statis.frame_rate;
    s.ssrc = m_rtp->GetSsrc();
    m_rtp->GetLossCounts(&s.total_loss, &s.recent_loss);
    s.last_seq = m_rtp->GetLastSeq();
    return 0;
}

// The pts is set to 0 together with the start time, so that getFrameInfo's pts / 1000 plus this
// value counts on from utcSeconds. A time of 0 changes nothing. NTP time in the stream and a valid
// remote zone still take precedence.
int CStreamDecRtp::SetInitFrameUtc(uint64_t utcSeconds) {
    if (utcSeconds == 0) return 0;
    m_param.initFrameUtc = utcSeconds;
    if (m_rtp) m_rtp->SetFramePts(0);
    return 0;
}

// With valid set, frames without NTP time get the current time, and make_private_frame writes it
// shifted by localUtc.
int CStreamDecRtp::SetRemoteTimeInfo(const RemoteTimeInfo& info) {
    m_param.remoteTime = info;
    return 0;
}

// A ratio of 0 or less is ignored, and the result is 0 all the same.
int CStreamDecRtp::SetRtpPtsRatio(double ratio) {
    if (ratio > 0 && m_rtp) m_rtp->SetPtsRatio(ratio);
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
