// MPEG program stream writer. Every frame becomes one unit: pack header,
// system header, program stream map, then the frame cut into PES packets.
#include "Media/StreamParser/PsMux.h"

#include <cstring>

#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Turns one coded frame into a program stream unit and keeps the timing that ties successive units
// together. psMuxPutFrame checks the size from psMuxBound, has psMuxPutFrameHeads write the three
// headers and advance the SCR clock, then appends PES packets until the frame is used up. The two
// steps also work apart, and both paths take the split from psMuxPesPieceLen. PsMuxState carries
// codecs, rate and clock between frames and must pass psMuxInitState first; decode times live
// apart, in one MuxDtsTrack per stream.
struct Templates {
    uint32_t crc[256];
    uint8_t pack[kPsPackHeaderLen];
    uint8_t system[kPsSystemHeaderLen];
};

// Built once, on first use (a function-local static is initialised exactly
// once even when several encoders start together), read-only afterwards.
const Templates& templates() {
    static const Templates t = [] {
        Templates x{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            // One bit per round, top bit first: the bit shifted out decides whether the polynomial
            // is folded in. The finished table lets mpegCrc32 take a byte at a time.
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
            x.crc[i] = c;
        }
        // Holds the marker bits; psMuxWritePackHeader overwrites the SCR and rate bytes. Bytes 9
        // and 13 stay as they are: SCR extension 0, no stuffing.
        static const uint8_t pack[kPsPackHeaderLen] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04,
                                                      0x00, 0x04, 0x01, 0x00, 0x00, 0x03, 0xF8};
        std::memcpy(x.pack, pack, sizeof(pack));
        // Two bound entries: all audio streams (B8, 64 x 128 bytes), all video streams (B9, 512 x 1024 bytes).
        static const uint8_t sys[kPsSystemHeaderLen] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0x00, 0x01,
                                                       0x00, 0xE0, 0xFF, 0xB8, 0xC0, 0x40, 0xB9, 0xE2, 0x00};
        std::memcpy(x.system, sys, sizeof(sys));
        return x;
    }();
    return t;
}

uint32_t countVideo(const PsMuxState* s) {
    uint32_t n = 0;
    for (int i = 0; i < s->streamCount && i < 2; ++i)
        if (muxCodecIsVideo(s->streamCodec[i])) ++n;
    return n;
}

} // namespace

void psMuxInitState(PsMuxState* s) {
    if (!s) return;
    s->valid = 1;
    s->streamCount = 0;
    s->muxRate = 0;
    s->streamCodec[0] = MUX_CODEC_MPEG4;
    s->streamCodec[1] = MUX_CODEC_AUDIO_OTHER;
    s->audioStream = -1;
    s->videoStream = -1;
    s->scrStarted = 0;
    s->scrNext = 0;
}

void muxDtsInit(MuxDtsTrack* t) {
    if (t) *t = MuxDtsTrack{};
}

// Takes the earlier of two limits, each held at 0 instead of wrapping. With pts = dts = 180000
// they are 99000 and 126000, giving 99000; with dts 150000 the second drops to 96000 and wins.
uint64_t muxClockFrom(uint64_t pts, uint64_t dts) {
    uint64_t lead = kMuxClockDelay + kMuxVideoReorder;
    uint64_t at = pts > lead ? pts - lead : 0;
    uint64_t latest = dts > kMuxClockDelay ? dts - kMuxClockDelay : 0;
    return at < latest ? at : latest;
}

uint64_t muxNextDts(MuxDtsTrack* t, uint64_t pts) {
    if (!t->started) {
        *t = MuxDtsTrack{};
        t->started = 1;
        t->lastPts = t->maxPts = t->base = t->lastDts = pts;
        return pts;
    }
    uint64_t delta = pts > t->lastPts ? pts - t->lastPts : t->lastPts - pts;
    // A repeated PTS (delta 0) tells nothing about the interval. Reordered frames step by
    // multiples of it, so the smallest step is kept: 10800, 7200, 3600 settles at 3600.
    if (delta && (t->interval == 0 || delta < t->interval)) {
        // A finer interval: the slots start again from the last DTS.
        t->interval = delta;
        t->base = t->lastDts;
        t->count = 0;
        t->shift = 0;
    }
    t->lastPts = pts;
    if (pts < t->maxPts) {
        t->reordered = 1;
        if (t->maxPts - pts > t->lag) t->lag = t->maxPts - pts;
    } else {
        t->maxPts = pts;
    }
    uint64_t dts;
    if (!t->reordered) {
        t->base = pts;
        t->count = 0;
        dts = pts;
    } else {
        // One decode slot per frame from the base on, as far behind as the
        // earliest picture so far needed.
        uint64_t slot = t->base + ++t->count * t->interval;
        // Base 100801, interval 3600 and count 3 give slot 111601; a PTS of 104400 lies 7201
        // below, so shift becomes 7201 and the DTS 104400. The shift is kept for later frames,
        // which leaves their spacing even.
        if (slot > pts && slot - pts > t->shift) t->shift = slot - pts < kMuxMaxDtsShift ? slot - pts : kMuxMaxDtsShift;
        dts = slot > t->shift ? slot - t->shift : 0;
        // Frames missing, or an interval a little short: the slots fell
        // behind the stream; take up at it again.
        uint64_t near = t->lag + t->shift;
        // With near 14400 and interval 3600, a DTS of 100000 against a PTS of 130000 misses the
        // 121600 limit: base moves by 15600 and the DTS becomes 115600. Moving base too lets later
        // slots follow on.
        if (dts + near + 2 * t->interval < pts) {
            t->base += pts - near - dts;
            dts = pts - near;
        }
    }
    // Lifts an equal or falling result by one tick, so even a repeated PTS gets a rising DTS.
    if (dts <= t->lastDts) dts = t->lastDts + 1;
    t->lastDts = dts;
    return dts;
}

uint32_t mpegCrc32(const uint8_t* data, size_t len) {
    const uint32_t* table = templates().crc;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// Spreads the low 33 bits of ts as 3, 15 and 15, each group closed by a marker bit; the prefix
// brings the first marker. 90000 with prefix 0x31 gives 31 00 05 BF 21.
void mpegWriteTimestamp(uint8_t* p, uint8_t prefix, uint64_t ts) {
    p[0] = uint8_t((((ts >> 30) & 7) << 1) | prefix);
    p[1] = uint8_t(ts >> 22);
    p[2] = uint8_t(((ts >> 14) & 0xFE) | 1);
    p[3] = uint8_t(ts >> 7);
    p[4] = uint8_t((ts << 1) | 1);
}

uint8_t psStreamType(uint32_t codec) {
    const CodecRow* r = codecByMuxCodec(codec);
    return r ? r->psType : uint8_t(MPEG_ST_NONE);
}

// The index is added as it is, not counted per kind: video at index 0 is 0xE0, audio at index 1 is
// 0xC1. Map and PES headers must agree on this id.
uint8_t psStreamId(uint32_t codec, int32_t streamIndex) {
    return uint8_t((muxCodecIsVideo(codec) ? 0xE0 : 0xC0) + streamIndex);
}

int32_t psMuxClampPesLimit(int32_t limit) {
    if (limit < kPsPesLimitMin) return kPsPesLimitMin;
    if (limit > kPsPesLimitMax) return kPsPesLimitMax;
    return limit;
}

// Rounds up in 64 bits, so a huge length cannot wrap. 130001 bytes at a limit of 65000 make 3
// packets, length 0 makes none.
uint32_t psMuxPesCount(uint32_t len, int32_t pesPayloadLimit) {
    uint32_t limit = uint32_t(psMuxClampPesLimit(pesPayloadLimit));
    return uint32_t((uint64_t(len) + limit - 1) / limit);
}

int psMuxWritePackHeader(uint8_t* p, uint32_t space, uint64_t scr, uint32_t muxRate) {
    if (!p || space < kPsPackHeaderLen) return -1;
    std::memcpy(p, templates().pack, kPsPackHeaderLen);
    // The 33-bit SCR base is cut around marker bits: 32..28 here, 27..20 in byte 5, 19..13 in byte
    // 6, 12..5 in byte 7 and 4..0 in byte 8.
    p[4] = uint8_t(0x44 | (((scr >> 30) & 7) << 3) | ((scr >> 28) & 3));
    p[5] = uint8_t(scr >> 20);
    p[6] = uint8_t((((scr >> 15) & 0x1F) << 3) | 0x04 | ((scr >> 13) & 3));
    p[7] = uint8_t(scr >> 5);
    p[8] = uint8_t(((scr & 0x1F) << 3) | 0x04);
    p[10] = uint8_t(muxRate >> 14);
    p[11] = uint8_t(muxRate >> 6);
    p[12] = uint8_t((muxRate << 2) | 3);
    return int(kPsPackHeaderLen);
}

int psMuxWriteSystemHeader(uint8_t* p, uint32_t space, const PsMuxState* s) {
    if (!p || !s || space < kPsSystemHeaderLen) return -1;
    std::memcpy(p, templates().system, kPsSystemHeaderLen);
    uint32_t video = countVideo(s);
    uint32_t audio = uint32_t(s->streamCount) - video;
    p[6] = uint8_t((s->muxRate >> 15) | 0x80);
    p[7] = uint8_t(s->muxRate >> 7);
    p[8] = uint8_t((s->muxRate << 1) | 1);
    p[9] = uint8_t(audio << 2);
    p[10] = uint8_t(0xE0 | video);
    return int(kPsSystemHeaderLen);
}

int psMuxWritePsm(uint8_t* p, uint32_t space, const PsMuxState* s) {
    if (!p || !s || s->streamCount < 0 || s->streamCount > 2) return -1;
    uint32_t n = uint32_t(s->streamCount);
    // 12 bytes before the entries, 4 per stream, 4 of CRC. The length field leaves out the first 6
    // bytes: two streams give 24 in all and a length of 18.
    uint32_t total = 16 + 4 * n;
    if (space < total) return -1;
    uint32_t mapLen = 4 * n + 10;
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = 0xBC;
    storeBe16(p + 4, mapLen);
    p[6] = 0xE0;  // current, version 0
    p[7] = 0xFF;
    p[8] = 0x00;  // no program stream info
    p[9] = 0x00;
    storeBe16(p + 10, 4 * n);
    uint8_t* e = p + 12;
    for (uint32_t i = 0; i < n; ++i, e += 4) {
        e[0] = psStreamType(s->streamCodec[i]);
        e[1] = psStreamId(s->streamCodec[i], int32_t(i));
        e[2] = 0x00;
        e[3] = 0x00;
    }
    // The CRC covers the whole map from its start code.
    uint32_t crc = mpegCrc32(p, total - 4);
    storeBe32(e, crc);
    return int(total);
}

// Writes the PTS into the DTS field as well, which keeps the header at kPsPesHeaderLen, the size
// psMuxBound counts on.
int psMuxWritePesHeader(uint8_t* p, uint32_t space, uint8_t streamId, uint32_t payloadLen, uint64_t pts) {
    return psMuxWritePesHeaderDts(p, space, streamId, payloadLen, pts, pts);
}

int psMuxWritePesHeaderDts(uint8_t* p, uint32_t space, uint8_t streamId, uint32_t payloadLen, uint64_t pts,
                           uint64_t dts) {
    if (!p || space < kPsPesHeaderLen) return -1;
    // Counts what follows the length field: 3 flag and size bytes plus 10 of timestamps. A value
    // above 65535 becomes 0, unspecified; pieces within the 65000 limit reach 65013 at most.
    uint32_t pesLen = payloadLen + 13;
    if (pesLen > 0xFFFF) pesLen = 0;
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = streamId;
    storeBe16(p + 4, pesLen);
    p[6] = 0x80;
    p[7] = 0xC0;  // PTS and DTS
    p[8] = 0x0A;
    mpegWriteTimestamp(p + 9, 0x31, pts);
    mpegWriteTimestamp(p + 14, 0x11, dts);
    return int(kPsPesHeaderLen);
}

uint64_t psMuxBound(const PsMuxFrame* f, const PsMuxState* s) {
    if (!f || !s) return 0;
    uint32_t n = s->streamCount > 0 ? uint32_t(s->streamCount) : 0;
    uint64_t pieces = psMuxPesCount(f->len, f->pesPayloadLimit);
    // 48 is 14 + 18 + the map's fixed 16. Two streams and 100000 bytes at a limit of 65000 give 48
    // + 8 + 100000 + 2 * 19 = 100094.
    return 48 + 4 * uint64_t(n) + uint64_t(f->len) + pieces * kPsPesHeaderLen;
}

uint64_t psMuxScrFor(const PsMuxFrame* f, const PsMuxState* s) {
    if (!f || !s) return 0;
    uint64_t scr = muxClockFrom(f->pts, f->hasDts ? f->dts : f->pts);
    if (s->scrStarted && scr < s->scrNext) scr = s->scrNext;
    return scr;
}

int psMuxPutFrameHeads(const PsMuxFrame* f, uint8_t* buf, uint32_t size, PsMuxState* s) {
    if (!f || !buf || size == 0 || !s || !f->data || f->len == 0 || s->valid != 1) return -1;
    // A frame of a stream that was never registered has no stream id or map entry.
    if (f->streamIndex < 0 || f->streamIndex >= s->streamCount || s->streamCount > 2) return -1;
    uint64_t total = psMuxBound(f, s);
    if (total > 0x7FFFFFFFu) return -1;

    auto chunk = [&](const uint8_t* p, int len) {
        if (f->chunkProc) f->chunkProc(p, uint32_t(len), f->chunkCtx);
    };
    uint32_t pos = 0;
    uint64_t scr = psMuxScrFor(f, s);
    int r = psMuxWritePackHeader(buf, size, scr, s->muxRate);
    if (r < 0) return -1;
    pos += uint32_t(r);
    r = psMuxWriteSystemHeader(buf + pos, size - pos, s);
    if (r < 0) return -1;
    pos += uint32_t(r);
    r = psMuxWritePsm(buf + pos, size - pos, s);
    if (r < 0) return -1;
    // Reported after all three writers succeeded, so a failed call hands out no chunk. At this
    // point r is the map's length.
    chunk(buf, kPsPackHeaderLen);
    chunk(buf + kPsPackHeaderLen, kPsSystemHeaderLen);
    chunk(buf + kPsPackHeaderLen + kPsSystemHeaderLen, r);
    pos += uint32_t(r);
    // The pack's bytes arrive at the mux rate: the next SCR cannot come before they are in.
    s->scrStarted = 1;
    s->scrNext = scr;
    // Rounded up, for the whole unit although just the heads are written here. 100094 bytes at
    // rate 20000 (1000000 bytes/s) take 9008.46 ticks, so 9009. Rate 0 leaves scrNext at this SCR.
    if (s->muxRate > 0) s->scrNext += (total * 90000 + uint64_t(s->muxRate) * 50 - 1) / (uint64_t(s->muxRate) * 50);
    return int(pos);
}

int psMuxWritePesPiece(const PsMuxFrame* f, uint32_t i, uint8_t* buf, uint32_t size, const PsMuxState* s) {
    const int64_t len = psMuxPesPieceLen(f, i, s);
    if (len < 0 || !buf || uint64_t(len) > size) return -1;
    return psMuxWritePesRange(f, i, 0, uint32_t(len), buf, s);
}

int64_t psMuxPesPieceLen(const PsMuxFrame* f, uint32_t i, const PsMuxState* s) {
    if (!f || !s || !f->data || f->streamIndex < 0 || f->streamIndex >= s->streamCount || s->streamCount > 2)
        return -1;
    uint32_t limit = uint32_t(psMuxClampPesLimit(f->pesPayloadLimit));
    // For 130001 bytes at 65000, pieces 0 and 1 are 65019 long with their headers and piece 2 is
    // 20; piece 3 would start at 195000 and gives -1.
    uint64_t done = uint64_t(i) * limit;
    if (done >= f->len) return -1;
    uint32_t piece = f->len - uint32_t(done) < limit ? f->len - uint32_t(done) : limit;
    return int64_t(kPsPesHeaderLen) + piece;
}

int psMuxWritePesRange(const PsMuxFrame* f, uint32_t i, uint32_t from, uint32_t len, uint8_t* buf,
                       const PsMuxState* s) {
    const int64_t total = psMuxPesPieceLen(f, i, s);
    if (total < 0 || !buf || from > uint64_t(total) || len > uint64_t(total) - from) return -1;
    const uint32_t piece = uint32_t(total) - kPsPesHeaderLen;
    uint32_t pos = 0;
    if (from < kPsPesHeaderLen) {
        // Built whole, then cut to the range. From 10 with len 100 copies 9 header bytes and 91
        // payload bytes from offset 0; from 50 skips the header and starts at payload offset 31.
        uint8_t head[kPsPesHeaderLen];
        uint8_t streamId = psStreamId(s->streamCodec[f->streamIndex], f->streamIndex);
        if (psMuxWritePesHeaderDts(head, sizeof head, streamId, piece, f->pts, f->hasDts ? f->dts : f->pts) !=
            int(kPsPesHeaderLen))
            return -1;
        pos = kPsPesHeaderLen - from < len ? kPsPesHeaderLen - from : len;
        std::memcpy(buf, head + from, pos);
    }
    // The payload bytes go from the frame straight to buf.
    const uint8_t* payload = f->data + uint64_t(i) * uint32_t(psMuxClampPesLimit(f->pesPayloadLimit));
    if (len > pos) std::memcpy(buf + pos, payload + (from + pos - kPsPesHeaderLen), len - pos);
    return int(len);
}

int psMuxPutFrame(const PsMuxFrame* f, uint8_t* buf, uint32_t size, PsMuxState* s) {
    if (!f || !buf || size == 0 || !s) return -1;
    // Checked before the heads move the state on.
    if (psMuxBound(f, s) > size) return -1;
    PsMuxState at = *s;
    int r = psMuxPutFrameHeads(f, buf, size, s);
    if (r < 0) return -1;
    uint32_t pos = uint32_t(r);
    for (uint32_t i = 0; pos < size; ++i) {
        r = psMuxWritePesPiece(f, i, buf + pos, size - pos, &at);
        // The room was checked up front, so -1 means the frame has no further piece.
        if (r < 0) break;
        if (f->chunkProc) f->chunkProc(buf + pos, uint32_t(r), f->chunkCtx);
        pos += uint32_t(r);
    }
    return int(pos);
}

} // namespace Corvalent
} // namespace Norvi
