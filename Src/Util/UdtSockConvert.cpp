/*
 * Lets callers drive QVTS stream and acceptor sockets through plain CSock pointers. The interface
 * base classes answer their socket calls with kErrNotSupported, and CQvtsSockConvert overrides
 * those of IQvtsSockConvert with calls on the real socket. Overrides that take a socket first pass
 * it through sockconvert::as, so a null or wrong-class socket is logged and ends as -1 or null
 * before the socket is used. The converter keeps no socket between calls.
 * initCorvalentQvtsSockComponent registers the factory, so it has to run before the converter can
 * be found by interface name.
 */
#include "Util/UdtSockConvert.h"

#include <new>

#include "Corvalent/Util/ErrorCode.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Error.h"
#include "Quorvane/ConvertedSock.h"
#include "Util/ReservedSlotBodies.h"
#include "Util/UdtSockConvertCommon.h"

namespace Norvi {
namespace Corvalent {

using Quorvane::CQvtsAcceptor;
using Quorvane::CQvtsStream;
using Quorvane::CSock;
using Quorvane::CSockAddr;
using Quorvane::CSockAddrStorage;
using Quorvane::sockOpt;

namespace {
// Sets the error code and returns the failure value in one expression, which keeps the default
// bodies below to a single return.
int unsupported() {
    Ostrel::setLastError(kErrNotSupported);
    return -1;
}
CSock* unsupportedSock() {
    Ostrel::setLastError(kErrNotSupported);
    return nullptr;
}
} // namespace

// ---------------------------------------------------------------- interface defaults

const char* IQvtsSockConvert::interfaceName() { return "Corvalent.QvtsSockConvert"; }
IQvtsSockConvert::IQvtsSockConvert() = default;
// The base is named explicitly because a hand-written copy constructor would otherwise
// default-construct it. The assignment operator below has to call its base for a similar reason:
// it would be skipped.
IQvtsSockConvert::IQvtsSockConvert(const IQvtsSockConvert& o) : Component::IUnknown(o) {}
IQvtsSockConvert& IQvtsSockConvert::operator=(const IQvtsSockConvert& o) {
    Component::IUnknown::operator=(o);
    return *this;
}
IQvtsSockConvert::~IQvtsSockConvert() = default;
// These defaults ignore their arguments, so even a null socket gives kErrNotSupported here and not
// an invalid-socket log line. An implementation overrides just the calls its transport supports.
CSock* IQvtsSockConvert::createQvtsSock() { return unsupportedSock(); }
int IQvtsSockConvert::connect(CSock*, CSockAddrStorage) { return unsupported(); }
int IQvtsSockConvert::getConnectStatus(CSock*) { return unsupported(); }
int IQvtsSockConvert::Recv(CSock*, void*, unsigned int, int) { return unsupported(); }
int IQvtsSockConvert::Send(CSock*, const void*, unsigned int, int) { return unsupported(); }
int IQvtsSockConvert::mpconnect(CSock*, CSockAddrStorage, sockOpt*) { return unsupported(); }
int IQvtsSockConvert::SetSockSendBuf(CSock*, unsigned int) { return unsupported(); }
int IQvtsSockConvert::GetSockSendBuf(CSock*) { return unsupported(); }
int IQvtsSockConvert::SetSockRecvBuf(CSock*, unsigned int) { return unsupported(); }
int IQvtsSockConvert::GetSockRecvBuf(CSock*) { return unsupported(); }
int IQvtsSockConvert::OpenEx(CSock*, CSockAddr*) { return unsupported(); }
int IQvtsSockConvert::ConnectEx(CSock*, const CSockAddr&, sockOpt*) { return unsupported(); }
CSock* IQvtsSockConvert::createUdtAcceptor() { return unsupportedSock(); }
int IQvtsSockConvert::Open(CSock*, const CSockAddr&, bool) { return unsupported(); }
CSock* IQvtsSockConvert::Accept(CSock*, CSockAddr*) { return unsupportedSock(); }
CORVALENT_REV_SLOTS_16(CORVALENT_REV_DEFINE, IQvtsSockConvert)

const char* IUlvoSockConvert::interfaceName() { return "Corvalent.UlvoSockConvert"; }
IUlvoSockConvert::IUlvoSockConvert() = default;
IUlvoSockConvert::IUlvoSockConvert(const IUlvoSockConvert& o) : Component::IUnknown(o) {}
IUlvoSockConvert& IUlvoSockConvert::operator=(const IUlvoSockConvert& o) {
    Component::IUnknown::operator=(o);
    return *this;
}
IUlvoSockConvert::~IUlvoSockConvert() = default;
CSock* IUlvoSockConvert::createUlvoStream() { return unsupportedSock(); }
int IUlvoSockConvert::connect(CSock*, const char*) { return unsupported(); }
int IUlvoSockConvert::Recv(CSock*, void*, unsigned int, int) { return unsupported(); }
int IUlvoSockConvert::Send(CSock*, const void*, unsigned int, int) { return unsupported(); }
int IUlvoSockConvert::GetPayloadLen(CSock*, unsigned int&) { return unsupported(); }
CORVALENT_REV_SLOTS_27(CORVALENT_REV_DEFINE, IUlvoSockConvert)

// ---------------------------------------------------------------- the converter

CQvtsSockConvert* CQvtsSockConvert::instance() {
    // The language runs this initialiser once, even when threads race on the first call. Holding a
    // pointer and not a static object means no destructor runs at exit, so code in other static
    // destructors can still use the converter.
    static CQvtsSockConvert* const one = new CQvtsSockConvert;  // lives until process exit
    return one;
}

Ostrel::CVersion CQvtsSockConvert::getVersion() {
    return Ostrel::CVersion("CQvtsSockConvert", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

// Gives null when memory runs out instead of throwing. No pointer is kept here, so the returned
// one is the sole handle on the stream.
CSock* CQvtsSockConvert::createQvtsSock() { return new (std::nothrow) CQvtsStream; }

// The cast gives the null pointer a type, which picks the Connect overload with a second address;
// mpconnect picks the sockOpt one the same way. A bare nullptr would fit both. The dynamic_cast
// inside as() reads the object, so sock must be null or still alive.
int CQvtsSockConvert::connect(CSock* sock, CSockAddrStorage addr) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    return s ? s->Connect(addr, static_cast<const CSockAddrStorage*>(nullptr)) : -1;
}

int CQvtsSockConvert::mpconnect(CSock* sock, CSockAddrStorage addr, sockOpt* opt) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    return s ? s->Connect(addr, static_cast<const sockOpt*>(opt)) : -1;
}

int CQvtsSockConvert::ConnectEx(CSock* sock, const CSockAddr& addr, sockOpt* opt) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    return s ? s->ConnectEx(addr, opt) : -1;
}

int CQvtsSockConvert::OpenEx(CSock* sock, CSockAddr* local) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    return s ? s->OpenEx(local) : -1;
}

// The stream's own status comes back unchanged; -1 is added here for a socket that is not a
// CQvtsStream.
int CQvtsSockConvert::getConnectStatus(CSock* sock) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    return s ? s->GetConnectStatus() : -1;
}

int CQvtsSockConvert::Recv(CSock* sock, void* buf, unsigned int len, int flag) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    return s ? s->Recv(buf, len, flag) : -1;
}

int CQvtsSockConvert::Send(CSock* sock, const void* data, unsigned int len, int flag) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    return s ? s->Send(data, len, flag) : -1;
}

// setResult flattens the stream's answer: 0 or more becomes 0, and a negative value such as -3 is
// logged and becomes -1. The message must hold exactly one %p, since the converter's address is
// the one argument logged with it.
int CQvtsSockConvert::SetSockSendBuf(CSock* sock, unsigned int size) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    if (!s) return -1;
    return sockconvert::setResult(this, s->SetSockSendBuf(size), "[%p], UdtStream SetSockSendBuf failed\n");
}

// Unlike the setter, a result of 0 or more passes through as the size, so 65536 stays 65536 while
// -3 is logged and becomes -1.
int CQvtsSockConvert::GetSockSendBuf(CSock* sock) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    if (!s) return -1;
    return sockconvert::getResult(this, s->GetSockSendBuf(), "[%p], UdtStream GetSockSendBuf failed\n");
}

int CQvtsSockConvert::SetSockRecvBuf(CSock* sock, unsigned int size) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    if (!s) return -1;
    return sockconvert::setResult(this, s->SetSockRecvBuf(size), "[%p], UdtStream SetSockRecvBuf failed\n");
}

int CQvtsSockConvert::GetSockRecvBuf(CSock* sock) {
    auto* s = sockconvert::as<CQvtsStream>(this, sock);
    if (!s) return -1;
    return sockconvert::getResult(this, s->GetSockRecvBuf(), "[%p], UdtStream GetSockRecvBuf failed\n");
}

CSock* CQvtsSockConvert::createUdtAcceptor() {
    auto* a = new (std::nothrow) CQvtsAcceptor;
    if (!a) CV_LOG(LOG_ERR, "[%p], new Quorvane::CUdtAcceptor failed\n", static_cast<void*>(this));
    return a;
}

int CQvtsSockConvert::Open(CSock* acceptor, const CSockAddr& addr, bool reuse) {
    auto* a = sockconvert::as<CQvtsAcceptor>(this, acceptor);
    return a ? a->Open(addr, reuse) : -1;
}

// The acceptor is checked before the stream is allocated, so a bad one costs no allocation. The
// new stream is empty until the acceptor's Accept attaches the connection to it.
CSock* CQvtsSockConvert::Accept(CSock* acceptor, CSockAddr* peer) {
    auto* a = sockconvert::as<CQvtsAcceptor>(this, acceptor);
    if (!a) return nullptr;
    auto* stream = new (std::nothrow) CQvtsStream;
    if (!stream) {
        CV_LOG(LOG_ERR, "[%p], new Quorvane::CUdtStream failed \n", static_cast<void*>(this));
        return nullptr;
    }
    // The peer's address is passed on, as the QUIC converter does.
    if (a->Accept(stream, peer) < 0) {
        CV_LOG(LOG_INFO, "[%p], accept fail \n", static_cast<void*>(this));
        // The caller never sees this stream, so it must be freed here or a failed accept would
        // leak it.
        delete stream;
        return nullptr;
    }
    // From here on the stream belongs to the caller.
    return stream;
}

// Registration follows the factory's lifetime, so the destructor has to use the same name as the
// constructor.
CQvtsSockConvert::CQvtsSockConvertFactory::CQvtsSockConvertFactory() {
    registerFactory(IQvtsSockConvert::interfaceName());
}
CQvtsSockConvert::CQvtsSockConvertFactory::~CQvtsSockConvertFactory() {
    unregisterFactory(IQvtsSockConvert::interfaceName());
}
const char* CQvtsSockConvert::CQvtsSockConvertFactory::serverKind() { return "Local"; }
IQvtsSockConvert* CQvtsSockConvert::CQvtsSockConvertFactory::create() { return CQvtsSockConvert::instance(); }

} // namespace Corvalent
} // namespace Norvi

// Later calls log again but do not register twice. The factory has to be static: a plain local
// would unregister itself as soon as this function returned.
extern "C" void initCorvalentQvtsSockComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentUdtSockComponent \n");
    // Built on the first call; destroyed, and so unregistered, at process exit.
    static Norvi::Corvalent::CQvtsSockConvert::CQvtsSockConvertFactory factory;
    (void)factory;
}
