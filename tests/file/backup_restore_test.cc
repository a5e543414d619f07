// Backup of local entries and their restore, against the real file system in a private folder.
#include "file/backup_restore.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "backup_test_support.h"
#include "file/backup_chunker.h"
#include "file/backup_entry.h"
#include "file/backup_privileges.h"
#include "file/file_errors.h"
#include "file/security_descriptor.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace backup_test;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool HasCode(Common::Error e, uint32_t code) {
    for (; !e.IsSuccess(); e = e.GetReason()) {
        if (e.GetCode() == code) return true;
    }
    return false;
}

// An input over bytes that fails, once `failAt` bytes were read, with `code`, which stays until
// it is taken. Some streams end so with 0x40002 "The end of the file has been reached." instead
// of a read of nothing.
class FailingInput : public i_file {
public:
    using i_file::Read;
    FailingInput(Bytes data, std::size_t maxChunk, std::size_t failAt, uint32_t code)
        : m_data(std::move(data)), m_max(maxChunk), m_failAt(std::min(failAt, m_data.size())), m_code(code) {}
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (HasError()) return;
        read = std::min<uint64_t>({size, m_max, m_failAt - m_pos});
        if (read == 0 && size != 0) {
            SetLastError(MakeFileError(TRACE_LOCATION_NAMED("FailingInput::Read"), m_code));
            return;
        }
        std::memcpy(buffer, m_data.data() + m_pos, read);
        m_pos += read;
    }

private:
    Bytes m_data;
    std::size_t m_pos = 0;
    std::size_t m_max;
    std::size_t m_failAt;
    uint32_t m_code;
};

struct AttributeRow;

class BackupRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = file_test::MakeTempFolder("kestrin-backup");
        ASSERT_FALSE(m_root.empty());
        fs::create_directory(m_root + "/src");
        fs::create_directory(m_root + "/dst");
    }
    void TearDown() override { file_test::RemoveTempFolder(m_root); }
    std::string Src(const std::string& name) const { return m_root + "/src/" + name; }
    std::string Dst(const std::string& name) const { return m_root + "/dst/" + name; }

    Common::Error Backup(const std::string& path, MemoryTarget& target, uint32_t flags = 0,
                         file_backup_callback* callback = nullptr) {
        EntryLocation at;
        EXPECT_TRUE(at.Locate(path));
        backup_request request;
        request.target = &target;
        request.callback = callback;
        request.flags = flags;
        return BackupFile(at, request);
    }
    Common::Error Restore(const std::string& name, file_restore_source& source, uint32_t flags = 0,
                          file_backup_callback* callback = nullptr) {
        EntryLocation at;
        EXPECT_TRUE(at.LocateBeneath(m_root + "/dst", name));
        restore_request request;
        request.source = &source;
        request.callback = callback;
        request.flags = flags;
        return RestoreFile(at, request);
    }
    // Restores `target`'s streams as `name`, read in pieces of 1 byte up to `maxChunk`.
    void RoundTrip(MemoryTarget& target, const std::string& name, std::size_t maxChunk, unsigned seed = 1) {
        MemorySource source(StreamsOf(target), maxChunk, seed);
        const Common::Error e = Restore(name, source);
        ASSERT_TRUE(e.IsSuccess()) << e.GetCode();
    }
    void RestoreWithAttribute(const AttributeRow& row);
    static bool XattrsSupported(const std::string& path) {
        if (::setxattr(path.c_str(), "user.kestrin-probe", "1", 1, 0) != 0) return false;
        ::removexattr(path.c_str(), "user.kestrin-probe");
        return true;
    }

    std::string m_root;
};

const std::size_t kChunkSizes[] = {1, 3, 700, 65536, 200000};

TEST_F(BackupRestoreTest, RegularFileRoundTrip) {
    const Bytes content = Pattern(150000, 7);
    {
        std::ofstream out(Src("f"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    ASSERT_EQ(::chmod(Src("f").c_str(), 0640), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 123000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Src("f").c_str(), times, 0), 0);

    ScriptedCallback callback;
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("f"), target, 0, &callback).IsSuccess());
    EXPECT_EQ(target.order, (std::vector<uint8_t>{BackupStreamKind::Header, BackupStreamKind::BackupData,
                                                  BackupStreamKind::FileTimes}));
    ASSERT_FALSE(callback.reports.empty());
    EXPECT_GE(callback.reports.back(), content.size());
    for (std::size_t chunk : kChunkSizes) {
        SCOPED_TRACE(chunk);
        const std::string name = "f" + std::to_string(chunk);
        RoundTrip(target, name, chunk, static_cast<unsigned>(chunk));
        EXPECT_EQ(ReadAll(Dst(name)), std::string(content.begin(), content.end()));
        struct stat st {};
        ASSERT_EQ(::lstat(Dst(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
    }
}

TEST_F(BackupRestoreTest, SparseFileKeepsItsHoles) {
    const int fd = ::open(Src("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const Bytes middle = Pattern(5000, 8);
    ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 4 << 20), static_cast<ssize_t>(middle.size()));
    // The file ends in a hole.
    ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
    ::close(fd);
    struct stat before {};
    ASSERT_EQ(::stat(Src("sparse").c_str(), &before), 0);
    if (static_cast<uint64_t>(before.st_blocks) * 512 >= static_cast<uint64_t>(before.st_size)) {
        GTEST_SKIP() << "the file system keeps no holes";
    }

    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("sparse"), target).IsSuccess());
    // Far less than the file's size travels.
    EXPECT_LT(target.streams[BackupStreamKind::BackupData].size(), 100000u);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{65536}}) {
        SCOPED_TRACE(chunk);
        const std::string name = "s" + std::to_string(chunk);
        RoundTrip(target, name, chunk);
        struct stat after {};
        ASSERT_EQ(::stat(Dst(name).c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_LT(static_cast<uint64_t>(after.st_blocks) * 512, 1u << 20);
        EXPECT_EQ(ReadAll(Dst(name)), ReadAll(Src("sparse")));
    }
}

TEST_F(BackupRestoreTest, ExtendedAttributesAndAclRoundTrip) {
    std::ofstream(Src("x")) << "attributes";
    if (!XattrsSupported(Src("x"))) GTEST_SKIP() << "no user extended attributes here";
    const std::string big(3000, 'v');
    ASSERT_EQ(::setxattr(Src("x").c_str(), "user.one", "1", 1, 0), 0);
    ASSERT_EQ(::setxattr(Src("x").c_str(), "user.big", big.data(), big.size(), 0), 0);
    ASSERT_EQ(::setxattr(Src("x").c_str(), "user.empty", "", 0, 0), 0);
    // A POSIX access ACL: owner rw, user 4242 r, group r, mask r, others none.
    const unsigned char acl[] = {2,    0, 0, 0,                          // version
                                 1,    0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,  // owner
                                 2,    0, 4, 0, 0x92, 0x10, 0,    0,     // user 4242
                                 4,    0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,  // group
                                 0x10, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,  // mask
                                 0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}; // others
    const bool withAcl = ::setxattr(Src("x").c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;

    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("x"), target).IsSuccess());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{17}, std::size_t{65536}}) {
        SCOPED_TRACE(chunk);
        const std::string name = "x" + std::to_string(chunk);
        RoundTrip(target, name, chunk);
        char value[4096];
        ssize_t n = ::getxattr(Dst(name).c_str(), "user.big", value, sizeof value);
        EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), big);
        n = ::getxattr(Dst(name).c_str(), "user.one", value, sizeof value);
        EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "1");
        EXPECT_EQ(::getxattr(Dst(name).c_str(), "user.empty", value, sizeof value), 0);
        if (withAcl) {
            n = ::getxattr(Dst(name).c_str(), "system.posix_acl_access", value, sizeof value);
            ASSERT_EQ(n, static_cast<ssize_t>(sizeof acl));
            EXPECT_EQ(std::memcmp(value, acl, sizeof acl), 0);
        }
        EXPECT_EQ(ReadAll(Dst(name)), "attributes");
    }
}

// An attribute with an empty value is kept whatever error an earlier call left behind on the
// thread (here: the lookup of an attribute that is not there).
TEST_F(BackupRestoreTest, EmptyAttributeValueSurvivesAStaleError) {
    std::ofstream(Src("e")) << "e";
    if (!XattrsSupported(Src("e"))) GTEST_SKIP() << "no user extended attributes here";
    ASSERT_EQ(::setxattr(Src("e").c_str(), "user.empty", "", 0, 0), 0);
    char value[8];
    ASSERT_LT(::getxattr(Src("e").c_str(), "user.missing", value, sizeof value), 0);
    ASSERT_EQ(errno, ENODATA);
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("e"), target).IsSuccess());
    RoundTrip(target, "e", 3);
    EXPECT_EQ(::getxattr(Dst("e").c_str(), "user.empty", value, sizeof value), 0);
}

TEST_F(BackupRestoreTest, SymbolicLinkRoundTrip) {
    std::ofstream(Src("target")) << "t";
    ASSERT_EQ(::symlink("../src/target", Src("link").c_str()), 0);
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("link"), target).IsSuccess());
    uint32_t attributes = 0;
    std::memcpy(&attributes, target.streams[BackupStreamKind::Header].data(), 4);
    EXPECT_NE(attributes & FileAttribute::ReparsePoint, 0u);
    // An entry of that name already there (a link pointing elsewhere) is replaced, not followed.
    std::ofstream(m_root + "/outside") << "keep";
    ASSERT_EQ(::symlink((m_root + "/outside").c_str(), Dst("l1").c_str()), 0);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
        SCOPED_TRACE(chunk);
        const std::string name = "l" + std::to_string(chunk);
        RoundTrip(target, name, chunk);
        char buffer[256];
        const ssize_t n = ::readlink(Dst(name).c_str(), buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "../src/target");
    }
    EXPECT_EQ(ReadAll(m_root + "/outside"), "keep");

    // Followed, the link is backed up as what it points to.
    MemoryTarget followed;
    ASSERT_TRUE(Backup(Src("link"), followed, BackupFlags::FollowReparse).IsSuccess());
    std::memcpy(&attributes, followed.streams[BackupStreamKind::Header].data(), 4);
    EXPECT_EQ(attributes & (FileAttribute::ReparsePoint | FileAttribute::Hidden), 0u);
    RoundTrip(followed, "plain", 5);
    EXPECT_EQ(ReadAll(Dst("plain")), "t");
    struct stat st {};
    ASSERT_EQ(::lstat(Dst("plain").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(BackupRestoreTest, DirectoryRoundTrip) {
    fs::create_directory(Src("d"));
    ASSERT_EQ(::chmod(Src("d").c_str(), 0750), 0);
    const bool xattrs = XattrsSupported(Src("d"));
    if (xattrs) {
        ASSERT_EQ(::setxattr(Src("d").c_str(), "user.dir", "yes", 3, 0), 0);
    }
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("d"), target).IsSuccess());
    // With data only, a directory gives nothing at all.
    MemoryTarget none;
    ASSERT_TRUE(Backup(Src("d"), none, BackupFlags::DataOnly).IsSuccess());
    EXPECT_TRUE(none.order.empty());

    RoundTrip(target, "d", 1);
    struct stat st {};
    ASSERT_EQ(::lstat(Dst("d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    if (xattrs) {
        char value[8];
        EXPECT_EQ(::getxattr(Dst("d").c_str(), "user.dir", value, sizeof value), 3);
    }
    // An existing directory is used as it is.
    ASSERT_EQ(::chmod(Dst("d").c_str(), 0700), 0);
    RoundTrip(target, "d", 65536);
    ASSERT_EQ(::lstat(Dst("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(BackupRestoreTest, ReadOnlyFileIsReplaced) {
    std::ofstream(Src("ro")) << "new content";
    ASSERT_EQ(::chmod(Src("ro").c_str(), 0444), 0);
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("ro"), target).IsSuccess());
    std::ofstream(Dst("ro")) << "old content that is longer";
    ASSERT_EQ(::chmod(Dst("ro").c_str(), 0444), 0);
    RoundTrip(target, "ro", 2);
    EXPECT_EQ(ReadAll(Dst("ro")), "new content");
    struct stat st {};
    ASSERT_EQ(::lstat(Dst("ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// Every saved mode comes back as it was: a folder's read-only permissions are no read-only
// attribute, a file's read-only attribute is its owner's missing write permission (the group's
// write permission stays), the sticky bit is kept. Set-id bits are not restored.
TEST_F(BackupRestoreTest, ModesComeBackExactly) {
    struct Case {
        const char* name;
        bool directory;
        mode_t saved;
        mode_t restored;
    } const cases[] = {
        {"d0555", true, 0555, 0555},  {"d0500", true, 0500, 0500},    {"d1777", true, 01777, 01777},
        {"d2775", true, 02775, 0775}, {"f0464", false, 0464, 0464},   {"f0444", false, 0444, 0444},
        {"f0620", false, 0620, 0620}, {"f1644", false, 01644, 01644}, {"f4755", false, 04755, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.directory) {
            ASSERT_EQ(::mkdir(Src(c.name).c_str(), 0700), 0);
        } else {
            std::ofstream(Src(c.name)) << c.name;
        }
        ASSERT_EQ(::chmod(Src(c.name).c_str(), c.saved), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(Src(c.name).c_str(), &st), 0);
        // A set-group-id bit the caller may not set is not a case of this table.
        if ((st.st_mode & 07777) != c.saved) continue;
        MemoryTarget target;
        ASSERT_TRUE(Backup(Src(c.name), target).IsSuccess());
        RoundTrip(target, c.name, 5);
        ASSERT_EQ(::lstat(Dst(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.restored);
        EXPECT_EQ(S_ISDIR(st.st_mode), c.directory);
        // Restored again over itself, nothing changes.
        RoundTrip(target, c.name, 65536);
        ASSERT_EQ(::lstat(Dst(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.restored);
    }
}

// A link owned by someone else, with an attribute of its own: the link comes back with both
// (the owner is given to the link once it is made, not to what stood there before).
TEST_F(BackupRestoreTest, LinkKeepsItsOwnerAndAttributes) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving entries away and trusted attributes need root";
    ASSERT_EQ(::symlink("elsewhere", Src("link").c_str()), 0);
    ASSERT_EQ(::lchown(Src("link").c_str(), 1234, 5678), 0);
    if (::lsetxattr(Src("link").c_str(), "trusted.kestrin", "on the link", 11, 0) != 0)
        GTEST_SKIP() << "no attributes on links here";
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("link"), target).IsSuccess());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
        SCOPED_TRACE(chunk);
        const std::string name = "link" + std::to_string(chunk);
        RoundTrip(target, name, chunk);
        struct stat st {};
        ASSERT_EQ(::lstat(Dst(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        char value[32];
        const ssize_t n = ::lgetxattr(Dst(name).c_str(), "trusted.kestrin", value, sizeof value);
        ASSERT_EQ(n, 11);
        EXPECT_EQ(std::string(value, 11), "on the link");
    }
}

// A file given to another owner keeps the attributes that a change of owner drops (file
// capabilities): they are written once the owner is set.
TEST_F(BackupRestoreTest, CapabilitiesSurviveTheChangeOfOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away and setting capabilities need root";
    std::ofstream(Src("tool")) << "binary";
    ASSERT_EQ(::chown(Src("tool").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(Src("tool").c_str(), 0750), 0);
    vfs_cap_data cap{};
    cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cap.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
    if (::setxattr(Src("tool").c_str(), "security.capability", &cap, XATTR_CAPS_SZ_2, 0) != 0)
        GTEST_SKIP() << "no file capabilities here";
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("tool"), target).IsSuccess());
    RoundTrip(target, "tool", 700);
    struct stat st {};
    ASSERT_EQ(::lstat(Dst("tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    vfs_cap_data back{};
    EXPECT_EQ(::getxattr(Dst("tool").c_str(), "security.capability", &back, sizeof back),
              static_cast<ssize_t>(XATTR_CAPS_SZ_2));
    EXPECT_EQ(back.data[0].permitted, cap.data[0].permitted);
}

// The Windows error (as an HRESULT) of the record in `e`'s chain that names `function`; 0 when
// no record names it.
uint32_t WindowsErrorOf(Common::Error e, const char* function) {
    for (; !e.IsSuccess(); e = e.GetReason()) {
        const char* name = e.GetString("function");
        if (name != nullptr && std::string(name) == function) return e.GetReason().GetNumber("code");
    }
    return 0;
}

// A group other than the one new entries of this process get, which this process may give;
// false when there is none.
bool OtherGroup(gid_t& other) {
    if (::geteuid() == 0) {
        other = ::getegid() == 5678 ? 5679 : 5678;
        return true;
    }
    gid_t groups[256];
    const int n = ::getgroups(256, groups);
    for (int i = 0; i < n; ++i) {
        if (groups[i] != ::getegid()) {
            other = groups[i];
            return true;
        }
    }
    return false;
}

// A restore gives the entry the saved group also when its owner is already the saved one; so
// does writing a descriptor that holds the group alone, or the owner the entry has and another
// group.
TEST_F(BackupRestoreTest, GroupAloneIsRestored) {
    gid_t other = 0;
    if (!OtherGroup(other)) GTEST_SKIP() << "this process may give no group but its own";
    std::ofstream(Src("g")) << "group";
    ASSERT_EQ(::chown(Src("g").c_str(), static_cast<uid_t>(-1), other), 0);
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("g"), target).IsSuccess());
    struct stat st {};
    // A new entry, and one already there with the saved owner and the process's own group.
    std::ofstream(Dst("there")) << "old";
    for (const char* name : {"new", "there"}) {
        SCOPED_TRACE(name);
        RoundTrip(target, name, 5);
        ASSERT_EQ(::lstat(Dst(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_gid, other);
        EXPECT_EQ(ReadAll(Dst(name)), "group");
    }

    // The security control code's descriptors.
    const Windows::Sid owner = UnixUserSid(::geteuid()), group = UnixGroupSid(other);
    struct Row {
        const char* what;
        uint32_t information;
        bool withOwner;
    } const rows[] = {
        {"group alone", SecurityInformation::Group, false},
        {"owner unchanged and group", SecurityInformation::Owner | SecurityInformation::Group, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::ofstream(Dst("sd")) << "sd";
        ASSERT_EQ(::lstat(Dst("sd").c_str(), &st), 0);
        ASSERT_NE(st.st_gid, other);
        const std::vector<uint8_t> descriptor =
            BuildSecurityDescriptor(row.withOwner ? &owner : nullptr, &group, nullptr);
        ASSERT_TRUE(WriteEntrySecurity(Dst("sd"), row.information, descriptor.data(), descriptor.size()));
        ASSERT_EQ(::lstat(Dst("sd").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_gid, other);
        ASSERT_EQ(::unlink(Dst("sd").c_str()), 0);
    }
}

// From the wrong side: a group this process may not give fails the restore with
// ERROR_INVALID_OWNER and leaves the entry's group as it was.
TEST_F(BackupRestoreTest, GroupThatMayNotBeGivenFails) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser passes every permission check";
    std::ofstream(Src("g")) << "group";
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("g"), target).IsSuccess());
    // The saved group replaced by one this process is not a member of.
    gid_t groups[256];
    const int n = ::getgroups(256, groups);
    gid_t foreign = 60000;
    while (foreign == ::getegid() ||
           std::find(groups, groups + std::max(n, 0), foreign) != groups + std::max(n, 0))
        ++foreign;
    auto streams = StreamsOf(target);
    Bytes& data = streams[1].second;
    const BackupStreamHeader security = BackupStreamHeader::Decode(data.data());
    ASSERT_EQ(security.streamId, BackupStreamId::Security);
    SecurityDescriptorParts parts;
    ASSERT_TRUE(ParseSecurityDescriptor(data.data() + BackupStreamHeader::kSize, security.size, parts));
    const Windows::Sid group = UnixGroupSid(foreign);
    const std::vector<uint8_t> descriptor = BuildSecurityDescriptor(&parts.owner, &group, &parts.dacl);
    ASSERT_EQ(descriptor.size(), security.size);
    std::copy(descriptor.begin(), descriptor.end(), data.begin() + BackupStreamHeader::kSize);

    std::ofstream(Dst("g")) << "old";
    struct stat before {};
    ASSERT_EQ(::lstat(Dst("g").c_str(), &before), 0);
    MemorySource source(streams, 65536, 1);
    const Common::Error e = Restore("g", source);
    EXPECT_EQ(e.GetCode(), FileError::Recovery);
    EXPECT_EQ(WindowsErrorOf(e, "BackupWrite"), 0x8007051Bu);
    struct stat after {};
    ASSERT_EQ(::lstat(Dst("g").c_str(), &after), 0);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_uid, before.st_uid);
}

// An extended attribute that cannot be given to the restored entry fails the restore, naming
// the system's reason; one that can is there afterwards.
struct AttributeRow {
    const char* what;
    const char* entry;
    const char* name;
    uint32_t reason; // 0: restored
};

void BackupRestoreTest::RestoreWithAttribute(const AttributeRow& row) {
    SCOPED_TRACE(row.what);
    if (!fs::exists(Src("f"))) {
        std::ofstream(Src("f")) << "file";
        ASSERT_EQ(::symlink("f", Src("link").c_str()), 0);
    }
    if (std::string(row.name).rfind("user.", 0) == 0 && !XattrsSupported(Src("f")))
        GTEST_SKIP() << "no user extended attributes here";
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src(row.entry), target).IsSuccess());
    auto streams = StreamsOf(target);
    ASSERT_EQ(streams[1].first, BackupStreamKind::BackupData);
    std::vector<uint8_t> records;
    ASSERT_TRUE(EncodeExtendedAttributes({{row.name, "value"}}, records));
    Append(streams[1].second, Header(BackupStreamId::ExtendedAttributes, records.size(), 0));
    Append(streams[1].second, Bytes(records.begin(), records.end()));
    const std::string name = std::string("r-") + row.entry;
    for (std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
        SCOPED_TRACE(chunk);
        MemorySource source(streams, chunk, 4);
        const Common::Error e = Restore(name, source);
        if (row.reason == 0) {
            EXPECT_TRUE(e.IsSuccess());
            char value[16];
            EXPECT_EQ(::lgetxattr(Dst(name).c_str(), row.name, value, sizeof value), 5);
        } else {
            EXPECT_EQ(e.GetCode(), FileError::Recovery);
            EXPECT_EQ(WindowsErrorOf(e, "BackupWrite"), row.reason);
        }
    }
}

TEST_F(BackupRestoreTest, ExtendedAttributeThatCannotBeSetFailsTheRestore) {
    const AttributeRow rows[] = {
        {"a namespace no file system has", "f", "kestrin.attribute", 0x80070032},
        {"a user attribute on a link", "link", "user.attribute", 0x80070005},
        {"a user attribute on a file", "f", "user.attribute", 0},
    };
    for (const AttributeRow& row : rows) RestoreWithAttribute(row);
}

// From the wrong side: a trusted attribute needs a right this process does not have.
TEST_F(BackupRestoreTest, TrustedAttributeWithoutTheRightFailsTheRestore) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser passes every permission check";
    RestoreWithAttribute({"a trusted attribute", "f", "trusted.attribute", 0x80070005});
}

// Without security the restore creates 0600; a source without a header restores nothing and
// leaves a read-only entry as it was.
TEST_F(BackupRestoreTest, CreatedModesAndMissingHeader) {
    std::ofstream(Src("open")) << "x";
    ASSERT_EQ(::chmod(Src("open").c_str(), 0666), 0);
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("open"), target, BackupFlags::NoSecurity).IsSuccess());
    RoundTrip(target, "open", 1);
    struct stat st {};
    ASSERT_EQ(::lstat(Dst("open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    std::ofstream(Dst("kept")) << "kept";
    ASSERT_EQ(::chmod(Dst("kept").c_str(), 0444), 0);
    MemorySource headless({{BackupStreamKind::BackupData, Bytes(20, 0)}}, 4, 1);
    EXPECT_TRUE(Restore("kept", headless).IsSuccess());
    ASSERT_EQ(::lstat(Dst("kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(ReadAll(Dst("kept")), "kept");
}

// A damaged or cut backup is a failure, never a silent partial restore.
TEST_F(BackupRestoreTest, DamagedBackupDataFails) {
    std::ofstream(Src("f")) << std::string(1000, 'a');
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("f"), target).IsSuccess());
    auto streams = StreamsOf(target);
    ASSERT_EQ(streams[1].first, BackupStreamKind::BackupData);
    struct Row {
        const char* what;
        std::function<void(Bytes&)> damage;
    };
    const Row rows[] = {
        {"cut in the data", [](Bytes& b) { b.resize(b.size() - 10); }},
        {"cut in a header", [](Bytes& b) { b.resize(7); }},
        {"unknown stream id", [](Bytes& b) { b[0] = 0x55; }},
        {"alternate data stream", [](Bytes& b) { b[0] = BackupStreamId::AlternateData; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto copy = streams;
        row.damage(copy[1].second);
        MemorySource source(copy, 64, 3);
        const Common::Error e = Restore("f", source);
        EXPECT_EQ(e.GetCode(), FileError::Recovery);
    }
}

// An alternate data stream after the data cannot be kept here: without a callback the rest of
// the backup data is given up and the restore goes on; a callback may cancel instead.
TEST_F(BackupRestoreTest, AlternateDataStreamAfterData) {
    std::ofstream(Src("f")) << "main data";
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("f"), target, BackupFlags::NoSecurity).IsSuccess());
    auto streams = StreamsOf(target);
    ASSERT_EQ(streams[1].first, BackupStreamKind::BackupData);
    Append(streams[1].second, Header(BackupStreamId::AlternateData, 4, 4));
    Append(streams[1].second, Bytes{'s', 0, '1', 0, 'a', 'd', 's', '!'});
    {
        MemorySource source(streams, 65536, 1);
        ASSERT_TRUE(Restore("kept", source).IsSuccess());
        EXPECT_EQ(ReadAll(Dst("kept")), "main data");
    }
    {
        ScriptedCallback callback;
        callback.answers = {0};
        MemorySource source(streams, 65536, 1);
        const Common::Error e = Restore("cancelled", source, 0, &callback);
        EXPECT_EQ(e.GetCode(), FileError::Recovery);
        EXPECT_TRUE(HasCode(e, FileError::Canceled));
        EXPECT_EQ(callback.asked, (std::vector<uint32_t>{FileError::AlternateStream}));
    }
}

TEST_F(BackupRestoreTest, ChangedSourceBetweenAttemptsFails) {
    std::ofstream(Src("f")) << std::string(300000, 'c');
    MemoryTarget target;
    target.failKind = BackupStreamKind::BackupData;
    target.failAtWrite = 3;
    ScriptedCallback callback;
    callback.answers = {1, 1};
    callback.onAsk = [this] {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
        ::utimensat(AT_FDCWD, Src("f").c_str(), times, 0);
    };
    const Common::Error e = Backup(Src("f"), target, 0, &callback);
    EXPECT_EQ(e.GetCode(), FileError::FileChanged);
    EXPECT_EQ(callback.asked.size(), 1u);
}

// A failed attempt answered with "try again" continues exactly after the last delivered byte.
TEST_F(BackupRestoreTest, RepeatedAttemptDeliversEveryByteOnce) {
    const Bytes content = Pattern(400000, 9);
    {
        std::ofstream out(Src("f"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    MemoryTarget clean;
    ASSERT_TRUE(Backup(Src("f"), clean).IsSuccess());
    for (int failAt : {1, 2, 4, 7}) {
        SCOPED_TRACE(failAt);
        MemoryTarget target;
        target.failKind = BackupStreamKind::BackupData;
        target.failAtWrite = failAt;
        ScriptedCallback callback;
        callback.answers = {1};
        ASSERT_TRUE(Backup(Src("f"), target, 0, &callback).IsSuccess());
        EXPECT_EQ(callback.asked.size(), 1u);
        EXPECT_EQ(target.order, clean.order);
        EXPECT_EQ(target.streams[BackupStreamKind::BackupData], clean.streams[BackupStreamKind::BackupData]);
    }
    // Answered with "cancel", the failure comes back as cancelled.
    MemoryTarget target;
    target.failKind = BackupStreamKind::BackupData;
    target.failAtWrite = 2;
    ScriptedCallback callback;
    callback.answers = {0};
    const Common::Error e = Backup(Src("f"), target, 0, &callback);
    EXPECT_EQ(e.GetCode(), FileError::Canceled);
    EXPECT_EQ(e.GetReason().GetCode(), FileError::Read);
}

// The backup data starts with the entry's security, and a repeated attempt goes on after the last
// byte an earlier one delivered. A security whose size changed in between (a sticky or set-id bit
// given or taken) would shift every later byte: such an entry has changed. A security of the same
// size, or one changed before any of it was delivered, leaves a backup that restores whole.
TEST_F(BackupRestoreTest, SecurityChangedBetweenAttempts) {
    const Bytes content = Pattern(300000, 13);
    struct Row {
        const char* what;
        uint32_t flags;
        int failAt; // the write of the backup data that fails in the first attempt
        mode_t before, between;
        bool changed;
    } const rows[] = {
        {"sticky bit given after part of the data", 0, 3, 0640, 01640, true},
        {"sticky bit taken after part of the data", 0, 3, 01640, 0640, true},
        {"sticky bit given, data only", BackupFlags::DataOnly, 2, 0640, 01640, true},
        {"sticky bit given after the security alone", 0, 2, 0640, 01640, true},
        {"permission bits alone", 0, 3, 0640, 0600, false},
        {"sticky bit given before anything was delivered", 0, 1, 0640, 01640, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::ofstream out(Src("f"), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(content.data()),
                      static_cast<std::streamsize>(content.size()));
        }
        ASSERT_EQ(::chmod(Src("f").c_str(), row.before), 0);
        struct stat st {};
        ASSERT_EQ(::stat(Src("f").c_str(), &st), 0);
        if ((st.st_mode & 07777) != row.before) GTEST_SKIP() << "the sticky bit cannot be given here";
        MemoryTarget target;
        target.failKind = BackupStreamKind::BackupData;
        target.failAtWrite = row.failAt;
        ScriptedCallback callback;
        callback.answers = {1, 1};
        callback.onAsk = [&] { ASSERT_EQ(::chmod(Src("f").c_str(), row.between), 0); };
        const Common::Error e = Backup(Src("f"), target, row.flags, &callback);
        // One question, for the failed write; a changed entry ends the backup without another.
        EXPECT_EQ(callback.asked.size(), 1u);
        if (row.changed) {
            EXPECT_EQ(e.GetCode(), FileError::FileChanged);
            continue;
        }
        ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode();
        MemorySource source(StreamsOf(target), 65536, 1);
        fs::remove(Dst("f"));
        const Common::Error r = Restore("f", source);
        ASSERT_TRUE(r.IsSuccess()) << std::hex << r.GetCode();
        EXPECT_TRUE(ReadAll(Dst("f")) == std::string(content.begin(), content.end()));
    }
}

TEST_F(BackupRestoreTest, CancelStopsBackupAndRestore) {
    std::ofstream(Src("f")) << std::string(200000, 'z');
    ScriptedCallback callback;
    callback.cancel = true;
    MemoryTarget target;
    EXPECT_EQ(Backup(Src("f"), target, 0, &callback).GetCode(), FileError::Canceled);

    MemoryTarget done;
    ASSERT_TRUE(Backup(Src("f"), done).IsSuccess());
    MemorySource source(StreamsOf(done), 65536, 1);
    const Common::Error e = Restore("f", source, 0, &callback);
    EXPECT_EQ(e.GetCode(), FileError::Recovery);
    EXPECT_TRUE(HasCode(e, FileError::Canceled));
}

// Special files have no backup form: refused at once, never read (a FIFO would block).
TEST_F(BackupRestoreTest, FifoNeitherHangsNorSucceeds) {
    ASSERT_EQ(::mkfifo(Src("fifo").c_str(), 0600), 0);
    MemoryTarget target;
    const Common::Error e = Backup(Src("fifo"), target, BackupFlags::FollowReparse);
    EXPECT_EQ(e.GetCode(), FileError::NotSupported);
    const Common::Error itself = Backup(Src("fifo"), target);
    EXPECT_EQ(itself.GetCode(), FileError::NotSupported);

    std::ofstream(Src("f")) << "data";
    MemoryTarget file;
    ASSERT_TRUE(Backup(Src("f"), file).IsSuccess());
    ASSERT_EQ(::mkfifo(Dst("fifo").c_str(), 0600), 0);
    MemorySource source(StreamsOf(file), 3, 1);
    EXPECT_EQ(Restore("fifo", source).GetCode(), FileError::Recovery);
    struct stat st {};
    ASSERT_EQ(::lstat(Dst("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A restore never leaves its folder: no "..", no link on the way.
TEST_F(BackupRestoreTest, RestoreStaysBeneathItsFolder) {
    EntryLocation at;
    EXPECT_FALSE(at.LocateBeneath(m_root + "/dst", "../escape"));
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorBadPathname);
    EXPECT_FALSE(at.LocateBeneath(m_root + "/dst", "a/../../escape"));
    fs::create_directory(m_root + "/elsewhere");
    ASSERT_EQ(::symlink((m_root + "/elsewhere").c_str(), Dst("via").c_str()), 0);
    EXPECT_FALSE(at.LocateBeneath(m_root + "/dst", "via/file"));
    fs::create_directory(Dst("sub"));
    ASSERT_TRUE(at.LocateBeneath(m_root + "/dst", "sub/./file"));
    EXPECT_EQ(at.Path(), m_root + "/dst/sub/file");
    EXPECT_EQ(at.Name(), "file");
    EXPECT_TRUE(fs::is_empty(m_root + "/elsewhere"));
}

// The comparison a restore makes when it cannot write the entry. The entry's backup data starts
// with its security: a backup made without security differs in its first piece, and the entry is
// compared once more without security, from the start of the backup. A difference anywhere else,
// or in a security the backup does hold, stays a difference.
TEST_F(BackupRestoreTest, CompareWithBackupTakesASecondPassWithoutSecurity) {
    struct Case {
        const char* what;
        std::size_t size;      // of the entry's data
        uint32_t flags;        // of the backup
        mode_t modeNow;        // the entry's mode when compared (0640 when backed up)
        std::ptrdiff_t flipAt; // a byte of the backup data changed, counted from the end when < 0
        bool extraStream;      // one stream more in the backup than the entry has
        bool cut;              // the backup's last byte missing
        bool equal;
    } const cases[] = {
        {"same backup, empty", 0, 0, 0640, 0, false, false, true},
        {"without security, empty", 0, BackupFlags::NoSecurity, 0640, 0, false, false, true},
        {"same backup, small", 4, 0, 0640, 0, false, false, true},
        {"same backup, past one piece", 200000, 0, 0640, 0, false, false, true},
        {"without security, small", 4, BackupFlags::NoSecurity, 0640, 0, false, false, true},
        {"without security, past one piece", 200000, BackupFlags::NoSecurity, 0640, 0, false, false, true},
        {"without security, mode changed since", 200000, BackupFlags::NoSecurity, 0600, 0, false, false,
         true},
        {"security differs in a backup holding it", 4, 0, 0600, 0, false, false, false},
        {"security differs, past one piece", 200000, 0, 0600, 0, false, false, false},
        {"without security, data differs in the first piece", 200000, BackupFlags::NoSecurity, 0640, 100,
         false, false, false},
        {"without security, data differs further on", 200000, BackupFlags::NoSecurity, 0640, -10, false,
         false, false},
        {"same security, data differs further on", 200000, 0, 0640, -10, false, false, false},
        {"one stream more", 4, 0, 0640, 0, true, false, false},
        {"without security, one stream more", 200000, BackupFlags::NoSecurity, 0640, 0, true, false, false},
        {"without security, cut short", 200000, BackupFlags::NoSecurity, 0640, 0, false, true, false},
        {"without security, small, cut short", 4, BackupFlags::NoSecurity, 0640, 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes content = Pattern(c.size, static_cast<unsigned>(c.size));
        {
            std::ofstream out(Src("f"), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(content.data()),
                      static_cast<std::streamsize>(content.size()));
        }
        ASSERT_EQ(::chmod(Src("f").c_str(), 0640), 0);
        MemoryTarget target;
        ASSERT_TRUE(Backup(Src("f"), target, c.flags).IsSuccess());
        ASSERT_EQ(::chmod(Src("f").c_str(), c.modeNow), 0);
        Bytes data = target.streams[BackupStreamKind::BackupData];
        if (c.flipAt > 0) data[static_cast<std::size_t>(c.flipAt)] ^= 1;
        if (c.flipAt < 0) data[data.size() - static_cast<std::size_t>(-c.flipAt)] ^= 1;
        if (c.extraStream) {
            Append(data, Header(BackupStreamId::ExtendedAttributes, 12, 0));
            Append(data, Bytes(12, 0));
        }
        if (c.cut) data.pop_back();
        EntryLocation at;
        ASSERT_TRUE(at.Locate(Src("f")));
        for (std::size_t chunk : {std::size_t{3}, std::size_t{65536}}) {
            SCOPED_TRACE(chunk);
            ChunkedInput stream(data, chunk, static_cast<unsigned>(chunk));
            const TestSupport::DescriptorsOpened opened(TestSupport::Under(m_root));
            EXPECT_EQ(CompareWithBackup(stream, at), c.equal);
            // The entry's handle is closed on every way out, the second pass's too.
            EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
            // A stream that ends with 0x40002 instead of a read of nothing: the first pass may
            // reach that end while the bytes it kept still match in the second.
            FailingInput ending(data, chunk, data.size(), FileError::EndOfFile);
            EXPECT_EQ(CompareWithBackup(ending, at), c.equal) << "stream ending with 0x40002";
            // A stream that fails, at its end or halfway, matches nothing.
            for (const std::size_t failAt : {data.size(), data.size() / 2}) {
                FailingInput failing(data, chunk, failAt, FileError::Read);
                EXPECT_FALSE(CompareWithBackup(failing, at)) << "stream failing after " << failAt;
            }
        }
    }
    // An entry that cannot be opened matches nothing.
    EntryLocation missing;
    ASSERT_TRUE(missing.Locate(Src("missing")));
    ChunkedInput stream(Bytes(40, 0), 40, 1);
    EXPECT_FALSE(CompareWithBackup(stream, missing));
}

// A running program cannot be opened for writing. Restored from a backup made without security
// while it runs, it already holds the backed-up data: the restore succeeds and leaves it as it is.
// A backup whose data differs, or whose security differs, still fails.
TEST_F(BackupRestoreTest, RestoreOverARunningProgramThatAlreadyMatches) {
    std::string sleepPath;
    for (const char* candidate : {"/bin/sleep", "/usr/bin/sleep"}) {
        if (::access(candidate, X_OK) == 0) {
            sleepPath = candidate;
            break;
        }
    }
    if (sleepPath.empty()) GTEST_SKIP() << "no sleep program here";
    // The program, with bytes appended that make its data longer than one piece of the comparison.
    {
        std::ofstream out(Dst("prog"), std::ios::binary);
        out << ReadAll(sleepPath);
        const Bytes padding = Pattern(150000, 11);
        out.write(reinterpret_cast<const char*>(padding.data()),
                  static_cast<std::streamsize>(padding.size()));
    }
    ASSERT_EQ(::chmod(Dst("prog").c_str(), 0750), 0);
    const std::string before = ReadAll(Dst("prog"));
    MemoryTarget plain, secured;
    ASSERT_TRUE(Backup(Dst("prog"), plain, BackupFlags::NoSecurity).IsSuccess());
    ASSERT_TRUE(Backup(Dst("prog"), secured).IsSuccess());

    const std::string program = Dst("prog");
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    const int probe = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe >= 0) ::close(probe);
    if (probe >= 0 || errno != ETXTBSY) GTEST_SKIP() << "a running program can be written here";

    {
        MemorySource source(StreamsOf(plain), 700, 1);
        const Common::Error e = Restore("prog", source);
        EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << e.GetReason().GetCode();
    }
    struct Row {
        const char* what;
        MemoryTarget* backup;
        std::ptrdiff_t flipAt; // from the end of the backup data
        mode_t modeNow;
    } const rows[] = {
        {"data differs", &plain, -5, 0750},
        {"security differs", &secured, 0, 0700},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(::chmod(Dst("prog").c_str(), row.modeNow), 0);
        auto streams = StreamsOf(*row.backup);
        ASSERT_EQ(streams[1].first, BackupStreamKind::BackupData);
        if (row.flipAt != 0)
            streams[1].second[streams[1].second.size() - static_cast<std::size_t>(-row.flipAt)] ^= 1;
        MemorySource source(streams, 65536, 2);
        const Common::Error e = Restore("prog", source);
        // The target's open failure, as when nothing was compared.
        EXPECT_EQ(e.GetCode(), FileError::Recovery);
        EXPECT_EQ(e.GetNumber("Hints"), 1u);
        EXPECT_STREQ(e.GetReason().GetString("function"), "CreateFileW");
    }
    EXPECT_EQ(ReadAll(Dst("prog")), before);
}

TEST_F(BackupRestoreTest, ReaderSeeksOnlyWithinTheCurrentStream) {
    std::ofstream(Src("f")) << std::string(100, 'q');
    EntryLocation at;
    ASSERT_TRUE(at.Locate(Src("f")));
    FileHandle handle(at);
    ASSERT_TRUE(handle.Open(Platform::kAccessRead, Platform::kOpenExisting, true));
    BackupReader reader;
    ASSERT_TRUE(reader.Start(handle, true));
    // The security leads, then the data.
    unsigned char header[20];
    uint64_t read = 0;
    ASSERT_TRUE(reader.Read(header, 20, read));
    ASSERT_EQ(read, 20u);
    const BackupStreamHeader security = BackupStreamHeader::Decode(header);
    EXPECT_EQ(security.streamId, BackupStreamId::Security);
    uint64_t moved = 0;
    EXPECT_FALSE(reader.Seek(security.size + 50, moved));
    EXPECT_EQ(moved, security.size);
    ASSERT_TRUE(reader.Read(header, 20, read));
    EXPECT_EQ(BackupStreamHeader::Decode(header).streamId, BackupStreamId::Data);
    EXPECT_FALSE(reader.Seek(150, moved));
    EXPECT_EQ(moved, 100u);
}

// The effective capabilities of the calling thread: 0 bits when they cannot be read.
uint64_t Effective() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return ~uint64_t{0};
    return data[0].effective | static_cast<uint64_t>(data[1].effective) << 32;
}

// In a forked process with every capability permitted but none effective: a backup and a
// restore leave none effective behind them.
int BackupAndRestoreLeaveNoRights(const std::string& root) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return 2;
    data[0].effective = data[1].effective = 0;
    if (::syscall(SYS_capset, &header, data) != 0) return 3;
    std::ofstream(root + "/src/f") << "x";
    EntryLocation source;
    if (!source.Locate(root + "/src/f")) return 4;
    MemoryTarget target;
    backup_request backup;
    backup.target = &target;
    if (!BackupFile(source, backup).IsSuccess()) return 5;
    if (Effective() != 0) return 6;
    EntryLocation place;
    if (!place.LocateBeneath(root + "/dst", "f")) return 7;
    MemorySource streams(StreamsOf(target), 9, 1);
    restore_request restore;
    restore.source = &streams;
    if (!RestoreFile(place, restore).IsSuccess()) return 8;
    return Effective() == 0 ? 0 : 9;
}

TEST_F(BackupRestoreTest, RightsAreRaisedOnlyForTheOperation) {
    EXPECT_EXIT(std::_Exit(BackupAndRestoreLeaveNoRights(m_root)), ::testing::ExitedWithCode(0), "");
}

TEST_F(BackupRestoreTest, HandleOpensAndRemovesOnlyWhatItCreated) {
    EntryLocation missing;
    ASSERT_TRUE(missing.Locate(Src("missing")));
    {
        FileHandle handle(missing);
        EXPECT_FALSE(handle.Open(Platform::kAccessRead, Platform::kOpenExisting, true));
        const Common::Error e = handle.TakeError();
        EXPECT_EQ(e.GetCode(), FileError::NotFound);
        EXPECT_STREQ(e.GetString("function"), "CreateFileW");
        EXPECT_EQ(Common::WString(e.GetWString("path")), missing.WidePath());
    }
    {
        // Created here, removed on close while the flag is set.
        FileHandle handle(missing);
        ASSERT_TRUE(handle.Open(Platform::kAccessReadWrite, Platform::kCreateAlways, true));
        handle.deleteOnClose = true;
    }
    EXPECT_FALSE(fs::exists(Src("missing")));
    std::ofstream(Src("there")) << "kept";
    EntryLocation there;
    ASSERT_TRUE(there.Locate(Src("there")));
    {
        // There before: never removed by a failed restore.
        FileHandle handle(there);
        ASSERT_TRUE(handle.Open(Platform::kAccessReadWrite, Platform::kCreateAlways, true));
        handle.deleteOnClose = true;
    }
    EXPECT_TRUE(fs::exists(Src("there")));
}

TEST_F(BackupRestoreTest, BackupStreamFailuresAndUnsupportedMoves) {
    std::ofstream(Src("f")) << std::string(100, 'q');
    EntryLocation at;
    ASSERT_TRUE(at.Locate(Src("f")));
    FileHandle handle(at);
    ASSERT_TRUE(handle.Open(Platform::kAccessRead, Platform::kOpenExisting, true));
    BackupContext context(nullptr, at.WidePath().c_str(), true);
    NTBackupStream stream(handle, false, context);
    unsigned char buffer[64];
    uint64_t read = 0;
    stream.Read(buffer, 20, read);
    ASSERT_EQ(read, 20u);
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(stream.TakeError().GetCode(), FileError::NotSupported);
    EXPECT_EQ(stream.Seek(0), 20);
    EXPECT_EQ(stream.TakeError().GetCode(), FileError::NotSupported);
    stream.Rewind();
    EXPECT_EQ(stream.TakeError().GetCode(), FileError::NotSupported);
    EXPECT_EQ(stream.SeekRel(10), 30);
    // The file became shorter than the stream it was planned into.
    ASSERT_EQ(::truncate(Src("f").c_str(), 0), 0);
    stream.Read(buffer, sizeof buffer, read);
    const Common::Error e = stream.TakeError();
    EXPECT_EQ(e.GetCode(), FileError::Backup);
    EXPECT_EQ(e.GetNumber("Hints"), 1u);
    EXPECT_STREQ(e.GetReason().GetString("function"), "BackupRead");
}

TEST(BackupRecords, ExtendedAttributeAndReparseRecords) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"user.a", "1"}, {"user.bb", ""}, {"user.c", "xyz"}};
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeExtendedAttributes(pairs, bytes));
    std::vector<std::pair<std::string, std::string>> back;
    ASSERT_TRUE(DecodeExtendedAttributes(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back, pairs);
    for (std::size_t n = 1; n < bytes.size(); ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        EXPECT_FALSE(DecodeExtendedAttributes(cut.data(), cut.size(), back)) << n;
    }
    // A value at the bound of its length field fits; one byte more does not.
    EXPECT_TRUE(EncodeExtendedAttributes({{"user.v", std::string(0xFFFF, 'v')}}, bytes));
    EXPECT_FALSE(EncodeExtendedAttributes({{"user.v", std::string(0x10000, 'v')}}, bytes));

    const std::vector<uint8_t> reparse = EncodeSymlinkReparse("dir/target");
    std::string target;
    ASSERT_TRUE(DecodeSymlinkReparse(reparse.data(), reparse.size(), target));
    EXPECT_EQ(target, "dir/target");
    for (std::size_t n = 0; n < reparse.size(); ++n) {
        std::vector<uint8_t> cut(reparse.begin(), reparse.begin() + static_cast<long>(n));
        EXPECT_FALSE(DecodeSymlinkReparse(cut.data(), cut.size(), target)) << n;
    }
    std::vector<uint8_t> lying = reparse;
    lying[10] = 0xFE; // a name length past the buffer
    EXPECT_FALSE(DecodeSymlinkReparse(lying.data(), lying.size(), target));
    EXPECT_TRUE(EncodeSymlinkReparse(std::string(4000, 'n')).size() <= 16384);
    EXPECT_TRUE(EncodeSymlinkReparse(std::string(9000, 'n')).empty());
}

} // namespace

// Earlier versions wrote the security after the data and the extended attributes: such a
// backup restores as one that leads with its security.
TEST_F(BackupRestoreTest, BackupWithSecurityLastRestores) {
    const Bytes content = Pattern(200000, 21);
    {
        std::ofstream out(Src("f"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    ASSERT_EQ(::chmod(Src("f").c_str(), 0604), 0);
    const bool xattrs = XattrsSupported(Src("f"));
    if (xattrs) {
        ASSERT_EQ(::setxattr(Src("f").c_str(), "user.k", "v1", 2, 0), 0);
    }
    MemoryTarget target;
    ASSERT_TRUE(Backup(Src("f"), target).IsSuccess());
    // The streams of the backup data, the security moved to the end.
    const Bytes& data = target.streams[BackupStreamKind::BackupData];
    std::vector<Bytes> streams;
    for (std::size_t at = 0; at < data.size();) {
        const BackupStreamHeader h = BackupStreamHeader::Decode(data.data() + at);
        const std::size_t length = BackupStreamHeader::kSize + h.nameSize + h.size;
        streams.emplace_back(data.begin() + static_cast<long>(at),
                             data.begin() + static_cast<long>(at + length));
        at += length;
    }
    ASSERT_EQ(BackupStreamHeader::Decode(streams.front().data()).streamId, BackupStreamId::Security);
    std::rotate(streams.begin(), streams.begin() + 1, streams.end());
    Bytes old;
    for (const Bytes& s : streams) Append(old, s);
    auto all = StreamsOf(target);
    for (auto& [kind, bytes] : all) {
        if (kind == BackupStreamKind::BackupData) bytes = old;
    }
    MemorySource source(all, 700, 3);
    ASSERT_TRUE(Restore("f", source).IsSuccess());
    EXPECT_TRUE(ReadAll(Dst("f")) == std::string(content.begin(), content.end()));
    struct stat st {};
    ASSERT_EQ(::stat(Dst("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (xattrs) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(Dst("f").c_str(), "user.k", value, sizeof value), 2);
        EXPECT_STREQ(value, "v1");
    }
}
