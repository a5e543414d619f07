/*
 * Text helpers for catalogue messages, byte narrowing and URL schemes; they keep no state.
 */
#include "cloud/cloud_text.h"

#include "core/strings.h"

namespace CloudText {

Common::WString CatalogueText(Common::MessageKey key) {
    const Common::WChar* text = Common::GetMessageText(key);
    // Constructing a string from a null pointer is undefined, hence the test.
    return text ? Common::WString(text) : Common::WString();
}

Common::WString ExpandCatalogue(Common::MessageKey key, std::initializer_list<Common::WString> arguments) {
    return Common::FormatString(CatalogueText(key), arguments);
}

std::string NarrowBytes(const Common::WString& text) {
    std::string bytes;
    bytes.reserve(text.size());
    // Lossy above U+00FF: U+0142 becomes 0x42, the letter B.
    for (const Common::WChar c : text) bytes.push_back(static_cast<char>(c & 0xFF));
    return bytes;
}

bool NamesSchemeOtherThanHttps(const std::string& url) {
    const size_t end = url.find("://");
    if (end == std::string::npos) return false;
    std::string scheme = url.substr(0, end);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme != "https";
}

} // namespace CloudText
