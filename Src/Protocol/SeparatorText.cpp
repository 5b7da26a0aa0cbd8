// Pieces both stream separators share.
#include "Protocol/SeparatorText.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "Corvalent/Util/PrintLog.h"
#include "Quorvane/StrParser.h"

namespace Norvi {
namespace Corvalent {
namespace separator {

using Quorvane::CStrParser;

namespace {

const char* const kKeywords[11] = {"RTSP/",    "OPTIONS", "GET_PARAMETER", "DESCRIBE",      "SETUP",   "PLAY",
                                   "PAUSE",    "TEARDOWN", "SET_PARAMETER", "ANNOUNCE", "RECORD"};

const CMediaFrame& emptyFrame() {
    static const CMediaFrame* empty = new CMediaFrame;  // never destroyed: slots reset after exit handlers
    return *empty;
}

} // namespace

int keywordAt(const unsigned char* p, unsigned int avail) {
    bool maybe = false;
    for (const char* k : kKeywords) {
        const unsigned int n = static_cast<unsigned int>(std::strlen(k));
        const unsigned int m = std::min(n, avail);
        if (strncasecmp(reinterpret_cast<const char*>(p), k, m) != 0) continue;
        if (m == n) return 1;
        maybe = true;
    }
    return maybe ? 0 : -1;
}

int contentLength(const void* self, const char* head, unsigned int headLen) {
    const char* key = CStrParser::MemMemCase(head, static_cast<int>(headLen), "Content-Length", 14);
    if (!key) return 0;
    const int rest = static_cast<int>(head + headLen - key);
    const char* crlf = CStrParser::MemMem(key, rest, "\r\n", 2);
    const int lineLen = crlf ? static_cast<int>(crlf - key) : rest;
    if (lineLen <= 0) {
        CV_LOG(LOG_ERR, "[%p], contentLinelen:%d invaild \n", self, lineLen);
        return -1;
    }
    CStrParser c;
    c.Attach(key, lineLen);
    if (c.ConsumeUntilDigit() < 0) {
        CV_LOG(LOG_ERR, "[%p], offset:%d is invalid, and there is no number.\n", self, c.GetCurOffset());
        return -1;
    }
    if (c.CheckPrevChar('-')) {
        CV_LOG(LOG_ERR, "[%p], prevChar:%c or offset:%d is invalid, and there is a negative number.\n", self, '-',
               c.GetCurOffset());
        return -1;
    }
    int32_t value = -1;
    if (c.ConsumeInt32(value) < 0 || c.GetStatus() != CStrParser::StatusOk) {
        CV_LOG(LOG_ERR, "[%p], content_len:%d is invalid.\n", self, value);
        return -1;
    }
    return value;
}

bool slotUsed(const IStreamSeparator::SeparatorFrame& f) {
    return f.channel != IStreamSeparator::kUnset || f.length != IStreamSeparator::kUnset || f.frame.valid();
}

void resetSlot(IStreamSeparator::SeparatorFrame& f) {
    if (f.frame.valid()) f.frame = emptyFrame();
    f.channel = IStreamSeparator::kUnset;
    f.length = IStreamSeparator::kUnset;
}

} // namespace separator
} // namespace Corvalent
} // namespace Norvi
