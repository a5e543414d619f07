// Test support: a pipe whose ends close with the object, to wait on and to write into.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "platform/scoped_fd.h"

namespace KestrinTest {

struct Pipe {
    Platform::ScopedFd Read, Write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        Read.Reset(fds[0]);
        Write.Reset(fds[1]);
    }
    // Puts one byte in: the read end becomes readable.
    void Put() { ASSERT_EQ(::write(Write.Get(), "x", 1), 1); }
    // Fills the pipe until a write would block, then puts the descriptor back in blocking mode.
    void Fill() {
        const int flags = ::fcntl(Write.Get(), F_GETFL);
        ::fcntl(Write.Get(), F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(Write.Get(), block.data(), block.size()) > 0) {
        }
        // What is left is less than a page: fill it byte by byte.
        while (::write(Write.Get(), "x", 1) == 1) {
        }
        ::fcntl(Write.Get(), F_SETFL, flags);
    }
};

} // namespace KestrinTest
