#pragma once
// CRtcpParser: the RTCP codec of one media of a session. It builds the
// reports and feedback the session sends (SR, RR, SDES, BYE, generic NACK,
// PLI, XR receiver reference time) and parses the compound packets it
// receives. No I/O, no timer.
//
// Thread contract: every operation takes the parser's one mutex, so the
// session's receive thread, report timer and NACK events may call in from
// different threads. getPacketList() hands out the list of the latest
// parseData, which points into that call's buffer: read it from the thread
// that parsed, before the next parseData or clearPackList.
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "Corvalent/Export.h"

namespace Norvi {
namespace Corvalent {

class CORVALENT_API CRtcpParser {
public:
    // Sender statistics for the next SR.
    struct sr_statistic_t {
        uint32_t packet_count = 0;  // RTP packets sent
        uint32_t octet_count = 0;   // payload octets sent
        uint32_t rtp_timestamp = 0;
        double ntp_time = 0;        // UTC seconds since 1970; 0: the parser's clock
    };
    // Reception statistics of one source for the next RR.
    struct rr_statistic_t {
        uint32_t ssrc = 0;
        int32_t lost_interval = 0;
        uint32_t expected_interval = 0;
        uint32_t lost = 0;          // cumulative; sent clamped to the signed 24-bit field
        uint32_t extended_max = 0;
        uint32_t jitter = 0;
    };

    enum RtcpType : uint32_t { RTCP_BYE = 0, RTCP_PLI = 1, RTCP_NACK = 2, RTCP_SR = 3, RTCP_XR = 4 };

    // One record of a parse. An XR record carries its round-trip time in
    // milliseconds in value, and data points at that value inside the record
    // itself (length 4): copying the record re-points it, so it stays valid
    // for as long as the caller keeps the record.
    struct RtcpInfo {
        uint32_t type = 0;
        const void* data = nullptr;
        uint32_t length = 0;
        uint32_t value = 0;

        RtcpInfo() = default;
        RtcpInfo(uint32_t t, bool withValue, uint32_t v) : type(t), length(withValue ? 4 : 0), value(v) {
            if (withValue) data = &value;
        }
        RtcpInfo(const RtcpInfo& o) : type(o.type), length(o.length), value(o.value) {
            data = o.data ? &value : nullptr;
        }
        RtcpInfo& operator=(const RtcpInfo& o) {
            type = o.type;
            length = o.length;
            value = o.value;
            data = o.data ? &value : nullptr;
            return *this;
        }
    };

    // One packet of the latest parsed compound.
    struct rtcp_pack_t {
        uint8_t head[2] = {};        // first two bytes as received
        uint16_t length = 0;         // whole packet in bytes, header included
        const uint8_t* body = nullptr;  // after the 4-byte header, in the caller's buffer
    };

    enum ParseStatus { PARSE_OK = 0, PARSE_BAD_HEADER, PARSE_COMPOUND_RULE, PARSE_LENGTH, PARSE_MALFORMED };

    explicit CRtcpParser(unsigned int localSsrc);
    ~CRtcpParser();
    CRtcpParser(const CRtcpParser&) = delete;
    CRtcpParser& operator=(const CRtcpParser&) = delete;

    int addSDESItem(unsigned char type, unsigned char length, const char* text);
    void updateInfo(const sr_statistic_t* sr);
    void updateInfo(const rr_statistic_t* rr);
    void reset();

    unsigned char* getSRPacket(unsigned char* buffer, unsigned int& room);
    unsigned char* getRRPacket(unsigned char* buffer, unsigned int& room);
    unsigned char* getBYEPacket(unsigned char* buffer, unsigned int& room, const char* reason,
                                unsigned char reasonLength);
    unsigned char* getNACKPacket(const std::set<unsigned short>& seqs, unsigned char* buffer, unsigned int& room);
    unsigned char* getPLIPacket(unsigned char* buffer, unsigned int& room);
    unsigned char* getXRSenderPacket(unsigned char* buffer, unsigned int& room);

    // Number of packets of the compound taken into the packet list; a
    // malformed packet ends the parse before it (see lastParseStatus).
    int parseData(const unsigned char* data, unsigned int length, bool strict);
    // Why the latest parseData stopped.
    ParseStatus lastParseStatus() const;
    void clearPackList();
    const std::vector<rtcp_pack_t>* getPacketList() const;

    int setTimeZone(int index);
    void getLostSeqs(std::vector<unsigned short>& seqs);
    void getRtcpType(std::vector<RtcpInfo>& types);
    void setPeerSSRC(unsigned int ssrc);
    void getPeerSSRC(unsigned int& ssrc);

    // Bound of the lost set: a hostile compound cannot grow it further.
    static constexpr size_t kMaxLostSeqs = 8192;
    // Bound of the records kept between two getRtcpType calls.
    static constexpr size_t kMaxRecords = 1024;

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Corvalent
} // namespace Norvi
