// The road of every account-server action: the request factory turns an action and its
// parameters into a prepared request holding the signed document; the request posts it over the
// HTTP transport and turns the HTTP outcome into a Common::Error, handing a successful body to a
// reply reader.
#pragma once

#include <memory>
#include <string>

#include "cloud/account_request.h"
#include "core/error.h"
#include "net/http/transport.h"

namespace Backup::Online {

class ResponseDeserializer;

// Receives the result of a successful request.
class Response {
public:
    virtual ~Response() = default;
    // Throws Common::Error when the result cannot be taken.
    virtual void Process(const Http::TransportResult& result) = 0;
};

class Request {
public:
    virtual ~Request() = default;
    // Posts the request. Answers empty on success (`response` has then processed the result), the
    // error otherwise; throws no Common::Error.
    virtual Common::Error Perform(Response& response) = 0;
};

class RequestFactory {
public:
    virtual ~RequestFactory() = default;
    virtual std::unique_ptr<Request> CreateRequest(const std::string& action,
                                                   const RequestParameters& parameters) = 0;
};

// A factory whose requests post to `path` of the server that `transport` is bound to.
std::unique_ptr<RequestFactory> MakeRequestFactory(std::unique_ptr<Http::Transport> transport,
                                                   const std::string& path);

// A response that hands the result's body, unchanged, to `reader`'s Parse; the reader is the
// caller's and must outlive the response.
std::unique_ptr<Response> MakeResponseOverDeserializer(ResponseDeserializer& reader);

// The User-Agent of account-server requests: "<product name>/31346 (<catalogue locale>;)".
std::string MakeUserAgent();

} // namespace Backup::Online
