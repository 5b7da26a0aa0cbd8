// JT/T 1078 packer: headers compared byte for byte with vectors worked out by
// hand from the standard's packet layout (table: frame header mark, V/P/X/CC,
// M/PT, sequence, SIM BCD[6], channel, data type and sub-package flag,
// timestamp, intervals, body length).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Media/StreamParser/Frame2RtpJT.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;
using corvalent_test::LogCapture;

namespace {

// Packs frames and checks the headers and bodies that come out. A test loads a frame with PutFrame
// and then usually calls drain, which reads the current packet, steps on until MoveToNextPack
// returns nonzero, and holds the summed lengths and the packet count against the packer's own
// figures. The packer carries its sequence number and the pts of earlier video frames from one
// PutFrame to the next, so steps within a test depend on their order. Each test starts with a new
// packer from the fixture.
std::vector<Bytes> drain(CFrame2RtpJT& p) {
    std::vector<Bytes> out;
    const unsigned int all = p.GetAllPackLen();
    unsigned int sum = 0;
    for (;;) {
        const unsigned int len = p.GetCurPackLen();
        if (!len) break;
        Bytes b(len);
        EXPECT_EQ(p.GetPack(b.data(), len), static_cast<int>(len));
        sum += len;
        out.push_back(b);
        if (p.MoveToNextPack() != 0) break;
    }
    EXPECT_EQ(sum, all);
    EXPECT_EQ(static_cast<int>(out.size()), p.GetPackCount());
    return out;
}

Bytes body(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 3 + seed);
    return b;
}

Bytes head(const Bytes& packet, size_t n) {
    return Bytes(packet.begin(), packet.begin() + static_cast<long>(n));
}

class Jt1078 : public ::testing::Test {
protected:
    // The SIM digits are written as hex digits, so the value's six low bytes are already the BCD
    // bytes 01 39 12 34 56 78 of the header.
    void SetUp() override { ASSERT_EQ(p.SetRtpJTParams(1, 0x013912345678ull), 0); }
    CFrame2RtpJT p;
};

}  // namespace

TEST_F(Jt1078, KeyFrameInThreePackets) {
    Bytes f = body(2000, 1);
    ASSERT_EQ(p.PutFrame(f.data(), 2000, 2, 0x0102030405ull, 'I'), 0);
    auto pk = drain(p);
    ASSERT_EQ(pk.size(), 3u);
    // 2000 bytes split into 950 + 950 + 100, the 0x03B6, 0x03B6 and 0x0064 at the end. Payload
    // type 98 is 0x62, and the marker bit makes it 0xE2 on the last packet. The low half of byte
    // 15 is 1 for the first part, 3 for the middle one and 2 for the last. Both intervals are 0
    // because no video frame came before.
    const Bytes want[3] = {
        {0x30, 0x31, 0x63, 0x64, 0x81, 0x62, 0x00, 0x00, 0x01, 0x39, 0x12, 0x34, 0x56, 0x78, 0x01,
         0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x03, 0xB6},
        {0x30, 0x31, 0x63, 0x64, 0x81, 0x62, 0x00, 0x01, 0x01, 0x39, 0x12, 0x34, 0x56, 0x78, 0x01,
         0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x03, 0xB6},
        {0x30, 0x31, 0x63, 0x64, 0x81, 0xE2, 0x00, 0x02, 0x01, 0x39, 0x12, 0x34, 0x56, 0x78, 0x01,
         0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64},
    };
    Bytes joined;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(head(pk[i], 30), want[i]) << i;
        joined.insert(joined.end(), pk[i].begin() + 30, pk[i].end());
    }
    EXPECT_EQ(pk[0].size(), 980u);
    EXPECT_EQ(pk[2].size(), 130u);
    EXPECT_EQ(joined, f);
}

TEST_F(Jt1078, FrameKindsAndIntervals) {
    // The rows share one packer and must stay in order: sequence numbers run 0 to 7 and intervals
    // look back at earlier rows. Audio does not count as the last frame: the key frame at 2080
    // comes after audio, yet its frame interval is 0x07D0 = 2000, back to the B frame at 80. Its
    // key-frame interval is 0x0820 = 2080, back to the key frame at 0; the P frame at 2120 then
    // counts 40 from the new key frame.
    struct Step {
        unsigned int frameType;
        unsigned int encType;
        uint64_t pts;
        size_t len;
        Bytes header;
    } steps[] = {
        // Key frame at pts 0: the first video frame carries both intervals 0.
        {'I', 2, 0, 500, {0x30, 0x31, 0x63, 0x64, 0x81, 0xE2, 0x00, 0x00, 0x01, 0x39, 0x12, 0x34, 0x56, 0x78, 0x01,
                          0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0x00, 0x00, 0x00, 0x00, 0x01, 0xF4}},
        // P frame 40 ms later: 40 since the key frame (at pts 0) and since the last frame.
        {'P', 2, 40, 500, {0x30, 0x31, 0x63, 0x64, 0x81, 0xE2, 0x00, 0x01, 0x01, 0x39, 0x12, 0x34, 0x56, 0x78, 0x01,
                           0x10, 0,    0,    0,    0,    0,    0,    0,    0x28, 0x00, 0x28, 0x00, 0x28, 0x01, 0xF4}},
        // B frame: data type 2.
        {'B', 12, 80, 10, {0x30, 0x31, 0x63, 0x64, 0x81, 0xE3, 0x00, 0x02, 0x01, 0x39, 0x12, 0x34, 0x56, 0x78, 0x01,
                           0x20, 0,    0,    0,    0,    0,    0,    0,    0x50, 0x00, 0x50, 0x00, 0x28, 0x00, 0x0A}},
        // AAC audio: payload type 19, data type 3, 26-byte header.
        {'A', 26, 0x1122, 300, {0x30, 0x31, 0x63, 0x64, 0x81, 0x93, 0x00, 0x03, 0x01, 0x39, 0x12, 0x34, 0x56,
                                0x78, 0x01, 0x30, 0,    0,    0,    0,    0,    0,    0x11, 0x22, 0x01, 0x2C}},
        {'A', 14, 0x1123, 160, {0x30, 0x31, 0x63, 0x64, 0x81, 0x86, 0x00, 0x04, 0x01, 0x39, 0x12, 0x34, 0x56,
                                0x78, 0x01, 0x30, 0,    0,    0,    0,    0,    0,    0x11, 0x23, 0x00, 0xA0}},
        {'A', 33, 0x1124, 160, {0x30, 0x31, 0x63, 0x64, 0x81, 0x99, 0x00, 0x05, 0x01, 0x39, 0x12, 0x34, 0x56,
                                0x78, 0x01, 0x30, 0,    0,    0,    0,    0,    0,    0x11, 0x24, 0x00, 0xA0}},
        // Frame type 1 is a key frame, 2 a P frame.
        {1, 2, 2080, 20, {0x30, 0x31, 0x63, 0x64, 0x81, 0xE2, 0x00, 0x06, 0x01, 0x39, 0x12, 0x34, 0x56, 0x78, 0x01,
                          0x00, 0,    0,    0,    0,    0,    0,    0x08, 0x20, 0x08, 0x20, 0x07, 0xD0, 0x00, 0x14}},
        {2, 2, 2120, 20, {0x30, 0x31, 0x63, 0x64, 0x81, 0xE2, 0x00, 0x07, 0x01, 0x39, 0x12, 0x34, 0x56, 0x78, 0x01,
                          0x10, 0,    0,    0,    0,    0,    0,    0x08, 0x48, 0x00, 0x28, 0x00, 0x28, 0x00, 0x14}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.frameType);
        Bytes f = body(s.len, 7);
        ASSERT_EQ(p.PutFrame(f.data(), static_cast<unsigned int>(s.len), s.encType, s.pts, s.frameType), 0);
        auto pk = drain(p);
        ASSERT_EQ(pk.size(), 1u);
        // The length comes from the row, as audio headers leave out the two 2-byte intervals: 26
        // bytes instead of 30.
        EXPECT_EQ(head(pk[0], s.header.size()), s.header);
        EXPECT_EQ(pk[0].size(), s.header.size() + s.len);
        EXPECT_EQ(Bytes(pk[0].begin() + static_cast<long>(s.header.size()), pk[0].end()), f);
    }
}

TEST_F(Jt1078, VideoBeforeAnyKeyFrame) {
    Bytes f = body(10, 1);
    // This frame is never drained. The next PutFrame replaces it, so one packet comes out and
    // still has sequence number 0, but its pts of 1000 is remembered and gives the 0x0028 below.
    ASSERT_EQ(p.PutFrame(f.data(), 10, 2, 1000, 'P'), 0);
    ASSERT_EQ(p.PutFrame(f.data(), 10, 2, 1040, 'I'), 0);
    auto pk = drain(p);
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(head(pk[0], 28),
              (Bytes{0x30, 0x31, 0x63, 0x64, 0x81, 0xE2, 0x00, 0x00, 0x01, 0x39, 0x12, 0x34, 0x56, 0x78,
                     0x01, 0x00, 0,    0,    0,    0,    0,    0,    0x04, 0x10, 0x00, 0x00, 0x00, 0x28}))
        << "no key frame before: I-frame interval 0; the last frame 40 ms ago";
}

// Interval fields hold the pts step held to 0..65535: a B-frame shown before
// the frame sent ahead of it steps back, which is no interval of 65502 ms.
TEST_F(Jt1078, IntervalsNeverGoNegativeOrWrap) {
    // The B frame at 1040 follows 1120, a step of -80, and is held to 0. It still becomes the last
    // frame: 1080 then gives 40, not 0. In the last row 71240 - 1000 = 70240 and 71240 - 1240 =
    // 70000 both exceed the field and become 65535.
    struct Step {
        unsigned int frameType;
        uint64_t pts;
        unsigned iInterval, frameInterval;
    } steps[] = {{'I', 1000, 0, 0},  {'P', 1120, 120, 120}, {'B', 1040, 40, 0},
                 {'B', 1080, 80, 40}, {'P', 1240, 240, 160}, {'P', 1240 + 70000, 65535, 65535}};
    Bytes f = body(10, 1);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.pts);
        ASSERT_EQ(p.PutFrame(f.data(), 10, 2, s.pts, s.frameType), 0);
        auto pk = drain(p);
        ASSERT_EQ(pk.size(), 1u);
        EXPECT_EQ((pk[0][24] << 8) | pk[0][25], s.iInterval);
        EXPECT_EQ((pk[0][26] << 8) | pk[0][27], s.frameInterval);
    }
}

TEST_F(Jt1078, Refusals) {
    Bytes f = body(100, 1);
    {
        LogCapture logs;
        EXPECT_EQ(p.PutFrame(f.data(), 100, 7, 0, 'I'), -1);
        EXPECT_EQ(logs.countContaining("unsupport encodetype: 7"), 1u);
        EXPECT_EQ(p.GetCurPackLen(), 0u);
    }
    {
        LogCapture logs;
        EXPECT_EQ(p.PutFrame(f.data(), 100, 26, 0, 'X'), -1);
        EXPECT_EQ(logs.countContaining("Unsupported frame type: 88"), 1u);
    }
    {
        LogCapture logs;
        EXPECT_EQ(p.PutFrame(f.data(), 0, 26, 0, 'A'), -1);
        EXPECT_EQ(logs.countContaining("PutFrame fail, ret: -1"), 1u);
    }
    // Channel 0 is accepted, but a negative channel or a SIM of 0 is refused. Each row uses a new
    // packer, so no row profits from an earlier setting.
    struct Params {
        int channel;
        uint64_t sim;
        int result;
    } params[] = {{0, 0, -1}, {-1, 5, -1}, {3, 0, -1}, {0, 5, 0}};
    for (const Params& c : params) {
        CFrame2RtpJT q;
        LogCapture logs;
        EXPECT_EQ(q.SetRtpJTParams(c.channel, c.sim), c.result);
        EXPECT_EQ(logs.countContaining("channel or simNum may not set"), c.result ? 1u : 0u);
    }
    // A type local to this test is accepted, so this form of SetRtpJTParams is a template. Its
    // channel and simNum show up in header bytes 14 and 13 below.
    struct Record {
        unsigned int video, audio;
        int channel;
        uint64_t simNum;
    } rec{2, 26, 4, 99};
    EXPECT_EQ(p.SetRtpJTParams(rec), 0);
    for (int len : {499, 951}) {
        LogCapture logs;
        EXPECT_EQ(p.SetMaxRtpJTPackLen(len), -1);
        EXPECT_EQ(logs.countContaining("set MaxRtpPackLen " + std::to_string(len) + " is abnormal"), 1u);
    }
    // Limits the body, not the whole packet: 1200 bytes give 500 + 500 + 200, and the first packet
    // is 30 + 500 = 530 bytes.
    EXPECT_EQ(p.SetMaxRtpJTPackLen(500), 0);
    Bytes big = body(1200, 2);
    ASSERT_EQ(p.PutFrame(big.data(), 1200, 2, 0, 'P'), 0);
    auto pk = drain(p);
    ASSERT_EQ(pk.size(), 3u);
    EXPECT_EQ(pk[0].size(), 530u);
    EXPECT_EQ(pk[2][14], 4) << "channel of the record";
    EXPECT_EQ(pk[2][13], 99);
}

TEST_F(Jt1078, FailedWriteTakesNoSequenceNumber) {
    Bytes f = body(100, 1);
    ASSERT_EQ(p.PutFrame(f.data(), 100, 26, 0, 'A'), 0);
    const unsigned int len = p.GetCurPackLen();
    ASSERT_EQ(len, 126u);
    Bytes buf(len + 1);
    // The buffer length must equal the packet length. 15 is short of the 16 fixed bytes, 20 leaves
    // 4 where timestamp and body length need 10, and 127 and 125 miss 126 by one in either
    // direction.
    struct Case {
        unsigned int buflen;
        const char* message;
    } cases[] = {{15, "invalid rtpJThead len:16"},
                 {20, "invalid headlen:10"},
                 {len + 1, "Getpack fail"},
                 {len - 1, "Getpack fail"}};
    for (const Case& c : cases) {
        LogCapture logs;
        EXPECT_EQ(p.GetPack(buf.data(), c.buflen), -1);
        EXPECT_EQ(logs.countContaining(c.message), 1u) << c.message;
    }
    // The failures left the same packet current, so it can still be read, and its sequence number
    // is still 0.
    auto pk = drain(p);
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0][6], 0);
    EXPECT_EQ(pk[0][7], 0);
}
