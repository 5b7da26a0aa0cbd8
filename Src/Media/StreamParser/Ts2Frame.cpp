// MPEG transport stream to elementary-stream frames.
#include "Media/StreamParser/Ts2Frame.h"

#include <cstring>
#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/TsDemux.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

CTs2Frame::CTs2Frame() : m_memory(), m_framePts(), m_attrs(), m_loss(), m_h265() {
    tsDemuxInitState(&m_demux);
    m_attrs.frameMbsOnly = 1;
    m_attrs.channels = 1;
    for (int i = 0; i < MAX_STREAM_NUM; ++i) {
        m_streamPids[i] = -1;
        m_lastCc[i] = -1;
    }
}

CTs2Frame::~CTs2Frame() {
    for (auto* m : m_memory) delete[] m;
}

int CTs2Frame::analyse(int s) {
    const TsDemuxFrameBuffer& f = m_demux.frames[s];
    return demuxParseFrameInfo(this, m_demux.program.streams[s].codec, f.data, uint32_t(f.length), &m_attrs,
                               &m_h265[s]);
}

// Appends the packet's payload, growing the buffer up to the bound. Past it the
// frame is dropped and the stream waits for its next frame start.
int CTs2Frame::append(int s, const unsigned char* packet) {
    TsDemuxFrameBuffer& f = m_demux.frames[s];
    int r = collectTsPayload(&f, packet, kTsDemuxPacket);
    if (r != -2) return r;
    int cap = f.capacity + kBufferStep;
    if (cap > kMaxFrameBytes) {
        CV_LOG(LOG_ERR, "[%p], frame of stream %d larger than %d bytes, dropped\n", static_cast<void*>(this), s,
               kMaxFrameBytes);
        f.length = 0;
        f.packets = 0;
        f.headerSkip = 0;
        f.vclSeen = 0;
        f.vclScanPos = 0;
        m_demux.started[s] = 0;
        return -1;
    }
    uint8_t* bigger = new (std::nothrow) uint8_t[size_t(cap)];
    if (!bigger) {
        CV_LOG(LOG_ERR, "[%p], new failed \n", static_cast<void*>(this));
        return -1;
    }
    std::memcpy(bigger, f.data, size_t(f.length));
    delete[] m_memory[s];
    m_memory[s] = bigger;
    f.data = bigger;
    f.capacity = cap;
    CV_LOG(LOG_INFO, "[%p], Expand buf size to %d\n", static_cast<void*>(this), cap);
    return collectTsPayload(&f, packet, kTsDemuxPacket);
}

int CTs2Frame::PutPacket(const unsigned char* packet, int len, int last) {
    if (!packet || len != kTsDemuxPacket) {
        CV_LOG(LOG_ERR, "[%p], args invalid, len:%d \n", static_cast<void*>(this), len);
        return -1;
    }
    int r = corvalent_stmp_TsDemux(&m_demux, packet, len, m_streamPids, MAX_STREAM_NUM);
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
    if (!m_memory[s]) {
        m_memory[s] = new (std::nothrow) uint8_t[kInitialBufferSize];
        if (!m_memory[s]) {
            CV_LOG(LOG_ERR, "[%p], new failed \n", static_cast<void*>(this));
            return -1;
        }
        f.data = m_memory[s];
        f.capacity = kInitialBufferSize;
    }

    int pid = loadBe16(packet + 1) & 0x1FFF;
    if (pid == m_streamPids[s]) {
        int cc = packet[3] & 0x0F;
        int prev = m_lastCc[s];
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
    if ((m_demux.videoStart || m_demux.audioStart) && f.length > 0) {
        r = analyse(s);
        if (r != 0) {
            CV_LOG(LOG_ERR, "[%p], _ts_stream.dec ret:%d \n", static_cast<void*>(this), r);
            return -1;
        }
        return 2;
    }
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
        m_demux.curStream = s;
        int r = analyse(s);
        if (r != 0) {
            CV_LOG(LOG_ERR, "[%p], _ts_stream parse_frame_info ret:%d \n", static_cast<void*>(this), r);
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

int CTs2Frame::GetFrame(unsigned char* buffer, unsigned char* lossFlag) {
    int s = m_demux.curStream;
    if (!buffer || !validStream(s)) {
        CV_LOG(LOG_ERR, "[%p], m_demux.stream_no:%d is lager than MAX_STREAM_NUM(%d), buf:%p \n",
               static_cast<void*>(this), s, MAX_STREAM_NUM, static_cast<void*>(buffer));
        return -1;
    }
    const TsDemuxFrameBuffer& f = m_demux.frames[s];
    if (f.length > 0) std::memcpy(buffer, f.data, size_t(f.length));
    if (lossFlag) *lossFlag = m_loss[s];
    m_loss[s] = 0;
    return f.length;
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
    f.length = 0;
    f.packets = 0;
    f.headerSkip = 0;
    f.vclSeen = 0;
    f.vclScanPos = 0;
}

} // namespace Corvalent
} // namespace Norvi
