// PS packer and multiplexer: header layouts against the ISO/IEC 13818-1
// syntax written field by field, the PSM CRC, the chunking of a frame and the
// packer's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/PsMux.h"
#include "codec/BitWriter.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using codec_test::BitWriter;
using Bytes = std::vector<uint8_t>;

namespace {

// CRC_32 of Annex A, bit by bit (the library uses a table).
uint32_t crcBitwise(const uint8_t* p, size_t n) {
    // The register starts at all ones and the result is returned without a final inversion.
    // Because of that, running the same loop over data followed by its own CRC ends at zero, which
    // the map test relies on.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            bool in = ((p[i] >> b) & 1) != 0;
            // The outgoing top bit has to be read before the shift drops it. The polynomial is
            // applied only when that bit differs from the incoming data bit, taken most
            // significant first.
            bool top = (crc >> 31) != 0;
            crc <<= 1;
            if (in != top) crc ^= 0x04C11DB7u;
        }
    return crc;
}

// Expected pack header, 112 bits or 14 bytes. The 33-bit SCR is split 3/15/15 with a marker bit
// after each group. The shifted values still carry higher bits, so the layout depends on
// BitWriter::u keeping only the low n bits.
Bytes packHeader(uint64_t scr, uint32_t muxRate) {
    BitWriter w;
    w.u(0x000001BA, 32).u(1, 2).u(scr >> 30, 3).u(1, 1).u(scr >> 15, 15).u(1, 1).u(scr, 15).u(1, 1);
    w.u(0, 9).u(1, 1);  // SCR extension
    // The last three bits are the stuffing length. Zero means the header ends here, at byte 14.
    w.u(muxRate, 22).u(1, 1).u(1, 1).u(0x1F, 5).u(0, 3);
    return w.data();
}

// Expected system header, 18 bytes. The length field counts what follows it: 18 - 6 = 12. Both
// buffer entries are written even when the audio or video count is 0, so the size does not depend
// on the streams.
Bytes systemHeader(uint32_t rate, int audio, int video) {
    BitWriter w;
    w.u(0x000001BB, 32).u(12, 16).u(1, 1).u(rate, 22).u(1, 1);
    w.u(audio, 6).u(0, 1).u(0, 1);           // audio_bound, fixed, CSPS
    w.u(1, 1).u(1, 1).u(1, 1).u(video, 5);   // audio lock, video lock, marker, video_bound
    w.u(1, 1).u(0x7F, 7);                    // packet_rate_restriction, reserved
    // The single bit before the bound selects its unit: 0 counts in 128 bytes (64 gives 8192), 1
    // counts in 1024 bytes (512 gives 524288).
    w.u(0xB8, 8).u(3, 2).u(0, 1).u(64, 13);  // all audio: 64 x 128 bytes
    w.u(0xB9, 8).u(3, 2).u(1, 1).u(512, 13); // all video: 512 x 1024 bytes
    return w.data();
}

// Expected program stream map for (stream type, stream id) pairs. The length field covers 6 fixed
// bytes, 4 per stream and the 4-byte CRC, hence 10 + 4n. The whole map is 16 + 4n bytes: 20 for
// one stream, 24 for two.
Bytes psm(const std::vector<std::pair<uint8_t, uint8_t>>& streams) {
    BitWriter w;
    w.u(0x000001BC, 32).u(10 + 4 * streams.size(), 16);
    w.u(1, 1).u(1, 1).u(1, 1).u(0, 5).u(0x7F, 7).u(1, 1);
    w.u(0, 16).u(4 * streams.size(), 16);
    for (auto& s : streams) w.u(s.first, 8).u(s.second, 8).u(0, 16);
    Bytes b = w.data();
    // The CRC covers everything from the start code on and is appended high byte first. Another
    // byte order would break the zero remainder over the whole map.
    uint32_t crc = crcBitwise(b.data(), b.size());
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(crc >> (8 * i)));
    return b;
}

// Expected PES header, 19 bytes. The length field adds 13 to the payload: 3 bytes of flags and
// header length, then 10 bytes of time stamps. A negative dts stands for "same as pts"; both
// stamps are written either way.
Bytes pesHeader(uint8_t id, uint32_t payload, uint64_t pts, int64_t dts = -1) {
    uint64_t d = dts < 0 ? pts : uint64_t(dts);
    BitWriter w;
    w.u(1, 24).u(id, 8).u(payload + 13, 16);
    w.u(2, 2).u(0, 2).u(0, 1).u(0, 1).u(0, 1).u(0, 1);  // '10', scrambling, priority, alignment, copyright, original
    w.u(3, 2).u(0, 6).u(10, 8);                         // PTS and DTS, no other fields
    // Each stamp holds 33 bits split 3/15/15 with marker bits. The leading 4 bits tell them apart:
    // 3 for the PTS when a DTS follows, 1 for the DTS itself.
    w.u(3, 4).u(pts >> 30, 3).u(1, 1).u(pts >> 15, 15).u(1, 1).u(pts, 15).u(1, 1);
    w.u(1, 4).u(d >> 30, 3).u(1, 1).u(d >> 15, 15).u(1, 1).u(d, 15).u(1, 1);
    return w.data();
}

// Takes all chunks out of a packer the way the stream encoder does.
std::vector<Bytes> drain(IFrame2Packet& p) {
    std::vector<Bytes> out;
    // The count is read once up front, so moving through the chunks cannot change the loop bound.
    // Draining leaves the packer without a current chunk, so each drain needs a PutFrame before
    // it.
    int count = p.GetPackCount();
    for (int i = 0; i < count; ++i) {
        unsigned int len = p.GetCurPackLen();
        Bytes b(len);
        // EXPECT is used because the ASSERT macros need a function returning void, and this one
        // returns the chunks.
        EXPECT_EQ(int(len), p.GetPack(b.data(), len));
        out.push_back(b);
        EXPECT_EQ(0, p.MoveToNextPack());
    }
    return out;
}

// Test frame with a byte pattern that repeats only after 256 bytes, since 7 is odd, so swapped or
// shifted chunks show up in a comparison. From 5 bytes on it starts with an Annex B start code and
// 0x65, the header byte of an H.264 IDR slice.
Bytes frameOf(size_t len, uint8_t seed) {
    Bytes f(len);
    for (size_t i = 0; i < len; ++i) f[i] = uint8_t(seed + i * 7);
    if (len >= 5) {
        f[0] = 0;
        f[1] = 0;
        f[2] = 0;
        f[3] = 1;
        f[4] = 0x65;
    }
    return f;
}

} // namespace

TEST(PsMuxCrc, CatalogueCheckValueAndBitwiseAgreement) {
    const char* check = "123456789";
    // The published check value ties the table version to something other than this file's own
    // loop, so an error shared by both would still be caught.
    EXPECT_EQ(0x0376E6E7u, mpegCrc32(reinterpret_cast<const uint8_t*>(check), 9));
    Bytes data = frameOf(1000, 3);
    EXPECT_EQ(crcBitwise(data.data(), data.size()), mpegCrc32(data.data(), data.size()));
}

TEST(PsMuxHeaders, PackHeaderMatchesSyntax) {
    // The values probe the field splits: 0x1FFFFFFFF fills all 33 bits, and (1 << 30) + 12345 sets
    // the lowest bit of the top 3-bit group. The rates include 0x3FFFFF, the largest 22-bit value.
    const uint64_t scrs[] = {0, 1, 90000, 0x1FFFFFFFFull, 0x123456789ull, (1ull << 30) + 12345};
    const uint32_t rates[] = {1, 20972, 0x3FFFFF};
    for (uint64_t scr : scrs)
        for (uint32_t rate : rates) {
            uint8_t buf[14];
            ASSERT_EQ(14, psMuxWritePackHeader(buf, sizeof(buf), scr, rate));
            EXPECT_EQ(packHeader(scr, rate), Bytes(buf, buf + 14)) << "scr " << scr << " rate " << rate;
        }
    uint8_t small[13];
    EXPECT_EQ(-1, psMuxWritePackHeader(small, sizeof(small), 0, 1));
}

TEST(PsMuxHeaders, SystemHeaderAndMapMatchSyntax) {
    struct Case {
        std::vector<uint32_t> codecs;
        int audio, video;
        std::vector<std::pair<uint8_t, uint8_t>> entries;
    };
    // The stream id is 0xE0 for video or 0xC0 for audio plus the position in the list, not a count
    // per kind. So {2, 8} gives 0xE0 and 0xC1, while {10, 2} gives 0xC0 and 0xE1.
    const Case cases[] = {
        {{2}, 0, 1, {{0x1B, 0xE0}}},
        {{2, 8}, 1, 1, {{0x1B, 0xE0}, {0x0F, 0xC1}}},
        {{4, 6}, 1, 1, {{0x24, 0xE0}, {0x90, 0xC1}}},
        {{8}, 1, 0, {{0x0F, 0xC0}}},
        {{1, 10}, 1, 1, {{0x10, 0xE0}, {0x04, 0xC1}}},
        {{10, 2}, 1, 1, {{0x04, 0xC0}, {0x1B, 0xE1}}},
    };
    for (const Case& c : cases) {
        // The state is filled by hand, so the two writers are tested without going through
        // SetPackParams.
        PsMuxState s;
        psMuxInitState(&s);
        s.muxRate = 20972;
        s.streamCount = int32_t(c.codecs.size());
        for (size_t i = 0; i < c.codecs.size(); ++i) s.streamCodec[i] = c.codecs[i];
        uint8_t buf[64];
        ASSERT_EQ(18, psMuxWriteSystemHeader(buf, sizeof(buf), &s));
        EXPECT_EQ(systemHeader(20972, c.audio, c.video), Bytes(buf, buf + 18));
        int n = psMuxWritePsm(buf, sizeof(buf), &s);
        ASSERT_EQ(int(16 + 4 * c.codecs.size()), n);
        EXPECT_EQ(psm(c.entries), Bytes(buf, buf + n));
        // The decoder's check of Annex A: the CRC over the whole map leaves zero.
        EXPECT_EQ(0u, crcBitwise(buf, size_t(n)));
        // With room for one byte less than the map needs, the writer must refuse.
        EXPECT_EQ(-1, psMuxWritePsm(buf, uint32_t(n - 1), &s));
    }
}

TEST(PsMuxHeaders, PesHeaderMatchesSyntax) {
    const uint64_t ptss[] = {0, 900000, 0x1FFFFFFFFull, 0x0AAAAAAAAull};
    for (uint64_t pts : ptss) {
        uint8_t buf[19];
        // No DTS is passed, and the expected header repeats the PTS in its place. 0x0AAAAAAAA has
        // alternating bits, so a group shifted by one would not match.
        ASSERT_EQ(19, psMuxWritePesHeader(buf, sizeof(buf), 0xE0, 8000, pts));
        EXPECT_EQ(pesHeader(0xE0, 8000, pts), Bytes(buf, buf + 19));
    }
    uint8_t buf[19];
    psMuxWritePesHeader(buf, sizeof(buf), 0xC0, 70000, 0);
    // 70000 + 13 = 70013 exceeds 65535, so the length field, bytes 4 and 5, must be 0 and not a
    // truncated number.
    EXPECT_EQ(0, buf[4]);  // too long for 16 bits
    EXPECT_EQ(0, buf[5]);
}

TEST(Frame2Ps, KeyFrameOfTwentyThousandBytesGivesSixChunks) {
    for (int streams = 1; streams <= 2; ++streams) {
        CFrame2Ps ps;
        // 0xFFFFFFFF in the second codec slot registers no second stream, which shortens the map
        // from 24 to 20 bytes.
        ASSERT_EQ(0, ps.SetPackParams(2, streams == 2 ? 8 : 0xFFFFFFFF, 8000, 8388608));
        Bytes frame = frameOf(20000, 1);
        ASSERT_EQ(0, ps.PutFrame(frame.data(), uint32_t(frame.size()), 1, 1000, 'I'));
        std::vector<Bytes> chunks = drain(ps);
        std::vector<size_t> lens;
        for (auto& c : chunks) lens.push_back(c.size());
        // One chunk each for pack header, system header and map, then the PES packets: 20000 =
        // 8000 + 8000 + 4000, each with 19 header bytes added.
        EXPECT_EQ((std::vector<size_t>{14, 18, streams == 2 ? 24u : 20u, 8019, 8019, 4019}), lens);
        // mux rate 8388608 / 8 / 50 + 1 = 20972; PTS = DTS = 90000, the SCR
        // 0.9 s behind.
        EXPECT_EQ(packHeader(9000, 20972), chunks[0]);
        EXPECT_EQ(systemHeader(20972, streams - 1, 1), chunks[1]);
        // The PES payloads put back together are the frame.
        Bytes joined;
        for (size_t i = 3; i < chunks.size(); ++i) {
            EXPECT_EQ(pesHeader(0xE0, uint32_t(chunks[i].size() - 19), 90000),
                      Bytes(chunks[i].begin(), chunks[i].begin() + 19));
            joined.insert(joined.end(), chunks[i].begin() + 19, chunks[i].end());
        }
        EXPECT_EQ(frame, joined);
        // After the last chunk nothing changes and there is no current chunk.
        EXPECT_EQ(0u, ps.GetCurPackLen());
        EXPECT_EQ(0, ps.MoveToNextPack());
        EXPECT_EQ(0u, ps.GetAllPackLen());
        uint8_t b[4];
        // Without a current chunk GetPack returns 0, unlike the -1 it gives for a buffer that is
        // too short.
        EXPECT_EQ(0, ps.GetPack(b, sizeof(b)));
    }
}

TEST(Frame2Ps, AudioAndVideoFramesEachStartWithTheHeaders) {
    CFrame2Ps ps;
    ASSERT_EQ(0, ps.SetPackParams(2, 8, 0, 8388608));
    Bytes video = frameOf(3000, 2);
    ASSERT_EQ(0, ps.PutFrame(video.data(), uint32_t(video.size()), 1, 40, 'P'));
    std::vector<Bytes> v = drain(ps);
    Bytes aac = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3};
    aac[4] = uint8_t(aac.size() >> 3);
    ASSERT_EQ(0, ps.PutFrame(aac.data(), uint32_t(aac.size()), 54, 40, 'A'));
    std::vector<Bytes> a = drain(ps);
    ASSERT_EQ(4u, v.size());
    ASSERT_EQ(4u, a.size());
    for (auto* c : {&v, &a}) {
        // Byte 3 is the last byte of the start code, which identifies the chunk as pack header,
        // system header or map. In the PES chunk below, the same byte is the stream id.
        EXPECT_EQ(0xBA, (*c)[0][3]);
        EXPECT_EQ(0xBB, (*c)[1][3]);
        EXPECT_EQ(0xBC, (*c)[2][3]);
    }
    EXPECT_EQ(0xE0, v[3][3]);
    EXPECT_EQ(0xC1, a[3][3]);  // the stream registered second
    EXPECT_EQ(aac, Bytes(a[3].begin() + 19, a[3].end()));
    // GetPsBuffer holds the whole unit before any chunk is taken.
    ASSERT_EQ(0, ps.PutFrame(aac.data(), uint32_t(aac.size()), 54, 80, 'A'));
    // The copy has to be made before drain, because GetAllPackLen is 0 once the last chunk has
    // been taken.
    Bytes whole(ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
    Bytes joined;
    for (auto& c : drain(ps)) joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(joined, whole);
}

TEST(Frame2Ps, Refusals) {
    corvalent_test::LogCapture log;
    CFrame2Ps ps;
    ASSERT_EQ(0, ps.SetPackParams(2, 8, 0, 0));
    // Every ADTS header is taken (MPEG-4 or MPEG-2, CRC or not); layer other
    // than 0, or no sync word, is no ADTS.
    const std::pair<uint8_t, bool> second[] = {{0xF1, true}, {0xF0, true}, {0xF9, true}, {0xF8, true},
                                               {0xF3, false}, {0xF5, false}, {0xE1, false}};
    int refused = 0;
    // In the second byte the high nibble completes the sync word and bits 1 and 2 are the layer.
    // 0xF3 and 0xF5 have a non-zero layer, 0xE1 breaks the sync word; the other four differ only
    // in the version and CRC bits.
    for (const auto& c : second) {
        Bytes f = {0xFF, c.first, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0, 0, 0, 0};
        EXPECT_EQ(c.second ? 0 : -1, ps.PutFrame(f.data(), uint32_t(f.size()), 54, 0, 'A')) << int(c.first);
        // Nothing is drained between rounds. The count stays at 4 because a new frame replaces the
        // previous unit, and a refused frame leaves 0 chunks instead of the old ones.
        EXPECT_EQ(c.second ? 4 : 0, ps.GetPackCount()) << int(c.first);
        if (c.second) {
            const uint8_t* end = ps.GetPsBuffer() + ps.GetAllPackLen();
            EXPECT_EQ(f, Bytes(end - f.size(), end));
        }
        refused += !c.second;
    }
    EXPECT_EQ(size_t(refused), log.countContaining("no adts header found,when AAC, require adts header"));
    Bytes shortHeader = {0xFF, 0xF1, 0x50, 0x80};
    EXPECT_EQ(-1, ps.PutFrame(shortHeader.data(), uint32_t(shortHeader.size()), 54, 0, 'A'));
    EXPECT_EQ(-1, ps.PutFrame(nullptr, 10, 1, 0, 'P'));
    // A valid pointer with length 0 makes sure it is the length that is refused, not the pointer.
    uint8_t one = 0;
    EXPECT_EQ(-1, ps.PutFrame(&one, 0, 1, 0, 'P'));
    // A third registration, or any registration once two streams exist.
    EXPECT_EQ(-1, ps.SetPackParams(4, 0xFFFFFFFF, 0, 0));
    EXPECT_EQ(-1, ps.SetPackParams(2, 8, 0, 0));
    EXPECT_EQ(2u, log.countContaining("psstream set parames error, stream:2"));

    // A frame of a stream that was never registered has nowhere to go.
    CFrame2Ps videoOnly;
    ASSERT_EQ(0, videoOnly.SetPackParams(2, 0xFFFFFFFF, 0, 0));
    Bytes aac = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x5F, 0xFC, 0, 0, 0, 0};
    // The AAC frame (54) needs the audio stream, but only codec 2 was registered.
    EXPECT_EQ(-1, videoOnly.PutFrame(aac.data(), uint32_t(aac.size()), 54, 0, 'A'));
    EXPECT_EQ(0, videoOnly.GetPackCount());
}

TEST(Frame2Ps, PesLimitIsClamped) {
    struct Case {
        int limit;
        uint32_t expected;
    };
    // Limits below 1000 are raised to it and those above 65000 lowered to it. At 65000 the PES
    // length field holds 65013, which still fits in 16 bits.
    for (Case c : {Case{500, 1000}, Case{70000, 65000}, Case{1000, 1000}, Case{65000, 65000}}) {
        CFrame2Ps ps;
        ASSERT_EQ(0, ps.SetPackParams(2, 0xFFFFFFFF, c.limit, 0));
        Bytes frame = frameOf(140000, 4);
        ASSERT_EQ(0, ps.PutFrame(frame.data(), uint32_t(frame.size()), 1, 0, 'I'));
        std::vector<Bytes> chunks = drain(ps);
        // The frame must have been split, otherwise chunk 3 would be a short last packet and its
        // size would say nothing about the limit.
        ASSERT_GT(chunks.size(), 4u);
        EXPECT_EQ(c.expected + 19, chunks[3].size()) << c.limit;
        // Three header chunks plus the frame length divided by the limit, rounded up. For 65000
        // that is 3 + 3 = 6, for 1000 it is 3 + 140 = 143.
        EXPECT_EQ(3 + (140000 + c.expected - 1) / c.expected, chunks.size());
    }
}

TEST(Frame2Ps, BufferGrowsForKeyFramesOnly) {
    corvalent_test::LogCapture log;
    CFrame2Ps ps;
    ASSERT_EQ(0, ps.SetPackParams(2, 0xFFFFFFFF, 60000, 0));
    Bytes big = frameOf(600000, 5);
    // A P frame that does not fit fails; it never gets a bigger buffer.
    EXPECT_EQ(-1, ps.PutFrame(big.data(), uint32_t(big.size()), 1, 0, 'P'));
    EXPECT_EQ(0, ps.GetPackCount());
    EXPECT_EQ(1u, log.countContaining("CFrame2Ps::PutFrame PsStream fail"));
    // A key frame grows the buffer to the next multiple of 64 KiB.
    ASSERT_EQ(0, ps.PutFrame(big.data(), uint32_t(big.size()), 1, 0, 'I'));
    EXPECT_EQ(1u, log.countContaining("is not enough than frame len"));
    Bytes joined;
    std::vector<Bytes> chunks = drain(ps);
    for (size_t i = 3; i < chunks.size(); ++i) joined.insert(joined.end(), chunks[i].begin() + 19, chunks[i].end());
    EXPECT_EQ(big, joined);
    // Now the same P frame fits.
    EXPECT_EQ(0, ps.PutFrame(big.data(), uint32_t(big.size()), 1, 40, 'P'));
}

// PES packets written straight into the caller's buffer are the bytes the
// mux buffer holds, and both modes refuse the same frames.
TEST(Frame2Ps, WritingOnTakeGivesTheBufferedBytes) {
    corvalent_test::LogCapture log;
    // The lengths sit on and around the PES limits, such as 999, 1000, 1001 and 130001 = 2 x 65000
    // + 1. At limit 1000 the 600000-byte frame would need 600 PES packets and is refused, which
    // covers the failing path in both modes.
    const size_t lens[] = {1, 999, 1000, 1001, 8000, 8001, 20000, 600000, 65000, 130001, 7};
    for (int limit : {1000, 8000, 65000}) {
        for (int rate : {0, 8388608}) {
            CFrame2Ps eager, direct;
            ASSERT_EQ(0, eager.SetPackParams(2, 8, limit, rate));
            ASSERT_EQ(0, direct.SetPackParams(2, 8, limit, rate));
            direct.setWriteOnTake(true);
            int n = 0;
            for (size_t len : lens) {
                // The frame stays in scope until both packers are drained, so a payload written
                // only when it is taken can still be read.
                Bytes frame = frameOf(len, uint8_t(n));
                const char type = n % 4 == 1 ? 'P' : 'I';
                const uint64_t pts = 40u * unsigned(n);
                int a = eager.PutFrame(frame.data(), uint32_t(len), 1, pts, unsigned(type));
                int b = direct.PutFrame(frame.data(), uint32_t(len), 1, pts, unsigned(type));
                ASSERT_EQ(a, b) << len;
                ASSERT_EQ(eager.GetPackCount(), direct.GetPackCount());
                ASSERT_EQ(eager.GetAllPackLen(), direct.GetAllPackLen());
                // Asking the direct packer for its whole buffer on only some frames covers both
                // cases: chunks taken after the unit was laid out in full, and chunks taken
                // without that.
                if (n % 3 == 2 && a == 0) {
                    EXPECT_EQ(Bytes(eager.GetPsBuffer(), eager.GetPsBuffer() + eager.GetAllPackLen()),
                              Bytes(direct.GetPsBuffer(), direct.GetPsBuffer() + direct.GetAllPackLen()));
                }
                EXPECT_EQ(drain(eager), drain(direct)) << "len " << len << " limit " << limit;
                ++n;
            }
        }
    }
}

// The stream read in runs of any length and at any offset (as an RTP packer
// behind the mux takes it, across headers, PES headers and payloads) is the
// bytes the mux buffer holds; a run outside the stream is refused.
TEST(Frame2Ps, StreamRunsGiveTheBufferedBytes) {
    const size_t lens[] = {1, 1001, 8001, 20000, 400000, 7};
    // Run lengths are used in rotation. Those of 18, 19 and 20 fall just short of, on and past the
    // size of a PES header; 65535 takes a small unit in one run.
    const std::vector<unsigned int> steps[] = {{1388}, {1, 18, 19, 20, 1000}, {5000, 7}, {65535}};
    for (int limit : {1000, 8000}) {
        CFrame2Ps eager, direct;
        ASSERT_EQ(0, eager.SetPackParams(2, 8, limit, 0));
        ASSERT_EQ(0, direct.SetPackParams(2, 8, limit, 0));
        direct.setWriteOnTake(true);
        int n = 0;
        for (size_t len : lens) {
            Bytes frame = frameOf(len, uint8_t(n));
            ASSERT_EQ(0, eager.PutFrame(frame.data(), uint32_t(len), 1, 40u * unsigned(n), 'I'));
            ASSERT_EQ(0, direct.PutFrame(frame.data(), uint32_t(len), 1, 40u * unsigned(n), 'I'));
            const Bytes whole(eager.GetPsBuffer(), eager.GetPsBuffer() + eager.GetAllPackLen());
            ASSERT_EQ(whole.size(), direct.streamLen());
            for (const auto& step : steps) {
                // The extra last byte is a guard: if a run writes past the end of the stream, the
                // 0xAA is lost. Each step list reads the same unit again from offset 0, so
                // writeStream must not use up chunks.
                Bytes joined(whole.size() + 1, 0xAA);
                size_t at = 0;
                for (size_t i = 0; at < whole.size(); ++i) {
                    const unsigned int run = unsigned(std::min<size_t>(step[i % step.size()], whole.size() - at));
                    ASSERT_TRUE(direct.writeStream(unsigned(at), run, joined.data() + at));
                    at += run;
                }
                EXPECT_EQ(0xAA, joined.back());
                joined.pop_back();
                EXPECT_EQ(whole, joined) << "len " << len << " limit " << limit << " steps from " << step[0];
            }
            // Out of order: the middle, then a run over the first PES header.
            const unsigned int end = unsigned(whole.size());
            Bytes a(end < 50 ? end : 50), b(40);
            // The shortest unit is 14 + 18 + 24 + 19 + 1 = 76 bytes, so the run is 50 bytes long
            // and mid is 13 there.
            const unsigned int mid = (end - unsigned(a.size())) / 2;
            ASSERT_TRUE(direct.writeStream(mid, unsigned(a.size()), a.data()));
            EXPECT_EQ(Bytes(whole.begin() + mid, whole.begin() + mid + long(a.size())), a);
            const unsigned int heads = 14 + 18 + 20 - 20;  // a little before the first PES header
            if (end >= heads + 40) {
                // heads is 32, where the map starts. With two streams the map takes 24 bytes, so
                // these 40 bytes hold all of it and the first 16 bytes of the PES header at 56.
                ASSERT_TRUE(direct.writeStream(heads, 40, b.data()));
                EXPECT_EQ(Bytes(whole.begin() + heads, whole.begin() + heads + 40), b);
            }
            Bytes out(8, 0x55);
            // Four bytes are left and five are asked for. The refusal must come before any
            // copying, so the output keeps its fill value.
            EXPECT_FALSE(direct.writeStream(end - 4, 5, out.data()));
            EXPECT_EQ(Bytes(8, 0x55), out);
            ++n;
        }
    }
}

TEST(Frame2Ps, FrameNeedingMoreChunksThanTheListIsRefused) {
    corvalent_test::LogCapture log;
    CFrame2Ps ps;
    ASSERT_EQ(0, ps.SetPackParams(2, 0xFFFFFFFF, 1000, 0));
    // Exactly 525 full PES packets, which with the three header chunks makes 528. One more byte
    // needs packet 526 and is refused, and the unit still held from the first frame goes with it.
    Bytes ok = frameOf(525 * 1000, 6);
    ASSERT_EQ(0, ps.PutFrame(ok.data(), uint32_t(ok.size()), 1, 0, 'I'));
    EXPECT_EQ(528, ps.GetPackCount());
    Bytes tooMany = frameOf(525 * 1000 + 1, 6);
    EXPECT_EQ(-1, ps.PutFrame(tooMany.data(), uint32_t(tooMany.size()), 1, 0, 'I'));
    EXPECT_EQ(0, ps.GetPackCount());
    EXPECT_EQ(1u, log.countContaining("pes packets, more than 525"));
}

TEST(Frame2Ps, GetPackRefusesAShortBuffer) {
    corvalent_test::LogCapture log;
    CFrame2Ps ps;
    ASSERT_EQ(0, ps.SetPackParams(2, 0xFFFFFFFF, 0, 0));
    Bytes frame = frameOf(100, 7);
    ASSERT_EQ(0, ps.PutFrame(frame.data(), uint32_t(frame.size()), 1, 0, 'P'));
    uint8_t buf[13];
    EXPECT_EQ(-1, ps.GetPack(buf, sizeof(buf)));
    EXPECT_EQ(1u, log.countContaining("invalid datalen:14, buflen:13"));
    // The failed GetPack must not move on: the full unit is still waiting, with 119 being the
    // 100-byte frame plus its PES header.
    EXPECT_EQ(14u + 18 + 20 + 119, ps.GetAllPackLen());
}

namespace {

// Reverse of packHeader for the SCR. The 33 bits lie in bytes 4 to 8, with marker bits at bit 2 of
// bytes 4, 6 and 8; the masks and shifts step over them.
uint64_t readScr(const Bytes& unit) {
    const uint8_t* h = unit.data();
    return (uint64_t((h[4] >> 3) & 7) << 30) | (uint64_t(h[4] & 3) << 28) | (uint64_t(h[5]) << 20) |
           (uint64_t(h[6] >> 3) << 15) | (uint64_t(h[6] & 3) << 13) | (uint64_t(h[7]) << 5) | (h[8] >> 3);
}

// Reads a PTS or a DTS from its 5 bytes. The leading 4 bits that differ between the two are masked
// off, as are the marker bits.
uint64_t readTs(const uint8_t* p) {
    return (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | uint64_t(p[4] >> 1);
}

} // namespace

TEST(PsMuxClock, ScrNeverGoesBackAndLeavesRoomForEachPackAtTheMuxRate) {
    // Decode order with B-frames (I0 P3 B1 B2 ...), 40 ms a picture, audio
    // between; large key frames at a low mux rate push the SCR on by their bytes.
    struct Case {
        int bitRate;
        size_t keyBytes;
    } cases[] = {{8388608, 30000}, {400000, 60000}};
    for (const Case& c : cases) {
        CFrame2Ps ps;
        ASSERT_EQ(0, ps.SetPackParams(2, 8, 8000, c.bitRate));
        // The mux rate counts in units of 50 bytes per second, rounded up by one: 400000 / 8 / 50
        // + 1 = 1001, or 50050 bytes per second.
        uint32_t muxRate = uint32_t(c.bitRate) / 8 / 50 + 1;
        struct Fed {
            unsigned enc;
            uint64_t ms;
        };
        std::vector<Fed> order{{1, 0}};
        for (int g = 0; g < 10; ++g) {
            // For g = 0 this feeds P at 120 ms, audio at 20, then B at 40 and 80, so the
            // presentation times jump back while the units stay in decode order.
            int p = 3 * g + 3;
            order.push_back({1, uint64_t(40 * p)});
            order.push_back({54, uint64_t(40 * p - 100)});
            order.push_back({1, uint64_t(40 * (p - 2))});
            order.push_back({1, uint64_t(40 * (p - 1))});
        }
        Bytes aac = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0, 0, 0, 0};
        uint64_t scrNext = 0;
        uint64_t lastDts[2] = {0, 0};
        for (size_t i = 0; i < order.size(); ++i) {
            Bytes video = frameOf(i % 12 == 0 ? c.keyBytes : 2000, int(i));
            const Bytes& f = order[i].enc == 54 ? aac : video;
            // Even the large frames are passed as 'P', so they must fit the buffer as it is; only
            // key frames make it grow.
            ASSERT_EQ(0, ps.PutFrame(f.data(), uint32_t(f.size()), order[i].enc, order[i].ms, order[i].enc == 54 ? 'A' : 'P'));
            Bytes unit(ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
            uint64_t scr = readScr(unit);
            EXPECT_GE(scr, scrNext) << c.bitRate << " unit " << i;
            // Earliest SCR the next unit may carry: this one plus the 90 kHz ticks its bytes take
            // at the mux rate. The 60000-byte frame makes a unit of 60208 bytes, about 108266
            // ticks or 1.2 s. The division rounds down, so the bound is never too strict.
            scrNext = scr + unit.size() * 90000 / (uint64_t(muxRate) * 50);
            // Every PES of the unit: PTS as given (moved to start at 1 s), a
            // rising DTS per stream, the SCR before it.
            size_t at = 14 + 18 + 24;
            const uint8_t* pes = unit.data() + at;
            uint64_t pts = readTs(pes + 9), dts = readTs(pes + 14);
            int s = order[i].enc == 54 ? 1 : 0;
            // 90 ticks per millisecond on top of the 1 s start: audio at 20 ms must carry 91800.
            EXPECT_EQ(90000 + order[i].ms * 90, pts) << i;
            if (i > 1) {
                EXPECT_GT(dts, lastDts[s]) << c.bitRate << " unit " << i;
            }
            lastDts[s] = dts;
            // Left out at the low rate, where sending one large frame takes longer than the 0.9 s
            // by which the SCR runs behind, so the full distance cannot be kept.
            if (c.bitRate > 1000000) {
                EXPECT_GE(dts, scr + kMuxClockDelay) << i;
            }
        }
    }
}
