#pragma once
// Counts calls of the global operator new, so benchmarks can report heap
// allocations per operation or per packet.
#include <cstdint>

namespace corvalent_bench {
uint64_t allocationCount();
}
