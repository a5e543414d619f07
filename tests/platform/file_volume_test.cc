// Volume helpers of the platform layer: mountinfo fields, file-system kinds, special folders.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "platform/known_folders.h"
#include "platform/volume.h"

namespace {

// An escape is a backslash with three octal digits: 040 is 32, a space, and 134 is 92, the
// backslash itself. The last row has two digits only, so it is no escape and stays as it is.
TEST(PlatformVolume, MountinfoFieldsAreUnescaped) {
    EXPECT_EQ(Platform::UnescapeMountField("/mnt/my\\040disk"), "/mnt/my disk");
    EXPECT_EQ(Platform::UnescapeMountField("/a\\134b"), "/a\\b");
    EXPECT_EQ(Platform::UnescapeMountField("/plain"), "/plain");
    EXPECT_EQ(Platform::UnescapeMountField("/cut\\04"), "/cut\\04");
}

TEST(PlatformVolume, FileSystemTypesGiveDriveKinds) {
    EXPECT_EQ(Platform::DriveKindOfFsType("ext4"), Platform::kDriveFixed);
    EXPECT_EQ(Platform::DriveKindOfFsType("nfs4"), Platform::kDriveRemote);
    EXPECT_EQ(Platform::DriveKindOfFsType("cifs"), Platform::kDriveRemote);
    EXPECT_EQ(Platform::DriveKindOfFsType("tmpfs"), Platform::kDriveRamDisk);
    EXPECT_EQ(Platform::DriveKindOfFsType("iso9660"), Platform::kDriveCdrom);
    EXPECT_EQ(Platform::DriveKindOfFsType("proc"), Platform::kDriveUnknown);
}

// Needs /proc mounted, as on a usual Linux system. Both calls fill the same two strings, so the
// second must replace what the first left there.
TEST(PlatformVolume, RootIsItsOwnMountPoint) {
    std::string mount, type;
    ASSERT_TRUE(Platform::FindMountPoint("/", mount, type));
    EXPECT_EQ(mount, "/");
    EXPECT_FALSE(type.empty());
    ASSERT_TRUE(Platform::FindMountPoint("/proc/self", mount, type));
    EXPECT_EQ(mount, "/proc");
    EXPECT_EQ(type, "proc");
}

TEST(PlatformSpecialFolders, XdgAndTemporary) {
    // The pointer may go stale once setenv changes the variable, so the text is copied. Later the
    // pointer serves only to tell a variable that was set from one that was not.
    const char* home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = xdg ? xdg : "";

    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    // A relative XDG_CONFIG_HOME is passed over and the folder comes from HOME; the absolute one
    // below is taken and gets its closing slash.
    EXPECT_EQ(Platform::GetUserConfigFolder(), "/home/someone/.config/");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(Platform::GetUserConfigFolder(), "/cfg/");
    EXPECT_EQ(Platform::GetDocumentsFolder(), "/home/someone/Documents/");
    EXPECT_EQ(Platform::GetCommonAppDataFolder(), "/var/lib/");

    if (home)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
    if (xdg)
        ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
