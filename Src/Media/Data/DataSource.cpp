/*
 * Holds what live and playback sources have in common: delivering events to registered procedures,
 * choosing a packet converter and answering operations a kind does not override. A host event
 * record becomes a TransformatParameterEx through toTransformatParameter, and handle_event emits
 * such a parameter on the signal that registerEventProc fills. Converters come from the built-in
 * creater or from the host's procedure, depending on the two packet types. The full source id
 * stays in m_id for lookups, while log lines use a shortened form.
 */
#include "Media/Data/DataSource.h"

#include <cstring>

#include "Corvalent/Media/FrameCalc.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/Data/LiveDataSource.h"
#include "Media/Data/VodDataSource.h"
#include "Ostrel/Component.h"
#include "Pelvanor/MediaLevel.h"

namespace Norvi {
namespace Corvalent {

// Adding a number here changes what the procedures receive: a listed event arrives with its own
// parameter, an unlisted one as event 1 with an empty parameter.
bool isPassThroughEvent(int event) {
    switch (event) {
        case 0: case 1: case 2: case 3: case 4: case 8: case 11: case 12: case 14: case 16: case 17:
        case 26: case 27: case 28: case 29: case 30: case 31: case 32: case 35: case 37: case 38:
            return true;
        default:
            return false;
    }
}

// A null record yields a parameter straight from its constructor, with none of the assignments
// below applied.
TransformatParameterEx toTransformatParameter(const StreamEventInfo* info) {
    TransformatParameterEx p(nullptr, 0);
    if (!info) return p;
    p.kind = info->kind;
    size_t len = strnlen(info->sdp, sizeof(info->sdp));
    // strnlen returns the array size when it finds no terminator, so equality means the text is
    // unterminated. With a 5120-byte array the length becomes 5119, while a terminated text of
    // 5119 bytes passes uncut and without the warning.
    if (len == sizeof(info->sdp)) {
        CV_LOG(LOG_WARN, "stream event text without its end within %zu bytes: cut\n", sizeof(info->sdp));
        len = sizeof(info->sdp) - 1;
    }
    p.sdp.assign(info->sdp, len);
    p.eventArg1 = info->eventArg1;
    p.eventArg2 = info->eventArg2;
    p.eventArg3 = info->eventArg3;
    p.sessionId = info->sessionId;
    // The flag is 1 unless the text contains the marker, so an empty text gives 1. The search runs
    // on the text after any cut.
    p.realSdp = p.sdp.find("realsdp:false") != std::string::npos ? 0 : 1;
    p.extParam[0] = p.extParam[1] = 0;
    p.psOption = 0;
    p.psValue = 0;
    p.update = 0;
    return p;
}

// Cuts at the first '?', so "cam1?token=x" gives "cam1" and an id without '?' comes back whole.
// Null gives an empty string.
std::string loggableSourceId(const char* id) {
    if (!id) return std::string();
    const char* q = std::strchr(id, '?');
    return q ? std::string(id, static_cast<size_t>(q - id)) : std::string(id);
}

// The result is null for an unknown kind and also when the nothrow allocation fails, so callers
// must check it.
CDataSource* CDataSource::create(int kind, const char* id) {
    if (kind == 0) return new (std::nothrow) CLiveDataSource(id);
    if (kind == 1) return new (std::nothrow) CVodDataSource(id);
    CV_LOG(LOG_ERR, "invalid data source type:%d.\n", kind);
    return nullptr;
}

// A null id is stored as an empty string, so getId always returns a usable pointer.
CDataSource::CDataSource(const char* id) : m_id(id ? id : ""), m_signal(kEventSlots) {
    CV_LOG(LOG_DEBUG, "[%p], create CDataSource \n", static_cast<void*>(this));
}

// Defined here, where FrameCalc.h is included, because the header only forward-declares CFrameCalc
// and the unique_ptr needs the complete type to delete it.
CDataSource::~CDataSource() {
    CV_LOG(LOG_INFO, "[%p], destroy CDataSource \n", static_cast<void*>(this));
    m_frameCalc.reset();
}

std::string CDataSource::loggableId() const { return loggableSourceId(m_id.c_str()); }

int CDataSource::registerEventProc(EventProc proc) {
    const int ret = m_signal.attach(proc);
    if (ret >= 0) return 0;
    // Registering a procedure twice counts as success, so callers may repeat the call.
    if (ret == Ostrel::kSignalExists) {
        CV_LOG(LOG_INFO, "[%p], this event proc already exist!\n", static_cast<void*>(this));
        return 0;
    }
    CV_LOG(LOG_ERR, "[%p], attach failed.ret:%d\n", static_cast<void*>(this), ret);
    return -1;
}

// An empty procedure is refused before it reaches the signal. One that is not registered is logged
// but still returns 0, so a repeated detach does not fail the caller.
int CDataSource::unRegisterEventProc(EventProc proc) {
    if (proc.empty()) {
        CV_LOG(LOG_ERR, "[%p], detach failed.ret:%d\n", static_cast<void*>(this), Ostrel::kSignalEmpty);
        return -1;
    }
    const int ret = m_signal.detach(proc);
    if (ret >= 0) return 0;
    if (ret == Ostrel::kSignalNotFound) {
        CV_LOG(LOG_ERR, "[%p], this event proc not found!\n", static_cast<void*>(this));
        return 0;
    }
    CV_LOG(LOG_ERR, "[%p], detach failed.ret:%d\n", static_cast<void*>(this), ret);
    return -1;
}

// The emit mutex is taken separately in each branch and covers just the emit; logging and building
// the empty parameter happen outside it.
void CDataSource::handle_event(int event, TransformatParameterEx& param) {
    if (isPassThroughEvent(event)) {
        Ostrel::CGuard g(m_emitMutex);
        m_signal.emit(event, param);
        return;
    }
    CV_LOG(LOG_WARN, "[%p], stream source eventType:%d!\n", static_cast<void*>(this), event);
    // The caller's param is not forwarded for an unlisted number. Event 5, for example, reaches
    // the procedures as event 1 with this empty parameter, and whatever they write into it is
    // dropped.
    TransformatParameterEx empty(nullptr, 0);
    Ostrel::CGuard g(m_emitMutex);
    m_signal.emit(1, empty);
}

namespace {
bool builtInPacketType(int type) {
    switch (type) {
        case 0: case 2: case 3: case 4: case 5: case 6: case 7: case 13: case 15: case 17: case 18:
            return true;
        default:
            return false;
    }
}
}  // namespace

// Both types must be built in for the creater to be used. The pair 4 to 7 goes there, while 4 to 1
// goes to the host's procedure because 1 is not in the list.
ITransformat* CDataSource::get_transformat(int srcPacketType, int dstPacketType) {
    if (builtInPacketType(srcPacketType) && builtInPacketType(dstPacketType)) {
        CV_LOG(LOG_DEBUG, "[%p], create inner support transformat. \n", static_cast<void*>(this));
        Component::TComPtr<IStreamParseCreater> creater =
            Component::createComponentObject<IStreamParseCreater>(IStreamParseCreater::interfaceName(), this);
        if (!creater) {
            CV_LOG(LOG_ERR,
                   "[%p], <srcPacketType:%d, dstPacketType:%d> createComponentObject<IStreamParseCreater>  failed!\n",
                   static_cast<void*>(this), srcPacketType, dstPacketType);
            // There is no fallback to the host's procedure for a built-in pair: without the
            // creater component the caller gets null.
            return nullptr;
        }
        return creater->create(srcPacketType, dstPacketType);
    }
    CV_LOG(LOG_DEBUG, "[%p], create user provide transformat. \n", static_cast<void*>(this));
    // With no host procedure set, a pair outside the built-in types has no converter, which the
    // caller sees as null.
    if (m_userTransformatProc.empty()) return nullptr;
    return m_userTransformatProc(srcPacketType, dstPacketType);
}

// Computes the level from the frame info of the wrapped packet and stores it on the frame. On
// either failure the frame's level is left as it was.
int CDataSource::setFrameLevelForPlv(CMediaFrame& frame) {
    if (!frame.valid()) {
        CV_LOG(LOG_ERR, "[%p], frame invalid\n", static_cast<void*>(this));
        return -1;
    }
    // The packet handle is a named local so that it outlives the use of info, which was obtained
    // from it.
    const Lumivo::CMediaFrame packet = frame.getPacket();
    const Lumivo::MediaFrameInfo* info = packet.getFrameInfo();
    if (!info) {
        CV_LOG(LOG_ERR, "[%p], get frame info failed\n", static_cast<void*>(this));
        return -1;
    }
    frame.setLevel(Pelvanor::mediaInfoToLevel2(info));
    return 0;
}

// Defaults of the operations a kind does not support.
int CDataSource::init(LiveStreamCreateProc, SourceParam*, EventProc) { return -1; }
// In these defaults -1 tells the caller that the operation is refused, whereas 0 lets the call
// pass as a no-op.
int CDataSource::init(VodStreamCreateProc, SourceParam*) { return -1; }
int CDataSource::setTrackInfo(int) { return 0; }
// Reports success without touching attr or attachState, so the caller's values stay as they were.
int CDataSource::setPacketAttr(int, int, int, const TransformatCreateProc&, PacketAttr*, int*) { return 0; }
int CDataSource::setPlayRange(uint64_t&, uint64_t&, float, unsigned int) { return -1; }
int CDataSource::setPlayRange(int&, int&, float) { return -1; }
int CDataSource::setPlayRange(int64_t&, int64_t&, float, bool) { return -1; }
int CDataSource::setPlayRange(RangeClockTime&, RangeClockTime&, float, float, bool) { return -1; }
int CDataSource::setPlayRange(uint64_t, uint64_t, float, float, bool, bool, const PlayInfo*) { return -1; }
int CDataSource::getPlayRange(int64_t&, int64_t&) { return -1; }
int CDataSource::getPlayRange(RangeClockTime&, RangeClockTime&) { return -1; }
int CDataSource::getPlayRange(uint64_t&, uint64_t&, bool) { return -1; }
int CDataSource::pause() { return -1; }
// The adapter arrives by value, so the reset drops this copy's reference and the caller's own
// pointer is unaffected.
int CDataSource::setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter) {
    adapter.reset();
    return -1;
}
void CDataSource::sendProc(int, const CMediaFrame&, void*) {}
int CDataSource::getDataSourceInfo(int, StreamSourceInfo&) { return -1; }
int CDataSource::setTransformtParameter(const TransformatParameterEx&) { return 0; }
int CDataSource::getRangeType() { return 0; }
int CDataSource::getExt(int, const void*, void*, int&) { return -1; }
void CDataSource::putFrame(int, CMediaFrame&) {}
int CDataSource::setIFrame() { return -1; }
void CDataSource::sendStatusProc(const CMediaFrame&, int, void*) {}
void CDataSource::DoFrameStatistics(bool) {}
// A kind without reference counting answers -1 to all three count calls; CDataSourceManager reads
// a negative release result as an error.
long CDataSource::addRef() { return -1; }
long CDataSource::release() { return -1; }
long CDataSource::getRef() { return -1; }
int CDataSource::streamControl(const Json::Value&) { return -1; }

} // namespace Corvalent
} // namespace Norvi
