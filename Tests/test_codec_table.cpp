// The codec table: every row against values typed here from the formats'
// own numberings (never computed from the table), every look-up both ways,
// the mappings that the multiplexers, demultiplexers, packers and the SDP
// helper draw from it, and the rtpmap names and clocks that GStreamer's and
// ffmpeg's payloaders announce for the same codecs.
#include <gtest/gtest.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalent/Media/SdpHelper.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Media/StreamParser/Frame2RtpJT.h"
#include "Media/StreamParser/PsMux.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Media/StreamParser/TsDemuxEs.h"
#include "Media/StreamParser/TsMux.h"
#include "Util/CodecTable.h"
#include "support/LogCapture.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

// media: 0 video, 1 audio, 2 other. Zero: no value in that numbering.
struct Typed {
    // Key that rowNamed hands to strcmp, so it must match the name in the codec table letter for
    // letter; a differing spelling shows up as a missing row.
    const char* name;
    int media;
    // Each number stands against one field of CodecRow: rtpEnc, pvCode, muxCodec, demuxCodec,
    // tsType, psType and jtPt. One codec may have different values in them: H.265 is 7 as rtp, 12
    // as pv and 4 as mux.
    unsigned rtp, pv, mux, demux, ts, ps, jt;
    // nullptr states that the row must have no SDP name. The comparison with the table is
    // case-sensitive, although the look-up by name is not.
    const char* sdp;
    // Second spelling that must lead to the same row, as "MP4V-ES" does for the row named "MPEG4".
    const char* alias;
    // Zero means that the table fixes no value, as for AAC and L16, and expectRowMatches then
    // leaves the announced value unchecked.
    unsigned clock, channels;
};

// clang-format off
const Typed kTyped[] = {
    // name              m  rtp pv  mux demux ts    ps    jt  sdp                    alias      clock  ch
    {"H.264",            0, 1,  2,  2,  2,    0x1B, 0x1B, 98, "H264",                nullptr,   90000, 0},
    {"H.264 code 8",     0, 1,  8,  2,  0,    0,    0,    0,  nullptr,               nullptr,   0,     0},
    {"H.264 SVC",        0, 8,  2,  0,  0,    0,    0,    0,  "H264-SVC",            nullptr,   90000, 0},
    {"MPEG-4 video",     0, 2,  1,  1,  1,    0x10, 0x10, 0,  "MPEG4",               "MP4V-ES", 90000, 0},
    {"JPEG",             0, 3,  5,  0,  0,    0,    0,    0,  "JPEG",                nullptr,   90000, 0},
    {"H.265",            0, 7,  12, 4,  4,    0x24, 0x24, 99, "H265",                nullptr,   90000, 0},
    {"MPEG-2 video",     0, 10, 9,  0,  3,    0x02, 0x02, 0,  "MPV",                 "mpeg2",   90000, 0},
    {"MPEG-TS",          0, 4,  9,  0,  0,    0,    0,    0,  "MP2T",                nullptr,   90000, 0},
    {"MPEG-PS",          0, 11, 9,  0,  0,    0,    0,    0,  "MP2P",                nullptr,   90000, 0},
    {"private video",    0, 9,  0,  0,  0,    0,    0,    0,  nullptr,               nullptr,   0,     0},
    {"video payload",    0, 13, 0,  0,  0,    0,    0,    0,  nullptr,               nullptr,   0,     0},
    {"assist frame",     2, 5,  0,  0,  0,    0,    0,    0,  "stream-assist-frame", nullptr,   0,     0},
    {"data",             2, 6,  0,  0,  0,    0,    0,    0,  nullptr,               nullptr,   0,     0},
    {"other audio",      1, 51, 0,  5,  5,    0,    0,    0,  nullptr,               nullptr,   0,     0},
    {"MPEG audio",       1, 52, 31, 10, 0,    0x04, 0x04, 0,  "MPA",                 nullptr,   90000, 0},
    {"MPEG-1 audio",     1, 53, 33, 9,  9,    0x03, 0x03, 25, nullptr,               nullptr,   0,     0},
    {"AAC",              1, 54, 26, 8,  8,    0x0F, 0x0F, 19, "MPEG4-GENERIC",       nullptr,   0,     0},
    {"private audio",    1, 55, 0,  0,  0,    0,    0,    0,  nullptr,               nullptr,   0,     0},
    {"L16",              1, 56, 16, 0,  0,    0,    0,    0,  "L16",                 nullptr,   0,     0},
    {"Vorbis",           1, 57, 32, 0,  0,    0,    0,    0,  "vorbis",              nullptr,   0,     0},
    {"receive only",     1, 58, 0,  0,  0,    0,    0,    0,  nullptr,               nullptr,   0,     0},
    {"Opus",             1, 59, 38, 0,  0,    0,    0,    0,  "opus",                nullptr,   48000, 2},
    {"audio payload",    1, 60, 0,  0,  0,    0,    0,    0,  nullptr,               nullptr,   0,     0},
    {"G.711 A-law",      1, 61, 14, 6,  6,    0,    0x90, 6,  "PCMA",                nullptr,   8000,  1},
    {"PCM",              1, 62, 16, 0,  0,    0,    0,    0,  "PCM",                 nullptr,   0,     0},
    {"G.711 mu-law",     1, 0,  10, 0,  7,    0,    0x91, 0,  "PCMU",                nullptr,   8000,  1},
    {"G711",             1, 0,  7,  0,  0,    0,    0,    0,  "G711",                nullptr,   0,     0},
    {"G.729",            1, 0,  8,  0,  0,    0,    0,    0,  "G729",                nullptr,   8000,  1},
    {"ADPCM",            1, 0,  9,  0,  0,    0,    0,    0,  "ADPCM",               nullptr,   0,     0},
    {"G.721",            1, 0,  11, 0,  0,    0,    0,    0,  "G721",                nullptr,   8000,  1},
    {"PCM8 VWIS",        1, 0,  12, 0,  0,    0,    0,    0,  "PCM8_VWIS",           nullptr,   0,     0},
    {"MS ADPCM",         1, 0,  13, 0,  0,    0,    0,    0,  "MS_ADPCM",            nullptr,   0,     0},
    {"G.723.1",          1, 0,  25, 0,  0,    0,    0,    0,  "G723.1",              nullptr,   8000,  1},
    {"G.726-40",         1, 0,  27, 0,  0,    0,    0,    0,  "G726-40",             nullptr,   8000,  1},
    {"G.726-32",         1, 0,  28, 0,  0,    0,    0,    0,  "G726-32",             nullptr,   8000,  1},
    {"G.726-24",         1, 0,  29, 0,  0,    0,    0,    0,  "G726-24",             nullptr,   8000,  1},
    {"G.726-16",         1, 0,  30, 0,  0,    0,    0,    0,  "G726-16",             nullptr,   8000,  1},
    {"G.722.1",          1, 0,  34, 0,  0,    0,    0,    0,  "G7221",               nullptr,   0,     0},
    {"G.722",            1, 0,  35, 0,  0,    0,    0,    0,  "G722",                nullptr,   8000,  1},
};
// clang-format on

std::vector<const CodecRow*> allRows() {
    // codecRows reports the number of rows through n. The vector holds pointers into the table
    // itself, not copies, so the tests can compare them directly with the pointers that the
    // look-ups return.
    unsigned int n = 0;
    const CodecRow* rows = codecRows(&n);
    std::vector<const CodecRow*> out;
    for (unsigned int i = 0; i < n; ++i) out.push_back(rows + i);
    return out;
}

const CodecRow* rowNamed(const char* name) {
    // Exact comparison; gives nullptr when no row has the name, so callers must test the result
    // before using it.
    for (const CodecRow* r : allRows())
        if (std::strcmp(r->name, name) == 0) return r;
    return nullptr;
}

bool sameText(const char* a, const char* b) {
    // strcmp must not see a null pointer. Once either side is null, a == b holds only if both are,
    // so "no name" equals "no name" but never a text.
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

std::string upper(const char* s) {
    std::string out(s);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The first row in table order for which `has` holds: what a reverse look-up must give.
template <typename Has>
const CodecRow* firstWith(Has has) {
    // Independent model of a reverse look-up: a plain scan from the top. Where several rows share
    // a key, the earliest wins, so reordering such rows in the table changes what the tests
    // expect.
    for (const CodecRow* r : allRows())
        if (has(*r)) return r;
    return nullptr;
}

} // namespace

// Checks both directions: first each typed line against the row of its name, then each row of the
// table against the set of typed names. A codec added to the table alone therefore fails here
// until its values are typed in as well.
TEST(CodecTable, EveryRowHoldsTheValuesOfItsFormats) {
    std::set<std::string> seen;
    for (const Typed& t : kTyped) {
        SCOPED_TRACE(t.name);
        const CodecRow* r = rowNamed(t.name);
        // Ends the whole test when a row is missing, because the lines below dereference r.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(static_cast<int>(r->media), t.media);
        // The casts bring the fields of the row to the plain types of Typed, so both sides compare
        // and print as numbers.
        EXPECT_EQ(static_cast<unsigned>(r->rtpEnc), t.rtp);
        EXPECT_EQ(static_cast<unsigned>(r->pvCode), t.pv);
        EXPECT_EQ(static_cast<unsigned>(r->muxCodec), t.mux);
        EXPECT_EQ(static_cast<unsigned>(r->demuxCodec), t.demux);
        EXPECT_EQ(static_cast<unsigned>(r->tsType), t.ts);
        EXPECT_EQ(static_cast<unsigned>(r->psType), t.ps);
        EXPECT_EQ(static_cast<unsigned>(r->jtPt), t.jt);
        EXPECT_TRUE(sameText(r->sdpName, t.sdp)) << (r->sdpName ? r->sdpName : "(none)");
        EXPECT_TRUE(sameText(r->sdpAlias, t.alias)) << (r->sdpAlias ? r->sdpAlias : "(none)");
        EXPECT_EQ(r->clock, t.clock);
        EXPECT_EQ(static_cast<unsigned>(r->channels), t.channels);
        // Remembers the name for the reverse check after the loop.
        seen.insert(t.name);
    }
    // No row escapes the typed values.
    for (const CodecRow* r : allRows()) EXPECT_EQ(seen.count(r->name), 1u) << r->name;
}

// Walks the table and feeds the keys of each row back into the look-ups. A zero key means the row
// has no value in that numbering and is passed over; that zero itself finds nothing is checked
// after the loop.
TEST(CodecTable, LookUpsFindEveryRowBothWays) {
    for (const CodecRow* r : allRows()) {
        SCOPED_TRACE(r->name);
        // Each key leads to the first row that holds it, and from there back to the same key.
        if (r->rtpEnc != RTP_ENC_NONE) {
            const CodecRow* f = codecByRtpEnc(r->rtpEnc);
            // The result need not be r. "H.264" and "H.264 code 8" both hold rtpEnc 1, so starting
            // from either must give whichever comes first in the table.
            EXPECT_EQ(f, firstWith([&](const CodecRow& x) { return x.rtpEnc == r->rtpEnc; }));
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->rtpEnc, r->rtpEnc);
        }
        if (r->pvCode != 0) {
            // The media kind is part of this key: code 8 is "H.264 code 8" among video rows and
            // "G.729" among audio rows.
            const CodecRow* f = codecByPvCode(r->media, r->pvCode);
            EXPECT_EQ(f, firstWith([&](const CodecRow& x) { return x.media == r->media && x.pvCode == r->pvCode; }));
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->pvCode, r->pvCode);
        }
        if (r->muxCodec != MUX_CODEC_NONE) {
            // Multiplexer codes can be shared too: both "H.264" and "H.264 code 8" hold 2, so the
            // first holder is expected here as well.
            const CodecRow* f = codecByMuxCodec(r->muxCodec);
            EXPECT_EQ(f, firstWith([&](const CodecRow& x) { return x.muxCodec == r->muxCodec; }));
            ASSERT_NE(f, nullptr);
            // A multiplexer code stands for one encode type on the way in and out.
            EXPECT_EQ(EncType2MuxType(f->rtpEnc), static_cast<unsigned>(r->muxCodec));
        }
        if (r->demuxCodec != DEMUX_CODEC_NONE) {
            // Stricter than the checks above: the row itself must come back, not just the first
            // holder, so giving two rows the same demultiplexer code breaks this line.
            EXPECT_EQ(codecByDemuxCodec(r->demuxCodec), r);  // each demultiplexer code has one row
            // Both stream types of the row must lead back to it. They may differ: G.711 A-law has
            // 0x90 for the program stream and none for the transport stream, which is why the zero
            // is skipped.
            for (uint8_t st : {r->tsType, r->psType}) {
                if (st == MPEG_ST_NONE) continue;
                EXPECT_EQ(codecByDemuxStreamType(st), r);
                EXPECT_EQ(demuxCodecFromStreamType(st), static_cast<uint32_t>(r->demuxCodec));
            }
        }
        if (r->sdpName) {
            // Tries the stored spelling and its upper-case form, so "opus" and "OPUS" must find
            // the same row. Since r itself is expected, two rows of one media kind cannot share an
            // SDP name.
            for (const std::string& n : {std::string(r->sdpName), upper(r->sdpName)})
                EXPECT_EQ(codecBySdpName(r->media, n.c_str()), r) << n;
            // The name belongs to its media kind only.
            for (CodecMedia other : {CODEC_MEDIA_VIDEO, CODEC_MEDIA_AUDIO, CODEC_MEDIA_OTHER}) {
                // With the other media kinds the same name must find nothing; "PCMA" asked for as
                // video gives nullptr.
                if (other != r->media) {
                    EXPECT_EQ(codecBySdpName(other, r->sdpName), nullptr);
                }
            }
        }
        if (r->sdpAlias) {
            // The alias is tried in upper case only: "MPEG2" must reach the row whose alias is
            // "mpeg2" and whose SDP name is "MPV".
            EXPECT_EQ(codecBySdpName(r->media, upper(r->sdpAlias).c_str()), r);
        }
    }
    // Zero and unknown values find nothing.
    EXPECT_EQ(codecByRtpEnc(0), nullptr);
    // Values next to the used ones: 12 and 14 lie on either side of 13, and 50 and 63 just outside
    // the audio range 51 to 62. 255 is the largest value of a byte.
    for (unsigned v : {12u, 14u, 50u, 63u, 255u}) EXPECT_EQ(codecByRtpEnc(v), nullptr) << v;
    EXPECT_EQ(codecByPvCode(CODEC_MEDIA_VIDEO, 0), nullptr);
    EXPECT_EQ(codecByPvCode(CODEC_MEDIA_AUDIO, 0), nullptr);
    EXPECT_EQ(codecByMuxCodec(0), nullptr);
    // 3 is a demultiplexer code (MPEG-2 video) but no multiplexer code, so this catches a mix-up
    // of the two numberings.
    EXPECT_EQ(codecByMuxCodec(3), nullptr);
    EXPECT_EQ(codecByDemuxCodec(0), nullptr);
    EXPECT_EQ(codecByDemuxStreamType(0), nullptr);
    EXPECT_EQ(codecBySdpName(CODEC_MEDIA_VIDEO, nullptr), nullptr);
    EXPECT_EQ(codecBySdpName(CODEC_MEDIA_VIDEO, "VP8"), nullptr);
    EXPECT_EQ(codecBySdpName(CODEC_MEDIA_VIDEO, "H26"), nullptr);  // whole names only
}

// Asks for the same number as video and as audio and expects two independent answers. Code 9 gives
// "MPEG-2 video" and "ADPCM", 14 exists only as audio, and 40 in neither.
TEST(CodecTable, VideoAndAudioCodesAreSeparateNumberings) {
    // nullptr in a column means that the look-up must find no row for that media kind.
    const struct {
        unsigned code;
        const char* video;
        const char* audio;
    } cases[] = {
        {1, "MPEG-4 video", nullptr}, {2, "H.264", nullptr},         {5, "JPEG", nullptr},
        {8, "H.264 code 8", "G.729"}, {9, "MPEG-2 video", "ADPCM"}, {12, "H.265", "PCM8 VWIS"},
        {14, nullptr, "G.711 A-law"}, {16, nullptr, "L16"},          {26, nullptr, "AAC"},
        {33, nullptr, "MPEG-1 audio"}, {38, nullptr, "Opus"},        {40, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Video code 9 is held by three rows (MPEG-2 video, MPEG-TS and MPEG-PS); the expected
        // name fixes that MPEG-2 video is the one found.
        const CodecRow* v = codecByPvCode(CODEC_MEDIA_VIDEO, c.code);
        const CodecRow* a = codecByPvCode(CODEC_MEDIA_AUDIO, c.code);
        EXPECT_TRUE(sameText(v ? v->name : nullptr, c.video));
        EXPECT_TRUE(sameText(a ? a->name : nullptr, c.audio));
    }
}

TEST(CodecTable, StreamTypesOfTheMultiplexersAndDemultiplexers) {
    // Multiplexer code to the stream type written in the PSM and the PMT.
    const struct {
        // Besides the real codes the list has gaps and out-of-range values, for which both
        // functions must give 0. Code 7 is among them: it is a demultiplexer code only.
        uint32_t codec;
        uint8_t ps, ts;
    } mux[] = {{1, 0x10, 0x10}, {2, 0x1B, 0x1B}, {4, 0x24, 0x24}, {5, 0x00, 0x00}, {6, 0x90, 0x00},
               {8, 0x0F, 0x0F}, {9, 0x03, 0x03}, {10, 0x04, 0x04}, {0, 0x00, 0x00}, {3, 0x00, 0x00},
               {7, 0x00, 0x00}, {11, 0x00, 0x00}, {0xFFFFFFFFu, 0x00, 0x00}};
    for (const auto& c : mux) {
        // Code 6, G.711 A-law, is where the two differ: 0x90 in a program stream, but 0 in a
        // transport stream.
        EXPECT_EQ(psStreamType(c.codec), c.ps) << c.codec;
        EXPECT_EQ(tsStreamType(c.codec), c.ts) << c.codec;
    }
    // Every stream type a map can carry: the known ones, and "other" for the rest.
    const std::pair<int, uint32_t> known[] = {{0x10, 1}, {0x1B, 2}, {0x02, 3}, {0x24, 4}, {0x90, 6},
                                              {0x91, 7}, {0x0F, 8}, {0x03, 9}};
    for (int st = 0; st < 256; ++st) {
        // 5 is the "other audio" code, the answer for unlisted types. That includes 0x04: the
        // multiplexers write it for code 10, but its row has no demultiplexer code, so the way
        // back does not give 10.
        uint32_t want = 5;
        for (const auto& k : known)
            if (k.first == st) want = k.second;
        EXPECT_EQ(demuxCodecFromStreamType(static_cast<uint8_t>(st)), want) << st;
    }
    // Demultiplexer code to the private-frame code the receive road writes.
    const std::pair<uint32_t, unsigned> toPv[] = {{1, 1}, {2, 2},  {3, 9},  {4, 12}, {5, 0},
                                                  {6, 14}, {7, 10}, {8, 26}, {9, 33}, {10, 0}};
    // Two cases give 0 for different reasons: 5 has a row whose pvCode is 0, while 10 has no row,
    // so rowPvCode receives a null pointer and must cope with it.
    for (const auto& c : toPv) EXPECT_EQ(rowPvCode(codecByDemuxCodec(c.first)), c.second) << c.first;
}

// getPt takes a private code and a flag that picks the numbering: 14 is payload type 6 as audio
// but 0 as video. 0 also comes back for a known codec without such a payload type, as for video
// code 8.
TEST(CodecTable, JtPayloadTypesByPrivateCode) {
    CFrame2RtpJT jt;
    const struct {
        unsigned code;
        bool audio;
        int pt;
    } cases[] = {{2, false, 98}, {12, false, 99}, {14, true, 6},  {26, true, 19}, {33, true, 25},
                 {8, false, 0},  {1, false, 0},   {14, false, 0}, {2, true, 0},   {10, true, 0},
                 {31, true, 0},  {0, true, 0},    {0, false, 0}};
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the counts apart. The search is for a substring, so
        // with a shared capture the text for code 1 would also match the messages for 14 or 10.
        LogCapture logs;
        EXPECT_EQ(jt.getPt(c.code, c.audio), c.pt) << c.code << (c.audio ? " audio" : " video");
        // An unsupported code must be logged exactly once and a supported one not at all. The
        // misspelt text has to stay equal to the one that getPt logs.
        EXPECT_EQ(logs.countContaining("unsupport encodetype: " + std::to_string(c.code)), c.pt == 0 ? 1u : 0u);
    }
}

TEST(CodecTable, SdpHelperNamesAgreeWithTheTable) {
    // The helper's own spellings list and the table give the same codes.
    for (const CodecRow* r : allRows()) {
        // The helper is asked only for video and audio, so rows of the third kind are left out, as
        // are rows without a name to ask for.
        if (!r->sdpName || r->media == CODEC_MEDIA_OTHER) continue;
        SCOPED_TRACE(r->name);
        // Start value that no typed row uses as its pv code, so a helper that leaves code
        // unwritten is noticed.
        unsigned char code = 0xEE;
        if (r->media == CODEC_MEDIA_VIDEO) {
            EXPECT_EQ(CSdpHelper::getVideoType(r->sdpName, code), static_cast<int>(r->rtpEnc));
        } else {
            // Audio rows without an encode type of their own are reported under the general
            // RTP_ENC_AUDIO. PCMU has rtpEnc 0 and so comes back as 51, while the private code 10
            // tells which codec it is.
            EXPECT_EQ(CSdpHelper::getAudioType(r->sdpName, code),
                      static_cast<int>(r->rtpEnc != RTP_ENC_NONE ? r->rtpEnc : RTP_ENC_AUDIO));
        }
        EXPECT_EQ(code, r->pvCode);
    }
    // Names as the helper itself accepts them, in mixed case. "speex" has no row in the table and
    // must come back as 51 with code 10, the same answer as for "pcmu".
    const struct {
        const char* name;
        int rtp;
        int code;
    } audio[] = {{"G.711U", 51, 10}, {"g.711mu", 51, 10}, {"G.711A", 51, 14}, {"PCM16", 51, 16},
                 {"pcmu", 51, 10},   {"mpa", 52, 31},     {"Opus", 59, 38},   {"speex", 51, 10}};
    for (const auto& c : audio) {
        unsigned char code = 0xEE;
        EXPECT_EQ(CSdpHelper::getAudioType(c.name, code), c.rtp) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
}

// ------------------------------------------------------------ outside payloaders

namespace {

// What an outside tool says about its stream, in the form that both readers below fill in and
// expectRowMatches compares with the table.
struct Announced {
    std::string name;
    unsigned clock = 0;
    unsigned channels = 0;  // 0 when not announced
};

// encoding-name, clock-rate and encoding-params of the first caps a payloader
// named "pay" gives out.
bool gstAnnounced(const std::string& head, Announced& out) {
    // The -v option makes gst-launch print the caps as they are settled, and name=pay makes the
    // payloader's line recognisable. The timeout ends a hanging pipeline after 30 seconds and
    // kills it 5 seconds later if it is still there.
    const std::string text =
        run("timeout -k 5 30 gst-launch-1.0 -v " + head + " name=pay ! fakesink 2>/dev/null");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("pay.GstPad:src: caps = ") == std::string::npos) continue;
        // Reads one value from text such as "clock-rate=(int)8000, encoding-name=(string)PCMA": it
        // finds the key followed by "=(", skips the type up to ")" and takes the rest up to the
        // next comma or the end of the line. A missing key gives an empty string.
        auto field = [&](const std::string& key) -> std::string {
            const size_t at = line.find(key + "=(");
            if (at == std::string::npos) return "";
            const size_t v = line.find(')', at) + 1;
            const size_t e = line.find_first_of(",", v);
            return line.substr(v, e == std::string::npos ? std::string::npos : e - v);
        };
        const std::string name = field("encoding-name");
        const std::string clock = field("clock-rate");
        // Caps without a name or a clock are not enough to compare, so the search goes on with the
        // next line.
        if (name.empty() || clock.empty()) continue;
        out.name = name;
        out.clock = static_cast<unsigned>(std::strtoul(clock.c_str(), nullptr, 10));
        const std::string ch = field("encoding-params");
        out.channels = ch.empty() ? 0 : static_cast<unsigned>(std::strtoul(ch.c_str(), nullptr, 10));
        return true;
    }
    return false;
}

// The rtpmap of the SDP ffmpeg writes for an RTP output.
bool ffmpegAnnounced(const std::string& args, const std::string& dir, int port, Announced& out) {
    // The port is part of the file name, so each run reads its own description and not one left by
    // an earlier case.
    const std::string sdp = dir + "/out" + std::to_string(port) + ".sdp";
    int code = -1;
    runExit("timeout -k 5 60 ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " -f rtp -sdp_file " + sdp +
                " rtp://127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1",
            &code);
    // A failed run is not an error here; the caller takes false to mean that this codec cannot be
    // tried.
    if (code != 0) return false;
    std::ifstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("a=rtpmap:");
        if (at != 0) continue;
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) return false;
        // For "a=rtpmap:96 opus/48000/2" this leaves "opus/48000/2", which splits at the slashes
        // into name, clock and channels. SDP lines end in CR LF and getline removes only the LF,
        // so the CR is trimmed before the split.
        std::string rest = line.substr(sp + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
        std::vector<std::string> parts;
        std::stringstream ss(rest);
        std::string p;
        while (std::getline(ss, p, '/')) parts.push_back(p);
        if (parts.size() < 2) return false;
        out.name = parts[0];
        out.clock = static_cast<unsigned>(std::strtoul(parts[1].c_str(), nullptr, 10));
        // The third part is optional in an rtpmap; without it the count stays 0, meaning not
        // announced.
        out.channels = parts.size() > 2 ? static_cast<unsigned>(std::strtoul(parts[2].c_str(), nullptr, 10)) : 0;
        return true;
    }
    return false;
}

// Looks the announced name up as a received SDP would be, so an alias counts too: "MP4V-ES" must
// lead to "MPEG-4 video". The ASSERT leaves only this function, and the caller's loop goes on.
void expectRowMatches(const char* rowName, CodecMedia media, const Announced& a) {
    SCOPED_TRACE(std::string(rowName) + " announced as " + a.name + "/" + std::to_string(a.clock));
    const CodecRow* r = codecBySdpName(media, a.name.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, rowName);
    // A zero clock in the table means that the rate depends on the stream, as for AAC and L16, so
    // there is nothing to compare.
    if (r->clock != 0) {
        EXPECT_EQ(r->clock, a.clock);
    }
    // Channels are compared only when both sides state them, since a payloader may leave them out.
    if (r->channels != 0 && a.channels != 0) {
        EXPECT_EQ(r->channels, a.channels);
    }
}

} // namespace

TEST(CodecTableTools, GstreamerPayloadersAnnounceTheTableNamesAndClocks) {
    if (!haveTool("gst-launch-1.0") || !haveTool("timeout")) GTEST_SKIP() << "GStreamer not installed";
    // num-buffers makes the sources end by themselves, so the pipeline stops without the timeout.
    // The converter and the resampler adapt the tone to what the encoder behind them accepts.
    const std::string tone = "audiotestsrc num-buffers=4 ! audioconvert ! audioresample ! ";
    const std::string pic = "videotestsrc num-buffers=2 ! video/x-raw,width=160,height=128 ! ";
    const struct {
        const char* row;
        CodecMedia media;
        std::string head;
        // Encoder and payloader elements that may be absent from an installation; the case runs
        // only if haveGstElements finds them.
        std::vector<std::string> elements;
    } cases[] = {
        {"G.711 A-law", CODEC_MEDIA_AUDIO, tone + "alawenc ! rtppcmapay", {"alawenc", "rtppcmapay"}},
        {"G.711 mu-law", CODEC_MEDIA_AUDIO, tone + "mulawenc ! rtppcmupay", {"mulawenc", "rtppcmupay"}},
        {"G.722", CODEC_MEDIA_AUDIO, tone + "avenc_g722 ! rtpg722pay", {"avenc_g722", "rtpg722pay"}},
        {"G.726-32", CODEC_MEDIA_AUDIO, tone + "avenc_g726 ! rtpg726pay", {"avenc_g726", "rtpg726pay"}},
        {"MPEG audio", CODEC_MEDIA_AUDIO, tone + "avenc_mp2 ! rtpmpapay", {"avenc_mp2", "rtpmpapay"}},
        {"Opus", CODEC_MEDIA_AUDIO, tone + "opusenc ! rtpopuspay", {"opusenc", "rtpopuspay"}},
        {"AAC", CODEC_MEDIA_AUDIO, tone + "avenc_aac ! rtpmp4gpay", {"avenc_aac", "rtpmp4gpay"}},
        {"L16", CODEC_MEDIA_AUDIO, tone + "audio/x-raw,format=S16BE,channels=1,rate=8000 ! rtpL16pay",
         {"rtpL16pay"}},
        {"JPEG", CODEC_MEDIA_VIDEO, pic + "jpegenc ! rtpjpegpay", {"jpegenc", "rtpjpegpay"}},
        {"MPEG-4 video", CODEC_MEDIA_VIDEO, pic + "avenc_mpeg4 ! rtpmp4vpay", {"avenc_mpeg4", "rtpmp4vpay"}},
        {"H.264", CODEC_MEDIA_VIDEO, pic + "openh264enc ! rtph264pay", {"openh264enc", "rtph264pay"}},
        {"H.265", CODEC_MEDIA_VIDEO, pic + "x265enc ! rtph265pay", {"x265enc", "rtph265pay"}},
    };
    int checked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        if (!haveGstElements(c.elements)) continue;
        Announced a;
        // With the elements present, a pipeline that announces nothing is a real failure, unlike a
        // missing element, which just skips the case.
        ASSERT_TRUE(gstAnnounced(c.head, a)) << c.head;
        expectRowMatches(c.row, c.media, a);
        ++checked;
    }
    // Without this, a machine with none of the elements would report a pass although nothing had
    // been compared.
    if (checked == 0) GTEST_SKIP() << "no payloader available";
}

TEST(CodecTableTools, FfmpegDescriptionsAnnounceTheTableNamesAndClocks) {
    if (!haveFfmpeg() || !haveTool("timeout")) GTEST_SKIP() << "ffmpeg not installed";
    const std::string dir = makeTempDir("corvalent_codec_");
    ASSERT_FALSE(dir.empty());
    // A short generated tone or picture is enough, as only the description that ffmpeg writes is
    // read, not the media.
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.2 ";
    const std::string pic = "-f lavfi -i testsrc=size=160x128:rate=25 -t 0.2 ";
    const struct {
        const char* row;
        CodecMedia media;
        std::string args;
    } cases[] = {
        {"Opus", CODEC_MEDIA_AUDIO, tone + "-c:a libopus -ac 2"},
        {"L16", CODEC_MEDIA_AUDIO, tone + "-c:a pcm_s16be -ar 8000 -ac 1"},
        {"AAC", CODEC_MEDIA_AUDIO, tone + "-c:a aac"},
        {"MPEG-4 video", CODEC_MEDIA_VIDEO, pic + "-c:v mpeg4"},
        {"H.264", CODEC_MEDIA_VIDEO, pic + "-c:v libx264"},
        {"H.265", CODEC_MEDIA_VIDEO, pic + "-c:v libx265 -x265-params log-level=error"},
    };
    // Raised by 2 before each run, so the first case uses 42302 and the next 42304. RTP
    // conventionally takes an even port and leaves the odd one above it to RTCP.
    int port = 42300;
    int checked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        Announced a;
        if (!ffmpegAnnounced(c.args, dir, port += 2, a)) continue;  // encoder missing from this ffmpeg
        expectRowMatches(c.row, c.media, a);
        ++checked;
    }
    std::filesystem::remove_all(dir);
    // Single encoders may be missing, but if not one case worked, the test fails instead of
    // passing with nothing checked.
    EXPECT_GT(checked, 0);
}
