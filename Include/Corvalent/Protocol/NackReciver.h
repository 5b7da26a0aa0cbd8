#pragma once
// The "INackReciver" component: the sending side's store of the frames it has
// just sent, each a run of '$'-interleaved RTP packets tagged by its extension
// head {u16 packet count; u16 first sequence} (host order). A generic NACK is
// answered from it with the named packets, byte for byte as first sent.
//
// Threads: init and putFrame come from the send path, getFrame from the
// receive path; they may run at the same time. One mutex guards the ring (and
// the pointer to it); a found frame's bytes are read outside it, from a copy
// that shares the stored packet. destroy must not race any other call.
#include <memory>
#include <vector>

#include "Corvalent/Export.h"
#include "Corvalent/Protocol/Nack.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/Version.h"

extern "C" CORVALENT_API void initCorvalentNackReciverComponent();

namespace Norvi {
namespace Corvalent {

class CircularQueue;

class CORVALENT_API CNackReciver : public INackReciver {
public:
    enum encType { encH264 = 0, encH265 = 1, encNone = 2 };

    class CNackReciverFactory : public INackReciver::IFactory {
    public:
        CNackReciverFactory();
        ~CNackReciverFactory() override;
        CNackReciverFactory(const CNackReciverFactory&) = delete;
        CNackReciverFactory& operator=(const CNackReciverFactory&) = delete;
        const char* serverKind() override;
        INackReciver* create() override;
    };

    // A new store without its ring; the first init that succeeds makes it.
    static CNackReciver* create();

    CNackReciver(const CNackReciver&) = delete;
    CNackReciver& operator=(const CNackReciver&) = delete;

    void destroy() override;
    Ostrel::CVersion getVersion() override;

    // Sizes the ring from the parameter set in a key frame ('I', 'J', 1, 4);
    // false (no ring) when the frame gives no picture size.
    bool init(const CMediaFrame& keyFrame) override;
    // Stores a sent frame (shared, not copied) with the channel it went on;
    // the oldest frame leaves when the ring is full. 0, or -1 without a ring
    // or an extension head of 4 bytes.
    int putFrame(int channel, CMediaFrame& frame) override;
    // Gathers the requested packets, in request order (a number asked twice
    // comes twice), into frame; numbers not stored are skipped. All packets
    // returned come from frames of one channel, which is written to channel
    // (left as it was when nothing is found): the caller resends only when it
    // is the media the NACK named. 0, or -1 for an empty list, no ring or a
    // stored frame that is not a whole run of interleaved packets.
    int getFrame(const std::vector<unsigned short>& seqs, int& channel, CMediaFrame& frame) override;

    // Ring capacity in frames (0 before init).
    int capacity();

private:
    CNackReciver();
    ~CNackReciver() override;

    int guessCacheFrames(const CMediaFrame& frame);
    encType getSps(const unsigned char* data, int len, CMediaFrame& sps);
    int get_rtp_header_size(const unsigned char* rtp, int len);

    std::unique_ptr<CircularQueue> m_ring OSTREL_GUARDED_BY(m_mutex);
    Lumivo::CMediaFrame m_answer OSTREL_GUARDED_BY(m_mutex);  // block of the last answer, for reuse
    Ostrel::CMutex m_mutex;
};

} // namespace Corvalent
} // namespace Norvi
