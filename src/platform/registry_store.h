// The registry of this platform: a tree of folders and files below one root folder that stands in
// for the system registry.
//
// Layout below the root: one folder per hive and view ("HKLM" for the 64-bit view of
// HKEY_LOCAL_MACHINE, "HKLM-32" for its 32-bit view, likewise "HKCU", "HKCR", "HKU", "HKCC"); one
// folder per key below it; one file per value, named "#" followed by the value name (the default
// value is "#"), holding the value's type (4 bytes, little-endian) and then its bytes exactly as
// written. In folder and file names '%' and a leading '#' or '.' are written as "%XX"; value names
// also have '/' written so. Files starting with '.' are temporaries of unfinished writes.
//
// Key and value names compare without regard to case; a created key keeps the case it was given.
// Subkeys and values are enumerated in the order of their upper-cased names, so an index names
// the same entry as long as the key is not changed. Key names are UTF-8 here (the Windows API
// layer converts); a key path separates its names with backslashes. A name that is empty, "." or
// "..", or holds '/' or NUL, is refused (ERROR_INVALID_NAME), so no key path leaves the root. A
// key name of more than 255 UTF-16 units, or whose folder name would take more than the 255 bytes
// the file system holds (a non-ASCII letter takes 2 to 4 bytes, an escape 3), is refused
// (ERROR_INVALID_PARAMETER) by every operation that names it.
// Links inside the store are never followed. Folders are created 0700, files 0600 (unless a key
// is made for every reader, below); a value is written to a temporary file that is then renamed
// over the old one, so a value is never seen half written.
//
// The root is /etc/kestrin/registry unless the environment variable KESTRIN_REGISTRY_ROOT (read
// with secure_getenv, on every call) names another folder.
//
// Every function answers a Windows error code (0 for success) as the system's registry functions
// do, and leaves the thread's last error alone: 2 for a missing key or value, 5 when access is
// denied, 6 for a handle that is not open, 87 for a bad argument, 259 past the last entry of an
// enumeration, 1018 when the key of an open handle was deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// A key handle: a predefined root or a key opened by RegOpenKey or RegCreateKey. (Its own
// namespace keeps argument-dependent lookup from finding these functions beside the system
// functions of the same names that other layers declare.)
namespace RegistryHandle {
enum class HKEY : uintptr_t {};
} // namespace RegistryHandle
using RegistryHandle::HKEY;

inline constexpr HKEY HKEY_CLASSES_ROOT{static_cast<uintptr_t>(int64_t{-0x80000000LL})};
inline constexpr HKEY HKEY_CURRENT_USER{static_cast<uintptr_t>(int64_t{-0x7FFFFFFFLL})};
inline constexpr HKEY HKEY_LOCAL_MACHINE{static_cast<uintptr_t>(int64_t{-0x7FFFFFFELL})};
inline constexpr HKEY HKEY_USERS{static_cast<uintptr_t>(int64_t{-0x7FFFFFFDLL})};
inline constexpr HKEY HKEY_CURRENT_CONFIG{static_cast<uintptr_t>(int64_t{-0x7FFFFFFBLL})};

// Access masks.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t DELETE = 0x00010000;
inline constexpr uint32_t READ_CONTROL = 0x00020000;
inline constexpr uint32_t WRITE_DAC = 0x00040000;
inline constexpr uint32_t WRITE_OWNER = 0x00080000;
inline constexpr uint32_t KEY_READ = 0x00020019;
inline constexpr uint32_t KEY_WRITE = 0x00020006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;
inline constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t GENERIC_READ = 0x80000000;

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_LINK = 6;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Create options and dispositions.
inline constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// The largest value the store writes or reads (bytes of data).
inline constexpr size_t kRegMaxValueSize = 16u << 20;

// The store's root folder: KESTRIN_REGISTRY_ROOT when set and not empty, else the default.
std::string RegistryRoot();

// Opens `subkey` (empty: `key` itself) below `key` with the access `sam`; the view flags of `sam`
// choose the view when `key` is a predefined root. Options are ignored.
uint32_t RegOpenKey(HKEY key, std::string_view subkey, uint32_t options, uint32_t sam, HKEY* result);
// Who may read the keys RegCreateKey makes: the store's user alone (folders 0700), or every user
// (folders 0755). A value file may be read by whoever may read its key's folder (0600 or 0644).
// Only the store's user and the superuser write either way.
enum class KeyReaders { Owner, Everyone };

// Opens `subkey` below `key`, creating it and its missing parents (and the root folder) first,
// for `readers` (a key that exists already keeps its readers). `disposition` (may be null)
// receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
uint32_t RegCreateKey(HKEY key, std::string_view subkey, uint32_t options, uint32_t sam, HKEY* result,
                      uint32_t* disposition, KeyReaders readers = KeyReaders::Owner);
uint32_t RegCloseKey(HKEY key);

// The name of the subkey at `index` (needs KEY_ENUMERATE_SUB_KEYS); `lastWrite` (may be null)
// receives the time of its last change in nanoseconds since 1970.
uint32_t RegEnumKey(HKEY key, uint32_t index, std::string* name, int64_t* lastWrite = nullptr);
// The name, type and data of the value at `index` (needs KEY_QUERY_VALUE); `type` and `data` may
// be null.
uint32_t RegEnumValue(HKEY key, uint32_t index, std::string* name, uint32_t* type,
                      std::vector<uint8_t>* data);
// The numbers of subkeys and values (needs KEY_QUERY_VALUE); either may be null.
uint32_t RegQueryInfoKey(HKEY key, uint32_t* subkeys, uint32_t* values);

// The type and data of the value `name` (empty: the default value) of `key` (needs
// KEY_QUERY_VALUE); `type` and `data` may be null.
uint32_t RegQueryValue(HKEY key, std::string_view name, uint32_t* type, std::vector<uint8_t>* data);
// Writes the value `name` of `key` (needs KEY_SET_VALUE). A value of another case of the same name
// is replaced and keeps its stored name.
uint32_t RegSetValue(HKEY key, std::string_view name, uint32_t type, const void* data, size_t size);
uint32_t RegDeleteValue(HKEY key, std::string_view name);

// Deletes the key `subkey` below `key` with its values; a key that still has subkeys is not
// deleted (ERROR_ACCESS_DENIED). The view flags of `sam` choose the view for a predefined root.
// An empty `subkey` is refused (ERROR_INVALID_PARAMETER).
uint32_t RegDeleteKey(HKEY key, std::string_view subkey, uint32_t sam);

// Gives the current user full access to the key `subkey` below `key`, when the user owns its
// folder (or is the superuser); else ERROR_ACCESS_DENIED. What a forced deletion does before it
// deletes a protected key.
uint32_t RegGrantOwnerAccess(HKEY key, std::string_view subkey, uint32_t sam);

} // namespace Platform
