#pragma once
// The "INackSender" component: the receiving side of retransmission for one
// video RTP stream. It re-orders packets, records missing sequence numbers,
// holds everything back until a key frame begins and hands packets on in
// order; from its timers it raises event 1 (a NackEventInfo of missing
// numbers, length sizeof(NackEventInfo)) and event 0 (the u32 SSRC, a
// key-frame request).
//
// Sequence numbers are compared modulo 65536 everywhere (the re-order, NACK
// and key-frame lists are keyed by the sequence unwrapped to 64 bits).
// Packets are held by sharing their bytes, never copied; the lists reuse
// their nodes and frame objects, so a steady stream allocates nothing (the
// caller's list given to getPacket is recycled too).
//
// Threads: putPacket, getPacket, updateRtt and the event registration may be
// called from any thread; "nack_timer" and "pli_timer" tick on their own. One
// mutex guards all state; events are raised without it held, so the event
// procedure may call back in. destroy stops both timers (waiting for a tick
// in progress) and must not race any other call.
#include <cstdint>
#include <list>
#include <memory>
#include <set>

#include "Corvalent/Export.h"
#include "Corvalent/Protocol/Nack.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/Timer.h"
#include "Ostrel/Version.h"

extern "C" CORVALENT_API void initCorvalentNackSenderComponent();

namespace Norvi {
namespace Corvalent {

class CORVALENT_API CNackSender : public INackSender {
public:
    // How key frames are recognised: by the stream's own codec only.
    enum Codec { codecH264 = 0, codecH265 = 1 };

    class CNackSenderFactory : public INackSender::IFactory {
    public:
        CNackSenderFactory();
        ~CNackSenderFactory() override;
        CNackSenderFactory(const CNackSenderFactory&) = delete;
        CNackSenderFactory& operator=(const CNackSenderFactory&) = delete;
        const char* serverKind() override;
        INackSender* create(int nackPeriodMs, unsigned int ssrc, int maxListSize, bool startTimer) override;
    };

    // ssrc 0 takes the first packet's; maxListSize bounds the NACK and
    // re-order lists (below 1 is 0); startTimer runs "nack_timer".
    static CNackSender* create(int nackPeriodMs, unsigned int ssrc, int maxListSize, bool startTimer);

    CNackSender(const CNackSender&) = delete;
    CNackSender& operator=(const CNackSender&) = delete;

    void destroy() override;
    Ostrel::CVersion getVersion() override;
    // Number of packets made ready by this call, 0 when held back, -1 when refused.
    int putPacket(const CMediaFrame& packet) override;
    int getPacket(std::list<CMediaFrame>& packets) override;
    int updateRtt(int rttMs) override;
    bool registerEventProc(EventProc proc) override;
    bool unRegisterEventProc(EventProc proc) override;

    // The stream's codec (from the SDP); H.264 until set.
    void setCodec(Codec codec);
    // Current round-trip estimate in microseconds.
    int64_t rttEstimateUs();

private:
    struct RtpInfo {
        int sequence = -1;
        uint8_t key = 0;
        uint8_t head = 0;
        const CMediaFrame* frame = nullptr;  // the packet as given, while putPacket runs
    };
    struct RtpNackInfo {
        uint32_t req_nack_count = 0;
        uint64_t firstSeen = 0;
        uint64_t lastRequest = 0;
    };
    struct NackConfig {
        uint32_t maxRequestCount = 10;
        int64_t maxAliveTime = 500000;
        int64_t minWait = 10000;
        int64_t rtt = 50000;
        int64_t maxRtt = 500000;
        int64_t minRequestInterval = 20000;
        int64_t scanInterval = 20000;
    };
    // What a locked section leaves to do once the mutex is let go.
    struct Deferred {
        bool stopPli = false;
        bool startPli = false;
        bool sendPli = false;
    };

    CNackSender(int nackPeriodMs, unsigned int ssrc, int maxListSize, bool startTimer);
    ~CNackSender() override;

    bool parse_rtp(const CMediaFrame& frame, RtpInfo& info);
    void classify(const unsigned char* p, int len, RtpInfo& info) const;
    int get_rtp_header_size(const unsigned char* rtp, int len);
    int64_t unwrap(uint16_t seq) const;
    bool check_packet(RtpInfo& info, int64_t ext, Deferred& later);
    void check_seq(int64_t ext, int64_t& from, int64_t& to);
    void nack_list_insert(int64_t from, int64_t to);
    void nack_list_insert_before_key(int64_t ext);
    void nack_list_check_size();
    bool unsort_list_insert(int64_t ext, RtpInfo& info);
    bool unsort_list_check_full();
    void keyframe_list_insert(int64_t ext, const RtpInfo& info);
    void output_push(const CMediaFrame& frame);
    void unsort_list_erase_before(int64_t ext);
    int unsort_list_pop_packets();
    int unsort_list_pop_half_packets();
    int64_t keyframe_list_erase();
    void unsort_list_erase_to_iframe(Deferred& later);
    void clear_all_list();
    void get_nack_seqs(std::set<unsigned short>& seqs, int& givenUp);
    void check_send_nacks(unsigned long param);
    void check_send_pli(unsigned long param);
    void runDeferred(const Deferred& later);
    void raisePli();

    int m_lastRtt = 0;
    int m_nackPeriodMs;
    uint32_t m_ssrc;
    NackConfig m_config;
    Codec m_codec = codecH264;
    bool m_started = false;
    bool m_waitKeyHead = false;
    bool m_keySeen = false;
    int64_t m_oldest = 0;
    int64_t m_expected = 0;
    int64_t m_newest = 0;  // newst_seq, unwrapped
    uint64_t m_lastScan = 0;
    uint16_t m_pliCount = 0;
    Ostrel::CTimer m_pliTimer{"pli_timer"};
    Ostrel::CTimer m_nackTimer{"nack_timer"};
    EventProc m_proc;
    int64_t m_keyAskedUpTo = 0;  // numbers below it were asked for as a missed key-frame head
    // The NACK, unsorted, output and key-frame lists with their reusable nodes.
    struct Lists;
    std::unique_ptr<Lists> m_lists;
    Ostrel::CMutex m_mutex;
    int m_maxListSize;
    bool m_startTimer;
};

} // namespace Corvalent
} // namespace Norvi
