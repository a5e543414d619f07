// The owner of one file descriptor: it closes the descriptor when it goes out of scope (on every
// way out, failures included) unless the descriptor was released to another owner.
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace Platform {

class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) noexcept : m_fd(fd) {}
    ScopedFd(ScopedFd&& other) noexcept : m_fd(other.Release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd() { Reset(); }

    int Get() const noexcept { return m_fd; }
    bool Valid() const noexcept { return m_fd >= 0; }
    // Gives the descriptor up without closing it; the owner then holds none.
    int Release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, and holds `fd`. errno is the same after as before, so a
    // failure path may read it after the descriptor is gone.
    void Reset(int fd = -1) noexcept {
        if (m_fd >= 0 && m_fd != fd) {
            const int saved = errno;
            ::close(m_fd);
            errno = saved;
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

} // namespace Platform
