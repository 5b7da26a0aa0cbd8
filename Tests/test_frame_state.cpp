// The frame-state component: registration and look-up, creation, the
// process-wide statistics settings, the event mask and frame records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/ErrorCode.h"
#include "Corvalent/Util/FrameState.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Component.h"
#include "Ostrel/Error.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;

namespace {

// Exercises one component from registration to its last release. The registration tests go through
// the process-wide registry, while the fixture tests build an instance directly with
// CFrameState::create. Calls are made on the IFrameState interface held in a counted pointer, and
// a cast down to CFrameState opens the stored id, config and observer for checking. Statistics
// settings sit in a static member that outlives each instance, so the fixture resets them on both
// sides of a test. Many tests walk a table of rows, and log output is checked through a LogCapture
// that is alive during the call.
struct Observer : IMediaEventObserver {};

// Logs arrive at the base library's filter with the logger's levels mapped: 6 -> 2, 4 -> 4, 2 -> 6.
size_t countExact(const LogCapture& logs, int mappedLevel, const std::string& text) {
    // Level and whole text must both match, so the space and newline that end an expected string
    // are part of the check.
    size_t n = 0;
    for (const auto& e : logs.entries())
        if (e.level == mappedLevel && e.text == text) ++n;
    return n;
}

// The format must take exactly one pointer and then one unsigned int, in that order. Text over 127
// characters is cut. With "%#x" a mask of 12 prints as 0xc, but 0 prints as plain 0.
std::string format(const char* fmt, const void* p, unsigned int v) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), fmt, p, v);
    return buf;
}

// Puts the process-wide settings back as a fresh process has them.
void resetProcessSettings() { CFrameState::m_fstatconfig = CFrameState::fstatConfig(); }

// Holds one instance for a test and ends it through its reference count.
class FrameStateTest : public ::testing::Test {
protected:
    // The reset comes first so that settings left by a test outside this fixture cannot reach the
    // new instance. Once wrapped, the instance has a count of one.
    void SetUp() override {
        resetProcessSettings();
        fs = Component::TComPtr<IFrameState>(CFrameState::create(&observer));
    }
    void TearDown() override { resetProcessSettings(); }
    // The cast is valid only because SetUp fills fs from CFrameState::create. The result is
    // borrowed: it adds no reference and must not outlive fs.
    CFrameState* impl() { return static_cast<CFrameState*>(fs.get()); }

    // Declared before fs on purpose of lifetime: members are destroyed in reverse order, so the
    // instance is released while the observer it points to still exists.
    Observer observer;
    Component::TComPtr<IFrameState> fs;
};

} // namespace

// Kept first in the file: it sees the process before any registration.
TEST(FrameStateRegistration, LookupOnlyAfterInitAndOneFactory) {
    const char* name = frameStateComponentName();
    ASSERT_STREQ(name, "Corvalent::FrameState");
    Observer obs;
    // The registry is shared by the whole process, so this holds only while nothing has called the
    // init function yet.
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory(name), nullptr);
    EXPECT_FALSE(Component::createComponentObject<IFrameState>(name, &obs, &obs)) << "no factory before init";

    LogCapture logs;
    initCorvalentFrameStateComponent();
    Component::IFactoryUnknown* first = Component::CComponentHelper::getComponentFactory(name);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->serverKind(), "Local");
    EXPECT_EQ(countExact(logs, 4, "[CorvalentComponent] initCorvalentFrameStateComponent \n"), 1u);

    // The same LogCapture is still open, so its count grows from 1 to 2 while the factory pointer
    // has to stay the same.
    initCorvalentFrameStateComponent();
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory(name), first) << "a second init built a new factory";
    EXPECT_EQ(countExact(logs, 4, "[CorvalentComponent] initCorvalentFrameStateComponent \n"), 2u)
        << "every call logs";
    // The version name is not a component name.
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory("Corvalent.FrameState"), nullptr);
}

namespace {
// Runs after the statics built before it was registered have been destroyed.
void exitIfFactoryGone() {
    // _exit ends the process at once, skipping the handlers and destructors still queued, so this
    // result becomes the final exit code: 0 when the factory is gone, 1 when it is still
    // registered.
    _exit(Component::CComponentHelper::getComponentFactory(frameStateComponentName()) == nullptr ? 0 : 1);
}
} // namespace

// Exit handlers and destructors of statics run in reverse order of their registration. The check
// is registered before init builds the factory, so it runs after the factory's destructor and can
// still query the registry.
TEST(FrameStateRegistration, FactoryUnregistersAtExitWhileRegistryLives) {
    // A fresh process, so that the factory is built after the check is registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each exit code names one outcome: 2 means init registered nothing, 3 means the handler did
    // not take over, 1 means the factory was still there. Only the handler's own 0 passes,
    // replacing the 3 given to std::exit.
    EXPECT_EXIT(
        {
            std::atexit(&exitIfFactoryGone);
            initCorvalentFrameStateComponent();
            if (!Component::CComponentHelper::getComponentFactory(frameStateComponentName())) _exit(2);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The second argument is &obs in both cases and only the third varies, so the null row proves that
// observer() comes from the third argument alone.
TEST(FrameStateRegistration, CreatesThroughTheRegistryWithAndWithoutObserver) {
    initCorvalentFrameStateComponent();
    Observer obs;
    struct Case {
        const char* name;
        IMediaEventObserver* observer;
    } cases[] = {{"session instance", &obs}, {"channel instance", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProcessSettings();
        Component::TComPtr<IFrameState> fs =
            Component::createComponentObject<IFrameState>(frameStateComponentName(), &obs, c.observer);
        ASSERT_TRUE(fs);
        auto* impl = static_cast<CFrameState*>(fs.get());
        EXPECT_EQ(impl->observer(), c.observer);
        EXPECT_EQ(fs->addRef(), 2) << "the component pointer holds the only reference";
        EXPECT_EQ(fs->release(), 1);
        // A fresh instance wants nothing until it is configured.
        EXPECT_FALSE(fs->getSendProcFlag());
        EXPECT_FALSE(fs->IsNeedCalcBitrate());
        EXPECT_FALSE(fs->GetFrametimestateEnable());
        EXPECT_EQ(impl->id(), "");
        IFrameState::FrameStateConfig cfg = impl->config();
        EXPECT_EQ(cfg.eventmask, 0u);
        EXPECT_EQ(cfg.lossReportPeriod, 60000u);
        EXPECT_EQ(cfg.delayReportPeriod, 60000u);
        EXPECT_EQ(cfg.videoDelayThreshold, 1000u);
        EXPECT_EQ(cfg.audioDelayThreshold, 200u);
    }
}

TEST_F(FrameStateTest, VersionRecord) {
    Ostrel::CVersion v = fs->getVersion();
    EXPECT_EQ(v.name(), "Corvalent.FrameState");
    EXPECT_EQ(v.major(), 1);
    EXPECT_EQ(v.minor(), 0);
    EXPECT_EQ(v.revision(), 0);
    EXPECT_EQ(v.revisionText(), "$Rev: 0 $");
    EXPECT_FALSE(v.buildDate().empty());
    // Reserved slots stay the interface's.
    Ostrel::setLastError(0);
    // The last error was set to 0 just before, so a value left by an earlier call cannot satisfy
    // the next check.
    EXPECT_FALSE(fs->rev_func7());
    EXPECT_EQ(Ostrel::getLastError(), kErrNotSupported);
}

// The steps build on each other: each row lists the complete settings after its call, including
// what earlier rows left behind. Inserting or moving a row therefore changes what the later rows
// must expect.
TEST_F(FrameStateTest, StatisticsSettingsByKey) {
    int on = 0;  // any non-null value switches statistics on, whatever it points at
    char dirA[] = "/var/tmp/fstat";
    char dirB[] = "//";
    char dirC[] = "/data/other";
    // Eight fields split by '|' fill thresholds[0] to thresholds[7] in order, so 1.5 lands in slot
    // 0 and 8.25 in slot 7.
    char warn[] = "1.5|40|2|3|4|5|6|8.25";
    char warnOff[] = "0|0|0|0|0|0|0|0";
    // Nothing from the x onwards is stored: 9 replaces 1.5 in slot 0, while the 7s are dropped and
    // slots 1 to 7 keep 40, 2, 3, 4, 5, 6 and 8.25 from the step before.
    char warnPart[] = "9|x|7|7|7|7|7|7";
    using T = float[8];
    struct Step {
        const char* name;
        int key;
        void* value;
        uint8_t fstat, file, warn;
        const char* directory;
        T thresholds;
    } steps[] = {
        {"switch on", 0, &on, 1, 0, 0, "", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"directory", 1, dirA, 1, 1, 0, "/var/tmp/fstat", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"\"//\" turns the file off, keeps the directory", 1, dirB, 1, 0, 0, "/var/tmp/fstat", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"null directory changes nothing", 1, nullptr, 1, 0, 0, "/var/tmp/fstat", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"new directory turns the file on", 1, dirC, 1, 1, 0, "/data/other", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"thresholds", 2, warn, 1, 1, 1, "/data/other", {1.5f, 40, 2, 3, 4, 5, 6, 8.25f}},
        {"unparsed fields keep their values", 2, warnPart, 1, 1, 1, "/data/other", {9, 40, 2, 3, 4, 5, 6, 8.25f}},
        {"all zero: warnings off, zeros stored", 2, warnOff, 1, 1, 0, "/data/other", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"null thresholds change nothing", 2, nullptr, 1, 1, 0, "/data/other", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"unknown key changes nothing", 7, warn, 1, 1, 0, "/data/other", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"switch off by null", 0, nullptr, 0, 1, 0, "/data/other", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The cast lets a row pass key 7, which the table treats as unknown. The call answers true
        // even for that key and for null values, so the return value does not tell whether
        // anything changed.
        EXPECT_TRUE(fs->SetFrameStatParm(static_cast<IFrameState::fstatParamConfig>(s.key), s.value));
        const CFrameState::fstatConfig& c = CFrameState::m_fstatconfig;
        EXPECT_EQ(c.fstatFlag, s.fstat);
        EXPECT_EQ(c.fileFlag, s.file);
        EXPECT_EQ(c.warnFlag, s.warn);
        EXPECT_EQ(c.directory, s.directory);
        for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(c.thresholds[i], s.thresholds[i]) << "threshold " << i;
        // Follows the statistics flag alone: in the last row the file flag is still 1, yet the
        // answer must be false.
        EXPECT_EQ(fs->GetFrametimestateEnable(), s.fstat != 0);
    }
}

// One instance switches statistics on and the other switches them off, and each sees the other's
// change, because both read the same static settings.
TEST_F(FrameStateTest, SettingsAreSharedByEveryInstance) {
    Component::TComPtr<IFrameState> other(CFrameState::create(nullptr));
    EXPECT_FALSE(other->getSendProcFlag());
    int on = 1;
    fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, &on);
    EXPECT_TRUE(other->GetFrametimestateEnable());
    EXPECT_TRUE(other->getSendProcFlag()) << "statistics switched on anywhere make every instance watch sends";
    // The bit-rate answer depends on the instance's own event mask, still 0 here, and not on the
    // shared switch.
    EXPECT_FALSE(other->IsNeedCalcBitrate());
    other->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, nullptr);
    EXPECT_FALSE(fs->getSendProcFlag());
}

// In these rows a nonzero mask or the statistics switch is enough to watch sends, while bit rates
// need bit 0x4 or 0x8. So 0x10 gives sends without bit rates, and 0xC gives both.
TEST_F(FrameStateTest, EventMaskDecidesWhatIsWatched) {
    struct Case {
        uint32_t mask;
        bool statistics;
        bool sendProc;
        bool bitrate;
    } cases[] = {
        {0x0, false, false, false}, {0x1, false, true, false}, {0x2, false, true, false},
        {0x4, false, true, true},   {0x8, false, true, true},  {0xC, false, true, true},
        {0x10, false, true, false}, {0x0, true, true, false},  {0x3, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " statistics " << c.statistics);
        int on = 1;
        fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, c.statistics ? &on : nullptr);
        IFrameState::FrameStateConfig cfg;
        cfg.eventmask = c.mask;
        // The periods are derived from the mask so that values kept from the row before would
        // show: mask 0xC expects 1012 and 2012, and the next row, 0x10, expects 1016 and 2016.
        cfg.lossReportPeriod = 1000 + c.mask;
        cfg.delayReportPeriod = 2000 + c.mask;
        cfg.videoDelayThreshold = 300;
        cfg.audioDelayThreshold = 40;
        LogCapture logs;
        EXPECT_TRUE(fs->setConfig(cfg));
        EXPECT_EQ(countExact(logs, 6, format("[%p], eventmask:%#x\n", fs.get(), c.mask)), 1u);
        EXPECT_EQ(fs->getSendProcFlag(), c.sendProc);
        EXPECT_EQ(fs->IsNeedCalcBitrate(), c.bitrate);
        IFrameState::FrameStateConfig got = impl()->config();
        EXPECT_EQ(got.eventmask, c.mask);
        EXPECT_EQ(got.lossReportPeriod, 1000 + c.mask);
        EXPECT_EQ(got.delayReportPeriod, 2000 + c.mask);
        EXPECT_EQ(got.videoDelayThreshold, 300u);
        EXPECT_EQ(got.audioDelayThreshold, 40u);
    }
}

// Each clearing step follows a non-empty id, so an implementation that ignored null or "" would
// still hold "cam1" or "source/2" and fail.
TEST_F(FrameStateTest, IdIsStoredAndNullClearsIt) {
    struct Step {
        const char* given;
        const char* stored;
    } steps[] = {{"cam1", "cam1"}, {nullptr, ""}, {"source/2", "source/2"}, {"", ""}};
    for (const Step& s : steps) {
        EXPECT_TRUE(fs->setId(s.given));
        EXPECT_EQ(impl()->id(), s.stored);
    }
}

namespace {

// Gives each of the six time stamp kinds its own value. Kind 2, for example, is 0x300000000 + 14,
// and a 32-bit copy would leave just 14.
CMediaFrame videoFrame() {
    CMediaFrame f(64, CMediaFrame::packetMemory);
    f.putBuffer("0123456789", 10);
    f.setType('I');
    f.setSequence(1234);
    // Values beyond 32 bits catch a narrowed copy.
    for (int k = 0; k < 6; ++k) f.setPts(0x100000000ULL * (k + 1) + 7 * k, k);
    return f;
}

// Fills every byte so that a field left unwritten shows.
void poison(CFrameInfo& info) { std::memset(static_cast<void*>(&info.record()), 0xA5, sizeof(CFrameInfo::Record)); }

} // namespace

// Each row starts from a poisoned record, so the fields checked must have been written by that
// very call. The window row shows that a frame without stamps still succeeds and gets zeros, not
// leftover bytes.
TEST_F(FrameStateTest, FrameInfoFromAMediaFrame) {
    CMediaFrame whole = videoFrame();
    Lumivo::CMediaFrame packet = whole.getPacket();
    CMediaFrame window(packet, 2, 4);  // a window answers type 0, sequence -1, time stamps 0
    ASSERT_TRUE(window.valid());
    struct Case {
        const char* name;
        CMediaFrame* frame;
        int channel;
        int type;
        int sequence;
        bool stamped;
    } cases[] = {
        {"track 0", &whole, 0, 'I', 1234, true},
        {"channel 2 is track 1", &whole, 2, 'I', 1234, true},
        {"channel 14 is track 7", &whole, 14, 'I', 1234, true},
        {"window frame", &window, 4, 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFrameInfo info;
        poison(info);
        // Needs more than 32 bits, so a narrowed copy would come back as 0x23456789.
        const unsigned long long time = 0x123456789ULL;
        ASSERT_TRUE(fs->GetFrameInfo(&info, c.channel, 1, c.frame, time));
        const CFrameInfo::Record& r = info.record();
        EXPECT_EQ(r.channel, static_cast<uint32_t>(c.channel));
        EXPECT_EQ(r.channel / 2, static_cast<uint32_t>(c.channel / 2));
        EXPECT_EQ(r.sequence, c.sequence);
        EXPECT_EQ(r.frameType, c.type);
        EXPECT_EQ(r.time, time);
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(r.pts[k], c.stamped ? 0x100000000ULL * (k + 1) + 7 * k : 0ULL) << "pts kind " << k;
        // The record is the packet's buffer.
        EXPECT_EQ(info.GetBuffer(), reinterpret_cast<unsigned char*>(&info.record()));
    }
}

// The rows also fix the order of the checks. A null frame with kind 0 still logs, so pointers are
// tested before kind 0 is refused, and an odd channel with kind 0 is silent, so that refusal comes
// before the channel test.
TEST_F(FrameStateTest, FrameInfoRefusals) {
    CMediaFrame frame = videoFrame();
    CFrameInfo target;
    struct Case {
        const char* name;
        CFrameInfo* info;
        void* frame;
        // In C++ -3 % 2 is -1, so a test for a remainder of exactly 1 would accept the negative
        // odd channel.
        int channel;
        int kind;
        const char* log;      // fragment of the one level-6 line expected, or null for none
        const char* exactLog;  // the whole line, when it is known
    } cases[] = {
        {"null record", nullptr, &frame, 0, 1, "null point, frameinfo=", nullptr},
        {"null frame", &target, nullptr, 0, 1, "null point, frameinfo=", nullptr},
        {"null frame, kind 0", &target, nullptr, 0, 0, "null point, frameinfo=", nullptr},
        {"kind 2", &target, &frame, 0, 2, "null point, frameinfo=", nullptr},
        {"kind -1", &target, &frame, 0, -1, "null point, frameinfo=", nullptr},
        {"odd channel 3", &target, &frame, 3, 1, nullptr, "invaild channelid:3 \n"},
        {"odd channel 1", &target, &frame, 1, 1, nullptr, "invaild channelid:1 \n"},
        {"negative odd channel", &target, &frame, -3, 1, nullptr, "invaild channelid:-3 \n"},
        {"odd channel, kind 0: no log", &target, &frame, 3, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        poison(target);
        // Taken after poisoning and compared byte by byte below, so even one field written before
        // a refusal is noticed.
        CFrameInfo::Record before = target.record();
        LogCapture logs;
        EXPECT_FALSE(fs->GetFrameInfo(c.info, c.channel, c.kind, c.frame, 99));
        EXPECT_EQ(std::memcmp(&before, &target.record(), sizeof(before)), 0) << "record changed";
        // Rows whose line contains pointer values match by fragment, and the channel rows match
        // the full text. A row with neither expects complete silence. The total count rules out
        // extra lines.
        if (c.log) {
            EXPECT_EQ(logs.count(), 1u);
            EXPECT_EQ(logs.countContaining(c.log), 1u);
            for (const auto& e : logs.entries()) EXPECT_EQ(e.level, 2);
        } else if (c.exactLog) {
            EXPECT_EQ(logs.count(), 1u);
            EXPECT_EQ(countExact(logs, 2, c.exactLog), 1u);
        } else {
            EXPECT_EQ(logs.count(), 0u);
        }
    }
    // The null-pointer line names what was given.
    LogCapture logs;
    // Both pointers are valid here and only kind 5 is wrong, yet the same "null point" line is
    // expected, with two spaces before its newline.
    fs->GetFrameInfo(&target, 0, 5, &frame, 0);
    char expected[160];
    std::snprintf(expected, sizeof(expected), "null point, frameinfo=%p, plvMediaFrame=%p, frametype=%d  \n",
                  static_cast<void*>(&target), static_cast<void*>(&frame), 5);
    EXPECT_EQ(countExact(logs, 2, expected), 1u);
}

// Callables from one instance must compare equal although they were fetched separately, and those
// from two instances must differ. Without this a sender could not find the one to detach.
TEST_F(FrameStateTest, SendCallableIsBoundToItsInstance) {
    IFrameState::SendProc first, second, otherProc;
    EXPECT_TRUE(fs->getOnSendProc(first));
    EXPECT_TRUE(fs->getOnSendProc(second));
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == second) << "a sender detaches the callable by comparing it";
    Component::TComPtr<IFrameState> other(CFrameState::create(nullptr));
    EXPECT_TRUE(other->getOnSendProc(otherProc));
    EXPECT_TRUE(first != otherProc);
    // Records handed back, and a missing one, are taken without complaint.
    CFrameInfo info;
    first(&info, static_cast<int>(sizeof(CFrameInfo::Record)), 1400);
    first(nullptr, 0, 0);
    EXPECT_TRUE(fs->onSendProc(&info, 80, 1400));
    EXPECT_TRUE(fs->onSendProc(nullptr, 80, 0));
}

TEST_F(FrameStateTest, SettingsAndConfigFromSeveralThreads) {
    // A sender thread asks what to watch while the session and the host reconfigure.
    char dir[] = "/var/tmp/a";
    char off[] = "//";
    char warn[] = "1|2|3|4|5|6|7|8";
    // The lambdas capture the local buffers and the fixture by reference, so both threads have to
    // be joined before this test returns.
    std::thread host([&] {
        for (int i = 0; i < 2000; ++i) {
            fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_DIRECTORY, i % 2 ? dir : off);
            fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_WARNING, warn);
            // Passes dir merely as a non-null pointer. Every third round passes null, so the
            // switch keeps flipping while the main thread reads it.
            fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, i % 3 ? dir : nullptr);
        }
    });
    std::thread session([&] {
        IFrameState::FrameStateConfig cfg;
        for (int i = 0; i < 2000; ++i) {
            // Runs through all 16 combinations of the low four mask bits, so the answers about
            // sends and bit rates change under the reader.
            cfg.eventmask = static_cast<uint32_t>(i % 16);
            fs->setConfig(cfg);
            fs->setId(i % 2 ? "cam" : nullptr);
        }
    });
    // Adding up the answers gives the reads a use. The sum depends on thread timing, so it is not
    // checked.
    int watched = 0;
    for (int i = 0; i < 2000; ++i) {
        watched += fs->getSendProcFlag() + fs->IsNeedCalcBitrate() + fs->GetFrametimestateEnable();
        watched += static_cast<int>(impl()->id().size() + impl()->config().eventmask);
    }
    host.join();
    session.join();
    (void)watched;  // the point is what ThreadSanitizer sees
}

TEST(FrameStateLifetime, ReferencesEndTheObjectWithDestroy) {
    // The last release must destroy the object exactly once: the sanitizer build
    // reports a leak when it does not and a use after free when it does so twice.
    CFrameState* raw = CFrameState::create(nullptr);
    Component::TComPtr<IFrameState> a(raw);
    {
        Component::TComPtr<IFrameState> b(a);
        Component::TComPtr<IFrameState> c = b;
        // Three pointers share the object, so the explicit addRef makes 4 and the release brings
        // it back to 3. After the inner scope only one pointer is left, hence 2 and 1 below.
        EXPECT_EQ(raw->addRef(), 4);
        EXPECT_EQ(raw->release(), 3);
    }
    EXPECT_EQ(raw->addRef(), 2);
    EXPECT_EQ(raw->release(), 1);
    // Drops the last reference and so ends the object; raw dangles from here on and must not be
    // used.
    a.reset();

    // Without references, destroy ends it directly.
    CFrameState::create(nullptr)->destroy();
}
