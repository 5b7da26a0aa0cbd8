#pragma once
// The record side of corvalent-serve: a stream pushed to the server (ANNOUNCE,
// SETUP, RECORD) comes in through a CMediaSession's receive road and is written,
// muxed as MPEG-TS, to a file. Uses only the library's exported interface.
//
// The session's data sink converts RTP to TS through one converter of ours:
// the library's RTP receive converter (RTP to private frames) followed by its
// TS send converter (private frames to TS). What comes out is handed to a
// writer thread, so neither the reactor nor a peer ever waits on the disk.
//
// Media are numbered by their position in the SDP (at most 8); those that are
// not H.264, H.265 or AAC are kept in the numbering but not received.
//
// Thread contract: create, the use* calls, start and stop come from the
// host's control thread, one at a time; framesWritten and bytesWritten may be
// read from any thread. The receive road runs on the transport's threads and
// never calls back into the host.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Norvi {
namespace Corvalent {
class CTransportChannelInterleave;
class CTransportChannelIndepent;
}
}  // namespace Norvi

namespace serve {

class Recorder {
public:
    // Null and *error set when the SDP has no usable media or the file cannot be opened.
    // The file is created new (an existing one, or a link, is refused): the
    // host names it, never the peer.
    static std::unique_ptr<Recorder> create(const std::string& sdp, const std::string& tsPath, std::string* error);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    int trackCount() const;
    std::string trackControl(int i) const;  // a=control of media i ("trackID=0" ...)
    // Media i will be received (H.264, H.265 or AAC).
    bool trackUsable(int i) const;
    // TCP: the client's RTSP connection carries '$' frames; the recorder's session receives them through
    // this interleaved channel (already bound to the connection by the server); channels 2i/2i+1 per media i.
    // rtpChannels[i] is media i's RTP channel (its RTCP the next one), -1 for a media not set up.
    // 0, or -1 when the channel or a channel number is refused. The channel must
    // already read (its command callback set before its separator), and it must
    // outlive stop: stop takes the session off it.
    int useInterleaved(Norvi::Corvalent::CTransportChannelInterleave* channel, const std::vector<int>& rtpChannels);
    // UDP: receive media i on local ports (rtp, rtp+1) chosen by the recorder; returns them for the SETUP reply.
    // 0, or -1 (media not usable or set up already, TCP in use, no ports).
    // Without the peer's ports datagrams are taken from any sender.
    int useUdp(int mediaIndex, const std::string& peerIp, int* serverRtpPort);
    // The same, knowing the peer's RTP port (its RTCP the next): only the
    // peer's datagrams are taken, and receiver reports go back to it.
    int useUdp(int mediaIndex, const std::string& peerIp, int peerRtpPort, int* serverRtpPort);
    int start();  // RECORD; 0 or -1
    void stop();  // TEARDOWN or connection lost; flushes the file. Idempotent.

    uint64_t framesWritten() const;   // frames muxed into the file
    // Frames rebuilt from the packets; a few wait to be muxed in time order
    // across the media, and stop writes those too.
    uint64_t framesReceived() const;
    uint64_t bytesWritten() const;   // TS bytes in the file
    // TS bytes dropped because the disk did not keep up or a write failed.
    uint64_t bytesDropped() const;

    struct Impl;

private:
    explicit Recorder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace serve
