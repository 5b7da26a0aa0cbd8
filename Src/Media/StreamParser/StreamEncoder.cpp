/*
 * Turns one private frame at a time into transport packets and hands them out singly or joined in
 * one buffer. Input checks the private head, picks the codec number and loads the packer; for TS
 * or PS over RTP it loads the multiplexer first and gives that to the RTP packer as its source.
 * Output then asks the packer for lengths, writes framing and packet bytes, and moves it on.
 * m_draining ties the two together: a successful Input sets it, and the end of the frame or an
 * error clears it. JT/T 1078 also needs its SetParam before the first Input.
 */
#include "Media/StreamParser/StreamEncoder.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/Frame2RtpJT.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Quorvane/Console.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Letters and the plain numbers 1, 2 and 4 both count as video. A kind that is neither listed here
// nor 'A' is skipped by the PS destinations and refused by JT/T 1078.
bool isVideoFrame(int t) { return t == 'P' || t == 'I' || t == 'B' || t == 'J' || t == 1 || t == 2 || t == 4; }
bool isMediaFrame(int t) { return t == 'A' || isVideoFrame(t); }

// Per-packet head length of a head type (type 3 frames the whole output only).
unsigned int packetHeadLen(int headType) { return headType == 1 ? 4u : headType == 2 ? 2u : 0u; }

// The caller must have reserved packetHeadLen bytes at p and checked that pktLen fits 16 bits.
// With type 1, magic '$', channel 0 and a packet of 1400 bytes, the head is 24 00 05 78 in hex;
// the length does not count the head itself.
void writePacketHead(unsigned char* p, const TcpHeadParam& h, unsigned int pktLen) {
    if (h.headType == 1) {
        p[0] = h.magic;
        p[1] = h.channel;
        storeBe16(p + 2, pktLen);
    } else if (h.headType == 2) {
        storeBe16(p, pktLen);
    }
}

// A relaxed load is enough, since the level only switches log lines and guards no other data. The
// test is for equality, so level 2 does not include the input lines of level 1.
bool printInput() { return parserPrintLevel.load(std::memory_order_relaxed) == 1; }
bool printOutput() { return parserPrintLevel.load(std::memory_order_relaxed) == 2; }

} // namespace

// The private-frame codes go to the JT/T 1078 packer, which knows only the
// codecs it has a payload type for.
int EncType2QVheadType(int encType) {
    // The sign test comes before the cast, because -1 would otherwise be looked up as 4294967295.
    const CodecRow* r = encType > 0 ? codecByRtpEnc(static_cast<unsigned int>(encType)) : nullptr;
    // A row whose jtPt is 0 is refused just like an unknown codec. SetParam stores the -1 returned
    // here, and Input takes it as the order to read the code from each frame.
    if (!r || r->jtPt == 0) {
        CV_LOG(LOG_WARN, "unsupported EncType: %d\n", encType);
        return -1;
    }
    return r->pvCode;
}

unsigned int EncType2MuxType(unsigned int encType) {
    // Zero means that no multiplexer code was found; the number given is then passed on as it is.
    const unsigned int mux = rowMuxCodec(codecByRtpEnc(encType));
    return mux != 0 ? mux : encType;
}

CStreamParser* CStreamEnc::New(int srcType, int dstType) {
    if (srcType != STREAM_TYPE_FRAME_AUTO) {
        CV_LOG(LOG_ERR, "CStreamEnc::Create src_type[%s] unsupported!\n", streamTypeName(srcType));
        return nullptr;
    }
    switch (dstType) {
        case STREAM_TYPE_RTP:
        case STREAM_TYPE_TS:
        case STREAM_TYPE_PS:
        case STREAM_TYPE_TS_OVER_RTP:
        case STREAM_TYPE_PS_OVER_RTP:
        case STREAM_TYPE_RTPJT:
            break;
        default:
            CV_LOG(LOG_ERR, "CStreamEnc::Create dst_type[%s] unsupported!\n", streamTypeName(dstType));
            return nullptr;
    }
    // Only the object itself is checked here. A packer that the constructor could not allocate
    // shows up later, as result 2 from Input.
    CStreamEnc* enc = new (std::nothrow) CStreamEnc(static_cast<uint32_t>(srcType), static_cast<uint32_t>(dstType));
    if (!enc) return nullptr;
    CV_LOG(LOG_DEBUG, "CStreamEnc::Create [%s] -> [%s]\n", streamTypeName(srcType), streamTypeName(dstType));
    return enc;
}

CStreamEnc::CStreamEnc(uint32_t srcType, uint32_t dstType) : CStreamParser(srcType, dstType) {
    switch (dstType) {
        case STREAM_TYPE_RTP:
            m_rtp = new (std::nothrow) CFrame2Rtp;
            // m_packer owns the object, and m_rtp is a typed pointer to the same one for the RTP
            // setters. The two must change together, as replacePacker does.
            m_packer.reset(m_rtp);
            break;
        case STREAM_TYPE_TS:
            m_ts = new (std::nothrow) CFrame2Ts;
            // The input frame is held until the next Input: the packets are
            // written straight into the output frames.
            if (m_ts) m_ts->setWriteOnTake(true);
            m_packer.reset(m_ts);
            break;
        case STREAM_TYPE_PS:
            m_ps = new (std::nothrow) CFrame2Ps;
            if (m_ps) m_ps->setWriteOnTake(true);
            m_packer.reset(m_ps);
            break;
        case STREAM_TYPE_TS_OVER_RTP:
            m_rtp = new (std::nothrow) CFrame2Rtp;
            m_packer.reset(m_rtp);
            // With two stages m_packer stays the RTP packer, because Output hands out RTP packets.
            // The multiplexer is owned apart and only feeds it.
            m_tsPacker.reset(new (std::nothrow) CFrame2Ts);
            // The RTP packer has the mux write each payload straight into its packet.
            if (m_tsPacker) m_tsPacker->setWriteOnTake(true);
            break;
        case STREAM_TYPE_PS_OVER_RTP:
            m_rtp = new (std::nothrow) CFrame2Rtp;
            m_packer.reset(m_rtp);
            m_psPacker.reset(new (std::nothrow) CFrame2Ps);
            if (m_psPacker) m_psPacker->setWriteOnTake(true);
            break;
        case STREAM_TYPE_RTPJT:
            m_jt = new (std::nothrow) CFrame2RtpJT;
            m_packer.reset(m_jt);
            break;
        default:
            break;
    }
    // Final class: complete from here on, the console may call into it.
    publish();
}

CStreamEnc::~CStreamEnc() {
    // Before anything of this object goes: no console walk may reach it any more.
    retire();
}

bool CStreamEnc::isRtpKind() const {
    return m_dstType == STREAM_TYPE_RTP || m_dstType == STREAM_TYPE_TS_OVER_RTP ||
           m_dstType == STREAM_TYPE_PS_OVER_RTP || m_dstType == STREAM_TYPE_RTPJT;
}

bool CStreamEnc::packetSeq(const unsigned char* pkt, unsigned int len, uint16_t& seq) const {
    // JT/T 1078 puts its four-byte frame header mark before the RTP-like header.
    ByteReader r(pkt, len);
    // The sequence number sits two bytes into an RTP header; with the four bytes of the mark that
    // makes 6. A packet too short for the read makes the reader fail, and the caller then leaves
    // the tag out.
    r.skip(m_dstType == STREAM_TYPE_RTPJT ? 6u : 2u);
    seq = r.u16();
    return !r.failed();
}

// The tag is an extra: when its buffer cannot be had, the frame still goes out, untagged and with
// its data type unchanged.
void CStreamEnc::attachExtHead(CMediaFrame& frame, uint16_t count, uint16_t seqStart) {
    RtpSeqExtHead head;
    head.pkt_num = count;
    head.seq_start = seqStart;
    Lumivo::CMediaFrame ext(sizeof(head));
    if (!ext.valid() || ext.putBuffer(&head, sizeof(head)) != sizeof(head)) {
        CV_LOG(LOG_ERR, "[%p], ext head alloc failed\n", static_cast<void*>(this));
        return;
    }
    frame.setDataType(4);
    frame.setExtHead(ext);
}

// An empty frame from Output can mean the end of the frame or a failure. The result set here, read
// through GetOutputResult, tells them apart until the next accepted Input sets it back to 0.
void CStreamEnc::endDrain(bool failed) {
    m_draining = false;
    if (failed) m_outputResult = -1;
}

// Serves the PS destinations when no codec was configured. The code comes from the private head
// and the media kind from the frame type, and the two together select the codec row; frames that
// are neither video nor 'A' give -1.
int CStreamEnc::get_enc_type(CMediaFrame& frame) {
    unsigned char* buf = frame.getBuffer();
    const unsigned int size = frame.size();
    if (!buf || size == 0 || size > static_cast<unsigned int>(INT_MAX)) return -1;
    const int code = CQVFrame::GetFrameEnc(buf, static_cast<int>(size));
    const int type = static_cast<int8_t>(frame.getType());
    const bool video = isVideoFrame(type);
    if (!video && type != 'A') return -1;
    // Only the codecs the multiplexers carry are learnt from frames.
    const CodecRow* r = code > 0 ? codecByPvCode(video ? CODEC_MEDIA_VIDEO : CODEC_MEDIA_AUDIO,
                                                 static_cast<unsigned int>(code))
                                 : nullptr;
    if (!r || r->muxCodec == MUX_CODEC_NONE) {
        if (video) CV_LOG(LOG_WARN, "[%p], not support vidoe type:%d \n", static_cast<void*>(this), code);
        else CV_LOG(LOG_WARN, "[%p], not support audio type:%d \n", static_cast<void*>(this), code);
        return -1;
    }
    return static_cast<int>(r->rtpEnc);
}

// The checks and the choice of codec come before the packer is given the frame, so a frame refused
// there leaves the drain of the previous one open. Once packing has begun, the earlier packets are
// lost whatever the outcome.
int CStreamEnc::Input(CMediaFrame& frame) {
    unsigned char* buf = frame.getBuffer();
    const unsigned int size = frame.size();
    if (!buf || size == 0) return 3;
    if (!m_packer) return 2;
    // The private-frame calls below take the length as an int, so a larger size would turn
    // negative in the cast.
    if (size > static_cast<unsigned int>(INT_MAX)) {
        CV_LOG(LOG_ERR, "[%p], frame too long, len:%u\n", static_cast<void*>(this), size);
        return 4;
    }
    const int isize = static_cast<int>(size);

    int bodyLen = 0;
    // The check below adds the two lengths in 64 bits, since their int sum could overflow. A head
    // of 40 and a body of 1000 pass in a frame of 1040 bytes and are refused in one of 1039. Bytes
    // after the body are allowed and stay out of the normal payload.
    const int headLen = CQVFrame::GetHeaderLength(buf, isize, bodyLen);
    // A refused private frame reads as head 0, body 0; nothing of it may go out.
    if (headLen < 0 || bodyLen < 1 || static_cast<int64_t>(headLen) + bodyLen > isize) {
        CV_LOG(LOG_ERR, "[%p], private frame refused, head len:%d, body len:%d, frame len:%d\n",
               static_cast<void*>(this), headLen, bodyLen, isize);
        return 4;
    }
    int frameType = static_cast<int8_t>(frame.getType());
    const bool audio = frameType == 'A';
    int encType = 0;

    switch (m_dstType) {
        case STREAM_TYPE_RTP:
            encType = static_cast<int>(m_rtpParam.encType);
            // When RTP_ENC_ASSIST is configured, the subtype from the private head replaces the
            // frame type, also in what the packer is told. Kind 'M' then goes out as RTP_ENC_DATA,
            // whatever codec was configured.
            if (encType == RTP_ENC_ASSIST) frameType = CQVFrame::GetAssistFrameSubType(buf, isize);
            if (frameType == 'M') encType = RTP_ENC_DATA;
            break;
        case STREAM_TYPE_TS:
        case STREAM_TYPE_TS_OVER_RTP:
            encType = static_cast<int>(audio ? m_tsParam.audioEncType : m_tsParam.videoEncType);
            break;
        case STREAM_TYPE_PS:
        case STREAM_TYPE_PS_OVER_RTP: {
            if (!isMediaFrame(frameType)) return 1;
            // A reference into m_psParam, so a learnt codec is written back and later frames of
            // that kind skip the lookup. Video and audio are learnt separately.
            uint32_t& field = audio ? m_psParam.audioEncType : m_psParam.videoEncType;
            if (static_cast<int>(field) < 1) {
                const int learnt = get_enc_type(frame);
                if (learnt < 0) {
                    CV_LOG(LOG_ERR, "[%p], frame type:%d get enc failed, drop frame\n", static_cast<void*>(this),
                           frameType);
                    return 4;
                }
                CV_LOG(LOG_INFO, "[%p], set ps enc type:%d frame type:%d\n", static_cast<void*>(this), learnt,
                       frameType);
                field = static_cast<uint32_t>(learnt);
                // The multiplexer must know the codec before it gets this frame. The whole record
                // is passed, so a codec set or learnt earlier for the other kind is handed over
                // again and not lost.
                SetPsParam(m_psParam);
            }
            encType = static_cast<int>(field);
            break;
        }
        case STREAM_TYPE_RTPJT:
            if (isVideoFrame(frameType)) {
                encType = static_cast<int>(m_jtParam.videoEncType);
            } else if (audio) {
                encType = static_cast<int>(m_jtParam.audioEncType);
            } else {
                CV_LOG(LOG_ERR, "[%p], Unsupported frame type\n", static_cast<void*>(this));
                return -1;
            }
            // A stored 0xFFFFFFFF reads as -1 here. The default 0 is not looked up and fails the
            // next test, so frames are refused until SetParam has run.
            if (encType == -1) encType = CQVFrame::GetFrameEnc(buf, isize);
            if (encType < 1) {
                CV_LOG(LOG_ERR, "[%p], enc_type invalid\n", static_cast<void*>(this));
                return -1;
            }
            break;
        default:
            return 2;
    }

    const unsigned char* payload = buf + headLen;
    unsigned int payloadLen = static_cast<unsigned int>(bodyLen);
    // RTP_EXT_WHOLE_FRAME wins if both flags are set. With a head of 40 and a body of 1000 it
    // sends all 1040 bytes, while RTP_EXT_PAYLOAD_ONLY still sends the 1000 and changes only the
    // codec number.
    if (m_rtpParam.extFlags & RTP_EXT_WHOLE_FRAME) {
        payload = buf;
        payloadLen = size;
        encType = audio ? RTP_ENC_PRIVATE_AUDIO : RTP_ENC_PRIVATE_VIDEO;
    } else if (m_rtpParam.extFlags & RTP_EXT_PAYLOAD_ONLY) {
        encType = audio ? RTP_ENC_AUDIO_PAYLOAD : RTP_ENC_VIDEO_PAYLOAD;
    }
    const uint64_t pts = frame.getPts(0);
    const unsigned int ft = static_cast<unsigned int>(frameType);

    int rc = 0;
    if (m_dstType == STREAM_TYPE_TS_OVER_RTP || m_dstType == STREAM_TYPE_PS_OVER_RTP) {
        const bool ts = m_dstType == STREAM_TYPE_TS_OVER_RTP;
        IFrame2Packet* mux = ts ? static_cast<IFrame2Packet*>(m_tsPacker.get()) : static_cast<IFrame2Packet*>(m_psPacker.get());
        if (!mux || !m_rtp) return 2;
        // From here on the packers' earlier output is gone: stop handing it out.
        m_draining = false;
        if (mux->PutFrame(payload, payloadLen, static_cast<unsigned int>(encType), pts, ft) != 0) {
            CV_LOG(LOG_ERR, "[%p], CStreamEnc::Input parse frame error\n", static_cast<void*>(this));
            return 4;
        }
        IPackStream* stream = ts ? static_cast<IPackStream*>(m_tsPacker.get()) : static_cast<IPackStream*>(m_psPacker.get());
        // The multiplexer is now the source of the RTP payloads, so it must keep this frame until
        // the packets have been taken.
        rc = m_rtp->PutStream(*stream, ts ? RTP_ENC_TS : RTP_ENC_PS, pts, ft);
    } else {
        m_draining = false;
        rc = m_packer->PutFrame(payload, payloadLen, static_cast<unsigned int>(encType), pts, ft);
    }
    if (rc != 0) return 4;

    // Packers that write on take still read the payload while Output runs, so the frame is held
    // here. It replaces the previous one only now that the packer has moved on to the new frame.
    m_curFrame = frame;
    m_statis.DoStatis(frame, 0);
    m_draining = true;
    m_outputResult = 0;
    if (printInput())
        CV_LOG(LOG_DEBUG, "[%p], input frame type:%d enc:%d len:%u pts:%llu packets:%d\n", static_cast<void*>(this),
               frameType, encType, size, static_cast<unsigned long long>(pts), m_packer->GetPackCount());
    return 1000;
}

CMediaFrame CStreamEnc::Output() { return m_head.packAll ? out_put_all() : out_put_one(); }

CMediaFrame CStreamEnc::out_put_one() {
    if (!m_packer) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return CMediaFrame();
    }
    if (!m_draining) return CMediaFrame();
    // Type 3 yields 0 here, because a chunk frames only the joined output. With packAll at 0 its
    // packets leave without framing.
    const unsigned int headLen = packetHeadLen(m_head.headType);
    const unsigned int pktLen = m_packer->GetCurPackLen();
    // The signed test ends the drain at 0 and also for lengths above INT_MAX, which turn negative.
    if (static_cast<int>(pktLen) <= 0) {
        endDrain(false);
        return CMediaFrame();
    }
    if (headLen != 0 && pktLen > 0xFFFF) {
        // The 16-bit length of the head cannot carry it.
        CV_LOG(LOG_ERR, "[%p], packet too long for its head, cur_pkt_len: %u \n", static_cast<void*>(this), pktLen);
        endDrain(true);
        return CMediaFrame();
    }
    return writeOne(headLen, pktLen);
}

// One named result on every path, so the frame is built in the caller's place.
CMediaFrame CStreamEnc::writeOne(unsigned int headLen, unsigned int pktLen) {
    const unsigned int total = headLen + pktLen;
    CMediaFrame out(total, 0);
    if (!out.valid() || !out.getBuffer()) {
        CV_LOG(LOG_ERR, "[%p], CStreamEnc::Output frame alloc failed!\n", static_cast<void*>(this));
        return out;
    }
    out.resize(total);
    unsigned char* p = out.getBuffer();
    writePacketHead(p, m_head, pktLen);
    // GetPack writes the current packet behind the framing head and does not move on; that is left
    // to MoveToNextPack. A return other than the announced length counts as a failure.
    const int n = m_packer->GetPack(p + headLen, pktLen);
    if (n != static_cast<int>(pktLen)) {
        // Nothing half-written goes out, and this packet is not offered again.
        CV_LOG(LOG_ERR, "[%p], GetPack fail, cur_pkt_len: %d \n", static_cast<void*>(this), static_cast<int>(pktLen));
        endDrain(true);
        out = CMediaFrame();
        return out;
    }
    uint16_t seq = 0;
    // The number is read back from the bytes just written, past the framing head, so it is the one
    // that really goes out.
    if (m_head.extHeader && isRtpKind() && packetSeq(p + headLen, pktLen, seq)) attachExtHead(out, 1, seq);
    // The end of the frame shows as a current length of 0 on the next call.
    m_packer->MoveToNextPack();
    if (printOutput())
        CV_LOG(LOG_DEBUG, "[%p], output packet len:%u\n", static_cast<void*>(this), total);
    return out;
}

// Works out the exact output size before anything is allocated. writeAll can then fill one buffer
// without growing it and treat any difference as an error.
CMediaFrame CStreamEnc::out_put_all() {
    if (!m_packer) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return CMediaFrame();
    }
    if (!m_draining) return CMediaFrame();
    const int count = m_packer->GetPackCount();
    const unsigned int all = m_packer->GetAllPackLen();
    if (static_cast<int>(all) < 1) {
        endDrain(false);
        return CMediaFrame();
    }
    if (count < 1) {
        CV_LOG(LOG_ERR, "[%p], out_put_all fail, packets:%d, len:%u \n", static_cast<void*>(this), count, all);
        endDrain(true);
        return CMediaFrame();
    }
    // Three packets of 1000 bytes give 3000 here. Type 1 adds 3 * 4 for 3012 and type 2 adds 3 * 2
    // for 3006. Type 3 adds the size line "bb8" with its CR LF, five bytes, and a closing CR LF,
    // for 3007. The sum is kept in 64 bits so that it cannot wrap before the limit test.
    uint64_t size = all;
    if (m_head.headType == 1 || m_head.headType == 2) {
        size += static_cast<uint64_t>(packetHeadLen(m_head.headType)) * static_cast<uint64_t>(count);
    } else if (m_head.headType == 3) {
        char line[16];
        size += static_cast<uint64_t>(std::snprintf(line, sizeof(line), "%x\r\n", all)) + 2;
    }
    if (size > static_cast<uint64_t>(INT_MAX)) {
        CV_LOG(LOG_ERR, "[%p], out_put_all fail, len:%llu \n", static_cast<void*>(this),
               static_cast<unsigned long long>(size));
        endDrain(true);
        return CMediaFrame();
    }
    return writeAll(count, all, static_cast<unsigned int>(size));
}

CMediaFrame CStreamEnc::writeAll(int count, unsigned int all, unsigned int cap) {
    CMediaFrame out(cap, 0);
    if (!out.valid() || !out.getBuffer()) {
        CV_LOG(LOG_ERR, "[%p], CStreamEnc::Output frame alloc failed!\n", static_cast<void*>(this));
        return out;
    }
    out.resize(cap);
    unsigned char* p = out.getBuffer();
    const unsigned int headLen = packetHeadLen(m_head.headType);
    unsigned int pos = 0;
    // As HTTP chunking requires, the size line counts the packet bytes alone, without itself or
    // the closing CR LF.
    if (m_head.headType == 3) {
        char line[16];
        const int n = std::snprintf(line, sizeof(line), "%x\r\n", all);
        std::memcpy(p, line, static_cast<size_t>(n));
        pos += static_cast<unsigned int>(n);
    }
    uint16_t firstSeq = 0;
    bool haveSeq = false;
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const unsigned int len = m_packer->GetCurPackLen();
        // Running out of packets before count is reached only ends the loop; the fill check after
        // it finds the missing bytes.
        if (static_cast<int>(len) <= 0) break;
        const uint64_t need = static_cast<uint64_t>(headLen) + len;
        // pos never passes cap, so the subtraction cannot wrap. After two type 1 packets of 1000
        // bytes, pos is 2008 of 3012, and the 1004 bytes left just hold the third with its head.
        // Nothing is written for a packet that does not fit.
        const bool fits = need <= cap - pos && (headLen == 0 || len <= 0xFFFF);
        if (fits) writePacketHead(p + pos, m_head, len);
        const int n = fits ? m_packer->GetPack(p + pos + headLen, len) : -1;
        if (n != static_cast<int>(len)) {
            CV_LOG(LOG_ERR, "[%p], GetPack fail, cur_pkt_len: %d, left buflen: %d \n", static_cast<void*>(this),
                   static_cast<int>(len), static_cast<int>(cap - pos));
            failed = true;
            break;
        }
        // Only the first number is kept, since the extension head describes the packets by a start
        // and a count.
        if (i == 0) haveSeq = packetSeq(p + pos + headLen, len, firstSeq);
        pos += static_cast<unsigned int>(need);
        m_packer->MoveToNextPack();
    }
    if (!failed && m_head.headType == 3 && cap - pos >= 2) {
        p[pos] = '\r';
        p[pos + 1] = '\n';
        pos += 2;
    }
    if (!failed && pos != cap) {
        // A frame with unwritten bytes would put garbage on the wire.
        CV_LOG(LOG_ERR, "[%p], out_put_all fail, left buflen: %d \n", static_cast<void*>(this),
               static_cast<int>(cap - pos));
        failed = true;
    }
    // The drain ends on success too: this one call has taken the whole frame, and the next Output
    // comes back empty until there is new input.
    endDrain(failed);
    if (failed) {
        out = CMediaFrame();
        return out;
    }
    if (m_head.extHeader && isRtpKind() && haveSeq) attachExtHead(out, static_cast<uint16_t>(count), firstSeq);
    if (printOutput())
        CV_LOG(LOG_DEBUG, "[%p], output %d packets len:%u\n", static_cast<void*>(this), count, cap);
    return out;
}

// packAll is switched on for any destination, while the rest applies to JT/T 1078 alone. The
// caller's param is rewritten with the converted codes, so it has to be filled again before a
// second call.
int CStreamEnc::SetParam(RtpJTParam& param) {
    m_head.packAll = 1;
    if (m_dstType == STREAM_TYPE_RTPJT && m_jt) {
        // Without a SIM number and channel every packet would name no terminal.
        if (m_jt->SetRtpJTParams(param.channel, param.simNum) != 0) return -1;
        CV_LOG(LOG_INFO, "[%p], Enc:  VideoEnc:%d  AudioEnc:%d\n", static_cast<void*>(this),
               static_cast<int>(param.videoEncType), static_cast<int>(param.audioEncType));
        param.audioEncType = static_cast<uint32_t>(EncType2QVheadType(static_cast<int>(param.audioEncType)));
        param.videoEncType = static_cast<uint32_t>(EncType2QVheadType(static_cast<int>(param.videoEncType)));
        m_jtParam = param;
        CV_LOG(LOG_INFO, "[%p], PrivateHeader:  VideoEnc:%d  AudioEnc:%d\n", static_cast<void*>(this),
               static_cast<int>(param.videoEncType), static_cast<int>(param.audioEncType));
    }
    return 0;
}

int CStreamEnc::SetPsParam(PsPackParam& param) {
    CFrame2Ps* ps = m_dstType == STREAM_TYPE_PS ? m_ps : m_dstType == STREAM_TYPE_PS_OVER_RTP ? m_psPacker.get() : nullptr;
    if (ps) {
        // The packer gets multiplexer codes, but the record keeps the RtpEncType numbers, which
        // Input passes along with each frame and tests to see whether a codec must be learnt.
        ps->SetPackParams(EncType2MuxType(param.videoEncType), EncType2MuxType(param.audioEncType),
                          static_cast<int>(param.pesLen), param.bitRate);
        m_psParam = param;
    }
    return 0;
}

int CStreamEnc::SetTsParam(TsPackParam& param) {
    // The multiplexer is either the output packer itself or the stage before RTP. Other
    // destinations ignore the call and still answer 0.
    CFrame2Ts* ts = m_dstType == STREAM_TYPE_TS ? m_ts : m_dstType == STREAM_TYPE_TS_OVER_RTP ? m_tsPacker.get() : nullptr;
    if (ts) {
        ts->SetPackParams(EncType2MuxType(param.videoEncType), EncType2MuxType(param.audioEncType), param.tsPackNum);
        m_tsParam = param;
    }
    return 0;
}

int CStreamEnc::SetRtpSendParam(const TRtpSendParam& param) {
    if (m_rtp) {
        // A layout the packer refuses leaves the record unapplied as a whole.
        if (m_rtp->SetSampleLayout(param.channels ? param.channels : 1, param.sampleBytes) != 0) return -1;
        const bool ptsValid = param.initRelativePtsValid != 0;
        m_rtp->SetRtpParams(param.ssrc, param.pt, param.init_seq, param.init_ts, param.hz,
                            ptsValid ? param.init_relative_pts : 0, param.firstFrameMark, ptsValid);
        // Replaces the whole record, including the encType and extFlags that Input reads, so the
        // caller has to fill those as well. SetRtpExtParam replaces it in the same way.
        m_rtpParam = param;
    }
    return 0;
}

int CStreamEnc::SetTcpHeadParam(const TcpHeadParam& param) {
    // Saved first, because the next line overwrites the whole struct. With a size of 1400 in
    // force, a param with pktSize 0 leaves 1400, and so does a refused size; the new head type,
    // magic and channel stay in either case.
    const int32_t kept = m_head.pktSize;
    m_head = param;
    if (param.pktSize == 0) {
        m_head.pktSize = kept;
        return 0;
    }
    if (SetPacketSize(param.pktSize) != 0) {
        m_head.pktSize = kept;
        return -1;
    }
    return 0;
}

// Only an RTP or JT/T 1078 packer is asked, and a size it refuses is not recorded. Plain TS and PS
// have no packer to ask here, so the value is just stored.
int CStreamEnc::SetPacketSize(int32_t pktSize) {
    int r = 0;
    if (m_rtp) r = m_rtp->SetMaxRtpPackLen(pktSize);
    else if (m_jt) r = m_jt->SetMaxPackLen(pktSize);
    if (r == 0) m_head.pktSize = pktSize;
    return r;
}

int CStreamEnc::GetRtpSendParam(TRtpSendParam& param) {
    if (m_rtp) {
        // Starts from the stored record for the fields the packer does not report, then puts the
        // packer's own values over it. Without an RTP packer param stays untouched and the result
        // is still 0.
        param = m_rtpParam;
        uint32_t ssrc = 0, ts = 0, hz = 0;
        uint8_t pt = 0, firstFrameMark = 0;
        uint16_t seq = 0;
        uint64_t initPts = 0;
        m_rtp->GetRtpParams(ssrc, pt, seq, ts, hz, initPts, firstFrameMark);
        param.ssrc = ssrc;
        param.pt = pt;
        param.init_seq = seq;
        param.init_ts = ts;
        param.hz = hz;
        param.init_relative_pts = initPts;
        param.firstFrameMark = firstFrameMark;
    }
    return 0;
}

int CStreamEnc::SetRtpExtParam(const TRtpSendParam& param) {
    if (m_rtp) {
        // Without a data pointer the length is forced to 0, so a stale extraDataLen cannot make
        // the packer read from null.
        m_rtp->SetExtHeader(param.extFlags, param.extraData, param.extraData ? param.extraDataLen : 0);
        m_rtpParam = param;
    }
    return 0;
}

int CStreamEnc::GetStatis(ParserStatis& statis) {
    statis.bit_rate = m_statis.bit_rate;
    statis.frame_rate = m_statis.frame_rate;
    return 0;
}

void CStreamEnc::PrintInfo() {
    Quorvane::R3Printf("[%p], CStreamEnc [%s] -> [%s]\n", static_cast<void*>(this),
                       streamTypeName(static_cast<int>(m_srcType)), streamTypeName(static_cast<int>(m_dstType)));
}

int CStreamEnc::SetInitRelativePts(uint64_t ptsMs) {
    if (m_rtp) m_rtp->SetInitRelativePts(ptsMs);
    return 0;
}

int CStreamEnc::GetOutputResult() { return m_outputResult; }

void CStreamEnc::replacePacker(std::unique_ptr<IFrame2Packet> packer) {
    // Destinations with two stages are left alone, and the packer passed in is destroyed with the
    // argument.
    if (m_tsPacker || m_psPacker) return;
    m_packer = std::move(packer);
    // The old packer has just been deleted, so these pointers would dangle. Once they are null,
    // the setters skip their packer calls.
    m_rtp = nullptr;
    m_jt = nullptr;
    m_ts = nullptr;
    m_ps = nullptr;
    m_draining = false;
}

} // namespace Corvalent
} // namespace Norvi
