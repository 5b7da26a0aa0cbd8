#pragma once
// Framer of a received TCP-like byte stream into RTSP text messages and
// interleaved '$' frames. The separator owns the receive memory: the transport
// asks getBuffer where to receive, reports the count with separate and takes
// the frames with getFrames.
#include <memory>

#include "Corvalent/Export.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Lumivo/MediaFrame.h"
#include "Ostrel/SharedPtr.h"

namespace Norvi {
namespace Corvalent {

class CORVALENT_API IStreamSeparator {
public:
    // Marks a frame slot's channel and length as not set.
    static constexpr int kUnset = -1234;

    struct CORVALENT_API SeparatorFrame {
        SeparatorFrame();
        CMediaFrame frame;
        int channel;  // -1: RTSP text message; else the interleave channel
        int length;   // bytes framed; for the pending frame, the full length being completed
    };

    // The whole receive state; shared so that it passes from one separator to the next.
    struct CORVALENT_API SeparatorStatus {
        static constexpr unsigned int kInitialBufferSize = 32768;
        static constexpr int kInitialFrameCapacity = 32;

        SeparatorStatus();
        ~SeparatorStatus();
        SeparatorStatus(const SeparatorStatus&) = delete;
        SeparatorStatus& operator=(const SeparatorStatus&) = delete;

        unsigned int m_buf_size = kInitialBufferSize;  // capacity of the receive buffer
        unsigned int m_recv_len = 0;                   // bytes of the buffer that hold received data
        unsigned int m_parse_offset = 0;               // first byte not yet framed
        int m_frame_capacity = kInitialFrameCapacity;  // slots of the frame array
        int m_frame_count = 0;                         // frames of the latest separate
        Lumivo::CMediaFrame m_buffer;                  // where received bytes are written
        std::unique_ptr<SeparatorFrame[]> m_frames;    // m_frame_capacity slots
        SeparatorFrame m_pending;                      // a '$' frame whose tail has not arrived
    };

    enum DynMemPolicy { MinMemPolicy = 0, IFrameSizePolicy = 1 };

    // No separator of the library fills it.
    struct StatisticalInfo {
        unsigned int reserved[16] = {};
    };

    IStreamSeparator();
    // Copies share the status.
    IStreamSeparator(const IStreamSeparator&) = default;
    IStreamSeparator& operator=(const IStreamSeparator&) = default;

    virtual ~IStreamSeparator();
    // len more bytes were written at the latest getBuffer place; returns the frames made, -1 on failure.
    virtual int separate(unsigned int len) = 0;
    virtual unsigned char* getBuffer(int& freeLength);
    virtual SeparatorFrame* getFrames(int& count);
    virtual bool isBufferEmpty();
    virtual void setDynMem(DynMemPolicy policy);
    virtual void setMemSize(unsigned int size);
    virtual void setSeparateSize(unsigned int size);
    virtual int getStatisticalInfo(StatisticalInfo& info);
    CORVALENT_REV_SLOTS_25(CORVALENT_REV_DECLARE, IStreamSeparator)

    Memory::TSharedPtr<SeparatorStatus> getStatus();
    // Adopts another separator's status; -1 (keeping its own) for an empty pointer.
    int copyStatus(const Memory::TSharedPtr<SeparatorStatus>& status);

protected:
    Memory::TSharedPtr<SeparatorStatus> m_status;
};

} // namespace Corvalent
} // namespace Norvi
