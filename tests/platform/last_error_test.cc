/*
 * Checks the translation of errno into Windows error codes and the per-thread slot that keeps the
 * last one. OpenError provokes real failures in a temporary folder and returns the translated
 * code, or 0 on success. The second test then sets and reads the slot from two threads.
 */
#include "platform/last_error.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/temp_folder.h"

namespace {

class TempDir : public TestSupport::TempFolder {
public:
    TempDir() : TempFolder("kestrin-le-") {}
    const std::string& path() const { return Path(); }
};

// Runs a real system call and maps its errno: the table must match what Linux actually answers.
uint32_t OpenError(const std::string& path, int flags) {
    // The mode 0600 matters only for rows with O_CREAT.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    // errno is read before any other call can change it. The path goes along because a missing
    // file and a missing parent both give ENOENT, yet need different codes.
    return Platform::ErrnoToWindows(errno, path.c_str());
}

TEST(LastError, MapsRealSystemCallFailures) {
    TempDir dir;
    const std::string file = dir.path() + "/f";
    // Makes the file that later rows reuse and that keeps the folder from being empty for rmdir.
    ASSERT_EQ(OpenError(file, O_CREAT | O_WRONLY), 0u);
    struct Case {
        const char* what;
        std::string path;
        int flags;
        uint32_t expected;
    } cases[] = {
        {"missing file in existing folder", dir.path() + "/nope", O_RDONLY, Platform::kErrorFileNotFound},
        {"missing parent folder", dir.path() + "/nodir/nope", O_RDONLY, Platform::kErrorPathNotFound},
        {"file used as a folder", file + "/x", O_RDONLY, Platform::kErrorPathNotFound},
        {"exclusive create of an existing file", file, O_CREAT | O_EXCL | O_WRONLY,
         Platform::kErrorFileExists},
        {"folder opened for writing", dir.path(), O_WRONLY, Platform::kErrorDirectory},
    };
    for (const auto& c : cases) EXPECT_EQ(OpenError(c.path, c.flags), c.expected) << c.what;

    EXPECT_EQ(::rmdir(dir.path().c_str()), -1);
    EXPECT_EQ(Platform::ErrnoToWindows(errno), Platform::kErrorDirNotEmpty);
}

TEST(LastError, IsPerThread) {
    Platform::SetLastError(Platform::kErrorAccessDenied);
    // Starts at a value other than 0, so the 0 expected below must have been read by the thread.
    uint32_t seenInOther = 1234;
    std::thread([&] {
        seenInOther = Platform::GetLastError();
        Platform::SetLastError(Platform::kErrorDiskFull);
    }).join();
    EXPECT_EQ(seenInOther, 0u);
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorAccessDenied);
    // The call both returns the translated code and stores it, as the next line confirms.
    EXPECT_EQ(Platform::SetLastErrorFromErrno(ENOSPC), Platform::kErrorDiskFull);
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorDiskFull);
}

} // namespace
