// The stack walk stands on glibc's backtrace() and dladdr(); symbol names come from the dynamic
// symbol table (programs linked with -rdynamic name their own functions) and are demangled.
#include "platform/stack_walk.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include "platform/std_mutex.h"

namespace Common {
namespace {

// Walks are serialized, as the symbol lookups they stand for are not thread-safe everywhere.
Platform::StdMutex gWalkLock;

constexpr unsigned kFrameTextSize = 4096 + 256;

// The file name part of a path.
const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

void FormatStackFrame(const StackFrameInfo& frame, uint32_t options, char* buffer, unsigned size) {
    if (buffer == nullptr || size == 0) return;
    buffer[0] = '\0';
    std::size_t used = 0;
    auto append = [&](const char* format, auto... args) {
        if (used >= size) return;
        int n = 0;
        if constexpr (sizeof...(args) == 0)
            n = std::snprintf(buffer + used, size - used, "%s", format);
        else
            n = std::snprintf(buffer + used, size - used, format, args...);
        if (n > 0) used += static_cast<std::size_t>(n);
    };
    if ((options & StackWalkRequest::kShowAddress) != 0)
        append("0x%08X%08X ", static_cast<unsigned>(frame.Address >> 32),
               static_cast<unsigned>(frame.Address));
    const char* name = frame.Symbol != nullptr ? frame.Symbol : frame.Module;
    if (name != nullptr) append("%s", name);
    if (frame.Offset != 0) {
        if (name != nullptr) append("+");
        if ((frame.Offset >> 32) == 0)
            append("0x%X", static_cast<unsigned>(frame.Offset));
        else
            append("0x%X%08X", static_cast<unsigned>(frame.Offset >> 32),
                   static_cast<unsigned>(frame.Offset));
    }
    if ((options & StackWalkRequest::kShowSourceLine) != 0 && frame.SourceFile != nullptr)
        append(" %s, line %i", frame.SourceFile, frame.SourceLine);
}

bool WalkStack(const StackWalkRequest& request) {
    if (request.Callback == nullptr) return false;
    Platform::StdMutexLock guard(gWalkLock);
    // Room for the frames reported plus those skipped for lack of a module.
    void* addresses[128];
    const int captured = backtrace(addresses, 128);
    uint32_t reported = 0;
    char text[kFrameTextSize];
    for (int i = 0; i < captured && reported < request.MaxFrames; ++i) {
        const auto pc = reinterpret_cast<uintptr_t>(addresses[i]);
        Dl_info info{};
        if (dladdr(addresses[i], &info) == 0 || info.dli_fbase == nullptr) continue;
        StackFrameInfo frame;
        frame.Address = pc;
        frame.Module = info.dli_fname != nullptr ? BaseName(info.dli_fname) : nullptr;
        char* demangled = nullptr;
        if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
            int status = 0;
            demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            frame.Symbol = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
            frame.Offset = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
        } else {
            frame.Offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
        }
        FormatStackFrame(frame, request.Options, text, sizeof text);
        std::free(demangled);
        const bool goOn = request.Callback(reported, text, request.UserData);
        ++reported;
        if (!goOn) return false;
    }
    return reported != 0;
}

} // namespace Common
