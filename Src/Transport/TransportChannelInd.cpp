/*
 * Carries media for many channel ids, each mapped to a transport, with ids on the same socket
 * sharing one. An outgoing frame passes the adapter if there is one, then either goes to the
 * strategy, which hands it back in grants through onStrategySend, or is written at once. Received
 * frames arrive in onData, pass the same adapter and reach the media callback; an empty frame
 * reports an exception and stops that transport. One recursive-use-free rule governs the channel
 * mutex: it is released before host callbacks, before a transport is started, stopped or closed,
 * and around a push to the strategy. The exported class forwards to the implementation, and its
 * destroy runs shutdown before deleting anything.
 */
#include "Transport/TransportChannelInd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Transport/PLVMediaFrame.h"
#include "Corvalent/Transport/TransportDefs.h"
#include "Corvalent/Transport/TransportStrategy.h"
#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

// Largest piece to put in one datagram: as many whole packets as the MTU holds. With mtu 1400 and
// packetSize 188 that is 7 * 188 = 1316. A packet of 1500 is over the MTU and gives 1500, as
// packets are not split; packetSize 0 gives 1400. The result is at least 1, so a loop stepping by
// it always advances.
int indChunkSize(int mtu, int packetSize) {
    if (packetSize <= 0) return mtu > 0 ? mtu : 1;
    if (packetSize <= mtu) return (mtu / packetSize) * packetSize;
    return packetSize;
}

// Runs when the last shared holder lets go, which may be a table entry or a call that looked the
// transport up. Receiving is stopped before close, and the transport is not deleted here.
CTransportChannelIndImpl::TransportHold::~TransportHold() {
    if (!transport) return;
    transport->stopReceive();
    transport->close();  // the network library deletes it after any pass in flight
}

CTransportChannelIndImpl::CTransportChannelIndImpl(int workMode) {
    Ostrel::CGuard g(m_mutex);
    m_workMode = workMode;
}

CTransportChannelIndImpl::~CTransportChannelIndImpl() = default;

// The order matters. The strategy is silenced first so that no more grants arrive, then the
// transports go so that no more data arrives, then the callbacks are cleared, and only then are
// the adapter and the frame state that those paths used let go.
void CTransportChannelIndImpl::shutdown() {
    CTransportStrategy* strategy = nullptr;
    {
        Ostrel::CGuard g(m_mutex);
        strategy = m_strategy;
    }
    // Without the mutex: close waits for a grant in flight, which holds it.
    if (strategy) {
        strategy->setFrameCallback(CTransportStrategy::FrameCallback());
        strategy->close();
    }
    // Swapped into a local table so the transports close without the channel mutex. Closing under
    // it could deadlock with a delivery that holds the transport's mutex and waits for the
    // channel's.
    Table table;
    {
        Ostrel::CGuard g(m_mutex);
        table.swap(m_transports);
    }
    // Shared transports are held once; each is stopped and closed as its last holder goes.
    table.clear();
    // Waits for callbacks still running on other threads, so no host callback is running there
    // once shutdown goes on.
    m_callbacks.clear();
    {
        Ostrel::CGuard g(m_mutex);
        m_adapter.end();
        m_frameState = Component::TComPtr<IFrameState>();
        m_strategy = nullptr;
    }
    // The channel owns the strategy from a successful setTransStrategyProcessor on, and this is
    // where that ownership ends.
    delete strategy;
}

int CTransportChannelIndImpl::chunkSize() const {
    Ostrel::CGuard g(m_mutex);
    return m_chunk;
}

int CTransportChannelIndImpl::workMode() const {
    Ostrel::CGuard g(m_mutex);
    return m_workMode;
}

// Returns a share of the holder, not a bare pointer: the transport stays open for the caller even
// if another thread removes the id meanwhile. An unknown id gives an empty holder.
CTransportChannelIndImpl::Hold CTransportChannelIndImpl::find(int channelId) {
    Ostrel::CGuard g(m_mutex);
    auto it = m_transports.find(channelId);
    return it == m_transports.end() ? Hold() : it->second;
}

CTransportChannelIndImpl::Table CTransportChannelIndImpl::tableCopy() {
    Ostrel::CGuard g(m_mutex);
    return m_transports;
}

// ---------------------------------------------------------------- data channels

int CTransportChannelIndImpl::addDataChannel(Memory::TSharedPtr<Quorvane::CSock>& sock, int channelId,
                                              const char* ip, int port, bool closeFd) {
    if ((!sock && !ip) || channelId < 0) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::addDataChannel >>> invalid parameter. channelId:%d\n",
               static_cast<void*>(this), channelId);
        return -1;
    }
    // The transport is made and started outside the channel mutex: its own
    // mutex comes first on the receive side (a delivery takes the channel's).
    bool realTime = false, udpConnect = true;
    int tos = -1, mode = CTransportChannelIndepent::workModeDefault;
    {
        // The duplicate check, the search for a shared socket and the copy of the settings happen
        // under one lock, so they all see the same state.
        Ostrel::CGuard g(m_mutex);
        if (m_transports.count(channelId)) {
            CV_LOG(6, "[%p], CTransportChannelIndepent::addDataChannel >>> current channel has been set already. channelId:%d\n",
                   static_cast<void*>(this), channelId);
            return -1;
        }
        if (sock) {
            // An RTP and an RTCP id on one socket end up with the same holder. If ids 0 and 1
            // share it, removing 0 leaves the transport open for 1. The ip, port and closeFd of
            // the second call are not applied, since the transport is already set up.
            for (auto& entry : m_transports) {
                if (entry.second && entry.second->transport &&
                    entry.second->transport->getSock().get() == sock.get()) {
                    CV_LOG(4, "[%p], CTransportChannelIndepent::addDataChannel >>> reuse channel[%d], transport obj[%p].\n",
                           static_cast<void*>(this), channelId, static_cast<void*>(entry.second->transport));
                    m_transports[channelId] = entry.second;
                    return 0;
                }
            }
        }
        // Settings are copied once here, so changing them later affects only data channels added
        // after the change.
        realTime = m_realTimeRecv;
        udpConnect = m_udpConnect;
        tos = m_tos;
        mode = m_workMode;
    }
    // Type 1 selects UDP; this channel creates no other kind.
    CTransport* transport = CTransport::create(1, sock, closeFd);
    if (!transport) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::addDataChannel >>>  create object failed.\n",
               static_cast<void*>(this));
        return -1;
    }
    // Held here until started: a removal meanwhile closes it only after that.
    Hold hold = std::make_shared<TransportHold>(transport);
    if (realTime) {
        unsigned char on = 1;
        transport->setOption(transportOptRealTimeRecv, &on, 1);
    }
    // A negative value means no TOS was asked for, and the socket keeps what it has. On a failure
    // here or below, the return drops the only holder, which stops and closes the new transport.
    if (tos >= 0 && transport->setOption(transportOptTOS, &tos, 4) < 0) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::addDataChannel >>> setOption transportOptTOS failed.\n",
               static_cast<void*>(this));
        return -1;
    }
    TransportRemoteAddr remote;
    // Without an address or port the remote stays empty, but the option is still passed on, so the
    // transport is told in both cases.
    if (ip && ip[0] && port != 0) {
        remote.address = Quorvane::CSockAddrStorage(ip, static_cast<unsigned short>(port));
        remote.connect = udpConnect;
    }
    if (transport->setOption(transportOptRemoteAddr, &remote, static_cast<int>(sizeof(remote))) < 0) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::addDataChannel >>> setOption transportOptRemoteAddr failed.\n",
               static_cast<void*>(this));
        return -1;
    }
    transport->setChannelId(channelId);
    // Set before startReceive, because the transport takes no lock when storing the callback. A
    // send-only channel gets none, as it never starts receiving.
    if (mode != CTransportChannelIndepent::workModeSendOnly)
        transport->setDataCallback(CTransport::DataProc(this, &CTransportChannelIndImpl::onData));
    {
        // Checked a second time because the mutex was open while the transport was being set up.
        // If another thread won, this guard is released before hold is, so the surplus transport
        // closes without the channel mutex.
        Ostrel::CGuard g(m_mutex);
        if (m_transports.count(channelId)) {  // another thread added the id meanwhile
            CV_LOG(6, "[%p], CTransportChannelIndepent::addDataChannel >>> current channel has been set already. channelId:%d\n",
                   static_cast<void*>(this), channelId);
            return -1;
        }
        m_transports[channelId] = hold;
    }
    if (mode == CTransportChannelIndepent::workModeSendOnly) {
        CV_LOG(2, "[%p], transport->startReceive() is not supported while working on CTransportChannelIndepent::workModeSendOnly, channelId:%d \n",
               static_cast<void*>(this), channelId);
        return 0;
    }
    // In the paused mode the id is registered but silent until the host sets
    // transportOptEnableRecv to 1.
    if (mode != CTransportChannelIndepent::workModeRecvPaused) transport->startReceive();
    return 0;
}

int CTransportChannelIndImpl::removeDataChannel(int channelId) {
    Hold hold;
    {
        Ostrel::CGuard g(m_mutex);
        auto it = m_transports.find(channelId);
        if (it == m_transports.end() || !it->second) {
            CV_LOG(6, "[%p], CTransportChannelIndepent::removeDataChannel >>> invalid parameter. channelId:%d\n",
                   static_cast<void*>(this), channelId);
            return -1;
        }
        // The share is taken before the erase; otherwise erasing could release the last one and
        // close the transport under the mutex.
        hold = it->second;
        m_transports.erase(it);
    }
    // Released outside the mutex: a delivery in progress may be waiting for it.
    // A transport other ids still use stays open for them.
    hold.reset();
    return 0;
}

// Works in three steps: options of the whole channel are stored and return at once, then the
// length is checked against what the option needs, and only then is the transport looked up. The
// transport is called without the channel mutex, because its own mutex comes first in the lock
// order.
int CTransportChannelIndImpl::setDataChannelOption(int channelId, int option, void* value, int length) {
    if (!value || length <= 0) {
        CV_LOG(6, "[%p], invalid args, value:%p, len:%d\n", static_cast<void*>(this), value, length);
        return -1;
    }
    // Channel-wide options first: no data channel needed.
    if (option == transportOptUdpConnect) {
        // The channel id is not looked at here; the value is used by addDataChannel for ids added
        // later.
        Ostrel::CGuard g(m_mutex);
        m_udpConnect = *static_cast<unsigned char*>(value) != 0;
        return 0;
    }
    if (option == transportOptTOS) {
        if (length < 4) {
            CV_LOG(6, "[%p], invalid args, value:%p, len:%d\n", static_cast<void*>(this), value, length);
            return -1;
        }
        int tos = 0;
        // Copied because the host's pointer need not be aligned for an int.
        std::memcpy(&tos, value, 4);
        Ostrel::CGuard g(m_mutex);
        m_tos = tos;
        return 0;
    }
    // A fixed width the channel passes on: the caller's value must be at least that long.
    int width = 0;
    switch (option) {
        case transportOptSndBuffer:
        case transportOptRecvBuffer:
        case transportOptMulticastTTL:
        case transportOptSsrc:
        case transportOptEnableRecv:
            width = 4;
            break;
        case transportOptResortRtp:
            width = 88;
            break;
        case transportOptMulticastFilter:
        case transportOptSsrcFilter:
        case transportOptRecordRemote:
        case transportOptRecvPolicy:
            // These have no fixed width here, so the caller's length is passed on for the
            // transport to judge; the receive policy, for example, is accepted only at its exact
            // record size.
            width = length;
            break;
        default:
            CV_LOG(6, "[%p], Now do not support optionName(%d)\n", static_cast<void*>(this), option);
            // An option not handled here is logged but still answered with 0, so the host sees no
            // error.
            return 0;
    }
    if (length < width) {
        CV_LOG(6, "[%p], invalid args, value:%p, len:%d\n", static_cast<void*>(this), value, length);
        return -1;
    }
    Hold hold = find(channelId);
    if (!hold || !hold->transport) {
        CV_LOG(6, "[%p], the channelId(%d) is invalid\n", static_cast<void*>(this), channelId);
        return -1;
    }
    CTransport& t = *hold->transport;
    int iv = 0;
    if (width == 4) std::memcpy(&iv, value, 4);
    // The transport's result decides only whether the new value is logged; the call returns 0
    // either way.
    switch (option) {
        case transportOptSndBuffer:
            if (t.setOption(option, value, 4) >= 0)
                CV_LOG(4, "[%p], udp send buf is %d\n", static_cast<void*>(this), iv);
            break;
        case transportOptRecvBuffer:
            if (t.setOption(option, value, 4) >= 0)
                CV_LOG(4, "[%p], udp recv buf is %d\n", static_cast<void*>(this), iv);
            break;
        case transportOptMulticastTTL:
            if (t.setOption(option, value, 4) >= 0) CV_LOG(2, "[%p], TTL is %d\n", static_cast<void*>(this), iv);
            break;
        case transportOptSsrc:
            if (t.setOption(option, value, 4) >= 0)
                CV_LOG(2, "[%p], ssrc is 0x%x\n", static_cast<void*>(this), static_cast<unsigned>(iv));
            break;
        case transportOptEnableRecv:
            // Only 0 and 1 are accepted. This option is turned into a start or stop call and is
            // not forwarded to setOption.
            if (iv != 0 && iv != 1) {
                CV_LOG(6, "[%p],  not support value[%d]\n", static_cast<void*>(this), iv);
                return -1;
            }
            CV_LOG(4, "[%p],  enable recv value[%d]\n", static_cast<void*>(this), iv);
            if (iv == 1)
                t.startReceive();
            else
                t.stopReceive();
            break;
        default:
            // Passes the width settled above, so a longer value for a fixed-size option is cut to
            // that size.
            t.setOption(option, value, width);
            break;
    }
    return 0;
}

int CTransportChannelIndImpl::getDataChannelOption(int channelId, int option, void* value, int length) {
    Hold hold = find(channelId);
    if (!hold || !hold->transport) {
        CV_LOG(6, "[%p], the channelId(%d) is invalid\n", static_cast<void*>(this), channelId);
        return -1;
    }
    return hold->transport->getOption(option, value, length);
}

// ---------------------------------------------------------------- channel options

void CTransportChannelIndImpl::updateChunk() {
    // Needs the channel mutex, which setOption holds. With an MTU of 1400 and a packet size of
    // 1500, the chunk becomes 1500 and the warning follows.
    m_chunk = indChunkSize(m_mtu, m_packetSize);
    if (m_packetSize > m_mtu)
        CV_LOG(6, "[%p], packet size[%d] is bigger than MTU[%d], will cause IP Fragments\n",
               static_cast<void*>(this), m_packetSize, m_mtu);
}

// Sets one channel option by name. A value that is too short or out of range is refused with -1
// and leaves the old setting, while an unknown name is logged and returns 0.
int CTransportChannelIndImpl::setOption(const char* key, void* value, int length) {
    if (!key || !value) {
        CV_LOG(6, "[%p], Invalid parameter\n", static_cast<void*>(this));
        return -1;
    }
    const std::string k(key);
    // Leaves out untouched when the value is shorter than 4 bytes, so the members passed in
    // directly keep their old setting on a refusal.
    const auto readInt = [&](int& out) {
        if (length < 4) return false;
        std::memcpy(&out, value, 4);
        return true;
    };
    const auto readByte = [&](bool& out) {
        if (length < 1) return false;
        out = *static_cast<unsigned char*>(value) != 0;
        return true;
    };
    bool refused = false;
    Ostrel::CGuard g(m_mutex);
    if (k == "MTU" || k == "PKTSIZE") {
        int v = 0;
        // Zero and negative sizes are refused, which keeps the division and the chunk size in
        // indChunkSize meaningful.
        if (!readInt(v) || v <= 0)
            refused = true;
        else
            (k == "MTU" ? m_mtu : m_packetSize) = v;
    } else if (k == "PKTHDR") {
        // Non-zero means outgoing frames carry a 4-byte header before each packet; writeFrame and
        // onStrategySend then cut by those headers and not by the chunk size.
        refused = !readInt(m_packetHeader);
    } else if (k == "IGNOREEXCEPTION") {
        refused = !readByte(m_ignoreException);
    } else if (k == "DOEXCEPTIONCB") {
        refused = !readByte(m_doExceptionCb);
    } else if (k == StreamDiagnoseRecord::optionName()) {
        refused = m_diagnose.set(value, length) < 0;
    } else if (k == "TransportOptRealTimeRecv") {
        // Read by addDataChannel, so it has no effect on data channels that exist already.
        refused = !readByte(m_realTimeRecv);
    } else if (k == "WorkMode") {
        int v = 0;
        if (!readInt(v)) {
            refused = true;
        } else if (v >= 0 && v <= 3) {
            // Transports already added keep their receive state; the new mode counts for later
            // addDataChannel and setMediaCallback calls.
            m_workMode = v;
            CV_LOG(5, "[%p], reset workMode[%d]\n", static_cast<void*>(this), v);
        } else {
            CV_LOG(5, "[%p], not support workMode[%d]\n", static_cast<void*>(this), v);
        }
    } else {
        CV_LOG(5, "[%p], Unrecongized opt (%s), which will take no effect\n", static_cast<void*>(this), key);
    }
    if (refused) CV_LOG(6, "[%p], Invalid parameter\n", static_cast<void*>(this));
    // Recomputed after every key, since either of MTU and PKTSIZE can change the chunk. For other
    // keys the result is the same as before.
    updateChunk();
    return refused ? -1 : 0;
}

// ---------------------------------------------------------------- callbacks and strategy

int CTransportChannelIndImpl::setMediaCallback(const CTransportChannel::MediaCallback& callback) {
    {
        Ostrel::CGuard g(m_mutex);
        // Answered with 0 although nothing is stored, so a host that always sets a callback can
        // run in send-only mode.
        if (m_workMode == CTransportChannelIndepent::workModeSendOnly) {
            CV_LOG(2, "[%p], setMediaCallback is not supported while working on CTransportChannelIndepent::workModeSendOnly!\n",
                   static_cast<void*>(this));
            return 0;
        }
    }
    // Clearing waits for calls in flight: never under the channel mutex.
    if (m_callbacks.setMediaCallback(callback) < 0) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::setMediaCallback >>> media call back has been set already.\n",
               static_cast<void*>(this));
        return -1;
    }
    return 0;
}

// Takes one callback until it is cleared with an empty one; a second is refused and the first
// stays.
int CTransportChannelIndImpl::setExceptionCallback(const CTransportChannel::ExceptionCallback& callback) {
    {
        Ostrel::CGuard g(m_mutex);
        if (!callback.empty() && m_exceptionSet) {
            CV_LOG(2, "[%p], CTransportChannelIndepent::setExceptionCallback >>> exception call back has been set already.\n",
                   static_cast<void*>(this));
            return -1;
        }
        // Kept apart from the slot because onData tests it under the channel mutex: with no
        // callback set, an exception report does not stop the transport.
        m_exceptionSet = !callback.empty();
    }
    // Called after the mutex is released, because replacing the slot waits for running callbacks
    // and such a callback may need the channel mutex.
    m_callbacks.setExceptionCallback(callback);
    return 0;
}

int CTransportChannelIndImpl::setSendCallback(const CTransportChannel::SendCallback& callback) {
    m_callbacks.setSendCallback(callback);
    CV_LOG(4, "[%p], setSendCallback\n", static_cast<void*>(this));
    return 0;
}

void CTransportChannelIndImpl::setFrameState(Component::TComPtr<IFrameState> frameState) {
    Ostrel::CGuard g(m_mutex);
    m_frameState = frameState;
}

// One adapter per channel. Once accepted it stays until shutdown ends it through its destroy
// method; a refused one remains with the caller.
int CTransportChannelIndImpl::setMediaAdapter(IMediaAdapter* adapter) {
    if (!adapter) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::setMediaAdapter >>> invalid parameter.\n",
               static_cast<void*>(this));
        return -1;
    }
    Ostrel::CGuard g(m_mutex);
    if (m_adapter.set(adapter) < 0) {
        CV_LOG(4, "[%p], media adaptor has been set already. \n", static_cast<void*>(this));
        return -1;
    }
    return 0;
}

// On success the channel takes over the strategy and deletes it in shutdown. If the strategy
// refuses the callback, its result is returned and it still belongs to the caller.
int CTransportChannelIndImpl::setTransStrategyProcessor(CTransportStrategy* strategy) {
    if (!strategy) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::setTransStrategyProcessor >>> invalid parameter.\n",
               static_cast<void*>(this));
        return -1;
    }
    Ostrel::CGuard g(m_mutex);
    if (m_strategy) {
        CV_LOG(4, "[%p], transport strategy has been set already. \n", static_cast<void*>(this));
        return -1;
    }
    // Stored before start, so that a grant arriving right away finds the channel complete; it
    // waits for the mutex held here.
    m_strategy = strategy;
    const int r = strategy->setFrameCallback(
        CTransportStrategy::FrameCallback(this, &CTransportChannelIndImpl::onStrategySend));
    if (r != 0) {
        m_strategy = nullptr;
        return r;
    }
    strategy->start();
    return 0;
}

int CTransportChannelIndImpl::setStrategy(int kind, void* value) {
    if (!value) {
        CV_LOG(6, "[%p], set config failed, invalid parameter\n", static_cast<void*>(this));
        return -1;
    }
    // The pointer must match the kind, as no length is passed to check it: an int for 0 and a
    // ChannelPolicy for 3. Other kinds return -1.
    if (kind == 0 || kind == 3) {
        Ostrel::CGuard g(m_mutex);
        if (!m_strategy) {
            CV_LOG(6, "[%p], CTransportChannelIndepent::setStrategy error. \n", static_cast<void*>(this));
            return -1;
        }
        if (kind == 0) {
            m_strategy->setAlgorithm(*static_cast<int*>(value));
        } else {
            m_strategy->setChannelStrategy(*static_cast<CTransportStrategy::ChannelPolicy*>(value));
        }
        return 0;
    }
    return -1;
}

int CTransportChannelIndImpl::getStrategy(int kind, void* value) {
    if (!value) {
        CV_LOG(6, "[%p], getStrategy, invalid args \n", static_cast<void*>(this));
        return -1;
    }
    if (kind == 1) {
        *static_cast<unsigned char*>(value) = 0;  // this channel never bypasses the adaptation
        return 0;
    }
    CV_LOG(6, "[%p], getStrategy, invalid optName:%d \n", static_cast<void*>(this), kind);
    return -1;
}

// ---------------------------------------------------------------- sending

int CTransportChannelIndImpl::sendMedia(const CMediaFrame& frame, int channelId,
                                        Memory::TSharedPtr<Quorvane::CSockAddrStorage>& remote) {
    // An empty address is treated like none, so the transport falls back on its own remote
    // address.
    Quorvane::CSockAddrStorage* to = remote && !remote->isEmpty() ? remote.get() : nullptr;
    Ostrel::CGuard g(m_mutex);
    auto it = channelId < 0 ? m_transports.end() : m_transports.find(channelId);
    if (it == m_transports.end()) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::sendMedia >>> invalid channel_id. channelId:%d\n",
               static_cast<void*>(this), channelId);
        return -1;
    }
    if (!frame.valid()) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::sendMedia >>> frame is not valid.\n", static_cast<void*>(this));
        return -1;
    }
    // With a transport in exception state the frame is dropped quietly and counted as sent, unless
    // IGNOREEXCEPTION asks for the attempt.
    if (!m_ignoreException && it->second && it->second->transport && it->second->transport->isException())
        return 0;
    IMediaAdapter* adapter = m_adapter.get();
    // A failed write is a failed call (the session counts it), not 0.
    if (!adapter) return handOver(frame, channelId, to) < 0 ? -1 : 0;
    // Two ids belong to one media, so ids 4 and 5 both go to media index 2. The adapter answers 1
    // when output is ready and -1 when it refuses; other answers mean it has nothing to send yet.
    const int ready = adapter->putFrame(channelId / 2, frame);
    if (ready == -1) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::sendMedia >>> adapter refused the frame. channelId:%d\n",
               static_cast<void*>(this), channelId);
        return -1;
    }
    if (ready != 1) return 0;
    int result = 0;
    // One input frame can yield several outputs, so the adapter is drained until it answers -1. A
    // failed output marks the result but does not hold back the ones after it.
    for (;;) {
        CMediaFrame out;
        if (adapter->getFrame(channelId / 2, out) == -1) break;
        if (out.valid() && handOver(out, channelId, to) < 0) result = -1;
    }
    return result;
}

// Must be entered with the channel mutex held exactly once, since it is left and taken again
// around the push. It returns with the mutex held on every path.
int CTransportChannelIndImpl::handOver(const CMediaFrame& frame, int channelId, Quorvane::CSockAddrStorage* remote) {
    if (CTransportStrategy* strategy = m_strategy) {
        // The frame is const, so a copy carries the channel id. onStrategySend later has only the
        // wrapper to learn the id from.
        CMediaFrame stamped(frame);
        stamped.setTransportChannel(static_cast<unsigned int>(channelId));
        CPLVMediaFrameImpl* wrapper = new (std::nothrow) CPLVMediaFrameImpl(stamped);
        if (!wrapper) return -1;
        // Takes the wrapper at once, so the early returns below release it.
        Memory::TSharedPtr<Pelvanor::IMediaFrame> held(wrapper);
        if (remote) {
            // A copy of the address is needed because grants may come after this call has returned
            // and the caller's address is gone.
            Memory::TSharedPtr<Quorvane::CSockAddrStorage> to(new (std::nothrow) Quorvane::CSockAddrStorage(*remote));
            if (!to) return -1;
            wrapper->setRemote(to);
        }
        Pelvanor::StreamKeyInfo streamKey;
        Pelvanor::FrameKeyInfo frameKey;
        // Both keys are read while the mutex is still held, because setOption can change the
        // record.
        std::memcpy(streamKey.bytes, m_diagnose.streamKey, sizeof(streamKey.bytes));
        std::memcpy(frameKey.bytes, m_diagnose.frameKey, sizeof(frameKey.bytes));
        m_mutex.leave();  // the worker's callback takes the mutex
        wrapper->setUniqueKeyInfo(streamKey, frameKey);
        const int r = strategy->pushFrame(held);
        m_mutex.enter();
        // Looked at only after the mutex is back, since another thread may have replaced the frame
        // state while it was open.
        if (m_frameState && m_frameState->IsNeedCalcBitrate()) {
            m_frameState->onInputFrame(channelId, wrapper->getType(), wrapper->getPts(), stamped.getPts(0), wrapper->length());
        }
        return r;
    }
    // The frame goes out as it is: the write reads only its bytes (a stamped
    // copy would cost a record per frame).
    auto it = m_transports.find(channelId);
    if (it == m_transports.end() || !it->second || !it->second->transport) {
        CV_LOG(6, "[%p], CTransportChannelIndepent::sendMedia >>> channel is not exist. channelId:%d\n",
               static_cast<void*>(this), channelId);
        return -1;
    }
    return writeFrame(*it->second->transport, frame, channelId, remote);
}

int CTransportChannelIndImpl::writeFrame(CTransport& transport, const CMediaFrame& frame, int channelId,
                                          Quorvane::CSockAddrStorage* remote) {
    const unsigned char* buf = frame.getBuffer();
    if (!buf) {
        CV_LOG(6, "[%p], buf is null \n", static_cast<void*>(this));
        return -1;
    }
    // The walk cuts the frame by its packet headers or by the chunk size and calls the lambda for
    // the pieces to send. The number of bytes consumed is returned on success, so callers test for
    // a negative result.
    const IndWalkResult r = walkIndFrame(buf, frame.size(), m_packetHeader != 0, channelId,
                                         static_cast<unsigned int>(m_chunk), [&](const unsigned char* p, int n) {
                                             // null: the transport's own remote address
                                             return transport.send(p, n, remote);
                                         });
    switch (r.error) {
        case IndWalkError::kNone:
            return r.consumed;
        case IndWalkError::kBadHead: {
            // The log reads the header bytes only if they lie inside the frame, as a bad head may
            // be a frame that ends too early.
            const unsigned int left = frame.size() - static_cast<unsigned int>(r.at);
            CV_LOG(6, "[%p], CTransportChannelIndImpl::send >>> invalid header, dollar=0x%x, hdr channel=%d, channelId=%d\n",
                   static_cast<void*>(this), left > 0 ? buf[r.at] : 0u, left > 1 ? buf[r.at + 1] : 0, channelId);
            return -1;
        }
        case IndWalkError::kZeroLength:
            CV_LOG(6, "[%p], CTransportChannelIndImpl::send >>> invalid packetLen.\n", static_cast<void*>(this));
            return -1;
        case IndWalkError::kOverrun:
            // The 4 bytes subtracted are the header itself, so the log compares the claimed length
            // with the payload bytes really present.
            CV_LOG(6, "[%p], CTransportChannelIndImpl::send >>> invalid packetLen[%d], bytes left[%u].\n",
                   static_cast<void*>(this), r.length, frame.size() - static_cast<unsigned int>(r.at) - 4u);
            return -1;
        case IndWalkError::kSendFailed:
            CV_LOG(6, "[%p], CTransportChannelIndImpl::send channel[%d], size[%d], packlen[%d]>>> send failed.\n",
                   static_cast<void*>(this), channelId, r.at, r.length);
            return -1;
    }
    return -1;
}

void CTransportChannelIndImpl::UpDateRecvbuf(const CMediaFrame& frame, bool& done, int channel) {
    Hold hold = find(channel);
    if (!hold || !hold->transport) {
        CV_LOG(6, "[%p], the channelId(%d) is invalid\n", static_cast<void*>(this), channel);
        // For an unknown channel, done keeps the value the caller gave it.
        return;
    }
    hold->transport->UpDateRecvbuf(frame, done);
}

void CTransportChannelIndImpl::stop() {
    // Works on a copy because stopReceive must run without the channel mutex, and the copied
    // shares keep each transport open meanwhile. A transport shared by two ids gets the call
    // twice.
    Table table = tableCopy();
    for (auto& entry : table)
        if (entry.second && entry.second->transport) entry.second->transport->stopReceive();
}

// ---------------------------------------------------------------- receiving

void CTransportChannelIndImpl::onData(int channelId, const CMediaFrame& frame, TransportInfo* info) {
    if (frame.valid()) {
        // Checked before the adapter is fed, so it takes in no frame whose output nobody would
        // receive.
        if (!m_callbacks.hasMediaCallback()) {
            CV_LOG(6, "[%p], CTransportChannelIndImpl>>>onData error, channelId:%d.\n", static_cast<void*>(this),
                   channelId);
            return;
        }
        // Outputs are collected under the mutex, which protects the adapter, and delivered after
        // it is released.
        std::vector<CMediaFrame> out;
        bool adapted = false;
        {
            Ostrel::CGuard g(m_mutex);
            IMediaAdapter* adapter = m_adapter.get();
            adapted = adapter != nullptr;
            if (adapter && adapter->putFrame(channelId / 2, frame) == 1) {
                for (;;) {
                    CMediaFrame f;
                    if (adapter->getFrame(channelId / 2, f) == -1) break;
                    out.push_back(f);
                }
            }
        }
        // The callbacks run with no channel lock held.
        if (!adapted) {
            m_callbacks.media(channelId, frame, info);
            return;
        }
        // Empty when the adapter kept or refused the frame; the original is then not delivered in
        // its place.
        for (const CMediaFrame& f : out) m_callbacks.media(channelId, f, info);
        return;
    }
    // An exception report: the id's transport stops receiving until the host starts it again.
    bool doCallback = false;
    Hold hold;
    {
        Ostrel::CGuard g(m_mutex);
        if (!m_exceptionSet) return;
        auto it = m_transports.find(channelId);
        if (it != m_transports.end()) hold = it->second;
        doCallback = m_doExceptionCb;
    }
    // Stopped before the callback, so a host that starts receiving again from inside the callback
    // is not undone afterwards.
    if (hold && hold->transport) hold->transport->stopReceive();
    // With DOEXCEPTIONCB off the transport is still stopped, only without telling the host.
    if (doCallback) m_callbacks.exception(channelId);
    CV_LOG(5, "[%p], CTransportChannelIndImpl::onData: exception[%d], stopReceive.\n", static_cast<void*>(this),
           channelId);
}

namespace {
std::atomic<int> g_strategySendFailures{0};  // shared by every channel
} // namespace

// Sends the part of a queued frame that the strategy grants and returns how many of its bytes were
// dealt with, or -1 on an error. A value below the grant means the rest has not been handled and
// has to be offered again.
int CTransportChannelIndImpl::onStrategySend(Memory::TSharedPtr<Pelvanor::IMediaFrame>& frame, int grant, bool,
                                             const Pelvanor::UserInfo&) {
    CPLVMediaFrameImpl* f = dynamic_cast<CPLVMediaFrameImpl*>(frame.get());
    if (!f) return -1;
    void* self = static_cast<void*>(this);
    const int id = f->getChannel();
    Quorvane::CSockAddrStorage* remote = f->getRemote();
    const int total = f->length();
    const int position = f->seek(0);
    // True when this grant reaches the end of the frame. For a total of 3000 at position 2632, a
    // grant of 368 is the last.
    const bool last = grant + position >= total;
    bool report = false;
    CMediaFrame sentFrame;
    {
        Ostrel::CGuard g(m_mutex);
        // Ensures the loop below cannot read past the end of the frame.
        if (grant > total - position || grant < 0) {
            CV_LOG(6, "[%p], CTransportChannelIndImpl::onSend >>> param length invalid.\n", self);
            return -1;
        }
        // The id may have been removed between the push and this grant, so the transport is looked
        // up now and used under the mutex.
        auto it = m_transports.find(id);
        if (it == m_transports.end() || !it->second || !it->second->transport) {
            CV_LOG(4, "[%p], the channelId: %d has erased from m_transports\n", self, id);
            return -1;
        }
        CTransport& t = *it->second->transport;
        const unsigned char* base = f->buffer();
        int sent = 0;
        while (sent < grant) {
            const unsigned char* at = base + sent;
            int payloadOffset = 0, n = 0, step = 0;
            if (m_packetHeader) {
                if (grant - sent < 4 || at[0] != '$' || at[1] != static_cast<unsigned char>(id & 0xFF)) {
                    CV_LOG(6, "[%p], CTransportChannelIndImpl::onSend >>> invalid header,header->dollar=0x%x, head_channel = %d, channel = %d\n",
                           self, grant - sent >= 1 ? at[0] : 0, grant - sent >= 2 ? at[1] : 0, id);
                    return -1;
                }
                // The length is two bytes, high byte first: 5 and 20 give 5 * 256 + 20 = 1300. The
                // datagram then carries 1300 bytes and the loop moves on by 1304, because the
                // header itself is not sent.
                n = (at[2] << 8) | at[3];
                if (n == 0) {
                    CV_LOG(6, "[%p], CTransportChannelIndImpl::onSend >>> invalid packetLen.\n", self);
                    return -1;
                }
                if (sent + n + 4 > grant) {
                    // Only whole packets leave; the rest waits for the next grant.
                    if (!last) return sent;
                    CV_LOG(6, "[%p], CTransportChannelIndImpl::onSend >>> param length invalid.\n", self);
                    return grant;
                }
                payloadOffset = 4;
                step = n + 4;
            } else {
                n = m_chunk > 0 ? m_chunk : 1;
                if (n > grant - sent) {
                    // With a chunk of 1316 and a grant of 3000, two pieces go out. If more of the
                    // frame is to follow, 2632 is returned and the other 368 bytes wait to fill a
                    // whole chunk; on the last grant they leave as a short piece.
                    if (!last) return sent;
                    n = grant - sent;
                }
                step = n;
            }
            const int r = t.send(at + payloadOffset, n, remote);
            if (r < 1) {
                // Saved at once, because the logging below may change errno.
                const int err = errno;
                const int before = g_strategySendFailures.fetch_add(1);
                // Logs the 1st, 31st, 61st failure and so on, so a broken destination does not
                // flood the log.
                if (before % 30 == 0) {
                    CV_LOG(5, m_packetHeader
                                  ? "[%p], send ret = %d, packetLen = %d, lastPacket = %d, length = %d, sendFailCount = %d, error: %s\n"
                                  : "[%p], send ret = %d, per_sent = %d, lastPacket = %d, length = %d, sendFailCount = %d, error: %s\n",
                           self, r, n, last ? 1 : 0, grant, before + 1, std::strerror(err));
                }
                // A full socket buffer is temporary, so the piece is left for a later grant. After
                // other errors the piece is skipped and counted as handled, so one failing
                // datagram does not hold up the frame.
                if (err == EAGAIN || err == EWOULDBLOCK) return sent;
            }
            sent += step;
        }
        // Reported only with the last grant, once the loop has gone through all of it.
        if (m_frameState && m_frameState->getSendProcFlag() && last) {
            CFrameInfo info;
            if (m_frameState->GetFrameInfo(&info, f->getChannel(), 0, f, f->getPts())) {
                m_frameState->onSendProc(&info, 80, total);
            }
        }
        // The frame handle is fetched here, under the mutex, and only if somebody listens; the
        // callback itself runs later.
        report = last && m_callbacks.hasSendCallback();
        if (report) sentFrame = f->getMediaFrame();
    }
    // Host code runs with no channel lock held.
    if (report) {
        CTransportStrategy* strategy = nullptr;
        {
            Ostrel::CGuard g(m_mutex);
            strategy = m_strategy;
        }
        // The pointer stays usable after the mutex is released, because shutdown closes the
        // strategy before deleting it and that close waits for this grant.
        if (strategy) m_callbacks.send(strategy->frameSize(0), sentFrame);
    }
    return grant;
}

// ---------------------------------------------------------------- exported face

CTransportChannelIndepent* CTransportChannelIndepent::create(int workMode) {
    CTransportChannelIndepent* c = new (std::nothrow) CTransportChannelIndepent();
    if (!c) return nullptr;
    // Two allocations that can each fail. The constructor has set m_impl to null, so deleting the
    // half-made object is fine, and the host gets either a complete channel or null.
    c->m_impl = new (std::nothrow) CTransportChannelIndImpl(workMode);
    if (!c->m_impl) {
        delete c;
        return nullptr;
    }
    return c;
}

CTransportChannelIndepent::CTransportChannelIndepent() : m_impl(nullptr) { m_transMode = TransModeIndepent; }

CTransportChannelIndepent::~CTransportChannelIndepent() { delete m_impl; }

// Ends the object: shutdown waits for running callbacks and closes the transports, then the memory
// goes. The pointer must not be used afterwards.
void CTransportChannelIndepent::destroy() {
    m_impl->shutdown();
    delete this;
}

int CTransportChannelIndepent::addDataChannel(Memory::TSharedPtr<Quorvane::CSock>& sock, int channelId,
                                              const char* ip, int port, bool closeFd) {
    return m_impl->addDataChannel(sock, channelId, ip, port, closeFd);
}

int CTransportChannelIndepent::removeDataChannel(int channelId) { return m_impl->removeDataChannel(channelId); }

int CTransportChannelIndepent::setDataChannelOption(int channelId, int option, void* value, int length) {
    return m_impl->setDataChannelOption(channelId, option, value, length);
}

int CTransportChannelIndepent::setDataChannelOption(int channelId, int option, int value) {
    // The address is that of the parameter, valid just for this call. The length is 4, so an
    // option needing a larger record is refused with -1.
    return m_impl->setDataChannelOption(channelId, option, &value, 4);
}

int CTransportChannelIndepent::getDataChannelOption(int channelId, int option, void* value, int length) {
    return m_impl->getDataChannelOption(channelId, option, value, length);
}

int CTransportChannelIndepent::setOption(const char* key, void* value, int length) {
    return m_impl->setOption(key, value, length);
}

int CTransportChannelIndepent::setExceptionCallback(ExceptionCallback callback) {
    return m_impl->setExceptionCallback(callback);
}

int CTransportChannelIndepent::setTransStrategyProcessor(CTransportStrategy* strategy) {
    return m_impl->setTransStrategyProcessor(strategy);
}

int CTransportChannelIndepent::setMediaAdapter(IMediaAdapter* adapter) { return m_impl->setMediaAdapter(adapter); }

int CTransportChannelIndepent::setMediaCallback(MediaCallback callback) { return m_impl->setMediaCallback(callback); }

int CTransportChannelIndepent::sendMedia(const CMediaFrame& frame, int channel, int) {
    // An empty pointer stands for no address given, which sends the frame to the transport's own
    // remote address.
    Memory::TSharedPtr<Quorvane::CSockAddrStorage> none;
    return m_impl->sendMedia(frame, channel, none);
}

int CTransportChannelIndepent::sendMedia(const CMediaFrame& frame, int channelId,
                                         Memory::TSharedPtr<Quorvane::CSockAddrStorage>& remote, int) {
    return m_impl->sendMedia(frame, channelId, remote);
}

void CTransportChannelIndepent::stop() { m_impl->stop(); }

int CTransportChannelIndepent::setStrategy(int kind, void* value) { return m_impl->setStrategy(kind, value); }

void CTransportChannelIndepent::setFrameState(Component::TComPtr<IFrameState> frameState) {
    m_impl->setFrameState(frameState);
}

int CTransportChannelIndepent::getStrategy(int kind, void* value) { return m_impl->getStrategy(kind, value); }

int CTransportChannelIndepent::setSendCallback(SendCallback callback) { return m_impl->setSendCallback(callback); }

void CTransportChannelIndepent::UpDateRecvbuf(const CMediaFrame& frame, bool& done, int channel) {
    m_impl->UpDateRecvbuf(frame, done, channel);
}

int CTransportChannelIndepent::chunkSize() const { return m_impl->chunkSize(); }

int CTransportChannelIndepent::workMode() const { return m_impl->workMode(); }

} // namespace Corvalent
} // namespace Norvi
