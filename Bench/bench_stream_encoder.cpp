// Private H.264 frames (a 25-frame group: one 60 KB key frame, 24 P frames
// of 6 KB) through the stream encoder to each destination kind, drained
// packet by packet with the interleave head (and all at once for RTP), in
// bytes per second of frame payload beside a memcpy of the same bytes, with
// heap allocations per output packet. And one 200 KB frame to TS and PS over
// RTP, all packets at once, where copying the payload is most of the work;
// and the packers alone on that frame, writing into one reused buffer: the
// mux writing its buffer and the RTP packer copying from there (two copies
// of each payload byte) beside the mux writing into the RTP packets (one).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AllocCounter.h"
#include "MemcpyBaseline.h"
#include "PrivateFrame.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Media/StreamParser/StreamParser.h"
#include "Ostrel/LogFilter.h"

using namespace Norvi::Corvalent;

namespace {

constexpr int kGop = 25;

// Makes an Annex B frame: with idr an SPS, a PPS and an IDR slice, otherwise one non-IDR slice,
// each behind a 4-byte start code. h264(true, 60000) gives 12 + 8 + 5 + 60000 = 60025 bytes and
// h264(false, 6000) gives 6005.
std::vector<unsigned char> h264(bool idr, size_t sliceLen) {
    std::vector<unsigned char> b;
    const unsigned char sc[] = {0, 0, 0, 1};
    if (idr) {
        const unsigned char sps[] = {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0, 0x50, 0x7E};
        const unsigned char pps[] = {0x68, 0xCE, 0x3C, 0x80};
        b.insert(b.end(), sc, sc + 4);
        b.insert(b.end(), sps, sps + sizeof(sps));
        b.insert(b.end(), sc, sc + 4);
        b.insert(b.end(), pps, pps + sizeof(pps));
    }
    b.insert(b.end(), sc, sc + 4);
    b.push_back(idr ? 0x65 : 0x41);
    // The filler stays within 1 to 255 and is never 0, so no start code can turn up inside the
    // slice and split it.
    for (size_t i = 0; i < sliceLen; ++i) b.push_back(static_cast<unsigned char>((i * 7 + 3) % 255 + 1));
    return b;
}

struct Gop {
    std::vector<CMediaFrame> frames;
    std::vector<std::vector<unsigned char>> bytes;  // the same frames, for the memcpy baseline
    // Sum of the H.264 bytes before wrapping, 60025 + 24 * 6005 = 204145; the byte rates of the
    // group runs are based on it.
    size_t payloadBytes = 0;
};

const Gop& gop() {
    // Built once on first use and kept for the life of the process, as it is never deleted. The
    // first call also silences logging and allocates, so a benchmark has to call gop() or
    // bigFrame() before it reads the allocation count.
    static Gop* g = [] {
        CPrintLog::instance()->setConsoleLog(false);
        Norvi::Ostrel::setLogFilterLevel(-1);
        auto* out = new Gop;
        for (int i = 0; i < kGop; ++i) {
            const bool key = i == 0;
            const std::vector<unsigned char> es = h264(key, key ? 60000 : 6000);
            CQVFrame q;
            q.SetFrameType(key ? 'I' : 'P');
            q.SetQVType(2);
            q.SetFrameRes(1280, 720);
            q.SetFrameRate(25);
            CMediaFrame f = corvalent_bench::privateFrame(q, es);
            f.setType(key ? 'I' : 'P');
            f.setSequence(i + 1);
            out->frames.push_back(f);
            out->bytes.emplace_back(f.getBuffer(), f.getBuffer() + f.size());
            out->payloadBytes += es.size();
        }
        return out;
    }();
    return *g;
}

// Returns an encoder owned by the caller. All parameter sets are given whatever dst is, so one
// function serves every destination used below.
std::unique_ptr<CStreamParser> makeEncoder(int dst, bool packAll) {
    std::unique_ptr<CStreamParser> enc(CStreamParser::New(STREAM_TYPE_FRAME_AUTO, dst));
    TRtpSendParam rp;
    rp.encType = RTP_ENC_H264;
    rp.pt = 96;
    enc->SetRtpSendParam(rp);
    TsPackParam ts;
    ts.videoEncType = RTP_ENC_H264;
    enc->SetTsParam(ts);
    PsPackParam ps;
    ps.videoEncType = RTP_ENC_H264;
    ps.bitRate = 8388608;
    enc->SetPsParam(ps);
    RtpJTParam jt;
    jt.videoEncType = RTP_ENC_H264;
    jt.audioEncType = RTP_ENC_AAC;
    jt.channel = 1;
    jt.simNum = 13912345678ULL;
    enc->SetParam(jt);
    TcpHeadParam head;
    head.headType = 1;
    head.pktSize = 1400;
    // Decides what one Output call hands out: a single packet, or all packets of the frame
    // together.
    head.packAll = packAll ? 1 : 0;
    head.extHeader = 1;
    enc->SetTcpHeadParam(head);
    return enc;
}

const char* kindName(int dst) { return streamTypeName(dst); }

} // namespace

static void BM_MemcpyGop(benchmark::State& state) {
    const Gop& g = gop();
    // Frame 0 is the key frame and the largest, so a buffer of its size holds each of the others.
    std::vector<unsigned char> dst(g.bytes[0].size());
    for (auto _ : state) {
        for (const auto& b : g.bytes) {
            std::memcpy(dst.data(), b.data(), b.size());
            benchmark::DoNotOptimize(dst.data());
            // Makes the compiler treat the copied bytes as read, so it cannot drop copies that the
            // next one overwrites.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g.payloadBytes));
}
BENCHMARK(BM_MemcpyGop);

// One iteration: the 25 frames in, every packet out.
static void BM_EncodeGop(benchmark::State& state) {
    const int dst = static_cast<int>(state.range(0));
    const bool packAll = state.range(1) != 0;
    state.SetLabel(std::string(kindName(dst)) + (packAll ? " all-at-once" : " one-by-one"));
    const Gop& g = gop();
    std::unique_ptr<CStreamParser> enc = makeEncoder(dst, packAll);
    // Lives outside the loop and grows by 40 per frame, the 1000 / 25 ms step of 25 frames a
    // second. Time therefore keeps rising when the same group is fed again: the second round
    // starts at 1000 + 25 * 40 = 2000.
    uint64_t pts = 1000;
    uint64_t packets = 0;
    uint64_t outBytes = 0;
    const uint64_t allocsBefore = corvalent_bench::allocationCount();
    for (auto _ : state) {
        for (const CMediaFrame& f0 : g.frames) {
            CMediaFrame f = f0;
            f.setPts(pts);
            pts += 40;
            // A return of 1000 means the frame was taken; any other value ends the run.
            if (enc->Input(f) != 1000) {
                state.SkipWithError("frame refused");
                // A range-for over state goes on after SkipWithError, so the function has to leave
                // by itself; no counters are set then.
                return;
            }
            // Empties the encoder before the next Input. An output of size 0 means that no packet
            // is left, so it is not counted.
            for (;;) {
                CMediaFrame o = enc->Output();
                if (o.size() == 0) break;
                ++packets;
                outBytes += o.size();
                benchmark::DoNotOptimize(o.getBuffer());
            }
        }
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - allocsBefore;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g.payloadBytes));
    // One by one, this is the number of packets per group. All at once, an output can hold many
    // packets, so figures per output do not compare between the two modes.
    state.counters["outputs_per_gop"] =
        benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
    state.counters["allocs_per_output"] =
        benchmark::Counter(packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0.0);
    // Given as a plain total; kIsRate makes the library divide it by the time.
    state.counters["out_bytes_per_s"] = benchmark::Counter(static_cast<double>(outBytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeGop)
    ->Args({STREAM_TYPE_RTP, 0})
    ->Args({STREAM_TYPE_RTP, 1})
    ->Args({STREAM_TYPE_TS, 0})
    ->Args({STREAM_TYPE_PS, 0})
    ->Args({STREAM_TYPE_TS_OVER_RTP, 0})
    ->Args({STREAM_TYPE_PS_OVER_RTP, 0})
    ->Args({STREAM_TYPE_RTPJT, 0});

namespace {
const std::vector<CMediaFrame>& bigFrame() {
    static std::vector<CMediaFrame>* frames = [] {
        (void)gop();  // quiet logs
        const std::vector<unsigned char> es = h264(false, 200000);
        CQVFrame q;
        q.SetFrameType('P');
        q.SetQVType(2);
        q.SetFrameRes(1920, 1080);
        q.SetFrameRate(25);
        CMediaFrame f = corvalent_bench::privateFrame(q, es);
        f.setType('P');
        return new std::vector<CMediaFrame>{f};
    }();
    return *frames;
}
} // namespace

static void BM_MemcpyBigFrame(benchmark::State& state) {
    corvalent_bench::memcpyLoop(state, bigFrame()[0].size());
}
BENCHMARK(BM_MemcpyBigFrame);

// One iteration: the frame in, all its RTP packets out in one output frame.
static void BM_EncodeBigFrame(benchmark::State& state) {
    const int dst = static_cast<int>(state.range(0));
    state.SetLabel(std::string(kindName(dst)) + " all-at-once");
    std::unique_ptr<CStreamParser> enc = makeEncoder(dst, true);
    CMediaFrame f = bigFrame()[0];
    uint64_t pts = 1000;
    uint64_t packets = 0;
    const uint64_t allocsBefore = corvalent_bench::allocationCount();
    for (auto _ : state) {
        f.setPts(pts);
        pts += 40;
        if (enc->Input(f) != 1000) {
            state.SkipWithError("frame refused");
            return;
        }
        CMediaFrame o = enc->Output();
        benchmark::DoNotOptimize(o.getBuffer());
        // The sequence extension head counts the RTP packets.
        Norvi::Lumivo::CMediaFrame ext = o.getExtHead();
        // Stays zero if the extension head is absent or of another size, so such a frame adds no
        // packets. The bytes are copied out because the buffer need not be aligned for the struct.
        RtpSeqExtHead head{0, 0};
        if (ext.valid() && ext.size() == sizeof(head)) std::memcpy(&head, ext.getBuffer(), sizeof(head));
        packets += head.pkt_num;
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - allocsBefore;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.size());
    state.counters["rtp_packets_per_frame"] =
        benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
    state.counters["allocs_per_packet"] =
        benchmark::Counter(packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0.0);
}
BENCHMARK(BM_EncodeBigFrame)->Arg(STREAM_TYPE_TS_OVER_RTP)->Arg(STREAM_TYPE_PS_OVER_RTP);

// The packers alone: args are 0 TS / 1 PS and 0 two copies / 1 one copy.
static void BM_MuxOverRtpPackers(benchmark::State& state) {
    const bool ps = state.range(0) != 0;
    const bool direct = state.range(1) != 0;
    state.SetLabel(std::string(ps ? "PS" : "TS") + (direct ? " one copy" : " two copies"));
    const CMediaFrame& f = bigFrame()[0];
    // The same bytes that bigFrame wraps, but bare, because the muxers take H.264 without the
    // private head. f serves only for the byte count, which keeps the rate comparable with the
    // other big-frame runs.
    const std::vector<unsigned char> es = h264(false, 200000);
    CFrame2Ts ts;
    CFrame2Ps psMux;
    ts.SetPackParams(MUX_CODEC_H264, CFrame2Ts::kNoVideo, 7);
    psMux.SetPackParams(MUX_CODEC_H264, 0, 8000, 8388608);
    // This flag and the branch in the loop must agree. With it set, the muxer writes its bytes
    // when the RTP packer takes them through PutStream; without it, PutFrame copies from the
    // buffer the muxer has already written.
    ts.setWriteOnTake(direct);
    psMux.setWriteOnTake(direct);
    // Two views of one muxer: mux accepts the frame, stream lets the RTP packer draw the result.
    IFrame2Packet& mux = ps ? static_cast<IFrame2Packet&>(psMux) : static_cast<IFrame2Packet&>(ts);
    IPackStream& stream = ps ? static_cast<IPackStream&>(psMux) : static_cast<IPackStream&>(ts);
    CFrame2Rtp rtp;
    rtp.SetMaxRtpPackLen(1400);
    const unsigned int enc = ps ? RTP_ENC_PS : RTP_ENC_TS;
    // Twice the frame, 400010 bytes, leaves room for TS or PS and RTP heads. It is allocated
    // before the count starts and reused each round.
    std::vector<unsigned char> out(2 * es.size());
    uint64_t pts = 1000, packets = 0;
    const uint64_t allocsBefore = corvalent_bench::allocationCount();
    for (auto _ : state) {
        mux.PutFrame(es.data(), static_cast<unsigned int>(es.size()), RTP_ENC_H264, pts, 'P');
        pts += 40;
        if (direct) {
            rtp.PutStream(stream, enc, pts, 'P');
        } else {
            const unsigned char* bytes = ps ? psMux.GetPsBuffer() : ts.GetTsBuffer();
            rtp.PutFrame(bytes, mux.GetAllPackLen(), enc, pts, 'P');
        }
        size_t at = 0;
        // A length of 0 ends the frame. Room is checked before GetPack writes, GetPack must return
        // exactly the announced length, and MoveToNextPack is what brings the next packet's length
        // into the loop test.
        while (unsigned int len = rtp.GetCurPackLen()) {
            if (at + len > out.size() || rtp.GetPack(out.data() + at, len) != static_cast<int>(len)) {
                state.SkipWithError("packet not written");
                return;
            }
            at += len;
            ++packets;
            rtp.MoveToNextPack();
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - allocsBefore;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.size());
    state.counters["allocs_per_packet"] =
        benchmark::Counter(packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0.0);
}
// Within each format the two runs differ only in how the payload reaches the RTP packets.
BENCHMARK(BM_MuxOverRtpPackers)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
