#pragma once
// Drives a stream separator as the TCP transport does (getBuffer, receive into
// it, separate, take the frames and reset the slots) and checks the frames of a
// recorded connection: each one, in order, out of the very call that delivered
// its last byte, whatever the chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Protocol/StreamSeparator.h"

namespace corvalent_test {

using Norvi::Corvalent::CMediaFrame;
using Norvi::Corvalent::IStreamSeparator;

struct ExpectedFrame {
    int channel;
    std::string bytes;
    size_t end;  // stream offset just behind the frame's last byte
};

struct GotFrame {
    int channel;
    int length;
    CMediaFrame frame;  // kept as handed out: later framing must not touch its bytes (empty when not kept)
    size_t chunkStart;  // the frame came out of the separate call for stream bytes [chunkStart, chunkEnd)
    size_t chunkEnd;
    std::string bytes;  // read where it was handed out
    bool nulBehind;     // a NUL behind its bytes then
    int dataType;
};

inline std::string bytesOf(const CMediaFrame& f) {
    const unsigned char* p = f.getBuffer();
    return p ? std::string(reinterpret_cast<const char*>(p), f.size()) : std::string();
}

template <class Sep>
class SeparatorDriver {
public:
    explicit SeparatorDriver(std::unique_ptr<Sep> sep) : m_sep(std::move(sep)) {}

    // The next separator adopts this one's status; the old one is deleted.
    void handOver(std::unique_ptr<Sep> next) {
        ASSERT_EQ(next->copyStatus(m_sep->getStatus()), 0);
        m_sep = std::move(next);
    }

    void feed(const std::string& data, size_t from, size_t to) {
        size_t off = from;
        while (off < to) {
            int freeLen = 0;
            unsigned char* buf = m_sep->getBuffer(freeLen);
            ASSERT_NE(buf, nullptr) << "no room at offset " << off;
            ASSERT_GT(freeLen, 0);
            const size_t k = std::min(static_cast<size_t>(freeLen), to - off);
            std::memcpy(buf, data.data() + off, k);
            m_chunkStart = off;
            off += k;
            m_fed = off;
            collect(m_sep->separate(static_cast<unsigned>(k)));
            if (m_drain) drain();
        }
    }

    // After every receive, frame what the separator still holds (for separators
    // that hand out a bounded number of frames per call).
    void drainAfterEachReceive(bool on) { m_drain = on; }

    // Keeps only every n-th frame (1: all). The others are read where they are
    // handed out and left in their slots with attributes set, as a consumer
    // may leave them, so that the separator's reuse of their memory is
    // exercised: a reused block must read as new and never touch a kept frame.
    void keepEvery(size_t n) { m_keepEvery = n ? n : 1; }

    // What the transport does when a receive gives 0 bytes and the separator
    // still holds some: frame them once more. Frames that come out count as
    // coming from the latest receive.
    void drain() {
        while (!m_sep->isBufferEmpty()) {
            const size_t before = m_got.size();
            collect(m_sep->separate(0));
            if (::testing::Test::HasFatalFailure() || m_got.size() == before) return;
        }
    }

    void collect(int n) {
        ASSERT_GE(n, 0);
        int count = -1;
        IStreamSeparator::SeparatorFrame* frames = m_sep->getFrames(count);
        ASSERT_EQ(count, n);
        for (int i = 0; i < count; ++i) {
            CMediaFrame& f = frames[i].frame;
            const unsigned char* p = f.getBuffer();
            GotFrame g{frames[i].channel, frames[i].length, CMediaFrame(), m_chunkStart, m_fed, bytesOf(f),
                       p && f.size() < f.capacity() && p[f.size()] == 0, f.getDataType()};
            const bool whole = f.getMemoryType() == CMediaFrame::packetMemory;
            if (whole) {
                EXPECT_EQ(f.getPts(0), 0u) << "frame " << m_got.size();
                EXPECT_EQ(f.getChannel(), 0) << "frame " << m_got.size();
                EXPECT_EQ(f.getSequence(), 0) << "frame " << m_got.size();
                EXPECT_EQ(f.getPacket().getExtraDataSize(), 0u) << "frame " << m_got.size();
            }
            if (m_got.size() % m_keepEvery == 0) {
                g.frame = f;
                // With reuse exercised, a kept frame stays in its slot as well.
                if (m_keepEvery == 1) f = CMediaFrame();
            } else if (whole) {
                f.setPts(77, 0);
                f.setChannel(5);
                f.setSequence(9);
                f.getPacket().setExtraData("x", 1);
            }
            m_got.push_back(g);
        }
    }

    Sep& sep() { return *m_sep; }
    const std::vector<GotFrame>& got() const { return m_got; }

private:
    std::unique_ptr<Sep> m_sep;
    std::vector<GotFrame> m_got;
    size_t m_chunkStart = 0;
    size_t m_fed = 0;
    bool m_drain = false;
    size_t m_keepEvery = 1;
};

// Every expected frame, in order, handed out as soon as its last byte was fed;
// text frames (channel -1) NUL-terminated.
template <class Driver>
void expectFrames(const std::vector<ExpectedFrame>& want, const Driver& d, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(d.got().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const ExpectedFrame& e = want[i];
        const GotFrame& g = d.got()[i];
        ASSERT_EQ(g.channel, e.channel) << "frame " << i;
        ASSERT_EQ(g.length, static_cast<int>(e.bytes.size())) << "frame " << i;
        for (const std::string& got : {g.bytes, g.frame.valid() ? bytesOf(g.frame) : g.bytes}) {
            if (got != e.bytes) {
                size_t at = 0;
                while (at < got.size() && at < e.bytes.size() && got[at] == e.bytes[at]) ++at;
                FAIL() << "frame " << i << " of " << e.bytes.size() << " bytes differs from byte " << at
                       << (&got == &g.bytes ? "" : " after later framing");
            }
        }
        // Out of the very call that delivered its last byte.
        ASSERT_TRUE(g.chunkStart < e.end && e.end <= g.chunkEnd)
            << "frame " << i << " ends at " << e.end << ", came out for [" << g.chunkStart << ", " << g.chunkEnd << ")";
        if (e.channel == -1) {
            ASSERT_TRUE(g.nulBehind) << "text frame " << i << " not NUL-terminated";
        }
    }
}

} // namespace corvalent_test
