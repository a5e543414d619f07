// The mode, owner and group of a local entry are changed on the entry that was looked at, never
// through a link that someone who can write to its folder puts in its place meanwhile.
#include "file/held_entry.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file/backup_entry.h"
#include "file/backup_types.h"
#include "file/security_descriptor.h"
#include "temp_folder.h"

// ---- the swap ------------------------------------------------------------------------------------
// Once armed, the first look-up of an entry of the armed name (a status read or an open) is
// answered as usual, and right after it the entry is replaced by a link to the armed target:
// the worst moment another writer of the folder could choose.

namespace {

struct Swap {
    std::string name, target;
    bool armed = false;
};
Swap g_swap;

void SwapAfterLookUp(int folder, const char* path) {
    if (!g_swap.armed || path == nullptr) return;
    const char* slash = std::strrchr(path, '/');
    if (g_swap.name != (slash != nullptr ? slash + 1 : path)) return;
    g_swap.armed = false;
    const int saved = errno;
    if (::unlinkat(folder, path, 0) != 0 || ::symlinkat(g_swap.target.c_str(), folder, path) != 0)
        ADD_FAILURE() << "the entry could not be replaced by a link: " << std::strerror(errno);
    errno = saved;
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fstatat(int folder, const char* path, struct stat* st, int flags) noexcept {
    static const auto next = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    const int result = next(folder, path, st, flags);
    SwapAfterLookUp(folder, path);
    return result;
}

extern "C" int lstat(const char* path, struct stat* st) noexcept {
    static const auto next = Next<int (*)(const char*, struct stat*)>("lstat");
    const int result = next(path, st);
    SwapAfterLookUp(AT_FDCWD, path);
    return result;
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
    static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    const int result = next(folder, path, flags, mode);
    SwapAfterLookUp(folder, path);
    return result;
}

namespace {

class HeldEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = file_test::MakeTempFolder("kestrin-held");
        m_elsewhere = file_test::MakeTempFolder("kestrin-held-else");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_FALSE(m_elsewhere.empty());
        m_entry = m_dir + "/entry";
        m_outside = m_elsewhere + "/outside";
        std::ofstream(m_entry) << "entry";
        std::ofstream(m_outside) << "outside";
        ASSERT_EQ(::chmod(m_entry.c_str(), 0644), 0);
        ASSERT_EQ(::chmod(m_outside.c_str(), 0644), 0);
        ASSERT_EQ(::stat(m_outside.c_str(), &m_outsideBefore), 0);
    }
    void TearDown() override {
        g_swap.armed = false;
        file_test::RemoveTempFolder(m_dir);
        file_test::RemoveTempFolder(m_elsewhere);
    }
    void ArmSwap() { g_swap = Swap{"entry", m_outside, true}; }
    void ExpectOutsideUnchanged() {
        struct stat st {};
        ASSERT_EQ(::stat(m_outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, m_outsideBefore.st_mode);
        EXPECT_EQ(st.st_uid, m_outsideBefore.st_uid);
        EXPECT_EQ(st.st_gid, m_outsideBefore.st_gid);
    }

    std::string m_dir, m_elsewhere, m_entry, m_outside;
    struct stat m_outsideBefore {};
};

// A descriptor granting the owner read and write only; as the superuser, with an owner and
// group that differ from the outside file's.
std::vector<uint8_t> ReadWriteForOwnerOnly(uid_t uid, gid_t gid) {
    const uint32_t shift = ::geteuid() == 0 ? 1 : 0;
    const std::vector<AccessEntry> dacl = DaclFromMode(0600, uid + shift, gid + shift);
    const Windows::Sid owner = UnixUserSid(uid + shift), group = UnixGroupSid(gid + shift);
    return BuildSecurityDescriptor(&owner, &group, &dacl);
}

struct ApplyCase {
    const char* what;
    // Applies to the entry `path` (the entry "entry" of its folder); true when it succeeded.
    std::function<bool(const std::string& path, const struct stat& outside)> apply;
    // The mode the entry itself has afterwards when nothing was swapped.
    mode_t mode;
};

const ApplyCase kApplies[] = {
    {"read-only attribute",
     [](const std::string& path, const struct stat&) {
         EntryLocation at;
         return at.Locate(path) && SetEntryAttributes(at, FileAttribute::ReadOnly);
     },
     0444},
    {"security descriptor",
     [](const std::string& path, const struct stat& outside) {
         const std::vector<uint8_t> sd = ReadWriteForOwnerOnly(outside.st_uid, outside.st_gid);
         return WriteEntrySecurity(
             path, SecurityInformation::Owner | SecurityInformation::Group | SecurityInformation::Dacl,
             sd.data(), sd.size());
     },
     0600},
};

// Without a swap the entry itself takes the change.
TEST_F(HeldEntryTest, AppliesToTheEntry) {
    for (const ApplyCase& c : kApplies) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(m_entry.c_str(), 0644), 0);
        EXPECT_TRUE(c.apply(m_entry, m_outsideBefore));
        struct stat st {};
        ASSERT_EQ(::lstat(m_entry.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        ExpectOutsideUnchanged();
    }
}

// A link already in the entry's place: its target is left as it is.
TEST_F(HeldEntryTest, LinkInPlaceLeavesItsTargetAlone) {
    ASSERT_EQ(::unlink(m_entry.c_str()), 0);
    ASSERT_EQ(::symlink(m_outside.c_str(), m_entry.c_str()), 0);
    for (const ApplyCase& c : kApplies) {
        SCOPED_TRACE(c.what);
        c.apply(m_entry, m_outsideBefore);
        ExpectOutsideUnchanged();
        struct stat st {};
        ASSERT_EQ(::lstat(m_entry.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// The entry replaced by a link right after it was looked at: the change goes to the entry that
// was looked at (still open), never to the link's target.
TEST_F(HeldEntryTest, LinkSwappedInAfterTheLookUpLeavesItsTargetAlone) {
    for (const ApplyCase& c : kApplies) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::unlink(m_entry.c_str()), 0);
        std::ofstream(m_entry) << "entry";
        ASSERT_EQ(::chmod(m_entry.c_str(), 0644), 0);
        const int original = ::open(m_entry.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original, 0);
        ArmSwap();
        c.apply(m_entry, m_outsideBefore);
        EXPECT_FALSE(g_swap.armed) << "the entry was never looked up";
        ExpectOutsideUnchanged();
        struct stat st {};
        EXPECT_EQ(::fstat(original, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        ::close(original);
    }
}

TEST_F(HeldEntryTest, ModeOfALinkIsRefusedAndOwnerIsItsOwn) {
    ASSERT_EQ(::unlink(m_entry.c_str()), 0);
    ASSERT_EQ(::symlink(m_outside.c_str(), m_entry.c_str()), 0);
    HeldEntry entry;
    ASSERT_TRUE(entry.Open(AT_FDCWD, m_entry.c_str()));
    struct stat st {};
    ASSERT_TRUE(entry.Stat(st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    errno = 0;
    EXPECT_FALSE(entry.ChangeMode(0600));
    EXPECT_EQ(errno, EOPNOTSUPP);
    if (::geteuid() == 0) {
        EXPECT_TRUE(entry.ChangeOwner(m_outsideBefore.st_uid + 1, static_cast<gid_t>(-1)));
        ASSERT_EQ(::lstat(m_entry.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, m_outsideBefore.st_uid + 1);
    }
    ExpectOutsideUnchanged();
}

TEST_F(HeldEntryTest, MissingEntryIsNotHeldAndNothingStaysOpen) {
    const TestSupport::DescriptorsOpened opened(TestSupport::Under(m_dir));
    {
        HeldEntry entry;
        errno = 0;
        EXPECT_FALSE(entry.Open(AT_FDCWD, (m_dir + "/missing").c_str()));
        EXPECT_EQ(errno, ENOENT);
        ASSERT_TRUE(entry.Open(AT_FDCWD, m_entry.c_str()));
    }
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
}

} // namespace
