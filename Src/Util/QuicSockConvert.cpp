/*
 * Carries socket calls made through a general CSock pointer to Quorvane's QUIC stream and acceptor
 * classes. The first half gives the interface default bodies that report not supported; the second
 * half is the converter, which overrides each of the socket calls. A converter method first turns
 * the CSock into the concrete class with sockconvert::as and returns -1 or null if that fails,
 * then forwards the call. The init function at the end builds a static factory, which registers
 * the interface name and hands out the single converter.
 */
#include "Util/QuicSockConvert.h"

#include <new>

#include "Corvalent/Util/ErrorCode.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Error.h"
#include "Quorvane/ConvertedSock.h"
#include "Util/ReservedSlotBodies.h"
#include "Util/UdtSockConvertCommon.h"

namespace Norvi {
namespace Corvalent {

using Quorvane::CQuicAcceptor;
using Quorvane::CQuicClientConfig;
using Quorvane::CQuicServerConfig;
using Quorvane::CQuicStream;
using Quorvane::CSock;
using Quorvane::CSockAddr;
using Quorvane::CSockAddrStorage;

namespace {
// Shared result of the default bodies that return int: the caller sees -1 and finds the reason in
// the last error. unsupportedSock does the same with null.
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

const char* IQuicSockConvert::interfaceName() { return "Corvalent.QuicSockConvert"; }
IQuicSockConvert::IQuicSockConvert() = default;
IQuicSockConvert::IQuicSockConvert(const IQuicSockConvert& o) : Component::IUnknown(o) {}
IQuicSockConvert& IQuicSockConvert::operator=(const IQuicSockConvert& o) {
    Component::IUnknown::operator=(o);
    return *this;
}
IQuicSockConvert::~IQuicSockConvert() = default;
// An implementation may override only the calls it supports; the others then fail in this uniform
// way rather than being pure virtual.
CSock* IQuicSockConvert::createQuicStream() { return unsupportedSock(); }
int IQuicSockConvert::connect(CSock*, CSockAddrStorage, CQuicClientConfig*) { return unsupported(); }
int IQuicSockConvert::Recv(CSock*, void*, unsigned int, int) { return unsupported(); }
int IQuicSockConvert::Send(CSock*, const void*, unsigned int, int) { return unsupported(); }
int IQuicSockConvert::SetSockSendBuf(CSock*, unsigned int) { return unsupported(); }
int IQuicSockConvert::GetSockSendBuf(CSock*) { return unsupported(); }
int IQuicSockConvert::SetSockRecvBuf(CSock*, unsigned int) { return unsupported(); }
int IQuicSockConvert::GetSockRecvBuf(CSock*) { return unsupported(); }
CSock* IQuicSockConvert::createQuicAcceptor() { return unsupportedSock(); }
int IQuicSockConvert::open(CSock*, CSockAddrStorage, CQuicServerConfig*) { return unsupported(); }
CSock* IQuicSockConvert::accept(CSock*, CSockAddr*) { return unsupportedSock(); }
// Expands CORVALENT_REV_DEFINE into the rev_func bodies, each of which sets the not-supported
// error and returns false.
CORVALENT_REV_SLOTS_26(CORVALENT_REV_DEFINE, IQuicSockConvert)

// ---------------------------------------------------------------- the converter

CQuicSockConvert* CQuicSockConvert::instance() {
    // The initialization of a local static runs once even when several threads make the first call
    // together.
    static CQuicSockConvert* const one = new CQuicSockConvert;  // lives until process exit
    return one;
}

Ostrel::CVersion CQuicSockConvert::getVersion() {
    return Ostrel::CVersion("CQuicSockConvert", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

// Allocates without exceptions, so running out of memory for the object is logged and gives null.
// The converter keeps no pointer to the stream; the caller has the only one.
CSock* CQuicSockConvert::createQuicStream() {
    auto* s = new (std::nothrow) CQuicStream;
    if (!s) CV_LOG(LOG_ERR, "[%p], new sock failed \n", static_cast<void*>(this));
    return s;
}

// Also shows the pattern of Recv, Send and open: the result of the concrete class is returned
// unchanged, and -1 stands for a sock that could not be converted.
int CQuicSockConvert::connect(CSock* sock, CSockAddrStorage addr, CQuicClientConfig* config) {
    auto* s = sockconvert::as<CQuicStream>(this, sock);
    return s ? s->Connect(addr, nullptr, config) : -1;
}

int CQuicSockConvert::Recv(CSock* sock, void* buf, unsigned int len, int flag) {
    auto* s = sockconvert::as<CQuicStream>(this, sock);
    return s ? s->Recv(buf, len, flag) : -1;
}

int CQuicSockConvert::Send(CSock* sock, const void* data, unsigned int len, int flag) {
    auto* s = sockconvert::as<CQuicStream>(this, sock);
    return s ? s->Send(data, len, flag) : -1;
}

// The four buffer calls differ from the plain forwards: the stream's result goes through setResult
// or getResult, together with the message text for a failure.
int CQuicSockConvert::SetSockSendBuf(CSock* sock, unsigned int size) {
    auto* s = sockconvert::as<CQuicStream>(this, sock);
    if (!s) return -1;
    return sockconvert::setResult(this, s->SetSockSendBuf(size), "[%p], QuicStream SetSockSendBuf failed\n");
}

int CQuicSockConvert::GetSockSendBuf(CSock* sock) {
    auto* s = sockconvert::as<CQuicStream>(this, sock);
    if (!s) return -1;
    return sockconvert::getResult(this, s->GetSockSendBuf(), "[%p], QuicStream GetSockSendBuf failed\n");
}

int CQuicSockConvert::SetSockRecvBuf(CSock* sock, unsigned int size) {
    auto* s = sockconvert::as<CQuicStream>(this, sock);
    if (!s) return -1;
    return sockconvert::setResult(this, s->SetSockRecvBuf(size), "[%p], QuicStream SetSockRecvBuf failed\n");
}

int CQuicSockConvert::GetSockRecvBuf(CSock* sock) {
    auto* s = sockconvert::as<CQuicStream>(this, sock);
    if (!s) return -1;
    return sockconvert::getResult(this, s->GetSockRecvBuf(), "[%p], QuicStream GetSockRecvBuf failed\n");
}

CSock* CQuicSockConvert::createQuicAcceptor() {
    auto* a = new (std::nothrow) CQuicAcceptor;
    if (!a) CV_LOG(LOG_ERR, "[%p], new sock failed \n", static_cast<void*>(this));
    return a;
}

int CQuicSockConvert::open(CSock* acceptor, CSockAddrStorage addr, CQuicServerConfig* config) {
    auto* a = sockconvert::as<CQuicAcceptor>(this, acceptor);
    return a ? a->Open(addr, config) : -1;
}

// Makes the stream first and lets the acceptor fill it. On success the new stream passes to the
// caller; on each failure the result is null and no stream is left behind.
CSock* CQuicSockConvert::accept(CSock* acceptor, CSockAddr* peer) {
    auto* a = sockconvert::as<CQuicAcceptor>(this, acceptor);
    if (!a) return nullptr;
    auto* stream = new (std::nothrow) CQuicStream;
    if (!stream) {
        CV_LOG(LOG_ERR, "[%p], maloc fail \n", static_cast<void*>(this));
        return nullptr;
    }
    // The stream was made only for this connection, so it is deleted here when Accept reports a
    // negative result.
    if (a->Accept(stream, peer) < 0) {
        CV_LOG(LOG_INFO, "[%p], accept fail \n", static_cast<void*>(this));
        delete stream;
        return nullptr;
    }
    return stream;
}

// The factory object's lifetime is the registration: the name is registered while it exists and
// removed by the destructor.
CQuicSockConvert::CQuicSockConvertFactory::CQuicSockConvertFactory() {
    registerFactory(IQuicSockConvert::interfaceName());
}
CQuicSockConvert::CQuicSockConvertFactory::~CQuicSockConvertFactory() {
    unregisterFactory(IQuicSockConvert::interfaceName());
}
const char* CQuicSockConvert::CQuicSockConvertFactory::serverKind() { return "Local"; }
// Each call returns the same shared object, not a new one, so users of the interface must not
// expect separate state.
IQuicSockConvert* CQuicSockConvert::CQuicSockConvertFactory::create() { return CQuicSockConvert::instance(); }

} // namespace Corvalent
} // namespace Norvi

// Call this before looking up the interface by name. Further calls only log the line again, since
// the factory is a local static.
extern "C" void initCorvalentQuicSockComponent() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "[CorvalentComponent] initCorvalentQuicSockConvertComponent \n");
    // Built on the first call; destroyed, and so unregistered, at process exit.
    static Norvi::Corvalent::CQuicSockConvert::CQuicSockConvertFactory factory;
    (void)factory;
}
