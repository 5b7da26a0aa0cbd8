// Default bodies, reserved slots and slot order of the exported interfaces,
// and the constructors of the records they take.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "Corvalent/InterDefine.h"
#include "Ostrel/Error.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace {

// Minimal implementations: only the pure operations.

template <class I>
struct MinComponent : I {
    // Lets a test see the moment of destruction through a flag it owns, which has to outlive the
    // component. Null, the default, skips the write.
    bool* destroyed = nullptr;
    // The flag is written before delete this, since the member no longer exists afterwards. The
    // object therefore has to come from new and must not be touched after this call.
    void destroy() override {
        if (destroyed) *destroyed = true;
        delete this;
    }
    Ostrel::CVersion getVersion() override { return Ostrel::CVersion(); }
};

// Instances live as members or on the stack, so destroy does nothing: a delete here would free
// memory that did not come from new.
struct MinTransformat : ITransformat {
    int putPacket(int, CMediaFrame&) override { return 0; }
    int getPacket(int, CMediaFrame&) override { return -1; }
    void destroy() override {}
};

struct MinLive : ILiveStreamSource {
    int init(StreamEventProc) override { return 0; }
    int start(StreamFrameProc) override { return 0; }
    int stop() override { return 0; }
    int getPacketType() override { return 0; }
    int enableMedia(int) override { return 0; }
    int disableMedia(int) override { return 0; }
    int destroy() override { return 0; }
};

struct MinVod : IVodStreamSource {
    int init(StreamEventProc) override { return 0; }
    int start(StreamFrameProc) override { return 0; }
    int stop() override { return 0; }
    int enableMedia(int) override { return 0; }
    int disableMedia(int) override { return 0; }
    int destroy() override { return 0; }
    int getPacketType() override { return 0; }
};

// The base class supplies the status, the buffer and the frame slots. status() opens that state to
// the tests, which move the received length and the recorded size by hand to reach the edge cases
// of getBuffer.
struct MinSeparator : IStreamSeparator {
    int separate(unsigned int) override { return 0; }
    SeparatorStatus* status() { return m_status.get(); }
};

// putFrame and getFrame must exist because they are pure, but no test here relies on their -1. The
// rows and tests for this interface call setParameter and getParam, which stay with the base.
struct MinAdapter : IMediaAdapter {
    int putFrame(int, const CMediaFrame&) override { return -1; }
    int getFrame(int, CMediaFrame&) override { return -1; }
    void destroy() override {}
};

struct MinChannel : CTransportChannel {
    int setTransStrategyProcessor(CTransportStrategy*) override { return 0; }
    int setMediaAdapter(IMediaAdapter*) override { return 0; }
    int setMediaCallback(MediaCallback) override { return 0; }
    int sendMedia(const CMediaFrame&, int, int) override { return 0; }
    void stop() override {}
    int setStrategy(int, void*) override { return 0; }
};

// An observer that answers only the events it cares about.
struct OtherEventsObserver : IMediaEventObserver {
    // The 7 differs from the base result of -1, so a test can tell this override from the default
    // body.
    int onOtherEvent(int, const EventParameter*) override { return 7; }
};

// One object of each interface, shared by the rows of the table tests. Those whose destroy deletes
// them are held by pointer and come from new, while those with an empty destroy are plain members.
struct Objects {
    MinTransformat transformat;
    MinLive live;
    MinVod vod;
    MinSeparator separator;
    MinAdapter adapter;
    MinChannel channel;
    IMediaEventObserver* observer = new IMediaEventObserver();
    MinComponent<IStreamParseCreater>* creater = new MinComponent<IStreamParseCreater>();
    MinComponent<IQvframeModify>* modify = new MinComponent<IQvframeModify>();
    MinComponent<IFrameState>* frameState = new MinComponent<IFrameState>();
    MinComponent<IRtpReceptionStats>* rtpStats = new MinComponent<IRtpReceptionStats>();
    MinComponent<INackReciver>* nackReciver = new MinComponent<INackReciver>();
    MinComponent<INackSender>* nackSender = new MinComponent<INackSender>();
    MinComponent<ISrtpStream>* srtp = new MinComponent<ISrtpStream>();

    // The components delete themselves in destroy, so a delete on top of it would free them twice.
    // The observer has no destroy and is deleted directly.
    ~Objects() {
        delete observer;
        creater->destroy();
        modify->destroy();
        frameState->destroy();
        rtpStats->destroy();
        nackReciver->destroy();
        nackSender->destroy();
        srtp->destroy();
    }
};

// One table row: a call on one object, the result it must give, and whether it must set the last
// error. Folding the different return types into long long lets a single loop check them.
struct DefaultCase {
    const char* name;
    std::function<long long(Objects&)> call;  // bool as 0/1, null pointer as 0, void as 0
    long long expected;
    // False is a check of its own: the last error then has to keep the value it had before the
    // call.
    bool setsLastError;
};

// Reduces a pointer to 0 or 1, so that a null result can be compared like the numeric ones.
long long ptr(const void* p) { return p ? 1 : 0; }

// Builds the rows for the table test. The arguments are static because the lambdas run after this
// function has returned, and a lambda without captures can name static locals but not automatic
// ones. The rows therefore share these objects, and a value that one row writes is still there for
// the next.
std::vector<DefaultCase> defaultCases() {
    static CMediaFrame frame;
    // Stands in where a call takes its frame as const, while the other frame serves the calls that
    // may write to it.
    static const CMediaFrame cframe;
    static TrackInfo track;
    static TransformatParameterEx param;
    static Ostrel::CTime t1, t2;
    static std::string text;
    static Json::Value json;
    static RangeInfo range;
    static int i;
    // The types of these variables choose the overload: getFileRange(ll1, ll2) takes positions,
    // getFileRange(t1, t2) takes times and getFileRange(ull) takes the length. Changing a type
    // here could make a row test another overload or stop it from compiling.
    static long long ll1, ll2;
    static unsigned long long ull;
    static float f;
    static unsigned char uc;
    static unsigned short us;
    static unsigned int ui;
    static RtpSummary summary;
    static RtpReceptionArg arg;
    static std::vector<unsigned short> seqs{1, 2};
    static std::list<CMediaFrame> packets;
    static SrtpEncryptConfig enc;
    static SrtpKeyConfig key;
    static unsigned char buf[64];
    static IStreamSeparator::StatisticalInfo stat;
    static CFrameInfo info;
    static IFrameState::FrameStateConfig fsConfig;
    static IFrameState::SendProc sendProc;
    static EventParameter ev;

    // Rows are grouped by interface, because the way a default reports failure differs between
    // them: ITransformat gives -1 and leaves the last error, IRtpReceptionStats gives -1 and sets
    // it, IFrameState gives false and sets it. Not each expected value means failure:
    // isBufferEmpty and getFrameByTime give 1, and clearFrameState and setOperId give 0. A void
    // call is followed by a comma and 0LL, so that the lambda has a value to return.
    return {
        // ITransformat: -1, no last error
        {"ITransformat::setParameter", [](Objects& o) { return o.transformat.setParameter(param); }, -1, false},
        {"ITransformat::getTrackInfo", [](Objects& o) { return o.transformat.getTrackInfo(0, track); }, -1, false},
        {"ITransformat::setTrack2Channel", [](Objects& o) { return o.transformat.setTrack2Channel(0, 2); }, -1, false},
        {"ITransformat::setTrackInfo", [](Objects& o) { return o.transformat.setTrackInfo(0); }, -1, false},
        {"ITransformat::setOption", [](Objects& o) { return o.transformat.setOption("PKTSIZE", &i, 4); }, -1, false},
        {"ITransformat::setMediaAdapter",
         [](Objects& o) { return o.transformat.setMediaAdapter(Memory::TSharedPtr<IMediaAdapter>()); }, -1, false},
        {"ITransformat::getFrameInfo", [](Objects& o) { return o.transformat.getFrameInfo(frame, buf, 8); }, -1, false},
        {"ITransformat::isCacheData", [](Objects& o) { return (long long)o.transformat.isCacheData(i); }, 0, false},
        // IStreamParseCreater
        {"IStreamParseCreater::create", [](Objects& o) { return ptr(o.creater->create(0, 2)); }, 0, true},
        // IQvframeModify: last error, false
        {"IQvframeModify::setOsdConfig", [](Objects& o) { return (long long)o.modify->setOsdConfig(2); }, 0, true},
        {"IQvframeModify::getOsdConfig", [](Objects& o) { return (long long)o.modify->getOsdConfig(uc); }, 0, true},
        {"IQvframeModify::SetMsFlag", [](Objects& o) { return (long long)o.modify->SetMsFlag(true); }, 0, true},
        {"IQvframeModify::GetMsFlag", [](Objects& o) { return (long long)o.modify->GetMsFlag(); }, 0, true},
        {"IQvframeModify::SetFrameErrorFlag", [](Objects& o) { return (long long)o.modify->SetFrameErrorFlag(true); },
         0, true},
        {"IQvframeModify::GetFrameErrorFlag", [](Objects& o) { return (long long)o.modify->GetFrameErrorFlag(); }, 0,
         true},
        // IFrameState: last error, false
        {"IFrameState::SetFrameStatParm",
         [](Objects& o) {
             // The switch takes its value through a pointer, so the row passes the address of the
             // shared i. The base body refuses the call whatever the value is.
             return (long long)o.frameState->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, &i);
         },
         0, true},
        {"IFrameState::GetFrametimestateEnable",
         [](Objects& o) { return (long long)o.frameState->GetFrametimestateEnable(); }, 0, true},
        {"IFrameState::setConfig", [](Objects& o) { return (long long)o.frameState->setConfig(fsConfig); }, 0, true},
        {"IFrameState::getSendProcFlag", [](Objects& o) { return (long long)o.frameState->getSendProcFlag(); }, 0,
         true},
        {"IFrameState::onSendProc", [](Objects& o) { return (long long)o.frameState->onSendProc(&info, 80, 100); }, 0,
         true},
        {"IFrameState::FrameStat", [](Objects& o) { return (long long)o.frameState->FrameStat(&info); }, 0, true},
        {"IFrameState::GetFrameInfo",
         [](Objects& o) { return (long long)o.frameState->GetFrameInfo(&info, 2, 1, &frame, 5); }, 0, true},
        {"IFrameState::onSendPartProc", [](Objects& o) { return (long long)o.frameState->onSendPartProc(&info, 1, 2); },
         0, true},
        {"IFrameState::onInputFrame",
         [](Objects& o) { return (long long)o.frameState->onInputFrame(0, 'I', 1, 2, 3); }, 0, true},
        {"IFrameState::IsNeedCalcBitrate", [](Objects& o) { return (long long)o.frameState->IsNeedCalcBitrate(); }, 0,
         true},
        {"IFrameState::getOnSendProc", [](Objects& o) { return (long long)o.frameState->getOnSendProc(sendProc); }, 0,
         true},
        {"IFrameState::setId", [](Objects& o) { return (long long)o.frameState->setId("cam1"); }, 0, true},
        // IRtpReceptionStats: last error, -1
        {"IRtpReceptionStats::init", [](Objects& o) { return o.rtpStats->init(90000); }, -1, true},
        {"IRtpReceptionStats::update", [](Objects& o) { return o.rtpStats->update(&arg); }, -1, true},
        {"IRtpReceptionStats::stats", [](Objects& o) { return o.rtpStats->stats(summary); }, -1, true},
        // INackReciver
        {"INackReciver::init", [](Objects& o) { return (long long)o.nackReciver->init(cframe); }, 0, true},
        {"INackReciver::putFrame", [](Objects& o) { return o.nackReciver->putFrame(0, frame); }, -1, true},
        {"INackReciver::getFrame", [](Objects& o) { return o.nackReciver->getFrame(seqs, i, frame); }, -1, true},
        // INackSender
        {"INackSender::putPacket", [](Objects& o) { return o.nackSender->putPacket(cframe); }, -1, true},
        {"INackSender::getPacket", [](Objects& o) { return o.nackSender->getPacket(packets); }, -1, true},
        {"INackSender::updateRtt", [](Objects& o) { return o.nackSender->updateRtt(30); }, -1, true},
        {"INackSender::registerEventProc",
         [](Objects& o) { return (long long)o.nackSender->registerEventProc(INackSender::EventProc()); }, 0, true},
        {"INackSender::unRegisterEventProc",
         [](Objects& o) { return (long long)o.nackSender->unRegisterEventProc(INackSender::EventProc()); }, 0, true},
        // IStreamSeparator: nothing / -1, no last error
        {"IStreamSeparator::isBufferEmpty", [](Objects& o) { return (long long)o.separator.isBufferEmpty(); }, 1,
         false},
        {"IStreamSeparator::setDynMem",
         [](Objects& o) { return o.separator.setDynMem(IStreamSeparator::IFrameSizePolicy), 0LL; }, 0, false},
        {"IStreamSeparator::setMemSize", [](Objects& o) { return o.separator.setMemSize(1 << 20), 0LL; }, 0, false},
        {"IStreamSeparator::setSeparateSize", [](Objects& o) { return o.separator.setSeparateSize(100), 0LL; }, 0,
         false},
        {"IStreamSeparator::getStatisticalInfo", [](Objects& o) { return o.separator.getStatisticalInfo(stat); }, -1,
         false},
        // ISrtpStream: -1, no last error
        {"ISrtpStream::set_crypto", [](Objects& o) { return o.srtp->set_crypto(enc); }, -1, false},
        {"ISrtpStream::srtp_encrypt",
         [](Objects& o) {
             // ui is shared with the getParam row, so it is set to the 64 bytes of buf right
             // before the call and does not depend on which rows ran earlier. The same buffer
             // serves as input and output.
             ui = sizeof(buf);
             return o.srtp->srtp_encrypt(buf, 12, buf, ui);
         },
         -1, false},
        {"ISrtpStream::srtp_decrypt",
         [](Objects& o) {
             ui = sizeof(buf);
             return o.srtp->srtp_decrypt(buf, 12, buf, ui);
         },
         -1, false},
        {"ISrtpStream::setSrtpKeyConfig", [](Objects& o) { return o.srtp->setSrtpKeyConfig(key); }, -1, false},
        {"ISrtpStream::getSrtpKeyConfig", [](Objects& o) { return o.srtp->getSrtpKeyConfig(key); }, -1, false},
        // IMediaEventObserver
        {"IMediaEventObserver::onSdpEvent", [](Objects& o) { return o.observer->onSdpEvent(0, &param); }, -1, false},
        {"IMediaEventObserver::onOtherEvent", [](Objects& o) { return o.observer->onOtherEvent(4, &ev); }, -1, false},
        // IMediaAdapter
        {"IMediaAdapter::setParameter",
         [](Objects& o) { return o.adapter.setParameter(IMediaAdapterParameter()); }, 0, false},
        {"IMediaAdapter::getParam", [](Objects& o) { return o.adapter.getParam(0, us, ui, 0), 0LL; }, 0, false},
        // ILiveStreamSource
        {"ILiveStreamSource::setIFrame", [](Objects& o) { return o.live.setIFrame(); }, -1, false},
        {"ILiveStreamSource::setOption", [](Objects& o) { return o.live.setOption(0, &uc, 1); }, -1, false},
        {"ILiveStreamSource::getErrinfo", [](Objects& o) { return o.live.getErrinfo(text, nullptr); }, -1, false},
        {"ILiveStreamSource::resume", [](Objects& o) { return o.live.resume(); }, -1, false},
        {"ILiveStreamSource::getExt", [](Objects& o) { return o.live.getExt(0, buf, buf, i); }, -1, false},
        {"ILiveStreamSource::putFrame", [](Objects& o) { return (long long)o.live.putFrame(0, frame, nullptr); }, 0,
         false},
        {"ILiveStreamSource::streamControl", [](Objects& o) { return o.live.streamControl(json); }, -1, false},
        // IVodStreamSource
        {"IVodStreamSource::pause", [](Objects& o) { return o.vod.pause(); }, -1, false},
        {"IVodStreamSource::resume", [](Objects& o) { return o.vod.resume(); }, -1, false},
        {"IVodStreamSource::setSpeed", [](Objects& o) { return o.vod.setSpeed(2.0f); }, -1, false},
        {"IVodStreamSource::seekByTime", [](Objects& o) { return o.vod.seekByTime(t1); }, -1, false},
        {"IVodStreamSource::stepFrame", [](Objects& o) { return o.vod.stepFrame(1, true); }, -1, false},
        {"IVodStreamSource::getTime", [](Objects& o) { return o.vod.getTime(t1); }, -1, false},
        {"IVodStreamSource::getSpeed", [](Objects& o) { return o.vod.getSpeed(f); }, -1, false},
        {"IVodStreamSource::getFileRange(pos)", [](Objects& o) { return o.vod.getFileRange(ll1, ll2); }, -1, false},
        {"IVodStreamSource::getFileRange(time)", [](Objects& o) { return o.vod.getFileRange(t1, t2); }, -1, false},
        {"IVodStreamSource::getFileRange(length)", [](Objects& o) { return o.vod.getFileRange(ull); }, -1, false},
        {"IVodStreamSource::limit(pos)", [](Objects& o) { return o.vod.limit(ll1, ll2); }, -1, false},
        {"IVodStreamSource::limit(time)", [](Objects& o) { return o.vod.limit(t1, t2); }, -1, false},
        {"IVodStreamSource::newPlay", [](Objects& o) { return (long long)o.vod.newPlay(); }, 0, false},
        {"IVodStreamSource::getCurPos", [](Objects& o) { return o.vod.getCurPos(ll1); }, -1, false},
        {"IVodStreamSource::seekByByte", [](Objects& o) { return o.vod.seekByByte(100); }, -1, false},
        {"IVodStreamSource::setOption",
         [](Objects& o) { return o.vod.setOption(IVodStreamSource::VOD_OPT_IFRAME_ONLY, &uc); }, -1, false},
        {"IVodStreamSource::seekByIndex", [](Objects& o) { return o.vod.seekByIndex(3); }, -1, false},
        {"IVodStreamSource::sendProc", [](Objects& o) { return o.vod.sendProc(0, cframe, nullptr), 0LL; }, 0, false},
        {"IVodStreamSource::checkSrcLimit", [](Objects& o) { return (long long)o.vod.checkSrcLimit(); }, 0, false},
        {"IVodStreamSource::srcLimit", [](Objects& o) { return o.vod.srcLimit(t1, t2, 1.0f); }, -1, false},
        {"IVodStreamSource::getPlayRange", [](Objects& o) { return o.vod.getPlayRange(t1, t2); }, -1, false},
        {"IVodStreamSource::getErrinfo", [](Objects& o) { return o.vod.getErrinfo(text, nullptr); }, -1, false},
        {"IVodStreamSource::getOption",
         [](Objects& o) { return o.vod.getOption(IVodStreamSource::VOD_OPT_ZEL_CONTROLER, &uc, 1); }, -1, false},
        {"IVodStreamSource::getExt", [](Objects& o) { return o.vod.getExt(0, buf, buf, i); }, -1, false},
        {"IVodStreamSource::reGetFileRange", [](Objects& o) { return o.vod.reGetFileRange(t1, t2); }, -1, false},
        {"IVodStreamSource::sendStatusProc", [](Objects& o) { return o.vod.sendStatusProc(cframe, 0, nullptr), 0LL; },
         0, false},
        {"IVodStreamSource::setPlayInfo", [](Objects& o) { return o.vod.setPlayInfo(range, 1.0f, false, nullptr); },
         -1, false},
        {"IVodStreamSource::getPlayInfo", [](Objects& o) { return o.vod.getPlayInfo(range, f, nullptr); }, -1, false},
        {"IVodStreamSource::setScale", [](Objects& o) { return o.vod.setScale(2.0f); }, -1, false},
        {"IVodStreamSource::streamControl", [](Objects& o) { return o.vod.streamControl(json); }, -1, false},
        {"IVodStreamSource::update", [](Objects& o) { return o.vod.update(text); }, -1, false},
        {"IVodStreamSource::getFrameByTime",
         [](Objects& o) { return (long long)o.vod.getFrameByTime(text, 10, 1, true, nullptr); }, 1, false},
        {"IVodStreamSource::clearFrameState", [](Objects& o) { return o.vod.clearFrameState(); }, 0, false},
        {"IVodStreamSource::setOperId", [](Objects& o) { return o.vod.setOperId(9); }, 0, false},
        // CTransportChannel
        {"CTransportChannel::getStrategy", [](Objects& o) { return o.channel.getStrategy(0, &i); }, -1, false},
        {"CTransportChannel::setSendCallback",
         [](Objects& o) { return o.channel.setSendCallback(CTransportChannel::SendCallback()); }, -1, false},
    };
}

// A value the default bodies never write, to tell "untouched" from "set".
constexpr int kMarker = 0x5a5a5a5a;

} // namespace

// Runs each row on one shared set of objects and checks two channels at once: the returned value
// and the last error. An override that slips into a base class, or a body that starts to set or
// stops setting the error, fails with the name of its row.
TEST(InterfaceDefaults, EachDefaultBodyGivesItsResultAndLastError) {
    Objects objects;
    // Created before the first call, so that it sees the log output of the whole loop.
    corvalent_test::LogCapture logs;
    for (const DefaultCase& c : defaultCases()) {
        SCOPED_TRACE(c.name);
        // Set again for each row. Otherwise the kErrNotSupported left by one row would let a later
        // row pass without setting anything, and would make a row that rightly leaves the error
        // alone fail.
        Ostrel::setLastError(kMarker);
        EXPECT_EQ(c.call(objects), c.expected);
        EXPECT_EQ(Ostrel::getLastError(), c.setsLastError ? kErrNotSupported : kMarker);
    }
    // Default bodies never log: callers act on the result alone.
    EXPECT_EQ(logs.count(), 0u);
}

// Accessors named after the interface, so one macro builds every row.
struct ObjectsView : Objects {
    // The macro below pastes the interface name and Obj together, so each accessor must be spelled
    // exactly like its interface. They return the interface type, not the Min type, so the call is
    // made on the interface as a host would make it.
    ITransformat& ITransformatObj() { return transformat; }
    IStreamParseCreater& IStreamParseCreaterObj() { return *creater; }
    IQvframeModify& IQvframeModifyObj() { return *modify; }
    IFrameState& IFrameStateObj() { return *frameState; }
    ILiveStreamSource& ILiveStreamSourceObj() { return live; }
    IVodStreamSource& IVodStreamSourceObj() { return vod; }
    IStreamSeparator& IStreamSeparatorObj() { return separator; }
    IRtpReceptionStats& IRtpReceptionStatsObj() { return *rtpStats; }
    INackReciver& INackReciverObj() { return *nackReciver; }
    INackSender& INackSenderObj() { return *nackSender; }
    ISrtpStream& ISrtpStreamObj() { return *srtp; }
};

// Reserved slots set the last error even in interfaces whose ordinary defaults leave it alone,
// such as ITransformat and ILiveStreamSource. That is why they have a table of their own with one
// fixed expectation instead of rows in defaultCases.
TEST(InterfaceDefaults, EveryReservedSlotSetsNotSupportedAndReturnsFalse) {
    struct Row {
        std::string name;
        std::function<bool(ObjectsView&)> call;
    };
// REV_ENTRY(ITransformat, 7) becomes a Row named "ITransformat::rev_func7" whose lambda calls
// o.ITransformatObj().rev_func7(). The comma at the end belongs to the entry, so the slot lists
// below can follow one another without separators.
#define REV_ENTRY(C, N) Row{#C "::rev_func" #N, [](ObjectsView& o) { return o.C##Obj().rev_func##N(); }},
    // The number in each macro name has to match the reserved slots that its interface declares: a
    // longer list would name a function that does not exist and fail to compile, while a shorter
    // one would leave slots unchecked.
    const std::vector<Row> rows = {
        CORVALENT_REV_SLOTS_20(REV_ENTRY, ITransformat)        //
        CORVALENT_REV_SLOTS_30(REV_ENTRY, IStreamParseCreater)  //
        CORVALENT_REV_SLOTS_2(REV_ENTRY, IQvframeModify)        //
        CORVALENT_REV_SLOTS_20(REV_ENTRY, IFrameState)          //
        CORVALENT_REV_SLOTS_6(REV_ENTRY, ILiveStreamSource)     //
        CORVALENT_REV_SLOTS_19(REV_ENTRY, IVodStreamSource)     //
        CORVALENT_REV_SLOTS_25(REV_ENTRY, IStreamSeparator)     //
        CORVALENT_REV_SLOTS_29(REV_ENTRY, IRtpReceptionStats)   //
        CORVALENT_REV_SLOTS_29(REV_ENTRY, INackReciver)         //
        CORVALENT_REV_SLOTS_27(REV_ENTRY, INackSender)          //
        CORVALENT_REV_SLOTS_13(REV_ENTRY, ISrtpStream)          //
    };
#undef REV_ENTRY
    ObjectsView objects;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The marker differs from kErrNotSupported, so a slot that returns false without setting
        // the error is caught, even right after a row that did set it.
        Ostrel::setLastError(kMarker);
        EXPECT_FALSE(r.call(objects));
        EXPECT_EQ(Ostrel::getLastError(), kErrNotSupported);
    }
}

TEST(InterfaceDefaults, ReservedSlotOfAnImplementationThatDoesNotOverrideIt) {
    // Through the interface pointer, as a host calls it.
    MinTransformat impl;
    // MinTransformat does not mention rev_func7, so the virtual call has to end in the body of the
    // interface.
    ITransformat* t = &impl;
    Ostrel::setLastError(0);
    EXPECT_FALSE(t->rev_func7());
    // Compared with the literal number, not with kErrNotSupported. The table test ties the slots
    // to the constant and this line ties them to the value, so renumbering the constant fails
    // here.
    EXPECT_EQ(Ostrel::getLastError(), 0x10030010);
}

TEST(InterfaceDefaults, ObserverOverridingOnlyOtherEventsAnswersSdpEventsWithMinusOne) {
    OtherEventsObserver observer;
    IMediaEventObserver* o = &observer;
    TransformatParameterEx param;
    // 23 is the length of the text without its terminating zero.
    EventParameter ev(5, 0, "receive rtcp bye packet", 23);
    // Overriding one event must not change the answer to the other: the SDP event still gets the
    // -1 of the base, while the other event gets the 7 of the override.
    EXPECT_EQ(o->onSdpEvent(0, &param), -1);
    EXPECT_EQ(o->onOtherEvent(5, &ev), 7);
}

TEST(InterfaceDefaults, GetSsrcOfSourcesWithoutOverrideReportsNoneAndWritesNothing) {
    MinLive live;
    MinVod vod;
    // Pass 0 asks the live source and pass 1 the VOD source, each with a fresh array and count, so
    // that neither can hide what the other wrote.
    for (int which = 0; which < 2; ++which) {
        unsigned int ssrcs[8];
        // A pattern in each element makes a single write visible. With zeros, a default body that
        // cleared the array would go unnoticed.
        for (unsigned int& s : ssrcs) s = 0xA5A5A5A5u;
        // The count goes in as the room in the array, 8, and has to come back as the number of
        // entries reported, 0. A caller that loops up to the count then reads nothing from the
        // untouched array.
        int count = 8;
        if (which == 0)
            static_cast<ILiveStreamSource&>(live).getSSRC(ssrcs, count);
        else
            static_cast<IVodStreamSource&>(vod).getSSRC(ssrcs, count);
        EXPECT_EQ(count, 0);
        for (unsigned int s : ssrcs) EXPECT_EQ(s, 0xA5A5A5A5u);
    }
}

TEST(InterfaceDefaults, SetFrameInfoOrsFlagsIntoTheTarget) {
    MinTransformat t;
    CMediaFrame src(64, 0), dst(64, 0);
    src.setFrameFlag(0x1);
    // The two flags share no bits, so the three possible behaviours give different values: a plain
    // copy would give 0x1, leaving the target alone 0x2, and combining them 0x3.
    dst.setFrameFlag(0x2);
    t.setFrameInfo(src, dst);
    EXPECT_EQ(dst.getFrameFlag(), 0x3u);
    EXPECT_EQ(src.getFrameFlag(), 0x1u);
}

TEST(InterfaceDefaults, SetFrameInfoCopiesTheListedAttributesOnly) {
    MinTransformat t;
    CMediaFrame src(64, 0), dst(64, 0);
    src.setType('I');
    src.setLevel(3);
    src.setSequence(4711);
    src.setSlice(2);
    // Each of the six kinds gets its own value, 1000 to 1005, so a copy that skips a kind or swaps
    // two of them shows up.
    for (int k = 0; k < 6; ++k) src.setPts(1000 + k, k);
    // The half second is exact in a double, so the copy can be compared without a tolerance.
    src.setUtc(1700000000.5);
    src.setChannel(6);
    src.setNewFormat(1);
    src.setDataType(4);
    src.setOperId(99);
    src.setRealUtc(1.25);
    src.setTransportChannel(9);
    src.setSrcMediaType(7);
    Lumivo::CMediaFrame head(4);
    // The bytes include zeros, so the length is passed explicitly and cannot be taken from the end
    // of the string.
    head.putBuffer("\x02\x00\x10\x00", 4);
    src.setExtHead(head);

    // The target gets values of its own that differ from those of the source: 2.5 against 1.25, 3
    // against 9 and 1 against 7. After the call, a copied value and a reset one would both be
    // noticed.
    dst.setRealUtc(2.5);
    dst.setTransportChannel(3);
    dst.setSrcMediaType(1);

    t.setFrameInfo(src, dst);

    EXPECT_EQ(dst.getType(), 'I');
    EXPECT_EQ(dst.getLevel(), 3);
    EXPECT_EQ(dst.getSequence(), 4711);
    EXPECT_EQ(dst.getSlice(), 2);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(dst.getPts(k), 1000u + k) << "pts kind " << k;
    EXPECT_DOUBLE_EQ(dst.getUtc(), 1700000000.5);
    EXPECT_EQ(dst.getChannel(), 6);
    EXPECT_EQ(dst.getNewFormat(), 1);
    EXPECT_EQ(dst.getDataType(), 4);
    EXPECT_EQ(dst.getOperId(), 99u);
    // Not copied: real UTC, transport channel, source media type, extension head.
    EXPECT_DOUBLE_EQ(dst.getRealUtc(), 2.5);
    EXPECT_EQ(dst.getTransportChannel(), 3u);
    EXPECT_EQ(dst.getSrcMediaType(), 1);
    // The target never had an extension head, so a valid one here could only have come from the
    // source.
    EXPECT_FALSE(dst.getExtHead().valid());
}

TEST(InterfaceDefaults, SetFrameInfoFromAWindowGivesTheWindowsFixedResults) {
    MinTransformat t;
    Lumivo::CMediaFrame packet(32);
    packet.putBuffer("0123456789abcdef", 16);
    packet.setType('P');
    packet.setSequence(12);
    // A frame built over a part of another frame. The packet beneath it has type 'P' and sequence
    // 12, and the checks below show that neither of them reaches the target.
    CMediaFrame window(packet, 4, 8);
    CMediaFrame dst(16, 0);
    // The target starts with values other than the expected 0, -1 and 0. This shows that
    // setFrameInfo really writes those results over them and does not just skip the attributes
    // that the window lacks.
    dst.setType('I');
    dst.setSequence(5);
    dst.setPts(77, 0);
    t.setFrameInfo(window, dst);
    EXPECT_EQ(dst.getType(), 0);
    EXPECT_EQ(dst.getSequence(), -1);
    EXPECT_EQ(dst.getPts(0), 0u);
}

TEST(InterfaceDefaults, SetMediaAdapterDefaultKeepsNoReference) {
    MinTransformat t;
    Memory::TSharedPtr<IMediaAdapter> adapter(new MinAdapter);
    EXPECT_EQ(static_cast<ITransformat&>(t).setMediaAdapter(adapter), -1);
    // The local variable has to be the sole holder. A base class that stored a copy would raise
    // the count to 2 and keep the adapter alive longer than the caller expects.
    EXPECT_EQ(adapter.useCount(), 1);
}

TEST(InterfaceDefaults, TransportChannelBaseDropsTheFrameStateAndLeavesTheDoneFlag) {
    MinChannel channel;
    // Checked on a fresh channel, before any call could have chosen a mode.
    EXPECT_EQ(channel.getTransMode(), CTransportChannel::TransModeUnset);

    // Declared before the component that writes to it, so it is still alive when destroy runs.
    bool destroyed = false;
    auto* fs = new MinComponent<IFrameState>();
    fs->destroyed = &destroyed;
    Component::TComPtr<IFrameState> ptr(fs);
    static_cast<CTransportChannel&>(channel).setFrameState(ptr);
    // Gives up the reference held by the test. If the channel had kept one, destroy would not run
    // and the flag would stay false.
    ptr.reset();
    EXPECT_TRUE(destroyed) << "the base channel kept a reference to the frame-state component";

    CMediaFrame frame(8, 0);
    // Starts as true, so a default body that cleared the flag would be caught.
    bool done = true;
    static_cast<CTransportChannel&>(channel).UpDateRecvbuf(frame, done, 0);
    EXPECT_TRUE(done);
}

TEST(InterfaceDefaults, MediaAdapterGetParamLeavesItsOutputs) {
    MinAdapter adapter;
    // Both outputs start with recognisable values. The default gives the caller no sign that it
    // did nothing, so a caller has to initialise these variables itself before the call.
    unsigned short a = 0x1234;
    unsigned int b = 0xCAFEu;
    static_cast<IMediaAdapter&>(adapter).getParam(1, a, b, 7);
    EXPECT_EQ(a, 0x1234);
    EXPECT_EQ(b, 0xCAFEu);
}

TEST(InterfaceDefaults, ComponentNames) {
    // The names do not all repeat the class name: IFrameState gives "Corvalent::FrameState" and
    // IStreamParseCreater gives "ICorvalentStreamParseCreater". Deriving them from the class
    // names, or tidying them up, would change these strings.
    const struct {
        const char* got;
        const char* want;
    } names[] = {
        {IFrameState::interfaceName(), "Corvalent::FrameState"},
        {IStreamParseCreater::interfaceName(), "ICorvalentStreamParseCreater"},
        {IRtpReceptionStats::interfaceName(), "IRtpReceptionStats"},
        {ISrtpStream::interfaceName(), "ISrtpStream"},
        {INackReciver::interfaceName(), "INackReciver"},
        {INackSender::interfaceName(), "INackSender"},
        {IQvframeModify::interfaceName(), "IQvframeModify"},
    };
    // Compares the text, since equal strings may well have different addresses.
    for (const auto& n : names) EXPECT_STREQ(n.got, n.want);
}

// ---- slot order ------------------------------------------------------------------
//
// Hosts call the interfaces through their virtual tables, so the order of the
// slots is part of the exported interface. Under the Itanium C++ ABI a pointer
// to a virtual member holds 1 + the byte offset of its slot.

#if defined(__GNUC__) && defined(__x86_64__)
namespace {

// Turns a member pointer into the index of its virtual slot. A first word of 17 means byte offset
// 16, and 16 / 8 gives slot 2, the first one after the destructor entries.
template <class PMF>
long slotOf(PMF pmf) {
    // Such a pointer is a pair of words, the function word and an adjustment of this. A different
    // size would mean another layout, in which the first word could not be read this way.
    static_assert(sizeof(PMF) == 2 * sizeof(void*), "Itanium member pointer");
    uintptr_t word;
    // Copies the first word alone. memcpy is the permitted way to look at these bytes, as a member
    // pointer cannot be cast to an integer.
    std::memcpy(&word, &pmf, sizeof(word));
    // An even word is the address of an ordinary function. The -1 then fails the comparison in
    // expectConsecutive, because the slots expected there start at 2, so an operation that stops
    // being virtual is reported too.
    if ((word & 1) == 0) return -1;  // not virtual
    return static_cast<long>((word - 1) / sizeof(void*));
}

// Each member pointer has a type of its own, hence the parameter pack. The brace list keeps the
// order of the arguments, and that order is what gets checked.
template <class... PMF>
std::vector<long> slots(PMF... pmf) {
    return {slotOf(pmf)...};
}

// The comma comes first here, unlike in REV_ENTRY, because the entries continue an argument list.
// That is why the calls below have no comma between the last named operation and the slot list.
#define REV_PMF(C, N) , &C::rev_func##N

// Slots 0 and 1 are the two destructor entries; a component interface's own
// operations follow destroy, getVersion, addRef and release.
void expectConsecutive(const char* name, const std::vector<long>& got, long first) {
    // Entry i has to sit in slot first + i, so with first = 2 the entry at index 3 belongs in slot
    // 5. Inserting or removing a virtual function shifts everything behind it, and each shifted
    // entry is reported. A virtual function added after the last listed one is not seen here, so
    // it has to be added to its list.
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], first + static_cast<long>(i)) << name << ": operation #" << i << " is out of place";
}

} // namespace

TEST(InterfaceSlots, OrderAsDeclaredForHosts) {
    using C = Component::IUnknown;
    // destroy is an operation of this interface's own and sits among the others in slot 7, because
    // ITransformat is not a component interface. isCacheData takes slot 13, and the reserved slots
    // start at 14.
    expectConsecutive("ITransformat",
                      slots(&ITransformat::setParameter, &ITransformat::putPacket, &ITransformat::getPacket,
                            &ITransformat::getTrackInfo, &ITransformat::setTrack2Channel, &ITransformat::destroy,
                            &ITransformat::setTrackInfo, &ITransformat::setOption, &ITransformat::setMediaAdapter,
                            &ITransformat::setFrameInfo, &ITransformat::getFrameInfo,
                            &ITransformat::isCacheData CORVALENT_REV_SLOTS_20(REV_PMF, ITransformat)),
                      2);
    // The four base operations take slots 2 to 5, so create is in slot 6. They are named through
    // the base because they are declared there, and a derived interface keeps their positions.
    expectConsecutive("IStreamParseCreater",
                      slots(&C::destroy, &C::getVersion, &C::addRef, &C::release,
                            &IStreamParseCreater::create CORVALENT_REV_SLOTS_30(REV_PMF, IStreamParseCreater)),
                      2);
    expectConsecutive("IQvframeModify",
                      slots(&C::destroy, &C::getVersion, &C::addRef, &C::release, &IQvframeModify::setOsdConfig,
                            &IQvframeModify::getOsdConfig, &IQvframeModify::SetMsFlag, &IQvframeModify::GetMsFlag,
                            &IQvframeModify::SetFrameErrorFlag,
                            &IQvframeModify::GetFrameErrorFlag CORVALENT_REV_SLOTS_2(REV_PMF, IQvframeModify)),
                      2);
    // Twelve operations follow the four of the base, so they run from SetFrameStatParm in slot 6
    // to setId in slot 17, and the reserved slots start at 18. A new operation that takes over a
    // reserved slot has to keep its position, or hosts built earlier would call the wrong
    // function.
    expectConsecutive(
        "IFrameState",
        slots(&C::destroy, &C::getVersion, &C::addRef, &C::release, &IFrameState::SetFrameStatParm,
              &IFrameState::GetFrametimestateEnable, &IFrameState::setConfig, &IFrameState::getSendProcFlag,
              &IFrameState::onSendProc, &IFrameState::FrameStat, &IFrameState::GetFrameInfo,
              &IFrameState::onSendPartProc, &IFrameState::onInputFrame, &IFrameState::IsNeedCalcBitrate,
              &IFrameState::getOnSendProc, &IFrameState::setId CORVALENT_REV_SLOTS_20(REV_PMF, IFrameState)),
        2);
    expectConsecutive("IRtpReceptionStats",
                      slots(&C::destroy, &C::getVersion, &C::addRef, &C::release, &IRtpReceptionStats::init,
                            &IRtpReceptionStats::update,
                            &IRtpReceptionStats::stats CORVALENT_REV_SLOTS_29(REV_PMF, IRtpReceptionStats)),
                      2);
    expectConsecutive("INackReciver",
                      slots(&C::destroy, &C::getVersion, &C::addRef, &C::release, &INackReciver::init,
                            &INackReciver::putFrame,
                            &INackReciver::getFrame CORVALENT_REV_SLOTS_29(REV_PMF, INackReciver)),
                      2);
    expectConsecutive("INackSender",
                      slots(&C::destroy, &C::getVersion, &C::addRef, &C::release, &INackSender::putPacket,
                            &INackSender::getPacket, &INackSender::updateRtt, &INackSender::registerEventProc,
                            &INackSender::unRegisterEventProc CORVALENT_REV_SLOTS_27(REV_PMF, INackSender)),
                      2);
    expectConsecutive("ISrtpStream",
                      slots(&C::destroy, &C::getVersion, &C::addRef, &C::release, &ISrtpStream::set_crypto,
                            &ISrtpStream::srtp_encrypt, &ISrtpStream::srtp_decrypt, &ISrtpStream::setSrtpKeyConfig,
                            &ISrtpStream::getSrtpKeyConfig CORVALENT_REV_SLOTS_13(REV_PMF, ISrtpStream)),
                      2);
    // No component base here: separate is in slot 2 and getStatisticalInfo in slot 9, with the
    // reserved slots from 10 on.
    expectConsecutive("IStreamSeparator",
                      slots(&IStreamSeparator::separate, &IStreamSeparator::getBuffer, &IStreamSeparator::getFrames,
                            &IStreamSeparator::isBufferEmpty, &IStreamSeparator::setDynMem,
                            &IStreamSeparator::setMemSize, &IStreamSeparator::setSeparateSize,
                            &IStreamSeparator::getStatisticalInfo CORVALENT_REV_SLOTS_25(REV_PMF, IStreamSeparator)),
                      2);
    // Just two operations and no reserved slots, so there is no spare position that a new event
    // could take over.
    expectConsecutive("IMediaEventObserver",
                      slots(&IMediaEventObserver::onSdpEvent, &IMediaEventObserver::onOtherEvent), 2);
    // destroy comes last here, in slot 6, so an operation put in front of it would move it for
    // existing callers.
    expectConsecutive("IMediaAdapter",
                      slots(&IMediaAdapter::setParameter, &IMediaAdapter::putFrame, &IMediaAdapter::getFrame,
                            &IMediaAdapter::getParam, &IMediaAdapter::destroy),
                      2);
    // The order mixes pure operations with those that have a default body: setIFrame, which has
    // one, sits in slot 5 between stop and getPacketType. Grouping the declarations by kind would
    // break the table.
    expectConsecutive("ILiveStreamSource",
                      slots(&ILiveStreamSource::init, &ILiveStreamSource::start, &ILiveStreamSource::stop,
                            &ILiveStreamSource::setIFrame, &ILiveStreamSource::getPacketType,
                            &ILiveStreamSource::getSSRC, &ILiveStreamSource::enableMedia,
                            &ILiveStreamSource::disableMedia, &ILiveStreamSource::destroy,
                            &ILiveStreamSource::setOption, &ILiveStreamSource::getErrinfo, &ILiveStreamSource::resume,
                            &ILiveStreamSource::getExt, &ILiveStreamSource::putFrame,
                            &ILiveStreamSource::streamControl CORVALENT_REV_SLOTS_6(REV_PMF, ILiveStreamSource)),
                      2);
    using V = IVodStreamSource;
    // getFileRange and limit are overloaded, so a plain address would be ambiguous, and each cast
    // picks one signature. The three forms of getFileRange take slots 16 to 18 and the two of
    // limit take 19 and 20. Swapping two overloads in the header therefore fails here, although
    // source code that calls them would still compile.
    expectConsecutive(
        "IVodStreamSource",
        slots(&V::init, &V::start, &V::stop, &V::enableMedia, &V::disableMedia, &V::destroy, &V::getSSRC, &V::pause,
              &V::resume, &V::setSpeed, &V::seekByTime, &V::stepFrame, &V::getTime, &V::getSpeed,
              static_cast<int (V::*)(long long&, long long&)>(&V::getFileRange),
              static_cast<int (V::*)(Ostrel::CTime&, Ostrel::CTime&)>(&V::getFileRange),
              static_cast<int (V::*)(unsigned long long&)>(&V::getFileRange),
              static_cast<int (V::*)(const long long&, const long long&)>(&V::limit),
              static_cast<int (V::*)(const Ostrel::CTime&, const Ostrel::CTime&)>(&V::limit), &V::getPacketType,
              &V::newPlay, &V::getCurPos, &V::seekByByte, &V::setOption, &V::seekByIndex, &V::sendProc,
              &V::checkSrcLimit, &V::srcLimit, &V::getPlayRange, &V::getErrinfo, &V::getOption, &V::getExt,
              &V::reGetFileRange, &V::sendStatusProc, &V::setPlayInfo, &V::getPlayInfo, &V::setScale,
              &V::streamControl, &V::update, &V::getFrameByTime, &V::clearFrameState,
              &V::setOperId CORVALENT_REV_SLOTS_19(REV_PMF, IVodStreamSource)),
        2);
    using T = CTransportChannel;
    // setFrameState, getStrategy, setSendCallback and UpDateRecvbuf have default bodies and follow
    // the pure operations, in slots 8 to 11.
    expectConsecutive("CTransportChannel",
                      slots(&T::setTransStrategyProcessor, &T::setMediaAdapter, &T::setMediaCallback, &T::sendMedia,
                            &T::stop, &T::setStrategy, &T::setFrameState, &T::getStrategy, &T::setSendCallback,
                            &T::UpDateRecvbuf),
                      2);
}
#endif

// ---- records ---------------------------------------------------------------------------

TEST(InterfaceRecords, ConstructorDefaults) {
    TransformatParameterEx p;
    EXPECT_EQ(p.kind, 0);
    EXPECT_TRUE(p.sdp.empty());
    EXPECT_EQ(p.eventArg1, 0);
    // All bits set, not 0, is the value of a session that has not been assigned, so 0 must not be
    // read as "none".
    EXPECT_EQ(p.sessionId, ~0ULL);
    EXPECT_EQ(p.realSdp, 1);
    EXPECT_EQ(p.extParam[0], 0u);
    EXPECT_EQ(p.update, 0);
    // The second argument lands in eventArg1. The text is taken whole, including its line end.
    TransformatParameterEx q("v=0\r\n", 33);
    EXPECT_EQ(q.sdp, "v=0\r\n");
    EXPECT_EQ(q.eventArg1, 33);
    // A null text has to become an empty string. The constructor must test for it, because
    // building a std::string from a null pointer is undefined.
    TransformatParameterEx none(nullptr, 0);
    EXPECT_TRUE(none.sdp.empty());

    // Hosts fill requests from an empty brace list.
    MediaConfigInfoRequest config{};
    EXPECT_EQ(config.pkttype, -1);
    EXPECT_EQ(config.need_rtcp, 1);
    EXPECT_EQ(config.param.sessionId, ~0ULL);
    MediaCreateInfoRequest create{};
    EXPECT_EQ(create.checkFlag, 1);
    EXPECT_EQ(create.reverseMode, 1);
    // The nested range starts with the same type as a RangeInfo on its own, 6 and not 0.
    MediaPlayInfoResponse play{};
    EXPECT_EQ(play.range.type, 6u);
    // Index 7 shows that the track array has at least eight entries and that this far one is
    // cleared too.
    EXPECT_EQ(play.trackInfo[7].trackId, 0);
    EventParameter ev;
    EXPECT_EQ(ev.data, nullptr);
    EXPECT_EQ(ev.length, 0);

    // The event mask starts at 0 while the periods and thresholds already hold usable values, so a
    // host can set the mask alone. The video threshold is five times the audio one, 1000 against
    // 200.
    IFrameState::FrameStateConfig fs;
    EXPECT_EQ(fs.eventmask, 0u);
    EXPECT_EQ(fs.lossReportPeriod, 60000u);
    EXPECT_EQ(fs.delayReportPeriod, 60000u);
    EXPECT_EQ(fs.videoDelayThreshold, 1000u);
    EXPECT_EQ(fs.audioDelayThreshold, 200u);

    RangeInfo r;
    EXPECT_EQ(r.type, 6u);
    EXPECT_EQ(r.value.clock.end.hundredths, 0);

    SrtpKeyConfig k;
    // Here -1 marks an unset payload type, since 0 is a valid RTP payload type.
    EXPECT_EQ(k.payloadType, -1);
    EXPECT_EQ(k.kvLen, 0);
    EXPECT_EQ(k.encryptConfig.encType, 0);
    EXPECT_EQ(k.encryptConfig.keyLen, 0u);

    IStreamSeparator::SeparatorFrame slot;
    // -1234 marks a slot that has not been filled. Zero would not do for the channel, as 0 is used
    // as a channel number.
    EXPECT_EQ(slot.channel, -1234);
    EXPECT_EQ(slot.length, -1234);
    EXPECT_FALSE(slot.frame.valid());

    CFrameInfo info;
    // The raw buffer has to be the record itself, not a copy of it: the addresses are compared, so
    // what is written through record() can be read through GetBuffer().
    const auto* rec = reinterpret_cast<const CFrameInfo::Record*>(info.GetBuffer());
    EXPECT_EQ(rec, &info.record());
    EXPECT_EQ(rec->sequence, 0);
    EXPECT_EQ(rec->pts[5], 0u);
}

// The assignment is not a plain copy of the whole structure: the key is copied up to keyLen, and
// the rest of the target's key stays as it was.
TEST(InterfaceRecords, SrtpEncryptConfigAssignmentCopiesOnlyTheValidKeyBytes) {
    SrtpEncryptConfig src, dst;
    src.encType = 1;
    // With 30 valid bytes, index 29 is the last one copied and index 30 the first one kept, so the
    // two checks below sit on either side of the limit.
    src.keyLen = 30;
    std::memset(src.key, 0x11, sizeof(src.key));
    std::memset(src.reserved, 0x22, sizeof(src.reserved));
    std::memset(dst.key, 0x99, sizeof(dst.key));
    dst = src;
    EXPECT_EQ(dst.encType, 1);
    EXPECT_EQ(dst.keyLen, 30u);
    EXPECT_EQ(dst.key[29], 0x11);
    EXPECT_EQ(dst.key[30], 0x99);  // beyond keyLen: kept
    // The length of the key does not limit the reserved field, which is copied up to this index as
    // well.
    EXPECT_EQ(dst.reserved[39], 0x22);
}

TEST(InterfaceRecords, SrtpEncryptConfigAssignmentClampsAnOversizedKeyLength) {
    SrtpEncryptConfig src, dst;
    // The largest value the field can hold. Used unchecked as a copy length, it would run far past
    // both structures.
    src.keyLen = 0xFFFFFFFFu;
    std::memset(src.key, 0x33, sizeof(src.key));
    dst = src;
    // The stored length is limited as well as the copy, so code that later reads dst.key up to
    // dst.keyLen stays inside the array.
    EXPECT_EQ(dst.keyLen, SrtpEncryptConfig::kKeyCapacity);
    EXPECT_EQ(dst.key[127], 0x33);
    EXPECT_EQ(dst.reserved[0], 0);  // no spill past the key
}

// ---- separator base ------------------------------------------------------------------------

TEST(SeparatorBase, FreshSeparatorHasNoFramesAndThirtyTwoUnsetSlots) {
    MinSeparator s;
    // Starts at -1, so the 0 below must have been written by getFrames.
    int count = -1;
    IStreamSeparator::SeparatorFrame* frames = s.getFrames(count);
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(count, 0);
    // Fatal on purpose: the loop reads 32 slots, and with a smaller capacity it would run past the
    // end of the array.
    ASSERT_EQ(s.status()->m_frame_capacity, 32);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(frames[i].channel, -1234);
        EXPECT_EQ(frames[i].length, -1234);
    }
    int freeLen = 0;
    unsigned char* buf = s.getBuffer(freeLen);
    EXPECT_NE(buf, nullptr);
    // The whole buffer is free, because nothing has been received yet.
    EXPECT_EQ(freeLen, 32768);
}

TEST(SeparatorBase, GetBufferAfterTheReceivedLengthWasAdvanced) {
    MinSeparator s;
    int freeLen = 0;
    unsigned char* start = s.getBuffer(freeLen);
    // Stands for a reader that has stored 1000 bytes at start. getBuffer does not advance by
    // itself: whoever fills the buffer has to move m_recv_len, or the next call returns the same
    // address and the data is overwritten.
    s.status()->m_recv_len = 1000;
    unsigned char* next = s.getBuffer(freeLen);
    EXPECT_EQ(next, start + 1000);
    // The address moves forward by as much as the room shrinks, leaving 31768 bytes, so the end of
    // the writable area stays in place.
    EXPECT_EQ(freeLen, 32768 - 1000);
}

TEST(SeparatorBase, FullBufferGivesNullAndNoRoom) {
    corvalent_test::LogCapture logs;
    MinSeparator s;
    // Received length and size are equal, so the free room is exactly 0. This is the first value
    // at which no pointer may be handed out.
    s.status()->m_recv_len = s.status()->m_buf_size;
    // Starts at 123 to show that the length is set to 0 on refusal as well. A caller that looks at
    // the length alone then still writes nothing.
    int freeLen = 123;
    EXPECT_EQ(s.getBuffer(freeLen), nullptr);
    EXPECT_EQ(freeLen, 0);
    EXPECT_EQ(logs.countContaining("is larger than 32768, or buffer invalid"), 1u);
}

TEST(SeparatorBase, StatusRecordingMoreThanTheBufferHoldsIsRefused) {
    // A status whose size claims more room than its buffer has must not hand out that room.
    MinSeparator s;
    s.status()->m_buf_size = 65536;
    // The received length is still 0, so the buffer is not full. The refusal comes from the
    // recorded 65536 alone, which is twice the 32768 that the buffer holds.
    int freeLen = 123;
    EXPECT_EQ(s.getBuffer(freeLen), nullptr);
    EXPECT_EQ(freeLen, 0);
}

TEST(SeparatorBase, CopyStatusSharesOrRefusesAnEmptyPointer) {
    corvalent_test::LogCapture logs;
    MinSeparator a, b;
    // Keeps the original status for the comparison after the refused call: an empty pointer must
    // leave b with the status it had, not with none.
    auto own = b.getStatus();
    EXPECT_EQ(b.copyStatus(Memory::TSharedPtr<IStreamSeparator::SeparatorStatus>()), -1);
    EXPECT_EQ(logs.countContaining("invalid parameter."), 1u);
    EXPECT_EQ(b.getStatus(), own);

    // A length other than 0 makes the shared progress visible: both separators must continue at
    // byte 10 of the same buffer.
    a.status()->m_recv_len = 10;
    // Copies the pointer, not the contents. From here on both separators work on one status, so
    // bytes received through one of them also move the write position of the other.
    EXPECT_EQ(b.copyStatus(a.getStatus()), 0);
    EXPECT_EQ(b.getStatus(), a.getStatus());
    int freeLen = 0;
    unsigned char* pa = a.getBuffer(freeLen);
    unsigned char* pb = b.getBuffer(freeLen);
    EXPECT_EQ(pa, pb);
}
