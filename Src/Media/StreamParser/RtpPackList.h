#pragma once
// The pack list the payload cutters fill: one node per packet, describing it
// without copying. Each node points into the caller's frame and carries only
// the short headers a payload format adds; makebuf writes a node's bytes once,
// into the packet.
//
// The nodes live in one reserved vector per packer and are reused frame after
// frame: the list grows only for a frame with more packets than any before
// it, so a steady stream allocates nothing per packet. Growing may move the
// nodes: a node pointer is good until the next nextPackNode on its list.
#include <cstddef>
#include <vector>

namespace Norvi {
namespace Corvalent {

class RtpPackList;

struct PackIov {
    const unsigned char* base;
    int len;
};

// Gather entries a node holds: the JPEG quantisation tables, the assist head.
constexpr int kPackIovMax = 4;
constexpr int kPackHeadMax = 16;

struct RtpPackNode {
    RtpPackList* list;               // the list the node belongs to
    const unsigned char* ext_head;   // header-extension bytes from a cutter (JPEG SOF), kept by the list
    int ext_head_len;
    unsigned char head[kPackHeadMax];  // payload-format header bytes
    int head_len;
    PackIov iov[kPackIovMax];        // payload pieces after the head bytes
    int iov_count;
    const unsigned char* payload;    // the payload run, inside the caller's frame
    int payload_len;
    // Receive side: the received packet's payload, which the payload makers
    // take apart; resetPackNode keeps it.
    const unsigned char* rtp;
    int rtp_len;
    // Gather entries past kPackIovMax (aggregation packets); the capacity is
    // kept from frame to frame.
    std::vector<PackIov> iov_more;
};

// Gather entry i of the node (i below iov_count).
inline PackIov& packIov(RtpPackNode* node, int i) {
    return i < kPackIovMax ? node->iov[i] : node->iov_more[static_cast<size_t>(i - kPackIovMax)];
}
inline const PackIov& packIov(const RtpPackNode* node, int i) {
    return i < kPackIovMax ? node->iov[i] : node->iov_more[static_cast<size_t>(i - kPackIovMax)];
}

class RtpPackList {
public:
    static constexpr size_t kReserve = 64;
    // Room for a JPEG SOF extension: its 4-byte head and the padded segment.
    static constexpr int kJpegExtCap = 64;

    RtpPackList();
    RtpPackList(const RtpPackList&) = delete;
    RtpPackList& operator=(const RtpPackList&) = delete;

    // The first node, where cutters start.
    RtpPackNode* head() { return &m_nodes[0]; }
    // The node after n, added when missing; null without memory or for a node of another list.
    RtpPackNode* next(RtpPackNode* n) {
        if (!n || n->list != this) return nullptr;
        const size_t i = static_cast<size_t>(n - m_nodes.data()) + 1;
        return i < m_nodes.size() ? &m_nodes[i] : grow(i);
    }
    // Node i, null past the nodes made so far.
    const RtpPackNode* at(int i) const {
        return i >= 0 && static_cast<size_t>(i) < m_nodes.size() ? &m_nodes[static_cast<size_t>(i)] : nullptr;
    }
    int size() const { return static_cast<int>(m_nodes.size()); }
    // The node after n when it exists; never adds one.
    RtpPackNode* peek(RtpPackNode* n) {
        if (!n || n->list != this) return nullptr;
        const size_t i = static_cast<size_t>(n - m_nodes.data()) + 1;
        return i < m_nodes.size() ? &m_nodes[i] : nullptr;
    }
    size_t capacity() const { return m_nodes.capacity(); }

    // The JPEG SOF extension of the current frame, once per list: the first
    // packet's variant and the one of the packets after it.
    unsigned char* jpegExt(bool first) { return m_jpegExt[first ? 0 : 1]; }

private:
    // Node i when it is the next one to add.
    RtpPackNode* grow(size_t i);

    std::vector<RtpPackNode> m_nodes;
    unsigned char m_jpegExt[2][kJpegExtCap] = {};
};

// The walk over one frame's packets that the RTP packers share: the pack
// list, how many packets the frame has and which one is written next.
class RtpPackCursor {
public:
    RtpPackList& list() { return m_list; }
    const RtpPackList& list() const { return m_list; }
    // No frame: nothing left to write.
    void clear() {
        m_active = false;
        m_cur = nullptr;
        m_count = 0;
        m_index = 0;
    }
    // The frame's count packets lie at the head of the list; the first is current.
    void start(int count) {
        m_count = count;
        m_index = 0;
        m_active = true;
        m_cur = m_list.at(0);
    }
    bool active() const { return m_active; }
    int count() const { return m_count; }
    int index() const { return m_index; }
    bool last() const { return m_index >= m_count - 1; }
    const RtpPackNode* current() const { return m_cur; }
    // 0 on to the next packet; -1 when the frame's last one was current (no frame then).
    int moveNext() {
        if (!m_active) return -1;
        if (m_index < m_count - 1) {
            m_cur = m_list.at(++m_index);
            return 0;
        }
        m_active = false;
        m_cur = nullptr;
        return -1;
    }
    // Sum of len(node, index) over the frame's packets; 0 without a frame.
    template <class Len>
    unsigned int total(Len len) const {
        if (!m_active) return 0;
        unsigned int sum = 0;
        // The nodes of a frame lie side by side.
        const RtpPackNode* n = m_list.at(0);
        for (int i = 0; i < m_count && i < m_list.size(); ++i) sum += len(n + i, i);
        return sum;
    }

private:
    RtpPackList m_list;
    const RtpPackNode* m_cur = nullptr;
    bool m_active = false;  // packets of the current frame are left
    int m_count = 0;
    int m_index = 0;
};

void resetPackNode(RtpPackNode* node);
int getPackLen(const RtpPackNode* node);
// Writes extension head, head, gather entries and payload; *extFlag becomes 1
// when extension bytes were written. The number of bytes, or -1 when check is
// set and a piece does not fit.
int makebuf(const RtpPackNode* node, unsigned char* buf, int buflen, int* extFlag, int check);
// The same without the extension head: head, gather entries and payload.
int makePayload(const RtpPackNode* node, unsigned char* buf, int buflen, int check);
// Makes sure the node holds n gather entries (past kPackIovMax they live on
// the heap). 0, or -1 when it cannot.
int growPackIov(RtpPackNode* node, int n);
// The node after this one on its list, added when missing; null without memory.
inline RtpPackNode* nextPackNode(RtpPackNode* node) { return node && node->list ? node->list->next(node) : nullptr; }
// The node after this one when the list has it; null otherwise.
inline RtpPackNode* peekPackNode(RtpPackNode* node) { return node && node->list ? node->list->peek(node) : nullptr; }

} // namespace Corvalent
} // namespace Norvi
