// Thread tokens, impersonation and privileges, and security identifiers (SIDs) in text form.
//
// Linux has no per-thread security tokens and no impersonation: no thread of these programs ever
// holds a token. The functions answer as they do for a thread without one: a captured
// ThreadToken is empty (impersonating and reverting an empty token succeed at once, since they
// change nothing), and every operation that must read or change a token fails with
// ERROR_NO_TOKEN (1008) in the platform's last error, never a silent success. SID texts are pure
// data and work as everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/types.h"

namespace Windows {

// A token handle; kInvalidToken (-1) when there is none.
using TokenHandle = intptr_t;
inline constexpr TokenHandle kInvalidToken = -1;

// Access rights of a token.
inline constexpr uint32_t kTokenDuplicate = 0x0002;
inline constexpr uint32_t kTokenImpersonate = 0x0004;
inline constexpr uint32_t kTokenQuery = 0x0008;
inline constexpr uint32_t kTokenAdjustPrivileges = 0x0020;

// The current thread's token, or the process's token when the thread has none; kInvalidToken
// with the last error set when neither can be opened.
TokenHandle OpenEffectiveToken(uint32_t access, bool openAsSelf);
void CloseToken(TokenHandle token);

// The token's information of the given class in a new buffer, or null (last error set). A null
// token (kInvalidToken) means the effective token.
std::unique_ptr<uint8_t[]> GetTokenInformationBuffer(uint32_t informationClass,
                                                     TokenHandle token = kInvalidToken);

// Whether the privilege is listed in the token, enabled or not. `listRead` tells whether the
// token's list was read. Unknown names fail with ERROR_NO_SUCH_PRIVILEGE (1313).
bool IsPrivilegeInToken(const char* privilegeName, TokenHandle token, bool* listRead);

// Enables or disables one privilege of the token (null: the effective token). True only when the
// change was made in full.
bool SetTokenPrivilege(const char* privilegeName, TokenHandle token, bool enable);

// A security identifier: revision 1, a six-byte identifier authority (most significant first)
// and up to 15 sub-authorities.
struct Sid {
    static constexpr std::size_t kMaxSubAuthorities = 15;
    uint8_t Revision = 1;
    uint8_t SubAuthorityCount = 0;
    uint8_t IdentifierAuthority[6] = {};
    uint32_t SubAuthority[kMaxSubAuthorities] = {};

    friend bool operator==(const Sid& a, const Sid& b);
};

bool IsValidSid(const Sid* sid);

// Writes the text form "S-1-<authority>-<sub>-..." with its terminating zero into `buffer` of
// `bufferSize` characters. A null buffer or an invalid SID fails with ERROR_INVALID_PARAMETER
// (87), a buffer too small with ERROR_INSUFFICIENT_BUFFER (122).
bool SidToString(Common::WChar* buffer, std::size_t bufferSize, const Sid* sid);
// The longest text SidToString writes, terminating zero included.
inline constexpr std::size_t kMaxSidTextLength = 4 + 14 + Sid::kMaxSubAuthorities * 11 + 1;

// The SID of a text "S-1-<authority>[-<sub>...]" (at most eight sub-authorities), or null with
// ERROR_INVALID_PARAMETER. Numbers may be decimal, 0x-hexadecimal or 0-octal, without sign or
// blank; the authority holds 48 bits, a sub-authority 32. Anything else in the text (another
// character, an empty number, a ninth sub-authority) refuses it.
std::unique_ptr<Sid> StringToSid(const Common::WChar* text);

} // namespace Windows

namespace Common {

// The calling thread's impersonation token at construction, or none (always none here).
class ThreadToken : public NonCopyable {
public:
    ThreadToken();
    ~ThreadToken() override;

    bool HasToken() const { return Token != Windows::kInvalidToken; }
    // Impersonates the captured token; true at once when there is none.
    bool Impersonate();
    // Drops impersonation; true at once when there is no token.
    bool Revert();

private:
    Windows::TokenHandle Token;
};

// Drops the calling thread's impersonation for its scope and restores it afterwards; a thread
// that cannot be restored ends the process rather than go on under the wrong identity.
class ImpersonationRemover : public NonCopyable {
public:
    ImpersonationRemover();
    ~ImpersonationRemover() override;

private:
    ThreadToken Token;
};

} // namespace Common
