// TS demultiplexer: frames and their boundaries, PES headers, tables, the
// continuity check, the buffer bound, and every length read from a packet.
// Streams are made by a small writer here (and by our TS packer where said).
#include <gtest/gtest.h>

#include <vector>

#include "Corvalent/StreamParser/PsTs.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Media/StreamParser/Ts2Frame.h"
#include "Media/StreamParser/TsDemux.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

// The CRC that ends a PAT or PMT section: most significant bit first, starting from all ones, with
// no final inversion. The top bit is saved before the shift, because the shift drops it.
uint32_t crc32Mpeg(const Bytes& d) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : d)
        for (int b = 7; b >= 0; --b) {
            bool in = ((byte >> b) & 1) != 0;
            bool top = (crc >> 31) != 0;
            crc <<= 1;
            if (in != top) crc ^= 0x04C11DB7u;
        }
    return crc;
}

// One packet; a payload shorter than 184 bytes gets an adaptation field of stuffing.
Bytes packet(uint16_t pid, bool pusi, int cc, const Bytes& payload) {
    // The 13-bit PID is spread over two bytes below the unit start flag: PID 0x1001 with pusi set
    // gives 0x50, 0x01. Byte 3 is filled in once it is known whether an adaptation field follows.
    Bytes p{0x47, uint8_t((pusi ? 0x40 : 0) | (pid >> 8)), uint8_t(pid), 0};
    // Payload beyond 184 bytes is dropped, so callers must split longer data first, as packetize()
    // does.
    if (payload.size() >= 184) {
        p[3] = uint8_t(0x10 | (cc & 15));
        p.insert(p.end(), payload.begin(), payload.begin() + 184);
        return p;
    }
    p[3] = uint8_t(0x30 | (cc & 15));
    // 4 header bytes, the length byte, the field and the payload must add up to 188. A 100-byte
    // payload gives af = 83: one flags byte and 82 stuffing bytes. A 183-byte payload gives af =
    // 0, the length byte alone.
    size_t af = 183 - payload.size();
    p.push_back(uint8_t(af));
    if (af > 0) {
        p.push_back(0x00);
        p.insert(p.end(), af - 1, 0xFF);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Wraps a body in the 8-byte section header and the closing CRC. The length has to be written
// before the CRC is taken, since the CRC covers it.
Bytes section(uint8_t tableId, uint16_t idExt, const Bytes& body) {
    Bytes s{tableId, 0, 0, uint8_t(idExt >> 8), uint8_t(idExt), 0xC1, 0, 0};
    s.insert(s.end(), body.begin(), body.end());
    // The length counts what follows its own field, including the 4 CRC bytes still to come. A PAT
    // with one entry has s.size() = 12 here and gets 12 - 3 + 4 = 13.
    size_t L = s.size() - 3 + 4;
    s[1] = uint8_t(0xB0 | (L >> 8));
    s[2] = uint8_t(L);
    uint32_t crc = crc32Mpeg(s);
    for (int i = 3; i >= 0; --i) s.push_back(uint8_t(crc >> (8 * i)));
    return s;
}

// The pointer field says how many bytes to skip before the section starts. Pointer byte, skipped
// bytes and section must fit in 184 bytes together, or packet() cuts the end off.
Bytes tablePacket(uint16_t pid, const Bytes& sec, int cc = 0, int pointer = 0) {
    Bytes payload{uint8_t(pointer)};
    payload.insert(payload.end(), size_t(pointer), 0xAA);  // bytes before the section
    payload.insert(payload.end(), sec.begin(), sec.end());
    return packet(pid, true, cc, payload);
}

// Maps program 1 to the given PMT PID. The network entry goes first, so a reader that simply takes
// the first entry ends up at the wrong PID.
Bytes pat(uint16_t pmtPid, bool withNetworkEntry = false) {
    Bytes body;
    if (withNetworkEntry) body.insert(body.end(), {0x00, 0x00, 0xE0, 0x40});  // program 0: network PID 0x40
    body.insert(body.end(), {0x00, 0x01, uint8_t(0xE0 | (pmtPid >> 8)), uint8_t(pmtPid)});
    return section(0x00, 1, body);
}

struct EsEntry {
    uint8_t type;
    uint16_t pid;
    Bytes descriptors;
};

// An entry is 5 bytes plus its descriptors. The first one starts at byte 12 of the section, after
// 8 header bytes and 4 body bytes; the table test below patches bytes at that offset.
Bytes pmt(const std::vector<EsEntry>& entries, uint16_t pcrPid = 0x100) {
    Bytes body{uint8_t(0xE0 | (pcrPid >> 8)), uint8_t(pcrPid), 0xF0, 0x00};
    for (const EsEntry& e : entries) {
        body.insert(body.end(), {e.type, uint8_t(0xE0 | (e.pid >> 8)), uint8_t(e.pid),
                                 uint8_t(0xF0 | (e.descriptors.size() >> 8)), uint8_t(e.descriptors.size())});
        body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
    }
    return section(0x02, 1, body);
}

// Builds a PES with the 9 fixed header bytes, 5 more when there is a PTS, and then the elementary
// stream data. pts90 counts 90 kHz ticks.
Bytes pes(uint8_t id, const Bytes& es, uint64_t pts90, bool withPts = true) {
    Bytes h{0, 0, 1, id, 0, 0, 0x80, uint8_t(withPts ? 0x80 : 0x00), uint8_t(withPts ? 5 : 0)};
    if (withPts) {
        // The 33-bit PTS is cut into 3, 15 and 15 bits, each part closed by a marker bit of 1. For
        // example 90000 becomes 21 00 05 BF 21.
        h.push_back(uint8_t(0x21 | (((pts90 >> 30) & 7) << 1)));
        h.push_back(uint8_t(pts90 >> 22));
        h.push_back(uint8_t(((pts90 >> 14) & 0xFE) | 1));
        h.push_back(uint8_t(pts90 >> 7));
        h.push_back(uint8_t((pts90 << 1) | 1));
    }
    size_t len = h.size() - 6 + es.size();
    // The length counts the bytes after the first six. A video PES too long for 16 bits keeps
    // length 0, which MPEG-TS allows for video, so its end shows only when the next unit starts.
    if (id < 0xE0 || len <= 0xFFFF) {
        h[4] = uint8_t(len >> 8);
        h[5] = uint8_t(len);
    }
    h.insert(h.end(), es.begin(), es.end());
    return h;
}

// The PES in packets of 184 payload bytes (the last one stuffed).
std::vector<Bytes> packetize(uint16_t pid, const Bytes& pesBytes, int& cc) {
    // cc is taken by reference and left at the next value, so one variable per PID keeps the
    // counter running across several PES. Only the first packet carries the unit start flag.
    std::vector<Bytes> out;
    for (size_t off = 0; off < pesBytes.size(); off += 184) {
        size_t n = std::min<size_t>(184, pesBytes.size() - off);
        out.push_back(packet(pid, off == 0, cc, Bytes(pesBytes.begin() + off, pesBytes.begin() + off + n)));
        cc = (cc + 1) & 15;
    }
    return out;
}

// Start code, the given head bytes, then a counting pattern that makes lost or shifted bytes show
// up in a comparison. The pattern has no zero byte as long as fill is at most 55.
Bytes nal(std::initializer_list<uint8_t> head, size_t bodyLen, uint8_t fill) {
    Bytes n{0, 0, 0, 1};
    n.insert(n.end(), head);
    for (size_t i = 0; i < bodyLen; ++i) n.push_back(uint8_t(fill + (i % 200) + 1));  // never 00 00 0x
    return n;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Makes an ADTS frame of len bytes in all, 7-byte header included, so len must be at least 7. The
// 13-bit length is spread over bytes 3 to 5: 150 gives 0x80, 0x12, 0xDF.
Bytes adts(size_t len, uint8_t fill) {
    Bytes f(len, fill);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = 0x4C;  // AAC LC, 48 kHz
    f[3] = uint8_t(0x80 | ((len >> 11) & 3));
    f[4] = uint8_t(len >> 3);
    f[5] = uint8_t(((len & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

struct Frame {
    uint32_t codec;
    Bytes data;
    uint64_t pts;
    unsigned frameType;
    uint8_t loss;
};

// Drives the demultiplexer as a caller has to. A result of 1 means a frame is ready, 2 means a
// frame is ready but the packet was not consumed and must be put again.
struct Reader {
    CTs2Frame d;
    std::vector<Frame> frames;
    std::vector<int> results;
    // Sizes the buffer from GetFrameLen, copies the frame and its properties, and calls ClearFrame
    // only after all of them have been read.
    void take() {
        Frame f;
        f.data.resize(size_t(d.GetFrameLen()));
        d.GetFrame(f.data.data(), &f.loss);
        f.codec = d.GetEncType();
        f.pts = d.GetFramePts();
        f.frameType = d.GetFrameType();
        frames.push_back(f);
        d.ClearFrame();
    }
    // Only the first result for a packet goes into results; when that is 2, the return value is
    // that of the second attempt.
    int put(const Bytes& p, int last = 0) {
        int r = d.PutPacket(p.data(), int(p.size()), last);
        results.push_back(r);
        if (r == 2) {
            take();
            r = d.PutPacket(p.data(), int(p.size()), last);
            EXPECT_EQ(0, r) << "a packet put again after its frame was taken";
        } else if (r == 1) {
            take();
        }
        return r;
    }
    void putAll(const std::vector<Bytes>& ps) {
        for (const Bytes& p : ps) put(p);
    }
    // Repeats because more than one stream can still hold an unfinished frame at the end.
    void flush() {
        while (d.FlushFrame() == 1) take();
    }
};

// kPmt needs the top bit of the 13-bit PID, so a reader that masks the PID too narrowly misses the
// PMT.
const uint16_t kVideo = 0x100, kAudio = 0x101, kPmt = 0x1001;

// The PAT must come first, since it tells the reader which PID carries the PMT. Both packets can
// share one cc value because continuity is counted per PID.
std::vector<Bytes> tables(int cc = 0) {
    return {tablePacket(0, pat(kPmt), cc), tablePacket(kPmt, pmt({{0x1B, kVideo, {}}, {0x0F, kAudio, {}}}), cc)};
}

// An access unit delimiter and a non-IDR slice. The top bit of 0x9A encodes first_mb_in_slice = 0,
// which marks the slice as the first of its picture.
Bytes pFrame(size_t len, uint8_t fill) { return cat({nal({0x09, 0xF0}, 0, 0), nal({0x41, 0x9A}, len, fill)}); }

} // namespace

TEST(Ts2Frame, RefusesShortPacketsAndArguments) {
    // Must exist before the calls whose messages it is to count.
    corvalent_test::LogCapture log;
    CTs2Frame d;
    Bytes p(187, 0x47);
    EXPECT_EQ(-1, d.PutPacket(p.data(), 187, 0));
    EXPECT_EQ(1u, log.countContaining("args invalid, len:187"));
    EXPECT_EQ(-1, d.PutPacket(nullptr, 188, 0));
    TsDemuxState st{};
    EXPECT_EQ(-1, corvalent_stmp_TsDemux(&st, p.data(), 187, nullptr, 2));
    EXPECT_EQ(1u, log.countContaining("ts_pack"));
    Bytes q = packet(0x100, false, 0, {});
    // This packet has the right size and sync byte, so the refusal cannot be due to either.
    EXPECT_EQ(-1, corvalent_stmp_TsDemux(&st, q.data(), 188, nullptr, 3));
    q[0] = 0x46;
    EXPECT_EQ(-1, d.PutPacket(q.data(), 188, 0));
}

TEST(Ts2Frame, OurPackerOutputPacketByPacket) {
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(2, 8, 7));
    std::vector<std::vector<Bytes>> units;
    std::vector<Bytes> sent;
    for (int i = 0; i < 6; ++i) {
        // The first frame has no access unit delimiter, while those from pFrame() bring their own;
        // the expected data below differs accordingly.
        Bytes f = i == 0 ? cat({nal({0x67, 0x42}, 20, 1), nal({0x68}, 4, 2), nal({0x65, 0x88}, 3000, 3)})
                         : pFrame(500 + 300 * i, uint8_t(i));
        sent.push_back(f);
        ASSERT_EQ(0, ts.PutFrame(f.data(), uint32_t(f.size()), 1, 10000 + 40 * i, i == 0 ? 'I' : 'P'));
        std::vector<Bytes> pk;
        // The packets are copied out of the packer's buffer so that they can be fed in after later
        // PutFrame calls.
        for (uint32_t o = 0; o < ts.GetAllPackLen(); o += 188) pk.emplace_back(ts.GetTsBuffer() + o, ts.GetTsBuffer() + o + 188);
        units.push_back(pk);
    }
    Reader r;
    r.putAll(units[0]);
    // A frame is not complete until the next one starts, so the first unit alone yields nothing.
    EXPECT_TRUE(r.frames.empty());
    // The first packet of the second frame completes the first and is not consumed.
    EXPECT_EQ(2, r.d.PutPacket(units[1][0].data(), 188, 0));
    r.take();
    // With the finished frame taken, the same packet is put again and is now accepted. Reader::put
    // does this by itself; here the steps are checked one by one.
    EXPECT_EQ(0, r.d.PutPacket(units[1][0].data(), 188, 0));
    for (size_t i = 1; i < units[1].size(); ++i) r.put(units[1][i]);
    for (size_t u = 2; u < units.size(); ++u) r.putAll(units[u]);
    r.flush();
    ASSERT_EQ(sent.size(), r.frames.size());
    // The packer put an AUD before frames without one.
    const Bytes aud{0, 0, 0, 1, 0x09, 0xF0};
    EXPECT_EQ(cat({aud, sent[0]}), r.frames[0].data);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], r.frames[i].data) << i;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(10000 + 40 * i, r.frames[i].pts);
        EXPECT_EQ(i == 0 ? 'I' : 'P', r.frames[i].frameType);
        EXPECT_EQ(DEMUX_CODEC_H264, r.frames[i].codec);
        EXPECT_EQ(0, r.frames[i].loss);
    }
}

TEST(Ts2Frame, AudioOnlyStreamYieldsItsFrames) {
    CFrame2Ts ts;
    ASSERT_EQ(0, ts.SetPackParams(0xFFFFFFFF, 8, 7));
    Reader r;
    std::vector<Bytes> sent;
    for (int i = 0; i < 12; ++i) {
        // Sizes run from 150 to 557 bytes, which covers frames below and above the payload of one
        // packet.
        Bytes a = adts(150 + 37 * i, uint8_t(i));
        sent.push_back(a);
        ASSERT_EQ(0, ts.PutFrame(a.data(), uint32_t(a.size()), 54, 21 * i, 'A'));
        for (uint32_t o = 0; o < ts.GetAllPackLen(); o += 188) r.put(Bytes(ts.GetTsBuffer() + o, ts.GetTsBuffer() + o + 188));
    }
    r.flush();
    EXPECT_EQ(1, r.d.GetStreamCount());  // the PMT's CRC is no second stream
    ASSERT_EQ(sent.size(), r.frames.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i], r.frames[i].data);
        // A stream starting below 1 s is written from 1 s on.
        EXPECT_EQ(1000 + 21 * i, r.frames[i].pts);
        EXPECT_EQ(unsigned('A'), r.frames[i].frameType);
    }
    EXPECT_EQ(9, r.d.GetSampleRateCode());  // 48 kHz
    // adts() writes channel configuration 2, split between the low bit of byte 2 and the top two
    // bits of byte 3.
    EXPECT_EQ(2, r.d.GetChannels());
}

TEST(Ts2Frame, KeyFrameWhoseFirstSliceIsFarBehindTheFirstPacket) {
    // AUD, SPS, PPS and a long SEI fill several packets before the IDR slice.
    Bytes idr = cat({nal({0x09, 0x10}, 0, 0), nal({0x67, 0x42}, 30, 1), nal({0x68}, 4, 2), nal({0x06, 0x05}, 900, 3),
                     nal({0x65, 0x88}, 2000, 4)});
    Bytes p1 = pFrame(700, 5), p2 = pFrame(300, 6);
    // Parameter sets in a PES of their own belong to the picture that follows.
    Bytes params = cat({nal({0x09, 0x10}, 0, 0), nal({0x67, 0x42}, 30, 7), nal({0x68}, 4, 8)});
    // Has no delimiter or parameter sets of its own; the PES before it supplies them.
    Bytes idr2 = nal({0x65, 0x88}, 1500, 9);
    // A picture in two PES: the second starts with a slice that is not the first of the picture.
    Bytes split1 = cat({nal({0x09, 0x30}, 0, 0), nal({0x41, 0x9A}, 400, 10)});
    Bytes split2 = nal({0x41, 0x40}, 400, 11);  // first_mb_in_slice != 0
    Reader r;
    r.putAll(tables());
    int cc = 0;
    uint64_t pts = 90000;
    // Eight PES go in, 3600 ticks or 40 ms apart, and six frames must come out, because two pairs
    // of them each form one picture.
    for (const Bytes* f : {&p1, &idr, &p2, &params, &idr2, &split1, &split2, &p1}) {
        r.putAll(packetize(kVideo, pes(0xE0, *f, pts), cc));
        pts += 3600;
    }
    r.flush();
    std::vector<Bytes> expected = {p1, idr, p2, cat({params, idr2}), cat({split1, split2}), p1};
    ASSERT_EQ(expected.size(), r.frames.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], r.frames[i].data) << i;
    EXPECT_EQ(unsigned('I'), r.frames[1].frameType);
    EXPECT_EQ(unsigned('I'), r.frames[3].frameType);
    EXPECT_EQ(unsigned('P'), r.frames[2].frameType);
}

// Sends one frame with a chosen sequence of counters and checks its loss flag. The frame is handed
// out in either case; a gap only marks it.
TEST(Ts2Frame, ContinuityCounterTable) {
    struct Case {
        std::vector<int> counters;
        bool loss;
    };
    // Counters wrap from 15 to 0 without loss, and a packet repeated once, as in 7, 7, 8, is no
    // loss either. A skipped value or a step back, as in 9, 10, 9, is.
    const Case cases[] = {
        {{14, 15, 0, 1}, false}, {{15, 3}, true},       {{7, 7, 8}, false}, {{3, 5}, true},
        {{15, 15, 0}, false},    {{0, 1, 2, 4}, true},  {{9, 10, 9}, true},
    };
    for (const Case& c : cases) {
        Reader r;
        r.putAll(tables());
        for (size_t i = 0; i < c.counters.size(); ++i) {
            // The first packet holds a whole small PES: 14 header bytes and 162 bytes of frame
            // make 176. The later ones are a constant nonzero byte, so they contain no start code
            // and just extend the frame.
            Bytes es = i == 0 ? pFrame(150, 1) : Bytes(184, uint8_t(0x30 + i));
            Bytes payload = i == 0 ? pes(0xE0, es, 0) : es;
            if (payload.size() > 184) payload.resize(184);
            r.put(packet(kVideo, i == 0, c.counters[i], payload));
        }
        r.flush();
        ASSERT_EQ(1u, r.frames.size());
        EXPECT_EQ(c.loss ? 1 : 0, r.frames[0].loss) << ::testing::PrintToString(c.counters);
    }
}

TEST(Ts2Frame, PtsOfEveryBitAndPerStream) {
    struct Case {
        uint64_t pts90;
        uint64_t ms;
    };
    // Milliseconds are ticks / 90, rounded down. The values cover all 33 bits set (8589934591 / 90
    // = 95443717.7), the top bit alone, and alternating bits.
    for (Case c : {Case{8589934591ull, 95443717}, Case{0, 0}, Case{90, 1}, Case{1ull << 32, 47721858},
                   Case{0x155555555ull, 63629145}}) {
        Bytes p = pes(0xE0, {0, 0, 1, 9, 0xF0}, c.pts90);
        uint64_t ms = 7;
        ASSERT_EQ(0, getPts(p.data(), int(p.size()), &ms));
        EXPECT_EQ(c.ms, ms) << c.pts90;
    }
    Bytes noPts = pes(0xE0, {0, 0, 1, 9, 0xF0}, 0, false);
    uint64_t ms = 7;
    // Without a PTS the result is 1 and the output keeps its old value.
    EXPECT_EQ(1, getPts(noPts.data(), int(noPts.size()), &ms));
    EXPECT_EQ(7u, ms);
    Bytes p = pes(0xE0, {}, 123456);
    EXPECT_EQ(1, getPts(p.data(), 13, &ms));  // the PTS is not all there

    // An audio PES starting inside a video frame does not move the video frame's PTS.
    Reader r;
    r.putAll(tables());
    int vcc = 0, acc = 0;
    std::vector<Bytes> v1 = packetize(kVideo, pes(0xE0, pFrame(500, 1), 90000), vcc);
    std::vector<Bytes> a1 = packetize(kAudio, pes(0xC0, adts(100, 2), 99000), acc);
    // The whole audio PES goes in after the first of the three video packets, so both streams are
    // being assembled at once.
    r.put(v1[0]);
    r.putAll(a1);
    for (size_t i = 1; i < v1.size(); ++i) r.put(v1[i]);
    // The next PES of each stream pushes out the frame before it. Video comes first here, so
    // frames[0] is video at 90000 / 90 = 1000 ms and frames[1] is audio at 1100 ms.
    r.putAll(packetize(kVideo, pes(0xE0, pFrame(100, 3), 93600), vcc));
    r.putAll(packetize(kAudio, pes(0xC0, adts(100, 4), 101000), acc));
    r.flush();
    ASSERT_EQ(4u, r.frames.size());
    EXPECT_EQ(DEMUX_CODEC_H264, r.frames[0].codec);
    EXPECT_EQ(1000u, r.frames[0].pts);
    EXPECT_EQ(DEMUX_CODEC_AAC, r.frames[1].codec);
    EXPECT_EQ(1100u, r.frames[1].pts);
}

TEST(Ts2Frame, OtherPidsNeverReachAFrame) {
    Reader r;
    // The PMT lists PID 17 as an audio stream, yet nothing sent on it may come out as a frame. PID
    // 0x200, used below, is in no table at all.
    r.putAll({tablePacket(0, pat(kPmt)), tablePacket(kPmt, pmt({{0x1B, kVideo, {}}, {0x0F, 17, {}}}))});
    int cc = 0, other = 0, sdt = 0;
    Bytes f1 = pFrame(400, 1);
    r.putAll(packetize(kVideo, pes(0xE0, f1, 0), cc));
    r.putAll(packetize(0x200, pes(0xE0, pFrame(400, 2), 0), other));
    r.putAll(packetize(17, pes(0xC0, adts(100, 3), 0), sdt));
    r.putAll(packetize(kVideo, pes(0xE0, f1, 3600), cc));
    r.flush();
    ASSERT_EQ(2u, r.frames.size());
    EXPECT_EQ(f1, r.frames[0].data);
    EXPECT_EQ(f1, r.frames[1].data);
}

TEST(Ts2Frame, TablesAreReadByTheirLengths) {
    // Pointer field, a network entry in the PAT, descriptors in the PMT.
    Reader r;
    r.put(tablePacket(0, pat(0x1234, true), 0, 5));
    // The first stream carries 6 descriptor bytes. The second entry is found only if the reader
    // steps over them by their stated length.
    r.put(tablePacket(0x1234, pmt({{0x06, 0x300, {0x0A, 0x04, 'e', 'n', 'g', 0}}, {0x1B, 0x301, {}}}), 0, 3));
    EXPECT_EQ(2, r.d.GetStreamCount());
    int cc = 0;
    Bytes f = pFrame(300, 1);
    r.putAll(packetize(0x301, pes(0xE0, f, 0), cc));
    r.putAll(packetize(0x301, pes(0xE0, f, 3600), cc));
    r.flush();
    ASSERT_EQ(2u, r.frames.size());
    EXPECT_EQ(f, r.frames[0].data);

    // Sections and entries that run past what is there are not read.
    struct Bad {
        const char* what;
        Bytes pkt;
    };
    // A length of 240 cannot fit in the 184 payload bytes of the single packet.
    Bytes longSec = pmt({{0x1B, 0x400, {}}});
    longSec[2] = 0xF0;  // section length past the packet
    Bytes badEntry = pmt({{0x1B, 0x400, {}}});
    // Bytes 3 and 4 of the entry hold the descriptor length, here set to 64 although the section
    // ends right after the entry.
    badEntry[12 + 3] = 0xF0;  // ES info length 0x0??: past the section
    badEntry[12 + 4] = 0x40;
    Bytes goodSec = pmt({{0x1B, 0x400, {}}});
    Bytes badPointer = tablePacket(0x1234, goodSec);
    // packet() puts its stuffing in front, so the section ends at byte 187 and the pointer field
    // lies just before it: 188 - 1 - 21 = 166.
    badPointer[188 - 1 - goodSec.size()] = 200;  // the pointer field
    for (const Bad& b : {Bad{"section", tablePacket(0x1234, longSec)}, Bad{"entry", tablePacket(0x1234, badEntry)},
                         Bad{"pointer", badPointer}}) {
        CTs2Frame d;
        Bytes p0 = tablePacket(0, pat(0x1234));
        ASSERT_EQ(0, d.PutPacket(p0.data(), 188, 0));
        // A malformed table is not reported as an error; it just must not add a stream.
        EXPECT_EQ(0, d.PutPacket(b.pkt.data(), 188, 0)) << b.what;
        EXPECT_EQ(0, d.GetStreamCount()) << b.what;
    }
}

TEST(Ts2Frame, PesHeadersAndAdaptationFieldsAreCheckedAgainstThePacket) {
    Reader r;
    r.putAll(tables());
    Bytes f = pFrame(600, 1);
    Bytes p = pes(0xE0, f, 0);
    // The PES header split over two packets: 5 bytes in the first.
    Bytes first = packet(kVideo, true, 0, Bytes(p.begin(), p.begin() + 5));
    // The first packet ends inside the 16-bit PES length field, so the rest begins with that
    // field's second byte.
    Bytes rest(p.begin() + 5, p.end());
    r.put(first);
    int cc = 1;
    for (size_t off = 0; off < rest.size(); off += 184) {
        size_t n = std::min<size_t>(184, rest.size() - off);
        r.put(packet(kVideo, false, cc++, Bytes(rest.begin() + off, rest.begin() + off + n)));
    }
    // Header data reaching into the next packet.
    Bytes q = pes(0xE0, f, 3600);
    // 11 bytes are the 9 fixed header bytes and 2 of the 5 PTS bytes.
    Bytes q1 = packet(kVideo, true, cc++, Bytes(q.begin(), q.begin() + 11));
    r.put(q1);
    Bytes qrest(q.begin() + 11, q.end());
    for (size_t off = 0; off < qrest.size(); off += 184) {
        size_t n = std::min<size_t>(184, qrest.size() - off);
        r.put(packet(kVideo, false, cc++, Bytes(qrest.begin() + off, qrest.begin() + off + n)));
    }
    r.flush();
    ASSERT_EQ(2u, r.frames.size());
    EXPECT_EQ(f, r.frames[0].data);
    EXPECT_EQ(f, r.frames[1].data);

    // An adaptation field claiming more than the packet leaves no payload; a
    // unit start without a PES start code is an error.
    CTs2Frame d;
    for (const Bytes& t : tables()) d.PutPacket(t.data(), 188, 0);
    Bytes af = packet(kVideo, false, 0, Bytes(100, 0x55));
    // At most 183 bytes can follow the length byte. The packet is passed over with result 0
    // instead of an error.
    af[4] = 250;
    EXPECT_EQ(0, d.PutPacket(af.data(), 188, 0));
    Bytes noStart = packet(kVideo, true, 1, Bytes(100, 0x55));
    EXPECT_EQ(-1, d.PutPacket(noStart.data(), 188, 0));
    // An empty payload leaves 183 bytes of adaptation field, so the unit start flag is set with no
    // PES data behind it.
    Bytes onlyAf = packet(kVideo, true, 2, {});
    EXPECT_EQ(-1, d.PutPacket(onlyAf.data(), 188, 0));
}

TEST(Ts2Frame, LargeFramesGrowTheBufferUpToTheBound) {
    corvalent_test::LogCapture log;
    Reader r;
    r.putAll(tables());
    int cc = 0;
    // The bound is 2097152 bytes: this frame stays below it and tooBig goes over it.
    Bytes big = cat({nal({0x09, 0x10}, 0, 0), nal({0x65, 0x88}, 1500000, 1)});
    Bytes tooBig = cat({nal({0x09, 0x10}, 0, 0), nal({0x65, 0x88}, 2100000, 2)});
    Bytes small = pFrame(300, 3);
    r.putAll(packetize(kVideo, pes(0xE0, big, 0), cc));
    r.putAll(packetize(kVideo, pes(0xE0, small, 3600), cc));
    // Remembers where the results for tooBig begin, so that only those are searched for failures.
    int before = int(r.results.size());
    r.putAll(packetize(kVideo, pes(0xE0, tooBig, 7200), cc));
    int failures = 0;
    for (size_t i = size_t(before); i < r.results.size(); ++i) failures += r.results[i] < 0;
    EXPECT_EQ(1, failures);  // reported once, the rest of that frame is skipped
    EXPECT_EQ(1u, log.countContaining("larger than 2097152 bytes, dropped"));
    r.putAll(packetize(kVideo, pes(0xE0, small, 10800), cc));
    r.flush();
    ASSERT_EQ(3u, r.frames.size());
    EXPECT_EQ(big, r.frames[0].data);
    EXPECT_EQ(small, r.frames[1].data);
    EXPECT_EQ(small, r.frames[2].data);  // never a cut-short frame in between
    // 10800 / 90 = 120 ms. Both small frames have the same bytes, so the time shows that this is
    // the one sent after the dropped frame.
    EXPECT_EQ(120u, r.frames[2].pts);
}

// With the last flag on the final packet the frame comes out at once, without a following PES or a
// flush.
TEST(Ts2Frame, LastFlagHandsOutTheFrameAndRefusesOneThatDoesNotFit) {
    Reader r;
    r.putAll(tables());
    int cc = 0;
    Bytes f = pFrame(1000, 1);
    std::vector<Bytes> pk = packetize(kVideo, pes(0xE0, f, 90000), cc);
    for (size_t i = 0; i < pk.size(); ++i) r.put(pk[i], i + 1 == pk.size());
    ASSERT_EQ(1u, r.frames.size());
    EXPECT_EQ(f, r.frames[0].data);
    EXPECT_EQ(1000u, r.frames[0].pts);
    Bytes tooBig = cat({nal({0x09, 0x10}, 0, 0), nal({0x41, 0x9A}, 2100000, 2)});
    pk = packetize(kVideo, pes(0xE0, tooBig, 93600), cc);
    int last = 0;
    // Keeps the result of the final packet. Even with the last flag set there, an oversized frame
    // must not be reported as ready.
    for (size_t i = 0; i < pk.size(); ++i) last = r.put(pk[i], i + 1 == pk.size());
    EXPECT_EQ(1u, r.frames.size());
    EXPECT_NE(1, last);
}
