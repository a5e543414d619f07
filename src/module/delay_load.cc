/*
 * Loads shared libraries on first use and looks up their functions, reporting failures as
 * Common::Error. Library::Handle and Library::Resolve run the sequence and consult two replaceable
 * hooks: one may supply a result beforehand, the other is asked after a failure. The default
 * notify hook lets the registry redirect a library to a full path, and the default failure hook
 * throws.
 */
#include "module/delay_load.h"

#include <string>

#include "core/text_conversion.h"
#include "platform/dl.h"
#include "platform/last_error.h"
#include "registry/registry.h"

namespace DelayLoad {
namespace {

using Common::WString;

void* FailureHook(unsigned notification, DelayLoadInfo* info);

// The full path that the registry gives for a library below `key`, or empty.
WString GetComponentPath(const char* library, const WString& key) {
    const Windows::Registry registry(Windows::HKEY_LOCAL_MACHINE, 0);
    uint32_t error = 0;
    if (!registry.KeyExists(key, 0, true, &error)) return WString();
    return registry.GetStringValue(key, Common::WidenBytes(library, std::char_traits<char>::length(library)),
                                   WString());
}

// Acts only before a library load. For other notifications, such as the one Resolve sends, null
// tells the caller to do its normal lookup.
void* NotifyHook(unsigned notification, DelayLoadInfo* info) {
    if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
    WString path = GetComponentPath(info->szDll, u"Software\\Quorvel\\GlobalComponents");
    // The second key is a fallback: a path found under the first one wins.
    if (path.empty()) path = GetComponentPath(info->szDll, u"Software\\Quorvel\\Salvindo\\CommonComponents");
    // Not registered: the routine loads the library by its plain name.
    if (path.empty()) return nullptr;
    void* library = Platform::LoadLibraryFromPath(Common::UnicodeToUtf8(path));
    if (library != nullptr) return library;
    // A registered path that fails to load is final. The failure hook throws here, so the plain
    // name is not tried in its place.
    info->dwLastError = Platform::GetLastError();
    return FailureHook(dliFailLoadLib, info);
}

void* FailureHook(unsigned notification, DelayLoadInfo* info) {
    if ((notification != dliFailLoadLib && notification != dliFailGetProc) || info == nullptr) return nullptr;
    throw MakeDelayLoadError(TRACE_LOCATION_NAMED("(anonymous)::FailureHook"), notification, *info);
}

} // namespace

// Both pointers can be replaced or set to null; Library tests them before each call.
Hook pfnDliNotifyHook2 = &NotifyHook;
Hook pfnDliFailureHook2 = &FailureHook;

Common::Error MakeDelayLoadError(const Common::TraceLocation& location, unsigned notification,
                                 const DelayLoadInfo& info) {
    using Common::ErrorField;
    const Common::WChar* noText = nullptr;
    Common::Error error;
    // Any notification other than a failed load is described as a missing function, by name or by
    // ordinal.
    if (notification == dliFailLoadLib) {
        error = Common::MakeFieldError(location, kLibraryNotLoaded, noText,
                                       {ErrorField::String("path", info.szDll)});
    } else if (info.dlp.fImportByName) {
        error = Common::MakeFieldError(
            location, kFunctionNotFound, noText,
            {ErrorField::String("path", info.szDll), ErrorField::String("function", info.dlp.szProcName)});
    } else {
        error = Common::MakeFieldError(
            location, kOrdinalNotFound, noText,
            {ErrorField::String("path", info.szDll), ErrorField::Unsigned("function", info.dlp.dwOrdinal)});
    }
    // Callers have to store the error code in info before coming here, as nothing in this function
    // queries it.
    error.AddWindowsError(info.dwLastError);
    return error;
}

void* Library::Handle() {
    // The acquire load pairs with the release store below, so once the library is loaded callers
    // skip the lock.
    if (void* handle = m_handle.load(std::memory_order_acquire)) return handle;
    Platform::StdMutexLock guard(m_lock);
    // Another thread may have finished loading while this one waited for the lock; without the
    // second look the library would be loaded twice.
    if (void* handle = m_handle.load(std::memory_order_acquire)) return handle;
    DelayLoadInfo info;
    info.szDll = m_name;
    void* handle = pfnDliNotifyHook2 != nullptr ? pfnDliNotifyHook2(dliNotePreLoadLibrary, &info) : nullptr;
    if (handle == nullptr) handle = Platform::LoadLibraryByName(m_name);
    if (handle == nullptr) {
        info.dwLastError = Platform::GetLastError();
        handle = pfnDliFailureHook2 != nullptr ? pfnDliFailureHook2(dliFailLoadLib, &info) : nullptr;
        // A failure hook that neither loads nor throws leaves the failure to the routine.
        if (handle == nullptr)
            throw MakeDelayLoadError(TRACE_LOCATION_NAMED("DelayLoad::Library::Handle"), dliFailLoadLib,
                                     info);
    }
    // Reached only with a non-null handle. A throw above stores nothing, so the next call tries
    // the load again.
    m_handle.store(handle, std::memory_order_release);
    return handle;
}

void* Library::Resolve(const char* function) {
    DelayLoadInfo info;
    info.szDll = m_name;
    info.dlp.szProcName = function;
    // The library has to be loaded before any lookup, so a load failure leaves from here as an
    // exception.
    info.hmodCur = Handle();
    void* address =
        pfnDliNotifyHook2 != nullptr ? pfnDliNotifyHook2(dliNotePreGetProcAddress, &info) : nullptr;
    // Addresses are not cached: each call repeats the hook and the lookup, and only the handle is
    // kept.
    if (address == nullptr) address = Platform::GetLibrarySymbol(info.hmodCur, function);
    if (address == nullptr) {
        info.dwLastError = Platform::GetLastError();
        address = pfnDliFailureHook2 != nullptr ? pfnDliFailureHook2(dliFailGetProc, &info) : nullptr;
        if (address == nullptr)
            throw MakeDelayLoadError(TRACE_LOCATION_NAMED("DelayLoad::Library::Resolve"), dliFailGetProc,
                                     info);
    }
    return address;
}

} // namespace DelayLoad
