// The stream encoder over arbitrary private-frame input. Four leading bytes
// pick the destination kind, the framing, the frame type and the encode
// settings; the rest is the frame, fed as it is and once more with its
// total-length field made to agree with its size. Every drain must end, and
// every output must be completely framed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/RtpSendParam.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Media/StreamParser/StreamParser.h"
#include "Ostrel/LogFilter.h"

using namespace Norvi::Corvalent;

namespace {

const int kDst[] = {1, 2, 3, 8, 9, 10};
const int kFrameTypes[] = {'I', 'P', 'B', 'J', 'A', 'W', 'G', 'M', 1, 2, 4, 0};
const uint32_t kRtpEnc[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 51, 52, 54, 55, 56, 57, 59, 60, 61, 62};

void check(bool ok) {
    if (!ok) std::abort();
}

// Pulls frames until an empty one, which is the only normal way out. Framing is checked only for
// types 1 and 2 with packAll off and type 3 with it on; other pairs just need a non-null buffer.
void drainAndCheck(CStreamEnc& enc, const TcpHeadParam& head) {
    for (int n = 0;; ++n) {
        check(n < 100000);  // a drain that does not end
        CMediaFrame out = enc.Output();
        if (out.size() == 0) return;
        const unsigned char* p = out.getBuffer();
        const unsigned int len = out.size();
        check(p != nullptr);
        if (!head.packAll && head.headType == 1) {
            check(len >= 4 && p[0] == head.magic && p[1] == head.channel);
            // The big-endian length leaves out the 4-byte header: an output of 500 bytes must
            // carry 496, so p[2] is 0x01 and p[3] is 0xF0.
            check(((p[2] << 8) | p[3]) == static_cast<int>(len - 4));
        } else if (!head.packAll && head.headType == 2) {
            check(len >= 2 && ((p[0] << 8) | p[1]) == static_cast<int>(len - 2));
        } else if (head.packAll && head.headType == 3) {
            // The length test comes first so that the two tail reads stay inside the buffer.
            check(len >= 5 && p[len - 2] == '\r' && p[len - 1] == '\n');
        }
        if (head.extHeader && out.getDataType() == 4) check(out.getExtHead().size() == 4);
    }
}

// Needs four readable bytes at cfg; frame may be null when size is 0. Each call builds a fresh
// encoder, so nothing carries over from one call to the next.
void runOnce(const uint8_t* cfg, const uint8_t* frame, size_t size) {
    // The 6 is the entry count of kDst and must change with the table.
    const int dst = kDst[cfg[0] % 6];
    std::unique_ptr<CStreamParser> p(CStreamParser::New(STREAM_TYPE_FRAME_AUTO, dst));
    // A borrowed view: p keeps ownership.
    auto* enc = dynamic_cast<CStreamEnc*>(p.get());
    check(enc != nullptr);

    TRtpSendParam rp;
    // The bits of cfg[3] overlap in use. With 0x85, bit 0 sets RTP_EXT_WHOLE_FRAME, 0x85 >> 2 is
    // 33 and 33 % 22 picks entry 11, which is 13, while bit 7 also makes ts.videoEncType 7.
    rp.encType = kRtpEnc[(cfg[3] >> 2) % (sizeof(kRtpEnc) / sizeof(kRtpEnc[0]))];
    rp.extFlags = (cfg[3] & 1 ? RTP_EXT_WHOLE_FRAME : 0) | (cfg[3] & 2 ? RTP_EXT_PAYLOAD_ONLY : 0);
    enc->SetRtpSendParam(rp);
    enc->SetRtpExtParam(rp);
    TsPackParam ts;
    ts.videoEncType = cfg[3] & 0x80 ? 7 : 1;
    ts.audioEncType = 54;
    enc->SetTsParam(ts);
    PsPackParam ps;  // learnt from the frames
    enc->SetPsParam(ps);
    RtpJTParam jt;
    jt.videoEncType = cfg[3] & 0x40 ? 0 : 1;  // 0: read the code from the frame
    jt.audioEncType = 54;
    jt.channel = 1;
    jt.simNum = 1;
    enc->SetParam(jt);
    TcpHeadParam head;
    // For example, cfg[1] = 0x25 gives headType 1, packAll 1, extHeader 0 and pktSize 700.
    head.headType = cfg[1] & 3;
    head.packAll = (cfg[1] >> 2) & 1;
    head.extHeader = (cfg[1] >> 3) & 1;
    head.channel = cfg[1];
    head.pktSize = 500 + (cfg[1] >> 4) * 100;
    enc->SetTcpHeadParam(head);

    const int type = kFrameTypes[cfg[2] % (sizeof(kFrameTypes) / sizeof(kFrameTypes[0]))];
    // The same bytes go in twice, 40 apart in pts, so the second pass meets whatever state the
    // first left in the encoder.
    for (int k = 0; k < 2; ++k) {
        CMediaFrame f(static_cast<unsigned int>(size), 0);
        if (size) f.putBuffer(frame, static_cast<unsigned int>(size));
        f.setType(type);
        f.setPts(1000 + 40 * static_cast<uint64_t>(k));
        f.setSequence(k + 1);
        enc->Input(f);
        drainAndCheck(*enc, head);
    }
}

} // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (1u << 20)) return 0;
    const uint8_t* cfg = data;
    std::vector<uint8_t> frame(data + 4, data + size);
    runOnce(cfg, frame.data(), frame.size());
    if (frame.size() >= 16) {
        const uint32_t total = static_cast<uint32_t>(frame.size());
        // Written little-endian at offsets 12 to 15, hence the 16-byte minimum: 300 bytes gives 2C
        // 01 00 00. It patches in place, so the unmodified run has to come first.
        for (int i = 0; i < 4; ++i) frame[12 + i] = static_cast<uint8_t>(total >> (8 * i));
        runOnce(cfg, frame.data(), frame.size());
    }
    return 0;
}
