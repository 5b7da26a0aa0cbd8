#pragma once
// The source both NACK loops start from: an ffmpeg-made H.264 clip, its
// access units and framemd5, and a stream encoder that sends it as '$'-framed
// RTP (channel 4, 300-byte packets) with the 4-byte extension head.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Media/StreamParser/StreamParser.h"
#include "support/EncodedSource.h"
#include "support/Tools.h"

namespace corvalent_test {

struct InterleavedH264Source {
    std::string dir;
    int encodeStatus = -1;  // ffmpeg's exit status
    std::vector<Au> aus;
    std::vector<std::string> ref;  // framemd5 of the source
    std::unique_ptr<Norvi::Corvalent::CStreamParser> enc;
};

inline InterleavedH264Source makeInterleavedH264Source(const std::string& tmpPrefix, int frames, uint16_t firstSeq) {
    using namespace Norvi::Corvalent;
    InterleavedH264Source s;
    s.dir = makeTempDir(tmpPrefix);
    if (s.dir.empty()) return s;
    run("timeout 60 ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " + std::to_string(frames) +
            " -c:v libx264 -bf 0 -g 25 -x264-params aud=1:force-cfr=1 -pix_fmt yuv420p -f h264 " + s.dir + "/src.h264",
        &s.encodeStatus);
    if (s.encodeStatus != 0) return s;
    s.aus = splitH264(readFile(s.dir + "/src.h264"));
    s.ref = frameHashes(run("ffmpeg -v error -i " + s.dir + "/src.h264 -f framemd5 -"));
    s.enc.reset(CStreamParser::New(STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_RTP));
    if (!s.enc) return s;
    TRtpSendParam rp;
    rp.encType = RTP_ENC_H264;
    rp.pt = 96;
    rp.init_seq = firstSeq;
    s.enc->SetRtpSendParam(rp);
    TcpHeadParam head;
    head.headType = 1;  // '$', channel, length
    head.channel = 4;
    head.packAll = 1;
    head.extHeader = 1;
    head.pktSize = 300;
    s.enc->SetTcpHeadParam(head);
    return s;
}

} // namespace corvalent_test
