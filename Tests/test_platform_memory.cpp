// Base-library packets and shared pointers, and the frame library's media frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Lumivo/MediaFrame.h"
#include "Ostrel/Packet.h"
#include "Ostrel/SharedPtr.h"

using Norvi::Lumivo::CMediaFrame;
using Norvi::Lumivo::MediaFrameInfo;
using Norvi::Memory::CPacket;
using Norvi::Memory::TSharedPtr;

namespace {

// Builds the string from pointer and size, so zero bytes inside the data are kept. A packet
// without a buffer gives an empty string, the same as a valid packet of size 0, so tests that care
// about the difference also check valid().
std::string bytesOf(const CPacket& p) {
    const unsigned char* b = p.getBuffer();
    return b ? std::string(reinterpret_cast<const char*>(b), p.size()) : std::string();
}

} // namespace

// ---------------------------------------------------------------- CPacket

TEST(PlatformPacket, DefaultAndSizedPackets) {
    // A default packet holds no block at all: its count is 0, not 1, and even resize(0) is
    // refused.
    CPacket none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.capacity(), 0u);
    EXPECT_EQ(none.getBuffer(), nullptr);
    EXPECT_EQ(none.useCount(), 0);
    EXPECT_FALSE(none.resize(0)) << "no memory to size";
    EXPECT_EQ(none.getExtraData(), nullptr);

    // The constructor argument sets the capacity, not the size: 16 gives a writable area of 16
    // bytes while size() stays 0 until something is appended.
    CPacket p(16);
    ASSERT_TRUE(p.valid());
    EXPECT_EQ(p.size(), 0u);
    EXPECT_EQ(p.capacity(), 16u);
    ASSERT_NE(p.getBuffer(), nullptr);
    std::memset(p.getBuffer(), 0xAB, 16);  // the whole capacity is writable (ASan)
    EXPECT_EQ(p.useCount(), 1);
}

TEST(PlatformPacket, CopiesShareOneBlockAndTheLastFreesIt) {
    CPacket a(8);
    // putBuffer returns the total size after the append, not the number of bytes added. The two
    // agree here because the packet was empty; further down, adding 2 bytes to these 4 returns 6.
    ASSERT_EQ(a.putBuffer("abcd", 4), 4u);
    {
        // Copy construction and copy assignment must both add a reference, so one copy is made
        // each way: a, b and c make 3.
        CPacket b(a);
        CPacket c;
        c = a;
        EXPECT_TRUE(b.sameBlock(a));
        EXPECT_TRUE(c.sameBlock(a));
        EXPECT_EQ(a.useCount(), 3);
        EXPECT_EQ(b.getBuffer(), a.getBuffer());
        // A change through one copy shows in all.
        ASSERT_EQ(b.putBuffer("ef", 2), 6u);
        EXPECT_EQ(bytesOf(a), "abcdef");
        EXPECT_EQ(c.size(), 6u);
        // The size belongs to the shared block just as the bytes do, so shrinking through c cuts
        // "abcdef" to "abc" for a as well.
        ASSERT_TRUE(c.resize(3));
        EXPECT_EQ(bytesOf(a), "abc");
    }
    EXPECT_EQ(a.useCount(), 1);

    // Assigning over a packet lets go of its old block (ASan: no leak); self-assignment keeps the count.
    CPacket d(32);
    d.putBuffer("old", 3);
    d = a;
    EXPECT_TRUE(d.sameBlock(a));
    EXPECT_EQ(a.useCount(), 2);
    d = d;
    EXPECT_EQ(a.useCount(), 2);
    // Assigning an empty packet is a way to drop a reference early: d becomes invalid and the
    // count falls from 2 to 1.
    d = CPacket();
    EXPECT_FALSE(d.valid());
    EXPECT_EQ(a.useCount(), 1);

    // The block outlives the packet that made it.
    CPacket survivor;
    {
        CPacket maker(4);
        maker.putBuffer("keep", 4);
        // survivor becomes the second holder here, so when maker goes out of scope the count drops
        // to 1 instead of freeing the block.
        survivor = maker;
    }
    EXPECT_EQ(survivor.useCount(), 1);
    EXPECT_EQ(bytesOf(survivor), "keep");
}

TEST(PlatformPacket, MovesTransferTheReference) {
    CPacket a(4);
    a.putBuffer("xy", 2);
    // The raw pointer is noted before the move, so the later comparisons prove that the block
    // itself changed hands and its bytes were not copied.
    const unsigned char* buf = a.getBuffer();
    CPacket b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT: a moved-from packet is empty
    EXPECT_EQ(b.getBuffer(), buf);
    EXPECT_EQ(b.useCount(), 1);
    CPacket c(4);
    // A second holder of c's old block lets the test watch that block after c is overwritten: its
    // count is 2 before the move and 1 after.
    CPacket keep(c);
    c = std::move(b);
    EXPECT_EQ(c.getBuffer(), buf);
    EXPECT_EQ(c.useCount(), 1);
    EXPECT_EQ(keep.useCount(), 1) << "c let go of its old block";
    // c is the sole holder at this point, so a move assignment that let go of its block before
    // noticing the self-move would lose the bytes checked next.
    c = std::move(c);
    EXPECT_EQ(bytesOf(c), "xy") << "self-move keeps the block";
}

TEST(PlatformPacket, ResizeStaysWithinCapacity) {
    CPacket p(10);
    p.putBuffer("0123456789", 10);
    // The rows run in order on one packet, and a refused length leaves the size of the row before:
    // 11 is over the capacity and keeps 10, and 0xFFFFFFFF keeps the 0 just set.
    struct Case {
        unsigned int len;
        bool ok;
        unsigned int sizeAfter;
    } cases[] = {{4, true, 4}, {10, true, 10}, {11, false, 10}, {0, true, 0}, {0xFFFFFFFFu, false, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(p.resize(c.len), c.ok) << c.len;
        EXPECT_EQ(p.size(), c.sizeAfter) << c.len;
    }
    EXPECT_EQ(p.capacity(), 10u);
    ASSERT_TRUE(p.resize(10));
    EXPECT_EQ(bytesOf(p), "0123456789") << "shrinking does not clear the bytes";
}

TEST(PlatformPacket, PutBufferGrowsAndKeepsTheBytes) {
    CPacket p(4);
    EXPECT_EQ(p.putBuffer("abc", 3), 3u);
    EXPECT_EQ(p.capacity(), 4u) << "no growth while it fits";
    // The copy is taken before the growth. Had it remembered the buffer's address for itself, it
    // would point at the old buffer once p has grown.
    CPacket copy(p);
    // 3 + 5 = 8 bytes do not fit the capacity of 4, so the buffer must grow. The next check uses
    // "at least" because growth may reserve more than was asked for.
    EXPECT_EQ(p.putBuffer("defgh", 5), 8u);
    EXPECT_GE(p.capacity(), 8u);
    EXPECT_EQ(bytesOf(p), "abcdefgh");
    EXPECT_EQ(copy.getBuffer(), p.getBuffer()) << "a copy follows the grown buffer";
    EXPECT_EQ(copy.size(), 8u);

    // Many appends: the content matches a plain string built alongside.
    std::string expect = "abcdefgh";
    // The pieces run from "0," to "1999,", 2 to 5 bytes long, so growth is hit at uneven offsets.
    // They add 8890 bytes to the first 8, for a total of 8898.
    for (int i = 0; i < 2000; ++i) {
        std::string piece = std::to_string(i) + ",";
        expect += piece;
        ASSERT_EQ(p.putBuffer(piece.data(), static_cast<unsigned int>(piece.size())), expect.size());
    }
    EXPECT_EQ(bytesOf(p), expect);
    EXPECT_LE(p.size(), p.capacity());

    // A null source with a length is refused with 0, while an empty append succeeds and returns
    // the unchanged total. A caller can therefore tell refusal from "nothing to add" on a packet
    // that already holds bytes.
    EXPECT_EQ(p.putBuffer(nullptr, 3), 0u) << "no bytes to append";
    EXPECT_EQ(p.size(), expect.size());
    EXPECT_EQ(p.putBuffer("", 0), expect.size()) << "an empty append changes nothing";

    ASSERT_TRUE(p.reserve(static_cast<unsigned int>(expect.size()) + 1000));
    EXPECT_EQ(bytesOf(p), expect) << "reserve keeps the bytes";
}

TEST(PlatformPacket, AppendingItsOwnBytesWhileGrowing) {
    // The source lies in the block that the append moves: the bytes must still come out right.
    CPacket p(4);
    p.putBuffer("abcd", 4);
    std::string expect = "abcd";
    for (int i = 0; i < 6; ++i) {  // doubles each time, past the inline area into separate buffers
        // Pointer and length are evaluated before the call and describe the buffer as it was.
        // putBuffer must therefore copy from the old storage before giving it up. The size goes 4,
        // 8, 16 and so on up to 256.
        ASSERT_EQ(p.putBuffer(p.getBuffer(), p.size()), expect.size() * 2);
        expect += expect;
        ASSERT_EQ(bytesOf(p), expect) << i;
    }
    // A part of its own bytes, from the middle.
    ASSERT_EQ(p.putBuffer(p.getBuffer() + 1, 2), expect.size() + 2);
    EXPECT_EQ(bytesOf(p).substr(expect.size()), "bc");
}

TEST(PlatformPacket, PutBufferOnAnEmptyPacketMakesABlock) {
    // The first append on an empty packet creates the block, which takes the count from 0 to 1.
    CPacket p;
    EXPECT_EQ(p.putBuffer("hello", 5), 5u);
    EXPECT_TRUE(p.valid());
    EXPECT_EQ(bytesOf(p), "hello");
    EXPECT_EQ(p.useCount(), 1);
}

TEST(PlatformPacket, ExtraDataIsACopySharedByCopies) {
    CPacket p(4);
    unsigned char src[CPacket::kMaxExtra];
    // Filling with the index makes a byte recognisable by its position, so a shifted or short copy
    // would show.
    for (unsigned int i = 0; i < sizeof(src); ++i) src[i] = static_cast<unsigned char>(i);
    ASSERT_TRUE(p.setExtraData(src, 10));
    src[0] = 0xEE;
    CPacket copy(p);
    ASSERT_EQ(copy.getExtraDataSize(), 10u);
    EXPECT_EQ(static_cast<const unsigned char*>(copy.getExtraData())[0], 0) << "a copy, not the caller's bytes";
    EXPECT_EQ(static_cast<const unsigned char*>(copy.getExtraData())[9], 9);

    src[0] = 0;
    ASSERT_TRUE(copy.setExtraData(src, CPacket::kMaxExtra)) << "the full area";
    EXPECT_EQ(p.getExtraDataSize(), CPacket::kMaxExtra) << "set through a copy, seen by all";
    EXPECT_EQ(std::memcmp(p.getExtraData(), src, CPacket::kMaxExtra), 0);

    // One byte over the limit and a null source with a length are both refused before anything is
    // changed. Null with length 0 is the accepted way to clear the area, after which
    // getExtraData() returns null.
    EXPECT_FALSE(p.setExtraData(src, CPacket::kMaxExtra + 1));
    EXPECT_FALSE(p.setExtraData(nullptr, 4));
    EXPECT_EQ(p.getExtraDataSize(), CPacket::kMaxExtra) << "a refused set keeps the old data";
    ASSERT_TRUE(p.setExtraData(nullptr, 0));
    EXPECT_EQ(p.getExtraData(), nullptr) << "cleared";

    // Extra data on a packet without memory: kept, and the packet still has no buffer until bytes come.
    CPacket bare;
    ASSERT_TRUE(bare.setExtraData("xyz", 3));
    EXPECT_FALSE(bare.valid());
    EXPECT_EQ(bare.getBuffer(), nullptr);
    EXPECT_EQ(bare.putBuffer("data", 4), 4u);
    EXPECT_TRUE(bare.valid());
    EXPECT_EQ(bytesOf(bare), "data");
    // putBuffer has to add a buffer to the block that the extra data already made. Starting over
    // with a new block would lose these three bytes.
    ASSERT_EQ(bare.getExtraDataSize(), 3u);
    EXPECT_EQ(std::memcmp(bare.getExtraData(), "xyz", 3), 0);
}

// The round is repeated 20 times because a counting race would show up only in some interleavings.
TEST(PlatformPacket, ManyThreadsCopyAndDropOneBlock) {
    // Copies made and dropped on many threads at once; the counts must come out
    // exact and the block must be freed once, after every reader is done.
    for (int round = 0; round < 20; ++round) {
        CPacket origin(64);
        origin.putBuffer("the quick brown fox jumps over the lazy dog", 43);
        // Eight copies plus origin make nine references before any thread starts.
        std::vector<CPacket> handed(8, origin);  // one reference per worker, dropped on the worker
        // Holds the workers back until all are created, so that their copies and drops overlap.
        std::atomic<bool> go{false};
        std::atomic<long> badReads{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // Moving out of the vector takes over its reference instead of adding one, and
                // leaves that element empty. Each worker touches its own element alone, so the
                // vector needs no lock.
                CPacket mine = std::move(handed[static_cast<size_t>(t)]);
                while (!go) std::this_thread::yield();
                std::vector<CPacket> held;
                for (int i = 0; i < 500; ++i) {
                    CPacket c(mine);
                    // Index 4 of "the quick..." is the 'q' and the text is 43 bytes long, so freed
                    // or overwritten memory is likely to fail one of the two checks.
                    if (c.getBuffer()[4] != 'q' || c.size() != 43) ++badReads;
                    held.push_back(c);
                    CPacket d;
                    d = held.back();
                    // Once a fifth copy has been pushed the oldest goes, so four stay alive
                    // between iterations. Drops from one thread thus mix with new copies from the
                    // others.
                    if (held.size() > 4) held.erase(held.begin());
                }
                held.clear();
                // The last reader frees the block; the reads above must happen before that.
                if (mine.getBuffer()[0] != 't') ++badReads;
            });
        // Drop the creator's reference while the workers run, so the last drop happens on one of them.
        CPacket last = std::move(origin);
        go = true;
        last = CPacket();
        for (auto& t : threads) t.join();
        EXPECT_EQ(badReads, 0);
        EXPECT_EQ(origin.useCount(), 0);  // NOLINT: moved-from
    }
}

TEST(PlatformPacket, CountsReturnToOneAfterConcurrentCopies) {
    CPacket shared(8);
    shared.putBuffer("abc", 3);
    std::vector<std::thread> threads;
    // The threads use shared just as a source to copy from. An iteration adds two references, a
    // and b, and the move hands b's to c without a third; both are gone at the end of the
    // iteration. After 16000 iterations the count must be back at 1.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CPacket a(shared);
                CPacket b;
                b = a;
                CPacket c(std::move(b));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.useCount(), 1);
    EXPECT_EQ(bytesOf(shared), "abc");
}

// ---------------------------------------------------------------- Lumivo::CMediaFrame

TEST(PlatformMediaFrame, AttributesLiveInTheSharedBlock) {
    CMediaFrame a(32);
    ASSERT_TRUE(a.valid());
    a.setChannel(3);
    a.setType(2);
    // Each slot gets its own value, base plus index, so a mixed-up slot would show. The base does
    // not fit in 32 bits, which also reveals truncation.
    for (int k = 0; k < CMediaFrame::PTS_COUNT; ++k) a.setPts(1000000000000ull + static_cast<uint64_t>(k), k);
    a.setUtc(1700000000.25);
    a.setRealUtc(1700000001.5);
    a.setSequence(-7);
    a.setNewFormat(1);
    a.setOperId(0xDEADBEEFu);

    CMediaFrame b;
    // Plain assignment is enough to carry the attributes over, since they sit in the block and not
    // in the frame object.
    b = a;
    EXPECT_EQ(b.getChannel(), 3);
    EXPECT_EQ(b.getType(), 2);
    for (int k = 0; k < CMediaFrame::PTS_COUNT; ++k) EXPECT_EQ(b.getPts(k), 1000000000000ull + static_cast<uint64_t>(k)) << k;
    EXPECT_DOUBLE_EQ(b.getUtc(), 1700000000.25);
    EXPECT_DOUBLE_EQ(b.getRealUtc(), 1700000001.5);
    EXPECT_EQ(b.getSequence(), -7);
    EXPECT_EQ(b.getNewFormat(), 1);
    EXPECT_EQ(b.getOperId(), 0xDEADBEEFu);

    b.setChannel(9);
    // One slot is changed on its own. PTS2 must still read base + 2, the value the loop above gave
    // to index 2.
    b.setPts(42, CMediaFrame::PTS3);
    EXPECT_EQ(a.getChannel(), 9) << "set through a copy, seen by the original";
    EXPECT_EQ(a.getPts(CMediaFrame::PTS3), 42u);
    EXPECT_EQ(a.getPts(CMediaFrame::PTS2), 1000000000002ull) << "neighbours untouched";

    CMediaFrame other(32);
    EXPECT_EQ(other.getChannel(), 0) << "a separate frame has its own attributes";

    // The attributes stay with the block when its bytes grow.
    std::string big(1000, 'z');
    // 1000 bytes do not fit the 32 reserved, so the buffer is replaced. b still reads the channel
    // 9 set earlier, as the attributes are not part of that buffer.
    ASSERT_EQ(a.putBuffer(big.data(), 1000), 1000u);
    EXPECT_EQ(b.getChannel(), 9);
    EXPECT_EQ(b.getOperId(), 0xDEADBEEFu);
}

TEST(PlatformMediaFrame, PtsKindOutsideTheRangeIsIgnored) {
    CMediaFrame f(4);
    // The slots hold 1, 2, 3 and so on, never 0, so a slot cannot be confused with the 0 returned
    // for a bad index.
    for (int k = 0; k < CMediaFrame::PTS_COUNT; ++k) f.setPts(static_cast<uint64_t>(k + 1), k);
    f.setChannel(5);
    f.setType(6);
    // One below the range, the first index past the end, and one far outside. The checks after the
    // loop show that the refused writes hit neither the valid slots nor the channel and type.
    for (int bad : {-1, static_cast<int>(CMediaFrame::PTS_COUNT), 100}) {
        f.setPts(0xFFFFFFFFFFFFull, bad);
        EXPECT_EQ(f.getPts(bad), 0u) << bad;
    }
    for (int k = 0; k < CMediaFrame::PTS_COUNT; ++k) EXPECT_EQ(f.getPts(k), static_cast<uint64_t>(k + 1)) << k;
    EXPECT_EQ(f.getChannel(), 5);
    EXPECT_EQ(f.getType(), 6);
    EXPECT_DOUBLE_EQ(f.getUtc(), 0.0);
}

TEST(PlatformMediaFrame, EmptyFrameReadsZeroAndKeepsAttributesOnceSet) {
    CMediaFrame f;
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(f.getChannel(), 0);
    EXPECT_EQ(f.getPts(0), 0u);
    EXPECT_EQ(f.getFrameInfo(), nullptr);
    // Setting an attribute on an empty frame makes a block to hold it, still without a buffer. The
    // copy below shares that block, which is why its setType() shows through f.
    f.setSequence(11);
    EXPECT_FALSE(f.valid()) << "attributes alone give no buffer";
    CMediaFrame copy(f);
    EXPECT_EQ(copy.getSequence(), 11);
    copy.setType(4);
    EXPECT_EQ(f.getType(), 4);
    // The bytes go into the block that already holds the attributes, so the earlier copy becomes
    // valid as well and keeps its sequence.
    EXPECT_EQ(f.putBuffer("ab", 2), 2u);
    EXPECT_EQ(copy.getSequence(), 11);
    EXPECT_TRUE(copy.valid());
}

TEST(PlatformMediaFrame, FrameInfoInTheExtraArea) {
    CMediaFrame f(8);
    MediaFrameInfo info;
    info.type = 1;
    info.channel = 2;
    info.level = 3;
    info.pts = 123456789012ull;
    info.length = 4096;
    info.sequence = 77;
    // The frame information is stored in the packet's extra area, so a copy of the frame finds it
    // there too.
    ASSERT_TRUE(f.setFrameInfo(info));
    CMediaFrame copy(f);
    const MediaFrameInfo* got = copy.getFrameInfo();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->pts, 123456789012ull);
    EXPECT_EQ(got->length, 4096u);
    EXPECT_EQ(got->sequence, 77u);
    EXPECT_EQ(got->level, 3);
    // Extra data of another size is not frame information.
    ASSERT_TRUE(f.setExtraData("abc", 3));
    // The three bytes took the place of the information in the shared area, so the copy loses it
    // as well and gets null instead of a misread structure.
    EXPECT_EQ(copy.getFrameInfo(), nullptr);
}

TEST(PlatformMediaFrame, ConcurrentCopiesReadTheSameAttributes) {
    CMediaFrame f(16);
    f.putBuffer("frame", 5);
    f.setSequence(1234);
    f.setPts(99, CMediaFrame::PTS1);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // The bytes and attributes are set before the first thread starts and merely read afterwards,
    // so the reference count is what the threads contend for.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                CMediaFrame c(f);
                if (c.getSequence() != 1234 || c.getPts(CMediaFrame::PTS1) != 99 || c.size() != 5) ++bad;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(f.useCount(), 1);
}

// ---------------------------------------------------------------- TSharedPtr

namespace {

// Counts its destruction through an optional pointer. The virtual destructor makes deletion
// through a base pointer reach the derived type. The counter is a plain int, so a test with
// threads may read it only after joining them.
struct Tracked {
    explicit Tracked(int v, int* destroyed = nullptr) : value(v), destroyedCount(destroyed) {}
    virtual ~Tracked() {
        if (destroyedCount) ++*destroyedCount;
    }
    int value;
    int* destroyedCount;
};
struct DerivedTracked : Tracked {
    using Tracked::Tracked;
};

// Records the pointer, then frees the object. It refers to the list by pointer, so copies of the
// deleter write to the same list, which must outlive the holders. The recorded pointers dangle and
// are good for address comparison alone.
struct CountingDeleter {
    std::vector<Tracked*>* deleted;
    void operator()(Tracked* p) const {
        deleted->push_back(p);
        delete p;
    }
};

} // namespace

TEST(PlatformSharedPtr, CustomDeleterRunsOnceWhenTheLastHolderGoes) {
    std::vector<Tracked*> deleted;
    Tracked* raw = new Tracked(5);
    {
        TSharedPtr<Tracked> a(raw, CountingDeleter{&deleted});
        EXPECT_EQ(a.useCount(), 1);
        TSharedPtr<Tracked> b = a;
        {
            TSharedPtr<Tracked> c(b);
            EXPECT_EQ(a.useCount(), 3);
            EXPECT_TRUE(c == a);
            EXPECT_EQ(c->value, 5);
            EXPECT_EQ((*c).value, 5);
        }
        // c has already gone, so a and b hold the object. Resetting a empties it and lowers the
        // count to 1 without running the deleter.
        a.reset();
        EXPECT_TRUE(a.isNull());
        EXPECT_FALSE(static_cast<bool>(a));
        EXPECT_TRUE(deleted.empty()) << "b still holds it";
        EXPECT_EQ(b.useCount(), 1);
    }
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0], raw);
}

TEST(PlatformSharedPtr, ResetAndConversionUseTheRightDeleter) {
    std::vector<Tracked*> deleted;
    Tracked* first = new Tracked(1);
    Tracked* second = new Tracked(2);
    TSharedPtr<Tracked> p(first, CountingDeleter{&deleted});
    // Taking over a new object must run the old deleter on the old one, so first is deleted here
    // while second lives on.
    p.reset(second, CountingDeleter{&deleted});
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0], first);
    EXPECT_EQ(p->value, 2);
    // Assigning nullptr releases like reset(), and uses the deleter given along with second.
    p = nullptr;
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[1], second);

    // A base-class holder made from a derived one shares the count; the object
    // is destroyed whole, once, by the last of them.
    int destroyed = 0;
    TSharedPtr<Tracked> base;
    {
        TSharedPtr<DerivedTracked> derived(new DerivedTracked(3, &destroyed));
        // The converted temporary is gone by the end of the statement, which leaves derived and
        // base as the two holders. When derived leaves the scope, the object lives on through
        // base.
        base = TSharedPtr<Tracked>(derived);
        EXPECT_EQ(derived.useCount(), 2);
        EXPECT_EQ(base.get(), derived.get());
    }
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(base->value, 3);
    base.reset();
    EXPECT_EQ(destroyed, 1);
    TSharedPtr<Tracked> none;
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(none.useCount(), 0);
}

TEST(PlatformSharedPtr, ConcurrentCopiesDestroyOnce) {
    int destroyed = 0;
    {
        TSharedPtr<Tracked> p(new Tracked(8, &destroyed));
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([p] {  // each thread holds its own copy
                for (int i = 0; i < 1000; ++i) {
                    TSharedPtr<Tracked> c = p;
                    (void)c->value;
                }
            });
        // The creator lets go while the threads may still be copying, so the last holder can be
        // one of the thread's captures. destroyed is read after the joins, when no thread can
        // touch it.
        p.reset();
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(destroyed, 1);
}
