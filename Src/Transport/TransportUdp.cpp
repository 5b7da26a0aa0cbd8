/*
 * Carries media datagrams over one UDP socket: it reads them in bounded passes, filters and
 * optionally reorders them, and hands them to the data callback. A pass is started either by the
 * reactor when the socket is readable or by timed pulls, and the two input handlers switch over
 * when the real-time flag has changed. While recording is on, the address of an accepted sender
 * becomes the default target for sending. The recursive m_mutex is held around the callback and
 * guards against delivery after a stop; m_remoteMutex covers the remote address, so sending does
 * not wait for a delivery.
 */
#include "Transport/TransportUdp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Reactor input time-out while real-time receiving (microseconds).
constexpr uint64_t kStartInputTimeout = 1000000000ull;
constexpr unsigned int kRtpHeader = 12;

// Reads a network-order value: bytes 12 34 56 78 (hex) give 0x12345678. The casts come before the
// shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Errors a connected datagram socket reports for an earlier send's ICMP answer.
bool transientError(int err) { return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH; }

// Stops at the first zero byte or after length bytes, so an option text may come with or without
// its terminator.
std::string textOf(const void* value, int length) {
    const char* p = static_cast<const char*>(value);
    size_t n = 0;
    while (n < static_cast<size_t>(length) && p[n]) ++n;
    return std::string(p, n);
}

} // namespace

// Finds the SSRC of an RTP or RTCP datagram. The top two bits of the first byte must be version 2
// (0x80 >> 6 is 2). A second byte of 200 to 204 marks RTCP, whose sender SSRC sits at offset 4;
// RTP has it at offset 8. Anything under 12 bytes is refused, RTCP included, and ssrc is then left
// unchanged.
bool CTransportUdp::datagramSsrc(const unsigned char* p, unsigned int len, uint32_t& ssrc) {
    if (!p || len < kRtpHeader || (p[0] >> 6) != 2) return false;
    ssrc = (p[1] >= 200 && p[1] <= 204) ? be32(p + 4) : be32(p + 8);
    return true;
}

// ---------------------------------------------------------------- life

CTransportUdp::CTransportUdp(int descriptor, bool closeFd) {
    // A constructor cannot return the failure, so it is only logged. Methods that need the socket
    // test m_pSock or dgram() themselves.
    if (attachSock(new Quorvane::CSockDgram, descriptor, closeFd) < 0)
        CV_LOG(5, "[%p], udpsock attch failed fd %d \n", static_cast<void*>(this), descriptor);
}

CTransportUdp::CTransportUdp(Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd) {
    takeSock(sock, closeFd);
}

CTransportUdp::~CTransportUdp() {
    // The reactor holds a reference to the socket while watching it.
    RemoveSock(m_sock);
    StopReceive();
    // With m_closeFd false the descriptor stays with whoever passed it in, so the socket object
    // has to let go of it here.
    if (m_pSock && !m_closeFd) m_pSock->Detach();
    m_resort.reset();
}

void CTransportUdp::close() {
    {
        // Once the callback is cleared under the mutex, deliver() finds it empty and drops what a
        // running pass still reads. The lock ends before Close because handle_close takes the same
        // mutex and then destroys it with the object.
        Ostrel::CRecursiveGuard g(m_mutex);
        m_data_proc.clear();
    }
    CMediaStreamReceiver::Close();
}

int CTransportUdp::handle_close() {
    {
        Ostrel::CRecursiveGuard g(m_mutex);  // a delivery in progress ends first
    }
    // The object must have been created with new, and the caller must not touch it after this
    // call. The guard above is in its own block so that the mutex is released before it is
    // destroyed.
    delete this;
    return 0;
}

int CTransportUdp::setChannelId(int channel) {
    m_channelId = channel;
    return 0;
}

// Null means that there is no socket or that it is not a datagram one; callers use this as their
// check of the socket kind.
Quorvane::CSockDgram* CTransportUdp::dgram() const {
    if (m_sockType != kSockDgram || !m_pSock) return nullptr;
    return dynamic_cast<Quorvane::CSockDgram*>(m_pSock);
}

// Returns a copy made under the lock, so a sender works with one complete address while a receive
// pass may be storing a new one.
Quorvane::CSockAddrStorage CTransportUdp::remoteAddr() {
    Ostrel::CGuard g(m_remoteMutex);
    return m_remote;
}

// ---------------------------------------------------------------- receiving

void CTransportUdp::startReceive() {
    Ostrel::CRecursiveGuard g(m_mutex);
    // A second start changes nothing; otherwise the socket would be registered or the timer
    // started twice.
    if (m_receiving) return;
    CV_LOG(4, "[%p], startRecv:%d \n", static_cast<void*>(this), m_realTimeRecv ? 1 : 0);
    m_receiving = true;
    if (m_realTimeRecv && m_pSock) {
        // Real-time mode lets the reactor report readable data. Without it, or without a socket,
        // timed pulls do the work and the policy update is started too.
        RegisterSock(m_sock, kReadMask, kStartInputTimeout);
        return;
    }
    startPolicyUpdate();
    StartReceive(0, 1.0);
}

void CTransportUdp::stopReceive() {
    if (!m_receiving) return;
    CV_LOG(4, "[%p], stopRecv begin \n", static_cast<void*>(this));
    // A caller on another thread waits here until a delivery in progress ends. A callback that
    // stops its own transport gets through because the mutex is recursive.
    Ostrel::CRecursiveGuard g(m_mutex);
    CV_LOG(4, "[%p], stopRecv \n", static_cast<void*>(this));
    // Both ways of receiving are shut down whichever is active, since the handlers may have
    // switched mode since the start.
    RemoveSock(m_sock);
    StopReceive();
    // Cleared while the mutex is held: deliver() tests the flag under the same mutex, so nothing
    // reaches the callback once this call has returned.
    m_receiving = false;
}

int CTransportUdp::handle_input(int fd) {
    if (!m_pSock || fd != m_pSock->GetHandle()) return 0;
    // An event can still arrive after a stop; it takes the socket out of the reactor and reads
    // nothing.
    if (!m_receiving) {
        RemoveSock(m_sock);
        return 0;
    }
    doReceive();
    // The flags are read again after the pass, because a callback may have stopped receiving or
    // changed the mode. The socket is removed before the timer starts, so the two do not drive
    // passes together.
    if (m_receiving && !m_realTimeRecv) {
        // The policy turned back to timed receiving.
        RemoveSock(m_sock);
        StartReceive(0, 1.0);
        CV_LOG(4, "[%p], start timer receive \n", static_cast<void*>(this));
    }
    return 0;
}

int CTransportUdp::handle_stream_input() {
    if (!m_receiving) {
        StopReceive();
        return 0;
    }
    // Mirror of handle_input: after a timed pass, a real-time flag that has been turned on ends
    // the pulls and puts the socket under the reactor.
    doReceive();
    if (m_receiving && m_realTimeRecv && m_pSock) {
        StopReceive();
        RegisterSock(m_sock, kReadMask, 0);
        CV_LOG(4, "[%p], start handle input receive \n", static_cast<void*>(this));
    }
    return 0;
}

int CTransportUdp::handle_exception(int fd) {
    if (!m_pSock || fd != m_pSock->GetHandle()) return 0;
    Quorvane::CSockDgram* s = dgram();
    // A socket that is not a datagram one gives 0 here, which is not in the transient list and
    // therefore takes the path that ends receiving.
    const int err = s ? s->TakeError() : 0;
    // An ICMP answer to an earlier send (the peer's port not open yet) is not
    // the end of the stream: the error is cleared by reading it.
    if (transientError(err)) return 0;
    CV_LOG(5, "[%p], handle_exception error occur \n", static_cast<void*>(this));
    Ostrel::CRecursiveGuard g(m_mutex);
    RemoveSock(m_sock);
    // The end is told to the callback as an empty frame with channel -1. The socket has already
    // left the reactor by then, so the same error does not come back as another event.
    if (!m_data_proc.empty()) m_data_proc(-1, CMediaFrame(), nullptr);
    m_exception = true;
    return 0;
}

void CTransportUdp::reportException() {
    Ostrel::CRecursiveGuard g(m_mutex);
    if (!m_data_proc.empty()) m_data_proc(m_channelId, CMediaFrame(), nullptr);
    m_exception = true;
}

// Decides whether the datagram just read may update the default send address. A configured SSRC
// must match; with none configured, the first SSRC seen is kept. For example, if 0x1111 came
// first, a later 0x2222 is ignored, while 0x1111 from a new port moves m_remote there.
void CTransportUdp::recordSender(const unsigned char* p, unsigned int len) {
    uint32_t ssrc = 0;
    if (!datagramSsrc(p, len, ssrc)) return;
    const uint32_t expected = m_expectedSsrc;
    if (expected != 0) {
        if (ssrc != expected) return;
    } else if (!m_learned) {
        m_learned = true;
        m_learnedSsrc = ssrc;
    } else if (ssrc != m_learnedSsrc) {
        return;  // another host cannot redirect the answers
    }
    Ostrel::CGuard g(m_remoteMutex);
    m_remote = m_from;
}

// Runs the callback under m_mutex, which is what lets stopReceive and close wait for it.
void CTransportUdp::deliver(const CMediaFrame& frame, bool withSender) {
    Ostrel::CRecursiveGuard g(m_mutex);
    // A pass that read its datagram before stopReceive delivers nothing after it.
    if (!m_receiving || m_data_proc.empty()) return;
    if (withSender) {
        TransportInfo info;
        info.kind = 1;
        // The callback gets a pointer to this member, and the next delivery with a sender
        // overwrites it; a receiver that needs the address later must copy it.
        m_sender = m_from;
        info.address = &m_sender;
        info.addressLength = 32;
        m_data_proc(m_channelId, frame, &info);
    } else {
        m_data_proc(m_channelId, frame, nullptr);
    }
}

// Reads until the socket has nothing more, an error occurs or kMaxPassDatagrams turns are used;
// the rest waits for the next pass. Returns the last read's result: a byte count, or 0 when the
// socket ran empty or the last datagram was dropped as truncated. A failure returns -1 and is
// reported even if earlier datagrams of the pass were delivered.
int CTransportUdp::doReceive() {
    int result = -1;
    if (m_recvSize <= 0) {
        CV_LOG(6, "[%p], udp recv buff invalid \n", static_cast<void*>(this));
        return -1;
    }
    for (int turn = 0; turn < kMaxPassDatagrams; ++turn) {
        // Loaded once per turn, so the capacity check, the allocation and the length given to Recv
        // agree even though the size may grow below.
        const int recvSize = m_recvSize.load(std::memory_order_relaxed);
        // The last frame's block is used again when nobody kept it and it is
        // clean: the steady state then allocates nothing per datagram.
        {
            Lumivo::CMediaFrame block = m_spare.getPacket();
            // A count of 2 is m_spare plus this local copy. If a callback or the resort component
            // still holds the frame, the count is higher and a new block is taken, so kept data is
            // not overwritten.
            const bool reusable = block.valid() && block.useCount() == 2 &&
                                  block.capacity() >= static_cast<unsigned int>(recvSize) &&
                                  block.getExtraDataSize() == 0;
            if (reusable) {
                block.clearAttributes();
            } else {
                m_spare = CMediaFrame(static_cast<unsigned int>(recvSize), CMediaFrame::packetMemory);
            }
        }
        CMediaFrame& frame = m_spare;
        if (!frame.valid() || !frame.getBuffer()) {
            CV_LOG(6, "[%p], frame invalid! this=%p\n", static_cast<void*>(this), static_cast<void*>(this));
            result = -1;
            break;
        }
        frame.resize(0);
        Quorvane::CSockDgram* s = dgram();
        if (!s) {
            CV_LOG(6, "[%p], invalid socktype: %d. \n", static_cast<void*>(this), m_sockType);
            result = -1;
            break;
        }
        // Read once so that recording the sender and passing it on agree within one turn, even if
        // the option changes meanwhile.
        const bool recording = m_recordRemote;
        int full = 0;
        const int n = s->Recv(frame.getBuffer(), static_cast<size_t>(recvSize), &m_from, &full);
        if (n == Quorvane::CSockDgram::kTruncated) {
            // Consumed and dropped: a cut datagram is never delivered as whole.
            const int want = ((full + kRecvStep - 1) / kRecvStep) * kRecvStep;
            CV_LOG(5, "[%p], udp datagram of %d bytes over buffer[%d], dropped \n", static_cast<void*>(this), full,
                   recvSize);
            // The size needed is rounded up to a whole number of steps and capped: with a step of
            // S, a datagram of 2S + 1 bytes makes the next buffer 3S.
            m_recvSize.store(want < kMaxRecvSize ? want : kMaxRecvSize);
            // A dropped datagram is no failure; without this, a pass whose last turn was a
            // truncated one would end as an error.
            result = 0;
            continue;
        }
        result = n;
        if (n < 0) {
            CV_LOG(5, "[%p], Recv failed! this:%p\n", static_cast<void*>(this), static_cast<void*>(this));
            break;
        }
        if (n == 0) break;
        // A datagram that exactly fills the buffer was still read whole and is delivered; the
        // larger size applies from the next turn.
        if (n >= recvSize && recvSize < kMaxRecvSize) {
            CV_LOG(2, "[%p], udp buffer[%d] may be small, expand it  \n", static_cast<void*>(this), recvSize);
            m_recvSize.store(recvSize + kRecvStep);
        }
        const unsigned int len = static_cast<unsigned int>(n);
        // Counted before the SSRC filter, so the policy also sees the load of datagrams that are
        // then dropped.
        if (m_recvPolicy.active && m_recvPolicy.policy) m_recvPolicy.policy->CalcData(len);
        const unsigned char* p = frame.getBuffer();
        if (m_ssrcFilter) {
            // With no expected SSRC set there is nothing to compare with, and the filter lets
            // everything through.
            const uint32_t expected = m_expectedSsrc;
            if (expected != 0) {
                // Short datagrams carry no SSRC to match: dropped while filtering.
                if (len < kRtpHeader || be32(p + 8) != expected) continue;
            }
        }
        // Comes after the filter, so a datagram dropped there cannot change the send address.
        if (recording) recordSender(p, len);
        frame.resize(len);
        const bool rtp = len >= kRtpHeader && (p[0] >> 6) == 2;
        // A result of 0 means the resort side has taken the frame over; delivering it here as well
        // would duplicate it.
        if (m_resort && rtp && resortStep(frame) == 0) continue;
        deliver(frame, recording);
        if (m_resort && rtp) releaseInOrder(false);  // what waited behind this one is in order now
    }
    if (result >= 0) return result;
    CV_LOG(5, "[%p], recv failed, recv ret:%d \n", static_cast<void*>(this), result);
    reportException();
    return -1;
}

// Returns 1 when the caller should deliver the frame itself, which is also the case without a
// resort component, and 0 when the component has taken it.
int CTransportUdp::resortStep(const CMediaFrame& frame) {
    if (!m_resort) return 1;
    ResortPacket packet;
    packet.packet = frame;
    packet.size = frame.size();
    if (m_resort->checkPacket(packet)) return 1;
    // State 1 after putPacket leaves the packet waiting, 2 releases with the flush flag set, and
    // other values release without it.
    int state = 1;
    m_resort->putPacket(packet, state);
    if (state == 1) return 0;
    releaseInOrder(state == 2);
    return 0;
}

// Delivers what the resort component hands out until it has no more. If 6 and 7 wait when 5
// arrives, doReceive delivers 5 and this loop then delivers 6 and 7.
void CTransportUdp::releaseInOrder(bool flush) {
    const bool recording = m_recordRemote;
    ResortPacket out;
    while (m_resort->getPacket(out, flush)) {
        if (out.size == 0) continue;
        CMediaFrame f = out.packet;
        f.resize(out.size);
        deliver(f, recording);
        // Drops this reference to the delivered block before the next packet is fetched.
        out = ResortPacket();
    }
}

void CTransportUdp::setResortRtp(const void* value) {
    ResortRtpParam param;
    std::memcpy(&param, value, sizeof(param));
    int count = 0;
    if (param.disorder_window.type != 0) {
        CV_LOG(6, "[%p], disorder_window.type:%d, disorder_window.value:%d\n", static_cast<void*>(this),
               param.disorder_window.type, param.disorder_window.value);
    } else {
        if (param.disorder_window.value > 0) count = param.disorder_window.value;
        CV_LOG(2, "[%p], set channel:%d, DisorderWindowPacketNumber:%d\n", static_cast<void*>(this), m_channelId / 2,
               count);
    }
    // Reordering is set up just for even channels, which carry RTP by the usual pairing with RTCP
    // on the odd one: a window of 64 on channel 2 creates the component, on channel 3 it does not.
    // The channel id is read now, so setChannelId has to come before this option.
    if (count >= 1 && m_channelId >= 0 && m_channelId % 2 == 0) {
        Component::TComPtr<IRtpResort> resort =
            Component::createComponentObject<IRtpResort>(IRtpResort::interfaceName(), this, &count);
        // If creation fails, a component from an earlier call stays in use.
        if (resort) m_resort = resort;
    }
    if (m_resort)
        CV_LOG(2, "[%p], IRtpResort is create, disorder_window.type:%d, max_packet_num:%d.\n", static_cast<void*>(this),
               param.disorder_window.type, count);
}

// ---------------------------------------------------------------- sending

int CTransportUdp::send(const void* data, int length, Quorvane::CSockAddrStorage* destination) {
    if (!data) {
        CV_LOG(6, "[%p], data == NULL, invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    Quorvane::CSockDgram* s = dgram();
    if (!s || length < 0) {
        CV_LOG(6, "[%p], invalid socktype: %d. \n", static_cast<void*>(this), m_sockType);
        return -1;
    }
    int r;
    // Once connected, the socket has its own peer, so a destination passed in is ignored.
    // Otherwise an explicit destination comes before the stored remote address.
    if (m_connect) {
        r = s->Send(data, static_cast<size_t>(length), nullptr);
    } else if (destination) {
        r = s->Send(data, static_cast<size_t>(length), destination);
    } else {
        const Quorvane::CSockAddrStorage to = remoteAddr();
        if (to.isEmpty()) {
            // No call has failed at this point, so errno is set by hand to give the shared error
            // path below a meaningful reason to log.
            errno = EDESTADDRREQ;
            r = -1;
        } else {
            r = s->Send(data, static_cast<size_t>(length), &to);
        }
    }
    if (r < 0) {
        // Saved first, because the logging calls may change errno.
        const int err = errno;
        CV_LOG(5, "[%p], send errno:%d, strerror:%s\n", static_cast<void*>(this), err, std::strerror(err));
        return -1;
    }
    return r;
}

// The send mode and frame type have no effect here: a datagram goes out as one unit, so no command
// can fall inside a partly written one.
int CTransportUdp::send(const void* data, int length, int, int) { return send(data, length, nullptr); }

// ---------------------------------------------------------------- options

int CTransportUdp::getOption(int name, void* value, int length) {
    if (!value) {
        CV_LOG(6, "[%p], args optValue invalid\n", static_cast<void*>(this));
        return -1;
    }
    // An unknown name returns 0 and leaves the value untouched, so 0 alone does not prove that
    // something was stored.
    if (name != transportOptSndBuffer && name != transportOptRecvBuffer) {
        CV_LOG(6, "[%p], args optName invalid\n", static_cast<void*>(this));
        return 0;
    }
    if (!m_pSock || length != 4) {
        CV_LOG(6, "[%p], args m_sock or len invalid\n", static_cast<void*>(this));
        return -1;
    }
    int size = 0;
    if (m_sockType == kSockDgram) {
        if (name == transportOptSndBuffer) {
            size = m_pSock->GetSockSendBuf();
            CV_LOG(2, "[%p], get udp send buf, curSendbuf:%u\n", static_cast<void*>(this), static_cast<unsigned>(size));
        } else {
            size = m_pSock->GetSockRecvBuf();
            CV_LOG(2, "[%p], get udp recv buf, curRecvbuf:%u\n", static_cast<void*>(this), static_cast<unsigned>(size));
        }
        // A failed query, and a socket of another kind, are both reported as size 0.
        if (size < 0) size = 0;
    }
    std::memcpy(value, &size, sizeof(size));
    return 0;
}

int CTransportUdp::setOption(int name, void* value, int length) {
    if (!value) {
        CV_LOG(6, "[%p], setOption failed, invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    Quorvane::CSockDgram* s = dgram();
    auto badKind = [&]() {
        CV_LOG(6, "[%p], invalid socktype: %d. \n", static_cast<void*>(this), m_sockType);
        return -1;
    };
    // A value shorter than its type is refused.
    auto need = [&](int bytes) { return length >= bytes; };
    switch (name) {
        case transportOptSndBuffer:
        case transportOptRecvBuffer: {
            if (!m_pSock || !need(4)) {
                CV_LOG(6, "[%p], args invalid\n", static_cast<void*>(this));
                return -1;
            }
            unsigned int want = 0;
            std::memcpy(&want, value, 4);
            // A request of 0 keeps the present buffer size and still counts as success.
            if (m_sockType == kSockDgram && want != 0) {
                const bool snd = name == transportOptSndBuffer;
                const int old = snd ? m_pSock->GetSockSendBuf() : m_pSock->GetSockRecvBuf();
                if (snd) {
                    m_pSock->SetSockSendBuf(want);
                } else {
                    m_pSock->SetSockRecvBuf(want);
                }
                // Read back because the system may grant another size than requested; Linux, for
                // one, doubles the value and caps it at a limit.
                const int cur = snd ? m_pSock->GetSockSendBuf() : m_pSock->GetSockRecvBuf();
                CV_LOG(4,
                       snd ? "[%p], set udpsock sendbuffer, oldbuf:%d, setbuf:%u, curbuf:%d \n"
                           : "[%p], set udpsock recvbuffer, oldbuf:%d, setbuf:%u, curbuf:%d \n",
                       static_cast<void*>(this), old, want, cur);
            }
            return 0;
        }
        case transportOptRemoteAddr: {
            // The value is copied as a whole structure, so its length must match exactly rather
            // than be merely long enough.
            if (!s || length != static_cast<int>(sizeof(TransportRemoteAddr))) return badKind();
            TransportRemoteAddr addr;
            std::memcpy(&addr, value, sizeof(addr));
            {
                Ostrel::CGuard g(m_remoteMutex);
                m_remote = addr.address;
            }
            m_connect = addr.connect;
            CV_LOG(2, "[%p], need connect is %d\n", static_cast<void*>(this), addr.connect ? 1 : 0);
            return addr.connect ? s->SetRemote(addr.address) : 0;
        }
        case transportOptMulticastIF:
            if (!s) return badKind();
            return s->SetMulticastIF(textOf(value, length).c_str());
        case transportOptMulticastTTL:
            if (!s || !need(1)) return badKind();
            return s->SetMulticastTTL(*static_cast<const unsigned char*>(value));
        case transportOptSsrc: {
            if (!need(4)) return -1;
            uint32_t ssrc = 0;
            std::memcpy(&ssrc, value, 4);
            // Used by both the receive filter and the sender recording. A value of 0 removes the
            // expectation, and recording falls back to the first SSRC it learned.
            m_expectedSsrc = ssrc;
            return 0;
        }
        case transportOptResortRtp:
            if (length != static_cast<int>(sizeof(ResortRtpParam))) {
                CV_LOG(6, "[%p], invalid len:%d, need %u bytes!\n", static_cast<void*>(this), length,
                       static_cast<unsigned>(sizeof(ResortRtpParam)));
                return -1;
            }
            setResortRtp(value);
            return 0;
        case transportOptRealTimeRecv: {
            if (!need(1)) return -1;
            const bool on = *static_cast<const unsigned char*>(value) != 0;
            // While receiving, the switch happens after the next pass, when the active handler
            // sees the new flag; before a start it selects how startReceive begins.
            m_realTimeRecv = on;
            CV_LOG(4, "[%p], RealTime Recv :%d\n", static_cast<void*>(this), on ? 1 : 0);
            return 0;
        }
        case transportOptMulticastFilter: {
            if (!s) return badKind();
            const std::string source = textOf(value, length);
            const char* list[1] = {source.c_str()};
            const int r = s->SetMulticastFilter(list, 1, 1);
            CV_LOG(2, "[%p], SetMulticastFilter: %s \n", static_cast<void*>(this), source.c_str());
            return r;
        }
        case transportOptSsrcFilter:
            if (!need(1)) return -1;
            // Has an effect only together with a non-zero expected SSRC.
            m_ssrcFilter = *static_cast<const unsigned char*>(value) != 0;
            return 0;
        case transportOptTOS: {
            if (!s || length != 4) {
                CV_LOG(6, "[%p], invalid socktype: %d, sock: %p, len: %d[need %d]. \n", static_cast<void*>(this),
                       m_sockType, static_cast<void*>(m_pSock), length, 4);
                return -1;
            }
            int tos = 0;
            std::memcpy(&tos, value, 4);
            // Set directly on the descriptor at the IPv4 level; the system's result is returned as
            // it is.
            const int r = setsockopt(m_pSock->GetHandle(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
            CV_LOG(2, "[%p], setsockopt IP_TOS:%d, ret:%d \n", static_cast<void*>(this), tos, r);
            return r;
        }
        case transportOptRecordRemote:
            if (!need(1)) return -1;
            // Turns on both the update of the default send address and the sender details given to
            // the callback.
            m_recordRemote = *static_cast<const unsigned char*>(value) != 0;
            return 0;
        default:
            return CTransport::setOption(name, value, length);
    }
}

} // namespace Corvalent
} // namespace Norvi
