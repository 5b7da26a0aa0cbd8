// The demo server's splitters of the files it serves, on arbitrary bytes:
// bounded, every unit non-empty and made of the input's bytes (plus the
// start-code byte a unit may be given), ADTS frames whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "serve/LiveSample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> es(data, data + size);
    serve::looksLikeH265(es);
    for (const auto& units : {serve::splitH264AccessUnits(es), serve::splitH265AccessUnits(es)}) {
        size_t total = 0;
        for (const serve::SampleUnit& u : units) {
            if (u.data.empty()) std::abort();
            total += u.data.size();
        }
        if (total > size + units.size()) std::abort();
    }
    int rate = 0, channels = 0, objectType = 0;
    size_t total = 0;
    for (const serve::SampleUnit& u : serve::splitAdtsFrames(es, &rate, &channels, &objectType)) {
        if (u.data.size() < 7) std::abort();
        total += u.data.size();
    }
    if (total > size || rate < 0 || rate > 12) std::abort();
    return 0;
}
