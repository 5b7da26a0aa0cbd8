#pragma once
// Session descriptions (RFC 4566): the parsed model, the parser and builder
// CSdpParser, and the audio sample-rate codes of the private frame format.
//
// Fixed-width text fields are NUL-terminated arrays; a field of width w holds
// at most w-1 characters. A text that does not fit its field is refused, never
// cut. Free texts (info, URI, values) hold at most kSdpTextMax characters, the
// most a description line can carry back in.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Export.h"
#include "Corvalent/Protocol/RangeInfo.h"

namespace Norvi {
namespace Corvalent {

// Longest free text the line reader takes (its buffer holds one more for the NUL).
constexpr int kSdpTextMax = 6143;

// o= line.
struct sdp_origin {
    char user[32] = {};
    uint64_t sess_id = 0;
    uint64_t sess_version = 0;
    char net_type[16] = {};
    char addr_type[16] = {};
    char addr[64] = {};
};

// c= line.
struct sdp_conn {
    char net_type[16] = {};
    char addr_type[16] = {};
    char addr[64] = {};
    int32_t addr_count = 0;  // 0 when the line gave no '/' part
    uint8_t ttl = 0;         // 0 when the line gave no '/' part
};

// b= line.
struct sdp_bandwidth {
    char type[16] = {};
    uint64_t value = 0;
};

// t= line.
struct sdp_time {
    uint64_t start = 0;
    uint64_t stop = 0;
};

// One adjustment pair of a z= line.
struct sdp_zone {
    uint64_t time = 0;
    char offset[16] = {};  // as written, such as -1h
};

// k= line; an empty method means there is none.
struct sdp_key {
    char method[32] = {};
    std::string data;
};

// a= line; a property attribute has an empty value.
struct sdp_attribute {
    char name[32] = {};
    std::string value;
};

// One m= section.
struct sdp_media {
    int32_t track_id = -1;  // number after "trackID=" in the control attribute, -1 when none
    std::string control;    // value of the section's control attribute
    char media[32] = {};
    uint32_t port = 0;
    uint32_t port_count = 1;
    char protocol[32] = {};
    std::vector<int32_t> payload_types;  // the formats that are decimal numbers
    std::list<std::string> formats;      // every format as text
    std::string info;
    std::list<sdp_conn> conns;
    std::list<sdp_bandwidth> bandwidths;
    sdp_key key;
    std::list<sdp_attribute> attributes;  // in text order, the control attribute included
};

struct sdp_session {
    uint32_t version = 0;
    sdp_origin origin;
    char name[32] = {};
    std::string info;
    std::string uri;
    std::list<std::string> emails;
    std::list<std::string> phones;
    std::list<sdp_conn> conns;
    std::list<sdp_bandwidth> bandwidths;
    std::list<sdp_time> times;
    std::list<sdp_zone> zones;
    sdp_key key;
    std::list<sdp_attribute> attributes;
    std::list<sdp_media> media;
};

// Packet kind of getPacketType.
enum MediaPacketType { mediaPacketPrivate = 0, mediaPacketOther = 2 };
// RTP payload kind of getRtpPayloadType.
enum MediaRtpPayloadType { mediaRtpPayloadOther = 0, mediaRtpPayloadPrivate = 1 };

class CORVALENT_API CSdpParser {
public:
    static constexpr int sdpShortLen = 16;
    static constexpr int sdpNormalLen = 32;
    static constexpr int sdpLongLen = 64;

    typedef Corvalent::sdp_conn sdp_conn;

    enum SendRecvAttr { sdpSendRecv = 0, sdpSendOnly = 1, sdpRecvOnly = 2, sdpNoMedia = 3 };

    struct Internal;

    CSdpParser();
    ~CSdpParser();
    // An independent copy, made by building the other's text and parsing it.
    CSdpParser& operator=(CSdpParser& other);

    // ---- text ----
    // Replaces the session by the one the text describes; 0, or -1 when the text cannot be read.
    int attach(const char* sdp);
    // The session as text; valid until the next getStream, assignment or destruction.
    const char* getStream();

    // ---- session setters: 0, or -1 with nothing changed ----
    int addOrigin(const char* user, unsigned long long sessId, unsigned long long sessVersion, const char* netType,
                  const char* addrType, const char* addr);
    int addName(const char* name);
    int addUri(const char* uri);
    int addInfo(const char* info);
    int addEmail(const char* email);
    int addPhone(const char* phone);
    int addBandwidthToSession(const char* type, unsigned long long value);
    int addTime(unsigned long long start, unsigned long long stop);
    int addZone(unsigned long long time, const char* offset);
    int addKeyToSession(const char* method, const char* data);
    // A null value removes the first attribute of that name.
    int addAttributeToSession(const char* name, const char* value);
    int addAttributeToSessionEx(const char* name, const char* value, bool unique);
    int addConnectionToSession(const char* addr, unsigned char ttl, int count, const char* netType = nullptr,
                               const char* addrType = nullptr);
    void cleanConnectionToSession();
    int setRange(RangeInfo range);

    // ---- session getters ----
    char* getName();
    int getConnectionOfSession(std::list<sdp_conn>& conns);
    int getRange(RangeInfo& range);
    int getPacketType();
    int getPacketType(char* name, int width);
    int getRtpPayloadType();
    const char* getSessionAttribute(const char* name);
    int getSessionAttrNum(const char* name);
    const char* getSessionAttr(const char* name, int n);
    // The MIKEY message of the key-mgmt attribute (behind its "mikey " word);
    // length is the buffer size in, the message length out.
    int getMikeyMessage(char* message, unsigned int& length);

    // ---- media setters ----
    int addMedia(const char* media, unsigned int port, int portCount, const char* protocol, const char* format,
                 int trackId);
    int modifyMedia(int mediaIndex, const char* media, unsigned int port, int portCount, const char* protocol,
                    const char* format, int trackId);
    int delMedia(int mediaIndex);
    int addAttributeToMedia(int mediaIndex, const char* name, const char* value);
    int addAttributeToMediaEx(int mediaIndex, const char* name, const char* value, bool unique);
    int addConnectionToMedia(int mediaIndex, const char* addr, unsigned char ttl, int count,
                             const char* netType = nullptr, const char* addrType = nullptr);
    void cleanConnectionToMedia(int mediaIndex);
    int setMediaPort(int mediaIndex, unsigned short port);
    int setMediaProtocol(int mediaIndex, const char* protocol);
    int addKeyToMedia(int mediaIndex, const char* method, const char* data);
    bool modifyRtpMapAttribute(int mediaIndex, int ptIndex, int newPt, const char* newName, int newSampleRate);

    // ---- media getters ----
    int getMediaTotal();
    const char* getMediaAttrByIndex(int mediaIndex, const char* name, int n = 0);
    const char* getMediaURLByIndex(int mediaIndex);
    int getTrackIdByURL(const char* url);
    int getMediaTypeByIndex(int mediaIndex);
    int getVideoSubType(int& mediaIndex);
    int getAudioSubType(int& mediaIndex);
    int getConnListOfMediaByIndex(int mediaIndex, std::list<sdp_conn>& conns);
    int getMediaPortByIndex(int mediaIndex);
    int getfps(int& pt, float& fps, bool check);
    int getfps(int& pt);
    int getPayloadType(int mediaIndex, unsigned int n = 0);
    unsigned int getPayloadNum(int mediaIndex);
    int getAllPayloadType(int mediaIndex, std::list<std::string>& formats);
    const char* getMediaProtocol(int mediaIndex);
    int getPayloadName(int mediaIndex, int n, char* name, int width);
    int getPayloadNameByType(int mediaIndex, int pt, char* name, int width);
    int getPayloadTypeByName(int mediaIndex, const char* name, int length);
    int getSampleRateByName(int mediaIndex, const char* name, int length);
    int getSampleRate(int mediaIndex, int n);
    int getSampleRate(int mediaIndex);
    int getSampleRateByType(int mediaIndex, int pt);
    int getAudioChannelTotal(int mediaIndex, int n);
    int getAudioChannelTotal(int mediaIndex);
    SendRecvAttr getSendRecvAttr(int mediaIndex);
    const char* getMediaFmtpByPayload(int mediaIndex, int pt);
    const char* getMediaSsrc(int mediaIndex);
    // First source address of an RFC 4570 source filter; held by this parser until the next call.
    const char* getSourceFilterUnicastAddr(int mediaIndex);

private:
    CSdpParser(const CSdpParser&);  // copied only by assignment
    friend struct SdpParserAccess;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Corvalent
} // namespace Norvi

extern "C" {
// Sample-rate code of a rate in Hz; 15 for a rate not in the table.
CORVALENT_API unsigned char freq2freqcode(int freq);
// Rate in Hz of a sample-rate code; 0 for a code not in the table.
CORVALENT_API unsigned int freqcode2freq(int code);
}
