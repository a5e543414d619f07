// The registry key and value classes over Windows::Registry, which every key, value and iterator
// made from one root shares.
#pragma once

#include <memory>

#include "registry/reg_key.h"
#include "registry/registry.h"

namespace Common {

// Presents path-based registry access through the RegKey and RegValue interfaces. A key is a
// shared Windows::Registry with a path and a read-only flag, not an open system handle, so an
// object can outlive the registry key it names. Iterators carry the same registry and key path
// plus a numeric index, which makes their position depend on the key's current contents.
class WinRegKey : public RegKey {
public:
    class KeyIterator;
    class ValueIterator;

    // A key of `registry` at `path` (empty: the root).
    WinRegKey(std::shared_ptr<Windows::Registry> registry, WString path, bool readOnly);

    // Opens (or, when allowed and the key is not read-only, creates) `name` below `basePath`.
    static Error MakeRegKey(const std::shared_ptr<Windows::Registry>& registry, const WString& name,
                            const WString& basePath, bool readOnly, bool create,
                            std::unique_ptr<RegKey>& key);

    Error GetName(WString& name) override;
    std::unique_ptr<RegKey::ValueIterator> GetValueIterator() override;
    std::unique_ptr<RegKey::KeyIterator> GetKeyIterator() override;
    Error CreateValue(const WString& name, std::unique_ptr<RegValue>& value) override;
    Error OpenValue(const WString& name, std::unique_ptr<RegValue>& value) override;
    Error DeleteValue(const WString& name) override;
    Error CreateSubkey(const WString& name, std::unique_ptr<RegKey>& key) override;
    Error OpenSubkey(const WString& name, std::unique_ptr<RegKey>& key) override;
    Error DeleteSubkey(const WString& name) override;
    Error DeleteSubkeyForced(const WString& name, uint32_t extraAccess) override;

    const WString& Path() const { return m_path; }
    bool IsReadOnly() const { return m_readOnly; }

private:
    // Registry holds just a root, a base path and view flags, so sharing one among many keys
    // shares no open handle or position.
    std::shared_ptr<Windows::Registry> m_registry;
    WString m_path;
    bool m_readOnly;
};

class WinRegValue : public RegValue {
public:
    // A value without registry answers every read and write with 0xBE0001.
    WinRegValue(std::shared_ptr<Windows::Registry> registry, WString keyPath, WString name);

    Error GetValue(RegData& value, bool expand) override;
    Error SetValue(const RegData& value, bool expand) override;
    Error GetName(WString& name) override;

private:
    // Shared ownership keeps the registry usable by this value after the key object it came from
    // is destroyed.
    std::shared_ptr<Windows::Registry> m_registry;
    WString m_keyPath;
    WString m_name;
};

class WinRegKey::KeyIterator : public RegKey::KeyIterator {
public:
    KeyIterator(std::shared_ptr<Windows::Registry> registry, WString keyPath, bool readOnly);

    void Next() override;
    bool IsValid() override;
    std::unique_ptr<NonCopyable> Get() override;
    std::unique_ptr<RegKey> GetKey() override;

private:
    void Read();

    std::shared_ptr<Windows::Registry> m_registry;
    WString m_keyPath;
    uint32_t m_index = 0;
    // Kept here because GetKey hands out keys, which carry the flag; ValueIterator hands out
    // values, which have none.
    bool m_readOnly;
    WString m_name;
};

class WinRegKey::ValueIterator : public RegKey::ValueIterator {
public:
    ValueIterator(std::shared_ptr<Windows::Registry> registry, WString keyPath);

    void Next() override;
    bool IsValid() override;
    std::unique_ptr<NonCopyable> Get() override;
    std::unique_ptr<RegValue> GetValue() override;

private:
    void Read();

    std::shared_ptr<Windows::Registry> m_registry;
    WString m_keyPath;
    uint32_t m_index = 0;
    WString m_name;
    // An empty m_name cannot mark the end, because a key's unnamed default value is enumerated
    // with an empty name.
    bool m_valid = false;
};

} // namespace Common
