// CSdpParser: setters and getters over the session model.
#include "Corvalent/Protocol/SdpParser.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Corvalent/Util/PrintLog.h"
#include "Protocol/SdpParserInternal.h"

namespace Norvi {
namespace Corvalent {

using Quorvane::CStrParser;

namespace {

// Log lines tag themselves with the parser's address through %p, which wants a void pointer.
inline const void* self(const CSdpParser* p) { return static_cast<const void*>(p); }

// Compares only as many characters as the prefix has. A text shorter than the prefix differs at
// its terminator, so the compare stops there.
bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }
bool startsWith(const std::string& s, const char* prefix) { return startsWith(s.c_str(), prefix); }

// A fixed field refuses a text that does not fit; the refusal is logged.
bool fitsField(const char* src, unsigned width) {
    // Null counts as not fitting and is refused without a log line, so callers may pass an
    // unchecked pointer here and get a refusal.
    if (!src) return false;
    const size_t len = std::strlen(src);
    // Strictly less, because the terminator needs a place too: a field of 8 bytes takes a text of
    // at most 7 characters.
    if (len < width) return true;
    CV_LOG(LOG_ERR, "src(%d) larger than max(%d)\n", static_cast<int>(len), static_cast<int>(width));
    return false;
}

// A free text refuses what the line reader could not take back.
bool fitsText(const char* src) { return fitsField(src, static_cast<unsigned>(kSdpTextMax) + 1); }

// The setters call fitsField for the same width first. Without that check a long text would reach
// the bounded copy instead of being refused.
void copyField(char* dest, const char* src, unsigned width) { sdp_parser_strncpy(dest, src, width); }

// The value of an rtpmap attribute: payload number, blanks, encoding name,
// '/' clock rate, '/' channels. The cursor is left behind the number.
bool rtpmapPayload(CStrParser& c, const std::string& value, int32_t& pt) {
    if (c.Attach(value.data(), static_cast<int>(value.size())) < 0) return false;
    c.ConsumeWhitespaceInLine();
    // With "97 opus/48000/2" this sets pt to 97, and the blank skip after it leaves the cursor on
    // the 'o', where rtpmapName expects to start.
    if (c.ConsumeInt32(pt) < 0) return false;
    c.ConsumeWhitespaceInLine();
    return true;
}

// Encoding name into buf (null: just step over it); the count, -1 when it does not fit.
int rtpmapName(CStrParser& c, char* buf, int width) { return c.ConsumeSentence("/ \r\n", buf, width); }

// Clock rate behind the name's '/', -1 when there is none.
int rtpmapRate(CStrParser& c) {
    // The name also ends at a blank or a line end, so the character just passed must be checked.
    // "0 PCMU/8000" gives 8000, while "0 PCMU" has no slash and gives -1.
    if (!c.CheckPrevChar('/')) return -1;
    int32_t rate = 0;
    if (c.ConsumeInt32(rate) < 0) return -1;
    return rate;
}

// Only the first six characters count, so a longer name that starts with rtpmap passes as well.
// getAudioChannelTotal and subType compare the whole name instead, so an index counted there can
// differ from one counted here.
bool isRtpmapName(const char* name) { return std::strncmp(name, "rtpmap", 6) == 0; }

// The n-th attribute whose name begins with rtpmap.
const sdp_attribute* nthRtpmap(const sdp_media& m, int n) {
    // Counts only the matching attributes, from 0, so n is not a position in the whole list. A
    // negative n matches nothing and gives null.
    int i = 0;
    for (const sdp_attribute& a : m.attributes) {
        if (!isRtpmapName(a.name)) continue;
        if (i++ == n) return &a;
    }
    return nullptr;
}

// The first rtpmap-like attribute for payload type pt (0 or more).
const sdp_attribute* rtpmapOfType(const sdp_media& m, int pt) {
    CStrParser c;
    for (const sdp_attribute& a : m.attributes) {
        if (!isRtpmapName(a.name)) continue;
        int32_t v = -1;
        // A value without a readable number is skipped, and so is a negative one. A caller that
        // passes pt -1 for "unknown" therefore never gets an attribute back.
        if (rtpmapPayload(c, a.value, v) && v >= 0 && v == pt) return &a;
    }
    return nullptr;
}

// The first rtpmap-like attribute whose encoding name is exactly name[0..length).
const sdp_attribute* rtpmapOfName(const sdp_media& m, const char* name, int length, CStrParser& c) {
    if (!name || length < 0) return nullptr;
    char enc[128];
    for (const sdp_attribute& a : m.attributes) {
        if (!isRtpmapName(a.name)) continue;
        int32_t pt = -1;
        if (!rtpmapPayload(c, a.value, pt)) continue;
        // An encoding name that does not fit the 128 bytes gives -1, which no length can equal
        // since negative lengths were refused above.
        const int n = rtpmapName(c, enc, sizeof(enc));
        // The length is compared first, so that "PCM" does not match "PCMU". The match is
        // case-sensitive. On a hit the cursor stays behind this name, and getSampleRateByName
        // reads the rate from there.
        if (n == length && std::strncmp(enc, name, static_cast<size_t>(length)) == 0) return &a;
    }
    return nullptr;
}

// Attribute adding shared by the session and the media setters.
int addAttribute(const void* owner, std::list<sdp_attribute>& attrs, const char* name, const char* value,
                 bool unique) {
    if (!name || !*name) {
        CV_LOG(LOG_ERR, "[%p], sdp_add_attribute failed, name:%p \n", owner, static_cast<const void*>(name));
        return -1;
    }
    // Both texts are checked before the list is touched, so a refused call leaves the attributes
    // as they were.
    if (!fitsField(name, sizeof(sdp_attribute::name))) return -1;
    if (value && !fitsText(value)) return -1;
    // A unique add works on the first attribute of that name. A new value replaces the old one in
    // place, so the attribute keeps its position in the list; a null value removes it. Further
    // attributes of the same name are left alone.
    if (unique) {
        for (auto it = attrs.begin(); it != attrs.end(); ++it) {
            if (std::strcmp(it->name, name) != 0) continue;
            if (value)
                it->value = value;
            else
                attrs.erase(it);
            return 0;
        }
    }
    // A null value with nothing to remove counts as success. For a non-unique add it means that
    // nothing happens at all.
    if (!value) return 0;
    sdp_attribute a;
    copyField(a.name, name, sizeof(a.name));
    a.value = value;
    attrs.push_back(std::move(a));
    return 0;
}

// Fills k only after all three texts are known to fit, so k is untouched on failure. A missing
// network or address type becomes "IN" or "IP4"; a null address is refused by fitsField. The ttl
// and the count are stored as given, without a range check.
int makeConnection(sdp_conn& k, const char* addr, unsigned char ttl, int count, const char* netType,
                   const char* addrType) {
    if (!netType) netType = "IN";
    if (!addrType) addrType = "IP4";
    if (!fitsField(netType, sizeof(k.net_type)) || !fitsField(addrType, sizeof(k.addr_type)) ||
        !fitsField(addr, sizeof(k.addr)))
        return -1;
    copyField(k.net_type, netType, sizeof(k.net_type));
    copyField(k.addr_type, addrType, sizeof(k.addr_type));
    copyField(k.addr, addr, sizeof(k.addr));
    k.addr_count = count;
    k.ttl = ttl;
    return 0;
}

// The method must hold at least one character, while the data may be empty but not null. The
// callers fill a local key and assign it only on success, so a refused key does not disturb the
// stored one.
int makeKey(sdp_key& k, const char* method, const char* data) {
    if (!method || !*method || !data) return -1;
    if (!fitsField(method, sizeof(k.method)) || !fitsText(data)) return -1;
    copyField(k.method, method, sizeof(k.method));
    k.data = data;
    return 0;
}

// Upper-case copy of a value (at most the longest free text).
std::string upperCopy(const std::string& v) {
    std::string u = v.substr(0, static_cast<size_t>(kSdpTextMax));
    // toupper is defined only for unsigned char values and EOF. Without the inner cast a byte
    // above 127 could arrive as a negative number.
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

// Reads up to `width` decimal digits at v[pos..) into out; false when there is none.
bool fixedDigits(const std::string& v, size_t& pos, int width, int32_t& out) {
    // The widths in use are 4 and 2, so the value stays at or below 9999 and cannot overflow.
    // Fewer digits than the width are accepted: "7T" read with width 2 gives 7 and leaves pos on
    // the 'T'.
    int32_t value = 0;
    int n = 0;
    while (n < width && pos < v.size() && std::isdigit(static_cast<unsigned char>(v[pos]))) {
        value = value * 10 + (v[pos] - '0');
        ++pos;
        ++n;
    }
    // With no digit at pos, both out and pos keep their values.
    if (!n) return false;
    out = value;
    return true;
}

// "YYYYMMDDThhmmss" at v[pos..); the count of fields read (6 when whole).
int clockFields(const std::string& v, size_t pos, RangeClockTime& t) {
    // The field pointers and the widths run in parallel, so their order must stay the order of the
    // text. A whole stamp takes 4+2+2 digits, the 'T' and 2+2+2 digits, which makes 15 characters.
    // getRange relies on that length for its offsets.
    int32_t* f[6] = {&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
        if (i == 3) {
            // The date part is complete at this point, hence 3. On a short count the fields read
            // so far are already written to t, so the caller must clear or ignore them.
            if (pos >= v.size() || v[pos] != 'T') return 3;
            ++pos;
        }
        if (!fixedDigits(v, pos, widths[i], *f[i])) return i;
    }
    return 6;
}

// ".hh" at v[pos..): the hundredths, else 0.
int32_t hundredthsAt(const std::string& v, size_t pos) {
    if (pos >= v.size() || v[pos] != '.') return 0;
    ++pos;
    int32_t h = 0;
    return fixedDigits(v, pos, 2, h) ? h : 0;
}

// Reads "<a>-<b>" numbers after a prefix with strto*; the count read.
int rangeDoubles(const char* p, double& a, double& b) {
    // strtod leaves end at its starting point when it converts nothing, which is how a missing
    // number is told from a real 0. "10-20.5" gives a 10, b 20.5 and the count 2; "10-" gives the
    // count 1.
    char* end = nullptr;
    a = std::strtod(p, &end);
    if (end == p) {
        a = 0.0;
        return 0;
    }
    // b is not written on this path, so the caller has to give it a value beforehand, as getRange
    // does.
    if (*end != '-') return 1;
    const char* q = end + 1;
    b = std::strtod(q, &end);
    if (end == q) {
        b = 0.0;
        return 1;
    }
    return 2;
}

// The text with blanks and tabs before each line end (and at its end) removed:
// senders pad lines, and a padded line must read as the bare one.
std::string withoutTrailingBlanks(const char* text) {
    std::string out;
    out.reserve(std::strlen(text));
    size_t blanks = 0;  // blanks held back until a non-blank shows they are inside the line
    for (const char* p = text; *p; ++p) {
        const char ch = *p;
        if (ch == ' ' || ch == '\t') {
            ++blanks;
            continue;
        }
        // Blanks inside a line are copied from the source rather than rebuilt, which keeps the mix
        // of spaces and tabs. They stand directly before p, so p - blanks is the first of them.
        // Before a line end they are dropped, and those at the end of the text are never appended.
        if (ch != '\r' && ch != '\n' && blanks) out.append(p - blanks, blanks);
        blanks = 0;
        out += ch;
    }
    return out;
}

// strtoull accepts a sign and would turn "-5" into a huge number. Asking for a digit after the
// blanks rules out signs and empty text before it is called.
bool digitAhead(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return std::isdigit(static_cast<unsigned char>(*p)) != 0;
}

// "100-200" gives 2 and sets both numbers; "100-" gives 1 and leaves b as the caller set it. A
// number too large for the type comes back from strtoull as the largest value.
int rangeUnsigned(const char* p, uint64_t& a, uint64_t& b) {
    if (!digitAhead(p)) return 0;
    char* end = nullptr;
    a = std::strtoull(p, &end, 10);
    if (*end != '-' || !digitAhead(end + 1)) return 1;
    b = std::strtoull(end + 1, &end, 10);
    return 2;
}

} // namespace

// ---- lifecycle ----

CSdpParser::CSdpParser() : m_internal(new Internal) {}

CSdpParser::~CSdpParser() { m_internal->m_sdp_session.reset(); }

// Copies by way of text: the other parser builds its session as a stream and this one parses it.
// That build updates the other parser's output, which is why the parameter is not const.
// Afterwards m_text holds the built stream, not the text the other parser was attached to.
CSdpParser& CSdpParser::operator=(CSdpParser& other) {
    if (&other == this) return *this;
    std::string text = other.getStream();
    sdpReset(*m_internal);
    // The output takes a copy before the text is moved into m_text; in the opposite order the
    // output could end up empty.
    m_internal->m_output = text;
    m_internal->m_text = std::move(text);
    sdpParseText(*m_internal, this);
    return *this;
}

// ---- text ----

int CSdpParser::attach(const char* sdp) {
    // The old session goes first, whatever follows. A null text is therefore a way to clear the
    // parser, and it reports success.
    sdpReset(*m_internal);
    if (!sdp) return 0;
    m_internal->m_text = withoutTrailingBlanks(sdp);
    // The last line gets a line end even when the sender left it out. A text that already ends
    // with one gets an additional empty line.
    m_internal->m_text += "\r\n";
    return sdpParseText(*m_internal, this);
}

// Builds the text anew on each call, so it reflects setters used since the last one. The pointer
// leads into m_output and is good only until the next getStream or assignment changes that string;
// copy it to keep it longer.
const char* CSdpParser::getStream() {
    sdpBuild(*m_internal);
    return m_internal->m_output.c_str();
}

// ---- session setters ----

int CSdpParser::addOrigin(const char* user, unsigned long long sessId, unsigned long long sessVersion,
                          const char* netType, const char* addrType, const char* addr) {
    // The user may be empty but not null, while the two types and the address need at least one
    // character.
    if (!user || !netType || !*netType || !addrType || !*addrType || !addr || !*addr) return -1;
    sdp_origin& o = m_internal->m_sdp_session->origin;
    // All four texts are checked before the first copy, so a refused call never leaves an origin
    // that is half old and half new.
    if (!fitsField(user, sizeof(o.user)) || !fitsField(netType, sizeof(o.net_type)) ||
        !fitsField(addrType, sizeof(o.addr_type)) || !fitsField(addr, sizeof(o.addr)))
        return -1;
    copyField(o.user, user, sizeof(o.user));
    o.sess_id = sessId;
    o.sess_version = sessVersion;
    copyField(o.net_type, netType, sizeof(o.net_type));
    copyField(o.addr_type, addrType, sizeof(o.addr_type));
    copyField(o.addr, addr, sizeof(o.addr));
    return 0;
}

// Replaces the previous name. An empty name is accepted, a null one is not.
int CSdpParser::addName(const char* name) {
    sdp_session& s = *m_internal->m_sdp_session;
    if (!name || !fitsField(name, sizeof(s.name))) return -1;
    copyField(s.name, name, sizeof(s.name));
    return 0;
}

int CSdpParser::addUri(const char* uri) {
    if (!uri || !fitsText(uri)) return -1;
    m_internal->m_sdp_session->uri = uri;
    return 0;
}

int CSdpParser::addInfo(const char* info) {
    if (!info || !fitsText(info)) return -1;
    m_internal->m_sdp_session->info = info;
    return 0;
}

// Adds to the list, unlike addUri and addInfo, which replace their single text. Calling it twice
// with the same address stores it twice.
int CSdpParser::addEmail(const char* email) {
    if (!email || !fitsText(email)) return -1;
    m_internal->m_sdp_session->emails.emplace_back(email);
    return 0;
}

int CSdpParser::addPhone(const char* phone) {
    if (!phone || !fitsText(phone)) return -1;
    m_internal->m_sdp_session->phones.emplace_back(phone);
    return 0;
}

// Entries are appended without looking for the type, so a second call with the same type adds a
// second entry rather than changing the first.
int CSdpParser::addBandwidthToSession(const char* type, unsigned long long value) {
    sdp_bandwidth b;
    if (!type || !*type || !fitsField(type, sizeof(b.type))) return -1;
    copyField(b.type, type, sizeof(b.type));
    b.value = value;
    m_internal->m_sdp_session->bandwidths.push_back(b);
    return 0;
}

// Both numbers are stored as given and in call order. There is no comparison between start and
// stop, and so no failure to report.
int CSdpParser::addTime(unsigned long long start, unsigned long long stop) {
    sdp_time t;
    t.start = start;
    t.stop = stop;
    m_internal->m_sdp_session->times.push_back(t);
    return 0;
}

// The offset is kept as text and is not parsed; only empty, null and too long ones are refused.
int CSdpParser::addZone(unsigned long long time, const char* offset) {
    sdp_zone z;
    if (!offset || !*offset || !fitsField(offset, sizeof(z.offset))) return -1;
    z.time = time;
    copyField(z.offset, offset, sizeof(z.offset));
    m_internal->m_sdp_session->zones.push_back(z);
    return 0;
}

int CSdpParser::addKeyToSession(const char* method, const char* data) {
    sdp_key k;
    if (makeKey(k, method, data) < 0) return -1;
    m_internal->m_sdp_session->key = k;
    return 0;
}

// Sets rather than adds: an existing attribute of that name gets the new value, and a null value
// removes it. Several attributes of one name need addAttributeToSessionEx with unique false.
int CSdpParser::addAttributeToSession(const char* name, const char* value) {
    return addAttributeToSessionEx(name, value, true);
}

int CSdpParser::addAttributeToSessionEx(const char* name, const char* value, bool unique) {
    return addAttribute(self(this), m_internal->m_sdp_session->attributes, name, value, unique);
}

// Each call appends one more connection; to replace the old ones, call cleanConnectionToSession
// first. An empty address passes here, whereas addConnectionToMedia refuses it.
int CSdpParser::addConnectionToSession(const char* addr, unsigned char ttl, int count, const char* netType,
                                       const char* addrType) {
    if (!addr) return -1;
    sdp_conn k;
    if (makeConnection(k, addr, ttl, count, netType, addrType) < 0) return -1;
    m_internal->m_sdp_session->conns.push_back(k);
    return 0;
}

void CSdpParser::cleanConnectionToSession() { m_internal->m_sdp_session->conns.clear(); }

int CSdpParser::setRange(RangeInfo range) {
    char text[256];
    int n = -1;
    switch (range.type) {
        case RangeInfo::rangeTypeNpt:
            // An end of exactly -1.0 stands for an open range. Start 10 with that end gives
            // "npt=10.000000-", and start 0 with end 30.5 gives "npt=0.000000-30.500000".
            if (range.value.npt.end == -1.0)
                n = std::snprintf(text, sizeof(text), "npt=%f-", range.value.npt.start);
            else
                n = std::snprintf(text, sizeof(text), "npt=%f-%f", range.value.npt.start, range.value.npt.end);
            break;
        case RangeInfo::rangeTypeByte:
            // The largest 64-bit value marks the open end here, because every smaller number is a
            // possible byte position.
            if (range.value.byte.end == UINT64_MAX)
                n = std::snprintf(text, sizeof(text), "byte=%" PRIu64 "-", range.value.byte.start);
            else
                n = std::snprintf(text, sizeof(text), "byte=%" PRIu64 "-%" PRIu64, range.value.byte.start,
                                  range.value.byte.end);
            break;
        case RangeInfo::rangeTypeClock: {
            const RangeClockTime& s = range.value.clock.start;
            const RangeClockTime& e = range.value.clock.end;
            std::string t;
            char part[128];
            std::snprintf(part, sizeof(part), "clock=%04d%02d%02dT%02d%02d%02d", s.year, s.month, s.day, s.hour,
                          s.minute, s.second);
            t += part;
            // Hundredths are written only when above 0, so a whole second has no fraction.
            // getRange takes the missing part as 0.
            if (s.hundredths > 0) {
                std::snprintf(part, sizeof(part), ".%02d", s.hundredths);
                t += part;
            }
            t += "Z-";
            // An end year below 1 means an open range, and the text then stops after "Z-".
            // getRange sets the end to all zeros in that case, so such a range goes through both
            // methods unchanged.
            if (e.year >= 1) {
                std::snprintf(part, sizeof(part), "%04d%02d%02dT%02d%02d%02d", e.year, e.month, e.day, e.hour,
                              e.minute, e.second);
                t += part;
                if (e.hundredths > 0) {
                    std::snprintf(part, sizeof(part), ".%02d", e.hundredths);
                    t += part;
                }
                t += "Z";
            }
            n = static_cast<int>(t.size());
            // The text is copied only when it fits with its terminator. Otherwise n still holds
            // the full length, and the check below the switch refuses the range before the
            // unfilled buffer is used.
            if (t.size() < sizeof(text)) std::memcpy(text, t.c_str(), t.size() + 1);
            break;
        }
        default:
            return -1;
    }
    // A range that does not fit (a huge npt value) is refused rather than stored cut.
    if (n < 0 || n >= static_cast<int>(sizeof(text))) return -1;
    // This goes through the unique add, so a new range replaces the first stored one even when the
    // two are of different kinds.
    return addAttributeToSession("range", text);
}

// ---- session getters ----

char* CSdpParser::getName() { return m_internal->m_sdp_session->name; }

// Appends to the caller's list and does not clear it, so a reused list keeps its old entries. With
// no connection it returns -1 and leaves the list alone.
int CSdpParser::getConnectionOfSession(std::list<sdp_conn>& conns) {
    const sdp_session& s = *m_internal->m_sdp_session;
    if (s.conns.empty()) return -1;
    conns.insert(conns.end(), s.conns.begin(), s.conns.end());
    return 0;
}

int CSdpParser::getRange(RangeInfo& range) {
    const sdp_attribute* hit = nullptr;
    // The first range attribute with one of the three known prefixes decides. One with another
    // unit is passed over, and the search goes on behind it.
    for (const sdp_attribute& a : m_internal->m_sdp_session->attributes) {
        if (std::strcmp(a.name, "range") != 0) continue;
        if (startsWith(a.value, "npt=") || startsWith(a.value, "byte=") || startsWith(a.value, "clock=")) {
            hit = &a;
            break;
        }
    }
    if (!hit) {
        range.type = RangeInfo::rangeTypeNone;
        CV_LOG(LOG_ERR, "[%p], can't find anything about range\n", self(this));
        return -1;
    }
    const std::string& v = hit->value;
    if (startsWith(v, "npt=")) {
        range.type = RangeInfo::rangeTypeNpt;
        // The end is cleared up front because rangeDoubles does not write it when only one number
        // is present. One number is enough for success, so "npt=5-" gives start 5 and end 0.
        range.value.npt.start = 0.0;
        range.value.npt.end = 0.0;
        if (rangeDoubles(v.c_str() + 4, range.value.npt.start, range.value.npt.end) < 1) {
            CV_LOG(LOG_ERR, "[%p], can't find npt substring\n", self(this));
            return -1;
        }
        return 0;
    }
    if (startsWith(v, "byte=")) {
        range.type = RangeInfo::rangeTypeByte;
        range.value.byte.start = 0;
        range.value.byte.end = 0;
        if (rangeUnsigned(v.c_str() + 5, range.value.byte.start, range.value.byte.end) < 1) {
            CV_LOG(LOG_ERR, "[%p], can't find byte substring\n", self(this));
            return -1;
        }
        return 0;
    }
    range.type = RangeInfo::rangeTypeClock;
    RangeClockTime& s = range.value.clock.start;
    RangeClockTime& e = range.value.clock.end;
    s.hundredths = 0;
    // The stamp starts at 6, behind "clock=". The start has to be whole; on failure the type is
    // already set to clock and some start fields may be filled, so the caller must go by the
    // return value.
    if (clockFields(v, 6, s) < 6) {
        CV_LOG(LOG_ERR, "[%p], clock format uncorrect\n", self(this));
        return -1;
    }
    // 6 characters of prefix and 15 of stamp put the next character at 21. It is either the dot of
    // the hundredths or the 'Z'.
    size_t p = 21;
    if (p < v.size() && v[p] == '.') {
        s.hundredths = hundredthsAt(v, p);
        // Steps over the dot and two digits. The end stamp then starts at 21+3+2 = 26, or at 21+2
        // = 23 when there is no fraction. An offset past the end of the text does no harm, since
        // clockFields compares it with the size before reading.
        p += 3;
    }
    p += 2;  // over "Z-"
    e = RangeClockTime{0, 0, 0, 0, 0, 0, 0};
    if (clockFields(v, p, e) < 6) {
        // A partly read end is cleared again, so the caller sees either a whole end or all zeros.
        // Only the start is required, hence the success.
        e = RangeClockTime{0, 0, 0, 0, 0, 0, 0};
        return 0;
    }
    e.hundredths = hundredthsAt(v, p + 15);
    return 0;
}

int CSdpParser::getPacketType() { return getPacketType(nullptr, 0); }

// The names with x- are searched through the whole list first, then those without it. In each pass
// the first attribute with a matching name decides, even if its value is not one of the private
// kinds, so an x- attribute keeps the second pass from running. The caller's name buffer is
// written only for a private result.
int CSdpParser::getPacketType(char* name, int width) {
    const auto& attrs = m_internal->m_sdp_session->attributes;
    for (const sdp_attribute& a : attrs) {
        if (!startsWith(a.name, "x-packetization-supported")) continue;
        if (startsWith(a.value, "PV") || startsWith(a.value, "IV")) {
            if (name) {
                const char kind[3] = {a.value[0], a.value[1], '\0'};
                // A negative width becomes 0 before the cast; otherwise it would turn into a huge
                // unsigned size and lift the limit on the copy.
                sdp_parser_strncpy(name, kind, static_cast<unsigned>(width < 0 ? 0 : width));
            }
            return mediaPacketPrivate;
        }
        return mediaPacketOther;
    }
    for (const sdp_attribute& a : attrs) {
        if (!startsWith(a.name, "packetization-supported")) continue;
        if (startsWith(a.value, "QV")) {
            if (name) sdp_parser_strncpy(name, "QV", static_cast<unsigned>(width < 0 ? 0 : width));
            return mediaPacketPrivate;
        }
        return mediaPacketOther;
    }
    return mediaPacketOther;
}

// Goes on past an attribute whose name fits but whose value does not, so a later one can still
// give the private result. getPacketType stops at the first matching name instead.
int CSdpParser::getRtpPayloadType() {
    for (const sdp_attribute& a : m_internal->m_sdp_session->attributes) {
        if (startsWith(a.name, "rtppayload-supported") && startsWith(a.value, "QV")) return mediaRtpPayloadPrivate;
        if (startsWith(a.name, "x-rtppayload-supported") && (startsWith(a.value, "PV") || startsWith(a.value, "IV")))
            return mediaRtpPayloadPrivate;
    }
    return mediaRtpPayloadOther;
}

const char* CSdpParser::getSessionAttribute(const char* name) { return getSessionAttr(name, 0); }

int CSdpParser::getSessionAttrNum(const char* name) {
    if (!name) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", self(this));
        return 0;
    }
    int n = 0;
    for (const sdp_attribute& a : m_internal->m_sdp_session->attributes)
        if (std::strcmp(a.name, name) == 0) ++n;
    return n;
}

// Here n counts from 0 among the attributes of exactly this name. The pointer leads into the
// stored value: it holds until that attribute is changed or removed or the session is reset.
// Adding other attributes does not move it, because they live in a list.
const char* CSdpParser::getSessionAttr(const char* name, int n) {
    if (!name) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", self(this));
        return nullptr;
    }
    int i = 0;
    for (const sdp_attribute& a : m_internal->m_sdp_session->attributes) {
        if (std::strcmp(a.name, name) != 0) continue;
        if (i++ == n) return a.value.c_str();
    }
    return nullptr;
}

// On entry length is the size of the buffer; on success it becomes the size of the message without
// its terminator. On failure it keeps its value.
int CSdpParser::getMikeyMessage(char* message, unsigned int& length) {
    if (!message) {
        CV_LOG(LOG_ERR, "[%p], invalid param, message is null!\n", self(this));
        return -1;
    }
    const sdp_attribute* hit = nullptr;
    for (const sdp_attribute& a : m_internal->m_sdp_session->attributes) {
        if (startsWith(a.name, "key-mgmt")) {
            hit = &a;
            break;
        }
    }
    // The method word and its blank come first; a shorter value holds no message.
    if (!hit || hit->value.size() < 6) {
        CV_LOG(LOG_ERR, "[%p], can't find mikey message,sdp:%s\n", self(this), m_internal->m_text.c_str());
        return -1;
    }
    const size_t len = hit->value.size();
    // The buffer must be larger than the whole value, although the first 6 characters are not
    // copied. For a value of 26 characters that means at least 27 bytes; 21 are then written,
    // terminator included, and length becomes 20.
    if (length > len) {
        std::memcpy(message, hit->value.c_str() + 6, len - 6 + 1);
        length = static_cast<unsigned int>(len - 6);
        return 0;
    }
    CV_LOG(LOG_ERR, "[%p], lower buffer length, actual:%d need:%d\n", self(this), static_cast<int>(length),
           static_cast<int>(len));
    return -1;
}

// ---- media setters ----

namespace {

// Walks the list, and gives null for a negative index or one past the end, so each caller needs
// only one check. The pointer stays good while other media are added or removed, but the index of
// a section shifts when an earlier one is deleted.
sdp_media* mediaAt(sdp_session& s, int index) {
    if (index < 0) return nullptr;
    int i = 0;
    for (sdp_media& m : s.media)
        if (i++ == index) return &m;
    return nullptr;
}

// At least one port is required. The port number itself is not looked at, so a media section with
// port 0 is accepted.
bool mediaArgsValid(const char* media, int portCount, const char* protocol, const char* format) {
    return media && *media && protocol && *protocol && format && *format && portCount > 0;
}

bool mediaArgsFit(const char* media, const char* protocol, const char* format) {
    return fitsField(media, sizeof(sdp_media::media)) && fitsField(protocol, sizeof(sdp_media::protocol)) &&
           fitsText(format);
}

} // namespace

int CSdpParser::addMedia(const char* media, unsigned int port, int portCount, const char* protocol,
                         const char* format, int trackId) {
    if (!mediaArgsValid(media, portCount, protocol, format)) return -1;
    // Track ids run from 0 to 7. They need not be unique here, and getTrackIdByURL returns the
    // first match.
    if (trackId < 0 || trackId > 7) {
        CV_LOG(LOG_ERR, "[%p], CSdpParser::addMedia error, track id=%d \n", self(this), trackId);
        return -1;
    }
    if (!mediaArgsFit(media, protocol, format)) return -1;
    sdp_media m;
    copyField(m.media, media, sizeof(m.media));
    m.port = port;
    m.port_count = static_cast<uint32_t>(portCount);
    copyField(m.protocol, protocol, sizeof(m.protocol));
    // The format text becomes a single entry, even when it lists several, such as "96 97". This
    // method does not touch payload_types, which is what getPayloadType and getPayloadNum read.
    m.formats.emplace_back(format);
    m.track_id = trackId;
    char control[32];
    std::snprintf(control, sizeof(control), "trackID=%d", trackId);
    // The control text is stored twice: in the control field, which getMediaURLByIndex and
    // getTrackIdByURL use, and as an attribute in the list. Both have to change together, as
    // modifyMedia does.
    m.control = control;
    sdp_attribute a;
    copyField(a.name, "control", sizeof(a.name));
    a.value = control;
    m.attributes.push_back(std::move(a));
    m_internal->m_sdp_session->media.push_back(std::move(m));
    return 0;
}

int CSdpParser::modifyMedia(int mediaIndex, const char* media, unsigned int port, int portCount,
                            const char* protocol, const char* format, int trackId) {
    sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    // All arguments are checked before the first field is written, so a refused call leaves the
    // section as it was.
    if (!m || !mediaArgsValid(media, portCount, protocol, format) || trackId < 0 || trackId > 7 ||
        !mediaArgsFit(media, protocol, format)) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", self(this));
        return -1;
    }
    copyField(m->media, media, sizeof(m->media));
    m->port = port;
    m->port_count = static_cast<uint32_t>(portCount);
    copyField(m->protocol, protocol, sizeof(m->protocol));
    m->key.method[0] = '\0';
    // The previous formats are dropped, however many there were, and the new text becomes the only
    // entry.
    m->formats.assign(1, format);
    m->track_id = trackId;
    char control[32];
    std::snprintf(control, sizeof(control), "trackID=%d", trackId);
    m->control = control;
    // Keeps the attribute in step with the control field. Every control attribute is rewritten,
    // none is added where the section has none, and the other attributes stay.
    for (sdp_attribute& a : m->attributes)
        if (std::strcmp(a.name, "control") == 0) a.value = control;
    return 0;
}

// The sections behind the deleted one move down: after deleting index 1, the former index 2 is 1.
// Track ids do not change, so they are the steadier way to refer to a section.
int CSdpParser::delMedia(int mediaIndex) {
    auto& list = m_internal->m_sdp_session->media;
    if (mediaIndex < 0) return -1;
    int i = 0;
    for (auto it = list.begin(); it != list.end(); ++it, ++i) {
        if (i == mediaIndex) {
            list.erase(it);
            return 0;
        }
    }
    return -1;
}

int CSdpParser::addAttributeToMedia(int mediaIndex, const char* name, const char* value) {
    return addAttributeToMediaEx(mediaIndex, name, value, true);
}

int CSdpParser::addAttributeToMediaEx(int mediaIndex, const char* name, const char* value, bool unique) {
    if (!name || !*name) return -1;
    sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    // The control attribute follows the track id, so only addMedia and modifyMedia may set it.
    // Changing it here would leave the control field with the old text.
    if (!m || std::strcmp(name, "control") == 0) return -1;
    return addAttribute(self(this), m->attributes, name, value, unique);
}

int CSdpParser::addConnectionToMedia(int mediaIndex, const char* addr, unsigned char ttl, int count,
                                     const char* netType, const char* addrType) {
    if (!addr || !*addr) return -1;
    sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return -1;
    sdp_conn k;
    if (makeConnection(k, addr, ttl, count, netType, addrType) < 0) return -1;
    m->conns.push_back(k);
    return 0;
}

// A bad index is ignored silently, since there is no return value to report it.
void CSdpParser::cleanConnectionToMedia(int mediaIndex) {
    sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (m) m->conns.clear();
}

int CSdpParser::setMediaPort(int mediaIndex, unsigned short port) {
    sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return -1;
    m->port = port;
    return 0;
}

// A null protocol empties the field and succeeds. Otherwise the result is the one the bounded copy
// reports.
int CSdpParser::setMediaProtocol(int mediaIndex, const char* protocol) {
    sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return -1;
    if (!protocol) {
        sdp_parser_strncpy(m->protocol, protocol, sizeof(m->protocol));  // empties it
        return 0;
    }
    return sdp_parser_strncpy(m->protocol, protocol, sizeof(m->protocol));
}

int CSdpParser::addKeyToMedia(int mediaIndex, const char* method, const char* data) {
    sdp_key k;
    if (makeKey(k, method, data) < 0) return -1;
    sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return -1;
    m->key = k;
    return 0;
}

bool CSdpParser::modifyRtpMapAttribute(int mediaIndex, int ptIndex, int newPt, const char* newName,
                                       int newSampleRate) {
    // A negative number or a null name means "keep the current one", so at least one argument has
    // to ask for a change. A rate of 0 passes this check but keeps the current rate further down,
    // where only values from 1 on are taken.
    if (newPt < 0 && !newName && newSampleRate < 0) {
        CV_LOG(LOG_ERR, "[%p], input param fail, pt:%d, name:%p, sampleRate:%d \n", self(this), newPt,
               static_cast<const void*>(newName), newSampleRate);
        return false;
    }
    sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) {
        CV_LOG(LOG_ERR, "[%p], not found meida, meidaIndex:%d \n", self(this), mediaIndex);
        return false;
    }
    const unsigned ptSize = static_cast<unsigned>(m->payload_types.size());
    const unsigned fmtSize = static_cast<unsigned>(m->formats.size());
    // ptIndex is used on both payload_types and formats, so it must be inside both. The sign is
    // tested before the casts, which would turn a negative index into a large one.
    if (ptSize == 0 || ptIndex < 0 || static_cast<unsigned>(ptIndex) >= ptSize ||
        static_cast<unsigned>(ptIndex) >= fmtSize) {
        CV_LOG(LOG_ERR, "[%p], ptindex invalid, ptindex: %u, ptsize: %u, ptfmtsize: %u \n", self(this),
               static_cast<unsigned>(ptIndex), ptSize, fmtSize);
        return false;
    }
    // The current number, name and rate are read before anything is written. The name is looked up
    // by the current number, and that search would miss once the number had been replaced.
    const int curPt = getPayloadType(mediaIndex, static_cast<unsigned>(ptIndex));
    if (curPt < 0) {
        CV_LOG(LOG_ERR, "[%p], pt not found, mediaIndex:%d, ptIndex:%d \n", self(this), mediaIndex, ptIndex);
        return false;
    }
    char curName[128] = {};
    if (getPayloadNameByType(mediaIndex, curPt, curName, sizeof(curName)) < 1) {
        CV_LOG(LOG_ERR, "[%p], encodeName not found, mediaIndex:%d, curPt:%d, encodeName:%s \n", self(this),
               mediaIndex, curPt, curName);
        return false;
    }
    const int curRate = getSampleRateByName(mediaIndex, curName, static_cast<int>(std::strlen(curName)));
    if (curRate < 0) {
        CV_LOG(LOG_ERR, "[%p], freq not found, mediaIndex:%d, encodeName:%s \n", self(this), mediaIndex, curName);
        return false;
    }
    // The new name gets the same limit as the current one, 127 characters. With three numbers of
    // at most 11 characters each, a blank and two slashes the value needs at most 163 characters,
    // well inside its 256 bytes.
    if (newName && !fitsField(newName, sizeof(curName))) return false;
    if (newPt >= 0) {
        m->payload_types[static_cast<size_t>(ptIndex)] = newPt;
        auto f = m->formats.begin();
        std::advance(f, ptIndex);
        *f = std::to_string(newPt);
    }
    // The rtpmap at that position; its channel count is kept.
    sdp_attribute* target = nullptr;
    int i = 0;
    for (sdp_attribute& a : m->attributes) {
        if (!isRtpmapName(a.name)) continue;
        if (i++ == ptIndex) {
            target = &a;
            break;
        }
    }
    if (!target) return false;
    int channels = -1;
    {
        CStrParser c;
        int32_t pt = -1;
        // Each step moves the cursor over one part, so the order must follow the text: number,
        // name, rate, then the second slash. If any part is missing, channels stays -1 and no
        // channel part is written back.
        if (rtpmapPayload(c, target->value, pt) && rtpmapName(c, nullptr, 0) >= 0 && rtpmapRate(c) >= 0 &&
            c.Expect('/') == 0) {
            int32_t ch = 0;
            if (c.ConsumeInt32(ch) == 0) channels = ch;
        }
    }
    char value[256];
    // Each part not given is taken from the current value. "96 opus/48000/2" with a new number
    // 111, no name and rate -1 becomes "111 opus/48000/2".
    const int pt = newPt >= 0 ? newPt : curPt;
    const char* name = newName ? newName : curName;
    const int rate = newSampleRate >= 1 ? newSampleRate : curRate;
    if (channels >= 0)
        std::snprintf(value, sizeof(value), "%d %s/%d/%d", pt, name, rate, channels);
    else
        std::snprintf(value, sizeof(value), "%d %s/%d", pt, name, rate);
    target->value = value;
    return true;
}

// ---- media getters ----

int CSdpParser::getMediaTotal() { return static_cast<int>(m_internal->m_sdp_session->media.size()); }

const char* CSdpParser::getMediaAttrByIndex(int mediaIndex, const char* name, int n) {
    if (!name || !*name) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", self(this));
        return nullptr;
    }
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return nullptr;
    int i = 0;
    for (const sdp_attribute& a : m->attributes) {
        if (std::strcmp(a.name, name) != 0) continue;
        if (i++ == n) return a.value.c_str();
    }
    return nullptr;
}

// The pointer leads into the section's own control text and ends with the section. A section
// without a control text gives null, just as a bad index does.
const char* CSdpParser::getMediaURLByIndex(int mediaIndex) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m || m->control.empty()) return nullptr;
    return m->control.c_str();
}

// Compares the whole text, so "trackID=1" matches but a full URL ending in it does not, unless the
// section's control text is that full URL.
int CSdpParser::getTrackIdByURL(const char* url) {
    if (!url || !*url) return -1;
    for (const sdp_media& m : m_internal->m_sdp_session->media)
        if (m.control == url) return m.track_id;
    return -1;
}

int CSdpParser::getMediaTypeByIndex(int mediaIndex) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return 5;
    // The position in this table is the returned code, so entries must not be reordered. 5 covers
    // both an unknown kind and a missing section. The compare is case-sensitive.
    static const char* const kinds[5] = {"audio", "video", "text", "application", "message"};
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(m->media, kinds[i]) == 0) return i;
    return 5;
}

namespace {

// The text must be in upper case, because subType searches in an upper-case copy of the value.
struct SubTypeRule {
    const char* text;
    int result;
};

// Only the first rtpmap of a section is examined, and it settles the search: if no rule fits, the
// answer is none even when later sections would match. A section of the right kind without any
// rtpmap is passed over.
int subType(const sdp_session& s, const char* kind, const SubTypeRule* rules, int count, int none,
            int& mediaIndex) {
    int index = 0;
    for (const sdp_media& m : s.media) {
        if (std::strcmp(m.media, kind) == 0) {
            for (const sdp_attribute& a : m.attributes) {
                if (std::strcmp(a.name, "rtpmap") != 0) continue;
                const std::string up = upperCopy(a.value);
                for (int r = 0; r < count; ++r) {
                    if (up.find(rules[r].text) != std::string::npos) {
                        // The index counts all sections, not only those of the wanted kind, so it
                        // can be given to the other getters. With audio first and video second, a
                        // video hit gives 1. Without a hit mediaIndex is not written.
                        mediaIndex = index;
                        return rules[r].result;
                    }
                }
                return none;
            }
        }
        ++index;
    }
    return none;
}

} // namespace

int CSdpParser::getVideoSubType(int& mediaIndex) {
    // The rules are tried in order as plain substrings, so SVAC2 must stand before SVAC, which it
    // contains. The row count passed below has to follow any change to this table.
    static const SubTypeRule rules[] = {{"H264", 0}, {"MP4", 1},  {"H265", 2}, {"SVAC2", 5},
                                        {"SVAC", 3}, {"MPV", 4},  {"MPEG2", 4}};
    return subType(*m_internal->m_sdp_session, "video", rules, 7, 7, mediaIndex);
}

int CSdpParser::getAudioSubType(int& mediaIndex) {
    // "96 opus/48000/2" is compared in upper case and gives 4. Two names share the result 2, so
    // the code alone does not tell which of them was in the text.
    static const SubTypeRule rules[] = {{"PCMU", 0},          {"PCMA", 1}, {"MP4A-LATM", 2},
                                        {"MPEG4-GENERIC", 2}, {"MPA", 3},  {"OPUS", 4}};
    return subType(*m_internal->m_sdp_session, "audio", rules, 6, 5, mediaIndex);
}

int CSdpParser::getConnListOfMediaByIndex(int mediaIndex, std::list<sdp_conn>& conns) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m || m->conns.empty()) return -1;
    conns.insert(conns.end(), m->conns.begin(), m->conns.end());
    return 0;
}

int CSdpParser::getMediaPortByIndex(int mediaIndex) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    return m ? static_cast<int>(m->port) : -1;
}

// fps starts at 0 and stays there when no video section has a readable rate. Without check that
// still returns 0, so such a caller must test fps itself. If the session has no media at all, pt
// is not written.
int CSdpParser::getfps(int& pt, float& fps, bool check) {
    fps = 0.0f;
    bool found = false;
    const sdp_session& s = *m_internal->m_sdp_session;
    for (const sdp_media& m : s.media) {
        if (std::strcmp(m.media, "video") != 0) continue;
        pt = m.payload_types.empty() ? 0 : m.payload_types.front();
        for (const sdp_attribute& a : m.attributes) {
            if (std::strcmp(a.name, "framerate") != 0) continue;
            const char* p = a.value.c_str();
            char* end = nullptr;
            const float v = std::strtof(p, &end);
            // strtof also accepts words such as "inf" and "nan", so a finite result is required
            // besides a conversion. An unreadable attribute is skipped and the next one is tried.
            if (end == p || !std::isfinite(v)) continue;  // not a readable rate
            fps = v;
            found = true;
            // Leaves only the attribute loop. The sections after this one are still visited, and a
            // later video section with a readable rate overrides this one.
            break;
        }
    }
    if (!found && !s.media.empty()) {
        const sdp_media& first = s.media.front();
        pt = first.payload_types.empty() ? 0 : first.payload_types.front();
    }
    if (check) {
        // The rate is rounded up before the test, so 0.5 counts as 1 and is accepted, while 100.2
        // counts as 101 and is refused. A refused or missing rate becomes 30 and the result is -1.
        const float up = std::ceil(fps);
        if (!found || up < 1.0f || up > 100.0f) {
            fps = 30.0f;
            return -1;
        }
    }
    return 0;
}

// The return code can be dropped, because the checked call has already put 30 into fps on failure.
// Fractions round up: 29.97 gives 30.
int CSdpParser::getfps(int& pt) {
    float fps = 0.0f;
    getfps(pt, fps, true);
    return static_cast<int>(std::ceil(fps));
}

// Here n is a position in the section's payload list, not a payload number. A position past the
// end gives -1, as does a missing section.
int CSdpParser::getPayloadType(int mediaIndex, unsigned int n) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) {
        CV_LOG(LOG_ERR, "[%p], media invalid \n", self(this));
        return -1;
    }
    if (m->payload_types.empty() || n >= m->payload_types.size()) {
        CV_LOG(LOG_ERR, "[%p], ptindex invalid, ptsize: %u\n", self(this),
               static_cast<unsigned>(m->payload_types.size()));
        return -1;
    }
    return m->payload_types[n];
}

unsigned int CSdpParser::getPayloadNum(int mediaIndex) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    return m ? static_cast<unsigned int>(m->payload_types.size()) : 0u;
}

int CSdpParser::getAllPayloadType(int mediaIndex, std::list<std::string>& formats) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return -1;
    // Replaces the content of the caller's list, whereas the connection getters append to theirs.
    // The entries are the format texts, which need not be numbers.
    formats.assign(m->formats.begin(), m->formats.end());
    return 0;
}

const char* CSdpParser::getMediaProtocol(int mediaIndex) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) {
        CV_LOG(LOG_ERR, "[%p], media invalid \n", self(this));
        return nullptr;
    }
    return m->protocol;
}

// Here n counts the rtpmap-like attributes, which need not line up with the payload list when some
// payloads have no rtpmap. The result is the length of the name, or -1 when it does not fit the
// buffer.
int CSdpParser::getPayloadName(int mediaIndex, int n, char* name, int width) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m || n < 0) {
        CV_LOG(LOG_ERR, "[%p], media invalid \n", self(this));
        return -1;
    }
    const sdp_attribute* a = nthRtpmap(*m, n);
    if (!a) return -1;
    CStrParser c;
    int32_t pt = -1;
    if (!rtpmapPayload(c, a->value, pt)) return -1;
    return rtpmapName(c, name, width);
}

int CSdpParser::getPayloadNameByType(int mediaIndex, int pt, char* name, int width) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) {
        CV_LOG(LOG_ERR, "[%p], media invalid \n", self(this));
        return -1;
    }
    const sdp_attribute* a = rtpmapOfType(*m, pt);
    if (!a) return -1;
    CStrParser c;
    int32_t v = -1;
    // rtpmapOfType used a cursor of its own, so the number is read again to bring this one to the
    // name. It was readable during the search, so the result needs no check.
    rtpmapPayload(c, a->value, v);
    return rtpmapName(c, name, width);
}

// The length is passed separately, so the name need not end with a terminator, but it must match
// the encoding name completely.
int CSdpParser::getPayloadTypeByName(int mediaIndex, const char* name, int length) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) {
        CV_LOG(LOG_ERR, "[%p], media invalid \n", self(this));
        return -1;
    }
    CStrParser c;
    const sdp_attribute* a = rtpmapOfName(*m, name, length, c);
    if (!a) return -1;
    int32_t pt = -1;
    rtpmapPayload(c, a->value, pt);
    return pt;
}

int CSdpParser::getSampleRateByName(int mediaIndex, const char* name, int length) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) {
        CV_LOG(LOG_ERR, "[%p], media invalid \n", self(this));
        return -1;
    }
    CStrParser c;
    const sdp_attribute* a = rtpmapOfName(*m, name, length, c);
    if (!a) return -1;
    // rtpmapOfName leaves the cursor behind the name.
    const int rate = rtpmapRate(c);
    // An entry with the name but no rate gives 0; -1 is left for a missing section or an unknown
    // name. modifyRtpMapAttribute depends on this difference, since it refuses only negative
    // rates.
    return rate < 0 ? 0 : rate;
}

int CSdpParser::getSampleRate(int mediaIndex) { return getSampleRate(mediaIndex, 0); }

namespace {
// Accepts null, so that the callers can hand over the result of a search directly. The name is
// stepped over without being stored, so its length does not matter. A missing rate gives -1 here,
// not 0.
int rateOf(const sdp_attribute* a) {
    if (!a) return -1;
    CStrParser c;
    int32_t pt = -1;
    if (!rtpmapPayload(c, a->value, pt)) return -1;
    if (rtpmapName(c, nullptr, 0) < 0) return -1;
    return rtpmapRate(c);
}
} // namespace

int CSdpParser::getSampleRate(int mediaIndex, int n) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) {
        CV_LOG(LOG_ERR, "[%p], no media-obj found for media_index[%d]\n", self(this), mediaIndex);
        return -1;
    }
    return rateOf(nthRtpmap(*m, n));
}

int CSdpParser::getSampleRateByType(int mediaIndex, int pt) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) {
        CV_LOG(LOG_ERR, "[%p], no media-obj found for media_index[%d]\n", self(this), mediaIndex);
        return -1;
    }
    return rateOf(rtpmapOfType(*m, pt));
}

int CSdpParser::getAudioChannelTotal(int mediaIndex) { return getAudioChannelTotal(mediaIndex, 0); }

int CSdpParser::getAudioChannelTotal(int mediaIndex, int n) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m || std::strcmp(m->media, "audio") != 0) return -1;
    int i = 0;
    const sdp_attribute* hit = nullptr;
    for (const sdp_attribute& a : m->attributes) {
        if (std::strcmp(a.name, "rtpmap") != 0) continue;
        if (i++ == n) {
            hit = &a;
            break;
        }
    }
    // An audio section falls back to one channel whenever the count is missing or unreadable; -1
    // is kept for a section that is missing or not audio.
    if (!hit) return 1;
    // "<pt> <name>/<rate>/<channels>", the name at most 63 characters.
    CStrParser c;
    const std::string& v = hit->value;
    if (c.Attach(v.data(), static_cast<int>(v.size())) < 0) return 1;
    int32_t pt = 0, rate = 0, channels = 0;
    c.ConsumeWhitespaceInLine();
    if (c.ConsumeInt32(pt) < 0) return 1;
    c.ConsumeWhitespaceInLine();
    char name[64];
    // Only the slash ends the name here. An empty name or one without a slash behind it cannot be
    // followed by a rate, so the fallback applies.
    if (c.ConsumeSentence("/", name, sizeof(name)) < 1 || !c.CheckPrevChar('/')) return 1;
    c.ConsumeWhitespaceInLine();
    // "0 PCMU/8000" ends after the rate, finds no second slash and gives 1. "96 opus/48000/2" goes
    // on and gives 2.
    if (c.ConsumeInt32(rate) < 0 || c.Expect('/') < 0) return 1;
    c.ConsumeWhitespaceInLine();
    if (c.ConsumeInt32(channels) < 0) return 1;
    return channels;
}

CSdpParser::SendRecvAttr CSdpParser::getSendRecvAttr(int mediaIndex) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return sdpNoMedia;
    // The first of the three direction attributes decides, in the order of the text. A section
    // with none of them counts as sending and receiving.
    for (const sdp_attribute& a : m->attributes) {
        if (std::strcmp(a.name, "sendrecv") == 0) return sdpSendRecv;
        if (std::strcmp(a.name, "sendonly") == 0) return sdpSendOnly;
        if (std::strcmp(a.name, "recvonly") == 0) return sdpRecvOnly;
    }
    return sdpSendRecv;
}

const char* CSdpParser::getMediaFmtpByPayload(int mediaIndex, int pt) {
    // Must come before the cast below, which would turn a negative number into a large unsigned
    // one that a value could match.
    if (pt < 0) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", self(this));
        return nullptr;
    }
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return nullptr;
    CStrParser c;
    for (const sdp_attribute& a : m->attributes) {
        if (std::strcmp(a.name, "fmtp") != 0 || a.value.empty()) continue;
        if (c.Attach(a.value.data(), static_cast<int>(a.value.size())) < 0) continue;
        uint32_t v = 0;
        // Returns the whole value, payload number included: for 96 the caller gets "96
        // packetization-mode=1" and has to step over the number.
        if (c.ConsumeUint32(v) == 0 && v == static_cast<uint32_t>(pt)) return a.value.c_str();
    }
    return nullptr;
}

const char* CSdpParser::getMediaSsrc(int mediaIndex) {
    const sdp_media* m = mediaAt(*m_internal->m_sdp_session, mediaIndex);
    if (!m) return nullptr;
    // An ssrc attribute without a value is passed over in favour of a later one that has text.
    for (const sdp_attribute& a : m->attributes)
        if (std::strcmp(a.name, "ssrc") == 0 && !a.value.empty()) return a.value.c_str();
    return nullptr;
}

namespace {

// Fifth blank-separated word of a source-filter value into out (64 bytes).
bool sourceOf(const std::string& value, char* out) {
    CStrParser c;
    if (c.Attach(value.data(), static_cast<int>(value.size())) < 0) return false;
    char word[64];
    // Each pass overwrites the word, so the fifth one remains: after the mode, network type,
    // address type and destination comes the source. A word of 64 or more characters makes the
    // whole value unusable.
    for (int i = 0; i < 5; ++i) {
        c.ConsumeWhitespaceInLine();
        if (c.ConsumeSentence(" ", word, sizeof(word)) < 0) return false;
    }
    if (!word[0]) return false;
    // Copies the full 64 bytes, so out must be at least that large. It is written only on success,
    // and a failed attempt leaves the earlier content.
    std::memcpy(out, word, sizeof(word));
    return true;
}

} // namespace

// A filter on the session wins over one on the media section, and a negative index asks for the
// session alone. The result lies in a buffer of this parser that the next successful call
// overwrites, so copy it before calling again.
const char* CSdpParser::getSourceFilterUnicastAddr(int mediaIndex) {
    char* out = m_internal->m_sourceFilter;
    sdp_session& s = *m_internal->m_sdp_session;
    for (const sdp_attribute& a : s.attributes)
        if (std::strcmp(a.name, "source-filter") == 0 && sourceOf(a.value, out)) return out;
    if (mediaIndex < 0) return nullptr;
    const sdp_media* m = mediaAt(s, mediaIndex);
    if (!m) {
        CV_LOG(LOG_ERR, "[%p], media index %d not found\n", self(this), mediaIndex);
        return nullptr;
    }
    for (const sdp_attribute& a : m->attributes)
        if (std::strcmp(a.name, "source-filter") == 0 && sourceOf(a.value, out)) return out;
    return nullptr;
}

} // namespace Corvalent
} // namespace Norvi

// ---- audio sample-rate codes ----

namespace {
struct FreqCode {
    unsigned char code;
    unsigned int hz;
};
// Both directions search this table row by row, so the rows need no sorting, but each code and
// each rate must stay unique for a conversion to be reversible. The codes do not rise with the
// rate: 13 is 64000 and 14 is 25600.
const FreqCode kFreqCodes[14] = {{1, 4000},   {2, 8000},   {3, 11025},   {4, 16000},   {5, 20000},
                                 {6, 22050},  {7, 32000},  {8, 44100},   {9, 48000},   {10, 96000},
                                 {11, 128000}, {12, 192000}, {13, 64000}, {14, 25600}};
} // namespace

extern "C" unsigned char freq2freqcode(int freq) {
    for (const FreqCode& f : kFreqCodes)
        if (static_cast<long long>(f.hz) == freq) return f.code;
    // 15 is not a code in the table, so it marks an unknown rate, and freqcode2freq turns it into
    // 0.
    return 15;
}

// Gives 0 for any code outside 1 to 14. As no row has the rate 0, the caller can tell it from a
// real one.
extern "C" unsigned int freqcode2freq(int code) {
    for (const FreqCode& f : kFreqCodes)
        if (f.code == code) return f.hz;
    return 0;
}
