// The RTP receive decoder reuses the blocks of the frames it hands out: a
// frame the consumer still holds is never rewritten, a reused block starts
// without the attributes of its last frame, and frames let go on another
// thread are taken back safely.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/StreamParser/StreamDecRtp.h"
#include "Media/Transformat/TransformatRtpRaw.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes rtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, const Bytes& payload) {
    Bytes b = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | pt), static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0xAB, 0xCD, 0xEF, 0x01};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(static_cast<unsigned>(b.size()), 0);
    f.resize(static_cast<unsigned>(b.size()));
    std::memcpy(f.getBuffer(), b.data(), b.size());
    return f;
}

Bytes bytesOf(const CMediaFrame& f) {
    return f.getBuffer() ? Bytes(f.getBuffer(), f.getBuffer() + f.size()) : Bytes();
}

// The elementary stream of a private frame.
Bytes payloadOf(const CMediaFrame& f) {
    int dataLen = 0;
    const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
    if (head <= 0 || dataLen < 0 || static_cast<size_t>(head + dataLen) > f.size()) return {};
    return Bytes(f.getBuffer() + head, f.getBuffer() + head + dataLen);
}

// Frame i: one H.264 NAL unit of a size and pattern of its own (the first a key frame).
Bytes nalOf(int i) {
    Bytes b = {static_cast<uint8_t>(i == 0 ? 0x65 : 0x41)};
    const size_t n = 20 + static_cast<size_t>(i * 37) % 700;
    for (size_t k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(1 + (i * 31 + k * 7) % 250));
    return b;
}

Bytes esOf(int i) {
    Bytes es = {0, 0, 0, 1};
    const Bytes n = nalOf(i);
    es.insert(es.end(), n.begin(), n.end());
    return es;
}

std::unique_ptr<CStreamDecRtp> h264Decoder(int dst) {
    std::unique_ptr<CStreamDecRtp> d(new CStreamDecRtp(STREAM_TYPE_RTP, static_cast<uint32_t>(dst)));
    StreamDecParam p;
    p.enc_type = RTP_ENC_H264;
    p.encMainType = 1;
    p.pt = 96;
    p.qvType = 2;
    p.video.clock_rate = 90000;
    EXPECT_EQ(d->SetParam(p), 0);
    return d;
}

// Feeds packet seq (one frame, marker set) carrying frame i and takes the frame into out.
bool nextFrame(CStreamDecRtp& d, int seq, int i, CMediaFrame& out) {
    CMediaFrame pkt =
        frameOf(rtpPacket(96, static_cast<uint16_t>(seq), static_cast<uint32_t>(seq) * 3600, true, nalOf(i)));
    if (d.Input(pkt) != 1000) return false;
    return d.outputInto(out) == 0;
}

struct Destroy {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};

} // namespace

TEST(RtpReceiveReuse, FramesStillHeldAreNeverRewritten) {
    const struct {
        int dst;
        const char* name;
    } kinds[] = {{STREAM_TYPE_PRIVATE_FRAME, "private"}, {STREAM_TYPE_RAW_FRAME, "raw"}};
    for (const auto& kind : kinds) {
        for (int keepEvery : {1, 2, 3, 7, 1000}) {
            SCOPED_TRACE(::testing::Message() << kind.name << " keep every " << keepEvery);
            LogCapture logs;
            auto d = h264Decoder(kind.dst);
            std::vector<std::pair<CMediaFrame, Bytes>> kept;
            CMediaFrame out;
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(nextFrame(*d, i, i, out)) << i;
                const Bytes es = kind.dst == STREAM_TYPE_PRIVATE_FRAME ? payloadOf(out) : bytesOf(out);
                ASSERT_EQ(es, esOf(i)) << i;
                if (i % keepEvery == 0) kept.emplace_back(out, bytesOf(out));
            }
            out.clear();
            for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(bytesOf(kept[k].first), kept[k].second) << k;
        }
    }
}

TEST(RtpReceiveReuse, FramesFromOutputByValueAreNeverRewrittenEither) {
    auto d = h264Decoder(STREAM_TYPE_PRIVATE_FRAME);
    std::vector<std::pair<CMediaFrame, Bytes>> kept;
    for (int i = 0; i < 50; ++i) {
        CMediaFrame pkt = frameOf(rtpPacket(96, static_cast<uint16_t>(i), static_cast<uint32_t>(i) * 3600, true, nalOf(i)));
        ASSERT_EQ(d->Input(pkt), 1000);
        CMediaFrame f = d->Output();
        ASSERT_EQ(payloadOf(f), esOf(i)) << i;
        if (i % 2) kept.emplace_back(f, bytesOf(f));
    }
    for (const auto& k : kept) EXPECT_EQ(bytesOf(k.first), k.second);
}

TEST(RtpReceiveReuse, ALetGoBlockIsReusedWithoutTheLastFramesAttributes) {
    auto d = h264Decoder(STREAM_TYPE_RAW_FRAME);
    CMediaFrame out;
    // Frame 2 is shorter than frame 10, so frame 10's block fits it.
    ASSERT_TRUE(nextFrame(*d, 0, 10, out));
    const unsigned char* first = out.getBuffer();
    // What a consumer may set on a frame it got.
    out.setRealUtc(12.5);
    out.setPts(77, 3);
    Norvi::Lumivo::MediaFrameInfo info;
    info.type = 9;
    ASSERT_TRUE(out.getPacket().setFrameInfo(info));
    out.setFrameFlag(1);
    out.setLevel(4);

    CMediaFrame next;
    ASSERT_TRUE(nextFrame(*d, 1, 0, next));
    ASSERT_NE(next.getBuffer(), first) << "a block still held was taken";
    EXPECT_EQ(out.getRealUtc(), 12.5);

    out.clear();  // frame 1 let go: its block serves the next frame
    ASSERT_TRUE(nextFrame(*d, 2, 2, out));
    ASSERT_EQ(out.getBuffer(), first) << "the block let go was not reused";
    EXPECT_EQ(bytesOf(out), esOf(2));
    EXPECT_EQ(out.getRealUtc(), 0.0);
    EXPECT_EQ(out.getPts(3), 0u);
    EXPECT_EQ(out.getPacket().getFrameInfo(), nullptr);
    EXPECT_EQ(out.getFrameFlag(), 0u);
    EXPECT_EQ(out.getLevel(), 0);
    EXPECT_EQ(bytesOf(next), esOf(0));
}

TEST(RtpReceiveReuse, FramesLetGoOnAnotherThread) {
    std::unique_ptr<ITransformat, Destroy> rx(CTransformat::create(TRANSFORMAT_RTP, TRANSFORMAT_PRIVATE));
    ASSERT_TRUE(rx);
    TransformatParameterEx p("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
                             "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\n",
                             0);
    p.kind = 3;
    ASSERT_EQ(rx->setParameter(p), 0);

    constexpr int kFrames = 3000;
    auto payload = [](int i) {
        Bytes b(160 + static_cast<size_t>(i % 5) * 40);
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 13 + k);
        return b;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<int, CMediaFrame>> queue;
    bool done = false;
    int bad = 0, seen = 0;
    std::thread consumer([&] {
        for (;;) {
            std::pair<int, CMediaFrame> item;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return done || !queue.empty(); });
                if (queue.empty()) return;
                item = std::move(queue.front());
                queue.pop_front();
            }
            // Read the frame outside the lock while the producer goes on.
            if (payloadOf(item.second) != payload(item.first)) ++bad;
            ++seen;
            item.second.clear();
        }
    });
    {
        LogCapture logs;
        CMediaFrame out;
        for (int i = 0; i < kFrames; ++i) {
            CMediaFrame pkt = frameOf(rtpPacket(8, static_cast<uint16_t>(i), static_cast<uint32_t>(i) * 160, true, payload(i)));
            ASSERT_EQ(rx->putPacket(0, pkt), 1) << i;
            ASSERT_EQ(rx->getPacket(0, out), 0) << i;
            {
                std::lock_guard<std::mutex> lock(m);
                queue.emplace_back(i, out);
            }
            cv.notify_one();
        }
        out.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    consumer.join();
    EXPECT_EQ(seen, kFrames);
    EXPECT_EQ(bad, 0);
}
