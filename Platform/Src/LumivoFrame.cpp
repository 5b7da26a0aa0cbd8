/*
 * Keeps a media frame's attributes inside the attribute area of its packet. Getters only look at
 * an existing area and return zero without one, while setters request the area and do nothing if
 * they get none. The frame information travels separately, as the packet's extra data.
 */
#include <cstring>

#include "Lumivo/MediaFrame.h"

namespace Norvi {
namespace Lumivo {

// Laid directly over raw zeroed bytes and no constructor runs, so fields must be plain types for
// which zero is a valid start. The assertion below stops the build if they outgrow the area.
struct CMediaFrame::Attrs {
    int channel;
    int type;
    uint64_t pts[PTS_COUNT];
    double utc;
    double realUtc;
    int sequence;
    int newFormat;
    uint32_t operId;
};
static_assert(sizeof(CMediaFrame::Attrs) <= Memory::CPacket::kAttrAreaSize, "attribute area too small");

CMediaFrame::Attrs* CMediaFrame::attrs() { return reinterpret_cast<Attrs*>(attrArea()); }
const CMediaFrame::Attrs* CMediaFrame::attrsIfAny() const { return reinterpret_cast<const Attrs*>(attrAreaIfAny()); }

void CMediaFrame::clearAttributes() {
    // Looking first avoids requesting an area merely to clear it.
    if (attrAreaIfAny()) std::memset(attrArea(), 0, sizeof(Attrs));  // a new block's area is zeroed
}

// Defines one getter and setter pair per field; T() is the zero returned when there is no area.
#define LUMIVO_ATTR(Get, Set, T, field)                        \
    T CMediaFrame::Get() const {                               \
        const Attrs* a = attrsIfAny();                         \
        return a ? a->field : T();                             \
    }                                                          \
    void CMediaFrame::Set(T v) {                               \
        if (Attrs* a = attrs()) a->field = v;                  \
    }

LUMIVO_ATTR(getChannel, setChannel, int, channel)
LUMIVO_ATTR(getType, setType, int, type)
LUMIVO_ATTR(getUtc, setUtc, double, utc)
LUMIVO_ATTR(getRealUtc, setRealUtc, double, realUtc)
LUMIVO_ATTR(getSequence, setSequence, int, sequence)
LUMIVO_ATTR(getNewFormat, setNewFormat, int, newFormat)
LUMIVO_ATTR(getOperId, setOperId, uint32_t, operId)
#undef LUMIVO_ATTR

uint64_t CMediaFrame::getPts(int kind) const {
    const Attrs* a = attrsIfAny();
    // A kind outside 0 to PTS_COUNT - 1 reads as 0, just as setPts ignores it.
    return (a && kind >= 0 && kind < PTS_COUNT) ? a->pts[kind] : 0;
}

void CMediaFrame::setPts(uint64_t v, int kind) {
    if (kind < 0 || kind >= PTS_COUNT) return;
    if (Attrs* a = attrs()) a->pts[kind] = v;
}

const MediaFrameInfo* CMediaFrame::getFrameInfo() const {
    // The size is the only test that the extra data is a MediaFrameInfo; any other size gives
    // null.
    if (getExtraDataSize() != sizeof(MediaFrameInfo)) return nullptr;
    return static_cast<const MediaFrameInfo*>(getExtraData());
}

bool CMediaFrame::setFrameInfo(const MediaFrameInfo& info) { return setExtraData(&info, sizeof(info)); }

} // namespace Lumivo
} // namespace Norvi
