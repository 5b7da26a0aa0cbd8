/*
 * Moves media frames through one parser per media index: putPacket feeds a frame in and returns 1
 * when output is ready, and getPacket is then called until it stops returning 0. An optional
 * adapter changes the frame before the parser when the destination is TRANSFORMAT_RTP_ADAPTER, and
 * after it when the destination is TRANSFORMAT_PRIVATE. Options come in by name, are checked
 * against a table row, and are stored in members, passed to the parsers that exist at that moment,
 * or both. Nothing here takes a lock; CTransformatChannel holds its frame input back around the
 * setters it calls.
 */
#include "Media/Transformat/TransformatBase.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/Transformat/TransformatPV.h"
#include "Media/Transformat/TransformatRtpJT.h"
#include "Media/Transformat/TransformatRtpRaw.h"
#include "Media/Transformat/TransformatTs.h"

namespace Norvi {
namespace Corvalent {

namespace {

// The parser array and the track records have the same length, so this one check serves media
// indexes and track numbers alike.
bool validIndex(int i) { return i >= 0 && i < kMaxMediaCount; }

uint8_t readU8(const void* v) { return *static_cast<const uint8_t*>(v); }
// Copies the bytes out, so the caller's pointer needs no alignment for T. The read takes sizeof(T)
// bytes, which is why a row's width in the option table must match the type its step reads.
template <class T>
T readAs(const void* v) {
    T out;
    std::memcpy(&out, v, sizeof(T));
    return out;
}

} // namespace

// The source kind alone picks the class; the destination kind is handed on without a check. Null
// means either an unknown source kind, which is logged, or a failed allocation, which is not, so
// the caller has to test the result.
ITransformat* CTransformat::create(int srcPacketType, int dstPacketType) {
    switch (srcPacketType) {
        case TRANSFORMAT_PRIVATE: return new (std::nothrow) CTransformatQV(dstPacketType);
        case TRANSFORMAT_PRIVATE_INTERLEAVE: return new (std::nothrow) CTransformatQVInterleave(dstPacketType);
        case TRANSFORMAT_RTP:
        case TRANSFORMAT_PS_OVER_RTP:
        case TRANSFORMAT_RTP_ADAPTER:
        case TRANSFORMAT_RTP_ADAPTER_SINGLE:
            return new (std::nothrow) CTransformatRtpRaw(dstPacketType, srcPacketType);
        case TRANSFORMAT_PS_OVER_RTP_LEN:
            // Taken as plain RTP.
            return new (std::nothrow) CTransformatRtpRaw(dstPacketType, TRANSFORMAT_RTP);
        case TRANSFORMAT_TS: return new (std::nothrow) CTransformatTs(dstPacketType, srcPacketType);
        case TRANSFORMAT_RTP_JT1078: return new (std::nothrow) CTransformatRtpJT(dstPacketType, srcPacketType);
        default:
            CV_LOG(LOG_ERR, "undefined src type: %d\n", srcPacketType);
            return nullptr;
    }
}

CTransformat::CTransformat() {
    for (TrackInfo& t : m_trackInfo) {
        // -1 marks the track as not mapped yet; setTrack2Channel tests for it.
        t.trackId = -1;
        t.ssrc = random_uint32();
    }
}

CTransformat::~CTransformat() {
    // The frame fetched from the adapter is let go before the reference to the adapter, and the
    // parsers go last.
    m_adapterFrame = CMediaFrame();
    m_mediaAdapter.reset();
    for (auto& p : m_stream_parser) p.reset();
}

// The object must come from a plain new, as in create(), and must not be touched after this call.
void CTransformat::destroy() { delete this; }

// Returns 1 when packets can be fetched with getPacket, 0 when there is nothing to fetch or the
// index has no parser, and -1 for an invalid frame or index, a failed fetch from the adapter or a
// failed parse.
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
        // The adapter counts tracks by pairs of channels: channels 2 and 3 both give track 1.
        const int trackId = static_cast<int>(m_trackInfo[mediaIndex].channel / 2);
        const int r = m_mediaAdapter->putFrame(trackId, frame);
        // Only 1 means that a changed frame is waiting to be fetched. After any other result the
        // caller's own frame goes on to the parser; 0 and -1 do so silently, the rest with a log
        // line.
        if (r == 1) {
            if (m_mediaAdapter->getFrame(trackId, m_adapterFrame) == -1) {
                CV_LOG(LOG_ERR, "[%p], get encrypted data failed for trackId[%d]\n", static_cast<void*>(this),
                       trackId);
                return -1;
            }
            // The fetched frame lives in a member, so the pointer is still good after this block
            // ends.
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
    // 1000 is the parser's sign that output is ready; callers of putPacket see it as 1.
    if (r == 1000) return 1;
    if (r == 0) return 0;
    // Other results count as failures, and the parser is cleaned before it gets another frame.
    parser->Clean();
    ++m_inputFailCount;
    // The counter has 8 bits and wraps from 255 to 0, so a stream that keeps failing logs one line
    // per 256 failures: the 256th, the 512th and so on.
    if (m_inputFailCount == 0)
        CV_LOG(LOG_WARN, "[%p], MediaFrame Input fail, ret:%d, frame_type = %c .\n", static_cast<void*>(this), r,
               static_cast<char>(input->getType()));
    return -1;
}

int CTransformat::getPacket(int mediaIndex, CMediaFrame& frame) {
    // For these destination kinds the output is read from parser 0 whatever index the caller
    // gives, so a call for index 1 drains the same parser as a call for index 0.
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
    // -1 is also the normal end of the output: a caller loops while the result is 0 and stops here
    // once the parser has no valid frame to give.
    if (parser->outputInto(frame) != 0 || !frame.valid()) return -1;
    if (m_mediaAdapter && m_dst_packet_type == TRANSFORMAT_PRIVATE) {
        const int trackId = static_cast<int>(m_trackInfo[mediaIndex].channel / 2);
        // The adapter gets this second frame object as its input, because getFrame below writes
        // its result into the caller's frame.
        const CMediaFrame copy(frame);
        const int r = m_mediaAdapter->putFrame(trackId, copy);
        if (r == 1) {
            if (m_mediaAdapter->getFrame(trackId, frame) == -1) {
                CV_LOG(LOG_ERR, "[%p], get unencrpt data failed for mediaIndex[%d]\n", static_cast<void*>(this),
                       mediaIndex);
                // Leaves the caller with an empty frame rather than one the adapter did not
                // finish.
                frame = CMediaFrame();
                return -1;
            }
        } else if (r != -1 && r != 0) {
            CV_LOG(LOG_ERR, "[%p], decode ret = %d for index = %d\n", static_cast<void*>(this), r, mediaIndex);
            // Puts the parser's packet back, so an unexpected adapter result is logged but the
            // packet is still delivered with result 0.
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
    // A copy of the whole record as it stands now; later packets do not change it. A track that
    // was never mapped also gives 0, with trackId still -1.
    info = m_trackInfo[track];
    return 0;
}

int CTransformat::setTrack2Channel(int track, unsigned char channel) {
    if (!validIndex(track)) {
        CV_LOG(LOG_ERR, "[%p], invalid trackId:%d\n", static_cast<void*>(this), track);
        return -1;
    }
    TrackInfo& t = m_trackInfo[track];
    // The first mapping stays: if track 0 was given channel 0, a later call with channel 4 returns
    // 0 and changes nothing.
    if (t.trackId != -1) return 0;
    t.trackId = track;
    t.channel = channel;
    return 0;
}

int CTransformat::setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter) {
    if (m_mediaAdapter) CV_LOG(LOG_ERR, "[%p], media adapter existed \n", static_cast<void*>(this));
    // A new adapter replaces the old one even though the log line reports that one existed. A null
    // pointer switches the adapter step off in both directions.
    m_mediaAdapter = adapter;
    return 0;
}

// The base has no frame information to give; the arguments stay untouched.
int CTransformat::getFrameInfo(CMediaFrame&, void*, unsigned int) { return -1; }

int CTransformat::create_stream_parser(int mediaIndex, int srcType, int dstType) {
    if (!validIndex(mediaIndex)) return -1;
    // An existing parser is kept with the types it was made for, even when srcType or dstType
    // differ now, and the call counts as a success.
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
    // Every track starts from the same value: 0x12345678 gives rtpTime 0x12345678 and seq 0x5678.
    // The ssrc values stay as they were.
    for (TrackInfo& t : m_trackInfo) {
        t.rtpTime = value;
        t.seq = static_cast<uint16_t>(value & 0xFFFF);
    }
}

void CTransformat::fillTcpHeadParam(int track, TcpHeadParam& param, int headType) {
    param.headType = headType;
    param.magic = '$';
    // An invalid track is not refused here; its record simply gets channel 0.
    param.channel = validIndex(track) ? static_cast<uint8_t>(m_trackInfo[track].channel & 0xFF) : 0;
    param.packAll = 1;
    param.pktSize = m_pktSize;
    param.extHeader = m_extHeader;
}

// How long an option's value must be: at least its width, or exactly it.
constexpr bool kAtLeast = false;
constexpr bool kExactly = true;

// One row per option, in the order keys are matched (the first equal key
// decides): key, width of the value, length rule, refusal text of the length
// check, and the step that takes the value. The step returns 0, or -1 when it
// refused the value (it has logged why and changed nothing).
const CTransformat::OptionRow CTransformat::kOptionRows[] = {
    {"PKTSIZE", 4, kAtLeast, "[%p], invalid PKTSIZE len:%d \n",
     [](CTransformat& t, const void* v) {
         // The size is signed, so a value such as -1 is seen as negative and skipped instead of
         // becoming a huge packet size.
         const int32_t size = readAs<int32_t>(v);
         return size > 0 ? t.applyPacketSize(size) : 0;  // 0 or less: not taken, not an error
     }},
    {"setOptimizingForSumVerify", 4, kAtLeast, "[%p], invalid setOptimizingForSumVerify len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_setOptimizingForSumVerify = readAs<uint32_t>(v), 0; }},
    {"SetRtpNonstandard", 1, kExactly, "[%p], invalid SetRtpNonstandard len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_SetRtpNonstandard = readU8(v), 0; }},
    {"SyncPts", 1, kAtLeast, "[%p], invalid SyncPts len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_SyncPts = readU8(v), 0; }},
    {"timeZome", 4, kAtLeast, "[%p], invalid timeZome len:%d \n",
     [](CTransformat& t, const void* v) {
         const int32_t zone = readAs<int32_t>(v);
         // Valid zones are 0 to 39; for 40 the call fails and the earlier zone stays in force.
         if (zone < 0 || zone > 39) {
             CV_LOG(LOG_ERR, "[%p], Set Time Zone Error: timeZoneSeq=%d!\n", static_cast<void*>(&t), zone);
             return -1;
         }
         return t.m_timeZome = zone, 0;
     }},
    {"rtpExtraNtp", 1, kAtLeast, "[%p], invalid rtpExtraNtp len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_rtpExtraNtp = readU8(v), 0; }},
    {"InitFrameUtc", 8, kAtLeast, "[%p], invalid InitFrameUtc len:%d \n",
     [](CTransformat& t, const void* v) {
         // Stored first, then handed to the parsers that exist now; empty places in the array are
         // skipped.
         t.m_InitFrameUtc = readAs<uint64_t>(v);
         for (auto& p : t.m_stream_parser)
             if (p) p->SetInitFrameUtc(t.m_InitFrameUtc);
         CV_LOG(LOG_INFO, "[%p], InitFrameUtc %" PRIu64 " \n", static_cast<void*>(&t), t.m_InitFrameUtc);
         return 0;
     }},
    {"onvifPlayBack", 1, kAtLeast, "[%p], invalid onvifPlayBack len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_onvifPlayBack = readU8(v), 0; }},
    {"tcpHeadParam", 4, kAtLeast, "[%p], invalid tcpHeadParam len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_tcpHeadParam = readAs<int32_t>(v), 0; }},
    {"recvFrameRateStat", 1, kExactly, "[%p], invalid recvFrameRateStat len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_recvFrameRateStat = readU8(v), 0; }},
    // A callable is known only by its exact size.
    {"rtpptsInitProc", static_cast<int>(sizeof(RtpPtsInitProc)), kExactly, "[%p], invalid rtpptsInitProc len:%d \n",
     [](CTransformat& t, const void* v) {
         // The value must be the address of a live RtpPtsInitProc object, since it is called in
         // place and not copied.
         const RtpPtsInitProc* proc = static_cast<const RtpPtsInitProc*>(v);
         // An empty callable cannot be called; it leaves all start values alone and counts as
         // accepted.
         if (proc->empty()) return 0;
         unsigned int start = 0;
         // A local of this exact type, because uint64_t may be a different type on some platforms.
         // It begins with the stored value, which therefore survives if the callable does not set
         // it.
         unsigned long long rel = t.m_initRelativePts;
         (*proc)(start, rel, 0);
         t.m_initRelativePts = rel;
         // One start value for all tracks; 0 when the callable leaves it alone.
         t.setTrackStartValues(start);
         return 0;
     }},
    {"KeyFrameExtra", 1, kExactly, "[%p], invalid SrtpEnable len:%d \n",
     [](CTransformat& t, const void* v) {
         // For an RTP adapter destination the value is dropped, yet the caller still gets 0.
         if (t.m_dst_packet_type != TRANSFORMAT_RTP_ADAPTER) t.m_KeyFrameExtra = readU8(v);
         return 0;
     }},
    {"remoteTimeInfo", static_cast<int>(sizeof(RemoteTimeInfo)), kExactly, "[%p], invalid RemoteTimeInfo len:%d \n",
     [](CTransformat& t, const void* v) {
         // The exact length rule of this row guarantees that a whole record can be read.
         std::memcpy(&t.m_remoteTimeInfo, v, sizeof(t.m_remoteTimeInfo));
         for (auto& p : t.m_stream_parser)
             if (p) p->SetRemoteTimeInfo(t.m_remoteTimeInfo);
         return 0;
     }},
    {"checkPt", 1, kAtLeast, "[%p], invalid checkPt len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_checkPt = readU8(v), 0; }},
    {"firstAudioMark", 1, kAtLeast, "[%p], invalid firstAudioMark len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_firstAudioMark = readU8(v), 0; }},
    {"utcSupport", 1, kExactly, "[%p], invalid utcSupport len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_utcSupport = readU8(v), 0; }},
    {"extHeader", 4, kExactly, "[%p], invalid extHeader len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_extHeader = readAs<int32_t>(v) == 1 ? 1 : 0, 0; }},
    {"setUtcByPts", 1, kAtLeast, "[%p], invalid setUtcByPts len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_setUtcByPts = readU8(v), 0; }},
    {"AssistFrameExtFlag", 4, kAtLeast, "[%p], invalid AssistFrameExtFlag len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_AssistFrameExtFlag = readAs<uint32_t>(v), 0; }},
    {"IgnoreMark", 1, kAtLeast, "[%p], invalid IgnoreMark len:%d \n",
     [](CTransformat& t, const void* v) { return t.m_IgnoreMark = readU8(v), 0; }},
    {"DiscardFrameIfLostPack", 1, kAtLeast, "[%p], invalid DiscardFrameIfLostPack len:%d \n",
     [](CTransformat& t, const void* v) {
         t.m_DiscardFrameIfLostPack = readU8(v);
         CV_LOG(LOG_INFO, "[%p], DiscardFrameIfLostPack %d \n", static_cast<void*>(&t), t.m_DiscardFrameIfLostPack);
         return 0;
     }},
    {"StaticFrameUtc", 1, kAtLeast, "[%p], invalid StaticFrameUtc len:%d \n",
     [](CTransformat& t, const void* v) {
         t.m_StaticFrameUtc = readU8(v);
         CV_LOG(LOG_INFO, "[%p], StaticFrameUtc %d \n", static_cast<void*>(&t), t.m_StaticFrameUtc);
         return 0;
     }},
    {"SrcMediaPacktype", 1, kAtLeast, "[%p], invalid SrcMediaPacktype len:%d \n",
     [](CTransformat& t, const void* v) {
         t.m_src_mediapacktype = readU8(v);
         CV_LOG(LOG_INFO, "[%p], m_src_mediapacktype %d \n", static_cast<void*>(&t), t.m_src_mediapacktype);
         return 0;
     }},
    {"rtpExtraOperId", 1, kAtLeast, "[%p], invalid rtpExtraOperId len:%d \n",
     [](CTransformat& t, const void* v) {
         t.m_rtpExtraOperId = readU8(v);
         CV_LOG(LOG_INFO, "[%p], m_rtpExtraOperId %d \n", static_cast<void*>(&t), t.m_rtpExtraOperId);
         return 0;
     }},
    {"CheckAudioTrackNum", 1, kAtLeast, "[%p], invalid CheckAudioTrackNum len:%d \n",
     [](CTransformat& t, const void* v) {
         t.m_CheckAudioTrackNum = readU8(v);
         CV_LOG(LOG_INFO, "[%p], set audio track check: %d \n", static_cast<void*>(&t), t.m_CheckAudioTrackNum);
         return 0;
     }},
    {"rtp_pts_ratio", 8, kExactly, "[%p], invalid rtp_pts_ratio len:%d \n",
     [](CTransformat& t, const void* v) {
         // Goes only to the parsers that exist now; no member keeps the ratio.
         const double ratio = readAs<double>(v);
         for (auto& p : t.m_stream_parser)
             if (p) p->SetRtpPtsRatio(ratio);
         return 0;
     }},
};

int CTransformat::handTcpHead(int mediaIndex, const TcpHeadParam& head) {
    // An invalid index and a missing parser both end in -1 without a log line, so that result
    // alone does not prove that a size was refused.
    CStreamParser* p = validIndex(mediaIndex) ? m_stream_parser[mediaIndex].get() : nullptr;
    if (!p) return -1;
    const int r = p->SetTcpHeadParam(head);
    if (r < 0)
        CV_LOG(LOG_ERR, "[%p], packet size %d refused by the encoder of media index %d\n", static_cast<void*>(this),
               head.pktSize, mediaIndex);
    return r;
}

const CTransformat::OptionRow* CTransformat::findOption(const char* key) {
    // A linear search with an exact, case-sensitive match, so keys must be spelled as in the
    // table, "timeZome" included. Null must be ruled out before, as setOption does.
    for (const OptionRow& row : kOptionRows)
        if (std::strcmp(key, row.key) == 0) return &row;
    return nullptr;
}

// Finds the row for the name, checks the length and only then lets the row's step read the value,
// so the steps themselves do not check lengths.
int CTransformat::setOption(const char* name, void* value, int length) {
    if (!name || !value) {
        CV_LOG(LOG_ERR, "[%p], invalid parameter\n", static_cast<void*>(this));
        return -1;
    }
    const OptionRow* row = findOption(name);
    // An unknown name is ignored and reported as 0, so a misspelt option looks like a success to
    // the caller.
    if (!row) return 0;
    // A value shorter than its field would be read past its end.
    if (row->exact ? length != row->width : length < row->width) {
        CV_LOG(LOG_ERR, row->badLen, static_cast<void*>(this), length);
        return -1;
    }
    return row->apply(*this, value);
}

int CTransformat::applyPacketSize(int32_t size) {
    // The live encoders take the new size at once; when one refuses it, the
    // ones that took it go back and the option keeps its value.
    for (int i = 0; i < kMaxMediaCount; ++i) {
        CStreamParser* p = m_stream_parser[i].get();
        if (!p) continue;
        // A result of 0 or more means that the encoder took the size.
        if (p->SetPacketSize(size) >= 0) continue;
        CV_LOG(LOG_ERR, "[%p], packet size %d refused by the encoder of media index %d\n", static_cast<void*>(this),
               size, i);
        // m_pktSize still holds the old size here. If it is 1460 and index 2 refuses 9000, the
        // parsers at 0 and 1 are set back to 1460; those after 2 were never asked.
        for (int k = 0; k < i; ++k)
            if (m_stream_parser[k]) m_stream_parser[k]->SetPacketSize(m_pktSize);
        return -1;
    }
    // Stored only after no parser refused, and also when none exists yet; fillTcpHeadParam later
    // passes it on in the framing record.
    m_pktSize = size;
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
