#pragma once
// Registration of the "ICorvalentStreamParseCreater" component, the packet
// kinds its converters take and hand out, and the value types of the
// converter options that are not plain numbers.
//
// A host calls initCorvalentParseCreaterComponent() once, then looks the
// component up by IStreamParseCreater::interfaceName() and asks it for
// converters with create(source kind, destination kind).
#include "Corvalent/Export.h"
#include "Corvalent/Media/Transformat.h"
#include "Ostrel/Function.h"

namespace Norvi {
namespace Corvalent {

// Packet kinds shared by sessions, data sources, the data sink and the converters.
enum TransformatPacketType {
    TRANSFORMAT_PRIVATE = 0,              // private frames ("TOLM")
    TRANSFORMAT_PRIVATE_INTERLEAVE = 1,   // private frames from an interleaved source
    TRANSFORMAT_RTP = 2,                  // RTP, one stream per media
    TRANSFORMAT_TS_OVER_RTP = 3,          // MPEG-TS over RTP, payload type 33
    TRANSFORMAT_PS_OVER_RTP = 4,          // MPEG-PS over RTP, payload type 96
    TRANSFORMAT_RTP_ADAPTER = 5,          // RTP of whole private frames, through the media adapter
    TRANSFORMAT_PS = 6,                   // MPEG-PS
    TRANSFORMAT_TS = 7,                   // MPEG-TS
    TRANSFORMAT_TS_HTTP = 13,             // MPEG-TS in HTTP chunks
    TRANSFORMAT_RTP_PAYLOAD_ONLY = 15,    // RTP with extension flag 0x8 on every track
    TRANSFORMAT_RTP_JT1078 = 16,          // RTP per JT/T 1078
    TRANSFORMAT_RTP_ADAPTER_SINGLE = 17,  // as 5, all media on index 0
    TRANSFORMAT_PS_OVER_RTP_LEN = 18,     // as 4, with 2-byte length heads
};

// Value of the converter option "rtpptsInitProc"; its length is
// sizeof(RtpPtsInitProc). Called at once with (start value to fill, the
// converter's initial relative time stamp, 0): the start value becomes the
// first RTP time stamp and sequence number of every track, a non-zero time
// stamp the RTP packers' initial relative time stamp.
using RtpPtsInitProc = Ostrel::TFunction3<void, unsigned int&, unsigned long long&, int>;

} // namespace Corvalent
} // namespace Norvi

// Registers the "ICorvalentStreamParseCreater" factory (once; later calls only log).
extern "C" CORVALENT_API void initCorvalentParseCreaterComponent();
