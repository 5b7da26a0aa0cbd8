#pragma once
// RTP packets from independent senders, as the receive-side interop tests
// take them: GStreamer payloaders written per RFC 4571 by rtpstreampay, and
// ffmpeg's RTP muxer captured per packet on a loopback socket; and ffmpeg's
// decode of what we put back together; and the one road from such packets to
// frames, our depacketiser.
#include <cstdint>
#include <string>
#include <vector>

namespace corvalent_test {

// What the receiver is told about a stream, as an SDP would tell it.
struct RtpStream {
    int enc = 0;             // RtpEncType
    int pt = -1;             // -1: any payload type
    uint32_t clock = 90000;  // RTP clock: the video clock or the audio rate
    uint32_t channels = 1;
    std::vector<uint8_t> vorbisConfig;  // RFC 5215 packed configuration
};

struct RtpFrame {
    std::vector<uint8_t> data;
    int64_t pts = 0;  // ms from the first packet
    int type = 0;     // frame type code
};

// What the depacketiser learnt from the stream by its end.
struct RtpStreamFacts {
    int width = 0, height = 0;
};

// Received RTP packets, in arrival order, through CRtp2Frame as its owner
// drives it: every frame ready is taken (and every further one of the same
// packets, FramePending) before the packet not taken is put again, and the
// frame under way at the end comes out by FlushFrame. A failure of the
// depacketiser is a test failure.
std::vector<RtpFrame> depacketise(const std::vector<std::vector<uint8_t>>& packets, const RtpStream& s,
                                  RtpStreamFacts* facts = nullptr);

// Whole RTP packets of an RFC 4571 stream (16-bit big-endian length, packet),
// in order; a cut record at the end is left out.
std::vector<std::vector<uint8_t>> readRfc4571(const std::vector<uint8_t>& file);

// The source file through `filesrc ! <elements> ! rtpstreampay ! filesink`
// (60 s at most); the packets, and *ok whether gst-launch-1.0 exited 0.
// rtp.bin in dir holds the stream.
std::vector<std::vector<uint8_t>> gstRtpPackets(const std::string& src, const std::string& elements,
                                                const std::string& dir, bool* ok);

// ffmpeg's framemd5 of the decode of a file read with the given input
// options (such as "-f h264"), the comment lines left out; empty on failure.
std::string decodeFramemd5(const std::string& file, const std::string& inputOptions);

// The RTP packets ffmpeg sends for `ffmpeg <args> -f rtp rtp://127.0.0.1:P`,
// P a UDP socket of ours bound to port 0 on loopback (its RTCP goes to a
// second one and is left out), read while ffmpeg runs. ffmpeg runs in a
// process group of its own, ended by its id after timeoutSec. *ok: ffmpeg
// exited 0 in time.
std::vector<std::vector<uint8_t>> ffmpegRtpPackets(const std::string& args, int timeoutSec, bool* ok);

} // namespace corvalent_test
