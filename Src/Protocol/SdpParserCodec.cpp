// SDP line codec: the session model read from text line by line and written
// back in the fixed line order of SdpLineTable.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"
#include "Protocol/SdpParserInternal.h"

namespace Norvi {
namespace Corvalent {

using Quorvane::CStrParser;

namespace {

// Seconds between 1900 (NTP) and 1970.
constexpr uint64_t kNtpOffset = 2208988800ull;

// Capacity handed to the cursor for free texts.
constexpr int kTextCapacity = kSdpTextMax + 1;

// State handed to each line parser: the session being filled, the cursor standing just after the
// '=', and the Internal whose m_line is the shared scratch buffer for long texts. A parser must
// copy its text out of m_line before it reads the next one.
struct ParseCtx {
    CSdpParser::Internal& in;
    sdp_session& s;
    CStrParser& c;
    // Decides which section a line belongs to. It is null until an m= line has been accepted, so
    // i=, c=, b=, k= and a= lines go to the session before that and to the newest media after it.
    sdp_media* lastMedia() { return s.media.empty() ? nullptr : &s.media.back(); }
};

// Token of a field of width w: up to a blank, a tab or the line end, at least
// one character; blanks after it are skipped. A tab separates as a blank does,
// so no token keeps one (a rebuilt line reads back the same).
bool readToken(CStrParser& c, char* buf, int w) {
    if (c.ConsumeSentence(" \t\r\n", buf, w) < 1) return false;
    c.ConsumeWhitespaceInLine();
    return true;
}

// Token that must be ended by a blank (more fields follow on the line).
bool readTokenBeforeBlank(CStrParser& c, char* buf, int w) {
    // ConsumeSentence also consumes the delimiter that ended the token, so the previous character
    // tells a blank or tab from a line end. A token ended by the line end is refused because the
    // line lacks its remaining fields.
    if (c.ConsumeSentence(" \t\r\n", buf, w) < 1 || !(c.CheckPrevChar(' ') || c.CheckPrevChar('\t')))
        return false;
    c.ConsumeWhitespaceInLine();
    return true;
}

// Rest of the line; its length (0 for an empty rest), -1 when it does not fit.
int readRest(CStrParser& c, char* buf, int w) { return c.ConsumeSentence("\r\n", buf, w); }

// Text up to `end` within the line, at least one character.
bool readUpTo(CStrParser& c, char end, char* buf, int w) {
    // The line ends are delimiters too, so a missing `end` cannot pull in text from the next line.
    // The check of the previous character then tells which delimiter stopped the read.
    const char delims[4] = {end, '\r', '\n', '\0'};
    return c.ConsumeSentence(delims, buf, w) >= 1 && c.CheckPrevChar(end);
}

// One blank, then any further blanks.
bool blank(CStrParser& c) {
    if (c.Expect(' ') < 0) return false;
    c.ConsumeWhitespaceInLine();
    return true;
}

// A format that is a payload number: decimal digits only, within int.
bool decimalFormat(const char* s, int32_t& value) {
    if (!*s) return false;
    int64_t v = 0;
    for (const char* p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Checked after every digit, so v stays far below the int64_t limit however long the text
        // is. "2147483647" passes and "2147483648" is refused; value is written only on success.
        if (v > INT32_MAX) return false;
    }
    value = static_cast<int32_t>(v);
    return true;
}

// Number after "trackID=" (any letter case) in a control value; -1 when absent.
int32_t trackIdOf(const std::string& control) {
    // A cursor of its own keeps the line cursor in place while the value is searched. For
    // "stream/trackID=2" the search stops at the 't', the 8 characters of "trackID=" are passed
    // and 2 is read. A missing number also gives -1.
    CStrParser c;
    if (c.Attach(control.data(), static_cast<int>(control.size())) < 0) return -1;
    if (c.LocateStringCase("trackID=") < 0) return -1;
    c.ConsumeLength(8);
    int32_t id = -1;
    if (c.ConsumeInt32(id) < 0) return -1;
    return id;
}

bool parseVersion(ParseCtx& x) {
    int32_t v = 0;
    if (x.c.ConsumeInt32(v) < 0) {
        CV_LOG(LOG_ERR, "sdp_parse_version error\n");
        return false;
    }
    x.s.version = static_cast<uint32_t>(v);
    return true;
}

bool parseOrigin(ParseCtx& x) {
    // Filled in a local and stored only once every field has been read, so a malformed o= line
    // leaves the earlier origin, at first the default from sdpNewSession, untouched. A later good
    // o= line replaces it.
    sdp_origin o;
    CStrParser& c = x.c;
    if (!readTokenBeforeBlank(c, o.user, sizeof(o.user))) return false;
    if (c.ConsumeUint64(o.sess_id) < 0 || !blank(c)) return false;
    if (c.ConsumeUint64(o.sess_version) < 0 || !blank(c)) return false;
    if (!readTokenBeforeBlank(c, o.net_type, sizeof(o.net_type))) return false;
    if (!readTokenBeforeBlank(c, o.addr_type, sizeof(o.addr_type))) return false;
    if (c.ConsumeIpAddr(o.addr, sizeof(o.addr)) < 0) return false;
    x.s.origin = o;
    return true;
}

bool parseName(ParseCtx& x) {
    // Read into a temporary of the same size, so an empty or too long s= line keeps the current
    // name, which starts as "-".
    char name[sizeof(x.s.name)];
    if (readRest(x.c, name, sizeof(name)) < 1) return false;
    std::memcpy(x.s.name, name, sizeof(name));
    return true;
}

bool parseInfo(ParseCtx& x) {
    sdp_media* m = x.lastMedia();
    std::string& info = m ? m->info : x.s.info;
    if (!info.empty()) return false;  // the first i= of a section wins
    // m_line is overwritten by each long text. The length check comes before the assign because -1
    // cast to size_t would become a huge count.
    const int n = readRest(x.c, x.in.m_line, kTextCapacity);
    if (n < 1) return false;
    info.assign(x.in.m_line, static_cast<size_t>(n));
    return true;
}

bool parseUri(ParseCtx& x) {
    const int n = readRest(x.c, x.in.m_line, kTextCapacity);
    if (n < 1) return false;
    // Unlike i=, a later u= line replaces the earlier one.
    x.s.uri.assign(x.in.m_line, static_cast<size_t>(n));
    return true;
}

bool parseEmail(ParseCtx& x) {
    const int n = readRest(x.c, x.in.m_line, kTextCapacity);
    if (n < 1) return false;
    // Each e= line adds an entry, and buildEmails writes them back in the same order.
    x.s.emails.emplace_back(x.in.m_line, static_cast<size_t>(n));
    return true;
}

bool parsePhone(ParseCtx& x) {
    const int n = readRest(x.c, x.in.m_line, kTextCapacity);
    if (n < 1) return false;
    x.s.phones.emplace_back(x.in.m_line, static_cast<size_t>(n));
    return true;
}

bool parseConnection(ParseCtx& x) {
    CStrParser& c = x.c;
    sdp_conn conn;
    if (!readTokenBeforeBlank(c, conn.net_type, sizeof(conn.net_type))) return false;
    if (!readTokenBeforeBlank(c, conn.addr_type, sizeof(conn.addr_type))) return false;
    // Looks ahead for a '/' to choose the form, then goes back so that the address can be read
    // from its start. For IP4, an address followed by "/127/3" gives ttl 127 and addr_count 3,
    // "/127" gives 127 and 1, and no suffix gives 0 and 0.
    const int here = c.GetCurOffset();
    const bool slash = c.LocateStringInLine("/") >= 0;
    c.LocateOffset(here);
    if (slash) {
        // The address runs to the '/'; an address holds no blank or tab.
        if (c.ConsumeSentence("/ \t\r\n", conn.addr, sizeof(conn.addr)) < 1 || !c.CheckPrevChar('/')) return false;
        if (strcasecmp(conn.addr_type, "IP6") == 0) {
            // IPv6 multicast has no TTL: the number is the address count (RFC 4566 5.7).
            int32_t count = 0;
            if (c.ConsumeInt32(count) < 0) return false;
            conn.ttl = 0;
            conn.addr_count = count;
        } else {
            uint16_t ttl = 0;
            // The TTL field is 8 bits (RFC 4566): a larger value is refused, not wrapped.
            if (c.ConsumeUint16(ttl) < 0 || ttl > 255) return false;
            conn.ttl = static_cast<uint8_t>(ttl);
            // One address is the default; the second number is optional, and if it cannot be read
            // the count stays 1.
            conn.addr_count = 1;
            if (c.Expect('/') == 0) {
                int32_t count = 0;
                if (c.ConsumeInt32(count) == 0) conn.addr_count = count;
            }
        }
    } else {
        // Up to a blank, a tab or the line end: an IPv6 address keeps its colons.
        if (c.ConsumeSentence(" \t\r\n", conn.addr, sizeof(conn.addr)) < 0) return false;
        conn.ttl = 0;
        // Zero records that no suffix was given, and buildConnections then writes none.
        conn.addr_count = 0;
    }
    // The entry is added only after all its fields were accepted, so a refused c= line leaves both
    // lists as they were.
    sdp_media* m = x.lastMedia();
    (m ? m->conns : x.s.conns).push_back(conn);
    return true;
}

bool parseBandwidth(ParseCtx& x) {
    sdp_bandwidth b;
    // For "AS:128" the type is "AS" and the value 128. The type is kept as text, so unknown types
    // are stored and written back as well.
    if (!readUpTo(x.c, ':', b.type, sizeof(b.type))) return false;
    if (x.c.ConsumeUint64(b.value) < 0) return false;
    sdp_media* m = x.lastMedia();
    (m ? m->bandwidths : x.s.bandwidths).push_back(b);
    return true;
}

bool parseTime(ParseCtx& x) {
    sdp_time t;
    if (x.c.ConsumeUint64(t.start) < 0 || !blank(x.c)) return false;
    if (x.c.ConsumeUint64(t.stop) < 0) return false;
    // Only the two numbers are kept; sdpParseText skips whatever else stands on the line.
    x.s.times.push_back(t);
    return true;
}

bool parseZone(ParseCtx& x) {
    if (!x.s.zones.empty()) return false;  // the first z= line wins
    // Reads pairs until the line ends: "10 -1h 20 0" gives {10, "-1h"} and {20, "0"}. The offset
    // stays text, which preserves its unit. Pairs go straight into the session, so those read
    // before a malformed one remain. Every exit returns false, which has no effect because
    // lineStep ignores the result.
    for (;;) {
        sdp_zone z;
        if (x.c.ConsumeUint64(z.time) < 0 || !blank(x.c)) return false;
        if (!readToken(x.c, z.offset, sizeof(z.offset))) return false;
        x.s.zones.push_back(z);
        // readToken has consumed the delimiter, so a line end shows up as the previous character.
        // Without this test the loop would look for another pair beyond the line.
        if (x.c.CheckPrevChar('\r') || x.c.CheckPrevChar('\n')) return false;  // end of the line
    }
}

bool parseKey(ParseCtx& x) {
    sdp_media* m = x.lastMedia();
    sdp_key& key = m ? m->key : x.s.key;
    // A non-empty method marks the key as set. Because the key is stored only at the end, a k=
    // line that fails does not block a later good one.
    if (key.method[0]) return false;  // the first k= wins
    sdp_key k;
    if (x.c.ConsumeWord(k.method, sizeof(k.method)) < 1) return false;
    // The data part is optional: "prompt" alone leaves data empty, and so does "prompt:", since a
    // rest of length 0 is accepted.
    if (x.c.Expect(':') == 0) {
        const int n = readRest(x.c, x.in.m_line, kTextCapacity);
        if (n < 0) return false;
        k.data.assign(x.in.m_line, static_cast<size_t>(n));
    }
    key = k;
    return true;
}

bool parseAttribute(ParseCtx& x) {
    CStrParser& c = x.c;
    sdp_attribute a;
    // Splits at the first ':' only: "rtpmap:96 H264/90000" gives the name "rtpmap" and the value
    // "96 H264/90000". A flag such as "sendrecv" has an empty value. A blank also ends the name,
    // and then no value is read.
    if (c.ConsumeSentence(": \t\r\n", a.name, sizeof(a.name)) < 1) return false;
    if (c.CheckPrevChar(':')) {
        const int n = readRest(c, x.in.m_line, kTextCapacity);
        if (n < 0) return false;
        a.value.assign(x.in.m_line, static_cast<size_t>(n));
    }
    sdp_media* m = x.lastMedia();
    if (m) {
        // The exact, case-sensitive name "control" of a media section is also copied to control
        // and track_id, and a later one overrides it. This must happen before the attribute is
        // moved into the list, since its value is gone afterwards.
        if (std::strcmp(a.name, "control") == 0) {
            m->control = a.value;
            m->track_id = trackIdOf(a.value);
        }
        // The control attribute is stored here as well because buildAttributes writes from this
        // list and not from the control field.
        m->attributes.push_back(std::move(a));
    } else {
        x.s.attributes.push_back(std::move(a));
    }
    return true;
}

bool parseMedia(ParseCtx& x) {
    CStrParser& c = x.c;
    // Built in a local, so a refused m= line adds no half-filled section. "audio 49170/2 RTP/AVP 0
    // 96" gives port 49170, port_count 2, protocol "RTP/AVP" and the formats "0" and "96".
    sdp_media m;
    // Stays -1 until a control attribute with a track number is read.
    m.track_id = -1;
    if (!readTokenBeforeBlank(c, m.media, sizeof(m.media))) return false;
    if (c.ConsumeUint32(m.port) < 0) return false;
    m.port_count = 1;
    if (c.Expect('/') == 0) {
        int32_t count = 0;
        if (c.ConsumeInt32(count) < 0) return false;
        // A count below 1 is raised to 1, so "/0" reads like a port without a count.
        m.port_count = count < 1 ? 1u : static_cast<uint32_t>(count);
    }
    if (!blank(c)) return false;
    if (!readTokenBeforeBlank(c, m.protocol, sizeof(m.protocol))) return false;
    for (;;) {
        const int n = c.ConsumeWord(x.in.m_line, kTextCapacity);
        // At least one format is required, since this also applies to the first pass.
        if (n < 1) return false;
        int32_t pt = 0;
        // Numeric formats go into both lists, others into formats only. The two lists can
        // therefore differ in length and must not be matched by index.
        if (decimalFormat(x.in.m_line, pt)) m.payload_types.push_back(pt);
        m.formats.emplace_back(x.in.m_line, static_cast<size_t>(n));
        if (!blank(c)) break;
    }
    // From here on lastMedia returns this section, so the lines that follow are filed under it.
    x.s.media.push_back(std::move(m));
    return true;
}

// ---- build ----

// Appends one line and its line end. Lines are written whole: nothing that was
// stored is cut on the way out.
void putLine(std::string& out, const char* text) {
    out += text;
    out += "\r\n";
}

// Used for texts of free length, which are appended directly and need no fixed line buffer.
void putLine(std::string& out, char letter, const std::string& text) {
    out += letter;
    out += '=';
    out += text;
    out += "\r\n";
}

// Reverses parseConnection: addr_count decides which suffix is written. An empty session list
// yields a default c= line, while an empty media list writes nothing.
void buildConnections(std::string& out, const std::list<sdp_conn>& conns, bool sessionDefault) {
    if (conns.empty()) {
        if (sessionDefault) out += "c=IN IP4 0.0.0.0\r\n";
        return;
    }
    char line[256];
    for (const sdp_conn& k : conns) {
        if (strcasecmp(k.addr_type, "IP4") == 0) {
            // A count of 3 with ttl 127 becomes "/127/3", a count of 1 becomes "/127", and 0 gives
            // the bare address.
            if (k.addr_count > 1)
                std::snprintf(line, sizeof(line), "c=%s %s %s/%d/%d", k.net_type, k.addr_type, k.addr, k.ttl,
                              k.addr_count);
            else if (k.addr_count == 1)
                std::snprintf(line, sizeof(line), "c=%s %s %s/%d", k.net_type, k.addr_type, k.addr, k.ttl);
            else
                std::snprintf(line, sizeof(line), "c=%s %s %s", k.net_type, k.addr_type, k.addr);
        } else if (strcasecmp(k.addr_type, "IP6") == 0 && k.addr_count >= 2) {
            std::snprintf(line, sizeof(line), "c=%s %s %s/%d", k.net_type, k.addr_type, k.addr, k.addr_count);
        } else {
            std::snprintf(line, sizeof(line), "c=%s %s %s", k.net_type, k.addr_type, k.addr);
        }
        putLine(out, line);
    }
}

void buildBandwidths(std::string& out, const std::list<sdp_bandwidth>& bws) {
    char line[64];
    for (const sdp_bandwidth& b : bws) {
        std::snprintf(line, sizeof(line), "b=%s:%" PRIu64, b.type, b.value);
        putLine(out, line);
    }
}

void buildAttributes(std::string& out, const std::list<sdp_attribute>& attrs) {
    for (const sdp_attribute& a : attrs) {
        out += "a=";
        out += a.name;
        // The ':' appears only with a value, so a flag reads back as a flag; a name stored from
        // "name:" is also written without the colon.
        if (!a.value.empty()) {
            out += ':';
            out += a.value;
        }
        out += "\r\n";
    }
}

void buildKey(std::string& out, const sdp_key& k) {
    // An empty method means that no key was set, the same test parseKey uses.
    if (!k.method[0]) return;
    out += "k=";
    out += k.method;
    if (!k.data.empty()) {
        out += ':';
        out += k.data;
    }
    out += "\r\n";
}

void buildVersion(std::string& out, const sdp_session& s) {
    char line[32];
    // The cast back to int reverses the one in parseVersion, so the number is printed as it was
    // read.
    std::snprintf(line, sizeof(line), "v=%d", static_cast<int>(s.version));
    putLine(out, line);
}

void buildOrigin(std::string& out, const sdp_session& s) {
    char line[256];
    const sdp_origin& o = s.origin;
    std::snprintf(line, sizeof(line), "o=%s %" PRIu64 " %" PRIu64 " %s %s %s", o.user, o.sess_id, o.sess_version,
                  o.net_type, o.addr_type, o.addr);
    putLine(out, line);
}

void buildName(std::string& out, const sdp_session& s) {
    // sdpNewSession sets "-", so the line is left out only if the name was emptied later.
    if (s.name[0]) putLine(out, 's', s.name);
}
void buildInfo(std::string& out, const sdp_session& s) {
    if (!s.info.empty()) putLine(out, 'i', s.info);
}
void buildUri(std::string& out, const sdp_session& s) {
    if (!s.uri.empty()) putLine(out, 'u', s.uri);
}
void buildEmails(std::string& out, const sdp_session& s) {
    for (const std::string& e : s.emails) putLine(out, 'e', e);
}
void buildPhones(std::string& out, const sdp_session& s) {
    for (const std::string& p : s.phones) putLine(out, 'p', p);
}
void buildSessionConnections(std::string& out, const sdp_session& s) { buildConnections(out, s.conns, true); }
void buildSessionBandwidths(std::string& out, const sdp_session& s) { buildBandwidths(out, s.bandwidths); }

void buildTimes(std::string& out, const sdp_session& s) {
    // A session without times still gets a t= line; "0 0" stands for no fixed start or end. The
    // default is only written, not stored in the session.
    if (s.times.empty()) {
        out += "t=0 0\r\n";
        return;
    }
    char line[64];
    for (const sdp_time& t : s.times) {
        std::snprintf(line, sizeof(line), "t=%" PRIu64 " %" PRIu64, t.start, t.stop);
        putLine(out, line);
    }
}

void buildZones(std::string& out, const sdp_session& s) {
    if (s.zones.empty()) return;
    // All pairs share one z= line, because parseZone takes only the first such line. The two pairs
    // {10, "-1h"} and {20, "0"} give "z=10 -1h 20 0".
    out += "z=";
    char pair[64];
    bool first = true;
    for (const sdp_zone& z : s.zones) {
        std::snprintf(pair, sizeof(pair), "%s%" PRIu64 " %s", first ? "" : " ", z.time, z.offset);
        out += pair;
        first = false;
    }
    out += "\r\n";
}

void buildSessionKey(std::string& out, const sdp_session& s) { buildKey(out, s.key); }
void buildSessionAttributes(std::string& out, const sdp_session& s) { buildAttributes(out, s.attributes); }

void buildMedia(std::string& out, const sdp_session& s) {
    char line[128];
    for (const sdp_media& m : s.media) {
        // A single port is written without a count, which parseMedia reads back as 1.
        if (m.port_count == 1)
            std::snprintf(line, sizeof(line), "m=%s %u %s", m.media, m.port, m.protocol);
        else
            std::snprintf(line, sizeof(line), "m=%s %u/%u %s", m.media, m.port, m.port_count, m.protocol);
        out += line;
        // Written from formats, not payload_types, so names that are not numbers and the original
        // spelling of numbers are kept.
        for (const std::string& f : m.formats) {
            out += ' ';
            out += f;
        }
        out += "\r\n";
        // These lines must directly follow their own m= line, since the parser files them under
        // the newest media.
        if (!m.info.empty()) putLine(out, 'i', m.info);
        buildConnections(out, m.conns, false);
        buildBandwidths(out, m.bandwidths);
        buildAttributes(out, m.attributes);
        buildKey(out, m.key);
    }
}

// One row ties a line letter to both directions. The parser starts after the '=', and the builder
// appends zero or more complete lines. The m row has to stay last: a session line written after it
// would be read back as part of the last media.
struct SdpLine {
    char letter;
    bool (*parse)(ParseCtx&);
    void (*build)(std::string&, const sdp_session&);
};

// The row order is the order of the built text.
const SdpLine SdpLineTable[14] = {
    {'v', parseVersion, buildVersion},
    {'o', parseOrigin, buildOrigin},
    {'s', parseName, buildName},
    {'i', parseInfo, buildInfo},
    {'u', parseUri, buildUri},
    {'e', parseEmail, buildEmails},
    {'p', parsePhone, buildPhones},
    {'c', parseConnection, buildSessionConnections},
    {'b', parseBandwidth, buildSessionBandwidths},
    {'t', parseTime, buildTimes},
    {'z', parseZone, buildZones},
    {'k', parseKey, buildSessionKey},
    {'a', parseAttribute, buildSessionAttributes},
    {'m', parseMedia, buildMedia},
};

// Keeps the cursor where it is but clears its error state.
void clearCursorError(CStrParser& c) {
    // The offset is taken first because ResetAll moves the cursor back to the start; ConsumeLength
    // then returns it to the same place.
    const int off = c.GetCurOffset();
    c.ResetAll();
    c.ConsumeLength(off);
}

// Handles one line and reports nothing: a line that is malformed or unknown is passed over, and
// the caller moves on to the next.
void lineStep(ParseCtx& x) {
    CStrParser& c = x.c;
    c.ConsumeWhitespaceInLine();
    const char letter = c.GetCurChar();
    // Fails at the end of the text, where there is no letter to consume.
    if (c.ConsumeLength(1) < 0) return;
    if (c.Expect('=') < 0) return;
    const SdpLine* row = nullptr;
    for (const SdpLine& r : SdpLineTable) {
        if (r.letter == letter) {
            row = &r;
            break;
        }
    }
    // Letters without a row, such as r=, are dropped, so they do not appear in the built text.
    if (!row) return;
    row->parse(x);
    // Optional parts and refused lines can leave the cursor in an error state, which must not
    // carry over to the next line.
    if (c.GetStatus() != CStrParser::StatusOk) clearCursorError(c);
}

} // namespace

// Starts with a default session, so parsing and building have a model to work on from the outset.
CSdpParser::Internal::Internal() : m_sdp_session(sdpNewSession()) { m_line[0] = '\0'; }

CSdpParser::Internal::~Internal() {
    // The session is expected to be gone by now; one that is still held is logged and then freed.
    if (m_sdp_session) {
        CV_LOG(LOG_ERR, "[%p], m_sdp_session is not null \n", static_cast<void*>(this));
        m_sdp_session.reset();
    }
}

// Creates the smallest session that can be built: version 0, an origin and name of placeholders,
// and empty lists for which the builders supply the default c= and t= lines.
std::unique_ptr<sdp_session> sdpNewSession() {
    auto s = std::make_unique<sdp_session>();
    s->version = 0;
    // Milliseconds are cut to whole seconds before the offset is added, so 1500 ms after the 1970
    // epoch gives 2208988801. The value serves as both session id and first version.
    const uint64_t ntp = Ostrel::CTime::getCurrentMilliSecond() / 1000 + kNtpOffset;
    std::strcpy(s->origin.user, "-");
    s->origin.sess_id = ntp;
    s->origin.sess_version = ntp;
    std::strcpy(s->origin.net_type, "IN");
    std::strcpy(s->origin.addr_type, "IP4");
    std::strcpy(s->origin.addr, "0.0.0.0");
    std::strcpy(s->name, "-");
    return s;
}

void sdpReset(CSdpParser::Internal& in) {
    // Frees the old session, so pointers and references into it are no longer valid. The text in
    // m_text is kept.
    in.m_sdp_session = sdpNewSession();
    in.m_cursor.ResetAll();
}

// Applies the lines of m_text to the session as it stands, adding to lists already filled; call
// sdpReset first for a fresh model. The session must not be null. It returns -1 only when the text
// cannot be attached, while malformed lines still give 0.
int sdpParseText(CSdpParser::Internal& in, const void* owner) {
    CStrParser& c = in.m_cursor;
    // Checked before the size is cast to the int that Attach takes.
    const bool tooLong = in.m_text.size() > static_cast<size_t>(INT_MAX);
    if (tooLong || c.Attach(in.m_text.data(), static_cast<int>(in.m_text.size())) < 0) {
        CV_LOG(LOG_ERR, "[%p], Parsing sdp Error:%d \n", owner, -1);
        sdpReset(in);
        return -1;
    }
    ParseCtx x{in, *in.m_sdp_session, c};
    const int lines = c.GetLineNum();
    for (int i = 0; i < lines; ++i) {
        lineStep(x);
        // A line parser may already have consumed the '\n'. Skipping again would then lose the
        // whole next line, so the cursor moves on only if it is still inside the current one.
        if (!c.CheckPrevChar('\n') && c.ConsumeUntilNextLine() < 0) break;
    }
    return 0;
}

// Replaces m_output and leaves the session unchanged. Since default c= and t= lines are written
// but not stored, parsing the result can give a session with entries the source session lacks.
void sdpBuild(CSdpParser::Internal& in) {
    in.m_output.clear();
    for (const SdpLine& r : SdpLineTable) r.build(in.m_output, *in.m_sdp_session);
}

// Copies the whole string or nothing: with width 4, "abc" fits with its terminator, while "abcd"
// returns -1 and leaves dest as it was.
int sdp_parser_strncpy(char* dest, const char* src, unsigned width) {
    if (dest && src && width) {
        const size_t len = std::strlen(src);
        if (len >= width) {
            CV_LOG(LOG_ERR, "src(%d) larger than max(%d)\n", static_cast<int>(len), static_cast<int>(width));
            return -1;
        }
        std::memcpy(dest, src, len + 1);
        return 0;
    }
    // With a null src the destination becomes an empty string; with width 0 it is not touched.
    if (dest && width) dest[0] = '\0';
    CV_LOG(LOG_ERR, "sdp_Strncpy error: dest(%p), src(%p), max_len(%d)\n", static_cast<void*>(dest),
           static_cast<const void*>(src), static_cast<int>(width));
    return -1;
}

// ---- model comparison ----

bool operator==(const sdp_origin& a, const sdp_origin& b) {
    // strcmp stops at the terminator, so leftover bytes behind it in the fixed arrays do not
    // count, as they would in a memcmp. Letter case does count.
    return std::strcmp(a.user, b.user) == 0 && a.sess_id == b.sess_id && a.sess_version == b.sess_version &&
           std::strcmp(a.net_type, b.net_type) == 0 && std::strcmp(a.addr_type, b.addr_type) == 0 &&
           std::strcmp(a.addr, b.addr) == 0;
}

bool operator==(const sdp_conn& a, const sdp_conn& b) {
    return std::strcmp(a.net_type, b.net_type) == 0 && std::strcmp(a.addr_type, b.addr_type) == 0 &&
           std::strcmp(a.addr, b.addr) == 0 && a.addr_count == b.addr_count && a.ttl == b.ttl;
}

bool operator==(const sdp_bandwidth& a, const sdp_bandwidth& b) {
    return std::strcmp(a.type, b.type) == 0 && a.value == b.value;
}

bool operator==(const sdp_time& a, const sdp_time& b) { return a.start == b.start && a.stop == b.stop; }

bool operator==(const sdp_zone& a, const sdp_zone& b) {
    return a.time == b.time && std::strcmp(a.offset, b.offset) == 0;
}

bool operator==(const sdp_key& a, const sdp_key& b) {
    return std::strcmp(a.method, b.method) == 0 && a.data == b.data;
}

bool operator==(const sdp_attribute& a, const sdp_attribute& b) {
    return std::strcmp(a.name, b.name) == 0 && a.value == b.value;
}

bool operator==(const sdp_media& a, const sdp_media& b) {
    // control and track_id are compared in addition to the attribute they come from, so changing
    // one of them by hand makes two sections differ. The lists must match in order as well as
    // content.
    return a.track_id == b.track_id && a.control == b.control && std::strcmp(a.media, b.media) == 0 &&
           a.port == b.port && a.port_count == b.port_count && std::strcmp(a.protocol, b.protocol) == 0 &&
           a.payload_types == b.payload_types && a.formats == b.formats && a.info == b.info && a.conns == b.conns &&
           a.bandwidths == b.bandwidths && a.key == b.key && a.attributes == b.attributes;
}

bool operator==(const sdp_session& a, const sdp_session& b) {
    // Uses the comparisons above for the nested types. A new model field has to be added to its
    // operator, or a difference in it goes unnoticed.
    return a.version == b.version && a.origin == b.origin && std::strcmp(a.name, b.name) == 0 && a.info == b.info &&
           a.uri == b.uri && a.emails == b.emails && a.phones == b.phones && a.conns == b.conns &&
           a.bandwidths == b.bandwidths && a.times == b.times && a.zones == b.zones && a.key == b.key &&
           a.attributes == b.attributes && a.media == b.media;
}

} // namespace Corvalent
} // namespace Norvi
