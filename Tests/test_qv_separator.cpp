// Private interleaved separator: a recorded connection framed under every
// split and random chunking, with hand-over between separators; hostile input
// with memory bounded; the framing rules one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/PVSeparator.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Util/PrintLog.h"
#include "support/LogCapture.h"
#include "support/SeparatorDriver.h"

using namespace Norvi::Corvalent;
using corvalent_test::bytesOf;
using corvalent_test::ExpectedFrame;

namespace {

// The hex dumps of the framing warnings go to stdout; keep test output quiet.
class QuietDumps : public ::testing::Environment {
public:
    void SetUp() override { CPrintLog::instance()->setLevel(7); }
    void TearDown() override { CPrintLog::instance()->setLevel(4); }
};
::testing::Environment* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietDumps);

// Appends v most significant byte first; each cast keeps the low eight bits of the shifted value.
// 104 becomes 00 00 00 68, the byte order that the length, E and data type fields of these frames
// use.
void be32(std::string& s, uint32_t v) {
    s += static_cast<char>(v >> 24);
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}

// Byte i is fill + 7 * i modulo 256. As 7 is odd, the values repeat only after 256 bytes, so a
// payload shifted by a few bytes, or with a piece missing, no longer compares equal.
std::string pattern(size_t n, uint8_t fill) {
    std::string p;
    for (size_t i = 0; i < n; ++i) p += static_cast<char>(fill + i * 7);
    return p;
}

// {'$', channel, L} and the payload.
std::string plainFrame(uint8_t channel, const std::string& payload) {
    std::string f = "$";
    f += static_cast<char>(channel);
    // L counts the payload alone, not the six head bytes: an 8-byte payload gives L = 8 and 14
    // bytes on the wire.
    be32(f, static_cast<uint32_t>(payload.size()));
    return f + payload;
}

// Channel byte 255, the extension block {channel, flag, E, ext} and the payload.
std::string extFrame(uint8_t channel, uint8_t flag, const std::string& ext, const std::string& payload) {
    std::string f = "$\xFF";
    // Here L also covers the six bytes of channel, flag and E that follow it. With a 4-byte
    // extension and 94 payload bytes it is 6 + 4 + 94 = 104, and the separator has to subtract
    // both parts to find the payload length.
    be32(f, static_cast<uint32_t>(6 + ext.size() + payload.size()));
    f += static_cast<char>(channel);
    f += static_cast<char>(flag);
    be32(f, static_cast<uint32_t>(ext.size()));
    return f + ext + payload;
}

// Builds an extension that begins with a four-byte data type. The extra bytes stand for extension
// data after the type, which has to be skipped and must not turn up in the payload.
std::string typeExt(uint32_t type, size_t extra = 0) {
    std::string e;
    be32(e, type);
    return e + pattern(extra, 0xE0);
}

// A recorded connection, the frames it must give and their data types.
struct Recording {
    std::string bytes;
    std::vector<ExpectedFrame> frames;
    std::vector<int> dataTypes;

    // Expected as one frame on channel -1 with its head and body unstripped. The last field is the
    // stream offset at which the frame is complete, so bytes must grow before it is read; the same
    // order holds in plain() and ext().
    void text(const std::string& msg) {
        bytes += msg;
        frames.push_back({-1, msg, bytes.size()});
        dataTypes.push_back(6);
    }
    void plain(uint8_t channel, const std::string& payload) {
        bytes += plainFrame(channel, payload);
        // The channel is expected as a signed byte, so 0x80 on the wire is compared as -128.
        frames.push_back({static_cast<int8_t>(channel), payload, bytes.size()});
        dataTypes.push_back(6);
    }
    // The type argument is what the frame must report, not what the extension carries: with flag 1
    // an extension holding 9 still gives 6, the value of frames that bring no type.
    void ext(uint8_t channel, uint8_t flag, const std::string& e, const std::string& payload, int type) {
        bytes += extFrame(channel, flag, e, payload);
        frames.push_back({static_cast<int8_t>(channel), payload, bytes.size()});
        dataTypes.push_back(type);
    }
};

// The Content-Length sent with this body is computed from its size, so the text can be edited
// without touching the recording.
const std::string kSdpBody =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

// Small enough to be split at every byte position.
Recording smallRecording() {
    Recording r;
    r.text("OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    // The mixed-case header name checks that Content-Length is found whatever its case. If it were
    // missed, the body would be read as the start of the next message and fail.
    r.text("RTSP/1.0 200 OK\r\nCSeq: 2\r\ncontent-LENGTH: " + std::to_string(kSdpBody.size()) + "\r\n\r\n" +
           kSdpBody);
    r.plain(1, pattern(8, 0x81));  // an RTCP BYE: a frame of 14 bytes
    r.plain(0, pattern(12, 0x80));
    r.plain(3, pattern(1, 0x11));  // 7 bytes in all
    r.ext(3, 0, typeExt(9), pattern(94, 0x20), 9);
    r.ext(5, 1, typeExt(9), pattern(30, 0x21), 6);  // flag 1: no data type
    // The extension is 4 + 10 bytes, so L is 6 + 14 + 5 = 25 and the 10 bytes after the type are
    // dropped. Channel 0xFE is expected as -2.
    r.ext(0xFE, 0, typeExt(2, 10), pattern(5, 0x22), 2);
    r.ext(7, 1, "", pattern(3, 0x23), 6);  // an empty extension
    r.plain(0x80, pattern(20, 0x24));      // channel bytes above 0x7F read as negative
    r.ext(0x81, 0, typeExt(6), pattern(2, 0x25), 6);
    r.plain(2, pattern(5000, 0x26));  // larger than the window
    r.text("play rtsp://h/s RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    // The 40 frames take 40 * 6 + 1100 = 1340 bytes, so they fit in one window together but exceed
    // the 32 frame slots. Splits that deliver them in one receive therefore need a further
    // separate(0) to get the rest.
    for (int i = 0; i < 40; ++i) r.plain(static_cast<uint8_t>(i % 4), pattern(8 + i, static_cast<uint8_t>(i)));
    r.ext(4, 0, typeExt(11), pattern(300, 0x27), 11);
    r.text("GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    return r;
}

// Adds frames far larger than the window and a run of MTU-sized ones.
Recording bigRecording() {
    Recording r = smallRecording();
    r.plain(0, pattern(100000, 0x31));
    r.text("RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n");
    r.ext(1, 0, typeExt(3, 100), pattern(70000, 0x32), 3);
    // Each of these takes 1406 bytes, so a 4096-byte window holds two and part of a third, and a
    // full window ends inside a frame.
    for (int i = 0; i < 50; ++i) r.plain(0, pattern(1400, static_cast<uint8_t>(i)));
    r.text("TEARDOWN rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    return r;
}

class Driver : public corvalent_test::SeparatorDriver<CQVSeparator> {
public:
    Driver() : SeparatorDriver(std::unique_ptr<CQVSeparator>(new CQVSeparator)) { drainAfterEachReceive(true); }
    // Supplies a new, empty separator as the one that takes over, so a test can switch at any byte
    // position without building one itself.
    void handOver() { SeparatorDriver::handOver(std::unique_ptr<CQVSeparator>(new CQVSeparator)); }
};

void expectRecording(const Recording& r, const Driver& d, const std::string& what) {
    corvalent_test::expectFrames(r.frames, d, what);
    // A fatal failure inside the helper ends only the helper. Without this return the loop below
    // could index frames that were never received.
    if (::testing::Test::HasFatalFailure()) return;
    for (size_t i = 0; i < r.frames.size(); ++i) {
        ASSERT_EQ(d.got()[i].dataType, r.dataTypes[i]) << what << ", frame " << i;
    }
}

// Bounded memory after any call: the window, one pending frame, fixed slots.
void expectBounded(CQVSeparator& sep, size_t maxPayload) {
    const auto st = sep.getStatus();
    EXPECT_LE(st->m_recv_len, CQVSeparator::kWindowSize);
    EXPECT_EQ(st->m_frame_capacity, 32);
    EXPECT_EQ(st->m_buf_size, 32768u);
    if (st->m_pending.frame.valid()) {
        EXPECT_LE(st->m_pending.frame.capacity(), maxPayload);
    }
}

} // namespace

// ------------------------------------------------------------ chunking invariance

TEST(QvSeparatorChunking, EverySplitPointWithAndWithoutHandOver) {
    const Recording r = smallRecording();
    // Both ends are included: at 0 and at the full size one of the two feeds is empty, and the
    // result must not change.
    for (size_t split = 0; split <= r.bytes.size(); ++split) {
        Driver same;
        same.feed(r.bytes, 0, split);
        same.feed(r.bytes, split, r.bytes.size());
        // The second driver gets the same two pieces but changes separators between them, so a
        // head, extension or payload cut at the split has to survive in the copied state.
        Driver moved;
        moved.feed(r.bytes, 0, split);
        moved.handOver();
        moved.feed(r.bytes, split, r.bytes.size());
        const std::string what = "split " + std::to_string(split);
        expectRecording(r, same, what);
        expectRecording(r, moved, what + " (handed over)");
        // The checks use fatal assertions within a helper, which do not end this test; stopping
        // here reports the first bad split and not every later one.
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(same.sep().isBufferEmpty());
        EXPECT_EQ(same.sep().getStatus()->m_recv_len, 0u);
    }
}

TEST(QvSeparatorChunking, RandomChunksAndHandOversOnLargeFrames) {
    const Recording r = bigRecording();
    for (unsigned seed = 1; seed <= 24; ++seed) {
        std::mt19937 rng(seed);
        // Seeds divisible by 3 give pieces of at most 16 bytes, which cut heads apart; remainder 1
        // gives up to 1500, about one frame; remainder 2 gives up to 70000, more than a window.
        const size_t maxChunk = seed % 3 == 0 ? 16 : seed % 3 == 1 ? 1500 : 70000;
        std::uniform_int_distribution<size_t> chunk(1, maxChunk);
        std::uniform_int_distribution<int> coin(0, 9);
        Driver d;
        d.keepEvery(seed % 4 + 1);  // frames let go are reused
        size_t off = 0;
        while (off < r.bytes.size()) {
            // The last piece is cut to what is left, so the feed ends exactly at the end of the
            // recording.
            const size_t k = std::min(chunk(rng), r.bytes.size() - off);
            d.feed(r.bytes, off, off + k);
            off += k;
            // About one receive in ten is followed by a hand-over. It comes before the bounds
            // check, so the state just copied into the new separator is checked as well.
            if (coin(rng) == 0) d.handOver();
            if (::testing::Test::HasFatalFailure()) return;
            // 100000 is the largest payload in the recording, so a bigger pending frame would mean
            // a misread length.
            expectBounded(d.sep(), 100000);
        }
        expectRecording(r, d, "seed " + std::to_string(seed));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Each byte alone: the smallest receives, every head split everywhere at once.
TEST(QvSeparatorChunking, OneByteAtATime) {
    const Recording r = smallRecording();
    Driver d;
    for (size_t i = 0; i < r.bytes.size(); ++i) d.feed(r.bytes, i, i + 1);
    expectRecording(r, d, "byte by byte");
}

// ------------------------------------------------------------ hostile input

namespace {

// Keeps a stream that was refused apart from one that merely stalled: failed comes from separate,
// noBuffer from getBuffer. When either is set, fed can be less than the input size.
struct Outcome {
    std::vector<IStreamSeparator::SeparatorFrame> frames;
    bool failed = false;     // separate returned -1
    bool noBuffer = false;   // getBuffer gave no room before the input ended
    size_t fed = 0;
};

// Feeds input as the transport does, in receives of at most `chunk` bytes,
// stopping where the transport would; frames left buffered are framed by
// separate(0) while isBufferEmpty says so.
Outcome run(CQVSeparator& sep, const std::string& input, size_t chunk = 1 << 20) {
    Outcome o;
    // Takes over the result of one separate call. A negative result ends the run without touching
    // the slots; otherwise getFrames must report the same count that separate returned.
    auto take = [&](int n) {
        if (n < 0) {
            o.failed = true;
            return;
        }
        int count = -1;
        IStreamSeparator::SeparatorFrame* frames = sep.getFrames(count);
        EXPECT_EQ(count, n);
        for (int i = 0; i < count; ++i) {
            o.frames.push_back(frames[i]);
            // Empties the slot after its frame has been taken, so that the separator's slot does
            // not go on holding it.
            frames[i].frame = CMediaFrame();
        }
    };
    while (o.fed < input.size() && !o.failed) {
        int freeLen = 0;
        // The buffer is asked for again before each receive, because it may be the window or the
        // inside of a pending frame, and the room changes with it.
        unsigned char* buf = sep.getBuffer(freeLen);
        if (!buf) {
            o.noBuffer = true;
            return o;
        }
        const size_t k = std::min({static_cast<size_t>(freeLen), input.size() - o.fed, chunk});
        std::memcpy(buf, input.data() + o.fed, k);
        o.fed += k;
        take(sep.separate(static_cast<unsigned>(k)));
        // One call gives at most 32 frames, so 40 buffered frames need a second, empty call. The
        // guard ends the loop after 1000 rounds even if the separator keeps claiming to have work.
        for (int guard = 0; !o.failed && !sep.isBufferEmpty() && guard < 1000; ++guard) {
            const size_t before = o.frames.size();
            take(sep.separate(0));
            // A round without a new frame means that more bytes are needed, or that the stream has
            // failed; repeating it would change nothing.
            if (o.frames.size() == before) break;
        }
    }
    return o;
}

// Writes a head with any L, whether or not that many bytes follow, which plainFrame cannot do
// since it derives L from the payload.
std::string rawHead(uint8_t channel, uint32_t L) {
    std::string f = "$";
    f += static_cast<char>(channel);
    be32(f, L);
    return f;
}

// L and E are set independently, so the two can contradict each other, as when E is larger than
// the whole frame.
std::string rawExtHead(uint32_t L, uint8_t channel, uint8_t flag, uint32_t E) {
    std::string f = rawHead(0xFF, L);
    f += static_cast<char>(channel);
    f += static_cast<char>(flag);
    be32(f, E);
    return f;
}

} // namespace

TEST(QvSeparatorHostile, Table) {
    // Appended to an input to show where framing goes on: it must come out where the bytes before
    // it were consumed exactly, and must not come out once the stream has failed.
    const std::string after = plainFrame(3, "AFTER");
    std::string forty;
    std::vector<std::string> fortyPayloads;
    for (int i = 0; i < 40; ++i) {
        fortyPayloads.push_back(pattern(4 + i % 3, static_cast<uint8_t>(i)));
        forty += plainFrame(static_cast<uint8_t>(i), fortyPayloads.back());
    }
    // The head has no blank line and is 20 + 4200 bytes long, so the 4096-byte window is full
    // before the message could end.
    const std::string bigHead = "RTSP/1.0 200 OK\r\nX: " + std::string(4200, 'a');
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> frames;  // payloads that must come out, in order
        bool fails;                       // the stream fails (separate -1)
        const char* log;                  // a message that must have been logged
    };
    // Some of the limits in numbers: L = 50 with E = 44 leaves 50 - 6 - 44 = 0 payload bytes and
    // is refused. E = 3 cannot hold the four-byte type, which matters only with flag 0. The
    // 5000-byte Content-Length follows a 41-byte head, hence 5041 in the log. A refused data type
    // does not fail the stream: the frame comes out with type 6.
    const Case cases[] = {
        {"length 0", rawHead(1, 0) + after, {}, true, "frame length:0"},
        {"negative length", rawHead(1, 0x80000000u) + std::string(64, 'x'), {}, true, "frame length:-2147483648"},
        {"huge length, nothing allocated", rawHead(1, 0x7FFFFFFFu) + std::string(64, 'x'), {}, true,
         "frame length:2147483647"},
        {"length just beyond the maximum", rawHead(1, CQVSeparator::kDefaultMaxFrameLength + 1), {}, true,
         "frame length"},
        {"huge E", rawExtHead(100, 2, 0, 0xFFFFFFFFu) + std::string(100, 'e'), {}, true, "get packet failed"},
        {"E as a negative number", rawExtHead(100, 2, 1, 0x80000000u) + std::string(100, 'e'), {}, true,
         "get packet failed"},
        {"extension as long as L", rawExtHead(50, 2, 1, 44) + std::string(50, 'e'), {}, true,
         "get packet failed, size:0"},
        {"E below 4 with a data type", rawExtHead(50, 2, 0, 3) + std::string(50, 'e'), {}, true,
         "extension length:3"},
        {"E 0 without a data type", extFrame(2, 1, "", "pay") + after, {"pay", "AFTER"}, false, nullptr},
        {"E larger than the window", rawExtHead(100000, 2, 1, 5000) + std::string(6000, 'e'), {}, true,
         "larger than the 4096-byte window"},
        {"junk first byte", "\x01\x02\x03" + after, {}, true, "stream error, part buf("},
        {"junk after a frame", after + "zzzz" + after, {"AFTER"}, true, "stream error"},
        {"keyword-like junk", "PLAZ rtsp://x RTSP/1.0\r\n\r\n", {}, true, "stream error"},
        {"head that fills the window", bigHead, {}, true, "have not enouth buffer"},
        {"Content-Length beyond the window", "RTSP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(64, 'b'),
         {}, true, "message length:5041 is larger than 4096"},
        {"Content-Length beyond 32 bits", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", {}, true, nullptr},
        {"negative Content-Length", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", {}, true, "negative number"},
        {"peer sets the extension-head data type", extFrame(2, 0, typeExt(4), "p") + after, {"p", "AFTER"}, false,
         "data type:4 from the peer refused"},
        {"peer sets a negative data type", extFrame(2, 0, typeExt(0xFFFFFFFFu), "p"), {"p"}, false,
         "data type:-1 from the peer refused"},
        {"lone dollar", "$", {}, false, nullptr},
        {"40 frames in one receive", forty, fortyPayloads, false, nullptr},
        {"a small last frame", plainFrame(1, "12345678"), {"12345678"}, false, nullptr},
        {"one-byte frame", plainFrame(1, "x"), {"x"}, false, nullptr},
    };
    for (const Case& c : cases) {
        // Each input is fed whole, byte by byte and in fives, the last cutting the six-byte head
        // after its fifth byte. Frames, verdict and log message must be the same for all three.
        for (size_t chunk : {static_cast<size_t>(1) << 20, static_cast<size_t>(1), static_cast<size_t>(5)}) {
            SCOPED_TRACE(std::string(c.name) + ", receives of " + std::to_string(chunk));
            corvalent_test::LogCapture logs;
            CQVSeparator sep;
            const Outcome o = run(sep, c.input, chunk);
            EXPECT_EQ(o.failed, c.fails);
            // An input that can never be framed has to end in -1 from separate. If getBuffer
            // merely ran out of room, the caller would get no verdict on the stream.
            EXPECT_FALSE(o.noBuffer) << "stalled instead of failing";
            ASSERT_EQ(o.frames.size(), c.frames.size());
            for (size_t i = 0; i < c.frames.size(); ++i) {
                EXPECT_EQ(bytesOf(o.frames[i].frame), c.frames[i]) << "frame " << i;
                // One expected type serves the whole table, since no row brings a type that is
                // accepted.
                EXPECT_EQ(o.frames[i].frame.getDataType(), 6) << "frame " << i;
            }
            if (c.log) {
                EXPECT_GE(logs.countContaining(c.log), 1u) << c.log;
            }
            // A peer's length never sizes more than one payload within the maximum.
            expectBounded(sep, CQVSeparator::kDefaultMaxFrameLength);
            const auto st = sep.getStatus();
            if (st->m_pending.frame.valid()) {
                // A frame left pending may not be larger than the input itself. Memory sized from
                // a false length, such as the 2147483647 in the table, would break this.
                EXPECT_LE(st->m_pending.frame.capacity(), c.input.size());
            }
        }
    }
}

TEST(QvSeparatorHostile, ConfiguredMaximumBoundsTheFrameLength) {
    const std::string atMax = plainFrame(1, std::string(1000, 'm'));
    struct Case {
        unsigned int setTo;
        unsigned int effective;
    };
    // The limit is inclusive, so 1000 lets a 1000-byte payload through. Zero and a value above the
    // ceiling are not taken over; the default applies.
    const Case cases[] = {{1000, 1000}, {0, CQVSeparator::kDefaultMaxFrameLength},
                          {CQVSeparator::kMaxFrameLengthCeiling + 1, CQVSeparator::kDefaultMaxFrameLength}};
    for (const Case& c : cases) {
        CQVSeparator sep;
        sep.setMaxFrameLength(c.setTo);
        EXPECT_EQ(sep.maxFrameLength(), c.effective);
        const Outcome o = run(sep, atMax);
        EXPECT_FALSE(o.failed);
        ASSERT_EQ(o.frames.size(), 1u);
    }
    CQVSeparator sep;
    // One below the payload size: the same frame must now be refused from its head alone, with no
    // pending frame created.
    sep.setMaxFrameLength(999);
    corvalent_test::LogCapture logs;
    const Outcome o = run(sep, atMax);
    EXPECT_TRUE(o.failed);
    EXPECT_TRUE(o.frames.empty());
    EXPECT_FALSE(sep.getStatus()->m_pending.frame.valid());
    EXPECT_EQ(logs.countContaining("frame length:1000 out of 1..999"), 1u);
}

// Frames left over after 32 come out at the next separate, without new bytes.
TEST(QvSeparatorHostile, FramesBeyondThirtyTwoWaitForNoMoreBytes) {
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += plainFrame(static_cast<uint8_t>(i), pattern(6, static_cast<uint8_t>(i)));
    CQVSeparator sep;
    int freeLen = 0;
    unsigned char* buf = sep.getBuffer(freeLen);
    ASSERT_NE(buf, nullptr);
    ASSERT_GE(freeLen, static_cast<int>(forty.size()));
    std::memcpy(buf, forty.data(), forty.size());
    // Bytes copied into the buffer do not count until separate is told about them, so the
    // separator still reports itself empty here.
    EXPECT_TRUE(sep.isBufferEmpty());
    ASSERT_EQ(sep.separate(static_cast<unsigned>(forty.size())), 32);
    EXPECT_FALSE(sep.isBufferEmpty());
    // Each frame has 6 head and 6 payload bytes, so the 8 frames beyond the 32 slots leave 96
    // bytes in the window.
    EXPECT_EQ(sep.getStatus()->m_recv_len, 8u * 12u);
    ASSERT_EQ(sep.separate(0), 8);
    int count = 0;
    IStreamSeparator::SeparatorFrame* frames = sep.getFrames(count);
    ASSERT_EQ(count, 8);
    for (int i = 0; i < 8; ++i) {
        // Numbering goes on from the first call: the eight frames carry channels 32 to 39, so none
        // is lost or given twice.
        EXPECT_EQ(frames[i].channel, 32 + i);
        EXPECT_EQ(bytesOf(frames[i].frame), pattern(6, static_cast<uint8_t>(32 + i)));
    }
    EXPECT_TRUE(sep.isBufferEmpty());
    // With nothing left, an empty call gives 0 and not an error.
    EXPECT_EQ(sep.separate(0), 0);
}

// ------------------------------------------------------------ framing rules

TEST(QvSeparatorRules, HeadsStrippedChannelsAndDataTypes) {
    struct Case {
        const char* name;
        std::string input;
        int channel;
        std::string payload;
        int dataType;
    };
    // The expected channel is the signed value: 0xFF in the extension block gives -1, the same
    // number that text messages carry. In the row with 20 extra bytes, L is 6 + 24 + 3 = 33 and
    // only "abc" is payload.
    const Case cases[] = {
        {"plain frame", plainFrame(2, pattern(100, 1)), 2, pattern(100, 1), 6},
        {"extension with a data type", extFrame(3, 0, typeExt(9), pattern(94, 2)), 3, pattern(94, 2), 9},
        {"extension flag 1 skips its bytes", extFrame(3, 1, typeExt(9), pattern(94, 2)), 3, pattern(94, 2), 6},
        {"extension data beyond the type skipped", extFrame(1, 0, typeExt(7, 20), "abc"), 1, "abc", 7},
        {"channel 0xFF from the extension block", extFrame(0xFF, 1, "", "z"), -1, "z", 6},
        {"channel byte 0x80", plainFrame(0x80, "q"), -128, "q", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CQVSeparator sep;
        const Outcome o = run(sep, c.input);
        EXPECT_FALSE(o.failed);
        ASSERT_EQ(o.frames.size(), 1u);
        EXPECT_EQ(o.frames[0].channel, c.channel);
        EXPECT_EQ(o.frames[0].length, static_cast<int>(c.payload.size()));
        EXPECT_EQ(bytesOf(o.frames[0].frame), c.payload);
        EXPECT_EQ(o.frames[0].frame.getDataType(), c.dataType);
    }
    // The L = 104 case spelt out byte by byte.
    const unsigned char wire[] = {'$', 0xFF, 0, 0, 0, 104, 3, 0, 0, 0, 0, 4, 0, 0, 0, 9};
    // The size is passed explicitly because the bytes contain zeros, which would end a C string
    // early. The 16 bytes are the head, the extension block and the type; 104 - 6 - 4 leaves the
    // 94 payload bytes added next.
    std::string input(reinterpret_cast<const char*>(wire), sizeof wire);
    input += pattern(94, 5);
    CQVSeparator sep;
    const Outcome o = run(sep, input);
    ASSERT_EQ(o.frames.size(), 1u);
    EXPECT_EQ(o.frames[0].frame.size(), 94u);
    EXPECT_EQ(o.frames[0].frame.getDataType(), 9);
}

TEST(QvSeparatorRules, LargePayloadIsReceivedStraightIntoItsFrame) {
    const std::string payload = pattern(100000, 9);
    const std::string input = plainFrame(0, payload);
    CQVSeparator sep;
    int freeLen = 0;
    unsigned char* buf = sep.getBuffer(freeLen);
    ASSERT_EQ(freeLen, 4096);
    std::memcpy(buf, input.data(), 4096);
    // The first receive holds the 6-byte head and 4090 payload bytes. These move into the pending
    // frame, which is why the window is expected to be empty afterwards.
    ASSERT_EQ(sep.separate(4096), 0);
    // This pointer is read again after later calls, so the test relies on getStatus giving the
    // live state and not a snapshot.
    const auto st = sep.getStatus();
    ASSERT_TRUE(st->m_pending.frame.valid());
    EXPECT_EQ(st->m_pending.length, 100000);
    EXPECT_EQ(st->m_recv_len, 0u);
    EXPECT_TRUE(sep.isBufferEmpty());  // nothing to frame until more bytes arrive
    size_t off = 4096;
    while (off < input.size()) {
        buf = sep.getBuffer(freeLen);
        ASSERT_NE(buf, nullptr);
        // Exactly the bytes the frame still misses, inside the frame itself.
        EXPECT_EQ(static_cast<size_t>(freeLen), input.size() - off);
        // The head is not stored in the frame, so stream offset off is payload offset off - 6.
        EXPECT_EQ(buf, st->m_pending.frame.getBuffer() + (off - 6));
        const size_t k = std::min<size_t>(30000, input.size() - off);
        std::memcpy(buf, input.data() + off, k);
        off += k;
        const int n = sep.separate(static_cast<unsigned>(k));
        // After the first 4096 bytes, 95910 remain: three receives of 30000 give no frame, and the
        // last one of 5910 completes it.
        ASSERT_EQ(n, off == input.size() ? 1 : 0);
    }
    int count = 0;
    IStreamSeparator::SeparatorFrame* frames = sep.getFrames(count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(frames[0].length, 100000);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 100000 bytes.
    EXPECT_TRUE(bytesOf(frames[0].frame) == payload);
    EXPECT_FALSE(st->m_pending.frame.valid());
    buf = sep.getBuffer(freeLen);
    // Once the large frame is out, receives go back to the start of the empty window.
    EXPECT_EQ(freeLen, 4096);
    EXPECT_EQ(buf, st->m_buffer.getBuffer());

    // A receive reported past the pending frame is refused.
    CQVSeparator other;
    buf = other.getBuffer(freeLen);
    std::memcpy(buf, input.data(), 1000);
    ASSERT_EQ(other.separate(1000), 0);
    other.getBuffer(freeLen);
    EXPECT_EQ(freeLen, static_cast<int>(input.size() - 1000));
    // 99006 bytes are missing and 99007 are reported. The call must fail without counting them, so
    // the frame stays at the 1000 - 6 = 994 bytes it had.
    EXPECT_EQ(other.separate(static_cast<unsigned>(freeLen) + 1), -1);
    EXPECT_EQ(other.getStatus()->m_pending.frame.size(), 994u);
}

TEST(QvSeparatorRules, SplitExtensionBlockConsumesNothingUntilBuffered) {
    const std::string input = extFrame(3, 0, typeExt(9, 30), pattern(50, 3));
    // The head, the extension block and the extension take 6 + 6 + 34 = 46 bytes, so the last cut,
    // 45, is one byte short of the payload. Up to there the bytes must stay in the window and no
    // pending frame may exist.
    for (size_t cut = 1; cut < 12 + 34; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        CQVSeparator sep;
        int freeLen = 0;
        unsigned char* buf = sep.getBuffer(freeLen);
        std::memcpy(buf, input.data(), cut);
        ASSERT_EQ(sep.separate(static_cast<unsigned>(cut)), 0);
        EXPECT_EQ(sep.getStatus()->m_recv_len, cut);
        EXPECT_FALSE(sep.getStatus()->m_pending.frame.valid());
        // The same separator goes on with the remainder, so the bytes kept in its window have to
        // join up with the new ones.
        const Outcome o = run(sep, input.substr(cut));
        ASSERT_EQ(o.frames.size(), 1u);
        EXPECT_EQ(bytesOf(o.frames[0].frame), pattern(50, 3));
        EXPECT_EQ(o.frames[0].frame.getDataType(), 9);
    }
}

TEST(QvSeparatorRules, TextMessagesNulTerminatedWithBodies) {
    const std::string msgs[] = {"OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                                "teardown rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\n\r\n",
                                "RTSP/1.0 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhello",
                                "PLAY * RTSP/1.0\r\n\r\n"};
    for (const std::string& m : msgs) {
        SCOPED_TRACE(m);
        CQVSeparator sep;
        // The small frame behind the message shows that exactly the message was consumed,
        // including the five body bytes where there is a Content-Length.
        const Outcome o = run(sep, m + plainFrame(1, "x"));
        EXPECT_FALSE(o.failed);
        ASSERT_EQ(o.frames.size(), 2u);
        EXPECT_EQ(o.frames[0].channel, -1);
        EXPECT_EQ(o.frames[0].length, static_cast<int>(m.size()));
        EXPECT_EQ(bytesOf(o.frames[0].frame), m);
        // The next byte on the wire is the '$' of the following frame, so the zero does not come
        // from the input. It lies behind the message and is not counted in length.
        EXPECT_EQ(o.frames[0].frame.getBuffer()[m.size()], 0);
        EXPECT_EQ(bytesOf(o.frames[1].frame), "x");
    }
}

TEST(QvSeparatorRules, GetBufferAtAndBeyondTheWindow) {
    CQVSeparator sep;
    int freeLen = -1;
    EXPECT_NE(sep.getBuffer(freeLen), nullptr);
    EXPECT_EQ(freeLen, 4096);
    EXPECT_TRUE(sep.isBufferEmpty());
    EXPECT_EQ(sep.separate(0), 0);

    corvalent_test::LogCapture logs;
    // The count is set directly through the status to reach states at and past the window's end:
    // 4096 leaves no room, and 4097 is out of range, which separate also refuses.
    sep.getStatus()->m_recv_len = 4096;
    EXPECT_EQ(sep.getBuffer(freeLen), nullptr);
    EXPECT_EQ(freeLen, 0);
    EXPECT_EQ(logs.countContaining("have not enouth buffer to recv"), 1u);
    sep.getStatus()->m_recv_len = 4097;
    EXPECT_EQ(sep.getBuffer(freeLen), nullptr);
    EXPECT_EQ(logs.countContaining("m_recv_len:4097 is larger than 4096"), 1u);
    EXPECT_EQ(sep.separate(0), -1);
    // Even with the count out of range the separator reports itself empty, so a loop that drains
    // while it is not empty comes to an end.
    EXPECT_TRUE(sep.isBufferEmpty());
}

// ------------------------------------------------------------ hand-over

TEST(QvSeparatorHandOver, FromRtspSeparator) {
    // More than the window holds: refused by both calls.
    {
        CRtspSeparator rtsp;
        int freeLen = 0;
        unsigned char* buf = rtsp.getBuffer(freeLen);
        const std::string text = "RTSP/1.0 200 OK\r\nX: " + std::string(5000, 'a');
        std::memcpy(buf, text.data(), text.size());
        ASSERT_EQ(rtsp.separate(static_cast<unsigned>(text.size())), 0);
        CQVSeparator qv;
        // The copy itself succeeds although 5020 bytes are waiting; the refusal shows only in the
        // calls that follow, so a caller must check those too.
        ASSERT_EQ(qv.copyStatus(rtsp.getStatus()), 0);
        EXPECT_EQ(qv.getBuffer(freeLen), nullptr);
        EXPECT_EQ(freeLen, 0);
        EXPECT_EQ(qv.separate(0), -1);
    }
    // Windows handed out by the RTSP separator are never written over, and
    // the bytes it left unframed are framed once, in order.
    {
        CRtspSeparator rtsp;
        rtsp.setDynMem(IStreamSeparator::IFrameSizePolicy);
        // The RTSP head is four bytes: '$', a channel and a 16-bit length, here 8. The bytes are
        // added one by one because a zero inside a plain string literal would cut it short.
        std::string first = "$";
        first += '\x01';
        first += '\x00';
        first += '\x08';
        first += pattern(8, 0x40);
        const std::string msg = "PLAY * RTSP/1.0\r\n\r\n";
        const std::string unframed = "RTSP/1.0 200";  // the start of a message the RTSP one waits on
        const std::string all = first + msg + unframed;
        int freeLen = 0;
        unsigned char* buf = rtsp.getBuffer(freeLen);
        std::memcpy(buf, all.data(), all.size());
        ASSERT_EQ(rtsp.separate(static_cast<unsigned>(all.size())), 2);
        int count = 0;
        IStreamSeparator::SeparatorFrame* frames = rtsp.getFrames(count);
        // Kept across the hand-over, so that the last check of this block can tell whether later
        // receives wrote over its bytes.
        const CMediaFrame window = frames[0].frame;
        ASSERT_EQ(bytesOf(window), first);

        CQVSeparator qv;
        ASSERT_EQ(qv.copyStatus(rtsp.getStatus()), 0);
        const std::string rest = " OK\r\nCSeq: 1\r\n\r\n";
        const Outcome o = run(qv, rest + plainFrame(2, pattern(3000, 0x50)));
        EXPECT_FALSE(o.failed);
        ASSERT_EQ(o.frames.size(), 2u);
        // The 12 bytes left unframed before the hand-over must be joined to the rest exactly once;
        // a lost or repeated piece would change this text.
        EXPECT_EQ(bytesOf(o.frames[0].frame), unframed + rest);
        EXPECT_EQ(bytesOf(o.frames[1].frame), pattern(3000, 0x50));
        EXPECT_EQ(bytesOf(window), first);
    }
    // A '$' frame begun by the RTSP separator is completed by this one, whole.
    {
        CRtspSeparator rtsp;
        std::string f = "$";
        f += '\x00';
        f += '\x07';
        // 0x07D0 is 2000, so the frame is 2004 bytes with its head. Only 500 are received before
        // the hand-over and 1504 are still to come.
        f += '\xD0';  // 2000
        f += pattern(2000, 0x60);
        int freeLen = 0;
        unsigned char* buf = rtsp.getBuffer(freeLen);
        std::memcpy(buf, f.data(), 500);
        ASSERT_EQ(rtsp.separate(500), 0);
        CQVSeparator qv;
        ASSERT_EQ(qv.copyStatus(rtsp.getStatus()), 0);
        const Outcome o = run(qv, f.substr(500) + plainFrame(4, "next"));
        EXPECT_FALSE(o.failed);
        ASSERT_EQ(o.frames.size(), 2u);
        // Unlike frames begun by the private separator, this one keeps its four-byte head, as the
        // RTSP separator would have given it. The frame after it is read with the six-byte head
        // again.
        EXPECT_EQ(bytesOf(o.frames[0].frame), f);
        EXPECT_EQ(o.frames[0].length, 2004);
        EXPECT_EQ(bytesOf(o.frames[1].frame), "next");
    }
}

// Frames passed to another thread, which reads them, marks them and lets them
// go while framing goes on: the memory of a frame is reused only once that
// thread is done with it (every frame reads whole and in order; run under
// TSan too). The private separator, and the RTSP one with both policies.
TEST(SeparatorThreads, FramesLetGoOnAnotherThreadAreReusedSafely) {
    constexpr int kFrames = 3000;
    constexpr size_t kPayload = 1400;
    auto payloadOf = [](int n) {
        std::string p(kPayload, '\0');
        // The start value shifts with n, so neighbouring frames differ in every byte and memory
        // reused too early shows up as a wrong payload. The pattern repeats after 256 frames.
        for (size_t k = 0; k < kPayload; ++k) p[k] = static_cast<char>(n + k * 3);
        return p;
    };
    struct Kind {
        const char* name;
        std::unique_ptr<IStreamSeparator> sep;
        // It is 4 for the RTSP kinds and 0 for the private one; the reader cuts this many bytes
        // off before comparing.
        size_t head;  // bytes of the head kept in the frame
    };
    std::vector<Kind> kinds;
    kinds.push_back({"private", std::unique_ptr<IStreamSeparator>(new CQVSeparator), 0});
    for (auto policy : {IStreamSeparator::MinMemPolicy, IStreamSeparator::IFrameSizePolicy}) {
        std::unique_ptr<CRtspSeparator> r(new CRtspSeparator);
        r->setDynMem(policy);
        kinds.push_back({policy == IStreamSeparator::MinMemPolicy ? "rtsp copies" : "rtsp windows", std::move(r), 4});
    }
    for (Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::string stream;
        for (int n = 0; n < kFrames; ++n) {
            if (kind.head) {
                // The length 4 is given because the literal contains a zero. 0x0578 is 1400, the
                // same as kPayload, and has to change with it.
                stream += std::string("$\x00\x05\x78", 4);
            } else {
                stream += std::string("$\x00", 2);
                be32(stream, kPayload);
            }
            stream += payloadOf(n);
        }
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<CMediaFrame> queue;
        bool done = false;
        // Only the reader thread changes these counters, and they are read here after the join, so
        // they need no lock.
        int checked = 0, wrong = 0;
        std::thread reader([&] {
            for (;;) {
                CMediaFrame f;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // The wait also ends when done is set, but the thread returns only if the
                    // queue is empty, so frames queued before the end are still checked.
                    ready.wait(lock, [&] { return done || !queue.empty(); });
                    if (queue.empty()) return;
                    // The frame is local to one round of the loop and is let go at its end,
                    // outside the lock, while the other thread may be framing the next ones.
                    f = queue.front();
                    queue.pop_front();
                }
                // The queue keeps the stream order, so the count of frames checked so far is also
                // the number of the frame expected now.
                if (bytesOf(f).substr(kind.head) != payloadOf(checked)) ++wrong;
                if (f.getMemoryType() == CMediaFrame::packetMemory) f.setPts(static_cast<unsigned long long>(checked));
                ++checked;
            }
        });
        IStreamSeparator& sep = *kind.sep;
        size_t off = 0;
        while (off < stream.size()) {
            int freeLen = 0;
            unsigned char* buf = sep.getBuffer(freeLen);
            ASSERT_NE(buf, nullptr);
            // At most 3000 bytes at a time is a little over two frames, so receives regularly end
            // inside one and the next call has to go on from there.
            const size_t k = std::min({static_cast<size_t>(freeLen), stream.size() - off, size_t(3000)});
            std::memcpy(buf, stream.data() + off, k);
            off += k;
            int n = sep.separate(static_cast<unsigned>(k));
            while (n > 0) {
                int count = 0;
                IStreamSeparator::SeparatorFrame* frames = sep.getFrames(count);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    for (int i = 0; i < n; ++i) queue.push_back(frames[i].frame);
                }
                ready.notify_one();
                // Further frames already buffered are taken out before the next receive; a
                // negative result also leaves the loop and is caught by the assertion after it.
                n = sep.isBufferEmpty() ? 0 : sep.separate(0);
            }
            ASSERT_GE(n, 0);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the same mutex as the reader's test, so the change cannot slip in between
            // that test and the start of its wait and leave it sleeping.
            done = true;
        }
        ready.notify_one();
        reader.join();
        // The total shows that no frame was lost; the reader's comparison alone would not notice
        // frames missing at the end.
        EXPECT_EQ(checked, kFrames);
        EXPECT_EQ(wrong, 0);
    }
}
