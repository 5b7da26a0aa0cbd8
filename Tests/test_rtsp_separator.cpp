// RTSP separator: a recorded RTSP connection framed under every split and
// random chunking, both memory policies and hand-over between separators;
// hostile input; the framing rules one by one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Util/PrintLog.h"
#include "support/LogCapture.h"
#include "support/SeparatorDriver.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Policy = IStreamSeparator::DynMemPolicy;

namespace {

// The hex dumps of the framing warnings go to stdout; keep test output quiet.
class QuietDumps : public ::testing::Environment {
public:
    // The environment is registered while statics are initialised, so the level holds for every
    // test of the whole program, not just for those in this file. TearDown sets a fixed 4 and does
    // not restore what was there before.
    void SetUp() override { CPrintLog::instance()->setLevel(7); }
    void TearDown() override { CPrintLog::instance()->setLevel(4); }
};
::testing::Environment* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietDumps);

using corvalent_test::bytesOf;
using Expected = corvalent_test::ExpectedFrame;
using Got = corvalent_test::GotFrame;

// A recorded connection and the frames it must give.
struct Recording {
    // Both members grow together: text() and interleaved() append the bytes and note the frame
    // along with the stream length reached, which is the earliest point at which that frame can be
    // complete. Use them in stream order.
    std::string bytes;
    std::vector<Expected> frames;

    // Channel -1 marks a text message; interleaved frames have 0 to 255.
    void text(const std::string& msg) {
        bytes += msg;
        frames.push_back({-1, msg, bytes.size()});
    }
    // Adds bytes but no expected frame, so the separator has to drop them without losing what
    // follows.
    void junk(const std::string& j) { bytes += j; }
    void interleaved(unsigned channel, size_t payload, uint8_t fill) {
        std::string f;
        f += '$';
        f += static_cast<char>(channel);
        // The length is 16 bits, high byte first, and leaves out the 4-byte head: a payload of 300
        // is written as 01 2C. A payload must not be over 65535.
        f += static_cast<char>((payload >> 8) & 0xFF);
        f += static_cast<char>(payload & 0xFF);
        // The fill byte makes neighbouring frames differ, and the step of 7 shows up bytes that
        // were moved within a frame.
        for (size_t i = 0; i < payload; ++i) f += static_cast<char>(fill + i * 7);
        bytes += f;
        frames.push_back({static_cast<int>(channel), f, bytes.size()});
    }
};

std::string response(int cseq, const std::string& body) {
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    // The odd spelling makes the separator match the header name regardless of case. Without a
    // body there is no such header, and the message must end at the blank line.
    if (!body.empty()) head += "content-LENGTH: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

const std::string kSdpBody =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

// Small enough to be split at every byte position.
Recording smallRecording() {
    Recording r;
    r.text("OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    r.text(response(1, ""));
    r.text(response(2, kSdpBody));
    r.junk("xyz");  // out of step: dropped up to the next message
    // A lower-case method straight behind junk: the search for the next message must not depend on
    // capitals either.
    r.text("play rtsp://h/s RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    r.interleaved(0, 12, 0x80);  // smallest RTP packet
    r.interleaved(1, 8, 0x81);   // an RTCP receiver report without blocks
    r.interleaved(0, 1400, 0x10);
    r.junk("\x01\x02");
    r.interleaved(255, 20, 0x33);  // channel byte 0xFF is binary
    r.interleaved(128, 1, 0x44);
    r.text(response(4, "hello"));
    // Forty frames are more than the 32 entries the frame array starts with, and their lengths of
    // 8 to 47 put the split points at ever different places.
    for (int i = 0; i < 40; ++i) r.interleaved(static_cast<unsigned>(i % 4), 8 + i, static_cast<uint8_t>(i));
    r.interleaved(2, 300, 0x55);
    r.text("GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    return r;
}

// Adds frames that no 32 KiB buffer holds in one piece.
Recording bigRecording() {
    Recording r = smallRecording();
    r.interleaved(0, 40000, 0x21);
    r.text(response(6, ""));
    // The largest length 16 bits can announce; with its head the frame takes 65539 bytes.
    r.interleaved(0, 65535, 0x22);
    // 30 times 1404 bytes is 42120, so the small frames behind the large ones do not fit into one
    // 32 KiB buffer either.
    for (int i = 0; i < 30; ++i) r.interleaved(0, 1400, static_cast<uint8_t>(i));
    r.text("TEARDOWN rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    return r;
}

// The policy is set before the separator receives its first byte.
std::unique_ptr<CRtspSeparator> makeSeparator(Policy policy) {
    std::unique_ptr<CRtspSeparator> s(new CRtspSeparator);
    s->setDynMem(policy);
    return s;
}

// Ties the shared driver to this separator. A hand-over names a policy as well, because the
// separator taking over may use another one than the separator it replaces.
class Driver : public corvalent_test::SeparatorDriver<CRtspSeparator> {
public:
    explicit Driver(Policy policy) : SeparatorDriver(makeSeparator(policy)) {}
    void handOver(Policy policy) { SeparatorDriver::handOver(makeSeparator(policy)); }
};

void expectFrames(const Recording& r, const Driver& d, const std::string& what) {
    corvalent_test::expectFrames(r.frames, d, what);
}

// Under kMin interleaved frames are copies in packet memory; under kWin they are windows into the
// receive buffer. Nearly every rule below is checked for both, since the bytes handed out must be
// the same.
const Policy kMin = IStreamSeparator::MinMemPolicy;
const Policy kWin = IStreamSeparator::IFrameSizePolicy;

} // namespace

// ------------------------------------------------------------ chunking invariance

TEST(RtspSeparatorChunking, EverySplitPointWithAndWithoutHandOver) {
    const Recording r = smallRecording();
    // Two pairs keep the policy and two change it, so a frame begun as a copy is also finished as
    // a window and the other way round.
    const std::pair<Policy, Policy> combos[] = {{kMin, kMin}, {kWin, kWin}, {kMin, kWin}, {kWin, kMin}};
    for (const auto& combo : combos) {
        // Both ends are included, so one of the two pieces is empty at split 0 and at the full
        // length. Every other split leaves the first separator stopped in the middle of the
        // recording.
        for (size_t split = 0; split <= r.bytes.size(); ++split) {
            Driver same(combo.first);
            same.feed(r.bytes, 0, split);
            same.feed(r.bytes, split, r.bytes.size());
            Driver moved(combo.first);
            moved.feed(r.bytes, 0, split);
            moved.handOver(combo.second);
            moved.feed(r.bytes, split, r.bytes.size());
            const std::string what = "policies " + std::to_string(combo.first) + "->" + std::to_string(combo.second) +
                                     ", split " + std::to_string(split);
            expectFrames(r, same, what);
            expectFrames(r, moved, what + " (handed over)");
            // An ASSERT inside a helper ends only the helper, so the failure is looked up here;
            // otherwise each remaining split would report the same fault again.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(RtspSeparatorChunking, RandomChunksAndHandOversOnLargeFrames) {
    const Recording r = bigRecording();
    for (unsigned seed = 1; seed <= 24; ++seed) {
        std::mt19937 rng(seed);
        // The remainder of the seed by 3 picks the scale: 0 gives chunks of up to 16 bytes, 1 up
        // to 1500, and 2 up to 40000, which is more than a 32 KiB buffer takes at once. Seed 4
        // thus uses 1500.
        const size_t maxChunk = seed % 3 == 0 ? 16 : seed % 3 == 1 ? 1500 : 40000;
        std::uniform_int_distribution<size_t> chunk(1, maxChunk);
        std::uniform_int_distribution<int> coin(0, 9);
        Driver d(coin(rng) < 5 ? kMin : kWin);
        d.keepEvery(seed % 4 + 1);  // frames let go are reused
        size_t off = 0;
        while (off < r.bytes.size()) {
            const size_t k = std::min(chunk(rng), r.bytes.size() - off);
            d.feed(r.bytes, off, off + k);
            off += k;
            // About one chunk in ten is followed by a hand-over, often with a frame half received,
            // and the new policy is drawn evenly.
            if (coin(rng) == 0) d.handOver(coin(rng) < 5 ? kMin : kWin);
            if (::testing::Test::HasFatalFailure()) return;
        }
        expectFrames(r, d, "seed " + std::to_string(seed));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// ------------------------------------------------------------ hostile input

TEST(RtspSeparatorHostile, Table) {
    // Writes the payload's own size into the head, so it builds only well-formed frames; the
    // faulty heads below are put together by hand.
    auto frame = [](unsigned ch, const std::string& payload) {
        std::string f = "$";
        f += static_cast<char>(ch);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
        return f + payload;
    };
    const std::string after = frame(3, "AFTER-FRAME");
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> frames;  // what must come out, in order
        const char* log;                  // a message that must have been logged
    };
    // Built one character at a time because a literal with '\0' in it would end at the first zero
    // when turned into a string.
    std::string zero = "$";
    zero += '\x01';
    zero += '\0';
    zero += '\0';
    std::string huge = "$";
    huge += '\x02';
    huge += '\xFF';
    huge += '\xFF';
    huge += std::string(100, 'h');  // 65535 announced, 100 present
    // 7168 is the largest body accepted; the next test shows 7169 refused. PLAZ shares three
    // letters with PLAY and must still be dropped as junk without harming the response right
    // behind it.
    const Case cases[] = {
        {"length 0", zero + after, {after}, "rtp over rtsp stream error, len:0"},
        {"huge length, truncated", huge, {}, nullptr},
        {"largest Content-Length", "RTSP/1.0 200 OK\r\nContent-Length: 7168\r\n\r\n" + std::string(7168, 'b'),
         {"RTSP/1.0 200 OK\r\nContent-Length: 7168\r\n\r\n" + std::string(7168, 'b')}, nullptr},
        {"junk before a message", "garbage!" + ok + "noise" + after, {ok, after}, "rtp stream exception"},
        {"junk that looks like a keyword start", "PLAZ" + ok, {ok}, nullptr},
        {"truncated head", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", {}, "not find tail mark"},
        {"lone dollar", "$", {}, nullptr},
        {"channel 0xFF", frame(0xFF, "x"), {frame(0xFF, "x")}, nullptr},
        {"many tiny frames in one receive", [&] {
             // 1000 frames of five bytes each, with the channel wrapping from 255 back to 0. They
             // outnumber the starting frame array many times over.
             std::string s;
             for (int i = 0; i < 1000; ++i) s += frame(static_cast<unsigned>(i & 0xFF), "t");
             return s;
         }(),
         [&] {
             std::vector<std::string> v;
             for (int i = 0; i < 1000; ++i) v.push_back(frame(static_cast<unsigned>(i & 0xFF), "t"));
             return v;
         }(),
         nullptr},
    };
    for (Policy policy : {kMin, kWin}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (policy == kMin ? " (copies)" : " (windows)"));
            corvalent_test::LogCapture logs;
            Driver d(policy);
            d.feed(c.input, 0, c.input.size());
            if (::testing::Test::HasFatalFailure()) return;
            // The count is asserted first because the loop indexes both lists by the same number.
            ASSERT_EQ(d.got().size(), c.frames.size());
            for (size_t i = 0; i < c.frames.size(); ++i) {
                EXPECT_TRUE(bytesOf(d.got()[i].frame) == c.frames[i]) << "frame " << i;
            }
            if (c.log) {
                EXPECT_GE(logs.countContaining(c.log), 1u) << c.log;
            }
            const auto st = d.sep().getStatus();
            // Memory stays bounded: a 16-bit length never sizes more than this.
            EXPECT_LE(st->m_buf_size, 98304u);
            // The smallest frame has five bytes, a 4-byte head and one of payload, so the input
            // length over five limits how many there can be. The 5000-byte case may thus reach 32
            // + 1000 + 32 = 1064 entries.
            EXPECT_LE(st->m_frame_capacity, 32 + static_cast<int>(c.input.size() / 5) + 32);
            if (!st->m_pending.frame.valid()) continue;
            // A frame still being collected needs at most 4 + 65535 = 65539 bytes; the one on top
            // allows for a closing byte.
            EXPECT_LE(st->m_pending.frame.capacity(), 65539u + 1);
        }
    }
}

// A message whose body length cannot be taken fails the stream: nothing behind
// its head may be framed, since its body would be read as messages and frames.
TEST(RtspSeparatorHostile, UnusableContentLengthFailsTheStream) {
    std::string dollar = "$";
    dollar += '\x00';
    dollar += '\xFF';
    dollar += '\xFF';  // a '$' head announcing more than the rest of the stream
    // The body opens with a complete response. A separator that only skipped the refused head
    // would hand it out as a message, and the count of one text below would not hold.
    const std::string keywordBody = "RTSP/1.0 200 OK\r\nCSeq: 99\r\n\r\n" + std::string(8000, 'k');
    const std::string dollarBody = dollar + std::string(8000, 'd');
    const std::string next = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        const char* log;
    };
    // The lengths fail in different ways: above the limit of 7168, below zero, too large for a
    // 32-bit int (logged as -1), and missing. Each has its own message, so the log shows which
    // check refused it.
    const Case cases[] = {
        {"over the limit, body holding a message", "RTSP/1.0 200 OK\r\nContent-Length: 8030\r\n\r\n", keywordBody,
         "Content-Length(8030) is invalid"},
        {"over the limit, body holding a '$' head", "RTSP/1.0 200 OK\r\nContent-Length: 8004\r\n\r\n", dollarBody,
         "Content-Length(8004) is invalid"},
        {"just over the limit", "RTSP/1.0 200 OK\r\nContent-Length: 7169\r\n\r\n", keywordBody.substr(0, 7169),
         "Content-Length(7169) is invalid"},
        {"negative", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", "body!", "and there is a negative number"},
        {"overflowing", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "", "content_len:-1 is invalid"},
        {"without a number", "RTSP/1.0 200 OK\r\nContent-Length: \r\n\r\n", "", "there is no number"},
    };
    for (Policy policy : {kMin, kWin}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (policy == kMin ? " (copies)" : " (windows)"));
            // A good message stands on both sides of the refused one. The first must come out; the
            // last must not, since nothing marks where the refused body ends.
            const std::string stream = next + c.head + c.body + next;
            corvalent_test::LogCapture logs;
            CRtspSeparator s;
            s.setDynMem(policy);
            std::vector<std::string> texts;
            int last = 0;
            size_t off = 0;
            // One round is getBuffer(), copy, separate(), getFrames(), in that order. The loop
            // stops at the first negative result, which is the outcome expected here.
            while (off < stream.size() && last >= 0) {
                int freeLen = 0;
                unsigned char* buf = s.getBuffer(freeLen);
                if (!buf) break;
                const size_t k = std::min(static_cast<size_t>(std::min(freeLen, 1500)), stream.size() - off);
                std::memcpy(buf, stream.data() + off, k);
                off += k;
                last = s.separate(static_cast<unsigned>(k));
                int count = 0;
                IStreamSeparator::SeparatorFrame* frames = s.getFrames(count);
                // Frames are read only when separate() reported some; after 0 or -1 none are taken
                // from the array.
                for (int i = 0; last > 0 && i < count; ++i) {
                    EXPECT_EQ(frames[i].channel, -1) << "no '$' frame comes out of a body";
                    texts.push_back(bytesOf(frames[i].frame));
                    // Lets go of the frame at once, so the array does not keep its memory in use.
                    frames[i].frame = CMediaFrame();
                }
            }
            if (last >= 0) last = s.separate(0);  // frames cut before the refused head came out first
            EXPECT_EQ(last, -1) << "the stream fails";
            ASSERT_EQ(texts.size(), 1u) << "only the message before it";
            EXPECT_EQ(texts[0], next);
            EXPECT_GE(logs.countContaining(c.log), 1u) << c.log;
        }
    }
}

TEST(RtspSeparatorHostile, EndlessJunkAndOverlongHeadsStayWithinTheBuffer) {
    for (Policy policy : {kMin, kWin}) {
        std::mt19937 rng(7);
        std::string junk(200000, '\0');
        // The generator has a fixed seed, so each run sees the same junk. '$' is replaced because
        // it would start a frame and make the bytes behind it count as payload.
        for (char& ch : junk) {
            ch = static_cast<char>(rng() & 0xFF);
            if (ch == '$') ch = '#';
        }
        Driver d(policy);
        // 200000 bytes go through a buffer that must still be 32768 bytes afterwards, so junk has
        // to be dropped as it comes and must not make the buffer grow.
        d.feed(junk, 0, junk.size());
        EXPECT_TRUE(d.got().empty());
        EXPECT_EQ(d.sep().getStatus()->m_buf_size, 32768u);

        // A head that never ends fills the buffer; then there is no room and nothing breaks.
        Driver t(policy);
        const std::string head = "DESCRIBE rtsp://h/s RTSP/1.0\r\nX: " + std::string(40000, 'a');
        size_t off = 0;
        // Ends only when getBuffer() has no room left to offer. The head is longer than the
        // buffer, so the source cannot run out first; the ASSERT on k guards against looping
        // forever if that changes.
        for (;;) {
            int freeLen = 0;
            unsigned char* buf = t.sep().getBuffer(freeLen);
            if (!buf) break;
            const size_t k = std::min(static_cast<size_t>(freeLen), head.size() - off);
            ASSERT_GT(k, 0u);
            std::memcpy(buf, head.data() + off, k);
            off += k;
            // 0 and not -1: an unfinished head is no error, merely not yet a message.
            ASSERT_EQ(t.sep().separate(static_cast<unsigned>(k)), 0);
        }
        EXPECT_EQ(t.sep().getStatus()->m_buf_size, 32768u);
        EXPECT_LE(off, 32768u);
    }
}

TEST(RtspSeparatorHostile, MoreBytesThanTheBufferHoldsAreRefused) {
    corvalent_test::LogCapture logs;
    CRtspSeparator s;
    // One byte more than the buffer holds. The separate(0) further down returns 0, which shows
    // that the refused length was not added to the bytes received.
    EXPECT_EQ(s.separate(32769), -1);
    EXPECT_EQ(logs.countContaining("m_recv_len:32769 is larger than 32768."), 1u);
    EXPECT_EQ(s.separate(0), 0);
}

// ------------------------------------------------------------ framing rules

TEST(RtspSeparator, OneInterleavedFrameInOnePiece) {
    for (Policy policy : {kMin, kWin}) {
        Driver d(policy);
        // The length 4 is given because the head contains zero bytes, at which a plain literal
        // would end. The head announces 12, so the whole frame has 16 bytes.
        std::string f = std::string("$\0\0\x0c", 4) + std::string(12, '\x5a');
        d.feed(f, 0, f.size());
        ASSERT_EQ(d.got().size(), 1u);
        EXPECT_EQ(d.got()[0].channel, 0);
        EXPECT_EQ(d.got()[0].length, 16);
        EXPECT_EQ(bytesOf(d.got()[0].frame), f);
        EXPECT_EQ(d.got()[0].frame.getMemoryType(),
                  policy == kMin ? CMediaFrame::packetMemory : CMediaFrame::windowMemory);
    }
}

TEST(RtspSeparator, WindowsLookIntoTheReceiveBufferWithoutCopy) {
    CRtspSeparator s;
    s.setDynMem(kWin);
    int freeLen = 0;
    unsigned char* buf = s.getBuffer(freeLen);
    const std::string f = std::string("$\x01\x00\x05", 4) + "abcde";
    std::memcpy(buf, f.data(), f.size());
    ASSERT_EQ(s.separate(static_cast<unsigned>(f.size())), 1);
    int count = 0;
    IStreamSeparator::SeparatorFrame* frames = s.getFrames(count);
    // Equal addresses prove that the frame is a view of the receive buffer; equal contents alone
    // would also hold for a copy.
    EXPECT_EQ(frames[0].frame.getBuffer(), buf);
    // Empty refers to bytes not yet framed. The frame still looks into the buffer, which is why
    // the next bytes must go behind it and not over it.
    EXPECT_TRUE(s.isBufferEmpty());
    // The next bytes go behind the frame handed out.
    unsigned char* next = s.getBuffer(freeLen);
    EXPECT_EQ(next, buf + f.size());
}

// Receive buffers are reused once the frames looking into them are let go;
// one a frame still looks into is never written again, whichever frame of the
// stream that is.
TEST(RtspSeparator, ReusedReceiveBuffersNeverRewriteAFrameStillHeld) {
    // 400 frames of 1404 bytes, 561600 in all. That is far more than one receive buffer, so
    // buffers must be replaced or reused many times while some frames are still held.
    std::string stream;
    for (int i = 0; i < 400; ++i) {
        stream += std::string("$\x00\x05\x78", 4);
        for (int k = 0; k < 1400; ++k) stream += static_cast<char>(i * 31 + k);
    }
    // Different loads on the reuse: every 7th frame keeps 58 of them alive, every 50th keeps 8,
    // and 1000 keeps only the very first.
    for (int keepEvery : {7, 50, 1000}) {
        SCOPED_TRACE(keepEvery);
        CRtspSeparator s;
        s.setDynMem(kWin);
        std::vector<std::pair<CMediaFrame, std::string>> kept;
        size_t off = 0;
        int seen = 0;
        while (off < stream.size()) {
            int freeLen = 0;
            unsigned char* buf = s.getBuffer(freeLen);
            ASSERT_NE(buf, nullptr);
            // At most 5000 bytes a round, a little over three frames, so a round usually ends
            // inside a frame.
            const size_t k = std::min<size_t>({static_cast<size_t>(freeLen), stream.size() - off, 5000});
            std::memcpy(buf, stream.data() + off, k);
            off += k;
            const int n = s.separate(static_cast<unsigned>(k));
            ASSERT_GE(n, 0);
            int count = 0;
            IStreamSeparator::SeparatorFrame* frames = s.getFrames(count);
            for (int i = 0; i < n; ++i, ++seen) {
                const std::string bytes = bytesOf(frames[i].frame);
                // All frames have the same size, so the running number gives the place in the
                // stream: frame 2 starts at byte 2808.
                EXPECT_EQ(bytes, stream.substr(static_cast<size_t>(seen) * 1404, 1404)) << seen;
                // The bytes are saved as text next to the frame. Should the buffer be written
                // again later, the two will differ in the last check.
                if (seen % keepEvery == 0) kept.emplace_back(frames[i].frame, bytes);
                // The array entry holds on to the buffer as well; without clearing it, frames not
                // kept would also prevent reuse.
                frames[i].frame.clear();
            }
        }
        EXPECT_EQ(seen, 400);
        // Compared only after the whole stream has passed, when every possible overwrite has had
        // its chance.
        for (const auto& k : kept) EXPECT_EQ(bytesOf(k.first), k.second);
    }
}

TEST(RtspSeparator, TextMessagesAreCopiedNulTerminatedAndMethodCaseIsFree) {
    for (const char* msg : {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "options * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                            "Teardown rtsp://h RTSP/1.0\r\n\r\n"}) {
        Driver d(kWin);
        d.feed(msg, 0, std::strlen(msg));
        ASSERT_EQ(d.got().size(), 1u) << msg;
        EXPECT_EQ(d.got()[0].channel, -1);
        EXPECT_EQ(d.got()[0].length, static_cast<int>(std::strlen(msg)));
        // Reads up to the terminating zero, so it holds only if a zero follows the message
        // directly. The length checked above does not count that zero.
        EXPECT_STREQ(reinterpret_cast<const char*>(d.got()[0].frame.getBuffer()), msg);
    }
}

TEST(RtspSeparator, CharacterMapRewritesEscapedUrls) {
    // In the C++ literal "\\/" is a backslash and a slash. There are five such pairs here, so the
    // rewritten message is five bytes shorter than what was received.
    const std::string msg = "SETUP rtsp:\\/\\/h\\/s\\/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    const std::string plain = "SETUP rtsp://h/s/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    const std::string other = "SETUP rtsp://h/a\\/b RTSP/1.0\r\n\r\n";
    for (bool on : {true, false}) {
        Driver d(kMin);
        d.sep().setCharMap(on);
        // The one-byte frame at the end shows whether the place in the stream was kept: were the
        // shorter, rewritten length consumed, leftover bytes of the first message would stand
        // before the next one.
        const std::string all = msg + other + "$" + std::string("\x00\x00\x01", 3) + "z";
        d.feed(all, 0, all.size());
        ASSERT_EQ(d.got().size(), 3u);
        EXPECT_EQ(bytesOf(d.got()[0].frame), on ? plain : msg);
        EXPECT_EQ(bytesOf(d.got()[1].frame), other);  // no escaped rtsp:// in it: left alone
        EXPECT_EQ(d.got()[2].channel, 0);
        EXPECT_EQ(d.sep().getStatus()->m_recv_len, 0u);  // the unmapped length was consumed
    }
}

TEST(RtspSeparator, ThirtyTwoFramesFillTheArrayAndWindowsGrowIt) {
    std::string all;
    // 32 frames of six bytes, exactly as many as the array has entries at the start.
    for (int i = 0; i < 32; ++i) all += std::string("$\x00\x00\x02", 4) + "ab";
    for (Policy policy : {kMin, kWin}) {
        CRtspSeparator s;
        s.setDynMem(policy);
        int freeLen = 0;
        std::memcpy(s.getBuffer(freeLen), all.data(), all.size());
        EXPECT_EQ(s.separate(static_cast<unsigned>(all.size())), 32);
        EXPECT_EQ(s.getStatus()->m_frame_capacity, 32);
        EXPECT_EQ(s.separate(0), 0);
        // The array is full but not yet enlarged after the first call. The next call, which brings
        // no bytes, doubles it to 64 under the window policy and leaves it at 32 for copies.
        EXPECT_EQ(s.getStatus()->m_frame_capacity, policy == kMin ? 32 : 64);
    }
}

TEST(RtspSeparator, MemorySizeOnlyGrowsWithinItsLimits) {
    corvalent_test::LogCapture logs;
    CRtspSeparator s;
    s.setDynMem(kWin);
    // Zero and one above the maximum are both ignored, and neither leaves a line in the log.
    s.setMemSize(0);
    s.setMemSize(CRtspSeparator::kMaxMemSize + 1);
    EXPECT_EQ(logs.countContaining("setMemSize"), 0u);
    s.setMemSize(40000);
    EXPECT_EQ(logs.countContaining("setMemSize :40000"), 1u);
    // Less than the 40000 already set, so it is ignored; the size can only go up.
    s.setMemSize(35000);
    EXPECT_EQ(logs.countContaining("setMemSize :35000"), 0u);
    // A full buffer with a frame still arriving is replaced by one of the memory size, in 32 KiB steps.
    std::string all;
    while (all.size() + 1404 <= 32768) all += std::string("$\x00\x05\x78", 4) + std::string(1400, 'r');
    // 23 whole frames take 32292 bytes. This head and 472 bytes of payload fill the rest, so the
    // buffer is full to the last byte with a frame unfinished.
    all += std::string("$\x00\x05\x78", 4);
    all += std::string(32768 - all.size(), 'r');
    Driver d(kWin);
    d.sep().setMemSize(40000);
    d.feed(all, 0, all.size());
    // 40000 rounded up to whole steps of 32768 gives 65536. The 476 bytes of the unfinished frame
    // (32768 % 1404) must have moved along into the new buffer.
    EXPECT_EQ(d.sep().getStatus()->m_buf_size, 65536u);
    EXPECT_EQ(d.sep().getStatus()->m_recv_len, all.size() % 1404);
}

TEST(RtspSeparator, HandOverKeepsUnframedBytesAndRefusesAnEmptyStatus) {
    corvalent_test::LogCapture logs;
    CRtspSeparator a, b;
    EXPECT_EQ(b.copyStatus(Norvi::Memory::TSharedPtr<IStreamSeparator::SeparatorStatus>()), -1);
    const std::string f = std::string("$\x03\x00\x04", 4) + "wxyz";
    int freeLen = 0;
    // Three bytes end inside the length field, so the second separator takes over not even a
    // complete head and has to finish it from its own input.
    std::memcpy(a.getBuffer(freeLen), f.data(), 3);
    EXPECT_EQ(a.separate(3), 0);
    EXPECT_FALSE(a.isBufferEmpty());
    ASSERT_EQ(b.copyStatus(a.getStatus()), 0);
    std::memcpy(b.getBuffer(freeLen), f.data() + 3, f.size() - 3);
    ASSERT_EQ(b.separate(static_cast<unsigned>(f.size() - 3)), 1);
    int count = 0;
    EXPECT_EQ(bytesOf(b.getFrames(count)[0].frame), f);
    EXPECT_EQ(b.getFrames(count)[0].channel, 3);
    // The frame used up everything, and nothing carried over may be framed a second time.
    EXPECT_EQ(b.separate(0), 0);
}

// ------------------------------------------------------------ against ffmpeg

namespace {

// A listening TCP socket on loopback, port chosen by the kernel.
int listenLoopback(uint16_t& port) {
    // The caller owns the descriptor returned. On any failure it is closed here and -1 comes back,
    // with port left unchanged.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in the zeroed address is 0, which asks the kernel to choose one; getsockname() then
    // reads back which it was.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A shell command in a process group of its own, its output thrown away.
pid_t spawn(const std::string& cmd) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Set here and again by the parent, since either may run first. Whichever does, the group
        // exists before endGroup() sends to it.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        // Reached only when the shell could not be started. _exit ends the child at once, without
        // running the exit handlers copied from the test program.
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

void endGroup(pid_t pid) {
    // A failed fork gives -1, and the kill below would then go to process 1; with 0 it would go to
    // the test's own group.
    if (pid <= 0) return;
    // The negative number addresses the whole group, so what the shell started is ended too. The
    // wait below then reaps the shell.
    kill(-pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
}

// Tries once and does not wait for a server to appear; relay() repeats the call until its time is
// up.
int connectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

struct Session {
    std::string up;    // client to server
    std::string down;  // server to client
};

// Accepts the client on `lsock`, connects it through to the server and records
// both directions until both sides close or the limit has passed.
Session relay(int lsock, uint16_t serverPort, int limitSeconds) {
    Session rec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    // Never below 0, because poll() takes a negative timeout as waiting without limit, and the
    // relay would then outlast its deadline.
    auto left = [&] {
        return static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    pollfd lp{lsock, POLLIN, 0};
    // Waiting here before accept() keeps a client that never connects from blocking the test; the
    // record then stays empty.
    if (poll(&lp, 1, left()) != 1) return rec;
    const int client = accept(lsock, nullptr, nullptr);
    int server = -1;
    // The server process may not be listening yet, so the connection is tried again every 50 ms.
    // poll() without descriptors serves as the pause.
    while (server < 0 && left() > 0) {
        server = connectLoopback(serverPort);
        if (server < 0) poll(nullptr, 0, 50);
    }
    if (client < 0 || server < 0) {
        if (client >= 0) close(client);
        return rec;
    }
    bool open[2] = {true, true};
    const int fds[2] = {client, server};
    while ((open[0] || open[1]) && left() > 0) {
        // poll() skips a descriptor of -1. A side that has ended would otherwise be reported as
        // ready each time and keep the loop spinning.
        pollfd p[2] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? server : -1, POLLIN, 0}};
        if (poll(p, 2, std::min(left(), 200)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error count as well, so that recv() is called and reports the end of
            // that direction.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = recv(fds[i], buf, sizeof(buf), 0);
            if (n <= 0) {
                open[i] = false;
                // Passes the end of the stream on to the other side, but only for writing: the
                // opposite direction stays open until it ends by itself.
                shutdown(fds[1 - i], SHUT_WR);
                continue;
            }
            (i == 0 ? rec.up : rec.down).append(buf, static_cast<size_t>(n));
            // With MSG_NOSIGNAL a peer that has gone makes send() return an error; otherwise
            // SIGPIPE would end the whole test program.
            send(fds[1 - i], buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
    }
    close(client);
    close(server);
    return rec;
}

struct Framed {
    std::vector<std::string> texts;
    std::map<int, std::vector<std::string>> frames;  // by channel
};

// The bytes through a separator in chunks of a seeded random size.
Framed frameAll(const std::string& bytes, Policy policy, unsigned seed) {
    // The same seed always cuts the stream at the same places, so a failure can be repeated. On a
    // fatal failure the result is returned incomplete, and the caller has to check for that.
    Framed out;
    Driver d(policy);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> chunk(1, 3000);
    for (size_t off = 0; off < bytes.size();) {
        const size_t k = std::min(chunk(rng), bytes.size() - off);
        d.feed(bytes, off, off + k);
        if (::testing::Test::HasFatalFailure()) return out;
        off += k;
    }
    // Text messages stay whole. Interleaved frames lose their 4-byte head, so what is stored per
    // channel begins with the RTP or RTCP header.
    for (const Got& g : d.got()) {
        if (g.channel == -1)
            out.texts.push_back(bytesOf(g.frame));
        else
            out.frames[g.channel].push_back(bytesOf(g.frame).substr(4));
    }
    return out;
}

// The casts keep bytes from 0x80 up from turning negative where char is signed: 12 FF gives 0x12FF
// = 4863. The string must have a byte at at + 1.
unsigned be16at(const std::string& s, size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}

} // namespace

// ffmpeg publishing over RTSP with interleaved TCP to an ffmpeg server, both
// directions recorded: an ANNOUNCE with its description as body, the
// responses, and RTP and RTCP of a 5 fps 1366x766 H.264 stream with B-frames
// and 8 kHz A-law, all starting at pts 0.
TEST(RtspSeparatorInterop, FfmpegPublishingOverTcp) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    uint16_t proxyPort = 0, serverPort = 0;
    const int lsock = listenLoopback(proxyPort);
    ASSERT_GE(lsock, 0);
    {
        // The kernel picks a free port and the socket is closed again at once; only the number is
        // kept for the server to listen on.
        const int probe = listenLoopback(serverPort);  // a free port for the server to take
        ASSERT_GE(probe, 0);
        close(probe);
    }
    // timeout ends ffmpeg after 40 seconds and kills it 2 seconds later if it is still there, so a
    // stuck process does not outlive the test for long.
    const std::string ff = "timeout -k 2 40 ffmpeg -hide_banner -loglevel error -nostdin ";
    const pid_t server = spawn(ff + "-rtsp_flags listen -timeout 30 -i rtsp://127.0.0.1:" + std::to_string(serverPort) +
                               "/live -c copy -f null -");
    poll(nullptr, 0, 300);
    // 20 pictures at 5 a second last 4 seconds, as long as the tone. The client connects to the
    // relay, whose socket is already listening, so it cannot come too early.
    const pid_t client = spawn(ff + "-f lavfi -i testsrc=size=1366x766:rate=5 -f lavfi -i sine=sample_rate=8000:duration=4 "
                                    "-frames:v 20 -c:v libx264 -bf 3 -g 10 -pix_fmt yuv420p -c:a pcm_alaw -ar 8000 "
                                    "-f rtsp -rtsp_transport tcp rtsp://127.0.0.1:" +
                               std::to_string(proxyPort) + "/live");
    const Session rec = relay(lsock, serverPort, 40);
    close(lsock);
    // Both groups are ended before the first check on the recording; an ASSERT that returned
    // earlier would leave the processes running.
    endGroup(client);
    endGroup(server);
    ASSERT_GT(rec.up.size(), 10000u) << "no media went up";
    ASSERT_FALSE(rec.down.empty());

    for (Policy policy : {kMin, kWin}) {
        // The session is recorded once and then cut up in six ways, three seeds under each policy,
        // and every one must give the same frames.
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(policy == kMin ? "copies" : "windows") + ", seed " + std::to_string(seed));
            const Framed up = frameAll(rec.up, policy, seed);
            const Framed down = frameAll(rec.down, policy, seed);
            if (::testing::Test::HasFatalFailure()) return;
            // Requests up in their order, one response each down.
            std::vector<std::string> methods;
            for (const std::string& t : up.texts) methods.push_back(t.substr(0, t.find(' ')));
            std::vector<std::string> want = {"OPTIONS", "ANNOUNCE", "SETUP", "SETUP", "RECORD"};
            if (methods.size() == 6) want.push_back("TEARDOWN");  // when it got out before the end
            EXPECT_EQ(methods, want);
            ASSERT_GE(methods.size(), 5u);
            ASSERT_GE(down.texts.size(), 5u);
            // There may be fewer responses than requests, as the connection can end before the
            // last one is answered, but never more.
            EXPECT_LE(down.texts.size(), methods.size());
            for (const std::string& t : down.texts) EXPECT_EQ(t.rfind("RTSP/1.0 ", 0), 0u) << t;
            // Starts at 1: the reply to OPTIONS needs only the version at its front, while
            // ANNOUNCE, both SETUPs and RECORD must be answered with 200.
            for (size_t i = 1; i < 5; ++i) EXPECT_EQ(down.texts[i].rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << down.texts[i];
            EXPECT_TRUE(down.frames.empty()) << "nothing interleaved comes down";
            // The ANNOUNCE body is the whole description.
            const std::string& announce = up.texts[1];
            const size_t body = announce.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos);
            CSdpParser sdp;
            // Skips the four bytes of the blank line; a body cut short could lose the audio
            // section and fail the count of two media.
            ASSERT_EQ(sdp.attach(announce.substr(body + 4).c_str()), 0);
            EXPECT_EQ(sdp.getMediaTotal(), 2);
            // Even channels RTP, odd ones RTCP; RTP sequence numbers run on without a gap.
            ASSERT_EQ(up.frames.count(0), 1u);
            ASSERT_EQ(up.frames.count(2), 1u);
            for (const auto& ch : up.frames) {
                SCOPED_TRACE("channel " + std::to_string(ch.first));
                for (size_t i = 0; i < ch.second.size(); ++i) {
                    const std::string& pkt = ch.second[i];
                    ASSERT_GE(pkt.size(), 8u);
                    EXPECT_EQ(static_cast<unsigned char>(pkt[0]) >> 6, 2u) << "RTP version";
                    const unsigned pt = static_cast<unsigned char>(pkt[1]);
                    // RTCP uses the whole byte as its packet type, 200 to 204. RTP keeps the
                    // marker in the top bit, so that is masked off before comparing with 96 for
                    // the video and 8 for A-law.
                    if (ch.first % 2) {
                        EXPECT_TRUE(pt >= 200 && pt <= 204) << pt;
                    } else {
                        ASSERT_GE(pkt.size(), 12u);
                        EXPECT_EQ(pt & 0x7F, ch.first == 0 ? 96u : 8u);
                        if (i > 0) {
                            // The mask lets the count wrap, so 65535 followed by 0 is no gap. A
                            // packet lost, doubled or swapped by the framing breaks the run.
                            EXPECT_EQ(be16at(pkt, 2), (be16at(ch.second[i - 1], 2) + 1) & 0xFFFF) << i;
                        }
                    }
                }
            }
            EXPECT_GE(up.frames.at(0).size(), 20u) << "at least a packet a picture";
        }
    }
}
