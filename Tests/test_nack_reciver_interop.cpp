// The retransmission store on a real stream: an ffmpeg-made H.264 stream goes
// through the stream encoder (interleaved '$' packets tagged with their
// sequence range), about 5 % of the packets are lost on the way, each loss is
// asked for again one frame later, and what the store sends back fills the
// gaps. The repaired stream is byte-identical to what was sent and GStreamer
// decodes it to the source pictures (framemd5). Skipped without the tools.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Protocol/NackReciver.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Media/StreamParser/StreamParser.h"
#include "Protocol/Nack/NackStore.h"
#include "Util/ByteIO.h"
#include "support/EncodedSource.h"
#include "support/InterleavedH264.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

constexpr int kFrames = 100;  // 4 s: twice what the ring keeps
constexpr uint16_t kFirstSeq = 65535 - 40;  // the stream wraps early on

struct ReciverDeleter {
    void operator()(CNackReciver* r) const { r->destroy(); }
};

// Deterministic loss: about one packet in twenty.
struct Loss {
    uint32_t state = 12345;
    bool next() {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % 20 == 0;
    }
};

} // namespace

TEST(NackReciverInterop, LostPacketsServedAgainDecodeToTheSource) {
    if (!haveTool("ffmpeg") || !haveTool("gst-launch-1.0")) GTEST_SKIP() << "ffmpeg or GStreamer not installed";
    for (const char* e : {"rtpstreamdepay", "rtph264depay", "h264parse", "avdec_h264"})
        if (!haveGstElement(e)) GTEST_SKIP() << e << " missing";
    InterleavedH264Source src = makeInterleavedH264Source("corvalent_nack_", kFrames, kFirstSeq);
    const std::string& dir = src.dir;
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(src.encodeStatus, 0) << "libx264 encode";
    std::vector<Au>& aus = src.aus;
    ASSERT_EQ(aus.size(), size_t(kFrames));
    const std::vector<std::string>& ref = src.ref;
    ASSERT_EQ(ref.size(), size_t(kFrames));
    std::unique_ptr<CStreamParser>& enc = src.enc;
    ASSERT_NE(enc, nullptr);
    int rc = 0;

    std::unique_ptr<CNackReciver, ReciverDeleter> store(CNackReciver::create());
    bool ready = false;
    std::vector<Bytes> sent, received;                 // interleaved packets, in sending order
    std::map<uint16_t, size_t> indexOfSeq;             // sequence number -> place in sent (current lap)
    std::vector<unsigned short> pending, asking;       // losses of the frame before, asked now
    Loss loss;
    size_t lost = 0, resent = 0;
    auto serve = [&](const std::vector<unsigned short>& seqs) {
        if (seqs.empty()) return;
        int channel = -1;
        CMediaFrame answer;
        ASSERT_EQ(store->getFrame(seqs, channel, answer), 0);
        EXPECT_EQ(channel, 7);
        InterleavedWalk walk(answer.getBuffer(), answer.size());
        size_t n = 0;
        InterleavedWalk::Step step;
        while ((step = walk.next()) == InterleavedWalk::packet) {
            const uint16_t seq = loadBe16(walk.rtp() + 2);
            ASSERT_LT(n, seqs.size());
            EXPECT_EQ(seq, seqs[n]) << "answers come in request order";
            const size_t at = indexOfSeq.at(seq);
            EXPECT_TRUE(received[at].empty());
            received[at] = Bytes(walk.whole(), walk.whole() + walk.wholeLen());
            ++n;
            ++resent;
        }
        EXPECT_EQ(step, InterleavedWalk::end);
        EXPECT_EQ(n, seqs.size()) << "every lost packet is still stored";
    };
    for (int i = 0; i < kFrames; ++i) {
        CMediaFrame in = privateFrame(aus[i].key ? 'I' : 'P', 2, aus[i].data, 1000 + 40 * i, i + 1);
        ASSERT_EQ(enc->Input(in), 1000);
        CMediaFrame out = enc->Output();
        ASSERT_GT(out.size(), 0u);
        EXPECT_EQ(enc->Output().size(), 0u) << "one output per frame";
        out.setType(aus[i].key ? 'I' : 'P');
        if (!ready && aus[i].key) ready = store->init(out);
        ASSERT_TRUE(ready) << "the first frame is a key frame";
        ASSERT_EQ(store->putFrame(7, out), 0);

        InterleavedWalk walk(out.getBuffer(), out.size());
        while (walk.next() == InterleavedWalk::packet) {
            const uint16_t seq = loadBe16(walk.rtp() + 2);
            indexOfSeq[seq] = sent.size();
            sent.emplace_back(walk.whole(), walk.whole() + walk.wholeLen());
            if (loss.next()) {
                received.emplace_back();
                pending.push_back(seq);
                ++lost;
            } else {
                received.push_back(sent.back());
            }
        }
        serve(asking);
        asking.swap(pending);
        pending.clear();
    }
    serve(asking);
    EXPECT_EQ(store->capacity(), 50) << "320 x 240 at 25: two seconds";
    ASSERT_GT(lost, sent.size() / 50) << "the loss pattern lost too little to show anything";
    EXPECT_EQ(resent, lost);
    RecordProperty("packets", int(sent.size()));
    RecordProperty("lost", int(lost));
    ASSERT_GT(sent.size(), size_t(41)) << "the stream did not reach the wrap";
    EXPECT_EQ(received, sent) << "the repaired stream is what was sent, byte for byte";

    // RFC 4571 framing for GStreamer: a 16-bit length before each RTP packet.
    Bytes stream;
    for (const Bytes& p : received) {
        stream.push_back(p[2]);
        stream.push_back(p[3]);
        stream.insert(stream.end(), p.begin() + 4, p.end());
    }
    writeFile(dir + "/v.rtps", stream);
    const std::string log = run("timeout 60 gst-launch-1.0 -q filesrc location=" + dir +
                                    "/v.rtps ! 'application/x-rtp-stream,media=video,clock-rate=90000,"
                                    "encoding-name=H264,payload=96' ! rtpstreamdepay ! rtph264depay ! h264parse ! "
                                    "avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! filesink location=" +
                                    dir + "/v.yuv 2>&1",
                                &rc);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_EQ(frameHashes(run("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 320x240 -i " + dir +
                              "/v.yuv -f framemd5 -")),
              ref);
    if (!getenv("CORVALENT_KEEP_INTEROP")) run("rm -rf '" + dir + "'");
}
