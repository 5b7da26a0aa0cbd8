// The RTP receive converter and its stream decoder: track mapping by
// description kind, payload choice by the first packet, payload-type checks,
// the update road, default SSRCs, refusals and undo on failure; the decoder's
// sample-rate table, '$' walks, frame hand-over and frame rates; and our own
// send converter's RTP taken back to the same elementary-stream frames.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/StreamParser/StreamDecRtp.h"
#include "Media/Transformat/TransformatPV.h"
#include "Media/Transformat/TransformatRtpRaw.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/PrivateFrames.h"

using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Converters made by CTransformat::create are given back through destroy(), so a plain unique_ptr,
// which would call delete, does not fit them. With this deleter a test that leaves early through a
// failed ASSERT still releases its converter.
struct TfDeleter {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};
using TfPtr = std::unique_ptr<ITransformat, TfDeleter>;

// The session part of a description. Media sections are joined straight onto it, so it has to end
// with a line break.
const char* kHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n";

// dir is spliced in as it stands and must bring its own line break. Attributes appended after the
// returned text still belong to this media until the next m= line, which is how a test below adds
// a frame rate to the video.
std::string videoMedia(int track, const char* dir = "a=sendonly\r\n") {
    return std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n") + dir +
           "a=control:trackID=" + std::to_string(track) + "\r\n";
}
// The rate goes into the rtpmap line alone; the fmtp config stays the same for 48000, 44100 and
// 16000. sizelength=13 with indexlength=3 makes an AU header of 16 bits, the layout the hand-built
// payloads below follow.
std::string aacMedia(int track, int rate = 48000, const char* dir = "a=sendonly\r\n") {
    return "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/" + std::to_string(rate) +
           "/1\r\na=fmtp:97 streamtype=5;mode=AAC-hbr;config=1188;sizelength=13;indexlength=3;indexdeltalength=3\r\n" +
           dir + "a=control:trackID=" + std::to_string(track) + "\r\n";
}
// Two payload types on one media line leave the codec open: the description alone cannot tell PCMU
// from PCMA, so the converter has to wait for a packet.
std::string g711Media(int track) {
    return "m=audio 0 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\n"
           "a=control:trackID=" + std::to_string(track) + "\r\n";
}

TransformatParameterEx description(const std::string& sdp, int kind) {
    TransformatParameterEx p(sdp.c_str(), 0);
    p.kind = kind;
    return p;
}

// Gives null when the factory made some other class, so tests can check for that. The pointer is
// borrowed from tf and must not outlive it.
CTransformatRtpRaw* rtpRaw(const TfPtr& tf) { return dynamic_cast<CTransformatRtpRaw*>(tf.get()); }

// Builds the fixed 12-byte RTP header, with no CSRC list or extension, and puts the payload behind
// it. The marker shares its byte with the payload type, so pt must stay below 128: type 96 with
// the marker gives 0xE0. Sequence, timestamp and SSRC are written high byte first.
Bytes rtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, uint32_t ssrc = 0xABCDEF01) {
    Bytes b = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | pt), static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), static_cast<uint8_t>(ssrc >> 24),
               static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The bytes are copied into the frame's own buffer, so b may be a temporary. The length is set
// before the copy, so that size() covers what is written.
CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(static_cast<unsigned>(b.size()), 0);
    f.resize(static_cast<unsigned>(b.size()));
    std::memcpy(f.getBuffer(), b.data(), b.size());
    return f;
}

// The elementary-stream payload of a private frame.
Bytes payloadOf(const CMediaFrame& f) {
    int dataLen = 0;
    const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
    // A header that cannot be read, or lengths that reach past the frame, give an empty result.
    // The caller's comparison then fails instead of reading beyond the buffer. Bytes left over
    // behind head + dataLen are accepted and ignored.
    if (head <= 0 || dataLen < 0 || static_cast<size_t>(head + dataLen) > f.size()) return {};
    return Bytes(f.getBuffer() + head, f.getBuffer() + head + dataLen);
}

// Takes frames until getPacket returns something other than 0. The same f is filled again each
// round, so the copies in out rely on a frame that is still held not being rewritten.
std::vector<CMediaFrame> drain(ITransformat& tf, int track) {
    std::vector<CMediaFrame> out;
    CMediaFrame f;
    while (tf.getPacket(track, f) == 0) out.push_back(f);
    return out;
}

// ---- factory ----

TEST(RtpReceiveFactory, SourceKindsMakeTheReceiveConverter) {
    // 17 and 18 are accepted as sources but kept as another kind: 17 becomes 5 and 18 becomes 2.
    // The others are kept unchanged.
    const struct {
        int src;
        uint32_t keptSrc;
    } cases[] = {{2, 2}, {4, 4}, {5, 5}, {17, 5}, {18, 2}};
    for (const auto& c : cases) {
        TfPtr tf(CTransformat::create(c.src, 0));
        ASSERT_NE(rtpRaw(tf), nullptr) << c.src;
        EXPECT_EQ(rtpRaw(tf)->srcPacketType(), c.keptSrc) << c.src;
    }
    // The parser factory is asked directly here, without a converter around it. For these three
    // destinations an RTP source has to give the receive decoder with its depacketiser already
    // made, before SetParam is called.
    for (int dst : {1, 5, 6}) {
        std::unique_ptr<CStreamParser> p(CStreamParser::New(STREAM_TYPE_RTP, dst));
        ASSERT_NE(dynamic_cast<CStreamDecRtp*>(p.get()), nullptr) << dst;
        EXPECT_NE(static_cast<CStreamDecRtp*>(p.get())->depacketiser(), nullptr);
    }
}

// ---- track mapping ----

TEST(RtpReceiveTracks, MappingByDescriptionKind) {
    // Audio first, video second, with track ids 4 and 2; the audio is recvonly for kind 0.
    const std::string sdp = std::string(kHead) + aacMedia(4, 48000, "a=recvonly\r\n") + videoMedia(2, "a=sendrecv\r\n");
    // One description, read six ways. The order (audio, then video) and the ids (4 and 2) disagree
    // on purpose, so position, track id and media kind each lead to different tracks. Kinds 1 and
    // 7 both fill tracks 0 and 1, but with the media swapped.
    const struct {
        int kind;
        int result;
        std::vector<int> tracks;  // tracks with a decoder
        int videoTrack;
    } cases[] = {
        {0, 0, {4}, -1},      // only media with direction 1 or 2, by track id
        {1, 0, {0, 1}, 1},    // by position
        {2, 0, {2, 4}, 2},    // by track id
        {3, 0, {0, 1}, 1},    // by position
        {7, 0, {0, 1}, 0},    // by media kind: video 0, audio 1
        {5, 0, {}, -1},       // other kinds skip every media
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TfPtr tf(CTransformat::create(TRANSFORMAT_RTP, 0));
        ASSERT_EQ(tf->setParameter(description(sdp, c.kind)), c.result);
        // Walks the whole track range in both directions of the check: a missing decoder fails,
        // and so does one on a track where none is expected.
        for (int t = 0; t < kMaxMediaCount; ++t) {
            const bool want = std::find(c.tracks.begin(), c.tracks.end(), t) != c.tracks.end();
            EXPECT_EQ(rtpRaw(tf)->streamParser(t) != nullptr, want) << "track " << t;
        }
        if (c.videoTrack >= 0) {
            // The set of filled tracks does not show which media went where. Encode type 1 is the
            // H.264 video, so this tells kind 1 (video on track 1) from kind 7 (video on track 0).
            EXPECT_EQ(rtpRaw(tf)->trackEncType(c.videoTrack), 1u);
        }
    }
}

TEST(RtpReceiveTracks, DecoderParametersFromTheDescription) {
    // The frame rate line has to stand directly behind the video section; after an audio section
    // it would belong to that audio. Kind 3 maps by position, so the tracks are 0 for video, 1 for
    // 44100 and 2 for 16000.
    const std::string sdp = std::string(kHead) + videoMedia(0) + "a=framerate:30\r\n" + aacMedia(1, 44100) +
                            aacMedia(2, 16000);
    TfPtr tf(CTransformat::create(TRANSFORMAT_RTP, 0));
    ASSERT_EQ(tf->setParameter(description(sdp, 3)), 0);
    auto* v = dynamic_cast<CStreamDecRtp*>(rtpRaw(tf)->streamParser(0));
    auto* a1 = dynamic_cast<CStreamDecRtp*>(rtpRaw(tf)->streamParser(1));
    auto* a2 = dynamic_cast<CStreamDecRtp*>(rtpRaw(tf)->streamParser(2));
    ASSERT_TRUE(v && a1 && a2);
    EXPECT_EQ(v->param().enc_type, 1u);
    EXPECT_EQ(v->param().encMainType, 1u);
    EXPECT_EQ(v->param().pt, 96);
    EXPECT_EQ(v->param().video.clock_rate, 90000u);
    EXPECT_EQ(v->packetCapacity(), 2048);
    // Audio tracks count up; both know there are two.
    EXPECT_EQ(a1->param().enc_type, 54u);
    // audio_channel is the decoder's own number among the audio tracks, counted from 0 and apart
    // from the track index: tracks 1 and 2 have numbers 0 and 1. It also picks the slot of
    // audio.track that holds the decoder's rate code, so the second decoder is checked at
    // track[1].
    EXPECT_EQ(a1->param().audio.audio_total_num, 2);
    EXPECT_EQ(a1->param().audio.audio_channel, 0);
    EXPECT_EQ(a1->param().audio.track[0].rateCode, freq2freqcode(44100));
    EXPECT_EQ(a2->param().audio.audio_channel, 1);
    EXPECT_EQ(a2->param().audio.track[1].rateCode, freq2freqcode(16000));
    EXPECT_EQ(a1->packetCapacity(), 10);
    EXPECT_EQ(rtpRaw(tf)->trackSampleRate(1), 44100u);
}

TEST(RtpReceiveTracks, EncodeTypeBySourceAndDestination) {
    const std::string sdp = std::string(kHead) + videoMedia(0) + aacMedia(1);
    // The source picks the encode types first: 2 keeps the codecs of the description (1 and 54), 5
    // and 17 give 9 and 55, and 4 gives 11 for both media. From source 2, destination 20 or the
    // nonstandard option replaces both types with 58.
    const struct {
        int src, dst;
        uint8_t nonstandard;
        uint32_t video, audio;
    } cases[] = {
        {2, 0, 0, 1, 54},  {5, 0, 0, 9, 55},  {17, 0, 0, 9, 55}, {4, 0, 0, 11, 11},
        {2, 20, 0, 58, 58}, {2, 8, 0, 1, 54}, {2, 0, 1, 58, 58},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.src << " -> " << c.dst);
        TfPtr tf(CTransformat::create(c.src, c.dst));
        // The option goes in before the description, because setParameter is what makes the
        // decoders and hands them their parameters.
        if (c.nonstandard) {
            uint8_t on = 1;
            ASSERT_EQ(tf->setOption("SetRtpNonstandard", &on, 1), 0);
        }
        ASSERT_EQ(tf->setParameter(description(sdp, 3)), 0);
        auto* v = dynamic_cast<CStreamDecRtp*>(rtpRaw(tf)->streamParser(0));
        auto* a = dynamic_cast<CStreamDecRtp*>(rtpRaw(tf)->streamParser(1));
        ASSERT_TRUE(v && a);
        EXPECT_EQ(v->param().enc_type, c.video);
        EXPECT_EQ(a->param().enc_type, c.audio);
        EXPECT_EQ(v->param().rtpNonstandard, c.nonstandard);
        // Destination 0 makes private-frame decoders (6). The other destinations in the table, 8
        // and 20, both make raw-frame decoders (5).
        EXPECT_EQ(v->dstType(), c.dst == 0 ? 6u : 5u);
        // Sources 5 and 17 give the same encode types, and the factory test shows 17 being kept as
        // 5. This flag is what still sets them apart in the decoder.
        EXPECT_EQ(a->param().ptsPerKind, c.src == 17 ? 1 : 0);
    }
}

// ---- payload choices ----

TEST(RtpReceivePayloads, FirstPacketChoosesAndLaterOnesFollow) {
    const std::string sdp = std::string(kHead) + g711Media(0);
    // The choice by the first packet has to work the same with the payload-type check on and off.
    // The two runs differ in the type the decoder is given and in what happens to the later
    // packet.
    for (uint8_t checkPt : {1, 0}) {
        SCOPED_TRACE(::testing::Message() << "checkPt " << int(checkPt));
        TfPtr tf(CTransformat::create(TRANSFORMAT_RTP, 0));
        ASSERT_EQ(tf->setOption("checkPt", &checkPt, 1), 0);
        ASSERT_EQ(tf->setParameter(description(sdp, 3)), 0);
        CTransformatRtpRaw* rx = rtpRaw(tf);
        EXPECT_FALSE(rx->payloadResolved(0));
        EXPECT_EQ(rx->payloadChoices(0), 2u);

        LogCapture logs;
        // Too short for an RTP header: dropped, still unresolved.
        CMediaFrame shortOne = frameOf({'$', 0, 0, 4, 0x80, 8, 0, 1});
        // The '$' prefix announces 4 bytes, while a fixed RTP header needs 12. The packet must not
        // settle the codec, although its second byte would read as type 8, which is one of the
        // choices.
        EXPECT_EQ(tf->putPacket(0, shortOne), -1);
        // A type in no choice: dropped with a line, still unresolved.
        CMediaFrame foreign = frameOf(rtpPacket(18, 1, 0, true, Bytes(160, 1)));
        EXPECT_EQ(tf->putPacket(0, foreign), -1);
        EXPECT_EQ(logs.countContaining("pt:18 invalid"), 1u);
        EXPECT_FALSE(rx->payloadResolved(0));

        CMediaFrame first = frameOf(rtpPacket(8, 2, 160, true, Bytes(160, 0xD5)));
        EXPECT_EQ(tf->putPacket(0, first), 1);
        EXPECT_TRUE(rx->payloadResolved(0));
        // Once a choice is made the list is emptied, so 0 here means settled, not that the
        // description offered nothing; payloadResolved tells the two apart.
        EXPECT_EQ(rx->payloadChoices(0), 0u);
        auto* dec = dynamic_cast<CStreamDecRtp*>(rx->streamParser(0));
        ASSERT_NE(dec, nullptr);
        EXPECT_EQ(dec->param().enc_type, 61u);  // PCMA
        // With the check off the decoder is given 255 in place of the real type. RTP payload types
        // have 7 bits, so no packet can carry that value.
        EXPECT_EQ(dec->param().pt, checkPt ? 8 : 255);
        const auto out = drain(*tf, 0);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(payloadOf(out[0]), Bytes(160, 0xD5));
        EXPECT_EQ(out[0].getType(), 'A');

        // A later packet of type 0 reaches the chosen decoder, whose
        // payload-type check decides.
        CMediaFrame later = frameOf(rtpPacket(0, 3, 320, true, Bytes(160, 0x55)));
        // With the check on, the decoder expects type 8 and the packet of type 0 yields no frame.
        // With it off, the same packet is decoded as PCMA and one frame comes out. The return
        // value is printed on failure but not tested.
        const int r = tf->putPacket(0, later);
        const auto more = drain(*tf, 0);
        EXPECT_EQ(more.size(), checkPt ? 0u : 1u) << r;
    }
}

// ---- update road and repeated descriptions ----

TEST(RtpReceiveUpdates, RepeatAndUpdateRoads) {
    TfPtr tf(CTransformat::create(TRANSFORMAT_RTP, 0));
    CTransformatRtpRaw* rx = rtpRaw(tf);
    // Kind 1 maps by position, so the video is on track 0 and the audio on track 1. The audio rate
    // is what the later descriptions change.
    ASSERT_EQ(tf->setParameter(description(std::string(kHead) + videoMedia(0) + aacMedia(1, 48000), 1)), 0);
    CStreamParser* audio = rx->streamParser(1);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(rx->trackSampleRate(1), 48000u);

    // Without the update flag a second description changes nothing.
    EXPECT_EQ(tf->setParameter(description(std::string(kHead) + videoMedia(0) + aacMedia(1, 16000), 1)), 0);
    EXPECT_EQ(rx->trackSampleRate(1), 48000u);

    // With it (kind 1) the parser of the changed kind is set up again, in place.
    TransformatParameterEx up = description(std::string(kHead) + videoMedia(0) + aacMedia(1, 16000), 1);
    // This flag is the one difference from the call before, which returned 0 and left the rate at
    // 48000. A result of 0 therefore does not tell whether a description was applied.
    up.update = 1;
    LogCapture logs;
    EXPECT_EQ(tf->setParameter(up), 0);
    EXPECT_EQ(rx->trackSampleRate(1), 16000u);
    // The same address as before: the update reuses the parser object and does not replace it, so
    // the pointer fetched at the start still works for the check that follows.
    EXPECT_EQ(rx->streamParser(1), audio);
    EXPECT_EQ(dynamic_cast<CStreamDecRtp*>(audio)->param().audio.track[0].rateCode, freq2freqcode(16000));
    EXPECT_EQ(logs.countContaining("update sdp index:1"), 1u);
    EXPECT_GE(logs.countContaining("not update sdp"), 1u);  // the video parser is unchanged
}

// ---- refusals and undo ----

TEST(RtpReceiveRefusals, RefusedDescriptionsLeaveNothingHalfSetUp) {
    // Four places where setup can stop: the destination, a track id out of range, a media with no
    // track under kind 7, and one audio track too many. Audio tracks are numbered from 0, so the
    // limit of 4 is passed by number 4, the fifth. In all but the first case a usable media comes
    // before the bad one.
    const struct {
        const char* name;
        int dst;
        std::string sdp;
        int kind;
        const char* text;
    } cases[] = {
        {"destination", 2, std::string(kHead) + videoMedia(0), 3, "RtpRaw transformat do not support type: 2"},
        {"track id", 0, std::string(kHead) + videoMedia(0) + aacMedia(9), 2, "track id error! trackid=9"},
        {"kind 7 application", 0,
         std::string(kHead) + videoMedia(0) + "m=text 0 RTP/AVP 98\r\na=rtpmap:98 T140/1000\r\n", 7,
         "track id error! trackid=-1"},
        {"fifth audio track", 0,
         std::string(kHead) + aacMedia(0) + aacMedia(1) + aacMedia(2) + aacMedia(3) + aacMedia(4), 3,
         "invalid audioTrackNo:4, limit Num:4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TfPtr tf(CTransformat::create(TRANSFORMAT_RTP, c.dst));
        LogCapture logs;
        EXPECT_EQ(tf->setParameter(description(c.sdp, c.kind)), -1);
        // Counted before the description is given a second time below, so the expected count
        // covers a single refusal.
        EXPECT_EQ(logs.countContaining(c.text), 1u);
        // The media in front of the refused one must leave no decoder either. In the track id case
        // the video on track 0 is fine by itself, yet it has to be gone once the audio with id 9
        // fails.
        for (int t = 0; t < kMaxMediaCount; ++t) EXPECT_EQ(rtpRaw(tf)->streamParser(t), nullptr) << t;
        // A repeated call is not taken as done: it fails again, as it should.
        EXPECT_EQ(tf->setParameter(description(c.sdp, c.kind)), -1);
        // If this flag stayed set after a failure, the next call could pass for a repeated
        // description and return 0 with no decoder behind it.
        EXPECT_FALSE(rtpRaw(tf)->parameterApplied());
    }
    // After a refused description a good one still sets up.
    TfPtr tf(CTransformat::create(TRANSFORMAT_RTP, 0));
    // The refused and the good description go to the same converter, which shows that a refusal
    // does not use it up.
    EXPECT_EQ(tf->setParameter(description(std::string(kHead) + videoMedia(0) + aacMedia(9), 2)), -1);
    EXPECT_EQ(tf->setParameter(description(std::string(kHead) + videoMedia(0) + aacMedia(1), 2)), 0);
    EXPECT_NE(rtpRaw(tf)->streamParser(0), nullptr);
    EXPECT_NE(rtpRaw(tf)->streamParser(1), nullptr);
}

TEST(RtpReceiveTrackInfo, DefaultAndReceivedSsrcs) {
    TfPtr tf(CTransformat::create(TRANSFORMAT_RTP, 0));
    ASSERT_EQ(tf->setParameter(description(std::string(kHead) + videoMedia(0) + aacMedia(1) + aacMedia(2), 3)), 0);
    TrackInfo info;
    ASSERT_EQ(tf->getTrackInfo(2, info), 0);
    // No packet has reached track 2 yet, so the SSRC and the sequence number are both defaults.
    // Track 1 below shows them replaced by the values of the received packets.
    EXPECT_EQ(info.ssrc, 4662u);
    EXPECT_EQ(info.seq, 4662u);
    EXPECT_EQ(info.reserved, 48000u);  // the clock rate
    EXPECT_EQ(tf->getTrackInfo(5, info), -1);  // no decoder there
    EXPECT_EQ(tf->getTrackInfo(8, info), -1);

    // Packets 10, 11, 14: two lost.
    const Bytes au = corvalent_test::adtsFrame(20);
    const Bytes payload = [&] {
        // An AAC-hbr payload with one access unit. 0x00 0x10 says that 16 bits of AU headers
        // follow; the header holds the size in 13 bits and the index in 3. A size of 20 gives 0x00
        // and 0xA0. The 7 bytes of ADTS header are cut off, since RTP carries the bare access
        // unit.
        Bytes p = {0x00, 0x10, static_cast<uint8_t>((au.size() - 7) >> 5), static_cast<uint8_t>(((au.size() - 7) & 31) << 3)};
        p.insert(p.end(), au.begin() + 7, au.end());
        return p;
    }();
    // Sequence numbers 12 and 13 are left out, which gives the two lost packets expected below.
    // The frames are drained after each packet, so that none is still waiting when the next one
    // arrives.
    for (uint16_t seq : {10, 11, 14}) {
        CMediaFrame f = frameOf(rtpPacket(97, seq, seq * 1024u, true, payload, 0x11223344));
        tf->putPacket(1, f);
        drain(*tf, 1);
    }
    ASSERT_EQ(tf->getTrackInfo(1, info), 0);
    EXPECT_EQ(info.ssrc, 0x11223344u);
    EXPECT_EQ(info.seq, 14u);
    EXPECT_EQ(info.lost, 2u);
    EXPECT_EQ(info.lost_interval, 2u);
    ASSERT_EQ(tf->getTrackInfo(1, info), 0);
    // lost_interval counts the losses since the last getTrackInfo and is cleared by reading it,
    // while lost is the running total. A second reader of the same track would find the interval
    // already emptied.
    EXPECT_EQ(info.lost_interval, 0u);  // read once
    EXPECT_EQ(info.lost, 2u);
}

// ---- the decoder ----

std::unique_ptr<CStreamDecRtp> decoder(int dst, uint32_t enc, uint8_t pt, uint8_t qvType = 2) {
    std::unique_ptr<CStreamDecRtp> d(new CStreamDecRtp(STREAM_TYPE_RTP, static_cast<uint32_t>(dst)));
    StreamDecParam p;
    p.enc_type = enc;
    // The encode types above 50 used with this helper are audio (61 is PCMA), the lower ones video
    // or whole private frames.
    p.encMainType = enc > 50 ? 0 : 1;
    p.pt = pt;
    p.qvType = qvType;
    p.video.clock_rate = 90000;
    p.audio.audio_total_num = 1;
    p.audio.track[0] = {1, 2};
    EXPECT_EQ(d->SetParam(p), 0);
    return d;
}

TEST(StreamDecRtp, SampleRateCodes) {
    // Codes 1 to 14 stand for a rate and stay as they are; 0 and everything from 15 up fall back
    // to 2. The cases sit on both edges of the range, with one far outside it.
    const struct {
        uint8_t code;
        uint8_t rewritten;
    } cases[] = {{0, 2}, {1, 1}, {9, 9}, {13, 13}, {14, 14}, {15, 2}, {200, 2}};
    for (const auto& c : cases) {
        CStreamDecRtp d(STREAM_TYPE_RTP, STREAM_TYPE_PRIVATE_FRAME);
        StreamDecParam p;
        p.enc_type = 61;
        p.audio.track[0] = {1, c.code};
        LogCapture logs;
        ASSERT_EQ(d.SetParam(p), 0);
        // p is the caller's own parameter block: SetParam takes it by reference and writes the
        // corrected code back into it. Code that reuses a block after SetParam gets the corrected
        // value, not the one it put in.
        EXPECT_EQ(p.audio.track[0].rateCode, c.rewritten) << int(c.code);
    }
    // The rates do not follow the codes' order at the top of the table.
    for (const auto& rc : {std::pair<uint8_t, int>{13, 64000}, {14, 25600}, {0, 8000}, {8, 44100}}) {
        CStreamDecRtp d(STREAM_TYPE_RTP, STREAM_TYPE_PRIVATE_FRAME);
        StreamDecParam p;
        p.enc_type = 61;
        p.audio.track[0] = {1, rc.first};
        LogCapture logs;
        ASSERT_EQ(d.SetParam(p), 0);
        // The blank behind the number closes it, so that 8000 cannot match the start of a longer
        // rate. Code 0 logs 8000 because it is replaced by 2 first.
        EXPECT_EQ(logs.countContaining("Sample:" + std::to_string(rc.second) + " "), 1u) << int(rc.first);
    }
    CStreamDecRtp none(STREAM_TYPE_RTPJT, STREAM_TYPE_PRIVATE_FRAME);
    StreamDecParam p;
    // A source type the decoder does not handle is refused with 2, by SetParam and then by Input
    // as well. The object can still be constructed, so the return value is where the refusal
    // shows.
    EXPECT_EQ(none.SetParam(p), 2);
    CMediaFrame f = frameOf(rtpPacket(96, 1, 0, true, {0x65, 1}));
    EXPECT_EQ(none.Input(f), 2);
}

// H.264 single NAL unit packets.
Bytes nal(uint8_t head, size_t n) {
    Bytes b = {head};
    // The result is n + 1 bytes long, as the head byte comes first. The filler runs 1, 4, 7 and so
    // on, and for the lengths used here (30 at most) it has no zero byte, so no start code can
    // turn up inside a NAL unit.
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * 3 + 1));
    return b;
}

TEST(StreamDecRtp, InterleavedBufferAndFrameHandOver) {
    auto d = decoder(STREAM_TYPE_PRIVATE_FRAME, 1, 96);
    // Two packets of one frame in one '$' buffer: the second completes it.
    Bytes buf;
    for (int i = 0; i < 2; ++i) {
        // Both packets carry timestamp 3000 and the marker is on the second one alone, so the
        // frame can end nowhere but at the end of the buffer.
        const Bytes p = rtpPacket(96, static_cast<uint16_t>(1 + i), 3000, i == 1, nal(i == 0 ? 0x67 : 0x65, 30));
        buf.push_back('$');
        buf.push_back(0);
        // The length counts the RTP packet without the 4 bytes of '$' prefix: 12 of header and 31
        // of NAL unit make 43, written as 0 and 43.
        buf.push_back(static_cast<uint8_t>(p.size() >> 8));
        buf.push_back(static_cast<uint8_t>(p.size()));
        buf.insert(buf.end(), p.begin(), p.end());
    }
    LogCapture logs;
    CMediaFrame two = frameOf(buf);
    EXPECT_EQ(d->Input(two), 1000);
    EXPECT_EQ(logs.countContaining("putpacket fail"), 0u);
    CMediaFrame out = d->Output();
    ASSERT_TRUE(out.valid());
    EXPECT_EQ(out.getType(), 'I');
    const Bytes es = payloadOf(out);
    // Each NAL unit gets a 4-byte start code in place of its RTP header, so two units of 31 bytes
    // make 70. The second unit's head byte is then at 4 + 31 + 4 = 39.
    ASSERT_EQ(es.size(), 2 * (4 + 31u));
    EXPECT_EQ(es[4], 0x67);
    EXPECT_EQ(es[4 + 31 + 4], 0x65);
    EXPECT_EQ(d->packetCount(), 0);

    // A frame ending where the timestamp changes: the new packet starts the next one.
    CMediaFrame a = frameOf(rtpPacket(96, 3, 6000, false, nal(0x41, 20)));
    CMediaFrame b = frameOf(rtpPacket(96, 4, 9000, false, nal(0x41, 21)));
    EXPECT_EQ(d->Input(a), 0);
    EXPECT_EQ(d->Input(b), 1000);
    out = d->Output();
    ASSERT_TRUE(out.valid());
    EXPECT_EQ(payloadOf(out).size(), 4 + 21u);
    // The packet that brought the new timestamp is still queued. It was needed to see the end of
    // the frame before it but belongs to the next one.
    EXPECT_EQ(d->packetCount(), 1);

    // The next frame completes, is not taken, and a packet arrives: that frame is lost.
    CMediaFrame c = frameOf(rtpPacket(96, 5, 12000, false, nal(0x41, 22)));
    EXPECT_EQ(d->Input(c), 1000);
    CMediaFrame e = frameOf(rtpPacket(96, 6, 15000, true, nal(0x41, 23)));
    EXPECT_EQ(d->Input(e), 1000);
    EXPECT_EQ(logs.countContaining("frame not taken yet, take it first."), 1u);
    EXPECT_EQ(d->packetCount(), 1);
    out = d->Output();
    // The size tells which frame came out: 4 + 24 is the unit of packet e, built with 23 filler
    // bytes. Packet b would have given 26 bytes and packet c 27.
    EXPECT_EQ(payloadOf(out).size(), 4 + 24u);
}

TEST(StreamDecRtp, RtpDestinationStampsEveryPacket) {
    auto d = decoder(STREAM_TYPE_RTP, 1, 96);
    std::vector<CMediaFrame> in;
    // The vector keeps the packets alive for the whole test. The decoder holds references to them
    // and makes no copies, as the buffer comparison below shows.
    for (int i = 0; i < 3; ++i) in.push_back(frameOf(rtpPacket(96, static_cast<uint16_t>(7 + i), 90000, i == 2, nal(i == 0 ? 0x67 : 0x65, 10))));
    EXPECT_EQ(d->Input(in[0]), 0);
    EXPECT_EQ(d->Input(in[1]), 0);
    EXPECT_EQ(d->Input(in[2]), 1000);
    for (int i = 0; i < 3; ++i) {
        CMediaFrame p = d->Output();
        ASSERT_TRUE(p.valid()) << i;
        EXPECT_EQ(p.getBuffer(), in[i].getBuffer()) << "kept by reference";
        // The first packet holds 0x67 and the other two 0x65, yet all three get type 'I'. The type
        // belongs to the whole frame, which is why nothing can be handed out before the marker has
        // come.
        EXPECT_EQ(p.getType(), 'I');
    }
    EXPECT_FALSE(d->Output().valid());
    EXPECT_EQ(d->packetCount(), 0);
}

TEST(StreamDecRtp, RawDestinationReadsTheCarriedPrivateHeader) {
    // Whole private frames carried in RTP (encode type 9), handed out as they are.
    auto d = decoder(STREAM_TYPE_RAW_FRAME, 9, 96);
    const Bytes es = corvalent_test::h264AccessUnit(40, true);
    CMediaFrame pv = corvalent_test::makePrivateFrame('I', 2, es, 1234);
    const Bytes whole(pv.getBuffer(), pv.getBuffer() + pv.size());
    CMediaFrame pkt = frameOf(rtpPacket(96, 1, 0, true, whole));
    ASSERT_EQ(d->Input(pkt), 1000);
    CMediaFrame out = d->Output();
    ASSERT_TRUE(out.valid());
    EXPECT_EQ(Bytes(out.getBuffer(), out.getBuffer() + out.size()), whole);
    EXPECT_EQ(out.getType(), 'I');
    // The RTP packet has sequence number 1, so 1234 can only come from the private header inside
    // the payload. Only the attributes are read from that header; the bytes go out unchanged,
    // header included.
    EXPECT_EQ(out.getSequence(), 1234);
}

TEST(StreamDecRtp, FirstKeyFrameRate) {
    // The SDP's rate, else 25 (no rate in the stream's parameter sets).
    for (uint8_t sdpRate : {30, 0}) {
        CStreamDecRtp d(STREAM_TYPE_RTP, STREAM_TYPE_PRIVATE_FRAME);
        StreamDecParam p;
        p.enc_type = 1;
        p.encMainType = 1;
        p.pt = 96;
        p.qvType = 2;
        p.video.clock_rate = 90000;
        // 0 stands for a description without a frame rate, which leads to the default of 25.
        p.video.frame_rate = sdpRate;
        ASSERT_EQ(d.SetParam(p), 0);
        // A lone IDR slice without a parameter set, so the stream itself cannot supply a rate. It
        // is also the first frame, so there is no earlier one to measure an interval from.
        CMediaFrame f = frameOf(rtpPacket(96, 1, 0, true, nal(0x65, 10)));
        ASSERT_EQ(d.Input(f), 1000);
        CMediaFrame out = d.Output();
        ASSERT_TRUE(out.valid());
        CQVFrame::PVVideoInfo vi;
        ASSERT_EQ(CQVFrame::get_frame_video_info(out.getBuffer(), static_cast<int>(out.size()), vi), 0);
        EXPECT_EQ(vi.frameRate, sdpRate ? sdpRate : 25);
    }
}

TEST(StreamDecRtp, DaylightSavingWindows) {
    // Northern rule: last Sunday of March 02:00 to last Sunday of October 03:00.
    auto make = [](int startMonth, int endMonth, int zone) {
        std::unique_ptr<CStreamDecRtp> d(new CStreamDecRtp(STREAM_TYPE_RTP, STREAM_TYPE_PRIVATE_FRAME));
        RemoteTimeInfo rt;
        // This is an index into a table of zones, not an offset in hours: 1 is UTC+1 here, but a
        // later test uses 13 for UTC+8.
        rt.timeZoneIndex = zone;
        rt.valid = 1;
        rt.dstEnable = 1;
        rt.dstStart.month = startMonth;
        // -1 stands for the last week of the month; together with weekday 0 it gives the last
        // Sunday. The hours are local time.
        rt.dstStart.week = -1;
        rt.dstStart.weekday = 0;
        rt.dstStart.hour = 2;
        rt.dstEnd.month = endMonth;
        rt.dstEnd.week = -1;
        rt.dstEnd.weekday = 0;
        rt.dstEnd.hour = 3;
        d->SetRemoteTimeInfo(rt);
        return d;
    };
    const uint64_t jan = 1735689600;   // 2025-01-01 00:00 UTC
    const uint64_t jul = 1751328000;   // 2025-07-01 00:00 UTC
    auto north = make(3, 10, 1);       // UTC+1
    // checkDst takes the same moment twice, in UTC and in the zone's standard local time, which is
    // why 3600 is added for UTC+1. The caller has to keep the two in step.
    EXPECT_FALSE(north->checkDst(jan, jan + 3600));
    EXPECT_TRUE(north->checkDst(jul, jul + 3600));
    // 2025-03-30 is the last Sunday of March: 02:00 local (UTC+1) is 01:00 UTC.
    const uint64_t change = 1743296400;  // 2025-03-30 01:00 UTC
    // The start of the window is inclusive: 01:59:59 local is still standard time, and one second
    // later daylight saving applies.
    EXPECT_FALSE(north->checkDst(change - 1, change - 1 + 3600));
    EXPECT_TRUE(north->checkDst(change, change + 3600));
    // Southern hemisphere: end before start, January is daylight-saving time.
    auto south = make(10, 4, 1);
    EXPECT_TRUE(south->checkDst(jan, jan + 3600));
    EXPECT_FALSE(south->checkDst(jul, jul + 3600));
}

// ---- our own RTP back to the frames ----

// A non-IDR P slice (first_mb 0, slice_type 0) of about n bytes.
Bytes pSlice(size_t n) {
    Bytes b = {0, 0, 0, 1, 0x41, 0xE0};
    // The high bit is set in every filler byte, so none is zero and neither a start code nor an
    // emulation prevention sequence can arise. The whole slice is n + 6 bytes long.
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(0x80 | (i * 5)));
    return b;
}

// The send converter's RTP output for the frames, as separate packets.
std::vector<Bytes> sendRtp(const std::string& sdp, const std::vector<std::pair<int, CMediaFrame>>& frames, int tracks,
                           std::vector<std::vector<Bytes>>& perTrack) {
    TfPtr tx(CTransformat::create(TRANSFORMAT_PRIVATE, TRANSFORMAT_RTP));
    // Asks for output in which each RTP packet is led by a 2-byte length. The walk further down
    // depends on this layout.
    int head = 2;
    EXPECT_EQ(tx->setOption("tcpHeadParam", &head, sizeof(head)), 0);
    EXPECT_EQ(tx->setParameter(description(sdp, 3)), 0);
    // One list per track, indexed by the number that comes with each frame, so tracks must be
    // larger than any of those numbers.
    perTrack.assign(static_cast<size_t>(tracks), {});
    std::vector<Bytes> all;
    for (auto fr : frames) {
        if (tx->putPacket(fr.first, fr.second) != 1) continue;
        CMediaFrame out;
        while (tx->getPacket(fr.first, out) == 0) {
            const uint8_t* p = out.getBuffer();
            size_t off = 0;
            while (off + 2 <= out.size()) {
                // One output buffer can hold several packets, each led by its length, high byte
                // first. A length that reaches past the buffer ends the walk, and the rest of that
                // buffer is left out.
                const size_t len = (p[off] << 8) | p[off + 1];
                if (off + 2 + len > out.size()) break;
                perTrack[static_cast<size_t>(fr.first)].emplace_back(p + off + 2, p + off + 2 + len);
                off += 2 + len;
            }
        }
    }
    return all;
}

TEST(RtpReceiveRoundTrip, OurRtpGivesBackTheFrames) {
    const std::string sdp = std::string(kHead) + videoMedia(0) + aacMedia(1);
    std::vector<Bytes> video, audio;
    std::vector<std::pair<int, CMediaFrame>> frames;
    for (int i = 0; i < 12; ++i) {
        // Key frames of several packets, P frames of one.
        video.push_back(i % 4 == 0 ? corvalent_test::h264AccessUnit(5000 + i, true) : pSlice(300 + i));
        frames.push_back({0, corvalent_test::makePrivateFrame(i % 4 == 0 ? 'I' : 'P', 2, video.back(), 40u * i)});
        audio.push_back(corvalent_test::adtsFrame(100 + 3 * i));
        frames.push_back({1, corvalent_test::makePrivateFrame('A', 26, audio.back(), 40u * i)});
    }
    std::vector<std::vector<Bytes>> pkts;
    sendRtp(sdp, frames, 2, pkts);
    // Twelve video frames must make more than twelve packets: the key frames, numbers 0, 4 and 8,
    // have about 5000 bytes and are split. This makes sure the receiver really has to put
    // fragments together. Each audio frame fits in one packet.
    ASSERT_GT(pkts[0].size(), 12u);
    ASSERT_EQ(pkts[1].size(), 12u);

    for (int dst : {0, 8}) {
        SCOPED_TRACE(dst);
        TfPtr rx(CTransformat::create(TRANSFORMAT_RTP, dst));
        ASSERT_EQ(rx->setParameter(description(sdp, 3)), 0);
        for (int t = 0; t < 2; ++t) {
            std::vector<Bytes> got;
            std::vector<uint64_t> pts;
            std::vector<CMediaFrame> keep;  // packets stay the caller's until their frame is out
            for (const Bytes& b : pkts[static_cast<size_t>(t)]) {
                keep.push_back(frameOf(b));
                // 1 means that a frame is ready. For a packet in the middle of a split key frame
                // there is nothing to drain yet.
                if (rx->putPacket(t, keep.back()) != 1) continue;
                for (const CMediaFrame& f : drain(*rx, t)) {
                    // Destination 0 wraps each frame in a private header, which has to be taken
                    // off first. Destination 8 gives the bare elementary stream, so the whole
                    // buffer is compared.
                    got.push_back(dst == 0 ? payloadOf(f) : Bytes(f.getBuffer(), f.getBuffer() + f.size()));
                    pts.push_back(f.getPts());
                }
            }
            const std::vector<Bytes>& want = t == 0 ? video : audio;
            // On a mismatch the message lists the received sizes, a bar and then the expected
            // ones, so a frame that was joined, split or dropped can be found by its length.
            ASSERT_EQ(got.size(), want.size()) << "track " << t << [&] {
                std::string m;
                for (auto& g : got) m += " " + std::to_string(g.size());
                m += " |";
                for (auto& g : want) m += " " + std::to_string(g.size());
                return m;
            }();
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i], want[i]) << "track " << t << " frame " << i;
                // Only distances from the first frame are compared, so the starting value is left
                // open. A step of 40 ms is 3600 ticks at 90000 Hz and 1920 at 48000 Hz, both whole
                // numbers, so the times come back exactly.
                EXPECT_EQ(pts[i] - pts[0], 40u * i) << "track " << t << " frame " << i;
            }
        }
    }
}

} // namespace

namespace {

// AAC-hbr packets of several access units (as ffmpeg's RTP muxer sends
// them): every AU of a packet comes out when that packet does, the last
// packet's too, with no later packet needed to push them out.
TEST(RtpReceiveAac, EveryAccessUnitOfAPacketLeavesWithIt) {
    const std::string sdp = std::string(kHead) + aacMedia(0);
    // AUs per packet; the stream ends after the last
    const std::vector<int> streams[] = {{3, 1, 7, 2, 6}, {1, 1}, {2, 2}, {7, 7}};
    for (const std::vector<int>& packs : streams) {
        SCOPED_TRACE("stream starting with a packet of " + std::to_string(packs[0]) + " AUs");
        TfPtr rx(CTransformat::create(TRANSFORMAT_RTP, 0));
        ASSERT_EQ(rx->setParameter(description(sdp, 3)), 0);
        uint16_t seq = 100;
        uint32_t ts = 9000;
        int made = 0;
        std::vector<CMediaFrame> keep;  // packets stay the caller's until their frames are out
        for (size_t k = 0; k < packs.size(); ++k) {
            SCOPED_TRACE("packet " + std::to_string(k));
            // The AU headers' length is given in bits, 16 for each access unit: three units give
            // 48, written as 0x00 0x30.
            Bytes payload = {static_cast<uint8_t>((16 * packs[k]) >> 8), static_cast<uint8_t>(16 * packs[k])};
            std::vector<Bytes> aus;
            for (int i = 0; i < packs[k]; ++i) {
                // Each unit has a size and a fill byte of its own, counted on across packets
                // through made. Units that were swapped, repeated or cut wrongly therefore cannot
                // compare equal.
                Bytes au(static_cast<size_t>(20 + 7 * (made + i)), static_cast<uint8_t>(made + i));
                payload.push_back(static_cast<uint8_t>(au.size() >> 5));
                payload.push_back(static_cast<uint8_t>((au.size() & 0x1F) << 3));  // index (delta) 0
                aus.push_back(au);
            }
            // The access units follow after all the headers, back to back with nothing between
            // them, so the sizes in the headers are the sole means of separating them.
            for (const Bytes& au : aus) payload.insert(payload.end(), au.begin(), au.end());
            keep.push_back(frameOf(rtpPacket(97, seq++, ts, true, payload)));
            ASSERT_EQ(rx->putPacket(0, keep.back()), 1);
            const std::vector<CMediaFrame> out = drain(*rx, 0);
            ASSERT_EQ(out.size(), aus.size());
            for (size_t i = 0; i < aus.size(); ++i) {
                const Bytes got = payloadOf(out[i]);
                ASSERT_EQ(got.size(), aus[i].size() + 7) << "an ADTS header before the AU";
                EXPECT_EQ(got[0], 0xFF);
                EXPECT_EQ(Bytes(got.begin() + 7, got.end()), aus[i]) << "AU " << i;
                // The packet carries one timestamp, that of its first unit; the others are worked
                // out at 1024 samples each. At 48000 Hz unit 2 is due after 42.67 ms, and the
                // tolerance of 1 ms allows for times in whole milliseconds.
                EXPECT_NEAR(static_cast<double>(out[i].getPts() - out[0].getPts()), i * 1024 * 1000.0 / 48000, 1.0)
                    << "AU " << i;
            }
            made += packs[k];
            // Moves on by the samples just sent, so that the packets follow each other without a
            // gap: three units add 3072 ticks.
            ts += static_cast<uint32_t>(1024 * packs[k]);
        }
    }
}

// TS over RTP, PS over RTP and whole private frames in RTP, each sent by our
// send converter and received by the converter made for that source kind.
TEST(RtpReceiveRoundTrip, PsOverRtpAndCarriedPrivateFrames) {
    const std::string sdp = std::string(kHead) + videoMedia(0) + aacMedia(1);
    const struct {
        const char* name;
        int kind;          // send destination
        bool oneStream;    // both media in the packets of index 0
        const char* rtpmap;  // of the one stream
        int rxKind;          // receive source
    } cases[] = {{"PS over RTP", TRANSFORMAT_PS_OVER_RTP, true, "96 MP2P/90000", TRANSFORMAT_PS_OVER_RTP},
                 {"TS over RTP", TRANSFORMAT_TS_OVER_RTP, true, "33 MP2T/90000", TRANSFORMAT_RTP},
                 {"private frames", TRANSFORMAT_RTP_ADAPTER, false, "", TRANSFORMAT_RTP_ADAPTER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TfPtr tx(CTransformat::create(TRANSFORMAT_PRIVATE, c.kind));
        int head = 2;
        ASSERT_EQ(tx->setOption("tcpHeadParam", &head, sizeof(head)), 0);
        // The sender gets both media in the description even when it packs them into one stream.
        // The receiver's description below has to show what is on the wire instead, a single media
        // line with the PS or TS mapping.
        ASSERT_EQ(tx->setParameter(description(sdp, 3)), 0);
        TfPtr rx(CTransformat::create(c.rxKind, TRANSFORMAT_PRIVATE));
        ASSERT_TRUE(rx);
        const std::string pt = std::string(c.rtpmap).substr(0, 2);
        const std::string rxSdp = c.oneStream ? std::string(kHead) + "m=video 0 RTP/AVP " + pt +
                                                    "\r\na=rtpmap:" + c.rtpmap + "\r\n"
                                              : sdp;
        ASSERT_EQ(rx->setParameter(description(rxSdp, 3)), 0);
        std::vector<Bytes> wantVideo, wantAudio, gotVideo, gotAudio;
        for (int i = 0; i < 8; ++i) {
            const Bytes v = i % 4 == 0 ? corvalent_test::h264AccessUnit(3000 + i, true) : pSlice(200 + i);
            const Bytes a = corvalent_test::adtsFrame(90 + i);
            wantVideo.push_back(v);
            wantAudio.push_back(a);
            const std::pair<int, CMediaFrame> in[2] = {
                {0, corvalent_test::makePrivateFrame(i % 4 == 0 ? 'I' : 'P', 2, v, 40u * i)},
                {1, corvalent_test::makePrivateFrame('A', 26, a, 40u * i)}};
            for (auto fr : in) {
                if (tx->putPacket(fr.first, fr.second) != 1) continue;
                // Frames go in under their own track, but for PS and TS the packets of both media
                // come out at index 0, and the receiver takes them on that one track too.
                const int outIndex = c.oneStream ? 0 : fr.first;
                CMediaFrame out;
                while (tx->getPacket(outIndex, out) == 0) {
                    const uint8_t* p = out.getBuffer();
                    size_t off = 0;
                    while (off + 2 <= out.size()) {
                        const size_t len = (p[off] << 8) | p[off + 1];
                        ASSERT_LE(off + 2 + len, out.size());
                        CMediaFrame pkt = frameOf(Bytes(p + off + 2, p + off + 2 + len));
                        off += 2 + len;
                        if (rx->putPacket(outIndex, pkt) != 1) continue;
                        // With both media on one track, the frame type is what separates them
                        // again.
                        for (const CMediaFrame& f : drain(*rx, outIndex))
                            (f.getType() == 'A' ? gotAudio : gotVideo).push_back(payloadOf(f));
                    }
                }
            }
        }
        // PS and TS frames end where the next begins: all but the last of each kind are out.
        ASSERT_GE(gotVideo.size(), wantVideo.size() - 1);
        ASSERT_GE(gotAudio.size(), wantAudio.size() - 1);
        // Our TS packer puts an access unit delimiter in front of each picture.
        const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
        for (size_t i = 0; i < gotVideo.size(); ++i) {
            Bytes got = gotVideo[i];
            // The delimiter is taken off for TS alone and only where it is present, so one
            // appearing in a PS or private frame would still be reported as a difference.
            if (c.kind == TRANSFORMAT_TS_OVER_RTP && got.size() >= aud.size() &&
                std::equal(aud.begin(), aud.end(), got.begin()))
                got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(aud.size()));
            EXPECT_EQ(got, wantVideo[i]) << "video " << i;
        }
        for (size_t i = 0; i < gotAudio.size(); ++i) EXPECT_EQ(gotAudio[i], wantAudio[i]) << "audio " << i;
    }
}

} // namespace


namespace {

uint32_t headerDateTime(const CMediaFrame& f) {
    const uint8_t* b = f.getBuffer();
    // The date and time word is stored low byte first at offset 16. The top byte is widened to
    // unsigned before the shift, because shifting a promoted int by 24 could run into the sign
    // bit.
    return b[16] | (b[17] << 8) | (b[18] << 16) | (static_cast<uint32_t>(b[19]) << 24);
}

TEST(StreamDecRtp, RemoteLocalTimeWithDaylightSaving) {
    // The clock counts microseconds. It stands still outside the loop, so both runs see the same
    // moment: midnight UTC is 08:00 at UTC+8 and 09:00 with daylight saving, on 1 July in both
    // cases.
    corvalent_test::FakeClock clock(1751328000LL * 1000000);  // 2025-07-01 00:00:00 UTC
    for (uint8_t dst : {0, 1}) {
        SCOPED_TRACE(int(dst));
        auto d = decoder(STREAM_TYPE_PRIVATE_FRAME, 61, 8, 14);
        RemoteTimeInfo rt;
        rt.timeZoneIndex = 13;  // UTC+8
        rt.valid = 1;
        rt.dstEnable = dst;
        rt.dstStart.month = 3;
        // Here the window is set by fixed days, 1 March to 1 November, in place of the week and
        // weekday used in the test above.
        rt.dstStart.day = 1;
        rt.dstEnd.month = 11;
        rt.dstEnd.day = 1;
        d->SetRemoteTimeInfo(rt);
        CMediaFrame pkt = frameOf(rtpPacket(8, 1, 0, true, Bytes(160, 0xD5)));
        ASSERT_EQ(d->Input(pkt), 1000);
        CMediaFrame out = d->Output();
        ASSERT_TRUE(out.valid());
        const uint32_t dt = headerDateTime(out);
        // The fields are packed as 5 bits of hour from bit 12, 5 bits of day from bit 17 and 4
        // bits of month from bit 22.
        EXPECT_EQ((dt >> 12) & 0x1F, dst ? 9u : 8u) << "hour";
        EXPECT_EQ((dt >> 17) & 0x1F, 1u) << "day";
        EXPECT_EQ((dt >> 22) & 0xF, 7u) << "month";
    }
}

TEST(StreamDecRtp, AudioCodeFromTheMeasuredBitRate) {
    // Packets are 160 ticks apart, which is 20 ms at 8000 Hz, so 40 bytes are 320 bits in 20 ms,
    // or 16 kbit/s. In the same way 60 bytes give 24 and 100 bytes give 40 kbit/s.
    const struct {
        size_t bytes;   // per 20 ms frame
        int code;
    } cases[] = {{40, 41}, {60, 42}, {100, 34}};  // 16, 24 and 40 kbit/s
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto d = decoder(STREAM_TYPE_PRIVATE_FRAME, 61, 8, 34);
        int last = -1;
        // 150 packets make 3 seconds of audio, which gives the measurement time to settle. The
        // code of the last frame is the one that counts; earlier frames may still carry the
        // starting value 34.
        for (int i = 0; i < 150; ++i) {
            CMediaFrame pkt = frameOf(rtpPacket(8, static_cast<uint16_t>(i), 160u * i, true, Bytes(c.bytes, 0xD5)));
            ASSERT_EQ(d->Input(pkt), 1000);
            CMediaFrame out = d->Output();
            ASSERT_TRUE(out.valid());
            last = CQVFrame::GetFrameEnc(out.getBuffer(), static_cast<int>(out.size()));
        }
        EXPECT_EQ(last, c.code);
        // The measured code is also written back into the decoder's own parameters, so qvType read
        // after some input need not be what SetParam was given.
        EXPECT_EQ(d->param().qvType, c.code);
    }
}

} // namespace
