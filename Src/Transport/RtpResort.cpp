/*
 * Puts RTP packets back into sequence order with a ring of N slots. A packet with exactly the
 * expected number can pass by checkPacket without being stored; others go through putPacket, and
 * getPacket hands them out in order. The state from putPacket steers the caller: 0 means enough
 * are held to start taking packets, 1 means a late packet was dropped, and 2 means a bad packet or
 * a restart, after which a flush empties the window. m_expected and its 64-bit twin tie the
 * methods together and must move together, through moveExpected.
 */
#include "Transport/RtpResort.h"

#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Error.h"
#include "Util/ReservedSlotBodies.h"

namespace Norvi {
namespace Corvalent {

namespace {
constexpr unsigned int kRtpHeader = 12;
} // namespace

// ---------------------------------------------------------------- interface defaults

const char* IRtpResort::interfaceName() { return "IRtpResort"; }
IRtpResort::~IRtpResort() = default;
bool IRtpResort::putPacket(const ResortPacket&, int&) { return reservedSlot(); }
bool IRtpResort::getPacket(ResortPacket&, bool) { return reservedSlot(); }
bool IRtpResort::checkPacket(const ResortPacket&) { return reservedSlot(); }
CORVALENT_REV_SLOTS_29(CORVALENT_REV_DEFINE, IRtpResort)

// ---------------------------------------------------------------- window

CRtpResort* CRtpResort::create(int packetCount) {
    CV_LOG(LOG_INFO, "CRtpResort::create \n");
    if (packetCount <= 0 || packetCount > kMaxPackets) {
        CV_LOG(LOG_ERR, "invalid args, packet_num:%d \n", packetCount);
        return nullptr;
    }
    return new (std::nothrow) CRtpResort(packetCount);
}

// A failed allocation leaves the ring empty instead of throwing. The methods that use slots test
// for that first, since m_n still holds the requested count.
CRtpResort::CRtpResort(int packetCount) : m_n(packetCount) {
    try {
        m_ring.resize(static_cast<size_t>(packetCount));
    } catch (const std::bad_alloc&) {
        m_ring.clear();
        CV_LOG(LOG_ERR, "[%p], invalid ResortPacket \n", static_cast<void*>(this));
    }
}

CRtpResort::~CRtpResort() { CV_LOG(LOG_INFO, "CRtpResort::~CRtpResort() \n"); }

Ostrel::CVersion CRtpResort::getVersion() { return Ostrel::CVersion("IRtpResort", 1, 0, 0, "$Rev: 0 $", __DATE__); }

// A size of 0 stands for the whole buffer. Bytes 0x12 0x34 give 0x1234, high byte first as in
// network order.
bool CRtpResort::sequenceOf(const ResortPacket& packet, uint16_t& seq) {
    const unsigned char* p = packet.packet.getBuffer();
    const unsigned int len = packet.size ? packet.size : packet.packet.size();
    if (!p || len < kRtpHeader || len > packet.packet.size()) return false;
    seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    return true;
}

// True means the packet may be passed on at once and its number is already counted as delivered;
// it must not be put into the window as well.
bool CRtpResort::checkPacket(const ResortPacket& packet) {
    if (m_ring.empty()) {
        CV_LOG(LOG_ERR, "[%p], invalid ResortPacket \n", static_cast<void*>(this));
        return false;
    }
    // While the start of the window is unknown, the expected number proves nothing, so packets
    // have to go through putPacket.
    if (m_resync) return false;
    uint16_t seq = 0;
    if (!sequenceOf(packet, seq)) {
        CV_LOG(LOG_ERR, "[%p], invalid rtppacket \n", static_cast<void*>(this));
        return false;
    }
    if (seq != m_expected) return false;
    // A copy of this number already waits: it leaves from the window, this one is a duplicate.
    if (m_held > 0 && slotOf(m_extExpected).p.size) return false;
    moveExpected(m_extExpected + 1);
    return true;
}

bool CRtpResort::checkState(uint16_t seq, int& state) {
    // Signed 16-bit distance, so 2 is three ahead of 65535 and not far behind it.
    const int d = distance(seq);
    // With N = 8 and 100 expected, 91 to 99 are late and dropped, while 90 is too far back to be a
    // straggler and restarts the window.
    if (!m_resync && d < 0 && -d <= m_n + 1) {
        // Late: its place has been delivered or given up.
        CV_LOG(LOG_WARN, "[%p], lost rtp pack happen, m_last_seq=%u, m_seq=%u \n", static_cast<void*>(this),
               static_cast<unsigned>(static_cast<uint16_t>(m_expected - 1)), static_cast<unsigned>(seq));
        state = 1;
        return true;
    }
    // A packet is taken while it fits the ring beside the held ones; releasing
    // starts at more than N/2 held, so a window of only N/2 + 1 ahead would
    // restart (and so misorder) under reordering the ring could absorb.
    bool inWindow = m_resync ? (d < m_n && d > -m_n) : (d >= 0 && d < m_n);
    if (inWindow && m_held > 0) {
        // Every held packet must stay within N of the (possibly lowered) expected number.
        const int64_t ext = m_extExpected + d;
        // Example for N = 8 while resynchronising: with 105 held, 98 spans 7 and fits, but 97
        // spans 8 and would share a slot with 105.
        const int64_t lo = ext < m_extExpected ? ext : m_extExpected;
        const int64_t hi = ext > m_maxHeld ? ext : m_maxHeld;
        if (hi - lo >= m_n) inWindow = false;
    }
    if (inWindow) return false;
    CV_LOG(LOG_WARN, "[%p], out of the resort ability, m_last_seq=%u, m_seq=%u \n", static_cast<void*>(this),
           static_cast<unsigned>(static_cast<uint16_t>(m_expected - 1)), static_cast<unsigned>(seq));
    state = 2;
    // The held packets stay in the ring for the flush. m_first lets the next packet set a new
    // start once they are gone.
    m_first = true;
    m_resync = true;
    return true;
}

bool CRtpResort::savePacket(const ResortPacket& packet, uint16_t seq) {
    const int64_t ext = extOf(seq);
    Slot& s = slotOf(ext);
    // Numbers within one window map to different slots, so an occupied slot means the same number
    // came twice; the first copy is kept.
    if (s.p.size) {
        CV_LOG(LOG_WARN,
               "[%p], resortPacketQueue has the rtp pack,drop current rtp pack, m_resortPacketQueue[%u].seq=%u, "
               "m_seq=%u \n",
               static_cast<void*>(this), static_cast<unsigned>(&s - m_ring.data()), static_cast<unsigned>(s.p.seq),
               static_cast<unsigned>(seq));
        return false;
    }
    s.p.packet = packet.packet;
    s.p.size = packet.size ? packet.size : packet.packet.size();
    s.p.seq = seq;
    s.ext = ext;
    // With nothing held, the old maximum is stale and must be replaced even by a lower number.
    if (m_held == 0 || ext > m_maxHeld) m_maxHeld = ext;
    ++m_held;
    // With N = 8 the fifth held packet gives true.
    return m_held > m_n / 2;
}

// Returns true for a packet that was stored, late or a duplicate, and false with state 2 for an
// invalid one or a restart. State is left untouched when a packet is merely stored, so the caller
// must set it beforehand.
bool CRtpResort::putPacket(const ResortPacket& packet, int& state) {
    uint16_t seq = 0;
    if (!packet.packet.valid() || !sequenceOf(packet, seq)) {
        CV_LOG(LOG_ERR, "[%p], invalid rtppacket \n", static_cast<void*>(this));
        state = 2;
        return false;
    }
    if (m_ring.empty()) {
        CV_LOG(LOG_ERR, "[%p], invalid ResortPacket \n", static_cast<void*>(this));
        state = 2;
        return false;
    }
    if (m_first) {
        // The start may move freely only with an empty ring, because held packets are found
        // relative to it. A first number of 65000 gives an extended value of -536, whose low 16
        // bits are 65000 again.
        if (m_held == 0) moveExpected(m_extExpected + distance(seq));
        m_first = false;
    }
    if (checkState(seq, state)) {
        if (state != 2) return true;  // late: dropped
        if (m_overflow.size) {
            // A second restart before the flush: the older one leaves first from the held ones.
            CV_LOG(LOG_WARN, "[%p], a restart packet already waits, drop m_seq=%u \n", static_cast<void*>(this), static_cast<unsigned>(seq));
        } else {
            m_overflow.packet = packet.packet;
            m_overflow.size = packet.size ? packet.size : packet.packet.size();
            m_overflow.seq = seq;
        }
        return false;
    }
    // Reached with a negative distance only while resynchronising: a lower number becomes the new
    // start.
    if (distance(seq) < 0) moveExpected(m_extExpected + distance(seq));
    if (savePacket(packet, seq)) {
        // More than half the ring is filled, so the lowest number seen is accepted as the start
        // and in-order delivery begins.
        state = 0;
        m_resync = false;
    }
    return true;
}

// Emptying the slot sets its size to 0, the mark for a free slot; the count must fall in the same
// step.
void CRtpResort::take(Slot& s, ResortPacket& out) {
    out = s.p;
    s.p = ResortPacket();
    --m_held;
}

// Delivers one packet per call, so the caller repeats until false. True with a size of 0 stands
// for a number given up as lost.
bool CRtpResort::getPacket(ResortPacket& out, bool flush) {
    if (m_ring.empty()) {
        CV_LOG(LOG_ERR, "[%p], invalid ResortPacket \n", static_cast<void*>(this));
        return false;
    }
    if (held() == 0) return false;
    // A flush takes the lowest held packet and skips missing numbers without reporting them. The
    // restart packet follows last, and leaves only by this way.
    if (flush) {
        if (m_held > 0) {
            for (int k = 0; k < m_n; ++k) {
                Slot& s = slotOf(m_extExpected + k);
                if (!s.p.size) continue;
                const int64_t ext = s.ext;
                take(s, out);
                moveExpected(ext + 1);  // the delivered packet's own number sets the next expected
                return true;
            }
            CV_LOG(LOG_ERR, "[%p], rtpresort invalid\n", static_cast<void*>(this));
            // The scan covers the whole ring, so a count without a packet is reset; otherwise
            // flushing could not get past it.
            m_held = 0;
        }
        if (!m_overflow.size) return false;
        out = m_overflow;
        m_overflow = ResortPacket();
        // Its number lies outside the old window, so the expected one jumps to the number after
        // it.
        moveExpected(m_extExpected + distance(out.seq) + 1);
        return true;
    }
    // Until the window has found its start, nothing leaves in order: a lower
    // number may still come and would then follow a higher one.
    if (m_held == 0 || m_resync) return false;
    // With N = 8, 100 expected and 102 to 106 held, two calls give up 100 and 101, and five more
    // deliver the rest. They leave although the count drops to half, because a packet at the
    // expected number needs no minimum.
    Slot& s = slotOf(m_extExpected);
    if (s.p.size) {
        take(s, out);
        moveExpected(m_extExpected + 1);
        return true;
    }
    if (m_held > m_n / 2) {
        // Enough wait behind the gap: the missing number is given up.
        out = ResortPacket();
        moveExpected(m_extExpected + 1);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- component

class CRtpResort::CRtpResortFactory final : public IRtpResort::IFactory {
public:
    CRtpResortFactory() { registerFactory(IRtpResort::interfaceName()); }
    ~CRtpResortFactory() override { unregisterFactory(IRtpResort::interfaceName()); }
    CRtpResortFactory(const CRtpResortFactory&) = delete;
    CRtpResortFactory& operator=(const CRtpResortFactory&) = delete;

    const char* serverKind() override { return "Local"; }
    IRtpResort* create(const void* packetCount) override {
        // The argument must point to an int holding the packet count; null gives no object.
        if (!packetCount) return nullptr;
        return CRtpResort::create(*static_cast<const int*>(packetCount));
    }
};

} // namespace Corvalent
} // namespace Norvi

extern "C" void initCorvalentRtpResortComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentRtpResortComponent \n");
    // Built on the first call and kept until the program ends, so calling again does not register
    // twice.
    static Norvi::Corvalent::CRtpResort::CRtpResortFactory factory;
    (void)factory;
}
