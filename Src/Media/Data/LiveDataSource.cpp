/*
 * Fans one live host source out to many sessions: a frame arriving in on_data goes into the frame
 * cache, if there is one, and then through one channel per destination packet type. Events take a
 * separate path through on_event, which records the state that start checks and that init replays
 * to a late joiner. A session goes through init, setPacketAttr and start, and later release and
 * then stop. That order matters, because the host source is stopped only once m_ref is 0, and
 * destroy is refused until m_stopref is 0.
 */
#include "Media/Data/LiveDataSource.h"

#include <cstring>

#include "Corvalent/Media/FrameCalc.h"
#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {
// Events that reach the sessions but do not become the last event.
bool keepsLastEvent(int event) {
    // start accepts a session only while the last event is 0 or 12, so the events listed here must
    // leave that value alone. After 12 and then 2, for example, the last event is still 12 and a
    // new session can start.
    switch (event) {
        case 2: case 8: case 14: case 16: case 28: case 29: case 30: case 32: case 37: case 38:
            return true;
        default:
            return false;
    }
}

// Destination types whose track records come from the channel.
bool channelTrackType(int type) {
    switch (type) {
        case 2: case 3: case 4: case 5: case 15: case 18:
            return true;
        default:
            return false;
    }
}

void feedChannel(void* channel, int mediaIndex, CMediaFrame& frame) {
    static_cast<CTransformatChannel*>(channel)->onChannelFrame(mediaIndex, frame);
}

// The source whose on_data runs on this thread (it holds its m_channelMutex).
thread_local const CLiveDataSource* tl_delivering = nullptr;

constexpr unsigned int kGopCacheCapacity = 300;
constexpr unsigned int kStatWindowMs = 60000;
}  // namespace

CLiveDataSource::CLiveDataSource(const char* id) : CDataSource(id) {
    CV_LOG(LOG_DEBUG, "[%p], create live data source, source id:%s\n", static_cast<void*>(this), loggableId().c_str());
}

// The host source goes first, because its callbacks feed the cache and the channels freed below.
// The exchange clears the pointer before destroy runs, so a later load sees null.
CLiveDataSource::~CLiveDataSource() {
    if (ILiveStreamSource* src = m_live_stream.exchange(nullptr)) src->destroy();
    {
        Ostrel::CGuard g(m_channelMutex);
        m_gopCache.reset();
        // Channels left by a session that never stopped would be lost with us.
        for (auto& kv : channel_map) kv.second.channel->destroy();
        channel_map.clear();
    }
    CV_LOG(LOG_INFO, "[%p], destroy live data source\n", static_cast<void*>(this));
}

int CLiveDataSource::registerLocked(EventProc proc) {
    if (CDataSource::registerEventProc(proc) < 0) {
        CV_LOG(LOG_ERR, "[%p], register event proc falied!\n", static_cast<void*>(this));
        return -1;
    }
    return 0;
}

int CLiveDataSource::registerEventProc(EventProc proc) {
    Ostrel::CGuard g(m_stateMutex);
    return registerLocked(proc);
}

// The first call creates and initialises the host source; later calls register the joiner and may
// replay the last event to it. m_initState is 0 at first, 1 once the host's init has returned, and
// 2 from the first event on. If the host's init fails before an event has come, the state stays 0
// and the next session tries again.
int CLiveDataSource::init(LiveStreamCreateProc proc, SourceParam* param, EventProc eventProc) {
    if (proc.empty()) {
        CV_LOG(LOG_ERR, "[%p], invalid proc.\n", static_cast<void*>(this));
        return -1;
    }
    const SourceParam defaults;
    const SourceParam& sp = param ? *param : defaults;
    const std::string id = loggableId();

    // One init at a time: a second session waits until the host source is made and initialised.
    Ostrel::CGuard initGuard(m_initMutex);
    m_stateMutex.enter();
    if (!eventProc.empty()) registerLocked(eventProc);
    if (m_initState == 0) {
        ILiveStreamSource* src = m_live_stream.load();
        if (!src) {
            src = proc(m_id.c_str());
            if (!src) {
                CV_LOG(LOG_WARN, "[%p], create stream failed, stream id:%s\n", static_cast<void*>(this), id.c_str());
                m_stateMutex.leave();
                return -1;
            }
            // Stored before the host's init, so a retry after a failure reuses this source instead
            // of creating a second. checkFlag and sourceValue are set on creation only, while
            // sourceText below is set on each attempt.
            m_live_stream.store(src);
            if (sp.checkFlag != 1) src->setOption(0, &sp.checkFlag, 1);
            if (sp.sourceValue != 0) src->setOption(1, &sp.sourceValue, 4);
        }
        if (sp.sourceText)
            src->setOption(3, sp.sourceText, static_cast<unsigned int>(std::strlen(sp.sourceText)));
        // The host may report its first events from inside init: they take the
        // state mutex, so it is not held across the call.
        m_stateMutex.leave();
        const int ret = src->init(StreamEventProc(this, &CLiveDataSource::on_event));
        Ostrel::CGuard g(m_stateMutex);
        if (ret < 0) {
            CV_LOG(LOG_WARN, "[%p], init stream failed. stream id:%s\n", static_cast<void*>(this), id.c_str());
            return -1;
        }
        // An event raised inside src->init has already moved the state to 2. Writing 1 over it
        // would make start refuse sessions until another event came.
        if (m_initState == 0) m_initState = 1;
        return 0;
    }
    const int check = (sp.checkFlag == 0 || m_description.realSdp) ? 1 : 0;
    CV_LOG(LOG_INFO,
           "[%p], live data source is initing or init finished[%d]!sourceID:%s, eventtype=%d, checksdp:%d \n",
           static_cast<void*>(this), m_initState, id.c_str(), m_lastEvent, check);
    if (m_initState == 2 && check && !eventProc.empty()) {
        // Replay to the joining session only, not through the signal.
        TransformatParameterEx desc = m_description;
        const int last = m_lastEvent;
        m_stateMutex.leave();
        // If the last event is 12, the joiner gets two calls, 0 and then 12; if it is 0, it gets
        // just that one. The separate copy keeps changes that a handler makes in the first call
        // out of the second.
        if (last == 12) {
            TransformatParameterEx first = desc;
            eventProc(0, first);
        }
        eventProc(last, desc);
        m_stateMutex.enter();
    }
    CV_LOG(LOG_INFO, "[%p], CLiveDataSource::init end.\n", static_cast<void*>(this));
    m_stateMutex.leave();
    return 0;
}

void CLiveDataSource::on_event(int event, const StreamEventInfo* info) {
    TransformatParameterEx param = toTransformatParameter(info);
    {
        Ostrel::CGuard g(m_stateMutex);
        m_initState = 2;
        if (!keepsLastEvent(event)) m_lastEvent = event;
        if (event == 0 || event == 2) m_description = param;
    }
    // Called with the mutex released and the state already stored, so a handler can call start at
    // once and find state 2 and the new description.
    handle_event(event, param);
}

// Maps one track of a session onto the channel for its packet type. The first call for a type
// builds the converter and the channel, and later calls, from this session or another, share them.
// attachState moves from kAttachNone to kAttachCounted here and to kAttachStopped in stop, so a
// session counts once however many tracks it sets.
int CLiveDataSource::setPacketAttr(int dstPacketType, int mediaIndex, int interleavedChannel,
                                   const TransformatCreateProc& proc, PacketAttr* attr, int* attachState) {
    PacketAttr defaults;
    PacketAttr& a = attr ? *attr : defaults;
    Ostrel::CGuard g(m_channelMutex);
    if (attachState && *attachState == kAttachStopped) {
        CV_LOG(LOG_INFO, "[%p], CLiveDataSource alread stop, not setPacketAttr again\n", static_cast<void*>(this));
        return -1;
    }
    m_userTransformatProc = proc;
    ILiveStreamSource* src = m_live_stream.load();
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], m_live_stream is null \n", static_cast<void*>(this));
        return -1;
    }
    const int srcPacketType = src->getPacketType();
    CV_LOG(LOG_DEBUG, "[%p], CLiveDataSource::setPacketAttr, srcPacketType=%d, dstPacketType=%d\n",
           static_cast<void*>(this), srcPacketType, dstPacketType);
    const unsigned char channelByte = static_cast<unsigned char>(interleavedChannel);
    auto it = channel_map.find(dstPacketType);
    if (it != channel_map.end()) {
        CV_LOG(LOG_INFO, "[%p], setPacketAttr in channelmap, mediaIndex:%d, interleavedChannel:%d\n",
               static_cast<void*>(this), mediaIndex, interleavedChannel);
        CTransformatChannel* ch = it->second.channel;
        // The converter may already serve other sessions, so just the track mapping, the packet
        // size and the cache switch are applied, and the other attributes stay as the first
        // session set them. A later session can turn the channel's cache on, but not off for the
        // others.
        ch->setTrack2ChannelPass(mediaIndex, channelByte);
        ch->setTransformatOption("PKTSIZE", &a.packetSize, 4);
        if (a.cacheEnable) ch->setOption(CTransformatChannel::TRANS_CACHE_ENABLE, &a.cacheEnable, 1);
    } else {
        CV_LOG(LOG_DEBUG, "[%p], setPacketAttr _dst %d _src %d _mediaindex %d \n", static_cast<void*>(this),
               dstPacketType, src->getPacketType(), mediaIndex);
        ITransformat* tf = nullptr;
        if (srcPacketType != dstPacketType) {
            CV_LOG(LOG_DEBUG, "[%p], _mediaindex %d _srcpackettype %d _dstpackettype %d\n", static_cast<void*>(this),
                   mediaIndex, srcPacketType, dstPacketType);
            tf = get_transformat(srcPacketType, dstPacketType);
            if (!tf) {
                CV_LOG(LOG_ERR, "[%p], get transformat failed! src Type: %d, dst Type:%d\n", static_cast<void*>(this),
                       srcPacketType, dstPacketType);
                return -1;
            }
            tf->setOption("PKTSIZE", &a.packetSize, 4);
            tf->setOption("SyncPts", &a.syncPts, 1);
            tf->setOption("rtpptsInitProc", &a.rtpPtsInitProc, static_cast<int>(sizeof(a.rtpPtsInitProc)));
            tf->setOption("timeZome", &a.timeZone, 4);
            tf->setOption("rtpExtraNtp", &a.rtpExtraNtp, 1);
            tf->setOption("absoluteTs", &a.absoluteTs, 1);
            tf->setOption("KeyFrameExtra", &a.keyFrameExtra, 1);
            tf->setOption("extHeader", &a.extHeader, 4);
            tf->setOption("StaticFrameUtc", &a.staticFrameUtc, 1);
            tf->setOption("useERtmp", &a.useERtmp, 1);
        }
        CV_LOG(LOG_DEBUG,
               "[%p], setPacketAttr success.mediaIndex:%d, interleavedChannel:%d, packetsize:%d, syncpts:%d, "
               "cacheEnable:%d\n",
               static_cast<void*>(this), mediaIndex, interleavedChannel, static_cast<int>(a.packetSize), a.syncPts,
               a.cacheEnable);
        CTransformatChannel* ch = createTransformatChannel(tf);
        if (!ch) {
            CV_LOG(LOG_ERR, "[%p], create transformatChannel failed! \n", static_cast<void*>(this));
            if (tf) tf->destroy();
            return -1;
        }
        ch->setTrack2ChannelPass(mediaIndex, channelByte);
        ch->setOption(CTransformatChannel::TRANS_CACHE_ENABLE, &a.cacheEnable, 1);
        // One cache serves the whole source, whatever the number of packet types, and holds frames
        // as they are before conversion. If the allocation fails the source works on without it,
        // as start and on_data test the pointer.
        if (!m_gopCache && a.cacheEnable) {
            m_gopCache.reset(new (std::nothrow) CFrameQueue(kGopCacheCapacity));
            if (!m_gopCache)
                CV_LOG(LOG_ERR, "[%p], new CFrameQueue failed \n", static_cast<void*>(this));
            else
                CV_LOG(LOG_DEBUG, "[%p], CLiveDataSource::setPacketAttr create frame queue success. \n",
                       static_cast<void*>(this));
        }
        // The count starts at 0 and rises below for a session that passes kAttachNone. Two
        // sessions that each set two tracks on one type make four calls and leave it at 2.
        it = channel_map.emplace(dstPacketType, transformatChannelInfo{ch, 0}).first;
    }
    if (attachState && *attachState == kAttachNone) {
        ++it->second.refCount;
        *attachState = kAttachCounted;
    }
    return 0;
}

// Returns 0 with info untouched both for a type outside channelTrackType and for a type that has
// no channel yet. Only a channel that refuses the track gives -1.
int CLiveDataSource::channelTrackInfo(TrackInfo& info, int mediaIndex, int dstPacketType) {
    if (!channelTrackType(dstPacketType)) return 0;
    auto it = channel_map.find(dstPacketType);
    if (it != channel_map.end() && it->second.channel->getTrackInfoPass(mediaIndex, info) < 0) {
        CV_LOG(LOG_ERR, "[%p], get track info failed!\n", static_cast<void*>(this));
        return -1;
    }
    return 0;
}

int CLiveDataSource::getTrackInfo(TrackInfo& info, int mediaIndex, int dstPacketType) OSTREL_NO_THREAD_SAFETY_ANALYSIS {
    // A session's send road asks from inside on_data, which holds the lock:
    // taking it again would deadlock the delivering thread.
    if (tl_delivering == this) {
        if (channelTrackInfo(info, mediaIndex, dstPacketType) < 0) return -1;
    } else {
        Ostrel::CGuard g(m_channelMutex);
        if (channelTrackInfo(info, mediaIndex, dstPacketType) < 0) return -1;
    }
    if (ILiveStreamSource* src = m_live_stream.load()) {
        unsigned int ssrcs[kMaxMediaCount] = {};
        // Goes in as the array size and comes back as the number of streams. With 2 returned,
        // index 1 gets ssrcs[1] and index 2 gets 0; with 0 returned, info.ssrc keeps its value.
        // The check against kMaxMediaCount keeps the read inside the array should a larger count
        // come back.
        int count = kMaxMediaCount;
        src->getSSRC(ssrcs, count);
        if (count != 0)
            info.ssrc = (mediaIndex >= 0 && mediaIndex < count && mediaIndex < kMaxMediaCount) ? ssrcs[mediaIndex] : 0;
    }
    return 0;
}

// Attaches the session to its channel first and only then starts or resumes the host source, so
// frames delivered from inside the host's start already have a receiver. The channel must have
// been made by setPacketAttr for the same packet type, otherwise the result is -1.
int CLiveDataSource::start(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, bool replay) {
    CV_LOG(LOG_DEBUG, "[%p], begin start live data source. \n", static_cast<void*>(this));
    TransformatParameterEx desc;
    {
        Ostrel::CGuard g(m_stateMutex);
        if (m_initState != 2 || (m_lastEvent != 0 && m_lastEvent != 12)) {
            CV_LOG(LOG_ERR, "[%p], live data source user process crushed!\n", static_cast<void*>(this));
            return -1;
        }
        desc = m_description;
    }
    {
        Ostrel::CGuard g(m_channelMutex);
        auto it = channel_map.find(dstPacketType);
        CV_LOG(LOG_DEBUG, "[%p], begin to attach dstPacketType %d to sendProc. \n", static_cast<void*>(this),
               dstPacketType);
        if (it == channel_map.end()) {
            CV_LOG(LOG_INFO, "[%p], cannot find dst_packet %d, channel_map size:%u \n", static_cast<void*>(this),
                   dstPacketType, static_cast<unsigned>(channel_map.size()));
            return -1;
        }
        CTransformatChannel* ch = it->second.channel;
        if (ch->setTransformatParameter(desc) < 0) {
            CV_LOG(LOG_ERR, "[%p], transformat channel , type:%d  set param failed!\n", static_cast<void*>(this),
                   dstPacketType);
            return -1;
        }
        if (ch->attach(&proc, sender, replay) < 0)
            CV_LOG(LOG_INFO, "[%p], attach data proc dstPacketType:%d \n", static_cast<void*>(this), dstPacketType);
        // Cached frames go through the whole channel and so reach each session attached to it.
        // They are fed in only when one session is counted, since at a count of 2 the other would
        // receive old frames again. m_channelMutex keeps live frames out until the replay is done.
        if (replay && m_gopCache && it->second.refCount == 1)
            m_gopCache->peek(CFrameQueue::FrameProc::withContext(&feedChannel, ch));
    }
    Ostrel::CGuard g(m_startMutex);
    ILiveStreamSource* src = m_live_stream.load();
    if (m_start_flag) {
        if (src) {
            const int ret = src->setIFrame();
            if (ret < 0)
                CV_LOG(LOG_WARN, "[%p], setIFrame failed:livestream=%p, ret=%d\n", static_cast<void*>(this),
                       static_cast<void*>(src), ret);
            src->resume();
        }
        return 0;
    }
    CV_LOG(LOG_INFO, "[%p], begin start stream source. \n", static_cast<void*>(this));
    if (src && src->start(StreamFrameProc(this, &CLiveDataSource::on_data)) < 0) {
        CV_LOG(LOG_WARN, "[%p], start streamsource failed.\n", static_cast<void*>(this));
        return -1;
    }
    m_start_flag = 1;
    return 0;
}

void CLiveDataSource::on_data(int mediaIndex, CMediaFrame& frame) {
    if (!frame.valid() || mediaIndex < 0) {
        CV_LOG(LOG_ERR, "[%p], frame invalid, mediaIndex=%d\n", static_cast<void*>(this), mediaIndex);
        return;
    }
    if (m_statOn.load(std::memory_order_relaxed)) {
        Ostrel::CGuard g(m_statMutex);
        if (m_frameCalc) m_frameCalc->DoStatistics(frame);
    }
    setFrameLevelForPlv(frame);
    Ostrel::CGuard g(m_channelMutex);
    // The previous value is restored rather than cleared. If a delivery by another source is under
    // way on this thread, that source still holds its own lock, and its getTrackInfo must go on
    // skipping it.
    const CLiveDataSource* outer = tl_delivering;
    tl_delivering = this;
    if (m_gopCache) m_gopCache->putFrame(mediaIndex, frame);
    for (auto& kv : channel_map) kv.second.channel->onChannelFrame(mediaIndex, frame);
    tl_delivering = outer;
}

// Detaches the session and gives up its share of the channel. Two sessions on one type take the
// count from 2 to 1 to 0, and at 0 the channel is destroyed and erased. A repeated stop finds
// kAttachStopped and lowers nothing.
int CLiveDataSource::stop(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, int* attachState) {
    size_t left = 0;
    {
        Ostrel::CGuard g(m_channelMutex);
        auto it = channel_map.find(dstPacketType);
        if (it != channel_map.end()) {
            CTransformatChannel* ch = it->second.channel;
            ch->detach(&proc, sender);
            if (attachState && *attachState == kAttachCounted) {
                --it->second.refCount;
                *attachState = kAttachStopped;
            }
            CV_LOG(LOG_INFO, "[%p], CLiveDataSource stop, refCount:%d, dstPacketType:%d \n", static_cast<void*>(this),
                   it->second.refCount, dstPacketType);
            // A channel set up without an attachState was never counted, so it is still at 0 and
            // the first stop removes it.
            if (it->second.refCount <= 0) {
                ch->destroy();
                channel_map.erase(it);
            }
        } else {
            CV_LOG(LOG_INFO, "[%p], CLiveDataSource stoped when don't set transformat, dstPacketType:%d.\n",
                   static_cast<void*>(this), dstPacketType);
        }
        // The size is read under the lock and used after it. The host source is stopped without
        // m_channelMutex, because its thread may be waiting for that lock in on_data and the two
        // could deadlock.
        left = channel_map.size();
    }
    {
        Ostrel::CGuard g(m_startMutex);
        CV_LOG(LOG_INFO, "[%p], live data source stop, mapsize:%d, m_ref:%ld, m_start_flag:%d. \n",
               static_cast<void*>(this), static_cast<int>(left), m_ref.load(), m_start_flag);
        // The host source is stopped by its last user only; while another session
        // holds it, it keeps running (and the next start only resumes it).
        if (left == 0 && m_ref.load() == 0) {
            if (ILiveStreamSource* src = m_live_stream.load()) src->stop();
            m_start_flag = 0;
        }
    }
    // Lowered after the last use of the members, because at 0 destroy may delete the object.
    --m_stopref;
    return 0;
}

// Deletes the object, so nothing may touch it after a result of 0. Each addRef has to be matched
// by a stop, not only by a release; until then the result is -1 and the object lives on. Channels
// still in the map are reported here and destroyed by the destructor.
int CLiveDataSource::destroy() {
    const long stopref = m_stopref.load();
    if (stopref != 0) {
        CV_LOG(LOG_ERR, "[%p], destroy data source failed, m_stopref:%ld \n", static_cast<void*>(this), stopref);
        return -1;
    }
    unsigned int count = 0;
    {
        Ostrel::CGuard g(m_channelMutex);
        count = static_cast<unsigned int>(channel_map.size());
    }
    CV_LOG(LOG_INFO, "[%p], destroy data source:%p, channel num:%u\n", static_cast<void*>(this),
           static_cast<void*>(this), count);
    if (count != 0) CV_LOG(LOG_ERR, "[%p], unexcept num:%u\n", static_cast<void*>(this), count);
    delete this;
    return 0;
}

int CLiveDataSource::enableMedia(int mediaIndex) {
    ILiveStreamSource* src = m_live_stream.load();
    return src ? src->enableMedia(mediaIndex) : -1;
}

int CLiveDataSource::disableMedia(int mediaIndex) {
    ILiveStreamSource* src = m_live_stream.load();
    return src ? src->disableMedia(mediaIndex) : -1;
}

int CLiveDataSource::setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter) {
    Ostrel::CGuard g(m_channelMutex);
    for (auto& kv : channel_map) kv.second.channel->setMediaAdapterPass(adapter);
    return 0;
}

int CLiveDataSource::getDataSourceInfo(int dstPacketType, StreamSourceInfo& info) {
    // The text is filled in before the channel lookup, so a caller that gets -1 for an unknown
    // packet type can still read it.
    if (ILiveStreamSource* src = m_live_stream.load()) src->getErrinfo(info.text, nullptr);
    Ostrel::CGuard g(m_channelMutex);
    auto it = channel_map.find(dstPacketType);
    if (it == channel_map.end()) {
        CV_LOG(LOG_DEBUG, "[%p], getDataSourceInfo not find type:%d\n", static_cast<void*>(this), dstPacketType);
        return -1;
    }
    info.source = it->second.channel;
    return 0;
}

int CLiveDataSource::getExt(int kind, const void* in, void* out, int& outLength) {
    ILiveStreamSource* src = m_live_stream.load();
    return src ? src->getExt(kind, in, out, outLength) : -1;
}

void CLiveDataSource::putFrame(int mediaIndex, CMediaFrame& frame) {
    ILiveStreamSource* src = m_live_stream.load();
    if (src && !src->putFrame(mediaIndex, frame, nullptr))
        CV_LOG(LOG_DEBUG, "[%p], put frame failed, mediaIndex[%d]\n", static_cast<void*>(this), mediaIndex);
}

int CLiveDataSource::setIFrame() {
    ILiveStreamSource* src = m_live_stream.load();
    const int ret = src ? src->setIFrame() : -1;
    CV_LOG(LOG_INFO, "[%p], request I frame %s.\n", static_cast<void*>(this), ret == 0 ? "success" : "fail");
    return ret;
}

// Each enable resets the figures, even when statistics were already on, and disabling keeps the
// object for next time. The flag is stored last, so once on_data sees it the object is ready, or
// null if it could not be allocated.
void CLiveDataSource::DoFrameStatistics(bool enable) {
    CV_TRACE("DoFrameStatistics, enable:%d, id:%s \n", enable ? 1 : 0, loggableId().c_str());
    Ostrel::CGuard g(m_statMutex);
    if (enable) {
        if (!m_frameCalc) m_frameCalc.reset(new (std::nothrow) CFrameCalc(kStatWindowMs));
        if (m_frameCalc) m_frameCalc->reset();
    }
    m_statEnable = enable ? 1 : 0;
    m_statOn.store(enable);
}

// Raises two counts that fall separately: release lowers m_ref and stop lowers m_stopref. Call
// release before stop: after a single addRef, a stop that still sees m_ref at 1 leaves the host
// source running.
long CLiveDataSource::addRef() {
    ++m_stopref;
    return ++m_ref;
}

long CLiveDataSource::release() { return --m_ref; }

long CLiveDataSource::getRef() { return m_ref.load(); }

int CLiveDataSource::streamControl(const Json::Value& control) {
    ILiveStreamSource* src = m_live_stream.load();
    if (!src) {
        CV_LOG(LOG_ERR, "[%p], invalid m_live_stream\n", static_cast<void*>(this));
        return -1;
    }
    return src->streamControl(control);
}

int CLiveDataSource::channelCount() {
    Ostrel::CGuard g(m_channelMutex);
    return static_cast<int>(channel_map.size());
}

int CLiveDataSource::channelRefCount(int dstPacketType) {
    Ostrel::CGuard g(m_channelMutex);
    auto it = channel_map.find(dstPacketType);
    return it == channel_map.end() ? -1 : it->second.refCount;
}

} // namespace Corvalent
} // namespace Norvi
