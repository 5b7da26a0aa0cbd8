// MPEG transport stream writer: one program, a PAT and a PMT when asked, then
// the PES of the frame. Every packet carries an adaptation field; the first
// packet of each PES carries the PCR of the program clock.
#include "Media/StreamParser/TsMux.h"

#include <cstring>

#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

const uint8_t kAud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
// NAL type 35, layer 0, temporal_id_plus1 1; pic_type 2 (I, P and B slices) and the stop bit.
const uint8_t kAudH265[7] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};
constexpr uint32_t kMaxAud = sizeof(kAudH265);

bool validStream(const TsMuxFrame* f, const TsMuxState* s) {
    return f->programIndex >= 0 && f->programIndex < s->programCount && f->streamIndex >= 0 &&
           f->streamIndex < s->streamCount && s->streamCount <= 2;
}

// The delimiter put before the frame: its bytes and length, none when the
// frame starts with one already (or is not H.264/H.265 in start-code form).
const uint8_t* audFor(const TsMuxFrame* f, const TsMuxState* s, uint32_t* len) {
    *len = 0;
    if (!validStream(f, s)) return nullptr;
    uint32_t codec = s->streams[f->streamIndex].codec;
    if (codec != MUX_CODEC_H264 && codec != MUX_CODEC_H265) return nullptr;
    const uint8_t* d = f->data;
    if (!d || f->len < 5 || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 1) return nullptr;
    if (codec == MUX_CODEC_H264) {
        if ((d[4] & 0x1F) == 9) return nullptr;
        *len = uint32_t(sizeof(kAud));
        return kAud;
    }
    if (((d[4] >> 1) & 0x3F) == 35) return nullptr;
    *len = uint32_t(sizeof(kAudH265));
    return kAudH265;
}

uint32_t audLength(const TsMuxFrame* f, const TsMuxState* s) {
    uint32_t len = 0;
    audFor(f, s, &len);
    return len;
}

int32_t pcrIndex(const TsMuxState* s) {
    return (s->pcrStream >= 0 && s->pcrStream < s->streamCount) ? s->pcrStream : 0;
}

uint64_t frameDts(const TsMuxFrame* f) { return f->hasDts ? f->dts : f->pts; }

uint64_t pesPackets(uint64_t pesSize) {
    if (pesSize <= kTsFirstPayload) return 1;
    return 1 + (pesSize - kTsFirstPayload + kTsNextPayload - 1) / kTsNextPayload;
}

// Payload offset of PES packet i inside the PES, and its payload length.
uint64_t pesPacketOffset(uint64_t i) { return i == 0 ? 0 : kTsFirstPayload + (i - 1) * kTsNextPayload; }

// Packet i of a PES made of head (header and delimiter) then data; the first
// packet starts the unit and carries the PCR.
int writePesPacket(uint8_t* pkt, uint16_t pid, uint32_t cc, uint64_t pcr, uint64_t i, const uint8_t* head,
                   uint32_t headLen, const uint8_t* data, uint64_t pesSize) {
    uint64_t offset = pesPacketOffset(i);
    if (offset >= pesSize) return -1;
    bool first = i == 0;
    uint64_t left = pesSize - offset;
    uint32_t room = first ? kTsFirstPayload : kTsNextPayload;
    uint32_t m = left < room ? uint32_t(left) : room;
    int at = tsMuxWriteHeader(pkt, pid, first, cc, m, first, pcr);
    if (at < 0) return -1;
    uint8_t* dst = pkt + at;
    if (offset < headLen) {
        uint32_t c = uint32_t(headLen - offset) < m ? uint32_t(headLen - offset) : m;
        std::memcpy(dst, head + offset, c);
        dst += c;
        m -= c;
        offset += c;
    }
    if (m) std::memcpy(dst, data + (offset - headLen), m);
    return int(kTsPacketSize);
}

void putCrc(uint8_t* p, const uint8_t* from, size_t len) {
    uint32_t crc = tsCrc32(from, len);
    storeBe32(p, crc);
}

} // namespace

void tsMuxInitState(TsMuxState* s) {
    if (!s) return;
    s->programCount = 1;
    s->tableCc = 0;
    s->streamCount = 0;
    s->pcrStream = -1;
    s->streams[0] = TsMuxStream{MUX_CODEC_MPEG4, 0};
    s->streams[1] = TsMuxStream{MUX_CODEC_AUDIO_OTHER, 0};
    s->clockStarted = 0;
    s->clock = 0;
    s->pcrSent = 0;
    s->lastPcr = 0;
}

uint64_t tsMuxClockFor(const TsMuxFrame* f, const TsMuxState* s) {
    if (!f || !s) return 0;
    uint64_t now = muxClockFrom(f->pts, frameDts(f));
    if (s->clockStarted && now < s->clock) now = s->clock;
    // Two PCRs are never equal: the later packet arrives later.
    if (s->pcrSent && now <= s->lastPcr) now = s->lastPcr + 1;
    return now;
}

uint32_t tsMuxPcrFillCount(const TsMuxFrame* f, const TsMuxState* s) {
    if (!f || !s || !s->pcrSent || !validStream(f, s)) return 0;
    uint64_t now = tsMuxClockFor(f, s);
    if (now <= s->lastPcr) return 0;
    uint64_t gap = now - s->lastPcr;
    uint64_t steps = (gap + kTsPcrInterval - 1) / kTsPcrInterval;
    // A frame on the PCR PID brings the last PCR itself; another one needs a
    // PCR-only packet at its own time too, once a step has passed.
    uint64_t n = f->streamIndex == pcrIndex(s) ? steps - 1 : (gap >= kTsPcrInterval ? steps : 0);
    return n > kTsMaxPcrFill ? kTsMaxPcrFill : uint32_t(n);
}

void tsMuxWritePcrPacket(uint8_t* pkt, uint16_t pid, uint32_t cc, uint64_t pcrBase) {
    pkt[0] = 0x47;
    pkt[1] = uint8_t((pid >> 8) & 0x1F);
    pkt[2] = uint8_t(pid);
    pkt[3] = uint8_t(0x20 | (cc & 0x0F));  // adaptation field only
    pkt[4] = 183;
    pkt[5] = 0x10;
    tsMuxWritePcr(pkt + 6, pcrBase);
    std::memset(pkt + 12, 0xFF, kTsPacketSize - 12);
}

uint8_t tsStreamType(uint32_t codec) {
    const CodecRow* r = codecByMuxCodec(codec);
    return r ? r->tsType : uint8_t(MPEG_ST_NONE);
}

uint8_t tsStreamId(uint32_t codec, int32_t program, int32_t stream) {
    return uint8_t((muxCodecIsVideo(codec) ? 0xE0 : 0xC0) + 2 * program + stream);
}

const uint8_t* tsMuxAud(uint32_t* len) {
    if (len) *len = uint32_t(sizeof(kAud));
    return kAud;
}

const uint8_t* tsMuxAudH265(uint32_t* len) {
    if (len) *len = uint32_t(sizeof(kAudH265));
    return kAudH265;
}

void tsMuxSetCc(uint8_t* pkt, uint32_t cc) { pkt[3] = uint8_t((pkt[3] & 0xF0) | (cc & 0x0F)); }

void tsMuxWritePcr(uint8_t* p, uint64_t base) {
    p[0] = uint8_t(base >> 25);
    p[1] = uint8_t(base >> 17);
    p[2] = uint8_t(base >> 9);
    p[3] = uint8_t(base >> 1);
    p[4] = uint8_t(((base & 1) << 7) | 0x7E);
    p[5] = 0x00;
}

int tsMuxWriteHeader(uint8_t* pkt, uint16_t pid, bool unitStart, uint32_t cc, uint32_t payloadLen, bool pcr,
                     uint64_t pcrBase) {
    if (!pkt || payloadLen > (pcr ? kTsFirstPayload : kTsNextPayload)) return -1;
    pkt[0] = 0x47;
    pkt[1] = uint8_t((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    pkt[2] = uint8_t(pid);
    pkt[3] = uint8_t(0x30 | (cc & 0x0F));
    pkt[4] = uint8_t(183 - payloadLen);
    pkt[5] = pcr ? 0x10 : 0x00;
    uint32_t pos = 6;
    if (pcr) {
        tsMuxWritePcr(pkt + 6, pcrBase);
        pos = 12;
    }
    uint32_t payloadAt = kTsPacketSize - payloadLen;
    std::memset(pkt + pos, 0xFF, payloadAt - pos);
    return int(payloadAt);
}

void tsMuxWritePesHeader(uint8_t* p, uint8_t streamId, uint32_t payloadLen, uint64_t pts) {
    tsMuxWritePesHeaderDts(p, streamId, payloadLen, pts, pts);
}

void tsMuxWritePesHeaderDts(uint8_t* p, uint8_t streamId, uint32_t payloadLen, uint64_t pts, uint64_t dts) {
    uint32_t pesLen = payloadLen + 13;
    if (pesLen > 0xFFFF || pesLen < payloadLen) pesLen = 0;
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = streamId;
    storeBe16(p + 4, pesLen);
    p[6] = 0x80;
    p[7] = 0xC0;
    p[8] = 0x0A;
    mpegWriteTimestamp(p + 9, 0x31, pts);
    mpegWriteTimestamp(p + 14, 0x11, dts);
}

int tsMuxWritePat(uint8_t* pkt, const TsMuxState* s) {
    if (!pkt || !s || s->programCount < 0 || s->programCount > 41) return -1;
    uint32_t n = uint32_t(s->programCount);
    uint32_t payload = 4 * n + 13;
    int at = tsMuxWriteHeader(pkt, 0x0000, true, s->tableCc, payload, false, 0);
    if (at < 0) return -1;
    uint8_t* p = pkt + at;
    uint32_t L = 4 * n + 9;
    p[0] = 0x00;  // pointer field
    uint8_t* sec = p + 1;
    sec[0] = 0x00;
    sec[1] = uint8_t(0xB0 | (L >> 8));
    sec[2] = uint8_t(L);
    sec[3] = 0x00;  // transport_stream_id
    sec[4] = 0x10;
    sec[5] = 0xC1;  // version 0, current
    sec[6] = 0x00;
    sec[7] = 0x00;
    uint8_t* e = sec + 8;
    for (uint32_t i = 0; i < n; ++i, e += 4) {
        uint16_t number = uint16_t(i + 1);
        uint16_t pmt = tsPmtPid(int32_t(i));
        storeBe16(e, number);
        e[2] = uint8_t(0xE0 | (pmt >> 8));
        e[3] = uint8_t(pmt);
    }
    putCrc(e, sec, size_t(e - sec));
    return int(kTsPacketSize);
}

int tsMuxWritePmt(uint8_t* pkt, int32_t program, const TsMuxState* s) {
    if (!pkt || !s || program < 0 || s->streamCount < 0 || s->streamCount > 2) return -1;
    uint32_t k = uint32_t(s->streamCount);
    uint32_t payload = 5 * k + 17;
    int at = tsMuxWriteHeader(pkt, tsPmtPid(program), true, s->tableCc, payload, false, 0);
    if (at < 0) return -1;
    uint8_t* p = pkt + at;
    uint32_t L = 5 * k + 13;
    uint16_t number = uint16_t(program + 1);
    int32_t pcrIndex = (s->pcrStream >= 0 && s->pcrStream < int32_t(k)) ? s->pcrStream : 0;
    uint16_t pcrPid = tsStreamPid(program, pcrIndex);
    p[0] = 0x00;
    uint8_t* sec = p + 1;
    sec[0] = 0x02;
    sec[1] = uint8_t(0xB0 | (L >> 8));
    sec[2] = uint8_t(L);
    storeBe16(sec + 3, number);
    sec[5] = 0xC1;
    sec[6] = 0x00;
    sec[7] = 0x00;
    sec[8] = uint8_t(0xE0 | (pcrPid >> 8));
    sec[9] = uint8_t(pcrPid);
    sec[10] = 0xF0;  // no program info
    sec[11] = 0x00;
    uint8_t* e = sec + 12;
    for (uint32_t i = 0; i < k; ++i, e += 5) {
        uint16_t pid = tsStreamPid(program, int32_t(i));
        e[0] = tsStreamType(s->streams[i].codec);
        e[1] = uint8_t(0xE0 | (pid >> 8));
        e[2] = uint8_t(pid);
        e[3] = 0xF0;
        e[4] = 0x00;
    }
    putCrc(e, sec, size_t(e - sec));
    return int(kTsPacketSize);
}

uint64_t tsMuxBound(const TsMuxFrame* f, const TsMuxState* s) {
    if (!f || !s) return 0;
    uint64_t tables = f->tables ? (uint64_t(s->programCount > 0 ? s->programCount : 0) + 1) * kTsPacketSize : 0;
    uint64_t pes = uint64_t(kTsPesHeaderLen) + audLength(f, s) + f->len;
    return uint64_t(tsMuxPcrFillCount(f, s)) * kTsPacketSize + tables + pesPackets(pes) * kTsPacketSize;
}

int tsMuxPesPacketize(const TsMuxFrame* f, uint8_t* buf, uint32_t size, TsMuxState* s) {
    if (!f || !buf || !s || !f->data || f->len == 0 || !validStream(f, s)) return -1;
    uint32_t aud = 0;
    const uint8_t* audBytes = audFor(f, s, &aud);
    uint64_t pesSize = uint64_t(kTsPesHeaderLen) + aud + f->len;
    uint64_t need = pesPackets(pesSize) * kTsPacketSize;
    if (need > size || need > 0x7FFFFFFFu) return -1;

    TsMuxStream& st = s->streams[f->streamIndex];
    uint16_t pid = tsStreamPid(f->programIndex, f->streamIndex);
    uint8_t head[kTsPesHeaderLen + kMaxAud];
    tsMuxWritePesHeaderDts(head, tsStreamId(st.codec, f->programIndex, f->streamIndex), aud + f->len, f->pts,
                           frameDts(f));
    if (aud) std::memcpy(head + kTsPesHeaderLen, audBytes, aud);
    uint64_t now = tsMuxClockFor(f, s);
    uint32_t headLen = kTsPesHeaderLen + aud;

    // The PES is the head followed by the frame; packets take it in order.
    uint8_t* pkt = buf;
    for (uint64_t i = 0; pesPacketOffset(i) < pesSize; ++i, pkt += kTsPacketSize) {
        if (writePesPacket(pkt, pid, st.cc, now, i, head, headLen, f->data, pesSize) < 0) return -1;
        st.cc = (st.cc + 1) & 0x0F;
    }
    s->clockStarted = 1;
    s->clock = now;
    if (f->streamIndex == pcrIndex(s)) {
        s->pcrSent = 1;
        s->lastPcr = now;
    }
    return int(pkt - buf);
}

int tsMuxPlanFrame(const TsMuxFrame* f, TsMuxPlan* plan, TsMuxState* s) {
    if (!f || !plan || !s || !f->data || f->len == 0) return -1;
    // Checked before anything changes, so a refused frame leaves every
    // continuity counter as it was.
    if (!validStream(f, s) || (f->tables && s->programCount > 41)) return -1;
    uint64_t total = tsMuxBound(f, s);
    if (total > 0x7FFFFFFFu) return -1;
    TsMuxPlan& p = *plan;
    p.packetCount = uint32_t(total / kTsPacketSize);
    p.fillCount = tsMuxPcrFillCount(f, s);
    p.pcrPid = 0;
    p.fillCc = 0;
    p.fillFrom = p.fillNow = 0;
    p.fillSteps = 1;
    if (p.fillCount) {
        int32_t ps = pcrIndex(s);
        p.fillNow = tsMuxClockFor(f, s);
        p.fillFrom = s->lastPcr;
        // A frame on the PCR PID carries the last step itself.
        p.fillSteps = f->streamIndex == ps ? uint64_t(p.fillCount) + 1 : p.fillCount;
        p.pcrPid = tsStreamPid(f->programIndex, ps);
        p.fillCc = (s->streams[ps].cc + 15) & 0x0F;
        s->pcrSent = 1;
        s->lastPcr = p.fillFrom + (p.fillNow - p.fillFrom) * p.fillCount / p.fillSteps;
    }
    p.tablePackets = 0;
    if (f->tables) {
        p.tableState = *s;
        p.tablePackets = uint32_t(s->programCount) + 1;
        s->tableCc = (s->tableCc + 1) & 0x0F;
    }
    uint32_t aud = 0;
    const uint8_t* audBytes = audFor(f, s, &aud);
    TsMuxStream& st = s->streams[f->streamIndex];
    p.pid = tsStreamPid(f->programIndex, f->streamIndex);
    p.ccStart = st.cc;
    p.pcr = tsMuxClockFor(f, s);
    static_assert(sizeof(p.head) >= kTsPesHeaderLen + kMaxAud, "PES head room");
    tsMuxWritePesHeaderDts(p.head, tsStreamId(st.codec, f->programIndex, f->streamIndex), aud + f->len, f->pts,
                           frameDts(f));
    if (aud) std::memcpy(p.head + kTsPesHeaderLen, audBytes, aud);
    p.headLen = kTsPesHeaderLen + aud;
    p.data = f->data;
    p.len = f->len;
    uint32_t pes = p.packetCount - p.fillCount - p.tablePackets;
    st.cc = (st.cc + pes) & 0x0F;
    s->clockStarted = 1;
    s->clock = p.pcr;
    if (f->streamIndex == pcrIndex(s)) {
        s->pcrSent = 1;
        s->lastPcr = p.pcr;
    }
    return 0;
}

bool tsMuxWritePlanPackets(const TsMuxPlan* p, uint32_t first, uint32_t count, uint8_t* buf) {
    if (!p || !buf || first > p->packetCount || count > p->packetCount - first) return false;
    uint64_t pesSize = uint64_t(p->headLen) + p->len;
    uint32_t pesFirst = p->fillCount + p->tablePackets;
    // PES packets 1 .. fullEnd - 1 are full and hold frame bytes only (the
    // head ends in the first packet).
    static_assert(kTsPesHeaderLen + kMaxAud <= kTsFirstPayload, "head inside the first packet");
    uint64_t fullEnd = pesSize >= kTsFirstPayload ? (pesSize - kTsFirstPayload) / kTsNextPayload + 1 : 1;
    uint32_t end = first + count;
    for (uint32_t k = first; k < end;) {
        if (k < p->fillCount) {
            tsMuxWritePcrPacket(buf, p->pcrPid, p->fillCc,
                                p->fillFrom + (p->fillNow - p->fillFrom) * (k + 1) / p->fillSteps);
        } else if (k == p->fillCount && p->tablePackets) {
            tsMuxWritePat(buf, &p->tableState);
        } else if (k < pesFirst) {
            tsMuxWritePmt(buf, int32_t(k - p->fillCount - 1), &p->tableState);
        } else if (uint32_t i = k - pesFirst; i > 0 && i < fullEnd) {
            // A run of full packets: the header tsMuxWriteHeader writes for
            // them, then a copy of fixed size.
            uint32_t run = uint32_t(fullEnd - i) < end - k ? uint32_t(fullEnd - i) : end - k;
            const uint8_t* src = p->data + (pesPacketOffset(i) - p->headLen);
            uint8_t pidHigh = uint8_t((p->pid >> 8) & 0x1F), pidLow = uint8_t(p->pid);
            uint32_t cc = p->ccStart + i;
            for (uint32_t n = 0; n < run; ++n, ++cc, src += kTsNextPayload, buf += kTsPacketSize) {
                buf[0] = 0x47;
                buf[1] = pidHigh;
                buf[2] = pidLow;
                buf[3] = uint8_t(0x30 | (cc & 0x0F));
                buf[4] = 183 - kTsNextPayload;
                buf[5] = 0x00;
                std::memcpy(buf + 6, src, kTsNextPayload);
            }
            k += run;
            continue;
        } else {
            writePesPacket(buf, p->pid, (p->ccStart + i) & 0x0F, p->pcr, i, p->head, p->headLen, p->data, pesSize);
        }
        ++k;
        buf += kTsPacketSize;
    }
    return true;
}

int tsMuxPutFrame(const TsMuxFrame* f, uint8_t* buf, uint32_t size, TsMuxState* s) {
    if (!f || !buf || size == 0 || !s || !f->data || f->len == 0) return -1;
    if (!validStream(f, s)) return -1;
    uint64_t need = tsMuxBound(f, s);
    if (need > size || need > 0x7FFFFFFFu) return -1;
    TsMuxPlan plan;
    if (tsMuxPlanFrame(f, &plan, s) != 0) return -1;
    tsMuxWritePlanPackets(&plan, 0, plan.packetCount, buf);
    return int(plan.packetCount * kTsPacketSize);
}

} // namespace Corvalent
} // namespace Norvi
