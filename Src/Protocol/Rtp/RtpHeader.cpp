/*
 * Decodes RTP and RTCP headers from the caller's bytes and builds them in place. Reading an RTP
 * header starts with rtpHeaderSpan, whose verdict decides whether the variable parts are read at
 * all. The writer's extension steps share one position and one failure flag: room() guards each
 * step that adds bytes, and endExtension() settles the length and the X bit. Padding goes onto a
 * finished packet, because its count must be the last octet.
 */
#include "Protocol/Rtp/RtpHeader.h"

#include <cstring>

#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

RtpHeaderStatus readRtpHeader(const uint8_t* p, size_t len, RtpHeader& out) {
    out = RtpHeader();
    size_t head = 0, pad = 0;
    const RtpHeaderStatus s = rtpHeaderSpan(p, len, head, pad);
    if (s == RtpHeaderStatus::truncated && len < kRtpFixedHeaderLen) return s;
    // The fixed header is there: its fields are given even when the rest is bad.
    ByteReader r(p, len);
    const uint8_t b0 = r.u8();
    const uint8_t b1 = r.u8();
    out.sequence = r.u16();
    out.timestamp = r.u32();
    out.ssrc = r.u32();
    out.version = static_cast<uint8_t>(b0 >> kRtpVersionShift);
    out.padding = (b0 & kRtpPaddingBit) != 0;
    out.extension = (b0 & kRtpExtensionBit) != 0;
    out.csrcCount = b0 & kRtpCsrcCountMask;
    out.marker = (b1 & kRtpMarkerBit) != 0;
    out.payloadType = b1 & kRtpPayloadTypeMask;
    if (s != RtpHeaderStatus::ok) return s;
    // The four-bit mask caps the count at 15, the size of out.csrc, and the span check has shown
    // that the entries are present.
    for (unsigned i = 0; i < out.csrcCount; ++i) out.csrc[i] = r.u32();
    if (out.extension) {
        out.extensionProfile = r.u16();
        out.extensionLen = r.u16() * size_t(4);
        out.extensionData = r.bytes(out.extensionLen);
    }
    out.headerLen = head;
    out.paddingLen = pad;
    out.payload = p + head;
    // Cannot wrap: an ok span means head + pad is at most len.
    out.payloadLen = len - head - pad;
    return RtpHeaderStatus::ok;
}

bool RtpHeaderWriter::room(size_t n) {
    // Compares with the space left, as m_pos + n could overflow for a huge n.
    if (m_failed || n > m_cap - m_pos) {
        m_failed = true;
        return false;
    }
    return true;
}

void RtpHeaderWriter::beginExtension(uint16_t profile) {
    if (!m_fixedDone || m_inExtension) m_failed = true;
    // Also stops after a wrong call order, since room() refuses once m_failed is set.
    if (!room(kRtpExtensionHeadLen)) return;
    m_extHead = m_pos;
    storeBe16(m_buf + m_pos, profile);
    // Placeholder until endExtension() knows the length.
    storeBe16(m_buf + m_pos + 2, 0);
    m_pos += kRtpExtensionHeadLen;
    m_inExtension = true;
}

void RtpHeaderWriter::extensionBytes(const uint8_t* data, size_t n) {
    if (!m_inExtension || (n && !data)) m_failed = true;
    if (!room(n)) return;
    if (n) std::memcpy(m_buf + m_pos, data, n);
    m_pos += n;
}

// The caller has already stored the bytes at cursor(), so only the position moves.
void RtpHeaderWriter::extensionWritten(size_t n) {
    if (!m_inExtension) m_failed = true;
    if (!room(n)) return;
    m_pos += n;
}

void RtpHeaderWriter::endExtension() {
    if (!m_inExtension) m_failed = true;
    if (m_failed) return;
    const size_t data = m_pos - m_extHead - kRtpExtensionHeadLen;
    // The length field counts whole words: 12 data bytes are stored as 3, while 10 fail the
    // writer.
    if (data % 4 != 0 || data / 4 > kRtpExtensionMaxWords) {
        m_failed = true;
        return;
    }
    storeBe16(m_buf + m_extHead + 2, static_cast<unsigned>(data / 4));
    m_buf[0] |= kRtpExtensionBit;
    m_inExtension = false;
}

size_t appendRtpPadding(uint8_t* packet, size_t len, size_t cap, unsigned count) {
    // len > cap is tested before cap - len is computed, so the subtraction cannot wrap.
    if (!packet || count < 1 || count > 255 || len < kRtpFixedHeaderLen || len > cap || count > cap - len) return 0;
    if ((packet[0] >> kRtpVersionShift) != kRtpVersion) return 0;
    // A count of 4 appends 0, 0, 0, 4; a count of 1 appends just the 1.
    std::memset(packet + len, 0, count - 1);
    packet[len + count - 1] = static_cast<uint8_t>(count);
    packet[0] |= kRtpPaddingBit;
    return len + count;
}

RtpHeaderStatus readRtcpCommonHeader(const uint8_t* p, size_t len, RtcpCommonHeader& out) {
    out = RtcpCommonHeader();
    ByteReader r(p, len);
    const uint8_t b0 = r.u8();
    out.packetType = r.u8();
    out.lengthWords = r.u16();
    if (r.failed()) return RtpHeaderStatus::truncated;
    out.version = static_cast<uint8_t>(b0 >> kRtpVersionShift);
    out.padding = (b0 & kRtpPaddingBit) != 0;
    out.count = b0 & kRtcpCountMask;
    out.packetLen = 4 * (size_t(out.lengthWords) + 1);
    if (out.version != kRtpVersion) return RtpHeaderStatus::badVersion;
    if (out.packetLen > len) return RtpHeaderStatus::truncated;
    if (out.padding) {
        // Looks at the end of this packet, not of the buffer, because further packets of a
        // compound may follow.
        const size_t pad = p[out.packetLen - 1];
        if (pad == 0 || pad > out.packetLen - kRtcpCommonHeaderLen) return RtpHeaderStatus::badPadding;
    }
    return RtpHeaderStatus::ok;
}

bool writeRtcpCommonHeader(uint8_t* p, size_t cap, bool padding, unsigned count, uint8_t packetType,
                           size_t packetLen) {
    // The minimum length is tested first, which keeps packetLen / 4 - 1 from wrapping; 28 bytes
    // give 6.
    if (!p || cap < kRtcpCommonHeaderLen || count > kRtcpCountMask || packetLen < kRtcpCommonHeaderLen ||
        packetLen % 4 != 0 || packetLen / 4 - 1 > 0xFFFF)
        return false;
    p[0] = static_cast<uint8_t>((kRtpVersion << kRtpVersionShift) | (padding ? kRtpPaddingBit : 0) | count);
    p[1] = packetType;
    storeBe16(p + 2, static_cast<unsigned>(packetLen / 4 - 1));
    return true;
}

} // namespace Corvalent
} // namespace Norvi
