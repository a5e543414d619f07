// Delay loading: libraries that a program loads on the first call of one of their functions.
// Linux has no such linker feature, so this is the routine that stands in for it. Each library
// is a DelayLoad::Library; a function is looked up once through DelayLoad::Function. The routine
// consults two process-wide hooks, as the platform's delay-load helper does: the notification
// hook may load a library (or find a function) itself, the failure hook turns a failure into a
// thrown Common::Error. Both start as the core's defaults, which take a library's full path from
// the registry entries of installed components (HKLM "Software\Quorvel\GlobalComponents", then
// "Software\Quorvel\Salvindo\CommonComponents", a value named like the library file) and
// otherwise load it by its plain name through the system's search order. A program replaces
// them before its first delay-loaded call (the tool: simple_delay_load.h).
//
// Failures (module 0x14, no text; the Windows error of the failed load or look-up as reason):
//   0x140FA1  the library did not load                   fields "path,$module"
//   0x140FA2  a function imported by name was not found  fields "path,function,$module"
//   0x140FA3  a function imported by ordinal             fields "path,function,$module" (number)
#pragma once

#include <atomic>
#include <cstdint>

#include "core/error.h"
#include "core/error_codes.h"
#include "platform/std_mutex.h"

namespace DelayLoad {

inline constexpr uint32_t kLibraryNotLoaded =
    Common::MakeErrorCode(Common::ErrorModule::kWindowsSupport, 0x0FA1);
inline constexpr uint32_t kFunctionNotFound =
    Common::MakeErrorCode(Common::ErrorModule::kWindowsSupport, 0x0FA2);
inline constexpr uint32_t kOrdinalNotFound =
    Common::MakeErrorCode(Common::ErrorModule::kWindowsSupport, 0x0FA3);

// Notification codes, as the platform's delay-load helper numbers them.
enum Notification : unsigned {
    dliStartProcessing = 0,
    dliNotePreLoadLibrary = 1,
    dliNotePreGetProcAddress = 2,
    dliFailLoadLib = 3,
    dliFailGetProc = 4,
    dliNoteEndProcessing = 5,
};

struct DelayLoadProc {
    bool fImportByName = true;
    const char* szProcName = nullptr; // when imported by name
    uint32_t dwOrdinal = 0;           // when imported by ordinal
};

// What the hooks are told and may change.
struct DelayLoadInfo {
    uint32_t cb = sizeof(DelayLoadInfo);
    const char* szDll = nullptr; // the library's file name, as the program names it
    DelayLoadProc dlp;
    void* hmodCur = nullptr;  // the library, once loaded
    void* pfnCur = nullptr;   // the function, once found
    uint32_t dwLastError = 0; // Windows error of the failed load or look-up
};

// A hook answers a library handle (dliNotePreLoadLibrary, dliFailLoadLib), a function address
// (dliNotePreGetProcAddress, dliFailGetProc) or null to let the routine go on.
using Hook = void* (*)(unsigned notification, DelayLoadInfo* info);

// The hooks the routine consults; set them before the first delay-loaded call.
extern Hook pfnDliNotifyHook2;
extern Hook pfnDliFailureHook2;

// The record of a failure, built as the failure hooks throw it (function: the raising hook).
Common::Error MakeDelayLoadError(const Common::TraceLocation& location, unsigned notification,
                                 const DelayLoadInfo& info);

// One delay-loaded library, loaded on first use and kept until exit.
class Library {
public:
    explicit constexpr Library(const char* fileName) : m_name(fileName) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const char* FileName() const { return m_name; }
    // The loaded library; throws Common::Error when it cannot be loaded.
    void* Handle();
    // The address of an exported function; throws Common::Error when it cannot be found.
    void* Resolve(const char* function);

private:
    const char* m_name;
    std::atomic<void*> m_handle{nullptr}; // read without the lock once set
    Platform::StdMutex m_lock;            // one load at a time
};

// The function `name` of `library` as a pointer of type F.
template <typename F>
F Function(Library& library, const char* name) {
    return reinterpret_cast<F>(library.Resolve(name));
}

} // namespace DelayLoad
