// TS packer and multiplexer: PAT, PMT, PES and adaptation field against the
// ISO/IEC 13818-1 syntax written field by field, CRC-32 and continuity
// counters, packet cutting and chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "Media/StreamParser/Frame2Ts.h"
#include "Media/StreamParser/TsMux.h"
#include "codec/BitWriter.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using codec_test::BitWriter;
using Bytes = std::vector<uint8_t>;

namespace {

// Works bit by bit from the polynomial, so the expected sections owe nothing to the mux's own CRC
// code. Bits enter most significant first, the register starts at all ones, and the result is
// neither reflected nor inverted, as MPEG-2 sections need. An empty input returns 0xFFFFFFFF.
uint32_t crcBitwise(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            bool in = ((p[i] >> b) & 1) != 0;
            bool top = (crc >> 31) != 0;
            crc <<= 1;
            if (in != top) crc ^= 0x04C11DB7u;
        }
    return crc;
}

// The CRC covers everything in the section so far and goes in high byte first. Call it before the
// pointer field is put in front: that byte lies outside the section and would change the sum.
void appendCrc(Bytes& section) {
    uint32_t crc = crcBitwise(section.data(), section.size());
    for (int i = 3; i >= 0; --i) section.push_back(uint8_t(crc >> (8 * i)));
}

// A whole packet: header, adaptation field (PCR optional) with stuffing, payload.
Bytes tsPacket(uint16_t pid, bool pusi, int cc, const Bytes& payload, bool pcr, uint64_t pcrBase) {
    BitWriter w;
    w.u(0x47, 8).u(0, 1).u(pusi, 1).u(0, 1).u(pid, 13).u(0, 2).u(3, 2).u(cc, 4);
    // 188 bytes less the 4-byte header and the length byte leaves 183 to share. A payload of 121
    // gives a field of 62: one flags byte and 61 of stuffing when there is no PCR.
    size_t afLen = 183 - payload.size();
    w.u(afLen, 8).u(0, 3).u(pcr, 1).u(0, 4);
    size_t used = 1;
    if (pcr) {
        // The 33-bit base, 6 reserved bits and 9-bit extension make 48 bits, hence the 6 bytes
        // added to used. The extension is expected to be zero.
        w.u(pcrBase, 33).u(0x3F, 6).u(0, 9);
        used += 6;
    }
    for (size_t i = used; i < afLen; ++i) w.u(0xFF, 8);
    w.bytes(payload);
    return w.data();
}

// Section as the PAT packet carries it, with program 1 pointing to PID 0x1001. Its length of 13
// counts what follows the length field, including the 4 CRC bytes that appendCrc adds afterwards.
Bytes patPayload() {
    BitWriter w;
    w.u(0x00, 8).u(1, 1).u(0, 1).u(3, 2).u(13, 12);  // one program: 5 + 4 + 4
    w.u(0x0010, 16).u(3, 2).u(0, 5).u(1, 1).u(0, 8).u(0, 8);
    w.u(1, 16).u(7, 3).u(0x1001, 13);
    Bytes sec = w.data();
    appendCrc(sec);
    sec.insert(sec.begin(), 0x00);  // pointer field
    return sec;
}

// Takes (stream type, PID) pairs in the order the mux lists them. The fixed 13 bytes of section
// length are 5 of section header, 4 for PCR PID and program info length, and 4 of CRC; an entry
// without descriptors adds 5, so two streams give 23.
Bytes pmtPayload(const std::vector<std::pair<uint8_t, uint16_t>>& streams, uint16_t pcrPid) {
    BitWriter w;
    w.u(0x02, 8).u(1, 1).u(0, 1).u(3, 2).u(13 + 5 * streams.size(), 12);
    w.u(1, 16).u(3, 2).u(0, 5).u(1, 1).u(0, 8).u(0, 8);
    w.u(7, 3).u(pcrPid, 13).u(0xF, 4).u(0, 12);
    for (auto& s : streams) w.u(s.first, 8).u(7, 3).u(s.second, 13).u(0xF, 4).u(0, 12);
    Bytes sec = w.data();
    appendCrc(sec);
    sec.insert(sec.begin(), 0x00);
    return sec;
}

// Builds the 19-byte header with both times present: 6 bytes up to the length field, 3 of flags
// and header length, and 5 for each time. A negative dts stands for a DTS equal to the PTS.
Bytes pesHeader(uint8_t id, uint32_t payload, uint64_t pts, int64_t dts = -1) {
    uint64_t d = dts < 0 ? pts : uint64_t(dts);
    BitWriter w;
    // The length field counts the 13 header bytes behind it plus the payload. A payload of 65522
    // gives 65535 and still fits in 16 bits; one byte more has to be written as 0, which the
    // syntax allows for video.
    uint32_t len = payload + 13 > 0xFFFF ? 0 : payload + 13;
    w.u(1, 24).u(id, 8).u(len, 16).u(2, 2).u(0, 6).u(3, 2).u(0, 6).u(10, 8);
    // The 33-bit time is split 3 + 15 + 15, with a marker bit after each part. The shifted values
    // are not masked here, so the layout depends on the writer taking just the low bits of the
    // width given.
    w.u(3, 4).u(pts >> 30, 3).u(1, 1).u(pts >> 15, 15).u(1, 1).u(pts, 15).u(1, 1);
    w.u(1, 4).u(d >> 30, 3).u(1, 1).u(d >> 15, 15).u(1, 1).u(d, 15).u(1, 1);
    return w.data();
}

// Copies whole packets, so the result stays valid when the mux buffer is written again. A tail
// shorter than 188 bytes is dropped, which is why the tests that care about the exact length also
// compare GetAllPackLen().
std::vector<Bytes> packetsOf(const uint8_t* p, size_t n) {
    std::vector<Bytes> out;
    for (size_t i = 0; i + 188 <= n; i += 188) out.emplace_back(p + i, p + i + 188);
    return out;
}

// Shows the packets of the latest PutFrame; a test that follows a stream has to collect them after
// every frame.
std::vector<Bytes> output(CFrame2Ts& ts) {
    return packetsOf(ts.GetTsBuffer(), ts.GetAllPackLen());
}

// The PID is 13 bits: the low 5 of the second byte and the whole third. The mask removes the
// error, payload start and priority bits.
int pidOf(const Bytes& pkt) { return ((pkt[1] & 0x1F) << 8) | pkt[2]; }

// A start code, one NAL header byte and a pattern. Neighbouring pattern bytes differ by 13, so no
// run of zeros can form a second start code by accident. Needs len of at least 5. H.265 tests use
// it too, with an H.265 header byte.
Bytes h264Frame(size_t len, uint8_t nalHeader) {
    Bytes f(len);
    for (size_t i = 0; i < len; ++i) f[i] = uint8_t(0x11 + i * 13);
    f[0] = 0;
    f[1] = 0;
    f[2] = 0;
    f[3] = 1;
    f[4] = nalHeader;
    return f;
}

// A 7-byte ADTS header without CRC, then filler; len must be at least 7. The 13-bit frame length
// is spread 2 + 8 + 3: for 100 the bytes hold 0, 12 and 4, and 12 x 8 + 4 = 100. Above 8191 the
// top bits are lost, so 9000 reads as 808.
Bytes adts(size_t len) {
    Bytes f(len, 0x21);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = 0x4C;
    f[3] = uint8_t(0x80 | ((len >> 11) & 3));
    f[4] = uint8_t(len >> 3);
    f[5] = uint8_t(((len & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

} // namespace

TEST(TsMuxHeaders, PatAndPmtMatchSyntax) {
    TsMuxState s;
    tsMuxInitState(&s);
    s.streamCount = 2;
    s.streams[0].codec = MUX_CODEC_H264;
    s.streams[1].codec = MUX_CODEC_AAC;
    s.pcrStream = 1;
    // PAT and PMT are both expected to carry this 5, so writing the PAT must not advance it: the
    // two tables share one counter value per emission.
    s.tableCc = 5;
    uint8_t pkt[188];
    ASSERT_EQ(188, tsMuxWritePat(pkt, &s));
    EXPECT_EQ(tsPacket(0, true, 5, patPayload(), false, 0), Bytes(pkt, pkt + 188));
    ASSERT_EQ(188, tsMuxWritePmt(pkt, 0, &s));
    EXPECT_EQ(tsPacket(0x1001, true, 5, pmtPayload({{0x1B, 0x100}, {0x0F, 0x101}}, 0x101), false, 0),
              Bytes(pkt, pkt + 188));

    // Stream types of every codec code; the PCR PID falls back to stream 0.
    struct Case {
        uint32_t codec;
        uint8_t type;
    };
    // Code 6 has no stream type of its own and comes out as 0x00, with the packet still written in
    // full.
    for (Case c : {Case{1, 0x10}, Case{2, 0x1B}, Case{4, 0x24}, Case{8, 0x0F}, Case{9, 0x03}, Case{10, 0x04},
                   Case{6, 0x00}}) {
        s.streamCount = 1;
        s.streams[0].codec = c.codec;
        // Index 3 lies outside the single stream configured here, which is what forces the
        // fallback to PID 0x100.
        s.pcrStream = 3;
        s.tableCc = 0;
        ASSERT_EQ(188, tsMuxWritePmt(pkt, 0, &s));
        EXPECT_EQ(tsPacket(0x1001, true, 0, pmtPayload({{c.type, 0x100}}, 0x100), false, 0), Bytes(pkt, pkt + 188))
            << c.codec;
    }
}

TEST(TsMuxHeaders, AdaptationFieldWithPcrMatchesSyntax) {
    // The values probe the edges of the 33-bit base: zero, the lowest bit alone, all 33 bits set,
    // and alternating bits that would show a field shifted by one.
    const uint64_t bases[] = {0, 1, 90000, 0x1FFFFFFFFull, 0x155555555ull};
    for (uint64_t base : bases) {
        uint8_t pkt[188];
        // The return value is the header size, the place where the caller puts the payload. With
        // 100 payload bytes the header, PCR and stuffing fill the other 88, and just those are
        // compared.
        ASSERT_EQ(188 - 100, tsMuxWriteHeader(pkt, 0x101, true, 9, 100, true, base));
        Bytes expected = tsPacket(0x101, true, 9, Bytes(100, 0), true, base);
        EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 88), Bytes(pkt, pkt + 88)) << base;
    }
    uint8_t pkt[188];
    // These pin the limits. With a PCR the header needs 12 bytes, so 176 is the largest payload
    // and 177 fails. Without one it needs 6, so 182 fits and 183 fails, even though a packet
    // without any adaptation field could hold it.
    EXPECT_EQ(-1, tsMuxWriteHeader(pkt, 0x100, true, 0, 177, true, 0));
    EXPECT_EQ(6, tsMuxWriteHeader(pkt, 0x100, false, 0, 182, false, 0));
    EXPECT_EQ(-1, tsMuxWriteHeader(pkt, 0x100, false, 0, 183, false, 0));
}

TEST(Frame2Ts, FirstFrameStartsWithTablesAndTheNextEmissionCountsOn) {
    CFrame2Ts ts;
    // The arguments are the video codec code, the audio codec code and the number of packets per
    // chunk; 0xFFFFFFFF in place of a codec means there is no such stream.
    ASSERT_EQ(0, ts.SetPackParams(2, 8, 7));
    Bytes frame = h264Frame(300, 0x41);
    std::vector<int> tableCcs;
    // Frames 10 ms apart: the clock stays below the time cadence, the count decides.
    for (int i = 0; i < 21; ++i) {
        ASSERT_EQ(0, ts.PutFrame(frame.data(), uint32_t(frame.size()), 1, 10 * i, 'P'));
        std::vector<Bytes> pk = output(ts);
        bool tables = pidOf(pk[0]) == 0;
        // Frames 0, 10 and 20 carry the tables. At 10 ms a frame, ten frames span 100 ms of clock,
        // well under the half second that would also bring them.
        EXPECT_EQ(i % 10 == 0, tables) << i;
        if (tables) {
            EXPECT_EQ(0x1001, pidOf(pk[1]));
            // The two tables travel on different PIDs but go out as a pair, so their counters stay
            // equal and rise by one per emission.
            EXPECT_EQ(pk[0][3] & 0x0F, pk[1][3] & 0x0F);
            tableCcs.push_back(pk[0][3] & 0x0F);
        }
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2}), tableCcs);
    // Every H.264 key frame gets the tables too.
    ASSERT_EQ(0, ts.PutFrame(frame.data(), uint32_t(frame.size()), 1, 210, 'I'));
    // This is frame 21, one past the emission at frame 20, so neither the count nor the clock is
    // due and the key frame alone explains the tables.
    EXPECT_EQ(0, pidOf(output(ts)[0]));
}

TEST(Frame2Ts, H265KeyFramesGetTablesOnlyOnTheCadence) {
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(4, 0xFFFFFFFF, 7));
    // 0x26 is NAL type 19, an IDR picture, so both the data and the 'I' passed below say key
    // frame. Tables still appear at frames 0 and 10 alone.
    Bytes frame = h264Frame(300, 0x26);
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(0, ts.PutFrame(frame.data(), uint32_t(frame.size()), 7, 20 * i, 'I'));
        EXPECT_EQ(i % 10 == 0, pidOf(output(ts)[0]) == 0) << i;
    }
}

TEST(Frame2Ts, ThousandBytePFrameIsCutIntoSixPackets) {
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(2, 8, 7));
    Bytes first = h264Frame(50, 0x41);
    ASSERT_EQ(0, ts.PutFrame(first.data(), uint32_t(first.size()), 1, 0, 'P'));  // takes the tables
    Bytes frame = h264Frame(1000, 0x41);
    ASSERT_EQ(0, ts.PutFrame(frame.data(), uint32_t(frame.size()), 1, 40, 'P'));
    std::vector<Bytes> pk = output(ts);
    ASSERT_EQ(6u, pk.size());
    // P = 19 + 6 + 1000 = 1025: 176 in the first packet, 4 x 182 + 121 after.
    // The stream started at 0, so it is written from 1 s on: PTS 1.04 s, DTS
    // the same (no reordering), PCR 0.9 s behind the PTS.
    Bytes pes = pesHeader(0xE0, 1006, 93600);
    const uint8_t aud[] = {0, 0, 0, 1, 0x09, 0xF0};
    pes.insert(pes.end(), aud, aud + 6);
    pes.insert(pes.end(), frame.begin(), frame.end());
    size_t off = 0;
    const size_t sizes[] = {176, 182, 182, 182, 182, 121};
    for (size_t i = 0; i < 6; ++i) {
        Bytes payload(pes.begin() + off, pes.begin() + off + sizes[i]);
        off += sizes[i];
        // The continuity counter of stream 0 went on from the first frame's single packet.
        EXPECT_EQ(tsPacket(0x100, i == 0, int(1 + i), payload, i == 0, 93600 - 81000), pk[i]) << i;
    }
}

TEST(Frame2Ts, AudioFramesAndAudioOnly) {
    {
        CFrame2Ts ts;
        ASSERT_EQ(0, ts.SetPackParams(2, 8, 7));
        Bytes a = adts(100);
        ASSERT_EQ(0, ts.PutFrame(a.data(), uint32_t(a.size()), 54, 2000, 'A'));
        std::vector<Bytes> pk = output(ts);
        ASSERT_EQ(3u, pk.size());
        // Stream id 0xC1 follows from audio being the second stream, index 1. The first time lies
        // above 1 s, so it is kept: 2000 x 90 = 180000. Audio gets no delimiter, so the PES packet
        // is 19 + 100 = 119 bytes.
        Bytes payload = pesHeader(0xC1, 100, 180000);
        payload.insert(payload.end(), a.begin(), a.end());
        EXPECT_EQ(64, pk[2][4]);  // 183 - 119
        // Audio: DTS = PTS; the clock runs 0.9 s behind.
        EXPECT_EQ(tsPacket(0x101, true, 0, payload, true, 180000 - 81000), pk[2]);
        // The first frame decided the PCR PID.
        EXPECT_EQ(tsPacket(0x1001, true, 0, pmtPayload({{0x1B, 0x100}, {0x0F, 0x101}}, 0x101), false, 0), pk[1]);
        // Any ADTS header is taken, protection present or not.
        Bytes f9 = adts(50);
        // 0xF9 differs from the 0xF1 of adts() in the ID bit, which tells MPEG-2 from MPEG-4; the
        // sync bits are the same and the frame is accepted.
        f9[1] = 0xF9;
        EXPECT_EQ(0, ts.PutFrame(f9.data(), uint32_t(f9.size()), 54, 2020, 'A'));
        Bytes bad = adts(50);
        // 0xE1 clears one of the 12 sync bits, so the data no longer starts as an ADTS frame and
        // is refused.
        bad[1] = 0xE1;
        EXPECT_EQ(-1, ts.PutFrame(bad.data(), uint32_t(bad.size()), 54, 2040, 'A'));
    }
    {
        CFrame2Ts ts;
        ASSERT_EQ(0, ts.SetPackParams(0xFFFFFFFF, 8, 7));
        Bytes a = adts(400);
        ASSERT_EQ(0, ts.PutFrame(a.data(), uint32_t(a.size()), 54, 0, 'A'));
        std::vector<Bytes> pk = output(ts);
        ASSERT_EQ(5u, pk.size());  // PAT, PMT, 176 + 182 + 61
        EXPECT_EQ(tsPacket(0x1001, true, 0, pmtPayload({{0x0F, 0x100}}, 0x100), false, 0), pk[1]);
        EXPECT_EQ(0x100, pidOf(pk[2]));
        // The first payload byte is at 188 - 176 = 12, and the stream id follows the 3-byte start
        // code. Without video the audio is stream 0, hence 0xC0 and PID 0x100.
        EXPECT_EQ(0xC0, pk[2][188 - 176 + 3]);
    }
}

TEST(Frame2Ts, ChunksOfSevenPackets) {
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(2, 8, 7));
    // 2 table packets + 10 PES packets: P = 19 + 6 + n with 176 + 8 x 182 < P <= 176 + 9 x 182.
    Bytes frame = h264Frame(1700, 0x41);
    // P is 1725, which lies between 1632 and 1814, so the PES takes 10 packets. With the tables
    // that is 12 x 188 = 2256 bytes, cut into chunks of 7 and 5 packets.
    ASSERT_EQ(0, ts.PutFrame(frame.data(), uint32_t(frame.size()), 1, 0, 'P'));
    ASSERT_EQ(2256u, ts.GetAllPackLen());
    EXPECT_EQ(2, ts.GetPackCount());
    std::vector<unsigned int> lens;
    Bytes joined;
    for (int i = 0; i < ts.GetPackCount(); ++i) {
        unsigned int len = ts.GetCurPackLen();
        Bytes b(len);
        // GetPack copies the current chunk and stays on it; MoveToNextPack is what advances. After
        // the last chunk both lengths read 0, which callers can use as the end of the loop.
        ASSERT_EQ(int(len), ts.GetPack(b.data(), len));
        joined.insert(joined.end(), b.begin(), b.end());
        lens.push_back(len);
        EXPECT_EQ(0, ts.MoveToNextPack());
    }
    EXPECT_EQ((std::vector<unsigned int>{1316, 940}), lens);
    EXPECT_EQ(0u, ts.GetCurPackLen());
    EXPECT_EQ(0u, ts.GetAllPackLen());
    uint8_t small[10];
    ASSERT_EQ(0, ts.PutFrame(frame.data(), uint32_t(frame.size()), 1, 40, 'P'));
    // A destination smaller than the current chunk is an error, with no partial copy reported.
    EXPECT_EQ(-1, ts.GetPack(small, sizeof(small)));
}

// Packets written straight into the caller's chunks are the bytes the mux
// buffer holds: across packet boundaries, tables, delimiters, audio, PCR-only
// fill and chunk sizes, and with the buffer asked for in between.
TEST(Frame2Ts, WritingOnTakeGivesTheBufferedBytes) {
    struct Case {
        size_t len;
        bool audio;
        char type;
        uint64_t stepMs;  // to the next frame: 400 ms brings PCR-only packets
    };
    // The sizes sit around the packet limits. A 157-byte frame with its own delimiter makes 19 +
    // 157 = 176 and exactly fills one packet, while 158 with an added delimiter makes 183 and
    // spills 7 bytes into a second.
    const Case cases[] = {{5, false, 'I', 40},    {157, false, 'P', 40},  {158, false, 'P', 40},
                          {159, true, 'A', 40},   {176, false, 'P', 400}, {177, true, 'A', 40},
                          {358, false, 'P', 40},  {1700, false, 'I', 40}, {65536, false, 'P', 400},
                          {600000, false, 'I', 40}, {3000, true, 'A', 1000}, {2000, false, 'P', 40}};
    for (unsigned int perChunk : {1u, 7u, 11u}) {
        CFrame2Ts eager, direct;
        ASSERT_EQ(0, eager.SetPackParams(2, 8, perChunk));
        ASSERT_EQ(0, direct.SetPackParams(2, 8, perChunk));
        direct.setWriteOnTake(true);
        // Starting at 1 s keeps the times as given, so the shift for early streams plays no part
        // here.
        uint64_t pts = 1000;
        int n = 0;
        for (const Case& c : cases) {
            Bytes frame = c.audio ? adts(c.len < 7 ? 7 : c.len) : h264Frame(c.len, c.type == 'I' ? 0x65 : 0x41);
            // Rewriting the NAL header to type 9 makes the mux see a delimiter already in place
            // and add none. Both muxes have to agree on this choice, or the lengths compared below
            // would differ.
            if (n % 3 == 1 && !c.audio) frame[4] = 0x09;  // has its own delimiter
            unsigned int enc = c.audio ? 54 : 1;
            ASSERT_EQ(0, eager.PutFrame(frame.data(), uint32_t(frame.size()), enc, pts, unsigned(c.type)));
            ASSERT_EQ(0, direct.PutFrame(frame.data(), uint32_t(frame.size()), enc, pts, unsigned(c.type)));
            ASSERT_EQ(eager.GetAllPackLen(), direct.GetAllPackLen());
            ASSERT_EQ(eager.GetPackCount(), direct.GetPackCount());
            Bytes whole(eager.GetTsBuffer(), eager.GetTsBuffer() + eager.GetAllPackLen());
            // Asking for the whole buffer on every fourth frame, before its chunks are taken, must
            // neither change nor use up what GetPack hands out afterwards.
            if (n % 4 == 3) {
                EXPECT_EQ(whole, Bytes(direct.GetTsBuffer(), direct.GetTsBuffer() + direct.GetAllPackLen())) << n;
            }
            Bytes joined;
            while (unsigned int len = direct.GetCurPackLen()) {
                // One spare byte behind the chunk acts as a guard. The call is told the larger
                // size, so it must go by the chunk length and not by the room offered.
                Bytes b(len + 1, 0xAA);
                ASSERT_EQ(int(len), direct.GetPack(b.data(), len + 1));
                EXPECT_EQ(0xAA, b[len]);  // nothing past the chunk
                joined.insert(joined.end(), b.begin(), b.begin() + len);
                direct.MoveToNextPack();
            }
            EXPECT_EQ(whole, joined) << "frame " << n << " chunk " << perChunk;
            pts += c.stepMs;
            ++n;
        }
    }
}

// The stream read in runs of any length and at any offset (as an RTP packer
// behind the mux takes it) is the bytes the mux buffer holds; a run outside
// the stream is refused and writes nothing.
TEST(Frame2Ts, StreamRunsGiveTheBufferedBytes) {
    const size_t lens[] = {5, 170, 1700, 65536, 600000, 3000};
    // The run patterns repeat until the stream is used up: whole chunks, runs that start or end
    // inside a packet, runs across several packets, and single packets.
    const std::vector<unsigned int> steps[] = {{188 * 7}, {1316, 1, 187, 189, 376}, {100, 5000}, {188}};
    CFrame2Ts eager, direct;
    ASSERT_EQ(0, eager.SetPackParams(2, 8, 7));
    ASSERT_EQ(0, direct.SetPackParams(2, 8, 7));
    direct.setWriteOnTake(true);
    uint64_t pts = 1000;
    int n = 0;
    for (size_t len : lens) {
        // The large one a key frame: it grows the mux buffer.
        const bool key = n % 3 == 0 || len > 100000;
        Bytes frame = h264Frame(len, key ? 0x65 : 0x41);
        const unsigned type = key ? 'I' : 'P';
        ASSERT_EQ(0, eager.PutFrame(frame.data(), uint32_t(frame.size()), 1, pts, type));
        ASSERT_EQ(0, direct.PutFrame(frame.data(), uint32_t(frame.size()), 1, pts, type));
        const Bytes whole(eager.GetTsBuffer(), eager.GetTsBuffer() + eager.GetAllPackLen());
        ASSERT_EQ(whole.size(), direct.streamLen());
        for (const auto& step : steps) {
            Bytes joined(whole.size() + 1, 0xAA);
            size_t at = 0;
            for (size_t i = 0; at < whole.size(); ++i) {
                // The last run is shortened to what is left, since a run that passes the end would
                // be refused.
                const unsigned int run = unsigned(std::min<size_t>(step[i % step.size()], whole.size() - at));
                // The same stream is read once per pattern and then again below, so writeStream
                // must not consume it.
                ASSERT_TRUE(direct.writeStream(unsigned(at), run, joined.data() + at));
                at += run;
            }
            EXPECT_EQ(0xAA, joined.back());
            joined.pop_back();
            EXPECT_EQ(whole, joined) << "frame " << n << " steps from " << step[0];
        }
        // Backwards, and cut across packets.
        Bytes tail(300, 0);
        // The subtraction cannot wrap: the shortest stream here is two packets, 376 bytes. 300 is
        // no multiple of 188, so the read begins in the middle of a packet.
        const unsigned int from = unsigned(whole.size()) - 300;
        ASSERT_TRUE(direct.writeStream(from, 300, tail.data()));
        EXPECT_EQ(Bytes(whole.end() - 300, whole.end()), tail);
        Bytes out(8, 0x55);
        // Starting 4 bytes before the end and asking for 5 passes it by one. The next call asks
        // for nothing, but from an offset beyond the end, and is refused as well.
        EXPECT_FALSE(direct.writeStream(unsigned(whole.size()) - 4, 5, out.data()));
        EXPECT_FALSE(direct.writeStream(unsigned(whole.size()) + 1, 0, out.data()));
        EXPECT_EQ(Bytes(8, 0x55), out);
        // The 400 ms step comes before the 600000-byte frame, so that stream also begins with
        // PCR-only packets.
        pts += n == 3 ? 400 : 40;
        ++n;
    }
}

TEST(Frame2Ts, ContinuityCountersRunPerPidAcrossFrames) {
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(2, 8, 7));
    std::map<int, int> last;
    int checked = 0;
    for (int i = 0; i < 60; ++i) {
        bool audio = i % 3 == 2;
        Bytes f = audio ? adts(200 + i * 11) : h264Frame(100 + i * 397, i % 25 == 0 ? 0x65 : 0x41);
        ASSERT_EQ(0, ts.PutFrame(f.data(), uint32_t(f.size()), audio ? 54 : 1, 40 * i, audio ? 'A' : (i % 25 ? 'P' : 'I')));
        for (const Bytes& p : output(ts)) {
            int pid = pidOf(p), cc = p[3] & 0x0F;
            if (last.count(pid)) {
                // Adding one works for every packet because frames 40 ms apart need no PCR-only
                // packets, which would repeat a counter. The mask takes 15 back to 0.
                EXPECT_EQ((last[pid] + 1) & 0x0F, cc) << "pid " << pid << " frame " << i;
                ++checked;
            }
            last[pid] = cc;
        }
    }
    // The four PIDs are PAT, PMT, video and audio. The count below makes sure the comparison
    // really ran often.
    EXPECT_EQ(4u, last.size());
    EXPECT_GT(checked, 100);
}

TEST(Frame2Ts, RefusedFrameLeavesTheCountersAlone) {
    corvalent_test::LogCapture log;
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(2, 0xFFFFFFFF, 7));
    Bytes f = h264Frame(500, 0x41);
    ASSERT_EQ(0, ts.PutFrame(f.data(), uint32_t(f.size()), 1, 0, 'P'));
    // The last packet of the frame holds the newest video counter, the base for the comparison
    // after the two refused frames.
    int cc = output(ts).back()[3] & 0x0F;
    // Audio without an audio stream has no PID to go to.
    Bytes a = adts(100);
    EXPECT_EQ(-1, ts.PutFrame(a.data(), uint32_t(a.size()), 54, 0, 'A'));
    // A refused frame leaves no output either, so packets of the frame before cannot be sent a
    // second time.
    EXPECT_EQ(0u, ts.GetAllPackLen());
    // A P frame larger than the buffer fails without touching the counters.
    Bytes big = h264Frame(600000, 0x41);
    EXPECT_EQ(-1, ts.PutFrame(big.data(), uint32_t(big.size()), 1, 40, 'P'));
    EXPECT_EQ(2u, log.countContaining("CFrame2Ts::PutFrame TsStream fail"));
    ASSERT_EQ(0, ts.PutFrame(f.data(), uint32_t(f.size()), 1, 80, 'P'));
    // No tables are due at 80 ms, so packet 0 is video and continues straight from the last
    // accepted frame.
    EXPECT_EQ((cc + 1) & 0x0F, output(ts)[0][3] & 0x0F);
    // A key frame grows the buffer.
    ASSERT_EQ(0, ts.PutFrame(big.data(), uint32_t(big.size()), 1, 120, 'I'));
    EXPECT_EQ(1u, log.countContaining("is not enough than frame len"));
    EXPECT_EQ(tsMuxBound(nullptr, nullptr), 0u);
}

TEST(Frame2Ts, BoundIsExact) {
    TsMuxState s;
    tsMuxInitState(&s);
    s.streamCount = 2;
    s.streams[0].codec = MUX_CODEC_H264;
    s.streams[1].codec = MUX_CODEC_AAC;
    std::vector<uint8_t> buf(64 * 188);
    // The lengths surround the packet limits: with a delimiter 25 + 151 = 176 fills the first
    // packet, while audio reaches that at 19 + 157 and needs a second packet at 158.
    for (uint32_t len : {1u, 151u, 157u, 158u, 163u, 164u, 345u, 346u, 2000u, 9000u}) {
        for (int tables = 0; tables < 2; ++tables)
            for (int stream = 0; stream < 2; ++stream) {
                Bytes data = stream ? adts(len < 7 ? 7 : len) : h264Frame(len < 5 ? 5 : len, 0x41);
                TsMuxFrame f{0, stream, data.data(), uint32_t(data.size()), tables, 0, 0, 0};
                // Ask for the bound before writing, from the same state the write will see. Here
                // it must equal the bytes written, not merely cover them, and one byte less must
                // make the write fail.
                uint64_t bound = tsMuxBound(&f, &s);
                EXPECT_EQ(int(bound), tsMuxPutFrame(&f, buf.data(), uint32_t(buf.size()), &s));
                EXPECT_EQ(-1, tsMuxPutFrame(&f, buf.data(), uint32_t(bound - 1), &s));
            }
    }
}

TEST(Frame2Ts, RepeatedSetPackParamsSetsTheStreamsAnew) {
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(2, 8, 7));
    Bytes v = h264Frame(100, 0x41);
    ASSERT_EQ(0, ts.PutFrame(v.data(), uint32_t(v.size()), 1, 0, 'P'));
    int cc = output(ts).back()[3] & 0x0F;
    // Never more than the two records: the streams are replaced, counters go on.
    ASSERT_EQ(0, ts.SetPackParams(4, 10, 0));
    ASSERT_EQ(0, ts.PutFrame(v.data(), uint32_t(v.size()), 7, 40, 'P'));  // the eleventh frame counts as the second
    for (int i = 2; i < 10; ++i) ASSERT_EQ(0, ts.PutFrame(v.data(), uint32_t(v.size()), 7, 40, 'P'));
    ASSERT_EQ(0, ts.PutFrame(v.data(), uint32_t(v.size()), 7, 40, 'P'));
    std::vector<Bytes> pk = output(ts);
    ASSERT_EQ(0, pidOf(pk[0]));
    EXPECT_EQ(tsPacket(0x1001, true, 1, pmtPayload({{0x24, 0x100}, {0x04, 0x101}}, 0x100), false, 0), pk[1]);
    // The frames are 126 bytes as PES and take one packet each. Ten of them follow the first, so
    // the video counter is 10 further on; packets 0 and 1 are the tables.
    EXPECT_EQ((cc + 10) & 0x0F, pk[2][3] & 0x0F);
    // Audio alone: one stream, at index 0.
    ASSERT_EQ(0, ts.SetPackParams(0xFFFFFFFF, 8, 7));
    Bytes a = adts(60);
    // The count was last met at the eleventh frame, so the tenth of these, the twenty-first in
    // all, is the next to carry tables, now with counter 2.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, ts.PutFrame(a.data(), uint32_t(a.size()), 54, 80, 'A'));
    pk = output(ts);
    ASSERT_EQ(0, pidOf(pk[0]));
    EXPECT_EQ(tsPacket(0x1001, true, 2, pmtPayload({{0x0F, 0x100}}, 0x100), false, 0), pk[1]);
}

namespace {

// Undoes the 3 + 15 + 15 split of a PES time: bits 32-30, 29-22, 21-15, 14-7 and 6-0 come from the
// five bytes in turn. Prefix and marker bits are dropped without being looked at.
uint64_t ts33(const uint8_t* p) {
    return (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | uint64_t(p[4] >> 1);
}

// What a receiver sees of the clock: every PCR on the PCR PID, PES times
// with the PCR before them, the PCR at each PAT, and continuity errors
// (a packet without payload keeps its PID's counter).
struct ClockScan {
    std::vector<uint64_t> pcrs;
    // The latest PCR at the moment a PAT passes. A PAT that arrives before the first PCR has no
    // clock value and is left out.
    std::vector<uint64_t> patPcrs;
    struct Pes {
        int pid;
        uint64_t pts, dts, pcr;
        Bytes head;  // payload behind the PES header in its first packet
    };
    std::vector<Pes> pes;
    int ccErrors = 0;
    int pcrOnly = 0;
};

// Walks the packets in stream order, with last holding the newest PCR so that a PES start or a PAT
// can be set against it.
ClockScan scanClock(const std::vector<Bytes>& packets, int pcrPid) {
    ClockScan s;
    std::map<int, int> cc;
    uint64_t last = 0;
    for (const Bytes& p : packets) {
        int pid = pidOf(p), afc = (p[3] >> 4) & 3, c = p[3] & 0x0F;
        // A packet with payload must count one on from its PID's last; one without must repeat it.
        // The first packet of a PID has nothing to compare with.
        if (cc.count(pid) && c != ((afc & 1) ? (cc[pid] + 1) & 0x0F : cc[pid])) ++s.ccErrors;
        cc[pid] = c;
        size_t at = 4;
        if (afc & 2) {
            // The length is tested before the flags, since a zero-length field has no flags byte
            // and p[5] would already be payload.
            if (p[4] && (p[5] & 0x10) && pid == pcrPid) {
                // The base takes four whole bytes and the top bit of the fifth, 33 bits in 90 kHz
                // units. The extension is not read.
                last = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
                       (p[10] >> 7);
                s.pcrs.push_back(last);
                if (afc == 2) ++s.pcrOnly;
            }
            // The payload begins behind the length byte and as many bytes as it counts.
            at = 5 + p[4];
        }
        if (pid == 0 && !s.pcrs.empty()) s.patPcrs.push_back(last);
        // Tables set the payload start bit too, so the PID range is needed to keep them from being
        // read as PES.
        if (!(afc & 1) || !(p[1] & 0x40) || pid < 0x100 || pid > 0x101) continue;
        const uint8_t* h = p.data() + at;
        // The fixed offsets 9, 14 and 19 assume a header with both PTS and DTS, as pesHeader()
        // lays it out.
        s.pes.push_back({pid, ts33(h + 9), ts33(h + 14), last, Bytes(h + 19, p.data() + 188)});
    }
    return s;
}

struct Fed {
    unsigned int encType;
    uint64_t ptsMs;
    unsigned int frameType;
};

// Every video frame has the same bytes, with a non-key NAL header; what makes a frame a key frame
// here is the frame type passed along.
std::vector<Bytes> feed(CFrame2Ts& ts, const std::vector<Fed>& frames) {
    std::vector<Bytes> all;
    Bytes video = h264Frame(3000, 0x41), audio = adts(200);
    for (const Fed& f : frames) {
        const Bytes& d = f.encType == 54 ? audio : video;
        EXPECT_EQ(0, ts.PutFrame(d.data(), uint32_t(d.size()), f.encType, f.ptsMs, f.frameType));
        for (Bytes& p : output(ts)) all.push_back(std::move(p));
    }
    return all;
}

} // namespace

TEST(TsMuxClock, PcrRisesInStepsOfAtMost100msAndLeadsEveryDts) {
    struct Case {
        const char* what;
        unsigned int video, audio;
        std::vector<Fed> frames;
    };
    auto every = [](unsigned int enc, uint64_t stepMs, int n, uint64_t firstMs = 0) {
        std::vector<Fed> v;
        for (int i = 0; i < n; ++i) v.push_back({enc, firstMs + stepMs * i, unsigned(enc == 54 ? 'A' : (i % 10 ? 'P' : 'I'))});
        return v;
    };
    std::vector<Fed> mixed = every(1, 200, 15);
    for (const Fed& a : every(54, 128, 23)) mixed.push_back(a);
    // Video and audio both start at 0, and the first frame fed decides the PCR PID. The stable
    // sort keeps video, which was added first, in front, so that the scan below finds the clock on
    // 0x100.
    std::stable_sort(mixed.begin(), mixed.end(), [](const Fed& a, const Fed& b) { return a.ptsMs < b.ptsMs; });
    const Case cases[] = {
        {"5 fps video", 2, 0xFFFFFFFF, every(1, 200, 20)},
        {"1 fps video", 2, 0xFFFFFFFF, every(1, 1000, 5)},
        {"audio alone, 1024 samples at 8 kHz", 0xFFFFFFFF, 8, every(54, 128, 30)},
        {"5 fps video with 8 kHz audio", 2, 8, mixed},
        {"large first pts", 2, 0xFFFFFFFF, every(1, 200, 10, 3600000)},
    };
    for (const Case& c : cases) {
        CFrame2Ts ts;
        ASSERT_EQ(0, ts.SetPackParams(c.video, c.audio, 7));
        ClockScan s = scanClock(feed(ts, c.frames), 0x100);
        // One PCR per frame is not enough at these gaps: 200 ms is 18000 ticks, twice the 9000
        // allowed between two PCRs, so PCR-only packets must fill in.
        ASSERT_GT(s.pcrs.size(), c.frames.size()) << c.what;
        EXPECT_GT(s.pcrOnly, 0) << c.what;
        for (size_t i = 1; i < s.pcrs.size(); ++i) {
            EXPECT_GT(s.pcrs[i], s.pcrs[i - 1]) << c.what << " " << i;
            EXPECT_LE(s.pcrs[i] - s.pcrs[i - 1], 9000u) << c.what << " " << i;
        }
        ASSERT_EQ(c.frames.size(), s.pes.size()) << c.what;
        for (size_t i = 0; i < s.pes.size(); ++i) {
            EXPECT_GE(s.pes[i].dts, s.pes[i].pcr + kMuxClockDelay) << c.what << " " << i;
            EXPECT_EQ(s.pes[i].pts, s.pes[i].dts) << c.what << " " << i;  // in presentation order
        }
        // A stream starting below 1 s starts at 1 s; others keep their times.
        EXPECT_EQ(c.frames[0].ptsMs < 1000 ? 90000 : c.frames[0].ptsMs * 90, s.pes[0].pts) << c.what;
        EXPECT_EQ(0, s.ccErrors) << c.what;
        // The tables come at least every 0.5 s of the clock, or with every
        // frame where frames are further apart.
        uint64_t widest = 0;
        for (size_t i = 1; i < c.frames.size(); ++i)
            widest = std::max<uint64_t>(widest, (c.frames[i].ptsMs - c.frames[i - 1].ptsMs) * 90);
        for (size_t i = 1; i < s.patPcrs.size(); ++i)
            EXPECT_LE(s.patPcrs[i] - s.patPcrs[i - 1], std::max<uint64_t>(45000, widest)) << c.what;
        // Without this, a stream with hardly any PATs would pass the loop above for lack of pairs.
        // The clock span divided by the widest gap gives the fewest that must be there.
        EXPECT_GE(s.patPcrs.size(), (s.pcrs.back() - s.pcrs.front()) / std::max<uint64_t>(45000, widest)) << c.what;
    }
}

TEST(TsMuxClock, FramesInDecodeOrderGetARisingDts) {
    // I0 P3 B1 B2 P6 B4 B5 ..., 40 ms a picture, as an encoder with two
    // B-frames hands them out; pts from 0.
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(2, 0xFFFFFFFF, 7));
    std::vector<Fed> frames{{1, 0, 'I'}};
    for (int g = 0; g < 12; ++g) {
        // p is the display position of the P picture, which is sent before the two B pictures
        // shown ahead of it: for g = 0 the times are 120, 40 and 80 ms.
        int p = 3 * g + 3;
        frames.push_back({1, uint64_t(40 * p), 'P'});
        frames.push_back({1, uint64_t(40 * (p - 2)), 'B'});
        frames.push_back({1, uint64_t(40 * (p - 1)), 'B'});
    }
    ClockScan s = scanClock(feed(ts, frames), 0x100);
    ASSERT_EQ(frames.size(), s.pes.size());
    for (size_t i = 0; i < s.pes.size(); ++i) {
        // The whole stream moves up by 1 s because it starts at 0. The PTS keep their reordering;
        // the DTS alone are made to rise.
        EXPECT_EQ(90000 + frames[i].ptsMs * 90, s.pes[i].pts) << i;
        if (i > 0) {
            EXPECT_GT(s.pes[i].dts, s.pes[i - 1].dts) << i;
        }
        // Only the first reordering comes before its depth is known.
        if (i >= 4) {
            EXPECT_LE(s.pes[i].dts, s.pes[i].pts) << i;
        }
        EXPECT_GE(s.pes[i].dts, s.pes[i].pcr + kMuxClockDelay) << i;
    }
    for (size_t i = 1; i < s.pcrs.size(); ++i) EXPECT_GT(s.pcrs[i], s.pcrs[i - 1]) << i;
    // Past the first groups the decode times are one frame interval apart,
    // as a decoder paces them.
    for (size_t i = 10; i < s.pes.size(); ++i) EXPECT_EQ(3600u, s.pes[i].dts - s.pes[i - 1].dts) << i;
}

TEST(TsMuxClock, DecodeTimesTakeUpAgainAfterMissingFrames) {
    // The same B-frame pattern with two seconds of pictures missing in the
    // middle: DTS keeps rising, stays at or below PTS and close behind it.
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(2, 0xFFFFFFFF, 7));
    std::vector<Fed> frames{{1, 0, 'I'}};
    for (int g = 0; g < 24; ++g) {
        // The jump of 50 positions at 40 ms each is the two seconds: the P at position 36 is
        // followed by one at 89.
        int p = 3 * g + 3 + (g >= 12 ? 50 : 0);
        frames.push_back({1, uint64_t(40 * p), 'P'});
        frames.push_back({1, uint64_t(40 * (p - 2)), 'B'});
        frames.push_back({1, uint64_t(40 * (p - 1)), 'B'});
    }
    ClockScan s = scanClock(feed(ts, frames), 0x100);
    ASSERT_EQ(frames.size(), s.pes.size());
    for (size_t i = 4; i < s.pes.size(); ++i) {
        EXPECT_GT(s.pes[i].dts, s.pes[i - 1].dts) << i;
        EXPECT_LE(s.pes[i].dts, s.pes[i].pts) << i;
        // 5 x 3600 ticks is 200 ms. It catches a DTS that went on at the old pace after the gap
        // and stayed seconds behind.
        EXPECT_LE(s.pes[i].pts - s.pes[i].dts, 5u * 3600) << i;
        EXPECT_GE(s.pes[i].dts, s.pes[i].pcr + kMuxClockDelay) << i;
    }
}

TEST(TsMuxAud, H265PicturesGetADelimiterUnlessTheyHaveOne) {
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(4, 0xFFFFFFFF, 7));
    const Bytes aud265 = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    struct Case {
        uint8_t nal0, nal1;
        bool added;
    } cases[] = {{0x40, 0x01, true}, {0x02, 0x01, true}, {0x26, 0x01, true}, {0x46, 0x01, false}};
    for (const Case& c : cases) {
        Bytes f = h264Frame(400, c.nal0);
        // An H.265 NAL header has two bytes, so the first pattern byte is replaced to make it a
        // proper one.
        f[5] = c.nal1;
        ASSERT_EQ(0, ts.PutFrame(f.data(), uint32_t(f.size()), 7, 0, 'P'));
        ClockScan s = scanClock(output(ts), 0x100);
        ASSERT_EQ(1u, s.pes.size());
        Bytes expect = c.added ? aud265 : Bytes();
        // Where no delimiter is added, the payload must start with the frame itself; otherwise the
        // frame follows right behind the 7 added bytes.
        expect.insert(expect.end(), f.begin(), f.begin() + 20);
        EXPECT_EQ(expect, Bytes(s.pes[0].head.begin(), s.pes[0].head.begin() + expect.size())) << int(c.nal0);
    }
    // The delimiter parses as one: NAL type 35, picture types I, P and B.
    uint32_t len = 0;
    const uint8_t* a = tsMuxAudH265(&len);
    EXPECT_EQ(aud265, Bytes(a, a + len));
    EXPECT_EQ(35, (a[4] >> 1) & 0x3F);
    EXPECT_EQ(2, a[6] >> 5);
}

TEST(TsMuxClock, BoundCountsThePcrOnlyPackets) {
    TsMuxState s;
    tsMuxInitState(&s);
    s.streamCount = 2;
    s.streams[0].codec = MUX_CODEC_H264;
    s.streams[1].codec = MUX_CODEC_AAC;
    s.pcrStream = 0;
    std::vector<uint8_t> buf(128 * 188);
    Bytes v = h264Frame(500, 0x41), a = adts(100);
    // Gaps of 0, 40, 130 and 900 ms, and a jump of an hour (capped).
    uint64_t at = 200000;
    for (uint64_t gapMs : {0, 40, 130, 900, 3600000})
        for (int stream = 0; stream < 2; ++stream) {
            // A gap is applied before the video frame and again before the audio frame, so the
            // fill is also needed ahead of a stream that does not carry the PCR.
            at += gapMs * 90;
            const Bytes& d = stream ? a : v;
            TsMuxFrame f{0, stream, d.data(), uint32_t(d.size()), 0, at, at, 1};
            uint32_t fill = tsMuxPcrFillCount(&f, &s);
            EXPECT_LE(fill, kTsMaxPcrFill);
            uint64_t bound = tsMuxBound(&f, &s);
            // The short buffer comes first on purpose: a successful write moves the clock on and
            // the same frame would then need less fill. The failed call must leave the state as it
            // was for the next line to match the bound.
            EXPECT_EQ(-1, tsMuxPutFrame(&f, buf.data(), uint32_t(bound - 1), &s));
            EXPECT_EQ(int(bound), tsMuxPutFrame(&f, buf.data(), uint32_t(buf.size()), &s)) << gapMs;
            // The fill packets stand at the front of the output, as this frame has no tables. 0x20
            // in these bits means adaptation field and no payload.
            for (uint32_t i = 0; i < fill; ++i) EXPECT_EQ(0x20, buf[i * 188 + 3] & 0x30) << gapMs;
        }
}
