// Windows::Registry: path-based access to one registry root in one view. Every operation opens
// the key it works on, does its work and closes the key again; it answers success flags, system
// error codes and "not found" flags, never throws. All system calls go through the Windows API
// layer (core/win/layer_nt.h).
#pragma once

#include <cstdint>

#include "core/types.h"
#include "core/win/layer_nt.h"

namespace Windows {

class Registry {
public:
    // View codes: 1 or 2 the 64-bit view, 3 the 32-bit view, any other no view flag.
    Registry(HKEY root, uint32_t viewCode);

    HKEY Root() const { return m_root; }
    // The flags added to every access mask asked for.
    uint32_t ViewFlags() const { return m_viewFlags; }
    // The subkey below the base path (empty in every use here).
    Common::WString GetFullPath(const Common::WString& subkey) const;

    // Opens the key for reading (read-only) or all access; `error` receives the system's answer.
    bool KeyExists(const Common::WString& subkey, uint32_t options, bool readOnly, uint32_t* error) const;
    bool CreateKey(const Common::WString& subkey, uint32_t options, const SecurityAttributes* security,
                   uint32_t* error) const;
    // Deletes the key with all its subkeys; `notFound` tells whether the key itself was missing.
    bool DeleteKey(const Common::WString& subkey, bool* notFound) const;
    bool DeleteValue(const Common::WString& subkey, const Common::WString& name, bool* notFound) const;
    // The name of the subkey or value at `index`, with the type and data size of a value.
    bool EnumKey(const Common::WString& subkey, uint32_t index, Common::WString* name) const;
    bool EnumValue(const Common::WString& subkey, uint32_t index, Common::WString* name, uint32_t* type,
                   uint32_t* size) const;
    // The size in bytes and the type of a value.
    bool QueryValue(const Common::WString& subkey, const Common::WString& name, uint32_t* size,
                    uint32_t* type, bool* notFound) const;
    // Reads a value into `buffer` of *size bytes; *size and *type as the system reports them.
    bool ReadValue(const Common::WString& subkey, const Common::WString& name, void* buffer, uint32_t* size,
                   uint32_t* type) const;
    // The value's size; its data is read only when the value exists and fits; 0 when it is missing.
    uint32_t ReadBinary(const Common::WString& subkey, const Common::WString& name, void* buffer,
                        uint32_t capacity) const;
    // The 4 data bytes of a value exactly 4 bytes long (whatever its type), else the default.
    uint32_t GetDwordValue(const Common::WString& subkey, const Common::WString& name,
                           uint32_t defaultValue) const;
    // A value's data as UTF-16 text without one terminating zero; the default when the value is
    // missing, shorter than 2 bytes or unreadable.
    Common::WString GetRawStringValue(const Common::WString& subkey, const Common::WString& name,
                                      const Common::WString& defaultValue) const;
    // The same, with environment variables expanded in a REG_EXPAND_SZ value.
    Common::WString GetStringValue(const Common::WString& subkey, const Common::WString& name,
                                   const Common::WString& defaultValue) const;
    // Writes a value, creating the key when it is missing.
    bool SetValue(const Common::WString& subkey, const Common::WString& name, const void* data, uint32_t size,
                  uint32_t type) const;
    bool SetDwordValue(const Common::WString& subkey, const Common::WString& name, uint32_t value) const;
    // The characters and the terminating zero.
    bool SetStringValue(const Common::WString& subkey, const Common::WString& name,
                        const Common::WString& value, uint32_t type) const;

private:
    Common::WString m_basePath;
    HKEY m_root;
    uint32_t m_viewFlags;
};

// Deletes a key that the user may not delete as it stands: gives the user full control of it
// (which here needs the user to own the key's folder), then deletes it, and its subkeys one by
// one when it has any. `extraFlags` (the caller's view flags) are added to every open and choose
// the view of every deletion. Answers 0 or the Windows error code.
uint32_t ForceDeleteRegistryKey(HKEY root, const Common::WString& path, uint32_t extraFlags);

} // namespace Windows
