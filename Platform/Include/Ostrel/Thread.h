#pragma once
// Thread helpers of the base library.

namespace Norvi {
namespace Ostrel {

class CThread {
public:
    // The kernel id of the calling thread (always above 0 on Linux).
    static int getCurrentThreadID();
    static void sleep(unsigned int milliseconds);
};

} // namespace Ostrel
} // namespace Norvi
