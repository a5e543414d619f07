// The HTTP exchange of account-server requests: headers, and the judgement of the outcome.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "account_fakes.h"
#include "cloud/account_readers.h"
#include "cloud/account_request_factory.h"
#include "core/catalogue.h"
#include "core/text_conversion.h"
#include "messages/message_keys.h"

namespace {

using namespace AccountTest;
using namespace Backup::Online;

const std::string kPath = "/api/1/rpc";

// Each test gets its own script and factory, so posted requests and queued replies do not carry
// over from one test to the next.
class PerformTest : public testing::Test {
protected:
    // The factory takes ownership of the fake transport, while the script stays shared. The
    // fixture can therefore queue replies and read the posted requests after the transport has
    // been handed over.
    PerformTest()
        : m_script(std::make_shared<TransportScript>()),
          m_factory(MakeRequestFactory(std::make_unique<FakeTransport>(m_script), kPath)) {}

    // Performs one request answered by `reply`, with `reader` taking a successful body.
    Common::Error Perform(Reply reply, ResponseDeserializer& reader) {
        // FakeTransport::Post takes replies from the front of this queue, so one reply is queued
        // for one expected post. A second post would get the script's fallback, status 500.
        m_script->Replies.push_back(std::move(reply));
        RequestParameters parameters;
        parameters.Insert(RequestParameter("Subaccount", "0"));
        std::unique_ptr<Request> request = m_factory->CreateRequest("GetRedirect", parameters);
        // The response works on the caller's reader and is gone when this method returns. The
        // reader outlives it, so a test can still ask it for the status it read.
        std::unique_ptr<Response> response = MakeResponseOverDeserializer(reader);
        return request->Perform(*response);
    }
    // For tests that look only at the returned error: the reader is a local and is dropped with
    // the call.
    Common::Error Perform(Reply reply) {
        EmptyDeserializer reader;
        return Perform(std::move(reply), reader);
    }

    // Must stay declared before m_factory: members are initialised in declaration order, and the
    // factory's transport copies this pointer. In the other order it would copy a pointer not yet
    // constructed.
    std::shared_ptr<TransportScript> m_script;
    std::unique_ptr<RequestFactory> m_factory;
};

// Builds the body of a refused request with the reason inside Data, e.g. "maintenance" becomes
// <Data><Reason>maintenance</Reason></Data>.
std::string BadRequest(const std::string& reason) {
    return ReplyDocument("BadRequest", "The request has failed.",
                         ("<Reason>" + reason + "</Reason>").c_str());
}

// Tells whether the outermost error was raised in the request's Perform and not passed on from a
// reader. The name is searched as a substring, so text around it does not matter, and a location
// without a function counts as no.
bool AtPerform(const Common::Error& error) {
    const char* function = error.GetLocation().Function;
    return function != nullptr && std::string(function).find("DefaultRequest::Perform") != std::string::npos;
}

TEST_F(PerformTest, PostsTheDocumentWithItsTwoHeaders) {
    EmptyDeserializer reader;
    ASSERT_TRUE(Perform(Answer(200, ReplyDocument("OK", "Success")), reader).IsSuccess());
    ASSERT_EQ(m_script->Posted.size(), 1u);
    const Http::TransportRequest& posted = m_script->Posted[0];
    EXPECT_EQ(posted.Path, kPath);
    const std::string product = Common::UnicodeToUtf8(Common::GetMessageText(Msg::ProductName));
    ASSERT_FALSE(product.empty());
    // The whole map is compared, so an additional header fails the test as much as a missing one.
    EXPECT_EQ(posted.Headers,
              (Http::HeaderMap{{"Content-Type", "text/xml"}, {"User-Agent", product + "/31346 (en_US;)"}}));
    EXPECT_EQ(MakeUserAgent(), product + "/31346 (en_US;)");
    // Same parameters as in the fixture's Perform; the two must be changed together or the bodies
    // differ.
    RequestParameters parameters;
    parameters.Insert(RequestParameter("Subaccount", "0"));
    const std::string document = BuildRequestDocument("GetRedirect", parameters);
    EXPECT_EQ(std::string(posted.Body.begin(), posted.Body.end()), document);
    EXPECT_TRUE(posted.Query.empty());
    EXPECT_FALSE(posted.Completion);
    EXPECT_FALSE(posted.Timings);
}

TEST_F(PerformTest, Outcomes) {
    // The codes run from the error itself down through its reasons.
    struct Case {
        const char* name;
        Reply reply;
        std::vector<uint32_t> codes;
        std::string text;
    };
    const std::string notXml = "<html><body>Moved<br></body></html>";
    // The status is judged before the reason: 401 with storage_not_available still reports the
    // credentials. With 500 that reason selects the storage error, but the match is
    // case-sensitive, so Storage_Not_Available falls back to the general text with the status. For
    // 300, an OK inside the document does not make the exchange a success.
    const Case cases[] = {
        {"401",
         Answer(401, BadRequest("storage_not_available")),
         {0x1270003, 0x247000B},
         "The user name or password is incorrect."},
        {"403", Answer(403, "anything"), {0x1270003, 0x247000C}, "The user name or password is incorrect."},
        {"500 storage",
         Answer(500, BadRequest("storage_not_available")),
         {0x12700FE, 0x2470017},
         "The cloud storage is not available."},
        {"500 other case",
         Answer(500, BadRequest("Storage_Not_Available")),
         {0x12700BD, 0x2470017},
         "The request has failed. Status: '500'."},
        {"503 other reason",
         Answer(503, BadRequest("maintenance")),
         {0x12700BD, 0x2470012},
         "The request has failed. Status: '503'."},
        {"300",
         Answer(300, ReplyDocument("OK", "d")),
         {0x12700BD, 0x2470013},
         "The request has failed. Status: '300'."},
        {"transport",
         Throw(Http::MakeTransferError(TRACE_LOCATION, "POST", "https://api.kestrin.example/api/1/rpc",
                                       "https://api.kestrin.example", -1, 7, "Couldn't connect")),
         {0x12700AE, 0x2470001, 0x2260007},
         "Failed to establish connection with Quorvel Cloud Storage."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Common::Error error = Perform(c.reply);
        EXPECT_EQ(Codes(error), c.codes);
        EXPECT_EQ(Text(error), c.text);
        EXPECT_TRUE(AtPerform(error));
    }
}

// The unclosed br keeps the body from parsing as XML, so no reason can be read from it.
TEST_F(PerformTest, UnreadableReasonIsLoggedAndTheStatusReported) {
    for (int status : {302, 404}) {
        SCOPED_TRACE(status);
        // Made anew for each status, so the count of one line below covers a single request.
        ChannelCapture capture("backup-api");
        const Common::Error error = Perform(Answer(status, "<html><body>Not here<br></body></html>"));
        EXPECT_EQ(error.GetCode(), 0x12700BDu);
        EXPECT_EQ(Text(error), "The request has failed. Status: '" + std::to_string(status) + "'.");
        const std::vector<std::string> lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u);
        // The leading 4 is the record's level, which ChannelCapture writes before the bar.
        EXPECT_EQ(lines[0].rfind("4|Failed to get reason: ", 0), 0u) << lines[0];
        // The line carries the reader's error.
        EXPECT_NE(lines[0].find("Failed to parse the response."), std::string::npos) << lines[0];
    }
}

// The body is malformed on purpose: an attempt to read a reason from it would leave a line in the
// channel, as in the test above.
TEST_F(PerformTest, RefusedCredentialsAreNotParsed) {
    ChannelCapture capture("backup-api");
    EXPECT_EQ(Perform(Answer(403, "<not xml")).GetCode(), 0x1270003u);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(PerformTest, SuccessStatusHandsTheBodyToTheReader) {
    // A reply whose status is a failure is no failure of the exchange: the reader's status
    // check reports it afterwards.
    GetRedirectVer2Deserializer reader;
    EXPECT_TRUE(Perform(Answer(200, ReplyDocument("AccountAbsent", "gone")), reader).IsSuccess());
    EXPECT_EQ(reader.GetStatus().Status, "AccountAbsent");
    EXPECT_EQ(Codes(reader.CheckStatus(TRACE_LOCATION)), (std::vector<uint32_t>{0x40014, 0x1270005}));

    // The reader's own failure is answered unchanged.
    GetRedirectVer2Deserializer failing;
    const Common::Error error = Perform(Answer(200, "<html>"), failing);
    // The parse error comes back without a wrapper from Perform, which the location check below
    // confirms.
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x12700AC, 0x12700D0}));
    EXPECT_FALSE(AtPerform(error));
}

TEST_F(PerformTest, HttpStatusRaisedByTheTransport) {
    // Makes a transport error that carries an HTTP status in a field and a reply document as its
    // text.
    auto statusError = [](uint64_t status) {
        return Common::MakeFieldError(TRACE_LOCATION, 0x2D20004, u"<R><Status>BadRequest</Status></R>",
                                      {Common::ErrorField::Unsigned("HttpStatus", status)});
    };
    // 400 to 499: taken as that status with the error's text as body.
    EXPECT_EQ(Codes(Perform(Throw(statusError(403)))), (std::vector<uint32_t>{0x1270003, 0x247000C}));
    const Common::Error notFound = Perform(Throw(statusError(404)));
    EXPECT_EQ(Codes(notFound), (std::vector<uint32_t>{0x12700BD, 0x247000D}));
    EXPECT_EQ(Text(notFound), "The request has failed. Status: '404'.");
    // Other statuses are transport failures.
    for (uint64_t status : {399u, 500u}) {
        EXPECT_EQ(Codes(Perform(Throw(statusError(status)))), (std::vector<uint32_t>{0x12700AE, 0x2D20004}))
            << status;
    }
    // The status alone is not enough: 404 under a different error code stays a transport failure.
    const Common::Error otherCode = Common::MakeFieldError(TRACE_LOCATION, 0x2D20005, u"x",
                                                           {Common::ErrorField::Unsigned("HttpStatus", 404)});
    EXPECT_EQ(Codes(Perform(Throw(otherCode))), (std::vector<uint32_t>{0x12700AE, 0x2D20005}));
}

} // namespace
