#include "tool/options.h"

#include <cstring>

#include "core/error.h"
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
// option only (the value may hold a secret). Answers the proxy of the last "x" (the one that counts).
Network::ProxySettings CheckPortsAndReadProxy(const Common::CommandLine& commandLine) {
    for (const Common::WString& value : commandLine.GetValues(Option::Host))
        CheckRestAddressOption(Common::UnicodeToUtf8(value));
    Network::ProxySettings proxy;
    for (const Common::WString& value : commandLine.GetValues(Option::Proxy)) {
        Network::ProxySettings parsed;
        ParseProxySettings(value, parsed);
        proxy = std::move(parsed);
    }
    return proxy;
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
    std::unique_ptr<Common::CommandLine> commandLine = Common::CreateCommandLine(*tokens, *parser);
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
    Network::ProxySettings proxy = CheckPortsAndReadProxy(*commandLine);
    return std::make_unique<ToolCommandLine>(std::move(commandLine), std::move(proxy));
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
