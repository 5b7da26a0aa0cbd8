#pragma once
// A media frame shown to the adaptation library as one byte sequence: the
// frame's extension head (when valid), then its own bytes, with a cursor.
// Not thread-safe: one holder moves the cursor at a time.
#include <cstdint>

#include "Corvalent/Export.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/SharedPtr.h"
#include "Pelvanor/Adaptation.h"
#include "Quorvane/SockAddr.h"

namespace Norvi {
namespace Corvalent {

class CORVALENT_API CPLVMediaFrameImpl : public Pelvanor::IMediaFrame {
public:
    explicit CPLVMediaFrameImpl(const CMediaFrame& frame);
    CPLVMediaFrameImpl(const CPLVMediaFrameImpl& other) = default;
    CPLVMediaFrameImpl& operator=(const CPLVMediaFrameImpl& other) = default;
    ~CPLVMediaFrameImpl() override;

    unsigned char* buffer() override;
    int length() override;
    void setLevel(int level) override;
    void setSequence(int sequence) override;
    void setChannel(int channel) override;  // the transport channel
    void setStreamType(int type) override;
    void setUtc(uint64_t utc) override;
    void setPts(uint64_t pts) override;  // the push time; the frame's own stamps stay
    int getLevel() override;
    int getSequence() override;
    int getChannel() override;
    int getStreamType() override;
    uint64_t getUtc() override;
    uint64_t getPts() override;
    int seek(int delta) override;
    bool valid() override;
    void setUniqueKeyInfo(Pelvanor::StreamKeyInfo stream, Pelvanor::FrameKeyInfo frame) override;
    void getUniqueKeyInfo(Pelvanor::StreamKeyInfo& stream, Pelvanor::FrameKeyInfo& frame) override;

    virtual void setType(int type);
    virtual CMediaFrame& getMediaFrame();
    // Bytes left in the segment under the cursor (head, then body).
    virtual int getBufferLeftlen();
    virtual int getType();

    void setRemote(Memory::TSharedPtr<Quorvane::CSockAddrStorage>& remote);
    Quorvane::CSockAddrStorage* getRemote() const;

private:
    int headSize() const;

    CMediaFrame m_frame;
    Lumivo::CMediaFrame m_head;  // the extension head, shared
    int m_streamType = 0;
    int m_position = 0;
    uint64_t m_pts = 0;
    Memory::TSharedPtr<Quorvane::CSockAddrStorage> m_remote;
    Pelvanor::StreamKeyInfo m_streamKey{};
    Pelvanor::FrameKeyInfo m_frameKey{};
};

} // namespace Corvalent
} // namespace Norvi
