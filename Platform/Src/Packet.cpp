/*
 * Implements a reference-counted byte buffer in which copies of a packet share one heap block, so
 * bytes, size, extra data and attributes written through one copy show in the others. The first
 * data area lies behind the block in the same allocation; growth moves the bytes to a separate
 * area but leaves the block in place, so the other copies stay attached. A block can also exist
 * without data memory, made on demand to carry attributes or extra data. Only the count is atomic:
 * holders that write from several threads need their own lock.
 */
#include "Ostrel/Packet.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Norvi {
namespace Memory {

struct CPacket::Block {
    std::atomic<long> refs;
    unsigned int size;
    unsigned int capacity;
    unsigned char* data;  // inline behind the block, or separately allocated after growth
    bool hasMemory;
    bool separate;
    unsigned int extraLen;
    alignas(8) unsigned char attrs[kAttrAreaSize];
    alignas(8) unsigned char extra[kMaxExtra];
    unsigned char* inlineData() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// Returns a block with one reference, owned by the caller. Without data the capacity is 0 and data
// is null, which valid() reports as false; extra stays unset because extraLen 0 hides it.
CPacket::Block* CPacket::allocate(unsigned int capacity, bool withData) {
    size_t bytes = sizeof(Block) + (withData ? capacity : 0);
    void* mem = std::malloc(bytes);
    if (!mem) return nullptr;
    Block* b = new (mem) Block;
    b->refs.store(1, std::memory_order_relaxed);
    b->size = 0;
    b->capacity = withData ? capacity : 0;
    b->data = withData ? b->inlineData() : nullptr;
    b->hasMemory = withData;
    b->separate = false;
    b->extraLen = 0;
    std::memset(b->attrs, 0, sizeof(b->attrs));
    return b;
}

CPacket::CPacket(unsigned int capacity) { m_block = allocate(capacity, true); }

CPacket::CPacket(const CPacket& o) : m_block(o.m_block) {
    if (m_block) m_block->refs.fetch_add(1, std::memory_order_relaxed);
}

CPacket::CPacket(CPacket&& o) noexcept : m_block(o.m_block) { o.m_block = nullptr; }

CPacket& CPacket::operator=(const CPacket& o) {
    // Comparing blocks covers self-assignment and two copies of one packet. The new reference is
    // taken before the old one is dropped.
    if (m_block != o.m_block) {
        if (o.m_block) o.m_block->refs.fetch_add(1, std::memory_order_relaxed);
        drop();
        m_block = o.m_block;
    }
    return *this;
}

CPacket& CPacket::operator=(CPacket&& o) noexcept {
    if (this != &o) {
        drop();
        m_block = o.m_block;
        o.m_block = nullptr;
    }
    return *this;
}

CPacket::~CPacket() { drop(); }

void CPacket::drop() {
    Block* b = m_block;
    m_block = nullptr;
    if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Only separate data has its own allocation; inline data goes with the block.
        if (b->separate) std::free(b->data);
        b->~Block();
        std::free(b);
    }
}

bool CPacket::valid() const { return m_block && m_block->hasMemory; }
unsigned int CPacket::size() const { return m_block ? m_block->size : 0; }
unsigned int CPacket::capacity() const { return m_block ? m_block->capacity : 0; }
unsigned char* CPacket::getBuffer() const { return (m_block && m_block->hasMemory) ? m_block->data : nullptr; }

// Grows to exactly len, keeping size and contents, and never shrinks. Pointers from an earlier
// getBuffer() no longer lead to the live data after growth.
bool CPacket::reserve(unsigned int len) {
    if (!m_block) {
        m_block = allocate(len, true);
        return m_block != nullptr;
    }
    Block* b = m_block;
    if (b->hasMemory && len <= b->capacity) return true;
    unsigned char* p = static_cast<unsigned char*>(std::malloc(len ? len : 1));
    if (!p) return false;
    if (b->hasMemory && b->size) std::memcpy(p, b->data, b->size);
    if (b->separate) std::free(b->data);
    b->data = p;
    b->separate = true;
    b->capacity = len;
    b->hasMemory = true;
    return true;
}

// Appends and returns the new total size, or 0 when refused.
unsigned long long CPacket::putBuffer(const void* data, unsigned int len) {
    if (!data && len) return 0;
    unsigned long long need = static_cast<unsigned long long>(size()) + len;
    if (need > 0xFFFFFFFFull) return 0;
    const unsigned char* src = static_cast<const unsigned char*>(data);
    unsigned char* copy = nullptr;
    if (need > capacity() || !valid()) {
        // The bytes may be this packet's own, which growing frees: take them first.
        const uintptr_t from = reinterpret_cast<uintptr_t>(getBuffer());
        const uintptr_t at = reinterpret_cast<uintptr_t>(src);
        if (len && from && at >= from && at < from + capacity()) {
            copy = static_cast<unsigned char*>(std::malloc(len));
            if (!copy) return 0;
            std::memcpy(copy, src, len);
            src = copy;
        }
        // Doubling keeps repeated appends cheap: with capacity 100 and size 90, adding 20 grows to
        // 200, adding 300 grows to 390. Past 32 bits only the need is allocated.
        unsigned long long grown = static_cast<unsigned long long>(capacity()) * 2;
        if (grown < need) grown = need;
        if (grown > 0xFFFFFFFFull) grown = need;
        if (!reserve(static_cast<unsigned int>(grown))) {
            std::free(copy);
            return 0;
        }
    }
    // Without growth the source may overlap the target, hence memmove.
    if (len) std::memmove(m_block->data + m_block->size, src, len);
    m_block->size += len;
    std::free(copy);
    return m_block->size;
}

// Sets the size within the existing capacity only; bytes beyond the old size are whatever the
// memory held.
bool CPacket::resize(unsigned int len) {
    if (!valid() || len > m_block->capacity) return false;
    m_block->size = len;
    return true;
}

// Replaces the extra data; len 0 clears it.
bool CPacket::setExtraData(const void* data, unsigned int len) {
    if (len > kMaxExtra || (!data && len)) return false;
    if (!m_block) {
        m_block = allocate(0, false);
        if (!m_block) return false;
    }
    if (len) std::memcpy(m_block->extra, data, len);
    m_block->extraLen = len;
    return true;
}

const void* CPacket::getExtraData() const { return (m_block && m_block->extraLen) ? m_block->extra : nullptr; }
unsigned int CPacket::getExtraDataSize() const { return m_block ? m_block->extraLen : 0; }
// Acquire: a caller that finds itself the only holder also sees what the others wrote before letting go.
long CPacket::useCount() const { return m_block ? m_block->refs.load(std::memory_order_acquire) : 0; }

unsigned char* CPacket::attrArea() {
    if (!m_block) m_block = allocate(0, false);
    return m_block ? m_block->attrs : nullptr;
}

const unsigned char* CPacket::attrAreaIfAny() const { return m_block ? m_block->attrs : nullptr; }

} // namespace Memory
} // namespace Norvi
