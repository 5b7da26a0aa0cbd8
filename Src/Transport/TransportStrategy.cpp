/*
 * Puts one host-facing object in front of a send policy and the stream channel built on it,
 * answering with int codes where -1 is a refusal. init creates the policy, then the channel from
 * that policy, and then passes the host's settings to both; most other calls are refused until
 * this has happened. Frames go into the policy through pushFrame, while the frame callback and the
 * handling parameters go to the channel. The started and paused flags, moved by start and pause,
 * decide whether pushFrame accepts a frame. No lock guards this state, so the host has to
 * serialise calls on one object.
 */
#include "Corvalent/Transport/TransportStrategy.h"

#include <atomic>
#include <cstring>
#include <new>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Time.h"

namespace Norvi {
namespace Corvalent {

using Memory::TSharedPtr;
using Pelvanor::IMediaFrame;

// Set once all three steps of globalInit have succeeded, so a half-finished attempt is not taken
// for a working one.
bool s_plv_thread_init = false;

namespace {
// Source of default user ids. init increments it before use, so the first id is 1, and it advances
// even when the host brings its own UserInfo.
std::atomic<uint32_t> g_userSequence{0};
} // namespace

// State behind the public class. The channel is created from the policy, and both are shared
// pointers, so other holders can keep either one alive.
class CTransportStrategyImpl {
public:
    // The encode configuration used when the host gives none.
    class CEncConfig : public Pelvanor::IEncodeConfig {};

    // The option last applied, 1 to 5. setTransStrategy leaves it alone when the policy answers
    // -1, so getTransStrategy keeps reporting the earlier one.
    int optionStrategy = 1;
    TSharedPtr<Pelvanor::IPLVPolicy> policy;
    TSharedPtr<Pelvanor::CStreamChannel> channel;
    // Kept because the channel takes its info and its callback in a single config call, and the
    // host may supply the two in either order.
    Pelvanor::ChannelInfo channelInfo{};
    CTransportStrategy::FrameCallback callback;
    unsigned char callbackSet = 0;
    unsigned char initialised = 0;
    unsigned char started = 0;
    // Tells a paused channel from one not started: pushFrame refuses frames in both states but
    // logs an error just for the second.
    unsigned char paused = 0;

    // Needs the flag as well as the pointer, since init creates the objects before it sets
    // initialised.
    bool hasPolicy() const { return initialised && policy; }
    bool hasChannel() const { return initialised && channel; }
};

// Returns -1 from the enclosing method, so it fits int methods that have a this pointer. The name
// must be a string literal because it is pasted into the format.
#define NEEDS(cond, name)                                                                                 \
    do {                                                                                                  \
        if (!(cond)) {                                                                                    \
            CV_LOG(LOG_ERR, "[%p], CTransportStrategy::" name ">>> not initialized.\n", static_cast<void*>(this)); \
            return -1;                                                                                    \
        }                                                                                                 \
    } while (0)

// The steps run in a fixed order: slot from d, thread settings from b and c, then init with a. A
// failure returns at once with the flag still false, so the next call starts again from setSlot.
// Once the flag is set, further calls return 0 and ignore their arguments.
int CTransportStrategy::globalInit(int a, int b, int c, int d) {
    if (s_plv_thread_init) return 0;
    if (Pelvanor::CAssistance::setSlot(d) != 0) {
        CV_LOG(LOG_ERR, "globalInit>>>  CAssistance::setSlot failed. \n");
        return -1;
    }
    if (Pelvanor::CAssistance::setThread(b, c) != 0) {
        CV_LOG(LOG_ERR, "globalInit>>>  CAssistance::setThread failed. \n");
        return -1;
    }
    if (Pelvanor::CAssistance::init(a) != 0) {
        CV_LOG(LOG_ERR, "globalInit>>>  CAssistance::init failed. \n");
        return -1;
    }
    s_plv_thread_init = true;
    CV_LOG(LOG_INFO, "plv thread init success. s_plv_thread_init[%d].\n", s_plv_thread_init ? 1 : 0);
    return 0;
}

// Clears the flag so that a later globalInit goes through all its steps again.
void CTransportStrategy::globalDeInit() {
    Pelvanor::CAssistance::destroy();
    s_plv_thread_init = false;
}

CTransportStrategy::CTransportStrategy() : m_impl(new CTransportStrategyImpl) {}

CTransportStrategy::~CTransportStrategy() {
    // A channel still in the worker's round would call into its owner after this.
    if (m_impl->channel) m_impl->channel->close();
    m_impl->policy.reset();
    delete m_impl;
}

// Order matters here: the channel is built from the policy, and the settings can be applied once
// both exist. info is not const because an out-of-range optionStrategy is corrected inside it, so
// the host sees the value that was used.
int CTransportStrategy::init(InitInfo& info, const Pelvanor::UserInfo* userInfo, Pelvanor::IEncodeConfig* encodeConfig) {
    CTransportStrategyImpl& m = *m_impl;
    void* self = static_cast<void*>(this);
    const uint32_t sequence = ++g_userSequence;
    Pelvanor::UserInfo user{};
    if (userInfo) {
        user = *userInfo;
    } else {
        user.userId = sequence;
        user.userKind = 1;
    }
    // Either the host's config or a fresh default goes into the shared pointer, which holds it
    // from here on.
    TSharedPtr<Pelvanor::IEncodeConfig> encode(encodeConfig ? encodeConfig : new (std::nothrow) CTransportStrategyImpl::CEncConfig());
    m.policy = Pelvanor::IPLVPolicy::create(user, encode);
    if (!m.policy) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::init>>>create plv object failed.\n", self);
        return -1;
    }
    m.channel = Pelvanor::CStreamChannel::create(m.policy);
    if (!m.channel) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::init>>>create StreamChannel failed\n", self);
        return -1;
    }
    // Must come before the calls below, whose own checks would otherwise answer -1.
    m.initialised = 1;
    if (setTransStrategy(info.strategy) != 0) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::init>>> setTransStrategy failed.\n", self);
        return -1;
    }
    Pelvanor::ChannelInfo ci{};
    ci.hdlPolicy = info.hdlPolicy;
    ci.srcMode = info.srcMode;
    ci.sendMode = info.sendMode;
    ci.transProtocol = info.transProtocol;
    CV_LOG(LOG_INFO, "[%p], init transport strategy srcMode:%d, hdlPolicy:%d, sendMode:%d, transProtocol:%d \n", self,
           info.srcMode, info.hdlPolicy, info.sendMode, info.transProtocol);
    // On a first init no callback is set yet, so this just stores ci; setFrameCallback later hands
    // it to the channel.
    if (setChannelStrategy(ci) != 0) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::init>>> setChannelStrategy failed.\n", self);
        return -1;
    }
    return 0;
}

// Refused while the channel runs. pause clears started, so the proc can be changed before the
// first start or during a pause.
int CTransportStrategy::setPushFrameProc(PushFrameProc proc) {
    NEEDS(m_impl->hasPolicy(), "setPushFrameProc");
    if (m_impl->started) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::setPushFrameProc>>> set when channel is not start or paused.\n",
               static_cast<void*>(this));
        return -1;
    }
    m_impl->policy->setPushFrameProc(proc);
    return 0;
}

int CTransportStrategy::pushFrame(TSharedPtr<IMediaFrame>& frame) {
    CTransportStrategyImpl& m = *m_impl;
    NEEDS(m.hasPolicy(), "pushFrame");
    if (!m.started) {
        if (m.paused) return -1;
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::pushFrame>>> channel is not start.\n", static_cast<void*>(this));
        return -1;
    }
    if (!frame) return -1;
    // Level 0 is raised to 1 before the policy sees the frame; other levels pass unchanged.
    if (frame->getLevel() == 0) frame->setLevel(1);
    // Overwrites the timestamp the frame came with by the current time in milliseconds, so the
    // policy works on push times.
    frame->setPts(Ostrel::CTime::getCurrentMilliSecond());
    const int r = m.policy->pushFrame(frame);
    if (r < 0) CV_LOG(LOG_WARN, "[%p], pushFrame error, lost frame \n", static_cast<void*>(this));
    return r;
}

int CTransportStrategy::setFrameCallback(FrameCallback callback) {
    CTransportStrategyImpl& m = *m_impl;
    NEEDS(m.hasChannel(), "setFrameCallback");
    // The channel is configured first and the callback remembered on success, so after a failure a
    // later setChannelStrategy still uses the earlier callback.
    const int r = m.channel->config(m.channelInfo, callback);
    if (r != 0) return r;
    m.callback = callback;
    m.callbackSet = 1;
    return 0;
}

// Without a callback the info is just stored and 0 returned; setFrameCallback applies it later.
int CTransportStrategy::setChannelStrategy(const Pelvanor::ChannelInfo& info) {
    CTransportStrategyImpl& m = *m_impl;
    NEEDS(m.hasChannel(), "setChannelStrategy");
    m.channelInfo = info;
    return m.callbackSet ? m.channel->config(info, m.callback) : 0;
}

// Translates the host's policy into the channel's five handle parameters. A policy other than 1 or
// 2 sends all zeros. Negative bitrates are handled per policy: -5 with policy 2 becomes {2, 0,
// maxDelay, word9, bitrateCtrl}, while policy 1 passes -5 on.
int CTransportStrategy::setChannelStrategy(const ChannelPolicy& p) {
    CTransportStrategyImpl& m = *m_impl;
    NEEDS(m.hasChannel(), "setChannelStrategy");
    Pelvanor::HandleParam h{0, 0, 0, 0, 0};
    int bitrate = p.bitrate;
    if (p.policy == 1) {
        h = {1, p.bitrate, p.maxDelay, p.word2, p.word9};
    } else if (p.policy == 2) {
        if (bitrate < 0) {
            CV_LOG(LOG_DEBUG, "[%p], invalid bitrate %d, set be zero\n", static_cast<void*>(this), bitrate);
            bitrate = 0;
        }
        h = {2, bitrate, p.maxDelay, p.word9, p.bitrateCtrl};
    }
    CV_LOG(LOG_DEBUG, "[%p], CTransportStrategy::setChannelStrategy, policy %d, bitrate %d, maxDelay %d, bitrateCtrl %d(0-CBR)\n",
           static_cast<void*>(this), p.policy, bitrate, p.maxDelay, p.bitrateCtrl);
    return m.channel->setHdlItem(h);
}

int CTransportStrategy::setBandWidthProc(BandWidthProc proc) {
    NEEDS(m_impl->hasPolicy(), "setBandWidthProc");
    m_impl->policy->setBandWidthProc(proc);
    return 0;
}

// Options 1 to 4 pick a preset, 5 builds a config from the host's words, and anything else is
// rewritten to 1 in the caller's struct. Option 3, for instance, reads presets[2], the realtime
// one.
int CTransportStrategy::setTransStrategy(ConfigStreamSendStrategy& config) {
    CTransportStrategyImpl& m = *m_impl;
    NEEDS(m.initialised, "setTransStrategy");
    void* self = static_cast<void*>(this);
    if (config.optionStrategy < 1 || config.optionStrategy > 5) {
        CV_LOG(LOG_DEBUG, "[%p], User option StreamStrategy is not define,optionStrategy:%d!\n", self, config.optionStrategy);
        config.optionStrategy = 1;
    }
    CV_LOG(LOG_INFO, "[%p], optionStrategy:%d, policy:%d\n", self, config.optionStrategy, config.policy);
    // The order is fixed by the option numbers, because the option minus one is the index.
    static const Pelvanor::PLVConfig* const presets[] = {&Pelvanor::g_configDefault, &Pelvanor::g_configFluency,
                                                         &Pelvanor::g_configRealtime, &Pelvanor::g_configQuality};
    Pelvanor::PLVConfig c;
    if (config.optionStrategy <= 4) {
        c = *presets[config.optionStrategy - 1];
        // A preset keeps its own flags and gains the host's bits; under option 5 the host's flags
        // replace them entirely.
        c.flags |= config.policy;
        c.burstBytes = config.word3;
    } else {
        c = Pelvanor::g_configDefault;
        c.flags = config.policy;
        c.param = config.word2;
        c.burstBytes = config.word3;
        c.param3 = config.word4;
    }
    const int r = configTransStrategy(c);
    if (r != -1) m.optionStrategy = config.optionStrategy;
    return r;
}

// Hands a ready config straight to the policy. Called directly, it leaves optionStrategy as it
// was.
int CTransportStrategy::configTransStrategy(const Pelvanor::PLVConfig& config) {
    NEEDS(m_impl->hasPolicy(), "configTransStrategy");
    return m_impl->policy->config(config);
}

int CTransportStrategy::setUserData(const void* data) {
    NEEDS(m_impl->hasPolicy(), "setUserData");
    // Null is refused, so this call cannot be used to clear data set earlier.
    if (!data) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::setUserData>>> invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    m_impl->policy->setUserData(data);
    return 0;
}

const void* CTransportStrategy::getUserData() {
    if (!m_impl->hasPolicy()) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::getUserData>>> not initialized.\n", static_cast<void*>(this));
        return nullptr;
    }
    return m_impl->policy->getUserData();
}

int CTransportStrategy::getTransStrategy() {
    NEEDS(m_impl->initialised, "getTransStrategy");
    return m_impl->optionStrategy;
}

// Algorithm 32 is selected with one extra int option of value 2, passed with its count and byte
// size; other non-negative values go alone. The selection's outcome is not returned.
int CTransportStrategy::setAlgorithm(int algorithm) {
    NEEDS(m_impl->hasPolicy(), "setAlgorithm");
    CV_LOG(LOG_DEBUG, "[%p], setAlgorithm algorithm %d\n", static_cast<void*>(this), algorithm);
    if (algorithm < 0) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::setAlgorithm>>> invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    if (algorithm == 32) {
        const int option = 2;
        m_impl->policy->selectAlgorithm(32, 1, &option, static_cast<int>(sizeof(option)));
    } else {
        m_impl->policy->selectAlgorithm(algorithm);
    }
    return 0;
}

int CTransportStrategy::setFrameShieldLevel(int level) {
    NEEDS(m_impl->hasPolicy(), "setFrameShieldLevel");
    if (level <= 0) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::setFrameShieldLevel>>> invalid parameter.\n", static_cast<void*>(this));
        return -1;
    }
    m_impl->policy->setFrameShieldLevel(level);
    return 0;
}

// Also resumes after a pause, as it clears paused. The channel receives a shared pointer to
// itself.
int CTransportStrategy::start() {
    CTransportStrategyImpl& m = *m_impl;
    NEEDS(m.hasChannel(), "Start");
    if (m.channel->start(m.channel) != 0) {
        m.started = 0;
        return -1;
    }
    m.started = 1;
    m.paused = 0;
    return 0;
}

// Needs a running channel, so a second pause in a row returns -1. If the channel refuses, started
// stays 1 and frames are still accepted.
int CTransportStrategy::pause() {
    CTransportStrategyImpl& m = *m_impl;
    NEEDS(m.hasChannel(), "Pause");
    if (!m.started) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::Pause>>> channel is not start.\n", static_cast<void*>(this));
        return -1;
    }
    if (m.channel->pause() != 0) {
        m.paused = 0;
        return -1;
    }
    m.paused = 1;
    m.started = 0;
    return 0;
}

int CTransportStrategy::close() {
    NEEDS(m_impl->hasChannel(), "close");
    return m_impl->channel->close();
}

int CTransportStrategy::resetbuffer() {
    NEEDS(m_impl->hasPolicy(), "resetbuffer");
    m_impl->policy->resetBuffer();
    CV_LOG(LOG_DEBUG, "[%p], resetbuffer \n", static_cast<void*>(this));
    return 0;
}

int CTransportStrategy::setBufferStrategy(int strategy) {
    // Looks at the policy pointer alone, not at the initialised flag.
    if (!m_impl->policy) {
        CV_LOG(LOG_ERR, "[%p], CTransportStrategy::setBufferStrategy failed. \n", static_cast<void*>(this));
        return -1;
    }
    return m_impl->policy->setBufferStrategy(strategy);
}

int CTransportStrategy::frameSize(int which) {
    NEEDS(m_impl->hasPolicy(), "frameSize");
    return m_impl->policy->frameSize(which);
}

// Accepts 0 to 16 sockets. Positions are kept: a null socket or one without a positive handle
// leaves 0 in its slot, so {sock 7, null, sock 9} is passed as {7, 0, 9} with count 3.
int CTransportStrategy::attachSock(TSharedPtr<Quorvane::CSock>* socks, int count) {
    NEEDS(m_impl->hasChannel(), "attachSock");
    void* self = static_cast<void*>(this);
    if (!socks || count < 0 || count >= 17) {
        CV_LOG(LOG_ERR, "[%p], args invalid, sock:%p, sockNum:%d \n", self, static_cast<void*>(socks), count);
        return -1;
    }
    int fds[16] = {};
    for (int i = 0; i < count; ++i) {
        const int fd = socks[i] ? socks[i]->GetHandle() : 0;
        if (fd > 0) fds[i] = fd;
        CV_LOG(LOG_DEBUG, "[%p], attachSock, sockfd[%d]: %d\n", self, i, fds[i]);
    }
    return m_impl->channel->attachSock(fds, count);
}

#undef NEEDS

} // namespace Corvalent
} // namespace Norvi
