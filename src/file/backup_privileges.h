// The rights a backup or restore asks for before it starts. Here they are the capabilities that
// stand for them: backup reads past permissions (CAP_DAC_READ_SEARCH); restore writes past them
// and hands entries to their owners (CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER); the security
// right has no capability of its own. Capabilities belong to the calling thread, so every call
// asks again.
#pragma once

#include <cstdint>

#include "core/error.h"

// Raises the capabilities standing for `privilege` ("SeBackupPrivilege", "SeRestorePrivilege",
// "SeSecurityPrivilege") in the calling thread's effective set. A capability missing from the
// permitted set answers 0x40014 naming "AdjustTokenPrivileges" with Windows error 1300.
Common::Error EnablePrivilege(const char* privilege);
Common::Error EnableBackupPrivilege();
Common::Error EnableRestorePrivilege();
Common::Error EnableSecurityPrivilege();

// Keeps the calling thread's effective capabilities as they were at construction: whatever a
// backup or restore raised is dropped again when it ends.
class PrivilegeScope {
public:
    PrivilegeScope();
    ~PrivilegeScope();
    PrivilegeScope(const PrivilegeScope&) = delete;
    PrivilegeScope& operator=(const PrivilegeScope&) = delete;

private:
    uint32_t m_effective[2] = {};
    bool m_saved = false;
};
