#pragma once
// The stream encoder of the send road: private frames in, the packets of one
// destination kind out (RTP, TS, PS, TS or PS over RTP, RTP per JT/T 1078),
// framed for the transport with an interleave head, a length head or one
// HTTP chunk per frame, optionally tagged with the RTP sequence numbers the
// frame occupies.
//
// Per frame: one Input, then Output until it yields an empty frame. The next
// Input starts a new frame in the packer; packets not taken are lost.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Corvalent/StreamParser/FrameStatis.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Media/StreamParser/RtpSendParam.h"
#include "Media/StreamParser/StreamParser.h"

namespace Norvi {
namespace Corvalent {

class IFrame2Packet;
class CFrame2Rtp;
class CFrame2RtpJT;
class CFrame2Ps;
class CFrame2Ts;

// How output packets are framed.
struct TcpHeadParam {
    // 0 none; 1 per packet magic, channel, 16-bit big-endian length;
    // 2 per packet 16-bit big-endian length; 3 one HTTP chunk around all
    // packets of a frame (with packAll only).
    int32_t headType = 0;
    uint8_t magic = '$';
    uint8_t channel = 0;
    uint8_t packAll = 0;    // non-zero: one Output returns all packets of the frame
    int32_t pktSize = 0;    // largest packet the packer may cut, framing head not counted; 0: unchanged
    uint8_t extHeader = 0;  // non-zero: output frames carry the RTP sequence extension head
};

struct TsPackParam {
    uint32_t videoEncType = 0;  // RtpEncType
    uint32_t audioEncType = 0;
    uint32_t tsPackNum = 7;     // TS packets per output packet
    uint8_t tsOverHttp = 0;     // kept, not read here: chunk framing comes from headType 3
};

struct PsPackParam {
    uint32_t videoEncType = 0;  // RtpEncType; below 1: learnt from the first frame of its kind
    uint32_t audioEncType = 0;
    uint32_t pesLen = 8000;
    int32_t bitRate = 0;
};

struct RtpJTParam {
    // RtpEncType given to SetParam, private-frame encode codes after it;
    // 0xFFFFFFFF (-1): read the code from each frame.
    uint32_t videoEncType = 0;
    uint32_t audioEncType = 0;
    int32_t channel = -1;  // logical channel, -1 unset
    uint64_t simNum = 0;   // SIM card number, 0 unset
};

// Extension head of an output frame: which RTP packets it holds. Host order.
struct RtpSeqExtHead {
    uint16_t pkt_num;    // RTP packets in the output frame
    uint16_t seq_start;  // sequence number of the first; the last is seq_start + pkt_num - 1
};
static_assert(sizeof(RtpSeqExtHead) == 4 && offsetof(RtpSeqExtHead, seq_start) == 2, "RtpSeqExtHead layout");

// RtpEncType to private-frame encode code; -1 (logged) for the others.
int EncType2QVheadType(int encType);
// RtpEncType to the codec code of the PS and TS multiplexers; others pass unchanged.
unsigned int EncType2MuxType(unsigned int encType);

class CStreamEnc final : public CStreamParser {
public:
    // Source 7; destinations 1, 2, 3, 8, 9, 10.
    static CStreamParser* New(int srcType, int dstType);

    CStreamEnc(uint32_t srcType, uint32_t dstType);
    ~CStreamEnc() override;

    // 1000 packed; 1 skipped; 2, 3, 4, -1 refused (nothing of the frame is kept).
    int Input(CMediaFrame& frame) override;
    // One packet, or all packets of the frame with packAll; empty when none is left.
    CMediaFrame Output() override;
    int SetParam(RtpJTParam& param) override;
    int SetPsParam(PsPackParam& param) override;
    int SetTsParam(TsPackParam& param) override;
    int SetRtpSendParam(const TRtpSendParam& param) override;
    // The framing is taken whole; a pktSize the packer refuses is reported
    // (-1) and the packer keeps its size. A pktSize of 0 leaves it as it is.
    int SetTcpHeadParam(const TcpHeadParam& param) override;
    int GetRtpSendParam(TRtpSendParam& param) override;
    int SetRtpExtParam(const TRtpSendParam& param) override;
    int GetStatis(ParserStatis& statis) override;
    void PrintInfo() override;
    int SetInitRelativePts(uint64_t ptsMs) override;
    int GetOutputResult() override;
    int SetPacketSize(int32_t pktSize) override;

    // The RtpEncType of a private frame from its encode code; -1 when unknown.
    int get_enc_type(CMediaFrame& frame);

    // Inspection.
    const TcpHeadParam& tcpHeadParam() const { return m_head; }
    const PsPackParam& psPackParam() const { return m_psParam; }
    const RtpJTParam& rtpJTParam() const { return m_jtParam; }
    const CFrameStatis& statis() const { return m_statis; }
    bool hasPacker() const { return m_packer != nullptr; }
    // Test seam: puts another packer (taken over) in place of the output
    // packer, which is deleted. Destinations with one packer only.
    void replacePacker(std::unique_ptr<IFrame2Packet> packer);

    using CStreamParser::SetParam;

private:
    CMediaFrame out_put_one();
    CMediaFrame out_put_all();
    CMediaFrame writeOne(unsigned int headLen, unsigned int pktLen);
    CMediaFrame writeAll(int count, unsigned int all, unsigned int size);
    // Ends the drain of the current frame; failed: with the error result.
    void endDrain(bool failed);
    bool isRtpKind() const;
    // RTP sequence number of a packet written by this encoder's packer.
    bool packetSeq(const unsigned char* pkt, unsigned int len, uint16_t& seq) const;
    void attachExtHead(CMediaFrame& frame, uint16_t count, uint16_t seqStart);

    CMediaFrame m_curFrame;
    TcpHeadParam m_head;
    TRtpSendParam m_rtpParam;
    TsPackParam m_tsParam;
    PsPackParam m_psParam;
    RtpJTParam m_jtParam;
    std::unique_ptr<IFrame2Packet> m_packer;  // the packer whose packets Output hands out
    std::unique_ptr<CFrame2Ts> m_tsPacker;    // destination 8: TS before the RTP packer
    std::unique_ptr<CFrame2Ps> m_psPacker;    // destination 9: PS before the RTP packer
    CFrameStatis m_statis;

    CFrame2Rtp* m_rtp = nullptr;        // destinations 1, 8, 9 (the packer itself)
    CFrame2RtpJT* m_jt = nullptr;       // destination 10
    CFrame2Ts* m_ts = nullptr;          // destination 2
    CFrame2Ps* m_ps = nullptr;          // destination 3
    bool m_draining = false;            // packets of the current frame may still be taken
    int m_outputResult = 0;
};

} // namespace Corvalent
} // namespace Norvi
