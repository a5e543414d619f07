/*
 * Posts signed XML documents to the account server and sorts each outcome into one error value.
 * The factory builds the document when a request is created and shares its transport with that
 * request, so a request can outlive the factory. Perform then posts it and judges the HTTP code: a
 * result below 300 goes to the response, which hands the body to a reader, and other codes become
 * errors that keep the HTTP failure as their reason. A 4xx code reported by exception is first
 * turned back into a result, so it takes the same branches as one reported directly.
 */
#include "cloud/account_request_factory.h"

#include "cloud/account_errors.h"
#include "cloud/account_readers.h"
#include "core/catalogue.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "net/http/http_errors.h"

namespace Backup::Online {

namespace {

constexpr char kChannel[] = "backup-api";
constexpr int kBuildNumber = 31346;
// A transport of another kind reports an HTTP status this way: head code and field "HttpStatus".
constexpr uint32_t kHttpStatusFailure = 0x2D20004;
// Perform compares the Reason text with this exactly, so letter case and spaces count.
constexpr char kStorageNotAvailable[] = "storage_not_available";

class ResponseOverDeserializer : public Response, public Common::NonCopyable {
public:
    explicit ResponseOverDeserializer(ResponseDeserializer& reader) : m_reader(&reader) {}

    // Looks at the body alone, so the caller must have judged the response code first. What Parse
    // throws passes through.
    void Process(const Http::TransportResult& result) override {
        m_reader->Parse(Http::BodyToString(result.Body));
    }

private:
    ResponseDeserializer* m_reader;
};

// The Reason of a failed request's body; empty when the body is no BadRequest answer. A body
// that cannot be read is logged, not reported.
std::string GetReason(const Http::TransportResult& result) {
    BadRequestDeserializer reader;
    try {
        MakeResponseOverDeserializer(reader)->Process(result);
    } catch (const Common::Error& error) {
        Logging::PrintToChannel(LOG_LOCATION, ERROR_TRACE, kChannel, "Failed to get reason: %s",
                                Common::FormatErrorUtf8(error).c_str());
        // With no reason to go by, Perform falls back to the general request failure.
        return std::string();
    }
    return reader.GetReasonText();
}

class DefaultRequest : public Request, public Common::NonCopyable {
public:
    DefaultRequest(std::shared_ptr<Http::Transport> transport, std::string path, std::string body)
        : m_transport(std::move(transport)), m_path(std::move(path)), m_body(std::move(body)) {}

    Common::Error Perform(Response& response) override {
        try {
            Http::TransportRequest request;
            request.Path = m_path;
            request.Headers["Content-Type"] = "text/xml";
            request.Headers["User-Agent"] = MakeUserAgent();
            // Copied rather than moved, so m_body stays complete and a second Perform sends the
            // same document.
            request.Body.assign(m_body.begin(), m_body.end());
            // Requests carry the password's digest or the account's token.
            request.SecretBody = true;
            const Http::TransportResult result = Post(request);
            const int32_t code = result.ResponseCode;
            // Tested before the body is read: a refused login gives kBadCredentials whatever
            // Reason the server wrote.
            if (code == 401 || code == 403) {
                Common::Error error(TRACE_LOCATION, Errors::kBadCredentials, Msg::AccountBadCredentials);
                return error.AddReason(Http::CreateErrorForResult(m_path, result));
            }
            if (code < 300) {
                // An error from the response is returned as it is. Without this inner handler the
                // outer one would wrap an unreadable reply as kConnectionFailed.
                try {
                    response.Process(result);
                } catch (const Common::Error& error) {
                    return error;
                }
                return Common::Error();
            }
            Common::Error error;
            if (GetReason(result) == kStorageNotAvailable) {
                error = Common::Error(TRACE_LOCATION, Errors::kStorageNotAvailable,
                                      Msg::AccountStorageNotAvailable);
            } else {
                const Common::WString text = Common::FormatString(
                    Common::GetMessageText(Msg::AccountRequestFailed), {Common::ToWString(code)});
                error = Common::Error(TRACE_LOCATION, Errors::kRequestFailed, text);
            }
            return error.AddReason(Http::CreateErrorForResult(m_path, result));
        } catch (const Common::Error& thrown) {
            // Reached when Post throws on, or when preparing the request or building an error
            // throws; the cause stays attached as the reason.
            Common::Error error(TRACE_LOCATION, Errors::kConnectionFailed, Msg::AccountConnectionFailed);
            return error.AddReason(thrown);
        }
    }

private:
    Http::TransportResult Post(const Http::TransportRequest& request) {
        try {
            return m_transport->Post(request);
        } catch (const Common::Error& error) {
            const uint64_t status = error.GetNumber("HttpStatus");
            // Takes over codes 400 to 499 alone: a carried 403 becomes a result and ends as
            // kBadCredentials, while a carried 500 is thrown on and ends as kConnectionFailed. The
            // range check also keeps the narrowing to int32_t below lossless.
            if (error.GetCode() != kHttpStatusFailure || status < 400 || status > 499) throw;
            Http::TransportResult result;
            result.ResponseCode = static_cast<int32_t>(status);
            // The error's text is used as the body, so GetReason can look for a Reason in it.
            const std::string text = Common::UnicodeToUtf8(error.GetText());
            result.Body.assign(text.begin(), text.end());
            return result;
        }
    }

    std::shared_ptr<Http::Transport> m_transport;
    std::string m_path;
    std::string m_body;
};

class DefaultRequestFactory : public RequestFactory, public Common::NonCopyable {
public:
    DefaultRequestFactory(std::unique_ptr<Http::Transport> transport, std::string path)
        : m_transport(std::move(transport)), m_path(std::move(path)) {}

    std::unique_ptr<Request> CreateRequest(const std::string& action,
                                           const RequestParameters& parameters) override {
        return std::make_unique<DefaultRequest>(m_transport, m_path,
                                                BuildRequestDocument(action, parameters));
    }

private:
    std::shared_ptr<Http::Transport> m_transport;
    std::string m_path;
};

} // namespace

std::unique_ptr<RequestFactory> MakeRequestFactory(std::unique_ptr<Http::Transport> transport,
                                                   const std::string& path) {
    return std::make_unique<DefaultRequestFactory>(std::move(transport), path);
}

std::unique_ptr<Response> MakeResponseOverDeserializer(ResponseDeserializer& reader) {
    return std::make_unique<ResponseOverDeserializer>(reader);
}

std::string MakeUserAgent() {
    const std::string product = Common::UnicodeToUtf8(Common::GetMessageText(Msg::ProductName));
    const char* locale = Common::GetNarrowMessageText(Msg::AccountCatalogueLocale);
    return Common::Format("{0}/{1} ({2};{3})", product, kBuildNumber, locale, "");
}

} // namespace Backup::Online
