/*
 * Implements TCP sockets whose waiting sends and receives can be broken off by a signal, and holds
 * up process exit until the last of them is gone. Each socket enters the registry in its
 * constructor and leaves it in its destructor. Its one interrupt event is passed to both sends and
 * receives, so Interrupt reaches either direction. Callers see failure, timeout and interruption
 * alike, as false or 0; only failures are traced.
 */
#include "net/interruptible_socket.h"

#include <condition_variable>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>

#include "core/trace.h"
#include "net/net_errors.h"
#include "net/socket_address.h"
#include "platform/std_mutex.h"

namespace Network {
namespace {

// Process-wide set of live sockets; its destructor (at exit) waits until the set is empty.
class LiveSocketRegistry {
public:
    // Runs during static destruction, so a socket that is never destroyed keeps the process from
    // exiting.
    ~LiveSocketRegistry() { WaitForLiveSockets(); }
    // Waits until every socket has gone.
    void WaitForLiveSockets() {
        Platform::StdMutexLock lock(m_mutex);
        while (!m_sockets.empty()) lock.Wait(m_empty);
    }
    void Register(const InterruptibleSocket* s) {
        Platform::StdMutexLock lock(m_mutex);
        m_sockets.insert(s);
    }
    void Unregister(const InterruptibleSocket* s) {
        Platform::StdMutexLock lock(m_mutex);
        m_sockets.erase(s);
        // Notifying under the lock keeps the waiter from returning, and the condition variable
        // from being destroyed, before the notification is done.
        if (m_sockets.empty()) m_empty.notify_all();
    }
    std::size_t Count() {
        Platform::StdMutexLock lock(m_mutex);
        return m_sockets.size();
    }

private:
    Platform::StdMutex m_mutex;
    std::condition_variable m_empty;
    std::set<const InterruptibleSocket*> m_sockets GUARDED_BY(m_mutex);
};

// A function-local static is built on first use, so it is ready even if another file's static
// initialisation asks for it first.
LiveSocketRegistry& Registry() {
    static LiveSocketRegistry registry;
    return registry;
}
// Made during static initialisation, before any socket can exist.
[[maybe_unused]] const LiveSocketRegistry& g_registryAtStart = Registry();

void TraceSocketFailure(int err) {
    Common::Error error(TRACE_LOCATION, kErrorSocketIo);
    error.AddWindowsError(Platform::ErrnoToSocketError(err));
    Common::TraceError(Common::kTraceDebug, error);
}

// Owns a handle taken out of a socket and closes it on destruction, unless Release has passed it
// on; GetHandle and GetRawHandle only lend it.
class SocketDescriptorDefault final : public SocketDescriptor, public Common::NonCopyable {
public:
    explicit SocketDescriptorDefault(Platform::SocketHandle handle) : m_handle(handle) {}
    ~SocketDescriptorDefault() override { Platform::CloseSocket(m_handle); }
    bool IsValid() const override { return m_handle != Platform::kInvalidSocket; }
    Platform::SocketHandle GetHandle() const override { return m_handle; }
    Platform::SocketHandle Release() override {
        const auto h = m_handle;
        m_handle = Platform::kInvalidSocket;
        return h;
    }
    Platform::SocketHandle GetRawHandle() const override { return m_handle; }

private:
    Platform::SocketHandle m_handle;
};

class InterruptibleSocketImpl final : public Socket, public InterruptibleSocket {
public:
    explicit InterruptibleSocketImpl(Platform::SocketHandle handle) : Socket(handle) {
        InitSocketLibrary();
        // Turns off the delay TCP puts on small writes, so short messages are not held back
        // waiting for an acknowledgement.
        if (IsValid()) SetNoDelay(true);
        RegisterLiveSocket(this);
    }
    ~InterruptibleSocketImpl() override {
        UnregisterLiveSocket(this);
        Close();
    }

    bool SetNoDelay(bool flag) override {
        if (!IsValid()) return false;
        const int on = flag ? 1 : 0;
        return ::setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }
    bool SetKeepAlive() override {
        const int on = 1;
        return ::setsockopt(m_handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    }

    bool Send(const Platform::WaitBounds& bounds, const void* b1, uint32_t l1, const void* b2, uint32_t l2,
              const void* b3, uint32_t l3) override {
        iovec iov[3] = {
            {const_cast<void*>(b1), l1}, {const_cast<void*>(b2), l2}, {const_cast<void*>(b3), l3}};
        // The count comes from the pointers, then trailing empty buffers are dropped: lengths 5
        // and 0 with no third buffer go from 2 to 1. An empty buffer in the middle stays, as
        // lengths 5, 0 and 7 still need all three entries.
        int count = b3 != nullptr ? 3 : (b2 != nullptr ? 2 : 1);
        while (count > 0 && iov[count - 1].iov_len == 0) --count;
        // Comes before the validity test, so sending nothing succeeds even on a closed socket.
        if (count == 0) return true;
        if (!IsValid()) return false;
        const auto r = Platform::SendAll(m_handle, iov, count, m_interrupt, bounds);
        if (r.status == Platform::IoStatus::Failed) {
            TraceSocketFailure(r.error);
            return false;
        }
        // False does not tell how much had gone out, so the caller cannot assume that nothing was
        // sent.
        return r.status == Platform::IoStatus::Done;
    }

    // An answer of 0 can mean end of stream, timeout, interruption, failure, an invalid socket or
    // no room in the buffers; the caller cannot tell them apart here.
    uint64_t Receive(const Platform::WaitBounds& bounds, void* b1, uint32_t l1, void* b2, uint32_t l2,
                     bool partial) override {
        if (!IsValid()) return 0;
        iovec iov[2] = {{b1, l1}, {b2, l2}};
        const int count = l2 != 0 ? 2 : 1;
        // The sum is made in 64 bits because two lengths of 0x80000000 would wrap to 0 in 32.
        if (static_cast<uint64_t>(l1) + l2 == 0) return 0;
        const auto r = Platform::ReceiveSome(m_handle, iov, count, partial, m_interrupt, bounds);
        switch (r.status) {
        case Platform::IoStatus::Done: return r.bytes;
        case Platform::IoStatus::Failed: TraceSocketFailure(r.error); return 0;
        case Platform::IoStatus::Closed: // end of stream answers 0, even after some data
        case Platform::IoStatus::Interrupted:
        case Platform::IoStatus::TimedOut: return 0;
        }
        return 0;
    }

    // Only signals the event and leaves the handle open; nothing in this class clears the event
    // again.
    bool Interrupt() override {
        m_interrupt.Signal();
        return true;
    }
    // Ends the sending direction only: the peer reads end of stream, while this side can still
    // receive.
    void ShutdownSend() override {
        if (IsValid()) ::shutdown(m_handle, SHUT_WR);
    }
    // Hands the open handle to the descriptor, which closes it from then on. This object stays
    // registered until it is destroyed, but its handle is invalid, so Receive answers 0 and a Send
    // with data answers false.
    void Detach(std::vector<uint8_t>& state, std::unique_ptr<SocketDescriptor>& descriptor) override {
        state.assign(1, 0x02);
        descriptor = std::make_unique<SocketDescriptorDefault>(Socket::Release());
    }
    Socket& GetSocket() override { return *this; }
    int GetKind() const override { return 2; }

private:
    Platform::PollableEvent m_interrupt;
};

} // namespace

Socket::~Socket() { Platform::CloseSocket(m_handle); }

// Marking the handle invalid keeps the destructor from closing the same number again, which the
// system may have given to another file by then.
void Socket::Close() {
    Platform::CloseSocket(m_handle);
    m_handle = Platform::kInvalidSocket;
}

// Gives up ownership without closing: the caller must close the handle it gets.
Platform::SocketHandle Socket::Release() {
    const auto h = m_handle;
    m_handle = Platform::kInvalidSocket;
    return h;
}

// The new socket takes ownership of the handle. An invalid one is accepted too and still counts as
// live.
std::unique_ptr<InterruptibleSocket> MakeInterruptibleSocket(Platform::SocketHandle handle) {
    return std::make_unique<InterruptibleSocketImpl>(handle);
}

void RegisterLiveSocket(const InterruptibleSocket* socket) { Registry().Register(socket); }
void UnregisterLiveSocket(const InterruptibleSocket* socket) { Registry().Unregister(socket); }
// A snapshot: other threads may add or remove sockets as soon as the lock is released.
std::size_t CountLiveSockets() { return Registry().Count(); }

} // namespace Network
