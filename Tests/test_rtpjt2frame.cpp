// JT/T 1078 depacketiser: hand-made packets for the header rules (lengths
// per data type, mark, body length, loss, wrap, SIM and channel), and our
// packer's output of ffmpeg-encoded H.264, H.265 (with B frames) and AAC read
// back frame for frame.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Media/StreamParser/Frame2RtpJT.h"
#include "Media/StreamParser/RtpJT2Frame.h"
#include "Util/ByteIO.h"
#include "Util/CodecTable.h"
#include "codec/FfmpegProbe.h"
#include "codec/JtSource.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;
using corvalent_test::LogCapture;

namespace {

// Six bytes go out for this in jt(), high byte first: 01 39 12 34 56 78 at offsets 8 to 13 of the
// packet.
constexpr uint64_t kSim = 0x013912345678ull;
constexpr int kChannel = 3;

struct Pk {
    // 0, 1 and 2 are video (I, P, B), 3 is audio and 4 is the 'W' kind. The value also decides
    // which header fields jt() writes, so changing it moves the body length field.
    uint32_t dataType = 0;
    // Place of the packet in its frame: 0 is a whole frame, 1 the first fragment, 2 the last and 3
    // one in the middle. The tests keep it in step with marker, which is false until the last
    // fragment.
    uint8_t sub = 0;
    bool marker = true;
    uint8_t pt = 98;
    uint16_t seq = 0;
    uint64_t sim = kSim;
    int channel = kChannel;
    uint64_t ts = 0;
    Bytes body = Bytes(10, 0xAB);
};

// Serialises a Pk with multi-byte fields high byte first. The first 16 bytes are the same for all
// data types; what follows varies, so the body length sits at offset 28 for video, 24 for audio
// and 16 for type 4. Tests that patch bytes by index rely on these offsets.
Bytes jt(const Pk& p) {
    Bytes b = {0x30, 0x31, 0x63, 0x64, 0x81, uint8_t((p.marker ? 0x80 : 0) | p.pt), uint8_t(p.seq >> 8),
               uint8_t(p.seq)};
    for (int i = 5; i >= 0; --i) b.push_back(uint8_t(p.sim >> (8 * i)));
    b.push_back(uint8_t(p.channel));
    // Data type in the high four bits, fragment position in the low four: a P frame's last
    // fragment gives 0x12. This is byte 15.
    b.push_back(uint8_t(p.dataType << 4 | p.sub));
    // Type 4 carries no timestamp, and the four bytes after it exist for video alone. That gives
    // heads of 16 + 8 + 4 + 2 = 30, 16 + 8 + 2 = 26 and 16 + 2 = 18 bytes.
    if (p.dataType <= 3)
        for (int i = 7; i >= 0; --i) b.push_back(uint8_t(p.ts >> (8 * i)));
    if (p.dataType <= 2) b.insert(b.end(), {0, 40, 0, 40});
    b.push_back(uint8_t(p.body.size() >> 8));
    b.push_back(uint8_t(p.body.size()));
    b.insert(b.end(), p.body.begin(), p.body.end());
    return b;
}

// A finished frame copied out of the depacketiser, with the values it reported at that moment. It
// owns its bytes, so it stays valid after Reset and later packets.
struct Got {
    int type;
    Bytes data;
    uint64_t pts;
    uint32_t seq;
    uint64_t utc;
};

// Puts the packet; on a ready frame takes it the way the decoder does. The
// depacketiser points into the packets, so every one is kept to the end.
int put(CRtpJT2Frame& d, const Bytes& packet, std::vector<Got>* out) {
    // Static, so it outlives each call and is shared by all tests. A deque is needed: adding at
    // the back and dropping at the front leave the remaining elements where they are. The cap
    // bounds memory and must stay well above the number of packets one unfinished frame can span.
    static std::deque<Bytes> kept;
    if (kept.size() > 20000) kept.pop_front();
    kept.push_back(packet);
    const Bytes& p = kept.back();
    const int r = d.PutPacket(p.data(), int(p.size()));
    // 1 means a frame is ready, 0 that the packet was taken or dropped without completing one, 4
    // that a gap broke the open frame, and -1 that the packet was refused.
    if (r == 1 && out) {
        Got g;
        g.type = d.GetFrameType();
        // Time, number and UTC are read before the frame is taken. Once it has been taken,
        // GetFrameSeq gives the number of the next frame: after three video frames numbered 0 to 2
        // it returns 3.
        g.pts = d.GetFramePts(g.type);
        g.seq = d.GetFrameSeq(g.type);
        g.utc = d.GetFrameUtc(g.type);
        g.data.resize(size_t(d.GetFrameLen()));
        EXPECT_EQ(int(g.data.size()), d.GetFrame(g.data.data(), int(g.data.size()), nullptr, g.type));
        d.Reset();
        out->push_back(g);
    }
    return r;
}

// Test pattern that depends on position and seed. As 7 is odd, a value recurs only after 256
// bytes, and two different seeds differ at each position, so swapped, shifted or foreign fragments
// fail the comparison.
Bytes bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
    return b;
}

}  // namespace

// Builds one whole frame per data type with a 5 byte body, so a wrong head length shows up either
// as a wrong packet size or as body bytes cut off or mixed with header bytes.
TEST(RtpJT2Frame, HeadLengthPerDataTypeAndShortPackets) {
    struct Case {
        uint32_t dataType;
        int headLen;
        int expectType;
        uint8_t pt;
    };
    for (Case c : {Case{0, 30, 'I', 98}, Case{1, 30, 'P', 98}, Case{2, 30, 'B', 98}, Case{3, 26, 'A', 19},
                   Case{4, 18, 'W', 98}}) {
        SCOPED_TRACE(c.dataType);
        EXPECT_EQ(c.headLen, CRtpJT2Frame::headLength(c.dataType));
        CRtpJT2Frame d;
        Pk p;
        p.dataType = c.dataType;
        p.pt = c.pt;
        p.body = bytes(5, 1);
        Bytes pkt = jt(p);
        ASSERT_EQ(size_t(c.headLen + 5), pkt.size());
        std::vector<Got> got;
        ASSERT_EQ(1, put(d, pkt, &got));
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.expectType, got[0].type);
        EXPECT_EQ(p.body, got[0].data);
        // Exactly the head and nothing behind it.
        LogCapture logs;
        // The length field still announces 5 bytes, but the packet ends where the body should
        // begin. The total length is expected to be refused first, hence "invalid len" and not the
        // body length message.
        Bytes bare(pkt.begin(), pkt.begin() + c.headLen);
        EXPECT_EQ(-1, d.PutPacket(bare.data(), int(bare.size())));
        EXPECT_EQ(1u, logs.countContaining("invalid len"));
    }
    EXPECT_EQ(0, CRtpJT2Frame::headLength(5));
    CRtpJT2Frame d;
    Pk p;
    Bytes pkt = jt(p);
    // Byte 15 now holds data type 5 with position 0. No head length is known for it, which
    // headLength reports as 0.
    pkt[15] = 0x50;
    LogCapture logs;
    EXPECT_EQ(-1, d.PutPacket(pkt.data(), int(pkt.size())));
    EXPECT_EQ(1u, logs.countContaining("unknow type: 5"));
    // Sixteen bytes end right after the type byte, short of even the smallest head of 18.
    EXPECT_EQ(-1, d.PutPacket(pkt.data(), 16));
    EXPECT_EQ(-1, d.PutPacket(nullptr, 100));
}

// Damages one valid packet in a single place per case, so each refusal can be tied to its own log
// message.
TEST(RtpJT2Frame, MarkAndBodyLengthAreChecked) {
    CRtpJT2Frame d;
    Pk p;
    p.body = bytes(20, 3);
    Bytes good = jt(p);
    {
        Bytes bad = good;
        bad[2] = 0x64;
        LogCapture logs;
        EXPECT_EQ(-1, d.PutPacket(bad.data(), int(bad.size())));
        EXPECT_EQ(1u, logs.countContaining("invalid head mark"));
    }
    // A body length beyond the bytes present, and one of 0.
    for (uint16_t len : {uint16_t(21), uint16_t(0xFFFF), uint16_t(0)}) {
        Bytes bad = good;
        // Offsets 28 and 29 are right only for video heads, which the default data type 0 gives.
        // With 20 body bytes present, 21 is the smallest length that is too long.
        bad[28] = uint8_t(len >> 8);
        bad[29] = uint8_t(len);
        LogCapture logs;
        EXPECT_EQ(-1, d.PutPacket(bad.data(), int(bad.size())));
        EXPECT_EQ(1u, logs.countContaining("invalid body len"));
    }
    // A shorter body length: the bytes behind it are not part of the frame.
    Bytes padded = good;
    // The high length byte is already 0 for a body of 20, so this alone makes the length 12 and
    // leaves 8 bytes of padding.
    padded[29] = 12;
    std::vector<Got> got;
    ASSERT_EQ(1, put(d, padded, &got));
    EXPECT_EQ(Bytes(p.body.begin(), p.body.begin() + 12), got[0].data);
}

TEST(RtpJT2Frame, LossInsideAFrameAndSequenceWrap) {
    struct Case {
        const char* name;
        uint16_t first;
        uint16_t step2;  // added to the second packet's number
        int want2;       // result of the second packet
    };
    // The second number becomes 0 for "wrap" (65535 + 1), 102 for "gap" and 1 for "gap over wrap".
    // "repeat" sends 7 twice, and that counts as a loss too: only the previous number plus one,
    // modulo 65536, continues a frame.
    for (Case c : {Case{"wrap", 65535, 1, 0}, Case{"gap", 100, 2, 4}, Case{"gap over wrap", 65535, 2, 4},
                   Case{"repeat", 7, 0, 4}}) {
        SCOPED_TRACE(c.name);
        CRtpJT2Frame d;
        std::vector<Got> got;
        // One whole audio frame first, so the sequences have moved.
        Pk a;
        a.dataType = 3;
        a.pt = 19;
        a.seq = uint16_t(c.first - 1);
        ASSERT_EQ(1, put(d, jt(a), &got));
        Pk v;
        v.dataType = 0;
        v.sub = 1;
        v.marker = false;
        v.seq = c.first;
        v.body = bytes(30, 1);
        ASSERT_EQ(0, put(d, jt(v), &got));
        v.sub = 3;
        v.seq = uint16_t(c.first + c.step2);
        v.body = bytes(30, 2);
        LogCapture logs;
        EXPECT_EQ(c.want2, put(d, jt(v), &got));
        v.sub = 2;
        v.marker = true;
        // Directly follows the second packet, so there is no new gap here. In the broken cases the
        // tail fails only because the fragments before it are gone.
        v.seq = uint16_t(v.seq + 1);
        v.body = bytes(30, 3);
        const int r3 = put(d, jt(v), &got);
        if (c.want2 == 0) {
            EXPECT_EQ(1, r3);
            ASSERT_EQ(2u, got.size());
            // Three fragments of 30 bytes. The frame number is 0 although an audio frame came
            // earlier, since video counts on its own.
            EXPECT_EQ(90u, got[1].data.size());
            EXPECT_EQ(0u, got[1].seq);
        } else {
            EXPECT_EQ(1u, logs.countContaining("discover lost videoframe seq 0"));
            // The tail of the broken frame is no frame of its own: it lost its start.
            EXPECT_EQ(0, r3);
            EXPECT_EQ(1u, logs.countContaining("without its frame start"));
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(1u, d.GetFrameSeq('P'));
        }
        // The audio sequence did not move: the next audio frame is number 1.
        a.seq = uint16_t(v.seq + 1);
        ASSERT_EQ(1, put(d, jt(a), &got));
        EXPECT_EQ(1u, got.back().seq);
        EXPECT_EQ('A', got.back().type);
    }
}

// Audio may complete while a video frame is still open. Taking it calls Reset in put(), which must
// leave the collected video fragments alone, or the later tail would have nothing to join.
TEST(RtpJT2Frame, AudioBetweenTheFragmentsOfAVideoFrame) {
    CRtpJT2Frame d;
    std::vector<Got> got;
    Pk v;
    v.dataType = 1;
    v.sub = 1;
    v.marker = false;
    v.seq = 10;
    v.ts = 5000;
    v.body = bytes(100, 1);
    ASSERT_EQ(0, put(d, jt(v), &got));
    Pk a;
    a.dataType = 3;
    a.pt = 19;
    // Numbers 10, 11 and 12 run across both kinds. The audio packet has to move the expected
    // number on, otherwise the video tail with 12 would look like a gap.
    a.seq = 11;
    a.ts = 9000;
    a.body = bytes(40, 9);
    ASSERT_EQ(1, put(d, jt(a), &got));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ('A', got[0].type);
    EXPECT_EQ(a.body, got[0].data);
    EXPECT_EQ(26, d.GetEncType());
    v.sub = 2;
    v.marker = true;
    v.seq = 12;
    Bytes tail = bytes(50, 2);
    v.body = tail;
    ASSERT_EQ(1, put(d, jt(v), &got));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ('P', got[1].type);
    Bytes want = bytes(100, 1);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(want, got[1].data);
    // The codec reported is that of the frame just taken: payload type 19 gave 26 for the audio,
    // and 98 gives 2 once the video frame completes.
    EXPECT_EQ(2, d.GetEncType());
}

// The first accepted packet fixes the SIM and channel of the stream. The foreign packet carries
// the very number and position the open frame waits for, so only the identity check can keep it
// out.
TEST(RtpJT2Frame, OtherSimOrChannelIsDropped) {
    struct Case {
        const char* name;
        uint64_t sim;
        int channel;
        bool joins;
    };
    for (Case c : {Case{"same", kSim, kChannel, true}, Case{"other sim", kSim + 1, kChannel, false},
                   Case{"other channel", kSim, kChannel + 1, false}, Case{"both", 1, 0, false}}) {
        SCOPED_TRACE(c.name);
        CRtpJT2Frame d;
        std::vector<Got> got;
        Pk v;
        v.sub = 1;
        v.marker = false;
        v.seq = 1;
        v.body = bytes(10, 1);
        ASSERT_EQ(0, put(d, jt(v), &got));
        Pk f = v;
        f.sim = c.sim;
        f.channel = c.channel;
        f.sub = 2;
        f.marker = true;
        f.seq = 2;
        f.body = bytes(10, 7);
        LogCapture logs;
        const int r = put(d, jt(f), &got);
        if (c.joins) {
            EXPECT_EQ(1, r);
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(20u, got[0].data.size());
            continue;
        }
        // A dropped packet returns 0, the same as a fragment that was stored, so callers can tell
        // the two apart only by the log.
        EXPECT_EQ(0, r);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(1u, logs.countContaining("dropped, stream is sim"));
        // The stream's own frame goes on where it was; the foreign number was no gap.
        v.sub = 2;
        v.marker = true;
        v.seq = 2;
        v.body = bytes(10, 2);
        ASSERT_EQ(1, put(d, jt(v), &got));
        Bytes want = bytes(10, 1);
        Bytes tail = bytes(10, 2);
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(want, got[0].data);
        EXPECT_EQ(kSim, d.GetSimNumber());
        EXPECT_EQ(kChannel, d.GetLogicChannel());
    }
}

// Checks the payload type table from both sides: fixed pairs for the depacketiser, then each row
// of the shared codec table against depacketiser and packer.
TEST(RtpJT2Frame, EncodeTypeMapAgreesWithThePacker) {
    struct Case {
        uint8_t pt;
        uint32_t enc;
    };
    for (Case c : {Case{1, 11}, Case{5, 8}, Case{6, 14}, Case{7, 10}, Case{19, 26}, Case{25, 33}, Case{98, 2},
                   Case{99, 12}, Case{8, 0}, Case{0, 0}, Case{127, 0}}) {
        SCOPED_TRACE(int(c.pt));
        EXPECT_EQ(c.enc, CRtpJT2Frame::encodeTypeOfPt(c.pt));
        CRtpJT2Frame d;
        Pk p;
        // All payload types go out as audio, even 98 and 99, which the round trips use for video.
        // The codec code therefore comes from the payload type alone and not from the data type.
        p.dataType = 3;
        p.pt = c.pt;
        LogCapture logs;
        std::vector<Got> got;
        const int r = put(d, jt(p), &got);
        if (c.enc) {
            EXPECT_EQ(1, r);
            EXPECT_EQ(int(c.enc), d.GetEncType());
        } else {
            // A payload type we cannot name makes no frame.
            EXPECT_EQ(-1, r);
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(1u, logs.countContaining("unsupport pt"));
        }
    }
    // Every payload type the packer writes comes back as the code it was given.
    unsigned int n = 0;
    const CodecRow* rows = codecRows(&n);
    CFrame2RtpJT packer;
    for (unsigned int i = 0; i < n; ++i) {
        // A row with 0 here has no payload type in this format, and looking up 0 would only return
        // the "unknown" code 0.
        if (!rows[i].jtPt) continue;
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].pvCode, CRtpJT2Frame::encodeTypeOfPt(rows[i].jtPt));
        EXPECT_EQ(rows[i].jtPt, packer.getPt(rows[i].pvCode, rows[i].media == CODEC_MEDIA_AUDIO));
    }
}

// Frame times count from the first frame of the same kind, while UTC comes from the absolute
// timestamp in milliseconds, less 28800000, which is eight hours.
TEST(RtpJT2Frame, PtsAndUtcPerKind) {
    struct Case {
        uint64_t ts;
        uint64_t utc;
    };
    // 28801999 - 28800000 = 1999 ms, which is cut down to 1 second. Anything below 28800000 gives
    // 0 instead of wrapping round in unsigned arithmetic.
    for (Case c : {Case{28800000, 0}, Case{28801999, 1}, Case{28800000 + 1767225600000ull, 1767225600},
                   Case{0, 0}, Case{28799999, 0}, Case{1000, 0}}) {
        SCOPED_TRACE(c.ts);
        EXPECT_EQ(c.utc, CRtpJT2Frame::utcOfTimestamp(c.ts));
    }
    CRtpJT2Frame d;
    std::vector<Got> got;
    Pk v;
    Pk a;
    a.dataType = 3;
    a.pt = 6;
    uint16_t seq = 0;
    // Video at 40 ms steps with one B frame stepping back; audio at 20 ms steps.
    const uint64_t base = 28800000 + 1000000000ull;
    const struct {
        bool audio;
        uint32_t dataType;
        int64_t offset;
    } plan[] = {{false, 0, 0}, {true, 3, 10}, {false, 1, 80}, {true, 3, 30}, {false, 2, 40}, {true, 3, 50}};
    for (const auto& s : plan) {
        Pk& p = s.audio ? a : v;
        p.dataType = s.dataType;
        p.seq = seq++;
        p.ts = base + uint64_t(s.offset);
        ASSERT_EQ(1, put(d, jt(p), &got));
    }
    ASSERT_EQ(6u, got.size());
    // Video starts at offset 0, so its times are 0, 80 and 40, with the B frame going back. Audio
    // starts at 10, so offsets 10, 30 and 50 become 0, 20 and 40.
    const uint64_t wantPts[] = {0, 0, 80, 20, 40, 40};
    const uint32_t wantSeq[] = {0, 0, 1, 1, 2, 2};
    const int wantType[] = {'I', 'A', 'P', 'A', 'B', 'A'};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wantPts[i], got[i].pts);
        EXPECT_EQ(wantSeq[i], got[i].seq);
        EXPECT_EQ(wantType[i], got[i].type);
        EXPECT_EQ(1000000u, got[i].utc);
    }
    EXPECT_EQ(3u, d.GetFrameSeq('I'));
    EXPECT_EQ(3u, d.GetFrameSeq('A'));
    EXPECT_EQ(0u, d.GetFrameSeq('W'));
    LogCapture logs;
    // An unknown type yields 0 as a time but the largest 32 bit value as a frame number, since 0
    // is a valid number there. Each call logs once.
    EXPECT_EQ(0u, d.GetFramePts('Z'));
    EXPECT_EQ(uint32_t(-1), d.GetFrameSeq('Z'));
    EXPECT_EQ(2u, logs.countContaining("unknow frametype"));
}

// Feeds fragments that never end the frame. The packet numbers stay continuous, so the size limit
// and not a gap has to stop it.
TEST(RtpJT2Frame, RunawayFrameIsBounded) {
    CRtpJT2Frame d;
    Pk v;
    v.sub = 3;
    v.marker = false;
    v.body = Bytes(950, 1);
    // Keeps the packets alive without put(). When this vector grows it moves its elements, and a
    // moved vector keeps its buffer, so pointers from data() stay valid.
    std::vector<Bytes> keep;
    int refused = 0;
    // Rounding the division down loses less than one packet, so the ten extra packets are sure to
    // carry the total past the limit.
    for (int i = 0; i < CRtpJT2Frame::kMaxFrameBytes / 950 + 10; ++i) {
        v.seq = uint16_t(i);
        v.sub = i == 0 ? 1 : 3;
        keep.push_back(jt(v));
        if (d.PutPacket(keep.back().data(), int(keep.back().size())) == -1) ++refused;
    }
    EXPECT_GE(refused, 1);
}

// ---- our packer's output back through the depacketiser ----

namespace {

using Source = codec_test::FrameSource;
using codec_test::aacSource;
using codec_test::videoSource;

std::vector<Bytes> pack(CFrame2RtpJT& p, const Bytes& f, unsigned int enc, uint64_t pts, int type) {
    return codec_test::packJt(p, f, enc, pts, type);
}

// audioInside: each audio frame's packets go between the first and the
// second packet of the video frame before it, numbered as they are sent.
void roundTrip(const Source& video, unsigned int videoEnc, const Source& audio, bool audioInside = false) {
    // Packs both sources, builds the expected order of finished frames beside the order of
    // packets, then feeds the packets and compares. Packer and depacketiser are new on each call,
    // so counters and first times start at 0.
    CFrame2RtpJT packer;
    ASSERT_EQ(0, packer.SetRtpJTParams(kChannel, kSim));
    CRtpJT2Frame d;
    std::vector<Got> got;
    struct Item {
        const Source* s;
        size_t i;
        unsigned int enc;
    };
    // Items in the order their frames complete, and the packets in the order sent.
    std::vector<Item> items;
    std::vector<Bytes> feed;
    for (size_t i = 0; i < std::max(video.frames.size(), audio.frames.size()); ++i) {
        std::vector<Bytes> v, a;
        if (i < video.frames.size()) v = pack(packer, video.frames[i], videoEnc, video.pts[i], video.types[i]);
        if (i < audio.frames.size()) a = pack(packer, audio.frames[i], 26, audio.pts[i], 'A');
        // A video frame of one packet has no place inside it, so it falls back to plain order.
        // Either list may also be empty once the shorter source has run out.
        const bool inside = audioInside && v.size() > 1 && !a.empty();
        if (inside) {
            feed.push_back(v[0]);
            feed.insert(feed.end(), a.begin(), a.end());
            feed.insert(feed.end(), v.begin() + 1, v.end());
            // Audio goes first here: its last packet arrives before the video frame's tail, so it
            // completes earlier.
            items.push_back({&audio, i, 26});
            items.push_back({&video, i, videoEnc});
        } else {
            feed.insert(feed.end(), v.begin(), v.end());
            feed.insert(feed.end(), a.begin(), a.end());
            if (!v.empty()) items.push_back({&video, i, videoEnc});
            if (!a.empty()) items.push_back({&audio, i, 26});
        }
    }
    uint16_t seq = 0;
    for (Bytes& pk : feed) {
        ASSERT_EQ(kSim, (uint64_t(loadBeN(pk.data() + 8, 6))));
        // The packer numbered the video packets before the audio ones. Once they are interleaved
        // those numbers would jump, and the depacketiser would return 4, so they are rewritten in
        // the order sent.
        pk[6] = uint8_t(seq >> 8);
        pk[7] = uint8_t(seq);
        ++seq;
        const int r = put(d, pk, &got);
        ASSERT_GE(r, 0);
        ASSERT_NE(4, r);
    }
    ASSERT_EQ(items.size(), got.size());
    std::map<int, uint32_t> nextSeq;
    std::map<const Source*, uint64_t> firstPts;
    for (size_t k = 0; k < items.size(); ++k) {
        const Item& it = items[k];
        SCOPED_TRACE(k);
        const Got& g = got[k];
        // I, P and B frames are counted together and audio separately, so the expected number is
        // kept per kind and not per frame type.
        const int kind = it.s->types[it.i] == 'A' ? 'A' : 'V';
        ASSERT_EQ(it.s->types[it.i], g.type);
        ASSERT_TRUE(it.s->frames[it.i] == g.data);
        if (!firstPts.count(it.s)) firstPts[it.s] = it.s->pts[it.i];
        EXPECT_EQ(it.s->pts[it.i] - firstPts[it.s], g.pts);
        EXPECT_EQ(nextSeq[kind]++, g.seq);
        EXPECT_EQ(0u, g.utc);  // the packer writes relative times
    }
    EXPECT_EQ(kSim, d.GetSimNumber());
    EXPECT_EQ(kChannel, d.GetLogicChannel());
}

const std::string kVideoSrc = "testsrc=size=352x288:rate=25";

}  // namespace

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// the helper and let the test run on.
#define REQUIRE_FFMPEG() \
    if (!codec_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

TEST(RtpJT2FrameRoundTrip, H264WithBFramesAndAac) {
    REQUIRE_FFMPEG();
    Source v = videoSource(codec_test::makeStream("jt-h264-bf", kVideoSrc,
                                                  "-t 2 -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p -f h264"));
    Source a = aacSource(codec_test::makeStream("jt-aac", "sine=frequency=440:sample_rate=48000",
                                                "-t 2 -c:a aac -b:a 64k -f adts"));
    ASSERT_FALSE(v.frames.empty());
    ASSERT_FALSE(a.frames.empty());
    // Without a B frame the presentation times would never step back, and the test would pass
    // without covering that case.
    ASSERT_NE(v.types.end(), std::find(v.types.begin(), v.types.end(), 'B'));
    roundTrip(v, 2, a);
    roundTrip(v, 2, a, true);
}

TEST(RtpJT2FrameRoundTrip, H265WithBFramesAndAac) {
    REQUIRE_FFMPEG();
    Source v = videoSource(codec_test::makeStream(
        "jt-h265-bf", kVideoSrc,
        "-t 2 -c:v libx265 -x265-params keyint=12:bframes=2:log-level=error -pix_fmt yuv420p -f hevc"));
    Source a = aacSource(codec_test::makeStream("jt-aac", "sine=frequency=440:sample_rate=48000",
                                                "-t 2 -c:a aac -b:a 64k -f adts"));
    ASSERT_FALSE(v.frames.empty());
    ASSERT_NE(v.types.end(), std::find(v.types.begin(), v.types.end(), 'B'));
    roundTrip(v, 12, a);
    roundTrip(v, 12, a, true);
}

// Picture size and rate are read after put() has taken the frame and called Reset, so they have to
// outlast it. The expected values are those in kVideoSrc.
TEST(RtpJT2FrameRoundTrip, KeyFrameGivesPictureSizeAndRate) {
    REQUIRE_FFMPEG();
    for (unsigned int enc : {2u, 12u}) {
        SCOPED_TRACE(enc);
        Source v = videoSource(codec_test::makeStream(
            enc == 2 ? "jt-h264-bf" : "jt-h265-bf", kVideoSrc,
            enc == 2 ? "-t 2 -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p -f h264"
                     : "-t 2 -c:v libx265 -x265-params keyint=12:bframes=2:log-level=error -pix_fmt yuv420p -f hevc"));
        ASSERT_FALSE(v.frames.empty());
        CFrame2RtpJT packer;
        ASSERT_EQ(0, packer.SetRtpJTParams(kChannel, kSim));
        CRtpJT2Frame d;
        std::vector<Got> got;
        for (const Bytes& pk : pack(packer, v.frames[0], enc, 0, 'I')) put(d, pk, &got);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(352, d.GetWidth());
        EXPECT_EQ(288, d.GetHeight());
        // x264 marks its timing as not fixed, which gives no rate.
        if (enc == 12) {
            EXPECT_EQ(25, d.GetEncodeFrameRate());
        }
    }
}
