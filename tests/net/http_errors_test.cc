#include "net/http/http_errors.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/text_conversion.h"

namespace {

std::string Utf8(const Common::WString& text) { return Common::UnicodeToUtf8(text); }

TEST(HttpStatusTable, ExactStatusesWinAndAnyOtherIsUnknown) {
    struct Row {
        int32_t status;
        uint32_t code;
        const char* message;
    };
    const Row rows[] = {
        {400, 0x247000A, "400 - Bad Request: Some content in the request was invalid"},
        {401, 0x247000B, "401 - Unauthorized: User must authenticate before making a request"},
        {403, 0x247000C, "403 - Forbidden: Policy does not allow current user to do this operation"},
        {404, 0x247000D, "404 - Not Found: The requested resource could not be found"},
        {405, 0x247000E, "405 - Method Not Allowed: Method is not valid for this endpoint"},
        {409, 0x247000F, "409 - Conflict: This operation conflicted with another operation on this resource"},
        {413, 0x2470010,
         "413 - Request Entity Too Large: The request is larger than the server is willing or able to "
         "process"},
        {415, 0x2470011,
         "415 - Unsupported Media Type: The request entity has a media type which the server or resource "
         "does not "
         "support"},
        {503, 0x2470012,
         "503 - Service Unavailable: This is mostly caused by service configuration errors which prevents "
         "the "
         "service from successful start up"},
        {502, 0x2470015, "502 - Bad Gateway"},
        {504, 0x2470016, "504 - Gateway Timeout"},
        {500, 0x2470017, "500 - Internal Server Error"},
        {418, 0x2470013, "418 - Unknown HTTP Error"},
        {200, 0x2470013, "200 - Unknown HTTP Error"},
        {501, 0x2470013, "501 - Unknown HTTP Error"},
    };
    for (const Row& row : rows) {
        const auto [code, message] = Http::GetErrorForStatus(row.status);
        EXPECT_EQ(code, row.code) << row.status;
        EXPECT_EQ(Utf8(message), row.message) << row.status;
    }
}

TEST(HttpCreateError, TextAndFieldsNameTheUriStatusAndBody) {
    const Common::Error error = Http::CreateError(404, "https://h.example:443/x", "no such thing");
    EXPECT_EQ(error.GetCode(), 0x247000Du);
    EXPECT_EQ(Utf8(error.GetText()),
              "HTTP request failure for URL \"https://h.example:443/x\".\n Server response code: \"404 - Not "
              "Found: "
              "The requested resource could not be found\".\n Server response message: no such thing");
    EXPECT_STREQ(error.GetString("uri"), "https://h.example:443/x");
    EXPECT_EQ(error.GetNumber("status"), 404u);
    EXPECT_STREQ(error.GetFieldNames(), "uri,status,$module");
}

TEST(HttpCreateError, ForResultJoinsHostPortAndPathUnlessThePortIsMinusOne) {
    Http::TransportResult result;
    result.ResponseCode = 418;
    result.Body = {'t', 'e', 'a'};
    result.Server = Http::ServerAddress("https://h.example", 8443);
    Common::Error error = Http::CreateErrorForResult("/pot", result);
    EXPECT_EQ(error.GetCode(), 0x2470013u);
    EXPECT_STREQ(error.GetString("uri"), "https://h.example:8443/pot");
    EXPECT_NE(Utf8(error.GetText()).find("418 - Unknown HTTP Error\".\n Server response message: tea"),
              std::string::npos);

    result.Server.Port = -1;
    error = Http::CreateErrorForResult("/pot", result);
    EXPECT_STREQ(error.GetString("uri"), "https://h.example/pot");

    // An address with a path of its own (a REST host given with one): the port before the path.
    result.Server = Http::ServerAddress("https://h.example/base", 8443);
    error = Http::CreateErrorForResult("/pot", result);
    EXPECT_STREQ(error.GetString("uri"), "https://h.example:8443/base/pot");
}

TEST(HttpCreateError, NamesTheAddressWithoutItsUserInformation) {
    Http::TransportResult result;
    result.ResponseCode = 404;
    result.Server = Http::ServerAddress("https://USER:PASSWORD@h.example", 443);
    const Common::Error error = Http::CreateErrorForResult("/x", result);
    EXPECT_STREQ(error.GetString("uri"), "https://h.example:443/x");
    EXPECT_EQ(Common::FormatErrorUtf8(error).find("PASSWORD"), std::string::npos);
    EXPECT_EQ(Common::FormatErrorUtf8(error).find("USER"), std::string::npos);
}

TEST(HttpBodyToString, KeepsEveryByteIncludingZeros) {
    const Http::Bytes body = {'a', 0, 'b', 0xFF};
    EXPECT_EQ(Http::BodyToString(body), std::string("a\0b\xFF", 4));
    EXPECT_EQ(Http::BodyToString({}), "");
}

TEST(HttpTransferError, CarriesItsFieldsAndTheCurlResultAsReason) {
    const Common::Error error = Http::MakeTransferError(TRACE_LOCATION, "GET", "https://h:1/x", "https://h",
                                                        1, 7, "Failed to connect to h port 1");
    EXPECT_EQ(error.GetCode(), 0x2470001u);
    EXPECT_EQ(Utf8(error.GetText()), "HTTP transfer error");
    EXPECT_STREQ(error.GetString("requestType"), "GET");
    EXPECT_STREQ(error.GetString("uri"), "https://h:1/x");
    EXPECT_STREQ(error.GetString("host"), "https://h");
    EXPECT_EQ(error.GetNumber("port"), 1u);
    EXPECT_EQ(error.GetNumber("curlResult"), 7u);
    EXPECT_STREQ(error.GetFieldNames(), "requestType,uri,host,port,curlResult,$module");
    const Common::Error reason = error.GetReason();
    EXPECT_EQ(reason.GetCode(), 0x2260007u);
    EXPECT_EQ(Utf8(reason.GetText()), "Failed to connect to h port 1");

    EXPECT_TRUE(Http::MakeTransferError(TRACE_LOCATION, "GET", "u", "h", 1, 0, "").IsSuccess());
}

// The boxes name the server by the host and port its address was made from, carried as they are.
TEST(HttpTransferError, KeepsTheHostAndPortTheAddressWasMadeFrom) {
    const Network::HostPort target{"fe80::1%lo", 8443};
    const Common::Error error =
        Http::MakeTransferError(TRACE_LOCATION, "GET", "https://[fe80::1%25lo]/x", "https://[fe80::1%25lo]",
                                8443, 7, "refused", 0, true, {}, &target);
    EXPECT_STREQ(error.GetString(Http::kTargetHostField), "fe80::1%lo");
    EXPECT_EQ(error.GetNumber(Http::kTargetPortField), 8443u);
    EXPECT_STREQ(error.GetFieldNames(), "requestType,uri,host,port,curlResult,targetHost,targetPort,$module");
}

TEST(HttpTransferError, NamesTheAddressesWithoutTheirUserInformation) {
    // The boxes that name the host are made of these fields.
    const Common::Error error = Http::MakeTransferError(
        TRACE_LOCATION, "GET", "https://USER:PASSWORD@h/x?a=b", "https://USER:PASSWORD@h", 443, 7, "refused");
    EXPECT_STREQ(error.GetString("uri"), "https://h/x?a=b");
    EXPECT_STREQ(error.GetString("host"), "https://h");
    EXPECT_EQ(Common::FormatErrorUtf8(error).find("PASSWORD"), std::string::npos);
}

TEST(HttpTransferError, MarksATimeOutBeforeTheConnectionWasMade) {
    struct Case {
        uint32_t curlResult;
        bool connected;
        const char* fields;
    };
    const Case cases[] = {
        {28, false, "requestType,uri,host,port,curlResult,connectTimedOut,$module"},
        {28, true, "requestType,uri,host,port,curlResult,$module"},
        {7, false, "requestType,uri,host,port,curlResult,$module"},
        {56, false, "requestType,uri,host,port,curlResult,$module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.curlResult) + (c.connected ? " connected" : " not connected"));
        const Common::Error error = Http::MakeTransferError(
            TRACE_LOCATION, "GET", "https://h:1/x", "https://h", 1, c.curlResult, "text", 0, c.connected);
        EXPECT_STREQ(error.GetFieldNames(), c.fields);
        EXPECT_EQ(error.GetNumber("connectTimedOut"), c.curlResult == 28 && !c.connected ? 1u : 0u);
    }
    // Beside a proxy's status.
    EXPECT_STREQ(
        Http::MakeTransferError(TRACE_LOCATION, "GET", "u", "h", 1, 28, "", 503, false).GetFieldNames(),
        "requestType,uri,host,port,curlResult,proxyStatus,connectTimedOut,$module");
}

TEST(HttpTransferError, KeepsTheStatusOfAProxyThatRefusedTheTunnel) {
    struct Case {
        int32_t proxyStatus;
        const char* fields;
    };
    const Case cases[] = {
        {0, "requestType,uri,host,port,curlResult,$module"},
        {200, "requestType,uri,host,port,curlResult,$module"},
        {403, "requestType,uri,host,port,curlResult,proxyStatus,$module"},
        {407, "requestType,uri,host,port,curlResult,proxyStatus,$module"},
        {503, "requestType,uri,host,port,curlResult,proxyStatus,$module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxyStatus);
        const Common::Error error =
            Http::MakeTransferError(TRACE_LOCATION, "GET", "https://h:1/x", "https://h", 1, 56,
                                    "CONNECT tunnel failed", c.proxyStatus);
        EXPECT_STREQ(error.GetFieldNames(), c.fields);
        EXPECT_EQ(error.GetNumber("proxyStatus"),
                  c.proxyStatus == 200 ? 0u : static_cast<uint64_t>(c.proxyStatus));
        EXPECT_EQ(error.GetNumber("curlResult"), 56u);
        EXPECT_EQ(error.GetReason().GetCode(), 0x2260038u);
    }
}

// The failure kinds the advice about the network tells apart, read from libcurl's results and
// from the transfer errors that carry them.
TEST(HttpTransportFailure, NamesEachKindOfLibcurlResultAndAnyOtherAsOther) {
    using Http::TransportFailure;
    const struct {
        CURLcode Result;
        TransportFailure Kind;
    } cases[] = {
        {CURLE_COULDNT_RESOLVE_PROXY, TransportFailure::ProxyNotResolved},
        {CURLE_COULDNT_RESOLVE_HOST, TransportFailure::HostNotResolved},
        {CURLE_COULDNT_CONNECT, TransportFailure::ConnectFailed},
        {CURLE_OPERATION_TIMEDOUT, TransportFailure::TimedOut},
        {CURLE_OK, TransportFailure::Other},
        {CURLE_UNSUPPORTED_PROTOCOL, TransportFailure::Other},
        {CURLE_RECV_ERROR, TransportFailure::Other},
        {CURLE_PEER_FAILED_VERIFICATION, TransportFailure::Other},
        {CURLE_ABORTED_BY_CALLBACK, TransportFailure::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.Result));
        const auto result = static_cast<uint32_t>(c.Result);
        EXPECT_EQ(Http::TransportFailureOfResult(result), c.Kind);
        const Common::Error error =
            Http::MakeTransferError(TRACE_LOCATION, "GET", "https://h:1/x", "https://h", 1, result, "text");
        EXPECT_EQ(Http::TransportFailureOf(error), c.Kind);
    }
}

TEST(HttpTransportFailure, AReasonThatIsNoLibcurlResultIsOther) {
    // The same number in another module's code, and no reason at all.
    Common::Error other(TRACE_LOCATION, Http::kErrorTransfer);
    other.AddReason(Common::Error(TRACE_LOCATION,
                                  Common::MakeErrorCode(Common::ErrorModule::kHttp, CURLE_COULDNT_CONNECT)));
    EXPECT_EQ(Http::TransportFailureOf(other), Http::TransportFailure::Other);
    EXPECT_EQ(Http::TransportFailureOf(Common::Error(TRACE_LOCATION, Http::kErrorTransfer)),
              Http::TransportFailure::Other);
    EXPECT_EQ(Http::TransportFailureOf(Common::Error()), Http::TransportFailure::Other);
}

TEST(HttpSslError, TakesTheFirstQueuedErrorAndEmptiesTheQueue) {
    ERR_clear_error();
    // Two failures: a certificate read from garbage, then another.
    const unsigned char junk[] = {0x30, 0x03, 0x01, 0x01, 0x00};
    const unsigned char* p = junk;
    EXPECT_EQ(d2i_X509(nullptr, &p, sizeof junk), nullptr);
    ASSERT_NE(ERR_peek_error(), 0u);
    char first[1024];
    ERR_error_string_n(ERR_peek_error(), first, sizeof first);
    const Common::Error error = Http::MakeSslError(TRACE_LOCATION);
    EXPECT_EQ(error.GetCode(), 0x247FFFFu);
    EXPECT_EQ(Utf8(error.GetText()), std::string("SSL: ") + first);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Each error that names what the run found on the way is its cause: under the transfer error
// that carries it, the report of the chain says it first. The certificate's record is its cause
// but where the machine has no store, which alone is.
TEST(HttpNamedCauses, EachNamedFailureIsTheCauseItsChainSaysFirst) {
    Http::UnverifiedPeer peer;
    peer.HostPort = "h:443";
    peer.Result = "unable to get local issuer certificate";
    peer.VerifyResult = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    peer.Subject = "CN=h";
    peer.Issuer = "CN=ca";
    Http::UnverifiedPeer storeless = peer;
    storeless.StoreLookedIn = {"/etc/ssl/cert.pem", "/etc/ssl/certs"};
    const std::string noStore =
        "This machine has no certificate store that this tool can use (it looked in /etc/ssl/cert.pem, "
        "/etc/ssl/certs), so it trusts no CA and no server's certificate can be verified; nothing on the way "
        "is to blame. Install the distribution's package of CA certificates (ca-certificates), or name a "
        "file "
        "of trusted CA certificates in PEM form with SSL_CERT_FILE=FILE before the command, and run the "
        "check "
        "again.";
    const struct {
        const char* name;
        Common::Error record;
        bool wholeText;
    } rows[] = {
        {"certificate", Http::MakeUnverifiedPeerError(TRACE_LOCATION, peer), true},
        {"no store", Http::MakeUnverifiedPeerError(TRACE_LOCATION, storeless), false},
        {"schemes", Http::MakeProxySchemesError(TRACE_LOCATION, "p:3128", {"Negotiate"}), true},
        {"TLS cut", Http::MakeTlsCutError(TRACE_LOCATION, "h:443", "p:3128"), true},
        {"refused tunnel",
         Http::MakeProxyRefusedTunnelError(TRACE_LOCATION, "p:3128", "h:443", 403, "HTTP/1.1 403"), true},
        {"page", Http::MakeProxyPageError(TRACE_LOCATION, "p:3128", "h:443", "HTTP/1.1 200 OK", "text/html"),
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = Utf8(row.record.GetText());
        const std::string cause = Utf8(Common::FindCause(row.record));
        EXPECT_EQ(cause, row.wholeText ? text : noStore);
        EXPECT_NE(text.find(cause), std::string::npos);
        Common::Error transfer =
            Http::MakeTransferError(TRACE_LOCATION, "GET", "https://h/x", "https://h", 443, 60,
                                    "SSL certificate problem", 0, true, row.record);
        const std::string report = Common::FormatErrorUtf8(transfer);
        EXPECT_EQ(report.substr(0, report.find('\n')), cause);
        EXPECT_EQ(report.find("\nError 0x2470001"), cause.size()) << report;
    }
}

} // namespace
