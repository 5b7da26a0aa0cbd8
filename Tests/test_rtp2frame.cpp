// RTP depacketiser: the PutPacket result table and sequence edges on
// hand-made packets; frames of every encode type cut by our packer and put
// back together (bytes, pts, type), with header extensions on and off; PS
// over RTP with audio and video in one unit.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Corvalent/Util/Defs.h"
#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/Rtp2Frame.h"
#include "Protocol/Rtp/RtpHeader.h"
#include "support/DemuxBlocks.h"
#include "support/EncodedSource.h"
#include "support/LogCapture.h"
#include "support/ProbeFrames.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

// A 176x144 stream's parameter sets, as libx264 wrote them.
const Bytes kSps = {0x67, 0x64, 0x00, 0x0b, 0xac, 0xd9, 0x42, 0xc4, 0xec, 0x04, 0x40, 0x00,
                    0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x65, 0x80};
const Bytes kPps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
// Slice NAL units: IDR (slice_type I) and non-IDR (slice_type P).
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0x43, 0x55, 0x66, 0x77};
const Bytes kP = {0x41, 0xE0, 0x12, 0x34, 0x56};
// An FU-A fragment from the middle of a slice.
const Bytes kFuMiddle = {0x7C, 0x01, 0x22, 0x33, 0x44};

// Annex-B data as its NAL units: start codes of 3 or 4 bytes read the same.
std::vector<Bytes> nalUnits(const Bytes& b) {
    std::vector<Bytes> out;
    // While start is npos no start code has been seen, so bytes before the first one are dropped
    // and data without a start code gives an empty list.
    size_t i = 0, start = std::string::npos;
    // The bound keeps b[i + 2] inside the data and still lets a start code in the last three bytes
    // match.
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != std::string::npos) {
                // The search matches the 3-byte form, so the first zero of a 4-byte start code is
                // still counted to the unit before it and is cut here. With 00 00 00 01 67 AA 00
                // 00 00 01 68 the matches are at 1 and 7; end goes from 7 back to 6 and the unit
                // is 67 AA.
                size_t end = i;
                while (end > start && b[end - 1] == 0) --end;
                out.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos) {
        // Zeros at the end lead the next frame's 4-byte start code.
        size_t end = b.size();
        while (end > start && b[end - 1] == 0) --end;
        out.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
    }
    return out;
}

// The optional parts of an RTP header for rtp(). The defaults give the bare 12-byte header.
struct Wire {
    // At most 4, the number of identifiers rtp() has to hand.
    unsigned csrcs = 0;
    bool extension = false;
    uint16_t profile = 0x1234;
    Bytes extData;  // whole words
    uint8_t padding = 0;
    uint32_t ssrc = 0xC0FFEE;
};

// Builds one packet front to back in an oversized buffer: fixed header with CSRCs, extension,
// payload, padding. len follows the end of what is written, and the buffer is cut to it at the
// end.
Bytes rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, uint8_t pt = 96, const Wire& w = {}) {
    // Besides the payload, 2048 bytes leave room for 12 of fixed header, up to 16 of CSRCs, the
    // extension and up to 255 of padding. A test with a much larger extension would need more.
    Bytes b(2048 + payload.size());
    RtpHeaderWriter hw(b.data(), b.size());
    const uint32_t csrc[4] = {11, 22, 33, 44};
    RtpFixedFields f = rtpFixedFields(marker, pt, seq, ts, w.ssrc);
    f.csrc = csrc;
    f.csrcCount = w.csrcs;
    hw.fixed(f);
    if (w.extension) {
        // The extension's bytes go between begin and end, after the fixed fields: the header is
        // written in wire order.
        hw.beginExtension(w.profile);
        hw.extensionBytes(w.extData.data(), w.extData.size());
        hw.endExtension();
    }
    // Catches a header that did not fit the buffer, which would make a test fail further on for a
    // reason hard to see.
    EXPECT_FALSE(hw.failed());
    size_t len = hw.size();
    // The data pointer of an empty vector may be null, and memcpy must not get a null pointer even
    // for zero bytes.
    if (!payload.empty()) std::memcpy(b.data() + len, payload.data(), payload.size());
    len += payload.size();
    // Padding goes behind the payload and makes the packet longer, so len has to be taken from the
    // result.
    if (w.padding) len = appendRtpPadding(b.data(), len, b.size(), w.padding);
    b.resize(len);
    return b;
}

// Writes a 4-byte start code before each unit. Tests compare this byte for byte with what the
// receiver gives, so the length of the start code matters here, unlike in nalUnits().
Bytes annexB(std::initializer_list<const Bytes*> nals) {
    Bytes out;
    for (const Bytes* n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n->begin(), n->end());
    }
    return out;
}

// The receiver as its owner drives it: packets kept alive until the frame
// that holds them was taken and Reset ran.
class Receiver {
public:
    // Video tests leave rate at 0 and give the RTP clock; audio tests give the sample rate. A type
    // the receiver refuses fails the test at once.
    explicit Receiver(int encType, uint8_t pt = 96, int rate = 0, int channels = 0, uint32_t clock = 90000) {
        EXPECT_EQ(r.SetRtpParams(encType, pt, rate, channels, clock), 0);
    }
    // One PutPacket call with its raw result. The packet is copied into held first, and the
    // receiver gets the address of that copy, so the argument may be a temporary. A result of 2 is
    // left to the caller, while feed() puts the packet again by itself.
    int put(const Bytes& p) {
        held.push_back(p);
        return r.PutPacket(held.back().data(), static_cast<int>(held.back().size()));
    }
    // Copies the current frame into a buffer of exactly its length and expects GetFrame to fill
    // it. It does not call Reset, so a test can still ask for pts, type or the final flag of the
    // frame just taken.
    Bytes take(int frameType = 0, bool* lost = nullptr) {
        // A negative length becomes an empty buffer; as a size_t it would ask for a huge one.
        Bytes b(static_cast<size_t>(std::max(r.GetFrameLen(), 0)));
        const int n = r.GetFrame(b.data(), static_cast<int>(b.size()), lost, frameType);
        EXPECT_EQ(n, static_cast<int>(b.size()));
        return b;
    }
    void reset() {
        r.Reset();
        // One packet can hold several frames, as with AAC. While one of them is pending its bytes
        // may still be needed, so the packets stay.
        if (!r.FramePending()) held.clear();
    }
    // A packet through the full protocol: frames ready are taken into out.
    struct Out {
        Bytes data;
        uint64_t pts;
        int type;
        bool lost;
        uint32_t seq = 0;  // frame sequence after the frame was taken
    };
    // Puts one packet until the receiver has it. Result 1 means a frame is ready and the packet is
    // in; 2 means a frame is ready and the packet was left out, so after drain() the same bytes go
    // in again. Other results, -1 included, end the call without a frame.
    void feed(const Bytes& p, std::vector<Out>& out) {
        held.push_back(p);
        // The bound turns a receiver that answers 2 without end into a failed test instead of a
        // hanging one.
        for (int guard = 0; guard < 64; ++guard) {
            // drain keeps the packet not taken yet as the last one held.
            const Bytes& k = held.back();
            const int res = r.PutPacket(k.data(), static_cast<int>(k.size()));
            if (res == 1 || res == 2) {
                drain(out);
                if (res == 2) continue;
            }
            return;
        }
        ADD_FAILURE() << "packet never taken";
    }
    // Takes the ready frame and those pending behind it, one Reset per frame. held must not be
    // empty on entry; the function leaves at least one packet in it, so feed() and flush() can
    // call it again and again.
    void drain(std::vector<Out>& out) {
        do {
            Out o;
            // Read before the frame is taken, because GetFrame gets the type as an argument.
            o.type = r.GetFrameType();
            o.lost = false;
            o.data = take(o.type, &o.lost);
            o.pts = r.GetFramePts();
            o.seq = r.GetFrameSeq();
            out.push_back(o);
            // A copy, because clear() below destroys the original. feed() may have to put this
            // packet again after a result of 2.
            const Bytes keep = held.back();
            // Reset is called on the receiver itself and not through reset(), which would also
            // empty held and lose the packet feed() still needs.
            r.Reset();
            // The packet not yet taken stays alive with the pending frames.
            if (!r.FramePending()) {
                held.clear();
                held.push_back(keep);
            }
        } while (r.FramePending());
    }
    // End of the input: the frame still under way.
    void flush(std::vector<Out>& out) {
        // FlushFrame answers 1 as long as it has a frame to give. The guard bounds the loop as in
        // feed().
        for (int guard = 0; guard < 64 && r.FlushFrame() == 1; ++guard) drain(out);
    }
    CRtp2Frame r;
    // A deque keeps its elements in place when more are pushed, so a packet's address holds until
    // it is cleared.
    std::deque<Bytes> held;
};

// ---- the result table ----

struct Step {
    uint16_t seq;
    uint32_t ts;
    bool marker;
    // Points at one of the constants above; the step does not own it.
    const Bytes* nal;
    // The expected result of PutPacket: 0 when no frame is ready, 1 for a frame with this packet
    // in it, 2 for a frame that ended before this packet, 3 for parameter sets alone, 4 for a
    // packet given up with its damaged frame.
    int want;
    uint8_t pt = 96;
};

struct TableCase {
    const char* name;
    uint8_t discard;
    uint8_t reportOnly;
    // The payload type the receiver is set to. Each step has its own for the packet, so the two
    // can differ; 255 here accepts whatever type comes.
    uint8_t pt;
    std::vector<Step> steps;
    // Sequence numbers skipped over the whole case. 1 then 5 gives 3 (2, 3 and 4), 65535 then 1
    // gives 1 because 0 is missing, and the jump from 1 to 30001 is taken for a restart and gives
    // 0.
    uint32_t lossTotal;
};

TEST(Rtp2FrameTable, PutPacketResults) {
    // In the discard case packet 2 is missing, so packet 3 and then packet 4, the marker of the
    // same frame, both answer 4. The damage ends with that frame: packet 5 has a new timestamp and
    // makes a frame again.
    const TableCase cases[] = {
        {"marker ends a frame", 0, 0, 96, {{10, 100, true, &kIdr, 1}}, 0},
        {"duplicate dropped", 0, 0, 96, {{10, 100, false, &kIdr, 0}, {10, 100, false, &kIdr, 0}, {11, 100, true, &kIdr, 1}}, 0},
        {"late packet dropped", 0, 0, 96, {{10, 100, true, &kIdr, 1}, {11, 200, false, &kP, 0}, {9, 100, true, &kP, 0}}, 0},
        {"wrap is continuous", 0, 0, 96, {{65535, 100, false, &kIdr, 0}, {0, 100, true, &kIdr, 1}}, 0},
        {"wrap with a gap", 0, 1, 96, {{65535, 100, false, &kIdr, 0}, {1, 100, true, &kIdr, 1}}, 1},
        {"timestamp change ends a frame", 0, 0, 96, {{1, 100, false, &kIdr, 0}, {2, 200, false, &kP, 2}}, 0},
        {"sets only, then a picture", 0, 0, 96, {{1, 100, true, &kSps, 3}, {2, 200, true, &kIdr, 1}}, 0},
        {"sets by timestamp join the next frame", 0, 0, 96, {{1, 100, false, &kSps, 0}, {2, 200, true, &kIdr, 1}}, 0},
        {"other payload type filtered", 0, 0, 96, {{1, 100, true, &kIdr, 0, 97}, {2, 100, true, &kIdr, 1}}, 0},
        {"every payload type with 255", 0, 0, 255, {{1, 100, true, &kIdr, 1, 97}, {2, 200, true, &kP, 1, 33}}, 0},
        {"discard mode drops the damaged frame", 1, 0, 96,
         {{1, 100, false, &kP, 0}, {3, 100, false, &kP, 4}, {4, 100, true, &kP, 4}, {5, 200, true, &kP, 1}}, 1},
        {"gap at a frame start: clean new frame", 1, 0, 96,
         {{1, 100, false, &kP, 0}, {5, 200, true, &kIdr, 1}}, 3},
        {"gap at a frame start mid-slice: damaged", 1, 0, 96,
         {{1, 100, false, &kP, 0}, {5, 200, true, &kFuMiddle, 4}}, 3},
        {"restart jump counts nothing", 0, 1, 96, {{1, 100, true, &kIdr, 1}, {30001, 200, true, &kP, 1}}, 0},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver for each case, so sequence state and loss counts start from nothing.
        Receiver rx(RTP_ENC_H264, c.pt);
        rx.r.SetDiscardIfLost(c.discard);
        rx.r.SetReportLossOnly(c.reportOnly);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(::testing::Message() << "step " << i);
            EXPECT_EQ(rx.put(rtp(s.seq, s.ts, s.marker, *s.nal, s.pt)), s.want);
            // A frame is there to take with 1 and 2 only. The loop does not put a packet again
            // after 2, so such a step has to be the last one of its case.
            if (s.want == 1 || s.want == 2) {
                rx.take();
                rx.reset();
            }
        }
        uint32_t total = 0, recent = 0;
        rx.r.GetLossCounts(&total, &recent);
        EXPECT_EQ(total, c.lossTotal);
        EXPECT_EQ(recent, c.lossTotal);
        // Reading the counts starts the recent one again, so a second read with no packet in
        // between gives 0.
        rx.r.GetLossCounts(&total, &recent);
        EXPECT_EQ(recent, 0u);
    }
}

TEST(Rtp2Frame, GapAtPictureStartCarriesNoLoss) {
    // Discard mode off, the owner reads the flag: a gap before an IDR slice
    // with a new timestamp drops the unfinished frame; the IDR frame is clean.
    Receiver rx(RTP_ENC_H264);
    rx.r.SetReportLossOnly(0);
    EXPECT_EQ(rx.put(rtp(1, 100, false, kP)), 0);
    // Packets 2 and 3 are missing and the timestamp has changed. The unfinished P frame is not
    // offered first, which would be a 2: the result is 1 and the frame taken is the IDR alone.
    EXPECT_EQ(rx.put(rtp(4, 200, true, kIdr)), 1);
    EXPECT_EQ(rx.take(), annexB({&kIdr}));
    EXPECT_EQ(rx.r.GetFrameSeq(), 2u) << "the lost frame leaves a gap in the frame numbers";
}

TEST(Rtp2Frame, ReportLossOnlyKeepsFramesAndReportsOnce) {
    Receiver rx(RTP_ENC_H264);
    rx.r.SetReportLossOnly(1);
    EXPECT_EQ(rx.put(rtp(1, 100, false, kP)), 0);
    // Number 2 is missing inside the frame. In this mode both slices that did arrive are handed
    // out together, and the flag tells of the gap.
    EXPECT_EQ(rx.put(rtp(3, 100, true, kP)), 1);
    bool lost = false;
    EXPECT_EQ(rx.take(0, &lost), annexB({&kP, &kP}));
    EXPECT_TRUE(lost);
    rx.reset();
    EXPECT_EQ(rx.put(rtp(4, 200, true, kP)), 1);
    // Starts as true so that the check below fails if GetFrame leaves the flag unwritten. Several
    // tests below do the same.
    lost = true;
    rx.take(0, &lost);
    EXPECT_FALSE(lost);
}

TEST(Rtp2Frame, HeadersOfEveryShape) {
    // CSRCs, an extension and padding after a loss: the payload is found by
    // the real header layout.
    Receiver rx(RTP_ENC_PCMA, 8);
    rx.r.SetReportLossOnly(1);
    const Bytes a = {1, 2, 3, 4, 5};
    EXPECT_EQ(rx.put(rtp(1, 160, true, a, 8)), 1);
    EXPECT_EQ(rx.take(), a);
    rx.reset();
    // The payload starts at byte 40: 12 of fixed header, 12 for three CSRCs, 4 of extension head
    // and 12 of extension data. The padding behind the payload must not end up in the frame.
    Wire w;
    w.csrcs = 3;
    w.extension = true;
    w.extData = Bytes(12, 0xEE);
    w.padding = 7;
    const Bytes b = {9, 8, 7};
    // Number 2 was skipped, so this packet also has to report a loss while its header is at its
    // longest.
    EXPECT_EQ(rx.put(rtp(3, 320, true, b, 8, w)), 1);
    bool lost = false;
    EXPECT_EQ(rx.take(0, &lost), b);
    EXPECT_TRUE(lost);
    rx.reset();
}

TEST(Rtp2Frame, MalformedPacketsDroppedWithoutStateChange) {
    Receiver rx(RTP_ENC_PCMA, 8);
    rx.r.SetReportLossOnly(1);
    // A good packet first, so that there is a last sequence number the bad packets could disturb.
    EXPECT_EQ(rx.put(rtp(1, 160, true, {1, 2}, 8)), 1);
    rx.take();
    rx.reset();
    std::vector<Bytes> bad;
    bad.push_back(Bytes(11, 0x80));                   // shorter than the fixed header
    Bytes ext = rtp(2, 320, true, {1, 2, 3, 4}, 8, Wire{0, true, 0x1234, Bytes(8, 1)});
    // Without CSRCs the extension head starts at byte 12, and its fourth byte is the low byte of
    // the length in 32-bit words. 40 words are 160 bytes, in a packet of 28.
    ext[12 + 3] = 40;                                 // extension longer than the packet
    bad.push_back(ext);
    Bytes pad = rtp(2, 320, true, {1, 2, 3}, 8, Wire{0, false, 0, {}, 2});
    // The last byte of a padded packet is the padding count. 60 is more than the 5 bytes behind
    // the header.
    pad.back() = 60;                                  // padding past the payload
    bad.push_back(pad);
    Bytes csrc = rtp(2, 320, true, {1, 2}, 8);
    // The low four bits of the first byte count the CSRCs: 15 of them would take 60 bytes, and 2
    // bytes follow the header.
    csrc[0] |= 0x0F;                                  // 15 CSRCs announced, none there
    bad.push_back(csrc);
    Bytes ver = rtp(2, 320, true, {1, 2}, 8);
    // The top two bits are the RTP version. 0x40 makes it 1, where RTP uses 2.
    ver[0] = 0x40;
    bad.push_back(ver);
    for (const Bytes& p : bad) EXPECT_EQ(rx.put(p), -1);
    EXPECT_EQ(rx.r.GetLastSeq(), 1);
    // Four of the refused packets carried number 2 as well. Had one of them moved the sequence
    // state, this good packet 2 would be dropped as a duplicate or come out with a loss.
    EXPECT_EQ(rx.put(rtp(2, 320, true, {5}, 8)), 1);
    bool lost = true;
    EXPECT_EQ(rx.take(0, &lost), Bytes{5});
    EXPECT_FALSE(lost);
}

TEST(Rtp2Frame, InterleaveHeadAndEmptyPayload) {
    Receiver rx(RTP_ENC_PCMA, 8);
    Bytes p = rtp(1, 160, true, {4, 5, 6}, 8);
    // The 4-byte head of RTP interleaved in an RTSP connection: a dollar sign, the channel and a
    // 16-bit length. The packet has 15 bytes, so the high length byte is 0. The receiver has to
    // step over the head to find the RTP header.
    p.insert(p.begin(), {'$', 0, 0, static_cast<uint8_t>(p.size())});
    EXPECT_EQ(rx.put(p), 1);
    EXPECT_EQ(rx.take(), (Bytes{4, 5, 6}));
    rx.reset();
    EXPECT_EQ(rx.put(rtp(2, 320, false, {}, 8)), 0) << "an empty payload adds no node";
    EXPECT_EQ(rx.r.packetCount(), 0);
}

TEST(Rtp2Frame, ForeignPayloadTypeSharingTheNumbering) {
    // Telephone events numbered with the audio: a missing one is loss.
    Receiver rx(RTP_ENC_PCMA, 8);
    rx.r.SetReportLossOnly(1);
    EXPECT_EQ(rx.put(rtp(1, 160, true, {1}, 8)), 1);
    rx.take();
    rx.reset();
    // The packet is filtered out and gives no frame, but its number 2 has to be remembered: it
    // shows that 3 follows without a gap.
    EXPECT_EQ(rx.put(rtp(2, 320, true, {1}, 101)), 0);
    EXPECT_EQ(rx.put(rtp(3, 320, true, {2}, 8)), 1) << "decides: shared numbering";
    bool lost = true;
    rx.take(0, &lost);
    EXPECT_FALSE(lost);
    rx.reset();
    EXPECT_EQ(rx.put(rtp(5, 480, true, {1}, 101)), 0) << "4 missing";
    // The gap was seen at a packet of the other type, which has no frame to carry the flag. The
    // next audio frame carries it, though 6 follows 5 directly.
    EXPECT_EQ(rx.put(rtp(6, 640, true, {3}, 8)), 1);
    rx.take(0, &lost);
    EXPECT_TRUE(lost);
    uint32_t total = 0;
    rx.r.GetLossCounts(&total, nullptr);
    // Number 4 is the one loss. Number 2 had arrived under the other payload type and must not be
    // counted.
    EXPECT_EQ(total, 1u);
}

TEST(Rtp2Frame, TimestampChangeLeavesTheNewPacketOut) {
    Receiver rx(RTP_ENC_H264);
    EXPECT_EQ(rx.put(rtp(1, 100, false, kIdr)), 0);
    // Kept in a variable because the same packet is put twice, the second time straight from here
    // without another copy in held. It lives until the test ends, longer than the frame that holds
    // it.
    const Bytes next = rtp(2, 200, false, kP);
    EXPECT_EQ(rx.put(next), 2);
    // One packet is the old frame's; the refused one must not have been added.
    EXPECT_EQ(rx.r.packetCount(), 1);
    EXPECT_EQ(rx.take(), annexB({&kIdr}));
    rx.r.Reset();
    EXPECT_EQ(rx.r.PutPacket(next.data(), static_cast<int>(next.size())), 0) << "put again, it is taken";
    EXPECT_EQ(rx.put(rtp(3, 200, true, kP)), 1);
    EXPECT_EQ(rx.take(), annexB({&kP, &kP}));
    // Starts at 1 so that a count left unwritten would show.
    uint32_t total = 1;
    rx.r.GetLossCounts(&total, nullptr);
    EXPECT_EQ(total, 0u) << "the packet put twice is no duplicate and no gap";
}

TEST(Rtp2Frame, FirstPacketAndSsrcChangeAreNoLoss) {
    corvalent_test::LogCapture log;
    Receiver rx(RTP_ENC_PCMA, 8);
    rx.r.SetReportLossOnly(1);
    Wire a;
    a.ssrc = 0xAAAA0001;
    // A stream may start at any number, so a first packet of 40000 has nothing to be compared with
    // and no loss to report.
    EXPECT_EQ(rx.put(rtp(40000, 160, true, {1}, 8, a)), 1);
    rx.take();
    rx.reset();
    EXPECT_EQ(log.countContaining("RTP SSRC CHANGES from [00000000] to [aaaa0001]"), 1u);
    Wire b;
    b.ssrc = 0xBBBB0002;
    // The new source numbers its packets from its own start. Measured against 40000, number 7
    // would look like a late packet or a large gap.
    EXPECT_EQ(rx.put(rtp(7, 99999, true, {2}, 8, b)), 1);
    bool lost = true;
    rx.take(0, &lost);
    EXPECT_FALSE(lost);
    EXPECT_EQ(rx.r.GetSsrc(), 0xBBBB0002u);
    uint32_t total = 1;
    rx.r.GetLossCounts(&total, nullptr);
    EXPECT_EQ(total, 0u);
}

TEST(Rtp2Frame, StoredSetsGoBeforeAnIdrWithoutThem) {
    Receiver rx(RTP_ENC_H264);
    ASSERT_EQ(rx.r.SetSpsPps(kSps.data(), static_cast<int>(kSps.size()), kPps.data(), static_cast<int>(kPps.size())), 0);
    EXPECT_EQ(rx.put(rtp(1, 100, true, kIdr)), 1);
    // The stream carried an IDR slice alone. A decoder cannot start from that, so the receiver
    // puts the stored sets before it, SPS first.
    EXPECT_EQ(rx.take(), annexB({&kSps, &kPps, &kIdr}));
    EXPECT_EQ(rx.r.GetFrameType(), 'I');
    // The width is known although no SPS came over RTP: it is read from the stored one.
    EXPECT_EQ(rx.r.GetWidth(), 176);
    rx.reset();
    EXPECT_EQ(rx.put(rtp(2, 200, true, kP)), 1);
    // A P frame needs no sets in front of it and comes out as sent.
    EXPECT_EQ(rx.take(), annexB({&kP}));
    EXPECT_EQ(rx.r.GetFrameType(), 'P');
}

TEST(Rtp2Frame, RawRoadMakesAFrameOfEveryPacket) {
    CRtp2Frame r;
    r.SetRtpParams(RTP_ENC_DATA, 96, 0, 0, 0);
    const Bytes p = rtp(9, 1, false, {1, 2, 3});
    // The marker is off and no second packet follows, yet the frame is ready: this road waits for
    // neither a marker nor a timestamp change.
    EXPECT_EQ(r.PutPacketToRaw(p.data(), static_cast<int>(p.size())), 1);
    Bytes out(3);
    EXPECT_EQ(r.GetFrame(out.data(), 3, nullptr, 0), 3);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    // The frame is still there after the first GetFrame, until Reset, so a second call can test a
    // buffer one byte short.
    EXPECT_EQ(r.GetFrame(out.data(), 2, nullptr, 0), -1) << "a buffer too small is refused";
    r.Reset();
    // The same packet cut to its 12 header bytes, which leaves no payload.
    EXPECT_EQ(r.PutPacketToRaw(p.data(), 12), -1) << "a header alone is no frame";
    EXPECT_EQ(r.GetFrameType(), 'W');
}

// ---- pts ----

TEST(Rtp2Frame, PtsAccumulatesWithoutDrift) {
    // The steps are no whole number of milliseconds, so sums of rounded steps would drift. 3003
    // ticks at 90 kHz are 33.37 ms: frame 3 is at 9009 ticks and 100 ms, where three steps cut to
    // 33 would give 99.
    struct Case {
        int encType;
        int rate;
        uint32_t clock;
        uint32_t step;
        int frames;
    } cases[] = {{RTP_ENC_H264, 0, 90000, 3003, 3000}, {RTP_ENC_PCMA, 44100, 0, 1024, 3000}};
    for (const Case& c : cases) {
        Receiver rx(c.encType, 96, c.rate, 1, c.clock);
        // 256 ticks below the wrap. Both steps are larger, so the timestamp wraps between the
        // first and the second frame.
        const uint32_t ts0 = 0xFFFFFF00u;  // wraps on the way
        for (int i = 0; i < c.frames; ++i) {
            ASSERT_EQ(rx.put(rtp(static_cast<uint16_t>(i), ts0 + c.step * static_cast<uint32_t>(i), true, kP)), 1);
            // A case with an audio rate counts its timestamps in samples; the others use the
            // clock.
            const uint64_t hz = c.rate ? static_cast<uint64_t>(c.rate) : c.clock;
            // Multiplied out in 64 bits and divided once at the end, so the expected value is cut
            // a single time from the whole distance. The first frame is at 0.
            ASSERT_EQ(rx.r.GetFramePts(), static_cast<uint64_t>(i) * c.step * 1000 / hz) << "frame " << i;
            rx.take();
            rx.reset();
        }
    }
}

TEST(Rtp2Frame, PtsStepsBackForBFramesAndFollowsTheRatio) {
    Receiver rx(RTP_ENC_H264);
    // Gives the first frame its pts; the later ones are counted from there.
    rx.r.SetFramePts(5000);
    const uint32_t ts[] = {9000, 18000, 12000, 15000, 27000};
    // Distances from the first timestamp at 90 kHz, cut to whole milliseconds. 12000 is 3000 ticks
    // on, 33.3 ms, so 5033 although 5100 came before it. Stepping back must not be taken for a
    // wrap of the timestamp.
    const uint64_t want[] = {5000, 5100, 5033, 5066, 5200};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(rx.put(rtp(static_cast<uint16_t>(i), ts[i], true, kP)), 1);
        EXPECT_EQ(rx.r.GetFramePts(), want[i]) << i;
        rx.take();
        rx.reset();
    }
    rx.r.SetPtsRatio(2.7);  // an integer ratio: 2
    ASSERT_EQ(rx.put(rtp(5, 27000 + 9000, true, kP)), 1);
    // 9000 ticks are 100 ms, times 2 is 200 on top of 5200. With the ratio of 2.7 kept as it is
    // the result would be 5470.
    EXPECT_EQ(rx.r.GetFramePts(), 5400u);
    rx.take();
    rx.reset();
    rx.r.SetPtsRatio(0.5);  // 0: video pts stands still
    ASSERT_EQ(rx.put(rtp(6, 27000 + 18000, true, kP)), 1);
    EXPECT_EQ(rx.r.GetFramePts(), 5400u);
}

// ---- extensions, queries ----

TEST(Rtp2Frame, ReplayAndOperationIdExtensions) {
    Receiver rx(RTP_ENC_PCMA, 8);
    Wire replay;
    replay.extension = true;
    replay.profile = 0xABAC;
    // The first word, high byte first, is what GetFrameUtc gives back below.
    replay.extData = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0x10, 0, 0, 0};
    replay.csrcs = 2;  // found after the CSRCs, not at a fixed place
    EXPECT_EQ(rx.put(rtp(1, 160, true, {1}, 8, replay)), 1);
    // The answers about the extension are asked for after the frame is taken and before Reset, as
    // an owner would.
    rx.take();
    EXPECT_TRUE(rx.r.IsFinalFrame());
    EXPECT_EQ(rx.r.GetFrameUtc(), 0x12345678u);
    rx.reset();
    Wire oper;
    oper.extension = true;
    oper.profile = 0xABAE;
    oper.extData = {0, 0, 0x01, 0x02};
    EXPECT_EQ(rx.put(rtp(2, 320, true, {1}, 8, oper)), 1);
    rx.take();
    // The final mark belonged to the frame before and must not stick to this one.
    EXPECT_FALSE(rx.r.IsFinalFrame());
    EXPECT_EQ(rx.r.GetOperId(), 0x102u);
    rx.reset();
    // Reset clears the id, so a frame without this extension cannot show the id of an older one.
    EXPECT_EQ(rx.r.GetOperId(), 0u);
}

TEST(Rtp2Frame, ConfigurationSetters) {
    CRtp2Frame r;
    // -1 says that nothing is known yet: no type, no parameter sets. The next test shows a value
    // of 0 or more once sets are stored.
    EXPECT_EQ(r.GetEncodeFrameRate(), -1);
    EXPECT_EQ(r.SetSpsPps(kSps.data(), static_cast<int>(kSps.size()), kPps.data(), static_cast<int>(kPps.size())), 0);
    // The lengths are far beyond the arrays passed, so the call has to be refused on the length
    // alone, before a byte is read or copied.
    EXPECT_EQ(r.SetSpsPps(kSps.data(), 1000, kPps.data(), 20), -1);
    // An empty configuration and one of 1024 bytes are refused. The second again points at a much
    // shorter array.
    EXPECT_EQ(r.SetMpeg4Config(kSps.data(), 0), -1);
    EXPECT_EQ(r.SetMpeg4Config(kSps.data(), 1024), -1);
    H265KeyInfo k{};
    // A structure of zeros holds no parameter sets to store.
    EXPECT_EQ(r.SetH265KeyInfo(k), -1);
    EXPECT_EQ(r.SetRtpParams(RTP_ENC_TS, 33, 0, 0, 0), 0);
    EXPECT_EQ(r.SetRtpParams(RTP_ENC_TS, 33, 0, 0, 0), -1) << "the demultiplexer cannot be replaced";
    EXPECT_EQ(r.getPackettype(), 99);
}

TEST(Rtp2Frame, H264FrameRateFromStoredSets) {
    CRtp2Frame r;
    r.SetRtpParams(RTP_ENC_H264, 96, 0, 0, 90000);
    ASSERT_EQ(r.SetSpsPps(kSps.data(), static_cast<int>(kSps.size()), kPps.data(), static_cast<int>(kPps.size())), 0);
    // Any rate from 0 up will do, because a stream's sets may leave its rate open; -1 would mean
    // the sets were not read.
    EXPECT_GE(r.GetEncodeFrameRate(), 0);
}

TEST(Rtp2Frame, TsUnitsPerPayload) {
    // 376 bytes feed two units, 200 one (the rest is no unit). Null packets
    // pass the demultiplexer without a frame.
    Bytes unit(188, 0xFF);
    // A transport stream null packet: sync byte 0x47, then PID 0x1FFF over the next two bytes.
    unit[0] = 0x47;
    unit[1] = 0x1F;
    unit[2] = 0xFF;
    unit[3] = 0x10;
    Receiver rx(RTP_ENC_TS, 33);
    Bytes two = unit;
    two.insert(two.end(), unit.begin(), unit.end());
    EXPECT_EQ(rx.put(rtp(1, 100, true, two, 33)), 0);
    Bytes odd = unit;
    // 200 bytes are one unit of 188 and 12 bytes over.
    odd.resize(200, 0xFF);
    EXPECT_EQ(rx.put(rtp(2, 200, true, odd, 33)), 0);
    EXPECT_EQ(rx.r.packetCount(), 0) << "fed units free their packets";
}

TEST(Rtp2Frame, VorbisHeadersGoBeforeTheNextFrameOnly) {
    // A packed configuration (RFC 5215): one set of headers of 30, 60 and 100 bytes.
    Bytes packed = {0, 0, 0, 1, 0x12, 0x34, 0x56, 0, 190, 2, 30, 60};
    // The header's 190 is 30 + 60 + 100. The configuration writes the first two lengths, and the
    // third header is whatever remains. Byte values that vary make a wrongly cut header visible.
    for (int i = 0; i < 190; ++i) packed.push_back(static_cast<uint8_t>(i * 7 + 1));
    Receiver rx(RTP_ENC_VORBIS, 98, 44100, 2, 0);
    EXPECT_EQ(rx.r.SetVorbisHeaders(nullptr, 4), -1);
    ASSERT_EQ(rx.r.SetVorbisHeaders(packed.data(), static_cast<uint16_t>(packed.size())), 0);
    // The first three bytes are the same ident as in the configuration above, which ties the
    // packet to those headers.
    const Bytes vorbis = {0x12, 0x34, 0x56, 0x01, 0, 3, 7, 8, 9};  // raw, one packet of 3 bytes
    EXPECT_EQ(rx.put(rtp(1, 0, true, vorbis, 98)), 1);
    const Bytes first = rx.take();
    // Three headers behind their 16-bit lengths, then the packet behind its own.
    ASSERT_EQ(first.size(), 2u * 3 + 190 + 2 + 3);
    // The packet length came high byte first over RTP and goes out low byte first: 0, 3 becomes 3,
    // 0.
    EXPECT_EQ(Bytes(first.end() - 5, first.end()), (Bytes{3, 0, 7, 8, 9}));
    rx.reset();
    EXPECT_EQ(rx.put(rtp(2, 1024, true, vorbis, 98)), 1);
    // The stored headers went out with the first frame. A second copy in the middle of the stream
    // would make this frame 196 bytes longer.
    EXPECT_EQ(rx.take(), (Bytes{3, 0, 7, 8, 9}));
}

// ---- AAC: every access unit a frame ----

// An AU's bytes (no ADTS sync in them) and the ADTS frame the receiver makes
// of it at 44.1 kHz stereo: MPEG-4 AAC LC, no CRC, fullness all ones.
Bytes auBytes(int size, uint8_t seed) {
    Bytes b(static_cast<size_t>(size));
    // The values run from 1 to 200, so 0xFF cannot occur and no position looks like the start of
    // an ADTS header. The seed tells the units of a test apart.
    for (int i = 0; i < size; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(1 + (seed * 31 + i * 7) % 200);
    return b;
}
Bytes adtsOf(const Bytes& au) {
    // The ADTS length counts the 7 header bytes too.
    const unsigned len = static_cast<unsigned>(au.size()) + 7;
    // The 13-bit length is spread over three bytes. An AU of 100 bytes gives 107: the top two bits
    // are 0, 107 >> 3 is 0x0D, and the low three bits, 3, fill the top of the next byte as 0x7F
    // with the fullness bits. The header is FF F1 50 80 0D 7F FC.
    Bytes b = {0xFF, 0xF1, 4 << 2 | 0x40, static_cast<uint8_t>(2 << 6 | len >> 11), static_cast<uint8_t>(len >> 3),
               static_cast<uint8_t>((len & 7) << 5 | 0x1F), 0xFC};
    b.insert(b.end(), au.begin(), au.end());
    return b;
}
// An AAC-hbr payload: the AU-headers section (13-bit size, 3-bit index or
// index delta), then the AUs. sizes, when given, stand for the announced
// sizes (a first fragment announces the whole AU).
Bytes hbr(const std::vector<Bytes>& aus, const std::vector<int>& deltas = {}, const std::vector<int>& sizes = {}) {
    // The section starts with its own length in bits, 16 for each AU header.
    const unsigned bits = static_cast<unsigned>(aus.size()) * 16;
    Bytes b = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    for (size_t i = 0; i < aus.size(); ++i) {
        // Without an entry in sizes or deltas an AU gets its true size and a delta of 0, which
        // means it directly follows the one before.
        const unsigned size = i < sizes.size() ? static_cast<unsigned>(sizes[i]) : static_cast<unsigned>(aus[i].size());
        const unsigned idx = i < deltas.size() ? static_cast<unsigned>(deltas[i]) : 0;
        // Size and index share 16 bits. 3000 gives 0x5D and 0xC0: 3000 >> 5 is 93, and the
        // remaining 24 moves up by 3 to leave the index its place. Sizes up to 8191 and deltas up
        // to 7 fit.
        b.push_back(static_cast<uint8_t>(size >> 5));
        b.push_back(static_cast<uint8_t>((size & 31) << 3 | idx));
    }
    for (const Bytes& a : aus) b.insert(b.end(), a.begin(), a.end());
    return b;
}

struct AacPacket {
    uint16_t seq;
    uint32_t ts;
    bool marker;
    Bytes payload;
};
struct AacFrame {
    Bytes data;
    uint32_t ticks;  // RTP timestamp steps from the first packet
    // Compared only in the cases that set reportOnly.
    bool lost = false;
};
struct AacCase {
    const char* name;
    uint8_t discard, reportOnly;
    std::vector<AacPacket> packets;
    std::vector<AacFrame> want;
};

// 1024 samples per AU at 44.1 kHz: the pts is truncated from the exact
// timestamp sum, never from per-frame sums.
uint64_t aacMs(uint32_t ticks) { return static_cast<uint64_t>(ticks) * 1000 / 44100; }

// Each case feeds its packets to a new receiver, flushes, and compares bytes, pts and numbering of
// what comes out. Every AU counts as a frame, also when several share a packet or one is spread
// over three.
TEST(Rtp2FrameAac, EveryAccessUnitIsAFrameWithItsOwnPts) {
    const Bytes a = auBytes(100, 1), b = auBytes(37, 2), c = auBytes(1, 3), d = auBytes(250, 4);
    const Bytes big = auBytes(3000, 5);
    // The large AU is cut into 1400, 1400 and 200 bytes, as a sender would for packets of limited
    // size.
    const Bytes bigA(big.begin(), big.begin() + 1400), bigB(big.begin() + 1400, big.begin() + 2800),
        bigC(big.begin() + 2800, big.end());
    const uint32_t T = 0xFFFFF000u;  // the timestamps wrap on the way
    std::vector<Bytes> many;
    std::vector<AacFrame> manyWant;
    for (int i = 0; i < 300; ++i) {
        many.push_back(auBytes(2, static_cast<uint8_t>(i)));
        // Beyond the bound the receiver drops the rest of the packet, so just the AUs below it are
        // expected.
        if (i < kAacMaxAusPerPacket) manyWant.push_back({adtsOf(many.back()), static_cast<uint32_t>(i) * 1024});
    }
    // The next packet's frame is timed by its own timestamp, 300 AUs on, so the dropped AUs leave
    // a hole in the pts and do not shift what follows.
    manyWant.push_back({adtsOf(a), 300 * 1024});
    // With deltas 0, 1, 0 the AUs have the indexes 0, 2 and 3, so the second is due at 2048 ticks
    // and the third at 3072. In the discard case the large AU is dropped, yet the first frame
    // taken is at 1024: the pts is still counted from the first packet of the stream.
    const AacCase cases[] = {
        {"one AU", 0, 0, {{1, T, true, hbr({a})}, {2, T + 1024, true, hbr({b})}}, {{adtsOf(a), 0}, {adtsOf(b), 1024}}},
        {"three AUs, then one",
         0,
         0,
         {{1, T, true, hbr({a, b, c})}, {2, T + 3072, true, hbr({d})}},
         {{adtsOf(a), 0}, {adtsOf(b), 1024}, {adtsOf(c), 2048}, {adtsOf(d), 3072}}},
        {"three AUs ended by a timestamp change",
         0,
         0,
         {{1, T, false, hbr({a, b, c})}, {2, T + 3072, false, hbr({d})}},
         {{adtsOf(a), 0}, {adtsOf(b), 1024}, {adtsOf(c), 2048}, {adtsOf(d), 3072}}},
        {"index deltas space the AUs",
         0,
         0,
         {{1, T, true, hbr({a, b, c}, {0, 1, 0})}},
         {{adtsOf(a), 0}, {adtsOf(b), 2048}, {adtsOf(c), 3072}}},
        {"more AUs than the bound: the first ones", 0, 0, {{1, T, true, hbr(many)}, {2, T + 300 * 1024, true, hbr({a})}},
         manyWant},
        {"a fragmented AU, then three",
         0,
         0,
         {{1, T, false, hbr({bigA}, {}, {3000})},
          {2, T, false, hbr({bigB}, {}, {3000})},
          {3, T, true, hbr({bigC}, {}, {3000})},
          {4, T + 1024, true, hbr({a, b, c})}},
         {{adtsOf(big), 0}, {adtsOf(a), 1024}, {adtsOf(b), 2048}, {adtsOf(c), 3072}}},
        {"loss between packets: the next packet's first AU reports it",
         0,
         1,
         {{1, T, true, hbr({a, b})}, {3, T + 4096, true, hbr({c, d})}},
         {{adtsOf(a), 0}, {adtsOf(b), 1024}, {adtsOf(c), 4096, true}, {adtsOf(d), 5120}}},
        {"loss inside a fragmented AU, discard mode: that AU goes",
         1,
         0,
         {{1, T, false, hbr({bigA}, {}, {3000})},
          {3, T, true, hbr({bigC}, {}, {3000})},
          {4, T + 1024, true, hbr({a, b, c})}},
         {{adtsOf(a), 1024}, {adtsOf(b), 2048}, {adtsOf(c), 3072}}},
    };
    for (const AacCase& k : cases) {
        SCOPED_TRACE(k.name);
        Receiver rx(RTP_ENC_AAC, 97, 44100, 2);
        rx.r.SetDiscardIfLost(k.discard);
        rx.r.SetReportLossOnly(k.reportOnly);
        std::vector<Receiver::Out> out;
        for (const AacPacket& p : k.packets) rx.feed(rtp(p.seq, p.ts, p.marker, p.payload, 97), out);
        // A case that ends without a marker has its last frame still under way here.
        rx.flush(out);
        // Stops the test on a wrong count, because the loop below reads both lists with one index.
        ASSERT_EQ(out.size(), k.want.size());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "frame " << i);
            // Compared as a bool with the sizes in the message, so a failure does not print
            // thousands of bytes.
            EXPECT_TRUE(out[i].data == k.want[i].data) << out[i].data.size() << " vs " << k.want[i].data.size();
            EXPECT_EQ(out[i].pts, aacMs(k.want[i].ticks));
            EXPECT_EQ(out[i].type, 'A');
            if (k.reportOnly) {
                EXPECT_EQ(out[i].lost, k.want[i].lost);
            }
            if (i > 0) {
                // Holds across packets too. In the case with too many AUs the dropped ones have
                // taken no number.
                EXPECT_EQ(out[i].seq, out[i - 1].seq + 1) << "each AU a frame number";
            }
        }
    }
}

TEST(Rtp2FrameAac, PendingAusComeBeforeTheNextPacket) {
    Receiver rx(RTP_ENC_AAC, 97, 44100, 2);
    const Bytes a = auBytes(10, 1), b = auBytes(20, 2), c = auBytes(30, 3);
    // The 0xABAC extension marks the packet's frame final: its last AU.
    Wire w;
    w.extension = true;
    w.profile = 0xABAC;
    w.extData = {0, 0, 0, 9, 0, 0, 0, 0, 0x10, 0, 0, 0};
    ASSERT_EQ(rx.put(rtp(1, 5000, true, hbr({a, b}), 97, w)), 1);
    // The length is that of the first AU with its new 7-byte header, not of both AUs together.
    EXPECT_EQ(rx.r.GetFrameLen(), static_cast<int>(a.size()) + 7);
    EXPECT_EQ(rx.take(), adtsOf(a));
    // The mark of the packet goes to its last frame. An owner that stops at the final frame would
    // otherwise miss the second AU.
    EXPECT_FALSE(rx.r.IsFinalFrame());
    // The second AU is still pending, so reset() keeps the packet in held.
    rx.reset();
    ASSERT_TRUE(rx.r.FramePending());
    // The next packet waits for the AU still pending; nothing of it is taken.
    const Bytes next = rtp(2, 5000 + 2048, true, hbr({c}), 97);
    EXPECT_EQ(rx.r.PutPacket(next.data(), static_cast<int>(next.size())), 2);
    // Asks for the pending AU without another packet going in; the refused one plays no part in
    // it.
    EXPECT_EQ(rx.r.FlushFrame(), 1);
    EXPECT_EQ(rx.take(), adtsOf(b));
    EXPECT_TRUE(rx.r.IsFinalFrame());
    EXPECT_EQ(rx.r.GetFramePts(), aacMs(1024));
    rx.reset();
    EXPECT_FALSE(rx.r.FramePending());
    // The packet refused above is put once more and counts as new. The earlier try must not have
    // made it a duplicate.
    EXPECT_EQ(rx.put(next), 1);
    EXPECT_EQ(rx.take(), adtsOf(c));
    EXPECT_EQ(rx.r.GetFramePts(), aacMs(2048));
}

// Audio peers time packets by the timestamp alone, without the marker: the
// last frame comes out at the end of the input.
TEST(Rtp2Frame, FlushMakesTheLastFrameOfAStreamWithoutMarkers) {
    // Four bytes are two 16-bit mono samples, which is why the second packet is 2 timestamp steps
    // on.
    const Bytes s1 = {1, 2, 3, 4}, s2 = {5, 6, 7, 8};
    {
        Receiver rx(RTP_ENC_L16, 96, 8000, 1);
        std::vector<Receiver::Out> out;
        rx.feed(rtp(1, 0, false, s1), out);
        rx.feed(rtp(2, 2, false, s2), out);
        // The first frame came out because the timestamp changed. Nothing has ended the second one
        // yet.
        ASSERT_EQ(out.size(), 1u);
        rx.flush(out);
        ASSERT_EQ(out.size(), 2u);
        // L16 goes over RTP high byte first, and the receiver gives the samples low byte first, so
        // each pair is swapped.
        EXPECT_EQ(out[1].data, (Bytes{6, 5, 8, 7}));
        EXPECT_EQ(rx.r.FlushFrame(), 0) << "nothing left";
    }
    {
        // Parameter sets alone make no frame at the end either.
        Receiver rx(RTP_ENC_H264);
        std::vector<Receiver::Out> out;
        rx.feed(rtp(1, 100, false, kSps), out);
        rx.flush(out);
        EXPECT_TRUE(out.empty());
        rx.feed(rtp(2, 100, false, kIdr), out);
        rx.flush(out);
        ASSERT_EQ(out.size(), 1u);
        // The SPS has outlived the flush that gave no frame and stands before the slice that came
        // after it.
        EXPECT_EQ(out[0].data, annexB({&kSps, &kIdr}));
    }
}

// ---- round trip through our packer ----

struct Frame {
    Bytes data;
    unsigned int type;
};

// One way through packer and receiver. hz is the clock of the packer, stepMs the distance between
// two frames put in.
struct Road {
    const char* name;
    unsigned int encType;
    uint8_t pt;
    uint32_t hz;
    int audioRate;  // receiver's audio rate (0: video)
    uint64_t stepMs;
    bool perPacketTiming;  // audio timed by packet: the last frame ends at the end of the input
};

struct Carried {
    std::vector<Receiver::Out> frames;
    int frameRate = -1;  // from the parameter sets the stream carried
    int width = 0, height = 0;
};

// Sends the frames through a packer and a receiver and gathers what comes out. With extFlags other
// than 0 the packer adds a header extension. Every packet goes through feed() in order, with no
// loss.
Carried carry(const Road& road, const std::vector<Frame>& frames, uint32_t extFlags) {
    CFrame2Rtp tx;
    // 65530 leaves six sequence numbers before the wrap to 0, so a stream of more than six packets
    // crosses it.
    tx.SetRtpParams(0x1234, road.pt, 65530, 0xFFFF0000u, road.hz, 0, 0);
    const Bytes onvif{0xAB, 0xAC, 0x00, 0x03, 0xE9, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00};
    if (extFlags) tx.SetExtHeader(extFlags, onvif.data(), 16);
    // Audio gets its rate and a clock of 0, video the clock and a rate of 0.
    Receiver rx(static_cast<int>(road.encType), road.pt, road.audioRate, 1, road.audioRate ? 0 : road.hz);
    Carried c;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(tx.PutFrame(frames[i].data.data(), static_cast<unsigned>(frames[i].data.size()), road.encType,
                              1000 + i * road.stepMs, frames[i].type),
                  0);
        // Takes the packets of this frame one by one. A length of 0 means there is none, and a
        // result other than 0 from MoveToNextPack means the last one was taken.
        for (;;) {
            const unsigned len = tx.GetCurPackLen();
            if (!len) break;
            Bytes b(len);
            EXPECT_EQ(tx.GetPack(b.data(), len), static_cast<int>(len));
            rx.feed(b, c.frames);
            if (tx.MoveToNextPack() != 0) break;
        }
    }
    // A stream timed by packet keeps its last frame until the end of the input.
    if (road.perPacketTiming) {
        // Checked before the flush, to show that the last frame really is held back and is not
        // delivered by some other event.
        EXPECT_EQ(c.frames.size() + 1, frames.size());
    }
    rx.flush(c.frames);
    // Read after all frames went through, so parameter sets carried in the stream have been seen.
    c.frameRate = rx.r.GetEncodeFrameRate();
    c.width = rx.r.GetWidth();
    c.height = rx.r.GetHeight();
    return c;
}

void expectSame(const Road& road, const std::vector<Frame>& frames, const Carried& c, bool bytes = true) {
    const size_t want = frames.size();
    // The text after the check is built only when the check fails; it lists the sizes and pts
    // received and then the sizes sent.
    ASSERT_EQ(c.frames.size(), want) << [&] {
        std::string m;
        for (auto& f : c.frames) m += std::to_string(f.data.size()) + "@" + std::to_string(f.pts) + " ";
        m += "| ";
        for (auto& f : frames) m += std::to_string(f.data.size()) + " ";
        return m;
    }();
    for (size_t i = 0; i < want; ++i) {
        SCOPED_TRACE(::testing::Message() << "frame " << i);
        // Compared by NAL unit, because the length of a start code is not carried over RTP and may
        // come back different.
        if (road.encType == RTP_ENC_H264 || road.encType == RTP_ENC_H265) {
            const auto a = nalUnits(c.frames[i].data), b = nalUnits(frames[i].data);
            EXPECT_TRUE(a == b) << [&] {
                std::string m = "nal units " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) + ":";
                for (size_t k = 0; k < a.size() || k < b.size(); ++k)
                    m += " " + std::to_string(k < a.size() ? a[k].size() : 0) + "/" + std::to_string(k < b.size() ? b[k].size() : 0);
                return m;
            }();
        } else if (bytes) {
            EXPECT_TRUE(c.frames[i].data == frames[i].data) << c.frames[i].data.size() << " vs " << frames[i].data.size();
        }
        // Measured from the first frame, since the receiver's pts does not start at the 1000 ms
        // the packer was given.
        EXPECT_EQ(c.frames[i].pts - c.frames[0].pts, i * road.stepMs);
        EXPECT_EQ(c.frames[i].type, static_cast<int>(frames[i].type));
    }
}

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override { dir = corvalent_test::testWorkDir("rtp2frame"); }
    void TearDown() override {
        // After a failure the directory stays, so the streams can be looked at.
        if (!dir.empty() && !HasFailure()) corvalent_test::run("rm -rf '" + dir + "'");
    }
    // ffmpeg-made stream cut into frames by ffprobe; empty without ffmpeg.
    std::vector<Frame> encoded(const std::string& name, const std::string& input, const std::string& args,
                               unsigned keyType, unsigned otherType, const std::string& probeArgs = "") {
        // An empty list tells the caller to skip its test, so a machine without ffmpeg shows no
        // failure.
        if (!corvalent_test::haveFfmpeg()) return {};
        const std::string out = dir + "/" + name;
        int rc = -1;
        // timeout ends an encoder that hangs after 60 seconds and kills it 5 seconds later if it
        // is still there.
        corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i '" + input + "' " +
                                args + " '" + out + "' 2>&1",
                            &rc);
        EXPECT_EQ(rc, 0);
        std::vector<Frame> v;
        for (const auto& f : corvalent_test::probeFrames(out, probeArgs)) v.push_back({f.data, f.key ? keyType : otherType});
        return v;
    }
    std::string dir;
};

// Each round trip runs without and with a header extension, because it moves the payload and takes
// room in the packet.
const uint32_t kExtChoices[] = {0, RTP_EXT_ONVIF};

// The video streams are made without B-frames, so frames are sent in display order and their pts
// grow by equal steps, as the comparison expects.
TEST_F(RoundTrip, CodecStreamsFromFfmpeg) {
    struct Source {
        Road road;
        const char* file;
        const char* input;
        const char* args;
        unsigned key, other;
        const char* probe;
    } sources[] = {
        {{"H.264", RTP_ENC_H264, 96, 90000, 0, 40, false}, "a.h264", "testsrc=size=320x240:rate=25",
         "-frames:v 12 -pix_fmt yuv420p -c:v libx264 -g 100 -bf 0 -f h264", 'I', 'P', "-f h264"},
        {{"H.265", RTP_ENC_H265, 97, 90000, 0, 40, false}, "a.hevc", "testsrc=size=320x240:rate=25",
         "-frames:v 8 -pix_fmt yuv420p -c:v libx265 -x265-params log-level=none:bframes=0:keyint=100 -f hevc", 'I', 'P',
         "-f hevc"},
        {{"MPEG-4", RTP_ENC_MPEG4, 96, 90000, 0, 40, false}, "a.m4v", "testsrc=size=320x240:rate=25",
         "-frames:v 10 -c:v mpeg4 -g 100 -bf 0 -f m4v", 'I', 'P', "-f m4v"},
        {{"MPEG-2", RTP_ENC_MPV, 32, 90000, 0, 40, false}, "a.m2v", "testsrc=size=320x240:rate=25",
         "-frames:v 10 -c:v mpeg2video -g 100 -bf 0 -f mpeg2video", 'I', 'P', "-f mpegvideo"},
        {{"AAC", RTP_ENC_AAC, 97, 44100, 44100, 20, false}, "a.aac", "sine=frequency=440:sample_rate=44100:duration=0.5",
         "-ac 1 -c:a aac -f adts", 'A', 'A', "-f aac"},
        {{"MPEG audio", RTP_ENC_MPA, 14, 90000, 90000, 24, true}, "a.mp2", "sine=frequency=440:sample_rate=48000:duration=0.5",
         "-ac 1 -c:a mp2 -f mp2", 'A', 'A', "-f mp3"},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.road.name);
        std::vector<Frame> frames = encoded(s.file, s.input, s.args, s.key, s.other, s.probe);
        if (frames.empty()) GTEST_SKIP() << "ffmpeg missing";
        const Road& road = s.road;
        for (uint32_t ext : kExtChoices) {
            SCOPED_TRACE(::testing::Message() << "ext " << ext);
            Carried c = carry(road, frames, ext);
            // AAC is compared in full, headers included: the ADTS header the receiver makes has to
            // equal the one ffmpeg wrote.
            if (road.encType == RTP_ENC_AAC) {
                // One AU per packet, each with its marker.
                ASSERT_EQ(c.frames.size(), frames.size());
                for (size_t i = 0; i < c.frames.size(); ++i) {
                    EXPECT_TRUE(c.frames[i].data == frames[i].data) << i;
                    EXPECT_EQ(c.frames[i].pts - c.frames[0].pts, i * road.stepMs) << i;
                    EXPECT_EQ(c.frames[i].type, 'A');
                }
                continue;
            }
            expectSame(road, frames, c);
            if (road.encType == RTP_ENC_H264 || road.encType == RTP_ENC_H265) {
                // libx264 marks its timing not fixed: no rate then; libx265's is.
                EXPECT_EQ(c.frameRate, road.encType == RTP_ENC_H265 ? 25 : 0);
                EXPECT_EQ(c.width, 320);
                EXPECT_EQ(c.height, 240);
            }
        }
    }
}

// A frame of several ADTS frames: the packer sends each as an AU of its own,
// 1024 samples apart; each comes back as a frame with its own pts.
TEST_F(RoundTrip, AacFrameOfSeveralAdtsFrames) {
    const std::vector<Frame> adts = encoded("g.aac", "sine=frequency=440:sample_rate=44100:duration=0.5",
                                            "-ac 1 -c:a aac -f adts", 'A', 'A', "-f aac");
    if (adts.empty()) GTEST_SKIP() << "ffmpeg missing";
    constexpr size_t kGroup = 3;
    std::vector<Frame> grouped;
    // ADTS frames left over at the end that do not fill a group of three are not sent.
    for (size_t i = 0; i + kGroup <= adts.size(); i += kGroup) {
        Frame g{{}, 'A'};
        for (size_t k = 0; k < kGroup; ++k) g.data.insert(g.data.end(), adts[i + k].data.begin(), adts[i + k].data.end());
        grouped.push_back(g);
    }
    // Guards against a source too short to show how the pts behaves over several groups.
    ASSERT_GE(grouped.size(), 5u);
    // 70 ms a group: 3087 ticks of the 44.1 kHz clock.
    const Road road{"AAC groups", RTP_ENC_AAC, 97, 44100, 44100, 70, false};
    for (uint32_t ext : kExtChoices) {
        SCOPED_TRACE(::testing::Message() << "ext " << ext);
        const Carried c = carry(road, grouped, ext);
        // Three frames come back for each one put in, in the old order, so index i fits the list
        // before grouping.
        ASSERT_EQ(c.frames.size(), grouped.size() * kGroup);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "au " << i);
            EXPECT_TRUE(c.frames[i].data == adts[i].data);
            // AU 5 is the third of the second group: 3087 + 2 * 1024 = 5135 ticks, 116 ms. Three
            // AUs last 3072 ticks, so each group starts 15 ticks after the end of the one before.
            const uint64_t ticks = (i / kGroup) * 3087 + (i % kGroup) * 1024;
            // Truncated from the timestamp sum, not per AU.
            EXPECT_EQ(c.frames[i].pts - c.frames[0].pts, ticks * 1000 / 44100);
            EXPECT_EQ(c.frames[i].type, 'A');
        }
    }
}

// The packer takes the ADTS headers off (a CRC with them); the receiver
// gives each AU its own header, without a CRC.
TEST(Rtp2FrameAac, AdtsFramesWithAndWithoutCrcComeBackOneEach) {
    const Bytes a = auBytes(300, 7), b = auBytes(40, 8);
    Bytes withCrc = adtsOf(b);
    withCrc[1] = 0xF0;  // protection_absent 0: a 16-bit CRC follows the header
    // 7 bytes of header and 2 of CRC. For the 40-byte AU that is 49, and the three lines below
    // write it over the 47 that adtsOf() put in.
    const unsigned len = static_cast<unsigned>(b.size()) + 9;
    // The upper six bits of this byte belong to other fields and are kept; the low two are the top
    // of the length.
    withCrc[3] = static_cast<uint8_t>((withCrc[3] & 0xFC) | len >> 11);
    withCrc[4] = static_cast<uint8_t>(len >> 3);
    withCrc[5] = static_cast<uint8_t>((len & 7) << 5 | 0x1F);
    // The CRC stands between header and AU. It goes in after the length was patched, though the
    // patched bytes lie before it and would not move.
    withCrc.insert(withCrc.begin() + 7, {0xAB, 0xCD});
    Bytes frame = adtsOf(a);
    frame.insert(frame.end(), withCrc.begin(), withCrc.end());
    CFrame2Rtp tx;
    tx.SetRtpParams(0x1234, 97, 100, 5000, 44100, 0, 0);
    // Both ADTS frames go in with one call and one pts, so the distance between the two that come
    // out is made from the AU length.
    ASSERT_EQ(tx.PutFrame(frame.data(), static_cast<unsigned>(frame.size()), RTP_ENC_AAC, 1000, 'A'), 0);
    Receiver rx(RTP_ENC_AAC, 97, 44100, 2);
    std::vector<Receiver::Out> out;
    int packets = 0;
    for (;;) {
        const unsigned n = tx.GetCurPackLen();
        if (!n) break;
        Bytes p(n);
        tx.GetPack(p.data(), n);
        rx.feed(p, out);
        ++packets;
        if (tx.MoveToNextPack() != 0) break;
    }
    EXPECT_EQ(packets, 2) << "an AU a packet";
    rx.flush(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data, adtsOf(a));
    EXPECT_EQ(out[1].data, adtsOf(b));
    EXPECT_EQ(out[1].pts - out[0].pts, aacMs(1024));
}

TEST_F(RoundTrip, JpegDecodesAsTheSource) {
    // RTP for JPEG (RFC 2435) does not carry the Huffman tables: the receiver puts in the standard
    // ones. The encoder is told to use those, or the pictures would decode wrongly.
    std::vector<Frame> frames = encoded("a.mjpeg", "testsrc=size=320x240:rate=25",
                                        "-frames:v 4 -pix_fmt yuvj420p -c:v mjpeg -huffman default -q:v 3 -f mjpeg",
                                        'J', 'J', "-f mjpeg");
    if (frames.empty()) GTEST_SKIP() << "ffmpeg missing";
    const Road road{"JPEG", RTP_ENC_JPEG, 26, 90000, 0, 40, false};
    // A checksum of every decoded picture. The lines starting with # describe the run and not the
    // pictures, so they are taken out.
    const std::string want = corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -f mjpeg -i '" +
                                                 dir + "/a.mjpeg' -f framemd5 - 2>/dev/null | grep -v '^#'");
    ASSERT_FALSE(want.empty());
    for (uint32_t ext : kExtChoices) {
        SCOPED_TRACE(::testing::Message() << "ext " << ext);
        Carried c = carry(road, frames, ext);
        // The receiver writes new JPEG headers, so the files may differ byte for byte. The
        // pictures are compared below instead.
        expectSame(road, frames, c, false);
        Bytes all;
        for (const auto& f : c.frames) all.insert(all.end(), f.data.begin(), f.data.end());
        corvalent_test::writeFile(dir + "/made.mjpeg", all);
        EXPECT_EQ(corvalent_test::run("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -f mjpeg -i '" + dir +
                                      "/made.mjpeg' -f framemd5 - 2>/dev/null | grep -v '^#'"),
                  want);
    }
}

TEST_F(RoundTrip, PlainPayloads) {
    // Bytes of every value, frames from 1 byte to several packets.
    auto bytes = [](size_t n, uint8_t seed) {
        Bytes b(n);
        // Steps of 7 modulo 256 meet every byte value once in 256 bytes, so no value can pass
        // untested in the longer frames.
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
        return b;
    };
    struct Plain {
        Road road;
        std::vector<size_t> sizes;
        unsigned type;
    } plains[] = {
        {{"data", RTP_ENC_DATA, 100, 90000, 0, 40, false}, {1, 1000, 5000}, 'W'},
        {{"assist", RTP_ENC_ASSIST, 100, 90000, 0, 40, false}, {1, 1000, 5000}, 'W'},
        {{"private video", RTP_ENC_PRIVATE_VIDEO, 96, 90000, 0, 40, false}, {20, 3000, 1400}, 'I'},
        {{"PCMA", RTP_ENC_PCMA, 8, 8000, 8000, 20, true}, {160, 160, 160, 160}, 'A'},
        {{"PCM", RTP_ENC_PCM, 96, 8000, 8000, 20, true}, {320, 320, 320}, 'A'},
        {{"L16", RTP_ENC_L16, 11, 44100, 44100, 10, true}, {882, 882, 882}, 'A'},
    };
    for (const Plain& p : plains) {
        SCOPED_TRACE(p.road.name);
        std::vector<Frame> frames;
        for (size_t i = 0; i < p.sizes.size(); ++i) frames.push_back({bytes(p.sizes[i], static_cast<uint8_t>(i)), p.type});
        for (uint32_t ext : kExtChoices) {
            SCOPED_TRACE(::testing::Message() << "ext " << ext);
            Carried c = carry(p.road, frames, ext);
            const size_t want = frames.size();
            ASSERT_EQ(c.frames.size(), want);
            for (size_t i = 0; i < want; ++i) {
                // L16 comes back unchanged as well: the receiver swaps the bytes of each sample,
                // which undoes the swap made for the wire.
                EXPECT_TRUE(c.frames[i].data == frames[i].data) << i;
                EXPECT_EQ(c.frames[i].pts - c.frames[0].pts, i * p.road.stepMs) << i;
            }
        }
    }
}

TEST_F(RoundTrip, PsUnitWithAudioAndVideoGivesBothFrames) {
    // One PS unit per video frame, an audio frame in the same unit.
    CFrame2Ps ps;
    ASSERT_EQ(ps.SetPackParams(2, 8, 8000, 8388608), 0);
    Bytes idr = annexB({&kSps, &kPps, &kIdr});
    // One AAC AU: 44.1 kHz mono, 12 bytes with its ADTS header.
    const Bytes adts = {0xFF, 0xF1, 0x50, 0x40, 0x01, 0x9F, 0xFC, 0x21, 0x10, 0x04, 0x60, 0x8C};
    std::vector<Bytes> units;
    for (int i = 0; i < 3; ++i) {
        Bytes unit;
        // Video first, then audio, both with the same pts, joined into one unit.
        for (int k = 0; k < 2; ++k) {
            const bool video = k == 0;
            const Bytes f = video ? (i == 0 ? idr : annexB({&kP})) : adts;
            ASSERT_EQ(ps.PutFrame(f.data(), static_cast<unsigned>(f.size()), video ? RTP_ENC_H264 : RTP_ENC_AAC,
                                  1000 + 40 * i, video ? (i == 0 ? 'I' : 'P') : 'A'),
                      0);
            unit.insert(unit.end(), ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
        }
        units.push_back(unit);
    }
    CFrame2Rtp tx;
    tx.SetRtpParams(0x1234, 96, 1, 0, 90000, 0, 0);
    Receiver rx(RTP_ENC_PS, 96);
    std::vector<Receiver::Out> out;
    for (size_t i = 0; i < units.size(); ++i) {
        // The whole unit goes to the packer as a single frame, so RTP knows nothing of the two
        // frames inside.
        ASSERT_EQ(tx.PutFrame(units[i].data(), static_cast<unsigned>(units[i].size()), RTP_ENC_PS, 1000 + 40 * i, 'I'), 0);
        for (;;) {
            const unsigned len = tx.GetCurPackLen();
            if (!len) break;
            Bytes b(len);
            tx.GetPack(b.data(), len);
            rx.feed(b, out);
            if (tx.MoveToNextPack() != 0) break;
        }
    }
    // Three units with two frames each. There is no flush, so the last unit has to give its frames
    // when its last packet arrives.
    ASSERT_EQ(out.size(), 6u);
    for (size_t i = 0; i < out.size(); ++i) {
        const bool video = i % 2 == 0;
        SCOPED_TRACE(i);
        if (video) {
            EXPECT_EQ(out[i].data, i == 0 ? idr : annexB({&kP}));
        } else {
            EXPECT_EQ(out[i].data, adts);
            EXPECT_EQ(out[i].type, 'A');
        }
    }
    // Audio and video are numbered apart: three frames each, not six in one count.
    EXPECT_EQ(rx.r.GetFrameSeq('A'), 3u);
    EXPECT_EQ(rx.r.GetFrameSeq('I'), 3u);
}

// The same units taken as the blocks the demultiplexer gathered them into:
// the frames are those GetFrame copies out, each in a block of the source at
// the room left for its kind (the first bytes of the IDR frame show a key
// frame), and the frame numbering goes on as with GetFrame.
TEST(Rtp2Frame, PsFramesComeOutInTheBlocksTheyWereGatheredInto) {
    CFrame2Ps ps;
    ASSERT_EQ(ps.SetPackParams(2, 8, 8000, 8388608), 0);
    const Bytes idr = annexB({&kSps, &kPps, &kIdr});
    const Bytes adts = {0xFF, 0xF1, 0x50, 0x40, 0x01, 0x9F, 0xFC, 0x21, 0x10, 0x04, 0x60, 0x8C};
    CFrame2Rtp tx;
    tx.SetRtpParams(0x1234, 96, 1, 0, 90000, 0, 0);
    std::vector<Bytes> packets;
    for (int i = 0; i < 6; ++i) {
        Bytes unit;
        for (int k = 0; k < 2; ++k) {
            const bool video = k == 0;
            // Frames of more than one packet, so the unit comes in pieces.
            Bytes f = video ? (i % 3 == 0 ? idr : annexB({&kP})) : adts;
            // Makes each video frame longer than the one before, from 1500 extra bytes up. The
            // filler is not zero, so it forms no start code.
            if (video) f.resize(f.size() + 1500 + 700 * static_cast<size_t>(i), static_cast<uint8_t>(0x30 + i));
            ASSERT_EQ(ps.PutFrame(f.data(), static_cast<unsigned>(f.size()), video ? RTP_ENC_H264 : RTP_ENC_AAC,
                                  1000 + 40 * i, video ? (i % 3 == 0 ? 'I' : 'P') : 'A'),
                      0);
            unit.insert(unit.end(), ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
        }
        ASSERT_EQ(tx.PutFrame(unit.data(), static_cast<unsigned>(unit.size()), RTP_ENC_PS, 1000 + 40 * i, 'I'), 0);
        for (;;) {
            const unsigned len = tx.GetCurPackLen();
            if (!len) break;
            Bytes b(len);
            tx.GetPack(b.data(), len);
            packets.push_back(b);
            if (tx.MoveToNextPack() != 0) break;
        }
    }
    // Six units in more than twelve packets: on average over two packets a unit, so frames are
    // gathered from pieces.
    ASSERT_GT(packets.size(), 12u);
    // A receiver that copies its frames out sets the expectation for the one that hands out
    // blocks.
    Receiver copied(RTP_ENC_PS, 96);
    std::vector<Receiver::Out> want;
    for (const Bytes& p : packets) copied.feed(p, want);
    ASSERT_EQ(want.size(), 12u);

    // Declared before the receiver, so it is destroyed after it: the receiver holds its address.
    corvalent_test::DemuxBlocks source;
    CRtp2Frame r;
    r.SetBlockSource(&source);
    ASSERT_EQ(r.SetRtpParams(RTP_ENC_PS, 96, 0, 0, 90000), 0);
    ASSERT_TRUE(r.HandsOutBlocks());
    std::deque<Bytes> held;
    size_t got = 0;
    // Does what Receiver::drain does, with TakeFrameBlock in place of GetFrame. A failed ASSERT in
    // here leaves the lambda only.
    auto takeAll = [&] {
        do {
            ASSERT_LT(got, want.size());
            const Receiver::Out& w = want[got++];
            const int type = r.GetFrameType();
            EXPECT_EQ(type, w.type);
            EXPECT_EQ(r.GetFramePts(), w.pts);
            const int len = r.GetFrameLen();
            Norvi::Lumivo::CMediaFrame block;
            unsigned int at = 0;
            // The result is the frame's length, and at is set to where the frame starts in the
            // block.
            ASSERT_EQ(r.TakeFrameBlock(block, at, nullptr, type), len);
            // The buffer has to be one the source handed out. A new buffer with the right bytes
            // would mean the frame was copied.
            ASSERT_TRUE(source.gave(block.getBuffer()));
            EXPECT_EQ(at, type == 'A' ? source.kAudioRoom : type == 'I' ? source.kKeyRoom : source.kOtherRoom);
            // Behind the frame the block must still have the tail the source promises.
            ASSERT_GE(block.capacity(), at + static_cast<unsigned>(len) + source.kTail);
            EXPECT_TRUE(Bytes(block.getBuffer() + at, block.getBuffer() + at + len) == w.data) << got;
            if (len > 0) {
                // Handed out once: neither a second block nor a copy of it.
                Norvi::Lumivo::CMediaFrame again;
                unsigned int at2 = 0;
                EXPECT_EQ(r.TakeFrameBlock(again, at2, nullptr, type), -1);
                Bytes copy(static_cast<size_t>(len));
                EXPECT_EQ(r.GetFrame(copy.data(), len, nullptr, 0), -1);
            }
            // Copied before Reset and held.clear(), since a result of 2 below puts this packet
            // again.
            const Bytes keep = held.back();
            r.Reset();
            if (!r.FramePending()) {
                held.clear();
                held.push_back(keep);
            }
        } while (r.FramePending());
    };
    for (const Bytes& p : packets) {
        held.push_back(p);
        for (;;) {
            const int res = r.PutPacket(held.back().data(), static_cast<int>(held.back().size()));
            ASSERT_GE(res, 0);
            if (res == 1 || res == 2) takeAll();
            // After a 2 the frames are out and the same packet goes round once more; with any
            // other result it has been dealt with.
            if (res != 2) break;
        }
    }
    EXPECT_EQ(got, want.size());
    // Taking blocks has to count frames as copying does, for audio and video each.
    EXPECT_EQ(r.GetFrameSeq('A'), copied.r.GetFrameSeq('A'));
    EXPECT_EQ(r.GetFrameSeq('I'), copied.r.GetFrameSeq('I'));
}

} // namespace
