/*
 * Carries out registry operations by path: a call joins its subkey to the base path, opens or
 * creates that key in the chosen view, works on it and closes it again. No handle outlives a call,
 * so a value may change between QueryValue and ReadValue, and the typed readers built on these two
 * allow for that. The typed writers all end in SetValue. ForceDeleteRegistryKey works outside the
 * class on a root and full path, changing a key's security when a plain delete fails.
 */
#include "registry/registry.h"

#include <bit>
#include <cstring>
#include <vector>

#include "core/strings.h"
#include "platform/last_error.h"
#include "platform/registry_store.h"
#include "registry/explicit_acl.h"

namespace Windows {
namespace {

// The string functions copy UTF-16 units to and from value data as they lie in memory, which
// matches the stored form on a little-endian machine alone.
static_assert(std::endian::native == std::endian::little, "registry data is little-endian");

using Common::WChar;
using Common::WString;

constexpr uint32_t kRead = Platform::KEY_READ;
constexpr uint32_t kAllAccess = Platform::KEY_ALL_ACCESS;
constexpr uint32_t kWrite = Platform::KEY_WRITE;
constexpr uint32_t kSetValue = Platform::KEY_SET_VALUE;
constexpr uint32_t kEnumerate = Platform::KEY_ENUMERATE_SUB_KEYS;
constexpr uint32_t kQuery = Platform::KEY_QUERY_VALUE;
// Reading is needed to count and list the subkeys.
constexpr uint32_t kDeleteTree = Platform::KEY_READ | Platform::DELETE;
// Separates the view bits from other access bits, as RegDeleteKeyExW takes a view and no further
// rights.
constexpr uint32_t kViewMask = Platform::KEY_WOW64_32KEY | Platform::KEY_WOW64_64KEY;
constexpr uint32_t kNameCapacity = 2048;      // characters of an enumerated name
// A key name has at most 255 characters, which leaves one place for the terminating zero.
constexpr uint32_t kSubkeyNameCapacity = 256; // characters of a subkey name while deleting
constexpr LSTATUS kNotFound = static_cast<LSTATUS>(Platform::kErrorFileNotFound);

// The layer; after it is gone at exit, a private one that lives on, so late callers still work.
LayerNT& Layer() {
    if (LayerNT* layer = GetLayerNT()) return *layer;
    static LayerNT* const lateLayer = new LayerNT;
    return *lateLayer;
}

// A key handle closed at the end of the scope.
class KeyHandle {
public:
    KeyHandle() = default;
    // A copy would close the same handle a second time.
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() {
        if (m_open) RegCloseKey(m_key);
    }
    // Use one Open or Create per object: a second success would overwrite m_key without closing
    // the first handle.
    LSTATUS Open(HKEY root, const WString& path, uint32_t access) {
        const LSTATUS err = Layer().RegOpenKeyExW(root, path.c_str(), 0, access, &m_key);
        m_open = err == 0;
        return err;
    }
    LSTATUS Create(HKEY root, const WString& path, uint32_t options, uint32_t access,
                   const SecurityAttributes* security) {
        uint32_t disposition = 0;
        const LSTATUS err = Layer().RegCreateKeyExW(root, path.c_str(), 0, nullptr, options, access, security,
                                                    &m_key, &disposition);
        m_open = err == 0;
        return err;
    }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key{};
    bool m_open = false;
};

// Avoids a leading backslash at the root: an empty subkey and "B" give "B", while "A" and "B" give
// "A\B".
WString JoinSubkey(const WString& subkey, const WString& name) {
    return subkey.empty() ? name : subkey + u'\\' + name;
}

} // namespace

Registry::Registry(HKEY root, uint32_t viewCode) : m_root(root), m_viewFlags(0) {
    // Every system this runs on knows registry views.
    if (viewCode == 1 || viewCode == 2)
        m_viewFlags = Platform::KEY_WOW64_64KEY;
    else if (viewCode == 3)
        m_viewFlags = Platform::KEY_WOW64_32KEY;
}

WString Registry::GetFullPath(const WString& subkey) const {
    if (m_basePath.empty()) return subkey;
    if (subkey.empty()) return m_basePath;
    return m_basePath + u'\\' + subkey;
}

// With readOnly false this asks for all access, so false can also mean that access was denied;
// `error` tells the two apart.
bool Registry::KeyExists(const WString& subkey, uint32_t options, bool readOnly, uint32_t* error) const {
    HKEY key{};
    const LSTATUS err = Layer().RegOpenKeyExW(m_root, GetFullPath(subkey).c_str(), options,
                                              (readOnly ? kRead : kAllAccess) | m_viewFlags, &key);
    if (err == 0) RegCloseKey(key);
    if (error) *error = static_cast<uint32_t>(err);
    return err == 0;
}

// Succeeds for a key that already exists too, since creating then just opens it; the caller is not
// told which happened.
bool Registry::CreateKey(const WString& subkey, uint32_t options, const SecurityAttributes* security,
                         uint32_t* error) const {
    // The security given decides who may read what this creates, or is refused before anything is.
    Platform::KeyReaders readers = Platform::KeyReaders::Owner;
    if (const LSTATUS refused = KeyReadersOf(security, readers)) {
        if (error) *error = static_cast<uint32_t>(refused);
        return false;
    }
    // Keys readable by everyone are created directly in the platform store, whose call takes the
    // readers as an argument and the path as UTF-8.
    if (readers == Platform::KeyReaders::Everyone) {
        HKEY created{};
        const uint32_t err =
            Platform::RegCreateKey(m_root, Common::UnicodeToUtf8(GetFullPath(subkey)), options,
                                   kAllAccess | m_viewFlags, &created, nullptr, readers);
        if (err == 0) RegCloseKey(created);
        if (error) *error = err;
        return err == 0;
    }
    KeyHandle key;
    const LSTATUS err = key.Create(m_root, GetFullPath(subkey), options, kAllAccess | m_viewFlags, security);
    if (error) *error = static_cast<uint32_t>(err);
    return err == 0;
}

// Works depth first, because a key with subkeys cannot be deleted. The first subkey that fails
// ends the work with false, and what was deleted before it stays deleted.
bool Registry::DeleteKey(const WString& subkey, bool* notFound) const {
    if (notFound) *notFound = false;
    const WString path = GetFullPath(subkey);
    {
        // The inner scope closes this handle before the key itself is deleted. If the open fails,
        // the deletion below is still tried and supplies the result and `notFound`.
        KeyHandle key;
        if (key.Open(m_root, path, kDeleteTree | m_viewFlags) == 0) {
            uint32_t count = 0;
            if (RegQueryInfoKey(key.Get(), &count, nullptr) == 0) {
                // Counts down so that a deletion does not shift the entries still to come: 3
                // subkeys are visited as 2, 1, 0. Counting up, deleting entry 0 would move entry 1
                // into its place and skip it.
                for (uint32_t index = count; index-- > 0;) {
                    WChar name[kSubkeyNameCapacity];
                    uint32_t length = kSubkeyNameCapacity;
                    if (Layer().RegEnumKeyExW(key.Get(), index, name, &length, nullptr, nullptr, nullptr,
                                              nullptr) != 0)
                        continue;
                    // Passes the path relative to the base path, since the nested call adds the
                    // base path itself. A subkey that is missing by now also ends the work, with
                    // the caller's `notFound` left false.
                    if (!DeleteKey(JoinSubkey(subkey, WString(name, length)), nullptr)) return false;
                }
            }
        }
    }
    const LSTATUS err = Layer().RegDeleteKeyExW(m_root, path.c_str(), m_viewFlags, 0);
    if (notFound) *notFound = err == kNotFound;
    return err == 0;
}

bool Registry::DeleteValue(const WString& subkey, const WString& name, bool* notFound) const {
    if (notFound) *notFound = false;
    KeyHandle key;
    LSTATUS err = key.Open(m_root, GetFullPath(subkey), kWrite | m_viewFlags);
    if (err == 0) err = Layer().RegDeleteValueW(key.Get(), name.c_str());
    // Set for a missing key as well as a missing value, as `err` holds the answer of whichever
    // step failed.
    if (notFound) *notFound = err == kNotFound;
    return err == 0;
}

// Answers false for any failure, so the end of the list looks the same as a key that cannot be
// opened. Each call opens the key anew; deleting subkeys between calls shifts the indexes.
bool Registry::EnumKey(const WString& subkey, uint32_t index, WString* name) const {
    KeyHandle key;
    if (key.Open(m_root, GetFullPath(subkey), kEnumerate | m_viewFlags) != 0) return false;
    std::vector<WChar> buffer(kNameCapacity);
    uint32_t length = kNameCapacity;
    if (Layer().RegEnumKeyExW(key.Get(), index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
        0)
        return false;
    // On return `length` counts the characters without the terminating zero.
    if (name) name->assign(buffer.data(), length);
    return true;
}

bool Registry::EnumValue(const WString& subkey, uint32_t index, WString* name, uint32_t* type,
                         uint32_t* size) const {
    KeyHandle key;
    if (key.Open(m_root, GetFullPath(subkey), kQuery | m_viewFlags) != 0) return false;
    std::vector<WChar> buffer(kNameCapacity);
    uint32_t length = kNameCapacity;
    uint32_t valueType = 0, valueSize = 0;
    // No data buffer is passed, so the system reports just the type and the size in bytes.
    if (Layer().RegEnumValueW(key.Get(), index, buffer.data(), &length, nullptr, &valueType, nullptr,
                              &valueSize) != 0)
        return false;
    if (name) name->assign(buffer.data(), length);
    if (type) *type = valueType;
    if (size) *size = valueSize;
    return true;
}

bool Registry::QueryValue(const WString& subkey, const WString& name, uint32_t* size, uint32_t* type,
                          bool* notFound) const {
    if (notFound) *notFound = false;
    KeyHandle key;
    LSTATUS err = key.Open(m_root, GetFullPath(subkey), kRead | m_viewFlags);
    uint32_t valueSize = 0, valueType = 0;
    if (err == 0)
        err = Layer().RegQueryValueExW(key.Get(), name.c_str(), nullptr, &valueType, nullptr, &valueSize);
    if (notFound) *notFound = err == kNotFound;
    // On failure `size` and `type` keep what the caller put in them.
    if (err != 0) return false;
    if (size) *size = valueSize;
    if (type) *type = valueType;
    return true;
}

// When the buffer is too small this answers false but leaves the needed size in `*size`;
// ReadBinary relies on that.
bool Registry::ReadValue(const WString& subkey, const WString& name, void* buffer, uint32_t* size,
                         uint32_t* type) const {
    KeyHandle key;
    if (key.Open(m_root, GetFullPath(subkey), kRead | m_viewFlags) != 0) return false;
    return Layer().RegQueryValueExW(key.Get(), name.c_str(), nullptr, type, static_cast<uint8_t*>(buffer),
                                    size) == 0;
}

// Compare the answer with `capacity` before using the buffer: a 40-byte value with capacity 16
// answers 40 and the data is not read. An answer of 0 stands for an empty value as well as a
// missing one.
uint32_t Registry::ReadBinary(const WString& subkey, const WString& name, void* buffer,
                              uint32_t capacity) const {
    uint32_t size = 0, type = 0;
    if (!QueryValue(subkey, name, &size, &type, nullptr)) return 0;
    if (size <= capacity && size > 0) {
        // A value that grew or went away meanwhile answers its new size or 0.
        if (!ReadValue(subkey, name, buffer, &size, &type) && size <= capacity) return 0;
    }
    return size;
}

uint32_t Registry::GetDwordValue(const WString& subkey, const WString& name, uint32_t defaultValue) const {
    uint32_t size = 0, type = 0;
    if (!QueryValue(subkey, name, &size, &type, nullptr) || size != sizeof(uint32_t)) return defaultValue;
    uint8_t bytes[4] = {};
    // The size is checked again because the value may have shrunk since the query.
    if (!ReadValue(subkey, name, bytes, &size, &type) || size != sizeof bytes) return defaultValue;
    // Bytes 78 56 34 12 (hex) give 0x12345678. Widening to uint32_t first keeps the top byte's
    // shift out of signed int.
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

WString Registry::GetRawStringValue(const WString& subkey, const WString& name,
                                    const WString& defaultValue) const {
    uint32_t size = 0, type = 0;
    if (!QueryValue(subkey, name, &size, &type, nullptr) || size < sizeof(WChar)) return defaultValue;
    std::vector<WChar> buffer(size / sizeof(WChar));
    uint32_t bytes = static_cast<uint32_t>(buffer.size() * sizeof(WChar));
    if (!ReadValue(subkey, name, buffer.data(), &bytes, &type)) return defaultValue;
    // Uses the length of the second read, which may be shorter than the one queried.
    WString text(buffer.data(), bytes / sizeof(WChar));
    // Data may be stored with or without its terminator. One zero is removed and earlier ones
    // stay, so the separators of a multi-string survive.
    if (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

WString Registry::GetStringValue(const WString& subkey, const WString& name,
                                 const WString& defaultValue) const {
    uint32_t size = 0, type = 0;
    if (!QueryValue(subkey, name, &size, &type, nullptr)) return defaultValue;
    WString text = GetRawStringValue(subkey, name, defaultValue);
    if (type != Platform::REG_EXPAND_SZ) return text;
    // Called without a buffer, this answers the needed length in characters, terminating zero
    // included.
    const uint32_t needed = Layer().ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) return text;
    std::vector<WChar> expanded(needed);
    const uint32_t written = Layer().ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed);
    // A variable may have grown between the two calls, so that the result no longer fits; the
    // unexpanded text is returned then.
    if (written == 0 || written > needed) return text;
    // `written` counts the terminating zero: a 6-character result reports 7.
    return WString(expanded.data(), written - 1);
}

bool Registry::SetValue(const WString& subkey, const WString& name, const void* data, uint32_t size,
                        uint32_t type) const {
    KeyHandle key;
    // Creating opens an existing key unchanged, so no separate existence check is needed. Only the
    // right to set values is requested.
    if (key.Create(m_root, GetFullPath(subkey), Platform::REG_OPTION_NON_VOLATILE, kSetValue | m_viewFlags,
                   nullptr) != 0)
        return false;
    return Layer().RegSetValueExW(key.Get(), name.c_str(), 0, type, static_cast<const uint8_t*>(data),
                                  size) == 0;
}

bool Registry::SetDwordValue(const WString& subkey, const WString& name, uint32_t value) const {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return SetValue(subkey, name, bytes, sizeof bytes, Platform::REG_DWORD);
}

bool Registry::SetStringValue(const WString& subkey, const WString& name, const WString& value,
                              uint32_t type) const {
    // The size is in bytes and includes the zero that c_str() guarantees: "ab" is stored as (2 +
    // 1) * 2 = 6 bytes.
    return SetValue(subkey, name, value.c_str(), static_cast<uint32_t>((value.size() + 1) * sizeof(WChar)),
                    type);
}

uint32_t ForceDeleteRegistryKey(HKEY root, const WString& path, uint32_t extraFlags) {
    // Every deletion happens in the view the caller's flags name, as every open does.
    const uint32_t view = extraFlags & kViewMask;
    // A key that can be deleted as it stands goes here, before any security is touched.
    LSTATUS err = Layer().RegDeleteKeyExW(root, path.c_str(), view, 0);
    if (err == 0) return 0;
    // Full control for the user, given as the one explicit entry the store keeps; a key the user
    // cannot take stops here.
    const ExplicitAclSecurityAttributes control(
        {{u"!CurUser", Platform::KEY_ALL_ACCESS, CONTAINER_INHERIT_ACE}});
    if (control.Error() != 0) return control.Error();
    err = SetKeySecurity(root, path.c_str(), extraFlags, control.Descriptor());
    if (err != 0) return static_cast<uint32_t>(err);
    // Enough when permission was the sole obstacle. Any failure, such as remaining subkeys, leads
    // on to the enumeration below.
    err = Layer().RegDeleteKeyExW(root, path.c_str(), view, 0);
    if (err == 0) return 0;
    {
        // Scoped so that the handle is closed before the last deletion.
        KeyHandle key;
        err = key.Open(root, path, Platform::DELETE | kEnumerate | extraFlags);
        if (err != 0) return static_cast<uint32_t>(err);
        uint32_t index = 0;
        while (true) {
            WChar name[kSubkeyNameCapacity];
            uint32_t length = kSubkeyNameCapacity;
            if (Layer().RegEnumKeyExW(key.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                0)
                break;
            // `index` is the number of leading subkeys passed over as undeletable. A success
            // shifts the entries, so the search restarts at 0 and retries those. With A
            // undeletable and B deletable: A fails (1), B goes (0), A fails again (1), and the
            // enumeration ends. The loop finishes because each restart follows a removed subkey.
            if (ForceDeleteRegistryKey(root, path + u'\\' + WString(name, length), extraFlags) != 0)
                ++index;
            else
                index = 0;
        }
    }
    // Error codes of single subkeys are dropped; if one survived, this deletion fails and its code
    // is the answer.
    return static_cast<uint32_t>(Layer().RegDeleteKeyExW(root, path.c_str(), view, 0));
}

} // namespace Windows
