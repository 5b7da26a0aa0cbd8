/*
 * Passes whole TS packets to one decoder on track 0 and fetches the finished frames from its
 * queue. The converter adds no state of its own: setParameter has to create the decoder first, and
 * the other calls look it up again through decoder(). Input fills the queue, getPacket drains it
 * through the base class, and flush pushes out what is still being gathered at the end of the
 * stream.
 */
#include "Media/Transformat/TransformatTs.h"

#include <cstring>

#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/StreamDecRtp.h"
#include "Media/StreamParser/StreamDecTs.h"

namespace Norvi {
namespace Corvalent {

namespace {

const void* self(const void* p) { return p; }

// What the decoder is told of the stream: the codecs come from the PMT.
constexpr uint32_t kTsEncType = 4;

} // namespace

CTransformatTs::CTransformatTs(int dstPacketType, int srcPacketType) {
    m_dst_packet_type = static_cast<uint32_t>(dstPacketType);
    m_src_packet_type = static_cast<uint32_t>(srcPacketType);
    CV_LOG(LOG_INFO, "[%p], create CTransformatTs, srcPacketType: %d, dstPktType:%d\n", self(this), srcPacketType,
           dstPacketType);
}

CTransformatTs::~CTransformatTs() { CV_LOG(LOG_INFO, "[%p], destroy CTransformatTs\n", self(this)); }

// Null before setParameter has run or when the parser is of another type; callers check for it.
CStreamDecTs* CTransformatTs::decoder() const { return dynamic_cast<CStreamDecTs*>(m_stream_parser[0].get()); }

int CTransformatTs::setParameter(const TransformatParameterEx&) {
    if (create_stream_parser(0, STREAM_TYPE_TS, STREAM_TYPE_PRIVATE_FRAME) != 0 || !decoder()) {
        CV_LOG(LOG_ERR, "[%p], create_stream_parser failed\n", self(this));
        return -1;
    }
    StreamDecParam param;
    param.enc_type = kTsEncType;
    m_stream_parser[0]->SetParam(param);
    return 0;
}

int CTransformatTs::putPacket(int, CMediaFrame& buffer) {
    if (!buffer.valid() || !buffer.getBuffer() || buffer.size() == 0) {
        CV_LOG(LOG_ERR, "[%p], invalid frame\n", self(this));
        return -1;
    }
    // 1316 bytes (7 packets) pass; 1500 would leave 184 over and are refused whole.
    if (buffer.size() % kTsPacket != 0) {
        CV_LOG(LOG_ERR, "[%p], invalid frame size: %u\n", self(this), buffer.size());
        return -1;
    }
    CStreamDecTs* dec = decoder();
    // Straight to the decoder, which reads the packets where they lie; a
    // broken frame it drops leaves the frames queued before in place.
    const int r = dec ? dec->Input(buffer) : -1;
    // A missing decoder also ends here as -1, so dec is not null below. Result 2 counts as a
    // refusal too.
    if (r < 0 || r == 2) {
        CV_LOG(LOG_ERR, "[%p], putPacket failed\n", self(this));
        return -1;
    }
    return dec->queued() > 0 ? 1 : 0;
}

int CTransformatTs::getPacket(int, CMediaFrame& out) {
    CStreamDecTs* dec = decoder();
    if (!dec || dec->queued() == 0) return 1;
    // A failure of the base is reported as 1, the same as an empty queue.
    return CTransformat::getPacket(0, out) == 0 ? 0 : 1;
}

int CTransformatTs::setOption(const char* name, void* value, int length) {
    if (name && std::strcmp(name, "endOfStream") == 0) return flush();
    return CTransformat::setOption(name, value, length);
}

int CTransformatTs::flush() {
    CStreamDecTs* dec = decoder();
    if (!dec) return -1;
    dec->Flush();
    return dec->queued() > 0 ? 1 : 0;
}

size_t CTransformatTs::queued() const {
    const CStreamDecTs* dec = decoder();
    return dec ? dec->queued() : 0;
}

uint64_t CTransformatTs::dropped() const {
    const CStreamDecTs* dec = decoder();
    return dec ? dec->dropped() : 0;
}

} // namespace Corvalent
} // namespace Norvi
