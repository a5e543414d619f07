// The status table of account server replies.
#include "cloud/account_status.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cloud_test_support.h"
#include "core/trace_location.h"

namespace {

using Backup::Online::ResponseStatus;
using CloudTest::At;
using CloudTest::Codes;
using CloudTest::Text;

const Common::TraceLocation kCaller{0x100001, "caller.cc", "Caller::Run", 1};

bool IsCaller(const Common::TraceLocation& location) {
    return location.Function != nullptr && std::string(location.Function) == "Caller::Run";
}

TEST(ResponseStatusTable, Rows) {
    struct Row {
        std::string status;
        uint32_t code;
        std::string text;
        bool callerLocation; // the outer error carries the caller's location
        uint32_t reason;
        std::string reasonText;
    };
    const std::string description = "Something about it";
    const Row rows[] = {
        {"BadCredentials", 0x40014, "Access to the file is denied.", false, 0x1270003,
         "The user name or password is incorrect."},
        {"BrandAccountDisabled", 0x40014, "Access to the file is denied.", false, 0x1270004, description},
        {"AccountAbsent", 0x40014, "Access to the file is denied.", false, 0x1270005, description},
        {"SubaccountAbsent", 0x12700A1, description, true, 0x12700BD,
         "The request has failed. Status: 'SubaccountAbsent'."},
        {"BadSubaccount", 0x12700B6, "Internal error: Subaccount is not found on the server.", true,
         0x12700BD, "The request has failed. Status: 'BadSubaccount'."},
        {"InvalidSubaccount", 0x12700B7, "Internal error: Subaccount is invalid.", true, 0x12700BD,
         "The request has failed. Status: 'InvalidSubaccount'."},
        {"EmptyRegionalServer", 0x12700BE,
         "Internal error: The specified ID of the regional server has been rejected by the server.", true,
         0x12700BD, "The request has failed. Status: 'EmptyRegionalServer'."},
        {"InternalError", 0x12700B9, "Server internal error.", true, 0x12700BD,
         "The request has failed. Status: 'InternalError'."},
        {"DcNotFound", 0x12700BA,
         "Internal error: The specified ID of the datacenter has been rejected by the server.", true,
         0x12700BD, "The request has failed. Status: 'DcNotFound'."},
        {"DataCenterError", 0x12700BC, "Server error: The datacenter cannot handle the request.", true,
         0x12700BD, "The request has failed. Status: 'DataCenterError'."},
        {"IncorrectStatus", 0x12700C1,
         "Internal error: The specified status has been rejected by the server.", true, 0x12700BD,
         "The request has failed. Status: 'IncorrectStatus'."},
        {"SomethingNew", 0x1270006, "Internal error: Unexpected response from the server.", true, 0x12700BD,
         "The request has failed. Status: 'SomethingNew'."},
        // Exact comparisons: another letter case falls to the last row.
        {"badcredentials", 0x1270006, "Internal error: Unexpected response from the server.", true, 0x12700BD,
         "The request has failed. Status: 'badcredentials'."},
        {"OK ", 0x1270006, "Internal error: Unexpected response from the server.", true, 0x12700BD,
         "The request has failed. Status: 'OK '."},
        {"", 0x1270006, "Internal error: Unexpected response from the server.", true, 0x12700BD,
         "The request has failed. Status: ''."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        const ResponseStatus status(row.status, description);
        EXPECT_FALSE(status.IsOk());
        const Common::Error error = status.MakeErrorForStatus(kCaller);
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{row.code, row.reason}));
        EXPECT_EQ(Text(error), row.text);
        EXPECT_EQ(IsCaller(error.GetLocation()), row.callerLocation);
        EXPECT_EQ(Text(At(error, 1)), row.reasonText);
        // The reason always carries the caller's location.
        EXPECT_TRUE(IsCaller(At(error, 1).GetLocation()));
    }
}

TEST(ResponseStatusTable, SuccessInAnyLetterCase) {
    for (const char* ok : {"OK", "ok", "Ok", "oK"}) {
        const ResponseStatus status(ok, "x");
        EXPECT_TRUE(status.IsOk()) << ok;
        EXPECT_TRUE(status.MakeErrorForStatus(kCaller).IsSuccess()) << ok;
    }
    for (const char* notOk : {"OK ", " OK", "OKAY", "O", ""})
        EXPECT_FALSE(ResponseStatus(notOk, "x").IsOk()) << notOk;
}

TEST(ResponseStatusTable, BadCredentialsDescriptionIsTheCatalogueText) {
    const ResponseStatus status("BadCredentials", "Wrong login or password.");
    EXPECT_EQ(status.Description, "The user name or password is incorrect.");
    EXPECT_TRUE(status.IsBadCredentials());
    // Only the exact keyword gets it.
    EXPECT_EQ(ResponseStatus("badCredentials", "mine").Description, "mine");
    EXPECT_TRUE(ResponseStatus("BadRequest", "x").IsBadRequest());
    EXPECT_FALSE(ResponseStatus("badrequest", "x").IsBadRequest());
}

TEST(ResponseStatusTable, RequestFailedTextNeverHoldsTheDescription) {
    const Common::Error error = ResponseStatus("DcNotFound", "{0} secret {1}").MakeStatusError(kCaller);
    EXPECT_EQ(error.GetCode(), 0x12700BDu);
    EXPECT_EQ(Text(error), "The request has failed. Status: 'DcNotFound'.");
}

TEST(ResponseStatusTable, DescriptionsKeepTheirCharacters) {
    // The server writes UTF-8; the error reads back the same characters.
    const std::string description = "Konto gel\xC3\xB6scht";
    const Common::Error error = ResponseStatus("AccountAbsent", description).MakeErrorForStatus(kCaller);
    EXPECT_EQ(Text(At(error, 1)), description);
    EXPECT_EQ(At(error, 1).GetText(), u"Konto gel\u00F6scht");
    const Common::Error absent = ResponseStatus("SubaccountAbsent", description).MakeErrorForStatus(kCaller);
    EXPECT_EQ(absent.GetText(), u"Konto gel\u00F6scht");
}

} // namespace
