// The data sink against recording converters: routing of each packet to every
// attached destination packet type, the attach rules before and after init,
// the settings a built-in converter is given, the configuration refusals, and
// the reception statistics per media (the sink's own counting and the
// statistics component, each fed the same sequence tables).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <new>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Media/Data/DataSink.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;

namespace {

// One call of a host procedure, kept as plain values, so a test can compare a whole sequence of
// calls, order included, after the sink has gone.
struct Delivery {
    std::string proc;  // "host" or "second"
    int media;
    int type;
    int seq;
    unsigned size;
    bool operator==(const Delivery& o) const {
        return proc == o.proc && media == o.media && type == o.type && seq == o.seq && size == o.size;
    }
};
// Lets gtest print a mismatch readably: a 32-byte packet of type 2 on media 1 given to the host
// shows as host/m1/t2/s0/32.
std::ostream& operator<<(std::ostream& os, const Delivery& d) {
    return os << d.proc << "/m" << d.media << "/t" << d.type << "/s" << d.seq << "/" << d.size;
}

// What every converter of a test did.
struct Record {
    // Keys in the order the converters received them, across all converters of the test. The
    // option values are not kept, so tests can check which settings arrive and when, but not what
    // they hold.
    std::vector<std::string> options;  // "dst:key"
    // The destination type of each converter as it is destroyed, in that order.
    std::vector<int> destroyed;
    std::vector<std::pair<int, int>> channels;
    std::vector<int> paramKinds;
    int adapters = 0;
};
// Converters are also made by a factory that knows nothing of the running test, so they reach its
// record through this global. It is set only between SetUp and TearDown, and the converters write
// through it unchecked, destroy() included. A sink must therefore be gone before TearDown runs.
Record* g_record = nullptr;

// Turns each packet into `frames` frames of its destination type.
class FakeConverter : public ITransformat {
public:
    // With frames at 0 the converter accepts packets and yields nothing. A negative paramResult
    // plays a converter that refuses its description.
    FakeConverter(int dst, int frames, int paramResult) : m_dst(dst), m_frames(frames), m_paramResult(paramResult) {}
    int setParameter(const TransformatParameterEx& p) override {
        // Noted before the result is returned, so a refused description leaves its kind in the
        // record too.
        g_record->paramKinds.push_back(p.kind);
        return m_paramResult;
    }
    // Ignores the content of the packet and queues m_frames frames of 8 bytes, numbered from 0
    // again for each packet. The expected deliveries 9/s0 and 9/s1 come from this numbering.
    int putPacket(int, CMediaFrame&) override {
        for (int i = 0; i < m_frames; ++i) {
            CMediaFrame f(8, 0);
            f.resize(8);
            f.setType(m_dst);
            f.setSequence(i);
            m_out.push_back(f);
        }
        // Tells the caller whether there is anything to fetch; frames left over from an earlier
        // packet count as well.
        return m_out.empty() ? 0 : 1;
    }
    int getPacket(int, CMediaFrame& f) override {
        // The negative result marks the end of the queue, so a caller can fetch until it sees one.
        if (m_out.empty()) return -1;
        f = m_out.front();
        m_out.pop_front();
        return 0;
    }
    int getTrackInfo(int, TrackInfo& t) override {
        t.reserved = 90000;
        return 0;
    }
    int setTrack2Channel(int track, unsigned char channel) override {
        g_record->channels.emplace_back(track, channel);
        return 0;
    }
    void destroy() override {
        // The type has to be noted before the delete, since m_dst dies with the object.
        g_record->destroyed.push_back(m_dst);
        delete this;
    }
    int setOption(const char* name, void*, int) override {
        g_record->options.push_back(std::to_string(m_dst) + ":" + name);
        return 0;
    }
    int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter>) override {
        ++g_record->adapters;
        return 0;
    }

private:
    int m_dst;
    int m_frames;
    int m_paramResult;
    std::deque<CMediaFrame> m_out;
};

// Stands in for the library's converter factory, so built-in pairs get recording converters.
class FakeCreater final : public IStreamParseCreater {
public:
    void destroy() override { delete this; }
    Ostrel::CVersion getVersion() override { return Ostrel::CVersion("fake", 1, 0, 0, "", ""); }
    // The source type plays no part. Each converter made here yields one frame per packet and
    // accepts any description, so a refusal in a test has to come from the fixture's make().
    ITransformat* create(int, int dst) override { return new (std::nothrow) FakeConverter(dst, 1, 0); }
};
class FakeCreaterFactory final : public IStreamParseCreater::IFactory {
public:
    // The registration lasts as long as this object does. The fixture holds it in a static, so it
    // is made once and stays in place for the later tests of the process.
    FakeCreaterFactory() { registerFactory(IStreamParseCreater::interfaceName()); }
    ~FakeCreaterFactory() override { unregisterFactory(IStreamParseCreater::interfaceName()); }
    const char* serverKind() override { return "Local"; }
    IStreamParseCreater* create() override { return new (std::nothrow) FakeCreater; }
};

// An adapter that does no work: the tests look only at whether it is accepted and how many
// converters are handed it.
class Adapter : public IMediaAdapter {
public:
    int putFrame(int, const CMediaFrame&) override { return 0; }
    int getFrame(int, CMediaFrame&) override { return -1; }
    void destroy() override {}
};

// Builds a minimal RTP packet: a 12-byte header and a payload of zeros, 32 bytes with the default
// payload, which is the size seen in the expected deliveries. The sequence number goes only into
// the header; the frame's own sequence field is left alone.
CMediaFrame rtp(uint16_t seq, uint32_t ssrc = 0x11223344, uint32_t ts = 0, unsigned payload = 20) {
    CMediaFrame f(12 + payload, 0);
    f.resize(12 + payload);
    uint8_t* p = f.getBuffer();
    std::memset(p, 0, 12 + payload);
    // Version 2 in the top two bits, with no padding, no extension and no contributing sources, so
    // the header is exactly 12 bytes long.
    p[0] = 0x80;
    p[1] = 96;
    // RTP fields are big-endian: sequence 258 becomes the bytes 1 and 2.
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    // The shift runs 24, 16, 8, 0, which writes the most significant byte first. The SSRC below is
    // written the same way.
    for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    // The type the tests pass to init() as their source type.
    f.setType(2);
    return f;
}

// Several packets, each behind a 4-byte '$' head, in one frame; `tail` extra bytes follow.
CMediaFrame interleaved(const std::vector<CMediaFrame>& packets, const std::vector<uint8_t>& tail = {}) {
    std::vector<uint8_t> bytes;
    for (const CMediaFrame& p : packets) {
        bytes.push_back('$');
        bytes.push_back(0);
        // The length counts the packet alone, without its 4-byte head: a 32-byte packet gets 0 and
        // 32 here and takes 36 bytes in the frame.
        bytes.push_back(uint8_t(p.size() >> 8));
        bytes.push_back(uint8_t(p.size()));
        bytes.insert(bytes.end(), p.getBuffer(), p.getBuffer() + p.size());
    }
    // Appended as given, without a head of its own, so a test can end the frame with a broken one.
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    CMediaFrame f(static_cast<unsigned>(bytes.size()), 0);
    f.resize(static_cast<unsigned>(bytes.size()));
    std::memcpy(f.getBuffer(), bytes.data(), bytes.size());
    return f;
}

// A sink from create() is ended through destroy(), not by a plain delete. Holding it in a SinkPtr
// also ends it when an ASSERT leaves the test early.
struct SinkDeleter {
    void operator()(CDataSink* s) const {
        if (s) s->destroy();
    }
};
using SinkPtr = std::unique_ptr<CDataSink, SinkDeleter>;

// Supplies the converter procedure and the two host procedures, which are bound to this object.
// Its members are public because runCountTable, a free function, uses them.
class DataSinkTest : public ::testing::Test {
public:
    void SetUp() override {
        g_record = &record;
        static FakeCreaterFactory factory;
        (void)factory;
    }
    void TearDown() override { g_record = nullptr; }

    // The destination type picks the behaviour: 13 gives no converter, 14 one that refuses its
    // description, 9 one that yields two frames a packet, and other types one that yields nothing.
    ITransformat* make(int, int dst) {
        if (dst == 13) return nullptr;  // a pair the host cannot serve
        const int frames = dst == 9 ? 2 : 0;
        return new FakeConverter(dst, frames, dst == 14 ? -1 : 0);
    }
    // Copies the figures out at once, so the record does not depend on what happens to the frame
    // after the call returns.
    void host(int media, CMediaFrame& f) {
        deliveries.push_back({"host", media, f.getType(), f.getSequence(), f.size()});
    }
    void second(int media, CMediaFrame& f) {
        deliveries.push_back({"second", media, f.getType(), f.getSequence(), f.size()});
    }
    TransformatCreateProc userProc() { return TransformatCreateProc(this, &DataSinkTest::make); }
    CDataSink::FrameProc hostProc() { return CDataSink::FrameProc(this, &DataSinkTest::host); }
    CDataSink::FrameProc secondProc() { return CDataSink::FrameProc(this, &DataSinkTest::second); }

    // Converters write here when they are destroyed, so this must outlive each sink of the test.
    // Sinks held as locals of the test body do end first.
    Record record;
    std::vector<Delivery> deliveries;
};

TEST_F(DataSinkTest, EachPacketReachesEveryDestinationInAscendingType) {
    SinkPtr sink(CDataSink::create());
    ASSERT_TRUE(sink);
    // The attachments are made in the order 11, 9, 2 on purpose: deliveries that come in ascending
    // type then cannot be mere attach order.
    EXPECT_EQ(sink->attach(11, hostProc(), secondProc()), 0);  // converts, yields nothing
    EXPECT_EQ(sink->attach(9, hostProc(), secondProc()), 0);   // converts, two frames a packet
    EXPECT_EQ(sink->attach(2, hostProc(), secondProc()), 0);   // the source type itself: no converter
    TransformatParameterEx param;
    param.kind = 42;
    ASSERT_EQ(sink->init(2, param, userProc(), false, false), 0);
    // Two descriptions for three attachments: types 9 and 11 have a converter each, while type 2
    // is passed through without one.
    EXPECT_EQ(record.paramKinds, (std::vector<int>{42, 42}));

    CMediaFrame pkt = rtp(7);
    EXPECT_EQ(sink->putPacket(1, pkt), 0);
    // The packet itself arrives first, with frame sequence 0 although its RTP header says 7,
    // because rtp() does not set the frame field. Then come the two frames of type 9. Type 11
    // yields none and so does not appear.
    const std::vector<Delivery> plain = {{"host", 1, 2, 0, 32}, {"host", 1, 9, 0, 8}, {"host", 1, 9, 1, 8}};
    EXPECT_EQ(deliveries, plain);

    // With the frame hook on, the second procedure sees each converted frame first.
    deliveries.clear();
    const uint8_t on = 1;
    ASSERT_EQ(sink->setConfig(CDataSink::config_FrameHook, &on, 1), 0);
    sink->putPacket(3, pkt);
    // The packet of type 2 goes to the host alone, since the hook concerns converted frames. Each
    // converted frame is offered to both procedures before the next one is fetched, so the calls
    // alternate.
    const std::vector<Delivery> hooked = {{"host", 3, 2, 0, 32},
                                          {"second", 3, 9, 0, 8},
                                          {"host", 3, 9, 0, 8},
                                          {"second", 3, 9, 1, 8},
                                          {"host", 3, 9, 1, 8}};
    EXPECT_EQ(deliveries, hooked);

    // Detach ends that converter at once; the others stay until the sink goes.
    EXPECT_EQ(sink->detach(9), 0);
    EXPECT_EQ(record.destroyed, (std::vector<int>{9}));
    deliveries.clear();
    sink->putPacket(1, pkt);
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{"host", 1, 2, 0, 32}}));
    // The sink is ended by hand here, because the destruction of converter 11 has to be in the
    // record before it is checked.
    sink.reset();
    EXPECT_EQ(record.destroyed, (std::vector<int>{9, 11}));
}

// A converter that fills only part of the frame it is handed (a block only
// when it holds none; type and sequence on the first frame of a packet).
class PartialConverter : public ITransformat {
public:
    int setParameter(const TransformatParameterEx&) override { return 0; }
    int putPacket(int, CMediaFrame&) override {
        // Serves as both countdown and content: the first frame is filled with the byte 2, the
        // second with 1.
        m_left = 2;
        return 1;
    }
    int getPacket(int, CMediaFrame& f) override {
        // Returns without touching the frame, so a failed fetch leaves no trace in the handle.
        if (m_left == 0) return -1;
        // Writes into what the handle holds, as a converter keeping its block would.
        if (!f.valid()) {
            CMediaFrame bytes(4, 0);
            bytes.resize(4);
            f.setPacket(bytes.getPacket());
        }
        std::memset(f.getBuffer(), m_left, 4);
        if (m_left == 2) {
            f.setType('I');
            f.setSequence(77);
        }
        --m_left;
        return 0;
    }
    int getTrackInfo(int, TrackInfo&) override { return 0; }
    int setTrack2Channel(int, unsigned char) override { return 0; }
    void destroy() override { delete this; }
    int setOption(const char*, void*, int) override { return 0; }
    int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter>) override { return 0; }

private:
    int m_left = 0;
};

class DataSinkReuseTest : public DataSinkTest {
public:
    ITransformat* makePartial(int, int) { return new PartialConverter; }
    // Stores the frame itself rather than a summary, so its bytes can be examined after later
    // frames have come.
    void keep(int, CMediaFrame& f) { kept.push_back(f); }
    std::vector<CMediaFrame> kept;
};

// Frames out of a converter come in one handle the sink keeps: each must read
// as new, and a frame the host kept must not change when the next comes.
TEST_F(DataSinkReuseTest, FramesOutReadAsNewAndKeptFramesStay) {
    SinkPtr sink(CDataSink::create());
    ASSERT_TRUE(sink);
    // Inside a TEST_F body, this has the type of the class gtest generates. The cast gives the
    // object and the member function pointer the same class.
    ASSERT_EQ(sink->attach(9, CDataSink::FrameProc(static_cast<DataSinkReuseTest*>(this), &DataSinkReuseTest::keep), CDataSink::FrameProc()), 0);
    TransformatParameterEx param;
    ASSERT_EQ(sink->init(2, param, TransformatCreateProc(static_cast<DataSinkReuseTest*>(this), &DataSinkReuseTest::makePartial), false, false), 0);
    CMediaFrame pkt = rtp(7);
    ASSERT_EQ(sink->putPacket(0, pkt), 0);
    // A second packet is needed to show that its first frame does not write over the last one kept
    // from the packet before.
    ASSERT_EQ(sink->putPacket(0, pkt), 0);
    ASSERT_EQ(kept.size(), 4u);
    for (size_t i = 0; i < kept.size(); ++i) {
        const bool first = i % 2 == 0;
        SCOPED_TRACE(i);
        ASSERT_EQ(kept[i].size(), 4u);
        EXPECT_EQ(kept[i].getBuffer()[0], first ? 2 : 1);
        EXPECT_EQ(kept[i].getType(), first ? 'I' : CMediaFrame().getType());
        EXPECT_EQ(kept[i].getSequence(), first ? 77 : CMediaFrame().getSequence());
    }
}

TEST_F(DataSinkTest, AttachRulesBeforeAndAfterInit) {
    // One capture spans the whole test, so the counts below add up over all earlier calls.
    LogCapture logs;
    SinkPtr sink(CDataSink::create());
    CMediaFrame pkt = rtp(1);
    EXPECT_EQ(sink->putPacket(0, pkt), -1);
    EXPECT_EQ(logs.countContaining("data sink has not been initilized!"), 1u);
    EXPECT_EQ(sink->attach(0, hostProc(), CDataSink::FrameProc()), 0);
    EXPECT_EQ(logs.countContaining("data sink not initialized, store dst_packet_type 0"), 1u);
    // A type that is only pending already counts as taken.
    EXPECT_EQ(sink->attach(0, hostProc(), CDataSink::FrameProc()), -1);
    EXPECT_EQ(sink->detach(0), -1);  // pending attachments are not detached
    EXPECT_EQ(logs.countContaining("data sink has no this type 0 transformat object!"), 1u);
    // Pending attachments are left out of the count; it rises to 1 once init has made the
    // converter.
    EXPECT_EQ(sink->attachmentCount(), 0u);

    // The create procedure is empty, yet the pair 2 to 0 can be served, because it has a built-in
    // converter.
    ASSERT_EQ(sink->init(2, TransformatParameterEx(), TransformatCreateProc(), true, false), 0);
    EXPECT_EQ(logs.countContaining("attach with src_packet_type 2 and dst_packet_type 0"), 1u);
    EXPECT_EQ(sink->attachmentCount(), 1u);
    EXPECT_EQ(sink->attach(0, hostProc(), CDataSink::FrameProc()), -1);
    // The first of the two messages came from the duplicate attach before init.
    EXPECT_EQ(logs.countContaining("data sink has attached to this packettype:0"), 2u);
    // Reports success but ignores its arguments: the statistics flags are swapped here, and the
    // type stays as the first init set it.
    EXPECT_EQ(sink->init(2, TransformatParameterEx(), TransformatCreateProc(), false, true), 0);
    EXPECT_EQ(logs.countContaining("data sink has been initializated already."), 1u);
    EXPECT_EQ(sink->rtpStatType(), CDataSink::kStatRtcp);  // a second init changes nothing
    EXPECT_EQ(sink->detach(0), 0);
    EXPECT_EQ(sink->attachmentCount(), 0u);
}

TEST_F(DataSinkTest, ConvertersThatCannotBeMadeAreNeverEntered) {
    struct Case {
        const char* name;
        int dst;
        bool withProc;
        const char* text;
    };
    const Case cases[] = {
        {"no procedure for a pair without a built-in converter", 7, false,
         "data sink get transformat failed!m_src_packet_type=2, dstPkttype=7"},
        {"procedure answers null", 13, true, "get transformat failed for src(2), dst(13)"},
        {"converter refuses the description", 14, true, "data sink transformat  set param failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place, so g_record keeps pointing at the same object while the previous
        // case's entries go.
        record = Record();
        LogCapture logs;
        {
            // Pending, then made at init: init fails and the sink stays uninitialised.
            SinkPtr sink(CDataSink::create());
            sink->attach(c.dst, hostProc(), CDataSink::FrameProc());
            EXPECT_EQ(sink->init(2, TransformatParameterEx(), c.withProc ? userProc() : TransformatCreateProc(),
                                 false, false),
                      -1);
            EXPECT_FALSE(sink->initialised());
            CMediaFrame pkt = rtp(1);
            EXPECT_EQ(sink->putPacket(0, pkt), -1);
        }
        {
            // Made at attach after init: refused, nothing entered.
            SinkPtr sink(CDataSink::create());
            // With nothing pending, init has no converter to make, so the failure moves to the
            // attach that follows.
            sink->init(2, TransformatParameterEx(), c.withProc ? userProc() : TransformatCreateProc(), false, false);
            EXPECT_EQ(sink->attach(c.dst, hostProc(), CDataSink::FrameProc()), -1);
            EXPECT_EQ(sink->attachmentCount(), 0u);
        }
        // One message from each of the two blocks, so the late attach reports the failure with the
        // same text as init does.
        EXPECT_EQ(logs.countContaining(c.text), 2u);
        EXPECT_EQ(logs.countContaining(("get_transformat 2 to " + std::to_string(c.dst)).c_str()), 2u);
        // A converter that refused its description is ended, not leaked.
        EXPECT_EQ(record.destroyed.size(), c.dst == 14 ? 2u : 0u);
    }
}

TEST_F(DataSinkTest, BuiltInConvertersGetTheSettingsInOrder) {
    {
        SinkPtr sink(CDataSink::create());
        sink->attach(0, hostProc(), CDataSink::FrameProc());
        sink->init(2, TransformatParameterEx(), TransformatCreateProc(), false, false);
        // These two options go out even when the host has configured nothing, and the rest are
        // sent only once they have been set.
        EXPECT_EQ(record.options, (std::vector<std::string>{"0:setOptimizingForSumVerify", "0:recvFrameRateStat"}));
    }
    record = Record();
    SinkPtr sink(CDataSink::create());
    const uint32_t item0 = 5;
    // The zero is for config_DiscardFrameIfLostPacket. It still has to reach the converter, which
    // shows that an explicit 0 is not taken for a setting never made.
    const uint8_t one = 1, zero = 0;
    const uint64_t utc = 1700000000000ULL;
    RemoteTimeInfo rti;
    rti.valid = 1;
    const double ratio = 1.5;
    ASSERT_EQ(sink->setConfig(0, &item0, 4), 0);
    ASSERT_EQ(sink->setConfig(CDataSink::config_Rtp_nostanard, &one, 1), 0);
    ASSERT_EQ(sink->setConfig(CDataSink::config_InitFrameUtc, &utc, 8), 0);
    ASSERT_EQ(sink->setConfig(CDataSink::config_UtcByPts, &one, 1), 0);
    ASSERT_EQ(sink->setConfig(CDataSink::config_WithPackType, &one, 1), 0);
    ASSERT_EQ(sink->setConfig(CDataSink::config_DiscardFrameIfLostPacket, &zero, 1), 0);
    ASSERT_EQ(sink->setConfig(CDataSink::config_RemoteTimeInfo, &rti, static_cast<int>(sizeof(rti))), 0);
    // Accepted with 0 although no converter is attached to receive it. Its key must be absent from
    // the list of options given at init.
    ASSERT_EQ(sink->setConfig(CDataSink::config_RtpPtsRatio, &ratio, 8), 0);  // not kept
    Memory::TSharedPtr<IMediaAdapter> adapter(new Adapter);
    ASSERT_EQ(sink->setMediaAdapter(adapter), 0);
    // A sink takes one adapter; even the same one is refused a second time.
    EXPECT_EQ(sink->setMediaAdapter(adapter), -1);
    sink->attach(0, hostProc(), CDataSink::FrameProc());
    sink->attach(5, hostProc(), CDataSink::FrameProc());  // user pair: none of the built-in settings
    ASSERT_EQ(sink->init(2, TransformatParameterEx(), userProc(), false, false), 0);
    // The order is the sink's own and not that of the setConfig calls above: recvFrameRateStat,
    // which this test never sets, comes between SetRtpNonstandard and InitFrameUtc.
    const std::vector<std::string> expected = {
        "0:setOptimizingForSumVerify", "0:SetRtpNonstandard", "0:recvFrameRateStat",      "0:InitFrameUtc",
        "0:setUtcByPts",               "0:SrcMediaPacktype",  "0:DiscardFrameIfLostPack", "0:remoteTimeInfo"};
    EXPECT_EQ(record.options, expected);
    // Two converters were made but one adapter was handed over, so the user pair goes without it,
    // as it does without the options.
    EXPECT_EQ(record.adapters, 1);

    // Items given at once to every attached converter.
    record.options.clear();
    sink->setConfig(CDataSink::config_InitFrameUtc, &utc, 8);
    sink->setConfig(CDataSink::config_RtpPtsRatio, &ratio, 8);
    // Each item reaches all attached converters, in ascending type, before the next item is sent.
    // Here the user pair 5 is included, unlike at init.
    EXPECT_EQ(record.options, (std::vector<std::string>{"0:InitFrameUtc", "5:InitFrameUtc", "0:rtp_pts_ratio",
                                                        "5:rtp_pts_ratio"}));
    // A later description reaches the attached converters, not the ones attached after it.
    record.paramKinds.clear();
    TransformatParameterEx later;
    later.kind = 7;
    sink->update(later);
    sink->attach(9, hostProc(), CDataSink::FrameProc());
    // Types 0 and 5 receive the update with kind 7. Type 9, attached later, is still given the
    // description passed to init, whose kind is 0.
    EXPECT_EQ(record.paramKinds, (std::vector<int>{7, 7, 0}));
    record.channels.clear();
    EXPECT_EQ(sink->setTrack2Channel(1, 6), 0);
    // One entry from each of the attached converters 0, 5 and 9.
    EXPECT_EQ(record.channels, (std::vector<std::pair<int, int>>{{1, 6}, {1, 6}, {1, 6}}));
}

TEST_F(DataSinkTest, ConfigurationRefusals) {
    SinkPtr sink(CDataSink::create());
    // Large enough to cover the longest length claimed in the table, 103.
    const uint8_t bytes[128] = {1};
    struct Case {
        int item;
        const void* value;
        int length;
        const char* text;  // null: refused without a message
    };
    const Case cases[] = {
        {0, nullptr, 4, nullptr},
        {2, bytes, 0, nullptr},
        {0, bytes, 2, nullptr},  // shorter than the item's type
        {3, bytes, 4, nullptr},
        {12, bytes, 4, nullptr},
        {CDataSink::config_Rtp_nostanard, bytes, 2, "invalid config_Rtp_nostanard len:2"},
        {CDataSink::config_RecvFrameRateStat, bytes, 4, "invalid config_RecvFrameRateStat len:4"},
        {CDataSink::config_RemoteTimeInfo, bytes, 103, "invalid config_RemoteTimeInfo len:103"},
        {7, bytes, 1, "invalid config:7"},
        {99, bytes, 1, "invalid config:99"},
        {CDataSink::config_StatRtpEnable, bytes, 1, "config_StatRtpEnable refused before init"},
    };
    // The sink is not initialised until after this loop, which the last case depends on. Each case
    // has its own log capture, so a refusal meant to be silent can be checked for no message at
    // all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        LogCapture logs;
        EXPECT_EQ(sink->setConfig(c.item, c.value, c.length), -1);
        if (c.text) EXPECT_EQ(logs.countContaining(c.text), 1u);
        else EXPECT_EQ(logs.count(), 0u);
    }
    LogCapture logs;
    // The first index past the end: media indexes run from 0 to 7.
    EXPECT_EQ(sink->setTrack2Channel(8, 1), -1);
    EXPECT_EQ(logs.countContaining("invalid mediaIndex:8"), 1u);
    sink->init(2, TransformatParameterEx(), TransformatCreateProc(), true, false);
    const uint8_t on = 1, off = 0;
    EXPECT_EQ(sink->setConfig(CDataSink::config_StatRtpEnable, &on, 1), 0);
    // The init flags gave 1 for the reports, and enabling the host's view adds 2. Disabling it
    // below takes away only that part, so the reports go on.
    EXPECT_EQ(sink->rtpStatType(), 3);
    EXPECT_EQ(sink->setConfig(CDataSink::config_StatRtpEnable, &off, 1), 0);
    EXPECT_EQ(sink->rtpStatType(), 1);
}

// ---- reception statistics ----

struct CountCase {
    const char* name;
    std::vector<uint16_t> seqs;
    uint32_t lost;
    uint16_t highest;
};
// Loss is what is missing between the first and the highest number. In the first case 100 to 104
// makes 5 expected and 3 arrived, so 2 are lost. Across the wrap, 65534 to 2 is also 5 expected
// with 3 arrived. The duplicates give 3 expected and 5 arrived, and the loss must stay at 0 rather
// than go negative. The late 60 lies before the first packet and must not move the highest number
// back.
const CountCase kCountCases[] = {
    {"gap of two", {100, 101, 104}, 2, 104},
    {"reordered packets lose nothing", {100, 101, 103, 102, 104}, 0, 104},
    {"duplicates add nothing", {100, 101, 101, 102, 102}, 0, 102},
    {"wrap loses nothing", {65534, 65535, 0, 1}, 0, 1},
    {"gap across the wrap", {65534, 65535, 2}, 2, 2},
    {"a late packet is no backward step", {100, 101, 102, 60, 103}, 0, 103},
    {"first packet counts no gap", {5000, 5001}, 0, 5001},
};

// Runs the table through whichever counter is in force, with a new sink for each case so that no
// count carries over. The numbers arrive as single packets or all in one '$' frame, and both ways
// must give the same figures.
void runCountTable(DataSinkTest& t, bool viaInterleave) {
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(c.name);
        SinkPtr sink(CDataSink::create());
        sink->attach(9, t.hostProc(), CDataSink::FrameProc());
        ASSERT_EQ(sink->init(2, TransformatParameterEx(), t.userProc(), true, false), 0);
        if (viaInterleave) {
            std::vector<CMediaFrame> pkts;
            for (uint16_t s : c.seqs) pkts.push_back(rtp(s));
            CMediaFrame f = interleaved(pkts);
            // A single call carries the whole sequence, so the figures are right only if each
            // inner packet is counted on its own.
            sink->putPacket(2, f);
        } else {
            for (uint16_t s : c.seqs) {
                CMediaFrame f = rtp(s);
                sink->putPacket(2, f);
            }
        }
        TrackInfo track;
        ASSERT_EQ(sink->getTrackInfo(2, track), 0);
        EXPECT_EQ(track.lost, c.lost);
        // On the first read the interval reaches back to the first packet, so it equals the
        // cumulative loss.
        EXPECT_EQ(track.lost_interval, c.lost);
        EXPECT_EQ(track.seq, c.highest);
        EXPECT_EQ(track.ssrc, 0x11223344u);
        // Each read closes the report interval; the cumulative count stays.
        ASSERT_EQ(sink->getTrackInfo(2, track), 0);
        EXPECT_EQ(track.lost_interval, 0u);
        EXPECT_EQ(track.expected_interval, 0u);
        EXPECT_EQ(track.lost, c.lost);
        // Other media saw nothing.
        ASSERT_EQ(sink->getTrackInfo(0, track), 0);
        EXPECT_EQ(track.lost, 0u);
        // No SSRC is taken over from media 2, so the state is kept apart for each media.
        EXPECT_EQ(track.ssrc, 0u);
    }
}

// Without the statistics component registered the sink counts by itself.
TEST_F(DataSinkTest, OwnCountingFollowsSequenceNumbers) {
    // A registration outlasts the test that made it, and with the component present the sink's own
    // counting would not be exercised. In written order this test comes before those in this file
    // that register it.
    if (Component::CComponentHelper::isRegistered(IRtpReceptionStats::interfaceName()))
        GTEST_SKIP() << "component registered by an earlier test of this process";
    runCountTable(*this, false);
    runCountTable(*this, true);
}

TEST_F(DataSinkTest, StatisticsComponentCountsPerMedia) {
    // Each test that relies on the component registers it itself, so it can also be run alone.
    initCorvalentRtpReceptionStatsComponent();
    runCountTable(*this, false);
    runCountTable(*this, true);
}

TEST_F(DataSinkTest, MalformedPacketsCountNothingAndStillFlow) {
    initCorvalentRtpReceptionStatsComponent();
    SinkPtr sink(CDataSink::create());
    sink->attach(2, hostProc(), CDataSink::FrameProc());
    sink->init(2, TransformatParameterEx(), TransformatCreateProc(), true, false);
    // Sets a base of 10 and 11. A malformed packet wrongly counted below would then show as a gap
    // or as a higher last number.
    for (uint16_t s : {10, 11}) {
        CMediaFrame f = rtp(s);
        sink->putPacket(0, f);
    }
    CMediaFrame runt = rtp(20);
    // One byte short of the fixed RTP header.
    runt.resize(11);
    CMediaFrame v1 = rtp(21);
    // The top two bits now read 01, which is version 1 instead of 2.
    v1.getBuffer()[0] = 0x40;
    // '$' frames: a head that runs past the bytes, a head with a runt behind it.
    CMediaFrame cut = interleaved({rtp(22)});
    // The head still announces 32 bytes, but only 31 follow it.
    cut.resize(cut.size() - 1);
    CMediaFrame shortInner = interleaved({rtp(12), runt});
    // Packet 13 is sound and must count. The head behind it announces 65535 bytes with 13 left,
    // and those 13 look like an RTP header with sequence 30. Reading on past the bad length would
    // raise the last number to 30.
    CMediaFrame tail = interleaved({rtp(13)}, {'$', 0, 0xFF, 0xFF, 0x80, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    for (CMediaFrame* f : {&runt, &v1, &cut, &shortInner, &tail}) EXPECT_EQ(sink->putPacket(0, *f), 0);
    // Two sound packets and five malformed frames, each delivered whole: an interleaved frame
    // counts as one delivery.
    EXPECT_EQ(deliveries.size(), 7u);  // every packet still reached the host
    TrackInfo track;
    ASSERT_EQ(sink->getTrackInfo(0, track), 0);
    // Numbers 12 and 13 come from the sound parts of the last two frames and continue 10 and 11
    // without a gap. The numbers 20, 21 and 22 from the bad packets must not appear.
    EXPECT_EQ(track.seq, 13);
    EXPECT_EQ(track.lost, 0u);
}

TEST_F(DataSinkTest, ReportAndHostViewsKeepTheirOwnIntervals) {
    initCorvalentRtpReceptionStatsComponent();
    LogCapture logs;
    {
        SinkPtr sink(CDataSink::create());
        sink->attach(9, hostProc(), CDataSink::FrameProc());
        // Both statistics views are off, so each getter refuses and logs its own message even
        // though a packet has arrived.
        sink->init(2, TransformatParameterEx(), userProc(), false, false);
        CMediaFrame f = rtp(1);
        sink->putPacket(0, f);
        TrackInfo track;
        RtpSummary sum;
        EXPECT_EQ(sink->getTrackInfo(0, track), -1);
        EXPECT_EQ(sink->getRtpStatInfo(0, sum), -1);
        EXPECT_EQ(logs.countContaining("(stat info for rtcp disable)"), 1u);
        EXPECT_EQ(logs.countContaining("(stat info for user disable)"), 1u);
    }
    SinkPtr sink(CDataSink::create());
    sink->attach(9, hostProc(), CDataSink::FrameProc());
    sink->init(2, TransformatParameterEx(), userProc(), true, true);
    RtpSummary sum;
    EXPECT_EQ(sink->getRtpStatInfo(1, sum), -1);  // nothing received yet: not started
    EXPECT_EQ(sink->getRtpStatInfo(8, sum), -1);
    EXPECT_EQ(logs.countContaining("getRtpStat fail, invalid mediaIndex = 8"), 1u);
    for (uint16_t s : {100, 101, 104}) {
        CMediaFrame f = rtp(s, 0xCAFE);
        sink->putPacket(1, f);
    }
    ASSERT_EQ(sink->getRtpStatInfo(1, sum), 0);
    EXPECT_EQ(sum.lost_interval, 2u);
    // 100 to 104 spans 5 numbers, of which 101 was followed directly by 104, so 2 are missing.
    EXPECT_EQ(sum.expected, 5u);
    EXPECT_EQ(sum.ssrc, 0xCAFEu);
    // The second read has an empty interval, because the first one closed it for the host's view.
    ASSERT_EQ(sink->getRtpStatInfo(1, sum), 0);
    EXPECT_EQ(sum.lost_interval, 0u);
    // The host's reads did not shorten the receiver report's interval.
    TrackInfo track;
    ASSERT_EQ(sink->getTrackInfo(1, track), 0);
    EXPECT_EQ(track.ssrc, 0xCAFEu);
    EXPECT_EQ(track.lost_interval, 2u);
    EXPECT_EQ(track.expected_interval, 5u);
    EXPECT_EQ(track.lost, 2u);
    EXPECT_EQ(track.seq, 104);
}

// The receiving thread puts packets while the control thread attaches, detaches,
// reconfigures and reads both statistics views, and the RTCP side reads reports.
TEST_F(DataSinkTest, PacketsFlowWhileControlAndReportsRun) {
    initCorvalentRtpReceptionStatsComponent();
    SinkPtr sink(CDataSink::create());
    // The procedures are left empty because host() would append to deliveries from the receiver
    // thread, and that vector has no lock.
    sink->attach(9, CDataSink::FrameProc(), CDataSink::FrameProc());
    sink->init(2, TransformatParameterEx(), userProc(), true, true);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        uint16_t seq = 0;
        while (!done.load()) {
            CMediaFrame f = rtp(seq++);
            // The sequence has already been incremented here, so even numbers go to media 1 and
            // odd ones to media 0. Each media sees every second number, and for that reason the
            // loss figures are not checked.
            sink->putPacket(seq % 2, f);
        }
    });
    std::thread reports([&] {
        TrackInfo t;
        while (!done.load()) sink->getTrackInfo(0, t);
    });
    const uint8_t on = 1;
    // Type 11 comes and goes while type 9 stays, so packets meet a changing set of converters.
    // There must be no ASSERT between starting the threads and joining them: leaving early would
    // destroy a joinable std::thread, which ends the process.
    for (int i = 0; i < 2000; ++i) {
        sink->attach(11, CDataSink::FrameProc(), CDataSink::FrameProc());
        RtpSummary sum;
        sink->getRtpStatInfo(1, sum);
        // The remainders keep the media index within 0 to 7 and the channel within an unsigned
        // char.
        sink->setTrack2Channel(i % 8, i % 256);
        sink->setConfig(CDataSink::config_FrameHook, &on, 1);
        sink->detach(11);
    }
    // Both threads loop until they see this flag, so it must be set before the joins, which would
    // otherwise never return.
    done.store(true);
    receiver.join();
    reports.join();
    // Each attach of 11 was matched by a detach, which leaves only type 9.
    EXPECT_EQ(sink->attachmentCount(), 1u);
}

} // namespace
