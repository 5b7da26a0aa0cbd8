#include "RtpSendParam.h"

#include <cstdlib>
#include <cstring>

#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

TRtpSendParam::TRtpSendParam()
    : encType(0),
      pt(0),
      init_seq(random_uint16()),
      init_ts(random_uint32()),
      ssrc(random_uint32()),
      hz(90000),
      extFlags(0),
      init_relative_pts(0),
      initRelativePtsValid(0),
      firstFrameMark(0),
      realType(0),
      extraData(nullptr),
      extraDataLen(0),
      extraDataOwned(0) {}

TRtpSendParam::TRtpSendParam(uint32_t encType_, uint8_t pt_, uint16_t initSeq, uint32_t initTs, uint32_t ssrc_,
                             uint32_t hz_, uint32_t extFlags_, int32_t extraDataLen_, const unsigned char* extraData_,
                             uint64_t initRelativePts, uint8_t initRelativePtsValid_, uint8_t firstFrameMark_,
                             uint8_t realType_)
    : encType(encType_),
      pt(pt_),
      init_seq(initSeq),
      init_ts(initTs),
      ssrc(ssrc_),
      hz(hz_),
      extFlags(extFlags_),
      init_relative_pts(initRelativePts),
      initRelativePtsValid(initRelativePtsValid_),
      firstFrameMark(firstFrameMark_),
      realType(realType_),
      extraData(nullptr),
      extraDataLen(0),
      extraDataOwned(0) {
    if (extraData_ && extraDataLen_ >= 1) {
        extraData = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(extraDataLen_)));
        if (extraData) {
            std::memcpy(extraData, extraData_, static_cast<size_t>(extraDataLen_));
            extraDataLen = extraDataLen_;
            extraDataOwned = 1;
        }
    }
}

TRtpSendParam::~TRtpSendParam() { releaseExtra(); }

TRtpSendParam::TRtpSendParam(const TRtpSendParam& other) : extraData(nullptr), extraDataLen(0), extraDataOwned(0) {
    copyFrom(other);
}

TRtpSendParam& TRtpSendParam::operator=(const TRtpSendParam& other) {
    if (this != &other) {
        releaseExtra();
        copyFrom(other);
    }
    return *this;
}

void TRtpSendParam::releaseExtra() {
    if (extraData && extraDataOwned) std::free(extraData);
    extraData = nullptr;
    extraDataLen = 0;
    extraDataOwned = 0;
}

void TRtpSendParam::copyFrom(const TRtpSendParam& o) {
    encType = o.encType;
    pt = o.pt;
    init_seq = o.init_seq;
    init_ts = o.init_ts;
    ssrc = o.ssrc;
    hz = o.hz;
    extFlags = o.extFlags;
    init_relative_pts = o.init_relative_pts;
    initRelativePtsValid = o.initRelativePtsValid;
    firstFrameMark = o.firstFrameMark;
    realType = o.realType;
    extraData = nullptr;
    extraDataLen = 0;
    extraDataOwned = 0;
    if (o.extraData && o.extraDataOwned) {
        if (o.extraDataLen >= 1) {
            extraData = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(o.extraDataLen)));
            if (extraData) {
                std::memcpy(extraData, o.extraData, static_cast<size_t>(o.extraDataLen));
                extraDataLen = o.extraDataLen;
                extraDataOwned = 1;
            }
        }
    } else {
        extraData = o.extraData;
        extraDataLen = o.extraDataLen;
    }
}

int TRtpSendParam::setExtraData(unsigned char* data, int len, uint8_t owned) {
    if (extraData && extraDataOwned) {
        CV_LOG(LOG_ERR, "[%p], args invalid \n", static_cast<void*>(this));
        return -1;
    }
    extraData = data;
    extraDataLen = len;
    extraDataOwned = owned;
    return 0;
}

// ---- pack list ----

int expand_list(RtpPackNode* node) {
    if (!node) return -1;
    auto* block = static_cast<RtpPackNode*>(std::calloc(kPackNodesPerBlock, sizeof(RtpPackNode)));
    if (!block) return -1;
    for (int i = 0; i + 1 < kPackNodesPerBlock; ++i) block[i].next = &block[i + 1];
    block[kPackNodesPerBlock - 1].next = node->next;
    block[kPackNodesPerBlock - 1].block = block;
    node->next = block;
    return 0;
}

void freePackList(RtpPackNode* node) {
    if (!node) return;
    std::free(node->iov);
    node->iov = nullptr;
    node->iov_cap = 0;
    node->iov_count = 0;
    RtpPackNode* n = node->next;
    node->next = nullptr;
    while (n) {
        RtpPackNode* next = n->next;
        std::free(n->iov);
        // The block pointer sits on the block's last node: every node of it has been visited.
        if (n->block) std::free(n->block);
        n = next;
    }
}

void resetPackNode(RtpPackNode* node) {
    if (!node) return;
    node->ext_head_len = 0;
    node->head_len = 0;
    if (node->iov && node->iov_count > 0) std::memset(node->iov, 0, sizeof(PackIov) * static_cast<size_t>(node->iov_count));
    node->payload = nullptr;
    node->payload_len = 0;
}

void resetPackList(RtpPackNode* head) {
    if (!head) return;
    for (RtpPackNode* n = head->next; n; n = n->next) resetPackNode(n);
}

int getPackLen(const RtpPackNode* node) {
    if (!node) return 0;
    int len = node->ext_head_len + node->head_len;
    for (int i = 0; i < node->iov_count && node->iov; ++i) {
        if (node->iov[i].len < 1) break;  // makebuf stops here too
        len += node->iov[i].len;
    }
    return len + node->payload_len;
}

int makebuf(const RtpPackNode* node, unsigned char* buf, int buflen, int* extFlag, int check) {
    if (!node || (!buf && buflen > 0) || buflen < 0) return -1;
    int off = 0;
    if (node->ext_head_len > 0) {
        if (check && node->ext_head_len > buflen - off) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "invalid ext_head_len:%d, buflen:%d \n",
                          node->ext_head_len, buflen - off);
            return -1;
        }
        std::memcpy(buf + off, node->ext_head, static_cast<size_t>(node->ext_head_len));
        off += node->ext_head_len;
        if (extFlag) *extFlag = 1;
    }
    const int rest = makePayload(node, buf + off, buflen - off, check);
    return rest < 0 ? -1 : off + rest;
}

int makePayload(const RtpPackNode* node, unsigned char* buf, int buflen, int check) {
    if (!node || (!buf && buflen > 0) || buflen < 0) return -1;
    int off = 0;
    if (node->head_len > 0) {
        if (check && node->head_len > buflen - off) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "invalid head_len:%d, buflen:%d \n", node->head_len,
                          buflen - off);
            return -1;
        }
        std::memcpy(buf + off, node->head, static_cast<size_t>(node->head_len));
        off += node->head_len;
    }
    for (int i = 0; i < node->iov_count && node->iov; ++i) {
        const PackIov& v = node->iov[i];
        if (v.len < 1) break;
        if (check && v.len > buflen - off) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "invalid ext_len:%d, buflen:%d \n", v.len,
                          buflen - off);
            return -1;
        }
        std::memcpy(buf + off, v.base, static_cast<size_t>(v.len));
        off += v.len;
    }
    if (node->payload_len > 0 && node->payload) {
        if (check && node->payload_len > buflen - off) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "invalid packlen:%d, buflen:%d \n",
                          node->payload_len, buflen - off);
            return -1;
        }
        std::memcpy(buf + off, node->payload, static_cast<size_t>(node->payload_len));
        off += node->payload_len;
    }
    return off;
}

int growPackIov(RtpPackNode* node, int n) {
    if (!node || n < 0) return -1;
    if (node->iov_cap >= n) return 0;
    const int cap = n + 4;
    auto* arr = static_cast<PackIov*>(std::calloc(static_cast<size_t>(cap), sizeof(PackIov)));
    if (!arr) return -1;
    if (node->iov && node->iov_count > 0)
        std::memcpy(arr, node->iov, sizeof(PackIov) * static_cast<size_t>(node->iov_count));
    std::free(node->iov);
    node->iov = arr;
    node->iov_cap = cap;
    return 0;
}

RtpPackNode* nextPackNode(RtpPackNode* node) {
    if (!node) return nullptr;
    if (!node->next && expand_list(node) != 0) return nullptr;
    return node->next;
}

// ---- packet writer ----

uint32_t rtpTimestampAt(uint32_t initTs, int64_t relMs, uint32_t hz) {
    // Floor division keeps whole seconds and the millisecond remainder apart,
    // so relMs * hz never overflows; the sum is taken modulo 2^64, which is
    // all the low 32 bits need.
    int64_t q = relMs / 1000;
    int64_t r = relMs % 1000;
    if (r < 0) {
        r += 1000;
        q -= 1;
    }
    const uint64_t ticks = static_cast<uint64_t>(q) * hz + static_cast<uint64_t>(r) * hz / 1000;
    return initTs + static_cast<uint32_t>(ticks);
}

} // namespace Corvalent
} // namespace Norvi
