/*
 * Holds what the TCP and UDP transports have in common and picks which of them to build. A derived
 * constructor shares a socket or wraps a descriptor, and the raw pointer and socket type are
 * filled from that one socket. Setting the receive-policy option creates the policy and starts it
 * on the current buffer size; UpDateRecvbuf then feeds it frame by frame and starts it again when
 * it has finished, until it reports epoll mode. The default methods refuse with -1 or do nothing,
 * so a transport kind overrides what it supports.
 */
#include "Transport/Transport.h"

#include <cstring>
#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Transport/TransportTcp.h"
#include "Transport/TransportUdp.h"

namespace Norvi {
namespace Corvalent {

namespace {
std::atomic<int> g_live{0};
} // namespace

CTransport::CTransport() { g_live.fetch_add(1); }

// A separator that is not owned is left alone. The socket needs no step here: m_sock gives up its
// share when the members are destroyed.
CTransport::~CTransport() {
    if (m_stream_separator && m_separatorOwned) delete m_stream_separator;
    m_stream_separator = nullptr;
    g_live.fetch_sub(1);
}

int CTransport::liveCount() { return g_live.load(); }

// m_pSock is a shortcut into m_sock and is valid only while m_sock holds the socket, so the two
// are set together. A null socket leaves the type at kSockUnknown.
void CTransport::takeSock(Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd) {
    m_closeFd = closeFd;
    m_sock = sock;
    m_pSock = m_sock.get();
    m_sockType = m_pSock ? m_pSock->GetType() : kSockUnknown;
    if (!closeFd && m_pSock) CV_LOG(5, "[%p], no need close fd[%d]\n", static_cast<void*>(this), m_pSock->GetHandle());
}

int CTransport::attachSock(Quorvane::CSock* own, int descriptor, bool closeFd) {
    m_closeFd = closeFd;
    if (!closeFd) CV_LOG(5, "[%p], no need close fd[%d]\n", static_cast<void*>(this), descriptor);
    // Ownership passes to m_sock before Attach, so the socket object is released with the
    // transport even when Attach fails.
    m_sock = Memory::TSharedPtr<Quorvane::CSock>(own);
    m_pSock = m_sock.get();
    const int r = m_pSock->Attach(descriptor);
    m_sockType = m_pSock->GetType();
    return r;
}

CTransport* CTransport::create(int sockType, int descriptor, bool closeFd) {
    if (sockType == 0) return new (std::nothrow) CTransportTcp(descriptor, closeFd);
    if (sockType == 1) return new (std::nothrow) CTransportUdp(descriptor, closeFd);
    CV_LOG(6, " create failed, unsupport sockType[%d].\n", sockType);
    return nullptr;
}

CTransport* CTransport::create(int sockType, Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd) {
    if (!sock) {
        CV_LOG(6, " create failed, sock is null.\n");
        return nullptr;
    }
    if (sockType == 0) return new (std::nothrow) CTransportTcp(sock, closeFd);
    if (sockType == 1) return new (std::nothrow) CTransportUdp(sock, closeFd);
    CV_LOG(6, " create failed, unsupport sockType[%d].\n", sockType);
    return nullptr;
}

void CTransport::close() {}
void CTransport::startReceive() {}
void CTransport::stopReceive() {}
int CTransport::setChannelId(int) { return -1; }
int CTransport::setStreamSeparator(IStreamSeparator*, bool) { return -1; }
int CTransport::send(const void*, int, Quorvane::CSockAddrStorage*) { return -1; }
int CTransport::send(const void*, int) { return -1; }
bool CTransport::isException() { return false; }
int CTransport::getOption(int, void*, int) { return -1; }
Memory::TSharedPtr<Quorvane::CSock> CTransport::getSock() { return m_sock; }

int CTransport::getStatisticalInfo(IStreamSeparator::StatisticalInfo& info) {
    return m_stream_separator ? m_stream_separator->getStatisticalInfo(info) : -1;
}

int CTransport::setOption(int name, void* value, int length) {
    if (!value) {
        CV_LOG(6, "[%p], invalid optValue \n", static_cast<void*>(this));
        return -1;
    }
    if (name != transportOptRecvPolicy) {
        CV_LOG(6, "[%p], unknow optName:%d \n", static_cast<void*>(this), name);
        return -1;
    }
    return setRecvPolicyOption(value, length);
}

int CTransport::setRecvPolicyOption(void* value, int length) {
    if (length != kRecvPolicyParamSize) {
        CV_LOG(6, "[%p], transportOptRecvPolicy args invalid len:%d \n", static_cast<void*>(this), length);
        return -1;
    }
    // Copied out because the host's pointer need not be aligned for the record.
    TransportRecvPolicyParam param;
    std::memcpy(&param, value, sizeof(param));
    // Both cases count as success and leave a policy set earlier in place.
    if (!param.enable || m_realTimeRecv.load()) return 0;
    Component::TComPtr<IRecvPolicy> policy =
        Component::createComponentObject<IRecvPolicy>("IRecvPolicy", this, param.keyTransInterval);
    if (!policy) {
        CV_LOG(6, "[%p], createComponentObject IRecvPolicy failed \n", static_cast<void*>(this));
        return -1;
    }
    m_recvPolicy.policy = policy;
    int sysbuf = 0;
    // If getOption leaves sysbuf at 0, the buffer is not set and the policy starts from 0.
    getOption(transportOptRecvBuffer, &sysbuf, sizeof(sysbuf));
    // The size read is the size as set, so setting it again leaves it as it is.
    if (sysbuf != 0) setOption(transportOptRecvBuffer, &sysbuf, sizeof(sysbuf));
    m_recvPolicy.policy->startUpdateBuf(sysbuf);
    m_recvPolicy.active = true;
    return 0;
}

void CTransport::startPolicyUpdate() {
    if (!m_recvPolicy.policy) return;
    int sysbuf = 0;
    getOption(transportOptRecvBuffer, &sysbuf, sizeof(sysbuf));
    m_recvPolicy.policy->startUpdateBuf(sysbuf);
    m_recvPolicy.active = true;
}

void CTransport::UpDateRecvbuf(const CMediaFrame& frame, bool& done) {
    if (!m_recvPolicy.policy || !frame.valid()) {
        done = true;
        return;
    }
    bool epollMode = false, finished = false;
    m_recvPolicy.policy->GetRecvStatus(epollMode, finished);
    if (epollMode) {
        done = true;
        m_recvPolicy.active = false;
        return;
    }
    // A finished policy is restarted with the present buffer size before anything else; this frame
    // is not fed to it.
    if (finished) {
        startPolicyUpdate();
        done = false;
        return;
    }
    m_recvPolicy.policy->DoPolicy(frame.getType(), frame.getPts(0), frame.getSequence(), frame.size(), m_sock);
    // Read again because DoPolicy may just have finished the work or switched the mode.
    m_recvPolicy.policy->GetRecvStatus(epollMode, finished);
    done = finished;
    m_recvPolicy.active = !finished;
    // Once this is true, later setRecvPolicyOption calls return 0 without making a new policy.
    m_realTimeRecv = epollMode;
}

} // namespace Corvalent
} // namespace Norvi
