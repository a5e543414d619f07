#include "platform/scoped_fd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/change_watch.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "support/temp_folder.h"

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(ScopedFd, OwnsOneDescriptorUntilReleased) {
    const int first = OpenNull();
    ASSERT_GE(first, 0);
    {
        Platform::ScopedFd owner(first);
        EXPECT_TRUE(owner.Valid());
        EXPECT_EQ(owner.Get(), first);
    }
    EXPECT_FALSE(IsOpen(first));

    // Release hands the descriptor on without closing it.
    const int second = OpenNull();
    Platform::ScopedFd releasing(second);
    EXPECT_EQ(releasing.Release(), second);
    EXPECT_FALSE(releasing.Valid());
    EXPECT_TRUE(IsOpen(second));

    // A move carries it over; Reset closes the old one and keeps the new one.
    Platform::ScopedFd source(second);
    Platform::ScopedFd moved(std::move(source));
    EXPECT_FALSE(source.Valid());
    EXPECT_EQ(moved.Get(), second);
    const int third = OpenNull();
    moved.Reset(third);
    EXPECT_FALSE(IsOpen(second));
    EXPECT_TRUE(IsOpen(third));
    Platform::ScopedFd other;
    other = std::move(moved);
    EXPECT_EQ(other.Get(), third);
    EXPECT_FALSE(moved.Valid());

    // Closing keeps errno, which failure paths read afterwards.
    errno = ENOSPC;
    other.Reset();
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(IsOpen(third));
}

TEST(ScopedFd, RefusedOpensCloseWhatTheyOpened) {
    TestSupport::TempFolder made("kestrin-scoped-fd-");
    ASSERT_FALSE(made.Path().empty());
    const std::string folder = made.Path();
    const std::string fifo = folder + "/fifo";
    const std::string file = folder + "/file";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    { Platform::ScopedFd made(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }

    struct Case {
        const char* What;
        std::string Path;
        uint32_t Error;
    };
    const Case cases[] = {
        {"a folder", folder, Platform::kErrorAccessDenied},
        {"a FIFO", fifo, Platform::kErrorNotSupported},
    };
    for (const Case& c : cases) {
        const size_t before = OpenDescriptors();
        EXPECT_EQ(Platform::OpenFile(c.Path, Platform::kAccessRead, Platform::kOpenExisting), -1) << c.What;
        EXPECT_EQ(Platform::GetLastError(), c.Error) << c.What;
        EXPECT_EQ(OpenDescriptors(), before) << c.What;
    }

    // A change watch on a file: the watch descriptor was made, the watch refused.
    const size_t before = OpenDescriptors();
    EXPECT_EQ(Platform::OpenDirChangeWatch(file), -1);
    EXPECT_EQ(OpenDescriptors(), before);
}

} // namespace
