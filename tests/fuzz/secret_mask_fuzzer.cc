// Holds the command-line masking (core/cmdline/secret_mask.h) to the tool's own parser: whatever
// the parser takes for a secret, the masked command line does not depend on. The input is a
// command line, one argument per line (or per zero byte). Each argument is parsed alone, as the tool parses
// it (Tool::ParseToolCommandLine: the keywords, the UTF-8 and port checks, the proxy grammar); for each
// secret it takes, the argument is made again with another secret in its place, and the two command lines
// must be masked alike:
//   - "t" and "p": the whole value;
//   - "x": the password that Tool::ParseProxySettings reads;
//   - "h": the password that libcurl reads from the address the transport is given
//     (Tool::MakeRestEndpoint of the value as the command line reads it, read as a transfer reads its URL,
//     its escapes decoded), and also its user for the address as logs show it (Common::UrlWithoutUserInfo of
//     that address).
// An argument that begins with a dash-like character (Common::DashLikeLength), which the tool skips
// and warns about, is held to the mask of the option it would be with "-" in its place.
// A difference is printed and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cmdline/secret_mask.h"
#include "core/error.h"
#include "core/text_conversion.h"
#include "file/path_codec.h"
#include "tool/options.h"
#include "tool/proxy_option.h"
#include "tool/server_list.h"

namespace {

constexpr size_t kMaxArguments = 8;

std::vector<std::string> Split(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments(1);
    for (size_t i = 0; i < size; ++i) {
        // A command line holds no zero byte: it ends an argument as a line end does.
        if (data[i] == '\n' || data[i] == '\0') {
            if (arguments.size() == kMaxArguments) break;
            arguments.emplace_back();
        } else {
            arguments.back().push_back(static_cast<char>(data[i]));
        }
    }
    return arguments;
}

std::string Joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += "[" + argument + "] ";
    return text;
}

[[noreturn]] void Fail(const char* what, const std::vector<std::string>& before,
                       const std::vector<std::string>& after) {
    std::fprintf(stderr,
                 "%s\n  command line: %s\n  masked:       %s\n  other secret: %s\n  masked:       %s\n", what,
                 Joined(before).c_str(), Joined(Common::MaskSecretArguments(before)).c_str(),
                 Joined(after).c_str(), Joined(Common::MaskSecretArguments(after)).c_str());
    std::abort();
}

// The tool's verdict on one argument: the option it takes and its value, or false when the tool
// refuses it or it is no option with a value.
bool Parse(const std::string& argument, std::string& key, std::string& value) {
    try {
        const auto commandLine = Tool::ParseToolCommandLine({NativeToWidePath(argument)});
        for (const Common::WString* option :
             {&Tool::Option::Token, &Tool::Option::Password, &Tool::Option::Proxy, &Tool::Option::Host,
              &Tool::Option::User, &Tool::Option::Certificate}) {
            const std::vector<Common::WString> values = commandLine->GetValues(*option);
            if (values.empty()) continue;
            key = Common::UnicodeToUtf8(*option);
            value = Common::UnicodeToUtf8(values.back());
            return true;
        }
    } catch (const Common::Error&) {
    }
    return false;
}

// Where the value of an accepted argument begins: after the first "=", or without one the first
// ":" (the tool's separators, tried in that order).
size_t ValueStart(const std::string& argument) {
    const size_t equals = argument.find('=');
    return (equals != std::string::npos ? equals : argument.find(':')) + 1;
}

Network::ProxySettings ProxyOf(const std::string& value) {
    Network::ProxySettings settings;
    Tool::ParseProxySettings(Common::Utf8ToUnicode(value), settings);
    return settings;
}

struct UrlParts {
    bool Parsed = false;
    std::string Host, Port, User, Password;
};

std::string Part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::string();
    std::string copy(text);
    curl_free(text);
    return copy;
}

// The address the tool gives the transport for an -h value (Tool::MakeRestEndpoint of the address
// the command line reads, always with a scheme); nothing for a value the command line refuses.
std::optional<Http::ServerAddress> EndpointOf(const std::string& value) {
    Tool::RestAddress rest;
    if (!Tool::ReadRestAddress(value, rest)) return std::nullopt;
    return Tool::MakeRestEndpoint(rest);
}

// The address as libcurl reads the REST host for a transfer: the address the tool gives it
// (EndpointOf), read as a transfer reads its URL, with the port the request names; the user and
// password with their escapes decoded, as they are sent.
UrlParts UrlOf(const std::string& value) {
    UrlParts parts;
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    const std::optional<Http::ServerAddress> read = EndpointOf(value);
    if (!url || !read) return parts;
    const Http::ServerAddress& endpoint = *read;
    if (curl_url_set(url.get(), CURLUPART_URL, endpoint.Host.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return parts;
    parts.Parsed = true;
    parts.Host = Part(url.get(), CURLUPART_HOST);
    parts.Port = std::to_string(endpoint.Port);
    parts.User = Part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
    parts.Password = Part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    return parts;
}

// Each text made of `text` with one occurrence of `part` replaced by `other`.
std::vector<std::string> Replacements(const std::string& text, const std::string& part,
                                      const std::string& other) {
    std::vector<std::string> made;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        made.push_back(text.substr(0, at) + other + text.substr(at + part.size()));
    return made;
}

void CheckSameMask(const char* what, const std::vector<std::string>& arguments, size_t index,
                   const std::string& argument) {
    std::vector<std::string> other = arguments;
    other[index] = argument;
    if (Common::MaskSecretArguments(arguments) != Common::MaskSecretArguments(other))
        Fail(what, arguments, other);
}

// Where an argument's value begins and how the tool reads it: `prefix` is the argument's text before
// the value, `parsedPrefix` the text the tool parses before it (the same, or "-" in place of the
// dash-like character that begins the argument, which the tool itself skips).
struct ValuePrefix {
    std::string Prefix;
    std::string ParsedPrefix;
};

void CheckProxy(const std::vector<std::string>& arguments, size_t index, const ValuePrefix& prefix,
                const std::string& value) {
    Network::ProxySettings settings;
    try {
        settings = ProxyOf(value);
    } catch (const Common::Error&) {
        return;
    }
    if (settings.Password.empty()) return;
    // No character of the proxy grammar, so that only the password changes.
    const std::string other(settings.Password.size() + 1, '\x7f');
    for (const std::string& otherValue : Replacements(value, settings.Password, other)) {
        Network::ProxySettings again;
        try {
            again = ProxyOf(otherValue);
        } catch (const Common::Error&) {
            continue;
        }
        if (again.Password != other || again.Host != settings.Host || again.Port != settings.Port ||
            again.User != settings.User)
            continue;
        std::string key, parsedValue;
        if (!Parse(prefix.ParsedPrefix + otherValue, key, parsedValue) || key != "x") continue;
        CheckSameMask("the proxy password shows", arguments, index, prefix.Prefix + otherValue);
    }
}

void CheckHost(const std::vector<std::string>& arguments, size_t index, const ValuePrefix& prefix,
               const std::string& value) {
    const UrlParts parts = UrlOf(value);
    if (!parts.Parsed) return;
    struct Secret {
        const std::string* Text;
        bool MaskedOnTheCommandLine; // the user is kept there, and only left out of the logs
    };
    for (const Secret& secret : {Secret{&parts.Password, true}, Secret{&parts.User, false}}) {
        if (secret.Text->empty()) continue;
        const std::string other(secret.Text->size() + 1, 'Q');
        for (const std::string& otherValue : Replacements(value, *secret.Text, other)) {
            const UrlParts again = UrlOf(otherValue);
            const bool onlyThatChanged =
                again.Parsed && again.Host == parts.Host && again.Port == parts.Port &&
                (secret.MaskedOnTheCommandLine ? again.User == parts.User && again.Password == other
                                               : again.Password == parts.Password && again.User == other);
            if (!onlyThatChanged) continue;
            const std::string shown = Common::UrlWithoutUserInfo(EndpointOf(value)->Host);
            const std::string otherShown = Common::UrlWithoutUserInfo(EndpointOf(otherValue)->Host);
            if (shown != otherShown) {
                std::fprintf(stderr, "the address shows its user information: [%s] -> [%s], [%s] -> [%s]\n",
                             value.c_str(), shown.c_str(), otherValue.c_str(), otherShown.c_str());
                std::abort();
            }
            std::string key, parsedValue;
            if (secret.MaskedOnTheCommandLine && Parse(prefix.ParsedPrefix + otherValue, key, parsedValue) &&
                key == "h")
                CheckSameMask("the REST host's password shows", arguments, index, prefix.Prefix + otherValue);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> arguments = Split(data, size);
    for (size_t i = 0; i < arguments.size(); ++i) {
        // An argument that begins with a dash-like character is skipped by the tool and shown in its
        // warning (and in the launcher's line): it is masked as the option it would be with "-".
        const size_t dash = Common::DashLikeLength(arguments[i], 0);
        const std::string parsed = dash == 0 ? arguments[i] : "-" + arguments[i].substr(dash);
        std::string key, value;
        if (!Parse(parsed, key, value) || value.empty()) continue;
        const size_t valueStart = ValueStart(parsed);
        // The value as the tool reads it is the argument's text after the separator (the tool
        // refuses a value of t, p, x or h that is no UTF-8).
        if (value != parsed.substr(valueStart)) continue;
        const ValuePrefix prefix{arguments[i].substr(0, valueStart + (dash == 0 ? 0 : dash - 1)),
                                 parsed.substr(0, valueStart)};
        if (key == "t" || key == "p") {
            // No separator in the other value: the argument splits where it did.
            CheckSameMask("the value shows", arguments, i, prefix.Prefix + "Q");
        } else if (key == "x") {
            CheckProxy(arguments, i, prefix, value);
        } else if (key == "h") {
            CheckHost(arguments, i, prefix, value);
        }
    }
    return 0;
}
