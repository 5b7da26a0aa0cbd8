#pragma once
// The frame library's media frame: a shared packet with frame attributes kept in
// the shared block, so every copy of a frame sees the same attributes.
#include <cstdint>

#include "Ostrel/Packet.h"

namespace Norvi {
namespace Lumivo {

// Frame information kept in a packet's extra-data area.
struct MediaFrameInfo {
    int type = 0;        // frame type code
    int channel = 0;
    int level = 0;       // priority level for send-rate adaptation
    int encodeType = 0;
    uint64_t pts = 0;    // milliseconds
    uint32_t length = 0;
    uint32_t sequence = 0;
};

class CMediaFrame : public Memory::CPacket {
public:
    enum PtsType { PTS0 = 0, PTS1, PTS2, PTS3, PTS4, PTS5, PTS_COUNT = 6 };

    CMediaFrame() = default;
    explicit CMediaFrame(unsigned int size) : Memory::CPacket(size) {}

    int getChannel() const;
    void setChannel(int v);
    int getType() const;
    void setType(int v);
    uint64_t getPts(int kind) const;
    void setPts(uint64_t v, int kind);
    double getUtc() const;
    void setUtc(double v);
    double getRealUtc() const;
    void setRealUtc(double v);
    int getSequence() const;
    void setSequence(int v);
    int getNewFormat() const;
    void setNewFormat(int v);
    uint32_t getOperId() const;
    void setOperId(uint32_t v);

    // Frame information in the extra-data area; null when none was set.
    const MediaFrameInfo* getFrameInfo() const;
    bool setFrameInfo(const MediaFrameInfo& info);
    // Every frame attribute back to its value in a new block (a block used
    // again for other data must not carry stale ones).
    void clearAttributes();

private:
public:
    struct Attrs;

private:
    Attrs* attrs();
    const Attrs* attrsIfAny() const;
};

} // namespace Lumivo
} // namespace Norvi
