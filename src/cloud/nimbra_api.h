// The client of the service's REST API (JSON over HTTPS): finds the regional server of a login,
// learns whether an account demands a second factor, signs in with user name, password and a
// one-time code, exchanges a registration token for an access token and fetches the list of the
// service's hosts. Every failure is a thrown Common::Error.
#pragma once

#include <cstdint>
#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/trace_location.h"
#include "net/http/curl_options.h"
#include "net/http/transport.h"
#include "net/proxy.h"

namespace Nimbra {

// Errors of the REST client (module 0x64, the application's).
inline constexpr uint32_t kErrorUnauthorized = 0x640002;  // 401 with a readable error body
inline constexpr uint32_t kErrorStatus = 0x640003;        // 404, 503 and unlisted statuses
inline constexpr uint32_t kErrorJson = 0x640004;          // a body that is not JSON, or of another shape
inline constexpr uint32_t kErrorAccountLocked = 0x640005; // 423
inline constexpr uint32_t kErrorAccessDenied = 0x640006;  // 403
inline constexpr uint32_t kErrorUnexpectedResponse = 0x640008;
inline constexpr uint32_t kErrorInvalidTotp = 0x640011;

// The "Origin" header of every request: "https://" and the host name of the service's portal.
extern const char PortalOrigin[];

// One entry of the host list.
struct HostInfo {
    std::string Host;
    // The server's kind as the service names it ("storage", "backup_server", ...).
    std::string Name;
    uint32_t Port = 0;
};

// Every constructor takes the proxy to go through (settings with an empty host: no proxy) and the
// run's names its requests take the server's addresses and the proxy's pool from (null: none,
// libcurl looks the server's name up itself).
class NimbraApi {
public:
    // Requests carry HTTP basic credentials (none when the user name is empty).
    NimbraApi(const Http::ServerAddress& server, const Http::Credentials& credentials,
              const std::string& caBundle, const Network::ProxySettings& proxy,
              std::shared_ptr<Network::RunNames> names = nullptr);
    // Requests carry the token; prints "token mode" when its value is not empty.
    NimbraApi(const Http::ServerAddress& server, const Http::Token& token, const std::string& caBundle,
              const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names = nullptr);
    // No authorization.
    NimbraApi(const Http::ServerAddress& server, const std::string& caBundle,
              const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names = nullptr);
    NimbraApi(const NimbraApi&) = delete;
    NimbraApi& operator=(const NimbraApi&) = delete;
    ~NimbraApi();

    // The URL of the regional server that serves `login` (UTF-8). A URL that names another
    // scheme than https is refused (0x640008).
    std::string GetRegionalServer(const std::string& login);
    // True when the service demands a second factor for the client's credentials. Any other
    // status of 400 or more answers false; a status below 400 keeps the sign-in cookie.
    bool Is2FAEnabled();
    // Signs in with the credentials and verifies the one-time code; returns only when the code
    // was accepted. The sign-in cookie of the verification is kept for later requests.
    void SendTOTP(const std::string& code, const Http::Credentials& credentials);
    // An access token for a registration token.
    Http::Token GetJWTTokenFromRegToken(const std::string& registrationToken);
    // The account's servers, in the order of the reply.
    std::vector<HostInfo> GetHosts();

    // The sign-in cookie sent back as "Cookie" while it is not empty.
    const std::string& GetCookie() const { return Cookie; }

private:
    void Init(const Http::ServerAddress& server, const Http::Credentials& credentials,
              const Http::Token& token, const std::string& caBundle, const Network::ProxySettings& proxy,
              std::shared_ptr<Network::RunNames> names);
    Http::TransportRequest MakeRequest(const std::string& path, const Http::QueryMap& query) const;
    Http::TransportRequest MakeRequestWithBody(const std::string& path, const std::string& contentType,
                                               const std::string& body) const;

    std::unique_ptr<Http::TransportFactory> Factory;
    std::unique_ptr<Http::Transport> Transport;
    std::string Cookie;
};

// Returns for a status below 400; throws the error of the status otherwise (401: 0x640002 with
// the text of the service's error answer, 0x640008 when that cannot be read, 0x640004 when the
// body is not JSON; 403: 0x640006; 404, 503 and others: 0x640003; 423: 0x640005).
void CheckResponse(const Http::TransportResult& result, const Common::TraceLocation& location);

// The text of a 401 body's error member, or the failure 0x640004 when it has the wrong types
// (then `text` is untouched). A body that is not JSON is thrown.
Common::Error GetJsonErrorMsg(const Http::TransportResult& result, Common::WString& text);

// The body parsed as JSON; 0x640004 "Failed to parse json: <report>." when it is not.
Json::Value ParseJson(const Http::Bytes& body);

// Trimmed, one trailing "/" or "\" dropped, "https://" put in front when "://" is nowhere.
std::string NormalizeUrl(const std::string& text);
// Options that trust only the CA bundle file; host and peer are verified, a host without a
// scheme is reached by HTTPS, and every request and redirect goes over HTTPS only.
std::shared_ptr<Http::Curl::GlobalOptions> MakeCurlOptions(const std::string& caBundle);
// Options that trust the system's certificate store; as above otherwise.
std::shared_ptr<Http::Curl::GlobalOptions> MakeSystemStoreCurlOptions();

} // namespace Nimbra
