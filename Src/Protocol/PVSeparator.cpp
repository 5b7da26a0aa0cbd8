// Private interleaved separator: RTSP text and '$' frames with a 32-bit length
// and an optional extension block, framed in a fixed window; payloads go into
// frames of their own.
#include "Corvalent/Protocol/PVSeparator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Protocol/SeparatorText.h"
#include "Quorvane/StrParser.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

constexpr unsigned int kWindow = CQVSeparator::kWindowSize;
constexpr unsigned int kHeadLen = 6;        // '$', channel, u32 L
constexpr unsigned int kExtHeadLen = 6;     // channel, flag, u32 E
constexpr unsigned int kExtChannel = 0xFF;  // channel byte that announces the extension block
constexpr int kDefaultDataType = 6;

} // namespace

struct CQVSeparator::Impl {
    // Blocks of the frames handed out, for the frames to come.
    separator::BlockPool blocks;
};

namespace {

bool pendingActive(const IStreamSeparator::SeparatorStatus& st) {
    return st.m_pending.length > 0 && st.m_pending.frame.valid();
}

// Bytes the pending frame may still take: up to its full length, never past its memory.
unsigned int pendingRoom(const IStreamSeparator::SeparatorStatus& st) {
    const CMediaFrame& f = st.m_pending.frame;
    const unsigned int full = std::min(static_cast<unsigned int>(st.m_pending.length), f.capacity());
    return full > f.size() ? full - f.size() : 0;
}

// One separate call's framing of the window.
struct QvFramer {
    const void* self;
    CQVSeparator::Impl* im;
    IStreamSeparator::SeparatorStatus& st;
    unsigned char* data;
    unsigned int end;  // unparsed bytes at the window start
    unsigned int maxFrameLength;
    int limit;              // frames this call may hand out
    unsigned int pos = 0;   // first unparsed byte
    bool starved = false;   // stopped because the unit at pos is not buffered whole
    unsigned int failedAt = 0;  // start of the unit being framed
    int produced = 0;

    unsigned int avail() const { return end - pos; }

    Lumivo::CMediaFrame block(unsigned int capacity) {
        return im ? im->blocks.take(capacity) : Lumivo::CMediaFrame(capacity);
    }

    // The frame object of the next slot, reused for the frame to come.
    CMediaFrame& slotFrame() { return st.m_frames[st.m_frame_count].frame; }

    // Takes the next slot, its frame set.
    void commit(int channel, int length) {
        IStreamSeparator::SeparatorFrame& slot = st.m_frames[st.m_frame_count];
        slot.channel = channel;
        slot.length = length;
        ++st.m_frame_count;
        ++produced;
    }

    // 1 framed, 0 waiting for more bytes, -1 failure.
    int textMessage() {
        const char* start = reinterpret_cast<const char*>(data + pos);
        const char* tail = Quorvane::CStrParser::MemMem(start, static_cast<int>(avail()), "\r\n\r\n", 4);
        if (!tail) return 0;
        const unsigned int headLen = static_cast<unsigned int>(tail - start) + 4;
        const int body = separator::contentLength(self, start, headLen);
        if (body < 0) return -1;
        // Text is framed in the window only: a longer message could never come out.
        const unsigned long long msgLen = static_cast<unsigned long long>(headLen) + static_cast<unsigned int>(body);
        if (msgLen > kWindow) {
            CV_LOG(LOG_ERR, "[%p], message length:%llu is larger than %u \n", self, msgLen, kWindow);
            return -1;
        }
        const unsigned int len = static_cast<unsigned int>(msgLen);
        if (avail() < len) return 0;
        Lumivo::CMediaFrame copy = block(len + 1);
        if (!copy.valid() || copy.putBuffer(start, len) != len) {
            CV_LOG(LOG_ERR, "[%p], frame invalid \n", self);
            return -1;
        }
        copy.getBuffer()[len] = 0;
        pos += len;
        slotFrame().setPacket(copy);
        commit(-1, static_cast<int>(len));
        return 1;
    }

    // Data type a peer asks for; the default when it names none we take from outside.
    int peerDataType(int32_t type) const {
        if (type == kDefaultDataType) return kDefaultDataType;
        if (type < 0 || type > CQVSeparator::kMaxPeerDataType || type == CQVSeparator::kRtpExtHeadDataType) {
            CV_LOG(LOG_WARN, "[%p], data type:%d from the peer refused \n", self, static_cast<int>(type));
            return kDefaultDataType;
        }
        return type;
    }

    // 1 framed, 0 waiting for more bytes (or the payload's rest goes into the
    // pending frame), -1 failure.
    int interleaved() {
        ByteReader r(data + pos, avail());
        r.skip(1);
        const unsigned int channelByte = r.u8();
        const int32_t L = static_cast<int32_t>(r.u32());
        if (r.failed()) return 0;
        if (L < 1 || static_cast<uint32_t>(L) > maxFrameLength) {
            CV_LOG(LOG_ERR, "[%p], frame length:%d out of 1..%u \n", self, static_cast<int>(L), maxFrameLength);
            return -1;
        }
        int channel = static_cast<int8_t>(channelByte);
        int dataType = kDefaultDataType;
        unsigned int headLen = kHeadLen;
        uint32_t payloadLen = static_cast<uint32_t>(L);
        if (channelByte == kExtChannel) {
            channel = static_cast<int8_t>(r.u8());
            const unsigned int flag = r.u8();
            const uint32_t E = r.u32();
            if (r.failed()) return 0;
            if (flag == 0 && E < 4) {
                CV_LOG(LOG_ERR, "[%p], extension length:%u too short for a data type \n", self, E);
                return -1;
            }
            const unsigned long long block = static_cast<unsigned long long>(kExtHeadLen) + E;
            if (block >= static_cast<uint32_t>(L)) {
                const long long left = static_cast<long long>(L) - static_cast<long long>(block);
                CV_LOG(LOG_ERR, "[%p], get packet failed, size:%d\n", self,
                       static_cast<int>(std::max<long long>(left, INT32_MIN)));
                return -1;
            }
            // The whole head and block are framed in the window.
            if (kHeadLen + block > kWindow) {
                CV_LOG(LOG_ERR, "[%p], extension length:%u is larger than the %u-byte window \n", self, E, kWindow);
                return -1;
            }
            headLen = static_cast<unsigned int>(kHeadLen + block);
            if (avail() < headLen) return 0;
            if (flag == 0) dataType = peerDataType(static_cast<int32_t>(r.u32()));
            payloadLen = static_cast<uint32_t>(L) - static_cast<uint32_t>(block);
        }

        Lumivo::CMediaFrame copy = block(payloadLen);
        if (!copy.valid() || copy.capacity() < payloadLen) {
            CV_LOG(LOG_ERR, "[%p], get packet failed, size:%d\n", self, static_cast<int>(payloadLen));
            return -1;
        }
        const unsigned int take = std::min(avail() - headLen, payloadLen);
        if (take && copy.putBuffer(data + pos + headLen, take) != take) {
            CV_LOG(LOG_ERR, "[%p], get packet failed, size:%d\n", self, static_cast<int>(payloadLen));
            return -1;
        }
        pos += headLen + take;
        // A payload not here whole is received straight into its frame.
        const bool whole = take == payloadLen;
        CMediaFrame& frame = whole ? slotFrame() : st.m_pending.frame;
        frame.setPacket(copy);
        if (dataType != kDefaultDataType) frame.setDataType(dataType);
        if (!whole) {
            st.m_pending.channel = channel;
            st.m_pending.length = static_cast<int>(payloadLen);
            return 0;
        }
        commit(channel, static_cast<int>(payloadLen));
        return 1;
    }

    // Frames cut before a failure in this call go out first; the bytes that
    // fail stay in the window and fail the next call.
    int fail() {
        if (produced == 0) return -1;
        pos = failedAt;
        return 0;
    }

    int run() {
        for (;;) {
            if (pendingActive(st)) {
                if (pendingRoom(st) > 0) return 0;
                IStreamSeparator::SeparatorFrame& p = st.m_pending;
                const int channel = p.channel;
                const int length = static_cast<int>(p.frame.size());
                slotFrame() = p.frame;
                separator::resetSlot(p);
                commit(channel, length);
            }
            if (produced >= limit || pos >= end) return 0;
            failedAt = pos;
            int r;
            if (data[pos] == '$') {
                r = interleaved();
            } else {
                const int kw = separator::keywordAt(data + pos, avail());
                if (kw < 0) {
                    if (produced > 0) return fail();
                    const unsigned int n = std::min(avail(), 64u);
                    CV_LOG(LOG_WARN, "[%p], stream error, part buf(%d/%u):\n", self, static_cast<int>(n), avail());
                    CPrintLog::instance()->dump_hex("", LOG_WARN, data + pos, static_cast<int>(n));
                    return -1;
                }
                r = kw > 0 ? textMessage() : 0;
            }
            if (r < 0) return fail();
            if (r == 0) {
                starved = !pendingActive(st);
                return 0;
            }
        }
    }
};

} // namespace

CQVSeparator::CQVSeparator() : m_impl(new (std::nothrow) Impl) {
    CV_LOG(LOG_DEBUG, "[%p], CPVSeparator create \n", static_cast<void*>(this));
}

CQVSeparator::~CQVSeparator() = default;

void CQVSeparator::setMaxFrameLength(unsigned int length) {
    if (length >= 1 && length <= kMaxFrameLengthCeiling) m_maxFrameLength = length;
}

unsigned char* CQVSeparator::getBuffer(int& freeLength) {
    freeLength = 0;
    SeparatorStatus* st = m_status.get();
    if (!st) return nullptr;
    if (pendingActive(*st)) {
        const unsigned int room = pendingRoom(*st);
        unsigned char* data = st->m_pending.frame.getBuffer();
        if (room && data) {
            freeLength = static_cast<int>(room);
            return data + st->m_pending.frame.size();
        }
    }
    unsigned char* data = st->m_buffer.getBuffer();
    const bool windowOk = data && st->m_buffer.capacity() >= kWindow;
    if (windowOk && st->m_recv_len < kWindow) {
        freeLength = static_cast<int>(kWindow - st->m_recv_len);
        return data + st->m_recv_len;
    }
    if (windowOk && st->m_recv_len == kWindow) {
        CV_LOG(LOG_ERR, "[%p], StreamSeparator have not enouth buffer to recv! \n", static_cast<void*>(this));
        return nullptr;
    }
    CV_LOG(LOG_ERR, "[%p], m_recv_len:%u is larger than %d, or buffer invalid:%p \n", static_cast<void*>(this),
           st->m_recv_len, static_cast<int>(kWindow), static_cast<void*>(data));
    return nullptr;
}

bool CQVSeparator::isBufferEmpty() {
    const SeparatorStatus* st = m_status.get();
    return !st || pendingActive(*st) || st->m_recv_len == 0 || st->m_recv_len > kWindow;
}

int CQVSeparator::separate(unsigned int len) {
    void* self = static_cast<void*>(this);
    SeparatorStatus* st = m_status.get();
    if (!st || !st->m_frames || st->m_frame_capacity < 1) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", self);
        return -1;
    }
    if (pendingActive(*st)) {
        CMediaFrame& p = st->m_pending.frame;
        if (len > pendingRoom(*st) || !p.resize(p.size() + len)) {
            CV_LOG(LOG_ERR, "[%p], %u bytes overrun the pending frame of %d \n", self, len, st->m_pending.length);
            return -1;
        }
    } else {
        const unsigned long long total = static_cast<unsigned long long>(st->m_recv_len) + len;
        if (total > kWindow) {
            CV_LOG(LOG_ERR, "[%p], m_recv_len:%d is larger than %d, this: %p\n", self,
                   static_cast<int>(std::min<unsigned long long>(total, INT32_MAX)), static_cast<int>(kWindow), self);
            return -1;
        }
        st->m_recv_len = static_cast<unsigned int>(total);
    }

    for (int i = 0; i < st->m_frame_capacity && separator::slotUsed(st->m_frames[i]); ++i) {
        if (m_impl)
            m_impl->blocks.reclaim(st->m_frames[i]);
        else
            separator::resetSlot(st->m_frames[i]);
    }
    st->m_frame_count = 0;

    unsigned char* data = st->m_buffer.getBuffer();
    if (!data || st->m_buffer.capacity() < kWindow) {
        CV_LOG(LOG_ERR, "[%p], args invalid, recv_ptr:%p, m_recv_buf:%p \n", self, static_cast<void*>(data),
               static_cast<void*>(data));
        return -1;
    }
    QvFramer f{self, m_impl.get(), *st, data, st->m_recv_len, m_maxFrameLength,
               std::min(kMaxFramesPerCall, st->m_frame_capacity)};
    // A status handed over may have framed bytes in front of the unparsed ones.
    if (st->m_parse_offset <= st->m_recv_len) f.pos = st->m_parse_offset;
    if (f.run() < 0) return -1;

    const unsigned int rest = f.end - f.pos;
    if (st->m_buffer.useCount() > 1 || (rest && f.pos)) {
        if (st->m_buffer.useCount() > 1) {
            // Windows handed out by another separator still look into this
            // buffer: the unparsed bytes move to a new one.
            Lumivo::CMediaFrame fresh(st->m_buf_size);
            if (!fresh.getBuffer() || fresh.capacity() < kWindow) {
                CV_LOG(LOG_ERR, "[%p], args invalid, recv_ptr:%p, m_recv_buf:%p \n", self,
                       static_cast<void*>(data + f.pos), static_cast<void*>(fresh.getBuffer()));
                return -1;
            }
            if (rest) std::memcpy(fresh.getBuffer(), data + f.pos, rest);
            st->m_buffer = fresh;
        } else {
            std::memmove(data, data + f.pos, rest);
        }
    }
    st->m_recv_len = rest;
    st->m_parse_offset = 0;
    // A unit the full window cannot hold would stall the connection.
    if (f.starved && rest >= kWindow) {
        CV_LOG(LOG_ERR, "[%p], StreamSeparator have not enouth buffer to recv! \n", self);
        return -1;
    }
    return st->m_frame_count;
}

} // namespace Corvalent
} // namespace Norvi
