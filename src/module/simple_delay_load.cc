/*
 * Loads delay-loaded libraries from the folder of the running executable and turns load and
 * look-up failures into thrown errors. InstallHooks puts both hooks in place; the notification
 * hook then loads the library itself and, if that fails, calls the failure hook directly, which
 * throws.
 */
#include "module/simple_delay_load.h"

#include <cstdio>
#include <string>

#include "platform/dl.h"
#include "platform/last_error.h"
#include "platform/module_path.h"

namespace SimpleLoad {

void HardenDllSearch() {}

void* NotifyHook(unsigned notification, DelayLoad::DelayLoadInfo* info) {
    if (notification != DelayLoad::dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr)
        return nullptr;
    const std::string folder = Platform::GetExecutableDirectory();
    // A separator is added only when missing: "/opt/tool" gives "/opt/tool/", while "/" stays as
    // it is.
    std::string path = folder.empty() ? std::string() : folder + (folder.back() == '/' ? "" : "/");
    path += info->szDll;
    void* library = Platform::LoadLibraryFromPath(path);
    if (library != nullptr) return library;
    // Stored before the output calls, since FailureHook builds its record from info.
    info->dwLastError = Platform::GetLastError();
    std::fputs(("Fail to load" + path + "\n").c_str(), stdout);
    std::fflush(stdout);
    return FailureHook(DelayLoad::dliFailLoadLib, info);
}

void* FailureHook(unsigned notification, DelayLoad::DelayLoadInfo* info) {
    if ((notification != DelayLoad::dliFailLoadLib && notification != DelayLoad::dliFailGetProc) ||
        info == nullptr)
        return nullptr;
    throw DelayLoad::MakeDelayLoadError(TRACE_LOCATION_NAMED("SimpleLoad::FailureHook"), notification, *info);
}

void InstallHooks() {
    DelayLoad::pfnDliNotifyHook2 = &NotifyHook;
    DelayLoad::pfnDliFailureHook2 = &FailureHook;
}

} // namespace SimpleLoad
