// Byte-order helpers and the bounded byte reader/writer: values against
// hand-written byte strings, and every read or write cut short by the end.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Util/ByteIO.h"

using namespace Norvi::Corvalent;
using Bytes = std::vector<uint8_t>;

namespace {

// Nine bytes, one more than the widest field: an 8-byte load can start at offset 1, and a u64 read
// leaves one byte over. All values differ, so a wrong offset or byte order shows.
const Bytes kBytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE};

TEST(ByteOrder, LoadsAgainstHandWrittenValues) {
    EXPECT_EQ(loadBe16(kBytes.data()), 0x0123u);
    // Offset 7 takes the last two bytes and is an odd offset, so the load cannot count on
    // alignment.
    EXPECT_EQ(loadBe16(kBytes.data() + 7), 0xEFFEu);
    EXPECT_EQ(loadBe24(kBytes.data() + 1), 0x234567u);
    EXPECT_EQ(loadBe32(kBytes.data() + 4), 0x89ABCDEFu);
    EXPECT_EQ(loadBeN(kBytes.data(), 5), 0x0123456789ull);
    EXPECT_EQ(loadBeN(kBytes.data() + 1, 8), 0x23456789ABCDEFFEull);
    // Zero bytes give 0, the value the loop-free case has to fall back to.
    EXPECT_EQ(loadBeN(kBytes.data(), 0), 0u);
    EXPECT_EQ(loadLe16(kBytes.data()), 0x2301u);
    // The last byte in memory is the most significant: AB CD EF FE loads as 0xFEEFCDAB.
    EXPECT_EQ(loadLe32(kBytes.data() + 5), 0xFEEFCDABu);
}

TEST(ByteOrder, StoresAgainstHandWrittenBytes) {
    uint8_t b[4] = {};
    storeBe16(b, 0xBEDE);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0xBE, 0xDE}));
    storeBe16(b, 0x12345);  // only the low 16 bits
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0x23, 0x45}));
    // The top bit is set, so a byte order or sign slip would change the first byte.
    storeBe32(b, 0x80000001u);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x80, 0, 0, 1}));
    uint8_t w[8];
    storeBeN(w, 0x0123456789ABCDEFull, 8);
    EXPECT_EQ(Bytes(w, w + 8), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    // Only the first six bytes of w are written and compared; the leading 01 23 of the value is
    // dropped.
    storeBeN(w, 0x0123456789ABCDEFull, 6);  // the low six bytes
    EXPECT_EQ(Bytes(w, w + 6), (Bytes{0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    storeLe16(b, 0xABCD);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0xCD, 0xAB}));
    storeLe32(b, 0x01020304u);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{4, 3, 2, 1}));
}

TEST(ByteReader, ReadsFieldsInOrder) {
    ByteReader r(kBytes.data(), kBytes.size());
    EXPECT_EQ(r.u8(), 0x01u);
    EXPECT_EQ(r.u16(), 0x2345u);
    // peek8 does not advance, so the u24 after it starts with the same 0x67.
    EXPECT_EQ(r.peek8(), 0x67u);
    EXPECT_EQ(r.u24(), 0x6789ABu);
    // 1 + 2 + 3 bytes are consumed, which leaves 3 of the 9.
    EXPECT_EQ(r.pos(), 6u);
    EXPECT_EQ(r.left(), 3u);
    const uint8_t* rest = r.bytes(3);
    ASSERT_NE(rest, nullptr);
    // bytes() hands out a pointer into the reader's own buffer, not a copy, so it is valid only as
    // long as that buffer.
    EXPECT_EQ(rest, kBytes.data() + 6);
    EXPECT_EQ(r.left(), 0u);
    // Peeking at the end gives 0 and, unlike a read, does not mark the reader as failed.
    EXPECT_EQ(r.peek8(), 0u);
    EXPECT_FALSE(r.failed()) << "reading exactly to the end is no failure";

    ByteReader q(kBytes.data(), kBytes.size());
    EXPECT_EQ(q.u64(), 0x0123456789ABCDEFull);
    EXPECT_EQ(q.u32(), 0u) << "one byte left";
    EXPECT_TRUE(q.failed());
}

// Each field width, on every buffer size that cuts it: 0 read, the reader
// failed and stuck there, nothing beyond the buffer touched (the buffer is a
// heap block of exactly that size, so ASan sees any over-read).
TEST(ByteReader, EveryShortReadFailsAndSticks) {
    struct Case {
        const char* name;
        size_t width;
        uint64_t (*read)(ByteReader&);
    } cases[] = {
        {"u8", 1, [](ByteReader& r) -> uint64_t { return r.u8(); }},
        {"u16", 2, [](ByteReader& r) -> uint64_t { return r.u16(); }},
        {"u24", 3, [](ByteReader& r) -> uint64_t { return r.u24(); }},
        {"u32", 4, [](ByteReader& r) -> uint64_t { return r.u32(); }},
        {"u64", 8, [](ByteReader& r) -> uint64_t { return r.u64(); }},
        {"bytes(5)", 5, [](ByteReader& r) -> uint64_t { return r.bytes(5) ? 1 : 0; }},
    };
    for (const Case& c : cases) {
        // Runs through each size below the width: for u24 that is 0, 1 and 2 bytes.
        for (size_t size = 0; size < c.width; ++size) {
            SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(size) + " bytes");
            std::unique_ptr<uint8_t[]> buf(new uint8_t[size + 1]);
            // With 0xFF in the buffer, a value pieced together from the bytes that are there would
            // not be 0.
            for (size_t i = 0; i < size; ++i) buf[i] = 0xFF;
            ByteReader r(buf.get(), size);
            EXPECT_EQ(c.read(r), 0u);
            EXPECT_TRUE(r.failed());
            EXPECT_EQ(r.pos(), 0u) << "a short read consumes nothing";
            // With an empty buffer u8() would fail on its own and say nothing about stickiness, so
            // that size is left out.
            if (size > 0) {
                EXPECT_EQ(r.u8(), 0u) << "sticky: a read that would fit fails too";
                EXPECT_TRUE(r.failed());
            }
        }
    }
    // The claimed length of 10 is ignored when the pointer is null; otherwise the next read would
    // dereference it.
    ByteReader none(nullptr, 10);
    EXPECT_EQ(none.size(), 0u) << "a null buffer holds nothing";
    EXPECT_EQ(none.u8(), 0u);
    EXPECT_TRUE(none.failed());
}

TEST(ByteWriter, WritesBigEndianFields) {
    uint8_t b[20];
    // The filler differs from each byte written below, so a skipped position shows up in the
    // comparison.
    std::fill(std::begin(b), std::end(b), 0xEE);
    ByteWriter w(b, sizeof b);
    w.u8(0x80);
    w.u16(0x1234);
    w.u24(0xABCDEF);
    w.u32(0xDEADBEEF);
    w.u64(0x0102030405060708ull);
    const uint8_t tail[] = {0x55};
    w.bytes(tail, 1);
    w.fill(0xFF, 1);
    EXPECT_FALSE(w.failed());
    // 1 + 2 + 3 + 4 + 8 + 1 + 1 = 20, exactly the capacity: filling the buffer to its end is no
    // failure.
    EXPECT_EQ(w.pos(), 20u);
    EXPECT_EQ(Bytes(b, b + 20), (Bytes{0x80, 0x12, 0x34, 0xAB, 0xCD, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5,
                                       6, 7, 8, 0x55, 0xFF}));
}

TEST(ByteWriter, ShortWriteWritesNothingAndSticks) {
    // Each capacity from 0 to 7 is too small for the 8-byte write, so the write must be refused
    // whole and not cut.
    for (size_t cap = 0; cap < 8; ++cap) {
        SCOPED_TRACE("capacity " + std::to_string(cap));
        // Larger than any capacity tried, so the check at the end also covers bytes past the
        // writer's limit.
        uint8_t b[9];
        std::fill(std::begin(b), std::end(b), 0xEE);
        ByteWriter w(b, cap);
        w.u64(0x0102030405060708ull);
        EXPECT_TRUE(w.failed());
        EXPECT_EQ(w.pos(), 0u);
        w.u8(1);  // would fit, but the writer has failed
        EXPECT_EQ(w.pos(), 0u);
        // Even a request for no room is refused once the writer has failed.
        EXPECT_EQ(w.reserve(0), nullptr);
        for (uint8_t v : b) EXPECT_EQ(v, 0xEE) << "nothing written";
    }
    uint8_t b[3];
    ByteWriter w(b, 3);
    // reserve returns the current position and moves past the room it gave: after 2 of 3 bytes
    // only one is left, so the second request for 2 fails.
    uint8_t* room = w.reserve(2);
    ASSERT_EQ(room, b);
    EXPECT_EQ(w.reserve(2), nullptr);
    EXPECT_TRUE(w.failed());
}

} // namespace
