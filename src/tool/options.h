// The tool's command line: its keywords, the three builders the parser is made of, the usage text
// and the build settings that the options default to.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/cmdline/cmdline.h"
#include "core/types.h"
#include "net/proxy.h"
#include "tool/server_list.h"

namespace Tool {

// Build settings (CMake cache variables of src/tool).
extern const char kDefaultRestHost[];
extern const char kKnowledgeBaseAddress[];

// Option names. "a" is defined and never registered, so "-a=..." fails like an unknown keyword.
namespace Option {
extern const Common::WString User;         // "u": login, required
extern const Common::WString Token;        // "t": registration token
extern const Common::WString Password;     // "p": accepted, never used (causes a warning)
extern const Common::WString Host;         // "h": REST host
extern const Common::WString Certificate;  // "c": auto, local, none or a file path
extern const Common::WString Proxy;        // "x": HTTP proxy
extern const Common::WString Verbose;      // "v": flag
extern const Common::WString ProtocolV2;   // "v2": flag
extern const Common::WString Help;         // "-help": flag, written --help or /-help
extern const Common::WString Unregistered; // "a"
} // namespace Option

void MakePrefixes(Common::ParametrizedParser::PrefixBuilder& builder);
void MakeValueSeparators(Common::ParametrizedParser::ValueSeparatorBuilder& builder);
void MakeKeywords(
    Common::ParametrizedParser::KeywordsBuilder<Common::ParametrizedParser::KeywordTraits>& builder);

// The tool's command line as parsed and checked, with the REST address of "h" and the proxy of "x"
// read from it once: the run reaches that address through that proxy, and the boxes name them as
// they were read.
class ToolCommandLine final : public Common::CommandLine {
public:
    ToolCommandLine(std::unique_ptr<Common::CommandLine> parsed, RestAddress rest,
                    Network::ProxySettings proxy, std::vector<std::string> dashLikeArguments = {})
        : m_parsed(std::move(parsed)), m_rest(std::move(rest)), m_proxy(std::move(proxy)),
          m_dashLike(std::move(dashLikeArguments)) {}

    std::size_t GetPositionalCount() const override { return m_parsed->GetPositionalCount(); }
    Common::WString GetPositional(std::size_t index) const override { return m_parsed->GetPositional(index); }
    bool HasOption(const Common::WString& key) const override { return m_parsed->HasOption(key); }
    std::vector<Common::WString> GetValues(const Common::WString& key) const override {
        return m_parsed->GetValues(key);
    }
    Common::WString GetValue(const Common::WString& key, const Common::WString& defaultValue) const override {
        return m_parsed->GetValue(key, defaultValue);
    }

    // The REST address of the last "h" given; the default REST host's when there is none.
    const RestAddress& Rest() const { return m_rest; }
    // The proxy of the last "x" given; an empty host when there is none.
    const Network::ProxySettings& Proxy() const { return m_proxy; }

    // The arguments that begin with a dash-like character in place of "-" (an option pasted from a
    // document: "\u2013c=none"), as they may be shown: their secrets hidden, their controls "?".
    // The parser takes them for positional arguments, which the tool skips.
    const std::vector<std::string>& DashLikeArguments() const { return m_dashLike; }

private:
    std::unique_ptr<Common::CommandLine> m_parsed;
    RestAddress m_rest;
    Network::ProxySettings m_proxy;
    std::vector<std::string> m_dashLike;
};

// The warning line for an argument of ToolCommandLine::DashLikeArguments, naming it and the code
// point of its dash-like character.
std::string DashLikeArgumentWarning(const std::string& shown);

// Parses the arguments after the program path; a parse failure throws Common::Error code 0xA. A
// token the parser refuses (an unknown option, a value keyword without a value) is named in the
// error's field "option", as typed up to its first separator, with its secrets hidden.
std::unique_ptr<ToolCommandLine> ParseToolCommandLine(const std::vector<Common::WString>& arguments);

// The usage text, and PrintUsage, which writes it to `out` and flushes.
std::string UsageText();
void PrintUsage(FILE* out = stdout);

} // namespace Tool
