// The request URL, the response-header map and the wire trace, without a server.
#include <cstring>
#include <gtest/gtest.h>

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
void Feed(Http::TransportResult& result, const std::string& line) {
    std::string copy = line;
    EXPECT_EQ(Http::Curl::HeaderCallback(copy.data(), 1, copy.size(), &result), copy.size());
}

TEST(HttpHeaderCallback, ConcatenatesRepeatsAndEndsEachSetCookieWithASemicolon) {
    Http::TransportResult result;
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1; Path=/\r\n", "Set-Cookie: b=2\r\n",
                             "X-Multi: one\r\n", "X-Multi:two\r\n", "Content-Type:  text/plain \t\r\n",
                             "set-cookie: c=3\r\n", "X-Lf: lf only\n", "X-Empty:\r\n", "\r\n"})
        Feed(result, line);
    const Http::HeaderMap expected = {
        {"Set-Cookie", "a=1; Path=/;b=2;"},
        {"X-Multi", "onetwo"},
        {"Content-Type", "text/plain"},
        {"set-cookie", "c=3"},
        {"X-Lf", "lf only"},
        {"X-Empty", ""},
    };
    EXPECT_EQ(result.Headers, expected);
}

TEST(HttpBodyCallback, AppendsBytes) {
    Http::TransportResult result;
    char first[] = "ab";
    char second[] = {'\0', 'c'};
    EXPECT_EQ(Http::Curl::BodyCallback(first, 1, 2, &result), 2u);
    EXPECT_EQ(Http::Curl::BodyCallback(second, 2, 1, &result), 2u);
    EXPECT_EQ(result.Body, (Http::Bytes{'a', 'b', 0, 'c'}));
}

TEST(HttpEscape, EscapesEveryReservedByte) {
    CurlHandle curl;
    EXPECT_EQ(Http::Curl::Escape(curl.Get(), "a b@c:d%/"), "a%20b%40c%3Ad%25%2F");
    EXPECT_EQ(Http::Curl::Escape(curl.Get(), std::string("\0x", 2)), "%00x");
    EXPECT_EQ(Http::Curl::Escape(curl.Get(), ""), "");
}

// What the debug callback writes for one piece of traffic.
std::string Trace(curl_infotype kind, const std::string& data) {
    NetTest::CurlLog log(DEBUG_TRACE);
    std::string copy = data;
    EXPECT_EQ(Http::Curl::DebugCallback(nullptr, kind, copy.data(), copy.size(), nullptr), 0);
    return log.Text();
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
