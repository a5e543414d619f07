/*
 * Turns the XML replies of the account server into a status pair and typed values. Parse hands the
 * body to ParseWith, which builds the tree with GetRootTag, stores the status in m_status and then
 * runs the reader's payload step. Where a reader has a payload, m_status decides whether Data is
 * read, and ParseTag copies the values into members because the tree is gone when Parse returns. A
 * well-formed reply with a failure status parses without an exception, so a caller needs
 * CheckStatus before it relies on the results. The list readers append: a second Parse on one
 * object adds to the entries of the first.
 */
#include "cloud/account_readers.h"

#include "cloud/account_errors.h"
#include "core/catalogue.h"
#include "core/number.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "file/memory_file.h"
#include "formats/xml_node.h"
#include "messages/message_keys.h"
#include "net/host_port.h"

namespace Backup::Online {

namespace {

constexpr char kDoctype[] = "<!DOCTYPE RequestRPC>";

// The body without any "<!DOCTYPE RequestRPC>", also one that a removal joins together, in one
// pass: a declaration is dropped as soon as its last byte is copied. Since the declaration cannot
// overlap itself (its only "<" opens it, its only ">" closes it), this leaves what erasing the
// first one again and again would, without a reply full of them costing time by the square.
std::string RemoveDoctypes(const std::string& body) {
    // sizeof counts the terminating NUL, which never occurs in the match, hence the minus one.
    constexpr size_t kLength = sizeof(kDoctype) - 1;
    std::string text;
    text.reserve(body.size());
    for (const char c : body) {
        text.push_back(c);
        // The size test comes before the subtraction, which would wrap on a shorter text.
        // Comparing against the end of the output, not of the input, is what catches joined
        // declarations: in "<!DOC<!DOCTYPE RequestRPC>TYPE RequestRPC>" the inner one is cut,
        // "<!DOC" remains, and the rest completes a second one that is cut too.
        if (c == '>' && text.size() >= kLength && text.compare(text.size() - kLength, kLength, kDoctype) == 0)
            text.resize(text.size() - kLength);
    }
    return text;
}

// The memory file keeps its failure until asked, so this has to follow each operation on it;
// otherwise a later step would work on a broken file.
void ThrowFileError(Common::MemoryFile& file) {
    if (file.HasError()) throw file.TakeError();
}

// Inside Parse this error is wrapped once more by ParseWith, so a rejected field shows as
// 0x12700AC with a second 0x12700AC as its reason, the inner one carrying the location of the
// field's check.
[[noreturn]] void ThrowParseFailed(const Common::TraceLocation& location) {
    throw Common::Error(location, Errors::kParseResponseFailed, Msg::AccountParseResponseFailed);
}

// A number of the redirect data: Common::ParseNumber in base 10; anything else fails the reply.
uint64_t ParseRedirectNumber(const xml_node& tag, const char* name) {
    // Unlike ConvertToNumber, an element without text is a failure here and not 0. The emptiness
    // test also guards front().
    const xml_node& child = ResponseDeserializerBase::GetChild(tag, name);
    uint64_t value = 0;
    if (child.Text.empty() || !Common::ParseNumber(value, child.Text.front(), 10))
        ThrowParseFailed(TRACE_LOCATION_NAMED("Backup::Online::GetRedirectVer2Deserializer::ParseTag"));
    return value;
}

// An absent element fails in GetChild with 0x12700D0, an empty one here with 0x12700AC.
std::string RequiredText(const xml_node& tag, const char* name) {
    std::string value =
        ResponseDeserializerBase::GetElementValue(ResponseDeserializerBase::GetChild(tag, name));
    if (value.empty())
        ThrowParseFailed(TRACE_LOCATION_NAMED("Backup::Online::GetRedirectVer2Deserializer::ParseTag"));
    return value;
}

// Returns a reference, so the fallback is a static that outlives the call. Text pieces after the
// first are ignored.
const Common::WString& FirstText(const xml_node& node) {
    static const Common::WString kEmpty;
    return node.Text.empty() ? kEmpty : node.Text.front();
}

} // namespace

// ---- Base ---------------------------------------------------------------------------------------

ResponseDeserializerBase::ResponseDeserializerBase(std::string tagName) : m_tagName(std::move(tagName)) {}

Common::Error ResponseDeserializerBase::CheckStatus(const Common::TraceLocation& location) {
    return m_status.MakeErrorForStatus(location);
}

// The parser reads from a file object, so the cleaned text goes through a memory file. The caller
// owns the returned tree, and references got from GetChild are good only as long as it lives.
std::unique_ptr<xml_node> ResponseDeserializerBase::GetRootTag(const std::string& body) {
    const std::string text = RemoveDoctypes(body);

    std::unique_ptr<Common::MemoryFile> file = Common::MemoryFile::Create();
    if (!file) throw Common::Error(TRACE_LOCATION, Errors::kMemoryFileCreateFailed, Msg::FILE_CREATE_ERROR);
    ThrowFileError(*file);
    uint64_t written = 0;
    file->Write(text.data(), text.size(), written);
    ThrowFileError(*file);
    // A short write without a recorded error would otherwise reach the parser as a truncated
    // document and be reported as bad XML.
    if (written < text.size())
        throw Common::Error(TRACE_LOCATION, Errors::kMemoryFileWriteFailed,
                            Msg::AccountMemoryFileWriteFailed);
    // Writing left the position at the end; without the rewind the parser would start there and
    // find nothing.
    file->Rewind();
    ThrowFileError(*file);

    std::unique_ptr<xml_node> root;
    uint32_t line = 0;
    uint32_t column = 0;
    if (!ParseXml(root, *file, line, column)) {
        // A failure to read the file comes first, so that it is not reported as a syntax error at
        // some line and column.
        ThrowFileError(*file);
        const std::string message =
            Common::Format("XML parsing error: line: {0}, column: {1}\n", line, column);
        throw Common::Error(TRACE_LOCATION, Errors::kInvalidXml, message.c_str());
    }
    // With this check the result is never null, and ParseWith can dereference it untested.
    if (!root) throw Common::Error(TRACE_LOCATION, Errors::kInvalidXml, "Can't get XML root tag!");
    return root;
}

const xml_node& ResponseDeserializerBase::GetChild(const xml_node& node, const std::string& name) {
    const xml_node* child = node.FindChild(name);
    if (child == nullptr) {
        const std::string message = "Can't get \"" + name + "\" XML tag!";
        throw Common::Error(TRACE_LOCATION, Errors::kInvalidXml, message.c_str());
    }
    return *child;
}

std::string ResponseDeserializerBase::GetElementValue(const xml_node& node) {
    return Common::UnicodeToUtf8(FirstText(node));
}

// Absent and empty elements both give 0x12700D0, but with different texts: GetChild names the
// missing tag, the checks here report an invalid response format.
ResponseStatus ResponseDeserializerBase::GetStatusForRoot(const xml_node& root) {
    std::string status = GetElementValue(GetChild(root, "Status"));
    if (status.empty())
        throw Common::Error(TRACE_LOCATION, Errors::kInvalidXml, Msg::AccountInvalidResponseFormat);
    std::string description = GetElementValue(GetChild(root, "Description"));
    if (description.empty())
        throw Common::Error(TRACE_LOCATION, Errors::kInvalidXml, Msg::AccountInvalidResponseFormat);
    return ResponseStatus(std::move(status), std::move(description));
}

// Only Common::Error is caught and wrapped; other exceptions, such as std::bad_alloc, pass through
// unchanged. The template is defined here and not in the header, so readers that call it directly
// belong in this source file.
template <class Payload>
void ResponseDeserializerBase::ParseWith(const std::string& body, const Common::TraceLocation& location,
                                         Payload payload) {
    try {
        std::unique_ptr<xml_node> root = GetRootTag(body);
        // Stored before the payload runs, because the payload steps test m_status. It therefore
        // stays set even when the payload then throws.
        m_status = GetStatusForRoot(*root);
        payload(*root);
    } catch (const Common::Error& error) {
        Common::Error wrapped(location, Errors::kParseResponseFailed, Msg::AccountParseResponseFailed);
        throw wrapped.AddReason(error);
    }
}

void ResponseDeserializerBase::ParseDataWhenOk(const std::string& body,
                                               const Common::TraceLocation& location) {
    ParseWith(body, location, [this](const xml_node& root) {
        // With a failure status Data is not looked up, so its absence is no error and the reader's
        // values stay as they were.
        if (m_status.IsOk()) ParseTag(GetChild(root, "Data"));
    });
}

void ResponseDeserializerBase::ParseListWhenOk(const std::string& body,
                                               const Common::TraceLocation& location) {
    ParseWith(body, location, [this](const xml_node& root) {
        if (!m_status.IsOk()) return;
        // On success both Data and the list element must exist; a list element without children
        // simply gives no entries. Each child counts as an entry whatever its name.
        const xml_node& list = GetChild(GetChild(root, "Data"), m_tagName);
        for (const auto& entry : list.children) ParseTag(*entry);
    });
}

// ---- Readers ------------------------------------------------------------------------------------

EmptyDeserializer::EmptyDeserializer() = default;

void EmptyDeserializer::Parse(const std::string& body) {
    // The payload step does nothing, so a reply without Data is accepted whatever its status.
    ParseWith(body, TRACE_LOCATION, [](const xml_node&) {});
}

void EmptyDeserializer::ParseTag(const xml_node&) {}

GetRedirectVer2Deserializer::GetRedirectVer2Deserializer() : ResponseDeserializerBase("Data") {}

void GetRedirectVer2Deserializer::Parse(const std::string& body) { ParseDataWhenOk(body, TRACE_LOCATION); }

void GetRedirectVer2Deserializer::ParseTag(const xml_node& tag) {
    // Members are set one after the other, so an exception midway leaves the earlier ones changed.
    // The values belong together only after a Parse that did not throw.
    m_host = RequiredText(tag, "Host");
    // A port libcurl cannot use would silently become the scheme's default port.
    if (!Network::PortOfNumber(ParseRedirectNumber(tag, "Port"), m_port)) ThrowParseFailed(TRACE_LOCATION);
    m_cipher = RequiredText(tag, "Cipher");
    m_accountId = ParseRedirectNumber(tag, "AccountId");
    m_brandId = ParseRedirectNumber(tag, "BrandId");
    m_backupsAllowed = ParseRedirectNumber(tag, "BackupsAllowed");
}

// After a failure status a fresh reader still holds its defaults: empty texts, zero numbers and,
// since m_backupsAllowed is 0, backupsNotAllowed true.
void GetRedirectVer2Deserializer::GetResult(std::string& host, uint32_t& port, std::string& cipher,
                                            uint64_t& accountId, uint64_t& brandId,
                                            bool& backupsNotAllowed) const {
    host = m_host;
    port = m_port;
    cipher = m_cipher;
    accountId = m_accountId;
    brandId = m_brandId;
    backupsNotAllowed = m_backupsAllowed == 0;
}

BadRequestDeserializer::BadRequestDeserializer() : ResponseDeserializerBase("Data") {}

void BadRequestDeserializer::Parse(const std::string& body) {
    ParseWith(body, TRACE_LOCATION, [this](const xml_node& root) {
        // The reverse of the other readers' rule: a success, like any other status, leaves the
        // reason untouched and Data unread.
        if (m_status.IsBadRequest()) ParseTag(GetChild(root, "Data"));
    });
}

void BadRequestDeserializer::ParseTag(const xml_node& tag) {
    std::string reason = GetElementValue(GetChild(tag, "Reason"));
    // Since an empty reason is refused, an empty GetReasonText after a fresh reader's Parse means
    // that the status was not BadRequest.
    if (reason.empty()) ThrowParseFailed(TRACE_LOCATION);
    m_value = std::move(reason);
}

SimpleStringDeserializer::SimpleStringDeserializer(std::string tagName)
    : ResponseDeserializerBase(std::move(tagName)) {}

void SimpleStringDeserializer::Parse(const std::string& body) { ParseDataWhenOk(body, TRACE_LOCATION); }

void SimpleStringDeserializer::ParseTag(const xml_node& tag) {
    // The element must exist but may be empty. An empty value can thus also come from a failure
    // status, which only the status tells apart.
    m_value = GetElementValue(GetChild(tag, m_tagName));
}

QuotaStringListDeserializer::QuotaStringListDeserializer(std::string tagName)
    : ResponseDeserializerBase(std::move(tagName)) {}

void QuotaStringListDeserializer::Parse(const std::string& body) { ParseDataWhenOk(body, TRACE_LOCATION); }

void QuotaStringListDeserializer::ParseTag(const xml_node& tag) {
    const xml_node* instances = tag.FindChild("Instances");
    if (instances == nullptr) return;
    for (const auto& entry : instances->children) {
        // An entry without "id" is skipped, while one whose "id" is empty adds an empty string.
        if (const xml_node* id = entry->FindChild("id")) m_list.push_back(GetElementValue(*id));
    }
}

SubaccountDeserializer::SubaccountDeserializer(std::string tagName)
    : ResponseDeserializerBase(std::move(tagName)) {}

void SubaccountDeserializer::Parse(const std::string& body) { ParseListWhenOk(body, TRACE_LOCATION); }

// The entry is appended only once all its fields are converted, so a bad field never leaves a
// half-filled one. Blocked alone may be absent and then stays false.
void SubaccountDeserializer::ParseTag(const xml_node& tag) {
    SubaccountDesc entry;
    entry.Id = ConvertToNumber(FirstText(GetChild(tag, "id")));
    const uint64_t mebibytes = ConvertToNumber(FirstText(GetChild(tag, "CurrentStorageSize")));
    // A size that does not fit in 64 bits once counted in bytes is no size.
    if (mebibytes > (UINT64_MAX >> 20)) ThrowParseFailed(TRACE_LOCATION);
    // Shifting by 20 multiplies by 1,048,576: 5 becomes 5,242,880 bytes. The largest size let
    // through, 17,592,186,044,415, still fits after the shift.
    entry.CurrentStorageSize = mebibytes << 20;
    entry.RegistrationId = ConvertToNumber(FirstText(GetChild(tag, "RegistrationId")));
    if (const xml_node* blocked = tag.FindChild("Blocked"))
        entry.Blocked = ConvertToBool(FirstText(*blocked));
    entry.Description = FirstText(GetChild(tag, "Description"));
    entry.Name = FirstText(GetChild(tag, "Name"));
    const uint64_t modified = ConvertToNumber(FirstText(GetChild(tag, "LastModifiedTime")));
    // The largest 64-bit value leaves the default time in place; the cast would have turned it
    // into -1.
    if (modified != UINT64_MAX)
        entry.LastModifiedTime = Common::DateTime(Common::DateTime::Utc, static_cast<int64_t>(modified), 0);
    m_subaccounts.push_back(std::move(entry));
}

UpdateSubaccountDeserializer::UpdateSubaccountDeserializer(std::string tagName)
    : ResponseDeserializerBase(std::move(tagName)) {}

void UpdateSubaccountDeserializer::Parse(const std::string& body) { ParseListWhenOk(body, TRACE_LOCATION); }

// Each entry has a status pair of its own, apart from the reply's m_status, so CheckStatus says
// nothing about single entries. Unlike in the reply's own pair, empty texts are accepted here.
void UpdateSubaccountDeserializer::ParseTag(const xml_node& tag) {
    UpdateSubaccountResult result;
    result.Id = ConvertToNumber(FirstText(GetChild(tag, "id")));
    std::string status = GetElementValue(GetChild(tag, "Status"));
    std::string description = GetElementValue(GetChild(tag, "Description"));
    result.Status = ResponseStatus(std::move(status), std::move(description));
    m_results.push_back(std::move(result));
}

// ---- Text conversions ---------------------------------------------------------------------------

uint64_t ConvertToNumber(const Common::WString& text) {
    if (text.empty()) return 0;
    uint64_t value = 0;
    if (!Common::ParseNumber(value, text, 10)) {
        const Common::WString message =
            Common::FormatString(Common::GetMessageText(Msg::AccountNotANumber), {text});
        throw Common::Error(TRACE_LOCATION, Errors::kNotANumber, message);
    }
    return value;
}

// Only the first character counts: "1" and "true" give true, "0" and "01" give false.
bool ConvertToBool(const Common::WString& text) { return !text.empty() && text.front() != u'0'; }

} // namespace Backup::Online
