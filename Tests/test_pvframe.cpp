// Private frames: the builder against hand-derived byte vectors, the static
// readers on well-formed, malformed and truncated frames, the accepted-magic
// list and the "IQvframeModify" component.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/StreamParser/QvframeModify.h"
#include "Corvalent/Util/Defs.h"
#include "Media/StreamParser/PVFrameInternal.h"
#include "Media/StreamParser/QvframeModifyImpl.h"
#include "Ostrel/Component.h"
#include "Ostrel/Time.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;
using Norvi::Component::TComPtr;
using Bytes = std::vector<uint8_t>;

namespace {

// Sets the process zone before the first test runs. A global environment's SetUp runs once per
// program start, so a child started again by inFreshProcess also gets UTC. Tests that change the
// zone do it through MachineZone, which goes back to UTC when its scope ends.
class UtcZone : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // The C library keeps its own parsed copy of TZ, so the new value is read in explicitly
        // here.
        tzset();
    }
};
// The registration happens during static initialisation, ahead of the test run. The pointer itself
// is not used; it exists so that the call has an initialiser to run in. GoogleTest owns the object
// and deletes it.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// 2024-05-17 13:45:30 UTC; packed: 30 | 45 << 6 | 13 << 12 | 17 << 17 | 5 << 22 | 24 << 26 = 0x6162DB5E.
constexpr unsigned long long kUtcSeconds = 1715953530ULL;

// Only the top byte is cast: a byte of 0x80 or more shifted by 24 would overflow a signed int,
// while the lower three shifts always fit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reference sums written from the format description, not from the library.
uint8_t refByteSum(const uint8_t* p, size_t n) {
    // The sum wraps at 256 through the final cast. For the first golden frame the 23 header bytes
    // add up to 0x4A3, so the stored sum is 0xA3.
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return static_cast<uint8_t>(s);
}
uint32_t refWordSum(const uint8_t* p, size_t n) {
    // Adds little-endian 32-bit words modulo 2^32, then the 1 to 3 bytes left over as one more
    // word with zero high bytes. The payload 11 22 33 has no full word and gives 0x00332211; an
    // empty payload gives 0.
    uint32_t s = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) s += le32(p + i);
    uint32_t tail = 0;
    for (size_t k = 0; i + k < n; ++k) tail |= static_cast<uint32_t>(p[i + k]) << (8 * k);
    return s + tail;
}

// A frame laid out by hand (header fields, sum, trailer), for reader inputs
// that the builder cannot make.
Bytes rawFrame(uint8_t type, uint8_t sub, const Bytes& items, const Bytes& payload, const char* magic = "TOLM") {
    // 24 bytes of header, the extension items, the payload and an 8-byte trailer. The total
    // therefore never drops below 32, which keeps the fixed offsets below inside the buffer.
    const size_t total = 24 + items.size() + payload.size() + 8;
    Bytes f(total, 0);
    std::memcpy(f.data(), magic, 4);
    f[4] = type;
    f[5] = sub;
    put32(&f[12], static_cast<uint32_t>(total));
    // The run length is a single byte, so callers must keep items at 255 bytes or less; a longer
    // run would be cut to its low 8 bits and no longer match the layout.
    f[22] = static_cast<uint8_t>(items.size());
    // The sum covers bytes 0 to 22 and so has to be taken after the type, total and run length are
    // in place. A test that changes a header field afterwards leaves the old sum behind.
    f[23] = refByteSum(f.data(), 23);
    if (!items.empty()) std::memcpy(&f[24], items.data(), items.size());
    if (!payload.empty()) std::memcpy(&f[24 + items.size()], payload.data(), payload.size());
    // The trailer repeats the magic with 0x20 added to each character, which turns TOLM into tolm,
    // followed by the total length once more.
    for (int i = 0; i < 4; ++i) f[total - 8 + i] = static_cast<uint8_t>(magic[i] + 0x20);
    put32(&f[total - 4], static_cast<uint32_t>(total));
    return f;
}

// The result of one build: head counts the bytes before the payload (header plus items), total the
// whole frame with its trailer. After a failed SetLength bytes stays empty, so callers check total
// before they index into it.
struct Built {
    Bytes bytes;
    int head = 0;
    int total = 0;
};

// The build steps of a decoder: lengths, payload in place, Make.
Built build(CQVFrame& f, const Bytes& payload) {
    Built b;
    // SetLength decides both lengths from the items the frame will carry at this moment. Setters
    // that change the items must therefore run before build, or Make refuses the frame.
    b.total = f.SetLength(static_cast<int>(payload.size()), b.head);
    EXPECT_GT(b.total, 0);
    // EXPECT_GT does not leave the function. Without this return a total of -1 would become a huge
    // size_t in the assign below.
    if (b.total <= 0) return b;
    // The 0xEE fill makes a byte that Make forgot to write show up in the comparisons, where a
    // zero fill would hide it.
    b.bytes.assign(static_cast<size_t>(b.total), 0xEE);
    // The payload has to lie in the buffer before Make, because item 0x88 in the header holds a
    // sum over these bytes and Make receives nothing but the buffer.
    if (!payload.empty()) std::memcpy(&b.bytes[static_cast<size_t>(b.head)], payload.data(), payload.size());
    EXPECT_EQ(f.Make(b.bytes.data(), b.total), b.head);
    return b;
}

// Tags of the items the builder writes (0x82 and 0x88 take 8 bytes, 0xB1 its byte 1, the rest 4).
Bytes tagsOf(const Bytes& f) {
    Bytes tags;
    // Byte 22 holds the length of the item run, so the run ends at 24 plus that value. With 8
    // there, as in a plain P frame, the loop reads the tag at 24, steps to 32 and stops.
    const size_t end = 24 + f[22];
    for (size_t i = 24; i < end;) {
        tags.push_back(f[i]);
        // Fit only for frames from the builder. An 0xB1 item with length 0 would leave i where it
        // is and loop forever, and tags the builder does not write may have other lengths.
        i += f[i] == 0x82 || f[i] == 0x88 ? 8 : f[i] == 0xB1 ? f[i + 1] : 4;
    }
    return tags;
}

// A heap block of exactly n bytes, so that AddressSanitizer reports any read past it.
struct Exact {
    std::unique_ptr<uint8_t[]> p;
    int n;
    // len may be shorter than src, which is how the prefix tests cut a frame, but must not be
    // longer. A length of 0 still gives a non-null pointer with no readable byte behind it, so a
    // reader that looks before checking the length is caught.
    Exact(const Bytes& src, size_t len) : p(new uint8_t[len]), n(static_cast<int>(len)) {
        if (len) std::memcpy(p.get(), src.data(), len);
    }
    uint8_t* data() { return p.get(); }
};

// Registers the component first, since creating the object before registration gives an empty
// pointer. Repeating the registration keeps the same factory, and the factory hands out one shared
// instance, so settings made through this pointer are seen by other users in the process.
TComPtr<IQvframeModify> modifyComponent() {
    initQvframeModifyComponent();
    return Norvi::Component::createComponentObject<IQvframeModify>("IQvframeModify", nullptr);
}

// Turns the component's frame flags on for a scope.
struct FlagsOn {
    // A CQVFrame copies the flags when it is constructed, so this object must come before the
    // frame in the same scope. The destructor sets both flags to false and does not bring back
    // earlier values; nested scopes would switch the outer one off.
    TComPtr<IQvframeModify> m = modifyComponent();
    FlagsOn(bool ms, bool error) {
        m->SetMsFlag(ms);
        m->SetFrameErrorFlag(error);
    }
    ~FlagsOn() {
        m->SetMsFlag(false);
        m->SetFrameErrorFlag(false);
    }
};

// Counts the captured messages whose text and level both match exactly, trailing spaces and
// newline included. The level to pass is the one after the logger's mapping, hence the kRouted
// constants.
size_t logged(const LogCapture& logs, const std::string& text, int routedLevel) {
    size_t n = 0;
    for (const auto& e : logs.entries())
        if (e.text == text && e.level == routedLevel) ++n;
    return n;
}
constexpr int kRoutedErr = 2;    // level 6 after the logger's mapping
constexpr int kRoutedInfo = 4;   // level 4
constexpr int kRoutedDebug = 6;  // level 2

// Checks inside a child process; failures go to stderr, which the parent shows.
struct Child {
    // The exit status depends on this counter alone. Inside a child, conditions must go through
    // check to affect the parent's verdict; a failed EXPECT in a helper such as build does not
    // raise it.
    int failures = 0;
    void check(bool ok, const std::string& what) {
        if (!ok) {
            ++failures;
            std::fprintf(stderr, "child check failed: %s\n", what.c_str());
        }
    }
    [[noreturn]] void finish() {
        std::fflush(stderr);
        // std::exit rather than _Exit, so that static destructors and atexit handlers run; the
        // registration test relies on both.
        std::exit(failures == 0 ? 0 : 1);
    }
};

// Runs body in a freshly started copy of the test program: the magic list,
// the component registry and the once-only reserve length are process-wide.
void inFreshProcess(const std::function<void(Child&)>& body) {
    // In this style the program is started again and runs the enclosing test up to the death
    // statement. Code placed before inFreshProcess in a test would therefore run in both parent
    // and child, which is why the tests put their whole body into the lambda.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts whatever the child prints, so the exit code alone decides. A crash
    // or a sanitizer abort fails as well, because the child then does not leave with code 0.
    EXPECT_EXIT(
        {
            Child c;
            body(c);
            c.finish();
        },
        ::testing::ExitedWithCode(0), "");
}

// All readers must refuse buf: returns a description of the first that did not.
std::string refusedByAllReaders(uint8_t* buf, int len) {
    // Starts from a value no reader would produce, so that a GetHeaderLength which returns 0
    // without setting dataLen is noticed.
    int dataLen = 12345;
    const int head = CQVFrame::GetHeaderLength(buf, len, dataLen);
    if (head != 0) return "GetHeaderLength " + std::to_string(head);
    // A buffer too short to hold the magic counts as plain data, so 3 bytes may report a data
    // length of 3. From 4 bytes on a refused frame must report 0. The helper thus expects longer
    // buffers to start with an accepted magic; foreign data reports its full length instead.
    if (dataLen != 0 && !(len < 4 && dataLen == len)) return "GetHeaderLength dataLen " + std::to_string(dataLen);
    if (CQVFrame::GetAssistFrameSubType(buf, len) != -1) return "GetAssistFrameSubType";
    if (CQVFrame::GetFrameEnc(buf, len) != -1) return "GetFrameEnc";
    // The output variables are loaded with marker values to show that a refused frame leaves them
    // alone, not just that the return code is -1.
    unsigned short ms = 0xBEEF;
    if (CQVFrame::get_frame_ms(buf, len, ms) != -1 || ms != 0xBEEF) return "get_frame_ms";
    CRR_Info crr;
    crr.first = 0x1111;
    if (CQVFrame::get_frame_crr_info(buf, len, crr) != -1 || crr.first != 0x1111) return "get_frame_crr_info";
    CQVFrame::PVVideoInfo info;
    info.width = 0x2222;
    info.encType = 0x33;
    if (CQVFrame::get_frame_video_info(buf, len, info) != -1) return "get_frame_video_info";
    if (info.width != 0x2222 || info.encType != 0x33) return "get_frame_video_info wrote a refused frame";
    if (CQVFrame::get_frame_type(buf, len) != -1) return "get_frame_type";
    for (int tag : {0x80, 0x81, 0x82, 0x83, 0xA0, 0xBF, 0x88, 0xB1}) {
        // The type behind the out pointer depends on the tag, for example an int for 0x83 and a
        // PVVideoInfo for 0x81. A plain byte buffer serves for the whole list, as refusal is
        // expected each time.
        uint8_t out[64];
        if (get_ext_head_value(buf, len, static_cast<unsigned char>(tag), out) != -1)
            return "get_ext_head_value " + std::to_string(tag);
    }
    return "";
}

// ---- frames worked out by hand from the byte layout ----------------------

struct Golden {
    // One frame described from both sides: the setter calls and payload that go in, and the bytes
    // and reader results that must come out. The trailer is left out of head, since the test
    // derives it from the total length.
    const char* name;
    // Component flags that must be on when the frame object is constructed. Calling SetFrameMs or
    // SetFrameErrorState in setup is not enough to get the items.
    bool ms, error;
    std::function<void(CQVFrame&)> setup;
    Bytes payload;
    Bytes head;  // header and items as they must appear
    int frameType;  // what get_frame_type reads back
    int enc;        // what GetFrameEnc reads back
};

// Other tests pick these frames by index (0 plain P, 1 and 2 key frames, 3 audio, 4 millisecond
// item, 6 assist), and the index also names the seed files. New frames belong at the end; one
// inserted earlier would shift what those tests read.
std::vector<Golden> goldenFrames() {
    return {
        {"P frame, 1000 bytes, check item only", false, false,
         [](CQVFrame& f) {
             // Total is 24 + 8 + 1000 + 8 = 1040, stored as 10 04 00 00. The payload sum is 250
             // times 0x01010101, and since 250 is 0xFA and fits a byte there is no carry between
             // the four bytes. No encode type is set or written, so it reads back as -1.
             f.SetChannelID(3);
             f.SetFrameType('P');
             f.SetFrameSeq(0x01020304);
             f.SetFramePts(0x1234);
             f.SetFrameUtc(kUtcSeconds);
         },
         Bytes(1000, 0x01),
         {0x54, 0x4F, 0x4C, 0x4D, 0xFC, 0x00, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01, 0x10, 0x04, 0x00, 0x00,
          0x5E, 0xDB, 0x62, 0x61, 0x34, 0x12, 0x08, 0xA3,
          // 0x88: 250 words of 0x01010101
          0x88, 0xFA, 0xFA, 0xFA, 0xFA, 0x00, 0x00, 0x00},
         'P', -1},
        {"key frame 1920x1080: 0x81, 0x80, 0x88", false, false,
         [](CQVFrame& f) {
             f.SetChannelID(1);
             f.SetFrameType('I');
             f.SetFrameSeq(7);
             f.SetFramePts(0x0100);
             f.SetQVType(2);
             f.SetFrameUtc(kUtcSeconds);
             // The codec value goes into byte 1 of the size item, here 0x80 0x02, while the value
             // from SetQVType goes into byte 2 of item 0x81. Both are 2 in this frame; the next
             // key frame uses 2 and 12 and tells them apart.
             f.SetFrameCodec(0x02);
             f.SetFrameRes(1920, 1080);
             f.SetFrameRate(25);
         },
         Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         {0x54, 0x4F, 0x4C, 0x4D, 0xFD, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00,
          0x5E, 0xDB, 0x62, 0x61, 0x00, 0x01, 0x10, 0x8E,
          0x81, 0x00, 0x02, 0x19,                           // encode type 2, 25 fps
          0x80, 0x02, 0xF0, 0x87,                           // 1920 / 8, 1080 / 8
          0x88, 0x18, 0x1C, 0x20, 0x24, 0x00, 0x00, 0x00},  // 0x03020100 + ... + 0x0F0E0D0C
         'I', 2},
        {"key frame 1918x1080: 0x82, payload with a 1-byte tail", false, false,
         [](CQVFrame& f) {
             f.SetChannelID(1);
             f.SetFrameType('I');
             f.SetFrameSeq(8);
             f.SetFramePts(0x0101);
             f.SetQVType(12);
             f.SetFrameUtc(kUtcSeconds);
             f.SetFrameCodec(0x02);
             // 1918 leaves 6 when divided by 8, so the one-byte form in units of 8 cannot hold it
             // and the size moves to item 0x82 with 16-bit little-endian values: 0x077E is 7E 07.
             // That item is 4 bytes longer, giving a run of 4 + 8 + 8 = 20.
             f.SetFrameRes(1918, 1080);
             f.SetFrameRate(30);
         },
         Bytes{1, 2, 3, 4, 5},
         {0x54, 0x4F, 0x4C, 0x4D, 0xFD, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x39, 0x00, 0x00, 0x00,
          0x5E, 0xDB, 0x62, 0x61, 0x01, 0x01, 0x14, 0x8D,
          0x81, 0x00, 0x0C, 0x1E,
          0x82, 0x02, 0x00, 0x00, 0x7E, 0x07, 0x38, 0x04,   // 1918, 1080
          0x88, 0x06, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00},  // 0x04030201 + 0x05
         'I', 12},
        {"audio frame, optimizing flag: 0x83, 0x96 only", false, false,
         [](CQVFrame& f) {
             f.SetChannelID(2);
             f.SetFrameType('A');
             f.SetFrameSeq(9);
             f.SetFramePts(0x0202);
             // Must follow SetFrameType: the frame keeps separate encode types for audio and
             // video, and the current kind decides which one is set. 26 appears as 0x1A in item
             // 0x83.
             f.SetQVType(26);
             f.SetFrameUtc(kUtcSeconds);
             f.SetAudioParams(2, 7);
             f.SetAudioChannel(2, 1);
             // With the flag at 1 the builder leaves out item 0x88, so the run is just the two
             // 4-byte audio items and the total is 24 + 8 + 3 + 8 = 43.
             f.setOptimizingFlag(1);
         },
         Bytes{0x11, 0x22, 0x33},
         {0x54, 0x4F, 0x4C, 0x4D, 0xF0, 0x00, 0x02, 0x00, 0x09, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x00, 0x00,
          0x5E, 0xDB, 0x62, 0x61, 0x02, 0x02, 0x08, 0x6A,
          0x83, 0x02, 0x1A, 0x07,   // 2 channels, AAC, rate code 7
          0x96, 0x02, 0x01, 0x00},  // track 1 of 2
         'A', 26},
        {"P frame with millisecond and frame-error items", true, true,
         [](CQVFrame& f) {
             f.SetFrameType('P');
             f.SetFrameSeq(10);
             f.SetFrameUtc(kUtcSeconds);
             // 789 is 0x0315, stored low byte first as 15 03 in bytes 2 and 3 of item 0xA0.
             f.SetFrameMs(789);
             f.SetFrameErrorState(true);
         },
         Bytes{0xAA, 0xBB, 0xCC, 0xDD},
         {0x54, 0x4F, 0x4C, 0x4D, 0xFC, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x34, 0x00, 0x00, 0x00,
          0x5E, 0xDB, 0x62, 0x61, 0x00, 0x00, 0x10, 0x82,
          0xA0, 0x00, 0x15, 0x03,  // 789 ms
          0xA1, 0x01, 0x00, 0x00,  // error
          0x88, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00},
         'P', -1},
        {"JPEG picture 640x480", false, false,
         [](CQVFrame& f) {
             // A picture gets its own type byte 0xFB, yet get_frame_type reports it as 'I'. The
             // difference between the two survives in the type byte and in the object's own
             // GetFrameType.
             f.SetFrameType('J');
             f.SetFrameSeq(11);
             f.SetQVType(5);
             f.SetFrameUtc(kUtcSeconds);
             f.SetFrameCodec(0x05);
             f.SetFrameRes(640, 480);
             f.SetFrameRate(10);
         },
         Bytes(6, 0x09),
         {0x54, 0x4F, 0x4C, 0x4D, 0xFB, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00,
          0x5E, 0xDB, 0x62, 0x61, 0x00, 0x00, 0x10, 0x84,
          0x81, 0x00, 0x05, 0x0A,
          0x80, 0x05, 0x50, 0x3C,
          0x88, 0x12, 0x12, 0x09, 0x09, 0x00, 0x00, 0x00},  // 0x09090909 + 0x0909
         'I', 5},
        {"assist frame 'W' subtype 6, no items", false, false,
         [](CQVFrame& f) {
             f.SetFrameType('W');
             // Set after the frame type, because SetFrameType writes the subtype as well and would
             // put it back to 0.
             f.SetSubType(6);
             f.SetFrameSeq(12);
             f.SetFrameUtc(kUtcSeconds);
             // Assist frames carry 0x88 like others unless this flag is set. With it the run
             // length is 0, which gives the reader tests a valid frame without any items.
             f.setOptimizingFlag(1);
         },
         Bytes{0xAB, 0xCD},
         {0x54, 0x4F, 0x4C, 0x4D, 0xF1, 0x06, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00,
          0x5E, 0xDB, 0x62, 0x61, 0x00, 0x00, 0x00, 0x5D},
         'W', -1},
    };
}

Built buildGolden(const Golden& g) {
    // Declared before the frame so that its constructor sees the flags, and alive until the build
    // is done.
    FlagsOn flags(g.ms, g.error);
    CQVFrame f;
    g.setup(f);
    return build(f, g.payload);
}

// A frame with one item of every length rule ahead of the items the readers want.
Bytes everyItemKindFrame() {
    // The wanted items 0xBF, 0xA0, 0x81 and 0x80 stand last, so a single wrong step over the items
    // before them makes the reads fail. The run is 146 bytes, a number the length tests rely on;
    // adding an item changes it, and the run has to stay within 255.
    Bytes items = {
        0x84, 1, 2, 3, 4, 5, 6, 7,  // 8
        0x85, 1, 2, 3,              // 4
        0x8C, 5, 1, 9, 2,           // its byte 1
        0x97, 1, 0, 0, 0, 0, 0, 0,  // 8 + 16 x 1
    };
    items.insert(items.end(), 16, 0x55);
    // Two counts are multiplied here: 8 + 16 x 1 x 2 = 40 bytes, so 32 filler bytes follow the 8
    // of the item's head.
    Bytes more = {0x99, 1, 2, 0, 0, 0, 0, 0};  // 8 + 16 x 1 x 2
    more.insert(more.end(), 32, 0x66);
    items.insert(items.end(), more.begin(), more.end());
    Bytes rest = {
        0x9C, 0, 0, 0, 3, 0, 0, 0, 7, 7, 7,  // 8 + 3
        0x95, 0, 0, 0, 0, 0, 0, 0,           // encryption item, 8
        0xB3, 6, 0, 0, 0, 0,                 // its byte 1
        0xA5, 0, 0, 0,                       // 0xA2..0xAF: 4
        0xBF, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xA0, 0, 0x2C, 0x01,  // 300 ms
        0x81, 0x07, 0x02, 0x1E,
        0x80, 0x01, 0x50, 0x2D,  // 640 x 360
    };
    items.insert(items.end(), rest.begin(), rest.end());
    return rawFrame(0xFD, 0, items, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
}

} // namespace

// ---- builder ---------------------------------------------------------------

TEST(PVFrameBuilder, GoldenFrames) {
    for (const Golden& g : goldenFrames()) {
        SCOPED_TRACE(g.name);
        Built b = buildGolden(g);
        const int total = static_cast<int>(g.head.size() + g.payload.size() + 8);
        // These two are ASSERTs because the checks below build iterators and a trailer pointer
        // from the lengths. An empty or short buffer would otherwise be read out of bounds.
        ASSERT_EQ(b.total, total);
        ASSERT_EQ(b.head, static_cast<int>(g.head.size()));
        EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.begin() + b.head), g.head);
        EXPECT_EQ(Bytes(b.bytes.begin() + b.head, b.bytes.end() - 8), g.payload) << "payload untouched";
        // The last 8 bytes hold the lower-case magic and the total length, which must equal the
        // one in the header at byte 12.
        const uint8_t* tr = &b.bytes[b.bytes.size() - 8];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tr), 4), "tolm");
        EXPECT_EQ(le32(tr + 4), static_cast<uint32_t>(total));

        // Read back.
        int dataLen = -1;
        EXPECT_EQ(CQVFrame::GetHeaderLength(b.bytes.data(), total, dataLen), b.head);
        EXPECT_EQ(dataLen, static_cast<int>(g.payload.size()));
        EXPECT_EQ(CQVFrame::get_frame_type(b.bytes.data(), total), g.frameType);
        EXPECT_EQ(CQVFrame::GetFrameEnc(b.bytes.data(), total), g.enc);
    }
}

TEST(PVFrameBuilder, GoldenReadBack) {
    auto frames = goldenFrames();
    {
        // Item 0x80 stores 240 and 135; the reader multiplies by 8 again, which gives 1920 x 1080.
        // The next frame arrives at 1918 through the 16-bit item without any scaling.
        Built b = buildGolden(frames[1]);  // 1920 x 1080
        CQVFrame::PVVideoInfo info;
        ASSERT_EQ(CQVFrame::get_frame_video_info(b.bytes.data(), b.total, info), 0);
        EXPECT_EQ(info.width, 1920);
        EXPECT_EQ(info.height, 1080);
        EXPECT_EQ(info.encType, 2);
        EXPECT_EQ(info.frameRate, 25);
        EXPECT_EQ(info.frameLen, static_cast<uint32_t>(b.total));
    }
    {
        Built b = buildGolden(frames[2]);  // 1918 x 1080
        CQVFrame::PVVideoInfo info;
        ASSERT_EQ(CQVFrame::get_frame_video_info(b.bytes.data(), b.total, info), 0);
        EXPECT_EQ(info.width, 1918);
        EXPECT_EQ(info.height, 1080);
        EXPECT_EQ(info.encType, 12);
    }
    {
        Built b = buildGolden(frames[4]);  // ms item
        unsigned short ms = 0;
        EXPECT_EQ(CQVFrame::get_frame_ms(b.bytes.data(), b.total, ms), 0);
        EXPECT_EQ(ms, 789);
    }
    {
        Built b = buildGolden(frames[6]);  // assist
        EXPECT_EQ(CQVFrame::GetAssistFrameSubType(b.bytes.data(), b.total), 6);
    }
}

// Builds 10 kinds x 4 flag pairs x 2 optimizing values x 5 sizes = 400 frames and checks each
// against rules computed in the test, not against stored bytes. It covers combinations the golden
// frames leave out.
TEST(PVFrameBuilder, RoundTripOverKindsItemsAndFlags) {
    struct Kind {
        // The code passed to SetFrameType can come back as two different values: frameType is what
        // the static reader derives from the type and subtype bytes, memberType what the object
        // returns. 'G' reads back as 'X' but the object says 'W'.
        unsigned char code;
        int sub;  // -1: leave the builder's subtype
        int frameType;
        unsigned char memberType;
        bool video, audio;
    } kinds[] = {
        {'I', -1, 'I', 'I', true, false}, {'P', -1, 'P', 'P', false, false}, {'B', -1, 'B', 'B', false, false},
        {'J', -1, 'I', 'J', true, false}, {'A', -1, 'A', 'A', false, true},  {'W', 6, 'W', 'W', false, false},
        {'G', -1, 'X', 'W', false, false}, {'s', -1, 'X', 'W', false, false}, {1, -1, 1, 'I', true, false},
        {2, -1, 2, 'P', false, false},
    };
    struct Res {
        // The sizes sit on the edges of the choice between 0x80 and 0x82. 2048 is a multiple of 8,
        // but 2048 / 8 = 256 does not fit a byte and needs 0x82; 2040 / 8 = 255 is the largest
        // value that fits; 0 x 0 also takes the short form.
        unsigned short w, h;
    } sizes[] = {{1920, 1080}, {1918, 1080}, {2048, 16}, {8, 2040}, {0, 0}};
    // The fixed seed gives the same payloads on each run, so a failure reported for one
    // combination can be repeated.
    std::mt19937 rng(7);
    for (const Kind& k : kinds) {
        for (int flags = 0; flags < 4; ++flags) {
            const bool ms = flags & 1, err = flags & 2;
            for (int opt = 0; opt < 2; ++opt) {
                for (const Res& r : sizes) {
                    SCOPED_TRACE(testing::Message() << "kind " << int(k.code) << " ms " << ms << " err " << err
                                                    << " opt " << opt << " " << r.w << "x" << r.h);
                    Bytes payload(rng() % 300);
                    for (auto& x : payload) x = static_cast<uint8_t>(rng());
                    FlagsOn on(ms, err);
                    CQVFrame f;
                    EXPECT_EQ(f.GetMsFlag(), ms);
                    EXPECT_EQ(f.GetFrameErrorFlag(), err);
                    f.SetFrameType(k.code);
                    if (k.sub >= 0) f.SetSubType(k.sub);
                    f.SetChannelID(5);
                    f.SetFrameSeq(0xA1B2C3D4u);
                    f.SetFramePts(0xBEEF);
                    f.SetQVType(k.audio ? 31 : 9);
                    f.SetFrameCodec(0x1B);
                    f.SetFrameRes(r.w, r.h);
                    f.SetFrameRate(15);
                    f.SetAudioParams(1, 4);
                    f.SetAudioChannel(3, 2);
                    // 65535 is the largest value the 16-bit field holds, which shows that it is
                    // not limited to 999.
                    if (ms) f.SetFrameMs(65535);
                    if (err) f.SetFrameErrorState(true);
                    EXPECT_EQ(f.setOptimizingFlag(opt), 0);
                    Built b = build(f, payload);
                    ASSERT_GT(b.total, 0);
                    const uint8_t* p = b.bytes.data();

                    unsigned char mt = 0;
                    f.GetFrameType(mt);
                    EXPECT_EQ(mt, k.memberType);
                    int dataLen = -1;
                    EXPECT_EQ(CQVFrame::GetHeaderLength(b.bytes.data(), b.total, dataLen), b.head);
                    EXPECT_EQ(dataLen, static_cast<int>(payload.size()));
                    EXPECT_EQ(b.head, 24 + p[22]);
                    EXPECT_EQ(p[23], refByteSum(p, 23));
                    EXPECT_EQ(p[6], 5);
                    EXPECT_EQ(le32(p + 8), 0xA1B2C3D4u);
                    EXPECT_EQ(p[20] | (p[21] << 8), 0xBEEF);
                    EXPECT_EQ(CQVFrame::get_frame_type(p, b.total), k.frameType);
                    EXPECT_EQ(CQVFrame::GetFrameEnc(p, b.total), k.video ? 9 : k.audio ? 31 : -1);

                    CQVFrame::PVVideoInfo info;
                    EXPECT_EQ(CQVFrame::get_frame_video_info(p, b.total, info), k.video ? 0 : -1);
                    if (k.video) {
                        EXPECT_EQ(info.width, r.w);
                        EXPECT_EQ(info.height, r.h);
                        EXPECT_EQ(info.frameRate, 15);
                        EXPECT_EQ(info.frameLen, static_cast<uint32_t>(b.total));
                    }
                    int audioType = -1;
                    EXPECT_EQ(get_ext_head_value(p, b.total, 0x83, &audioType), k.audio ? 0 : -1);
                    if (k.audio) {
                        EXPECT_EQ(audioType, 31);
                    }
                    unsigned short gotMs = 0;
                    EXPECT_EQ(CQVFrame::get_frame_ms(p, b.total, gotMs), ms ? 0 : -1);
                    if (ms) {
                        EXPECT_EQ(gotMs, 65535);
                    }
                    CRR_Info crr;
                    // None of these frames contains a 0xBF item, so the reader must report it
                    // missing whatever the flags are.
                    EXPECT_EQ(CQVFrame::get_frame_crr_info(p, b.total, crr), -1);
                    // The items, in the order the format gives.
                    Bytes want;
                    if (k.video) want = {0x81, static_cast<uint8_t>(r.w < 2048 && r.h < 2048 && r.w % 8 == 0 &&
                                                                        r.h % 8 == 0 ? 0x80 : 0x82)};
                    if (k.audio) want = {0x83, 0x96};
                    if (ms) want.push_back(0xA0);
                    if (err) want.push_back(0xA1);
                    if (opt == 0) want.push_back(0x88);
                    EXPECT_EQ(tagsOf(b.bytes), want);
                    if (opt == 0) {
                        // The 8-byte item 0x88 ends the header: tag at head - 8, the sum in the
                        // next 4 bytes, 3 zero bytes last. With a head of 32 the sum is at 25 to
                        // 28 and the zeros at 29 to 31.
                        EXPECT_EQ(le32(p + b.head - 7), refWordSum(payload.data(), payload.size()));
                        EXPECT_EQ(p[b.head - 3] | p[b.head - 2] | p[b.head - 1], 0);
                    }
                    if (err) {
                        // Item 0xA1 is 4 bytes long with the state in byte 1, so it lies 3 bytes
                        // before the end of the item. When 0x88 follows, its 8 bytes come off as
                        // well, giving head - 11 instead of head - 3.
                        EXPECT_EQ(p[b.head - (opt == 0 ? 8 : 0) - 3], 1) << "error state";
                    }
                    const uint8_t* tr = p + b.total - 8;
                    EXPECT_EQ(std::memcmp(tr, "tolm", 4), 0);
                    EXPECT_EQ(le32(tr + 4), static_cast<uint32_t>(b.total));
                }
            }
        }
    }
}

// Covers the writing direction. An unknown code gives type, subtype and member 0 and still builds
// a frame. The set of codes is not that of get_frame_type: the reader can return 'M', 'X' and 4,
// but the builder does not accept them.
TEST(PVFrameBuilder, FrameTypeCodes) {
    struct Case {
        unsigned char code;
        uint8_t type, sub;
        unsigned char member;
    } cases[] = {{'I', 0xFD, 0, 'I'},  {'P', 0xFC, 0, 'P'},  {'B', 0xFE, 0, 'B'}, {'J', 0xFB, 0, 'J'},
                 {'A', 0xF0, 0, 'A'},  {'W', 0xF1, 0, 'W'},  {'G', 0xF1, 10, 'W'}, {'s', 0xF1, 12, 'W'},
                 {1, 0xFD, 1, 'I'},    {2, 0xFC, 1, 'P'},    {7, 0, 0, 0},        {4, 0, 0, 0},
                 {'M', 0, 0, 0},       {'X', 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        CQVFrame f;
        // 99 is not among the expected subtypes, so a SetFrameType that left the old value in
        // place would fail here, including for unknown codes, which must store 0.
        f.SetSubType(99);  // SetFrameType writes the subtype too
        f.SetFrameType(c.code);
        f.setOptimizingFlag(1);
        Built b = build(f, Bytes{});
        EXPECT_EQ(b.bytes[4], c.type);
        EXPECT_EQ(b.bytes[5], c.sub);
        unsigned char member = 0xEE;
        f.GetFrameType(member);
        EXPECT_EQ(member, c.member);
    }
}

// The object holds two encode types, and both SetQVType and GetQVType use the one that belongs to
// the current kind. Switching from 'A' to 'I' and back therefore finds 26 again, although 12 was
// set in between.
TEST(PVFrameBuilder, EncodeTypeFollowsTheFrameKind) {
    CQVFrame f;
    f.SetFrameType('A');
    f.SetQVType(26);
    f.SetFrameType('I');
    f.SetQVType(12);
    int t = 0;
    f.GetQVType(t);
    EXPECT_EQ(t, 12);
    f.SetFrameType('A');
    f.GetQVType(t);
    EXPECT_EQ(t, 26) << "audio keeps its own encode type in item 0x83";
    unsigned char ch = 0, rate = 0;
    f.SetAudioParams(6, 11);
    f.GetAudioParams(ch, rate);
    EXPECT_EQ(ch, 6);
    EXPECT_EQ(rate, 11);
    int codec = 0;
    f.SetFrameCodec(0x1234);
    f.GetFrameCodec(codec);
    EXPECT_EQ(codec, 0x34) << "low byte";
}

TEST(PVFrameBuilder, ChecksumKindsOverTheBodyTheReadersFind) {
    std::mt19937 rng(11);
    // Lengths 0 to 11 run through each tail size of the word sum (0 to 3 bytes) behind zero, one
    // and two full words, and include the empty payload.
    for (size_t n = 0; n < 12; ++n) {
        SCOPED_TRACE(n);
        Bytes payload(n);
        for (auto& x : payload) x = static_cast<uint8_t>(rng());
        CQVFrame f;
        f.SetFrameType('P');
        Built b = build(f, payload);
        int dataLen = 0;
        const int head = CQVFrame::GetHeaderLength(b.bytes.data(), b.total, dataLen);
        ASSERT_EQ(dataLen, static_cast<int>(n));
        const uint8_t* body = b.bytes.data() + head;
        const unsigned len = static_cast<unsigned>(dataLen);
        // kind 0: zlib's CRC-32; kinds 1 and 2: the reference sums.
        EXPECT_EQ(frameCheck(FRAME_CHECK_CRC32, body, len), n ? ::crc32(0L, payload.data(), len) : 0u);
        EXPECT_EQ(frameCheck(FRAME_CHECK_BYTESUM8, body, len), refByteSum(payload.data(), n));
        EXPECT_EQ(frameCheck(FRAME_CHECK_WORDSUM32, body, len), refWordSum(payload.data(), n));
        // The frame's own checks: the header sum and item 0x88.
        EXPECT_EQ(b.bytes[23], frameCheck(FRAME_CHECK_BYTESUM8, b.bytes.data(), 23));
        // A P frame has no item ahead of 0x88, so the tag is at 24 and the sum starts at 25. The
        // offset would move if another item were added before it.
        EXPECT_EQ(le32(&b.bytes[25]), refWordSum(payload.data(), n));
    }
}

// Sets the machine's zone for a scope and puts UTC back.
class MachineZone {
public:
    // Changes the zone of the whole process, so the object must live as long as the conversions
    // under test. It returns to UTC and not to the previous zone, so scopes must not be nested.
    explicit MachineZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~MachineZone() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The field is a wall-clock date-time; what goes in comes back whatever zone the
// machine is set to.
TEST(PVFrameBuilder, DateTimeField) {
    auto packed = [](uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
        // Field widths from the low end are 6 bits for seconds, 6 for minutes, 5 for hours, 5 for
        // the day, 4 for the month and 6 for the year counted from 2000. Together they fill
        // exactly 32 bits.
        return s | mi << 6 | h << 12 | d << 17 | mo << 22 | (y - 2000) << 26;
    };
    auto secondsOf = [](int y, int mo, int d, int h, int mi, int s) {
        struct tm t {};
        t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
        // timegm reads the fields as UTC and ignores TZ, so the expected value stays the same
        // while the loop below changes the zone. mktime would shift with it.
        return static_cast<unsigned long long>(timegm(&t));
    };
    struct Case {
        int y, mo, d, h, mi, s;
        // The year that survives 6 bits. 1999 is -1 from 2000, which is kept as 63 and reads back
        // as 2063; 2064 is 64 and becomes 0, so 2000; 2100 is 100 and leaves 36, so 2036.
        int backYear;
    } cases[] = {{2000, 1, 1, 0, 0, 0, 2000},      {2037, 12, 31, 23, 59, 59, 2037}, {2063, 6, 15, 12, 30, 45, 2063},
                 {2038, 1, 19, 3, 14, 8, 2038},    {1999, 12, 31, 23, 59, 59, 2063}, {2064, 1, 1, 0, 0, 0, 2000},
                 {2100, 2, 28, 1, 2, 3, 2036},     {2024, 3, 10, 2, 30, 0, 2024},    {2024, 11, 3, 1, 30, 0, 2024}};
    // The zones include one with a half-hour daylight-saving shift. The cases 2024-03-10 02:30 and
    // 2024-11-03 01:30 fall on the skipped and the repeated hour in New York, where a detour
    // through local time could move the result.
    for (const char* tz : {"UTC", "Asia/Shanghai", "America/New_York", "Australia/Lord_Howe"}) {
        SCOPED_TRACE(tz);
        MachineZone zone(tz);
        // UTC fields with the one-argument form.
        {
            CQVFrame f;
            f.SetFrameUtc(kUtcSeconds);
            f.setOptimizingFlag(1);
            Built b = build(f, Bytes{});
            EXPECT_EQ(le32(&b.bytes[16]), 0x6162DB5Eu);
            unsigned long long back = 0;
            f.GetFrameUtc(back);
            EXPECT_EQ(back, kUtcSeconds);
        }
        // The zone path: UTC plus a configured zone (UTC+8 here) is the remote
        // wall clock, written as it stands.
        {
            CQVFrame f;
            // 28800 seconds are 8 hours, so 13:45:30 must be stored as 21:45:30 on the same day,
            // with no further shift from the machine's zone.
            f.SetFrameUtc(kUtcSeconds + 28800, false);
            f.setOptimizingFlag(1);
            Built b = build(f, Bytes{});
            EXPECT_EQ(le32(&b.bytes[16]), packed(2024, 5, 17, 21, 45, 30));
            unsigned long long back = 0;
            f.GetFrameUtc(back);
            EXPECT_EQ(back, kUtcSeconds + 28800);
        }
        // Years wrap by 64; times inside the machine's own daylight-saving gaps come back too.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.y);
            for (bool flag : {true, false}) {
                CQVFrame f;
                f.SetFrameUtc(secondsOf(c.y, c.mo, c.d, c.h, c.mi, c.s), flag);
                unsigned long long back = 0;
                f.GetFrameUtc(back);
                EXPECT_EQ(back, secondsOf(c.backYear, c.mo, c.d, c.h, c.mi, c.s));
            }
        }
    }
}

// A P frame adds 24 + 8 + 8 = 40 bytes to its payload, so 0x7FFFFFFF - 40 is the largest length
// accepted and brings the total exactly to the int maximum. A refusal must leave head as it was,
// here 77.
TEST(PVFrameBuilder, SetLengthRefusals) {
    CQVFrame f;
    f.SetFrameType('P');
    int head = 77;
    LogCapture logs;
    EXPECT_EQ(f.SetLength(-1, head), -1);
    EXPECT_EQ(f.SetLength(0x7FFFFFFF, head), -1) << "total length would not fit an int";
    EXPECT_EQ(head, 77);
    EXPECT_EQ(logs.countContaining("invalid payload length"), 2u);
    EXPECT_EQ(f.SetLength(0x7FFFFFFF - 40, head), 0x7FFFFFFF);
    EXPECT_EQ(head, 32);
}

// Make takes a bare pointer and a size, so it has to refuse with -1 before its first write:
// without a stored length, with a buffer that is too small, with null, and when the items no
// longer match the stored head.
TEST(PVFrameBuilder, MakeRefusesWhatWouldWriteOutsideTheFrame) {
    const Bytes payload(100, 0x42);
    {
        CQVFrame f;
        f.SetFrameType('P');
        Bytes buf(200, 0xEE);
        LogCapture logs;
        EXPECT_EQ(f.Make(buf.data(), 200), -1) << "no SetLength yet";
        EXPECT_EQ(buf, Bytes(200, 0xEE));
        EXPECT_EQ(logs.count(), 1u);
    }
    {
        CQVFrame f;
        f.SetFrameType('P');
        int head = 0;
        const int total = f.SetLength(100, head);
        ASSERT_EQ(total, 140);
        // One byte less than the 140 the frame needs, in an exact heap block. The 0xEE check after
        // the call shows that Make did not fill in part of the frame before refusing.
        Exact small(Bytes(139, 0xEE), 139);
        EXPECT_EQ(f.Make(small.data(), small.n), -1) << "buffer shorter than the frame";
        for (int i = 0; i < small.n; ++i) ASSERT_EQ(small.data()[i], 0xEE);
        EXPECT_EQ(f.Make(nullptr, total), -1);
        Bytes big(300, 0xEE);
        EXPECT_EQ(f.Make(big.data(), 300), head) << "a larger buffer is fine";
        // Byte 140 is the first one behind the frame and must keep its fill: Make places the
        // trailer by the stored length, not at the end of the buffer it was given.
        EXPECT_EQ(big[140], 0xEE);
    }
    {
        // Items changed after SetLength: Make would put the trailer past the frame.
        CQVFrame f;
        f.SetFrameType('P');
        int head = 0;
        const int total = f.SetLength(100, head);
        // Becoming a key frame adds the 4-byte item 0x81 and the 8-byte item 0x82, so the head
        // grows from 32 to 44 while the stored one is still 32. The payload would no longer begin
        // where the caller put it.
        f.SetFrameType('I');
        f.SetFrameRes(1918, 1080);
        Exact buf(Bytes(static_cast<size_t>(total), 0xEE), static_cast<size_t>(total));
        LogCapture logs;
        EXPECT_EQ(f.Make(buf.data(), buf.n), -1);
        EXPECT_EQ(logs.countContaining("frame head does not match SetLength"), 1u);
        // After SetLength again it builds.
        const int total2 = f.SetLength(100, head);
        Bytes out(static_cast<size_t>(total2), 0);
        EXPECT_EQ(f.Make(out.data(), total2), head);
        EXPECT_EQ(head, 24 + 4 + 8 + 8);
    }
}

// Parse returns 0 and changes neither the buffer nor the head length it is given, so a caller
// cannot take a header length from it. The static readers do that work.
TEST(PVFrameBuilder, ParseReadsNothing) {
    CQVFrame f;
    Bytes buf(64, 0x5A);
    int head = 9;
    EXPECT_EQ(f.Parse(buf.data(), 64, head), 0);
    EXPECT_EQ(head, 9);
    EXPECT_EQ(buf, Bytes(64, 0x5A));
}

// Runs in a child because the reserve length can be set once per component instance and would then
// stay in the key frames of later tests. The three frame objects are constructed at different
// moments on purpose: without a component, with one but no reserve, and after both settings.
TEST(PVFrameBuilder, OsdReserveAndFlagsSnapshot) {
    inFreshProcess([](Child& c) {
        CQVFrame before;  // no component yet
        TComPtr<IQvframeModify> m = modifyComponent();
        CQVFrame beforeOsd;
        // The value 2 gives a reserve of 8 bytes, which is the total length of the 0xB1 item
        // including its tag and length byte.
        c.check(m->setOsdConfig(2), "setOsdConfig(2)");
        m->SetMsFlag(true);
        // Golden key frame with an 8-byte reserve: 0x81, 0x80, 0xB1, 0x88.
        CQVFrame f;
        c.check(f.GetMsFlag(), "snapshot of the millisecond flag");
        // Switching the flag off after the constructor must not remove the item: the frame built
        // below still carries 0xA0 with the value 1.
        m->SetMsFlag(false);
        c.check(f.GetMsFlag(), "a later change does not reach the object");
        f.SetFrameType('I');
        f.SetFrameSeq(13);
        f.SetFrameUtc(kUtcSeconds);
        f.SetQVType(2);
        f.SetFrameRes(1280, 720);
        f.SetFrameRate(25);
        f.SetFrameMs(1);
        // The millisecond item comes first.
        Built b = build(f, Bytes{0x10, 0x20, 0x30, 0x40});
        // The run is 4 + 4 + 4 + 8 + 8 = 28 bytes, hence 0x1C at byte 22, and the total is 24 + 28
        // + 4 + 8 = 64. The reserve itself is written as zeros after its length byte.
        const Bytes want = {0x54, 0x4F, 0x4C, 0x4D, 0xFD, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00,
                            0x00, 0x5E, 0xDB, 0x62, 0x61, 0x00, 0x00, 0x1C, 0x9E,
                            0x81, 0x00, 0x02, 0x19,
                            0x80, 0x00, 0xA0, 0x5A,
                            0xA0, 0x00, 0x01, 0x00,
                            0xB1, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x88, 0x10, 0x20, 0x30, 0x40, 0x00, 0x00, 0x00};
        c.check(Bytes(b.bytes.begin(), b.bytes.begin() + b.head) == want, "key frame with reserve");
        CQVFrame::PVVideoInfo info;
        c.check(CQVFrame::get_frame_video_info(b.bytes.data(), b.total, info) == 0 && info.width == 1280,
                "readers find the items around 0xB1");
        unsigned short ms = 0;
        c.check(CQVFrame::get_frame_ms(b.bytes.data(), b.total, ms) == 0 && ms == 1, "and 0xA0");
        // Only key frames carry the reserve.
        for (unsigned char t : {static_cast<unsigned char>('J'), static_cast<unsigned char>('P'),
                                static_cast<unsigned char>('A'), static_cast<unsigned char>(1)}) {
            CQVFrame g;
            g.SetFrameType(t);
            Built gb = build(g, Bytes{});
            const Bytes tags = tagsOf(gb.bytes);
            const bool hasB1 = std::find(tags.begin(), tags.end(), 0xB1) != tags.end();
            // Code 1 is written as type 0xFD just like 'I', so it carries the reserve too. 'J'
            // does not, although readers report it as 'I'.
            c.check(hasB1 == (t == 1), "0xB1 only in 0xFD frames, type " + std::to_string(t));
        }
        // Objects made before the setting keep what they saw.
        for (CQVFrame* old : {&before, &beforeOsd}) {
            old->SetFrameType('I');
            old->SetFrameRes(1280, 720);
            Built ob = build(*old, Bytes{});
            // 16 is 4 for 0x81, 4 for 0x80 and 8 for 0x88, with no room for 0xB1. The frames take
            // the reserve length from their constructor and not from the component at build time.
            c.check(ob.head == 24 + 16, "object made before the reserve was set");
        }
    });
}

namespace {
// Gives a reserve length the real component never gives.
class WideOsd : public IQvframeModify {
public:
    // The object is a member of its factory and not allocated on its own, so a release must not
    // delete it.
    void destroy() override {}
    Norvi::Ostrel::CVersion getVersion() override { return {}; }
    bool getOsdConfig(unsigned char& length) override {
        length = 252;
        return true;
    }
    bool GetMsFlag() override { return false; }
    bool GetFrameErrorFlag() override { return false; }
};
class WideOsdFactory : public IQvframeModify::IFactory {
public:
    const char* serverKind() override { return "Local"; }
    IQvframeModify* create() override { return &object; }
    WideOsd object;
};
} // namespace

// The run length has one byte in the header, so SetLength must refuse a longer run. Here it is 4 +
// 4 + 252 + 8 = 268, from 0x81, 0x80, the reserve and 0x88.
TEST(PVFrameBuilder, ExtensionRunOver255IsRefused) {
    inFreshProcess([](Child& c) {
        // Registered under the name the real component uses, which works because nothing has
        // registered it in the fresh process yet. Being static, the factory and its object outlive
        // the lambda. It has to be registered before the frame is constructed, as the reserve is
        // read there.
        static WideOsdFactory factory;
        c.check(factory.registerFactory("IQvframeModify"), "register");
        CQVFrame f;
        f.SetFrameType('I');
        int head = 0;
        LogCapture logs;
        c.check(f.SetLength(10, head) == -1, "refused");
        char text[64];
        std::snprintf(text, sizeof(text), "[%p], expand_len: 268 is too long \n", static_cast<void*>(&f));
        c.check(logged(logs, text, kRoutedErr) == 1, "message");
        Bytes buf(400, 0);
        // A refused SetLength stores no lengths, so Make behaves as if it had not been called,
        // even with a buffer that is large enough.
        c.check(f.Make(buf.data(), 400) == -1, "nothing stored to make from");
        f.SetFrameType('P');  // 0xB1 only in key frames
        // Without the reserve the run is 8 bytes, so the total is 24 + 8 + 10 + 8 = 50. The same
        // object is usable again after the refusal.
        c.check(f.SetLength(10, head) == 50, "P frame builds");
        factory.unregisterFactory("IQvframeModify");
    });
}

// ---- accepted magics -------------------------------------------------------

TEST(PVFrameMagic, ListRules) {
    inFreshProcess([](Child& c) {
        LogCapture logs;
        // Asks without reporting, so that these probes add no messages to the counts checked
        // below.
        auto accepted = [](const char* m) {
            return CQVFrame::CheckFrameHeadFlag(reinterpret_cast<const unsigned char*>(m), 4, false) == 0;
        };
        c.check(accepted("TOLM") && !accepted("XYZW"), "default list");
        // Rejection reporting.
        c.check(CQVFrame::CheckFrameHeadFlag(reinterpret_cast<const unsigned char*>("XYZW"), 4, true) == -1, "-1");
        c.check(logged(logs, "this is not private frame header! hdr: X, Y, Z, W\n", kRoutedErr) == 1, "report");
        logs.clear();
        CQVFrame::CheckFrameHeadFlag(reinterpret_cast<const unsigned char*>("XYZW"), 4, false);
        c.check(logs.count() == 0, "no report");
        c.check(CQVFrame::CheckFrameHeadFlag(reinterpret_cast<const unsigned char*>("TOL"), 3, true) == -1, "short");
        c.check(CQVFrame::CheckFrameHeadFlag(nullptr, 4, true) == -1, "null");
        c.check(logs.countContaining("param is error, buf:") == 2, "param messages");

        // Extending: the magic buffers are not NUL-terminated.
        unsigned char m[8][5] = {};
        for (int i = 0; i < 8; ++i) {
            std::memcpy(m[i], "MGC", 3);
            m[i][3] = static_cast<unsigned char>('0' + i);
            m[i][4] = '#';
        }
        logs.clear();
        // The list starts with one entry, so the first added magic is number 2. Seven of the eight
        // prepared ones fit, and the last serves to test the full list.
        c.check(CQVFrame::ExtendStreamHead(m[0], 4) == 0, "extend 1");
        c.check(logged(logs, "Extend stream:MGC0, num:2\n", kRoutedInfo) == 1, "extend message");
        c.check(accepted("MGC0"), "accepted after extend");
        logs.clear();
        // With room left, a magic already in the list is a success without a change or a message.
        // Once the list is full the same call returns -1, so callers cannot take -1 to mean that
        // the magic is unknown.
        c.check(CQVFrame::ExtendStreamHead(m[0], 4) == 0 && logs.count() == 0, "known magic: 0, no change");
        c.check(CQVFrame::ExtendStreamHead(m[1], 3) == -1, "short magic");
        c.check(CQVFrame::ExtendStreamHead(nullptr, 4) == -1, "null magic");
        c.check(logs.countContaining(", extend head num:2\n") == 2, "refusal messages carry the count");
        // The length passed here is 5 and still just the first four bytes count, which the
        // accepted checks below confirm.
        for (int i = 1; i < 7; ++i) c.check(CQVFrame::ExtendStreamHead(m[i], 5) == 0, "extend " + std::to_string(i + 1));
        c.check(logs.countContaining("Extend stream:MGC6, num:8\n") == 1, "eighth entry");
        logs.clear();
        c.check(CQVFrame::ExtendStreamHead(m[7], 4) == -1, "list full");
        c.check(CQVFrame::ExtendStreamHead(m[3], 4) == -1, "full list refuses a known magic too");
        c.check(logs.countContaining("len:4, extend head num:8\n") == 2, "full messages");
        for (int i = 0; i < 7; ++i) c.check(accepted(reinterpret_cast<const char*>(m[i])), "entry " + std::to_string(i));
        c.check(!accepted("MGC7"), "refused magic not accepted");

        // Replacing entry 0.
        unsigned char abcd[] = {'A', 'B', 'C', 'D', 'Z', 'Z'};
        logs.clear();
        c.check(CQVFrame::SetFrameHeadFlag(abcd, 4) == 0, "replace");
        c.check(logged(logs, "SetFrameHeadFlag:ABCD\n", kRoutedInfo) == 1, "replace message, four characters");
        // The replacement changes which magic new frames are written with, while the built-in one
        // is still read. Frames made before the switch stay readable.
        c.check(accepted("ABCD") && accepted("TOLM"), "built-in TOLM stays accepted");
        c.check(CQVFrame::SetFrameHeadFlag(abcd, 3) == -1 && CQVFrame::SetFrameHeadFlag(nullptr, 4) == -1, "refusals");
        CQVFrame f;
        f.SetFrameType('P');
        Built b = build(f, Bytes{1, 2, 3});
        c.check(std::memcmp(b.bytes.data(), "ABCD", 4) == 0, "new frames carry the new magic");
        c.check(std::memcmp(&b.bytes[b.bytes.size() - 8], "abcd", 4) == 0, "trailer: magic + 0x20");
        int dataLen = 0;
        c.check(CQVFrame::GetHeaderLength(b.bytes.data(), b.total, dataLen) == 32 && dataLen == 3, "readable");
        // Built by hand with a magic from the extended part of the list, since the builder writes
        // only entry 0.
        Bytes other = rawFrame(0xF1, 9, {}, {}, "MGC5");
        c.check(CQVFrame::GetAssistFrameSubType(other.data(), static_cast<int>(other.size())) == 9,
                "extended magic readable");
    });
}

// ---- readers ---------------------------------------------------------------

TEST(PVFrameReader, HeaderLengthOfAPFrame) {
    Built b = buildGolden(goldenFrames()[0]);
    int dataLen = 0;
    // 1040 bytes less the head of 32 and the trailer of 8 leave 1000. The trailer belongs neither
    // to the head nor to the data.
    EXPECT_EQ(CQVFrame::GetHeaderLength(b.bytes.data(), 1040, dataLen), 32);
    EXPECT_EQ(dataLen, 1000);
    // Not a private frame: all of it is data.
    Bytes raw(50, 0x47);
    EXPECT_EQ(CQVFrame::GetHeaderLength(raw.data(), 50, dataLen), 0);
    EXPECT_EQ(dataLen, 50);
}

// The expected values come from the last items of the run, so reaching them means that each
// earlier item was stepped over with its right length. 640 x 360 comes from 0x50 and 0x2D times 8.
TEST(PVFrameReader, WalkStepsOverEveryItemKind) {
    Bytes f = everyItemKindFrame();
    const int len = static_cast<int>(f.size());
    unsigned short ms = 0;
    EXPECT_EQ(CQVFrame::get_frame_ms(f.data(), len, ms), 0);
    EXPECT_EQ(ms, 300);
    CRR_Info crr;
    ASSERT_EQ(CQVFrame::get_frame_crr_info(f.data(), len, crr), 0);
    EXPECT_EQ(crr.first, 0x1234);
    EXPECT_EQ(crr.second, 0x5678);
    EXPECT_EQ(crr.bytes[0], 0xA1);
    EXPECT_EQ(crr.bytes[1], 0xB2);
    EXPECT_EQ(crr.bytes[2], 0xD4) << "item byte 11, not 10";
    CQVFrame::PVVideoInfo info;
    EXPECT_EQ(CQVFrame::get_frame_video_info(f.data(), len, info), 0);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 360);
    EXPECT_EQ(info.videoFlag, 7);
    EXPECT_EQ(info.encType, 2);
    EXPECT_EQ(info.frameRate, 30);
    EXPECT_EQ(CQVFrame::GetFrameEnc(f.data(), len), 2);
    // A null out pointer turns the call into a test for presence. The tag 0x84 in the next line is
    // in the frame too, but just the tags that can be returned count as found.
    EXPECT_EQ(get_ext_head_value(f.data(), len, 0x80, nullptr), 0) << "null out: found, nothing written";
    EXPECT_EQ(get_ext_head_value(f.data(), len, 0x84, nullptr), -1) << "not a wanted tag: never found";
}

// Puts one item directly ahead of a 0xA0 item. If its length rule is off by even a byte, the walk
// lands beside the wanted tag and the value 0x1234 is not returned, so a failure names the rule at
// fault.
TEST(PVFrameReader, EachLengthRuleAheadOfTheWantedItem) {
    const Bytes wanted = {0xA0, 0, 0x34, 0x12};
    struct Case {
        const char* name;
        Bytes item;
    } cases[] = {
        {"0x80", {0x80, 0, 1, 1}}, {"0x82", {0x82, 0, 0, 0, 1, 0, 1, 0}}, {"0x84", Bytes(8, 0x84)},
        {"0x88", {0x88, 1, 2, 3, 4, 0, 0, 0}}, {"0x89", {0x89, 9, 9, 9}}, {"0x8A", Bytes(8, 0x8A)},
        {"0x8B", {0x8B, 0, 0, 0}}, {"0x8C len 3", {0x8C, 3, 0}}, {"0x90", Bytes(8, 0x90)},
        {"0x93", Bytes(8, 0x93)}, {"0x94", {0x94, 0, 0, 0}}, {"0x96", {0x96, 2, 1, 0}},
        {"0x98", {0x98, 0, 0, 0}}, {"0x9A", Bytes(8, 0x9A)}, {"0x9B", Bytes(8, 0x9B)},
        {"0x97 count 0", {0x97, 0, 0, 0, 0, 0, 0, 0}}, {"0xA1", {0xA1, 1, 0, 0}}, {"0xAF", {0xAF, 0, 0, 0}},
        {"0xB0 len 2", {0xB0, 2}}, {"0xB5 len 9", {0xB5, 9, 0, 0, 0, 0, 0, 0, 0}}, {"0xFE len 4", {0xFE, 4, 0, 0}},
        {"0x9C value 0", {0x9C, 0, 0, 0, 0, 0, 0, 0}}, {"0x99 0 x 5", {0x99, 0, 5, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes items = c.item;
        items.insert(items.end(), wanted.begin(), wanted.end());
        Bytes f = rawFrame(0xFC, 0, items, Bytes{9});
        unsigned short ms = 0;
        EXPECT_EQ(CQVFrame::get_frame_ms(f.data(), static_cast<int>(f.size()), ms), 0);
        EXPECT_EQ(ms, 0x1234);
    }
}

// On a tag without a length rule the walk must end with an error instead of guessing. The same
// goes for lengths that are zero or cut off, and for a known item that the end of the run cuts
// short.
TEST(PVFrameReader, ItemsThatStopTheWalk) {
    LogCapture logs;
    for (int tag : {0x00, 0x7F, 0x86, 0x87, 0x8D, 0x8E, 0x8F, 0x9D, 0x9E, 0x9F, 0xFF}) {
        SCOPED_TRACE(tag);
        logs.clear();
        // A valid 0xA0 item follows exactly 4 bytes later, so a walker that took unknown tags as 4
        // bytes long would find it and fail the test.
        Bytes f = rawFrame(0xFC, 0, {static_cast<uint8_t>(tag), 0, 0, 0, 0xA0, 0, 1, 0}, {});
        unsigned short ms = 0x7777;
        EXPECT_EQ(CQVFrame::get_frame_ms(f.data(), static_cast<int>(f.size()), ms), -1);
        EXPECT_EQ(ms, 0x7777);
        char text[80];
        std::snprintf(text, sizeof(text), "parse Frame ExtHead error, unsupport exthead 0x%x \n", tag);
        EXPECT_EQ(logged(logs, text, kRoutedErr), 1u);
    }
    EXPECT_EQ(std::string(logs.entries().back().text), "parse Frame ExtHead error, unsupport exthead 0xff \n");
    // A zero length would never advance; a length field outside the run is not read.
    for (const Bytes& items : {Bytes{0x8C, 0, 0, 0, 0xA0, 0, 1, 0}, Bytes{0xB7, 0, 0, 0, 0xA0, 0, 1, 0},
                               Bytes{0xA0, 0, 0, 0, 0xB0}, Bytes{0x9C, 0, 0, 0, 0xA0}, Bytes{0x99, 1}}) {
        Bytes f = rawFrame(0xFC, 0, items, {});
        // Asks for a tag that is in none of these runs, so the walk has to get through or give up
        // at the spoiled length. A zero length that was accepted would show as a test that hangs.
        EXPECT_EQ(get_ext_head_value(f.data(), static_cast<int>(f.size()), 0xBF, nullptr), -1);
    }
    // A wanted item cut by the end of the run.
    struct Cut {
        Bytes items;
        unsigned char tag;
        const char* text;
    } cuts[] = {{{0x84, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 2}, 0x81, "parseVideoInfo error len:%d\n"},
                {{0x83, 0, 26}, 0x83, "parseAudioInfo error len:%d\n"},
                {{0x83, 0, 26}, 0xA0, "parseAudioInfo error len:%d\n"},
                {{0x80, 0, 1, 1, 0x82, 0, 0, 0, 0, 0}, 0x82, "parserInfo error len:%d\n"},
                {{0xBF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0xBF,
                 "parserInfo error len:%d\n"}};
    for (const Cut& c : cuts) {
        SCOPED_TRACE(int(c.tag));
        logs.clear();
        // 40 payload bytes follow the cut item, so the buffer itself is long enough to read on.
        // The end of the run alone has to stop the reader, or payload bytes would be taken for
        // item data.
        Bytes f = rawFrame(0xFC, 0, c.items, Bytes(40, 0));
        uint8_t out[64] = {};
        EXPECT_EQ(get_ext_head_value(f.data(), static_cast<int>(f.size()), c.tag, out), -1);
        char text[64];
        // The length in the message is that of the whole frame, not of the item. For the first cut
        // that is 24 + 11 + 40 + 8 = 83.
        std::snprintf(text, sizeof(text), c.text, static_cast<int>(f.size()));
        EXPECT_EQ(logged(logs, text, kRoutedErr), 1u);
    }
}

// A frame without items is a normal frame, so looking for a tag in it returns -1 but must not log.
// Frames with items do log when the walk meets one it cannot handle.
TEST(PVFrameReader, ZeroExtensionLengthFailsSilently) {
    Built b = buildGolden(goldenFrames()[6]);  // assist, no items
    ASSERT_EQ(b.bytes[22], 0);
    LogCapture logs;
    for (int tag : {0x80, 0x81, 0x82, 0x83, 0xA0, 0xBF})
        EXPECT_EQ(get_ext_head_value(b.bytes.data(), b.total, static_cast<unsigned char>(tag), nullptr), -1);
    EXPECT_EQ(logs.count(), 0u);
}

TEST(PVFrameReader, AudioFramesAndEncodeType) {
    // 0x81 in an audio frame is stepped over; 0x83 answers.
    Bytes a = rawFrame(0xF0, 0, {0x81, 0, 2, 25, 0x83, 1, 14, 3, 0x96, 1, 0, 0}, Bytes{1, 2});
    EXPECT_EQ(CQVFrame::GetFrameEnc(a.data(), static_cast<int>(a.size())), 14);
    CQVFrame::PVVideoInfo info;
    // Even asked for directly, 0x81 is not returned from an audio frame. GetFrameEnc therefore
    // takes 14 from item 0x83 and not 2 from the item before it.
    EXPECT_EQ(get_ext_head_value(a.data(), static_cast<int>(a.size()), 0x81, &info), -1);
    Built audio = buildGolden(goldenFrames()[3]);
    EXPECT_EQ(CQVFrame::GetFrameEnc(audio.bytes.data(), audio.total), 26);
    Built p = buildGolden(goldenFrames()[0]);
    EXPECT_EQ(CQVFrame::GetFrameEnc(p.bytes.data(), p.total), -1);
}

// get_frame_video_info needs both a size item and item 0x81, and logs one message for each that is
// missing. A result of -1 does not mean that info is untouched: whichever part was found has been
// written.
TEST(PVFrameReader, VideoInfoMessages) {
    Built p = buildGolden(goldenFrames()[0]);
    LogCapture logs;
    CQVFrame::PVVideoInfo info;
    info.width = 3;
    EXPECT_EQ(CQVFrame::get_frame_video_info(p.bytes.data(), p.total, info), -1);
    EXPECT_EQ(info.width, 3) << "nothing found, nothing written";
    EXPECT_EQ(logged(logs, "parser stream failed, not find image type.\n", kRoutedErr), 1u);
    EXPECT_EQ(logged(logs, "parser stream failed, not find video type.\n", kRoutedErr), 1u);
    // Size without codec item: the size is written, the result is still -1.
    Bytes f = rawFrame(0xFD, 0, {0x80, 0, 10, 20}, {});
    logs.clear();
    EXPECT_EQ(CQVFrame::get_frame_video_info(f.data(), static_cast<int>(f.size()), info), -1);
    EXPECT_EQ(info.width, 80);
    EXPECT_EQ(logs.count(), 1u);
}

// Covers the reading direction, where one type byte can give several codes. For 0xF1 the subtypes
// 0, 6, 9 and 28 have their own letters and the others tested give 'X'; for 0xFC the subtypes 1
// and 2 give the numbers 2 and 4, while 3 falls back to 'P'.
TEST(PVFrameReader, FrameTypeCodes) {
    struct Case {
        uint8_t type, sub;
        int code;
    } cases[] = {{0xF0, 0, 'A'},  {0xF0, 9, 'A'}, {0xF1, 0, 'M'},  {0xF1, 5, 'X'}, {0xF1, 6, 'W'}, {0xF1, 9, 'D'},
                 {0xF1, 28, 'L'}, {0xF1, 1, 'X'}, {0xF1, 12, 'X'}, {0xFB, 0, 'I'}, {0xFB, 1, 'I'}, {0xFC, 0, 'P'},
                 {0xFC, 1, 2},    {0xFC, 2, 4},   {0xFC, 3, 'P'},  {0xFD, 0, 'I'}, {0xFD, 1, 1},   {0xFD, 2, 'I'},
                 {0xFE, 0, 'B'},  {0x00, 0, -1},  {0xFF, 0, -1},   {0xEF, 0, -1}};
    for (const Case& c : cases) {
        Bytes f = rawFrame(c.type, c.sub, {}, {}, "QQQQ");  // the magic is not checked
        EXPECT_EQ(CQVFrame::get_frame_type(f.data(), static_cast<int>(f.size())), c.code)
            << std::hex << int(c.type) << " " << int(c.sub);
    }
    EXPECT_EQ(CQVFrame::get_frame_type(nullptr, 40), -1);
}

// 20 bytes hold the magic but not the 24-byte header. Both readers log the same line, hence the
// count of 2, and a null pointer gets a message of its own.
TEST(PVFrameReader, ShortBufferMessages) {
    Bytes f(20, 0);
    std::memcpy(f.data(), "TOLM", 4);
    LogCapture logs;
    EXPECT_EQ(get_ext_head_value(f.data(), 20, 0xA0, nullptr), -1);
    EXPECT_EQ(CQVFrame::get_frame_type(f.data(), 20), -1);
    EXPECT_EQ(logged(logs, "len is to short!,len=20\n", kRoutedErr), 2u);
    logs.clear();
    EXPECT_EQ(get_ext_head_value(nullptr, 20, 0xA0, nullptr), -1);
    EXPECT_EQ(logged(logs, "invalid param!\n", kRoutedErr), 1u);
}

TEST(PVFrameReader, AssistSubTypeMessages) {
    Bytes unknown = rawFrame(0xF1, 5, {}, {}, "ZZZZ");
    LogCapture logs;
    // An unknown magic gives two lines: one from the magic check, which names the four characters,
    // and one from the reader that called it.
    EXPECT_EQ(CQVFrame::GetAssistFrameSubType(unknown.data(), static_cast<int>(unknown.size())), -1);
    EXPECT_EQ(logged(logs, "this is not private frame header! hdr: Z, Z, Z, Z\n", kRoutedErr), 1u);
    EXPECT_EQ(logged(logs, "invalid private frame header tag \n", kRoutedErr), 1u);
    logs.clear();
    // The magic is accepted here and the type byte is the reason for the refusal, although byte 5
    // holds a plausible subtype.
    Bytes video = rawFrame(0xFC, 5, {}, {});
    EXPECT_EQ(CQVFrame::GetAssistFrameSubType(video.data(), static_cast<int>(video.size())), -1);
    EXPECT_EQ(logged(logs, "this is not assist frame!\n", kRoutedErr), 1u);
    Bytes assist = rawFrame(0xF1, 28, {}, {});
    EXPECT_EQ(CQVFrame::GetAssistFrameSubType(assist.data(), static_cast<int>(assist.size())), 28);
    // The walker logs both lines too.
    Bytes items = rawFrame(0xFC, 0, {0xA0, 0, 0, 0}, {}, "ZZZZ");
    logs.clear();
    EXPECT_EQ(get_ext_head_value(items.data(), static_cast<int>(items.size()), 0xA0, nullptr), -1);
    EXPECT_EQ(logs.countContaining("invalid private frame header tag"), 1u);
}

// Starts from one readable frame and spoils a single length relation at a time: header total
// against buffer size, run length against buffer, and room for the trailer. The total must match
// the buffer exactly, so a surplus byte is refused just like a missing one.
TEST(PVFrameReader, LengthFieldsThatDisagreeWithTheBuffer) {
    const Bytes good = everyItemKindFrame();
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
    } cases[] = {
        {"total one more", [](Bytes& f) { put32(&f[12], static_cast<uint32_t>(f.size() + 1)); }},
        {"total one less", [](Bytes& f) { put32(&f[12], static_cast<uint32_t>(f.size() - 1)); }},
        {"total 0", [](Bytes& f) { put32(&f[12], 0); }},
        {"total 0xFFFFFFFF", [](Bytes& f) { put32(&f[12], 0xFFFFFFFFu); }},
        {"trailing byte", [](Bytes& f) { f.push_back(0); }},
        {"extension past the buffer", [](Bytes& f) {
             f.resize(40);
             put32(&f[12], 40);
             f[22] = 255;
         }},
        {"no room for the trailer", [](Bytes& f) {
             // 24 + 146 bytes of header and items need 8 more for the trailer. With 7 the frame is
             // one byte short, although its total field agrees with the buffer.
             f.resize(24 + 146 + 7);
             put32(&f[12], static_cast<uint32_t>(f.size()));
         }},
        {"header only", [](Bytes& f) {
             f.resize(24);
             put32(&f[12], 24);
             f[22] = 0;
         }},
    };
    // Guards the literal 146 used in the case above. If the sample frame changes, this fails first
    // and points to the number to update.
    ASSERT_EQ(good[22], 146);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = good;
        c.spoil(f);
        // Copied into an exact block after spoiling, because the vector may keep spare capacity
        // behind a resized frame and hide a read past its end.
        Exact e(f, f.size());
        EXPECT_EQ(refusedByAllReaders(e.data(), e.n), "");
    }
}

// Cuts each frame at every length from 0 to one byte short. The header still states the full
// total, so no prefix may be taken for a frame, and the exact blocks expose a reader that looks at
// a field before checking the length.
TEST(PVFrameReader, EveryPrefixIsRefused) {
    std::vector<Bytes> frames;
    for (const Golden& g : goldenFrames()) frames.push_back(buildGolden(g).bytes);
    frames.push_back(everyItemKindFrame());
    frames.push_back(rawFrame(0xF1, 6, {0xBF, 0, 0, 0, 1, 0, 2, 0, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                              Bytes{1}));
    for (const Bytes& frame : frames) {
        {
            Exact whole(frame, frame.size());
            int dataLen = 0;
            // The full frame must read first. Without this, a sample that was broken to begin with
            // would pass the loop for the wrong reason.
            ASSERT_GT(CQVFrame::GetHeaderLength(whole.data(), whole.n, dataLen), 0) << "the whole frame reads";
        }
        for (size_t n = 0; n < frame.size(); ++n) {
            Exact prefix(frame, n);
            const std::string failed = refusedByAllReaders(prefix.data(), prefix.n);
            ASSERT_EQ(failed, "") << "prefix " << n << " of " << frame.size();
        }
    }
}

// ---- the modify component ---------------------------------------------------

TEST(QvframeModify, OsdLengthRule) {
    // The accepted lengths in the table equal the value plus 3, rounded up to a multiple of 4: 2
    // gives 5 and so 8, 6 gives 9 and so 12. Values above 200 are refused and leave the length at
    // 0.
    struct Case {
        unsigned char value;
        bool ok;
        unsigned char length;
    } cases[] = {{0, true, 4}, {1, true, 4}, {2, true, 8}, {3, true, 8}, {5, true, 8}, {6, true, 12},
                 {199, true, 204}, {200, true, 204}, {201, false, 0}, {255, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.value));
        // A new object for each case, since a length that was accepted once cannot be changed
        // afterwards.
        CQvframeModify m;
        LogCapture logs;
        EXPECT_EQ(m.setOsdConfig(c.value), c.ok);
        unsigned char len = 99;
        // getOsdConfig returns true even when no length was accepted. Callers have to look at the
        // length, where 0 stands for no reserve.
        EXPECT_TRUE(m.getOsdConfig(len));
        EXPECT_EQ(len, c.length);
        char text[96];
        if (c.ok)
            std::snprintf(text, sizeof(text), "[%p], setOsdConfig, m_osdlen: %d \n", static_cast<void*>(&m), c.length);
        else
            std::snprintf(text, sizeof(text), "[%p], setOsdConfig failed, len:%d\xA3\xAC" "m_osdlen:0 \n",
                          static_cast<void*>(&m), c.value);
        EXPECT_EQ(logged(logs, text, c.ok ? kRoutedDebug : kRoutedErr), 1u);
    }
    CQvframeModify m;
    EXPECT_TRUE(m.setOsdConfig(10));
    LogCapture logs;
    // 2 would be valid on a new object. The refusal comes from the 16 bytes already stored (10 + 3
    // = 13, rounded up to 16), and that length stays in force.
    EXPECT_FALSE(m.setOsdConfig(2)) << "set once";
    unsigned char len = 0;
    m.getOsdConfig(len);
    EXPECT_EQ(len, 16);
    char text[96];
    std::snprintf(text, sizeof(text), "[%p], setOsdConfig failed, len:2\xA3\xAC" "m_osdlen:16 \n",
                  static_cast<void*>(&m));
    EXPECT_EQ(logged(logs, text, kRoutedErr), 1u);
}

// Both flags start as false, and the setters return true also when switching off, so their result
// says that the call worked and not what the flag is.
TEST(QvframeModify, FlagsAndVersion) {
    CQvframeModify m;
    EXPECT_FALSE(m.GetMsFlag());
    EXPECT_FALSE(m.GetFrameErrorFlag());
    EXPECT_TRUE(m.SetMsFlag(true));
    EXPECT_TRUE(m.SetFrameErrorFlag(true));
    EXPECT_TRUE(m.GetMsFlag());
    EXPECT_TRUE(m.GetFrameErrorFlag());
    EXPECT_TRUE(m.SetMsFlag(false));
    EXPECT_FALSE(m.GetMsFlag());
    Norvi::Ostrel::CVersion v = m.getVersion();
    EXPECT_EQ(v.name(), "IQvframeModify");
    EXPECT_EQ(v.major(), 1);
    EXPECT_EQ(v.minor(), 0);
    EXPECT_EQ(v.revision(), 0);
    EXPECT_EQ(v.revisionText(), "$Rev: 0 $");
    EXPECT_EQ(v.buildDate(), "Mar 10 2026");
}

TEST(QvframeModify, MillisecondFlagReachesFramesMadeAfterIt) {
    // Constructed before the flag goes on and built after it, so the difference between the two
    // objects can come only from the moment of construction.
    CQVFrame madeBefore;
    FlagsOn on(true, false);
    CQVFrame madeAfter;
    for (unsigned char t : {'I', 'P', 'A'}) {
        SCOPED_TRACE(t);
        madeBefore.SetFrameType(t);
        madeAfter.SetFrameType(t);
        madeAfter.SetFrameMs(5);
        Built b0 = build(madeBefore, Bytes{1});
        Built b1 = build(madeAfter, Bytes{1});
        unsigned short ms = 0;
        EXPECT_EQ(CQVFrame::get_frame_ms(b0.bytes.data(), b0.total, ms), -1);
        EXPECT_EQ(CQVFrame::get_frame_ms(b1.bytes.data(), b1.total, ms), 0);
        EXPECT_EQ(ms, 5);
    }
}

// Needs a process in which no other test has registered the component. It follows the registration
// from start to exit: nothing before init, one factory however often init is called, one shared
// instance, and no entry left once static destructors have run.
TEST(QvframeModify, RegistrationOnceAndUnregisteredAtExit) {
    inFreshProcess([](Child& c) {
        c.check(!Norvi::Component::CComponentHelper::isRegistered("IQvframeModify"), "not before init");
        c.check(!Norvi::Component::createComponentObject<IQvframeModify>("IQvframeModify", nullptr), "no object");
        // Runs after the factory's static destructor, which was registered later.
        std::atexit([] {
            if (Norvi::Component::CComponentHelper::isRegistered("IQvframeModify")) {
                std::fprintf(stderr, "still registered at exit\n");
                // A nonzero code makes the parent's check for exit code 0 fail. _Exit is used
                // because calling exit again from an atexit handler is undefined.
                std::_Exit(3);
            }
        });
        LogCapture logs;
        initQvframeModifyComponent();
        auto* factory = Norvi::Component::CComponentHelper::getComponentFactory("IQvframeModify");
        // The second call logs its line again but must not replace the factory, as pointers taken
        // from the first registration stay in use.
        initQvframeModifyComponent();
        c.check(factory && factory == Norvi::Component::CComponentHelper::getComponentFactory("IQvframeModify"),
                "one factory");
        c.check(factory && std::string(factory->serverKind()) == "Local", "server kind");
        c.check(logged(logs, "[CorvalentComponent] initPVframeModifyComponent \n", kRoutedInfo) == 2, "logs twice");
        auto a = Norvi::Component::createComponentObject<IQvframeModify>("IQvframeModify", nullptr);
        auto b = Norvi::Component::createComponentObject<IQvframeModify>("IQvframeModify", nullptr);
        c.check(a && a.get() == b.get(), "one instance");
        a->SetFrameErrorFlag(true);
        a.reset();
        b.reset();  // the last release destroys nothing
        auto again = Norvi::Component::createComponentObject<IQvframeModify>("IQvframeModify", nullptr);
        // Giving up the last pointer does not end the instance, so settings last for the process.
        // This is why FlagsOn has to switch its flags off again.
        c.check(again && again->GetFrameErrorFlag(), "the instance keeps its settings");
        CQVFrame f;
        c.check(f.GetFrameErrorFlag(), "frames see the component");
    });
}

// ---- fuzz seeds -------------------------------------------------------------

// The seed corpus of the reader fuzz target holds frames of this builder.
// CORVALENT_PVFRAME_SEED_DIR=<dir> writes them; otherwise the committed seeds
// must still be frames the readers accept.
TEST(PVFrameSeeds, CorpusFramesRead) {
    std::vector<Bytes> seeds;
    for (const Golden& g : goldenFrames()) {
        Golden small = g;
        // The 1000-byte payload is cut to keep the seed small. The frame is then built anew, so
        // its total and its payload sum differ from the golden bytes but agree with each other.
        if (small.payload.size() > 64) small.payload.resize(64);
        // Keep the golden head, adjust nothing else: the builder makes the lengths.
        seeds.push_back(buildGolden(small).bytes);
    }
    seeds.push_back(everyItemKindFrame());
    // Writing comes before the skip below, so seeds can be produced without the source directory
    // being set. The index gives the file name, so the order of goldenFrames decides which file
    // holds which frame.
    if (const char* dir = std::getenv("CORVALENT_PVFRAME_SEED_DIR")) {
        for (size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream out(std::string(dir) + "/frame" + std::to_string(i) + ".bin", std::ios::binary);
            out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
        }
    }
    const char* src = std::getenv("CORVALENT_SOURCE_DIR");
    if (!src) GTEST_SKIP() << "CORVALENT_SOURCE_DIR not set";
    const std::string dir = std::string(src) + "/Fuzz/corpus/pvframe_readers";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    while (dirent* e = readdir(d)) {
        // Leaves out the entries for the directory itself and its parent, together with hidden
        // files.
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int dataLen = 0;
        EXPECT_GT(CQVFrame::GetHeaderLength(f.data(), static_cast<int>(f.size()), dataLen), 0) << e->d_name;
        ++files;
    }
    closedir(d);
    // An empty directory would otherwise pass without one frame having been read.
    EXPECT_GT(files, 0);
}
