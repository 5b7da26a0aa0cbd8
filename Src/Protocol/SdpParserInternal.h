#pragma once
// State behind a CSdpParser and the pieces its two source files share.
#include <cstring>
#include <memory>
#include <string>

#include "Corvalent/Protocol/SdpParser.h"
#include "Quorvane/StrParser.h"

namespace Norvi {
namespace Corvalent {

struct CSdpParser::Internal {
    Internal();
    ~Internal();
    Internal(const Internal&) = delete;
    Internal& operator=(const Internal&) = delete;

    std::unique_ptr<sdp_session> m_sdp_session;
    std::string m_output;  // filled by getStream
    Quorvane::CStrParser m_cursor;
    std::string m_text;           // the attached text with its added line end
    char m_sourceFilter[64] = {};  // result of getSourceFilterUnicastAddr
    char m_line[kSdpTextMax + 1];  // scratch for one free text
};

// Test and library access to the model behind a parser.
struct SdpParserAccess {
    static sdp_session& session(CSdpParser& p) { return *p.m_internal->m_sdp_session; }
    static CSdpParser::Internal& internal(CSdpParser& p) { return *p.m_internal; }
};

// A fresh session with the defaults of an empty description.
std::unique_ptr<sdp_session> sdpNewSession();
// Replaces the session by a fresh one and resets the cursor.
void sdpReset(CSdpParser::Internal& in);
// Parses in.m_text (which must end in a line end) into the session; -1 (and a
// fresh session) when the cursor refuses the text.
int sdpParseText(CSdpParser::Internal& in, const void* owner);
// Builds the session's text into in.m_output.
void sdpBuild(CSdpParser::Internal& in);

// Bounded copy into a fixed field of `width` bytes. A text that does not fit
// is refused (-1, dest unchanged); a null text empties dest (-1).
int sdp_parser_strncpy(char* dest, const char* src, unsigned width);
// True when src (non-null) fits a field of `width` bytes with its NUL.
inline bool sdpFits(const char* src, unsigned width) { return src && std::strlen(src) < width; }
// True when a free text (non-null) is short enough to be read back.
inline bool sdpTextFits(const char* src) { return src && std::strlen(src) <= static_cast<size_t>(kSdpTextMax); }

// Model comparison (tests and round trips).
bool operator==(const sdp_origin& a, const sdp_origin& b);
bool operator==(const sdp_conn& a, const sdp_conn& b);
bool operator==(const sdp_bandwidth& a, const sdp_bandwidth& b);
bool operator==(const sdp_time& a, const sdp_time& b);
bool operator==(const sdp_zone& a, const sdp_zone& b);
bool operator==(const sdp_key& a, const sdp_key& b);
bool operator==(const sdp_attribute& a, const sdp_attribute& b);
bool operator==(const sdp_media& a, const sdp_media& b);
bool operator==(const sdp_session& a, const sdp_session& b);

} // namespace Corvalent
} // namespace Norvi
