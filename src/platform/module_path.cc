#include "platform/module_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <vector>

#include "platform/last_error.h"

namespace Platform {
namespace {

// The program that the dynamic loader was started with as a command ("ld-linux-x86-64.so.2
// [options] PROGRAM ..."), in which case /proc/self/exe names the loader. Such a program asks for a
// loader (it has an interpreter) while the system mapped none (AT_BASE is 0), and the loader
// recorded the program's name in AT_EXECFN. Resolved once, at the first call: a relative name is
// relative to the folder the process started in.
struct StartedProgram {
    bool ByLoader = false;
    std::string Path; // empty when it could not be resolved
};

const StartedProgram& ProgramStarted() {
    static const StartedProgram started = [] {
        StartedProgram answer;
        const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(::getauxval(AT_PHDR));
        const unsigned long count = ::getauxval(AT_PHNUM);
        const char* program = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        if (headers == nullptr || ::getauxval(AT_BASE) != 0 || program == nullptr || program[0] == '\0')
            return answer;
        for (unsigned long i = 0; i < count; ++i)
            if (headers[i].p_type == PT_INTERP) answer.ByLoader = true;
        if (!answer.ByLoader) return answer;
        char* path = ::realpath(program, nullptr);
        if (path != nullptr) answer.Path = path;
        std::free(path);
        return answer;
    }();
    return started;
}

} // namespace

std::string GetExecutablePath() {
    const StartedProgram& started = ProgramStarted();
    if (started.ByLoader) {
        if (started.Path.empty()) SetLastError(kErrorFileNotFound);
        return started.Path;
    }
    // The whole path or nothing: a path cut short would name another file.
    for (size_t capacity = 512; capacity <= (size_t(1) << 20); capacity *= 2) {
        std::vector<char> buffer(capacity);
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            SetLastErrorFromErrno(errno);
            return std::string();
        }
        if (static_cast<size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(length));
    }
    SetLastError(kErrorFilenameExcedRange);
    return std::string();
}

std::string GetExecutableDirectory() {
    const std::string path = GetExecutablePath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash == 0 ? 1 : slash);
}

} // namespace Platform
