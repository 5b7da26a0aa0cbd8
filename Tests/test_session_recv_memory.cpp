// The receiving session sizes its channel's memory after the largest key frame:
// with packet optimizing on, each larger valid key frame is handed to an
// interleaved channel as its dynamic memory size (seen here by the channel's
// real separator); with the receive policy on, a larger video key frame starts
// a receive-buffer update that the channel works on frame by frame until it
// says done. Audio, smaller key frames, P frames and media outside 0..7 change
// nothing.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Media/MediaSessionImpl.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/SessionFakes.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

CMediaFrame frameOf(int type, unsigned size) {
    std::vector<unsigned char> bytes(size, 0x5A);
    CMediaFrame f(size, 0);
    f.putBuffer(bytes.data(), size);
    f.setType(type);
    return f;
}

// A frame of the walk: its media, type and size.
struct Step {
    int media;
    int type;
    unsigned size;
};

// The sizes the channel's separator was given, kept past the separator's life.
struct MemSizes {
    std::mutex mutex;
    std::vector<unsigned> sizes;
};

class RecordingSeparator : public CRtspSeparator {
public:
    explicit RecordingSeparator(std::shared_ptr<MemSizes> out) : m_out(std::move(out)) {}
    void setMemSize(unsigned int size) override {
        {
            std::lock_guard<std::mutex> g(m_out->mutex);
            m_out->sizes.push_back(size);
        }
        CRtspSeparator::setMemSize(size);
    }

private:
    std::shared_ptr<MemSizes> m_out;
};

struct ChannelDeleter {
    void operator()(CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};

// Answers UpDateRecvbuf with the next scripted done flag and records each call.
class RecvBufChannel : public FakeTransportChannel {
public:
    void UpDateRecvbuf(const CMediaFrame& frame, bool& done, int channel) override {
        calls.push_back({channel, frame.size(), done});
        done = next < script.size() ? script[next++] : false;
    }
    struct Call {
        int channel;
        unsigned size;
        bool donePreset;
    };
    std::vector<bool> script;
    size_t next = 0;
    std::vector<Call> calls;
};

void setupMedia(CMediaSessionImpl& s) {
    for (int i = 0; i < kMaxMediaCount; ++i) {
        MediaInfo& m = s.m_data_info.media_info[i];
        m.enable = 1;
        m.data_direction = kDirectionReceive;
        m.rtp_channel = static_cast<uint32_t>(2 * i + 10);
        m.rtcp_channel = static_cast<uint32_t>(2 * i + 11);
    }
}

}  // namespace

// Packet optimizing hands each larger valid key frame to a real interleaved
// channel as its memory size; nothing else reaches the channel.
TEST(SessionRecvMemory, DynamicMemoryFollowsTheLargestKeyFrame) {
    const struct {
        const char* what;
        uint32_t optimizing;
        std::vector<Step> steps;
        std::vector<unsigned> memSizes;
        uint32_t largest;
    } cases[] = {
        {"off", 0, {{0, 'I', 5000}, {0, 'I', 9000}}, {}, 0},
        {"other value than 1", 2, {{0, 'I', 5000}}, {}, 0},
        {"growing key frames", 1, {{0, 'I', 5000}, {0, 'I', 4000}, {0, 'I', 9000}}, {5000, 9000}, 9000},
        {"equal size is not larger", 1, {{0, 'I', 5000}, {0, 'I', 5000}}, {5000}, 5000},
        {"P and audio frames do not count", 1, {{0, 'P', 8000}, {1, 'A', 9000}, {0, 'I', 3000}}, {3000}, 3000},
        {"other key frame types", 1, {{0, 'J', 3000}, {0, 1, 4000}, {0, 4, 6000}}, {3000, 4000, 6000}, 6000},
        {"any media index", 1, {{7, 'I', 2000}, {3, 'I', 2500}}, {2000, 2500}, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPair pair = makeLoopbackPair();
        ASSERT_GE(pair.client, 0);
        std::unique_ptr<CTransportChannelInterleave, ChannelDeleter> ch(CTransportChannelInterleave::create());
        ASSERT_TRUE(ch);
        ASSERT_EQ(ch->setInterleaveChannelSock(pair.server, true), 0);
        pair.server = -1;
        auto sizes = std::make_shared<MemSizes>();
        ASSERT_EQ(ch->setStreamSeparator(new RecordingSeparator(sizes), true), 0);
        {
            CMediaSessionImpl s(nullptr, nullptr);
            setupMedia(s);
            s.m_dynMem.rtpPacketOptimizing = c.optimizing;
            {
                Norvi::Ostrel::CGuard g(s.m_mutex);
                s.m_transport = ch.get();
            }
            for (const Step& st : c.steps) {
                CMediaFrame f = frameOf(st.type, st.size);
                s.frameproc(st.media, f);
            }
            EXPECT_EQ(s.m_dynMem.maxKeyFrameSize, c.largest);
            Norvi::Ostrel::CGuard g(s.m_mutex);
            s.m_transport = nullptr;
        }
        {
            std::lock_guard<std::mutex> g(sizes->mutex);
            EXPECT_EQ(sizes->sizes, c.memSizes);
        }
        ch.reset();
        closePair(pair);
    }
}

// On a channel of another kind the size is still kept, and nothing is called.
TEST(SessionRecvMemory, DynamicMemoryOnOtherChannelsOnlyKeepsTheSize) {
    RecvBufChannel channel;
    CMediaSessionImpl s(nullptr, nullptr);
    setupMedia(s);
    s.m_dynMem.rtpPacketOptimizing = 1;
    {
        Norvi::Ostrel::CGuard g(s.m_mutex);
        s.m_transport = &channel;
    }
    CMediaFrame f = frameOf('I', 7000);
    s.frameproc(0, f);
    EXPECT_EQ(s.m_dynMem.maxKeyFrameSize, 7000u);
    EXPECT_TRUE(channel.calls.empty());
    Norvi::Ostrel::CGuard g(s.m_mutex);
    s.m_transport = nullptr;
}

// The receive policy: a larger video key frame arms an update, then every video
// frame goes to the channel (with its media's RTP channel and done preset false)
// until the channel says done.
TEST(SessionRecvMemory, ReceiveBufferUpdateRunsUntilTheChannelIsDone) {
    struct Expect {
        int channel;
        unsigned size;
    };
    const struct {
        const char* what;
        uint8_t policy;
        bool armed;  // recvBufUpdate as the option leaves it
        std::vector<bool> script;
        std::vector<Step> steps;
        std::vector<Expect> calls;
        std::vector<uint8_t> updateAfter;  // recvBufUpdate after each step
        size_t armLogs;
        uint32_t largest;
    } cases[] = {
        {"policy off", 0, false, {}, {{0, 'I', 5000}, {0, 'P', 100}}, {}, {0, 0}, 0, 0},
        {"armed by the option: first frame updates", 1, true, {true},
         {{0, 'P', 100}, {0, 'P', 200}}, {{10, 100}}, {0, 0}, 0, 0},
        {"armed stays while not done", 1, true, {false, false, true},
         {{2, 'P', 100}, {2, 'I', 300}, {2, 'P', 200}, {2, 'P', 50}}, {{14, 100}, {14, 300}, {14, 200}},
         {1, 1, 0, 0}, 0, 300},
        {"larger key frame arms, next frame updates", 1, false, {true},
         {{0, 'I', 5000}, {0, 'P', 100}, {0, 'I', 4000}, {0, 'I', 6000}}, {{10, 100}},
         {1, 0, 0, 1}, 2, 6000},
        {"audio and non-video frames pass by", 1, true, {true},
         {{1, 'A', 900}, {1, 0, 900}, {1, 'B', 80}}, {{12, 80}}, {1, 1, 0}, 0, 0},
        {"media outside 0..7", 1, true, {true}, {{8, 'I', 5000}, {-1, 'P', 100}}, {}, {1, 1}, 0, 0},
        {"P frames never arm", 1, false, {}, {{0, 'P', 9000}, {0, 'B', 9000}}, {}, {0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        RecvBufChannel channel;
        channel.script = c.script;
        CMediaSessionImpl s(nullptr, nullptr);
        setupMedia(s);
        s.m_recvPolicy = c.policy;
        s.m_recvBufUpdate = c.armed ? 1 : 0;
        {
            Norvi::Ostrel::CGuard g(s.m_mutex);
            s.m_transport = &channel;
        }
        ASSERT_EQ(c.updateAfter.size(), c.steps.size());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            CMediaFrame f = frameOf(c.steps[i].type, c.steps[i].size);
            s.frameproc(c.steps[i].media, f);
            EXPECT_EQ(s.m_recvBufUpdate, c.updateAfter[i]) << "after step " << i;
        }
        ASSERT_EQ(channel.calls.size(), c.calls.size());
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(channel.calls[i].channel, c.calls[i].channel) << i;
            EXPECT_EQ(channel.calls[i].size, c.calls[i].size) << i;
            EXPECT_FALSE(channel.calls[i].donePreset) << i;
        }
        EXPECT_EQ(logs.countContaining("update recvbuf \n"), c.armLogs);
        EXPECT_EQ(s.m_recvBufMaxKeyFrame, c.largest);
        Norvi::Ostrel::CGuard g(s.m_mutex);
        s.m_transport = nullptr;
    }
}

// Without a channel the policy does nothing, not even its bookkeeping.
TEST(SessionRecvMemory, ReceiveBufferNeedsAChannel) {
    CMediaSessionImpl s(nullptr, nullptr);
    setupMedia(s);
    s.m_recvPolicy = 1;
    s.m_recvBufUpdate = 0;
    CMediaFrame f = frameOf('I', 5000);
    s.frameproc(0, f);
    EXPECT_EQ(s.m_recvBufUpdate, 0);
    EXPECT_EQ(s.m_recvBufMaxKeyFrame, 0u);
}
