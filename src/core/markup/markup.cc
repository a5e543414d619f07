/*
 * Expands a template in place, one argument index per pass. A pass looks for opening braces, cuts
 * each placeholder into fields at commas outside nested braces, and lets the subformat found by
 * name write the replacement text. The caller alternates ApplyArgument and NextArgument, and reads
 * the text when the arguments are used up. Subformats receive the value as text and read numbers
 * from it leniently.
 */
#include "core/markup/markup.h"

#include <clocale>
#include <limits>

#include "core/catalogue.h"
#include "core/number.h"
#include "core/strings.h"
#include "core/sync/runtime_assert.h"
#include "messages/message_keys.h"

namespace Korvid {
namespace {

using Common::WChar;
using Common::WString;

// A private-use character, which ordinary text is unlikely to contain.
constexpr WChar kQuote = 0xF800;
constexpr WChar kLessOrEqualSign = 0x2264;

// Numbers of the subformats: the value that the parser leaves counts even when the text is not
// a number as a whole ("2x" reads as 2, "abc" as 0).
uint64_t ReadNumber(const WString& text, uint64_t emptyValue) {
    if (text.empty()) return emptyValue;
    uint64_t value = 0;
    Common::ParseNumber(value, text, 10);
    return value;
}

// Follows the current C locale, taking the first byte of its decimal point. The cast through
// unsigned char keeps a byte above 0x7F from being sign-extended.
WChar DecimalPoint() {
    const std::lconv* conv = std::localeconv();
    return conv && conv->decimal_point && conv->decimal_point[0]
               ? static_cast<WChar>(static_cast<unsigned char>(conv->decimal_point[0]))
               : WChar('.');
}

// Cuts the text `decimals` characters after the decimal point (at the point itself for 0).
void CutDecimals(WString& text, uint64_t decimals) {
    const std::size_t point = text.find(DecimalPoint());
    if (point == WString::npos) return;
    if (decimals == 0) {
        text.resize(point);
        return;
    }
    // Cuts without rounding or padding: "3.14159" with 2 decimals becomes "3.14", while "3.1"
    // stays.
    if (text.size() - point - 1 > decimals) text.resize(point + 1 + static_cast<std::size_t>(decimals));
}

// The end of the field that starts at `start`: the position of the next "," or "}" at brace
// depth 0, or npos when the text ends first.
std::size_t FieldEnd(const WString& text, std::size_t start) {
    // Nested braces hide their commas: in "{0,choice,1#{1,simple}}" the arguments run to the last
    // brace, not to the comma after the inner 1.
    int depth = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const WChar c = text[i];
        if (c == u'{') {
            ++depth;
        } else if (c == u'}') {
            if (depth == 0) return i;
            --depth;
        } else if (c == u',' && depth == 0) {
            return i;
        }
    }
    return WString::npos;
}

WString TrimSpaces(const WString& text) {
    const std::size_t first = text.find_first_not_of(u' ');
    if (first == WString::npos) return WString();
    const std::size_t last = text.find_last_not_of(u' ');
    return text.substr(first, last - first + 1);
}

bool IsOperator(WChar c) { return c == u'#' || c == u'<' || c == u'>' || c == kLessOrEqualSign; }

// The limit stands left of the operator, so "1<" reads as 1 < value and matches 2.
bool Matches(WChar op, uint64_t value, uint64_t limit) {
    switch (op) {
    case u'#':
    case kLessOrEqualSign: return value == limit;
    case u'<': return value > limit;
    case u'>': return value < limit;
    default: return false;
    }
}

} // namespace

uint32_t SubformatSimple::Format(const WString& value, WString& out, const WString& /*arguments*/) {
    out += value;
    return 0;
}

// Here 0 decimals, also the reading of empty arguments, means that the value stays uncut, unlike
// in the byte size. Assigning to `out` equals appending, as ApplyArgument passes it empty.
uint32_t SubformatCurrency::Format(const WString& value, WString& out, const WString& arguments) {
    const uint64_t decimals = ReadNumber(arguments, 0);
    out = value;
    if (decimals != 0) CutDecimals(out, decimals);
    return 0;
}

uint32_t SubformatBytesize::Format(const WString& value, WString& out, const WString& arguments) {
    double size = static_cast<double>(ReadNumber(value, 0));
    const uint64_t decimals = ReadNumber(arguments, 0);
    unsigned unit = 0;
    // 1023 stays in bytes and 1024 becomes 1 of the next unit; 1536 becomes 1.5. Scaling by a
    // power of two adds no rounding error.
    while (size >= 1024.0) {
        size *= 1.0 / 1024.0;
        ++unit;
    }
    static constexpr Common::MessageKey kUnits[] = {Msg::SizeUnitBytes, Msg::SizeUnitKB, Msg::SizeUnitMB,
                                                    Msg::SizeUnitGB, Msg::SizeUnitTB};
    WString unitText;
    RUNTIME_ASSERT(unit < 5, "measureID < 5");
    // From 1024 to the fifth power up, `unit` is 5 or 6 and outside the table; the test keeps the
    // index in range and leaves the unit text empty.
    if (unit < 5) unitText = Common::GetMessageText(kUnits[unit]);
    // Without decimals the whole number is written (never a unit alone).
    out = Korvid::ToWString(size);
    // Cutting does not round, so 1048575 bytes with one decimal stay at 1023.9 KB instead of
    // showing 1024.0.
    CutDecimals(out, unit == 0 ? 0 : decimals);
    out += u' ';
    out += unitText;
    return 0;
}

// Reads the cases in one pass, trying each when its "|" arrives. For 5 in "0#none|1#one|1<many"
// the first two fail and are cleared; the third, 5 > 1, gives "many" and the answer 4.
uint32_t SubformatChoice::Format(const WString& value, WString& out, const WString& arguments) {
    const uint64_t number = ReadNumber(value, std::numeric_limits<uint64_t>::max());
    enum class Part { Limit, Operators, Text };
    Part part = Part::Limit;
    bool quoted = false;
    WString limit, operators, text;

    // Tries the case read so far; true when it gave a text.
    const auto tryCase = [&]() {
        // An empty limit counts as the greatest value, so ">other" as a last case catches every
        // smaller number.
        const uint64_t limitValue = ReadNumber(limit, std::numeric_limits<uint64_t>::max());
        bool matched = false;
        // One matching operator is enough: "1<#many" takes 1 and everything above it.
        for (const WChar op : operators) {
            if (Matches(op, number, limitValue)) {
                matched = true;
                break;
            }
        }
        if (matched) {
            out += text;
            // A matching case that leaves `out` empty does not end the search; the following cases
            // are still tried.
            if (!out.empty()) return true;
        }
        limit.clear();
        operators.clear();
        text.clear();
        part = Part::Limit;
        return false;
    };

    for (const WChar c : arguments) {
        if (c == kQuote) {
            quoted = !quoted;
            // A quote behind the operators starts the text, so a quoted "#" or "|" there belongs
            // to it.
            if (part == Part::Operators) part = Part::Text;
            continue;
        }
        if (quoted) {
            (part == Part::Limit ? limit : text) += c;
            continue;
        }
        switch (part) {
        case Part::Limit:
            // Blanks around the limit are dropped, but one behind the operators is part of the
            // text.
            if (c == u' ') break;
            if (IsOperator(c)) {
                operators += c;
                part = Part::Operators;
            } else {
                limit += c;
            }
            break;
        case Part::Operators:
            // "<" is an operator only in first place; later it starts the text, so "0#<b>" gives
            // "<b>".
            if (c == u'#' || c == u'>' || c == kLessOrEqualSign) {
                operators += c;
                break;
            }
            part = Part::Text;
            if (c == u'|') {
                if (tryCase()) return static_cast<uint32_t>(out.size());
                break;
            }
            text += c;
            break;
        case Part::Text:
            if (c == u'|') {
                if (tryCase()) return static_cast<uint32_t>(out.size());
            } else {
                text += c;
            }
            break;
        }
    }
    // The last case has no "|" behind it and is tried here. Without an operator there is no case
    // to try.
    if (!operators.empty() && tryCase()) return static_cast<uint32_t>(out.size());
    return 0;
}

Markup::Markup(const WString& text) : Text(text) {
    Subformats[u"simple"] = std::make_unique<SubformatSimple>();
    Subformats[u"choice"] = std::make_unique<SubformatChoice>();
    Subformats[u"bytesize"] = std::make_unique<SubformatBytesize>();
    Subformats[u"currency"] = std::make_unique<SubformatCurrency>();
}

// A null subformat is stored, but the lookup in ApplyArgument treats it like an unknown name.
void Markup::AddSubformat(const WString& name, std::unique_ptr<SubformatBase> subformat) {
    Subformats[name] = std::move(subformat);
}

void Markup::ApplyArgument(const WString& value) {
    std::size_t position = 0;
    for (;;) {
        const std::size_t open = Text.find(u'{', position);
        if (open == WString::npos) return;
        const std::size_t indexEnd = FieldEnd(Text, open + 1);
        // An unclosed placeholder ends the pass, leaving the rest of the text as it stands.
        if (indexEnd == WString::npos) return;
        uint64_t index = 0;
        if (!Common::ParseNumber(index, Text.substr(open + 1, indexEnd - open - 1), 10) ||
            static_cast<uint32_t>(index) != ArgumentIndex) {
            // Placeholders nested in this one's arguments are found by going on inside it.
            position = indexEnd + 1;
            continue;
        }
        WString name, arguments;
        std::size_t end = indexEnd;
        if (Text[indexEnd] == u',') {
            const std::size_t nameEnd = FieldEnd(Text, indexEnd + 1);
            if (nameEnd == WString::npos) return;
            name = Text.substr(indexEnd + 1, nameEnd - indexEnd - 1);
            end = nameEnd;
            if (Text[nameEnd] == u',') {
                const std::size_t argumentsEnd = FieldEnd(Text, nameEnd + 1);
                if (argumentsEnd == WString::npos) return;
                arguments = Text.substr(nameEnd + 1, argumentsEnd - nameEnd - 1);
                end = argumentsEnd;
            }
        }
        name = TrimSpaces(name);
        // "{0}" and "{0,}" both arrive here with an empty name.
        if (name.empty()) name = u"simple";

        WString out;
        const auto subformat = Subformats.find(name);
        RUNTIME_ASSERT(subformat != Subformats.end() && subformat->second, "false");
        // If the assertion returns, an unknown name leaves `out` empty and the placeholder
        // disappears.
        if (subformat != Subformats.end() && subformat->second)
            subformat->second->Format(value, out, arguments);
        Text.replace(open, end - open + 1, out);
        // Going on behind the inserted text keeps this pass from expanding it again. "a{0}b" with
        // "xyz" continues at 1 + 3 = 4, the "b". Placeholders of later indexes in a chosen text
        // wait for their own pass.
        position = open + out.size();
    }
}

} // namespace Korvid
