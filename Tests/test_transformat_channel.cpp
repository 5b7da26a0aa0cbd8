// The transformat channel: attach, detach and replay of consumers, callback and
// buffered delivery (through real stream senders with capturing sinks), fan-out,
// the return to callback delivery when the last sender leaves, and the races of
// detach and replay against the frame input on another thread; with the real
// private-frame converter: destroy, descriptions and options against frames in
// flight, and the sender records of PS over RTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/FrameState.h"
#include "Media/Transformat/TransformatChannel.h"
#include "Corvalent/Util/FrameState.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Media/Transformat/TransformatBase.h"
#include "Quorvane/MediaSender.h"
#include "support/LogCapture.h"
#include "support/PrivateFrames.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;
using FrameProc = CTransformatChannel::FrameProc;

namespace {

// What a fake converter was asked, and whether it still lives.
struct FakeLog {
    // The log lives outside the converter because the converter deletes itself in destroy(), and
    // the tests still read the counts afterwards. destroyed and puts are atomic so that they can
    // be raised on one thread and read on another.
    std::atomic<int> destroyed{0};
    std::atomic<int> puts{0};
    int parameters = 0;
    std::string option;
    int optionLength = 0;
    // The -1 start values mean that the converter was not asked yet. They differ from the track
    // and channel numbers the tests pass in, so a call that never arrived shows up as a failed
    // comparison.
    int track2ChannelTrack = -1;
    int track2Channel = -1;
    int trackInfoAsked = -1;
    int trackInfoSet = -1;
    int adapterCalls = 0;
};

// Packet bytes: u32 frame sequence, u16 packet number, u8 media index, u8 0xAB, then filler.
constexpr unsigned int kPacketBytes = 24;

// Turns each frame into packetsPerFrame packets of its own. The packets carry an
// extension head when asked; their data type is 4, as the RTP encoder's.
class FakeTransformat : public ITransformat {
public:
    // The log is borrowed, not owned, and must outlive the converter, since even destroy() writes
    // to it.
    explicit FakeTransformat(FakeLog* log, int packetsPerFrame = 2) : m_log(log), packetsPerFrame(packetsPerFrame) {}

    int setParameter(const TransformatParameterEx& p) override {
        ++m_log->parameters;
        // The methods answer with different codes (11 to 15), so a test that sees 13 knows that
        // the result came from this call and passed through the channel unchanged. Kind 99 is the
        // refusal case; the call is counted before that is decided.
        return p.kind == 99 ? -1 : 13;
    }
    // Queues the packets of one frame in m_out, from where getPacket hands them out one by one.
    // With putResult other than 1 the call is counted, nothing is queued, and that value goes back
    // to the caller.
    int putPacket(int mediaIndex, CMediaFrame& frame) override {
        ++m_log->puts;
        if (putResult != 1) return putResult;
        for (int j = 0; j < packetsPerFrame; ++j) {
            CMediaFrame p(kPacketBytes, CMediaFrame::packetMemory);
            unsigned char b[kPacketBytes] = {};
            const uint32_t seq = static_cast<uint32_t>(frame.getSequence());
            // The sequence is copied in the machine's own byte order, and decode() copies it back
            // the same way, so the round trip does not depend on endianness.
            std::memcpy(b, &seq, 4);
            // The packet number is stored low byte first: packet 258 becomes 2 and 1, and decode()
            // rebuilds it as 2 + (1 << 8) = 258.
            b[4] = static_cast<unsigned char>(j);
            b[5] = static_cast<unsigned char>(j >> 8);
            b[6] = static_cast<unsigned char>(mediaIndex);
            // The mark tells these packets from plain input frames, whose byte 7 stays zero in
            // makeInput. Consumers and sinks check it before they decode anything.
            b[7] = 0xAB;
            p.putBuffer(b, kPacketBytes);
            p.setDataType(4);
            if (extHead) {
                Lumivo::CMediaFrame head(4);
                // The head carries the packet number in its second field, so no two heads of one
                // frame are alike. It is attached beside the packet bytes and does not change the
                // packet's own size.
                const uint16_t fields[2] = {1, static_cast<uint16_t>(j)};
                head.putBuffer(fields, 4);
                p.setExtHead(head);
            }
            m_out.push_back(p);
        }
        return 1;
    }
    // Takes the oldest packet off the queue and returns 0, or returns -1 when the queue is empty
    // and leaves out untouched. The media index is ignored because all packets share one queue.
    int getPacket(int, CMediaFrame& out) override {
        if (m_out.empty()) return -1;
        out = m_out.front();
        m_out.pop_front();
        return 0;
    }
    int getTrackInfo(int track, TrackInfo& info) override {
        m_log->trackInfoAsked = track;
        info.ssrc = 0x1234;
        return 14;
    }
    int setTrack2Channel(int track, unsigned char channel) override {
        m_log->track2ChannelTrack = track;
        m_log->track2Channel = channel;
        return 11;
    }
    void destroy() override {
        // The count goes up first: after delete this, no member may be touched, and m_log is one.
        // The converter must therefore have been created with new.
        ++m_log->destroyed;
        delete this;
    }
    int setTrackInfo(int track) override {
        m_log->trackInfoSet = track;
        return 15;
    }
    int setOption(const char* name, void*, int length) override {
        m_log->option = name ? name : "";
        m_log->optionLength = length;
        return 12;
    }
    int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter>) override {
        ++m_log->adapterCalls;
        // A refusal on purpose: the pass-through test expects the channel to answer 0 here all the
        // same, so this result is not handed on.
        return -1;
    }
    // Reports whether packets are held back and, if so, under which media index. The index
    // argument keeps its old value when the answer is false.
    bool isCacheData(int& mediaIndex) override {
        if (!heldBack) return false;
        mediaIndex = heldIndex;
        return true;
    }
    // Packets the converter holds back for flushTransformatCache.
    void holdBack(int index, int count) {
        heldBack = true;
        heldIndex = index;
        CMediaFrame f(8, CMediaFrame::packetMemory);
        f.setSequence(777);
        f.setType('P');
        m_savedPacketsPerFrame = packetsPerFrame;
        packetsPerFrame = count;
        // The held packets are made by the ordinary putPacket path with the packet count swapped
        // for the moment, so they look like those of any other frame, here with sequence 777. This
        // needs putResult to be 1.
        putPacket(index, f);
        packetsPerFrame = m_savedPacketsPerFrame;
        // Takes back the count that the direct call above added, so puts still tells only what the
        // channel itself put in.
        --m_log->puts;
    }

private:
    FakeLog* m_log;
    std::deque<CMediaFrame> m_out;
    int m_savedPacketsPerFrame = 0;

public:
    int packetsPerFrame;
    int putResult = 1;
    bool extHead = false;
    bool heldBack = false;
    int heldIndex = 0;
};

// Builds an input frame whose attributes all follow from its sequence. The timestamp is 40 times
// the sequence, so frame 41 carries 1640, which the buffered delivery test looks for in the
// records.
CMediaFrame makeInput(int type, int seq, int level = 0) {
    CMediaFrame f(32, CMediaFrame::packetMemory);
    // The zero fill matters: byte 7 must not hold 0xAB, or an unconverted frame would be decoded
    // as a converter packet.
    unsigned char b[32] = {};
    b[0] = static_cast<unsigned char>(seq);
    f.putBuffer(b, sizeof(b));
    f.setType(type);
    f.setSequence(seq);
    f.setPts(static_cast<unsigned long long>(seq) * 40, 0);
    f.setLevel(level);
    return f;
}

struct Packet {
    int index;
    uint32_t seq;
    int number;
    int type;
    int dataType;
    // Kept for comparing addresses, to prove that consumers share one buffer. The record does not
    // own the bytes, so the pointer must not be read through once the frame is gone.
    const unsigned char* buffer;
    // Equality covers index, sequence and number and leaves out type, data type and buffer. That
    // lets expected() build its lists without knowing them; tests that care about those fields
    // check them one by one.
    bool operator==(const Packet& o) const { return index == o.index && seq == o.seq && number == o.number; }
};

// Reads the first six bytes without a length check. Callers must have made sure of at least eight
// bytes and of the 0xAB mark.
Packet decode(int index, const unsigned char* b, int type, int dataType) {
    Packet p{index, 0, 0, type, dataType, b};
    std::memcpy(&p.seq, b, 4);
    p.number = b[4] | (b[5] << 8);
    return p;
}

// A frame procedure that records what reaches it.
class Consumer {
public:
    void onFrame(int index, CMediaFrame& f) {
        // Frames may arrive on a pump's thread while the test reads the list, so writing and
        // reading take the same lock.
        std::lock_guard<std::mutex> g(m_mutex);
        const unsigned char* b = f.getBuffer();
        if (f.size() >= 8 && b[7] == 0xAB)
            m_got.push_back(decode(index, b, f.getType(), f.getDataType()));
        else
            m_got.push_back(Packet{index, 0, -1, f.getType(), f.getDataType(), b});
    }
    // The procedure is bound to this object's address. The consumer must stay in place while
    // attached, which is why the tests size their vectors of consumers up front and do not grow
    // them afterwards.
    FrameProc proc() { return FrameProc(this, &Consumer::onFrame); }
    // Returns a copy, so a test can walk through it without the lock while frames keep coming.
    std::vector<Packet> got() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got;
    }
    size_t count() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Packet> m_got;
};

// A real stream sender whose sink and send procedure capture what it writes.
class CapturingSender {
public:
    CapturingSender() : sender(Quorvane::CMediaStreamSender::Create()) {
        sender->setSink(Quorvane::CMediaStreamSender::Sink(this, &CapturingSender::write));
        sender->AttachSendProc(Quorvane::CMediaStreamSender::SendProc(this, &CapturingSender::sent));
    }
    // Destroy runs in the destructor body, before the members go, so a last call to write() or
    // sent() still finds the mutex and the lists alive.
    ~CapturingSender() { Quorvane::CMediaStreamSender::Destroy(sender); }
    // Copying is ruled out because the sink and the send procedure hold this address. The tests
    // keep these objects in a deque, where emplace_back does not move the earlier ones.
    CapturingSender(const CapturingSender&) = delete;
    CapturingSender& operator=(const CapturingSender&) = delete;

    std::vector<Packet> written() {
        // The flush must come before the lock. write() and sent() take the same mutex, so flushing
        // while holding it could wait for a writer that waits for us.
        sender->flush();
        std::lock_guard<std::mutex> g(m_mutex);
        return m_written;
    }
    std::vector<std::pair<CFrameInfo::Record, int>> records() {
        sender->flush();
        std::lock_guard<std::mutex> g(m_mutex);
        return m_records;
    }
    std::vector<unsigned int> lengths() {
        sender->flush();
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lengths;
    }

    Quorvane::CMediaStreamSender* sender;

private:
    int write(const unsigned char* b, unsigned int n) {
        std::lock_guard<std::mutex> g(m_mutex);
        // The length of each write is kept, marked packet or not, so stray bytes such as an
        // extension head would show up here even though m_written passes over them.
        m_lengths.push_back(n);
        // The sink gets bare bytes with no media index, so the index is read from byte 6, where
        // the converter put it. Type and data type are unknown here and set to 0.
        if (n >= 8 && b[7] == 0xAB) m_written.push_back(decode(b[6], b, 0, 0));
        return static_cast<int>(n);
    }
    void sent(Quorvane::CMediaPacket* info, int length, int) {
        std::lock_guard<std::mutex> g(m_mutex);
        CFrameInfo::Record r;
        // Copies the record out of the packet's buffer, as the packet belongs to the sender and is
        // not kept past this call.
        std::memcpy(&r, info->GetBuffer(), sizeof(r));
        m_records.emplace_back(r, length);
    }

    std::mutex m_mutex;
    std::vector<Packet> m_written;
    std::vector<unsigned int> m_lengths;
    std::vector<std::pair<CFrameInfo::Record, int>> m_records;
};

// Ends a channel through destroy() instead of delete, because the channel's destructor leaves the
// converter alive. With the default deleter each test would leak its converter.
struct ChannelDeleter {
    void operator()(CTransformatChannel* c) const { c->destroy(); }
};
using ChannelPtr = std::unique_ptr<CTransformatChannel, ChannelDeleter>;

class TransformatChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        initCorvalentFrameStateComponent();
        // The channel takes over the converter's lifetime here, and its destroy() ends it. The raw
        // pointer stays for tuning the converter during a test and is valid as long as the channel
        // is.
        fake = new FakeTransformat(&log);
        channel.reset(createTransformatChannel(fake));
        ASSERT_NE(channel, nullptr);
    }
    // 13 is the converter's own answer, so this also checks that the parameter reached it. Frames
    // are dropped until this call was made.
    void start() { ASSERT_EQ(channel->setTransformatParameter(TransformatParameterEx()), 13); }
    // Switches the frame cache on through option item 0, which takes a value of exactly one byte.
    // Replay on attach needs this first.
    void enableCache() {
        const unsigned char on = 1;
        ASSERT_EQ(channel->setOption(0, &on, 1), 0);
    }
    // Feeds one frame and returns what the channel answered, which is the converter's putPacket
    // result, or 0 while no parameter is set.
    int feed(int index, int type, int seq) {
        CMediaFrame f = makeInput(type, seq);
        return channel->onChannelFrame(index, f);
    }

    // Declared first so that it is destroyed last: the channel going away destroys the converter,
    // which still writes to the log.
    FakeLog log;
    FakeTransformat* fake = nullptr;
    // Senders of a test are declared before the channel they serve, so they outlive it.
    std::deque<CapturingSender> senders;
    ChannelPtr channel;
};

// Lists the packets of the given frames in delivery order, frame by frame and then by packet
// number. expected(0, {2, 3}, 2) gives 2/0, 2/1, 3/0, 3/1, all under index 0.
std::vector<Packet> expected(int index, std::initializer_list<int> seqs, int perFrame) {
    std::vector<Packet> v;
    for (int s : seqs)
        for (int j = 0; j < perFrame; ++j) v.push_back(Packet{index, static_cast<uint32_t>(s), j, 0, 0, nullptr});
    return v;
}

}  // namespace

// ---- without a converter ----

TEST(TransformatChannelBare, EmitsEveryFrameUnchangedWithItsIndex) {
    ChannelPtr channel(createTransformatChannel(nullptr));
    Consumer c;
    const FrameProc p = c.proc();
    // Attaching a procedure returns how many are attached afterwards, hence 1 for the first.
    ASSERT_EQ(channel->attach(&p, nullptr, false), 1);
    struct Row {
        int index;
        int type;
    } rows[] = {{0, 'I'}, {1, 'A'}, {7, 'P'}, {3, 4}};
    // The inputs stay alive until the comparison below. Otherwise a freed buffer's address could
    // be reused and two different frames could seem to share it.
    std::vector<CMediaFrame> inputs;
    for (const Row& r : rows) {
        inputs.push_back(makeInput(r.type, 5, 9));
        // No parameter set: a bare channel passes frames all the same.
        EXPECT_EQ(channel->onChannelFrame(r.index, inputs.back()), 0);
    }
    const auto got = c.got();
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].index, rows[i].index);
        EXPECT_EQ(got[i].type, rows[i].type);
        EXPECT_EQ(got[i].buffer, inputs[i].getBuffer());  // shared, not copied
    }
}

TEST(TransformatChannelBare, OwnTrackRecordsAndPassThroughs) {
    ChannelPtr channel(createTransformatChannel(nullptr));
    TrackInfo first;
    ASSERT_EQ(channel->getTrackInfoPass(0, first), 0);
    for (int t = 0; t < kMaxMediaCount; ++t) {
        TrackInfo info;
        // These two values are put in beforehand to show that the channel fills in seq and rtpTime
        // and leaves the rest of the record alone.
        info.channel = 77;
        info.packetCount = 5;
        ASSERT_EQ(channel->getTrackInfoPass(t, info), 0);
        EXPECT_LT(info.seq, 1000);
        EXPECT_EQ(info.seq, first.seq);
        EXPECT_EQ(info.rtpTime, first.rtpTime);
        // The start sequence is derived from the low 16 bits of the start time. A time of
        // 0x0001F123 has low bits 0xF123 = 61731, which gives 61731 % 1000 = 731.
        EXPECT_EQ(info.seq, (first.rtpTime & 0xFFFF) % 1000);
        EXPECT_EQ(info.channel, 77u);  // other fields stay as they were
        EXPECT_EQ(info.packetCount, 5u);
    }
    TrackInfo info;
    // One index above the range and one below it: both must be refused instead of reading outside
    // the track records.
    EXPECT_EQ(channel->getTrackInfoPass(8, info), -1);
    EXPECT_EQ(channel->getTrackInfoPass(-1, info), -1);
    // With no converter to ask, the setters below answer 0, so a caller that configures a bare
    // channel sees no error.
    EXPECT_EQ(channel->setTrack2ChannelPass(0, 2), 0);
    EXPECT_EQ(channel->setTransformatOption("PKTSIZE", nullptr, 4), 0);
    EXPECT_EQ(channel->setTransformatParameter(TransformatParameterEx()), 0);
    EXPECT_EQ(channel->setTrackInfoPass(1), 0);
    EXPECT_EQ(channel->setMediaAdapterPass(Memory::TSharedPtr<IMediaAdapter>()), 0);
    channel->flushTransformatCache();  // nothing to flush, nothing happens
}

// ---- configuration ----

TEST_F(TransformatChannelTest, FramesBeforeTheParameterAreDropped) {
    Consumer c;
    const FrameProc p = c.proc();
    channel->attach(&p, nullptr, false);
    // The frame is neither converted nor kept for later: the answer is 0, the converter is not
    // asked, and frame 1 is still absent from the list after the parameter arrives.
    EXPECT_EQ(feed(0, 'I', 1), 0);
    EXPECT_EQ(log.puts.load(), 0);
    EXPECT_EQ(c.count(), 0u);
    start();
    EXPECT_EQ(feed(0, 'I', 2), 1);
    EXPECT_EQ(c.got(), expected(0, {2}, 2));
}

TEST_F(TransformatChannelTest, PassThroughsReturnTheConverterResult) {
    EXPECT_EQ(channel->setTrack2ChannelPass(3, 6), 11);
    EXPECT_EQ(log.track2ChannelTrack, 3);
    EXPECT_EQ(log.track2Channel, 6);
    int v = 1400;
    EXPECT_EQ(channel->setTransformatOption("PKTSIZE", &v, 4), 12);
    EXPECT_EQ(log.option, "PKTSIZE");
    EXPECT_EQ(log.optionLength, 4);
    TransformatParameterEx bad;
    // Kind 99 makes the fake converter refuse, so the channel has to hand back -1 here instead of
    // the usual 13.
    bad.kind = 99;
    EXPECT_EQ(channel->setTransformatParameter(bad), -1);
    EXPECT_EQ(log.parameters, 1);
    // The parameter counts as set even when the converter refused it.
    EXPECT_EQ(feed(0, 'P', 1), 1);
    TrackInfo info;
    EXPECT_EQ(channel->getTrackInfoPass(2, info), 14);
    EXPECT_EQ(log.trackInfoAsked, 2);
    EXPECT_EQ(info.ssrc, 0x1234u);
    EXPECT_EQ(channel->setTrackInfoPass(4), 15);
    EXPECT_EQ(log.trackInfoSet, 4);
    // The converter answers -1 to this call, yet the channel returns 0. The adapter count below
    // proves that the converter was asked.
    EXPECT_EQ(channel->setMediaAdapterPass(Memory::TSharedPtr<IMediaAdapter>()), 0);
    EXPECT_EQ(log.adapterCalls, 1);
}

TEST_F(TransformatChannelTest, SetOptionTable) {
    // The table goes through the checks in turn: a null value or a length of zero or less, an
    // unknown item, a length other than 1 for item 0, and last the two accepted values.
    const unsigned char one = 1, zero = 0;
    const uint32_t four = 1;
    struct Row {
        int item;
        const void* value;
        int length;
        int result;
        const char* text;
    } rows[] = {
        {0, nullptr, 1, -1, "Invalid parameter\n"},
        {0, &one, 0, -1, "Invalid parameter\n"},
        {0, &one, -2, -1, "Invalid parameter\n"},
        {1, &one, 1, -1, "Unsupport config 1 \n"},
        {-1, &one, 1, -1, "Unsupport config -1 \n"},
        {0, &four, 4, -1, "Invalid transCacheEnable param, len 4\n"},
        {0, &one, 1, 0, "isCache 1\n"},
        {0, &zero, 1, 0, "isCache 0\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // A new capture for each row, so the count of exactly one message below is not disturbed
        // by earlier rows.
        LogCapture logs;
        EXPECT_EQ(channel->setOption(r.item, r.value, r.length), r.result);
        char expect[160];
        // The messages start with the channel's address, which tells several channels apart in one
        // log. The row's text includes the line end, so a longer message with the same beginning
        // does not match.
        std::snprintf(expect, sizeof(expect), "[%p], %s", static_cast<void*>(channel.get()), r.text);
        EXPECT_EQ(logs.countContaining(expect), 1u);
    }
}

// The word holds the media index in its top byte and 1 or 0x0A in its low byte. Index 2 with type
// 'P' gives (2 << 24) | 0x0A = 0x0200000A; types 'I', 'J', 1 and 4 give the low byte 1.
TEST_F(TransformatChannelTest, PacketAttributeWord) {
    struct Row {
        int index;
        int type;
        unsigned int word;
    } rows[] = {{2, 'I', 0x02000001u}, {2, 'P', 0x0200000Au}, {0, 'J', 1u},          {7, 1, 0x07000001u},
                {7, 4, 0x07000001u},   {1, 'A', 0x0100000Au}, {3, 2, 0x0300000Au}, {3, 'B', 0x0300000Au}};
    for (const Row& r : rows) EXPECT_EQ(CTransformatChannel::packetAttr(r.index, r.type), r.word) << r.type;
}

// ---- attach and detach ----

TEST_F(TransformatChannelTest, AttachAndDetachProcedures) {
    LogCapture logs;
    Consumer a, b, c;
    const FrameProc pa = a.proc(), pb = b.proc(), pc = c.proc(), empty;
    EXPECT_EQ(channel->attach(&pa, nullptr, false), 1);
    EXPECT_EQ(channel->attach(&pb, nullptr, false), 2);
    // Twice: the signal refuses it and the refusal is logged.
    EXPECT_EQ(channel->attach(&pa, nullptr, false), -1);
    // The signal's own code, here -2 for a duplicate, appears only in the log. The caller of
    // attach sees a plain -1.
    EXPECT_EQ(logs.countContaining("transformat channel attach ret:-2"), 1u);
    EXPECT_EQ(channel->attach(&empty, nullptr, false), -1);
    EXPECT_EQ(channel->attach(nullptr, nullptr, false), -1);
    // Replay without the cache on is a plain attach.
    EXPECT_EQ(channel->attach(&pa, nullptr, true), -1);

    logs.clear();
    // Detaching something that was not attached returns -1 quietly; the check below makes sure
    // that no failure is logged for it.
    EXPECT_EQ(channel->detach(&pc, nullptr), -1);
    EXPECT_EQ(channel->detach(nullptr, nullptr), -1);
    EXPECT_EQ(logs.countContaining("detach failed"), 0u);
    // Detaching a procedure returns how many are left, so 1 here means that b is still attached,
    // and the last detach at the end of the test returns 0.
    EXPECT_EQ(channel->detach(&pa, nullptr), 1);
    EXPECT_EQ(channel->detach(&pa, nullptr), -1);
    start();
    feed(0, 'I', 1);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(b.got(), expected(0, {1}, 2));
    EXPECT_EQ(channel->detach(&pb, nullptr), 0);
}

TEST_F(TransformatChannelTest, SignalHoldsAtMost256Procedures) {
    // All consumers are created at once, since the procedures made from them keep their addresses.
    std::vector<Consumer> consumers(257);
    std::vector<FrameProc> procs;
    for (Consumer& c : consumers) procs.push_back(c.proc());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(channel->attach(&procs[i], nullptr, false), i + 1);
    LogCapture logs;
    EXPECT_EQ(channel->attach(&procs[256], nullptr, false), -1);
    // A full signal logs -3, a different code from the duplicate's -2, while attach returns -1 in
    // both cases.
    EXPECT_EQ(logs.countContaining("transformat channel attach ret:-3"), 1u);
    // Removing one from the middle frees its place: 256 - 1 = 255 remain, and the procedure
    // refused before now fits as number 256.
    EXPECT_EQ(channel->detach(&procs[10], nullptr), 255);
    EXPECT_EQ(channel->attach(&procs[256], nullptr, false), 256);
}

TEST_F(TransformatChannelTest, AttachAndDetachSenders) {
    senders.emplace_back();
    senders.emplace_back();
    Quorvane::CMediaStreamSender* s1 = senders[0].sender;
    Quorvane::CMediaStreamSender* s2 = senders[1].sender;
    EXPECT_EQ(channel->detach(nullptr, s1), -1);
    // Unlike procedures, senders are not counted in the result: attach and detach give 0 on
    // success and -1 for a duplicate or an unknown sender.
    EXPECT_EQ(channel->attach(nullptr, s1, false), 0);
    EXPECT_EQ(channel->attach(nullptr, s1, false), -1);
    EXPECT_EQ(channel->attach(nullptr, s2, true), 0);
    EXPECT_TRUE(channel->isBuffered());
    EXPECT_EQ(channel->detach(nullptr, s2), 0);
    EXPECT_EQ(channel->detach(nullptr, s2), -1);
    // One sender is enough to keep the channel buffered; the mode ends with the last one, checked
    // two lines further down.
    EXPECT_TRUE(channel->isBuffered());
    EXPECT_EQ(channel->detach(nullptr, s1), 0);
    EXPECT_FALSE(channel->isBuffered());
    // A sender detached can come back.
    EXPECT_EQ(channel->attach(nullptr, s1, false), 0);
    EXPECT_TRUE(channel->isBuffered());
}

// ---- delivery ----

TEST_F(TransformatChannelTest, CallbackModeFansOutToEveryProcedure) {
    // The rounds share one channel, so each must leave it without procedures, or the next would
    // also deliver to consumers that no longer exist.
    for (int n : {1, 3, 8}) {
        SCOPED_TRACE(n);
        std::vector<Consumer> consumers(static_cast<size_t>(n));
        std::vector<FrameProc> procs;
        for (Consumer& c : consumers) procs.push_back(c.proc());
        for (const FrameProc& p : procs) ASSERT_GT(channel->attach(&p, nullptr, false), 0);
        start();
        fake->packetsPerFrame = 3;
        CMediaFrame key = makeInput('I', 10);
        // Starts with a data type other than the packets' 4, so that the change made by the
        // channel can be seen.
        key.setDataType(6);
        EXPECT_EQ(channel->onChannelFrame(1, key), 1);
        // The input takes the packets' data type; the packets take the input's attributes.
        EXPECT_EQ(key.getDataType(), 4);
        EXPECT_EQ(feed(3, 'P', 11), 1);
        std::vector<Packet> want = expected(1, {10}, 3);
        const std::vector<Packet> more = expected(3, {11}, 3);
        want.insert(want.end(), more.begin(), more.end());
        for (const Consumer& c : consumers) {
            const auto got = c.got();
            EXPECT_EQ(got, want);
            // Stops the test here if packets are missing, because the checks below index up to
            // got[5].
            ASSERT_EQ(got.size(), 6u);
            EXPECT_EQ(got[0].type, 'I');
            EXPECT_EQ(got[0].dataType, 4);
            EXPECT_EQ(got[5].type, 'P');
            // Every procedure sees the same packet bytes.
            EXPECT_EQ(got[0].buffer, consumers[0].got()[0].buffer);
        }
        for (const FrameProc& p : procs) channel->detach(&p, nullptr);
    }
}

TEST_F(TransformatChannelTest, ConverterResultsOtherThanOneDeliverNothing) {
    Consumer c;
    const FrameProc p = c.proc();
    channel->attach(&p, nullptr, false);
    start();
    // 2 is in the list to show that the channel tests for exactly 1 and not for any positive
    // answer. The feeder still gets the converter's value back.
    for (int r : {0, -1, 2}) {
        fake->putResult = r;
        EXPECT_EQ(feed(0, 'I', 1), r);
    }
    EXPECT_EQ(c.count(), 0u);
}

TEST_F(TransformatChannelTest, BufferedModeFansOutToEverySender) {
    senders.emplace_back();
    senders.emplace_back();
    Consumer c;
    const FrameProc p = c.proc();
    // This procedure is attached only to show that it stays silent while senders are served.
    ASSERT_EQ(channel->attach(&p, nullptr, false), 1);
    ASSERT_EQ(channel->attach(nullptr, senders[0].sender, false), 0);
    ASSERT_EQ(channel->attach(nullptr, senders[1].sender, false), 0);
    start();
    // Heads are switched on so that the length check below means something: a head sent along
    // would appear as an extra write or as a longer one.
    fake->extHead = true;
    fake->packetsPerFrame = 3;
    EXPECT_EQ(feed(2, 'I', 40), 1);
    EXPECT_EQ(feed(5, 'P', 41), 1);
    std::vector<Packet> want = expected(2, {40}, 3);
    const std::vector<Packet> more = expected(5, {41}, 3);
    want.insert(want.end(), more.begin(), more.end());
    for (CapturingSender& s : senders) {
        EXPECT_EQ(s.written(), want);
        // Only the packets reach the wire: the extension heads are side data.
        for (unsigned int n : s.lengths()) EXPECT_EQ(n, kPacketBytes);
        EXPECT_EQ(s.lengths().size(), 6u);
        // One frame record per packet, handed back after the packet was written.
        const auto records = s.records();
        ASSERT_EQ(records.size(), 6u);
        for (size_t i = 0; i < records.size(); ++i) {
            const CFrameInfo::Record& r = records[i].first;
            // Three packets per frame make records 0 to 2 belong to frame 40 and 3 to 5 to frame
            // 41. Their timestamps are 40 * 40 = 1600 and 41 * 40 = 1640.
            const bool first = i < 3;
            EXPECT_EQ(r.channel, first ? 4u : 10u);
            EXPECT_EQ(r.sequence, first ? 40 : 41);
            EXPECT_EQ(r.frameType, first ? 'I' : 'P');
            EXPECT_EQ(r.pts[0], first ? 1600u : 1640u);
            EXPECT_GT(r.time, 0u);
            EXPECT_EQ(records[i].second, static_cast<int>(sizeof(CFrameInfo::Record)));
        }
    }
    // Procedures get nothing while a sender is attached.
    EXPECT_EQ(c.count(), 0u);
}

// A sender whose sink waits at a gate, so that frames pile up in its queue.
class GatedSender {
public:
    GatedSender() : sender(Quorvane::CMediaStreamSender::Create()) {
        sender->setSink(Quorvane::CMediaStreamSender::Sink(this, &GatedSender::write));
        sender->AttachSendProc(Quorvane::CMediaStreamSender::SendProc(this, &GatedSender::sent));
    }
    ~GatedSender() {
        // The gate must open before Destroy, as a write still waiting at it would otherwise never
        // finish.
        open();
        Quorvane::CMediaStreamSender::Destroy(sender);
    }
    void open() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // Call this only after open(): with the gate shut, the write waits and the flush cannot get
    // through the queue.
    std::vector<Packet> written() {
        sender->flush();
        std::lock_guard<std::mutex> g(m_mutex);
        return m_written;
    }
    std::vector<int> recordSequences() {
        sender->flush();
        std::lock_guard<std::mutex> g(m_mutex);
        return m_recordSeqs;
    }

    Quorvane::CMediaStreamSender* sender;

private:
    int write(const unsigned char* b, unsigned int n) {
        std::unique_lock<std::mutex> g(m_mutex);
        // The wait gives up the mutex, so open() can get in. The gate does not shut again, and
        // later writes pass straight through.
        m_cv.wait(g, [this] { return m_open; });
        if (n >= 8 && b[7] == 0xAB) m_written.push_back(decode(b[6], b, 0, 0));
        return static_cast<int>(n);
    }
    void sent(Quorvane::CMediaPacket* info, int, int) {
        CFrameInfo::Record r;
        std::memcpy(&r, info->GetBuffer(), sizeof(r));
        std::lock_guard<std::mutex> g(m_mutex);
        m_recordSeqs.push_back(r.sequence);
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    std::vector<Packet> m_written;
    std::vector<int> m_recordSeqs;
};

// Frames are handed to the senders a whole frame at a time and their batches
// are reused: with more frames queued than are kept for reuse, frames of
// different packet counts, a sender stalled the while, and the channel gone
// before the senders are done, every sender still writes every packet once, in
// order, each followed by the record of its own frame.
TEST(TransformatChannelBatches, StalledSendersGetEveryFrameInOrder) {
    initCorvalentFrameStateComponent();
    for (bool destroyFirst : {false, true}) {
        // Senders and log come before the channel in this block, so in the round that does not
        // reset the channel early they still outlive it.
        std::deque<GatedSender> gated(2);
        CapturingSender live;
        FakeLog log;
        auto* fake = new FakeTransformat(&log);
        ChannelPtr channel(createTransformatChannel(fake));
        ASSERT_NE(channel, nullptr);
        ASSERT_EQ(channel->setTransformatParameter(TransformatParameterEx()), 13);
        for (GatedSender& g : gated) ASSERT_EQ(channel->attach(nullptr, g.sender, false), 0);
        ASSERT_EQ(channel->attach(nullptr, live.sender, false), 0);
        std::vector<Packet> want;
        std::vector<int> wantSeqs;
        for (int seq = 1; seq <= 100; ++seq) {
            // The packet count changes from frame to frame: frames 1, 2, 3, 4 have 2, 3, 4, 1
            // packets. A reused batch thus often held a different number before, and leftovers of
            // its old content would show. All 100 frames make 25 * 10 = 250 packets.
            fake->packetsPerFrame = 1 + seq % 4;
            // Every third frame has extension heads, so batches are also reused across frames with
            // and without them.
            fake->extHead = seq % 3 == 0;
            CMediaFrame f = makeInput(seq % 10 == 1 ? 'I' : 'P', seq);
            ASSERT_EQ(channel->onChannelFrame(0, f), 1);
            for (int j = 0; j < fake->packetsPerFrame; ++j) {
                want.push_back(Packet{0, static_cast<uint32_t>(seq), j, 0, 0, nullptr});
                wantSeqs.push_back(seq);
            }
            // One sender keeps up: its batches come back for reuse meanwhile.
            if (seq % 7 == 0) live.sender->flush();
        }
        if (destroyFirst) {
            // The senders are detached before the channel goes, while both gated ones still have
            // their frames queued. What they write later must not depend on the channel.
            for (GatedSender& g : gated) channel->detach(nullptr, g.sender);
            channel->detach(nullptr, live.sender);
            channel.reset();
        }
        // The gates open only now, after the last frame and, in the second round, after the end of
        // the channel.
        for (GatedSender& g : gated) g.open();
        for (GatedSender& g : gated) {
            EXPECT_EQ(g.written(), want) << destroyFirst;
            // There is one record per packet, so a frame of three packets puts its sequence in
            // this list three times.
            EXPECT_EQ(g.recordSequences(), wantSeqs) << destroyFirst;
        }
        EXPECT_EQ(live.written(), want);
        if (channel)
            for (GatedSender& g : gated) channel->detach(nullptr, g.sender);
    }
}

// With no sender attached any more the procedures are served again, and nothing
// more goes to the buffer.
TEST_F(TransformatChannelTest, DetachingTheLastSenderReturnsToCallbackDelivery) {
    senders.emplace_back();
    senders.emplace_back();
    CapturingSender& a = senders[0];
    CapturingSender& b = senders[1];
    Consumer c;
    const FrameProc p = c.proc();
    channel->attach(&p, nullptr, false);
    start();
    feed(0, 'I', 1);
    channel->attach(nullptr, a.sender, false);
    channel->attach(nullptr, b.sender, false);
    feed(0, 'P', 2);
    channel->detach(nullptr, a.sender);
    feed(0, 'P', 3);  // b is still attached: buffered
    channel->detach(nullptr, b.sender);
    feed(0, 'P', 4);
    feed(0, 'P', 5);
    // Frames 2 and 3 are missing here because a sender was attached when they came; they are not
    // delivered to the procedure afterwards.
    EXPECT_EQ(c.got(), expected(0, {1, 4, 5}, 2));
    EXPECT_EQ(a.written(), expected(0, {2}, 2));
    EXPECT_EQ(b.written(), expected(0, {2, 3}, 2));
    // A sender attached again takes over once more.
    channel->attach(nullptr, a.sender, false);
    feed(0, 'P', 6);
    // Still the three frames of two packets from above, so frame 6 went to the sender alone.
    EXPECT_EQ(c.got().size(), 6u);
    EXPECT_EQ(a.written(), expected(0, {2, 6}, 2));
}

// ---- replay ----

TEST_F(TransformatChannelTest, ReplayGivesTheCachedGroupFirst) {
    // The cache must be on before the first attach with replay, because that attach creates the
    // frame queue.
    enableCache();
    start();
    fake->packetsPerFrame = 3;
    Consumer first, second, third;
    const FrameProc p1 = first.proc(), p2 = second.proc(), p3 = third.proc();
    LogCapture logs;
    ASSERT_EQ(channel->attach(&p1, nullptr, true), 1);
    EXPECT_EQ(logs.countContaining("CTransformatChannel::attach create frame queue success."), 1u);
    EXPECT_EQ(logs.countContaining("create CFrameQueue, capacity: 300"), 1u);
    feed(0, 'P', 1);  // before any key frame: not cached
    feed(0, 'I', 2);
    // Audio under another media index does not end the group; it is cached in its place between
    // the video frames and replayed in the same order.
    feed(1, 'A', 3);
    feed(0, 'P', 4);
    // The replay happens inside attach: the cached packets have reached the new procedure by the
    // time the call returns, with no further frame needed.
    ASSERT_EQ(channel->attach(&p2, nullptr, true), 2);
    // Every packet of the key frame is replayed, not only its last one.
    std::vector<Packet> want = expected(0, {2}, 3);
    std::vector<Packet> more = expected(1, {3}, 3);
    want.insert(want.end(), more.begin(), more.end());
    more = expected(0, {4}, 3);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(second.got(), want);
    feed(0, 'P', 5);
    more = expected(0, {5}, 3);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(second.got(), want);
    // Attached already: 0, and nothing replayed again.
    EXPECT_EQ(channel->attach(&p2, nullptr, true), 0);
    EXPECT_EQ(second.got(), want);
    // A new key frame starts a new group.
    feed(0, 'J', 6);
    feed(0, 'P', 7);
    ASSERT_EQ(channel->attach(&p3, nullptr, true), 3);
    EXPECT_EQ(third.got(), expected(0, {6, 7}, 3));
    // The first consumer was there from the start and saw all seven frames live, 7 * 3 = 21
    // packets, including frame 1, which was not cached.
    EXPECT_EQ(first.got().size(), 21u);
}

TEST_F(TransformatChannelTest, NoReplayWithoutTheCacheOption) {
    start();
    Consumer first, second;
    const FrameProc p1 = first.proc(), p2 = second.proc();
    LogCapture logs;
    // Asks for a replay while the option is off, which must neither create the queue nor fail.
    channel->attach(&p1, nullptr, true);
    feed(0, 'I', 1);
    channel->attach(&p2, nullptr, true);
    EXPECT_EQ(second.count(), 0u);
    EXPECT_EQ(logs.countContaining("create CFrameQueue"), 0u);
    // Switching the option off stops feeding the cache and replaying it.
    enableCache();
    Consumer third, fourth;
    const FrameProc p3 = third.proc(), p4 = fourth.proc();
    channel->attach(&p3, nullptr, true);
    feed(0, 'I', 2);
    const unsigned char off = 0;
    channel->setOption(0, &off, 1);
    feed(0, 'P', 3);
    // The attach itself still succeeds and returns the count of four procedures; only the replay
    // is left out.
    EXPECT_EQ(channel->attach(&p4, nullptr, true), 4);
    EXPECT_EQ(fourth.count(), 0u);
}

// A group cached before senders took over does not fit what follows their
// departure: it is not replayed.
TEST_F(TransformatChannelTest, ModeChangeDropsTheCachedGroup) {
    senders.emplace_back();
    enableCache();
    start();
    Consumer first, second, third;
    const FrameProc p1 = first.proc(), p2 = second.proc(), p3 = third.proc();
    channel->attach(&p1, nullptr, true);
    feed(0, 'I', 1);
    feed(0, 'P', 2);
    channel->attach(nullptr, senders[0].sender, false);
    // This frame goes to the sender and not to the cache, so a replay of frames 1 and 2 followed
    // by frame 4 would have a hole.
    feed(0, 'P', 3);
    channel->detach(nullptr, senders[0].sender);
    feed(0, 'P', 4);
    channel->attach(&p2, nullptr, true);
    // Frame 4 is no key frame, so it cannot start a new group, and there is nothing to replay
    // until frame 5.
    EXPECT_EQ(second.count(), 0u);
    feed(0, 'I', 5);
    channel->attach(&p3, nullptr, true);
    EXPECT_EQ(third.got(), expected(0, {5}, 2));
    EXPECT_EQ(first.got(), expected(0, {1, 2, 4, 5}, 2));
}

// ---- threads ----

// Frames flow on their own thread while procedures come and go on this one.
class FramePump {
public:
    FramePump(CTransformatChannel* channel, int keyEvery) : m_channel(channel), m_keyEvery(keyEvery) {
        // The thread starts in the constructor body, when all members are ready, the flags
        // declared before it included. The channel must outlive the pump, whose destructor joins
        // the thread.
        m_thread = std::thread([this] { run(); });
    }
    ~FramePump() { stop(); }
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    int sent() const { return m_seq.load(); }

private:
    void run() {
        while (!m_stop.load()) {
            const int seq = m_seq.load();
            CMediaFrame f = makeInput(seq % m_keyEvery == 0 ? 'I' : 'P', seq);
            m_channel->onChannelFrame(0, f);
            // Stored after the channel has returned, so sent() counts finished frames: a value of
            // 5 means that frames 0 to 4 are through.
            m_seq.store(seq + 1);
            if (seq % 64 == 0) std::this_thread::yield();
        }
    }
    CTransformatChannel* m_channel;
    const int m_keyEvery;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_seq{0};
    std::thread m_thread;
};

// A procedure that is slow and says when it is inside a call.
class SlowConsumer {
public:
    void onFrame(int, CMediaFrame&) {
        m_inside.store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        // The call is counted before the inside flag drops, so once inside() is false the count
        // already includes that call.
        m_calls.fetch_add(1);
        m_inside.store(false);
    }
    FrameProc proc() { return FrameProc(this, &SlowConsumer::onFrame); }
    bool inside() const { return m_inside.load(); }
    int calls() const { return m_calls.load(); }

private:
    std::atomic<bool> m_inside{false};
    std::atomic<int> m_calls{0};
};

TEST_F(TransformatChannelTest, NoCallAfterDetachReturns) {
    start();
    FramePump pump(channel.get(), 10);
    SlowConsumer slow;
    const FrameProc p = slow.proc();
    for (int round = 0; round < 50; ++round) {
        ASSERT_GT(channel->attach(&p, nullptr, false), 0);
        // Two calls are awaited in each round, so the detach happens while deliveries are under
        // way and often lands inside a call.
        const int before = slow.calls();
        while (slow.calls() < before + 2) std::this_thread::yield();
        ASSERT_EQ(channel->detach(&p, nullptr), 0);
        // detach has to wait for a call that is already running. If it returned early, the caller
        // could free the object while the procedure still uses it.
        EXPECT_FALSE(slow.inside());
        const int after = slow.calls();
        // Five more frames pass through the channel before the count is compared, which gives a
        // wrongly kept procedure the chance to be called.
        const int frames = pump.sent();
        while (pump.sent() < frames + 5) std::this_thread::yield();
        ASSERT_EQ(slow.calls(), after) << "round " << round;
    }
}

// Each procedure attached with a replay while frames flow gets a gapless run of
// packets from a key frame on, each once.
TEST_F(TransformatChannelTest, ReplayRacingTheFrameInputLosesAndRepeatsNothing) {
    enableCache();
    start();
    // A slow procedure in the first slot widens the window between caching a
    // packet and handing it to the procedures behind it.
    SlowConsumer anchor;
    const FrameProc pa = anchor.proc();
    channel->attach(&pa, nullptr, true);
    std::vector<Consumer> late(20);
    std::vector<FrameProc> procs;
    for (Consumer& c : late) procs.push_back(c.proc());
    {
        FramePump pump(channel.get(), 8);
        for (const FrameProc& p : procs) {
            // With a key frame every eight frames and at least three frames between two attaches,
            // the late consumers join at different places in a group.
            const int frames = pump.sent();
            while (pump.sent() < frames + 3) std::this_thread::yield();
            // A result above 0 says that the procedure was newly attached; 0 would mean that it
            // was there already.
            ASSERT_GT(channel->attach(&p, nullptr, true), 0);
        }
        const int frames = pump.sent();
        while (pump.sent() < frames + 10) std::this_thread::yield();
    }
    for (size_t i = 0; i < late.size(); ++i) {
        SCOPED_TRACE(i);
        const auto got = late[i].got();
        // At least two packets are needed for the loop below to compare anything.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0].number, 0);
        EXPECT_EQ(got[0].type, 'I');
        for (size_t k = 1; k < got.size(); ++k) {
            const Packet& a = got[k - 1];
            const Packet& b = got[k];
            // With two packets a frame, 16/0, 16/1, 17/0 passes. A repeated 16/1, a step back to
            // 16/0, or a jump from 16/1 to 18/0 fails.
            const bool next = (b.seq == a.seq && b.number == a.number + 1) || (b.seq == a.seq + 1 && b.number == 0);
            ASSERT_TRUE(next) << "after " << a.seq << "/" << a.number << " came " << b.seq << "/" << b.number;
        }
    }
}

// ---- life cycle ----

TEST(TransformatChannelLife, DestroyEndsTheConverterTheDestructorDoesNot) {
    FakeLog log;
    CTransformatChannel* channel = createTransformatChannel(new FakeTransformat(&log));
    LogCapture logs;
    channel->destroy();
    EXPECT_EQ(log.destroyed.load(), 1);
    EXPECT_EQ(logs.countContaining("transformat channel destroy\n"), 1u);
    EXPECT_EQ(logs.countContaining("destroy transformat channel , ITransformat="), 1u);

    FakeTransformat* fake = new FakeTransformat(&log);
    // Uses plain delete on purpose. The count must stay at 1 from the first half, and the test
    // then has to end the converter itself.
    delete createTransformatChannel(fake);
    EXPECT_EQ(log.destroyed.load(), 1);
    fake->destroy();
}

TEST_F(TransformatChannelTest, FlushHandsOnWhatTheConverterHeldBack) {
    Consumer c;
    const FrameProc p = c.proc();
    channel->attach(&p, nullptr, false);
    // This test sets no parameter: flushing hands on held packets without one, unlike the normal
    // frame input.
    channel->flushTransformatCache();  // the converter holds nothing back
    EXPECT_EQ(c.count(), 0u);
    fake->holdBack(5, 3);
    channel->flushTransformatCache();
    // The index 5 reaches the consumer through isCacheData, as no input frame is there to supply
    // it.
    EXPECT_EQ(c.got(), expected(5, {777}, 3));
}

// ---- with the real private-frame converter ----

namespace {

using corvalent_test::Bytes;
using corvalent_test::makePrivateFrame;

const char* const kSdpHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n";
const char* const kVideoMedia = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
const char* const kAacMedia =
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1188;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
    "a=control:trackID=1\r\n";
// Three payloads: the converter picks the one that matches the frames' own audio items.
const char* const kAudioChoice =
    "m=audio 0 RTP/AVP 8 97 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=control:trackID=0\r\n";

TransformatParameterEx describe(const std::string& media, int kind = 3, int ssrc = 0) {
    const std::string sdp = std::string(kSdpHead) + media;
    TransformatParameterEx p(sdp.c_str(), ssrc);
    // The kind is set after construction, so the value given here replaces whatever the
    // constructor chose.
    p.kind = kind;
    return p;
}

// Every tenth frame is a key frame, starting with 0, so a feed that begins at 0 opens with one.
// The access unit is built to match the frame type.
CMediaFrame videoFrame(int seq, size_t bytes = 1200) {
    const bool key = seq % 10 == 0;
    return makePrivateFrame(key ? 'I' : 'P', 2, corvalent_test::h264AccessUnit(bytes, key),
                            static_cast<uint64_t>(seq) * 40);
}

CMediaFrame audioFrame(int seq) {
    return makePrivateFrame('A', 26, corvalent_test::adtsFrame(200), static_cast<uint64_t>(seq) * 21);
}

ChannelPtr realChannel(int dst) {
    ITransformat* tf = CTransformat::create(0, dst);
    // EXPECT is used because the fatal ASSERT form works only in functions that return void.
    EXPECT_NE(tf, nullptr);
    return ChannelPtr(createTransformatChannel(tf));
}

// Keeps the bytes of every packet it gets; can be told to stop inside a call
// until it is let go.
class PacketSink {
public:
    void onFrame(int, CMediaFrame& f) {
        std::unique_lock<std::mutex> g(m_mutex);
        // The bytes are copied before a possible stop, so the packet that blocks the call is part
        // of the result too.
        m_packets.emplace_back(f.getBuffer(), f.getBuffer() + f.size());
        if (!m_stop) return;
        m_inside = true;
        m_cv.notify_all();
        // The wait releases the mutex, which stopInside(), letGo() and the readers need. Once let
        // go, later packets pass without stopping.
        m_cv.wait(g, [this] { return !m_stop; });
    }
    FrameProc proc() { return FrameProc(this, &PacketSink::onFrame); }
    void stopInside() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
    }
    void waitInside() {
        std::unique_lock<std::mutex> g(m_mutex);
        m_cv.wait(g, [this] { return m_inside; });
    }
    void letGo() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = false;
        m_cv.notify_all();
    }
    // The RTP packets of everything received ('$' framing); a broken framing fails the test.
    std::vector<Bytes> rtp() const {
        std::lock_guard<std::mutex> g(m_mutex);
        std::vector<Bytes> all;
        for (const Bytes& o : m_packets) {
            std::vector<Bytes> pkts = corvalent_test::interleavedRtp(o.data(), o.size());
            EXPECT_FALSE(pkts.empty()) << "output of " << o.size() << " bytes is no '$'-framed RTP";
            all.insert(all.end(), pkts.begin(), pkts.end());
        }
        return all;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Bytes> m_packets;
    bool m_stop = false;
    bool m_inside = false;
};

// Feeds frames on its own thread until stopped.
class ThreadFeed {
public:
    // Takes a plain function pointer, which works for audioFrame and for lambdas without captures.
    // videoFrame has a second parameter and is therefore wrapped in a lambda.
    ThreadFeed(CTransformatChannel* channel, CMediaFrame (*make)(int)) : m_channel(channel), m_make(make) {
        m_thread = std::thread([this] {
            for (int seq = 0; !m_stop.load(); ++seq) {
                CMediaFrame f = m_make(seq);
                m_channel->onChannelFrame(0, f);
                m_fed.fetch_add(1);
            }
        });
    }
    ~ThreadFeed() { stop(); }
    void stop() {
        m_stop.store(true);
        // The joinable check allows a second call: tests stop the feed to read the results, and
        // the destructor then calls stop() again.
        if (m_thread.joinable()) m_thread.join();
    }
    // Returns once n more frames went in.
    void waitFrames(int n) const {
        // A frame already in flight counts as the first of the n. Waiting for two therefore makes
        // sure that at least one frame began and ended after this call.
        const int at = m_fed.load();
        while (m_fed.load() < at + n) std::this_thread::yield();
    }

private:
    CTransformatChannel* m_channel;
    CMediaFrame (*m_make)(int);
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_fed{0};
    std::thread m_thread;
};

}  // namespace

TEST(TransformatChannelReal, DestroyWaitsForTheFrameInFlight) {
    // Held as a raw pointer because the test calls destroy() itself, and a ChannelPtr would do it
    // a second time.
    CTransformatChannel* channel = createTransformatChannel(CTransformat::create(0, 2));
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->setTransformatParameter(describe(kVideoMedia)), 0);
    PacketSink sink;
    const FrameProc p = sink.proc();
    ASSERT_EQ(channel->attach(&p, nullptr, false), 1);
    // Set before the frame thread starts, so its first packet already stops inside the procedure.
    sink.stopInside();
    LogCapture logs;
    // After the delivery the channel asks its converter for more.
    std::thread frames([&] {
        CMediaFrame f = makePrivateFrame('I', 2, corvalent_test::h264AccessUnit(5000, true), 0);
        EXPECT_EQ(channel->onChannelFrame(0, f), 1);
    });
    // From here on the frame is known to be inside the channel, so the destroy started next meets
    // it in flight.
    sink.waitInside();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        channel->destroy();
        destroyed.store(true);
    });
    while (logs.countContaining("transformat channel destroy\n") == 0) std::this_thread::yield();
    // Room for a destroy that does not wait to finish while the frame is still inside.
    for (int i = 0; i < 100 && !destroyed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(destroyed.load()) << "destroy returned while a frame was in flight";
    // Must come before the joins: the frame thread waits in the sink, and the destroyer waits for
    // the frame.
    sink.letGo();
    frames.join();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    // The frame is complete although destroy was called in the middle of it: its 5000-byte access
    // unit gives at least four RTP packets.
    EXPECT_GE(sink.rtp().size(), 4u);
}

TEST(TransformatChannelReal, DestroyFromAProcedureEndsTheChannelAfterItsFrame) {
    struct SelfEnding {
        CTransformatChannel* channel = nullptr;
        int calls = 0;
        void onFrame(int, CMediaFrame&) {
            // Only the first call destroys, as the channel must not be destroyed twice.
            if (++calls == 1) channel->destroy();
        }
    } ender;
    ender.channel = createTransformatChannel(CTransformat::create(0, 2));
    ASSERT_NE(ender.channel, nullptr);
    ASSERT_EQ(ender.channel->setTransformatParameter(describe(kVideoMedia)), 0);
    const FrameProc p(&ender, &SelfEnding::onFrame);
    ASSERT_EQ(ender.channel->attach(&p, nullptr, false), 1);
    LogCapture logs;
    CMediaFrame f = makePrivateFrame('I', 2, corvalent_test::h264AccessUnit(5000, true), 0);
    // The call returns normally although the channel was destroyed from within it. The channel is
    // gone afterwards, so the checks below look at the struct and the log alone.
    EXPECT_EQ(ender.channel->onChannelFrame(0, f), 1);
    EXPECT_EQ(ender.calls, 1);
    EXPECT_EQ(logs.countContaining("destroy transformat channel , ITransformat="), 1u);
}

// Frames flowing before the first description are dropped until the converter
// has its encoders, then come out whole.
TEST(TransformatChannelReal, FirstDescriptionFallsBetweenFrames) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Sink, channel and feed are declared in this order so that they end in reverse: the
        // feeding thread stops first, then the channel goes, and the sink last.
        PacketSink sink;
        ChannelPtr channel = realChannel(2);
        const FrameProc p = sink.proc();
        ASSERT_EQ(channel->attach(&p, nullptr, false), 1);
        ThreadFeed feed(channel.get(), [](int seq) { return videoFrame(seq); });
        feed.waitFrames(3);
        ASSERT_EQ(channel->setTransformatParameter(describe(kVideoMedia)), 0);
        // Key frames come every ten frames, so twelve more are sure to include one from which the
        // video can start.
        feed.waitFrames(12);
        feed.stop();
        const std::vector<Bytes> pkts = sink.rtp();
        ASSERT_FALSE(pkts.empty());
        for (const Bytes& pkt : pkts) {
            const corvalent_test::RtpFields v = corvalent_test::readRtp(pkt);
            ASSERT_TRUE(v.ok);
            EXPECT_EQ(v.pt, 96);
        }
    }
}

// New descriptions (each offering the payload list again) and options toggled
// while audio frames flow: every packet carries the payload the frames ask for.
TEST(TransformatChannelReal, LaterDescriptionsAndOptionsFallBetweenFrames) {
    PacketSink sink;
    ChannelPtr channel = realChannel(2);
    const FrameProc p = sink.proc();
    ASSERT_EQ(channel->attach(&p, nullptr, false), 1);
    ASSERT_EQ(channel->setTransformatParameter(describe(kAudioChoice)), 0);
    ThreadFeed feed(channel.get(), audioFrame);
    for (int round = 0; round < 40; ++round) {
        feed.waitFrames(2);
        ASSERT_EQ(channel->setTransformatParameter(describe(kAudioChoice)), 0);
        // Alternates between 0 and 1, so the option really changes from one round to the next.
        uint8_t on = round % 2;
        ASSERT_EQ(channel->setTransformatOption("rtpExtraNtp", &on, 1), 0);
        TrackInfo info;
        ASSERT_EQ(channel->getTrackInfoPass(0, info), 0);
    }
    feed.stop();
    const std::vector<Bytes> pkts = sink.rtp();
    // 40 rounds wait for two frames each, which makes at least 80 frames; none may be lost, so
    // there are at least as many packets.
    ASSERT_GE(pkts.size(), 80u);
    for (const Bytes& pkt : pkts) {
        const corvalent_test::RtpFields v = corvalent_test::readRtp(pkt);
        ASSERT_TRUE(v.ok);
        // 97 is the AAC entry and stands second in the list. A converter that fell back to the
        // first entry after a new description would send 8.
        EXPECT_EQ(v.pt, 97);
    }
}

// What a sender report reads for PS over RTP is the stream on the wire: its SSRC
// (given by the description) and its packet and payload octet counts (RFC 3550
// section 6.4.1), under the track the description gave the stream.
TEST(TransformatChannelReal, PsOverRtpSenderRecordIsTheStreamOnTheWire) {
    struct Case {
        const char* what;
        std::string media;
        int kind;
        int track;
        int index;
        CMediaFrame (*make)(int);
    };
    const Case cases[] = {
        {"video and audio", std::string(kVideoMedia) + kAacMedia, 3, 0, 0, [](int seq) { return videoFrame(seq, 3000); }},
        {"audio only", kAacMedia, 7, 1, 1, audioFrame},
    };
    const uint32_t ssrc = 0x5EED1234;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PacketSink sink;
        ChannelPtr channel = realChannel(4);
        const FrameProc p = sink.proc();
        ASSERT_EQ(channel->attach(&p, nullptr, false), 1);
        ASSERT_EQ(channel->setTransformatParameter(describe(c.media, c.kind, static_cast<int>(ssrc))), 0);
        for (int seq = 0; seq < 12; ++seq) {
            CMediaFrame f = c.make(seq);
            ASSERT_EQ(channel->onChannelFrame(c.index, f), 1);
        }
        uint32_t packets = 0, octets = 0;
        for (const Bytes& pkt : sink.rtp()) {
            const corvalent_test::RtpFields v = corvalent_test::readRtp(pkt);
            ASSERT_TRUE(v.ok);
            EXPECT_EQ(v.ssrc, ssrc);
            ++packets;
            // Payload bytes only: RFC 3550 leaves the RTP header out of the sender's octet count,
            // so adding whole packet sizes would not match the record.
            octets += static_cast<uint32_t>(v.payloadLen);
        }
        // Guards against an empty run, in which the comparisons of counts below would hold as 0 ==
        // 0.
        ASSERT_GT(packets, 0u);
        TrackInfo info;
        // Read on the same thread after the last frame has returned, so the counters no longer
        // move and can be compared exactly.
        ASSERT_EQ(channel->getTrackInfoPass(c.track, info), 0);
        EXPECT_EQ(info.ssrc, ssrc);
        EXPECT_EQ(info.packetCount, packets);
        EXPECT_EQ(info.octetCount, octets);
    }
}
