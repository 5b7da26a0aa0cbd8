// MPEG-TS stream decoder.
#include "Media/StreamParser/StreamDecTs.h"

#include <new>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/Ts2Frame.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

namespace {

void* self(const void* p) { return const_cast<void*>(p); }

// Private-frame encode code of a demultiplexer stream kind; -1 for none.
int privateCode(unsigned int kind) {
    switch (kind) {
        case 1: return 1;
        case 2: return 2;
        case 3: return 9;
        case 4: return 12;
        case 6: return 14;
        case 7: return 10;
        case 8: return 26;
        case 9: return 33;
        default: return -1;
    }
}

} // namespace

CStreamDecTs::CStreamDecTs(uint32_t srcType, uint32_t dstType)
    : CStreamDec(srcType, dstType), m_ts(new (std::nothrow) CTs2Frame), m_queue(kQueueCap) {
    publish();
}

CStreamDecTs::~CStreamDecTs() {
    // Before anything of this object goes: no console walk may reach it any more.
    retire();
}

uint64_t CStreamDecTs::currentUtc() {
    return Ostrel::CTime::getCurrentUTCtime() + (Ostrel::CTime::getDst() == 1 ? 3600 : 0);
}

int CStreamDecTs::Input(CMediaFrame& frame) {
    if (!m_ts) {
        CV_LOG(LOG_ERR, "[%p], m_ts is null \n", self(this));
        return 2;
    }
    const unsigned int size = frame.size();
    const unsigned char* data = frame.getBuffer();
    if (!data || size == 0 || size % kTsPacket != 0) {
        CV_LOG(LOG_ERR, "[%p], invalid frame size: %u\n", self(this), size);
        return -1;
    }
    bool failed = false;
    for (unsigned int off = 0; off < size; off += kTsPacket) {
        const unsigned char* p = data + off;
        int r = m_ts->PutPacket(p, static_cast<int>(kTsPacket), 0);
        if (r == 2) {
            // The packet opens the next frame: take the finished one, then put it again.
            takeFrame();
            m_ts->ClearFrame();
            r = m_ts->PutPacket(p, static_cast<int>(kTsPacket), 0);
        } else if (r < 0) {
            // A frame that cannot be read is dropped; the packet may still
            // open the next one.
            failed = true;
            m_ts->ClearFrame();
            r = m_ts->PutPacket(p, static_cast<int>(kTsPacket), 0);
        }
        if (r == 1) {
            takeFrame();
            m_ts->ClearFrame();
        } else if (r < 0) {
            // The frame gathered so far is dropped; the stream goes on.
            failed = true;
            m_ts->ClearFrame();
        }
    }
    if (m_count > 0) return 1000;
    return failed ? 4 : 0;
}

int CStreamDecTs::Flush() {
    if (!m_ts) return 0;
    for (int guard = 0; guard <= CTs2Frame::MAX_STREAM_NUM; ++guard) {
        const int r = m_ts->FlushFrame();
        if (r == 0) break;
        if (r != 1) continue;  // unreadable, and cleared by the demultiplexer
        takeFrame();
        m_ts->ClearFrame();
    }
    return m_count > 0 ? 1000 : 0;
}

void CStreamDecTs::takeFrame() {
    const int len = m_ts->GetFrameLen();
    if (len <= 0) return;
    const bool made = dstType() == STREAM_TYPE_PRIVATE_FRAME ? make_private_frame(m_made, len) : rawFrame(m_made, len);
    if (made && m_made.valid() && m_made.size() > 0) queueFrame(m_made);
    // The queue slot holds the frame now; this record lets go of its block.
    m_made.clear();
}

bool CStreamDecTs::takeFrameBlock(CMediaFrame& out, unsigned int len) {
    return m_frameBlocks.take(out, len);
}

void CStreamDecTs::queueFrame(CMediaFrame& out) {
    if (isVideoFrameType(out.getType())) m_statis.DoStatis(out, 0);
    push(out);
}

void CStreamDecTs::push(const CMediaFrame& frame) {
    if (m_count == kQueueCap) {
        CMediaFrame& old = m_queue[m_head];
        CV_LOG(LOG_WARN, "[%p], frame queue full, oldest frame dropped, type: %d, seq: %d\n", self(this),
               old.getType(), old.getSequence());
        ++m_dropped;
        old = m_empty;
        m_head = (m_head + 1) % kQueueCap;
        --m_count;
    }
    // Assignment shares the frame's memory; no record is made.
    m_queue[(m_head + m_count) % kQueueCap] = frame;
    ++m_count;
}

// One named result on every path, so the frame is built in the caller's place.
CMediaFrame CStreamDecTs::Output() {
    CMediaFrame out;
    outputInto(out);
    return out;
}

int CStreamDecTs::outputInto(CMediaFrame& out) {
    // Let go of what the caller held first: it may be the block to reuse.
    out.clear();
    if (!m_ts || m_count == 0) {
        if (m_ts) CV_LOG(LOG_ERR, "[%p], frame not complete.\n", self(this));
        return -1;
    }
    // Assignment shares the frame; the slot lets go of it, so the host holds
    // the only reference besides the kept block.
    out = m_queue[m_head];
    m_queue[m_head] = m_empty;
    m_head = (m_head + 1) % kQueueCap;
    --m_count;
    return out.valid() ? 0 : -1;
}

void CStreamDecTs::Clean() {
    if (!m_ts) return;
    // Every stream's assembly goes, not only the current one's (a frame
    // FlushFrame cannot read is cleared by it).
    for (int guard = 0; guard <= CTs2Frame::MAX_STREAM_NUM; ++guard) {
        const int r = m_ts->FlushFrame();
        if (r == 0) break;
        if (r == 1) m_ts->ClearFrame();
    }
    m_ts->ClearFrame();
    while (m_count > 0) {
        m_queue[m_head] = m_empty;
        m_head = (m_head + 1) % kQueueCap;
        --m_count;
    }
    m_head = 0;
}

int CStreamDecTs::GetStatis(ParserStatis&) { return 0; }

void CStreamDecTs::PrintInfo() {}

void CStreamDecTs::stamp(CMediaFrame& frame, uint64_t utc) {
    const int type = static_cast<int>(m_ts->GetFrameType());
    frame.setType(type);
    frame.setPts(m_ts->GetFramePts(), 0);
    frame.setUtc(static_cast<double>(utc != 0 ? utc : currentUtc()));
    if (isVideoFrameType(type))
        frame.setSequence(static_cast<int>(m_videoCount++));
    else if (type == 'A')
        frame.setSequence(static_cast<int>(m_audioCount++));
}

bool CStreamDecTs::rawFrame(CMediaFrame& out, int len) {
    if (!takeFrameBlock(out, static_cast<unsigned int>(len))) {
        CV_LOG(LOG_ERR, "[%p], CStreamDecTs::Output frame alloc failed!\n", self(this));
        return false;
    }
    stamp(out, 0);
    return m_ts->GetFrame(out.getBuffer()) == len;
}

bool CStreamDecTs::make_private_frame(CMediaFrame& out, int len) {
    const int type = static_cast<int>(m_ts->GetFrameType());
    const uint64_t pts = m_ts->GetFramePts();
    const uint64_t utc = currentUtc();
    CQVFrame& q = m_qvframe;
    q.SetChannelID(0);
    q.SetFrameType(static_cast<unsigned char>(type));
    if (isVideoFrameType(type))
        q.SetFrameSeq(m_videoCount);
    else if (type == 'A')
        q.SetFrameSeq(m_audioCount);
    else
        q.SetFrameSeq(0);
    q.SetFramePts(static_cast<unsigned short>(pts & 0xFFFF));
    q.SetFrameUtc(utc);
    const unsigned int kind = m_ts->GetEncType();
    int code = privateCode(kind);
    if (code < 0) {
        CV_LOG(LOG_ERR, "[%p], unsported encode_type:%d\n", self(this), static_cast<int>(kind));
        code = static_cast<int>(kind);
    }
    q.SetQVType(code);
    if (isKeyFrameType(type)) {
        q.SetFrameRes(m_ts->GetWidth(), m_ts->GetHeight());
        const float rate = m_statis.frame_rate;
        q.SetFrameRate(static_cast<unsigned char>(rate <= 0 ? 25 : static_cast<int>(rate) & 0xFF));
    } else if (type == 'A') {
        q.SetAudioParams(static_cast<unsigned char>(m_ts->GetChannels()), m_ts->GetSampleRateCode());
    }
    int headLen = 0;
    const int total = q.SetLength(len, headLen);
    if (total <= 0 || headLen < 0 || headLen > total - len) {
        CV_LOG(LOG_ERR, "[%p], SetLength failed: total_len=%d\n", self(this), total);
        return false;
    }
    if (!takeFrameBlock(out, static_cast<unsigned int>(total))) {
        CV_LOG(LOG_ERR, "[%p], CStreamDecTs::Output frame alloc failed!\n", self(this));
        return false;
    }
    out.setNewFormat(0);
    stamp(out, utc);
    unsigned char lost = 0;
    if (m_ts->GetFrame(out.getBuffer() + headLen, &lost) != len) return false;
    if (q.GetFrameErrorFlag()) q.SetFrameErrorState(lost != 0);
    if (q.Make(out.getBuffer(), total) < 0) {
        CV_LOG(LOG_ERR, "[%p], make private frame failed, total_len=%d\n", self(this), total);
        return false;
    }
    return true;
}

} // namespace Corvalent
} // namespace Norvi
