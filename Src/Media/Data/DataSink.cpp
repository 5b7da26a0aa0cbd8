/*
 * Fans each incoming media packet out to the attached destination packet types, converting where
 * the destination differs from the source, and counts RTP reception for reports. Attachments made
 * before init() are queued and get their converters when it runs; later ones are built at once by
 * makeConverter(). putPacket() serves the attachments first and then hands the same packet to the
 * counters. m_attachMutex guards the attachments and the init state, m_statMutex the counters.
 * Where both are held, m_statMutex is taken first, and new code has to keep that order.
 */
#include "Media/Data/DataSink.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

// Puts the object's address in front of each message, so it works only inside member functions.
#define DLOG(level, fmt, ...) CV_LOG(level, "[%p], " fmt, static_cast<void*>(this), ##__VA_ARGS__)

namespace {

constexpr uint32_t kRtpHeader = 12;
// An interleaved chunk starts with '$', a channel byte and a 16-bit big-endian length.
constexpr uint32_t kInterleaveHead = 4;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not run
// into the sign bit of an int.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The built-in converter pairs of the receive side.
bool builtInPair(int src, int dst) {
    // Each entry is {source, destination} and direction counts: {2, 0} and {0, 2} are both listed,
    // but {1, 2} has no reverse. A listed pair is not offered to the user's creation callback,
    // even when building it fails.
    static const int kPairs[][2] = {{2, 0}, {0, 2}, {1, 2}, {5, 0}, {2, 8}, {2, 20}, {7, 0}, {17, 0}, {4, 0}};
    for (const auto& p : kPairs)
        if (p[0] == src && p[1] == dst) return true;
    return false;
}

bool validMedia(int mediaIndex) { return mediaIndex >= 0 && mediaIndex < CDataSink::kMedia; }

} // namespace

// Gives null when memory runs out. The object is released through destroy(), which deletes it.
CDataSink* CDataSink::create() { return new (std::nothrow) CDataSink; }

CDataSink::CDataSink() {
    for (int i = 0; i < kMedia; ++i) {
        auto stats = Component::createComponentObject<IRtpReceptionStats>(IRtpReceptionStats::interfaceName(), this);
        if (!stats) break;  // this media and all after it count by themselves
        Ostrel::CGuard g(m_statMutex);
        m_reception[i].stats = stats;
    }
    Ostrel::CGuard g(m_attachMutex);
    DLOG(LOG_DEBUG, "create data sink,m_src_packet_type=%d \n", m_src_packet_type);
}

CDataSink::~CDataSink() { DLOG(LOG_INFO, "destroy data sink \n"); }

void CDataSink::destroy() {
    {
        // The inner block lets go of the lock before the delete, because the mutex is itself a
        // member. Taking it first also waits for a putPacket() that is still walking the map.
        Ostrel::CGuard g(m_attachMutex);
        DLOG(LOG_INFO, "data sink proc map size: %u\n", static_cast<unsigned>(m_stream_sink.size()));
        m_stream_sink.clear();
        DLOG(LOG_INFO, "data sink proc num: %d\n", static_cast<int>(m_stream_sink.size()));
    }
    delete this;
}

bool CDataSink::initialised() const {
    Ostrel::CGuard g(m_attachMutex);
    return m_initialised;
}

int CDataSink::rtpStatType() const { return m_rtpStatType.load(); }

size_t CDataSink::attachmentCount() const {
    Ostrel::CGuard g(m_attachMutex);
    return m_stream_sink.size();
}

int CDataSink::init(int srcType, const TransformatParameterEx& param, const TransformatCreateProc& proc, bool reports,
                    bool hostStats) {
    Ostrel::CGuard g(m_attachMutex);
    // A repeated init succeeds without effect: the first source type, parameters and callback stay
    // in force.
    if (m_initialised) {
        DLOG(LOG_DEBUG, "data sink has been initializated already. \n");
        return 0;
    }
    m_src_packet_type = srcType;
    m_param = param;
    m_userProc = proc;
    // The flags are added to those already set, so passing false does not switch a statistic off.
    if (reports) m_rtpStatType.fetch_or(kStatRtcp);
    if (hostStats) m_rtpStatType.fetch_or(kStatHost);
    DLOG(LOG_DEBUG, "datasink init, src_type=%d, transformatCreateProc=%d, rtpStatType:%d\n", srcType,
         proc.empty() ? 0 : 1, m_rtpStatType.load());
    for (const Pending& p : m_pending) {
        // A pair entered by an earlier, failed init stays as it is.
        if (m_stream_sink.count(p.dstType)) continue;
        DLOG(LOG_DEBUG, "attach with src_packet_type %d and dst_packet_type %d \n", srcType, p.dstType);
        Converter c = makeConverter(srcType, p.dstType);
        // An empty converter is an error only between different types; for equal types it means
        // that packets pass through unchanged.
        if (!c && srcType != p.dstType) {
            DLOG(LOG_ERR, "get_transformat %d to %d for m_stream_sink failed. \n", srcType, p.dstType);
            // Leaves m_initialised false but keeps the attachments built so far, so a later init()
            // goes on with those still lacking.
            return -1;
        }
        m_stream_sink[p.dstType] = Attachment{std::move(c), p.proc, p.second};
    }
    m_initialised = true;
    return 0;
}

// A destination type can be attached once, checked against the queue before init and against the
// live map after it. In the queued case 0 means only that the request was stored; a converter that
// cannot be built shows up later as a failed init().
int CDataSink::attach(int dstType, const FrameProc& proc, const FrameProc& second) {
    Ostrel::CGuard g(m_attachMutex);
    if (!m_initialised) {
        for (const Pending& p : m_pending) {
            if (p.dstType == dstType) {
                DLOG(LOG_ERR, "data sink has attached to this packettype:%d\n", dstType);
                return -1;
            }
        }
        m_pending.push_back(Pending{dstType, proc, second});
        DLOG(LOG_DEBUG, "data sink not initialized, store dst_packet_type %d \n", dstType);
        return 0;
    }
    if (m_stream_sink.count(dstType)) {
        DLOG(LOG_ERR, "data sink has attached to this packettype:%d\n", dstType);
        return -1;
    }
    DLOG(LOG_INFO, "attach with src_packet_type %d and dst_packet_type %d \n", m_src_packet_type, dstType);
    Converter c = makeConverter(m_src_packet_type, dstType);
    if (!c && m_src_packet_type != dstType) {
        DLOG(LOG_ERR, "get_transformat %d to %d for m_stream_sink failed. \n", m_src_packet_type, dstType);
        return -1;
    }
    m_stream_sink[dstType] = Attachment{std::move(c), proc, second};
    return 0;
}

int CDataSink::detach(int dstType) {
    Ostrel::CGuard g(m_attachMutex);
    DLOG(LOG_INFO, "detach packet_type %d \n", dstType);
    auto it = m_stream_sink.find(dstType);
    if (it == m_stream_sink.end()) {
        DLOG(LOG_ERR, "data sink has no this type %d transformat object!\n", dstType);
        return -1;
    }
    // Destroys the attachment and its converter under the lock that putPacket() holds while using
    // them, so another thread cannot be in the middle of a packet with it.
    m_stream_sink.erase(it);
    return 0;
}

// Expects m_attachMutex to be held, as init() and attach() do. It returns an empty converter both
// for equal types and on failure, so callers compare the types to tell the two apart.
CDataSink::Converter CDataSink::makeConverter(int srcType, int dstType) {
    DLOG(LOG_INFO, "get transformat, srcpktType:%d, dstpktType:%d \n", srcType, dstType);
    if (srcType == dstType) return Converter();
    Converter c;
    if (builtInPair(srcType, dstType)) {
        auto creater = Component::createComponentObject<IStreamParseCreater>(IStreamParseCreater::interfaceName(), this);
        if (!creater) {
            DLOG(LOG_ERR, "<srcPacketType:%d, dstPacketType:%d> createComponentObject<IStreamParseCreater>  failed!\n",
                 srcType, dstType);
            return Converter();
        }
        c.reset(creater->create(srcType, dstType));
        if (!c) {
            DLOG(LOG_ERR, "get transformat failed for src(%d), dst(%d)\n", srcType, dstType);
            return Converter();
        }
        // Options are passed as addresses of local copies, so a converter has no pointer into the
        // sink's own settings.
        uint32_t item0 = m_item0;
        c->setOption("setOptimizingForSumVerify", &item0, 4);
        uint8_t b = m_rtpNonstandard;
        // Only the exact value 1 is passed on; any other stored value leaves the converter at its
        // default.
        if (b == 1) c->setOption("SetRtpNonstandard", &b, 1);
        b = m_recvFrameRateStat;
        c->setOption("recvFrameRateStat", &b, 1);
        uint64_t utc = m_initFrameUtc;
        if (utc) c->setOption("InitFrameUtc", &utc, 8);
        b = m_utcByPts;
        if (b) c->setOption("setUtcByPts", &b, 1);
        b = m_srcmediapacktype;
        if (b) c->setOption("SrcMediaPacktype", &b, 1);
        b = m_dfilp;
        // The test is inverted here: the option is sent only to turn discarding off, with a value
        // of 0. Otherwise the converter is left as it was created.
        if (!b) c->setOption("DiscardFrameIfLostPack", &b, 1);
        if (m_remoteTimeInfo.valid) {
            RemoteTimeInfo info = m_remoteTimeInfo;
            c->setOption("remoteTimeInfo", &info, static_cast<int>(sizeof(info)));
        }
        // Covers converters built after the adapter was set; setMediaAdapter() itself serves those
        // that already exist.
        if (m_adapter) c->setMediaAdapter(m_adapter);
    } else if (!m_userProc.empty()) {
        c.reset(m_userProc(srcType, dstType));
        if (!c) {
            DLOG(LOG_ERR, "get transformat failed for src(%d), dst(%d)\n", srcType, dstType);
            return Converter();
        }
    } else {
        DLOG(LOG_ERR, "data sink get transformat failed!m_src_packet_type=%d, dstPkttype=%d\n", srcType, dstType);
        return Converter();
    }
    // Comes after the built-in pair's options, so those are in place when the parameters arrive. A
    // negative result drops the converter, and the caller sees an empty one.
    if (c->setParameter(m_param) < 0) {
        DLOG(LOG_ERR, "data sink transformat  set param failed!\n");
        return Converter();
    }
    // Reaches only converters from the user's callback, and only once their parameters were
    // accepted.
    if (!builtInPair(srcType, dstType) && m_sup_raw_trans) {
        uint8_t one = 1;
        c->setOption("SupportRawTrans", &one, 1);
    }
    return c;
}

// The callbacks run with m_attachMutex held, so a slow one holds up attach(), detach() and every
// other call that needs this lock. A converter that yields nothing does not fail the call; the
// result is -1 only before init().
int CDataSink::putPacket(int mediaIndex, CMediaFrame& packet) {
    {
        Ostrel::CGuard g(m_attachMutex);
        if (!m_initialised) {
            DLOG(LOG_ERR, "data sink has not been initilized!\n");
            return -1;
        }
        // Read once, so a change of the hook during the call does not split one packet between two
        // settings.
        const bool hook = m_frameHook.load() != 0;
        for (auto& entry : m_stream_sink) {
            Attachment& a = entry.second;
            if (!a.converter) {
                // Source and destination types are equal here, so the receiver gets the incoming
                // packet itself. The second callback is not used on this path.
                if (!a.proc.empty()) a.proc(mediaIndex, packet);
                continue;
            }
            // Only a result of 1 means that frames are ready to fetch; anything else moves on to
            // the next attachment.
            if (a.converter->putPacket(mediaIndex, packet) != 1) continue;
            // One handle serves every frame out: cleared before each, so it reads as new.
            CMediaFrame& frame = m_outFrame;
            frame.clear();
            // One packet in can complete several frames, so the converter is drained until it
            // returns something other than 0.
            while (a.converter->getPacket(mediaIndex, frame) == 0) {
                CV_TRACE("[%p], CHN[%d] Packet type:%d, pts:%" PRIu64 " seq:%d len:%d \n", static_cast<void*>(this),
                         mediaIndex, frame.getType(), static_cast<uint64_t>(frame.getPts(0)), frame.getSequence(),
                         static_cast<int>(frame.size()));
                if (hook && !a.second.empty()) a.second(mediaIndex, frame);
                if (!a.proc.empty()) a.proc(mediaIndex, frame);
                frame.clear();
            }
            // The handle is a member, so whatever the last, unsuccessful fetch left in it would
            // otherwise stay until a later packet.
            frame.clear();
        }
    }
    // Runs after m_attachMutex is released, because startStats() takes that lock while m_statMutex
    // is held; calling this inside the block above would reverse the lock order.
    updateReceiverReport(mediaIndex, packet);
    return 0;
}

// Runs once for each media, at its first counted packet. The caller holds m_statMutex and has
// checked the index.
void CDataSink::startStats(int mediaIndex) {
    Reception& r = m_reception[mediaIndex];
    if (!r.stats || r.started) return;
    r.started = true;
    Ostrel::CGuard g(m_attachMutex);
    for (auto& entry : m_stream_sink) {
        if (!entry.second.converter) continue;
        TrackInfo track;
        entry.second.converter->getTrackInfo(mediaIndex, track);
        // The converter gives the track's clock rate in the word after the sequence number.
        r.stats->init(track.reserved);
        // The first attachment with a converter decides; the others are not asked.
        break;
    }
}

void CDataSink::countRtp(int mediaIndex, const uint8_t* rtp, uint32_t length, bool own) {
    // The top two bits of the first byte are the RTP version: 0x80 >> 6 is 2 and passes. The
    // length test comes first because the fields below read up to byte 11.
    if (length < kRtpHeader || (rtp[0] >> 6) != 2) return;  // not RTP: counts nothing
    RtpReceptionArg arg;
    arg.seq = be16(rtp + 2);
    arg.timestamp = be32(rtp + 4);
    arg.ssrc = be32(rtp + 8);
    arg.length = length;
    Reception& r = m_reception[mediaIndex];
    // The caller sets own only while the component is not started, so a packet is not counted in
    // both places.
    if (r.started) r.stats->update(&arg);
    if (own) m_track[mediaIndex].seq.update(arg, false, 0);
}

void CDataSink::updateReceiverReport(int mediaIndex, const CMediaFrame& packet) {
    const int type = m_rtpStatType.load();
    // Leaves before taking the lock when no statistic is wanted. The index check also covers
    // startStats() and countRtp(), which index the arrays directly.
    if (type == 0 || !validMedia(mediaIndex)) return;
    Ostrel::CGuard g(m_statMutex);
    const uint8_t* p = packet.valid() ? packet.getBuffer() : nullptr;
    if (!p) {
        DLOG(LOG_ERR, "frame is null\n");
        return;
    }
    startStats(mediaIndex);
    // A started component serves the receiver reports; the sink counts by itself only without one.
    const bool own = (type & kStatRtcp) && !m_reception[mediaIndex].started;
    uint32_t left = packet.size();
    if (left == 0) return;
    // '$' is 0x24, whose top two bits are 0, so it cannot be the first byte of a version 2 RTP
    // packet. One byte is therefore enough to tell the two layouts apart.
    if (p[0] != '$') {
        countRtp(mediaIndex, p, left, own);
        return;
    }
    // One buffer may hold several chunks. A chunk is looked at only if 17 bytes are left: 4 of
    // framing, 12 of RTP header and at least 1 of payload. This also keeps the subtraction below
    // from wrapping.
    while (left >= kInterleaveHead + kRtpHeader + 1) {
        const uint32_t len = be16(p + 2);
        // A lost '$' or a length beyond the buffer ends the walk, and chunks counted before it
        // stay counted. With 40 bytes left, a length of 36 uses up the buffer exactly and 37
        // stops.
        if (p[0] != '$' || len > left - kInterleaveHead) break;
        countRtp(mediaIndex, p + kInterleaveHead, len, own);
        p += kInterleaveHead + len;
        left -= kInterleaveHead + len;
    }
}

int CDataSink::getTrackInfo(int mediaIndex, TrackInfo& track, uint32_t* extendedMax) {
    if (!(m_rtpStatType.load() & kStatRtcp)) {
        DLOG(LOG_WARN, "invalid use of data sink's get track info (stat info for rtcp disable)\n");
        return -1;
    }
    if (!validMedia(mediaIndex)) return -1;
    Ostrel::CGuard g(m_statMutex);
    track.channel = m_track[mediaIndex].channel;
    RtpSummary s;
    Reception& r = m_reception[mediaIndex];
    if (r.started) {
        // The component's report view: the real source SSRC, expected and jitter,
        // and loss that a reordered packet does not add to.
        r.stats->stats(s);
    } else {
        // Own counting: the same sequence rules, without arrival times.
        RtpSourceStats& own = m_track[mediaIndex].seq;
        // Passes the report's own interval state, kept beside the counters for this media.
        own.summary(s, own.report);
        s.jitter = 0;
    }
    track.ssrc = s.ssrc;
    track.lost = s.lost;
    track.lost_interval = s.lost_interval;
    track.expected_interval = s.expected_interval;
    track.jitter = s.jitter;
    // Only the low 16 bits fit the track's sequence field: an extended maximum of 65538 gives 2.
    // Callers that need the wrap count as well pass extendedMax.
    track.seq = static_cast<uint16_t>(s.extended_max & 0xFFFF);
    if (extendedMax) *extendedMax = s.extended_max;
    return 0;
}

int CDataSink::getRtpStatInfo(int mediaIndex, RtpSummary& summary) {
    if (!(m_rtpStatType.load() & kStatHost)) {
        DLOG(LOG_WARN, "invalid use of data sink's get Rtp stat (stat info for user disable)\n");
        return -1;
    }
    if (!validMedia(mediaIndex)) {
        DLOG(LOG_WARN, "getRtpStat fail, invalid mediaIndex = %d \n", mediaIndex);
        return -1;
    }
    Ostrel::CGuard g(m_statMutex);
    Reception& r = m_reception[mediaIndex];
    // Unlike getTrackInfo() there is no fallback to the sink's own counting, so the host gets -1
    // until the component has started.
    if (!r.stats || !r.started) return -1;
    // The host's own interval, so a query does not shorten the receiver report's.
    if (auto* ours = dynamic_cast<CRtpReceptionStat*>(r.stats.get())) return ours->hostStats(summary);
    // Other implementations of the interface offer only the shared view.
    return r.stats->stats(summary);
}

int CDataSink::setTrack2Channel(int mediaIndex, int channel) {
    if (!validMedia(mediaIndex)) {
        DLOG(LOG_ERR, "invalid mediaIndex:%d\n", mediaIndex);
        return -1;
    }
    {
        // The two locks are taken one after the other, not nested, so this cannot clash with the
        // order used when statistics start.
        Ostrel::CGuard g(m_statMutex);
        m_track[mediaIndex].channel = static_cast<uint32_t>(channel);
    }
    Ostrel::CGuard g(m_attachMutex);
    // Converters receive the channel as a single byte, so 0 to 255 arrives unchanged.
    for (auto& entry : m_stream_sink)
        if (entry.second.converter)
            entry.second.converter->setTrack2Channel(mediaIndex, static_cast<unsigned char>(channel));
    return 0;
}

// The caller must hold m_attachMutex. Attachments without a converter are skipped, and results are
// not collected.
void CDataSink::setOptionOnAll(const char* key, void* value, int length) {
    for (auto& entry : m_stream_sink)
        if (entry.second.converter) entry.second.converter->setOption(key, value, length);
}

// Most items are only stored, and makeConverter() applies them to converters built afterwards, so
// they belong before init() or attach(). InitFrameUtc, RemoteTimeInfo and RtpPtsRatio are also
// sent to converters that already exist. The length check above the switch guarantees one readable
// byte, which is all that the flag items use.
int CDataSink::setConfig(int item, const void* value, int length) {
    if (!value || length < 1) return -1;
    const uint8_t* v = static_cast<const uint8_t*>(value);
    // Items read as many bytes as their type has; a shorter value is refused.
    auto need = [&](int size) { return length >= size; };
    switch (item) {
        case config_OptimizingForSumVerify:
            if (!need(4)) return -1;
            // Copied bytewise, since the caller's pointer need not be aligned for a 32-bit read.
            std::memcpy(&m_item0, v, 4);
            return 0;
        case config_Rtp_nostanard:
            if (length != 1) {
                DLOG(LOG_ERR, "invalid config_Rtp_nostanard len:%d \n", length);
                return -1;
            }
            m_rtpNonstandard = v[0];
            return 0;
        case config_FrameHook:
            // Atomic because it is set without the lock; putPacket() picks it up with the next
            // packet.
            m_frameHook.store(v[0]);
            return 0;
        case config_InitFrameUtc: {
            if (!need(8)) return -1;
            uint64_t utc = 0;
            std::memcpy(&utc, v, 8);
            Ostrel::CGuard g(m_attachMutex);
            m_initFrameUtc = utc;
            setOptionOnAll("InitFrameUtc", &utc, 8);
            return 0;
        }
        case config_RecvFrameRateStat:
            if (length != 1) {
                DLOG(LOG_ERR, "invalid config_RecvFrameRateStat len:%d \n", length);
                return -1;
            }
            m_recvFrameRateStat = v[0];
            return 0;
        case config_RemoteTimeInfo: {
            if (length != static_cast<int>(sizeof(RemoteTimeInfo))) {
                DLOG(LOG_ERR, "invalid config_RemoteTimeInfo len:%d \n", length);
                return -1;
            }
            Ostrel::CGuard g(m_attachMutex);
            std::memcpy(&m_remoteTimeInfo, v, sizeof(RemoteTimeInfo));
            // Before init the value is only stored, and makeConverter() passes it on. Information
            // not marked valid replaces the stored copy but is not sent.
            if (m_initialised && m_remoteTimeInfo.valid) {
                RemoteTimeInfo info = m_remoteTimeInfo;
                setOptionOnAll("remoteTimeInfo", &info, static_cast<int>(sizeof(info)));
            }
            return 0;
        }
        case config_UtcByPts:
            m_utcByPts = v[0];
            return 0;
        case config_StatRtpEnable: {
            // initialised() takes and releases m_attachMutex itself, so this case must not already
            // hold it.
            if (!initialised()) {
                DLOG(LOG_WARN, "config_StatRtpEnable refused before init\n");
                return -1;
            }
            if (v[0]) {
                // fetch_or returns the value from before the change, so the flag is added again to
                // log the new state. The branch below does the same with the mask.
                const int t = m_rtpStatType.fetch_or(kStatHost) | kStatHost;
                DLOG(LOG_INFO, "set config_StatRtpEnable on, m_rtpStatType:%d. \n", t);
            } else {
                const int t = m_rtpStatType.fetch_and(~kStatHost) & ~kStatHost;
                DLOG(LOG_INFO, "set config_StatRtpEnable close, m_rtpStatType:%d. \n", t);
            }
            return 0;
        }
        case config_DiscardFrameIfLostPacket:
            m_dfilp = v[0] ? 1 : 0;
            DLOG(LOG_INFO, "set config_DiscardFrameIfLostPacket, m_dfilp:%d. \n", m_dfilp);
            return 0;
        case config_SupRawTrans:
            m_sup_raw_trans = v[0] ? 1 : 0;
            DLOG(LOG_INFO, "set config_SupRawTrans, m_sup_raw_trans:%d. \n", m_sup_raw_trans);
            return 0;
        case config_WithPackType:
            m_srcmediapacktype = v[0] ? 1 : 0;
            DLOG(LOG_INFO, "set config_WithPackType, m_srcmediapacktype:%d. \n", m_srcmediapacktype);
            return 0;
        case config_RtpPtsRatio: {
            if (!need(static_cast<int>(sizeof(double)))) return -1;
            double ratio = 0.0;
            std::memcpy(&ratio, v, sizeof(ratio));
            DLOG(LOG_INFO, "set config_RtpPtsRatio, value:%f. \n", ratio);
            Ostrel::CGuard g(m_attachMutex);
            // The ratio is not kept in a member; it goes to the converters present at this moment.
            if (m_initialised) setOptionOnAll("rtp_pts_ratio", &ratio, static_cast<int>(sizeof(ratio)));
            return 0;
        }
        default:
            DLOG(LOG_ERR, "invalid config:%d\n", item);
            return -1;
    }
}

int CDataSink::setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& adapter) {
    Ostrel::CGuard g(m_attachMutex);
    // The first adapter stays for the life of the sink; a second one is refused, not swapped in.
    if (m_adapter) {
        DLOG(LOG_ERR, "media adapter existed\n");
        return -1;
    }
    m_adapter = adapter;
    for (auto& entry : m_stream_sink)
        if (entry.second.converter) entry.second.converter->setMediaAdapter(m_adapter);
    return 0;
}

int CDataSink::update(const TransformatParameterEx& param) {
    // Holding the lock keeps new parameters from arriving while putPacket() is in the middle of a
    // packet.
    Ostrel::CGuard g(m_attachMutex);
    for (auto& entry : m_stream_sink)
        if (entry.second.converter) entry.second.converter->setParameter(param);
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
