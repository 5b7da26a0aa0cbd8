#pragma once
// Event handlers of the network library and the reactor that calls them.
//
// Thread contract:
// - One process-wide epoll reactor (level-triggered) runs a few threads; each
//   handler's callbacks are serialised: one at a time, never two at once.
// - A handler may call RegisterSock, RemoveSock, StartReceive, StopReceive and
//   Close from inside its own callbacks; changes made there take effect when
//   the callback returns.
// - Close() leads to exactly one handle_close, on a reactor thread, after any
//   callback in flight has returned; no other callback starts after Close().
//   handle_close may delete the handler.
// - The reactor holds no lock while a callback runs.
// - Deleting a handler other than from handle_close waits for a callback in
//   flight on another thread; the derived part is gone by then, so owners
//   remove their sockets (or Close) before deleting.
#include <cstdint>
#include <memory>

#include "Ostrel/Function.h"
#include "Ostrel/SharedPtr.h"
#include "Sock.h"

namespace Norvi {
namespace Quorvane {

struct NetHandlerCore;

class CNetHandler {
public:
    enum { kReadMask = 1, kWriteMask = 2 };

    CNetHandler();
    virtual ~CNetHandler();
    CNetHandler(const CNetHandler&) = delete;
    CNetHandler& operator=(const CNetHandler&) = delete;

    virtual int handle_input(int fd);
    virtual int handle_output(int fd);
    virtual int handle_exception(int fd);
    virtual int handle_input_timeout(int fd);
    virtual int handle_output_timeout(int fd);
    virtual int handle_exception_timeout(int fd);
    virtual int handle_timeout(unsigned long id);
    // The close notification; called once after Close().
    virtual int handle_close();
    virtual int handle_message(int message, void* param);
    virtual int Close();

    // Watches the socket (mask 1: readable, 2: writable, handle_output). timeoutMicros > 0 reports
    // handle_input_timeout when no input came for that long (measured on
    // Ostrel::CTime's steady clock); 0 disables it. Registering a watched
    // socket again changes its mask and time-out. 0, or -1 for a null or
    // closed socket or a closing handler.
    int RegisterSock(const Memory::TSharedPtr<CSock>& sock, int mask, uint64_t timeoutMicros);
    int RemoveSock(const Memory::TSharedPtr<CSock>& sock);

    // Number of reactor threads (test and diagnostics).
    static int reactorThreads();

protected:
    friend struct NetHandlerCore;
    friend class CNTimer;
    std::shared_ptr<NetHandlerCore> m_core;
};

// A handler that pulls data from its socket on its own schedule: after
// StartReceive, handle_stream_input is called every pull period until
// StopReceive.
class CMediaStreamReceiver : public CNetHandler {
public:
    static constexpr unsigned int kDefaultPullMs = 10;

    // Mode 0: the default period; a mode m > 0 pulls every m milliseconds.
    int SetReceiveMode(int mode);
    // First pull after delayMs; rate scales the pull frequency (1.0 = as set).
    int StartReceive(unsigned int delayMs, double rate);
    int StopReceive();

    virtual int handle_stream_input();
    virtual int handle_passive_input();
    virtual int handle_stream_write();

private:
    int m_mode = 0;
};

// Calls a procedure on a reactor thread once the socket can take more bytes,
// once per arm(). It watches a duplicate of the descriptor, so the owner's own
// registration of the socket (for reading) stays as it is. The procedure runs
// with no lock of the notifier held and may arm() again. Destroying the
// notifier waits for a call in flight on another thread, so its owner must not
// hold a lock the procedure takes while destroying it.
class CWritableNotifier : public CNetHandler {
public:
    using Proc = Ostrel::TFunction0<void>;

    explicit CWritableNotifier(const Proc& proc) : m_proc(proc) {}
    ~CWritableNotifier() override;
    // Watches fd (duplicated on the first call); 0, or -1 when it cannot.
    int arm(int fd);
    void disarm();

    int handle_output(int fd) override;
    int handle_exception(int fd) override;

private:
    Proc m_proc;
    Memory::TSharedPtr<CSock> m_dup;  // set once, on the first arm
    int m_dupOf = -1;
};

} // namespace Quorvane
} // namespace Norvi
