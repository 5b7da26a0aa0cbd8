// JT/T 1078 depacketiser.
#include "Media/StreamParser/RtpJT2Frame.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// PutPacket compares these with the first four bytes of a packet before it reads any other field.
const uint8_t kMark[4] = {0x30, 0x31, 0x63, 0x64};
// Of the sub-packet marks, only whole and first matter here: both open a frame, and every other
// value continues one.
constexpr uint8_t kSubWhole = 0;
constexpr uint8_t kSubFirst = 1;
// Size in bytes of the stack buffer that parse_frame_info unescapes an H.265 SPS into.
constexpr int kSpsRbspCap = 256;

void* self(const void* p) { return const_cast<void*>(p); }

} // namespace

// Reserving up front spares PutPacket from growing the vectors for frames of ordinary size; growth
// beyond the reserve may throw, and PutPacket catches that.
CRtpJT2Frame::CRtpJT2Frame() {
    for (Pending& p : m_pending) p.pieces.reserve(RtpPackList::kReserve);
    CV_LOG(LOG_INFO, "[%p], create CRtpJT2Frame\n", self(this));
}

CRtpJT2Frame::~CRtpJT2Frame() { CV_LOG(LOG_INFO, "[%p], destroy CRtpJT2Frame\n", self(this)); }

// Bytes in front of the body. Past the fixed head, video has 14: an 8-byte time stamp, 4 bytes
// skipped here and the 2-byte body length. Audio lacks the 4 skipped bytes, and transparent data
// has the length alone. The body length is thus in the last two bytes of each head, which
// PutPacket relies on. Zero marks an unknown type.
int CRtpJT2Frame::headLength(uint32_t dataType) {
    switch (dataType) {
        case kVideoI:
        case kVideoP:
        case kVideoB: return kFixedHeadLen + 14;
        case kAudio: return kFixedHeadLen + 10;
        case kTransparent: return kFixedHeadLen + 2;
        default: return 0;
    }
}

// Zero means unsupported: make_frame then drops the frame, and SetEncodeType keeps the earlier
// codec. parse_frame_info tests for the results 2 and 12, so those must change together.
uint32_t CRtpJT2Frame::encodeTypeOfPt(uint8_t pt) {
    switch (pt) {
        case 1: return 11;   // G.721
        case 5: return 8;    // G.729
        case 6: return 14;   // G.711 A-law
        case 7: return 10;   // G.711 mu-law
        case 19: return 26;  // AAC
        case 25: return 33;  // MP3
        case 98: return 2;   // H.264
        case 99: return 12;  // H.265
        default: return 0;
    }
}

// Milliseconds in, whole seconds out, rounded down: a stamp 2500 ms past the offset gives 2.
uint64_t CRtpJT2Frame::utcOfTimestamp(uint64_t tsMs) {
    // A relative time below the offset would wrap to a date far in the future.
    return tsMs < kUtcOffsetMs ? 0 : (tsMs - kUtcOffsetMs) / 1000;
}

// Relies on the video types having the lowest numbers. Whatever is neither video nor audio counts
// as data, so unknown types must be refused beforehand, as PutPacket does through headLength.
CRtpJT2Frame::Kind CRtpJT2Frame::kindOfDataType(uint32_t dataType) {
    return dataType <= kVideoB ? kKindVideo : dataType == kAudio ? kKindAudio : kKindData;
}

int CRtpJT2Frame::kindOfFrameType(int frameType) {
    if (isVideoFrameType(frameType)) return kKindVideo;
    if (frameType == 'A') return kKindAudio;
    if (frameType == 'W') return kKindData;
    return -1;
}

// Returns the counters of the kind that a frame type letter belongs to, or null for an unknown
// letter, which each getter has to handle.
RtpFrameInfo* CRtpJT2Frame::info(int frameType) {
    const int k = kindOfFrameType(frameType);
    if (k < 0) {
        CV_LOG(LOG_ERR, "[%p], unknow frametype: %d\n", self(this), frameType);
        return nullptr;
    }
    return &m_info[k];
}

// Pieces and byte count are reset together, since the size limit in PutPacket depends on their
// agreeing. clear() keeps the reserved capacity for the next frame.
void CRtpJT2Frame::dropPending(int kind) {
    m_pending[kind].pieces.clear();
    m_pending[kind].bytes = 0;
}

bool CRtpJT2Frame::collecting() const {
    for (const Pending& p : m_pending)
        if (!p.pieces.empty()) return true;
    return false;
}

void CRtpJT2Frame::dropAllPending() {
    for (int k = 0; k < kKindCount; ++k) dropPending(k);
}

void CRtpJT2Frame::seq_disorder(uint16_t last, uint16_t now, uint32_t dataType) {
    const Kind k = kindOfDataType(dataType);
    RtpFrameInfo& fi = m_info[k];
    if (k == kKindVideo)
        CV_LOG(LOG_WARN, "[%p], discover lost videoframe seq %d, last rtp seq %u, now rtp seq %u\n", self(this),
               static_cast<int>(fi.frameSeq), last, now);
    else if (k == kKindAudio)
        CV_LOG(LOG_WARN, "[%p], discover lost audioframe seq %d, last rtp seq %u, now rtp seq %u\n", self(this),
               static_cast<int>(fi.frameSeq), last, now);
    else
        CV_LOG(LOG_WARN, "[%p], discover lost assitframe seq %d, last rtp seq %u, now rtp seq %u\n", self(this),
               static_cast<int>(fi.frameSeq), last, now);
    // The lost frame uses up a number, so the host sees a gap: one frame fetched, one lost and one
    // more fetched move the counter by 3.
    ++fi.frameSeq;
}

// Takes one packet and returns 1 when it completes a frame, 0 when it was stored or ignored, 4
// when a sequence gap dropped the open frames, and -1 on an error. Bodies are kept as pointers
// into the packet, so the caller's buffer must stay valid and unchanged until the frame has been
// fetched.
int CRtpJT2Frame::PutPacket(const uint8_t* packet, int length) {
    if (!packet || length <= kFixedHeadLen) {
        CV_LOG(LOG_ERR, "[%p], invalid param, buf: %p, len: %d\n", self(this), self(packet), length);
        return -1;
    }
    if (std::memcmp(packet, kMark, sizeof kMark) != 0) {
        CV_LOG(LOG_ERR, "[%p], invalid head mark: %02x %02x %02x %02x\n", self(this), packet[0], packet[1], packet[2],
               packet[3]);
        return -1;
    }
    // The high four bits hold the data type and the low four the sub-packet mark: 0x31 is type 3,
    // first piece.
    const uint32_t dataType = packet[15] >> 4;
    const uint8_t sub = packet[15] & 0x0F;
    const int headLen = headLength(dataType);
    if (headLen == 0) {
        CV_LOG(LOG_ERR, "[%p], unknow type: %d\n", self(this), static_cast<int>(dataType));
        return -1;
    }
    if (length <= headLen) {
        CV_LOG(LOG_ERR, "[%p], invalid len: %d\n", self(this), length);
        return -1;
    }
    // The stated length must fit into the bytes received. Extra bytes behind the body are
    // tolerated and left out of the frame.
    const int bodyLen = loadBe16(packet + headLen - 2);
    if (bodyLen == 0 || bodyLen > length - headLen) {
        CV_LOG(LOG_ERR, "[%p], invalid body len: %d, bytes behind the head: %d\n", self(this), bodyLen,
               length - headLen);
        return -1;
    }
    const uint64_t sim = loadBeN(packet + 8, 6);
    const uint64_t channel = packet[14];
    // The first well-formed packet fixes the source. Packets of another source are ignored before
    // the sequence check, so they neither move m_last_seq nor look like a loss.
    if (!m_haveSource) {
        m_simNum = sim;
        m_channel = channel;
        m_haveSource = true;
    } else if (sim != m_simNum || channel != m_channel) {
        CV_LOG(LOG_WARN, "[%p], packet of sim %" PRIu64 " channel %u dropped, stream is sim %" PRIu64 " channel %u\n",
               self(this), sim, static_cast<unsigned>(channel), m_simNum, static_cast<unsigned>(m_channel));
        return 0;
    }

    const uint16_t seq = loadBe16(packet + 6);
    bool collecting = false;
    for (const Pending& p : m_pending) collecting = collecting || !p.pieces.empty();
    // A gap matters only while some frame is open. The cast makes the number wrap, so 0 is the
    // right successor of 65535. A repeated packet fails this test too.
    if (collecting && seq != static_cast<uint16_t>(m_last_seq + 1)) {
        if (m_reportLossOnly) {
            // In this mode the frame goes on collecting despite the gap, and GetFrame passes the
            // flag on.
            m_lost = 1;
        } else {
            // The missing packet may have been of any kind under way.
            for (int k = 0; k < kKindCount; ++k) {
                if (m_pending[k].pieces.empty()) continue;
                // Any type of the right kind would do here, as seq_disorder uses it just to choose
                // the counter.
                seq_disorder(m_last_seq, seq, k == kKindVideo ? kVideoI : k == kKindAudio ? kAudio : kTransparent);
                dropPending(k);
            }
            // The packet that revealed the gap is not stored, but counting resumes from it, so its
            // successor is not reported as another loss.
            m_last_seq = seq;
            return 4;
        }
    }
    m_last_seq = seq;
    m_dataType = dataType;

    const Kind kind = kindOfDataType(dataType);
    Pending& pend = m_pending[kind];
    RtpFrameInfo& fi = m_info[kind];
    // A frame that starts while one is open: the earlier one lost its end.
    if (!pend.pieces.empty() && (sub == kSubWhole || sub == kSubFirst)) {
        CV_LOG(LOG_WARN, "[%p], frame of type %u without its last packet dropped, seq %u\n", self(this),
               static_cast<unsigned>(dataType), seq);
        // Only the old pieces go; the current packet carries on below as the start of the new
        // frame.
        dropPending(kind);
    } else if (pend.pieces.empty() && sub != kSubWhole && sub != kSubFirst) {
        // The rest of a frame whose start is gone is no frame.
        CV_LOG(LOG_WARN, "[%p], packet of type %u without its frame start dropped, seq %u\n", self(this),
               static_cast<unsigned>(dataType), seq);
        return 0;
    }
    // Video and audio heads carry a time stamp, transparent data does not, so the pts of that kind
    // never moves.
    if (dataType <= kAudio) {
        const uint64_t ts = loadBeN(packet + kFixedHeadLen, 8);
        // The first packet of a kind sets the base, so pts does not jump by the absolute time.
        // Stamps 1000, 1040 and 1020 add 0, then 40, then take 20 back.
        if (fi.m_rtp_count == 0) fi.m_last_ts = ts;
        fi.pts += ts - fi.m_last_ts;  // modulo 2^64: a backward step stays one
        fi.m_last_ts = ts;
        fi.reserved = utcOfTimestamp(ts);
    } else {
        m_assistType = 2;
    }
    ++fi.m_rtp_count;

    // Subtracting on the limit's side keeps the sum from overflowing; bodyLen is at most 65535.
    if (pend.bytes > kMaxFrameBytes - bodyLen) {
        CV_LOG(LOG_ERR, "[%p], frame over %d bytes dropped, type %u\n", self(this), kMaxFrameBytes,
               static_cast<unsigned>(dataType));
        dropPending(kind);
        return -1;
    }
    try {
        pend.pieces.push_back(PackIov{packet + headLen, bodyLen});
    } catch (const std::bad_alloc&) {
        CV_LOG(LOG_ERR, "[%p], expand list failed, count: %d\n", self(this), static_cast<int>(pend.pieces.size()));
        dropPending(kind);
        return -1;
    }
    pend.bytes += bodyLen;

    // The top bit of byte 5 ends the frame, whatever the sub-packet mark says, and the low seven
    // bits are the payload type. 0xE2 is an end with type 98, H.264.
    if (!(packet[5] & 0x80)) return 0;
    const int r = make_frame(kind, packet[5] & 0x7F);
    if (r < 0) {
        if (!m_badTypeCount) CV_LOG(LOG_WARN, "[%p], make frame err for ret(%d)\n", self(this), r);
        return -1;
    }
    return r == 1 ? 1 : 0;
}

// Moves the collected pieces of one kind to the pack list. The payload type of the last packet
// names the codec for the whole frame.
int CRtpJT2Frame::make_frame(int kind, uint8_t pt) {
    Pending& pend = m_pending[kind];
    if (pend.pieces.empty()) return -1;
    if (encodeTypeOfPt(pt) == 0) {
        // A payload we cannot name is no frame a host could use.
        CV_LOG(LOG_ERR, "[%p], unsupport pt: %d\n", self(this), pt);
        dropPending(kind);
        return -1;
    }
    // Must come before parse_frame_info, which chooses its parser by m_encType.
    SetEncodeType(pt);
    // Only the first piece is searched, so the parameter sets have to lie in it.
    if (m_dataType == kVideoI && parse_frame_info(pend.pieces[0].base, pend.pieces[0].len) != 0) {
        // The picture is still good; only its size and rate stay as they were.
        CV_LOG(LOG_ERR, "[%p], parse_frame_info failed\n", self(this));
    }
    // The ready frame goes onto the pack list, where GetFrameLen, GetFrame
    // and Reset find it; the kinds still collecting keep their own bodies.
    RtpPackNode* n = m_list.head();
    int count = 0;
    for (const PackIov& piece : pend.pieces) {
        if (count > 0) n = nextPackNode(n);
        if (!n) {
            CV_LOG(LOG_ERR, "[%p], expand list failed, count: %d\n", self(this), count);
            clearList();
            dropPending(kind);
            return -1;
        }
        // Nodes are reused from frame to frame, so old contents must go first. A frame not fetched
        // by now is overwritten.
        resetPackNode(n);
        n->rtp = piece.base;
        n->rtp_len = piece.len;
        n->payload = piece.base;
        n->payload_len = piece.len;
        ++count;
    }
    m_count = count;
    // Comes last because the loop above still reads the pieces.
    dropPending(kind);
    return 1;
}

void CRtpJT2Frame::SetEncodeType(uint8_t pt) {
    const uint32_t e = encodeTypeOfPt(pt);
    if (e == 0) {
        CV_LOG(LOG_ERR, "[%p], unsupport pt: %d\n", self(this), pt);
        return;
    }
    m_encType = e;
}

// Every failure returns before width, height and rate are stored, so the values of the last good
// key frame survive. Codecs other than H.264 and H.265 succeed without changing anything.
int CRtpJT2Frame::parse_frame_info(const uint8_t* data, int length) {
    if (!data || length <= 0) {
        CV_LOG(LOG_ERR, "[%p], invalid param, buf: %p, len: %d\n", self(this), self(data), length);
        return -1;
    }
    unsigned width = 0, height = 0, rate = 0, mbs = 0;
    if (m_encType == 2) {
        H264KeyInfo k{};
        unsigned svc = 0;
        if (getH264Specific(data, length, &k, &svc) < 0 || !k.sps) {
            CV_LOG(LOG_ERR, "[%p], cann't find h264 sps and pps info!\n", self(this));
            return -1;
        }
        if (corvalent_stmp_H264Analyse(k.sps, static_cast<int>(k.spsLen), &width, &height, &rate, &mbs) < 0) {
            CV_LOG(LOG_ERR, "[%p], h264analyse failed\n", self(this));
            return -1;
        }
        m_hdvideo.framePic = mbs;
    } else if (m_encType == 12) {
        H265KeyInfo k{};
        if (getH265Specific(data, length, &k) < 0 || !k.sps) {
            CV_LOG(LOG_ERR, "[%p], cann't find h265 vps, sps and pps info!\n", self(this));
            return -1;
        }
        uint8_t rbsp[kSpsRbspCap] = {};
        RbspBuffer out{rbsp, 0, sizeof rbsp};
        // The input reaches to the end of the piece, not just to the end of the SPS.
        const int spsRoom = static_cast<int>(data + length - k.sps);
        if (emulated_prevention(k.sps, spsRoom, &out) != 0) {
            CV_LOG(LOG_ERR, "[%p], emulated_prevention fail \n", self(this));
            return -1;
        }
        if (corvalent_stmp_H265Analyse(rbsp, static_cast<int>(out.len), &width, &height, nullptr, &rate) != 0) {
            CV_LOG(LOG_ERR, "[%p], h265analyse failed \n", self(this));
            return -1;
        }
    } else {
        return 0;
    }
    m_hdvideo.width = static_cast<uint16_t>(width);
    m_hdvideo.height = static_cast<uint16_t>(height);
    m_hdvideo.frameRate = rate;
    return 0;
}

// Joins the pieces of the ready frame in buffer and returns the byte count, or -1 if they do not
// fit. frameType selects the counter to advance, not the data: the bytes are those of the frame
// completed last. The list is not emptied, so a second call copies the same frame and counts it
// again.
int CRtpJT2Frame::GetFrame(uint8_t* buffer, int capacity, bool* lost, int frameType) {
    if (!buffer || capacity < 0) {
        CV_LOG(LOG_ERR, "[%p], GetFrame invalid buffer:%p, len:%d\n", self(this), static_cast<void*>(buffer),
               capacity);
        return -1;
    }
    RtpFrameInfo* fi = info(frameType);
    if (!fi) {
        CV_LOG(LOG_ERR, "[%p], frameinfo invalid\n", self(this));
        return -1;
    }
    if (m_reportLossOnly && lost) {
        *lost = m_lost != 0;
        // Cleared once handed over, so each loss is reported with one frame.
        m_lost = 0;
    }
    int off = 0;
    for (int i = 0; i < m_count; ++i) {
        const int w = makebuf(node(i), buffer + off, capacity - off, nullptr, 1);
        if (w < 0 || w > capacity - off) {
            CV_LOG(LOG_ERR, "[%p], makebuf failed, packlen:%d, len:%d \n", self(this), getPackLen(node(i)),
                   capacity - off);
            return -1;
        }
        off += w;
    }
    ++fi->frameSeq;
    return off;
}

uint64_t CRtpJT2Frame::GetFramePts(int frameType) {
    const RtpFrameInfo* fi = info(frameType);
    return fi ? fi->pts : 0;
}

// Follows the packet handled last, not the frame on the list, so ask right after PutPacket has
// returned 1, before the next packet goes in.
int CRtpJT2Frame::GetFrameType() {
    switch (m_dataType) {
        case kVideoI: return 'I';
        case kVideoP: return 'P';
        case kVideoB: return 'B';
        case kAudio: return 'A';
        case kTransparent: return 'W';
        default: return 0;
    }
}

int CRtpJT2Frame::GetEncType() { return static_cast<int>(m_encType); }

int CRtpJT2Frame::GetEncodeFrameRate() { return static_cast<int>(m_hdvideo.frameRate); }

// Counts frames fetched plus those reported by seq_disorder. An unknown type gives 4294967295,
// which a caller must tell apart from a real number.
uint32_t CRtpJT2Frame::GetFrameSeq(int frameType) {
    const RtpFrameInfo* fi = info(frameType);
    return fi ? fi->frameSeq : static_cast<uint32_t>(-1);
}

uint64_t CRtpJT2Frame::GetFrameUtc(int frameType) {
    const RtpFrameInfo* fi = info(frameType);
    // PutPacket keeps the UTC seconds of the latest stamp in the reserved field; 0 also stands for
    // a stamp below the offset.
    return fi ? fi->reserved : 0;
}

} // namespace Corvalent
} // namespace Norvi
