#pragma once
// The one frame and packet type of the library: a handle over a shared
// frame-library packet (whole, or a window into it) plus a few attributes of
// its own. Copying shares the packet; bytes are never copied.
#include <cstdint>
#include <memory>

#include "Corvalent/Export.h"
#include "Lumivo/MediaFrame.h"
#include "Quorvane/MediaPacket.h"

namespace Norvi {
namespace Corvalent {

class CORVALENT_API CMediaFrame : public Quorvane::CMediaPacket {
public:
    enum MemoryManagerType { packetMemory = 0, windowMemory = 1 };
    using PtsType = int;  // Lumivo::CMediaFrame::PtsType 0..5

    CMediaFrame();
    CMediaFrame(unsigned int size, int memType);
    explicit CMediaFrame(void* packet);  // shares the Lumivo::CMediaFrame it points to
    CMediaFrame(Lumivo::CMediaFrame& packet, unsigned int offset, unsigned int len);
    CMediaFrame(const CMediaFrame& other);
    CMediaFrame& operator=(const CMediaFrame& other);
    ~CMediaFrame() override;

    void Release() override;
    unsigned char* GetBuffer() override;

    // Back to an empty frame, as default-constructed, keeping this object
    // (so reused frames allocate nothing); the shared packet is let go.
    void clear();
    // In place of assigning a newly made frame: this frame becomes, as if
    // constructed so, the whole packet, or a window of len bytes at offset of
    // it (false, and empty, when the window does not lie in the packet).
    void setPacket(const Lumivo::CMediaFrame& packet);
    bool setWindow(const Lumivo::CMediaFrame& packet, unsigned int offset, unsigned int len);

    bool valid() const;
    Lumivo::CMediaFrame getPacket() const;
    unsigned long long putBuffer(const void* buf, unsigned int len);
    unsigned char* getBuffer() const;
    bool resize(unsigned int len);
    unsigned int size() const;
    unsigned int capacity() const;

    int getChannel() const;
    void setChannel(int channel);
    int getType() const;
    void setType(int type);
    unsigned long long getPts(PtsType kind = 0) const;
    void setPts(unsigned long long pts, PtsType kind = 0);
    double getUtc() const;
    void setUtc(double utc);
    int getSequence() const;
    void setSequence(int seq);
    int getNewFormat() const;
    void setNewFormat(int v);
    double getRealUtc() const;
    void setRealUtc(double utc);
    unsigned int getOperId() const;
    void setOperId(unsigned int id);

    int getDataType() const;
    void setDataType(int type);
    unsigned int getTransportChannel() const;
    void setTransportChannel(unsigned int channel);
    int getLevel() const;
    void setLevel(int level);
    int getSrcMediaType() const;
    void setSrcMediaType(int type);
    void setSlice(int slice, void* ignored = nullptr);
    int getSlice(void* ignored = nullptr) const;
    void setFrameFlag(unsigned int bits);
    unsigned int getFrameFlag() const;
    void setExtHead(const Lumivo::CMediaFrame& head);
    Lumivo::CMediaFrame getExtHead() const;

    int getMemoryType() const;

    struct Record;

private:
    void logUnknown(const char* function) const;
    std::unique_ptr<Record> m_record;
};

} // namespace Corvalent
} // namespace Norvi
