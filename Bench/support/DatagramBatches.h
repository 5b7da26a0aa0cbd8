#pragma once
// The receive benchmarks' loop: batches of datagrams sent to a reader that
// counts them on a thread of its own; each batch is timed until the count has
// caught up, and the allocations it cost are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "AllocCounter.h"

namespace corvalent_bench {

// sendBatch() sends perBatch datagrams, batchBytes in all; received is the
// reader's count of them.
template <class SendBatch>
void runDatagramBatches(benchmark::State& state, const std::atomic<uint64_t>& received, size_t perBatch,
                        size_t batchBytes, SendBatch sendBatch) {
    // One batch first: the receive side's reused frames and lists reach
    // their size, so the count below is the steady state's.
    sendBatch();
    uint64_t target = perBatch, allocs = 0, datagrams = 0;
    while (received.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    for (auto _ : state) {
        const uint64_t a0 = allocationCount();
        sendBatch();
        target += perBatch;
        while (received.load(std::memory_order_relaxed) < target) std::this_thread::yield();
        allocs += allocationCount() - a0;
        datagrams += perBatch;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batchBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perBatch));
    state.counters["allocs_per_datagram"] = datagrams ? static_cast<double>(allocs) / static_cast<double>(datagrams) : 0;
}

} // namespace corvalent_bench
