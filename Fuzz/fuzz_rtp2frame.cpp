// The depacketiser over arbitrary RTP packets, with each maker. Input: byte 0
// picks the encode type, byte 1 the modes (discard, report-loss-only, the
// payload-type filter, assist per packet, TS and PS frames taken as the
// blocks they were gathered into); then packets as a 16-bit
// big-endian length and the bytes. Each packet lives in a buffer of its own
// exact size, kept until the frame holding it was taken, as the owner does;
// a frame must be written with exactly the length announced.
#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzSupport.h"
#include "Media/StreamParser/FrameBlockPool.h"
#include "Media/StreamParser/Rtp2Frame.h"
#include "Util/CodecTable.h"

using namespace Norvi::Corvalent;
using corvalent_fuzz::check;

namespace {

const int kEncTypes[] = {RTP_ENC_H264, RTP_ENC_MPEG4, RTP_ENC_JPEG, RTP_ENC_TS,   RTP_ENC_ASSIST, RTP_ENC_DATA,
                         RTP_ENC_H265, RTP_ENC_H264_SVC, RTP_ENC_PRIVATE_VIDEO, RTP_ENC_MPV, RTP_ENC_PS,
                         RTP_ENC_MPA,  RTP_ENC_AAC,  RTP_ENC_L16,  RTP_ENC_VORBIS, RTP_ENC_PCMA, 0};

const bool kQuiet = corvalent_fuzz::quiet();

// Head room as the receive decoder leaves it, by kind of frame.
class Blocks : public DemuxBlockSource {
public:
    bool takeBlock(Norvi::Lumivo::CMediaFrame& block, unsigned int len) override { return m_pool.takeBlock(block, len); }
    unsigned int headRoom(uint32_t codec, bool key) override { return codec == DEMUX_CODEC_AAC ? 40 : key ? 44 : 32; }
    unsigned int tailRoom() override { return 8; }

private:
    TFrameBlockPool<4> m_pool;
};

// Every frame ready, and every further one of the same packets (an AAC
// packet of many AUs, TS and PS units of several frames).
void take(CRtp2Frame& r, std::deque<std::vector<uint8_t>>& held, bool demuxed) {
    for (int guard = 0; guard < kAacMaxAusPerPacket + 16; ++guard) {
        const int len = r.GetFrameLen();
        check(len >= 0 && len < (1 << 25));
        bool lost = false;
        if (r.HandsOutBlocks()) {
            Norvi::Lumivo::CMediaFrame block;
            unsigned int at = 0;
            const int n = r.TakeFrameBlock(block, at, &lost, r.GetFrameType());
            // The frame and the room around it lie in the block.
            if (n >= 0)
                check(n == len && block.valid() && uint64_t(at) + uint64_t(n) + 8 <= block.capacity() && at <= 44);
        } else {
            std::vector<uint8_t> out(static_cast<size_t>(len) + 1);
            const int n = r.GetFrame(out.data(), len, &lost, r.GetFrameType());
            if (!demuxed) check(n == len);
        }
        r.GetFramePts();
        r.GetFrameSeq(r.GetFrameType());
        // The packet not taken yet stays alive.
        std::vector<uint8_t> keep = held.back();
        r.Reset();
        if (!r.FramePending()) {
            held.clear();
            held.push_back(std::move(keep));
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    if (size < 2) return 0;
    const int enc = kEncTypes[data[0] % (sizeof kEncTypes / sizeof kEncTypes[0])];
    const uint8_t modes = data[1];
    Blocks blocks;
    CRtp2Frame r;
    if (modes & 0x40) r.SetBlockSource(&blocks);
    r.SetRtpParams(enc, modes & 0x10 ? 96 : 255, 44100, 2, 90000);
    r.SetDiscardIfLost(modes & 1);
    r.SetReportLossOnly(modes >> 1 & 1);
    r.SetAssistPerPacket(modes >> 2 & 1);
    r.SetAssistExtFlag(modes >> 3 & 1);
    const bool demuxed = enc == RTP_ENC_TS || enc == RTP_ENC_PS;
    std::deque<std::vector<uint8_t>> held;
    size_t pos = 2;
    int packets = 0;
    while (pos + 2 <= size && packets < 256) {
        size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos) len = size - pos;
        held.emplace_back(data + pos, data + pos + len);
        pos += len;
        ++packets;
        for (int again = 0; again < 4; ++again) {
            const std::vector<uint8_t>& p = held.back();
            const bool pending = r.FramePending();
            const int res = modes & 0x20 ? r.PutPacketToRaw(p.data(), static_cast<int>(p.size()))
                                         : r.PutPacket(p.data(), static_cast<int>(p.size()));
            check(res >= -1 && res <= 4);
            // A frame still pending holds the packet back.
            if (pending) check(res == 2);
            if (res == 1 || res == 2) take(r, held, demuxed);
            if (res == -1 || (modes & 0x20)) {
                std::vector<uint8_t> keep = held.back();
                r.Reset();
                if (!r.FramePending()) {
                    held.clear();
                    held.push_back(std::move(keep));
                }
            }
            if (res != 2) break;
        }
        check(r.packetCount() >= 0);
    }
    for (int guard = 0; guard < 64; ++guard) {
        const int res = r.FlushFrame();
        check(res >= -1 && res <= 1);
        if (res != 1) break;
        take(r, held, demuxed);
    }
    uint32_t total = 0, recent = 0;
    r.GetLossCounts(&total, &recent);
    check(recent <= total);
    r.GetEncodeFrameRate();
    return 0;
}
