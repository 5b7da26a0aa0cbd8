// RTSP separator: frames an RTSP connection into text messages and '$' frames.
#include "Corvalent/Protocol/RtspSeparator.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Corvalent/Util/PrintLog.h"
#include "Protocol/Rtp/RtpHeader.h"
#include "Protocol/SeparatorText.h"
#include "Quorvane/StrParser.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

using Quorvane::CStrParser;
using separator::contentLength;
using separator::keywordAt;
using separator::resetSlot;
using separator::slotUsed;

struct CRtspSeparator::Impl {
    DynMemPolicy policy = MinMemPolicy;
    bool framesFull = false;
    unsigned int memSize = 32768;
    bool charMap = false;
    // The receive buffer before the current one, taken again once no frame
    // looks into it any more.
    Lumivo::CMediaFrame spareBuffer;
    // Blocks of the copies handed out, for the copies to come.
    separator::BlockPool blocks;
};

namespace {

constexpr unsigned int kBufferStep = 32768;
constexpr int kFrameStep = 32;

// Replaces the frame array by one of `capacity` slots keeping the first `keep` frames.
bool growFrames(IStreamSeparator::SeparatorStatus& st, int capacity, int keep) {
    std::unique_ptr<IStreamSeparator::SeparatorFrame[]> frames(new (std::nothrow)
                                                                   IStreamSeparator::SeparatorFrame[capacity]);
    if (!frames) return false;
    for (int i = 0; i < keep; ++i) {
        frames[i].frame = st.m_frames[i].frame;
        frames[i].channel = st.m_frames[i].channel;
        frames[i].length = st.m_frames[i].length;
    }
    st.m_frames = std::move(frames);
    st.m_frame_capacity = capacity;
    return true;
}

// Another receive buffer of `size` bytes holding `count` bytes from `from`:
// the spare one when nothing else holds it and it has that size, else a new
// one. The buffer left becomes the spare; frames handed out may still look into it.
bool replaceBuffer(CRtspSeparator::Impl& im, IStreamSeparator::SeparatorStatus& st, unsigned int size,
                   const unsigned char* from, unsigned int count) {
    Lumivo::CMediaFrame next;
    if (im.spareBuffer.valid() && im.spareBuffer.useCount() == 1 && im.spareBuffer.capacity() == size) {
        next = im.spareBuffer;
        next.resize(0);
    } else {
        next = Lumivo::CMediaFrame(size);
        if (!next.getBuffer() || next.capacity() < size) return false;
    }
    if (count) std::memcpy(next.getBuffer(), from, count);
    im.spareBuffer = st.m_buffer;
    st.m_buffer = next;
    st.m_buf_size = size;
    return true;
}

} // namespace

CRtspSeparator::CRtspSeparator() : m_internalmpl(new (std::nothrow) Impl) {
    CV_LOG(LOG_DEBUG, "CRtspSeparator create, this:%p\n", static_cast<void*>(this));
    if (!m_internalmpl) CV_LOG(LOG_ERR, "[%p], m_internalmpl invalid \n", static_cast<void*>(this));
}

CRtspSeparator::~CRtspSeparator() = default;

bool CRtspSeparator::isBufferEmpty() {
    SeparatorStatus* st = m_status.get();
    if (!st) return true;
    const unsigned int d = st->m_recv_len - st->m_parse_offset;
    if (d == 0) return true;
    if (d <= st->m_buf_size) return false;
    CV_LOG(LOG_ERR, "[%p], recvlen: %u is larger than buflen: %u\n", static_cast<void*>(this), d, st->m_buf_size);
    return true;
}

void CRtspSeparator::setDynMem(DynMemPolicy policy) {
    if (!m_internalmpl) {
        CV_LOG(LOG_ERR, "[%p], invalid m_internalmpl\n", static_cast<void*>(this));
        return;
    }
    m_internalmpl->policy = policy;
    CV_LOG(LOG_INFO, "[%p], setDynMem dymmem policy:%d \n", static_cast<void*>(this), static_cast<int>(policy));
}

void CRtspSeparator::setMemSize(unsigned int size) {
    if (!m_internalmpl) {
        CV_LOG(LOG_ERR, "[%p], invalid m_internalmpl\n", static_cast<void*>(this));
        return;
    }
    if (size >= 1 && size <= kMaxMemSize && size > m_internalmpl->memSize) {
        m_internalmpl->memSize = size;
        CV_LOG(LOG_INFO, "[%p], setMemSize :%u \n", static_cast<void*>(this), size);
    }
}

void CRtspSeparator::setCharMap(bool on) {
    if (!m_internalmpl) {
        CV_LOG(LOG_ERR, "[%p], invalid m_internalmpl\n", static_cast<void*>(this));
        return;
    }
    m_internalmpl->charMap = on;
}

namespace {

// Everything one separate call works on.
struct Framer {
    void* self;
    CRtspSeparator::Impl& im;
    IStreamSeparator::SeparatorStatus& st;
    unsigned char* data;
    unsigned int pos;  // first unparsed byte
    unsigned int end;  // bytes received
    unsigned int need = 0;  // full length of the '$' frame waited for, 0 when none
    int produced = 0;

    unsigned int avail() const { return end - pos; }

    // The frame object of the next slot, reused for the frame to come.
    CMediaFrame& slotFrame() { return st.m_frames[st.m_frame_count].frame; }

    // Takes the next slot, its frame set; grows the array rather than holding
    // back complete frames that are already buffered.
    bool commit(int channel, int length) {
        IStreamSeparator::SeparatorFrame& slot = st.m_frames[st.m_frame_count];
        slot.channel = channel;
        slot.length = length;
        ++st.m_frame_count;
        ++produced;
        if (st.m_frame_count >= st.m_frame_capacity) {
            im.framesFull = true;
            if (pos < end) {
                if (!growFrames(st, st.m_frame_capacity + kFrameStep, st.m_frame_count)) return false;
                im.framesFull = false;
                CV_LOG(LOG_INFO, "[%p], extern packet:%d \n", self, st.m_frame_capacity);
            }
        }
        return true;
    }

    void warnDump(const char* text) {
        const unsigned int n = std::min(avail(), 64u);
        CV_LOG(LOG_WARN, text, self, static_cast<int>(n), avail());
        CPrintLog::instance()->dump_hex("", LOG_WARN, data + pos, static_cast<int>(n));
    }

    // 1 framed, 0 waiting for more bytes, -1 failure.
    int textMessage() {
        const char* start = reinterpret_cast<const char*>(data + pos);
        const char* tail = CStrParser::MemMem(start, static_cast<int>(avail()), "\r\n\r\n", 4);
        if (!tail) {
            warnDump("[%p], rtsp separator not find tail mark('\\r\\n\\r\\n'), part data(%d/%u):\n");
            return 0;
        }
        const unsigned int headLen = static_cast<unsigned int>(tail - start) + 4;
        const int bodyLen = contentLength(self, start, headLen);
        if (bodyLen < 0 || bodyLen > CRtspSeparator::kMaxContentLength) {
            // Frames cut before it in this call go out first; the next call fails here.
            if (produced > 0) return 0;
            CV_LOG(LOG_ERR,
                   "[%p], Content-Length(%d) is invalid, and the value of Content-Length ranges from 0 to %d \n",
                   self, bodyLen, CRtspSeparator::kMaxContentLength);
            // Where the body ends is unknown or beyond what is framed: going on would
            // read the body as messages and '$' frames, so the stream fails.
            return -1;
        }
        const unsigned int msgLen = headLen + static_cast<unsigned int>(bodyLen);
        if (avail() < msgLen) return 0;
        std::string mapped;
        const char* text = start;
        unsigned int textLen = msgLen;
        if (im.charMap) {
            mapped.assign(start, msgLen);
            if (mapped.find("rtsp:\\/\\/") != std::string::npos) {
                for (size_t at = mapped.find("\\/"); at != std::string::npos; at = mapped.find("\\/"))
                    mapped.replace(at, 2, "/");
                text = mapped.data();
                textLen = static_cast<unsigned int>(mapped.size());
            }
        }
        Lumivo::CMediaFrame copy = im.blocks.take(textLen + 1);
        if (!copy.valid() || copy.putBuffer(text, textLen) != textLen) {
            CV_LOG(LOG_ERR, "[%p], malloc frame failed, len:%d \n", self, static_cast<int>(textLen + 1));
            return -1;
        }
        copy.getBuffer()[textLen] = 0;
        pos += msgLen;
        slotFrame().setPacket(copy);
        return commit(-1, static_cast<int>(textLen)) ? 1 : -1;
    }

    // 1 framed (or a bad head dropped), 0 waiting, -1 failure.
    int interleaved() {
        if (avail() < 4) return 0;
        const unsigned char* h = data + pos;
        const int channel = h[1];  // 0..255: every channel byte names binary data
        const unsigned int L = loadBe16(h + 2);
        const unsigned int frameLen = L + 4;
        if (L == 0) {
            CV_LOG(LOG_ERR, "[%p], rtp over rtsp stream error, len:%d \n", self, 0);
            pos += 4;  // an empty frame carries nothing: its head is dropped
            return 1;
        }
        if (avail() < frameLen) {
            need = frameLen;
            if (im.policy != IStreamSeparator::MinMemPolicy) return 0;
            // The partial frame goes into a frame of its own, completed by later calls.
            Lumivo::CMediaFrame pending = im.blocks.take(frameLen);
            if (!pending.valid() || pending.putBuffer(h, avail()) != avail()) {
                CV_LOG(LOG_ERR, "[%p], malloc frame failed, len:%d \n", self, static_cast<int>(frameLen + 1));
                CV_LOG(LOG_ERR, "[%p], cacheData failed, header:%p, pkt_len:%d \n", self,
                       static_cast<const void*>(h), static_cast<int>(frameLen));
                return -1;
            }
            st.m_pending.frame.setPacket(pending);
            st.m_pending.channel = channel;
            st.m_pending.length = static_cast<int>(frameLen);
            pos = end;
            need = 0;
            return 0;
        }
        if (frameLen >= 8) {
            CV_TRACE("[%p], channel:%d, seq:%u, pt:%u \n", self, channel,
                     static_cast<unsigned int>(loadBe16(h + 6)), static_cast<unsigned int>(h[5] & kRtpPayloadTypeMask));
        }
        if (im.policy == IStreamSeparator::MinMemPolicy) {
            Lumivo::CMediaFrame copy = im.blocks.take(frameLen + 1);
            if (!copy.valid() || copy.putBuffer(h, frameLen) != frameLen) {
                CV_LOG(LOG_ERR, "[%p], malloc frame failed, len:%d \n", self, static_cast<int>(frameLen + 1));
                CV_LOG(LOG_ERR, "[%p], dealMediaData failed, header:%p, pkt_len:%d \n", self,
                       static_cast<const void*>(h), static_cast<int>(frameLen));
                return -1;
            }
            copy.getBuffer()[frameLen] = 0;
            pos += frameLen;
            slotFrame().setPacket(copy);
            return commit(channel, static_cast<int>(frameLen)) ? 1 : -1;
        }
        // A window needs the buffer's valid bytes to cover it.
        if (st.m_buffer.size() < end) st.m_buffer.resize(end);
        if (!slotFrame().setWindow(st.m_buffer, pos, frameLen)) {
            CV_LOG(LOG_ERR, "[%p], args invalid, packet valid:%d, offset:%d, pkt_len:%d \n", self,
                   st.m_buffer.valid() ? 1 : 0, static_cast<int>(pos), static_cast<int>(frameLen));
            CV_LOG(LOG_ERR, "[%p], dealMediaData failed, header:%p, pkt_len:%d \n", self,
                   static_cast<const void*>(h), static_cast<int>(frameLen));
            return -1;
        }
        pos += frameLen;
        return commit(channel, static_cast<int>(frameLen)) ? 1 : -1;
    }

    // 1 completed, 0 still incomplete, -1 failure.
    int completePending() {
        IStreamSeparator::SeparatorFrame& p = st.m_pending;
        const unsigned int have = p.frame.size();
        const unsigned int full = static_cast<unsigned int>(p.length);
        const unsigned int missing = full > have ? full - have : 0;
        const unsigned int take = std::min(missing, avail());
        if (take && p.frame.putBuffer(data + pos, take) != have + take) {
            CV_LOG(LOG_ERR, "[%p], dealLeftRtpData failed \n", self);
            return -1;
        }
        pos += take;
        if (take < missing) return 0;
        const int channel = p.channel;
        slotFrame() = p.frame;
        resetSlot(p);
        return commit(channel, static_cast<int>(full)) ? 1 : -1;
    }

    // Drops bytes that start no message up to the next '$' or keyword.
    void skipJunk() {
        warnDump("[%p], rtp stream exception, part data(%d/%u):\n");
        unsigned int i = 1;
        while (i < avail() && data[pos + i] != '$' && keywordAt(data + pos + i, avail() - i) < 0) ++i;
        pos += i;
    }

    int run() {
        for (;;) {
            const IStreamSeparator::SeparatorFrame& p = st.m_pending;
            if (p.length > 0 && p.frame.valid()) {
                if (pos >= end) return 0;
                const int r = completePending();
                if (r <= 0) return r;
                continue;
            }
            if (pos >= end) return 0;
            int r;
            if (data[pos] == '$') {
                r = interleaved();
            } else {
                const int kw = keywordAt(data + pos, avail());
                if (kw == 0) return 0;
                if (kw > 0) {
                    r = textMessage();
                } else {
                    skipJunk();
                    r = 1;
                }
            }
            if (r <= 0) return r;
        }
    }
};

} // namespace

int CRtspSeparator::separate(unsigned int len) {
    Impl* im = m_internalmpl.get();
    if (!im) {
        CV_LOG(LOG_ERR, "[%p], invalid m_internalmpl\n", static_cast<void*>(this));
        return -1;
    }
    SeparatorStatus* st = m_status.get();
    if (!st || !st->m_frames) {
        CV_LOG(LOG_ERR, "[%p], recv_ptr invalid \n", static_cast<void*>(this));
        return -1;
    }
    const unsigned long long total = static_cast<unsigned long long>(st->m_recv_len) + len;
    if (total > st->m_buf_size) {
        CV_LOG(LOG_ERR, "[%p], m_recv_len:%u is larger than %u. \n", static_cast<void*>(this),
               static_cast<unsigned int>(total), st->m_buf_size);
        return -1;
    }
    st->m_recv_len = static_cast<unsigned int>(total);

    for (int i = 0; i < st->m_frame_capacity && slotUsed(st->m_frames[i]); ++i)
        im->blocks.reclaim(st->m_frames[i]);
    if (im->framesFull && im->policy != MinMemPolicy) {
        if (growFrames(*st, st->m_frame_capacity + kFrameStep, 0)) {
            im->framesFull = false;
            CV_LOG(LOG_INFO, "[%p], extern packet:%d \n", static_cast<void*>(this), st->m_frame_capacity);
        }
    }
    st->m_frame_count = 0;

    unsigned char* data = st->m_buffer.getBuffer();
    if (!data || st->m_buffer.capacity() < st->m_buf_size) {
        CV_LOG(LOG_ERR, "[%p], recv_ptr invalid \n", static_cast<void*>(this));
        return -1;
    }
    const unsigned int start = st->m_parse_offset <= st->m_recv_len ? st->m_parse_offset : 0;
    Framer f{this, *im, *st, data, start, st->m_recv_len};
    if (f.run() < 0) {
        CV_LOG(LOG_ERR, "[%p], separate failed, ret_val:%d \n", static_cast<void*>(this), -1);
        return -1;
    }

    // Leftover: what the loop did not frame.
    const unsigned int rest = f.end - f.pos;
    if (im->policy == MinMemPolicy) {
        if (st->m_buffer.useCount() > 1) {
            // Windows handed out before the policy changed still look into this
            // buffer: the next bytes go into a new one.
            if (!replaceBuffer(*im, *st, st->m_buf_size, data + f.pos, rest)) {
                CV_LOG(LOG_ERR, "[%p], m_recv_buf is null\n", static_cast<void*>(this));
                CV_LOG(LOG_ERR, "[%p], dealLeftData failed \n", static_cast<void*>(this));
                return -1;
            }
        } else if (rest && f.pos) {
            std::memmove(data, data + f.pos, rest);
        }
        st->m_recv_len = rest;
        st->m_parse_offset = 0;
    } else if (im->policy == IFrameSizePolicy) {
        if (total < st->m_buf_size) {
            st->m_recv_len = static_cast<unsigned int>(total);
            st->m_parse_offset = f.pos;
        } else {
            unsigned int size = st->m_buf_size;
            if (rest) {
                if (size < im->memSize) {
                    size = (im->memSize / kBufferStep + 1) * kBufferStep;
                    CV_LOG(LOG_INFO, "[%p], extern buf:%u, currptrlen:%u, recvLen:%u \n", static_cast<void*>(this),
                           size, rest, static_cast<unsigned int>(total));
                }
                // A '$' frame is at most 65539 bytes: the buffer grows to hold the one waited for.
                if (f.need > size) size = (f.need + kBufferStep - 1) / kBufferStep * kBufferStep;
            }
            if (!replaceBuffer(*im, *st, size, data + f.pos, rest)) {
                CV_LOG(LOG_ERR, "[%p], recv_buf invalid \n", static_cast<void*>(this));
                CV_LOG(LOG_ERR, "[%p], dealLeftData failed \n", static_cast<void*>(this));
                return -1;
            }
            st->m_recv_len = rest;
            st->m_parse_offset = 0;
        }
    } else {
        CV_LOG(LOG_ERR, "[%p], unknow dymmem policy:%d \n", static_cast<void*>(this), static_cast<int>(im->policy));
        CV_LOG(LOG_ERR, "[%p], dealLeftData failed \n", static_cast<void*>(this));
        return -1;
    }
    return st->m_frame_count;
}

} // namespace Corvalent
} // namespace Norvi
