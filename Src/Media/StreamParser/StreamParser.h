#pragma once
// Stream parsers: one track's media converted between a packet stream and
// frames, in one direction. Made by source and destination packet kind;
// every live parser is counted in one process-wide registry that the debug
// console ("spver", "spshow", "spprt") reads and sets.
#include <atomic>
#include <cstdint>
#include <vector>

#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/SharedPtr.h"

namespace Norvi {
namespace Corvalent {

// The parsers' own numbering of packet kinds (not TransformatPacketType).
enum StreamPacketType : int {
    STREAM_TYPE_UNKNOWN = 0,
    STREAM_TYPE_RTP = 1,
    STREAM_TYPE_TS = 2,
    STREAM_TYPE_PS = 3,
    STREAM_TYPE_PRIVATE = 4,
    STREAM_TYPE_RAW_FRAME = 5,
    STREAM_TYPE_PRIVATE_FRAME = 6,
    STREAM_TYPE_FRAME_AUTO = 7,
    STREAM_TYPE_TS_OVER_RTP = 8,
    STREAM_TYPE_PS_OVER_RTP = 9,
    STREAM_TYPE_RTPJT = 10,
};

// Display name; "Unknown" for 0 and every value outside 1..10.
const char* streamTypeName(int type);

// Records of the set operations, defined with the parsers that take them.
struct StreamDecParam;
struct RtpJTParam;
struct PsPackParam;
struct TsPackParam;
struct TcpHeadParam;
struct RemoteTimeInfo;
class TRtpSendParam;

// Statistics a parser can report; the caller zeroes it before GetStatis.
struct ParserStatis {
    float bit_rate;       // bits per second
    float frame_rate;     // frames per second
    uint32_t ssrc;        // SSRC of the last RTP packet
    uint32_t recent_loss; // packets lost since the previous call
    uint32_t total_loss;  // packets lost since the start
    uint16_t last_seq;    // sequence number of the last RTP packet
};

// Process-wide registry of the live objects of T, in construction order.
//
// An object enters the list when its base is built and leaves it when its
// base is destroyed, but the console only calls into objects that are
// complete: a concrete class publishes itself once fully built (a final
// class at the end of its constructor, otherwise its factory) and retires
// itself first thing in its destructor, so no walk calls a virtual function
// of an object whose derived parts are being built or torn down.
template <class T>
class CObjectCount {
public:
    virtual void Dump(T* obj) = 0;

    // Calls Dump on every published object, holding the registry lock for the
    // whole walk (no object is made or destroyed meanwhile).
    static void dumpAll() {
        Ostrel::CGuard g(registry().mutex);
        for (CObjectCount* o : registry().objects)
            if (o->m_published) o->Dump(static_cast<T*>(o));
    }
    // Live objects, published or not.
    static size_t liveCount() {
        Ostrel::CGuard g(registry().mutex);
        return registry().objects.size();
    }
    // The live objects in construction order.
    static std::vector<T*> snapshot() {
        Ostrel::CGuard g(registry().mutex);
        std::vector<T*> out;
        out.reserve(registry().objects.size());
        for (CObjectCount* o : registry().objects) out.push_back(static_cast<T*>(o));
        return out;
    }

protected:
    CObjectCount() {
        Ostrel::CGuard g(registry().mutex);
        registry().objects.push_back(this);
    }
    virtual ~CObjectCount() {
        Ostrel::CGuard g(registry().mutex);
        for (auto it = registry().objects.begin(); it != registry().objects.end(); ++it) {
            if (*it == this) {
                registry().objects.erase(it);
                break;
            }
        }
    }
    CObjectCount(const CObjectCount&) = delete;
    CObjectCount& operator=(const CObjectCount&) = delete;

    void publish() {
        Ostrel::CGuard g(registry().mutex);
        m_published = true;
    }
    // Waits for a walk in progress, so the derived parts outlive any call into them.
    void retire() {
        Ostrel::CGuard g(registry().mutex);
        m_published = false;
    }

private:
    struct Registry {
        Ostrel::CMutex mutex;
        std::vector<CObjectCount*> objects OSTREL_GUARDED_BY(mutex);
    };
    // Never destroyed: parsers held by static objects may outlive static destruction.
    static Registry& registry() {
        static Registry* r = new Registry;
        return *r;
    }

    bool m_published OSTREL_GUARDED_BY(registry().mutex) = false;
};

class CStreamParser : public CObjectCount<CStreamParser> {
public:
    // Makes a parser; the caller owns it. Null for an unsupported pair.
    static CStreamParser* New(int srcType, int dstType);
    // The same, held by a shared pointer; empty for an unsupported pair.
    static Memory::TSharedPtr<CStreamParser> createShared(int srcType, int dstType);

    ~CStreamParser() override;

    // Defaults: 1 = this parser does not take that parameter.
    void Dump(CStreamParser* obj) override;
    virtual int Input(CMediaFrame& frame);
    virtual CMediaFrame Output();
    virtual void Clean();
    virtual int SetParam(StreamDecParam& param);
    virtual int SetParam(RtpJTParam& param);
    virtual int SetPsParam(PsPackParam& param);
    virtual int SetTsParam(TsPackParam& param);
    virtual int SetRtpSendParam(const TRtpSendParam& param);
    virtual int SetTcpHeadParam(const TcpHeadParam& param);
    virtual int GetRtpSendParam(TRtpSendParam& param);
    virtual int SetRtpExtParam(const TRtpSendParam& param);
    virtual int GetStatis(ParserStatis& statis);
    virtual void PrintInfo();
    virtual int SetInitRelativePts(uint64_t ptsMs);
    virtual int SetInitFrameUtc(uint64_t utcSeconds);
    virtual int SetRemoteTimeInfo(const RemoteTimeInfo& info);
    virtual int SetRtpPtsRatio(double ratio);
    // 0 while the current frame drains normally; -1 once its drain was ended
    // because the packer failed (Output then yields empty frames until the
    // next Input).
    virtual int GetOutputResult();
    // The largest packet to cut from now on (the pktSize of SetTcpHeadParam).
    // 0 taken, -1 refused by the packer (nothing changed).
    virtual int SetPacketSize(int32_t pktSize);
    // Output into a frame the caller keeps, so a parser may reuse the
    // caller's record and its own blocks: 0 with a frame, -1 with out empty.
    virtual int outputInto(CMediaFrame& out);

    uint32_t srcType() const { return m_srcType; }
    uint32_t dstType() const { return m_dstType; }

protected:
    CStreamParser(uint32_t srcType, uint32_t dstType) : m_srcType(srcType), m_dstType(dstType) {}

    uint32_t m_srcType;
    uint32_t m_dstType;
};

// The common base of the stream decoders.
class CStreamDec : public CStreamParser {
public:
    // Sources 1, 2, 10; destinations 1, 5, 6.
    static CStreamParser* New(int srcType, int dstType);

protected:
    CStreamDec(uint32_t srcType, uint32_t dstType) : CStreamParser(srcType, dstType) {}
};

// Set by "spprt": 0 off, 1 traces of the input stream, 2 of the output stream.
extern std::atomic<int32_t> parserPrintLevel;

// The console commands' handlers.
int printParserVersion(int argc, char** argv);
int dumpStreamParsers(int argc, char** argv);
int setParserDebugLevel(int argc, char** argv);

} // namespace Corvalent
} // namespace Norvi
