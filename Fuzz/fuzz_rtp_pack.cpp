// The RTP packers over arbitrary frames. Input: byte 0 picks the encode type,
// byte 1 the header extensions, byte 2 the packet size, byte 3 the frame
// type; the rest is the frame. Every packet announced must be written at
// exactly its length and must carry a well-formed header extension.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Corvalent/StreamParser/RtpCut.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/Frame2RtpJT.h"
#include "Media/StreamParser/RtpSendParam.h"

using namespace Norvi::Corvalent;

namespace {

const unsigned int kEncTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 51, 52, 54, 55, 56, 59, 60, 61, 62, 57, 0};
const unsigned int kFrameTypes[] = {'I', 'P', 'B', 'J', 'A', 1, 2, 4, 'X', 15};
const unsigned char kOnvif[16] = {0xAB, 0xAC, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 0x80, 1, 0, 0};
const unsigned char kKey[8] = {0xBE, 0xDE, 0, 1, 0xE0, 5, 0, 0};
const unsigned char kOper[8] = {0xAB, 0xAE, 0, 1, 0, 0, 0, 9};

void check(bool ok) {
    if (!ok) std::abort();
}

// Walks the packets of one frame that PutFrame accepted. A length of 0 ends the walk before
// anything is counted, and a nonzero MoveToNextPack ends it after the last packet, so n is the
// number of packets written.
void drain(IFrame2Packet& p, bool rtp) {
    std::vector<unsigned char> buf;
    int n = 0;
    for (;;) {
        const unsigned int len = p.GetCurPackLen();
        if (!len) break;
        check(len < 1 << 20);
        buf.assign(len, 0);
        check(p.GetPack(buf.data(), len) == static_cast<int>(len));
        // Bit 0x10 of the first byte marks a header extension. The fixed header takes 12 bytes and
        // the extension's own head 4, with its word count at bytes 14 and 15. A count of 3 needs
        // 16 + 12 = 28 bytes. The offsets hold only while the packet has no CSRC entries.
        if (rtp && (buf[0] & 0x10)) {
            check(len >= 16);
            const unsigned words = rtpGetBe16(&buf[14]);
            check(words > 0 && 16 + 4u * words <= len);
        }
        ++n;
        if (p.MoveToNextPack() != 0) break;
    }
    check(n == p.GetPackCount());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const unsigned int encType = kEncTypes[data[0] % (sizeof kEncTypes / sizeof kEncTypes[0])];
    const unsigned int flags = data[1];
    const int packetLen = 500 + data[2] * 6;
    const unsigned int frameType = kFrameTypes[data[3] % (sizeof kFrameTypes / sizeof kFrameTypes[0])];
    const uint8_t* frame = data + 4;
    const unsigned int len = static_cast<unsigned int>(size - 4);

    CFrame2Rtp rtp;
    // Multiplying by 257 repeats the byte in both halves, so flags 0xFF gives 65535, the top of
    // the 16-bit range.
    rtp.SetRtpParams(1, 96, static_cast<uint16_t>(flags * 257), 0, 90000, 0, flags & 0x40);
    rtp.SetMaxRtpPackLen(packetLen);
    // Each call passes the bits set so far plus its own: flags 0x31 gives 0x10, then 0x11, then
    // 0x31. The last call, under 0x80, hands over the frame's own bytes as the extension.
    if (flags & 0x10) rtp.SetExtHeader(0x10, kKey, 8);
    if (flags & 0x01) rtp.SetExtHeader((flags & 0x10) | 0x01, kOnvif, 16);
    if (flags & 0x20) rtp.SetExtHeader((flags & 0x11) | 0x20, kOper, 8);
    if (flags & 0x80) rtp.SetExtHeader(flags & 0x35, frame, static_cast<int>(len));
    // The second round reuses the same packer, so state left by the first frame is exercised too.
    for (int round = 0; round < 2; ++round) {
        if (rtp.PutFrame(frame, len, encType, round * 40, frameType) == 0) drain(rtp, true);
    }

    CFrame2RtpJT jt;
    jt.SetRtpJTParams(1, 13800138000ull);
    const unsigned int jtEnc = frameType == 'A' ? 26 : 2;
    if (jt.PutFrame(frame, len, jtEnc, 0, frameType) == 0) drain(jt, false);

    // The exported cutters straight, with a small maximum too.
    RtpPackList list;
    const int max = 100 + data[2] * 6;
    // The three cutters run in this order on one list, each starting at its head, so later cuts
    // meet nodes already filled.
    const int cuts[] = {corvalent_stmp_RtpCutJpeg(list.head(), frame, static_cast<int>(len), max),
                        corvalent_stmp_RtpCutH265(list.head(), frame, static_cast<int>(len), max),
                        corvalent_stmp_RtpCutAssistFrame(list.head(), frame, static_cast<int>(len), kOper, max,
                                                         flags & 1)};
    // A negative result passes here as a refusal.
    for (int n : cuts) check(n < list.size());
    for (int i = 0; i < list.size(); ++i) check(getPackLen(list.at(i)) >= 0);
    return 0;
}
