/*
 * Turns the address typed for the service into a checked RestAddress and uses the service's API to
 * find the servers to test. ReadRestAddress does the parsing and names the first fault it finds;
 * ReadRestAddressOption turns that fault into a command line error. The resulting endpoint goes
 * into a NimbraApi object, made without sign-in, with credentials or with a token. Its host list
 * becomes ServerEntry values, whose names KindOf maps to the kinds the tool knows.
 */
#include "tool/server_list.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "core/address_text.h"
#include "core/catalogue.h"
#include "core/cmdline/cmdline.h"
#include "core/error.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "messages/message_keys.h"
#include "tool/tool_errors.h"

namespace Tool {

namespace {

// Read in both directions, by KindOf and by KindName, so a new kind needs one row here.
// ServerKind::Other has no row and is what KindOf falls back to.
constexpr std::pair<ServerKind, const char*> kKindNames[] = {
    {ServerKind::Storage, "storage"},
    {ServerKind::BackupServer, "backup_server"},
    {ServerKind::Web, "web"},
};

} // namespace

// The host may come from a server's answer, so it is made printable before it reaches a message.
// The wide port type lets a number outside the port range be shown as it was received.
std::string ShownHostPort(const std::string& host, int64_t port) {
    return Network::ShownHostPort(Common::PrintableText(host, Common::kWholePeerText), port);
}

// The name has to equal a table entry exactly; any other name is not an error but gives Other.
ServerKind KindOf(const ServerEntry& server) {
    for (const auto& [kind, name] : kKindNames)
        if (server.Name == name) return kind;
    return ServerKind::Other;
}

// Gives an empty text for Other. The pointer refers to a string literal, so it stays valid and
// must not be freed.
const char* KindName(ServerKind kind) {
    for (const auto& [known, name] : kKindNames)
        if (known == kind) return name;
    return "";
}

namespace {

constexpr char kHttps[] = "https://";

// Whether the scheme text ("name://") is https's, in any case.
bool IsHttps(std::string_view scheme) {
    // sizeof counts the closing zero, so 9 - 1 = 8 characters must be there. Equal lengths also
    // keep the index below within kHttps.
    if (scheme.size() != sizeof(kHttps) - 1) return false;
    // The cast matters for bytes from 0x80 up, which could be negative as char and are undefined
    // input for tolower.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(scheme[i])) != kHttps[i]) return false;
    return true;
}

} // namespace

// Carries the user information along, unlike UrlWithPort, so its result may hold a password.
Http::ServerAddress RestAddress::Endpoint() const {
    return Http::MakeServerAddress(Scheme, Address, UserInfo, Path);
}

// Passes an empty user information, which keeps a password typed in the address out of URLs built
// from this text.
std::string RestAddress::UrlWithPort() const {
    return Http::UrlWithPort(Http::MakeServerAddress(Scheme, Address, std::string(), Path));
}

// Works on a local copy and assigns it at the very end, so `address` is unchanged when false is
// returned. `fault` may be null; otherwise it is set on both outcomes, to None on success.
bool ReadRestAddress(const std::string& text, RestAddress& address, RestAddressFault* fault) {
    RestAddressFault found = RestAddressFault::None;
    RestAddress read;
    std::string url = Nimbra::NormalizeUrl(text);
    // A "://" that follows no scheme name belongs to the user information.
    std::size_t start = Common::AuthorityStart(url);
    // A scheme name and ":" followed by slashes other than "//" and no user information
    // ("https:/\\host", "https:\\\\host"): libcurl reads the host after the slashes, the tool would
    // read the scheme's name as the host.
    const std::string typed = Common::Trim(text);
    const std::size_t colon = typed.find(':');
    // For "https:/host" the colon is at 5. "https" followed by "://" has its authority at 8, so it
    // is a scheme name; the text at the colon is ":/h", not "://"; a slash follows and there is no
    // "@", so the slashes are odd. "nas:443" is not caught, since a digit follows its colon.
    const bool oddSlashes = colon != std::string::npos && colon > 0 && colon + 1 < typed.size() &&
                            Common::AuthorityStart(typed.substr(0, colon) + "://") == colon + 3 &&
                            typed.compare(colon, 3, "://") != 0 &&
                            (typed[colon + 1] == '/' || typed[colon + 1] == '\\') &&
                            typed.find('@', colon) == std::string::npos;
    if (start == 0) {
        url.insert(0, kHttps);
        start = sizeof(kHttps) - 1;
    }
    const Common::AuthorityText parts = Common::ReadAuthority(url, start);
    bool hasPort = false;
    // The default, set before the host and port are read so that an address without a port keeps
    // it.
    read.Address.Port = 443;
    // Tested first, because such a text may have had the prefix added above and would then pass
    // the scheme test.
    if (oddSlashes) {
        found = RestAddressFault::Slash;
    } else if (!IsHttps(std::string_view(url).substr(0, start))) {
        found = RestAddressFault::Scheme;
    } else if (parts.HostStart < url.size() &&
               (url[parts.HostStart] == '/' || url[parts.HostStart] == '\\')) {
        // "//host" and "/host": the tool and libcurl would not read the same host out of it.
        found = RestAddressFault::Slash;
    } else {
        switch (Network::ReadHostPort(url, parts, read.Address, hasPort)) {
        case Network::HostPortFault::None: break;
        case Network::HostPortFault::NoHost: found = RestAddressFault::NoHost; break;
        case Network::HostPortFault::Port: found = RestAddressFault::Port; break;
        case Network::HostPortFault::Host: found = RestAddressFault::Host; break;
        }
    }
    // The requests' paths follow the address: after a "?" or "#" they would be a query or a fragment.
    if (found == RestAddressFault::None && url.find_first_of("?#", parts.End) != std::string::npos)
        found = RestAddressFault::Query;
    if (fault != nullptr) *fault = found;
    if (found != RestAddressFault::None) return false;
    read.Scheme = kHttps;
    // The stored text includes the closing "@" and stays empty when there is no user information.
    if (parts.HasUserInfo())
        read.UserInfo =
            Network::EscapeUserInfo(std::string_view(url).substr(start, parts.UserInfoEnd - start)) + "@";
    read.Path = url.substr(parts.End);
    address = std::move(read);
    return true;
}

// Returns a usable address or throws. The error code is the one for which ToolMain prints the
// usage text.
RestAddress ReadRestAddressOption(const std::string& text) {
    RestAddress address;
    RestAddressFault fault = RestAddressFault::None;
    if (ReadRestAddress(text, address, &fault)) return address;
    // The fault is named, never the text (it may hold a password).
    const Common::ErrorField detail =
        fault == RestAddressFault::Port ? Common::ErrorField::String("port", "not a number from 1 to 65535")
        : fault == RestAddressFault::Scheme
            ? Common::ErrorField::String("scheme",
                                         "the service is reached by https only (https://HOST[:PORT])")
        : fault == RestAddressFault::NoHost ? Common::ErrorField::String("host", "no host is given")
        : fault == RestAddressFault::Query
            ? Common::ErrorField::String("path",
                                         "a \"?\" or \"#\" after the host (give https://HOST[:PORT][/PATH])")
        : fault == RestAddressFault::Slash
            ? Common::ErrorField::String("host", "a \"/\" before the host (give https://HOST[:PORT][/PATH])")
            : Common::ErrorField::String("host", "not a host name, an IPv4 address or an IPv6 address in "
                                                 "brackets ([ADDRESS]:PORT)");
    // Two fields go into the error: the option's name and the one detail chosen above.
    throw Common::MakeFieldError(TRACE_LOCATION, Common::kCommandLineParseFailed, Msg::CommandLineParseFailed,
                                 {Common::ErrorField::String("option", "h"), detail});
}

Http::ServerAddress MakeRestEndpoint(const RestAddress& rest) { return rest.Endpoint(); }

// This maker and the two below differ in the sign-in handed to the NimbraApi constructor: none,
// credentials or a token.
std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApi(const Http::ServerAddress& endpoint,
                                                 const std::string& caBundle,
                                                 const Network::ProxySettings& proxy,
                                                 std::shared_ptr<Network::RunNames> names) {
    return std::make_shared<Nimbra::NimbraApi>(endpoint, caBundle, proxy, std::move(names));
}

std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithCredentials(const Http::ServerAddress& endpoint,
                                                                const Http::Credentials& credentials,
                                                                const std::string& caBundle,
                                                                const Network::ProxySettings& proxy,
                                                                std::shared_ptr<Network::RunNames> names) {
    return std::make_shared<Nimbra::NimbraApi>(endpoint, credentials, caBundle, proxy, std::move(names));
}

std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithToken(const Http::ServerAddress& endpoint,
                                                          const Http::Token& token,
                                                          const std::string& caBundle,
                                                          const Network::ProxySettings& proxy,
                                                          std::shared_ptr<Network::RunNames> names) {
    return std::make_shared<Nimbra::NimbraApi>(endpoint, token, caBundle, proxy, std::move(names));
}

// Asks without signing in; the login is just the argument of the lookup. The temporary API object
// lives until the call has returned.
std::string GetDataCenter(const Http::ServerAddress& restEndpoint, const std::string& login,
                          const std::string& caBundle, const Network::ProxySettings& proxy,
                          std::shared_ptr<Network::RunNames> names) {
    return MakeNimbraApi(restEndpoint, caBundle, proxy, std::move(names))->GetRegionalServer(login);
}

// Keeps the order of the API's list. A Common::Error is wrapped as kHostListFailed; other
// exceptions pass through unchanged.
ServerList GetStorageServers(std::shared_ptr<Nimbra::NimbraApi> api) {
    try {
        ServerList servers;
        for (const Nimbra::HostInfo& host : api->GetHosts()) {
            // The result of the conversion is not checked, so a host with an unusable port number
            // stays in the list. Its entry keeps the number as received next to the converted
            // port.
            uint16_t port = 0;
            Network::PortOfNumber(host.Port, port);
            servers.push_back({host.Host, host.Name, port, host.Port});
        }
        return servers;
    } catch (const Common::Error& error) {
        const Common::WString text =
            Common::FormatString(Common::WString(Common::GetMessageText(Msg::ToolHostListFailed)),
                                 {Common::Utf8ToUnicode("Failed to get servers from Nimbra API")});
        // The outer error says which step failed, and the caught one is attached as its reason so
        // that the cause still shows in the error chain.
        Common::Error failure(TRACE_LOCATION, kHostListFailed, text);
        failure.AddReason(error);
        throw failure;
    }
}

// Makes an entry for the address the user typed, named "web" so that KindOf recognises it. The
// port was checked when the address was read, so both port fields take the same value.
ServerEntry WebEntry(const RestAddress& rest) {
    return {rest.Address.Host, KindName(ServerKind::Web), rest.Address.Port, rest.Address.Port};
}

} // namespace Tool
