/*
 * Stores the packet nodes and turns what a node describes into bytes. Once its head, gather
 * entries and payload pointers are set, getPackLen adds up the lengths, and makebuf writes the
 * extension head and leaves the rest to makePayload. Nodes only borrow the bytes they point at, so
 * those must stay alive until the write is done.
 */
#include "RtpPackList.h"

#include <cstring>
#include <new>

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {
RtpPackNode freshNode(RtpPackList* list) {
    RtpPackNode n{};
    n.list = list;
    return n;
}
int packIovCapacity(const RtpPackNode* node) {
    // Inline slots plus heap slots: with two entries in iov_more the node holds 6, and entry 5 is
    // iov_more[1].
    return kPackIovMax + static_cast<int>(node->iov_more.size());
}
} // namespace

RtpPackList::RtpPackList() {
    m_nodes.reserve(kReserve);
    // head() takes element 0 without a check, so the list must never be empty.
    m_nodes.push_back(freshNode(this));
}

RtpPackNode* RtpPackList::grow(size_t i) {
    if (i != m_nodes.size()) return nullptr;  // not the node behind the last
    try {
        m_nodes.push_back(freshNode(this));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return &m_nodes[i];
}

void resetPackNode(RtpPackNode* node) {
    if (!node) return;
    // The list pointer stays, since next and peek need it. Old iov entries also stay but are dead
    // once iov_count is 0.
    node->ext_head = nullptr;
    node->ext_head_len = 0;
    node->head_len = 0;
    node->iov_count = 0;
    node->payload = nullptr;
    node->payload_len = 0;
}

int getPackLen(const RtpPackNode* node) {
    if (!node) return 0;
    int len = node->ext_head_len + node->head_len;
    for (int i = 0; i < node->iov_count && i < packIovCapacity(node); ++i) {
        if (packIov(node, i).len < 1) break;  // makebuf stops here too
        len += packIov(node, i).len;
    }
    return len + node->payload_len;
}

int makebuf(const RtpPackNode* node, unsigned char* buf, int buflen, int* extFlag, int check) {
    if (!node || (!buf && buflen > 0) || buflen < 0) return -1;
    int off = 0;
    if (node->ext_head_len > 0 && node->ext_head) {
        // With check 0 the pieces are not measured against buflen before copying, so the caller
        // must have sized buf beforehand.
        if (check && node->ext_head_len > buflen - off) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "invalid ext_head_len:%d, buflen:%d \n",
                          node->ext_head_len, buflen - off);
            return -1;
        }
        std::memcpy(buf + off, node->ext_head, static_cast<size_t>(node->ext_head_len));
        off += node->ext_head_len;
        // Only ever set, never cleared: the caller has to start it at 0, and it may be 1 even when
        // the payload then fails.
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
    for (int i = 0; i < node->iov_count && i < packIovCapacity(node); ++i) {
        const PackIov& v = packIov(node, i);
        // An empty entry ends the gather list, but the payload run below is still written.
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
    if (n <= packIovCapacity(node)) return 0;
    try {
        // Here n exceeds kPackIovMax, so the size is positive. Resizing can move the heap entries,
        // so references from packIov to them must be fetched again; iov_count is left to the
        // caller.
        node->iov_more.resize(static_cast<size_t>(n - kPackIovMax));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
