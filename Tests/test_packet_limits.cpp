// Packet-size limits: whatever the codec, the frame type, the header
// extensions turned on and the moment the limit is set, no packet the send
// road cuts is longer than the limit. Counted on the bytes as they leave,
// read by an RTP header parser of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/Frame2RtpJT.h"
#include "Media/Transformat/TransformatPV.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

const int kLimits[] = {500, 501, 640, 777, 1000, 1200, 1400, 1460, 1472, 1473, 1500, 1800, 1999, 2000};

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // No zero bytes: no start code can appear inside.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x80 | ((i * 7 + seed) & 0x7F));
    return b;
}

unsigned be16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

// RFC 3550 5.1 / 5.3.1: the header and extension must lie inside the packet.
bool wellFormedRtp(const Bytes& p) {
    if (p.size() < 12 || (p[0] >> 6) != 2) return false;
    size_t off = 12 + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (off + 4 > p.size()) return false;
        off += 4 + 4 * be16(&p[off + 2]);
    }
    return off <= p.size();
}

Bytes h264Frame(bool key, size_t slice) {
    Bytes f{0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10, 0, 0, 0, 1, 0x68, 0xEB, 0xCC, 0xB2};
    append(f, {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)});
    append(f, pattern(slice, 1));
    return f;
}

Bytes h265Frame(size_t slice) {
    Bytes f{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x26, 0x01};
    append(f, pattern(slice, 2));
    return f;
}

Bytes mpeg4Frame(size_t config, size_t vop) {
    Bytes f{0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09};
    append(f, pattern(config, 3));
    append(f, {0, 0, 1, 0xB6});
    append(f, pattern(vop, 4));
    return f;
}

// Baseline JPEG, two 8-bit tables, a restart interval; over 2040 pixels the
// SOF segment travels in a header extension of every packet.
Bytes jpegFrame(int width, int height, size_t scan) {
    Bytes j{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 132, 0x00};
    append(j, pattern(64, 5));
    j.push_back(0x01);
    append(j, pattern(64, 6));
    append(j, {0xFF, 0xC0, 0x00, 17, 8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
               static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    append(j, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10});
    append(j, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
    append(j, pattern(scan, 7));
    append(j, {0xFF, 0xD9});
    return j;
}

Bytes adtsFrame(size_t n) {
    const size_t len = 7 + n;
    Bytes b = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (3 << 2)), static_cast<uint8_t>((1 << 6) | (len >> 11)),
               static_cast<uint8_t>(len >> 3), static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    append(b, pattern(n, 8));
    return b;
}

Bytes mpvFrame(size_t slice) {
    Bytes f{0, 0, 1, 0xB3, 0x28, 0x01, 0xE0, 0x34, 0xFF, 0xFF, 0xE0, 0x18};
    append(f, {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40});
    append(f, {0, 0, 1, 0x00, 0x01, 0x4F, 0xFF, 0xF8});  // picture header: I picture
    for (uint8_t s = 1; s <= 3; ++s) {
        append(f, {0, 0, 1, s});
        append(f, pattern(slice, s));
    }
    return f;
}

Bytes tsStream(size_t packets) {
    Bytes b;
    for (size_t i = 0; i < packets; ++i) {
        Bytes p = pattern(188, static_cast<uint8_t>(i));
        p[0] = 0x47;
        append(b, p);
    }
    return b;
}

// Every element the packer writes, each from its own store.
const Bytes kOnvif{0xAB, 0xAC, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes kNtp{0xAB, 0xAD, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
const Bytes kKey{0xBE, 0xDE, 0x00, 0x01, 0xE0, 0x05, 0x00, 0x00};
const Bytes kOper{0xAB, 0xAE, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};

void allElementsOn(CFrame2Rtp& p) {
    const uint32_t all = RTP_EXT_ONVIF | RTP_EXT_NTP | RTP_EXT_KEYFRAME | RTP_EXT_OPERID;
    for (const Bytes* e : {&kOnvif, &kNtp, &kKey, &kOper}) p.SetExtHeader(all, e->data(), static_cast<int>(e->size()));
}

std::vector<Bytes> drainPacker(IFrame2Packet& p) {
    std::vector<Bytes> out;
    for (int i = 0; i < p.GetPackCount(); ++i) {
        Bytes b(p.GetCurPackLen());
        EXPECT_EQ(p.GetPack(b.data(), static_cast<unsigned>(b.size())), static_cast<int>(b.size()));
        out.push_back(b);
        if (p.MoveToNextPack() != 0) break;
    }
    return out;
}

} // namespace

// Every codec the RTP packer cuts, every frame type that changes the
// elements, all elements on: each packet fits, and the biggest reach the
// limit (the room is used, not thrown away).
TEST(PacketLimits, RtpPackerNeverExceedsTheLimit) {
    struct Codec {
        const char* name;
        unsigned encType;
        Bytes frame;
        unsigned frameType;  // 0: try the video types
        size_t slack;        // how far below the limit the biggest packet may stay
    };
    const Codec codecs[] = {
        {"h264", RTP_ENC_H264, h264Frame(true, 9000), 0, 0},
        {"h265", RTP_ENC_H265, h265Frame(9000), 0, 0},
        {"mpeg4 with long config", RTP_ENC_MPEG4, mpeg4Frame(2500, 4000), 0, 0},
        {"jpeg 640x480", RTP_ENC_JPEG, jpegFrame(640, 480, 7000), 'J', 0},
        {"jpeg 4000x3000, SOF extension", RTP_ENC_JPEG, jpegFrame(4000, 3000, 7000), 'J', 3},
        {"mpeg video", RTP_ENC_MPV, mpvFrame(2100), 0, 0},
        {"mpeg audio", RTP_ENC_MPA, pattern(5000, 9), 'A', 0},
        {"aac", RTP_ENC_AAC, adtsFrame(6000), 'A', 0},
        {"l16", RTP_ENC_L16, pattern(6000, 10), 'A', 1},
        {"ts", RTP_ENC_TS, tsStream(40), 0, 187},
        {"ps", RTP_ENC_PS, pattern(7000, 11), 0, 0},
        {"assist", RTP_ENC_ASSIST, pattern(5000, 12), 'G', 0},
        {"pcma", RTP_ENC_PCMA, pattern(5000, 13), 'A', 0},
        {"private video", RTP_ENC_PRIVATE_VIDEO, pattern(5000, 14), 0, 0},
    };
    for (const Codec& c : codecs) {
        std::vector<unsigned> types;
        if (c.encType == RTP_ENC_L16) types = {'A'};  // samples only in audio frames
        else if (c.frameType) types = {c.frameType, 1, 2};
        else types = {'I', 'P', 1, 2};
        for (unsigned ft : types) {
            for (int limit : kLimits) {
                for (bool elements : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " frame type " + std::to_string(ft) + " limit " +
                                 std::to_string(limit) + (elements ? " all elements" : ""));
                    CFrame2Rtp p;
                    p.SetRtpParams(1, 96, 0, 0, 90000, 0, 0);
                    ASSERT_EQ(p.SetMaxRtpPackLen(limit), 0);
                    if (elements) allElementsOn(p);
                    Bytes frame = c.frame;  // L16 swaps in place
                    ASSERT_EQ(p.PutFrame(frame.data(), static_cast<unsigned>(frame.size()), c.encType, 40, ft), 0);
                    const std::vector<Bytes> pkts = drainPacker(p);
                    ASSERT_GE(pkts.size(), 2u);
                    size_t biggest = 0;
                    for (const Bytes& b : pkts) {
                        EXPECT_TRUE(wellFormedRtp(b));
                        EXPECT_LE(b.size(), static_cast<size_t>(limit));
                        biggest = std::max(biggest, b.size());
                    }
                    // The 2250 and 6184 cutters keep units whole where they fit, so look at the first
                    // packet of a cut unit only where the format fills packets.
                    if (c.encType != RTP_ENC_MPV) {
                        EXPECT_GE(biggest + c.slack + (elements ? 8 : 0), static_cast<size_t>(limit));
                    }
                }
            }
        }
    }
}

// While elements are on, a limit over the UDP MTU packet is refused and the
// packer keeps the one it had: its packets stay within that.
TEST(PacketLimits, RefusedLimitKeepsThePreviousOne) {
    CFrame2Rtp p;
    p.SetRtpParams(1, 96, 0, 0, 90000, 0, 0);
    ASSERT_EQ(p.SetMaxRtpPackLen(900), 0);
    allElementsOn(p);
    corvalent_test::LogCapture logs;
    EXPECT_EQ(p.SetMaxRtpPackLen(1800), -1);
    EXPECT_EQ(logs.countContaining("the packet will exceed MTU"), 1u);
    Bytes f = h264Frame(true, 5000);
    ASSERT_EQ(p.PutFrame(f.data(), static_cast<unsigned>(f.size()), RTP_ENC_H264, 0, 'I'), 0);
    size_t biggest = 0;
    for (const Bytes& b : drainPacker(p)) biggest = std::max(biggest, b.size());
    EXPECT_EQ(biggest, 900u);
    EXPECT_EQ(p.SetMaxRtpPackLen(1472), 0) << "within the MTU packet it is taken";
}

TEST(PacketLimits, Jt1078BodyFollowsThePacketLimit) {
    for (int limit : kLimits) {
        SCOPED_TRACE(limit);
        CFrame2RtpJT jt;
        ASSERT_EQ(jt.SetRtpJTParams(1, 13800138000ull), 0);
        ASSERT_EQ(jt.SetMaxPackLen(limit), 0);
        for (unsigned ft : {unsigned('I'), unsigned('P'), unsigned('A')}) {
            Bytes f = pattern(5000, 3);
            ASSERT_EQ(jt.PutFrame(f.data(), static_cast<unsigned>(f.size()), ft == 'A' ? 14u : 2u, 40, ft), 0);
            size_t biggest = 0;
            for (const Bytes& b : drainPacker(jt)) {
                EXPECT_LE(b.size(), static_cast<size_t>(limit));
                biggest = std::max(biggest, b.size());
            }
            // The standard caps the body at 950 bytes.
            EXPECT_GE(biggest + 30 - (ft == 'A' ? 4 : 0), std::min<size_t>(static_cast<size_t>(limit), 980));
        }
    }
    CFrame2RtpJT jt;
    EXPECT_EQ(jt.SetMaxPackLen(499), -1);
    EXPECT_EQ(jt.SetMaxPackLen(2001), -1);
}

// ---- through the converter ----

namespace {

struct TfDeleter {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};
using TfPtr = std::unique_ptr<ITransformat, TfDeleter>;

const char* kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1188;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
    "a=control:trackID=1\r\n";

CMediaFrame privateFrame(int type, int enc, const Bytes& payload, uint64_t pts) {
    CQVFrame q;
    q.SetFrameType(static_cast<unsigned char>(type));
    q.SetFrameSeq(static_cast<unsigned>(pts));
    q.SetQVType(enc);
    if (type == 'I') q.SetFrameRes(320, 240);
    int head = 0;
    const int total = q.SetLength(static_cast<int>(payload.size()), head);
    CMediaFrame f(static_cast<unsigned>(total), 0);
    f.resize(static_cast<unsigned>(total));
    std::memcpy(f.getBuffer() + head, payload.data(), payload.size());
    q.Make(f.getBuffer(), total);
    f.setType(type);
    f.setPts(pts);
    f.setUtc(1.7e9 + static_cast<double>(pts) / 1000);
    f.setOperId(0x1234u);
    return f;
}

// The packets of one frame's outputs: RTP after 2-byte length heads, or
// JT/T 1078 packets back to back.
std::vector<Bytes> packetsOf(const std::vector<Bytes>& outs, bool jt) {
    std::vector<Bytes> pkts;
    for (const Bytes& o : outs) {
        if (jt) {
            // JT/T 1078: 16 fixed bytes, timing fields by data type, body length, body.
            size_t off = 0;
            while (off + 16 <= o.size()) {
                const unsigned dt = o[off + 15] >> 4;
                const size_t lenAt = off + 16 + (dt <= 2 ? 12 : dt == 3 ? 8 : 0);
                if (lenAt + 2 > o.size()) break;
                const size_t end = lenAt + 2 + be16(&o[lenAt]);
                EXPECT_LE(end, o.size());
                pkts.emplace_back(o.begin() + long(off), o.begin() + long(std::min(end, o.size())));
                off = end;
            }
            EXPECT_EQ(off, o.size());
            continue;
        }
        size_t off = 0;
        while (off + 2 <= o.size()) {
            const size_t len = be16(&o[off]);
            EXPECT_LE(off + 2 + len, o.size());
            pkts.emplace_back(o.begin() + long(off + 2), o.begin() + long(std::min(o.size(), off + 2 + len)));
            off += 2 + len;
        }
        EXPECT_EQ(off, o.size());
    }
    return pkts;
}

// Largest packet of a run of frames, after checking that none is over limit
// (and, where elements are on, that each packet carries one).
size_t feedFrames(ITransformat& tf, size_t limit, bool jt, int from, bool elements = true) {
    size_t biggest = 0;
    for (int i = from; i < from + 4; ++i) {
        const bool key = i % 2 == 0;
        CMediaFrame f = privateFrame(key ? 'I' : 'P', 2, h264Frame(key, key ? 7000 : 2600), 40u * i);
        EXPECT_EQ(tf.putPacket(0, f), 1);
        std::vector<Bytes> outs;
        CMediaFrame p;
        while (tf.getPacket(0, p) == 0) outs.emplace_back(p.getBuffer(), p.getBuffer() + p.size());
        const std::vector<Bytes> pkts = packetsOf(outs, jt);
        EXPECT_FALSE(pkts.empty());
        size_t withElements = 0;
        for (const Bytes& b : pkts) {
            if (!jt) {
                EXPECT_TRUE(wellFormedRtp(b));
                if (b[0] & 0x10) ++withElements;
            }
            EXPECT_LE(b.size(), limit);
            biggest = std::max(biggest, b.size());
        }
        if (!jt && elements) {
            EXPECT_EQ(withElements, pkts.size()) << "every packet carries an element";
        }
    }
    return biggest;
}

} // namespace

// Every RTP destination kind, limits from 500 to 2000 set before and after
// setParameter (after: once frames have gone, so the elements are live),
// with every element option the kind knows turned on.
TEST(PacketLimits, EveryDestinationKindBeforeAndAfterSetParameter) {
    struct Kind {
        int dst;
        const char* what;
    };
    const Kind kinds[] = {{2, "rtp"},         {3, "ts over rtp"},   {4, "ps over rtp"},
                          {5, "whole frames"}, {15, "payload only"}, {16, "jt1078"},
                          {17, "whole frames, one index"},          {18, "ps over rtp, length heads"}};
    const char* elementOptions[] = {"rtpExtraNtp", "onvifPlayBack", "KeyFrameExtra", "rtpExtraOperId"};
    for (const Kind& k : kinds) {
        const bool jt = k.dst == 16;
        for (int limit : kLimits) {
            for (bool after : {false, true}) {
                SCOPED_TRACE(std::string(k.what) + " limit " + std::to_string(limit) +
                             (after ? " after setParameter" : " before setParameter"));
                TfPtr tf(CTransformat::create(0, k.dst));
                ASSERT_TRUE(tf);
                int headType = 2;
                ASSERT_EQ(tf->setOption("tcpHeadParam", &headType, 4), 0);
                uint8_t on = 1;
                for (const char* o : elementOptions) tf->setOption(o, &on, 1);
                if (!after) {
                    ASSERT_EQ(tf->setOption("PKTSIZE", &limit, 4), 0);
                }
                TransformatParameterEx d(kSdp, 0);
                d.kind = 3;
                d.psOption = 1;
                d.psValue = 13800138000ull;
                ASSERT_EQ(tf->setParameter(d), 0);
                size_t take = static_cast<size_t>(limit);
                if (after) {
                    feedFrames(*tf, 1460, jt, 0);
                    corvalent_test::LogCapture logs;
                    const int r = tf->setOption("PKTSIZE", &limit, 4);
                    // Live elements over the UDP MTU packet: refused, reported, the old limit stays.
                    const bool refused = limit > 1472 && k.dst != 16;
                    EXPECT_EQ(r, refused ? -1 : 0);
                    if (refused) {
                        EXPECT_GE(logs.countContaining("refused by the encoder"), 1u);
                        EXPECT_EQ(static_cast<CTransformat*>(tf.get())->packetSize(), 1460);
                        take = 1460;
                    } else {
                        EXPECT_EQ(static_cast<CTransformat*>(tf.get())->packetSize(), limit);
                    }
                }
                const size_t biggest = feedFrames(*tf, take, jt, 4);
                // The limit reached the packer: its packets fill it (JT/T 1078 bodies stop at 950,
                // TS over RTP carries whole 188-byte packets).
                const size_t slack = 40 + (k.dst == 3 ? 188 : 0);
                EXPECT_GE(biggest + slack, jt ? std::min<size_t>(take, 980) : take);
            }
        }
    }
}

// A size one live encoder refuses leaves every encoder as it was: the one
// that had taken it goes back, and its packets stay within the old size.
TEST(PacketLimits, RefusalByOneEncoderUndoesTheOthers) {
    TfPtr tf(CTransformat::create(0, 2));
    int headType = 2;
    ASSERT_EQ(tf->setOption("tcpHeadParam", &headType, 4), 0);
    uint8_t on = 1;
    ASSERT_EQ(tf->setOption("onvifPlayBack", &on, 1), 0);
    TransformatParameterEx d(kSdp, 0);
    d.kind = 3;
    ASSERT_EQ(tf->setParameter(d), 0);
    // Only the audio encoder (index 1) has sent, so only it has its element live.
    for (int i = 0; i < 2; ++i) {
        CMediaFrame a = privateFrame('A', 26, adtsFrame(300), 20u * i);
        ASSERT_EQ(tf->putPacket(1, a), 1);
        CMediaFrame p;
        while (tf->getPacket(1, p) == 0) {
        }
    }
    corvalent_test::LogCapture logs;
    int size = 1800;
    EXPECT_EQ(tf->setOption("PKTSIZE", &size, 4), -1);
    EXPECT_EQ(logs.countContaining("packet size 1800 refused by the encoder of media index 1"), 1u);
    EXPECT_EQ(static_cast<CTransformat*>(tf.get())->packetSize(), 1460);
    EXPECT_LE(feedFrames(*tf, 1460, false, 0), 1460u) << "the video encoder went back to 1460";
    size = 1200;
    EXPECT_EQ(tf->setOption("PKTSIZE", &size, 4), 0);
    EXPECT_EQ(feedFrames(*tf, 1200, false, 4), 1200u);
}

// A size stored before setParameter that the packer cannot take is reported
// when the encoders are made; they keep the size they had.
TEST(PacketLimits, SizeRefusedAtSetParameterIsReported) {
    struct Case {
        int dst;
        int size;
        const char* log;  // null: taken
    } cases[] = {{2, 3000, "packet size 3000 refused by the encoder of media index 0"},
                 {4, 2001, "packet size 2001 refused by the encoder of media index 0"},
                 {16, 499, "packet size 499 refused by the encoder of media index 0"},
                 {2, 2000, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dst) + " " + std::to_string(c.size));
        TfPtr tf(CTransformat::create(0, c.dst));
        int headType = 2;
        ASSERT_EQ(tf->setOption("tcpHeadParam", &headType, 4), 0);
        int size = c.size;
        EXPECT_EQ(tf->setOption("PKTSIZE", &size, 4), 0) << "no encoder yet: stored";
        TransformatParameterEx d(kSdp, 0);
        d.kind = 3;
        d.psOption = 1;
        d.psValue = 13800138000ull;
        corvalent_test::LogCapture logs;
        ASSERT_EQ(tf->setParameter(d), 0);
        if (c.log) {
            EXPECT_EQ(logs.countContaining(c.log), 1u);
            const size_t biggest = feedFrames(*tf, 1452, c.dst == 16, 0, false);
            EXPECT_LE(biggest, c.dst == 16 ? 980u : 1452u) << "the packer kept its own size";
        } else {
            EXPECT_EQ(logs.countContaining("refused by the encoder"), 0u);
            EXPECT_EQ(feedFrames(*tf, static_cast<size_t>(c.size), false, 0, false), static_cast<size_t>(c.size));
        }
    }
}
