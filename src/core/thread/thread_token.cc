#include "core/thread/thread_token.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/last_error.h"

namespace Windows {
namespace {

constexpr uint32_t kErrorNoSuchPrivilege = 1313;

// The privilege names a token may list.
constexpr const char* kPrivilegeNames[] = {
    "SeAssignPrimaryTokenPrivilege",
    "SeAuditPrivilege",
    "SeBackupPrivilege",
    "SeChangeNotifyPrivilege",
    "SeCreateGlobalPrivilege",
    "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege",
    "SeCreateSymbolicLinkPrivilege",
    "SeCreateTokenPrivilege",
    "SeDebugPrivilege",
    "SeEnableDelegationPrivilege",
    "SeImpersonatePrivilege",
    "SeIncreaseBasePriorityPrivilege",
    "SeIncreaseQuotaPrivilege",
    "SeIncreaseWorkingSetPrivilege",
    "SeLoadDriverPrivilege",
    "SeLockMemoryPrivilege",
    "SeMachineAccountPrivilege",
    "SeManageVolumePrivilege",
    "SeProfileSingleProcessPrivilege",
    "SeRelabelPrivilege",
    "SeRemoteShutdownPrivilege",
    "SeRestorePrivilege",
    "SeSecurityPrivilege",
    "SeShutdownPrivilege",
    "SeSyncAgentPrivilege",
    "SeSystemEnvironmentPrivilege",
    "SeSystemProfilePrivilege",
    "SeSystemtimePrivilege",
    "SeTakeOwnershipPrivilege",
    "SeTcbPrivilege",
    "SeTimeZonePrivilege",
    "SeTrustedCredManAccessPrivilege",
    "SeUndockPrivilege",
    "SeUnsolicitedInputPrivilege",
};

bool IsKnownPrivilege(const char* name) {
    if (!name) return false;
    for (const char* known : kPrivilegeNames) {
        // Privilege names are looked up without regard to case.
        if (::strcasecmp(known, name) == 0) return true;
    }
    return false;
}

// Opens the given token or the effective one; false (last error set) when there is none.
bool HaveToken(TokenHandle token) {
    if (token != kInvalidToken) {
        // No operation of this platform hands out token handles.
        Platform::SetLastError(Platform::kErrorInvalidHandle);
        return false;
    }
    return OpenEffectiveToken(kTokenQuery, true) != kInvalidToken;
}

} // namespace

TokenHandle OpenEffectiveToken(uint32_t /*access*/, bool /*openAsSelf*/) {
    Platform::SetLastError(Platform::kErrorNoToken);
    return kInvalidToken;
}

void CloseToken(TokenHandle /*token*/) {}

std::unique_ptr<uint8_t[]> GetTokenInformationBuffer(uint32_t /*informationClass*/, TokenHandle token) {
    HaveToken(token);
    return nullptr;
}

bool IsPrivilegeInToken(const char* privilegeName, TokenHandle token, bool* listRead) {
    if (listRead) *listRead = false;
    if (!IsKnownPrivilege(privilegeName)) {
        Platform::SetLastError(kErrorNoSuchPrivilege);
        return false;
    }
    HaveToken(token);
    return false;
}

bool SetTokenPrivilege(const char* privilegeName, TokenHandle token, bool /*enable*/) {
    if (!IsKnownPrivilege(privilegeName)) {
        Platform::SetLastError(kErrorNoSuchPrivilege);
        return false;
    }
    HaveToken(token);
    return false;
}

bool operator==(const Sid& a, const Sid& b) {
    if (a.Revision != b.Revision || a.SubAuthorityCount != b.SubAuthorityCount) return false;
    if (std::memcmp(a.IdentifierAuthority, b.IdentifierAuthority, sizeof a.IdentifierAuthority) != 0)
        return false;
    for (std::size_t i = 0; i < a.SubAuthorityCount && i < Sid::kMaxSubAuthorities; ++i)
        if (a.SubAuthority[i] != b.SubAuthority[i]) return false;
    return true;
}

bool IsValidSid(const Sid* sid) {
    return sid && sid->Revision == 1 && sid->SubAuthorityCount <= Sid::kMaxSubAuthorities;
}

bool SidToString(Common::WChar* buffer, std::size_t bufferSize, const Sid* sid) {
    if (!buffer || !IsValidSid(sid)) {
        Platform::SetLastError(Platform::kErrorInvalidParameter);
        return false;
    }
    const uint8_t* a = sid->IdentifierAuthority;
    std::string text = "S-1-";
    char part[32];
    if (a[0] != 0 || a[1] != 0) {
        std::snprintf(part, sizeof part, "0x%02hx%02hx%02hx%02hx%02hx%02hx",
                      static_cast<unsigned short>(a[0]), static_cast<unsigned short>(a[1]),
                      static_cast<unsigned short>(a[2]), static_cast<unsigned short>(a[3]),
                      static_cast<unsigned short>(a[4]), static_cast<unsigned short>(a[5]));
    } else {
        const unsigned long value = static_cast<unsigned long>(a[2]) << 24 |
                                    static_cast<unsigned long>(a[3]) << 16 |
                                    static_cast<unsigned long>(a[4]) << 8 | a[5];
        std::snprintf(part, sizeof part, "%lu", value);
    }
    text += part;
    for (std::size_t i = 0; i < sid->SubAuthorityCount; ++i) {
        std::snprintf(part, sizeof part, "-%lu", static_cast<unsigned long>(sid->SubAuthority[i]));
        text += part;
    }
    if (text.size() + 1 > bufferSize) {
        Platform::SetLastError(Platform::kErrorInsufficientBuffer);
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<Common::WChar>(text[i]);
    buffer[text.size()] = 0;
    return true;
}

namespace {

// One number of a SID text at `*p`: decimal, "0x" hexadecimal or "0" octal, at most `limit`.
// Moves `*p` past it; false when there is no such number there (no digit, a sign, a digit of
// another base, or a value past `limit`).
bool ReadSidNumber(const Common::WChar*& p, uint64_t limit, uint64_t& value) {
    unsigned base = 10;
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == u'0') {
        base = 8;
    }
    const Common::WChar* start = p;
    value = 0;
    for (;; ++p) {
        unsigned digit;
        if (*p >= u'0' && *p <= u'9')
            digit = static_cast<unsigned>(*p - u'0');
        else if (*p >= u'a' && *p <= u'f')
            digit = static_cast<unsigned>(*p - u'a') + 10;
        else if (*p >= u'A' && *p <= u'F')
            digit = static_cast<unsigned>(*p - u'A') + 10;
        else
            break;
        if (digit >= base || value > (limit - digit) / base) return false;
        value = value * base + digit;
    }
    return p != start;
}

} // namespace

std::unique_ptr<Sid> StringToSid(const Common::WChar* text) {
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    if (!text || text[0] != u'S' || text[1] != u'-') return nullptr;
    // "S-1-<authority>" and at most eight "-<sub-authority>", nothing before, between or after:
    // a text that is not exactly a SID is refused, never read as the SID it starts with.
    const Common::WChar* p = text + 2;
    uint64_t revision = 0, authority = 0;
    if (!ReadSidNumber(p, UINT32_MAX, revision) || revision != 1 || *p++ != u'-') return nullptr;
    if (!ReadSidNumber(p, 0xFFFFFFFFFFFFull, authority)) return nullptr;
    auto sid = std::make_unique<Sid>();
    sid->Revision = 1;
    for (int i = 0; i < 6; ++i)
        sid->IdentifierAuthority[i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
    while (*p == u'-') {
        ++p;
        uint64_t sub = 0;
        if (sid->SubAuthorityCount == 8 || !ReadSidNumber(p, UINT32_MAX, sub)) return nullptr;
        sid->SubAuthority[sid->SubAuthorityCount++] = static_cast<uint32_t>(sub);
    }
    if (*p != 0) return nullptr;
    return sid;
}

} // namespace Windows

namespace Common {

ThreadToken::ThreadToken() : Token(Windows::kInvalidToken) {
    // A thread of this platform never holds a token: there is nothing to capture, and no
    // failure other than "no token" can occur.
}

ThreadToken::~ThreadToken() {
    if (Token != Windows::kInvalidToken) Windows::CloseToken(Token);
}

bool ThreadToken::Impersonate() { return true; }

bool ThreadToken::Revert() { return true; }

ImpersonationRemover::ImpersonationRemover() {}

ImpersonationRemover::~ImpersonationRemover() {}

} // namespace Common
