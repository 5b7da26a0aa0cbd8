// TCP transport receive pass under hostile bytes from the peer. The first byte
// picks the separator's memory policy and whether an SSRC-to-channel map is
// set; the rest is what the peer sends before it closes. Every delivery is
// checked: frames carry a channel the stream or the map gave, and the pass
// ends in exactly one exception report with the read or separator reason.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "Corvalent/Protocol/RtspSeparator.h"
#include "FuzzSupport.h"
#include "Transport/TransportTcp.h"

using namespace Norvi::Corvalent;

namespace {

using corvalent_fuzz::check;

struct Sink {
    void onData(int channel, const CMediaFrame& frame, TransportInfo*) {
        if (!frame.valid()) {
            ++exceptions;
            code = channel;
            return;
        }
        const unsigned char* p = frame.getBuffer();
        check(p != nullptr && frame.size() > 0);
        if (p[0] == '$') {
            check(frame.size() >= 4);
            check(channel == p[1] || (mapped && channel == kMappedChannel));
        } else {
            check(channel == -1);
        }
    }
    static constexpr int kMappedChannel = 300;
    bool mapped = false;
    int exceptions = 0;
    int code = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silent = corvalent_fuzz::quiet();
    (void)silent;
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    size = std::min<size_t>(size, 60000);  // fits the socket buffers: written before the pass
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    const int live = CTransport::liveCount();
    CTransport* t = CTransport::create(0, fds[0], true);
    Sink sink;
    t->setDataCallback(CTransport::DataProc(&sink, &Sink::onData));
    auto* sep = new CRtspSeparator;
    sep->setDynMem((flags & 1) ? IStreamSeparator::IFrameSizePolicy : IStreamSeparator::MinMemPolicy);
    t->setStreamSeparator(sep, true);
    if (flags & 2) {
        SsrcChannelInfo info;
        info.ssrc = 0x01020304;
        info.channel = Sink::kMappedChannel;
        t->setOption(transportOptChannelInfo, &info, sizeof(info));
        sink.mapped = true;
    }
    size_t off = 0;
    while (off < size) {
        const ssize_t n = ::write(fds[1], data + off, size - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    auto* tcp = static_cast<CTransportTcp*>(t);
    int passes = 0;
    while (tcp->doReceive() >= 0) check(++passes < 1000);
    check(sink.exceptions == 1);
    const int reason = sink.code >> 16;
    check(reason == CTransportTcp::kReasonRead || reason == CTransportTcp::kReasonSeparator);
    check(tcp->doReceive() == -1 && sink.exceptions == 1);  // final
    t->close();
    while (CTransport::liveCount() != live) std::this_thread::yield();
    return 0;
}
