/*
 * Turns the Status and Description texts of an account server reply into the client's error.
 * Statuses other than OK give a two-level error: the outer one classifies the failure for the
 * caller, and its reason, built by MakeStatusError, carries the server's own words. Status
 * keywords are compared with exact letter case except for OK, so an unknown spelling ends as an
 * unexpected response. Server text passes through Shown on its way into an error, which makes it
 * printable and wide.
 */
#include "cloud/account_status.h"

#include <cctype>

#include "cloud/account_errors.h"
#include "core/catalogue.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "messages/message_keys.h"

namespace Backup::Online {

namespace {

// The server's text (a Status keyword, a description, UTF-8) as the error shows it, in wide text.
Common::WString Shown(const std::string& text) {
    return Common::Utf8ToUnicode(Common::PrintableText(text, Common::kWholePeerText));
}

Common::Error DescriptionError(const Common::TraceLocation& location, uint32_t code,
                               const std::string& text) {
    return Common::Error(location, code, Shown(text));
}

// Maps one status keyword to the outer error's code and catalogue text. The description is not
// part of the row because it travels in the reason.
struct StatusRow {
    const char* Status;
    uint32_t Code;
    Common::MessageKey Text;
};

} // namespace

ResponseStatus::ResponseStatus(std::string status, std::string description)
    : Status(std::move(status)), Description(std::move(description)) {
    // The test reads the member, which is already set here; the parameter of the same meaning has
    // been moved from.
    if (IsBadCredentials())
        Description = Common::UnicodeToUtf8(Common::GetMessageText(Msg::AccountBadCredentials));
}

bool ResponseStatus::IsOk() const {
    // The length check comes first so that the two index reads below stay within the string.
    if (Status.size() != 2) return false;
    // The cast matters because toupper is undefined for negative values, which a plain char above
    // 0x7F can have.
    return std::toupper(static_cast<unsigned char>(Status[0])) == 'O' &&
           std::toupper(static_cast<unsigned char>(Status[1])) == 'K';
}

bool ResponseStatus::IsBadCredentials() const { return Status == "BadCredentials"; }

bool ResponseStatus::IsBadRequest() const { return Status == "BadRequest"; }

Common::Error ResponseStatus::MakeStatusError(const Common::TraceLocation& location) const {
    if (Status == "BadCredentials") return DescriptionError(location, Errors::kBadCredentials, Description);
    if (Status == "BrandAccountDisabled")
        return DescriptionError(location, Errors::kBrandAccountDisabled, Description);
    if (Status == "AccountAbsent") return DescriptionError(location, Errors::kAccountAbsent, Description);
    // Other keywords have no code of their own at this level, so the text must name the keyword
    // beside the description.
    const Common::WString text = Common::FormatString(Common::GetMessageText(Msg::AccountRequestFailed),
                                                      {Shown(Status), Shown(Description)});
    return Common::Error(location, Errors::kRequestFailed, text);
}

Common::Error ResponseStatus::MakeErrorForStatus(const Common::TraceLocation& location) const {
    if (IsOk()) return Common::Error();
    // These three share one outer code, access denied; the reason's code tells them apart.
    if (Status == "BadCredentials" || Status == "BrandAccountDisabled" || Status == "AccountAbsent") {
        Common::Error error(TRACE_LOCATION, Errors::kAccessDenied, Msg::FILE_ACCESS_DENIED);
        return error.AddReason(MakeStatusError(location));
    }
    Common::Error error;
    if (Status == "SubaccountAbsent") {
        error = DescriptionError(location, Errors::kSubaccountAbsent, Description);
    } else {
        static const StatusRow kRows[] = {
            {"BadSubaccount", Errors::kBadSubaccount, Msg::AccountSubaccountNotFound},
            {"InvalidSubaccount", Errors::kInvalidSubaccount, Msg::AccountSubaccountInvalid},
            {"EmptyRegionalServer", Errors::kEmptyRegionalServer, Msg::AccountRegionalServerRejected},
            {"InternalError", Errors::kServerInternalError, Msg::AccountServerInternalError},
            {"DcNotFound", Errors::kDatacenterNotFound, Msg::AccountDatacenterRejected},
            {"DataCenterError", Errors::kDatacenterError, Msg::AccountDatacenterError},
            {"IncorrectStatus", Errors::kIncorrectStatus, Msg::AccountStatusRejected},
        };
        // The defaults hold when no row matches. For example, "DcNotFound" leaves the loop with
        // kDatacenterNotFound, while "dcnotfound" keeps kUnexpectedResponse.
        uint32_t code = Errors::kUnexpectedResponse;
        Common::MessageKey text = Msg::AccountUnexpectedResponse;
        for (const StatusRow& row : kRows) {
            if (Status == row.Status) {
                code = row.Code;
                text = row.Text;
                break;
            }
        }
        error = Common::Error(location, code, text);
    }
    return error.AddReason(MakeStatusError(location));
}

} // namespace Backup::Online
