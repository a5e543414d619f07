// A private folder for one test below the system's temporary folder, and the count of the
// process's open descriptors (for checks that a path closed what it opened).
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
#include "support/temp_folder.h"

namespace file_test {

// Makes "<temporary folder>/<prefix>-XXXXXX" (mode 0700); empty when it cannot be made.
inline std::string MakeTempFolder(const std::string& prefix) {
    return TestSupport::MakeTempFolder(prefix + "-");
}

using TestSupport::RemoveTempFolder;

inline std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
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
