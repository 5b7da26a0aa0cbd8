#pragma once
// The data source of one playback stream: it wraps one host IVodStreamSource
// (made per session by CDataSourceManager), converts its frames through one
// transformat channel for the session's packet type, and leaves the play
// control (start, pause, ranges, speed, seeks) to a playback controller chosen
// from the host's answer to option 7.
//
// Threads: the host's control thread (through the session) calls the
// operations; the host source's threads call on_event and on_data. The channel,
// the I-frame-only flag and the frame filter are atomics the frame callback
// reads without a lock; the stored description has its own small mutex. The
// controller guards its play state itself. destroy ends the host source first
// (its threads stop there), then the channel.
#include <atomic>
#include <memory>

#include "Media/Data/DataSource.h"
#include "Media/Data/VodSrcControler.h"
#include "Media/Transformat/TransformatChannel.h"

namespace Norvi {
namespace Corvalent {

class CVodDataSource : public CDataSource {
public:
    explicit CVodDataSource(const char* id);
    ~CVodDataSource() override;

    int init(VodStreamCreateProc proc, SourceParam* param) override;
    int start(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, bool replay) override;
    int stop(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, int* attachState) override;
    int getTrackInfo(TrackInfo& info, int mediaIndex, int dstPacketType) override;
    int setTrackInfo(int mediaIndex) override;
    int setPacketAttr(int dstPacketType, int mediaIndex, int interleavedChannel, const TransformatCreateProc& proc,
                      PacketAttr* attr, int* attachState) override;
    int enableMedia(int mediaIndex) override;
    int disableMedia(int mediaIndex) override;
    int setPlayRange(uint64_t& startMs, uint64_t& endMs, float speed, unsigned int frameFilter) override;
    int setPlayRange(int& startIndex, int& endIndex, float speed) override;
    int setPlayRange(int64_t& startByte, int64_t& endByte, float speed, bool iFrameOnly) override;
    int setPlayRange(RangeClockTime& start, RangeClockTime& end, float speed, float scale, bool iFrameOnly) override;
    int setPlayRange(uint64_t startUs, uint64_t endUs, float speed, float scale, bool iFrameOnly, bool hasSpeed,
                     const PlayInfo* playInfo) override;
    int getPlayRange(int64_t& startByte, int64_t& endByte) override;
    int getPlayRange(RangeClockTime& start, RangeClockTime& end) override;
    int getPlayRange(uint64_t& startUs, uint64_t& endUs, bool rangeOnly) override;
    int pause() override;
    void sendProc(int value, const CMediaFrame& frame, void* arg) override;
    int getDataSourceInfo(int dstPacketType, StreamSourceInfo& info) override;
    int setTransformtParameter(const TransformatParameterEx& param) override;
    int getRangeType() override;
    int getExt(int kind, const void* in, void* out, int& outLength) override;
    void sendStatusProc(const CMediaFrame& frame, int status, void* arg) override;
    int destroy() override;
    int streamControl(const Json::Value& control) override;

    // Callbacks of the host source.
    void on_event(int event, const StreamEventInfo* info);
    void on_data(int mediaIndex, CMediaFrame& frame);

    // Inspection for tests and diagnostics.
    IVodSrcControler* controler() const { return m_controler.get(); }
    CTransformatChannel* channel() const { return m_transformat_channel.load(); }
    uint8_t iFrameOnly() const { return m_iFrameOnly.load(); }

private:
    bool passesFilters(const CMediaFrame& frame);
    template <typename Call>
    int withControler(Call call);

    IVodStreamSource* m_vod_stream = nullptr;
    std::unique_ptr<IVodSrcControler> m_controler;
    std::atomic<CTransformatChannel*> m_transformat_channel{nullptr};
    uint8_t m_sourceFilters = 0;
    uint8_t m_utc = 0;
    int m_rangeType = 0;
    std::atomic<uint8_t> m_iFrameOnly{0};
    std::atomic<uint32_t> m_frameFilter{0};
    Ostrel::CMutex m_descriptionMutex;
    TransformatParameterEx m_description OSTREL_GUARDED_BY(m_descriptionMutex);
};

} // namespace Corvalent
} // namespace Norvi
