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

std::unique_ptr<Sid> StringToSid(const Common::WChar* text) {
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    if (!text) return nullptr;
    // The text is read as ASCII; any other character ends it, as it ends the number it is in.
    std::string narrow;
    for (const Common::WChar* p = text; *p; ++p) {
        if (*p > 0x7F) break;
        narrow.push_back(static_cast<char>(*p));
    }
    long long n[10] = {};
    const int count = std::sscanf(narrow.c_str(), "S-%lli-%lli-%lli-%lli-%lli-%lli-%lli-%lli-%lli-%lli",
                                  &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8], &n[9]);
    if (count < 2 || n[0] != 1) return nullptr;
    auto sid = std::make_unique<Sid>();
    sid->Revision = 1;
    const uint64_t authority = static_cast<uint64_t>(n[1]);
    for (int i = 0; i < 6; ++i)
        sid->IdentifierAuthority[i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
    sid->SubAuthorityCount = static_cast<uint8_t>(count - 2);
    for (int i = 0; i < count - 2; ++i) sid->SubAuthority[i] = static_cast<uint32_t>(n[i + 2]);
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
