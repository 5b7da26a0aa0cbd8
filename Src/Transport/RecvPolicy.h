#pragma once
// The receive-buffer policy behind IRecvPolicy.
//
// Sizes are in the units the socket getters report (the size as set; Linux
// itself books twice that). The largest buffer the system grants is probed
// once per process, with a bounded number of steps, from the sizes really
// obtained.
#include <atomic>
#include <cstdint>

#include "Corvalent/Transport/RecvPolicy.h"
#include "Corvalent/Util/Defs.h"

namespace Norvi {
namespace Corvalent {

class CRecvPolicy : public IRecvPolicy {
public:
    enum Status { kMeasuring = 0, kCheckingKeyFrames = 1, kFinished = 2, kRealTime = 3 };
    static constexpr int kBufferCap = 2097152;
    static constexpr int kProbeStep = 262144;
    static constexpr int kProbeMaxSteps = 16;

    explicit CRecvPolicy(float keyTransInterval);
    ~CRecvPolicy() override;

    void destroy() override { delete this; }
    Ostrel::CVersion getVersion() override;
    int startUpdateBuf(int sysbuf) override;
    int CalcData(unsigned int length) override;
    int DoPolicy(int frameType, unsigned long long pts, int seq, unsigned int frameSize,
                 Memory::TSharedPtr<Quorvane::CSock>& sock) override;
    int GetRecvStatus(bool& epollRecv, bool& finished) override;

    // The pieces of the decision, open to tests.
    // 0 measured, 1 nothing yet, 2 time-out.
    int CheckDataInfo(int frameType, unsigned long long pts, int& frameInterval, float& bitRate, int& keyLen);
    int CalcBuffer(int keyLen, int frameInterval, float bitRate);
    // 0 done, 1 wait, 2 enlarge.
    int CheckKeyFrameTransfer(int frameType, int seq, unsigned int frameSize);
    bool CheckSysModerateBuf(Memory::TSharedPtr<Quorvane::CSock>& sock, int& sysbuffer);
    int ExternRecvBuf(int length, Memory::TSharedPtr<Quorvane::CSock>& sock);
    void initBufferMax(Memory::TSharedPtr<Quorvane::CSock>& sock);

    int status() const { return m_policyStatus; }
    int systemBuffer() const { return m_sysBuffer; }
    static int bufferMax() { return s_bufferMax.load(); }
    static void resetBufferMaxForTest() { s_bufferMax.store(0); }

    static bool isKeyFrame(int type) { return isKeyFrameType(type); }
    static bool isVideoFrame(int type) { return isVideoFrameType(type); }

private:
    static uint64_t nowMs();
    static bool kindKnown(int kind) { return kind == 1 || kind == 2 || kind == 3 || kind == 8; }

    int m_policyStatus = kMeasuring;
    bool m_firstKeyWaiting = true;
    uint32_t m_firstKeyLen = 0;
    uint64_t m_waitStart = 0;
    uint32_t m_waitTimeout = 3000;
    uint32_t m_windowBytes = 0;
    uint64_t m_windowStart = 0;
    uint64_t m_prevFrameTime = 0;
    uint32_t m_frameInterval = 0;
    uint32_t m_frameBytes = 0;
    uint32_t m_windowFrames = 0;
    float m_keyTransInterval = 2.5f;
    uint32_t m_lastLongTransfer = 0;
    bool m_firstSeq = true;
    int m_lastSeq = 0;
    int m_keyRun = 0;
    uint32_t m_largestKey = 0;
    bool m_bufUntouched = true;
    int m_sysBuffer = 0;

    static std::atomic<int> s_bufferMax;
};

} // namespace Corvalent
} // namespace Norvi
