#pragma once
// The receive side of a session: received packets of one source packet type
// become frames for every destination packet type the host attached, each
// through its own converter, with RTP reception statistics per media.
//
// Thread contract: putPacket runs on the receiving thread, getTrackInfo on the
// RTCP timer or delivery thread, everything else on the host's control thread.
// The attachment lock is held while the frame procedures run, so a procedure
// must not call attach, detach, setConfig (items 3, 5, 12), setTrack2Channel,
// setMediaAdapter, update or destroy of the same sink. The statistics lock may
// take the attachment lock inside it (to start a media's statistics), never
// the other way round.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Media/MediaSessionDefs.h"
#include "Corvalent/Media/Transformat.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Component.h"
#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/SharedPtr.h"
#include "Protocol/RtpReceptionStats.h"

namespace Norvi {
namespace Corvalent {

class CDataSink {
public:
    using FrameProc = Ostrel::TFunction2<void, int, CMediaFrame&>;
    static constexpr int kMedia = 8;

    enum ConfigItem {
        config_OptimizingForSumVerify = 0,
        config_Rtp_nostanard = 1,
        config_FrameHook = 2,
        config_InitFrameUtc = 3,
        config_RecvFrameRateStat = 4,
        config_RemoteTimeInfo = 5,
        config_UtcByPts = 6,
        config_StatRtpEnable = 8,
        config_DiscardFrameIfLostPacket = 9,
        config_SupRawTrans = 10,
        config_WithPackType = 11,
        config_RtpPtsRatio = 12,
    };
    enum RtpStatBits { kStatRtcp = 1, kStatHost = 2 };

    // Null when memory fails.
    static CDataSink* create();
    void destroy();

    int init(int srcType, const TransformatParameterEx& param, const TransformatCreateProc& proc, bool reports,
             bool hostStats);
    int attach(int dstType, const FrameProc& proc, const FrameProc& second);
    int detach(int dstType);
    // One received packet: plain RTP, or '$'-framed packets (several may follow each other).
    int putPacket(int mediaIndex, CMediaFrame& packet);
    // The receiver-report view of a media; closes its report interval.
    // extendedMax: the highest sequence number with its cycle count (the
    // track's seq keeps only the low 16 bits).
    int getTrackInfo(int mediaIndex, TrackInfo& track, uint32_t* extendedMax = nullptr);
    // The host's view of a media; its own interval, the reports' untouched.
    int getRtpStatInfo(int mediaIndex, RtpSummary& summary);
    int setTrack2Channel(int mediaIndex, int channel);
    int setConfig(int item, const void* value, int length);
    int setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& adapter);
    int update(const TransformatParameterEx& param);

    // Inspection (tests).
    bool initialised() const;
    int rtpStatType() const;
    size_t attachmentCount() const;

private:
    struct ConverterDeleter {
        void operator()(ITransformat* t) const {
            if (t) t->destroy();
        }
    };
    using Converter = std::unique_ptr<ITransformat, ConverterDeleter>;
    struct Pending {
        int dstType;
        FrameProc proc;
        FrameProc second;
    };
    struct Attachment {
        Converter converter;  // null: packets pass unchanged
        FrameProc proc;
        FrameProc second;
    };
    // The sink's own loss counting for a media without a statistics component.
    struct OwnTrack {
        uint32_t channel = 0;
        RtpSourceStats seq;
    };
    struct Reception {
        Component::TComPtr<IRtpReceptionStats> stats;
        bool started = false;
    };

    CDataSink();
    ~CDataSink();
    CDataSink(const CDataSink&) = delete;
    CDataSink& operator=(const CDataSink&) = delete;

    Converter makeConverter(int srcType, int dstType) OSTREL_REQUIRES(m_attachMutex);
    void updateReceiverReport(int mediaIndex, const CMediaFrame& packet);
    void countRtp(int mediaIndex, const uint8_t* rtp, uint32_t length, bool own) OSTREL_REQUIRES(m_statMutex);
    void startStats(int mediaIndex) OSTREL_REQUIRES(m_statMutex);
    void setOptionOnAll(const char* key, void* value, int length) OSTREL_REQUIRES(m_attachMutex);

    mutable Ostrel::CMutex m_attachMutex;
    mutable Ostrel::CMutex m_statMutex;

    int m_src_packet_type OSTREL_GUARDED_BY(m_attachMutex) = 0;
    TransformatParameterEx m_param OSTREL_GUARDED_BY(m_attachMutex);
    TransformatCreateProc m_userProc OSTREL_GUARDED_BY(m_attachMutex);
    bool m_initialised OSTREL_GUARDED_BY(m_attachMutex) = false;
    std::list<Pending> m_pending OSTREL_GUARDED_BY(m_attachMutex);
    std::map<int, Attachment> m_stream_sink OSTREL_GUARDED_BY(m_attachMutex);
    // The handle converters fill on the way out (kept, so frames out allocate none).
    CMediaFrame m_outFrame OSTREL_GUARDED_BY(m_attachMutex);
    Memory::TSharedPtr<IMediaAdapter> m_adapter OSTREL_GUARDED_BY(m_attachMutex);

    // Settings, written on the control thread before packets flow.
    uint32_t m_item0 = 0;
    uint8_t m_rtpNonstandard = 0;
    std::atomic<uint8_t> m_frameHook{0};  // switched at run time by the host
    uint64_t m_initFrameUtc = 0;
    uint8_t m_recvFrameRateStat = 1;
    RemoteTimeInfo m_remoteTimeInfo;
    uint8_t m_utcByPts = 0;
    uint8_t m_dfilp = 1;
    uint8_t m_sup_raw_trans = 0;
    uint8_t m_srcmediapacktype = 0;
    std::atomic<int> m_rtpStatType{0};

    OwnTrack m_track[kMedia] OSTREL_GUARDED_BY(m_statMutex);
    Reception m_reception[kMedia] OSTREL_GUARDED_BY(m_statMutex);
};

} // namespace Corvalent
} // namespace Norvi
