// The retransmission store: a ring of the frames last sent, sized once from
// the first key frame's parameter set, searched by RTP sequence number.
#include "Corvalent/Protocol/NackReciver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Protocol/Nack/NackStore.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Bytes set aside in the answer block for each requested number: three numbers ask for 4500. At
// the cap below the product is 6,144,000, which still fits the unsigned int that getFrame casts it
// to.
constexpr unsigned kRoomPerRequest = 1500;
// A NACK list is peer input: numbers past this many are not served, so a
// repeated list cannot make one answer grow without end.
constexpr size_t kMaxRequested = 4096;
// The level the session gives to the RTCP-path packets it sends.
constexpr int kResendLevel = -11;

} // namespace

CNackReciver* CNackReciver::create() { return new (std::nothrow) CNackReciver; }

CNackReciver::CNackReciver() = default;

CNackReciver::~CNackReciver() {
    Ostrel::CGuard guard(m_mutex);
    if (m_ring) m_ring->clear();
    m_ring.reset();
}

// The object must have come from create(), since it frees itself here; the caller may not touch
// the pointer afterwards.
void CNackReciver::destroy() { delete this; }

Ostrel::CVersion CNackReciver::getVersion() {
    return Ostrel::CVersion(INackReciver::interfaceName(), 1, 0, 0, "$Rev: 0 $", __DATE__);
}

// Gives 0 until init has stored a ring, and init uses the same 0 to decide that one must still be
// built.
int CNackReciver::capacity() {
    Ostrel::CGuard guard(m_mutex);
    return m_ring ? m_ring->capacity() : 0;
}

// Sizes the ring from a key frame and stores it. Once a ring exists, a further call with a valid
// frame keeps it, whatever that frame's resolution, and still reports success. False means the
// frame was invalid, gave no usable size, or memory ran out.
bool CNackReciver::init(const CMediaFrame& keyFrame) {
    if (!keyFrame.valid()) return false;
    int cap = 0;
    {
        Ostrel::CGuard guard(m_mutex);
        if (m_ring) cap = m_ring->capacity();
    }
    if (cap == 0) {
        const int want = guessCacheFrames(keyFrame);
        if (want == 0) return false;
        // Built whole before it is published; a getFrame sees no ring or this one.
        std::unique_ptr<CircularQueue> ring(new (std::nothrow) CircularQueue(want));
        if (!ring) {
            CV_LOG(LOG_ERR, "[%p], create NackReciver circular queue[size: %d] failed.\n", static_cast<void*>(this),
                   want);
            return false;
        }
        Ostrel::CGuard guard(m_mutex);
        // The mutex was free while the frame was parsed, so another thread may have stored its
        // ring first. That one then stays, this one is freed on leaving the block, and the
        // capacity is read from whichever was kept.
        if (!m_ring) m_ring = std::move(ring);
        cap = m_ring->capacity();
    }
    CV_LOG(LOG_INFO, "[%p], INackReciver init success, circular queue[capacity: %d].\n", static_cast<void*>(this),
           cap);
    return true;
}

// Walks the packets of the frame up to the first one that carries a parameter set, then lets
// nackRingFrames turn resolution and rate into a slot count. A return of 0 means no size could be
// found, and init fails on it.
int CNackReciver::guessCacheFrames(const CMediaFrame& frame) {
    if (!frame.valid() || !isKeyFrameType(frame.getType())) return 0;
    unsigned int width = 0, height = 0, rate = 0;
    InterleavedWalk walk(frame.getBuffer(), frame.size());
    for (;;) {
        const InterleavedWalk::Step step = walk.next();
        if (step == InterleavedWalk::end) break;
        if (step == InterleavedWalk::malformed) {
            CV_LOG(LOG_ERR, "[%p], find '$' failed, drop frame.\n", static_cast<void*>(this));
            return 0;
        }
        CMediaFrame sps;
        const encType kind = getSps(walk.rtp(), static_cast<int>(walk.rtpLen()), sps);
        if (kind == encH264) {
            unsigned int mbsOnly = 0;
            if (corvalent_stmp_H264Analyse(sps.getBuffer(), static_cast<int>(sps.size()), &width, &height, &rate,
                                           &mbsOnly) < 0) {
                CV_LOG(LOG_ERR, "[%p], parse H264 sps failed, drop frame.\n", static_cast<void*>(this));
                return 0;
            }
            break;
        }
        if (kind == encH265) {
            // The analyser reads the parameter set without emulation-prevention bytes.
            std::vector<uint8_t> rbsp(sps.size());
            RbspBuffer out{rbsp.data(), 0, static_cast<uint32_t>(rbsp.size())};
            // The length after removal, out.len, goes to the analyser instead of the buffer size,
            // because dropping bytes can leave the tail of rbsp unused.
            if (emulated_prevention(sps.getBuffer(), static_cast<int>(sps.size()), &out) != 0 ||
                corvalent_stmp_H265Analyse(rbsp.data(), static_cast<int>(out.len), &width, &height, nullptr, &rate) !=
                    0) {
                CV_LOG(LOG_ERR, "[%p], parse H265 sps failed, drop frame.\n", static_cast<void*>(this));
                return 0;
            }
            break;
        }
    }
    // If the walk ended without a parameter set, width, height and rate are still 0 here and are
    // passed on like that.
    int64_t fps = rate;
    const int frames = nackRingFrames(width, height, fps);
    if (frames == 0) return 0;
    CV_LOG(LOG_INFO, "[%p], get resolution[%d * %d], framerate: %d.\n", static_cast<void*>(this),
           static_cast<int>(width), static_cast<int>(height), static_cast<int>(fps));
    return frames;
}

// Copies the payload of one RTP packet into sps if its first byte marks a sequence parameter set.
// The packet may be bare or carry the 4-byte interleaved header: '$' is 0x24, whose top two bits
// are 0, so it cannot be mistaken for RTP version 2. In every other case sps is left as it was.
CNackReciver::encType CNackReciver::getSps(const unsigned char* data, int len, CMediaFrame& sps) {
    if (!data || len < 12) return encNone;
    const unsigned char* rtp = data;
    int rtpLen = len;
    if ((data[0] >> 6) != 2) {
        if (data[0] != '$' || len < 16 || loadBe16(data + 2) < 12) return encNone;
        rtp = data + 4;
        rtpLen = len - 4;
    }
    const int header = get_rtp_header_size(rtp, rtpLen);
    if (header < 0) {
        CV_LOG(LOG_WARN, "[%p], parse rtp failed hdr_size: %d\n", static_cast<void*>(this), header);
        return encNone;
    }
    // A header that fills the whole packet leaves no payload byte to test.
    if (header >= rtpLen) return encNone;
    const unsigned char b = rtp[header];
    encType kind = encNone;
    // 0x67 gives 7 in the low five bits, the H.264 type; 0x42 gives 33 after the shift, the H.265
    // one. No byte satisfies both tests, so their order does not matter.
    if ((b & 0x1F) == 7)
        kind = encH264;
    else if (((b >> 1) & 0x3F) == 33)
        kind = encH265;
    if (kind == encNone) return encNone;
    const unsigned int n = static_cast<unsigned int>(rtpLen - header);
    CMediaFrame out(n, CMediaFrame::packetMemory);
    if (!out.valid() || out.putBuffer(rtp + header, n) != n) return encNone;
    sps = out;
    return kind;
}

// Fixed 12 bytes, plus 4 for each contributing source, plus the extension if its bit is set. First
// byte 0x90 with an extension length of 1 gives 12 + 4 + 4 = 20. Without an extension the sum is
// not compared with len, so the caller has to do that, as getSps does.
int CNackReciver::get_rtp_header_size(const unsigned char* rtp, int len) {
    if (!rtp || len < 12) {
        CV_LOG(LOG_WARN, "[%p], NACK: get_rtp_header_size failed len: %d, rtp: %p\n", static_cast<void*>(this), len,
               static_cast<const void*>(rtp));
        return -1;
    }
    int header = 12 + 4 * (rtp[0] & 0x0F);
    if (!(rtp[0] & 0x10)) return header;
    if (header + 4 <= len) {
        const int sum = header + 4 + 4 * static_cast<int>(loadBe16(rtp + header + 2));
        if (sum <= len) return sum;
        header = sum;
    } else {
        header += 4;
    }
    CV_LOG(LOG_WARN, "[%p], NACK: get_rtp_header_size failed len: %d, hdr_size: %d\n", static_cast<void*>(this), len,
           header);
    return -1;
}

// Stores a sent frame together with the sequence range it covers, read from the extension head:
// packet count first, then first number. A head of {3, 500} becomes a slot with firstSeq 500 and
// packetCount 3. Fails until init has stored a ring.
int CNackReciver::putFrame(int channel, CMediaFrame& frame) {
    if (!frame.valid()) return -1;
    {
        Ostrel::CGuard guard(m_mutex);
        if (!m_ring) return -1;
    }
    const Lumivo::CMediaFrame ext = frame.getExtHead();
    if (!ext.valid() || ext.size() < 4 || !ext.getBuffer()) {
        CV_LOG(LOG_ERR, "[%p], ext frame invalid, pkt(size: %d).\n", static_cast<void*>(this),
               static_cast<int>(ext.valid() ? ext.size() : 0));
        return -1;
    }
    // Host order, as the stream encoder writes it.
    uint16_t head[2];
    std::memcpy(head, ext.getBuffer(), sizeof(head));
    NackFrameSlot slot;
    slot.firstSeq = head[1];
    slot.packetCount = head[0];
    slot.channel = channel;
    slot.frame = frame;
    Ostrel::CGuard guard(m_mutex);
    // The lock was released while the slot was filled, so the earlier test no longer counts.
    if (!m_ring) return -1;
    m_ring->push(slot);
    return 0;
}

// Collects the stored packets for the requested numbers into one answer, in the order of the list.
// A number that is not found is logged and skipped, and the result is still 0; a malformed stored
// frame or a failed copy ends the whole request with -1.
int CNackReciver::getFrame(const std::vector<unsigned short>& seqs, int& channel, CMediaFrame& frame) {
    if (seqs.empty()) return -1;
    {
        Ostrel::CGuard guard(m_mutex);
        if (!m_ring) return -1;
    }
    size_t count = seqs.size();
    if (count > kMaxRequested) {
        CV_LOG(LOG_WARN, "[%p], nack list of %d numbers, serving the first %d.\n", static_cast<void*>(this),
               static_cast<int>(count), static_cast<int>(kMaxRequested));
        count = kMaxRequested;
    }
    const unsigned int room = static_cast<unsigned int>(kRoomPerRequest * count);
    Ostrel::CGuard guard(m_mutex);
    if (!m_ring) return -1;
    // The answer block of the last request serves again once nobody else holds
    // it (the transport may still queue it); otherwise a new one is made.
    Lumivo::CMediaFrame work;
    // Capacity counts too: a block of 3000 bytes is passed over when three numbers need 4500.
    if (m_answer.valid() && m_answer.useCount() == 1 && m_answer.capacity() >= room) {
        work = m_answer;
        work.resize(0);
    } else {
        work = Lumivo::CMediaFrame(room);
        if (!work.valid()) return -1;
    }
    const CircularQueue& ring = *m_ring;
    bool haveChannel = false;
    int found = -1;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t s = seqs[i];
        const CMediaFrame* stored = nullptr;
        for (int64_t at = ring.oldestIndex(); at < ring.endIndex(); ++at) {
            const NackFrameSlot& slot = ring.at(at);
            // The first number found fixes the channel for the rest, because one answer carries
            // one channel. If the first hit lies on channel 2, later numbers are looked up in
            // slots of channel 2 alone.
            if (haveChannel && slot.channel != found) continue;
            if (!nackSlotHolds(slot.firstSeq, slot.packetCount, s)) continue;
            stored = &slot.frame;
            found = slot.channel;
            haveChannel = true;
            break;
        }
        if (!stored) {
            const int lo = ring.empty() ? -1 : ring.front().firstSeq;
            const int hi = ring.empty() ? -1 : ring.back().firstSeq + ring.back().packetCount - 1;
            CV_LOG(LOG_ERR, "[%p], find seq: %d in sn: %d out of range[%d-%d], rtp seq range[%d, %d].\n",
                   static_cast<void*>(this), static_cast<int>(s), -1, static_cast<int>(ring.oldestIndex()),
                   static_cast<int>(ring.endIndex()), lo, hi);
            continue;
        }
        if (!stored->valid()) continue;
        InterleavedWalk walk(stored->getBuffer(), stored->size());
        for (;;) {
            const InterleavedWalk::Step step = walk.next();
            if (step == InterleavedWalk::end) break;
            if (step == InterleavedWalk::malformed) {
                CV_LOG(LOG_ERR, "[%p], find '$' failed, drop frame.\n", static_cast<void*>(this));
                return -1;
            }
            // The slot covers a range of numbers, so its packets are walked until the wanted one
            // turns up. The sequence number sits in bytes 2 and 3, hence the minimum of 4.
            if (walk.rtpLen() < 4 || loadBe16(walk.rtp() + 2) != s) continue;
            if (work.putBuffer(walk.whole(), static_cast<unsigned int>(walk.wholeLen())) == 0) return -1;
            break;
        }
    }
    // With no hit at all the caller's channel keeps its old value.
    if (haveChannel) channel = found;
    m_answer = work;
    frame.setPacket(work);
    frame.setLevel(kResendLevel);
    return 0;
}

// Registration lasts as long as the factory object, so the static in the init function below
// decides when the component can be found by name.
CNackReciver::CNackReciverFactory::CNackReciverFactory() { registerFactory(INackReciver::interfaceName()); }
CNackReciver::CNackReciverFactory::~CNackReciverFactory() { unregisterFactory(INackReciver::interfaceName()); }
const char* CNackReciver::CNackReciverFactory::serverKind() { return "Local"; }
INackReciver* CNackReciver::CNackReciverFactory::create() { return CNackReciver::create(); }

} // namespace Corvalent
} // namespace Norvi

extern "C" void initCorvalentNackReciverComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentNackReciverComponent \n");
    // Built on the first call, also when two threads make it; destroyed, and so
    // unregistered, at process exit.
    static Norvi::Corvalent::CNackReciver::CNackReciverFactory factory;
    (void)factory;
}
