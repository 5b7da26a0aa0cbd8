#pragma once
// The system's cryptographic random source (getrandom), in place of the
// provider calls of the original platform, with a fault switch for tests.

namespace Norvi {
namespace Ostrel {

enum class RandomStep { none = 0, acquire = 1, generate = 2 };

// Fills len bytes; false on failure (the buffer is then left as it was).
// failedStep, when given, tells which step failed; errorCode the errno.
bool systemRandom(void* buffer, unsigned int len, RandomStep* failedStep = nullptr, unsigned int* errorCode = nullptr);

// Test hook: make the given step fail (none: work normally).
void setRandomFault(RandomStep step);
// Test hook: the generate step fails once this many bytes of one request are
// made (negative: never).
void setRandomFaultAfter(long long bytes);

} // namespace Ostrel
} // namespace Norvi
