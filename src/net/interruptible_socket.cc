#include "net/interruptible_socket.h"

#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>

#include "core/trace.h"
#include "net/net_errors.h"
#include "net/socket_address.h"

namespace Network {
namespace {

// Process-wide set of live sockets; its destructor (at exit) waits until the set is empty.
class LiveSocketRegistry {
public:
    ~LiveSocketRegistry() {
        std::unique_lock lock(mutex_);
        empty_.wait(lock, [this] { return sockets_.empty(); });
    }
    void Register(const InterruptibleSocket* s) {
        std::lock_guard lock(mutex_);
        sockets_.insert(s);
    }
    void Unregister(const InterruptibleSocket* s) {
        std::lock_guard lock(mutex_);
        sockets_.erase(s);
        if (sockets_.empty()) empty_.notify_all();
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return sockets_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable empty_;
    std::set<const InterruptibleSocket*> sockets_;
};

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

class SocketDescriptorDefault final : public SocketDescriptor, public Common::NonCopyable {
public:
    explicit SocketDescriptorDefault(Platform::SocketHandle handle) : handle_(handle) {}
    ~SocketDescriptorDefault() override { Platform::CloseSocket(handle_); }
    bool IsValid() const override { return handle_ != Platform::kInvalidSocket; }
    Platform::SocketHandle GetHandle() const override { return handle_; }
    Platform::SocketHandle Release() override {
        const auto h = handle_;
        handle_ = Platform::kInvalidSocket;
        return h;
    }
    Platform::SocketHandle GetRawHandle() const override { return handle_; }

private:
    Platform::SocketHandle handle_;
};

class InterruptibleSocketImpl final : public Socket, public InterruptibleSocket {
public:
    explicit InterruptibleSocketImpl(Platform::SocketHandle handle) : Socket(handle) {
        InitSocketLibrary();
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
        return ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }
    bool SetKeepAlive() override {
        const int on = 1;
        return ::setsockopt(handle_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    }

    bool Send(const void* b1, uint32_t l1, const void* b2, uint32_t l2, const void* b3, uint32_t l3) override {
        iovec iov[3] = {{const_cast<void*>(b1), l1}, {const_cast<void*>(b2), l2}, {const_cast<void*>(b3), l3}};
        int count = b3 != nullptr ? 3 : (b2 != nullptr ? 2 : 1);
        while (count > 0 && iov[count - 1].iov_len == 0) --count;
        if (count == 0) return true;
        if (!IsValid()) return false;
        const auto r = Platform::SendAll(handle_, iov, count, interrupt_);
        if (r.status == Platform::IoStatus::Failed) {
            TraceSocketFailure(r.error);
            return false;
        }
        return r.status == Platform::IoStatus::Done;
    }

    uint64_t Receive(void* b1, uint32_t l1, void* b2, uint32_t l2, bool partial) override {
        if (!IsValid()) return 0;
        iovec iov[2] = {{b1, l1}, {b2, l2}};
        const int count = l2 != 0 ? 2 : 1;
        if (static_cast<uint64_t>(l1) + l2 == 0) return 0;
        const auto r = Platform::ReceiveSome(handle_, iov, count, partial, interrupt_);
        switch (r.status) {
        case Platform::IoStatus::Done: return r.bytes;
        case Platform::IoStatus::Failed: TraceSocketFailure(r.error); return 0;
        case Platform::IoStatus::Closed: // end of stream answers 0, even after some data
        case Platform::IoStatus::Interrupted: return 0;
        }
        return 0;
    }

    bool Interrupt() override {
        interrupt_.Signal();
        return true;
    }
    void ShutdownSend() override {
        if (IsValid()) ::shutdown(handle_, SHUT_WR);
    }
    void Detach(std::vector<uint8_t>& state, std::unique_ptr<SocketDescriptor>& descriptor) override {
        state.assign(1, 0x02);
        descriptor = std::make_unique<SocketDescriptorDefault>(Socket::Release());
    }
    Socket& GetSocket() override { return *this; }
    int GetKind() const override { return 2; }

private:
    Platform::InterruptEvent interrupt_;
};

} // namespace

Socket::~Socket() {
    Platform::CloseSocket(handle_);
}

void Socket::Close() {
    Platform::CloseSocket(handle_);
    handle_ = Platform::kInvalidSocket;
}

Platform::SocketHandle Socket::Release() {
    const auto h = handle_;
    handle_ = Platform::kInvalidSocket;
    return h;
}

std::unique_ptr<InterruptibleSocket> MakeInterruptibleSocket(Platform::SocketHandle handle) {
    return std::make_unique<InterruptibleSocketImpl>(handle);
}

void RegisterLiveSocket(const InterruptibleSocket* socket) { Registry().Register(socket); }
void UnregisterLiveSocket(const InterruptibleSocket* socket) { Registry().Unregister(socket); }
std::size_t CountLiveSockets() { return Registry().Count(); }

} // namespace Network
