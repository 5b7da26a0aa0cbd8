// The demo server's request and Transport parsers on arbitrary text: bounded,
// never reading past the bytes given, every answer a status it can send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../Examples/serve/RtspRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    serve::RtspRequest req;
    const int status = serve::parseRtspRequest(reinterpret_cast<const char*>(data), size, req);
    if (status != 0 && status != 400 && status != 413 && status != 431 && status != 505) std::abort();
    if (status == 0) {
        if (req.body.size() > serve::kMaxBodyBytes || req.cseq > serve::kMaxCseq) std::abort();
        serve::TransportSpec t;
        if (serve::parseTransport(req.header("Transport"), t)) {
            if (t.tcp && (t.interleaved[0] < 0 || t.interleaved[0] > 255 || t.interleaved[1] > 255)) std::abort();
            if (!t.tcp && (t.clientPort[0] <= 0 || t.clientPort[0] > 65535 || t.clientPort[1] > 65535)) std::abort();
        }
    }
    // The Transport parser alone, on the whole input.
    serve::TransportSpec t;
    serve::parseTransport(std::string(reinterpret_cast<const char*>(data), size), t);
    return 0;
}
