#include "vaultix_client/shown_text.h"

#include <algorithm>
#include <openssl/bio.h>

namespace vaultix {
namespace {

// The length of the well-formed UTF-8 character at the start of `text` (1 to 4), 0 when the bytes
// there are none (RFC 3629: no overlong form, no surrogate, nothing past U+10FFFF).
std::size_t CharacterLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continues = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

// A formatting character that reorders the text around it on its line (the bidirectional
// controls) or that some consoles take for a line end (U+2028, U+2029), at the start of `text`
// whose character is `length` bytes long.
bool ReordersOrBreaksLines(std::string_view text, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (length == 2) return byte(0) == 0xD8 && byte(1) == 0x9C; // U+061C
    if (length != 3 || byte(0) != 0xE2) return false;
    const unsigned int value = (static_cast<unsigned int>(byte(1)) << 8) | byte(2);
    return value == 0x808E || value == 0x808F ||   // U+200E, U+200F
           (value >= 0x80A8 && value <= 0x80AE) || // U+2028-U+202E
           (value >= 0x81A6 && value <= 0x81A9);   // U+2066-U+2069
}

} // namespace

std::string ShownText(std::string_view text, std::size_t most, char replacement) {
    std::string shown;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = CharacterLength(text.substr(at));
        const auto lead = static_cast<unsigned char>(text[at]);
        // C1 controls are U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
        const bool control =
            (length == 1 ? (lead < 0x20 || lead == 0x7F)
                         : length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) ||
            ReordersOrBreaksLines(text.substr(at), length);
        const std::size_t taken = length == 0 ? 1 : length;
        if (shown.size() + taken > most) break;
        if (length == 0 || control)
            shown.append(taken, replacement);
        else
            shown.append(text.substr(at, length));
        at += taken;
    }
    return shown;
}

std::string NameText(const X509_NAME* name) {
    if (name == nullptr) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return {};
    std::string text;
    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // Read a little further than is kept: the cut falls between characters.
        if (length > 0 && data != nullptr)
            text = ShownText(std::string_view(data, static_cast<std::size_t>(std::min(length, 1027L))), 1023,
                             '?');
    }
    BIO_free(bio);
    return text;
}

void SetMessage(vxs_call* call, const std::string& text) {
    const std::string shown = ShownText(text, sizeof call->message - 1, ' ');
    std::copy(shown.begin(), shown.end(), call->message);
    call->message[shown.size()] = '\0';
}

} // namespace vaultix
