// The request URL, the response-header map and the wire trace, without a server.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "logging/log_api.h"
#include "net/http/curl_transport.h"
#include "support.h"

namespace {

class CurlHandle {
public:
    CurlHandle() : m_handle(curl_easy_init()) {}
    ~CurlHandle() { curl_easy_cleanup(m_handle); }
    CURL* Get() const { return m_handle; }

private:
    CURL* m_handle;
};

TEST(HttpBuildUrl, JoinsHostAndPathWithExactlyOneSlash) {
    CurlHandle curl;
    struct Row {
        const char* host;
        const char* path;
        const char* url;
    };
    const Row rows[] = {
        {"h", "/x", "h/x"},
        {"h/", "/x", "h/x"},
        {"h", "x", "h/x"},
        {"h/", "x", "h/x"},
        {"h", "", "h"},
        {"", "/x", "/x"},
        {"", "", ""},
        {"https://h:8443", "/a/b", "https://h:8443/a/b"},
        {"h//", "//x", "h///x"},
    };
    for (const Row& row : rows) {
        Http::TransportRequest request;
        request.Path = row.path;
        EXPECT_EQ(Http::Curl::BuildUrl(curl.Get(), row.host, request), row.url)
            << row.host << " + " << row.path;
    }
}

TEST(HttpBuildUrl, AppendsTheEscapedQueryInNameOrder) {
    CurlHandle curl;
    Http::TransportRequest request;
    request.Path = "/api/1/accounts/";
    request.Query = {{"b", "2 3"}, {"a", "1"}};
    EXPECT_EQ(Http::Curl::BuildUrl(curl.Get(), "https://h", request),
              "https://h/api/1/accounts/?a=1&b=2%203");
    request.Query = {{"login", "a&b=c@d.example"}};
    EXPECT_EQ(Http::Curl::BuildUrl(curl.Get(), "https://h", request),
              "https://h/api/1/accounts/?login=a%26b%3Dc%40d.example");
}

// Feeds header lines to the callback as libcurl does, one line per call.
void Feed(Http::Curl::CurlDetails::Reply& reply, const std::string& line) {
    std::string copy = line;
    EXPECT_EQ(Http::Curl::HeaderCallback(copy.data(), 1, copy.size(), &reply), copy.size());
}

TEST(HttpHeaderCallback, ConcatenatesRepeatsAndEndsEachSetCookieWithASemicolon) {
    Http::TransportResult result;
    Http::Curl::CurlDetails::Reply reply(result);
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1; Path=/\r\n", "Set-Cookie: b=2\r\n",
                             "X-Multi: one\r\n", "X-Multi:two\r\n", "Content-Type:  text/plain \t\r\n",
                             "set-cookie: c=3\r\n", "X-Lf: lf only\n", "X-Empty:\r\n", "\r\n"})
        Feed(reply, line);
    const Http::HeaderMap expected = {
        {"Set-Cookie", "a=1; Path=/;b=2;"},
        {"X-Multi", "onetwo"},
        {"Content-Type", "text/plain"},
        {"set-cookie", "c=3"},
        {"X-Lf", "lf only"},
        {"X-Empty", ""},
    };
    EXPECT_EQ(result.Headers, expected);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_TRUE(reply.HeadersEnded);
}

TEST(HttpHeaderCallback, FollowsEachHeaderBlockToItsBlankLine) {
    Http::TransportResult result;
    Http::Curl::CurlDetails::Reply reply(result);
    EXPECT_FALSE(reply.HeadersEnded);
    Feed(reply, "HTTP/1.1 100 Continue\r\n");
    EXPECT_EQ(reply.Status, 100);
    Feed(reply, "\r\n");
    EXPECT_TRUE(reply.HeadersEnded);
    // The final reply's block starts again; until its blank line its headers are not complete.
    Feed(reply, "HTTP/1.1 302 Found\r\n");
    EXPECT_EQ(reply.Status, 302);
    EXPECT_FALSE(reply.HeadersEnded);
    Feed(reply, "X-Whole: line\r\n");
    EXPECT_FALSE(reply.HeadersEnded);
    // A line like a status line within a block is a header, and starts no block.
    Feed(reply, "HTTP/1.1 200: OK\r\n");
    EXPECT_EQ(reply.Status, 302);
    EXPECT_FALSE(reply.HeadersEnded);
    Feed(reply, "\n");
    EXPECT_TRUE(reply.HeadersEnded);
    // Trailers after the body, with or without their blank line, leave the reply complete.
    Feed(reply, "X-Sum: 3\r\n");
    EXPECT_TRUE(reply.HeadersEnded);
    Feed(reply, "\r\n");
    EXPECT_TRUE(reply.HeadersEnded);
    EXPECT_EQ(result.Headers.at("X-Sum"), "3");
}

TEST(HttpHeaderCallback, RefusesARedirectToAnotherSchemeOnlyWhereHttpsOnly) {
    struct Row {
        const char* status;
        const char* location;
        bool refused;
    };
    const Row rows[] = {
        {"HTTP/1.1 302 Found\r\n", "Location: http://127.0.0.1:9/x\r\n", true},
        {"HTTP/1.1 307 Temporary Redirect\r\n", "location:\tHTTP://h/x\r\n", true},
        {"HTTP/1.1 308 Permanent Redirect\r\n", "LOCATION : ftp://h/x\r\n", true},
        {"HTTP/1.1 301\r\n", "Location: \x0b\x0chttp://h/x\r\n", true},
        {"HTTP/1.1 303 See Other\r\n", "Location: h:8080/x\r\n", true},
        {"HTTP/1.1 302 Found\r\n", "Location: HTTPS://h/x\r\n", false},
        {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", false},
        {"HTTP/1.1 302 Found\r\n", "Location: //other.example/x\r\n", false},
        {"HTTP/1.1 302 Found\r\n", "Location: x?next=http://h\r\n", false},
        // Not a redirect: the header is only kept.
        {"HTTP/1.1 201 Created\r\n", "Location: http://h/x\r\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.status) + row.location);
        for (const bool httpsOnly : {true, false}) {
            Http::TransportResult result;
            Http::Curl::CurlDetails::Reply reply(result);
            reply.HttpsOnly = httpsOnly;
            Feed(reply, row.status);
            std::string line = row.location;
            const bool refused = row.refused && httpsOnly;
            EXPECT_EQ(Http::Curl::HeaderCallback(line.data(), 1, line.size(), &reply),
                      refused ? 0 : line.size());
            EXPECT_EQ(reply.RefusedRedirect.empty(), !refused);
            // A refused address is not taken into the result.
            EXPECT_EQ(result.Headers.empty(), refused);
        }
    }
}

TEST(HttpBodyCallback, AppendsBytesUpToTheBoundAndDropsThemPastIt) {
    Http::TransportResult result;
    Http::Curl::CurlDetails::Reply reply(result);
    reply.MaxBodySize = 5;
    char first[] = "ab";
    char second[] = {'\0', 'c'};
    EXPECT_EQ(Http::Curl::BodyCallback(first, 1, 2, &reply), 2u);
    EXPECT_EQ(Http::Curl::BodyCallback(second, 2, 1, &reply), 2u);
    EXPECT_EQ(result.Body, (Http::Bytes{'a', 'b', 0, 'c'}));
    // At the bound, then one byte past it: the transfer ends and the body is given back.
    char one[] = "d";
    EXPECT_EQ(Http::Curl::BodyCallback(one, 1, 1, &reply), 1u);
    EXPECT_EQ(result.Body.size(), 5u);
    EXPECT_FALSE(reply.BodyTooLarge);
    EXPECT_EQ(Http::Curl::BodyCallback(one, 1, 1, &reply), 0u);
    EXPECT_TRUE(reply.BodyTooLarge);
    EXPECT_TRUE(result.Body.empty());
    EXPECT_EQ(result.Body.capacity(), 0u);
}

TEST(HttpBodyCallback, NeverReservesMoreThanTheBound) {
    Http::TransportResult result;
    Http::Curl::CurlDetails::Reply reply(result);
    reply.MaxBodySize = 1000;
    std::string piece(37, 'x');
    size_t kept = 0;
    while (kept + piece.size() <= reply.MaxBodySize) {
        ASSERT_EQ(Http::Curl::BodyCallback(piece.data(), 1, piece.size(), &reply), piece.size());
        kept += piece.size();
        EXPECT_LE(result.Body.capacity(), reply.MaxBodySize);
    }
    EXPECT_EQ(result.Body.size(), kept);
}

TEST(HttpEscape, EscapesEveryReservedByte) {
    CurlHandle curl;
    EXPECT_EQ(Http::Curl::Escape(curl.Get(), "a b@c:d%/"), "a%20b%40c%3Ad%25%2F");
    EXPECT_EQ(Http::Curl::Escape(curl.Get(), std::string("\0x", 2)), "%00x");
    EXPECT_EQ(Http::Curl::Escape(curl.Get(), ""), "");
}

// What the debug callback writes for some pieces of traffic of one handle.
std::string Trace(curl_infotype kind, const std::vector<std::string>& pieces) {
    NetTest::CurlLog log(DEBUG_TRACE);
    Http::Curl::DebugState state;
    for (const std::string& data : pieces) {
        std::string copy = data;
        EXPECT_EQ(Http::Curl::DebugCallback(nullptr, kind, copy.data(), copy.size(), &state), 0);
    }
    return log.Text();
}
std::string Trace(curl_infotype kind, const std::string& data) {
    return Trace(kind, std::vector<std::string>{data});
}

TEST(HttpDebugCallback, WritesEachKindInItsLineFormat) {
    EXPECT_NE(Trace(CURLINFO_TEXT, "Connected to h\n").find("== Info: Connected to h\r\n"),
              std::string::npos);
    EXPECT_NE(Trace(CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n").find("<= Recv header: HTTP/1.1 200 OK\r\n"),
              std::string::npos);
    EXPECT_NE(Trace(CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nHost: h\r\n\r\n")
                  .find("=> Send header: GET / HTTP/1.1\r\nHost: h\r\n"),
              std::string::npos);
    EXPECT_NE(Trace(CURLINFO_SSL_DATA_IN, std::string(5, 'x')).find("<= Recv SSL data: 5 bytes"),
              std::string::npos);
    EXPECT_NE(Trace(CURLINFO_SSL_DATA_OUT, std::string(7, 'x')).find("=> Send SSL data: 7 bytes"),
              std::string::npos);
    // Blank texts are not written at all.
    EXPECT_EQ(Trace(CURLINFO_HEADER_IN, "\r\n"), "");
    EXPECT_EQ(Trace(CURLINFO_TEXT, " \t\r\n"), "");
}

TEST(HttpDebugCallback, NeverWritesSecretHeaderValuesOrBodies) {
    const std::string out = Trace(CURLINFO_HEADER_OUT,
                                  "POST /api HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpzM2NyZXQ=\r\n"
                                  "proxy-authorization: Basic cHJveHk6cHc=\r\nCookie: session=abc123\r\n"
                                  "Content-Type: application/json\r\n\r\n");
    for (const char* secret : {"dXNlcjpzM2NyZXQ=", "cHJveHk6cHc=", "abc123"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_NE(out.find("Authorization: <redacted>\r\n"), std::string::npos);
    EXPECT_NE(out.find("proxy-authorization: <redacted>\r\n"), std::string::npos);
    EXPECT_NE(out.find("Cookie: <redacted>\r\n"), std::string::npos);
    EXPECT_NE(out.find("Content-Type: application/json"), std::string::npos);

    const std::string in = Trace(CURLINFO_HEADER_IN, "Set-Cookie: sid=topsecret; Path=/\r\n");
    EXPECT_EQ(in.find("topsecret"), std::string::npos);
    EXPECT_NE(in.find("<= Recv header: Set-Cookie: <redacted>"), std::string::npos);

    const std::string body = Trace(CURLINFO_DATA_OUT, R"({"password" : "hunter2"})");
    EXPECT_EQ(body.find("hunter2"), std::string::npos);
    EXPECT_NE(body.find("=> Send data: 24 bytes"), std::string::npos);
    const std::string reply = Trace(CURLINFO_DATA_IN, R"({"access_token":"tok"})");
    EXPECT_EQ(reply.find("tok\""), std::string::npos);
    EXPECT_NE(reply.find("<= Recv data: 22 bytes"), std::string::npos);
}

TEST(HttpDebugCallback, RedactsSecretHeadersInEveryFormAndTheirContinuationLines) {
    // Incoming headers arrive one line per call.
    const std::string in =
        Trace(CURLINFO_HEADER_IN,
              {"HTTP/1.1 200 OK\r\n", "Set-Cookie : sid=Secret-1\r\n", "SET-COOKIE:\tsid=Secret-2\r\n",
               "set-cookie \t: Secret-3\r\n", "Set-Cookie: folded=1;\r\n", " Secret-4\r\n", "\tSecret-5\r\n",
               "X-After: visible\r\n", " shown too\r\n", "\r\n"});
    // Outgoing headers come as one block.
    const std::string out =
        Trace(CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nauthorization : Basic Secret-6\r\n"
                                   " Secret-7\r\nCOOKIE\t: Secret-8\r\n"
                                   "Proxy-Authorization  :Basic Secret-9\r\nX-Plain: kept\r\n\r\n");
    for (const char* secret : {"Secret-1", "Secret-2", "Secret-3", "Secret-4", "Secret-5", "Secret-6",
                               "Secret-7", "Secret-8", "Secret-9"}) {
        EXPECT_EQ(in.find(secret), std::string::npos) << secret << "\n" << in;
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    }
    EXPECT_NE(in.find("<= Recv header: Set-Cookie : <redacted>"), std::string::npos) << in;
    EXPECT_NE(in.find("<= Recv header: X-After: visible"), std::string::npos) << in;
    // A continuation of a header that is no secret stays.
    EXPECT_NE(in.find(" shown too"), std::string::npos) << in;
    EXPECT_NE(out.find("authorization : <redacted>\r\n <redacted>\r\nCOOKIE\t: <redacted>\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("X-Plain: kept"), std::string::npos) << out;
}

TEST(HttpDebugCallback, LeavesOutTheUserAndCookieValuesOfLibcurlsOwnLines) {
    const std::string info =
        Trace(CURLINFO_TEXT, {"Server auth using Basic with user 'alice@example'\n",
                              "Proxy auth using Basic with user 'proxy-user'\n",
                              "Added cookie sid=\"Cookie-Value-1\" for domain h, path /, expire 0\n",
                              "Replaced cookie sid=\"Cookie-Value-2\" for domain h, path /\n",
                              "Connected to h (127.0.0.1) port 443\n"});
    for (const char* secret :
         {"alice@example", "proxy-user", "Cookie-Value-1", "Cookie-Value-2", "with user"})
        EXPECT_EQ(info.find(secret), std::string::npos) << secret << "\n" << info;
    EXPECT_NE(info.find("== Info: Server auth using Basic\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("== Info: Added cookie <redacted>"), std::string::npos) << info;
    EXPECT_NE(info.find("== Info: Connected to h (127.0.0.1) port 443"), std::string::npos) << info;
}

TEST(HttpSchemes, OnlyAnAbsoluteAddressOfAnotherSchemeCounts) {
    struct Row {
        const char* url;
        bool other;          // as a redirect's address
        bool otherAsRequest; // as a request's URL, where "host:port" has no scheme
    };
    const Row rows[] = {
        {"http://h/x", true, true},  {"HTTP://h", true, true},
        {"ftp://h", true, true},     {"https://h/x", false, false},
        {"HtTpS://h", false, false}, {"/x", false, false},
        {"x", false, false},         {"//h/x", false, false},
        {"h:8080/x", true, false},   {"127.0.0.1:443", true, false},
        {"", false, false},          {"  http://h", true, true},
        {":x", false, false},        {"a+b-c.d:/x", true, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Http::Curl::NamesSchemeOtherThanHttps(row.url, false), row.other) << row.url;
        EXPECT_EQ(Http::Curl::NamesSchemeOtherThanHttps(row.url, true), row.otherAsRequest) << row.url;
    }
}

TEST(HttpDebugCallback, IsInstalledOnlyAtDetailLevel) {
    // Below detail level the handle gets no debug function: a request's wire traffic is not
    // traced. The handle exposes no getter, so this is seen through its verbose output: none.
    // A failed connect on a fresh handle, traced at `level`: is anything of the wire in the log?
    auto traced = [](int level) {
        NetTest::CurlLog log(level);
        Http::Curl::Handle handle;
        curl_easy_setopt(handle.Get(), CURLOPT_URL, "http://127.0.0.1:1/");
        curl_easy_setopt(handle.Get(), CURLOPT_CONNECTTIMEOUT, 5L);
        curl_easy_perform(handle.Get());
        return log.Text().find("== Info:") != std::string::npos;
    };
    EXPECT_FALSE(traced(INFORMATION));
    EXPECT_TRUE(traced(DEBUG_TRACE));
}

} // namespace
