#pragma once
// The re-sorting window behind IRtpResort.
//
// Slots are indexed by an extended (64-bit) sequence number kept beside the
// 16-bit one: a number's extension is the expected one's plus their signed
// 16-bit distance, so slot = extended mod N stays right across the wrap
// whatever N is. Every held packet lies in [expected, expected + N).
#include <cstdint>
#include <vector>

#include "Corvalent/Transport/RtpResort.h"

namespace Norvi {
namespace Corvalent {

class CRtpResort : public IRtpResort {
public:
    class CRtpResortFactory;
    // Largest window: distances must stay well inside the signed 16-bit range.
    static constexpr int kMaxPackets = 16384;

    // Null for a count not in 1..kMaxPackets.
    static CRtpResort* create(int packetCount);

    explicit CRtpResort(int packetCount);
    ~CRtpResort() override;

    void destroy() override { delete this; }
    Ostrel::CVersion getVersion() override;
    bool putPacket(const ResortPacket& packet, int& state) override;
    bool getPacket(ResortPacket& out, bool flush) override;
    bool checkPacket(const ResortPacket& packet) override;

    // Sequence number of an RTP packet (bytes 2..3), false when it has no RTP header.
    static bool sequenceOf(const ResortPacket& packet, uint16_t& seq);

    int held() const { return m_held + (m_overflow.size ? 1 : 0); }
    uint16_t expected() const { return m_expected; }

private:
    struct Slot {
        ResortPacket p;
        int64_t ext = 0;
    };

    int16_t distance(uint16_t seq) const { return static_cast<int16_t>(static_cast<uint16_t>(seq - m_expected)); }
    int64_t extOf(uint16_t seq) const { return m_extExpected + distance(seq); }
    Slot& slotOf(int64_t ext) { return m_ring[static_cast<size_t>(((ext % m_n) + m_n) % m_n)]; }
    void moveExpected(int64_t ext) {
        m_extExpected = ext;
        m_expected = static_cast<uint16_t>(ext);
    }
    // Decides a packet outside the normal window: true when decided (state set).
    bool checkState(uint16_t seq, int& state);
    // Stores the packet; true when more than N/2 are held afterwards.
    bool savePacket(const ResortPacket& packet, uint16_t seq);
    void take(Slot& s, ResortPacket& out);

    std::vector<Slot> m_ring;
    ResortPacket m_overflow;  // the out-of-range packet that restarts the window, flushed last
    uint16_t m_expected = 0;
    int64_t m_extExpected = 0;
    int64_t m_maxHeld = 0;            // highest extended number held (valid while m_held > 0)
    int m_held = 0;
    bool m_first = true;
    bool m_resync = true;
    int m_n = 0;
};

} // namespace Corvalent
} // namespace Norvi
