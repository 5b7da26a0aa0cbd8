#pragma once
// A man in the middle of two interleaved connections on loopback: it reads
// the '$' units each side writes and passes them to the other side, except
// that the video RTP (one channel) going forward may be dropped or held back
// behind the next video packet, by rules the test gives. A retransmission (a
// sequence number seen before) always passes. Every unit is recorded with the
// test's virtual clock, for captures.
//
// Threads: one relay thread of its own from start() to stop(); the rules are
// set before start(); the records are read after stop() (or under their
// accessors' lock).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvalent_test {

// What the shim knows of a forward video packet when it decides on it.
struct ShimPacket {
    size_t ordinal = 0;   // of the first-time video packets, from 0
    size_t frame = 0;     // counted by marker bits, from 0
    size_t inFrame = 0;   // packet of its frame, from 0
    bool marker = false;  // last packet of its frame
    uint16_t seq = 0;
};

struct ShimUnit {
    bool forward = false;  // written by the first side
    int channel = 0;
    int64_t tickMs = 0;    // the virtual clock when it passed
    std::vector<uint8_t> payload;  // without the '$' head
    bool dropped = false;
};

class LossyShim {
public:
    using Rule = std::function<bool(const ShimPacket&)>;

    // first and second: the shim's ends of two connections (non-blocking);
    // the shim closes neither.
    LossyShim(int first, int second, int videoChannel = 0) : m_fd{first, second}, m_video(videoChannel) {}
    ~LossyShim() { stop(); }
    LossyShim(const LossyShim&) = delete;
    LossyShim& operator=(const LossyShim&) = delete;

    Rule drop;  // true: the packet never arrives (only its retransmission may)
    Rule hold;  // true: the packet arrives after the next video packet

    void start();
    // Passes what is read so far, then ends the relay thread.
    void stop();

    // Waits (at most timeoutMs) until the relay has passed on everything the
    // first side wrote so far; false on time-out. A sender that waits for this
    // after each frame gets records stamped with its own clock.
    bool waitDrained(int timeoutMs = 2000);

    // The virtual clock stamped on the records.
    std::atomic<int64_t> nowMs{0};

    std::vector<ShimUnit> units() const;
    std::set<uint16_t> droppedSeqs() const;
    std::set<size_t> droppedFrames() const;  // frames (by the count above) that lost a packet
    std::set<uint16_t> retransmittedSeqs() const;
    size_t forwardVideo() const;  // first-time video packets seen

private:
    void run();
    void relay(int from, std::vector<uint8_t>& buf);
    void forwardVideoUnit(const uint8_t* unit, size_t n);
    bool writeTo(int side, const uint8_t* p, size_t n);

    int m_fd[2];
    int m_video;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_busy{false};  // a relay step is under way
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::vector<ShimUnit> m_units;
    std::set<uint16_t> m_seen;
    std::set<uint16_t> m_dropped;
    std::set<size_t> m_droppedFrames;
    std::set<uint16_t> m_retransmitted;
    size_t m_ordinal = 0;
    size_t m_frame = 0;
    size_t m_inFrame = 0;
    std::vector<uint8_t> m_held;  // a whole '$' unit waiting for the next video packet
};

// Writes the units as a text2pcap dump with their virtual times, one block
// per unit as the TCP payload of its own segment ('$' head included; a unit
// of channel -1 is text written as it stands). Read
// with `text2pcap -t "%s." -T <port>,<port>`. False when the file cannot be written.
bool writeTimedDump(const std::string& path, const std::vector<ShimUnit>& units);

}  // namespace corvalent_test
