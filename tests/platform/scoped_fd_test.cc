#include "platform/scoped_fd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/change_watch.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "support/descriptors.h"
#include "support/temp_folder.h"

namespace {

// Files of the test's own folder, each opened once: a descriptor is open while its number still
// stands for its file (a number closed may be taken again at once by another thread's open).
class OwnFiles {
public:
    OwnFiles() : m_folder("kestrin-scoped-fd-") {}
    // Opens a new file of the folder.
    int Open() {
        const std::string path = m_folder.Path() + "/" + std::to_string(++m_made);
        const int fd = ::open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
        if (fd >= 0) m_paths[fd] = TestSupport::DescriptorObject(fd);
        return fd;
    }
    bool IsOpen(int fd) const {
        const auto path = m_paths.find(fd);
        return path != m_paths.end() && TestSupport::DescriptorObject(fd) == path->second;
    }

private:
    TestSupport::TempFolder m_folder;
    std::map<int, std::string> m_paths;
    int m_made = 0;
};

TEST(ScopedFd, OwnsOneDescriptorUntilReleased) {
    OwnFiles files;
    const auto IsOpen = [&files](int fd) { return files.IsOpen(fd); };
    const int first = files.Open();
    ASSERT_GE(first, 0);
    {
        Platform::ScopedFd owner(first);
        EXPECT_TRUE(owner.Valid());
        EXPECT_EQ(owner.Get(), first);
    }
    EXPECT_FALSE(IsOpen(first));

    // Release hands the descriptor on without closing it.
    const int second = files.Open();
    Platform::ScopedFd releasing(second);
    EXPECT_EQ(releasing.Release(), second);
    EXPECT_FALSE(releasing.Valid());
    EXPECT_TRUE(IsOpen(second));

    // A move carries it over; Reset closes the old one and keeps the new one.
    Platform::ScopedFd source(second);
    Platform::ScopedFd moved(std::move(source));
    EXPECT_FALSE(source.Valid());
    EXPECT_EQ(moved.Get(), second);
    const int third = files.Open();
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
    // What stands in the folder is the test's own: no other thread opens it.
    for (const Case& c : cases) {
        const TestSupport::DescriptorsOpened opened(TestSupport::Under(folder));
        EXPECT_EQ(Platform::OpenFile(c.Path, Platform::kAccessRead, Platform::kOpenExisting), -1) << c.What;
        EXPECT_EQ(Platform::GetLastError(), c.Error) << c.What;
        EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{}) << c.What;
    }

    // A change watch on a file is refused.
    const TestSupport::DescriptorsOpened opened(TestSupport::Under(folder));
    EXPECT_EQ(Platform::OpenDirChangeWatch(file), -1);
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
}

} // namespace
