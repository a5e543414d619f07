// Connected stream sockets: the interface the connection methods hand out, the handle owner and
// the descriptor of a handle taken out of a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/types.h"
#include "platform/socket.h"
#include "platform/wait.h"

namespace Network {

// Owner of one socket handle (invalid: Platform::kInvalidSocket).
class Socket {
public:
    explicit Socket(Platform::SocketHandle handle = Platform::kInvalidSocket) : m_handle(handle) {}
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Closes the handle if valid and marks it invalid.
    virtual void Close();

    Platform::SocketHandle GetHandle() const { return m_handle; }
    bool IsValid() const { return m_handle != Platform::kInvalidSocket; }
    // Hands the handle over and forgets it.
    Platform::SocketHandle Release();

protected:
    Platform::SocketHandle m_handle;
};

// A handle taken out of a socket; the destructor closes it unless it was released.
class SocketDescriptor {
public:
    virtual ~SocketDescriptor() = default;
    virtual bool IsValid() const = 0;
    virtual Platform::SocketHandle GetHandle() const = 0;
    virtual Platform::SocketHandle Release() = 0;
    virtual Platform::SocketHandle GetRawHandle() const = 0;
};

// A connected byte stream. Buffers that are not needed are passed as null with length 0. Sends and
// receives wait within their bounds: the stop and the deadline end them as Interrupt does, for
// that call alone.
class StreamSocket {
public:
    virtual ~StreamSocket() = default;
    virtual bool SetNoDelay(bool flag) = 0;
    virtual bool SetKeepAlive() = 0;
    // True when every byte of the (up to three) buffers was sent.
    virtual bool Send(const Platform::WaitBounds& bounds, const void* buffer1, uint32_t length1,
                      const void* buffer2 = nullptr, uint32_t length2 = 0, const void* buffer3 = nullptr,
                      uint32_t length3 = 0) = 0;
    // The full requested count, or in partial mode the size of the first chunk; 0 on end of
    // stream, interruption, the end of the bounds or failure.
    virtual uint64_t Receive(const Platform::WaitBounds& bounds, void* buffer1, uint32_t length1,
                             void* buffer2, uint32_t length2, bool partial) = 0;
    // Breaks off pending and later sends and receives for good.
    virtual bool Interrupt() = 0;
    virtual void ShutdownSend() = 0;
    virtual void Detach(std::vector<uint8_t>& state, std::unique_ptr<SocketDescriptor>& descriptor) = 0;
    virtual Socket& GetSocket() = 0;
    virtual int GetKind() const = 0;
};

} // namespace Network
