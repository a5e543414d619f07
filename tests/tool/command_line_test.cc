// The tool's command line: the usage text, and what the program does for each kind of command
// line before any check runs (exit code, output, log files).
#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>

#include "core/error.h"
#include "core/text_conversion.h"
#include "file/path_codec.h"
#include "program_runner.h"
#include "tool/options.h"

namespace {

const char kGoldenUsage[] =
    "\n"
    "Usage: -u=<login> [ -h=<url> -c=<auto|local|path_to_certificate_file> "
    "-x=[user:password@]proxyhost[:port]> -v ] \n"
    "\n"
    "Optional parameters \n"
    "\n"
    "\t -h=<url> \n"
    "\t\t Url to rest api service (default: api.kestrin.example) \n"
    "\n"
    "\t -c=<auto|local|none|path_to_certificate_file> \n"
    "\t\t auto - generate certificate (not available if 2FA enabled), \n"
    "\t\t local - certificate from default folder, \n"
    "\t\t none - skip certificate checks, \n"
    "\t\t otherwise path to certificate file on filesystem. e.g. C:\\mycertificate.pem \n"
    "\n"
    "\t -x=<[protocol://][user:password@]proxyhost[:port]> \n"
    "\t\t Use the specified HTTP proxy. If the port number is not specified, it is assumed at port 80 \n"
    "\n"
    "\t -v2 \n"
    "\t\t Use v2 storage protocol if possible \n"
    "\t -v \n"
    "\t\t verbose mode with additional logging\n";

const char kParseBox[] = "####################################################################\n"
                         "#                                                                  #\n"
                         "# Fail to parse command line. Please check command line parameters #\n"
                         "#                                                                  #\n"
                         "####################################################################\n";

TEST(ToolUsage, GoldenText) { EXPECT_EQ(Tool::UsageText() + "\n", kGoldenUsage); }

std::vector<Common::WString> Args(std::initializer_list<const char16_t*> args) {
    std::vector<Common::WString> list;
    for (const char16_t* arg : args) list.emplace_back(arg);
    return list;
}

TEST(ToolCommandLine, GrammarOfTheOptions) {
    auto line = Tool::ParseToolCommandLine(
        Args({u"-u=first", u"/u:second", u"positional", u"-c=/home/u/cert.pem", u"-v", u"/v2", u"-p="}));
    EXPECT_EQ(line->GetValue(Tool::Option::User, u""), u"second"); // the last value counts
    EXPECT_EQ(line->GetValue(Tool::Option::Certificate, u""), u"/home/u/cert.pem");
    EXPECT_TRUE(line->HasOption(Tool::Option::Verbose));
    EXPECT_TRUE(line->HasOption(Tool::Option::ProtocolV2));
    EXPECT_EQ(line->GetValues(Tool::Option::Password).size(), 1u); // an empty value still counts
    EXPECT_FALSE(line->HasOption(Tool::Option::Help));
    EXPECT_EQ(line->GetValue(Tool::Option::Host, u"default"), u"default");

    for (const char16_t* bad : {u"-a=x", u"-V", u"-v=1", u"-u", u"-U=x", u"-help", u"-", u"-x"}) {
        SCOPED_TRACE(std::string(bad, bad + std::char_traits<char16_t>::length(bad)));
        try {
            Tool::ParseToolCommandLine(Args({bad}));
            ADD_FAILURE() << "parsed";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0xAu);
        }
    }
}

// A token the parser refuses is named in the error as typed up to its first separator ("=", else
// ":"), with its secrets hidden as the launcher shows them.
TEST(ToolCommandLine, ARefusedTokenIsNamedWithItsSecretsHidden) {
    struct Case {
        std::vector<std::string> Args;
        const char* Named;
    };
    for (const Case& c : {
             Case{{"-?"}, "-?"},
             Case{{"--foo"}, "--foo"},
             Case{{"-z"}, "-z"},
             Case{{"-U="}, "-U="},
             Case{{"-u", "x"}, "-u"},
             Case{{"-u=me", "-v=1"}, "-v="},
             Case{{"-u=me", "/help"}, "/help"},
             Case{{"-u=me", "-"}, "-"},
             Case{{"-u=me", "-pS3cretValue"}, "-p***"},
             Case{{"-u=me", "-Password=S3cretValue"}, "-Password="},
             Case{{"-u=me", "-x:pu:S3cretValue@proxy=z"}, "-x:pu:***@proxy="},
             Case{{"-u=me", "-H=https://hu:S3cretValue@h"}, "-H="},
             Case{{"-u=me", "-U=S3cretValue"}, "-U="},
             Case{{"-u=me", "-p:S3cretValue=x"}, "-p:"},
             // The argument after a secret option without a value is its value (and no option).
             Case{{"-p=", "-tS3cretValue"}, "***"},
             // A control is shown as "?", and a byte that is no UTF-8 too.
             Case{{"-\x1b[2J"}, "-?[2J"},
             Case{{"-caf\xe9"}, "-caf?"},
         }) {
        std::vector<Common::WString> args;
        for (const std::string& arg : c.Args) args.push_back(NativeToWidePath(arg));
        SCOPED_TRACE(c.Args.back());
        try {
            Tool::ParseToolCommandLine(args);
            ADD_FAILURE() << "parsed";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0xAu);
            ASSERT_NE(error.GetString("option"), nullptr);
            EXPECT_STREQ(error.GetString("option"), c.Named);
            const std::string text = Common::FormatErrorUtf8(error);
            EXPECT_NE(text.find(std::string("option: ") + c.Named), std::string::npos) << text;
            EXPECT_EQ(text.find("S3cretValue"), std::string::npos) << text;
        }
    }
}

// An argument that begins with a dash-like character is positional, which the tool skips; it is
// kept to be warned about, its secrets hidden.
TEST(ToolCommandLine, ArgumentsBeginningWithADashLikeCharacterAreKeptForTheWarning) {
    std::vector<Common::WString> args;
    for (const char* arg : {"-u=me", "\u2013c=none", "positional", "\u2014p=S3cretValue",
                            "\u00ADt=S3cretValue", "\uFE58x=pu:S3cretValue@proxy:3128", "\u2212v",
                            "-c=a\u2013b", "x\u2013y", "\u2013p", "S3cretValue", "\u2013\x1b[2J"})
        args.push_back(NativeToWidePath(arg));
    const auto line = Tool::ParseToolCommandLine(args);
    EXPECT_EQ(line->GetValue(Tool::Option::Certificate, u""), u"a\u2013b");
    EXPECT_EQ(line->GetPositionalCount(), 10u);
    const std::vector<std::string> expected{
        "\u2013c=none", "\u2014p=***", "\u00ADt=***", "\uFE58x=pu:***@proxy:3128",
        "\u2212v",      "\u2013p",     "\u2013?[2J"};
    EXPECT_EQ(line->DashLikeArguments(), expected);
    EXPECT_EQ(
        Tool::DashLikeArgumentWarning("\u2013c=none"),
        "Warning: the argument \"\u2013c=none\" is skipped: it begins with U+2013, a dash-like character "
        "(pasted from a document?), where an option begins with \"-\" or \"/\"; type the option again with "
        "\"-\" to use it.");
    // The code point of each: a soft hyphen is not seen on most consoles.
    for (const char* shown : {"\u00ADp=***", "\uFE58t=***", "\uFF0Dv", "\u2010x"}) {
        const std::string warning = Tool::DashLikeArgumentWarning(shown);
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(Common::Utf8ToUnicode(shown)[0]));
        EXPECT_NE(warning.find(std::string("\"") + shown + "\" is skipped: it begins with " + name + ", "),
                  std::string::npos)
            << warning;
    }
    EXPECT_TRUE(Tool::ParseToolCommandLine(Args({u"-u=me", u"-c=none", u"/v"}))->DashLikeArguments().empty());
}

TEST(ToolCommandLine, BytesThatAreNoUtf8AreKeptInTheCertificatePathAndRefusedElsewhere) {
    const auto line = Tool::ParseToolCommandLine({NativeToWidePath("-c=/home/\xff/c\xe9rt.pem"), u"-u=me"});
    EXPECT_EQ(WideToNativeText(line->GetValue(Tool::Option::Certificate, u"")), "/home/\xff/c\xe9rt.pem");
    // Valid UTF-8 in a text option stays accepted.
    EXPECT_EQ(
        Tool::ParseToolCommandLine({NativeToWidePath("-u=caf\xc3\xa9")})->GetValue(Tool::Option::User, u""),
        u"caf\u00e9");
    for (const char* option : {"u", "t", "p", "h", "x", "U"}) {
        SCOPED_TRACE(option);
        try {
            Tool::ParseToolCommandLine({NativeToWidePath(std::string("-") + option +
                                                         "=s\xff"
                                                         "cret")});
            ADD_FAILURE() << "parsed";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0xAu);
            const std::string text = Common::FormatErrorUtf8(error);
            EXPECT_EQ(text.find("cret"), std::string::npos) << text; // the value is not shown
        }
    }
}

TEST(ToolCommandLine, APortOfTheRestHostOrTheProxyThatIsNoPortIsRefused) {
    struct Case {
        const char* Option;
        bool Valid;
    };
    for (const Case& c :
         {Case{"-h=api.kestrin.example", true}, Case{"-h=api.kestrin.example:1", true},
          Case{"-h=api.kestrin.example:65535", true}, Case{"-h=https://api.kestrin.example:443/", true},
          Case{"-h=[::1]", true}, Case{"-h=[::1]:8443", true}, Case{"-h=https://u@h:8443/a:b", true},
          Case{"-h=api.kestrin.example:0", false}, Case{"-h=api.kestrin.example:65536", false},
          Case{"-h=https://api.kestrin.example:70000/path", false}, Case{"-h=h:", true},
          Case{"-h=h:000443", true}, Case{"-h=h:000", false}, Case{"-h=h:8o", false},
          Case{"-h=[::1]:0", false},
          // Blanks around the text are trimmed before use.
          Case{"-h=api.kestrin.example:443 ", true}, Case{"-h= api.kestrin.example:443\t", true},
          Case{"-h=h:65535 ", true}, Case{"-h=h:65536 ", false}, Case{"-h=h: ", true},
          // Alike for -x: blanks around it, an empty port, leading zeros.
          Case{"-x=proxy:3128 ", true}, Case{"-x= proxy:3128\t", true}, Case{"-x=proxy:", true},
          Case{"-x=proxy: ", true}, Case{"-x=proxy:0003128", true}, Case{"-x=proxy:000", false},
          // Names in another script on both; a zone by name.
          Case{"-h=b\xC3\xBC"
               "cher.kestrin.example",
               true},
          Case{"-x=b\xC3\xBC"
               "cher.kestrin.example:3128",
               true},
          Case{"-x=[::1%lo]:3128", true},
          // -h is held to -x's host rule: no bare IPv6 address, empty host or "/" before the host,
          // and the service is reached by https only.
          Case{"-h=fd00::13", false}, Case{"-h=https://:8443", false},
          Case{"-h=//api.kestrin.example", false}, Case{"-h=/api.kestrin.example", false},
          Case{"-h=http://api.kestrin.example", false}, Case{"-h=https://u:s3cret@", false},
          Case{"-h=HTTPS://api.kestrin.example", true},
          // An IPv6 zone up to 15 characters, "%25" read as the escaped "%".
          Case{"-x=[fe80::1%lo]:3128", true}, Case{"-x=[fe80::1%25lo]:3128", true},
          Case{"-x=[fe80::1%abcdefghijklmno]:3128", true}, Case{"-x=[fe80::1%abcdefghijklmnop]:3128", false},
          Case{"-x=[fe80::1%25abcdefghijklmnop]:3128", false}, Case{"-x=proxy:3128", true},
          Case{"-x=proxy", true}, Case{"-x=proxy:0", false}, Case{"-x=proxy:65535", true},
          Case{"-x=proxy:65536", false}, Case{"-x=u:s3cret@proxy:70000", false},
          // Scheme names in any case; an empty https= item and schemes the tool does not speak refused.
          Case{"-x=HTTPS=proxy:3128", true}, Case{"-x=HTTP://u@proxy:3128", true},
          Case{"-x=Http=proxy:3128;https=other:3128", true}, Case{"-x=https=", false},
          Case{"-x=HTTPS=;http=proxy:3128", false}, Case{"-x=socks5=proxy:1080", false},
          Case{"-x=socks4=u:s3cret@proxy:1080", false}, Case{"-x=ftp=proxy:21", false},
          Case{"-x=socks5://u:s3cret@proxy:1080", false}}) {
        SCOPED_TRACE(c.Option);
        try {
            Tool::ParseToolCommandLine({NativeToWidePath("-u=me"), NativeToWidePath(c.Option)});
            EXPECT_TRUE(c.Valid);
        } catch (const Common::Error& error) {
            EXPECT_FALSE(c.Valid);
            EXPECT_EQ(error.GetCode(), 0xAu);
            EXPECT_STREQ(error.GetString("option"), std::string(c.Option).substr(1, 1).c_str());
            EXPECT_EQ(Common::FormatErrorUtf8(error).find("s3cret"), std::string::npos);
        }
    }
}

// "x" is read once, as the command line is parsed: the run and its boxes take that proxy, the one
// of the last "x" given (as every option's last value counts), with the fields it names.
TEST(ToolCommandLine, TheProxyIsReadOnceFromTheLastX) {
    struct Case {
        const char* Name;
        std::vector<Common::WString> Args;
        const char* Host;
        int32_t Port;
        const char* User;
        const char* Password;
    };
    for (const Case& c : {
             Case{"none", Args({u"-u=me"}), "", 80, "", ""},
             Case{"one", Args({u"-u=me", u"-x=proxy.kestrin.example"}), "proxy.kestrin.example", 80, "", ""},
             Case{"the last of two",
                  Args({u"-u=me", u"-x=first.kestrin.example:1",
                        u"-x=http://u:pa;ss@second.kestrin.example:3128"}),
                  "second.kestrin.example", 3128, "u", "pa;ss"},
             Case{"nothing kept from the first",
                  Args({u"-u=me", u"-x=u:p@first.kestrin.example:1", u"-x=second.kestrin.example"}),
                  "second.kestrin.example", 80, "", ""},
             Case{"a list", Args({u"-u=me", u"-x=b.kestrin.example:1;https=c.kestrin.example:8080"}),
                  "c.kestrin.example", 8080, "", ""},
         }) {
        SCOPED_TRACE(c.Name);
        const auto line = Tool::ParseToolCommandLine(c.Args);
        const Network::ProxySettings& proxy = line->Proxy();
        EXPECT_EQ(proxy.Host, c.Host);
        EXPECT_EQ(proxy.Port, c.Port);
        EXPECT_EQ(proxy.User, c.User);
        EXPECT_EQ(proxy.Password, c.Password);
    }
}

struct ProgramCase {
    const char* Name;
    std::vector<std::string> Args;
    int ExitCode;
    bool LogFiles;
    bool Usage;
    bool ParseBox;
    const char* ErrText; // a text expected on standard error, or null
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.Name; }

class ToolProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(ToolProgram, ExitCodeOutputAndLogFiles) {
    const ProgramCase& c = GetParam();
    ToolTest::TempFolder folder;
    std::vector<std::string> argv{KESTRIN_TOOL_BINARY};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const ToolTest::ProgramResult result = ToolTest::RunProgram(argv, folder.Path());
    EXPECT_EQ(result.ExitCode, c.ExitCode) << result.Out << result.Err;
    for (const char* log : {"cvt_event.log", "cvt_qelt.log", "cvt_curl.log"})
        EXPECT_EQ(folder.Has(log), c.LogFiles) << log;
    EXPECT_EQ(result.Out.find(kGoldenUsage) != std::string::npos, c.Usage) << result.Out;
    EXPECT_EQ(result.Out.find(kParseBox) != std::string::npos, c.ParseBox) << result.Out;
    if (c.ParseBox) {
        EXPECT_EQ(result.Out.rfind("Error 0xa: Failed to parse command line.", 0), 0u) << result.Out;
    }
    EXPECT_EQ((result.Out + result.Err).find("S3cretValue"), std::string::npos);
    if (c.ErrText != nullptr) {
        EXPECT_NE(result.Err.find(c.ErrText), std::string::npos) << result.Err;
    }
    // Nothing about a missing login reaches standard output, and nothing of the run is left.
    EXPECT_EQ(result.Out.find("User is not specified"), std::string::npos);
}

// The program names the token it refuses in the error it prints before the parse-failure box.
TEST(ToolProgramRefusal, TheRefusedOptionIsNamed) {
    for (const char* option : {"--foo", "-?", "-z", "-U="}) {
        SCOPED_TRACE(option);
        ToolTest::TempFolder folder;
        const ToolTest::ProgramResult result =
            ToolTest::RunProgram({KESTRIN_TOOL_BINARY, "-u=me", option}, folder.Path());
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_NE(result.Out.find(std::string("option: ") + option + "\n"), std::string::npos) << result.Out;
        EXPECT_NE(result.Out.find(kParseBox), std::string::npos) << result.Out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolProgram,
    testing::Values(
        ProgramCase{"None", {}, 1, true, true, false, "User is not specified"},
        ProgramCase{"Help", {"--help"}, 0, false, true, false, nullptr},
        ProgramCase{"SlashHelp", {"/-help"}, 0, false, true, false, nullptr},
        ProgramCase{"HelpWithOneDash", {"-help"}, 1, false, true, true, nullptr},
        ProgramCase{"LoginAsTwoTokens", {"-u", "x"}, 1, false, true, true, nullptr},
        ProgramCase{"DashLikeOption",
                    {"\u2013c=none", "\u2014p=S3cretValue"},
                    1,
                    true,
                    true,
                    false,
                    "Warning: the argument \"\u2014p=***\" is skipped"},
        ProgramCase{"CapitalFlag", {"-V"}, 1, false, true, true, nullptr},
        ProgramCase{"UnregisteredKeyword", {"-a=x"}, 1, false, true, true, nullptr},
        ProgramCase{"EmptyPassword",
                    {"-p="},
                    1,
                    true,
                    true,
                    false,
                    "Warning: do not specify a password in the command line."},
        ProgramCase{"EmptyLogin", {"-u="}, 1, true, true, false, "User is not specified"},
        ProgramCase{"LoginThatIsNoUtf8", {"-u=caf\xe9"}, 1, false, true, true, nullptr},
        ProgramCase{"ProxyPortPastTheRange", {"-u=me", "-x=proxy:70000"}, 1, false, true, true, nullptr},
        ProgramCase{"ProxyEmptyHttpsItem", {"-u=me", "-x=https="}, 1, false, true, true, nullptr},
        ProgramCase{"ProxySocks", {"-u=me", "-x=socks5=proxy:1080"}, 1, false, true, true, nullptr},
        ProgramCase{"RestHostPortZero", {"-u=me", "-h=api.kestrin.example:0"}, 1, false, true, true, nullptr},
        ProgramCase{"RestHostBareIpv6", {"-u=me", "-h=fd00::13"}, 1, false, true, true, nullptr},
        ProgramCase{
            "RestHostPlainHttp", {"-u=me", "-h=http://api.kestrin.example"}, 1, false, true, true, nullptr}),

    [](const testing::TestParamInfo<ProgramCase>& info) { return info.param.Name; });

} // namespace
