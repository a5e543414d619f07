/*
 * A REST client that finds an account's regional server, signs in with a one-time code, exchanges
 * a registration token for an access token and lists hosts. Each call builds a request with
 * MakeRequest or MakeRequestWithBody, sends it through Transport, and usually passes the result to
 * CheckResponse before parsing JSON. Cookie is the state shared between calls: the sign-in steps
 * store it and later requests send it back. Failures are thrown as Common::Error, and the internal
 * ConversionFailure is translated before it leaves a method.
 */
#include "cloud/nimbra_api.h"

#include <cstdio>
#include <exception>
#include <json/reader.h>

#include "cloud/cloud_text.h"
#include "core/catalogue.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "messages/message_keys.h"
#include "net/http/curl_transport.h"
#include "net/http/http_errors.h"

#ifndef KESTRIN_PORTAL_ORIGIN
#error "KESTRIN_PORTAL_ORIGIN must name the service's portal origin"
#endif

namespace Nimbra {

// Both request builders send this as the Origin header.
const char PortalOrigin[] = KESTRIN_PORTAL_ORIGIN;

namespace {

using CloudText::CatalogueText;
using CloudText::ExpandCatalogue;
using Common::WString;

Common::Error JsonError(const Common::TraceLocation& location, const std::string& report) {
    return Common::Error(location, kErrorJson,
                         ExpandCatalogue(Msg::RestJsonParseFailed, {Common::Utf8ToUnicode(report)}));
}

// A JSON value of another type than a reading asks for: 0x640004 with what was asked.
struct ConversionFailure {
    std::string Description;
};

// The member of an object; null for a missing member or a null value.
const Json::Value& Member(const Json::Value& value, const char* name) {
    // Null passes through, so nested reads need no checks in between: for the reply {}, reading
    // "error" and then "code" gives null, not a failure.
    if (value.isNull()) return Json::Value::nullSingleton();
    if (!value.isObject())
        throw ConversionFailure{std::string("Value is not an object, member '") + name + "' cannot be read."};
    // The two pointers are the start and end of the name. Unlike operator[] on a mutable value,
    // find adds no member.
    const Json::Value* member = value.find(name, name + std::char_traits<char>::length(name));
    // The reference points into the caller's document, so that document must outlive it.
    return member ? *member : Json::Value::nullSingleton();
}

// Null reads as "", a boolean as "true" or "false"; a number, array or object fails.
std::string Text(const Json::Value& value) {
    if (value.isNull()) return {};
    if (value.isString()) return value.asString();
    if (value.isBool()) return value.asBool() ? "true" : "false";
    throw ConversionFailure{"Value is not convertible to string."};
}

// Null reads as 0, a boolean as 0 or 1; a string, array, object, a negative or fractional
// number, or one beyond 32 bits fails.
uint32_t Unsigned(const Json::Value& value) {
    if (value.isNull()) return 0;
    if (value.isBool()) return value.asBool() ? 1 : 0;
    // Whole numbers enter here and are then range checked: 443 is returned, while -1 and
    // 4294967296 are reported as out of range. A fraction such as 2.5 skips the block and is
    // reported as not convertible.
    if (value.isIntegral() || (value.isDouble() && value.isUInt())) {
        if (value.isUInt()) return value.asUInt();
        throw ConversionFailure{"Value is out of range of an unsigned 32-bit number."};
    }
    throw ConversionFailure{"Value is not convertible to an unsigned 32-bit number."};
}

// Runs a reading of JSON values; a conversion failure becomes 0x640004 at `location`.
template <class Reading>
auto ReadJson(const Common::TraceLocation& location, Reading reading) {
    // Only ConversionFailure is caught; a Common::Error thrown inside the reading passes through
    // unchanged.
    try {
        return reading();
    } catch (const ConversionFailure& failure) {
        throw JsonError(location, failure.Description);
    }
}

std::string Header(const Http::TransportResult& result, const char* name) {
    const auto found = result.Headers.find(name);
    // A missing header reads as empty, so assigning the result to Cookie clears the old cookie.
    return found == result.Headers.end() ? std::string() : found->second;
}

// Appends `text` as the contents of a JSON string: quotation mark, reverse solidus and control
// characters escaped.
void AppendJsonString(std::string& out, const std::string& text) {
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The cast keeps UTF-8 bytes of 0x80 and above out of this branch; as signed chars
            // they would be negative and be escaped one by one, breaking the character.
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
    }
}

// The server's answer, as the error shows it.
std::string ShownBody(const std::string& body) { return Common::PrintableText(body, Common::kWholePeerText); }

Common::Error UnexpectedResponse(const Common::TraceLocation& location, const std::string& body) {
    return Common::MakeFieldError(location, kErrorUnexpectedResponse, Msg::RestUnexpectedResponse,
                                  {Common::ErrorField::String("Response", ShownBody(body).c_str())});
}

} // namespace

Json::Value ParseJson(const Http::Bytes& body) {
    const std::string text = Http::BodyToString(body);
    Json::Value root;
    std::string report;
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = true;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // On a syntax error parse returns false and fills the report, and control falls through to
        // the throw at the end.
        if (reader->parse(text.data(), text.data() + text.size(), &root, &report)) return root;
    } catch (const std::exception& failure) {
        // The reader can also throw, for example on nesting beyond its depth limit; both ways of
        // failing end in the same JSON error.
        report = failure.what();
    }
    throw JsonError(TRACE_LOCATION, report);
}

Common::Error GetJsonErrorMsg(const Http::TransportResult& result, WString& text) {
    // This stands outside the try block: a body that is not JSON throws from here, whereas a
    // member of the wrong type comes back as the returned error.
    const Json::Value root = ParseJson(result.Body);
    try {
        const Json::Value& error = Member(root, "error");
        const Json::Value& code = Member(error, "code");
        // A string code is shown with its message, so {"error":{"code":"E1","message":"No"}} gives
        // "E1: No". Any other code selects a catalogue text, and a missing one reads as 0 and
        // gives the bad credentials text.
        if (code.isString()) {
            // The message is read before the output is assigned, so a message of the wrong type
            // leaves the caller's text unchanged.
            const std::string message = Text(Member(error, "message"));
            text = Common::Utf8ToUnicode(ShownBody(code.asString())) + u": " +
                   Common::Utf8ToUnicode(ShownBody(message));
        } else if (Unsigned(code) == 1037) {
            text = CatalogueText(Msg::RestTwoFactorEnabled);
        } else {
            text = CatalogueText(Msg::RestBadCredentials);
        }
        return {};
    } catch (const ConversionFailure& failure) {
        return JsonError(TRACE_LOCATION, failure.Description);
    }
}

void CheckResponse(const Http::TransportResult& result, const Common::TraceLocation& location) {
    const int32_t status = result.ResponseCode;
    // Statuses below 400, redirects included, count as success here; callers read the body
    // themselves.
    if (status < 400) return;
    // The general code stays in force for 404, 503 and the default case; 401, 403 and 423 replace
    // it so that callers can tell them apart.
    uint32_t code = kErrorStatus;
    WString text;
    switch (status) {
    case 401: {
        Common::Error failure = GetJsonErrorMsg(result, text);
        // The body did not have the expected error shape, so the answer is reported as unexpected
        // and the conversion error is kept as its reason.
        if (!failure.IsSuccess()) {
            Common::Error error = UnexpectedResponse(location, Http::BodyToString(result.Body));
            error.AddReason(failure);
            throw error;
        }
        code = kErrorUnauthorized;
        break;
    }
    case 403:
        code = kErrorAccessDenied;
        text = ExpandCatalogue(Msg::RestAccessDenied, {CatalogueText(Msg::RestAccessDeniedDisabled),
                                                       CatalogueText(Msg::RestAccessDeniedNoGroup),
                                                       CatalogueText(Msg::RestAccessDeniedNoRights)});
        break;
    case 404: text = CatalogueText(Msg::RestNotFound); break;
    case 423:
        code = kErrorAccountLocked;
        text = CatalogueText(Msg::RestAccountLocked);
        break;
    case 503: text = CatalogueText(Msg::RestServiceUnavailable); break;
    default: text = ExpandCatalogue(Msg::RestUnexpectedStatus, {Common::ToWString(status)}); break;
    }
    throw Common::MakeFieldError(location, code, text.c_str(),
                                 {Common::ErrorField::Signed("StatusCode", status)});
}

std::string NormalizeUrl(const std::string& text) {
    std::string url = Common::Trim(text);
    if (!url.empty() && (url.back() == '/' || url.back() == '\\')) url.pop_back();
    if (url.find("://") == std::string::npos) url.insert(0, "https://");
    return url;
}

std::shared_ptr<Http::Curl::GlobalOptions> MakeCurlOptions(const std::string& caBundle) {
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetCaFile(caBundle);
    // A host without a scheme is reached by HTTPS, and nothing ever goes in clear text, also not
    // after a redirect.
    options->SetDefaultProtocol("https");
    options->SetHttpsOnly(true);
    // In libcurl, 2 demands that the certificate match the host name and 1 that its chain verify.
    // Neither check replaces the other.
    options->SetVerifyHost(2);
    options->SetVerifyPeer(1);
    return options;
}

// Differs from MakeCurlOptions only in the source of trust, the machine's certificate store in
// place of a CA file. Keep the remaining settings of the two functions in step.
std::shared_ptr<Http::Curl::GlobalOptions> MakeSystemStoreCurlOptions() {
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetMachineStore();
    options->SetDefaultProtocol("https");
    options->SetHttpsOnly(true);
    options->SetVerifyHost(2);
    options->SetVerifyPeer(1);
    return options;
}

// Passes an empty token, which makes Init choose the credentials transport.
NimbraApi::NimbraApi(const Http::ServerAddress& server, const Http::Credentials& credentials,
                     const std::string& caBundle, const Network::ProxySettings& proxy,
                     std::shared_ptr<Network::RunNames> names) {
    Init(server, credentials, Http::Token(), caBundle, proxy, std::move(names));
}

NimbraApi::NimbraApi(const Http::ServerAddress& server, const Http::Token& token, const std::string& caBundle,
                     const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names) {
    Init(server, Http::Credentials(), token, caBundle, proxy, std::move(names));
}

// With neither token nor credentials, Init still takes the credentials branch, with an empty pair.
NimbraApi::NimbraApi(const Http::ServerAddress& server, const std::string& caBundle,
                     const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names) {
    Init(server, Http::Credentials(), Http::Token(), caBundle, proxy, std::move(names));
}

NimbraApi::~NimbraApi() {
    // The transport goes before the factory that made it.
    Transport.reset();
    Factory.reset();
}

void NimbraApi::Init(const Http::ServerAddress& server, const Http::Credentials& credentials,
                     const Http::Token& token, const std::string& caBundle,
                     const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names) {
    std::shared_ptr<Http::Curl::GlobalOptions> options = MakeCurlOptions(caBundle);
    options->SetNames(std::move(names));
    options->SetProxy(proxy); // an empty host: no proxy
    // Assigning Factory destroys the previous one, so a transport it made has to be released
    // first, in the same order as in the destructor.
    Transport.reset();
    Factory = std::make_unique<Http::Curl::TransportFactory>(options);
    // The token's value alone decides; its type is not looked at. A non-empty value takes
    // precedence over credentials.
    if (!token.Value.empty()) {
        std::fputs("token mode\n", stdout);
        std::fflush(stdout);
        Transport = Factory->CreateTransportWithToken(server, token);
    } else {
        Transport = Factory->CreateTransportWithCredentials(server, credentials);
    }
}

Http::TransportRequest NimbraApi::MakeRequest(const std::string& path, const Http::QueryMap& query) const {
    Http::TransportRequest request;
    request.Path = path;
    // Before any sign-in has stored a cookie the header is left out altogether, not sent empty.
    if (!Cookie.empty()) request.Headers["Cookie"] = Cookie;
    request.Headers["Origin"] = PortalOrigin;
    request.Query = query;
    return request;
}

Http::TransportRequest NimbraApi::MakeRequestWithBody(const std::string& path, const std::string& contentType,
                                                      const std::string& body) const {
    Http::TransportRequest request;
    request.Path = path;
    // Without a body no content type is sent.
    if (!body.empty()) {
        request.Body.assign(body.begin(), body.end());
        request.Headers["Content-Type"] = contentType;
    }
    // Every body of this client is a secret: the login and password, the one-time code or the
    // registration token.
    request.SecretBody = true;
    if (!Cookie.empty()) request.Headers["Cookie"] = Cookie;
    request.Headers["Origin"] = PortalOrigin;
    return request;
}

std::string NimbraApi::GetRegionalServer(const std::string& login) {
    const Http::TransportResult result = Transport->Get(MakeRequest("/api/1/accounts/", {{"login", login}}));
    // The status is checked before parsing, so an error page in another format is reported by its
    // status and not as a JSON error, except for 401, whose body CheckResponse parses itself.
    CheckResponse(result, TRACE_LOCATION);
    const Json::Value root = ParseJson(result.Body);
    // A missing or null server_url reads as an empty string, which names no scheme and is returned
    // as it is.
    const std::string url = ReadJson(TRACE_LOCATION, [&] { return Text(Member(root, "server_url")); });
    // Every later request, passwords included, goes to this server: a scheme other than https
    // named by the reply is refused.
    if (CloudText::NamesSchemeOtherThanHttps(url))
        throw UnexpectedResponse(TRACE_LOCATION, Http::BodyToString(result.Body));
    return url;
}

// Probes the login endpoint without CheckResponse, because a 401 is an expected answer here. Only
// a 401 whose error code is the number 1037 gives true; other failure statuses give false. A 401
// body that is not JSON still throws from ParseJson.
bool NimbraApi::Is2FAEnabled() {
    const Http::TransportResult result = Transport->Get(MakeRequest("/api/1/login/", {}));
    if (result.ResponseCode < 400) {
        // Success means the session is already accepted, so its cookie is kept for the requests
        // that follow.
        Cookie = Header(result, "Set-Cookie");
        return false;
    }
    if (result.ResponseCode != 401) return false;
    const Json::Value root = ParseJson(result.Body);
    try {
        const Json::Value& code = Member(Member(root, "error"), "code");
        // A string code has to be excluded first, since Unsigned fails on strings.
        return !code.isString() && Unsigned(code) == 1037;
    } catch (const ConversionFailure&) {
        return false;
    }
}

// Signs in with the password first and then verifies the one-time code within that session. Both
// steps must succeed, and the order is fixed because the second request depends on the first one's
// cookie.
void NimbraApi::SendTOTP(const std::string& code, const Http::Credentials& credentials) {
    std::string login = "{\"username\" : \"";
    // Escaping keeps a quotation mark or backslash in the login from ending the JSON string early:
    // a"b is sent as a\"b.
    AppendJsonString(login, Common::UnicodeToUtf8(credentials.User));
    login += "\", \"password\" : \"";
    AppendJsonString(login, Common::UnicodeToUtf8(credentials.Password));
    login += "\"}";
    const Http::TransportResult signIn =
        Transport->Post(MakeRequestWithBody("/api/1/login", "application/json", login));
    CheckResponse(signIn, TRACE_LOCATION);
    // This must precede the building of the next request, which copies Cookie into its headers.
    Cookie = Header(signIn, "Set-Cookie");

    std::string verify = "{\"code\":\"";
    AppendJsonString(verify, code);
    verify += "\"}";
    const Http::TransportResult result =
        Transport->Post(MakeRequestWithBody("/api/2/totp/verify", "application/json", verify));
    CheckResponse(result, TRACE_LOCATION);
    // The cookie is replaced before the verdict is read, so it stays stored even when the code
    // turns out to be invalid.
    Cookie = Header(result, "Set-Cookie");
    const Json::Value root = ParseJson(result.Body);
    static constexpr char kValid[] = "valid";
    // The lookup avoids Member so that a reply of the wrong shape becomes an unexpected response
    // and not a conversion failure. The length leaves out the terminating zero: sizeof gives 6 for
    // "valid", and 5 characters are compared.
    const Json::Value* valid = root.isObject() ? root.find(kValid, kValid + sizeof kValid - 1) : nullptr;
    // A missing "valid" is not taken as false: a malformed reply and a rejected code raise
    // different errors.
    if (!valid || !valid->isBool()) throw UnexpectedResponse(TRACE_LOCATION, Http::BodyToString(result.Body));
    if (!valid->asBool())
        throw Common::MakeFieldError(
            TRACE_LOCATION, kErrorInvalidTotp, Msg::RestInvalidTotp,
            {Common::ErrorField::String("Response", ShownBody(Http::BodyToString(result.Body)).c_str())});
}

Http::Token NimbraApi::GetJWTTokenFromRegToken(const std::string& registrationToken) {
    // The token is percent-encoded, so that "&", "+", "=" or "%" in it cannot change the form.
    std::string assertion;
    {
        // The handle serves only the escaping, and the block releases it before the request is
        // sent.
        Http::Curl::Handle handle;
        assertion = Http::Curl::Escape(handle.Get(), registrationToken);
    }
    const std::string body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + assertion;
    const Http::TransportResult result =
        Transport->Post(MakeRequestWithBody("/api/2/idp/token", "application/x-www-form-urlencoded", body));
    CheckResponse(result, TRACE_LOCATION);
    const Json::Value root = ParseJson(result.Body);
    // Both members are copied out as strings, so the token does not depend on the parsed document.
    // Missing members give empty strings, not an error.
    Http::Token token = ReadJson(TRACE_LOCATION, [&] {
        return Http::Token{Text(Member(root, "token_type")), Text(Member(root, "access_token"))};
    });
    // Only the all-lowercase spelling is changed; other types are returned as the server sent
    // them.
    if (token.Type == "bearer") token.Type = "Bearer";
    return token;
}

std::vector<HostInfo> NimbraApi::GetHosts() {
    const Http::TransportResult result = Transport->Post(MakeRequest("/api/1/users/self/hosts", {}));
    CheckResponse(result, TRACE_LOCATION);
    const Json::Value root = ParseJson(result.Body);
    return ReadJson(TRACE_LOCATION, [&] {
        // Needed because a null document would otherwise pass as an empty list: iterating over
        // null visits nothing.
        if (!root.isArray()) throw ConversionFailure{"The host list is not an array."};
        std::vector<HostInfo> hosts;
        // Missing members take defaults: {"host":"a","port":443} gives host "a", an empty name and
        // port 443. One entry with a member of the wrong type fails the whole call, and no partial
        // list is returned.
        for (const Json::Value& entry : root)
            hosts.push_back(HostInfo{Text(Member(entry, "host")), Text(Member(entry, "name")),
                                     Unsigned(Member(entry, "port"))});
        return hosts;
    });
}

} // namespace Nimbra
