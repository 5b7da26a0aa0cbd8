#pragma once
// Pieces both stream separators share: the RTSP keywords that begin a text
// message, its Content-Length, and the reset of frame slots.
#include "Corvalent/Protocol/StreamSeparator.h"

namespace Norvi {
namespace Corvalent {
namespace separator {

// 1 when an RTSP keyword (any letter case) begins at p, 0 when the avail bytes
// there are the start of one (more bytes decide), -1 when none can begin there.
int keywordAt(const unsigned char* p, unsigned int avail);

// Content-Length of the message head [head, head + headLen): 0 without the
// header, -1 (logged for self) when it does not read as a non-negative number.
int contentLength(const void* self, const char* head, unsigned int headLen);

bool slotUsed(const IStreamSeparator::SeparatorFrame& f);
// Empties the slot's frame and marks channel and length unset.
void resetSlot(IStreamSeparator::SeparatorFrame& f);

} // namespace separator
} // namespace Corvalent
} // namespace Norvi
