#pragma once
// Private frames and RTP views for tests that drive the real converters.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/MediaFrame.h"

namespace corvalent_test {

using Bytes = std::vector<uint8_t>;

// An H.264 access unit: SPS, PPS and a slice of n bytes.
inline Bytes h264AccessUnit(size_t n, bool key) {
    Bytes b = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10,
               0, 0, 0, 1, 0x68, 0xEB, 0xCC, 0xB2, 0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(0x80 | (i * 7)));
    return b;
}

// One ADTS frame (AAC LC, 48 kHz, mono) with n payload bytes.
inline Bytes adtsFrame(size_t n) {
    const size_t len = 7 + n;
    Bytes b = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (3 << 2)), static_cast<uint8_t>((1 << 6) | (len >> 11)),
               static_cast<uint8_t>(len >> 3), static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * 13));
    return b;
}

// A private frame of the type ('I', 'P', 'A') and encode code (2 H.264, 26 AAC)
// around the payload; audio is announced as mono 48 kHz.
inline Norvi::Corvalent::CMediaFrame makePrivateFrame(int type, int enc, const Bytes& payload, uint64_t pts,
                                                      double utc = 1.7e9) {
    using namespace Norvi::Corvalent;
    CQVFrame q;
    q.SetFrameType(static_cast<unsigned char>(type));
    q.SetFrameSeq(static_cast<unsigned>(pts));
    q.SetQVType(enc);
    if (type == 'A') q.SetAudioParams(1, freq2freqcode(48000));
    if (type == 'I') q.SetFrameRes(320, 240);
    int head = 0;
    const int total = q.SetLength(static_cast<int>(payload.size()), head);
    CMediaFrame f(static_cast<unsigned>(total), 0);
    f.resize(static_cast<unsigned>(total));
    std::memcpy(f.getBuffer() + head, payload.data(), payload.size());
    q.Make(f.getBuffer(), total);
    f.setType(type);
    f.setPts(pts);
    f.setUtc(utc);
    return f;
}

inline unsigned readBe16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }
inline uint32_t readBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The RTP packets of one output framed with '$' heads (RFC 2326 section 10.12);
// empty when the framing is broken.
inline std::vector<Bytes> interleavedRtp(const uint8_t* b, size_t n) {
    std::vector<Bytes> pkts;
    size_t off = 0;
    while (off + 4 <= n) {
        if (b[off] != '$') return {};
        const size_t len = readBe16(b + off + 2);
        if (off + 4 + len > n) return {};
        pkts.emplace_back(b + off + 4, b + off + 4 + len);
        off += 4 + len;
    }
    if (off != n) return {};
    return pkts;
}

// RFC 3550 section 5.1: what a receiver reads from one packet.
struct RtpFields {
    bool ok = false;
    int pt = -1;
    uint32_t ssrc = 0;
    unsigned profile = 0;  // of the header extension, 0 without one
    size_t payloadLen = 0;
};

inline RtpFields readRtp(const Bytes& p) {
    RtpFields v;
    if (p.size() < 12 || (p[0] >> 6) != 2) return v;
    v.pt = p[1] & 0x7F;
    v.ssrc = readBe32(&p[8]);
    size_t off = 12 + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (off + 4 > p.size()) return v;
        v.profile = readBe16(&p[off]);
        off += 4 + 4 * size_t(readBe16(&p[off + 2]));
    }
    const size_t pad = (p[0] & 0x20) ? p.back() : 0;
    if (off + pad > p.size()) return v;
    v.payloadLen = p.size() - off - pad;
    v.ok = true;
    return v;
}

}  // namespace corvalent_test
