/*
 * Drives one media session between a frame source, a packet transport and a receiving sink.
 * CMediaSession is the host's face; its state lives in one CMediaSessionImpl, where source frames
 * pass from onDataSourceFrame through optional caching and a host callback to doSend, which
 * applies SRTP, NACK and hooks before the transport. The host creates the media, sets the
 * transport, configures each media, plays, starts streaming and then stops; configMedia refuses to
 * run without a transport. Several sessions may share one source, so frames are not altered in
 * place by doSend and the source reference is released once. m_mutex guards the transport pointer,
 * and each media's SRTP pair has its own mutex.
 */
#include "Corvalent/Media/MediaSession.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <utility>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"
#include "Media/Data/DataSourceManager.h"
#include "Media/MediaSessionImpl.h"

namespace Norvi {
namespace Corvalent {

// Both macros print the address of the outer CMediaSession, so lines from the session and from its
// implementation record can be matched in one log.
#define SLOG(level, fmt, ...) CV_SESSION_LOG(level, "[%p], " fmt, static_cast<void*>(this), ##__VA_ARGS__)
#define ILOG(level, fmt, ...) CV_SESSION_LOG(level, "[%p], " fmt, m_session, ##__VA_ARGS__)

namespace {
// Types come both as letters and as small numbers. 'P', 'B' and 2 are video but not key frames;
// 'A' is neither.
bool isKeyFrame(int type) { return type == 'I' || type == 'J' || type == 1 || type == 4; }
bool isVideoFrame(int type) {
    return type == 'P' || type == 'I' || type == 'B' || type == 'J' || type == 1 || type == 2 || type == 4;
}

// Passed as mediaIndex to address every media at once. The range checks in play and stop compare
// against it, so it has to stay just below the first valid index, 0.
constexpr int kAllMedia = -1;
}  // namespace

// Converts a play time to whole microseconds, rounding down and clamping at both ends: 1.5 gives
// 1500000, -2.0 gives 0, and infinity gives the largest count.
uint64_t nptToMicroseconds(double seconds) {
    // Written as a negated comparison because every comparison with not-a-number is false; a plain
    // "seconds <= 0.0" would let it through to the cast.
    if (!(seconds > 0.0)) return 0;  // negative and not-a-number
    const double us = std::floor(seconds * 1000000.0);
    // 2^64 as a double; anything at or past it is the largest count.
    if (us >= 18446744073709551616.0) return ~0ULL;
    // The cast is defined only for values that fit the target type, which the two checks above
    // have ensured.
    return static_cast<uint64_t>(us);
}

// ---- implementation record ----

CMediaSessionImpl::CMediaSessionImpl(void* session, IMediaEventObserver* observer)
    : m_session(session), m_observer(observer) {
    // -1 means that no sender SSRC has been set; playMedia then keeps the one from the source or
    // the random one.
    for (int32_t& s : m_senderSsrc) s = -1;
    m_frameState = Component::createComponentObject<IFrameState>(IFrameState::interfaceName(), this, observer);
}

// Teardown goes from the outside in: first the timer, then the source and transport that can still
// call in, then the components those calls use, and the data source last.
CMediaSessionImpl::~CMediaSessionImpl() {
    // No RTCP tick may reach the session once it starts to go.
    if (m_rtcpTimer) {
        m_rtcpTimer->destroy();
        m_rtcpTimer = nullptr;
    }
    // A session that is destroyed while still registered would be called after it is gone.
    if (!m_sourceEnded && (m_data_info.flags & kDataOut) && m_data_info.data_src) endFlow();
    // endFlow is skipped for a receive-only session, so the channel is let go here too. After
    // endFlow this second call finds no channel and does nothing.
    detachTransport();
    // Once no received packet can reach it; its timers stop before anything they call into goes.
    if (m_nackSender) {
        // Unregistered before the reset, so that no event can be delivered to this record while
        // the sender is being released.
        m_nackSender->unRegisterEventProc(INackSender::EventProc(this, &CMediaSessionImpl::onNackSenderEvent));
        m_nackSender.reset();
    }
    // After the channel has let go of the session, so no received packet meets a freed sink.
    if (m_dataSink) {
        m_dataSink->destroy();
        m_dataSink = nullptr;
    }
    // The pointer is swapped out under its mutex, so other holders of that mutex see null from
    // then on, and the manager is called with the mutex already released.
    CDataSource* src = nullptr;
    {
        Ostrel::CGuard g(m_dataSrcMutex);
        std::swap(src, m_data_info.data_src);
    }
    CDataSourceManager::instance()->destroyDataSource(static_cast<int>(m_data_info.data_src_type), src, identity());
}

// Entry for one source frame. A paused live session holds or drops it, an active cache hands it to
// sendUniform, and otherwise it goes to the host callback and doSend. Frames of a media that is
// not enabled are ignored.
void CMediaSessionImpl::onDataSourceFrame(int mediaIndex, CMediaFrame& frame) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount || !m_data_info.media_info[mediaIndex].enable) return;
    const bool live = m_data_info.data_src_type == 0;
    // Holding frames over a pause needs a live source, an existing queue and bit 0 of
    // m_frameCacheType. Without one of these, frames that arrive during a pause are dropped.
    const bool cacheWhilePaused = live && m_frameQueue && (m_frameCacheType & 1);
    // Only live frames are stopped here. A playback source that still delivers during a pause gets
    // its frames sent.
    if (m_paused && live) {
        if (cacheWhilePaused) m_frameQueue->putFrame(mediaIndex, frame);
        return;
    }
    // This path returns early, so frames sent while the cache is active do not pass through the
    // host callback below.
    if (m_cacheEnable) {
        sendUniform(mediaIndex, frame);
        return;
    }
    // Frames held during the pause are drained ahead of the current one, which keeps the sending
    // order. They go straight to doSend and so bypass the host callback.
    if (cacheWhilePaused) m_frameQueue->getFrames(CFrameQueue::FrameProc(this, &CMediaSessionImpl::doSend));
    if (m_streamCbEnable[mediaIndex]) {
        // The callback is copied under the lock and called after its release, so a slow callback,
        // or one that sets a new callback, does not run with m_recvMutex held.
        Ostrel::TFunction2<int, int&, const CMediaFrame&> app;
        {
            Ostrel::CGuard g(m_recvMutex);
            app = m_appDataProc;
        }
        // The callback may move the frame to another media index.
        if (!app.empty() && app(mediaIndex, frame) < 1) return;
    }
    // Checked a second time because the callback receives the index by reference and may have
    // changed it; doSend uses it to index arrays.
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) return;
    doSend(mediaIndex, frame);
}

// Smooths the change from replayed cache to live frames. If start replays I1 P2 P3, I1 is sent and
// P2 P3 are held. Live P4 then sends P2 and leaves P3 P4 held. Live I5 drops both, is sent at once
// and switches the cache off.
void CMediaSessionImpl::sendUniform(int mediaIndex, CMediaFrame& frame) {
    const bool key = isKeyFrame(frame.getType());
    m_uniformQueue.push_back(UniformFrame{mediaIndex, frame});
    // m_streaming is set by startStreaming only after the source's start has returned, so while it
    // is 0 a frame is known to come from within that call.
    if (!m_streaming) {
        // The replayed cache arrives inside the source's start: only its key frame goes now.
        if (key) {
            m_uniformQueue.clear();
            doSend(mediaIndex, frame);
        }
        return;
    }
    if (key) {
        // Live again: the held frames are older than this key frame and are dropped.
        m_cacheEnable = 0;
        m_uniformQueue.clear();
        doSend(mediaIndex, frame);
        return;
    }
    // One frame in and one out, so the queue keeps its length. It cannot be empty here, since this
    // call has just pushed a frame.
    UniformFrame oldest = std::move(m_uniformQueue.front());
    m_uniformQueue.pop_front();
    doSend(oldest.mediaIndex, oldest.frame);
}

// The last stage for every outgoing frame. The order matters: encryption comes before the NACK
// store, the byte count and the stream hook, so all of these see the bytes as protected.
void CMediaSessionImpl::doSend(int mediaIndex, CMediaFrame& frame) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount) return;
    const int type = frame.getType();
    const bool key = isKeyFrame(type);
    // Nothing is sent before the first key frame, as a decoder could not use it. Frames of type
    // 'A' and those on media 3 and 4 are exempt and pass without opening the gate.
    if (!m_firstIFrameSent && type != 'A') {
        if (key) {
            m_firstIFrameSent = 1;
            // Time stamp slot 3 is compared with the wall clock in milliseconds: a stamp of 1000
            // at time 1040 logs a delay of 40. Zero means there is no stamp to compare.
            const uint64_t pts = frame.getPts(3);
            const uint64_t now = Ostrel::CTime::getCurrentMilliSecond();
            // A stamp ahead of our clock gives 0, not a wrapped delay.
            if (pts)
                ILOG(LOG_INFO, "send first I frame, delay time: %" PRIu64 " \n", now > pts ? now - pts : 0);
            else
                ILOG(LOG_INFO, "send first I frame \n");
        } else if (mediaIndex != 3 && mediaIndex != 4) {
            return;
        }
    }
    // The NACK receiver is set up from a key frame. If init fails the flag stays 0 and the next
    // key frame tries again; until then no frames are stored for it.
    if (m_nackReciver && !m_nackReciverInited && key) m_nackReciverInited = m_nackReciver->init(frame) ? 1 : 0;
    noteSenderClock(mediaIndex, frame);
    // exchange reads and clears the flag in one step, so one request yields one report and a
    // request raised just afterwards is kept for the next frame.
    if (m_rtcpDue[mediaIndex].exchange(0)) send_rtcp(mediaIndex, false);
    checkSendTrackEvent(mediaIndex, frame);
    // An invalid frame carries no data and serves as a signal: it is turned into a connection
    // reset notice and nothing is sent.
    if (!frame.valid()) {
        notifyConnectionReset(mediaIndex);
        return;
    }
    // The source frame is shared with the other sessions of the source: anything
    // this session changes goes on a handle of its own (or on the protected copy).
    // The handle is made only when needed: a plain send allocates nothing.
    std::optional<CMediaFrame> own;
    if (hasProtect(mediaIndex)) {
        own.emplace();
        // A failure drops the frame rather than sending it in clear. This also covers a key
        // removed after hasProtect looked, because srtpEncrypt tests for it again under the lock.
        if (srtpEncrypt(mediaIndex, frame, *own) < 0) {
            ILOG(LOG_ERR, "media index[%d] rtp srtp encrypt failed!\n", mediaIndex);
            return;
        }
    }
    // Makes the session's own handle on first use. If SRTP has already filled it, the protected
    // copy is reused, so later changes never fall back to the plain frame.
    auto ownHandle = [&]() -> CMediaFrame& {
        if (!own) own.emplace(frame);
        return *own;
    };
    // What would be sent at this moment: the session's own handle if there is one, else the shared
    // frame. It is evaluated anew on each call because later steps may create the handle.
    auto outgoing = [&]() -> const CMediaFrame& { return own ? *own : frame; };
    const bool video = isVideoFrame(type);
    // The NACK store gets the frame after encryption, so what it holds is what the peer was sent.
    if (m_nackReciver && m_nackReciverInited && video) {
        CMediaFrame& out = ownHandle();
        // srtpEncrypt does not carry the extension head over to its copy, so it is taken from the
        // source frame here.
        out.setExtHead(frame.getExtHead());
        m_nackReciver->putFrame(static_cast<int>(m_data_info.media_info[mediaIndex].rtp_channel), out);
    }
    // Replaces the extension head with an empty one for data type 4. It comes after the NACK store
    // has been given the frame, and works on the session's own handle so that other sessions keep
    // theirs.
    if (m_extFrameType == 1 && outgoing().getDataType() == 4) ownHandle().setExtHead(Lumivo::CMediaFrame());
    // Counted after encryption and before the stream hook: tags are included in the size, and a
    // frame that the hook then discards is still counted.
    if (m_mediaflow.enable) countMediaFlow(outgoing().size(), key, true);
    // The hook may rewrite the frame, which is why it gets the session's own handle. Leaving it
    // invalid or empty is the way to suppress sending.
    if (!m_data_info.stream_proc.empty()) {
        CMediaFrame& out = ownHandle();
        m_data_info.stream_proc(mediaIndex, out);
        if (!out.valid() || out.size() == 0) return;
    }
    const CMediaFrame& out = outgoing();
    sendOnTransport(mediaIndex, static_cast<int>(m_data_info.media_info[mediaIndex].rtp_channel), out);
    // A playback source is told about each frame handed over. The transport is checked under
    // m_mutex, but the source is called with the mutex released.
    if (m_data_info.data_src_type == 1 && m_data_info.data_src) {
        bool haveTransport = false;
        {
            Ostrel::CGuard g(m_mutex);
            haveTransport = m_transport != nullptr;
        }
        if (haveTransport) m_data_info.data_src->sendStatusProc(out, 2, nullptr);
    }
}

namespace {
// Reads a big-endian 16-bit number, such as 0x01 0x2C for 300. The caller must have checked that
// two bytes are there.
uint32_t readBe16(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// RTCP by the stream's own rule: second byte 192..195 or 200..210.
bool looksLikeRtcp(const unsigned char* packet, uint32_t len) {
    if (len < 2) return false;
    // The byte is taken whole, including the RTP marker bit. Payload type 96 gives 96 or, with the
    // marker, 224, and both lie outside the RTCP ranges.
    const unsigned pt = packet[1];
    return (pt >= 192 && pt <= 195) || (pt >= 200 && pt <= 210);
}

constexpr uint32_t kSrtcpIndexBytes = 4;
// SRTCP carries the 80-bit tag with either suite; only RTP may take the 32-bit one.
constexpr uint32_t kSrtcpTagBytes = 10;
// The largest growth per packet, assumed when the key configuration cannot be read. It may
// oversize the buffer, which is cut to the real size at the end.
constexpr uint32_t kMaxTagBytes = 10;
constexpr uint32_t kMaxMkiBytes = 32;
}  // namespace

// Overrides ssrc with the one named by the send keys. Without keys, or with a key SSRC of 0, the
// caller's value stays as it was, so it must be set beforehand.
void CMediaSessionImpl::protectedSsrc(int mediaIndex, uint32_t& ssrc) {
    SrtpPair& pair = m_srtp[mediaIndex];
    Ostrel::CGuard g(pair.mutex);
    SrtpKeyConfig cfg;
    if (pair.protect && pair.protect->getSrtpKeyConfig(cfg) == 0 && cfg.ssrc != 0) ssrc = cfg.ssrc;
}

// Returns 0 when there are no receive keys or they cannot be read. Callers take 0 as "peer not
// known yet".
uint32_t CMediaSessionImpl::keyedPeerSsrc(int mediaIndex) {
    SrtpPair& pair = m_srtp[mediaIndex];
    Ostrel::CGuard g(pair.mutex);
    SrtpKeyConfig cfg;
    return pair.unprotect && pair.unprotect->getSrtpKeyConfig(cfg) == 0 ? cfg.ssrc : 0;
}

// Only a snapshot: the keys may change as soon as the lock is released, so code that uses them has
// to test again under the same mutex.
bool CMediaSessionImpl::hasProtect(int mediaIndex) {
    Ostrel::CGuard g(m_srtp[mediaIndex].mutex);
    return static_cast<bool>(m_srtp[mediaIndex].protect);
}

bool CMediaSessionImpl::hasUnprotect(int mediaIndex) {
    Ostrel::CGuard g(m_srtp[mediaIndex].mutex);
    return static_cast<bool>(m_srtp[mediaIndex].unprotect);
}

// Protects a frame made of packets that each have a 4-byte interleave head with the length in its
// last two bytes. The first pass checks the heads and adds up the worst-case size, the second
// encrypts packet by packet. output is assigned only on full success, so a failure leaves it
// unchanged.
int CMediaSessionImpl::srtpEncrypt(int mediaIndex, const CMediaFrame& input, CMediaFrame& output) {
    if (mediaIndex < 0 || mediaIndex >= kMaxMediaCount || !input.valid() || input.size() == 0) {
        ILOG(LOG_ERR, "args invalid, mediaIndex:%d, frame valid: %d, frame size: %u!\n", mediaIndex,
             input.valid() ? 1 : 0, input.valid() ? input.size() : 0u);
        return -1;
    }
    SrtpPair& pair = m_srtp[mediaIndex];
    Ostrel::CGuard g(pair.mutex);
    if (!pair.protect) return -1;
    // Growth of one packet: the tag and the MKI (plus the index of SRTCP).
    uint32_t tag = kMaxTagBytes, mki = kMaxMkiBytes;
    SrtpKeyConfig cfg;
    if (pair.protect->getSrtpKeyConfig(cfg) == 0) {
        // Encryption type 2 uses the short 32-bit tag, 4 bytes; the other types use 10 bytes. This
        // applies to RTP packets, as RTCP is sized separately below.
        tag = cfg.encryptConfig.encType == 2 ? 4 : 10;
        mki = cfg.kvLen > 0 ? std::min<uint32_t>(static_cast<uint32_t>(cfg.kvLen), kMaxMkiBytes) : 0;
    }
    const unsigned char* in = input.getBuffer();
    const uint32_t inSize = input.size();
    uint64_t need = 0;
    for (uint32_t pos = 0; pos < inSize;) {
        // The order of the two tests matters: the first ensures four bytes are left, so the read
        // stays inside the frame and the unsigned subtraction in the second cannot wrap.
        if (inSize - pos < 4 || readBe16(in + pos + 2) > inSize - pos - 4) {
            ILOG(LOG_ERR, "srtp encrypt failed, packet head at %u runs past the frame (%u)!\n", pos, inSize);
            return -1;
        }
        const uint32_t len = readBe16(in + pos + 2);
        // Two RTP packets of 1000 bytes with a 10-byte tag and no MKI need 2 * (4 + 1000 + 10) =
        // 2028 bytes. An RTCP packet adds 14 bytes in place of the tag.
        need += 4 + len + mki + (looksLikeRtcp(in + pos + 4, len) ? kSrtcpTagBytes + kSrtcpIndexBytes : tag);
        pos += 4 + len;
    }
    // The sum is kept in 64 bits so that it cannot wrap before this test; frame sizes are 32-bit.
    if (need > 0xFFFFFFF0ull) {
        ILOG(LOG_ERR, "srtp encrypt failed out_size(%" PRIu64 ") not enough!\n", need);
        return -1;
    }
    const uint32_t cap = static_cast<uint32_t>(need);
    CMediaFrame out(cap, 0);
    if (!out.valid() || out.capacity() < cap || !out.resize(cap)) {
        ILOG(LOG_ERR, "srtp encrypt failed out_size(%u) not enough!\n", cap);
        return -1;
    }
    unsigned char* o = out.getBuffer();
    uint32_t used = 0;
    // The heads are not checked again, since the first pass has walked the same bytes and refused
    // any packet running past the end.
    for (uint32_t pos = 0; pos < inSize;) {
        const uint32_t len = readBe16(in + pos + 2);
        if (cap - used < 4) {
            ILOG(LOG_ERR, "srtp encrypt failed out_size(%u) not enough!\n", cap);
            return -1;
        }
        // Copies the whole head to keep its first two bytes; the length in the last two is
        // overwritten once the protected size is known.
        std::memcpy(o + used, in + pos, 4);
        // Goes in as the room left behind the head and comes back as the bytes produced, which is
        // why it is compared with that room again after the call.
        unsigned int outLen = cap - used - 4;
        if (pair.protect->srtp_encrypt(in + pos + 4, len, o + used + 4, outLen) != 0 || outLen > cap - used - 4) {
            ILOG(LOG_ERR, "media index[%d] srtp encrypt failed !\n", mediaIndex);
            return -1;
        }
        if (outLen > 0xFFFF) {
            // The interleave head cannot say it.
            ILOG(LOG_ERR, "media index[%d] srtp encrypt failed, protected packet of %u bytes !\n", mediaIndex, outLen);
            return -1;
        }
        // Stored big-endian, the way readBe16 reads it: a protected packet of 1010 bytes is
        // written as 0x03 0xF2.
        o[used + 2] = static_cast<unsigned char>(outLen >> 8);
        o[used + 3] = static_cast<unsigned char>(outLen);
        used += 4 + outLen;
        pos += 4 + len;
    }
    // The capacity was an upper bound, so the frame is cut to the bytes actually written;
    // otherwise unused bytes would be sent after the last packet.
    out.resize(used);
    // The new frame starts without the source's attributes, so these are carried over one by one.
    // An attribute that later stages rely on has to be added here too.
    out.setType(input.getType());
    out.setLevel(input.getLevel());
    out.setSequence(input.getSequence());
    out.setSlice(input.getSlice());
    for (int k = 0; k < 6; ++k) out.setPts(input.getPts(k), k);
    out.setUtc(input.getUtc());
    out.setChannel(input.getChannel());
    out.setNewFormat(input.getNewFormat());
    out.setDataType(input.getDataType());
    out.setOperId(input.getOperId());
    out.setFrameFlag(input.getFrameFlag());
    out.setTransportChannel(input.getTransportChannel());
    output = out;
    return 0;
}

// The mutex stays held during sendMedia, so detachTransport cannot take the channel away in the
// middle of a send. Having no transport counts as success, since frames may still arrive while the
// session is ending.
int CMediaSessionImpl::sendOnTransport(int mediaIndex, int channel, const CMediaFrame& frame) {
    int ret = 0;
    {
        Ostrel::CGuard g(m_mutex);
        if (m_transport) ret = m_transport->sendMedia(frame, channel, 1);
    }
    if (ret < 0) ILOG(LOG_WARN, "send media data failed, media index=%d \n", mediaIndex);
    return ret < 0 ? -1 : 0;
}

// Passes the channel's send progress on to the data source. setTransport installs it for playback
// sessions only, and only if the channel's strategy asks for it.
void CMediaSessionImpl::onTransportSend(int value, const CMediaFrame& frame, void* arg) {
    bool haveTransport = false;
    {
        Ostrel::CGuard g(m_mutex);
        haveTransport = m_transport != nullptr;
    }
    if (haveTransport && m_data_info.data_src) m_data_info.data_src->sendProc(value, frame, arg);
}

// Can be called repeatedly: the pointer is cleared in the same locked step that reads it, so only
// one caller gets the channel and clears its callbacks.
void CMediaSessionImpl::detachTransport() {
    CTransportChannel* channel = nullptr;
    bool sendCallback = false;
    {
        Ostrel::CGuard g(m_mutex);
        channel = m_transport;
        sendCallback = m_sendCallbackSet;
        m_transport = nullptr;
        m_sendCallbackSet = false;
    }
    // Outside m_mutex: a channel clears a callback only once its calls in flight
    // have ended, and those (onTransportSend) take m_mutex. Past this point they
    // find no channel and do nothing.
    if (channel) {
        channel->setMediaCallback(CTransportChannel::MediaCallback());
        if (sendCallback) channel->setSendCallback(CTransportChannel::SendCallback());
    }
}

// Ends the session's part in the flow, from stopMedia when the last media stops or from the
// destructor. The transport goes first, so frames the source still delivers during cleanup find no
// channel to be sent on.
void CMediaSessionImpl::endFlow() {
    if (m_frameState) m_frameState->setConfig(IFrameState::FrameStateConfig());
    // The host may destroy the channel and this session in either order from now on.
    detachTransport();
    cleanup();
}

// Stops the timer and gives the source back. The timer object and the source pointer are kept; the
// destructor disposes of both.
void CMediaSessionImpl::cleanup() {
    if (m_rtcpTimer) m_rtcpTimer->stopTimer();
    MediaDataInfo& d = m_data_info;
    if ((d.flags & kDataOut) && d.data_src && !m_sourceEnded) {
        // Events are cut off before the reference is given up. On failure m_sourceEnded stays
        // false, so the destructor makes another attempt.
        if (d.data_src->unRegisterEventProc(eventProc()) < 0) {
            ILOG(LOG_ERR, "media session unRegisterEventProc failed!\n");
            return;
        }
        // Once only: a second release would take another session's reference.
        m_sourceEnded = true;
        CDataSourceManager::instance()->releaseDataSource(static_cast<int>(d.data_src_type), d.data_src, identity());
        // Takes the same packet type, frame callback and sender that startStreaming passed to
        // start. A negative result is only logged, because a session may end without having been
        // started.
        if (d.data_src->stop(d.packet_type, frameProc(), m_streamSender, &m_attachState) < 0)
            ILOG(LOG_INFO, "data src stop when don't start.\n");
    }
    ILOG(LOG_INFO, "CMediaSession cleanup \n");
}

// ---- session ----

CMediaSession::CMediaSession(IMediaEventObserver* observer) : m_impl(new CMediaSessionImpl(this, observer)) {
    SLOG(LOG_INFO, "create MediaSession, impl:%p \n", static_cast<void*>(m_impl.get()));
}

CMediaSession::~CMediaSession() {
    // Reset by hand so that the implementation's teardown, which logs this session's address, is
    // finished before the final log line.
    m_impl.reset();
    SLOG(LOG_INFO, "destory MediaSession\n");
}

// Returns null if memory for the session cannot be had. The caller ends the session with
// destroy().
CMediaSession* CMediaSession::create(IMediaEventObserver* observer) {
    return new (std::nothrow) CMediaSession(observer);
}

long CMediaSession::GetDataSrcRef(const char* id) { return CDataSourceManager::instance()->GetDataSrcRef(id); }

void CMediaSession::DoFrameStatistics(const char* id, bool enable) {
    CDataSourceManager::instance()->DoFrameStatistics(id, enable);
}

// Frees the object itself, so it must have come from the heap, as create() provides, and the
// pointer may not be used afterwards.
void CMediaSession::destroy() {
    // The implementation ends the RTCP timer, then the data sink once the channel has let go.
    delete this;
}

// The first channel and the first sender are kept. A later call with another channel leaves the
// current one in place and still returns 0, but can supply a sender if none was given before.
int CMediaSession::setTransport(CTransportChannel* channel, Quorvane::CMediaStreamSender* sender) {
    if (!channel) {
        SLOG(LOG_ERR, "init failed, invalid parameter.\n");
        return -1;
    }
    CMediaSessionImpl& s = *m_impl;
    {
        Ostrel::CGuard g(s.m_mutex);
        if (s.m_transport) {
            SLOG(LOG_DEBUG, "m_transport has been set already!\n");
        } else {
            s.m_transport = channel;
            if (channel->setMediaCallback(
                    CTransportChannel::MediaCallback(&s, &CMediaSessionImpl::onRecv)) < 0) {
                SLOG(LOG_ERR, "set media callback failed.\n");
                return -1;
            }
            channel->setFrameState(s.m_frameState);
            // createMedia stores the type tested here, so for playback it has to run first;
            // otherwise the send callback is not installed.
            if (s.m_data_info.data_src_type == 1) {
                // Preset to 1 so that a channel which leaves the value alone counts as not wanting
                // the callback; only an explicit 0 installs it.
                int value = 1;
                channel->getStrategy(1, &value);
                if (value == 0) {
                    channel->setSendCallback(CTransportChannel::SendCallback(&s, &CMediaSessionImpl::onTransportSend));
                    // Remembered so that detachTransport clears the send callback only where one
                    // was set.
                    s.m_sendCallbackSet = true;
                }
            }
        }
    }
    if (!s.m_streamSender) s.m_streamSender = sender;
    return 0;
}

// Prepares the receiving side (sink), the sending side (data source) or both, according to the
// flags. No media is enabled yet; configMedia does that for each index.
int CMediaSession::createMedia(const MediaCreateInfoRequest& req) {
    CMediaSessionImpl& s = *m_impl;
    MediaDataInfo& d = s.m_data_info;
    d.data_src_type = req.dataSourceType;
    d.flags = req.flags;
    // An existing sink is kept on a repeated call. The options below are passed on only when the
    // sink is created, so this method does not forward later changes to them.
    if ((d.flags & kDataIn) && !s.m_dataSink) {
        s.m_dataSink = CDataSink::create();
        if (!s.m_dataSink) {
            SLOG(LOG_ERR, "create datasink failed. \n");
            return -1;
        }
        CDataSink& sink = *s.m_dataSink;
        sink.setConfig(CDataSink::config_OptimizingForSumVerify, &s.m_sinkConfig0, 4);
        if (s.m_rtpNonstandard == 1) sink.setConfig(CDataSink::config_Rtp_nostanard, &s.m_rtpNonstandard, 1);
        if (s.m_frameInitUtc) sink.setConfig(CDataSink::config_InitFrameUtc, &s.m_frameInitUtc, 8);
        if (s.m_setUtcByPts) sink.setConfig(CDataSink::config_UtcByPts, &s.m_setUtcByPts, 1);
        if (s.m_remoteTimeInfo.valid)
            sink.setConfig(CDataSink::config_RemoteTimeInfo, &s.m_remoteTimeInfo,
                           static_cast<int>(sizeof(s.m_remoteTimeInfo)));
        // For the frame hook only the presence of a receive policy matters, so a constant 1 is
        // passed instead of the policy.
        const uint8_t one = 1;
        if (s.m_recvPolicy) sink.setConfig(CDataSink::config_FrameHook, &one, 1);
        // Passed only when it is 0, that is, when discarding is switched off; otherwise the sink
        // keeps its own default.
        if (s.m_dfilp == 0) sink.setConfig(CDataSink::config_DiscardFrameIfLostPacket, &s.m_dfilp, 1);
        if (s.m_supRawTrans) sink.setConfig(CDataSink::config_SupRawTrans, &s.m_supRawTrans, 1);
        if (s.m_srcPackType) sink.setConfig(CDataSink::config_WithPackType, &s.m_srcPackType, 1);
    }
    d.source_param.checkFlag = req.checkFlag;
    d.source_param.sourceValue = req.sourceValue;
    d.source_param.utcSupport = req.utcSupport;
    d.source_param.sourceText = req.sourceText;
    // A receive-only session ends here with no data source, so the other methods have to allow for
    // a null data_src.
    if (!(d.flags & kDataOut)) return 0;
    CDataSourceManager* manager = CDataSourceManager::instance();
    if (req.dataSourceType == 0) {
        d.data_src = manager->createDataSource(0, req.dataSourceId);
        // A live source takes the event callback as part of init, whereas a playback source has it
        // registered in a separate step before init.
        if (d.data_src && d.data_src->init(req.liveStreamCreateProc, &d.source_param, s.eventProc()) < 0) {
            SLOG(LOG_WARN, "init live data source failed\n");
            return -1;
        }
    } else if (req.dataSourceType == 1) {
        d.source_param.reverseMode = req.reverseMode;
        d.data_src = manager->createDataSource(1, req.dataSourceId);
        if (d.data_src) {
            if (d.data_src->registerEventProc(s.eventProc()) < 0) {
                SLOG(LOG_ERR, "media session register event proc failed!\n");
                return -1;
            }
            d.source_param.supRawTrans = 0;
            d.source_param.reverse = 0;
            if (d.data_src->init(req.vodStreamCreateProc, &d.source_param) < 0) {
                SLOG(LOG_WARN, "init vod data source failed\n");
                return -1;
            }
        }
    } else {
        SLOG(LOG_ERR, "unknown data source type:%d\n", static_cast<int>(req.dataSourceType));
        return -1;
    }
    // The component logs the id: it gets it without its query part (tokens).
    if (s.m_frameState && req.dataSourceId) s.m_frameState->setId(loggableSourceId(req.dataSourceId).c_str());
    return 0;
}

// Binds one media index to its channels and direction. Receiving sets up the sink, sending
// registers the packet attributes with the source, and a media used both ways does both.
int CMediaSession::configMedia(const MediaConfigInfoRequest& req, MediaConfigInfoResponse& resp) {
    CMediaSessionImpl& s = *m_impl;
    MediaDataInfo& d = s.m_data_info;
    SLOG(LOG_INFO, "configMedia command, mediaIndex:%d \n", req.mediaIndex);
    bool haveTransport = false;
    {
        Ostrel::CGuard g(s.m_mutex);
        haveTransport = s.m_transport != nullptr;
    }
    if (req.mediaIndex < 0 || req.mediaIndex >= kMaxMediaCount || !haveTransport) {
        SLOG(LOG_ERR, "config info invalid for session(%p).\n", static_cast<void*>(m_impl.get()));
        return -1;
    }
    // All media of a session share one packet type. -1 means not chosen yet: if the first call
    // brings 1, a later call with 2 is refused, and a request of -1 is refused every time.
    if ((d.packet_type != -1 && req.pkttype != d.packet_type) || req.pkttype == -1) {
        SLOG(LOG_ERR, "packet type = %d, config type = %d\n", d.packet_type, req.pkttype);
        return -1;
    }
    d.packet_type = req.pkttype;
    MediaInfo& m = d.media_info[req.mediaIndex];
    m.rtp_channel = req.rtpChannel;
    m.rtcp_channel = req.rtcpChannel;
    m.data_direction = req.dataDirection;
    m.packet_size = req.packetSize;
    m.enable = 1;
    // These two are stored per session, not per media, so the values from the latest call apply to
    // all.
    d.need_rtcp = req.need_rtcp;
    d.static_frame_utc = req.staticFrameUtc;
    SLOG(LOG_DEBUG, "config media, configInfo.dataDirection=%d,config.pkttype=%d, dataSinkTransformatProc=%d\n",
         static_cast<int>(req.dataDirection), req.pkttype, req.dataSinkTransformatProc.empty() ? 0 : 1);
    if ((req.dataDirection & kDirectionReceive) && s.m_dataSink) {
        if (s.m_dataSink->init(req.pkttype, req.param, req.dataSinkTransformatProc, d.need_rtcp != 0,
                               d.rtp_stat_enable != 0) < 0) {
            SLOG(LOG_WARN, "data sink init failed.\n");
            return -1;
        }
        // The internal callback is attached once, however many media are configured. It follows
        // the sink's init and is tried again by the next call if attaching fails.
        if (s.m_dataUniform && !s.m_internalPutFrameAttached && s.attachInternalPutFrame() < 0) return -1;
        s.m_dataSink->setTrack2Channel(req.mediaIndex, static_cast<int>(req.rtpChannel));
    }
    if (req.dataDirection & kDirectionSend) {
        PacketAttr attr = s.packetAttr(req.mediaIndex);
        // A sending media needs a data source, so a session created without one is refused here.
        if (!d.data_src || d.data_src->setPacketAttr(d.packet_type, req.mediaIndex, static_cast<int>(req.rtpChannel),
                                                      req.transformatProc, &attr, &s.m_attachState) < 0) {
            SLOG(LOG_ERR, "set packet attr failed. packet_type:%d, data source: %p \n", d.packet_type,
                 static_cast<void*>(d.data_src));
            return -1;
        }
    }
    TrackInfo track;
    bool haveTrack = false;
    if (d.data_src) {
        // Failure is tolerated, as not every packet type has track information; the response then
        // carries SSRC 0.
        if (d.data_src->getTrackInfo(track, req.mediaIndex, d.packet_type) < 0)
            SLOG(LOG_ERR, "get track info failed, it's ok when packettype is not rtp, index:%d.\n", req.mediaIndex);
        else
            haveTrack = true;
    }
    resp.mediaIndex = req.mediaIndex;
    // This is the source's own SSRC. playMedia may report a different one when a sender SSRC or
    // send keys are set.
    resp.ssrc = haveTrack ? track.ssrc : 0;
    return 0;
}

namespace {
// Calendar fields of a millisecond time.
void clockFromMs(uint64_t ms, RangeClockTime& c) {
    // gmtime_r applies no time zone, so the caller passes a time that has already been shifted, as
    // buildPlayHead does with getCurrentMilliSecondByZone.
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm t;
    gmtime_r(&secs, &t);
    c = RangeClockTime();
    // struct tm counts years from 1900 and months from 0, hence the two corrections: 124 and 0
    // become 2024 and 1.
    c.year = t.tm_year + 1900;
    c.month = t.tm_mon + 1;
    c.day = t.tm_mday;
    c.hour = t.tm_hour;
    c.minute = t.tm_min;
    c.second = t.tm_sec;
    c.hundredths = static_cast<int32_t>(ms % 1000);
}
}  // namespace

// The head of a play response: kind, range and every entry unbound.
static void buildPlayHead(CMediaSessionImpl& s, const MediaPlayInfoRequest& req, MediaPlayInfoResponse& resp,
                          void* session) {
    MediaDataInfo& d = s.m_data_info;
    const bool playback = d.data_src_type == 1;
    resp.mediaIndex = req.mediaIndex;
    resp.range.type = req.rangeType;
    for (TrackInfo& t : resp.trackInfo) t.trackId = -1;
    auto nptFromSource = [&](bool rangeOnly) {
        uint64_t start = 0, end = 0;
        if (d.data_src) d.data_src->getPlayRange(start, end, rangeOnly);
        // Integer division cuts to whole seconds before the conversion: 12700000 microseconds is
        // reported as 12.0.
        resp.range.value.npt.start = static_cast<double>(start / 1000000);
        resp.range.value.npt.end = static_cast<double>(end / 1000000);
    };
    auto byteFromSource = [&]() {
        // These bounds are reported as they stand when there is no source to ask.
        int64_t start = 0, end = 2147483647;
        if (d.data_src) d.data_src->getPlayRange(start, end);
        resp.range.value.byte.start = static_cast<uint64_t>(start);
        resp.range.value.byte.end = static_cast<uint64_t>(end);
    };
    switch (req.rangeType) {
        case 0:
            if (playback) {
                nptFromSource(true);
            } else if (resp.clockRangeForLive == 1) {
                resp.range.type = 1;
                clockFromMs(getCurrentMilliSecondByZone(static_cast<int>(s.m_timeZone)), resp.range.value.clock.start);
            } else {
                // Live has no known end, so the range starts at 0 and gives -1.0 as its end.
                resp.range.value.npt.start = 0.0;
                resp.range.value.npt.end = -1.0;
            }
            break;
        case 1:
            if (playback) {
                if (d.data_src) d.data_src->getPlayRange(resp.range.value.clock.start, resp.range.value.clock.end);
            } else {
                resp.range.value.clock.start = req.range.clock.start;
                resp.range.value.clock.end.year = 0;
            }
            break;
        case 2:
            if (playback)
                byteFromSource();
            else
                CV_SESSION_LOG(LOG_ERR, "[%p], invalid request parameter(BYTE range only for VOD).\n", session);
            break;
        // For these kinds only the type is echoed; the range value in the response is left as the
        // caller passed it.
        case 4:
        case 5:
            break;
        default:
            // With no known kind in the request, a playback source decides: range type 2 is
            // answered in bytes, anything else in normal play time. A live session just echoes the
            // type.
            if (playback) {
                if (d.data_src && d.data_src->getRangeType() == 2) {
                    byteFromSource();
                    resp.range.type = 2;
                } else {
                    nptFromSource(false);
                    resp.range.type = 0;
                }
            }
            break;
    }
}

// Answers what playing would report without starting anything: it builds the head and binds the
// track ids, but leaves the source, the pause state and the playing marks alone.
int CMediaSession::getPlayResponseInfo(const MediaPlayInfoRequest& req, MediaPlayInfoResponse& resp) {
    CMediaSessionImpl& s = *m_impl;
    MediaDataInfo& d = s.m_data_info;
    SLOG(LOG_INFO, "getPlayResponseInfo, mediaIndex:%d \n", req.mediaIndex);
    if (req.mediaIndex >= kMaxMediaCount || req.mediaIndex < kAllMedia) {
        SLOG(LOG_ERR, "play info invalid, request mediaIndex: %d\n", req.mediaIndex);
        return -1;
    }
    // For a receive-only session this is a success, and the response is left untouched.
    if (!(d.flags & kDataOut)) {
        SLOG(LOG_DEBUG, "playMedia with no dataOut attribute. \n");
        return 0;
    }
    buildPlayHead(s, req, resp, this);
    // The media is reported as playing but not marked so: playMedia enables it in the source.
    if (req.mediaIndex == kAllMedia) {
        for (int i = 0; i < kMaxMediaCount; ++i) {
            if (!d.media_info[i].enable) {
                resp.trackInfo[i].trackId = -1;
                continue;
            }
            TrackInfo track;
            if (!d.data_src || d.data_src->getTrackInfo(track, i, d.packet_type) < 0) {
                SLOG(LOG_ERR, "get track info failed, index=%d.\n", i);
                return -1;
            }
            resp.trackInfo[i] = track;
            resp.trackInfo[i].trackId = i;
            s.protectedSsrc(i, resp.trackInfo[i].ssrc);
        }
    } else {
        // For a single media only the id is bound; unlike the branch above, no SSRC is filled in.
        resp.trackInfo[req.mediaIndex].trackId = req.mediaIndex;
    }
    return 0;
}

// Creates the NACK and RTCP parts on first use, settles the SSRC of every enabled media, sets the
// range of a playback source and then enables the requested media. It may be called again, for
// instance after a pause: parts that exist and media already playing are kept.
int CMediaSession::playMedia(const MediaPlayInfoRequest& req, MediaPlayInfoResponse& resp) {
    CMediaSessionImpl& s = *m_impl;
    MediaDataInfo& d = s.m_data_info;
    SLOG(LOG_INFO, "playMedia, mediaIndex:%d, packet_type:%d, need_rtcp:%d, cross:%d, operid:%d\n", req.mediaIndex,
         d.packet_type, d.need_rtcp, req.cross, req.operid);
    if (req.mediaIndex >= kMaxMediaCount || req.mediaIndex < kAllMedia) {
        SLOG(LOG_ERR, "play info invalid.\n");
        return -1;
    }
    if (s.m_nackEnable && (d.flags & kDataOut) && !s.m_nackReciver) {
        s.m_nackReciver = Component::createComponentObject<INackReciver>(INackReciver::interfaceName(), &s);
        if (!s.m_nackReciver) {
            SLOG(LOG_ERR, "create nack reciver component failed. \n");
            return -1;
        }
        SLOG(LOG_INFO, "create nack reciver component:%p success. \n", static_cast<void*>(s.m_nackReciver.get()));
    }
    if (s.m_nackEnable && (d.flags & kDataIn) && !s.m_nackSender) {
        // SSRC 0 (no receive keys): the sender takes the peer's from its first packet.
        s.m_nackSender = Component::createComponentObject<INackSender>(INackSender::interfaceName(), &s, 20,
                                                                       s.keyedPeerSsrc(0), 100, true);
        if (!s.m_nackSender) {
            SLOG(LOG_ERR, "create video nack sender component failed. \n");
            return -1;
        }
        if (!s.m_nackSender->registerEventProc(
                INackSender::EventProc(&s, &CMediaSessionImpl::onNackSenderEvent))) {
            SLOG(LOG_ERR, "register video nack sender event failed. \n");
            return -1;
        }
        SLOG(LOG_INFO, "create nack sender component:%p success. \n", static_cast<void*>(s.m_nackSender.get()));
    }
    // The host's own sizing: this sender only re-orders media 0; it asks for nothing.
    if (s.m_nackSenderConfig.enable && (d.flags & kDataIn) && !s.m_nackSender) {
        const NackSenderConfig& c = s.m_nackSenderConfig;
        s.m_nackSender = Component::createComponentObject<INackSender>(
            INackSender::interfaceName(), &s, 20, 0u, static_cast<int>(c.capability), c.flag != 0);
        if (!s.m_nackSender) {
            SLOG(LOG_ERR, "create video nack sender component failed. \n");
            return -1;
        }
        SLOG(LOG_INFO, "create nack sender component:%p success, capability[%d]. \n",
             static_cast<void*>(s.m_nackSender.get()), static_cast<int>(c.capability));
    }
    // Runs over every media, whatever index was requested, because SSRCs and RTCP parsers are
    // needed for all enabled ones.
    for (int i = 0; i < kMaxMediaCount; ++i) {
        MediaInfo& m = d.media_info[i];
        TrackInfo& entry = resp.trackInfo[i];
        if (!m.enable) {
            entry.trackId = -1;
            continue;
        }
        uint32_t ssrc = 0;
        // When a media both sends and receives, the sending side supplies the SSRC.
        if (m.data_direction & kDirectionSend) {
            TrackInfo track;
            if (!d.data_src || d.data_src->getTrackInfo(track, i, d.packet_type) < 0) {
                SLOG(LOG_ERR, "get track info failed, index=%d.\n", i);
                return -1;
            }
            ssrc = track.ssrc;
            entry = track;
            // m_paused still holds the state from before this call, as it is cleared only after
            // the loop; this step is therefore taken only when resuming.
            if (s.m_paused) d.data_src->setTrackInfo(i);
        } else if (m.data_direction & kDirectionReceive) {
            // Drawn once and kept, so repeated calls report the same SSRC. 0 stands for not drawn
            // yet.
            if (s.m_recvSsrc[i] == 0) s.m_recvSsrc[i] = random_uint32();
            ssrc = s.m_recvSsrc[i];
        }
        // Later sources win: with 100 from the track, 200 set as sender SSRC and 300 named by the
        // send keys, the result is 300.
        if (s.m_senderSsrc[i] != -1) ssrc = static_cast<uint32_t>(s.m_senderSsrc[i]);
        s.protectedSsrc(i, ssrc);
        entry.trackId = i;
        entry.ssrc = ssrc;
        // One SSRC per media, alike in RTP, RTCP and this response; the peer's
        // is the one its receive keys name, or else learnt from its RTP.
        if (d.need_rtcp && !s.m_rtcpParser[i]) {
            s.m_rtcpParser[i].reset(new CRtcpParser(ssrc));
            if (const uint32_t peer = s.keyedPeerSsrc(i)) s.m_rtcpParser[i]->setPeerSSRC(peer);
            s.m_rtcpParser[i]->setTimeZone(static_cast<int>(s.m_timeZone));
        }
    }
    // Started once the parsers and the NACK sender it reports with exist.
    if (d.need_rtcp && !s.m_rtcpTimer) {
        s.m_rtcpTimer = CSessionTimer::create();
        if (!s.m_rtcpTimer ||
            s.m_rtcpTimer->startTimer(5, CSessionTimer::Callback(&s, &CMediaSessionImpl::onRtcpTimer)) < 0) {
            SLOG(LOG_ERR, "start rtcp timer failed\n");
            return -1;
        }
    }
    // From here on onDataSourceFrame lets live frames through again. It stays below the loop
    // above, which needs the old value.
    s.m_paused = 0;
    if (!(d.flags & kDataOut)) {
        SLOG(LOG_DEBUG, "playMedia with no dataOut attribute. \n");
        return 0;
    }
    if (d.data_src_type == 1) {
        int ret = -1;
        if (d.data_src) {
            CDataSource& src = *d.data_src;
            const float speed = static_cast<float>(req.speed), scale = static_cast<float>(req.scale);
            switch (req.rangeType) {
                case 0: {
                    const uint64_t start = nptToMicroseconds(req.range.npt.start);
                    // An end of exactly 0.0 means no end and becomes the largest count. A request
                    // from 10.5 to 0.0 gives 10500000 and ~0ULL.
                    const uint64_t end = req.range.npt.end == 0.0 ? ~0ULL : nptToMicroseconds(req.range.npt.end);
                    ret = src.setPlayRange(start, end, speed, scale, req.iFrameOnly != 0, req.hasSpeed != 0,
                                           &req.playInfo);
                    break;
                }
                case 1: {
                    RangeClockTime start = req.range.clock.start, end = req.range.clock.end;
                    ret = src.setPlayRange(start, end, speed, scale, req.iFrameOnly != 0);
                    break;
                }
                case 2: {
                    int64_t start = static_cast<int64_t>(req.range.byte.start);
                    int64_t end = static_cast<int64_t>(req.range.byte.end);
                    ret = src.setPlayRange(start, end, speed, req.iFrameOnly != 0);
                    break;
                }
                case 4: {
                    int start = req.range.index.start, end = req.range.index.end;
                    ret = src.setPlayRange(start, end, speed);
                    break;
                }
                case 5: {
                    uint64_t start = req.range.absolute.start, end = req.range.absolute.end;
                    ret = src.setPlayRange(start, end, speed, req.frameFilter);
                    break;
                }
                default:
                    // The request names no usable range, so all-ones bounds are passed, in bytes
                    // or in time according to the source's own range type.
                    if (src.getRangeType() == 2) {
                        int64_t start = -1, end = -1;
                        ret = src.setPlayRange(start, end, speed, req.iFrameOnly != 0);
                    } else {
                        ret = src.setPlayRange(~0ULL, ~0ULL, speed, scale, req.iFrameOnly != 0, req.hasSpeed != 0,
                                               &req.playInfo);
                    }
                    break;
            }
        }
        // ret starts at -1, so a missing data source ends here too.
        if (ret == -1) {
            SLOG(LOG_WARN, "CMediaSession::playMedia failed.\n");
            return -1;
        }
    }
    // Built after setPlayRange, so the range read back from a playback source is asked for after
    // the new request has been applied.
    buildPlayHead(s, req, resp, this);
    // playing is marked only after the source has accepted the media. stopMedia relies on the mark
    // to disable just those media that were enabled.
    auto enableInSource = [&](int i) {
        if (!d.data_src || d.data_src->enableMedia(i) < 0) {
            SLOG(LOG_ERR, "media session enable mediaindex: %d failed!\n", i);
            return false;
        }
        d.media_info[i].playing = 1;
        return true;
    };
    if (req.mediaIndex == kAllMedia) {
        for (int i = 0; i < kMaxMediaCount; ++i) {
            MediaInfo& m = d.media_info[i];
            if (!m.enable) {
                m.playing = 0;
                resp.trackInfo[i].trackId = -1;
                continue;
            }
            // A media that is already playing is not enabled a second time, so each enabling is
            // matched by one disabling in stopMedia.
            if (!m.playing && !enableInSource(i)) return -1;
            resp.trackInfo[i].trackId = i;
        }
        return 0;
    }
    MediaInfo& m = d.media_info[req.mediaIndex];
    // Asking for a media that is not enabled is no error: the call succeeds and the response shows
    // track id -1.
    if (!m.enable) {
        resp.trackInfo[req.mediaIndex].trackId = -1;
        m.playing = 0;
        return 0;
    }
    if (!m.playing && !enableInSource(req.mediaIndex)) return -1;
    resp.trackInfo[req.mediaIndex].trackId = req.mediaIndex;
    return 0;
}

// Connects the source to this session and starts delivery. A session without a data source
// succeeds with only the hook stored.
int CMediaSession::startStreaming(FrameProc hook) {
    CMediaSessionImpl& s = *m_impl;
    MediaDataInfo& d = s.m_data_info;
    SLOG(LOG_DEBUG, "startStreaming \n");
    // The first hook is kept; one passed on a later call is ignored.
    if (d.stream_proc.empty()) d.stream_proc = hook;
    if (!d.data_src) return 0;
    // Runs the timer's work once right away, so the first RTCP report does not have to wait for a
    // full timer interval.
    if (d.need_rtcp) s.onRtcpTimer();
    if (s.m_streamSender && s.m_frameState && s.m_frameState->getSendProcFlag()) {
        IFrameState::SendProc proc;
        s.m_frameState->getOnSendProc(proc);
        if (s.m_streamSender->AttachSendProc(proc) != 1) SLOG(LOG_ERR, "CMediaStreamSender AttachSendProc faild!\n");
    }
    // The cache is replayed only on the first start. On a later one the receiver already has a
    // picture, and old frames would take it back in time.
    const bool replay = s.m_streaming ? false : s.m_cacheEnable != 0;
    const int ret = d.data_src->start(d.packet_type, s.frameProc(), s.m_streamSender, replay);
    // Must stay below start: frames replayed inside that call are recognised in sendUniform by
    // this still being 0.
    s.m_streaming = 1;
    return ret;
}

// Needs the sink that createMedia makes for receiving sessions. Destination type 0 also gets the
// session's own frameproc as second callback; other types get an empty one.
int CMediaSession::attach(int dstType, FrameProc proc) {
    CMediaSessionImpl& s = *m_impl;
    if (!s.m_dataSink) {
        SLOG(LOG_ERR, "invalid state when just as sender, no data sink.\n");
        return -1;
    }
    const FrameProc second = dstType == 0 ? FrameProc(&s, &CMediaSessionImpl::frameproc) : FrameProc();
    return s.m_dataSink->attach(dstType, proc, second);
}

int CMediaSession::detach(int dstType) {
    CMediaSessionImpl& s = *m_impl;
    if (!s.m_dataSink) {
        SLOG(LOG_INFO, "data sink has not create when stop.\n");
        return -1;
    }
    return s.m_dataSink->detach(dstType);
}

// Stops one media or all of them. The session itself ends only with the last enabled media: with 0
// and 1 enabled, stopping 0 just returns, and stopping 1 goes on to endFlow.
int CMediaSession::stopMedia(const MediaStopInfoRequest& req) {
    CMediaSessionImpl& s = *m_impl;
    MediaDataInfo& d = s.m_data_info;
    SLOG(LOG_INFO, "stopMedia \n");
    if (req.mediaIndex < kAllMedia || req.mediaIndex >= kMaxMediaCount) {
        SLOG(LOG_ERR, "stop info invalid, mediaindex: %d\n", req.mediaIndex);
        return -1;
    }
    auto stopOne = [&](int i) {
        MediaInfo& m = d.media_info[i];
        // Only a media that was enabled in the source is disabled there, and clearing the mark
        // keeps a repeated stop from disabling it twice.
        if ((m.data_direction & kDirectionSend) && m.playing) {
            if (d.data_src) d.data_src->disableMedia(i);
            m.playing = 0;
        }
        m.enable = 0;
    };
    if (req.mediaIndex == kAllMedia) {
        for (int i = 0; i < kMaxMediaCount; ++i)
            if (d.media_info[i].enable) stopOne(i);
    } else {
        stopOne(req.mediaIndex);
        for (const MediaInfo& m : d.media_info)
            if (m.enable) return 0;
    }
    // This also lets go of the transport, so configMedia is refused from now on until setTransport
    // is called again.
    s.endFlow();
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
