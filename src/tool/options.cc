#include "tool/options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/cmdline/secret_mask.h"
#include "core/error.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/trace_location.h"
#include "file/path_codec.h"
#include "messages/message_keys.h"
#include "tool/proxy_option.h"
#include "tool/server_list.h"

#ifndef KESTRIN_DEFAULT_REST_HOST
#error "KESTRIN_DEFAULT_REST_HOST is a build setting of src/tool"
#endif
#ifndef KESTRIN_KB_ADDRESS
#error "KESTRIN_KB_ADDRESS is a build setting of src/tool"
#endif

namespace Tool {

const char kDefaultRestHost[] = KESTRIN_DEFAULT_REST_HOST;
const char kKnowledgeBaseAddress[] = KESTRIN_KB_ADDRESS;

namespace Option {
const Common::WString User = Common::Utf8ToUnicode("u");
const Common::WString Token = Common::Utf8ToUnicode("t");
const Common::WString Password = Common::Utf8ToUnicode("p");
const Common::WString Host = Common::Utf8ToUnicode("h");
const Common::WString Certificate = Common::Utf8ToUnicode("c");
const Common::WString Proxy = Common::Utf8ToUnicode("x");
const Common::WString Verbose = Common::Utf8ToUnicode("v");
const Common::WString ProtocolV2 = Common::Utf8ToUnicode("v2");
const Common::WString Help = Common::Utf8ToUnicode("-help");
const Common::WString Unregistered = Common::Utf8ToUnicode("a");
} // namespace Option

namespace {

// Every "h" and "x" is read: an address or a proxy text the tool cannot use (a port above 65535, 0
// or not a number, a host no connection can use, a scheme it does not speak) is refused here, naming the
// option only (the value may hold a secret). Answers the address of the last "h" (the default REST
// host's without one) and the proxy of the last "x" (the ones that count).
RestAddress RestAddressOf(const Common::CommandLine& commandLine) {
    const std::vector<Common::WString> values = commandLine.GetValues(Option::Host);
    if (values.empty()) return ReadRestAddressOption(kDefaultRestHost);
    RestAddress rest;
    for (const Common::WString& value : values) rest = ReadRestAddressOption(Common::UnicodeToUtf8(value));
    return rest;
}

Network::ProxySettings ReadProxy(const Common::CommandLine& commandLine) {
    Network::ProxySettings proxy;
    for (const Common::WString& value : commandLine.GetValues(Option::Proxy)) {
        Network::ProxySettings parsed;
        ParseProxySettings(value, parsed);
        proxy = std::move(parsed);
    }
    return proxy;
}

// The command line as it may be shown: each argument with its secrets hidden, in its native bytes.
std::vector<std::string> ShownArguments(const std::vector<Common::WString>& arguments) {
    std::vector<std::string> native;
    for (const Common::WString& argument : arguments) native.push_back(WideToNativeText(argument));
    return Common::MaskSecretArguments(native);
}

std::string Shown(const std::string& masked) {
    return Common::PrintableText(masked, Common::kMostPeerTextShown);
}

} // namespace

void MakePrefixes(Common::ParametrizedParser::PrefixBuilder& builder) {
    builder.Add(u"-");
    builder.Add(u"/");
}

void MakeValueSeparators(Common::ParametrizedParser::ValueSeparatorBuilder& builder) {
    builder.Add(u"=");
    builder.Add(u":");
}

void MakeKeywords(
    Common::ParametrizedParser::KeywordsBuilder<Common::ParametrizedParser::KeywordTraits>& builder) {
    builder.AddOption(Option::Verbose);
    builder.AddOption(Option::ProtocolV2);
    builder.AddOption(Option::Help);
    builder.AddValueKeyword(Option::User);
    builder.AddValueKeyword(Option::Token);
    builder.AddValueKeyword(Option::Password);
    builder.AddValueKeyword(Option::Host);
    builder.AddValueKeyword(Option::Certificate);
    builder.AddValueKeyword(Option::Proxy);
}

std::unique_ptr<ToolCommandLine> ParseToolCommandLine(const std::vector<Common::WString>& arguments) {
    auto tokens = Common::CreateTokenEnumerator(arguments);
    Common::ParametrizedParser::PrefixBuilder prefixes;
    Common::ParametrizedParser::ValueSeparatorBuilder separators;
    Common::ParametrizedParser::KeywordsBuilder<Common::ParametrizedParser::KeywordTraits> keywords;
    MakePrefixes(prefixes);
    MakeValueSeparators(separators);
    MakeKeywords(keywords);
    auto parser = Common::ParametrizedParser::CreateParser(prefixes, separators, keywords);
    std::unique_ptr<Common::CommandLine> commandLine;
    try {
        commandLine = Common::CreateCommandLine(*tokens, *parser);
    } catch (const Common::Error& error) {
        // The parse stops at the token it refuses. Each token is read alone, so the first argument
        // equal to it is that token; it is shown as the whole command line shows it.
        if (error.GetCode() != Common::kCommandLineParseFailed || !tokens->HasToken()) throw;
        const Common::WString refused = tokens->GetToken();
        std::size_t index = 0;
        while (index < arguments.size() && arguments[index] != refused) ++index;
        if (index == arguments.size()) throw;
        // A value after the separator is left out (it may be a secret the mask does not know).
        std::string named = ShownArguments(arguments)[index];
        std::size_t separator = named.find('=');
        if (separator == std::string::npos) separator = named.find(':');
        if (separator != std::string::npos) named.erase(separator + 1);
        throw Common::MakeFieldError(TRACE_LOCATION, Common::kCommandLineParseFailed,
                                     Msg::CommandLineParseFailed,
                                     {Common::ErrorField::String("option", Shown(named).c_str())});
    }
    // The login, token, password, host and proxy go to the services as UTF-8 text: a value with
    // bytes that are no UTF-8 is refused, naming the option only (the value may be a secret). The
    // certificate's file name keeps its bytes.
    for (const Common::WString* key :
         {&Option::User, &Option::Token, &Option::Password, &Option::Host, &Option::Proxy})
        for (const Common::WString& value : commandLine->GetValues(*key))
            if (HoldsNativeByte(value))
                throw Common::MakeFieldError(
                    TRACE_LOCATION, Common::kCommandLineParseFailed, Msg::CommandLineParseFailed,
                    {Common::ErrorField::String("option", Common::UnicodeToUtf8(*key).c_str())});
    RestAddress rest = RestAddressOf(*commandLine);
    Network::ProxySettings proxy = ReadProxy(*commandLine);
    std::vector<std::string> dashLike;
    const std::vector<std::string> shown = ShownArguments(arguments);
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (Common::DashLikeLength(WideToNativeText(arguments[i]), 0) != 0)
            dashLike.push_back(Shown(shown[i]));
    return std::make_unique<ToolCommandLine>(std::move(commandLine), std::move(rest), std::move(proxy),
                                             std::move(dashLike));
}

std::string DashLikeArgumentWarning(const std::string& shown) {
    // The character's code point: a soft hyphen is not seen on most consoles.
    const std::size_t length = Common::DashLikeLength(shown, 0);
    uint32_t value = length == 2 ? static_cast<unsigned char>(shown[0]) & 0x1F
                                 : static_cast<unsigned char>(shown[0]) & 0x0F;
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(shown[i]) & 0x3F);
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(value));
    return "Warning: the argument \"" + shown + "\" is skipped: it begins with " + name +
           ", a dash-like character (pasted from a document?), where an option begins with \"-\" or \"/\"; "
           "type the option again with \"-\" to use it.";
}

std::string UsageText() {
    std::string text;
    text += "\n";
    text += "Usage: -u=<login> [ -h=<url> -c=<auto|local|path_to_certificate_file> "
            "-x=[user:password@]proxyhost[:port]> -v ] \n";
    text += "\n";
    text += "Optional parameters \n";
    text += "\n";
    text += "\t -h=<url> \n";
    text += "\t\t Url to rest api service (default: ";
    text += kDefaultRestHost;
    text += ") \n";
    text += "\n";
    text += "\t -c=<auto|local|none|path_to_certificate_file> \n";
    text += "\t\t auto - generate certificate (not available if 2FA enabled), \n";
    text += "\t\t local - certificate from default folder, \n";
    text += "\t\t none - skip certificate checks, \n";
    text += "\t\t otherwise path to certificate file on filesystem. e.g. C:\\mycertificate.pem \n";
    text += "\n";
    text += "\t -x=<[protocol://][user:password@]proxyhost[:port]> \n";
    text +=
        "\t\t Use the specified HTTP proxy. If the port number is not specified, it is assumed at port 80 \n";
    text += "\n";
    text += "\t -v2 \n";
    text += "\t\t Use v2 storage protocol if possible \n";
    text += "\t -v \n";
    text += "\t\t verbose mode with additional logging";
    return text;
}

void PrintUsage(FILE* out) {
    const std::string text = UsageText();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputs("\n", out);
    std::fflush(out);
}

} // namespace Tool
