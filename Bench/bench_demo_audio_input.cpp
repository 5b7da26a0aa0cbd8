// The demo program converting the bundled clip beside ADTS audio inputs of
// growing length (1, 5 and 30 minutes of 9-byte frames) to TS: bytes per
// second of the audio input beside a memcpy of the same bytes. The time per
// run must not grow with the audio input (each frame once copied all of it).
// The demo runs as a child process, so its heap allocations are not counted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string binDir() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return std::string();
    std::string dir(self, static_cast<size_t>(n));
    return dir.erase(dir.rfind('/'));
}

// CORVALENT_SOURCE_DIR, else the source tree named by the build's CMakeCache.txt.
std::string sourceDir() {
    const char* src = std::getenv("CORVALENT_SOURCE_DIR");
    if (src && *src) return src;
    const std::string bin = binDir();
    std::ifstream cache(bin.substr(0, bin.rfind('/')) + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    return std::string();
}

std::vector<unsigned char> adtsMinutes(int minutes) {
    std::vector<unsigned char> audio;
    const size_t frames = static_cast<size_t>(minutes) * 60 * 48000 / 1024;
    const unsigned char h[9] = {0xFF, 0xF1, (1 << 6) | (3 << 2), 1 << 6, 9 >> 3, ((9 & 7) << 5) | 0x1F, 0xFC, 0x21,
                                0x10};
    for (size_t i = 0; i < frames; ++i) audio.insert(audio.end(), h, h + 9);
    return audio;
}

struct Work {
    std::string dir;
    std::string audio;
    size_t bytes = 0;
};

bool prepare(benchmark::State& state, Work& w) {
    char dir[] = "/tmp/bench-demo-XXXXXX";
    if (!mkdtemp(dir)) return false;
    w.dir = dir;
    w.audio = w.dir + "/a.aac";
    const std::vector<unsigned char> audio = adtsMinutes(static_cast<int>(state.range(0)));
    FILE* f = std::fopen(w.audio.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(audio.data(), 1, audio.size(), f) == audio.size();
    std::fclose(f);
    w.bytes = audio.size();
    return ok;
}

void BM_DemoTsWithAudioMinutes(benchmark::State& state) {
    const std::string demo = binDir() + "/corvalent-convert";
    const std::string video = sourceDir() + "/Examples/sample/sample.h264";
    Work w;
    if (access(demo.c_str(), X_OK) != 0 || access(video.c_str(), R_OK) != 0 || !prepare(state, w)) {
        state.SkipWithError("demo, clip or temporary directory missing");
        return;
    }
    const std::string cmd = "timeout -k 5 600 '" + demo + "' --video '" + video + "' --audio '" + w.audio +
                            "' --to ts --out '" + w.dir + "/o.ts' --quiet >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("demo failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.bytes));
    std::system(("rm -rf '" + w.dir + "'").c_str());
}
BENCHMARK(BM_DemoTsWithAudioMinutes)->Arg(1)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyAudioMinutes(benchmark::State& state) {
    const std::vector<unsigned char> audio = adtsMinutes(static_cast<int>(state.range(0)));
    std::vector<unsigned char> copy(audio.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), audio.data(), audio.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * audio.size()));
}
BENCHMARK(BM_MemcpyAudioMinutes)->Arg(1)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond);

} // namespace
