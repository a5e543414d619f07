#include "logging/standard_services.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/sync/event.h"
#include "logging/control.h"
#include "logging/file_folder_backend.h"
#include "logging/gate_backend.h"
#include "logging/log_scope_backend.h"
#include "logging/log_writers.h"
#include "logging/logging_thread.h"
#include "logging/self_trace.h"
#include "logging/sender_check.h"
#include "logging/txt_writer.h"
#include "logging/udp.h"
#include "platform/wait.h"

namespace Logging {

struct StandardServices::Worker {
    ChannelControl* manager = nullptr;
    StandardServices* services = nullptr;
    bool controlPipe = false;
    bool listener = false;
    uint16_t minPort = 0;
    uint16_t maxPort = 0;
    UDPSocket internal;
    UDPSocket netListener;
    ControlEndpoint control;
    // Asked when the worker is joined; ends the loop even when the "exit" datagram was lost.
    Platform::PollableEvent stop;
    Thread* thread = nullptr;
    Common::Event ready;
};

namespace {

bool Ready(const pollfd& fd) { return (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0; }

bool IsLoopback(const sockaddr_in& sender) { return sender.sin_addr.s_addr == htonl(INADDR_LOOPBACK); }

} // namespace

StandardServices& StandardServices::Instance() {
    // Never destroyed, like the manager it serves.
    static StandardServices* instance = new StandardServices();
    RegisterForkHandlers();
    return *instance;
}

StandardServices::StandardServices() = default;

bool StandardServices::StartWorker(ChannelControl& manager, bool controlPipe, bool listener) {
    Platform::StdMutexLock guard(m_lock);
    if (m_worker != nullptr) return false;
    auto worker = std::make_unique<Worker>();
    worker->manager = &manager;
    worker->services = this;
    worker->controlPipe = controlPipe;
    worker->listener = listener;
    worker->minPort = manager.MinPort();
    worker->maxPort = manager.MaxPort();
    if (worker->internal.Bind(worker->minPort, worker->maxPort) == 0) return false;
    if (!worker->stop.Valid()) return false;
    worker->thread = Thread::Start(&StandardServices::WorkerThread, worker.get());
    if (worker->thread == nullptr) return false;
    worker->ready.Wait();
    m_worker = std::move(worker);
    return true;
}

void StandardServices::SignalWorkerExit(ChannelControl&) {
    Platform::StdMutexLock guard(m_lock);
    if (m_worker == nullptr) return;
    static const char kExit[] = "exit";
    m_worker->internal.SendToSelf(kExit, sizeof kExit);
}

void StandardServices::JoinWorker(ChannelControl&) {
    std::unique_ptr<Worker> worker;
    {
        Platform::StdMutexLock guard(m_lock);
        worker.swap(m_worker);
    }
    if (worker == nullptr) return;
    worker->stop.Signal();
    Thread::Join(worker->thread);
    worker.reset();
    m_redirector.Stop();
}

void StandardServices::StopBackgroundWork() { TxtWriter::StopCompression(); }

void StandardServices::RunCommands(ChannelControl& manager, const std::string& commands) {
    RunEnvCommands(manager, commands);
}

bool StandardServices::Redirect(LogRecord& record) {
    const std::shared_ptr<GateBackend> gate = m_redirector.Acquire();
    if (gate == nullptr) return false;
    BackendLockHold lock(gate->Lock());
    gate->Write(record);
    return true;
}

std::unique_ptr<Backend> StandardServices::MakeBackend(ChannelControl& manager, uint32_t type,
                                                       const std::string& logFolder, uint16_t minPort,
                                                       uint16_t maxPort) {
    switch (type) {
    case LOG_TYPE_GATE: return std::make_unique<GateBackend>(manager, minPort, maxPort);
    case LOG_TYPE_LOGSCOPE: return std::make_unique<LogScopeBackend>(logFolder, &MakeLogWriter);
    case LOG_TYPE_FILEFOLDER: return std::make_unique<FileFolderBackend>(logFolder);
    default: return nullptr;
    }
}

uint16_t StandardServices::InternalPort() const {
    Platform::StdMutexLock guard(m_lock);
    return m_worker != nullptr ? m_worker->internal.GetPort() : 0;
}

uint16_t StandardServices::ListenerPort() const {
    Platform::StdMutexLock guard(m_lock);
    return m_worker != nullptr ? m_worker->netListener.GetPort() : 0;
}

std::string StandardServices::ControlPath() const {
    Platform::StdMutexLock guard(m_lock);
    return m_worker != nullptr ? m_worker->control.Path() : std::string();
}

// Takes the worker's lock and leaves it held for UnlockAfterFork, a lock held across functions
// that the analysis cannot follow.
bool StandardServices::LockForFork(bool last) NO_THREAD_SAFETY_ANALYSIS {
    m_lock.Lock();
    LogScopeBackend::PrepareFork(last);
    if (TxtWriter::PrepareFork(last)) return true;
    LogScopeBackend::ParentAfterFork();
    m_lock.Unlock();
    return false;
}

// Takes the redirector's lock and leaves it held for ReleaseRedirectorAfterFork, a lock held across
// functions that the analysis cannot follow.
bool StandardServices::HoldRedirectorForFork(bool last) NO_THREAD_SAFETY_ANALYSIS {
    m_redirector.Lock();
    if (m_redirector.TryHoldGate(last)) return true;
    m_redirector.Unlock();
    return false;
}

// Leaves the lock HoldRedirectorForFork took (see there).
void StandardServices::ReleaseRedirectorAfterFork(bool child) NO_THREAD_SAFETY_ANALYSIS {
    m_redirector.ReleaseGate(child);
    m_redirector.Unlock();
}

// Leaves the lock LockForFork took (see there).
void StandardServices::UnlockAfterFork(bool child) NO_THREAD_SAFETY_ANALYSIS {
    if (!child) {
        TxtWriter::ParentAfterFork();
        LogScopeBackend::ParentAfterFork();
        m_lock.Unlock();
        return;
    }
    TxtWriter::ChildAfterFork();
    LogScopeBackend::ChildAfterFork();
    // The worker thread lives on in the parent only. The child closes its copies of the
    // worker's descriptors and never signals, joins or destroys it: its "exit" datagram and its
    // stop event would end the parent's worker, and its control endpoint's path is the parent's.
    if (Worker* worker = m_worker.release()) {
        for (const int fd : {worker->internal.Descriptor(), worker->netListener.Descriptor(),
                             worker->control.Descriptor(), worker->stop.Descriptor()}) {
            if (fd != -1) ::close(fd);
        }
    }
    m_lock.Unlock();
}

void StandardServices::WorkerThread(void* argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    ChannelControl& manager = *worker.manager;
    if (manager.IsShuttingDown()) {
        worker.ready.Set();
        return;
    }
    SelfTraceFormat("Worker thread started. NetListener=%s ControlPipe=%s", worker.listener ? "yes" : "no",
                    worker.controlPipe ? "yes" : "no");
    bool listening = false;
    if (worker.listener) {
        if (worker.netListener.Bind(worker.minPort, worker.maxPort) == 0) {
            SelfTraceFormat("Unable to bind to a port in range %i-%i", worker.minPort, worker.maxPort);
        } else {
            listening = true;
            worker.services->m_redirector.Start(manager, worker.minPort, worker.maxPort,
                                                worker.netListener.GetPort());
        }
    }
    if (worker.controlPipe) worker.control.Open(manager.ControlPipeName());
    worker.ready.Set();

    std::vector<uint8_t> buffer(kListenerBufferSize);
    // Another user's process may bind a port of the range too: its datagrams are dropped.
    SenderCheck senders(::geteuid());
    // One datagram of the listener: a record or a request of a process of this user, delivered.
    const auto serveDatagram = [&] {
        sockaddr_in sender{};
        const size_t got = worker.netListener.GetReceived(buffer.data(), buffer.size(), sender);
        const uint16_t port = ntohs(sender.sin_port);
        if (got == 0) return;
        if (!IsLoopback(sender) || port < worker.minPort || port >= worker.maxPort) {
            SelfTraceFormat("NetReceive: datagram from port %u ignored", port);
            return;
        }
        const SenderCheck::Verdict verdict = senders.Check(port);
        if (verdict != SenderCheck::Verdict::kAccepted) {
            if (verdict == SenderCheck::Verdict::kRefused)
                SelfTraceFormat("NetReceive: datagrams from port %u of another user refused", port);
            return;
        }
        NetDeliver(manager, worker.netListener, sender, buffer.data(), got);
    };
    for (;;) {
        pollfd fds[3] = {worker.internal.StartReceive(),
                         worker.netListener.StartReceive(),
                         {worker.control.Descriptor(), POLLIN, 0}};
        if (Platform::Wait(fds, Platform::WaitBounds(worker.stop, Platform::Deadline::Never())) !=
            Platform::WaitResult::Ready)
            break;
        if (manager.IsShuttingDown() && !Ready(fds[0])) break;
        // Every source that is ready is served once a round, one datagram or one conversation
        // each: datagrams that keep coming (records of busy processes, or anyone's flood) never
        // keep the control endpoint waiting, nor a conversation the listener.
        sockaddr_in sender{};
        if (Ready(fds[0])) {
            const size_t got = worker.internal.GetReceived(buffer.data(), buffer.size(), sender);
            // "exit" counts only from this socket itself: no other process can hold its port.
            if (got >= 5 && ::strnlen(reinterpret_cast<const char*>(buffer.data()), got) == 4 &&
                std::memcmp(buffer.data(), "exit", 4) == 0 && IsLoopback(sender) &&
                ntohs(sender.sin_port) == worker.internal.GetPort()) {
                break;
            }
        }
        if (Ready(fds[1])) serveDatagram();
        if (Ready(fds[2])) worker.control.ServeControlPipe(manager, worker.stop);
    }
    if (listening) worker.services->m_redirector.Stop();
    worker.control.Close();
    worker.netListener.Close();
}

} // namespace Logging
