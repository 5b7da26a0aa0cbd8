#pragma once
// One RTSP request as the server reads it: the request line, the headers it
// answers by, and the body. Input is the client's: every bound is checked
// here (line length, header count, CSeq, Content-Length against the bytes
// present) and a request that breaks one is refused with the status to send.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace serve {

constexpr size_t kMaxRequestBytes = 16384;  // the whole text message, body included
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kMaxHeaders = 64;
constexpr size_t kMaxBodyBytes = 7168;      // no larger than the connection's separator takes
constexpr long kMaxCseq = 999999999;

struct RtspRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    long cseq = -1;  // -1: none or unreadable

    // The first header of that name (any letter case); empty when absent.
    std::string header(const std::string& name) const {
        for (const auto& h : headers) {
            if (h.first.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < name.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(h.first[i])) ==
                       std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return h.second;
        }
        return std::string();
    }
    bool has(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first.size() == name.size() && std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                }))
                return true;
        return false;
    }
};

// Status of a parse: 0 when the request is well formed, else the status to
// answer (400 malformed, 413 body too large, 431 header too large, 505 version).
inline int parseRtspRequest(const char* data, size_t size, RtspRequest& out) {
    out = RtspRequest();
    if (size > kMaxRequestBytes) return 431;
    size_t pos = 0;
    auto nextLine = [&](std::string& line) -> int {
        size_t end = pos;
        while (end < size && data[end] != '\n') ++end;
        if (end >= size) return -1;  // no line end
        size_t stop = end;
        if (stop > pos && data[stop - 1] == '\r') --stop;
        if (stop - pos > kMaxLineBytes) return 431;
        line.assign(data + pos, stop - pos);
        pos = end + 1;
        for (char c : line)
            if (c == '\0' || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) return 400;
        return 0;
    };
    std::string line;
    int r = nextLine(line);
    if (r != 0) return r < 0 ? 400 : r;
    // METHOD SP URL SP RTSP/1.0
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1 ||
        line.find(' ', sp2 + 1) != std::string::npos)
        return 400;
    out.method = line.substr(0, sp1);
    out.url = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    for (char c : out.method)
        if (!(std::isupper(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return 400;
    if (version.compare(0, 5, "RTSP/") != 0) return 400;
    if (version != "RTSP/1.0") return 505;
    for (;;) {
        r = nextLine(line);
        if (r != 0) return r < 0 ? 400 : r;
        if (line.empty()) break;
        if (out.headers.size() >= kMaxHeaders) return 431;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return 400;
        std::string name = line.substr(0, colon);
        for (char c : name)
            if (c == ' ' || c == '\t') return 400;
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        size_t e = line.size();
        while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
        out.headers.emplace_back(std::move(name), line.substr(v, e - v));
    }
    auto number = [](const std::string& s, long limit, long& value) {
        if (s.empty() || s.size() > 10) return false;
        long n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        if (n > limit) return false;
        value = n;
        return true;
    };
    if (out.has("CSeq") && !number(out.header("CSeq"), kMaxCseq, out.cseq)) {
        out.cseq = -1;
        return 400;
    }
    long length = 0;
    if (out.has("Content-Length")) {
        if (!number(out.header("Content-Length"), 1L << 30, length)) return 400;
        if (static_cast<size_t>(length) > kMaxBodyBytes) return 413;
    }
    // The separator hands a message with its whole body; never read past what is here.
    if (static_cast<size_t>(length) > size - pos) return 400;
    out.body.assign(data + pos, static_cast<size_t>(length));
    return 0;
}

// Client transport choice of a SETUP, from its Transport header.
struct TransportSpec {
    bool tcp = false;
    bool udp = false;
    bool multicast = false;
    bool record = false;      // mode=record
    int interleaved[2] = {-1, -1};
    int clientPort[2] = {-1, -1};
};

// False when no offered transport is one we serve (answer 461).
inline bool parseTransport(const std::string& header, TransportSpec& out) {
    out = TransportSpec();
    // Offers are separated by ','; the first we serve wins.
    size_t start = 0;
    while (start <= header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string::npos) end = header.size();
        const std::string offer = header.substr(start, end - start);
        TransportSpec t;
        bool avp = false;
        size_t p = 0;
        while (p <= offer.size()) {
            size_t q = offer.find(';', p);
            if (q == std::string::npos) q = offer.size();
            std::string part = offer.substr(p, q - p);
            while (!part.empty() && part.front() == ' ') part.erase(0, 1);
            while (!part.empty() && part.back() == ' ') part.pop_back();
            auto range = [](const std::string& v, int* pair) {
                long a = -1, b = -1;
                const size_t dash = v.find('-');
                auto num = [](const std::string& s, long& n) {
                    if (s.empty() || s.size() > 5) return false;
                    n = 0;
                    for (char c : s) {
                        if (c < '0' || c > '9') return false;
                        n = n * 10 + (c - '0');
                    }
                    return true;
                };
                if (!num(v.substr(0, dash), a)) return false;
                if (dash != std::string::npos) {
                    if (!num(v.substr(dash + 1), b)) return false;
                } else {
                    b = a + 1;
                }
                pair[0] = static_cast<int>(a);
                pair[1] = static_cast<int>(b);
                return true;
            };
            if (part == "RTP/AVP" || part == "RTP/AVP/UDP") {
                avp = true;
                t.udp = true;
            } else if (part == "RTP/AVP/TCP") {
                avp = true;
                t.tcp = true;
            } else if (part == "multicast") {
                t.multicast = true;
            } else if (part.compare(0, 12, "interleaved=") == 0) {
                if (!range(part.substr(12), t.interleaved) || t.interleaved[0] > 255 || t.interleaved[1] > 255)
                    t.interleaved[0] = t.interleaved[1] = -1;
            } else if (part.compare(0, 12, "client_port=") == 0) {
                if (!range(part.substr(12), t.clientPort) || t.clientPort[0] == 0 || t.clientPort[0] > 65535 ||
                    t.clientPort[1] > 65535)
                    t.clientPort[0] = t.clientPort[1] = -1;
            } else if (part == "mode=record" || part == "mode=\"record\"" || part == "mode=RECORD" ||
                       part == "mode=\"RECORD\"") {
                t.record = true;
            }
            p = q + 1;
        }
        const bool usable = avp && !t.multicast &&
                            ((t.tcp && t.interleaved[0] >= 0) || (t.udp && t.clientPort[0] > 0));
        if (usable) {
            out = t;
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace serve
