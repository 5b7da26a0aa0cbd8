// Send-road converters fed with what hosts and networks really hand over:
// empty and cut frames, short option values, and the sender counters of
// packets that travel without interleave heads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Media/StreamParser/RtpSendParam.h"
#include "Media/Transformat/TransformatPV.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

struct TfDeleter {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};
using TfPtr = std::unique_ptr<ITransformat, TfDeleter>;

const char* kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8 97 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n";

TransformatParameterEx description(int kind = 3) {
    TransformatParameterEx p(kSdp, 0);
    p.kind = kind;
    p.psOption = 1;             // JT/T 1078 logical channel
    p.psValue = 13912345678ull;  // and SIM number
    return p;
}

Bytes h264Unit(size_t n, bool key) {
    Bytes b = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10,
               0, 0, 0, 1, 0x68, 0xEB, 0xCC, 0xB2, 0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(0x80 | (i * 7)));
    return b;
}

Bytes privateBytes(int type, int enc, const Bytes& payload) {
    CQVFrame q;
    q.SetFrameType(static_cast<unsigned char>(type));
    q.SetQVType(enc);
    if (type == 'A') q.SetAudioParams(1, freq2freqcode(48000));
    if (type == 'I') q.SetFrameRes(320, 240);
    int head = 0;
    const int total = q.SetLength(static_cast<int>(payload.size()), head);
    Bytes f(static_cast<size_t>(total));
    std::memcpy(f.data() + head, payload.data(), payload.size());
    q.Make(f.data(), total);
    return f;
}

// A frame holding exactly the given bytes, in a buffer of exactly that size.
CMediaFrame exactFrame(const Bytes& b, int type) {
    CMediaFrame m(static_cast<unsigned>(b.size()), 0);
    m.resize(static_cast<unsigned>(b.size()));
    if (!b.empty()) std::memcpy(m.getBuffer(), b.data(), b.size());
    m.setType(type);
    m.setPts(40);
    m.setUtc(1.7e9);
    return m;
}

int drainAll(ITransformat& tf, int index) {
    int n = 0;
    CMediaFrame p;
    while (tf.getPacket(index, p) == 0 && n < 10000) ++n;
    return n;
}

const int kDestinations[] = {2, 3, 4, 5, 6, 7, 13, 15, 16, 17, 18};

} // namespace

// Empty frames and every cut of a private frame go into each kind of
// converter, on both sources, as the first frame and after a good one. They
// are refused or dropped; nothing is read beyond the bytes present (ASan).
TEST(TransformatReview, EmptyAndCutFramesToEveryDestination) {
    const Bytes video = privateBytes('I', 2, h264Unit(600, true));
    const Bytes audio = privateBytes('A', 26, Bytes(200, 0x21));
    for (int src : {0, 1}) {
        for (int dst : kDestinations) {
            for (bool primed : {false, true}) {
                TfPtr tf(CTransformat::create(src, dst));
                ASSERT_TRUE(tf) << dst;
                ASSERT_EQ(tf->setParameter(description()), 0) << dst;
                if (primed) {
                    CMediaFrame good = exactFrame(video, 'I');
                    tf->putPacket(0, good);
                    drainAll(*tf, 0);
                }
                for (const Bytes* whole : {&video, &audio}) {
                    const int type = whole == &video ? 'I' : 'A';
                    const int index = whole == &video ? 0 : 1;
                    for (size_t n = 0; n < 64 && n < whole->size(); ++n) {
                        CMediaFrame cut = exactFrame(Bytes(whole->begin(), whole->begin() + long(n)), type);
                        const int r = tf->putPacket(index, cut);
                        EXPECT_LE(r, 1);
                        if (r == 1) drainAll(*tf, index);
                    }
                    // A frame whose buffer exists but holds nothing.
                    CMediaFrame empty(64, 0);
                    empty.setType(type);
                    const int r = tf->putPacket(index, empty);
                    EXPECT_LE(r, 1);
                    if (r == 1) drainAll(*tf, index);
                }
                // An assist frame cut short on the telephone-event check path.
                for (size_t n = 0; n < 30; ++n) {
                    CMediaFrame cut = exactFrame(Bytes(video.begin(), video.begin() + long(n)), 'X');
                    EXPECT_LE(tf->putPacket(1, cut), 1);
                    drainAll(*tf, 1);
                }
            }
        }
    }
}

// Every option handed a value shorter than its field, in a heap block of just
// that size: refused, and nothing beyond the block is read (ASan).
TEST(TransformatReview, ShortOptionValuesAreNotReadBeyond) {
    const char* keys[] = {"PKTSIZE", "setOptimizingForSumVerify", "timeZome", "InitFrameUtc", "tcpHeadParam",
                          "rtpptsInitProc", "remoteTimeInfo", "extHeader", "AssistFrameExtFlag", "rtp_pts_ratio"};
    for (const char* key : keys) {
        TfPtr tf(CTransformat::create(0, 2));
        for (int len = 0; len < 8; ++len) {
            std::unique_ptr<uint8_t[]> v(new uint8_t[len ? len : 1]());
            const int r = tf->setOption(key, v.get(), len);
            if (std::strcmp(key, "InitFrameUtc") == 0 || std::strcmp(key, "rtp_pts_ratio") == 0 ||
                std::strcmp(key, "remoteTimeInfo") == 0 || std::strcmp(key, "rtpptsInitProc") == 0 || len < 4) {
                EXPECT_EQ(r, -1) << key << " len " << len;
            }
        }
    }
}

// RFC 3550 sender counters, packets sent back to back without heads: the same
// frames through a converter with 2-byte length heads give the reference.
TEST(TransformatReview, SenderCountersWithoutHeadsMatchTheFramedPackets) {
    struct Case {
        const char* what;
        int dst;
        const char* option;  // a byte option turned on, or null
    };
    const Case cases[] = {{"plain", 2, nullptr},
                          {"key-frame element", 2, "KeyFrameExtra"},
                          {"ntp element", 2, "rtpExtraNtp"},
                          {"operation-id element", 5, "rtpExtraOperId"}};
    for (const Case& c : cases) {
        TrackInfo counted[2];
        for (int headType : {2, 0}) {
            TfPtr tf(CTransformat::create(0, c.dst));
            int pkt = 1000;
            tf->setOption("PKTSIZE", &pkt, 4);
            tf->setOption("tcpHeadParam", &headType, 4);
            uint8_t on = 1;
            if (c.option) tf->setOption(c.option, &on, 1);
            ASSERT_EQ(tf->setParameter(description()), 0);
            for (int i = 0; i < 6; ++i) {
                CMediaFrame f = exactFrame(privateBytes(i % 3 == 0 ? 'I' : 'P', 2, h264Unit(2500 + 333 * i, i % 3 == 0)),
                                           i % 3 == 0 ? 'I' : 'P');
                f.setPts(40u * i);
                f.setOperId(0x1234u + i);
                ASSERT_EQ(tf->putPacket(0, f), 1);
                drainAll(*tf, 0);
            }
            ASSERT_EQ(tf->getTrackInfo(0, counted[headType ? 0 : 1]), 0);
        }
        EXPECT_GT(counted[0].packetCount, 12u) << c.what;
        EXPECT_EQ(counted[1].packetCount, counted[0].packetCount) << c.what;
        EXPECT_EQ(counted[1].octetCount, counted[0].octetCount) << c.what;
    }
}

namespace {

std::string demoPath() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("build/bin/x");
    dir.erase(dir.rfind('/'));
    return dir + "/corvalent-convert";
}

void writeFile(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
}

} // namespace

// The demo's work per frame must not grow with the length of the audio input:
// half an hour of small ADTS frames beside the bundled clip converts in
// well under the time limit (each frame copying the whole audio input took
// minutes).
TEST(TransformatReview, DemoTimePerFrameDoesNotGrowWithTheAudioInput) {
    ASSERT_EQ(access(demoPath().c_str(), X_OK), 0) << demoPath();
    char dir[] = "/tmp/tf-review-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir;
    const char* src = std::getenv("CORVALENT_SOURCE_DIR");
    const std::string video = std::string(src ? src : "/work/main") + "/Examples/sample/sample.h264";
    Bytes audio;
    const size_t frames = 30 * 60 * 48000 / 1024;
    for (size_t i = 0; i < frames; ++i) {
        const size_t len = 9;
        const uint8_t h[9] = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (3 << 2)), static_cast<uint8_t>(1 << 6),
                              static_cast<uint8_t>(len >> 3), static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC,
                              0x21, 0x10};
        audio.insert(audio.end(), h, h + 9);
    }
    writeFile(d + "/a.aac", audio);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = "timeout 60 " + demoPath() + " --video " + video + " --audio " + d +
                            "/a.aac --to ts --out " + d + "/o.ts --quiet >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::system(("rm -rf " + d).c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "124: stopped by the time limit";
    EXPECT_LT(s, 30.0);
}
