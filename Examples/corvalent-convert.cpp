// corvalent-convert: a small host of the library. It reads an H.264 or H.265
// Annex-B file and optionally an AAC ADTS file, makes private frames of them
// and converts those through the library's converter into TS, PS, RTP, PS or
// TS over RTP, RTP per JT/T 1078 or RTP of whole private frames.
//
// TS, PS and JT/T 1078 go into the output file as they come. The RTP kinds
// are written framed per RFC 4571 (a 2-byte length before every packet), one
// file per media (OUT.video.rtp, OUT.audio.rtp) with OUT.sdp describing them.
//
// The inputs are streamed: read in large blocks into a bounded window, cut at
// start codes / ADTS headers in place and copied once, into the private frame.
// Pictures go to the converter in decoding order; their times follow the
// presentation order, from the picture order counts of the slice headers, so
// streams with B-frames keep their timing.
//
// With --from rtp it goes the other way: the RFC 4571 files beside an SDP
// (as --to rtp writes them) through the library's receive converter back
// into frames, written as elementary streams (--to es) or converted on into
// any of the kinds above. --from ts and --from jt1078 read a TS file or a
// file of JT/T 1078 packets (as --to jt1078 writes it) back into elementary
// streams. --audio alone makes audio-only output.
//
// Without arguments it converts the bundled sample clip into every kind in a
// temporary folder, then receives the RTP it wrote and checks that the
// elementary streams come back as they went in.
//
// Uses only the exported interface of libcorvalent.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Media/Transformat.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Component.h"
#include "Ostrel/LogFilter.h"
#include "demo/AnnexBInput.h"
#include "demo/PictureOrder.h"

using Norvi::Corvalent::CMediaFrame;
using Norvi::Corvalent::CQVFrame;
using Norvi::Corvalent::IStreamParseCreater;
using Norvi::Corvalent::ITransformat;
using Norvi::Corvalent::TrackInfo;
using Norvi::Corvalent::TransformatParameterEx;
using Bytes = std::vector<uint8_t>;
using corvalent_demo::InputFile;
using corvalent_demo::kNone;
using corvalent_demo::kReadBlock;
using corvalent_demo::NalScanner;
using corvalent_demo::PocCounter;
using corvalent_demo::VideoCodec;

namespace {

// Turns elementary streams into transport formats and back through the library's converters. On
// the way out, the readers cut the input into pictures and ADTS frames, FrameMaker wraps each one
// as a private frame, VideoStream gives pictures their times, and convert interleaves both streams
// by time into one converter and writes what it hands back. On the way in, receive merges the RTP
// files by timestamp and receiveFile reads a TS or JT/T 1078 file; both push packets into a
// receive converter and drain its frames. A converter follows one protocol throughout: options
// first, then the stream description, then putPacket, where a result of 1 means getPacket is
// called until it returns non-zero. Input bytes stay in a sliding window, so a unit must be copied
// before its reader is asked for the next one. main checks the arguments and picks the path.
const char* kProg = "corvalent-convert";

// ---- output kinds ----

enum class Framing { File, RtpPerMedia, RtpSingle };

// dstType picks the converter. framing decides how many files are opened, whether packets get a
// length in front and whether an SDP is written beside them.
struct Kind {
    const char* name;
    int dstType;  // TransformatPacketType
    Framing framing;
    const char* ext;  // file name ending used by the no-argument run
    const char* unit; // what a packet is for the summary
};

// jt1078 is a File kind although it carries RTP-like packets: they are written back to back with
// no length in front and no SDP. For the RTP kinds ext is a stem, so the sample run makes names
// such as sample-rtp.video.rtp.
const Kind kKinds[] = {
    {"ts", Norvi::Corvalent::TRANSFORMAT_TS, Framing::File, ".ts", "TS packets"},
    {"ps", Norvi::Corvalent::TRANSFORMAT_PS, Framing::File, ".ps", "PS packs"},
    {"rtp", Norvi::Corvalent::TRANSFORMAT_RTP, Framing::RtpPerMedia, "-rtp", "RTP packets"},
    {"ps-rtp", Norvi::Corvalent::TRANSFORMAT_PS_OVER_RTP, Framing::RtpSingle, "-ps-rtp", "RTP packets"},
    {"ts-rtp", Norvi::Corvalent::TRANSFORMAT_TS_OVER_RTP, Framing::RtpSingle, "-ts-rtp", "RTP packets"},
    {"jt1078", Norvi::Corvalent::TRANSFORMAT_RTP_JT1078, Framing::File, ".jt1078", "JT/T 1078 frames"},
    {"private", Norvi::Corvalent::TRANSFORMAT_RTP_ADAPTER, Framing::RtpPerMedia, "-private", "RTP packets"},
};

// The match is exact and case-sensitive. The result points into the static table, and nullptr
// stands for an unknown name.
const Kind* findKind(const std::string& name) {
    for (const Kind& k : kKinds)
        if (name == k.name) return &k;
    return nullptr;
}

// ---- video input ----

struct NalRef {
    // An offset from the start of the stream, not a pointer, because the window may move its bytes
    // when more is read. VideoReader::at turns it into a pointer when the bytes are needed.
    uint64_t begin;
    uint32_t len;
};

// One access unit, its NAL units (delimiters left out: the multiplexers write
// their own) still in the input window.
struct AccessUnit {
    std::vector<NalRef> nals;
    bool key = false;
    bool picture = false;
    // The exact payload size FrameMaker::video allocates and fills. NAL units of 10 and 20 bytes
    // give 4 + 10 + 4 + 20 = 38.
    size_t bytes = 0;  // each NAL unit behind 00 00 00 01
};

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// H.265 streams open with a VPS, SPS, PPS, delimiter or SEI, whose headers
// are no valid H.264 header with the same first byte.
bool looksLikeH265(const uint8_t* p, size_t len) {
    // A VPS head of 40 01 gives type 32, layer 0 and a non-zero temporal id, so it passes. An
    // H.264 SPS starting with 67 would read as type 51 and is turned down.
    if (len < 2) return false;
    const int type = (p[0] >> 1) & 0x3F;
    const bool layer0 = (p[0] & 1) == 0 && (p[1] >> 3) == 0;
    const bool tid = (p[1] & 7) != 0;
    return (type == 32 || type == 33 || type == 34 || type == 35 || type == 39) && layer0 && tid;
}

// Cuts an Annex-B stream into access units: a unit starts at a delimiter, or
// at a parameter set, SEI or first slice after the previous unit's picture.
class VideoReader {
public:
    // keepEmpty: units without a picture are given out too.
    VideoReader(InputFile& f, VideoCodec c, bool keepEmpty = false)
        : m_f(f), m_scan(f), m_h265(c == VideoCodec::H265), m_keepEmpty(keepEmpty) {}

    // The pointer holds until the window moves, that is until the next call of next().
    const uint8_t* at(uint64_t pos) const { return m_f.at(pos); }
    bool foundStartCode() const { return m_scan.foundStartCode(); }
    size_t nalCount() const { return m_nals; }
    size_t badCount() const { return m_bad; }

    // The next unit; its bytes stay in the window until the next call. False
    // at the end (err empty) or on a read error.
    bool next(AccessUnit& out, std::string& err) {
        for (;;) {
            uint64_t b = 0, e = 0;
            // Everything from the first NAL unit of the unit being built must stay in the window,
            // since the unit holds offsets and no copies. With nothing pending, the end of the
            // last NAL unit is enough. Doing this at the top of the loop is also what lets go of
            // the unit handed out by the previous call.
            m_scan.keepFrom(m_cur.nals.empty() ? m_lastEnd : m_cur.nals.front().begin);
            // No later NAL unit closes the last access unit, so it is given out here when the
            // scanner reaches the end. m_cur is empty afterwards, and the following call returns
            // false with err empty.
            if (!m_scan.next(b, e, err)) {
                if (!err.empty()) return false;
                if (m_cur.nals.empty()) return false;
                out = std::move(m_cur);
                m_cur = AccessUnit();
                if (out.picture || m_keepEmpty) return true;
                continue;  // stray parameter sets at the end
            }
            m_lastEnd = e;
            ++m_nals;
            const uint8_t* p = m_f.at(b);
            const size_t len = static_cast<size_t>(e - b);
            // The top bit must be zero in both codecs. The length limits cover the bytes read
            // below: H.265 has a two-byte head and its first-slice flag in byte 2, H.264 has a
            // one-byte head and needs byte 1. probeVideo weighs the bad count against the total to
            // tell a wrong codec.
            if ((p[0] & 0x80) || (m_h265 && len < 3) || (!m_h265 && len < 2)) {
                ++m_bad;
                continue;
            }
            bool delimiter = false, paramOrSei = false, vcl = false, firstSlice = false, key = false;
            if (m_h265) {
                const int t = (p[0] >> 1) & 0x3F;
                delimiter = t == 35;
                // VPS, SPS, PPS, prefix SEI and the reserved and unspecified types that the
                // standard lets open an access unit. A suffix SEI, type 40, is missing on purpose
                // of the rule: it belongs to the picture before it.
                paramOrSei = t == 32 || t == 33 || t == 34 || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
                vcl = t <= 31;
                // The top bit of byte 2 is first_slice_segment_in_pic_flag, so further slices of
                // the same picture do not start a new unit.
                firstSlice = vcl && (p[2] & 0x80);
                // Types 16 to 21 are the random access pictures (BLA, IDR and CRA), where decoding
                // can start.
                key = t >= 16 && t <= 21;
            } else {
                const int t = p[0] & 0x1F;
                // Type 0 and the types from 24 up are unspecified in H.264 and do not belong in a
                // plain byte stream, so they count as signs of a wrong codec.
                if (t == 0 || t > 23) {
                    ++m_bad;
                    continue;
                }
                delimiter = t == 9;
                paramOrSei = t == 6 || t == 7 || t == 8 || t == 13 || t == 14 || t == 15;
                vcl = t == 1 || t == 5;
                // The slice head starts with first_mb_in_slice in Exp-Golomb code, where a leading
                // 1 bit means 0. A set top bit therefore marks the first slice of a picture.
                firstSlice = vcl && (p[1] & 0x80);
                key = t == 5;
            }
            // Parameter sets and SEI open a unit only once the current one has a picture. In SPS,
            // PPS, IDR, SEI, P the first three stay together and the SEI starts the second unit,
            // which then takes the P slice.
            const bool startsNew = delimiter || (m_cur.picture && (paramOrSei || firstSlice));
            AccessUnit done;
            const bool finished = startsNew && !m_cur.nals.empty();
            // The finished unit is moved aside before the current NAL unit is stored, because that
            // NAL unit already belongs to the next one.
            if (finished) {
                done = std::move(m_cur);
                m_cur = AccessUnit();
            }
            if (!delimiter) {
                m_cur.nals.push_back({b, static_cast<uint32_t>(len)});
                m_cur.bytes += 4 + len;
                if (vcl) m_cur.picture = true;
                if (key) m_cur.key = true;
            }
            // Units without a picture (stray parameter sets) are dropped.
            if (finished && (done.picture || m_keepEmpty)) {
                out = std::move(done);
                return true;
            }
        }
    }

private:
    // Held by reference and shared with the scanner, so the file object has to outlive the reader.
    InputFile& m_f;
    NalScanner m_scan;
    bool m_h265;
    bool m_keepEmpty;
    AccessUnit m_cur;
    uint64_t m_lastEnd = 0;
    size_t m_nals = 0, m_bad = 0;
};

// Filled by probeVideo. In receive() just the codec is known and the other fields stay empty.
struct VideoInfo {
    std::string path;
    VideoCodec codec = VideoCodec::H264;
    unsigned int width = 0;
    unsigned int height = 0;
    // Stored without start codes, as the base64 fields of an SDP need them.
    Bytes vps, sps, pps;  // first parameter sets, for the SDP
};

const char* codecName(VideoCodec c) { return c == VideoCodec::H265 ? "H.265" : "H.264"; }

// Looks at the head of the stream (up to 16 MB): parameter sets, picture size,
// and that it is the codec asked for.
enum class Probe { Ok, NotAnnexB, NotCodec, NoSps, BadSps, NoPicture, Error };

// Reads the head of the file with a reader of its own. keepEmpty is set so that a stream of
// parameter sets without pictures is still seen and can be reported as NoPicture instead of
// looking empty.
Probe probeVideo(const std::string& path, VideoCodec codec, VideoInfo& v, std::string& err) {
    InputFile f;
    if (!f.open(path, err)) return Probe::Error;
    VideoReader r(f, codec, true);
    const bool h265 = codec == VideoCodec::H265;
    v = VideoInfo();
    v.path = path;
    v.codec = codec;
    AccessUnit u;
    size_t pictures = 0;
    while (r.next(u, err)) {
        for (const NalRef& n : u.nals) {
            const uint8_t* p = r.at(n.begin);
            const int t = h265 ? (p[0] >> 1) & 0x3F : p[0] & 0x1F;
            Bytes* slot = h265 ? (t == 32 ? &v.vps : t == 33 ? &v.sps : t == 34 ? &v.pps : nullptr)
                               : (t == 7 ? &v.sps : t == 8 ? &v.pps : nullptr);
            // The first set of each kind wins; later ones do not replace it.
            if (slot && slot->empty()) slot->assign(p, p + n.len);
        }
        if (u.picture) ++pictures;
        // Reading goes on to 64 NAL units even when the parameter sets come at once, so that the
        // share of bad ones below rests on more than a handful. The second limit stops a stream
        // that never shows its parameter sets.
        const bool enough = !v.sps.empty() && !v.pps.empty() && (!h265 || !v.vps.empty()) && r.nalCount() >= 64;
        if (enough || f.end() > (16u << 20)) break;
    }
    if (!err.empty()) return Probe::Error;
    // The checks run from general to specific, so the message names the most basic thing that is
    // wrong. Without any start code the codec does not matter.
    if (!r.foundStartCode()) {
        err = "'" + path + "' is no Annex-B stream (no start code found)";
        return Probe::NotAnnexB;
    }
    // More than half bad means the wrong codec: 33 of 64 fails, 32 of 64 passes. A stream that
    // shows neither a picture nor an SPS is judged the same way.
    if (r.badCount() * 2 > r.nalCount() || (pictures == 0 && v.sps.empty())) {
        err = "'" + path + "' is no " + std::string(codecName(codec)) + " Annex-B stream";
        return Probe::NotCodec;
    }
    if (v.sps.empty()) {
        err = "'" + path + "' has no sequence parameter set";
        return Probe::NoSps;
    }
    if (pictures == 0) {
        err = "'" + path + "' holds parameter sets but no picture";
        return Probe::NoPicture;
    }
    if (h265) {
        // The H.265 analyser gets the SPS with its emulation prevention bytes taken out. Removing
        // bytes cannot make it longer, so a buffer of the SPS size is enough. The H.264 analyser
        // below is given the NAL unit as it stands.
        std::vector<uint8_t> rbsp(v.sps.size());
        Norvi::Corvalent::RbspBuffer out{rbsp.data(), 0, static_cast<uint32_t>(rbsp.size())};
        if (emulated_prevention(v.sps.data(), static_cast<int>(v.sps.size()), &out) != 0 ||
            corvalent_stmp_H265Analyse(rbsp.data(), static_cast<int>(out.len), &v.width, &v.height, nullptr,
                                       nullptr) != 0) {
            err = "'" + path + "': the H.265 sequence parameter set cannot be read";
            return Probe::BadSps;
        }
    } else {
        unsigned int rate = 0, mbsOnly = 0;
        if (corvalent_stmp_H264Analyse(v.sps.data(), static_cast<int>(v.sps.size()), &v.width, &v.height, &rate,
                                       &mbsOnly) < 0) {
            err = "'" + path + "': the H.264 sequence parameter set cannot be read";
            return Probe::BadSps;
        }
    }
    return Probe::Ok;
}

// The codec comes from --codec, else the file name, else the stream. A stream
// that turns out to be the other codec is reported as what it is.
bool openVideo(const std::string& path, const std::string& asked, VideoInfo& v, std::string& err) {
    VideoCodec codec;
    bool fromName = false;
    if (asked == "h265" || asked == "h264") {
        // An explicit --codec outranks the name. fromName stays false in that case, so the error
        // text does not suggest renaming the file.
        codec = asked == "h265" ? VideoCodec::H265 : VideoCodec::H264;
    } else if (endsWith(path, ".h265") || endsWith(path, ".hevc") || endsWith(path, ".265")) {
        codec = VideoCodec::H265;
        fromName = true;
    } else if (endsWith(path, ".h264") || endsWith(path, ".264") || endsWith(path, ".avc")) {
        codec = VideoCodec::H264;
        fromName = true;
    } else {
        InputFile f;
        if (!f.open(path, err)) return false;
        // Without a usable ending, the first NAL unit decides. If there is none, H.264 is assumed
        // and probeVideo then reports the missing start code.
        NalScanner s(f);
        uint64_t b = 0, e = 0;
        codec = s.next(b, e, err) && looksLikeH265(f.at(b), static_cast<size_t>(e - b)) ? VideoCodec::H265
                                                                                          : VideoCodec::H264;
        if (!err.empty()) return false;
    }
    const Probe p = probeVideo(path, codec, v, err);
    if (p == Probe::Ok) return true;
    // The second probe serves the error message alone: the call fails either way, even if the
    // other codec fits. NotAnnexB, NoPicture and Error are left as they are.
    if (p == Probe::NotCodec || p == Probe::NoSps || p == Probe::BadSps) {
        const VideoCodec other = codec == VideoCodec::H265 ? VideoCodec::H264 : VideoCodec::H265;
        VideoInfo alt;
        // Kept apart from err, so that the first probe's message stays when the other codec does
        // not fit either.
        std::string altErr;
        if (probeVideo(path, other, alt, altErr) == Probe::Ok) {
            err = "'" + path + "' holds an " + codecName(other) + " stream, not " + codecName(codec) + " (" +
                  std::to_string(alt.width) + "x" + std::to_string(alt.height) + "): give --codec " +
                  (other == VideoCodec::H265 ? "h265" : "h264") +
                  (fromName ? std::string(" or name it ") + (other == VideoCodec::H265 ? ".h265" : ".h264") : "");
        }
    }
    return false;
}

// ---- audio input ----

const int kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                            16000, 12000, 11025, 8000,  7350,  0,     0,     0};

struct AudioInfo {
    std::string path;
    int sampleRate = 0;
    int channels = 0;
    // The sampling frequency index of the ADTS head, an index into kAdtsRates: 4 stands for 44100
    // Hz.
    int sfi = 0;
    // ADTS stores the object type less one, so AAC LC, object type 2, is 1 here. aacConfig adds
    // the one back.
    int profile = 1;  // AAC object type - 1 (ADTS)
};

// ADTS frames one after the other, an ID3v2 tag in front and an ID3v1 tag at
// the end skipped.
class AdtsReader {
public:
    bool open(const std::string& path, std::string& err) {
        if (!m_f.open(path, err) || !m_f.need(10, err)) return false;
        if (m_f.end() >= 10 && std::memcmp(m_f.at(0), "ID3", 3) == 0) {
            const uint8_t* h = m_f.at(0);
            // The ID3v2 size is four bytes of seven bits each and leaves out the 10-byte tag head.
            // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, so the audio starts at byte 267.
            m_pos = 10 + ((uint64_t(h[6] & 0x7F) << 21) | (uint64_t(h[7] & 0x7F) << 14) |
                          (uint64_t(h[8] & 0x7F) << 7) | (h[9] & 0x7F));
            if (h[5] & 0x10) m_pos += 10;  // footer
        }
        return true;
    }
    const AudioInfo& info() const { return m_info; }
    uint64_t position() const { return m_pos; }

    // The next frame, in the window until the next call. False at the end
    // (err empty) or on a fault of the stream.
    bool next(const uint8_t*& frame, size_t& len, std::string& err) {
        // A tag may be larger than is worth holding in memory, for instance with cover art. Each
        // round lets go of all that was read before reading more, until the window reaches m_pos.
        while (m_f.end() < m_pos && !m_f.atEnd()) {  // a long tag
            m_f.release(m_f.end());
            if (!m_f.more(err)) return false;
        }
        m_f.release(m_pos);
        // Nine bytes are the longest ADTS head, with its CRC. Too little data at the end of the
        // file is found by the checks on end() below.
        if (!m_f.need(m_pos + 9, err)) return false;
        const std::string& path = m_f.path();
        // Running out exactly between two frames is the normal end. It is an error just when no
        // frame has come before.
        if (m_f.end() <= m_pos) {
            if (m_count == 0) err = "'" + path + "' is empty";
            return false;
        }
        const size_t left = static_cast<size_t>(m_f.end() - m_pos);
        const uint8_t* p = m_f.at(m_pos);
        // An ID3v1 tag is the last 128 bytes of a file and starts with TAG. This needs the file's
        // size, so it is skipped when the size is unknown.
        if (m_f.size() != kNone && m_f.size() - m_pos == 128 && std::memcmp(p, "TAG", 3) == 0) return false;
        // The mask checks the rest of the 12-bit sync word and the two layer bits, which must be
        // 0. The MPEG version bit and the CRC bit are left free, so F0, F1, F8 and F9 all pass.
        if (left < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) {
            err = "'" + path + "' is no AAC ADTS stream (no frame at byte " + std::to_string(m_pos) + ")";
            return false;
        }
        // The 13-bit length spreads over three bytes and counts the head too. Bytes 4 and 5 of 32
        // 1F with the low bits of byte 3 clear give 0x32 * 8 + 0 = 400.
        const size_t n = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
        const size_t head = (p[1] & 1) ? 7 : 9;
        if (!m_f.need(m_pos + n, err)) return false;
        // A length no greater than the head would carry no audio, and a zero length would stop the
        // reader from moving forward. A frame cut off by the end of the file fails here too.
        if (n <= head || m_pos + n > m_f.end()) {
            err = "'" + path + "': ADTS frame at byte " + std::to_string(m_pos) + " has a bad length";
            return false;
        }
        // Fetched again because the need() above may have moved the window.
        p = m_f.at(m_pos);
        // With bytes 2 and 3 of 50 80 the rate index is 4 (44100 Hz), the channel count 2 and the
        // profile 1.
        const int sfi = (p[2] >> 2) & 0xF;
        const int channels = ((p[2] & 1) << 2) | (p[3] >> 6);
        // Rate indexes 13 to 15 have no rate in the table. Channel configuration 0 means the
        // layout is described inside the stream, which is not read here.
        if (kAdtsRates[sfi] == 0 || channels == 0) {
            err = "'" + path + "': ADTS frame at byte " + std::to_string(m_pos) + " has an unsupported rate or layout";
            return false;
        }
        // The first frame sets the format. Later frames must keep to it, because the converter
        // gets one description for the whole stream and the audio times are worked out from one
        // sample rate.
        if (m_count == 0) {
            m_info.path = path;
            m_info.sfi = sfi;
            m_info.sampleRate = kAdtsRates[sfi];
            m_info.channels = channels;
            m_info.profile = p[2] >> 6;
        } else if (sfi != m_info.sfi || channels != m_info.channels) {
            err = "'" + path + "': the sample rate or channel count changes at byte " + std::to_string(m_pos);
            return false;
        }
        ++m_count;
        frame = p;
        len = n;
        m_pos += n;
        return true;
    }

private:
    InputFile m_f;
    AudioInfo m_info;
    uint64_t m_pos = 0;
    size_t m_count = 0;
};

// Reads just the first frame to learn the format. convert() opens the file again and starts from
// the beginning.
bool openAudio(const std::string& path, AudioInfo& a, std::string& err) {
    AdtsReader r;
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (!r.open(path, err) || !r.next(p, n, err)) return false;
    a = r.info();
    return true;
}

// ---- private frames ----

uint64_t frameMs(int64_t index, double fps) {
    // Works from the frame's index and not by adding up a rounded interval, so errors do not pile
    // up. At 30 fps, frames 1, 2 and 3 land on 33, 67 and 100 ms.
    return static_cast<uint64_t>(static_cast<double>(index) * 1000.0 / fps + 0.5);
}

// A private frame whose payload is in place; head and trailer are written
// once its time is known.
struct Pending {
    CMediaFrame frame;
    unsigned char type = 0;  // 'I', 'P', 'A'
    // Where the payload starts in the frame. finish() checks that the head it writes still has
    // this length.
    int head = 0;
    size_t bytes = 0;
    int64_t decode = 0;
    // The place in presentation order, -1 until PresentationOrder has settled it.
    int64_t display = -1;
};

class FrameMaker {
public:
    // Keeps a reference and a pointer to the caller's descriptions, which must outlive it. a may
    // be null as long as no audio frame is made.
    FrameMaker(const VideoInfo& v, const AudioInfo* a, double fps) : m_v(v), m_a(a), m_fps(fps) {}

    // Copies the unit's NAL units, each behind 00 00 00 01, into a new frame.
    bool video(const AccessUnit& u, const VideoReader& r, Pending& out) {
        out.type = u.key ? 'I' : 'P';
        out.bytes = u.bytes;
        // Allocation comes first, since it also sets out.head, which says where the payload goes.
        if (!allocate(m_video, out)) return false;
        uint8_t* w = out.frame.getBuffer() + out.head;
        for (const NalRef& n : u.nals) {
            static const uint8_t kCode[4] = {0, 0, 0, 1};
            // Start codes of three bytes in the input become four here, which matches the size
            // counted in AccessUnit::bytes.
            std::memcpy(w, kCode, 4);
            std::memcpy(w + 4, r.at(n.begin), n.len);
            w += 4 + n.len;
        }
        return true;
    }

    bool audio(const uint8_t* p, size_t n, Pending& out) {
        out.type = 'A';
        out.bytes = n;
        if (!allocate(m_audio, out)) return false;
        std::memcpy(out.frame.getBuffer() + out.head, p, n);
        return true;
    }

    // Head and trailer; the frame's times.
    bool finish(Pending& f, uint64_t ptsMs, uint64_t dtsMs, unsigned int seq, uint64_t utcBase) {
        CQVFrame& q = f.type == 'A' ? m_audio : m_video;
        // The head object is shared by all frames of a stream, and other pictures may have been
        // allocated while this one waited for its time. It is therefore described again before the
        // head is written.
        describe(q, f.type);
        q.SetFrameSeq(seq);
        q.SetFrameUtc(utcBase + ptsMs / 1000);
        int head = 0;
        const int total = q.SetLength(static_cast<int>(f.bytes), head);
        // The payload is already in place behind the head length found at allocation. If the head
        // came out at another length it would not meet the payload, so the frame is given up and
        // convert() counts it as refused.
        if (total < 0 || head != f.head || q.Make(f.frame.getBuffer(), total) < 0) return false;
        f.frame.setType(f.type);
        f.frame.setPts(ptsMs);
        f.frame.setPts(dtsMs, 1);  // decoding time beside the presentation time
        f.frame.setSequence(static_cast<int>(seq));
        f.frame.setUtc(static_cast<double>(utcBase) + static_cast<double>(ptsMs) / 1000.0);
        return true;
    }

private:
    void describe(CQVFrame& q, unsigned char type) {
        q.SetFrameType(type);
        if (type == 'A') {
            // Codes of the private frame head: 26 for AAC, 12 for H.265 and 2 for H.264.
            // receiveFile compares against the same values when it picks a file ending.
            q.SetQVType(26);  // AAC
            q.SetAudioParams(static_cast<unsigned char>(m_a->channels), freq2freqcode(m_a->sampleRate));
        } else {
            q.SetQVType(m_v.codec == VideoCodec::H265 ? 12 : 2);
            // Picture size and rate are set for key frames alone. The rate goes into one byte, so
            // it is capped at 255 and rounded: 29.97 becomes 30.
            if (type == 'I') {
                q.SetFrameRes(static_cast<unsigned short>(m_v.width), static_cast<unsigned short>(m_v.height));
                q.SetFrameRate(static_cast<unsigned char>(std::lround(std::min(m_fps, 255.0))));
            }
        }
    }
    bool allocate(CQVFrame& q, Pending& out) {
        // The frame type must be set before SetLength is asked for the head length, as finish()
        // does it in the same order and has to arrive at the same length.
        describe(q, out.type);
        const int total = q.SetLength(static_cast<int>(out.bytes), out.head);
        if (total < 0) return false;
        out.frame = CMediaFrame(static_cast<unsigned int>(total), 0);
        if (!out.frame.valid() || !out.frame.getBuffer()) return false;
        // Sets the used size to the full frame, so that size() covers the head and trailer still
        // to be written.
        out.frame.resize(static_cast<unsigned int>(total));
        return true;
    }

    const VideoInfo& m_v;
    const AudioInfo* m_a;
    double m_fps;
    CQVFrame m_video, m_audio;
};

// Gives pictures, in decoding order, their place in presentation order: within
// a coded video sequence the k-th smallest picture order count is shown k-th.
// A picture is placed once `window` later pictures have been read (no encoder
// reorders further) or its sequence has ended.
class PresentationOrder {
public:
    // window is how many pictures may wait without a place. The larger it is, the more reordering
    // is handled and the more frames are held in memory.
    explicit PresentationOrder(size_t window) : m_window(window) {}

    // poc is compared only with pictures of the same sequence. restart says that a new sequence
    // begins with this picture, before it is stored.
    void push(Pending&& f, int poc, bool restart) {
        if (restart) {
            // Counts start over in the new sequence, so all earlier pictures must get their places
            // first; otherwise a new count of 0 would be sorted in front of them.
            placeAll();
            // The first picture of a stream may come as a restart with an empty queue. Settling
            // the delay then would fix it at 0 before any reordering was seen.
            if (!m_q.empty()) decideDelay();
        }
        f.decode = m_nextDecode++;
        // The decoding index breaks ties, so pictures with equal counts keep their decoding order.
        m_unplaced.push({poc, f.decode});
        // The picture must be in the queue before places are given, because placeOne writes the
        // place into the queued entry.
        m_q.push_back(std::move(f));
        while (m_unplaced.size() > m_window) placeOne();
        // Until the delay is known no picture leaves, and this bounds the wait. With a window of
        // 16, the delay is settled at the latest when 32 pictures are queued.
        if (m_q.size() >= 2 * m_window) decideDelay();
    }
    void end() {
        placeAll();
        decideDelay();
    }
    // Pictures leave in decoding order, so just the front one matters: it needs its place, and the
    // delay must be fixed because every time depends on it.
    bool ready() const { return !m_q.empty() && m_q.front().display >= 0 && m_delay >= 0; }
    // Call it after ready() has returned true. m_frontDecode moves along with the queue, so that
    // decoding indexes still find their entries.
    Pending pop() {
        Pending f = std::move(m_q.front());
        m_q.pop_front();
        ++m_frontDecode;
        return f;
    }
    // Pictures every time is shifted by, so that no picture is decoded after it is shown.
    int64_t delay() const { return m_delay < 0 ? 0 : m_delay; }

private:
    void placeOne() {
        const int64_t d = m_unplaced.top().second;
        m_unplaced.pop();
        // The queue holds consecutive decoding indexes, so the entry is found by subtraction: with
        // index 5 at the front, picture 7 is m_q[2]. It cannot have left yet, as ready() holds
        // back a picture without a place.
        m_q[static_cast<size_t>(d - m_frontDecode)].display = m_nextDisplay++;
    }
    void placeAll() {
        while (!m_unplaced.empty()) placeOne();
    }
    void decideDelay() {
        // Decided once and kept, since times already given out cannot be shifted afterwards.
        if (m_delay >= 0) return;
        m_delay = 0;
        // Pictures decoded as I P B B with counts 0, 6, 2, 4 are shown at places 0, 3, 1, 2.
        // Decoding index less place gives 0, -2, 1, 1, so the delay is one picture. Without
        // reordering it is 0.
        for (const Pending& f : m_q)
            if (f.display >= 0) m_delay = std::max(m_delay, f.decode - f.display);
    }

    size_t m_window;
    std::deque<Pending> m_q;
    using Key = std::pair<int, int64_t>;  // picture order count, decoding index
    // std::greater turns the queue round, so the smallest picture order count is on top.
    std::priority_queue<Key, std::vector<Key>, std::greater<Key>> m_unplaced;
    int64_t m_nextDecode = 0, m_nextDisplay = 0, m_frontDecode = 0;
    // -1 means not decided yet.
    int64_t m_delay = -1;
};

// ---- SDP ----

std::string base64(const Bytes& b) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    size_t i = 0;
    // Three bytes make four characters of six bits each: 67 64 00 splits into 25, 54, 16, 0 and
    // gives "Z2QA".
    for (; i + 2 < b.size(); i += 3) {
        const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
        s += t[v >> 18];
        s += t[(v >> 12) & 63];
        s += t[(v >> 6) & 63];
        s += t[v & 63];
    }
    // One byte left over fills two characters and two padding signs, so 68 gives "aA==". Two bytes
    // left over give three characters and one sign.
    if (i + 1 == b.size()) {
        const uint32_t v = uint32_t(b[i]) << 16;
        s += t[v >> 18];
        s += t[(v >> 12) & 63];
        s += "==";
    } else if (i + 2 == b.size()) {
        const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
        s += t[v >> 18];
        s += t[(v >> 12) & 63];
        s += t[(v >> 6) & 63];
        s += '=';
    }
    return s;
}

// Dynamic payload types. The same numbers go into the description the converter is given and into
// the SDP written beside its packets, so the two agree.
constexpr int kVideoPt = 96;
constexpr int kAudioPt = 97;

std::string aacConfig(const AudioInfo& a) {
    char config[8];
    // The two-byte AudioSpecificConfig: 5 bits of object type, 4 of rate index, 4 of channels,
    // then zero bits. AAC LC at 44100 Hz in stereo is 0x1000 + 0x200 + 0x10, written as 1210.
    std::snprintf(config, sizeof(config), "%04x",
                  static_cast<unsigned>(((a.profile + 1) << 11) | (a.sfi << 7) | (a.channels << 3)));
    return config;
}

// port 0: the description the converter is given (no port of its own).
std::string videoMedia(const VideoInfo& v, bool describeParameterSets, int port) {
    std::string s = "m=video " + std::to_string(port) + " RTP/AVP " + std::to_string(kVideoPt) + "\r\n";
    if (v.codec == VideoCodec::H265) {
        s += "a=rtpmap:" + std::to_string(kVideoPt) + " H265/90000\r\n";
        // Parameter sets are named in the SDP just when the set is complete; the line is left out
        // otherwise.
        if (describeParameterSets && !v.vps.empty() && !v.pps.empty())
            s += "a=fmtp:" + std::to_string(kVideoPt) + " sprop-vps=" + base64(v.vps) + ";sprop-sps=" + base64(v.sps) +
                 ";sprop-pps=" + base64(v.pps) + "\r\n";
    } else {
        s += "a=rtpmap:" + std::to_string(kVideoPt) + " H264/90000\r\n";
        if (describeParameterSets && !v.pps.empty()) {
            char pli[8];
            // profile-level-id is the three SPS bytes behind the NAL head: an SPS of 67 64 00 0B
            // gives 64000B. Bytes missing from a very short SPS are written as zero.
            std::snprintf(pli, sizeof(pli), "%02X%02X%02X", v.sps.size() > 1 ? v.sps[1] : 0,
                          v.sps.size() > 2 ? v.sps[2] : 0, v.sps.size() > 3 ? v.sps[3] : 0);
            s += "a=fmtp:" + std::to_string(kVideoPt) + " packetization-mode=1;profile-level-id=" + pli +
                 ";sprop-parameter-sets=" + base64(v.sps) + "," + base64(v.pps) + "\r\n";
        }
    }
    return s;
}

std::string audioMedia(const AudioInfo& a, int port) {
    std::string s = "m=audio " + std::to_string(port) + " RTP/AVP " + std::to_string(kAudioPt) + "\r\n";
    s += "a=rtpmap:" + std::to_string(kAudioPt) + " MPEG4-GENERIC/" + std::to_string(a.sampleRate) + "/" +
         std::to_string(a.channels) + "\r\n";
    // The size and index lengths describe the AU heads of AAC-hbr in RFC 3640: 13 bits of size and
    // 3 of index make 16 bits for each frame.
    s += "a=fmtp:" + std::to_string(kAudioPt) +
         " streamtype=5;profile-level-id=15;mode=AAC-hbr;config=" + aacConfig(a) +
         ";sizelength=13;indexlength=3;indexdeltalength=3\r\n";
    return s;
}

const char* kSessionHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=corvalent-convert\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

// The stream description the converter is configured with: the tracks in
// order (video first when there is one).
std::string inputSdp(const VideoInfo* v, const AudioInfo* a) {
    std::string s = kSessionHead;
    // The order of the media lines gives the track numbers, and convert() and receive() rely on
    // it: video is track 0, and audio is 1 behind video or 0 alone.
    if (v) s += videoMedia(*v, false, 0) + "a=sendonly\r\na=control:trackID=0\r\n";
    if (a) s += audioMedia(*a, 0) + "a=sendonly\r\na=control:trackID=" + (v ? "1" : "0") + "\r\n";
    return s;
}

// The description of the RTP files written: a receiver listens on port for
// video (or the one TS/PS stream) and on port + 2 for audio.
std::string outputSdp(const Kind& k, const VideoInfo* v, const AudioInfo* a, const TrackInfo* tracks, int port) {
    const std::string vp = std::to_string(port), ap = std::to_string(port + 2);
    std::string s = kSessionHead;
    // The SSRC is taken from the converter's track data, so this text can be made only after the
    // converter has been set up and its track info read.
    auto ssrc = [&](int t) { return "a=ssrc:" + std::to_string(tracks[t].ssrc) + " cname:corvalent-convert\r\n"; };
    switch (k.dstType) {
        case Norvi::Corvalent::TRANSFORMAT_TS_OVER_RTP:
            // 33 is the static payload type of MPEG-TS over RTP, while PS below uses a dynamic
            // number. Both carry one stream, so audio gets no media line of its own.
            s += "m=video " + vp + " RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n" + ssrc(0);
            break;
        case Norvi::Corvalent::TRANSFORMAT_PS_OVER_RTP:
            s += "m=video " + vp + " RTP/AVP 96\r\na=rtpmap:96 MP2P/90000\r\n" + ssrc(0);
            break;
        case Norvi::Corvalent::TRANSFORMAT_RTP_ADAPTER:
            // Whole private frames: not a payload format a standard peer knows.
            if (v)
                s += "m=video " + vp + " RTP/AVP " + std::to_string(kVideoPt) + "\r\na=rtpmap:" +
                     std::to_string(kVideoPt) + " X-CORVALENT-PRIVATE/90000\r\n" + ssrc(0);
            if (a)
                s += "m=audio " + ap + " RTP/AVP " + std::to_string(kAudioPt) + "\r\na=rtpmap:" + std::to_string(kAudioPt) +
                     " X-CORVALENT-PRIVATE/" + std::to_string(a->sampleRate) + "\r\n" + ssrc(v ? 1 : 0);
            break;
        default:
            // Here the parameter sets are included, so a receiver can set up its decoder from the
            // SDP alone.
            if (v) s += videoMedia(*v, true, port) + ssrc(0);
            if (a) s += audioMedia(*a, port + 2) + ssrc(v ? 1 : 0);
            break;
    }
    return s;
}

// ---- conversion ----

struct Output {
    std::string path;
    FILE* file = nullptr;
    uint64_t bytes = 0;
};

struct Result {
    bool ok = false;
    // main turns this into exit code 2 instead of 1.
    bool inputError = false;  // the failure was the input's
    // videoIn counts the pictures read, with the skipped ones included. refused is the sum over
    // both streams; the two fields below split it.
    size_t videoIn = 0, audioIn = 0, refused = 0, skipped = 0;
    size_t videoRefused = 0, audioRefused = 0;
    uint64_t bytesIn = 0, bytesOut = 0, packets = 0;
    double seconds = 0;
    std::vector<std::string> files;
    TrackInfo tracks[2];
};

unsigned int countPackets(const Kind& k, const CMediaFrame& out) {
    const unsigned char* p = out.getBuffer();
    const unsigned int n = out.size();
    // The TS output is whole packets of 188 bytes, so a buffer of 1316 counts as 7. The PS and
    // JT/T 1078 output counts as one unit for each buffer taken from the converter.
    if (k.framing == Framing::File) return k.dstType == Norvi::Corvalent::TRANSFORMAT_TS ? n / 188 : 1;
    unsigned int count = 0, off = 0;
    while (off + 2 <= n) {
        // Hops from one big-endian length to the next. With lengths 3 and 1 in an 8-byte buffer,
        // off goes 0, 5, 8 and the count is 2.
        off += 2 + ((p[off] << 8) | p[off + 1]);
        ++count;
    }
    return count;
}

// Pictures and ADTS frames in the inputs, for the progress line: one quick pass.
size_t countFrames(const VideoInfo* v, const AudioInfo* a) {
    // Errors are ignored because the number feeds the progress line alone; the conversion meets
    // the same fault again and reports it.
    size_t n = 0;
    std::string err;
    if (v) {
        InputFile f;
        if (!f.open(v->path, err)) return 0;
        VideoReader r(f, v->codec);
        AccessUnit u;
        while (r.next(u, err)) ++n;
    }
    if (a) {
        AdtsReader r;
        const uint8_t* p = nullptr;
        size_t len = 0;
        if (r.open(a->path, err))
            while (r.next(p, len, err)) ++n;
    }
    return n;
}

// JT/T 1078 carries the SIM card number as 6 bytes of BCD: the converter is
// given the 12 decimal digits as the nibbles of the value.
uint64_t bcdSim(uint64_t decimal) {
    uint64_t bcd = 0;
    // The lowest decimal digit goes into the lowest nibble, for twelve digits in all: 13800138000
    // becomes 0x013800138000. Digits above the twelfth are dropped.
    for (int shift = 0; shift < 48; shift += 4, decimal /= 10) bcd |= (decimal % 10) << shift;
    return bcd;
}
constexpr uint64_t kSimNumber = 13800138000u;

// The pictures in decoding order with their times, the first key frame first.
class VideoStream {
public:
    // The 16 pictures of reorder window match the largest decoded picture buffer H.264 and H.265
    // allow.
    VideoStream(const VideoInfo& v, FrameMaker& maker, double fps)
        : m_maker(maker), m_codec(v.codec), m_poc(v.codec), m_order(16), m_fps(fps) {}

    bool open(const std::string& path, std::string& err) {
        if (!m_f.open(path, err)) return false;
        // Made once the file is open, since the reader works on its window from the start.
        m_reader.reset(new VideoReader(m_f, m_codec));
        return true;
    }

    size_t read() const { return m_read; }
    size_t skipped() const { return m_skipped; }
    uint64_t bytes() const { return m_bytes; }
    int64_t delay() const { return m_order.delay(); }

    // False at the end (err empty) or on a read or memory failure.
    bool next(Pending& out, uint64_t& ptsMs, uint64_t& dtsMs, std::string& err) {
        // Reads and queues pictures until the front one has its place and the delay is known, so
        // one call may read many pictures and later calls none.
        while (!m_order.ready()) {
            if (m_ended) return false;
            AccessUnit u;
            if (!m_reader->next(u, err)) {
                if (!err.empty()) return false;
                // At the end of the input every queued picture gets its place. The loop then goes
                // on to hand them out, and the check above ends the stream once the queue is
                // empty.
                m_ended = true;
                m_order.end();
                continue;
            }
            ++m_read;
            const bool h265 = m_codec == VideoCodec::H265;
            PocCounter::Picture pic;
            bool sliced = false;
            for (const NalRef& n : u.nals) {
                const uint8_t* p = m_reader->at(n.begin);
                const int t = h265 ? (p[0] >> 1) & 0x3F : p[0] & 0x1F;
                const bool param = h265 ? (t == 33 || t == 34) : (t == 7 || t == 8);
                const bool vcl = h265 ? t <= 31 : (t == 1 || t == 5);
                // Parameter sets are taken even from units that will be skipped, because the slice
                // heads of later pictures are parsed with them.
                if (param) m_poc.parameterSet(p, n.len);
                // One slice is enough, as all slices of a picture share its count. Slices before
                // the first key frame are kept from the counter, so its state starts at the key
                // frame.
                if (vcl && !sliced && (m_keyed || u.key)) {
                    pic = m_poc.slice(p, n.len);
                    sliced = true;
                }
            }
            // Pictures before the first key frame have nothing to refer to and cannot be decoded.
            // They are counted and left out.
            if (!m_keyed && !u.key) {
                ++m_skipped;
                continue;
            }
            if (!m_keyed && m_skipped)
                std::fprintf(stderr, "%s: '%s': %zu pictures before the first key frame skipped\n", kProg,
                             m_f.path().c_str(), m_skipped);
            m_keyed = true;
            Pending f;
            // The copy is made now, since the unit's bytes leave the window with the next read
            // while the picture may wait in the queue much longer.
            if (!m_maker.video(u, *m_reader, f)) {
                err = "out of memory for a picture of " + std::to_string(u.bytes) + " bytes";
                return false;
            }
            m_bytes += u.bytes;
            m_order.push(std::move(f), pic.poc, pic.restart);
        }
        out = m_order.pop();
        // At 25 fps with a delay of one picture, the first picture gets presentation time 40 and
        // decoding time 0. The delay is fixed before the first picture comes out, so it is the
        // same for all of them.
        ptsMs = frameMs(out.display + m_order.delay(), m_fps);
        // The delay comes from the pictures seen when it was settled. Should a later one be
        // reordered further, the minimum still keeps its decoding time from passing its
        // presentation time.
        dtsMs = std::min(ptsMs, frameMs(out.decode, m_fps));
        return true;
    }

private:
    FrameMaker& m_maker;
    VideoCodec m_codec;
    InputFile m_f;
    std::unique_ptr<VideoReader> m_reader;
    PocCounter m_poc;
    PresentationOrder m_order;
    double m_fps;
    bool m_keyed = false, m_ended = false;
    size_t m_read = 0, m_skipped = 0;
    uint64_t m_bytes = 0;
};

// vp or a may be null (audio only, video only), not both.
bool convert(const Kind& k, const VideoInfo* vp, const AudioInfo* a, const std::string& out, double fps, int mtu,
             int port, bool progress, Result& res, std::string& err) {
    // Stands in for the video description when there is none, so that maker and video always have
    // an object to refer to.
    const VideoInfo none;
    const VideoInfo& v = vp ? *vp : none;
    const int audioIndex = vp ? 1 : 0;
    using Norvi::Component::createComponentObject;
    auto creater = createComponentObject<IStreamParseCreater>(IStreamParseCreater::interfaceName(), nullptr);
    if (!creater) {
        err = "the converter component is not registered";
        return false;
    }
    ITransformat* tf = creater->create(Norvi::Corvalent::TRANSFORMAT_PRIVATE, k.dstType);
    if (!tf) {
        err = std::string("no converter for '") + k.name + "'";
        return false;
    }
    // The converter is given back through its own destroy(), on every way out of the function.
    std::unique_ptr<ITransformat, void (*)(ITransformat*)> holder(tf, [](ITransformat* t) { t->destroy(); });

    // Options are set before the description, so the converter knows the packet size and framing
    // when setParameter configures it.
    int pktSize = mtu;
    tf->setOption("PKTSIZE", &pktSize, sizeof(pktSize));
    if (k.framing != Framing::File) {
        int head = 2;  // RFC 4571: a 16-bit length before every packet
        tf->setOption("tcpHeadParam", &head, sizeof(head));
    }
    const std::string sdp = inputSdp(vp, a);
    TransformatParameterEx desc(sdp.c_str(), 0);
    desc.kind = 3;  // tracks numbered by their position in the description
    desc.psOption = 1;                   // JT/T 1078 logical channel
    desc.psValue = bcdSim(kSimNumber);   // JT/T 1078 SIM card number
    if (tf->setParameter(desc) != 0) {
        err = std::string("the converter for '") + k.name + "' refused the stream description";
        return false;
    }

    FrameMaker maker(v, a, fps);
    VideoStream video(v, maker, fps);
    AdtsReader audio;
    // The inputs are opened before any output, so a bad input does not leave empty files behind or
    // overwrite old ones.
    if ((vp && !video.open(v.path, err)) || (a && !audio.open(a->path, err))) {
        res.inputError = true;
        return false;
    }

    std::vector<Output> outs;
    if (k.framing == Framing::File) {
        outs.push_back({out});
    } else if (k.framing == Framing::RtpSingle) {
        outs.push_back({out + ".video.rtp"});  // the one stream, on the video port
    } else {
        // The order here is the track order, which lets the loop below use the track index as an
        // index into outs.
        if (vp) outs.push_back({out + ".video.rtp"});
        if (a) outs.push_back({out + ".audio.rtp"});
    }
    for (Output& o : outs) {
        o.file = std::fopen(o.path.c_str(), "wb");
        if (!o.file) {
            err = "cannot write '" + o.path + "': " + std::strerror(errno);
            // Closes the outputs opened so far; the pointers of the others are still null.
            for (Output& c : outs)
                if (c.file) std::fclose(c.file);
            return false;
        }
        std::setvbuf(o.file, nullptr, _IOFBF, 1u << 20);
        res.files.push_back(o.path);
    }

    const size_t total = progress ? countFrames(vp, a) : 0;
    const uint64_t utcBase = static_cast<uint64_t>(std::time(nullptr));
    const auto t0 = std::chrono::steady_clock::now();
    size_t done = 0, nextReport = total / 10;
    bool failed = false;
    CMediaFrame packet;

    // One frame of each stream waits; the earlier goes first (audio when its
    // time is before the picture's decoding time).
    Pending vf, af;
    uint64_t vPts = 0, vDts = 0, aPts = 0;
    bool haveV = false, haveA = false;
    unsigned int vSeq = 0, aSeq = 0;
    // A false result has two meanings, and err tells them apart: empty is the end of the stream,
    // anything else a failure.
    auto pullVideo = [&]() {
        haveV = vp && video.next(vf, vPts, vDts, err);
        if (!haveV && !err.empty()) failed = res.inputError = true;
    };
    auto pullAudio = [&]() {
        const uint8_t* p = nullptr;
        size_t n = 0;
        haveA = false;
        if (!a) return;
        if (!audio.next(p, n, err)) {
            if (!err.empty()) failed = res.inputError = true;
            return;
        }
        if (!maker.audio(p, n, af)) {
            err = "out of memory for an audio frame";
            failed = true;
            return;
        }
        // Shifted as the pictures are, so the streams stay in step.
        aPts = static_cast<uint64_t>(res.audioIn) * 1024u * 1000u / static_cast<uint64_t>(a->sampleRate) +
               frameMs(video.delay(), fps);
        // Raised after the time was taken, so the first frame starts at the common shift. Every
        // frame is 1024 samples: at 44100 Hz the second one comes 1024000 / 44100 = 23 ms later.
        ++res.audioIn;
        res.bytesIn += n;
        haveA = true;
    };
    // Video has to be pulled first. The audio times include video.delay(), and that is settled
    // only when the first picture has come out.
    pullVideo();
    if (!failed) pullAudio();
    while ((haveV || haveA) && !failed) {
        // The picture's decoding time is compared, not its presentation time, because pictures are
        // sent in decoding order. When both are equal the picture goes first.
        const bool isAudio = !haveV || (haveA && aPts < vDts);
        Pending& f = isAudio ? af : vf;
        // Each stream has its own sequence, starting at 1. A number is used up even if the frame
        // is then refused.
        const unsigned int seq = isAudio ? ++aSeq : ++vSeq;
        const bool made = isAudio ? maker.finish(f, aPts, aPts, seq, utcBase) : maker.finish(f, vPts, vDts, seq, utcBase);
        const int index = isAudio ? audioIndex : 0;
        // A frame that could not be finished takes the same path as one the converter refuses: it
        // is counted and the run goes on.
        const int r = made ? tf->putPacket(index, f.frame) : -1;
        if (r < 0) {
            ++res.refused;
            ++(isAudio ? res.audioRefused : res.videoRefused);
        }
        // 1 says packets are waiting. Other results that are not negative mean the frame was taken
        // without output yet.
        if (r == 1) {
            // The stream kinds carry audio and video in one file. Separate files are used with RTP
            // per media alone.
            Output& o = outs[k.framing == Framing::RtpPerMedia && isAudio ? static_cast<size_t>(audioIndex) : 0];
            while (tf->getPacket(index, packet) == 0) {
                if (std::fwrite(packet.getBuffer(), 1, packet.size(), o.file) != packet.size()) {
                    err = "cannot write '" + o.path + "': " + std::strerror(errno);
                    failed = true;
                    break;
                }
                o.bytes += packet.size();
                res.packets += countPackets(k, packet);
            }
        }
        // Gives the frame's memory back before the next one is pulled.
        f = Pending();
        ++done;
        // Short inputs finish too quickly to need a progress line. The floor of 2000 frames also
        // keeps the division by total away from zero.
        if (progress && total >= 2000 && done >= nextReport) {
            std::fprintf(stderr, "\r%s: %s %3zu%% (%zu of %zu frames)", kProg, k.name, done * 100 / total, done,
                         total);
            nextReport += total / 10;
        }
        if (failed) break;
        if (isAudio) pullAudio();
        else pullVideo();
    }
    if (progress && total >= 2000) std::fprintf(stderr, "\n");
    // Taken before the files are closed, so the last flush of their buffers is not part of the
    // time.
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    res.videoIn = video.read();
    res.skipped = video.skipped();
    res.bytesIn += video.bytes();
    for (Output& o : outs) {
        res.bytesOut += o.bytes;
        // Up to 1 MB for each file is still buffered, so a full disk may show up only here. An
        // earlier failure keeps its own message.
        if (std::fclose(o.file) != 0 && !failed) {
            err = "cannot write '" + o.path + "'";
            failed = true;
        }
    }
    // Read after the last packet, so that the counters are final. The SSRCs go into the SDP below.
    for (int t = 0; t < 2; ++t) tf->getTrackInfo(t, res.tracks[t]);
    if (!vp) {
        // The audio track is the first of an audio-only description.
        res.tracks[1] = res.tracks[0];
    }
    if (failed) return false;

    if (k.framing != Framing::File) {
        const std::string sdpPath = out + ".sdp";
        const std::string text = outputSdp(k, vp, a, res.tracks, port);
        FILE* s = std::fopen(sdpPath.c_str(), "wb");
        if (!s || std::fwrite(text.data(), 1, text.size(), s) != text.size() || std::fclose(s) != 0) {
            err = "cannot write '" + sdpPath + "'";
            return false;
        }
        res.files.push_back(sdpPath);
    }
    // The pictures that were really offered to the converter, from the first key frame on.
    const size_t sent = res.videoIn - res.skipped;
    if (vp && sent == 0) {
        err = "'" + v.path + "' has no key frame";
        res.inputError = true;
        return false;
    }
    // The three checks go from no picture at all, over nothing accepted, to one whole stream
    // refused. The last counts as a failure although the output has data, because it would lack a
    // stream the user asked for.
    if (res.refused == sent + res.audioIn) {
        err = std::string("the converter for '") + k.name + "' took none of the frames";
        return false;
    }
    if ((vp && res.videoRefused == sent) || (a && res.audioRefused == res.audioIn)) {
        err = std::string("the converter for '") + k.name + "' refused every " +
              (vp && res.videoRefused == sent ? "video" : "audio") + " frame (" +
              std::to_string(vp && res.videoRefused == sent ? sent : res.audioIn) + "): that stream is missing from the output";
        return false;
    }
    res.ok = true;
    return true;
}

void printSummary(const Kind& k, const VideoInfo* v, const AudioInfo* a, double fps, const Result& r) {
    std::printf("%s -> %s\n", kProg, k.name);
    std::printf("  frames in    ");
    if (v) std::printf("%zu video (%s %ux%u, %g fps)", r.videoIn, codecName(v->codec), v->width, v->height, fps);
    if (a) std::printf("%s%zu audio (AAC %d Hz, %d ch)", v ? ", " : "", r.audioIn, a->sampleRate, a->channels);
    std::printf("\n");
    if (r.refused) std::printf("  refused      %zu frames\n", r.refused);
    std::printf("  packets out  %" PRIu64 " %s, %" PRIu64 " bytes\n", r.packets, k.unit, r.bytesOut);
    // The packet and byte counters are printed for the RTP kinds, where they correspond to what an
    // RTCP sender report would state.
    if (k.framing != Framing::File && k.dstType != Norvi::Corvalent::TRANSFORMAT_RTP_JT1078) {
        std::printf("  RTCP counts  ");
        if (v) std::printf("video: %u packets, %u payload bytes", r.tracks[0].packetCount, r.tracks[0].octetCount);
        if (a && k.framing == Framing::RtpPerMedia)
            std::printf("%saudio: %u packets, %u payload bytes", v ? "; " : "", r.tracks[1].packetCount,
                        r.tracks[1].octetCount);
        std::printf("\n");
    }
    // The floor keeps the rates below from dividing by zero on a very short run.
    const double s = r.seconds > 1e-9 ? r.seconds : 1e-9;
    std::printf("  time         %.1f ms, %.1f MB/s in, %.1f MB/s out, %.0f frames/s\n", r.seconds * 1000.0,
                static_cast<double>(r.bytesIn) / s / 1e6, static_cast<double>(r.bytesOut) / s / 1e6,
                static_cast<double>(r.videoIn + r.audioIn) / s);
    for (const std::string& f : r.files) std::printf("  wrote        %s\n", f.c_str());
}

// ---- receiving ----

// One received track: its RFC 4571 file and the next packet in it.
struct RxTrack {
    // Tracks left out of the run leave gaps: if media 1 is not supported, the second track here
    // has media 2.
    int media = -1;   // media index in the description = the receive converter's track
    bool video = false;
    VideoCodec codec = VideoCodec::H264;
    int clock = 90000;
    std::string path;
    FILE* in = nullptr;
    CMediaFrame next;
    // True while next holds a packet that has not gone to the converter. A track whose file has
    // ended stays false and is passed over.
    bool have = false;
    bool started = false;
    uint32_t firstTs = 0;
    uint64_t packets = 0, bytes = 0;
    size_t frames = 0;
    Output es;
    // Starts at -1 so that the first decoding time may be 0.
    int64_t lastDts = -1;
    std::deque<CMediaFrame> reorder;  // video frames waiting for their decoding time
};

struct RxResult {
    size_t videoFrames = 0, audioFrames = 0;
    // lost comes from the receive converter's own track data. dropped counts what this program
    // could not pass on or write.
    uint64_t packets = 0, bytesIn = 0, bytesOut = 0, lost = 0, dropped = 0;
    double seconds = 0;
    std::vector<std::string> files;
    VideoCodec codec = VideoCodec::H264;
    bool haveVideo = false, haveAudio = false;
};

// The next packet of the track's file; false at its end (err empty) or on a
// damaged file.
bool readPacket(RxTrack& t, std::string& err) {
    // Cleared first, so that any failure below takes the track out of the choice in receive().
    t.have = false;
    uint8_t len[2];
    const size_t n = std::fread(len, 1, 2, t.in);
    // The file may end only between packets. One stray byte, or a cut inside a packet, counts as
    // damage.
    if (n == 0 && std::feof(t.in)) return false;
    // The length is big-endian and leaves out its own two bytes, so 05 78 announces a packet of
    // 1400 bytes.
    const unsigned size = (unsigned(len[0]) << 8) | len[1];
    if (n != 2 || size == 0) {
        err = "'" + t.path + "' is no RFC 4571 RTP file (bad length at packet " + std::to_string(t.packets + 1) + ")";
        return false;
    }
    t.next = CMediaFrame(size, 0);
    if (!t.next.valid() || !t.next.getBuffer()) {
        err = "out of memory for a packet";
        return false;
    }
    t.next.resize(size);
    if (std::fread(t.next.getBuffer(), 1, size, t.in) != size) {
        err = "'" + t.path + "' ends inside packet " + std::to_string(t.packets + 1);
        return false;
    }
    ++t.packets;
    t.bytes += 2 + size;
    t.have = true;
    return true;
}

// Milliseconds of the track's next packet from its first.
int64_t nextMs(RxTrack& t) {
    const uint8_t* p = t.next.getBuffer();
    // Shorter than the fixed RTP head, so there is no timestamp to read. Time 0 lets the packet go
    // to the converter early.
    if (t.next.size() < 12) return 0;
    const uint32_t ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    if (!t.started) {
        t.started = true;
        t.firstTs = ts;
    }
    // The unsigned difference read as signed gives the right distance across a wrap: from FFFFFF00
    // to 00000100 is 512 ticks, or 5 ms at 90000 Hz. A packet older than the first one gets a
    // negative time.
    return static_cast<int64_t>(static_cast<int32_t>(ts - t.firstTs)) * 1000 / (t.clock > 0 ? t.clock : 90000);
}

bool readText(const std::string& path, std::string& text, std::string& err) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    std::fclose(f);
    return true;
}

// The AAC configuration of an fmtp line ("config=1190") as the ADTS fields.
void aacFromFmtp(const char* fmtp, AudioInfo& a) {
    // AAC LC at 44100 Hz is the fallback. The rate from the description then picks the index, and
    // the config value overrules both when there is one.
    a.profile = 1;
    a.sfi = 4;
    for (int i = 0; i < 13; ++i)
        if (kAdtsRates[i] == a.sampleRate) a.sfi = i;
    const char* c = fmtp ? std::strstr(fmtp, "config=") : nullptr;
    if (!c) return;
    // "config=1190" reads as object type 2, rate index 3 (48000 Hz) and 2 channels.
    const unsigned long v = std::strtoul(c + 7, nullptr, 16);
    const int objectType = static_cast<int>(v >> 11) & 0x1F;
    // The ADTS profile has two bits, so only object types 1 to 4 can be expressed. Others keep the
    // AAC LC default.
    if (objectType >= 1 && objectType <= 4) a.profile = objectType - 1;
    a.sfi = static_cast<int>(v >> 7) & 0xF;
    // Zero channels in the config would mean a layout given elsewhere, so the count from the
    // description is kept.
    if ((v >> 3 & 0xF) != 0) a.channels = static_cast<int>(v >> 3) & 0xF;
}

bool receive(const std::string& sdpPath, const Kind* kind, const std::string& out, int mtu, int port, bool progress,
             RxResult& res, std::string& err) {
    using Norvi::Corvalent::CSdpParser;
    std::string sdpText;
    if (!readText(sdpPath, sdpText, err)) return false;
    CSdpParser sdp;
    if (sdp.attach(sdpText.c_str()) != 0 || sdp.getMediaTotal() <= 0) {
        err = "'" + sdpPath + "' is no stream description with media";
        return false;
    }
    std::string base = sdpPath;
    // The packet files are found by name beside the SDP: clip.sdp leads to clip.video.rtp and
    // clip.audio.rtp.
    if (endsWith(base, ".sdp")) base.resize(base.size() - 4);
    std::vector<std::unique_ptr<RxTrack>> tracks;
    VideoInfo vinfo;
    AudioInfo ainfo;
    for (int m = 0; m < sdp.getMediaTotal() && m < Norvi::Corvalent::kMaxMediaCount; ++m) {
        const int type = sdp.getMediaTypeByIndex(m);
        char name[64] = {};
        sdp.getPayloadName(m, 0, name, sizeof(name));
        std::string upper(name);
        // Encoding names in an SDP are not case-sensitive, so they are compared in upper case.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::unique_ptr<RxTrack> t(new RxTrack);
        t->media = m;
        // The first usable media of each type is taken. A second video or audio media falls
        // through to the message below, since there is one file name for each type.
        if (type == 1 && !res.haveVideo && (upper == "H264" || upper == "H265")) {
            t->video = true;
            t->codec = upper == "H265" ? VideoCodec::H265 : VideoCodec::H264;
            res.haveVideo = true;
            res.codec = t->codec;
            vinfo.codec = t->codec;
            t->path = base + ".video.rtp";
        } else if (type == 0 && !res.haveAudio && upper == "MPEG4-GENERIC") {
            res.haveAudio = true;
            t->path = base + ".audio.rtp";
            ainfo.sampleRate = sdp.getSampleRate(m) > 0 ? sdp.getSampleRate(m) : 44100;
            ainfo.channels = sdp.getAudioChannelTotal(m) > 0 ? sdp.getAudioChannelTotal(m) : 1;
            aacFromFmtp(sdp.getMediaFmtpByPayload(m, sdp.getPayloadType(m, 0)), ainfo);
        } else {
            std::fprintf(stderr, "%s: media %d ('%s') of '%s' is not H.264, H.265 or AAC: left out\n", kProg, m, name,
                         sdpPath.c_str());
            continue;
        }
        const int clock = sdp.getSampleRate(m);
        if (clock > 0) t->clock = clock;
        t->in = std::fopen(t->path.c_str(), "rb");
        if (!t->in) {
            err = "cannot read '" + t->path + "': " + std::strerror(errno);
            // The object that closes the files on return does not exist yet at this point, so the
            // tracks opened before are closed by hand.
            for (auto& o : tracks) std::fclose(o->in);
            return false;
        }
        tracks.push_back(std::move(t));
    }
    // Declared after tracks, so it is destroyed before them and finds them intact on every return
    // from here on.
    struct Closer {
        std::vector<std::unique_ptr<RxTrack>>& t;
        ~Closer() {
            for (auto& x : t) {
                if (x->in) std::fclose(x->in);
                if (x->es.file) std::fclose(x->es.file);
            }
        }
    } closer{tracks};
    if (tracks.empty()) {
        err = "'" + sdpPath + "' describes no H.264, H.265 or AAC stream";
        return false;
    }

    using Norvi::Component::createComponentObject;
    auto creater = createComponentObject<IStreamParseCreater>(IStreamParseCreater::interfaceName(), nullptr);
    if (!creater) {
        err = "the converter component is not registered";
        return false;
    }
    auto destroy = [](ITransformat* t) {
        if (t) t->destroy();
    };
    std::unique_ptr<ITransformat, void (*)(ITransformat*)> rx(
        creater->create(Norvi::Corvalent::TRANSFORMAT_RTP, Norvi::Corvalent::TRANSFORMAT_PRIVATE), destroy);
    if (!rx) {
        err = "no receive converter for RTP";
        return false;
    }
    TransformatParameterEx desc(sdpText.c_str(), 0);
    desc.kind = 3;  // tracks numbered by their position in the description
    if (rx->setParameter(desc) != 0) {
        err = "the receive converter refused '" + sdpPath + "'";
        return false;
    }

    // The way on: elementary streams, or the send converter of the kind asked.
    std::unique_ptr<ITransformat, void (*)(ITransformat*)> tx(nullptr, destroy);
    std::vector<Output> outs;
    const VideoInfo* vp = res.haveVideo ? &vinfo : nullptr;
    const AudioInfo* ap = res.haveAudio ? &ainfo : nullptr;
    if (!kind) {
        for (auto& t : tracks) {
            t->es.path = out + (t->video ? (t->codec == VideoCodec::H265 ? ".h265" : ".h264") : ".aac");
            t->es.file = std::fopen(t->es.path.c_str(), "wb");
            if (!t->es.file) {
                err = "cannot write '" + t->es.path + "': " + std::strerror(errno);
                return false;
            }
            res.files.push_back(t->es.path);
        }
    } else {
        tx.reset(creater->create(Norvi::Corvalent::TRANSFORMAT_PRIVATE, kind->dstType));
        if (!tx) {
            err = std::string("no converter for '") + kind->name + "'";
            return false;
        }
        int pktSize = mtu;
        tx->setOption("PKTSIZE", &pktSize, sizeof(pktSize));
        if (kind->framing != Framing::File) {
            int head = 2;
            tx->setOption("tcpHeadParam", &head, sizeof(head));
        }
        // The frames coming out of the receive converter are described to the send converter as
        // convert() would describe them, with video as track 0.
        const std::string in = inputSdp(vp, ap);
        TransformatParameterEx d(in.c_str(), 0);
        d.kind = 3;
        d.psOption = 1;
        d.psValue = bcdSim(kSimNumber);
        if (tx->setParameter(d) != 0) {
            err = std::string("the converter for '") + kind->name + "' refused the stream description";
            return false;
        }
        if (kind->framing == Framing::File) {
            outs.push_back({out});
        } else if (kind->framing == Framing::RtpSingle) {
            outs.push_back({out + ".video.rtp"});
        } else {
            if (vp) outs.push_back({out + ".video.rtp"});
            if (ap) outs.push_back({out + ".audio.rtp"});
        }
        for (Output& o : outs) {
            o.file = std::fopen(o.path.c_str(), "wb");
            if (!o.file) {
                err = "cannot write '" + o.path + "': " + std::strerror(errno);
                for (Output& c : outs)
                    if (c.file) std::fclose(c.file);
                return false;
            }
            res.files.push_back(o.path);
        }
    }

    uint64_t totalBytes = 0;
    for (auto& t : tracks) {
        struct stat st;
        if (::stat(t->path.c_str(), &st) == 0) totalBytes += static_cast<uint64_t>(st.st_size);
    }
    const auto t0 = std::chrono::steady_clock::now();
    bool failed = false;
    CMediaFrame packet;
    // A received frame on: its payload to the elementary stream, or the
    // frame into the send converter (video in decoding order).
    auto sendOn = [&](RxTrack& t, CMediaFrame& f) {
        // The send side numbers its tracks by its own description, which can differ from the media
        // index of the received one.
        const int index = t.video || !vp ? 0 : 1;
        const int r = tx->putPacket(index, f);
        if (r < 0) ++res.dropped;
        if (r != 1) return;
        Output& o = outs[kind->framing == Framing::RtpPerMedia ? static_cast<size_t>(index) : 0];
        while (tx->getPacket(index, packet) == 0) {
            if (std::fwrite(packet.getBuffer(), 1, packet.size(), o.file) != packet.size()) {
                err = "cannot write '" + o.path + "': " + std::strerror(errno);
                failed = true;
                return;
            }
            o.bytes += packet.size();
        }
    };
    // A decoding time for a received picture: no later than its own time or
    // that of the pictures behind it, and always forward.
    auto releaseVideo = [&](RxTrack& t, bool all) {
        // More than four pictures must be waiting before one leaves, so that pictures shown
        // earlier but decoded later are seen in time. all empties the queue at the end of the
        // stream.
        while (!t.reorder.empty() && (all || t.reorder.size() > 4)) {
            // RTP carries presentation times alone, so a decoding time is made up. With 120, 40,
            // 80, 160, 200 waiting, the front picture gets 40. The next one sees 40 as the
            // smallest again and is moved to 41, to keep the times rising.
            int64_t dts = static_cast<int64_t>(t.reorder.front().getPts());
            for (const CMediaFrame& q : t.reorder) dts = std::min(dts, static_cast<int64_t>(q.getPts()));
            dts = std::max(dts, t.lastDts + 1);
            t.lastDts = dts;
            CMediaFrame f = t.reorder.front();
            t.reorder.pop_front();
            f.setPts(static_cast<unsigned long long>(dts), 1);
            sendOn(t, f);
            if (failed) return;
        }
    };
    auto take = [&](RxTrack& t, CMediaFrame& f) {
        ++t.frames;
        if (!kind) {
            int dataLen = 0;
            // The private head is skipped and dataLen leaves out the trailer, so the file holds
            // the bare elementary stream.
            const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
            if (head <= 0 || dataLen <= 0) {
                ++res.dropped;
                return;
            }
            if (std::fwrite(f.getBuffer() + head, 1, static_cast<size_t>(dataLen), t.es.file) !=
                static_cast<size_t>(dataLen)) {
                err = "cannot write '" + t.es.path + "': " + std::strerror(errno);
                failed = true;
                return;
            }
            t.es.bytes += static_cast<uint64_t>(dataLen);
            return;
        }
        // Audio is sent on in the order it comes out. Only pictures need the detour through the
        // reorder queue.
        if (t.video) {
            t.reorder.push_back(f);
            releaseVideo(t, false);
        } else {
            sendOn(t, f);
        }
    };

    // Puts one packet of each track in place, as the choice below compares the tracks by their
    // next packet.
    for (auto& t : tracks)
        if (!readPacket(*t, err) && !err.empty()) return false;
    uint64_t done = 0, nextReport = totalBytes / 10;
    for (;;) {
        RxTrack* pick = nullptr;
        int64_t best = 0;
        for (auto& t : tracks) {
            if (!t->have) continue;
            const int64_t ms = nextMs(*t);
            // The earliest packet goes first, measured from each track's own first timestamp. On a
            // tie the track named first in the description wins.
            if (!pick || ms < best) {
                pick = t.get();
                best = ms;
            }
        }
        if (!pick) break;
        // The copy is taken because readPacket puts a new frame in pick->next further down.
        CMediaFrame pkt = pick->next;
        done += pkt.size() + 2;
        if (rx->putPacket(pick->media, pkt) == 1) {
            CMediaFrame f;
            while (rx->getPacket(pick->media, f) == 0 && !failed) take(*pick, f);
        }
        if (failed) return false;
        if (!readPacket(*pick, err) && !err.empty()) return false;
        if (progress && totalBytes >= (8u << 20) && done >= nextReport) {
            std::fprintf(stderr, "\r%s: rtp %3" PRIu64 "%%", kProg, done * 100 / totalBytes);
            nextReport += totalBytes / 10;
        }
    }
    if (progress && totalBytes >= (8u << 20)) std::fprintf(stderr, "\n");
    for (auto& t : tracks) {
        // Pictures still held back for their decoding time are sent now, before the outputs are
        // counted and closed.
        if (t->video) releaseVideo(*t, true);
        if (failed) return false;
        TrackInfo info;
        if (rx->getTrackInfo(t->media, info) == 0) res.lost += info.lost;
        (t->video ? res.videoFrames : res.audioFrames) += t->frames;
        res.packets += t->packets;
        res.bytesIn += t->bytes;
        res.bytesOut += t->es.bytes;
        if (t->es.file && std::fclose(t->es.file) != 0) {
            err = "cannot write '" + t->es.path + "'";
            // Cleared once fclose has been called, so that the closing object does not close the
            // file a second time on return.
            t->es.file = nullptr;
            return false;
        }
        t->es.file = nullptr;
    }
    bool closeFailed = false;
    for (Output& o : outs) {
        res.bytesOut += o.bytes;
        if (std::fclose(o.file) != 0) closeFailed = true;
    }
    if (closeFailed) {
        err = "cannot write the output";
        return false;
    }
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (res.videoFrames + res.audioFrames == 0) {
        err = "no frame could be rebuilt from the packets of '" + sdpPath + "'";
        return false;
    }
    if (kind && kind->framing != Framing::File) {
        TrackInfo sent[2];
        // The SSRCs in the new SDP must be those of the send converter, not of the stream
        // received.
        for (int t = 0; t < 2; ++t) tx->getTrackInfo(t, sent[t]);
        const std::string text = outputSdp(*kind, vp, ap, sent, port);
        const std::string path = out + ".sdp";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
            err = "cannot write '" + path + "'";
            return false;
        }
        res.files.push_back(path);
    }
    return true;
}

// --from ts / --from jt1078: a TS file (any multiple of 188 bytes) or a file
// of JT/T 1078 packets (as --to jt1078 writes them) through the receive
// converter into BASE.h264 or BASE.h265 and BASE.aac.
constexpr int kPrivateH265 = 12;  // encode codes of the private-frame header
// The codes FrameMaker::describe writes for the same codecs.
constexpr int kPrivateAac = 26;

bool receiveFile(const std::string& from, const std::string& path, const std::string& out, RxResult& res,
                 std::string& err) {
    const bool isTs = from == "ts";
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        err = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Closes whatever is still open on each early return. An output that was closed with its
    // result checked has its pointer cleared first.
    struct Files {
        FILE* in;
        Output video, audio;
        ~Files() {
            std::fclose(in);
            if (video.file) std::fclose(video.file);
            if (audio.file) std::fclose(audio.file);
        }
    } files{in, {}, {}};
    using Norvi::Component::createComponentObject;
    auto creater = createComponentObject<IStreamParseCreater>(IStreamParseCreater::interfaceName(), nullptr);
    if (!creater) {
        err = "the converter component is not registered";
        return false;
    }
    std::unique_ptr<ITransformat, void (*)(ITransformat*)> rx(
        creater->create(isTs ? Norvi::Corvalent::TRANSFORMAT_TS : Norvi::Corvalent::TRANSFORMAT_RTP_JT1078,
                        Norvi::Corvalent::TRANSFORMAT_PRIVATE),
        [](ITransformat* t) {
            if (t) t->destroy();
        });
    // A fixed description for both kinds. The codec of the output is not taken from it but from
    // the head of the first frame of each type.
    const std::string desc = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                             "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n";
    if (!rx || rx->setParameter(TransformatParameterEx(desc.c_str(), 0)) != 0) {
        err = std::string("no receive converter for ") + (isTs ? "TS" : "JT/T 1078");
        return false;
    }
    const auto t0 = std::chrono::steady_clock::now();
    bool failed = false;
    auto take = [&](CMediaFrame& f) {
        int dataLen = 0;
        const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
        if (head <= 0 || dataLen <= 0) {
            ++res.dropped;
            return;
        }
        const bool audio = f.getType() == 'A';
        Output& es = audio ? files.audio : files.video;
        // An output is opened when its first frame arrives, because the ending depends on the
        // codec. A stream without video therefore leaves no empty video file.
        if (!es.file) {
            const int enc = CQVFrame::GetFrameEnc(f.getBuffer(), static_cast<int>(f.size()));
            // Only AAC can be written as an .aac file. The check sits with the opening, so audio
            // of another codec is counted as dropped as long as no file exists.
            if (audio && enc != kPrivateAac) {
                ++res.dropped;
                return;
            }
            if (!audio) {
                res.haveVideo = true;
                res.codec = enc == kPrivateH265 ? VideoCodec::H265 : VideoCodec::H264;
            } else {
                res.haveAudio = true;
            }
            es.path = out + (audio ? ".aac" : res.codec == VideoCodec::H265 ? ".h265" : ".h264");
            es.file = std::fopen(es.path.c_str(), "wb");
            if (!es.file) {
                err = "cannot write '" + es.path + "': " + std::strerror(errno);
                failed = true;
                return;
            }
            res.files.push_back(es.path);
        }
        if (std::fwrite(f.getBuffer() + head, 1, static_cast<size_t>(dataLen), es.file) != static_cast<size_t>(dataLen)) {
            err = "cannot write '" + es.path + "': " + std::strerror(errno);
            failed = true;
            return;
        }
        es.bytes += static_cast<uint64_t>(dataLen);
        ++(audio ? res.audioFrames : res.videoFrames);
    };
    // Audio and video both come out on track 0, and take() tells them apart by the frame type.
    auto drain = [&]() {
        CMediaFrame f;
        while (!failed && rx->getPacket(0, f) == 0) take(f);
    };
    std::vector<uint8_t> buf;
    for (;;) {
        CMediaFrame packet;
        if (isTs) {
            // Reads 64 packets, 12032 bytes, at a time. Only the last read may be shorter.
            buf.resize(188 * 64);
            const size_t n = std::fread(buf.data(), 1, buf.size(), in);
            if (n == 0) break;
            // A remainder means a damaged file or one that is no TS. The check is made on each
            // read, so it is found at the end of the file after the packets before it have been
            // converted.
            if (n % 188 != 0) {
                err = "'" + path + "' is no TS file (its size is not a multiple of 188 bytes)";
                return false;
            }
            buf.resize(n);
        } else {
            // Mark, fixed head, data type; the body length ends the head.
            uint8_t fixed[16];
            const size_t n = std::fread(fixed, 1, sizeof fixed, in);
            if (n == 0) break;
            static const uint8_t kMark[4] = {0x30, 0x31, 0x63, 0x64};
            // The data type is the upper half of byte 15. A short read gets 99, which leads to
            // head length 0 and to the error below.
            const unsigned dataType = n == sizeof fixed ? fixed[15] >> 4 : 99;
            // Video, types 0 to 2, has a timestamp, two frame intervals and the length behind the
            // first 16 bytes: 16 + 8 + 4 + 2 = 30. Audio has no intervals and takes 26, and
            // transparent data has no timestamp either and takes 18.
            const size_t headLen = dataType <= 2 ? 30 : dataType == 3 ? 26 : dataType == 4 ? 18 : 0;
            if (n != sizeof fixed || std::memcmp(fixed, kMark, 4) != 0 || headLen == 0) {
                err = "'" + path + "' is no JT/T 1078 file (bad head at packet " + std::to_string(res.packets + 1) + ")";
                return false;
            }
            buf.assign(fixed, fixed + n);
            buf.resize(headLen);
            if (std::fread(buf.data() + n, 1, headLen - n, in) != headLen - n) {
                err = "'" + path + "' ends inside a packet head";
                return false;
            }
            // The body length is the last two bytes of the head, big-endian: 03 B6 stands for 950
            // bytes.
            const size_t body = (size_t(buf[headLen - 2]) << 8) | buf[headLen - 1];
            buf.resize(headLen + body);
            if (std::fread(buf.data() + headLen, 1, body, in) != body) {
                err = "'" + path + "' ends inside a packet";
                return false;
            }
        }
        packet = CMediaFrame(static_cast<unsigned>(buf.size()), 0);
        packet.resize(static_cast<unsigned>(buf.size()));
        std::memcpy(packet.getBuffer(), buf.data(), buf.size());
        // One TS read holds many packets, while a JT/T 1078 round reads exactly one.
        res.packets += isTs ? buf.size() / 188 : 1;
        res.bytesIn += buf.size();
        const int r = rx->putPacket(0, packet);
        if (r < 0) ++res.dropped;
        if (r == 1) drain();
        if (failed) return false;
    }
    if (isTs) {
        // Tells the converter that no more input follows. As with putPacket, 1 means frames are
        // ready, so what it still held back is written too.
        if (rx->setOption("endOfStream", nullptr, 0) == 1) drain();
        if (failed) return false;
    }
    for (Output* es : {&files.video, &files.audio}) {
        if (!es->file) continue;
        res.bytesOut += es->bytes;
        // Closing flushes the last buffered bytes, so its result decides whether the file is
        // complete.
        const int rc = std::fclose(es->file);
        es->file = nullptr;
        if (rc != 0) {
            err = "cannot write '" + es->path + "'";
            return false;
        }
    }
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (res.videoFrames + res.audioFrames == 0) {
        err = "no frame could be rebuilt from '" + path + "'";
        return false;
    }
    return true;
}

void printReceiveSummary(const char* to, const RxResult& r, const char* from = "rtp") {
    std::printf("%s %s -> %s\n", kProg, from, to);
    const char* unit = std::strcmp(from, "ts") == 0 ? "TS" : std::strcmp(from, "jt1078") == 0 ? "JT/T 1078" : "RTP";
    std::printf("  packets in   %" PRIu64 " %s packets, %" PRIu64 " bytes, %" PRIu64 " lost\n", r.packets, unit,
                r.bytesIn, r.lost);
    std::printf("  frames out   ");
    if (r.haveVideo) std::printf("%zu video (%s)", r.videoFrames, codecName(r.codec));
    if (r.haveAudio) std::printf("%s%zu audio (AAC)", r.haveVideo ? ", " : "", r.audioFrames);
    std::printf("\n");
    if (r.dropped) std::printf("  dropped      %" PRIu64 " frames\n", r.dropped);
    const double s = r.seconds > 1e-9 ? r.seconds : 1e-9;
    std::printf("  time         %.1f ms, %.1f MB/s in\n", r.seconds * 1000.0, static_cast<double>(r.bytesIn) / s / 1e6);
    for (const std::string& f : r.files) std::printf("  wrote        %s\n", f.c_str());
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: %s [--video FILE] [--audio FILE] --to KIND --out FILE [--fps N] [--mtu N] [--port N]"
                 " [--codec h264|h265] [--quiet]\n"
                 "       %s --from rtp --sdp FILE.sdp [--to es|KIND] --out BASE [--mtu N] [--port N] [--quiet]\n"
                 "       %s --from ts|jt1078 FILE [--to es] --out BASE [--quiet]\n"
                 "       %s            (no arguments: the bundled sample into every kind, in a temporary folder)\n"
                 "  --video FILE  H.264 or H.265 Annex-B elementary stream (codec from the name or the stream)\n"
                 "  --audio FILE  AAC ADTS stream (alone: audio-only TS, PS, RTP)\n"
                 "  --from rtp    read the RFC 4571 files FILE.video.rtp, FILE.audio.rtp beside --sdp FILE.sdp\n"
                 "                (as --to rtp writes them)\n"
                 "  --from ts     read a TS file; --from jt1078: a file of JT/T 1078 packets (as --to jt1078 writes)\n"
                 "  --to es       with --from: BASE.h264 or BASE.h265 and BASE.aac\n"
                 "  --to KIND     ts | ps | rtp | ps-rtp | ts-rtp | jt1078 | private\n"
                 "  --out FILE    TS, PS, JT/T 1078: the file; RTP kinds: FILE.video.rtp, FILE.audio.rtp\n"
                 "                (RFC 4571 framing) and FILE.sdp\n"
                 "  --fps N       video frame rate (default 25)\n"
                 "  --mtu N       largest RTP packet, 500..1500 bytes (default 1400)\n"
                 "  --port N      RTP port written in FILE.sdp: video N, audio N+2 (default 5004)\n",
                 kProg, kProg, kProg, kProg);
}

std::string sampleDir() {
    // The environment comes first, then the folder set when the program was built, then a path
    // relative to the working directory.
    if (const char* env = std::getenv("CORVALENT_SAMPLE_DIR")) return env;
#ifdef CORVALENT_SAMPLE_DIR
    return CORVALENT_SAMPLE_DIR;
#else
    return "Examples/sample";
#endif
}

// Pipes and devices cannot be read twice (a look at the head, then the
// conversion): they are copied to a temporary file first, in blocks.
class Spool {
public:
    Spool() = default;
    // The object owns the temporary file. A copy would delete it while the other still needs it.
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool() {
        if (!m_temp.empty()) ::unlink(m_temp.c_str());
    }

    // path becomes the temporary file's when it named no regular file.
    bool settle(std::string& path, std::string& err) {
        struct stat st;
        // An ordinary file can be read twice and is used as it is. A missing path or a folder also
        // counts as settled here, since opening it later gives the better message.
        if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return true;  // reported when it is opened
        char name[] = "/tmp/corvalent-convert-in-XXXXXX";
        const int out = ::mkstemp(name);
        if (out < 0) {
            ::close(in);
            err = std::string("cannot make a temporary file: ") + std::strerror(errno);
            return false;
        }
        // Remembered before copying starts, so the destructor removes the file even when the copy
        // fails.
        m_temp = name;
        Bytes block(kReadBlock);
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(in, block.data(), block.size());
            // A signal that interrupts the read is no error; the read is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (::write(out, block.data(), static_cast<size_t>(n)) != n) {
                ok = false;
                break;
            }
        }
        // Saved before the two closes, which may set errno anew and would spoil the message.
        const int e = errno;
        ::close(in);
        if (::close(out) != 0) ok = false;
        if (!ok) {
            err = "cannot read '" + path + "' into a temporary file: " + std::strerror(e);
            return false;
        }
        path = m_temp;
        return true;
    }

private:
    std::string m_temp;
};

constexpr int kDefaultPort = 5004;

bool readAll(const std::string& path, Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
    // fread returns 0 both at the end and on an error, and ferror tells which it was.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool sameFile(const std::string& a, const std::string& b) {
    Bytes x, y;
    return readAll(a, x) && readAll(b, y) && x == y;
}

// The NAL units of an Annex-B stream: start codes of 3 or 4 bytes read the same.
std::vector<std::pair<size_t, size_t>> nalUnits(const Bytes& b) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t start = 0;
    bool open = false;
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        if (open) {
            // The zero in front of a 4-byte start code is matched as the last byte of the unit
            // before it. Stripping trailing zeros removes it: in 00 00 00 01 67 AA 00 00 00 01 68
            // the first unit is the two bytes 67 AA.
            size_t end = i;
            while (end > start && b[end - 1] == 0) --end;
            out.push_back({start, end - start});
        }
        start = i + 3;
        open = true;
        // Together with the loop's own step this jumps past the start code just found.
        i += 2;
    }
    if (open) {
        size_t end = b.size();
        while (end > start && b[end - 1] == 0) --end;
        out.push_back({start, end - start});
    }
    return out;
}

bool sameNalUnits(const std::string& a, const std::string& b, std::string& why) {
    Bytes x, y;
    if (!readAll(a, x) || !readAll(b, y)) {
        why = "cannot be read";
        return false;
    }
    const auto nx = nalUnits(x), ny = nalUnits(y);
    // The counts are compared first, which also makes the shared index below valid for both lists.
    if (nx.size() != ny.size()) {
        why = std::to_string(ny.size()) + " NAL units where the input has " + std::to_string(nx.size());
        return false;
    }
    for (size_t i = 0; i < nx.size(); ++i) {
        if (nx[i].second != ny[i].second || std::memcmp(&x[nx[i].first], &y[ny[i].first], nx[i].second) != 0) {
            why = "NAL unit " + std::to_string(i) + " differs from the input";
            return false;
        }
    }
    return true;
}

// Returns 2 when the sample itself cannot be read and 1 when a folder, a conversion or the check
// fails. The temporary folder is left in place, and its files are listed at the end.
int runSample(int mtu, double fps) {
    const std::string dir = sampleDir();
    VideoInfo v;
    AudioInfo a;
    std::string err;
    if (!openVideo(dir + "/sample.h264", "", v, err) || !openAudio(dir + "/sample.aac", a, err)) {
        std::fprintf(stderr, "%s: bundled sample: %s\n", kProg, err.c_str());
        return 2;
    }
    char tmpl[] = "/tmp/corvalent-convert-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::fprintf(stderr, "%s: cannot make a temporary folder: %s\n", kProg, std::strerror(errno));
        return 1;
    }
    std::printf("%s: the bundled sample (%s) into every kind, in %s\n\n", kProg, dir.c_str(), tmpl);
    int failures = 0;
    std::printf("%-8s %8s %8s %10s %12s %10s\n", "kind", "frames", "refused", "packets", "bytes", "MB/s out");
    std::vector<std::string> lines;
    for (const Kind& k : kKinds) {
        Result r;
        const std::string out = std::string(tmpl) + "/sample" + k.ext;
        if (!convert(k, &v, &a, out, fps, mtu, kDefaultPort, false, r, err)) {
            std::printf("%-8s failed: %s\n", k.name, err.c_str());
            // One failing kind is counted and the rest still run, so a single run shows all that
            // is broken.
            ++failures;
            continue;
        }
        const double s = r.seconds > 1e-9 ? r.seconds : 1e-9;
        std::printf("%-8s %8zu %8zu %10" PRIu64 " %12" PRIu64 " %10.1f\n", k.name, r.videoIn + r.audioIn, r.refused,
                    r.packets, r.bytesOut, static_cast<double>(r.bytesOut) / s / 1e6);
        for (const std::string& f : r.files) lines.push_back(f);
    }
    // The RTP written is received again: the elementary streams must come back.
    std::printf("\nreceive check: %s/sample-rtp.sdp back into elementary streams\n", tmpl);
    RxResult rx;
    const std::string back = std::string(tmpl) + "/sample-back";
    const Kind* rtpKind = findKind("rtp");
    if (!rtpKind || !receive(std::string(tmpl) + "/sample-rtp.sdp", nullptr, back, mtu, kDefaultPort, false, rx, err)) {
        std::printf("  failed: %s\n", err.c_str());
        ++failures;
    } else {
        for (const std::string& f : rx.files) lines.push_back(f);
        std::string why;
        // Video is compared by NAL units because the start codes may change length on the way.
        // Audio is compared byte for byte, since its ADTS heads are expected back unchanged.
        const bool videoSame = sameNalUnits(dir + "/sample.h264", back + ".h264", why);
        std::printf("  video  %zu frames, %s\n", rx.videoFrames,
                    videoSame ? "the same NAL units as the input, byte for byte" : why.c_str());
        const bool audioSame = sameFile(dir + "/sample.aac", back + ".aac");
        std::printf("  audio  %zu frames, %s\n", rx.audioFrames,
                    audioSame ? "the same bytes as the input" : "differs from the input");
        if (!videoSame || !audioSame) ++failures;
    }
    std::printf("\nfiles:\n");
    for (const std::string& f : lines) std::printf("  %s\n", f.c_str());
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    // Errors of the library only; the demo reports what matters itself. The
    // library's lines reach stderr through the base library's filter, whose
    // threshold is its own.
    Norvi::Corvalent::CPrintLog::instance()->setLevel(Norvi::Corvalent::LOG_ERR);
    Norvi::Ostrel::setLogFilterLevel(2);
    // Registers the converter component. It has to come before runSample and every other path,
    // because they look the component up by name.
    initCorvalentParseCreaterComponent();

    std::string video, audio, to, out, codec, from, sdpFile, fromFile;
    double fps = 25.0;
    int mtu = 1400;
    int port = kDefaultPort;
    bool quiet = false;
    if (argc == 1) return runSample(mtu, fps);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. With no argument left the program ends with code 2.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", kProg, name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--video") video = value("--video");
        else if (arg == "--from") {
            from = value("--from");
            // The file name behind --from ts or jt1078 is optional at this point. A following word
            // that starts with -- is left for the loop, and the missing name is reported further
            // down.
            if ((from == "ts" || from == "jt1078") && i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                fromFile = argv[++i];
        }
        else if (arg == "--sdp") sdpFile = value("--sdp");
        else if (arg == "--audio") audio = value("--audio");
        else if (arg == "--to") to = value("--to");
        else if (arg == "--out") out = value("--out");
        else if (arg == "--codec") codec = value("--codec");
        else if (arg == "--fps") {
            char* end = nullptr;
            const char* s = value("--fps");
            fps = std::strtod(s, &end);
            // The whole text must be a number. The range is tested in negated form so that NaN,
            // which fails every comparison, is turned down as well.
            if (!end || *end || !(fps >= 1.0 && fps <= 240.0)) {
                std::fprintf(stderr, "%s: --fps wants a rate from 1 to 240, not '%s'\n", kProg, s);
                return 2;
            }
        } else if (arg == "--mtu") {
            char* end = nullptr;
            const char* s = value("--mtu");
            const long m = std::strtol(s, &end, 10);
            if (!end || *end || m < 500 || m > 1500) {
                std::fprintf(stderr, "%s: --mtu wants 500 to 1500 bytes, not '%s'\n", kProg, s);
                return 2;
            }
            mtu = static_cast<int>(m);
        } else if (arg == "--port") {
            char* end = nullptr;
            const char* s = value("--port");
            // The upper limit leaves room for four ports: with 65532 for video, audio is on 65534
            // and its RTCP port is 65535.
            const long p = std::strtol(s, &end, 10);
            // RTP on an even port, RTCP on the next; audio two above video.
            if (!end || *end || p < 1024 || p > 65532 || (p & 1)) {
                std::fprintf(stderr, "%s: --port wants an even port from 1024 to 65532, not '%s'\n", kProg, s);
                return 2;
            }
            port = static_cast<int>(p);
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "%s: unknown argument '%s'\n", kProg, arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    // es is accepted as a source and means the same as leaving --from out: the conversion from
    // --video and --audio below.
    if (!from.empty() && from != "rtp" && from != "es" && from != "ts" && from != "jt1078") {
        std::fprintf(stderr, "%s: --from is rtp, ts, jt1078 or es, not '%s'\n", kProg, from.c_str());
        return 2;
    }
    if (from == "ts" || from == "jt1078") {
        const std::string file = fromFile;
        if (file.empty() || out.empty() || (!to.empty() && to != "es") || !audio.empty() || !video.empty() ||
            !sdpFile.empty()) {
            std::fprintf(stderr, "%s: --from %s FILE needs --out BASE and gives --to es only\n", kProg, from.c_str());
            return 2;
        }
        RxResult r;
        std::string err;
        if (!receiveFile(from, file, out, r, err)) {
            std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
            return 1;
        }
        if (!quiet) printReceiveSummary("es", r, from.c_str());
        return 0;
    }
    if (from == "rtp") {
        if (sdpFile.empty() || out.empty()) {
            std::fprintf(stderr, "%s: --from rtp needs --sdp FILE.sdp and --out BASE\n", kProg);
            usage(stderr);
            return 2;
        }
        if (!video.empty() || !audio.empty()) {
            std::fprintf(stderr, "%s: --from rtp reads the files its --sdp names: no --video or --audio\n", kProg);
            return 2;
        }
        if (to.empty()) to = "es";
        // A null kind tells receive() to write elementary streams, so es must be told apart from
        // an unknown name by the check that follows.
        const Kind* rxKind = to == "es" ? nullptr : findKind(to);
        if (to != "es" && !rxKind) {
            std::fprintf(stderr, "%s: unknown kind '%s' (es, ts, ps, rtp, ps-rtp, ts-rtp, jt1078, private)\n", kProg,
                         to.c_str());
            return 2;
        }
        RxResult r;
        std::string err;
        if (!receive(sdpFile, rxKind, out, mtu, port, !quiet, r, err)) {
            std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
            return 1;
        }
        if (!quiet) printReceiveSummary(to.c_str(), r);
        return 0;
    }
    if (!sdpFile.empty()) {
        std::fprintf(stderr, "%s: --sdp goes with --from rtp\n", kProg);
        return 2;
    }
    if (to.empty()) to = "ts";
    if (to == "es") {
        std::fprintf(stderr, "%s: --to es goes with --from rtp\n", kProg);
        return 2;
    }
    const Kind* kind = findKind(to);
    if (!kind) {
        std::fprintf(stderr, "%s: unknown kind '%s' (ts, ps, rtp, ps-rtp, ts-rtp, jt1078, private)\n", kProg,
                     to.c_str());
        return 2;
    }
    if ((video.empty() && audio.empty()) || out.empty()) {
        std::fprintf(stderr, "%s: --video and --out are needed (or --audio alone, for audio-only output)\n", kProg);
        usage(stderr);
        return 2;
    }
    if (!codec.empty() && codec != "h264" && codec != "h265") {
        std::fprintf(stderr, "%s: --codec is h264 or h265, not '%s'\n", kProg, codec.c_str());
        return 2;
    }
    VideoInfo v;
    AudioInfo a;
    std::string err;
    // They live until main returns, since convert() reads the temporary files they delete at the
    // end.
    Spool videoSpool, audioSpool;
    // settle() comes first because it may replace the path. A piped input then has the temporary
    // file's name, which has no ending, so without --codec its codec is read from the stream.
    if (!videoSpool.settle(video, err) || !audioSpool.settle(audio, err) ||
        (!video.empty() && !openVideo(video, codec, v, err)) || (!audio.empty() && !openAudio(audio, a, err))) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        return 2;
    }
    Result r;
    const VideoInfo* vp = video.empty() ? nullptr : &v;
    if (!convert(*kind, vp, audio.empty() ? nullptr : &a, out, fps, mtu, port, !quiet, r, err)) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        // 2 stands for a problem with the arguments or the input, 1 for a failure of the
        // conversion or the output.
        return r.inputError ? 2 : 1;
    }
    if (!quiet) printSummary(*kind, vp, audio.empty() ? nullptr : &a, fps, r);
    return 0;
}
