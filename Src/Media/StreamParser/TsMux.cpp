// MPEG transport stream writer: one program, a PAT and a PMT when asked, then
// the PES of the frame. Every packet carries an adaptation field; the first
// packet of each PES carries a PCR equal to the frame's PTS.
#include "Media/StreamParser/TsMux.h"

#include <cstring>

#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Writes frames as 188-byte transport-stream packets. tsMuxPutFrame checks the frame and the total
// size, writes the PAT and one PMT per program when asked, then calls tsMuxPesPacketize, which
// puts a PES header and, where needed, this delimiter before the data and splits the result.
// Tables and PES share tsMuxWriteHeader for the packet layout. The continuity counters live in
// TsMuxState and must carry over from frame to frame, so the state is initialised once per output
// stream, not per frame.
const uint8_t kAud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

// The limit of 2 matches the size of streams[], so a frame that passes can index it.
bool validStream(const TsMuxFrame* f, const TsMuxState* s) {
    return f->programIndex >= 0 && f->programIndex < s->programCount && f->streamIndex >= 0 &&
           f->streamIndex < s->streamCount && s->streamCount <= 2;
}

// Gives 6 or 0. Only an H.264 frame that opens with a four-byte start code gets the delimiter, and
// not if its first NAL unit already is one (type 9).
uint32_t audLength(const TsMuxFrame* f, const TsMuxState* s) {
    if (!validStream(f, s) || s->streams[f->streamIndex].codec != MUX_CODEC_H264) return 0;
    const uint8_t* d = f->data;
    if (!d || f->len < 5 || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 1) return 0;
    return (d[4] & 0x1F) == 9 ? 0 : uint32_t(sizeof(kAud));
}

uint64_t pesPackets(uint64_t pesSize) {
    if (pesSize <= kTsFirstPayload) return 1;
    // Rounds up: 1000 bytes leave 824 after the first packet, and (824 + 181) / 182 = 5 more make
    // 6.
    return 1 + (pesSize - kTsFirstPayload + kTsNextPayload - 1) / kTsNextPayload;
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
}

uint8_t tsStreamType(uint32_t codec) {
    switch (codec) {
    case MUX_CODEC_MPEG4: return 0x10;
    case MUX_CODEC_H264: return 0x1B;
    case MUX_CODEC_H265: return 0x24;
    case MUX_CODEC_AAC: return 0x0F;
    case MUX_CODEC_MPEG1_AUDIO: return 0x03;
    case MUX_CODEC_MPEG_AUDIO: return 0x04;
    default: return 0x00;
    }
}

// Adds the same 2 * program + stream offset as tsStreamPid: audio as stream 1 of program 1 gets
// 0xC3 here and PID 0x103 there.
uint8_t tsStreamId(uint32_t codec, int32_t program, int32_t stream) {
    return uint8_t((muxCodecIsVideo(codec) ? 0xE0 : 0xC0) + 2 * program + stream);
}

const uint8_t* tsMuxAud(uint32_t* len) {
    if (len) *len = uint32_t(sizeof(kAud));
    return kAud;
}

// Replaces only the low 4 bits; the adaptation and payload flags in the same byte must survive.
void tsMuxSetCc(uint8_t* pkt, uint32_t cc) { pkt[3] = uint8_t((pkt[3] & 0xF0) | (cc & 0x0F)); }

// The 33 bits fill four bytes and the top bit of the fifth; higher bits of base are dropped. Base
// 90000 gives 00 00 AF C8 7E 00.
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
    // These limits also keep the stuffing length below from going negative.
    if (!pkt || payloadLen > (pcr ? kTsFirstPayload : kTsNextPayload)) return -1;
    pkt[0] = 0x47;
    pkt[1] = uint8_t((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    pkt[2] = uint8_t(pid);
    pkt[3] = uint8_t(0x30 | (cc & 0x0F));
    // Counts the bytes after this one up to the payload: a payload of 100 gives 83 and starts at
    // offset 88. The largest payloads leave 1 for the flags byte, or 7 with the PCR.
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
    uint32_t pesLen = payloadLen + 13;
    // The second test catches 32-bit wraparound. The largest payload with a stated length is
    // 65522, which gives 65535.
    if (pesLen > 0xFFFF || pesLen < payloadLen) pesLen = 0;
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = streamId;
    storeBe16(p + 4, pesLen);
    p[6] = 0x80;
    p[7] = 0xC0;
    // Announces both PTS and DTS, so the next byte must be 10, for two stamps of 5 bytes.
    p[8] = 0x0A;
    mpegWriteTimestamp(p + 9, 0x31, pts);
    mpegWriteTimestamp(p + 14, 0x11, pts);
}

int tsMuxWritePat(uint8_t* pkt, const TsMuxState* s) {
    if (!pkt || !s || s->programCount < 0 || s->programCount > 41) return -1;
    uint32_t n = uint32_t(s->programCount);
    // Pointer field, 8 header bytes, 4 per program and 4 of CRC; the largest count accepted gives
    // 177, within the 182 a packet holds.
    uint32_t payload = 4 * n + 13;
    int at = tsMuxWriteHeader(pkt, 0x0000, true, s->tableCc, payload, false, 0);
    if (at < 0) return -1;
    uint8_t* p = pkt + at;
    // Counts what follows the length field, CRC included: 13 for one program.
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
        // Starts at 1 because program number 0 is reserved for the network PID. tsMuxWritePmt must
        // use the same number.
        uint16_t number = uint16_t(i + 1);
        uint16_t pmt = tsPmtPid(int32_t(i));
        storeBe16(e, number);
        e[2] = uint8_t(0xE0 | (pmt >> 8));
        e[3] = uint8_t(pmt);
    }
    // The CRC runs from the table id to the last entry; the pointer field stays outside it.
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
    // Two streams give 23: 9 fixed bytes, 10 of entries and 4 of CRC.
    uint32_t L = 5 * k + 13;
    uint16_t number = uint16_t(program + 1);
    // Falls back to stream 0 while no PCR stream is set or its index is out of range.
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
    // Summed in 64 bits, so a frame length near the 32-bit limit cannot wrap to a small size.
    uint64_t pes = uint64_t(kTsPesHeaderLen) + audLength(f, s) + f->len;
    return tables + pesPackets(pes) * kTsPacketSize;
}

int tsMuxPesPacketize(const TsMuxFrame* f, uint8_t* buf, uint32_t size, TsMuxState* s) {
    if (!f || !buf || !s || !f->data || f->len == 0 || !validStream(f, s)) return -1;
    uint32_t aud = audLength(f, s);
    uint64_t pesSize = uint64_t(kTsPesHeaderLen) + aud + f->len;
    uint64_t need = pesPackets(pesSize) * kTsPacketSize;
    // Refused before any counter moves; the second limit is there because the byte count is
    // returned as an int.
    if (need > size || need > 0x7FFFFFFFu) return -1;

    TsMuxStream& st = s->streams[f->streamIndex];
    uint16_t pid = tsStreamPid(f->programIndex, f->streamIndex);
    uint8_t head[kTsPesHeaderLen + sizeof(kAud)];
    tsMuxWritePesHeader(head, tsStreamId(st.codec, f->programIndex, f->streamIndex), aud + f->len, f->pts);
    if (aud) std::memcpy(head + kTsPesHeaderLen, kAud, aud);
    uint32_t headLen = kTsPesHeaderLen + aud;

    // The PES is the head followed by the frame; packets take it in order.
    uint64_t offset = 0;
    // Copies across the seam between head and frame. The head has at most 25 bytes, so it ends
    // inside the first packet: without a delimiter that packet takes 19 of head and up to 157 of
    // data.
    auto take = [&](uint8_t* dst, uint32_t n) {
        while (n > 0) {
            if (offset < headLen) {
                uint32_t c = uint32_t(headLen - offset) < n ? uint32_t(headLen - offset) : n;
                std::memcpy(dst, head + offset, c);
                dst += c;
                n -= c;
                offset += c;
            } else {
                std::memcpy(dst, f->data + (offset - headLen), n);
                offset += n;
                n = 0;
            }
        }
    };
    uint8_t* pkt = buf;
    bool first = true;
    while (offset < pesSize) {
        uint64_t left = pesSize - offset;
        uint32_t room = first ? kTsFirstPayload : kTsNextPayload;
        uint32_t m = left < room ? uint32_t(left) : room;
        int at = tsMuxWriteHeader(pkt, pid, first, st.cc, m, first, f->pts);
        if (at < 0) return -1;
        take(pkt + at, m);
        // Advanced per packet in the shared state, so the stream's next frame continues the count.
        st.cc = (st.cc + 1) & 0x0F;
        pkt += kTsPacketSize;
        first = false;
    }
    return int(pkt - buf);
}

int tsMuxPutFrame(const TsMuxFrame* f, uint8_t* buf, uint32_t size, TsMuxState* s) {
    if (!f || !buf || size == 0 || !s || !f->data || f->len == 0) return -1;
    // Checked before anything is written, so a refused frame leaves every
    // continuity counter as it was.
    if (!validStream(f, s)) return -1;
    uint64_t need = tsMuxBound(f, s);
    if (need > size || need > 0x7FFFFFFFu) return -1;
    uint32_t pos = 0;
    if (f->tables) {
        // The PAT writer refuses a program count over its limit, before any counter has changed.
        if (tsMuxWritePat(buf, s) < 0) return -1;
        pos += kTsPacketSize;
        for (int32_t p = 0; p < s->programCount; ++p) {
            if (tsMuxWritePmt(buf + pos, p, s) < 0) return -1;
            pos += kTsPacketSize;
        }
        // Moved on once, after all tables: each goes out on its own PID, so one shared value
        // counts correctly for every one of them.
        s->tableCc = (s->tableCc + 1) & 0x0F;
    }
    int r = tsMuxPesPacketize(f, buf + pos, size - pos, s);
    if (r <= 0) return r;
    return int(pos) + r;
}

} // namespace Corvalent
} // namespace Norvi
