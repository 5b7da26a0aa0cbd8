#pragma once
// The host's entry point for one stream: binds a live or playback stream source
// (through the process-wide data-source manager) to one transport channel.
//
// Host order: create, setTransport, createMedia, configMedia once per media,
// getPlayResponseInfo, playMedia, then startStreaming (sending); later stopMedia
// (for each media, or -1 for all) and destroy. The last stopMedia clears the
// session's callbacks from the transport channel and ends the session's use of the
// data source, so after it the host may destroy the channel and the session in
// either order; a session destroyed without stopMedia ends its flow in destroy.
// The host owns the transport channel and the stream sender it passes in.
//
// Threads: the host calls the operations from one control thread, never two at
// once for one session. Frames are sent on the stream source's delivery thread;
// the observer is called from the source's event and delivery threads, the
// receiving thread and the frame-state component's threads, so it accepts
// concurrent calls. It is never called with a session lock held, but must not
// call the session's operations from inside a notice.
#include <memory>

#include "Corvalent/Export.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/MediaSessionDefs.h"
#include "Corvalent/Security/SrtpDefs.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Function.h"
#include "Ostrel/SharedPtr.h"

namespace Norvi {
namespace Quorvane {
class CMediaStreamSender;
}
namespace Corvalent {

class CTransportChannel;
class CMediaSessionImpl;

class CORVALENT_API CMediaSession {
public:
    using FrameProc = Ostrel::TFunction2<void, int, CMediaFrame&>;

    // Null when the session cannot be allocated.
    static CMediaSession* create(IMediaEventObserver* observer);
    // The reference count of the live source with that id, -1 when none has it.
    static long GetDataSrcRef(const char* id);
    // Frame arrival statistics of one live source (null or empty id: every one).
    static void DoFrameStatistics(const char* id, bool enable);
    // Ends the session (and its flow, when stopMedia has not ended it).
    void destroy();

    CMediaSession(const CMediaSession&) = delete;
    CMediaSession& operator=(const CMediaSession&) = delete;

    // 0 for success and -1 for failure unless said otherwise.
    // The first channel given stays; the sender is kept when none is kept yet.
    virtual int setTransport(CTransportChannel* channel, Quorvane::CMediaStreamSender* sender);
    virtual int createMedia(const MediaCreateInfoRequest& req);
    virtual int configMedia(const MediaConfigInfoRequest& req, MediaConfigInfoResponse& resp);
    virtual int playMedia(const MediaPlayInfoRequest& req, MediaPlayInfoResponse& resp);
    // A playback source is paused; a live source keeps delivering and the
    // session holds back (or caches, MEDIA_SESSION_FRAME_CACHE_TYPE) its frames.
    // The next playMedia resumes.
    virtual int pauseMedia();
    virtual int stopMedia(const MediaStopInfoRequest& req);
    // Receiving (needs the session's data sink).
    virtual int attach(int dstType, FrameProc proc);
    virtual int detach(int dstType);
    // The hook sees every frame before it is sent and may change or empty it.
    virtual int startStreaming(FrameProc hook);
    virtual int getPlayResponseInfo(const MediaPlayInfoRequest& req, MediaPlayInfoResponse& resp);
    // A host option (MediaSessionConfigSet tells each value's type and length).
    // Values that createMedia, configMedia or playMedia hand on take effect at
    // the next such call; set them before it.
    virtual int setOption(MediaSessionConfigSet name, void* value, int length);
    // kind: the source kind (0 live, 1 playback, 2 none); the byte counts of the flow notices.
    virtual void GetStatisticInfo(int& kind, unsigned long long* sent, unsigned long long* received);
    // To the data sink and the data source; -2 for a session without its record.
    virtual int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter);
    virtual int GetStreamSourceInfo(StreamSourceInfo& info);
    // A new stream description for the data source, else for the data sink.
    virtual int updateMedia(const TransformatParameterEx& param);
    // Reception statistics of a receiving media (MEDIA_SESSION_RTP_STAT_ENABLE set
    // before configMedia, or MEDIA_SESSION_RTP_STAT_EX after it).
    virtual int getRtpStatInfo(int mediaIndex, RtpStatistics& stats);
    // MEDIA_EXT_INQUIRY: in and out are std::string; the source answers with event 30.
    virtual int getMediaExt(MediaExtOpt option, const void* in, void* out, int& outLength);
    // Called on the send road for media whose MEDIA_SESSION_STREAM_CB_ENABLE byte is set.
    virtual int setAppDataCallback(Ostrel::TFunction2<int, int&, const CMediaFrame&> proc);
    // A packet for the data sink; only with MEDIA_SESSION_DATA_UNIFORM_ENABLE set before configMedia.
    virtual int putSinkPacket(int mediaIndex, CMediaFrame& frame);

protected:
    explicit CMediaSession(IMediaEventObserver* observer);
    virtual ~CMediaSession();

public:
    // Sending media only (-1: all); direction 1..3. The data source follows at the next playMedia.
    virtual int enableMedia(int mediaIndex, int direction);
    virtual int disableMedia(int mediaIndex, int direction);
    // The SRTP records of a media (0..7): the keys given, or, for a direction
    // without keys, only a fresh SSRC.
    virtual int getSrtpKeyConfig(int mediaIndex, SrtpKeyConfig& send, SrtpKeyConfig& recv);
    // SRTP keys of a media (0..7): send protects what the session sends, recv
    // unprotects what it receives. Set once per media, before the media flows
    // (before playMedia and startStreaming); a later call changes nothing.
    virtual int setSrtpKeyConfig(int mediaIndex, const SrtpKeyConfig& send, const SrtpKeyConfig& recv);
    // Replaces the live source of a sending session with the one of req's id;
    // on failure the old source stays. The same id answers 0 and changes nothing.
    virtual int switchMedia(const MediaSwitchInfoRequest& req);
    virtual int getOption(MediaSessionGetOptionSet name, void* value, int length);
    // Handed to the data source.
    virtual int streamControl(const Json::Value& control);

private:
    friend struct CMediaSessionAccess;  // the record's own parts and their tests
    std::unique_ptr<CMediaSessionImpl> m_impl;
};

} // namespace Corvalent
} // namespace Norvi
