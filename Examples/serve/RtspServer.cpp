/*
 * Runs an RTSP server that plays one live source to viewers and records streams pushed by clients
 * to files. The accept thread builds a client for a new connection and parks it under the queue
 * lock; the control thread then binds its socket and owns it from there. Transport callbacks only
 * queue request text and closures, so requests run one at a time on the control thread and client
 * state needs no lock. A viewer goes through SETUP, then PLAY; a pusher through ANNOUNCE, SETUP,
 * then RECORD. Sessions and recorders must be stopped before the channel they use is destroyed.
 */
#include "serve/RtspServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Transport/TransportChannelIndepent.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Quorvane/Sock.h"
#include "Quorvane/SockAddr.h"
#include "serve/Recorder.h"
#include "serve/RtspRequest.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace serve {

namespace {

// Sent to clients in the Session header. The control loop waits twice as long, 120 s, before it
// drops a silent client, and does so only in UDP mode.
constexpr int kSessionTimeoutS = 60;
// Time for a last reply to leave before the channel is destroyed. The control loop checks the
// deadline, so the close can come a little later.
constexpr auto kCloseAfterReply = std::chrono::milliseconds(300);
// High half of the interleaved channel's exception codes (the TCP transport's reasons).
constexpr int kReadEnded = 1;  // the peer closed, or a read failed
// Compared with the code shifted right by 16: 262146 (0x00040002) gives 4, whatever the low half
// holds.
constexpr int kSeparatorFailed = 4;

// Library objects are released through destroy(), not delete; this deleter and the two below let
// unique_ptr do that.
struct SessionDeleter {
    void operator()(CMediaSession* s) const {
        if (s) s->destroy();
    }
};
struct InterleaveDeleter {
    void operator()(CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};
struct IndepentDeleter {
    void operator()(CTransportChannelIndepent* c) const {
        if (c) c->destroy();
    }
};

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The path of an rtsp:// URL without its query, leading and trailing slashes.
std::string urlPath(const std::string& url) {
    std::string rest = url;
    const std::string l = lower(url);
    if (l.compare(0, 7, "rtsp://") == 0) {
        const size_t slash = url.find('/', 7);
        // With no slash after the host there is no path, and the result is empty, as it is for
        // "*".
        rest = slash == std::string::npos ? std::string() : url.substr(slash);
    } else if (url == "*") {
        return std::string();
    }
    const size_t q = rest.find_first_of("?#");
    if (q != std::string::npos) rest.erase(q);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return rest;
}

// "name/trackID=1" → ("name", "trackID=1"); "name" → ("name", "").
void splitStreamTrack(const std::string& path, std::string& stream, std::string& track) {
    // Only the last segment can be a track: "a/b/trackID=2" gives "a/b" and "trackID=2", while
    // "a/other" stays whole as a stream name. A bare "trackID=1" has no slash and so counts as a
    // stream.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && path.compare(slash + 1, 8, "trackID=") == 0) {
        stream = path.substr(0, slash);
        track = path.substr(slash + 1);
    } else {
        stream = path;
        track.clear();
    }
}

// A stream name as a file name part: letters, digits, '-' and '_' only.
std::string sanitised(const std::string& s) {
    std::string out;
    for (char c : s) {
        // The cap keeps the name within announce's 96-byte buffer: 5 for "/rec-", up to 10 digits,
        // a dash, 32 here and 3 for ".ts" make 51 and the NUL.
        if (out.size() >= 32) break;
        // Slashes and dots become '_' too, so the name cannot leave the record directory: "a/b.c"
        // gives "a_b_c". Replacement is per byte, so one multi-byte character leaves several
        // underscores.
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    }
    return out.empty() ? std::string("stream") : out;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Request Entity Too Large";
        case 431: return "Request Header Fields Too Large";
        case 453: return "Not Enough Bandwidth";
        case 454: return "Session Not Found";
        case 455: return "Method Not Valid in This State";
        case 459: return "Aggregate Operation Not Allowed";
        case 461: return "Unsupported Transport";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "RTSP Version Not Supported";
        default: return "Error";
    }
}

std::string localIp(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return "0.0.0.0";
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
}

// Reads back the port the kernel chose when a socket was bound to port 0; -1 when it cannot be
// read.
int localPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return -1;
}

}  // namespace

// The reactor's way back into the server for one client; it outlives the channel.
struct ClientLink {
    // A plain pointer: the server must outlive the channels that call through this link. stop
    // joins the control thread, which closes its clients before it ends.
    RtspServer* server = nullptr;
    int id = 0;
    std::atomic<bool> paused{false};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};

    // Does no work on the request itself: it takes the text out of the frame and queues it, so the
    // transport's thread is not held up by the control thread's handling.
    void onCommand(const CMediaFrame& f) {
        const unsigned char* p = f.getBuffer();
        unsigned n = f.size();
        while (n > 0 && p[n - 1] == '\0') --n;  // the separator ends text messages with a NUL
        server->post(id, std::string(reinterpret_cast<const char*>(p), n));
    }
    // Closing is left to the control thread because closeClient destroys the very channel this
    // callback comes from.
    void onException(int code) { server->postClosed(id, code); }
    void onFrame(int, CMediaFrame& frame) {
        // Relaxed order is enough: the counts stand alone and publish no other data.
        frames.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    }
};

// Built on the accept thread, then owned by the control thread through the client map. It is held
// by pointer and stays at one address, which the session relies on for the observer.
struct Client {
    int id = 0;
    int fd = -1;  // until the channel owns it
    std::string peer;  // ip:port
    std::string peerIp;
    std::string localIp;
    // The channel's callbacks hold a bare pointer to this object, so it must be destroyed after
    // the channel. Being declared before it gives that order, and closeClient keeps to it as well.
    std::shared_ptr<ClientLink> link;
    std::unique_ptr<CTransportChannelInterleave, InterleaveDeleter> channel;
    std::unique_ptr<CTransportChannelIndepent, IndepentDeleter> udp;
    std::unique_ptr<CMediaSession, SessionDeleter> session;
    std::unique_ptr<Recorder> recorder;
    std::string sessionId;
    // Set by the first SETUP and kept until TEARDOWN; a later SETUP asking for the other transport
    // gets 461, since one session sends or receives through one transport.
    enum Mode { None, Tcp, Udp } mode = None;
    bool setUp[kMaxMediaCount] = {};
    // Valid where setUp is true. record() hands these numbers to the recorder for media pushed
    // over TCP.
    int rtpChannel[kMaxMediaCount] = {};
    bool playing = false;
    bool recording = false;
    std::string streamName;  // of the session (played) or recorder (pushed)
    // Has a meaning only while closing is true.
    std::chrono::steady_clock::time_point closeAt{};
    bool closing = false;
    // Set at the first stall report and kept, so the log tells of it once per client.
    bool stalled = false;
    // Refreshed by each request taken while the client is not closing, even one that is then
    // refused. The UDP timeout counts from here.
    std::chrono::steady_clock::time_point lastRequest = std::chrono::steady_clock::now();
    // The session is created with this object's address, so the session has to be gone before the
    // client is erased.
    Norvi::Corvalent::IMediaEventObserver observer;
};

RtspServer::RtspServer(const ServerOptions& options, const LiveSample& sample) : m_options(options), m_sample(sample) {}

RtspServer::~RtspServer() { stop(); }

void RtspServer::log(const std::string& line) {
    if (m_options.quiet) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool RtspServer::start(std::string* error) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_options.port));
    if (inet_pton(AF_INET, m_options.bind.c_str(), &a.sin_addr) != 1) {
        *error = "not an IPv4 address: " + m_options.bind;
        return false;
    }
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listenFd, 128) != 0) {
        *error = "cannot listen on " + m_options.bind + ":" + std::to_string(m_options.port) + ": " + std::strerror(errno);
        return false;
    }
    // Read back from the socket, so a configured port of 0 yields the port really in use.
    m_port = localPort(m_listenFd);
    // Must be set before the threads start: both loops test it first and would end at once.
    m_running = true;
    m_controlThread = std::thread(&RtspServer::controlLoop, this);
    m_acceptThread = std::thread(&RtspServer::acceptLoop, this);
    return true;
}

void RtspServer::stop() {
    // The exchange makes a second call harmless, such as the destructor's after an explicit stop,
    // and a stop without a successful start does nothing.
    if (!m_running.exchange(false)) return;
    m_queueCv.notify_all();
    // The accept thread goes first, so no new client is parked after the control thread has done
    // its final clearing. The listening socket is closed last, when nothing polls it any more.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_controlThread.joinable()) m_controlThread.join();
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
}

void RtspServer::post(int clientId, std::string request) {
    {
        std::lock_guard<std::mutex> g(m_queueMutex);
        // Requests and closures share one queue, so what a client sent before it hung up is
        // handled before its closure.
        m_queue.push_back(Event{clientId, false, 0, std::move(request)});
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    m_queueCv.notify_one();
}

void RtspServer::postClosed(int clientId, int code) {
    {
        std::lock_guard<std::mutex> g(m_queueMutex);
        m_queue.push_back(Event{clientId, true, code, std::string()});
    }
    m_queueCv.notify_one();
}

void RtspServer::acceptLoop() {
    while (m_running) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The 200 ms limit bounds how long stop waits for this thread, as nothing else wakes the
        // poll. Timeouts and interrupted polls both just loop.
        if (::poll(&p, 1, 200) <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // The flags are applied in the accept itself, leaving no moment in which the descriptor is
        // blocking or could be inherited by a child process.
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        const std::string who = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
        // Clients not yet adopted count too. Only this thread raises the count, so checking here
        // and adding further down cannot overshoot the limit.
        if (m_clientCount.load() >= m_options.maxClients) {
            // No request has been read at this point, so there is no CSeq to echo. The length sent
            // leaves out the literal's NUL.
            static const char kBusy[] = "RTSP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
            (void)!::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
            ::close(fd);
            log("client from " + who + " refused: " + std::to_string(m_options.maxClients) + " clients already");
            continue;
        }
        // Turns off Nagle's algorithm, so small replies are not held back waiting for
        // acknowledgements.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<Client>();
        c->id = m_nextId++;
        c->peer = who;
        c->peerIp = ip;
        c->localIp = localIp(fd);
        c->link = std::make_shared<ClientLink>();
        c->link->server = this;
        c->link->id = c->id;
        c->channel.reset(CTransportChannelInterleave::create());
        if (!c->channel) {
            ::close(fd);
            continue;
        }
        // The client only carries the descriptor until the control thread gives it to the channel.
        c->fd = fd;
        // Both callbacks are set before the socket is bound, so the first request or an early
        // hang-up is already reported. The command callback must also precede the separator, as
        // the recorder requires of its channel.
        c->channel->setCommandCallback(CTransportChannel::CommandCallback(c->link.get(), &ClientLink::onCommand));
        c->channel->setExceptionCallback(CTransportChannel::ExceptionCallback(c->link.get(), &ClientLink::onException));
        m_clientCount.fetch_add(1);
        log("client " + std::to_string(c->id) + " connected from " + who);
        {
            std::lock_guard<std::mutex> g(m_queueMutex);
            m_pending.push_back(std::move(c));
        }
        m_queueCv.notify_one();
    }
}

void RtspServer::controlLoop() {
    auto nextTable = std::chrono::steady_clock::now() + std::chrono::seconds(m_options.tableSeconds);
    while (m_running) {
        std::deque<Event> events;
        std::vector<std::unique_ptr<Client>> adopted;
        {
            std::unique_lock<std::mutex> g(m_queueMutex);
            // Parked clients are not part of the condition; they are picked up when the wait ends,
            // after at most 100 ms. The same limit keeps the deadlines and the table below going
            // when no events arrive.
            m_queueCv.wait_for(g, std::chrono::milliseconds(100), [&] { return !m_queue.empty() || !m_running; });
            for (auto& p : m_pending) adopted.push_back(std::move(p));
            m_pending.clear();
            // Both lists are taken under one lock and worked through outside it, so transport
            // callbacks can queue while a request is being handled.
            events.swap(m_queue);
        }
        // The control thread binds the connection, so every request it reads
        // is for a client it already knows.
        for (auto& p : adopted) {
            // Refers to the object on the heap, so it stays valid when the pointer moves into the
            // map on the next line.
            Client& c = *p;
            m_clients[c.id] = std::move(p);
            const int fd = c.fd;
            // Cleared before the bind so the client no longer claims the descriptor. If the bind
            // fails, it is closed here by hand.
            c.fd = -1;
            if (c.channel->setInterleaveChannelSock(fd, true) != 0) {
                ::close(fd);
                closeClient(c.id, "cannot bind connection");
                continue;
            }
            // The separator is installed once the socket is bound; it cuts the byte stream into
            // the messages that reach onCommand.
            c.channel->setStreamSeparator(new CRtspSeparator, true);
            // Registers two channel numbers per possible media, one for RTP and one for RTCP,
            // counting from 0.
            for (int ch = 0; ch < 2 * kMaxMediaCount; ++ch) c.channel->addInterleaveChannel(ch);
        }
        adopted.clear();
        for (Event& e : events) {
            // A client may be gone by the time its event is read, even through an earlier event of
            // this batch. Ids come from a counter, so a late event does not hit a newer client.
            auto it = m_clients.find(e.client);
            if (it == m_clients.end()) continue;
            Client& c = *it->second;
            if (e.closed) {
                // May erase the client: c must not be used after this call.
                connectionException(c, e.code);
            } else if (!c.closing) {
                c.lastRequest = std::chrono::steady_clock::now();
                handle(c, e.text);
            }
        }
        // Taken after the events, so a request handled above that set closeAt to the present is
        // closed in this same pass.
        const auto now = std::chrono::steady_clock::now();
        // Ids are collected first and closed afterwards, because closeClient erases from the map
        // and would invalidate the iterator of a loop over it.
        std::vector<int> due;
        for (auto& kv : m_clients)
            if (kv.second->closing && now >= kv.second->closeAt) due.push_back(kv.first);
        for (int id : due) closeClient(id, "closed after a refused request");
        // A UDP viewer proves it is there only by its requests (keep-alives); TCP by the connection.
        due.clear();
        // The mode is Udp for a client pushing over UDP as well, so it too must send a request at
        // least every 120 s, GET_PARAMETER for example.
        for (auto& kv : m_clients)
            if (kv.second->mode == Client::Udp && now - kv.second->lastRequest > std::chrono::seconds(2 * kSessionTimeoutS))
                due.push_back(kv.first);
        for (int id : due) closeClient(id, "session timed out");
        if (m_options.tableSeconds > 0 && now >= nextTable) {
            printTable();
            nextTable = now + std::chrono::seconds(m_options.tableSeconds);
        }
    }
    // Clients still open leave by the normal route, so sessions are stopped and recordings flushed
    // before the thread ends.
    std::vector<int> all;
    for (auto& kv : m_clients) all.push_back(kv.first);
    for (int id : all) closeClient(id, "server stopping");
    std::lock_guard<std::mutex> g(m_queueMutex);
    m_pending.clear();
}

void RtspServer::connectionException(Client& c, int code) {
    // Tested first and as a whole code; the reasons below are told apart by the high half alone.
    if (code == CTransportChannelInterleave::stallCode()) {
        // A viewer that does not read: its own backlog drops to key frames; the others are not held up.
        if (!c.stalled) log("client " + std::to_string(c.id) + " is not reading: dropping to key frames");
        c.stalled = true;
        return;
    }
    if ((code >> 16) == kSeparatorFailed) {
        // Text the separator cannot frame (a header or body beyond its bound): refuse and close.
        if (c.closing) return;
        static const char kRefused[] = "RTSP/1.0 400 Bad Request\r\nServer: corvalent-serve\r\nConnection: close\r\n\r\n";
        // There is no parsed request here, so the refusal is written out in full and carries no
        // CSeq.
        CMediaFrame f(sizeof kRefused - 1, 0);
        f.putBuffer(kRefused, sizeof kRefused - 1);
        c.channel->sendCommand(f);
        log("client " + std::to_string(c.id) + " sent a request beyond the bounds -> 400");
        // Makes the control loop skip further requests of this client; the close itself follows
        // once closeAt has passed.
        c.closing = true;
        c.closeAt = std::chrono::steady_clock::now() + kCloseAfterReply;
        return;
    }
    // The client is destroyed by this call, so nothing may touch c afterwards.
    closeClient(c.id, (code >> 16) == kReadEnded ? std::string("connection closed")
                                                   : "connection error " + std::to_string(code));
}

// The order matters. The session is stopped and destroyed while the channel it sends through still
// exists, and the recorder is stopped before the channel because stop takes its session off it. An
// unknown id is ignored.
void RtspServer::closeClient(int id, const std::string& why) {
    auto it = m_clients.find(id);
    if (it == m_clients.end()) return;
    Client& c = *it->second;
    if (c.session) {
        MediaStopInfoRequest stop;
        stop.mediaIndex = -1;
        c.session->stopMedia(stop);
        c.session.reset();
    }
    if (c.recorder) c.recorder->stop();
    c.channel.reset();  // no callbacks after this
    c.udp.reset();
    // Built once the recorder has stopped and the channel is gone: stop writes the frames still
    // waiting, so the recorded count is final. It has to come before the recorder and the client
    // are released.
    const std::string summary = "client " + std::to_string(id) + " gone (" + why + "): frames " +
                                std::to_string(c.link->frames.load()) + ", bytes " + std::to_string(c.link->bytes.load()) +
                                (c.recorder ? ", frames recorded " + std::to_string(c.recorder->framesWritten()) : "");
    c.recorder.reset();
    m_clients.erase(it);
    m_clientCount.fetch_sub(1);
    log(summary);
}

// Called from the control loop, so it can walk the clients without a lock; the counters it reads
// are atomics.
void RtspServer::printTable() {
    if (m_options.quiet) return;
    std::string t = "clients " + std::to_string(m_clients.size()) + ", source frames " +
                    std::to_string(LiveSampleSource::framesDelivered()) + "\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %-5s %-21s %-5s %-9s %10s %12s %8s %6s\n", "id", "peer", "mode", "state", "frames",
                  "bytes", "dropped", "rtt");
    t += line;
    for (auto& kv : m_clients) {
        Client& c = *kv.second;
        const char* mode = c.mode == Client::Tcp ? "tcp" : c.mode == Client::Udp ? "udp" : "-";
        // The paused flag is looked at only while playing, since playing stays true through a
        // pause.
        const char* state = c.recording ? "record" : c.playing ? (c.link->paused ? "paused" : "play") : "idle";
        const uint64_t dropped = c.channel ? c.channel->backlogStats().droppedFrames : 0;
        // The bytes column shows TS bytes in the file for a recording client and media bytes sent
        // for a viewer. Text that would overrun the buffer is cut.
        std::snprintf(line, sizeof line, "  %-5d %-21s %-5s %-9s %10" PRIu64 " %12" PRIu64 " %8" PRIu64 " %6s\n", c.id,
                      c.peer.c_str(), mode, state, c.link->frames.load(),
                      c.recorder ? c.recorder->bytesWritten() : c.link->bytes.load(), dropped, "-");
        t += line;
    }
    std::printf("%s", t.c_str());
    std::fflush(stdout);
}

// One request of one client, answered through its channel.
struct Dialogue {
    // Lives for a single request, so whatever must last until the next one belongs in the client.
    RtspServer& server;
    Client& c;
    RtspRequest req;

    // Extra headers are passed as finished lines, each with its own CRLF, since the blank line
    // follows directly. A CSeq that was not read is left out.
    void reply(int status, const std::string& headers = std::string(), const std::string& body = std::string()) {
        std::string r = "RTSP/1.0 " + std::to_string(status) + " " + reason(status) + "\r\n";
        if (req.cseq >= 0) r += "CSeq: " + std::to_string(req.cseq) + "\r\n";
        r += "Server: corvalent-serve\r\n";
        r += headers;
        if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        r += "\r\n" + body;
        CMediaFrame f(static_cast<unsigned>(r.size()), 0);
        f.putBuffer(r.data(), static_cast<unsigned>(r.size()));
        c.channel->sendCommand(f);
        if (status != 200)
            server.log("client " + std::to_string(c.id) + " " + (req.method.empty() ? "?" : req.method) + " -> " +
                       std::to_string(status) + " " + reason(status));
    }

    // The Session header names ours (or is absent where that is allowed).
    bool sessionMatches(bool required) {
        // Parameters are cut off first, so "ABC;timeout=60" compares as "ABC". A missing header
        // passes only where it is optional, and a named session fails when the client has none.
        std::string s = req.header("Session");
        const size_t semi = s.find(';');
        if (semi != std::string::npos) s.erase(semi);
        if (s.empty()) return !required;
        return !c.sessionId.empty() && s == c.sessionId;
    }
    std::string sessionHeader() const {
        return "Session: " + c.sessionId + ";timeout=" + std::to_string(kSessionTimeoutS) + "\r\n";
    }
    void newSessionId() {
        // Kept for later SETUPs, so media set up one by one share one session; TEARDOWN clears it.
        if (!c.sessionId.empty()) return;
        char buf[24];
        std::snprintf(buf, sizeof buf, "%08X%04X", static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                      static_cast<unsigned>(c.id & 0xFFFF));
        c.sessionId = buf;
    }

    int trackIndex(const std::string& track, int count) const {
        // The prefix has 8 characters, so a length of 9 or 10 means one or two digits and the
        // number cannot overflow. With a count of 2, "trackID=1" gives 1 and "trackID=2" gives -1.
        if (track.compare(0, 8, "trackID=") != 0 || track.size() < 9 || track.size() > 10) return -1;
        int n = 0;
        for (size_t i = 8; i < track.size(); ++i) {
            if (track[i] < '0' || track[i] > '9') return -1;
            n = n * 10 + (track[i] - '0');
        }
        return n < count ? n : -1;
    }

    void run(const std::string& text) {
        const int status = parseRtspRequest(text.data(), text.size(), req);
        if (status != 0) {
            // The CSeq is echoed if parsing got that far: it is read before Content-Length, so a
            // 413 carries it and a bad request line does not.
            reply(status);
            c.closing = true;
            c.closeAt = std::chrono::steady_clock::now() + kCloseAfterReply;
            return;
        }
        // A well-formed request without a CSeq is refused, but unlike a malformed one it leaves
        // the connection open.
        if (req.cseq < 0) {
            reply(400);
            return;
        }
        const std::string& m = req.method;
        if (m == "OPTIONS") {
            reply(200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER, ANNOUNCE, RECORD\r\n");
        } else if (m == "DESCRIBE") {
            describe();
        } else if (m == "SETUP") {
            setup();
        } else if (m == "PLAY") {
            play();
        } else if (m == "PAUSE") {
            pause();
        } else if (m == "TEARDOWN") {
            teardown();
        } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
            // Serves as the keep-alive. The Session header may be missing, but a wrong one gets
            // 454.
            if (!sessionMatches(false)) return reply(454);
            reply(200, c.sessionId.empty() ? std::string() : sessionHeader());
        } else if (m == "ANNOUNCE") {
            announce();
        } else if (m == "RECORD") {
            record();
        } else {
            reply(501);
        }
    }

    void describe() {
        std::string stream, track;
        splitStreamTrack(urlPath(req.url), stream, track);
        if (stream != server.m_options.name || !track.empty()) return reply(404);
        const std::string sdp = server.m_sample.sdp(server.m_options.name, c.localIp);
        // The trailing slash makes a relative control such as "trackID=1" resolve below the stream
        // instead of replacing its name.
        std::string base = req.url;
        if (base.empty() || base.back() != '/') base += '/';
        reply(200, "Content-Type: application/sdp\r\nContent-Base: " + base + "\r\n", sdp);
        server.log("client " + std::to_string(c.id) + " DESCRIBE " + stream);
    }

    bool openSession() {
        // The first SETUP creates the session and later ones add media to it.
        if (c.session) return true;
        c.session.reset(CMediaSession::create(&c.observer));
        if (!c.session) return false;
        // Depends on c.mode, and for UDP on the channel openUdpPair has made, so setup must do
        // both first. Replies go over the TCP channel in either mode.
        CTransportChannel* ch = c.mode == Client::Udp ? static_cast<CTransportChannel*>(c.udp.get())
                                                      : static_cast<CTransportChannel*>(c.channel.get());
        if (c.session->setTransport(ch, nullptr) != 0) return false;
        if (c.mode == Client::Udp) {
            // The description offers NACK feedback: over UDP, lost packets the viewer names are sent again.
            uint8_t on = 1;
            c.session->setOption(MEDIA_SESSION_NACK_ENABLE, &on, 1);
        }
        MediaCreateInfoRequest create;
        create.flags = 2;  // data out
        create.dataSourceType = 0;
        // The name comes back to makeSource, which compares it with the served stream.
        create.dataSourceId = server.m_options.name.c_str();
        create.liveStreamCreateProc = LiveStreamCreateProc(&server, &RtspServer::makeSource);
        return c.session->createMedia(create) == 0;
    }

    // Two UDP sockets side by side for one media; the RTP port is even.
    bool openUdpPair(int index, const TransportSpec& t, int* serverRtp) {
        // One UDP channel serves all of the client's media; the first UDP SETUP makes it.
        if (!c.udp) {
            c.udp.reset(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeDefault));
            if (!c.udp) return false;
        }
        // The kernel picks a port and an odd one is tried again: 40001 is dropped, 40002 is kept
        // if 40003 is free for RTCP. 65535 is no use, as no port follows it. The shared pointers
        // release the sockets of a failed attempt.
        for (int attempt = 0; attempt < 32; ++attempt) {
            auto* rtp = new Quorvane::CSockDgram;
            Memory::TSharedPtr<Quorvane::CSock> rtpSock(rtp);
            if (rtp->Open(Quorvane::CSockAddrStorage(c.localIp.c_str(), 0)) != 0) return false;
            const int port = localPort(rtp->GetHandle());
            if (port <= 0 || port >= 65535) continue;
            if (port % 2 != 0) continue;
            auto* rtcp = new Quorvane::CSockDgram;
            Memory::TSharedPtr<Quorvane::CSock> rtcpSock(rtcp);
            if (rtcp->Open(Quorvane::CSockAddrStorage(c.localIp.c_str(), static_cast<unsigned short>(port + 1))) != 0)
                continue;
            // Media 1 gets channels 2 and 3, the same numbers setup then puts into the media
            // configuration; the two must agree.
            if (c.udp->addDataChannel(rtpSock, 2 * index, c.peerIp.c_str(), t.clientPort[0], true) != 0) return false;
            if (c.udp->addDataChannel(rtcpSock, 2 * index + 1, c.peerIp.c_str(), t.clientPort[1], true) != 0) return false;
            *serverRtp = port;
            return true;
        }
        return false;
    }

    void setup() {
        std::string stream, track;
        const std::string path = urlPath(req.url);
        splitStreamTrack(path, stream, track);
        // A pushed description may use controls other than "trackID=", so the split is redone
        // against the announced name. For stream "cam", "cam/audio" gives track "audio", while
        // "camera" does not match because the next character must be '/'.
        if (c.recorder && path.compare(0, c.streamName.size(), c.streamName) == 0 &&
            (path.size() == c.streamName.size() || path[c.streamName.size()] == '/')) {
            // A pushed stream names its media by the controls of its own description.
            stream = c.streamName;
            track = path.size() > stream.size() ? path.substr(stream.size() + 1) : std::string();
        }
        // The first SETUP has no session to name; a header that is present must match.
        if (req.has("Session") && !sessionMatches(true)) return reply(454);
        TransportSpec t;
        if (!parseTransport(req.header("Transport"), t)) return reply(461);
        if (c.recorder && stream == c.streamName) return setupRecord(track, t);
        if (stream != server.m_options.name) return reply(404);
        const int index = trackIndex(track, server.m_sample.mediaCount());
        if (index < 0) return reply(404);
        if (c.playing) return reply(455);
        if (t.record) return reply(455);
        const Client::Mode mode = t.tcp ? Client::Tcp : Client::Udp;
        if (c.mode != Client::None && c.mode != mode) return reply(461);
        if (c.setUp[index]) return reply(455);
        // Set before the session is opened, because openSession picks its transport by it.
        c.mode = mode;
        int serverRtp = -1;
        if (mode == Client::Udp && !openUdpPair(index, t, &serverRtp)) return reply(500);
        if (!openSession()) {
            // Dropped so that another SETUP starts afresh: openSession takes an existing session
            // as ready.
            c.session.reset();
            return reply(500);
        }
        MediaConfigInfoRequest cfg;
        cfg.mediaIndex = index;
        cfg.dataDirection = 2;  // send
        // Over TCP these are the channels the client asked for; over UDP they are internal numbers
        // that match openUdpPair.
        const int rtpCh = mode == Client::Tcp ? t.interleaved[0] : 2 * index;
        const int rtcpCh = mode == Client::Tcp ? t.interleaved[1] : 2 * index + 1;
        cfg.rtpChannel = static_cast<uint32_t>(rtpCh);
        cfg.rtcpChannel = static_cast<uint32_t>(rtcpCh);
        cfg.pkttype = 2;  // RTP
        cfg.packetSize = 1400;
        cfg.need_rtcp = 1;
        MediaConfigInfoResponse resp;
        if (c.session->configMedia(cfg, resp) != 0) return reply(500);
        // Marked only after the session took the media, so RTP-Info in play lists media that are
        // really configured.
        c.setUp[index] = true;
        c.rtpChannel[index] = rtpCh;
        c.streamName = stream;
        newSessionId();
        char ssrc[16];
        std::snprintf(ssrc, sizeof ssrc, "%08X", resp.ssrc);
        std::string transport =
            mode == Client::Tcp
                ? "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtpCh) + "-" + std::to_string(rtcpCh)
                : "RTP/AVP;unicast;client_port=" + std::to_string(t.clientPort[0]) + "-" + std::to_string(t.clientPort[1]) +
                      ";server_port=" + std::to_string(serverRtp) + "-" + std::to_string(serverRtp + 1);
        transport += ";ssrc=" + std::string(ssrc);
        reply(200, "Transport: " + transport + "\r\n" + sessionHeader());
        server.log("client " + std::to_string(c.id) + " SETUP " + stream + " track " + std::to_string(index) + " over " +
                   (mode == Client::Tcp ? "TCP" : "UDP"));
    }

    void play() {
        if (!sessionMatches(true)) return reply(454);
        if (c.recorder) return reply(455);
        if (!c.session) return reply(455);
        std::string base = req.url;
        if (base.empty() || base.back() != '/') base += '/';
        // PLAY during play resumes a paused stream; on a running one it skips the session and just
        // answers 200.
        if (c.playing) {
            // The session holds back a live source's frames while paused; playMedia lets them flow again.
            MediaPlayInfoRequest p;
            p.mediaIndex = -1;
            MediaPlayInfoResponse r;
            if (c.link->paused && (c.session->getPlayResponseInfo(p, r) != 0 || c.session->playMedia(p, r) != 0))
                return reply(500);
            c.link->paused = false;
            reply(200, "Range: npt=now-\r\n" + sessionHeader());
            server.log("client " + std::to_string(c.id) + " PLAY (resumed)");
            return;
        }
        MediaPlayInfoRequest p;
        p.mediaIndex = -1;
        MediaPlayInfoResponse r;
        // Both calls get the same response object, whose track entries supply the sequence numbers
        // and timestamps for RTP-Info below.
        if (c.session->getPlayResponseInfo(p, r) != 0 || c.session->playMedia(p, r) != 0) return reply(500);
        std::string info;
        for (int i = 0; i < kMaxMediaCount; ++i) {
            if (!c.setUp[i]) continue;
            for (const TrackInfo& ti : r.trackInfo) {
                if (ti.trackId != i) continue;
                if (!info.empty()) info += ",";
                info += "url=" + base + "trackID=" + std::to_string(i) + ";seq=" + std::to_string(ti.seq) +
                        ";rtptime=" + std::to_string(ti.rtpTime);
            }
        }
        reply(200, "Range: npt=0.000-\r\n" + (info.empty() ? std::string() : "RTP-Info: " + info + "\r\n") + sessionHeader());
        // The reply leaves ahead of the first media packet.
        if (c.session->startStreaming(CMediaSession::FrameProc(c.link.get(), &ClientLink::onFrame)) != 0) {
            server.log("client " + std::to_string(c.id) + " cannot start streaming");
            // The 200 has already been sent, so an error status is no longer possible and the
            // connection is closed instead. A closeAt of now lets the control loop do it in this
            // pass.
            c.closing = true;
            c.closeAt = std::chrono::steady_clock::now();
            return;
        }
        c.playing = true;
        server.log("client " + std::to_string(c.id) + " PLAY " + c.streamName);
    }

    void pause() {
        if (!sessionMatches(true)) return reply(454);
        if (!c.playing) return reply(455);
        // A second PAUSE is answered 200 without touching the session. playing stays true, which
        // sends the next PLAY down the resume path.
        if (!c.link->paused && c.session->pauseMedia() != 0) return reply(500);
        c.link->paused = true;
        reply(200, sessionHeader());
        server.log("client " + std::to_string(c.id) + " PAUSE");
    }

    void teardown() {
        if (!sessionMatches(true)) return reply(454);
        // The session goes before the UDP channel it may be sending through. The connection stays
        // open, and with mode and media reset the client can set up again.
        if (c.session) {
            MediaStopInfoRequest stop;
            stop.mediaIndex = -1;
            c.session->stopMedia(stop);
            c.session.reset();
        }
        if (c.recorder) c.recorder->stop();
        c.udp.reset();
        c.playing = c.recording = false;
        c.mode = Client::None;
        for (bool& s : c.setUp) s = false;
        reply(200);
        // Logged after stop and before the recorder is released, so the count includes the frames
        // stop wrote.
        server.log("client " + std::to_string(c.id) + " TEARDOWN: frames " + std::to_string(c.link->frames.load()) +
                   (c.recorder ? ", frames recorded " + std::to_string(c.recorder->framesWritten()) : ""));
        c.recorder.reset();
        c.sessionId.clear();
    }

    void announce() {
        std::string stream, track;
        splitStreamTrack(urlPath(req.url), stream, track);
        // Without a record directory pushing is off. The name must also differ from the served
        // stream and carry no track.
        if (server.m_options.recordDir.empty()) return reply(403);
        if (stream.empty() || stream == server.m_options.name || !track.empty()) return reply(405);
        // A connection either plays or pushes; changing over takes a TEARDOWN first.
        if (c.session || c.recorder) return reply(455);
        // Searched rather than compared, so a type followed by parameters passes in any letter
        // case.
        if (lower(req.header("Content-Type")).find("application/sdp") == std::string::npos) return reply(400);
        // The host names the file: a counter and the sanitised stream name.
        char file[96];
        // Counter value 7 and stream "cam.1" give "/rec-0007-cam_1.ts". Announcements run on the
        // control thread alone, so the counter needs no lock.
        std::snprintf(file, sizeof file, "/rec-%04u-%s.ts", ++server.m_recordCounter, sanitised(stream).c_str());
        std::string error;
        c.recorder = Recorder::create(req.body, server.m_options.recordDir + file, &error);
        if (!c.recorder) {
            // The detail goes to the log; the client sees just the 400.
            server.log("client " + std::to_string(c.id) + " ANNOUNCE refused: " + error);
            return reply(400);
        }
        c.streamName = stream;
        newSessionId();
        reply(200, sessionHeader());
        server.log("client " + std::to_string(c.id) + " ANNOUNCE " + stream + " -> " + server.m_options.recordDir + file);
    }

    void setupRecord(const std::string& track, const TransportSpec& t) {
        int index = -1;
        // The track must equal the media's control. An empty one, from a SETUP on the stream's own
        // URL, is accepted when the description has a single media.
        for (int i = 0; i < c.recorder->trackCount(); ++i)
            if (c.recorder->trackControl(i) == track || (track.empty() && c.recorder->trackCount() == 1)) index = i;
        if (index < 0) return reply(404);
        if (c.recording) return reply(455);
        const Client::Mode mode = t.tcp ? Client::Tcp : Client::Udp;
        if (c.mode != Client::None && c.mode != mode) return reply(461);
        c.mode = mode;
        std::string transport;
        if (mode == Client::Tcp) {
            // Over TCP the channel is only noted, because record() gives the recorder all of them
            // in one call. UDP ports are opened right away, as the reply has to name them.
            c.rtpChannel[index] = t.interleaved[0];
            transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(t.interleaved[0]) + "-" +
                        std::to_string(t.interleaved[1]) + ";mode=record";
        } else {
            int port = -1;
            if (c.recorder->useUdp(index, c.peerIp, t.clientPort[0], &port) != 0) return reply(461);
            transport = "RTP/AVP;unicast;client_port=" + std::to_string(t.clientPort[0]) + "-" +
                        std::to_string(t.clientPort[1]) + ";server_port=" + std::to_string(port) + "-" +
                        std::to_string(port + 1) + ";mode=record";
        }
        c.setUp[index] = true;
        reply(200, "Transport: " + transport + "\r\n" + sessionHeader());
        server.log("client " + std::to_string(c.id) + " SETUP (record) " + c.streamName + " " + track + " over " +
                   (mode == Client::Tcp ? "TCP" : "UDP"));
    }

    void record() {
        if (!sessionMatches(true)) return reply(454);
        if (!c.recorder || c.recording) return reply(455);
        bool any = false;
        for (bool s : c.setUp) any = any || s;
        if (!any) return reply(455);
        if (c.mode == Client::Tcp) {
            // One entry per media, -1 where none was set up: media 0 and 2 of three on channels 0
            // and 4 give {0, -1, 4}.
            std::vector<int> channels(static_cast<size_t>(c.recorder->trackCount()), -1);
            for (int i = 0; i < c.recorder->trackCount() && i < kMaxMediaCount; ++i)
                if (c.setUp[i]) channels[static_cast<size_t>(i)] = c.rtpChannel[i];
            if (c.recorder->useInterleaved(c.channel.get(), channels) != 0) return reply(500);
        }
        // Started before the reply, unlike play: the client may send as soon as it sees the 200,
        // and the recorder must be receiving by then.
        if (c.recorder->start() != 0) return reply(500);
        c.recording = true;
        reply(200, sessionHeader());
        server.log("client " + std::to_string(c.id) + " RECORD " + c.streamName);
    }
};

void RtspServer::handle(Client& c, const std::string& text) {
    Dialogue d{*this, c, RtspRequest()};
    d.run(text);
}

ILiveStreamSource* RtspServer::makeSource(const char* id) {
    // Passed to the session in openSession as the way to get its source; a null or different name
    // yields none.
    if (!id || m_options.name != id) return nullptr;
    return new LiveSampleSource(m_sample, m_sample.sdp(m_options.name, "0.0.0.0"));
}

}  // namespace serve
