/*
 * Plays a recording through a single converter channel. Control requests go through a controller
 * that init picks after asking the host source which kind it needs; frames go from on_data through
 * passesFilters to the channel, and events through on_event to the registered handlers. init has
 * to come first, then setPacketAttr, which creates the channel that the frame path needs. The
 * play-range calls also reach the frame path, as they set the filter values that are read for each
 * frame.
 */
#include "Media/Data/VodDataSource.h"

#include <cstring>

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

CVodDataSource::CVodDataSource(const char* id) : CDataSource(id) {}

CVodDataSource::~CVodDataSource() {
    m_controler.reset();
    CV_LOG(LOG_INFO, "[%p], destroy vod data Source \n", static_cast<void*>(this));
}

// Common guard for calls that go through the controller. Until init has made one they return -1
// and the lambda does not run, so settings changed inside it, such as m_rangeType, stay as they
// were.
template <typename Call>
int CVodDataSource::withControler(Call call) {
    if (!m_controler) {
        CV_LOG(LOG_ERR, "[%p], m_controler invalid \n", static_cast<void*>(this));
        return -1;
    }
    return call(*m_controler);
}

// Can succeed once per object. A failure after the host source has been created keeps m_vod_stream
// set, so a second init is refused and destroy is what releases the source.
int CVodDataSource::init(VodStreamCreateProc proc, SourceParam* param) {
    void* self = static_cast<void*>(this);
    const std::string id = loggableId();
    if (proc.empty()) {
        CV_LOG(LOG_ERR, "[%p], stream create proc empty.\n", self);
        return -1;
    }
    if (m_vod_stream) {
        // One host source per playback data source: a second would be lost.
        CV_LOG(LOG_ERR, "[%p], vod data source already initialised, stream id:%s\n", self, id.c_str());
        return -1;
    }
    SourceParam defaults;
    SourceParam& sp = param ? *param : defaults;
    m_vod_stream = proc(m_id.c_str());
    if (!m_vod_stream) {
        CV_LOG(LOG_WARN, "[%p], create stream failed, stream id:%s\n", self, id.c_str());
        return -1;
    }
    // Stays 0 if the host source does not write the option, which selects the basic controller.
    // The controller is made before the host's init, so that an event raised inside that call
    // already finds it.
    uint8_t zel = 0;
    m_vod_stream->getOption(IVodStreamSource::VOD_OPT_ZEL_CONTROLER, &zel, 1);
    if (zel)
        m_controler.reset(new (std::nothrow) CVodSrcZelControler());
    else
        m_controler.reset(new (std::nothrow) CVodSrcBasecControler());
    if (!m_controler) {
        CV_LOG(LOG_ERR, "[%p], create m_controler failed, stream id:%s\n", self, id.c_str());
        return -1;
    }
    if (sp.checkFlag != 1) m_vod_stream->setOption(IVodStreamSource::VOD_OPT_CHECK_FLAG, &sp.checkFlag);
    // Remembered in m_utc as well, since setPacketAttr later passes it to the converter for some
    // stream ids.
    if (sp.utcSupport) {
        m_vod_stream->setOption(IVodStreamSource::VOD_OPT_UTC_SUPPORT, &sp.utcSupport);
        m_utc = 1;
    }
    if (sp.supRawTrans == 1) m_vod_stream->setOption(IVodStreamSource::VOD_OPT_SUP_RAW_TRANS, &sp.supRawTrans);
    if (sp.reverse) {
        CV_LOG(LOG_INFO, "[%p], VodDataSource init, set reverse to Stream \n", self);
        m_vod_stream->setOption(IVodStreamSource::VOD_OPT_REVERSE, &sp.reverse);
    }
    if (sp.sourceText)
        m_vod_stream->setOption(IVodStreamSource::VOD_OPT_SOURCE_TEXT, const_cast<char*>(sp.sourceText));
    // A nonzero value makes passesFilters leave the key-frame-only selection to the host source.
    m_vod_stream->getOption(IVodStreamSource::VOD_OPT_SOURCE_FILTERS, &m_sourceFilters, 1);
    if (m_vod_stream->init(StreamEventProc(this, &CVodDataSource::on_event)) < 0) {
        CV_LOG(LOG_WARN, "[%p], init stream failed. stream id:%s\n", self, id.c_str());
        return -1;
    }
    m_controler->init(&m_vod_stream, sp.reverseMode);
    return 0;
}

// The description is copied under its mutex and the controller is called without it, so an event
// that arrives during the start can store a new description without waiting. The replay flag has
// no effect here.
int CVodDataSource::start(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, bool) {
    TransformatParameterEx desc;
    {
        Ostrel::CGuard g(m_descriptionMutex);
        desc = m_description;
    }
    CTransformatChannel* ch = m_transformat_channel.load();
    StreamFrameProc sourceProc(this, &CVodDataSource::on_data);
    return withControler([&](IVodSrcControler& c) {
        return c.start(&m_vod_stream, &ch, &desc, dstPacketType, proc, sender, sourceProc);
    });
}

// The host source is stopped through the controller first, and then the session is detached from
// the channel. Without a controller nothing is detached and the result is -1; without a channel it
// is still 0.
int CVodDataSource::stop(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, int* attachState) {
    if (withControler([&](IVodSrcControler& c) {
            c.stop(&m_vod_stream, dstPacketType, proc, sender, attachState);
            return 0;
        }) < 0)
        return -1;
    CTransformatChannel* ch = m_transformat_channel.load();
    if (ch && ch->detach(&proc, sender) < 0) {
        CV_LOG(LOG_INFO,
               "[%p], CVodDataSource stoped when don't started, m_transformat_channel: %p, dstPacketType: %d\n",
               static_cast<void*>(this), static_cast<void*>(ch), dstPacketType);
        return -1;
    }
    return 0;
}

int CVodDataSource::getTrackInfo(TrackInfo& info, int mediaIndex, int) {
    CTransformatChannel* ch = m_transformat_channel.load();
    if (!ch) {
        CV_LOG(LOG_ERR, "[%p], get srcInfo failed, m_transformat_channel is NULL.\n", static_cast<void*>(this));
        return -1;
    }
    // A refusal is only logged, because some packet types have no track record to give; the SSRC
    // is still filled in below and the result is 0.
    if (ch->getTrackInfoPass(mediaIndex, info) < 0)
        CV_LOG(LOG_DEBUG, "[%p], getTrackInfo may not rtpraw packet type\n", static_cast<void*>(this));
    if (m_vod_stream) {
        unsigned int ssrcs[kMaxMediaCount] = {};
        int count = kMaxMediaCount;
        m_vod_stream->getSSRC(ssrcs, count);
        if (count != 0)
            info.ssrc = (mediaIndex >= 0 && mediaIndex < count && mediaIndex < kMaxMediaCount) ? ssrcs[mediaIndex] : 0;
    }
    return 0;
}

int CVodDataSource::setTrackInfo(int mediaIndex) {
    CTransformatChannel* ch = m_transformat_channel.load();
    if (!ch) {
        CV_LOG(LOG_ERR, "[%p], get srcInfo failed, m_transformat_channel is NULL.\n", static_cast<void*>(this));
        return -1;
    }
    if (ch->setTrackInfoPass(mediaIndex) < 0)
        CV_LOG(LOG_DEBUG, "[%p], setTrackInfo may not rtpraw packet type\n", static_cast<void*>(this));
    return 0;
}

// The first call fixes the converter. Later calls only map another track onto the same channel,
// and their dstPacketType and attributes change nothing in it. Mapping index 0 to channel 0 and
// then index 1 to channel 2 thus makes one converter with two mappings.
int CVodDataSource::setPacketAttr(int dstPacketType, int mediaIndex, int interleavedChannel,
                                  const TransformatCreateProc& proc, PacketAttr* attr, int*) {
    void* self = static_cast<void*>(this);
    if (!m_vod_stream) {
        CV_LOG(LOG_ERR, "[%p], have't init stream source yet\n", self);
        return -1;
    }
    PacketAttr defaults;
    PacketAttr& a = attr ? *attr : defaults;
    const int srcPacketType = m_vod_stream->getPacketType();
    m_userTransformatProc = proc;
    CV_LOG(LOG_INFO, "[%p], setPacketAttr, srctype: %d, dsttype: %d\n", self, srcPacketType, dstPacketType);
    CTransformatChannel* ch = m_transformat_channel.load();
    if (!ch) {
        ITransformat* tf = nullptr;
        // Equal types need no conversion, so the channel is created with a null converter and the
        // attributes are not used.
        if (srcPacketType != dstPacketType) {
            tf = get_transformat(srcPacketType, dstPacketType);
            if (!tf) {
                CV_LOG(LOG_ERR, "[%p], get transformat failed! src Type: %d, dst Type:%d\n", self, srcPacketType,
                       dstPacketType);
                return -1;
            }
            tf->setOption("PKTSIZE", &a.packetSize, 4);
            tf->setOption("timeZome", &a.timeZone, 4);
            tf->setOption("rtpExtraNtp", &a.rtpExtraNtp, 1);
            tf->setOption("KeyFrameExtra", &a.keyFrameExtra, 1);
            tf->setOption("rtpExtraOperId", &a.rtpExtraOperId, 1);
            tf->setOption("StaticFrameUtc", &a.staticFrameUtc, 1);
            if (m_id.find("cam/playback?token=") != std::string::npos) {
                uint8_t one = 1;
                tf->setOption("onvifPlayBack", &one, 1);
                if (m_utc) tf->setOption("utcSupport", &m_utc, 1);
            }
        }
        ch = createTransformatChannel(tf);
        if (!ch) {
            CV_LOG(LOG_ERR, "[%p], vod data source create transformat channel failed!\n", self);
            // The converter belongs to this method until a channel has taken it, so it is freed
            // here.
            if (tf) tf->destroy();
            return -1;
        }
        m_transformat_channel.store(ch);
    }
    ch->setTrack2ChannelPass(mediaIndex, static_cast<unsigned char>(interleavedChannel));
    return 0;
}

int CVodDataSource::enableMedia(int mediaIndex) { return m_vod_stream ? m_vod_stream->enableMedia(mediaIndex) : -1; }

int CVodDataSource::disableMedia(int mediaIndex) {
    return m_vod_stream ? m_vod_stream->disableMedia(mediaIndex) : -1;
}

// The only overload that sets the frame filter, and the value stays in force for later ranges of
// other kinds until this one is called again. The range type is handed to the controller when
// event 0 arrives.
int CVodDataSource::setPlayRange(uint64_t& startMs, uint64_t& endMs, float speed, unsigned int frameFilter) {
    return withControler([&](IVodSrcControler& c) {
        CV_LOG(LOG_INFO, "[%p], set frame filter stragy:%u \n", static_cast<void*>(this), frameFilter);
        m_frameFilter.store(frameFilter);
        m_rangeType = 5;
        return c.setPlayRange(&m_vod_stream, static_cast<const uint64_t&>(startMs),
                              static_cast<const uint64_t&>(endMs), speed);
    });
}

int CVodDataSource::setPlayRange(int& startIndex, int& endIndex, float speed) {
    return withControler([&](IVodSrcControler& c) {
        m_rangeType = 4;
        return c.setPlayRange(&m_vod_stream, static_cast<const int&>(startIndex), static_cast<const int&>(endIndex),
                              speed);
    });
}

int CVodDataSource::setPlayRange(int64_t& startByte, int64_t& endByte, float speed, bool iFrameOnly) {
    return withControler([&](IVodSrcControler& c) {
        m_rangeType = 2;
        // The controller takes the address of a plain byte, so the atomic is copied out and
        // written back after the call, even if the call fails. The controller decides the final
        // value, and frames that arrive in between are filtered by the old one.
        uint8_t flag = m_iFrameOnly.load();
        const int r = c.setPlayRange(&m_vod_stream, static_cast<const int64_t&>(startByte),
                                     static_cast<const int64_t&>(endByte), speed, iFrameOnly, &flag);
        m_iFrameOnly.store(flag);
        return r;
    });
}

// This overload and the next leave m_rangeType as an earlier call set it.
int CVodDataSource::setPlayRange(RangeClockTime& start, RangeClockTime& end, float speed, float scale,
                                 bool iFrameOnly) {
    return withControler([&](IVodSrcControler& c) {
        uint8_t flag = m_iFrameOnly.load();
        const int r = c.setPlayRange(&m_vod_stream, static_cast<const RangeClockTime&>(start),
                                     static_cast<const RangeClockTime&>(end), speed, scale, iFrameOnly, &flag);
        m_iFrameOnly.store(flag);
        return r;
    });
}

int CVodDataSource::setPlayRange(uint64_t startUs, uint64_t endUs, float speed, float scale, bool iFrameOnly,
                                 bool hasSpeed, const PlayInfo* playInfo) {
    return withControler([&](IVodSrcControler& c) {
        uint8_t flag = m_iFrameOnly.load();
        const int r = c.setPlayRange(&m_vod_stream, startUs, endUs, speed, scale, iFrameOnly, &flag, hasSpeed,
                                     playInfo);
        m_iFrameOnly.store(flag);
        return r;
    });
}

int CVodDataSource::getPlayRange(int64_t& startByte, int64_t& endByte) {
    return withControler([&](IVodSrcControler& c) { return c.getPlayRange(startByte, endByte); });
}

int CVodDataSource::getPlayRange(RangeClockTime& start, RangeClockTime& end) {
    return withControler([&](IVodSrcControler& c) { return c.getPlayRange(start, end); });
}

int CVodDataSource::getPlayRange(uint64_t& startUs, uint64_t& endUs, bool rangeOnly) {
    return withControler([&](IVodSrcControler& c) { return c.getPlayRange(&m_vod_stream, startUs, endUs, rangeOnly); });
}

int CVodDataSource::pause() {
    return withControler([&](IVodSrcControler& c) { return c.pause(&m_vod_stream); });
}

// Does nothing before init, and has no result to tell the caller so.
void CVodDataSource::sendProc(int value, const CMediaFrame& frame, void* arg) {
    if (m_vod_stream) m_vod_stream->sendProc(value, frame, arg);
}

void CVodDataSource::sendStatusProc(const CMediaFrame& frame, int status, void* arg) {
    if (m_vod_stream) m_vod_stream->sendStatusProc(frame, status, arg);
}

// The range text is appended, so getErrinfo has to fill info.text first. Before init the text is
// left alone, yet info.source is set and the result is 0.
int CVodDataSource::getDataSourceInfo(int, StreamSourceInfo& info) {
    if (m_vod_stream && m_controler) {
        m_vod_stream->getErrinfo(info.text, nullptr);
        std::string range;
        m_controler->getRangeText(range);
        if (!range.empty()) info.text += range;
    }
    info.source = this;
    return 0;
}

int CVodDataSource::setTransformtParameter(const TransformatParameterEx& param) {
    CTransformatChannel* ch = m_transformat_channel.load();
    if (!ch) {
        CV_LOG(LOG_ERR, "[%p], m_transformat_channel is NULL!\n", static_cast<void*>(this));
        return -1;
    }
    return ch->setTransformatParameter(param);
}

int CVodDataSource::getRangeType() { return m_rangeType; }

int CVodDataSource::getExt(int kind, const void* in, void* out, int& outLength) {
    return m_vod_stream ? m_vod_stream->getExt(kind, in, out, outLength) : -1;
}

// The host source goes first, because on_data passes its frames to the channel that is destroyed
// next. The controller is freed last, in the destructor. Nothing may touch the object after this
// call.
int CVodDataSource::destroy() {
    if (m_vod_stream) {
        m_vod_stream->destroy();
        m_vod_stream = nullptr;
    }
    if (CTransformatChannel* ch = m_transformat_channel.exchange(nullptr)) ch->destroy();
    delete this;
    return 0;
}

// Needs the controller, while enableMedia and getExt go straight to the host source.
int CVodDataSource::streamControl(const Json::Value& control) {
    return withControler([&](IVodSrcControler& c) {
        CV_LOG(LOG_ERR, "[%p], CVodDataSource::streamControl \n", static_cast<void*>(this));
        return c.streamControl(&m_vod_stream, control);
    });
}

// The description is stored before handle_event runs, and its mutex is released by then, so a
// handler can call start and get the new one. At event 0 the controller is told even earlier, with
// the range type set so far.
void CVodDataSource::on_event(int event, const StreamEventInfo* info) {
    void* self = static_cast<void*>(this);
    TransformatParameterEx param = toTransformatParameter(info);
    if (event == 2) CV_LOG(LOG_WARN, "[%p], VOD data source sdp change\n", self);
    if (event == 3) {
        CV_LOG(LOG_INFO, "[%p], streamEventFilePlayComplete.\n", self);
        // What the converter still holds belongs before the end of the file.
        if (CTransformatChannel* ch = m_transformat_channel.load()) ch->flushTransformatCache();
        if (m_controler) m_controler->onFilePlayComplete();
    }
    if (event == 0 && m_controler) m_controler->onInitSdpSuccess(&m_vod_stream, m_rangeType);
    if (event == 0 || event == 2) {
        Ostrel::CGuard g(m_descriptionMutex);
        m_description = param;
    }
    handle_event(event, param);
}

// Two independent filters, and a frame must pass both. Key-frame-only mode lets types 'I', 'J', 1
// and 4 through. In m_frameFilter the bit of value 1 drops 'P', 'B' and 2, and the bit of value 2
// drops 'A'. With the value 3, an 'I' frame passes while 'P' and 'A' do not.
bool CVodDataSource::passesFilters(const CMediaFrame& frame) {
    const int type = frame.getType();
    if (m_iFrameOnly.load(std::memory_order_relaxed) && !m_sourceFilters && type != 'I' && type != 'J' && type != 1 &&
        type != 4) {
        CV_TRACE("[%p],  return P type && A type!\n", static_cast<void*>(this));
        return false;
    }
    const uint32_t filter = m_frameFilter.load(std::memory_order_relaxed);
    if ((filter & 1u) && (type == 'P' || type == 'B' || type == 2)) return false;
    if ((filter & 2u) && type == 'A') return false;
    return true;
}

void CVodDataSource::on_data(int mediaIndex, CMediaFrame& frame) {
    if (!frame.valid()) {
        CV_LOG(LOG_ERR, "[%p], vod stream invalid frame!\n", static_cast<void*>(this));
        return;
    }
    // Filtering comes first, so a dropped frame is neither given a level nor sent into the
    // converter. A frame that arrives while there is no channel is dropped without a message.
    if (!passesFilters(frame)) return;
    if (CTransformatChannel* ch = m_transformat_channel.load()) {
        setFrameLevelForPlv(frame);
        ch->onChannelFrame(mediaIndex, frame);
    }
}

} // namespace Corvalent
} // namespace Norvi
