#pragma once
// The JT/T 1078 stream decoder: the RTP stream decoder over the JT/T 1078
// depacketiser. Every frame it hands out carries an extension head of
// kJtExtHeadLen bytes, host order: u32 kind (1), u64 SIM number, u32 logical
// channel, zeros to the end.
//
// The depacketiser collects video, audio and transparent data side by side,
// so a frame of one kind may be handed out while another kind still points
// into earlier packets: the decoder keeps a reference to every packet put
// since a frame began collecting, until none is.
//
// Thread contract: none inside. One owner thread makes every call.
#include <cstdint>
#include <vector>

#include "Media/StreamParser/RtpJT2Frame.h"
#include "Media/StreamParser/StreamDecRtp.h"

namespace Norvi {
namespace Corvalent {

class CStreamDecRtpJT final : public CStreamDecRtp {
public:
    static constexpr unsigned int kJtExtHeadLen = 84;
    static constexpr uint32_t kJtExtHeadKind = 1;
    // Packets kept for unfinished frames before everything is dropped.
    static constexpr size_t kMaxHeldPackets = 8192;

    CStreamDecRtpJT(uint32_t srcType, uint32_t dstType);
    ~CStreamDecRtpJT() override;

    int Input(CMediaFrame& frame) override;
    void Clean() override;
    void set_frame_info(CMediaFrame& frame, const frameinfo& info) override;
    int getFrameInfo(frameinfo& info) override;

    CRtpJT2Frame* jtDepacketiser() const;
    size_t heldPackets() const { return m_held.size(); }

private:
    // The extension head for the depacketiser's SIM number and channel,
    // made again only when they change.
    const Lumivo::CMediaFrame& extHead(const CRtpJT2Frame& jt);

    std::vector<CMediaFrame> m_held;
    Lumivo::CMediaFrame m_head;
    uint64_t m_headSim = 0;
    int m_headChannel = -1;
};

} // namespace Corvalent
} // namespace Norvi
