// Private frame builder and the accepted-magic list.
#include "Corvalent/StreamParser/PVFrame.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "Corvalent/StreamParser/QvframeModify.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Component.h"
#include "Ostrel/Time.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Builds private frames laid out as a 24-byte header, extension items, payload and an 8-byte
// trailer, and keeps the process-wide list of magics accepted at the front of a frame. Setters
// fill a prepared image; SetLength then fixes the extension and total lengths from the settings,
// and Make writes header, items and trailer around a payload the caller has already placed in the
// buffer. Settings that change the item set must come before SetLength, and the frame type before
// SetQVType and SetSubType. Writers of the magic list take a lock, while readers go through
// atomics.
constexpr uint32_t magicWord(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24);
}
// The first letter sits in the low byte, giving 0x4D4C4F54, so the word equals what loadLe32 reads
// from the bytes T, O, L, M.
constexpr uint32_t kTolm = magicWord('T', 'O', 'L', 'M');

// Each entry is one word, so a reader never sees half of a replaced magic;
// the count is published after the entry it covers.
std::atomic<uint32_t> g_magics[CQVFrame::kMaxMagics] = {kTolm};
// Entries 0 to count - 1 are valid. The count starts at 1 for the built-in magic and only grows,
// so a reader may use an older count without harm.
std::atomic<int> g_magicCount{1};
// Serialises the two writers of the list; CheckFrameHeadFlag does not take it.
std::mutex g_magicLock;

constexpr unsigned char kTypeAudio = 0xF0;
constexpr unsigned char kTypeAssist = 0xF1;
constexpr unsigned char kTypeJpeg = 0xFB;
constexpr unsigned char kTypeP = 0xFC;
constexpr unsigned char kTypeKey = 0xFD;
constexpr unsigned char kTypeB = 0xFE;

} // namespace

// The frame image: ready-made header, item and trailer images that Make copies.
struct CQVFrame::Image {
    // Bytes 0-3 magic, 4 type, 5 sub type, 6 channel, 8-11 sequence, 12-15 total length, 16-19
    // packed time, 20-21 pts, 22 extension length, 23 byte sum. Numbers are little-endian.
    unsigned char header[24] = {};
    unsigned char item81[4] = {0x81, 0, 0, 0};           // tag, byte 1, encode type, frame rate
    unsigned char item82[8] = {0x82, 0, 0, 0, 0, 0, 0, 0};  // tag, codec, 0, 0, width, height
    unsigned char item83[4] = {0x83, 0, 0, 0};           // tag, channels, encode type, rate code
    unsigned char item88[8] = {0x88, 0, 0, 0, 0, 0, 0, 0};  // tag, payload check, 0, 0, 0
    // Bytes 0-3 are derived from the magic, bytes 4-7 repeat the total frame length of the header.
    unsigned char trailer[8] = {};
    // Kept from SetLength because Make needs it to place the trailer and to sum the payload.
    uint32_t payloadLen = 0;
    unsigned char item96[4] = {0x96, 0, 0, 0};  // tag, track count, track index, 0
    // 0 makes the frame carry item 0x88 with the payload sum; another value leaves those 8 bytes
    // out.
    int optimizing = 0;
    unsigned char itemB1[4] = {0xB1, 0, 0, 0};  // tag, on-screen-display reserve length, 0, 0
    bool msFlag = false;
    unsigned char itemA0[4] = {0xA0, 0, 0, 0};  // tag, 0, milliseconds
    bool errorFlag = false;
    unsigned char itemA1[4] = {0xA1, 0, 0, 0};  // tag, error state, 0, 0

    uint16_t width() const { return loadLe16(item82 + 4); }
    uint16_t height() const { return loadLe16(item82 + 6); }
    // Item 0x80 carries the size in units of 8, so only small multiples of 8 fit it.
    bool smallPicture() const {
        // The limit is 2048 because 2048 / 8 = 256 no longer fits a byte. 1920x1080 gives 240 and
        // 135 and is small; 1366x768 is not, since 1366 % 8 is 6.
        return width() < 2048 && height() < 2048 && width() % 8 == 0 && height() % 8 == 0;
    }
    // Extension length of the items Make writes for the current settings.
    int extensionLength() const {
        // This must count exactly what Make writes. A 1920x1080 key frame without optional items
        // but with the payload sum takes 4 + 4 + 8 = 16 bytes.
        int ext = 0;
        const unsigned char type = header[4];
        if (type == kTypeKey || type == kTypeJpeg)
            ext = smallPicture() ? 8 : 12;
        else if (type == kTypeAudio)
            ext = 8;
        if (msFlag) ext += 4;
        if (errorFlag) ext += 4;
        // The reserve length covers the whole 0xB1 item, tag included, so it is added as it stands
        // and only for key frames. With a large reserve the sum can pass 255, which SetLength
        // refuses.
        if (itemB1[1] != 0 && type == kTypeKey) ext += itemB1[1];
        if (optimizing == 0) ext += 8;
        return ext;
    }
};

// A failed allocation in the constructor leaves m_impl null, so the accessors pass through this
// check. Void methods give no argument and just return, leaving output parameters untouched; the
// others give their failure value.
#define CQV_IMAGE_OR_RETURN(...)                              \
    do {                                                      \
        if (!m_impl) {                                        \
            CV_LOG(LOG_ERR, "[%p], invalid param\n", this);   \
            return __VA_ARGS__;                               \
        }                                                     \
    } while (0)

// The magic is copied here once, so a later SetFrameHeadFlag changes builders created afterwards
// and not this one.
CQVFrame::CQVFrame() : m_impl(new (std::nothrow) Image) {
    if (!m_impl) {
        CV_LOG(LOG_ERR, "[%p], m_impl is NULL \n", this);
        return;
    }
    Image& im = *m_impl;
    const uint32_t magic = g_magics[0].load(std::memory_order_acquire);
    storeLe32(im.header, magic);
    // Adding 0x20 turns capital letters into small ones, so TOLM at the front is matched by tolm
    // in the trailer. The cast wraps sums above 255.
    for (int i = 0; i < 4; ++i) im.trailer[i] = static_cast<unsigned char>(im.header[i] + 0x20);

    // Without such a component the defaults stay: no reserve for the display item, no millisecond
    // item and no error item.
    Component::TComPtr<IQvframeModify> modify =
        Component::createComponentObject<IQvframeModify>(IQvframeModify::interfaceName(), this);
    if (modify) {
        unsigned char osd = 0;
        modify->getOsdConfig(osd);
        im.itemB1[1] = osd;
        im.msFlag = modify->GetMsFlag();
        im.errorFlag = modify->GetFrameErrorFlag();
    }
}

CQVFrame::~CQVFrame() { delete m_impl; }

void CQVFrame::SetChannelID(unsigned char channel) {
    CQV_IMAGE_OR_RETURN();
    m_impl->header[6] = channel;
}

void CQVFrame::GetChannelID(unsigned char& channel) {
    CQV_IMAGE_OR_RETURN();
    channel = m_impl->header[6];
}

// Unknown values store type 0, which GetFrameType returns as 0. The sub type is overwritten here
// as well, so SetSubType has to follow this call to take effect.
void CQVFrame::SetFrameType(unsigned char type) {
    CQV_IMAGE_OR_RETURN();
    unsigned char t = 0, sub = 0;
    switch (type) {
        case 'I': t = kTypeKey; break;
        case 'P': t = kTypeP; break;
        case 'B': t = kTypeB; break;
        case 'J': t = kTypeJpeg; break;
        case 'A': t = kTypeAudio; break;
        case 'W': t = kTypeAssist; break;
        // The assist letters share one type byte and differ in the sub type alone, so GetFrameType
        // gives 'W' for 'G' and 's' too.
        case 'G': t = kTypeAssist, sub = 10; break;
        case 's': t = kTypeAssist, sub = 12; break;
        // Values 1 and 2 are key and P frames with sub type 1. The static get_frame_type turns
        // them back into 1 and 2, whereas GetFrameType reports 'I' and 'P'.
        case 1: t = kTypeKey, sub = 1; break;
        case 2: t = kTypeP, sub = 1; break;
        default: break;
    }
    m_impl->header[4] = t;
    m_impl->header[5] = sub;
}

void CQVFrame::GetFrameType(unsigned char& type) {
    CQV_IMAGE_OR_RETURN();
    switch (m_impl->header[4]) {
        case kTypeAudio: type = 'A'; break;
        case kTypeAssist: type = 'W'; break;
        case kTypeJpeg: type = 'J'; break;
        case kTypeP: type = 'P'; break;
        case kTypeKey: type = 'I'; break;
        case kTypeB: type = 'B'; break;
        default: type = 0; break;
    }
}

void CQVFrame::SetFrameSeq(unsigned int seq) {
    CQV_IMAGE_OR_RETURN();
    storeLe32(m_impl->header + 8, seq);
}

void CQVFrame::GetFrameSeq(unsigned int& seq) {
    CQV_IMAGE_OR_RETURN();
    seq = loadLe32(m_impl->header + 8);
}

void CQVFrame::SetFramePts(unsigned short pts) {
    CQV_IMAGE_OR_RETURN();
    storeLe16(m_impl->header + 20, pts);
}

void CQVFrame::GetFramePts(unsigned short& pts) {
    CQV_IMAGE_OR_RETURN();
    pts = loadLe16(m_impl->header + 20);
}

void CQVFrame::SetFrameCodec(int codec) {
    CQV_IMAGE_OR_RETURN();
    // Only the low 8 bits are kept. Make copies this byte into item 0x80 too when the picture is
    // small.
    m_impl->item82[1] = static_cast<unsigned char>(codec);
}

void CQVFrame::GetFrameCodec(int& codec) {
    CQV_IMAGE_OR_RETURN();
    codec = m_impl->item82[1];
}

void CQVFrame::SetFrameUtc(unsigned long long seconds) { SetFrameUtc(seconds, true); }

void CQVFrame::SetFrameUtc(unsigned long long seconds, bool flag) {
    CQV_IMAGE_OR_RETURN();
    Ostrel::CTime t(static_cast<uint64_t>(seconds), flag);
    // The year keeps 6 bits: years outside 2000..2063 wrap by multiples of 64.
    const uint32_t year = static_cast<uint32_t>(t.getYear() - 2000);
    // From the low bit up: 6 bits of second, 6 of minute, 5 of hour, 5 of day, 4 of month and 6 of
    // year. 2024-03-05 10:20:30 packs to 0x60CAA51E.
    const uint32_t packed = (static_cast<uint32_t>(t.getSecond()) & 0x3F) |
                            ((static_cast<uint32_t>(t.getMinute()) & 0x3F) << 6) |
                            ((static_cast<uint32_t>(t.getHour()) & 0x1F) << 12) |
                            ((static_cast<uint32_t>(t.getDay()) & 0x1F) << 17) |
                            ((static_cast<uint32_t>(t.getMonth()) & 0x0F) << 22) | ((year & 0x3F) << 26);
    storeLe32(m_impl->header + 16, packed);
}

void CQVFrame::GetFrameUtc(unsigned long long& seconds) {
    CQV_IMAGE_OR_RETURN();
    const uint32_t v = loadLe32(m_impl->header + 16);
    // Undoes the packing of SetFrameUtc field by field; the year comes back as an offset from
    // 2000.
    Ostrel::CTime t(static_cast<int>(v >> 26) + 2000, static_cast<int>((v >> 22) & 0x0F),
                    static_cast<int>((v >> 17) & 0x1F), static_cast<int>((v >> 12) & 0x1F),
                    static_cast<int>((v >> 6) & 0x3F), static_cast<int>(v & 0x3F));
    seconds = t.makeTime();
}

// The size decides between the 4-byte item 0x80 and the 8-byte item 0x82. A change after SetLength
// can alter the extension length, and Make then refuses the frame.
void CQVFrame::SetFrameRes(unsigned short width, unsigned short height) {
    CQV_IMAGE_OR_RETURN();
    storeLe16(m_impl->item82 + 4, width);
    storeLe16(m_impl->item82 + 6, height);
}

void CQVFrame::GetFrameRes(unsigned short& width, unsigned short& height) {
    CQV_IMAGE_OR_RETURN();
    width = m_impl->width();
    height = m_impl->height();
}

void CQVFrame::SetFrameRate(unsigned char rate) {
    CQV_IMAGE_OR_RETURN();
    m_impl->item81[3] = rate;
}

void CQVFrame::GetFrameRate(unsigned char& rate) {
    CQV_IMAGE_OR_RETURN();
    rate = m_impl->item81[3];
}

void CQVFrame::SetQVType(int type) {
    CQV_IMAGE_OR_RETURN();
    // The encode type lives in a different item for audio, so the frame type must be set first.
    // Changing the type later leaves the value in the item of the old one.
    if (m_impl->header[4] == kTypeAudio)
        m_impl->item83[2] = static_cast<unsigned char>(type);
    else
        m_impl->item81[2] = static_cast<unsigned char>(type);
}

void CQVFrame::GetQVType(int& type) {
    CQV_IMAGE_OR_RETURN();
    type = m_impl->header[4] == kTypeAudio ? m_impl->item83[2] : m_impl->item81[2];
}

void CQVFrame::SetSubType(int subType) {
    CQV_IMAGE_OR_RETURN();
    m_impl->header[5] = static_cast<unsigned char>(subType);
}

void CQVFrame::SetFrameMs(int ms) {
    CQV_IMAGE_OR_RETURN();
    // Values outside 0..65535 wrap to 16 bits. The item goes out only when msFlag was set at
    // construction.
    storeLe16(m_impl->itemA0 + 2, static_cast<uint16_t>(ms));
}

void CQVFrame::SetAudioParams(unsigned char channels, unsigned char rateCode) {
    CQV_IMAGE_OR_RETURN();
    m_impl->item83[1] = channels;
    m_impl->item83[3] = rateCode;
}

void CQVFrame::GetAudioParams(unsigned char& channels, unsigned char& rateCode) {
    CQV_IMAGE_OR_RETURN();
    channels = m_impl->item83[1];
    rateCode = m_impl->item83[3];
}

void CQVFrame::SetAudioChannel(unsigned char trackCount, unsigned char trackIndex) {
    CQV_IMAGE_OR_RETURN();
    m_impl->item96[1] = trackCount;
    m_impl->item96[2] = trackIndex;
}

// Switching between zero and nonzero changes the extension length by 8, so it has to be settled
// before SetLength.
int CQVFrame::setOptimizingFlag(int flag) {
    CQV_IMAGE_OR_RETURN(-1);
    m_impl->optimizing = flag;
    return 0;
}

void CQVFrame::SetFrameErrorState(bool error) {
    CQV_IMAGE_OR_RETURN();
    m_impl->itemA1[1] = error ? 1 : 0;
}

bool CQVFrame::GetMsFlag() {
    CQV_IMAGE_OR_RETURN(false);
    return m_impl->msFlag;
}

bool CQVFrame::GetFrameErrorFlag() {
    CQV_IMAGE_OR_RETURN(false);
    return m_impl->errorFlag;
}

// Returns the total frame length and gives in headLen the offset where the payload belongs. With
// an extension of 16 and a payload of 1000, headLen is 40 and the total 1048.
int CQVFrame::SetLength(int payloadLen, int& headLen) {
    CQV_IMAGE_OR_RETURN(-1);
    Image& im = *m_impl;
    const int ext = im.extensionLength();
    const int head = kHeaderLen + ext;
    // The limit is moved to the right-hand side so that the addition below cannot overflow an int.
    if (payloadLen < 0 || payloadLen > INT_MAX - head - kTrailerLen) {
        CV_LOG(LOG_ERR, "[%p], invalid payload length: %d \n", this, payloadLen);
        return -1;
    }
    headLen = head;
    const int total = head + payloadLen + kTrailerLen;
    // The extension length has a single header byte. On this failure headLen is already set, but
    // the lengths in the image stay as they were.
    if (ext > 255) {
        CV_LOG(LOG_ERR, "[%p], expand_len: %d is too long \n", this, ext);
        return -1;
    }
    im.header[22] = static_cast<unsigned char>(ext);
    storeLe32(im.header + 12, static_cast<uint32_t>(total));
    storeLe32(im.trailer + 4, static_cast<uint32_t>(total));
    im.payloadLen = static_cast<uint32_t>(payloadLen);
    return total;
}

// The payload must already lie at the offset SetLength reported, because its sum is read from the
// buffer. Returns that offset, or -1 with nothing written.
int CQVFrame::Make(unsigned char* buffer, int len) {
    CQV_IMAGE_OR_RETURN(-1);
    Image& im = *m_impl;
    // Zero here means that SetLength has not yet succeeded on this builder.
    const uint32_t total = loadLe32(im.header + 12);
    const int ext = im.extensionLength();
    const int head = kHeaderLen + ext;
    // The items written must be the ones SetLength counted, or the trailer
    // would land outside the frame.
    if (total == 0 || ext != im.header[22] ||
        static_cast<uint64_t>(total) != static_cast<uint64_t>(head) + im.payloadLen + kTrailerLen) {
        CV_LOG(LOG_ERR, "[%p], frame head does not match SetLength, ext len:%d, set:%d, frame len:%u \n", this, ext,
               im.header[22], total);
        return -1;
    }
    if (!buffer || len < 0 || static_cast<uint32_t>(len) < total) {
        CV_LOG(LOG_ERR, "[%p], buffer too small, buf:%p, len:%d, frame len:%u \n", this, static_cast<void*>(buffer),
               len, total);
        return -1;
    }

    // The sum covers the 23 bytes before it, so it is taken after the last header field is final.
    im.header[23] = bytesum8(im.header, 23);
    std::memcpy(buffer, im.header, kHeaderLen);
    unsigned char* p = buffer + kHeaderLen;
    const unsigned char type = im.header[4];
    if (type == kTypeKey || type == kTypeJpeg) {
        std::memcpy(p, im.item81, 4), p += 4;
        if (im.smallPicture()) {
            // Built in place from item 0x82: the codec byte, then width and height in units of 8.
            p[0] = 0x80;
            p[1] = im.item82[1];
            p[2] = static_cast<unsigned char>(im.width() / 8);
            p[3] = static_cast<unsigned char>(im.height() / 8);
            p += 4;
        } else {
            std::memcpy(p, im.item82, 8), p += 8;
        }
    } else if (type == kTypeAudio) {
        std::memcpy(p, im.item83, 4), p += 4;
        std::memcpy(p, im.item96, 4), p += 4;
    }
    if (im.msFlag) std::memcpy(p, im.itemA0, 4), p += 4;
    if (im.errorFlag) std::memcpy(p, im.itemA1, 4), p += 4;
    const int osd = im.itemB1[1];
    if (osd != 0 && type == kTypeKey) {
        // At most the first 4 bytes come from the item and the rest is zeroed: a reserve of 20
        // writes 4 + 16 zeros, a reserve of 2 just the tag and the length.
        const int image = osd < 4 ? osd : 4;
        std::memcpy(p, im.itemB1, static_cast<size_t>(image));
        std::memset(p + image, 0, static_cast<size_t>(osd - image));
        p += osd;
    }
    if (im.optimizing == 0) {
        // The sum covers the payload alone, so the items written before it do not affect it.
        storeLe32(im.item88 + 1, wordsum32(buffer + head, im.payloadLen));
        im.item88[5] = im.item88[6] = im.item88[7] = 0;
        std::memcpy(p, im.item88, 8), p += 8;
    }
    std::memcpy(buffer + head + im.payloadLen, im.trailer, kTrailerLen);
    return head;
}

int CQVFrame::Parse(unsigned char*, int, int&) { return 0; }

// Replaces the first list entry, the magic new builders use. The built-in TOLM stays accepted
// because CheckFrameHeadFlag compares it separately.
int CQVFrame::SetFrameHeadFlag(unsigned char* magic, int len) {
    if (!magic || len < 4) {
        CV_LOG(LOG_ERR, "param is error, buf:%p, len:%d\n", static_cast<void*>(magic), len);
        return -1;
    }
    std::lock_guard<std::mutex> g(g_magicLock);
    CV_LOG(LOG_INFO, "SetFrameHeadFlag:%.4s\n", reinterpret_cast<const char*>(magic));
    g_magics[0].store(loadLe32(magic), std::memory_order_release);
    return 0;
}

// Adds a magic that readers accept but builders do not use. One already listed succeeds without
// taking a slot; a full list is refused before that comparison.
int CQVFrame::ExtendStreamHead(unsigned char* magic, int len) {
    std::lock_guard<std::mutex> g(g_magicLock);
    const int count = g_magicCount.load(std::memory_order_relaxed);
    if (!magic || len < 4 || count >= kMaxMagics) {
        CV_LOG(LOG_ERR, "param is error, buf:%p, len:%d, extend head num:%d\n", static_cast<void*>(magic), len, count);
        return -1;
    }
    const uint32_t word = loadLe32(magic);
    for (int i = 0; i < count; ++i)
        if (g_magics[i].load(std::memory_order_relaxed) == word) return 0;
    // The entry is stored first and the count released after it, so a reader that sees the new
    // count also sees the word.
    g_magics[count].store(word, std::memory_order_relaxed);
    g_magicCount.store(count + 1, std::memory_order_release);
    CV_LOG(LOG_INFO, "Extend stream:%.4s, num:%d\n", reinterpret_cast<const char*>(magic), count + 1);
    return 0;
}

int CQVFrame::CheckFrameHeadFlag(const unsigned char* buf, int len, bool report) {
    if (!buf || len < 4) {
        CV_LOG(LOG_ERR, "param is error, buf:%p, len:%d\n", static_cast<const void*>(buf), len);
        return -1;
    }
    const uint32_t word = loadLe32(buf);
    if (word == kTolm) return 0;
    const int count = g_magicCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
        if (g_magics[i].load(std::memory_order_acquire) == word) return 0;
    // The flag silences the mismatch message alone; bad arguments are logged in either case.
    if (report)
        CV_LOG(LOG_ERR, "this is not private frame header! hdr: %c, %c, %c, %c\n", buf[0], buf[1], buf[2], buf[3]);
    return -1;
}

} // namespace Corvalent
} // namespace Norvi
