// Loss tracking and re-ordering of one received video stream, with NACK and
// picture-loss requests raised from two timers.
#include "Corvalent/Protocol/NackSender.h"

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"
#include "Util/ByteIO.h"
#include "Util/NodePool.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Unwrapped numbers start here so that they stay positive.
constexpr int64_t kUnwrapBase = int64_t(1) << 32;
constexpr int kPliTimerMs = 500;
constexpr unsigned kTimerTimeoutMs = 60000;
// Ten repeats of the 500 ms timer make up the five seconds named in the log text of
// check_send_nacks.
constexpr uint16_t kPliGiveUpCount = 10;
// Packets before a key frame whose head was missed that are asked for.
constexpr int64_t kKeyHeadLookBack = 5;
// Emptied output nodes kept for reuse beyond the list bound.
constexpr size_t kSpareSlack = 64;

// Signed shortest way from a to b on the 16-bit circle: from 65535 to 2 it is 3, from 2 to 65535
// it is -3.
int16_t seqDistance(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(b - a)); }

uint64_t nowUs() { return Ostrel::CTime::getCurrentMicroSecond(); }

} // namespace

// Working state of the stream, used under m_mutex. Missing numbers wait in nack, packets that came
// too early in unsort, starts of key frames in keyframes, and packets in final order in output.
// The ordered containers use unwrapped 64-bit numbers as keys, so their order holds when the
// 16-bit number wraps.
struct CNackSender::Lists {
    // An unsorted entry; its frame lives in a reusable slot.
    struct Held {
        // The packet belongs to a key frame; head is set in addition when it can begin one.
        uint8_t key;
        uint8_t head;
        uint32_t slot;
    };
    template <class V>
    using PooledMap = std::map<int64_t, V, std::less<int64_t>, PoolAllocator<std::pair<const int64_t, V>>>;
    using PooledSet = std::set<int64_t, std::less<int64_t>, PoolAllocator<int64_t>>;

    // The pools outlive the containers that draw on them.
    NodePool nackNodes;
    NodePool unsortNodes;
    NodePool keyNodes;
    PooledMap<RtpNackInfo> nack{std::less<int64_t>(), PooledMap<RtpNackInfo>::allocator_type(nackNodes)};
    PooledMap<Held> unsort{std::less<int64_t>(), PooledMap<Held>::allocator_type(unsortNodes)};
    PooledSet keyframes{std::less<int64_t>(), PooledSet::allocator_type(keyNodes)};
    // Addressed by index, because growth may move the elements. The vector does not shrink;
    // emptied places are listed in freeSlots.
    std::vector<CMediaFrame> slots;  // frames of the unsorted entries
    std::vector<uint32_t> freeSlots;
    std::list<CMediaFrame> output;
    std::list<CMediaFrame> spare;  // emptied nodes for the output list

    // Stores the frame and returns its index, reusing the most recently released slot before
    // growing. The index has to go back through release exactly once; a second release would hand
    // the same slot to two packets.
    uint32_t hold(const CMediaFrame& frame) {
        if (freeSlots.empty()) {
            slots.push_back(frame);
            return static_cast<uint32_t>(slots.size() - 1);
        }
        const uint32_t slot = freeSlots.back();
        freeSlots.pop_back();
        slots[slot] = frame;
        return slot;
    }
    void release(uint32_t slot) {
        // Clearing at once lets go of the frame now instead of when the slot is next reused.
        slots[slot].clear();
        freeSlots.push_back(slot);
    }
};

// Returns null if either the object or its lists could not be allocated. In the second case the
// constructor returned before starting a timer, so the object can be deleted straight away.
CNackSender* CNackSender::create(int nackPeriodMs, unsigned int ssrc, int maxListSize, bool startTimer) {
    CNackSender* s = new (std::nothrow) CNackSender(nackPeriodMs, ssrc, maxListSize, startTimer);
    if (s && !s->m_lists) {
        delete s;
        return nullptr;
    }
    return s;
}

// A bound below 1 is stored as 0, since a negative one would turn into a huge size_t in the size
// checks. With 0 both lists count as full on every check.
CNackSender::CNackSender(int nackPeriodMs, unsigned int ssrc, int maxListSize, bool startTimer)
    : m_nackPeriodMs(nackPeriodMs), m_ssrc(ssrc), m_maxListSize(maxListSize < 1 ? 0 : maxListSize),
      m_startTimer(startTimer) {
    m_lists.reset(new (std::nothrow) Lists);
    if (!m_lists) return;
    // Without this timer no retransmission is ever requested, and putPacket gets past a full
    // unsorted list in a different way, by skipping the gap.
    if (m_startTimer && !m_nackTimer.isStarted()) {
        m_nackTimer.start(Ostrel::CTimer::Proc(this, &CNackSender::check_send_nacks), 0,
                          static_cast<unsigned>(std::max(1, m_nackPeriodMs)), 0, kTimerTimeoutMs);
    }
}

CNackSender::~CNackSender() {
    // Both callbacks use this object, so each timer is waited for before the members go. The NACK
    // timer goes first because its callback can start the picture-loss timer; in the reverse order
    // that timer could come back to life after being stopped.
    m_nackTimer.stopAndWait();
    m_pliTimer.stopAndWait();
}

void CNackSender::destroy() { delete this; }

Ostrel::CVersion CNackSender::getVersion() {
    return Ostrel::CVersion(INackSender::interfaceName(), 1, 0, 0, "$Rev: 0 $", __DATE__);
}

// Applies to packets that arrive from now on; those already held keep the key and head flags they
// were classified with.
void CNackSender::setCodec(Codec codec) {
    Ostrel::CGuard guard(m_mutex);
    m_codec = codec;
}

int64_t CNackSender::rttEstimateUs() {
    Ostrel::CGuard guard(m_mutex);
    return m_config.rtt;
}

// Turns a 16-bit number into a 64-bit one by taking the value closest to the highest number seen
// so far, m_expected - 1. If that is 2^32 + 65535 and 2 arrives, the distance is 3 and the result
// 2^32 + 65538. A number from just before the reference comes out smaller in the same way.
int64_t CNackSender::unwrap(uint16_t seq) const {
    if (!m_started) return kUnwrapBase + seq;
    const int64_t ref = m_expected - 1;
    return ref + seqDistance(static_cast<uint16_t>(ref), seq);
}

// Takes one received packet and moves whatever is now in order to the output list, where getPacket
// fetches it. Returns how many packets were moved, 0 if none, or -1 if the packet was rejected.
// Timer and callback work is only noted in later while the lock is held.
int CNackSender::putPacket(const CMediaFrame& packet) {
    Deferred later;
    int result = 0;
    {
        Ostrel::CGuard guard(m_mutex);
        RtpInfo info;
        if (!packet.valid() || !parse_rtp(packet, info)) return -1;
        const int64_t ext = unwrap(static_cast<uint16_t>(info.sequence));
        if (!check_packet(info, ext, later)) {
            result = -1;
        } else {
            // Delivery begins at the first key frame head. For a head numbered 100, m_newest
            // becomes 99, so the in-order branch below accepts the packet; missing numbers up to
            // 100 and held packets below 100 are discarded, since nothing before the head will be
            // delivered.
            if (m_waitKeyHead && info.key && info.head) {
                m_newest = ext - 1;
                m_waitKeyHead = false;
                m_lists->keyframes.clear();
                m_lists->nack.erase(m_lists->nack.begin(), m_lists->nack.upper_bound(ext));
                unsort_list_erase_before(ext);
                CV_LOG(LOG_INFO, "[%p], NACK: sorted first seq: %d, keyframe[%s]\n", static_cast<void*>(this),
                       info.sequence, info.key ? "true" : "false");
            }
            // A key frame is arriving but its beginning was missed, so the numbers just before
            // this packet are requested.
            if (m_waitKeyHead && info.key) {
                nack_list_insert_before_key(ext);
            }
            if (!m_waitKeyHead && ext == m_newest + 1) {
                output_push(*info.frame);
                m_newest = ext;
                keyframe_list_insert(ext, info);
                // This packet may have closed a gap, so the held packets that follow it directly
                // go out with it.
                result = 1 + unsort_list_pop_packets();
            } else if (!unsort_list_insert(ext, info) || !unsort_list_check_full()) {
                // Either a copy of this packet is already held or the list still has room; nothing
                // is delivered yet.
                result = 0;
            } else if (m_startTimer) {
                // With retransmission active, a full list means the gap was not filled in time:
                // held packets are dropped up to a key frame head and delivery goes on from there.
                unsort_list_erase_to_iframe(later);
                result = unsort_list_pop_packets();
            } else {
                // With no timer there are no requests to wait for. The gap is given up by placing
                // m_newest just before the first held packet, which lets the call below start with
                // it.
                if (!m_lists->unsort.empty()) {
                    m_newest = m_lists->unsort.begin()->first - 1;
                    CV_LOG(LOG_INFO, "[%p], unsort list full, expect pop list packet. newst_seq change to[%u] \n",
                           static_cast<void*>(this), static_cast<unsigned>(static_cast<uint16_t>(m_newest)));
                }
                result = unsort_list_pop_half_packets();
            }
        }
    }
    // Has to come after the lock is released: stopping a timer waits for its callback, and
    // check_send_pli takes the same mutex, so waiting with it held could block forever.
    runDeferred(later);
    return result;
}

// Hands over the ordered packets by swapping lists, without copying frames. The list passed in is
// also a source of nodes: its old contents are discarded, so the caller must be done with them.
int CNackSender::getPacket(std::list<CMediaFrame>& packets) {
    Ostrel::CGuard guard(m_mutex);
    // The caller's old nodes come back as spares, emptied so that no packet is kept alive.
    Lists& l = *m_lists;
    const size_t keep = static_cast<size_t>(m_maxListSize) + kSpareSlack;
    while (!packets.empty() && l.spare.size() < keep) {
        packets.front().clear();
        l.spare.splice(l.spare.end(), packets, packets.begin());
    }
    // Nodes beyond the reserve are freed here; the list must be empty before the swap, or old
    // packets would land in the output.
    packets.clear();
    packets.swap(l.output);
    return 0;
}

void CNackSender::output_push(const CMediaFrame& frame) {
    Lists& l = *m_lists;
    if (l.spare.empty()) {
        l.output.push_back(frame);
        return;
    }
    // Moves an existing node instead of allocating one; the assignment below then gives it its
    // frame.
    l.output.splice(l.output.end(), l.spare, l.spare.begin());
    l.output.back() = frame;
}

// Drops held packets numbered below ext, which itself stays. The slot is released before the entry
// is erased because the entry holds the index.
void CNackSender::unsort_list_erase_before(int64_t ext) {
    auto& unsort = m_lists->unsort;
    while (!unsort.empty() && unsort.begin()->first < ext) {
        m_lists->release(unsort.begin()->second.slot);
        unsort.erase(unsort.begin());
    }
}

// Takes milliseconds and keeps the estimate in microseconds. A higher report moves it by a fifth
// of the difference, a lower one replaces it at once: from 50000, a report of 100 ms gives 60000
// and one of 20 ms gives 20000, provided maxRtt allows the values.
int CNackSender::updateRtt(int rttMs) {
    Ostrel::CGuard guard(m_mutex);
    m_lastRtt = rttMs;
    // Clamped before the multiplication: a hostile or broken report cannot overflow it.
    const int64_t clampedMs = std::min<int64_t>(std::max(rttMs, 0), m_config.maxRtt / 1000);
    const int64_t reported = clampedMs * 1000;
    if (reported > m_config.rtt)
        m_config.rtt = static_cast<int64_t>(static_cast<double>(m_config.rtt) * 0.8 + static_cast<double>(reported) * 0.2);
    else
        m_config.rtt = reported;
    m_config.rtt = std::min(m_config.rtt, m_config.maxRtt);
    return 0;
}

bool CNackSender::registerEventProc(EventProc proc) {
    Ostrel::CGuard guard(m_mutex);
    m_proc = proc;
    return true;
}

// There is one callback, so it is cleared without comparing it with the argument.
bool CNackSender::unRegisterEventProc(EventProc) {
    Ostrel::CGuard guard(m_mutex);
    m_proc.clear();
    return true;
}

// Size of the RTP header with contributing sources and extension, or -1 if it would run past len.
// First byte 0x92 with an extension length of 3 gives 12 + 8 + 4 + 12 = 36. A result equal to len
// is valid and means an empty payload.
int CNackSender::get_rtp_header_size(const unsigned char* rtp, int len) {
    if (!rtp || len < 12) {
        CV_LOG(LOG_WARN, "[%p], NACK: get_rtp_header_size failed len: %d, rtp = %p\n", static_cast<void*>(this), len,
               static_cast<const void*>(rtp));
        return -1;
    }
    int header = 12 + 4 * (rtp[0] & 0x0F);
    if (!(rtp[0] & 0x10)) {
        if (header <= len) return header;
    } else if (header + 4 <= len) {
        header += 4 + 4 * static_cast<int>(loadBe16(rtp + header + 2));
        if (header <= len) return header;
    } else {
        header += 4;
    }
    CV_LOG(LOG_WARN, "[%p], NACK: get_rtp_header_size failed len: %d, hdr_size: %d\n", static_cast<void*>(this), len,
           header);
    return -1;
}

// Fills info from a bare RTP packet or one behind a 4-byte interleaved header. info.frame points
// at the caller's frame, so info must not outlive the putPacket call.
bool CNackSender::parse_rtp(const CMediaFrame& frame, RtpInfo& info) {
    const unsigned char* buf = frame.getBuffer();
    if (!frame.valid() || !buf) return false;
    int len = static_cast<int>(frame.size());
    const unsigned char* rtp = nullptr;
    if (len >= 12 && (buf[0] >> 6) == 2) {
        rtp = buf;
    } else if (len >= 16 && buf[0] == '$' && loadBe16(buf + 2) >= 12) {
        rtp = buf + 4;
        // The length field, not the frame size, bounds the packet when it is shorter.
        len = std::min(len - 4, static_cast<int>(loadBe16(buf + 2)));
    } else {
        return false;
    }
    const uint32_t ssrc = loadBe32(rtp + 8);
    // An SSRC of 0 stands for "not known yet": the first packet sets it, and packets from other
    // sources are refused from then on.
    if (m_ssrc == 0) {
        m_ssrc = ssrc;
        CV_LOG(LOG_INFO, "[%p], init ssrc info[%u] from rtp packet\n", static_cast<void*>(this), ssrc);
    } else if (ssrc != m_ssrc) {
        return false;
    }
    info.sequence = loadBe16(rtp + 2);
    const int header = get_rtp_header_size(rtp, len);
    if (header < 0) {
        CV_LOG(LOG_ERR, "[%p], NACK: parse rtp failed hdr_size: %d\n", static_cast<void*>(this), header);
        return false;
    }
    classify(rtp + header, len - header, info);
    info.frame = &frame;
    return true;
}

// Decides from the first payload bytes whether the packet belongs to a key frame (key) and whether
// it can begin one (head). A payload too short to tell leaves both at 0. Any codec other than
// H.264 is read as H.265.
void CNackSender::classify(const unsigned char* p, int len, RtpInfo& info) const {
    info.key = info.head = 0;
    if (len < 1) return;
    if (m_codec == codecH264) {
        // Types 5, 7 and 8 are IDR slice, SPS and PPS. Type 24 bundles several units, the first
        // one's header following a 2-byte size, hence p[3]. Type 28 is a fragment whose second
        // byte holds start bit and real type: 0x7C 0x85 is key and head, 0x7C 0x05 a later piece
        // and key alone.
        const int type = p[0] & 0x1F;
        if (type == 5 || type == 7 || type == 8) {
            info.key = info.head = 1;
        } else if (type == 24 && len >= 4) {
            const int first = p[3] & 0x1F;
            if (first == 7 || first == 8 || first == 5) info.key = info.head = 1;
        } else if (type == 28 && len >= 2) {
            const int frag = p[1] & 0x1F;
            const bool start = (p[1] & 0x80) != 0;
            if (frag == 5 || frag == 7 || frag == 8) {
                info.key = 1;
                // The first fragment of an IDR slice begins a key frame as well.
                info.head = (frag != 5 || start) ? 1 : 0;
            }
        }
        return;
    }
    if (len < 2) return;
    // H.265 has a 2-byte unit header with the type in six bits: 19 is an IDR slice, 32 to 34 are
    // VPS, SPS and PPS, and 49 is a fragment with its own header in the third byte. So 0x62 in
    // p[0] with 0x93 in p[2] is the first piece of an IDR slice.
    const int h = (p[0] >> 1) & 0x3F;
    if (h == 19 || h == 32 || h == 33 || h == 34) {
        info.key = info.head = 1;
    } else if (h == 49 && len >= 3) {
        const int frag = p[2] & 0x3F;
        const bool start = (p[2] & 0x80) != 0;
        if (frag == 19 || frag == 32 || frag == 33 || frag == 34) {
            info.key = 1;
            info.head = (frag != 19 || start) ? 1 : 0;
        }
    }
}

// Decides whether a packet is taken at all and keeps the list of missing numbers current. Refused
// are packets at or below the last delivered number and everything that arrives before the first
// key frame packet.
bool CNackSender::check_packet(RtpInfo& info, int64_t ext, Deferred& later) {
    if (!info.frame || !info.frame->valid()) return false;
    // While the key frame head is still awaited, m_newest does not yet mark a delivered position,
    // so the comparison is left out.
    if (m_started && !m_waitKeyHead && ext <= m_newest) {
        CV_LOG(LOG_ERR, "[%p], NACK: drop duplicate recived seq: %d, newst seq: %d.\n", static_cast<void*>(this),
               info.sequence, static_cast<int>(static_cast<uint16_t>(m_newest)));
        return false;
    }
    if (!m_keySeen && info.key) {
        m_keySeen = true;
        later.stopPli = true;
    }
    // Returning before check_seq keeps m_started false, so numbering starts with the first key
    // packet and no gap is reported before it.
    if (!m_keySeen) return false;
    auto found = m_lists->nack.find(ext);
    // A requested packet has arrived. Its number was covered when it was listed, so it opens no
    // new gap and check_seq is skipped.
    if (found != m_lists->nack.end()) {
        m_lists->nack.erase(found);
        CV_LOG(LOG_INFO, "[%p], NACK: recive seq: %d, remove from nack list.\n", static_cast<void*>(this),
               info.sequence);
        return true;
    }
    int64_t from = 0, to = 0;
    check_seq(ext, from, to);
    const int64_t span = to - from;
    // A jump of 1000 or more is not requested, although m_expected has already moved past it.
    if (span >= 1 && span <= 999) {
        nack_list_insert(from, to);
        nack_list_check_size();
        CV_LOG(LOG_INFO, "[%p], NACK: check_seq seq: %d, nack range [%d, %d).\n", static_cast<void*>(this),
               info.sequence, static_cast<int>(static_cast<uint16_t>(from)),
               static_cast<int>(static_cast<uint16_t>(to)));
    }
    return true;
}

// Updates the range of numbers seen and reports a gap as [from, to). With m_expected at 105,
// packet 108 gives [105, 108), that is 105, 106 and 107; packet 105 gives an empty range. A number
// between m_oldest and m_expected changes nothing.
void CNackSender::check_seq(int64_t ext, int64_t& from, int64_t& to) {
    if (!m_started) {
        m_started = true;
        m_oldest = ext;
        m_expected = ext + 1;
        // A new start also means that delivery must wait for a key frame head again.
        m_waitKeyHead = true;
        return;
    }
    if (ext < m_expected) {
        if (ext < m_oldest) {
            from = ext;
            to = m_oldest;
            m_oldest = ext;
        }
        return;
    }
    from = m_expected;
    to = ext;
    // Must stay one past the highest number seen, because unwrap takes its reference from it.
    m_expected = ext + 1;
}

void CNackSender::nack_list_insert(int64_t from, int64_t to) {
    const uint64_t now = nowUs();
    // Assignment starts an entry afresh even if the number is listed already, unlike the emplace
    // in nack_list_insert_before_key.
    for (int64_t n = from; n < to; ++n) m_lists->nack[n] = RtpNackInfo{0, now, 0};
}

void CNackSender::nack_list_insert_before_key(int64_t ext) {
    // Each number is asked for once: later packets of the same key frame add
    // only numbers not covered yet, never reset an entry's count, and skip
    // packets that are held already.
    const uint64_t now = nowUs();
    // If key packet 200 comes without its head, 195 to 199 are listed and the mark moves to 200.
    // Packet 201 then starts at 200, finds it held, and adds nothing.
    for (int64_t n = std::max(ext - kKeyHeadLookBack, m_keyAskedUpTo); n < ext; ++n) {
        if (m_lists->unsort.count(n)) continue;
        m_lists->nack.emplace(n, RtpNackInfo{0, now, 0});
    }
    m_keyAskedUpTo = std::max(m_keyAskedUpTo, ext);
}

// At the bound the whole list is forgotten, not just its oldest part; those numbers are no longer
// requested.
void CNackSender::nack_list_check_size() {
    if (m_lists->nack.size() >= static_cast<size_t>(m_maxListSize)) m_lists->nack.clear();
}

// Returns false for an invalid frame or a number already held. The entry is placed before a slot
// is taken, so a duplicate uses up no slot.
bool CNackSender::unsort_list_insert(int64_t ext, RtpInfo& info) {
    if (!info.frame || !info.frame->valid()) return false;
    auto& unsort = m_lists->unsort;
    auto placed = unsort.emplace(ext, Lists::Held{info.key, info.head, 0});
    if (!placed.second) return false;  // duplicate
    placed.first->second.slot = m_lists->hold(*info.frame);
    // A key frame head is recorded here if the packet is now the highest one held.
    if (std::next(placed.first) == unsort.end()) keyframe_list_insert(ext, info);
    return true;
}

bool CNackSender::unsort_list_check_full() {
    if (m_lists->unsort.size() < static_cast<size_t>(m_maxListSize)) return false;
    CV_LOG(LOG_WARN, "[%p], NACK: unsorted list size: %d, max size: %d\n", static_cast<void*>(this),
           static_cast<int>(m_lists->unsort.size()), m_maxListSize);
    return true;
}

// Remembers where key frames begin, for the overflow handling in keyframe_list_erase. With 100
// listed, m_newest at 300 and nothing missing below 100, a new head 301 pushes 100 out.
void CNackSender::keyframe_list_insert(int64_t ext, const RtpInfo& info) {
    if (!info.key || !info.head) return;
    auto& heads = m_lists->keyframes;
    const auto& nack = m_lists->nack;
    // Delivered heads with no missing number before them are what the overflow
    // walk would drop first anyway; dropping them here keeps the list bounded
    // on a long clean stream.
    while (!heads.empty() && *heads.begin() < ext && *heads.begin() <= m_newest &&
           (nack.empty() || nack.begin()->first >= *heads.begin()))
        heads.erase(heads.begin());
    heads.insert(ext);
}

// Delivers the run that directly continues m_newest. With m_newest at 99 and 100, 101 and 103
// held, two packets move and 103 stays until 102 arrives or is given up.
int CNackSender::unsort_list_pop_packets() {
    auto& unsort = m_lists->unsort;
    int moved = 0;
    while (!unsort.empty() && unsort.begin()->first == m_newest + 1) {
        const uint32_t slot = unsort.begin()->second.slot;
        output_push(m_lists->slots[slot]);
        m_lists->release(slot);
        ++m_newest;
        unsort.erase(unsort.begin());
        ++moved;
    }
    return moved;
}

// Delivers at least half of the held packets, gaps or not, then goes on while the numbers are
// consecutive. With 10, 12, 13 and 14 held, 10 and 12 make up the half and 13 and 14 follow as a
// run. A late 11 is then refused by check_packet. A single held packet has a half of 0 and moves
// because the caller set m_newest just before it.
int CNackSender::unsort_list_pop_half_packets() {
    auto& unsort = m_lists->unsort;
    const int total = static_cast<int>(unsort.size());
    int moved = 0;
    int64_t first = 0;
    while (!unsort.empty() && (moved < total / 2 || unsort.begin()->first == m_newest + 1)) {
        if (moved == 0) first = unsort.begin()->first;
        m_newest = unsort.begin()->first;
        const uint32_t slot = unsort.begin()->second.slot;
        output_push(m_lists->slots[slot]);
        m_lists->release(slot);
        unsort.erase(unsort.begin());
        ++moved;
    }
    if (moved > 0) {
        CV_LOG(LOG_INFO,
               "[%p], NACK half: insert rtp, start_seq [%u], end_seq [%u].list total size[%d], pop total size[%d] \n",
               static_cast<void*>(this), static_cast<unsigned>(static_cast<uint16_t>(first)),
               static_cast<unsigned>(static_cast<uint16_t>(m_newest)), total, moved);
    }
    return moved;
}

// Finds the first key frame head that has a missing number before it and forgets the missing
// numbers below that head. With heads 100 and 200 and 150, 180 and 210 missing, 100 is dropped,
// 150 and 180 are erased, and 200 is returned. If no head qualifies, the last one examined is
// returned and the list ends up empty; 0 means there was none.
int64_t CNackSender::keyframe_list_erase() {
    int64_t k = 0;
    while (!m_lists->keyframes.empty()) {
        k = *m_lists->keyframes.begin();
        if (!m_lists->nack.empty() && m_lists->nack.begin()->first < k) {
            m_lists->nack.erase(m_lists->nack.begin(), m_lists->nack.lower_bound(k));
            break;
        }
        m_lists->keyframes.erase(m_lists->keyframes.begin());
    }
    return k;
}

// Drops held packets until the next one is a key frame head. With 195 to 199 held before head 200,
// those five go, m_newest becomes 199, and the caller's unsort_list_pop_packets continues with
// 200.
void CNackSender::unsort_list_erase_to_iframe(Deferred& later) {
    const int64_t k = keyframe_list_erase();
    auto& unsort = m_lists->unsort;
    bool found = false;
    while (!unsort.empty()) {
        auto it = unsort.begin();
        if (it->first >= k || it->second.key) break;
        auto next = std::next(it);
        const bool headNext = next != unsort.end() && next->second.key && next->second.head;
        if (headNext) m_newest = it->first;
        m_lists->release(it->second.slot);
        unsort.erase(it);
        if (headNext) {
            found = true;
            break;
        }
    }
    if (found) {
        CV_LOG(LOG_INFO, "[%p], NACK: remove unsort list, find iframe seq: %d success.\n", static_cast<void*>(this),
               static_cast<int>(static_cast<uint16_t>(k)));
        return;
    }
    // No head was reached, so everything is reset and a new key frame requested. The request is
    // left in later because m_mutex is held here.
    clear_all_list();
    later.sendPli = true;
    later.startPli = true;
    CV_LOG(LOG_INFO, "[%p],  unsort list find iframe failed, send pli request iframe.\n", static_cast<void*>(this));
}

// Returns to the state before the first packet. The lists and counters must be reset together:
// with m_started false, unwrap begins again at its base, and old keys would not compare with new
// ones. The output list is left alone, so packets already put in order can still be fetched.
void CNackSender::clear_all_list() {
    m_lists->nack.clear();
    m_lists->keyframes.clear();
    unsort_list_erase_before(INT64_MAX);
    m_oldest = m_expected = m_newest = m_keyAskedUpTo = 0;
    m_started = false;
    m_keySeen = false;
    CV_LOG(LOG_ERR, "[%p], clear all list, need request I frame.\n", static_cast<void*>(this));
}

// Collects the numbers to request now and counts in givenUp those dropped as hopeless. Runs with
// m_mutex held and does nothing if the last scan was less than scanInterval ago.
void CNackSender::get_nack_seqs(std::set<unsigned short>& seqs, int& givenUp) {
    const uint64_t now = nowUs();
    if (static_cast<int64_t>(now - m_lastScan) < m_config.scanInterval) return;
    m_lastScan = now;
    for (auto it = m_lists->nack.begin(); it != m_lists->nack.end();) {
        RtpNackInfo& e = it->second;
        const int32_t alive = static_cast<int32_t>(now - e.firstSeen);
        // Both limits must be exceeded, so a number is not given up on age alone while it has been
        // requested only a few times.
        if (alive > m_config.maxAliveTime && e.req_nack_count > m_config.maxRequestCount) {
            ++givenUp;
            CV_LOG(LOG_ERR, "[%p], drop seq: %d, alive_time: %d, req_nack_count: %d\n", static_cast<void*>(this),
                   static_cast<int>(static_cast<uint16_t>(it->first)), alive, static_cast<int>(e.req_nack_count));
            it = m_lists->nack.erase(it);
            continue;
        }
        // The list is ordered by sequence, not by age: a young entry holds back no older one.
        if (static_cast<int64_t>(now - e.firstSeen) < m_config.minWait) {
            ++it;
            continue;
        }
        // Repeats wait about one round trip, or a third of it from 50 ms upwards, but at least
        // minRequestInterval. An estimate of 30000 and one of 90000 both give 30000 before that
        // minimum is applied.
        const int64_t interval = m_config.rtt < 50000 ? std::max(m_config.minRequestInterval, m_config.rtt)
                                                      : std::max(m_config.minRequestInterval, m_config.rtt / 3);
        if (now - e.lastRequest >= static_cast<uint64_t>(interval)) {
            ++e.req_nack_count;
            e.lastRequest = now;
            // The request carries the 16-bit number again: 2^32 + 65538 goes out as 2.
            seqs.insert(static_cast<unsigned short>(static_cast<uint16_t>(it->first)));
        }
        ++it;
    }
}

// The callback is copied under the lock and called after it is released, so it may call back into
// this object without blocking. Event 0 carries the SSRC, through a pointer that is valid during
// the call alone.
void CNackSender::raisePli() {
    EventProc proc;
    uint32_t ssrc = 0;
    {
        Ostrel::CGuard guard(m_mutex);
        proc = m_proc;
        ssrc = m_ssrc;
    }
    if (!proc.empty()) proc(0, &ssrc, static_cast<int>(sizeof(ssrc)));
}

// Must be called without m_mutex. Stopping comes before starting, so that if one packet asks for
// both, the timer is left running. The first request goes out at once, and the timer repeats it
// after 500 ms.
void CNackSender::runDeferred(const Deferred& later) {
    if (later.stopPli && m_pliTimer.isStarted()) m_pliTimer.stopAndWait();
    if (later.sendPli) raisePli();
    if (later.startPli && !m_pliTimer.isStarted()) {
        m_pliTimer.start(Ostrel::CTimer::Proc(this, &CNackSender::check_send_pli), kPliTimerMs, kPliTimerMs, 0,
                         kTimerTimeoutMs);
    }
}

// NACK timer callback. The decision is made under the lock and carried out after it: giving up on
// a number comes first, then sending requests, then closing the picture-loss timer.
void CNackSender::check_send_nacks(unsigned long) {
    NackEventInfo info;
    int givenUp = 0;
    EventProc proc;
    bool stopPli = false;
    {
        Ostrel::CGuard guard(m_mutex);
        get_nack_seqs(info.seqs, givenUp);
        // One number given up on resets the whole stream. The numbers gathered in this pass are
        // then not sent; a key frame is requested instead.
        if (givenUp > 0) clear_all_list();
        proc = m_proc;
        info.ssrc = m_ssrc;
        if (givenUp == 0 && info.seqs.empty() && m_pliCount >= kPliGiveUpCount) {
            m_pliCount = 0;
            CV_LOG(LOG_ERR, "[%p], PLI: wait iframe over 5s, close timer.\n", static_cast<void*>(this));
            stopPli = true;
        }
    }
    if (givenUp > 0) {
        Deferred later;
        later.sendPli = later.startPli = true;
        runDeferred(later);
    } else if (!info.seqs.empty()) {
        // Event 1 passes a local NackEventInfo, so the receiver has to copy what it wants to keep.
        if (!proc.empty()) proc(1, &info, static_cast<int>(sizeof(NackEventInfo)));
    } else if (stopPli && m_pliTimer.isStarted()) {
        m_pliTimer.stopAndWait();
    }
}

// Picture-loss timer callback: repeats the key frame request until a key packet has been seen. The
// count grows only when a request is really sent, and check_send_nacks reads it to decide when to
// give up.
void CNackSender::check_send_pli(unsigned long) {
    EventProc proc;
    uint32_t ssrc = 0;
    {
        Ostrel::CGuard guard(m_mutex);
        if (m_proc.empty() || m_keySeen) return;
        ++m_pliCount;
        proc = m_proc;
        ssrc = m_ssrc;
    }
    proc(0, &ssrc, static_cast<int>(sizeof(ssrc)));
    CV_LOG(LOG_WARN, "[%p], PLI: wait iframe over 500 ms, send again.\n", static_cast<void*>(this));
}

CNackSender::CNackSenderFactory::CNackSenderFactory() { registerFactory(INackSender::interfaceName()); }
CNackSender::CNackSenderFactory::~CNackSenderFactory() { unregisterFactory(INackSender::interfaceName()); }
const char* CNackSender::CNackSenderFactory::serverKind() { return "Local"; }
INackSender* CNackSender::CNackSenderFactory::create(int nackPeriodMs, unsigned int ssrc, int maxListSize,
                                                     bool startTimer) {
    return CNackSender::create(nackPeriodMs, ssrc, maxListSize, startTimer);
}

} // namespace Corvalent
} // namespace Norvi

// A further call writes the log line again but builds no second factory.
extern "C" void initCorvalentNackSenderComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentNackSenderComponent \n");
    // Built on the first call, also when two threads make it; destroyed, and so
    // unregistered, at process exit.
    static Norvi::Corvalent::CNackSender::CNackSenderFactory factory;
    (void)factory;
}
