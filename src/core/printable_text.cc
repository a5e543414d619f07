#include "core/printable_text.h"

#include <algorithm>
#include <cstdint>

namespace Common {

namespace {

// The formatting characters that change how a console shows the text around them: the
// bidirectional controls (embeddings and overrides U+202A to U+202E, isolates U+2066 to U+2069, the
// marks U+200E, U+200F and U+061C), which let a text reorder what follows it on its line, and the
// line and paragraph separators U+2028 and U+2029, which some consoles take for a line end.
bool ReordersOrBreaksLines(uint32_t value) {
    return (value >= 0x202A && value <= 0x202E) || (value >= 0x2066 && value <= 0x2069) || value == 0x200E ||
           value == 0x200F || value == 0x061C || value == 0x2028 || value == 0x2029;
}

// The length of the character at text[at] when it is a well-formed UTF-8 character that is no
// control (C0, DEL or C1) and none of the formatting characters above; 0 for anything else.
std::size_t ShownCharacterLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead >= 0x20 && lead < 0x7F) return 1;
    // The lead byte's mask and bits, the length of the form, and the least value it may carry.
    struct Form {
        unsigned char Mask, Bits;
        std::size_t Length;
        uint32_t Least;
    };
    static constexpr Form kForms[] = {
        {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    const Form* form = nullptr;
    for (const Form& candidate : kForms)
        if ((lead & candidate.Mask) == candidate.Bits) form = &candidate;
    if (form == nullptr || text.size() - at < form->Length) return 0;
    uint32_t value = lead & static_cast<unsigned char>(~form->Mask);
    for (std::size_t i = at + 1; i < at + form->Length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < form->Least || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF || value <= 0x9F ||
        ReordersOrBreaksLines(value))
        return 0;
    return form->Length;
}

} // namespace

std::string PrintableText(std::string_view text, std::size_t most) {
    std::string out;
    out.reserve(std::min(text.size(), most));
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = ShownCharacterLength(text, at);
        if (std::max<std::size_t>(length, 1) > most - std::min(at, most)) break;
        if (length == 0) {
            out.push_back('?');
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    if (at < text.size()) out += "...";
    return out;
}

std::string PrintableAscii(std::string_view text, std::size_t most) {
    std::string out;
    const std::string_view shown = text.substr(0, most);
    out.reserve(shown.size());
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte < 0x20 || byte > 0x7E ? '?' : c);
    }
    if (text.size() > shown.size()) out += "...";
    return out;
}

} // namespace Common
