#include "core/cmdline/secret_mask.h"

#include <cctype>

namespace Common {
namespace {

enum class Secret { None, Whole, Proxy };

// The end of a run of letters at `at` followed by `tail` ("http=", "https://"), or `at` when the
// text there is no such run.
size_t SkipWordFollowedBy(const std::string& text, size_t at, const char* tail) {
    size_t end = at;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at || text.compare(end, std::char_traits<char>::length(tail), tail) != 0) return at;
    return end + std::char_traits<char>::length(tail);
}

// The option of an argument: its key is what follows the leading "-" and "/" characters up to
// the first "=" or ":" (blanks around it ignored, any case); `valueStart` gets the index after
// that separator, or npos for a key without value. The tool's token and password options are
// "t" and "p" and no other option of it begins with those letters or with the proxy's "x", so
// every key of letters and digits that begins with one of them is taken for that option: a
// misspelt or doubled form ("--p:", "-pass=", "/Token=") is hidden all the same when the tool
// refuses it and the command line is shown.
Secret SecretOption(const std::string& argument, size_t& valueStart) {
    valueStart = std::string::npos;
    const size_t keyStart = argument.find_first_not_of("-/");
    if (keyStart == 0 || keyStart == std::string::npos) return Secret::None;
    const size_t separator = argument.find_first_of("=:", keyStart);
    if (separator != std::string::npos) valueStart = separator + 1;
    const size_t keyEnd = separator == std::string::npos ? argument.size() : separator;
    const size_t first = argument.find_first_not_of(" \t", keyStart);
    if (first >= keyEnd) return Secret::None;
    const size_t last = argument.find_last_not_of(" \t", keyEnd - 1);
    for (size_t i = first; i <= last; ++i)
        if (!std::isalnum(static_cast<unsigned char>(argument[i]))) return Secret::None; // a path
    switch (std::tolower(static_cast<unsigned char>(argument[first]))) {
    case 't':
    case 'p': return Secret::Whole;
    case 'x': return Secret::Proxy;
    default: return Secret::None;
    }
}

std::string MaskValue(Secret kind, const std::string& value) {
    if (value.empty()) return value;
    return kind == Secret::Proxy ? MaskProxyCredentials(value) : "***";
}

} // namespace

std::string MaskProxyCredentials(const std::string& proxy) {
    const size_t at = proxy.rfind('@');
    if (at == std::string::npos) return proxy;
    // The user begins after a list key and a scheme, each only where the text begins with one: a
    // "://" or "=" further on belongs to the password.
    size_t user = SkipWordFollowedBy(proxy, 0, "=");
    user = SkipWordFollowedBy(proxy, user, "://");
    const size_t colon = proxy.find(':', user);
    if (colon >= at) return proxy;
    return proxy.substr(0, colon + 1) + "***" + proxy.substr(at);
}

std::string MaskSecretArgument(const std::string& argument) {
    size_t valueStart = 0;
    const Secret kind = SecretOption(argument, valueStart);
    if (kind == Secret::None || valueStart == std::string::npos) return argument;
    return argument.substr(0, valueStart) + MaskValue(kind, argument.substr(valueStart));
}

std::vector<std::string> MaskSecretArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> masked;
    Secret pending = Secret::None;
    for (const std::string& argument : arguments) {
        if (pending != Secret::None) {
            // The value of a secret option given without one, as the next argument ("-p value",
            // "-t= value").
            masked.push_back(MaskValue(pending, argument));
            pending = Secret::None;
            continue;
        }
        size_t valueStart = 0;
        const Secret kind = SecretOption(argument, valueStart);
        if (kind != Secret::None && (valueStart == std::string::npos || valueStart == argument.size()))
            pending = kind;
        masked.push_back(MaskSecretArgument(argument));
    }
    return masked;
}

} // namespace Common
