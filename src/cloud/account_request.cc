/*
 * Builds the signed XML request documents for the account server from a tree of named parameters.
 * BuildRequestDocument writes the prologue, the action, the signature from SignRequest and then
 * the parameters inside Data. RequestParameters stays sorted by name without regard to case, and
 * signing and writing both walk it in that order, so the order of insertion affects neither. The
 * MD5 helper behind the signature works on UTF-8 bytes.
 */
#include "cloud/account_request.h"

#include <algorithm>
#include <openssl/evp.h>

#include "cloud/account_settings.h"
#include "core/error.h"
#include "core/text_conversion.h"
#include "formats/xml_writer.h"
#include "net/http/http_errors.h"

namespace Backup::Online {

namespace {

constexpr char kPrologue[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!DOCTYPE RequestRPC>\n"
                             "<RequestRPC version=\"2.0\">\n";
// The three lines take 39, 22 and 27 bytes with their newlines; an edit that changes the total
// stops the build.
static_assert(sizeof(kPrologue) - 1 == 88);

// The macro has to expand to a string literal, or the array cannot be initialised.
constexpr char kSigningSalt[] = KESTRIN_ACCOUNT_SIGNING_SALT;
static_assert(sizeof(kSigningSalt) - 1 == 9, "the signing salt holds 9 characters");

// Works on unsigned bytes and ASCII letters only, so the order depends neither on the locale nor
// on whether char is signed.
unsigned char LowerAscii(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

} // namespace

// Names that differ only in case are equal, and a name that begins another sorts before it: "id"
// comes before "IdList".
bool LessNoCase::operator()(std::string_view left, std::string_view right) const {
    const size_t common = std::min(left.size(), right.size());
    for (size_t i = 0; i < common; ++i) {
        const unsigned char a = LowerAscii(left[i]);
        const unsigned char b = LowerAscii(right[i]);
        if (a != b) return a < b;
    }
    return left.size() < right.size();
}

// The first parameter of a name wins: with "Id" present, inserting "ID" returns false and changes
// nothing. Inserting at the found place keeps the order that the binary search here and in Find
// depends on.
bool RequestParameters::Insert(const RequestParameter& parameter) {
    const LessNoCase less;
    auto place = std::lower_bound(
        m_parameters.begin(), m_parameters.end(), parameter.Name,
        [&](const RequestParameter& p, const std::string& name) { return less(p.Name, name); });
    if (place != m_parameters.end() && !less(parameter.Name, place->Name)) return false;
    m_parameters.insert(place, parameter);
    return true;
}

const RequestParameter* RequestParameters::Find(std::string_view name) const {
    const LessNoCase less;
    auto place =
        std::lower_bound(m_parameters.begin(), m_parameters.end(), name,
                         [&](const RequestParameter& p, std::string_view n) { return less(p.Name, n); });
    // lower_bound gives the first name not less than the wanted one, which may be a greater one;
    // the second comparison rules that out.
    if (place == m_parameters.end() || less(name, place->Name)) return nullptr;
    return &*place;
}

RequestParameters::const_iterator RequestParameters::begin() const { return m_parameters.begin(); }
RequestParameters::const_iterator RequestParameters::end() const { return m_parameters.end(); }
size_t RequestParameters::size() const { return m_parameters.size(); }
bool RequestParameters::empty() const { return m_parameters.empty(); }

RequestParameter::RequestParameter(std::string name, std::string value)
    : Name(std::move(name)), Value(std::move(value)), Type(Kind::Value) {}

RequestParameter::RequestParameter(std::string name, const RequestParameters& children)
    : Name(std::move(name)), Children(children), Type(Kind::Group) {}

std::string EscapeValue(const std::string& value) {
    return EscapeXmlText(Common::Utf8ToUnicode(value), true);
}

// Value "7" under "Id" gives "<Id>7</Id>" and a newline; a group puts its children's elements
// between its tags. The name is written as it stands, so it must already be a valid XML name.
std::string WriteParameter(const RequestParameter& parameter) {
    std::string text = "<" + parameter.Name + ">";
    if (parameter.Type == RequestParameter::Kind::Group) {
        for (const RequestParameter& child : parameter.Children) text += WriteParameter(child);
    } else {
        text += parameter.Escape ? EscapeValue(parameter.Value) : parameter.Value;
    }
    text += "</" + parameter.Name + ">\n";
    return text;
}

// Takes the values as they are before escaping and leaves the names out. A group adds no mark of
// its own: children "1" and "2" give "#1#2", an empty group nothing, an empty value a lone "#".
std::string GetSignText(const RequestParameter& parameter) {
    if (parameter.Type == RequestParameter::Kind::Value) return "#" + parameter.Value;
    std::string text;
    for (const RequestParameter& child : parameter.Children) text += GetSignText(child);
    return text;
}

std::string SignRequest(const RequestParameters& parameters, const std::string& action) {
    // For action "Get" with values "5" and "7" the signed text is the salt followed by "#Get#5#7".
    std::string text = std::string(kSigningSalt) + "#" + action;
    for (const RequestParameter& parameter : parameters) text += GetSignText(parameter);
    const Common::WString digest = GetMd5Hex(Common::Utf8ToUnicode(text));
    return WriteParameter(RequestParameter("Sign", Core::ConvertToUtf8(digest)));
}

std::string BuildRequestDocument(const std::string& action, const RequestParameters& parameters) {
    std::string document = kPrologue;
    document += WriteParameter(RequestParameter("Action", action));
    document += SignRequest(parameters, action);
    std::string data;
    for (const RequestParameter& parameter : parameters) data += WriteParameter(parameter);
    RequestParameter dataNode("Data", std::move(data));
    // The text already consists of finished elements with their values escaped; escaping it again
    // would turn their tags into plain text.
    dataNode.Escape = false;
    document += WriteParameter(dataNode);
    document += "</RequestRPC>\n";
    return document;
}

Common::WString GetMd5Hex(const Common::WString& text) {
    const std::string bytes = Core::ConvertToUtf8(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16) {
        // Only a crypto library without MD5 (a FIPS-only configuration) or exhausted memory
        // make the one-shot digest fail.
        throw Http::MakeSslError(TRACE_LOCATION);
    }
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    Common::WString hex;
    hex.reserve(32);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, so byte 0x3F becomes "3f" and the 16 bytes give 32 lower-case digits.
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 0xF]);
    }
    return hex;
}

Common::WString HashPassword(const Common::WString& password, PasswordHasher hasher) {
    // Two leading NUL or two leading 0x03 characters mark a text that is returned without them and
    // not hashed: two 0x03 and "abc" give "abc". The marks alone, with nothing after them, go to
    // the hasher like any other password.
    if (password.size() > 2 && password[0] == password[1] && (password[0] == u'\0' || password[0] == u'\3'))
        return password.substr(2);
    return hasher(password);
}

// The view points at a static array, so it stays valid for the whole run.
std::string_view GetSigningSalt() { return kSigningSalt; }

} // namespace Backup::Online
