#pragma once
// Base of everything that can be put into a media buffer and sent.

namespace Norvi {
namespace Quorvane {

class CMediaPacket {
public:
    virtual ~CMediaPacket() = default;
    // Called by a buffer or sender when it is done with a packet it was given.
    virtual void Release() = 0;
    virtual unsigned char* GetBuffer() = 0;
};

} // namespace Quorvane
} // namespace Norvi
