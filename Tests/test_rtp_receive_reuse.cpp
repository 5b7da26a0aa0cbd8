// The RTP receive decoder reuses the blocks of the frames it hands out: a
// frame the consumer still holds is never rewritten, a reused block starts
// without the attributes of its last frame, and frames let go on another
// thread are taken back safely.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Media/StreamParser/StreamDecRtp.h"
#include "Media/Transformat/TransformatRtpRaw.h"
#include "support/LogCapture.h"
#include "support/PrivateFrames.h"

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

// TS over RTP from our TS packer, seven units a packet (PT 33), each frame's
// last packet with the marker: frames of video (a key frame every fourth,
// optionally led by an SEI too long for its first TS unit or RTP packet to
// show the key frame) and an ADTS frame behind each.
std::vector<Bytes> tsOverRtp(int frames, bool longSei, std::vector<Bytes>& video, std::vector<Bytes>& audio) {
    CFrame2Ts ts;
    ts.SetPackParams(2, 8, 7);
    std::vector<Bytes> out;
    uint16_t seq = 0;
    for (int i = 0; i < frames; ++i) {
        const bool key = i % 4 == 0;
        Bytes v = corvalent_test::h264AccessUnit(300 + static_cast<size_t>(i * 997) % 9000, key);
        if (key && longSei) {
            Bytes sei = {0, 0, 0, 1, 0x06, 0x05};
            sei.resize(sei.size() + 2000, 0x5A);  // past the first TS unit and the first RTP packet
            v.insert(v.begin(), sei.begin(), sei.end());
        }
        const Bytes a = corvalent_test::adtsFrame(90 + static_cast<size_t>(i));
        video.push_back(v);
        audio.push_back(a);
        const std::pair<const Bytes*, unsigned> in[2] = {{&v, RTP_ENC_H264}, {&a, RTP_ENC_AAC}};
        for (const auto& f : in) {
            if (ts.PutFrame(f.first->data(), static_cast<unsigned>(f.first->size()), f.second, 40u * i,
                            f.second == RTP_ENC_AAC ? 'A' : key ? 'I' : 'P') != 0)
                return {};
            const uint8_t* b = ts.GetTsBuffer();
            const int len = ts.GetAllPackLen();
            for (int off = 0; off < len; off += 188 * 7) {
                const int n = std::min(len - off, 188 * 7);
                Bytes pkt = rtpPacket(33, seq++, 3600u * static_cast<unsigned>(i), off + n >= len, Bytes(b + off, b + off + n));
                out.push_back(pkt);
            }
        }
    }
    return out;
}

// The same frames in PS over RTP (PT 96): a unit of each video frame and the
// audio frame behind it, cut by our RTP packer.
std::vector<Bytes> psOverRtp(int frames, bool longSei, std::vector<Bytes>& video, std::vector<Bytes>& audio) {
    std::vector<Bytes> ts = tsOverRtp(frames, longSei, video, audio);  // the same frames
    if (ts.empty()) return {};
    CFrame2Ps ps;
    ps.SetPackParams(2, 8, 8000, 8388608);
    CFrame2Rtp tx;
    tx.SetRtpParams(0x1234, 96, 1, 0, 90000, 0, 0);
    std::vector<Bytes> out;
    for (int i = 0; i < frames; ++i) {
        Bytes unit;
        const std::pair<const Bytes*, unsigned> in[2] = {{&video[size_t(i)], RTP_ENC_H264}, {&audio[size_t(i)], RTP_ENC_AAC}};
        for (const auto& f : in) {
            if (ps.PutFrame(f.first->data(), static_cast<unsigned>(f.first->size()), f.second, 40u * i,
                            f.second == RTP_ENC_AAC ? 'A' : i % 4 == 0 ? 'I' : 'P') != 0)
                return {};
            unit.insert(unit.end(), ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
        }
        if (tx.PutFrame(unit.data(), static_cast<unsigned>(unit.size()), RTP_ENC_PS, 40u * i, 'I') != 0) return {};
        for (;;) {
            const unsigned len = tx.GetCurPackLen();
            if (!len) break;
            Bytes b(len);
            tx.GetPack(b.data(), len);
            out.push_back(b);
            if (tx.MoveToNextPack() != 0) break;
        }
    }
    return out;
}

// Our TS packer puts an access unit delimiter in front of each picture.
Bytes withoutAud(Bytes b) {
    const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
    if (b.size() >= aud.size() && std::equal(aud.begin(), aud.end(), b.begin()))
        b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(aud.size()));
    return b;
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

// TS and PS over RTP: frames are gathered into the decoder's output blocks,
// room left for the private header of the kind the frame's first bytes
// show. The frames come out whole and right whether that guess holds or not
// (a key frame whose first bytes show only an SEI moves its bytes once), and
// a frame still held is never gathered over.
TEST(RtpReceiveReuse, TsAndPsOverRtpFramesGatheredInOutputBlocks) {
    const struct {
        const char* name;
        bool ps;
        int dst;
        bool longSei;
        bool moves;  // a header of another length than the room left
    } cases[] = {{"TS, private", false, STREAM_TYPE_PRIVATE_FRAME, false, false},
                 {"TS, private, key frames led by a long SEI", false, STREAM_TYPE_PRIVATE_FRAME, true, true},
                 {"TS, raw", false, STREAM_TYPE_RAW_FRAME, false, false},
                 {"TS, raw, key frames led by a long SEI", false, STREAM_TYPE_RAW_FRAME, true, false},
                 {"PS, private", true, STREAM_TYPE_PRIVATE_FRAME, false, false},
                 {"PS, private, key frames led by a long SEI", true, STREAM_TYPE_PRIVATE_FRAME, true, true},
                 {"PS, raw", true, STREAM_TYPE_RAW_FRAME, false, false}};
    for (const auto& c : cases) {
        for (int keepEvery : {1, 3, 1000}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", keep every " << keepEvery);
            std::vector<Bytes> wantVideo, wantAudio;
            const std::vector<Bytes> packets = c.ps ? psOverRtp(24, c.longSei, wantVideo, wantAudio)
                                                    : tsOverRtp(24, c.longSei, wantVideo, wantAudio);
            ASSERT_FALSE(packets.empty());
            LogCapture logs;
            std::unique_ptr<CStreamDecRtp> d(new CStreamDecRtp(STREAM_TYPE_RTP, static_cast<uint32_t>(c.dst)));
            StreamDecParam p;
            p.enc_type = c.ps ? RTP_ENC_PS : RTP_ENC_TS;
            p.encMainType = 1;
            p.pt = c.ps ? 96 : 33;
            p.video.clock_rate = 90000;
            ASSERT_EQ(d->SetParam(p), 0);
            ASSERT_TRUE(d->depacketiser()->HandsOutBlocks());
            std::vector<Bytes> gotVideo, gotAudio;
            std::vector<std::pair<CMediaFrame, Bytes>> kept;
            std::vector<CMediaFrame> input;  // held until the end: the decoder reads them in place
            CMediaFrame out;
            int n = 0;
            for (const Bytes& b : packets) {
                input.push_back(frameOf(b));
                if (d->Input(input.back()) != 1000) continue;
                while (d->outputInto(out) == 0) {
                    const Bytes es = c.dst == STREAM_TYPE_PRIVATE_FRAME ? payloadOf(out) : bytesOf(out);
                    (out.getType() == 'A' ? gotAudio : gotVideo).push_back(out.getType() == 'A' ? es : withoutAud(es));
                    if (n++ % keepEvery == 0) kept.emplace_back(out, bytesOf(out));
                }
            }
            out.clear();
            // A TS frame ends where the next begins: the last of each kind may still be gathered.
            ASSERT_GE(gotVideo.size() + 1, wantVideo.size());
            ASSERT_GE(gotAudio.size() + 1, wantAudio.size());
            for (size_t i = 0; i < gotVideo.size(); ++i) EXPECT_EQ(gotVideo[i], wantVideo[i]) << "video " << i;
            for (size_t i = 0; i < gotAudio.size(); ++i) EXPECT_EQ(gotAudio[i], wantAudio[i]) << "audio " << i;
            for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(bytesOf(kept[k].first), kept[k].second) << k;
            EXPECT_EQ(logs.countContaining("frame header of") > 0, c.moves);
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
