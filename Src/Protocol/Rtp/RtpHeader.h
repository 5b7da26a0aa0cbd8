#pragma once
// RTP and RTCP headers on the wire (RFC 3550 sections 5.1, 5.3, 5.3.1, 6.4).
//
// readRtpHeader checks every count and length against the bytes present
// before using it; RtpHeaderWriter writes the fixed header and CSRC list and
// owns the X bit and the extension length: the caller only gives the
// extension's profile and data. Plain functions on caller buffers, no
// allocation; safe from any thread.
//
// RTP fixed header:
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                           timestamp                           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           synchronization source (SSRC) identifier            |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |            contributing source (CSRC) identifiers             |
// |                             ....                              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Header extension (present when X is set), after the CSRC list:
//
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      defined by profile       |           length              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                        header extension                       |
// |                             ....                              |
//
// length counts the 32-bit words after this head word (0 is valid).
// With P set, the last octet of the packet counts the padding octets,
// itself included, so it is at least 1 and no more than what follows the
// headers.
//
// RTCP common header (every packet of a compound packet starts with it):
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|   count |      PT       |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// length is the packet's size in 32-bit words minus one (this word included).
#include <cstddef>
#include <cstdint>

#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

constexpr unsigned kRtpVersion = 2;
constexpr size_t kRtpFixedHeaderLen = 12;
constexpr size_t kRtpCsrcLen = 4;
constexpr unsigned kRtpMaxCsrc = 15;
constexpr size_t kRtpExtensionHeadLen = 4;
constexpr size_t kRtpExtensionMaxWords = 0xFFFF;

// First octet.
constexpr uint8_t kRtpVersionShift = 6;
constexpr uint8_t kRtpPaddingBit = 0x20;
constexpr uint8_t kRtpExtensionBit = 0x10;
constexpr uint8_t kRtpCsrcCountMask = 0x0F;
// Second octet.
constexpr uint8_t kRtpMarkerBit = 0x80;
constexpr uint8_t kRtpPayloadTypeMask = 0x7F;

constexpr size_t kRtcpCommonHeaderLen = 4;
constexpr uint8_t kRtcpCountMask = 0x1F;

enum class RtpHeaderStatus {
    ok,
    truncated,      // the headers run past the bytes present
    badVersion,     // V is not 2
    badExtension,   // the extension's length runs past the bytes present
    badPadding,     // padding count 0, or more than follows the headers
};

// What one packet's headers say; pointers point into the packet read.
struct RtpHeader {
    uint8_t version = 0;
    bool padding = false;
    bool extension = false;
    uint8_t csrcCount = 0;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t csrc[kRtpMaxCsrc] = {};
    uint16_t extensionProfile = 0;
    const uint8_t* extensionData = nullptr;  // after the profile/length word
    size_t extensionLen = 0;                 // bytes, 4 * the length field
    size_t headerLen = 0;                    // fixed header, CSRCs and extension
    size_t paddingLen = 0;
    const uint8_t* payload = nullptr;
    size_t payloadLen = 0;
};

// The one length rule: where the headers end (fixed header, CSRCs,
// extension) and how many padding octets close the packet in [p, p + len).
// Both 0 unless ok. Inline: the sender counters walk every packet with it.
inline RtpHeaderStatus rtpHeaderSpan(const uint8_t* p, size_t len, size_t& headerLen, size_t& paddingLen) {
    headerLen = 0;
    paddingLen = 0;
    if (!p || len < kRtpFixedHeaderLen) return RtpHeaderStatus::truncated;
    if ((p[0] >> kRtpVersionShift) != kRtpVersion) return RtpHeaderStatus::badVersion;
    size_t head = kRtpFixedHeaderLen + kRtpCsrcLen * (p[0] & kRtpCsrcCountMask);
    if (head > len) return RtpHeaderStatus::truncated;
    if (p[0] & kRtpExtensionBit) {
        if (kRtpExtensionHeadLen > len - head) return RtpHeaderStatus::truncated;
        const size_t data = 4 * size_t(loadBe16(p + head + 2));
        head += kRtpExtensionHeadLen;
        if (data > len - head) return RtpHeaderStatus::badExtension;
        head += data;
    }
    size_t pad = 0;
    if (p[0] & kRtpPaddingBit) {
        pad = head < len ? p[len - 1] : 0;
        if (pad == 0 || pad > len - head) return RtpHeaderStatus::badPadding;
    }
    headerLen = head;
    paddingLen = pad;
    return RtpHeaderStatus::ok;
}

// Reads the headers of the RTP packet in [p, p + len). Anything but ok leaves
// out's CSRC, extension and payload fields empty; the fixed header's fields
// are filled whenever its 12 bytes are there.
RtpHeaderStatus readRtpHeader(const uint8_t* p, size_t len, RtpHeader& out);

// Bytes of RTP payload in the packet, -1 when it is no valid RTP packet.
inline long rtpPayloadOctets(const uint8_t* p, size_t len) {
    size_t head, pad;
    if (rtpHeaderSpan(p, len, head, pad) != RtpHeaderStatus::ok) return -1;
    return static_cast<long>(len - head - pad);
}

// The profile of the packet's header extension; -1 without one or when it is
// no valid RTP packet.
inline int rtpExtensionProfile(const uint8_t* p, size_t len) {
    size_t head, pad;
    if (rtpHeaderSpan(p, len, head, pad) != RtpHeaderStatus::ok || !(p[0] & kRtpExtensionBit)) return -1;
    return loadBe16(p + kRtpFixedHeaderLen + kRtpCsrcLen * (p[0] & kRtpCsrcCountMask));
}

// The fields the writer puts in the fixed header (version 2 always).
struct RtpFixedFields {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint32_t* csrc = nullptr;
    unsigned csrcCount = 0;  // at most kRtpMaxCsrc
};

inline RtpFixedFields rtpFixedFields(bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                                     uint32_t ssrc) {
    RtpFixedFields f;
    f.marker = marker;
    f.payloadType = payloadType;
    f.sequence = sequence;
    f.timestamp = timestamp;
    f.ssrc = ssrc;
    return f;
}

// Writes the headers of one packet into [buf, buf + cap), in order: fixed(),
// then optionally beginExtension() with the extension data (given, or written
// by the caller at cursor() and announced with extensionWritten()), then
// endExtension(). Sticky failure: a piece that does not fit, a CSRC count
// over 15, or extension data that is not whole words fails the writer.
class RtpHeaderWriter {
public:
    RtpHeaderWriter(uint8_t* buf, size_t cap) : m_buf(buf), m_cap(buf ? cap : 0) {}

    void fixed(const RtpFixedFields& f);
    void beginExtension(uint16_t profile);
    void extensionBytes(const uint8_t* data, size_t n);
    void extensionWritten(size_t n);
    // Sets X and writes the length of the data given since beginExtension.
    void endExtension();

    uint8_t* cursor() const { return m_buf + m_pos; }
    size_t left() const { return m_cap - m_pos; }
    size_t size() const { return m_pos; }
    bool failed() const { return m_failed; }

private:
    bool room(size_t n);

    uint8_t* m_buf;
    size_t m_cap;
    size_t m_pos = 0;
    size_t m_extHead = 0;  // offset of the extension's head word
    bool m_inExtension = false;
    bool m_fixedDone = false;
    bool m_failed = false;
};

// Inline: the packer writes one per packet.
inline void RtpHeaderWriter::fixed(const RtpFixedFields& f) {
    if (m_fixedDone || f.csrcCount > kRtpMaxCsrc || (f.csrcCount && !f.csrc)) m_failed = true;
    const size_t need = kRtpFixedHeaderLen + kRtpCsrcLen * f.csrcCount;
    if (m_failed || need > m_cap - m_pos) {
        m_failed = true;
        return;
    }
    uint8_t* p = m_buf + m_pos;
    p[0] = static_cast<uint8_t>((kRtpVersion << kRtpVersionShift) | f.csrcCount);
    p[1] = static_cast<uint8_t>((f.marker ? kRtpMarkerBit : 0) | (f.payloadType & kRtpPayloadTypeMask));
    storeBe16(p + 2, f.sequence);
    storeBe32(p + 4, f.timestamp);
    storeBe32(p + 8, f.ssrc);
    for (unsigned i = 0; i < f.csrcCount; ++i) storeBe32(p + kRtpFixedHeaderLen + kRtpCsrcLen * i, f.csrc[i]);
    m_pos += need;
    m_fixedDone = true;
}

// Size of headers with this many CSRCs and extension data bytes (0: no extension).
constexpr size_t rtpHeaderSize(unsigned csrcCount, size_t extensionDataLen, bool withExtension) {
    return kRtpFixedHeaderLen + kRtpCsrcLen * csrcCount + (withExtension ? kRtpExtensionHeadLen + extensionDataLen : 0);
}

// Pads the packet of len bytes in [packet, packet + cap) with count octets
// (1..255: count - 1 zeros and the count) and sets P. The new length, or 0
// when it does not fit or the packet holds no RTP header.
size_t appendRtpPadding(uint8_t* packet, size_t len, size_t cap, unsigned count);

struct RtcpCommonHeader {
    uint8_t version = 0;
    bool padding = false;
    uint8_t count = 0;        // reception report / source / subtype count
    uint8_t packetType = 0;
    uint16_t lengthWords = 0; // as on the wire
    size_t packetLen = 0;     // 4 * (lengthWords + 1)
};

// Reads the common header of the RTCP packet at p; ok only when the packet
// it announces lies within [p, p + len).
RtpHeaderStatus readRtcpCommonHeader(const uint8_t* p, size_t len, RtcpCommonHeader& out);

// Writes a common header for a packet of packetLen bytes (whole words,
// 4..262144) with the given count (0..31); false (nothing written) otherwise
// or when 4 bytes do not fit.
bool writeRtcpCommonHeader(uint8_t* p, size_t cap, bool padding, unsigned count, uint8_t packetType,
                           size_t packetLen);

} // namespace Corvalent
} // namespace Norvi
