// MPEG program stream to elementary-stream frames.
#include "Media/StreamParser/Ps2Frame.h"
#include "Media/StreamParser/CodecAnalyseInternal.h"

#include <cstring>
#include <new>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Takes MPEG program stream data apart and gathers PES payloads into one frame buffer per stream.
// Unit input goes through PutPacket, or BeginUnit, PutUnitPiece and EndUnit, and leaves one frame
// per stream, stepped through with NextFrame. Byte-stream input goes through PutStream and
// ReadFrame, which cuts frames by content or PES boundary. Both set the current stream, whose
// frame, length, time and attributes the getters report. ClearFrame has to follow each frame: unit
// payload is otherwise appended to the old frame, and ReadFrame reports the same one again.
constexpr size_t kMaxMarks = 4096;
// PTS values have 33 bits; masking differences and sums with this keeps them right across the
// wrap.
constexpr uint64_t kPtsMask = (uint64_t(1) << 33) - 1;
constexpr uint32_t kSpsWorkArea = 256;

inline bool startCodeAt(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// The 33 bits are spread as 3, 8, 7, 8 and 7 bits over five bytes, with marker bits in between
// that are dropped. 21 00 05 BF 21 (hex) gives 2 * 32768 + 191 * 128 + 16 = 90000.
uint64_t readPts(const uint8_t* p) {
    return (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | uint64_t(p[4] >> 1);
}

// Keeps the stream's H.265 SPS and PPS records current from the parameter
// sets that come before the first slice of a frame.
void updateH265Records(const uint8_t* d, uint32_t len, DemuxH265Records* rec) {
    if (len < 6) return;
    for (uint32_t i = 0; i + 5 < len; ++i) {
        if (!startCodeAt(d + i)) continue;
        // The type sits in bits 1 to 6 of the first NAL header byte: 0x42 gives 33 (SPS) and 0x44
        // gives 34 (PPS).
        int type = (d[i + 3] >> 1) & 0x3F;
        // Types up to 31 are slices, and parameter sets behind the first one are not looked for.
        if (type <= 31) return;
        if (type != 33 && type != 34) continue;
        // Skips the 3-byte start code and the 2-byte NAL header, so the decoders get the bare
        // payload.
        uint32_t from = i + 5;
        uint32_t take = len - from < kSpsWorkArea ? len - from : kSpsWorkArea;
        uint8_t buf[kSpsWorkArea];
        RbspBuffer rbsp{buf, 0, sizeof(buf)};
        if (emulated_prevention(d + from, int(take), &rbsp) != 0 || rbsp.len == 0) continue;
        H265NalBuffer nal{buf, rbsp.len};
        if (type == 33) {
            H265SpsParams sps{};
            // Decoding goes into a local first, so a broken parameter set leaves the last good
            // record in place.
            if (h265_decode_nal_sps(&nal, &sps) == 0) rec->sps = sps;
        } else {
            H265PpsInfo pps{};
            if (h265ReadPpsInfo(&nal, &pps) == 0) rec->pps = pps;
        }
        // Together with the loop's own step this moves past the start code just handled.
        i += 2;
    }
}

// A size of zero or beyond 16 bits is ignored and the attributes keep the previous one.
void setSize(DemuxFrameAttrs* a, unsigned int w, unsigned int h) {
    if (w > 0 && h > 0 && w <= 0xFFFF && h <= 0xFFFF) {
        a->width = uint16_t(w);
        a->height = uint16_t(h);
    }
}

} // namespace

bool aacSampleRateCode(uint32_t index, uint8_t* code) {
    // Rates of the sampling-frequency indexes 0..12 (ISO/IEC 14496-3) and the
    // private format's code of each; 88.2, 24, 12 and 7.35 kHz have none.
    static const uint8_t kCodes[13] = {10, 15, 13, 9, 8, 7, 15, 6, 4, 15, 3, 2, 15};
    if (index >= 13) return false;
    // A rate without a private code still succeeds and yields 15; indexes 13 to 15 alone are
    // refused.
    if (code) *code = kCodes[index];
    return true;
}

int get_h265_resolution(const void* owner, const uint8_t* data, uint32_t len, unsigned int* width,
                        unsigned int* height) {
    if (!data || len == 0) {
        CV_LOG(LOG_ERR, "[%p], invalid buf:%p, bufLen:%d\n", owner, static_cast<const void*>(data), int(len));
        return -1;
    }
    // The full length serves as the mark for no SPS found, since a real position is smaller.
    uint32_t at = len;
    // The first test keeps the unsigned subtraction from wrapping for buffers of 4 bytes or fewer.
    for (uint32_t i = 0; len > 4 && i < len - 4; ++i) {
        if (startCodeAt(data + i) && ((data[i + 3] >> 1) & 0x3F) == 33) {
            // Points at the NAL header behind the start code. The header is passed on here, unlike
            // in updateH265Records, which skips it.
            at = i + 3;
            break;
        }
    }
    if (at >= len) {
        CV_LOG(LOG_ERR, "[%p], get SPS faild\n", owner);
        return -1;
    }
    // The picture size sits early in the SPS; a prefix of the work area's size is enough.
    uint32_t take = len - at < kSpsWorkArea ? len - at : kSpsWorkArea;
    uint8_t buf[kSpsWorkArea];
    RbspBuffer rbsp{buf, 0, sizeof(buf)};
    if (emulated_prevention(data + at, int(take), &rbsp) != 0) {
        CV_LOG(LOG_ERR, "[%p], emulated prevention faild\n", owner);
        return -1;
    }
    if (corvalent_stmp_H265Analyse(buf, int(rbsp.len), width, height, nullptr, nullptr) < 0) {
        CV_LOG(LOG_ERR, "[%p], h265analyse failed \n", owner);
        return -1;
    }
    return 0;
}

// Fills the attributes of one frame and returns -1 only for an unsupported codec. Picture size is
// taken from key frames alone, and fields not found keep their earlier values, so a P frame still
// reports the size of the last key frame.
int demuxParseFrameInfo(const void* owner, uint32_t codec, const uint8_t* data, uint32_t len,
                        DemuxFrameAttrs* a, DemuxH265Records* h265) {
    a->codec = codec;
    unsigned int w = 0, h = 0;
    switch (codec) {
    case DEMUX_CODEC_MPEG4:
        a->frameType = uint32_t(mpeg4VopType(data, len));
        if (a->frameType == 'I' && mpeg4VolAnalyse(data, int(len), &w, &h) == 0) setSize(a, w, h);
        return 0;
    case DEMUX_CODEC_H264:
        a->frameType = uint32_t(h264FrameTypeByNal(data, len));
        if (a->frameType == 'I') {
            unsigned int mbsOnly = 1;
            if (h264FindSpsAnalyse(data, int(len), &w, &h, &mbsOnly) >= 0) {
                a->frameMbsOnly = int32_t(mbsOnly);
                setSize(a, w, h);
            }
        }
        return 0;
    case DEMUX_CODEC_MPEG2: {
        // The type is preset to 'P' before the analysis is called.
        unsigned int rate = 0, type = 'P';
        mpeg2VideoAnalyse(data, len, &w, &h, &rate, &type);
        a->frameType = type;
        if (type == 'I') setSize(a, w, h);
        return 0;
    }
    case DEMUX_CODEC_H265: {
        DemuxH265Records none{};
        // A caller without stream records gets empty local ones, so parameter sets then count for
        // this frame alone.
        DemuxH265Records* rec = h265 ? h265 : &none;
        // The records must be updated before the slice is read, because the slice lookup is given
        // this stream's PPS and SPS.
        updateH265Records(data, len, rec);
        int kind = h265FindSliceInfo(data, len, &rec->pps, &rec->sps);
        a->frameType = uint32_t(convertFrameType(kind));
        // A key frame without its own SPS keeps the size known so far.
        if (a->frameType == 'I' && get_h265_resolution(owner, data, len, &w, &h) == 0) setSize(a, w, h);
        return 0;
    }
    case DEMUX_CODEC_AAC:
        a->frameType = 'A';
        if (len >= 4) {
            // ADTS header fields: the rate index is in bits 2 to 5 of byte 2, and the channel
            // number straddles bytes 2 and 3. Bytes 0x50 and 0x80 give index 4, which maps to code
            // 8, and 2 channels.
            uint32_t index = (data[2] >> 2) & 0x0F;
            uint8_t code = 0;
            if (aacSampleRateCode(index, &code))
                a->sampleRateCode = code;
            else
                CV_LOG(LOG_ERR, "[%p], unsupported samples index:%d \n", owner, int(index));
            int ch = ((data[2] & 1) << 2) | (data[3] >> 6);
            // Channel numbers other than 1 and 2 are reported as 1.
            a->channels = (ch == 1 || ch == 2) ? ch : 1;
        }
        return 0;
    case DEMUX_CODEC_OTHER:
    case DEMUX_CODEC_G711A:
    case DEMUX_CODEC_G711U:
    case DEMUX_CODEC_MPEG1_AUDIO:
        a->frameType = 'A';
        return 0;
    default:
        CV_LOG(LOG_ERR, "[%p], unsupported encode type, %d.\n", owner, int(codec));
        return -1;
    }
}

CPs2Frame::CPs2Frame()
    : m_mapSeen(0),
      m_streamCount(0),
      m_streams(),
      m_curStream(0),
      m_frames(),
      m_relPts(),
      m_attrs(),
      m_packetType(-1),
      m_frameByte(),
      m_streamPts(),
      m_base90(),
      m_baseSet(),
      m_audioSamples(),
      m_audioRate(),
      m_audioAnchor(),
      m_h265(),
      m_unitOrder(),
      m_unitCount(0),
      m_unitNext(0),
      m_streamMode(false),
      m_inputPos(0),
      m_ready(-1),
      m_readyLen(0),
      m_framers(),
      m_resync() {
    // The largest frame seen per stream is the size hint for its next block; it grows in
    // ClearFrame.
    for (int i = 0; i < MAX_STREAM_NUM; ++i) m_largest[i] = 0;
    m_attrs.sampleRateCode = 2;
    m_attrs.frameMbsOnly = 1;
    m_attrs.channels = 1;
}

CPs2Frame::~CPs2Frame() = default;

int CPs2Frame::handle_pack_header(const uint8_t* d, int len) {
    if (len < 14) {
        CV_LOG(LOG_ERR, "[%p], len is %d\n", static_cast<void*>(this), len);
        return -1;
    }
    // The low three bits of byte 13 count the stuffing bytes, so the header takes 14 to 21 bytes.
    int size = 14 + (d[13] & 7);
    if (len < size) {
        CV_LOG(LOG_ERR, "[%p], len is %d, psize is %d\n", static_cast<void*>(this), len, size);
        return -1;
    }
    return size;
}

int CPs2Frame::handle_system_header(const uint8_t* d, int len) {
    if (len < 6) {
        CV_LOG(LOG_ERR, "[%p], len is %d\n", static_cast<void*>(this), len);
        return -1;
    }
    int size = 6 + loadBe16(d + 4);
    if (len < size) {
        CV_LOG(LOG_ERR, "[%p], len:%d is less than need:%d\n", static_cast<void*>(this), len, size);
        return -1;
    }
    return size;
}

// Reads the stream map: a 16-bit length at byte 4, the program info length at byte 8, that info,
// the entry list length, then the entries. Lengths are checked from the outside in before they are
// used as offsets.
int CPs2Frame::handle_map(const uint8_t* d, int len) {
    if (len < 6) {
        CV_LOG(LOG_ERR, "[%p], buf:%p, len is %d\n", static_cast<void*>(this), static_cast<const void*>(d), len);
        return -1;
    }
    int size = 6 + loadBe16(d + 4);
    // 12 bytes are the least that hold both inner length fields.
    if (len < size || size < 12) {
        CV_LOG(LOG_ERR, "[%p], len:%d is less than need:%d\n", static_cast<void*>(this), len, size < 12 ? 12 : size);
        return -1;
    }
    int infoLen = loadBe16(d + 8);
    // The elementary stream map length follows the program stream info.
    if (10 + infoLen + 2 > size) {
        CV_LOG(LOG_ERR, "[%p], len:%d is less than need:%d\n", static_cast<void*>(this), size, 12 + infoLen);
        return -1;
    }
    int esLen = loadBe16(d + 10 + infoLen);
    if (esLen != 0 && size < infoLen + 16) {
        CV_LOG(LOG_ERR, "[%p], len:%d is less than need:%d\n", static_cast<void*>(this), size, infoLen + 16);
        return -1;
    }
    int begin = 12 + infoLen;
    int end = begin + esLen;
    if (end > size) {
        CV_LOG(LOG_ERR, "[%p], len:%d is less than need:%d\n", static_cast<void*>(this), size, end);
        return -1;
    }
    // Entries are gathered locally and copied after the whole list has passed, so a malformed map
    // leaves the previous streams in force.
    StreamRecord taken[MAX_STREAM_NUM] = {};
    int count = 0;
    for (int p = begin; p < end;) {
        if (p + 4 > end) {
            CV_LOG(LOG_ERR, "[%p], len:%d is less than need:%d\n", static_cast<void*>(this), end, p + 4);
            return -1;
        }
        // An entry is a type byte, an id byte, a 16-bit info length and that info; with an empty
        // info it takes 4 bytes.
        int entryInfo = loadBe16(d + p + 2);
        if (p + 4 + entryInfo > end) {
            CV_LOG(LOG_ERR, "[%p], len:%d is less than need:%d\n", static_cast<void*>(this), end, p + 4 + entryInfo);
            return -1;
        }
        // Ids below 0xC0 and entries beyond the table size are stepped over but still checked for
        // length.
        if (d[p + 1] >= 0xC0 && count < MAX_STREAM_NUM) {
            taken[count].codec = demuxCodecFromStreamType(d[p]);
            taken[count].streamId = d[p + 1];
            ++count;
        }
        p += 4 + entryInfo;
    }
    m_mapSeen = 1;
    // The whole table is replaced, so slots beyond the new count are cleared.
    for (int i = 0; i < MAX_STREAM_NUM; ++i) m_streams[i] = taken[i];
    m_streamCount = count;
    return size;
}

// Returns the stream's slot or -1. Without a map, in byte-stream mode, an unknown id from 0xC0 to
// 0xEF gets the next free slot and a codec probed from its first payload.
int CPs2Frame::streamOfId(uint8_t id, const uint8_t* payload, int n) {
    for (int i = 0; i < m_streamCount; ++i)
        if (m_streams[i].streamId == id) return i;
    // A byte stream without a stream map (DVD style): streams by their ids.
    if (m_streamMode && !m_mapSeen && id >= 0xC0 && id <= 0xEF && m_streamCount < MAX_STREAM_NUM) {
        int i = m_streamCount++;
        m_streams[i].streamId = id;
        m_streams[i].codec = esProbeCodec(id, payload, n > 0 ? uint32_t(n) : 0);
        return i;
    }
    return -1;
}

// Lists a stream once, in order of first appearance in the unit; that order is the one NextFrame
// follows.
void CPs2Frame::touch(int stream) {
    for (int i = 0; i < m_unitCount; ++i)
        if (m_unitOrder[i] == stream) return;
    if (m_unitCount < MAX_STREAM_NUM) m_unitOrder[m_unitCount++] = stream;
}

// Adds n bytes to the frame of stream s. On failure the frame keeps its old length, and the caller
// decides what to drop.
int CPs2Frame::appendPayload(int s, const uint8_t* p, int n) {
    FrameBuffer& f = m_frames[s];
    const bool blocks = m_source && !m_streamMode;
    if (f.length == 0 && blocks) {
        // A unit frame begins: a block of the source, with room for the
        // header of the kind its first bytes show.
        const int expect = m_largest[s] > n ? m_largest[s] : n;
        // The block is sized by the largest earlier frame, this payload or the minimum, whichever
        // is greatest, to spare regrowing.
        if (!f.store.open(m_source, m_streams[s].codec, esLooksKey(m_streams[s].codec, p, uint32_t(n)),
                          expect > kFirstBlockBytes ? expect : kFirstBlockBytes)) {
            CV_LOG(LOG_ERR, "[%p], new failed \n", static_cast<void*>(this));
            return -1;
        }
    }
    // Summed in 64 bits so that the size check cannot be fooled by an int overflow.
    const int64_t need = int64_t(f.length) + n;
    if (need > f.store.capacity()) {
        if (need > kMaxFrameBytes) {
            CV_LOG(LOG_ERR, "[%p], maybe wrong stream, large than 2M, newLen:%d\n", static_cast<void*>(this),
                   int(need));
            return -1;
        }
        // Our own buffer grows in whole steps.
        int64_t want = need;
        // Rounds up to a multiple of the step; one byte over a boundary takes the next whole step.
        // Source blocks ask for the exact need.
        if (!blocks) want = (need + kBufferStep - 1) / kBufferStep * kBufferStep;
        if (want > kMaxFrameBytes) want = kMaxFrameBytes;
        if (!f.store.grow(f.length, int(want), kMaxFrameBytes)) {
            CV_LOG(LOG_ERR, "[%p], new failed \n", static_cast<void*>(this));
            return -1;
        }
        CV_LOG(LOG_INFO, "[%p], Expand buf size to %d\n", static_cast<void*>(this), f.store.capacity());
    }
    std::memcpy(f.data() + f.length, p, size_t(n));
    f.length += n;
    return 0;
}

int CPs2Frame::handle_pes(const uint8_t* d, int len) {
    if (len < 6) {
        CV_LOG(LOG_ERR, "[%p], buf:%p, len is %d\n", static_cast<void*>(this), static_cast<const void*>(d), len);
        return -1;
    }
    int size = 6 + loadBe16(d + 4);
    if (len < size) {
        CV_LOG(LOG_ERR, "[%p], len:%d is less than need:%d\n", static_cast<void*>(this), len, size);
        return -1;
    }
    // Unit input relies on the stream map, so a PES before the first one is passed over as
    // handled.
    if (!m_mapSeen && !m_streamMode) return size;
    // The header data length may still be wrong at this point; streamOfId takes a negative rest as
    // empty.
    int headerEnd = size >= 9 ? 9 + d[8] : size;
    int s = streamOfId(d[3], d + headerEnd, size - headerEnd);
    if (s < 0) return size;
    m_curStream = s;
    if (!m_streamMode) touch(s);
    if (size < 9) {
        CV_LOG(LOG_ERR, "[%p], invalid pes len:%d\n", static_cast<void*>(this), size);
        return -1;
    }
    int headerData = d[8];
    bool hasPts = (d[7] & 0x80) != 0;
    // A PTS takes 5 bytes of header data, so with at least one payload byte such a PES has 15 or
    // more.
    if (9 + headerData > size || (hasPts && (size < 15 || headerData < 5))) {
        CV_LOG(LOG_ERR, "[%p], invalid pes len:%d\n", static_cast<void*>(this), size);
        return -1;
    }
    uint64_t pts = 0;
    if (hasPts) {
        pts = readPts(d + 9);
        if (!m_streamMode) m_streamPts[s] = pts;
    }
    int payload = size - 9 - headerData;
    if (payload < 1) {
        CV_LOG(LOG_ERR, "[%p], invaliad data len:%d\n", static_cast<void*>(this), payload);
        return -1;
    }
    if (!m_streamMode) return appendPayload(s, d + 9 + headerData, payload) == 0 ? size : -1;

    // The payload may still be kept below although the call reports a failure.
    int result = size;
    if (appendPayload(s, d + 9 + headerData, payload) != 0) {
        // The frame is dropped whole. This PES may already hold the start of
        // the next one: it is kept, and a video stream picks up at its next
        // frame start, audio at its next frame header.
        result = -1;
        m_frames[s].length = 0;
        m_marks[s].clear();
        // Framer state describes bytes that were just dropped, so it has to start afresh.
        esFramerReset(&m_framers[s], m_streams[s].codec);
        uint32_t codec = m_streams[s].codec;
        if (codec == DEMUX_CODEC_H264 || codec == DEMUX_CODEC_H265 || codec == DEMUX_CODEC_MPEG2) {
            // Tells the framer that a unit is already under way, so the next frame start ends it;
            // tryCut throws away what lies before that start.
            m_framers[s].haveUnit = true;
            m_resync[s] = true;
        }
        if (appendPayload(s, d + 9 + headerData, payload) != 0) return -1;
    }
    // The mark stores where this payload begins in the frame buffer. Beyond the cap the bytes are
    // kept but have no mark, so their PTS is not used.
    if (m_marks[s].size() < kMaxMarks)
        m_marks[s].push_back(PesMark{uint32_t(m_frames[s].length - payload), pts, hasPts, false});
    return result;
}

int CPs2Frame::parse_frame_info() {
    if (m_curStream < 0 || m_curStream >= MAX_STREAM_NUM) {
        CV_LOG(LOG_ERR, "[%p], m_demux.stream_no:%d is lager than MAX_STREAM_NUM \n", static_cast<void*>(this),
               m_curStream);
        return -1;
    }
    const FrameBuffer& f = m_frames[m_curStream];
    // In byte-stream mode the buffer may run past the frame that was cut, so the cut length
    // counts.
    uint32_t len = m_streamMode ? m_readyLen : uint32_t(f.length);
    return demuxParseFrameInfo(this, m_streams[m_curStream].codec, f.data(), len, &m_attrs, &m_h265[m_curStream]);
}

int CPs2Frame::readyUnitFrame(int s) {
    // The current stream is set first because parse_frame_info and the getters work on it.
    m_curStream = s;
    setRelativePts(s);
    if (parse_frame_info() != 0) {
        CV_LOG(LOG_ERR, "[%p], parse_frame_info failed\n", static_cast<void*>(this));
        return -1;
    }
    return 1;
}

// Handles a whole unit as a single piece. Returns 1 when it held elements, even if the frame is
// empty, 0 when none was found and -1 on failure.
int CPs2Frame::PutPacket(const unsigned char* data, int len, unsigned char) {
    if (!data || len < 1) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    BeginUnit();
    PutUnitPiece(data, len);
    return EndUnit();
}

// ---- a unit in pieces ----
//
// The elements of a unit are read in order, each from the start code that
// begins it (one taken only with 5 bytes of the unit from it on). Pack and
// system headers are passed over, a stream map is gathered whole and read,
// a PES has its header gathered and its payload copied from the pieces
// into its stream's frame as it comes. An element the unit ends inside of
// fails the unit, as does any malformed one; a failed unit leaves no frame.

void CPs2Frame::BeginUnit() {
    // Parser state is reset here but the frame buffers are not; emptying them is the job of
    // ClearFrame or unitFail.
    m_streamMode = false;
    m_unitCount = 0;
    m_unitNext = 0;
    UnitParse& u = m_unit;
    u.step = kUnitScan;
    u.element.clear();
    u.need = 0;
    u.left = 0;
    u.tailLen = 0;
    u.found = false;
    u.failed = false;
    u.stream = -1;
    u.hasPts = false;
    u.pts = 0;
    u.tooLarge = false;
}

// Ends the current unit. The failed flag makes later pieces be ignored and EndUnit return -1 until
// BeginUnit is called again.
void CPs2Frame::unitFail(uint8_t code, bool pes) {
    CV_LOG(LOG_ERR, "[%p], PutPacket type:%x, ret:%d\n", static_cast<void*>(this), code, -1);
    if (pes && m_curStream >= 0 && m_curStream < MAX_STREAM_NUM) m_frames[m_curStream].length = 0;
    // The unit is dropped whole: nothing of it stays gathered.
    for (int k = 0; k < m_unitCount; ++k) m_frames[m_unitOrder[k]].length = 0;
    m_unitCount = 0;
    m_unit.failed = true;
    m_unit.step = kUnitScan;
    m_unit.tailLen = 0;
}

// Expects a start code at p and picks how its element is read. False leaves the scan running.
bool CPs2Frame::unitElementStart(const uint8_t* p) {
    UnitParse& u = m_unit;
    const uint8_t code = p[3];
    if (code == 0xB9) {
        // Program end code: its 4 bytes.
        u.step = kUnitSkip;
        // The count includes the start code itself, since the scan leaves its position on the
        // first of these bytes.
        u.left = 4;
        u.found = true;
        return true;
    }
    if (code < 0xBA) return false;  // not a system start code (elementary-stream data outside a PES)
    if (code == 0xBA) m_packetType = 4;
    u.step = kUnitElement;
    u.element.clear();
    // Just enough to learn the element's size: a pack header tells its stuffing in byte 13, the
    // others have a length at bytes 4 and 5.
    u.need = code == 0xBA ? 14 : 6;
    return true;
}

// Called when the gathered bytes reach need. It either raises need and waits for more, or moves on
// to skipping, payload or scanning; the number gathered so far shows which stage a PES is in.
void CPs2Frame::unitElementStep() {
    UnitParse& u = m_unit;
    const uint8_t* d = u.element.data();
    const uint32_t have = uint32_t(u.element.size());
    const uint8_t code = d[3];
    if (code == 0xBA) {
        // Pack header: 14 bytes and its stuffing, passed over.
        u.step = kUnitSkip;
        // With 14 bytes gathered only the stuffing remains, which may be 0; the skip step then
        // finishes without input.
        u.left = 14 + (d[13] & 7) - have;
        return;
    }
    const uint32_t size = 6 + loadBe16(d + 4);
    if (code == 0xBB) {
        u.step = kUnitSkip;
        u.left = size - have;
        return;
    }
    if (code == 0xBC) {
        if (have < size) {
            u.need = size;  // the map is read whole
            return;
        }
        if (handle_map(d, int(size)) < 0) return unitFail(code, false);
        u.found = true;
        u.step = kUnitScan;
        return;
    }
    // A PES.
    if (have == 6) {
        // No payload is handed over, as unit input does not create streams from unknown ids.
        int s = m_mapSeen ? streamOfId(code, nullptr, 0) : -1;
        if (s < 0) {
            // No stream map yet, or a stream it does not name: passed over.
            u.step = kUnitSkip;
            u.left = size - have;
            return;
        }
        m_curStream = s;
        touch(s);
        u.stream = s;
        if (size < 9) {
            CV_LOG(LOG_ERR, "[%p], invalid pes len:%d\n", static_cast<void*>(this), int(size));
            return unitFail(code, true);
        }
        // Bytes 6 to 8 hold the PTS flag and the header data length, which are needed before the
        // rest can be sized.
        u.need = 9;
        return;
    }
    const int headerData = d[8];
    if (have == 9) {
        const bool hasPts = (d[7] & 0x80) != 0;
        if (9 + uint32_t(headerData) > size || (hasPts && (size < 15 || headerData < 5))) {
            CV_LOG(LOG_ERR, "[%p], invalid pes len:%d\n", static_cast<void*>(this), int(size));
            return unitFail(code, true);
        }
        u.hasPts = hasPts;
        if (headerData > 0) {
            // The next call comes with the header complete, skips the 9-byte stage and reaches the
            // payload setup below.
            u.need = 9 + uint32_t(headerData);
            return;
        }
    }
    u.pts = u.hasPts ? readPts(d + 9) : 0;
    // A PES of 100 bytes with 5 bytes of header data has 100 - 9 - 5 = 86 bytes of payload.
    const int payload = int(size) - 9 - headerData;
    if (payload < 1) {
        CV_LOG(LOG_ERR, "[%p], invaliad data len:%d\n", static_cast<void*>(this), payload);
        return unitFail(code, true);
    }
    u.step = kUnitPayload;
    u.left = uint32_t(payload);
    u.tooLarge = false;
}

// Runs the steps over one piece until it is used up or the unit fails. State that must survive to
// the next piece lives in m_unit, so an element may be split at any byte.
void CPs2Frame::unitBytes(const uint8_t* data, uint32_t n, uint32_t& pos) {
    UnitParse& u = m_unit;
    while (!u.failed) {
        switch (u.step) {
        case kUnitScan: {
            // Start codes that begin in the bytes kept from the last piece.
            while (u.tailLen > 0) {
                // At most 4 bytes are kept and 4 added, enough to test a start at each kept byte
                // with 5 bytes in view.
                uint8_t w[8];
                const uint32_t more = n - pos < 4 ? n - pos : 4;
                std::memcpy(w, u.tail, size_t(u.tailLen));
                std::memcpy(w + u.tailLen, data + pos, more);
                if (uint32_t(u.tailLen) + more < 5) {
                    // Still too few to tell: keep them all for the next piece.
                    std::memcpy(u.tail + u.tailLen, data + pos, more);
                    u.tailLen += int(more);
                    pos += more;
                    return;
                }
                if (startCodeAt(w) && unitElementStart(w)) {
                    // The element's bytes so far are the kept ones.
                    const int kept = u.tailLen;
                    // Bytes borrowed from the new piece are not counted as read: pos stays, and
                    // the next step takes them from data. With 00 00 kept and 01 BA following, the
                    // element starts with 2 bytes.
                    u.tailLen = 0;
                    if (u.step == kUnitSkip) {
                        u.left -= uint32_t(kept);
                    } else {
                        u.element.assign(w, w + kept);
                    }
                    break;
                }
                // No element begins at the first kept byte, so drop it and test the next one.
                std::memmove(u.tail, u.tail + 1, size_t(--u.tailLen));
            }
            if (u.step != kUnitScan) break;
            uint32_t i = pos;
            for (;;) {
                if (i + 5 > n) {
                    // The last bytes may begin a start code the next piece ends.
                    u.tailLen = int(n - i);
                    std::memcpy(u.tail, data + i, size_t(u.tailLen));
                    pos = n;
                    return;
                }
                if (startCodeAt(data + i) && unitElementStart(data + i)) break;
                ++i;
            }
            // Stops on the start code itself, so the following step reads the element from its
            // first byte.
            pos = i;
            break;
        }
        case kUnitElement: {
            const uint32_t have = uint32_t(u.element.size());
            // Takes no more than is still missing, because the bytes behind it may belong to the
            // payload or the next element.
            const uint32_t take = u.need - have < n - pos ? u.need - have : n - pos;
            u.element.insert(u.element.end(), data + pos, data + pos + take);
            pos += take;
            if (u.element.size() < u.need) return;
            unitElementStep();
            break;
        }
        case kUnitSkip: {
            const uint32_t take = u.left < n - pos ? u.left : n - pos;
            pos += take;
            u.left -= take;
            if (u.left > 0) return;
            u.found = true;
            u.step = kUnitScan;
            break;
        }
        case kUnitPayload: {
            const uint32_t take = u.left < n - pos ? u.left : n - pos;
            // After a refused append the rest of the PES is still passed over, so the unit fails
            // at its end and not in the middle.
            if (take > 0 && !u.tooLarge && appendPayload(u.stream, data + pos, int(take)) != 0) u.tooLarge = true;
            pos += take;
            u.left -= take;
            if (u.left > 0) return;
            // The whole PES is in: its time holds even for a frame refused.
            if (u.hasPts) m_streamPts[u.stream] = u.pts;
            if (u.tooLarge) return unitFail(u.element[3], true);
            u.found = true;
            u.step = kUnitScan;
            break;
        }
        }
    }
}

void CPs2Frame::PutUnitPiece(const unsigned char* data, int len) {
    if (!data || len <= 0 || m_unit.failed) return;
    uint32_t pos = 0;
    unitBytes(data, uint32_t(len), pos);
}

// Closes the unit and readies its first frame. An open element means the unit was cut short, and
// then its frames are dropped.
int CPs2Frame::EndUnit() {
    UnitParse& u = m_unit;
    if (u.failed) return -1;
    if (u.step != kUnitScan) {
        // The unit ends inside an element.
        const uint8_t code = u.step == kUnitSkip && u.element.size() < 4 ? 0xB9 : u.element.size() >= 4 ? u.element[3] : 0;
        CV_LOG(LOG_ERR, "[%p], len is less than the element needs, left:%u\n", static_cast<void*>(this),
               u.step == kUnitElement ? u.need - uint32_t(u.element.size()) : u.left);
        // Codes from 0xBD up are PES packets, for which the current stream's frame is emptied too.
        unitFail(code, code >= 0xBD);
        return -1;
    }
    // Fewer than 5 bytes left over begin no element.
    u.tailLen = 0;
    if (!u.found) return 0;
    return unitFrames();
}

int CPs2Frame::unitFrames() {
    for (m_unitNext = 0; m_unitNext < m_unitCount; ++m_unitNext) {
        int s = m_unitOrder[m_unitNext];
        if (m_frames[s].length > 0) {
            // The return skips the loop's own step, so the index is moved here; otherwise
            // NextFrame would deliver this stream again.
            ++m_unitNext;
            return readyUnitFrame(s);
        }
    }
    // Nothing of a known stream in the unit: an empty frame.
    return 1;
}

// Moves to the next stream of the unit that has data: 1 when ready, 0 when none is left, -1 on
// failure. The current frame has to be cleared before this call, because ClearFrame works on the
// current stream.
int CPs2Frame::NextFrame() {
    if (m_streamMode) return 0;
    while (m_unitNext < m_unitCount) {
        int s = m_unitOrder[m_unitNext++];
        if (m_frames[s].length > 0) return readyUnitFrame(s) == 1 ? 1 : -1;
    }
    return 0;
}

int CPs2Frame::GetFrameLen() {
    if (m_curStream < 0 || m_curStream >= MAX_STREAM_NUM) {
        CV_LOG(LOG_ERR, "[%p], m_demux.stream_no:%d is lager than MAX_STREAM_NUM \n", static_cast<void*>(this),
               m_curStream);
        return -1;
    }
    // Bytes gathered behind the cut frame are not reported; without a ready frame the length is 0.
    if (m_streamMode) return m_ready == m_curStream ? int(m_readyLen) : 0;
    return m_frames[m_curStream].length;
}

// The buffer must hold GetFrameLen() bytes, as no size is passed in. The frame itself stays until
// ClearFrame.
int CPs2Frame::GetFrame(unsigned char* buffer, unsigned char* frameByte) {
    if (!buffer || m_curStream < 0 || m_curStream >= MAX_STREAM_NUM) {
        CV_LOG(LOG_ERR, "[%p], m_demux.stream_no:%d is lager than MAX_STREAM_NUM(%d), buf:%p \n",
               static_cast<void*>(this), m_curStream, MAX_STREAM_NUM, static_cast<void*>(buffer));
        return -1;
    }
    int len = GetFrameLen();
    // A length without data means that TakeFrame has already given the block away.
    if (len > 0 && !m_frames[m_curStream].data()) {
        CV_LOG(LOG_ERR, "[%p], frame of stream %d was handed out already\n", static_cast<void*>(this), m_curStream);
        return -1;
    }
    if (len > 0) std::memcpy(buffer, m_frames[m_curStream].data(), size_t(len));
    if (frameByte) *frameByte = m_frameByte[m_curStream];
    m_frameByte[m_curStream] = 0;
    return len;
}

// Hands over the block itself instead of copying, which needs a block source and unit input. The
// length stays set until ClearFrame, so that call is still due.
int CPs2Frame::TakeFrame(Lumivo::CMediaFrame& block, unsigned int& offset, unsigned char* frameByte) {
    if (!m_source || m_streamMode || m_curStream < 0 || m_curStream >= MAX_STREAM_NUM) {
        CV_LOG(LOG_ERR, "[%p], no frame block, source:%p, stream:%d\n", static_cast<void*>(this),
               static_cast<void*>(m_source), m_curStream);
        return -1;
    }
    FrameBuffer& f = m_frames[m_curStream];
    if (!f.store.handOut(f.length, block, offset)) {
        CV_LOG(LOG_ERR, "[%p], no frame block of stream %d, len:%d\n", static_cast<void*>(this), m_curStream,
               f.length);
        return -1;
    }
    if (frameByte) *frameByte = m_frameByte[m_curStream];
    m_frameByte[m_curStream] = 0;
    return f.length;
}

uint64_t CPs2Frame::GetFramePts() {
    if (m_curStream < 0 || m_curStream >= MAX_STREAM_NUM) {
        CV_LOG(LOG_ERR, "[%p], m_demux.stream_no:%d is lager than MAX_STREAM_NUM \n", static_cast<void*>(this),
               m_curStream);
        return 0;
    }
    return m_relPts[m_curStream];
}

void CPs2Frame::ClearFrame() {
    if (m_curStream < 0 || m_curStream >= MAX_STREAM_NUM) return;
    if (!m_streamMode) {
        FrameBuffer& f = m_frames[m_curStream];
        // Remembered so that the stream's next block is opened large enough from the start.
        if (f.length > m_largest[m_curStream]) m_largest[m_curStream] = f.length;
        f.length = 0;
        return;
    }
    // Byte-stream input: only the handed-out frame goes; what follows it stays.
    if (m_ready != m_curStream) return;
    removeFront(m_ready, m_readyLen);
    // The framer keeps its position in the buffer and must be told that the front has moved.
    esFramerConsumed(&m_framers[m_ready], m_readyLen);
    m_ready = -1;
    m_readyLen = 0;
}

int CPs2Frame::PutStream(const unsigned char* data, int len) {
    if ((!data && len != 0) || len < 0) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    m_streamMode = true;
    // Read bytes are erased only when they reach 64 KiB or half the buffer, which keeps small
    // reads from shifting it each time. 100 read of 150 are erased, 100 of 1000 stay.
    if (m_inputPos > 0 && (m_inputPos >= 65536 || m_inputPos * 2 >= m_input.size())) {
        m_input.erase(m_input.begin(), m_input.begin() + std::ptrdiff_t(m_inputPos));
        m_inputPos = 0;
    }
    m_input.insert(m_input.end(), data, data + len);
    return 0;
}

// Drops len bytes from the front of a stream's buffer and moves its PES marks along. With marks at
// 0, 100 and 250, removing 120 leaves marks at 0 and 130.
void CPs2Frame::removeFront(int s, uint32_t len) {
    FrameBuffer& f = m_frames[s];
    if (len > uint32_t(f.length)) len = uint32_t(f.length);
    if (len == 0) return;
    std::memmove(f.data(), f.data() + len, size_t(f.length) - len);
    f.length -= int32_t(len);
    // Keep the mark of the PES the new front lies in, and those behind it.
    std::vector<PesMark>& marks = m_marks[s];
    if (f.length == 0) {
        marks.clear();
        return;
    }
    size_t keep = 0;
    for (size_t i = 0; i < marks.size(); ++i)
        if (marks[i].offset <= len) keep = i;
    if (!marks.empty()) marks.erase(marks.begin(), marks.begin() + std::ptrdiff_t(keep));
    // The kept front mark stands for the PES the new front lies in; it still
    // holds its PTS unless an earlier frame beginning in that PES took it.
    for (PesMark& m : marks) m.offset = m.offset > len ? m.offset - len : 0;
}

void CPs2Frame::readyStreamFrame(int s, uint32_t len) {
    m_ready = s;
    m_readyLen = len;
    m_curStream = s;
    // The PTS of a PES belongs to the first access unit that begins in it.
    // The frame starts in the last PES whose payload begins at or before its
    // start code prefix (a zero_byte before it may end the PES before).
    const uint8_t* d = m_frames[s].data();
    // Three zeros and a 1 are a 4-byte start code, so its 3-byte prefix begins one byte in.
    uint32_t start = (len >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) ? 1 : 0;
    std::vector<PesMark>& marks = m_marks[s];
    PesMark* in = nullptr;
    for (PesMark& m : marks) {
        if (m.offset > start) break;
        in = &m;
    }
    uint32_t rate = 0;
    uint32_t samples = esAudioFrameSamples(m_streams[s].codec, d, len, &rate);
    // A mark's PTS is used once. Taking it also restarts the sample count, so later audio frames
    // are timed from this point.
    if (in && in->hasPts && !in->used) {
        m_streamPts[s] = in->pts;
        in->used = true;
        m_audioAnchor[s] = in->pts;
        m_audioSamples[s] = 0;
        m_audioRate[s] = rate;
    } else if (samples && rate == m_audioRate[s]) {
        // An audio frame behind the first one of its PES.
        m_streamPts[s] = (m_audioAnchor[s] + m_audioSamples[s] * 90000 / rate) & kPtsMask;
    }
    // Added after the frame's own time is set, so the count moves the next frame and not this one.
    if (samples && rate == m_audioRate[s]) m_audioSamples[s] += samples;
    setRelativePts(s);
}

void CPs2Frame::setRelativePts(int s) {
    if (!m_baseSet[s]) {
        m_baseSet[s] = true;
        m_base90[s] = m_streamPts[s];
    }
    // Milliseconds since the stream's first frame. A base 900 ticks before the wrap and a time 900
    // after it differ by 1800 ticks, giving 20 ms.
    m_relPts[s] = ((m_streamPts[s] - m_base90[s]) & kPtsMask) / 90;
}

// Tries to cut one frame from the front of a stream's buffer: 1 when ready, 0 when more data is
// needed, -1 when it cannot be parsed.
int CPs2Frame::tryCut(int s, bool endOfStream) {
    FrameBuffer& f = m_frames[s];
    if (f.length <= 0) return 0;
    EsFramer& fr = m_framers[s];
    uint32_t codec = m_streams[s].codec;
    // A new stream map can change the codec of a slot; the framer must not carry over state of the
    // old one.
    if (fr.codec != codec) esFramerReset(&fr, codec);
    for (;;) {
        uint32_t n = 0;
        if (!esFramerCutsContent(codec)) {
            // Cut where the next PES begins.
            for (const PesMark& m : m_marks[s])
                if (m.offset > 0) {
                    n = m.offset;
                    break;
                }
            // The last frame has no following PES to end it, so the rest of the buffer is taken at
            // the end of the stream.
            if (n == 0 && endOfStream) n = uint32_t(f.length);
            if (n == 0) return 0;
        } else {
            EsFrameResult r = esFramerNext(&fr, f.data(), uint32_t(f.length), &n);
            if (r == ES_DROP) {
                CV_TRACE("[%p], stream %d: %u bytes without frame sync dropped\n", static_cast<void*>(this), s, n);
                removeFront(s, n);
                esFramerConsumed(&fr, n);
                if (f.length <= 0) return 0;
                continue;
            }
            if (r == ES_NEED_MORE) {
                if (!endOfStream) return 0;
                // At the end of the stream no frame start will follow, so the remains of a refused
                // frame are dropped and not delivered.
                if (m_resync[s]) {
                    removeFront(s, uint32_t(f.length));
                    esFramerConsumed(&fr, 0);
                    m_resync[s] = false;
                    return 0;
                }
                n = uint32_t(f.length);
            }
            if (m_resync[s]) {
                // The rest of a refused frame, up to the next frame start.
                removeFront(s, n);
                esFramerConsumed(&fr, n);
                m_resync[s] = false;
                continue;
            }
        }
        readyStreamFrame(s, n);
        if (parse_frame_info() != 0) {
            CV_LOG(LOG_ERR, "[%p], parse_frame_info failed\n", static_cast<void*>(this));
            // Removes the frame that could not be parsed; otherwise the next ReadFrame would
            // report it as ready.
            ClearFrame();
            return -1;
        }
        return 1;
    }
}

// Consumes one element from the input: 1 when handled, 0 when more bytes are needed, -1 when it
// was malformed.
int CPs2Frame::parseOneUnit() {
    size_t avail = m_input.size() - m_inputPos;
    const uint8_t* d = m_input.data() + m_inputPos;
    size_t i = 0;
    while (i + 4 <= avail) {
        if (!startCodeAt(d + i)) {
            ++i;
            continue;
        }
        uint8_t code = d[i + 3];
        if (code == 0xB9) {
            m_inputPos += i + 4;
            return 1;
        }
        // Codes below 0xB9 belong to elementary-stream data, so the search goes on one byte
        // further.
        if (code < 0xB9) {
            ++i;
            continue;
        }
        size_t size;
        if (code == 0xBA) {
            // An incomplete element stops the search at its start code, from where the next call
            // reads it again.
            if (avail - i < 14) break;
            size = 14 + (d[i + 13] & 7);
        } else {
            if (avail - i < 6) break;
            size = 6 + size_t(loadBe16(d + i + 4));
        }
        if (avail - i < size) break;
        int r;
        if (code == 0xBA) {
            m_packetType = 4;
            r = handle_pack_header(d + i, int(size));
        } else if (code == 0xBB) {
            r = handle_system_header(d + i, int(size));
        } else if (code == 0xBC) {
            r = handle_map(d + i, int(size));
        } else {
            r = handle_pes(d + i, int(size));
        }
        // The element counts as read even if its handler failed, so the next call goes on behind
        // it.
        m_inputPos += i + size;
        if (r < 0) {
            CV_LOG(LOG_ERR, "[%p], PutPacket type:%x, ret:%d\n", static_cast<void*>(this), code, r);
            return -1;
        }
        return 1;
    }
    // What is left from i on may still be the beginning of a unit.
    m_inputPos += i;
    return 0;
}

int CPs2Frame::ReadFrame(bool endOfStream) {
    m_streamMode = true;
    // A frame not yet cleared is reported again, which keeps its bytes in place for GetFrame.
    if (m_ready >= 0) return 1;
    for (;;) {
        // Frames already complete are cut before more input is parsed, so the buffers do not grow
        // past what the next frame needs. Lower slots come first.
        for (int s = 0; s < MAX_STREAM_NUM; ++s) {
            int r = tryCut(s, false);
            if (r != 0) return r;
        }
        int u = parseOneUnit();
        if (u == 0) break;
        if (u < 0) return -1;
    }
    // With the input used up, the rest of each stream goes out as its last frame, one per call.
    if (endOfStream) {
        for (int s = 0; s < MAX_STREAM_NUM; ++s) {
            int r = tryCut(s, true);
            if (r != 0) return r;
        }
    }
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
