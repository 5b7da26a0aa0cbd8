#pragma once
// Network auto-adaptation: a policy queues the frames of one stream, its
// stream channel hands them out in byte grants paced by a token bucket.
//
// Thread contract:
// - Policy and stream-channel calls come from any thread; each object guards
//   its own state with its own mutex.
// - The frame callback runs on the process-wide worker (CAssistance) or on
//   the thread calling CAssistance::runOnce, never with a policy or channel
//   state lock held; the grants of one stream channel never overlap.
// - CStreamChannel::close waits for a grant in flight: once it returns, the
//   channel's callback is not called again.
// Lock order: assistance tick lock, then a channel's grant lock, then the
// channel's state lock or the policy's lock (never both).
#include <cstdint>

#include "Ostrel/Function.h"
#include "Ostrel/SharedPtr.h"

namespace Norvi {
namespace Pelvanor {

// Stream diagnostics keys carried with a frame.
struct StreamKeyInfo {
    unsigned char bytes[32];
};
struct FrameKeyInfo {
    unsigned char bytes[8];
};
static_assert(sizeof(StreamKeyInfo) == 32 && sizeof(FrameKeyInfo) == 8, "diagnostics key sizes");

// A frame as the library sees it: one byte sequence with a cursor.
class IMediaFrame {
public:
    virtual ~IMediaFrame() = default;
    virtual unsigned char* buffer() = 0;  // the byte at the cursor
    virtual int length() = 0;             // all bytes, cursor ignored
    virtual void setLevel(int level) = 0;
    virtual void setSequence(int sequence) = 0;
    virtual void setChannel(int channel) = 0;
    virtual void setStreamType(int type) = 0;
    virtual void setUtc(uint64_t utc) = 0;
    virtual void setPts(uint64_t pts) = 0;
    virtual int getLevel() = 0;
    virtual int getSequence() = 0;
    virtual int getChannel() = 0;
    virtual int getStreamType() = 0;
    virtual uint64_t getUtc() = 0;
    virtual uint64_t getPts() = 0;
    // Moves the cursor by delta, at most to length(); returns the new cursor.
    virtual int seek(int delta) = 0;
    virtual bool valid() = 0;
    virtual void setUniqueKeyInfo(StreamKeyInfo stream, FrameKeyInfo frame) = 0;
    virtual void getUniqueKeyInfo(StreamKeyInfo& stream, FrameKeyInfo& frame) = 0;
    virtual bool rev_func14() { return false; }
    virtual bool rev_func13() { return false; }
    virtual bool rev_func12() { return false; }
    virtual bool rev_func11() { return false; }
    virtual bool rev_func10() { return false; }
    virtual bool rev_func9() { return false; }
    virtual bool rev_func8() { return false; }
    virtual bool rev_func7() { return false; }
    virtual bool rev_func6() { return false; }
    virtual bool rev_func5() { return false; }
    virtual bool rev_func4() { return false; }
    virtual bool rev_func3() { return false; }
    virtual bool rev_func2() { return false; }
    virtual bool rev_func1() { return false; }
};

// Who a policy works for.
struct UserInfo {
    uint32_t userId;
    uint32_t reserved0;
    uint32_t userKind;
    uint32_t reserved[5];
};

// How a stream channel sends.
struct ChannelInfo {
    int32_t hdlPolicy;
    int32_t srcMode;
    int32_t reserved0;
    int32_t reserved1;
    int32_t sendMode;
    int32_t transProtocol;
    int32_t reserved[10];
};

// A stream channel's pacing: bitrate in kbit/s (0: unpaced), maxDelay in ms.
struct HandleParam {
    int32_t policy;
    int32_t bitrate;
    int32_t maxDelay;
    int32_t param0;
    int32_t param1;
};

// Policy configuration: word 0 flags, word 1 a parameter, word 2 the bucket
// depth in bytes (the largest burst), word 3 a parameter.
struct PLVConfig {
    int32_t flags;
    int32_t param;
    int32_t burstBytes;
    int32_t param3;
    int32_t reserved[12];
};
extern const PLVConfig g_configDefault;
extern const PLVConfig g_configFluency;
extern const PLVConfig g_configRealtime;
extern const PLVConfig g_configQuality;

// What the network carries, as the library measured it.
struct NetInfo {
    int32_t bandwidth;  // kbit/s
    int32_t lossPermille;
    int32_t rttMs;
};

struct EncodeParam {
    int32_t bitrate;  // kbit/s
    int32_t fps;
    int32_t width;
    int32_t height;
};

// The encoder settings the policy may steer; the defaults keep one setting.
class IEncodeConfig {
public:
    virtual ~IEncodeConfig() = default;
    virtual int getTmpConfig(EncodeParam& out) const;
    virtual int setTmpConfig(const EncodeParam& in);
    virtual int getConfig(EncodeParam& out) const;
    virtual int getBitrateRange(int& minKbps, int& maxKbps) const;

protected:
    EncodeParam m_config{0, 0, 0, 0};
    EncodeParam m_tmp{0, 0, 0, 0};
};

class IPLVPolicy {
public:
    using PushFrameProc = Ostrel::TFunction1<int, Memory::TSharedPtr<IMediaFrame>&>;
    using BandWidthProc = Ostrel::TFunction2<int, const void*, NetInfo&>;
    using Factory = Memory::TSharedPtr<IPLVPolicy> (*)(const UserInfo&, Memory::TSharedPtr<IEncodeConfig>);

    // Empty without memory or with a null encode configuration.
    static Memory::TSharedPtr<IPLVPolicy> create(const UserInfo& user, Memory::TSharedPtr<IEncodeConfig> encode);
    // Test hook: null restores the library's own policy.
    static void setFactory(Factory factory);

    virtual ~IPLVPolicy() = default;
    virtual void setPushFrameProc(PushFrameProc proc) = 0;
    // Queues a frame; -1 when the queue is full or the frame invalid.
    virtual int pushFrame(Memory::TSharedPtr<IMediaFrame>& frame) = 0;
    virtual void setBandWidthProc(BandWidthProc proc) = 0;
    // 0, or -1 for a configuration out of range.
    virtual int config(const PLVConfig& config) = 0;
    virtual void setUserData(const void* data) = 0;
    virtual const void* getUserData() = 0;
    virtual void selectAlgorithm(int algorithm) = 0;
    virtual void selectAlgorithm(int algorithm, int option, const void* param, int paramLength) = 0;
    virtual void setFrameShieldLevel(int level) = 0;
    virtual void resetBuffer() = 0;
    virtual int setBufferStrategy(int strategy) = 0;
    // Bytes of the frame at the queue's head past its cursor (which 0), 0 when none.
    virtual int frameSize(int which) = 0;

    // The stream channel's side: the oldest queued frame, and taking it away.
    virtual bool front(Memory::TSharedPtr<IMediaFrame>& frame) = 0;
    virtual void pop() = 0;
    virtual int burstBytes() = 0;
};

class CStreamChannel {
public:
    // (frame, granted bytes, last grant of the frame, user) -> bytes written, negative on failure.
    using FrameCallback = Ostrel::TFunction4<int, Memory::TSharedPtr<IMediaFrame>&, int, bool, const UserInfo&>;

    // Empty for an empty policy.
    static Memory::TSharedPtr<CStreamChannel> create(Memory::TSharedPtr<IPLVPolicy> policy);
    explicit CStreamChannel(Memory::TSharedPtr<IPLVPolicy> policy);
    virtual ~CStreamChannel();

    virtual int config(const ChannelInfo& info, FrameCallback callback);
    // -1 for a negative bitrate or delay.
    virtual int setHdlItem(const HandleParam& param);
    // Joins the worker's round; self keeps the channel alive there.
    virtual int start(Memory::TSharedPtr<CStreamChannel>& self);
    virtual int pause();
    // Leaves the round and waits for a grant in flight.
    virtual int close();
    // -1 for a null array or a count outside 0..16.
    virtual int attachSock(const int* fds, int count);

    // One round of grants at steady time nowMicros (the worker's step).
    void grant(int64_t nowMicros);

    struct State;

private:
    State* m_state;
};

// The process-wide worker.
class CAssistance {
public:
    // Round period in ms, 1..1000.
    static int setSlot(int ms);
    // Worker threads (only 1 is run; 1..64 accepted) and a priority (ignored).
    static int setThread(int count, int priority);
    // Starts the worker; channels 1..4096. -1 when already running.
    static int init(int maxChannels);
    static void destroy();
    // Test hook: one round on the calling thread at the clock's steady time.
    static void runOnce();

    static void join(Memory::TSharedPtr<CStreamChannel> channel);
    static void leave(CStreamChannel* channel);
    static int slotMs();
};

} // namespace Pelvanor
} // namespace Norvi
