// The demo server's request reader and Transport reader on the inputs a
// client may send: each well-formed request read as sent, each broken or
// oversized one answered with its status; Transport offers chosen or refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Examples/serve/RtspRequest.h"

using serve::parseRtspRequest;
using serve::parseTransport;
using serve::RtspRequest;
using serve::TransportSpec;

namespace {

// One row of the status table. A status of 0 stands for a request that was read, any other value
// is the code it is answered with. The text is a std::string and not a char pointer because one
// row holds a NUL byte and others are built at run time from the parser's own bounds.
struct RequestCase {
    const char* what;
    std::string text;
    int status;
};

TEST(ServeRequest, StatusOfEachRequest) {
    // One byte longer than a line may be even before the "X: " in front of it, so the row that
    // uses it is over the bound whichever way the parser counts the line.
    const std::string big(serve::kMaxLineBytes + 1, 'a');
    // The NUL row gives its length by hand, since building from the literal alone would end at the
    // NUL: 20 bytes of request line, 9 of CSeq line and 10 for the X line and the blank line make
    // 39.
    const std::vector<RequestCase> cases = {
        {"plain OPTIONS", "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0},
        {"bare line ends", "OPTIONS * RTSP/1.0\nCSeq: 1\n\n", 0},
        {"no version", "DESCRIBE rtsp://h/s\r\nCSeq: 1\r\n\r\n", 400},
        {"a fourth field", "DESCRIBE rtsp://h/s RTSP/1.0 x\r\nCSeq: 1\r\n\r\n", 400},
        {"two spaces", "DESCRIBE  rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
        {"lower-case method", "describe rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
        {"other version", "DESCRIBE rtsp://h/s RTSP/2.0\r\nCSeq: 1\r\n\r\n", 505},
        {"HTTP", "GET / HTTP/1.1\r\n\r\n", 400},
        {"CSeq with letters", "OPTIONS * RTSP/1.0\r\nCSeq: 1a\r\n\r\n", 400},
        {"CSeq beyond the bound", "OPTIONS * RTSP/1.0\r\nCSeq: 99999999999\r\n\r\n", 400},
        {"negative CSeq", "OPTIONS * RTSP/1.0\r\nCSeq: -1\r\n\r\n", 400},
        {"header without colon", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nBroken\r\n\r\n", 400},
        {"header name with a space", "OPTIONS * RTSP/1.0\r\nC Seq: 1\r\n\r\n", 400},
        {"control byte", std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: a\x01z\r\n\r\n"), 400},
        {"NUL inside", std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: a\0z\r\n\r\n", 39), 400},
        {"line beyond the bound", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: " + big + "\r\n\r\n", 431},
        {"unterminated head", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", 400},
        {"body shorter than its length", "ANNOUNCE rtsp://h/in RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 20\r\n\r\nv=0\r\n", 400},
        {"length beyond the bound", "ANNOUNCE rtsp://h/in RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 8000\r\n\r\n", 413},
        {"length not a number", "ANNOUNCE rtsp://h/in RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 1e3\r\n\r\n", 400},
        {"whole message beyond the bound", "OPTIONS * RTSP/1.0\r\n" + std::string(serve::kMaxRequestBytes, 'a'), 431},
    };
    for (const RequestCase& c : cases) {
        // A new request for each row, so that nothing read from one row can show in the next.
        RtspRequest r;
        EXPECT_EQ(parseRtspRequest(c.text.data(), c.text.size(), r), c.status) << c.what;
    }
    std::string many = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
    // The CSeq line is a header as well, so kMaxHeaders more of them make one above the bound.
    for (size_t i = 0; i < serve::kMaxHeaders; ++i) many += "X: 1\r\n";
    RtspRequest r;
    // The joined string is a temporary that lives to the end of this expression, long enough for
    // the parser to read it. The 2 added to the size is the blank line's CR and LF.
    EXPECT_EQ(parseRtspRequest((many + "\r\n").data(), many.size() + 2, r), 431) << "header count beyond the bound";
}

TEST(ServeRequest, FieldsReadAsSent) {
    // The header names differ in case from the lookups below and the CSeq value has spaces on both
    // sides. The body "v=0\r\n" is exactly the 5 bytes announced, and TRAILING follows it as bytes
    // of no concern to this request.
    const std::string text =
        "ANNOUNCE rtsp://127.0.0.1:8554/in RTSP/1.0\r\ncseq:  42 \r\ncontent-type: application/sdp\r\n"
        "Content-Length: 5\r\n\r\nv=0\r\nTRAILING";
    RtspRequest r;
    ASSERT_EQ(parseRtspRequest(text.data(), text.size(), r), 0);
    EXPECT_EQ(r.method, "ANNOUNCE");
    EXPECT_EQ(r.url, "rtsp://127.0.0.1:8554/in");
    EXPECT_EQ(r.cseq, 42);
    EXPECT_EQ(r.header("Content-Type"), "application/sdp") << "names in any letter case, values trimmed";
    EXPECT_EQ(r.body, "v=0\r\n") << "the body is Content-Length bytes, no more";
    EXPECT_FALSE(r.has("Session"));
}

// One row of the offer table. The last four fields are compared only when usable is true; in the
// refused rows they are fillers.
struct TransportCase {
    const char* header;
    bool usable;
    bool tcp;
    int a, b;  // interleaved or client ports of the offer chosen
    bool record;
};

TEST(ServeRequest, TransportOffers) {
    // A single interleaved channel is widened to a pair, so 4 gives 4 and 5. Offers are split at
    // commas and tried in turn: in the row with two, the multicast one is passed over and the
    // second gives 2 and 3. Channel 256 does not fit the one byte a '$' frame has for it.
    const std::vector<TransportCase> cases = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", true, true, 0, 1, false},
        {"RTP/AVP/TCP;unicast;interleaved=4", true, true, 4, 5, false},
        {"RTP/AVP;unicast;client_port=5000-5001", true, false, 5000, 5001, false},
        {"RTP/AVP/UDP;unicast;client_port=6000-6001;mode=record", true, false, 6000, 6001, true},
        {"RTP/AVP/TCP;unicast;interleaved=0-1;mode=\"RECORD\"", true, true, 0, 1, true},
        {"RTP/AVP;multicast;client_port=5000-5001", false, false, 0, 0, false},
        {"RTP/AVP;multicast,RTP/AVP/TCP;unicast;interleaved=2-3", true, true, 2, 3, false},
        {"RTP/AVP/TCP;unicast;interleaved=256-257", false, false, 0, 0, false},
        {"RTP/AVP/TCP;unicast", false, false, 0, 0, false},
        {"RTP/AVP;unicast;client_port=0-1", false, false, 0, 0, false},
        {"RTP/AVP;unicast;client_port=70000-70001", false, false, 0, 0, false},
        {"RTP/AVP;unicast;client_port=12x-13", false, false, 0, 0, false},
        {"RAW/RAW/UDP;unicast;client_port=5000-5001", false, false, 0, 0, false},
        {"", false, false, 0, 0, false},
    };
    for (const TransportCase& c : cases) {
        TransportSpec t;
        ASSERT_EQ(parseTransport(c.header, t), c.usable) << c.header;
        if (!c.usable) continue;
        EXPECT_EQ(t.tcp, c.tcp) << c.header;
        // The expected transport picks which pair is read, so a wrong t.tcp shows up in its own
        // check and does not change what is compared here.
        EXPECT_EQ(c.tcp ? t.interleaved[0] : t.clientPort[0], c.a) << c.header;
        EXPECT_EQ(c.tcp ? t.interleaved[1] : t.clientPort[1], c.b) << c.header;
        EXPECT_EQ(t.record, c.record) << c.header;
    }
}

}  // namespace
