// Static readers of private frames lying in a buffer, and the item walker
// they rest on. Frames come from hosts and from the network: every length
// field is checked against the bytes given before it is used.
#include <cstring>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/PVFrameInternal.h"
#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

namespace {

// Reads type, sub type, lengths and extension items out of a finished private frame without
// building an object. The item readers share one walker, which checks magic and lengths, then
// steps from item to item until the wanted tag turns up and copies its fields out. The whole-frame
// readers use the same length check before they trust the header's extension byte. A frame must be
// given exactly, because its stored total has to equal the length passed in.
constexpr int kHeader = CQVFrame::kHeaderLen;
constexpr int kTrailer = CQVFrame::kTrailerLen;
constexpr unsigned char kTypeAudio = 0xF0;


// The header (len >= 24 checked by the caller) must describe exactly the
// bytes given: total length equal to len, and header, extension run and
// trailer within it, so the body length is not negative.
bool lengthsFit(const unsigned char* buf, int len) {
    const uint32_t total = loadLe32(buf + 12);
    // The extension byte is at most 255, so the head is at most 279 and the sums here cannot
    // overflow.
    const int head = kHeader + buf[22];
    if (total != static_cast<uint32_t>(len) || head + kTrailer > len) {
        CV_LOG(LOG_ERR, "private frame length error, len:%d, frame len:%u, head len:%d\n", len, total, head);
        return false;
    }
    return true;
}

// Bytes the walker reads of a wanted item; 0 for tags it never finds.
int wantedSize(unsigned char tag, bool audio) {
    // The size is checked before copyOut runs, so it must cover the highest byte copyOut reads for
    // that tag. Item 0x81 gives 0 in audio frames, which makes the walker step over it.
    switch (tag) {
        case 0x80: case 0x83: case 0xA0: return 4;
        case 0x81: return audio ? 0 : 4;
        case 0x82: return 8;
        case 0xBF: return 24;
        default: return 0;
    }
}

// The caller must pass an out object of the type that belongs to the tag. Fields an item does not
// carry are left alone, so several calls can fill one PVVideoInfo.
void copyOut(const unsigned char* frame, const unsigned char* item, void* out) {
    switch (item[0]) {
        case 0x80: {
            auto* info = static_cast<CQVFrame::PVVideoInfo*>(out);
            // Undoes the division by 8 of the small-picture item: 240 becomes 1920. The largest
            // value, 255 * 8 = 2040, fits 16 bits.
            info->width = static_cast<uint16_t>(item[2] * 8);
            info->height = static_cast<uint16_t>(item[3] * 8);
            break;
        }
        case 0x81: {
            auto* info = static_cast<CQVFrame::PVVideoInfo*>(out);
            info->videoFlag = item[1];
            info->encType = item[2];
            info->frameRate = item[3];
            // The frame length comes from the header, which is why the frame is passed along with
            // the item.
            info->frameLen = loadLe32(frame + 12);
            break;
        }
        case 0x82: {
            auto* info = static_cast<CQVFrame::PVVideoInfo*>(out);
            info->width = loadLe16(item + 4);
            info->height = loadLe16(item + 6);
            break;
        }
        case 0x83: *static_cast<int*>(out) = item[2]; break;
        case 0xA0: *static_cast<unsigned short*>(out) = loadLe16(item + 2); break;
        case 0xBF: {
            auto* crr = static_cast<CRR_Info*>(out);
            crr->first = loadLe16(item + 4);
            crr->second = loadLe16(item + 6);
            crr->bytes[0] = item[8];
            crr->bytes[1] = item[9];
            crr->bytes[2] = item[11];
            break;
        }
        default: break;
    }
}

} // namespace

// Length of the item at item[0], with left bytes of the extension run from
// there on; -1 for an unsupported tag, a zero length or a length field
// outside the run.
int privateFrameItemLength(const unsigned char* item, int left, bool logUnsupported) {
    // The caller guarantees at least one byte; cases that read further check left first.
    const unsigned char tag = item[0];
    int n = -1;
    switch (tag) {
        case 0x80: case 0x81: case 0x83: case 0x85: case 0x89: case 0x8B: case 0x94: case 0x96: case 0x98:
            n = 4;
            break;
        case 0x82: case 0x84: case 0x88: case 0x8A: case 0x90: case 0x91: case 0x92: case 0x93: case 0x95:
        case 0x9A: case 0x9B:
            n = 8;
            break;
        case 0x8C:
            if (left < 2) return -1;
            n = item[1];
            break;
        case 0x97:
            if (left < 2) return -1;
            // A count of 3 entries gives 8 + 48 = 56 bytes.
            n = 8 + 16 * item[1];
            break;
        case 0x99:
            if (left < 3) return -1;
            // Two counts multiply: 2 and 3 give 8 + 96 = 104 bytes. Even 255 times 255 stays far
            // below the int limit.
            n = 8 + 16 * item[1] * item[2];
            break;
        case 0x9C:
            if (left < 6) return -1;
            n = 8 + loadLe16(item + 4);
            break;
        case 0xBF:
            n = 24;
            break;
        default:
            // Tags 0xA0-0xAF are 4 bytes long, while 0xB0-0xFE carry their whole length in byte 1;
            // 0xBF was already taken above with its fixed 24 bytes.
            if (tag >= 0xA0 && tag <= 0xAF) {
                n = 4;
            } else if (tag >= 0xB0 && tag <= 0xFE) {
                if (left < 2) return -1;
                n = item[1];
            } else {
                if (logUnsupported) CV_LOG(LOG_ERR, "parse Frame ExtHead error, unsupport exthead 0x%x \n", tag);
                return -1;
            }
            break;
    }
    // Zero is refused because the walker would stand still on it. A length beyond left is returned
    // as it is and ends the walker's loop.
    return n > 0 ? n : -1;
}

int get_ext_head_value(const unsigned char* buf, int len, unsigned char tag, void* out) {
    if (!buf) {
        CV_LOG(LOG_ERR, "invalid param!\n");
        return -1;
    }
    if (len < kHeader) {
        CV_LOG(LOG_ERR, "len is to short!,len=%d\n", len);
        return -1;
    }
    const int extLen = buf[22];
    // A frame without extension has nothing to find, so this returns quietly before the magic is
    // looked at.
    if (extLen == 0) return -1;
    if (CQVFrame::CheckFrameHeadFlag(buf, len, true) != 0) {
        CV_LOG(LOG_ERR, "invalid private frame header tag \n");
        return -1;
    }
    if (!lengthsFit(buf, len)) return -1;

    // From here on every read lies inside the extension run, which lies inside buf.
    const unsigned char* ext = buf + kHeader;
    const bool audio = buf[4] == kTypeAudio;
    const int need = wantedSize(tag, audio);
    // With items 0x81, 0x80 and 0x88 of 4, 4 and 8 bytes, a search for 0x80 steps once and matches
    // at offset 4.
    for (int p = 0; p < extLen;) {
        const unsigned char* item = ext + p;
        const int left = extLen - p;
        // A cut-off video or audio item fails the walk even when another tag is wanted.
        if (item[0] == 0x81 && !audio && left < 4) {
            CV_LOG(LOG_ERR, "parseVideoInfo error len:%d\n", len);
            return -1;
        }
        if (item[0] == 0x83 && left < 4) {
            CV_LOG(LOG_ERR, "parseAudioInfo error len:%d\n", len);
            return -1;
        }
        // The first item with the tag wins. A tag without a known size is stepped over like the
        // others and ends in -1.
        if (item[0] == tag && need > 0) {
            if (left < need) {
                CV_LOG(LOG_ERR, "parserInfo error len:%d\n", len);
                return -1;
            }
            // A null out turns the call into a test for presence.
            if (out) copyOut(buf, item, out);
            return 0;
        }
        const int step = privateFrameItemLength(item, left, true);
        if (step < 0) return -1;
        p += step;
    }
    return -1;
}

// Returns 0 both for foreign data and for a refused private frame; dataLen tells them apart,
// holding the full length in the first case and 0 in the second. A good frame of 1048 bytes with
// an extension of 16 gives 40 and 1000.
int CQVFrame::GetHeaderLength(unsigned char* buf, int len, int& dataLen) {
    dataLen = len;
    if (!buf || len < 0) {
        if (len < 0) dataLen = 0;
        return 0;
    }
    // Without a private magic the whole buffer is data.
    if (CheckFrameHeadFlag(buf, len, true) != 0) return 0;
    // A private frame that is refused has no usable body either.
    dataLen = 0;
    if (len < kHeader) {
        CV_LOG(LOG_ERR, "len is to short!,len=%d\n", len);
        return 0;
    }
    if (!lengthsFit(buf, len)) return 0;
    const int head = kHeader + buf[22];
    dataLen = len - head - kTrailer;
    return head;
}

int CQVFrame::GetAssistFrameSubType(unsigned char* buf, int len) {
    // This check also turns away a null buffer and fewer than 4 bytes, so the header reads below
    // it have a buffer.
    if (CheckFrameHeadFlag(buf, len, true) != 0) {
        CV_LOG(LOG_ERR, "invalid private frame header tag \n");
        return -1;
    }
    if (len < kHeader) {
        CV_LOG(LOG_ERR, "len is to short!,len=%d\n", len);
        return -1;
    }
    if (!lengthsFit(buf, len)) return -1;
    if (buf[4] != 0xF1) {
        CV_LOG(LOG_ERR, "this is not assist frame!\n");
        return -1;
    }
    return buf[5];
}

int CQVFrame::GetFrameEnc(const unsigned char* buf, int len) {
    PVVideoInfo info;
    // Item 0x81 is not found in audio frames, so those fall through to item 0x83.
    if (get_ext_head_value(buf, len, 0x81, &info) == 0) return info.encType;
    int audioType = 0;
    if (get_ext_head_value(buf, len, 0x83, &audioType) == 0) return audioType;
    return -1;
}

int CQVFrame::get_frame_ms(const unsigned char* buf, int len, unsigned short& ms) {
    return get_ext_head_value(buf, len, 0xA0, &ms);
}

int CQVFrame::get_frame_crr_info(const unsigned char* buf, int len, CRR_Info& info) {
    return get_ext_head_value(buf, len, 0xBF, &info);
}

int CQVFrame::get_frame_video_info(const unsigned char* buf, int len, PVVideoInfo& info) {
    int result = 0;
    // The size comes from item 0x80 if present, otherwise from 0x82, matching the choice Make
    // takes.
    if (get_ext_head_value(buf, len, 0x80, &info) != 0 && get_ext_head_value(buf, len, 0x82, &info) != 0) {
        CV_LOG(LOG_ERR, "parser stream failed, not find image type.\n");
        result = -1;
    }
    // Tried even when the size was missing, so info may be partly filled when -1 comes back.
    if (get_ext_head_value(buf, len, 0x81, &info) != 0) {
        CV_LOG(LOG_ERR, "parser stream failed, not find video type.\n");
        result = -1;
    }
    return result;
}

// The magic is not compared here; the length fields alone decide whether the type byte is used.
int CQVFrame::get_frame_type(const unsigned char* buf, int len) {
    if (!buf) return -1;
    if (len < kHeader) {
        CV_LOG(LOG_ERR, "len is to short!,len=%d\n", len);
        return -1;
    }
    if (!lengthsFit(buf, len)) return -1;
    const unsigned char sub = buf[5];
    switch (buf[4]) {
        case 0xF0: return 'A';
        case 0xF1:
            switch (sub) {
                case 0: return 'M';
                case 5: return 'X';
                case 6: return 'W';
                case 9: return 'D';
                case 28: return 'L';
                default: return 'X';
            }
        // JPEG frames are reported as 'I', the same as plain key frames.
        case 0xFB: return 'I';
        // Sub types 1 and 2 of a P frame come back as the numbers 2 and 4 instead of a letter.
        case 0xFC: return sub == 1 ? 2 : sub == 2 ? 4 : 'P';
        case 0xFD: return sub == 1 ? 1 : 'I';
        case 0xFE: return 'B';
        default: return -1;
    }
}

} // namespace Corvalent
} // namespace Norvi
