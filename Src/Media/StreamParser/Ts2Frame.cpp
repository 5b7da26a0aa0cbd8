// MPEG transport stream to elementary-stream frames.
#include "Media/StreamParser/Ts2Frame.h"

#include <cstring>
#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/TsDemux.h"
#include "Media/StreamParser/TsDemuxEs.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

// Regroups 188-byte transport packets into whole frames for up to two streams. PutPacket has the
// demultiplexer classify each packet, append copies its payload into that stream's store, and
// analyse fills the codec attributes once a frame is complete. The demultiplexer's current stream
// ties the calls together: length, PTS, taking and clearing all act on it, so a finished frame
// must be taken and cleared before the next packet goes in. Each frame buffer's data pointer
// mirrors its store and is refreshed whenever the store's block changes.
CTs2Frame::CTs2Frame() : m_framePts(), m_attrs(), m_loss(), m_h265() {
    tsDemuxInitState(&m_demux);
    m_attrs.frameMbsOnly = 1;
    m_attrs.channels = 1;
    for (int i = 0; i < MAX_STREAM_NUM; ++i) {
        // No 13-bit PID equals -1, and a counter of -1 exempts a stream's first packet from the
        // gap check.
        m_streamPids[i] = -1;
        m_lastCc[i] = -1;
        m_largest[i] = 0;
    }
}

CTs2Frame::~CTs2Frame() = default;

// H.265 records are kept per stream, but m_attrs is shared: the attribute getters describe
// whichever stream was analysed last.
int CTs2Frame::analyse(int s) {
    const TsDemuxFrameBuffer& f = m_demux.frames[s];
    return demuxParseFrameInfo(this, m_demux.program.streams[s].codec, f.data, uint32_t(f.length), &m_attrs,
                               &m_h265[s]);
}

void CTs2Frame::syncBuffer(int s) {
    TsDemuxFrameBuffer& f = m_demux.frames[s];
    f.data = m_store[s].data();
    f.capacity = m_store[s].capacity();
}

bool CTs2Frame::openStore(int s, const unsigned char* packet) {
    const uint32_t codec = m_demux.program.streams[s].codec;
    bool key = false;
    if (m_source && demuxCodecIsVideo(codec)) {
        // The flag byte exists only when the adaptation field is present (0x20) and its length is
        // not zero.
        int off, n;
        // random_access_indicator, else what the first bytes show.
        if ((packet[3] & 0x20) && packet[4] > 0 && (packet[5] & 0x40))
            key = true;
        else if (tsPayload(packet, &off, &n))
            key = esLooksKey(codec, packet + off, uint32_t(n));
    }
    // Blocks of a source are sized by the stream's frames; our own one block
    // starts large and is kept.
    int len = kInitialBufferSize;
    // With a largest frame of 60000 bytes so far, the next block is asked for at 60000, which
    // avoids regrowing; a stream's first frame asks for 4096.
    if (m_source) len = m_largest[s] > kFirstBlockBytes ? m_largest[s] : kFirstBlockBytes;
    const bool ok = m_store[s].open(m_source, codec, key, len);
    syncBuffer(s);
    return ok;
}

// Appends the packet's payload, growing the buffer up to the bound. Past it the
// frame is dropped and the stream waits for its next frame start.
int CTs2Frame::append(int s, const unsigned char* packet) {
    TsDemuxFrameBuffer& f = m_demux.frames[s];
    // Length alone does not mark a new frame: a first packet holding only PES header bytes leaves
    // length 0 but packets 1, and must not open the store again.
    if ((f.length == 0 && f.packets == 0) || !f.data) {
        if (!openStore(s, packet)) {
            CV_LOG(LOG_ERR, "[%p], new failed \n", static_cast<void*>(this));
            return -1;
        }
    }
    int r = collectTsPayload(&f, packet, kTsDemuxPacket);
    // On -2 the collector has changed nothing in the buffer, so the same packet can be collected
    // again after growing.
    if (r != -2) return r;
    if (f.capacity < kMaxFrameBytes) {
        // One packet more than the current length always suffices, as a payload is at most 184
        // bytes: length 4000 asks for 4188.
        const int need = f.length + kTsDemuxPacket < kMaxFrameBytes ? f.length + kTsDemuxPacket : kMaxFrameBytes;
        if (!m_store[s].grow(f.length, need, kMaxFrameBytes)) {
            CV_LOG(LOG_ERR, "[%p], new failed \n", static_cast<void*>(this));
            return -1;
        }
        syncBuffer(s);
        CV_LOG(LOG_INFO, "[%p], Expand buf size to %d\n", static_cast<void*>(this), f.capacity);
        r = collectTsPayload(&f, packet, kTsDemuxPacket);
        if (r != -2) return r;
    }
    CV_LOG(LOG_ERR, "[%p], frame of stream %d larger than %d bytes, dropped\n", static_cast<void*>(this), s,
           kMaxFrameBytes);
    f.length = 0;
    f.packets = 0;
    f.headerSkip = 0;
    f.vclSeen = 0;
    f.vclScanPos = 0;
    // Clearing started keeps collect at 0, so the rest of the dropped frame is skipped until a PES
    // opens a new one.
    m_demux.started[s] = 0;
    return -1;
}

int CTs2Frame::PutPacket(const unsigned char* packet, int len, int last) {
    if (!packet || len != kTsDemuxPacket) {
        CV_LOG(LOG_ERR, "[%p], args invalid, len:%d \n", static_cast<void*>(this), len);
        return -1;
    }
    int r = corvalent_stmp_TsDemux(&m_demux, packet, len, m_streamPids, MAX_STREAM_NUM);
    // The PID belongs to no stream of the program, which is normal in a multiplex.
    if (r == -2) return 0;
    if (r < 0) {
        CV_LOG(LOG_WARN, "[%p], _ts_stream.demux ret:%d \n", static_cast<void*>(this), r);
        return -1;
    }
    int s = m_demux.curStream;
    if (!validStream(s)) {
        CV_LOG(LOG_WARN, "[%p], _ts_stream.demux m_demux.stream_no:%d \n", static_cast<void*>(this), s);
        return -1;
    }
    TsDemuxFrameBuffer& f = m_demux.frames[s];

    int pid = loadBe16(packet + 1) & 0x1FFF;
    // Table packets leave curStream at the previous stream; the PID test keeps their counters out
    // of that stream's gap check.
    if (pid == m_streamPids[s]) {
        int cc = packet[3] & 0x0F;
        int prev = m_lastCc[s];
        // After 5, both 5 (a repeat, or a packet put again after result 2) and 6 pass, while 8 is
        // a gap. After 15, 15 and the wrapped 0 pass.
        bool lost = prev == 15 ? (cc >= 1 && cc <= 14) : (prev >= 0 && cc != prev && cc != prev + 1);
        if (lost) {
            m_loss[s] = 1;
            CV_LOG(LOG_WARN, "[%p], ts stream lost packet pid:0x%x,m_last_cc[%d]:%d,now_cc:%d\n",
                   static_cast<void*>(this), pid, s, prev, cc);
        }
        m_lastCc[s] = cc;
    }

    if (!m_demux.collect || m_demux.curProgram != 0) return 0;

    if (last) {
        m_framePts[s] = m_demux.pesPts[s];
        // A frame that does not fit is refused, never handed out short.
        if (append(s, packet) < 0) return -1;
        r = analyse(s);
        if (r != 0) {
            CV_LOG(LOG_ERR, "[%p], _ts_stream parse_frame_info ret:%d \n", static_cast<void*>(this), r);
            return -1;
        }
        return 1;
    }
    // This packet opens the next frame, so it is left unappended. Once ClearFrame has zeroed the
    // length, putting it again passes this test and gathers it.
    if ((m_demux.videoStart || m_demux.audioStart) && f.length > 0) {
        r = analyse(s);
        if (r != 0) {
            CV_LOG(LOG_ERR, "[%p], _ts_stream.dec ret:%d \n", static_cast<void*>(this), r);
            return -1;
        }
        return 2;
    }
    // Copied only when a packet is consumed: on result 2 pesPts may already hold the next frame's
    // time, while m_framePts still has the finished one's.
    m_framePts[s] = m_demux.pesPts[s];
    r = append(s, packet);
    if (r < 0) {
        CV_LOG(LOG_ERR, "[%p], _ts_stream.dec ret:%d \n", static_cast<void*>(this), r);
        return -1;
    }
    return 0;
}

int CTs2Frame::FlushFrame() {
    for (int s = 0; s < MAX_STREAM_NUM; ++s) {
        if (m_demux.frames[s].length <= 0) continue;
        // The getters and ClearFrame work on curStream, so it must point at the stream found here.
        m_demux.curStream = s;
        int r = analyse(s);
        if (r != 0) {
            CV_LOG(LOG_ERR, "[%p], _ts_stream parse_frame_info ret:%d \n", static_cast<void*>(this), r);
            // Without this the next call would find the same unparsable frame again and never
            // reach the other stream.
            ClearFrame();
            return -1;
        }
        return 1;
    }
    return 0;
}

int CTs2Frame::GetFrameLen() {
    int s = m_demux.curStream;
    if (!validStream(s)) {
        CV_LOG(LOG_ERR, "[%p], m_demux.stream_no:%d is lager than MAX_STREAM_NUM \n", static_cast<void*>(this), s);
        return -1;
    }
    return m_demux.frames[s].length;
}

// No size is passed, so buffer must hold at least GetFrameLen bytes.
int CTs2Frame::GetFrame(unsigned char* buffer, unsigned char* lossFlag) {
    int s = m_demux.curStream;
    if (!buffer || !validStream(s)) {
        CV_LOG(LOG_ERR, "[%p], m_demux.stream_no:%d is lager than MAX_STREAM_NUM(%d), buf:%p \n",
               static_cast<void*>(this), s, MAX_STREAM_NUM, static_cast<void*>(buffer));
        return -1;
    }
    const TsDemuxFrameBuffer& f = m_demux.frames[s];
    // TakeFrame gives the block away but leaves the length until ClearFrame, hence a length
    // without data.
    if (f.length > 0 && !f.data) {
        CV_LOG(LOG_ERR, "[%p], frame of stream %d was handed out already\n", static_cast<void*>(this), s);
        return -1;
    }
    if (f.length > 0) std::memcpy(buffer, f.data, size_t(f.length));
    if (lossFlag) *lossFlag = m_loss[s];
    // Cleared even when the caller passed no lossFlag.
    m_loss[s] = 0;
    return f.length;
}

int CTs2Frame::TakeFrame(Lumivo::CMediaFrame& block, unsigned int& offset, unsigned char* lossFlag) {
    int s = m_demux.curStream;
    if (!m_source || !validStream(s)) {
        CV_LOG(LOG_ERR, "[%p], no frame block, source:%p, stream:%d\n", static_cast<void*>(this),
               static_cast<void*>(m_source), s);
        return -1;
    }
    const int len = m_demux.frames[s].length;
    if (!m_store[s].handOut(len, block, offset)) {
        CV_LOG(LOG_ERR, "[%p], no frame block of stream %d, len:%d\n", static_cast<void*>(this), s, len);
        return -1;
    }
    // Drops the pointer into the block that now belongs to the taker; the length stays so that
    // ClearFrame can still record it.
    syncBuffer(s);
    if (lossFlag) *lossFlag = m_loss[s];
    m_loss[s] = 0;
    return len;
}

uint64_t CTs2Frame::GetFramePts() {
    int s = m_demux.curStream;
    if (!validStream(s)) {
        CV_LOG(LOG_ERR, "[%p], m_demux.stream_no:%d is lager than MAX_STREAM_NUM \n", static_cast<void*>(this), s);
        return 0;
    }
    return m_framePts[s];
}

void CTs2Frame::ClearFrame() {
    int s = m_demux.curStream;
    if (!validStream(s)) {
        CV_LOG(LOG_ERR, "[%p], m_demux.stream_no:%d is lager than MAX_STREAM_NUM \n", static_cast<void*>(this), s);
        return;
    }
    TsDemuxFrameBuffer& f = m_demux.frames[s];
    // Must precede the reset of length. It sizes the stream's next source block and only ever
    // grows.
    if (f.length > m_largest[s]) m_largest[s] = f.length;
    f.length = 0;
    // Zero packets together with zero length makes the next append open the store afresh; started
    // stays set, so gathering goes on.
    f.packets = 0;
    f.headerSkip = 0;
    f.vclSeen = 0;
    f.vclScanPos = 0;
}

} // namespace Corvalent
} // namespace Norvi
