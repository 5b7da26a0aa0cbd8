#pragma once
// The private frame: builder, static readers and the process-wide list of
// accepted magics.
//
// Layout (multi-byte fields little-endian): 24-byte header ("TOLM", type,
// subtype, channel, 0, sequence, total length, packed date-time, 16-bit time
// stamp, extension length E, 8-bit sum of bytes 0..22), E bytes of tagged
// extension items, the payload, and an 8-byte trailer (magic + 0x20 a byte,
// total length again).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Corvalent/Export.h"

namespace Norvi {
namespace Corvalent {

// The CRR record carried in extension item 0xBF. Zeroed on construction.
struct CRR_Info {
    uint16_t first = 0;     // item bytes 4, 5
    uint16_t second = 0;    // item bytes 6, 7
    uint8_t bytes[3] = {};  // item bytes 8, 9, 11
    uint8_t reserved[17] = {};
};
static_assert(sizeof(CRR_Info) == 24 && offsetof(CRR_Info, second) == 2 && offsetof(CRR_Info, bytes) == 4 &&
                  offsetof(CRR_Info, reserved) == 7,
              "CRR_Info layout");

class CORVALENT_API CQVFrame {
public:
    // Picture and video-codec information of a frame. Zeroed on construction.
    struct PVVideoInfo {
        uint16_t width = 0;      // item 0x80 (x 8) or 0x82
        uint16_t height = 0;     // item 0x80 (x 8) or 0x82
        uint8_t videoFlag = 0;   // item 0x81 byte 1
        uint8_t encType = 0;     // item 0x81 byte 2
        uint8_t frameRate = 0;   // item 0x81 byte 3
        uint32_t frameLen = 0;   // total length from the header
        uint8_t reserved[16] = {};
    };

    // Header and trailer sizes of the format.
    static constexpr int kHeaderLen = 24;
    static constexpr int kTrailerLen = 8;
    // Entries of the accepted-magic list.
    static constexpr int kMaxMagics = 8;

    CQVFrame();
    ~CQVFrame();
    CQVFrame(const CQVFrame&) = delete;
    CQVFrame& operator=(const CQVFrame&) = delete;

    void SetChannelID(unsigned char channel);
    void GetChannelID(unsigned char& channel);
    // Media frame type code ('I', 'P', 'B', 'J', 'A', 'W', 'G', 's', 1, 2) to type and subtype bytes.
    void SetFrameType(unsigned char type);
    void GetFrameType(unsigned char& type);
    void SetFrameSeq(unsigned int seq);
    void GetFrameSeq(unsigned int& seq);
    void SetFramePts(unsigned short pts);
    void GetFramePts(unsigned short& pts);
    void SetFrameCodec(int codec);
    void GetFrameCodec(int& codec);
    void SetFrameUtc(unsigned long long seconds);
    void SetFrameUtc(unsigned long long seconds, bool flag);
    void GetFrameUtc(unsigned long long& seconds);
    void SetFrameRes(unsigned short width, unsigned short height);
    void GetFrameRes(unsigned short& width, unsigned short& height);
    void SetFrameRate(unsigned char rate);
    void GetFrameRate(unsigned char& rate);
    // Encode type: audio frames keep it in item 0x83, all others in item 0x81.
    void SetQVType(int type);
    void GetQVType(int& type);
    void SetSubType(int subType);
    void SetFrameMs(int ms);
    void SetAudioParams(unsigned char channels, unsigned char rateCode);
    void GetAudioParams(unsigned char& channels, unsigned char& rateCode);
    void SetAudioChannel(unsigned char trackCount, unsigned char trackIndex);
    // Non-zero leaves the payload check item 0x88 out. 0, or -1 without an image.
    int setOptimizingFlag(int flag);
    void SetFrameErrorState(bool error);
    // The settings copied from the "IQvframeModify" component when this object was made.
    bool GetMsFlag();
    bool GetFrameErrorFlag();

    // Fixes the lengths for a payload of payloadLen bytes; headLen receives the
    // head length (header + items). Returns the total length, or -1.
    int SetLength(int payloadLen, int& headLen);
    // Writes header, items and trailer around the payload, which must already
    // lie at offset headLen of buffer. len is the buffer size: at least the
    // total length. Returns the head length, or -1.
    int Make(unsigned char* buffer, int len);
    // Reads nothing; 0.
    int Parse(unsigned char* buffer, int len, int& headLen);

    // The accepted-magic list.
    static int SetFrameHeadFlag(unsigned char* magic, int len);
    static int ExtendStreamHead(unsigned char* magic, int len);
    static int CheckFrameHeadFlag(const unsigned char* buf, int len, bool report);

    // Readers of a frame lying in buf (len bytes, the whole frame). Each
    // refuses a buffer whose header, extension run, total length or body
    // length do not fit the bytes given.
    //
    // Head length (24 + E), 0 when there is no usable head. dataLen: the body
    // length; len for a buffer that is not a private frame; 0 for a private
    // frame that is refused.
    static int GetHeaderLength(unsigned char* buf, int len, int& dataLen);
    // Subtype of an assist frame, or -1.
    static int GetAssistFrameSubType(unsigned char* buf, int len);
    // Encode type from item 0x81, else 0x83, else -1.
    static int GetFrameEnc(const unsigned char* buf, int len);
    static int get_frame_ms(const unsigned char* buf, int len, unsigned short& ms);
    static int get_frame_crr_info(const unsigned char* buf, int len, CRR_Info& info);
    static int get_frame_video_info(const unsigned char* buf, int len, PVVideoInfo& info);
    // Media frame type code from type and subtype bytes, or -1.
    static int get_frame_type(const unsigned char* buf, int len);

    struct Image;

private:
    std::unique_ptr<Image> m_impl;
};

static_assert(sizeof(CQVFrame::PVVideoInfo) == 28 && offsetof(CQVFrame::PVVideoInfo, videoFlag) == 4 &&
                  offsetof(CQVFrame::PVVideoInfo, frameLen) == 8 && offsetof(CQVFrame::PVVideoInfo, reserved) == 12,
              "PVVideoInfo layout");

} // namespace Corvalent
} // namespace Norvi
