// Unbuffered files: the directory's sector size, whole-sector reads and writes past the cache,
// the refusal of requests that are not whole sectors, and of files the file system cannot serve
// unbuffered.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "file/file_errors.h"
#include "file/ioctl_codes.h"
#include "file/local_dir.h"
#include "file/local_file.h"
#include "file/path_codec.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kInvalidParameterReason = 0x80070057; // ERROR_INVALID_PARAMETER as an HRESULT
constexpr uint32_t kNotSupportedReason = 0x80070032;     // ERROR_NOT_SUPPORTED as an HRESULT

// The folders a private test folder may be made in: the temporary folder first.
std::vector<std::string> CandidateBases() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    std::vector<std::string> bases;
    if (!ec) bases.push_back(temp.string());
    for (const char* other : {"/var/tmp", "/dev/shm"}) {
        if (std::find(bases.begin(), bases.end(), other) == bases.end()) bases.emplace_back(other);
    }
    return bases;
}

std::string MakeFolderIn(const std::string& base) {
    std::string path = base + "/kestrin-nocache-XXXXXX";
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

// What the kernel says of direct I/O of a new file in `folder`: opened with O_DIRECT at all, and
// the alignments it states (0 when it states none).
struct DirectIo {
    bool opens = false;
    uint32_t offsetAlign = 0;
    uint32_t memoryAlign = 0;
};

DirectIo ProbeDirectIo(const std::string& folder) {
    DirectIo probe;
    const std::string path = folder + "/probe";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Where the open refuses the flag, the file may still have been made.
        ::unlink(path.c_str());
        return probe;
    }
    probe.opens = true;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) != 0) {
        probe.offsetAlign = sx.stx_dio_offset_align;
        probe.memoryAlign = sx.stx_dio_mem_align;
    }
    ::close(fd);
    ::unlink(path.c_str());
    return probe;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<unsigned char[], FreeDeleter>;

// `size` bytes at an address that is a multiple of `alignment`, filled with `fill`.
AlignedBuffer MakeBuffer(std::size_t alignment, std::size_t size, unsigned char fill) {
    void* p = nullptr;
    if (::posix_memalign(&p, alignment, size) != 0) return nullptr;
    std::fill_n(static_cast<unsigned char*>(p), size, fill);
    return AlignedBuffer(static_cast<unsigned char*>(p));
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private folder on a file system that states the alignment its direct I/O needs (found at run
// time: the temporary folder may be one that does not), opened as a local directory, with its
// unbuffered facet and sector size.
class NoCacheFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& base : CandidateBases()) {
            m_path = MakeFolderIn(base);
            if (m_path.empty()) continue;
            m_kernel = ProbeDirectIo(m_path);
            if (m_kernel.offsetAlign != 0) break;
            file_test::RemoveTempFolder(m_path);
            m_path.clear();
        }
        if (m_path.empty())
            GTEST_SKIP() << "no folder here lies on a file system that states its direct I/O alignment";
        m_root = CreateRootDir();
        m_dir.reset(m_root->OpenDir(NativeToWidePath(m_path).c_str()));
        ASSERT_TRUE(m_dir);
        ioctl_nocache_dir r;
        m_dir->IOCTL(&r);
        ASSERT_TRUE(m_dir->TakeError().IsSuccess());
        ASSERT_NE(r.dir, nullptr);
        m_nocache = r.dir;
        m_sector = m_nocache->GetSectorSize();
    }
    void TearDown() override { file_test::RemoveTempFolder(m_path); }

    std::string P(const std::string& name) const { return m_path + "/" + name; }

    std::unique_ptr<rio_file> Open(const Common::WChar* name, uint32_t mode) {
        std::unique_ptr<rio_file> file(m_nocache->OpenNoCache(name, mode, false));
        EXPECT_TRUE(file) << "refused with " << std::hex << m_dir->LastError().GetCode();
        EXPECT_TRUE(m_dir->TakeError().IsSuccess());
        return file;
    }

    // Writes `sectors` sectors of `fill` to `name` through an ordinary descriptor.
    void Fill(const std::string& name, std::size_t sectors, char fill) {
        std::ofstream(P(name), std::ios::binary | std::ios::trunc) << std::string(sectors * m_sector, fill);
    }

    std::string m_path;
    DirectIo m_kernel;
    std::unique_ptr<rio_dir> m_root;
    std::unique_ptr<rio_dir> m_dir;
    nocache_dir* m_nocache = nullptr;
    uint32_t m_sector = 0;
};

// The sector is the unit the kernel asks direct I/O of this folder's files to align to.
TEST_F(NoCacheFileTest, SectorSizeMeetsTheKernelsAlignment) {
    ASSERT_NE(m_sector, 0u);
    EXPECT_EQ(m_sector % m_kernel.offsetAlign, 0u) << m_sector << " against " << m_kernel.offsetAlign;
    EXPECT_EQ(m_sector % m_kernel.memoryAlign, 0u) << m_sector << " against " << m_kernel.memoryAlign;
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    // On a block device it is the device's own sector: no coarser than the kernel asks.
    if (::major(st.st_dev) != 0) {
        EXPECT_EQ(m_sector, m_kernel.offsetAlign);
    }
    // Asking again gives the same, and leaves the directory's last error alone.
    m_dir->IOCTL(nullptr);
    EXPECT_EQ(m_nocache->GetSectorSize(), m_sector);
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::NotSupported);
}

TEST_F(NoCacheFileTest, AlignedBlocksWrittenAndReadBack) {
    std::unique_ptr<rio_file> file = Open(u"data", 0);
    ASSERT_TRUE(file);
    // Opened past the cache, not a buffered file in its place.
    auto* local = dynamic_cast<win32_nocache_file*>(file.get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->SectorSize(), m_sector);
    EXPECT_NE(::fcntl(local->Descriptor(), F_GETFL) & O_DIRECT, 0);
    EXPECT_EQ(::fcntl(local->Descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(::stat(P("data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::size_t size = 4 * m_sector;
    AlignedBuffer out = MakeBuffer(m_sector, size, 0);
    ASSERT_TRUE(out);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + i / m_sector);
    uint64_t count = 0;
    file->Write(out.get(), size, count);
    ASSERT_TRUE(file->TakeError().IsSuccess());
    EXPECT_EQ(count, size);
    EXPECT_EQ(file->Size(), size);
    EXPECT_EQ(Contents(P("data")), std::string(reinterpret_cast<char*>(out.get()), size));

    AlignedBuffer in = MakeBuffer(m_sector, size, 0xEE);
    ASSERT_TRUE(in);
    file->Seek(0);
    file->Read(in.get(), size, count);
    ASSERT_TRUE(file->TakeError().IsSuccess());
    EXPECT_EQ(count, size);
    EXPECT_TRUE(std::equal(in.get(), in.get() + size, out.get()));

    // Past the end: what is there, then nothing, without an error.
    file->Seek(3 * m_sector);
    file->Read(in.get(), 2 * m_sector, count);
    EXPECT_EQ(count, m_sector);
    EXPECT_TRUE(std::equal(in.get(), in.get() + m_sector, out.get() + 3 * m_sector));
    file->Read(in.get(), m_sector, count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(file->TakeError().IsSuccess());

    // Opened again: mode 1 and 2 keep the data, mode 0 empties the file.
    file.reset();
    for (uint32_t mode : {1u, 2u}) {
        std::unique_ptr<rio_file> again = Open(u"data", mode);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->Size(), size) << mode;
    }
    std::unique_ptr<rio_file> emptied = Open(u"data", 0);
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->Size(), 0u);
    // Mode 2 makes a file that is missing.
    std::unique_ptr<rio_file> made = Open(u"new", 2);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::exists(P("new")));
}

// A request that is not whole sectors, at a whole-sector position, from a whole-sector address,
// is refused before anything moves; at each bound it is taken.
TEST_F(NoCacheFileTest, MisalignedRequestsAreRefused) {
    const std::size_t s = m_sector;
    struct Row {
        const char* what;
        std::size_t offset;
        std::size_t length;
        std::size_t shift; // of the buffer's address from a whole sector
        bool taken;
    } const rows[] = {
        {"all whole sectors", s, s, 0, true},
        {"buffer one sector on", s, s, s, true},
        {"two sectors", 0, 2 * s, 0, true},
        {"offset one byte on", 1, s, 0, false},
        {"offset half a sector on", s + s / 2, s, 0, false},
        {"offset one byte short", s - 1, s, 0, false},
        {"length one byte short", s, s - 1, 0, false},
        {"length one byte over", s, s + 1, 0, false},
        {"length of one byte", 0, 1, 0, false},
        {"buffer one byte on", s, s, 1, false},
        {"buffer half a sector on", s, s, s / 2, false},
    };
    const std::string before(3 * s, 'a');
    AlignedBuffer buffer = MakeBuffer(s, 4 * s, 'b');
    ASSERT_TRUE(buffer);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Writing.
        Fill("f", 3, 'a');
        std::unique_ptr<rio_file> file = Open(u"f", 1);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->Seek(static_cast<int64_t>(row.offset)), static_cast<int64_t>(row.offset));
        uint64_t count = 99;
        file->Write(buffer.get() + row.shift, row.length, count);
        Common::Error e = file->TakeError();
        std::string expected = before;
        if (row.taken) {
            EXPECT_TRUE(e.IsSuccess());
            EXPECT_EQ(count, row.length);
            expected.replace(row.offset, row.length, std::string(row.length, 'b'));
        } else {
            EXPECT_EQ(e.GetCode(), FileError::Write);
            EXPECT_STREQ(e.GetString("function"), "WriteFileNoCache");
            EXPECT_EQ(e.GetReason().GetNumber("code"), kInvalidParameterReason);
            EXPECT_EQ(count, 0u);
        }
        file.reset();
        EXPECT_EQ(Contents(P("f")), expected);

        // Reading.
        Fill("f", 3, 'a');
        file = Open(u"f", 1);
        ASSERT_TRUE(file);
        file->Seek(static_cast<int64_t>(row.offset));
        std::fill_n(buffer.get(), 4 * s, 'b');
        file->Read(buffer.get() + row.shift, row.length, count);
        e = file->TakeError();
        if (row.taken) {
            EXPECT_TRUE(e.IsSuccess());
            EXPECT_EQ(count, row.length);
            EXPECT_EQ(std::count(buffer.get() + row.shift, buffer.get() + row.shift + row.length, 'a'),
                      static_cast<std::ptrdiff_t>(row.length));
        } else {
            EXPECT_EQ(e.GetCode(), FileError::Read);
            EXPECT_EQ(e.GetReason().GetNumber("code"), kInvalidParameterReason);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(std::count(buffer.get(), buffer.get() + 4 * s, 'b'),
                      static_cast<std::ptrdiff_t>(4 * s));
        }
        std::fill_n(buffer.get(), 4 * s, 'b');
    }

    // A refusal stays until it is taken; then whole sectors go again.
    Fill("f", 3, 'a');
    std::unique_ptr<rio_file> file = Open(u"f", 1);
    ASSERT_TRUE(file);
    file->Write(buffer.get() + 1, s);
    ASSERT_TRUE(file->HasError());
    uint64_t count = 0;
    file->Write(buffer.get(), s, count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file->TakeError().GetCode(), FileError::Write);
    file->Write(buffer.get(), s, count);
    EXPECT_TRUE(file->TakeError().IsSuccess());
    EXPECT_EQ(count, s);
}

// Opens that cannot be served leave no file behind and no descriptor open.
TEST_F(NoCacheFileTest, RefusedOpens) {
    Fill("kept", 2, 'k');
    const TestSupport::DescriptorsOpened opened(TestSupport::Under(m_path));
    struct Row {
        const char* what;
        const Common::WChar* name;
        uint32_t mode;
        uint32_t code;
    } const rows[] = {
        {"a path, not one entry", u"sub/f", 0, FileError::NotSupported},
        {"no name", u"", 0, FileError::NotSupported},
        {"the parent", u"..", 2, FileError::NotSupported},
        {"an unknown mode", u"f", 3, FileError::Open},
        {"a missing file to open", u"f", 1, FileError::NotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(m_nocache->OpenNoCache(row.name, row.mode, false), nullptr);
        const Common::Error e = m_dir->TakeError();
        EXPECT_EQ(e.GetCode(), row.code);
        if (row.mode == 3) {
            EXPECT_EQ(e.GetReason().GetNumber("code"), kInvalidParameterReason);
        }
    }
    EXPECT_FALSE(fs::exists(P("f")));
    EXPECT_FALSE(fs::exists(P("sub")));

    // Until the directory was asked for its sector size, nothing is opened.
    std::unique_ptr<rio_dir> fresh(m_root->OpenDir(NativeToWidePath(m_path).c_str()));
    ASSERT_TRUE(fresh);
    ioctl_nocache_dir r;
    fresh->IOCTL(&r);
    ASSERT_NE(r.dir, nullptr);
    EXPECT_EQ(r.dir->OpenNoCache(u"kept", 1, false), nullptr);
    EXPECT_EQ(fresh->TakeError().GetCode(), FileError::NotSupported);
    // The computer has no entries of its own.
    m_root->IOCTL(&r);
    EXPECT_EQ(r.dir->GetSectorSize(), 512u);
    EXPECT_EQ(r.dir->OpenNoCache(NativeToWidePath(P("kept")).c_str(), 1, false), nullptr);
    EXPECT_EQ(m_root->TakeError().GetCode(), FileError::NotSupported);

    // A file system asking more alignment than the sector given: the descriptor that was open is
    // closed, the file made for it removed, and an existing file is not emptied.
    const uint32_t tooFine = m_kernel.offsetAlign / 2;
    if (tooFine != 0) {
        for (uint32_t disposition : {Platform::kCreateAlways, Platform::kOpenAlways}) {
            EXPECT_EQ(Platform::OpenUnbufferedFile(P("f"), disposition, tooFine), -1);
            EXPECT_EQ(Platform::GetLastError(), Platform::kErrorNotSupported);
            EXPECT_FALSE(fs::exists(P("f")));
        }
        EXPECT_EQ(Platform::OpenUnbufferedFile(P("kept"), Platform::kCreateAlways, tooFine), -1);
        EXPECT_EQ(Platform::GetLastError(), Platform::kErrorNotSupported);
    }
    EXPECT_EQ(Contents(P("kept")), std::string(2 * m_sector, 'k'));
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
}

// Where a file system takes no O_DIRECT at all, the directory says so: no buffered file in the
// unbuffered one's place, nothing made, no descriptor left open.
TEST(NoCacheRefusal, FileSystemWithoutDirectIo) {
    std::string path;
    for (const std::string& base : CandidateBases()) {
        path = MakeFolderIn(base);
        if (!path.empty() && !ProbeDirectIo(path).opens) break;
        file_test::RemoveTempFolder(path);
        path.clear();
    }
    // Where every file system at hand takes the flag, a ramfs (which serves every file from the
    // cache and refuses O_DIRECT) is mounted at a private folder, in a mount namespace of this
    // process's own so that nothing else sees it.
    std::string mountPoint;
    if (path.empty() && ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        mountPoint = MakeFolderIn(CandidateBases().front());
        if (!mountPoint.empty() && ::mount("none", mountPoint.c_str(), "ramfs", 0, "mode=0700") == 0) {
            path = mountPoint + "/d";
            if (::mkdir(path.c_str(), 0700) != 0 || ProbeDirectIo(path).opens) path.clear();
        } else if (!mountPoint.empty()) {
            ::rmdir(mountPoint.c_str());
            mountPoint.clear();
        }
    }
    struct Remover {
        std::string path, mountPoint;
        ~Remover() {
            file_test::RemoveTempFolder(path);
            if (mountPoint.empty()) return;
            ::umount2(mountPoint.c_str(), MNT_DETACH);
            ::rmdir(mountPoint.c_str());
        }
    } remover{path, mountPoint};
    if (path.empty())
        GTEST_SKIP() << "every file system tried here takes O_DIRECT (tmpfs has since Linux 6.6) and no "
                        "ramfs could be mounted";
    std::unique_ptr<rio_dir> root = CreateRootDir();
    std::unique_ptr<rio_dir> dir(root->OpenDir(NativeToWidePath(path).c_str()));
    ASSERT_TRUE(dir);
    ioctl_nocache_dir r;
    dir->IOCTL(&r);
    ASSERT_NE(r.dir, nullptr);
    ASSERT_NE(r.dir->GetSectorSize(), 0u);
    std::ofstream(path + "/kept") << "buffered data";
    const TestSupport::DescriptorsOpened opened(TestSupport::Under(path));
    for (uint32_t mode : {0u, 2u}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(r.dir->OpenNoCache(u"f", mode, false), nullptr);
        const Common::Error e = dir->TakeError();
        EXPECT_EQ(e.GetCode(), FileError::NotSupported);
        EXPECT_STREQ(e.GetString("function"), mode == 0 ? "CreateFileNoCacheW" : "OpenFileW");
        EXPECT_EQ(e.GetReason().GetNumber("code"), kNotSupportedReason);
        EXPECT_FALSE(fs::exists(path + "/f"));
    }
    EXPECT_EQ(r.dir->OpenNoCache(u"kept", 0, false), nullptr);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::NotSupported);
    EXPECT_EQ(Contents(path + "/kept"), "buffered data");
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
}

// The position of an unbuffered read or write is checked against the file's sector before the
// system is asked: over a descriptor that takes any position (opened without O_DIRECT), a request
// at a position that is not a whole number of sectors is still refused, moves nothing and leaves
// the position; at whole sectors it goes through.
TEST(NoCachePosition, PositionsOffTheSectorAreRefused) {
    const TestSupport::TempFolder folder("kestrin-nocache-position-");
    ASSERT_FALSE(folder.Path().empty());
    const std::string path = folder.File("f");
    for (const uint32_t s : {512u, 4096u}) {
        struct Row {
            const char* what;
            uint64_t position;
            bool taken;
        } const rows[] = {
            {"at the start", 0, true},
            {"one sector on", s, true},
            {"two sectors on", 2 * s, true},
            {"one byte on", 1, false},
            {"one byte short of a sector", s - 1, false},
            {"one byte past a sector", s + 1, false},
            {"half a sector on", s / 2, false},
            {"half a sector past the end", 4 * s + s / 2, false},
        };
        AlignedBuffer buffer = MakeBuffer(s, s, 'w');
        ASSERT_TRUE(buffer);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(s) + ", " + row.what);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4 * s, 'a');
            const int fd = Platform::OpenFile(path, Platform::kAccessReadWrite, Platform::kOpenExisting);
            ASSERT_GE(fd, 0);
            win32_nocache_file file(fd, s);

            // Writing.
            ASSERT_EQ(file.Seek(static_cast<int64_t>(row.position)), static_cast<int64_t>(row.position));
            uint64_t count = 99;
            std::fill_n(buffer.get(), s, 'w');
            file.Write(buffer.get(), s, count);
            Common::Error e = file.TakeError();
            std::string expected(4 * s, 'a');
            if (row.taken) {
                EXPECT_TRUE(e.IsSuccess());
                EXPECT_EQ(count, s);
                if (expected.size() < row.position + s) expected.resize(row.position + s, '\0');
                expected.replace(row.position, s, std::string(s, 'w'));
                EXPECT_EQ(file.SeekRel(0), static_cast<int64_t>(row.position + s));
            } else {
                EXPECT_EQ(e.GetCode(), FileError::Write);
                EXPECT_STREQ(e.GetString("function"), "WriteFileNoCache");
                EXPECT_EQ(e.GetReason().GetNumber("code"), kInvalidParameterReason);
                EXPECT_EQ(count, 0u);
                EXPECT_EQ(file.SeekRel(0), static_cast<int64_t>(row.position));
            }
            EXPECT_TRUE(Contents(path) == expected) << "the file's contents are not what the row leaves";

            // Reading.
            ASSERT_EQ(file.Seek(static_cast<int64_t>(row.position)), static_cast<int64_t>(row.position));
            std::fill_n(buffer.get(), s, 'r');
            file.Read(buffer.get(), s, count);
            e = file.TakeError();
            if (row.taken) {
                EXPECT_TRUE(e.IsSuccess());
                EXPECT_EQ(count, s);
                EXPECT_TRUE(std::string(reinterpret_cast<char*>(buffer.get()), s) ==
                            expected.substr(row.position, s))
                    << "other bytes read than the file holds there";
            } else {
                EXPECT_EQ(e.GetCode(), FileError::Read);
                EXPECT_EQ(e.GetReason().GetNumber("code"), kInvalidParameterReason);
                EXPECT_EQ(count, 0u);
                EXPECT_EQ(std::count(buffer.get(), buffer.get() + s, 'r'), static_cast<std::ptrdiff_t>(s));
                EXPECT_EQ(file.SeekRel(0), static_cast<int64_t>(row.position));
            }
        }
    }
}

// Runs `work` in a child process that a hang cannot keep: the child is ended by SIGALRM after
// 30 seconds. Answers the child's exit code, or 128 + the signal that ended it.
int RunInChild(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::alarm(30);
        std::_Exit(work());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// A write to a medium with no room left: each form tried down to its smallest request, then
// nothing written and no error; the exact-write form reports 0x40004. Answers 0 when that holds.
int WriteToFullMedium(bool unbuffered, uint32_t sector, uint64_t size) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 10;
    std::unique_ptr<rio_file> file(unbuffered ? new win32_nocache_file(fd, sector) : new win32_file(fd));
    AlignedBuffer buffer = MakeBuffer(4096, size, 'f');
    if (!buffer) return 11;
    uint64_t count = 99;
    file->Write(buffer.get(), size, count);
    if (file->HasError()) {
        std::fprintf(stderr, "failed with %x\n", file->TakeError().GetCode());
        return 12;
    }
    if (count != 0) return 13;
    file->Write(buffer.get(), size);
    const uint32_t code = file->TakeError().GetCode();
    if (code != FileError::DiskFull) {
        std::fprintf(stderr, "exact write answered %x\n", code);
        return 14;
    }
    return 0;
}

// A full medium (/dev/full answers every write with ENOSPC) ends a write, buffered or not; it is
// not retried one sector (or one byte) at a time for ever.
TEST(FullMedium, WritesEndWithNothingWritten) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    struct Row {
        const char* what;
        bool unbuffered;
        uint32_t sector;
        uint64_t size;
    } const rows[] = {
        {"unbuffered, one sector", true, 512, 512},
        {"unbuffered, two sectors", true, 512, 1024},
        {"unbuffered, many sectors", true, 512, 1 << 20},
        {"unbuffered, large sectors", true, 4096, 64 * 4096},
        {"buffered, one byte", false, 0, 1},
        {"buffered, one megabyte", false, 0, 1 << 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(RunInChild([&] { return WriteToFullMedium(row.unbuffered, row.sector, row.size); }), 0);
    }
}

// An unbuffered write to a file system that fills up while it writes: what fits is written in
// whole sectors and reported without an error, the next write writes nothing, and the exact-write
// form reports 0x40004. The file system is a small tmpfs mounted in a mount namespace of a
// child process's own, which needs root.
int FillSmallFileSystem(const std::string& mountPoint) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    if (::mount("none", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return 77;
    std::unique_ptr<rio_dir> root = CreateRootDir();
    std::unique_ptr<rio_dir> dir(root->OpenDir(NativeToWidePath(mountPoint).c_str()));
    if (!dir) return 20;
    ioctl_nocache_dir r;
    dir->IOCTL(&r);
    if (r.dir == nullptr) return 21;
    const uint32_t sector = r.dir->GetSectorSize();
    std::unique_ptr<rio_file> file(r.dir->OpenNoCache(u"f", 0, false));
    if (!file) return 77; // no direct I/O on this tmpfs
    const uint64_t size = 256 * 1024;
    AlignedBuffer buffer = MakeBuffer(sector, size, 0);
    if (!buffer) return 22;
    for (uint64_t i = 0; i < size; ++i) buffer[i] = static_cast<unsigned char>(i * 13 + i / 4096);
    uint64_t count = 0;
    file->Write(buffer.get(), size, count);
    if (file->HasError()) return 23;
    if (count == 0 || count >= size || count % sector != 0) {
        std::fprintf(stderr, "wrote %llu of %llu\n", static_cast<unsigned long long>(count),
                     static_cast<unsigned long long>(size));
        return 24;
    }
    if (Contents(mountPoint + "/f") != std::string(reinterpret_cast<char*>(buffer.get()), count)) return 25;
    uint64_t more = 99;
    file->Write(buffer.get(), sector, more);
    if (file->HasError() || more != 0) return 26;
    file->Write(buffer.get(), sector);
    if (file->TakeError().GetCode() != FileError::DiskFull) return 27;
    return 0;
}

TEST(FullMedium, UnbufferedWriteKeepsWhatFits) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    const TestSupport::TempFolder folder("kestrin-nocache-full-");
    ASSERT_FALSE(folder.Path().empty());
    const std::string mountPoint = folder.File("mnt");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    const int code = RunInChild([&] { return FillSmallFileSystem(mountPoint); });
    if (code == 77) GTEST_SKIP() << "no small tmpfs with direct I/O could be mounted here";
    EXPECT_EQ(code, 0);
    // The mount lived in the child's namespace only.
    EXPECT_TRUE(fs::is_empty(mountPoint));
}

} // namespace
