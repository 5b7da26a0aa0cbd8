#pragma once
// Every exported interface of the library with the records it uses.
//
// Operations that are not pure have default bodies, so an implementation
// overrides only what it supports; unsupported operations and the reserved
// rev_func slots at the end of each interface set the last error
// kErrNotSupported where noted and return false, 0, -1 or null.
#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/MediaSessionDefs.h"
#include "Corvalent/Media/StreamSource.h"
#include "Corvalent/Media/Transformat.h"
#include "Corvalent/Protocol/Nack.h"
#include "Corvalent/Protocol/RangeInfo.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Protocol/StreamSeparator.h"
#include "Corvalent/Security/SrtpDefs.h"
#include "Corvalent/StreamParser/QvframeModify.h"
#include "Corvalent/Transport/TransportChannel.h"
#include "Corvalent/Util/ErrorCode.h"
