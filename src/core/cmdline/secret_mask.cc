#include "core/cmdline/secret_mask.h"

#include <cctype>

#include "core/address_text.h"

namespace Common {
namespace {

enum class Secret { None, Whole, Proxy, Url };

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsLetterOrDigit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string Lowered(std::string text) {
    for (char& c : text) c = Lower(c);
    return text;
}

// The end of a scheme name at `at` (a letter, then letters and digits) followed by `tail` ("=",
// "://"), past the tail; `at` when the text there is no such name.
size_t SkipNameFollowedBy(const std::string& text, size_t at, const char* tail) {
    if (at >= text.size() || !IsLetter(text[at])) return at;
    size_t end = at + 1;
    while (end < text.size() && IsLetterOrDigit(text[end])) ++end;
    const size_t length = std::char_traits<char>::length(tail);
    if (text.compare(end, length, tail) != 0) return at;
    return end + length;
}

// The options of the tool, as its parser reads a token: one "-" or "/", then the key up to the
// first "=" (or, without one, the first ":"), or the whole rest for an option without value. Keys
// are compared exactly. Kept beside the tool's own keyword table (src/tool/options.cc).
bool IsToolOption(const std::string& argument) {
    if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return false;
    const std::string rest = argument.substr(1);
    size_t separator = rest.find('=');
    if (separator == std::string::npos) separator = rest.find(':');
    const std::string key = rest.substr(0, separator);
    for (const char* option : {"u", "t", "p", "h", "c", "x", "v", "v2", "-help"})
        if (key == option) return true;
    return false;
}

// Where the key of an option begins: past its leading "-", "/" and dash-like characters (0 when
// it begins with none, npos when it is nothing else).
size_t PrefixEnd(const std::string& argument) {
    size_t at = 0;
    while (at < argument.size()) {
        if (argument[at] == '-' || argument[at] == '/') {
            ++at;
        } else if (const size_t dash = DashLikeLength(argument, at); dash != 0) {
            at += dash;
        } else {
            return at;
        }
    }
    return std::string::npos;
}

// An argument read as a secret option.
struct SecretArgument {
    Secret Kind = Secret::None;
    size_t ValueStart = std::string::npos; // where its value begins; npos: it holds none
    bool AwaitsValue = false;              // a key written without value ("-p", "-p=")
};

// The option of an argument: the leading "-" and "/" characters, then the key, its first letter
// (blanks before it ignored, any case) naming the option: "t" and "p" a secret of their own, "x"
// a proxy, "h" a REST host ("help" excepted). No other option of the tool begins with those
// letters. A key of the letter alone or a whole word for the option ("password", "token",
// "proxy" (read as a "p"), "host") followed by "=" or ":" has its value after that separator; any
// other key beginning with the letter ("-pSECRET", "-tTOKEN-1", "-p SECRET",
// "-xuser:password@proxy") has its value straight after the letter, since nothing tells a glued
// value from a longer key. A path is no option.
SecretArgument ReadSecretArgument(const std::string& argument) {
    SecretArgument read;
    const size_t keyStart = PrefixEnd(argument);
    if (keyStart == 0 || keyStart == std::string::npos) return read;
    const size_t first = argument.find_first_not_of(" \t", keyStart);
    if (first == std::string::npos) return read;
    switch (Lower(argument[first])) {
    case 't':
    case 'p': read.Kind = Secret::Whole; break;
    case 'x': read.Kind = Secret::Proxy; break;
    case 'h': read.Kind = Secret::Url; break;
    default: return read;
    }
    const size_t separator = argument.find_first_of("=:", keyStart);
    const size_t keyEnd = separator == std::string::npos ? argument.size() : separator;
    std::string key;
    if (first < keyEnd) {
        const size_t last = argument.find_last_not_of(" \t", keyEnd - 1);
        key = Lowered(argument.substr(first, last + 1 - first));
    }
    if (read.Kind == Secret::Url && key == "help") return SecretArgument();
    // A path ("/tmp/file"): a "/" first and another one before any separator.
    if (argument[0] == '/' && argument.find('/', keyStart) < keyEnd) return SecretArgument();
    bool named = key.size() == 1;
    for (const char* word : {"password", "pass", "passwd", "pwd", "token", "proxy", "host"})
        named = named || key == word;
    if (!named) {
        read.ValueStart = first + 1;
        read.AwaitsValue = read.ValueStart == argument.size();
    } else if (separator == std::string::npos) {
        read.AwaitsValue = true;
    } else {
        read.ValueStart = separator + 1;
        read.AwaitsValue = read.ValueStart == argument.size();
    }
    return read;
}

std::string MaskValue(Secret kind, const std::string& value) {
    if (value.empty()) return value;
    switch (kind) {
    case Secret::Whole: return "***";
    case Secret::Proxy: return MaskProxyCredentials(value);
    case Secret::Url: return MaskUrlCredentials(value);
    case Secret::None: break;
    }
    return value;
}

std::string MaskRead(const std::string& argument, const SecretArgument& read) {
    if (read.Kind == Secret::None || read.ValueStart == std::string::npos) return argument;
    return argument.substr(0, read.ValueStart) + MaskValue(read.Kind, argument.substr(read.ValueStart));
}

} // namespace

std::size_t DashLikeLength(const std::string& text, std::size_t at) {
    for (const char* dash :
         {"\xE2\x80\x90", "\xE2\x80\x91", "\xE2\x80\x92", "\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\x95",
          "\xE2\x88\x92", "\xEF\xB9\x98", "\xEF\xB9\xA3", "\xEF\xBC\x8D", "\xC2\xAD"}) {
        const std::size_t length = std::char_traits<char>::length(dash);
        if (text.compare(at, length, dash) == 0) return length;
    }
    return 0;
}

std::string MaskProxyCredentials(const std::string& proxy) {
    const size_t at = proxy.rfind('@');
    if (at == std::string::npos) return proxy;
    // The user begins after a list key and a scheme, each only where the text begins with one: a
    // "://" or "=" further on belongs to the password.
    size_t user = SkipNameFollowedBy(proxy, 0, "=");
    user = SkipNameFollowedBy(proxy, user, "://");
    const size_t colon = proxy.find(':', user);
    if (colon >= at) return proxy;
    return proxy.substr(0, colon + 1) + "***" + proxy.substr(at);
}

std::string MaskUrlCredentials(const std::string& url) {
    const AuthorityText parts = ReadAuthority(url, AuthorityStart(url), UserInfoRule::AnyCharacter);
    if (!parts.HasUserInfo()) return url;
    const size_t colon = url.find(':', parts.Start);
    if (colon >= parts.UserInfoEnd) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(parts.UserInfoEnd);
}

std::string UrlWithoutUserInfo(const std::string& url) {
    const AuthorityText parts = ReadAuthority(url, AuthorityStart(url), UserInfoRule::Url);
    if (!parts.HasUserInfo()) return url;
    return url.substr(0, parts.Start) + url.substr(parts.UserInfoEnd + 1);
}

std::string MaskSecretArgument(const std::string& argument) {
    return MaskRead(argument, ReadSecretArgument(argument));
}

std::vector<std::string> MaskSecretArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> masked;
    Secret pending = Secret::None;
    for (const std::string& argument : arguments) {
        if (pending != Secret::None && !IsToolOption(argument)) {
            // The value of a secret option given without one, as the next argument ("-p value",
            // "-t= value").
            masked.push_back(MaskValue(pending, argument));
            pending = Secret::None;
            continue;
        }
        const SecretArgument read = ReadSecretArgument(argument);
        masked.push_back(MaskRead(argument, read));
        pending = read.AwaitsValue ? read.Kind : Secret::None;
    }
    return masked;
}

} // namespace Common
