// Default bodies of the exported interfaces. They are out of line so that each
// interface's virtual table lives in the library.
#include "Corvalent/InterDefine.h"

#include <cstring>
#include <new>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Error.h"
#include "Util/ReservedSlotBodies.h"

namespace Norvi {
namespace Corvalent {

// Body of every reserved slot and of most unsupported operations.
bool reservedSlot() {
    // The last error lets a caller tell an unsupported operation from an ordinary false result.
    Ostrel::setLastError(kErrNotSupported);
    return false;
}

// Counterpart of reservedSlot for operations that return int: the same last error, but -1 as the
// result.
static int notSupported() {
    Ostrel::setLastError(kErrNotSupported);
    return -1;
}

// ---- records --------------------------------------------------------------

TransformatParameterEx::TransformatParameterEx() = default;

// The event argument is stored in either case; a null text leaves sdp at its default value.
TransformatParameterEx::TransformatParameterEx(const char* sdpText, int arg1) : eventArg1(arg1) {
    if (sdpText) sdp = sdpText;
}

// Starts with no key: a key length of 0 and zeroed arrays, so no indeterminate bytes are copied
// along by a later assignment.
SrtpEncryptConfig::SrtpEncryptConfig() : encType(0), keyLen(0) {
    std::memset(key, 0, sizeof(key));
    std::memset(reserved, 0, sizeof(reserved));
}

// The self check comes first because memcpy must not be given overlapping source and destination.
SrtpEncryptConfig& SrtpEncryptConfig::operator=(const SrtpEncryptConfig& other) {
    if (this == &other) return *this;
    encType = other.encType;
    // The length is clamped before it is used as the copy size below, so an oversized keyLen in
    // the source can neither read nor write past the key array. The stored length then matches the
    // bytes copied.
    keyLen = other.keyLen > kKeyCapacity ? kKeyCapacity : other.keyLen;
    // Only keyLen bytes are copied; what lies behind them in this object stays as it was. Readers
    // of the key must therefore go by keyLen and not by the array size.
    std::memcpy(key, other.key, keyLen);
    std::memcpy(reserved, other.reserved, sizeof(reserved));
    return *this;
}

// The payload type starts at -1 because 0 is itself a valid RTP payload type, while -1 lies
// outside the range of 0 to 127.
SrtpKeyConfig::SrtpKeyConfig() : trackId(0), kvLen(0), ssrc(0), roc(0), payloadType(-1) {
    std::memset(kv, 0, sizeof(kv));
    std::memset(reserved1, 0, sizeof(reserved1));
    std::memset(reserved2, 0, sizeof(reserved2));
    std::memset(reserved3, 0, sizeof(reserved3));
    std::memset(reserved4, 0, sizeof(reserved4));
}

// ---- media adapter and observer ---------------------------------------------

IMediaAdapterParameter::~IMediaAdapterParameter() = default;

IMediaAdapter::~IMediaAdapter() = default;
// Returns 0, unlike most defaults here: an adapter without its own version accepts the parameters
// and ignores them.
int IMediaAdapter::setParameter(const IMediaAdapterParameter&) { return 0; }
// Leaves both references untouched and has no result to report that, so a caller must set them
// before the call.
void IMediaAdapter::getParam(int, unsigned short&, unsigned int&, unsigned int) {}

IMediaEventObserver::~IMediaEventObserver() = default;
int IMediaEventObserver::onSdpEvent(int, const TransformatParameterEx*) { return -1; }
int IMediaEventObserver::onOtherEvent(int, const EventParameter*) { return -1; }

// ---- converters -----------------------------------------------------------------

ITransformat::~ITransformat() = default;
int ITransformat::setParameter(const TransformatParameterEx&) { return -1; }
int ITransformat::getTrackInfo(int, TrackInfo&) { return -1; }
int ITransformat::setTrack2Channel(int, unsigned char) { return -1; }
int ITransformat::setTrackInfo(int) { return -1; }
int ITransformat::setOption(const char*, void*, int) { return -1; }
// The pointer arrives by value, so the reset clears this function's own copy and not the caller's
// variable. Nothing is kept, and -1 tells the caller that the adapter was not taken.
int ITransformat::setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter) {
    adapter.reset();
    return -1;
}

// Carries the description of a frame over to the frame made from it; the payload is not touched. A
// new frame attribute that has to survive conversion must be added here.
void ITransformat::setFrameInfo(CMediaFrame& src, CMediaFrame& dst) {
    // Real UTC, transport channel, source media type and extension head stay with dst.
    dst.setType(src.getType());
    dst.setLevel(src.getLevel());
    dst.setSequence(src.getSequence());
    dst.setSlice(src.getSlice());
    // Copies the six time stamp kinds, 0 to 5. setPts takes the value first and the kind second.
    for (int kind = 0; kind < 6; ++kind) dst.setPts(src.getPts(kind), kind);
    dst.setUtc(src.getUtc());
    dst.setChannel(src.getChannel());
    dst.setNewFormat(src.getNewFormat());
    dst.setDataType(src.getDataType());
    dst.setOperId(src.getOperId());
    dst.setFrameFlag(src.getFrameFlag());
}

int ITransformat::getFrameInfo(CMediaFrame&, void*, unsigned int) { return -1; }
// The reference is not written, so its value means nothing after a false result.
bool ITransformat::isCacheData(int&) { return false; }
// These slots must match those declared in the class: a virtual slot declared but not defined
// fails to link, and one defined but not declared fails to compile.
CORVALENT_REV_SLOTS_20(CORVALENT_REV_DEFINE, ITransformat)

const char* IStreamParseCreater::interfaceName() { return "ICorvalentStreamParseCreater"; }
IStreamParseCreater::~IStreamParseCreater() = default;
// A creator without its own version yields null and sets the last error, so the result must be
// checked before use.
ITransformat* IStreamParseCreater::create(int, int) {
    Ostrel::setLastError(kErrNotSupported);
    return nullptr;
}
CORVALENT_REV_SLOTS_30(CORVALENT_REV_DEFINE, IStreamParseCreater)

const char* IQvframeModify::interfaceName() { return "IQvframeModify"; }
IQvframeModify::~IQvframeModify() = default;
bool IQvframeModify::setOsdConfig(unsigned char) { return reservedSlot(); }
// The output reference stays unwritten on this false result.
bool IQvframeModify::getOsdConfig(unsigned char&) { return reservedSlot(); }
bool IQvframeModify::SetMsFlag(bool) { return reservedSlot(); }
// Here false can be read as a flag that is off. Only the last error set by reservedSlot shows that
// the query itself is unsupported.
bool IQvframeModify::GetMsFlag() { return reservedSlot(); }
bool IQvframeModify::SetFrameErrorFlag(bool) { return reservedSlot(); }
bool IQvframeModify::GetFrameErrorFlag() { return reservedSlot(); }
CORVALENT_REV_SLOTS_2(CORVALENT_REV_DEFINE, IQvframeModify)

// ---- frame state ------------------------------------------------------------------

CFrameInfo::CFrameInfo() = default;
CFrameInfo::~CFrameInfo() = default;
// The object deletes itself, so it must have been created with new, and neither it nor a pointer
// from GetBuffer may be used afterwards.
void CFrameInfo::Release() { delete this; }
// Gives a byte view of the record inside this object. No copy is made and no ownership passes;
// writes through the pointer change the record directly.
unsigned char* CFrameInfo::GetBuffer() { return reinterpret_cast<unsigned char*>(&m_record); }

// The name comes from a shared function instead of a literal, so every user of that function sees
// the same component name.
const char* IFrameState::interfaceName() { return frameStateComponentName(); }
IFrameState::~IFrameState() = default;
bool IFrameState::SetFrameStatParm(fstatParamConfig, void*) { return reservedSlot(); }
bool IFrameState::GetFrametimestateEnable() { return reservedSlot(); }
bool IFrameState::setConfig(const FrameStateConfig&) { return reservedSlot(); }
bool IFrameState::getSendProcFlag() { return reservedSlot(); }
bool IFrameState::onSendProc(Quorvane::CMediaPacket*, int, int) { return reservedSlot(); }
bool IFrameState::FrameStat(CFrameInfo*) { return reservedSlot(); }
bool IFrameState::GetFrameInfo(CFrameInfo*, int, int, void*, unsigned long long) { return reservedSlot(); }
bool IFrameState::onSendPartProc(CFrameInfo*, int, int) { return reservedSlot(); }
bool IFrameState::onInputFrame(int, int, unsigned long long, unsigned long long, int) { return reservedSlot(); }
bool IFrameState::IsNeedCalcBitrate() { return reservedSlot(); }
// The callback reference is left as the caller passed it; only a true result from an override can
// make it usable.
bool IFrameState::getOnSendProc(SendProc&) { return reservedSlot(); }
bool IFrameState::setId(const char*) { return reservedSlot(); }
CORVALENT_REV_SLOTS_20(CORVALENT_REV_DEFINE, IFrameState)

// ---- stream sources ------------------------------------------------------------------

ILiveStreamSource::~ILiveStreamSource() = default;
// The int defaults of the stream sources return -1 without setting the last error, so a caller
// should not look there for the reason.
int ILiveStreamSource::setIFrame() { return -1; }
// With no return value, the count of 0 is the only sign that there are no SSRCs; the array is not
// written.
void ILiveStreamSource::getSSRC(unsigned int*, int& count) { count = 0; }
int ILiveStreamSource::setOption(int, const void*, unsigned int) { return -1; }
int ILiveStreamSource::getErrinfo(std::string&, void*) { return -1; }
int ILiveStreamSource::resume() { return -1; }
int ILiveStreamSource::getExt(int, const void*, void*, int&) { return -1; }
bool ILiveStreamSource::putFrame(int, CMediaFrame&, void*) { return false; }
int ILiveStreamSource::streamControl(const Json::Value&) { return -1; }
CORVALENT_REV_SLOTS_6(CORVALENT_REV_DEFINE, ILiveStreamSource)

IVodStreamSource::~IVodStreamSource() = default;
void IVodStreamSource::getSSRC(unsigned int*, int& count) { count = 0; }
int IVodStreamSource::pause() { return -1; }
int IVodStreamSource::resume() { return -1; }
int IVodStreamSource::setSpeed(float) { return -1; }
int IVodStreamSource::seekByTime(const Ostrel::CTime&) { return -1; }
int IVodStreamSource::stepFrame(int, bool) { return -1; }
// The getters that return -1 leave their output arguments unwritten, so a caller must check the
// result before using the time, speed, position or range.
int IVodStreamSource::getTime(Ostrel::CTime&) { return -1; }
int IVodStreamSource::getSpeed(float&) { return -1; }
// The three getFileRange overloads cover positions, times and a single value. A derived class that
// overrides just one hides the other two for calls through its own type, though calls through this
// interface still find them.
int IVodStreamSource::getFileRange(long long&, long long&) { return -1; }
int IVodStreamSource::getFileRange(Ostrel::CTime&, Ostrel::CTime&) { return -1; }
int IVodStreamSource::getFileRange(unsigned long long&) { return -1; }
int IVodStreamSource::limit(const long long&, const long long&) { return -1; }
int IVodStreamSource::limit(const Ostrel::CTime&, const Ostrel::CTime&) { return -1; }
bool IVodStreamSource::newPlay() { return false; }
int IVodStreamSource::getCurPos(long long&) { return -1; }
int IVodStreamSource::seekByByte(long long) { return -1; }
int IVodStreamSource::setOption(opiontype, void*) { return -1; }
int IVodStreamSource::seekByIndex(int) { return -1; }
// Does nothing and reports nothing: a source that does not override it silently ignores the frame.
void IVodStreamSource::sendProc(int, const CMediaFrame&, void*) {}
bool IVodStreamSource::checkSrcLimit() { return false; }
int IVodStreamSource::srcLimit(const Ostrel::CTime&, const Ostrel::CTime&, float) { return -1; }
int IVodStreamSource::getPlayRange(Ostrel::CTime&, Ostrel::CTime&) { return -1; }
int IVodStreamSource::getErrinfo(std::string&, void*) { return -1; }
int IVodStreamSource::getOption(opiontype, void*, int) { return -1; }
int IVodStreamSource::getExt(int, const void*, void*, int&) { return -1; }
int IVodStreamSource::reGetFileRange(Ostrel::CTime&, Ostrel::CTime&) { return -1; }
void IVodStreamSource::sendStatusProc(const CMediaFrame&, int, void*) {}
// Refuses the whole request. The Zel controller passes its requests to the host this way, so a
// host source used with it needs its own version.
int IVodStreamSource::setPlayInfo(RangeInfo, float, bool, void*) { return -1; }
int IVodStreamSource::getPlayInfo(RangeInfo&, float&, void*) { return -1; }
int IVodStreamSource::setScale(float) { return -1; }
int IVodStreamSource::streamControl(const Json::Value&) { return -1; }
int IVodStreamSource::update(const std::string&) { return -1; }
// Returns true although nothing is looked up or delivered, unlike newPlay and checkSrcLimit, which
// default to false. The result alone is no proof that a frame was found.
bool IVodStreamSource::getFrameByTime(const std::string&, unsigned long long, unsigned int, bool, void*) {
    return true;
}
// This and setOperId return 0, so calling them on a source that keeps no such state does not count
// as a failure.
int IVodStreamSource::clearFrameState() { return 0; }
int IVodStreamSource::setOperId(unsigned int) { return 0; }
CORVALENT_REV_SLOTS_19(CORVALENT_REV_DEFINE, IVodStreamSource)

// ---- protocol components -----------------------------------------------------------------

const char* IRtpReceptionStats::interfaceName() { return "IRtpReceptionStats"; }
IRtpReceptionStats::~IRtpReceptionStats() = default;
int IRtpReceptionStats::init(unsigned int) { return notSupported(); }
int IRtpReceptionStats::update(const RtpReceptionArg*) { return notSupported(); }
// The summary is not filled in, so its contents may be used only after a result other than this
// -1.
int IRtpReceptionStats::stats(RtpSummary&) { return notSupported(); }
CORVALENT_REV_SLOTS_29(CORVALENT_REV_DEFINE, IRtpReceptionStats)

const char* INackReciver::interfaceName() { return "INackReciver"; }
INackReciver::~INackReciver() = default;
// The bool and int operations here differ only in their failure value; both helpers set the same
// last error.
bool INackReciver::init(const CMediaFrame&) { return reservedSlot(); }
int INackReciver::putFrame(int, CMediaFrame&) { return notSupported(); }
int INackReciver::getFrame(const std::vector<unsigned short>&, int&, CMediaFrame&) { return notSupported(); }
CORVALENT_REV_SLOTS_29(CORVALENT_REV_DEFINE, INackReciver)

const char* INackSender::interfaceName() { return "INackSender"; }
INackSender::~INackSender() = default;
int INackSender::putPacket(const CMediaFrame&) { return notSupported(); }
int INackSender::getPacket(std::list<CMediaFrame>&) { return notSupported(); }
int INackSender::updateRtt(int) { return notSupported(); }
bool INackSender::registerEventProc(EventProc) { return reservedSlot(); }
bool INackSender::unRegisterEventProc(EventProc) { return reservedSlot(); }
CORVALENT_REV_SLOTS_27(CORVALENT_REV_DEFINE, INackSender)

// ---- security ------------------------------------------------------------------------------

const char* ISrtpStream::interfaceName() { return "ISrtpStream"; }
ISrtpStream::~ISrtpStream() = default;
int ISrtpStream::set_crypto(const SrtpEncryptConfig&) { return -1; }
// On -1 neither the output buffer nor its length has been written, so the caller must not pass the
// output on as encrypted data. The same holds for srtp_decrypt.
int ISrtpStream::srtp_encrypt(const unsigned char*, unsigned int, unsigned char*, unsigned int&) { return -1; }
int ISrtpStream::srtp_decrypt(const unsigned char*, unsigned int, unsigned char*, unsigned int&) { return -1; }
int ISrtpStream::setSrtpKeyConfig(const SrtpKeyConfig&) { return -1; }
int ISrtpStream::getSrtpKeyConfig(SrtpKeyConfig&) { return -1; }
CORVALENT_REV_SLOTS_13(CORVALENT_REV_DEFINE, ISrtpStream)

// ---- transport channel base -------------------------------------------------------------------

CTransportChannel::CTransportChannel() : m_transMode(TransModeUnset) {}
CTransportChannel::~CTransportChannel() = default;
// The base channel keeps no frame state: it drops the reference it was handed by value. A channel
// that reports statistics must override this and store the pointer.
void CTransportChannel::setFrameState(Component::TComPtr<IFrameState> frameState) { frameState.reset(); }
int CTransportChannel::getStrategy(int, void*) { return -1; }
int CTransportChannel::setSendCallback(SendCallback) { return -1; }
// The bool reference keeps the value it came in with, so the caller has to initialise it before
// the call.
void CTransportChannel::UpDateRecvbuf(const CMediaFrame&, bool&, int) {}

} // namespace Corvalent
} // namespace Norvi
