/*
 * Receives RTP or MPEG-TS over UDP sockets, runs each datagram through a stream parser and hands
 * finished frames to one callback. A start call pairs a socket on the shared transport channel
 * with a parser kept under the media index; the channel then calls onData with that index, which
 * finds the parser, feeds it and passes on its output. setConfig stores options that later starts
 * apply, so it comes before start, as does setStreamProc. m_mutex guards the media table and the
 * parsing, while RTP reception counters sit beside it, one slot per index. Separate SDP helpers
 * turn a session description into the stream settings start accepts.
 */
#include "Transport/UdpStreamReceiver.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Transport/TransportDefs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/StreamDecRtp.h"
#include "Util/ReservedSlotBodies.h"

namespace Norvi {
namespace Fendolite {

using Corvalent::CMediaFrame;
using Corvalent::CStreamParser;
using Corvalent::CTransportChannelIndepent;
using Corvalent::LOG_DEBUG;
using Corvalent::LOG_ERR;

namespace {

// Length of one MPEG-TS packet in bytes; onData cuts datagrams into pieces of this size.
constexpr int kTsPacket = 188;
// The parser's Input result that tells feed there are frames to drain.
constexpr int kFrameReady = 1000;
// Length of the fixed RTP header, and so the least size at which sequence number, timestamp and
// SSRC can all be read.
constexpr int kRtpHeader = 12;

// Strips const because the log's %p takes a plain void pointer.
void* self(const void* p) { return const_cast<void*>(p); }

// Deleter for the shared pointer, so the channel goes through its own destroy instead of delete.
void destroyChannel(CTransportChannelIndepent* channel) {
    if (channel) channel->destroy();
}

// An empty pointer means creation failed. The receiver is still constructed then, and each start
// returns -1 when it reaches the channel check.
Memory::TSharedPtr<CTransportChannelIndepent> makeChannel() {
    CTransportChannelIndepent* channel = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeRecv);
    if (!channel) return Memory::TSharedPtr<CTransportChannelIndepent>();
    return Memory::TSharedPtr<CTransportChannelIndepent>(channel, &destroyChannel);
}

// True for IPv4 text whose first byte is 224 to 239. Null, IPv6 text and host names give false.
// IN_MULTICAST expects host byte order, hence ntohl.
bool isMulticastIPv4(const char* ip) {
    in_addr a{};
    return ip && inet_pton(AF_INET, ip, &a) == 1 && IN_MULTICAST(ntohl(a.s_addr));
}

// Reads four bytes in network order: 00 00 01 02 gives 258. The casts come before the shifts
// because a byte of 128 or more shifted by 24 would overflow a signed int.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

} // namespace

// The code is the rate's position in the table, so the order of entries must not change: 8000
// gives 2 and 64000 gives 13. An unlisted rate such as 12000 gives 14, one past the last entry.
int udpReceiverRateCode(int rate) {
    static const int kRates[] = {0, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000, 192000, 64000};
    for (int i = 0; i < static_cast<int>(sizeof(kRates) / sizeof(kRates[0])); ++i)
        if (kRates[i] == rate) return i;
    return 14;
}

// ---------------------------------------------------------------- interface defaults

IUdpStreamReceiver::~IUdpStreamReceiver() = default;

// An implementation that overrides only some of these calls reports failure for the rest.
int IUdpStreamReceiver::start(Memory::TSharedPtr<Quorvane::CSock>&, int, const EncodeConfig*, const char*, int, bool) {
    return -1;
}
int IUdpStreamReceiver::start(int, int, const EncodeConfig*, const char*, int, bool) { return -1; }
int IUdpStreamReceiver::start(const char*, int, int, const EncodeConfig*, const char*, int) { return -1; }
int IUdpStreamReceiver::getRtpStatistic(int, RtpStatistic*) { return -1; }
CORVALENT_REV_SLOTS_24(CORVALENT_REV_DEFINE, IUdpStreamReceiver)

IUdpStreamReceiver* createUdpStreamReceiver(int streamType) {
    // Null when memory runs out. The caller owns the result and ends it with destroy.
    return new (std::nothrow) CUdpStreamReceiver(streamType);
}

// ---------------------------------------------------------------- life

CUdpStreamReceiver::CUdpStreamReceiver(int streamType)
    : m_channel(makeChannel()),
      m_srcType(streamType == streamTypeRtp ? Corvalent::STREAM_TYPE_RTP : Corvalent::STREAM_TYPE_TS) {
    init();
}

// Takes a channel supplied by the caller instead of creating one; an empty pointer is accepted and
// makes later starts fail.
CUdpStreamReceiver::CUdpStreamReceiver(int streamType, Memory::TSharedPtr<CTransportChannelIndepent> channel)
    : m_channel(std::move(channel)),
      m_srcType(streamType == streamTypeRtp ? Corvalent::STREAM_TYPE_RTP : Corvalent::STREAM_TYPE_TS) {
    init();
}

// Shared by both constructors. The callback holds a bare this, which is why the destructor has to
// unregister it.
void CUdpStreamReceiver::init() {
    if (m_channel)
        m_channel->setMediaCallback(
            Corvalent::CTransportChannel::MediaCallback(this, &CUdpStreamReceiver::onData));
    for (auto& s : m_stats) {
        s = Component::createComponentObject<Corvalent::IRtpReceptionStats>(
            Corvalent::IRtpReceptionStats::interfaceName(), this);
        // The first failure leaves this slot and the later ones empty; onData then skips counting
        // for them and getRtpStatistic returns -1.
        if (!s) break;
    }
}

CUdpStreamReceiver::~CUdpStreamReceiver() {
    // The callback goes first: no datagram reaches a receiver being torn down.
    if (m_channel) m_channel->setMediaCallback(Corvalent::CTransportChannel::MediaCallback());
    {
        // onData holds this mutex while it parses, so the parsers are not released under a running
        // parse.
        Ostrel::CGuard g(m_mutex);
        m_media.clear();
    }
    for (auto& s : m_stats) s.reset();
    m_channel = Memory::TSharedPtr<CTransportChannelIndepent>();
}

// The object must come from new, and nothing may touch it after this call.
void CUdpStreamReceiver::destroy() { delete this; }

// Stored without the mutex, and onData tests it before locking, so set it before media starts to
// flow.
int CUdpStreamReceiver::setStreamProc(const StreamProc& proc) {
    m_streamProc = proc;
    return 0;
}

// ---------------------------------------------------------------- media

int CUdpStreamReceiver::start(Memory::TSharedPtr<Quorvane::CSock>& sock, int mediaIndex, const EncodeConfig* config,
                              const char* ip, int port, bool closeFd) {
    if (!sock) {
        CV_LOG(LOG_ERR, "[%p], sock ptr is null!\n", self(this));
        return -1;
    }
    // Created and configured before the channel is touched, so a failure up to that point leaves
    // nothing to undo.
    Memory::TSharedPtr<CStreamParser> parser = CStreamParser::createShared(m_srcType, Corvalent::STREAM_TYPE_PRIVATE_FRAME);
    if (!parser) {
        CV_LOG(LOG_ERR, "[%p], create stream parser failed!\n", self(this));
        return -1;
    }
    // A TS stream ignores config, and RTP without one keeps the parser's own defaults.
    if (m_srcType == Corvalent::STREAM_TYPE_RTP && config) {
        if (config->encode < 1 || config->encode > 62) {
            CV_LOG(LOG_ERR, "[%p], encode_config->encode invalid!\n", self(this));
            return -1;
        }
        Corvalent::StreamDecParam p;
        p.enc_type = static_cast<uint32_t>(config->encode);
        switch (config->encode) {
            case 1: p.qvType = 2; break;
            case 2: p.qvType = 1; break;
            case 3: p.qvType = 5; break;
            default: p.qvType = 10; break;
        }
        // Codes 1 to 3 are the video formats extraStreamInfoFromSdp assigns. For them sampleRate
        // is the RTP clock, passed on as is; for other codes it is an audio rate turned into a
        // table code, so 8000 becomes 2.
        if (config->encode >= 1 && config->encode <= 3) {
            p.video.frame_rate = 25;
            p.video.clock_rate = static_cast<uint32_t>(config->sampleRate);
        } else {
            p.audio.audio_total_num = 1;
            p.audio.track[0].rateCode = static_cast<uint8_t>(udpReceiverRateCode(config->sampleRate));
        }
        p.pt = static_cast<uint8_t>(config->payloadType & 0xFF);
        parser->SetParam(p);
    }
    // Nothing has entered m_media yet, so a refusal here needs no clean-up of the table.
    if (!m_channel || m_channel->addDataChannel(sock, mediaIndex, ip, port, closeFd) != 0) {
        CV_LOG(LOG_ERR, "[%p], m_transportChannel->addDataChannel error! mediaIndex:%d\n", self(this), mediaIndex);
        return -1;
    }
    // Options are addressed by media index, so they follow the add. Values changed through
    // setConfig later do not reach a media already started.
    if (m_recvBufSize > 0) m_channel->setDataChannelOption(mediaIndex, Corvalent::transportOptRecvBuffer, m_recvBufSize);
    if (!m_sourceFilter.empty())
        m_channel->setDataChannelOption(mediaIndex, Corvalent::transportOptMulticastFilter, &m_sourceFilter[0],
                                        static_cast<int>(m_sourceFilter.size()));
    // The window goes to the media's own data channel (the transport takes
    // one only on an even channel id).
    if (m_resort.disorder_window.value > 0) {
        // The transport gets a local copy, which keeps m_resort as configured for the next start.
        Corvalent::ResortRtpParam copy = m_resort;
        m_channel->setDataChannelOption(mediaIndex, Corvalent::transportOptResortRtp, &copy,
                                        static_cast<int>(sizeof(copy)));
    }
    Ostrel::CGuard g(m_mutex);
    // An index already in the table keeps its first socket and parser; call stop first to replace
    // them.
    if (!m_media.count(mediaIndex)) m_media[mediaIndex] = Media{sock, parser};
    return 0;
}

int CUdpStreamReceiver::start(int fd, int mediaIndex, const EncodeConfig* config, const char* ip, int port,
                              bool closeFd) {
    // The typed pointer is kept beside the shared one because Attach and Detach are called on the
    // datagram class, while start takes the base socket. It stays valid as long as sock lives.
    auto* dgram = new (std::nothrow) Quorvane::CSockDgram;
    if (!dgram) {
        CV_LOG(LOG_ERR, "[%p], malloc Quorvane::CSockDgram failded!\n", self(this));
        return -1;
    }
    Memory::TSharedPtr<Quorvane::CSock> sock(dgram);
    if (dgram->Attach(fd) != 0) {
        // The descriptor stays the caller's when it was not taken.
        dgram->Detach();
        CV_LOG(LOG_ERR, "[%p], Attach fd failded!\n", self(this));
        return -1;
    }
    const int r = start(sock, mediaIndex, config, ip, port, closeFd);
    // When start fails and the caller kept ownership, the descriptor is let go before sock is
    // destroyed. With closeFd set it stays attached.
    if (r != 0 && !closeFd) dgram->Detach();
    return r;
}

int CUdpStreamReceiver::start(const char* localIp, int localPort, int mediaIndex, const EncodeConfig* config,
                              const char* ip, int port) {
    // The range check makes the later cast to unsigned short lossless and refuses port 0, so a
    // system-chosen port cannot be requested here.
    if (!localIp || localPort < 1 || localPort > 65535) {
        CV_LOG(LOG_ERR, "[%p], args invalid!\n", self(this));
        return -1;
    }
    auto* dgram = new (std::nothrow) Quorvane::CSockDgram;
    if (!dgram) {
        CV_LOG(LOG_ERR, "[%p], malloc Quorvane::CSockDgram failded!\n", self(this));
        return -1;
    }
    // From here sock owns the object, so the early returns below need no delete.
    Memory::TSharedPtr<Quorvane::CSock> sock(dgram);
    const Quorvane::CSockAddrStorage local(localIp, static_cast<unsigned short>(localPort));
    if (local.isEmpty() || dgram->Open(local, true) != 0) {
        CV_LOG(LOG_ERR, "[%p],  udp sock open failed!\n", self(this));
        return -1;
    }
    // A group with no source filter is joined for any source here; with a
    // filter the transport joins per source.
    if (isMulticastIPv4(localIp) && m_sourceFilter.empty() && dgram->JoinGroup(localIp) != 0) {
        CV_LOG(LOG_ERR, "[%p],  udp sock open failed!\n", self(this));
        return -1;
    }
    // The socket was opened here and no caller holds its descriptor, so closeFd is true.
    return start(sock, mediaIndex, config, ip, port, true);
}

int CUdpStreamReceiver::stop(int mediaIndex) {
    // Called before taking m_mutex on purpose. A CTransportUdp delivery already holds the
    // transport mutex when onData asks for m_mutex, so calling into the channel with m_mutex held
    // could lock the two in reverse order. Stopping an unknown index still returns 0.
    if (m_channel) m_channel->removeDataChannel(mediaIndex);
    Ostrel::CGuard g(m_mutex);
    m_media.erase(mediaIndex);
    return 0;
}

// Items 1 to 3 are only stored and take effect at the next start; item 4 goes straight to the
// channel.
int CUdpStreamReceiver::setConfig(int item, const void* value, int length) {
    if (!value || length < 0) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", self(this));
        return -1;
    }
    // Demands the exact size, so the fixed-size reads below cannot run past the caller's buffer:
    // item 1 with length 2 is refused.
    auto need = [&](int n) {
        if (length == n) return true;
        CV_LOG(LOG_ERR, "[%p], invalid len:%u, need %u bytes!\n", self(this), static_cast<unsigned>(length),
               static_cast<unsigned>(n));
        return false;
    };
    switch (item) {
        case 1:
            if (!need(4)) return -1;
            // Copied bytewise because value need not be aligned for an int.
            std::memcpy(&m_recvBufSize, value, 4);
            return 0;
        // Length 0, or text that begins with a null byte, clears the filter; a later start on a
        // local multicast address then joins the group for any source again.
        case 2: {
            // Bounded by the length given: the text need not be terminated within it.
            const char* text = static_cast<const char*>(value);
            m_sourceFilter.assign(text, strnlen(text, static_cast<size_t>(length)));
            return 0;
        }
        case 3:
            if (!need(static_cast<int>(sizeof(m_resort)))) return -1;
            std::memcpy(&m_resort, value, sizeof(m_resort));
            return 0;
        case 4: {
            if (!need(1)) return -1;
            if (!m_channel) {
                CV_LOG(LOG_ERR, "[%p], transportChannel is NULL, not set transportOptUdpConnect! \n", self(this));
                return -1;
            }
            unsigned char on = *static_cast<const unsigned char*>(value);
            // Sent with index -1 instead of a media index, and not remembered, so start does not
            // repeat it.
            m_channel->setDataChannelOption(-1, Corvalent::transportOptUdpConnect, &on, 1);
            return 0;
        }
        default:
            CV_LOG(LOG_ERR, "[%p], unsupport config: %d \n", self(this), item);
            return -1;
    }
}

// The slots are made in init and last until the destructor, independent of start and stop. Only
// RTP datagrams update them, so a TS receiver has nothing counted.
int CUdpStreamReceiver::getRtpStatistic(int mediaIndex, RtpStatistic* out) {
    if (mediaIndex < 0 || mediaIndex >= kStatsCount || !out) {
        CV_LOG(LOG_ERR, "[%p], getRtpStatistic fail, mediaIndex = %d \n", self(this), mediaIndex);
        return -1;
    }
    if (!m_stats[mediaIndex]) {
        CV_LOG(LOG_ERR, "[%p], rtpStatistic Component get fail \n", self(this));
        return -1;
    }
    Corvalent::RtpSummary s;
    m_stats[mediaIndex]->stats(s);
    out->ssrc = s.ssrc;
    out->lost = s.lost;
    out->expected = s.expected;
    out->lostInterval = s.lost_interval;
    out->expectedInterval = s.expected_interval;
    return 0;
}

// ---------------------------------------------------------------- receiving

void CUdpStreamReceiver::deliver(int channel, CStreamParser& parser) {
    // One datagram may finish several frames (TS, several audio units).
    for (;;) {
        CMediaFrame frame = parser.Output();
        if (!frame.valid()) break;
        // Runs with m_mutex held by onData, so the callback should not call start or stop on this
        // receiver, which take the same mutex.
        m_streamProc(channel, frame);
    }
}

// The parser gets its own copy because the packet is const and the transport may reuse its receive
// frame for the next datagram.
void CUdpStreamReceiver::feed(int channel, CStreamParser& parser, const uint8_t* data, unsigned int length) {
    CMediaFrame in(length, 0);
    // Both the allocation and the resize must succeed before memcpy writes length bytes.
    if (!in.valid() || !in.resize(length)) {
        CV_LOG(LOG_ERR, "[%p], frame alloc failed, size:%u\n", self(this), length);
        return;
    }
    std::memcpy(in.getBuffer(), data, length);
    // After any other result nothing is delivered for this input.
    if (parser.Input(in) == kFrameReady) deliver(channel, parser);
}

void CUdpStreamReceiver::onData(int channel, const CMediaFrame& packet, Corvalent::TransportInfo*) {
    const uint8_t* buf = packet.valid() ? packet.getBuffer() : nullptr;
    if (m_streamProc.empty() || !buf) {
        CV_LOG(LOG_ERR, "[%p], m_streamProc is empty!, buf:%p \n", self(this), self(buf));
        return;
    }
    const unsigned int size = packet.size();
    // Held to the end because parser below is a reference into the table entry, which stop could
    // otherwise erase during the parse.
    Ostrel::CGuard g(m_mutex);
    auto it = m_media.find(channel);
    if (it == m_media.end() || !it->second.parser) {
        CV_LOG(LOG_ERR, "[%p], chn is invalid! [%d]\n", self(this), channel);
        return;
    }
    CStreamParser& parser = *it->second.parser;
    if (m_srcType == Corvalent::STREAM_TYPE_TS) {
        // A datagram must hold whole TS packets: 1316 bytes make seven feeds, while 1300 leave a
        // remainder of 172 and the whole datagram is dropped. Size 0 passes and feeds nothing.
        if (size % kTsPacket != 0) {
            CV_LOG(LOG_ERR, "[%p], ts packet size error!\n", self(this));
            return;
        }
        for (unsigned int off = 0; off < size; off += kTsPacket) feed(channel, parser, buf + off, kTsPacket);
    } else if (m_srcType == Corvalent::STREAM_TYPE_RTP) {
        feed(channel, parser, buf, size);
        // Counting does not depend on the parser's result. A datagram under 12 bytes has still
        // gone to the parser, but its header fields cannot be read.
        if (channel >= 0 && channel < kStatsCount && m_stats[channel] && size >= kRtpHeader) {
            Corvalent::RtpReceptionArg arg;
            // Sequence number in network order: bytes 01 02 give 258.
            arg.seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
            arg.ssrc = be32(buf + 8);
            arg.timestamp = be32(buf + 4);
            m_stats[channel]->update(&arg);
        }
    } else {
        CV_LOG(LOG_ERR, "[%p], m_src_type error!!!\n", self(this));
    }
}

// ---------------------------------------------------------------- SDP

bool IUdpStreamReceiver::isDtmfMediaAttribute(Corvalent::CSdpParser& parser, int& payloadType) {
    // Finds the first media that lists exactly two formats, one of them named telephone-event.
    // With formats 0 and 101, where 101 carries that name, payloadType becomes 101. It is left
    // untouched when the result is false.
    const int total = parser.getMediaTotal();
    if (total <= 0) {
        CV_LOG(LOG_ERR, "mediaNum invalid. \n");
        return false;
    }
    static const char kName[] = "telephone-event";
    for (int i = 0; i < total; ++i) {
        std::list<std::string> formats;
        parser.getAllPayloadType(i, formats);
        if (formats.size() != 2) continue;
        // The length excludes the terminator, so 15 characters are compared.
        const int pt = parser.getPayloadTypeByName(i, kName, static_cast<int>(sizeof(kName) - 1));
        // A number beyond 7 bits names no RTP payload type.
        if (pt < 0 || pt > 127) continue;
        payloadType = pt;
        CV_LOG(LOG_DEBUG, "mediaNum:%d, mediaIndex:%d, payloadName:%s, pt:%d \n", total, i, kName, pt);
        return true;
    }
    return false;
}

// Appends one entry per media in SDP order and does not clear the list first. When an unsupported
// media ends the loop with false, entries already added stay in the list.
bool IUdpStreamReceiver::extraStreamInfoFromSdp(const char* sdp, std::list<StreamInfo>* out) {
    Corvalent::CSdpParser parser;
    if (!sdp || !out || parser.attach(sdp) != 0) {
        CV_LOG(LOG_ERR, "parser.attach sdp error!\n");
        return false;
    }
    int dtmf = -1;
    // Looked up once for the whole session; the number found is then compared within each audio
    // media.
    const bool haveDtmf = isDtmfMediaAttribute(parser, dtmf);
    const int total = parser.getMediaTotal();
    for (int i = 0; i < total; ++i) {
        StreamInfo info;
        info.type = streamTypeRtp;
        info.config.sampleRate = parser.getSampleRate(i);
        info.config.payloadType = parser.getPayloadType(i);
        switch (parser.getMediaTypeByIndex(i)) {
            case 0: {
                info.config.encode = 51;
                info.config.mediaKind = 1;
                std::list<std::string> formats;
                parser.getAllPayloadType(i, formats);
                // The event format may be listed first, as in 101 0. The media's payload type then
                // equals the event's, so the other format is taken from the back of the list and
                // the type becomes 0. Listed as 0 101, the type is already 0 and stays.
                if (haveDtmf && formats.size() == 2) {
                    if (info.config.payloadType == dtmf) {
                        char* end = nullptr;
                        const std::string& other = formats.back();
                        const long v = std::strtol(other.c_str(), &end, 10);
                        // Accepts only a complete number in the 7-bit range; empty text or
                        // trailing characters leave the payload type as it was.
                        if (end != other.c_str() && *end == '\0' && v >= 0 && v <= 127) info.config.payloadType = static_cast<int>(v);
                    }
                    char name[128] = {};
                    // The rate read earlier may belong to the event format, so it is looked up
                    // again by the chosen format's name. Without a name the earlier rate stays.
                    if (parser.getPayloadNameByType(i, info.config.payloadType, name, sizeof(name)) >= 0 && name[0])
                        info.config.sampleRate =
                            parser.getSampleRateByName(i, name, static_cast<int>(strnlen(name, sizeof(name))));
                }
                break;
            }
            case 1: {
                info.config.mediaKind = 0;
                char name[32] = {};
                // A media without a format name is still added, with encode as StreamInfo
                // initialises it. The comparisons are case-sensitive.
                if (parser.getPayloadName(i, 0, name, sizeof(name)) >= 0 && name[0]) {
                    if (std::strcmp(name, "H264") == 0) {
                        info.config.encode = 1;
                    } else if (std::strcmp(name, "MPEG4") == 0) {
                        info.config.encode = 2;
                    } else if (std::strcmp(name, "MJPEG") == 0) {
                        info.config.encode = 3;
                    } else {
                        CV_LOG(LOG_ERR, "unsupported vediio format %s\n", name);
                        return false;
                    }
                }
                break;
            }
            default:
                CV_LOG(LOG_ERR, "unsupported media type!\n");
                return false;
        }
        out->push_back(info);
    }
    return true;
}

} // namespace Fendolite

namespace Corvalent {

// Always returns null, whatever the name, so callers must handle a missing adapter.
IMediaAdapter* create_mediaAdapter(const std::string&) {
    CV_LOG(LOG_ERR, "create mediaAdapter failed\n");
    return nullptr;
}

} // namespace Corvalent
} // namespace Norvi
