#pragma once
// Transport over one UDP socket the host opened: each received datagram
// becomes one frame for the data callback, optionally filtered by RTP SSRC,
// answered to its sender, and put back into sequence order; sends write one
// datagram per call.
//
// Thread contract (on top of Transport.h):
// - Reactor or stream-receiver threads run the receive passes; a pass reads
//   the socket, filters and re-sorts outside the transport mutex and holds it
//   for each delivery and for the exception report. One pass reads at most
//   kMaxPassDatagrams, so a flood cannot hold a reactor thread.
// - send takes no transport lock; the remote address it reads is guarded by
//   its own small mutex (written by the receive pass while sender recording
//   is on).
// - Options are set-up calls, made before startReceive.
#include <cstdint>

#include "Corvalent/Transport/RtpResort.h"
#include "Ostrel/ThreadSafety.h"
#include "Quorvane/NetHandler.h"
#include "Transport/Transport.h"

namespace Norvi {
namespace Corvalent {

class CTransportUdp : public CTransport, public Quorvane::CMediaStreamReceiver {
public:
    static constexpr int kRecvStep = 4096;
    // The receive buffer never grows past the largest datagram.
    static constexpr int kMaxRecvSize = 65536;
    static constexpr int kMaxPassDatagrams = 256;

    CTransportUdp(int descriptor, bool closeFd);
    CTransportUdp(Memory::TSharedPtr<Quorvane::CSock>& sock, bool closeFd);
    ~CTransportUdp() override;

    using CTransport::send;
    void close() override;
    int setOption(int name, void* value, int length) override;
    void startReceive() override;
    void stopReceive() override;
    int setChannelId(int channel) override;
    // One datagram: the count sent, or -1 (a failed write is never 0).
    int send(const void* data, int length, Quorvane::CSockAddrStorage* destination) override;
    int send(const void* data, int length, int sendMode, int frameType) override;
    bool isException() override { return m_exception; }
    int getOption(int name, void* value, int length) override;

    // Handler side.
    int handle_input(int fd) override;
    int handle_exception(int fd) override;
    int handle_close() override;
    int handle_stream_input() override;

    // The receive pass: the last read's count, or -1.
    int doReceive();

    // The SSRC a datagram carries: bytes 8..11 of RTP, 4..7 of RTCP (packet
    // types 200..204); false for a datagram under 12 bytes or not version 2.
    static bool datagramSsrc(const unsigned char* p, unsigned int len, uint32_t& ssrc);

    int recvSize() const { return m_recvSize.load(); }
    Quorvane::CSockAddrStorage remoteAddr();

private:
    Quorvane::CSockDgram* dgram() const;
    void setResortRtp(const void* value);
    // 1: deliver this datagram now; 0: the re-sort window took it.
    int resortStep(const CMediaFrame& frame);
    // Delivers what the window lets go: in order, or everything (flush).
    void releaseInOrder(bool flush);
    void deliver(const CMediaFrame& frame, bool withSender);
    void recordSender(const unsigned char* p, unsigned int len);
    void reportException();

    Ostrel::CMutex m_remoteMutex;
    Quorvane::CSockAddrStorage m_remote OSTREL_GUARDED_BY(m_remoteMutex);
    bool m_connect = false;
    std::atomic<uint32_t> m_expectedSsrc{0};
    Component::TComPtr<IRtpResort> m_resort;
    std::atomic<int> m_recvSize{kRecvStep};  // written by the receive pass, read by tests
    std::atomic<bool> m_exception{false};
    std::atomic<bool> m_ssrcFilter{false};
    std::atomic<bool> m_recordRemote{false};
    // Sender recording without an expected SSRC locks onto the first RTP sender's SSRC.
    bool m_learned = false;
    uint32_t m_learnedSsrc = 0;
    Quorvane::CSockAddrStorage m_from;     // sender of the datagram being handled (receive pass only)
    Quorvane::CSockAddrStorage m_sender;   // handed to the callback in TransportInfo
    CMediaFrame m_spare;                   // receive frame, reused while nobody else holds its block
};

} // namespace Corvalent
} // namespace Norvi
