/*
 * Carries live audio and video across '$'-framed RTP on a socket and checks what arrives. A
 * sending session is fed by a deliverer thread that merges two lists of access units by time. On
 * the far side, either a recorder thread collects the raw bytes, to be split into packets and
 * decoded by GStreamer and ffmpeg, or a receiving session hands rebuilt frames to a collector. The
 * session starters follow a fixed order: transport, media, configuration, keys, play. Objects
 * filled from other threads guard their data with a mutex, or give it out only after a join.
 */
#include "support/InterleavedAv.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Media/MediaSessionImpl.h"
#include "support/Tools.h"

namespace corvalent_test {

using namespace Norvi::Corvalent;

void RtspRequests::onCommand(const CMediaFrame& f) {
    // The callback may run on another thread while the test calls texts(), so both take the lock
    // and texts() returns a copy.
    std::lock_guard<std::mutex> g(m_mutex);
    m_texts.emplace_back(reinterpret_cast<const char*>(f.getBuffer()), f.size());
}

std::vector<std::string> RtspRequests::texts() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_texts;
}

InterleavedChannelPtr interleavedChannelOn(int fd, RtspRequests& commands) {
    InterleavedChannelPtr ch(CTransportChannelInterleave::create());
    if (!ch || ch->setInterleaveChannelSock(fd, true) != 0) {
        // fd is closed here only when no channel was made; once a channel has been handed the
        // descriptor, closing it is left to the channel.
        if (!ch) ::close(fd);
        return InterleavedChannelPtr();
    }
    // The callback keeps the address of commands, so that object must outlive the channel.
    if (ch->setCommandCallback(CTransportChannel::CommandCallback(&commands, &RtspRequests::onCommand)) != 0 ||
        ch->setStreamSeparator(new CRtspSeparator, true) != 0)
        return InterleavedChannelPtr();
    // Two channels for each of two media: 0 and 1 for the first, 2 and 3 for the second.
    for (int c = 0; c < 4; ++c) ch->addInterleaveChannel(c);
    return ch;
}

SocketRecorder::SocketRecorder(int fd) : m_fd(fd) {
    // Started in the body, when the other members are already initialised. From here until the
    // join only this thread touches m_got, which is why it needs no lock.
    m_thread = std::thread([this] {
        char buf[65536];
        auto quiet = std::chrono::steady_clock::now();
        for (;;) {
            // A non-blocking read lets the loop notice m_stop even when the peer sends nothing. A
            // negative result of any kind counts as silence and leads to the 1 ms sleep.
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                m_got.append(buf, static_cast<size_t>(n));
                // Each read restarts the quiet period. With 300 ms, last bytes at t=1000 and
                // stop() at t=1100, reading ends just after t=1300; with stop() at t=2000 it ends
                // at the next empty read.
                quiet = std::chrono::steady_clock::now();
            } else if (n == 0 || (m_stop && std::chrono::steady_clock::now() - quiet >
                                                  std::chrono::milliseconds(m_quietMs))) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
}

SocketRecorder::~SocketRecorder() { stop(); }

std::string SocketRecorder::stop(int quietMs) {
    if (m_thread.joinable()) {
        // Must be stored before m_stop: the thread reads this plain int only after it has seen the
        // atomic flag set, which makes the new value visible to it.
        m_quietMs = quietMs;
        m_stop = true;
        m_thread.join();
    }
    // Read after the join, so the text is complete. A further call finds nothing to join, ignores
    // quietMs and returns the same text.
    return m_got;
}

// Both outputs are appended to, never cleared, and on a false return they keep what was split
// before the bad spot.
bool splitInterleavedStream(const std::string& got, std::map<int, std::vector<Bytes>>& packets,
                            std::vector<std::string>* text) {
    size_t i = 0;
    while (i < got.size()) {
        if (got[i] == '$') {
            if (i + 4 > got.size()) return false;
            // The length is big-endian and excludes the four-byte head: bytes 01 2C mean 300, so
            // the next item starts 304 bytes on.
            const size_t len = (size_t(uint8_t(got[i + 2])) << 8) | uint8_t(got[i + 3]);
            if (i + 4 + len > got.size()) return false;
            packets[uint8_t(got[i + 1])].emplace_back(got.begin() + long(i + 4), got.begin() + long(i + 4 + len));
            i += 4 + len;
        } else {
            // A response begins with RTSP/, while a request is known by the version that closes
            // its request line.
            if (got.compare(i, 5, "RTSP/") != 0 && got.find(" RTSP/1.0\r\n", i) == std::string::npos) return false;
            const size_t end = got.find("\r\n\r\n", i);
            if (end == std::string::npos) return false;
            if (text) text->push_back(got.substr(i, end + 4 - i));
            // The next item is expected right after the blank line, so messages must come without
            // a body.
            i = end + 4;
        }
    }
    return true;
}

std::string dollarFramed(int channel, const Bytes& p) {
    // Filled with '$' four times; the first stays as the marker and the rest are overwritten. 300
    // bytes on channel 2 give 24 02 01 2C in hex. The length has 16 bits, so a packet may hold at
    // most 65535 bytes.
    std::string out(4, '$');
    out[1] = static_cast<char>(channel);
    out[2] = static_cast<char>(p.size() >> 8);
    out[3] = static_cast<char>(p.size());
    out.append(p.begin(), p.end());
    return out;
}

std::vector<std::string> gstDecodeLiveRtp(const std::string& dir, const std::string& name,
                                          const std::vector<Bytes>& packets, bool video, std::string* log) {
    Bytes file;
    for (const Bytes& p : packets) {
        // RFC 4571 puts a two-byte big-endian length before each packet; without it rtpstreamdepay
        // could not find where packets end in the file.
        file.push_back(static_cast<uint8_t>(p.size() >> 8));
        file.push_back(static_cast<uint8_t>(p.size()));
        file.insert(file.end(), p.begin(), p.end());
    }
    return gstDecodeRfc4571(dir, name, file, video, log);
}

std::vector<std::string> gstDecodeRfc4571(const std::string& dir, const std::string& name, const Bytes& stream,
                                          bool video, std::string* log, int* rc) {
    const std::string rtp = dir + "/" + name + ".rtp";
    writeFile(rtp, stream);
    // The file holds packets only, so the caps must supply what an SDP would: payload type, clock
    // rate and, for AAC, the config and the AU header layout (13 size bits plus 3 index bits, 16
    // per unit).
    const std::string caps =
        video ? "'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96' ! "
                "rtpstreamdepay ! rtph264depay ! h264parse ! video/x-h264,stream-format=byte-stream"
              : "'application/x-rtp-stream,media=audio,clock-rate=48000,encoding-name=MPEG4-GENERIC,payload=97,"
                "mode=(string)AAC-hbr,config=(string)1188,sizelength=(string)13,indexlength=(string)3,"
                "indexdeltalength=(string)3,streamtype=(string)5' ! rtpstreamdepay ! rtpmp4gdepay ! aacparse ! "
                "audio/mpeg,stream-format=adts";
    const std::string out = dir + "/" + name + (video ? ".h264" : ".aac");
    int status = 0;
    const std::string gst = runExit("timeout -k 5 60 gst-launch-1.0 -q filesrc location='" + rtp + "' ! " + caps +
                                        " ! filesink location='" + out + "' 2>&1",
                                    &status);
    // Log and status are handed out before the failure return, so a caller can still see why the
    // result is empty.
    if (log) *log = gst;
    if (rc) *rc = status;
    if (status != 0) return {};
    return esFramemd5(out, video ? "h264" : "aac");
}

std::vector<std::string> esFramemd5(const std::string& file, const std::string& format) {
    // Neither the exit status nor the error text is kept, so a failed decode shows only as missing
    // hashes.
    return frameHashes(
        runExit("timeout -k 5 60 ffmpeg -nostdin -v error -f " + format + " -i '" + file + "' -f framemd5 - 2>/dev/null"));
}

SessionPtr startLiveAvSender(CTransportChannel* channel, SourceFactory& factory, IMediaEventObserver* observer,
                             bool rtcp, const std::function<bool(CMediaSession&)>& beforePlay,
                             MediaPlayInfoResponse* played) {
    SessionPtr s(CMediaSession::create(observer));
    if (!s || s->setTransport(channel, nullptr) != 0) {
        // ADD_FAILURE rather than ASSERT, which cannot be used in a function that returns a value.
        ADD_FAILURE() << "session or transport";
        return SessionPtr();
    }
    MediaCreateInfoRequest create;
    create.flags = kDataOut;
    create.dataSourceType = 0;
    create.dataSourceId = "interleaved-av";
    create.liveStreamCreateProc = factory.proc();
    if (s->createMedia(create) != 0 || !factory.last) {
        ADD_FAILURE() << "createMedia";
        return SessionPtr();
    }
    // The source exists only once createMedia has run the factory's proc, and the description must
    // come from it before the media are configured.
    factory.last->emit(0, avSdp("live"));
    for (int i = 0; i < 2; ++i) {
        MediaConfigInfoRequest c = mediaConfigRequest(i, kDirectionSend, 2, static_cast<uint32_t>(2 * i), rtcp ? 1 : 0);
        MediaConfigInfoResponse r;
        if (s->configMedia(c, r) != 0) {
            ADD_FAILURE() << "configMedia " << i;
            return SessionPtr();
        }
    }
    if (beforePlay && !beforePlay(*s)) {
        ADD_FAILURE() << "keys";
        return SessionPtr();
    }
    MediaPlayInfoResponse pr;
    if (playAllMedia(*s, pr) != 0 || s->startStreaming(CMediaSession::FrameProc()) != 0) {
        ADD_FAILURE() << "play";
        return SessionPtr();
    }
    if (played) *played = pr;
    return s;
}

std::thread liveAvDeliverer(SourceFactory& factory, const std::vector<Au>& video, const std::vector<Au>& audio,
                            int paceMs) {
    return std::thread([&factory, &video, &audio, paceMs] {
        size_t v = 0, a = 0, n = 0;
        while (v < video.size() || a < audio.size()) {
            // Merges by pts, video first on a tie, and drains the other list once one ends. Video
            // at 0, 40 and audio at 0, 21, 42 go out as V0, A0, A21, V40, A42.
            const bool takeVideo = a >= audio.size() || (v < video.size() && video[v].ptsMs <= audio[a].ptsMs);
            // Type 'I' makes privateFrame add resolution and frame rate. Sequence numbers start at
            // 1 and run separately for each medium.
            CMediaFrame f = takeVideo ? privateFrame(video[v].key ? 'I' : 'P', 2, video[v].data, video[v].ptsMs,
                                                     static_cast<int>(v + 1))
                                      : privateFrame('A', 26, audio[a].data, audio[a].ptsMs, static_cast<int>(a + 1));
            factory.last->deliver(takeVideo ? 0 : 1, f);
            takeVideo ? ++v : ++a;
            if (paceMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
            else if (++n % 10 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

void deliverLiveAv(SourceFactory& factory, const std::vector<Au>& video, const std::vector<Au>& audio, int paceMs) {
    liveAvDeliverer(factory, video, audio, paceMs).join();
}

void ReceivedAv::onFrame(int, CMediaFrame& f) {
    int dataLen = 0;
    const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
    // Added in 64 bits so that the sum cannot wrap around an int. A frame dropped here is not
    // counted either.
    if (head <= 0 || static_cast<uint64_t>(head) + static_cast<uint64_t>(dataLen) > f.size()) return;
    std::lock_guard<std::mutex> g(m_mutex);
    // Whatever is not type 'A' goes to the video stream.
    const bool audio = f.getType() == 'A';
    Bytes& es = audio ? m_audio : m_video;
    es.insert(es.end(), f.getBuffer() + head, f.getBuffer() + head + dataLen);
    ++(audio ? m_audioFrames : m_videoFrames);
}

// Each getter locks on its own, so bytes and frame counts fetched while frames still arrive may
// belong to different moments.
Bytes ReceivedAv::video() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_video;
}
Bytes ReceivedAv::audio() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_audio;
}
size_t ReceivedAv::videoFrames() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_videoFrames;
}
size_t ReceivedAv::audioFrames() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_audioFrames;
}

SessionPtr startAvReceiver(CTransportChannel* channel, const std::string& sdp, int mediaCount, ReceivedAv& host,
                           IMediaEventObserver* observer, const std::function<bool(CMediaSession&)>& beforePlay) {
    SessionPtr s(CMediaSession::create(observer));
    if (!s || s->setTransport(channel, nullptr) != 0) {
        ADD_FAILURE() << "session or transport";
        return SessionPtr();
    }
    MediaCreateInfoRequest create;
    create.flags = kDataIn;
    if (s->createMedia(create) != 0 ||
        s->attach(TRANSFORMAT_PRIVATE, CMediaSession::FrameProc(&host, &ReceivedAv::onFrame)) != 0) {
        ADD_FAILURE() << "createMedia or attach";
        return SessionPtr();
    }
    for (int i = 0; i < mediaCount; ++i) {
        MediaConfigInfoRequest c;
        c.mediaIndex = i;
        c.dataDirection = kDirectionReceive;
        c.rtpChannel = static_cast<uint32_t>(2 * i);
        c.rtcpChannel = static_cast<uint32_t>(2 * i + 1);
        c.pkttype = TRANSFORMAT_RTP;
        c.param = TransformatParameterEx(sdp.c_str(), 0);
        c.param.kind = 3;  // media by their position in the description
        c.need_rtcp = 0;
        MediaConfigInfoResponse r;
        if (s->configMedia(c, r) != 0) {
            ADD_FAILURE() << "configMedia " << i;
            return SessionPtr();
        }
    }
    if (beforePlay && !beforePlay(*s)) {
        ADD_FAILURE() << "keys";
        return SessionPtr();
    }
    MediaPlayInfoResponse pr;
    if (playAllMedia(*s, pr) != 0) {
        ADD_FAILURE() << "play";
        return SessionPtr();
    }
    return s;
}

}  // namespace corvalent_test
