#pragma once
// An outside H.264 RTP stream for the receive tests: an ffmpeg-made clip,
// ffmpeg's SDP for it and GStreamer's RTP packets of it (independent of our
// packer). Fatal test failures when a tool fails; callers skip first when
// the tools are missing (needsGstH264Rtp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/EncodedSource.h"
#include "support/RtpPeers.h"
#include "support/Tools.h"

namespace corvalent_test {

inline bool haveGstH264Rtp() {
    return haveFfmpeg() && haveTshark() && haveGstreamer({"h264parse", "rtph264pay", "rtpstreampay"});
}

struct GstH264Rtp {
    std::string src, sdp;
    std::vector<std::vector<uint8_t>> packets;
};

// 40 frames of 320x240 in dir/src.h264 coded with x264Args (GOP, B-frames),
// packed at most mtu bytes a packet.
inline void makeGstH264Rtp(const std::string& dir, const std::string& x264Args, int mtu, GstH264Rtp& out) {
    out.src = dir + "/src.h264";
    int rc = -1;
    std::string log = runExit(
        "timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
        "-frames:v 40 -pix_fmt yuv420p -c:v libx264 " + x264Args + " -f h264 '" + out.src + "' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0) << log;
    const std::string sdpPath = dir + "/src.sdp";
    log = runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f h264 -i '" + out.src +
                      "' -c copy -f rtp -sdp_file '" + sdpPath + "' 'rtp://127.0.0.1:9?pkt_size=1200' 2>&1",
                  &rc);
    ASSERT_EQ(rc, 0) << log;
    const std::vector<uint8_t> sdpBytes = readFile(sdpPath);
    out.sdp.assign(sdpBytes.begin(), sdpBytes.end());
    const size_t avp = out.sdp.find("RTP/AVP ");
    ASSERT_NE(avp, std::string::npos) << out.sdp;
    const int pt = std::atoi(out.sdp.c_str() + avp + 8);
    bool ok = false;
    out.packets = gstRtpPackets(out.src,
                                "h264parse ! rtph264pay config-interval=-1 mtu=" + std::to_string(mtu) +
                                    " pt=" + std::to_string(pt),
                                dir, &ok);
    ASSERT_TRUE(ok);
    ASSERT_GT(out.packets.size(), 60u);
}

} // namespace corvalent_test
