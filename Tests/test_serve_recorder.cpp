// The streaming demo's record side. A sending media session of ours streams a
// live H.264 + AAC source over a loopback TCP connection as interleaved RTP;
// the recorder receives it through its own session and writes TS. The file is
// read by tools we did not write: ffprobe counts the source's video and audio
// frames, ffmpeg copies out elementary streams that decode to the source's
// framemd5, ffmpeg's demuxer and tsreport find no continuity error or PCR gap.
// Hostile and broken input leaves a valid file and no crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Transport/TransportChannelIndepent.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Quorvane/Sock.h"
#include "Quorvane/SockAddr.h"
#include "serve/Recorder.h"
#include "support/EncodedSource.h"
#include "support/Eventually.h"
#include "support/LiveAvClip.h"
#include "support/Loopback.h"
#include "support/PrivateFrames.h"
#include "support/ProcessGroup.h"
#include "support/SessionFakes.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

constexpr uint32_t kSend = 2;     // MediaConfigInfoRequest::dataDirection
constexpr uint32_t kDataOut = 2;  // MediaCreateInfoRequest::flags

// Default description. Tests that need another one edit a copy, as useH265 and the zero-byte case
// do, so this text stays the same for the whole run.
const std::string kSdp = avSdp("live");

// A channel is made by create() and given back through destroy(), so the smart pointer must not
// fall back on delete.
struct ChannelDeleter {
    void operator()(CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};
using ChannelPtr = std::unique_ptr<CTransportChannelInterleave, ChannelDeleter>;

// The RTSP side of a connection, as a server or client has it: texts counted.
struct Commands {
    // Atomic because the callback can add to it on a thread other than the test's, which reads it.
    std::atomic<int> count{0};
    void onCommand(const CMediaFrame&) { ++count; }
};

// An interleaved channel over one end of a connection, reading RTSP texts and
// '$' frames (the command callback first: the channel reads once one is set).
ChannelPtr interleavedOn(int fd, Commands& commands) {
    // An empty pointer means that one of the steps failed, so callers test the result before use.
    // The callback keeps the address of commands: declare the Commands before the channel, so that
    // the channel is destroyed first.
    ChannelPtr ch(CTransportChannelInterleave::create());
    // With true the channel takes over the descriptor, and the caller must not close it again.
    if (!ch || ch->setInterleaveChannelSock(fd, true) != 0 ||
        ch->setCommandCallback(CTransportChannel::CommandCallback(&commands, &Commands::onCommand)) != 0 ||
        ch->setStreamSeparator(new CRtspSeparator, true) != 0)
        return ChannelPtr();
    return ch;
}

using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;
using Norvi::Quorvane::CSockAddrStorage;
using Norvi::Quorvane::CSockDgram;

struct IndChannelDeleter {
    void operator()(CTransportChannelIndepent* c) const {
        if (c) c->destroy();
    }
};
using IndChannelPtr = std::unique_ptr<CTransportChannelIndepent, IndChannelDeleter>;

// Two loopback datagram sockets on consecutive ports (RTP, RTCP); the RTP port.
int openPortPair(TSharedPtr<CSock>& rtp, TSharedPtr<CSock>& rtcp) {
    // The system picks the first port and the second must be the one after it, which may be in
    // use. If 40000 is given and 40001 is busy, both handles go out of scope and the next round
    // asks for a new port. After 64 rounds the caller gets -1.
    for (int attempt = 0; attempt < 64; ++attempt) {
        auto* a = new CSockDgram;
        TSharedPtr<CSock> ha(a);
        if (a->Open(CSockAddrStorage("127.0.0.1", 0)) != 0) return -1;
        const int port = a->GetLocalAddr().port();
        // 65535 has no port after it, and the cast of port + 1 below would wrap to 0, which means
        // any port.
        if (port >= 65535) continue;
        auto* b = new CSockDgram;
        TSharedPtr<CSock> hb(b);
        if (b->Open(CSockAddrStorage("127.0.0.1", static_cast<unsigned short>(port + 1))) != 0) continue;
        // The caller's handles are set once both sockets are open, so a failed round leaves them
        // untouched.
        rtp = ha;
        rtcp = hb;
        return port;
    }
    return -1;
}

// The frames of the clip in the order a live source delivers them (by pts).
struct Delivery {
    // 0 is video and 1 is audio, the numbering the source's deliver call also takes.
    int media;
    // Points into the fixture's video or audio vector. Whoever refills those vectors must call
    // orderFrames again, or the pointers dangle.
    const Au* au;
    // Position within its own medium, not within the whole delivery order.
    size_t index;
};

// Fixture that owns the clip, its delivery order and the source factory. A usual test makes a
// recorder, gives it a transport, starts it, opens a sender on the other side, delivers frames,
// waits until framesReceived reaches the expected count, stops both, and then lets outside tools
// read the file.
class ServeRecorder : public LiveAvClipTest {
protected:
    ServeRecorder() : LiveAvClipTest("serve_recorder") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        // The base may have skipped or failed before the clip was complete, and what follows needs
        // its frames.
        if (IsSkipped() || HasFatalFailure()) return;
        initCorvalentParseCreaterComponent();
        orderFrames();
    }
    // The clip's frames in the order a live source delivers them.
    void orderFrames() {
        order.clear();
        // A merge of two lists that are each in time order. Video at 0 and 40 ms with audio at 0,
        // 23 and 46 ms gives video 0, audio 0, audio 23, video 40, audio 46: on equal times video
        // goes first.
        size_t v = 0, a = 0;
        while (v < video.size() || a < audio.size()) {
            // The size tests come before the element reads, so once one list runs out the rest of
            // the other is taken without reading past an end.
            const bool takeVideo = a >= audio.size() || (v < video.size() && video[v].ptsMs <= audio[a].ptsMs);
            if (takeVideo) {
                order.push_back({0, &video[v], v});
                ++v;
            } else {
                order.push_back({1, &audio[a], a});
                ++a;
            }
        }
    }

    // Uses the fixture's current description, which says H265 after useH265 has run.
    std::unique_ptr<serve::Recorder> makeRecorder(const std::string& name) { return makeRecorder(name, sdp); }
    std::unique_ptr<serve::Recorder> makeRecorder(const std::string& name, const std::string& description) {
        std::string err;
        auto r = serve::Recorder::create(description, path(name), &err);
        // A failure is recorded but does not end the test, since a function that returns a value
        // cannot use ASSERT. The caller may get null and has to check it.
        EXPECT_TRUE(r) << err;
        return r;
    }

    // A sending session of ours on the channel: the clip's two media on interleave channels 0 and 2.
    SessionPtr openSender(CTransportChannel& ch) {
        // The order is fixed by what each step needs: the transport is set first, createMedia
        // makes the source through the factory, and that source must announce its description
        // before the two media in it are configured and played.
        SessionPtr s(CMediaSession::create(&observer));
        EXPECT_EQ(s->setTransport(&ch, nullptr), 0);
        MediaCreateInfoRequest create;
        create.flags = kDataOut;
        // A new id for each sender, recorder-cam-0, then recorder-cam-1, so a test that opens two
        // senders names two different sources.
        sourceIds.push_back("recorder-cam-" + std::to_string(sourceIds.size()));
        create.dataSourceId = sourceIds.back().c_str();
        create.liveStreamCreateProc = factory.proc();
        EXPECT_EQ(s->createMedia(create), 0);
        // factory.last is the source made last. Once a second sender is opened, emit and deliver
        // reach that one and no longer the first.
        factory.last->emit(0, sdp);
        for (int i = 0; i < 2; ++i) {
            // Medium 0 goes to channel 0 and medium 1 to channel 2. The odd channel after each is
            // left for its RTCP, which is why receivers are set up with {0, 2} and senders get
            // channels 0 to 3.
            MediaConfigInfoRequest c = mediaConfigRequest(i, kSend, 2, static_cast<uint32_t>(2 * i), 1);
            MediaConfigInfoResponse r;
            EXPECT_EQ(s->configMedia(c, r), 0);
        }
        MediaPlayInfoResponse pr;
        EXPECT_EQ(playAllMedia(*s, pr), 0);
        EXPECT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
        return s;
    }

    // Delivers order[from, to) from the source's own thread.
    void deliver(size_t from, size_t to) {
        // Capturing by reference is fine here because the thread is joined before the function
        // returns. The join also means that all frames of the range have been handed over when
        // deliver comes back.
        std::thread t([&] {
            // Also bounded by the order's size, so a range that reaches past the end is cut rather
            // than read.
            for (size_t n = from; n < to && n < order.size(); ++n) {
                const Delivery& d = order[n];
                // Frame numbers count from 1 within each medium, so video and audio each have
                // their own run.
                CMediaFrame f = d.media == 0 ? privateFrame(d.au->key ? 'I' : 'P', videoCode, d.au->data, d.au->ptsMs,
                                                            static_cast<int>(d.index + 1))
                                             : privateFrame('A', 26, d.au->data, d.au->ptsMs, static_cast<int>(d.index + 1));
                factory.last->deliver(d.media, f);
                // A short pause at each tenth position keeps the clip from going out in one burst.
                if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        t.join();
    }

    // The clip streamed whole over TCP into a recorder writing name; frames the recorder wrote.
    uint64_t recordOverTcp(const std::string& name) {
        // Returns 0 when the setup fails, which can't match the frame count callers compare with,
        // so a broken setup shows up as a failed test.
        auto rec = makeRecorder(name);
        if (!rec) return 0;
        LoopbackPair pair = makeLoopbackPair();
        EXPECT_GE(pair.client, 0);
        Commands serverSide, clientSide;
        ChannelPtr in = interleavedOn(pair.server, serverSide);
        ChannelPtr out = interleavedOn(pair.client, clientSide);
        EXPECT_TRUE(in && out);
        if (!in || !out) return 0;
        EXPECT_EQ(rec->trackCount(), 2);
        EXPECT_EQ(rec->trackControl(0), "trackID=0");
        EXPECT_EQ(rec->trackControl(1), "trackID=1");
        // The receiving side is set up and started before the sender is opened, so it is already
        // listening when the first packet comes.
        EXPECT_EQ(rec->useInterleaved(in.get(), {0, 2}), 0);
        EXPECT_EQ(rec->start(), 0);
        // RTP and RTCP of both media: 0 and 1 for video, 2 and 3 for audio.
        for (int c = 0; c < 4; ++c) out->addInterleaveChannel(c);
        SessionPtr sender = openSender(*out);
        deliver(0, order.size());
        // deliver returns when the frames are handed to the sender, not when they have crossed the
        // socket. Stopping without this wait could cut off the tail of the clip.
        EXPECT_TRUE(eventually([&] { return rec->framesReceived() >= order.size(); }))
            << rec->framesReceived() << " of " << order.size();
        MediaStopInfoRequest stop;
        EXPECT_EQ(sender->stopMedia(stop), 0);
        // Stop comes before the counters and the file size are read, because the recording can
        // still change them until then.
        rec->stop();
        const uint64_t frames = rec->framesWritten();
        EXPECT_EQ(rec->bytesDropped(), 0u);
        EXPECT_GT(rec->bytesWritten(), 0u);
        struct stat st;
        EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
        // The counter has to agree with what is really on disk, with nothing left in a buffer
        // after stop.
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), rec->bytesWritten());
        // A transport stream is made of 188-byte packets, so any remainder would mean a torn one.
        EXPECT_EQ(st.st_size % 188, 0);
        // The sender goes before the channel it sends on, and the receiving channel goes after the
        // recorder has stopped reading from it.
        sender.reset();
        out.reset();
        in.reset();
        return frames;
    }

    // framemd5 lines of ffmpeg's decode of a file of the work folder.
    std::vector<std::string> sourceHashes(const std::string& name) {
        return frameHashes(runExit("ffmpeg -v error -i '" + path(name) + "' -f framemd5 -"));
    }
    // The TS holds the whole clip (H.264, ADTS) as the source decodes, cleanly
    // muxed. lastAudioMayLack: a pusher that keeps the last AAC access unit to
    // itself (ffmpeg does).
    void expectTsOfClip(const std::string& ts, const std::vector<std::string>& refVideo,
                        const std::vector<std::string>& refAudio, bool lastAudioMayLack) {
        SCOPED_TRACE(ts);
        EXPECT_EQ(probeFrames(ts, "v:0"), static_cast<int>(video.size()));
        const int audioFrames = probeFrames(ts, "a:0");
        if (lastAudioMayLack) {
            EXPECT_GE(audioFrames, static_cast<int>(audio.size()) - 1);
            EXPECT_LE(audioFrames, static_cast<int>(audio.size()));
        } else {
            EXPECT_EQ(audioFrames, static_cast<int>(audio.size()));
        }
        EXPECT_EQ(copiedOut(ts, "v:0", "h264"), refVideo);
        // The count comes from a tool and is clamped at both ends, so the iterator below stays
        // inside refAudio. With 100 source hashes and 99 frames counted, the first 99 are
        // compared; a count of 0 compares with an empty list.
        const size_t audioKept = std::min(refAudio.size(), static_cast<size_t>(std::max(audioFrames, 0)));
        EXPECT_EQ(copiedOut(ts, "a:0", "adts"),
                  lastAudioMayLack ? std::vector<std::string>(refAudio.begin(), refAudio.begin() + audioKept) : refAudio);
        expectCleanTs(ts);
    }
    // Frames ffprobe counts in the file's stream ("v:0", "a:0").
    int probeFrames(const std::string& file, const std::string& stream) {
        // -count_frames makes ffprobe decode the stream, so the number is of frames that were read
        // and not one taken from a header. The timeout ends a tool that hangs: a terminate signal
        // after 60 s and a kill 5 s later.
        const std::string n = runExit("timeout -k 5 60 ffprobe -v error -count_frames -select_streams " + stream +
                                      " -show_entries stream=nb_read_frames -of csv=p=0 '" + file + "'");
        // atoi stops at the first character that is no digit and gives 0 for empty output, so a
        // failed probe counts as zero frames and fails the comparison.
        return std::atoi(n.c_str());
    }
    std::string probeCodec(const std::string& file, const std::string& stream) {
        const std::vector<std::string> l = lines(runExit("timeout -k 5 60 ffprobe -v error -select_streams " + stream +
                                                         " -show_entries stream=codec_name -of csv=p=0 '" + file + "'"));
        // An empty name stands for a stream that is missing or could not be probed.
        return l.empty() ? std::string() : l[0];
    }
    // The stream copied out as an elementary stream, decoded: its framemd5.
    std::vector<std::string> copiedOut(const std::string& file, const std::string& stream, const std::string& fmt) {
        // Written next to the input with the format as suffix, for example tcp-h264.ts.h264, so
        // the streams copied from one file do not overwrite each other.
        const std::string es = file + "." + fmt;
        int rc = 0;
        // -c copy passes the coded data through unchanged. The hashes therefore judge what the
        // recorder stored, and they compare with those of the source file because both are decoded
        // from a bare elementary stream.
        const std::string log = runExit("timeout -k 5 60 ffmpeg -v error -y -i '" + file + "' -map 0:" + stream +
                                            " -c copy -f " + fmt + " '" + es + "' 2>&1",
                                        &rc);
        EXPECT_EQ(rc, 0) << log;
        // Errors of this second run are thrown away; a decode that breaks shows as missing or
        // different hashes in the caller's comparison.
        return frameHashes(runExit("timeout -k 5 60 ffmpeg -v error -i '" + es + "' -f framemd5 - 2>/dev/null"));
    }
    // Continuity, PCR and DTS checks of ffmpeg's demuxer and tsreport.
    void expectCleanTs(const std::string& file) {
        // The log is searched instead of the exit code because ffmpeg carries on after a
        // continuity gap. The debug level keeps the demuxer's low-level remarks in the text.
        const std::string log = runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v debug -i '" + file +
                                        "' -map 0 -f null - 2>&1");
        EXPECT_EQ(log.find("Continuity check failed"), std::string::npos) << file;
        EXPECT_EQ(log.find("out of order"), std::string::npos) << file;
        // tsreport is optional: where it is not installed, ffmpeg's checks stand alone.
        if (haveTool("tsreport")) {
            const std::string report = runExit("timeout -k 5 60 tsreport -b '" + file + "' 2>&1");
            // This positive check must stay with the three below. They look for text that is
            // absent, and would also pass on the empty output of a tool that failed to run.
            EXPECT_NE(report.find("PCRs found"), std::string::npos) << report;
            EXPECT_EQ(report.find("!!!"), std::string::npos) << report;
            EXPECT_EQ(report.find("< PCR"), std::string::npos) << report;
            EXPECT_EQ(report.find("< previous DTS"), std::string::npos) << report;
        }
    }

    // What our sending session puts on the wire for the clip: every '$' unit
    // (head and RTP packet), and for each delivered frame the count of units up to its end.
    void captureWire(std::vector<Bytes>& units, std::vector<size_t>& frameEnds) {
        // Stands in for a connection and keeps what is sent. Frames are delivered one at a time
        // and the store is emptied after each, so the units of frame n are units[frameEnds[n - 1]]
        // up to, but not including, units[frameEnds[n]].
        FakeTransportChannel wire;
        SessionPtr sender = openSender(wire);
        for (size_t n = 0; n < order.size(); ++n) {
            deliver(n, n + 1);
            for (const SentFrame& f : wire.sent()) {
                if (f.channel % 2 != 0) continue;  // the sender's RTCP: not what a pusher's stream needs
                size_t off = 0;
                while (off + 4 <= f.bytes.size()) {
                    // The head is four bytes: '$', the channel, and the body's length with the
                    // high byte first. Length bytes 02 58 mean 600, so this unit takes 604 bytes
                    // and off moves on by that much; one sent buffer may hold several units.
                    const size_t len = readBe16(&f.bytes[off + 2]);
                    // ASSERT leaves only this function, so callers wrap the call in
                    // ASSERT_NO_FATAL_FAILURE to stop as well.
                    ASSERT_LE(off + 4 + len, f.bytes.size());
                    units.emplace_back(f.bytes.begin() + long(off), f.bytes.begin() + long(off + 4 + len));
                    off += 4 + len;
                }
            }
            wire.clearSent();
            frameEnds.push_back(units.size());
        }
        MediaStopInfoRequest stop;
        EXPECT_EQ(sender->stopMedia(stop), 0);
    }

    // A recorder on the server end of a connection whose client end the test writes raw.
    struct RawPush {
        // Member order matters. Destruction runs backwards: the recorder goes before the channel
        // it reads, and the channel before the commands its callback points to.
        LoopbackPair pair;
        Commands commands;
        ChannelPtr in;
        std::unique_ptr<serve::Recorder> rec;
    };
    void openRawPush(RawPush& p, const std::string& name) {
        p.rec = makeRecorder(name);
        ASSERT_TRUE(p.rec);
        p.pair = makeLoopbackPair();
        ASSERT_GE(p.pair.client, 0);
        p.in = interleavedOn(p.pair.server, p.commands);
        ASSERT_TRUE(p.in);
        // Keeps closePair from closing the same descriptor a second time, when its number may
        // already belong to something else.
        p.pair.server = -1;  // the channel owns it
        ASSERT_EQ(p.rec->useInterleaved(p.in.get(), {0, 2}), 0);
        ASSERT_EQ(p.rec->start(), 0);
    }
    void closeRawPush(RawPush& p) {
        // The client end closes first, so the connection ends from the peer's side before the
        // recorder is stopped. The channel is dropped last because the recorder uses it until
        // stop.
        closePair(p.pair);
        p.rec->stop();
        p.in.reset();
    }

    // The clip's video as H.265 instead (the same 50 pictures, 25 fps, no B-frames).
    void useH265() {
        // Encodes the pictures anew, then cuts the byte stream into access units by hand, because
        // the sender wants one frame per call. The encoder is told to write access unit delimiters
        // (aud=1), and the cutting below relies on them.
        int rc = 0;
        run("timeout -k 5 60 ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " +
                std::to_string(kLiveVideoFrames) +
                " -c:v libx265 -x265-params log-level=none:keyint=25:bframes=0:aud=1 -pix_fmt yuv420p -f hevc '" +
                path("src.h265") + "'",
            &rc);
        ASSERT_EQ(rc, 0) << "libx265 encode";
        const Bytes es = readFile(path("src.h265"));
        std::vector<size_t> sc;  // start codes
        for (size_t i = 0; i + 3 < es.size(); ++i)
            if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
                // A start code is 00 00 01, often with one more zero in front. For 00 00 00 01 at
                // offset 100 the match is at 101, and since byte 100 is zero, 100 is recorded;
                // otherwise that zero would end up at the tail of the unit before.
                sc.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
                // With the loop's own step this moves past the three bytes just matched.
                i += 2;
            }
        video.clear();
        for (size_t k = 0; k < sc.size(); ++k) {
            // First byte after the start code. If the third byte is already 1 the code is three
            // bytes long, otherwise four.
            const size_t head = es[sc[k] + 2] == 1 ? sc[k] + 3 : sc[k] + 4;
            const size_t end = k + 1 < sc.size() ? sc[k + 1] : es.size();
            // An H.265 header keeps the type in the six bits below the top one: 0x46 gives 35, a
            // delimiter, and 0x26 gives 19, a key picture.
            const int type = (es[head] >> 1) & 0x3F;
            if (type == 35) {  // access unit delimiter: a new unit, left out
                video.emplace_back();
                continue;
            }
            // Makes back() valid even if the stream does not begin with a delimiter.
            if (video.empty()) video.emplace_back();
            // Types 16 to 21 are the random access pictures, from which decoding can begin.
            if (type >= 16 && type <= 21) video.back().key = true;
            Bytes& d = video.back().data;
            // Lengthens a three-byte start code at the front of a frame to four bytes. Units later
            // in the same frame keep the code they have.
            if (d.empty() && es[sc[k] + 2] == 1) d.push_back(0);
            d.insert(d.end(), es.begin() + long(sc[k]), es.begin() + long(end));
        }
        // One entry for each picture encoded. If the delimiters were missing, all units would
        // gather in a single entry and this would catch it.
        ASSERT_EQ(video.size(), static_cast<size_t>(kLiveVideoFrames));
        // 25 pictures a second are 40 ms apart: 0, 40, 80 and so on.
        for (size_t i = 0; i < video.size(); ++i) video[i].ptsMs = 40 * i;
        videoCode = 12;
        videoSource = "src.h265";
        videoFormat = "hevc";
        sdp = kSdp;
        const size_t at = sdp.find("H264/90000");
        ASSERT_NE(at, std::string::npos);
        // Replaces the four letters of the codec name and leaves the payload number and the clock
        // rate as they are.
        sdp.replace(at, 4, "H265");
        // The old order points at video entries that have just been cleared.
        orderFrames();
    }

    SourceFactory factory;
    RecordingObserver observer;
    std::vector<Delivery> order;
    std::vector<std::string> sourceIds;
    // This, videoCode, videoSource and videoFormat describe one and the same codec and change
    // together in useH265. Changing one alone would make the sender and the description disagree.
    std::string sdp = kSdp;
    int videoCode = 2;  // private-frame code of the video
    std::string videoSource = "src.h264", videoFormat = "h264";
};

TEST_F(ServeRecorder, LiveStreamOverTcpBecomesATsOfTheSourceFrames) {
    // H.265 has to come last: useH265 replaces the fixture's video and there is no way back to
    // H.264 within the test.
    const struct {
        const char* name;
        bool h265;
        const char* codec;
    } cases[] = {{"H.264 + AAC", false, "h264"}, {"H.265 + AAC", true, "hevc"}};
    const auto refAudio = sourceHashes("src.aac");
    // One hash for each frame is required first. Otherwise a decoder that fails would give an
    // empty list, and an empty result from the recording would match it.
    ASSERT_EQ(refAudio.size(), audio.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.h265) {
            // An ffmpeg built without libx265 leaves this case out instead of failing the test.
            if (runExit("ffmpeg -hide_banner -encoders 2>/dev/null").find(" libx265 ") == std::string::npos) continue;
            ASSERT_NO_FATAL_FAILURE(useH265());
        }
        // Read inside the loop because useH265 changes videoSource.
        const auto refVideo = sourceHashes(videoSource);
        ASSERT_EQ(refVideo.size(), video.size());

        const std::string name = std::string("tcp-") + c.codec + ".ts";
        EXPECT_EQ(recordOverTcp(name), order.size());
        const std::string ts = path(name);
        EXPECT_EQ(probeCodec(ts, "v:0"), c.codec);
        EXPECT_EQ(probeCodec(ts, "a:0"), "aac");
        EXPECT_EQ(probeFrames(ts, "v:0"), static_cast<int>(video.size()));
        EXPECT_EQ(probeFrames(ts, "a:0"), static_cast<int>(audio.size()));
        EXPECT_EQ(copiedOut(ts, "v:0", videoFormat), refVideo) << "video copied out of the TS";
        EXPECT_EQ(copiedOut(ts, "a:0", "adts"), refAudio) << "audio copied out of the TS";
        expectCleanTs(ts);
    }
}

TEST_F(ServeRecorder, RefusesDescriptionsWithoutUsableMediaAndFilesItMustNotWrite) {
    const std::string head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n";
    std::string withNul = kSdp;
    // The string keeps its full length, so create is given the zero and all text after it. Code
    // that treated the description as a C string would see just the first 20 characters.
    withNul[20] = '\0';
    // The cases each lack one thing. The last, for instance, starts with a good description and is
    // refused although its beginning would do.
    const struct {
        const char* name;
        std::string sdp;
    } sdps[] = {
        {"empty", ""},
        {"not an SDP", "hello\r\n"},
        {"no media", head},
        {"only G.711", head + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"only an application", head + "m=application 0 RTP/AVP 98\r\na=rtpmap:98 X-DATA/1000\r\n"},
        {"AAC without a rate", head + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC\r\n"},
        {"a zero byte inside", withNul},
        {"far too long", kSdp + std::string(70000, 'a')},
    };
    for (const auto& c : sdps) {
        SCOPED_TRACE(c.name);
        std::string err;
        // The case's position in the table names the file, refused-0.ts onwards, so a file left by
        // one case cannot be mistaken for another's.
        const std::string file = path(std::string("refused-") + std::to_string(&c - sdps) + ".ts");
        EXPECT_FALSE(serve::Recorder::create(c.sdp, file, &err));
        EXPECT_FALSE(err.empty());
        EXPECT_NE(::access(file.c_str(), F_OK), 0) << "no file made for a refused description";
    }

    writeFile(path("exists.ts"), Bytes{1, 2, 3});
    // The link leads to the existing file, so writing through it would change the three bytes that
    // are read back at the end.
    ASSERT_EQ(::symlink(path("exists.ts").c_str(), path("link.ts").c_str()), 0);
    const struct {
        const char* name;
        std::string file;
    } files[] = {
        {"an existing file", path("exists.ts")},
        {"a link", path("link.ts")},
        {"a missing folder", path("nowhere/out.ts")},
        {"a folder", dir},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_FALSE(serve::Recorder::create(kSdp, c.file, &err));
        // The message must name the path, so that a user can tell which file was refused.
        EXPECT_NE(err.find(c.file), std::string::npos) << err;
    }
    EXPECT_EQ(readFile(path("exists.ts")), (Bytes{1, 2, 3})) << "left as it was";
}

TEST_F(ServeRecorder, MediaAreNumberedAsTheDescriptionListsThem) {
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
                            "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:streamid=0\r\n"
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=1\r\n"
                            "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\na=control:streamid=2\r\n"
                            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
                            "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
                            "a=control:streamid=3\r\n";
    auto rec = makeRecorder("numbered.ts", sdp);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->trackCount(), 4);
    // Medium 0 is G.711, which cannot be recorded and does not use up the audio place: the AAC at
    // 3 still gets it. Of the two videos the first, at 1, is taken. Media that are not usable keep
    // their number, so the controls still match the description.
    const bool usable[] = {false, true, false, true};  // one video and one audio per file
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rec->trackControl(i), "streamid=" + std::to_string(i));
        EXPECT_EQ(rec->trackUsable(i), usable[i]) << i;
    }
    // Numbers outside the list give an empty control or false; nothing is read out of range.
    EXPECT_EQ(rec->trackControl(4), "");
    EXPECT_FALSE(rec->trackUsable(-1));
    // A start that is refused for lack of a transport does not spoil the recorder: the same object
    // starts further down.
    EXPECT_EQ(rec->start(), -1) << "nothing set up yet";

    LoopbackPair pair = makeLoopbackPair();
    Commands commands;
    ChannelPtr in = interleavedOn(pair.server, commands);
    ASSERT_TRUE(in);
    pair.server = -1;
    // An entry is the RTP channel of the medium at that position, with RTCP on the next channel;
    // -1 leaves the medium out. So 0 and 1 clash, as the first one's RTCP is 1 too, and 255 would
    // put RTCP on 256, which does not fit into one byte.
    const struct {
        const char* name;
        std::vector<int> channels;
    } refused[] = {
        {"RTCP of one on the RTP of the next", {-1, 0, -1, 1}},
        {"one channel twice", {-1, 4, -1, 4}},
        {"past a head's channel byte", {-1, 255, -1, -1}},
        {"below -1", {-1, -2, -1, -1}},
        {"more channels than media", {0, 2, 4, 6, 8}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rec->useInterleaved(in.get(), c.channels), -1);
    }
    EXPECT_EQ(rec->useInterleaved(nullptr, {0, 2}), -1);
    // This succeeds after all the refusals above, which shows that a refused setup leaves nothing
    // half set.
    EXPECT_EQ(rec->useInterleaved(in.get(), {-1, 2, -1, 6}), 0);
    EXPECT_EQ(rec->start(), 0);
    EXPECT_EQ(rec->useInterleaved(in.get(), {-1, 2, -1, 6}), -1) << "set up before the recording starts";
    rec->stop();
    // A second stop has to be harmless, since owners may stop both on request and on cleanup.
    rec->stop();
    EXPECT_EQ(rec->start(), -1) << "stopped for good";
    closePair(pair);
}

// Our sending session over UDP into the recorder's ports. A stranger sends
// the video's packets once more, renumbered, to the same port: the recorder
// takes only its peer's datagrams, so the file holds the source frames once.
TEST_F(ServeRecorder, LiveStreamOverUdpFromItsPeerOnly) {
    const auto refVideo = sourceHashes("src.h264");
    const auto refAudio = sourceHashes("src.aac");
    std::vector<Bytes> units;
    std::vector<size_t> frameEnds;
    // Run before the recorder exists, with a sender of its own. The captured packets serve the
    // stranger alone; the real stream comes from the sender opened later, which is then
    // factory.last.
    ASSERT_NO_FATAL_FAILURE(captureWire(units, frameEnds));

    auto rec = makeRecorder("udp.ts");
    ASSERT_TRUE(rec);
    // Sockets 0 and 1 carry video RTP and RTCP, 2 and 3 those of audio.
    TSharedPtr<CSock> socks[4];
    int senderPort[2];
    for (int i = 0; i < 2; ++i) {
        senderPort[i] = openPortPair(socks[2 * i], socks[2 * i + 1]);
        ASSERT_GT(senderPort[i], 0);
    }
    int recorderPort[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // The peer's port is passed in and the recorder's own comes back. It has to be even, since
        // RTP sits on an even port with RTCP on the one above.
        ASSERT_EQ(rec->useUdp(i, "127.0.0.1", senderPort[i], &recorderPort[i]), 0);
        EXPECT_EQ(recorderPort[i] % 2, 0);
    }
    EXPECT_NE(recorderPort[0], recorderPort[1]);
    EXPECT_EQ(rec->useUdp(0, "127.0.0.1", senderPort[0], &recorderPort[0]), -1) << "set up once";
    ASSERT_EQ(rec->start(), 0);

    IndChannelPtr out(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly));
    ASSERT_TRUE(out);
    // The ids equal the channel numbers that openSender configures. Id 3, for example, gives
    // recorderPort[1] + 1, the RTCP port of audio.
    for (int id = 0; id < 4; ++id)
        ASSERT_EQ(out->addDataChannel(socks[id], id, "127.0.0.1", recorderPort[id / 2] + id % 2, true), 0);
    SessionPtr sender = openSender(*out);

    CSockDgram stranger;
    ASSERT_EQ(stranger.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    const CSockAddrStorage videoPort("127.0.0.1", static_cast<unsigned short>(recorderPort[0]));
    std::thread strange([&] {
        for (const Bytes& u : units) {
            // Byte 1 is the channel of the '$' head, and 0 is the video's RTP. The four head bytes
            // are stripped because a datagram carries the bare packet.
            if (u[1] != 0) continue;
            Bytes p(u.begin() + 4, u.end());
            // Byte 2 is the high byte of the sequence number, so 0x0102 becomes 0x4102, a shift of
            // 16384. The copies can therefore not be dropped as mere duplicates; telling them
            // apart takes a look at who sent them.
            p[2] ^= 0x40;  // another run of sequence numbers
            stranger.Send(p.data(), p.size(), &videoPort);
        }
    });
    deliver(0, order.size());
    strange.join();
    EXPECT_TRUE(eventually([&] { return rec->framesReceived() >= order.size(); }))
        << rec->framesReceived() << " of " << order.size();
    MediaStopInfoRequest stop;
    EXPECT_EQ(sender->stopMedia(stop), 0);
    rec->stop();
    // The exact count matters here: accepted packets of the stranger would add frames or damage
    // those of the peer.
    EXPECT_EQ(rec->framesWritten(), order.size());

    const std::string ts = path("udp.ts");
    expectTsOfClip(ts, refVideo, refAudio, false);
}

// ffmpeg pushes the clip as RTP (its own packetisers) to the recorder's ports,
// described by the SDP ffmpeg writes for it.
TEST_F(ServeRecorder, FfmpegRtpPushBecomesATsOfTheSourceFrames) {
    const auto refVideo = sourceHashes("src.h264");
    const auto refAudio = sourceHashes("src.aac");
    int rc = 0;
    const std::string clip = path("clip.mkv");
    // Raw H.264 carries no usable times, so the rate is given. aac_adtstoasc moves the AAC setup
    // from the ADTS headers into the container's stream data, where ffmpeg takes the config for
    // its description from.
    run("timeout -k 5 60 ffmpeg -v error -y -framerate 25 -i '" + path("src.h264") + "' -i '" + path("src.aac") +
            "' -c copy -bsf:a aac_adtstoasc '" + clip + "'",
        &rc);
    ASSERT_EQ(rc, 0);
    // The description first, from a short run to ports nobody reads.
    auto push = [&](int videoPort, int audioPort, const std::string& extra) {
        return "timeout -k 5 60 ffmpeg -v error -nostdin " + extra + " -i '" + clip + "' -map 0:v -c copy " +
               (extra.empty() ? "-t 0.2 " : "") + "-f rtp rtp://127.0.0.1:" + std::to_string(videoPort) +
               " -map 0:a -c copy " + (extra.empty() ? "-t 0.2 " : "") + "-f rtp rtp://127.0.0.1:" +
               std::to_string(audioPort) + " -sdp_file '" + path(extra.empty() ? "probe.sdp" : "push.sdp") + "'";
    };
    // The sockets stay open during the probing run, so its datagrams have a bound port to go to.
    TSharedPtr<CSock> idle[4];
    const int idleVideo = openPortPair(idle[0], idle[1]), idleAudio = openPortPair(idle[2], idle[3]);
    ASSERT_GT(idleVideo, 0);
    ASSERT_GT(idleAudio, 0);
    run(push(idleVideo, idleAudio, "") + " 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    const Bytes sdpBytes = readFile(path("probe.sdp"));
    const std::string sdp(sdpBytes.begin(), sdpBytes.end());
    // Makes sure that the audio is described in the form the recorder takes, so a different ffmpeg
    // output fails here with the text shown.
    ASSERT_NE(sdp.find("MPEG4-GENERIC"), std::string::npos) << sdp;

    auto rec = makeRecorder("ffmpeg.ts", sdp);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->trackCount(), 2);
    int port[2] = {0, 0};
    // The form without a peer port, because ffmpeg chooses its source port itself and the test
    // cannot know it beforehand. The ports in the description are those of the probing run; the
    // ones used are returned here.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(rec->useUdp(i, "127.0.0.1", &port[i]), 0);
    ASSERT_EQ(rec->start(), 0);
    // Started only after the recorder, as datagrams sent to a port that is not open yet would be
    // lost.
    const pid_t pid = spawnGroup(push(port[0], port[1], "-re") + " >'" + path("push.log") + "' 2>&1");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reapGroup(pid, 30000)) << runExit("cat '" + path("push.log") + "'");
    // ffmpeg's AAC packetiser keeps the last access unit of a stream to
    // itself (a plain UDP capture of its packets holds one fewer than its
    // input): every other frame must be there.
    const size_t sent = order.size() - 1;
    EXPECT_TRUE(eventually([&] { return rec->framesReceived() >= sent; })) << rec->framesReceived() << " of " << sent;
    rec->stop();
    EXPECT_EQ(rec->framesWritten(), rec->framesReceived());

    const std::string ts = path("ffmpeg.ts");
    expectTsOfClip(ts, refVideo, refAudio, true);
}

// A file that cannot grow (here the process's file-size limit): the writer
// stops at the failure and counts what it could not write; the recording
// goes on to its end, nothing blocks, and the bytes written stay readable.
TEST_F(ServeRecorder, AFailingFileIsCountedNotFatal) {
    // 106 packets of 188 bytes are 19928, so the limit falls inside a packet and not neatly
    // between two.
    constexpr rlim_t kLimit = 20000;
    struct sigaction ignore {}, old {};
    // By default SIGXFSZ ends the process. When it is ignored, the write that passes the limit
    // fails with an error instead, and that error is what the recorder has to handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    // Only the soft limit is lowered. The hard one stays, since an ordinary process could not
    // raise it again afterwards.
    small.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Kept outside the block below, whose end destroys the recorder while the limit still holds.
    uint64_t frames = 0, written = 0, dropped = 0;
    {
        auto rec = makeRecorder("full.ts");
        LoopbackPair pair = makeLoopbackPair();
        Commands serverSide, clientSide;
        ChannelPtr in = interleavedOn(pair.server, serverSide);
        ChannelPtr out = interleavedOn(pair.client, clientSide);
        // A plain if and no ASSERT: leaving the test here would skip the lines that restore the
        // limit and the signal. When the setup fails, frames stays 0 and the check further down
        // reports it.
        if (rec && in && out && rec->useInterleaved(in.get(), {0, 2}) == 0 && rec->start() == 0) {
            for (int c = 0; c < 4; ++c) out->addInterleaveChannel(c);
            SessionPtr sender = openSender(*out);
            deliver(0, order.size());
            EXPECT_TRUE(eventually([&] { return rec->framesReceived() >= order.size(); }));
            MediaStopInfoRequest stop;
            EXPECT_EQ(sender->stopMedia(stop), 0);
            rec->stop();
            frames = rec->framesWritten();
            written = rec->bytesWritten();
            dropped = rec->bytesDropped();
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &old, nullptr);
    // Muxing goes on after the write error, so the frame count is complete even though the bytes
    // are not.
    EXPECT_EQ(frames, order.size()) << "every frame muxed";
    EXPECT_LE(written, kLimit);
    EXPECT_GT(dropped, 0u);
    struct stat st;
    ASSERT_EQ(::stat(path("full.ts").c_str(), &st), 0);
    // The counter must give exactly what reached the disk, including a last write that was cut
    // short by the limit.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), written);
    EXPECT_GT(probeFrames(path("full.ts"), "v:0"), 0) << "what was written reads";
}

// TEARDOWN while the media still flow: what came before it is in the file,
// whole and in order, and nothing reaches the file after stop.
TEST_F(ServeRecorder, StopWhileTheStreamFlowsEndsAValidFile) {
    const auto refVideo = sourceHashes("src.h264");
    auto rec = makeRecorder("teardown.ts");
    ASSERT_TRUE(rec);
    LoopbackPair pair = makeLoopbackPair();
    Commands serverSide, clientSide;
    ChannelPtr in = interleavedOn(pair.server, serverSide);
    ChannelPtr out = interleavedOn(pair.client, clientSide);
    ASSERT_TRUE(in && out);
    ASSERT_EQ(rec->useInterleaved(in.get(), {0, 2}), 0);
    ASSERT_EQ(rec->start(), 0);
    for (int c = 0; c < 4; ++c) out->addInterleaveChannel(c);
    SessionPtr sender = openSender(*out);
    // Frames go out singly with a pause after each, so the stream lasts long enough for stop to
    // fall in the middle.
    std::thread source([&] {
        for (size_t n = 0; n < order.size(); ++n) {
            deliver(n, n + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_TRUE(eventually([&] { return rec->framesReceived() >= order.size() / 3; }));
    // The source thread is still delivering at this point, and the sender keeps writing to the
    // connection until the join.
    rec->stop();
    const uint64_t written = rec->framesWritten();
    const uint64_t bytes = rec->bytesWritten();
    source.join();
    // Both counters were read right after stop. Here the rest of the clip has been sent, so any
    // change would mean that frames still got through.
    EXPECT_EQ(rec->framesWritten(), written);
    EXPECT_EQ(rec->bytesWritten(), bytes);
    EXPECT_GE(written, order.size() / 3);
    EXPECT_LT(written, order.size()) << "stopped before the end";
    MediaStopInfoRequest stop;
    EXPECT_EQ(sender->stopMedia(stop), 0);

    const std::string ts = path("teardown.ts");
    const int v = probeFrames(ts, "v:0"), a = probeFrames(ts, "a:0");
    // Frames counted as written must all decode from the file, so nothing may be left half written
    // at the end.
    EXPECT_EQ(static_cast<uint64_t>(v + a), written);
    // The v frames in the file have to be the first v of the source, with no gap before the point
    // of stopping.
    EXPECT_EQ(copiedOut(ts, "v:0", "h264"), std::vector<std::string>(refVideo.begin(), refVideo.begin() + v));
    expectCleanTs(ts);
}

// The least RTSP dialogue a pushing client needs, run by the test's own
// thread: requests come from the connection's command callback; ANNOUNCE
// makes the recorder, SETUP names the interleave channels, RECORD starts it.
struct MiniRtspRecordHost {
    // Guards requests. The callbacks add at the back and the test's thread takes from the front.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> requests;
    std::atomic<bool> closed{false};

    void onCommand(const CMediaFrame& f) {
        std::lock_guard<std::mutex> g(mutex);
        // The text is copied into a string of its own, so it does not depend on the frame after
        // the callback returns.
        requests.emplace_back(reinterpret_cast<const char*>(f.getBuffer()), f.size());
        wake.notify_one();
    }
    void onException(int) {
        closed = true;
        wake.notify_one();
    }
    // False means no request within 200 ms or a closed connection, and gives the caller a chance
    // to look after the child process. Requests already queued are still handed out after the
    // close, in the order they came.
    bool next(std::string& out) {
        std::unique_lock<std::mutex> lk(mutex);
        wake.wait_for(lk, std::chrono::milliseconds(200), [&] { return !requests.empty() || closed; });
        if (requests.empty()) return false;
        out = requests.front();
        requests.pop_front();
        return true;
    }
    static std::string header(const std::string& req, const std::string& name) {
        // Searching from the line break keeps the request line and the middle of other headers
        // from matching. The name must be written in the same case as in the request.
        const size_t at = req.find("\r\n" + name + ":");
        if (at == std::string::npos) return std::string();
        // Skips the line break, the name and the colon. For "CSeq: 3" the spaces are then passed
        // over and "3" is returned; a header that is missing gives an empty string.
        size_t from = at + 3 + name.size();
        while (from < req.size() && req[from] == ' ') ++from;
        return req.substr(from, req.find("\r\n", from) - from);
    }
};

// ffmpeg pushes the clip over RTSP with interleaved TCP (its RTSP muxer, the
// dialogue above); the recorder writes what the connection carries.
TEST_F(ServeRecorder, FfmpegRtspPushOverTcp) {
    const auto refVideo = sourceHashes("src.h264");
    const auto refAudio = sourceHashes("src.aac");
    int rc = 0;
    const std::string clip = path("clip.mkv");
    run("timeout -k 5 60 ffmpeg -v error -y -framerate 25 -i '" + path("src.h264") + "' -i '" + path("src.aac") +
            "' -c copy -bsf:a aac_adtstoasc '" + clip + "'",
        &rc);
    ASSERT_EQ(rc, 0);
    int port = 0;
    // Listening starts before ffmpeg does, so its connection finds an open port.
    const int listener = listenLoopback(&port);
    ASSERT_GE(listener, 0);
    const pid_t pid = spawnGroup("timeout -k 5 60 ffmpeg -v error -nostdin -re -i '" + clip +
                                 "' -map 0 -c copy -f rtsp -rtsp_transport tcp rtsp://127.0.0.1:" +
                                 std::to_string(port) + "/in >'" + path("rtsp.log") + "' 2>&1");
    ASSERT_GT(pid, 0);
    pollfd pfd{listener, POLLIN, 0};
    // Bounded at 20 s, since accept alone would wait forever for an ffmpeg that failed to start.
    ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "ffmpeg connects";
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(fd, 0);

    // Declared before the channel, whose callbacks point to it.
    MiniRtspRecordHost host;
    ChannelPtr ch(CTransportChannelInterleave::create());
    ASSERT_TRUE(ch);
    ASSERT_EQ(ch->setInterleaveChannelSock(fd, true), 0);
    ASSERT_EQ(ch->setCommandCallback(CTransportChannel::CommandCallback(&host, &MiniRtspRecordHost::onCommand)), 0);
    ASSERT_EQ(ch->setExceptionCallback(CTransportChannel::ExceptionCallback(&host, &MiniRtspRecordHost::onException)), 0);
    ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);

    std::unique_ptr<serve::Recorder> rec;
    // One entry per medium, in the order of the description. It stays -1 until a SETUP names the
    // medium's channel, and RECORD hands the whole list to the recorder.
    std::vector<int> channels;
    std::vector<std::string> methods;
    bool tornDown = false;
    int status = 0;
    bool exited = false;
    while (!tornDown) {
        std::string req;
        if (!host.next(req)) {
            if (host.closed || waitpid(pid, &status, WNOHANG) == pid) {
                // When the connection is closed, waitpid was not called and the child still has to
                // be reaped below. When it is open, waitpid has just reaped the child, and waiting
                // for the same pid again would be wrong.
                exited = exited || !host.closed;
                break;
            }
            continue;
        }
        const std::string method = req.substr(0, req.find(' '));
        methods.push_back(method);
        std::string extra;
        int code = 200;
        if (method == "ANNOUNCE") {
            const size_t body = req.find("\r\n\r\n");
            std::string err;
            // The description follows the blank line. A request without a body gives an empty
            // description, which the recorder refuses, and the answer is then 415.
            rec = serve::Recorder::create(body == std::string::npos ? "" : req.substr(body + 4), path("rtsp.ts"), &err);
            EXPECT_TRUE(rec) << err << "\n" << req;
            if (rec) channels.assign(static_cast<size_t>(rec->trackCount()), -1);
            code = rec ? 200 : 415;
        } else if (method == "SETUP" && rec) {
            const std::string url = req.substr(req.find(' ') + 1, req.find(" RTSP/") - req.find(' ') - 1);
            const std::string transport = MiniRtspRecordHost::header(req, "Transport");
            const size_t il = transport.find("interleaved=");
            // The refusal stands unless the loop finds a medium for the address and the client
            // asked for interleaved transport.
            code = 461;
            for (int i = 0; i < rec->trackCount() && il != std::string::npos; ++i) {
                const std::string control = rec->trackControl(i);
                // The address has to end with the medium's control text. The length is compared
                // first, because the subtraction below would wrap for a shorter address.
                if (!control.empty() && url.size() >= control.size() &&
                    url.compare(url.size() - control.size(), control.size(), control) == 0) {
                    // 12 is the length of "interleaved=". For "interleaved=2-3" atoi stops at the
                    // dash and gives 2, the RTP channel.
                    channels[static_cast<size_t>(i)] = std::atoi(transport.c_str() + il + 12);
                    extra = "Transport: " + transport + "\r\n";
                    code = 200;
                }
            }
        } else if (method == "RECORD" && rec) {
            code = rec->useInterleaved(ch.get(), channels) == 0 && rec->start() == 0 ? 200 : 455;
        } else if (method == "TEARDOWN") {
            // The loop ends after this pass, so the client still gets its answer to TEARDOWN.
            tornDown = true;
        } else if (method == "OPTIONS") {
            extra = "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN\r\n";
        }
        // CSeq is copied from the request because the client matches answers to requests by it.
        // extra brings its own line ends, and the last line break closes the head.
        const std::string reply = "RTSP/1.0 " + std::to_string(code) + (code == 200 ? " OK" : " Refused") +
                                  "\r\nCSeq: " + MiniRtspRecordHost::header(req, "CSeq") +
                                  "\r\nSession: 5a5a5a5a\r\n" + extra + "\r\n";
        CMediaFrame r(static_cast<unsigned>(reply.size()), 0);
        r.putBuffer(reply.data(), static_cast<unsigned>(reply.size()));
        EXPECT_EQ(ch->sendCommand(r), static_cast<int>(reply.size()));
    }
    EXPECT_TRUE(tornDown) << runExit("cat '" + path("rtsp.log") + "'");
    ASSERT_TRUE(rec);
    // The recorder stops before its channel is reset below. The channel stays open while ffmpeg is
    // reaped, so the client can finish on a live connection.
    rec->stop();
    if (!exited) reapGroup(pid, 20000);
    ch.reset();
    EXPECT_EQ(methods.front(), "OPTIONS");
    for (int c : channels) EXPECT_GE(c, 0) << "every media set up";

    // As over UDP, ffmpeg keeps the last AAC access unit to itself.
    const std::string ts = path("rtsp.ts");
    expectTsOfClip(ts, refVideo, refAudio, true);
}

// The frames of the clip's first n deliveries, video and audio apart, as ffmpeg decodes the source.
struct Prefix {
    size_t video = 0, audio = 0;
};

TEST_F(ServeRecorder, MalformedUnitsBetweenTheMediaChangeNothing) {
    const auto refVideo = sourceHashes("src.h264");
    const auto refAudio = sourceHashes("src.aac");
    std::vector<Bytes> units;
    std::vector<size_t> frameEnds;
    ASSERT_NO_FATAL_FAILURE(captureWire(units, frameEnds));
    ASSERT_EQ(frameEnds.size(), order.size());

    // Builds a correct head around any body up to 65535 bytes: 300 bytes give the length bytes 01
    // 2C. Since the head is right even for junk, the reader can still find the next unit, and just
    // the body is malformed.
    auto dollar = [](int channel, const Bytes& body) {
        Bytes b = {'$', static_cast<uint8_t>(channel), static_cast<uint8_t>(body.size() >> 8),
                   static_cast<uint8_t>(body.size())};
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    // A minimal RTP header of version 2 with payload type 96. The cases below copy it and spoil
    // one property.
    Bytes header(12, 0);
    header[0] = 0x80;
    header[1] = 96;
    // The first byte makes most cases. 0x8F announces 15 CSRC entries, 60 bytes, in a packet of
    // 20. 0x90 announces an extension, here of 65535 words with none present. 0xA0 announces
    // padding, and the last byte claims 255 in a packet of 13. The RTCP report claims 65536 words,
    // 262144 bytes, and has 8.
    const struct {
        const char* name;
        Bytes unit;
    } junk[] = {
        {"empty unit", dollar(0, {})},
        {"one byte", dollar(0, {0x80})},
        {"short header", dollar(2, Bytes(header.begin(), header.begin() + 11))},
        {"version 0", dollar(0, Bytes(40, 0x00))},
        {"version 1", dollar(2, Bytes(40, 0x40))},
        {"CSRC count past the end", dollar(0, [&] { Bytes b = header; b[0] = 0x8F; b.resize(20); return b; }())},
        {"extension past the end", dollar(0, [&] { Bytes b = header; b[0] = 0x90; b.insert(b.end(), {0xBE, 0xDE, 0xFF, 0xFF}); return b; }())},
        {"padding longer than the packet", dollar(2, [&] { Bytes b = header; b[0] = 0xA0; b.push_back(0xFF); return b; }())},
        {"unknown channel", dollar(9, Bytes(100, 0x80))},
        {"RTCP junk", dollar(1, Bytes(30, 0xFF))},
        {"RTCP length past the end", dollar(3, {0x80, 200, 0xFF, 0xFF, 0, 0, 0, 1})},
        {"largest unit", dollar(2, Bytes(65535, 0x41))},
    };

    RawPush p;
    ASSERT_NO_FATAL_FAILURE(openRawPush(p, "junk.ts"));
    std::string wire;
    size_t k = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        wire.append(units[i].begin(), units[i].end());
        // Junk follows units 0, 5, 10 and so on, without regard to frame borders, so it also lands
        // between the packets of one picture. The table is gone through in turn and starts over at
        // its end.
        if (i % 5 == 0) {
            const Bytes& j = junk[k++ % (sizeof(junk) / sizeof(junk[0]))].unit;
            wire.append(j.begin(), j.end());
        }
    }
    // With 12 kinds of junk it takes at least 56 units to use each once. A shorter clip would
    // leave some untried, and this reports it.
    ASSERT_GE(k, sizeof(junk) / sizeof(junk[0]));
    ASSERT_TRUE(writeAll(p.pair.client, wire, 20000));
    EXPECT_TRUE(eventually([&] { return p.rec->framesReceived() >= order.size(); }))
        << p.rec->framesReceived() << " of " << order.size();
    closeRawPush(p);
    EXPECT_EQ(p.rec->framesWritten(), order.size());
    // Had the reader lost its place in the bytes, it could have taken part of a unit for a
    // request.
    EXPECT_EQ(p.commands.count.load(), 0) << "no unit taken for an RTSP text";

    const std::string ts = path("junk.ts");
    expectTsOfClip(ts, refVideo, refAudio, false);
}

TEST_F(ServeRecorder, PeerGoneMidFrameLeavesTheFramesBeforeIt) {
    const auto refVideo = sourceHashes("src.h264");
    const auto refAudio = sourceHashes("src.aac");
    std::vector<Bytes> units;
    std::vector<size_t> frameEnds;
    ASSERT_NO_FATAL_FAILURE(captureWire(units, frameEnds));

    // Cut inside the packets of a picture (a key frame of several packets), in the middle of one packet.
    size_t cutFrame = 0;
    // Starts in the middle, so there are frames before the cut and n - 1 is a valid index. Three
    // packets are the least: one is sent whole, one by half, and at least one is missing
    // altogether.
    for (size_t n = order.size() / 2; n < order.size(); ++n)
        if (order[n].media == 0 && order[n].au->key && frameEnds[n] - frameEnds[n - 1] >= 3) {
            cutFrame = n;
            break;
        }
    ASSERT_GT(cutFrame, 0u) << "a key frame of several packets";
    // The end of the frame before is the start of this one. If it is 200, units 0 to 200 go out
    // whole, and of unit 201 the first half.
    const size_t firstUnit = frameEnds[cutFrame - 1];
    std::string wire;
    for (size_t i = 0; i < firstUnit + 1; ++i) wire.append(units[i].begin(), units[i].end());
    const Bytes& half = units[firstUnit + 1];
    wire.append(half.begin(), half.begin() + long(half.size() / 2));

    RawPush p;
    ASSERT_NO_FATAL_FAILURE(openRawPush(p, "cut.ts"));
    ASSERT_TRUE(writeAll(p.pair.client, wire, 20000));
    // Frames count from 0, so cutFrame of them lie before the cut one. The wait lets them all
    // arrive before the connection is closed.
    EXPECT_TRUE(eventually([&] { return p.rec->framesReceived() >= cutFrame; }));
    closeRawPush(p);
    EXPECT_EQ(p.rec->framesWritten(), cutFrame) << "every whole frame, not the cut one";

    Prefix want;
    // Splits the deliveries before the cut by medium, which gives how many hashes of each source
    // list the file should match.
    for (size_t n = 0; n < cutFrame; ++n) (order[n].media == 0 ? want.video : want.audio)++;
    const std::string ts = path("cut.ts");
    EXPECT_EQ(probeFrames(ts, "v:0"), static_cast<int>(want.video));
    EXPECT_EQ(probeFrames(ts, "a:0"), static_cast<int>(want.audio));
    EXPECT_EQ(copiedOut(ts, "v:0", "h264"), std::vector<std::string>(refVideo.begin(), refVideo.begin() + long(want.video)));
    EXPECT_EQ(copiedOut(ts, "a:0", "adts"), std::vector<std::string>(refAudio.begin(), refAudio.begin() + long(want.audio)));
    expectCleanTs(ts);
}

}  // namespace
