// Errors of the HTTP transport (module 0x247) and the libcurl results attached to them as reasons
// (module 0x226), and the builder that turns an HTTP status into an error for callers that want
// one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/error_codes.h"
#include "core/trace_location.h"
#include "core/types.h"
#include "net/http/transport.h"

namespace Http {

// A failed transfer: fields requestType, uri, host (texts), port, curlResult (numbers), and
// proxyStatus (the proxy's answer to CONNECT) when a proxy refused the tunnel, connectTimedOut (1)
// when the transfer timed out before the connection to the host was made; the libcurl result is
// its reason.
inline constexpr uint32_t kErrorTransfer = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0001);
// "Failed to initialize curl share" / "Failed to initialize curl handle".
inline constexpr uint32_t kErrorSetup = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0007);
// "Failed to escape url string".
inline constexpr uint32_t kErrorEscape = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0008);
// The server's certificate was not verified: what it was and why (see MakeUnverifiedPeerError).
inline constexpr uint32_t kErrorPeerNotVerified = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0020);
// The proxy asked for a sign-in by none of the schemes the tool speaks (see
// MakeProxySchemesError).
inline constexpr uint32_t kErrorProxySchemes = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0021);
// The TLS connection was cut right after the TCP connection was made (see MakeTlsCutError).
inline constexpr uint32_t kErrorTlsCut = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0022);
// The proxy refused to open the tunnel to a host (see MakeProxyRefusedTunnelError).
inline constexpr uint32_t kErrorProxyRefusedTunnel =
    Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0023);
// The proxy answered CONNECT with a page in place of a tunnel (see MakeProxyPageError).
inline constexpr uint32_t kErrorProxyPage = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0024);
// "SSL: " followed by OpenSSL's text of the first queued error.
inline constexpr uint32_t kErrorSsl = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0xFFFF);

// Status errors (fields uri and status).
inline constexpr uint32_t kErrorBadRequest = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x000A);
inline constexpr uint32_t kErrorUnauthorized = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x000B);
inline constexpr uint32_t kErrorForbidden = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x000C);
inline constexpr uint32_t kErrorNotFound = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x000D);
inline constexpr uint32_t kErrorMethodNotAllowed = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x000E);
inline constexpr uint32_t kErrorConflict = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x000F);
inline constexpr uint32_t kErrorEntityTooLarge = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0010);
inline constexpr uint32_t kErrorUnsupportedMediaType =
    Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0011);
inline constexpr uint32_t kErrorServiceUnavailable =
    Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0012);
inline constexpr uint32_t kErrorUnknownStatus = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0013);
inline constexpr uint32_t kErrorBadGateway = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0015);
inline constexpr uint32_t kErrorGatewayTimeout = Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0016);
inline constexpr uint32_t kErrorInternalServerError =
    Common::MakeErrorCode(Common::ErrorModule::kHttp, 0x0017);

// The code of a libcurl result attached as a reason: 0x2260000 + result.
constexpr uint32_t CurlResultCode(uint32_t curlResult) {
    return Common::MakeErrorCode(Common::ErrorModule::kCurl, curlResult);
}

// The code and message of a status (any status, 2xx included; exact matches win, any other status
// gives 0x2470013 "<status> - Unknown HTTP Error").
std::pair<uint32_t, Common::WString> GetErrorForStatus(int32_t status);

// A status error: the text "HTTP request failure for URL "<uri>". Server response code:
// "<message>". Server response message: <body>" with the fields uri and status; the uri is shown
// without its user information.
Common::Error CreateError(int32_t status, const std::string& uri, const std::string& body);

// CreateError for a result: the uri is host + path when the result's port is -1, else
// host + ":" + port + path; the body text is BodyToString of the result's body.
Common::Error CreateErrorForResult(const std::string& path, const TransportResult& result);

// The body bytes as a narrow string, every byte kept (zero bytes too).
std::string BodyToString(const Bytes& body);

// 0x247FFFF "SSL: <OpenSSL's text of the first queued error>" at the caller's location. The
// OpenSSL error queue of the calling thread is emptied.
Common::Error MakeSslError(const Common::TraceLocation& location);

// The transfer error 0x2470001 for a failed libcurl transfer, with the libcurl result (code
// 0x2260000 + result, libcurl's error-buffer text) as its reason; success for result 0. A
// `proxyStatus` other than 0 and 200 (the proxy's status for CONNECT) is kept as field proxyStatus.
// A time-out (result 28) with `connected` false, before the connection to the host (or the tunnel
// to it through the proxy) was made, is marked with field connectTimedOut = 1. A `detail` other
// than success becomes the reason of the libcurl result. The fields uri and host hold the
// addresses without their user information. A `target` (the host and port the server's address
// was made from, ServerTarget) is kept as the fields targetHost and targetPort (kTargetHostField,
// kTargetPortField), which the boxes name the server by.
Common::Error MakeTransferError(const Common::TraceLocation& location, const char* requestType,
                                const std::string& uri, const std::string& host, int32_t port,
                                uint32_t curlResult, const char* curlText, int32_t proxyStatus = 0,
                                bool connected = true, const Common::Error& detail = {},
                                const Network::HostPort* target = nullptr);
inline constexpr char kTargetHostField[] = "targetHost";
inline constexpr char kTargetPortField[] = "targetPort";

// What a failed transfer ran into on its way, as the advice about the network tells failures
// apart.
enum class TransportFailure {
    Other,            // any other failure (or none)
    ProxyNotResolved, // the proxy's name did not resolve
    HostNotResolved,  // the host's name did not resolve
    ConnectFailed,    // no connection was made to the host, or to the proxy
    TimedOut,         // the transfer's time ran out (the field connectTimedOut: before it connected)
};

// The field of a transfer error that says its time ran out before it connected (1).
inline constexpr const char* kConnectTimedOutField = "connectTimedOut";

// The kind of a libcurl result (a CURLcode).
TransportFailure TransportFailureOfResult(uint32_t curlResult);

// The kind of a transfer error (MakeTransferError): that of the libcurl result that is its
// reason; Other when its reason is no libcurl result.
TransportFailure TransportFailureOf(const Common::Error& transferError);

// The errors below that name what a failure ran into on its way (0x2470020 to 0x2470024) are each
// the cause of the chain they stand in (Common::kCauseField), said above it: their whole text, but
// where the machine has no certificate store at all, which alone is the cause.

// A server certificate that was not verified, as the error names it.
struct UnverifiedPeer {
    // The host and port it was presented for ("HOST:PORT", an IPv6 address in brackets).
    std::string HostPort;
    // Why it was not verified, in words, and OpenSSL's verification result (X509_V_ERR_*); -1
    // when the refusal was not OpenSSL's (libcurl's own check of the host name).
    std::string Result;
    int64_t VerifyResult = -1;
    std::string Subject;
    std::string Issuer;
    // The proxy ("HOST:PORT") the connection went through, empty when it went direct.
    std::string Proxy;
    // Where the machine's certificate store was looked for, when the connection trusted that
    // store and none was found there (MachineStoreSearch::Places); empty otherwise.
    std::vector<std::string> StoreLookedIn;
};

// 0x2470020 with the text "The certificate presented for HOST:PORT could not be verified: RESULT.
// Subject: SUBJECT. Issuer: ISSUER." and, through a proxy, "The connection went through the proxy
// PROXY, which may be inspecting TLS (...): the service's hosts must then be exempted from TLS
// inspection on that proxy.", or without a proxy, when the chain leads to no trusted CA (a CA of its
// own), "A device on the way may be inspecting TLS (...)"; fields host, subject, issuer,
// verifyResult (when OpenSSL's) and proxy (when there was one). When the chain leads to no trusted
// CA because the machine has no store at all (StoreLookedIn), neither sentence about inspection
// follows, but "This machine has no certificate store that this tool can use ... it looked in
// PLACES ..." with the remedy (the distribution's CA package, or SSL_CERT_FILE).
Common::Error MakeUnverifiedPeerError(const Common::TraceLocation& location, const UnverifiedPeer& peer);

// Adds the sign-in schemes one Proxy-Authenticate value names to `schemes`, each once (any case)
// and as it may be shown (printable ASCII, 32 characters at most), up to 8 in all (Basic taking the
// last place when it comes later, so that every offered scheme is weighed): a challenge is a
// scheme name followed by a blank and its parameters or data, challenges are separated by commas,
// and an item between commas that holds "=" before any blank is a parameter of the challenge before
// it (a comma inside quotes belongs to the parameter's value).
void AddProxyChallengeSchemes(std::string_view value, std::vector<std::string>& schemes);

// A proxy's 407 that asks for a sign-in by none of the schemes the tool speaks (Basic), named:
// 0x2470021 with the text "The proxy PROXY asks for a sign-in by SCHEMES, none of which this tool
// speaks (it signs in to a proxy by Basic only): ..." with the advice (the service's hosts allowed
// through the proxy without a sign-in, or a Basic account of the proxy); fields proxy and schemes
// (joined by ", "). `schemes` are those AddProxyChallengeSchemes read from the proxy's answer.
// Success when they are none or Basic is among them: the tool can sign in there.
Common::Error MakeProxySchemesError(const Common::TraceLocation& location, const std::string& proxy,
                                    const std::vector<std::string>& schemes);

// 0x2470022 with the text "The TLS connection to HOST:PORT was cut right after the TCP connection
// was made, before any answer to the TLS greeting: a filter by server name or a device that
// inspects TLS may be in the way ..." and, through a proxy, that the proxy opened the tunnel and may
// be the one that cut it; fields host and proxy (when there was one).
Common::Error MakeTlsCutError(const Common::TraceLocation& location, const std::string& hostPort,
                              const std::string& proxy);

// What a tunnel the proxy refused was asked for by: the storage client's host, by the name whose
// addresses the TCP checks reached (Name); a request of the tool's own over libcurl, by its host's
// name (Request: the REST host's, the account and registration servers'); or addresses (the TCP
// checks').
enum class TunnelTarget { Name, Request, Addresses };

// 0x2470023 with the text "The proxy PROXY refused to open a tunnel to HOST:PORT: it answered
// "STATUS LINE"." and, for the storage's name, the advice to allow the service's hosts on the proxy
// by name; for a request's host, that a rule or a limit of the proxy refused it before trying the
// host, no firewall, with the advice to allow the service's hosts on the proxy; for addresses
// ("ADDRESS:PORT, ADDRESS:PORT" in `hostPort`), that a rule or a limit of the proxy refuses them,
// no firewall, with the advice to allow the servers on the proxy; fields proxy, host and status
// (not the field proxyStatus: the advice about the network stays that of the failure it names).
Common::Error MakeProxyRefusedTunnelError(const Common::TraceLocation& location, const std::string& proxy,
                                          const std::string& hostPort, int64_t status,
                                          const std::string& statusLine,
                                          TunnelTarget target = TunnelTarget::Name);

// 0x2470024 with the text "The proxy PROXY answered the request for a tunnel to HOST:PORT with
// "STATUS LINE" and a page (CONTENT TYPE) in place of a tunnel ..." with the advice to sign in to
// the network or have the service's hosts allowed on the proxy; fields proxy, host and
// contentType.
Common::Error MakeProxyPageError(const Common::TraceLocation& location, const std::string& proxy,
                                 const std::string& hostPort, const std::string& statusLine,
                                 const std::string& contentType);

} // namespace Http
