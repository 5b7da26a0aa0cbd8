/*
 * Parses and builds RTCP packets: sender and receiver reports, SDES, BYE, feedback and extended
 * reports. Readers first check the common header and cut off padding, then take the fields in wire
 * order and answer with a status; output may be partly filled when that status is not ok. Writers
 * work in the caller's buffer and return the packet's size, or 0 when the arguments or the
 * capacity do not allow a packet. The remaining functions do the arithmetic behind the fields: NTP
 * time, loss, NACK packing and round-trip time.
 */
#include "Protocol/Rtcp/RtcpPackets.h"

#include <cstring>

namespace Norvi {
namespace Corvalent {
namespace rtcp {

// The upper 32 bits are NTP seconds, the lower 32 a binary fraction of a second. 1500000 gives
// kNtpUnixOffset + 1 seconds and fraction 0x80000000, one half. The remainder is below 2^20, so
// shifting it by 32 cannot overflow, and times before 1970 are held at the Unix epoch.
uint64_t ntpFromUnixMicros(int64_t micros) {
    if (micros < 0) micros = 0;
    const uint64_t sec = uint64_t(micros) / 1000000 + kNtpUnixOffset;
    const uint64_t us = uint64_t(micros) % 1000000;
    return ((sec & 0xFFFFFFFFu) << 32) | ((us << 32) / 1000000);
}

uint64_t ntpFromUnixSeconds(double seconds) {
    // Written as a negated comparison so that NaN also ends here; converting it to an integer
    // would be undefined. Zero and negative times give 0, not the epoch's NTP value that
    // ntpFromUnixMicros gives.
    if (!(seconds > 0)) return 0;
    const uint64_t whole = static_cast<uint64_t>(seconds);
    const double frac = seconds - double(whole);
    uint64_t f = static_cast<uint64_t>(frac * 4294967296.0);
    if (f > 0xFFFFFFFFu) f = 0xFFFFFFFFu;
    return (((whole + kNtpUnixOffset) & 0xFFFFFFFFu) << 32) | f;
}

const char* rtcpStatusText(RtcpStatus s) {
    switch (s) {
    case RtcpStatus::ok: return "ok";
    case RtcpStatus::truncated: return "truncated";
    case RtcpStatus::badHeader: return "bad header";
    case RtcpStatus::malformed: return "malformed";
    }
    return "?";
}

// Expresses the interval's loss in 1/256 steps: 5 lost of 100 gives 1280 / 100 = 12. Losing
// everything gives 256, which does not fit the byte and is sent as 255. A negative loss, as
// duplicates can cause, reads as 0.
uint8_t rtcpFractionLost(int64_t lostInterval, uint64_t expectedInterval) {
    if (expectedInterval == 0 || lostInterval <= 0) return 0;
    const uint64_t lost = uint64_t(lostInterval) > expectedInterval ? expectedInterval : uint64_t(lostInterval);
    const uint64_t f = (lost << 8) / expectedInterval;
    return static_cast<uint8_t>(f > 255 ? 255 : f);
}

// Limits the total to what a signed 24-bit field can hold, -8388608 to 8388607. Without it the
// mask in writeBlock would cut off high bits and could flip the sign.
int32_t rtcpCumulativeLost(int64_t lost) {
    if (lost > 0x7FFFFF) return 0x7FFFFF;
    if (lost < -0x800000) return -0x800000;
    return static_cast<int32_t>(lost);
}

namespace {

// Frames the packet and checks its type; content ends before any padding.
RtcpStatus frame(const uint8_t* p, size_t len, uint8_t pt, RtcpCommonHeader& h, size_t& contentLen) {
    const RtpHeaderStatus s = readRtcpCommonHeader(p, len, h);
    if (s == RtpHeaderStatus::truncated) return RtcpStatus::truncated;
    if (s != RtpHeaderStatus::ok) return RtcpStatus::badHeader;
    if (h.packetType != pt) return RtcpStatus::badHeader;
    // The last byte of a padded packet counts the padding bytes, itself included: a 32-byte packet
    // ending in 4 has 28 bytes of content, header included.
    contentLen = h.packetLen - (h.padding ? p[h.packetLen - 1] : 0);
    return RtcpStatus::ok;
}

ReportBlock readBlock(ByteReader& r) {
    ReportBlock b;
    b.ssrc = r.u32();
    b.fractionLost = r.u8();
    const uint32_t lost = r.u24();
    // Extends the sign of the 24-bit field: 0xFFFFFF becomes 16777215 - 16777216 = -1.
    b.cumulativeLost = (lost & 0x800000) ? int32_t(lost) - 0x1000000 : int32_t(lost);
    b.extendedMax = r.u32();
    b.jitter = r.u32();
    b.lsr = r.u32();
    b.dlsr = r.u32();
    return b;
}

void writeBlock(ByteWriter& w, const ReportBlock& b) {
    w.u32(b.ssrc);
    w.u8(b.fractionLost);
    // Clamping comes before the mask, which then drops only copies of the sign bit; -1 is written
    // as 0xFFFFFF and readBlock turns it back into -1.
    w.u24(static_cast<uint32_t>(rtcpCumulativeLost(b.cumulativeLost)) & 0xFFFFFF);
    w.u32(b.extendedMax);
    w.u32(b.jitter);
    w.u32(b.lsr);
    w.u32(b.dlsr);
}

} // namespace

RtcpStatus readSenderReport(const uint8_t* p, size_t len, SenderReport& out) {
    RtcpCommonHeader h;
    size_t n = 0;
    RtcpStatus s = frame(p, len, kPtSr, h, n);
    if (s != RtcpStatus::ok) return s;
    // All blocks the header announces must fit the content before anything is stored, so a count
    // that is too high leaves out untouched. Bytes after the last block are ignored.
    if (n < kSrMinLen + kReportBlockLen * h.count) return RtcpStatus::truncated;
    ByteReader r(p + kRtcpCommonHeaderLen, n - kRtcpCommonHeaderLen);
    out.ssrc = r.u32();
    out.ntp = r.u64();
    out.rtpTimestamp = r.u32();
    out.packetCount = r.u32();
    out.octetCount = r.u32();
    out.blockCount = h.count;
    for (unsigned i = 0; i < h.count; ++i) out.blocks[i] = readBlock(r);
    return r.failed() ? RtcpStatus::truncated : RtcpStatus::ok;
}

RtcpStatus readReceiverReport(const uint8_t* p, size_t len, ReceiverReport& out) {
    RtcpCommonHeader h;
    size_t n = 0;
    RtcpStatus s = frame(p, len, kPtRr, h, n);
    if (s != RtcpStatus::ok) return s;
    if (n < kRrMinLen + kReportBlockLen * h.count) return RtcpStatus::truncated;
    ByteReader r(p + kRtcpCommonHeaderLen, n - kRtcpCommonHeaderLen);
    out.ssrc = r.u32();
    out.blockCount = h.count;
    for (unsigned i = 0; i < h.count; ++i) out.blocks[i] = readBlock(r);
    return r.failed() ? RtcpStatus::truncated : RtcpStatus::ok;
}

RtcpStatus readSdes(const uint8_t* p, size_t len, std::vector<SdesChunk>& chunks) {
    chunks.clear();
    RtcpCommonHeader h;
    size_t n = 0;
    RtcpStatus s = frame(p, len, kPtSdes, h, n);
    if (s != RtcpStatus::ok) return s;
    // Starting just past the 4-byte header keeps the reader's position modulo 4 equal to the
    // packet's, which the alignment step below relies on.
    ByteReader r(p + kRtcpCommonHeaderLen, n - kRtcpCommonHeaderLen);
    for (unsigned c = 0; c < h.count; ++c) {
        // Each chunk starts on a word boundary of the packet.
        if (r.pos() % 4) r.skip(4 - r.pos() % 4);
        SdesChunk chunk;
        chunk.ssrc = r.u32();
        if (r.failed()) return RtcpStatus::truncated;
        for (;;) {
            const uint8_t type = r.u8();
            if (r.failed()) return RtcpStatus::truncated;
            // The end mark is a single byte with no length after it, so it has to be tested before
            // the length is read.
            if (type == kSdesEnd) break;
            SdesItem item;
            item.type = type;
            item.length = r.u8();
            item.text = r.bytes(item.length);
            if (r.failed()) return RtcpStatus::truncated;
            chunk.items.push_back(item);
        }
        // A chunk is added only after its end mark was read. When a later chunk is cut short, the
        // caller gets truncated together with the complete chunks before it.
        chunks.push_back(std::move(chunk));
    }
    return RtcpStatus::ok;
}

RtcpStatus readBye(const uint8_t* p, size_t len, Bye& out) {
    RtcpCommonHeader h;
    size_t n = 0;
    RtcpStatus s = frame(p, len, kPtBye, h, n);
    if (s != RtcpStatus::ok) return s;
    ByteReader r(p + kRtcpCommonHeaderLen, n - kRtcpCommonHeaderLen);
    out.ssrcCount = h.count;
    for (unsigned i = 0; i < h.count; ++i) out.ssrcs[i] = r.u32();
    if (r.failed()) return RtcpStatus::truncated;
    out.reason = nullptr;
    out.reasonLength = 0;
    // The reason is optional, and only leftover content shows that it is present. Missing SSRCs
    // report truncated, while a reason longer than the content reports malformed.
    if (r.left() > 0) {
        out.reasonLength = r.u8();
        out.reason = r.bytes(out.reasonLength);
        if (r.failed()) return RtcpStatus::malformed;
    }
    return RtcpStatus::ok;
}

namespace {

// A null pt accepts both feedback types; otherwise only the given one passes. That choice is why
// this does its own header check instead of calling frame, which takes exactly one type.
RtcpStatus readFeedbackOf(const uint8_t* p, size_t len, const uint8_t* pt, Feedback& out) {
    RtcpCommonHeader h;
    const RtpHeaderStatus hs = readRtcpCommonHeader(p, len, h);
    if (hs == RtpHeaderStatus::truncated) return RtcpStatus::truncated;
    if (hs != RtpHeaderStatus::ok) return RtcpStatus::badHeader;
    if (pt ? h.packetType != *pt : (h.packetType != kPtRtpfb && h.packetType != kPtPsfb)) return RtcpStatus::badHeader;
    const size_t n = h.packetLen - (h.padding ? p[h.packetLen - 1] : 0);
    if (n < kFeedbackMinLen) return RtcpStatus::truncated;
    // Feedback packets carry their format number in the header field that holds the block count in
    // reports.
    out.fmt = h.count;
    out.senderSsrc = loadBe32(p + 4);
    out.mediaSsrc = loadBe32(p + 8);
    // Points into the caller's packet, so p must stay alive and unchanged while out.fci is used.
    out.fci = p + kFeedbackMinLen;
    out.fciLen = n - kFeedbackMinLen;
    return RtcpStatus::ok;
}

} // namespace

RtcpStatus readFeedback(const uint8_t* p, size_t len, Feedback& out) { return readFeedbackOf(p, len, nullptr, out); }

RtcpStatus readNack(const uint8_t* p, size_t len, Feedback& out) {
    const uint8_t pt = kPtRtpfb;
    RtcpStatus s = readFeedbackOf(p, len, &pt, out);
    if (s != RtcpStatus::ok) return s;
    if (out.fmt != kFmtNack) return RtcpStatus::badHeader;
    if (out.fciLen == 0 || out.fciLen % kNackEntryLen) return RtcpStatus::malformed;
    return RtcpStatus::ok;
}

RtcpStatus readPli(const uint8_t* p, size_t len, Feedback& out) {
    const uint8_t pt = kPtPsfb;
    RtcpStatus s = readFeedbackOf(p, len, &pt, out);
    if (s != RtcpStatus::ok) return s;
    return out.fmt == kFmtPli ? RtcpStatus::ok : RtcpStatus::badHeader;
}

// Bit k of blp stands for sequence pid + k + 1, modulo 65536: pid 65535 with blp 0x0003 yields
// 65535, 0, 1. The 17 places hold pid and all 16 bits, and the return value says how many are
// filled.
unsigned nackEntrySeqs(NackEntry e, uint16_t out[17]) {
    unsigned n = 0;
    out[n++] = e.pid;
    for (unsigned k = 0; k < 16; ++k)
        if (e.blp & (1u << k)) out[n++] = static_cast<uint16_t>(e.pid + k + 1);
    return n;
}

XrBlockReader::XrBlockReader(const uint8_t* p, size_t len) : m_reader(nullptr, 0) {
    RtcpCommonHeader h;
    size_t n = 0;
    m_status = frame(p, len, kPtXr, h, n);
    if (m_status != RtcpStatus::ok) return;
    if (n < kXrMinLen) {
        m_status = RtcpStatus::truncated;
        return;
    }
    m_ssrc = loadBe32(p + 4);
    m_reader = ByteReader(p + kXrMinLen, n - kXrMinLen);
}

// False means the blocks are used up or the packet is bad, and m_status tells the two apart. Once
// it is not ok, every later call returns false as well.
bool XrBlockReader::next(XrBlock& out) {
    if (m_status != RtcpStatus::ok || m_reader.left() == 0) return false;
    if (m_reader.left() < kXrBlockHeadLen) {
        m_status = RtcpStatus::malformed;
        return false;
    }
    out.type = m_reader.u8();
    out.typeSpecific = m_reader.u8();
    // The length field counts 32-bit words after the block's head, so 2 means an 8-byte body.
    out.bodyLen = 4 * size_t(m_reader.u16());
    if (out.bodyLen > m_reader.left()) {
        m_status = RtcpStatus::malformed;
        return false;
    }
    out.body = m_reader.bytes(out.bodyLen);
    return true;
}

RtcpStatus readRrtr(const XrBlock& b, uint64_t& ntp) {
    if (b.type != kXrRrtr) return RtcpStatus::badHeader;
    if (b.bodyLen != 8) return RtcpStatus::malformed;
    ntp = loadBeN(b.body, 8);
    return RtcpStatus::ok;
}

RtcpStatus dlrrCount(const XrBlock& b, size_t& count) {
    count = 0;
    if (b.type != kXrDlrr) return RtcpStatus::badHeader;
    if (b.bodyLen % kDlrrSubBlockLen) return RtcpStatus::malformed;
    count = b.bodyLen / kDlrrSubBlockLen;
    return RtcpStatus::ok;
}

// Does no bounds check: i must be below the count that dlrrCount returned with ok for the same
// block.
DlrrSubBlock dlrrAt(const XrBlock& b, size_t i) {
    const uint8_t* q = b.body + kDlrrSubBlockLen * i;
    DlrrSubBlock d;
    d.ssrc = loadBe32(q);
    d.lrr = loadBe32(q + 4);
    d.dlrr = loadBe32(q + 8);
    return d;
}

uint32_t rttMsFromDlrr(uint32_t nowMiddle32, uint32_t lrr, uint32_t dlrr) {
    if (lrr == 0) return 0;  // no RRTR was ever seen by the peer
    // All three values are in 1/65536 s, and unsigned subtraction stays right when the clock's
    // middle bits wrap. Now 0x30000, lrr 0x10000 and dlrr 0x18000 leave 0x8000, which is 500 ms.
    const uint32_t rtt = nowMiddle32 - lrr - dlrr;
    // A reply older than our clock (wrapped negative) or beyond the bound
    // is clamped before scaling, so the product stays in range.
    constexpr uint32_t kMaxUnits = (kMaxRttMs / 1000) * 65536u;
    if (rtt >= 0x80000000u) return 0;
    const uint64_t units = rtt > kMaxUnits ? kMaxUnits : rtt;
    return static_cast<uint32_t>(units * 1000 / 65536);
}

size_t sizeOfSenderReport(unsigned blocks) { return kSrMinLen + kReportBlockLen * blocks; }
size_t sizeOfReceiverReport(unsigned blocks) { return kRrMinLen + kReportBlockLen * blocks; }

size_t writeSenderReport(uint8_t* buf, size_t cap, const SenderInfo& info, const ReportBlock* blocks, unsigned n) {
    // The count must fit its header field, and a null blocks pointer is accepted only when n is 0.
    if (n > kMaxCount || (n && !blocks)) return 0;
    const size_t size = sizeOfSenderReport(n);
    if (!buf || cap < size || !writeRtcpCommonHeader(buf, cap, false, n, kPtSr, size)) return 0;
    ByteWriter w(buf + kRtcpCommonHeaderLen, size - kRtcpCommonHeaderLen);
    w.u32(info.ssrc);
    w.u64(info.ntp);
    w.u32(info.rtpTimestamp);
    w.u32(info.packetCount);
    w.u32(info.octetCount);
    for (unsigned i = 0; i < n; ++i) writeBlock(w, blocks[i]);
    return w.failed() ? 0 : size;
}

size_t writeReceiverReport(uint8_t* buf, size_t cap, uint32_t ssrc, const ReportBlock* blocks, unsigned n) {
    if (n > kMaxCount || (n && !blocks)) return 0;
    const size_t size = sizeOfReceiverReport(n);
    if (!buf || cap < size || !writeRtcpCommonHeader(buf, cap, false, n, kPtRr, size)) return 0;
    ByteWriter w(buf + kRtcpCommonHeaderLen, size - kRtcpCommonHeaderLen);
    w.u32(ssrc);
    for (unsigned i = 0; i < n; ++i) writeBlock(w, blocks[i]);
    return w.failed() ? 0 : size;
}

namespace {
// Bytes of a chunk whose SSRC and items take used bytes: the end byte, then zeros to a word.
size_t chunkEnd(size_t used) { return (used + 1 + 3) & ~size_t(3); }
} // namespace

size_t writeSdes(uint8_t* buf, size_t cap, uint32_t ssrc, const SdesItem* items, size_t n) {
    const size_t head = kRtcpCommonHeaderLen + 4;
    if (!buf || cap < chunkEnd(head)) return 0;
    size_t used = head;
    for (size_t i = 0; i < n; ++i) {
        const SdesItem& it = items[i];
        // Stops at the first unusable item instead of skipping it. The items before it are still
        // sent, and with none left the packet carries just the SSRC.
        if (it.type == kSdesEnd || (it.length && !it.text)) break;
        const size_t next = used + 2 + it.length;
        // Measured with the end byte and padding included, so closing the chunk always fits. The
        // second bound comes from the header's 16-bit length, which counts words minus one and so
        // allows 65536 words at most.
        if (chunkEnd(next) > cap || chunkEnd(next) > 4 * (size_t(0xFFFF) + 1)) break;
        buf[used] = it.type;
        buf[used + 1] = it.length;
        if (it.length) std::memcpy(buf + used + 2, it.text, it.length);
        used = next;
    }
    const size_t size = chunkEnd(used);
    // These zeros are both the end mark and the padding. A 5-byte text after the 8 head bytes
    // makes used 15 and size 16, one zero; a 6-byte text makes 16 and 20, four zeros.
    std::memset(buf + used, 0, size - used);
    storeBe32(buf + kRtcpCommonHeaderLen, ssrc);
    return writeRtcpCommonHeader(buf, cap, false, 1, kPtSdes, size) ? size : 0;
}

size_t writeBye(uint8_t* buf, size_t cap, const uint32_t* ssrcs, unsigned n, const uint8_t* reason,
                uint8_t reasonLength) {
    if (n > kMaxCount || (n && !ssrcs)) return 0;
    const size_t base = kRtcpCommonHeaderLen + 4 * size_t(n);
    if (!buf || cap < base) return 0;
    size_t size = base;
    const size_t withReason = (base + 1 + reasonLength + 3) & ~size_t(3);
    // A reason that does not fit is dropped and the BYE goes out without it. With one SSRC, a
    // 5-byte reason needs 8 + 1 + 5 = 14 bytes, rounded up to 16.
    const bool haveReason = reason && reasonLength > 0 && withReason <= cap;
    if (haveReason) size = withReason;
    ByteWriter w(buf + kRtcpCommonHeaderLen, size - kRtcpCommonHeaderLen);
    for (unsigned i = 0; i < n; ++i) w.u32(ssrcs[i]);
    if (haveReason) {
        w.u8(reasonLength);
        w.bytes(reason, reasonLength);
        w.fill(0, w.left());
    }
    if (w.failed() || !writeRtcpCommonHeader(buf, cap, false, n, kPtBye, size)) return 0;
    return size;
}

// Looks only at the last entry, so ascending input packs tightest. 100, 101 and 116 share pid 100
// with bits 0 and 15 set, and 117 opens a new entry. Repeating the last pid adds nothing.
void appendNackSeq(std::vector<NackEntry>& entries, uint16_t seq) {
    if (!entries.empty()) {
        NackEntry& e = entries.back();
        if (seq == e.pid) return;
        // The plain comparison does not follow the wrap: 0 after pid 65535, like any sequence
        // below the last pid, gets an entry of its own.
        if (seq > e.pid && unsigned(seq) - e.pid <= 16) {
            e.blp = static_cast<uint16_t>(e.blp | (1u << (unsigned(seq) - e.pid - 1)));
            return;
        }
    }
    NackEntry e;
    e.pid = seq;
    entries.push_back(e);
}

void nackEntriesFromSeqs(const uint16_t* seqs, size_t n, std::vector<NackEntry>& out) {
    out.clear();
    for (size_t i = 0; i < n; ++i) appendNackSeq(out, seqs[i]);
}

size_t sizeOfNack(size_t entries) { return kFeedbackMinLen + kNackEntryLen * entries; }

size_t writeNack(uint8_t* buf, size_t cap, uint32_t senderSsrc, uint32_t mediaSsrc, const NackEntry* entries,
                 size_t n) {
    if (n == 0 || !entries) return 0;  // a NACK carries one entry at least
    const size_t size = sizeOfNack(n);
    if (!buf || cap < size || !writeRtcpCommonHeader(buf, cap, false, kFmtNack, kPtRtpfb, size)) return 0;
    ByteWriter w(buf + kRtcpCommonHeaderLen, size - kRtcpCommonHeaderLen);
    w.u32(senderSsrc);
    w.u32(mediaSsrc);
    for (size_t i = 0; i < n; ++i) {
        w.u16(entries[i].pid);
        w.u16(entries[i].blp);
    }
    return w.failed() ? 0 : size;
}

size_t writePli(uint8_t* buf, size_t cap, uint32_t senderSsrc, uint32_t mediaSsrc) {
    if (!buf || cap < kFeedbackMinLen ||
        !writeRtcpCommonHeader(buf, cap, false, kFmtPli, kPtPsfb, kFeedbackMinLen))
        return 0;
    storeBe32(buf + 4, senderSsrc);
    storeBe32(buf + 8, mediaSsrc);
    return kFeedbackMinLen;
}

size_t writeXrRrtr(uint8_t* buf, size_t cap, uint32_t ssrc, uint64_t ntp) {
    if (!buf || cap < kRrtrLen || !writeRtcpCommonHeader(buf, cap, false, 0, kPtXr, kRrtrLen)) return 0;
    ByteWriter w(buf + kRtcpCommonHeaderLen, kRrtrLen - kRtcpCommonHeaderLen);
    w.u32(ssrc);
    w.u8(kXrRrtr);
    w.u8(0);
    // Two words of body, the 8-byte NTP time that readRrtr insists on.
    w.u16(2);
    w.u64(ntp);
    return w.failed() ? 0 : kRrtrLen;
}

size_t writeXrDlrr(uint8_t* buf, size_t cap, uint32_t ssrc, const DlrrSubBlock* subs, size_t n) {
    if (n && !subs) return 0;
    const size_t body = kDlrrSubBlockLen * n;
    const size_t size = kXrMinLen + kXrBlockHeadLen + body;
    // The block length is a 16-bit word count, so the body is checked before being narrowed. At
    // three words per sub-block that allows 21845; n of 0 writes an empty block, which dlrrCount
    // reads as 0.
    if (body / 4 > 0xFFFF || !buf || cap < size || !writeRtcpCommonHeader(buf, cap, false, 0, kPtXr, size)) return 0;
    ByteWriter w(buf + kRtcpCommonHeaderLen, size - kRtcpCommonHeaderLen);
    w.u32(ssrc);
    w.u8(kXrDlrr);
    w.u8(0);
    w.u16(static_cast<unsigned>(body / 4));
    for (size_t i = 0; i < n; ++i) {
        w.u32(subs[i].ssrc);
        w.u32(subs[i].lrr);
        w.u32(subs[i].dlrr);
    }
    return w.failed() ? 0 : size;
}

} // namespace rtcp
} // namespace Corvalent
} // namespace Norvi
