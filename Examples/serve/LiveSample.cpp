/*
 * Loads an H.264 or H.265 file and an ADTS file into memory as timed units, describes them in SDP
 * and plays them as an endless live stream. Loading cuts the bytes into access units and audio
 * frames, starts the video at a key frame and stamps each unit with its time in the loop. A source
 * sends the SDP from init(), and start() launches a thread that waits for each unit's time, wraps
 * it in a frame and passes it to the callback. A mutex guards the callback, which start() and
 * stop() change while that thread runs.
 */
#include "serve/LiveSample.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Lumivo/MediaFrame.h"
#include "Ostrel/Base64.h"

using namespace Norvi::Corvalent;

namespace serve {
namespace {

constexpr size_t kMaxInputBytes = 256u << 20;  // a looped sample is held in memory whole
constexpr int kAacFrameSamples = 1024;
// The position in this table is the ADTS sampling frequency index, so the order must not change.
constexpr int kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// An empty file succeeds with an empty vector; the callers then find no units in it and report
// that. On failure *error is set.
bool readWhole(const std::string& path, std::vector<uint8_t>& out, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot open '" + path + "'";
        return false;
    }
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    // tellg() gives -1 when the file cannot be positioned, so the sign test must come before the
    // cast to unsigned.
    if (size < 0 || static_cast<uint64_t>(size) > kMaxInputBytes) {
        *error = "'" + path + "' is not a readable file of at most 256 MiB";
        return false;
    }
    f.seekg(0);
    out.resize(static_cast<size_t>(size));
    if (size > 0 && !f.read(reinterpret_cast<char*>(out.data()), size)) {
        *error = "cannot read '" + path + "'";
        return false;
    }
    return true;
}

// Offsets of the NAL headers and of their start codes.
struct Nal {
    size_t start;   // first byte of the start code
    size_t header;  // the NAL header byte
    size_t end;     // one past the last byte
};

// Each unit first ends at the end of the data, and the next start code pulls that end back.
std::vector<Nal> nalUnits(const std::vector<uint8_t>& es) {
    std::vector<Nal> v;
    for (size_t i = 0; i + 3 <= es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            // Counts the zero of a four-byte code as part of the code. For 00 00 00 01 at offset
            // 10 the match is at i = 11, giving start 10 and header 14.
            const size_t sc = (i > 0 && es[i - 1] == 0) ? i - 1 : i;
            if (!v.empty()) v.back().end = sc;
            v.push_back(Nal{sc, i + 3, es.size()});
            i += 2;
        }
    }
    // Callers read the byte at header, which would lie outside the data here.
    if (!v.empty() && v.back().header >= es.size()) v.pop_back();  // a start code at the very end
    return v;
}

}  // namespace

std::vector<SampleUnit> splitH264AccessUnits(const std::vector<uint8_t>& es) {
    std::vector<SampleUnit> aus;
    bool open = false;       // a unit is being filled
    bool hasSlice = false;   // ... and holds a slice
    for (const Nal& n : nalUnits(es)) {
        const int type = es[n.header] & 0x1F;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice is ue(v): 0 is the single bit 1.
        const bool firstSlice = slice && n.header + 1 < n.end && (es[n.header + 1] & 0x80) != 0;
        const bool opensUnit = type == 9 || type == 7 || type == 8 || type == 6 || firstSlice;
        // A new unit begins only once the current one has a slice, so SPS, PPS and SEI stay with
        // the picture they precede. Further slices of that picture have a non-zero first
        // macroblock and join it.
        if (!open || (hasSlice && opensUnit)) {
            aus.emplace_back();
            open = true;
            hasSlice = false;
        }
        // Skipped only after the check above, so a delimiter still separates two pictures. It can
        // leave a unit empty, which is dropped at the end.
        if (type == 9) continue;  // the packer writes no delimiters of its own; leave them out
        SampleUnit& u = aus.back();
        // The third byte is 1 only in a three-byte start code; one zero in front makes it four
        // bytes long.
        if (u.data.empty() && es[n.start + 2] == 1) u.data.push_back(0);  // four-byte start code first
        u.data.insert(u.data.end(), es.begin() + long(n.start), es.begin() + long(n.end));
        if (slice) hasSlice = true;
        if (type == 5) u.key = true;
    }
    // Units without a picture (a stray delimiter) carry nothing to show.
    std::vector<SampleUnit> out;
    for (SampleUnit& u : aus)
        if (!u.data.empty()) out.push_back(std::move(u));
    return out;
}

// Works like the H.264 splitter, but with two-byte NAL headers and H.265 type numbers, where those
// below 32 are slices.
std::vector<SampleUnit> splitH265AccessUnits(const std::vector<uint8_t>& es) {
    std::vector<SampleUnit> aus;
    bool open = false;
    bool hasSlice = false;
    for (const Nal& n : nalUnits(es)) {
        if (n.header + 2 > n.end) continue;  // no whole NAL header
        const int type = (es[n.header] >> 1) & 0x3F;
        const bool slice = type < 32;
        // The first bit behind the two-byte header marks the first slice segment of a picture.
        const bool firstSlice = slice && n.header + 2 < n.end && (es[n.header + 2] & 0x80) != 0;
        const bool opensUnit = (type >= 32 && type <= 35) || type == 39 || firstSlice;
        if (!open || (hasSlice && opensUnit)) {
            aus.emplace_back();
            open = true;
            hasSlice = false;
        }
        if (type == 35) continue;  // delimiters left out, as for H.264
        SampleUnit& u = aus.back();
        if (u.data.empty() && es[n.start + 2] == 1) u.data.push_back(0);
        u.data.insert(u.data.end(), es.begin() + long(n.start), es.begin() + long(n.end));
        if (slice) hasSlice = true;
        // Types 16 to 23 are random access pictures, where a decoder can start.
        if (type >= 16 && type <= 23) u.key = true;
    }
    std::vector<SampleUnit> out;
    for (SampleUnit& u : aus)
        if (!u.data.empty()) out.push_back(std::move(u));
    return out;
}

// Judges by the first NAL unit alone. An H.264 SPS header is an odd byte: 0x67 reads as H.265 type
// 51, and 0x47 reads as 35 but fails the layer test, because its low bit is set.
bool looksLikeH265(const std::vector<uint8_t>& es) {
    const std::vector<Nal> nals = nalUnits(es);
    if (nals.empty() || nals[0].header + 2 > nals[0].end) return false;
    const uint8_t* p = es.data() + nals[0].header;
    const int type = (p[0] >> 1) & 0x3F;
    const bool layer0 = (p[0] & 1) == 0 && (p[1] >> 3) == 0;
    const bool tid = (p[1] & 7) != 0;
    return (type == 32 || type == 33 || type == 34 || type == 35 || type == 39) && layer0 && tid;
}

// Stops at the first byte that does not begin a whole, matching frame and returns what it has so
// far. The three outputs are written only when a frame is accepted, so they mean nothing if the
// result is empty.
std::vector<SampleUnit> splitAdtsFrames(const std::vector<uint8_t>& es, int* rateIndex, int* channels,
                                        int* objectType) {
    std::vector<SampleUnit> v;
    size_t i = 0;
    while (i + 7 <= es.size()) {
        const uint8_t* p = es.data() + i;
        // The mask checks the sync bits and the zero layer field, and lets the MPEG version and
        // the CRC flag take either value.
        if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) break;
        // Thirteen bits spread over three bytes, counting the header too. Low bits 0, then 0x2E,
        // then 7 give 46 * 8 + 7 = 375 bytes.
        const size_t len = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
        // With a CRC the header is two bytes longer.
        const size_t head = (p[1] & 1) ? 7 : 9;
        if (len <= head || i + len > es.size()) break;
        const int index = (p[2] >> 2) & 0xF;
        const int ch = ((p[2] & 1) << 2) | (p[3] >> 6);
        const int ot = (p[2] >> 6) + 1;
        // Indexes above 12 have no entry in kAdtsRates, and channel value 0 gives no channel count
        // to announce.
        if (index > 12 || ch == 0) break;
        if (!v.empty() && (index != *rateIndex || ch != *channels || ot != *objectType)) break;  // one format per file
        *rateIndex = index;
        *channels = ch;
        *objectType = ot;
        SampleUnit u;
        u.data.assign(p, p + len);
        u.key = true;
        v.push_back(std::move(u));
        i += len;
    }
    return v;
}

bool LiveSample::load(const std::string& videoPath, const std::string& audioPath, int framesPerSecond,
                      std::string* error) {
    if (framesPerSecond < 1 || framesPerSecond > 240) {
        *error = "frame rate out of 1..240";
        return false;
    }
    fps = framesPerSecond;
    std::vector<uint8_t> bytes;
    if (!videoPath.empty()) {
        if (!readWhole(videoPath, bytes, error)) return false;
        h265 = looksLikeH265(bytes);
        video = h265 ? splitH265AccessUnits(bytes) : splitH264AccessUnits(bytes);
        // The parameter sets: a viewer joining at any key frame needs them in band.
        for (const Nal& n : nalUnits(bytes)) {
            if (n.header + 2 > n.end) continue;
            const int type = h265 ? (bytes[n.header] >> 1) & 0x3F : bytes[n.header] & 0x1F;
            std::vector<uint8_t>* set = h265 ? (type == 32 ? &vps : type == 33 ? &sps : type == 34 ? &pps : nullptr)
                                             : (type == 7 ? &sps : type == 8 ? &pps : nullptr);
            // Keeps the first set of each kind, with its NAL header but without the start code.
            if (set && set->empty()) set->assign(bytes.begin() + long(n.header), bytes.begin() + long(n.end));
        }
        // Zeros left over in front of a longer start code were counted into the unit. They are not
        // part of the set and must not end up in the SDP.
        for (std::vector<uint8_t>* set : {&vps, &sps, &pps})
            while (!set->empty() && set->back() == 0) set->pop_back();
        size_t firstKey = 0;
        while (firstKey < video.size() && !video[firstKey].key) ++firstKey;
        if (video.empty() || sps.empty() || pps.empty() || (h265 && vps.empty()) || firstKey == video.size()) {
            *error = "'" + videoPath + "' holds no " + (h265 ? "H.265 stream with VPS, " : "H.264 stream with ") +
                     "SPS, PPS and a key frame";
            return false;
        }
        video.erase(video.begin(), video.begin() + long(firstKey));  // a loop starts at a key frame
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        for (size_t i = 0; i < video.size(); ++i) {
            SampleUnit& u = video[i];
            // Computed from the index, so rounding does not add up: at 30 frames a second the
            // times are 0, 33, 66, 100.
            u.ptsMs = i * 1000 / static_cast<uint64_t>(fps);
            bool hasSps = false;
            for (size_t k = 0; k + 4 < u.data.size(); ++k)
                if (u.data[k] == 0 && u.data[k + 1] == 0 && u.data[k + 2] == 1 &&
                    (h265 ? ((u.data[k + 3] >> 1) & 0x3F) == 33 : (u.data[k + 3] & 0x1F) == 7))
                    hasSps = true;
            // Key frames that lack an SPS get the stored sets put in front. For H.264 vps is empty
            // and is passed over.
            if (u.key && !hasSps) {
                std::vector<uint8_t> head;
                for (const std::vector<uint8_t>* set : {&vps, &sps, &pps}) {
                    if (set->empty()) continue;
                    head.insert(head.end(), kStart, kStart + 4);
                    head.insert(head.end(), set->begin(), set->end());
                }
                u.data.insert(u.data.begin(), head.begin(), head.end());
            }
        }
        loopMs = video.size() * 1000 / static_cast<uint64_t>(fps);
    }
    if (!audioPath.empty()) {
        if (!readWhole(audioPath, bytes, error)) return false;
        audio = splitAdtsFrames(bytes, &audioRateIndex, &audioChannels, &audioObjectType);
        if (audio.empty()) {
            *error = "'" + audioPath + "' holds no ADTS AAC frames";
            return false;
        }
        audioRate = kAdtsRates[audioRateIndex];
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i].ptsMs = i * kAacFrameSamples * 1000 / static_cast<uint64_t>(audioRate);
        // At 44100 Hz a frame lasts about 23.2 ms, so frames start at 0, 23, 46 and so on.
        const uint64_t audioMs = audio.size() * kAacFrameSamples * 1000 / static_cast<uint64_t>(audioRate);
        // The longer track sets the loop length. The shorter one then pauses until the next loop,
        // and time stamps do not run backwards.
        if (audioMs > loopMs) loopMs = audioMs;
    }
    if (video.empty() && audio.empty()) {
        *error = "nothing to serve: neither video nor audio";
        return false;
    }
    return true;
}

std::string LiveSample::sdp(const std::string& name, const std::string& host) const {
    std::string s = "v=0\r\no=- 1 1 IN IP4 " + host + "\r\ns=" + name + "\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
    // Tracks are numbered in the order they are written, so audio is track 0 when there is no
    // video.
    int index = 0;
    if (hasVideo() && h265) {
        s += "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\na=fmtp:98 sprop-vps=" +
             Norvi::Utils::base64Encode(vps.data(), static_cast<int>(vps.size())) +
             ";sprop-sps=" + Norvi::Utils::base64Encode(sps.data(), static_cast<int>(sps.size())) +
             ";sprop-pps=" + Norvi::Utils::base64Encode(pps.data(), static_cast<int>(pps.size())) +
             "\r\na=framerate:" + std::to_string(fps) + "\r\na=control:trackID=" + std::to_string(index++) + "\r\n";
    } else if (hasVideo()) {
        char pli[8];
        // The three bytes behind the NAL header hold profile, constraint flags and level: an SPS
        // of 67 42 C0 1E gives 42C01E. Missing bytes are written as 00.
        std::snprintf(pli, sizeof pli, "%02X%02X%02X", sps.size() > 1 ? sps[1] : 0, sps.size() > 2 ? sps[2] : 0,
                      sps.size() > 3 ? sps[3] : 0);
        s += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=" +
             std::string(pli) + ";sprop-parameter-sets=" +
             Norvi::Utils::base64Encode(sps.data(), static_cast<int>(sps.size())) + "," +
             Norvi::Utils::base64Encode(pps.data(), static_cast<int>(pps.size())) +
             "\r\na=rtcp-fb:96 nack\r\na=framerate:" + std::to_string(fps) + "\r\na=control:trackID=" +
             std::to_string(index++) + "\r\n";
    }
    if (hasAudio()) {
        // Packs object type, rate index and channels into the two-byte AAC configuration. Type 2,
        // index 4 (44100 Hz) and 2 channels give 0x1000 + 0x200 + 0x10 = 1210 in hex.
        const unsigned config = (unsigned(audioObjectType) << 11) | (unsigned(audioRateIndex) << 7) |
                                (unsigned(audioChannels) << 3);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", config & 0xFFFF);
        s += "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/" + std::to_string(audioRate) + "/" +
             std::to_string(audioChannels) +
             "\r\na=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;config=" + hex +
             ";sizelength=13;indexlength=3;indexdeltalength=3\r\na=control:trackID=" + std::to_string(index++) + "\r\n";
    }
    return s;
}

namespace {
// One total for all sources in the process. Relaxed order is enough because no other data is
// published through it.
std::atomic<uint64_t> g_delivered{0};
}

uint64_t LiveSampleSource::framesDelivered() { return g_delivered.load(std::memory_order_relaxed); }

LiveSampleSource::LiveSampleSource(const LiveSample& sample, std::string sdp) : m_sample(sample), m_sdp(std::move(sdp)) {}

LiveSampleSource::~LiveSampleSource() { stop(); }

int LiveSampleSource::init(StreamEventProc proc) {
    // The text must leave at least one byte of the fixed field over, since the copy below brings
    // no terminator.
    if (m_sdp.size() >= sizeof(StreamEventInfo::sdp)) return -1;
    // The description goes out at once: the session configures its media from it.
    auto info = std::make_unique<StreamEventInfo>();
    info->kind = 3;
    std::memcpy(info->sdp, m_sdp.data(), m_sdp.size());
    // The event is freed when init() returns, so the callback must copy what it wants to keep.
    if (!proc.empty()) proc(0, info.get());
    return 0;
}

int LiveSampleSource::start(StreamFrameProc proc) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_frames = proc;
    // A second start() while running only swaps the callback; the exchange keeps a second thread
    // from being launched.
    if (m_running.exchange(true)) return 0;
    m_thread = std::thread(&LiveSampleSource::pace, this);
    return 0;
}

int LiveSampleSource::stop() {
    m_running = false;
    // Joined before the mutex is taken, because pace() locks it for each frame and would otherwise
    // wait for a thread that is waiting for it. A call from the pacing thread itself skips the
    // join, as a thread cannot join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    std::lock_guard<std::mutex> g(m_mutex);
    m_frames.clear();
    return 0;
}

int LiveSampleSource::destroy() {
    // The object must have been created with new, and the caller must not touch it after this
    // call.
    delete this;
    return 0;
}

namespace {

// Wraps one unit in a frame: the header fields are set first, SetLength then gives the total size
// and the offset of the payload, and the payload is copied in behind that offset.
CMediaFrame privateFrame(const SampleUnit& u, bool isVideo, const LiveSample& s, uint64_t pts, unsigned seq) {
    CQVFrame q;
    const int type = isVideo ? (u.key ? 'I' : 'P') : 'A';
    q.SetFrameType(static_cast<unsigned char>(type));
    q.SetFrameSeq(seq);
    if (isVideo) {
        if (u.key && !s.h265) {
            unsigned w = 0, h = 0, rate = 0, mbsOnly = 0;
            // The picture size is read from the SPS and set only if the analysis succeeds.
            if (corvalent_stmp_H264Analyse(s.sps.data(), static_cast<int>(s.sps.size()), &w, &h, &rate, &mbsOnly) >= 0)
                q.SetFrameRes(static_cast<unsigned short>(w), static_cast<unsigned short>(h));
            q.SetFrameRate(static_cast<unsigned char>(s.fps));
        }
        if (u.key && s.h265) q.SetFrameRate(static_cast<unsigned char>(s.fps));
        q.SetQVType(s.h265 ? 12 : 2);  // H.265 : H.264
    } else {
        q.SetAudioParams(static_cast<unsigned char>(s.audioChannels), freq2freqcode(s.audioRate));
        q.SetQVType(26);  // AAC
    }
    int head = 0;
    const int total = q.SetLength(static_cast<int>(u.data.size()), head);
    // Returns an empty frame; pace() tests valid() before handing a frame on.
    if (total <= 0) return CMediaFrame();
    CMediaFrame f(static_cast<unsigned>(total), 0);
    f.resize(static_cast<unsigned>(total));
    std::memcpy(f.getBuffer() + head, u.data.data(), u.data.size());
    q.Make(f.getBuffer(), total);
    f.setType(type);
    f.setPts(pts);
    f.setSequence(static_cast<int>(seq));
    // The frame description the data source ranks frames by (send-rate levels).
    Norvi::Lumivo::MediaFrameInfo info;
    info.type = type;
    info.channel = isVideo ? s.videoIndex() : s.audioIndex();
    info.encodeType = isVideo ? (s.h265 ? 12 : 2) : 26;
    info.pts = pts;
    info.length = static_cast<uint32_t>(u.data.size());
    info.sequence = seq;
    f.getPacket().setFrameInfo(info);
    return f;
}

}  // namespace

// Frames leave at their presentation times, loop after loop, video and audio
// merged by time; the time stamps keep rising across loops.
void LiveSampleSource::pace() {
    using Clock = std::chrono::steady_clock;
    // All due times are measured from this one point, so a late wake-up delays one frame without
    // shifting those after it.
    const Clock::time_point t0 = Clock::now();
    uint64_t loop = 0;
    size_t v = 0, a = 0;
    unsigned vSeq = 0, aSeq = 0;
    const LiveSample& s = m_sample;
    while (m_running) {
        // The next loop waits for both tracks to run out. load() refuses a sample with no units at
        // all, so after the reset at least one index is in range.
        if (v >= s.video.size() && a >= s.audio.size()) {
            ++loop;
            v = a = 0;
        }
        // The earlier unit goes first, and video wins a tie. With video at 0 and 40 and audio at
        // 0, 23 and 46, the order is V0, A0, A23, V40, A46.
        const bool takeVideo = a >= s.audio.size() || (v < s.video.size() && s.video[v].ptsMs <= s.audio[a].ptsMs);
        const SampleUnit& u = takeVideo ? s.video[v] : s.audio[a];
        // With a loop of 10000 ms, the unit at 40 ms leaves at 20040 in the third round (loop =
        // 2).
        const uint64_t pts = loop * s.loopMs + u.ptsMs;
        const Clock::time_point due = t0 + std::chrono::milliseconds(pts);
        while (m_running && Clock::now() < due) {
            const auto left = due - Clock::now();
            // Sleeps at most 50 ms at a time, so stop() is not held up until a distant due time.
            std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
        }
        if (!m_running) break;
        // Each track has its own sequence, starting at 1 and rising across loops.
        CMediaFrame f = privateFrame(u, takeVideo, s, pts, takeVideo ? ++vSeq : ++aSeq);
        StreamFrameProc proc;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            // Copied under the lock but called outside it. A callback that calls stop() would
            // otherwise lock the mutex its own thread already holds.
            proc = m_frames;
        }
        if (f.valid() && !proc.empty()) {
            proc(takeVideo ? s.videoIndex() : s.audioIndex(), f);
            g_delivered.fetch_add(1, std::memory_order_relaxed);
        }
        // Moves on even if the frame was not delivered, so the pace holds while no callback is
        // set.
        takeVideo ? ++v : ++a;
    }
}

}  // namespace serve
