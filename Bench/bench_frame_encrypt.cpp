// Encrypting and decrypting a 200 KB private video frame by each scheme, in
// bytes per second beside the bare EVP cipher over the same bytes (one
// context, set up once, as `openssl speed -evp` measures it) and a memcpy of
// the frame, all in the same run; heap allocations per frame.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "Corvalent/Security/AESEncrypt.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "MemcpyBaseline.h"

using namespace Norvi::Corvalent;

namespace {

// Builds one synthetic private frame and runs it through three CAESEncrypt schemes, with the bare
// cipher and a memcpy as yardsticks. In each scheme benchmark, plainFrame supplies the input and
// one encoding before the timed loop gives the decode cases their input. The loop then encodes or
// decodes into the same output frame again and again, and finish turns the iteration count and the
// change in the allocation counter into rates. The benchmark argument picks the direction or
// cipher.
constexpr size_t kBody = 200 * 1024;
// Only the first 32 of the 64 bytes are given, so the rest are zero. AES-128 and SM4 read 16 bytes
// of it and AES-256 reads 32; b5Config copies as many as its own key field holds, which must not
// exceed 64.
const unsigned char kKey[64] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// A key frame: resolution item, data-check item, 200 KB body, trailer.
CMediaFrame plainFrame() {
    std::vector<uint8_t> body(kBody);
    for (size_t i = 0; i < kBody; ++i) body[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    // Taken over the plain body and stored low byte first in the second extension item, so the
    // body must be complete before this point.
    const uint32_t sum = wordsum32(body.data(), static_cast<unsigned>(body.size()));
    const uint8_t ext[12] = {0x80, 0, 240, 135, 0x88, uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16),
                             uint8_t(sum >> 24), 0, 0, 0};
    // 24 header bytes, 12 extension bytes, the body and 8 trailer bytes: 24 + 12 + 204800 + 8 =
    // 204844.
    const uint32_t total = static_cast<uint32_t>(24 + sizeof(ext) + kBody + 8);
    std::vector<uint8_t> f(24, 0);
    std::memcpy(f.data(), "TOLM", 4);
    f[4] = 0xFD;
    // The total goes in low byte first: 204844 is 0x3202C, so bytes 12 to 15 become 2C 20 03 00.
    for (int i = 0; i < 4; ++i) f[12 + i] = static_cast<uint8_t>(total >> (8 * i));
    f[22] = sizeof(ext);
    // Sums the 23 header bytes before it, so it must be set after the magic, the length and the
    // extension size; a later change to any of them would make it stale.
    f[23] = bytesum8(f.data(), 23);
    f.insert(f.end(), ext, ext + sizeof(ext));
    f.insert(f.end(), body.begin(), body.end());
    // Repeats the header's total length in the same byte order, so the two must change together.
    const uint8_t trailer[8] = {'t', 'o', 'l', 'm', uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16),
                                uint8_t(total >> 24)};
    f.insert(f.end(), trailer, trailer + 8);
    CMediaFrame frame(total, 0);
    frame.putBuffer(f.data(), total);
    frame.setType('I');
    return frame;
}

// The length covers the whole body, so the cost is comparable with encrypting all 200 KB in
// BM_EvpCipher.
TrovEncryptConfigExt extConfig() {
    TrovEncryptConfigExt c;
    c.mode = 1;
    c.length = kBody;
    std::memcpy(c.key, kKey, 16);
    return c;
}

CAESEncrypt::B5EncryptConfig b5Config() {
    CAESEncrypt::B5EncryptConfig c;
    c.type = 1;
    c.length = kBody;
    c.B5len = 44;
    std::memcpy(c.key, kKey, sizeof(c.key));
    return c;
}

// Call it after the timed loop, because it divides by the final iteration count. The caller takes
// allocsBefore just ahead of the loop, which keeps set-up allocations out.
void finish(benchmark::State& state, uint64_t allocsBefore, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["allocs_per_frame"] = benchmark::Counter(
        static_cast<double>(corvalent_bench::allocationCount() - allocsBefore) / static_cast<double>(state.iterations()));
}

// Returns a value only so that it can initialise a function-local static; the log is then silenced
// once per benchmark function, however often the library calls that function again.
bool quiet() {
    CPrintLog::instance()->setConsoleLog(false);
    return true;
}

} // namespace

static void BM_MemcpyFrame(benchmark::State& state) { corvalent_bench::memcpyLoop(state, plainFrame().size()); }
BENCHMARK(BM_MemcpyFrame);

// The bare cipher: one EVP context over the 200 KB body, re-initialised per
// frame as the schemes do.
static void BM_EvpCipher(benchmark::State& state) {
    // The benchmark argument indexes this array and the names below it, so both must keep the same
    // order.
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_ecb(), EVP_aes_256_ofb(), EVP_sm4_ofb()};
    const char* names[] = {"aes-128-ecb", "aes-256-ofb", "sm4-ofb"};
    const EVP_CIPHER* cipher = ciphers[state.range(0)];
    state.SetLabel(names[state.range(0)]);
    std::vector<unsigned char> in(kBody, 3), out(kBody);
    unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        int n = 0, tail = 0;
        EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, iv);
        // The body is a multiple of 16 bytes (204800 = 12800 x 16), so ECB needs no padding. With
        // padding on, the final call would add a 16-byte block beyond the end of out.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    finish(state, before, kBody);
}
BENCHMARK(BM_EvpCipher)->Arg(0)->Arg(1)->Arg(2);

static void BM_RawKey(benchmark::State& state) {
    static const bool q = quiet();
    (void)q;
    const bool decode = state.range(0) != 0;
    state.SetLabel(decode ? "decode aes-128-ecb" : "encode aes-128-ecb");
    const CMediaFrame plain = plainFrame();
    CMediaFrame enc, out;
    // Done in both directions, though only decoding reads enc. It comes before the counter is
    // read, so it does not show in the figures.
    CAESEncrypt::aesEncodeQVFrame(plain, enc, kKey, 0);
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        const int r = decode ? CAESEncrypt::aesDecodeQVFrame(enc, out, kKey, 0)
                             : CAESEncrypt::aesEncodeQVFrame(plain, out, kKey, 0);
        if (r != 0) state.SkipWithError("scheme failed");
        benchmark::DoNotOptimize(out.getBuffer());
    }
    finish(state, before, plain.size());
}
BENCHMARK(BM_RawKey)->Arg(0)->Arg(1);

static void BM_Configured(benchmark::State& state) {
    static const bool q = quiet();
    (void)q;
    const bool decode = state.range(0) != 0;
    state.SetLabel(decode ? "decode aes-128-ecb" : "encode aes-128-ecb");
    const CMediaFrame plain = plainFrame();
    const TrovEncryptConfigExt cfg = extConfig();
    CMediaFrame enc, out;
    CAESEncrypt::aesEncodeQVFrame(plain, enc, cfg);
    // Filled by the decoder; the benchmark judges success by the return code alone.
    bool encrypted = false;
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        const int r = decode ? CAESEncrypt::aesDecodeQVFrame(enc, out, cfg, encrypted)
                             : CAESEncrypt::aesEncodeQVFrame(plain, out, cfg);
        if (r != 0) state.SkipWithError("scheme failed");
        benchmark::DoNotOptimize(out.getBuffer());
    }
    finish(state, before, plain.size());
}
BENCHMARK(BM_Configured)->Arg(0)->Arg(1);

// 0: encode AES-256-OFB, 1: decode AES-256-OFB, 2: decode SM4-OFB.
static void BM_B5(benchmark::State& state) {
    static const bool q = quiet();
    (void)q;
    const char* labels[] = {"encode aes-256-ofb", "decode aes-256-ofb", "decode sm4-ofb"};
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(labels[kind]);
    const CMediaFrame plain = plainFrame();
    const CAESEncrypt::B5EncryptConfig cfg = b5Config();
    std::string error;
    CMediaFrame enc, out;
    CAESEncrypt::aesEncodeQVFrame(plain, enc, cfg, error);
    // Byte 38 is the third byte after the 24-byte header and the 12 original extension bytes,
    // inside the item the encoder added. The body was still encrypted with AES, so this case
    // measures decoding work; nothing compares the result with the plain frame.
    if (kind == 2) enc.getBuffer()[24 + 12 + 2] = 2;  // same item, SM4-OFB
    bool encrypted = false;
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        // Only kind 0 encodes; kinds 1 and 2 share the decode call and differ in the byte patched
        // above.
        const int r = kind == 0 ? CAESEncrypt::aesEncodeQVFrame(plain, out, cfg, error)
                                : CAESEncrypt::aesDecodeQVFrame(enc, out, cfg, error, encrypted);
        if (r != 0) state.SkipWithError("scheme failed");
        benchmark::DoNotOptimize(out.getBuffer());
    }
    finish(state, before, plain.size());
}
BENCHMARK(BM_B5)->Arg(0)->Arg(1)->Arg(2);
