// The HTTP client interface: records of one request and its answer, a transport bound to one
// server, and the factory that makes transports. Requests run synchronously on the caller's
// thread; a failed transfer throws Common::Error (net/http/http_errors.h), while an HTTP status of
// any value is answered in the result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "net/http/server_address.h"

namespace Http {

// An authorization token: its type (the scheme word of the Authorization header, such as
// "Bearer") and its value.
struct Token {
    std::string Type;
    std::string Value;
};

// User name and password.
struct Credentials {
    Common::WString User;
    Common::WString Password;
};

using HeaderMap = std::map<std::string, std::string>;
using QueryMap = std::map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;

// Six phases of a transfer in microseconds, each 0 when libcurl does not report it.
struct TransportTimings {
    int64_t NameLookup = 0;
    int64_t Connect = 0;
    int64_t TlsConnect = 0;
    int64_t PreTransfer = 0;
    int64_t StartTransfer = 0;
    int64_t Redirect = 0;
};

// The server address, headers, body and status of one answer.
struct TransportResult {
    // Response header values by exact name; repeated headers are concatenated (each "Set-Cookie"
    // value is followed by ";").
    HeaderMap Headers;
    Bytes Body;
    // The HTTP status; 0 when no response was read.
    int32_t ResponseCode = 0;
    // Seconds; 0 when libcurl does not report it.
    double TotalTime = 0;
    // Present only when the request asked for timings.
    std::optional<TransportTimings> Timings;
    ServerAddress Server;
};

using CompletionCallback = std::function<void(const Common::Error&, const TransportResult&)>;

struct TransportRequest {
    // Appended to the transport's host with exactly one "/" between them.
    std::string Path;
    HeaderMap Headers;
    Bytes Body;
    // Appended as "?name=value&..." in name order, each part URL-escaped.
    QueryMap Query;
    // When set, the outcome (error and result) is handed to it on the caller's thread instead of
    // being thrown or answered, and the operation answers an empty result with code 100.
    CompletionCallback Completion;
    // Ask for the six phase timings of the transfer.
    bool Timings = false;
    // The body holds a secret (a password, a code, a token): the request then goes over https
    // only, redirects included, on whatever transport it is sent; another scheme fails it before
    // anything is sent there.
    bool SecretBody = false;
};

// The one part of a multipart form post.
struct MultipartPart {
    // The form field's name; empty means "filepart".
    std::string FieldName;
    // Not read by the transport.
    std::string Extra;
    std::string FileName;
    std::string ContentType;
    Bytes Data;
};

// A client bound to one server. Each operation performs one request and throws Common::Error on a
// failed transfer.
class Transport {
public:
    virtual ~Transport() = default;
    virtual TransportResult Head(const TransportRequest& request) = 0;
    virtual TransportResult Get(const TransportRequest& request) = 0;
    virtual TransportResult Post(const TransportRequest& request) = 0;
    virtual TransportResult PostMultipart(const TransportRequest& request, const MultipartPart& part) = 0;
    virtual TransportResult Put(const TransportRequest& request) = 0;
    // The body is sent only when it is not empty.
    virtual TransportResult Delete(const TransportRequest& request) = 0;
    virtual TransportResult Patch(const TransportRequest& request) = 0;
};

class TransportFactory {
public:
    virtual ~TransportFactory() = default;
    // A transport that sends "Authorization: <type> <value>" with every request (basic
    // credentials are never sent by it; with an empty token value it sends no authorization).
    virtual std::unique_ptr<Transport> CreateTransportWithToken(const ServerAddress& server,
                                                                const Token& token) = 0;
    // A transport that sends the credentials as HTTP basic authorization when the user name is
    // not empty.
    virtual std::unique_ptr<Transport> CreateTransportWithCredentials(const ServerAddress& server,
                                                                      const Credentials& credentials) = 0;
};

} // namespace Http
