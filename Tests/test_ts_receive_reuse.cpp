// The TS receive decoder reuses the blocks of the frames it hands out: a
// frame the consumer still holds, or one still queued, is never rewritten; a
// reused block starts without the attributes of its last frame; frames let
// go on another thread are taken back safely.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Media/StreamParser/StreamDecTs.h"
#include "Media/Transformat/TransformatTs.h"
#include "Util/CodecTable.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Video frame i: an access unit of a size and pattern of its own.
Bytes h264Frame(int i) {
    Bytes f = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, static_cast<uint8_t>(i % 25 == 0 ? 0x65 : 0x41), 0x88};
    const size_t n = 300 + static_cast<size_t>(i * 977) % 9000;
    for (size_t k = 0; f.size() < n; ++k) f.push_back(static_cast<uint8_t>(1 + (i * 31 + k * 7) % 250));
    return f;
}

Bytes aacFrame(int i) {
    const unsigned fl = 200 + static_cast<unsigned>(i % 7) * 30;
    Bytes f = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | (fl >> 11)), static_cast<uint8_t>(fl >> 3),
               static_cast<uint8_t>(((fl & 7) << 5) | 0x1F), 0xFC};
    while (f.size() < fl) f.push_back(static_cast<uint8_t>(f.size() * 7 + i));
    return f;
}

// A video and an audio track, frames of changing sizes, made by our multiplexer.
Bytes tsStream(int videoFrames) {
    CFrame2Ts ts;
    ts.SetPackParams(MUX_CODEC_H264, MUX_CODEC_AAC, 7);
    Bytes out;
    auto put = [&](const Bytes& f, unsigned enc, uint64_t ms, unsigned type) {
        EXPECT_EQ(ts.PutFrame(f.data(), static_cast<unsigned>(f.size()), enc, ms, type), 0);
        out.insert(out.end(), ts.GetTsBuffer(), ts.GetTsBuffer() + ts.GetAllPackLen());
    };
    for (int v = 0; v < videoFrames; ++v) {
        put(h264Frame(v), RTP_ENC_H264, uint64_t(v) * 40, v % 25 == 0 ? 'I' : 'P');
        put(aacFrame(v), RTP_ENC_AAC, uint64_t(v) * 40 + 10, 'A');
    }
    return out;
}

CMediaFrame frameOf(const uint8_t* p, size_t n) {
    CMediaFrame f(static_cast<unsigned>(n), 0);
    f.resize(static_cast<unsigned>(n));
    std::memcpy(f.getBuffer(), p, n);
    return f;
}

Bytes bytesOf(const CMediaFrame& f) {
    return f.getBuffer() ? Bytes(f.getBuffer(), f.getBuffer() + f.size()) : Bytes();
}

// What a frame carries that does not hang on the clock: a private frame's
// header holds the UTC it was made at, so only its elementary stream counts.
Bytes contentOf(const CMediaFrame& f, uint32_t dst) {
    if (dst != STREAM_TYPE_PRIVATE_FRAME) return bytesOf(f);
    int dataLen = 0;
    const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
    if (head <= 0 || dataLen < 0 || static_cast<size_t>(head + dataLen) > f.size()) return {};
    return Bytes(f.getBuffer() + head, f.getBuffer() + head + dataLen);
}

// Feeds ts in pieces of piece bytes; each frame ready goes through take.
template <class Take>
void feed(CStreamDecTs& d, const Bytes& ts, size_t piece, Take take) {
    CMediaFrame out;
    auto drain = [&] {
        while (d.queued() > 0) {
            ASSERT_EQ(d.outputInto(out), 0);
            take(out);
        }
    };
    for (size_t off = 0; off < ts.size(); off += piece) {
        CMediaFrame in = frameOf(ts.data() + off, std::min(piece, ts.size() - off));
        ASSERT_GE(d.Input(in), 0);
        drain();
    }
    d.Flush();
    drain();
}

struct Destroy {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};

} // namespace

TEST(TsReceiveReuse, FramesStillHeldOrQueuedAreNeverRewritten) {
    const Bytes ts = tsStream(60);
    for (uint32_t dst : {STREAM_TYPE_RAW_FRAME, STREAM_TYPE_PRIVATE_FRAME}) {
        // Every frame kept: no block is ever reused, so these are the frames as made.
        std::vector<Bytes> reference;
        {
            CStreamDecTs d(STREAM_TYPE_TS, dst);
            feed(d, ts, 188, [&](const CMediaFrame& f) { reference.push_back(contentOf(f, dst)); });
        }
        ASSERT_EQ(reference.size(), 120u);
        for (const Bytes& r : reference) ASSERT_FALSE(r.empty());
        // Large pieces queue several frames per call, so queued frames hold blocks too.
        for (size_t piece : {size_t(188), size_t(7 * 188), size_t(120 * 188)}) {
            for (int keepEvery : {1, 2, 3, 5, 1000}) {
                SCOPED_TRACE(::testing::Message() << "dst " << dst << " piece " << piece << " keep every " << keepEvery);
                CStreamDecTs d(STREAM_TYPE_TS, dst);
                std::vector<std::pair<CMediaFrame, Bytes>> kept;
                size_t n = 0;
                feed(d, ts, piece, [&](const CMediaFrame& f) {
                    ASSERT_LT(n, reference.size());
                    EXPECT_EQ(contentOf(f, dst), reference[n]) << n;
                    if (n % static_cast<size_t>(keepEvery) == 0) kept.emplace_back(f, bytesOf(f));
                    ++n;
                });
                EXPECT_EQ(n, reference.size());
                for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(bytesOf(kept[k].first), kept[k].second) << k;
            }
        }
    }
}

TEST(TsReceiveReuse, FramesFromOutputByValueAreNeverRewrittenEither) {
    const Bytes ts = tsStream(30);
    CStreamDecTs d(STREAM_TYPE_TS, STREAM_TYPE_RAW_FRAME);
    std::vector<std::pair<CMediaFrame, Bytes>> kept;
    int n = 0;
    for (size_t off = 0; off < ts.size(); off += 188) {
        CMediaFrame in = frameOf(ts.data() + off, 188);
        if (d.Input(in) != 1000) continue;
        while (d.queued() > 0) {
            CMediaFrame f = d.Output();
            ASSERT_TRUE(f.valid());
            if (n++ % 2) kept.emplace_back(f, bytesOf(f));
        }
    }
    ASSERT_GT(kept.size(), 20u);
    for (const auto& k : kept) EXPECT_EQ(bytesOf(k.first), k.second);
}

TEST(TsReceiveReuse, ALetGoBlockIsReusedWithoutTheLastFramesAttributes) {
    const Bytes ts = tsStream(40);
    CStreamDecTs d(STREAM_TYPE_TS, STREAM_TYPE_RAW_FRAME);
    std::set<const unsigned char*> blocks;
    size_t n = 0;
    feed(d, ts, 7 * 188, [&](CMediaFrame& f) {
        // A reused block comes back as a new one would.
        EXPECT_EQ(f.getRealUtc(), 0.0) << n;
        EXPECT_EQ(f.getPts(3), 0u) << n;
        EXPECT_EQ(f.getPacket().getFrameInfo(), nullptr) << n;
        EXPECT_EQ(f.getFrameFlag(), 0u) << n;
        EXPECT_EQ(f.getLevel(), 0) << n;
        EXPECT_EQ(f.getNewFormat(), 0) << n;
        blocks.insert(f.getBuffer());
        // What a consumer may set on a frame it got.
        f.setRealUtc(12.5);
        f.setPts(77, 3);
        Norvi::Lumivo::MediaFrameInfo info;
        info.type = 9;
        EXPECT_TRUE(f.getPacket().setFrameInfo(info));
        f.setFrameFlag(1);
        f.setLevel(4);
        f.setNewFormat(3);
        ++n;
    });
    EXPECT_EQ(n, 80u);
    // The frames went back each time: most went into reused blocks (a new
    // one is made only where a frame outgrows every free block).
    EXPECT_LE(blocks.size(), n / 4);
}

TEST(TsReceiveReuse, FramesLetGoOnAnotherThread) {
    std::unique_ptr<ITransformat, Destroy> rx(CTransformat::create(TRANSFORMAT_TS, TRANSFORMAT_PRIVATE));
    ASSERT_TRUE(rx);
    ASSERT_EQ(rx->setParameter(TransformatParameterEx("", 0)), 0);
    const Bytes ts = tsStream(400);

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Bytes, CMediaFrame>> queue;
    bool done = false;
    int bad = 0, seen = 0;
    std::thread consumer([&] {
        for (;;) {
            std::pair<Bytes, CMediaFrame> item;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return done || !queue.empty(); });
                if (queue.empty()) return;
                item = std::move(queue.front());
                queue.pop_front();
            }
            // Read the frame outside the lock while the producer goes on.
            if (bytesOf(item.second) != item.first) ++bad;
            ++seen;
            item.second.clear();
        }
    });
    int sent = 0;
    {
        LogCapture logs;
        CMediaFrame out;
        for (size_t off = 0; off < ts.size(); off += 7 * 188) {
            CMediaFrame in = frameOf(ts.data() + off, std::min(size_t(7 * 188), ts.size() - off));
            ASSERT_GE(rx->putPacket(0, in), 0);
            while (rx->getPacket(0, out) == 0) {
                Bytes copy = bytesOf(out);
                {
                    std::lock_guard<std::mutex> lock(m);
                    queue.emplace_back(std::move(copy), out);
                }
                cv.notify_one();
                ++sent;
            }
        }
        out.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    consumer.join();
    EXPECT_GT(sent, 700);
    EXPECT_EQ(seen, sent);
    EXPECT_EQ(bad, 0);
}
