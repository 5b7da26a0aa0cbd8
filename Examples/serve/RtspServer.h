#pragma once
// The RTSP side of corvalent-serve: a listening socket, one interleaved
// transport channel per client connection (it splits the connection into
// RTSP text and '$' frames), and the dialogue that drives a media session per
// viewer and a Recorder per pushed stream.
//
// Thread contract: the accept thread only accepts and binds channels; every
// request, every session and recorder call and every cleanup runs on the one
// control thread, in arrival order. Reactor threads only queue what they
// read (requests, a closed connection) and return; the send hook of a
// playing session only counts (a paused session sends nothing).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serve/LiveSample.h"

namespace serve {

struct ServerOptions {
    int port = 8554;          // 0: the kernel chooses
    std::string bind = "0.0.0.0";
    std::string name = "sample";
    std::string recordDir;    // empty: pushed streams are refused
    int maxClients = 64;
    bool quiet = false;
    int tableSeconds = 5;     // 0: no periodic table
};

struct Client;

class RtspServer {
public:
    RtspServer(const ServerOptions& options, const LiveSample& sample);
    ~RtspServer();
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    // Listens and starts the threads; false with *error set.
    bool start(std::string* error);
    // The port listened on (after start).
    int port() const { return m_port; }
    // Ends every client and the threads.
    void stop();

    // Reactor side: queue work for the control thread.
    void post(int clientId, std::string request);
    void postClosed(int clientId, int code);

private:
    struct Event {
        int client;
        bool closed;
        int code;
        std::string text;
    };

    void acceptLoop();
    void controlLoop();
    void handle(Client& c, const std::string& text);
    void closeClient(int id, const std::string& reason);
    void connectionException(Client& c, int code);
    void printTable();
    void log(const std::string& line);
    // The live source of the served stream, made once and shared by its viewers.
    Norvi::Corvalent::ILiveStreamSource* makeSource(const char* id);

    const ServerOptions m_options;
    const LiveSample& m_sample;
    std::string m_sdpTemplateHost;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_running{false};
    std::thread m_acceptThread, m_controlThread;

    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<Event> m_queue;
    std::deque<std::unique_ptr<Client>> m_pending;  // accepted, not yet seen by the control thread

    // Control thread only.
    std::map<int, std::unique_ptr<Client>> m_clients;
    int m_nextId = 1;
    std::atomic<int> m_clientCount{0};
    unsigned m_recordCounter = 0;

    friend struct ClientLink;
    friend struct Dialogue;
};

}  // namespace serve
