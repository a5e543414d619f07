#include "core/environment.h"

#include <cstdlib>
#include <string>

#include "core/sync/rw_mutex.h"
#include "core/text_conversion.h"

namespace Common {
namespace {

// The C library's environment is not safe to change while other threads read it; our own
// readers and writers go through this lock.
RwMutex& EnvironmentLock() {
    static RwMutex* lock = new RwMutex;
    return *lock;
}

} // namespace

WString GetEnvironmentVariable(const WString& name) {
    const std::string narrowName = UnicodeToUtf8(name);
    RwMutexSharedLock guard(EnvironmentLock());
    const char* value = std::getenv(narrowName.c_str());
    return Utf8ToUnicode(value);
}

bool SetEnvironmentVariable(const WString& name, const WString& value) {
    const std::string narrowName = UnicodeToUtf8(name);
    if (narrowName.empty() || narrowName.find('=') != std::string::npos) return false;
    const std::string narrowValue = UnicodeToUtf8(value);
    RwMutexExclusiveLock guard(EnvironmentLock());
    const int result = narrowValue.empty() ? ::unsetenv(narrowName.c_str())
                                           : ::setenv(narrowName.c_str(), narrowValue.c_str(), 1);
    return result == 0;
}

} // namespace Common
