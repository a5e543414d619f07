// The tool's command line: its keywords, the three builders the parser is made of, the usage text
// and the build settings that the options default to.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/cmdline/cmdline.h"
#include "core/types.h"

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

// Parses the arguments after the program path; a parse failure throws Common::Error code 0xA.
std::unique_ptr<Common::CommandLine> ParseToolCommandLine(const std::vector<Common::WString>& arguments);

// The usage text, and PrintUsage, which writes it to `out` and flushes.
std::string UsageText();
void PrintUsage(FILE* out = stdout);

} // namespace Tool
