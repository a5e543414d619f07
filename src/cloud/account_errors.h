// Error codes of the account server client (module 0x127) and of the user-account helpers
// (module 0xAC).
#pragma once

#include <cstdint>

namespace Backup::Online::Errors {

inline constexpr uint32_t kBadCredentials = 0x1270003;
inline constexpr uint32_t kBrandAccountDisabled = 0x1270004;
inline constexpr uint32_t kAccountAbsent = 0x1270005;
inline constexpr uint32_t kUnexpectedResponse = 0x1270006;
inline constexpr uint32_t kGetActiveSubaccountFailed = 0x127000A;
inline constexpr uint32_t kSubaccountAbsent = 0x12700A1;
inline constexpr uint32_t kRedirectFailed = 0x12700A7;
inline constexpr uint32_t kGetAllSubaccountsFailed = 0x12700A8;
inline constexpr uint32_t kSetDescriptionFailed = 0x12700AA;
inline constexpr uint32_t kParseResponseFailed = 0x12700AC;
inline constexpr uint32_t kConnectionFailed = 0x12700AE;
inline constexpr uint32_t kBadSubaccount = 0x12700B6;
inline constexpr uint32_t kInvalidSubaccount = 0x12700B7;
// One code, two meanings: a reply value that is not a number (readers) and the server's
// "InternalError" status (status table).
inline constexpr uint32_t kNotANumber = 0x12700B9;
inline constexpr uint32_t kServerInternalError = 0x12700B9;
inline constexpr uint32_t kDatacenterNotFound = 0x12700BA;
inline constexpr uint32_t kDatacenterError = 0x12700BC;
// "The request has failed. Status: '{0}'.": an HTTP status of 300 or more (Status = the number)
// and the reason under every failure status of a reply (Status = the keyword).
inline constexpr uint32_t kRequestFailed = 0x12700BD;
inline constexpr uint32_t kEmptyRegionalServer = 0x12700BE;
inline constexpr uint32_t kIncorrectStatus = 0x12700C1;
inline constexpr uint32_t kSubscriptionNotFound = 0x12700C3;
inline constexpr uint32_t kSetStorageSizeFailed = 0x12700CD;
inline constexpr uint32_t kInvalidXml = 0x12700D0;
inline constexpr uint32_t kMemoryFileCreateFailed = 0x12700D1;
inline constexpr uint32_t kMemoryFileWriteFailed = 0x12700D2;
inline constexpr uint32_t kQuotaExceeded = 0x12700D3;
inline constexpr uint32_t kAccessTokenFailed = 0x12700FA;
inline constexpr uint32_t kStartMovingToCloudFailed = 0x12700FB;
inline constexpr uint32_t kFinishMovingToCloudFailed = 0x12700FC;
inline constexpr uint32_t kStorageNotAvailable = 0x12700FE;

// The file-object module's "access denied", which the status table answers for refused logins.
inline constexpr uint32_t kAccessDenied = 0x40014;
// An empty optional value was read.
inline constexpr uint32_t kOptionalNull = 0xAC0001;

} // namespace Backup::Online::Errors
