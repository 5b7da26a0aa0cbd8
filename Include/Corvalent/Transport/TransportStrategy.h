#pragma once
// Send-rate adaptation: a checked front over the adaptation library's policy
// and stream channel. Frames pushed here leave later, in byte grants, through
// the frame callback on the library's worker thread.
//
// Thread contract: the front takes no lock. Callers serialise their calls
// (a transport channel pushes under its own mutex, the host configures from
// its control thread). The frame callback and the procedures handed to the
// policy run on the library's worker thread.
#include <cstdint>

#include "Corvalent/Export.h"
#include "Ostrel/Function.h"
#include "Ostrel/SharedPtr.h"
#include "Pelvanor/Adaptation.h"
#include "Quorvane/Sock.h"

namespace Norvi {
namespace Corvalent {

// Send strategy chosen by the host: word 0 picks a preset (1 default,
// 2 fluency, 3 real-time, 4 quality, 5 custom), words 1..4 adjust it.
struct ConfigStreamSendStrategy {
    int32_t optionStrategy = 1;
    int32_t policy = 0;
    int32_t word2 = 0;
    int32_t word3 = 8192;
    int32_t word4 = 0;
    int32_t reserved[20] = {};
};
static_assert(sizeof(ConfigStreamSendStrategy) == 25 * 4, "ConfigStreamSendStrategy layout");

class CTransportStrategyImpl;

class CORVALENT_API CTransportStrategy {
public:
    using FrameCallback = Pelvanor::CStreamChannel::FrameCallback;
    using PushFrameProc = Pelvanor::IPLVPolicy::PushFrameProc;
    using BandWidthProc = Pelvanor::IPLVPolicy::BandWidthProc;

    struct InitInfo {
        int srcMode = 0x40000000;
        int hdlPolicy = 0x40000000;
        int sendMode = 0x40000000;
        ConfigStreamSendStrategy strategy;
        int transProtocol = 0;
    };

    // Pacing of the stream channel: word 0 policy (1 or 2), word 1 maxDelay,
    // word 10 bitrate (kbit/s), word 11 bitrateCtrl (0 = CBR).
    struct ChannelPolicy {
        int32_t policy = 0;
        int32_t maxDelay = 0;
        int32_t word2 = 0;
        int32_t reserved3[6] = {};
        int32_t word9 = 0;
        int32_t bitrate = 0;
        int32_t bitrateCtrl = 0;
    };
    static_assert(sizeof(ChannelPolicy) == 12 * 4, "ChannelPolicy layout");

    // Starts the library's worker; 0 also when it already runs.
    static int globalInit(int a, int b, int c, int d);
    static void globalDeInit();

    CTransportStrategy();
    ~CTransportStrategy();
    CTransportStrategy(const CTransportStrategy&) = delete;
    CTransportStrategy& operator=(const CTransportStrategy&) = delete;

    // encodeConfig, when given, is owned from here on.
    int init(InitInfo& info, const Pelvanor::UserInfo* userInfo = nullptr, Pelvanor::IEncodeConfig* encodeConfig = nullptr);
    int setPushFrameProc(PushFrameProc proc);
    int pushFrame(Memory::TSharedPtr<Pelvanor::IMediaFrame>& frame);
    int setFrameCallback(FrameCallback callback);
    int setChannelStrategy(const Pelvanor::ChannelInfo& info);
    int setChannelStrategy(const ChannelPolicy& policy);
    int setBandWidthProc(BandWidthProc proc);
    // An unknown optionStrategy is rewritten to 1 in config.
    int setTransStrategy(ConfigStreamSendStrategy& config);
    int configTransStrategy(const Pelvanor::PLVConfig& config);
    int setUserData(const void* data);
    const void* getUserData();
    int getTransStrategy();
    int setAlgorithm(int algorithm);
    int setFrameShieldLevel(int level);
    int start();
    int pause();
    int close();
    int resetbuffer();
    int setBufferStrategy(int strategy);
    int frameSize(int which);
    int attachSock(Memory::TSharedPtr<Quorvane::CSock>* socks, int count);

private:
    CTransportStrategyImpl* m_impl;
};

CORVALENT_API extern bool s_plv_thread_init;

} // namespace Corvalent
} // namespace Norvi
