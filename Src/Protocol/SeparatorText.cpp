// Pieces both stream separators share.
#include "Protocol/SeparatorText.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <utility>

#include "Corvalent/Util/PrintLog.h"
#include "Quorvane/StrParser.h"

namespace Norvi {
namespace Corvalent {
namespace separator {

using Quorvane::CStrParser;

namespace {

const char* const kKeywords[11] = {"RTSP/",    "OPTIONS", "GET_PARAMETER", "DESCRIBE",      "SETUP",   "PLAY",
                                   "PAUSE",    "TEARDOWN", "SET_PARAMETER", "ANNOUNCE", "RECORD"};

// A kept block serves a request when it wastes at most this much beyond it.
constexpr unsigned int kFitSlack = 4096;

// As a block is when new: the attribute area and the extra data are the
// packet's own, and a new block has them all zero.
void clearAttributes(Lumivo::CMediaFrame& p) {
    p.setChannel(0);
    p.setType(0);
    for (int k = 0; k < Lumivo::CMediaFrame::PTS_COUNT; ++k) p.setPts(0, k);
    p.setUtc(0);
    p.setRealUtc(0);
    p.setSequence(0);
    p.setNewFormat(0);
    p.setOperId(0);
    p.setExtraData(nullptr, 0);
    p.resize(0);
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
    f.frame.clear();
    f.channel = IStreamSeparator::kUnset;
    f.length = IStreamSeparator::kUnset;
}

BlockPool::BlockPool() { m_free.reserve(kMaxBlocks); }

void BlockPool::reclaim(IStreamSeparator::SeparatorFrame& f) {
    Lumivo::CMediaFrame block;
    if (f.frame.getMemoryType() == CMediaFrame::packetMemory && f.frame.valid()) block = f.frame.getPacket();
    resetSlot(f);
    // Only the copy taken here is left: nobody can reach the block any more.
    if (block.useCount() != 1 || m_free.size() >= kMaxBlocks || m_bytes + block.capacity() > kMaxBytes) return;
    clearAttributes(block);
    m_bytes += block.capacity();
    m_free.push_back(std::move(block));
}

Lumivo::CMediaFrame BlockPool::take(unsigned int capacity) {
    // Newest first: the block let go last is the one most likely still in cache.
    for (size_t i = m_free.size(); i-- > 0;) {
        const unsigned int have = m_free[i].capacity();
        if (have < capacity || have - capacity > kFitSlack) continue;
        Lumivo::CMediaFrame block = std::move(m_free[i]);
        if (i + 1 != m_free.size()) m_free[i] = std::move(m_free.back());
        m_free.pop_back();
        m_bytes -= have;
        return block;
    }
    return Lumivo::CMediaFrame(capacity);
}

} // namespace separator
} // namespace Corvalent
} // namespace Norvi
