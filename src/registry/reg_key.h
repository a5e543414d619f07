// Registry keys and typed values: Common::RegKey is an opened key of a chosen root and view,
// Common::RegValue a named value in it, and two iterators walk a key's subkeys and values. Every
// operation answers a Common::Error of module 0xBE (registry) carrying the key path ("path") and
// the value or subkey name ("name"); nothing throws, and objects stay usable after an error.
//
// Objects hold no handles between calls: distinct objects may be used from distinct threads, one
// object by one thread at a time.
#pragma once

#include <boost/variant.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "core/win/layer_nt.h"

namespace Common {

// Error codes of module 0xBE.
namespace RegistryError {
inline constexpr uint32_t kNotInitialized = 0xBE0001;
inline constexpr uint32_t kValueSize = 0xBE0002;
inline constexpr uint32_t kReadQword = 0xBE0006;
inline constexpr uint32_t kReadBinary = 0xBE0007;
inline constexpr uint32_t kWriteString = 0xBE0008;
inline constexpr uint32_t kWriteMultiString = 0xBE0009;
inline constexpr uint32_t kWriteDword = 0xBE000A;
inline constexpr uint32_t kWriteQword = 0xBE000B;
inline constexpr uint32_t kWriteBinary = 0xBE000C;
inline constexpr uint32_t kDeleteEntry = 0xBE000F;
inline constexpr uint32_t kCreateSubkey = 0xBE0010;
inline constexpr uint32_t kDeleteSubkey = 0xBE0011;
inline constexpr uint32_t kDeleteSubkeyForced = 0xBE0012;
inline constexpr uint32_t kOpenSubkey = 0xBE0013;
inline constexpr uint32_t kSubkeyNotFound = 0xBE0081;
inline constexpr uint32_t kValueNotFound = 0xBE0082;
} // namespace RegistryError

// Bytes of a registry type other than those with an alternative of their own.
struct RegRawData {
    uint32_t Type = 0;
    std::vector<uint8_t> Data;
    friend bool operator==(const RegRawData&, const RegRawData&) = default;
};

// A typed value. Alternatives in this order: 0 a string (REG_SZ, REG_EXPAND_SZ), 1 a list of
// strings (REG_MULTI_SZ), 2 a 32-bit number (REG_DWORD), 3 a 64-bit number (REG_QWORD), 4 bytes
// (REG_BINARY), 5 bytes of any other type.
using RegData =
    boost::variant<WString, std::vector<WString>, uint32_t, uint64_t, std::vector<uint8_t>, RegRawData>;

class RegValue : public NonCopyable {
public:
    // Reads the value by its type; `expand` expands environment variables in a REG_EXPAND_SZ.
    virtual Error GetValue(RegData& value, bool expand) = 0;
    // Writes the value with the type of its alternative; `expand` writes a string as REG_EXPAND_SZ.
    virtual Error SetValue(const RegData& value, bool expand) = 0;
    virtual Error GetName(WString& name) = 0;
};

class RegKey : public NonCopyable {
public:
    class Iterator : public NonCopyable {
    public:
        virtual void Next() = 0;
        virtual bool IsValid() = 0;
        // The current entry as a new key or value object (see GetKey and GetValue).
        virtual std::unique_ptr<NonCopyable> Get() = 0;
    };
    class KeyIterator : public Iterator {
    public:
        // A new key object for the current subkey; null when the iterator is not valid or the
        // subkey cannot be opened.
        virtual std::unique_ptr<RegKey> GetKey() = 0;
    };
    class ValueIterator : public Iterator {
    public:
        // A new value object for the current value; null when the iterator is not valid.
        virtual std::unique_ptr<RegValue> GetValue() = 0;
    };

    // The last name of the key's path; empty for the root. Always succeeds.
    virtual Error GetName(WString& name) = 0;
    virtual std::unique_ptr<ValueIterator> GetValueIterator() = 0;
    virtual std::unique_ptr<KeyIterator> GetKeyIterator() = 0;
    // A value object for the name, whether or not the value exists. Always succeeds.
    virtual Error CreateValue(const WString& name, std::unique_ptr<RegValue>& value) = 0;
    // A value object for an existing value.
    virtual Error OpenValue(const WString& name, std::unique_ptr<RegValue>& value) = 0;
    virtual Error DeleteValue(const WString& name) = 0;
    // Opens the subkey, creating it when missing (never for a read-only key).
    virtual Error CreateSubkey(const WString& name, std::unique_ptr<RegKey>& key) = 0;
    virtual Error OpenSubkey(const WString& name, std::unique_ptr<RegKey>& key) = 0;
    // Deletes the subkey with all its subkeys.
    virtual Error DeleteSubkey(const WString& name) = 0;
    // Deletes the subkey even where the user has no right to, when the user may take control of
    // it; `extraAccess` (view flags) is added to every open.
    virtual Error DeleteSubkeyForced(const WString& name, uint32_t extraAccess) = 0;
};

// A key of `root` at `path` (none or empty: the root itself), which must exist. View selectors:
// 0 (default) and 2 the 64-bit view, 1 no view flag, 3 the 32-bit view. A read-only key and the
// keys made from it open everything for reading only.
Error MakeRootRegKey(Windows::HKEY root, const WString* path, bool readOnly, uint32_t viewSelector,
                     std::unique_ptr<RegKey>& key);
Error MakeRootRegKey(Windows::HKEY root, bool readOnly, std::unique_ptr<RegKey>& key);

// An iterator over the subkeys of `root`\`path` (default view). On failure `iterator` is left as
// it was.
Error OpenRegSubkeyIterator(Windows::HKEY root, const WString& path,
                            std::unique_ptr<RegKey::KeyIterator>& iterator, bool readOnly);

// The base, a backslash unless the base is empty or already ends with one, and the name.
WString JoinRegPath(const WString& base, const WString& name);

} // namespace Common
