// MIKEY-keyed SRTP between two of our media sessions over a loopback TCP
// connection: the sending host runs the initiator, the receiving host the
// responder (the offer read out of the description's key-mgmt attribute);
// each keys its session's SRTP from its own CMikey, and the live H.264 + AAC
// clip the sender protects comes out of the receiver's road decoding as the
// source. With a wrong pre-shared key the exchange fails on the responder,
// its established keys stay, and media keyed by the party holding the wrong
// key is dropped whole by the receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Security/Mikey.h"
#include "support/InterleavedAv.h"
#include "support/LiveAvClip.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/SessionSrtpKeys.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

constexpr uint32_t kSsrc[2] = {0x3A1C0001, 0x3A1C0002};  // video, audio
constexpr uint32_t kRoc[2] = {5, 0};                     // the receiver learns them from the offer
const std::string kPsk = "a shared secret of the two hosts";

std::string offerOf(CMikey& m) {
    std::vector<char> text(8192);
    int len = static_cast<int>(text.size());
    if (m.initiatorCreateMessage(text.data(), len) != 0) return "";
    return std::string(text.data(), size_t(len));
}

std::string answerOf(CMikey& m) {
    std::vector<char> text(8192);
    int len = static_cast<int>(text.size());
    if (m.responderCreateMessage(text.data(), len) != 0) return "";
    return std::string(text.data(), size_t(len));
}

void configure(CMikey& m, const std::string& psk, bool senders) {
    ASSERT_EQ(m.setMikeyConfig(0, psk.data(), static_cast<int>(psk.size())), 0);
    if (!senders) return;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(m.addSender(kSsrc[i], kRoc[i]), 0);
}

// One whole exchange; true when both ends authenticated.
bool exchange(CMikey& initiator, CMikey& responder) {
    const std::string offer = offerOf(initiator);
    if (offer.empty() || !responder.responderAuthenticate(offer.data(), static_cast<int>(offer.size()))) return false;
    const std::string answer = answerOf(responder);
    return !answer.empty() && initiator.initiatorAuthenticate(answer.data(), static_cast<int>(answer.size()));
}

// The SRTP record of one sender out of an authenticated exchange: the TEK and
// salt of its crypto session, its ROC, the key validity data as the MKI.
bool srtpRecordOf(CMikey& m, uint32_t ssrc, SrtpKeyConfig& out) {
    uint8_t tek[16], salt[14], kv[32];
    int tekLen = sizeof(tek), saltLen = sizeof(salt), kvLen = sizeof(kv);
    uint32_t roc = 0;
    if (m.generateTEK(ssrc, tek, tekLen) != 0 || tekLen != 16) return false;
    if (m.generateSalt(ssrc, salt, saltLen) != 0 || saltLen != 14) return false;
    if (m.getSender(ssrc, roc) != 0) return false;
    if (m.getKvDataInfo(kv, kvLen) != 0) kvLen = 0;
    std::vector<uint8_t> key(tek, tek + 16);
    key.insert(key.end(), salt, salt + 14);
    out = srtpKeys(1, key, ssrc, std::vector<uint8_t>(kv, kv + kvLen), roc);
    return true;
}

// The direction the exchange keys; the other one (reports the receiver does
// not send) takes a key of its own.
std::function<bool(CMediaSession&)> keysFrom(CMikey& m, bool send) {
    return [&m, send](CMediaSession& s) {
        for (int i = 0; i < 2; ++i) {
            SrtpKeyConfig k;
            if (!srtpRecordOf(m, kSsrc[i], k)) return false;
            const SrtpKeyConfig other = srtpKeys(1, srtpMasterKey(static_cast<uint8_t>(0x70 + i)), kSsrc[i] ^ 0xFFFF);
            if (!keySessionMedia(s, i, send ? k : other, send ? other : k)) return false;
        }
        return true;
    };
}

template <typename Pred>
bool waitFor(Pred done, int ms) {
    for (int i = 0; i < ms / 2 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

class MikeySession : public LiveAvClipTest {
protected:
    MikeySession() : LiveAvClipTest("mikey_session") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initCorvalentParseCreaterComponent();
        initCorvalentRtpReceptionStatsComponent();
    }

    // The clip from a sender keyed by sendKeys to a receiver keyed by
    // recvKeys over one connection; what the receiver's host got.
    void stream(const std::function<bool(CMediaSession&)>& sendKeys,
                const std::function<bool(CMediaSession&)>& recvKeys, ReceivedAv& host, bool expectAll,
                const std::string& sdp = avSdp("live")) {
        LoopbackPair pair = makeLoopbackPair();
        ASSERT_GE(pair.client, 0);
        RtspRequests senderRequests, receiverRequests;
        InterleavedChannelPtr out = interleavedChannelOn(pair.server, senderRequests);
        InterleavedChannelPtr in = interleavedChannelOn(pair.client, receiverRequests);
        pair = LoopbackPair();
        ASSERT_TRUE(out && in);
        RecordingObserver sendObs, recvObs;
        SessionPtr rx = startAvReceiver(in.get(), sdp, 2, host, &recvObs, recvKeys);
        ASSERT_TRUE(rx);
        SourceFactory factory;
        SessionPtr tx = startLiveAvSender(out.get(), factory, &sendObs, true, sendKeys);
        ASSERT_TRUE(tx);
        deliverLiveAv(factory, video, audio);
        if (expectAll) {
            EXPECT_TRUE(waitFor([&] { return host.videoFrames() >= video.size() - 1; }, 20000)) << host.videoFrames();
        }
        EXPECT_TRUE(waitFor([&] { return out->backlogStats().queuedUnits == 0; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest arrives
        MediaStopInfoRequest stop;
        EXPECT_EQ(tx->stopMedia(stop), 0);
        EXPECT_EQ(rx->stopMedia(stop), 0);
    }
};

TEST_F(MikeySession, KeysFromTheExchangeCarryTheClip) {
    CMikey initiator, responder;
    ASSERT_NO_FATAL_FAILURE(configure(initiator, kPsk, true));
    ASSERT_NO_FATAL_FAILURE(configure(responder, kPsk, false));
    // The offer rides in the sender's description; the receiving host reads it out.
    const std::string offer = offerOf(initiator);
    ASSERT_FALSE(offer.empty());
    std::string sdp = avSdp("live");
    sdp.insert(sdp.find("m="), "a=key-mgmt:mikey " + offer + "\r\n");
    CSdpParser parser;
    ASSERT_EQ(parser.attach(sdp.c_str()), 0);
    std::vector<char> carried(offer.size() + 64);
    unsigned int carriedLen = static_cast<unsigned int>(carried.size());
    ASSERT_EQ(parser.getMikeyMessage(carried.data(), carriedLen), 0);
    ASSERT_EQ(std::string(carried.data(), carriedLen), offer);
    ASSERT_TRUE(responder.responderAuthenticate(carried.data(), static_cast<int>(carriedLen)));
    const std::string answer = answerOf(responder);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(initiator.initiatorAuthenticate(answer.data(), static_cast<int>(answer.size())));
    SrtpKeyConfig a, b;
    for (uint32_t s : kSsrc) {
        ASSERT_TRUE(srtpRecordOf(initiator, s, a));
        ASSERT_TRUE(srtpRecordOf(responder, s, b));
        EXPECT_EQ(std::memcmp(a.encryptConfig.key, b.encryptConfig.key, 30), 0) << "both ends derive one key";
        EXPECT_EQ(a.roc, b.roc);
    }

    ReceivedAv host;
    ASSERT_NO_FATAL_FAILURE(stream(keysFrom(initiator, true), keysFrom(responder, false), host, true, sdp));
    // The last access unit waits for a next one to end it.
    const auto refVideo = esFramemd5(path("src.h264"), "h264");
    writeFile(path("got.h264"), host.video());
    const auto gotVideo = esFramemd5(path("got.h264"), "h264");
    ASSERT_GE(gotVideo.size(), refVideo.size() - 1);
    EXPECT_EQ(gotVideo, std::vector<std::string>(refVideo.begin(), refVideo.begin() + long(gotVideo.size())));
    const auto refAudio = esFramemd5(path("src.aac"), "aac");
    writeFile(path("got.aac"), host.audio());
    const auto gotAudio = esFramemd5(path("got.aac"), "aac");
    ASSERT_GE(gotAudio.size() + 1, refAudio.size());
    EXPECT_EQ(gotAudio, std::vector<std::string>(refAudio.begin(), refAudio.begin() + long(gotAudio.size())));
}

TEST_F(MikeySession, WrongPreSharedKeyFailsAndItsMediaIsDropped) {
    // The receiver's exchange with its real peer.
    CMikey initiator, responder;
    ASSERT_NO_FATAL_FAILURE(configure(initiator, kPsk, true));
    ASSERT_NO_FATAL_FAILURE(configure(responder, kPsk, false));
    ASSERT_TRUE(exchange(initiator, responder));
    SrtpKeyConfig before;
    ASSERT_TRUE(srtpRecordOf(responder, kSsrc[0], before));

    // A party with the wrong key: its offer is refused and changes nothing.
    const std::string wrong = "a shared secret of the two hostz";
    CMikey stranger;
    ASSERT_NO_FATAL_FAILURE(configure(stranger, wrong, true));
    const std::string offer = offerOf(stranger);
    ASSERT_FALSE(offer.empty());
    EXPECT_FALSE(responder.responderAuthenticate(offer.data(), static_cast<int>(offer.size())));
    SrtpKeyConfig after;
    ASSERT_TRUE(srtpRecordOf(responder, kSsrc[0], after));
    EXPECT_EQ(std::memcmp(before.encryptConfig.key, after.encryptConfig.key, 30), 0);
    // A fresh responder with the right key gives it no keys at all.
    CMikey fresh;
    ASSERT_NO_FATAL_FAILURE(configure(fresh, kPsk, false));
    EXPECT_FALSE(fresh.responderAuthenticate(offer.data(), static_cast<int>(offer.size())));
    EXPECT_FALSE(srtpRecordOf(fresh, kSsrc[0], after));
    EXPECT_NE(fresh.getMikeyState(), mikeyStateAuthenticated);
    EXPECT_FALSE(srtpRecordOf(stranger, kSsrc[0], after)) << "no answer, no keys";

    // The stranger keys its sender from an exchange of its own under the
    // wrong key; the receiver, keyed by its real exchange, takes none of it.
    CMikey strangersPeer;
    ASSERT_NO_FATAL_FAILURE(configure(strangersPeer, wrong, false));
    CMikey strangerAgain;
    ASSERT_NO_FATAL_FAILURE(configure(strangerAgain, wrong, true));
    ASSERT_TRUE(exchange(strangerAgain, strangersPeer));
    LogCapture logs;
    ReceivedAv host;
    ASSERT_NO_FATAL_FAILURE(stream(keysFrom(strangerAgain, true), keysFrom(responder, false), host, false));
    EXPECT_EQ(host.videoFrames(), 0u);
    EXPECT_EQ(host.audioFrames(), 0u);
    EXPECT_GE(logs.countContaining("srtp decrypt failed"), 1u);
}

}  // namespace
