/*
 * Presents a media frame as one run of bytes, an optional extension head followed by the body,
 * although the two lie in separate buffers. seek moves a position across both, buffer gives the
 * address there, and getBufferLeftlen tells how many bytes can be read before that piece ends. The
 * other accessors pass values to the wrapped frame or keep them in this object.
 */
#include "Corvalent/Transport/PLVMediaFrame.h"

namespace Norvi {
namespace Corvalent {

CPLVMediaFrameImpl::CPLVMediaFrameImpl(const CMediaFrame& frame) : m_frame(frame), m_head(frame.getExtHead()) {}

CPLVMediaFrameImpl::~CPLVMediaFrameImpl() = default;

int CPLVMediaFrameImpl::headSize() const { return m_head.valid() ? static_cast<int>(m_head.size()) : 0; }

// With a 12-byte head, position 20 maps to body + 8. The pointer is good only up to the end of its
// own piece.
unsigned char* CPLVMediaFrameImpl::buffer() {
    const int head = headSize();
    if (m_position < head) return m_head.getBuffer() + m_position;
    unsigned char* body = m_frame.getBuffer();
    return body ? body + (m_position - head) : nullptr;
}

int CPLVMediaFrameImpl::length() { return headSize() + static_cast<int>(m_frame.size()); }

void CPLVMediaFrameImpl::setLevel(int level) { m_frame.setLevel(level); }
void CPLVMediaFrameImpl::setSequence(int sequence) { m_frame.setSequence(sequence); }
void CPLVMediaFrameImpl::setChannel(int channel) { m_frame.setTransportChannel(static_cast<unsigned int>(channel)); }
void CPLVMediaFrameImpl::setStreamType(int type) { m_streamType = type; }
void CPLVMediaFrameImpl::setUtc(uint64_t utc) { m_frame.setUtc(static_cast<double>(utc)); }
void CPLVMediaFrameImpl::setPts(uint64_t pts) { m_pts = pts; }
int CPLVMediaFrameImpl::getLevel() { return m_frame.getLevel(); }
int CPLVMediaFrameImpl::getSequence() { return m_frame.getSequence(); }
int CPLVMediaFrameImpl::getChannel() { return static_cast<int>(m_frame.getTransportChannel()); }
int CPLVMediaFrameImpl::getStreamType() { return m_streamType; }

uint64_t CPLVMediaFrameImpl::getUtc() {
    const double utc = m_frame.getUtc();
    return utc > 0 ? static_cast<uint64_t>(utc) : 0;  // a negative double has no unsigned value
}

uint64_t CPLVMediaFrameImpl::getPts() { return m_pts; }

// Moves relative to the current position and clamps to 0..length(), so at length 100, moving 20 on
// from 90 stops at 100. The 64-bit sum cannot overflow, and seek(0) reports the position.
int CPLVMediaFrameImpl::seek(int delta) {
    const int total = length();
    const int64_t next = static_cast<int64_t>(m_position) + delta;
    m_position = next >= total ? total : (next < 0 ? 0 : static_cast<int>(next));
    return m_position;
}

bool CPLVMediaFrameImpl::valid() { return m_frame.valid(); }

void CPLVMediaFrameImpl::setUniqueKeyInfo(Pelvanor::StreamKeyInfo stream, Pelvanor::FrameKeyInfo frame) {
    m_streamKey = stream;
    m_frameKey = frame;
}

void CPLVMediaFrameImpl::getUniqueKeyInfo(Pelvanor::StreamKeyInfo& stream, Pelvanor::FrameKeyInfo& frame) {
    stream = m_streamKey;
    frame = m_frameKey;
}

void CPLVMediaFrameImpl::setType(int type) { m_frame.setType(type); }
CMediaFrame& CPLVMediaFrameImpl::getMediaFrame() { return m_frame; }

// Inside the head, only the rest of the head counts: with a 12-byte head and a 100-byte body,
// position 4 gives 8 and position 12 gives 100.
int CPLVMediaFrameImpl::getBufferLeftlen() {
    const int head = headSize();
    return m_position < head ? head - m_position : length() - m_position;
}

int CPLVMediaFrameImpl::getType() { return m_frame.getType(); }

void CPLVMediaFrameImpl::setRemote(Memory::TSharedPtr<Quorvane::CSockAddrStorage>& remote) { m_remote = remote; }
// The raw pointer stays owned by m_remote and may be invalid after the next setRemote.
Quorvane::CSockAddrStorage* CPLVMediaFrameImpl::getRemote() const { return m_remote.get(); }

} // namespace Corvalent
} // namespace Norvi
