// A private folder for one test below the system's temporary folder, and what the change
// notifiers open (for checks that they closed it).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "file/local_dir.h"
#include "file/path_codec.h"
#include "support/descriptors.h"
#include "support/temp_folder.h"

namespace file_test {

// Makes "<temporary folder>/<prefix>-XXXXXX" (mode 0700); empty when it cannot be made.
inline std::string MakeTempFolder(const std::string& prefix) {
    return TestSupport::MakeTempFolder(prefix + "-");
}

using TestSupport::RemoveTempFolder;

// What the change notifiers open: their watch instances and wake-up events, and what stands in
// `folder` (the watched folders are below it).
inline TestSupport::DescriptorFilter NotifierObjects(const std::string& folder) {
    return [below = TestSupport::Under(folder)](int fd, const std::string& object) {
        return object == "anon_inode:inotify" || object == "anon_inode:[eventfd]" || below(fd, object);
    };
}

// A fixture over a fresh private folder opened as a local directory (`m_dir`), with `P` giving
// the native path of an entry in it.
class LocalFolderTest : public ::testing::Test {
protected:
    explicit LocalFolderTest(std::string prefix) : m_prefix(std::move(prefix)) {}
    void SetUp() override {
        m_path = MakeTempFolder(m_prefix);
        ASSERT_FALSE(m_path.empty());
        m_root = CreateRootDir();
        m_dir.reset(m_root->OpenDir(NativeToWidePath(m_path).c_str()));
        ASSERT_TRUE(m_dir);
    }
    void TearDown() override { RemoveTempFolder(m_path); }
    std::string P(const std::string& rel) const { return m_path + "/" + rel; }

    std::string m_prefix;
    std::string m_path;
    std::unique_ptr<rio_dir> m_root;
    std::unique_ptr<rio_dir> m_dir;
};

} // namespace file_test
