#pragma once
// Internal side of the interleaved channel: the exported face plus what its
// implementation and tests use.
#include <atomic>
#include <map>
#include <memory>

#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/ThreadSafety.h"
#include "Transport/TransportChannelBase.h"

namespace Norvi {
namespace Quorvane {
class CWritableNotifier;
}
namespace Corvalent {

class CTransport;

} // namespace Corvalent
} // namespace Norvi
