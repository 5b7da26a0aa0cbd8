/*
 * Turns media frames into RTP packets and sends them through one transport channel, with a parser
 * for each media index. Set-up takes encode type, payload type and clock from codec records, an
 * SDP text or direct arguments, and ends in rtpParams, which creates or reconfigures the parser.
 * attach then binds a socket descriptor to the channel under a media index, and put runs a frame
 * through that index's parser and passes the result to send_frame. The send settings and user data
 * are only stored by their setters and read during set-up, so they must be in place before parsers
 * are configured and sockets attached.
 */
#include "Transport/UdpStreamSender.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Transport/TransportDefs.h"
#include "Corvalent/Transport/TransportStrategy.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/RtpSendParam.h"
#include "Media/StreamParser/StreamEncoder.h"

namespace Norvi {
namespace Corvalent {

namespace {

// The one result of the parser's Input after which put asks for Output; it treats any other value
// as a failure.
constexpr int kFrameReady = 1000;

// Gives the plain void pointer that %p needs in a variadic log call.
void* self(const void* p) { return const_cast<void*>(p); }

// Deleter for the shared pointer: the channel is released through its own destroy(), not by
// delete.
void destroyChannel(CTransportChannelIndepent* channel) {
    if (channel) channel->destroy();
}

struct AudioName {
    const char* name;
    int code;
};
// Names are compared exactly, case and dots included, so each accepted spelling needs its own row.
// "G711" gives 7, which leads to PCMA below, while "G.711" gives 10, which leads to PCMU.
const AudioName kAudioNames[] = {
    {"G711", 7},       {"G729", 8},          {"G.729", 8},     {"ADPCM", 9},     {"G.711", 10},
    {"G.711U", 10},    {"G.711Mu", 10},      {"PCMU", 10},     {"G721", 11},     {"PCM8_VWIS", 12},
    {"MS_ADPCM", 13},  {"G.711A", 14},       {"PCMA", 14},     {"PCM16", 16},    {"PCM", 16},
    {"G723.1", 25},    {"AAC", 26},          {"G.726-40", 27}, {"G.726-32", 28}, {"G.726-24", 29},
    {"G.726", 30},     {"G.726-16", 30},     {"MPEG2-Layer2", 31}, {"MP2L2", 31}, {"G.722.1", 34},
    {"G722.1", 34},
};

struct AudioPayload {
    int code;
    int rate;
    int payloadType;
    const char* name;
};
// Row order matters: the first row of a code is the fallback for a rate that is not listed. Code 9
// at 16000 gives payload type 6, while code 9 at 44100 falls back to 8000 and payload type 5. Many
// rows share payload type 97, so only the name tells them apart.
const AudioPayload kAudioPayloads[] = {
    {7, 8000, 8, "PCMA"},      {8, 8000, 18, "G729"},      {9, 8000, 5, "DVI4"},
    {9, 16000, 6, "DVI4"},     {10, 8000, 0, "PCMU"},      {11, 8000, 2, "G721"},
    {12, 8000, 97, "PCM8_VWIS"}, {13, 8000, 5, "MS_ADPCM"}, {14, 8000, 8, "PCMA"},
    {15, 8000, 97, "AMR-NB"},  {16, 16000, 97, "L16"},     {25, 8000, 97, "G723.1"},
    {26, 8000, 97, "MPEG4-GENERIC"}, {27, 8000, 97, "G726-40"}, {28, 8000, 97, "G726-32"},
    {29, 8000, 97, "G726-24"}, {30, 8000, 97, "G726-16"},  {31, 16000, 14, "MPA"},
    {33, 16000, 14, "MPA"},    {34, 16000, 97, "G7221"},
};

// Frame types come either as letters or as small numbers, and both forms are accepted. In
// key-frames-only mode put drops video of every other type.
bool isKeyFrame(int type) { return type == 'I' || type == 'J' || type == 1 || type == 4; }

} // namespace

// A null name gets the same default as an unknown one. Code 7 has a row in kAudioPayloads, so an
// unknown name at 16000 Hz ends up as PCMA, payload type 8, at 8000 Hz.
int udpSenderAudioCode(const char* name) {
    if (!name) return 7;
    for (const AudioName& a : kAudioNames)
        if (std::strcmp(a.name, name) == 0) return a.code;
    return 7;
}

// *rate is input as well as output, so the caller must set it first. When no row has the code,
// none of the three outputs is written.
bool udpSenderAudioPayload(int code, int* rate, int* payloadType, const char** name) {
    const AudioPayload* first = nullptr;
    for (const AudioPayload& p : kAudioPayloads) {
        if (p.code != code) continue;
        // An exact rate replaces a fallback remembered from an earlier row and ends the search.
        if (p.rate == *rate) {
            first = &p;
            break;
        }
        // Remembers only the earliest row of the code; later rows with other rates do not displace
        // it.
        if (!first) first = &p;
    }
    if (!first) return false;
    *rate = first->rate;
    *payloadType = first->payloadType;
    *name = first->name;
    return true;
}

CUdpStreamSender::CUdpStreamSender(int packType) : m_packType(packType) {
    CTransportStrategy::globalInit(8, 1, 0, 5);
    CTransportChannelIndepent* c = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    // A failed creation is not reported here. m_channel stays empty, attach and detach then return
    // false, and send_frame logs and drops the frame.
    if (c) m_channel = Memory::TSharedPtr<CTransportChannelIndepent>(c, &destroyChannel);
}

// Uses a channel made elsewhere, which is released by whatever deleter its shared pointer already
// carries.
CUdpStreamSender::CUdpStreamSender(int packType, Memory::TSharedPtr<CTransportChannelIndepent> channel)
    : m_channel(std::move(channel)), m_packType(packType) {
    CTransportStrategy::globalInit(8, 1, 0, 5);
}

CUdpStreamSender::~CUdpStreamSender() = default;

// Deletes the object itself, so it must have been created with new, and nothing may touch it after
// this call.
void CUdpStreamSender::destroy() {
    CV_LOG(LOG_INFO, "[%p], CUdpStreamSender::destroy(). \n", self(this));
    delete this;
}

// Does not check mediaIndex, so callers must pass 0 to 7. An existing parser is kept and given the
// new parameters, including a fresh sequence number, timestamp and SSRC, so a second call restarts
// the RTP numbering of that media.
int CUdpStreamSender::rtpParams(int mediaIndex, int encType, int payloadType, int clockRate) {
    if (!m_parsers[mediaIndex]) {
        m_parsers[mediaIndex] = CStreamParser::createShared(STREAM_TYPE_FRAME_AUTO, STREAM_TYPE_RTP);
        if (!m_parsers[mediaIndex]) {
            CV_LOG(LOG_ERR, "[%p], transformat private frame create streamparser failed!\n", self(this));
            return -1;
        }
    }
    TRtpSendParam p;
    p.encType = static_cast<uint32_t>(encType);
    p.pt = static_cast<uint8_t>(payloadType);
    // RTP streams start from random sequence and timestamp values, and a random SSRC makes a clash
    // between two senders unlikely.
    p.init_seq = random_uint16();
    p.init_ts = random_uint32();
    p.ssrc = random_uint32();
    p.hz = static_cast<uint32_t>(clockRate);
    m_parsers[mediaIndex]->SetRtpSendParam(p);
    TcpHeadParam head;
    head.headType = 1;
    head.magic = '$';
    head.channel = static_cast<uint8_t>(mediaIndex);
    head.packAll = 1;
    // The packet size is copied now. A later setSendConfig reaches this parser only when rtpParams
    // runs again for the same media.
    head.pktSize = m_sendConfig.packetSize;
    m_parsers[mediaIndex]->SetTcpHeadParam(head);
    return 0;
}

// All checks come before rtpParams, so a rejected call leaves the parser already set for that
// media as it was.
int CUdpStreamSender::setQVtoDstPackTypeParam(int mediaIndex, int packType, int encType, int payloadType,
                                              int clockRate) {
    if (mediaIndex < 0 || mediaIndex >= kMediaCount) {
        CV_LOG(LOG_ERR, "[%p], mediaIndex: %d out of range!\n", self(this), mediaIndex);
        return -1;
    }
    if (encType < 1 || encType > 62) {
        CV_LOG(LOG_ERR, "[%p], not support this enctype: %d\n", self(this), encType);
        return -1;
    }
    if (packType != TRANSFORMAT_RTP) {
        CV_LOG(LOG_ERR, "[%p], have not support this packettype: %d now\n", self(this), packType);
        return -1;
    }
    if (payloadType < 0 || clockRate < 1) {
        CV_LOG(LOG_ERR, "[%p], rtppackettype pt: %d  or hz: %d is error!\n", self(this), payloadType, clockRate);
        return -1;
    }
    return rtpParams(mediaIndex, encType, payloadType, clockRate);
}

// Returns how many records were configured, or -1 at the first bad one, when parsers set by
// earlier records remain. kinds is written only for video and audio records, so the caller should
// fill it beforehand with a value that marks an unused slot.
int CUdpStreamSender::setEncodeConfigToPackpacket(const UdpSenderEncodeRecord records[kMediaCount],
                                                  int kinds[kMediaCount]) {
    int count = 0;
    for (int i = 0; i < kMediaCount; ++i) {
        const UdpSenderEncodeRecord& r = records[i];
        // The buffer is one byte longer than the field and zeroed, so a name that fills all 24
        // bytes still ends in a null.
        char name[sizeof(r.name) + 1] = {};
        std::memcpy(name, r.name, sizeof(r.name));  // bounded even when unterminated
        int encType = 0, payloadType = 0, rate = 0;
        if (r.mediaIndex == 0) {
            // Only a video record changes this flag; in an audio record the field is ignored.
            m_keyFramesOnly = r.keyFramesOnly != 0;
            // Video uses the usual 90 kHz RTP clock, and the record's sampleRate is not read.
            rate = 90000;
            if (std::strcmp(name, "MPEG4") == 0) {
                encType = 2, payloadType = 96;
            } else if (std::strcmp(name, "H.264") == 0) {
                encType = 1, payloadType = 97;
            } else if (std::strcmp(name, "MJPG") == 0 || std::strcmp(name, "JPEG") == 0) {
                encType = 3, payloadType = 26;
            } else if (std::strcmp(name, "H.265") == 0) {
                encType = 7, payloadType = 98;
            } else {
                CV_LOG(LOG_ERR, "[%p], error, [%d]:%s\n", self(this), i, name);
                return -1;
            }
        } else if (r.mediaIndex == 1 || r.mediaIndex == 2) {
            const char* payloadName = nullptr;
            rate = r.sampleRate;
            // The rate may be replaced by the table's, and that value becomes the parser's clock.
            // "ADPCM" at 16000 gives code 9, payload type 6 and the name DVI4, which ends as
            // encode type 51 below.
            if (!udpSenderAudioPayload(udpSenderAudioCode(name), &rate, &payloadType, &payloadName) || rate < 1) {
                CV_LOG(LOG_ERR, "[%p], get_audio_playload failed!\n", self(this));
                return -1;
            }
            // The choice goes by payload name because L16 and MPEG4-GENERIC share payload type 97.
            if (std::strcmp(payloadName, "MPA") == 0) {
                encType = 52;
            } else if (std::strcmp(payloadName, "MPEG4-GENERIC") == 0) {
                encType = 54;
            } else if (std::strcmp(payloadName, "L16") == 0) {
                encType = 56;
            } else {
                encType = 51;
                CV_LOG(LOG_ERR, "[%p], encodetype [%d]:%s\n", self(this), encType, payloadName);
            }
        } else {
            // Skipped records are neither counted nor noted in kinds.
            continue;
        }
        kinds[i] = r.mediaIndex;
        ++count;
        if (setQVtoDstPackTypeParam(r.mediaIndex, m_packType, encType, payloadType, rate) != 0) {
            CV_LOG(LOG_ERR, "[%p], setQVtoDstPackTypeParam error, return -1\n", self(this));
            return -1;
        }
    }
    return count;
}

// Returns the number of media in the SDP, including those that got no parser, 0 when the pack type
// is not RTP, and -1 on an error. Entries of info beyond the SDP's media keep the caller's values.
int CUdpStreamSender::getMediaNumFromSdp(const char* sdp, UdpSenderMediaMap& info) {
    CSdpParser parser;
    if (!sdp || parser.attach(sdp) < 0) {
        CV_LOG(LOG_ERR, "[%p], sdp invalid !\n %s \n", self(this), sdp ? sdp : "");
        return -1;
    }
    const int total = parser.getMediaTotal();
    if (total <= 0) {
        CV_LOG(LOG_ERR, "[%p], meidaNum invalid!\n", self(this));
        return -1;
    }
    if (m_packType != TRANSFORMAT_RTP) {
        CV_LOG(LOG_ERR, "[%p], not support this type: %d\n", self(this), m_packType);
        return 0;
    }
    for (int i = 0; i < total && i < kMediaCount; ++i) {
        char name[32] = {};
        parser.getPayloadName(i, 0, name, sizeof(name));
        int mediaIndex = 0, encType = 0;
        // Translates the parser's media type into this class's index, whatever the order of the
        // sections: type 0 becomes index 1, type 1 becomes 0 and type 3 becomes 4.
        switch (parser.getMediaTypeByIndex(i)) {
            case 0:
                mediaIndex = 1;
                if (std::strcmp(name, "MPEG4-GENERIC") == 0) {
                    encType = 54;
                } else {
                    CV_LOG(LOG_ERR, "[%p], Not Support Audio ForMat:%s\n", self(this), name);
                    // An unlisted audio name is logged but does not stop the set-up; it goes on
                    // with the general audio type.
                    encType = 51;
                }
                break;
            case 1:
                mediaIndex = 0;
                if (std::strcmp(name, "H264") == 0) {
                    encType = 1;
                } else if (std::strcmp(name, "MPEG4") == 0 || std::strcmp(name, "MP4V-ES") == 0) {
                    encType = 2;
                } else if (std::strcmp(name, "JPEG") == 0) {
                    encType = 3;
                } else if (std::strcmp(name, "MP2T") == 0) {
                    encType = 4;
                } else if (std::strcmp(name, "H265") == 0) {
                    encType = 7;
                } else {
                    CV_LOG(LOG_ERR, "[%p], Not Support Video ForMat:%s\n", self(this), name);
                    encType = 0;
                }
                break;
            case 3:
                mediaIndex = 4;
                encType = 6;
                break;
            default:
                CV_LOG(LOG_ERR, "[%p], Not Support mediaType:%d\n", self(this), parser.getMediaTypeByIndex(i));
                // One unknown media type ends the whole call, though entries and parsers set for
                // earlier media stay.
                return -1;
        }
        // Recorded before the payload check, so a media can have an index here and still no
        // parser; put then returns false for it.
        info.enableinfo[i].mediaIndex = mediaIndex;
        CV_LOG(LOG_DEBUG, "[%p], meidaNum:%d, info.enableinfo[%d].mediaIndex:%d!\n", self(this), total, i, mediaIndex);
        const int pt = parser.getPayloadType(i);
        const int rate = parser.getSampleRate(i);
        // A media without a usable payload type or clock gets no packer.
        if (pt < 0 || pt > 127 || rate < 1) continue;
        if (rtpParams(mediaIndex, encType, pt, rate) != 0) return -1;
    }
    return total;
}

// Installs the send strategy, then registers the socket, then sets its buffer size. The strategy
// belongs to the channel and not to one media, so each call sets it anew for all media.
bool CUdpStreamSender::attach(int fd, int mediaIndex, const char* ip, int port, bool closeFd) {
    if (fd < 0 || !ip || port < 0 || mediaIndex < 0 || mediaIndex > 8) return false;
    if (!m_channel) {
        CV_LOG(LOG_ERR, "[%p], CUdpStreamSender::Attach >>> create failed. \n", self(this));
        return false;
    }
    // Any mode but 1 removes a strategy that an earlier attach may have installed.
    if (m_sendConfig.mode != 1) {
        m_channel->setTransStrategyProcessor(nullptr);
    } else if (auto* strategy = new (std::nothrow) CTransportStrategy) {
        CTransportStrategy::InitInfo init;
        init.srcMode = 0;
        init.hdlPolicy = 1;
        init.sendMode = 0;
        init.transProtocol = 2;
        Pelvanor::UserInfo user{};
        // These values come from setUserInfo, which therefore has to be called before attach.
        user.userId = static_cast<uint32_t>(m_userNumber);
        user.reserved0 = m_streamType ? 1u : 0u;
        // On a 64-bit build only the low half of the address is kept, so this number cannot be
        // turned back into a pointer.
        user.userKind = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
        strategy->init(init, &user);
        ConfigStreamSendStrategy config;
        strategy->setTransStrategy(config);
        strategy->setAlgorithm(0);
        CV_LOG(LOG_INFO, "[%p], mediaIndex: %d, stream_type: %d\n", self(this), mediaIndex, m_streamType ? 1 : 0);
        // The channel owns a strategy it accepts.
        if (m_channel->setTransStrategyProcessor(strategy) != 0) {
            CV_LOG(LOG_WARN, "[%p], setTransStrategyProcessor failed \n", self(this));
            // A refused strategy still belongs to this function. The refusal is not fatal, and the
            // socket is attached all the same.
            delete strategy;
        }
    }
    auto* dgram = new (std::nothrow) Quorvane::CSockDgram;
    if (!dgram) {
        CV_LOG(LOG_ERR, "[%p], malloc stream faild\n", self(this));
        return false;
    }
    // From here the shared pointer owns the wrapper, so the early returns below need no delete.
    Memory::TSharedPtr<Quorvane::CSock> sock(dgram);
    if (dgram->Attach(fd) != 0) {
        dgram->Detach();
        CV_LOG(LOG_ERR, "[%p], sock attach fd faild\n", self(this));
        return false;
    }
    if (m_channel->addDataChannel(sock, mediaIndex, ip, port, closeFd) != 0) {
        // With closeFd false the descriptor remains the caller's, so the wrapper is detached from
        // it before sock lets the wrapper go.
        if (!closeFd) dgram->Detach();
        CV_LOG(LOG_ERR, "[%p], m_transport_channel_ind addDataChannel faild. \n", self(this));
        return false;
    }
    // Needs the data channel to exist, so it comes last. Zero or a negative size leaves the
    // socket's own default.
    if (m_sendBufSize > 0) m_channel->setDataChannelOption(mediaIndex, transportOptSndBuffer, m_sendBufSize);
    return true;
}

// Removes only the data channel. The parser stays, so the same media can be attached again without
// new RTP set-up.
bool CUdpStreamSender::detach(int mediaIndex) {
    if (!m_channel) return false;
    CV_LOG(LOG_INFO, "[%p], CUdpStreamSender::detach ,mediaindex: %d \n", self(this), mediaIndex);
    m_channel->removeDataChannel(mediaIndex);
    return true;
}

// True does not prove that data went out: frames dropped by the key-frame filter count as success,
// and a failed send is only logged by send_frame.
bool CUdpStreamSender::put(int mediaIndex, const CMediaFrame& frame) {
    if (mediaIndex < 0 || mediaIndex >= kMediaCount || !frame.valid()) {
        CV_LOG(LOG_ERR, "[%p], Mediaframe put parameter is bad, igored. mediaIndex :[%d]\n", self(this), mediaIndex);
        return false;
    }
    // Runs before the parser look-up, so a filtered frame returns true even when media 0 has no
    // parser.
    if (mediaIndex == 0 && m_keyFramesOnly && !isKeyFrame(frame.getType())) return true;
    CStreamParser* parser = m_parsers[mediaIndex].get();
    if (!parser) {
        CV_LOG(LOG_ERR, "[%p], media index %d has no stream parser create. \n", self(this), mediaIndex);
        return false;
    }
    CMediaFrame in(frame);
    const int r = parser->Input(in);
    if (r != kFrameReady) {
        // Both failure paths clean the parser before the next frame comes in.
        parser->Clean();
        CV_LOG(LOG_ERR, "[%p], MediaFrame Input fail, ret:%d, frame_type() = %c \n", self(this), r,
               static_cast<char>(frame.getType()));
        return false;
    }
    CMediaFrame out = parser->Output();
    if (!out.valid()) {
        parser->Clean();
        return false;
    }
    // Type, level and timestamp are taken from the input frame, so the channel and the trace see
    // the original's values on the packed one.
    out.setType(frame.getType());
    out.setLevel(frame.getLevel());
    out.setPts(frame.getPts(0), 0);
    send_frame(mediaIndex, out);
    return true;
}

// Sends a frame as it is, without parser or key-frame filter, so a direct caller must pass data
// that is already packed.
void CUdpStreamSender::send_frame(int mediaIndex, const CMediaFrame& frame) {
    if (!frame.valid()) {
        CV_LOG(LOG_ERR, "[%p], frame.valid() == NULL, mediaIndex: %d.\n", self(this), mediaIndex);
        return;
    }
    if (!m_channel) {
        CV_LOG(LOG_ERR, "[%p], m_transport_channel_ind is null . media index=%d \n", self(this), mediaIndex);
        return;
    }
    if (m_channel->sendMedia(frame, mediaIndex, 1) < 0) {
        CV_LOG(LOG_ERR, "[%p], send media data failed, media index=%d \n", self(this), mediaIndex);
        return;
    }
    CV_TRACE("[%p], channel=%d, aframe type=%c, size=%d, pts=%" PRIu64 ", sequence=%d \n", self(this), mediaIndex,
             static_cast<char>(frame.getType()), static_cast<int>(frame.size()),
             static_cast<uint64_t>(frame.getPts(0)), frame.getSequence());
}

// Accepts only item 2 with exactly four bytes, the send buffer size. The value is just stored;
// sockets already attached keep theirs.
int CUdpStreamSender::setConfig(int item, const void* value, int length) {
    if (!value || length < 0) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", self(this));
        return -1;
    }
    if (item != 2) {
        CV_LOG(LOG_ERR, "[%p], unsupport config: %d \n", self(this), item);
        return -1;
    }
    if (length != 4) {
        CV_LOG(LOG_ERR, "[%p], invalid len:%u, need %u bytes!\n", self(this), static_cast<unsigned>(length), 4u);
        return -1;
    }
    std::memcpy(&m_sendBufSize, value, 4);
    return 0;
}

// Read only by attach in mode 1. Any non-zero stream type counts as 1, so 3 is passed on as 1.
void CUdpStreamSender::setUserInfo(int userNumber, int streamType) {
    m_userNumber = userNumber;
    m_streamType = streamType != 0;
}

// packetSize is read by rtpParams and mode by attach, so a change affects only later calls of
// those.
void CUdpStreamSender::setSendConfig(const UdpSenderSendConfig& config) { m_sendConfig = config; }

} // namespace Corvalent
} // namespace Norvi
