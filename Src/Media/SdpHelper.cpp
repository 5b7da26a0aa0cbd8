// CSdpHelper: codec answers read out of a parsed stream description.
#include "Corvalent/Media/SdpHelper.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Base64.h"
#include "Quorvane/StrParser.h"
#include "Util/CodecTable.h"

namespace Norvi {
namespace Corvalent {

using Quorvane::CStrParser;

namespace {

// Answers questions about a stream description's codecs by asking the parser for names, rates and
// fmtp text, and falls back on fixed tables and defaults where the description is silent.
// getEncSubType settles the encoding of one media section; getSample and getAudioToneNum build on
// it and turn to the AAC configuration for what it can tell. The parameter-set methods decode
// Base64 or hexadecimal fmtp values into the caller's buffer and leave pointers into that buffer
// in the info record, so the buffer must outlive the record. The methods share the parser pointer
// and keep no results between calls, so they need no order.
struct PayloadRow {
    int pt;
    int rate;
    const char* name;
};

// Stands in for a missing rtpmap: getPayloadTypeName and getFreq both search it by pt. The rate is
// the RTP clock, not always the sampling rate: G722 is listed with 8000 although it samples at
// 16000.
const PayloadRow kPayloadTable[20] = {
    {0, 8000, "PCMU"},   {1, 8000, "1016"},   {2, 8000, "G721"},   {3, 8000, "GSM"},   {5, 8000, "DVI4"},
    {6, 16000, "DVI4"},  {7, 8000, "LPC"},    {8, 8000, "PCMA"},   {9, 8000, "G722"},  {10, 44100, "L16"},
    {11, 44100, "L16"},  {14, 90000, "MPA"},  {15, 8000, "G728"},  {25, 90000, "CelB"}, {26, 90000, "JPEG"},
    {28, 90000, "nv"},   {31, 90000, "H261"}, {32, 90000, "MPV"},  {33, 90000, "MP2T"}, {98, 90000, "H265"},
};

// Several rows may share one code, so that different spellings lead to the same codec: "PCM16",
// "PCM" and "L16" all give PV_AUDIO_PCM16.
struct AudioCodeRow {
    unsigned char code;
    const char* name;
};

// Names as they begin an encoding name, searched in order: longer names stand
// before the names they begin with. The codec table holds one name per codec;
// this list adds the spellings found in the field.
const AudioCodeRow kAudioCodes[25] = {
    {PV_AUDIO_G711, "G711"},        {PV_AUDIO_G729, "G729"},         {PV_AUDIO_ADPCM, "ADPCM"},
    {PV_AUDIO_G711U, "G.711U"},     {PV_AUDIO_G711U, "G.711Mu"},     {PV_AUDIO_G711U, "PCMU"},
    {PV_AUDIO_G721, "G721"},        {PV_AUDIO_PCM8_VWIS, "PCM8_VWIS"}, {PV_AUDIO_MS_ADPCM, "MS_ADPCM"},
    {PV_AUDIO_G711A, "G.711A"},     {PV_AUDIO_G711A, "PCMA"},        {PV_AUDIO_PCM16, "PCM16"},
    {PV_AUDIO_PCM16, "PCM"},        {PV_AUDIO_PCM16, "L16"},         {PV_AUDIO_G723_1, "G723.1"},
    {PV_AUDIO_AAC, "MPEG4-GENERIC"}, {PV_AUDIO_G726_40, "G726-40"},  {PV_AUDIO_G726_32, "G726-32"},
    {PV_AUDIO_G726_24, "G726-24"},  {PV_AUDIO_G726_16, "G726-16"},   {PV_AUDIO_MPA, "MPA"},
    {PV_AUDIO_VORBIS, "vorbis"},    {PV_AUDIO_G7221, "G7221"},       {PV_AUDIO_G722, "G722"},
    {PV_AUDIO_OPUS, "opus"},
};

// idc is the first byte of the profile bytes as two hexadecimal digits; profile is the number
// parserH264fmtp hands to its caller.
struct ProfileRow {
    const char* idc;
    int profile;
};

// Several idc values share a profile number: "64", "6E", "7A" and "F4" all give 3. An idc without
// a row makes parserH264fmtp fail.
const ProfileRow kH264Profiles[8] = {{"42", 1}, {"4D", 2}, {"64", 3}, {"6E", 3},
                                     {"7A", 3}, {"F4", 3}, {"41", 1}, {"43", 1}};

// Tests the beginning of s and not the whole: text after the prefix is accepted, while an empty or
// shorter s does not match.
bool startsWithCase(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

// Failure is -1 because 0 is the value of a valid digit.
int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Decodes count bytes of hexadecimal text; false on a character that is not a hex digit.
bool hexBytes(const char* text, int count, uint8_t* out) {
    // Each byte takes two characters, so text must hold 2 * count of them. "1210" with count 2
    // gives 0x12 and 0x10.
    for (int i = 0; i < count; ++i) {
        const int hi = hexDigit(text[2 * i]);
        const int lo = hexDigit(text[2 * i + 1]);
        // The bytes decoded before the bad digit stay in out, so a caller must not use out after
        // false.
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

// The value behind the first "config=" of an fmtp: up to a double quote, ',',
// ';', blank or line end (an opening double quote is stepped over). The count;
// -1 when there is no key or the value does not fit `capacity`.
int configValue(const char* fmtp, char* out, int capacity) {
    CStrParser c;
    if (c.Attach(fmtp) < 0 || c.LocateString("config=") < 0) return -1;
    // LocateString leaves the cursor on the key itself; 7 is the length of "config=".
    c.ConsumeLength(7);
    // The quote is optional, so the result of Expect does not matter here.
    c.Expect('"');
    // The text ends right behind the key: this counts as an empty value with length 0, not as a
    // missing key.
    if (c.GetCurOffset() >= c.GetStringLen()) {
        out[0] = '\0';
        return 0;
    }
    return c.ConsumeSentence("\",; \r\n", out, capacity);
}

// MSB-first bit reader over a byte array.
struct Bits {
    // The bytes are borrowed and must stay alive while the reader is used. bits is the readable
    // total and pos the next bit, counted from the top bit of data[0].
    const uint8_t* data;
    int bits;
    int pos = 0;
    bool read(int n, uint32_t& v) {
        // A read that does not fit changes neither v nor pos. n is at most 32 because v holds no
        // more.
        if (n > 32 || pos + n > bits) return false;
        v = 0;
        // pos >> 3 picks the byte and 7 - (pos & 7) the bit in it: at pos 10 this is byte 1, bit
        // 5.
        for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1u);
        return true;
    }
};

// Value of "key" in an fmtp up to `end` (or the end of the text); null when the key is absent.
const char* keyValue(const char* fmtp, const char* key, char end, size_t& len) {
    // The key is found as plain text at its first occurrence, so callers pass it with its '='. The
    // result points into fmtp and is not terminated at len; len is left unset when the key is
    // absent.
    const char* p = std::strstr(fmtp, key);
    if (!p) return nullptr;
    p += std::strlen(key);
    const char* e = std::strchr(p, end);
    len = e ? static_cast<size_t>(e - p) : std::strlen(p);
    return p;
}

} // namespace

// A null parser is allowed: each method that reads m_parser tests it first and answers with its
// own failure value or default.
CSdpHelper::CSdpHelper(CSdpParser* parser) : m_parser(parser) {}

// ---- static tables ----

const char* CSdpHelper::getPayloadTypeName(int pt) {
    // A linear search that returns a string literal, so the caller has nothing to free. Null means
    // pt has no row, as for 4 or 96.
    for (const PayloadRow& r : kPayloadTable)
        if (r.pt == pt) return r.name;
    return nullptr;
}

int CSdpHelper::getFreq(int pt) {
    // A pt without a row gives -1, which getRtpmapSample passes on and getSample replaces by a
    // default.
    for (const PayloadRow& r : kPayloadTable)
        if (r.pt == pt) return r.rate;
    return -1;
}

// Looks the name up in the codec table. An unknown name, or a row without an encode type, gives 0
// and leaves codecCode as the caller set it.
int CSdpHelper::getVideoType(const std::string& name, unsigned char& codecCode) {
    const CodecRow* r = codecBySdpName(CODEC_MEDIA_VIDEO, name.c_str());
    if (r && r->rtpEnc != RTP_ENC_NONE) {
        codecCode = r->pvCode;
        return static_cast<int>(r->rtpEnc);
    }
    CV_LOG(LOG_ERR, "%s:%d :Not Support Video ForMat:%s\n", __FILE__, __LINE__, name.c_str());
    return 0;
}

int CSdpHelper::getAudioType(const std::string& name, unsigned char& codecCode) {
    // This default stays when no spelling matches, so the codec code alone does not tell whether
    // the name was recognised.
    codecCode = PV_AUDIO_G711U;
    CStrParser c;
    if (c.Attach(name.data(), static_cast<int>(name.size())) == 0) {
        for (const AudioCodeRow& r : kAudioCodes) {
            // The first match wins, which is why the row order matters: with "PCM" ahead of
            // "PCMU", the name "PCMU" would be taken for PV_AUDIO_PCM16.
            if (c.CompareCase(r.name) == 0) {
                codecCode = r.code;
                break;
            }
        }
    }
    // Audio without an encode type of its own travels as "any other audio".
    const unsigned int type = rowRtpEnc(codecBySdpName(CODEC_MEDIA_AUDIO, name.c_str()));
    // Audio therefore has no failure result: an unknown name gives RTP_ENC_AUDIO, where
    // getVideoType would return 0.
    return static_cast<int>(type != RTP_ENC_NONE ? type : RTP_ENC_AUDIO);
}

// ---- encode type, rate, channels ----

int CSdpHelper::getEncSubType(int mediaIndex, int& mediaKind, unsigned char* codecCode) {
    return getEncSubType(mediaIndex, 0, mediaKind, codecCode);
}

// Finds the name of the n-th encoding of a media section, from the parser or else from the static
// table, then classifies it by media type. For example, payload type 8 without a name becomes
// "PCMA", which in an audio section gives the code PV_AUDIO_G711A. The early -1 returns leave
// mediaKind and codecCode untouched.
int CSdpHelper::getEncSubType(int mediaIndex, int n, int& mediaKind, unsigned char* codecCode) {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    char name[64] = {};
    if (m_parser->getPayloadName(mediaIndex, n, name, sizeof(name)) < 1) {
        // The cast would turn a negative n into a huge index, so 0 is asked for instead; the test
        // below still refuses a negative n.
        const int pt = m_parser->getPayloadType(mediaIndex, static_cast<unsigned>(n < 0 ? 0 : n));
        if (n < 0 || pt < 0) {
            CV_LOG(LOG_ERR, "[%p], get payload type  failed, index: %d\n", static_cast<void*>(this), mediaIndex);
            return -1;
        }
        const char* known = getPayloadTypeName(pt);
        if (!known) {
            CV_LOG(LOG_ERR, "[%p], get payload name  failed, index: %d\n", static_cast<void*>(this), mediaIndex);
            return -1;
        }
        std::snprintf(name, sizeof(name), "%s", known);
    }
    unsigned char code = 0;
    int result = -1;
    // The kind decides which table reads the name, and mediaKind is set even when the name is
    // unknown. A media type without a case gives -1, a code of 0 and an untouched mediaKind.
    switch (m_parser->getMediaTypeByIndex(mediaIndex)) {
        case 1:
            result = getVideoType(name, code);
            mediaKind = 1;
            break;
        case 0:
            result = getAudioType(name, code);
            mediaKind = 0;
            break;
        case 3:
            // Data sections have no codec code, so code stays 0.
            result = startsWithCase(name, "stream-assist-frame") ? RTP_ENC_ASSIST : RTP_ENC_DATA;
            mediaKind = 3;
            break;
        default:
            break;
    }
    // codecCode may be null for callers that need just the type, as getSample and getAudioToneNum
    // do.
    if (codecCode) *codecCode = code;
    return result;
}

int CSdpHelper::getRtpmapSample(int mediaIndex, int n) {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    int rate = m_parser->getSampleRate(mediaIndex, n);
    // The description's own rate goes before the static table, and 0 counts as an answer too.
    if (rate >= 0) return rate;
    // A negative n skips the parser here, so the cast to unsigned cannot wrap.
    const int pt = n < 0 ? -1 : m_parser->getPayloadType(mediaIndex, static_cast<unsigned>(n));
    if (pt < 0) {
        CV_LOG(LOG_ERR, "[%p], get payload type  failed, index: %d\n", static_cast<void*>(this), mediaIndex);
        return -1;
    }
    return getFreq(pt);
}

int CSdpHelper::getSample(int mediaIndex) { return getSample(mediaIndex, 0); }

// Tries the description and the static table, then the AAC configuration, then a default, so the
// result is never the -1 of the steps before it.
int CSdpHelper::getSample(int mediaIndex, int n) {
    int rate = getRtpmapSample(mediaIndex, n);
    int kind = -1;
    if (rate < 0) {
        // The kind is worked out just when the rate is missing. It feeds both the AAC test and the
        // default below, and stays -1 when the encoding cannot be determined.
        const int type = getEncSubType(mediaIndex, n, kind, nullptr);
        if (kind == 0 && type == RTP_ENC_AAC) {
            int channels = 0;
            if (parseAACSdp(mediaIndex, n, rate, channels) < 0) rate = -1;
        }
    }
    if (rate < 0) {
        CV_LOG(LOG_ERR, "getSample error \n");
        // Video and data get 90000, the usual RTP video clock; audio and an undetermined kind get
        // 8000.
        return (kind == 1 || kind == 3) ? 90000 : 8000;
    }
    return rate;
}

int CSdpHelper::getRtpmapAudioToneNum(int mediaIndex, int n) {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    return m_parser->getAudioChannelTotal(mediaIndex, n);
}

int CSdpHelper::getAudioToneNum(int mediaIndex) { return getAudioToneNum(mediaIndex, 0); }

// For AAC the count comes from the configuration alone, and a count in the rtpmap is not
// consulted. When no count is found the answer is 1.
int CSdpHelper::getAudioToneNum(int mediaIndex, int n) {
    int kind = -1;
    const int type = getEncSubType(mediaIndex, n, kind, nullptr);
    int channels = -1;
    if (kind == 0 && type == RTP_ENC_AAC) {
        int rate = 0;
        if (parseAACSdp(mediaIndex, n, rate, channels) < 0) channels = -1;
    } else {
        channels = getRtpmapAudioToneNum(mediaIndex, n);
    }
    if (channels < 0) {
        CV_LOG(LOG_DEBUG, "[%p], set AudioToneNum 1 \n", static_cast<void*>(this));
        return 1;
    }
    return channels;
}

// ---- AAC ----

int CSdpHelper::parseAACSdp(int mediaIndex, int n, int& rate, int& channels) {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    char name[64] = {};
    m_parser->getPayloadName(mediaIndex, n, name, sizeof(name));
    // getPayloadName's result needs no test: name starts zeroed, and an empty name fails this
    // comparison.
    if (!startsWithCase(name, "MPEG4-GENERIC")) {
        CV_LOG(LOG_ERR, "[%p], payloadname:%s invalid \n", static_cast<void*>(this), name);
        return -1;
    }
    const char* fmtp = m_parser->getMediaAttrByIndex(mediaIndex, "fmtp", n);
    if (!fmtp) return -1;
    return parseAACfmtp(fmtp, rate, channels);
}

// Searches all media sections, looking at the first encoding of each. The first AAC section with
// an fmtp decides the result, even if its configuration then fails to parse.
int CSdpHelper::parseAACSdp(int& rate, int& channels) {
    if (!m_parser) return -1;
    const int total = m_parser->getMediaTotal();
    for (int i = 0; i < total; ++i) {
        char name[64] = {};
        if (m_parser->getPayloadName(i, 0, name, sizeof(name)) < 1 || !startsWithCase(name, "MPEG4-GENERIC"))
            continue;
        const char* fmtp = m_parser->getMediaAttrByIndex(i, "fmtp", 0);
        if (fmtp) return parseAACfmtp(fmtp, rate, channels);
    }
    return -1;
}

// Reads rate and channels from the hexadecimal AudioSpecificConfig. With config=1210 the bits are
// 00010 0100 0010 000: object type 2, rate index 4, which is 44100, and channel value 2. Both
// outputs keep their values on failure.
int CSdpHelper::parseAACfmtp(const char* fmtp, int& rate, int& channels) {
    if (!fmtp) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    // A missing key is a quiet -1; a key with an unusable value is logged below.
    if (!std::strstr(fmtp, "config=")) return -1;
    char value[128];
    const int len = configValue(fmtp, value, sizeof(value));
    // An AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) of two bytes or more:
    // encoders append extensions (SBR signalling) behind the first fields.
    uint8_t asc[63];
    // An odd last digit is dropped. The 63 bytes of asc match the 126 digits that are the most
    // whole pairs value can hold beside a terminator.
    const int count = len > 0 ? len / 2 : 0;
    if (count < 2 || !hexBytes(value, count, asc)) {
        CV_LOG(LOG_ERR, "[%p], parseAACSdp error,config=%s \n", static_cast<void*>(this), len > 0 ? value : "");
        return -1;
    }
    Bits b{asc, count * 8};
    uint32_t objectType = 0, index = 0, config = 0;
    // This read cannot fail, as count is at least 2 and so 16 bits are there.
    b.read(5, objectType);
    // 31 is the escape for object types that take 6 more bits. The type itself is not used
    // further, but its bits must be consumed for the rate index to line up.
    if (objectType == 31 && !b.read(6, objectType)) return -1;
    if (!b.read(4, index)) return -1;
    uint32_t explicitRate = 0;
    // Index 15 means that the rate itself follows in 24 bits. Such a configuration needs 5 + 4 +
    // 24 + 4 = 37 bits, so one of four bytes fails at a later read.
    if (index == 15 && !b.read(24, explicitRate)) return -1;
    if (!b.read(4, config)) {
        CV_LOG(LOG_ERR, "[%p], parseAACSdp error,config=%s \n", static_cast<void*>(this), value);
        return -1;
    }
    channels = static_cast<int>(config);
    if (index == 15)
        rate = static_cast<int>(explicitRate);
    else
        getAACsample(static_cast<int>(index), rate);
    return 0;
}

int CSdpHelper::getAACsample(int index, int& rate) {
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
    // Indexes 13 and 14 have no rate and get 8000. parseAACfmtp handles 15 before it comes here.
    rate = (index >= 0 && index <= 12) ? rates[index] : 8000;
    return 0;
}

// ---- pass-through queries ----

int CSdpHelper::getPayloadType(int mediaIndex, unsigned int n) {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    return m_parser->getPayloadType(mediaIndex, n);
}

unsigned int CSdpHelper::getPayloadNum(int mediaIndex) {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return 0;
    }
    return m_parser->getPayloadNum(mediaIndex);
}

int CSdpHelper::getMediaTotal() {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return 0;
    }
    return m_parser->getMediaTotal();
}

// mediaKind uses the numbers getEncSubType reports: 0 for audio, 1 for video, 3 for data.
int CSdpHelper::getTotalNumByMediaType(int mediaKind) {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return 0;
    }
    int n = 0;
    const int total = m_parser->getMediaTotal();
    for (int i = 0; i < total; ++i)
        if (m_parser->getMediaTypeByIndex(i) == mediaKind) ++n;
    return n;
}

int CSdpHelper::getFps(float& fps) {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    // getfps also reports a payload type, which is dropped here. The 0 below says that a parser
    // was there, not that a frame rate was found.
    int pt = 0;
    m_parser->getfps(pt, fps, false);
    return 0;
}

int CSdpHelper::getSendRecvAttr(int mediaIndex) {
    // Without a parser the answer is 3, with no log line and no error value.
    if (!m_parser) return 3;
    return m_parser->getSendRecvAttr(mediaIndex);
}

// ---- H.264 profile ----

int CSdpHelper::parserH264fmtp(int mediaIndex, int pt, int& profile, std::string& profileLevelId, int& width,
                               int& height) {
    if (!m_parser) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    const char* fmtp = m_parser->getMediaFmtpByPayload(mediaIndex, pt);
    if (!fmtp) {
        CV_LOG(LOG_WARN, "[%p], fmtp is NULL, pt:%d \n", static_cast<void*>(this), pt);
        return -1;
    }
    // Two hexadecimal digits and a terminator. It stays empty when the fmtp names no profile, and
    // the method then returns 0 with profile unchanged.
    char idc[3] = {};
    size_t len = 0;
    // The explicit profile is preferred: "profile-level-id=42e01f" gives idc "42" and profile 1.
    // The SPS is decoded only without this key, so width and height are filled in on that path
    // alone.
    if (const char* plid = keyValue(fmtp, "profile-level-id=", ';', len)) {
        if (len >= 2) {
            idc[0] = plid[0];
            idc[1] = plid[1];
        }
        profileLevelId.assign(plid, len);
    } else if (const char* sets = keyValue(fmtp, "sprop-parameter-sets=", ';', len)) {
        // The search is bounded by len, so a ',' in a later parameter is not taken for the one
        // that ends the SPS.
        const char* comma = static_cast<const char*>(std::memchr(sets, ',', len));
        if (!comma) {
            CV_LOG(LOG_WARN, "[%p], not found ',' in sps:%s \n", static_cast<void*>(this), sets);
            return -1;
        }
        const size_t spsLen = static_cast<size_t>(comma - sets);
        // Up to 126 characters leave room in b64 for the terminator that base64DecodeLen relies on
        // to find the end.
        if (spsLen >= 127) {
            CV_LOG(LOG_WARN, "[%p], sps base64 len:%lu >= 127 \n", static_cast<void*>(this),
                   static_cast<unsigned long>(spsLen));
            return -1;
        }
        char b64[128];
        std::memcpy(b64, sets, spsLen);
        b64[spsLen] = '\0';
        const int estimate = Utils::base64DecodeLen(b64);
        if (estimate < 1 || estimate > 127) {
            CV_LOG(LOG_WARN, "[%p], base64DecodeLen fail, len:%d\n", static_cast<void*>(this), estimate);
            return -1;
        }
        // Zeroed so that the start code scan, which runs over the whole array, finds nothing
        // behind the decoded bytes.
        unsigned char sps[128] = {};
        const int decoded = Utils::base64DecodeEx2(sps, sizeof(sps) - 1, b64, static_cast<int>(spsLen));
        if (decoded < 1 || decoded > 127) {
            CV_LOG(LOG_WARN, "[%p], base64Decode fail, len:%d\n", static_cast<void*>(this), decoded);
            return -1;
        }
        int start = 0;
        // The last start code found wins; without one, start stays 0 and the data is taken to
        // begin with the NAL header.
        for (int i = 0; i + 3 < 128; ++i)
            if (sps[i] == 0 && sps[i + 1] == 0 && sps[i + 2] == 1) start = i + 3;
        // Four bytes are needed from start on: the NAL header and the three profile and level
        // bytes behind it.
        if (start + 3 >= 127 || start + 3 >= decoded) {
            CPrintLog::instance()->dump_hex("", LOG_WARN, sps, 16);
            return -1;
        }
        std::snprintf(idc, sizeof(idc), "%02X", sps[start + 1]);
        char text[8];
        // For an SPS that begins 67 42 e0 1f this gives "42e01f", the same form that
        // profile-level-id has, while idc is "42".
        std::snprintf(text, sizeof(text), "%02x%02x%02x", sps[start + 1], sps[start + 2], sps[start + 3]);
        profileLevelId = text;
        unsigned int w = 0, h = 0;
        // A failed analysis is no error: width and height keep the caller's values and the profile
        // is still reported.
        if (corvalent_stmp_H264Analyse(sps + start, decoded - start, &w, &h, nullptr, nullptr) != -1) {
            CV_LOG(LOG_INFO, "[%p], get width:%d, height:%d \n", static_cast<void*>(this), static_cast<int>(w),
                   static_cast<int>(h));
            width = static_cast<int>(w);
            height = static_cast<int>(h);
        }
    }
    if (idc[0]) {
        // profile_idc in either letter case (RFC 6184 writes it as hexadecimal).
        for (const ProfileRow& r : kH264Profiles) {
            if (strcasecmp(idc, r.idc) == 0) {
                profile = r.profile;
                return 0;
            }
        }
        CV_LOG(LOG_WARN, "[%p], profile_idc:%s not match H264 profile \n", static_cast<void*>(this), idc);
        // The unknown profile's text is cleared so that it does not outlive the failure; width and
        // height may already have been set from the SPS.
        profileLevelId.clear();
        return -1;
    }
    return 0;
}

// ---- parameter sets ----

namespace {

// Writes 00 00 00 01 and the decoded Base64 value at buf[pos..); the decoded
// count, 0 on failure (messages by the caller's texts).
int putParameterSet(const void* owner, unsigned char* buf, int size, int& pos, const char* value, int valueLen) {
    // The space left behind the start code, taken before pos moves. Callers make sure that size -
    // pos is at least 4, so the copy below fits and room is not negative.
    const int room = size - pos - 4;
    static const unsigned char startCode[4] = {0, 0, 0, 1};
    std::memcpy(buf + pos, startCode, 4);
    // pos is past the start code even when decoding then fails. Both callers give up with 0 in
    // that case, so the advanced pos is not used.
    pos += 4;
    const int estimate = Utils::base64DecodeLenEx2(value, valueLen);
    // The estimate is tested before the decoder writes anything, and it must be smaller than room,
    // not equal to it.
    if (estimate <= 0 || estimate >= room) {
        CV_LOG(LOG_ERR, "[%p], DecodeLen fail, len:%lu, buflen:%d \n", owner, static_cast<unsigned long>(estimate),
               room);
        return 0;
    }
    const int decoded = Utils::base64DecodeEx2(buf + pos, room, value, valueLen);
    if (decoded <= 0 || decoded >= room) {
        CV_LOG(LOG_ERR, "[%p], Decode fail, len:%lu, buflen:%d \n", owner, static_cast<unsigned long>(decoded), room);
        return 0;
    }
    return decoded;
}

// The H.264 and H.265 parsers look at this section alone, so parameter sets in a later video
// section are not found.
int firstVideo(CSdpParser* p) {
    const int total = p->getMediaTotal();
    for (int i = 0; i < total; ++i)
        if (p->getMediaTypeByIndex(i) == 1) return i;
    return -1;
}

} // namespace

// Writes SPS and PPS to buf, each behind a start code, and returns the bytes used. An SPS of 10
// and a PPS of 4 bytes return 22, with info.sps at buf + 4 and info.pps at buf + 18: the pointers
// skip the start codes.
int CSdpHelper::parseH264Sdp(unsigned char* buf, int size, H264KeyInfo& info) {
    if (!m_parser || !buf || size < 1) {
        CV_LOG(LOG_ERR, "[%p], param invalid, buf: %p, size: %d\n", static_cast<void*>(this),
               static_cast<void*>(buf), size);
        return 0;
    }
    // Cleared after the argument test, so bad arguments leave info as it was, while later failures
    // cannot leave pointers from an earlier call.
    info = H264KeyInfo{nullptr, 0, nullptr, 0};
    const int video = firstVideo(m_parser);
    if (video < 0) return 0;
    const char* fmtp = m_parser->getMediaAttrByIndex(video, "fmtp", 0);
    if (!fmtp) {
        CV_LOG(LOG_WARN, "[%p], fmtp is null\n", static_cast<void*>(this));
        return 0;
    }
    const char* key = std::strstr(fmtp, "sprop-parameter-sets=");
    if (!key) {
        CV_LOG(LOG_ERR, "[%p], not find sprop-parameter-sets\n", static_cast<void*>(this));
        return 0;
    }
    const char* semi = std::strchr(key, ';');
    const char* end = semi ? semi : fmtp + std::strlen(fmtp);
    const int offset = static_cast<int>(key - fmtp);
    if (end <= key) {
        CV_LOG(LOG_ERR, "[%p], len invalid, endpos: %d, offset:%d \n", static_cast<void*>(this),
               static_cast<int>(end - fmtp), offset);
        return 0;
    }
    // The copy ends at the ';', which keeps the searches for ',' inside this parameter. It may go
    // away at return because the decoded bytes are in buf.
    const std::string work(key, static_cast<size_t>(end - key));
    // The first tag leads to the SPS and the first ',' to the PPS. A second ',' ends the PPS, so
    // further sets are ignored.
    const char* tags[2] = {"sprop-parameter-sets=", ","};
    const uint8_t** ptrs[2] = {&info.sps, &info.pps};
    uint32_t* lens[2] = {&info.spsLen, &info.ppsLen};
    int pos = 0;
    for (int k = 0; k < 2; ++k) {
        const size_t at = work.find(tags[k]);
        if (at == std::string::npos) {
            CV_LOG(LOG_ERR, "[%p], invalid key info, keytag:%s \n", static_cast<void*>(this), tags[k]);
            // Without a ',' there is just an SPS: the result is its length with start code, and
            // info.pps stays null.
            return pos;
        }
        const size_t vStart = at + std::strlen(tags[k]);
        const size_t vEnd = work.find(',', vStart);
        const int keyLen = static_cast<int>((vEnd == std::string::npos ? work.size() : vEnd) - vStart);
        if (keyLen < 1 || keyLen > 1023 || size - pos < 4) {
            CV_LOG(LOG_ERR, "[%p], invalid args, keylen:%d, len:%d \n", static_cast<void*>(this), keyLen,
                   size - pos);
            return 0;
        }
        const int n = putParameterSet(this, buf, size, pos, work.c_str() + vStart, keyLen);
        // info may already point to the SPS when the PPS fails, so the 0 result decides and not
        // the pointers.
        if (n <= 0) return 0;
        *ptrs[k] = buf + pos;
        *lens[k] = static_cast<uint32_t>(n);
        // The next start code follows directly behind this payload.
        pos += n;
    }
    return pos;
}

// Works like parseH264Sdp, but each set has its own key and all three are required: a missing one
// gives 0 even if others were already written.
int CSdpHelper::parseH265Sdp(unsigned char* buf, int size, H265KeyInfo& info) {
    if (!m_parser || !buf || size < 1) {
        CV_LOG(LOG_ERR, "[%p], args invalid, sdp_parser:%p, buf:%p, size:%d ", static_cast<void*>(this),
               static_cast<void*>(m_parser), static_cast<void*>(buf), size);
        return 0;
    }
    info = H265KeyInfo{nullptr, 0, nullptr, 0, nullptr, 0};
    const int video = firstVideo(m_parser);
    if (video < 0) return 0;
    const char* fmtp = m_parser->getMediaAttrByIndex(video, "fmtp", 0);
    if (!fmtp) {
        CV_LOG(LOG_ERR, "[%p], invalid fmtp \n", static_cast<void*>(this));
        return 0;
    }
    // This order fixes the layout of buf: SPS, PPS, VPS, whatever their order in the fmtp. The
    // three arrays run in step, so a change to one needs the same change in the others.
    const char* tags[3] = {"sprop-sps=", "sprop-pps=", "sprop-vps="};
    const uint8_t** ptrs[3] = {&info.sps, &info.pps, &info.vps};
    uint32_t* lens[3] = {&info.spsLen, &info.ppsLen, &info.vpsLen};
    int pos = 0;
    for (int k = 0; k < 3; ++k) {
        size_t len = 0;
        const char* value = keyValue(fmtp, tags[k], ';', len);
        if (!value) {
            CV_LOG(LOG_ERR, "[%p], invalid key info, keytag:%s \n", static_cast<void*>(this), tags[k]);
            return 0;
        }
        if (len < 1 || len > 511 || size - pos < 4) {
            CV_LOG(LOG_ERR, "[%p], invalid args, keyinfolen:%d, len:%d \n", static_cast<void*>(this),
                   static_cast<int>(len), size - pos);
            return 0;
        }
        const int n = putParameterSet(this, buf, size, pos, value, static_cast<int>(len));
        if (n <= 0) return 0;
        *ptrs[k] = buf + pos;
        *lens[k] = static_cast<uint32_t>(n);
        pos += n;
    }
    return pos;
}

// ---- MPEG-4 video and Vorbis configurations ----

int CSdpHelper::parseMpeg4Sdp(unsigned char* buf, int size, TMpeg4VosInfo& info) {
    if (!m_parser || !buf || size <= 0) {
        CV_LOG(LOG_ERR, "[%p], invlaid param! size: %d buf is %s sdpParser is %s\n", static_cast<void*>(this), size,
               buf ? "Valid Param" : "NULL", m_parser ? "Valid Param" : "NULL");
        return 0;
    }
    const char* fmtp = nullptr;
    const int total = m_parser->getMediaTotal();
    // Stops at the first video section whose fmtp has a "config=" behind some other text; a key at
    // the very start is not accepted.
    for (int i = 0; i < total && !fmtp; ++i) {
        if (m_parser->getMediaTypeByIndex(i) != 1) continue;
        const char* f = m_parser->getMediaAttrByIndex(i, "fmtp", 0);
        const char* at = f ? std::strstr(f, "config=") : nullptr;
        if (at && at > f) fmtp = f;
    }
    if (!fmtp) return 0;
    char value[1024];
    const int len = configValue(fmtp, value, sizeof(value));
    // Two digits make a byte and an odd last digit is dropped. With value at 1024 characters the
    // count stays far below the 16-bit limit of info.length.
    const int count = len > 0 ? len / 2 : 0;
    if (count == 0) {
        CV_LOG(LOG_ERR, "[%p], mpeg4 config size is zero!\n", static_cast<void*>(this));
        return 0;
    }
    if (size < count) {
        CV_LOG(LOG_ERR, "[%p], mpeg4 config attr size is short, need size:%d, actual: %d\n",
               static_cast<void*>(this), count, size);
        return 0;
    }
    // Only hexadecimal digits make a configuration.
    if (!hexBytes(value, count, buf)) {
        CV_LOG(LOG_ERR, "[%p], mpeg4 config is not hexadecimal:%s \n", static_cast<void*>(this), value);
        return 0;
    }
    // info refers to buf and owns nothing. It is written on success alone, while buf may hold some
    // decoded bytes after a failure.
    info.config = buf;
    info.length = static_cast<uint16_t>(count);
    return count;
}

// Returns 0 or -1, unlike the parsers above that return a length; the length is in head. A section
// is chosen by its encoding name, without a look at its media type.
int CSdpHelper::parseVorbisSdp(unsigned char* buf, int size, vorbis_configuration_head& head) {
    if (!buf || size < 1 || !m_parser) {
        CV_LOG(LOG_ERR, "[%p], parser vorbis sdp fail,buf:%p,size:%d, sdp_parser:%p \n", static_cast<void*>(this),
               static_cast<void*>(buf), size, static_cast<void*>(m_parser));
        return -1;
    }
    const char* fmtp = nullptr;
    const int total = m_parser->getMediaTotal();
    for (int i = 0; i < total && !fmtp; ++i) {
        char name[64] = {};
        if (m_parser->getPayloadName(i, 0, name, sizeof(name)) < 1 || !startsWithCase(name, "vorbis")) continue;
        const char* f = m_parser->getMediaAttrByIndex(i, "fmtp", 0);
        if (f && std::strstr(f, "configuration=")) fmtp = f;
    }
    if (!fmtp) {
        CV_LOG(LOG_ERR, "[%p], not find vorbis fmtp attrubite \n", static_cast<void*>(this));
        return -1;
    }
    // The configuration runs to the ';' that closes it, or to the end of the value.
    size_t len = 0;
    // Cannot be null here: the loop accepted this fmtp because it contains the key.
    const char* config = keyValue(fmtp, "configuration=", ';', len);
    if (len < 1) {
        CV_LOG(LOG_ERR, "[%p], parser vorbis sdp fail,configuration is null,fmp_const:%s\n",
               static_cast<void*>(this), fmtp);
        return -1;
    }
    const int estimate = Utils::base64DecodeLenEx2(config, static_cast<int>(len));
    // Checked before decoding, and strict: an estimate equal to size is refused as well.
    if (estimate >= size) {
        CV_LOG(LOG_ERR, "[%p], parser vorbis sdp fail,len:%lu is larger than size:%d \n", static_cast<void*>(this),
               static_cast<unsigned long>(estimate), size);
        return -1;
    }
    const int decoded = Utils::base64DecodeEx2(buf, size, config, static_cast<int>(len));
    // The record holds a 16-bit length: a longer configuration is refused, not wrapped.
    if (decoded <= 0 || decoded > 0xFFFF) {
        CV_LOG(LOG_ERR, "[%p], parser vorbis sdp fail,len:%lu is larger than size:%d \n", static_cast<void*>(this),
               static_cast<unsigned long>(decoded), size);
        return -1;
    }
    // head points into the caller's buffer and is left untouched by every failure above.
    head.config = buf;
    head.length = static_cast<uint16_t>(decoded);
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
