#pragma once
// One bounded reader and one writer per RTCP packet kind: SR, RR (RFC 3550
// 6.4), SDES (6.5), BYE (6.6), generic NACK and PLI (RFC 4585 6.2.1, 6.3.1),
// XR with RRTR and DLRR blocks (RFC 3611 4.4, 4.5).
//
// Readers take one whole packet [p, p + len) as readRtcpCommonHeader framed
// it (header included) and check every count and length against it before
// reading; anything but ok leaves the output unspecified. Views point into
// the packet read. Writers put one packet into [buf, buf + cap) and return
// its size, or 0 with nothing promised about the buffer when it does not
// fit. Plain functions, no allocation unless a vector is passed; any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Protocol/Rtp/RtpHeader.h"

namespace Norvi {
namespace Corvalent {
namespace rtcp {

constexpr uint8_t kPtSr = 200;
constexpr uint8_t kPtRr = 201;
constexpr uint8_t kPtSdes = 202;
constexpr uint8_t kPtBye = 203;
constexpr uint8_t kPtApp = 204;
constexpr uint8_t kPtRtpfb = 205;
constexpr uint8_t kPtPsfb = 206;
constexpr uint8_t kPtXr = 207;

constexpr uint8_t kFmtNack = 1;  // RTPFB generic NACK
constexpr uint8_t kFmtPli = 1;   // PSFB picture loss indication

constexpr uint8_t kXrRrtr = 4;
constexpr uint8_t kXrDlrr = 5;

constexpr uint8_t kSdesEnd = 0;
constexpr uint8_t kSdesCname = 1;

constexpr size_t kReportBlockLen = 24;
constexpr size_t kSrMinLen = 28;       // header, SSRC, sender info
constexpr size_t kRrMinLen = 8;        // header, SSRC
constexpr size_t kFeedbackMinLen = 12; // header, sender SSRC, media SSRC
constexpr size_t kNackEntryLen = 4;
constexpr size_t kXrMinLen = 8;        // header, SSRC
constexpr size_t kXrBlockHeadLen = 4;
constexpr size_t kRrtrLen = 20;        // XR packet with one RRTR block
constexpr size_t kDlrrSubBlockLen = 12;
constexpr unsigned kMaxCount = 31;     // 5-bit count field

// Seconds between 1900-01-01 (NTP era 0) and 1970-01-01.
constexpr uint64_t kNtpUnixOffset = 2208988800u;

// 64-bit NTP time of a UTC instant in microseconds since 1970: whole seconds
// in the high word, the real sub-second fraction in the low word.
uint64_t ntpFromUnixMicros(int64_t micros);
// NTP time of seconds since 1970 (fraction kept); values below 0 read as 0.
uint64_t ntpFromUnixSeconds(double seconds);
// The middle 32 bits (16.16 seconds), as LSR, LRR and RTT use them.
inline uint32_t ntpMiddle32(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

enum class RtcpStatus {
    ok,
    truncated,   // header or a count runs past the packet
    badHeader,   // version, packet type or format not the one asked for
    malformed,   // a length inside the packet is inconsistent
};
const char* rtcpStatusText(RtcpStatus s);

// RFC 3550 6.4.1 report block.
struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;  // signed 24-bit on the wire
    uint32_t extendedMax = 0;
    uint32_t jitter = 0;
    uint32_t lsr = 0;
    uint32_t dlsr = 0;
};

// Fraction lost of an interval (RFC 3550 A.3): lost * 256 / expected, 0
// without loss or expected packets, 255 at most (all lost is not 0).
uint8_t rtcpFractionLost(int64_t lostInterval, uint64_t expectedInterval);
// Cumulative loss clamped to the signed 24-bit field.
int32_t rtcpCumulativeLost(int64_t lost);

struct SenderReport {
    uint32_t ssrc = 0;
    uint64_t ntp = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    unsigned blockCount = 0;
    ReportBlock blocks[kMaxCount];
};

struct ReceiverReport {
    uint32_t ssrc = 0;
    unsigned blockCount = 0;
    ReportBlock blocks[kMaxCount];
};

struct SdesItem {
    uint8_t type = 0;
    const uint8_t* text = nullptr;
    uint8_t length = 0;
};

struct SdesChunk {
    uint32_t ssrc = 0;
    std::vector<SdesItem> items;
};

struct Bye {
    unsigned ssrcCount = 0;
    uint32_t ssrcs[kMaxCount] = {};
    const uint8_t* reason = nullptr;
    uint8_t reasonLength = 0;
};

struct NackEntry {
    uint16_t pid = 0;
    uint16_t blp = 0;
};

struct Feedback {
    uint8_t fmt = 0;
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    const uint8_t* fci = nullptr;
    size_t fciLen = 0;
};

struct DlrrSubBlock {
    uint32_t ssrc = 0;
    uint32_t lrr = 0;
    uint32_t dlrr = 0;
};

struct XrBlock {
    uint8_t type = 0;
    uint8_t typeSpecific = 0;
    const uint8_t* body = nullptr;  // after the 4-byte block head
    size_t bodyLen = 0;             // 4 * block length
};

RtcpStatus readSenderReport(const uint8_t* p, size_t len, SenderReport& out);
RtcpStatus readReceiverReport(const uint8_t* p, size_t len, ReceiverReport& out);
// Every chunk with every item up to its end byte; the chunks list is replaced.
RtcpStatus readSdes(const uint8_t* p, size_t len, std::vector<SdesChunk>& chunks);
RtcpStatus readBye(const uint8_t* p, size_t len, Bye& out);
// RTPFB or PSFB of any format: the two SSRCs and the FCI.
RtcpStatus readFeedback(const uint8_t* p, size_t len, Feedback& out);
// Generic NACK: at least one FCI entry (RFC 4585 6.2.1); entries are read
// from fb.fci with nackEntryAt.
RtcpStatus readNack(const uint8_t* p, size_t len, Feedback& out);
RtcpStatus readPli(const uint8_t* p, size_t len, Feedback& out);
inline NackEntry nackEntryAt(const Feedback& fb, size_t i) {
    const uint8_t* e = fb.fci + kNackEntryLen * i;
    NackEntry n;
    n.pid = loadBe16(e);
    n.blp = loadBe16(e + 2);
    return n;
}
// Each sequence number one NACK entry asks for, in entry order: PID, then
// PID + k + 1 for each set BLP bit k (16-bit wrap). Returns how many.
unsigned nackEntrySeqs(NackEntry e, uint16_t out[17]);

// XR blocks one by one: next() is true with a block, false at the end or on
// a fault, which status() tells apart; a block longer than what is left of
// its packet is malformed.
class XrBlockReader {
public:
    // The packet header and SSRC are checked here.
    XrBlockReader(const uint8_t* p, size_t len);
    RtcpStatus status() const { return m_status; }
    uint32_t ssrc() const { return m_ssrc; }
    bool next(XrBlock& out);

private:
    ByteReader m_reader;
    RtcpStatus m_status = RtcpStatus::ok;
    uint32_t m_ssrc = 0;
};
// RRTR block body: the 64-bit NTP time.
RtcpStatus readRrtr(const XrBlock& b, uint64_t& ntp);
// DLRR block: sub-block count (body length / 12, which must divide), and one sub-block.
RtcpStatus dlrrCount(const XrBlock& b, size_t& count);
DlrrSubBlock dlrrAt(const XrBlock& b, size_t i);

// Round-trip time in milliseconds from a DLRR sub-block read at the local
// NTP time now (RFC 3611 4.5: now - LRR - DLRR in 1/65536 s). A negative or
// an implausible result (over kMaxRttMs) is clamped before it is scaled.
constexpr uint32_t kMaxRttMs = 60000;
uint32_t rttMsFromDlrr(uint32_t nowMiddle32, uint32_t lrr, uint32_t dlrr);

struct SenderInfo {
    uint32_t ssrc = 0;
    uint64_t ntp = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

size_t sizeOfSenderReport(unsigned blocks);
size_t sizeOfReceiverReport(unsigned blocks);
size_t writeSenderReport(uint8_t* buf, size_t cap, const SenderInfo& info, const ReportBlock* blocks, unsigned n);
size_t writeReceiverReport(uint8_t* buf, size_t cap, uint32_t ssrc, const ReportBlock* blocks, unsigned n);
// One chunk; items are written in order while each, the end byte and the
// padding after it fit; the first that does not ends the list. Needs 12
// bytes at least (header, SSRC, end byte, padding).
size_t writeSdes(uint8_t* buf, size_t cap, uint32_t ssrc, const SdesItem* items, size_t n);
// A reason that does not fit (or is empty) is left out.
size_t writeBye(uint8_t* buf, size_t cap, const uint32_t* ssrcs, unsigned n, const uint8_t* reason,
                uint8_t reasonLength);
// NACK entries for sequence numbers given in ascending numeric order: the
// first opens an entry as PID, each next one at most 16 above it sets BLP bit
// (d - 1), one further above opens the next entry.
void nackEntriesFromSeqs(const uint16_t* seqs, size_t n, std::vector<NackEntry>& out);
// One step of the same: adds the next (not smaller) sequence number.
void appendNackSeq(std::vector<NackEntry>& entries, uint16_t seq);
size_t sizeOfNack(size_t entries);
size_t writeNack(uint8_t* buf, size_t cap, uint32_t senderSsrc, uint32_t mediaSsrc, const NackEntry* entries,
                 size_t n);
size_t writePli(uint8_t* buf, size_t cap, uint32_t senderSsrc, uint32_t mediaSsrc);
size_t writeXrRrtr(uint8_t* buf, size_t cap, uint32_t ssrc, uint64_t ntp);
size_t writeXrDlrr(uint8_t* buf, size_t cap, uint32_t ssrc, const DlrrSubBlock* subs, size_t n);

} // namespace rtcp
} // namespace Corvalent
} // namespace Norvi
