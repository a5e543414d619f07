// The command-line model and its parser. A token enumerator walks the argument strings; a parser,
// configured by three builders (prefixes, value separators, keywords), decides what each token is;
// a command-line object receives the verdicts through its argument-handler side and answers the
// program's questions afterwards.
//
// Grammar: a token that starts with a prefix is named, any other token is positional. Prefixes
// and separators are each tried from the greatest to the smallest in code-unit order (so "/"
// before "-", "=" before ":"). A separator is searched anywhere in the rest of the token and
// splits at its first occurrence: the key before it must be a value keyword. A rest without
// separator must be an option keyword. Keys match exactly. A value keyword given more than once
// keeps every value; the last one counts. Anything else fails with Common::Error code 0xA
// (module 0) "Failed to parse command line.".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <vector>

#include "core/types.h"

namespace Common {

// A cursor over copies of the argument strings, first at the first one.
class TokenEnumerator : public NonCopyable {
public:
    ~TokenEnumerator() override = default;
    virtual bool HasToken() const = 0;
    // The current token. Without one: Common::Error code 0xB "Failed to get data. No data is
    // available.".
    virtual WString GetToken() const = 0;
    // Moves on by one token; without a current token it throws as GetToken does.
    virtual void Next() = 0;
};

// An enumerator over copies of the null-terminated texts [begin, end).
std::unique_ptr<TokenEnumerator> CreateTokenEnumerator(const WChar* const* begin, const WChar* const* end);
std::unique_ptr<TokenEnumerator> CreateTokenEnumerator(const std::vector<WString>& tokens);

// The parsed command line, as the program sees it.
class CommandLine : public NonCopyable {
public:
    ~CommandLine() override = default;
    virtual std::size_t GetPositionalCount() const = 0;
    // The positional argument at `index`, which must be below the count (a larger index is
    // reported to the assertion handler and answers an empty text).
    virtual WString GetPositional(std::size_t index) const = 0;
    // True when the option keyword was given (a keyword given with a value does not count).
    virtual bool HasOption(const WString& key) const = 0;
    // Every value given for the key, in order; empty when it was never given with a value.
    virtual std::vector<WString> GetValues(const WString& key) const = 0;
    // The last value given for the key, or `defaultValue`.
    virtual WString GetValue(const WString& key, const WString& defaultValue) const = 0;
};

// The side of the command line that the parser fills.
class CommandLineArgumentHandler : public NonCopyable {
public:
    ~CommandLineArgumentHandler() override = default;
    virtual void AddPositional(const WString& token) = 0;
    virtual void AddOption(const WString& key) = 0;
    virtual void AddNamed(const WString& key, const WString& value) = 0;
};

class CommandLineParser : public NonCopyable {
public:
    ~CommandLineParser() override = default;
    // Parses the enumerator's current token into the handler and moves the enumerator on.
    virtual void ParseToken(TokenEnumerator& tokens, CommandLineArgumentHandler& handler) const = 0;
    // Whether the command line keeps its keys as given (true) or lower-cased (false).
    virtual bool IsCaseSensitive() const = 0;
};

namespace ParametrizedParser {

// Keys used unchanged.
struct KeywordTraits {
    static constexpr bool CaseSensitive = true;
};
// Keys lower-cased by the command line (values are kept as given).
struct CaseInsensitiveKeywordTraits {
    static constexpr bool CaseSensitive = false;
};

class Prefixes : public NonCopyable {
public:
    ~Prefixes() override = default;
    // The first prefix (greatest first) that begins the token: `rest` receives the token without
    // it. False, `rest` untouched, when none does.
    virtual bool Match(const WString& token, WString& rest) const = 0;
    virtual std::unique_ptr<Prefixes> Clone() const = 0;
};

class ValueSeparators : public NonCopyable {
public:
    ~ValueSeparators() override = default;
    // The first separator (greatest first) that occurs in the text splits it at its first
    // occurrence. False when none occurs.
    virtual bool Split(const WString& text, WString& key, WString& value) const = 0;
    virtual std::unique_ptr<ValueSeparators> Clone() const = 0;
};

class Keywords : public NonCopyable {
public:
    ~Keywords() override = default;
    virtual bool IsOption(const WString& key) const = 0;
    virtual bool IsValueKeyword(const WString& key) const = 0;
    virtual std::unique_ptr<Keywords> Clone() const = 0;
    virtual bool IsCaseSensitive() const = 0;
};

// An ordered set of texts (code-unit order, no duplicates).
class Items {
public:
    void Add(const WString& item) { Set.insert(item); }
    const std::set<WString>& GetItems() const { return Set; }

protected:
    std::set<WString> Set;
};

class PrefixBuilder : public Prefixes, public Items {
public:
    PrefixBuilder() = default;
    PrefixBuilder(std::initializer_list<WString> items) { Set = items; }
    bool Match(const WString& token, WString& rest) const override;
    std::unique_ptr<Prefixes> Clone() const override;
};

class ValueSeparatorBuilder : public ValueSeparators, public Items {
public:
    ValueSeparatorBuilder() = default;
    ValueSeparatorBuilder(std::initializer_list<WString> items) { Set = items; }
    bool Split(const WString& text, WString& key, WString& value) const override;
    std::unique_ptr<ValueSeparators> Clone() const override;
};

template <class Traits>
class KeywordsBuilder : public Keywords, public Traits {
public:
    KeywordsBuilder() = default;
    KeywordsBuilder(std::initializer_list<WString> options, std::initializer_list<WString> valueKeywords)
        : Options(options), ValueKeywords(valueKeywords) {}

    // Keywords that take no value, and keywords that take one.
    void AddOption(const WString& key) { Options.insert(key); }
    void AddValueKeyword(const WString& key) { ValueKeywords.insert(key); }

    bool IsOption(const WString& key) const override { return Options.count(key) != 0; }
    bool IsValueKeyword(const WString& key) const override { return ValueKeywords.count(key) != 0; }
    std::unique_ptr<Keywords> Clone() const override {
        return std::unique_ptr<Keywords>(new KeywordsBuilder(*this));
    }
    bool IsCaseSensitive() const override { return Traits::CaseSensitive; }

private:
    KeywordsBuilder(const KeywordsBuilder& other)
        : Keywords(), Traits(), Options(other.Options), ValueKeywords(other.ValueKeywords) {}

    std::set<WString> Options;
    std::set<WString> ValueKeywords;
};

// A parser holding its own clones of the three builders (the caller keeps its builders).
std::unique_ptr<CommandLineParser> CreateParser(const Prefixes& prefixes, const ValueSeparators& separators,
                                                const Keywords& keywords);

} // namespace ParametrizedParser

// Parses every token of the enumerator into a new command line; case-sensitive keys unless the
// parser's keywords say otherwise. A parse error passes to the caller.
std::unique_ptr<CommandLine> CreateCommandLine(TokenEnumerator& tokens, const CommandLineParser& parser);

// Error codes (module 0).
inline constexpr uint32_t kCommandLineParseFailed = 0xA;
inline constexpr uint32_t kNoDataAvailable = 0xB;

} // namespace Common
