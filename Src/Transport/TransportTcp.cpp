/*
 * Carries framed media in, and media units and commands out, over one socket that may be plain,
 * TLS or driven by a converter. A reactor event or a timed pull runs doReceive under m_mutex: it
 * reads into the separator's buffer, lets it split the bytes and gives the frames to the data
 * callback. Sends run under m_sendGuard; commands that cannot leave at once wait in m_cmdBuf and
 * do not enter the middle of a media unit, which m_inUnit marks. A send failure is stored in
 * m_sendStatus and reported by the next receive pass. m_exception marks the final failure, after
 * which nothing is read.
 */
#include "Transport/TransportTcp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"
#include "Quorvane/Ssl.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Result of recvSome for a socket kind this transport cannot read.
constexpr int kInvalidKind = -1000;
// Flag word of parked command bytes on the non-Ulvo kinds: command, end of message.
constexpr int kCommandFlag = 10;
// Timeout the TLS kinds are read with (their reads never wait).
constexpr int kSslTimeoutMs = 10000;
// A TLS send takes what fits and never waits for room: sends may run on a
// reactor thread (a reply from inside the data callback), and a full buffer
// is a stall like a full socket.
constexpr int kSslSendWaitMs = 0;
// Reactor input time-out while real-time receiving starts (microseconds).
constexpr uint64_t kStartInputTimeout = 1000000000ull;

} // namespace

// Ulvo sockets get 1 for a text command and 0 otherwise. For the rest, bits are combined: 2 for a
// command or 1 for media, 8 for the end of a message, and a frame class from 16 up. The last piece
// of an 'A' frame, if not counted as a key frame, gives 1 + 8 + 48 = 57.
int CTransportTcp::sendFlagWord(int sockKind, bool ulvoSendBinary, int sendMode, int frameType) {
    if (sockKind == kSockUlvo) return (sendMode == kSendCommand && !ulvoSendBinary) ? 1 : 0;
    int f = sendMode == kSendCommand ? 2 : 1;
    if (sendMode == kSendUnitEnd || sendMode == kSendCommand) f |= 8;
    // The value 48 equals 16 | 32, so the class has to be read as a masked field; testing bit 16
    // alone would match both key and 'A' frames.
    if (isKeyFrameType(frameType)) {
        f |= 16;
    } else if (frameType == 'P' || frameType == 'B' || frameType == 2) {
        f |= 32;
    } else if (frameType == 'A') {
        f |= 48;
    } else if (sendMode == kSendCommand) {
        f |= 64;
    }
    return f;
}

// ---------------------------------------------------------------- life

CTransportTcp::CTransportTcp(int descriptor, bool closeFd)
    : m_cmdNotifier(new Quorvane::CWritableNotifier(
          Quorvane::CWritableNotifier::Proc(this, &CTransportTcp::onCommandsWritable))) {
    // A constructor cannot return an error, so the failure is kept in m_attached and doReceive
    // answers -1 from then on.
    if (attachSock(new Quorvane::CSockStream, descriptor, closeFd) != 0) {
        m_attached = false;
        CV_LOG(5, "[%p], fd(%d) attach failed\n", static_cast<void*>(this), descriptor);
    }
}

CTransportTcp::CTransportTcp(Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd)
    : m_cmdNotifier(new Quorvane::CWritableNotifier(
          Quorvane::CWritableNotifier::Proc(this, &CTransportTcp::onCommandsWritable))) {
    // Has to run before the converter is chosen, because m_sockType is read right after it.
    takeSock(sock, closeFd);
    // The QVTS and QUIC kinds are driven by socket-conversion components; an
    // unregistered converter (and the Ulvo kind, which the library has no
    // converter for) fails as an invalid kind.
    if (m_sockType == kSockQvts)
        m_qvtsConvert = Component::createComponentObject<IQvtsSockConvert>(IQvtsSockConvert::interfaceName(), this);
    else if (m_sockType == kSockQuic)
        m_quicConvert = Component::createComponentObject<IQuicSockConvert>(IQuicSockConvert::interfaceName(), this);
}

CTransportTcp::~CTransportTcp() {
    // Goes first because its callback uses the command buffer and the socket, which must still be
    // intact while a flush runs.
    m_cmdNotifier.reset();  // waits for a flush in flight
    // Stop the reactor first: it holds a reference to the socket while watching it.
    RemoveSock(m_sock);
    // Both ways of receiving are stopped, since either may be active, before the state a pass
    // works on is taken apart.
    StopReceive();
    if (m_pSock) {
        // When the descriptor belongs to the caller, the socket object lets go of it here so that
        // releasing the object leaves the descriptor open.
        if (!m_closeFd) {
            m_pSock->Detach();
        } else {
            CV_LOG(2, "[%p], release sock fd %d \n", static_cast<void*>(this), m_pSock->GetHandle());
        }
    }
    {
        Ostrel::CGuard g(m_ssrcMapMutex);
        m_ssrcMap.clear();
    }
    {
        Ostrel::CGuard g(m_pending.mutex);
        // A separator that was parked but not yet swapped in is freed here, provided ownership
        // came with it.
        if (m_pending.separator && m_pending.owned) delete m_pending.separator;
        m_pending.separator = nullptr;
    }
}

void CTransportTcp::close() { CMediaStreamReceiver::Close(); }

int CTransportTcp::handle_close() {
    {
        // The guard sits in its own block because the mutex is a member: it must be released
        // before the object is deleted.
        Ostrel::CRecursiveGuard g(m_mutex);  // a pass in progress ends first
    }
    // The transport has to live on the heap, and no member may be touched after this.
    delete this;
    return 0;
}

// ---------------------------------------------------------------- separators

int CTransportTcp::setStreamSeparator(IStreamSeparator* separator, bool owned) {
    // The first separator is installed directly. A later one is parked in m_pending, and doReceive
    // swaps it in between two reads, so a separator is not replaced while its frames are being
    // delivered. Ownership passes on success if owned is set; after -1 the caller still holds the
    // separator.
    CV_LOG(2, "[%p], setStreamSeparator begin. \n", static_cast<void*>(this));
    if (!separator) {
        CV_LOG(6, "[%p], CTransportTcp::setStreamSeparator >>> invalid parameter. \n", static_cast<void*>(this));
        return -1;
    }
    if (m_exception) {
        CV_LOG(6, "[%p], setStreamSeparator error,m_exception occur \n", static_cast<void*>(this));
        return -1;
    }
    Ostrel::CRecursiveGuard g(m_mutex);
    if (!m_stream_separator) {
        m_stream_separator = separator;
        m_separatorOwned = owned;
        return 0;
    }
    Ostrel::CGuard pg(m_pending.mutex);
    // Just one replacement can wait. If a second arrives before the swap, the waiting one is
    // dropped and, when owned, deleted.
    if (m_pending.separator && m_pending.owned) {
        CV_LOG(5, "[%p], replace switchseparator cache\n", static_cast<void*>(this));
        delete m_pending.separator;
    }
    m_pending.separator = separator;
    m_pending.owned = owned;
    m_pending.pending = true;
    return 0;
}

// ---------------------------------------------------------------- receiving

void CTransportTcp::startReceive() {
    // Starts one of two modes: real-time watches the socket through the reactor, timed pulls on a
    // schedule. The m_receiving test is made under the lock so that two starters cannot both
    // register.
    Ostrel::CRecursiveGuard g(m_mutex);
    if (m_receiving) return;
    CV_LOG(4, "[%p], startRecv:%d \n", static_cast<void*>(this), m_realTimeRecv ? 1 : 0);
    m_receiving = true;
    // The first watch carries a time-out of 1000000000 microseconds, that is 1000 seconds, after
    // which handle_input_timeout reports a failure. Later registrations pass 0 instead.
    if (m_realTimeRecv && m_pSock) {
        RegisterSock(m_sock, kReadMask, kStartInputTimeout);
        return;
    }
    startPolicyUpdate();
    if (m_recvMode != 0) {
        // A mode of 0 means none was set with setOption, and the receiver's own mode is left in
        // place.
        SetReceiveMode(m_recvMode);
        CV_LOG(4, "[%p], SetReceiveMode to %d \n", static_cast<void*>(this), m_recvMode);
    }
    StartReceive(0, 1.0);
}

void CTransportTcp::stopReceive() {
    // Stopping is harmless when not receiving. Otherwise the data callback is cleared too, so it
    // has to be set again before a restart; doReceive answers -1 without one.
    if (!m_receiving) return;
    CV_LOG(4, "[%p], stopRecv begin \n", static_cast<void*>(this));
    Ostrel::CRecursiveGuard g(m_mutex);
    m_data_proc.clear();
    CV_LOG(4, "[%p], stopRecv \n", static_cast<void*>(this));
    // Whichever way it is receiving now (the mode may have changed since).
    RemoveSock(m_sock);
    StopReceive();
    m_pauseWait = false;
    // The handlers test this flag after each pass, which is how they notice that the data callback
    // itself stopped receiving.
    m_receiving = false;
}

// Leaves the reactor before the pull starts, so that the two do not run side by side. The first
// pull comes after delayMs.
void CTransportTcp::toTimedReceive(unsigned int delayMs) {
    RemoveSock(m_sock);
    startPolicyUpdate();
    if (m_recvMode != 0) {
        SetReceiveMode(m_recvMode);
        CV_LOG(4, "[%p], SetReceiveMode to %d \n", static_cast<void*>(this), m_recvMode);
    }
    StartReceive(delayMs, 1.0);
}

void CTransportTcp::toRealTimeReceive() {
    StopReceive();
    RegisterSock(m_sock, kReadMask, 0);
}

// Reactor side of receiving. One pass is run, and its outcome decides whether the socket stays
// watched, moves to timed pulls or is left alone for good.
int CTransportTcp::handle_input(int fd) {
    // Ignores an event for a descriptor that is not the current socket's.
    if (!m_pSock || fd != m_pSock->GetHandle()) return 0;
    Ostrel::CRecursiveGuard g(m_mutex);
    if (!m_receiving) {
        RemoveSock(m_sock);
        return 0;
    }
    // Read once into a local so that the test and the delay use the same value even if the option
    // changes meanwhile.
    const int pause = m_lowSpeedRecv;
    if (pause > 0) {
        // The pass runs on a pull once the pause is over; the thread does not wait.
        RemoveSock(m_sock);
        // Tells the next pull that it stands in for this event, so it does not log the return to
        // watching as a change of mode.
        m_pauseWait = true;
        StartReceive(static_cast<unsigned int>(pause), 1.0);
        return 0;
    }
    const int r = doReceive();
    // The callback may have called stopReceive during the pass. Registering or scheduling anything
    // now would undo that stop.
    if (!m_receiving) return 0;
    if (m_exception) {
        RemoveSock(m_sock);  // final: nothing more to read
        return 0;
    }
    if (r < 0) {
        // Not ready to frame (no separator or callback yet): poll instead of spinning on input.
        toTimedReceive(0);
        return 0;
    }
    // The real-time option may have been switched off since the watch began; the change of mode is
    // made here, after a whole pass.
    if (!m_realTimeRecv) {
        toTimedReceive(0);
        CV_LOG(4, "[%p], start timer receive \n", static_cast<void*>(this));
    } else if (m_passBounded) {
        StartReceive(0, 1.0);  // the rest on a pull, which returns to watching
    }
    return 0;
}

// Pull side of receiving, used in timed mode and also by real-time mode after a pause, after a
// pass that hit its byte limit, or while no separator or callback is set.
int CTransportTcp::handle_stream_input() {
    Ostrel::CRecursiveGuard g(m_mutex);
    if (!m_receiving) {
        StopReceive();
        return 0;
    }
    const bool afterPause = m_pauseWait;
    m_pauseWait = false;
    const int r = doReceive();
    if (!m_receiving) return 0;
    if (m_exception) {
        StopReceive();
        RemoveSock(m_sock);
        return 0;
    }
    // Goes back to watching when the pass worked and real-time mode is on. With r below 0 the
    // pulls go on, so setting the missing separator or callback is enough to get going.
    if (r >= 0 && m_realTimeRecv && m_pSock) {
        if (m_passBounded) {
            RegisterSock(m_sock, kReadMask, 0);  // watch, and keep pulling until a pass ends short
            return 0;
        }
        toRealTimeReceive();
        if (!afterPause) CV_LOG(4, "[%p], start handle input receive \n", static_cast<void*>(this));
        return 0;
    }
    const int pause = m_lowSpeedRecv;
    if (pause > 0) StartReceive(static_cast<unsigned int>(pause), 1.0);  // next pass after the pause
    return 0;
}

// A socket error reported by the reactor ends the connection: both modes stop and the callback
// gets code -1 with an empty frame. A member is written after the callback returns, so the
// callback must not destroy the transport.
int CTransportTcp::handle_exception(int fd) {
    if (!m_pSock || fd != m_pSock->GetHandle()) return 0;
    RemoveSock(m_sock);
    StopReceive();
    CV_LOG(5, "[%p], handle_exception error occur \n", static_cast<void*>(this));
    Ostrel::CRecursiveGuard g(m_mutex);
    if (!m_data_proc.empty()) m_data_proc(-1, CMediaFrame(), nullptr);
    m_exception = true;
    return 0;
}

// Takes the same final path as handle_exception when the socket stayed silent for the whole
// registered time.
int CTransportTcp::handle_input_timeout(int fd) {
    if (!m_pSock || fd != m_pSock->GetHandle()) return 0;
    RemoveSock(m_sock);
    StopReceive();
    CV_LOG(5, "[%p], handle_input_timeout error occur:%d \n", static_cast<void*>(this), fd);
    Ostrel::CRecursiveGuard g(m_mutex);
    if (!m_data_proc.empty()) m_data_proc(-1, CMediaFrame(), nullptr);
    m_exception = true;
    return 0;
}

// The text is used as a format and has to take a pointer, an int and a string, in that order.
void CTransportTcp::logSockError(const char* what, int err) {
    CV_LOG(5, what, static_cast<void*>(this), err, std::strerror(err));
}

// Returns the bytes read, 0 when none are there now, a negative value on error with the reason in
// errno, or kInvalidKind when the socket kind, its class or its converter is not usable. The cast
// results are tested, so a kind that does not match its object ends as invalid.
int CTransportTcp::recvSome(unsigned char* buf, int len) {
    if (!m_pSock) return kInvalidKind;
    switch (m_sockType) {
        case kSockStream:
            if (auto* s = dynamic_cast<Quorvane::CSockStream*>(m_pSock)) return s->Recv(buf, static_cast<size_t>(len));
            break;
        case kSockSsl:
            if (auto* s = dynamic_cast<Quorvane::CSslStream*>(m_pSock))
                return s->Recv_n(buf, static_cast<size_t>(len), kSslTimeoutMs);
            break;
        case kSockSslAsync:
            if (auto* s = dynamic_cast<Quorvane::CSslAsyncStream*>(m_pSock)) return s->Recv(buf, static_cast<size_t>(len));
            break;
        case kSockQvts:
            if (m_qvtsConvert) return m_qvtsConvert->Recv(m_pSock, buf, static_cast<unsigned int>(len), 0);
            break;
        case kSockQuic:
            if (m_quicConvert) return m_quicConvert->Recv(m_pSock, buf, static_cast<unsigned int>(len), 0);
            break;
        default:
            break;
    }
    return kInvalidKind;
}

// Replaces the separator's channel by the one registered for the frame's SSRC. Without a match,
// m_channelId keeps the value doReceive gave it.
void CTransportTcp::remapChannel(IStreamSeparator::SeparatorFrame& f) {
    // The flag spares the lock for transports that registered no mapping, and channel -1 is left
    // as it is.
    if (!m_ssrcMapUsed || f.channel == -1) return;
    const unsigned char* p = f.frame.getBuffer();
    if (!p || f.frame.size() < 17) return;
    // Four bytes, highest first: 00 00 12 34 gives 0x1234. An RTP header holds its SSRC at offset
    // 8, so offset 12 fits a frame that still has a 4-byte prefix in front.
    const uint32_t ssrc = (uint32_t(p[12]) << 24) | (uint32_t(p[13]) << 16) | (uint32_t(p[14]) << 8) | p[15];
    Ostrel::CGuard g(m_ssrcMapMutex);
    // The map is keyed by channel, so finding an SSRC takes a scan, and the first entry that
    // matches wins.
    for (const auto& e : m_ssrcMap) {
        if (e.second.ssrc == ssrc) {
            m_channelId = e.second.channel;
            return;
        }
    }
}

int CTransportTcp::doReceive() {
    // A negative result without m_exception means not ready, and the caller keeps polling; with
    // m_exception set it means finished. The handlers depend on that difference.
    if (!m_attached) {
        CV_LOG(6, "[%p], attach socket failed, check blockmod\n", static_cast<void*>(this));
        return -1;
    }
    // The lock is recursive because the handlers already hold it when they call in here.
    Ostrel::CRecursiveGuard g(m_mutex);
    if (m_exception) return -1;
    if (!m_stream_separator || m_data_proc.empty()) {
        CV_LOG(4, "[%p], m_stream_separator is %p , m_data_proc is [%s]!!!\n", static_cast<void*>(this),
               static_cast<void*>(m_stream_separator), m_data_proc.empty() ? "invalid" : "valid");
        return -1;
    }
    int readResult = 0;
    int frameCount = 0;
    int passBytes = 0;
    // A plain socket that gave less than asked is drained for now: the reactor
    // reports it again when more comes, so no read is spent on EAGAIN. (TLS
    // may hold decrypted bytes the socket does not show: it reads on.)
    bool drained = false;
    // Reads until the socket has nothing more, an error comes up or kMaxPassBytes is reached. The
    // limit keeps one busy connection from holding the thread.
    do {
        // The flag is looked at before taking the lock, so a read without a waiting separator
        // costs no locking.
        if (m_pending.pending) {
            Ostrel::CGuard pg(m_pending.mutex);
            if (m_pending.separator) {
                CV_LOG(4, "[%p], do switchseparator\n", static_cast<void*>(this));
                // The state has to be copied before the old separator is deleted, so that framing
                // goes on from where it stood.
                m_pending.separator->copyStatus(m_stream_separator->getStatus());
                if (m_separatorOwned) delete m_stream_separator;
                m_stream_separator = m_pending.separator;
                m_separatorOwned = m_pending.owned;
            }
            m_pending.separator = nullptr;
            m_pending.pending = false;
        }
        int freeLen = 0;
        unsigned char* buf = m_stream_separator->getBuffer(freeLen);
        if (!buf || freeLen < 1) {
            readResult = -2;
            CV_LOG(6, "[%p], m_stream_separator->GetBuffer buf_len = %d, buf = %p\n", static_cast<void*>(this), freeLen,
                   static_cast<void*>(buf));
            break;
        }
        // Trims the last read to what is left of the pass. With a limit of 1000 and 900 bytes
        // already read, at most 100 are asked for.
        if (freeLen > kMaxPassBytes - passBytes) freeLen = kMaxPassBytes - passBytes;
        const int n = recvSome(buf, freeLen);
        if (n == kInvalidKind) {
            // Reported, not retried: a readable socket we cannot read would spin the reactor.
            readResult = -3;
            m_lastError = EPROTONOSUPPORT;
            CV_LOG(6, "[%p], invalid socktype: %d. \n", static_cast<void*>(this), m_sockType);
            break;
        }
        if (n < 0) {
            // Saved at once, because the logging below may change errno.
            const int err = errno;
            readResult = -1;
            m_lastError = err;
            CV_LOG(5, "[%p], remote close the session. \n", static_cast<void*>(this));
            logSockError("[%p], Recv errno:%d, strerror:%s\n", err);
            break;
        }
        readResult = n;
        // Nothing new and nothing stored ends the pass. If bytes are left over, separate is still
        // called with 0, so that frames already in the buffer can be delivered.
        if (n == 0 && m_stream_separator->isBufferEmpty()) break;
        const int s = m_stream_separator->separate(static_cast<unsigned int>(n));
        if (s < 0) {
            readResult = -2;
            CV_LOG(5, "[%p], separate stream fail, state_code:%d \n", static_cast<void*>(this), s);
            break;
        }
        passBytes += n;
        // Example: 4096 bytes asked and 1500 received from a plain socket means its buffer was
        // emptied, so the loop stops without another read.
        drained = m_sockType == kSockStream && n < freeLen;
        int count = 0;
        IStreamSeparator::SeparatorFrame* frames = m_stream_separator->getFrames(count);
        // Holds the count of the latest round, not a sum; the handlers look just at the sign of
        // the result.
        frameCount = count;
        for (int i = 0; frames && i < count; ++i) {
            IStreamSeparator::SeparatorFrame& f = frames[i];
            m_channelId = f.channel;
            // Frames on channel -1 are left out of the policy's byte count.
            if (m_recvPolicy.active && m_recvPolicy.policy && f.channel != -1) {
                m_recvPolicy.policy->CalcData(f.frame.size());
            }
            remapChannel(f);
            // Tested for each frame, since the callback may clear itself through stopReceive while
            // frames are still left.
            if (m_data_proc.empty()) {
                CV_LOG(5, "[%p], m_data_proc is empty!\n", static_cast<void*>(this));
            } else {
                m_data_proc(m_channelId, f.frame, nullptr);
            }
            // The frame stays in its slot: the separator's next pass takes its
            // record and block back, so a steady stream allocates nothing.
        }
    } while (readResult > 0 && passBytes < kMaxPassBytes && !drained);
    // True when the limit, not the socket, ended the pass. More data may be waiting then, so the
    // handlers schedule another pull at once.
    m_passBounded = readResult > 0 && passBytes >= kMaxPassBytes;

    // This is where a failure from the send side surfaces: a read that went well still ends in the
    // error path if a send has stalled or failed.
    const int sendStatus = m_sendStatus;
    if (readResult >= 0 && sendStatus == 0) return frameCount;

    const int lastError = m_lastError;
    CV_LOG(5, "[%p], net exception occur, recv ret:%d, m_sendStatus:%d, errno:%d\n", static_cast<void*>(this),
           readResult, sendStatus, lastError);
    int reason = kReasonOther;
    // A read or separator error takes precedence; the send status is considered when reading
    // itself was fine. An unreadable socket kind keeps kReasonOther.
    if (readResult == -1) {
        reason = kReasonRead;
    } else if (readResult == -2) {
        reason = kReasonSeparator;
    } else if (readResult >= 0 && sendStatus == 1) {
        reason = kReasonSendStalled;
    } else if (readResult >= 0 && sendStatus == 2) {
        reason = kReasonSendFailed;
    }
    // The reason goes in the upper half and errno in the lower 16 bits. A reason of 3 with errno
    // 104 would give 3 * 65536 + 104 = 196712.
    const int code = (reason << 16) | (lastError & 0xFFFF);
    if (!m_data_proc.empty()) m_data_proc(code, CMediaFrame(), nullptr);
    // Later passes return early on this flag, so the failure reaches the callback once.
    m_exception = true;
    return -1;
}

// ---------------------------------------------------------------- sending

int CTransportTcp::sendData(const void* data, int length, int flag) {
    // One write attempt on whichever kind of socket is held. The result is the number of bytes
    // taken, possibly fewer than length, 0 when there is no room, or negative with the reason in
    // errno.
    if (!data) {
        CV_LOG(6, "[%p], data == NULL, invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    int r = -1;
    // Separates a socket that could not be written at all from one whose send failed, as both
    // leave r at -1.
    bool known = false;
    if (m_pSock) {
        switch (m_sockType) {
            case kSockStream:
                if (auto* s = dynamic_cast<Quorvane::CSockStream*>(m_pSock)) {
                    known = true;
                    r = s->Send(data, static_cast<size_t>(length));
                }
                break;
            case kSockSsl:
            case kSockSslAsync:
                if (auto* s = dynamic_cast<Quorvane::CSslStream*>(m_pSock)) {
                    known = true;
                    r = s->Send_n(data, static_cast<size_t>(length), kSslSendWaitMs);
                }
                break;
            case kSockQvts:
                if (m_qvtsConvert) {
                    known = true;
                    r = m_qvtsConvert->Send(m_pSock, data, static_cast<unsigned int>(length), flag);
                }
                break;
            case kSockQuic:
                if (m_quicConvert) {
                    known = true;
                    r = m_quicConvert->Send(m_pSock, data, static_cast<unsigned int>(length), 0);
                }
                break;
            default:
                break;
        }
    }
    if (!known) {
        CV_LOG(6, "[%p], invalid socktype: %d. \n", static_cast<void*>(this), m_sockType);
        // Callers read errno after a negative result, so this case has to set it as a failed
        // system call would.
        errno = EPROTONOSUPPORT;
        return -1;
    }
    if (r < 0) {
        // Logging may overwrite errno, so it is saved and put back for the caller.
        const int err = errno;
        logSockError("[%p], send errno:%d, strerror:%s\n", err);
        errno = err;
    }
    return r;
}

// Takes all of the bytes or none, since a partly stored command would tear the message stream.
// With 10 bytes free, an 11-byte command is refused and the buffer is unchanged.
bool CTransportTcp::appendCommand(const void* data, int length) {
    if (length > kCmdBufSize - m_cmd_buf_len) return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    m_cmdBuf.insert(m_cmdBuf.end(), p, p + length);
    m_cmd_buf_len += length;
    return true;
}

// Sends waiting commands until the buffer is empty or the socket takes no more, and returns the
// bytes sent. Bytes that left are dropped at once, so a later flush goes on after them, even when
// this call ends in -1.
int CTransportTcp::flushCommands(int flag) {
    int total = 0;
    while (m_cmd_buf_len > 0) {
        const int r = sendData(m_cmdBuf.data(), m_cmd_buf_len, flag);
        if (r < 0) return -1;
        if (r == 0) break;
        dropCommands(r);
        total += r;
    }
    return total;
}

// count must lie between 0 and m_cmd_buf_len. The length and the vector are changed together
// because the rest of the code treats them as the same number.
void CTransportTcp::dropCommands(int count) {
    m_cmdBuf.erase(m_cmdBuf.begin(), m_cmdBuf.begin() + count);
    m_cmd_buf_len -= count;
}

// Null for the other socket kinds, which makes the callers fall back to separate sends.
Quorvane::CSockStream* CTransportTcp::plainStream() const {
    return m_pSock && m_sockType == kSockStream ? dynamic_cast<Quorvane::CSockStream*>(m_pSock) : nullptr;
}

int CTransportTcp::sendTwo(Quorvane::CSockStream& s, const void* first, int firstLen, const void* second,
                           int secondLen) {
    // The result counts across both buffers, with first before second. Callers work out from it
    // how much of each part has left.
    const int r = s.Send2(first, static_cast<size_t>(firstLen), second, static_cast<size_t>(secondLen));
    if (r < 0) {
        const int err = errno;
        logSockError("[%p], send errno:%d, strerror:%s\n", err);
        errno = err;
    }
    return r;
}

// Called when a send attempt moved no bytes. The first call starts the clock and later ones
// measure against it; -1 says the stall has reached kStallMs. Any progress sets m_stallStart back
// to 0, which stands for no stall.
int CTransportTcp::NetWarningReport() {
    const uint64_t now = Ostrel::CTime::getCurrentMilliSecond();
    if (m_stallStart == 0) m_stallStart = now;
    const uint64_t d = now - m_stallStart;
    if (d >= kStallMs && m_sendStatus == 0) {
        CV_LOG(5, "[%p], socket exception for timeout! \n", static_cast<void*>(this));
        return -1;
    }
    if (d > 0 && d % 10000 == 0) CV_LOG(5, "[%p], net warnning %" PRIu64 "!\n", static_cast<void*>(this), d);
    return 0;
}

void CTransportTcp::kickReceivePass() {
    // The next pull reports the send failure through the data callback, also when the peer is silent.
    if (m_receiving) StartReceive(0, 1.0);
}

// Sends one whole message that is not part of a unit. A result of length means it was written or
// stored for later, 0 that there was no room and the caller may try again, and -1 an error.
int CTransportTcp::send(const void* data, int length) {
    if (!data) {
        CV_LOG(6, "[%p], data == NULL, invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    if (length < 0) return -1;
    Ostrel::CGuard g(m_sendGuard);
    const int r = sendMessageLocked(data, length);
    // Done while the guard is still held, because it reads the buffer length and the unit state.
    armCommandFlush();
    return r;
}

int CTransportTcp::sendMessageLocked(const void* data, int length) {
    if (length == 0) return 0;
    // The limit applies even if the socket could take everything, because the rest of a partly
    // sent message must always fit in the buffer.
    if (length > kCmdBufSize) {
        CV_LOG(5, "[%p], send data error, dataLen=%d, m_cmd_buf_len=%d \n", static_cast<void*>(this), length,
               m_cmd_buf_len);
        return -1;
    }
    if (m_inUnit == 0 && m_cmd_buf_len > 0 && flushCommands(0) < 0) return -1;
    // New bytes queue behind an open unit and behind older commands, which keeps the order. After
    // this line no unit is open and the buffer is empty.
    if (m_inUnit != 0 || m_cmd_buf_len > 0) return appendCommand(data, length) ? length : 0;
    const int r = sendData(data, length, 0);
    if (r <= 0) return r;
    // Always fits: the buffer is empty here and length is at most kCmdBufSize. If 30 of 100 bytes
    // left, the other 70 are stored and 100 is returned.
    if (r < length) appendCommand(static_cast<const unsigned char*>(data) + r, length - r);
    return length;
}

// Sends a command or a piece of a media unit. For media the result may be less than length, and
// the caller has to send the rest before other media, since the unit stays open until its last
// piece is out.
int CTransportTcp::send(const void* data, int length, int sendMode, int frameType) {
    if (!data) {
        CV_LOG(6, "[%p], data == NULL, invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    Ostrel::CGuard g(m_sendGuard);
    const int r = sendLocked(data, length, sendMode, frameType);
    armCommandFlush();
    return r;
}

// Stored bytes do not keep the flag of the call that brought them, so they leave with one common
// value, which has no frame class bits.
int CTransportTcp::commandFlag() const {
    return m_sockType == kSockUlvo ? (m_ulvoSendBinary ? 0 : 1) : kCommandFlag;
}

// Asks to be told when the socket can be written again, but just while commands wait and may go
// out. Inside a unit there is no need, as the unit's last piece takes them along. Call it with
// m_sendGuard held.
void CTransportTcp::armCommandFlush() {
    if (m_inUnit == 0 && m_cmd_buf_len > 0 && m_sendStatus == 0 && m_pSock) m_cmdNotifier->arm(m_pSock->GetHandle());
}

// Sends stored commands without waiting for the next send call, which might be long in coming.
void CTransportTcp::onCommandsWritable() {
    // A send in progress flushes (or arms again) itself; never wait for it on a reactor thread.
    if (!m_sendGuard.tryEnter()) return;
    if (m_inUnit == 0 && m_cmd_buf_len > 0 && m_sendStatus == 0) {
        const int r = flushCommands(commandFlag());
        if (r < 0) {
            // Taken before the log call, which may change errno; doReceive later packs it into the
            // code it reports.
            const int err = errno;
            CV_LOG(5, "[%p], send data error:%d, %d, %d \n", static_cast<void*>(this), r, m_cmd_buf_len, err);
            m_sendStatus = 2;
            m_lastError = err;
            kickReceivePass();
        } else if (r > 0) {
            m_stallStart = 0;
        }
    }
    // Arms again if the socket took just a part, so the rest goes out on the next event.
    armCommandFlush();
    m_sendGuard.leave();
}

int CTransportTcp::sendLocked(const void* data, int length, int sendMode, int frameType) {
    // A failed or stalled send is final: once the status is set, further sends are refused.
    if (m_sendStatus != 0) return -1;
    if (length <= 0) return length == 0 ? 0 : -1;
    const int flag = sendFlagWord(m_sockType, m_ulvoSendBinary, sendMode, frameType);
    const int cmdFlag = commandFlag();
    const bool command = sendMode == kSendCommand;
    // A command whose rest could not be kept must not start: it would leave a torn message.
    if (command && length > kCmdBufSize) {
        CV_LOG(5, "[%p], send data error, dataLen=%d, ret=%d \n", static_cast<void*>(this), length, 0);
        return -1;
    }
    // These are filled in by note after each attempt. The code at the end uses them to tell
    // failure, stall and progress apart, whichever branch ran.
    bool attempted = false, progress = false, failed = false;
    int failErrno = 0;
    auto note = [&](int r) {
        attempted = true;
        if (r > 0) progress = true;
        // Keeps the first error and its errno, which a later attempt could overwrite.
        if (r < 0 && !failed) {
            failed = true;
            failErrno = errno;
        }
    };
    int result = 0;
    // Nothing is open and nothing waits, so the data goes straight to the socket.
    if (m_inUnit == 0 && m_cmd_buf_len == 0) {
        const int r = sendData(data, length, flag);
        note(r);
        result = r;
        if (r > 0) {
            if (command) {
                // The rest fits because the buffer is empty and the command was checked against
                // kCmdBufSize above. If the socket took nothing, nothing is stored and the caller
                // gets 0.
                if (r < length) appendCommand(static_cast<const unsigned char*>(data) + r, length - r);
                result = length;
            } else if (sendMode == kSendUnitMore || r < length) {
                // A short write leaves the unit open too. If 600 of a 1000-byte last piece leave,
                // 600 is returned, and the other 400 have to follow as kSendUnitEnd to close it.
                m_inUnit = 1;
            }
        }
    } else if (m_inUnit == 0 && !command && plainStream()) {
        // Waiting commands and the unit's start in one call: the kernel writes
        // a prefix, so the unit starts only after the last command byte.
        const int w = sendTwo(*plainStream(), m_cmdBuf.data(), m_cmd_buf_len, data, length);
        note(w);
        if (w < 0) {
            result = -1;
        } else {
            // Splits the count between commands and data. With 40 command bytes waiting and 100 of
            // data, 90 written means 40 and 50, and the unit opens; with 30 written, 10 command
            // bytes remain and 0 is returned.
            const int c = w < m_cmd_buf_len ? w : m_cmd_buf_len;
            dropCommands(c);
            result = m_cmd_buf_len > 0 ? 0 : w - c;
            if (result > 0 && (sendMode == kSendUnitMore || result < length)) m_inUnit = 1;
        }
    } else if (m_inUnit == 0) {
        // A new command joins the end of the queue before the flush, so it cannot overtake older
        // ones.
        if (command && !appendCommand(data, length)) {
            CV_LOG(5, "[%p], send data error, dataLen=%d, m_cmd_buf_len=%d \n", static_cast<void*>(this), length,
                   m_cmd_buf_len);
            return 0;
        }
        const int r = flushCommands(cmdFlag);
        note(r);
        if (command) {
            // The command is stored in full, so it counts as accepted even if none of it has left
            // yet.
            result = r < 0 ? -1 : length;
        } else if (r < 0) {
            result = -1;
        } else if (m_cmd_buf_len > 0) {
            result = 0;  // the caller's data waits behind the commands
        } else {
            const int r2 = sendData(data, length, flag);
            note(r2);
            result = r2;
            if (r2 > 0 && (sendMode == kSendUnitMore || r2 < length)) m_inUnit = 1;
        }
    } else if (command) {
        // A unit is open, so the command is stored without touching the socket. This is no attempt
        // to send and leaves the stall clock alone.
        if (!appendCommand(data, length)) {
            CV_LOG(5, "[%p], send data error, dataLen=%d, m_cmd_buf_len=%d \n", static_cast<void*>(this), length,
                   m_cmd_buf_len);
            return 0;
        }
        result = length;  // leaves right behind the unit's last piece
    } else if (sendMode == kSendUnitEnd && m_cmd_buf_len > 0 && plainStream()) {
        // The unit's last piece and the commands waiting behind it in one call.
        const int w = sendTwo(*plainStream(), data, length, m_cmdBuf.data(), m_cmd_buf_len);
        note(w);
        // Counts just the caller's bytes. With 100 of data and 40 of commands, 120 written returns
        // 100, closes the unit and drops 20 command bytes; 70 written returns 70 and leaves the
        // unit open with the commands whole.
        result = w < length ? w : length;
        if (w >= length) {
            m_inUnit = 0;
            dropCommands(w - length);
        }
    } else {
        const int r = sendData(data, length, flag);
        note(r);
        result = r;
        // The unit closes once its last piece is out completely, and the commands that waited for
        // it can follow.
        if (sendMode == kSendUnitEnd && r == length) {
            m_inUnit = 0;
            note(flushCommands(cmdFlag));
        }
    }

    if (failed) {
        if (m_sendStatus == 0) {
            CV_LOG(5, "[%p], send data error:%d, %d, %d \n", static_cast<void*>(this), result, length, failErrno);
            m_sendStatus = 2;
            m_lastError = failErrno;
            // Receiving may be idle at this moment, so a pull is scheduled to carry the error to
            // the data callback.
            kickReceivePass();
        }
        return -1;
    }
    // Attempts were made but no byte moved. Calls that made no attempt do not get here, so they
    // neither start nor clear a stall.
    if (attempted && !progress) {
        const int report = NetWarningReport();
        if (report < 0 && m_sendStatus == 0) {
            const int err = errno;
            CV_LOG(5, "[%p], send data time out error, ret:%d, report = %d, except = %d \n", static_cast<void*>(this),
                   result, report, m_exception ? 1 : 0);
            m_sendStatus = 1;
            m_lastError = err;
            kickReceivePass();
            return -1;
        }
        if (m_sendStatus == 1) return -1;
    } else if (progress) {
        m_stallStart = 0;
    }
    return result;
}

// ---------------------------------------------------------------- options

int CTransportTcp::setOption(int name, void* value, int length) {
    if (!value) {
        CV_LOG(6, "[%p], optValue == NULL, invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    // Rejects values shorter than an int. Copying the bytes avoids any demand on the caller's
    // alignment.
    auto intValue = [&](int& out) {
        if (length < static_cast<int>(sizeof(int))) return false;
        std::memcpy(&out, value, sizeof(int));
        return true;
    };
    switch (name) {
        case transportOptSndBuffer:
        case transportOptRecvBuffer: {
            const bool snd = name == transportOptSndBuffer;
            int size = 0;
            if (!m_pSock || !intValue(size)) {
                CV_LOG(6, "[%p], param is invalid\n", static_cast<void*>(this));
                return -1;
            }
            // Size 0 is accepted and leaves the buffer as it is.
            if (size == 0) return 0;
            const char* text = nullptr;
            switch (m_sockType) {
                case kSockStream:
                    text = snd ? "[%p], set tcp send buf, oldbuf: %d, set buf: %u, curbuf:%d \n"
                               : "[%p], set tcp recv buf, oldbuf: %d, set buf: %u, curbuf:%d \n";
                    break;
                case kSockSsl:
                    text = snd ? "[%p], set ssl send buf, oldbuf: %d, set buf: %u, curbuf:%d \n"
                               : "[%p], set ssl recv buf, oldbuf: %d, set buf: %u, curbuf:%d \n";
                    break;
                case kSockSslAsync:
                    text = snd ? "[%p], set async ssl send buf, oldbuf: %d, set buf: %u, curbuf:%d \n"
                               : "[%p], set async ssl recv buf, oldbuf: %d, set buf: %u, curbuf:%d \n";
                    break;
                case kSockQvts: {
                    // The converter is used for the send buffer alone; a receive size is accepted
                    // with 0 and has no effect.
                    if (!snd || !m_qvtsConvert) return 0;
                    const unsigned int want = static_cast<unsigned int>(size);
                    const int old = m_qvtsConvert->GetSockSendBuf(m_pSock);
                    m_qvtsConvert->SetSockSendBuf(m_pSock, want);
                    const int cur = m_qvtsConvert->GetSockSendBuf(m_pSock);
                    CV_LOG(4, "[%p], set QVTS sock send buf, oldbuf: %d, set buf: %u, curbuf:%d \n",
                           static_cast<void*>(this), old, want, cur);
                    return 0;
                }
                default:
                    return 0;  // the other converter kinds keep their buffers
            }
            const unsigned int want = static_cast<unsigned int>(size);
            const int old = snd ? m_pSock->GetSockSendBuf() : m_pSock->GetSockRecvBuf();
            if (snd) {
                m_pSock->SetSockSendBuf(want);
            } else {
                m_pSock->SetSockRecvBuf(want);
            }
            // Read back because the system may settle on another size than the one asked for; the
            // log shows both.
            const int cur = snd ? m_pSock->GetSockSendBuf() : m_pSock->GetSockRecvBuf();
            CV_LOG(4, text, static_cast<void*>(this), old, want, cur);
            return 0;
        }
        case transportOptLowSpeedRecv: {
            int ms = -1;
            if (!intValue(ms)) return -1;
            // Read by the next pass. Values of 0 or below mean no pause.
            m_lowSpeedRecv = ms;
            CV_LOG(4, "[%p], set LowSpeedRecv:%d \n", static_cast<void*>(this), ms);
            return 0;
        }
        case transportRtpPacketOptimizing: {
            int policy = -1;
            if (!intValue(policy) || (policy != 0 && policy != 1)) {
                CV_LOG(6, "[%p], invalid dymmem policy:%d \n", static_cast<void*>(this), policy);
                return -1;
            }
            m_memPolicy = policy;
            // Reaches the separator in use now; the value is also kept in m_memPolicy.
            if (m_stream_separator) m_stream_separator->setDynMem(static_cast<IStreamSeparator::DynMemPolicy>(policy));
            return 0;
        }
        case transportOptRealTimeRecv: {
            if (length < 1) return -1;
            const bool on = *static_cast<const unsigned char*>(value) != 0;
            // Does not change the mode by itself. The handlers compare it at the end of a pass and
            // then move between watching and pulling.
            m_realTimeRecv = on;
            CV_LOG(4, "[%p], RealTime Recv :%d\n", static_cast<void*>(this), on ? 1 : 0);
            return 0;
        }
        case transportOptDynMemSize: {
            int size = 0;
            if (!intValue(size)) return -1;
            if (m_stream_separator) m_stream_separator->setMemSize(static_cast<unsigned int>(size));
            return 0;
        }
        case transportOptTOS: {
            // Limited to plain sockets and to a value of exactly four bytes, which is copied into
            // the int given to setsockopt.
            if (m_sockType != kSockStream || !m_pSock || length != 4) {
                CV_LOG(6, "[%p], invalid socktype: %d, sock: %p, len: %d[need %d]. \n", static_cast<void*>(this),
                       m_sockType, static_cast<void*>(m_pSock), length, 4);
                return -1;
            }
            int tos = 0;
            std::memcpy(&tos, value, 4);
            if (setsockopt(m_pSock->GetHandle(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0) {
                CV_LOG(6, "[%p], setsockopt IP_TOS failed! fd[%d] \n", static_cast<void*>(this), m_pSock->GetHandle());
                return -1;
            }
            CV_LOG(2, "[%p], setsockopt IP_TOS:%d \n", static_cast<void*>(this), tos);
            return 0;
        }
        case transportOptChannelInfo: {
            if (length != static_cast<int>(sizeof(SsrcChannelInfo))) {
                CV_LOG(5, "[%p], CTransportTcp::setOption transportOptChannelInfo invalid len:%d \n",
                       static_cast<void*>(this), length);
                return -1;  // not applied: say so
            }
            SsrcChannelInfo info;
            std::memcpy(&info, value, sizeof(info));
            Ostrel::CGuard g(m_ssrcMapMutex);
            // An existing channel is not overwritten; the call fails and the first mapping stays.
            if (m_ssrcMap.count(info.channel)) {
                CV_LOG(6, "[%p], CTransportTcp::setOption transportOptChannelInfo failed, channle:%d aleady existed \n",
                       static_cast<void*>(this), info.channel);
                return -1;
            }
            m_ssrcMap[info.channel] = info;
            // Set after the entry is in place, since remapChannel tests this flag without the
            // lock.
            m_ssrcMapUsed = true;
            CV_LOG(4, "[%p], CTransportTcp::setOption transportOptChannelInfo channel:%d, ssrc:0x%x \n",
                   static_cast<void*>(this), info.channel, info.ssrc);
            return 0;
        }
        case transportOptRecvMode: {
            int mode = 0;
            if (!intValue(mode)) return -1;
            // Takes effect when timed receiving starts the next time, not on pulls already
            // running.
            m_recvMode = mode;
            return 0;
        }
        case transportOptUlvoSendBinary:
            if (length != 1) {
                CV_LOG(5, "[%p], CTransportTcp::setOption transportOptUlvoSendBinary invalid len:%d \n",
                       static_cast<void*>(this), length);
                return -1;
            }
            // Matters for Ulvo sockets, where it decides whether commands leave with flag 0 or 1.
            m_ulvoSendBinary = *static_cast<const unsigned char*>(value) != 0;
            return 0;
        default:
            return CTransport::setOption(name, value, length);
    }
}

int CTransportTcp::getOption(int name, void* value, int length) {
    if (!value) {
        CV_LOG(6, "[%p], args optValue invalid\n", static_cast<void*>(this));
        return -1;
    }
    // Just the two buffer sizes can be read back; any other name is refused.
    if (name != transportOptSndBuffer && name != transportOptRecvBuffer) {
        CV_LOG(6, "[%p], args optName invalid\n", static_cast<void*>(this));
        return -1;
    }
    if (!m_pSock || length != 4) {
        CV_LOG(6, "[%p], args m_sock or len invalid\n", static_cast<void*>(this));
        return -1;
    }
    const bool snd = name == transportOptSndBuffer;
    // Stays 0 for socket kinds without a case below, and the call still returns 0 for them.
    int size = 0;
    const char* text = nullptr;
    switch (m_sockType) {
        case kSockStream:
            text = snd ? "[%p], get tcp send buf, curSendbuf:%d \n" : "[%p], get tcp recv buf, curRecvbuf:%d \n";
            break;
        case kSockSsl:
            text = snd ? "[%p], get ssl send buf, curSendbuf: %d \n" : "[%p], get ssl recv buf, curRecvbuf: %d \n";
            break;
        case kSockSslAsync:
            text = snd ? "[%p], get async ssl send buf, curSendbuf: %d \n"
                       : "[%p], get async ssl recv buf, curRecvbuf: %d \n";
            break;
        default:
            break;
    }
    // A text was chosen just for the kinds that can be asked directly, so it also decides whether
    // the socket is queried.
    if (text) {
        size = snd ? m_pSock->GetSockSendBuf() : m_pSock->GetSockRecvBuf();
        // A failed query is handed to the caller as 0, not as a negative size.
        if (size < 0) size = 0;
        CV_LOG(2, text, static_cast<void*>(this), size);
    }
    std::memcpy(value, &size, sizeof(size));
    return 0;
}

void CTransportTcp::UpDateRecvbuf(const CMediaFrame& frame, bool& done) { CTransport::UpDateRecvbuf(frame, done); }

} // namespace Corvalent
} // namespace Norvi
