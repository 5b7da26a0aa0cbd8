// TS over RTP from a payloader we did not write: an ffmpeg-made transport
// stream (H.264 with B-frames and AAC) through GStreamer's rtpmp2tpay, which
// fills packets with TS units without regard to frame boundaries, written per
// RFC 4571 by rtpstreampay. Our depacketiser's frames, each stream written
// out on its own, must decode (ffmpeg) to the framemd5 of the source's decode.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Media/StreamParser/Rtp2Frame.h"
#include "Protocol/Rtp/RtpHeader.h"
#include "Util/CodecTable.h"
#include "support/DemuxBlocks.h"
#include "support/EncodedSource.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using corvalent_test::Bytes;

namespace {

std::vector<Bytes> rfc4571Packets(const Bytes& file) {
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos + 2 <= file.size()) {
        const size_t len = static_cast<size_t>(file[pos] << 8 | file[pos + 1]);
        pos += 2;
        if (len > file.size() - pos) break;
        out.emplace_back(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    return out;
}

class TsOverRtpInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
        if (!corvalent_test::haveGstreamer({"rtpmp2tpay", "tsparse", "rtpstreampay"})) GTEST_SKIP() << "no gstreamer";
        dir = corvalent_test::testWorkDir("rtp2frame_interop");
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure()) corvalent_test::run("rm -rf '" + dir + "'");
    }
    std::string md5(const std::string& input) {
        return corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error " + input +
                                   " -f framemd5 - 2>/dev/null | grep -v '^#'");
    }
    std::string dir;
};

TEST_F(TsOverRtpInterop, RtpMp2tPayFramesDecodeAsTheSource) {
    const std::string src = dir + "/src.ts";
    int rc = -1;
    corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.6 -map 0:v -map 1:a -pix_fmt yuv420p "
                        "-c:v libx264 -g 12 -bf 2 -c:a aac -ac 1 -f mpegts '" + src + "' 2>&1",
                        &rc);
    ASSERT_EQ(rc, 0);
    const std::string wantVideo = md5("-i '" + src + "' -map 0:v");
    const std::string wantAudio = md5("-i '" + src + "' -map 0:a");
    ASSERT_FALSE(wantVideo.empty());
    ASSERT_FALSE(wantAudio.empty());

    const std::string rtpFile = dir + "/ts.rtp";
    const std::string log = corvalent_test::run("timeout -k 5 60 gst-launch-1.0 -q filesrc location='" + src +
                                                    "' ! tsparse ! rtpmp2tpay ! rtpstreampay ! filesink location='" +
                                                    rtpFile + "' 2>&1",
                                                &rc);
    ASSERT_EQ(rc, 0) << log;
    const std::vector<Bytes> packets = rfc4571Packets(corvalent_test::readFile(rtpFile));
    ASSERT_GT(packets.size(), 20u);
    // The payloader does not align: some packet must start inside a PES.
    size_t unaligned = 0;
    for (const Bytes& p : packets) {
        RtpHeader h;
        ASSERT_EQ(readRtpHeader(p.data(), p.size(), h), RtpHeaderStatus::ok);
        ASSERT_EQ(h.payloadLen % 188, 0u);
        if (h.payloadLen >= 4 && !(h.payload[1] & 0x40)) ++unaligned;
    }
    EXPECT_GT(unaligned, 0u);

    // The frames copied out by GetFrame, and taken as the blocks the
    // demultiplexer gathered them into (as the receive decoder takes them).
    for (const bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "frame blocks" : "GetFrame");
        corvalent_test::DemuxBlocks source;
        CRtp2Frame r;
        if (blocks) r.SetBlockSource(&source);
        ASSERT_EQ(r.SetRtpParams(RTP_ENC_TS, 33, 0, 0, 90000), 0);
        ASSERT_EQ(r.HandsOutBlocks(), blocks);
        std::deque<Bytes> held;
        Bytes video, audio;
        size_t videoFrames = 0, audioFrames = 0, keyRoomFrames = 0;
        auto takeAll = [&] {
            do {
                const int type = r.GetFrameType();
                // Private-frame codec numbering: H.264 2, AAC 26.
                EXPECT_EQ(r.GetEncType(), type == 'A' ? 26 : 2);
                Bytes f(static_cast<size_t>(r.GetFrameLen()));
                if (blocks) {
                    Norvi::Lumivo::CMediaFrame block;
                    unsigned int at = 0;
                    ASSERT_EQ(r.TakeFrameBlock(block, at, nullptr, type), static_cast<int>(f.size()));
                    // Gathered in place: a block of the source, the frame at the room left for its kind.
                    ASSERT_TRUE(source.gave(block.getBuffer()));
                    if (type == 'A') {
                        EXPECT_EQ(at, source.kAudioRoom);
                    } else {
                        EXPECT_TRUE(at == source.kKeyRoom || at == source.kOtherRoom) << at;
                    }
                    if (type == 'I' && at == source.kKeyRoom) ++keyRoomFrames;
                    ASSERT_GE(block.capacity(), at + f.size() + source.kTail);
                    std::memcpy(f.data(), block.getBuffer() + at, f.size());
                } else {
                    ASSERT_EQ(r.GetFrame(f.data(), static_cast<int>(f.size()), nullptr, type),
                              static_cast<int>(f.size()));
                }
                Bytes& to = type == 'A' ? audio : video;
                (type == 'A' ? audioFrames : videoFrames)++;
                to.insert(to.end(), f.begin(), f.end());
                const Bytes keep = held.back();
                r.Reset();
                if (!r.FramePending()) {
                    held.clear();
                    held.push_back(keep);
                }
            } while (r.FramePending());
        };
        for (const Bytes& p : packets) {
            held.push_back(p);
            for (;;) {
                const Bytes& k = held.back();
                const int res = r.PutPacket(k.data(), static_cast<int>(k.size()));
                ASSERT_GE(res, 0);
                if (res == 1 || res == 2) takeAll();
                if (res != 2) break;
            }
        }
        while (r.FlushFrame() == 1) takeAll();
        EXPECT_EQ(videoFrames, 40u);
        // Key frames start with their parameter sets: each is seen for one at its first bytes.
        if (blocks) {
            EXPECT_GT(keyRoomFrames, 0u);
        }
        const std::string name = blocks ? "/blocks" : "/made";
        corvalent_test::writeFile(dir + name + ".h264", video);
        corvalent_test::writeFile(dir + name + ".aac", audio);
        EXPECT_EQ(md5("-f h264 -i '" + dir + name + ".h264'"), wantVideo);
        EXPECT_EQ(md5("-f aac -i '" + dir + name + ".aac'"), wantAudio);
        uint32_t total = 1, recent = 1;
        r.GetLossCounts(&total, &recent);
        EXPECT_EQ(total, 0u);
    }
}

} // namespace
