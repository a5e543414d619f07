/*
 * Turns argument strings into a command line that can be queried, one token at a time.
 * CreateCommandLine picks the key handling from the parser, then calls ParseToken until the
 * enumerator runs out. Each call takes one token through prefix match, separator split and keyword
 * check, and stores the outcome through the handler interface. The object being filled is the same
 * one that is returned as the read-only view. A parser owns clones of its configuration and
 * parsing does not change it, so one parser can serve several command lines.
 */
#include "core/cmdline/cmdline.h"

#include <map>

#include "core/error.h"
#include "core/strings.h"
#include "core/sync/runtime_assert.h"
#include "messages/message_keys.h"

namespace Common {
namespace {

// ---- Token enumerator ----

class TokenEnumeratorImpl final : public TokenEnumerator {
public:
    explicit TokenEnumeratorImpl(std::vector<WString> tokens) : Tokens(std::move(tokens)) {}

    bool HasToken() const override { return Cursor < Tokens.size(); }

    WString GetToken() const override {
        if (!HasToken())
            throw Error(TRACE_LOCATION_NAMED("TokenEnumeratorImpl::GetToken"), kNoDataAvailable,
                        Msg::NoDataAvailable);
        return Tokens[Cursor];
    }

    void Next() override {
        if (!HasToken())
            throw Error(TRACE_LOCATION_NAMED("TokenEnumeratorImpl::Next"), kNoDataAvailable,
                        Msg::NoDataAvailable);
        ++Cursor;
    }

private:
    std::vector<WString> Tokens;
    // Ranges from 0 to Tokens.size(); the latter means exhausted, and Next throws rather than step
    // past it.
    std::size_t Cursor = 0;
};

// ---- Command line ----

class CommandLineHandler : public CommandLine, public CommandLineArgumentHandler {
public:
    std::size_t GetPositionalCount() const override { return PositionalArgs.size(); }

    WString GetPositional(std::size_t index) const override {
        RUNTIME_ASSERT(index < PositionalArgs.size(), "index < PositionalArgs.size()");
        // The bound is tested again because execution can go on after a failed assertion.
        return index < PositionalArgs.size() ? PositionalArgs[index] : WString();
    }

    void AddPositional(const WString& token) override { PositionalArgs.push_back(token); }

protected:
    bool HasOptionKey(const WString& key) const { return Options.count(key) != 0; }
    std::vector<WString> GetValuesOfKey(const WString& key) const {
        const auto it = Values.find(key);
        return it == Values.end() ? std::vector<WString>() : it->second;
    }
    WString GetValueOfKey(const WString& key, const WString& defaultValue) const {
        const auto it = Values.find(key);
        return it == Values.end() ? defaultValue : it->second.back();
    }
    void AddOptionKey(const WString& key) { Options.insert(key); }
    // The first value for a key creates its list and later ones append: after "a" and then "b",
    // GetValuesOfKey answers both and GetValueOfKey answers "b".
    void AddNamedKey(const WString& key, const WString& value) { Values[key].push_back(value); }

private:
    std::vector<WString> PositionalArgs;
    std::set<WString> Options;
    // A key enters only with its first value, so every list holds at least one.
    std::map<WString, std::vector<WString>> Values;
};

// Passes every key through Key() both when storing and when looking up, so the two sides agree.
// With case-insensitive traits an option stored as "Foo" is found under "foo" and "FOO". Values
// and positional arguments bypass Key() and keep their case.
template <class Traits>
class CommandLineImpl final : public CommandLineHandler, public Traits {
public:
    bool HasOption(const WString& key) const override { return HasOptionKey(Key(key)); }
    std::vector<WString> GetValues(const WString& key) const override { return GetValuesOfKey(Key(key)); }
    WString GetValue(const WString& key, const WString& defaultValue) const override {
        return GetValueOfKey(Key(key), defaultValue);
    }
    void AddOption(const WString& key) override { AddOptionKey(Key(key)); }
    void AddNamed(const WString& key, const WString& value) override { AddNamedKey(Key(key), value); }

private:
    static WString Key(const WString& key) {
        if constexpr (Traits::CaseSensitive) {
            return key;
        } else {
            WString lower = key;
            // If lower-casing fails, the untouched key is used, not the working copy.
            if (!ToLower(lower)) return key;
            return lower;
        }
    }
};

// ---- Parser ----

[[noreturn]] void ThrowParseFailed(const TraceLocation& location) {
    throw Error(location, kCommandLineParseFailed, Msg::CommandLineParseFailed);
}

class Parser final : public CommandLineParser {
public:
    Parser(const ParametrizedParser::Prefixes& prefixes,
           const ParametrizedParser::ValueSeparators& separators,
           const ParametrizedParser::Keywords& keywords)
        : PrefixSet(prefixes.Clone()), Separators(separators.Clone()), KeywordSet(keywords.Clone()) {}

    void ParseToken(TokenEnumerator& tokens, CommandLineArgumentHandler& handler) const override;
    bool IsCaseSensitive() const override { return KeywordSet->IsCaseSensitive(); }

    // Private clones, so the builders passed to the constructor may be changed or destroyed while
    // the parser is in use.
    std::unique_ptr<ParametrizedParser::Prefixes> PrefixSet;
    std::unique_ptr<ParametrizedParser::ValueSeparators> Separators;
    std::unique_ptr<ParametrizedParser::Keywords> KeywordSet;
};

// The parse of one token.
class ParserImpl {
public:
    // Holds references to the parser and the handler, so it must not outlive the ParseToken call
    // that creates it.
    ParserImpl(const Parser& parser, WString token, CommandLineArgumentHandler& handler)
        : Owner(parser), Token(std::move(token)), Handler(handler) {}

    // False when the token is positional.
    bool ParseNamedArg() {
        WString rest;
        if (!Owner.PrefixSet->Match(Token, rest)) return false;
        WString key, value;
        // Once a separator is found the token is not retried as an option. With prefix "-" and
        // separator "=", "-p=abc" gives key "p" and value "abc", while "-v=" gives key "v" with an
        // empty value and fails unless "v" is a value keyword.
        if (Owner.Separators->Split(rest, key, value)) {
            if (!Owner.KeywordSet->IsValueKeyword(key))
                ThrowParseFailed(TRACE_LOCATION_NAMED("ParserImpl::ParseNamedArg"));
            Handler.AddNamed(key, value);
        } else {
            ParseOption(rest);
        }
        return true;
    }

    void ParseOption(const WString& key) {
        if (!Owner.KeywordSet->IsOption(key))
            ThrowParseFailed(TRACE_LOCATION_NAMED("ParserImpl::ParseOption"));
        Handler.AddOption(key);
    }

private:
    const Parser& Owner;
    const WString Token;
    CommandLineArgumentHandler& Handler;
};

// The token is kept here as well as in the ParserImpl, because a positional argument is stored
// whole. The enumerator advances last: when parsing throws, it still stands on the offending
// token.
void Parser::ParseToken(TokenEnumerator& tokens, CommandLineArgumentHandler& handler) const {
    WString token = tokens.GetToken();
    ParserImpl impl(*this, token, handler);
    if (!impl.ParseNamedArg()) handler.AddPositional(token);
    tokens.Next();
}

} // namespace

std::unique_ptr<TokenEnumerator> CreateTokenEnumerator(const WChar* const* begin, const WChar* const* end) {
    std::vector<WString> tokens;
    // A null pointer becomes an empty token, so the arguments after it keep their positions.
    for (const WChar* const* it = begin; it != end; ++it) tokens.emplace_back(*it ? *it : u"");
    return std::make_unique<TokenEnumeratorImpl>(std::move(tokens));
}

std::unique_ptr<TokenEnumerator> CreateTokenEnumerator(const std::vector<WString>& tokens) {
    return std::make_unique<TokenEnumeratorImpl>(tokens);
}

namespace ParametrizedParser {

bool PrefixBuilder::Match(const WString& token, WString& rest) const {
    // The reverse walk makes a longer prefix win over a shorter one that begins it, since the
    // longer text sorts later. With "-" and "--" in the set, "--x" leaves "x", not "-x".
    for (auto it = Set.rbegin(); it != Set.rend(); ++it) {
        if (token.size() >= it->size() && token.compare(0, it->size(), *it) == 0) {
            rest = token.substr(it->size());
            return true;
        }
    }
    return false;
}

std::unique_ptr<Prefixes> PrefixBuilder::Clone() const {
    auto copy = std::make_unique<PrefixBuilder>();
    copy->Set = Set;
    return copy;
}

bool ValueSeparatorBuilder::Split(const WString& text, WString& key, WString& value) const {
    for (auto it = Set.rbegin(); it != Set.rend(); ++it) {
        // An empty separator would split every text before its first character; it never matches.
        if (it->empty()) continue;
        // The order of the set decides before the position in the text: with "=" and ":", "a:b=c"
        // splits at "=" into "a:b" and "c", although ":" comes first.
        const std::size_t at = text.find(*it);
        if (at != WString::npos) {
            // The key is written before the value is cut from the text, so key and text must be
            // different objects.
            key = text.substr(0, at);
            value = text.substr(at + it->size());
            return true;
        }
    }
    return false;
}

std::unique_ptr<ValueSeparators> ValueSeparatorBuilder::Clone() const {
    auto copy = std::make_unique<ValueSeparatorBuilder>();
    copy->Set = Set;
    return copy;
}

std::unique_ptr<CommandLineParser> CreateParser(const Prefixes& prefixes, const ValueSeparators& separators,
                                                const Keywords& keywords) {
    return std::make_unique<Parser>(prefixes, separators, keywords);
}

} // namespace ParametrizedParser

std::unique_ptr<CommandLine> CreateCommandLine(TokenEnumerator& tokens, const CommandLineParser& parser) {
    // Held as the handler type because the parser needs the argument-handler side and the caller
    // gets the CommandLine side. If a token fails to parse, the partly filled object is destroyed
    // as the error passes through.
    std::unique_ptr<CommandLineHandler> commandLine;
    if (parser.IsCaseSensitive())
        commandLine = std::make_unique<CommandLineImpl<ParametrizedParser::KeywordTraits>>();
    else
        commandLine = std::make_unique<CommandLineImpl<ParametrizedParser::CaseInsensitiveKeywordTraits>>();
    while (tokens.HasToken()) parser.ParseToken(tokens, *commandLine);
    return commandLine;
}

} // namespace Common
