// Windows::LayerNT: one process-wide object whose virtual operations take the arguments of the
// system functions they are named after and answer their results. Here they forward to the
// platform layer: the registry functions to its registry store (names converted between UTF-16
// and UTF-8), environment expansion to the process environment.
//
// Functions that a system may lack are bound once at start-up into OptionalFunctions; where one
// is missing the operation falls back: RegDeleteKeyExW to RegDeleteKeyW (the view flags are
// dropped), the WOW64 file-system redirection pair to FALSE without doing anything (this platform
// has no such redirection, so they are never bound), GetNativeSystemInfo to GetSystemInfo.
//
// Start-up, in this order, before the program's entry function: the process error mode (a
// write to a closed pipe or socket fails with EPIPE instead of ending the process), the binders
// of the optional functions, then the layer itself; exit handlers undo each.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "platform/registry_store.h"

namespace Windows {

using LSTATUS = int32_t;
using BOOL = int32_t;
using REGSAM = uint32_t;

using Platform::HKEY;
using Platform::HKEY_CLASSES_ROOT;
using Platform::HKEY_CURRENT_CONFIG;
using Platform::HKEY_CURRENT_USER;
using Platform::HKEY_LOCAL_MACHINE;
using Platform::HKEY_USERS;

// The record a key creation takes; the store gives every key it creates its own private mode, so
// a descriptor, when present, is not applied.
struct SecurityAttributes {
    uint32_t Length = sizeof(SecurityAttributes);
    void* SecurityDescriptor = nullptr;
    BOOL InheritHandle = 0;
};

// What GetNativeSystemInfo and GetSystemInfo describe.
struct SystemInfo {
    uint16_t ProcessorArchitecture = 0; // 9: x64, 12: ARM64, 0xFFFF: unknown
    uint32_t PageSize = 0;
    void* MinimumApplicationAddress = nullptr;
    void* MaximumApplicationAddress = nullptr;
    uint64_t ActiveProcessorMask = 0;
    uint32_t NumberOfProcessors = 0;
    uint32_t ProcessorType = 0;
    uint32_t AllocationGranularity = 0;
    uint16_t ProcessorLevel = 0;
    uint16_t ProcessorRevision = 0;
};

// The optional functions, bound at start-up; a null entry is a function the system lacks. Tests
// may clear an entry (and restore it) to reach a fall-back.
struct OptionalFunctions {
    using RegDeleteKeyExWFunction = LSTATUS (*)(HKEY key, const Common::WChar* subKey, REGSAM sam,
                                                uint32_t reserved);
    RegDeleteKeyExWFunction RegDeleteKeyExW = nullptr;
    BOOL (*Wow64DisableWow64FsRedirection)(void** oldValue) = nullptr;
    BOOL (*Wow64RevertWow64FsRedirection)(void* oldValue) = nullptr;
    void (*GetNativeSystemInfo)(SystemInfo* info) = nullptr;
};
OptionalFunctions& GetOptionalFunctions();

class LayerNT {
public:
    virtual ~LayerNT();

    // Name lengths are in UTF-16 units, data sizes in bytes; an output buffer that is too small
    // answers ERROR_MORE_DATA (234) as the system does (with the needed data size where the
    // system reports one). A null subkey or value name is the empty name.
    virtual LSTATUS RegOpenKeyExW(HKEY key, const Common::WChar* subKey, uint32_t options, REGSAM sam,
                                  HKEY* result);
    virtual LSTATUS RegCreateKeyExW(HKEY key, const Common::WChar* subKey, uint32_t reserved,
                                    Common::WChar* keyClass, uint32_t options, REGSAM sam,
                                    const SecurityAttributes* security, HKEY* result, uint32_t* disposition);
    // `lastWriteTime` (optional) receives the subkey's last change as a FILETIME count (100 ns
    // since 1601); keys have no class here, so the class text is empty.
    virtual LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, Common::WChar* name, uint32_t* nameLength,
                                  uint32_t* reserved, Common::WChar* keyClass, uint32_t* classLength,
                                  uint64_t* lastWriteTime);
    virtual LSTATUS RegEnumValueW(HKEY key, uint32_t index, Common::WChar* name, uint32_t* nameLength,
                                  uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* dataSize);
    virtual LSTATUS RegDeleteKeyW(HKEY key, const Common::WChar* subKey);
    virtual LSTATUS RegSetValueExW(HKEY key, const Common::WChar* name, uint32_t reserved, uint32_t type,
                                   const uint8_t* data, uint32_t size);
    virtual LSTATUS RegQueryValueExW(HKEY key, const Common::WChar* name, uint32_t* reserved, uint32_t* type,
                                     uint8_t* data, uint32_t* size);
    virtual LSTATUS RegDeleteValueW(HKEY key, const Common::WChar* name);
    // Replaces each "%NAME%" whose variable is set by its value; other text stays as written.
    // Answers the length of the result with its terminating zero, which is written only when
    // `size` holds it; 0 with the last error set on a bad argument.
    virtual uint32_t ExpandEnvironmentStringsW(const Common::WChar* source, Common::WChar* destination,
                                               uint32_t size);
    virtual LSTATUS RegDeleteKeyExW(HKEY key, const Common::WChar* subKey, REGSAM sam, uint32_t reserved);
    virtual BOOL Wow64DisableWow64FsRedirection(void** oldValue);
    virtual BOOL Wow64RevertWow64FsRedirection(void* oldValue);
    virtual void GetNativeSystemInfo(SystemInfo* info);
};

// System functions that the registry access calls directly, not through the layer: closing a
// key handle, and the numbers of a key's subkeys and values (either may be null).
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegQueryInfoKey(HKEY key, uint32_t* subKeys, uint32_t* values);
// Access for a forced deletion: gives the current user full control of the key `subKey` below
// `key` when the user may take it (owns it here); else ERROR_ACCESS_DENIED.
LSTATUS TakeKeyControl(HKEY key, const Common::WChar* subKey, REGSAM sam);
// The system as a program of this build sees it (the fall-back of GetNativeSystemInfo).
void GetSystemInfo(SystemInfo* info);

// The process's layer; null before start-up and after exit.
LayerNT* GetLayerNT();

} // namespace Windows
