#pragma once
// Waiting on another thread's effect without a fixed sleep: polls until the
// condition holds or the bound passes. The bound only stops a hung test.
#include <chrono>
#include <thread>

namespace corvalent_test {

// True once f() held; false when ms passed first.
template <class F>
bool eventually(F f, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace corvalent_test
