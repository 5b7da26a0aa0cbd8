#pragma once
// RTP packets from independent senders, as the receive-side interop tests
// take them: GStreamer payloaders written per RFC 4571 by rtpstreampay, and
// ffmpeg's RTP muxer captured per packet on a loopback socket; and ffmpeg's
// decode of what we put back together.
#include <cstdint>
#include <string>
#include <vector>

namespace corvalent_test {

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
