// The host's options of a media session: what each refuses (and what it logs
// then), where each accepted value lands, the options that act at a later
// operation (NACK components and RTCP SSRCs at playMedia), the run-time values
// of getOption, and SRTP keys set through the exported face: the protected
// packets on the wire are unprotected by Debian's libsrtp2.
#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/Nack.h"
#include "Corvalent/Protocol/NackReciver.h"
#include "Corvalent/Protocol/NackSender.h"
#include "Corvalent/Security/SrtpStream.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Corvalent/Util/FrameState.h"
#include "Media/MediaSessionImpl.h"
#include "Quorvane/NTimer.h"
#include "support/LibSrtpPeer.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/SessionFakes.h"

using namespace Norvi::Corvalent;
using corvalent_test::FakeTransportChannel;
using corvalent_test::LogCapture;
using corvalent_test::SessionPtr;
using corvalent_test::SourceFactory;
using Bytes = std::vector<unsigned char>;

namespace {

// Copies the raw bytes of v, padding and embedded pointers included, so T has to be trivially
// copyable. A record holding a pointer, such as MediaSessionTimeInfo, carries just the address,
// and what it points to must still be alive when setOption reads it. On a little-endian host
// bytesOf<uint32_t>(1) gives 01 00 00 00, which is why a one-byte option that reads its first byte
// still sees 1.
template <class T>
Bytes bytesOf(const T& v) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

// The reference is good only as long as the session lives, so fetch it again after a
// session.reset().
CMediaSessionImpl& implOf(CMediaSession& s) { return CMediaSessionAccess::impl(s); }

// Takes the bytes by value to have a writable buffer for setOption. An empty vector turns into a
// null pointer with length 0. The buffer is gone when this returns, so nothing checked afterwards
// can rest on it.
int setBytes(CMediaSession& s, int name, Bytes b) {
    return s.setOption(static_cast<MediaSessionConfigSet>(name), b.empty() ? nullptr : b.data(),
                       static_cast<int>(b.size()));
}

// Gives each test a fresh session together with the source factory and recording channel it may be
// wired to. Tests set options through the public interface, then read the result from the
// implementation object that impl() reaches.
class Options : public ::testing::Test {
protected:
    // The components are registered before the session is created, and the timers are switched to
    // manual first as well. If create() yields nothing, the fatal assertion here keeps the test
    // body from running on a null session.
    void SetUp() override {
        initCorvalentParseCreaterComponent();
        initCorvalentFrameStateComponent();
        initCorvalentSrtpComponent();
        initCorvalentNackReciverComponent();
        initCorvalentNackSenderComponent();
        Norvi::Quorvane::CNTimer::setManualForTest(true);
        session.reset(CMediaSession::create(nullptr));
        ASSERT_TRUE(session);
    }
    CMediaSessionImpl& impl() { return implOf(*session); }

    // The request carries this fixture's factory, so the source it makes can be reached as
    // factory.last to emit a description or deliver frames.
    MediaCreateInfoRequest liveRequest(const char* id, uint32_t flags) {
        return corvalent_test::liveCreateRequest(id, factory.proc(), flags);
    }
    // The fourth argument is twice the media index: media 0 gets 0 and media 2 gets 4, so two
    // medias in one session do not collide.
    static MediaConfigInfoRequest mediaConfig(int index, uint32_t direction, int pkttype, uint8_t rtcp) {
        return corvalent_test::mediaConfigRequest(index, direction, pkttype, static_cast<uint32_t>(2 * index), rtcp);
    }

    // Members are destroyed in reverse order, so the session goes first, while the channel and the
    // factory it was given still exist. Keep session last when adding members.
    SourceFactory factory;
    FakeTransportChannel channel;
    SessionPtr session;
};

// ---- refusals ----

TEST_F(Options, RefusalsAndWhatTheyLog) {
    // A row describes one refused call. Value and length are kept apart so that the pointer and
    // the length can be wrong independently: the first row passes null with length 1, the next
    // ones a good pointer with length 0 or -4.
    struct Case {
        const char* what;
        int name;
        Bytes value;  // empty: a null value
        int length;   // -1: the value's size
        const char* logged;  // null: nothing at all
    };
    // The two well-formed values, one byte and four bytes. A row that uses the wrong one for its
    // option tests the length check alone, as the content would be acceptable.
    const Bytes u8 = {1}, u32 = bytesOf<uint32_t>(1);
    // Null or non-positive arguments and unknown names are refused without a log line, while a
    // length mismatch on a known option is normally logged with the option's name and the length.
    // The time zone rows have the right length and fail on range: 40 is refused here and 39 is
    // accepted in the next test, and -1 is refused at the low end.
    const Case cases[] = {
        {"null value", MEDIA_SESSION_NACK_ENABLE, {}, 1, nullptr},
        {"length 0", MEDIA_SESSION_NACK_ENABLE, u8, 0, nullptr},
        {"negative length", MEDIA_SESSION_NACK_ENABLE, u8, -4, nullptr},
        {"name 29", 29, u32, -1, nullptr},
        {"name 39", 39, u32, -1, nullptr},
        {"negative name", -1, u32, -1, nullptr},
        {"u8 option given 4 bytes", MEDIA_SESSION_RTP_NONSTANDARD, u32, -1,
         "invalid MEDIA_SESSION_RTP_NONSTANDARD len:4,m_impl:"},
        {"u32 option given 1 byte", MEDIA_SESSION_RTP_SYNCPTS, u8, -1, "invalid MEDIA_SESSION_RTP_SYNCPTS len:1,m_impl:"},
        {"u64 given 4", MEIDA_SESSION_FRAME_INIT_UTC, u32, -1, "invalid MEIDA_SESSION_FRAME_INIT_UTC len:4,m_impl:"},
        {"callable given 16", MEIDA_SESSION_RTPPTS_INIT_PROC, Bytes(16), -1,
         "invalid MEIDA_SESSION_RTPPTS_INIT_PROC len:16,m_impl:"},
        {"time record given 16", MEIDA_SESSION_TIME_INFO, Bytes(16), -1, "invalid MEIDA_SESSION_TIME_INFO len:16,m_impl:"},
        {"ssrc list given 28", MEDIA_SESSION_SENDER_SSRC, Bytes(28), -1, "invalid MEDIA_SESSION_SENDER_SSRC len:28,m_impl:"},
        {"flow record given 8", MEDIA_SESSION_FLOW_STRATEGY, Bytes(8), -1,
         "invalid MEDIA_SESSION_FLOW_STRATEGY len:8,m_impl:"},
        {"callback flags given 4", MEDIA_SESSION_STREAM_CB_ENABLE, Bytes(4), -1,
         "invalid MEDIA_SESSION_STREAM_CB_ENABLE len:4,m_impl:"},
        {"rtp stat ex given 2", MEDIA_SESSION_RTP_STAT_EX, Bytes(2), -1,
         "invalid MEDIA_SESSION_RTP_STAT_EX parameter len:2,m_impl:"},
        {"nack sender record given 47", MEDIA_SESSION_NACKSENDER, Bytes(47), -1,
         "invalid MEDIA_SESSION_NACKSENDER len:47,m_impl:"},
        {"ratio given 4", MEDIA_SESSION_RTP_PTS_RATIO, u32, -1, "invalid MEDIA_SESSION_RTP_PTS_RATIO len:4,m_impl:"},
        {"enhanced rtmp given 2", MEDIA_SESSION_RTMP_USE_ENHANCED, Bytes(2), -1,
         "invalid MEDIA_SESSION_RTMP_USE_ENHANCED len:2,m_impl:"},
        {"disable iframe first given 4 refuses quietly", MEDIA_SESSION_DISABLE_IFRAME_FIRST, u32, -1, nullptr},
        {"time zone 40", MEDIA_SESSION_TIMEZONE, bytesOf<int32_t>(40), -1, "],  invalid parameter timezone:40,m_impl:"},
        {"time zone -1", MEDIA_SESSION_TIMEZONE, bytesOf<int32_t>(-1), -1, "],  invalid parameter timezone:-1,m_impl:"},
        {"rtp stat ex without a data sink", MEDIA_SESSION_RTP_STAT_EX, u8, -1, nullptr},
        // Values shorter than their type, even where any length was once taken.
        {"sum verify given 2", MEDIA_SESSION_OPTIMIZING_FOR_SUM_VERIFY, Bytes(2), -1,
         "invalid MEDIA_SESSION_OPTIMIZING_FOR_SUM_VERIFY len:2,m_impl:"},
        {"frame-state record given 8", MEDIA_SESSION_FRAMESTATE_CONFIG, Bytes(8), -1,
         "invalid MEDIA_SESSION_FRAMESTATE_CONFIG len:8,m_impl:"},
        {"time zone given 1", MEDIA_SESSION_TIMEZONE, u8, -1, "invalid MEDIA_SESSION_TIMEZONE len:1,m_impl:"},
        {"packet optimizing given 2", MEDIA_SESSION_RTP_PACKET_OPTIMIZING, Bytes(2), -1,
         "invalid MEDIA_SESSION_RTP_PACKET_OPTIMIZING len:2,m_impl:"},
        {"receive record given 12", MEDIA_SESSION_RECV_INFO, Bytes(12), -1, "invalid MEDIA_SESSION_RECV_INFO len:12,m_impl:"},
        {"track mask given 3", MEDIA_SESSION_SEND_TRACK_EVENT, Bytes(3), -1,
         "invalid MEDIA_SESSION_SEND_TRACK_EVENT len:3,m_impl:"},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps one row's log line out of the next row's count.
        LogCapture logs;
        // Since -1 stands for the value's own size, a row that wants a negative length has to use
        // another number, as the -4 row does.
        const int length = c.length == -1 ? static_cast<int>(c.value.size()) : c.length;
        // The row is const and setOption takes a writable pointer, so the call works on a copy.
        Bytes v = c.value;
        const int ret = session->setOption(static_cast<MediaSessionConfigSet>(c.name), v.empty() ? nullptr : v.data(),
                                           length);
        EXPECT_EQ(ret, -1) << c.what;
        if (c.logged) {
            EXPECT_EQ(logs.countContaining(c.logged), 1u) << c.what;
        } else {
            // The whole capture must be empty, which is stricter than looking for one message: a
            // refusal meant to be quiet fails here whatever it logs.
            EXPECT_EQ(logs.count(), 0u) << c.what;
        }
    }
    // Nothing refused has been stored.
    EXPECT_EQ(impl().m_timeZone, 13u);
    // These are the values of a session on which nothing was set, together with zone 13 above.
    // They hold for options the table tried with a bad length or range, so a store made before the
    // check would show up here.
    EXPECT_EQ(impl().m_rtpNonstandard, 0);
    EXPECT_EQ(impl().m_nackEnable, 0);
    EXPECT_EQ(impl().m_firstIFrameSent, 0);
    // -1 in a slot means that the host gave no SSRC for that media; 0 would count as a given one.
    for (int32_t v : impl().m_senderSsrc) EXPECT_EQ(v, -1);
}

// ---- where accepted values land ----

TEST_F(Options, AcceptedValuesAreStored) {
    int initCalls = 0;
    // The object holds a pointer to the counter, not the counter itself, so a call made through
    // any copy of the procedure is still counted in initCalls. Writing 4242 through the reference
    // shows that the caller's variable is reached.
    struct PtsInit {
        int* calls;
        void run(unsigned int& start, unsigned long long&, int) {
            ++*calls;
            start = 4242;
        }
    } ptsInit{&initCalls};
    // Binds the address of ptsInit and a member function. The object must outlive the session's
    // use of the procedure, since copying the procedure does not copy the object behind it.
    const RtpPtsInitProc proc(&ptsInit, &PtsInit::run);
    RemoteTimeInfo remote;
    remote.timeZoneIndex = 21;
    remote.valid = 1;
    MediaSessionTimeInfo timeInfo;
    timeInfo.kind = 1;
    // bytesOf(timeInfo) later copies this address, not the record, so remote has to stay in scope
    // until that row has been applied.
    timeInfo.info = &remote;
    MediaSessionRecvInfo recv;
    // Mask 3 is bit 0, which makes the track events count, plus bit 1, which makes the loss
    // threshold count. The event mask 0x05 has bits 0 and 2 set, so slots 0, 1 and 2 of the
    // unpacked array become 1, 0, 1.
    recv.mask = 3;
    recv.lossThreshold = 5000;
    recv.trackEventMask = 0x05;
    NackSenderConfig nack;
    nack.enable = 1;
    nack.capability = 300;
    nack.flag = 1;
    // Mixes given SSRCs with -1 slots, and uses the last slot too, so that a shifted or shortened
    // copy of the eight values would be noticed.
    const int32_t ssrcs[8] = {-1, -1, 0x1234, -1, -1, -1, -1, 77};
    const uint8_t cb[8] = {1, 0, 0, 1, 0, 0, 0, 1};

    // The predicate looks at the implementation right after the option is applied, so a row can
    // check several fields that one value fills.
    struct Case {
        int name;
        Bytes value;
        std::function<bool(const CMediaSessionImpl&)> stored;
    };
    // Rows run in order on one session, so what an earlier row stored is still there for the later
    // ones. The last three rows, whose predicate returns true, check just that the value is
    // accepted.
    const Case cases[] = {
        {MEDIA_SESSION_OPTIMIZING_FOR_SUM_VERIFY, bytesOf<uint32_t>(7), [](auto& s) { return s.m_sinkConfig0 == 7; }},
        {MEDIA_SESSION_MEDIAFLOW_ENABLE, {1}, [](auto& s) { return s.m_mediaflow.enable == 1; }},
        {MEDIA_SESSION_TIMEZONE, bytesOf<int32_t>(39), [](auto& s) { return s.m_timeZone == 39; }},
        {MEDIA_SESSION_RTP_NONSTANDARD, {1}, [](auto& s) { return s.m_rtpNonstandard == 1; }},
        {MEDIA_SESSION_RTP_SYNCPTS, bytesOf<uint32_t>(5), [](auto& s) { return s.m_syncPts == 5; }},
        {MEDIA_SESSION_CACHE_ENABLE, {1}, [](auto& s) { return s.m_cacheEnable == 1; }},
        // A longer value is read for its first bytes.
        {MEDIA_SESSION_RTP_EXTRA_NTP, bytesOf<uint32_t>(1), [](auto& s) { return s.m_rtpExtraNtp == 1; }},
        {MEDIA_SESSION_RTP_PACKET_OPTIMIZING, bytesOf<uint32_t>(1),
         [](auto& s) { return s.m_dynMem.rtpPacketOptimizing == 1; }},
        {MEDIA_SESSION_RECV_INFO, bytesOf(recv),
         [](auto& s) {
             return s.m_recvInfoMask == 3 && s.m_lossThreshold == 5000 && s.m_recvTrackEventMask == 5 &&
                    s.m_recvTrackEvent[0] == 1 && s.m_recvTrackEvent[1] == 0 && s.m_recvTrackEvent[2] == 1;
         }},
        {MEDIA_SESSION_SEND_TRACK_EVENT, bytesOf<uint32_t>(0x81),
         [](auto& s) {
             // The mask is kept whole and also spread over one flag per track: 0x81 has bits 0 and
             // 7, so flags 0 and 7 are set and flag 1 stays clear.
             return s.m_sendTrackEvent.mask == 0x81 && s.m_sendTrackEventArmed[0] == 1 &&
                    s.m_sendTrackEventArmed[1] == 0 && s.m_sendTrackEventArmed[7] == 1;
         }},
        {MEIDA_SESSION_FRAME_INIT_UTC, bytesOf<uint64_t>(1700000000123ULL),
         [](auto& s) { return s.m_frameInitUtc == 1700000000123ULL; }},
        {MEIDA_SESSION_RTMP_ABSOLUTE_TIME, {1}, [](auto& s) { return s.m_absoluteTime == 1; }},
        {MEDIA_SESSION_SRTP, {1}, [](auto& s) { return s.m_srtpEnable == 1; }},
        {MEIDA_SESSION_TIME_INFO, bytesOf(timeInfo),
         [](auto& s) { return s.m_remoteTimeInfo.timeZoneIndex == 21 && s.m_remoteTimeInfo.valid == 1; }},
        {MEDIA_SESSION_RECVPOLICY, {1}, [](auto& s) { return s.m_recvPolicy == 1 && s.m_recvBufUpdate == 1; }},
        {MEDIA_SESSION_DISABLE_IFRAME_FIRST, {1}, [](auto& s) { return s.m_firstIFrameSent == 1; }},
        {MEDIA_SESSION_RTP_STAT_ENABLE, {1}, [](auto& s) { return s.m_data_info.rtp_stat_enable == 1; }},
        {MEDIA_SESSION_DATA_UNIFORM_ENABLE, {1}, [](auto& s) { return s.m_dataUniform == 1; }},
        {MEDIA_SESSION_SENDER_SSRC, bytesOf(ssrcs),
         [](auto& s) { return s.m_senderSsrc[0] == -1 && s.m_senderSsrc[2] == 0x1234 && s.m_senderSsrc[7] == 77; }},
        {MEDIA_SESSION_NACK_ENABLE, {1}, [](auto& s) { return s.m_nackEnable == 1; }},
        {MEDIA_SESSION_REQUEST_IFRAME_ENABLE, {1}, [](auto& s) { return s.m_requestIFrameEnable == 1; }},
        {MEDIA_SESSION_SET_UTC_BY_PTS, {1}, [](auto& s) { return s.m_setUtcByPts == 1; }},
        {MEDIA_SESSION_TRANSFORMAT_EXTFRAME_TYPE, bytesOf<uint32_t>(1), [](auto& s) { return s.m_extFrameType == 1; }},
        {MEDIA_SESSION_STREAM_CB_ENABLE, Bytes(cb, cb + 8),
         [](auto& s) {
             // The eight bytes are taken one per slot, so both set and clear positions are
             // checked, up to the last one.
             return s.m_streamCbEnable[0] == 1 && s.m_streamCbEnable[1] == 0 && s.m_streamCbEnable[3] == 1 &&
                    s.m_streamCbEnable[7] == 1;
         }},
        {MEDIA_SESSION_RTP_DFILP, {0}, [](auto& s) { return s.m_dfilp == 0; }},
        {MEDIA_SESSION_NACKSENDER, bytesOf(nack),
         [](auto& s) {
             return s.m_nackSenderConfig.enable == 1 && s.m_nackSenderConfig.capability == 300 &&
                    s.m_nackSenderConfig.flag == 1;
         }},
        {MEDIA_SESSION_SUP_RAW_TRANS, {1}, [](auto& s) { return s.m_supRawTrans == 1; }},
        {MEDIA_SESSION_SRC_PACK_TYPE, {1}, [](auto& s) { return s.m_srcPackType == 1; }},
        {MEDIA_SESSION_REVERSE, {1}, [](auto& s) { return s.m_reverse == 1; }},
        {MEDIA_SESSION_RTP_EXTRA_OPERID, {1}, [](auto& s) { return s.m_rtpExtraOperId == 1; }},
        {MEDIA_SESSION_RTMP_USE_ENHANCED, {1}, [](auto& s) { return s.m_useEnhancedRtmp == 1; }},
        {MEDIA_SESSION_RECV_FRAMERATE_STAT, {1}, [](auto&) { return true; }},
        {MEDIA_SESSION_RTP_PTS_RATIO, bytesOf<double>(1.5), [](auto&) { return true; }},
        {MEDIA_SESSION_FRAMESTATE_CONFIG, bytesOf(IFrameState::FrameStateConfig()), [](auto&) { return true; }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setBytes(*session, c.name, c.value), 0) << "option " << c.name;
        EXPECT_TRUE(c.stored(impl())) << "option " << c.name;
    }
    // The procedure is a copy of the host's object that still calls it.
    EXPECT_EQ(session->setOption(MEIDA_SESSION_RTPPTS_INIT_PROC, const_cast<RtpPtsInitProc*>(&proc),
                                 static_cast<int>(sizeof(proc))),
              0);
    // Stops the test before an empty procedure could be called below. The object was passed by its
    // own address, not through bytesOf, because a callable should be copied by its own copy
    // operation and not as raw bytes.
    ASSERT_FALSE(impl().m_rtpPtsInitProc.empty());
    unsigned int start = 0;
    unsigned long long pts = 0;
    impl().m_rtpPtsInitProc(start, pts, 0);
    // Exactly one call, the one made just above: storing the procedure does not run it.
    EXPECT_EQ(initCalls, 1);
    EXPECT_EQ(start, 4242u);
}

// Sends three records with masks 2, 1 and 0. The session's mask is the union, 2 | 1 | 0 = 3, and a
// record changes just the fields whose bit it carries: the second one leaves the threshold of 9000
// alone, and the empty third one changes nothing.
TEST_F(Options, ReceiveInfoBitsAccumulate) {
    MediaSessionRecvInfo loss;
    loss.mask = 2;
    loss.lossThreshold = 9000;
    MediaSessionRecvInfo track;
    track.mask = 1;
    // Bit 7 alone, so slot 7 is armed and slot 0 is not.
    track.trackEventMask = 0x80;
    ASSERT_EQ(setBytes(*session, MEDIA_SESSION_RECV_INFO, bytesOf(loss)), 0);
    ASSERT_EQ(setBytes(*session, MEDIA_SESSION_RECV_INFO, bytesOf(track)), 0);
    MediaSessionRecvInfo none;
    ASSERT_EQ(setBytes(*session, MEDIA_SESSION_RECV_INFO, bytesOf(none)), 0);
    EXPECT_EQ(impl().m_recvInfoMask, 3u) << "bits once set are not cleared";
    EXPECT_EQ(impl().m_lossThreshold, 9000u);
    EXPECT_EQ(impl().m_recvTrackEvent[7], 1);
    EXPECT_EQ(impl().m_recvTrackEvent[0], 0);
}

// The time record is taken over when its kind is 1 and its pointer is not null; otherwise the call
// still returns 0 and leaves the zone as it was. The accepting row comes last because the rows
// share one session and the earlier ones expect the initial zone 0.
TEST_F(Options, RemoteTimeInfoOfAnotherKindOrNoRecordChangesNothing) {
    RemoteTimeInfo remote;
    remote.timeZoneIndex = 30;
    remote.valid = 1;
    const struct {
        uint32_t kind;
        const RemoteTimeInfo* info;
        int32_t zone;
    } cases[] = {{2, &remote, 0}, {1, nullptr, 0}, {0, &remote, 0}, {1, &remote, 30}};
    for (const auto& c : cases) {
        MediaSessionTimeInfo t;
        t.kind = c.kind;
        t.info = c.info;
        EXPECT_EQ(setBytes(*session, MEIDA_SESSION_TIME_INFO, bytesOf(t)), 0);
        EXPECT_EQ(impl().m_remoteTimeInfo.timeZoneIndex, c.zone) << "kind " << c.kind;
    }
}

// An unsuitable strategy or a missing threshold is not an error to the host: the call returns 0,
// logs, and falls back to strategy 0. That differs from a record of the wrong size, which returns
// -1.
TEST_F(Options, FlowStrategy) {
    const uint64_t hundred = 100;
    // Rows build on each other. The first two leave the initial threshold of 10485760 (10 * 1024 *
    // 1024) even though the first supplies 100, the third installs strategy 1 with 100, and the
    // fourth resets the strategy to 0 while 100 remains. Reordering them changes the expected
    // values.
    const struct {
        uint32_t strategy;
        const uint64_t* threshold;
        uint32_t strategyAfter;
        uint64_t thresholdAfter;
        const char* logged;
    } cases[] = {
        {2, &hundred, 0, 10485760, "invalid strategyType :2 or parameter, will use default strategy"},
        {0, nullptr, 0, 10485760, "invalid strategyType :0 or parameter, will use default strategy"},
        {1, &hundred, 1, 100, "m_mediaflow.strategy 1, m_mediaflow.calcunit 100"},
        // The default strategy comes back, the threshold in force stays.
        {7, &hundred, 0, 100, "invalid strategyType :7 or parameter"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        MediaSessionFlowStrategy f;
        f.strategy = c.strategy;
        // The record carries a pointer to the threshold, so the pointed-to number must live until
        // setOption returns.
        f.calcunit = c.threshold;
        EXPECT_EQ(setBytes(*session, MEDIA_SESSION_FLOW_STRATEGY, bytesOf(f)), 0);
        EXPECT_EQ(impl().m_mediaflow.strategy, c.strategyAfter) << c.strategy;
        EXPECT_EQ(impl().m_mediaflow.calcunit, c.thresholdAfter) << c.strategy;
        EXPECT_EQ(logs.countContaining(c.logged), 1u) << c.strategy;
    }
}

// The value is treated as bits: 2 has bit 0 clear and makes no queue, 1 makes it. Once made, the
// same queue is kept for the life of these calls, even when the stored type goes back to 0.
TEST_F(Options, FrameCacheTypeMakesOneQueueOf300) {
    ASSERT_EQ(setBytes(*session, MEDIA_SESSION_FRAME_CACHE_TYPE, bytesOf<uint32_t>(2)), 0);
    EXPECT_EQ(impl().m_frameQueue, nullptr) << "bit 0 makes the queue";
    ASSERT_EQ(setBytes(*session, MEDIA_SESSION_FRAME_CACHE_TYPE, bytesOf<uint32_t>(1)), 0);
    // A plain pointer kept for identity checks; the session still owns the queue. It can be used
    // further down because the later calls do not replace the queue.
    CFrameQueue* first = impl().m_frameQueue.get();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(setBytes(*session, MEDIA_SESSION_FRAME_CACHE_TYPE, bytesOf<uint32_t>(1)), 0);
    EXPECT_EQ(impl().m_frameQueue.get(), first);
    ASSERT_EQ(setBytes(*session, MEDIA_SESSION_FRAME_CACHE_TYPE, bytesOf<uint32_t>(0)), 0);
    EXPECT_EQ(impl().m_frameQueue.get(), first) << "a later value without bit 0 keeps the queue";
    EXPECT_EQ(impl().m_frameCacheType, 0u);
    // Puts 310 frames, ten more than the queue keeps, so the final count of 300 shows the limit
    // and not merely the number of puts.
    for (int i = 0; i < 310; ++i) {
        CMediaFrame f(16, 0);
        f.resize(16);
        f.setType(i == 0 ? 'I' : 'P');
        first->putFrame(0, f);
    }
    EXPECT_EQ(first->frameCount(), 300u);
}

// Option 8 reaches only an interleaved channel; any other channel is left alone.
TEST_F(Options, PacketOptimizingOnAChannelThatIsNotInterleaved) {
    // The capture starts after the transport is set, so that the log check below concerns the
    // option alone.
    ASSERT_EQ(session->setTransport(&channel, nullptr), 0);
    LogCapture logs;
    ASSERT_EQ(setBytes(*session, MEDIA_SESSION_RTP_PACKET_OPTIMIZING, bytesOf<uint32_t>(1)), 0);
    EXPECT_EQ(impl().m_dynMem.rtpPacketOptimizing, 1u);
    EXPECT_EQ(logs.countContaining("setOption"), 0u);
    EXPECT_TRUE(channel.sent().empty());
}

// On an interleaved channel the value reaches its TCP transport, which takes 0 and 1 only.
TEST_F(Options, PacketOptimizingReachesAnInterleavedChannel) {
    corvalent_test::LoopbackPair pair = corvalent_test::makeLoopbackPair();
    ASSERT_GE(pair.client, 0);
    // The channel is released through its destroy(), so the default deleter would not do.
    struct Deleter {
        void operator()(CTransportChannelInterleave* c) const { c->destroy(); }
    };
    std::unique_ptr<CTransportChannelInterleave, Deleter> ch(CTransportChannelInterleave::create());
    ASSERT_TRUE(ch);
    ASSERT_EQ(ch->setInterleaveChannelSock(pair.server, true), 0);
    // The channel has been given the server socket. Clearing it here keeps closePair from being
    // handed the same descriptor at the end.
    pair.server = -1;
    ASSERT_EQ(session->setTransport(ch.get(), nullptr), 0);
    // The session stores each value and returns 0, even the 2 that the transport turns down. The
    // refusal is visible just in the transport's log line, so the stored value alone does not tell
    // what the transport uses.
    const struct {
        uint32_t value;
        size_t refusals;
    } cases[] = {{1, 0}, {0, 0}, {2, 1}};
    for (const auto& c : cases) {
        LogCapture logs;
        EXPECT_EQ(setBytes(*session, MEDIA_SESSION_RTP_PACKET_OPTIMIZING, bytesOf(c.value)), 0);
        EXPECT_EQ(impl().m_dynMem.rtpPacketOptimizing, c.value);
        EXPECT_EQ(logs.countContaining("invalid dymmem policy:" + std::to_string(c.value)), c.refusals) << c.value;
    }
    // The order matters. The channel is a local and would be destroyed before the fixture's
    // session, which still refers to it, so the session is stopped and released first, then the
    // channel, and the sockets last.
    MediaStopInfoRequest stop;
    session->stopMedia(stop);
    session.reset();
    ch.reset();
    corvalent_test::closePair(pair);
}

// Creating the media is not enough: the option is passed on to the data sink, which refuses until
// configMedia has set it up. The same call with the same value then succeeds.
TEST_F(Options, RtpStatisticsExNeedAConfiguredSink) {
    ASSERT_EQ(session->setTransport(&channel, nullptr), 0);
    ASSERT_EQ(session->createMedia(liveRequest("stat-ex", kDataIn)), 0);
    const Bytes on = {1};
    EXPECT_EQ(setBytes(*session, MEDIA_SESSION_RTP_STAT_EX, on), -1) << "the sink refuses before it is set up";
    MediaConfigInfoResponse r;
    ASSERT_EQ(session->configMedia(mediaConfig(0, kDirectionReceive, TRANSFORMAT_RTP, 0), r), 0);
    // The statistics type is a set of bits that may hold others already. Switching the option on
    // adds kStatHost to them and switching it off removes that bit alone, so both results are
    // compared with the value from before.
    const int before = impl().m_dataSink->rtpStatType();
    EXPECT_EQ(setBytes(*session, MEDIA_SESSION_RTP_STAT_EX, on), 0);
    EXPECT_EQ(impl().m_dataSink->rtpStatType(), before | CDataSink::kStatHost);
    EXPECT_EQ(setBytes(*session, MEDIA_SESSION_RTP_STAT_EX, Bytes{0}), 0);
    EXPECT_EQ(impl().m_dataSink->rtpStatType(), before & ~CDataSink::kStatHost);
}

// ---- options that act at playMedia ----

TEST_F(Options, NackEnableMakesPlayCreateTheNackComponents) {
    // Which component appears follows the direction of the media. A session that sends (kDataOut)
    // gets the one that receives NACKs, and one that takes data in (kDataIn) gets the one that
    // sends them. With both flags both are made; without the option neither is.
    const struct {
        bool nack;
        uint32_t flags;
        bool reciver, sender;
    } cases[] = {
        {false, kDataIn | kDataOut, false, false},
        {true, kDataOut, true, false},
        {true, kDataIn, false, true},
        {true, kDataIn | kDataOut, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        LogCapture logs;
        // Declared before the session so that it is destroyed after it; the session uses the
        // channel until its own end.
        FakeTransportChannel ch;
        SessionPtr s(CMediaSession::create(nullptr));
        ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
        if (c.nack) {
            uint8_t on = 1;
            ASSERT_EQ(s->setOption(MEDIA_SESSION_NACK_ENABLE, &on, 1), 0);
            EXPECT_EQ(logs.countContaining("set rtcp-nack enable[1]"), 1u);
        }
        const std::string id = "nack-" + std::to_string(n++);
        ASSERT_EQ(s->createMedia(liveRequest(id.c_str(), c.flags)), 0);
        MediaConfigInfoResponse r;
        // The row with both flags takes this branch as well, so it configures media 0 for sending
        // alone and still expects the component for incoming data. The choice rests on the flags
        // given at creation, not on the configured direction.
        if (c.flags & kDataOut) {
            // The source emits its description before the send direction is configured, the same
            // order that stream() uses further down.
            if (factory.last) factory.last->emit(0, corvalent_test::avSdp("nack"));
            ASSERT_EQ(s->configMedia(mediaConfig(0, kDirectionSend, 0, 0), r), 0);
        } else {
            ASSERT_EQ(s->configMedia(mediaConfig(0, kDirectionReceive, TRANSFORMAT_RTP, 0), r), 0);
        }
        CMediaSessionImpl& si = implOf(*s);
        // The option by itself just sets a flag. The components come into being inside playMedia,
        // so enabling NACK has its effect when it is set before the play.
        EXPECT_FALSE(si.m_nackReciver) << "nothing before the play";
        EXPECT_FALSE(si.m_nackSender);
        MediaPlayInfoResponse pr;
        ASSERT_EQ(corvalent_test::playAllMedia(*s, pr), 0);
        EXPECT_EQ(static_cast<bool>(si.m_nackReciver), c.reciver);
        EXPECT_EQ(static_cast<bool>(si.m_nackSender), c.sender);
        EXPECT_EQ(logs.countContaining("create nack reciver component:"), c.reciver ? 1u : 0u);
        EXPECT_EQ(logs.countContaining("create nack sender component:"), c.sender ? 1u : 0u);
        MediaStopInfoRequest stop;
        s->stopMedia(stop);
    }
}

// RTCP of each media speaks with the SSRC the host gave, -1 keeping the media's own.
TEST_F(Options, SenderSsrcSetsTheRtcpSsrcAtPlay) {
    // Covers the three kinds of slot value: -1 keeps the media's own SSRC, an ordinary number
    // replaces it, and 0 replaces it too. Zero is therefore a real choice and cannot be used to
    // mean unset.
    const struct {
        int32_t slot2;
        bool overridden;
    } cases[] = {{-1, false}, {0x12345678, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot2);
        FakeTransportChannel ch;
        SessionPtr s(CMediaSession::create(nullptr));
        ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
        int32_t ssrcs[8];
        // All slots start at -1, so media 2 is the one override and media 0 can serve as the
        // untouched comparison.
        for (int32_t& v : ssrcs) v = -1;
        ssrcs[2] = c.slot2;
        ASSERT_EQ(s->setOption(MEDIA_SESSION_SENDER_SSRC, ssrcs, sizeof(ssrcs)), 0);
        ASSERT_EQ(s->createMedia(liveRequest("ssrc", kDataIn)), 0);
        MediaConfigInfoResponse r;
        // Both medias are configured with RTCP on, because the SSRC is read back from the RTCP
        // packets of each.
        ASSERT_EQ(s->configMedia(mediaConfig(0, kDirectionReceive, TRANSFORMAT_RTP, 1), r), 0);
        ASSERT_EQ(s->configMedia(mediaConfig(2, kDirectionReceive, TRANSFORMAT_RTP, 1), r), 0);
        MediaPlayInfoRequest play;
        play.mediaIndex = -1;
        MediaPlayInfoResponse pr;
        ASSERT_EQ(s->playMedia(play, pr), 0);
        CMediaSessionImpl& si = implOf(*s);
        // Has the media's RTCP parser build a BYE and reads the sender SSRC from it. In an RTCP
        // packet the SSRC follows the four-byte header in network order, so bytes 12 34 56 78 at
        // offsets 4 to 7 give 0x12345678. Fewer than 8 bytes cannot hold it, and the result is
        // then 0.
        auto rtcpSsrc = [&](int media) -> uint32_t {
            unsigned char buf[256];
            unsigned int room = sizeof(buf);
            EXPECT_NE(si.m_rtcpParser[media], nullptr);
            if (!si.m_rtcpParser[media] || !si.m_rtcpParser[media]->getBYEPacket(buf, room, nullptr, 0) || room < 8)
                return 0;
            return (uint32_t(buf[4]) << 24) | (uint32_t(buf[5]) << 16) | (uint32_t(buf[6]) << 8) | buf[7];
        };
        if (c.overridden) {
            EXPECT_EQ(pr.trackInfo[2].ssrc, static_cast<uint32_t>(c.slot2));
        } else {
            // Without an override the value is generated, so it cannot be predicted; the test asks
            // that it is not zero and, below, that RTCP uses the same one.
            EXPECT_NE(pr.trackInfo[2].ssrc, 0u);
        }
        EXPECT_EQ(rtcpSsrc(2), pr.trackInfo[2].ssrc) << "RTCP and the play answer agree";
        EXPECT_EQ(rtcpSsrc(0), pr.trackInfo[0].ssrc);
        EXPECT_NE(pr.trackInfo[0].ssrc, static_cast<uint32_t>(c.slot2)) << "media 0 keeps its own";
        MediaStopInfoRequest stop;
        s->stopMedia(stop);
    }
}

// ---- getOption ----

TEST_F(Options, GetOptionRefusals) {
    uint64_t u64 = 0;
    FrameCalcReportEx report;
    // The length must match exactly: a time is refused in 4 bytes and also in 16, although 16
    // would have room for it. Null and zero-length calls fail in a general check that logs the
    // number of the name, before the option itself is looked at, and an unknown name fails without
    // a log line. The text (nil) is how glibc prints a null pointer.
    const struct {
        const char* what;
        int name;
        void* value;
        int length;
        const char* logged;
    } cases[] = {
        {"null value", MEDIA_SESSION_LAST_FRMEA_SEND_TIME, nullptr, 8, "invalid name:0, value:(nil), len:8, m_impl:"},
        {"length 0", MEDIA_SESSION_LAST_FRMEA_RECV_TIME, &u64, 0, "invalid name:1, value:"},
        {"send time in 4 bytes", MEDIA_SESSION_LAST_FRMEA_SEND_TIME, &u64, 4,
         "invalid MEDIA_SESSION_LAST_FRMEA_SEND_TIME len:4"},
        {"receive time in 16 bytes", MEDIA_SESSION_LAST_FRMEA_RECV_TIME, &report, 16,
         "invalid MEDIA_SESSION_LAST_FRMEA_RECV_TIME len:16"},
        {"report in 287 bytes", MEDIA_SESSION_LAST_FRMEA_CALC_INFO, &report, 287,
         "invalid MEDIA_SESSION_LAST_FRMEA_CALC_INFO len:287"},
        {"unknown name", 3, &u64, 8, nullptr},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        EXPECT_EQ(session->getOption(static_cast<MediaSessionGetOptionSet>(c.name), c.value, c.length), -1) << c.what;
        if (c.logged)
            EXPECT_EQ(logs.countContaining(c.logged), 1u) << c.what;
        else
            EXPECT_EQ(logs.count(), 0u) << c.what;
    }
}

// The call succeeds whether or not frame statistics exist, so a host cannot tell from the return
// value that a report was written; without statistics its buffer is left as it was.
TEST_F(Options, CalculationReportOnlyWithFrameStatistics) {
    unsigned char out[sizeof(FrameCalcReportEx)];
    // A pattern that differs from zero lets the loop below tell an untouched buffer from one that
    // was cleared.
    std::memset(out, 0xAB, sizeof(out));
    ASSERT_EQ(session->getOption(MEDIA_SESSION_LAST_FRMEA_CALC_INFO, out, sizeof(out)), 0);
    for (unsigned char b : out) ASSERT_EQ(b, 0xAB) << "nothing written without frame statistics";

    MediaSessionRecvInfo recv;
    // Giving an interval is what brings the frame statistics into being here; after it the same
    // query fills the buffer.
    recv.calcInterval = 1000;
    ASSERT_EQ(setBytes(*session, MEDIA_SESSION_RECV_INFO, bytesOf(recv)), 0);
    ASSERT_EQ(session->getOption(MEDIA_SESSION_LAST_FRMEA_CALC_INFO, out, sizeof(out)), 0);
    FrameCalcReportEx report;
    // Copies the bytes into a proper object, since the char buffer has neither the type nor a
    // guaranteed alignment for reading the report in place.
    std::memcpy(&report, out, sizeof(report));
    EXPECT_EQ(report.video.lostCount, 0u);
    // Freshly made statistics have counted nothing, so zero counters would prove little. The
    // bounds are filled in from the start and show that a report was written.
    EXPECT_NE(report.video.bounds[0], 0u) << "a real report: its bucket bounds";
    EXPECT_EQ(report.video.bounds[0], report.audio.bounds[0]);
}

// The output starts at 1, so reading 0 afterwards shows that the call wrote it. The two times are
// then planted directly in the session with different values, which would reveal a mix-up of send
// and receive.
TEST_F(Options, LastSendTimeFollowsTheSendRoad) {
    uint64_t sent = 1;
    ASSERT_EQ(session->getOption(MEDIA_SESSION_LAST_FRMEA_SEND_TIME, &sent, 8), 0);
    EXPECT_EQ(sent, 0u);
    impl().m_lastSendTime = 1234567;
    impl().m_lastRecvTime = 7654321;
    uint64_t recv = 0;
    ASSERT_EQ(session->getOption(MEDIA_SESSION_LAST_FRMEA_SEND_TIME, &sent, 8), 0);
    ASSERT_EQ(session->getOption(MEDIA_SESSION_LAST_FRMEA_RECV_TIME, &recv, 8), 0);
    EXPECT_EQ(sent, 1234567u);
    EXPECT_EQ(recv, 7654321u);
}

// ---- SRTP keys through the exported face ----

constexpr uint32_t kSsrc = 0x5E55A001;

// Makes 30 bytes, the 16-byte AES-128 master key followed by the 14-byte master salt. The product
// i * 29 passes 255 from i = 9 (261) and the cast keeps the low 8 bits. Two seeds give keys that
// differ at each position, because the same pattern is XORed with both.
Bytes masterKey(unsigned char seed) {
    Bytes k(30);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(seed ^ (i * 29));
    return k;
}

// The key is copied into a fixed array, so it must not be longer than that array. keyLen follows
// the vector that was passed, which is how a 10-byte key yields a record that is refused later.
SrtpKeyConfig keyConfig(int suite, const Bytes& key) {
    SrtpKeyConfig c;
    c.encryptConfig.encType = suite;
    std::memcpy(c.encryptConfig.key, key.data(), key.size());
    c.encryptConfig.keyLen = static_cast<uint32_t>(key.size());
    c.ssrc = kSsrc;
    return c;
}

// Builds a minimal RTP packet: version 2 without extension or CSRC, payload type 96, sequence
// number and SSRC in network order, and a fixed timestamp of 0x1000. That makes the header 12
// bytes long. The payload starts from seq * 3, so neighbouring packets differ in content as well
// as in number.
Bytes rtp(uint16_t seq, size_t payload) {
    Bytes p = {0x80, 96, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq), 0, 0, 0x10, 0,
               static_cast<unsigned char>(kSsrc >> 24), static_cast<unsigned char>(kSsrc >> 16),
               static_cast<unsigned char>(kSsrc >> 8), static_cast<unsigned char>(kSsrc)};
    for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<unsigned char>(seq * 3 + i));
    return p;
}

// A frame of '$'-framed RTP packets on channel 0.
CMediaFrame interleavedFrame(int type, const std::vector<Bytes>& packets) {
    // Each packet gets a four-byte prefix: '$', the channel, then the length in network order. A
    // packet of 112 bytes is preceded by 24 00 00 70. With two length bytes a packet may not
    // exceed 65535 bytes.
    Bytes all;
    for (const Bytes& p : packets) {
        all.insert(all.end(), {'$', 0, static_cast<unsigned char>(p.size() >> 8), static_cast<unsigned char>(p.size())});
        all.insert(all.end(), p.begin(), p.end());
    }
    CMediaFrame f(static_cast<unsigned>(all.size()), 0);
    f.putBuffer(all.data(), static_cast<unsigned>(all.size()));
    f.setType(type);
    return f;
}

// Undoes the framing of interleavedFrame. It stops at the first prefix without '$' or with a
// length beyond the remaining bytes, and returns the packets found so far; damaged output
// therefore shows up as a smaller packet count in the callers.
std::vector<Bytes> splitInterleaved(const Bytes& in) {
    std::vector<Bytes> out;
    // The condition guarantees four readable prefix bytes, and it also keeps the unsigned
    // subtraction in.size() - pos - 4 below from wrapping around.
    for (size_t pos = 0; pos + 4 <= in.size();) {
        const size_t len = (size_t(in[pos + 2]) << 8) | in[pos + 3];
        if (in[pos] != '$' || len > in.size() - pos - 4) break;
        out.emplace_back(in.begin() + pos + 4, in.begin() + pos + 4 + len);
        pos += 4 + len;
    }
    return out;
}

// Adds the steps of a sending session. A test installs its keys, calls stream() to bring the
// session up, then sendFrames() to push known packets in, wirePackets() to collect what reached
// the channel, and finally stop().
class SrtpKeys : public Options {
protected:
    // A live session streaming media 0 to the recording channel.
    void stream(const char* id) {
        ASSERT_EQ(session->setTransport(&channel, nullptr), 0);
        ASSERT_EQ(session->createMedia(liveRequest(id, kDataOut)), 0);
        // createMedia is what makes the factory produce the source, so its pointer can be checked
        // and used from here on.
        ASSERT_NE(factory.last, nullptr);
        factory.last->emit(0, corvalent_test::avSdp("srtp"));
        MediaConfigInfoResponse r;
        ASSERT_EQ(session->configMedia(mediaConfig(0, kDirectionSend, 0, 0), r), 0);
        MediaPlayInfoResponse pr;
        ASSERT_EQ(corvalent_test::playAllMedia(*session, pr), 0);
        ASSERT_EQ(session->startStreaming(CMediaSession::FrameProc()), 0);
    }
    // Sends frames of RTP packets; the plain packets in order.
    std::vector<Bytes> sendFrames() {
        std::vector<Bytes> plain;
        // Twelve packets are sent: 65530 to 65535, then 0 to 5. SRTP mixes a rollover count into
        // encryption and authentication, so the packets after the wrap can be read just if the
        // sender advanced that count.
        uint16_t seq = 65530;  // across the wrap
        for (int f = 0; f < 4; ++f) {
            std::vector<Bytes> packets;
            // The payload length varies from 100 to 222 bytes, so that packet boundaries are told
            // by the length fields and not by a common size.
            for (int i = 0; i < 3; ++i) packets.push_back(rtp(seq++, 100 + 40 * f + i));
            plain.insert(plain.end(), packets.begin(), packets.end());
            CMediaFrame frame = interleavedFrame(f == 0 ? 'I' : 'P', packets);
            factory.last->deliver(0, frame);
        }
        return plain;
    }
    std::vector<Bytes> wirePackets() {
        std::vector<Bytes> got;
        // Flattens the recorded sends, so the result does not depend on how many packets the
        // session put into one send. Records pile up in the channel until clearSent(), so a test
        // that loops has to clear them.
        for (const auto& f : channel.sent())
            for (Bytes& p : splitInterleaved(f.bytes)) got.push_back(std::move(p));
        return got;
    }
    void stop() {
        MediaStopInfoRequest s;
        session->stopMedia(s);
    }
};

TEST_F(SrtpKeys, KeysMakeTheWireSrtpThatLibSrtpReads) {
    const struct {
        // The third row switches SRTP on but installs no keys and expects plain packets: the
        // option alone does not encrypt.
        int suite;
        bool keys;
    } cases[] = {{1, true}, {2, true}, {1, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // The channel is shared by the rows, so what the previous one sent must go, or the packet
        // counts would not match. The session is replaced because keys once installed for a media
        // stay in force.
        channel.clearSent();
        session.reset(CMediaSession::create(nullptr));
        uint8_t on = 1;
        ASSERT_EQ(session->setOption(MEDIA_SESSION_SRTP, &on, 1), 0);
        const Bytes key = masterKey(0x5A);
        if (c.keys) {
            // Keys are installed before the media is created, so the first packet on the wire is
            // already protected.
            ASSERT_EQ(session->setSrtpKeyConfig(0, keyConfig(c.suite, key), keyConfig(c.suite, key)), 0);
        }
        const std::string id = "srtp-wire-" + std::to_string(n++);
        stream(id.c_str());
        const std::vector<Bytes> plain = sendFrames();
        const std::vector<Bytes> wire = wirePackets();
        ASSERT_EQ(wire.size(), plain.size());
        corvalent_test::LibSrtpPolicy policy;
        // Suite 1 is checked with the 80-bit authentication tag and suite 2 with the 32-bit one,
        // which is where the 10 and 4 extra bytes below come from.
        policy.rtpTag80 = c.suite == 1;
        policy.ssrc = kSsrc;
        policy.key = key;
        // One peer reads all packets of a row in order, because libsrtp keeps the rollover count
        // and the replay window between calls. A new peer for each packet would start at count 0
        // and fail after the sequence wrap.
        corvalent_test::LibSrtpPeer peer(policy);
        for (size_t i = 0; i < wire.size(); ++i) {
            if (!c.keys) {
                EXPECT_EQ(wire[i], plain[i]) << "no keys: plain RTP";
                continue;
            }
            // The tag is the whole growth: a plain packet of 112 bytes becomes 122 with suite 1
            // and 116 with suite 2.
            EXPECT_EQ(wire[i].size(), plain[i].size() + (c.suite == 1 ? 10 : 4));
            // The comparison starts at byte 12, since SRTP leaves the RTP header readable, and
            // ends at the plain length, which leaves the tag out. Without these limits the ranges
            // would differ for reasons other than encryption.
            EXPECT_NE(Bytes(wire[i].begin() + 12, wire[i].begin() + static_cast<long>(plain[i].size())),
                      Bytes(plain[i].begin() + 12, plain[i].end()))
                << "payload encrypted";
            // Unprotecting changes the packet in place and removes the tag, so it is done on a
            // copy that can then be compared with the plain packet.
            Bytes p = wire[i];
            ASSERT_TRUE(peer.unprotect(p, false)) << "packet " << i;
            EXPECT_EQ(p, plain[i]) << "packet " << i;
        }
        stop();
    }
}

// A second pair for the same media is accepted with 0 but not used. The test confirms this twice,
// from the stored records and from the wire, where packets protected with the second keys would
// fail libsrtp's authentication.
TEST_F(SrtpKeys, SecondKeysForAMediaKeepTheFirst) {
    const Bytes first = masterKey(0x11), second = masterKey(0x77);
    ASSERT_EQ(session->setSrtpKeyConfig(0, keyConfig(1, first), keyConfig(1, first)), 0);
    EXPECT_EQ(session->setSrtpKeyConfig(0, keyConfig(1, second), keyConfig(1, second)), 0);
    SrtpKeyConfig send, recv;
    ASSERT_EQ(session->getSrtpKeyConfig(0, send, recv), 0);
    EXPECT_EQ(Bytes(send.encryptConfig.key, send.encryptConfig.key + 30), first);
    EXPECT_EQ(Bytes(recv.encryptConfig.key, recv.encryptConfig.key + 30), first);
    stream("srtp-twice");
    const std::vector<Bytes> plain = sendFrames();
    const std::vector<Bytes> wire = wirePackets();
    ASSERT_EQ(wire.size(), plain.size());
    corvalent_test::LibSrtpPolicy policy;
    policy.ssrc = kSsrc;
    policy.key = first;
    corvalent_test::LibSrtpPeer peer(policy);
    for (size_t i = 0; i < wire.size(); ++i) {
        Bytes p = wire[i];
        ASSERT_TRUE(peer.unprotect(p, false)) << "protected with the first keys, packet " << i;
        EXPECT_EQ(p, plain[i]);
    }
    stop();
}

TEST_F(SrtpKeys, RefusedKeysLeaveTheMediaFreeForGoodOnes) {
    const Bytes key = masterKey(0x42);
    // In the last two rows one half of the pair is good and the other is not, once for each
    // direction, so the pair is shown to be refused as a whole. Both use media 3, which has to be
    // still free afterwards.
    const struct {
        const char* what;
        int media;
        SrtpKeyConfig send, recv;
        const char* logged;
    } cases[] = {
        {"media 8", 8, keyConfig(1, key), keyConfig(1, key), "createSrtpEncrypt failed, mediaIndex[8] is out of range!"},
        {"media -1", -1, keyConfig(1, key), keyConfig(1, key), "createSrtpEncrypt failed, mediaIndex[-1] is out of range!"},
        {"send key of 10 bytes", 3, keyConfig(1, Bytes(10, 1)), keyConfig(1, key), "srtp init failed! mediaIndex:3"},
        {"receive suite 0", 3, keyConfig(1, key), keyConfig(0, key), "srtp init failed! mediaIndex:3"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        EXPECT_EQ(session->setSrtpKeyConfig(c.media, c.send, c.recv), -1) << c.what;
        EXPECT_EQ(logs.countContaining(c.logged), 1u) << c.what;
    }
    EXPECT_FALSE(impl().hasProtect(3)) << "a refused pair installs nothing";
    // Works because the refusals left nothing behind; otherwise the rule that first keys stay
    // would have kept this pair out. The two directions get different suites, 2 and 1, so that
    // exchanged records would be noticed below.
    ASSERT_EQ(session->setSrtpKeyConfig(3, keyConfig(2, key), keyConfig(1, key)), 0);
    EXPECT_TRUE(impl().hasProtect(3));
    SrtpKeyConfig send, recv;
    ASSERT_EQ(session->getSrtpKeyConfig(3, send, recv), 0);
    EXPECT_EQ(send.encryptConfig.encType, 2);
    EXPECT_EQ(recv.encryptConfig.encType, 1);
    // keyConfig does not set the track number; the session fills in the media index.
    EXPECT_EQ(send.trackId, 3u);
    EXPECT_EQ(recv.ssrc, kSsrc);
}

// Index 8 is out of range and returns -1 with a log line, while a valid media without keys returns
// 0 and records with its track number, suite 0 and a new SSRC for each direction.
TEST_F(SrtpKeys, RecordsOfAMediaWithoutKeys) {
    LogCapture logs;
    SrtpKeyConfig send, recv;
    EXPECT_EQ(session->getSrtpKeyConfig(8, send, recv), -1);
    EXPECT_EQ(logs.countContaining("trackid invalid: 8"), 1u);
    ASSERT_EQ(session->getSrtpKeyConfig(5, send, recv), 0);
    // Asks a second time into separate records, since the SSRCs of the two answers have to be
    // compared.
    SrtpKeyConfig send2, recv2;
    ASSERT_EQ(session->getSrtpKeyConfig(5, send2, recv2), 0);
    EXPECT_EQ(send.trackId, 5u);
    EXPECT_EQ(recv2.trackId, 5u);
    EXPECT_EQ(send.encryptConfig.encType, 0) << "no keys handed out";
    EXPECT_NE(send.ssrc, send2.ssrc) << "a fresh SSRC on each call";
    EXPECT_NE(recv.ssrc, recv2.ssrc);
}

}  // namespace
