// The send-road converters: creation through the component, the option
// table, the framing of every destination kind, the RTP header extensions,
// the RTCP sender counters (RFC 3550), the stream description's payload
// list and the audio-item scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/Transformat/TransformatPV.h"
#include "Ostrel/Component.h"
#include "support/LogCapture.h"
#include "support/PrivateFrames.h"
#include "support/RtpWire.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Converters are released through their own destroy(), not delete, so a plain unique_ptr would not
// do. TfPtr frees them on an early return from a failed ASSERT as well.
struct TfDeleter {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};
using TfPtr = std::unique_ptr<ITransformat, TfDeleter>;

// Exposes what a test must set that no option reaches.
class ProbeQV : public CTransformatQV {
public:
    explicit ProbeQV(int dst) : CTransformatQV(dst) {}
    // Writes the field directly, past the range check in setOption, which refuses 40. That is how
    // a test reaches a zone such as 55 and the failure it causes while a frame is being sent.
    void forceTimeZone(int zone) { m_timeZome = zone; }
};

// The session part without a single media line. Used alone it is a description with no tracks; the
// other descriptions append their m= sections to it.
const char* kSdpHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n";

// Video is track 0 and audio track 1, both in the order of the m= lines and in their control
// attributes. The tests put frames in under these two indexes.
std::string sdpVideoAudio() {
    return std::string(kSdpHead) +
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
           "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1188;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
           "a=control:trackID=1\r\n";
}

TransformatParameterEx description(const std::string& sdp, int kind = 3) {
    TransformatParameterEx p(sdp.c_str(), 0);
    p.kind = kind;
    return p;
}

using corvalent_test::h264AccessUnit;
Bytes h264Unit(size_t n, bool key) { return h264AccessUnit(n, key); }

Bytes adtsUnit(size_t n) { return corvalent_test::adtsFrame(n); }

CMediaFrame privateFrame(int type, int enc, const Bytes& payload, uint64_t pts, double utc = 1.7e9) {
    return corvalent_test::makePrivateFrame(type, enc, payload, pts, utc);
}

// Reads until getPacket returns non-zero. One frame object serves all calls, so the bytes of each
// output are copied out before the next call can replace them.
std::vector<Bytes> drain(ITransformat& tf, int index) {
    std::vector<Bytes> out;
    CMediaFrame p;
    while (tf.getPacket(index, p) == 0) out.emplace_back(p.getBuffer(), p.getBuffer() + p.size());
    return out;
}

// Expects 1, the result of a frame that was taken. Tests of refused (-1) or dropped (0) frames
// call putPacket themselves.
std::vector<Bytes> feed(ITransformat& tf, int index, CMediaFrame f) {
    EXPECT_EQ(tf.putPacket(index, f), 1);
    return drain(tf, index);
}

unsigned be16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

// The RTP packets of outputs framed with heads of the given type (1 '$', 2 length).
std::vector<Bytes> rtpPackets(const std::vector<Bytes>& outs, int headType) {
    // One output may hold several packets back to back, so the walk goes from head to head. Type 1
    // has a 4-byte head ('$', channel, 16-bit length), type 2 just the length.
    std::vector<Bytes> pkts;
    const size_t head = headType == 1 ? 4 : 2;
    for (const Bytes& o : outs) {
        size_t off = 0;
        while (off + head <= o.size()) {
            if (headType == 1) {
                EXPECT_EQ(o[off], '$');
            }
            // The length fills the last two bytes of either head, hence head - 2. For the head 24
            // 00 05 B4 that reads 0x05B4, a packet of 1460 bytes.
            const size_t len = be16(&o[off + head - 2]);
            EXPECT_LE(off + head + len, o.size());
            pkts.emplace_back(o.begin() + long(off + head), o.begin() + long(off + head + len));
            off += head + len;
        }
        // The loop also ends when fewer bytes than a head are left; this catches such a stray
        // tail.
        EXPECT_EQ(off, o.size());
    }
    return pkts;
}

// The defaults describe a packet that could not be read: ok is false and the payload type is -1,
// which no real packet has.
struct RtpView {
    bool ok = false;
    int pt = -1;
    bool marker = false;
    unsigned seq = 0;
    bool ext = false;
    unsigned profile = 0;
    Bytes extData;
    size_t payloadOffset = 0;
    size_t payloadLen = 0;
};

// The fixed header fields are passed on as soon as the version is 2, even if the rest turns out
// malformed. Payload and extension data are filled in just for a packet that is sound as a whole,
// and ok tells the two cases apart.
RtpView parseRtp(const Bytes& p) {
    RtpView v;
    const corvalent_test::RtpWire w = corvalent_test::readRtpWire(p);
    if (w.version == 2) {
        v.pt = w.pt;
        v.marker = w.marker;
        v.seq = w.seq;
        v.ext = w.x;
        v.profile = w.profile;
    }
    if (!w.ok) return v;
    v.extData = w.extData;
    v.payloadOffset = w.payloadOffset;
    v.payloadLen = w.payload.size();
    v.ok = true;
    return v;
}

// ---- component ----

TEST(StreamParseCreater, NoFactoryBeforeRegistrationThenOneFactoryForTwoCalls) {
    // In a process of its own (one test per process under ctest), nothing has registered yet.
    if (!Norvi::Component::CComponentHelper::isRegistered(IStreamParseCreater::interfaceName())) {
        // When several tests share one process, an earlier one may have registered the component
        // already, so the empty state is checked only if it still exists.
        EXPECT_EQ(Norvi::Component::CComponentHelper::getComponentFactory("ICorvalentStreamParseCreater"), nullptr);
    }
    LogCapture logs;
    initCorvalentParseCreaterComponent();
    auto* first = Norvi::Component::CComponentHelper::getComponentFactory("ICorvalentStreamParseCreater");
    // A second registration must be harmless. It logs its line again, which is why two are
    // counted, but the lookup afterwards must return the same factory object.
    initCorvalentParseCreaterComponent();
    EXPECT_EQ(logs.countContaining("[FendoliteComponent] initCorvalentParseCreaterComponent \n"), 2u);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Norvi::Component::CComponentHelper::getComponentFactory("ICorvalentStreamParseCreater"), first);
    EXPECT_STREQ(first->serverKind(), "Local");

    auto creater = Norvi::Component::createComponentObject<IStreamParseCreater>(
        IStreamParseCreater::interfaceName(), nullptr);
    ASSERT_TRUE(creater);
    const Norvi::Ostrel::CVersion v = creater->getVersion();
    EXPECT_EQ(v.major(), 1);
    EXPECT_EQ(v.minor(), 0);
    EXPECT_EQ(v.revisionText(), "$Rev: 0 $");
}

// The requested destination and the kind the converter reports can differ: 13 becomes kind 7 with
// HTTP chunks, 17 becomes kind 5 with a single index, and 18 becomes kind 4 with 2-byte length
// heads. The other fields tell these variants apart.
struct CreateCase {
    int src, dst;
    bool made;
    int dstKind;     // the converter's destination kind
    bool http, single;
    int headType;    // "tcpHeadParam" after construction
};

TEST(StreamParseCreater, SourceByDestinationKinds) {
    initCorvalentParseCreaterComponent();
    auto creater = Norvi::Component::createComponentObject<IStreamParseCreater>(
        IStreamParseCreater::interfaceName(), nullptr);
    ASSERT_TRUE(creater);
    const CreateCase cases[] = {
        {0, 2, true, 2, false, false, 1},   {0, 3, true, 3, false, false, 1},  {0, 4, true, 4, false, false, 1},
        {0, 5, true, 5, false, false, 1},   {0, 6, true, 6, false, false, 1},  {0, 7, true, 7, false, false, 1},
        {0, 13, true, 7, true, false, 1},   {0, 15, true, 15, false, false, 1}, {0, 16, true, 16, false, true, 1},
        {0, 17, true, 5, false, true, 1},   {0, 18, true, 4, false, false, 2}, {1, 2, true, 2, false, false, 1},
        {1, 7, true, 7, false, false, 1},   {3, 2, false, 0, false, false, 0}, {6, 0, false, 0, false, false, 0},
        {8, 0, false, 0, false, false, 0},  {15, 0, false, 0, false, false, 0}, {19, 0, false, 0, false, false, 0},
        {-1, 0, false, 0, false, false, 0},
        // Sources 2, 4, 5, 17 and 18 make the RTP receive converter (test_rtp_receive_transformat),
        // 7 the TS one (test_ts_transformat), 16 the JT/T 1078 one (test_rtpjt_transformat).
    };
    for (const CreateCase& c : cases) {
        LogCapture logs;
        TfPtr tf(creater->create(c.src, c.dst));
        ASSERT_EQ(tf != nullptr, c.made) << c.src << " -> " << c.dst;
        if (!c.made) {
            const bool receiveSide = c.src == 2 || c.src == 4 || c.src == 5 || c.src == 7 || c.src == 16 ||
                                     c.src == 17 || c.src == 18;
            if (!receiveSide) {
                // An unknown source kind must leave exactly one log line naming the number,
                // because the caller gets nothing but a null pointer.
                EXPECT_EQ(logs.countContaining("undefined src type: " + std::to_string(c.src) + "\n"), 1u);
            }
            continue;
        }
        // The cast is checked at run time because this test is about which class the factory
        // built. Later tests take that for granted and use static_cast.
        auto* qv = dynamic_cast<CTransformatQV*>(tf.get());
        ASSERT_NE(qv, nullptr);
        EXPECT_EQ(qv->srcPacketType(), static_cast<uint32_t>(c.src));
        EXPECT_EQ(qv->dstPacketType(), static_cast<uint32_t>(c.dstKind)) << c.src << " -> " << c.dst;
        EXPECT_EQ(qv->tsOverHttp(), c.http);
        EXPECT_EQ(qv->singleIndex(), c.single);
        EXPECT_EQ(qv->tcpHeadType(), c.headType);
        // Source 1 must give the interleave class, and source 0 must not.
        EXPECT_EQ(dynamic_cast<CTransformatQVInterleave*>(tf.get()) != nullptr, c.src == 1);
    }
}

TEST(Transformat, FreshTracksAndChannelBinding) {
    TfPtr tf(CTransformat::create(0, 2));
    auto* qv = static_cast<CTransformatQV*>(tf.get());
    TrackInfo t[8];
    // The qualified call reads the base class's record directly, whatever a derived class may add
    // when it reports a track.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(qv->CTransformat::getTrackInfo(i, t[i]), 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(t[i].trackId, -1);
        EXPECT_EQ(t[i].rtpTime, t[0].rtpTime) << "one start value for all tracks";
        // The first sequence number is the low half of the random-looking start time, so both
        // follow from one value. The same rule turns a start of 70000 into 4464 further down.
        EXPECT_EQ(t[i].seq, static_cast<uint16_t>(t[0].rtpTime & 0xFFFF));
        for (int j = 0; j < i; ++j) EXPECT_NE(t[i].ssrc, t[j].ssrc);
    }
    EXPECT_EQ(tf->setTrack2Channel(1, 2), 0);
    // Binding the same track again reports success but changes nothing: track 1 keeps channel 2
    // from the first call, as the check below shows.
    EXPECT_EQ(tf->setTrack2Channel(1, 6), 0);
    TrackInfo one;
    qv->CTransformat::getTrackInfo(1, one);
    EXPECT_EQ(one.channel, 2u);
    EXPECT_EQ(one.trackId, 1);
    LogCapture logs;
    EXPECT_EQ(tf->setTrack2Channel(8, 0), -1);
    EXPECT_EQ(logs.countContaining("invalid trackId:8"), 1u);
}

// Three outcomes are kept apart here: -1 for an empty frame or a track index outside 0 to 7, and 0
// for a good frame that arrives before setParameter has made a parser. The latter is no error, but
// nothing can be read afterwards.
TEST(Transformat, InputStepFailuresAndMissingParser) {
    TfPtr tf(CTransformat::create(0, 2));
    CMediaFrame empty;
    EXPECT_EQ(tf->putPacket(0, empty), -1);
    CMediaFrame f = privateFrame('I', 2, h264Unit(100, true), 0);
    {
        LogCapture logs;
        EXPECT_EQ(tf->putPacket(8, f), -1);
        EXPECT_EQ(logs.countContaining("invalid trackId:8"), 1u);
    }
    EXPECT_EQ(tf->putPacket(0, f), 0) << "no parser yet: dropped without fault";
    CMediaFrame out = f;
    EXPECT_EQ(tf->getPacket(0, out), -1);
}

// ---- options ----

struct OptionCase {
    // The length is passed to setOption on its own, apart from the size of value. A row can thus
    // announce a wrong length while the memory behind it is large enough.
    const char* key;
    Bytes value;
    int length;
    int result;
    const char* log;  // fragment expected in the log, or ""
};

// The four bytes are in host order, the way an int passed by address would lie in memory.
Bytes i32(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Each row gets a fresh converter, so no earlier option can colour its result. Note the rows that
// return 0 without effect: a negative PKTSIZE, the lower-case "pktsize" (keys are case-sensitive)
// and a key nobody knows. Time zones are tested at the edge, where 39 is taken and 40 refused.
TEST(TransformatOptions, TableOfKeysLengthsAndValues) {
    const OptionCase cases[] = {
        {"PKTSIZE", i32(-5), 4, 0, ""},
        {"PKTSIZE", i32(1400), 2, -1, "invalid PKTSIZE len:2"},
        {"pktsize", i32(900), 4, 0, ""},
        {"timeZome", i32(40), 4, -1, "Set Time Zone Error: timeZoneSeq=40!"},
        {"timeZome", i32(39), 4, 0, ""},
        {"SetRtpNonstandard", {1, 0, 0, 0}, 4, -1, "invalid SetRtpNonstandard len:4"},
        {"recvFrameRateStat", {1, 0}, 2, -1, "invalid recvFrameRateStat len:2"},
        {"KeyFrameExtra", {1, 0, 0, 0}, 4, -1, "invalid SrtpEnable len:4"},
        {"remoteTimeInfo", Bytes(104, 0), 100, -1, "invalid RemoteTimeInfo len:100"},
        {"utcSupport", {1, 0}, 2, -1, "invalid utcSupport len:2"},
        {"extHeader", {1}, 1, -1, "invalid extHeader len:1"},
        {"rtp_pts_ratio", Bytes(8, 0), 4, -1, "invalid rtp_pts_ratio len:4"},
        {"rtp_pts_ratio", Bytes(8, 0), 8, 0, ""},
        {"InitFrameUtc", Bytes(8, 1), 4, -1, "invalid InitFrameUtc len:4"},
        {"rtpptsInitProc", Bytes(8, 0), 8, -1, "invalid rtpptsInitProc len:8"},
        {"noSuchKey", {1}, 1, 0, ""},
    };
    for (const OptionCase& c : cases) {
        TfPtr tf(CTransformat::create(0, 2));
        auto* qv = static_cast<CTransformatQV*>(tf.get());
        LogCapture logs;
        Bytes v = c.value;
        EXPECT_EQ(tf->setOption(c.key, v.data(), c.length), c.result) << c.key << " len " << c.length;
        if (*c.log) {
            EXPECT_EQ(logs.countContaining(c.log), 1u) << c.key;
        }
        // No row holds a packet size that may take effect, so the default of 1460 must survive all
        // of them, including those that return 0.
        EXPECT_EQ(qv->packetSize(), 1460) << c.key << ": the packet size is untouched";
    }
    // Values that are taken.
    TfPtr tf(CTransformat::create(0, 2));
    auto* qv = static_cast<CTransformatQV*>(tf.get());
    Bytes v = i32(1400);
    EXPECT_EQ(tf->setOption("PKTSIZE", v.data(), 4), 0);
    EXPECT_EQ(qv->packetSize(), 1400);
    v = i32(39);
    EXPECT_EQ(tf->setOption("timeZome", v.data(), 4), 0);
    EXPECT_EQ(qv->timeZone(), 39);
    v = i32(2);
    // The value 2 is accepted without an error, yet the flag stays 0; the value 1 sets it. A
    // return of 0 is therefore no proof that an option took hold.
    EXPECT_EQ(tf->setOption("extHeader", v.data(), 4), 0);
    EXPECT_EQ(qv->extHeaderFlag(), 0);
    v = i32(1);
    EXPECT_EQ(tf->setOption("extHeader", v.data(), 4), 0);
    EXPECT_EQ(qv->extHeaderFlag(), 1);
    RemoteTimeInfo rti;
    rti.timeZoneIndex = 7;
    rti.valid = 1;
    EXPECT_EQ(tf->setOption("remoteTimeInfo", &rti, sizeof(rti)), 0);
    EXPECT_EQ(qv->remoteTimeInfo().timeZoneIndex, 7);
    LogCapture logs;
    // A null value and a null key are refused alike, each with the same log line, which makes the
    // two counted below.
    EXPECT_EQ(tf->setOption("PKTSIZE", nullptr, 4), -1);
    EXPECT_EQ(tf->setOption(nullptr, v.data(), 4), -1);
    EXPECT_EQ(logs.countContaining("invalid parameter\n"), 2u);
}

TEST(TransformatOptions, KeyFrameExtraIgnoredForWholeFrameRtp) {
    uint8_t on = 1;
    TfPtr five(CTransformat::create(0, 5));
    // For destination 5 the option returns 0 but is not stored, so a caller can set it without
    // knowing the destination. Destination 2 stores it.
    EXPECT_EQ(five->setOption("KeyFrameExtra", &on, 1), 0);
    EXPECT_EQ(static_cast<CTransformat*>(five.get())->keyFrameExtra(), 0);
    TfPtr two(CTransformat::create(0, 2));
    EXPECT_EQ(two->setOption("KeyFrameExtra", &on, 1), 0);
    EXPECT_EQ(static_cast<CTransformat*>(two.get())->keyFrameExtra(), 1);
}

// A plain function cannot capture, so its calls are counted in a global. The test resets the
// counter before use.
int g_procCalls = 0;
// Receives zeroed start values and replaces them through the references. 70000 is chosen above
// 65535 so that the cut to a 16-bit sequence number can be seen.
void startAt70000(unsigned int& start, unsigned long long& rel, int zero) {
    ++g_procCalls;
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(zero, 0);
    start = 70000;
    rel = 5000;
}

TEST(TransformatOptions, CallableOptionTakesACallable) {
    TfPtr tf(CTransformat::create(0, 2));
    auto* qv = static_cast<CTransformatQV*>(tf.get());
    g_procCalls = 0;
    RtpPtsInitProc proc(&startAt70000);
    // A bare function pointer is no callable record: refused, not called.
    void (*raw)(unsigned int&, unsigned long long&, int) = &startAt70000;
    EXPECT_EQ(tf->setOption("rtpptsInitProc", &raw, sizeof(raw)), -1);
    EXPECT_EQ(g_procCalls, 0);
    // Unlike the bare pointer, an empty callable has the right size, so setOption returns 0. It
    // must still notice that there is nothing to call.
    RtpPtsInitProc none;
    EXPECT_EQ(tf->setOption("rtpptsInitProc", &none, sizeof(none)), 0);
    EXPECT_EQ(g_procCalls, 0) << "an empty callable is ignored";
    // The callable runs inside setOption, once for the converter and not once per track, and its
    // start value goes to all eight tracks.
    EXPECT_EQ(tf->setOption("rtpptsInitProc", &proc, sizeof(proc)), 0);
    EXPECT_EQ(g_procCalls, 1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(qv->trackRecord(i).rtpTime, 70000u);
        // 70000 - 65536 = 4464, the low 16 bits of the start time.
        EXPECT_EQ(qv->trackRecord(i).seq, 4464u);
    }
    EXPECT_EQ(qv->initRelativePts(), 5000u);
    // The packers take the start values and the relative time stamp at the next description.
    ASSERT_EQ(tf->setParameter(description(sdpVideoAudio())), 0);
    // The frame's time stamp equals the relative start of 5000, so no time has passed and the
    // first packet must carry the RTP time 70000 itself. Bytes 2 and 3 of the packet are the
    // sequence number, bytes 4 to 7 the time stamp.
    const std::vector<Bytes> pkts = rtpPackets(feed(*tf, 0, privateFrame('I', 2, h264Unit(50, true), 5000)), 1);
    ASSERT_FALSE(pkts.empty());
    EXPECT_EQ(be16(&pkts[0][2]), 4464u);
    EXPECT_EQ((uint32_t(pkts[0][4]) << 24 | uint32_t(pkts[0][5]) << 16 | uint32_t(pkts[0][6]) << 8 | pkts[0][7]),
              70000u);
}

// ---- per-kind framing ----

TEST(TransformatPV, OutputFramingPerDestinationKind) {
    // A single 3000-byte key picture goes through each destination kind, and what comes out is
    // recognised by its framing alone: RTP heads, TS sync bytes, the PS pack header, an HTTP chunk
    // or the JT/T 1078 mark.
    struct Case {
        int dst;
        const char* what;
    };
    const Case cases[] = {{2, "rtp $"}, {7, "ts"}, {13, "ts http"}, {6, "ps"}, {3, "ts over rtp"},
                          {4, "ps over rtp"}, {18, "ps over rtp, length heads"}, {16, "jt1078"}, {5, "whole frames"},
                          {15, "payload only"}};
    for (const Case& c : cases) {
        TfPtr tf(CTransformat::create(0, c.dst));
        TransformatParameterEx d = description(sdpVideoAudio());
        // Just this kind refuses a description that lacks these fields; the others are given one
        // without them.
        if (c.dst == 16) {
            d.psOption = 2;             // JT/T 1078 logical channel
            d.psValue = 13912345678ull;  // and the terminal's SIM number
        }
        ASSERT_EQ(tf->setParameter(d), 0) << c.what;
        CMediaFrame key = privateFrame('I', 2, h264Unit(3000, true), 40);
        // Copied before the frame is fed, so the comparison for kind 5 does not depend on what the
        // converter does to the frame's own buffer.
        const Bytes keyBytes(key.getBuffer(), key.getBuffer() + key.size());
        const std::vector<Bytes> outs = feed(*tf, 0, key);
        ASSERT_FALSE(outs.empty()) << c.what;
        // The stream checks below look at the bytes in a row, since how a multiplexer splits them
        // over outputs is not what is tested here.
        Bytes all;
        for (const Bytes& o : outs) all.insert(all.end(), o.begin(), o.end());
        switch (c.dst) {
            case 2:
            case 5:
            case 15: {
                const std::vector<Bytes> pkts = rtpPackets(outs, 1);
                ASSERT_GE(pkts.size(), 3u) << c.what << ": a 3000-byte picture is cut";
                Bytes payload;
                for (size_t i = 0; i < pkts.size(); ++i) {
                    const RtpView v = parseRtp(pkts[i]);
                    ASSERT_TRUE(v.ok);
                    EXPECT_EQ(v.pt, 96);
                    // For video the marker closes the picture, so the last packet alone has it.
                    // The sequence numbers start at an arbitrary value and may wrap within the
                    // picture, hence the mask in the next check.
                    EXPECT_EQ(v.marker, i + 1 == pkts.size()) << c.what;
                    EXPECT_EQ(v.seq, (parseRtp(pkts[0]).seq + i) & 0xFFFF);
                    payload.insert(payload.end(), pkts[i].begin() + long(v.payloadOffset), pkts[i].end());
                }
                if (c.dst == 5) {
                    EXPECT_EQ(payload, keyBytes) << "the whole private frame, cut in equal parts";
                }
                if (c.dst == 2) {
                    // Without extension the payload starts at byte 12, right after the fixed RTP
                    // header. The low five bits of that first byte are the H.264 NAL unit type,
                    // and 7 is a sequence parameter set.
                    EXPECT_EQ(pkts[0][12] & 0x1F, 7) << "SPS first, as its own NAL unit";
                }
                break;
            }
            case 7:
            case 6:
            case 3:
            case 4:
            case 18:
            case 16:
            case 13: {
                if (c.dst == 7) {
                    // Transport stream packets are 188 bytes long and each begins with the sync
                    // byte 0x47, so output that is cut wrongly shows up at one of these offsets.
                    ASSERT_EQ(all.size() % 188, 0u);
                    for (size_t i = 0; i < all.size(); i += 188) EXPECT_EQ(all[i], 0x47);
                } else if (c.dst == 13) {
                    const std::string s(all.begin(), all.end());
                    const size_t crlf = s.find("\r\n");
                    ASSERT_NE(crlf, std::string::npos);
                    // An HTTP chunk is its length in hex, CRLF, the data and CRLF again. For one
                    // TS packet that is "bc", so 2 + 2 + 188 + 2 = 194 bytes in all. A second
                    // chunk in the output would break the size check below.
                    const size_t len = std::stoul(s.substr(0, crlf), nullptr, 16);
                    EXPECT_EQ(s.size(), crlf + 2 + len + 2) << "one HTTP chunk";
                    EXPECT_EQ(len % 188, 0u);
                    EXPECT_EQ(static_cast<uint8_t>(s[crlf + 2]), 0x47);
                } else if (c.dst == 6) {
                    ASSERT_GE(all.size(), 4u);
                    // 00 00 01 BA is the start code of an MPEG program stream pack header, with
                    // which the output must begin. The PS over RTP kinds are held to the same four
                    // bytes once their packets are joined.
                    EXPECT_EQ(Bytes(all.begin(), all.begin() + 4), (Bytes{0, 0, 1, 0xBA}));
                } else if (c.dst == 16) {
                    ASSERT_GE(all.size(), 4u);
                    EXPECT_EQ(Bytes(all.begin(), all.begin() + 4), (Bytes{0x30, 0x31, 0x63, 0x64}));
                } else {
                    const std::vector<Bytes> pkts = rtpPackets(outs, c.dst == 18 ? 2 : 1);
                    ASSERT_FALSE(pkts.empty());
                    Bytes stream;
                    for (const Bytes& p : pkts) {
                        const RtpView v = parseRtp(p);
                        ASSERT_TRUE(v.ok);
                        // 33 is the static RTP payload type of MPEG transport streams, used here
                        // in place of the description's number. The program stream kinds keep 96.
                        EXPECT_EQ(v.pt, c.dst == 3 ? 33 : 96) << c.what;
                        stream.insert(stream.end(), p.begin() + long(v.payloadOffset), p.end());
                    }
                    if (c.dst == 3) {
                        ASSERT_EQ(stream.size() % 188, 0u);
                        EXPECT_EQ(stream[0], 0x47);
                    } else {
                        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0, 0, 1, 0xBA}));
                    }
                }
                break;
            }
        }
    }
}

// The description's channel count and sample size reach the packer: each
// packet of a sample-based audio frame carries the timestamp of its first sample.
TEST(TransformatPV, SampleAudioPacketsTimedFromTheDescription) {
    // The frame size is channels times bytes per sample: 2 x 2 = 4 for the stereo L16 row, 1 for
    // the two G.711 rows. It is the divisor that turns payload bytes into clock ticks.
    const struct {
        const char* rtpmap;
        int code;          // private-frame audio code
        size_t frameBytes;  // one sample of every channel
    } cases[] = {{"L16/44100/2", 16, 4}, {"PCMA/8000", 14, 1}, {"PCMU/8000", 10, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtpmap);
        const std::string sdp = std::string(kSdpHead) + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 " + c.rtpmap +
                                "\r\na=control:trackID=0\r\n";
        TfPtr tf(CTransformat::create(0, 2));
        ASSERT_EQ(tf->setParameter(description(sdp)), 0);
        Bytes samples(4000);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7);
        const std::vector<Bytes> pkts = rtpPackets(feed(*tf, 0, privateFrame('A', c.code, samples, 40)), 1);
        ASSERT_GT(pkts.size(), 2u);
        const auto ts = [](const Bytes& p) {
            return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
        };
        size_t before = 0;
        for (size_t i = 0; i < pkts.size(); ++i) {
            const RtpView v = parseRtp(pkts[i]);
            ASSERT_TRUE(v.ok);
            // The clock moves on by samples, not bytes. If 1400 bytes went before a packet, it
            // must be 350 ticks after the first for stereo L16 and 1400 ticks for PCMA. The
            // unsigned difference stays right when the random start value wraps.
            EXPECT_EQ(ts(pkts[i]) - ts(pkts[0]), before / c.frameBytes) << i;
            // Audio marks the first packet, while a video picture marks its last one.
            EXPECT_EQ(v.marker, i == 0) << "the talkspurt's first packet";
            before += v.payloadLen;
        }
        // The payloads together must come to the 4000 bytes put in, so no sample was dropped or
        // sent twice at a packet border.
        EXPECT_EQ(before, samples.size());
    }
}

// A JT/T 1078 packet names its terminal: without a SIM number the
// description is refused, before any packet could name none.
TEST(TransformatPV, Jt1078NeedsTheSimNumber) {
    TfPtr tf(CTransformat::create(0, 16));
    LogCapture logs;
    EXPECT_EQ(tf->setParameter(description(sdpVideoAudio())), -1);
    EXPECT_EQ(logs.countContaining("needs the SIM number"), 1u);
    // The same description with a channel and a SIM number is accepted. It goes to a new
    // converter, so the result cannot hang on the refusal before it.
    TransformatParameterEx d = description(sdpVideoAudio());
    d.psOption = 1;
    d.psValue = 13912345678ull;
    TfPtr good(CTransformat::create(0, 16));
    EXPECT_EQ(good->setParameter(d), 0);
}

TEST(TransformatPV, MultiplexerCodecChecks) {
    TfPtr ts(CTransformat::create(0, 7));
    ASSERT_EQ(ts->setParameter(description(sdpVideoAudio())), 0);
    LogCapture logs;
    CMediaFrame g711 = privateFrame('A', 14, Bytes(160, 0xD5), 0);
    // G.711 A-law is refused on the transport stream but taken by PS over RTP below, so the codec
    // check depends on the destination kind and not on the codec alone.
    EXPECT_EQ(ts->putPacket(1, g711), -1);
    EXPECT_EQ(logs.countContaining("G711A only support rtpps"), 1u);
    CMediaFrame w = privateFrame('W', 0, Bytes(10, 1), 0);
    EXPECT_EQ(ts->putPacket(0, w), -1);
    CMediaFrame h264 = privateFrame('I', 2, h264Unit(100, true), 0);
    // After two refused frames the converter must still take a good one: a refusal leaves it
    // usable.
    EXPECT_EQ(ts->putPacket(0, h264), 1);
    drain(*ts, 5);  // any index reads the parser of index 0

    TfPtr psRtp(CTransformat::create(0, 4));
    const std::string alaw = std::string(kSdpHead) +
                             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                             "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
    ASSERT_EQ(psRtp->setParameter(description(alaw)), 0);
    CMediaFrame g711b = privateFrame('A', 14, Bytes(160, 0xD5), 0);
    EXPECT_EQ(psRtp->putPacket(1, g711b), 1) << "PS over RTP takes G.711 A-law";
    const std::vector<Bytes> pkts = rtpPackets(drain(*psRtp, 1), 1);
    ASSERT_FALSE(pkts.empty());
    // The audio has payload type 8 in the description, yet the packets carry 96. What travels is
    // the multiplexed stream, so audio and video share one payload type.
    EXPECT_EQ(parseRtp(pkts[0]).pt, 96);
}

// ---- header extensions ----

TEST(TransformatPV, HeaderExtensionsFollowTheirOptionsBothWays) {
    // The probe class is built directly and not through create(), because forceTimeZone is needed
    // further down.
    ProbeQV tf(2);
    ASSERT_EQ(tf.setParameter(description(sdpVideoAudio())), 0);
    // The first packet of the frame; every packet of it carries the same element.
    auto firstExt = [&](uint64_t pts, int type = 'P') {
        const std::vector<Bytes> pkts = rtpPackets(feed(tf, 0, privateFrame(type, 2, h264Unit(40, type == 'I'), pts)), 1);
        EXPECT_EQ(pkts.size(), 3u);
        const RtpView first = parseRtp(pkts.at(0));
        for (const Bytes& p : pkts) {
            const RtpView v = parseRtp(p);
            EXPECT_EQ(v.ext, first.ext);
            EXPECT_EQ(v.extData, first.extData);
        }
        return first;
    };
    EXPECT_FALSE(firstExt(0, 'I').ext);
    uint8_t on = 1, off = 0;
    tf.setOption("rtpExtraNtp", &on, 1);
    RtpView v = firstExt(40);
    EXPECT_TRUE(v.ext);
    EXPECT_EQ(v.profile, 0xABADu);
    ASSERT_EQ(v.extData.size(), 12u);
    // The element is 12 bytes: an 8-byte time, then four bytes that stay zero for this option. The
    // replay element has the same length but uses those last bytes, and a different profile.
    EXPECT_EQ(Bytes(v.extData.begin() + 8, v.extData.end()), Bytes(4, 0));
    tf.setOption("rtpExtraNtp", &off, 1);
    EXPECT_FALSE(firstExt(80).ext) << "turned off: no NTP element any more";

    tf.setOption("onvifPlayBack", &on, 1);
    v = firstExt(120);
    EXPECT_EQ(v.profile, 0xABACu);
    // A failed step sends nothing of the previous frame's element.
    tf.forceTimeZone(55);
    LogCapture logs;
    v = firstExt(160);
    EXPECT_FALSE(v.ext);
    EXPECT_GE(logs.countContaining("Time Zone Error: timeZoneSeq=55!"), 1u);
    // Nothing is latched by the failure: with a valid zone the next frame carries the element
    // again, without setting the option anew.
    tf.forceTimeZone(0);
    EXPECT_TRUE(firstExt(200).ext);
    tf.setOption("onvifPlayBack", &off, 1);
    EXPECT_FALSE(firstExt(240).ext);
}

TEST(TransformatPV, ReplayExtensionBits) {
    TfPtr tf(CTransformat::create(0, 2));
    uint8_t on = 1;
    tf->setOption("onvifPlayBack", &on, 1);
    TransformatParameterEx d = description(sdpVideoAudio());
    // Play sequence 300 does not fit the single byte it has in the extension, where it must appear
    // as 300 - 256 = 44.
    d.extParam[0] = 300;
    ASSERT_EQ(tf->setParameter(d), 0);
    EXPECT_EQ(static_cast<CTransformatQV*>(tf.get())->playSeq(), 300u);
    struct Step {
        int type;
        double utc;
        unsigned flag;
        unsigned byte12;
    };
    // The steps run through one converter in this order, as some bits depend on the frame before.
    // 0x80 marks a key frame and 0x20 a gap: 40 ms between frames sets nothing, the 1.5 s from
    // 1000.08 to 1001.58 does. Frame flag 1 gives 0x40 and 0x10 together.
    const Step steps[] = {
        {'I', 1000.0, 0, 0x80 | 0x20},  // first: the sequence byte changes from 0, and a gap
        {'P', 1000.04, 0, 0x00},
        {'P', 1000.08, 1, 0x40 | 0x10},
        {'P', 1001.58, 0, 0x20},        // 1.5 s later
        {'I', 1001.62, 0, 0x80},
    };
    for (const Step& s : steps) {
        CMediaFrame f = privateFrame(s.type, 2, h264Unit(30, s.type == 'I'), 0, s.utc);
        f.setFrameFlag(s.flag);
        const std::vector<Bytes> pkts = rtpPackets(feed(*tf, 0, f), 1);
        const RtpView v = parseRtp(pkts.at(0));
        ASSERT_EQ(v.profile, 0xABACu);
        ASSERT_EQ(v.extData.size(), 12u);
        EXPECT_EQ(v.extData[8], s.byte12) << s.utc;
        EXPECT_EQ(v.extData[9], 44) << "300 modulo 256";
        // The first four bytes are whole seconds in network order, counted from 1900 as in NTP.
        // The frame time counts from 1970, so 2208988800 is added: 1000.0 becomes 2208989800.
        const uint32_t secs = (uint32_t(v.extData[0]) << 24) | (uint32_t(v.extData[1]) << 16) |
                              (uint32_t(v.extData[2]) << 8) | v.extData[3];
        EXPECT_EQ(secs, static_cast<uint32_t>(static_cast<uint64_t>(s.utc) + 2208988800u));
    }
}

TEST(TransformatPV, KeyFrameHeadBeforeKeyFramesOnly) {
    TfPtr tf(CTransformat::create(0, 2));
    uint8_t on = 1;
    tf->setOption("KeyFrameExtra", &on, 1);
    ASSERT_EQ(tf->setParameter(description(sdpVideoAudio())), 0);
    std::vector<Bytes> pkts = rtpPackets(feed(*tf, 0, privateFrame('I', 2, h264Unit(40, true), 0)), 1);
    // The key-frame element travels in an RTP packet of its own, with an empty payload, ahead of
    // the picture. A receiver that ignores extensions loses no picture data.
    ASSERT_GE(pkts.size(), 2u);
    RtpView head = parseRtp(pkts[0]);
    EXPECT_TRUE(head.ext);
    EXPECT_EQ(head.profile, 0xBEDEu);
    EXPECT_EQ(head.extData, (Bytes{0xE0, 0x05, 0x00, 0x00}));
    EXPECT_EQ(head.payloadLen, 0u);
    EXPECT_EQ(parseRtp(pkts[1]).pt, 96);
    EXPECT_FALSE(parseRtp(pkts[1]).ext) << "the picture's own packets carry no element";
    pkts = rtpPackets(feed(*tf, 0, privateFrame('P', 2, h264Unit(40, false), 40)), 1);
    // The same number of packets as any small picture without an element, so nothing is sent ahead
    // of a P frame.
    ASSERT_EQ(pkts.size(), 3u);
    for (const Bytes& p : pkts) EXPECT_FALSE(parseRtp(p).ext);
}

// A new description keeps the key-frame element, whichever per-frame element is on
// beside it (the per-frame step hands the record to the encoder on every frame).
TEST(TransformatPV, KeyFrameHeadSurvivesANewDescription) {
    struct Case {
        int dst;
        const char* option;
    };
    const Case cases[] = {{2, "rtpExtraNtp"}, {2, "onvifPlayBack"}, {15, "onvifPlayBack"}, {2, "rtpExtraOperId"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " to " + std::to_string(c.dst));
        TfPtr tf(CTransformat::create(0, c.dst));
        uint8_t on = 1;
        ASSERT_EQ(tf->setOption("KeyFrameExtra", &on, 1), 0);
        ASSERT_EQ(tf->setOption(c.option, &on, 1), 0);
        // Kind 2 with the update flag: the replay converter applies a second description too.
        TransformatParameterEx d = description(sdpVideoAudio(), 2);
        d.update = 1;
        uint64_t pts = 0;
        // The first round sets the description, the other two replace it while the converter runs.
        // The time stamps keep rising across rounds, as in a live stream.
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(tf->setParameter(d), 0);
            // The second key frame, after a P frame, shows that the element comes back within a
            // round and is not sent just once after each description.
            for (int type : {'I', 'P', 'I'}) {
                const std::vector<Bytes> pkts =
                    rtpPackets(feed(*tf, 0, privateFrame(type, 2, h264Unit(40, type == 'I'), pts)), 1);
                pts += 40;
                ASSERT_FALSE(pkts.empty());
                const RtpView first = parseRtp(pkts[0]);
                if (type == 'I') {
                    EXPECT_GE(pkts.size(), 2u);
                    EXPECT_EQ(first.profile, 0xBEDEu) << "round " << round;
                    EXPECT_EQ(first.payloadLen, 0u) << "round " << round;
                } else {
                    // A P frame may carry the per-frame element switched on beside this one, so
                    // the check is on the profile and not on the absence of an extension.
                    EXPECT_NE(first.profile, 0xBEDEu);
                }
            }
        }
    }
}

// ---- RTCP sender counters ----

TEST(TransformatPV, SenderCountersArePacketsSentAndPayloadOctets) {
    // The counters must come out the same whether a 4-byte or a 2-byte head precedes each packet,
    // as those heads are no part of RTP and must not be counted.
    for (int headType : {1, 2}) {
        TfPtr tf(CTransformat::create(0, 2));
        int pkt = 1000;
        // The small packet size, with frames of 2500 to 4165 bytes, makes sure that each frame is
        // cut into several packets.
        tf->setOption("PKTSIZE", &pkt, 4);
        tf->setOption("tcpHeadParam", &headType, 4);
        uint8_t on = 1;
        tf->setOption("KeyFrameExtra", &on, 1);
        ASSERT_EQ(tf->setParameter(description(sdpVideoAudio())), 0);
        uint32_t packets = 0, octets = 0;
        for (int i = 0; i < 6; ++i) {
            CMediaFrame f = privateFrame(i % 3 == 0 ? 'I' : 'P', 2, h264Unit(2500 + 333 * i, i % 3 == 0), 40 * i);
            ASSERT_EQ(tf->putPacket(0, f), 1);
            // A new frame object per call: every packet still counts once.
            for (;;) {
                CMediaFrame out;
                if (tf->getPacket(0, out) != 0) break;
                for (const Bytes& p : rtpPackets({Bytes(out.getBuffer(), out.getBuffer() + out.size())}, headType)) {
                    const RtpView v = parseRtp(p);
                    ASSERT_TRUE(v.ok);
                    ++packets;
                    // RFC 3550 counts payload octets without header or padding. An empty key-frame
                    // packet thus adds one to the packets and nothing to the octets.
                    octets += static_cast<uint32_t>(v.payloadLen);
                }
            }
        }
        TrackInfo info;
        ASSERT_EQ(tf->getTrackInfo(0, info), 0);
        EXPECT_EQ(info.packetCount, packets) << "head type " << headType;
        EXPECT_EQ(info.octetCount, octets) << "head type " << headType;
        // Guards against a hollow pass: six frames must have given more than two packets each on
        // average, so the equalities above compare real numbers.
        EXPECT_GT(packets, 12u);
    }
}

// ---- stream description ----

std::string sdpAudioPayloads() {
    return std::string(kSdpHead) +
           "m=audio 0 RTP/AVP 8 97 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
           "a=rtpmap:0 PCMU/8000\r\na=control:trackID=0\r\n";
}

TEST(TransformatPV, NewDescriptionReplacesThePayloadList) {
    TfPtr tf(CTransformat::create(0, 2));
    auto* qv = static_cast<CTransformatQV*>(tf.get());
    ASSERT_EQ(tf->setParameter(description(sdpAudioPayloads())), 0);
    ASSERT_EQ(qv->audioPayloads(0).size(), 3u);
    // Applying the same description twice must leave three entries, not six: the list is replaced,
    // not extended.
    ASSERT_EQ(tf->setParameter(description(sdpAudioPayloads())), 0);
    EXPECT_EQ(qv->audioPayloads(0).size(), 3u);
    EXPECT_FALSE(qv->audioExamined(0));
    EXPECT_EQ(qv->audioPayloads(0)[1].pt, 97);
    EXPECT_EQ(qv->audioPayloads(0)[1].sampleRate, 48000u);
    EXPECT_EQ(qv->audioPayloads(0)[1].realType, 26);
}

// A private frame built by hand: type and subtype bytes, extension items as given, then the payload.
CMediaFrame handFrame(uint8_t typeByte, uint8_t subType, int mediaType, const Bytes& items, const Bytes& payload) {
    Bytes f(24);
    std::memcpy(f.data(), "TOLM", 4);
    f[4] = typeByte;
    f[5] = subType;
    f[22] = static_cast<uint8_t>(items.size());
    f.insert(f.end(), items.begin(), items.end());
    f.insert(f.end(), payload.begin(), payload.end());
    // The trailer is counted before it is appended: 4 item bytes and 100 payload bytes give 24 + 4
    // + 100 + 8 = 136. The total is stored little-endian at bytes 12 to 15 and again at the end of
    // the trailer.
    const uint32_t total = static_cast<uint32_t>(f.size() + 8);
    for (int i = 0; i < 4; ++i) f[12 + i] = static_cast<uint8_t>(total >> (8 * i));
    // The checksum covers the 23 bytes before it, so it must come after the type, the item size
    // and the total have been written.
    f[23] = bytesum8(f.data(), 23);
    // Adding 0x20 turns the upper-case letters of the head's mark into lower case, so the trailer
    // mark differs from the one at the start.
    const uint8_t trailer[8] = {'T' + 0x20, 'O' + 0x20, 'L' + 0x20, 'M' + 0x20,
                                static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                                static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 24)};
    f.insert(f.end(), trailer, trailer + 8);
    CMediaFrame m(static_cast<unsigned>(f.size()), 0);
    // The constructor takes the capacity; resize then sets how many bytes the frame counts as
    // present.
    m.resize(static_cast<unsigned>(f.size()));
    std::memcpy(m.getBuffer(), f.data(), f.size());
    m.setType(mediaType);
    return m;
}

CMediaFrame handAudioFrame(const Bytes& items, const Bytes& payload) {
    return handFrame(0xF0, 0, 'A', items, payload);
}

// The scan must step from item to item by length and not search for the tag. In the first row a
// search would stop at byte 2 and choose A-law, payload type 8; stepping over the 8-byte item
// finds AAC and chooses 97.
TEST(TransformatPV, AudioItemScanWalksItems) {
    const uint8_t code8k = freq2freqcode(8000);
    const uint8_t code48k = freq2freqcode(48000);
    struct Case {
        const char* what;
        Bytes items;
        int pt;          // payload type afterwards
        bool chosen;
        const char* log;
    };
    const Case cases[] = {
        // Inside an 8-byte item sit the bytes of an A-law 0x83; the real item says AAC at 48 kHz.
        {"tag bytes inside another item", {0x84, 0, 0x83, 1, 14, code8k, 0, 0, 0x83, 1, 26, code48k}, 97, true, ""},
        {"A-law item first", {0x83, 1, 14, code8k}, 8, true, ""},
        {"extended item", {0x96, 1, 0, 0, 0x8C, 6, 0, 26, code48k, 0}, 97, true, ""},
        {"item cut by the end of the run", {0x96, 1, 0, 0, 0x83, 1}, 8, false, "parseAudioInfo error len"},
    };
    for (const Case& c : cases) {
        TfPtr tf(CTransformat::create(0, 2));
        auto* qv = static_cast<CTransformatQV*>(tf.get());
        ASSERT_EQ(tf->setParameter(description(sdpAudioPayloads())), 0);
        LogCapture logs;
        CMediaFrame f = handAudioFrame(c.items, adtsUnit(100));
        tf->putPacket(0, f);
        drain(*tf, 0);
        TRtpSendParam p;
        qv->streamParser(0)->GetRtpSendParam(p);
        EXPECT_EQ(p.pt, c.pt) << c.what;
        // The track counts as examined even when the scan failed, so the flag alone does not say
        // that a payload was chosen; the empty list does.
        EXPECT_TRUE(qv->audioExamined(0));
        if (*c.log) {
            EXPECT_EQ(logs.countContaining(c.log), 1u) << c.what;
        }
        // A chosen payload empties the list; the next frame is not examined.
        EXPECT_EQ(qv->audioPayloads(0).empty(), c.chosen) << c.what;
    }
}

// A payload chosen from the frame's audio item brings its own sample layout.
TEST(TransformatPV, ChosenAudioPayloadBringsItsSampleLayout) {
    // AAC comes first, so the track starts with a sample size of 0, meaning no fixed layout. Both
    // cases then move to a sample-based payload, which would be timed wrongly if that 0 stayed
    // behind.
    const std::string sdp = std::string(kSdpHead) +
                            "m=audio 0 RTP/AVP 97 98 8\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
                            "a=rtpmap:98 L16/8000/2\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=0\r\n";
    const uint8_t code8k = freq2freqcode(8000);
    const struct {
        uint8_t code;
        int pt, channels, sampleBytes;
    } cases[] = {{16, 98, 2, 2}, {14, 8, 1, 1}};
    for (const auto& c : cases) {
        TfPtr tf(CTransformat::create(0, 2));
        auto* qv = static_cast<CTransformatQV*>(tf.get());
        ASSERT_EQ(tf->setParameter(description(sdp)), 0);
        TRtpSendParam p;
        qv->streamParser(0)->GetRtpSendParam(p);
        EXPECT_EQ(p.sampleBytes, 0) << "AAC first";
        CMediaFrame f = handAudioFrame({0x83, 1, c.code, code8k}, Bytes(400, 0x11));
        tf->putPacket(0, f);
        drain(*tf, 0);
        qv->streamParser(0)->GetRtpSendParam(p);
        EXPECT_EQ(p.pt, c.pt);
        EXPECT_EQ(p.channels, c.channels) << c.pt;
        EXPECT_EQ(p.sampleBytes, c.sampleBytes) << c.pt;
    }
}

TEST(TransformatPV, TelephoneEventSwitchesThePayloadAndBack) {
    const std::string sdp = std::string(kSdpHead) +
                            "m=audio 0 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\na=control:trackID=0\r\n";
    TfPtr tf(CTransformat::create(0, 2));
    auto* qv = static_cast<CTransformatQV*>(tf.get());
    ASSERT_EQ(tf->setParameter(description(sdp)), 0);
    ASSERT_EQ(qv->dtmfTrack(), 0);
    ASSERT_EQ(qv->dtmfPayloadType(), 101);
    // Fetches the parameters anew on each call, because the parser changes them as frames arrive.
    auto current = [&] {
        TRtpSendParam p;
        qv->streamParser(0)->GetRtpSendParam(p);
        return p;
    };
    // A frame of type 'X' on the audio track, with an extended item in its head, is what the
    // converter takes for a telephone event.
    CMediaFrame event = handFrame(0xF1, 15, 'X', {0x96, 1, 0, 0}, Bytes(4, 0x0A));
    tf->putPacket(0, event);
    drain(*tf, 0);
    EXPECT_EQ(current().pt, 101);
    EXPECT_EQ(current().encType, static_cast<uint32_t>(RTP_ENC_ASSIST));
    TrackInfo info;
    // Asking for the track's report while the event payload is active must not make the converter
    // forget which audio payload to go back to.
    tf->getTrackInfo(0, info);  // the session's report in between
    CMediaFrame voice = handAudioFrame({0x83, 1, 10, freq2freqcode(8000)}, Bytes(160, 0xFF));
    tf->putPacket(0, voice);
    drain(*tf, 0);
    // The voice frame alone brings back payload type 0 and its 8000 Hz clock; no new description
    // is needed after an event.
    EXPECT_EQ(current().pt, 0) << "back to the audio payload";
    EXPECT_EQ(current().hz, 8000u);
}

TEST(Transformat, InputFailuresLoggedOncePer256) {
    TfPtr tf(CTransformat::create(0, 2));
    ASSERT_EQ(tf->setParameter(description(sdpVideoAudio())), 0);
    CMediaFrame bad = privateFrame('P', 2, h264Unit(100, false), 0);
    // Byte 12 is the lowest byte of the total length, so flipping 0x40 shifts the length by 64
    // bytes while the buffer keeps its size.
    bad.getBuffer()[12] ^= 0x40;  // the total length no longer fits: the encoder refuses it
    LogCapture logs;
    // 255 failures pass in silence, the 256th writes the line, and 256 more bring the second one.
    // A broken source thus cannot flood the log.
    for (int i = 0; i < 255; ++i) EXPECT_EQ(tf->putPacket(0, bad), -1);
    EXPECT_EQ(logs.countContaining("MediaFrame Input fail"), 0u);
    EXPECT_EQ(tf->putPacket(0, bad), -1);
    EXPECT_EQ(logs.countContaining("MediaFrame Input fail"), 1u);
    for (int i = 0; i < 256; ++i) tf->putPacket(0, bad);
    EXPECT_EQ(logs.countContaining("MediaFrame Input fail"), 2u);
    CMediaFrame good = privateFrame('I', 2, h264Unit(100, true), 40);
    EXPECT_EQ(tf->putPacket(0, good), 1) << "the parser starts afresh";
}

TEST(TransformatPV, InterleavedSourceSkipsSixByteHeads) {
    TfPtr tf(CTransformat::create(1, 2));
    ASSERT_EQ(tf->setParameter(description(sdpVideoAudio())), 0);
    CMediaFrame six(6, 0);
    six.resize(6);
    // From source 1 a frame of six bytes holds no media: it is dropped with 0, not refused with
    // -1, and leaves nothing to read. The normal frame after it is converted as usual.
    EXPECT_EQ(tf->putPacket(0, six), 0);
    EXPECT_EQ(tf->getPacket(0, six), -1);
    CMediaFrame f = privateFrame('I', 2, h264Unit(40, true), 0);
    EXPECT_EQ(tf->putPacket(0, f), 1);
}

TEST(TransformatPV, DescriptionKindsChooseTracks) {
    // Audio is listed before video on purpose. With kind 7 the tracks are placed by media type:
    // video at 0, audio at 1 and the assist stream at 3, whatever the order of the m= lines.
    const std::string sdp7 = std::string(kSdpHead) +
                             "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
                             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                             "m=application 0 RTP/AVP 107\r\na=rtpmap:107 stream-assist-frame/90000\r\n";
    TfPtr tf(CTransformat::create(0, 2));
    auto* qv = static_cast<CTransformatQV*>(tf.get());
    ASSERT_EQ(tf->setParameter(description(sdp7, 7)), 0);
    EXPECT_NE(qv->streamParser(0), nullptr);
    EXPECT_NE(qv->streamParser(1), nullptr);
    EXPECT_NE(qv->streamParser(3), nullptr);
    EXPECT_EQ(qv->rtpSendParam(0).encType, static_cast<uint32_t>(RTP_ENC_H264));
    EXPECT_EQ(qv->rtpSendParam(1).encType, static_cast<uint32_t>(RTP_ENC_AAC));

    const std::string sendrecv = std::string(kSdpHead) + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendrecv\r\n";
    TfPtr one(CTransformat::create(0, 2));
    // Kind 1 accepts this sendrecv description but makes no parser for it, so success here does
    // not mean that the track can take frames.
    EXPECT_EQ(one->setParameter(description(sendrecv, 1)), 0);
    EXPECT_EQ(static_cast<CTransformatQV*>(one.get())->streamParser(0), nullptr);

    TfPtr ts(CTransformat::create(0, 3));
    ASSERT_EQ(ts->setParameter(description(std::string(kSdpHead), 5)), 0) << "kind 5 goes on without media";
    TfPtr none(CTransformat::create(0, 2));
    // With kind 3 a description without media is an error, while kind 5 above goes on, at least
    // for transport stream over RTP.
    EXPECT_EQ(none->setParameter(description(std::string(kSdpHead), 3)), -1);
}

} // namespace

// ---- hostile host input, counters without heads, a long audio input ----

namespace sendroad {

const char* kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8 97 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n";

// Inside this namespace the name hides the helper of the same name above. The channel and SIM
// number are set for all kinds, so one description serves each destination, including 16, which
// would refuse it otherwise.
TransformatParameterEx description(int kind = 3) {
    TransformatParameterEx p(kSdp, 0);
    p.kind = kind;
    p.psOption = 1;             // JT/T 1078 logical channel
    p.psValue = 13912345678ull;  // and SIM number
    return p;
}

Bytes h264Unit(size_t n, bool key) { return corvalent_test::h264AccessUnit(n, key); }

Bytes privateBytes(int type, int enc, const Bytes& payload) {
    CQVFrame q;
    q.SetFrameType(static_cast<unsigned char>(type));
    q.SetQVType(enc);
    if (type == 'A') q.SetAudioParams(1, freq2freqcode(48000));
    if (type == 'I') q.SetFrameRes(320, 240);
    int head = 0;
    // SetLength returns the size of the whole frame and, through head, the offset where the
    // payload begins. The buffer is sized from the first and the payload placed by the second
    // before Make is called over the full length.
    const int total = q.SetLength(static_cast<int>(payload.size()), head);
    Bytes f(static_cast<size_t>(total));
    std::memcpy(f.data() + head, payload.data(), payload.size());
    q.Make(f.data(), total);
    return f;
}

// A frame holding exactly the given bytes, in a buffer of exactly that size.
CMediaFrame exactFrame(const Bytes& b, int type) {
    CMediaFrame m(static_cast<unsigned>(b.size()), 0);
    m.resize(static_cast<unsigned>(b.size()));
    // An empty vector may hand out a null pointer, and memcpy must not be given one even for zero
    // bytes.
    if (!b.empty()) std::memcpy(m.getBuffer(), b.data(), b.size());
    m.setType(type);
    m.setPts(40);
    m.setUtc(1.7e9);
    return m;
}

// The bound of 10000 turns a converter that never runs dry into an ending loop, so the tests do
// not hang on it.
int drainAll(ITransformat& tf, int index) {
    int n = 0;
    CMediaFrame p;
    while (tf.getPacket(index, p) == 0 && n < 10000) ++n;
    return n;
}

// The same destinations that the creation table above lists for source 0.
const int kDestinations[] = {2, 3, 4, 5, 6, 7, 13, 15, 16, 17, 18};

// Empty frames and every cut of a private frame go into each kind of
// converter, on both sources, as the first frame and after a good one. They
// are refused or dropped; nothing is read beyond the bytes present (ASan).
TEST(TransformatHostileInput, EmptyAndCutFramesToEveryDestination) {
    const Bytes video = privateBytes('I', 2, h264Unit(600, true));
    const Bytes audio = privateBytes('A', 26, Bytes(200, 0x21));
    for (int src : {0, 1}) {
        for (int dst : kDestinations) {
            // The cuts are tried on a fresh converter and on one that has already sent a good
            // picture, because the state left by that picture can lead a damaged frame down other
            // paths.
            for (bool primed : {false, true}) {
                TfPtr tf(CTransformat::create(src, dst));
                ASSERT_TRUE(tf) << dst;
                ASSERT_EQ(tf->setParameter(description()), 0) << dst;
                if (primed) {
                    CMediaFrame good = exactFrame(video, 'I');
                    tf->putPacket(0, good);
                    drainAll(*tf, 0);
                }
                for (const Bytes* whole : {&video, &audio}) {
                    const int type = whole == &video ? 'I' : 'A';
                    const int index = whole == &video ? 0 : 1;
                    // 64 bytes reach past the 24-byte head and into what follows it. Length 0 is
                    // included, and the second bound keeps the cut shorter than the frame itself.
                    for (size_t n = 0; n < 64 && n < whole->size(); ++n) {
                        CMediaFrame cut = exactFrame(Bytes(whole->begin(), whole->begin() + long(n)), type);
                        const int r = tf->putPacket(index, cut);
                        // Refused, dropped and taken are all allowed here, as a cut may still look
                        // plausible to some converters. The real check is the address sanitizer,
                        // which watches the exactly sized buffer.
                        EXPECT_LE(r, 1);
                        if (r == 1) drainAll(*tf, index);
                    }
                    // A frame whose buffer exists but holds nothing.
                    CMediaFrame empty(64, 0);
                    empty.setType(type);
                    const int r = tf->putPacket(index, empty);
                    EXPECT_LE(r, 1);
                    if (r == 1) drainAll(*tf, index);
                }
                // An assist frame cut short on the telephone-event check path.
                for (size_t n = 0; n < 30; ++n) {
                    // The bytes are those of the video frame; it is the type 'X' on the audio
                    // track that leads them into the telephone-event check.
                    CMediaFrame cut = exactFrame(Bytes(video.begin(), video.begin() + long(n)), 'X');
                    EXPECT_LE(tf->putPacket(1, cut), 1);
                    drainAll(*tf, 1);
                }
            }
        }
    }
}

// Every option handed a value shorter than its field, in a heap block of just
// that size: refused, and nothing beyond the block is read (ASan).
TEST(TransformatHostileInput, ShortOptionValuesAreNotReadBeyond) {
    const char* keys[] = {"PKTSIZE", "setOptimizingForSumVerify", "timeZome", "InitFrameUtc", "tcpHeadParam",
                          "rtpptsInitProc", "remoteTimeInfo", "extHeader", "AssistFrameExtFlag", "rtp_pts_ratio"};
    for (const char* key : keys) {
        TfPtr tf(CTransformat::create(0, 2));
        for (int len = 0; len < 8; ++len) {
            // At length 0 one byte is still allocated, so the pointer is valid and the refusal
            // must come from the length. The block is zeroed, which keeps the values the same on
            // each run.
            std::unique_ptr<uint8_t[]> v(new uint8_t[len ? len : 1]());
            const int r = tf->setOption(key, v.get(), len);
            // The four named keys hold fields of 8 bytes or larger records and must refuse all
            // lengths up to 7. The rest are held to refusing less than 4 bytes; for lengths 4 to 7
            // the call is made for the sanitizer alone.
            if (std::strcmp(key, "InitFrameUtc") == 0 || std::strcmp(key, "rtp_pts_ratio") == 0 ||
                std::strcmp(key, "remoteTimeInfo") == 0 || std::strcmp(key, "rtpptsInitProc") == 0 || len < 4) {
                EXPECT_EQ(r, -1) << key << " len " << len;
            }
        }
    }
}

// RFC 3550 sender counters, packets sent back to back without heads: the same
// frames through a converter with 2-byte length heads give the reference.
TEST(TransformatSenderCounters, WithoutHeadsMatchTheFramedPackets) {
    struct Case {
        const char* what;
        int dst;
        const char* option;  // a byte option turned on, or null
    };
    const Case cases[] = {{"plain", 2, nullptr},
                          {"key-frame element", 2, "KeyFrameExtra"},
                          {"ntp element", 2, "rtpExtraNtp"},
                          {"operation-id element", 5, "rtpExtraOperId"}};
    for (const Case& c : cases) {
        TrackInfo counted[2];
        // Heads of type 2 run first and fill counted[0], the reference. Type 0 fills counted[1]:
        // there the packets follow each other without a length, so the counters cannot be checked
        // by walking the output.
        for (int headType : {2, 0}) {
            TfPtr tf(CTransformat::create(0, c.dst));
            int pkt = 1000;
            tf->setOption("PKTSIZE", &pkt, 4);
            tf->setOption("tcpHeadParam", &headType, 4);
            uint8_t on = 1;
            if (c.option) tf->setOption(c.option, &on, 1);
            ASSERT_EQ(tf->setParameter(description()), 0);
            for (int i = 0; i < 6; ++i) {
                CMediaFrame f = exactFrame(privateBytes(i % 3 == 0 ? 'I' : 'P', 2, h264Unit(2500 + 333 * i, i % 3 == 0)),
                                           i % 3 == 0 ? 'I' : 'P');
                f.setPts(40u * i);
                // Needed by the operation-id row; the other rows ignore it. The value changes per
                // frame, so no two elements are alike.
                f.setOperId(0x1234u + i);
                ASSERT_EQ(tf->putPacket(0, f), 1);
                drainAll(*tf, 0);
            }
            ASSERT_EQ(tf->getTrackInfo(0, counted[headType ? 0 : 1]), 0);
        }
        EXPECT_GT(counted[0].packetCount, 12u) << c.what;
        EXPECT_EQ(counted[1].packetCount, counted[0].packetCount) << c.what;
        // An element counted as payload by one of the two paths would show here, which is why rows
        // with an extension switched on stand beside the plain one.
        EXPECT_EQ(counted[1].octetCount, counted[0].octetCount) << c.what;
    }
}


// The fatal gtest checks leave just this function, and need it to return void. The caller goes on
// after a failed write, though the test is still marked as failed.
void writeFile(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
}

// Half an hour of small ADTS frames beside the bundled clip converts (each frame
// once copied the whole audio input); how long it takes is measured in Bench/.
TEST(TransformatDemo, LongAudioInputBesideTheClipConverts) {
    const std::string demo = corvalent_test::builtProgram("corvalent-convert");
    ASSERT_EQ(access(demo.c_str(), X_OK), 0) << demo;
    const std::string src = corvalent_test::sourceDir();
    ASSERT_FALSE(src.empty()) << "no source tree known to the build";
    const std::string video = src + "/Examples/sample/sample.h264";
    ASSERT_EQ(access(video.c_str(), R_OK), 0) << video;
    const std::string d = corvalent_test::makeTempDir("tf-long-audio-");
    ASSERT_FALSE(d.empty());
    Bytes audio;
    // An AAC frame holds 1024 samples, so half an hour at 48 kHz is 86400000 / 1024 = 84375
    // frames, or 759375 bytes at 9 bytes each.
    const size_t frames = 30 * 60 * 48000 / 1024;
    for (size_t i = 0; i < frames; ++i) {
        const size_t len = 9;
        // A 7-byte ADTS header without checksum, then two bytes of data. The header states AAC-LC,
        // rate index 3 (48 kHz) and one channel. The length 9 is spread over bytes: 9 >> 3 = 1
        // goes into byte 4, and the low three bits give (1 << 5) | 0x1F = 0x3F in byte 5.
        const uint8_t h[9] = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (3 << 2)), static_cast<uint8_t>(1 << 6),
                              static_cast<uint8_t>(len >> 3), static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC,
                              0x21, 0x10};
        audio.insert(audio.end(), h, h + 9);
    }
    writeFile(d + "/a.aac", audio);
    int code = -1;
    // The limit only ends a hung run; it is no measure.
    corvalent_test::runExit("timeout -k 5 240 '" + demo + "' --video '" + video + "' --audio '" + d +
                                "/a.aac' --to ts --out '" + d + "/o.ts' --quiet >/dev/null 2>&1",
                            &code);
    // The size is read before the directory is removed, and the checks come after the removal, so
    // a failed conversion leaves no files behind. A missing output counts as size 0.
    FILE* out = std::fopen((d + "/o.ts").c_str(), "rb");
    long size = 0;
    if (out) {
        std::fseek(out, 0, SEEK_END);
        size = std::ftell(out);
        std::fclose(out);
    }
    corvalent_test::run("rm -rf '" + d + "'");
    EXPECT_EQ(code, 0) << "124: stopped by the time limit";
    EXPECT_GT(size, 0);
    // A whole number of 188-byte transport stream packets, so the file does not end in the middle
    // of one.
    EXPECT_EQ(size % 188, 0);
}

// A frame time without whole seconds in 64 bits (NaN, infinite, negative, 2^64
// and more) writes no time element; the next good frame does again.
TEST(TransformatTimeElements, UnusableFrameTimesAreRefused) {
    // 18446744073709551616 is 2^64, the first value too large for 64 unsigned bits, and a double
    // holds it exactly. NaN needs care in the code under test, since ordinary range comparisons
    // with it are false.
    const double bad[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, -5.0, 18446744073709551616.0, 1e300};
    for (const char* option : {"rtpExtraNtp", "onvifPlayBack"}) {
        SCOPED_TRACE(option);
        TfPtr tf(CTransformat::create(0, 2));
        uint8_t on = 1;
        tf->setOption(option, &on, 1);
        ASSERT_EQ(tf->setParameter(description()), 0);
        uint64_t pts = 0;
        // Sends one key picture with the given time and tells whether its first packet has an
        // extension. The frame must be taken in either case: a bad time costs the element, not the
        // picture. The time stamp moves on by 40 each call, so utc is the one odd input.
        auto hasExtension = [&](double utc) {
            CMediaFrame f = exactFrame(privateBytes('I', 2, h264Unit(40, true)), 'I');
            f.setPts(pts += 40);
            f.setUtc(utc);
            EXPECT_EQ(tf->putPacket(0, f), 1);
            const std::vector<Bytes> pkts = rtpPackets(drain(*tf, 0), 1);
            return !pkts.empty() && parseRtp(pkts.front()).ext;
        };
        EXPECT_TRUE(hasExtension((1.7e9)));
        for (double t : bad) {
            SCOPED_TRACE(t);
            LogCapture logs;
            EXPECT_FALSE(hasExtension((t)));
            // One frame with a bad time gives one log line, although it is sent in several
            // packets.
            EXPECT_EQ(logs.countContaining("is not a usable time"), 1u);
            // A good frame follows each bad one, so a bad time that leaves damage behind is caught
            // at once, under its own trace and not at a later value.
            EXPECT_TRUE(hasExtension((1.7e9 + 1)));
        }
    }
}

} // namespace sendroad
