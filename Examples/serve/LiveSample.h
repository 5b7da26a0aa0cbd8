#pragma once
// The served media: an H.264 or H.265 Annex-B file and an AAC ADTS file read once,
// cut into access units and frames, and played in a loop as one live source
// that every viewer of the stream shares (the library's data-source manager
// asks the factory once per stream name and shares the source).
//
// Thread contract: LiveSample is read-only once loaded and may be read from
// any thread. LiveSampleSource's calls come from the library (control and
// event threads); frames leave on the source's own pacing thread, which
// start begins and stop ends (joined; never called from the pacing thread).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/StreamSource.h"

namespace serve {

struct SampleUnit {
    std::vector<uint8_t> data;  // Annex-B access unit (start codes kept) or one ADTS frame (header kept)
    uint64_t ptsMs = 0;         // within one loop
    bool key = false;
};

struct LiveSample {
    std::vector<SampleUnit> video;
    std::vector<SampleUnit> audio;
    std::vector<uint8_t> vps, sps, pps;  // without start codes (vps: H.265 only)
    bool h265 = false;
    int fps = 25;
    int audioRate = 0;
    int audioChannels = 0;
    int audioObjectType = 2;
    int audioRateIndex = 0;
    uint64_t loopMs = 0;  // one loop: the later of the two streams' ends

    // Empty videoPath or audioPath: that stream is left out. False with *error set
    // when a file cannot be read or holds nothing usable.
    bool load(const std::string& videoPath, const std::string& audioPath, int fps, std::string* error);
    // The session description the server answers DESCRIBE with and the source reports.
    std::string sdp(const std::string& name, const std::string& host) const;
    bool hasVideo() const { return !video.empty(); }
    bool hasAudio() const { return !audio.empty(); }
    int mediaCount() const { return int(hasVideo()) + int(hasAudio()); }
    // Media index of video (0) and audio (1, or 0 without video); -1 when absent.
    int videoIndex() const { return hasVideo() ? 0 : -1; }
    int audioIndex() const { return hasAudio() ? (hasVideo() ? 1 : 0) : -1; }
};

// Cuts an Annex-B H.264 stream into access units: a unit ends before an
// access-unit delimiter, SPS, PPS or SEI that follows a picture's slices, or
// before a slice that starts a new picture (first_mb_in_slice 0).
std::vector<SampleUnit> splitH264AccessUnits(const std::vector<uint8_t>& es);
// The same for H.265: a unit ends before a delimiter, VPS, SPS, PPS or prefix
// SEI that follows a picture's slices, or before a slice with
// first_slice_segment_in_pic_flag set. IRAP pictures are key.
std::vector<SampleUnit> splitH265AccessUnits(const std::vector<uint8_t>& es);
// An H.265 stream opens with a VPS, SPS, PPS, delimiter or SEI whose two-byte
// header is no valid H.264 header with the same first byte.
bool looksLikeH265(const std::vector<uint8_t>& es);
// Cuts an ADTS stream into frames; stops at the first header that does not hold.
std::vector<SampleUnit> splitAdtsFrames(const std::vector<uint8_t>& es, int* rateIndex, int* channels,
                                        int* objectType);

class LiveSampleSource : public Norvi::Corvalent::ILiveStreamSource {
public:
    LiveSampleSource(const LiveSample& sample, std::string sdp);
    ~LiveSampleSource() override;

    int init(Norvi::Corvalent::StreamEventProc proc) override;
    int start(Norvi::Corvalent::StreamFrameProc proc) override;
    int stop() override;
    int setIFrame() override { return 0; }
    int getPacketType() override { return 0; }  // private frames
    int enableMedia(int) override { return 0; }
    int disableMedia(int) override { return 0; }
    int destroy() override;

    // Frames handed to the library so far (all viewers share them).
    static uint64_t framesDelivered();

private:
    void pace();

    const LiveSample& m_sample;
    const std::string m_sdp;
    std::mutex m_mutex;
    Norvi::Corvalent::StreamFrameProc m_frames;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
};

}  // namespace serve
