// PS demultiplexer: units as the PS packer writes them and as other senders
// do, the stream map, PTS, the buffer bound, the AAC sample-rate codes, every
// length read from a unit, and byte-stream input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/Ps2Frame.h"
#include "codec/FfmpegProbe.h"
#include "support/DemuxBlocks.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes packHeader(int stuffing = 0) {
    // The low three bits of the fourteenth byte give the number of stuffing bytes, so stuffing
    // must be 0 to 7. With 2 the byte is 0xFA and two 0xFF bytes follow.
    Bytes p{0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x47, 0xB3, uint8_t(0xF8 | stuffing)};
    p.insert(p.end(), size_t(stuffing), 0xFF);
    return p;
}

// The length of 6 counts the bytes after the length field.
Bytes systemHeader() { return {0, 0, 1, 0xBB, 0, 6, 0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF}; }

struct MapEntry {
    uint8_t type;
    uint8_t id;
    Bytes info;
};

// Builds a program stream map from the inside out: the entries first, because their total size has
// to be written before them, and the outer length last.
Bytes psm(const std::vector<MapEntry>& entries, const Bytes& programInfo = {}) {
    Bytes es;
    for (const MapEntry& e : entries) {
        // An entry is the stream type, the stream id and a 16-bit length of the descriptors that
        // follow it.
        es.insert(es.end(), {e.type, e.id, uint8_t(e.info.size() >> 8), uint8_t(e.info.size())});
        es.insert(es.end(), e.info.begin(), e.info.end());
    }
    Bytes m{0, 0, 1, 0xBC, 0, 0, 0xE0, 0xFF, uint8_t(programInfo.size() >> 8), uint8_t(programInfo.size())};
    m.insert(m.end(), programInfo.begin(), programInfo.end());
    m.insert(m.end(), {uint8_t(es.size() >> 8), uint8_t(es.size())});
    m.insert(m.end(), es.begin(), es.end());
    m.insert(m.end(), {0, 0, 0, 0});  // CRC, not read
    // The start code and the length field itself, 6 bytes, are not counted. With the two plain
    // entries of kAv the map is 24 bytes long and the field holds 18.
    size_t len = m.size() - 6;
    m[4] = uint8_t(len >> 8);
    m[5] = uint8_t(len);
    return m;
}

// The length field has 16 bits, so with a PTS, whose header adds 8 counted bytes, es can be at
// most 65527 bytes long.
Bytes pes(uint8_t id, const Bytes& es, uint64_t pts90, bool withPts = true) {
    Bytes h{0, 0, 1, id, 0, 0, 0x80, uint8_t(withPts ? 0x80 : 0), uint8_t(withPts ? 5 : 0)};
    if (withPts) {
        // The 33-bit PTS is spread over five bytes as 3, 15 and 15 bits, each group closed by a
        // marker bit of 1. For 900000 the bytes are 21 00 37 77 41.
        h.push_back(uint8_t(0x21 | (((pts90 >> 30) & 7) << 1)));
        h.push_back(uint8_t(pts90 >> 22));
        h.push_back(uint8_t(((pts90 >> 14) & 0xFE) | 1));
        h.push_back(uint8_t(pts90 >> 7));
        h.push_back(uint8_t((pts90 << 1) | 1));
    }
    size_t len = h.size() - 6 + es.size();
    h[4] = uint8_t(len >> 8);
    h[5] = uint8_t(len);
    h.insert(h.end(), es.begin(), es.end());
    return h;
}

// A frame cut into PES packets of at most `piece` bytes.
Bytes pesRun(uint8_t id, const Bytes& es, uint64_t pts90, size_t piece = 60000) {
    Bytes out;
    for (size_t off = 0; off < es.size(); off += piece) {
        size_t n = std::min(piece, es.size() - off);
        // Only the first packet carries the PTS; the others continue the same frame. An empty
        // frame gives no packet at all.
        Bytes p = pes(id, Bytes(es.begin() + off, es.begin() + off + n), pts90, off == 0);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes h264(std::initializer_list<uint8_t> head, size_t len, uint8_t fill) {
    Bytes n{0, 0, 0, 1};
    n.insert(n.end(), head);
    // The payload runs from fill + 1 to fill + 200, so with fill up to 55 it holds no zero byte
    // and cannot imitate a start code inside the frame.
    for (size_t i = 0; i < len; ++i) n.push_back(uint8_t(fill + (i % 200) + 1));
    return n;
}

// An access unit delimiter of 6 bytes followed by a non-IDR slice with 6 bytes before its payload,
// so the frame is len + 12 bytes long.
Bytes pFrame(size_t len, uint8_t fill) { return cat({h264({0x09, 0xF0}, 0, 0), h264({0x41, 0x9A}, len, fill)}); }

// len is the size of the whole frame with its 7 header bytes, so it must be at least 7.
Bytes adts(size_t len, int rateIndex, int channels, uint8_t fill) {
    Bytes f(len, fill);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = uint8_t(0x40 | (rateIndex << 2) | ((channels >> 2) & 1));
    // The 13-bit frame length is split over three bytes. For 300 the top two bits are 0, the
    // middle byte is 0x25 and the low three bits, 4, give 0x9F in the sixth byte.
    f[3] = uint8_t(((channels & 3) << 6) | ((len >> 11) & 3));
    f[4] = uint8_t(len >> 3);
    f[5] = uint8_t(((len & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

// H.264 video under id 0xE0 and ADTS AAC under 0xC0, listed in that order.
const std::vector<MapEntry> kAv = {{0x1B, 0xE0, {}}, {0x0F, 0xC0, {}}};

struct Taken {
    uint32_t codec;
    Bytes data;
    uint64_t pts;
    unsigned type;
};

// Every frame a unit hands out.
std::vector<Taken> takeUnit(CPs2Frame& d, const Bytes& unit, int* result = nullptr) {
    std::vector<Taken> out;
    int r = d.PutPacket(unit.data(), int(unit.size()), 1);
    if (result) *result = r;
    // Only a result of 1 means there are frames to fetch. Callers that need to tell 0 from -1 pass
    // a result pointer.
    if (r != 1) return out;
    do {
        // The buffer is one byte larger than the frame, so that GetFrame still receives a real
        // address when the length is 0. The extra byte is taken off again below.
        Taken t{d.GetEncType(), Bytes(size_t(d.GetFrameLen()) + 1), d.GetFramePts(), d.GetFrameType()};
        EXPECT_EQ(int(t.data.size()) - 1, d.GetFrame(t.data.data()));
        t.data.pop_back();
        out.push_back(t);
        // The current frame is cleared before moving on to the next stream that has one. A unit
        // that gave 1 therefore yields at least one entry, possibly empty.
        d.ClearFrame();
    } while (d.NextFrame() == 1);
    return out;
}

} // namespace

TEST(Ps2Frame, UnitsOfOurPackerAndTheirPts) {
    CFrame2Ps ps;
    ASSERT_EQ(0, ps.SetPackParams(2, 8, 8000, 8388608));
    CPs2Frame d;
    struct Sent {
        Bytes data;
        unsigned enc;
        uint64_t ms;
    };
    // The last audio frame is earlier than the video frame before it, 10031 after 10040, as
    // happens when two streams are interleaved.
    std::vector<Sent> sent = {{pFrame(30000, 1), 1, 10000}, {adts(300, 3, 2, 2), 54, 10010}, {pFrame(500, 3), 1, 10040},
                              {adts(200, 3, 2, 4), 54, 10031}};
    for (const Sent& s : sent) {
        ASSERT_EQ(0, ps.PutFrame(s.data.data(), uint32_t(s.data.size()), s.enc, s.ms, s.enc == 54 ? 'A' : 'P'));
        // Copies the unit out of the packer's own buffer before the next PutFrame.
        Bytes unit(ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
        std::vector<Taken> got = takeUnit(d, unit);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(s.data, got[0].data);
    }
    EXPECT_EQ(4, d.GetPacketType());
    EXPECT_EQ(2, d.GetStreamCount());

    // PTS relative to each stream's first frame: 900000 is 10000 ms, 903600 then gives 40.
    CPs2Frame e;
    std::vector<Taken> a = takeUnit(e, cat({packHeader(), psm(kAv), pes(0xE0, pFrame(100, 1), 900000)}));
    // This unit has no map. The demultiplexer has to remember the one from the unit before.
    std::vector<Taken> b = takeUnit(e, cat({packHeader(), pes(0xE0, pFrame(100, 2), 903600)}));
    ASSERT_EQ(1u, a.size());
    ASSERT_EQ(1u, b.size());
    EXPECT_EQ(0u, a[0].pts);
    EXPECT_EQ(40u, b[0].pts);
}

TEST(Ps2Frame, UnitCarryingAudioAndVideoHandsOutBoth) {
    CPs2Frame d;
    Bytes video = pFrame(20000, 1), audio = adts(400, 4, 1, 2);
    // The video of 20012 bytes is cut into PES packets of 8000, 8000 and 4012 bytes, which must
    // come back as one frame.
    Bytes unit = cat({packHeader(), systemHeader(), psm(kAv), pesRun(0xE0, video, 180000, 8000),
                      pes(0xC0, audio, 180900)});
    std::vector<Taken> got = takeUnit(d, unit);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(DEMUX_CODEC_H264, got[0].codec);
    EXPECT_EQ(video, got[0].data);
    EXPECT_EQ(unsigned('P'), got[0].type);
    EXPECT_EQ(DEMUX_CODEC_AAC, got[1].codec);
    EXPECT_EQ(audio, got[1].data);
    EXPECT_EQ(unsigned('A'), got[1].type);
    EXPECT_EQ(8, d.GetSampleRateCode());  // 44.1 kHz
    // The next unit starts clean for both streams.
    Bytes v2 = pFrame(300, 3);
    // Audio comes first in this unit and is handed out first, so the order follows arrival in the
    // unit and not the order of the map.
    got = takeUnit(d, cat({packHeader(), pes(0xC0, audio, 182000), pes(0xE0, v2, 183600)}));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(audio, got[0].data);
    EXPECT_EQ(v2, got[1].data);
    // Asking again after the last frame still gives 0.
    EXPECT_EQ(0, d.NextFrame());
}

TEST(Ps2Frame, TheMapDecidesWhatIsTaken) {
    // Without a map every PES is skipped: a frame of length 0.
    CPs2Frame d;
    int r = 0;
    std::vector<Taken> got = takeUnit(d, cat({packHeader(), pes(0xE0, pFrame(100, 1), 0)}), &r);
    // The unit counts as read although nothing in it was taken, so a caller has to be ready for a
    // result of 1 with an empty frame.
    EXPECT_EQ(1, r);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[0].data.empty());
    // Data without a start code gives 0, which differs from the -1 for a damaged unit.
    EXPECT_EQ(0, d.PutPacket(Bytes(100, 0x33).data(), 100, 0));  // no start code at all

    // Three streams listed: the first two with ids of 0xC0 and above; 0xBD is skipped.
    CPs2Frame e;
    Bytes audio = adts(120, 3, 2, 5), video = pFrame(200, 6);
    // The descriptor bytes of the first entry must be stepped over to reach the next one. 0xC0 and
    // 0xE0 then fill the two places, and the PES of 0xE1 is left out although the map lists it.
    Bytes unit = cat({packHeader(), psm({{0x90, 0xBD, {0x05, 0x02, 1, 2}}, {0x0F, 0xC0, {}}, {0x1B, 0xE0, {}},
                                         {0x24, 0xE1, {}}}),
                      pes(0xBD, Bytes(50, 0x77), 0), pes(0xC0, audio, 0), pes(0xE1, pFrame(100, 7), 0),
                      pes(0xE0, video, 0)});
    got = takeUnit(e, unit);
    EXPECT_EQ(2, e.GetStreamCount());
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(audio, got[0].data);
    EXPECT_EQ(video, got[1].data);
}

TEST(Ps2Frame, FramesUpToTheBoundAndNotBeyond) {
    corvalent_test::LogCapture log;
    CPs2Frame d;
    // The delimiter takes 6 bytes and the slice 6 before its payload, so taking 12 off the bound
    // makes the frame exactly kMaxFrameBytes long.
    Bytes exact = cat({h264({0x09, 0xF0}, 0, 0), h264({0x41, 0x9A}, CPs2Frame::kMaxFrameBytes - 12, 1)});
    ASSERT_EQ(size_t(CPs2Frame::kMaxFrameBytes), exact.size());
    std::vector<Taken> got = takeUnit(d, cat({packHeader(), psm(kAv), pesRun(0xE0, exact, 0)}));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(exact, got[0].data);
    EXPECT_GE(log.countContaining("Expand buf size to"), 1u);

    Bytes over = exact;
    // A single byte more must turn the whole unit into a failure.
    over.push_back(0x5A);
    int r = 0;
    got = takeUnit(d, cat({packHeader(), pesRun(0xE0, over, 3600)}), &r);
    EXPECT_EQ(-1, r);
    EXPECT_EQ(1u, log.countContaining("maybe wrong stream, large than 2M"));
    EXPECT_EQ(0, d.GetFrameLen());  // nothing cut short is left behind
    Bytes next = pFrame(100, 2);
    // No map is sent again: refusing the large frame must keep the known streams and drop only the
    // frame.
    got = takeUnit(d, cat({packHeader(), pes(0xE0, next, 7200)}));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(next, got[0].data);
}

TEST(Ps2Frame, AacSampleRateCodesFollowTheStandardIndexes) {
    // ISO/IEC 14496-3 rates of the indexes; codes of the private frame format
    // (1 4000, 2 8000, 3 11025, 4 16000, 6 22050, 7 32000, 8 44100, 9 48000,
    // 10 96000, 13 64000; 15 for a rate without a code).
    const uint8_t expected[13] = {10, 15, 13, 9, 8, 7, 15, 6, 4, 15, 3, 2, 15};
    for (int index = 0; index < 13; ++index) {
        // A new demultiplexer for each index, because a code can outlast its unit, as the reserved
        // index at the end shows. Index 3, 48 kHz, gives 9, while index 1, 88.2 kHz, has no code
        // and gives 15.
        CPs2Frame d;
        std::vector<Taken> got =
            takeUnit(d, cat({packHeader(), psm({{0x0F, 0xC0, {}}}), pes(0xC0, adts(64, index, 2, 1), 0)}));
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(expected[index], d.GetSampleRateCode()) << index;
        EXPECT_EQ(2, d.GetChannels());
    }
    // Index 3 with channel configuration 6: 48 kHz and, outside 1..2, one channel.
    CPs2Frame d;
    // Configuration 6 needs all three channel bits, which adts() splits over two header bytes: a 1
    // in the third byte and 2 in the top of the fourth.
    takeUnit(d, cat({packHeader(), psm({{0x0F, 0xC0, {}}}), pes(0xC0, adts(64, 3, 6, 1), 0)}));
    EXPECT_EQ(9, d.GetSampleRateCode());
    EXPECT_EQ(1, d.GetChannels());
    // A reserved index keeps the code.
    corvalent_test::LogCapture log;
    // Index 13 has no rate. The same demultiplexer is used, so the 9 of the previous unit has to
    // remain.
    takeUnit(d, cat({packHeader(), pes(0xC0, adts(64, 13, 1, 1), 0)}));
    EXPECT_EQ(9, d.GetSampleRateCode());
    EXPECT_EQ(1u, log.countContaining("unsupported samples index:13"));
}

TEST(Ps2Frame, EveryLengthIsCheckedAgainstTheUnit) {
    Bytes good = cat({packHeader(), systemHeader(), psm(kAv), pes(0xE0, pFrame(200, 1), 0)});
    struct Case {
        const char* what;
        Bytes unit;
    };
    Bytes longPes = pes(0xE0, pFrame(200, 1), 0);
    // The field becomes 0x20DC, 8412 bytes, where only 220 follow.
    longPes[4] = 0x20;  // PES length past the unit
    Bytes headerData = pes(0xE0, pFrame(20, 1), 0);
    // Claims 240 bytes of header data in a PES that has 40 bytes after its length field.
    headerData[8] = 0xF0;  // header data past the PES
    // The PES length is right, but the header promises 5 bytes of PTS and only 2 are there.
    Bytes shortPts = {0, 0, 1, 0xE0, 0, 5, 0x80, 0x80, 0x05, 0x21, 0x00};
    // The header data of 6 bytes, a PTS and one stuffing byte, uses up the whole PES and leaves no
    // payload.
    Bytes noPayload = {0, 0, 1, 0xE0, 0, 9, 0x80, 0x80, 0x06, 0x21, 0, 1, 0, 1, 0xFF};
    Bytes mapInfo = psm(kAv, {1, 2, 3});
    // Changes the low byte of the program info length from 3 to 64.
    mapInfo[9] = 0x40;  // program stream info past the map
    Bytes mapEntries = psm(kAv);
    // Without program info the length of the entry list sits at bytes 10 and 11; it becomes 64
    // where the entries take 8.
    mapEntries[11] = 0x40;  // elementary stream map past the map
    Bytes mapEntryInfo = psm({{0x1B, 0xE0, {}}});
    // The first entry starts at byte 12, so its descriptor length ends at byte 15; it becomes 48
    // with no descriptors present.
    mapEntryInfo[15] = 0x30;  // descriptor length past the map
    // Ends right after the program info length, with no room for the length of the entry list.
    Bytes shortMap = {0, 0, 1, 0xBC, 0, 4, 0xE0, 0xFF, 0, 0};
    // The first three units are cut in their headers: a pack header of 12 bytes out of 14, one
    // that announces 7 stuffing bytes and has 3, and a system header that announces 40 bytes and
    // has 1.
    const Case cases[] = {
        {"pack header", Bytes{0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x47}},
        {"pack stuffing", cat({Bytes{0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x47, 0xB3, 0xFF}, Bytes(3, 0xFF)})},
        {"system header", cat({packHeader(), Bytes{0, 0, 1, 0xBB, 0, 40, 0x80}})},
        {"map", cat({packHeader(), shortMap})},
        {"map info", cat({packHeader(), mapInfo})},
        {"map entries", cat({packHeader(), mapEntries})},
        {"map entry info", cat({packHeader(), mapEntryInfo})},
        {"pes length", cat({packHeader(), psm(kAv), longPes})},
        {"pes header data", cat({packHeader(), psm(kAv), headerData})},
        {"pts", cat({packHeader(), psm(kAv), shortPts})},
        {"payload", cat({packHeader(), psm(kAv), noPayload})},
    };
    for (const Case& c : cases) {
        CPs2Frame d;
        EXPECT_EQ(-1, d.PutPacket(c.unit.data(), int(c.unit.size()), 1)) << c.what;
        // The next good unit is read as if nothing had happened.
        std::vector<Taken> got = takeUnit(d, good);
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(pFrame(200, 1), got[0].data) << c.what;
    }
    // A unit that fails leaves nothing of itself behind, whichever stream failed.
    {
        CPs2Frame d;
        Bytes truncated = pes(0xE0, pFrame(200, 3), 0);
        // The PES still announces its full length but lacks its last 10 bytes. The audio PES
        // before it is complete and was already read when the failure is found.
        truncated.resize(truncated.size() - 10);
        Bytes bad = cat({packHeader(), psm(kAv), pes(0xC0, adts(100, 3, 2, 4), 0), truncated});
        EXPECT_EQ(-1, d.PutPacket(bad.data(), int(bad.size()), 1));
        Bytes a = adts(90, 3, 2, 5);
        // Audio left over from the failed unit would come out in front of these 90 bytes. This
        // unit has no map, so the map read before the failure must stay in force.
        std::vector<Taken> got = takeUnit(d, cat({packHeader(), pes(0xC0, a, 0)}));
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(a, got[0].data);
    }
    // Program end code and stray start codes between units are no PES.
    CPs2Frame d;
    Bytes v = pFrame(200, 2);
    std::vector<Taken> got =
        takeUnit(d, cat({packHeader(2), psm(kAv), Bytes{0, 0, 1, 0x42, 9}, pes(0xE0, v, 0), Bytes{0, 0, 1, 0xB9}}));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(v, got[0].data);
    // A null pointer and a length of 0 are each refused on their own.
    EXPECT_EQ(-1, d.PutPacket(nullptr, 10, 0));
    EXPECT_EQ(-1, d.PutPacket(v.data(), 0, 0));
}

namespace {

// What a unit gave: the result and every frame with its attributes.
struct UnitOutcome {
    int result = 0;
    std::vector<Taken> frames;
    std::vector<int> streams;
    std::vector<std::pair<unsigned, unsigned>> sizes;
};

// Fetches the frames of either side of the comparison: with a block source through TakeFrame,
// which hands out the block itself, and without one through GetFrame, which copies.
void takeFrames(CPs2Frame& d, UnitOutcome& o, corvalent_test::DemuxBlocks* blocks) {
    if (o.result != 1) return;
    do {
        Taken t{d.GetEncType(), Bytes(size_t(d.GetFrameLen())), d.GetFramePts(), d.GetFrameType()};
        if (blocks) {
            Norvi::Lumivo::CMediaFrame block;
            // TakeFrame sets this to the place in the block where the frame begins, so the data
            // must be read from there and not from the start of the block.
            unsigned int at = 0;
            const int n = d.TakeFrame(block, at);
            // An empty unit frame has no block; any other is handed out in place.
            if (!t.data.empty()) {
                EXPECT_EQ(n, int(t.data.size()));
                EXPECT_TRUE(blocks->gave(block.getBuffer()));
                // Copies only when the lengths agree, so a wrong length cannot read or write past
                // the frame.
                if (n == int(t.data.size())) std::memcpy(t.data.data(), block.getBuffer() + at, t.data.size());
            }
        } else {
            Bytes b(t.data.size() + 1);
            EXPECT_EQ(int(t.data.size()), d.GetFrame(b.data()));
            if (!t.data.empty()) std::memcpy(t.data.data(), b.data(), t.data.size());
        }
        // Stream and picture size belong to the current frame, so they are noted before ClearFrame
        // and NextFrame move on.
        o.frames.push_back(t);
        o.streams.push_back(d.GetStreamIndex());
        o.sizes.emplace_back(d.GetWidth(), d.GetHeight());
        d.ClearFrame();
    } while (d.NextFrame() == 1);
}

bool operator==(const Taken& a, const Taken& b) {
    return a.codec == b.codec && a.data == b.data && a.pts == b.pts && a.type == b.type;
}

} // namespace

// A unit read in pieces cut anywhere (the payloads of its RTP packets) gives
// what the whole unit gives: results, frames, PTS, types, streams, sizes, for
// good units and for every malformed one, one after the other.
TEST(Ps2Frame, UnitInPiecesCutAnywhereGivesTheWholeUnitsFrames) {
    Bytes longPes = pes(0xE0, pFrame(200, 1), 0);
    longPes[4] = 0x20;  // PES length past the unit
    Bytes headerData = pes(0xE0, pFrame(20, 1), 0);
    headerData[8] = 0xF0;  // header data past the PES
    Bytes mapEntries = psm(kAv);
    mapEntries[11] = 0x40;  // elementary stream map past the map
    const Bytes shortPts = {0, 0, 1, 0xE0, 0, 5, 0x80, 0x80, 0x05, 0x21, 0x00};
    const Bytes noPayload = {0, 0, 1, 0xE0, 0, 9, 0x80, 0x80, 0x06, 0x21, 0, 1, 0, 1, 0xFF};
    Bytes truncated = pes(0xE0, pFrame(200, 3), 900);
    truncated.resize(truncated.size() - 10);
    // A key frame in the usual order: delimiter, sequence parameters, picture parameters and an
    // IDR slice.
    const Bytes key = cat({h264({0x09, 0xF0}, 0, 0), h264({0x67, 0x42, 0x00, 0x1E}, 12, 1), h264({0x68, 0xCE}, 2, 3),
                           h264({0x65, 0x88}, 3000, 7)});
    // The order matters. All units go through the same two demultiplexers, so the map and the
    // damage of one unit carry over into those after it.
    const std::vector<Bytes> units = {
        // Nothing known before the map: passed over.
        cat({packHeader(), pes(0xE0, pFrame(100, 9), 0)}),
        cat({packHeader(), systemHeader(), psm(kAv), pes(0xE0, key, 3600), pes(0xC0, adts(300, 3, 2, 4), 3600)}),
        cat({packHeader(1), pesRun(0xE0, pFrame(5000, 2), 7200, 1400), pes(0xC0, adts(200, 3, 2, 5), 7200)}),
        cat({packHeader(), psm(kAv), longPes}),
        cat({packHeader(), pes(0xC0, adts(120, 3, 2, 6), 10800), headerData}),
        cat({packHeader(), psm(kAv), shortPts}),
        cat({packHeader(), noPayload}),
        cat({packHeader(), mapEntries}),
        cat({packHeader(), pes(0xC0, adts(100, 3, 2, 4), 14400), truncated}),
        // Stray start codes, an unknown stream, a program end code, a tail too short for an element.
        cat({packHeader(2), Bytes{0, 0, 1, 0x42, 9}, pes(0xE2, pFrame(50, 1), 0), pes(0xE0, pFrame(700, 8), 18000),
             Bytes{0, 0, 1, 0xB9, 0, 0, 1, 0xBA}}),
        cat({Bytes{0x47, 0, 0, 1}, packHeader(), pes(0xC0, adts(64, 3, 2, 1), 21600), pes(0xE0, pFrame(80, 2), 21600)}),
        // A stream map again, between the two PES.
        cat({packHeader(), pes(0xE0, key, 25200), psm(kAv), pes(0xC0, adts(77, 3, 2, 9), 25200)}),
        Bytes{0, 0, 1},
    };
    // A fixed seed repeats the same cuts in every run, so the trial and unit numbers in a failure
    // message are enough to find it again.
    std::mt19937 rng(20261227);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        // The odd trials read frames through blocks and the even ones through copies, so trial 1,
        // which cuts after every byte, runs with blocks.
        const bool withBlocks = trial % 2 == 1;
        corvalent_test::DemuxBlocks blocks;
        CPs2Frame whole, pieces;
        if (withBlocks) pieces.SetBlockSource(&blocks);
        for (size_t u = 0; u < units.size(); ++u) {
            SCOPED_TRACE(::testing::Message() << "unit " << u);
            const Bytes& unit = units[u];
            // Cuts: none, every byte, or a few anywhere.
            std::vector<size_t> cuts;
            if (trial == 1) {
                for (size_t i = 1; i < unit.size(); ++i) cuts.push_back(i);
            } else if (trial > 1) {
                const size_t n = 1 + rng() % 12;
                // Positions 0 and the unit size are allowed and may repeat, which gives the empty
                // pieces. They are sorted below because the pieces have to arrive in stream order.
                for (size_t k = 0; k < n; ++k) cuts.push_back(rng() % (unit.size() + 1));
                std::sort(cuts.begin(), cuts.end());
            }
            UnitOutcome a, b;
            a.result = whole.PutPacket(unit.data(), int(unit.size()), 1);
            takeFrames(whole, a, nullptr);
            // The calls must come in this order: BeginUnit, the pieces, then EndUnit, which
            // returns what PutPacket returns for the whole unit.
            pieces.BeginUnit();
            size_t from = 0;
            for (size_t c : cuts) {
                pieces.PutUnitPiece(unit.data() + from, int(c - from));  // empty pieces too
                from = c;
            }
            // The rest after the last cut, or the whole unit when there are no cuts.
            pieces.PutUnitPiece(unit.data() + from, int(unit.size() - from));
            b.result = pieces.EndUnit();
            takeFrames(pieces, b, withBlocks ? &blocks : nullptr);
            ASSERT_EQ(a.result, b.result);
            // Stops the test on a different count, since the loop below uses one index for both
            // lists.
            ASSERT_EQ(a.frames.size(), b.frames.size());
            for (size_t i = 0; i < a.frames.size(); ++i) EXPECT_TRUE(a.frames[i] == b.frames[i]) << "frame " << i;
            EXPECT_EQ(a.streams, b.streams);
            EXPECT_EQ(a.sizes, b.sizes);
        }
    }
}

TEST(Ps2Frame, ByteStreamWithoutMapAndAFrameOverTheBound) {
    corvalent_test::LogCapture log;
    // DVD style: no map, video and audio PES cut anywhere, several audio frames per PES.
    Bytes v1 = cat({h264({0x09, 0x10}, 0, 0), h264({0x67, 0x42}, 20, 1), h264({0x68}, 4, 2), h264({0x65, 0x88}, 5000, 3)});
    Bytes v2 = pFrame(3000, 4), v3 = pFrame(2500, 5);
    // With 12 bytes in front of a payload of kMaxFrameBytes, this frame is 12 bytes over the
    // bound. It stands between v2 and v3 to show that its neighbours survive.
    Bytes big = cat({h264({0x09, 0x30}, 0, 0), h264({0x41, 0x9A}, CPs2Frame::kMaxFrameBytes, 6)});
    Bytes a1 = adts(300, 3, 2, 7), a2 = adts(310, 3, 2, 8), a3 = adts(290, 3, 2, 9);
    Bytes videoEs = cat({v1, v2, big, v3});
    Bytes audioEs = cat({a1, a2, a3});
    Bytes stream;
    size_t vo = 0, ao = 0;
    uint64_t pts = 90000;
    // All video packets are written before the first audio packet. The PES cuts of 2025 and 450
    // bytes ignore the frame borders: the second audio frame begins at byte 300 and crosses the
    // cut at 450.
    while (vo < videoEs.size() || ao < audioEs.size()) {
        Bytes pack = packHeader();
        stream.insert(stream.end(), pack.begin(), pack.end());
        if (vo < videoEs.size()) {
            size_t n = std::min<size_t>(2025, videoEs.size() - vo);
            // Only the first PES of each stream has a PTS, so the later frames must be found
            // without one.
            Bytes p = pes(0xE0, Bytes(videoEs.begin() + vo, videoEs.begin() + vo + n), pts, vo == 0);
            stream.insert(stream.end(), p.begin(), p.end());
            vo += n;
        } else {
            size_t n = std::min<size_t>(450, audioEs.size() - ao);
            Bytes p = pes(0xC0, Bytes(audioEs.begin() + ao, audioEs.begin() + ao + n), pts, ao == 0);
            stream.insert(stream.end(), p.begin(), p.end());
            ao += n;
        }
    }
    stream.insert(stream.end(), {0, 0, 1, 0xB9});
    CPs2Frame d;
    std::vector<Taken> video, audio;
    int refused = 0;
    for (size_t off = 0; off < stream.size(); off += 4096) {
        ASSERT_EQ(0, d.PutStream(stream.data() + off, int(std::min<size_t>(4096, stream.size() - off))));
        // Every chunk is read until ReadFrame gives 0, meaning it needs more data. A negative
        // result stands for one refused frame, and reading goes on after it.
        for (int r; (r = d.ReadFrame(false)) != 0;) {
            if (r < 0) {
                ++refused;
                continue;
            }
            Taken t{d.GetEncType(), Bytes(size_t(d.GetFrameLen())), d.GetFramePts(), d.GetFrameType()};
            d.GetFrame(t.data.data());
            (t.codec == DEMUX_CODEC_AAC ? audio : video).push_back(t);
            d.ClearFrame();
        }
    }
    // With true, ReadFrame also gives out what it still holds after the last chunk, where no
    // further data will come to complete it.
    while (d.ReadFrame(true) == 1) {
        Taken t{d.GetEncType(), Bytes(size_t(d.GetFrameLen())), d.GetFramePts(), d.GetFrameType()};
        d.GetFrame(t.data.data());
        (t.codec == DEMUX_CODEC_AAC ? audio : video).push_back(t);
        d.ClearFrame();
    }
    // The large frame must be reported once, not again for each chunk it stretches over.
    EXPECT_EQ(1, refused);
    EXPECT_EQ(1u, log.countContaining("maybe wrong stream, large than 2M"));
    ASSERT_EQ(3u, video.size());
    EXPECT_EQ(v1, video[0].data);
    EXPECT_EQ(unsigned('I'), video[0].type);
    EXPECT_EQ(v2, video[1].data);
    EXPECT_EQ(v3, video[2].data);
    ASSERT_EQ(3u, audio.size());
    EXPECT_EQ(a1, audio[0].data);
    EXPECT_EQ(a2, audio[1].data);
    EXPECT_EQ(a3, audio[2].data);
    EXPECT_EQ(-1, d.PutStream(nullptr, 5));
}

TEST(Ps2Frame, PictureAttributesFromRealStreams) {
    if (!codec_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    struct Case {
        const char* name;
        const char* args;
        uint8_t type;
        uint32_t codec;
    };
    // A key frame every five frames and no B frames, so any frame that is not a key frame has to
    // be reported as P.
    for (Case c : {Case{"psdemux-h264", "-t 1 -c:v libx264 -g 5 -bf 0 -f h264", 0x1B, DEMUX_CODEC_H264},
                   Case{"psdemux-h265", "-t 1 -c:v libx265 -x265-params keyint=5:bframes=0:log-level=error -f hevc",
                        0x24, DEMUX_CODEC_H265},
                   Case{"psdemux-mpeg2", "-t 1 -c:v mpeg2video -g 5 -bf 0 -f mpeg2video", 0x02, DEMUX_CODEC_MPEG2}}) {
        SCOPED_TRACE(c.name);
        std::string path = codec_test::makeStream(c.name, "testsrc=size=352x288:rate=25", c.args);
        ASSERT_FALSE(path.empty());
        Bytes raw = codec_test::readFile(path);
        Json::Value pk = codec_test::probeJson(path, "-show_entries packet=size,flags");
        CPs2Frame d;
        size_t off = 0;
        int keys = 0;
        for (const Json::Value& p : pk["packets"]) {
            size_t size = std::strtoull(p["size"].asString().c_str(), nullptr, 10);
            // The raw file holds the packets back to back, so adding up the probed sizes gives the
            // start of each frame.
            Bytes frame(raw.begin() + off, raw.begin() + off + size);
            off += size;
            bool key = p["flags"].asString().find('K') != std::string::npos;
            // The map comes again with every frame and names the codec under test. A frame may be
            // split over several PES packets.
            std::vector<Taken> got = takeUnit(d, cat({packHeader(), psm({{c.type, 0xE0, {}}}), pesRun(0xE0, frame, 0)}));
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(frame, got[0].data);
            EXPECT_EQ(c.codec, got[0].codec);
            EXPECT_EQ(key ? unsigned('I') : unsigned('P'), got[0].type) << "frame " << keys;
            keys += key;
        }
        EXPECT_GE(keys, 2);
        EXPECT_EQ(352, d.GetWidth());
        EXPECT_EQ(288, d.GetHeight());
    }
}

TEST(Ps2Frame, RelativePtsFromAFirstPtsOfZeroAndAcrossTheWrap) {
    // 90 kHz first PTS; frames 40 ms apart. A first PTS of 0 is a PTS like any
    // other, and the 33-bit counter wrapping between frames is no jump.
    const uint64_t wrap = uint64_t(1) << 33;
    // Starting at wrap - 7200 the third frame has PTS 0; starting at wrap - 1 the second already
    // has 3599. Both must still give steps of 40 ms.
    for (uint64_t first : {uint64_t(0), uint64_t(900000), wrap - 7200, wrap - 1}) {
        CPs2Frame d;
        for (int i = 0; i < 6; ++i) {
            uint64_t pts = (first + 3600 * uint64_t(i)) % wrap;
            // The map is repeated in every unit and must not restart the relative time.
            Bytes unit = cat({packHeader(), psm(kAv), pes(0xE0, pFrame(100, uint8_t(i)), pts)});
            std::vector<Taken> got = takeUnit(d, unit);
            ASSERT_EQ(1u, got.size()) << first << " " << i;
            EXPECT_EQ(40u * uint64_t(i), got[0].pts) << "first " << first << " frame " << i;
        }
    }
}

TEST(Ps2Frame, ByteStreamAudioFramesAfterTheFirstOfAPesGetItsPtsPlusTheirDurations) {
    // Three ADTS frames a PES (1024 samples each), as ffmpeg's PS holds them:
    // only the first has the PES's PTS.
    struct Case {
        int rateIndex;
        uint32_t rate;
    } cases[] = {{11, 8000}, {3, 48000}, {4, 44100}};
    for (const Case& c : cases) {
        Bytes stream = packHeader();
        Bytes map = psm({{0x0F, 0xC0, {}}});
        stream.insert(stream.end(), map.begin(), map.end());
        std::vector<Bytes> frames;
        // Three frames of 1024 samples lie between two PES packets. At 8000 Hz a frame lasts 128
        // ms, or 11520 ticks, so the second PES has 90000 + 34560 = 124560.
        for (int p = 0; p < 3; ++p) {
            Bytes es;
            for (int k = 0; k < 3; ++k) {
                // Sizes of 200, 210 and 220 bytes make the frames of a PES differ, so their
                // borders must be read from the headers.
                frames.push_back(adts(200 + 10 * k, c.rateIndex, 1, uint8_t(3 * p + k)));
                es.insert(es.end(), frames.back().begin(), frames.back().end());
            }
            // PES PTS = the first frame's time, 90 kHz.
            Bytes one = pes(0xC0, es, 90000 + uint64_t(3 * p) * 1024 * 90000 / c.rate);
            stream.insert(stream.end(), one.begin(), one.end());
        }
        CPs2Frame d;
        ASSERT_EQ(0, d.PutStream(stream.data(), int(stream.size())));
        std::vector<uint64_t> pts;
        while (d.ReadFrame(true) == 1) {
            pts.push_back(d.GetFramePts());
            d.ClearFrame();
        }
        ASSERT_EQ(frames.size(), pts.size()) << c.rate;
        // The division comes last, so rounding does not add up. At 44100 Hz frame 5 is due at 116
        // ms, while steps of 23 ms already rounded down would reach only 115.
        for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(i * 1024 * 1000 / c.rate, pts[i]) << c.rate << " frame " << i;
    }
}
