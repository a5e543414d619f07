// Test support: a registry store in a fresh temporary folder, named by KESTRIN_REGISTRY_ROOT for
// the life of the object; the former setting comes back and the folder is removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace KestrinTest {

class RegistryTempRoot {
public:
    RegistryTempRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-registry-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_base = pattern;
        m_root = m_base / "root";
        if (const char* old = std::getenv(kVariable)) {
            m_hadOld = true;
            m_old = old;
        }
        ::setenv(kVariable, m_root.c_str(), 1);
    }
    ~RegistryTempRoot() {
        if (m_hadOld)
            ::setenv(kVariable, m_old.c_str(), 1);
        else
            ::unsetenv(kVariable);
        std::error_code ec;
        // Folders a test made unwritable must be writable again to be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(m_base, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(m_base, ec);
    }
    RegistryTempRoot(const RegistryTempRoot&) = delete;
    RegistryTempRoot& operator=(const RegistryTempRoot&) = delete;

    // The store's root (not made until a key is created) and the folder holding it.
    const std::filesystem::path& Root() const { return m_root; }
    const std::filesystem::path& Base() const { return m_base; }

private:
    static constexpr const char* kVariable = "KESTRIN_REGISTRY_ROOT";
    std::filesystem::path m_base, m_root;
    std::string m_old;
    bool m_hadOld = false;
};

} // namespace KestrinTest
