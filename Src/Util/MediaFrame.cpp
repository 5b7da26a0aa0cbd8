/*
 * Wraps a Lumivo::CMediaFrame packet together with per-frame metadata, in one of two modes chosen
 * by the record's memory type. In packet mode the frame stands for the whole packet and forwards
 * buffer, size, resize and attribute calls to it. In window mode, entered through setWindow, it
 * exposes only a byte range of the packet: getBuffer and size use the stored offset and length,
 * while calls that need the whole packet log an error and return a fallback. Metadata such as
 * level, slice and flags lives in the record and works in both modes.
 */
#include "Corvalent/Util/MediaFrame.h"

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

struct CMediaFrame::Record {
    unsigned int memType = packetMemory;
    int level = 0;
    unsigned int transportChannel = 0;
    int dataType = 6;
    Lumivo::CMediaFrame packet;
    // Offset and length are read only in window mode; a whole-packet frame takes its size and
    // buffer from the packet itself.
    unsigned int offset = 0;
    unsigned int length = 0;
    Lumivo::CMediaFrame extHead;
    int slice = 0;
    int srcMediaType = -1;
    unsigned int frameFlags = 0;

    // Fields are listed by hand, and both the copy constructor and operator= depend on this list,
    // so a new field must be added here or copies will silently lose it.
    void copyFields(const Record& o) {
        memType = o.memType;
        level = o.level;
        transportChannel = o.transportChannel;
        dataType = o.dataType;
        packet = o.packet;
        offset = o.offset;
        length = o.length;
        extHead = o.extHead;
        slice = o.slice;
        srcMediaType = o.srcMediaType;
        frameFlags = o.frameFlags;
    }
};

#define UNKNOWN_TYPE_TEXT "[%p], Unknown memory manager type!type:%d \n"

// Takes the caller's function name so that the log entry names the method that was called instead
// of this helper. Window frames also end up here when they reach a packet-only method, so the
// message does not always mean a corrupt type.
void CMediaFrame::logUnknown(const char* function) const {
    CPrintLog::instance()->log(__FILE__, __LINE__, function, "", "", false, LOG_ERR, UNKNOWN_TYPE_TEXT,
                               static_cast<const void*>(this), static_cast<int>(m_record->memType));
}

CMediaFrame::CMediaFrame() : m_record(new Record) {}

// Any type other than packetMemory is still stored after the error is logged, and no buffer of the
// requested size is created.
CMediaFrame::CMediaFrame(unsigned int size, int memType) : m_record(new Record) {
    m_record->memType = static_cast<unsigned int>(memType);
    if (memType == packetMemory) {
        m_record->packet = Lumivo::CMediaFrame(size);
    } else {
        CV_LOG(LOG_ERR, UNKNOWN_TYPE_TEXT, static_cast<void*>(this), memType);
    }
}

// The untyped pointer must really point to a Lumivo::CMediaFrame, because the cast cannot check
// it. Null leaves an ordinary frame with a default packet.
CMediaFrame::CMediaFrame(void* packet) : m_record(new Record) {
    if (packet) m_record->packet = *static_cast<Lumivo::CMediaFrame*>(packet);
}

// A rejected range is not reported to the caller here; the result is then a cleared packet-mode
// frame.
CMediaFrame::CMediaFrame(Lumivo::CMediaFrame& packet, unsigned int offset, unsigned int len) : m_record(new Record) {
    setWindow(packet, offset, len);
}

void CMediaFrame::setPacket(const Lumivo::CMediaFrame& packet) {
    clear();
    m_record->packet = packet;
}

// Clearing comes first, so a failed call also discards the previous packet and metadata.
bool CMediaFrame::setWindow(const Lumivo::CMediaFrame& packet, unsigned int offset, unsigned int len) {
    clear();
    // With a packet of 100 bytes, offset 40 and len 60 pass, but offset 100 fails even with len 0.
    // The sum is done in 64 bits because offset 40 plus len 0xFFFFFFF0 would wrap to 24 in 32 bits
    // and pass.
    const bool ok = packet.valid() && offset < packet.size() &&
                    static_cast<unsigned long long>(offset) + len <= packet.size();
    if (!ok) {
        CV_LOG(LOG_ERR, "[%p], args invalid, frame valid:%d, offset:%u, len:%u \n", static_cast<void*>(this),
               packet.valid() ? 1 : 0, offset, len);
        return false;
    }
    m_record->memType = windowMemory;
    m_record->packet = packet;
    m_record->offset = offset;
    m_record->length = len;
    return true;
}

// The new frame gets its own record, so later metadata changes on one do not show in the other.
// Whether payload bytes are duplicated depends on the assignment of Lumivo::CMediaFrame.
CMediaFrame::CMediaFrame(const CMediaFrame& other) : Quorvane::CMediaPacket(), m_record(new Record) {
    m_record->copyFields(*other.m_record);
}

CMediaFrame& CMediaFrame::operator=(const CMediaFrame& other) {
    if (this == &other) return *this;
    const unsigned int a = m_record->memType, b = other.m_record->memType;
    // Both sides must hold a known type before anything is copied; otherwise the target keeps its
    // old contents.
    if ((a != packetMemory && a != windowMemory) || (b != packetMemory && b != windowMemory)) {
        CV_LOG(LOG_ERR, UNKNOWN_TYPE_TEXT, static_cast<void*>(this), static_cast<int>(b));
        return *this;
    }
    m_record->copyFields(*other.m_record);
    return *this;
}

// Defined in this file because Record is complete only here.
CMediaFrame::~CMediaFrame() = default;

// Valid only for frames created with new; the pointer must not be used afterwards.
void CMediaFrame::Release() { delete this; }

unsigned char* CMediaFrame::GetBuffer() { return getBuffer(); }

// Assigning a fresh record also restores the defaults, for example data type 6, source media type
// -1 and no flags.
void CMediaFrame::clear() { *m_record = Record(); }

int CMediaFrame::getMemoryType() const { return static_cast<int>(m_record->memType); }

bool CMediaFrame::valid() const {
    if (m_record->memType == packetMemory || m_record->memType == windowMemory) return m_record->packet.valid();
    logUnknown(__PRETTY_FUNCTION__);
    return false;
}

// A window yields an empty packet without logging, so callers cannot reach bytes outside its range
// this way.
Lumivo::CMediaFrame CMediaFrame::getPacket() const {
    if (m_record->memType == packetMemory) return m_record->packet;
    if (m_record->memType != windowMemory) logUnknown(__PRETTY_FUNCTION__);
    return Lumivo::CMediaFrame();
}

unsigned long long CMediaFrame::putBuffer(const void* buf, unsigned int len) {
    if (m_record->memType != packetMemory || !buf) {
        CV_LOG(LOG_ERR, "[%p], unknow type, type:%d, buffer(%p)\n", static_cast<void*>(this),
               static_cast<int>(m_record->memType), buf);
        return 0;
    }
    return m_record->packet.putBuffer(buf, len);
}

unsigned char* CMediaFrame::getBuffer() const {
    if (m_record->memType == packetMemory) return m_record->packet.getBuffer();
    if (m_record->memType == windowMemory) {
        unsigned char* p = m_record->packet.getBuffer();
        // The offset is added only to a non-null base, so a missing buffer stays null instead of
        // becoming a small bogus address.
        return p ? p + m_record->offset : nullptr;
    }
    logUnknown(__PRETTY_FUNCTION__);
    return nullptr;
}

bool CMediaFrame::resize(unsigned int len) {
    if (m_record->memType == packetMemory) return m_record->packet.resize(len);
    logUnknown(__PRETTY_FUNCTION__);
    return false;
}

unsigned int CMediaFrame::size() const {
    if (m_record->memType == packetMemory) return m_record->packet.size();
    if (m_record->memType == windowMemory) return m_record->length;
    logUnknown(__PRETTY_FUNCTION__);
    return 0;
}

// Unlike size, this has no window answer: a window logs and reports 0.
unsigned int CMediaFrame::capacity() const {
    if (m_record->memType == packetMemory) return m_record->packet.capacity();
    logUnknown(__PRETTY_FUNCTION__);
    return 0;
}

// Attributes kept in the shared packet: whole-packet frames only.
#define PACKET_ATTR(Get, Set, T, fixed, call_get, call_set)        \
    T CMediaFrame::Get() const {                                   \
        if (m_record->memType == packetMemory) return call_get;    \
        logUnknown(__PRETTY_FUNCTION__);                           \
        return fixed;                                              \
    }                                                              \
    void CMediaFrame::Set(T v) {                                   \
        if (m_record->memType == packetMemory) {                   \
            call_set;                                              \
            return;                                                \
        }                                                          \
        logUnknown(__PRETTY_FUNCTION__);                           \
    }

// Each line generates a getter and a setter. Outside packet mode the getter logs and returns the
// fixed value, such as -1 for the channel, and the setter logs and drops the new value.
PACKET_ATTR(getChannel, setChannel, int, -1, m_record->packet.getChannel(), m_record->packet.setChannel(v))
PACKET_ATTR(getType, setType, int, 0, m_record->packet.getType(), m_record->packet.setType(v))
PACKET_ATTR(getUtc, setUtc, double, -1.0, m_record->packet.getUtc(), m_record->packet.setUtc(v))
PACKET_ATTR(getSequence, setSequence, int, -1, m_record->packet.getSequence(), m_record->packet.setSequence(v))
PACKET_ATTR(getNewFormat, setNewFormat, int, -1, m_record->packet.getNewFormat(), m_record->packet.setNewFormat(v))
PACKET_ATTR(getRealUtc, setRealUtc, double, -1.0, m_record->packet.getRealUtc(), m_record->packet.setRealUtc(v))
PACKET_ATTR(getOperId, setOperId, unsigned int, 0xFFFFFFFFu, m_record->packet.getOperId(),
            m_record->packet.setOperId(v))
#undef PACKET_ATTR

unsigned long long CMediaFrame::getPts(PtsType kind) const {
    if (m_record->memType == packetMemory) return m_record->packet.getPts(kind);
    logUnknown(__PRETTY_FUNCTION__);
    return 0;
}

void CMediaFrame::setPts(unsigned long long pts, PtsType kind) {
    if (m_record->memType == packetMemory) {
        m_record->packet.setPts(pts, kind);
        return;
    }
    logUnknown(__PRETTY_FUNCTION__);
}

// From here on the accessors use the record alone, so they need no memory type check.
int CMediaFrame::getDataType() const { return m_record->dataType; }
void CMediaFrame::setDataType(int type) { m_record->dataType = type; }
unsigned int CMediaFrame::getTransportChannel() const { return m_record->transportChannel; }
void CMediaFrame::setTransportChannel(unsigned int channel) { m_record->transportChannel = channel; }
int CMediaFrame::getLevel() const { return m_record->level; }
void CMediaFrame::setLevel(int level) { m_record->level = level; }
int CMediaFrame::getSrcMediaType() const { return m_record->srcMediaType; }
void CMediaFrame::setSrcMediaType(int type) { m_record->srcMediaType = type; }
void CMediaFrame::setSlice(int slice, void*) { m_record->slice = slice; }
int CMediaFrame::getSlice(void*) const { return m_record->slice; }
// Bits accumulate: setting 0x1 and then 0x4 gives 0x5. This call cannot remove a bit; clear()
// resets them all.
void CMediaFrame::setFrameFlag(unsigned int bits) { m_record->frameFlags |= bits; }
unsigned int CMediaFrame::getFrameFlag() const { return m_record->frameFlags; }
void CMediaFrame::setExtHead(const Lumivo::CMediaFrame& head) { m_record->extHead = head; }
Lumivo::CMediaFrame CMediaFrame::getExtHead() const { return m_record->extHead; }

} // namespace Corvalent
} // namespace Norvi
