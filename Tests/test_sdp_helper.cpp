// SDP query helper: codec answers from hand-written descriptions and from
// descriptions that ffmpeg and GStreamer write for streams made at test time;
// the parameter sets read from the SDP are compared with the extradata that
// ffprobe reports for the same stream.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Corvalent/Media/SdpHelper.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Ostrel/Base64.h"
#include "Protocol/SdpParserInternal.h"
#include "support/LogCapture.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

// The text ends in CRLF, so a media section can be appended to it directly and still starts on a
// line of its own.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n";

// Pairs a parser with the helper that queries it. The helper is built on the address of the parser
// member, so a Parsed object is meant to be used in place: in a copy, the helper would still refer
// to the parser of the source object.
struct Parsed {
    // Member order matters here: parser is declared before helper and therefore exists when its
    // address is taken. The text is attached last, in the body, before any query can run.
    explicit Parsed(const std::string& text) : helper(&parser) { parser.attach(text.c_str()); }
    CSdpParser parser;
    CSdpHelper helper;
};

// Copies the range into a vector so that a pointer and length pair can be compared by content, and
// gtest can print both sides when they differ.
Bytes bytesOf(const uint8_t* p, uint32_t n) { return Bytes(p, p + n); }

std::string b64(const Bytes& b) { return Norvi::Utils::base64Encode(b.data(), static_cast<int>(b.size())); }

} // namespace

// ------------------------------------------------------------ hand-written descriptions

TEST(SdpHelper, EncodeTypeRateAndChannelsTable) {
    // One row per media section: the section is appended to kHead, and the other fields are the
    // answers expected for media index 0.
    struct Case {
        const char* section;
        // Expected return value of getEncSubType; code and kind below are what it must write
        // through its two output arguments.
        int enc;
        int code;
        int kind;
        int rate;
        // Rows without an audio channel count hold -1 here, and the loop then leaves
        // getAudioToneNum uncalled.
        int channels;
    };
    // The AAC rows turn on the config bits. 1210 is 00010 0100 0010 000: object type 2, frequency
    // index 4 (44100 Hz), 2 channels. In 1780562210 the index is 15, so the next 24 bits carry the
    // rate itself, 0x00AC44 = 44100, and the channel field 0010 follows. The one-byte config 12
    // ends before the channel field, and the expected count is then 1 although the rtpmap says 2.
    const Case cases[] = {
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 1, 2, 1, 90000, -1},
        {"m=audio 0 RTP/AVP 0\r\n", 51, 10, 0, 8000, 1},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=fmtp:97 config=1210\r\n", 54, 26, 0, 44100,
         2},
        // An AudioSpecificConfig with the SBR extension behind it, as ffmpeg writes it.
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=fmtp:97 config=121056E500\r\n", 54, 26, 0,
         44100, 2},
        // No clock rate in the rtpmap: the configuration's explicit 24-bit frequency.
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic\r\na=fmtp:97 config=1780562210\r\n", 54, 26, 0, 44100,
         2},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 config=12\r\n", 54, 26, 0, 48000,
         1},
        {"m=audio 0 RTP/AVP 8\r\n", 61, 14, 0, 8000, 1},
        {"m=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", 59, 38, 0, 48000, 2},
        {"m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/16000/2\r\n", 56, 16, 0, 16000, 2},
        {"m=audio 0 RTP/AVP 96\r\na=rtpmap:96 G726-32/8000\r\n", 51, 28, 0, 8000, 1},
        {"m=application 0 RTP/AVP 107\r\na=rtpmap:107 stream-assist-frame/90000\r\n", 5, 0, 3, 90000, -1},
        {"m=application 0 RTP/AVP 108\r\na=rtpmap:108 other/90000\r\n", 6, 0, 3, 90000, -1},
        {"m=application 0 RTP/AVP 33\r\n", 6, 0, 3, 90000, -1},
        {"m=video 0 RTP/AVP 26\r\n", 3, 5, 1, 90000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        Parsed p(kHead + c.section);
        // Both outputs start at values that no row expects, so a call that leaves one of them
        // unwritten fails the comparison.
        int kind = -1;
        unsigned char code = 0xEE;
        EXPECT_EQ(p.helper.getEncSubType(0, kind, &code), c.enc);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(p.helper.getSample(0), c.rate);
        if (c.channels > 0) {
            EXPECT_EQ(p.helper.getAudioToneNum(0), c.channels);
        }
    }
}

// Covers the answers given when data is absent, malformed or when there is no parser at all,
// together with the log lines that go with them.
TEST(SdpHelper, FallbacksWhenTheDescriptionSaysNothing) {
    corvalent_test::LogCapture logs;
    // Payload type 96 is dynamic and has no meaning without an rtpmap, so neither a name nor a
    // rate can be derived from this section.
    Parsed p(kHead + "m=video 0 RTP/AVP 96\r\n");
    EXPECT_EQ(p.helper.getSample(0), 8000);  // no encode type found: the media kind stays unset
    EXPECT_EQ(logs.countContaining("get payload name  failed, index: 0"), 1u);
    EXPECT_EQ(logs.countContaining("getSample error"), 1u);

    Parsed bad(kHead + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=fmtp:97 config=zz10\r\n");
    // Drops what was logged so far, including anything from parsing the second description, so
    // that the counts of one below belong to the getAudioToneNum call alone.
    logs.clear();
    // The letters z in the config are not hex digits. The channel count falls back to 1, and the 2
    // in the rtpmap is not used in its place.
    EXPECT_EQ(bad.helper.getAudioToneNum(0), 1);
    EXPECT_EQ(logs.countContaining("parseAACSdp error,config="), 1u);
    EXPECT_EQ(logs.countContaining("set AudioToneNum 1"), 1u);

    // A helper built on a null parser must still answer. The failure values differ by method: -1
    // for the encode type and the frame rate, 0 for the media count and 3 for the direction.
    CSdpHelper none(nullptr);
    int kind = -1;
    // The code pointer is null as well, so this call also shows that the early failure path does
    // not write through it.
    EXPECT_EQ(none.getEncSubType(0, kind, nullptr), -1);
    EXPECT_EQ(none.getMediaTotal(), 0);
    EXPECT_EQ(none.getSendRecvAttr(0), 3);
    float fps = 1;
    EXPECT_EQ(none.getFps(fps), -1);
}

// Names are matched without regard to case, as the lower-case and mixed-case spellings show. The
// return value and the code are separate answers: several audio names share the value 51 and
// differ only in the code.
TEST(SdpHelper, VideoAndAudioNames) {
    unsigned char code = 0;
    EXPECT_EQ(CSdpHelper::getVideoType("h264", code), 1);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(CSdpHelper::getVideoType("MP4V-ES", code), 2);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(CSdpHelper::getVideoType("Mpeg2", code), 10);
    // A marker value: an unknown video name has to return 0 and leave the caller's code as it was.
    code = 77;
    corvalent_test::LogCapture logs;
    EXPECT_EQ(CSdpHelper::getVideoType("VP8", code), 0);
    EXPECT_EQ(code, 77);
    EXPECT_EQ(logs.countContaining("Not Support Video ForMat:VP8"), 1u);
    // G7221 begins with the whole of G722, so a plain prefix match would mix the two up; the codes
    // 34 and 35 tell them apart.
    EXPECT_EQ(CSdpHelper::getAudioType("G7221", code), 51);
    EXPECT_EQ(code, 34);
    EXPECT_EQ(CSdpHelper::getAudioType("G722", code), 51);
    EXPECT_EQ(code, 35);
    EXPECT_EQ(CSdpHelper::getAudioType("pcma", code), 61);
    EXPECT_EQ(code, 14);
    // Unlike an unknown video name, an unknown audio name gets a default, 51 with code 10, which
    // is also the answer for payload type 0 in the table above.
    EXPECT_EQ(CSdpHelper::getAudioType("unknown", code), 51);
    EXPECT_EQ(code, 10);
    EXPECT_STREQ(CSdpHelper::getPayloadTypeName(98), "H265");
    EXPECT_EQ(CSdpHelper::getFreq(6), 16000);
    // Numbers outside the built-in tables give a null name or a rate of -1, so a caller has to
    // check before using either.
    EXPECT_EQ(CSdpHelper::getPayloadTypeName(4), nullptr);
    EXPECT_EQ(CSdpHelper::getFreq(96), -1);
}

// The first two hex digits of profile-level-id are the profile_idc: 42 (66) maps to 1, 4d (77) to
// 2, and both 64 (100) and f4 (244) to 3. 58 (88) has no mapping, so the call fails and the string
// comes back empty.
TEST(SdpHelper, H264ProfileLevelId) {
    struct Case {
        const char* fmtp;
        // A result of 0 does not promise a profile: the last two rows succeed while profile keeps
        // -1.
        int result;
        int profile;
        const char* plid;
    };
    const Case cases[] = {
        {"96 profile-level-id=42e01f", 0, 1, "42e01f"},
        {"96 packetization-mode=1;profile-level-id=4d001f;x=1", 0, 2, "4d001f"},  // lower-case letters
        {"96 profile-level-id=640028", 0, 3, "640028"},
        {"96 profile-level-id=f4001e", 0, 3, "f4001e"},
        {"96 profile-level-id=58001e", -1, -1, ""},
        {"96 profile-level-id=4", 0, -1, "4"},  // too short for a profile_idc
        {"96 packetization-mode=1", 0, -1, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmtp);
        Parsed p(kHead + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:" + c.fmtp + "\r\n");
        int profile = -1, w = -1, h = -1;
        // This start value separates a string that was cleared, as in the 58001e row, from one
        // that was not written at all, as in the last row.
        std::string plid = "untouched";
        EXPECT_EQ(p.helper.parserH264fmtp(0, 96, profile, plid, w, h), c.result);
        EXPECT_EQ(profile, c.profile);
        EXPECT_EQ(plid, c.plid);
    }
    // With no fmtp line the call returns -1, while an fmtp line that merely lacks profile-level-id
    // returns 0, as the last row of the table shows.
    Parsed none(kHead + "m=video 0 RTP/AVP 96\r\n");
    int profile = 0, w = 0, h = 0;
    std::string plid;
    EXPECT_EQ(none.helper.parserH264fmtp(0, 96, profile, plid, w, h), -1);
}

TEST(SdpHelper, ParameterSetsHandWritten) {
    // The low five bits of the first byte give the H.264 NAL type: 0x67 is 7, an SPS, and 0x68 is
    // 8, a PPS.
    const Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47, 0xfe, 0xc8};
    const Bytes pps = {0x68, 0xce, 0x38, 0x80};
    unsigned char buf[256];
    {
        Parsed p(kHead + "m=video 0 RTP/AVP 96\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + b64(sps) +
                 "," + b64(pps) + ";profile-level-id=42c01e\r\n");
        H264KeyInfo info;
        // The return value is the number of bytes written: each set is preceded by a four-byte
        // start code, so two sets give 8 + 10 + 4 = 22.
        ASSERT_EQ(p.helper.parseH264Sdp(buf, sizeof(buf), info), static_cast<int>(8 + sps.size() + pps.size()));
        EXPECT_EQ(Bytes(buf, buf + 4), Bytes({0, 0, 0, 1}));
        EXPECT_EQ(bytesOf(info.sps, info.spsLen), sps);
        // info.sps points into the caller's buffer, just behind the start code. The buffer must
        // therefore outlive info, and a later parse into the same buffer changes what info refers
        // to.
        EXPECT_EQ(info.sps, buf + 4);
        EXPECT_EQ(bytesOf(info.pps, info.ppsLen), pps);
        // Too small a buffer writes nothing past its end.
        unsigned char small[12];
        // Twelve bytes would hold the start code and 8 of the 10 SPS bytes. A set that does not
        // fit yields 0 and not a partial length.
        EXPECT_EQ(p.helper.parseH264Sdp(small, sizeof(small), info), 0);
    }
    {
        // A lone SPS is accepted for H.264: the result is 4 + 10 = 14 bytes, with no error for the
        // absent PPS.
        Parsed p(kHead + "m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=" + b64(sps) + "\r\n");
        H264KeyInfo info;
        EXPECT_EQ(p.helper.parseH264Sdp(buf, sizeof(buf), info), static_cast<int>(4 + sps.size()));
    }
    {
        const Bytes vps = {0x40, 0x01, 0x0c};
        Parsed p(kHead + "m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-sps=" + b64(sps) + ";sprop-pps=" + b64(pps) +
                 "\r\n");
        H265KeyInfo info;
        // H.265 is stricter than H.264 here: a missing set makes the whole call return 0, even
        // though the other two are present.
        EXPECT_EQ(p.helper.parseH265Sdp(buf, sizeof(buf), info), 0);  // no VPS
        // The blanks after the semicolons belong to the case: parameter names must still be
        // recognised behind them. The SPS and PPS bytes are the H.264 ones from above, which works
        // because the sets are told apart by parameter name and not by NAL type.
        Parsed q(kHead + "m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-vps=" + b64(vps) + "; sprop-sps=" + b64(sps) +
                 "; sprop-pps=" + b64(pps) + "\r\n");
        // Three start codes and the three sets: 12 + 10 + 4 + 3 = 29 bytes.
        ASSERT_EQ(q.helper.parseH265Sdp(buf, sizeof(buf), info),
                  static_cast<int>(12 + sps.size() + pps.size() + vps.size()));
        EXPECT_EQ(bytesOf(info.sps, info.spsLen), sps);
        EXPECT_EQ(bytesOf(info.pps, info.ppsLen), pps);
        EXPECT_EQ(bytesOf(info.vps, info.vpsLen), vps);
    }
}

TEST(SdpHelper, Mpeg4AndVorbisConfigurations) {
    Parsed p(kHead + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=fmtp:96 profile-level-id=1;config=000001B001\r\n");
    unsigned char buf[16];
    TMpeg4VosInfo vos{};
    // The config is plain hex here, not base64: ten digits become five bytes, and no start code is
    // put in front of them.
    ASSERT_EQ(p.helper.parseMpeg4Sdp(buf, sizeof(buf), vos), 5);
    EXPECT_EQ(bytesOf(vos.config, vos.length), Bytes({0x00, 0x00, 0x01, 0xB0, 0x01}));
    // Five bytes do not fit into four, so the result is 0 and not a truncated configuration.
    EXPECT_EQ(p.helper.parseMpeg4Sdp(buf, 4, vos), 0);
    // The first two digits are valid hex, yet the bad pair behind them makes the whole
    // configuration fail.
    Parsed bad(kHead + "m=video 0 RTP/AVP 96\r\na=fmtp:96 x=1;config=00zz\r\n");
    EXPECT_EQ(bad.helper.parseMpeg4Sdp(buf, sizeof(buf), vos), 0);

    // The configuration keeps its last character with or without a closing ';'.
    const Bytes config = {0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    // Seven bytes encode to twelve base64 characters ending in "==", so the value itself contains
    // '=' and a lost last character would damage the padding.
    for (const std::string tail : {"", ";"}) {
        SCOPED_TRACE(tail);
        Parsed v(kHead + "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 vorbis/44100/2\r\na=fmtp:98 configuration=" +
                 b64(config) + tail + "\r\n");
        vorbis_configuration_head head{};
        unsigned char out[64];
        // parseVorbisSdp reports 0 for success and -1 for failure and puts the length in head,
        // whereas the other parse calls return the byte count and use 0 for failure.
        ASSERT_EQ(v.helper.parseVorbisSdp(out, sizeof(out), head), 0);
        EXPECT_EQ(bytesOf(head.config, head.length), config);
        EXPECT_EQ(v.helper.parseVorbisSdp(out, 4, head), -1);
    }
    // A parameter that is present with an empty value counts as a failure, not as a configuration
    // of length zero.
    Parsed empty(kHead + "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 vorbis/44100/2\r\na=fmtp:98 configuration=;\r\n");
    vorbis_configuration_head head{};
    unsigned char out[64];
    EXPECT_EQ(empty.helper.parseVorbisSdp(out, sizeof(out), head), -1);
}

// The three sections have indexes 0 to 2 in the order of their m= lines. The type argument uses
// the same kind numbers as getEncSubType: 0 for audio, 1 for video.
TEST(SdpHelper, CountsFpsAndDirection) {
    Parsed p(kHead + "m=video 0 RTP/AVP 96\r\na=framerate:12.5\r\na=recvonly\r\nm=audio 0 RTP/AVP 0\r\n"
                     "m=audio 0 RTP/AVP 8\r\n");
    EXPECT_EQ(p.helper.getMediaTotal(), 3);
    EXPECT_EQ(p.helper.getTotalNumByMediaType(0), 2);
    EXPECT_EQ(p.helper.getTotalNumByMediaType(1), 1);
    float fps = 0;
    // getFps takes no media index. It finds the rate in the video section and returns 0 for
    // success, with the value in the argument.
    EXPECT_EQ(p.helper.getFps(fps), 0);
    EXPECT_FLOAT_EQ(fps, 12.5f);
    EXPECT_EQ(p.helper.getSendRecvAttr(0), 2);
    EXPECT_EQ(p.helper.getPayloadType(2), 8);
    EXPECT_EQ(p.helper.getPayloadNum(1), 1u);
}

// ------------------------------------------------------------ ffmpeg and GStreamer

namespace {

using corvalent_test::haveTool;
using corvalent_test::makeTempDir;
using corvalent_test::run;

// Reads the whole file in binary mode, so CRLF line ends survive. A file that cannot be opened
// gives an empty string, which callers treat as failure.
std::string readFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The bytes of the first "extradata=" hex dump in ffprobe -show_data output.
Bytes extradataOf(const std::string& probe) {
    Bytes out;
    size_t at = probe.find("\nextradata=\n");
    if (at == std::string::npos) return out;
    // Skips the 12 characters of the marker, which lands on the first row of the dump.
    at += 12;
    while (at < probe.size()) {
        const size_t eol = probe.find('\n', at);
        const std::string line = probe.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        // A dump row has an eight-digit offset and then a colon at index 8. The first line without
        // that shape ends the dump.
        if (line.size() < 10 || line[8] != ':') break;
        // The hex part starts at column 10 and is 39 wide: eight groups of four digits with seven
        // blanks between them. Stopping there keeps the text column at the right from being read
        // as digits.
        const std::string hex = line.substr(10, 39);
        std::string digits;
        for (char c : hex)
            if (c != ' ') digits += c;
        // Digits are taken in pairs, so "0164" gives the bytes 0x01 and 0x64; a single leftover
        // digit is ignored.
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        if (eol == std::string::npos) break;
        at = eol + 1;
    }
    return out;
}

// NAL units without start code or length prefix, in the form that the helper's info pointers
// describe. An empty vector means that the set was not found.
struct NalSets {
    Bytes vps, sps, pps;
};

// SPS and PPS of an avcC record (ISO/IEC 14496-15 5.3.3.1).
NalSets fromAvcC(const Bytes& c) {
    NalSets s;
    // Byte 5 holds the SPS count. The smallest record accepted has 7 bytes: five fixed ones and
    // the two counts.
    size_t p = 5;
    if (c.size() < 7) return s;
    // The upper three bits of this byte are reserved and set, so 0xE1 means one SPS.
    const int nSps = c[p++] & 0x1f;
    for (int i = 0; i < nSps && p + 2 <= c.size(); ++i) {
        const size_t len = (c[p] << 8) | c[p + 1];
        p += 2;
        // Only the first SPS is kept, but the position moves past every one, because the PPS count
        // comes directly after the last.
        if (i == 0 && p + len <= c.size()) s.sps.assign(c.begin() + p, c.begin() + p + len);
        p += len;
    }
    // A record cut off within the SPS list leaves the position at or beyond the end. The result
    // then has no PPS, and nothing is read past the vector.
    if (p >= c.size()) return s;
    const int nPps = c[p++];
    for (int i = 0; i < nPps && p + 2 <= c.size(); ++i) {
        const size_t len = (c[p] << 8) | c[p + 1];
        p += 2;
        if (i == 0 && p + len <= c.size()) s.pps.assign(c.begin() + p, c.begin() + p + len);
        p += len;
    }
    return s;
}

// VPS, SPS and PPS of an hvcC record (ISO/IEC 14496-15 8.3.3.1).
NalSets fromHvcC(const Bytes& c) {
    NalSets s;
    if (c.size() < 23) return s;
    // The array count is at byte 22, behind the fixed fields, hence the minimum size of 23 above.
    size_t p = 22;
    const int arrays = c[p++];
    for (int a = 0; a < arrays && p + 3 <= c.size(); ++a) {
        // The low six bits are the NAL type; the top bit of the byte is a completeness flag and
        // must be masked off.
        const int type = c[p] & 0x3f;
        const int n = (c[p + 1] << 8) | c[p + 2];
        p += 3;
        for (int i = 0; i < n && p + 2 <= c.size(); ++i) {
            const size_t len = (c[p] << 8) | c[p + 1];
            p += 2;
            if (p + len > c.size()) return s;
            Bytes nal(c.begin() + p, c.begin() + p + len);
            // Types 32, 33 and 34 are VPS, SPS and PPS. Arrays may come in any order, and the
            // first unit of an array is the one kept.
            if (i == 0 && type == 32) s.vps = nal;
            if (i == 0 && type == 33) s.sps = nal;
            if (i == 0 && type == 34) s.pps = nal;
            p += len;
        }
    }
    return s;
}

// Turns the caps of a GStreamer RTP payloader into an SDP with GStreamer's own
// SDP library (gst_sdp_media_set_media_from_caps).
class GstSdp {
public:
    // The libraries are loaded at run time, so the program links and starts on machines without
    // GStreamer. If a library or a symbol is missing, ok stays false and fromCapsText must not be
    // called, since it uses the function pointers unchecked.
    GstSdp() {
        // RTLD_GLOBAL also makes the symbols of the library's dependencies visible, which the
        // lookup of g_free through RTLD_DEFAULT relies on.
        core = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
        sdp = dlopen("libgstsdp-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (!core || !sdp) return;
        // The compiler cannot check these casts against the library: every signature has to match
        // the C declaration, with void* in place of the GStreamer types.
        init = reinterpret_cast<void (*)(int*, char***)>(dlsym(core, "gst_init"));
        capsFromString = reinterpret_cast<void* (*)(const char*)>(dlsym(core, "gst_caps_from_string"));
        unref = reinterpret_cast<void (*)(void*)>(dlsym(core, "gst_mini_object_unref"));
        msgNew = reinterpret_cast<int (*)(void**)>(dlsym(sdp, "gst_sdp_message_new"));
        msgFree = reinterpret_cast<int (*)(void*)>(dlsym(sdp, "gst_sdp_message_free"));
        setVersion = reinterpret_cast<int (*)(void*, const char*)>(dlsym(sdp, "gst_sdp_message_set_version"));
        setOrigin = reinterpret_cast<int (*)(void*, const char*, const char*, const char*, const char*, const char*,
                                             const char*)>(dlsym(sdp, "gst_sdp_message_set_origin"));
        setName = reinterpret_cast<int (*)(void*, const char*)>(dlsym(sdp, "gst_sdp_message_set_session_name"));
        setConn = reinterpret_cast<int (*)(void*, const char*, const char*, const char*, unsigned, unsigned)>(
            dlsym(sdp, "gst_sdp_message_set_connection"));
        addTime = reinterpret_cast<int (*)(void*, const char*, const char*, const char**)>(
            dlsym(sdp, "gst_sdp_message_add_time"));
        mediaNew = reinterpret_cast<int (*)(void**)>(dlsym(sdp, "gst_sdp_media_new"));
        mediaFree = reinterpret_cast<int (*)(void*)>(dlsym(sdp, "gst_sdp_media_free"));
        fromCaps = reinterpret_cast<int (*)(const void*, void*)>(dlsym(sdp, "gst_sdp_media_set_media_from_caps"));
        setPort = reinterpret_cast<int (*)(void*, unsigned, unsigned)>(dlsym(sdp, "gst_sdp_media_set_port_info"));
        setProto = reinterpret_cast<int (*)(void*, const char*)>(dlsym(sdp, "gst_sdp_media_set_proto"));
        addMedia = reinterpret_cast<int (*)(void*, void*)>(dlsym(sdp, "gst_sdp_message_add_media"));
        asText = reinterpret_cast<char* (*)(const void*)>(dlsym(sdp, "gst_sdp_message_as_text"));
        gfree = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "g_free"));
        ok = init && capsFromString && unref && msgNew && msgFree && setVersion && setOrigin && setName && setConn &&
             addTime && mediaNew && mediaFree && fromCaps && setPort && setProto && addMedia && asText && gfree;
        // gst_init has to run before other GStreamer calls, and it runs only once every pointer
        // has been found.
        if (ok) init(nullptr, nullptr);
    }

    // The SDP text of one media built from the caps; empty on failure.
    std::string fromCapsText(const std::string& caps, unsigned port) {
        std::string text;
        // Caps that do not parse give null; nothing else has been created by then, so returning
        // needs no cleanup.
        void* c = capsFromString(caps.c_str());
        if (!c) return text;
        void* msg = nullptr;
        void* media = nullptr;
        // The SDP library returns 0 for success. Both pointers start as null so that the cleanup
        // below can tell which objects were made.
        if (msgNew(&msg) == 0 && mediaNew(&media) == 0) {
            setVersion(msg, "0");
            setOrigin(msg, "-", "1", "1", "IN", "IP4", "127.0.0.1");
            setName(msg, "gst");
            setConn(msg, "IN", "IP4", "127.0.0.1", 0, 0);
            addTime(msg, "0", "0", nullptr);
            if (fromCaps(c, media) == 0) {
                // The caps supply the media type, payload number and attributes but no transport,
                // so the port and the protocol are set separately.
                setPort(media, port, 1);
                setProto(media, "RTP/AVP");
                // Adding moves the contents of media into msg. The emptied media structure still
                // belongs to this function and is freed below.
                addMedia(msg, media);
                char* t = asText(msg);
                if (t) {
                    // Copied into the string first, because the library's buffer has to be
                    // released with g_free.
                    text = t;
                    gfree(t);
                }
            }
        }
        if (media) mediaFree(media);
        if (msg) msgFree(msg);
        unref(c);
        return text;
    }

    bool ok = false;

private:
    void* core = nullptr;
    void* sdp = nullptr;
    void (*init)(int*, char***) = nullptr;
    void* (*capsFromString)(const char*) = nullptr;
    void (*unref)(void*) = nullptr;
    int (*msgNew)(void**) = nullptr;
    int (*msgFree)(void*) = nullptr;
    int (*setVersion)(void*, const char*) = nullptr;
    int (*setOrigin)(void*, const char*, const char*, const char*, const char*, const char*, const char*) = nullptr;
    int (*setName)(void*, const char*) = nullptr;
    int (*setConn)(void*, const char*, const char*, const char*, unsigned, unsigned) = nullptr;
    int (*addTime)(void*, const char*, const char*, const char**) = nullptr;
    int (*mediaNew)(void**) = nullptr;
    int (*mediaFree)(void*) = nullptr;
    int (*fromCaps)(const void*, void*) = nullptr;
    int (*setPort)(void*, unsigned, unsigned) = nullptr;
    int (*setProto)(void*, const char*) = nullptr;
    int (*addMedia)(void*, void*) = nullptr;
    char* (*asText)(const void*) = nullptr;
    void (*gfree)(void*) = nullptr;
};

// GStreamer's SDP text for the caps, made in a child process (GLib keeps
// allocations for the life of a process). Empty when the library is missing.
std::string gstSdpText(const std::string& caps, unsigned port) {
    // The child writes the text into the pipe and the parent collects it. The caller sees only the
    // text: the child's exit code is reaped but not passed on.
    int fds[2];
    if (pipe(fds) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        GstSdp gst;
        const std::string text = gst.ok ? gst.fromCapsText(caps, port) : "";
        size_t off = 0;
        // A pipe write may accept fewer bytes than asked for, so the loop goes on from the offset
        // reached.
        while (off < text.size()) {
            const ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        // _exit leaves out the exit handlers and the flushing of stdio buffers inherited from the
        // parent, which would otherwise print pending test output twice.
        _exit(gst.ok ? 0 : 2);
    }
    // The parent must close its copy of the write end. While it stays open, read does not report
    // end of file and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading to the end: a child with more text than the pipe holds would
    // block in write and not exit if the parent waited first.
    waitpid(pid, &status, 0);
    return out;
}

// Runs the external tools in one temporary directory shared by the suite, so that files encoded
// for one test can serve later ones. The helpers signal failure with false or an empty result, and
// the tests decide whether to fail or to skip.
class ToolSdp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = makeTempDir("corvalent_sdp_");
    }
    static void TearDownTestSuite() {
        // An empty dir means that no directory was made, and there is then nothing to delete.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    void SetUp() override {
        // GTEST_SKIP in SetUp keeps the test body from running, so the bodies can rely on the
        // directory and on both tools.
        if (dir.empty() || !haveTool("ffmpeg") || !haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    }

    // The result goes unquoted into shell command lines, so names passed in must not contain
    // blanks or shell characters.
    static std::string path(const std::string& name) { return dir + "/" + name; }

    // Runs ffmpeg quietly; true on success.
    static bool ffmpeg(const std::string& args) {
        // -nostdin keeps ffmpeg from waiting for the terminal and -y from asking about existing
        // files. The output is discarded, so false is the only sign of a failure.
        return std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " >/dev/null 2>&1").c_str()) ==
               0;
    }

    // A short video file of the codec (made once per suite).
    static std::string videoFile(const std::string& codec) {
        // Matroska keeps the parameter sets in an avcC or hvcC record, the layout that fromAvcC
        // and fromHvcC read from the extradata.
        const std::string file = path(codec + ".mkv");
        if (!std::filesystem::exists(file)) {
            const std::string extra = codec == "libx265" ? " -x265-params log-level=error" : "";
            // 0.4 seconds at 25 frames per second are 10 frames. The H.264 test checks the size
            // 320x240 against the SPS, so the two must change together.
            if (!ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -c:v " + codec + extra +
                        " -pix_fmt yuv420p " + file))
                return "";
        }
        return file;
    }

    // The SDP ffmpeg writes for an RTP output of the given input and codec options.
    static std::string ffmpegSdp(const std::string& input, const std::string& codecArgs, int port) {
        const std::string sdp = path("out" + std::to_string(port) + ".sdp");
        // The name depends only on the port, and two tests count up from the same port number.
        // Removing the old file first keeps a stale description from being taken for a new one.
        std::filesystem::remove(sdp);
        if (!ffmpeg(input + " " + codecArgs + " -f rtp -sdp_file " + sdp + " rtp://127.0.0.1:" +
                    std::to_string(port)))
            return "";
        return readFile(sdp);
    }

    static Bytes extradata(const std::string& file) {
        return extradataOf(run("ffprobe -v error -select_streams v:0 -show_streams -show_data " + file));
    }

    // Caps of a GStreamer payloader fed by the pipeline head.
    static std::string gstCaps(const std::string& pipeline, const std::string& payloader) {
        // With -v the tool prints the caps negotiated on each pad, and the fixed name pay makes
        // the payloader's source pad easy to find in that output.
        const std::string out =
            run("gst-launch-1.0 -v " + pipeline + " ! " + payloader + " name=pay ! fakesink 2>/dev/null");
        const std::string mark = "/GstPipeline:pipeline0/";
        size_t at = out.find("pay.GstPad:src: caps = ");
        if (at == std::string::npos) return "";
        // Moves past the seven characters of "caps = " to the start of the caps text.
        at = out.find("caps = ", at) + 7;
        const size_t eol = out.find('\n', at);
        // If no newline follows, eol is npos and the length is larger than what is left, so substr
        // takes the rest of the output.
        return out.substr(at, eol - at);
    }

    static std::string dir;
};

std::string ToolSdp::dir;

// Expected answers for a description with a single media section. The initialisers are positional,
// so the order of the fields matters.
struct Expect {
    int kind;
    int pt;
    int enc;
    int code;
    int rate;
    int channels;
};

// ASSERT macros need a void function and leave only this one. A caller that must stop after a
// fatal failure here has to ask HasFatalFailure itself.
void checkFields(const std::string& sdp, const Expect& e) {
    SCOPED_TRACE(sdp);
    Parsed p(sdp);
    ASSERT_EQ(p.parser.getMediaTotal(), 1);
    EXPECT_EQ(p.parser.getMediaTypeByIndex(0), e.kind);
    EXPECT_EQ(p.helper.getPayloadType(0), e.pt);
    int kind = -1;
    unsigned char code = 0xEE;
    EXPECT_EQ(p.helper.getEncSubType(0, kind, &code), e.enc);
    EXPECT_EQ(code, e.code);
    EXPECT_EQ(p.helper.getSample(0), e.rate);
    if (e.channels > 0) {
        EXPECT_EQ(p.helper.getAudioToneNum(0), e.channels);
    }
    // Parsed, built and parsed again, the description keeps its model.
    CSdpParser again;
    // getStream yields the description as text again. Comparing the two session models, not the
    // two texts, allows differences in formatting but not in content.
    again.attach(p.parser.getStream());
    EXPECT_TRUE(SdpParserAccess::session(again) == SdpParserAccess::session(p.parser));
}

} // namespace

TEST_F(ToolSdp, FfmpegH264ParameterSetsMatchTheExtradata) {
    const std::string file = videoFile("libx264");
    ASSERT_FALSE(file.empty());
    // -c copy sends the encoded stream unchanged, so the sets in the SDP must equal those in the
    // file byte for byte.
    const std::string sdp = ffmpegSdp("-i " + file, "-map 0:v -c copy", 41000);
    ASSERT_FALSE(sdp.empty());
    checkFields(sdp, {1, 96, 1, 2, 90000, -1});

    const NalSets want = fromAvcC(extradata(file));
    ASSERT_FALSE(want.sps.empty());
    ASSERT_FALSE(want.pps.empty());
    Parsed p(sdp);
    unsigned char buf[512];
    H264KeyInfo info;
    ASSERT_EQ(p.helper.parseH264Sdp(buf, sizeof(buf), info), static_cast<int>(8 + want.sps.size() + want.pps.size()));
    EXPECT_EQ(bytesOf(info.sps, info.spsLen), want.sps);
    EXPECT_EQ(bytesOf(info.pps, info.ppsLen), want.pps);

    int profile = 0, w = 0, h = 0;
    std::string plid;
    ASSERT_EQ(p.helper.parserH264fmtp(0, 96, profile, plid, w, h), 0);
    EXPECT_EQ(profile, 3);  // libx264 with yuv420p: High
    EXPECT_EQ(plid.substr(0, 2), "64");

    // Without profile-level-id the profile and picture size come from the SPS.
    std::string onlySets = sdp;
    const size_t at = onlySets.find("; profile-level-id=");
    ASSERT_NE(at, std::string::npos);
    // The length leaves the '\r' and '\n' in place, so the fmtp line still ends properly. It
    // removes everything up to the line end and thus relies on profile-level-id being the last
    // parameter.
    onlySets.erase(at, onlySets.find('\n', at) - at - 1);
    Parsed q(onlySets);
    // Clears the answer of the first call, so the value compared below has to come from this one.
    plid.clear();
    ASSERT_EQ(q.helper.parserH264fmtp(0, 96, profile, plid, w, h), 0);
    EXPECT_EQ(profile, 3);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    char expectPlid[8];
    // The three bytes behind the NAL header are profile_idc, the constraint flags and level_idc,
    // so 67 64 00 1f would give "64001f".
    std::snprintf(expectPlid, sizeof(expectPlid), "%02x%02x%02x", want.sps[1], want.sps[2], want.sps[3]);
    EXPECT_EQ(plid, expectPlid);
}

TEST_F(ToolSdp, FfmpegH265ParameterSetsMatchTheExtradata) {
    const std::string file = videoFile("libx265");
    // H.265 encoding is optional in an ffmpeg build, so its absence skips this test, while a
    // missing libx264 fails the H.264 one.
    if (file.empty()) GTEST_SKIP() << "no libx265 in this ffmpeg";
    const std::string sdp = ffmpegSdp("-i " + file, "-map 0:v -c copy", 41002);
    ASSERT_FALSE(sdp.empty());
    checkFields(sdp, {1, 96, 7, 12, 90000, -1});
    const NalSets want = fromHvcC(extradata(file));
    ASSERT_FALSE(want.vps.empty());
    Parsed p(sdp);
    unsigned char buf[1024];
    H265KeyInfo info;
    ASSERT_EQ(p.helper.parseH265Sdp(buf, sizeof(buf), info),
              static_cast<int>(12 + want.vps.size() + want.sps.size() + want.pps.size()));
    EXPECT_EQ(bytesOf(info.sps, info.spsLen), want.sps);
    EXPECT_EQ(bytesOf(info.pps, info.ppsLen), want.pps);
    EXPECT_EQ(bytesOf(info.vps, info.vpsLen), want.vps);
}

// Slow sources, sizes off the block grid and B-frames (lavfi starts them at pts 0): the
// description ffmpeg writes for them gives back the parameter sets and, from
// the SPS alone, the picture size.
TEST_F(ToolSdp, FfmpegDescriptionsOfSlowOddSizedBFrameSources) {
    struct Case {
        const char* name;
        const char* source;
        const char* codec;
        // Sizes off the 16-pixel grid exercise the cropping fields. H.264 codes 1366x766 as
        // 1376x768, and the SPS crops 10 columns and 2 rows, so a reader that ignored cropping
        // would report the larger size.
        int width, height;
    } cases[] = {
        {"h264_5fps_1366x766", "testsrc=size=1366x766:rate=5", "libx264 -bf 3 -g 8", 1366, 766},
        {"h264_7.5fps_426x238", "testsrc=size=426x238:rate=15/2", "libx264 -bf 2 -g 4", 426, 238},
        {"h264_1fps_174x98", "testsrc=size=174x98:rate=1", "libx264 -profile:v baseline", 174, 98},
        {"h265_5fps_1366x766", "testsrc=size=1366x766:rate=5", "libx265 -x265-params log-level=error:bframes=3", 1366,
         766},
    };
    int port = 41010;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".mkv");
        // A fixed count of 8 frames keeps the 1 fps source from needing a long duration and gives
        // the B-frame settings enough frames to work on.
        ASSERT_TRUE(ffmpeg("-f lavfi -i " + std::string(c.source) + " -frames:v 8 -pix_fmt yuv420p -c:v " + c.codec +
                           " " + file));
        // The port moves in steps of two because RTP customarily uses an even port and leaves the
        // next one to RTCP.
        const std::string sdp = ffmpegSdp("-i " + file, "-map 0:v -c copy", port += 2);
        ASSERT_FALSE(sdp.empty());
        const bool hevc = std::string(c.codec).rfind("libx265", 0) == 0;
        checkFields(sdp, {1, 96, hevc ? 7 : 1, hevc ? 12 : 2, 90000, -1});
        // A fatal failure inside checkFields does not end this test by itself; without this check
        // the loop would go on with a bad description.
        if (::testing::Test::HasFatalFailure()) return;
        Parsed p(sdp);
        if (hevc) {
            const NalSets want = fromHvcC(extradata(file));
            ASSERT_FALSE(want.sps.empty());
            unsigned char buf[1024];
            H265KeyInfo info;
            ASSERT_GT(p.helper.parseH265Sdp(buf, sizeof(buf), info), 0);
            EXPECT_EQ(bytesOf(info.sps, info.spsLen), want.sps);
            // The analyser reads the SPS without its emulation-prevention bytes.
            Bytes rbsp(info.spsLen + 16);
            // The fields are the target, the length filled so far and the capacity. The call below
            // sets the length, which is then passed on as rb.len.
            RbspBuffer rb{rbsp.data(), 0, uint32_t(rbsp.size())};
            ASSERT_EQ(emulated_prevention(info.sps, int(info.spsLen), &rb), 0);
            unsigned w = 0, h = 0, fr = 0;
            H265SpsInfo si{};
            ASSERT_EQ(corvalent_stmp_H265Analyse(rbsp.data(), int(rb.len), &w, &h, &si, &fr), 0);
            EXPECT_EQ(int(w), c.width);
            EXPECT_EQ(int(h), c.height);
            // parserH264fmtp below applies to H.264 only, so the H.265 rows end with the
            // analyser's picture size.
            continue;
        }
        const NalSets want = fromAvcC(extradata(file));
        ASSERT_FALSE(want.sps.empty());
        unsigned char buf[512];
        H264KeyInfo info;
        ASSERT_EQ(p.helper.parseH264Sdp(buf, sizeof(buf), info), static_cast<int>(8 + want.sps.size() + want.pps.size()));
        EXPECT_EQ(bytesOf(info.sps, info.spsLen), want.sps);
        EXPECT_EQ(bytesOf(info.pps, info.ppsLen), want.pps);
        // Without profile-level-id the picture size comes from the SPS.
        std::string onlySets = sdp;
        const size_t at = onlySets.find("; profile-level-id=");
        ASSERT_NE(at, std::string::npos);
        onlySets.erase(at, onlySets.find('\n', at) - at - 1);
        // With the parameter gone, the width and height can come only from the
        // sprop-parameter-sets that remain on the line.
        Parsed q(onlySets);
        int profile = 0, w = 0, h = 0;
        std::string plid;
        ASSERT_EQ(q.helper.parserH264fmtp(0, 96, profile, plid, w, h), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

TEST_F(ToolSdp, FfmpegAudioAndTransportStreamDescriptions) {
    struct Case {
        const char* name;
        std::string input;
        std::string codec;
        Expect e;
    };
    // The source is a mono tone at 48000 Hz. The -ar and -ac options in each row set the rate and
    // channel count that the description must show.
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.3";
    const std::string ts = path("in.ts");
    // The transport stream has to exist before the table is walked, because its last row reads
    // this file as input.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 " + ts));
    // A-law at 8000 Hz mono and MPEG-TS have the static payload types 8 and 33, while AAC and Opus
    // get the dynamic number 97. The mpegtsraw input passes whole transport packets on, so the
    // media kind is 3 and not video.
    const Case cases[] = {
        {"aac", tone, "-c:a aac -ar 44100 -ac 2", {0, 97, 54, 26, 44100, 2}},
        {"opus", tone, "-c:a libopus -ar 48000 -ac 2", {0, 97, 59, 38, 48000, 2}},
        {"pcma", tone, "-c:a pcm_alaw -ar 8000 -ac 1", {0, 8, 61, 14, 8000, 1}},
        {"mpegts", "-f mpegtsraw -i " + ts, "-map 0 -c copy", {3, 33, 6, 0, 90000, -1}},
    };
    int port = 41010;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sdp = ffmpegSdp(c.input, c.codec, port += 2);
        ASSERT_FALSE(sdp.empty());
        checkFields(sdp, c.e);
    }
}

TEST_F(ToolSdp, GstreamerDescriptions) {
    if (!haveTool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
    // A minimal set of caps checks that the SDP library loads and works. An empty answer leads to
    // a skip, so later empty answers count as failures.
    if (gstSdpText("application/x-rtp, media=(string)audio, payload=(int)0, clock-rate=(int)8000, "
                   "encoding-name=(string)PCMU",
                   5008)
            .empty())
        GTEST_SKIP() << "GStreamer SDP library not loadable";
    const std::string h264 = videoFile("libx264");
    ASSERT_FALSE(h264.empty());

    // The parser element hands the payloader the parameter sets of the same file that ffprobe
    // reads below, which is why the two can be compared.
    const std::string caps264 = gstCaps("filesrc location=" + h264 + " ! matroskademux ! h264parse", "rtph264pay");
    ASSERT_FALSE(caps264.empty());
    const std::string sdp264 = gstSdpText(caps264, 5000);
    ASSERT_FALSE(sdp264.empty()) << caps264;
    checkFields(sdp264, {1, 96, 1, 2, 90000, -1});
    const NalSets want = fromAvcC(extradata(h264));
    Parsed p(sdp264);
    unsigned char buf[512];
    H264KeyInfo info;
    ASSERT_GT(p.helper.parseH264Sdp(buf, sizeof(buf), info), 0) << sdp264;
    EXPECT_EQ(bytesOf(info.sps, info.spsLen), want.sps);
    EXPECT_EQ(bytesOf(info.pps, info.ppsLen), want.pps);
    int profile = 0, w = 0, h = 0;
    std::string plid;
    EXPECT_EQ(p.helper.parserH264fmtp(0, 96, profile, plid, w, h), 0) << sdp264;
    EXPECT_EQ(profile, 3);

    const std::string h265 = videoFile("libx265");
    // Without libx265 only this block is left out; the audio checks after it still run.
    if (!h265.empty()) {
        const std::string caps265 = gstCaps("filesrc location=" + h265 + " ! matroskademux ! h265parse", "rtph265pay");
        const std::string sdp265 = gstSdpText(caps265, 5002);
        ASSERT_FALSE(sdp265.empty()) << caps265;
        checkFields(sdp265, {1, 96, 7, 12, 90000, -1});
        const NalSets want265 = fromHvcC(extradata(h265));
        Parsed q(sdp265);
        unsigned char buf265[1024];
        H265KeyInfo info265;
        ASSERT_GT(q.helper.parseH265Sdp(buf265, sizeof(buf265), info265), 0) << sdp265;
        EXPECT_EQ(bytesOf(info265.vps, info265.vpsLen), want265.vps);
        EXPECT_EQ(bytesOf(info265.sps, info265.spsLen), want265.sps);
        EXPECT_EQ(bytesOf(info265.pps, info265.ppsLen), want265.pps);
    }

    const std::string capsOpus = gstCaps("audiotestsrc num-buffers=5 ! opusenc", "rtpopuspay");
    const std::string sdpOpus = gstSdpText(capsOpus, 5004);
    ASSERT_FALSE(sdpOpus.empty()) << capsOpus;
    Parsed o(sdpOpus);
    int kind = -1;
    unsigned char code = 0;
    EXPECT_EQ(o.helper.getEncSubType(0, kind, &code), 59) << sdpOpus;
    EXPECT_EQ(code, 38);
    EXPECT_EQ(o.helper.getSample(0), 48000);

    // The rate and channel count are fixed ahead of the encoder because payload type 8 stands for
    // 8000 Hz mono, which checkFields expects below.
    const std::string capsPcma = gstCaps("audiotestsrc num-buffers=5 ! audio/x-raw,rate=8000,channels=1 ! alawenc",
                                         "rtppcmapay");
    const std::string sdpPcma = gstSdpText(capsPcma, 5006);
    ASSERT_FALSE(sdpPcma.empty()) << capsPcma;
    checkFields(sdpPcma, {0, 8, 61, 14, 8000, 1});
}
