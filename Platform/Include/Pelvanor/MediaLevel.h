#pragma once
// Frame priority of the adaptation library: lower levels are dropped last.
#include "Lumivo/MediaFrame.h"

namespace Norvi {
namespace Pelvanor {

enum MediaLevel { kLevelKey = 0, kLevelAudio = 1, kLevelReference = 2, kLevelDroppable = 3 };

// The level of a frame from its frame information: key frames first, then
// audio, then predicted pictures, B pictures last.
inline int mediaInfoToLevel2(const Lumivo::MediaFrameInfo* info) {
    if (!info) return kLevelDroppable;
    switch (info->type) {
        case 'I':
        case 'J':
        case 1:
        case 4:
            return kLevelKey;
        case 'A':
            return kLevelAudio;
        case 'B':
            return kLevelDroppable;
        default:
            return kLevelReference;
    }
}

} // namespace Pelvanor
} // namespace Norvi
