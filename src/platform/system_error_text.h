// The system's message for an HRESULT or NTSTATUS value, from our own table (Linux has no
// message tables of Windows codes).
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// The message for a value as the system would give it, one line ending with a full stop, or
// empty when the value is unknown. HRESULTs of Windows errors (0x8007xxxx) and of errno values
// kept with the customer bit (0xA0000000 | errno) are known, and a few NTSTATUS values (passed
// without the bit 0x10000000 that marks them in error records).
std::string GetSystemErrorText(int32_t hresult);
std::string GetNtStatusText(int32_t status);

// HRESULT of an errno value that has no Windows counterpart (kept losslessly).
constexpr int32_t HResultFromErrno(int err) {
    return static_cast<int32_t>(0xA0000000u | static_cast<uint32_t>(err & 0xFFFF));
}

} // namespace Platform
