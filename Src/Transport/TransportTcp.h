#pragma once
// Transport over one connected stream socket (plain TCP or TLS). Received
// bytes are framed by a stream separator into RTSP messages and '$' frames;
// sends keep every command out of a partly written media unit.
//
// Thread contract (on top of Transport.h):
// - A receive pass runs on a reactor thread under the transport mutex; it
//   reads at most kMaxPassBytes, so one busy peer cannot hold the thread, and
//   never sleeps: the low-speed pause is a timed re-arm.
// - Both send forms run under the send guard, never under the transport mutex:
//   sending never waits for a receive pass and the other way round.
// - The pending-separator mutex is held only to hand a separator over; the
//   SSRC map's mutex only for the map. Lock order: transport mutex, then the
//   pending-separator or map mutex, then the reactor's per-handler lock.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Corvalent/Transport/SockConvert.h"
#include "Ostrel/Component.h"
#include "Ostrel/ThreadSafety.h"
#include "Quorvane/NetHandler.h"
#include "Transport/Transport.h"

namespace Norvi {
namespace Corvalent {

class CTransportTcp : public CTransport, public Quorvane::CMediaStreamReceiver {
public:
    // Bytes one receive pass reads at most.
    static constexpr int kMaxPassBytes = 512 * 1024;
    // Command bytes that may wait behind a partly written media unit.
    static constexpr int kCmdBufSize = 65536;
    // Milliseconds without progress after which sending is declared stalled.
    static constexpr uint64_t kStallMs = 30000;
    // Send modes of the four-argument send.
    enum SendMode { kSendUnitEnd = 0, kSendUnitMore = 1, kSendCommand = 2 };
    // Reasons of an exception report: (reason << 16) | last error.
    enum Reason { kReasonOther = 0, kReasonRead = 1, kReasonSendFailed = 2, kReasonSendStalled = 3, kReasonSeparator = 4 };

    CTransportTcp(int descriptor, bool closeFd);
    CTransportTcp(Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd);
    ~CTransportTcp() override;

    using CTransport::send;
    void close() override;
    int setOption(int name, void* value, int length) override;
    void startReceive() override;
    void stopReceive() override;
    int setStreamSeparator(IStreamSeparator* separator, bool owned) override;
    // Whole-message bytes: taken whole (written, or the rest kept and written
    // before anything else) or not at all (0); never inside a media unit.
    int send(const void* data, int length) override;
    // Results: > 0 the count of the caller's bytes that left or were kept
    // (a command is always taken whole); 0 offer the same bytes again later;
    // -1 the connection can no longer send.
    int send(const void* data, int length, int sendMode, int frameType) override;
    int getOption(int name, void* value, int length) override;
    void UpDateRecvbuf(const CMediaFrame& frame, bool& done) override;

    // Handler side.
    int handle_input(int fd) override;
    int handle_exception(int fd) override;
    int handle_input_timeout(int fd) override;
    int handle_close() override;
    int handle_stream_input() override;

    // The receive pass: frames of the last batch, or -1.
    int doReceive();

    // Flag word of a four-argument send (used only by converter kinds).
    static int sendFlagWord(int sockKind, bool ulvoSendBinary, int sendMode, int frameType);

private:
    struct PendingSeparator {
        IStreamSeparator* separator = nullptr;
        bool owned = true;
        bool pending = false;
        Ostrel::CMutex mutex;
    };

    int sendData(const void* data, int length, int flag);
    int sendMessageLocked(const void* data, int length) OSTREL_REQUIRES(m_sendGuard);
    int sendLocked(const void* data, int length, int sendMode, int frameType) OSTREL_REQUIRES(m_sendGuard);
    // Parked command bytes go out once the socket has room, also when no further send comes.
    void armCommandFlush() OSTREL_REQUIRES(m_sendGuard);
    void onCommandsWritable();
    int commandFlag() const;
    // Writes waiting command bytes; the count written, -1 on failure.
    int flushCommands(int flag) OSTREL_REQUIRES(m_sendGuard);
    bool appendCommand(const void* data, int length) OSTREL_REQUIRES(m_sendGuard);
    void dropCommands(int count) OSTREL_REQUIRES(m_sendGuard);
    // The socket when it is a plain TCP stream (which can take two buffers in one call).
    Quorvane::CSockStream* plainStream() const;
    int sendTwo(Quorvane::CSockStream& s, const void* first, int firstLen, const void* second, int secondLen);
    int NetWarningReport() OSTREL_REQUIRES(m_sendGuard);
    void reportException(int code);
    int recvSome(unsigned char* buf, int len);
    void remapChannel(IStreamSeparator::SeparatorFrame& f);
    // Moves between watching the socket and timed pulls; under the transport mutex.
    void toTimedReceive(unsigned int delayMs);
    void toRealTimeReceive();
    void kickReceivePass();
    void logSockError(const char* what, int err);

    // Converters of the QVTS and QUIC kinds, looked up once when the socket is
    // taken (empty when none is registered then); read-only afterwards.
    Component::TComPtr<IQvtsSockConvert> m_qvtsConvert;
    Component::TComPtr<IQuicSockConvert> m_quicConvert;
    PendingSeparator m_pending;
    std::atomic<bool> m_exception{false};
    Ostrel::CMutex m_sendGuard;
    int m_inUnit OSTREL_GUARDED_BY(m_sendGuard) = 0;
    std::vector<unsigned char> m_cmdBuf OSTREL_GUARDED_BY(m_sendGuard);
    int m_cmd_buf_len OSTREL_GUARDED_BY(m_sendGuard) = 0;
    std::atomic<int> m_lowSpeedRecv{-1};
    std::atomic<int> m_sendStatus{0};
    uint64_t m_stallStart OSTREL_GUARDED_BY(m_sendGuard) = 0;
    int m_memPolicy = 0;
    bool m_attached = true;
    std::atomic<int> m_lastError{0};
    std::map<int, SsrcChannelInfo> m_ssrcMap;
    Ostrel::CMutex m_ssrcMapMutex;
    std::atomic<bool> m_ssrcMapUsed{false};
    int m_recvMode = 0;
    bool m_ulvoSendBinary = true;
    bool m_pauseWait = false;  // a pass waits for the low-speed pause (under the transport mutex)
    // The last pass stopped at kMaxPassBytes (under the transport mutex): bytes a TLS
    // stream already decrypted do not make the socket readable, so a pull goes on.
    bool m_passBounded = false;
    std::unique_ptr<Quorvane::CWritableNotifier> m_cmdNotifier;
};

} // namespace Corvalent
} // namespace Norvi
