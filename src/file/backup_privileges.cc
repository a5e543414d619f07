/*
 * Raises capabilities in the calling thread's effective set and later puts that set back.
 * EnablePrivilege turns a privilege name into a capability mask, reads the thread's sets with
 * capget and calls capset only when a wanted bit is not yet effective. A PrivilegeScope has to be
 * constructed before the first raise, because its destructor restores what its constructor read.
 */
#include "file/backup_privileges.h"

#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "file/file_errors.h"
#include "platform/last_error.h"

namespace {

constexpr uint32_t kErrorNotAllAssigned = 1300;

Common::Error Denied(const char* call, uint32_t windowsError) {
    Common::Error error = MakeFunctionError(TRACE_LOCATION_NAMED("EnablePrivilege"), FileError::AccessDenied,
                                            GetFileErrorText(FileError::AccessDenied), call);
    error.AddWindowsError(windowsError);
    return error;
}

} // namespace

Common::Error EnablePrivilege(const char* privilege) {
    uint64_t wanted = 0;
    if (std::strcmp(privilege, "SeBackupPrivilege") == 0) {
        wanted = 1ull << CAP_DAC_READ_SEARCH;
    } else if (std::strcmp(privilege, "SeRestorePrivilege") == 0) {
        // CAP_DAC_OVERRIDE is 1, CAP_CHOWN 0 and CAP_FOWNER 3, so the mask is 2 + 1 + 8 = 0xB.
        wanted = 1ull << CAP_DAC_OVERRIDE | 1ull << CAP_CHOWN | 1ull << CAP_FOWNER;
    } else if (std::strcmp(privilege, "SeSecurityPrivilege") == 0) {
        return {};
    } else {
        return Denied("LookupPrivilegeValue", Platform::kErrorInvalidParameter);
    }
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return Denied("OpenThreadToken", Platform::ErrnoToWindows(errno));
    }
    // Version 3 splits each set into two 32-bit words; the second holds capabilities 32 and up.
    const uint64_t permitted = data[0].permitted | static_cast<uint64_t>(data[1].permitted) << 32;
    const uint64_t effective = data[0].effective | static_cast<uint64_t>(data[1].effective) << 32;
    // All or nothing: permitted 0x3 against wanted 0xB leaves 0x3, so the call fails and raises
    // nothing.
    if ((permitted & wanted) != wanted) return Denied("AdjustTokenPrivileges", kErrorNotAllAssigned);
    if ((effective & wanted) == wanted) return {};
    const uint64_t raised = effective | wanted;
    data[0].effective = static_cast<uint32_t>(raised);
    data[1].effective = static_cast<uint32_t>(raised >> 32);
    if (::syscall(SYS_capset, &header, data) != 0) {
        return Denied("AdjustTokenPrivileges", Platform::ErrnoToWindows(errno));
    }
    return {};
}

Common::Error EnableBackupPrivilege() { return EnablePrivilege("SeBackupPrivilege"); }
Common::Error EnableRestorePrivilege() { return EnablePrivilege("SeRestorePrivilege"); }
Common::Error EnableSecurityPrivilege() { return EnablePrivilege("SeSecurityPrivilege"); }

PrivilegeScope::PrivilegeScope() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2]{};
    // On failure m_saved stays false, and the destructor then changes nothing.
    if (::syscall(SYS_capget, &header, data) != 0) return;
    m_effective[0] = data[0].effective;
    m_effective[1] = data[1].effective;
    m_saved = true;
}

PrivilegeScope::~PrivilegeScope() {
    if (!m_saved) return;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2]{};
    // Read again because capset replaces all three sets: permitted and inheritable must go back as
    // they are now.
    if (::syscall(SYS_capget, &header, data) != 0) return;
    if (data[0].effective == m_effective[0] && data[1].effective == m_effective[1]) return;
    data[0].effective = m_effective[0];
    data[1].effective = m_effective[1];
    ::syscall(SYS_capset, &header, data);
}
