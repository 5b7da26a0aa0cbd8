#pragma once
// Reference-counted byte buffer of the base library.
//
// Copies share one block (bytes, size, capacity, the extra-data area and a small
// attribute area that derived packet kinds use); the last copy frees it.
// A default-constructed packet holds no block and is not valid.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Norvi {
namespace Memory {

class CPacket {
public:
    // Bytes of the attribute area that derived packet kinds may use.
    static constexpr size_t kAttrAreaSize = 96;

    CPacket() = default;
    // A block with room for capacity bytes and size 0; without memory the packet stays invalid.
    explicit CPacket(unsigned int capacity);
    CPacket(const CPacket& o);
    CPacket(CPacket&& o) noexcept;
    CPacket& operator=(const CPacket& o);
    CPacket& operator=(CPacket&& o) noexcept;
    virtual ~CPacket();

    bool valid() const;
    unsigned int size() const;
    unsigned int capacity() const;
    // Null without memory.
    unsigned char* getBuffer() const;
    // Appends len bytes behind the valid ones, growing the block when needed
    // (pointers taken before may then move). Returns the new size, 0 on failure.
    unsigned long long putBuffer(const void* data, unsigned int len);
    // Sets the number of valid bytes; false beyond the capacity or without memory.
    bool resize(unsigned int len);
    // Grows the capacity to at least len (keeps the bytes).
    bool reserve(unsigned int len);

    // Extra-data area: a copy of up to kMaxExtra bytes kept with the block.
    static constexpr unsigned int kMaxExtra = 256;
    bool setExtraData(const void* data, unsigned int len);
    // Null when none was set.
    const void* getExtraData() const;
    unsigned int getExtraDataSize() const;

    long useCount() const;
    bool sameBlock(const CPacket& o) const { return m_block == o.m_block; }

protected:
    // The attribute area of the block; creates an empty (invalid) block when there is none,
    // so attributes set on an empty packet are kept.
    unsigned char* attrArea();
    const unsigned char* attrAreaIfAny() const;

private:
    struct Block;
    static Block* allocate(unsigned int capacity, bool withData);
    void drop();

    Block* m_block = nullptr;
};

} // namespace Memory
} // namespace Norvi
