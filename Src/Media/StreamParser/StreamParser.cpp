/*
 * Picks the class that can convert between two stream types: frame input goes to the encoder, RTP,
 * TS and JT/T 1078 input to a decoder, and other sources give null. It also holds the default
 * answers of the parser interface, so a subclass overrides just what it supports and a caller sees
 * an unsupported setter by its result 1. The rest serves the console, with commands that are
 * registered during static initialisation and that show the version, dump the parsers and set the
 * print level the encoder reads.
 */
#include "Media/StreamParser/StreamParser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/StreamDecRtp.h"
#include "Media/StreamParser/StreamDecRtpJT.h"
#include "Media/StreamParser/StreamDecTs.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Quorvane/Console.h"

namespace Norvi {
namespace Corvalent {

// Atomic because the console may change it while streams run. It starts from a constant, so it is
// valid before the static command objects below are built.
std::atomic<int32_t> parserPrintLevel{0};

const char* streamTypeName(int type) {
    switch (type) {
        case STREAM_TYPE_RTP: return "RTP";
        case STREAM_TYPE_TS: return "TS";
        case STREAM_TYPE_PS: return "PS";
        case STREAM_TYPE_PRIVATE: return "Private";
        case STREAM_TYPE_RAW_FRAME: return "Raw Frame";
        case STREAM_TYPE_PRIVATE_FRAME: return "Private Frame";
        case STREAM_TYPE_FRAME_AUTO: return "Frame Auto";
        case STREAM_TYPE_TS_OVER_RTP: return "Ts Over Rtp";
        case STREAM_TYPE_PS_OVER_RTP: return "Ps Over Rtp";
        case STREAM_TYPE_RTPJT: return "RTPJT";
        default: return "Unknown";
    }
}

// The destination is not checked here; each factory refuses those it cannot serve, also with null.
// PS as a source has no decoder in this switch and ends in the default.
CStreamParser* CStreamParser::New(int srcType, int dstType) {
    switch (srcType) {
        case STREAM_TYPE_RTP:
        case STREAM_TYPE_TS:
        case STREAM_TYPE_RTPJT:
            return CStreamDec::New(srcType, dstType);
        case STREAM_TYPE_FRAME_AUTO:
            return CStreamEnc::New(srcType, dstType);
        default:
            return nullptr;
    }
}

// A refused pair of types and a failed allocation both give an empty pointer, so the caller must
// test it before use.
Memory::TSharedPtr<CStreamParser> CStreamParser::createShared(int srcType, int dstType) {
    CStreamParser* p = New(srcType, dstType);
    if (!p) return Memory::TSharedPtr<CStreamParser>();
    return Memory::TSharedPtr<CStreamParser>(p);
}

CStreamParser::~CStreamParser() = default;

void CStreamParser::Dump(CStreamParser* obj) {
    if (obj) obj->PrintInfo();
}
int CStreamParser::Input(CMediaFrame&) { return 1; }
CMediaFrame CStreamParser::Output() { return CMediaFrame(); }
// out is overwritten in both cases, so a frame it held before is gone even when the result is -1.
int CStreamParser::outputInto(CMediaFrame& out) {
    out = Output();
    return out.valid() ? 0 : -1;
}
void CStreamParser::Clean() {}
int CStreamParser::SetParam(StreamDecParam&) { return 1; }
int CStreamParser::SetParam(RtpJTParam&) { return 1; }
int CStreamParser::SetPsParam(PsPackParam&) { return 1; }
int CStreamParser::SetTsParam(TsPackParam&) { return 1; }
int CStreamParser::SetRtpSendParam(const TRtpSendParam&) { return 1; }
int CStreamParser::SetTcpHeadParam(const TcpHeadParam&) { return 1; }
int CStreamParser::GetRtpSendParam(TRtpSendParam&) { return 1; }
int CStreamParser::SetRtpExtParam(const TRtpSendParam&) { return 1; }
int CStreamParser::GetStatis(ParserStatis&) { return 1; }
void CStreamParser::PrintInfo() {}
int CStreamParser::SetInitRelativePts(uint64_t) { return 1; }
int CStreamParser::SetInitFrameUtc(uint64_t) { return 1; }
int CStreamParser::SetRemoteTimeInfo(const RemoteTimeInfo&) { return 1; }
int CStreamParser::SetRtpPtsRatio(double) { return 1; }
int CStreamParser::GetOutputResult() { return 1; }
int CStreamParser::SetPacketSize(int32_t) { return 1; }

CStreamParser* CStreamDec::New(int srcType, int dstType) {
    if (srcType != STREAM_TYPE_RTP && srcType != STREAM_TYPE_TS && srcType != STREAM_TYPE_RTPJT) {
        CV_LOG(LOG_ERR, "CStreamDec::Create src_type[%s] unsupported!\n", streamTypeName(srcType));
        return nullptr;
    }
    if (dstType != STREAM_TYPE_RTP && dstType != STREAM_TYPE_RAW_FRAME && dstType != STREAM_TYPE_PRIVATE_FRAME) {
        CV_LOG(LOG_ERR, "CStreamDec::Create dst_type[%s] unsupported!\n", streamTypeName(dstType));
        return nullptr;
    }
    if (srcType == STREAM_TYPE_RTP) {
        CStreamDecRtp* dec = new (std::nothrow) CStreamDecRtp(static_cast<uint32_t>(srcType),
                                                              static_cast<uint32_t>(dstType));
        if (!dec) return nullptr;
        // A decoder without its depacketiser is never handed out. publish comes after this test,
        // so the console cannot reach an object that is about to be deleted.
        if (!dec->depacketiser()) {
            delete dec;
            return nullptr;
        }
        dec->publish();
        return dec;
    }
    if (srcType == STREAM_TYPE_TS) {
        CStreamParser* p = new (std::nothrow) CStreamDecTs(srcType, dstType);
        if (p) CV_LOG(LOG_DEBUG, "CStreamDec::Create [%s] -> [%s]\n", streamTypeName(srcType), streamTypeName(dstType));
        return p;
    }
    // The source check at the top and the two branches above leave only JT/T 1078 here.
    CStreamDecRtpJT* dec = new (std::nothrow) CStreamDecRtpJT(static_cast<uint32_t>(srcType),
                                                              static_cast<uint32_t>(dstType));
    if (dec && !dec->depacketiser()) {
        delete dec;
        return nullptr;
    }
    return dec;
}

// Console commands.

int printParserVersion(int, char**) {
    // The date and time are those of compiling this source file, so a rebuild that leaves it alone
    // does not change them.
    Quorvane::R3Printf("%s | %s %s\n", "<StreamParser> 1.0.0", __DATE__, __TIME__);
    return 0;
}

int dumpStreamParsers(int, char**) {
    CStreamParser::dumpAll();
    return 0;
}

int setParserDebugLevel(int argc, char** argv) {
    if (argc < 2 || !argv || !argv[1]) {
        Quorvane::R3Printf("usage: spprt <level> (0 off, 1 input stream, 2 output stream)\n");
        return -1;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts decimal, hex and octal: "2" and "0x2" both give 2, and "010" gives 8.
    const long v = std::strtol(argv[1], &end, 0);
    // Refuses text without digits, trailing characters as in "2x", and values beyond 32 bits,
    // which matter where long has 64. Any other number is stored; 3, for example, turns on neither
    // of the encoder's print lines.
    if (end == argv[1] || *end != 0 || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        Quorvane::R3Printf("spprt: invalid level '%s'\n", argv[1]);
        return -1;
    }
    parserPrintLevel.store(static_cast<int32_t>(v));
    return 0;
}

namespace {

// Exists for its constructor alone, which lets a namespace-scope object register a command before
// main runs. The result is dropped, so a refused registration does not stop the start.
struct registerDebugCommand {
    registerDebugCommand(Quorvane::R3Handler handler, const char* name, const char* help) {
        (void)Quorvane::R3Register(handler, name, help);
    }
};

const registerDebugCommand s_cmdVersion(printParserVersion, "spver", "show the stream parser's version and build time");
const registerDebugCommand s_cmdShow(dumpStreamParsers, "spshow", "show all stream parser objects");
const registerDebugCommand s_cmdLevel(setParserDebugLevel, "spprt",
                                      "adjust the print level (0 off, 1 input stream, 2 output stream)");

} // namespace

} // namespace Corvalent
} // namespace Norvi
