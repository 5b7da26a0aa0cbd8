#include "serve/Recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/MediaSessionDefs.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Media/Transformat.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Transport/TransportChannelIndepent.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Ostrel/Component.h"
#include "Quorvane/Sock.h"
#include "Quorvane/SockAddr.h"

namespace serve {

using Norvi::Corvalent::CMediaFrame;
using Norvi::Corvalent::CMediaSession;
using Norvi::Corvalent::CSdpParser;
using Norvi::Corvalent::CTransportChannelIndepent;
using Norvi::Corvalent::CTransportChannelInterleave;
using Norvi::Corvalent::IStreamParseCreater;
using Norvi::Corvalent::ITransformat;
using Norvi::Corvalent::TrackInfo;
using Norvi::Corvalent::TransformatParameterEx;

namespace {

// The session's request values this host uses.
constexpr uint32_t kDataIn = 1;           // MediaCreateInfoRequest::flags: the session receives
constexpr uint32_t kDirectionReceive = 1;  // MediaConfigInfoRequest::dataDirection
constexpr int kMaxMedia = Norvi::Corvalent::kMaxMediaCount;
// An SDP is a few hundred bytes; anything far beyond is not one we take.
constexpr size_t kMaxSdp = 64 * 1024;

// The writer's bounds: it wakes at kWakeBytes or after kWakeMs; beyond
// kMaxPendingBytes waiting (the disk does not keep up) new TS is dropped.
constexpr size_t kWakeBytes = 64 * 1024;
constexpr int kWakeMs = 200;
constexpr size_t kMaxPendingBytes = 8 * 1024 * 1024;

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

enum class Codec { None, H264, H265, Aac };

struct Track {
    Codec codec = Codec::None;
    std::string control;
    int clock = 0;
    int channels = 1;
    std::string fmtp;  // of an AAC media: its config
    int muxIndex = -1;  // index in the TS converter's description
};

// Appends TS to the file on a thread of its own. append never blocks on the disk.
class TsWriter {
public:
    explicit TsWriter(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~TsWriter() { close(); }
    TsWriter(const TsWriter&) = delete;
    TsWriter& operator=(const TsWriter&) = delete;

    // Any thread. False when the bytes were dropped (bound reached, or the file failed).
    bool append(const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_closed || m_failed || m_pending.size() + n > kMaxPendingBytes) {
            m_dropped += n;
            return false;
        }
        m_pending.insert(m_pending.end(), p, p + n);
        if (m_pending.size() >= kWakeBytes) m_wake.notify_one();
        return true;
    }
    // Writes what is pending, ends the thread and closes the file. Idempotent.
    void close() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_closed) return;
            m_closed = true;
        }
        m_wake.notify_one();
        m_thread.join();
        if (m_fd >= 0 && ::close(m_fd) != 0) m_failed = true;
        m_fd = -1;
    }
    uint64_t written() const { return m_written.load(); }
    uint64_t dropped() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_dropped;
    }

private:
    void run() {
        std::vector<uint8_t> out;
        std::unique_lock<std::mutex> lk(m_mutex);
        for (;;) {
            m_wake.wait_for(lk, std::chrono::milliseconds(kWakeMs),
                            [this] { return m_closed || m_pending.size() >= kWakeBytes; });
            const bool last = m_closed;
            out.swap(m_pending);
            m_pending.clear();
            lk.unlock();
            const bool ok = writeAll(out);
            lk.lock();
            if (!ok) {
                if (!m_failed) std::fprintf(stderr, "recorder: writing the TS file failed: %s\n", std::strerror(errno));
                m_failed = true;
                m_dropped += out.size();
            }
            out.clear();
            if (last) return;
        }
    }
    bool writeAll(const std::vector<uint8_t>& b) {
        size_t off = 0;
        while (off < b.size()) {
            const ssize_t n = ::write(m_fd, b.data() + off, b.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
            m_written += static_cast<uint64_t>(n);
        }
        return true;
    }

    int m_fd;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<uint8_t> m_pending;
    bool m_closed = false;
    bool m_failed = false;
    uint64_t m_dropped = 0;
    std::atomic<uint64_t> m_written{0};
    std::thread m_thread;  // last: starts once the members above exist
};

struct TransformatDeleter {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};
using TransformatPtr = std::unique_ptr<ITransformat, TransformatDeleter>;

// RTP in, TS out, for the data sink: the library's RTP receive converter,
// then its TS send converter. The sink serialises every call; flush comes
// once the session no longer delivers.
//
// The multiplexer wants its frames in time order across the media, but the
// media may arrive out of step (over UDP each has its own socket, and a
// packet may carry several audio frames): rebuilt frames wait per media and
// the earliest goes on once every media taking part has one waiting, or once
// kHoldFrames wait in all (a media that has stopped holds back no one for long).
class RtpToTs final : public ITransformat {
public:
    static constexpr size_t kHoldFrames = 48;

    struct Shared {
        std::atomic<uint64_t> received{0};  // frames rebuilt
        std::atomic<uint64_t> muxed{0};     // frames into the TS
        std::atomic<uint32_t> wanted{0};    // the media set up, by bit
        RtpToTs* converter = nullptr;       // the one the sink took, while it lives
    };

    RtpToTs(TransformatPtr rx, TransformatPtr tx, const std::vector<Track>& tracks, std::string muxSdp, Shared* shared)
        : m_rx(std::move(rx)), m_tx(std::move(tx)), m_tracks(tracks), m_muxSdp(std::move(muxSdp)), m_shared(shared) {}
    ~RtpToTs() override {
        if (m_shared->converter == this) m_shared->converter = nullptr;
    }

    int setParameter(const TransformatParameterEx& param) override {
        if (m_rx->setParameter(param) < 0) return -1;
        TransformatParameterEx mux(m_muxSdp.c_str(), 0);
        mux.kind = 3;  // tracks by their position in the description
        if (m_tx->setParameter(mux) < 0) return -1;
        m_shared->converter = this;  // a converter refused here is destroyed by the sink at once
        return 0;
    }
    int putPacket(int mediaIndex, CMediaFrame& packet) override {
        if (mediaIndex < 0 || mediaIndex >= static_cast<int>(m_tracks.size()) ||
            m_tracks[static_cast<size_t>(mediaIndex)].muxIndex < 0)
            return -1;
        if (m_rx->putPacket(mediaIndex, packet) == 1) {
            for (;;) {
                CMediaFrame frame;
                if (m_rx->getPacket(mediaIndex, frame) != 0) break;
                m_held[mediaIndex].push_back(frame);
                ++m_heldCount;
                m_shared->received.fetch_add(1, std::memory_order_relaxed);
            }
            release(false);
        }
        return m_out.empty() ? 0 : 1;
    }
    int getPacket(int, CMediaFrame& frame) override {
        if (m_out.empty()) return -1;
        frame = m_out.front();
        m_out.pop_front();
        return 0;
    }
    // The receive side's figures (the sink's reception statistics read the clock rate).
    int getTrackInfo(int track, TrackInfo& info) override { return m_rx->getTrackInfo(track, info); }
    int setTrack2Channel(int track, unsigned char channel) override { return m_rx->setTrack2Channel(track, channel); }
    int setOption(const char* name, void* value, int length) override { return m_rx->setOption(name, value, length); }
    void destroy() override { delete this; }

    // Everything still waiting, muxed; the TS not yet taken goes to out.
    void flush(std::deque<CMediaFrame>& out) {
        release(true);
        out.swap(m_out);
        m_out.clear();
    }

private:
    void release(bool all) {
        const uint32_t wanted = m_shared->wanted.load(std::memory_order_relaxed);
        while (m_heldCount > 0) {
            int pick = -1;
            bool missing = false;
            for (int i = 0; i < static_cast<int>(m_tracks.size()); ++i) {
                if (m_held[i].empty()) {
                    missing = missing || ((wanted >> i) & 1u);
                    continue;
                }
                if (pick < 0 || m_held[i].front().getPts() < m_held[pick].front().getPts()) pick = i;
            }
            if (missing && !all && m_heldCount < kHoldFrames) return;
            CMediaFrame frame = m_held[pick].front();
            m_held[pick].pop_front();
            --m_heldCount;
            mux(m_tracks[static_cast<size_t>(pick)].muxIndex, frame);
        }
    }
    void mux(int muxIndex, CMediaFrame& frame) {
        if (m_tx->putPacket(muxIndex, frame) != 1) return;
        m_shared->muxed.fetch_add(1, std::memory_order_relaxed);
        for (;;) {
            CMediaFrame ts;
            if (m_tx->getPacket(muxIndex, ts) != 0) break;
            if (ts.size() > 0) m_out.push_back(ts);
        }
    }

    TransformatPtr m_rx, m_tx;
    std::vector<Track> m_tracks;
    std::string m_muxSdp;
    Shared* m_shared;
    std::deque<CMediaFrame> m_held[kMaxMedia];
    size_t m_heldCount = 0;
    std::deque<CMediaFrame> m_out;  // TS of the last packet, until the sink takes it
};

struct SessionDeleter {
    void operator()(CMediaSession* s) const {
        if (s) s->destroy();
    }
};

struct IndChannelDeleter {
    void operator()(CTransportChannelIndepent* c) const {
        if (c) c->destroy();
    }
};

// Two datagram sockets on consecutive ports, the first even (RTP, RTCP); false when none could be had.
bool openPortPair(const std::string& localIp, Norvi::Memory::TSharedPtr<Norvi::Quorvane::CSock>& rtp,
                  Norvi::Memory::TSharedPtr<Norvi::Quorvane::CSock>& rtcp, int* rtpPort) {
    using Norvi::Quorvane::CSockAddrStorage;
    using Norvi::Quorvane::CSockDgram;
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::unique_ptr<CSockDgram> a(new CSockDgram);
        if (a->Open(CSockAddrStorage(localIp.c_str(), 0)) != 0) return false;
        const int port = a->GetLocalAddr().port();
        if (port % 2 != 0 || port >= 65535) continue;
        std::unique_ptr<CSockDgram> b(new CSockDgram);
        if (b->Open(CSockAddrStorage(localIp.c_str(), static_cast<unsigned short>(port + 1))) != 0) continue;
        rtp = Norvi::Memory::TSharedPtr<Norvi::Quorvane::CSock>(a.release());
        rtcp = Norvi::Memory::TSharedPtr<Norvi::Quorvane::CSock>(b.release());
        *rtpPort = port;
        return true;
    }
    return false;
}

class QuietObserver final : public Norvi::Corvalent::IMediaEventObserver {};

// The TS converter's description: the usable media, video first.
std::string muxDescription(std::vector<Track>& tracks) {
    std::string s = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=recorder\r\nt=0 0\r\n";
    int next = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (Track& t : tracks) {
            const bool video = t.codec == Codec::H264 || t.codec == Codec::H265;
            if (t.codec == Codec::None || video != (pass == 0) || t.muxIndex >= 0) continue;
            // One video and one audio stream per file.
            bool taken = false;
            for (const Track& o : tracks)
                if (o.muxIndex >= 0 && (o.codec == Codec::Aac) == (t.codec == Codec::Aac)) taken = true;
            if (taken) continue;
            t.muxIndex = next++;
            if (video) {
                s += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 ";
                s += t.codec == Codec::H265 ? "H265/90000\r\n" : "H264/90000\r\n";
            } else {
                s += "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/" + std::to_string(t.clock) + "/" +
                     std::to_string(t.channels) + "\r\n";
                if (!t.fmtp.empty()) s += "a=fmtp:97 " + t.fmtp + "\r\n";
            }
            s += "a=sendonly\r\na=control:trackID=" + std::to_string(t.muxIndex) + "\r\n";
        }
    }
    return s;
}

}  // namespace

struct Recorder::Impl {
    std::string sdp;
    std::vector<Track> tracks;
    std::string muxSdp;
    std::unique_ptr<TsWriter> writer;
    RtpToTs::Shared shared;

    QuietObserver observer;
    std::unique_ptr<CMediaSession, SessionDeleter> session;
    CTransportChannelInterleave* interleaved = nullptr;
    std::unique_ptr<CTransportChannelIndepent, IndChannelDeleter> udp;  // ours, unlike the interleaved one
    bool configured[kMaxMedia] = {};
    bool started = false;
    bool stopped = false;

    // The data sink's converter for (RTP, TS); null for any other pair.
    ITransformat* makeConverter(int src, int dst) {
        if (src != Norvi::Corvalent::TRANSFORMAT_RTP || dst != Norvi::Corvalent::TRANSFORMAT_TS) return nullptr;
        auto creater = Norvi::Component::createComponentObject<IStreamParseCreater>(
            IStreamParseCreater::interfaceName(), nullptr);
        if (!creater) return nullptr;
        TransformatPtr rx(creater->create(Norvi::Corvalent::TRANSFORMAT_RTP, Norvi::Corvalent::TRANSFORMAT_PRIVATE));
        TransformatPtr tx(creater->create(Norvi::Corvalent::TRANSFORMAT_PRIVATE, Norvi::Corvalent::TRANSFORMAT_TS));
        if (!rx || !tx) return nullptr;
        return new RtpToTs(std::move(rx), std::move(tx), tracks, muxSdp, &shared);
    }
    // The sink's frame procedure: TS for the file.
    void onTs(int, CMediaFrame& ts) {
        if (ts.getBuffer() && ts.size() > 0) writer->append(ts.getBuffer(), ts.size());
    }

    // The session, its data sink and the TS attachment; 0 or -1.
    int openSession() {
        if (session) return 0;
        session.reset(CMediaSession::create(&observer));
        return session ? 0 : -1;
    }
    int createAndAttach() {
        Norvi::Corvalent::MediaCreateInfoRequest create;
        create.flags = kDataIn;
        if (session->createMedia(create) != 0) return -1;
        return session->attach(Norvi::Corvalent::TRANSFORMAT_TS, CMediaSession::FrameProc(this, &Impl::onTs));
    }
    int configure(int i, int rtpChannel) {
        Norvi::Corvalent::MediaConfigInfoRequest c;
        c.mediaIndex = i;
        c.dataDirection = kDirectionReceive;
        c.rtpChannel = static_cast<uint32_t>(rtpChannel);
        c.rtcpChannel = static_cast<uint32_t>(rtpChannel + 1);
        c.pkttype = Norvi::Corvalent::TRANSFORMAT_RTP;
        c.dataSinkTransformatProc = Norvi::Corvalent::TransformatCreateProc(this, &Impl::makeConverter);
        c.param = TransformatParameterEx(sdp.c_str(), 0);
        c.param.kind = 3;  // media by their position in the SDP
        c.need_rtcp = 1;
        Norvi::Corvalent::MediaConfigInfoResponse r;
        if (session->configMedia(c, r) != 0) return -1;
        configured[i] = true;
        shared.wanted.fetch_or(1u << i);
        return 0;
    }
};

Recorder::Recorder(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Recorder::~Recorder() {
    stop();
    m_impl->session.reset();
    m_impl->udp.reset();
    m_impl->writer->close();
}

std::unique_ptr<Recorder> Recorder::create(const std::string& sdp, const std::string& tsPath, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return std::unique_ptr<Recorder>();
    };
    if (sdp.empty() || sdp.size() > kMaxSdp || std::memchr(sdp.data(), 0, sdp.size()))
        return fail("no usable session description");
    CSdpParser parser;
    if (parser.attach(sdp.c_str()) != 0) return fail("the session description cannot be read");
    const int total = parser.getMediaTotal();
    if (total <= 0) return fail("the session description has no media");

    std::unique_ptr<Impl> impl(new Impl);
    impl->sdp = sdp;
    bool usable = false;
    for (int m = 0; m < total && m < kMaxMedia; ++m) {
        Track t;
        if (const char* c = parser.getMediaURLByIndex(m)) t.control = c;
        char name[64] = {};
        parser.getPayloadName(m, 0, name, sizeof(name) - 1);
        if (name[0]) {
            const std::string n = upper(name);
            const int type = parser.getMediaTypeByIndex(m);
            if (type == 1 && n == "H264") t.codec = Codec::H264;
            if (type == 1 && n == "H265") t.codec = Codec::H265;
            if (type == 0 && n == "MPEG4-GENERIC") t.codec = Codec::Aac;
        }
        t.clock = parser.getSampleRate(m);
        if (t.codec == Codec::Aac) {
            const int ch = parser.getAudioChannelTotal(m);
            t.channels = ch > 0 ? ch : 1;
            const char* f = parser.getMediaFmtpByPayload(m, parser.getPayloadType(m, 0));
            if (f) t.fmtp = f;
            if (t.clock <= 0) t.codec = Codec::None;
        }
        usable = usable || t.codec != Codec::None;
        impl->tracks.push_back(t);
    }
    if (!usable) return fail("the session description has no H.264, H.265 or AAC media");
    impl->muxSdp = muxDescription(impl->tracks);

    // The host names the file: it must be new, and not reached through a link.
    const int fd = ::open(tsPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot create '" + tsPath + "': " + std::strerror(errno));
    impl->writer.reset(new TsWriter(fd));

    initCorvalentParseCreaterComponent();
    initCorvalentRtpReceptionStatsComponent();
    return std::unique_ptr<Recorder>(new Recorder(std::move(impl)));
}

int Recorder::trackCount() const { return static_cast<int>(m_impl->tracks.size()); }

std::string Recorder::trackControl(int i) const {
    if (i < 0 || i >= trackCount()) return std::string();
    return m_impl->tracks[static_cast<size_t>(i)].control;
}

bool Recorder::trackUsable(int i) const {
    return i >= 0 && i < trackCount() && m_impl->tracks[static_cast<size_t>(i)].muxIndex >= 0;
}

int Recorder::useInterleaved(CTransportChannelInterleave* channel, const std::vector<int>& rtpChannels) {
    Impl& s = *m_impl;
    if (!channel || s.stopped || s.started || s.udp) return -1;
    if (s.interleaved && s.interleaved != channel) return -1;
    if (rtpChannels.size() > s.tracks.size()) return -1;
    for (size_t i = 0; i < rtpChannels.size(); ++i) {
        const int c = rtpChannels[i];
        // A '$' head carries one byte of channel; RTCP takes the next one.
        if (c < -1 || c > 254) return -1;
        for (size_t j = 0; j < i; ++j)
            if (c >= 0 && rtpChannels[j] >= 0 && (c == rtpChannels[j] || c == rtpChannels[j] + 1 || c + 1 == rtpChannels[j]))
                return -1;
    }
    if (!s.interleaved) {
        if (s.openSession() != 0 || s.session->setTransport(channel, nullptr) != 0 || s.createAndAttach() != 0)
            return -1;
        s.interleaved = channel;
    }
    for (size_t i = 0; i < rtpChannels.size(); ++i) {
        const int c = rtpChannels[i];
        if (c < 0 || s.configured[i] || !trackUsable(static_cast<int>(i))) continue;
        channel->addInterleaveChannel(c);
        channel->addInterleaveChannel(c + 1);
        if (s.configure(static_cast<int>(i), c) != 0) return -1;
    }
    return 0;
}

int Recorder::useUdp(int mediaIndex, const std::string& peerIp, int* serverRtpPort) {
    return useUdp(mediaIndex, peerIp, 0, serverRtpPort);
}

int Recorder::useUdp(int mediaIndex, const std::string& peerIp, int peerRtpPort, int* serverRtpPort) {
    Impl& s = *m_impl;
    if (s.stopped || s.started || s.interleaved || !serverRtpPort || !trackUsable(mediaIndex) ||
        s.configured[mediaIndex] || peerRtpPort < 0 || peerRtpPort > 65534)
        return -1;
    const bool v6 = peerIp.find(':') != std::string::npos;
    if (peerRtpPort > 0 && Norvi::Quorvane::CSockAddrStorage(peerIp.c_str(), 0).isEmpty()) return -1;
    if (!s.udp) {
        s.udp.reset(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeDefault));
        if (!s.udp || s.openSession() != 0 || s.session->setTransport(s.udp.get(), nullptr) != 0 ||
            s.createAndAttach() != 0) {
            s.session.reset();
            s.udp.reset();
            return -1;
        }
    }
    Norvi::Memory::TSharedPtr<Norvi::Quorvane::CSock> rtp, rtcp;
    int port = 0;
    if (!openPortPair(v6 ? "::" : "0.0.0.0", rtp, rtcp, &port)) return -1;
    const char* ip = peerRtpPort > 0 ? peerIp.c_str() : nullptr;
    const int rtpId = 2 * mediaIndex, rtcpId = rtpId + 1;
    if (s.udp->addDataChannel(rtp, rtpId, ip, peerRtpPort, true) != 0) return -1;
    if (s.udp->addDataChannel(rtcp, rtcpId, ip, peerRtpPort > 0 ? peerRtpPort + 1 : 0, true) != 0) {
        s.udp->removeDataChannel(rtpId);
        return -1;
    }
    if (s.configure(mediaIndex, rtpId) != 0) {
        s.udp->removeDataChannel(rtpId);
        s.udp->removeDataChannel(rtcpId);
        return -1;
    }
    *serverRtpPort = port;
    return 0;
}

int Recorder::start() {
    Impl& s = *m_impl;
    if (!s.session || s.stopped) return -1;
    if (s.started) return 0;
    bool any = false;
    for (bool c : s.configured) any = any || c;
    if (!any) return -1;
    Norvi::Corvalent::MediaPlayInfoRequest play;
    play.mediaIndex = -1;
    Norvi::Corvalent::MediaPlayInfoResponse pr;
    if (s.session->getPlayResponseInfo(play, pr) != 0 || s.session->playMedia(play, pr) != 0) return -1;
    s.started = true;
    return 0;
}

void Recorder::stop() {
    Impl& s = *m_impl;
    if (s.stopped) return;
    s.stopped = true;
    if (s.session) {
        // After this no packet reaches the sink: the channel's callback is cleared.
        Norvi::Corvalent::MediaStopInfoRequest stop;
        stop.mediaIndex = -1;
        s.session->stopMedia(stop);
        // Nothing is delivered now: the frames still waiting go to the file too.
        if (s.shared.converter) {
            std::deque<CMediaFrame> rest;
            s.shared.converter->flush(rest);
            for (CMediaFrame& ts : rest) s.onTs(0, ts);
        }
    }
    s.udp.reset();  // the session has let go of it
    s.writer->close();
}

uint64_t Recorder::framesWritten() const { return m_impl->shared.muxed.load(); }
uint64_t Recorder::framesReceived() const { return m_impl->shared.received.load(); }
uint64_t Recorder::bytesWritten() const { return m_impl->writer->written(); }
uint64_t Recorder::bytesDropped() const { return m_impl->writer->dropped(); }

}  // namespace serve
