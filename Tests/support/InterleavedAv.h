#pragma once
// Live audio and video between media sessions over a real loopback TCP
// connection carrying '$'-framed RTP: the interleaved channel on one end, a
// recorder of what the other end read, the sending session of the live clip
// (H.264 on channels 0/1, AAC on 2/3), a receiving session that hands the host
// its rebuilt frames, and GStreamer's decode of our RTP to framemd5.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "support/EncodedSource.h"
#include "support/SessionFakes.h"

namespace corvalent_test {

struct InterleavedChannelDeleter {
    void operator()(Norvi::Corvalent::CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};
using InterleavedChannelPtr =
    std::unique_ptr<Norvi::Corvalent::CTransportChannelInterleave, InterleavedChannelDeleter>;

// The RTSP requests a channel read, kept for the test.
class RtspRequests {
public:
    void onCommand(const Norvi::Corvalent::CMediaFrame& f);
    std::vector<std::string> texts() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

// A channel owning fd, as an RTSP server sets one up: the requests to
// commands, an RTSP separator, channels 0..3. Null on failure.
InterleavedChannelPtr interleavedChannelOn(int fd, RtspRequests& commands);

// Reads a socket on a thread of its own until the peer closes or, once
// stop() is called, the line has been quiet for quietMs.
class SocketRecorder {
public:
    explicit SocketRecorder(int fd);
    ~SocketRecorder();
    SocketRecorder(const SocketRecorder&) = delete;
    SocketRecorder& operator=(const SocketRecorder&) = delete;
    // Everything read.
    std::string stop(int quietMs = 300);

private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    int m_quietMs = 300;
    std::string m_got;
    std::thread m_thread;
};

// The packets of each '$' channel of a byte stream, in order; the RTSP
// messages between them go to *text. False when a frame is cut short or
// something else than a '$' frame or an RTSP message turns up.
bool splitInterleavedStream(const std::string& bytes, std::map<int, std::vector<Bytes>>& packets,
                            std::vector<std::string>* text = nullptr);

// One packet behind its '$' head.
std::string dollarFramed(int channel, const Bytes& packet);

// framemd5 lines of GStreamer's depayload (RFC 4571 file in dir) of RTP as
// our session sends the live clip: H.264 on PT 96, or AAC-hbr on PT 97 at
// 48 kHz mono; decoded by ffmpeg. *log: GStreamer's complaints.
std::vector<std::string> gstDecodeLiveRtp(const std::string& dir, const std::string& name,
                                          const std::vector<Bytes>& packets, bool video, std::string* log = nullptr);

// The same decode of an RFC 4571 stream as it stands. *rc: gst-launch-1.0's
// exit status (no lines unless 0).
std::vector<std::string> gstDecodeRfc4571(const std::string& dir, const std::string& name, const Bytes& stream,
                                          bool video, std::string* log = nullptr, int* rc = nullptr);

// framemd5 lines of ffmpeg's decode of an elementary stream file.
std::vector<std::string> esFramemd5(const std::string& file, const std::string& format);

// Host order for a sending session of the live clip of kind avSdp: create,
// setTransport, createMedia, the description, configMedia of both media
// (RTCP as asked), then beforePlay (keys), play and startStreaming. Null, with
// a test failure, when a step fails. *played: the play answer.
SessionPtr startLiveAvSender(Norvi::Corvalent::CTransportChannel* channel, SourceFactory& factory,
                             Norvi::Corvalent::IMediaEventObserver* observer, bool rtcp,
                             const std::function<bool(Norvi::Corvalent::CMediaSession&)>& beforePlay,
                             Norvi::Corvalent::MediaPlayInfoResponse* played = nullptr);

// The clip through the factory's last source on a thread of its own, in pts
// order, as a live source delivers. paceMs > 0: that pause after every frame
// (a peer reading in real time); else 1 ms each ten frames. The thread reads
// the arguments until joined.
std::thread liveAvDeliverer(SourceFactory& factory, const std::vector<Au>& video, const std::vector<Au>& audio,
                            int paceMs = 0);
// The same, returning when all is delivered.
void deliverLiveAv(SourceFactory& factory, const std::vector<Au>& video, const std::vector<Au>& audio,
                   int paceMs = 0);

// What a receiving session handed its host: the elementary stream of each
// kind of frame (private head removed).
class ReceivedAv {
public:
    void onFrame(int, Norvi::Corvalent::CMediaFrame& frame);
    Bytes video() const;
    Bytes audio() const;
    size_t videoFrames() const;
    size_t audioFrames() const;

private:
    mutable std::mutex m_mutex;
    Bytes m_video, m_audio;
    size_t m_videoFrames = 0, m_audioFrames = 0;
};

// A receiving session for the media of sdp (media i on channels 2i, 2i+1):
// create, setTransport, createMedia, the private-frame attachment, configMedia
// of each media, then beforePlay (keys) and play. Null on failure.
SessionPtr startAvReceiver(Norvi::Corvalent::CTransportChannel* channel, const std::string& sdp, int mediaCount,
                           ReceivedAv& host, Norvi::Corvalent::IMediaEventObserver* observer,
                           const std::function<bool(Norvi::Corvalent::CMediaSession&)>& beforePlay);

}  // namespace corvalent_test
