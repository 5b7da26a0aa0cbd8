// CRtcpParser: the session's RTCP reports and feedback, on the per-packet
// readers and writers of Protocol/Rtcp/RtcpPackets.
#include "Corvalent/Protocol/RtcpParser.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/Time.h"
#include "Protocol/Rtcp/RtcpPackets.h"

namespace Norvi {
namespace Corvalent {

using namespace rtcp;

namespace {

constexpr int kDefaultTimeZone = 13;
// Valid indexes run from 0 to kTimeZoneCount - 1, so setTimeZone accepts 39 and refuses 40.
constexpr int kTimeZoneCount = 40;
// Early lower bounds, not the final say on fit: an SR without blocks takes 28 bytes, an RR with
// one block 32, and what follows them needs more. The writers check the real size and return 0
// when it does not fit.
constexpr unsigned kSrRoom = 32;
constexpr unsigned kRrRoom = 36;
const char kFallbackCname[] = "ZIDorivi";
// A long NACK from a peer logs this many entries, then a count.
constexpr size_t kNackLogLines = 16;

// Wall clock, because NTP timestamps are absolute. Waiting times such as DLSR are measured on the
// steady clock instead, which a clock adjustment does not move.
uint64_t ntpNow() { return ntpFromUnixMicros(Ostrel::CTime::realtimeMicros()); }

// A failed call or an empty host name gives the fallback, so the CNAME always has text. The final
// byte is forced to zero because gethostname may leave a truncated name unterminated.
std::string hostCname() {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) name[0] = 0;
    name[sizeof(name) - 1] = 0;
    return name[0] ? std::string(name) : std::string(kFallbackCname);
}

// The sequence numbers peers asked for: one bit per number, so a NACK
// allocates nothing and the drain is in ascending order.
class LostSet {
public:
    // 1024 words of 64 bits cover all 65536 sequence numbers, allocated once here; insert, clear
    // and drain never resize them.
    LostSet() : m_words(kWords, 0) {}
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // The upper ten bits of the number pick the word and the lower six the bit: 130 is word 2, bit
    // 2. A 16-bit argument cannot index past the last word.
    bool contains(uint16_t s) const { return (m_words[s >> 6] >> (s & 63)) & 1; }
    void insert(uint16_t s) {
        uint64_t& w = m_words[s >> 6];
        const uint64_t bit = uint64_t(1) << (s & 63);
        // A number that is already present changes nothing, so m_count stays the count of distinct
        // numbers however often a peer repeats a request.
        if (!(w & bit)) {
            w |= bit;
            ++m_count;
            m_lo = std::min(m_lo, size_t(s >> 6));
            m_hi = std::max(m_hi, size_t(s >> 6));
        }
    }
    void clear() {
        // Needed for more than speed: while the set is empty m_lo is 1024 and m_hi is 0, which
        // would hand std::fill a reversed range.
        if (!m_count) return;
        std::fill(m_words.begin() + m_lo, m_words.begin() + m_hi + 1, 0);
        m_count = 0;
        m_lo = kWords;
        m_hi = 0;
    }
    // Appends every number in ascending order and empties the set.
    void drainTo(std::vector<unsigned short>& out) {
        if (!m_count) return;
        out.reserve(out.size() + m_count);
        // Only the words between the lowest and highest number set.
        for (size_t i = m_lo; i <= m_hi; ++i) {
            // Takes the lowest set bit, then w &= w - 1 removes it. Word 2 holding binary 1010
            // yields 129, then 131. The loop condition also keeps zero away from __builtin_ctzll,
            // whose result is undefined there. The order is numeric and ignores wrap: 0 comes out
            // before 65535.
            uint64_t w = m_words[i];
            while (w) {
                const unsigned b = unsigned(__builtin_ctzll(w));
                out.push_back(static_cast<unsigned short>(i * 64 + b));
                w &= w - 1;
            }
            m_words[i] = 0;
        }
        // Back to the empty state: with m_lo above and m_hi below every possible word, the min and
        // max of the next insert both land on its word.
        m_count = 0;
        m_lo = kWords;
        m_hi = 0;
    }

private:
    static constexpr size_t kWords = 65536 / 64;
    std::vector<uint64_t> m_words;
    size_t m_count = 0;
    size_t m_lo = kWords;  // lowest and highest word with a bit set
    size_t m_hi = 0;
};

} // namespace

// State behind the public methods, guarded by lock. The helpers here do not lock; their callers
// hold the lock, except the constructor, which runs before another thread can have the object.
struct CRtcpParser::Internal {
    mutable Ostrel::CMutex lock;
    uint32_t localSsrc = 0;
    uint32_t peerSsrc = 0;
    rr_statistic_t rr;
    sr_statistic_t sr;
    // Order matters: writeSdes stops at the first item that does not fit, so earlier ones have
    // priority. The constructor and reset() put the CNAME first.
    std::vector<std::vector<uint8_t>> sdesItems;  // type, length, text
    std::vector<rtcp_pack_t> packets;
    int timeZone = kDefaultTimeZone;
    // Middle 32 bits of the NTP time in the peer's last valid SR, sent back in our RR so that the
    // peer can work out the round trip. haveLsr is a separate flag because 0 is also a possible
    // value.
    uint32_t lsr = 0;
    bool haveLsr = false;
    int64_t lsrArrivalMicros = 0;  // steady clock
    std::vector<RtcpInfo> types;
    LostSet lost;
    ParseStatus status = PARSE_OK;
    // Reused by every report so building allocates nothing.
    std::vector<SdesItem> sdesView;
    std::vector<NackEntry> nackEntries;

    void addCname() {
        const std::string cname = hostCname();
        // The SDES length field is one byte, so a longer name would be cut to 255 bytes.
        addItem(kSdesCname, static_cast<uint8_t>(cname.size() > 255 ? 255 : cname.size()), cname.data());
    }
    // Copies the text, so the caller's buffer is free afterwards. The text must not be null;
    // addSDESItem checks that for outside callers.
    void addItem(uint8_t type, uint8_t length, const char* text) {
        std::vector<uint8_t> item(2 + size_t(length));
        item[0] = type;
        item[1] = length;
        std::memcpy(item.data() + 2, text, length);
        sdesItems.push_back(std::move(item));
        // Grown here, when an item is added, so that the push_back calls in writeSdesChunk find
        // enough capacity.
        sdesView.reserve(sdesItems.size());
    }
    // Rebuilds the views for each report. They point into sdesItems, so they hold only while the
    // lock keeps that list unchanged.
    size_t writeSdesChunk(uint8_t* buf, size_t cap) {
        sdesView.clear();
        for (const auto& it : sdesItems) {
            SdesItem v;
            v.type = it[0];
            v.length = it[1];
            v.text = it.data() + 2;
            sdesView.push_back(v);
        }
        return writeSdes(buf, cap, localSsrc, sdesView.data(), sdesView.size());
    }
    size_t writeSr(uint8_t* buf, size_t cap) const {
        SenderInfo info;
        info.ssrc = localSsrc;
        // A time supplied through updateInfo wins, so that it can match the RTP timestamp given
        // with it; zero or a negative value means the current time.
        info.ntp = sr.ntp_time > 0 ? ntpFromUnixSeconds(sr.ntp_time) : ntpNow();
        info.rtpTimestamp = sr.rtp_timestamp;
        info.packetCount = sr.packet_count;
        info.octetCount = sr.octet_count;
        return writeSenderReport(buf, cap, info, nullptr, 0);
    }
    size_t writeRr(uint8_t* buf, size_t cap) const {
        ReportBlock b;
        b.ssrc = rr.ssrc;
        b.fractionLost = rtcpFractionLost(rr.lost_interval, rr.expected_interval);
        b.cumulativeLost = rtcpCumulativeLost(int64_t(rr.lost));
        b.extendedMax = rr.extended_max;
        b.jitter = rr.jitter;
        // Until an SR has arrived, LSR and DLSR both stay 0, which is how RFC 3550 says that there
        // is none to refer to.
        if (haveLsr) {
            b.lsr = lsr;
            int64_t waited = Ostrel::CTime::steadyMicros() - lsrArrivalMicros;
            // A negative wait would turn into a huge number in the unsigned conversion below.
            if (waited < 0) waited = 0;
            // Microseconds to 1/65536 s: a wait of 1,500,000 gives 98304, which is 1.5 s. The
            // field is full after 65536 s, about 18 hours, and is then held at its maximum instead
            // of wrapping.
            const uint64_t units = uint64_t(waited) * 65536 / 1000000;
            b.dlsr = units > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(units);
        }
        return writeReceiverReport(buf, cap, localSsrc, &b, 1);
    }
    // Queues an event until getRtcpType collects it. At kMaxRecords the older records are kept and
    // new ones dropped, so a caller that does not collect cannot make the list grow without end.
    void record(const void* self, uint32_t type, bool withValue = false, uint32_t value = 0) {
        if (types.size() >= kMaxRecords) {
            if (types.size() == kMaxRecords)
                CV_LOG(LOG_WARN, "[%p], rtcp records not fetched, %zu kept, later ones dropped.\n", self, types.size());
            return;
        }
        types.emplace_back(type, withValue, value);
    }
    // Feedback acts only when it names our media and comes from our peer
    // (an unknown peer, 0, is not checked).
    bool forUs(const Feedback& fb) const {
        // The media SSRC has to match even while the peer is still unknown.
        return fb.mediaSsrc == localSsrc && (peerSsrc == 0 || fb.senderSsrc == peerSsrc);
    }
    bool parseOne(const void* self, const uint8_t* p, const RtcpCommonHeader& h);
};

CRtcpParser::CRtcpParser(unsigned int localSsrc) : m_internal(new Internal) {
    m_internal->localSsrc = localSsrc;
    m_internal->addCname();
}

CRtcpParser::~CRtcpParser() = default;

// Returns -1 for null or empty text. An item goes into each later SR and RR compound until
// reset(); adding the same type again appends a second item and does not replace the first.
int CRtcpParser::addSDESItem(unsigned char type, unsigned char length, const char* text) {
    if (!text || length == 0) return -1;
    Ostrel::CGuard g(m_internal->lock);
    m_internal->addItem(type, length, text);
    return 0;
}

// Replaces the figures as a whole; null keeps the previous ones. A nonzero packet_count also makes
// getBYEPacket lead with an SR instead of an RR.
void CRtcpParser::updateInfo(const sr_statistic_t* sr) {
    if (!sr) return;
    Ostrel::CGuard g(m_internal->lock);
    m_internal->sr = *sr;
}

void CRtcpParser::updateInfo(const rr_statistic_t* rr) {
    if (!rr) return;
    Ostrel::CGuard g(m_internal->lock);
    m_internal->rr = *rr;
}

// Restores the statistics and the SDES list with its CNAME. The SSRCs, the last SR's time, the
// lost numbers, the uncollected records and the packet list are left as they are.
void CRtcpParser::reset() {
    Ostrel::CGuard g(m_internal->lock);
    m_internal->sr = sr_statistic_t();
    m_internal->rr = rr_statistic_t();
    m_internal->sdesItems.clear();
    m_internal->addCname();
}

// Builds SR plus SDES. room is the capacity on entry and the bytes written on success. On failure
// the result is null and room is unchanged, but the buffer may already hold the first packet.
unsigned char* CRtcpParser::getSRPacket(unsigned char* buffer, unsigned int& room) {
    if (!buffer || room < kSrRoom) return nullptr;
    Ostrel::CGuard g(m_internal->lock);
    const size_t a = m_internal->writeSr(buffer, room);
    if (!a) return nullptr;
    const size_t b = m_internal->writeSdesChunk(buffer + a, room - a);
    if (!b) return nullptr;
    room = static_cast<unsigned>(a + b);
    return buffer;
}

// Same contract as getSRPacket, with an RR carrying one report block in front of the SDES chunk.
unsigned char* CRtcpParser::getRRPacket(unsigned char* buffer, unsigned int& room) {
    if (!buffer || room < kRrRoom) return nullptr;
    Ostrel::CGuard g(m_internal->lock);
    const size_t a = m_internal->writeRr(buffer, room);
    if (!a) return nullptr;
    const size_t b = m_internal->writeSdesChunk(buffer + a, room - a);
    if (!b) return nullptr;
    room = static_cast<unsigned>(a + b);
    return buffer;
}

unsigned char* CRtcpParser::getBYEPacket(unsigned char* buffer, unsigned int& room, const char* reason,
                                         unsigned char reasonLength) {
    if (!buffer) return nullptr;
    Ostrel::CGuard g(m_internal->lock);
    Internal& s = *m_internal;
    // A compound has to open with a report, so the BYE follows an SR if we have sent packets and
    // an RR otherwise.
    const bool sender = s.sr.packet_count != 0;
    if (room < (sender ? kSrRoom : kRrRoom)) return nullptr;
    const size_t a = sender ? s.writeSr(buffer, room) : s.writeRr(buffer, room);
    if (!a) return nullptr;
    const uint32_t ssrc = s.localSsrc;
    const size_t b = writeBye(buffer + a, room - a, &ssrc, 1, reinterpret_cast<const uint8_t*>(reason),
                              reason ? reasonLength : 0);
    if (!b) return nullptr;
    room = static_cast<unsigned>(a + b);
    return buffer;
}

unsigned char* CRtcpParser::getNACKPacket(const std::set<unsigned short>& seqs, unsigned char* buffer,
                                          unsigned int& room) {
    // Asks for room for the worst case, one entry per number; packing can only lower that.
    if (!buffer || seqs.empty() || room < sizeOfNack(seqs.size())) return nullptr;
    Ostrel::CGuard g(m_internal->lock);
    Internal& s = *m_internal;
    std::vector<NackEntry>& entries = s.nackEntries;
    entries.clear();
    // The set iterates in ascending order, as appendNackSeq requires. For 100, 101 and 117, the
    // second sets bit 0 of the entry for 100, while 117 is 17 above it and opens a new entry.
    for (unsigned short q : seqs) appendNackSeq(entries, q);
    CV_LOG(LOG_INFO, "[%p], rtcpbuild nack sender_ssrc: %u, media_ssrc: %u\n", static_cast<void*>(this),
           s.localSsrc, s.peerSsrc);
    const size_t n = writeNack(buffer, room, s.localSsrc, s.peerSsrc, entries.data(), entries.size());
    if (!n) return nullptr;
    room = static_cast<unsigned>(n);
    return buffer;
}

// Unlike the report builders, this one and getXRSenderPacket set room to 0 on failure.
unsigned char* CRtcpParser::getPLIPacket(unsigned char* buffer, unsigned int& room) {
    if (!buffer || room < kFeedbackMinLen) {
        room = 0;
        return nullptr;
    }
    Ostrel::CGuard g(m_internal->lock);
    CV_LOG(LOG_INFO, "[%p], rtcpbuild pli sender_ssrc: %u, media_ssrc: %u\n", static_cast<void*>(this),
           m_internal->localSsrc, m_internal->peerSsrc);
    // room is read as the capacity before the assignment replaces it with the packet size. The
    // check above guarantees the 12 bytes a PLI needs.
    room = static_cast<unsigned>(writePli(buffer, room, m_internal->localSsrc, m_internal->peerSsrc));
    CV_LOG(LOG_INFO, "[%p], Request PLI Packet. \n", static_cast<void*>(this));
    return buffer;
}

unsigned char* CRtcpParser::getXRSenderPacket(unsigned char* buffer, unsigned int& room) {
    if (!buffer || room < kRrtrLen) {
        room = 0;
        return nullptr;
    }
    Ostrel::CGuard g(m_internal->lock);
    // The peer returns the middle 32 bits of this time as LRR in a DLRR block, from which parseOne
    // computes the round trip.
    room = static_cast<unsigned>(writeXrRrtr(buffer, room, m_internal->localSsrc, ntpNow()));
    return buffer;
}

// Checks one framed packet's body and acts on it; false ends the compound.
bool CRtcpParser::Internal::parseOne(const void* self, const uint8_t* p, const RtcpCommonHeader& h) {
    const size_t len = h.packetLen;
    RtcpStatus st = RtcpStatus::ok;
    switch (h.packetType) {
    case kPtSr: {
        SenderReport srp;
        st = readSenderReport(p, len, srp);
        // The reader leaves its output unspecified on failure, so no state is touched before this
        // check.
        if (st != RtcpStatus::ok) break;
        lsr = ntpMiddle32(srp.ntp);
        haveLsr = true;
        lsrArrivalMicros = Ostrel::CTime::steadyMicros();
        record(self, RTCP_SR);
        break;
    }
    case kPtRr: {
        ReceiverReport rrp;
        // The report is checked for form only and its blocks are not used, but a malformed one
        // still ends the compound.
        st = readReceiverReport(p, len, rrp);
        break;
    }
    case kPtRtpfb: {
        Feedback fb;
        if (h.count != kFmtNack) {
            st = readFeedback(p, len, fb);
            break;
        }
        st = readNack(p, len, fb);
        // Feedback meant for someone else is not an error: st stays ok, so the packet still counts
        // and parsing goes on.
        if (st != RtcpStatus::ok || !forUs(fb)) break;
        record(self, RTCP_NACK);
        const size_t entries = fb.fciLen / kNackEntryLen;
        bool full = false;
        for (size_t i = 0; i < entries; ++i) {
            const NackEntry e = nackEntryAt(fb, i);
            uint16_t seqs[17];
            const unsigned n = nackEntrySeqs(e, seqs);
            for (unsigned k = 0; k < n; ++k) {
                // At the limit, a number already in the set is no loss, so full is raised only for
                // one that is really dropped. The loop carries on because later numbers may be
                // present already.
                if (lost.size() >= kMaxLostSeqs && !lost.contains(seqs[k])) {
                    full = true;
                    continue;
                }
                lost.insert(seqs[k]);
            }
            // Placed after the inserts, so entries beyond the log limit still reach the set.
            if (i >= kNackLogLines) continue;
            char bits[17];
            // Printed with the lowest bit first, so position k stands for PID + k + 1: a BLP of
            // 0x0005 prints as 101 and thirteen zeros, meaning PID + 1 and PID + 3.
            for (unsigned k = 0; k < 16; ++k) bits[k] = (e.blp >> k) & 1 ? '1' : '0';
            bits[16] = 0;
            CV_LOG(LOG_INFO, "[%p], RTCP-NACK, lost rtp seq:%d/%s.\n", self, int(e.pid), bits);
        }
        if (entries > kNackLogLines)
            CV_LOG(LOG_INFO, "[%p], RTCP-NACK, %zu more entries.\n", self, entries - kNackLogLines);
        if (full)
            CV_LOG(LOG_WARN, "[%p], nack set holds %zu numbers, further numbers dropped.\n", self, lost.size());
        break;
    }
    case kPtPsfb: {
        Feedback fb;
        st = h.count == kFmtPli ? readPli(p, len, fb) : readFeedback(p, len, fb);
        // Other PSFB formats have passed their length check by now and are accepted without
        // effect.
        if (st != RtcpStatus::ok || h.count != kFmtPli || !forUs(fb)) break;
        record(self, RTCP_PLI);
        // A key frame is coming: pending retransmissions are moot.
        lost.clear();
        CV_LOG(LOG_INFO, "[%p], PSFB-FLI, request I Frame.\n", self);
        break;
    }
    case kPtXr: {
        XrBlockReader xr(p, len);
        // Stays 0 when no DLRR sub-block names localSsrc; RTCP_XR is recorded with that value all
        // the same.
        uint32_t rtt = 0;
        bool found = false;
        XrBlock b;
        // Every block is checked against the packet, the first DLRR for us is used.
        while (st == RtcpStatus::ok && xr.next(b)) {
            if (b.type != kXrDlrr || found) continue;
            size_t count = 0;
            st = dlrrCount(b, count);
            for (size_t i = 0; st == RtcpStatus::ok && i < count && !found; ++i) {
                const DlrrSubBlock d = dlrrAt(b, i);
                if (d.ssrc != localSsrc) continue;
                // now and LRR both come from our own clock, and DLRR is a duration, so an offset
                // between the two clocks does not matter. A remainder of 32768 units is 500 ms.
                rtt = rttMsFromDlrr(ntpMiddle32(ntpNow()), d.lrr, d.dlrr);
                found = true;
            }
        }
        // next() returns false both at the end and on a fault, so the reader has to be asked. An
        // error already found by dlrrCount is kept.
        if (st == RtcpStatus::ok) st = xr.status();
        if (st == RtcpStatus::ok) record(self, RTCP_XR, true, rtt);
        break;
    }
    default:
        // SDES, BYE, APP and unknown types pass without a body check here; parseData checks the
        // BYE itself.
        break;
    }
    if (st != RtcpStatus::ok) {
        CV_LOG(LOG_DEBUG, "[%p], rtcp packet pt:%u %s, compound dropped from here.\n", self, unsigned(h.packetType),
               rtcpStatusText(st));
        status = PARSE_MALFORMED;
        return false;
    }
    return true;
}

// Walks the compound and returns how many packets were accepted, which is also the size of the
// packet list. A fault stops the walk, but earlier packets stay listed and their effects stay in
// place; lastParseStatus tells why it stopped. The listed bodies point into data, so that buffer
// must outlive their use.
int CRtcpParser::parseData(const unsigned char* data, unsigned int length, bool strict) {
    const void* self = this;
    Ostrel::CGuard g(m_internal->lock);
    Internal& s = *m_internal;
    // The list never outlives its buffer's parse, also when nothing is parsed.
    s.packets.clear();
    if (!data || length < kRtcpCommonHeaderLen) {
        s.status = PARSE_LENGTH;
        return 0;
    }
    s.status = PARSE_OK;
    size_t offset = 0;
    int count = 0;
    while (offset < length) {
        const uint8_t* p = data + offset;
        const size_t left = length - offset;
        if (left < kRtcpCommonHeaderLen) {
            CV_LOG(LOG_DEBUG, "[%p], rtcp packet length error, expect:%d, actual:%d!\n", self,
                   int(offset + kRtcpCommonHeaderLen), int(length));
            s.status = PARSE_LENGTH;
            break;
        }
        const unsigned version = p[0] >> kRtpVersionShift;
        const bool padding = (p[0] & kRtpPaddingBit) != 0;
        const unsigned pt = p[1];
        // The length field counts 32-bit words minus one: 6 means 28 bytes, an SR without blocks.
        // Even a field of 0 gives 4 bytes, so the offset always advances.
        const size_t packetLen = 4 * (size_t(loadBe16(p + 2)) + 1);
        // Padding is allowed on the last packet of a compound only.
        const bool padOk = !padding || (packetLen == left && p[packetLen - 1] != 0 &&
                                        p[packetLen - 1] <= packetLen - kRtcpCommonHeaderLen);
        // Padding is judged only when the packet fits in the buffer; one that runs past the end is
        // reported as PARSE_LENGTH further down.
        if (version != kRtpVersion || pt < kPtSr || (packetLen <= left && !padOk)) {
            CV_LOG(LOG_DEBUG, "[%p], invalid rtcp packet, checkout rtcp header failed! \n", self);
            CV_LOG(LOG_DEBUG, "[%p], rtcp_hdr_t : count:%02x, p:%02x, version:%02x, pt:%02x\n", self,
                   unsigned(p[0] & kRtcpCountMask), unsigned(padding), version, pt);
            s.status = PARSE_BAD_HEADER;
            break;
        }
        // count is 0 for the first packet only, so strict refuses a compound that opens with SDES,
        // BYE or APP but allows them later.
        if (strict && count == 0 && pt != kPtSr && pt != kPtRr && pt != kPtRtpfb && pt != kPtPsfb && pt != kPtXr) {
            CV_LOG(LOG_DEBUG, "[%p], invalid compound rule!\n", self);
            s.status = PARSE_COMPOUND_RULE;
            break;
        }
        // A packet record holds a 16-bit length; no transport carries more.
        if (packetLen > left || packetLen > 0xFFFF) {
            CV_LOG(LOG_DEBUG, "[%p], rtcp packet length error, expect:%d, actual:%d!\n", self,
                   int(offset + packetLen), int(length));
            s.status = PARSE_LENGTH;
            break;
        }
        RtcpCommonHeader h;
        if (readRtcpCommonHeader(p, packetLen, h) != RtpHeaderStatus::ok) {
            s.status = PARSE_BAD_HEADER;
            break;
        }
        // Runs before the packet is listed, so a malformed one never appears there. parseOne has
        // already set the status.
        if (!s.parseOne(self, p, h)) break;
        rtcp_pack_t pack;
        pack.head[0] = p[0];
        pack.head[1] = p[1];
        // Covers the whole packet with its header, whereas body starts after the header; the body
        // therefore has kRtcpCommonHeaderLen bytes fewer.
        pack.length = static_cast<uint16_t>(packetLen);
        pack.body = p + kRtcpCommonHeaderLen;
        s.packets.push_back(pack);
        offset += packetLen;
        ++count;
        if (pt == kPtBye) {
            Bye bye;
            // The packet was listed and counted above, so both steps are undone when the BYE turns
            // out to be malformed.
            if (readBye(p, packetLen, bye) != RtcpStatus::ok) {
                s.packets.pop_back();
                --count;
                s.status = PARSE_MALFORMED;
                break;
            }
            // With an unknown peer any BYE counts. Otherwise one of its SSRCs must be the peer's,
            // so a BYE that lists none is accepted but not recorded.
            bool fromPeer = s.peerSsrc == 0;
            for (unsigned i = 0; i < bye.ssrcCount; ++i) fromPeer = fromPeer || bye.ssrcs[i] == s.peerSsrc;
            if (fromPeer) s.record(self, RTCP_BYE);
            // Nothing after a BYE is looked at.
            break;
        }
    }
    return count;
}

CRtcpParser::ParseStatus CRtcpParser::lastParseStatus() const {
    Ostrel::CGuard g(m_internal->lock);
    return m_internal->status;
}

void CRtcpParser::clearPackList() {
    Ostrel::CGuard g(m_internal->lock);
    m_internal->packets.clear();
}

// Hands out the live list, not a copy, and takes no lock. parseData and clearPackList change it,
// so neither may run while a caller is reading it.
const std::vector<CRtcpParser::rtcp_pack_t>* CRtcpParser::getPacketList() const { return &m_internal->packets; }

int CRtcpParser::setTimeZone(int index) {
    if (index < 0 || index >= kTimeZoneCount) {
        CV_LOG(LOG_ERR, "[%p], timezone:%d invalid\n", static_cast<void*>(this), index);
        return -1;
    }
    {
        // The guard ends with this block, so the log line is written after the lock is released.
        Ostrel::CGuard g(m_internal->lock);
        m_internal->timeZone = index;
    }
    CV_LOG(LOG_DEBUG, "[%p], settimezone:%d \n", static_cast<void*>(this), index);
    return 0;
}

// Appends to seqs and keeps what it already holds. Each number is handed over once and comes back
// only if a peer asks again.
void CRtcpParser::getLostSeqs(std::vector<unsigned short>& seqs) {
    Ostrel::CGuard g(m_internal->lock);
    m_internal->lost.drainTo(seqs);
}

// Replaces the contents of types, unlike getLostSeqs, and empties the queue so that record() has
// room again.
void CRtcpParser::getRtcpType(std::vector<RtcpInfo>& types) {
    Ostrel::CGuard g(m_internal->lock);
    types = m_internal->types;
    m_internal->types.clear();
}

// 0 means unknown and switches off the sender check for feedback and BYE. The value is also the
// media SSRC in the NACK and PLI packets we build.
void CRtcpParser::setPeerSSRC(unsigned int ssrc) {
    {
        Ostrel::CGuard g(m_internal->lock);
        m_internal->peerSsrc = ssrc;
    }
    CV_LOG(LOG_INFO, "[%p], rtcpbuild set peer_ssrc: %u\n", static_cast<void*>(this), ssrc);
}

void CRtcpParser::getPeerSSRC(unsigned int& ssrc) {
    Ostrel::CGuard g(m_internal->lock);
    ssrc = m_internal->peerSsrc;
}

} // namespace Corvalent
} // namespace Norvi
