#pragma once
// The data source of a live stream, shared by every session that streams the same
// source id. The host source delivers each frame once; the source hands it to one
// transformat channel per destination packet type, and each channel to every
// session attached to it. A group-of-pictures cache lets a late session start at
// the last key frame.
//
// Threads: the control thread calls init, setPacketAttr, getTrackInfo, start, stop,
// destroy and the relays; the host source's threads call the event and frame
// callbacks. Three locks, never two at once except as listed:
//  - m_initMutex: one init at a time, held across the host source's creation and init
//    (its first events may come from inside that call) and the replay to a joiner.
//  - m_stateMutex: init state, last event, stored description, host source creation.
//    Never held while the signal emits or a frame passes.
//  - m_channelMutex: channel_map and the group-of-pictures cache. The frame callback
//    holds it while a frame goes through every channel, so converters, session
//    procedures and the cache see one frame at a time and no channel changes in the
//    middle of one. Session procedures therefore run under it: they must not call
//    the control operations of this source, except getTrackInfo (a session's
//    sender report leaves on the send road), which knows the delivering thread
//    holds the lock already.
//  - m_startMutex: whether the host source runs; held around its start, resume and
//    stop so that it is started once and stopped by its last user. The host source
//    may deliver frames from inside start (the frame callback does not take it).
// Host calls (start, stop, setIFrame, resume) run without m_channelMutex.
#include <atomic>
#include <map>
#include <memory>

#include "Media/Data/DataSource.h"
#include "Media/FrameQueue.h"
#include "Media/Transformat/TransformatChannel.h"

namespace Norvi {
namespace Corvalent {

class CLiveDataSource : public CDataSource {
public:
    explicit CLiveDataSource(const char* id);
    ~CLiveDataSource() override;

    int registerEventProc(EventProc proc) override;
    int init(LiveStreamCreateProc proc, SourceParam* param, EventProc eventProc) override;
    int start(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, bool replay) override;
    int stop(int dstPacketType, FrameProc proc, Quorvane::CMediaStreamSender* sender, int* attachState) override;
    int getTrackInfo(TrackInfo& info, int mediaIndex, int dstPacketType) override;
    int setPacketAttr(int dstPacketType, int mediaIndex, int interleavedChannel, const TransformatCreateProc& proc,
                      PacketAttr* attr, int* attachState) override;
    int enableMedia(int mediaIndex) override;
    int disableMedia(int mediaIndex) override;
    int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter) override;
    int getDataSourceInfo(int dstPacketType, StreamSourceInfo& info) override;
    int getExt(int kind, const void* in, void* out, int& outLength) override;
    void putFrame(int mediaIndex, CMediaFrame& frame) override;
    int setIFrame() override;
    void DoFrameStatistics(bool enable) override;
    int destroy() override;
    long addRef() override;
    long release() override;
    long getRef() override;
    int streamControl(const Json::Value& control) override;

    // Callbacks of the host source.
    void on_event(int event, const StreamEventInfo* info);
    void on_data(int mediaIndex, CMediaFrame& frame);

    // Inspection for tests and diagnostics.
    int channelCount();
    int channelRefCount(int dstPacketType);

private:
    struct transformatChannelInfo {
        CTransformatChannel* channel = nullptr;
        int refCount = 0;
    };

    int registerLocked(EventProc proc) OSTREL_REQUIRES(m_stateMutex);
    int channelTrackInfo(TrackInfo& info, int mediaIndex, int dstPacketType) OSTREL_REQUIRES(m_channelMutex);

    // Set once by the first successful init, read from the source threads.
    std::atomic<ILiveStreamSource*> m_live_stream{nullptr};

    Ostrel::CMutex m_startMutex;
    uint8_t m_start_flag OSTREL_GUARDED_BY(m_startMutex) = 0;

    Ostrel::CMutex m_channelMutex;
    std::map<int, transformatChannelInfo> channel_map OSTREL_GUARDED_BY(m_channelMutex);
    std::unique_ptr<CFrameQueue> m_gopCache OSTREL_GUARDED_BY(m_channelMutex);

    Ostrel::CMutex m_initMutex OSTREL_ACQUIRED_BEFORE(m_stateMutex);  // one init at a time
    Ostrel::CMutex m_stateMutex;
    int m_initState OSTREL_GUARDED_BY(m_stateMutex) = 0;
    int m_lastEvent OSTREL_GUARDED_BY(m_stateMutex) = -1;
    TransformatParameterEx m_description OSTREL_GUARDED_BY(m_stateMutex);

    std::atomic<long> m_ref{0};
    std::atomic<long> m_stopref{0};
    std::atomic<bool> m_statOn{false};
    Ostrel::CMutex m_statMutex;  // the frame statistics object
};

} // namespace Corvalent
} // namespace Norvi
