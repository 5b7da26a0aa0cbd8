// Media frame: storage modes, windows, attribute placement and sharing.
#include <gtest/gtest.h>

#include <cstring>

#include "Corvalent/Util/MediaFrame.h"
#include "support/LogCapture.h"

using Norvi::Corvalent::CMediaFrame;
using corvalent_test::LogCapture;

namespace {


// Exercises the frame wrapper against the reference-counted packets it holds. packetOf builds such
// a packet with capacity equal to the text length and no closing null byte; tests attach it to
// wrappers, whole or as a window onto part of it. Sharing is shown by equal buffer pointers and by
// useCount, which rises with each holder and falls when one lets go. Channel, type, pts and
// sequence live in the shared packet, while level and data type belong to each wrapper.
Norvi::Lumivo::CMediaFrame packetOf(const char* text) {
    Norvi::Lumivo::CMediaFrame p(static_cast<unsigned int>(std::strlen(text)));
    p.putBuffer(text, static_cast<unsigned int>(std::strlen(text)));
    return p;
}

} // namespace

TEST(MediaFrame, DefaultFrameIsEmptyAndInvalid) {
    CMediaFrame f;
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(f.size(), 0u);
    EXPECT_EQ(f.getBuffer(), nullptr);
    EXPECT_EQ(f.getMemoryType(), CMediaFrame::packetMemory);
    EXPECT_EQ(f.getDataType(), 6);
    EXPECT_EQ(f.getSrcMediaType(), -1);
}

TEST(MediaFrame, SizedFrameAppendsAndResizesWithinCapacity) {
    CMediaFrame f(8, 0);
    ASSERT_TRUE(f.valid());
    EXPECT_EQ(f.capacity(), 8u);
    EXPECT_EQ(f.putBuffer("abcd", 4), 4u);
    EXPECT_EQ(f.size(), 4u);
    EXPECT_EQ(std::memcmp(f.getBuffer(), "abcd", 4), 0);
    EXPECT_TRUE(f.resize(2));
    EXPECT_EQ(f.size(), 2u);
    // Beyond the 8 bytes allocated: resize moves the size within the capacity and does not grow
    // it.
    EXPECT_FALSE(f.resize(9));
    EXPECT_EQ(f.GetBuffer(), f.getBuffer());
}

TEST(MediaFrame, UnknownMemoryTypeRefusesPacketOperations) {
    LogCapture logs;
    CMediaFrame f(16, 7);
    EXPECT_EQ(logs.countContaining("Unknown memory manager type!type:7"), 1u);
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(f.getBuffer(), nullptr);
    EXPECT_EQ(f.size(), 0u);
    EXPECT_EQ(f.getChannel(), -1);
    EXPECT_EQ(f.putBuffer("x", 1), 0u);
    // Record fields still work.
    f.setLevel(3);
    EXPECT_EQ(f.getLevel(), 3);
    // Assigning into or from it is refused.
    CMediaFrame g(4, 0);
    // Differs from f's level 3, so a partly done assignment would show.
    g.setLevel(9);
    g = f;
    EXPECT_EQ(g.getLevel(), 9);
    EXPECT_TRUE(g.valid());
}

// A window is accepted when the offset lies inside the packet and offset plus length does not pass
// its end. Length 0 is allowed at offset 3, but offset 10 of 10 bytes is refused even with length
// 0.
struct WindowCase {
    const char* name;
    unsigned int offset;
    unsigned int len;
    bool accepted;
};

class MediaFrameWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(MediaFrameWindow, BoundsAreChecked) {
    const WindowCase& c = GetParam();
    Norvi::Lumivo::CMediaFrame p = packetOf("0123456789");
    // Made as a window, and an earlier frame turned into one in place.
    for (bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "setWindow" : "constructed");
        LogCapture logs;
        // Starts with storage and a level of its own, so leftovers of the earlier state would be
        // seen in both ways of making the window.
        CMediaFrame w(8, 0);
        w.setLevel(3);
        if (reused)
            EXPECT_EQ(w.setWindow(p, c.offset, c.len), c.accepted);
        else
            w = CMediaFrame(p, c.offset, c.len);
        // Reset even on refusal: a rejected window empties the frame and does not keep the old
        // contents.
        EXPECT_EQ(w.getLevel(), 0);
        if (c.accepted) {
            EXPECT_EQ(w.getMemoryType(), CMediaFrame::windowMemory);
            EXPECT_EQ(w.size(), c.len);
            EXPECT_EQ(w.getBuffer(), p.getBuffer() + c.offset);
            EXPECT_EQ(logs.count(), 0u);
        } else {
            EXPECT_EQ(w.getMemoryType(), CMediaFrame::packetMemory);
            EXPECT_FALSE(w.valid());
            EXPECT_EQ(logs.countContaining("args invalid, frame valid:1"), 1u);
        }
    }
}

// A frame reused in place reads exactly like a newly made one and lets go of
// what it held.
TEST(MediaFrame, ReusedFrameReadsAsNewlyMade) {
    Norvi::Lumivo::CMediaFrame held = packetOf("held");
    Norvi::Lumivo::CMediaFrame next = packetOf("next");
    CMediaFrame f(held, 1, 2);
    // From here each field gets a value other than its default, so the defaults checked below
    // prove a reset.
    f.setLevel(4);
    f.setDataType(9);
    f.setSrcMediaType(2);
    f.setSlice(3);
    f.setFrameFlag(8);
    f.setTransportChannel(5);
    f.setExtHead(packetOf("ext"));
    ASSERT_EQ(held.useCount(), 2);
    f.setPacket(next);
    EXPECT_EQ(held.useCount(), 1);
    EXPECT_EQ(next.useCount(), 2);
    // Made after the counts are checked, since it adds a third holder of next; clearing f later
    // brings the count from 3 to 2.
    const CMediaFrame made(static_cast<void*>(&next));
    for (const CMediaFrame* g : {static_cast<const CMediaFrame*>(&f), &made}) {
        EXPECT_EQ(g->getMemoryType(), CMediaFrame::packetMemory);
        EXPECT_EQ(g->getBuffer(), next.getBuffer());
        EXPECT_EQ(g->size(), 4u);
        EXPECT_EQ(g->getLevel(), 0);
        EXPECT_EQ(g->getDataType(), 6);
        EXPECT_EQ(g->getSrcMediaType(), -1);
        EXPECT_EQ(g->getSlice(), 0);
        EXPECT_EQ(g->getFrameFlag(), 0u);
        EXPECT_EQ(g->getTransportChannel(), 0u);
        EXPECT_FALSE(g->getExtHead().valid());
    }
    f.clear();
    EXPECT_EQ(next.useCount(), 2) << "only the copy made above holds it now";
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(f.getDataType(), 6);
}

// The last case guards the bounds sum: 2 + 0xFFFFFFFF wraps to 1 in 32 bits, which would look as
// if it fitted the 10 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaFrameWindow,
    ::testing::Values(WindowCase{"whole", 0, 10, true}, WindowCase{"tail", 6, 4, true},
                      WindowCase{"emptyInside", 3, 0, true}, WindowCase{"offsetAtEnd", 10, 0, false},
                      WindowCase{"pastEnd", 6, 5, false}, WindowCase{"wrapsRound", 2, 0xFFFFFFFFu, false}),
    [](const ::testing::TestParamInfo<WindowCase>& i) { return std::string(i.param.name); });

TEST(MediaFrame, WindowOnInvalidPacketIsRefused) {
    Norvi::Lumivo::CMediaFrame empty;
    LogCapture logs;
    CMediaFrame w(empty, 0, 0);
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(logs.countContaining("frame valid:0"), 1u);
}

TEST(MediaFrame, WindowGivesFixedResultsForPacketAttributes) {
    Norvi::Lumivo::CMediaFrame p = packetOf("0123456789");
    p.setChannel(5);
    p.setType('I');
    CMediaFrame whole;
    whole.setDataType(4);
    CMediaFrame w(p, 2, 3);
    w.setLevel(7);
    w.setDataType(9);
    LogCapture logs;
    // The packet has channel 5 and type 'I', yet the window does not pass them on: each of the six
    // getters logs once and returns its fixed value.
    EXPECT_EQ(w.getChannel(), -1);
    EXPECT_EQ(w.getUtc(), -1.0);
    EXPECT_EQ(w.getOperId(), 0xFFFFFFFFu);
    EXPECT_EQ(w.getType(), 0);
    EXPECT_EQ(w.getSequence(), -1);
    EXPECT_EQ(w.getPts(0), 0u);
    EXPECT_EQ(logs.countContaining("Unknown memory manager type!type:1"), 6u);
    logs.clear();
    EXPECT_EQ(w.getLevel(), 7);
    EXPECT_EQ(w.getDataType(), 9);
    EXPECT_FALSE(w.resize(1));
    EXPECT_EQ(w.capacity(), 0u);
    EXPECT_FALSE(w.getPacket().valid());
    EXPECT_EQ(w.putBuffer("x", 1), 0u);
    EXPECT_EQ(logs.countContaining("unknow type, type:1"), 1u);
}

TEST(MediaFrame, AssigningWindowMakesTargetAWindow) {
    Norvi::Lumivo::CMediaFrame p = packetOf("0123456789");
    CMediaFrame w(p, 4, 3);
    CMediaFrame target(32, 0);
    // The target gives up its own 32-byte storage and points at bytes 4 to 6 of p.
    target = w;
    EXPECT_EQ(target.getMemoryType(), CMediaFrame::windowMemory);
    EXPECT_EQ(target.size(), 3u);
    EXPECT_EQ(std::memcmp(target.getBuffer(), "456", 3), 0);
    CMediaFrame self(4, 0);
    self.setLevel(2);
    CMediaFrame& alias = self;
    self = alias;
    EXPECT_EQ(self.getLevel(), 2);
}

TEST(MediaFrame, CopySharesPacketAttributesButNotRecordFields) {
    CMediaFrame a(16, 0);
    a.putBuffer("hello", 5);
    a.setLevel(1);
    a.setDataType(2);
    CMediaFrame b(a);
    EXPECT_EQ(b.getBuffer(), a.getBuffer());  // bytes shared, never copied
    // Set on b after the copy and read back through a, because both use one packet; the level and
    // data type set later stay with b.
    b.setChannel(3);
    b.setType('P');
    b.setPts(1234, 2);
    b.setSequence(77);
    EXPECT_EQ(a.getChannel(), 3);
    EXPECT_EQ(a.getType(), 'P');
    EXPECT_EQ(a.getPts(2), 1234u);
    EXPECT_EQ(a.getSequence(), 77);
    b.setLevel(5);
    b.setDataType(4);
    EXPECT_EQ(a.getLevel(), 1);
    EXPECT_EQ(a.getDataType(), 2);
    EXPECT_EQ(b.getLevel(), 5);
}

TEST(MediaFrame, FrameFlagsOnlyAccumulate) {
    CMediaFrame f;
    f.setFrameFlag(1);
    f.setFrameFlag(2);
    EXPECT_EQ(f.getFrameFlag(), 3u);
    // Flags are merged by OR, 1 | 2 = 3, so 0 clears nothing. Setting a new packet does reset
    // them, as the reuse test shows.
    f.setFrameFlag(0);
    EXPECT_EQ(f.getFrameFlag(), 3u);
}

TEST(MediaFrame, ExtensionHeadIsSharedAndReplaceable) {
    CMediaFrame f(4, 0);
    Norvi::Lumivo::CMediaFrame head(4);
    unsigned char bytes[4] = {1, 2, 3, 4};
    head.putBuffer(bytes, 4);
    f.setExtHead(head);
    CMediaFrame copy(f);
    EXPECT_EQ(copy.getExtHead().getBuffer(), head.getBuffer());
    // Replaces f's reference, not the shared bytes, so the copy keeps its head.
    f.setExtHead(Norvi::Lumivo::CMediaFrame());
    EXPECT_FALSE(f.getExtHead().valid());
    EXPECT_TRUE(copy.getExtHead().valid());
}

TEST(MediaFrame, PacketPointerConstructorShares) {
    Norvi::Lumivo::CMediaFrame p = packetOf("abc");
    // The constructor takes a void pointer, so the compiler cannot check that it points at a
    // packet of the right class.
    CMediaFrame f(static_cast<void*>(&p));
    EXPECT_EQ(f.getBuffer(), p.getBuffer());
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(p.useCount(), 2);
}

TEST(MediaFrame, ReleaseDeletesHeapFrameAndDropsReference) {
    Norvi::Lumivo::CMediaFrame p = packetOf("abc");
    auto* f = new CMediaFrame(static_cast<void*>(&p));
    EXPECT_EQ(p.useCount(), 2);
    Norvi::Quorvane::CMediaPacket* base = f;
    // Release through the base pointer deletes the object, so f and base must not be used
    // afterwards. The count falling to 1 shows that the packet was let go.
    base->Release();
    EXPECT_EQ(p.useCount(), 1);
}
