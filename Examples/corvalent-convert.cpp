// corvalent-convert: a small host of the library. It reads an H.264 or H.265
// Annex-B file and optionally an AAC ADTS file, makes private frames of them
// and converts those through the library's converter into TS, PS, RTP, PS or
// TS over RTP, RTP per JT/T 1078 or RTP of whole private frames.
//
// TS, PS and JT/T 1078 go into the output file as they come. The RTP kinds
// are written framed per RFC 4571 (a 2-byte length before every packet), one
// file per media (OUT.video.rtp, OUT.audio.rtp) with OUT.sdp describing them.
//
// Without arguments it converts the bundled sample clip into every kind in a
// temporary folder.
//
// Uses only the exported interface of libcorvalent.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Media/Transformat.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Component.h"

using Norvi::Corvalent::CMediaFrame;
using Norvi::Corvalent::CQVFrame;
using Norvi::Corvalent::IStreamParseCreater;
using Norvi::Corvalent::ITransformat;
using Norvi::Corvalent::TrackInfo;
using Norvi::Corvalent::TransformatParameterEx;
using Bytes = std::vector<uint8_t>;

namespace {

const char* kProg = "corvalent-convert";

// ---- output kinds ----

enum class Framing { File, RtpPerMedia, RtpSingle };

struct Kind {
    const char* name;
    int dstType;  // TransformatPacketType
    Framing framing;
    const char* ext;  // file name ending used by the no-argument run
    const char* unit; // what a packet is for the summary
};

const Kind kKinds[] = {
    {"ts", Norvi::Corvalent::TRANSFORMAT_TS, Framing::File, ".ts", "TS packets"},
    {"ps", Norvi::Corvalent::TRANSFORMAT_PS, Framing::File, ".ps", "PS packs"},
    {"rtp", Norvi::Corvalent::TRANSFORMAT_RTP, Framing::RtpPerMedia, "-rtp", "RTP packets"},
    {"ps-rtp", Norvi::Corvalent::TRANSFORMAT_PS_OVER_RTP, Framing::RtpSingle, "-ps-rtp", "RTP packets"},
    {"ts-rtp", Norvi::Corvalent::TRANSFORMAT_TS_OVER_RTP, Framing::RtpSingle, "-ts-rtp", "RTP packets"},
    {"jt1078", Norvi::Corvalent::TRANSFORMAT_RTP_JT1078, Framing::File, ".jt1078", "JT/T 1078 frames"},
    {"private", Norvi::Corvalent::TRANSFORMAT_RTP_ADAPTER, Framing::RtpPerMedia, "-private", "RTP packets"},
};

const Kind* findKind(const std::string& name) {
    for (const Kind& k : kKinds)
        if (name == k.name) return &k;
    return nullptr;
}

// ---- input ----

enum class VideoCodec { H264, H265 };

struct Unit {
    Bytes data;     // the access unit, every NAL unit behind 00 00 00 01; or one ADTS frame
    bool key = false;
    uint64_t ptsMs = 0;
};

struct VideoInput {
    VideoCodec codec = VideoCodec::H264;
    std::vector<Unit> units;
    unsigned int width = 0;
    unsigned int height = 0;
    Bytes vps, sps, pps;  // first parameter sets, for the SDP
};

struct AudioInput {
    std::vector<Unit> units;
    int sampleRate = 0;
    int channels = 0;
    int sfi = 0;
    int profile = 1;  // AAC object type - 1 (ADTS)
};

bool readFile(const std::string& path, Bytes& out, std::string& err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
        err = "cannot read '" + path + "'";
        return false;
    }
    return true;
}

struct Nal {
    size_t begin;  // first byte of the NAL header
    size_t end;
};

std::vector<Nal> splitNals(const Bytes& es) {
    std::vector<size_t> starts;
    std::vector<size_t> codeStarts;
    for (size_t i = 0; i + 2 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            codeStarts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Nal> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? codeStarts[k + 1] : es.size();
        while (end > starts[k] && es[end - 1] == 0) --end;  // trailing zero bytes
        if (end > starts[k]) nals.push_back({starts[k], end});
    }
    return nals;
}

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

VideoCodec guessCodec(const std::string& path, const Bytes& es, const std::vector<Nal>& nals) {
    if (endsWith(path, ".h265") || endsWith(path, ".hevc") || endsWith(path, ".265")) return VideoCodec::H265;
    if (endsWith(path, ".h264") || endsWith(path, ".264") || endsWith(path, ".avc")) return VideoCodec::H264;
    // H.265 streams open with a VPS, SPS, PPS, delimiter or SEI, whose headers
    // are no valid H.264 header with the same first byte.
    const Nal& n = nals.front();
    if (n.end - n.begin >= 2) {
        const int type = (es[n.begin] >> 1) & 0x3F;
        const bool layer0 = (es[n.begin] & 1) == 0 && (es[n.begin + 1] >> 3) == 0;
        const bool tid = (es[n.begin + 1] & 7) != 0;
        if ((type == 32 || type == 33 || type == 34 || type == 35 || type == 39) && layer0 && tid)
            return VideoCodec::H265;
    }
    return VideoCodec::H264;
}

bool loadVideo(const std::string& path, const std::string& codecName, double fps, VideoInput& v, std::string& err) {
    Bytes es;
    if (!readFile(path, es, err)) return false;
    const std::vector<Nal> nals = splitNals(es);
    if (nals.empty()) {
        err = "'" + path + "' is no Annex-B stream (no start code found)";
        return false;
    }
    v.codec = codecName == "h265" ? VideoCodec::H265
              : codecName == "h264" ? VideoCodec::H264
                                    : guessCodec(path, es, nals);
    const bool h265 = v.codec == VideoCodec::H265;

    bool haveVcl = false;
    size_t bad = 0;
    for (const Nal& n : nals) {
        const uint8_t* p = es.data() + n.begin;
        const size_t len = n.end - n.begin;
        if ((p[0] & 0x80) || (h265 && len < 3) || (!h265 && len < 2)) {
            ++bad;
            continue;
        }
        bool delimiter = false, paramOrSei = false, vcl = false, firstSlice = false, key = false;
        if (h265) {
            const int t = (p[0] >> 1) & 0x3F;
            delimiter = t == 35;
            paramOrSei = t == 32 || t == 33 || t == 34 || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
            vcl = t <= 31;
            firstSlice = vcl && (p[2] & 0x80);
            key = t >= 16 && t <= 21;
            if (t == 32 && v.vps.empty()) v.vps.assign(p, p + len);
            if (t == 33 && v.sps.empty()) v.sps.assign(p, p + len);
            if (t == 34 && v.pps.empty()) v.pps.assign(p, p + len);
        } else {
            const int t = p[0] & 0x1F;
            if (t == 0 || t > 23) {
                ++bad;
                continue;
            }
            delimiter = t == 9;
            paramOrSei = t == 6 || t == 7 || t == 8 || t == 13 || t == 14 || t == 15;
            vcl = t == 1 || t == 5;
            firstSlice = vcl && (p[1] & 0x80);
            key = t == 5;
            if (t == 7 && v.sps.empty()) v.sps.assign(p, p + len);
            if (t == 8 && v.pps.empty()) v.pps.assign(p, p + len);
        }
        const bool startsNew = v.units.empty() || delimiter || (haveVcl && (paramOrSei || firstSlice));
        if (startsNew) {
            v.units.emplace_back();
            haveVcl = false;
        }
        if (delimiter) continue;  // the multiplexers write their own
        Unit& u = v.units.back();
        static const uint8_t kCode[4] = {0, 0, 0, 1};
        u.data.insert(u.data.end(), kCode, kCode + 4);
        u.data.insert(u.data.end(), p, p + len);
        if (vcl) haveVcl = true;
        if (key) u.key = true;
    }
    // Units without a picture (a trailing delimiter, stray parameter sets) are dropped.
    std::vector<Unit> pictures;
    for (Unit& u : v.units)
        if (!u.data.empty()) pictures.push_back(std::move(u));
    v.units.swap(pictures);
    if (v.units.empty() || bad * 2 > nals.size()) {
        err = "'" + path + "' is no " + std::string(h265 ? "H.265" : "H.264") + " Annex-B stream";
        return false;
    }
    if (v.sps.empty()) {
        err = "'" + path + "' has no sequence parameter set";
        return false;
    }
    if (h265) {
        std::vector<uint8_t> rbsp(v.sps.size());
        Norvi::Corvalent::RbspBuffer out{rbsp.data(), 0, static_cast<uint32_t>(rbsp.size())};
        if (emulated_prevention(v.sps.data(), static_cast<int>(v.sps.size()), &out) != 0 ||
            corvalent_stmp_H265Analyse(rbsp.data(), static_cast<int>(out.len), &v.width, &v.height, nullptr,
                                       nullptr) != 0) {
            err = "'" + path + "': the H.265 sequence parameter set cannot be read";
            return false;
        }
    } else {
        unsigned int rate = 0, mbsOnly = 0;
        if (corvalent_stmp_H264Analyse(v.sps.data(), static_cast<int>(v.sps.size()), &v.width, &v.height, &rate,
                                       &mbsOnly) < 0) {
            err = "'" + path + "': the H.264 sequence parameter set cannot be read";
            return false;
        }
    }
    for (size_t i = 0; i < v.units.size(); ++i)
        v.units[i].ptsMs = static_cast<uint64_t>(static_cast<double>(i) * 1000.0 / fps + 0.5);
    return true;
}

const int kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                            16000, 12000, 11025, 8000,  7350,  0,     0,     0};

bool loadAudio(const std::string& path, AudioInput& a, std::string& err) {
    Bytes es;
    if (!readFile(path, es, err)) return false;
    size_t i = 0;
    while (i < es.size()) {
        if (i + 7 > es.size() || es[i] != 0xFF || (es[i + 1] & 0xF6) != 0xF0) {
            err = "'" + path + "' is no AAC ADTS stream (no frame at byte " + std::to_string(i) + ")";
            return false;
        }
        const size_t len = (size_t(es[i + 3] & 3) << 11) | (size_t(es[i + 4]) << 3) | (es[i + 5] >> 5);
        const size_t head = (es[i + 1] & 1) ? 7 : 9;
        if (len <= head || i + len > es.size()) {
            err = "'" + path + "': ADTS frame at byte " + std::to_string(i) + " has a bad length";
            return false;
        }
        const int sfi = (es[i + 2] >> 2) & 0xF;
        const int channels = ((es[i + 2] & 1) << 2) | (es[i + 3] >> 6);
        if (kAdtsRates[sfi] == 0 || channels == 0) {
            err = "'" + path + "': ADTS frame at byte " + std::to_string(i) + " has an unsupported rate or layout";
            return false;
        }
        if (a.units.empty()) {
            a.sfi = sfi;
            a.sampleRate = kAdtsRates[sfi];
            a.channels = channels;
            a.profile = es[i + 2] >> 6;
        } else if (sfi != a.sfi || channels != a.channels) {
            err = "'" + path + "': the sample rate or channel count changes at byte " + std::to_string(i);
            return false;
        }
        Unit u;
        u.data.assign(es.begin() + static_cast<long>(i), es.begin() + static_cast<long>(i + len));
        u.key = true;
        a.units.push_back(std::move(u));
        i += len;
    }
    if (a.units.empty()) {
        err = "'" + path + "' is empty";
        return false;
    }
    for (size_t k = 0; k < a.units.size(); ++k)
        a.units[k].ptsMs = static_cast<uint64_t>(k) * 1024u * 1000u / static_cast<uint64_t>(a.sampleRate);
    return true;
}

// ---- private frames ----

CMediaFrame makePrivateFrame(const Unit& u, bool audio, const VideoInput& v, const AudioInput& a, double fps,
                             unsigned int seq, uint64_t utcBase) {
    CQVFrame q;
    const unsigned char type = audio ? 'A' : (u.key ? 'I' : 'P');
    q.SetFrameType(type);
    q.SetFrameSeq(seq);
    q.SetFrameUtc(utcBase + u.ptsMs / 1000);
    if (audio) {
        q.SetQVType(26);  // AAC
        q.SetAudioParams(static_cast<unsigned char>(a.channels), freq2freqcode(a.sampleRate));
    } else {
        q.SetQVType(v.codec == VideoCodec::H265 ? 12 : 2);
        if (u.key) {
            q.SetFrameRes(static_cast<unsigned short>(v.width), static_cast<unsigned short>(v.height));
            q.SetFrameRate(static_cast<unsigned char>(fps > 255 ? 255 : fps));
        }
    }
    int head = 0;
    const int total = q.SetLength(static_cast<int>(u.data.size()), head);
    if (total < 0) return CMediaFrame();
    CMediaFrame f(static_cast<unsigned int>(total), 0);
    if (!f.valid() || !f.getBuffer()) return CMediaFrame();
    f.resize(static_cast<unsigned int>(total));
    std::memcpy(f.getBuffer() + head, u.data.data(), u.data.size());
    if (q.Make(f.getBuffer(), total) < 0) return CMediaFrame();
    f.setType(type);
    f.setPts(u.ptsMs);
    f.setSequence(static_cast<int>(seq));
    f.setUtc(static_cast<double>(utcBase) + static_cast<double>(u.ptsMs) / 1000.0);
    return f;
}

// ---- SDP ----

std::string base64(const Bytes& b) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
        s += t[v >> 18];
        s += t[(v >> 12) & 63];
        s += t[(v >> 6) & 63];
        s += t[v & 63];
    }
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

constexpr int kVideoPt = 96;
constexpr int kAudioPt = 97;

std::string aacConfig(const AudioInput& a) {
    char config[8];
    std::snprintf(config, sizeof(config), "%04x",
                  static_cast<unsigned>(((a.profile + 1) << 11) | (a.sfi << 7) | (a.channels << 3)));
    return config;
}

std::string videoMedia(const VideoInput& v, bool describeParameterSets) {
    std::string s = "m=video 0 RTP/AVP " + std::to_string(kVideoPt) + "\r\n";
    if (v.codec == VideoCodec::H265) {
        s += "a=rtpmap:" + std::to_string(kVideoPt) + " H265/90000\r\n";
        if (describeParameterSets && !v.vps.empty() && !v.pps.empty())
            s += "a=fmtp:" + std::to_string(kVideoPt) + " sprop-vps=" + base64(v.vps) + ";sprop-sps=" + base64(v.sps) +
                 ";sprop-pps=" + base64(v.pps) + "\r\n";
    } else {
        s += "a=rtpmap:" + std::to_string(kVideoPt) + " H264/90000\r\n";
        if (describeParameterSets && !v.pps.empty()) {
            char pli[8];
            std::snprintf(pli, sizeof(pli), "%02X%02X%02X", v.sps.size() > 1 ? v.sps[1] : 0,
                          v.sps.size() > 2 ? v.sps[2] : 0, v.sps.size() > 3 ? v.sps[3] : 0);
            s += "a=fmtp:" + std::to_string(kVideoPt) + " packetization-mode=1;profile-level-id=" + pli +
                 ";sprop-parameter-sets=" + base64(v.sps) + "," + base64(v.pps) + "\r\n";
        }
    }
    return s;
}

std::string audioMedia(const AudioInput& a) {
    std::string s = "m=audio 0 RTP/AVP " + std::to_string(kAudioPt) + "\r\n";
    s += "a=rtpmap:" + std::to_string(kAudioPt) + " MPEG4-GENERIC/" + std::to_string(a.sampleRate) + "/" +
         std::to_string(a.channels) + "\r\n";
    s += "a=fmtp:" + std::to_string(kAudioPt) +
         " streamtype=5;profile-level-id=15;mode=AAC-hbr;config=" + aacConfig(a) +
         ";sizelength=13;indexlength=3;indexdeltalength=3\r\n";
    return s;
}

const char* kSessionHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=corvalent-convert\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

// The stream description the converter is configured with: the tracks in order.
std::string inputSdp(const VideoInput& v, const AudioInput* a) {
    std::string s = kSessionHead;
    s += videoMedia(v, false) + "a=sendonly\r\na=control:trackID=0\r\n";
    if (a) s += audioMedia(*a) + "a=sendonly\r\na=control:trackID=1\r\n";
    return s;
}

// The description of the RTP files written.
std::string outputSdp(const Kind& k, const VideoInput& v, const AudioInput* a, const TrackInfo* tracks) {
    std::string s = kSessionHead;
    auto ssrc = [&](int t) { return "a=ssrc:" + std::to_string(tracks[t].ssrc) + " cname:corvalent-convert\r\n"; };
    switch (k.dstType) {
        case Norvi::Corvalent::TRANSFORMAT_TS_OVER_RTP:
            s += "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n" + ssrc(0);
            break;
        case Norvi::Corvalent::TRANSFORMAT_PS_OVER_RTP:
            s += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP2P/90000\r\n" + ssrc(0);
            break;
        case Norvi::Corvalent::TRANSFORMAT_RTP_ADAPTER:
            // Whole private frames: not a payload format a standard peer knows.
            s += "m=video 0 RTP/AVP " + std::to_string(kVideoPt) + "\r\na=rtpmap:" + std::to_string(kVideoPt) +
                 " X-CORVALENT-PRIVATE/90000\r\n" + ssrc(0);
            if (a)
                s += "m=audio 0 RTP/AVP " + std::to_string(kAudioPt) + "\r\na=rtpmap:" + std::to_string(kAudioPt) +
                     " X-CORVALENT-PRIVATE/" + std::to_string(a->sampleRate) + "\r\n" + ssrc(1);
            break;
        default:
            s += videoMedia(v, true) + ssrc(0);
            if (a) s += audioMedia(*a) + ssrc(1);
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
    size_t videoIn = 0, audioIn = 0, refused = 0;
    uint64_t bytesIn = 0, bytesOut = 0, packets = 0;
    double seconds = 0;
    std::vector<std::string> files;
    TrackInfo tracks[2];
};

unsigned int countPackets(const Kind& k, const CMediaFrame& out) {
    const unsigned char* p = out.getBuffer();
    const unsigned int n = out.size();
    if (k.framing == Framing::File) return k.dstType == Norvi::Corvalent::TRANSFORMAT_TS ? n / 188 : 1;
    unsigned int count = 0, off = 0;
    while (off + 2 <= n) {
        off += 2 + ((p[off] << 8) | p[off + 1]);
        ++count;
    }
    return count;
}

bool convert(const Kind& k, const VideoInput& v, const AudioInput* a, const std::string& out, double fps, int mtu,
             bool progress, Result& res, std::string& err) {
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
    std::unique_ptr<ITransformat, void (*)(ITransformat*)> holder(tf, [](ITransformat* t) { t->destroy(); });

    int pktSize = mtu;
    tf->setOption("PKTSIZE", &pktSize, sizeof(pktSize));
    if (k.framing != Framing::File) {
        int head = 2;  // RFC 4571: a 16-bit length before every packet
        tf->setOption("tcpHeadParam", &head, sizeof(head));
    }
    const std::string sdp = inputSdp(v, a);
    TransformatParameterEx desc(sdp.c_str(), 0);
    desc.kind = 3;  // tracks numbered by their position in the description
    desc.psOption = 1;            // JT/T 1078 logical channel
    desc.psValue = 13800138000u;  // JT/T 1078 SIM card number
    if (tf->setParameter(desc) != 0) {
        err = std::string("the converter for '") + k.name + "' refused the stream description";
        return false;
    }

    std::vector<Output> outs;
    if (k.framing == Framing::File) {
        outs.push_back({out});
    } else {
        outs.push_back({out + ".video.rtp"});
        if (a && k.framing == Framing::RtpPerMedia) outs.push_back({out + ".audio.rtp"});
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

    const size_t nv = v.units.size();
    const size_t na = a ? a->units.size() : 0;
    const size_t total = nv + na;
    const uint64_t utcBase = static_cast<uint64_t>(std::time(nullptr));
    const auto t0 = std::chrono::steady_clock::now();
    size_t iv = 0, ia = 0, done = 0, nextReport = total / 10;
    bool writeFailed = false;
    CMediaFrame packet;
    // Both arms lvalues: a temporary in one would copy the whole audio input per frame.
    const AudioInput noAudio;
    const AudioInput& audioIn = a ? *a : noAudio;
    while ((iv < nv || ia < na) && !writeFailed) {
        const bool audio = iv >= nv || (ia < na && a->units[ia].ptsMs < v.units[iv].ptsMs);
        const Unit& u = audio ? a->units[ia] : v.units[iv];
        const unsigned int seq = static_cast<unsigned int>(audio ? ++ia : ++iv);
        CMediaFrame f = makePrivateFrame(u, audio, v, audioIn, fps, seq, utcBase);
        const int index = audio ? 1 : 0;
        res.bytesIn += u.data.size();
        const int r = f.valid() ? tf->putPacket(index, f) : -1;
        if (r < 0) ++res.refused;
        if (r == 1) {
            Output& o = outs[k.framing == Framing::RtpPerMedia && audio ? 1 : 0];
            while (tf->getPacket(index, packet) == 0) {
                if (std::fwrite(packet.getBuffer(), 1, packet.size(), o.file) != packet.size()) {
                    err = "cannot write '" + o.path + "': " + std::strerror(errno);
                    writeFailed = true;
                    break;
                }
                o.bytes += packet.size();
                res.packets += countPackets(k, packet);
            }
        }
        ++done;
        if (progress && total >= 2000 && done >= nextReport) {
            std::fprintf(stderr, "\r%s: %s %3zu%% (%zu of %zu frames)", kProg, k.name, done * 100 / total, done,
                         total);
            nextReport += total / 10;
        }
    }
    if (progress && total >= 2000) std::fprintf(stderr, "\n");
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (Output& o : outs) {
        res.bytesOut += o.bytes;
        if (std::fclose(o.file) != 0 && !writeFailed) {
            err = "cannot write '" + o.path + "'";
            writeFailed = true;
        }
    }
    res.videoIn = nv;
    res.audioIn = na;
    for (int t = 0; t < 2; ++t) tf->getTrackInfo(t, res.tracks[t]);
    if (writeFailed) return false;

    if (k.framing != Framing::File) {
        const std::string sdpPath = out + ".sdp";
        const std::string text = outputSdp(k, v, a, res.tracks);
        FILE* s = std::fopen(sdpPath.c_str(), "wb");
        if (!s || std::fwrite(text.data(), 1, text.size(), s) != text.size() || std::fclose(s) != 0) {
            err = "cannot write '" + sdpPath + "'";
            return false;
        }
        res.files.push_back(sdpPath);
    }
    if (res.refused == total) {
        err = std::string("the converter for '") + k.name + "' took none of the frames";
        return false;
    }
    res.ok = true;
    return true;
}

void printSummary(const Kind& k, const VideoInput& v, const AudioInput* a, double fps, const Result& r) {
    std::printf("%s -> %s\n", kProg, k.name);
    std::printf("  frames in    %zu video (%s %ux%u, %.3g fps)", r.videoIn,
                v.codec == VideoCodec::H265 ? "H.265" : "H.264", v.width, v.height, fps);
    if (a) std::printf(", %zu audio (AAC %d Hz, %d ch)", r.audioIn, a->sampleRate, a->channels);
    std::printf("\n");
    if (r.refused) std::printf("  refused      %zu frames\n", r.refused);
    std::printf("  packets out  %" PRIu64 " %s, %" PRIu64 " bytes\n", r.packets, k.unit, r.bytesOut);
    if (k.framing != Framing::File && k.dstType != Norvi::Corvalent::TRANSFORMAT_RTP_JT1078) {
        std::printf("  RTCP counts  video: %u packets, %u payload bytes", r.tracks[0].packetCount,
                    r.tracks[0].octetCount);
        if (a && k.framing == Framing::RtpPerMedia)
            std::printf("; audio: %u packets, %u payload bytes", r.tracks[1].packetCount, r.tracks[1].octetCount);
        std::printf("\n");
    }
    const double s = r.seconds > 1e-9 ? r.seconds : 1e-9;
    std::printf("  time         %.1f ms, %.1f MB/s in, %.1f MB/s out, %.0f frames/s\n", r.seconds * 1000.0,
                static_cast<double>(r.bytesIn) / s / 1e6, static_cast<double>(r.bytesOut) / s / 1e6,
                static_cast<double>(r.videoIn + r.audioIn) / s);
    for (const std::string& f : r.files) std::printf("  wrote        %s\n", f.c_str());
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: %s --video FILE [--audio FILE] --to KIND --out FILE [--fps N] [--mtu N] [--codec h264|h265]"
                 " [--quiet]\n"
                 "       %s            (no arguments: the bundled sample into every kind, in a temporary folder)\n"
                 "  --video FILE  H.264 or H.265 Annex-B elementary stream (codec from the name or the stream)\n"
                 "  --audio FILE  AAC ADTS stream\n"
                 "  --to KIND     ts | ps | rtp | ps-rtp | ts-rtp | jt1078 | private\n"
                 "  --out FILE    TS, PS, JT/T 1078: the file; RTP kinds: FILE.video.rtp, FILE.audio.rtp\n"
                 "                (RFC 4571 framing) and FILE.sdp\n"
                 "  --fps N       video frame rate (default 25)\n"
                 "  --mtu N       largest RTP packet, 500..1500 bytes (default 1400)\n",
                 kProg, kProg);
}

std::string sampleDir() {
    if (const char* env = std::getenv("CORVALENT_SAMPLE_DIR")) return env;
#ifdef CORVALENT_SAMPLE_DIR
    return CORVALENT_SAMPLE_DIR;
#else
    return "Examples/sample";
#endif
}

int runSample(int mtu, double fps) {
    const std::string dir = sampleDir();
    VideoInput v;
    AudioInput a;
    std::string err;
    if (!loadVideo(dir + "/sample.h264", "", fps, v, err) || !loadAudio(dir + "/sample.aac", a, err)) {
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
        if (!convert(k, v, &a, out, fps, mtu, false, r, err)) {
            std::printf("%-8s failed: %s\n", k.name, err.c_str());
            ++failures;
            continue;
        }
        const double s = r.seconds > 1e-9 ? r.seconds : 1e-9;
        std::printf("%-8s %8zu %8zu %10" PRIu64 " %12" PRIu64 " %10.1f\n", k.name, r.videoIn + r.audioIn, r.refused,
                    r.packets, r.bytesOut, static_cast<double>(r.bytesOut) / s / 1e6);
        for (const std::string& f : r.files) lines.push_back(f);
    }
    std::printf("\nfiles:\n");
    for (const std::string& f : lines) std::printf("  %s\n", f.c_str());
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    // Errors of the library only; the demo reports what matters itself.
    Norvi::Corvalent::CPrintLog::instance()->setLevel(Norvi::Corvalent::LOG_ERR);
    initCorvalentParseCreaterComponent();

    std::string video, audio, to, out, codec;
    double fps = 25.0;
    int mtu = 1400;
    bool quiet = false;
    if (argc == 1) return runSample(mtu, fps);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", kProg, name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--video") video = value("--video");
        else if (arg == "--audio") audio = value("--audio");
        else if (arg == "--to") to = value("--to");
        else if (arg == "--out") out = value("--out");
        else if (arg == "--codec") codec = value("--codec");
        else if (arg == "--fps") {
            char* end = nullptr;
            const char* s = value("--fps");
            fps = std::strtod(s, &end);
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
    if (to.empty()) to = "ts";
    const Kind* kind = findKind(to);
    if (!kind) {
        std::fprintf(stderr, "%s: unknown kind '%s' (ts, ps, rtp, ps-rtp, ts-rtp, jt1078, private)\n", kProg,
                     to.c_str());
        return 2;
    }
    if (video.empty() || out.empty()) {
        std::fprintf(stderr, "%s: --video and --out are needed\n", kProg);
        usage(stderr);
        return 2;
    }
    if (!codec.empty() && codec != "h264" && codec != "h265") {
        std::fprintf(stderr, "%s: --codec is h264 or h265, not '%s'\n", kProg, codec.c_str());
        return 2;
    }
    VideoInput v;
    AudioInput a;
    std::string err;
    if (!loadVideo(video, codec, fps, v, err)) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        return 2;
    }
    if (!audio.empty() && !loadAudio(audio, a, err)) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        return 2;
    }
    Result r;
    if (!convert(*kind, v, audio.empty() ? nullptr : &a, out, fps, mtu, !quiet, r, err)) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        return 1;
    }
    if (!quiet) printSummary(*kind, v, audio.empty() ? nullptr : &a, fps, r);
    return 0;
}
