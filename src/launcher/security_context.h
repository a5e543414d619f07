// Windows::SecurityContext: runs a scope under a given token, or as the process itself, and puts
// the thread's previous identity back when the scope ends.
//
// Threads here have no identity of their own: every thread runs with the process's credentials,
// so there is never an impersonation to save, remove or restore. A guard without a token is
// therefore a no-op that restores nothing; a guard with a token cannot run the scope under it and
// fails with 0x141772 whose reason is 0x4000E "The operation is not supported.".
#pragma once

#include <cstdint>

#include "core/types.h"

namespace Windows {

// A token handle of the system; no token exists on this platform, so only null is ever valid.
using TokenHandle = void*;

// Access for reading the thread token: whatever the caller may have.
inline constexpr uint32_t kMaximumAllowed = 0x02000000;

// Error codes (module 0x14); every one is traced at level 1 when it is made.
inline constexpr uint32_t kSecurityContextReadFailed = 0x141771;
inline constexpr uint32_t kSecurityContextImpersonateFailed = 0x141772;
inline constexpr uint32_t kSecurityContextRevertFailed = 0x141773;

class SecurityContext : public Common::NonCopyable {
public:
    // Throws Common::Error (codes above).
    SecurityContext(TokenHandle token, uint32_t access);
    // Never throws.
    ~SecurityContext() override;

private:
    // The thread token in effect when the guard was made; always null here.
    TokenHandle m_saved = nullptr;
};

} // namespace Windows
