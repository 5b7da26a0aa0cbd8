#pragma once
// Library-internal part of the private frame code: the extension-item walker
// the static readers rest on.
#include "Corvalent/StreamParser/PVFrame.h"

namespace Norvi {
namespace Corvalent {

// Finds the extension item tag in the frame buf (len bytes) and copies its
// content to out (may be null): 0x80, 0x81 (not in audio frames), 0x82 into a
// CQVFrame::PVVideoInfo; 0x83 the audio encode type into an int; 0xA0 the
// milliseconds into an unsigned short; 0xBF into a CRR_Info. 0 when found,
// -1 otherwise (out untouched). Never reads outside buf[0, len).
int get_ext_head_value(const unsigned char* buf, int len, unsigned char tag, void* out);

// Length of the extension item at item[0], left bytes of the extension run
// from there on; -1 for an unsupported tag (logged when asked), a zero length
// or a length field outside the run.
int privateFrameItemLength(const unsigned char* item, int left, bool logUnsupported);

} // namespace Corvalent
} // namespace Norvi
