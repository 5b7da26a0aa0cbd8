// Transport-stream demultiplexer module: PAT and PMT of one program, and for
// the packets of its streams whether a frame starts and whether to gather.
#include "Media/StreamParser/TsDemux.h"

#include <cstring>

#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/TsDemuxEs.h"
#include "Util/ByteIO.h"

using namespace Norvi::Corvalent;

namespace {

// A unit's payload into the frame, out of line. Inline, the compiler knows
// the copy is at most 184 bytes and makes it a string move, which ran 3 to 5
// times slower than the library's copy over a stream of units.
__attribute__((noinline)) void copyPayload(uint8_t* to, const uint8_t* from, size_t n) { std::memcpy(to, from, n); }

// The section a table packet starts, behind its pointer field; false when the
// packet starts none or the pointer leads past the packet.
bool sectionStart(const uint8_t* pkt, const uint8_t* payload, int n, const uint8_t** sec, int* avail) {
    if (!(pkt[1] & 0x40) || n < 1) return false;
    int pointer = payload[0];
    if (1 + pointer >= n) return false;
    *sec = payload + 1 + pointer;
    *avail = n - 1 - pointer;
    return true;
}

void parsePat(TsDemuxState* st, const uint8_t* pkt, const uint8_t* payload, int n) {
    const uint8_t* sec;
    int avail;
    if (!sectionStart(pkt, payload, n, &sec, &avail) || avail < 8) return;
    int L = loadBe16(sec + 1) & 0x0FFF;
    if (L + 3 > avail || L < 9) return;
    int entries = (L - 9) / 4;
    for (int i = 0; i < entries; ++i) {
        const uint8_t* e = sec + 8 + 4 * i;
        int number = loadBe16(e);
        int pid = loadBe16(e + 2) & 0x1FFF;
        // Program number 0 names the network PID, not a program.
        if (number != 0 && pid > 31) {
            st->program.pmtPid = pid;
            st->programCount = 1;
            return;
        }
    }
}

void parsePmt(TsDemuxState* st, const uint8_t* pkt, const uint8_t* payload, int n, int* pids) {
    const uint8_t* sec;
    int avail;
    if (!sectionStart(pkt, payload, n, &sec, &avail) || avail <= 12) return;
    int L = loadBe16(sec + 1) & 0x0FFF;
    if (L + 3 > avail || L < 13) return;
    int end = 3 + L - 4;  // the CRC is no stream entry
    int p = 12 + (loadBe16(sec + 10) & 0x0FFF);
    TsDemuxStream taken[2] = {};
    int count = 0;
    while (count < 2 && p + 5 <= end) {
        int esInfo = loadBe16(sec + p + 3) & 0x0FFF;
        if (p + 5 + esInfo > end) break;
        taken[count].codec = demuxCodecFromStreamType(sec[p]);
        taken[count].pid = loadBe16(sec + p + 1) & 0x1FFFu;
        ++count;
        p += 5 + esInfo;
    }
    for (int i = 0; i < 2; ++i) {
        st->program.streams[i] = taken[i];
        if (pids) pids[i] = i < count ? int(taken[i].pid) : -1;
    }
    st->program.streamCount = count;
}

bool programHasVideo(const TsDemuxState* st) {
    for (int i = 0; i < st->program.streamCount && i < 2; ++i)
        if (demuxCodecIsVideo(st->program.streams[i].codec)) return true;
    return false;
}

// Whether the gathered frame already holds a picture.
bool frameHasPicture(TsDemuxFrameBuffer* f, uint32_t codec) {
    if (f->vclSeen) return true;
    if (!f->data || f->length <= 0) return false;
    if (esFindVcl(codec, f->data, uint32_t(f->length), &f->vclScanPos)) f->vclSeen = 1;
    return f->vclSeen != 0;
}

} // namespace

namespace Norvi {
namespace Corvalent {

void tsDemuxInitState(TsDemuxState* st) {
    std::memset(st, 0, sizeof(*st));
}

bool tsPayload(const uint8_t* pkt, int* offset, int* len) {
    int afc = (pkt[3] >> 4) & 3;
    int hdr = 4;
    if (afc & 2) hdr += 1 + pkt[4];
    if (!(afc & 1) || hdr >= kTsDemuxPacket) {
        *offset = kTsDemuxPacket;
        *len = 0;
        return false;
    }
    *offset = hdr;
    *len = kTsDemuxPacket - hdr;
    return true;
}

int getPts(const uint8_t* pes, int n, uint64_t* ptsMs) {
    if (!pes || !ptsMs) {
        CV_LOG(LOG_ERR, "invalid args, pes: %p, pcr: %p\n", static_cast<const void*>(pes), static_cast<void*>(ptsMs));
        return -1;
    }
    if (n < 9) return 1;
    int flags = pes[7] >> 6;
    if (flags != 2 && flags != 3) return 1;
    if (pes[8] < 5 || n < 14) return 1;
    const uint8_t* p = pes + 9;
    uint64_t v = 0;
    if (p[0] & 1) v |= (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22);
    if (p[2] & 1) v |= (uint64_t(p[2] >> 1) << 15) | (uint64_t(p[3]) << 7);
    if (p[4] & 1) v |= uint64_t(p[4] >> 1);
    *ptsMs = v / 90;
    return 0;
}

int collectTsPayload(TsDemuxFrameBuffer* f, const uint8_t* pkt, int len) {
    if (!f || !pkt || len != kTsDemuxPacket || !f->data) return -1;
    int pid = loadBe16(pkt + 1) & 0x1FFF;
    if (pid == 17) return 0;
    int off, n;
    if (!tsPayload(pkt, &off, &n)) return 0;
    const uint8_t* p = pkt + off;
    int skip = f->headerSkip;
    if (pkt[1] & 0x40) {
        // A new PES: its header is not frame data, wherever it ends.
        skip = n >= 9 ? 9 + p[8] : -(9 - n);
        if (n < 9) {
            n = 0;  // the fixed header goes on in the next packet
        }
    }
    int from = 0;
    if (skip < 0) {
        // The fixed part of the header ends in this packet at -skip bytes; its
        // last byte is the header data length.
        int rest = -skip;
        if (n >= rest) {
            skip = p[rest - 1];
            from = rest;
        } else {
            skip += n;
            from = n;
        }
    }
    if (skip > 0 && from < n) {
        int s = n - from < skip ? n - from : skip;
        from += s;
        skip -= s;
    }
    int add = n - from;
    if (add > 0 && int64_t(f->length) + add > f->capacity) return -2;
    if (add > 0) {
        copyPayload(f->data + f->length, p + from, size_t(add));
        f->length += add;
    }
    f->headerSkip = skip;
    ++f->packets;
    return 0;
}

int handle_ts_pack(TsDemuxState* st, const uint8_t* pkt, int* pids, int limit) {
    if (limit != 2) return -1;
    if (pkt[0] != 0x47) return -1;
    int pid = loadBe16(pkt + 1) & 0x1FFF;
    bool unitStart = (pkt[1] & 0x40) != 0;
    int off, n;
    tsPayload(pkt, &off, &n);
    const uint8_t* payload = pkt + off;

    if (pid == 0) {
        parsePat(st, pkt, payload, n);
        st->collect = 0;
        return 0;
    }
    if (st->programCount > 0 && pid == st->program.pmtPid) {
        parsePmt(st, pkt, payload, n, pids);
        st->collect = 0;
        return 0;
    }
    int s = -1;
    for (int i = 0; i < st->program.streamCount && i < 2; ++i)
        if (int(st->program.streams[i].pid) == pid) s = i;
    if (s < 0) {
        st->collect = 0;
        return -2;
    }
    st->curProgram = 0;
    st->curStream = s;
    st->videoStart = 0;
    st->audioStart = 0;
    uint32_t codec = st->program.streams[s].codec;
    bool video = demuxCodecIsVideo(codec);

    if (unitStart) {
        if (n < 3 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) {
            CV_LOG(LOG_ERR, "invalid pes header.\n");
            return -1;
        }
        uint64_t pts = 0;
        if (getPts(payload, n, &pts) == 0) {
            st->curPts = pts;
            st->pesPts[s] = pts;
        }
        // Audio waits for the first video frame when the program has video.
        bool allowed = video || st->videoSeen || !programHasVideo(st);
        bool opens = false;
        if (allowed) {
            if (codec == DEMUX_CODEC_H264 || codec == DEMUX_CODEC_H265) {
                int headerEnd = n >= 9 ? 9 + payload[8] : n;
                const uint8_t* es = payload + (headerEnd < n ? headerEnd : n);
                int esLen = headerEnd < n ? n - headerEnd : 0;
                // Decided on the first NAL unit of the PES, whose header nearly
                // always is in this packet; when it is not, a PES start is taken
                // as a frame start.
                opens = esStartsAccessUnit(codec, es, uint32_t(esLen)) != 0;
            } else {
                opens = codec >= DEMUX_CODEC_MPEG4 && codec <= DEMUX_CODEC_MPEG1_AUDIO;
            }
        }
        if (opens) {
            TsDemuxFrameBuffer* f = &st->frames[s];
            bool picture = (codec == DEMUX_CODEC_H264 || codec == DEMUX_CODEC_H265) ? frameHasPicture(f, codec) : true;
            if (st->started[s] && picture) {
                if (video)
                    st->videoStart = 1;
                else
                    st->audioStart = 1;
            }
            if (!st->started[s]) {
                st->started[s] = 1;
                if (video)
                    st->videoSeen = 1;
                else
                    st->audioSeen = 1;
            }
        }
    }
    st->collect = st->started[s];
    return 0;
}

} // namespace Corvalent
} // namespace Norvi

extern "C" int corvalent_stmp_TsDemux(TsDemuxState* state, const uint8_t* packet, int len, int* streamPids,
                                      int streamLimit) {
    if (!state || !packet || len != kTsDemuxPacket) {
        CV_LOG(LOG_ERR, "handle: %p, ts_pack: %p, len: %d\n", static_cast<void*>(state),
               static_cast<const void*>(packet), len);
        return -1;
    }
    return handle_ts_pack(state, packet, streamPids, streamLimit);
}
